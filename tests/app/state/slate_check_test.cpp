// The slate check's state without a display, against the fake core: the picks and what each
// change of them drops, the computation of the rules (what it sends, its failure as a text),
// the outcome the page closes with, and a preparation waited for when another one runs. Each
// change notifies once; a computation notifies as it starts and as it ends.

#include "qz_uploader_app/state/slate_check.hpp"
#include "tests/app/fake_core.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QSignalSpy>

#include <memory>
#include <string>
#include <vector>

namespace qz::app::slate_check_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A verify clip (expected frame 100), a pair clip to mark and a scene clip, for /A and /B.
constexpr const char* kDone = R"({"event":"slates_done","out_dir":"/w","packets":[
    {"clip":"A001C001","kind":"verify","expected_frame":100,"frames":[99,100,101],"tiles":["a","b","c"]},
    {"clip":"B001C002","kind":"pair","step":4,"frames":[400,404],"tiles":["d","e"]},
    {"clip":"S1","kind":"scene","tiles":["f"]}]})";

// The fake is declared before the controller, so it is built first and destroyed last. The
// controller, which talks to it through the agent factory, is therefore gone before the fake is.
// Swapping the two members would turn that order round.
struct Rig {
    explicit Rig(const char* script) : fake(Json::parse(script)) {
        CommandLimits limits;
        // The three commands these tests send share one limit of two seconds, long enough for a
        // scripted reply. The other limits keep their defaults.
        limits.setLang = limits.slatesPrepare = limits.slatesApply = 2000ms;
        controller = std::make_unique<UploadController>(UploadController::Options{
            .agentFactory = [] { return AgentClient::spawn({.timeouts = test::quick()}); }, .limits = limits});
    }
    // The destructor body runs before the members go, so the shutdown is waited for while both the
    // controller and the fake still exist.
    ~Rig() { test::await(controller->shutdown()); }

    test::FakeCore fake;
    std::unique_ptr<UploadController> controller;
};

// One check is taken through its whole life: open, packets, pick, apply, a change that drops the
// result, then a new preparation. The notification counts are running totals, so a step added in
// the middle shifts the numbers after it.
TEST(SlateCheck, PicksDropTheResultAndTheComputationSendsEveryClipButTheSceneOnes) {
    Rig rig(R"({"on":{"slates_prepare":[{"reply":{"out_dir":"/w"}}],
        "slates_apply":[{"reply":{"rules":[{"wav":"B.wav","frames":3}],"sync_rules":{"rules":[{"wav":"B.wav"}]},
                                  "scene_picks":{"S1":{"scene":"4","take":"02","mos":false}}}}]}})");
    SlateCheck check(*rig.controller, {"/A", "/B"}, "https://s", "t0", "p1");
    EXPECT_EQ(check.key(), "/A|/B");
    QSignalSpy changed(&check, &Observable::changed);

    check.open();
    // open() is not awaited, so this wait makes sure the command has gone out before slates_done
    // is handed in below. The reply itself brings just the folder; the packets come with the later
    // event.
    ASSERT_TRUE(rig.fake.waitRecorded(
        R"({"id":2,"cmd":"slates_prepare","offload":"/A","offloads":["/A","/B"],"server":"https://s","token":"t0","project":"p1"})"));
    EXPECT_THAT(check.packets(), IsEmpty()) << "nothing to check while the strips are cut";
    rig.controller->handleEvent(Json::parse(kDone));
    ASSERT_EQ(check.packets().size(), 3u);
    // Of the three packets the verify clip falls back on its expected frame 100 and the scene clip
    // has no frames to choose from, which leaves B001C002.
    EXPECT_EQ(slate::pendingCount(check.packets(), check.picks()), 1) << "only the pair clip waits for a frame";
    EXPECT_EQ(changed.count(), 0) << "the controller's changes are the controller's";

    // Frame 417 is not among the packet's frames 400 and 404. A pick is stored as given and is not
    // held to the frames listed in the packet.
    check.pick("B001C002", 417);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(check.picks(), (Json{{"B001C002", 417}}));
    EXPECT_THAT(check.decided(), ElementsAre("B001C002"));
    EXPECT_EQ(slate::pendingCount(check.packets(), check.picks()), 0);
    EXPECT_EQ(check.outcome(), std::nullopt) << "no result yet";

    const auto failure = test::await(check.apply());
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_EQ(changed.count(), 3) << "as it starts and as it ends";
    EXPECT_FALSE(check.computing());
    // The picks sent are more than the picks stored: check.picks() holds just B001C002, and 100
    // for A001C001 is filled in from the packet. The fps is 24.0 because kDone names none.
    EXPECT_TRUE(rig.fake.waitRecorded(
        R"({"id":3,"cmd":"slates_apply","packets":[)"
        R"({"clip":"A001C001","kind":"verify","expected_frame":100,"frames":[99,100,101],"tiles":["a","b","c"]},)"
        R"({"clip":"B001C002","kind":"pair","step":4,"frames":[400,404],"tiles":["d","e"]},)"
        R"({"clip":"S1","kind":"scene","tiles":["f"]}],)"
        R"("picks":{"A001C001":100,"B001C002":417},"scene_picks":{},"fps":24.0})"))
        << "the untouched verify clip sends its expected frame; the scene clip none";
    ASSERT_TRUE(check.result());
    // The outcome takes sync_rules and scene_picks from the reply and adds the number measured.
    // The reply's own "rules" list is not part of it.
    EXPECT_EQ(check.outcome(), (Json{{"sync_rules", {{"rules", {{{"wav", "B.wav"}}}}}},
                                     {"scene_picks", {{"S1", {{"scene", "4"}, {"take", "02"}, {"mos", false}}}}},
                                     {"measured", 0}}))
        << "a reply without measures measured nothing";

    // The take is "2" here and "02" in the reply, so the comparison below shows that scenePicks()
    // holds what was set and not what the core answered.
    const Json scenePick = {{"scene", "4"}, {"take", "2"}, {"mos", false}};
    check.setScenePick("S1", scenePick);
    EXPECT_EQ(changed.count(), 4);
    EXPECT_EQ(check.result(), std::nullopt);
    EXPECT_EQ(check.scenePicks(), (Json{{"S1", scenePick}}));
    // An empty scene pick removes the clip's entry. An empty frame pick, further down, stays in
    // the map as null, because there it is an answer that must be told apart from no answer.
    check.setScenePick("S1", std::nullopt);
    EXPECT_EQ(check.scenePicks(), Json::object());
    check.setScenePick("S1", scenePick);

    check.pick("B001C002", std::nullopt);
    EXPECT_EQ(check.picks(), (Json{{"B001C002", nullptr}})) << "\"No slate here\"";
    EXPECT_EQ(slate::pickOf(check.packets()[1], check.picks()), std::nullopt);
    EXPECT_EQ(slate::pendingCount(check.packets(), check.picks()), 0) << "answered, though with no frame";

    // The count is taken afresh, so the next check sees the notification of prepareAgain() alone,
    // whatever the changes above have added.
    const int before = changed.count();
    check.prepareAgain();
    EXPECT_EQ(changed.count(), before + 1);
    EXPECT_EQ(check.picks(), Json::object());
    EXPECT_THAT(check.decided(), IsEmpty());
    EXPECT_EQ(check.scenePicks(), (Json{{"S1", scenePick}})) << "the scene picks stay";
    EXPECT_TRUE(rig.fake.waitRecorded(
        R"({"id":4,"cmd":"slates_prepare","offload":"/A","offloads":["/A","/B"],"server":"https://s","token":"t0","project":"p1"})"));
}

TEST(SlateCheck, AFailedComputationIsItsTextAndChangesNoPick) {
    Rig rig(R"({"on":{"slates_prepare":[{"reply":{"out_dir":"/w"}}],
                      "slates_apply":[{"reply":{"ok":false,"error":"no packets"}}]}})");
    SlateCheck check(*rig.controller, {"/A", "/B"}, "https://s", "t0", "p1");
    check.open();
    ASSERT_TRUE(rig.fake.waitRecorded(
        R"({"id":2,"cmd":"slates_prepare","offload":"/A","offloads":["/A","/B"],"server":"https://s","token":"t0","project":"p1"})"));
    rig.controller->handleEvent(Json::parse(kDone));
    check.pick("B001C002", 417);
    // The spy is made after the pick, so the two notifications counted are the start and the end
    // of the computation.
    QSignalSpy changed(&check, &Observable::changed);
    // A refused command does not throw out of apply(): the text is its return value, and an empty
    // optional means success.
    EXPECT_EQ(test::await(check.apply()), "no packets") << "the failure's own text; the page says the sentence";
    EXPECT_EQ(changed.count(), 2);
    EXPECT_FALSE(check.computing());
    EXPECT_EQ(check.result(), std::nullopt);
    EXPECT_EQ(check.picks(), (Json{{"B001C002", 417}}));
}

TEST(SlateCheck, OpensOnTheSameFoldersPacketsAndWaitsForAnotherPreparation) {
    Rig rig(R"({"on":{"slates_prepare":[{"reply":{"out_dir":"/w"}}]}})");
    {
        // With neither token nor project the command below carries neither member, not even as
        // null.
        SlateCheck first(*rig.controller, {"/A", "/B"}, "https://s", std::nullopt, std::nullopt);
        first.open();
        ASSERT_TRUE(rig.fake.waitRecorded(
            R"({"id":2,"cmd":"slates_prepare","offload":"/A","offloads":["/A","/B"],"server":"https://s"})"));

        // Opened for other folders while the first preparation runs: it waits for its end.
        SlateCheck other(*rig.controller, {"/C"}, "https://s", "t0", std::nullopt);
        other.open();
        // settle() tells whether a waiting check could go on. It is false while the first
        // preparation runs, true once after slates_done, and that one call sends the command for
        // /C expected below.
        EXPECT_FALSE(other.settle()) << "still preparing";
        rig.controller->handleEvent(Json::parse(kDone));
        EXPECT_THAT(other.packets(), IsEmpty()) << "the packets are for /A and /B";
        EXPECT_TRUE(other.settle());
        EXPECT_FALSE(other.settle()) << "once";
        ASSERT_TRUE(rig.fake.waitRecorded(
            R"({"id":3,"cmd":"slates_prepare","offload":"/C","server":"https://s","token":"t0"})"));
        // This ends the preparation for /C, so its packets stay with the controller after both
        // checks are destroyed at the end of the scope.
        rig.controller->handleEvent(Json::parse(R"({"event":"slates_done","packets":[{"clip":"C1","tiles":["t"]}]})"));
    }
    const std::size_t sent = rig.fake.recorded().size();
    // The token differs from the one /C was prepared with, and the packets are still taken over:
    // the match goes by the folders.
    SlateCheck again(*rig.controller, {"/C"}, "https://s", std::nullopt, std::nullopt);
    QSignalSpy changed(&again, &Observable::changed);
    again.open();
    EXPECT_FALSE(again.settle());
    ASSERT_EQ(again.packets().size(), 1u) << "the same folders' packets, at once";
    EXPECT_EQ(again.picks(), Json::object()) << "the picks start empty with each check";
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(rig.fake.recorded().size(), sent) << "nothing prepared again";
}

}  // namespace
}  // namespace qz::app::slate_check_test
