#pragma once
// The render job's render phases: each output's clips rendered one by one (reused on a resumed
// day when complete and current), its ALE, and the clips' metadata exported at the end.

#include "base/json.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/render/resolve_bridge.hpp"
#include "qz_dailies_node/render/resolve_job.hpp"
#include "qz_dailies_node/render/resolve_timeline_phase.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qz::render_job::resolve_job {

//! What the renders share across outputs: the sync states read when the job started, and per
//! clip whether every output with audio so far holds a complete render with its wanted state.
struct SyncLedger {
    Json recorded = Json::object();
    std::map<std::string, Json> wanted;
    std::map<std::string, bool> held;
    bool any_output = false;
    //! An output with audio rendered nothing (not configured, refused names): no clip holds
    //! its new state there, so none is recorded.
    bool incomplete = false;
};

//! Renders one output of the order clip by clip on the timeline (at `rate`); records the
//! render in the manifest, the clips' metadata in `render_meta` and their sync in `ledger`.
void render_phase(Job& job, const order::Output& output, resolve::Timeline& timeline, double rate, SyncLedger& ledger,
                  Json& render_meta, const std::filesystem::path& ffprobe);
//! Exports the clips' metadata as "{project}_{day}_metadata.csv" beside the manifest (UTF-8).
void export_metadata_phase(Job& job);

//! The frame count of a rendered file by ffprobe; nullopt when it cannot be known.
std::optional<std::int64_t> rendered_frames(const std::filesystem::path& path,
                                            const std::filesystem::path& ffprobe = find_ffprobe());

//! The frame count from ffprobe's JSON answer: nb_frames when all digits, else
//! duration_ts × time_base × r_frame_rate rounded half to even; nullopt for anything unusable.
std::optional<std::int64_t> frames_from_probe(std::string_view probe_json);

//! True when the file exists, is not empty and holds frames ± 1 (frames > 0).
bool output_complete(const std::filesystem::path& path, std::int64_t frames,
                     const std::filesystem::path& ffprobe = find_ffprobe());

//! "." and the format up to its first "_", lower-cased; ".mov" for an empty format.
std::string output_ext(std::string_view format);

//! Deletes, in the folders (sorted), the files with the extension (any case) whose name
//! without it is not kept and does not begin with "."; gives the removed names.
std::vector<std::string> remove_orphan_renders(const std::vector<std::filesystem::path>& folders, std::string_view ext,
                                               const std::set<std::string>& keep);

namespace detail {

//! Executive name → index (in `items`) of the clip that owns it: the one with most frames,
//! the earliest on a tie. Names that are just the clip name are left out.
std::map<std::string, std::size_t> name_owners(const std::vector<resolve::TimelineItemPtr>& items,
                                               const std::filesystem::path& ocf_dir);

//! One row of an output's ALE.
Json ale_row(const std::string& clip_name, const order::TextRow& row, const std::string& src_tc, std::int64_t mark_in,
             std::int64_t mark_out, std::int64_t frames, double fps, resolve::MediaPoolItem* item,
             const order::DailyOrder& order);

//! Rewrites a UTF-16 file with a byte-order mark as UTF-8 without one; other files stay.
void csv_to_utf8(const std::filesystem::path& path);

}  // namespace detail

}  // namespace qz::render_job::resolve_job
