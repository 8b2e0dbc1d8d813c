// The day checks on a small real day spread over two disk folders: clips made by ffmpeg with a
// start timecode, broadcast WAVs with a time reference and scene and take tags, probed by the
// real ffprobe.
#include "qz_core/agent_checks.hpp"

#include "base/error.hpp"
#include "base/process.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// DISK_A/DAY05: A001C001 at 10:00:00:00 (2 s) covered by T01.WAV (scene 12, take 1);
// DISK_B/DAY05: B001C001 at 11:00:00:00 (1 s) with no sound over it, and T02.WAV (scene 40,
// take 2) of the same length far away.
class TwoDiskDay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        node::precheck::clear_probe_cache();
        test::make_clip(disk_a / "CAM_A" / "A001C001.mov",
                        {.frames = 48, .timecode = "10:00:00:00", .width = 32, .height = 32});
        test::make_clip(disk_b / "CAM_B" / "B001C001.mov",
                        {.frames = 24, .timecode = "11:00:00:00", .width = 32, .height = 32});
        sound(disk_a / "SOUND" / "T01.WAV", 10 * 3600 - 1, 4, "12", "1");
        sound(disk_b / "SOUND" / "T02.WAV", 15 * 3600, 1, "40", "2");
    }
    void TearDown() override { node::precheck::clear_probe_cache(); }

    void sound(const fs::path& path, double at_seconds, double seconds, const std::string& scene,
               const std::string& take) {
        test::write_wav(path, {.bext = test::Bext{.description = test::bext_description(scene, take),
                                                  .origination_date = "2025-03-14",
                                                  .origination_time = "10:00:00",
                                                  .time_reference = static_cast<std::uint64_t>(at_seconds * 48000)},
                               .ixml = test::ixml_text(scene, take),
                               .seconds = seconds});
    }

    test::TempDir tmp;
    fs::path disk_a = tmp / "DISK_A" / "DAY05";
    fs::path disk_b = tmp / "DISK_B" / "DAY05";
};

TEST_F(TwoDiskDay, CommonStepsReadBothFolders) {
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
    ASSERT_EQ(day.sources.size(), 2u);
    ASSERT_TRUE(day.sources[0].ixml.has_value());
    EXPECT_EQ(day.sources[0].ixml->scene, "12");
    // No timecode covers B001C001: the pre-check's pair by order lends it T02's tags.
    ASSERT_EQ(day.precheck.pairs.size(), 1u);
    EXPECT_EQ(day.precheck.pairs[0].wav, "T02.WAV");
    ASSERT_TRUE(day.sources[1].ixml.has_value());
    EXPECT_EQ(day.sources[1].ixml->scene, "40");

    const DayMaterial bare = common_day_steps({disk_a}, 24.0, {.gather = false});
    EXPECT_TRUE(bare.sources.empty());
    EXPECT_EQ(bare.clips.size(), 1u);
}

TEST_F(TwoDiskDay, MissingFolderIsNotAnEmptyDay) {
    const auto missing = (tmp / "DISK_C" / "DAY05").string();
    try {
        common_day_steps({disk_a, missing}, 24.0);
        FAIL() << "no error";
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()), "no es una carpeta: " + missing);
    }
    EXPECT_THROW(day_folders({disk_a.string(), (disk_a / "CAM_A" / "A001C001.mov").string()}), base::Error);
    EXPECT_THAT(day_folders({disk_a.string() + "/", disk_a.string(), disk_b.string()}), ElementsAre(disk_a, disk_b));
}

}  // namespace
}  // namespace qz::agent
