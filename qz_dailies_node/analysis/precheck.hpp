#pragma once
// The day pre-check: before anything is rendered, do the sound recordist's WAVs fit the camera
// clips? Every clip and WAV is probed with ffprobe (start timecode, length, frame rate, BWF time
// reference, scene and take lines); the timecode coverage of the clips by the WAVs is measured;
// the camera timecode is compared with the camera clock written into each clip name to tell
// whether it is time of day; and for clips no WAV covers, likely clip-WAV pairs are proposed,
// by that clock or else by order and duration. Their offsets are estimates to about a second:
// the slate measurement finds the exact ones, and the pairs tell it what to measure.
//
//   const auto [video, audio] = discover_media({"/Volumes/A/DAY05", "/Volumes/B/DAY05"});
//   const Precheck result = run_precheck(video, audio, 24.0, 10, std::nullopt, day / REPORT_FILE);
//   for (const auto& line : describe(result)) log(line);
//   for (const auto& path : video) use(probe_clip(path, result.fps));   // no second ffprobe
//
// Probing runs on a few worker threads and keeps what ffprobe said about each file (by path,
// size and modification time) for the life of the process, so a caller that probes the files
// of a pre-check again does not start ffprobe again. Nothing else is shared between calls;
// every function may run on several threads at once.

#include "base/json.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::precheck {

using base::Json;

//! Camera date and clock in a clip name (A_0017C001_261002_163548_h1D4D).
inline constexpr const char* CLOCK_RE = R"(_(\d{6})_(\d{6})_)";
//! Window around the common clock delta within which a clip and a WAV may pair.
inline constexpr double PAIR_WINDOW_S = 20.0;
//! A paired WAV may be at most this much longer than its clip.
inline constexpr double WAV_LONGER_MAX_S = 180.0;
//! A paired WAV may be at most this much shorter than its clip.
inline constexpr double WAV_SHORTER_MAX_S = 10.0;
//! A start timecode farther than this from the camera clock is not time of day.
inline constexpr double TC_NOT_CLOCK_S = 300.0;
//! Clip extensions (compared lower-case).
inline const std::vector<std::string> VIDEO_EXT = {".ari", ".arx", ".mov", ".mp4", ".mxf", ".r3d"};
//! Sound extensions (compared lower-case).
inline const std::vector<std::string> AUDIO_EXT = {".wav", ".bwf"};
//! Folder names (compared lower-case) the discovery does not enter.
inline const std::vector<std::string> AUDIO_SKIP_DIRS = {"trash", "sounddev", "falsetakes"};
//! Conventional name of the saved report.
inline constexpr const char* REPORT_FILE = "precheck.json";
//! Limit of one ffprobe run.
inline constexpr std::chrono::seconds PROBE_TIMEOUT{120};
//! ffprobe runs at once in run_precheck.
inline constexpr int PROBE_WORKERS = 4;

//! One probed camera clip.
struct ClipInfo {
    std::string name;  //!< file name without its extension
    std::string path;  //!< the path given to the probe
    //! start timecode in absolute frames at the clip's nominal rate, a drop-frame timecode (";"
    //! before the frames at 29.97 or 59.94) counted by the drop-frame rule; 0 without one
    std::int64_t start = 0;
    std::int64_t frames = 0;            //!< container duration × fps, rounded half to even
    double fps = 24.0;                  //!< the clip's frame rate, else the caller's default
    std::optional<std::int64_t> clock;  //!< camera clock (second of the day) from the name

    Json to_dict() const;
};

//! One probed sound file.
struct WavInfo {
    std::string name;         //!< file name with its extension
    std::string path;         //!< the path given to the probe
    std::int64_t start = 0;   //!< BWF time reference ÷ sample rate × the day's fps, rounded half to even
    std::int64_t frames = 0;  //!< duration × the day's fps, rounded half to even
    std::string scene;        //!< the last sSCENE= line of the comment tag, trimmed
    std::string take;         //!< the last sTAKE= line, trimmed (may still carry MOS)

    Json to_dict() const;
};

//! A likely pair for a clip that no WAV covers by timecode.
struct Pair {
    std::string clip;
    std::string wav;
    std::int64_t clip_start = 0;
    std::int64_t wav_start = 0;
    std::int64_t offset_estimate = 0;  //!< frames
    std::string how;                   //!< "clock" or "order"

    Json to_dict() const;
};

//! The pre-check of a day.
struct Precheck {
    double fps = 24.0;
    std::int64_t clips = 0;
    std::int64_t wavs = 0;
    std::vector<std::string> full;
    std::vector<Json> partial;  //!< {clip, audio, missing_frames (in the day's frames)}
    std::vector<std::string> uncovered;
    std::vector<std::string> wav_unused;
    std::optional<bool> camera_tc_is_clock;  //!< nullopt when no clip name carries a clock
    std::vector<std::string> tc_off_clock;
    std::vector<Pair> pairs;
    std::vector<std::string> unpaired_clips;
    std::vector<std::string> unpaired_wavs;
    std::vector<std::string> warnings;  //!< in the language of the analysis (i18n)

    //! `uncovered`, `partial` and `wav_unused` all empty (warnings do not count).
    bool ok() const;
    //! There are pairs for the slate measurement to measure.
    bool needs_slate_measure() const;
    //! The thirteen fields in order, then needs_slate_measure and ok.
    Json as_dict() const;
};

//! The camera clock in seconds of the day: the HHMMSS group of the first CLOCK_RE match;
//! nullopt without a match or with an hour above 23, a minute or second above 59.
std::optional<std::int64_t> clock_of(std::string_view name);

//! ((HH × 60 + MM) × 60 + SS) × base + FF, base the rate rounded half to even; ";" counts as ":".
//! No range check, no wrap. Throws base::ValueError unless the text is four whole numbers.
std::int64_t tc_to_frames(std::string_view tc, double fps);

//! HH:MM:SS:FF of the count taken modulo 24 hours (-1 at 24 fps: 23:59:59:23). Throws
//! base::ValueError when the rate does not round to a positive whole number.
std::string frames_to_tc(std::int64_t frames, double fps);

//! Probes a clip. `ffprobe`: the prober's path, else the first ffprobe on the search path.
//! Throws base::Error "ffprobe no está disponible" without a prober, or when it runs past
//! PROBE_TIMEOUT. Output that is not JSON gives start 0 and frames 0; a timecode tag that
//! cannot be read counts as none.
ClipInfo probe_clip(const std::filesystem::path& path, double fps_default = 24.0,
                    const std::optional<std::filesystem::path>& ffprobe = std::nullopt);

//! Probes a sound file, `start` and `frames` at `fps` (the day's rate). A sample rate that is 0
//! or cannot be read counts as 48000; a time reference that cannot be read as 0. Throws as
//! probe_clip.
WavInfo probe_wav(const std::filesystem::path& path, double fps = 24.0,
                  const std::optional<std::filesystem::path>& ffprobe = std::nullopt);

//! probe_wav of a file ffprobe can describe; nullopt for one it cannot (cut short, not sound),
//! which the pre-check leaves out with the warning unreadable_sound. Throws as probe_clip.
std::optional<WavInfo> probe_sound(const std::filesystem::path& path, double fps = 24.0,
                                   const std::optional<std::filesystem::path>& ffprobe = std::nullopt);

//! "{name}: no se puede leer como sonido; queda fuera de la revisión." (in English: "{name}: cannot
//! be read as sound; left out of the pre-check.")
std::string unreadable_sound(const std::filesystem::path& path);

//! The pre-check of already probed records. A clip's start and length are counted at its own
//! rate (the day's `fps` when it has none), WAVs at the day's `fps`. Coverage, the order of the
//! clips and pair offsets meet in the day's frames, a clip at another nominal rate scaled by the
//! ratio of the nominal rates; the clock check and the length test in seconds. Never throws.
Precheck analyze(const std::vector<ClipInfo>& clips, const std::vector<WavInfo>& wavs, double fps = 24.0,
                 double tolerance_frames = 10);

//! The operator lines of the pre-check in the current message language.
std::vector<std::string> describe(const Precheck& precheck);

//! Media paths of a day.
struct DayMedia {
    std::vector<std::filesystem::path> video;
    std::vector<std::filesystem::path> audio;
};

//! The clips and sound files of the day folders (the same shoot day on one or more disks),
//! walked in the given order, links followed (a link back to a folder above ends there), a
//! folder's own files before its sub-folders, both sorted. Names beginning with "." and folders
//! named as in AUDIO_SKIP_DIRS are passed over, and so is anything that is not a regular file
//! (links followed: a FIFO, a broken link); inside a folder whose name ends in ".rdc" only
//! ".r3d" files are clips. Sound recorded on an earlier day than its dated folder is left out.
DayMedia discover_media(const std::vector<std::filesystem::path>& day_dirs);

//! Probes every path (`workers` ffprobe runs at once; results in the given order), takes as the
//! day's rate the rate shared by the most clips (ties: the first clip's; `fps` without clips),
//! probes the sound at it, analyses, and adds a warning naming each file whose timecode could
//! not be read. A sound file whose header does not agree with its length, or that changed while
//! it was probed (a roll still being written), is left out of the analysis with the warning
//! wav_date::incomplete_text (one ffprobe cannot describe at all, with unreadable_sound). With
//! `report_path`, writes as_dict() there (folder created, indent 1, no final line break). Throws
//! as probe_clip (the first failing path in order decides), or base::Error when the report cannot
//! be written.
Precheck run_precheck(const std::vector<std::filesystem::path>& video, const std::vector<std::filesystem::path>& audio,
                      double fps = 24.0, double tolerance_frames = 10,
                      const std::optional<std::filesystem::path>& ffprobe = std::nullopt,
                      const std::optional<std::filesystem::path>& report_path = std::nullopt,
                      int workers = PROBE_WORKERS);

//! Forgets every kept ffprobe answer (files changed in place within the same second and size,
//! benchmarks).
void clear_probe_cache();

//! What a pairing made and what it left over, each in list order.
struct Pairing {
    std::vector<Pair> pairs;
    std::vector<ClipInfo> clips;
    std::vector<WavInfo> wavs;
};

namespace detail {

//! Pairs by the camera clock: the common delta between clip clock and WAV start (the one with
//! the most deltas within PAIR_WINDOW_S), then for each clip by ascending start the free WAV of
//! compatible length closest to it.
Pairing pair_by_clock(const std::vector<ClipInfo>& clips, const std::vector<WavInfo>& wavs, double fps);

//! Pairs one to one by ascending start when the counts match and every couple has compatible
//! lengths; otherwise nothing.
Pairing pair_by_order(const std::vector<ClipInfo>& clips, const std::vector<WavInfo>& wavs, double fps);

}  // namespace detail

}  // namespace qz::node::precheck
