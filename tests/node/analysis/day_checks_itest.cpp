// The day checks on a small real day spread over two disk folders, probed by the real ffprobe.
#include "qz_dailies_node/analysis/day_checks.hpp"

#include "base/error.hpp"
#include "tests/support/two_disk_day.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::node::day_checks {
namespace {

using test::TwoDiskDay;
using ::testing::ElementsAre;

TEST_F(TwoDiskDay, CommonStepsReadBothFolders) {
    // The slash after the first folder must not survive: day_dirs is compared with the plain
    // disk_a, and the folders keep the order they were given in.
    const DayMaterial day = common_day_steps({disk_a.string() + "/", disk_b}, 24.0);
    EXPECT_THAT(day.day_dirs, ElementsAre(disk_a, disk_b));
    ASSERT_EQ(day.clips.size(), 2u);
    EXPECT_EQ(day.clips[0].name, "A001C001");
    EXPECT_EQ(day.clips[1].name, "B001C001");
    ASSERT_EQ(day.wavs.size(), 2u);
    EXPECT_EQ(day.precheck.clips, 2);
    EXPECT_EQ(day.precheck.wavs, 2);
    EXPECT_THAT(day.precheck.full, ElementsAre("A001C001"));
    EXPECT_THAT(day.precheck.uncovered, ElementsAre("B001C001"));
    // sources runs in step with clips, so index 0 belongs to A001C001 and index 1 to B001C001.
    ASSERT_EQ(day.sources.size(), 2u);
    ASSERT_TRUE(day.sources[0].ixml.has_value());
    EXPECT_EQ(day.sources[0].ixml->scene, "12");
    // No timecode covers B001C001: the pre-check's pair by order lends it T02's tags.
    ASSERT_EQ(day.precheck.pairs.size(), 1u);
    EXPECT_EQ(day.precheck.pairs[0].wav, "T02.WAV");
    ASSERT_TRUE(day.sources[1].ixml.has_value());
    EXPECT_EQ(day.sources[1].ixml->scene, "40");

    // With gather off the clips are still listed but sources stays empty, so it cannot be indexed
    // by clip.
    const DayMaterial bare = common_day_steps({disk_a}, 24.0, {.gather = false});
    EXPECT_TRUE(bare.sources.empty());
    EXPECT_EQ(bare.clips.size(), 1u);
}

TEST_F(TwoDiskDay, MissingFolderIsNotAnEmptyDay) {
    const auto missing = (tmp / "DISK_C" / "DAY05").string();
    try {
        common_day_steps({disk_a, missing}, 24.0);
        // FAIL() leaves the test at once, so without an error the checks after the catch are not
        // reached.
        FAIL() << "no error";
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()), "no es una carpeta: " + missing);
    }
    // One bad entry refuses the whole list, even beside a good folder; here it is a clip, which
    // exists but is no folder.
    EXPECT_THROW(day_folders({disk_a.string(), (disk_a / "CAM_A" / "A001C001.mov").string()}), base::Error);
    // Both spellings of disk_a fold into one entry at its first place, so three inputs give two
    // folders.
    EXPECT_THAT(day_folders({disk_a.string() + "/", disk_a.string(), disk_b.string()}), ElementsAre(disk_a, disk_b));
}

}  // namespace
}  // namespace qz::node::day_checks
