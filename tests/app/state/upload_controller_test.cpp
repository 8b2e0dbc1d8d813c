// The upload controller against the fake core: the commands it sends and their member order,
// one start of the core shared by overlapping commands, stops that time out, closing days, the
// session and language hand-over, the log, and every core event as a table of the state it
// leaves, the lines it logs and the notifications it sends.

#include "qz_uploader_app/state/upload_controller.hpp"
#include "tests/app/app_test.hpp"
#include "tests/app/fake_core.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QSignalSpy>

namespace qz::app {
namespace {

using namespace std::chrono_literals;
using test::FakeCore;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Json parse(const char* text) {
    return Json::parse(text);
}

CommandLimits quickLimits() {
    CommandLimits limits;
    limits.start = limits.status = limits.closeDay = limits.setToken = limits.setLang = 2000ms;
    limits.stop = 300ms;
    return limits;
}

//! A controller whose factory starts the fake core and counts the starts.
struct Rig {
    explicit Rig(const Json& script = Json::object()) : fake(script) {
        controller = std::make_unique<UploadController>(
            UploadController::Options{.agentFactory =
                                          [this] {
                                              ++starts;
                                              return AgentClient::spawn({.timeouts = test::quick()});
                                          },
                                      .limits = quickLimits()});
    }
    ~Rig() {
        if (controller) test::await(controller->shutdown());
    }
    void start(const std::string& day, std::optional<std::string> limit = std::nullopt, std::string schedule = "") {
        test::await(controller->startWatch({day, "/o/" + day, {}}, "https://s", "t0", "p1", 8, std::move(limit),
                                           std::move(schedule)));
    }
    //! The log as "text" or "! text" for error lines.
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto& line : controller->logLines()) out.push_back((line.error ? "! " : "") + line.text);
        return out;
    }
    //! Commands recorded after the ones already seen at `from`.
    std::vector<std::string> sent(std::size_t from = 0) const {
        auto all = fake.recorded();
        return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
    }
    bool waitSent(std::size_t count) const {
        return test::spinUntil([&] { return fake.recorded().size() >= count; });
    }

    FakeCore fake;
    int starts = 0;
    std::unique_ptr<UploadController> controller;
};

// --- Commands ----------------------------------------------------------------------------------------

TEST(UploadControllerStart, StartSendsTheLanguageThenTheWatchInOrderThenAsksTheStatus) {
    struct Row {
        const char* name;
        std::optional<std::string> limit;
        std::string schedule;
        std::string pacing;
    };
    const std::vector<Row> rows = {
        {"limit alone", "50Mbps", "", R"("limit":"50Mbps",)"},
        {"a schedule leaves the limit out", "50Mbps", "22:00-06:00=20Mbps", R"("schedule":"22:00-06:00=20Mbps",)"},
        {"neither", std::nullopt, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.start("DAY03", row.limit, row.schedule);
        ASSERT_TRUE(rig.waitSent(3));
        EXPECT_THAT(rig.sent(), ElementsAre(R"({"id":1,"cmd":"set_lang","lang":"es"})",
                                            R"({"id":2,"cmd":"start","watch":"DAY03","offload":"/o/DAY03",)"
                                            R"("server":"https://s","token":"t0","project":"p1","day":"DAY03",)"
                                            R"("concurrency":8,)" +
                                                row.pacing + R"("interval":15,"settle":60})",
                                            R"({"id":3,"cmd":"status"})"));
        const auto* w = rig.controller->watch("DAY03");
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->running);
        EXPECT_TRUE(rig.controller->onDashboard());
        EXPECT_FALSE(rig.controller->busy());
        EXPECT_THAT(rig.log(), ElementsAre("Monitoreando /o/DAY03."));
    }
}

TEST(UploadControllerStart, FailuresAreKeptAndLoggedNeverThrown) {
    struct Row {
        const char* name;
        std::function<void()> fail;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"core not found",
         [] { throw AgentException("The upload core was not found. Reinstall QZ Ferrix or set QZ_UPLOADER_CORE."); },
         "The upload core was not found. Reinstall QZ Ferrix or set QZ_UPLOADER_CORE."},
        {"another error", [] { throw std::runtime_error("execve: Permission denied"); },
         "Could not start: execve: Permission denied"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::app();
        UploadController controller({.agentFactory = [&]() -> QCoro::Task<std::shared_ptr<AgentClient>> {
            row.fail();
            co_return std::shared_ptr<AgentClient>();
        }});
        QSignalSpy spy(&controller, &Observable::changed);
        test::await(controller.startWatch({"DAY03", "/o", {}}, "s", "t", "p", 8, std::nullopt, ""));
        EXPECT_EQ(controller.fatal(), row.message);
        ASSERT_EQ(controller.logLines().size(), 1u);
        EXPECT_EQ(controller.logLines()[0].text, row.message);
        EXPECT_TRUE(controller.logLines()[0].error);
        EXPECT_FALSE(controller.busy());
        EXPECT_FALSE(controller.onDashboard());
        ASSERT_TRUE(controller.watch("DAY03"));
        EXPECT_FALSE(controller.watch("DAY03")->running);
        EXPECT_EQ(spy.count(), 2) << "busy, then the outcome";
    }
}

TEST(UploadControllerStart, AgainKeepsTheWatchAndItsCardsAndClearsTheClose) {
    Rig rig(
        parse(R"({"on":{"close_day":[{"reply":{"day":"DAY03","status":"queued","cards_ok":1,"cards_total":1}}]}})"));
    rig.start("DAY03");
    rig.controller->handleEvent(parse(R"({"event":"card","watch":"DAY03","card":"A001","status":"uploading"})"));
    test::await(rig.controller->closeDay("DAY03", false, std::nullopt, "p1", "s", "t0"));
    ASSERT_TRUE(rig.controller->watch("DAY03")->closeResult);
    const auto* before = rig.controller->watch("DAY03");
    rig.start("DAY03");
    EXPECT_EQ(rig.controller->watch("DAY03"), before);
    EXPECT_EQ(rig.controller->watch("DAY03")->cards().size(), 1u);
    EXPECT_FALSE(rig.controller->watch("DAY03")->closeResult);
    EXPECT_EQ(rig.controller->watches().size(), 1u);
}

TEST(UploadControllerStart, OverlappingStartsShareOneCore) {
    Rig rig;
    bool first = false, second = false;
    const auto startAndMark = [](Rig& r, ShootDaySpec spec, bool& done) -> QCoro::Task<> {
        auto starting = r.controller->startWatch(spec, "s", "t", "p", 8, std::nullopt, "");
        co_await starting;
        done = true;
    };
    startAndMark(rig, {"DAY03", "/a", {}}, first);
    startAndMark(rig, {"DAY04", "/b", {}}, second);
    ASSERT_TRUE(test::spinUntil([&] { return first && second; }));
    EXPECT_EQ(rig.starts, 1);
    EXPECT_EQ(rig.sent().front(), R"({"id":1,"cmd":"set_lang","lang":"es"})");
    EXPECT_TRUE(rig.controller->watch("DAY03")->running);
    EXPECT_TRUE(rig.controller->watch("DAY04")->running);
}

TEST(UploadControllerStart, ADeadCoreIsReplacedByTheNextCommand) {
    Rig rig(parse(R"({"on":{"set_token":[{"reply":{}},{"exit":0}]}})"));
    rig.start("DAY03");
    test::await(rig.controller->setToken("t1"));
    ASSERT_TRUE(test::spinUntil([&] { return rig.controller->fatal().has_value(); }));
    EXPECT_EQ(rig.controller->fatal(), "The upload core stopped unexpectedly. Resume to relaunch it.");
    EXPECT_FALSE(rig.controller->watch("DAY03")->running);
    rig.start("DAY03");
    EXPECT_EQ(rig.starts, 2);
    EXPECT_EQ(rig.controller->fatal(), std::nullopt);
    EXPECT_TRUE(rig.controller->watch("DAY03")->running);
}

TEST(UploadControllerStatus, TheStatusReplyFillsCardsAndMaterials) {
    Rig rig(parse(R"({"on":{"status":[{"reply":{"running":true,"cards":[
        {"watch":"DAY03","card":"A001","status":"done","files":3,"done":3,"bytes":900},
        {"day":"DAY03","card":"A002","status":"incomplete","problems":[{"path":"C1.mov","status":"mismatch"},7]},
        {"watch":"DAY99","card":"X"}, 5],
        "watches":[{"id":"DAY03","materials":{"status":"uploading","files":4,"done":1}},{"id":"DAY03","materials":null}]}}]}})"));
    rig.start("DAY03");
    ASSERT_TRUE(test::spinUntil([&] { return rig.controller->watch("DAY03")->materialsState.has_value(); }));
    const auto& cards = rig.controller->watch("DAY03")->cards();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].status, CardStatus::done);
    EXPECT_EQ(cards[0].filesDone, 3);
    EXPECT_EQ(cards[0].fraction(), 1.0) << "a full bar";
    EXPECT_EQ(cards[1].status, CardStatus::incomplete);
    EXPECT_THAT(cards[1].problems, ElementsAre(CardProblem{"C1.mov", "mismatch"}));
    const auto& m = *rig.controller->watch("DAY03")->materialsState;
    EXPECT_EQ(m.status, "uploading");
    EXPECT_EQ(m.files, 4);
    EXPECT_EQ(m.done, 1);
}

TEST(UploadControllerStop, NotRunningSendsNothingButStopsInApp) {
    Rig rig;
    rig.start("DAY03");
    rig.controller->handleEvent(parse(R"({"event":"stopped"})"));
    const auto before = rig.fake.recorded().size();
    QSignalSpy spy(rig.controller.get(), &Observable::changed);
    test::await(rig.controller->stopWatch("DAY03"));
    EXPECT_EQ(rig.fake.recorded().size(), before);
    EXPECT_EQ(rig.log().back(), "Se dejó de monitorear.");
    EXPECT_EQ(spy.count(), 1);

    test::await(rig.controller->stopWatch("DAY77"));
    EXPECT_EQ(spy.count(), 2) << "a day without a watch only notifies";
    EXPECT_EQ(rig.log().size(), 2u);
}

TEST(UploadControllerStop, AStopBehindALongCommandFailsInTimeAndTheWatchStopsAllTheSame) {
    Rig rig(parse(R"({"on":{"stop":[]}})"));
    test::await(rig.controller->setLanguage("en"));
    rig.start("DAY03");
    test::await(rig.controller->stopWatch("DAY03"));
    EXPECT_FALSE(rig.controller->watch("DAY03")->running);
    EXPECT_THAT(rig.log(), ElementsAre("Watching /o/DAY03.", "! Stop failed: The core did not answer \"stop\" in time.",
                                       "Stopped watching."));
}

TEST(UploadControllerStop, PauseAllStopsEachInTurnAndKeepsThem) {
    Rig rig;
    for (const char* day : {"DAY01", "DAY02", "DAY03"}) rig.start(day);
    const auto from = rig.fake.recorded().size();
    test::await(rig.controller->pauseAll());
    std::vector<std::string> stops;
    for (const auto& line : rig.sent(from))
        if (line.find(R"("cmd":"stop")") != std::string::npos) stops.push_back(line);
    ASSERT_EQ(stops.size(), 3u);
    EXPECT_NE(stops[0].find(R"("watch":"DAY01")"), std::string::npos);
    EXPECT_NE(stops[2].find(R"("watch":"DAY03")"), std::string::npos);
    EXPECT_EQ(rig.controller->watches().size(), 3u);
    EXPECT_FALSE(rig.controller->anyRunning());
    EXPECT_TRUE(rig.controller->allIdle());
}

TEST(UploadControllerClose, OutcomesAndTheirLines) {
    struct Row {
        const char* name;
        const char* reply;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"queued", R"({"status":"queued","cards_ok":3,"cards_total":5})",
         "[DAY 03] Closed: 3/5 cards verified, dailies queued."},
        {"blocked with error", R"({"status":"blocked","cards_ok":3,"cards_total":5,"error":"2 cards missing"})",
         "! [DAY 03] Closed but blocked: 3/5 cards verified. 2 cards missing"},
        {"blocked without error", R"({"status":"blocked","cards_ok":3,"cards_total":5,"error":null})",
         "! [DAY 03] Closed but blocked: 3/5 cards verified."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json script = Json::object();
        script["on"]["close_day"] = Json::array({{{"reply", Json::parse(row.reply)}}});
        Rig rig(script);
        const auto result = test::await(rig.controller->closeDay("DAY03", true, std::nullopt, "p1", "https://s", "t0"));
        EXPECT_EQ(result.day, "DAY03");
        EXPECT_EQ(result.cardsTotal, 5);
        EXPECT_THAT(rig.controller->closingDays(), IsEmpty());
        EXPECT_EQ(rig.log().back(), row.line) << "no watch: the day keeps its prefix";
        EXPECT_EQ(rig.sent().back(), R"({"id":2,"cmd":"close_day","watch":"DAY03","note":null,"force":true,)"
                                     R"("server":"https://s","token":"t0","project":"p1","day":"DAY03"})");
    }
}

TEST(UploadControllerClose, AFailurePassesToTheCallerAndTheDayIsNoLongerClosing) {
    Rig rig(parse(R"({"on":{"close_day":[{"reply":{"ok":false,"error":"server unreachable"}}]}})"));
    rig.start("DAY03");
    std::set<std::string> closingDuring;
    QObject::connect(rig.controller.get(), &Observable::changed, [&] {
        closingDuring.insert(rig.controller->closingDays().begin(), rig.controller->closingDays().end());
    });
    try {
        test::await(rig.controller->closeDay("DAY03", false, "wet day", "p1", "s", "t0"));
        ADD_FAILURE() << "no error";
    } catch (const AgentException& e) {
        EXPECT_STREQ(e.what(), "server unreachable");
    }
    EXPECT_THAT(closingDuring, ElementsAre("DAY03"));
    EXPECT_THAT(rig.controller->closingDays(), IsEmpty());
    EXPECT_NE(rig.sent().back().find(R"("note":"wet day")"), std::string::npos) << ::testing::PrintToString(rig.sent());
}

TEST(UploadControllerSession, TokensReachOnlyARunningCore) {
    Rig rig(parse(R"({"on":{"set_token":[{"reply":{"ok":false,"error":"missing token"}}]}})"));
    test::await(rig.controller->setToken("t1"));
    test::await(rig.controller->setLanguage("en"));
    EXPECT_EQ(rig.starts, 0) << "no core is started for a token or a language";
    EXPECT_THAT(rig.fake.recorded(), IsEmpty());

    rig.start("DAY03");
    EXPECT_EQ(rig.sent().front(), R"({"id":1,"cmd":"set_lang","lang":"en"})") << "a later core gets the language";
    QSignalSpy spy(rig.controller.get(), &Observable::changed);
    test::await(rig.controller->setToken("t2"));
    EXPECT_EQ(rig.log().back(), "! Could not hand the renewed session to the core: missing token");
    EXPECT_EQ(spy.count(), 0) << "the line shows with the next change";
}

TEST(UploadControllerEnd, ShutdownQuitsAndTheExitIsNotAFailure) {
    Rig rig;
    rig.start("DAY03");
    test::await(rig.controller->shutdown());
    EXPECT_EQ(rig.sent().back(), R"({"id":4,"cmd":"quit"})");
    EXPECT_EQ(rig.controller->fatal(), std::nullopt);
    EXPECT_TRUE(rig.controller->watch("DAY03")->running) << "exited never reached the controller";
}

TEST(UploadControllerEnd, AtTheApplicationsEndTheCoreEndsByEndOfInput) {
    Rig rig;
    rig.start("DAY03");
    rig.controller->shutdownBlocking();
    EXPECT_TRUE(rig.fake.waitRecorded("EOF"));
    EXPECT_EQ(rig.controller->fatal(), std::nullopt);
}

// --- The log ------------------------------------------------------------------------------------------

TEST(UploadControllerLog, DayPrefixes) {
    Rig rig;
    rig.controller->addLog("before any watch", "DAY03");
    rig.start("DAY03");
    rig.controller->addLog("one watch", "DAY03");
    rig.controller->addLog("no day");
    rig.controller->addLog("another day", "DAY09");
    rig.start("DAY04-U2");
    rig.controller->addLog("two watches", "DAY03");
    rig.controller->addLog("second", "DAY04-U2");
    rig.controller->addLog("still no day");
    EXPECT_THAT(rig.log(), ElementsAre("[DAY 03] before any watch", "Monitoreando /o/DAY03.", "one watch", "no day",
                                       "[DAY 09] another day", "[DAY 04 - U2] Monitoreando /o/DAY04-U2.",
                                       "[DAY 03] two watches", "[DAY 04 - U2] second", "still no day"));
}

TEST(UploadControllerLog, ARingOf3000AndACountOfEveryLine) {
    test::app();
    UploadController controller;
    for (int i = 1; i <= 3001; ++i) controller.addLog("line " + std::to_string(i));
    EXPECT_EQ(controller.logLines().size(), 3000u);
    EXPECT_EQ(controller.logLines().front().text, "line 2");
    EXPECT_EQ(controller.logLines().back().text, "line 3001");
    EXPECT_EQ(controller.logCount(), 3001u);
}

// --- Events -------------------------------------------------------------------------------------------

//! A controller with running watches (through the fake core) and an empty log.
struct EventRig : Rig {
    explicit EventRig(std::vector<std::string> days = {"DAY03"}) {
        test::await(controller->setLanguage("en"));
        for (const auto& day : days) start(day);
        marked = controller->logCount();
    }
    std::vector<std::string> newLines() const {
        const auto all = log();
        const auto fresh = static_cast<std::size_t>(controller->logCount() - marked);
        return {all.end() - static_cast<long>(std::min(fresh, all.size())), all.end()};
    }
    //! Applies the events; gives the notifications they sent.
    int apply(const std::vector<const char*>& events) {
        QSignalSpy spy(controller.get(), &Observable::changed);
        for (const char* e : events) controller->handleEvent(Json::parse(e));
        return spy.count();
    }
    const WatchState& w(const std::string& day = "DAY03") const { return *controller->watch(day); }
    std::uint64_t marked = 0;
};

TEST(UploadControllerEvents, Table) {
    struct Row {
        const char* name;
        std::vector<std::string> days;
        std::vector<const char*> events;
        std::function<void(const UploadController&)> check;
        std::vector<std::string> lines;
        int notifications;
    };
    const auto card = [](const UploadController& c, const char* day = "DAY03") -> const CardState& {
        return c.watch(day)->cards().front();
    };
    const std::vector<Row> rows = {
        {"log from the core, error when stderr is true",
         {"DAY03"},
         {R"({"event":"log","message":"Uploading A001","watch":"DAY03"})",
          R"({"event":"log","message":"oops","stderr":true})"},
         {},
         {"Uploading A001", "! oops"},
         2},
        {"log naming neither of two days has no prefix",
         {"DAY03", "DAY04"},
         {R"({"event":"log","message":"hello"})", R"({"event":"log","message":"for four","watch":"DAY04"})"},
         {},
         {"hello", "[DAY 04] for four"},
         2},
        {"log of a local run day without a watch",
         {},
         {R"({"event":"log","message":"render 1/3","day":"DAY05"})"},
         {},
         {"[DAY 05] render 1/3"},
         1},
        {"log whose day is not text stops unnotified", {}, {R"({"event":"log","message":"x","day":5})"}, {}, {}, 0},
        {"watching",
         {"DAY03"},
         {R"({"event":"stopped"})", R"({"event":"watching","watch":"DAY03"})"},
         [](const UploadController& c) { EXPECT_TRUE(c.watch("DAY03")->running); },
         {},
         2},
        {"scanned: one card and no sound",
         {"DAY03"},
         {R"({"event":"scanned","watch":"DAY03","cards":1,"cards_bytes":2500000000,"materials":0})"},
         {},
         {"Found 1 card (2.50 GB).",
          "! No sound in the folder: the executive dailies would be silent. Add the sound roll "
          "to the day folder and it uploads on its own."},
         1},
        {"scanned: cards and loose files",
         {"DAY03"},
         {R"({"event":"scanned","watch":"DAY03","cards":3,"cards_bytes":1200000000000,"materials":4,"has_sound":true})",
          R"({"event":"scanned","watch":"DAY03","cards":0,"cards_bytes":0,"materials":1,"has_sound":true})"},
         {},
         {"Found 3 cards (1.20 TB) and 4 loose files (sound, LUT, CDL, metadata).",
          "Found 0 cards (0 B) and 1 loose file (sound, LUT, CDL, metadata)."},
         2},
        {"verifying again clears the last attempt",
         {"DAY03"},
         {R"({"event":"progress","watch":"DAY03","card":"A001","done":50,"total":100,"rate":5.5})",
          R"({"event":"file","watch":"DAY03","card":"A001","path":"C1.mov","status":"done","error":null})",
          R"({"event":"error","watch":"DAY03","card":"A001","message":"network down"})",
          R"({"event":"card","watch":"DAY03","card":"A001","status":"verifying","files":4,"bytes":800})"},
         [&](const UploadController& c) {
             const auto& a = card(c);
             EXPECT_EQ(a.status, CardStatus::verifying);
             EXPECT_EQ(a.error, std::nullopt);
             EXPECT_EQ(a.doneBytes, 0);
             EXPECT_EQ(a.filesDone, 0);
             EXPECT_EQ(a.files, 4);
             EXPECT_EQ(a.bytes, 800);
             EXPECT_EQ(a.totalBytes, 100) << "kept until the next progress";
         },
         {"! network down"},
         4},
        {"file error line",
         {"DAY03"},
         {R"({"event":"file","watch":"DAY03","card":"A001","path":"C1.mov","status":"mismatch","error":"md5 differs"})"},
         [&](const UploadController& c) { EXPECT_EQ(card(c).filesDone, 0); },
         {"! A001/C1.mov: md5 differs"},
         1},
        {"a type error mid-event keeps what came before",
         {"DAY03"},
         {R"({"event":"progress","watch":"DAY03","card":"A001","done":5,"total":"x","rate":3})"},
         [&](const UploadController& c) {
             EXPECT_EQ(card(c).doneBytes, 5);
             EXPECT_EQ(card(c).totalBytes, 0);
             EXPECT_EQ(card(c).rate, 0.0);
         },
         {},
         0},
        {"problems replaced only by new ones",
         {"DAY03"},
         {R"({"event":"progress","watch":"DAY03","card":"A001","done":10,"total":90})",
          R"({"event":"card_done","watch":"DAY03","card":"A001","ok":false,"summary":{"mismatched":["a"],"missing":[],"failed":["b","c"],"uploaded":1}})",
          R"({"event":"card_done","watch":"DAY03","card":"A001","ok":true,"summary":{"mismatched":[],"missing":[],"failed":[],"uploaded":3}})"},
         [&](const UploadController& c) {
             const auto& a = card(c);
             EXPECT_EQ(a.status, CardStatus::done);
             EXPECT_EQ(a.doneBytes, 90) << "a full bar";
             EXPECT_EQ(a.uploaded, 3);
             EXPECT_THAT(a.problems, ElementsAre(CardProblem{"a", "mismatched"}, CardProblem{"b", "failed"},
                                                 CardProblem{"c", "failed"}));
         },
         {"! Card A001 finished with problems. See the report.", "Card A001 uploaded and verified."},
         3},
        {"materials summed over the passes",
         {"DAY03"},
         {R"({"event":"materials","watch":"DAY03","files":5,"status":"uploading"})",
          R"({"event":"materials","watch":"DAY03","status":"done","uploaded":3,"failed":[]})",
          R"({"event":"materials","watch":"DAY03","status":"done","uploaded":2,"failed":"none"})",
          R"({"event":"materials","watch":"DAY03","status":"incomplete","uploaded":1,"failed":["SOUND/T2.wav"]})"},
         [](const UploadController& c) {
             const auto& m = *c.watch("DAY03")->materialsState;
             EXPECT_EQ(m.files, 5);
             EXPECT_EQ(m.done, 6);
             EXPECT_THAT(m.failed, ElementsAre("SOUND/T2.wav"));
         },
         {"Day materials uploaded: 3 files (sound, LUT, CDL, metadata).",
          "Day materials uploaded: 2 files (sound, LUT, CDL, metadata).",
          "! Day materials: 1 file failed, retried on the next pass."},
         4},
        {"idle marks the running watches",
         {"DAY03", "DAY04"},
         {R"({"event":"stopped","watch":"DAY04"})", R"({"event":"idle"})"},
         [](const UploadController& c) {
             EXPECT_TRUE(c.watch("DAY03")->idle);
             EXPECT_FALSE(c.watch("DAY04")->idle);
             EXPECT_TRUE(c.allIdle());
         },
         {},
         2},
        {"stopped for a watch nobody has changes nothing",
         {"DAY03"},
         {R"({"event":"stopped","watch":"DAY77"})"},
         [](const UploadController& c) { EXPECT_TRUE(c.anyRunning()); },
         {},
         1},
        {"stopped without a watch stops every one",
         {"DAY03", "DAY04"},
         {R"({"event":"stopped","watch":null})"},
         [](const UploadController& c) { EXPECT_FALSE(c.anyRunning()); },
         {},
         1},
        {"exited",
         {"DAY03", "DAY04"},
         {R"({"event":"exited"})"},
         [](const UploadController& c) {
             EXPECT_FALSE(c.anyRunning());
             EXPECT_EQ(c.fatal(), "The upload core stopped unexpectedly. Resume to relaunch it.");
         },
         {"! The upload core stopped unexpectedly. Resume to relaunch it."},
         1},
        {"an event naming another day goes to the only watch",
         {"DAY03"},
         {R"({"event":"card","watch":"DAY09","card":"A001","status":"uploading"})"},
         [&](const UploadController& c) { EXPECT_EQ(card(c).status, CardStatus::uploading); },
         {},
         1},
        {"watch events without a watch do nothing but notify",
         {"DAY03", "DAY04"},
         {R"({"event":"card","card":"A001","status":"uploading"})", R"({"event":"error","message":"loop failed"})"},
         [](const UploadController& c) { EXPECT_TRUE(c.watch("DAY03")->cards().empty()); },
         {"! loop failed"},
         2},
        {"agent tools",
         {},
         {R"({"event":"agent_tool","name":"day_summary"})", R"({"event":"agent_tool","name":"log_tail"})"},
         [](const UploadController& c) { EXPECT_EQ(c.agentTrail(), "day_summary · log_tail"); },
         {},
         2},
        {"slates",
         {},
         {R"({"event":"slates_progress","done":2,"total":5})",
          R"({"event":"slates_done","out_dir":"/w/slates","packets":[{"clip":"A001C001","tiles":["t"]},3]})"},
         [](const UploadController& c) {
             EXPECT_EQ(c.slatesDone(), 2);
             EXPECT_EQ(c.slatesTotal(), 5);
             EXPECT_EQ(c.slatesOutDir(), "/w/slates");
             EXPECT_EQ(c.slatesFps(), 24.0);
             ASSERT_EQ(c.slatePackets().size(), 1u);
             EXPECT_EQ(c.slatePackets()[0].clip, "A001C001");
         },
         {},
         2},
        {"slates error without a text",
         {},
         {R"({"event":"slates_error"})"},
         [](const UploadController& c) { EXPECT_EQ(c.slatesError(), "unknown error"); },
         {},
         1},
        {"slate packets not a list stop unnotified", {}, {R"({"event":"slates_done","packets":{}})"}, {}, {}, 0},
        {"local events without a local run",
         {},
         {R"({"event":"local_done","day":"DAY03","ok":true})"},
         [](const UploadController& c) { EXPECT_FALSE(c.localRun()); },
         {},
         1},
        {"other names",
         {"DAY03"},
         {R"({"event":"day_closed","watch":"DAY03","status":"queued"})", R"({"x":1})"},
         {},
         {},
         2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EventRig rig(row.days);
        EXPECT_EQ(rig.apply(row.events), row.notifications);
        if (row.check) row.check(*rig.controller);
        EXPECT_EQ(rig.newLines(), row.lines);
    }
}

TEST(UploadControllerEvents, ExitedKeepsAStartFailureAndLogsItAgain) {
    test::app();
    UploadController controller({.agentFactory = []() -> QCoro::Task<std::shared_ptr<AgentClient>> {
        throw AgentException("The upload core did not start in time.");
        co_return std::shared_ptr<AgentClient>();
    }});
    test::await(controller.startWatch({"DAY03", "/o", {}}, "s", "t", "p", 8, std::nullopt, ""));
    controller.handleEvent(parse(R"({"event":"exited"})"));
    EXPECT_EQ(controller.fatal(), "The upload core did not start in time.");
    ASSERT_EQ(controller.logLines().size(), 2u);
    EXPECT_EQ(controller.logLines()[1].text, "The upload core did not start in time.");
    EXPECT_TRUE(controller.logLines()[1].error);
}

TEST(UploadControllerEvents, ALocalRunToItsEnd) {
    EventRig rig(std::vector<std::string>{});
    rig.controller->installLocalRun(LocalRunState({"DAY03", "/o", {}}));
    EXPECT_EQ(rig.apply({R"({"event":"local_started","day":"DAY03"})",
                         R"({"event":"local_progress","day":"DAY03","phase":"render","done":1,"total":4})",
                         R"({"event":"local_done","day":"DAY03","ok":true,"errors":["LUT missing","CDL missing"],
                             "summary":{"renders":4},"held":true,"problems":[],"review":{"summary":"fine"}})"}),
              3);
    const auto& run = *rig.controller->localRun();
    EXPECT_FALSE(run.running);
    EXPECT_EQ(run.ok, true);
    EXPECT_EQ(run.phase, "render");
    EXPECT_TRUE(run.held);
    EXPECT_EQ(run.summary.dump(), R"({"renders":4})");
    ASSERT_TRUE(run.review);
    EXPECT_EQ(run.review->summary, "fine");
    EXPECT_EQ(rig.newLines(), (std::vector<std::string>{"! [DAY 03] LUT missing", "! [DAY 03] CDL missing",
                                                        "[DAY 03] Day DAY03 delivered."}));
}

TEST(UploadControllerEvents, ARemovedDaysLateCardStaysOut) {
    EventRig rig({"DAY03", "DAY04"});
    test::await(rig.controller->stopWatch("DAY03", true));
    const auto marked = rig.controller->logCount();
    EXPECT_EQ(rig.apply({R"({"event":"card","watch":"DAY03","card":"A009","status":"uploading"})",
                         R"({"event":"card_done","watch":"DAY03","day":"DAY03","card":"A009","ok":true})"}),
              0);
    EXPECT_TRUE(rig.w("DAY04").cards().empty()) << "not filed under the day left";
    EXPECT_EQ(rig.controller->logCount(), marked);

    EXPECT_EQ(rig.apply({R"({"event":"card","watch":"DAY09","card":"B001","status":"uploading"})"}), 1);
    EXPECT_EQ(rig.w("DAY04").cards().size(), 1u) << "other ids keep the one-watch fallback";

    rig.start("DAY03");
    EXPECT_EQ(rig.apply({R"({"event":"card","watch":"DAY03","card":"A010","status":"uploading"})"}), 1);
    EXPECT_EQ(rig.w("DAY03").cards().size(), 1u) << "started again: its events count";
}

}  // namespace
}  // namespace qz::app
