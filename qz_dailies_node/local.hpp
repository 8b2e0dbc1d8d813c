#pragma once
// Local runs of a day on the operator's laptop: the registry of runs in the work folder, from
// which the app learns which days were left half-done and offers to resume them, and the
// operator's scene and take decisions per day, kept across restarts.
//
//   record_run(work, "p1/DAY03", {{"day", "DAY03"}, {"finished_at", nullptr}, {"ok", nullptr}});
//   for (const Json& run : probe_runs(work, "p1")) if (run["unfinished"]) offer(run);
//   Json picks = merge_scene_picks(day_dir, {{"A001C003", {{"scene", "12"}, {"take", "3"}}}});
//
// Both files are replaced whole through "<name>.tmp". In one process, each file's read, merge
// and write run under one lock per path, so the local run and the assistant's tools do not lose
// each other's updates. A file that cannot be read as a JSON object is renamed "<name>.broken"
// (replacing an older one) before a fresh file is written in its place, so the operator's
// decisions in it are not lost.

#include "base/json.hpp"

#include <filesystem>
#include <string>

namespace qz::node::local {

using base::Json;

inline constexpr std::string_view RUNS_FILE = "local_runs.json";
inline constexpr std::string_view PICKS_FILE = "scene_picks.json";
inline constexpr std::string_view BROKEN_SUFFIX = ".broken";

//! <work>/local_runs.json, "~" expanded, absolute.
std::filesystem::path runs_path(const std::filesystem::path& work_dir);

//! The registry; {} when the file is missing, unreadable, not JSON or not an object. Never throws.
Json load_runs(const std::filesystem::path& work_dir);

//! Sets the named fields (an object) of entry `key` and rewrites the registry, creating the work
//! folder when missing; other fields of the entry stay. Throws base::Error when the file cannot
//! be written or `fields` is not an object.
void record_run(const std::filesystem::path& work_dir, const std::string& key, const Json& fields);

//! Render files (.mxf, .mov, .mp4, any case) at any depth of the folder, hidden names included;
//! 0 when it does not exist.
int renders_in(const std::filesystem::path& out_dir);

//! One entry per run in registry order (only keys beginning "<project_id>/" when project_id is
//! not empty): key, project_id, day, offloads, started_at, finished_at, ok, unfinished,
//! delivered, renders, registered. Never throws.
Json probe_runs(const std::filesystem::path& work_dir, const std::string& project_id = {});

//! The saved decisions of the day ({} when project_id or day is empty, or the registry has no
//! entry with a day_dir for it). Never throws.
Json saved_scene_picks(const std::filesystem::path& work_dir, const std::string& project_id, const std::string& day);

//! The saved decisions of <day_dir>/scene_picks.json with `picks` (null: none) merged in clip by
//! clip: saved clips first in file order, then the new ones. Values that are not objects are
//! dropped. Writes (sorted keys, indent 2, creating the folder) only when there were new picks
//! and the merge differs from what was read. Throws base::Error when the file cannot be written.
Json merge_scene_picks(const std::filesystem::path& day_dir, const Json& picks);

}  // namespace qz::node::local
