// The machine status with a scripted pgrep, and the status error cut on code points.

#include "qz_dailies_node/pipeline/status.hpp"

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

namespace qz::node::status {
namespace {

namespace fs = std::filesystem;

using settings::NodeConfig;

// app_version stays unset here, so the status reports 0.1.0 until a test fills it in.
NodeConfig config(const std::string& work = "/tmp/qz-node-test") {
    return NodeConfig{.project_id = "4f1c-9a2e", .day = "DAY03", .recipe_path = std::nullopt, .work_dir = work};
}

TEST(MachineStatus, ScriptedPgrepAndMissingFolder) {
    test::TempDir work;
    NodeConfig c = config(work.path().string());
    std::vector<std::string> asked;
    std::chrono::milliseconds limit{0};
    // Builds a runner that gives a fixed result and records what it was asked. The result is
    // captured by copy because the parameter is gone by the time the runner is called; the records
    // are captured by reference so the test can read them.
    auto answer = [&](base::ProcessResult r) {
        return [&, r](const std::vector<std::string>& argv, const base::ProcessOptions& o) {
            asked = argv;
            limit = o.timeout;
            return r;
        };
    };
    Json s = machine_status(c, answer({.exit_code = 0}));
    ASSERT_EQ(asked.size(), 3u);
    // Only the file name is compared, since the program may be given with its folder.
    EXPECT_EQ(fs::path(asked[0]).filename(), "pgrep");
    // With -x, pgrep matches the whole process name, so a longer name that merely contains
    // "Resolve" does not count.
    EXPECT_EQ(asked[1], "-x");
    EXPECT_EQ(asked[2], "Resolve");
    EXPECT_EQ(limit, std::chrono::seconds(5));
    EXPECT_EQ(s["node_version"], "0.1.0");
    EXPECT_TRUE(s["free_gb"].is_number());
    EXPECT_EQ(s["resolve_open"], true);
    // pgrep exits with 1 when no process matched, which is a definite "not open".
    EXPECT_EQ(machine_status(c, answer({.exit_code = 1}))["resolve_open"], false);
    // Whether Resolve is running depends on the machine, so only the type of the answer is
    // checked.
    if (base::find_program("pgrep")) EXPECT_TRUE(machine_status(c)["resolve_open"].is_boolean());  // the real one
    // When the question could not be answered the key is left out, so a reader can tell "unknown"
    // from "closed". A runner that throws, just below, has the same result and its error does not
    // escape.
    EXPECT_FALSE(machine_status(c, answer({.exit_code = -1, .timed_out = true})).contains("resolve_open"));
    EXPECT_FALSE(machine_status(c, [](const auto&, const auto&) -> base::ProcessResult {
                     throw base::Error("cannot start pgrep");
                 }).contains("resolve_open"));
    // Free space cannot be measured in a folder that does not exist, so free_gb is dropped while
    // the other keys remain.
    c.work_dir = (work / "not-yet").string();
    c.app_version = "0.1.2";
    s = machine_status(c, answer({.exit_code = 1}));
    EXPECT_FALSE(s.contains("free_gb"));
    EXPECT_EQ(s["node_version"], "0.1.2");
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    // Comparing the lists checks the order of the keys as well as their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "node_version", "resolve_open"}));
}

TEST(StatusError, JoinedAndCutOnCodePoints) {
    Json errors = Json::array();
    for (int i = 0; i < 300; ++i) errors.push_back("ñandú " + std::to_string(i));
    const std::string text = status_error(errors);
    // The full text would be 3188 code points: 300 * 6 for the words and spaces, 790 digits and
    // 299 separators of 2. It is therefore cut. The limit counts code points; the byte length is
    // larger, as ñ and ú take two bytes each.
    EXPECT_EQ(base::code_point_count(text), 2000u);
    EXPECT_TRUE(base::is_valid_utf8(text));
    EXPECT_TRUE(text.starts_with("ñandú 0; ñandú 1; "));
    EXPECT_EQ(status_error(Json::array({"a", "b"})), "a; b");
}

}  // namespace
}  // namespace qz::node::status
