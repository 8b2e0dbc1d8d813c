#include "qz_uploader/card_pipeline.hpp"

#include "qz_uploader/mhl.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::uploader::card_pipeline {
namespace {

using ::testing::ThrowsMessage;

// One process at a time works on a card, whatever state folders the two use: the lock goes by
// the card folder itself.
TEST(CardLockTest, ASecondHolderIsTurnedAwayUntilTheFirstLetsGo) {
    const test::TempDir dir;
    test::make_small_card(dir.path() / "DAY", "A001");
    const auto manifest = mhl::find_manifest(dir.path() / "DAY" / "A001");
    ASSERT_TRUE(manifest);
    {
        CardLock first(*manifest);
        EXPECT_THAT([&] { CardLock second(*manifest); },
                    ThrowsMessage<CardBusy>(::testing::StrEq("A001 is being uploaded by another process")));
    }
    EXPECT_NO_THROW(CardLock again(*manifest));
}

}  // namespace
}  // namespace qz::uploader::card_pipeline
