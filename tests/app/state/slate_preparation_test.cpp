// The slate preparation over the controller's core: a preparation started or refused, and the
// fine strips' replies.
#include "tests/app/state/controller_rig.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QSignalSpy>

namespace qz::app::slate_preparation_test {
namespace {

using test::parse;
using test::Rig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SlatePreparation, PreparationStartsOrFails) {
    Rig rig(parse(R"({"on":{"slates_prepare":[{"reply":{"out_dir":"/w/slates"}}]}})"));
    // The two events leave an old packet and an old error behind, so that the empty packets and
    // the missing error below show that a new preparation clears both.
    rig.controller->handleEvent(parse(R"({"event":"slates_done","packets":[{"clip":"A"}]})"));
    rig.controller->handleEvent(parse(R"({"event":"slates_error","error":"old"})"));
    // The await ends with the core's reply, which means just that the work has begun. That is why
    // slatesPreparing() is still true afterwards.
    test::await(rig.controller->slates().prepareSlates({"/A", "/B"}, std::nullopt, "s", std::nullopt));
    EXPECT_TRUE(rig.controller->slates().slatesPreparing()) << "until slates_done or slates_error";
    EXPECT_THAT(rig.controller->slates().slatePackets(), IsEmpty());
    EXPECT_EQ(rig.controller->slates().slatesError(), std::nullopt);
    EXPECT_EQ(rig.controller->slates().slatesOutDir(), "/w/slates");

    Rig refused(parse(R"({"on":{"slates_prepare":[{"reply":{"ok":false,"error":"ffmpeg not found"}}]}})"));
    // A refusal does not throw here. It ends in slatesError(), and the key is empty again, so
    // these folders do not count as prepared.
    test::await(refused.controller->slates().prepareSlates({"/A"}, "p1", "s", "t"));
    EXPECT_FALSE(refused.controller->slates().slatesPreparing());
    EXPECT_EQ(refused.controller->slates().slatesError(), "ffmpeg not found");
    EXPECT_EQ(refused.controller->slates().slatesKey(), std::nullopt) << "nothing was prepared for these folders";
}

TEST(SlatePreparation, FineStripReplies) {
    Rig rig(parse(R"({"on":{"slates_fine":[{"reply":{"frames":[10,11.7],"tiles":["/w/a.jpg","/w/b.jpg"]}},
                                          {"reply":{"frames":[10,"11"]}}]}})"));
    const auto strip =
        test::await(rig.controller->slates().fineStrip(SlatePacket::fromJson(parse(R"({"clip":"A"})")), 10));
    // Frame 11.7 arrives as 11: a fractional number is cut, not rounded, which would give 12.
    EXPECT_THAT(strip.frames, ElementsAre(10, 11));
    EXPECT_THAT(strip.tiles, ElementsAre("/w/a.jpg", "/w/b.jpg"));
    // A number written as text is not converted. The "11" makes the whole reply fail with a
    // TypeError at the await, and the valid 10 before it is not handed out.
    Rig bad(parse(R"({"on":{"slates_fine":[{"reply":{"frames":[10,"11"]}}]}})"));
    EXPECT_THROW(test::await(bad.controller->slates().fineStrip(SlatePacket::fromJson(parse(R"({"clip":"A"})")), 10)),
                 TypeError);
}

}  // namespace
}  // namespace qz::app::slate_preparation_test
