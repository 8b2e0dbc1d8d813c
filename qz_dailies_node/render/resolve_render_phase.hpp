#pragma once
// The render job's render phases: each output's clips rendered one by one (reused on a resumed
// day when complete and current), its ALE, and the clips' metadata exported at the end.

#include "base/json.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/render/render_check.hpp"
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

//! What lets a resumed day keep a render, beside the manifest: per output (its label, else its
//! codec) and clip, what the clip's file was last rendered with in render_meta.json ({scene,
//! take, file, settings: the output's format, codec, size, look and template}, and for an
//! output with audio its `sync` state); per clip, in sync_applied.json,
//! the sync state that every output with audio of the order holds. Both files are rewritten
//! (atomically) as each clip's render is measured whole, so a job killed at any moment keeps
//! the record of every render it finished.
class RenderRecords {
public:
    //! The records found in `dir` (missing or unreadable files read as empty) for the order's
    //! outputs.
    RenderRecords(std::filesystem::path dir, const std::vector<order::Output>& outputs);

    //! The output's record of the clip, or null.
    const Json* record(const std::string& output_key, const std::string& clip) const;
    //! The sync state the output's file of the clip was rendered with: its record's, else (a
    //! record written before records held it, or none) the clip's sync_applied state; null
    //! when neither is known.
    const Json* rendered_sync(const std::string& output_key, const std::string& clip) const;
    //! Sets the output's record of the clip and writes what changed: render_meta.json, and
    //! sync_applied.json once every output with audio holds the clip in one state. Throws
    //! base::Error when a file cannot be written.
    void keep(const std::string& output_key, const std::string& clip, const Json& record);

private:
    std::filesystem::path dir_;
    Json render_meta_;
    Json sync_applied_;
    //! The keys of the order's outputs with audio.
    std::vector<std::string> audio_outputs_;
};

//! The key of an output in render_meta.json: its label, else its codec.
std::string output_key(const order::Output& output);

//! Renders one output of the order clip by clip on the timeline (at `rate`); records the
//! render in the manifest and each clip rendered whole or kept in `records`.
void render_phase(Job& job, const order::Output& output, resolve::Timeline& timeline, double rate,
                  RenderRecords& records, const MediaTools& tools);
//! Exports the clips' metadata as "{project}_{day}_metadata.csv" beside the manifest (UTF-8).
void export_metadata_phase(Job& job);

//! The frame count of a rendered file by ffprobe; nullopt when it cannot be known.
std::optional<std::int64_t> rendered_frames(const std::filesystem::path& path,
                                            const std::filesystem::path& ffprobe = find_ffprobe());

//! The frame count from ffprobe's JSON answer: nb_frames when all digits, else
//! duration_ts × time_base × r_frame_rate rounded half to even; nullopt for anything unusable.
std::optional<std::int64_t> frames_from_probe(std::string_view probe_json);

//! One look at a rendered file against what it must be.
struct RenderMeasure {
    //! Frames found whole (read and decoded): 0 for a missing or empty file, nullopt when they
    //! cannot be counted.
    std::optional<std::int64_t> frames;
    //! The decode's first error, when it had one.
    std::optional<std::string> error;
    //! Why it is not the render expected (render_problem's words); nullopt when it is.
    std::optional<std::string> problem;
    //! Every one of the expected frames (> 0, exactly) read and decoded without an error, and
    //! the size, codec, timecode and sound asked.
    bool complete = false;
};

//! Measures the file against what it must be: read to its end and decoded (read_render; nothing
//! is run for a missing or empty file), then compared (render_problem).
RenderMeasure measure_render(const std::filesystem::path& path, const RenderExpectation& expected,
                             const MediaTools& tools = find_media_tools());
//! The same against its frames alone.
RenderMeasure measure_render(const std::filesystem::path& path, std::int64_t frames,
                             const MediaTools& tools = find_media_tools());

//! True when the file exists, is not empty and holds exactly `frames` (> 0), every one read and
//! decoded.
bool output_complete(const std::filesystem::path& path, std::int64_t frames,
                     const MediaTools& tools = find_media_tools());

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
