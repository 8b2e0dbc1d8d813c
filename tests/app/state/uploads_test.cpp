// The watches and uploads over the controller's core: starting a watch (the commands and their
// member order, one start of the core shared by overlapping starts, failures kept and logged),
// the status reply, stops that time out, closing days, the log, and the core's events of cards,
// rates, warnings and the core's end as the lines they log and the state they leave.
#include "tests/app/state/controller_rig.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QSignalSpy>

namespace qz::app::uploads_test {
namespace {

using test::EventRig;
using test::parse;
using test::Rig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// With both a limit and a schedule given, only the schedule reaches the command. With neither, no
// pacing key is sent at all, not even a null. The commands are compared as whole strings, so a
// change in member order fails here too.
TEST(UploadsStart, StartSendsTheLanguageThenTheWatchInOrderThenAsksTheStatus) {
    struct Row {
        const char* name;
        std::optional<std::string> limit;
        std::string schedule;
        std::string pacing;
    };
    // Each pacing text carries its own trailing comma, so the empty one drops out of the expected
    // JSON without leaving a stray comma before "interval".
    const std::vector<Row> rows = {
        {"limit alone", "50Mbps", "", R"("limit":"50Mbps",)"},
        {"a schedule leaves the limit out", "50Mbps", "22:00-06:00=20Mbps", R"("schedule":"22:00-06:00=20Mbps",)"},
        {"neither", std::nullopt, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh rig for each row: the expected ids start at 1 and the log must hold exactly one
        // line, neither of which would hold on a reused one.
        Rig rig;
        rig.start("DAY03", row.limit, row.schedule);
        // The status request follows the start, so it may not be out yet when rig.start() returns.
        // Waiting for three commands keeps the comparison below from seeing only two.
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

// A failed start still leaves its watch in the list, not running, with the dashboard closed and
// busy() back to false. An AgentException's text is kept word for word, while another exception's
// text gets "Could not start: " in front, as the second row shows.
TEST(UploadsStart, FailuresAreKeptAndLoggedNeverThrown) {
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
        // The co_return is not reached, since row.fail() throws first, but it makes the lambda a
        // coroutine. The exception is therefore held in the task and surfaces where the task is
        // awaited, not at the call to the factory.
        UploadController controller({.agentFactory = [&]() -> QCoro::Task<std::shared_ptr<AgentClient>> {
            row.fail();
            co_return std::shared_ptr<AgentClient>();
        }});
        QSignalSpy spy(&controller.uploads(), &Observable::changed);
        // await() would pass on an exception that left startWatch(), and the test would end here.
        // Getting to the next line is the proof that the failure was kept inside.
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

// Starting a day that already has a watch reuses it: the cards stay, the list does not grow, and
// only the result of the last close is dropped.
TEST(UploadsStart, AgainKeepsTheWatchAndItsCardsAndClearsTheClose) {
    Rig rig(
        parse(R"({"on":{"close_day":[{"reply":{"day":"DAY03","status":"queued","cards_ok":1,"cards_total":1}}]}})"));
    rig.start("DAY03");
    rig.controller->handleEvent(parse(R"({"event":"card","watch":"DAY03","card":"A001","status":"uploading"})"));
    test::await(rig.controller->uploads().closeDay("DAY03", false, std::nullopt, "p1", "s", "t0"));
    // Checked before the second start, so that the empty closeResult further down means it was
    // cleared and not that it was never set.
    ASSERT_TRUE(rig.controller->uploads().watch("DAY03")->closeResult);
    // The address is kept on purpose. Comparing it after the restart shows that the same watch
    // object lives on, which equal contents alone would not prove.
    const auto* before = rig.controller->uploads().watch("DAY03");
    rig.start("DAY03");
    EXPECT_EQ(rig.controller->uploads().watch("DAY03"), before);
    EXPECT_EQ(rig.controller->uploads().watch("DAY03")->cards().size(), 1u);
    EXPECT_FALSE(rig.controller->uploads().watch("DAY03")->closeResult);
    EXPECT_EQ(rig.controller->uploads().watches().size(), 1u);
}

TEST(UploadsStart, OverlappingStartsShareOneCore) {
    Rig rig;
    bool first = false, second = false;
    // The lambda captures nothing and takes all it needs as parameters. A coroutine's frame copies
    // its parameters but not the lambda's captures, which stay in the lambda object. The spec is
    // taken by value for the same reason, while the rig and the flag are references and must
    // outlive both coroutines.
    const auto startAndMark = [](Rig& r, ShootDaySpec spec, bool& done) -> QCoro::Task<> {
        auto starting = r.controller->uploads().startWatch(spec, "s", "t", "p", 8, std::nullopt, "");
        co_await starting;
        done = true;
    };
    // The returned task is dropped. The body runs at once up to its first real wait, so the second
    // call below begins while the first start is still under way, and that overlap is what the
    // test needs.
    startAndMark(rig, {"DAY03", "/a", {}}, first);
    startAndMark(rig, {"DAY04", "/b", {}}, second);
    // Both flags are set only after their startWatch() has finished. Waiting for them also keeps
    // the local flags and the rig alive for as long as the coroutines use them.
    ASSERT_TRUE(test::spinUntil([&] { return first && second; }));
    EXPECT_EQ(rig.starts, 1);
    EXPECT_EQ(rig.sent().front(), R"({"id":1,"cmd":"set_lang","lang":"es"})");
    EXPECT_TRUE(rig.controller->uploads().watch("DAY03")->running);
    EXPECT_TRUE(rig.controller->uploads().watch("DAY04")->running);
}

// A core that ends by itself is noticed at its exit, not at the next command. The watch then reads
// as not running, and the notice stays in fatal() until a new start replaces the core and clears
// it.
TEST(UploadsStart, ADeadCoreIsReplacedByTheNextCommand) {
    // The script answers set_token first and then exits, so setToken() itself succeeds. Exit code
    // 0 makes no difference: an end that App did not ask for counts as unexpected.
    Rig rig(parse(R"({"on":{"set_token":[{"reply":{}},{"exit":0}]}})"));
    rig.start("DAY03");
    test::await(rig.controller->setToken("t1"));
    // The exit arrives some time after the token's reply, so the event loop has to turn until
    // fatal() is set.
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

// A card is matched to its watch by "watch" or, without it, by "day". Entries that are not objects
// (the 5 and the 7) are skipped and the rest are still read. DAY99's card is left out even though
// DAY03 is the only watch, unlike a card event with an unknown id. The second DAY03 entry, with
// null materials, does not wipe what the first one set.
TEST(UploadsStatus, TheStatusReplyFillsCardsAndMaterials) {
    Rig rig(parse(R"({"on":{"status":[{"reply":{"running":true,"cards":[
        {"watch":"DAY03","card":"A001","status":"done","files":3,"done":3,"bytes":900},
        {"day":"DAY03","card":"A002","status":"incomplete","problems":[{"path":"C1.mov","status":"mismatch"},7]},
        {"watch":"DAY99","card":"X"}, 5],
        "watches":[{"id":"DAY03","materials":{"status":"uploading","files":4,"done":1}},{"id":"DAY03","materials":null}]}}]}})"));
    rig.start("DAY03");
    // The reply is handled after rig.start() returns. Materials are a good sign to wait for,
    // because no other step in this test could set them.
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

// Stopping a watch that is already stopped stays inside App: no command goes out, but the line is
// logged and observers are told once.
TEST(UploadsStop, NotRunningSendsNothingButStopsInApp) {
    Rig rig;
    rig.start("DAY03");
    // The count taken below must include the status request. Were it still on its way, it would be
    // recorded later and look like a command sent by stopWatch().
    ASSERT_TRUE(rig.waitSent(3)) << "the language, the start and the status asked after it";
    // The event names no watch, yet it leaves the single watch not running, which is the state the
    // rest of the test relies on.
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

TEST(UploadsStop, AStopBehindALongCommandFailsInTimeAndTheWatchStopsAllTheSame) {
    // An empty list of steps for "stop" means the fake core takes the command and never replies,
    // so the wait for an answer runs out.
    Rig rig(parse(R"({"on":{"stop":[]}})"));
    test::await(rig.controller->setLanguage("en"));
    rig.start("DAY03");
    test::await(rig.controller->uploads().stopWatch("DAY03"));
    // The watch stops in App whether or not the core confirms. The failure is logged first, as an
    // error, and the ordinary line for a stop follows it.
    EXPECT_FALSE(rig.controller->uploads().watch("DAY03")->running);
    EXPECT_THAT(rig.log(), ElementsAre("Watching /o/DAY03.", "! Stop failed: The core did not answer \"stop\" in time.",
                                       "Stopped watching."));
}

TEST(UploadsStop, PauseAllStopsEachInTurnAndKeepsThem) {
    Rig rig;
    for (const char* day : {"DAY01", "DAY02", "DAY03"}) rig.start(day);
    // Only what is sent from here on is examined, which leaves out the three start commands.
    const auto from = rig.fake.recorded().size();
    test::await(rig.controller->uploads().pauseAll());
    std::vector<std::string> stops;
    // The filter on "stop" is needed because the status requests that follow the starts may still
    // go out after the mark. What remains must be in the order the days were started.
    for (const auto& line : rig.sent(from))
        if (line.find(R"("cmd":"stop")") != std::string::npos) stops.push_back(line);
    ASSERT_EQ(stops.size(), 3u);
    EXPECT_NE(stops[0].find(R"("watch":"DAY01")"), std::string::npos);
    EXPECT_NE(stops[2].find(R"("watch":"DAY03")"), std::string::npos);
    EXPECT_EQ(rig.controller->uploads().watches().size(), 3u);
    EXPECT_FALSE(rig.controller->uploads().anyRunning());
    EXPECT_TRUE(rig.controller->uploads().allIdle());
}

// Closing needs no watch: closeDay() gets a core running by itself. The reply's status picks the
// wording, and a blocked close is logged as an error, with the server's text added only when it is
// not null.
TEST(UploadsClose, OutcomesAndTheirLines) {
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
        // The nested braces build an array with one step, an object whose only key is "reply", as
        // in [{"reply":{"status":"queued"}}].
        script["on"]["close_day"] = Json::array({{{"reply", Json::parse(row.reply)}}});
        Rig rig(script);
        test::await(rig.controller->setLanguage(row.lang));
        const auto result =
            test::await(rig.controller->uploads().closeDay("DAY03", true, std::nullopt, "p1", "https://s", "t0"));
        // The scripted reply has no "day", so the result must take it from the request.
        EXPECT_EQ(result.day, "DAY03");
        EXPECT_EQ(result.cardsTotal, 5);
        EXPECT_THAT(rig.controller->uploads().closingDays(), IsEmpty());
        EXPECT_EQ(rig.log().back(), row.line) << "no watch: the day keeps its prefix";
        // The id is 2 because the language goes first to a new core. An absent note is sent as
        // null, whereas an absent limit in the start command is left out.
        EXPECT_EQ(rig.sent().back(), R"({"id":2,"cmd":"close_day","watch":"DAY03","note":null,"force":true,)"
                                     R"("server":"https://s","token":"t0","project":"p1","day":"DAY03"})");
    }
}

// Unlike startWatch(), closeDay() lets its failure out to the caller. It also logs it and takes
// the day off the closing list first, so the day does not stay marked as closing after an error.
TEST(UploadsClose, AFailurePassesToTheCallerAndTheDayIsNoLongerClosing) {
    Rig rig(parse(R"({"on":{"close_day":[{"reply":{"ok":false,"error":"server unreachable"}}]}})"));
    rig.start("DAY03");
    std::set<std::string> closingDuring;
    // The day is on the closing list only while the command is pending, so the test collects it
    // from the change notifications. The two iterators come from separate calls, which works only
    // if closingDays() returns a reference to one and the same container.
    QObject::connect(&rig.controller->uploads(), &Observable::changed, [&] {
        closingDuring.insert(rig.controller->uploads().closingDays().begin(),
                             rig.controller->uploads().closingDays().end());
    });
    try {
        test::await(rig.controller->uploads().closeDay("DAY03", false, "wet day", "p1", "s", "t0"));
        // Reached only if closeDay() returns normally. Without it, a failure that was swallowed
        // would let the test go on without a sign.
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

// A line's day is left off only when that day is the one and only watch. DAY03 therefore has its
// prefix before the first start, loses it while alone, and has it again once DAY04-U2 joins.
// DAY09, which has no watch, keeps its prefix throughout. Lines already logged are not reworded.
TEST(UploadsLog, DayPrefixes) {
    Rig rig;
    rig.controller->uploads().addLog("before any watch", "DAY03");
    rig.start("DAY03");
    rig.controller->uploads().addLog("one watch", "DAY03");
    rig.controller->uploads().addLog("no day");
    rig.controller->uploads().addLog("another day", "DAY09");
    // The new watch is already in the list when its own starting line is written, so that line
    // carries a prefix too.
    rig.start("DAY04-U2");
    rig.controller->uploads().addLog("two watches", "DAY03");
    rig.controller->uploads().addLog("second", "DAY04-U2");
    rig.controller->uploads().addLog("still no day");
    EXPECT_THAT(rig.log(), ElementsAre("[DAY 03] before any watch", "Monitoreando /o/DAY03.", "one watch", "no day",
                                       "[DAY 09] another day", "[DAY 04 - U2] Monitoreando /o/DAY04-U2.",
                                       "[DAY 03] two watches", "[DAY 04 - U2] second", "still no day"));
}

TEST(UploadsLog, ARingOf3000AndACountOfEveryLine) {
    test::app();
    UploadController controller;
    for (int i = 1; i <= 3001; ++i) controller.uploads().addLog("line " + std::to_string(i));
    EXPECT_EQ(controller.uploads().logLines().size(), 3000u);
    EXPECT_EQ(controller.uploads().logLines().front().text, "line 2");
    EXPECT_EQ(controller.uploads().logLines().back().text, "line 3001");
    EXPECT_EQ(controller.uploads().logCount(), 3001u);
}

TEST(UploadsEvents, TheLinesItWritesFollowItsLanguage) {
    struct Row {
        const char* name;
        std::vector<const char*> events;
        std::vector<std::string> lines;
    };
    // Sizes are decimal: 2930000 bytes read as 2.93 MB. A scan with no "has_sound" counts as
    // having no sound and adds the warning, as in the first row, while zero materials drop the
    // part about loose files. For failed materials the number comes from the length of the list,
    // so ["a","b"] gives 2.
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

// The window is five seconds, and the rate is the bytes reported within it divided by its length.
// Time moves only through the rig's clock, so each figure below is exact and the test does not
// really wait.
TEST(UploadsEvents, TheRateIsWhatWasCountedLatelyAndAStallShowsNone) {
    // Reports of 1 MB a second while the core's own figure says otherwise: once App has counted
    // a window of the sending, the rate is what it counted. The reports stop (the network cut):
    // the rate is gone within the window, at 15 s the card reads stalled and one line says so,
    // at 30 s it still is, with no second line. Sending again: the true rate within the window.
    EventRig rig({"DAY03"}, "es");
    const auto t0 = rig.clock;
    // Times are counted from t0, not from the last step, so at(21) means 21 seconds into the test
    // whatever came before.
    const auto at = [&](int seconds) { rig.clock = t0 + std::chrono::seconds(seconds); };
    const auto sent = [&](int megabytes) {
        const std::string e = R"({"event":"progress","watch":"DAY03","card":"A001","done":)" +
                              std::to_string(megabytes * 1'000'000) + R"(,"total":100000000,"rate":9000000.0})";
        rig.apply({e.c_str()});
    };
    // The card is looked up afresh on each call, so no reference is held across events that may
    // change the list. The explicit return type matters: without it the lambda would return a
    // copy.
    const auto card = [&]() -> const CardState& { return rig.w().cards().front(); };
    auto& uploads = rig.controller->uploads();
    rig.apply({R"({"event":"card","watch":"DAY03","card":"A001","status":"uploading","files":3})"});
    for (int s = 1; s <= 6; ++s) {
        at(s);
        sent(s);
        if (s == 4) EXPECT_EQ(card().rate, 9e6) << "the core's figure until App has counted a window";
    }
    // The first report came at 1 s, so at 6 s a full window has been counted: 5 MB in 5 s. With 94
    // of the 100 MB left, that gives 94 seconds.
    EXPECT_EQ(card().rate, 1e6);
    EXPECT_DOUBLE_EQ(*card().eta(), 94.0);

    // No report arrives here. tick() alone lets the rate fall as time passes: the window runs from
    // 3 s to 8 s and holds the 3 MB sent up to 6 s.
    at(8);
    uploads.tick();
    EXPECT_DOUBLE_EQ(card().rate, 0.6e6) << "three of the window's five seconds sent";
    // The window now starts at 6 s, the time of the last report, and holds nothing. A rate of zero
    // gives no time left instead of a division by zero. The card is not yet called stalled, as
    // only 5 seconds have gone by.
    at(11);
    uploads.tick();
    EXPECT_EQ(card().rate, 0.0);
    EXPECT_EQ(card().eta(), std::nullopt);
    EXPECT_EQ(card().stalledFor, 0);
    EXPECT_THAT(rig.newLines(), IsEmpty());
    // The stall is measured from the last report, so 21 - 6 = 15 seconds.
    at(21);
    uploads.tick();
    EXPECT_EQ(card().stalledFor, 15);
    EXPECT_EQ(rig.newLines(), std::vector<std::string>{"! Tarjeta A001: sin avance desde hace 15 s."});
    {
        QSignalSpy spy(&uploads, &Observable::changed);
        // A second tick at the same clock time must stay silent, or observers would be told on
        // each tick with nothing new to show.
        uploads.tick();
        EXPECT_EQ(spy.count(), 0) << "nothing changed";
        at(36);
        uploads.tick();
        EXPECT_EQ(spy.count(), 1);
    }
    EXPECT_EQ(card().stalledFor, 30);
    EXPECT_EQ(rig.newLines().size(), 1u) << "one line for the stall";

    // The first report after the gap clears the stall at once, but the rate climbs slowly: the
    // window from 35 s to 40 s holds just the 1 MB from 6 to 7, so 0.2 MB/s.
    at(40);
    sent(7);
    EXPECT_EQ(card().stalledFor, 0);
    EXPECT_DOUBLE_EQ(card().rate, 0.2e6);
    for (int s = 41; s <= 45; ++s) {
        at(s);
        // From 8 MB at 41 s to 12 MB at 45 s. The last window starts at 40 s with 7 MB, so it
        // holds 5 MB in 5 s.
        sent(s - 33);
    }
    EXPECT_DOUBLE_EQ(card().rate, 1e6) << "the sending's rate once the window is past the stall";

    // A new pass counts from its own start.
    at(46);
    rig.apply({R"({"event":"card","watch":"DAY03","card":"A001","status":"verifying","files":3})"});
    at(47);
    sent(1);
    // The count drops from 12 MB to 1 MB here. Had the old samples been kept, the difference would
    // be negative. Starting over means there is no full window yet, so the core's own figure shows
    // again.
    EXPECT_EQ(card().rate, 9e6);
}

TEST(UploadsEvents, AWarningAppWordsItselfIsShownOnceInItsLanguage) {
    // The core says "no sound" beside its `scanned` event; App says it in its own words: one
    // line, in App's language. A core line App has no words for keeps the core's.
    const std::vector<const char*> events = {
        R"({"event":"scanned","watch":"DAY03","cards":1,"cards_bytes":2930000,"materials":0,"has_sound":false})",
        R"({"event":"log","watch":"DAY03","message":"No sound found in the day folder: the executive dailies would be silent"})",
        R"({"event":"log","watch":"DAY03","level":"warning","message":"Could not read the day folder: gone"})"};
    // Three events go in and three lines come out, though not one for one: the scan gives two, the
    // core's line about sound gives none, and the last passes through in the core's English as an
    // error, whichever language App uses.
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

// fatal() can hold two kinds of notice, and forgetStartFailure() clears only the one left by a
// failed start. It notifies only when it really cleared something.
TEST(UploadsEvents, AStartsFailureIsForgottenByTheNextSetupButNotAStoppedCore) {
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
    // Sent only after the start's failure has been forgotten. With that failure still in place,
    // the event would keep it instead of setting the notice of a stopped core.
    controller.handleEvent(parse(R"({"event":"exited"})"));
    ASSERT_TRUE(controller.uploads().fatal());
    controller.uploads().forgetStartFailure();
    EXPECT_TRUE(controller.uploads().fatal()) << "a stopped core's notice stays";
}

// The reason a start failed says more than the general notice of a stopped core, so "exited" does
// not overwrite it. The same text is logged a second time, as an error.
TEST(UploadsEvents, ExitedKeepsAStartFailureAndLogsItAgain) {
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

// An event with an unknown id normally goes to the only watch there is. A removed day must be an
// exception, or its late cards would turn up under the day that remains.
TEST(UploadsEvents, ARemovedDaysLateCardStaysOut) {
    EventRig rig({"DAY03", "DAY04"});
    // The second argument removes the watch as well as stopping it, which leaves DAY04 alone and
    // so brings the one-watch fallback into play.
    test::await(rig.controller->uploads().stopWatch("DAY03", true));
    // Taken after the stop, whose own line is already counted, so a later difference could come
    // only from the late events.
    const auto marked = rig.controller->uploads().logCount();
    EXPECT_EQ(rig.apply({R"({"event":"card","watch":"DAY03","card":"A009","status":"uploading"})",
                         R"({"event":"card_done","watch":"DAY03","day":"DAY03","card":"A009","ok":true})"}),
              0);
    EXPECT_TRUE(rig.w("DAY04").cards().empty()) << "not filed under the day left";
    EXPECT_EQ(rig.controller->uploads().logCount(), marked);

    EXPECT_EQ(rig.apply({R"({"event":"card","watch":"DAY09","card":"B001","status":"uploading"})"}), 1);
    EXPECT_EQ(rig.w("DAY04").cards().size(), 1u) << "other ids keep the one-watch fallback";

    // Starting the day again lifts the exception. With two watches now in the list, the card must
    // reach DAY03 by its id and not through the fallback.
    rig.start("DAY03");
    EXPECT_EQ(rig.apply({R"({"event":"card","watch":"DAY03","card":"A010","status":"uploading"})"}), 1);
    EXPECT_EQ(rig.w("DAY03").cards().size(), 1u) << "started again: its events count";
}

}  // namespace
}  // namespace qz::app::uploads_test
