// The host program Resolve over real pipes: found by `pgrep -x Resolve`, its Scripts menu runs
// a script named on standard input with `resolve` bound and __file__ set (its console on
// standard output), and it is stopped by its process id.

#include "base/json.hpp"
#include "base/process.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

namespace qz::test {
namespace {

namespace fs = std::filesystem;
using base::Json;

// One host process goes through the whole session: a script that fails, one that answers, and one
// that is still running when the signal comes. The console lines are checked only at the end, when
// the output is complete.
TEST(ResolveHost, RunsAScriptOfItsMenuAndStopsOnSigtermEvenInsideOne) {
    TempDir dir;
    write_file(dir / "config.json", R"({"product": "DaVinci Resolve", "log": "calls.jsonl"})");
    // The script reports as one JSON line, which wait_event can pick out of the console text. It
    // flushes because Python buffers output to a pipe.
    write_file(dir / "Scripts/QZ_probe.py", R"(import json, os, sys
project = resolve.GetProjectManager().CreateProject("from_menu")
print(json.dumps({"file": __file__, "product": resolve.GetProductName(), "project": project.GetName(),
                  "cwd_on_path": "" in sys.path or os.getcwd() in sys.path}), flush=True)
)");
    write_file(dir / "Scripts/QZ_broken.py", "raise ValueError('no order here')\n");
    write_file(dir / "Scripts/QZ_wait.py",
               "import json, time\nprint(json.dumps({'waiting': True}), flush=True)\ntime.sleep(600)\n");
    write_file(dir / "Scripts/notes.txt", "not a script\n");
    AgentProcess host({(binary_dir() / "resolve/bin/Resolve").string(), "--scripts-dir", (dir / "Scripts").string()},
                      {.env = {{"QZ_RESOLVE_STANDIN", (dir / "config.json").string()}}});

    const auto pids = base::run_process({"pgrep", "-x", "Resolve"}, {.timeout = std::chrono::seconds(10)});
    std::istringstream listed(pids.out);
    std::vector<int> found;
    for (int pid; listed >> pid;) found.push_back(pid);
    // Other processes named Resolve may be running on the machine, so the host's own pid is looked
    // for among those listed.
    EXPECT_NE(std::find(found.begin(), found.end(), host.pid()), found.end()) << pids.out;

    // The broken script is sent first, so the answer from QZ_probe also shows that the host
    // survives a script that raises.
    ASSERT_TRUE(host.send_raw("QZ_broken\nQZ_probe\n"));
    const auto reply = host.wait_event([](const Json& e) { return e.is_object() && e.contains("file"); });
    ASSERT_TRUE(reply) << host.error_text();
    EXPECT_EQ((*reply)["file"], (dir / "Scripts/QZ_probe.py").string());
    EXPECT_EQ((*reply)["product"], "DaVinci Resolve");
    EXPECT_EQ((*reply)["project"], "from_menu");
    EXPECT_EQ((*reply)["cwd_on_path"], false);

    // Stopped by its pid while a script still runs.
    ASSERT_TRUE(host.send_raw("QZ_wait\n"));
    // Waiting for this line makes sure that the signal arrives inside the script, which would
    // otherwise sleep for 600 seconds.
    ASSERT_TRUE(host.wait_event([](const Json& e) { return e.is_object() && e.contains("waiting"); }));
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    // Exit code 0 means the host handled SIGTERM and closed in order.
    EXPECT_EQ(host.wait_exit(), 0);
    // The process can be gone while its last lines are still in the pipe, so the output is read to
    // its end before lines() is taken.
    host.wait_output_end();
    const auto lines = host.lines();
    const auto has = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    // The menu lists scripts indented by two spaces and without ".py"; notes.txt is not a script
    // and stays out.
    EXPECT_TRUE(has("  QZ_probe"));
    EXPECT_TRUE(has("  QZ_broken"));
    EXPECT_FALSE(has("  notes"));
    EXPECT_TRUE(has("ValueError: no order here"));
    EXPECT_TRUE(has("QZ_broken failed"));
    EXPECT_TRUE(has("QZ_probe finished"));
    EXPECT_FALSE(has("QZ_wait finished"));
    EXPECT_TRUE(has("Resolve closed"));
}

}  // namespace
}  // namespace qz::test
