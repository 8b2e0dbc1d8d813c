#pragma once
// Small camera clips for tests, made by the real ffmpeg from its test sources: a picture of a
// given size, rate and length, a start timecode, optionally a solid colour and camera sound;
// and a file copied by ffmpeg with other options in its place.
//
//   make_clip(dir / "A001C003.mov", {.rate = "24", .frames = 48, .timecode = "10:00:10:00"});
//   make_clip(dir / "B001C001.mxf", {.rate = "25", .frames = 24, .codec = "mpeg2video"});

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qz::test {

struct ClipFixture {
    std::string rate = "24";  //!< as ffmpeg takes it: "24", "25", "24000/1001"
    int frames = 24;
    std::string timecode = "01:00:00:00";  //!< empty for none
    int width = 160, height = 90;
    std::string color;       //!< a solid colour ("0x604020") instead of the test pattern
    std::string codec;       //!< ffmpeg encoder; empty picks one for the container
    int audio_channels = 0;  //!< camera sound (a tone), 0 for none
};

//! Writes the clip (creating its folder) and returns its path; throws when ffmpeg fails.
std::filesystem::path make_clip(const std::filesystem::path& path, const ClipFixture& clip = {});

//! The file as ffmpeg copies it with `args` between its input and its output, put back in its
//! place ({"-map", "0:v:0", "-c", "copy"}: its sound dropped); throws when ffmpeg fails.
void remux(const std::filesystem::path& file, const std::vector<std::string>& args);

//! True when ffmpeg and ffprobe are on the search path.
bool have_ffmpeg();

}  // namespace qz::test
