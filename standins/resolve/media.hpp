#pragma once
// What the stand-in knows of a media file, learnt from its own ffprobe run (and, for sound, the
// iXML chunk of the WAV): size, rate, frames, codecs, channels, timecode, bext time reference,
// scene and take. Timecode here counts frames at the rounded rate, as Resolve shows it.

#include "base/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qz::standin::resolve {

struct ProbedMedia {
    std::filesystem::path path;
    std::string format;  //!< container as Resolve names it: "QuickTime", "MXF", "Wave", ...
    bool has_video = false;
    std::int64_t width = 0, height = 0;
    double fps = 0;           //!< video frame rate; 0 for sound
    std::string rate;         //!< the same as ffmpeg writes it ("24000/1001")
    std::int64_t frames = 0;  //!< video frames
    double duration = 0;      //!< seconds
    std::string video_codec;  //!< as Resolve shows it ("Apple ProRes 422 HQ", "H.264", ...)
    std::string timecode;     //!< the file's start timecode tag, "" when none
    int audio_channels = 0;
    int sample_rate = 0;
    int audio_bits = 0;
    std::string audio_codec;
    std::optional<std::uint64_t> time_reference;  //!< bext: samples since midnight
    std::string scene, take;                      //!< iXML (else bext description) of a WAV
};

//! Runs ffprobe (an absolute path) on the file: nullopt when ffprobe cannot read it or finds
//! neither picture nor sound. `runs` is incremented per ffprobe run.
std::optional<ProbedMedia> probe_media(const std::filesystem::path& ffprobe, const std::filesystem::path& path,
                                       std::int64_t* runs = nullptr);

//! The SCENE and TAKE of a WAV's iXML chunk ("" when absent); never throws.
std::pair<std::string, std::string> wav_ixml_scene_take(const std::filesystem::path& path);

//! Frames per timecode second: the rate rounded (24 for 23.976), at least 1.
std::int64_t timecode_base(double fps);
//! "HH:MM:SS:FF" (";" before the frames also read) to frames since midnight; nullopt when
//! malformed or a field is out of range.
std::optional<std::int64_t> tc_to_frames(std::string_view tc, double fps);
//! Frames since midnight to "HH:MM:SS:FF", wrapping at 24 hours.
std::string frames_to_tc(std::int64_t frames, double fps);
//! A rate as Resolve writes it: "24", "25", "23.976", "29.97".
std::string fps_text(double fps);
//! The rate as ffmpeg's rational: "24", "24000/1001", "30000/1001".
std::string fps_rational(double fps);

//! A colour decision (ASC CDL) applied to a clip.
struct Cdl {
    double slope[3] = {1, 1, 1};
    double offset[3] = {0, 0, 0};
    double power[3] = {1, 1, 1};
    double saturation = 1;
};
//! SetCDL's map {"NodeIndex", "Slope", "Offset", "Power", "Saturation"}: the values as texts of
//! numbers separated by blanks, or as lists of numbers; nullopt when any is malformed.
std::optional<Cdl> parse_cdl(const base::Json& map);
//! One 0..1 value through the CDL's slope, offset and power (clamped), for channel `c`.
double cdl_channel(const Cdl& cdl, int c, double value);

}  // namespace qz::standin::resolve
