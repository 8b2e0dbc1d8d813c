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

namespace qz::app::upload_controller_test {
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
                                      .limits = quickLimits(),
                                      .steady = [this] { return clock; }});
    }
    ~Rig() {
        if (controller) test::await(controller->shutdown());
    }
    void start(const std::string& day, std::optional<std::string> limit = std::nullopt, std::string schedule = "") {
        test::await(controller->uploads().startWatch({day, "/o/" + day, {}}, "https://s", "t0", "p1", 8,
                                                     std::move(limit), std::move(schedule)));
    }
    //! The log as "text" or "! text" for error lines.
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto& line : controller->uploads().logLines()) out.push_back((line.error ? "! " : "") + line.text);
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
    //! The clock of the cards' rates and stalls: it stands still unless a test moves it.
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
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
        const auto* w = rig.controller->uploads().watch("DAY03");
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->running);
        EXPECT_TRUE(rig.controller->uploads().onDashboard());
        EXPECT_FALSE(rig.controller->uploads().busy());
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
        QSignalSpy spy(&controller.uploads(), &Observable::changed);
        test::await(controller.uploads().startWatch({"DAY03", "/o", {}}, "s", "t", "p", 8, std::nullopt, ""));
        EXPECT_EQ(controller.uploads().fatal(), row.message);
        ASSERT_EQ(controller.uploads().logLines().size(), 1u);
        EXPECT_EQ(controller.uploads().logLines()[0].text, row.message);
        EXPECT_TRUE(controller.uploads().logLines()[0].error);
        EXPECT_FALSE(controller.uploads().busy());
        EXPECT_FALSE(controller.uploads().onDashboard());
        ASSERT_TRUE(controller.uploads().watch("DAY03"));
        EXPECT_FALSE(controller.uploads().watch("DAY03")->running);
        EXPECT_EQ(spy.count(), 2) << "busy, then the outcome";
    }
}

TEST(UploadControllerStart, AgainKeepsTheWatchAndItsCardsAndClearsTheClose) {
    Rig rig(
        parse(R"({"on":{"close_day":[{"reply":{"day":"DAY03","status":"queued","cards_ok":1,"cards_total":1}}]}})"));
    rig.start("DAY03");
    rig.controller->handleEvent(parse(R"({"event":"card","watch":"DAY03","card":"A001","status":"uploading"})"));
    test::await(rig.controller->uploads().closeDay("DAY03", false, std::nullopt, "p1", "s", "t0"));
    ASSERT_TRUE(rig.controller->uploads().watch("DAY03")->closeResult);
    const auto* before = rig.controller->uploads().watch("DAY03");
    rig.start("DAY03");
    EXPECT_EQ(rig.controller->uploads().watch("DAY03"), before);
    EXPECT_EQ(rig.controller->uploads().watch("DAY03")->cards().size(), 1u);
    EXPECT_FALSE(rig.controller->uploads().watch("DAY03")->closeResult);
    EXPECT_EQ(rig.controller->uploads().watches().size(), 1u);
}

TEST(UploadControllerStart, OverlappingStartsShareOneCore) {
    Rig rig;
    bool first = false, second = false;
    const auto startAndMark = [](Rig& r, ShootDaySpec spec, bool& done) -> QCoro::Task<> {
        auto starting = r.controller->uploads().startWatch(spec, "s", "t", "p", 8, std::nullopt, "");
        co_await starting;
        done = true;
    };
    startAndMark(rig, {"DAY03", "/a", {}}, first);
    startAndMark(rig, {"DAY04", "/b", {}}, second);
    ASSERT_TRUE(test::spinUntil([&] { return first && second; }));
    EXPECT_EQ(rig.starts, 1);
    EXPECT_EQ(rig.sent().front(), R"({"id":1,"cmd":"set_lang","lang":"es"})");
    EXPECT_TRUE(rig.controller->uploads().watch("DAY03")->running);
    EXPECT_TRUE(rig.controller->uploads().watch("DAY04")->running);
}

TEST(UploadControllerStart, ADeadCoreIsReplacedByTheNextCommand) {
    Rig rig(parse(R"({"on":{"set_token":[{"reply":{}},{"exit":0}]}})"));
    rig.start("DAY03");
    test::await(rig.controller->setToken("t1"));
    ASSERT_TRUE(test::spinUntil([&] { return rig.controller->uploads().fatal().has_value(); }));
    EXPECT_EQ(rig.controller->uploads().fatal(),
              "El núcleo de subida se detuvo inesperadamente. Reanuda para relanzarlo.")
        << "in the app's language, Spanish unless told otherwise";
    EXPECT_FALSE(rig.controller->uploads().watch("DAY03")->running);
    rig.start("DAY03");
    EXPECT_EQ(rig.starts, 2);
    EXPECT_EQ(rig.controller->uploads().fatal(), std::nullopt);
    EXPECT_TRUE(rig.controller->uploads().watch("DAY03")->running);
}

TEST(UploadControllerStatus, TheStatusReplyFillsCardsAndMaterials) {
    Rig rig(parse(R"({"on":{"status":[{"reply":{"running":true,"cards":[
        {"watch":"DAY03","card":"A001","status":"done","files":3,"done":3,"bytes":900},
        {"day":"DAY03","card":"A002","status":"incomplete","problems":[{"path":"C1.mov","status":"mismatch"},7]},
        {"watch":"DAY99","card":"X"}, 5],
        "watches":[{"id":"DAY03","materials":{"status":"uploading","files":4,"done":1}},{"id":"DAY03","materials":null}]}}]}})"));
    rig.start("DAY03");
    ASSERT_TRUE(test::spinUntil([&] { return rig.controller->uploads().watch("DAY03")->materialsState.has_value(); }));
    const auto& cards = rig.controller->uploads().watch("DAY03")->cards();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].status, CardStatus::done);
    EXPECT_EQ(cards[0].filesDone, 3);
    EXPECT_EQ(cards[0].fraction(), 1.0) << "a full bar";
    EXPECT_EQ(cards[1].status, CardStatus::incomplete);
    EXPECT_THAT(cards[1].problems, ElementsAre(CardProblem{"C1.mov", "mismatch"}));
    const auto& m = *rig.controller->uploads().watch("DAY03")->materialsState;
    EXPECT_EQ(m.status, MaterialsStatus::uploading);
    EXPECT_EQ(m.files, 4);
    EXPECT_EQ(m.done, 1);
}

TEST(UploadControllerStop, NotRunningSendsNothingButStopsInApp) {
    Rig rig;
    rig.start("DAY03");
    ASSERT_TRUE(rig.waitSent(3)) << "the language, the start and the status asked after it";
    rig.controller->handleEvent(parse(R"({"event":"stopped"})"));
    const auto before = rig.fake.recorded().size();
    QSignalSpy spy(&rig.controller->uploads(), &Observable::changed);
    test::await(rig.controller->uploads().stopWatch("DAY03"));
    EXPECT_EQ(rig.fake.recorded().size(), before);
    EXPECT_EQ(rig.log().back(), "Se dejó de monitorear.");
    EXPECT_EQ(spy.count(), 1);

    test::await(rig.controller->uploads().stopWatch("DAY77"));
    EXPECT_EQ(spy.count(), 2) << "a day without a watch only notifies";
    EXPECT_EQ(rig.log().size(), 2u);
}

TEST(UploadControllerStop, AStopBehindALongCommandFailsInTimeAndTheWatchStopsAllTheSame) {
    Rig rig(parse(R"({"on":{"stop":[]}})"));
    test::await(rig.controller->setLanguage("en"));
    rig.start("DAY03");
    test::await(rig.controller->uploads().stopWatch("DAY03"));
    EXPECT_FALSE(rig.controller->uploads().watch("DAY03")->running);
    EXPECT_THAT(rig.log(), ElementsAre("Watching /o/DAY03.", "! Stop failed: The core did not answer \"stop\" in time.",
                                       "Stopped watching."));
}

TEST(UploadControllerStop, PauseAllStopsEachInTurnAndKeepsThem) {
    Rig rig;
    for (const char* day : {"DAY01", "DAY02", "DAY03"}) rig.start(day);
    const auto from = rig.fake.recorded().size();
    test::await(rig.controller->uploads().pauseAll());
    std::vector<std::string> stops;
    for (const auto& line : rig.sent(from))
        if (line.find(R"("cmd":"stop")") != std::string::npos) stops.push_back(line);
    ASSERT_EQ(stops.size(), 3u);
    EXPECT_NE(stops[0].find(R"("watch":"DAY01")"), std::string::npos);
    EXPECT_NE(stops[2].find(R"("watch":"DAY03")"), std::string::npos);
    EXPECT_EQ(rig.controller->uploads().watches().size(), 3u);
    EXPECT_FALSE(rig.controller->uploads().anyRunning());
    EXPECT_TRUE(rig.controller->uploads().allIdle());
}

TEST(UploadControllerClose, OutcomesAndTheirLines) {
    struct Row {
        const char* name;
        const char* lang;
        const char* reply;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"queued", "en", R"({"status":"queued","cards_ok":3,"cards_total":5})",
         "[DAY 03] Closed: 3/5 cards verified, dailies queued."},
        {"blocked with error", "en", R"({"status":"blocked","cards_ok":3,"cards_total":5,"error":"2 cards missing"})",
         "! [DAY 03] Closed but blocked: 3/5 cards verified. 2 cards missing"},
        {"blocked without error", "en", R"({"status":"blocked","cards_ok":3,"cards_total":5,"error":null})",
         "! [DAY 03] Closed but blocked: 3/5 cards verified."},
        {"queued, in Spanish", "es", R"({"status":"queued","cards_ok":3,"cards_total":5})",
         "[DAY 03] Cerrada: 3/5 tarjetas verificadas, dailies en cola."},
        {"blocked, in Spanish (the server's error as it came)", "es",
         R"({"status":"blocked","cards_ok":3,"cards_total":5,"error":"2 cards missing"})",
         "! [DAY 03] Cerrada pero bloqueada: 3/5 tarjetas verificadas. 2 cards missing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json script = Json::object();
        script["on"]["close_day"] = Json::array({{{"reply", Json::parse(row.reply)}}});
        Rig rig(script);
        test::await(rig.controller->setLanguage(row.lang));
        const auto result =
            test::await(rig.controller->uploads().closeDay("DAY03", true, std::nullopt, "p1", "https://s", "t0"));
        EXPECT_EQ(result.day, "DAY03");
        EXPECT_EQ(result.cardsTotal, 5);
        EXPECT_THAT(rig.controller->uploads().closingDays(), IsEmpty());
        EXPECT_EQ(rig.log().back(), row.line) << "no watch: the day keeps its prefix";
        EXPECT_EQ(rig.sent().back(), R"({"id":2,"cmd":"close_day","watch":"DAY03","note":null,"force":true,)"
                                     R"("server":"https://s","token":"t0","project":"p1","day":"DAY03"})");
    }
}

TEST(UploadControllerClose, AFailurePassesToTheCallerAndTheDayIsNoLongerClosing) {
    Rig rig(parse(R"({"on":{"close_day":[{"reply":{"ok":false,"error":"server unreachable"}}]}})"));
    rig.start("DAY03");
    std::set<std::string> closingDuring;
    QObject::connect(&rig.controller->uploads(), &Observable::changed, [&] {
        closingDuring.insert(rig.controller->uploads().closingDays().begin(),
                             rig.controller->uploads().closingDays().end());
    });
    try {
        test::await(rig.controller->uploads().closeDay("DAY03", false, "wet day", "p1", "s", "t0"));
        ADD_FAILURE() << "no error";
    } catch (const AgentException& e) {
        EXPECT_STREQ(e.what(), "server unreachable");
    }
    EXPECT_THAT(closingDuring, ElementsAre("DAY03"));
    EXPECT_THAT(rig.controller->uploads().closingDays(), IsEmpty());
    // On record after the page's notice is gone.
    EXPECT_EQ(rig.log().back(), "! No se pudo cerrar la jornada: server unreachable") << "in the app's language";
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
    QSignalSpy spy(&rig.controller->uploads(), &Observable::changed);
    test::await(rig.controller->setToken("t2"));
    EXPECT_EQ(rig.log().back(), "! Could not hand the renewed session to the core: missing token");
    EXPECT_EQ(spy.count(), 0) << "the line shows with the next change";
}

TEST(UploadControllerSession, RefusalsTheCoreMetReachTheSession) {
    // A report post refused with 401, or a command whose server call was: the session is the
    // Session's to end. Other refusals and failures are not.
    Rig rig(parse(R"({"on":{"scan":[{"reply":{"ok":false,"error":"Varnex refused the call (401): session_expired"}}],
                            "precheck":[{"reply":{"ok":false,"error":"no such folder"}}]}})"));
    rig.start("DAY03");
    std::vector<std::string> refused;
    QObject::connect(rig.controller.get(), &UploadController::sessionRefused,
                     [&](const std::string& detail) { refused.push_back(detail); });
    for (
        const char* e :
        {R"({"event":"report","watch":"DAY03","card":"A001","report_unsent":true,"error":"not posted: 403 no rights","refused":403})",
         R"({"event":"report","watch":"DAY03","card":"A001","report_unsent":true,"error":"not posted: connection refused"})",
         R"({"event":"report","watch":"DAY03","card":"A001","report_unsent":true,"error":"not posted: 401 session_expired","refused":401})"})
        rig.controller->handleEvent(parse(e));
    EXPECT_THAT(refused, ElementsAre("not posted: 401 session_expired"));
    EXPECT_THROW(test::await(rig.controller->scanFolders({"/o/DAY03"})), AgentException);
    EXPECT_THROW(test::await(rig.controller->precheckFolders({"/o/DAY03"})), AgentException);
    EXPECT_THAT(refused,
                ElementsAre("not posted: 401 session_expired", "Varnex refused the call (401): session_expired"));
}

TEST(UploadControllerEnd, ShutdownQuitsAndTheExitIsNotAFailure) {
    Rig rig;
    rig.start("DAY03");
    test::await(rig.controller->shutdown());
    EXPECT_EQ(rig.sent().back(), R"({"id":4,"cmd":"quit"})");
    EXPECT_EQ(rig.controller->uploads().fatal(), std::nullopt);
    EXPECT_TRUE(rig.controller->uploads().watch("DAY03")->running) << "exited never reached the controller";
}

TEST(UploadControllerEnd, AtTheApplicationsEndTheCoreEndsByEndOfInput) {
    Rig rig;
    rig.start("DAY03");
    rig.controller->shutdownBlocking();
    EXPECT_TRUE(rig.fake.waitRecorded("EOF"));
    EXPECT_EQ(rig.controller->uploads().fatal(), std::nullopt);
}

// --- The log ------------------------------------------------------------------------------------------

TEST(UploadControllerLog, DayPrefixes) {
    Rig rig;
    rig.controller->uploads().addLog("before any watch", "DAY03");
    rig.start("DAY03");
    rig.controller->uploads().addLog("one watch", "DAY03");
    rig.controller->uploads().addLog("no day");
    rig.controller->uploads().addLog("another day", "DAY09");
    rig.start("DAY04-U2");
    rig.controller->uploads().addLog("two watches", "DAY03");
    rig.controller->uploads().addLog("second", "DAY04-U2");
    rig.controller->uploads().addLog("still no day");
    EXPECT_THAT(rig.log(), ElementsAre("[DAY 03] before any watch", "Monitoreando /o/DAY03.", "one watch", "no day",
                                       "[DAY 09] another day", "[DAY 04 - U2] Monitoreando /o/DAY04-U2.",
                                       "[DAY 03] two watches", "[DAY 04 - U2] second", "still no day"));
}

TEST(UploadControllerLog, ARingOf3000AndACountOfEveryLine) {
    test::app();
    UploadController controller;
    for (int i = 1; i <= 3001; ++i) controller.uploads().addLog("line " + std::to_string(i));
    EXPECT_EQ(controller.uploads().logLines().size(), 3000u);
    EXPECT_EQ(controller.uploads().logLines().front().text, "line 2");
    EXPECT_EQ(controller.uploads().logLines().back().text, "line 3001");
    EXPECT_EQ(controller.uploads().logCount(), 3001u);
}

// --- Events -------------------------------------------------------------------------------------------

//! A controller with running watches (through the fake core) and an empty log.
struct EventRig : Rig {
    explicit EventRig(std::vector<std::string> days = {"DAY03"}, const std::string& lang = "en") {
        test::await(controller->setLanguage(lang));
        for (const auto& day : days) start(day);
        marked = controller->uploads().logCount();
    }
    std::vector<std::string> newLines() const {
        const auto all = log();
        const auto fresh = static_cast<std::size_t>(controller->uploads().logCount() - marked);
        return {all.end() - static_cast<long>(std::min(fresh, all.size())), all.end()};
    }
    //! Applies the events; gives the notifications they sent.
    int apply(const std::vector<const char*>& events) {
        // Each event notifies through the object whose state it changes.
        QSignalSpy spy(&controller->uploads(), &Observable::changed);
        QSignalSpy local(&controller->localRuns(), &Observable::changed);
        QSignalSpy slates(&controller->slates(), &Observable::changed);
        QSignalSpy assistant(&controller->assistant(), &Observable::changed);
        for (const char* e : events) controller->handleEvent(Json::parse(e));
        return static_cast<int>(spy.count() + local.count() + slates.count() + assistant.count());
    }
    const WatchState& w(const std::string& day = "DAY03") const { return *controller->uploads().watch(day); }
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
        return c.uploads().watch(day)->cards().front();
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
        {"the core's warnings are error lines",
         {"DAY03"},
         {R"({"event":"log","message":"Could not send the report to Varnex: connection refused","watch":"DAY03","level":"warning"})",
          R"({"event":"log","message":"Report A001 sent","watch":"DAY03"})"},
         {},
         {"! Could not send the report to Varnex: connection refused", "Report A001 sent"},
         2},
        {"a report not taken, then taken on a later pass",
         {"DAY03"},
         {R"({"event":"report","watch":"DAY03","day":"DAY03","card":"A001","report_unsent":true,"error":"not posted: connection refused"})",
          R"({"event":"card_done","watch":"DAY03","card":"A001","ok":true,"summary":{}})"},
         [&](const UploadController& c) {
             EXPECT_EQ(card(c).status, CardStatus::done);
             EXPECT_TRUE(card(c).reportPending) << "done, but the server has not counted it";
         },
         {"Card A001 uploaded and verified."},
         2},
        {"the report taken on a later pass",
         {"DAY03"},
         {R"({"event":"report","watch":"DAY03","card":"A001","report_unsent":true,"error":"not posted: 503"})",
          R"({"event":"report","watch":"DAY03","card":"A001","report_unsent":false,"error":null})"},
         [&](const UploadController& c) { EXPECT_FALSE(card(c).reportPending); },
         {},
         2},
        {"a new pass over the card forgets the old report",
         {"DAY03"},
         {R"({"event":"report","watch":"DAY03","card":"A001","report_unsent":true})",
          R"({"event":"card","watch":"DAY03","card":"A001","status":"verifying"})"},
         [&](const UploadController& c) { EXPECT_FALSE(card(c).reportPending); },
         {},
         2},
        {"watching",
         {"DAY03"},
         {R"({"event":"stopped"})", R"({"event":"watching","watch":"DAY03"})"},
         [](const UploadController& c) { EXPECT_TRUE(c.uploads().watch("DAY03")->running); },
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
             const auto& m = *c.uploads().watch("DAY03")->materialsState;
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
             EXPECT_TRUE(c.uploads().watch("DAY03")->idle);
             EXPECT_FALSE(c.uploads().watch("DAY04")->idle);
             EXPECT_TRUE(c.uploads().allIdle());
         },
         {},
         2},
        {"stopped for a watch nobody has changes nothing",
         {"DAY03"},
         {R"({"event":"stopped","watch":"DAY77"})"},
         [](const UploadController& c) { EXPECT_TRUE(c.uploads().anyRunning()); },
         {},
         1},
        {"stopped without a watch stops every one",
         {"DAY03", "DAY04"},
         {R"({"event":"stopped","watch":null})"},
         [](const UploadController& c) { EXPECT_FALSE(c.uploads().anyRunning()); },
         {},
         1},
        {"exited",
         {"DAY03", "DAY04"},
         {R"({"event":"exited"})"},
         [](const UploadController& c) {
             EXPECT_FALSE(c.uploads().anyRunning());
             EXPECT_EQ(c.uploads().fatal(), "The upload core stopped unexpectedly. Resume to relaunch it.");
         },
         {"! The upload core stopped unexpectedly. Resume to relaunch it."},
         1},
        {"exited while a card uploads: stopped, no rate, no time left",
         {"DAY03"},
         {R"({"event":"card","watch":"DAY03","card":"A001","status":"uploading","files":3})",
          R"({"event":"progress","watch":"DAY03","card":"A001","done":50,"total":100,"rate":6250000.0})",
          R"({"event":"card","watch":"DAY03","card":"B001","status":"done"})", R"({"event":"exited"})"},
         [&](const UploadController& c) {
             const auto& a = card(c);
             EXPECT_TRUE(a.stopped);
             EXPECT_EQ(a.rate, 0.0);
             EXPECT_EQ(a.eta(), std::nullopt);
             EXPECT_FALSE(c.uploads().watch("DAY03")->cards()[1].stopped) << "a done card is no stopped one";
             EXPECT_EQ(c.uploads().watch("DAY03")->cardsActive(), 0) << "nothing is uploading any more";
         },
         {"! The upload core stopped unexpectedly. Resume to relaunch it."},
         4},
        {"a new core taking the card up again",
         {"DAY03"},
         {R"({"event":"card","watch":"DAY03","card":"A001","status":"uploading"})", R"({"event":"exited"})",
          R"({"event":"card","watch":"DAY03","card":"A001","status":"verifying"})"},
         [&](const UploadController& c) {
             EXPECT_FALSE(card(c).stopped);
             EXPECT_EQ(c.uploads().watch("DAY03")->cardsActive(), 1);
         },
         {"! The upload core stopped unexpectedly. Resume to relaunch it."},
         3},
        {"an event naming another day goes to the only watch",
         {"DAY03"},
         {R"({"event":"card","watch":"DAY09","card":"A001","status":"uploading"})"},
         [&](const UploadController& c) { EXPECT_EQ(card(c).status, CardStatus::uploading); },
         {},
         1},
        {"watch events without a watch do nothing but notify",
         {"DAY03", "DAY04"},
         {R"({"event":"card","card":"A001","status":"uploading"})", R"({"event":"error","message":"loop failed"})"},
         [](const UploadController& c) { EXPECT_TRUE(c.uploads().watch("DAY03")->cards().empty()); },
         {"! loop failed"},
         2},
        {"agent tools",
         {},
         {R"({"event":"agent_tool","name":"day_summary"})", R"({"event":"agent_tool","name":"log_tail"})"},
         [](const UploadController& c) { EXPECT_EQ(c.assistant().agentTrail(), "day_summary · log_tail"); },
         {},
         2},
        {"slates",
         {},
         {R"({"event":"slates_progress","done":2,"total":5})",
          R"({"event":"slates_done","out_dir":"/w/slates","packets":[{"clip":"A001C001","tiles":["t"]},3]})"},
         [](const UploadController& c) {
             EXPECT_EQ(c.slates().slatesDone(), 2);
             EXPECT_EQ(c.slates().slatesTotal(), 5);
             EXPECT_EQ(c.slates().slatesOutDir(), "/w/slates");
             EXPECT_EQ(c.slates().slatesFps(), 24.0);
             ASSERT_EQ(c.slates().slatePackets().size(), 1u);
             EXPECT_EQ(c.slates().slatePackets()[0].clip, "A001C001");
         },
         {},
         2},
        {"slates error without a text",
         {},
         {R"({"event":"slates_error"})"},
         [](const UploadController& c) { EXPECT_EQ(c.slates().slatesError(), "unknown error"); },
         {},
         1},
        {"slate packets not a list stop unnotified", {}, {R"({"event":"slates_done","packets":{}})"}, {}, {}, 0},
        {"local events without a local run",
         {},
         {R"({"event":"local_done","day":"DAY03","ok":true})"},
         [](const UploadController& c) { EXPECT_FALSE(c.localRuns().localRun()); },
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

TEST(UploadControllerEvents, TheLinesItWritesFollowItsLanguage) {
    struct Row {
        const char* name;
        std::vector<const char*> events;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"scanned",
         {R"({"event":"scanned","watch":"DAY03","cards":2,"cards_bytes":2930000,"materials":1})"},
         {"Se encontraron 2 tarjetas (2.93 MB) y 1 archivo suelto (sonido, LUT, CDL, metadatos).",
          "! No hay sonido en la carpeta: los dailies ejecutivos quedarían mudos. Añade el rollo de sonido a la "
          "carpeta del día y se sube solo."}},
        {"scanned, one card: the verb agrees",
         {R"({"event":"scanned","watch":"DAY03","cards":1,"cards_bytes":2930000,"materials":0,"has_sound":true})"},
         {"Se encontró 1 tarjeta (2.93 MB)."}},
        {"cards done",
         {R"({"event":"card_done","watch":"DAY03","card":"A001","ok":true,"summary":{}})",
          R"({"event":"card_done","watch":"DAY03","card":"B001","ok":false,"summary":{}})"},
         {"Tarjeta A001 subida y verificada.", "! La tarjeta B001 terminó con problemas. Revisa el informe."}},
        {"materials",
         {R"({"event":"materials","watch":"DAY03","status":"done","uploaded":1,"failed":[]})",
          R"({"event":"materials","watch":"DAY03","status":"incomplete","uploaded":0,"failed":["a","b"]})"},
         {"Materiales del día subidos: 1 archivo (sonido, LUT, CDL, metadatos).",
          "! Materiales del día: 2 archivos fallaron, se reintentan en la próxima pasada."}},
        {"the core gone",
         {R"({"event":"exited"})"},
         {"! El núcleo de subida se detuvo inesperadamente. Reanuda para relanzarlo."}},
        {"the core's own lines as they came",
         {R"({"event":"log","message":"Card A001: 2 files, 2.9 MB"})"},
         {"Card A001: 2 files, 2.9 MB"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EventRig rig({"DAY03"}, "es");
        rig.apply(row.events);
        EXPECT_EQ(rig.newLines(), row.lines);
    }
}

TEST(UploadControllerEvents, TheRateIsWhatWasCountedLatelyAndAStallShowsNone) {
    // Reports of 1 MB a second while the core's own figure says otherwise: once App has counted
    // a window of the sending, the rate is what it counted. The reports stop (the network cut):
    // the rate is gone within the window, at 15 s the card reads stalled and one line says so,
    // at 30 s it still is, with no second line. Sending again: the true rate within the window.
    EventRig rig({"DAY03"}, "es");
    const auto t0 = rig.clock;
    const auto at = [&](int seconds) { rig.clock = t0 + std::chrono::seconds(seconds); };
    const auto sent = [&](int megabytes) {
        const std::string e = R"({"event":"progress","watch":"DAY03","card":"A001","done":)" +
                              std::to_string(megabytes * 1'000'000) + R"(,"total":100000000,"rate":9000000.0})";
        rig.apply({e.c_str()});
    };
    const auto card = [&]() -> const CardState& { return rig.w().cards().front(); };
    auto& uploads = rig.controller->uploads();
    rig.apply({R"({"event":"card","watch":"DAY03","card":"A001","status":"uploading","files":3})"});
    for (int s = 1; s <= 6; ++s) {
        at(s);
        sent(s);
        if (s == 4) EXPECT_EQ(card().rate, 9e6) << "the core's figure until App has counted a window";
    }
    EXPECT_EQ(card().rate, 1e6);
    EXPECT_DOUBLE_EQ(*card().eta(), 94.0);

    at(8);
    uploads.tick();
    EXPECT_DOUBLE_EQ(card().rate, 0.6e6) << "three of the window's five seconds sent";
    at(11);
    uploads.tick();
    EXPECT_EQ(card().rate, 0.0);
    EXPECT_EQ(card().eta(), std::nullopt);
    EXPECT_EQ(card().stalledFor, 0);
    EXPECT_THAT(rig.newLines(), IsEmpty());
    at(21);
    uploads.tick();
    EXPECT_EQ(card().stalledFor, 15);
    EXPECT_EQ(rig.newLines(), std::vector<std::string>{"! Tarjeta A001: sin avance desde hace 15 s."});
    {
        QSignalSpy spy(&uploads, &Observable::changed);
        uploads.tick();
        EXPECT_EQ(spy.count(), 0) << "nothing changed";
        at(36);
        uploads.tick();
        EXPECT_EQ(spy.count(), 1);
    }
    EXPECT_EQ(card().stalledFor, 30);
    EXPECT_EQ(rig.newLines().size(), 1u) << "one line for the stall";

    at(40);
    sent(7);
    EXPECT_EQ(card().stalledFor, 0);
    EXPECT_DOUBLE_EQ(card().rate, 0.2e6);
    for (int s = 41; s <= 45; ++s) {
        at(s);
        sent(s - 33);
    }
    EXPECT_DOUBLE_EQ(card().rate, 1e6) << "the sending's rate once the window is past the stall";

    // A new pass counts from its own start.
    at(46);
    rig.apply({R"({"event":"card","watch":"DAY03","card":"A001","status":"verifying","files":3})"});
    at(47);
    sent(1);
    EXPECT_EQ(card().rate, 9e6);
}

TEST(UploadControllerEvents, AWarningAppWordsItselfIsShownOnceInItsLanguage) {
    // The core says "no sound" beside its `scanned` event; App says it in its own words: one
    // line, in App's language. A core line App has no words for keeps the core's.
    const std::vector<const char*> events = {
        R"({"event":"scanned","watch":"DAY03","cards":1,"cards_bytes":2930000,"materials":0,"has_sound":false})",
        R"({"event":"log","watch":"DAY03","message":"No sound found in the day folder: the executive dailies would be silent"})",
        R"({"event":"log","watch":"DAY03","level":"warning","message":"Could not read the day folder: gone"})"};
    for (const auto& [lang, lines] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"es",
              {"Se encontró 1 tarjeta (2.93 MB).",
               "! No hay sonido en la carpeta: los dailies ejecutivos quedarían mudos. Añade el rollo de sonido a la "
               "carpeta del día y se sube solo.",
               "! Could not read the day folder: gone"}},
             {"en",
              {"Found 1 card (2.93 MB).",
               "! No sound in the folder: the executive dailies would be silent. Add the sound roll to the day folder "
               "and it uploads on its own.",
               "! Could not read the day folder: gone"}}}) {
        SCOPED_TRACE(lang);
        EventRig rig({"DAY03"}, lang);
        rig.apply(events);
        EXPECT_EQ(rig.newLines(), lines);
    }
}

TEST(UploadControllerEvents, AStartsFailureIsForgottenByTheNextSetupButNotAStoppedCore) {
    test::app();
    UploadController controller({.agentFactory = []() -> QCoro::Task<std::shared_ptr<AgentClient>> {
        throw AgentException("cannot open the state database: database or disk is full");
        co_return std::shared_ptr<AgentClient>();
    }});
    test::await(controller.uploads().startWatch({"DAY03", "/o", {}}, "s", "t", "p", 8, std::nullopt, ""));
    ASSERT_EQ(controller.uploads().fatal(), "cannot open the state database: database or disk is full");
    QSignalSpy spy(&controller.uploads(), &Observable::changed);
    controller.uploads().forgetStartFailure();
    EXPECT_EQ(controller.uploads().fatal(), std::nullopt);
    EXPECT_EQ(spy.count(), 1);
    controller.uploads().forgetStartFailure();
    EXPECT_EQ(spy.count(), 1) << "nothing to forget: no notification";
    controller.handleEvent(parse(R"({"event":"exited"})"));
    ASSERT_TRUE(controller.uploads().fatal());
    controller.uploads().forgetStartFailure();
    EXPECT_TRUE(controller.uploads().fatal()) << "a stopped core's notice stays";
}

TEST(UploadControllerEvents, ExitedKeepsAStartFailureAndLogsItAgain) {
    test::app();
    UploadController controller({.agentFactory = []() -> QCoro::Task<std::shared_ptr<AgentClient>> {
        throw AgentException("The upload core did not start in time.");
        co_return std::shared_ptr<AgentClient>();
    }});
    test::await(controller.uploads().startWatch({"DAY03", "/o", {}}, "s", "t", "p", 8, std::nullopt, ""));
    controller.handleEvent(parse(R"({"event":"exited"})"));
    EXPECT_EQ(controller.uploads().fatal(), "The upload core did not start in time.");
    ASSERT_EQ(controller.uploads().logLines().size(), 2u);
    EXPECT_EQ(controller.uploads().logLines()[1].text, "The upload core did not start in time.");
    EXPECT_TRUE(controller.uploads().logLines()[1].error);
}

TEST(UploadControllerEvents, ALocalRunToItsEnd) {
    EventRig rig(std::vector<std::string>{});
    rig.controller->localRuns().installLocalRun(LocalRunState({"DAY03", "/o", {}}));
    EXPECT_EQ(rig.apply({R"({"event":"local_started","day":"DAY03"})",
                         R"({"event":"local_progress","day":"DAY03","phase":"render","done":1,"total":4})",
                         R"({"event":"local_done","day":"DAY03","ok":true,"errors":["LUT missing","CDL missing"],
                             "summary":{"renders":4},"held":true,"problems":[],"review":{"summary":"fine"}})"}),
              3);
    const auto& run = *rig.controller->localRuns().localRun();
    EXPECT_FALSE(run.running);
    EXPECT_EQ(run.ok, true);
    EXPECT_EQ(run.phase, "render");
    EXPECT_TRUE(run.held);
    EXPECT_EQ(run.summary.raw.dump(), R"({"renders":4})");
    ASSERT_TRUE(run.review);
    EXPECT_EQ(run.review->summary, "fine");
    EXPECT_EQ(rig.newLines(), (std::vector<std::string>{"! [DAY 03] LUT missing", "! [DAY 03] CDL missing",
                                                        "[DAY 03] Day DAY03 delivered."}));
}

TEST(UploadControllerEvents, ARemovedDaysLateCardStaysOut) {
    EventRig rig({"DAY03", "DAY04"});
    test::await(rig.controller->uploads().stopWatch("DAY03", true));
    const auto marked = rig.controller->uploads().logCount();
    EXPECT_EQ(rig.apply({R"({"event":"card","watch":"DAY03","card":"A009","status":"uploading"})",
                         R"({"event":"card_done","watch":"DAY03","day":"DAY03","card":"A009","ok":true})"}),
              0);
    EXPECT_TRUE(rig.w("DAY04").cards().empty()) << "not filed under the day left";
    EXPECT_EQ(rig.controller->uploads().logCount(), marked);

    EXPECT_EQ(rig.apply({R"({"event":"card","watch":"DAY09","card":"B001","status":"uploading"})"}), 1);
    EXPECT_EQ(rig.w("DAY04").cards().size(), 1u) << "other ids keep the one-watch fallback";

    rig.start("DAY03");
    EXPECT_EQ(rig.apply({R"({"event":"card","watch":"DAY03","card":"A010","status":"uploading"})"}), 1);
    EXPECT_EQ(rig.w("DAY03").cards().size(), 1u) << "started again: its events count";
}

// --- Day checks, local runs, slates and the assistant ----------------------------------------------

//! A local run request for DAY03 on the given folders; notify on, size-only off.
LocalRunRequest localRequest(std::vector<std::string> folders) {
    LocalRunRequest r;
    r.spec = {"DAY03", folders.front(), {folders.begin() + 1, folders.end()}};
    r.projectId = "p1";
    r.server = "https://s";
    r.token = "t0";
    r.verifyMode = "full";
    return r;
}

TEST(UploadControllerCommands, MembersInOrderAsSent) {
    struct Row {
        const char* name;
        std::function<void(UploadController&)> run;
        std::string sent;
        std::vector<const char*> before = {};  //!< events applied first
    };
    const auto packet = [](const char* json) { return SlatePacket::fromJson(Json::parse(json)); };
    const std::vector<Row> rows = {
        {"scan with one folder", [](auto& c) { test::await(c.scanFolders({"/a"})); },
         R"({"id":2,"cmd":"scan","offload":"/a"})"},
        {"scan with two folders",
         [](auto& c) {
             test::await(c.scanFolders({"/a", "/b"}));
         },
         R"({"id":2,"cmd":"scan","offload":"/a","offloads":["/a","/b"]})"},
        {"precheck", [](auto& c) { test::await(c.precheckFolders({"/a"})); },
         R"({"id":2,"cmd":"precheck","offload":"/a"})"},
        {"scene check with project and day",
         [](auto& c) {
             test::await(c.sceneCheck({"/a", "/b"}, "DAY03", "p1"));
         },
         R"({"id":2,"cmd":"scene_check","offload":"/a","offloads":["/a","/b"],"project":"p1","day":"DAY03"})"},
        {"scene check with neither", [](auto& c) { test::await(c.sceneCheck({"/a"}, std::nullopt, std::nullopt)); },
         R"({"id":2,"cmd":"scene_check","offload":"/a"})"},
        {"names preview",
         [](auto& c) { test::await(c.previewNames({"/a"}, "DAY03", "p1", Json::parse(R"({"A001C001":"12/3"})"))); },
         R"({"id":2,"cmd":"names_preview","offload":"/a","scene_picks":{"A001C001":"12/3"},"project":"p1","day":"DAY03"})"},
        {"review before processing",
         [](auto& c) {
             test::await(c.reviewBeforeProcess({"DAY03", "/a", {"/b"}}, "YTF_TAXI", "p1", "https://s", "t0",
                                               Json::parse(R"({"A001C001":2})"), std::nullopt));
         },
         R"({"id":2,"cmd":"review_pre","offload":"/a","offloads":["/a","/b"],"server":"https://s","token":"t0",)"
         R"("project":"p1","day":"DAY03","disk_prefix":"YTF_TAXI","sync_rules":{"A001C001":2}})"},
        {"local run, notify on and size-only off: neither member",
         [](auto& c) { test::await(c.localRuns().startLocal(localRequest({"/a"}))); },
         R"({"id":2,"cmd":"local_run","offload":"/a","server":"https://s","token":"t0","project":"p1","day":"DAY03",)"
         R"("verify_mode":"full","mode":"process","app_version":"0.2.38"})"},
        {"local run resumed with an extra folder and everything given",
         [](auto& c) {
             auto r = localRequest({"/a", "/b"});
             r.mode = "resume";
             r.resume = true;
             r.notify = false;
             r.sizeOnly = true;
             r.review = Json::parse(R"({"summary":"ok","blocking":false,"findings":[]})");
             r.syncRules = Json::parse(R"({"A001C001":2})");
             r.scenePicks = Json::object();
             test::await(c.localRuns().startLocal(r));
         },
         R"({"id":2,"cmd":"local_run","offload":"/a","offloads":["/a","/b"],"server":"https://s","token":"t0",)"
         R"("project":"p1","day":"DAY03","size_only":true,"verify_mode":"full","resume":true,"notify":false,)"
         R"("mode":"resume","review":{"summary":"ok","blocking":false,"findings":[]},"app_version":"0.2.38",)"
         R"("sync_rules":{"A001C001":2},"scene_picks":{}})"},
        {"local probe", [](auto& c) { test::await(c.localRuns().probeLocalRuns("p1")); },
         R"({"id":2,"cmd":"local_probe","project":"p1"})"},
        {"held delivery of the current run",
         [](auto& c) {
             c.localRuns().installLocalRun(LocalRunState({"DAY05", "/a", {}}));
             test::await(c.localRuns().confirmHeldDelivery("p1", "https://s", "t0"));
         },
         R"({"id":2,"cmd":"local_notify","server":"https://s","token":"t0","project":"p1","day":"DAY05"})"},
        {"slates prepared for A and B",
         [](auto& c) {
             test::await(c.slates().prepareSlates({"/A", "/B"}, "p1", "https://s", "t0"));
             EXPECT_EQ(c.slates().slatesKey(), "/A|/B");
         },
         R"({"id":2,"cmd":"slates_prepare","offload":"/A","offloads":["/A","/B"],"server":"https://s","token":"t0","project":"p1"})"},
        {"slates prepared without token or project",
         [](auto& c) { test::await(c.slates().prepareSlates({"/A"}, std::nullopt, "https://s", std::nullopt)); },
         R"({"id":2,"cmd":"slates_prepare","offload":"/A","server":"https://s"})"},
        {"slates applied with the packets as received",
         [](auto& c) { test::await(c.slates().applySlates(Json::parse(R"({"A001C001":120})"), Json::object())); },
         R"({"id":2,"cmd":"slates_apply","packets":[{"clip":"A001C001","zz":1,"frames":[1,2]},{"clip":"B"}],)"
         R"("picks":{"A001C001":120},"scene_picks":{},"fps":25.0})",
         {R"({"event":"slates_done","out_dir":"/w","fps":25,"packets":[{"clip":"A001C001","zz":1,"frames":[1,2]},{"clip":"B"}]})"}},
        {"fine strip without a box",
         [&](auto& c) {
             test::await(c.slates().fineStrip(packet(R"({"clip":"A001C001","clip_path":"/a/A001C001.mov"})"), 140));
         },
         R"({"id":2,"cmd":"slates_fine","clip":"A001C001","clip_path":"/a/A001C001.mov","around":140,"out_dir":"/w"})",
         {R"({"event":"slates_done","out_dir":"/w"})"}},
        {"fine strip with a box, its numbers as received",
         [&](auto& c) {
             test::await(c.slates().fineStrip(packet(R"({"clip":"A","slate_box":[10,20.5,300,400]})"), 7));
         },
         R"({"id":2,"cmd":"slates_fine","clip":"A","clip_path":"","around":7,"out_dir":"","box":[10,20.5,300,400]})"},
        {"warm-up",
         [](auto& c) {
             test::await(c.assistant().warmAgent({"/a", "/b"}, "p1", "DAY03"));
         },
         R"({"id":2,"cmd":"agent_warm","offload":"/a","offloads":["/a","/b"],"project":"p1","day":"DAY03"})"},
        {"question with the model chosen",
         [](auto& c) {
             c.assistant().setAgentModel("fast");
             test::await(c.assistant().askAgent({"/a"}, "p1", "DAY03", "why late?", "https://s", "t0", "en"));
         },
         R"({"id":2,"cmd":"agent_chat","offload":"/a","server":"https://s","token":"t0","project":"p1","day":"DAY03",)"
         R"("question":"why late?","messages":[],"model":"fast","lang":"en"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        for (const char* e : row.before) rig.controller->handleEvent(Json::parse(e));
        row.run(*rig.controller);
        const auto sent = rig.sent();
        ASSERT_EQ(sent.size(), 2u) << ::testing::PrintToString(sent);
        EXPECT_EQ(sent[0], R"({"id":1,"cmd":"set_lang","lang":"es"})");
        EXPECT_EQ(sent[1], row.sent);
    }
}

TEST(UploadControllerChecks, RepliesAsTheScreensGetThem) {
    Rig rig(parse(R"({"on":{
        "scene_check":[{"reply":{"undecided":[{"clip":"A001C001"},"x",{"clip":"A001C002"}]}}],
        "names_preview":[{"reply":{}}],
        "review_pre":[{"reply":{"review":{"summary":"two disks","findings":[{"severity":"block","text":"t"}]},
                                "other_volumes":["YTF_TAXI_2"]}}],
        "precheck":[{"reply":{"precheck":{"clips":"many"}}}]}})"));
    const auto undecided = test::await(rig.controller->sceneCheck({"/a"}, std::nullopt, std::nullopt));
    ASSERT_EQ(undecided.size(), 2u) << "items that are not objects are skipped";
    EXPECT_EQ(undecided[1]["clip"], "A001C002");
    EXPECT_THAT(test::await(rig.controller->previewNames({"/a"}, std::nullopt, std::nullopt, std::nullopt)), IsEmpty());
    const auto review = test::await(
        rig.controller->reviewBeforeProcess({"DAY03", "/a", {}}, "YTF", "p1", "s", "t", std::nullopt, std::nullopt));
    EXPECT_THAT(review.otherVolumes, ElementsAre("YTF_TAXI_2"));
    ASSERT_TRUE(review.review);
    EXPECT_EQ(review.review->findings.at(0).severity, "block");
    EXPECT_THROW(test::await(rig.controller->precheckFolders({"/a"})), TypeError) << "a count that is not a number";
}

TEST(UploadControllerLocal, TheNewRunTakesTheEventsThatComeBeforeTheReply) {
    Rig rig(parse(R"({"on":{"local_run":[
        {"line":{"event":"local_started","day":"DAY03"}},
        {"line":{"event":"local_progress","day":"DAY03","phase":"render","done":1,"total":1}},
        {"line":{"event":"local_done","day":"DAY03","ok":true,"held":true}},
        {"reply":{}}]}})"));
    rig.controller->localRuns().installLocalRun(LocalRunState({"DAY01", "/old", {}}));
    test::await(rig.controller->localRuns().startLocal(localRequest({"/a", "/b"})));
    const auto& run = rig.controller->localRuns().localRun();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->spec.day, "DAY03");
    EXPECT_FALSE(run->running) << "ended, not running forever";
    EXPECT_EQ(run->ok, true);
    EXPECT_EQ(run->phase, "render");
    EXPECT_TRUE(run->held);
    EXPECT_TRUE(rig.controller->localRuns().onLocalPage());
    EXPECT_FALSE(rig.controller->uploads().busy());
    EXPECT_THAT(rig.log(),
                ElementsAre("[DAY 03] Jornada DAY03 entregada.", "[DAY 03] Procesando /a + /b en este equipo."));
}

TEST(UploadControllerLocal, ARefusedRunLeavesThePreviousOne) {
    Rig rig(parse(R"({"on":{"local_run":[
        {"line":{"event":"local_progress","day":"DAY03","phase":"render"}},
        {"reply":{"ok":false,"error":"DaVinci Resolve is not running."}}]}})"));
    rig.controller->localRuns().installLocalRun(LocalRunState({"DAY01", "/old", {}}));
    QSignalSpy spy(&rig.controller->uploads(), &Observable::changed);
    test::await(rig.controller->localRuns().startLocal(localRequest({"/a"})));
    const auto& run = rig.controller->localRuns().localRun();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->spec.day, "DAY01");
    EXPECT_EQ(run->phase, "link") << "the refused run's events never reached it";
    EXPECT_FALSE(rig.controller->localRuns().onLocalPage());
    EXPECT_EQ(rig.controller->uploads().fatal(), "DaVinci Resolve is not running.");
    EXPECT_THAT(rig.log(), ElementsAre("! [DAY 03] DaVinci Resolve is not running."));
    EXPECT_FALSE(rig.controller->uploads().busy());
    EXPECT_GE(spy.count(), 2);
}

TEST(UploadControllerLocal, ResumingLogsItAndLeavingForgetsOnlyAnEndedRun) {
    Rig rig;
    auto request = localRequest({"/a"});
    request.resume = true;
    test::await(rig.controller->localRuns().startLocal(request));
    EXPECT_THAT(rig.log(), ElementsAre("[DAY 03] Reanudando /a en este equipo."));
    rig.controller->localRuns().leaveLocal();
    EXPECT_FALSE(rig.controller->localRuns().onLocalPage());
    ASSERT_TRUE(rig.controller->localRuns().localRun()) << "still running: the update banner waits for it";
    rig.controller->handleEvent(parse(R"({"event":"local_done","ok":false})"));
    rig.controller->localRuns().leaveLocal();
    EXPECT_FALSE(rig.controller->localRuns().localRun());
}

TEST(UploadControllerLocal, ProbesTellAFailureFromNoRuns) {
    struct Row {
        const char* name;
        const char* script;
        std::optional<std::size_t> runs;
    };
    const std::vector<Row> rows = {
        {"two runs, a stray item skipped",
         R"({"on":{"local_probe":[{"reply":{"runs":[{"day":"DAY03","unfinished":true,"renders":4},7,{"day":"DAY04"}]}}]}})",
         2},
        {"none", R"({"on":{"local_probe":[{"reply":{}}]}})", 0},
        {"the core's error", R"({"on":{"local_probe":[{"reply":{"ok":false,"error":"no state"}}]}})", std::nullopt},
        {"runs not a list", R"({"on":{"local_probe":[{"reply":{"runs":{}}}]}})", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig(Json::parse(row.script));
        const auto runs = test::await(rig.controller->localRuns().probeLocalRuns("p1"));
        ASSERT_EQ(runs.has_value(), row.runs.has_value());
        if (runs) EXPECT_EQ(runs->size(), *row.runs);
        if (runs && !runs->empty()) EXPECT_EQ(runs->front().renders, 4);
    }

    test::app();
    UploadController controller({.agentFactory = []() -> QCoro::Task<std::shared_ptr<AgentClient>> {
        throw AgentException("The upload core was not found. Reinstall QZ Ferrix or set QZ_UPLOADER_CORE.");
        co_return std::shared_ptr<AgentClient>();
    }});
    EXPECT_EQ(test::await(controller.localRuns().probeLocalRuns("p1")), std::nullopt) << "no core: a failure";
    EXPECT_EQ(controller.uploads().fatal(), std::nullopt);
    EXPECT_THAT(controller.uploads().logLines(), IsEmpty());
}

TEST(UploadControllerLocal, HeldDeliveries) {
    Rig rig(parse(R"({"on":{"local_notify":[{"reply":{"notified":"yes"}}]}})"));
    EXPECT_FALSE(test::await(rig.controller->localRuns().confirmHeldDelivery("p1", "s", "t")));
    EXPECT_THAT(rig.fake.recorded(), IsEmpty()) << "no run: nothing sent, no core started";

    LocalRunState held({"DAY03", "/a", {}});
    held.running = false;
    held.held = true;
    rig.controller->localRuns().installLocalRun(held);
    EXPECT_FALSE(test::await(rig.controller->localRuns().confirmHeldDelivery("p1", "s", "t"))) << "only true is true";
    EXPECT_TRUE(rig.controller->localRuns().localRun()->held);

    Rig notified(parse(R"({"on":{"local_notify":[{"reply":{"notified":true}}]}})"));
    notified.controller->localRuns().installLocalRun(held);
    QSignalSpy spy(&notified.controller->localRuns(), &Observable::changed);
    EXPECT_TRUE(test::await(notified.controller->localRuns().confirmHeldDelivery("p1", "s", "t")));
    EXPECT_FALSE(notified.controller->localRuns().localRun()->held);
    EXPECT_TRUE(notified.controller->localRuns().localRun()->notified);
    EXPECT_EQ(spy.count(), 1);

    Rig failing(parse(R"({"on":{"local_notify":[{"reply":{"ok":false,"error":"server said 502"}}]}})"));
    failing.controller->localRuns().installLocalRun(held);
    EXPECT_THROW(test::await(failing.controller->localRuns().confirmHeldDelivery("p1", "s", "t")), AgentException);
}

TEST(UploadControllerSlates, PreparationStartsOrFails) {
    Rig rig(parse(R"({"on":{"slates_prepare":[{"reply":{"out_dir":"/w/slates"}}]}})"));
    rig.controller->handleEvent(parse(R"({"event":"slates_done","packets":[{"clip":"A"}]})"));
    rig.controller->handleEvent(parse(R"({"event":"slates_error","error":"old"})"));
    test::await(rig.controller->slates().prepareSlates({"/A", "/B"}, std::nullopt, "s", std::nullopt));
    EXPECT_TRUE(rig.controller->slates().slatesPreparing()) << "until slates_done or slates_error";
    EXPECT_THAT(rig.controller->slates().slatePackets(), IsEmpty());
    EXPECT_EQ(rig.controller->slates().slatesError(), std::nullopt);
    EXPECT_EQ(rig.controller->slates().slatesOutDir(), "/w/slates");

    Rig refused(parse(R"({"on":{"slates_prepare":[{"reply":{"ok":false,"error":"ffmpeg not found"}}]}})"));
    test::await(refused.controller->slates().prepareSlates({"/A"}, "p1", "s", "t"));
    EXPECT_FALSE(refused.controller->slates().slatesPreparing());
    EXPECT_EQ(refused.controller->slates().slatesError(), "ffmpeg not found");
    EXPECT_EQ(refused.controller->slates().slatesKey(), std::nullopt) << "nothing was prepared for these folders";
}

TEST(UploadControllerSlates, FineStripReplies) {
    Rig rig(parse(R"({"on":{"slates_fine":[{"reply":{"frames":[10,11.7],"tiles":["/w/a.jpg","/w/b.jpg"]}},
                                          {"reply":{"frames":[10,"11"]}}]}})"));
    const auto strip =
        test::await(rig.controller->slates().fineStrip(SlatePacket::fromJson(parse(R"({"clip":"A"})")), 10));
    EXPECT_THAT(strip.frames, ElementsAre(10, 11));
    EXPECT_THAT(strip.tiles, ElementsAre("/w/a.jpg", "/w/b.jpg"));
    Rig bad(parse(R"({"on":{"slates_fine":[{"reply":{"frames":[10,"11"]}}]}})"));
    EXPECT_THROW(test::await(bad.controller->slates().fineStrip(SlatePacket::fromJson(parse(R"({"clip":"A"})")), 10)),
                 TypeError);
}

std::vector<std::string> chatOf(const UploadController& c) {
    std::vector<std::string> out;
    for (const auto& m : c.assistant().chat()) {
        std::string tools;
        for (const auto& t : m.tools) tools += (tools.empty() ? "" : ",") + t;
        out.push_back(m.role + (m.error ? "!" : "") + ": " + m.text + (tools.empty() ? "" : " [" + tools + "]"));
    }
    return out;
}

//! The agent_chat lines the fake was sent.
std::vector<Json> chatsSent(const Rig& rig) {
    std::vector<Json> out;
    for (const auto& line : rig.sent())
        if (line.find(R"("cmd":"agent_chat")") != std::string::npos) out.push_back(Json::parse(line));
    return out;
}

TEST(UploadControllerAgent, AnAnswerItsToolsAndTheHistory) {
    Rig rig(parse(R"({"on":{"agent_chat":[
        {"line":{"event":"agent_tool","name":"day_summary"}},
        {"reply":{"answer":"Sound is 2 frames late.","tools":[{"name":"day_summary"},{"name":"wav_levels"},3],
                  "messages":[{"role":"user","content":"q1"},{"role":"assistant","content":"a1"},"x"]}}]}})"));
    std::vector<std::string> trails;
    QObject::connect(&rig.controller->assistant(), &Observable::changed,
                     [&] { trails.push_back(rig.controller->assistant().agentTrail()); });
    test::await(rig.controller->assistant().askAgent({"/a"}, "p1", "DAY03", "q1", "s", "t", "es"));
    test::await(rig.controller->assistant().askAgent({"/a"}, "p1", "DAY03", "q2", "s", "t", "es"));
    EXPECT_THAT(chatOf(*rig.controller),
                ElementsAre("user: q1", "assistant: Sound is 2 frames late. [day_summary,wav_levels]", "user: q2",
                            "assistant: Sound is 2 frames late. [day_summary,wav_levels]"));
    EXPECT_EQ(std::count(trails.begin(), trails.end(), "day_summary"), 2) << "the trail while the question runs";
    EXPECT_EQ(rig.controller->assistant().agentTrail(), "");
    EXPECT_FALSE(rig.controller->assistant().agentBusy());
    const auto chats = chatsSent(rig);
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0]["messages"].dump(), "[]");
    EXPECT_EQ(chats[1]["messages"].dump(), R"([{"role":"user","content":"q1"},{"role":"assistant","content":"a1"}])")
        << "the core's history, objects only";
}

TEST(UploadControllerAgent, AQuestionWhileBusyIsDropped) {
    Rig rig(parse(R"({"on":{"agent_chat":[{"reply":{"answer":"a"}}]}})"));
    test::await(rig.controller->assistant().warmAgent({"/a"}, "p1", "DAY03"));
    bool done = false;
    const auto ask = [](UploadController& c, std::string q, bool& flag) -> QCoro::Task<> {
        auto asking = c.assistant().askAgent({"/a"}, "p1", "DAY03", q, "s", "t", "en");
        co_await asking;
        flag = true;
    };
    ask(*rig.controller, "first", done);
    ASSERT_TRUE(rig.controller->assistant().agentBusy());
    test::await(rig.controller->assistant().askAgent({"/a"}, "p1", "DAY03", "second", "s", "t", "en"));
    EXPECT_THAT(chatOf(*rig.controller), ElementsAre("user: first"));
    ASSERT_TRUE(test::spinUntil([&] { return done; }));
    EXPECT_THAT(chatOf(*rig.controller), ElementsAre("user: first", "assistant: a"));
    EXPECT_EQ(chatsSent(rig).size(), 1u);
}

TEST(UploadControllerAgent, AClearedConversationStaysCleared) {
    Rig rig(
        parse(R"({"on":{"agent_chat":[{"reply":{"answer":"a","messages":[{"role":"user","content":"old talk"}]}}]}})"));
    test::await(rig.controller->assistant().askAgent({"/a"}, "p1", "DAY03", "q1", "s", "t", "en"));
    bool done = false;
    const auto ask = [](UploadController& c, bool& flag) -> QCoro::Task<> {
        auto asking = c.assistant().askAgent({"/a"}, "p1", "DAY03", "q2", "s", "t", "en");
        co_await asking;
        flag = true;
    };
    ask(*rig.controller, done);  // its command is out; the answer waits for the event loop
    rig.controller->assistant().clearAgent();
    EXPECT_THAT(rig.controller->assistant().chat(), IsEmpty()) << "empty at once";
    ASSERT_TRUE(test::spinUntil([&] { return done; }));
    EXPECT_THAT(chatOf(*rig.controller), ElementsAre("assistant: a")) << "the answer alone";
    test::await(rig.controller->assistant().askAgent({"/a"}, "p1", "DAY03", "q3", "s", "t", "en"));
    const auto chats = chatsSent(rig);
    ASSERT_EQ(chats.size(), 3u);
    EXPECT_EQ(chats[1]["messages"].size(), 1u);
    EXPECT_EQ(chats[2]["messages"].dump(), "[]") << "the cleared talk is not sent again";
}

TEST(UploadControllerAgent, FailuresBecomeErrorMessages) {
    struct Row {
        const char* name;
        const char* script;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"no answer in time", R"({"on":{"agent_chat":[]}})", "The core did not answer \"agent_chat\" in time."},
        {"the core's error", R"({"on":{"agent_chat":[{"reply":{"ok":false,"error":"model unavailable"}}]}})",
         "model unavailable"},
        {"messages not a list", R"({"on":{"agent_chat":[{"reply":{"answer":"a","messages":"x"}}]}})",
         "type error: \"messages\" must be a list, not text"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::app();
        FakeCore fake(Json::parse(row.script));
        CommandLimits limits;
        limits.agentChat = 300ms;
        UploadController controller(
            {.agentFactory = [] { return AgentClient::spawn({.timeouts = test::quick()}); }, .limits = limits});
        test::await(controller.assistant().askAgent({"/a"}, "p1", "DAY03", "q", "s", "t", "en"));
        ASSERT_EQ(controller.assistant().chat().size(), 2u);
        EXPECT_EQ(controller.assistant().chat()[1].text, row.text);
        EXPECT_TRUE(controller.assistant().chat()[1].error);
        EXPECT_FALSE(controller.assistant().agentBusy());
        test::await(controller.shutdown());
    }
}

}  // namespace
}  // namespace qz::app::upload_controller_test
