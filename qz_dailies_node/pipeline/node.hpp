#pragma once
// One shoot day through the dailies pipeline: the run settings, the run record with the day's
// folders and its report, and the node's side of the day status on the Varnex server.
//
//   NodeConfig cfg{.project_id = "4f1c-9a2e", .day = "DAY03", .recipe_path = {}, .work_dir = "~/QZ_node",
//                  .server = server};
//   auto [recipe, error] = load_recipe(cfg);
//   DayRun run(cfg, recipe);                          // <work>/<project>/<day>, report begun
//   ProgressReporter progress(cfg, cfg.day);
//   progress.update("verify");                        // hook at once, a post at most every 15 s
//   run.phase("verify", {{"cards", checks}});
//   const Json& report = run.finish();                // <day>/node_report.json
//   post_node_status(cfg, cfg.day, report["ok"] ? "done" : "failed", report);
//
// Names that come from outside (the day id, the project's name, the project id's first part)
// become folder names that the pipeline clears and deletes in, so each must be one safe path
// segment. Bearer tokens never reach a log line, an error text or a report.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/analysis/recipe.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"
#include "qz_dailies_node/pipeline/session.hpp"
#include "qz_uploader/s3/client.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qz::node {

using base::Json;
using recipe::Recipe;

//! The operator's sync corrections in the day folder.
inline constexpr std::string_view SYNC_FIXES_FILE = "sync_offsets.json";
inline constexpr std::string_view DEFAULT_REGION = "us-east-1";
//! Folder of set reports in the delivery tree, and the file kinds that count as set reports.
inline constexpr std::string_view REPORTS_DIR = "REPORTES";
inline constexpr std::array<std::string_view, 7> REPORT_EXT = {".ale", ".txt", ".xml", ".html",
                                                               ".csv", ".pdf", ".json"};
//! Error texts of the QZ Drive and Vistello deliveries begin with one of these.
inline constexpr std::array<std::string_view, 4> _DELIVERY_ERRORS = {"no subieron al Drive",
                                                                     "Drive:", "no subieron a Vistello", "Vistello:"};
//! The node package's own version, reported beside the core's.
inline constexpr std::string_view NODE_VERSION = "0.1.0";
inline constexpr std::string_view REPORT_SCHEMA = "varnex.dailies.node_report/1";
//! Time limits of the status post, the queue request and the Resolve probe.
inline constexpr std::chrono::seconds STATUS_TIMEOUT{60};
inline constexpr std::chrono::seconds QUEUE_TIMEOUT{30};
inline constexpr std::chrono::seconds PGREP_TIMEOUT{5};
//! The status's error text is cut to this many characters.
inline constexpr std::size_t STATUS_ERROR_MAX = 2000;

//! DEFAULT_BUCKET: the camera-file bucket the build was configured with (the CMake setting
//! QZ_DEFAULT_BUCKET), replaced by the environment variable QZ_DEFAULT_BUCKET when that is set
//! and not empty.
std::string default_bucket();

//! A text that one thread may replace while others read it: every read sees the old or the new
//! value whole. Copies take the value.
class SharedText {
public:
    SharedText(std::optional<std::string> value = std::nullopt) : value_(std::move(value)) {}
    SharedText(const char* value) : value_(std::string(value)) {}
    SharedText(const SharedText& other) : value_(other.get()) {}
    SharedText& operator=(const SharedText& other);
    std::optional<std::string> get() const;
    void set(std::optional<std::string> value);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
};

class DayRun;

//! The settings of one run; the first four fields have no default.
struct NodeConfig {
    std::string project_id;
    std::string day;
    //! A local recipe file, used instead of the server's.
    std::optional<std::string> recipe_path;
    //! The node's work folder; a leading "~" is the home folder.
    std::string work_dir;
    std::optional<std::string> server;
    //! Fixed bearer token; the agent replaces it (set) when the app renews its token.
    SharedText token;
    //! Absent: <work>/templates.
    std::optional<std::string> templates_dir;
    bool report_to_varnex = true;
    bool deliver_drive = true;
    std::string drive_root = "Dailies";
    bool deliver_vistello = true;
    //! "auto", "cdn" or "s3".
    std::string via = "auto";
    std::shared_ptr<session::NodeSession> session;
    std::optional<std::string> app_version;
    std::string vistello_root = "Dailies";
    std::string bucket = default_bucket();
    std::string region = std::string(DEFAULT_REGION);
    std::optional<std::string> profile;
    std::optional<std::string> project_name;
    //! "auto", "manual" or "skip".
    std::string resolve_mode = "auto";
    bool fetch = true;
    bool deliver = true;
    bool force = false;
    bool require_audio = false;
    bool keep_ocf = false;
    bool verify_size_only = false;
    //! "trust", "deferred" or "full".
    std::string verify_mode = "full";
    std::function<void(DayRun&)> before_finish;
    std::optional<std::vector<fetch::CardCheck>> preverified;
    bool resume = false;
    std::optional<Json> sync_rules;
    std::optional<Json> scene_picks;
    //! Called from several threads at once; must be safe for that.
    std::function<void(const Json&)> on_progress;
    int concurrency = 8;
    int part_size_mib = 64;
    double wait_minutes = 240.0;

    //! The session's current token when there is a session (absent when it holds none), else
    //! `token`; an empty text counts as absent.
    std::optional<std::string> auth_token() const;
    //! part_size_mib × 1,048,576.
    std::uint64_t part_size() const { return std::uint64_t(part_size_mib) * 1048576u; }
};

//! The current UTC time, "2026-10-01T18:04:05+00:00".
std::string _now(const base::Clock& clock = base::system_clock());

//! Writes the value to the path through "<name>.tmp" renamed over it: UTF-8, indent 2, non-ASCII
//! as it is. Throws base::Error when it cannot be written.
void put_local_json(const std::filesystem::path& path, const Json& value);

//! The download transport of the day (the CDN through Varnex), or null for direct S3 reads.
//! The transport reads cfg.auth_token() at each signing request, so `cfg` must outlive it.
//! Throws base::Error "--via cdn necesita --server y --token (Varnex firma las URL)".
std::unique_ptr<fetch::DownloadTransport> make_transport(const NodeConfig& cfg,
                                                         std::shared_ptr<http::Transport> transport = nullptr,
                                                         const base::LogSink& log = {});

//! The S3 client of the camera files and deliveries: keys of the named `profile`, else of the
//! default chain (the environment, then AWS_PROFILE of the shared files; no instance metadata),
//! region `region`, adaptive retries (10), 32 pooled connections, virtual-hosted addressing (or
//! path-style at QZ_S3_ENDPOINT). Throws base::Error "no existe el perfil de AWS '{name}'" for a
//! named profile that neither file holds; with no keys anywhere each request fails with
//! "sin credenciales de AWS".
std::shared_ptr<s3::Client> make_s3(const NodeConfig& cfg);

//! Runs a program to its end, as base::run_process.
using ProcessRunner =
    std::function<base::ProcessResult(const std::vector<std::string>& argv, const base::ProcessOptions& options)>;

//! What remote support needs: {host, node_version, free_gb (left out when unreadable),
//! resolve_open (left out when pgrep cannot start or does not answer within 5 s)}. Never throws.
Json machine_status(const NodeConfig& cfg, const ProcessRunner& runner = {});

//! The record of one run: the day's folders and its report.
class DayRun {
public:
    //! Begins the report (`schema` through `ok`). Throws base::Error "jornada no válida: '{day}'"
    //! or "proyecto no válido: '{name}'" when the day or the project's folder name is not one
    //! safe path segment.
    DayRun(NodeConfig& cfg, Recipe recipe, const base::Clock* clock = nullptr);

    NodeConfig& cfg;
    Recipe recipe;
    std::string project_name;
    std::filesystem::path day_dir, ocf_dir, out_dir, order_path, report_path;
    Json report;
    std::function<void(Json& report)> on_finish;
    std::optional<double> previous_seconds;

    //! Sets the phase; a phase recorded again keeps its place.
    void phase(const std::string& name, Json value);
    void error(const std::string& text);
    //! Sets finished_at, total_seconds, cumulative_seconds (with previous_seconds) and ok, creates
    //! the day folder, writes report_path, calls on_finish; returns the report. Throws what
    //! creating the folder or writing the file throws.
    Json& finish();

private:
    const base::Clock* clock_;
    base::MonoTime started_;
};

//! The project's folder name: cfg.project_name, else the recipe's, else project_id up to its
//! first "-"; empty texts count as absent. Not checked here.
std::string run_project_name(const NodeConfig& cfg, const Recipe& recipe);

//! The operator's rules carrying the file's day-wide `default` (when the rules have none and the
//! file's is a number other than 0, cut to an integer). Never throws.
Json keep_day_default(const std::filesystem::path& sync_fixes_path, const Json& rules);

//! The day's earlier report at `path` (a resumed day's times and render timings): nullopt when
//! the file is missing, unreadable, not JSON or not an object. Never throws.
std::optional<Json> earlier_report(const std::filesystem::path& path);
//! The `renders` list of a report's `resolve` phase; [] when any part is absent or of another kind.
Json earlier_renders(const Json& report);
//! earlier_renders of the report while the renders it describes are still those of the day's
//! out/ folder: the render manifest at `manifest_path` is the one the report was made from
//! (same `total_seconds`). A fresh run cut short clears out/ and leaves no report, so the one
//! on disk then times renders that are gone: []. Never throws.
Json earlier_renders_on_disk(const Json& report, const std::filesystem::path& manifest_path);

//! This run's renders with the times of the run that really rendered them (matched by label in
//! `previous`, the earlier report's resolve renders).
Json carry_renders(const Json& renders, const Json& previous);

//! The file names without extension of the manifest's `rendered_files`, distinct, sorted, at
//! most `limit`.
Json updated_clips(const Json& manifest, std::size_t limit = 60);

//! The render summary of a render manifest: total_seconds, clips, renders, errors, audio.
Json _manifest_summary(const Json& manifest);
//! The sound summary of a manifest's audio_check; {} when empty or absent.
Json _audio_summary(const Json& check);

// --- Status and progress ----------------------------------------------------------------------

//! Posts the day's status (POST {server}/projects/{id}/nimbara/days/{day}/node, 60 s, no
//! redirects); true only for a 200. Sends nothing without server or token, or with
//! report_to_varnex false. `error` is cut to STATUS_ERROR_MAX characters. Never throws.
bool post_node_status(const NodeConfig& cfg, const std::string& day, const std::string& status,
                      const std::optional<Json>& report = std::nullopt,
                      const std::optional<std::string>& error = std::nullopt,
                      std::shared_ptr<http::Transport> transport = nullptr);

//! The errors joined with "; ", cut to STATUS_ERROR_MAX characters: the error of "failed".
std::string status_error(const Json& errors);

struct QueuedDay {
    std::string day;
    std::string source;  //!< "cloud" or "disk"
};

//! The oldest queued day (GET .../nimbara/days/next?host=..., 30 s), renewing the session once on
//! 401 or 403. Throws base::Error "Varnex no respondió la cola ({status})", "la cola de Varnex no
//! es JSON", "Varnex devolvió una jornada no válida: '{day}'", "falta el servidor de Varnex
//! (--server)", http::HttpError when the server cannot be reached.
std::optional<QueuedDay> next_queued(const NodeConfig& cfg, std::shared_ptr<http::Transport> transport = nullptr);
std::optional<std::string> next_queued_day(const NodeConfig& cfg, std::shared_ptr<http::Transport> transport = nullptr);

//! The recipe and, on failure, the error text (with an empty Recipe). Never throws.
std::pair<Recipe, std::optional<std::string>> load_recipe(const NodeConfig& cfg,
                                                          std::shared_ptr<http::Transport> transport = nullptr);

//! Number of render files (.mxf, .mov, .mp4, any case) under the folder; 0 when missing.
int _count_renders(const std::filesystem::path& folder);

//! Total size of the files under the folder, leaving out the folders to skip and everything in
//! them (whole path components: skipping .../REVIEW keeps .../REVIEW2). Throws base::Error when a
//! file's size cannot be read.
std::uint64_t _dir_bytes_skipping(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& skip);

//! The fields an update may carry besides its phase, in the order they are sent.
struct ProgressFields {
    std::optional<std::string> output;
    std::optional<std::int64_t> done;
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> bytes_done;
    std::optional<std::int64_t> bytes_total;
};

struct ReporterOptions {
    std::shared_ptr<http::Transport> transport;
    //! Seconds between posts of one phase and output.
    double every = 15.0;
    const base::Clock* clock = nullptr;  //!< null: the system clock
    base::Sleeper* sleeper = nullptr;    //!< the render count's waits; null: the system sleeper
    ProcessRunner runner;                //!< machine_status's pgrep; empty: base::run_process
};

class ProgressReporter;

//! Bytes of one transfer phase; safe from several threads at once.
class ByteCounter : public std::enable_shared_from_this<ByteCounter> {
public:
    ByteCounter(ProgressReporter& reporter, std::string phase, std::uint64_t total, ProgressFields fields);
    //! Adds the bytes just done and updates.
    void operator()(std::uint64_t bytes);
    //! Sets the total to the bytes really to be done and updates at once (forced).
    void plan(std::uint64_t bytes);
    std::uint64_t done() const { return done_.load(); }
    //! A progress function for the transfers; it holds the counter (made by bytes_counter).
    fetch::Progress progress();

private:
    ProgressReporter& reporter_;
    std::string phase_;
    std::atomic<std::uint64_t> total_;
    ProgressFields fields_;
    std::atomic<std::uint64_t> done_{0};
};

//! The pipeline's progress turned into throttled "processing" posts and calls of on_progress;
//! keeps the last log lines for the server and owns the render-count thread.
class ProgressReporter {
public:
    static constexpr std::size_t RING = 60;
    static constexpr std::size_t POSTED_LINES = 40;
    static constexpr std::size_t ENTRY_MAX = 300;
    static constexpr std::chrono::seconds RENDER_WAIT{5};

    ProgressReporter(const NodeConfig& cfg, std::string day, ReporterOptions options = {});
    //! Stops and joins the render-count thread.
    ~ProgressReporter();
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    //! A log function that keeps each line in the ring ("HH:MM:SS  line", cut to 300 characters)
    //! and passes the message on unchanged.
    base::LogSink tee(base::LogSink log);
    //! Calls on_progress (its failures ignored), then posts unless the same phase and output was
    //! posted less than `every` seconds ago (`force` posts anyway); true when a post was accepted.
    bool update(const std::string& phase, bool force = false, const ProgressFields& fields = {});
    //! A byte counter of the phase (shared, so transfer callbacks may hold it).
    std::shared_ptr<ByteCounter> bytes_counter(const std::string& phase, std::uint64_t total,
                                               ProgressFields fields = {});
    //! Starts the render-count thread "qz-progress" (replacing a running one): every 5 s it
    //! updates "render" for the first output whose folder out/<code>/<shoot_day>/<LABEL> holds
    //! fewer than `clips` renders.
    void watch_renders(const Json& order, const std::filesystem::path& out_dir, int clips);
    //! Ends the render-count thread's wait at once and joins it.
    void stop_renders();
    //! The ring, oldest first.
    std::vector<std::string> lines() const;

private:
    const NodeConfig& cfg_;
    std::string day_;
    ReporterOptions options_;
    const base::Clock* clock_;
    base::Sleeper* sleeper_;

    std::mutex mutex_;  // last_, last_sent_
    std::optional<Json> last_;
    std::optional<base::MonoTime> last_sent_;

    mutable std::mutex lines_mutex_;
    std::deque<std::string> lines_;

    std::mutex watch_mutex_;
    std::jthread watcher_;
};

// --- Queue watcher ----------------------------------------------------------------------------

//! The render step that replaces Resolve's: takes the order's path, gives the render manifest.
using RenderRunner = std::function<Json(const std::filesystem::path& order_path)>;

//! What the watcher hands the day pipeline besides the config.
struct DayRunArgs {
    //! Null: the pipeline makes its own client when it needs one.
    std::shared_ptr<s3::Client> s3;
    RenderRunner runner;
    base::LogSink log;
    fetch::Progress progress;
    std::shared_ptr<http::Transport> transport;
    //! Signalled when the watcher is stopped: the pipeline raises base::Interrupted.
    std::stop_token stop;
    //! Null: the system clock and sleeper.
    const base::Clock* clock = nullptr;
    base::Sleeper* sleeper = nullptr;
};

// --- Day stages -------------------------------------------------------------------------------

//! The sound folder of the delivery tree, and the loose-materials folder inside OCF/.
inline constexpr std::string_view SOUND_DIR = "SONIDO";
inline constexpr std::string_view MATERIALS_DIR = "_materiales";

//! out/<code>/<day label> of the order (code: project_code, else project, else nothing).
//! Throws base::Error "carpeta fuera de out/: {path}" when those names would leave out/.
std::filesystem::path delivery_tree(const Json& order, const DayRun& run);

//! The scene and take of every clip from all its sources, written as the verified scene/take
//! CSV in OCF/_materiales that the render applies; gives the counts of phase scene_take (it
//! records nothing itself). Passes on what probing and writing throw; throws base::Interrupted
//! when `stop` is signalled, before anything is written or said (probes cut short by a stop
//! know nothing of their clips).
Json cross_check_scene_take(const order::DailyOrder& order, DayRun& run, const NodeConfig& cfg,
                            const base::LogSink& log = {}, std::stop_token stop = {});

//! Hard-links (else copies, times and permissions kept) the sound files under the order's
//! audio_dir into SONIDO/ of the delivery tree, leaving out sound of another day and a second
//! file for a destination already staged; records phase sound. Gives the files staged. Throws
//! base::Error when a folder, a link or a copy cannot be made.
int stage_sound(const Json& order, DayRun& run, const base::LogSink& log = {});

//! Copies the set reports of OCF/_materiales and OCF/REPORT(S|ES) into REPORTES/ of the
//! delivery tree; records phase reports. Gives the files copied. Throws as stage_sound.
int stage_reports(const Json& order, DayRun& run, const base::LogSink& log = {});

//! The day's camera report (PDF and CSV in REPORTES/) from art-cmd's export of every ARRI clip;
//! records phase camera_report. Gives the PDF, or nullopt when skipped (no tool, no ARRI clip,
//! no clip readable). Throws what writing the PDF or CSV throws.
std::optional<std::filesystem::path> camera_report(const Json& order, DayRun& run, const NodeConfig& cfg,
                                                   const base::LogSink& log = {});

//! Deletes OCF/ (links never followed) once the day came from the bucket and was delivered,
//! and only when every file in it outside _reports/ (the node's own scene/take CSV aside) is an
//! object of `listed` with the same size; records phase release_ocf. True when deleted. Never
//! throws.
bool release_ocf(const NodeConfig& cfg, DayRun& run, const base::LogSink& log = {},
                 const std::optional<fetch::RemoteDay>& listed = std::nullopt);

//! Total size of the files under the folder (links not followed); a size that cannot be read
//! counts 0. Never throws.
std::uint64_t _dir_bytes(const std::filesystem::path& folder);

// --- Day pipeline -----------------------------------------------------------------------------

//! {problems, review (the server reader's reply or null), hold} of the delivered day: the
//! deterministic counts of the delivery tree, then the server's reader when server and token
//! are set (also with report_to_varnex off). Never throws for a missing reply.
Json _review_delivery(const NodeConfig& cfg, Json& report, DayRun& run,
                      std::shared_ptr<http::Transport> transport = nullptr, const base::LogSink& log = {});

//! The final step, run inside finish: the review of an ok or delivery-only day, `held`, the
//! report written again, and the final status ("held", "done" or "failed"). Throws what
//! writing the report throws.
void _report_final(const NodeConfig& cfg, Json& report, DayRun& run,
                   std::shared_ptr<http::Transport> transport = nullptr, const base::LogSink& log = {});

//! The day pipeline as the watcher runs it: one day (cfg.day, with cfg.fetch set for it) end to
//! end, giving the day report. The node's run_day plugs in here.
using DayRunner = std::function<Json(NodeConfig& cfg, const DayRunArgs& args)>;

//! Processes one shoot day (cfg.day of cfg.project_id) end to end: recipe, camera files from the
//! bucket or OCF/, verification, order, scene and take, render, sound and set reports, camera
//! report, deliveries, release of OCF/, then the day report with its review and final status.
//! Gives the day report, also written to node_report.json. Without args.runner the render job
//! runs (run_auto, or run_manual for resolve_mode "manual"). A stop (args.stop, or
//! base::Interrupted from a stage) passes out as base::Interrupted with no final status.
Json run_day(NodeConfig& cfg, const DayRunArgs& args = {});

struct WatchOptions {
    //! Seconds to wait after an empty queue, a failed query, or the day just run offered again.
    double interval = 60.0;
    //! One pass: one day run, or one empty answer.
    bool once = false;
    std::shared_ptr<s3::Client> s3;
    RenderRunner runner;
    base::LogSink log;
    fetch::Progress progress;
    std::shared_ptr<http::Transport> transport;
    //! Asked once per pass, before the session check; empty: never.
    std::function<bool()> stop;
    //! Null: the system sleeper.
    base::Sleeper* sleeper = nullptr;
    //! Cuts a wait at once (the watcher then returns) and is passed to the running day.
    std::stop_token stop_token;
};

//! Why a watch ended.
enum class WatchEnd {
    done,              //!< `stop` said so, or the one pass of `once` was made
    stopped,           //!< the stop token was signalled
    session_dead,      //!< the session can no longer be renewed
    queue_unreachable  //!< the one pass of `once` could not ask the queue
};

struct WatchResult {
    //! The reports of the days run, in order.
    std::vector<Json> reports;
    WatchEnd end = WatchEnd::done;
};

//! Asks the server for the next queued day of cfg.project_id, runs it through `run_day` and asks
//! again, until `stop` says so, the stop token is signalled or the session dies; gives the
//! reports of the days run and why it ended. Changes cfg.day and cfg.fetch before each run
//! (false for a day from a disk, else cfg.fetch as it was at the start). Throws base::Error "el
//! vigilante necesita --server y --token", and whatever run_day throws (base::Interrupted on a
//! stop).
WatchResult watch_days(NodeConfig& cfg, const DayRunner& run_day, const WatchOptions& options = {});

}  // namespace qz::node
