#include "base/file_lock.hpp"

#include "base/json.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qz::base {
namespace {

// A process holding the lock at `path`, until released.
std::unique_ptr<test::HeldChild> holding(const std::filesystem::path& path) {
    return std::make_unique<test::HeldChild>([path] { return std::make_shared<FileLock>(path); });
}

TEST(FileLockTest, AnotherProcessIsTurnedAwayNamingTheHolderUntilItEnds) {
    const test::TempDir dir;
    const auto path = dir.path() / "day.lock";
    const auto child = holding(path);
    ASSERT_TRUE(child->held());
    EXPECT_EQ(lock_holder(path), child->pid());
    try {
        FileLock second(path, {.reentrant = true});
        FAIL() << "a second holder was let in";
    } catch (const LockHeld& e) {
        EXPECT_EQ(e.holder(), child->pid());
        EXPECT_EQ(e.holder_text(), std::to_string(child->pid()));
    }
    child->kill();
    FileLock mine(path);
    EXPECT_EQ(lock_holder(path), ::getpid());
}

TEST(FileLockTest, TheHoldingThreadMayTakeItAgainOnlyWhenReentrant) {
    const test::TempDir dir;
    const auto path = dir.path() / "day.lock";
    {
        FileLock outer(path, {.reentrant = true});
        {
            FileLock inner(path, {.reentrant = true});
            EXPECT_EQ(inner.path(), path);
        }
        // The inner one letting go leaves the outer one holding: another thread is turned away.
        std::optional<pid_t> seen;
        bool refused = false;
        std::thread([&] {
            try {
                FileLock other(path, {.reentrant = true});
            } catch (const LockHeld& e) {
                refused = true;
                seen = e.holder();
            }
        }).join();
        EXPECT_TRUE(refused);
        EXPECT_EQ(seen, ::getpid());
        // Not reentrant: this thread is turned away too.
        EXPECT_THROW(FileLock plain(path), LockHeld);
    }
    // Let go by the outermost: another process takes it.
    const auto child = holding(path);
    EXPECT_TRUE(child->held());
    EXPECT_EQ(child->release(), 0);
}

TEST(FileLockTest, ALinkOrASpecialFileInPlaceOfTheLockFileIsRefusedAndLeftAlone) {
    namespace fs = std::filesystem;
    struct Row {
        std::string name;
        std::function<void(const fs::path& lock, const fs::path& target)> make;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"a symbolic link", [](const fs::path& lock, const fs::path& target) { fs::create_symlink(target, lock); },
         "cannot lock"},
        // Writing the pid through it would overwrite the other file.
        {"a hard link", [](const fs::path& lock, const fs::path& target) { fs::create_hard_link(target, lock); },
         "cannot lock {lock}: it has 2 links, so it is also another file's name"},
        {"a FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         "cannot lock"},
        {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }, "cannot lock"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const test::TempDir dir;
        const fs::path target = test::write_file(dir.path() / "target", "x");
        const fs::path lock = dir.path() / "day.lock";
        row.make(lock, target);
        std::string reason = row.reason;
        if (const auto at = reason.find("{lock}"); at != std::string::npos) reason.replace(at, 6, lock.string());
        EXPECT_THAT([&] { FileLock held(lock); }, ::testing::ThrowsMessage<Error>(::testing::HasSubstr(reason)));
        EXPECT_EQ(read_file(target), "x") << "the other file is untouched";
    }
}

TEST(FileLockTest, LockNamesAreOnePerKey) {
    EXPECT_EQ(lock_name("day", "b\np\nDAY01"), lock_name("day", "b\np\nDAY01"));
    EXPECT_NE(lock_name("day", "b\np\nDAY01"), lock_name("day", "b\np\nDAY02"));
    EXPECT_THAT(lock_name("day", "x/y"), ::testing::MatchesRegex("day-[0-9a-f]{16}\\.lock"));
}

}  // namespace
}  // namespace qz::base
