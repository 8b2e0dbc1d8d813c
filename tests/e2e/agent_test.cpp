// The core in agent mode driven over real pipes, as App drives it.

#include "qz_core/core.hpp"

#include "base/json.hpp"
#include "base/text_decode.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

namespace qz::test {
namespace {

using agent::Agent;
using agent::Command;
using agent::make_event;
using base::Json;
using ::testing::Not;

// Started again with QZ_E2E_AGENT_PROBE set, this program is the core's agent mode with a few
// extra commands that do what later handlers and their tools will do: print to standard output,
// start child processes, emit from several threads, leave a thread running at the end.
void add_probe_commands(Agent& agent) {
    agent.add_command("probe_print", [](const Command&) {
        std::cout << "from-cout" << std::endl;
        std::printf("from-printf\n");
        [[maybe_unused]] const auto n = ::write(STDOUT_FILENO, "from-write\n", 11);
        // A child inherits the descriptors that are not close-on-exec; each "leak" would land on
        // the protocol if the protocol's copy of standard output were one of them.
        [[maybe_unused]] const int rc =
            std::system("echo from-child; for n in 3 4 5 6 7 8 9; do echo leak >&$n; done 2>/dev/null");
        return Json::object();
    });
    agent.add_command("probe_burst", [&agent](const Command& cmd) {
        const auto threads = cmd.integer("threads", 3);
        const auto each = cmd.integer("each", 1000);
        {
            std::vector<std::jthread> workers;
            for (long long t = 0; t < threads; ++t)
                workers.emplace_back([&agent, t, each] {
                    for (long long i = 0; i < each; ++i)
                        agent.emit(make_event("progress", {{"watch", std::to_string(t)}, {"done", i}, {"card", "Ñ"}}));
                });
        }
        return Json{{"sent", threads * each}};
    });
    // Held until a byte can be read from the FIFO `gate` (opening it waits for its writer).
    agent.add_command("probe_hold", [](const Command& cmd) {
        const std::string gate = cmd.text("gate");
        const int fd = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
        char byte = 0;
        [[maybe_unused]] const auto n = fd >= 0 ? ::read(fd, &byte, 1) : 0;
        if (fd >= 0) ::close(fd);
        return Json{{"held", gate}};
    });
    agent.add_command("probe_forever", [&agent](const Command&) {
        // Owned by nobody on purpose: the process must end without joining it.
        new std::jthread([&agent](std::stop_token) {
            for (long long i = 0; agent.emit(make_event("tick", {{"n", i}})); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        return Json::object();
    });
}

[[maybe_unused]] const bool probe = [] {
    if (std::getenv("QZ_E2E_AGENT_PROBE") != nullptr) agent::run_core_agent(add_probe_commands);
    return false;
}();

std::unique_ptr<AgentProcess> start_probe() {
    return std::make_unique<AgentProcess>(std::vector<std::string>{std::filesystem::read_symlink("/proc/self/exe")},
                                          AgentProcess::Options{.env = {{"QZ_E2E_AGENT_PROBE", "1"}}});
}

// Every line on the protocol must be one JSON object naming its event.
void expect_only_events(const AgentProcess& core) {
    for (const auto& line : core.lines()) {
        Json e;
        try {
            e = base::parse_json(line);
        } catch (const std::exception&) {
        }
        EXPECT_TRUE(e.is_object() && e.contains("event")) << "not an event line: " << line;
    }
}

constexpr const char* kReady = R"({"event": "ready", "version": "0.1.2"})";
constexpr const char* kNotJson = R"({"event": "error", "message": "line is not JSON"})";

TEST(AgentWire, LinesAndTheirAnswers) {
    struct Row {
        const char* name;
        std::string input;
        std::vector<std::string> expected;  // the lines after `ready`, up to the closing command's reply
    };
    const std::vector<Row> rows = {
        {"blank lines yield nothing", "\n   \n\t\r\n", {}},
        {"an array", "[1, 2]\n", {kNotJson}},
        {"a number", "42\n", {kNotJson}},
        {"a text", "\"ping\"\n", {kNotJson}},
        {"broken JSON, then the next command is answered",
         "{\"cmd\": \n{\"cmd\": \"ping\", \"id\": 1}\n",
         {kNotJson, R"({"event": "reply", "id": 1, "ok": true, "version": "0.1.2"})"}},
        {"no id", "{\"cmd\": \"ping\"}\n", {R"({"event": "reply", "id": null, "ok": true, "version": "0.1.2"})"}},
        {"unknown cmd",
         "{\"cmd\": \"fly\", \"id\": 2}\n",
         {R"({"event": "reply", "id": 2, "ok": false, "error": "unknown command: 'fly'"})"}},
        {"no cmd", "{\"id\": 3}\n", {R"({"event": "reply", "id": 3, "ok": false, "error": "unknown command: ''"})"}},
        {"two commands back to back",
         "{\"cmd\": \"ping\", \"id\": 4}\n{\"cmd\": \"ping\", \"id\": 5}\n",
         {R"({"event": "reply", "id": 4, "ok": true, "version": "0.1.2"})",
          R"({"event": "reply", "id": 5, "ok": true, "version": "0.1.2"})"}},
        {"accents leave as UTF-8, sent raw or escaped",
         "{\"cmd\": \"café\", \"id\": 6}\n{\"cmd\": \"caf\\u00e9\", \"id\": 7}\n",
         {"{\"event\": \"reply\", \"id\": 6, \"ok\": false, \"error\": \"unknown command: 'caf\xC3\xA9'\"}",
          "{\"event\": \"reply\", \"id\": 7, \"ok\": false, \"error\": \"unknown command: 'caf\xC3\xA9'\"}"}},
        {"invalid UTF-8 leaves replaced",
         "{\"cmd\": \"A\xFF\", \"id\": 8}\n",
         {"{\"event\": \"reply\", \"id\": 8, \"ok\": false, \"error\": \"unknown command: 'A\xEF\xBF\xBD'\"}"}},
        {"set_lang",
         "{\"cmd\": \"set_lang\", \"lang\": \"en\", \"id\": 9}\n",
         {R"({"event": "reply", "id": 9, "ok": true})"}},
        {"surrounding white space",
         "  \t{\"cmd\": \"ping\", \"id\": 10}  \r\n",
         {R"({"event": "reply", "id": 10, "ok": true, "version": "0.1.2"})"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto core = AgentProcess::start_core();
        ASSERT_TRUE(core->send_raw(row.input));
        // Closed by a command that keeps its turn (a ping overtakes the commands before it).
        ASSERT_TRUE(core->request({{"cmd", "status"}, {"id", "end"}}));
        auto lines = core->lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), kReady);
        lines.pop_back();  // the closing command's reply
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), row.expected);
        core->close_input();
        EXPECT_EQ(core->wait_exit(), 0);
    }
}

TEST(AgentWire, ReadyComesBeforeAnythingIsRead) {
    auto core = AgentProcess::start_core();
    const auto ready = core->wait_event(is_event("ready"));
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["version"], "0.1.2");
    EXPECT_EQ(core->lines().front(), kReady);
    // End of input without quit: no answer, exit code 0.
    core->close_input();
    EXPECT_EQ(core->wait_exit(), 0);
    EXPECT_TRUE(core->wait_output_end());
    EXPECT_THAT(core->lines(), ::testing::ElementsAre(kReady));
}

TEST(AgentWire, QuitIsAnsweredAndEndsTheCore) {
    auto core = AgentProcess::start_core();
    // The input stays open after quit, and the ping behind it is never read.
    ASSERT_TRUE(core->send_raw("{\"cmd\": \"quit\", \"id\": 1}\n{\"cmd\": \"ping\", \"id\": 2}\n"));
    EXPECT_EQ(core->wait_exit(), 0);
    EXPECT_TRUE(core->wait_output_end());
    EXPECT_THAT(core->lines(), ::testing::ElementsAre(kReady, R"({"event": "reply", "id": 1, "ok": true})"));
}

TEST(AgentWire, ALastLineWithoutNewlineIsAnsweredAtTheEnd) {
    auto core = AgentProcess::start_core();
    ASSERT_TRUE(core->send_raw("{\"cmd\": \"ping\", \"id\": 1}"));
    core->close_input();
    EXPECT_EQ(core->wait_exit(), 0);
    EXPECT_TRUE(core->wait_output_end());
    EXPECT_THAT(core->lines(),
                ::testing::ElementsAre(kReady, R"({"event": "reply", "id": 1, "ok": true, "version": "0.1.2"})"));
}

TEST(AgentWire, AppClosingItsEndEndsTheCore) {
    auto core = AgentProcess::start_core();
    ASSERT_TRUE(core->wait_event(is_event("ready")));
    core->close_output();
    // The input stays open: the failed write of this reply is what ends the core.
    ASSERT_TRUE(core->send({{"cmd", "ping"}, {"id", 1}}));
    EXPECT_EQ(core->wait_exit(), 0);
}

// A command being handled holds back later commands, but not a ping; when App goes away (both
// pipes closed) the core ends without waiting for the command.
TEST(AgentWire, APingIsAnsweredWhileACommandRunsAndAGoneAppEndsTheCore) {
    TempDir dir;
    const auto gate = dir.path() / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    auto core = start_probe();
    ASSERT_TRUE(core->wait_event(is_event("ready")));
    ASSERT_TRUE(core->send({{"cmd", "probe_hold"}, {"id", 1}, {"gate", gate.string()}}));
    ASSERT_TRUE(core->send({{"cmd", "ping"}, {"id", 2}}));
    const auto pong = core->wait_reply(2);
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["version"], "0.1.2");
    EXPECT_FALSE(core->wait_reply(1, std::chrono::milliseconds(0)));
    core->close_input();
    core->close_output();
    EXPECT_EQ(core->wait_exit(), 0);
}

// An App that only closes its input still gets the answers to what it sent.
TEST(AgentWire, ACommandRunningAtTheEndOfTheInputIsStillAnswered) {
    TempDir dir;
    const auto gate = dir.path() / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    auto core = start_probe();
    ASSERT_TRUE(core->wait_event(is_event("ready")));
    ASSERT_TRUE(core->send({{"cmd", "probe_hold"}, {"id", 1}, {"gate", gate.string()}}));
    ASSERT_TRUE(core->send({{"cmd", "ping"}, {"id", 2}}));
    ASSERT_TRUE(core->wait_reply(2));
    core->close_input();
    {
        const int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    }
    const auto held = core->wait_reply(1);
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)["held"], gate.string());
    EXPECT_EQ(core->wait_exit(), 0);
}

TEST(AgentWire, OtherArgumentsGiveTheUsage) {
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {AgentProcess::core_program().string()},
             {AgentProcess::core_program().string(), "agent", "extra"},
             {(AgentProcess::core_program().parent_path() / "qz-uploader").string(), "unknown"}}) {
        SCOPED_TRACE(argv.back());
        AgentProcess run(argv);
        run.close_input();
        EXPECT_EQ(run.wait_exit(), 2);
        EXPECT_TRUE(run.wait_output_end());
        EXPECT_TRUE(run.lines().empty());
        EXPECT_THAT(run.error_text(), ::testing::HasSubstr("Usage: qz-uploader"));
    }
    AgentProcess agent({(AgentProcess::core_program().parent_path() / "qz-uploader").string(), "agent"});
    ASSERT_TRUE(agent.wait_event(is_event("ready"))) << "the second name runs the same program";
    agent.close_input();
    EXPECT_EQ(agent.wait_exit(), 0);
}

TEST(AgentWire, PrintsOfHandlersAndChildrenNeverReachTheProtocol) {
    auto core = start_probe();
    const auto reply = core->request({{"cmd", "probe_print"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], true);
    ASSERT_TRUE(core->request({{"cmd", "ping"}}));
    ASSERT_TRUE(core->send({{"cmd", "quit"}}));
    EXPECT_EQ(core->wait_exit(), 0);
    EXPECT_TRUE(core->wait_output_end());
    expect_only_events(*core);
    EXPECT_EQ(core->lines().size(), 4u);  // ready and three replies
    const std::string errors = core->error_text();
    for (const char* text : {"from-cout\n", "from-printf\n", "from-write\n", "from-child\n"})
        EXPECT_THAT(errors, ::testing::HasSubstr(text));
    EXPECT_THAT(errors, ::testing::Not(::testing::HasSubstr("leak")));
}

TEST(AgentWire, EventsOfManyThreadsArriveWhole) {
    auto core = start_probe();
    const auto reply = core->request({{"cmd", "probe_burst"}, {"threads", 3}, {"each", 2000}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["sent"], 6000);
    core->close_input();
    EXPECT_EQ(core->wait_exit(), 0);
    EXPECT_TRUE(core->wait_output_end());
    expect_only_events(*core);
    std::vector<long long> next(3, 0);
    for (const auto& e : core->events()) {
        if (e["event"] != "progress") continue;
        const auto t = std::stoi(e["watch"].get<std::string>());
        ASSERT_EQ(e["done"], next[t]);
        EXPECT_EQ(e["card"], "Ñ");
        ++next[t];
    }
    EXPECT_THAT(next, ::testing::Each(2000));
}

TEST(AgentWire, BackgroundWorkDoesNotKeepTheCoreAlive) {
    auto core = start_probe();
    ASSERT_TRUE(core->request({{"cmd", "probe_forever"}}));
    ASSERT_TRUE(core->wait_event(is_event("tick")));
    ASSERT_TRUE(core->send({{"cmd", "quit"}, {"id", "q"}}));
    EXPECT_EQ(core->wait_exit(), 0);
    EXPECT_TRUE(core->wait_reply("q"));
    EXPECT_TRUE(core->wait_output_end());
    // The last line may be a tick cut by the exit only if writes were not whole lines.
    expect_only_events(*core);
}

TEST(AgentWire, AFailedWriteOnABackgroundThreadEndsTheCore) {
    auto core = start_probe();
    ASSERT_TRUE(core->request({{"cmd", "probe_forever"}}));
    ASSERT_TRUE(core->wait_event(is_event("tick")));
    core->close_output();
    // Nothing more is sent and the input stays open.
    EXPECT_EQ(core->wait_exit(), 0);
}

// The core holds tokens and keys: no core file of it, and no other process of the user may
// ptrace it or read its memory through /proc. The kernel shows the /proc entries of a process
// that is not dumpable as root's, so the core is started as an unprivileged user (when the test
// runs as root) and its entries' owner tells.
TEST(CoreProcess, IsNotDumpable) {
    TempDir home;
    std::filesystem::permissions(home.path(), std::filesystem::perms::all);
    std::vector<std::string> argv;
    if (::geteuid() == 0) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(AgentProcess::core_program().string());
    argv.push_back("agent");
    AgentProcess core(argv, {.env = {{"HOME", home.path().string()}}});
    ASSERT_TRUE(core.wait_event(is_event("ready"))) << core.error_text();
    const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(core.pid());
    std::string uid_line;
    for (const auto& line : base::split_lines(base::read_file(proc / "status")))
        if (line.starts_with("Uid:")) uid_line = line;
    ASSERT_FALSE(uid_line.empty());
    EXPECT_THAT(uid_line, Not(::testing::StartsWith("Uid:\t0\t"))) << "the core runs as root";
    struct stat st {};
    ASSERT_EQ(::stat((proc / "environ").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the core is dumpable (" << uid_line << ")";
    core.send({{"cmd", "quit"}, {"id", "q"}});
    EXPECT_EQ(core.wait_exit(), 0);
}

}  // namespace
}  // namespace qz::test
