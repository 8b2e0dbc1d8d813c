/*
 * Runs real programs and checks what they receive, what comes back and that none outlives its
 * owner. run_process waits for the end and returns output, error text and status in one result,
 * while BackgroundProcess leaves the child running to be signalled, waited for or stopped. Tests
 * about lifetimes have the child write a pid or a flag to a marker file in a temporary folder,
 * wait for it where needed, then act and ask gone() about the pid. One test changes this process's
 * own environment and has to put it back for those that follow.
 */
#include "base/process.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qz::base::process_test {
namespace {

using namespace std::chrono_literals;

// True when the process has ended: absent, or a zombie its new parent has not reaped yet.
bool gone(int pid) {
    // Asks up to 200 times, 10 ms apart, so a process gets about two seconds to disappear after
    // its kill.
    for (int i = 0; i < 200; ++i) {
        // Signal 0 delivers nothing and just tests whether the pid can be signalled. A zombie
        // still answers it, hence the look at its state below.
        if (::kill(pid, 0) != 0) return true;
        std::error_code ec;
        const auto stat = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
        if (std::filesystem::exists(stat, ec)) {
            const std::string text = read_file(stat);
            // The program name stands in parentheses and may itself hold a ')', so the last one is
            // searched; the state letter comes two places on. In "4242 (sleep) Z 1" the
            // parenthesis is at 11 and the Z at 13.
            const auto close = text.rfind(')');
            if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Process, CapturesOutputErrorAndExitCode) {
    const auto r = run_process({"sh", "-c", "printf out; printf err >&2; exit 3"});
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.timed_out);
}

TEST(Process, ArgumentsAreNeverShellWords) {
    // printf uses its format again for each argument left over, so three bars mean three arguments
    // arrived, each one whole.
    const auto r = run_process({"printf", "%s|", "a b", "$(id)", ";rm"});
    EXPECT_EQ(r.out, "a b|$(id)|;rm|");
}

TEST(Process, InputEnvironmentAndFolder) {
    test::TempDir dir;
    // cat ends when its input ends, so anything after "hello" in the output shows that the input
    // was closed once written; left open, the child would hang.
    const auto r = run_process({"sh", "-c", "cat; printf \"|$QZ_X|$PWD\""},
                               {.cwd = dir.path(), .env = {{"QZ_X", "1"}}, .input = std::string("hello")});
    EXPECT_EQ(r.out, "hello|1|" + dir.path().string());
}

// The environment a started child really holds, as /proc shows it once the child runs `program`
// (before its exec, /proc shows the parent's copy, or nothing).
std::vector<std::string> environ_of(int pid, const std::string& program) {
    std::vector<std::string> out;
    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    // Arguments in cmdline end in NUL, so the added NUL makes the match cover the whole program
    // name. The wait is bounded at 3000 rounds of 5 ms, about 15 seconds.
    for (int i = 0; i < 3000 && !read_file(proc / "cmdline").starts_with(program + '\0'); ++i)
        std::this_thread::sleep_for(5ms);
    const std::string text = read_file(proc / "environ");
    for (std::size_t start = 0; start < text.size();) {
        // Entries are separated by NUL. When the last has none, find gives npos and min brings it
        // down to the end of the text; start then passes the size and the loop ends.
        const std::size_t end = std::min(text.find('\0', start), text.size());
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST(Process, ChildrenNeverInheritTheSystemsSecrets) {
    const std::vector<std::pair<std::string, std::string>> ours = {{"QZ_TOKEN", "tok-SECRET"},
                                                                   {"AWS_SECRET_ACCESS_KEY", "key-SECRET"},
                                                                   {"AWS_SESSION_TOKEN", "session-SECRET"},
                                                                   {"AWS_ACCESS_KEY_ID", "ASIAKEYID"},
                                                                   {"QZ_S3_ENDPOINT", "http://admin:pw@127.0.0.1:9"},
                                                                   {"QZ_STS_ENDPOINT", "http://127.0.0.1:8/sts"}};
    // Set in the test process itself, since inheritance from the parent is what is being tested;
    // the 1 overwrites a value already there.
    for (const auto& [name, value] : ours) ::setenv(name.c_str(), value.c_str(), 1);
    struct Row {
        std::string name;
        ProcessOptions options;
        // Both lists hold beginnings of "NAME=value" entries. "QZ_TOKEN=" in lacks rules the
        // variable out whatever its value, while "AWS_SECRET_ACCESS_KEY=key-SECRET" rules out just
        // the inherited value and leaves room for the given one.
        std::vector<std::string> has;
        std::vector<std::string> lacks;
    };
    const std::vector<Row> rows = {
        {"inherited secrets are dropped, the rest is kept",
         {},
         {"AWS_ACCESS_KEY_ID=ASIAKEYID", "QZ_S3_ENDPOINT=http://***@127.0.0.1:9",
          "QZ_STS_ENDPOINT=http://127.0.0.1:8/sts"},
         {"QZ_TOKEN=", "AWS_SECRET_ACCESS_KEY=", "AWS_SESSION_TOKEN=", "QZ_S3_ENDPOINT=http://admin"}},
        {"a caller that hands one on names it",
         {.env = {{"AWS_SECRET_ACCESS_KEY", "given"}}},
         {"AWS_SECRET_ACCESS_KEY=given"},
         {"QZ_TOKEN=", "AWS_SESSION_TOKEN=", "AWS_SECRET_ACCESS_KEY=key-SECRET"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BackgroundProcess child({"sleep", "30"}, row.options);
        const auto env = environ_of(child.pid(), "sleep");
        const auto holds = [&](const std::string& entry) {
            return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(entry); });
        };
        // Shows that the environment was really read: with an empty list every entry in lacks
        // would pass for nothing.
        EXPECT_TRUE(holds("PATH="));
        for (const auto& entry : row.has) EXPECT_TRUE(holds(entry)) << entry;
        for (const auto& entry : row.lacks) EXPECT_FALSE(holds(entry)) << entry;
        child.stop();
    }
    // run_process builds the same environment.
    EXPECT_EQ(
        run_process({"sh", "-c", "printf '%s|%s|%s' \"$QZ_TOKEN\" \"$AWS_SECRET_ACCESS_KEY\" \"$AWS_SESSION_TOKEN\""})
            .out,
        "||");
    // Later tests in this process start children too and would otherwise pass these values on.
    for (const auto& [name, value] : ours) ::unsetenv(name.c_str());
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
    test::TempDir dir;
    const auto marker = dir / "child.pid";
    const auto start = std::chrono::steady_clock::now();
    // The grandchild keeps the output pipe open; both must go when the limit runs out.
    const auto r = run_process({"sh", "-c", "sleep 30 & echo $! > " + marker.string() + "; wait"}, {.timeout = 300ms});
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    // Well under the grandchild's 30 seconds: a call that killed the shell alone and then read the
    // pipe to its end would take that long.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const auto pid = std::stoi(qz::base::read_file(marker));
    EXPECT_TRUE(gone(pid));
}

TEST(Process, MissingProgramIsAnError) {
    // A program that cannot be found is thrown as an Error, not returned as an exit code the way a
    // shell reports it.
    EXPECT_THROW(run_process({"qz-no-such-program"}), Error);
    EXPECT_FALSE(find_program("qz-no-such-program").has_value());
    EXPECT_TRUE(find_program("sh").has_value());
}

TEST(Process, BackgroundProcessIsStoppedAndReaped) {
    BackgroundProcess p({"sleep", "30"});
    EXPECT_TRUE(p.running());
    p.stop();
    EXPECT_FALSE(p.running());
    EXPECT_TRUE(gone(p.pid()));
}

TEST(Process, BackgroundProcessSignalledAndItsExitStatus) {
    // The shell turns SIGINT into its own exit status, as a program that handles Ctrl+C does;
    // the file says its trap is set (a signal before that would end it otherwise).
    test::TempDir dir;
    const auto armed = dir / "armed";
    // A shell runs a trap after its foreground command ends, so the loop sleeps in steps of 0.05
    // s; one long sleep would hold the exit back until it was over.
    BackgroundProcess p({"sh", "-c", "trap 'exit 7' INT; touch " + armed.string() + "; while :; do sleep 0.05; done"});
    EXPECT_EQ(p.wait(std::chrono::milliseconds(0)), std::nullopt);
    while (!std::filesystem::exists(armed) && p.running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(p.send_signal(SIGINT));
    EXPECT_EQ(p.wait(std::chrono::seconds(30)), 7);
    // The wait above has seen the child end, so there is nothing left to signal. The status is
    // kept, and asking again still gives 7.
    EXPECT_FALSE(p.send_signal(SIGINT));
    EXPECT_EQ(p.wait(std::chrono::milliseconds(0)), 7);

    BackgroundProcess killed({"sleep", "30"});
    ASSERT_TRUE(killed.send_signal(SIGKILL));
    // A process ended by a signal has no exit code of its own; -1 stands for that.
    EXPECT_EQ(killed.wait(std::chrono::seconds(30)), -1);
}

TEST(Process, TimeLimitKillsAGroupThatIgnoresTerm) {
    test::TempDir dir;
    const auto marker = dir / "child.pid";
    // Both the shell and its child ignore SIGTERM: only a KILL of the whole group ends them.
    const auto r = run_process(
        {"sh", "-c", "trap '' TERM; (trap '' TERM; sleep 30) & echo $! > " + marker.string() + "; wait; sleep 30"},
        {.timeout = 300ms});
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    // An ignored signal stays ignored across exec, so the inner sleep is deaf to SIGTERM as well.
    // The recorded signal shows which one really ended the shell.
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_TRUE(gone(std::stoi(read_file(marker))));
}

TEST(Process, ChildrenDieWithTheProcessThatStartedThem) {
    struct Row {
        const char* name;
        bool background;
    };
    for (const Row row : {Row{"run_process", false}, Row{"BackgroundProcess", true}}) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        // The pid is written under another name and moved here, so once this file exists it holds
        // the whole number and stoi cannot meet an empty one.
        const auto marker = dir / "child.pid";
        // The child writes its pid (then becomes sleep under the same pid) once it runs.
        const std::vector<std::string> argv = {"sh", "-c",
                                               "echo $$ > " + marker.string() + ".tmp && mv " + marker.string() +
                                                   ".tmp " + marker.string() + " && exec sleep 30"};
        // A separate process has to own the child, because it is killed with SIGKILL below: no
        // destructor or handler of its own gets to run, so the child's end cannot depend on
        // cleanup by the starter.
        const pid_t starter = ::fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            // Nothing may be thrown out of this branch: the forked copy would go on running the
            // test suite beside the real one.
            try {
                if (row.background) {
                    BackgroundProcess child(argv);
                    ::pause();
                } else {
                    run_process(argv);
                }
            } catch (...) {
            }
            ::_exit(1);
        }
        for (int i = 0; i < 3000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(std::filesystem::exists(marker));
        const int pid = std::stoi(read_file(marker));
        ::kill(starter, SIGKILL);
        // The starter is this test's own child and is reaped here. The sleep is not, so it is
        // followed by pid alone.
        int status = 0;
        ::waitpid(starter, &status, 0);
        EXPECT_TRUE(gone(pid));
    }
}

TEST(Process, FileNamesReachTheProgramUntouched) {
    test::TempDir dir;
    // Names a shell would expand, split or run.
    for (const std::string name : {"a b.mov", "$(touch pwned).mov", "x;touch pwned", "*.mov", "-n"}) {
        SCOPED_TRACE(name);
        const auto file = test::write_file(dir / name, "data");
        // The file name goes in as part of a full path; the printf below passes the bare name, so
        // "-n" is also tried as an argument that looks like an option.
        const auto r = run_process({"cat", "--", file.string()});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "data");
        const auto echo = run_process({"printf", "%s", name});
        EXPECT_EQ(echo.out, name);
    }
    // No folder was given to the children, so a touch run by a shell would leave its file in the
    // current one; both places are looked at.
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

}  // namespace
}  // namespace qz::base::process_test
