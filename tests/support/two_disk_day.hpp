#pragma once
// A small real day spread over two disk folders, for the day checks and the commands that use
// them: clips made by ffmpeg with a start timecode, broadcast WAVs with a time reference and
// scene and take tags, probed by the real ffprobe.

#include "qz_dailies_node/analysis/precheck.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace qz::test {

// DISK_A/DAY05: A001C001 at 10:00:00:00 (2 s) covered by T01.WAV (scene 12, take 1);
// DISK_B/DAY05: B001C001 at 11:00:00:00 (1 s) with no sound over it, and T02.WAV (scene 40,
// take 2) of the same length far away.
class TwoDiskDay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
        node::precheck::clear_probe_cache();
        make_clip(disk_a / "CAM_A" / "A001C001.mov",
                  {.frames = 48, .timecode = "10:00:00:00", .width = 32, .height = 32});
        make_clip(disk_b / "CAM_B" / "B001C001.mov",
                  {.frames = 24, .timecode = "11:00:00:00", .width = 32, .height = 32});
        sound(disk_a / "SOUND" / "T01.WAV", 10 * 3600 - 1, 4, "12", "1");
        sound(disk_b / "SOUND" / "T02.WAV", 15 * 3600, 1, "40", "2");
    }
    void TearDown() override { node::precheck::clear_probe_cache(); }

    void sound(const std::filesystem::path& path, double at_seconds, double seconds, const std::string& scene,
               const std::string& take) {
        write_wav(path, {.bext = Bext{.description = bext_description(scene, take),
                                      .origination_date = "2025-03-14",
                                      .origination_time = "10:00:00",
                                      .time_reference = static_cast<std::uint64_t>(at_seconds * 48000)},
                         .ixml = ixml_text(scene, take),
                         .seconds = seconds});
    }

    TempDir tmp;
    std::filesystem::path disk_a = tmp / "DISK_A" / "DAY05";
    std::filesystem::path disk_b = tmp / "DISK_B" / "DAY05";
};

}  // namespace qz::test
