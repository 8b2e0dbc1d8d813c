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
    //! The ffmpeg that decodes every rendered frame; empty: find_ffmpeg().
    std::filesystem::path ffmpeg;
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
    //! replacing an earlier phase of the name; prints "  ✓ {name} en {secs}s" and the extras,
    //! with "✗" in place of "✓" when the phase recorded an error.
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
    //! How many errors there were when the phase opened.
    std::size_t phase_errors_ = 0;
};

//! The given Resolve object, else the running Resolve reached through its scripting module.
//! Throws base::Error with NO_MODULE_MESSAGE (the loader's text in place of {exc}) when the
//! module cannot be loaded and NOT_RUNNING_MESSAGE when Resolve does not answer.
ResolvePtr connect_resolve(ResolvePtr resolve = nullptr);

//! A clip shot at another speed than it plays.
struct Offspeed {
    double camera_fps = 0;
    double clip_fps = 0;
};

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
    order::MetadataRows metadata;
    //! Clip name → the sync state it should be rendered with (the corrections' plan).
    base::OrderedMap<sync_fixes::SyncState> wanted_sync;
    //! Clip name → the shadowed sound files overlapping it (sorted).
    std::map<std::string, std::vector<std::string>> shadowed_by_clip;
    //! Clips whose scene or take came from the camera report.
    std::set<std::string> camera_filled;
    std::set<std::string> guide_only;
    //! Clip name → the look the colour phase applied to it: {"cdl": Resolve's CDL map} and
    //! {"lut": the reference and the LUT file's digest}, each only when it was applied.
    std::map<std::string, Json> looks;
    //! The template project's digest; empty without a template (or one that cannot be read).
    std::string template_digest;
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

namespace detail {

//! The folders searched for Resolve's scripting module: RESOLVE_SCRIPT_API/Modules when that
//! variable is set and not empty, then the platform's own Scripting/Modules folder.
std::vector<std::filesystem::path> resolve_module_paths();

}  // namespace detail

}  // namespace qz::render_job::resolve_job
