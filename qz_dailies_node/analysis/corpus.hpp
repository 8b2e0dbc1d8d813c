#pragma once
// A shoot day without its media: `capture` keeps what sync, scene, take and naming decisions
// need (clip and sound records with their camera folders, the sound files' scene and take, the
// camera-report CSV texts, the script PDFs' lines; a few hundred kilobytes), and `replay` runs
// the render's logic on it dry, giving per clip the executive name that would come out.
//
//   const Json snapshot = capture({"/Volumes/A/DAY 03", "/Volumes/B/DAY 03"});
//   base::write_json_atomic("DAY 03.snapshot.json", snapshot, {.indent = 1});
//   for (const auto& [clip, r] : replay(snapshot, picks).items()) show(clip, r["name"]);
//
// Temporary folders are private to each call; nothing else is shared.

#include "base/json.hpp"
#include "base/ordered_map.hpp"
#include "qz_dailies_node/analysis/precheck.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qz::node::corpus {

using base::Json;
using precheck::ClipInfo;
using precheck::WavInfo;

inline constexpr int SNAPSHOT_VERSION = 1;

//! The snapshot of the day folders (the same day on one or more disks): wavs_skipped, version,
//! day, fps, clips, wavs, camera_csv, script_lines, paths relative to their day folder. Clips and
//! sound files already probed may be passed in; the rest are probed on the pre-check's workers
//! (answers kept for the process). Throws base::Error without a day folder, "no es una carpeta:
//! <path>" for one that is not a folder, and the pre-check's errors for probing. A sound file it
//! probes that cannot be read as sound (a cut header, no audio in it) is left out, as the
//! pre-check leaves it out, and given to `left_out`.
using LeftOut = std::function<void(const std::filesystem::path& sound_file)>;
Json capture(const std::vector<std::filesystem::path>& day_dirs, double fps = 24.0,
             const std::optional<std::vector<ClipInfo>>& clips = std::nullopt,
             const std::optional<std::vector<WavInfo>>& wavs = std::nullopt, const LeftOut& left_out = {});

//! Clip name to {scene, take, status, camera, sources, name}, in clip order. `scene_picks` is
//! {clip: {scene, take, mos}} (anything else: no picks). Throws base::ValueError naming the record
//! and field for a snapshot without clips or wavs, a foreign key or a value of the wrong type.
Json replay(const Json& snapshot, const Json& scene_picks = Json());

//! One clip as the executive name rule sees it.
struct NameEntry {
    std::string clip;
    std::string scene;
    std::string take;
    bool mos = false;
    bool false_start = false;
    std::string camera;
    std::int64_t frames = 0;
};

//! Clip to executive name: without scene or take the clip name; two clips wanting one name
//! leave it to the longer (the first on equal length), the other gets "<name>_<clip>".
base::OrderedMap<std::string> executive_names(const std::vector<NameEntry>& entries);

namespace detail {

//! The file's real path relative to the real path of the first root holding it ("/"-separated);
//! its base name when none does.
std::string rel(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

}  // namespace detail

}  // namespace qz::node::corpus
