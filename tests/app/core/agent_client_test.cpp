// The core client against the fake core (found through QZ_UPLOADER_CORE): where the core is
// looked for, start-up, calls matched by number, the odd lines a core may write (too deep, too
// long, not JSON), the end of output with calls pending, and stopping a core that does not
// listen. The fake records every command it reads, so the bytes App wrote are checked as they
// were sent.

#include "qz_uploader_app/core/agent_client.hpp"
#include "tests/app/app_test.hpp"
#include "tests/app/fake_core.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QDir>
#include <QTemporaryDir>

#include <fstream>
#include <sstream>

namespace qz::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeCore;
using test::quick;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Needs a `FakeCore` set up earlier in the test, because the search for the core is left at its
// default. A failed start throws and so fails the test.
std::shared_ptr<AgentClient> spawn(AgentTimeouts timeouts = quick()) {
    return test::await(AgentClient::spawn({.timeouts = timeouts}));
}

//! The message of the task's failure ("" when it did not fail).
template <class T>
std::string failure(QCoro::Task<T>&& task) {
    // The "task never ended" error of `await` is returned as text too, so a call that hangs shows
    // up as a wrong message in the comparison.
    try {
        test::await(std::move(task));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

//! Everything the client's event stream carries, kept.
struct Events {
    explicit Events(AgentClient& client) : sub(client.events().listen([this](const Json& e) { all.push_back(e); })) {}
    // Compares as text, so the order of an event's members is checked as well as their values.
    std::vector<std::string> dumps() const {
        std::vector<std::string> out;
        for (const auto& e : all) out.push_back(e.dump());
        return out;
    }
    // Declared before `sub`: the vector exists before the first event can arrive and is destroyed
    // only after the subscription has ended.
    std::vector<Json> all;
    Subscription sub;
};

Json script(const char* text) {
    return Json::parse(text);
}

// --- Locating the core ---------------------------------------------------------------------------

TEST(LocateCore, FirstMatchWins) {
    QTemporaryDir tmp;
    const fs::path root = tmp.path().toStdString();
    // The files get no execute permission, so the rows show that the search asks for a regular
    // file and leaves the question of whether it can run to the start.
    const auto touch = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        return p.string();
    };
    const std::string env = touch(root / "env-core");
    const std::string exe = touch(root / "QZ Ferrix.app/Contents/MacOS/QZ Ferrix");
    // No member of the search names this path; it has to be derived from the executable's, from
    // Contents/MacOS/ over to Contents/Resources/core/.
    const std::string bundled = root / "QZ Ferrix.app/Contents/Resources/core/qz-uploader-core";
    const std::string tree = touch(root / "build/qz-uploader-core");
    fs::create_directories(root / "a-folder");
    // An app whose bundle holds no core, for the rows that must get past the bundle step.
    const std::string lonely = touch(root / "Lonely.app/Contents/MacOS/Lonely");

    // The search lists the environment's path, the executable and the build tree's core, in the
    // order they are tried. An empty `program` means that nothing may be found.
    struct Row {
        const char* name;
        CoreSearch search;
        std::optional<std::string> program;
    };
    touch(bundled);
    const std::vector<Row> rows = {
        {"environment first", {env, exe, tree}, env},
        {"empty environment falls through to the bundle", {"", exe, tree}, bundled},
        {"missing environment path falls through", {(root / "nothing").string(), exe, tree}, bundled},
        {"a folder is not a core", {(root / "a-folder").string(), exe, tree}, bundled},
        {"through a file is absent", {env + "/sub", exe, tree}, bundled},
        {"no bundle: the build tree's core", {std::nullopt, lonely, tree}, tree},
        {"release builds have no build tree core", {std::nullopt, lonely, std::nullopt}, std::nullopt},
        {"build tree core missing", {std::nullopt, lonely, (root / "gone").string()}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto found = locateCore(row.search);
        if (!row.program) {
            EXPECT_FALSE(found);
            continue;
        }
        ASSERT_TRUE(found);
        // The result is a whole command line: the program and its `agent` argument.
        EXPECT_THAT(*found, ElementsAre(*row.program, "agent"));
    }
}

TEST(LocateCore, NothingFromTheFolderAppWasLaunchedFrom) {
    test::app();
    QTemporaryDir tmp;
    const fs::path root = tmp.path().toStdString();
    // Two layouts of a development environment, placed where a search relative to the current
    // folder could meet them.
    for (const auto& rel : {".venv/bin/qz-uploader", "uploader/.venv/bin/qz-uploader"}) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << "#!/bin/sh\n";
    }
    // Two levels below the root, so that a search climbing through parent folders would be noticed
    // too.
    const fs::path deep = root / "a/b";
    fs::create_directories(deep);
    const QString before = QDir::currentPath();
    qunsetenv("QZ_UPLOADER_CORE");
    for (const auto& folder : {root, deep}) {
        SCOPED_TRACE(folder.string());
        QDir::setCurrent(QString::fromStdString(folder.string()));
        const auto found = locateCore();
        // Finding a core is no failure here, since the default search may meet a built one; it
        // only must not come from the planted folders.
        if (found) {
            EXPECT_THAT(found->front(), ::testing::Not(HasSubstr(".venv"))) << "a development copy of the shuttle";
        }
    }
    // The current folder belongs to the whole process. It has to be put back before `tmp` removes
    // the folder it points to.
    QDir::setCurrent(before);
}

TEST(LocateCore, ACandidateThatCannotBeTestedIsThePlatformsError) {
    // A name longer than any folder may hold: the test of the path fails, it is not absent.
    const std::string tooLong = "/tmp/" + std::string(300, 'x') + "/qz-uploader-core";
    try {
        locateCore(CoreSearch{tooLong, "", std::nullopt});
        // Without this the test would pass when nothing is thrown.
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        // Comparing with `std::errc` keeps the check independent of the platform's own error
        // number.
        EXPECT_EQ(e.code(), std::errc::filename_too_long);
    }
}

// --- Start-up ------------------------------------------------------------------------------------

TEST(AgentClientSpawn, FailuresBeforeReady) {
    struct Row {
        const char* name;
        Json script;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"ready after the limit", script(R"({"start":[{"sleep_ms":900},{"line":{"event":"ready"}}]})"),
         "The upload core did not start in time."},
        {"output ends first", script(R"({"start":[{"stderr":"boom\n"},{"exit":3}]})"),
         "The upload core stopped before it was ready."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeCore fake(row.script);
        AgentTimeouts timeouts = quick();
        // The first row's core is ready only after 900 ms, well past this limit; the second ends
        // without waiting, so its message must come from the end of output and not from the clock.
        timeouts.ready = 250ms;
        EXPECT_EQ(failure(AgentClient::spawn({.timeouts = timeouts})), row.message);
    }
}

TEST(AgentClientSpawn, ACoreTooLateIsEndedByEndOfInput) {
    // Ready comes at 600 ms against a limit of 100 ms, so the client has given up about half a
    // second before the core writes it.
    FakeCore fake(script(R"({"start":[{"sleep_ms":600},{"line":{"event":"ready"}}]})"));
    AgentTimeouts timeouts = quick();
    timeouts.ready = 100ms;
    timeouts.exit = 5000ms;  // the fake reads its input only once it has written ready
    EXPECT_EQ(failure(AgentClient::spawn({.timeouts = timeouts})), "The upload core did not start in time.");
    EXPECT_TRUE(fake.waitRecorded("EOF")) << "its input was closed";
    // The exact list also rules out a quit command and a termination signal: closing the input was
    // enough.
    EXPECT_THAT(fake.recorded(), ElementsAre("EOF")) << "and it ended by itself";
}

TEST(AgentClientSpawn, NotFoundAndNotStartable) {
    FakeCore fake;
    qputenv("QZ_UPLOADER_CORE", "");
    // The search itself is replaced, so a core that happens to be on the machine can't be found in
    // its place.
    EXPECT_EQ(failure(AgentClient::spawn(
                  {.timeouts = quick(), .locate = [] { return std::optional<std::vector<std::string>>(); }})),
              "The upload core was not found. Reinstall QZ Ferrix or set QZ_UPLOADER_CORE.");

    // The file exists and so passes the search, but has no execute permission: the failure comes
    // from starting it.
    std::ofstream(fake.path("not-a-program")) << "text\n";
    qputenv("QZ_UPLOADER_CORE", QByteArray::fromStdString(fake.path("not-a-program")));
    try {
        test::await(AgentClient::spawn({.timeouts = quick()}));
        // Caught ahead of the general type, so that the client's own exception can't pass for the
        // platform's error.
        ADD_FAILURE() << "started";
    } catch (const AgentException& e) {
        ADD_FAILURE() << "the platform's error passes through, not " << e.what();
    } catch (const std::runtime_error& e) {
        // The first letter is left out so that both spellings, with a capital and without, match.
        EXPECT_THAT(e.what(), HasSubstr("ermission")) << e.what();
    }
}

// --- Calls ---------------------------------------------------------------------------------------

TEST(AgentClientCall, CommandMembersInOrderAndTheWholeReply) {
    FakeCore fake(script(R"({"on":{"scan":[{"reply":{"root":"/d","zeta":1,"alpha":2}}]}})"));
    auto client = spawn();
    Json args = Json::object();
    // Neither the order of these members nor that of the scripted reply is alphabetical, so
    // sorting on the way out or back would change the text compared below.
    args["offload"] = "/días/A";
    args["zeta"] = 1;
    args["alpha"] = 2.5;
    const Json reply = test::await(client->call("scan", args));
    EXPECT_EQ(reply.dump(), R"({"event":"reply","id":1,"ok":true,"root":"/d","zeta":1,"alpha":2})");
    // A call without arguments sends just the number and the name, and the number goes up by one
    // for each call of a client.
    test::await(client->call("status"));
    EXPECT_THAT(fake.recorded(), ElementsAre(R"({"id":1,"cmd":"scan","offload":"/días/A","zeta":1,"alpha":2.5})",
                                             R"({"id":2,"cmd":"status"})"));
}

TEST(AgentClientCall, RepliesThatDoNotAnswer) {
    struct Row {
        const char* name;
        Json actions;
        std::string message;
    };
    // Only a true boolean `ok` counts as success, and only a numeric id finds its call. In the row
    // with the id "1" the reply matches nothing, so that call runs into its time limit.
    const std::vector<Row> rows = {
        {"ok as a string", script(R"([{"reply":{"ok":"true","error":"disk full"}}])"), "disk full"},
        {"ok false without error", script(R"([{"reply":{"ok":false}}])"), "command failed"},
        {"ok false, null error", script(R"([{"reply":{"ok":false,"error":null}}])"), "command failed"},
        {"id as digits is ignored", script(R"([{"line":{"event":"reply","id":"1","ok":true}}])"),
         "The core did not answer \"scan\" in time."},
        {"no answer", script("[]"), "The core did not answer \"scan\" in time."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json s = Json::object();
        s["on"]["scan"] = row.actions;
        FakeCore fake(s);
        auto client = spawn();
        // The 300 ms bound the rows that are never answered; the other rows fail as soon as their
        // reply is read.
        EXPECT_EQ(failure(client->call("scan", Json::object(), 300ms)), row.message);
        EXPECT_FALSE(client->dead()) << "a failed call leaves the client usable";
        EXPECT_EQ(test::await(client->call("status"))["ok"], true);
    }
}

TEST(AgentClientCall, AReplyAfterItsTimeIsDroppedAndTheNextCallWorks) {
    // The reply comes 400 ms after the command but the call waits only 100 ms, so the answer with
    // id 1 finds its call gone.
    FakeCore fake(script(R"({"on":{"scan":[{"sleep_ms":400},{"reply":{"late":true}}]}})"));
    auto client = spawn();
    Events events(*client);
    EXPECT_EQ(failure(client->call("scan", Json::object(), 100ms)), "The core did not answer \"scan\" in time.");
    const Json next = test::await(client->call("status"));
    // Matching by number keeps the late answer away from this call: it must get the reply with id
    // 2, without the `late` member.
    EXPECT_EQ(next["id"], 2);
    EXPECT_FALSE(next.contains("late"));
    EXPECT_TRUE(events.all.empty()) << "replies are never events";
}

TEST(AgentClientCall, EventsBeforeTheReplyComeFirst) {
    FakeCore fake(
        script(R"({"on":{"start":[{"line":{"event":"watching","watch":"DAY01"}},{"reply":{"watch":"DAY01"}}]}})"));
    auto client = spawn();
    Events events(*client);
    // A start value that no correct run gives, so a coroutine that never reaches the assignment
    // fails the check.
    std::size_t seenAtReply = 99;
    // The coroutine uses the lambda's captures, and the lambda lives only to the end of this
    // statement. That is enough because `await` returns only once the coroutine has ended.
    test::await([&]() -> QCoro::Task<> {
        auto starting = client->call("start");
        co_await starting;
        // Read right after the reply resumes the coroutine, so an event delivered later would not
        // be counted.
        seenAtReply = events.all.size();
    }());
    EXPECT_EQ(seenAtReply, 1u);
}

TEST(AgentClientEvents, OddLinesOfOutputAndErrors) {
    struct Row {
        const char* name;
        Json actions;
        std::vector<std::string> events;
    };
    // Parsed whole it would be fine, but dumped (as every event's text form is) it would
    // overflow the stack.
    const std::string deep = R"({"event":"log","message":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    Json deepLine = Json::array({Json::object()});
    deepLine[0]["raw"] = deep + "\n";
    // The text before the brackets has 25 characters, so the 200 kept end with 175 opening
    // brackets. The event is marked as standard error although the line came on the output.
    const Json deepEvent = {{"event", "log"}, {"message", deep.substr(0, 200)}, {"stderr", true}};
    // Each row has the lines the core writes and the events that must come out, in order; an empty
    // list means the lines are dropped silently.
    const std::vector<Row> rows = {
        {"a line nested too deep is logged by its first 200 characters", deepLine, {deepEvent.dump()}},
        {"array ignored", script(R"([{"raw":"[1,2]\n"}])"), {}},
        {"blank lines ignored", script(R"([{"raw":"\n   \n\t\n"}])"), {}},
        {"plain text is an error log",
         script(R"([{"raw":"  Traceback: boom  \n"}])"),
         {R"({"event":"log","message":"Traceback: boom","stderr":true})"}},
        {"an object without event passes", script(R"([{"raw":"{\"x\":1}\n"}])"), {R"({"x":1})"}},
        {"second ready is neither used nor passed", script(R"([{"line":{"event":"ready","version":"9"}}])"), {}},
        {"standard error as it was read",
         script(R"([{"stderr":"  warn \n\n"}])"),
         {R"({"event":"log","message":"  warn ","stderr":true})", R"({"event":"log","message":"","stderr":true})"}},
        {"a CRLF split across reads is one line end",
         script(R"([{"stderr":"a\r"},{"sleep_ms":80},{"stderr":"\nb\r\n"}])"),
         {R"({"event":"log","message":"a","stderr":true})", R"({"event":"log","message":"b","stderr":true})"}},
        {"lone CRs end lines",
         script(R"([{"raw":"{\"event\":\"idle\"}\r{\"event\":\"stopped\"}\r"},{"sleep_ms":50}])"),
         {R"({"event":"idle"})", R"({"event":"stopped"})"}},
        {"invalid UTF-8 becomes U+FFFD",
         script(R"([{"hex":"7b226576656e74223a226c6f67222c226d657373616765223a22636166e9227d0a"}])"),
         {"{\"event\":\"log\",\"message\":\"caf\xEF\xBF\xBD\"}"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json s = Json::object();
        s["on"]["go"] = row.actions;
        // The reply goes last, so when the call ends the core has already written the row's lines.
        s["on"]["go"].push_back(Json::parse(R"({"reply":{}})"));
        FakeCore fake(s);
        auto client = spawn();
        Events events(*client);
        test::await(client->call("go"));
        test::spinFor(30ms);  // standard error is read apart from the output
        EXPECT_EQ(events.dumps(), row.events);
    }
}

//! The most memory this process has held (VmHWM), in bytes.
long long peakMemory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// What AddressSanitizer adds to the peak when it is built in: the freed blocks it holds back (its
// quarantine, 256 MiB unless ASAN_OPTIONS says otherwise) and the shadow of what is in use, an
// eighth of it.
#if defined(__SANITIZE_ADDRESS__)
constexpr long long sanitizerCost(long long inUse) {
    return (256LL << 20) + inUse / 8;
}
#else
constexpr long long sanitizerCost(long long) {
    return 0;
}
#endif

TEST(AgentClientEvents, ALineLongerThanTheLimitCostsNoMoreThanTheLimit) {
    // Kept whole, the line alone would be past the bound (with a sanitizer too: it holds back
    // the buffers the line grew out of and shadows the line); kept to the limit, App is far
    // below it.
    constexpr long long kLine = 256LL << 20;
    // Without the sanitizer the bound is 192 MiB, below the 256 MiB of the line. With it, 256 MiB
    // of quarantine and 24 MiB of shadow are added, which makes 472 MiB.
    constexpr long long kBound = (192LL << 20) + sanitizerCost(192LL << 20);
    const std::string start = R"({"event":"log","message":")";
    const std::string note = "The upload core wrote a line longer than 16 MiB; it was dropped: ";
    struct Row {
        const char* name;
        bool stderrStream;
    };
    const std::vector<Row> rows = {{"output", false}, {"standard error", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json s = Json::object();
        Json& go = s["on"]["go"] = Json::array();
        go.push_back({{row.stderrStream ? "stderr" : "raw", start}});
        // The script carries only the letter and the count, and the fake produces the text. Built
        // here, the long line would itself raise the peak being measured.
        go.push_back({{"repeat", {{"text", "x"}, {"count", kLine}, {"stderr", row.stderrStream}}}});
        go.push_back({{row.stderrStream ? "stderr" : "raw", "\"}\n"}});
        // Written on the output in both rows, to show that reading goes on after the dropped line.
        go.push_back({{"line", {{"event", "after"}}}});
        go.push_back({{"reply", Json::object()}});
        FakeCore fake(s);
        auto client = spawn();
        Events events(*client);
        test::await(client->call("go", Json::object(), 60s));
        // The start has 26 characters, so the head is those and 174 times x.
        const std::string head = (start + std::string(200, 'x')).substr(0, 200);
        const Json logged = {{"event", "log"}, {"message", note + head}, {"stderr", true}};
        // The reply can overtake what was written on standard error, as the two streams are read
        // apart. For the same reason the events are compared without their order.
        ASSERT_TRUE(test::spinUntil([&] { return events.all.size() >= 2; }));
        EXPECT_THAT(events.dumps(), ::testing::UnorderedElementsAre(logged.dump(), R"({"event":"after"})"));
        EXPECT_EQ(test::await(client->call("status"))["ok"], true) << "the client goes on";
        EXPECT_LT(peakMemory(), kBound);
    }
}

// --- The end ----------------------------------------------------------------------------------------

TEST(AgentClientEnd, DeathWithTwoCallsPending) {
    // `status` gets no answer at all and `scan` ends the core after 50 ms, so both calls are open
    // when the output ends.
    FakeCore fake(script(R"({"on":{"status":[],"scan":[{"sleep_ms":50},{"exit":3}]}})"));
    auto client = spawn();
    Events events(*client);
    std::vector<std::string> failures;
    // The returned task is dropped and the coroutine runs on by itself. It uses this lambda,
    // `client` and `failures`, which must all live until both failures are in; the wait below sees
    // to that.
    const auto pending = [&](const char* cmd) -> QCoro::Task<> {
        try {
            auto calling = client->call(cmd);
            co_await calling;
        } catch (const AgentException& e) {
            failures.push_back(std::string(cmd) + ": " + e.what());
        }
    };
    pending("status");
    pending("scan");
    ASSERT_TRUE(test::spinUntil([&] { return failures.size() == 2; }));
    // The calls fail in the order they were made.
    EXPECT_THAT(failures, ElementsAre("status: The upload core stopped.", "scan: The upload core stopped."));
    // One single event marks the end, however many calls were pending.
    EXPECT_EQ(events.dumps(), std::vector<std::string>{R"({"event":"exited"})"});
    EXPECT_TRUE(client->dead());
    EXPECT_EQ(failure(client->call("status")), "The upload core is not running.");
    test::await(client->quit());  // dead: nothing is sent
    EXPECT_THAT(fake.recorded(), ElementsAre(R"({"id":1,"cmd":"status"})", R"({"id":2,"cmd":"scan"})"));
}

TEST(AgentClientEnd, QuitAnsweredThenTheCoreEnds) {
    FakeCore fake;
    auto client = spawn();
    Events events(*client);
    test::await(client->quit());
    EXPECT_TRUE(client->dead());
    EXPECT_TRUE(client->events().closed());
    EXPECT_FALSE(client->transport().running());
    // Neither an end of input nor a signal is recorded: a core that answers quit gets nothing
    // further.
    EXPECT_THAT(fake.recorded(), ElementsAre(R"({"id":1,"cmd":"quit"})"));
    EXPECT_EQ(failure(client->call("status")), "The upload core is not running.");
}

TEST(AgentClientEnd, ACoreThatIgnoresQuitAndEndOfInputGetsTheTerminationSignal) {
    // An empty action list leaves quit unanswered, and the closed input is ignored as well, so
    // only the signal is left.
    FakeCore fake(script(R"({"on":{"quit":[]},"eof":"ignore"})"));
    auto client = spawn();
    test::await(client->quit());
    EXPECT_TRUE(fake.waitRecorded("SIGTERM"));
    // The order is the rule: ask, close the input, then signal, each step taken only when the one
    // before did not end the core.
    EXPECT_THAT(fake.recorded(), ElementsAre(R"({"id":1,"cmd":"quit"})", "EOF", "SIGTERM"));
}

TEST(AgentClientEnd, AClientDroppedWhileItsCoreRunsEndsItByEndOfInputNeverByKilling) {
    FakeCore fake;
    auto client = spawn();
    client.reset();
    EXPECT_TRUE(fake.waitRecorded("EOF"));
}

TEST(AgentClientEnd, ADroppedClientsCoreThatIgnoresEndOfInputGetsTheTerminationSignal) {
    FakeCore fake(script(R"({"eof":"ignore"})"));
    auto client = spawn();
    // There is no task to await here: dropping the client must by itself lead to the closed input
    // and, later, the signal.
    client.reset();
    EXPECT_TRUE(fake.waitRecorded("SIGTERM"));
    // A dropped client sends no quit; the closed input is the first thing the core notices.
    EXPECT_THAT(fake.recorded(), ElementsAre("EOF", "SIGTERM")) << "input closed first, never killed outright";
}

TEST(AgentClientEnd, AtTheApplicationsEndOneBlockingWait) {
    FakeCore fake(script(R"({"eof":"ignore"})"));
    auto client = spawn();
    // A plain call and not a task, so it does its work without an event loop to resume it, as at
    // the application's end.
    client->closeBlocking();
    EXPECT_TRUE(fake.waitRecorded("SIGTERM"));
    EXPECT_THAT(fake.recorded(), ElementsAre("EOF", "SIGTERM"));
}

// --- Lines ---------------------------------------------------------------------------------------------

TEST(LineSplitter, LineEndsAcrossChunks) {
    struct Row {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // A CR ends its line at once, without waiting for the next chunk. In "CRLF split" the LF that
    // opens the second chunk is then swallowed; in "CR then CR" the second CR ends an empty line
    // of its own.
    const std::vector<Row> rows = {
        {"LF", {"a\nb\n"}, {"a", "b"}},
        {"CRLF", {"a\r\nb\r\n"}, {"a", "b"}},
        {"lone CR", {"a\rb\r", "c"}, {"a", "b", "c"}},
        {"CRLF split", {"a\r", "\nb\n"}, {"a", "b"}},
        {"CR then CR", {"a\r", "\rb\n"}, {"a", "", "b"}},
        {"empty lines kept", {"\n\n"}, {"", ""}},
        {"partial line waits", {"ab", "c\n"}, {"abc"}},
        {"last line without end", {"a\nb"}, {"a", "b"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LineSplitter splitter;
        std::vector<std::string> lines;
        for (const auto& chunk : row.chunks)
            for (auto& line : splitter.feed(chunk.data(), chunk.size())) lines.push_back(line.text);
        // Gives the text after the last line end, if there is some. For input that ends with a
        // line end it must give nothing, or an extra empty line would show here.
        if (auto last = splitter.finish()) lines.push_back(last->text);
        EXPECT_EQ(lines, row.lines);
    }
}

TEST(LineSplitter, ALineOverTheLimitKeepsItsHeadAndDropsTheRestUpToItsEnd) {
    struct Row {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;  // "cut:" before the head of an over-long line
    };
    // The limit of 8 does not count the line end. In the third row the head fills up to h during
    // the second chunk, i to m are dropped, the CR ends the line, and z starts with a full limit
    // again.
    const std::vector<Row> rows = {
        {"at the limit it is whole", {"abcdefgh\n"}, {"abcdefgh"}},
        {"one byte over", {"abcdefghi\nnext\n"}, {"cut:abcdefgh", "next"}},
        {"over across chunks", {"abcd", "efghij", "klm\rz\n"}, {"cut:abcdefgh", "z"}},
        {"over at the stream's end", {"ab\n", "cdefghijkl"}, {"ab", "cut:cdefghij"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LineSplitter splitter(8);
        std::vector<std::string> lines;
        // Marks the lines flagged as too long, so one expected string checks both the flag and the
        // kept head.
        const auto keep = [&](const StreamLine& line) { lines.push_back((line.overlong ? "cut:" : "") + line.text); };
        for (const auto& chunk : row.chunks)
            for (auto& line : splitter.feed(chunk.data(), chunk.size())) keep(line);
        if (auto last = splitter.finish()) keep(*last);
        EXPECT_EQ(lines, row.lines);
    }
}

TEST(DecodeUtf8, InvalidSequencesReplaced) {
    EXPECT_EQ(decodeUtf8("días"), "días");
    // The literal is split because a hex escape takes in all the hex digits that follow, and b is
    // one.
    EXPECT_EQ(decodeUtf8("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A lead byte whose second byte never comes gives one replacement character.
    EXPECT_EQ(decodeUtf8("\xC3"), "\xEF\xBF\xBD") << "cut short";
    EXPECT_EQ(decodeUtf8("\xED\xA0\x80"), decodeUtf8("\xED\xA0\x80")) << "stable";
    EXPECT_NE(decodeUtf8("\xED\xA0\x80"), "\xED\xA0\x80") << "surrogates are not UTF-8";
}

}  // namespace
}  // namespace qz::app
