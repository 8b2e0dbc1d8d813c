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

#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_dailies_node/pipeline/day_pipeline.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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
//! delivered, renders, registered. Throws base::Error "registro de ejecuciones ilegible: {why}"
//! when the registry exists but cannot be read as a JSON object, and "{file}: la ejecución '{key}'
//! no es válida: {why}" for an entry of another shape than the local mode writes.
Json probe_runs(const std::filesystem::path& work_dir, const std::string& project_id = {});

//! The saved decisions of the day ({} when project_id or day is empty, or the registry has no
//! entry with a day_dir for it). Never throws.
Json saved_scene_picks(const std::filesystem::path& work_dir, const std::string& project_id, const std::string& day);

//! The saved decisions of <day_dir>/scene_picks.json with `picks` (null: none) merged in clip by
//! clip: saved clips first in file order, then the new ones. Values that are not objects are
//! dropped. Writes (sorted keys, indent 2, creating the folder) only when there were new picks
//! and the merge differs from what was read. Throws base::Error when the file cannot be written.
Json merge_scene_picks(const std::filesystem::path& day_dir, const Json& picks);

// --- Linking, verifying and registering a day from shuttle disks -------------------------------
//
//   LinkResult linked = link_day(disks, run.ocf_dir, log);
//   Registration reg = register_day(cfg, run.ocf_dir, linked.offload, note, transport, log, linked.sources);
//   DeferredVerifier deferred(fetch::card_dirs(run.ocf_dir), linked.sources, log);
//   deferred.start();
//   cfg.before_finish = [&](DayRun& r) { deferred.apply(r); };
//   ...                                      // the verifier's destructor stops and joins its threads
//
// A card's name is its identity: a name that is not one safe path segment, is not UTF-8 or
// begins with "_" or "." is never linked, and two cards of one name on one disk stop the run;
// the same card on a later disk (the same files by its MHL) is the backup copy and only listed
// in `duplicates`, another card of that name is a problem of the day. Links inside a card are
// never followed, by the linking, the order or the render.

inline constexpr std::string_view REGISTERED_FILE = "registered.json";
//! Card reports of linked cards go to this route; the close to .../nimbara/days/{day}/close.
inline constexpr std::chrono::seconds SERVER_TIMEOUT{120};

//! The settings of a local day, the one place they are made: no fetch from the bucket, no bucket
//! delivery, the OCF kept (it is the operator's disks). run_local applies them itself; a caller
//! that hands the settings on before the run (the agent's runner) applies them first, so what it
//! hands on is what runs.
void make_local_day(settings::NodeConfig& cfg);

//! Time limit of the check that DaVinci Resolve is running.
inline constexpr std::chrono::seconds RESOLVE_CHECK_TIMEOUT{5};

//! What a road checks before it starts a local run.
struct StartChecks {
    //! DaVinci Resolve must be running unless the Resolve mode is "skip": the agent's road asks
    //! for it (App starts the run and the render needs Resolve open); the command line's does not.
    bool resolve_open = false;
};

//! The start checks of `checks` for a run in Resolve mode `resolve_mode`. Resolve counts as
//! running unless `pgrep -x Resolve` answers 1 ("no such process") within RESOLVE_CHECK_TIMEOUT:
//! a check that cannot run or times out never blocks a run. Throws base::Error "DaVinci Resolve
//! no está abierto. Ábrelo y vuelve a procesar." (in the current language) when it is not.
void check_start(settings::ResolveMode resolve_mode, const StartChecks& checks);

//! Each folder "~"-expanded and absolute, later duplicates dropped, order kept.
std::vector<std::filesystem::path> disk_list(const std::vector<std::filesystem::path>& offload);

struct LinkResult {
    std::vector<std::string> cards;
    std::vector<std::string> materials;
    std::string offload;
    std::vector<std::string> offloads;
    //! Card name -> the disk folder it was linked from.
    std::map<std::string, std::string> sources;
    std::vector<std::string> duplicates;
    //! What of the disks could not be read or taken, as the import names it: a disk gone, a
    //! folder that cannot be listed, a material that cannot be opened (importer::unreadable_text),
    //! a card's files beyond its MHL that the import would leave behind (importer::card_extras), a
    //! second card of a name with other files than the first (importer::twin_text), a material
    //! whose name cannot be carried (importer::name_text) or a sound roll still being written
    //! (importer::copy_material). Errors of the run.
    std::vector<std::string> problems;
    //! cards, materials, offload, offloads, sources, duplicates.
    Json as_dict() const;
};

//! Links every card of the disks into ocf_dir (OCF/<card> -> the card's folder, a link already
//! there replaced) and copies the disks' loose materials to ocf_dir/_materiales; what cannot be
//! read goes to `problems`. Throws
//! base::Error "tarjeta {card}: nombre no válido", "tarjeta {card}: repetida en {root} y {other}"
//! (one disk), "OCF/{card} ya existe y no es un enlace: muévelo o usa otra carpeta de trabajo"
//! (nothing is deleted), or what creating links and copies throws.
LinkResult link_day(const std::vector<std::filesystem::path>& offload, const std::filesystem::path& ocf_dir,
                    const base::LogSink& log = {}, std::stop_token stop = {});

struct VerifyByDiskOptions {
    bool size_only = false;
    base::LogSink log;
    fetch::Progress progress;
    std::stop_token stop;
};

//! One check per card folder, the cards of each source disk one after another and the disks at
//! once ("qz-verify…" threads). The first failure of any worker is raised after all have ended.
std::map<std::filesystem::path, fetch::CardCheck> verify_cards_by_disk(
    const std::vector<std::filesystem::path>& dirs, const std::map<std::string, std::string>& sources,
    const VerifyByDiskOptions& options = {});

//! The outcome of registering a day (or re-queuing it on a resume).
struct Registration {
    std::vector<fetch::CardCheck> checks;
    std::vector<std::string> registered;
    bool closed = false;
    std::optional<std::string> status;
    std::vector<std::string> errors;
    bool resumed = false;
    //! cards (dictionary forms), registered, closed, status (when closed), errors, and resumed
    //! only on a resume; reopen_day's form has closed, status, errors, resumed.
    Json as_dict() const;
};

//! The card report "varnex.ingest.card_report/1" of a linked card's check, source "disk".
Json disk_report_from_check(const fetch::CardCheck& check, std::string_view project_id, std::string_view day,
                            std::string_view source_dir);

struct RegisterOptions {
    std::optional<std::string> note;
    std::shared_ptr<http::Transport> transport;
    base::LogSink log;
    //! Card name -> disk folder; a card without one reports the first disk.
    std::map<std::string, std::string> sources;
    fetch::Progress progress;
    std::stop_token stop;
};

//! Verifies the card folders of ocf_dir (size only as the config says), reports each good card
//! and closes the day on the server (nothing sent with report_to_varnex off). Throws
//! http::HttpError when the server cannot be reached, what reading a card throws.
Registration register_day(settings::NodeConfig& cfg, const std::filesystem::path& ocf_dir, const std::string& offload,
                          const RegisterOptions& options = {});

//! Re-queues a resumed day (the close; 200 and 409 count as queued). Throws http::HttpError.
Registration reopen_day(settings::NodeConfig& cfg, const std::optional<std::string>& note = std::nullopt,
                        std::shared_ptr<http::Transport> transport = nullptr, const base::LogSink& log = {});

//! Writes <day>/registered.json: at, offloads, cards, verify_mode, deferred_ok.
void write_registered(const std::filesystem::path& day_dir, const std::vector<std::string>& offloads,
                      const std::vector<fetch::CardCheck>& checks, settings::VerifyMode verify_mode, bool deferred_ok,
                      const base::Clock* clock = nullptr);

//! <day>/registered.json when it is a readable object written for the same disks (compared as
//! sorted lists); nullopt otherwise. Never throws.
std::optional<Json> read_registered(const std::filesystem::path& day_dir, const std::vector<std::string>& offloads);

//! What a resume in `verify_mode` makes of a previous registration.
struct ResumePlan {
    //! The registration is reused: no card is read before the render.
    bool reuse = false;
    //! The deferred check runs again (its earlier run never found every card good).
    bool deferred_again = false;
};

//! A "full" resume reuses only digests ("full", or `deferred_ok`); a "deferred" one reuses any
//! and checks again unless the digests were proved; a "trust" one reuses any.
ResumePlan resume_plan(const std::optional<Json>& registered, settings::VerifyMode verify_mode);

//! The calling thread's disk I/O moved to the idle class (ioprio_set); true when that worked.
bool throttle_this_thread_io();

struct DeferredOptions {
    //! Told each block read (from the verifying threads); what it throws fails that card.
    fetch::Progress progress;
    //! How each thread lowers its I/O priority; unset: throttle_this_thread_io.
    std::function<bool()> throttle;
};

//! The full-digest check of the cards in the background while the render runs: one thread
//! "qz-verify-deferred" per source disk, the disk whose cards the render reaches last first.
//! The owner stops and joins the threads (stop(), or the destructor) on every path.
class DeferredVerifier {
public:
    DeferredVerifier(std::vector<std::filesystem::path> dirs, std::map<std::string, std::string> sources,
                     base::LogSink log = {}, DeferredOptions options = {});
    ~DeferredVerifier();
    DeferredVerifier(const DeferredVerifier&) = delete;
    DeferredVerifier& operator=(const DeferredVerifier&) = delete;

    void start();
    //! Waits for every thread, records the phase verify_deferred in the run (cards, ok, seconds)
    //! with a day error per failed card, sets deferred_ok in <day>/registered.json when every card
    //! is good; true when every card is good. A card no thread finished (a failure, a stop) is a
    //! failed check carrying the reason.
    bool apply(day_run::DayRun& run);
    //! Asks the threads to stop between blocks and joins them.
    void stop();

private:
    std::vector<std::filesystem::path> dirs_;
    std::map<std::string, std::string> sources_;
    base::LogSink log_;
    DeferredOptions options_;
    std::chrono::steady_clock::time_point started_;
    std::mutex mutex_;  // results_, log calls
    std::map<std::filesystem::path, fetch::CardCheck> results_;
    std::atomic<int> running_{0};
    std::vector<std::jthread> threads_;
};

//! A day processed from the operator's disks: links the cards under OCF/, registers and closes
//! the day on the server when there is one (verifying the cards, or deferring the check in mode
//! "deferred"), then runs the day pipeline with fetch, bucket delivery and release off. Gives
//! one of the four result shapes; the registry entry of the run is kept up to date. What of the
//! disks could not be read (LinkResult::problems) ends the run without force like a failed
//! registration, before anything is sent: {ok false, errors, seconds}. A work folder inside one
//! of the disks' day folders ends it before anything is recorded (importer::work_inside_day).
//!
//! `cfg` is left as a local day (fetch, deliver off, keep_ocf on, the mode normalised, the
//! registration's checks as `preverified`); its `before_finish` is put back as it was, since the
//! background check it pointed to has been stopped and joined by then, whichever way the run
//! ended. A stop (args.stop) throws base::Interrupted and closes the entry with ok false, as does
//! any failure of the pipeline; other failures while linking or registering leave it open.
reports::LocalResult run_local(settings::NodeConfig& cfg, const std::vector<std::filesystem::path>& offload,
                               const std::optional<std::string>& note = std::nullopt,
                               const day_pipeline::DayRunArgs& args = {});

}  // namespace qz::node::local
