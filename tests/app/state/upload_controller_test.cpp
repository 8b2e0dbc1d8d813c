// The upload controller against the fake core: the session's token and the language handed to
// a running core, refusals the core met reaching the session, the core's end, every core event
// as a table of the state it leaves in the objects over the controller, the lines it logs and
// the notifications it sends, the commands' members in the order sent, and the day checks'
// replies.
#include "tests/app/state/controller_rig.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QSignalSpy>

namespace qz::app::upload_controller_test {
namespace {

using test::EventRig;
using test::localRequest;
using test::parse;
using test::Rig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// With no core running both calls must come back without starting one. The token "t1" leaves no
// command behind, while the language is remembered and sent as the first command of the core
// started later.
TEST(UploadControllerSession, TokensReachOnlyARunningCore) {
    Rig rig(parse(R"({"on":{"set_token":[{"reply":{"ok":false,"error":"missing token"}}]}})"));
    test::await(rig.controller->setToken("t1"));
    test::await(rig.controller->setLanguage("en"));
    EXPECT_EQ(rig.starts, 0) << "no core is started for a token or a language";
    EXPECT_THAT(rig.fake.recorded(), IsEmpty());

    rig.start("DAY03");
    EXPECT_EQ(rig.sent().front(), R"({"id":1,"cmd":"set_lang","lang":"en"})") << "a later core gets the language";
    // The spy is made after the start, so that the notifications of the start are not counted. The
    // refused token adds a line to the log without a notification of its own.
    QSignalSpy spy(&rig.controller->uploads(), &Observable::changed);
    test::await(rig.controller->setToken("t2"));
    EXPECT_EQ(rig.log().back(), "! Could not hand the renewed session to the core: missing token");
    EXPECT_EQ(spy.count(), 0) << "the line shows with the next change";
}

// Two ways lead to sessionRefused: a report event and a failed command. The test sends near misses
// along both, so a broader condition in the controller would show up as an extra entry in the
// list.
TEST(UploadControllerSession, RefusalsTheCoreMetReachTheSession) {
    // A report post refused with 401, or a command whose server call was: the session is the
    // Session's to end. Other refusals and failures are not.
    Rig rig(parse(R"({"on":{"scan":[{"reply":{"ok":false,"error":"Varnex refused the call (401): session_expired"}}],
                            "precheck":[{"reply":{"ok":false,"error":"no such folder"}}]}})"));
    rig.start("DAY03");
    std::vector<std::string> refused;
    QObject::connect(rig.controller.get(), &UploadController::sessionRefused,
                     [&](const std::string& detail) { refused.push_back(detail); });
    // The first event is refused with 403 and the second has no "refused" member, as nothing
    // answered. Just the third, with 401, may reach the session, and its error text is passed on
    // unchanged.
    for (
        const char* e :
        {R"({"event":"report","watch":"DAY03","card":"A001","report_unsent":true,"error":"not posted: 403 no rights","refused":403})",
         R"({"event":"report","watch":"DAY03","card":"A001","report_unsent":true,"error":"not posted: connection refused"})",
         R"({"event":"report","watch":"DAY03","card":"A001","report_unsent":true,"error":"not posted: 401 session_expired","refused":401})"})
        rig.controller->handleEvent(parse(e));
    EXPECT_THAT(refused, ElementsAre("not posted: 401 session_expired"));
    // The reply holds no status member, so here the 401 can be known from the error text alone.
    // The caller gets its exception as well: the signal to the session comes on top of it and does
    // not replace it.
    EXPECT_THROW(test::await(rig.controller->scanFolders({"/o/DAY03"})), AgentException);
    EXPECT_THROW(test::await(rig.controller->precheckFolders({"/o/DAY03"})), AgentException);
    EXPECT_THAT(refused,
                ElementsAre("not posted: 401 session_expired", "Varnex refused the call (401): session_expired"));
}

TEST(UploadControllerEnd, ShutdownQuitsAndTheExitIsNotAFailure) {
    Rig rig;
    rig.start("DAY03");
    test::await(rig.controller->shutdown());
    // The quit has id 4 because set_lang took id 1 and starting the day took the two after it.
    // Another command in the start would move this number.
    EXPECT_EQ(rig.sent().back(), R"({"id":4,"cmd":"quit"})");
    EXPECT_EQ(rig.controller->uploads().fatal(), std::nullopt);
    // The watch still reads as running because it changes with an exited event, and a shutdown
    // that was asked for does not pass one on. The missing fatal text has the same reason.
    EXPECT_TRUE(rig.controller->uploads().watch("DAY03")->running) << "exited never reached the controller";
}

TEST(UploadControllerEnd, AtTheApplicationsEndTheCoreEndsByEndOfInput) {
    Rig rig;
    rig.start("DAY03");
    // This variant returns nothing to await, so it can be used where no event loop will run on.
    // The fake notes the end of its input as "EOF", which is waited for because it is recorded on
    // the fake's side.
    rig.controller->shutdownBlocking();
    EXPECT_TRUE(rig.fake.waitRecorded("EOF"));
    EXPECT_EQ(rig.controller->uploads().fatal(), std::nullopt);
}

// Each row starts a controller with its days, feeds it the events and compares three things: the
// state, the new log lines and the number of notifications. A new core event belongs here as a
// further row.
TEST(UploadControllerEvents, Table) {
    struct Row {
        const char* name;
        std::vector<std::string> days;
        std::vector<const char*> events;
        // May be left empty where the lines and the count say enough.
        std::function<void(const UploadController&)> check;
        // Compared as a whole and in order, so an empty list claims that the events logged
        // nothing. A leading "! " marks an error line.
        std::vector<std::string> lines;
        // The total over the row's events. An event handled to its end notifies once, even if it
        // changed nothing; one that stops at a member of the wrong type does not notify, which is
        // why such rows expect 0.
        int notifications;
    };
    // Gives the first card of a day. The return type is written out because a lambda would
    // otherwise deduce a plain CardState and copy the card. The rows capture this lambda by
    // reference, so it has to stay in the same scope as the table.
    const auto card = [](const UploadController& c, const char* day = "DAY03") -> const CardState& {
        return c.uploads().watch(day)->cards().front();
    };
    // A line gets a day in front when more than one day is watched or when the day has no watch,
    // as in a local run; DAY04 is then written "[DAY 04]". With a single watch the prefix is left
    // out. Sizes are decimal: 2500000000 bytes read 2.50 GB and 1200000000000 read 1.20 TB. The
    // counts choose between "card" and "cards", and the warning about silent dailies appears when
    // has_sound is absent.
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
             // The upload and its report are tracked apart. card_done settles the first, while
             // reportPending stays until a report event with report_unsent false arrives or a new
             // pass over the card begins, as the next two rows show.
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
             // The first three events leave 50 bytes done, one file done and an error on the card,
             // so each zero and the missing error below are the work of the last event. The line
             // already logged for the error stays.
             const auto& a = card(c);
             EXPECT_EQ(a.status, CardStatus::verifying);
             EXPECT_EQ(a.error, std::nullopt);
             EXPECT_EQ(a.doneBytes, 0);
             EXPECT_EQ(a.filesDone, 0);
             EXPECT_EQ(a.files, 4);
             EXPECT_EQ(a.bytes, 800);
             // The card event sets bytes to 800 but leaves the total of the old progress at 100.
             // The two fields have different sources and may disagree until the next progress
             // event.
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
             // The members are applied one by one in the order done, total, rate, and nothing is
             // rolled back. done is already 5 when the text "x" stops the event, so total and rate
             // keep their initial zeros.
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
             // The second card_done follows a failed one. It sets doneBytes from 10 to the known
             // total of 90, and uploaded becomes 3, the new number, not 1 + 3.
             const auto& a = card(c);
             EXPECT_EQ(a.status, CardStatus::done);
             EXPECT_EQ(a.doneBytes, 90) << "a full bar";
             EXPECT_EQ(a.uploaded, 3);
             // The empty lists of the successful pass do not clear the problems of the earlier
             // one. Their order follows the kinds, mismatched before failed, and within a kind the
             // order of the list.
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
             // done adds up over the passes, 3 + 2 + 1 = 6, while files keeps the 5 of the first
             // event because the later ones name no number. done can therefore exceed files. A
             // "failed" that is not a list, such as "none", counts as nothing failed, and the pass
             // is logged as a success.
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
             // DAY04 was stopped before the idle event and is not marked by it. allIdle() is true
             // all the same, since it asks about the running watches and a stopped one does not
             // hold it back.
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
             // Whether a stop finds its watch depends on the event. A stopped event for an unknown
             // day changes nothing, even with a single watch, while a card event for an unknown
             // day goes to that single watch. A stopped event whose watch is null, like an exited
             // event, reaches all of them.
             EXPECT_FALSE(c.uploads().anyRunning());
             // The fatal text is the logged line without its "! ". It is set because the exit was
             // not asked for; after shutdown() it stays empty.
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
             // Before the exit the card had 50 of 100 bytes and a rate. Setting the rate to zero
             // is what takes the time left away, as no estimate can be made without one.
             const auto& a = card(c);
             EXPECT_TRUE(a.stopped);
             EXPECT_EQ(a.rate, 0.0);
             EXPECT_EQ(a.eta(), std::nullopt);
             // B001 was added second, so it is found at index 1: the cards stand in the order in
             // which their events first named them.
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
             // The new card event lifts the stopped mark without a separate reset, and a card
             // being verified counts as active. The fatal text is not looked at here.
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
             // The numbers of the last progress event are still there after slates_done, which
             // does not reset them or raise 2 to 5.
             EXPECT_EQ(c.slates().slatesDone(), 2);
             EXPECT_EQ(c.slates().slatesTotal(), 5);
             EXPECT_EQ(c.slates().slatesOutDir(), "/w/slates");
             // The event gives no fps, so 24 is used. The commands table has the other case, where
             // 25 is received and sent on as 25.0.
             EXPECT_EQ(c.slates().slatesFps(), 24.0);
             // The 3 in the packet list is no object and is skipped, leaving one packet. If this
             // assertion fails it leaves just the lambda, so the access to the first packet is
             // avoided and the rest of the table still runs.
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
        // A new rig for each row keeps cards, lines and counts from leaking into the next one, so
        // the rows can be moved or removed freely.
        EventRig rig(row.days);
        // The events have to be applied before the state and the lines are read; the return value
        // is the number of notifications they caused.
        EXPECT_EQ(rig.apply(row.events), row.notifications);
        // Calling an empty std::function would throw, so rows without a check are passed over.
        if (row.check) row.check(*rig.controller);
        EXPECT_EQ(rig.newLines(), row.lines);
    }
}

// The commands are compared as text, so the order of the members and the way numbers are written
// count too. A member moved or added in the controller shows up as a failure even when its value
// is right.
TEST(UploadControllerCommands, MembersInOrderAsSent) {
    struct Row {
        const char* name;
        std::function<void(UploadController&)> run;
        std::string sent;
        // These events set up what the command draws on. The row for slates_apply feeds packets
        // with an unknown member "zz" and expects it to be sent back: the packets go out as they
        // were received, not rebuilt from the known fields.
        std::vector<const char*> before = {};  //!< events applied first
    };
    const auto packet = [](const char* json) { return SlatePacket::fromJson(Json::parse(json)); };
    // "offload" is the first folder and goes along with any command that works on folders.
    // "offloads" repeats the whole list and is sent from two folders on. An optional value that is
    // not given leaves its member out altogether.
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
             // The call takes the day before the project, while the command sends the project
             // first. Both are plain texts, so exchanging them would compile and would be caught
             // here.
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
             // The day is given as its main folder /a and the extra folder /b, which become the
             // two entries of "offloads". The last argument is empty, and accordingly no
             // scene_picks member is sent.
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
             // Here the settings differ from those of the row before, so that their members
             // appear: size_only and resume when on, notify when off. The scene picks are an empty
             // object, which is sent as {} because it was given; in the row before they are
             // absent.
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
             // confirmHeldDelivery() takes no day. The DAY05 in the command comes from the run
             // installed here, so the run has to be in place before the call.
             c.localRuns().installLocalRun(LocalRunState({"DAY05", "/a", {}}));
             test::await(c.localRuns().confirmHeldDelivery("p1", "https://s", "t0"));
         },
         R"({"id":2,"cmd":"local_notify","server":"https://s","token":"t0","project":"p1","day":"DAY05"})"},
        {"slates prepared for A and B",
         [](auto& c) {
             // The order of the folders matters twice: the first one becomes "offload", and the
             // key joins them as given with "|".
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
             // clip and clip_path come from the packet, but out_dir is the one the earlier
             // slates_done event left in the controller. Without a slate_box no "box" member is
             // sent.
             test::await(c.slates().fineStrip(packet(R"({"clip":"A001C001","clip_path":"/a/A001C001.mov"})"), 140));
         },
         R"({"id":2,"cmd":"slates_fine","clip":"A001C001","clip_path":"/a/A001C001.mov","around":140,"out_dir":"/w"})",
         {R"({"event":"slates_done","out_dir":"/w"})"}},
        {"fine strip with a box, its numbers as received",
         [&](auto& c) {
             // No event came first, so out_dir is sent as empty text, and so is the clip_path the
             // packet lacks. The box keeps its mixed numbers: 10 does not turn into 10.0, nor is
             // 20.5 cut, as the frames of a fine strip reply are.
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
             // The model is a setting of the assistant and not an argument of the question, so it
             // is chosen beforehand. The list of messages is empty for a first question; the
             // question itself travels in its own member.
             c.assistant().setAgentModel("fast");
             test::await(c.assistant().askAgent({"/a"}, "p1", "DAY03", "why late?", "https://s", "t0", "en"));
         },
         R"({"id":2,"cmd":"agent_chat","offload":"/a","server":"https://s","token":"t0","project":"p1","day":"DAY03",)"
         R"("question":"why late?","messages":[],"model":"fast","lang":"en"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new rig starts the numbering again, which is why each row can expect its command as id
        // 2.
        Rig rig;
        for (const char* e : row.before) rig.controller->handleEvent(Json::parse(e));
        row.run(*rig.controller);
        const auto sent = rig.sent();
        // Exactly two commands may have been sent, the language at the core's start and the one
        // under test, so neither the events applied first nor the call may send anything more. A
        // failure here ends the whole test, as the two accesses below need both entries.
        ASSERT_EQ(sent.size(), 2u) << ::testing::PrintToString(sent);
        EXPECT_EQ(sent[0], R"({"id":1,"cmd":"set_lang","lang":"es"})");
        EXPECT_EQ(sent[1], row.sent);
    }
}

// One rig answers the four commands, each from its own script entry. The calls show how much of an
// odd reply is tolerated: foreign items and missing members are, a wrong type in a count is not.
TEST(UploadControllerChecks, RepliesAsTheScreensGetThem) {
    Rig rig(parse(R"({"on":{
        "scene_check":[{"reply":{"undecided":[{"clip":"A001C001"},"x",{"clip":"A001C002"}]}}],
        "names_preview":[{"reply":{}}],
        "review_pre":[{"reply":{"review":{"summary":"two disks","findings":[{"severity":"block","text":"t"}]},
                                "other_volumes":["YTF_TAXI_2"]}}],
        "precheck":[{"reply":{"precheck":{"clips":"many"}}}]}})"));
    const auto undecided = test::await(rig.controller->sceneCheck({"/a"}, std::nullopt, std::nullopt));
    ASSERT_EQ(undecided.size(), 2u) << "items that are not objects are skipped";
    // Index 1 is the third item of the reply, since the "x" between the two objects has been
    // dropped and the order kept.
    EXPECT_EQ(undecided[1]["clip"], "A001C002");
    // A reply without the expected member gives an empty result and no exception.
    EXPECT_THAT(test::await(rig.controller->previewNames({"/a"}, std::nullopt, std::nullopt, std::nullopt)), IsEmpty());
    const auto review = test::await(
        rig.controller->reviewBeforeProcess({"DAY03", "/a", {}}, "YTF", "p1", "s", "t", std::nullopt, std::nullopt));
    EXPECT_THAT(review.otherVolumes, ElementsAre("YTF_TAXI_2"));
    // The review is optional in the result, so it is asserted before the next line reads through
    // it.
    ASSERT_TRUE(review.review);
    EXPECT_EQ(review.review->findings.at(0).severity, "block");
    // The wrong type reaches the caller as an exception at the await. In an event, as the table of
    // events shows, the same kind of fault just ends the handling without a notification.
    EXPECT_THROW(test::await(rig.controller->precheckFolders({"/a"})), TypeError) << "a count that is not a number";
}

}  // namespace
}  // namespace qz::app::upload_controller_test
