#pragma once
// The render job: one day's order carried out in DaVinci Resolve. It makes a project from the
// order's template, imports the day's clips and sound, shifts the sound by the operator's
// corrections, measures the sound coverage, writes scene, take and the DIT's metadata into the
// clips, syncs the sound, and (from the timeline on) grades, renders and exports; everything it
// did goes into a Manifest written as manifest.json.
//
//   DailyOrder order = DailyOrder::load(day / "orden.json");
//   Manifest manifest = run(order);               // connects to the running Resolve
//   manifest.write(order.manifest_path);
//
// The job talks only to Resolve (through resolve_bridge.hpp) and to local files. Progress lines
// and errors (Spanish) go to two sinks, standard output and standard error unless the caller
// gives others. Problems Resolve reports are recorded in the manifest's `errors` and the job
// goes on; a failure of a call the job does not expect to fail (an exception, an answer of the
// wrong type), an unreadable sidecar of the order and a failed connection end it with an
// exception and no manifest.

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/ordered_map.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/analysis/sync_fixes.hpp"
#include "qz_dailies_node/render/resolve_bridge.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qz::render_job::resolve_job {

// The day analysis that the job is made from.
namespace order = node::order;
namespace sync_fixes = node::sync_fixes;

using base::Json;
using resolve::MediaPoolItemPtr;
using resolve::ResolvePtr;

//! State files beside the manifest.
inline constexpr std::string_view SYNC_APPLIED_FILE = "sync_applied.json";
inline constexpr std::string_view RENDER_META_FILE = "render_meta.json";
//! Written beside the manifest by the project phase.
inline constexpr std::string_view SETTINGS_SNAPSHOT_FILE = "project_settings_snapshot.json";
//! Project settings that only a colour-managed project takes.
inline const std::vector<std::string> COLOR_SPACE_KEYS = {"colorSpaceInput", "colorSpaceOutput", "colorSpaceTimeline"};

//! The two connection failures.
inline constexpr std::string_view NO_MODULE_MESSAGE =
    "No se encuentra DaVinciResolveScript. Revisa que Resolve esté instalado y, si hace falta, define "
    "RESOLVE_SCRIPT_API / RESOLVE_SCRIPT_LIB. ({exc})";
inline constexpr std::string_view NOT_RUNNING_MESSAGE =
    "Resolve no responde: debe estar abierto y con «External scripting using: Local».";

//! Where the job's lines go: progress and errors. An empty sink means the standard stream.
struct Sinks {
    base::LogSink out;
    base::LogSink err;
};

//! Sinks writing each line with "\n" to standard output and standard error.
Sinks standard_streams();

//! How the job waits and where it looks; the defaults are the production ones.
struct Options {
    //! How often a running render is polled.
    std::chrono::milliseconds render_poll{1000};
    //! A render whose status and progress stay unchanged this long is stopped and failed.
    std::chrono::milliseconds render_stall{std::chrono::minutes(30)};
    //! How long a stopped render may take to end before the output's remaining clips are failed
    //! ("Resolve no detuvo el render de {clip}") and the job goes on to the next output.
    std::chrono::milliseconds render_stop_wait{std::chrono::seconds(60)};
    //! Resolve's system LUT folders tried in order; empty: lut_roots().
    std::vector<std::filesystem::path> lut_roots;
    //! The ffprobe that counts rendered frames; empty: find_ffprobe().
    std::filesystem::path ffprobe;
    //! Waits between polls; null: the system sleeper.
    base::Sleeper* sleeper = nullptr;
};

//! The job's record of one day, written as manifest.json.
class Manifest {
public:
    //! A record for the order: project, shoot_day, started_at (local time), host, then empty
    //! phases, clips, renders and errors. The clock times phases and the whole job.
    explicit Manifest(const order::DailyOrder& order, Sinks sinks = {},
                      const base::Clock& clock = base::system_clock());

    //! The document.
    Json data;

    //! Opens a phase: prints "▶ {name}" and times it from now.
    void start(std::string name);
    //! Closes the current phase: phases[name] = {seconds (0.1 s), extras in their order},
    //! replacing an earlier phase of the name; prints "  ✓ {name} en {secs}s" and the extras.
    void end(const Json& extras = Json::object());
    //! Records an error: prints "  ✗ {msg}" to the error sink, appends it to `errors`.
    void error(const std::string& message);
    //! A progress line as it is.
    void log(std::string_view line) const;
    //! Sets total_seconds, creates the folder and writes the document (indent 2, UTF-8 kept)
    //! through a temporary file; prints "Manifest: {path}". Throws base::Error on a write error.
    void write(const std::filesystem::path& path);

    //! The current phase's name ("" before the first start).
    const std::string& phase() const { return phase_; }
    const Sinks& sinks() const { return sinks_; }

private:
    double seconds_since(base::MonoTime since) const;

    Sinks sinks_;
    const base::Clock* clock_;
    base::MonoTime created_;
    base::MonoTime phase_started_;
    std::string phase_;
};

//! The folders searched for Resolve's scripting module: RESOLVE_SCRIPT_API/Modules when that
//! variable is set and not empty, then the platform's own Scripting/Modules folder.
std::vector<std::filesystem::path> _resolve_module_paths();

//! The given Resolve object, else the running Resolve reached through its scripting module.
//! Throws base::Error with NO_MODULE_MESSAGE (the loader's text in place of {exc}) when the
//! module cannot be loaded and NOT_RUNNING_MESSAGE when Resolve does not answer.
ResolvePtr connect_resolve(ResolvePtr resolve = nullptr);

//! The clip name of a media-pool item: clip_key of its "File Path", else of its name.
std::string _item_name(resolve::MediaPoolItem& item);

//! Whether the project uses Resolve's colour management ("colorScienceMode" names colour
//! management or ACES); a setting that cannot be read counts as managed.
bool color_managed(resolve::Project& project);

//! Applies the order's settings (object key → value) and gives what happened per key:
//! {wanted, got, ok}, or {wanted, skipped} for a colour-space key on an unmanaged project.
//! Stores `color_managed`; refusals and changed read-backs are recorded as errors.
Json apply_project_settings(resolve::Project& project, const Json& settings, Manifest& manifest);

//! True when every clip's reel name (trimmed, without extension) is its clip name; stores
//! `reel_names_ok` and records the mismatch error. A failure reading the properties passes the
//! check without recording anything.
bool check_reel_names(const std::vector<MediaPoolItemPtr>& video_items, Manifest& manifest);

//! A clip shot at another speed than it plays.
struct Offspeed {
    double camera_fps = 0;
    double clip_fps = 0;
};

//! The clips whose "Camera FPS" differs from their "FPS" by more than 5 % of the latter; stores
//! `offspeed` and prints them.
base::OrderedMap<Offspeed> offspeed_clips(const std::vector<MediaPoolItemPtr>& video_items, Manifest& manifest);

//! Frames a clip of `frames` at `clip_fps`, shot at `camera_fps`, lasts on real-time timecode:
//! unchanged when either rate is 0 or both are equal, else at least 1.
std::int64_t realtime_frames(std::int64_t frames, double clip_fps, double camera_fps);

//! Clips and sound files on the timecode line, at the rate of the first clip.
struct TcSpans {
    sync_fixes::Extents clips;
    sync_fixes::Extents audio;
    double fps = 24.0;
};

//! Clip spans by clip name and sound spans by media-pool name: start from "Start TC" ("00:00:00:00"
//! when empty, 0 when malformed), length from "Frames", else from "Duration".
TcSpans _tc_spans(const std::vector<MediaPoolItemPtr>& video_items, const std::vector<MediaPoolItemPtr>& audio_items);

//! The coverage map of the clips by the sound files (audio_check::coverage) with its `fps`.
Json _audio_coverage(const std::vector<MediaPoolItemPtr>& video_items, const std::vector<MediaPoolItemPtr>& audio_items,
                     const order::DailyOrder& order);

//! The sound files that overlap some clip without being the best cover of any (the largest
//! overlap; on a tie the one first in `audio_spans`). Never throws.
std::set<std::string> shadowed_wavs(const sync_fixes::Extents& clip_spans, const sync_fixes::Extents& audio_spans);

//! AutoSyncAudio's settings from Resolve's own constants: empty without AUDIO_SYNC_MODE.
resolve::SyncSettings audio_sync_settings(resolve::Resolve& resolve, std::string_view mode);

//! The whole part of "Audio Ch"; 0 when empty or not a number.
std::int64_t _audio_channels(resolve::MediaPoolItem& item);

//! What the phases up to scene and take leave for the timeline, colour, render and export
//! phases.
struct Job {
    order::DailyOrder& order;
    Manifest& manifest;
    ResolvePtr resolve;
    resolve::ProjectManagerPtr project_manager;
    resolve::ProjectPtr project;
    resolve::MediaPoolPtr media_pool;
    //! Imported camera clips in import order, and their clip names.
    std::vector<MediaPoolItemPtr> video_items;
    std::vector<std::string> clip_names;
    std::vector<MediaPoolItemPtr> audio_items;
    //! The import's frame total and distinct frame-rate texts (sorted).
    std::int64_t frames_total = 0;
    std::vector<std::string> fps_seen;
    base::OrderedMap<Offspeed> offspeed;
    //! Clip name → metadata row (order.metadata(), "Lens" completed from the camera report).
    order::RowMap metadata;
    //! Clip name → the sync state it should be rendered with (the corrections' plan).
    base::OrderedMap<sync_fixes::SyncState> wanted_sync;
    //! Clip name → the shadowed sound files overlapping it (sorted).
    std::map<std::string, std::vector<std::string>> shadowed_by_clip;
    //! Clips whose scene or take came from the camera report.
    std::set<std::string> camera_filled;
    std::set<std::string> guide_only;
    //! How to wait and where to look, and the clock that times the renders.
    const Options* options = nullptr;
    const base::Clock* clock = nullptr;
};

//! Phases from the timeline on (timeline, colour, renders, metadata export). Returns false when
//! the job must stop early (no timeline could be made).
bool run_timeline_and_renders(Job& job);

//! Runs the whole job for a loaded order and gives its manifest (not written). Uses `resolve`
//! when given, else connects. Does not validate the order.
Manifest run(order::DailyOrder& order, ResolvePtr resolve = nullptr, Sinks sinks = {},
             const base::Clock& clock = base::system_clock(), const Options& options = {});

// ---------------------------------------------------------------------------------------------
// Timeline, colour and renders
// ---------------------------------------------------------------------------------------------

//! Resolve's system LUT folders, tried in order.
inline const std::vector<std::filesystem::path> LUT_ROOTS = {
    "/Library/Application Support/Blackmagic Design/DaVinci Resolve/LUT", "/opt/resolve/LUT"};
inline constexpr std::string_view QZ_LUT_SUBDIR = "QZ";

//! QZ_RESOLVE_LUT_ROOTS (folders joined by ":") when set and not empty, else LUT_ROOTS.
std::vector<std::filesystem::path> lut_roots();

//! The ffprobe the job runs: the core's own bin folder first (found from the launcher kit's
//! folder or the folder of the running code), then PATH; empty when there is none.
std::filesystem::path find_ffprobe(const std::filesystem::path& kit_dir = {});

//! Copies the LUT into root/QZ of the first root that exists (unless an identical file is
//! there) and gives the reference SetLUT takes ("QZ/<file name>"); nullopt when the file is
//! missing or no root serves (recorded as errors).
std::optional<std::string> install_lut(resolve::Project& project, const std::filesystem::path& lut, Manifest& manifest,
                                       const std::vector<std::filesystem::path>& roots);

//! Output blanking edges {Top, Bottom, Left, Right} for a mask ratio on a width × height frame.
Json blanking_for(double ratio, std::int64_t width, std::int64_t height);

//! Sets the order's mask on the timeline and stores `mask`; problems are recorded as errors.
void apply_mask(resolve::Project& project, resolve::Timeline& timeline, double ratio, Manifest& manifest);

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

//! Executive name → index (in `items`) of the clip that owns it: the one with most frames,
//! the earliest on a tie. Names that are just the clip name are left out.
std::map<std::string, std::size_t> _name_owners(const std::vector<resolve::TimelineItemPtr>& items,
                                                const std::filesystem::path& ocf_dir);

//! One row of an output's ALE.
Json _ale_row(const std::string& clip_name, const order::TextRow& row, const std::string& src_tc, std::int64_t mark_in,
              std::int64_t mark_out, std::int64_t frames, double fps, resolve::MediaPoolItem* item,
              const order::DailyOrder& order);

//! Rewrites a UTF-16 file with a byte-order mark as UTF-8 without one; other files stay.
void _csv_to_utf8(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------------------------

//! Loads, validates and runs the order at `order_path` and writes its manifest; with `dry` only
//! dry_run. 0 when the daily came out without errors, else 1. Failures of the run itself
//! (connection, unreadable sidecars, unexpected Resolve answers) are thrown.
int execute(const std::filesystem::path& order_path, ResolvePtr resolve = nullptr, bool dry = false, Sinks sinks = {},
            const base::Clock& clock = base::system_clock(), const Options& options = {});

//! execute with the given Resolve (the launcher's entry inside Resolve); any failure prints
//! "El daily falló: {exc}" on the error sink and gives 1. Never throws.
int run_from_resolve(ResolvePtr resolve, const std::filesystem::path& order_path, Sinks sinks = {},
                     const Options& options = {});

//! Checks and lists an order without Resolve; 0 when it can run, else 1.
int dry_run(const order::DailyOrder& order, Sinks sinks = {});

//! Prints the render presets, formats and codecs of the running Resolve. 0.
int list_render_options(ResolvePtr resolve = nullptr, Sinks sinks = {},
                        const base::Clock& clock = base::system_clock());

//! The command line of qz-resolve-job (arguments without the program name); the exit code.
int main(const std::vector<std::string>& args, Sinks sinks = {});

}  // namespace qz::render_job::resolve_job
