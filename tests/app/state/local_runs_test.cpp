// The local runs over the controller's core: a run to its end through the core's events, the
// run started (the events before its reply), refused, resumed and left, the probes, and held
// deliveries.
#include "tests/app/state/controller_rig.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QSignalSpy>

namespace qz::app::local_runs_test {
namespace {

using test::EventRig;
using test::localRequest;
using test::parse;
using test::Rig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LocalRunsEvents, ALocalRunToItsEnd) {
    // The empty list replaces the default, which would start a watch on DAY03, the very day the
    // local events name.
    EventRig rig(std::vector<std::string>{});
    rig.controller->localRuns().installLocalRun(LocalRunState({"DAY03", "/o", {}}));
    // The 3 is the sum over the four objects that `apply` listens to: one notification per event,
    // although the last event both ends the run and adds three log lines.
    EXPECT_EQ(rig.apply({R"({"event":"local_started","day":"DAY03"})",
                         R"({"event":"local_progress","day":"DAY03","phase":"render","done":1,"total":4})",
                         R"({"event":"local_done","day":"DAY03","ok":true,"errors":["LUT missing","CDL missing"],
                             "summary":{"renders":4},"held":true,"problems":[],"review":{"summary":"fine"}})"}),
              3);
    const auto& run = *rig.controller->localRuns().localRun();
    EXPECT_FALSE(run.running);
    EXPECT_EQ(run.ok, true);
    // local_done names no phase, so the last one reported stays.
    EXPECT_EQ(run.phase, "render");
    EXPECT_TRUE(run.held);
    EXPECT_EQ(run.summary.raw.dump(), R"({"renders":4})");
    ASSERT_TRUE(run.review);
    EXPECT_EQ(run.review->summary, "fine");
    // Errors do not make the run a failed one: with `ok` true they are logged first, marked as
    // errors, and the delivery line still follows.
    EXPECT_EQ(rig.newLines(), (std::vector<std::string>{"! [DAY 03] LUT missing", "! [DAY 03] CDL missing",
                                                        "[DAY 03] Day DAY03 delivered."}));
}

// All three events arrive while startLocal still waits for its reply and the DAY01 run is
// installed. They have to land in the new DAY03 run, and the reply that follows must not set that
// run back to its starting state.
TEST(LocalRuns, TheNewRunTakesTheEventsThatComeBeforeTheReply) {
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
    // The delivery stands above the start because the events came before the reply, and the start
    // is logged only after the reply. The texts are Spanish because this rig, unlike EventRig,
    // sets no language.
    EXPECT_THAT(rig.log(),
                ElementsAre("[DAY 03] Jornada DAY03 entregada.", "[DAY 03] Procesando /a + /b en este equipo."));
}

// The core reports progress for DAY03 and then refuses the run. That progress must vanish with the
// refused run, and the DAY01 run must stay as it was.
TEST(LocalRuns, ARefusedRunLeavesThePreviousOne) {
    Rig rig(parse(R"({"on":{"local_run":[
        {"line":{"event":"local_progress","day":"DAY03","phase":"render"}},
        {"reply":{"ok":false,"error":"DaVinci Resolve is not running."}}]}})"));
    rig.controller->localRuns().installLocalRun(LocalRunState({"DAY01", "/old", {}}));
    QSignalSpy spy(&rig.controller->uploads(), &Observable::changed);
    test::await(rig.controller->localRuns().startLocal(localRequest({"/a"})));
    const auto& run = rig.controller->localRuns().localRun();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->spec.day, "DAY01");
    // The phase the installed run began with; "render" here would mean that the refused run's
    // progress had leaked into it.
    EXPECT_EQ(run->phase, "link") << "the refused run's events never reached it";
    EXPECT_FALSE(rig.controller->localRuns().onLocalPage());
    EXPECT_EQ(rig.controller->uploads().fatal(), "DaVinci Resolve is not running.");
    EXPECT_THAT(rig.log(), ElementsAre("! [DAY 03] DaVinci Resolve is not running."));
    EXPECT_FALSE(rig.controller->uploads().busy());
    EXPECT_GE(spy.count(), 2);
}

// Leaving does two separate things: it always takes the user off the local page, but it drops the
// run only once that has ended. So the first call keeps the run and the second, after local_done,
// forgets it.
TEST(LocalRuns, ResumingLogsItAndLeavingForgetsOnlyAnEndedRun) {
    Rig rig;
    auto request = localRequest({"/a"});
    request.resume = true;
    test::await(rig.controller->localRuns().startLocal(request));
    EXPECT_THAT(rig.log(), ElementsAre("[DAY 03] Reanudando /a en este equipo."));
    rig.controller->localRuns().leaveLocal();
    EXPECT_FALSE(rig.controller->localRuns().onLocalPage());
    ASSERT_TRUE(rig.controller->localRuns().localRun()) << "still running: the update banner waits for it";
    // The event names no day and still ends the run; a failed end is enough for leaving to drop
    // it.
    rig.controller->handleEvent(parse(R"({"event":"local_done","ok":false})"));
    rig.controller->localRuns().leaveLocal();
    EXPECT_FALSE(rig.controller->localRuns().localRun());
}

// An empty list means the core knows of no runs, and nullopt means the question failed. In the
// first row the 7 is skipped while the bare DAY04 entry counts, so three items give 2 runs.
TEST(LocalRuns, ProbesTellAFailureFromNoRuns) {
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
        // Fatal, because the next line dereferences `row.runs` on the strength of `runs` having a
        // value.
        ASSERT_EQ(runs.has_value(), row.runs.has_value());
        if (runs) EXPECT_EQ(runs->size(), *row.runs);
        if (runs && !runs->empty()) EXPECT_EQ(runs->front().renders, 4);
    }

    test::app();
    // The co_return is never reached, but it makes the lambda a coroutine. Without it the
    // exception would leave the plain call instead of coming out where the task is awaited.
    UploadController controller({.agentFactory = []() -> QCoro::Task<std::shared_ptr<AgentClient>> {
        throw AgentException("The upload core was not found. Reinstall QZ Ferrix or set QZ_UPLOADER_CORE.");
        co_return std::shared_ptr<AgentClient>();
    }});
    EXPECT_EQ(test::await(controller.localRuns().probeLocalRuns("p1")), std::nullopt) << "no core: a failure";
    // The probe fails quietly: nullopt tells the caller, with no fatal text and no log line.
    EXPECT_EQ(controller.uploads().fatal(), std::nullopt);
    EXPECT_THAT(controller.uploads().logLines(), IsEmpty());
}

// Confirms a held delivery in four situations: with no run, with a reply that is not a real true,
// with success, and with an error from the core.
TEST(LocalRuns, HeldDeliveries) {
    Rig rig(parse(R"({"on":{"local_notify":[{"reply":{"notified":"yes"}}]}})"));
    EXPECT_FALSE(test::await(rig.controller->localRuns().confirmHeldDelivery("p1", "s", "t")));
    EXPECT_THAT(rig.fake.recorded(), IsEmpty()) << "no run: nothing sent, no core started";

    LocalRunState held({"DAY03", "/a", {}});
    held.running = false;
    held.held = true;
    rig.controller->localRuns().installLocalRun(held);
    // The reply holds the string "yes", not the boolean, so it counts as not notified and the run
    // stays held.
    EXPECT_FALSE(test::await(rig.controller->localRuns().confirmHeldDelivery("p1", "s", "t"))) << "only true is true";
    EXPECT_TRUE(rig.controller->localRuns().localRun()->held);

    Rig notified(parse(R"({"on":{"local_notify":[{"reply":{"notified":true}}]}})"));
    notified.controller->localRuns().installLocalRun(held);
    QSignalSpy spy(&notified.controller->localRuns(), &Observable::changed);
    EXPECT_TRUE(test::await(notified.controller->localRuns().confirmHeldDelivery("p1", "s", "t")));
    EXPECT_FALSE(notified.controller->localRuns().localRun()->held);
    EXPECT_TRUE(notified.controller->localRuns().localRun()->notified);
    // Two fields change, `held` and `notified`, but listeners are told once.
    EXPECT_EQ(spy.count(), 1);

    Rig failing(parse(R"({"on":{"local_notify":[{"reply":{"ok":false,"error":"server said 502"}}]}})"));
    failing.controller->localRuns().installLocalRun(held);
    // Here the core's error reaches the caller as an exception, unlike in probeLocalRuns, which
    // turns it into nullopt, and startLocal, which keeps it as the fatal text.
    EXPECT_THROW(test::await(failing.controller->localRuns().confirmHeldDelivery("p1", "s", "t")), AgentException);
}

}  // namespace
}  // namespace qz::app::local_runs_test
