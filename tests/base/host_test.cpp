// The machine's name and identifier, and the stand-ins tests put in their place.

#include "base/host.hpp"

#include "base/file.hpp"
#include "base/file_lock.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qz::base {
namespace {

namespace fs = std::filesystem;

TEST(Host, AnOverrideStandsInForTheMachineWhileItLives) {
    const std::string host = host_name();
    const std::string id = machine_id();
    EXPECT_FALSE(id.empty());  // /etc/machine-id on every machine the tests run on
    {
        HostIdentityOverride renamed("vm-2", std::nullopt);
        EXPECT_EQ(host_name(), "vm-2");
        EXPECT_EQ(machine_id(), id);
        {
            HostIdentityOverride other(std::nullopt, "another-machine");
            EXPECT_EQ(host_name(), "vm-2");
            EXPECT_EQ(machine_id(), "another-machine");
        }
        EXPECT_EQ(machine_id(), id);
    }
    EXPECT_EQ(host_name(), host);
}

// The places the system keeps its identifier in, as a minimal or container image leaves them.
TEST(Host, AMachineWithoutAnIdentifierMakesOneOnceAndKeepsIt) {
    const test::TempDir dir;
    struct Row {
        std::string name;
        std::optional<std::string> etc, dbus;  // nullopt: the file is absent
        std::string expected;                  // "made": the identifier made in the state folder
    };
    const std::vector<Row> rows = {
        {"both absent", std::nullopt, std::nullopt, "made"},
        {"both empty", "", "\n", "made"},
        {"blanks only, the second absent", "  \n", std::nullopt, "made"},
        {"only the second", std::nullopt, "0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
        {"the first", "fedcba9876543210fedcba9876543210\n", "", "fedcba9876543210fedcba9876543210"},
    };
    const PrivateStateOverride state(dir / "state");
    std::string made;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<fs::path> files;
        for (const auto& [name, content] : {std::pair{"etc-machine-id", row.etc}, {"dbus-machine-id", row.dbus}}) {
            const fs::path file = dir / (row.name + "-" + name);
            if (content) test::write_file(file, *content);
            files.push_back(file);
        }
        const MachineIdSources sources(files);
        const std::string id = machine_id();
        if (row.expected != "made") {
            EXPECT_EQ(id, row.expected);
            continue;
        }
        EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
        if (made.empty()) made = id;
        EXPECT_EQ(id, made) << "made once, kept for every later call";
        EXPECT_EQ(read_file(dir / "state" / std::string(MADE_MACHINE_ID)), made + "\n");
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "state" / std::string(MADE_MACHINE_ID)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another process of this user finds the same one.
    const pid_t child = ::fork();
    if (child == 0) {
        const MachineIdSources none({dir / "absent"});
        ::_exit(machine_id() == made ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A file there that is no identifier this system wrote is replaced by one that is.
    test::write_file(dir / "state" / std::string(MADE_MACHINE_ID), "not an id\n");
    const MachineIdSources none({dir / "absent"});
    const std::string again = machine_id();
    EXPECT_THAT(again, ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(machine_id(), again);
}

}  // namespace
}  // namespace qz::base
