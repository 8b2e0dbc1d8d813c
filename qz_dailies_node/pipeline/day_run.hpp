#pragma once
// The record of one run: the day's folders under the work folder, its report and the sections
// the report carries over from an earlier run of the same day.
//
//   auto [recipe, error] = load_recipe(cfg);
//   DayRun run(cfg, recipe);                          // <work>/<project>/<day>, report begun
//   run.phase("verify", {{"cards", checks}});
//   const reports::DayReport& report = run.finish();           // <day>/node_report.json
//
// Names that come from outside (the day id, the project's name, the project id's first part)
// become folder names that the pipeline clears and deletes in, so each must be one safe path
// segment.

#include "base/clock.hpp"
#include "base/file_lock.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "qz_dailies_node/analysis/recipe.hpp"
#include "qz_dailies_node/pipeline/reports.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::node::day_run {

using base::Json;
using recipe::Recipe;

//! The operator's sync corrections in the day folder.
inline constexpr std::string_view SYNC_FIXES_FILE = "sync_offsets.json";
inline constexpr std::string_view REPORT_SCHEMA = "varnex.dailies.node_report/1";

//! The file in a day's work or archive folder that holds the folder for one process.
inline constexpr std::string_view DAY_LOCK_FILE = ".qz-day.lock";

//! Another process (or another thread of this one) is working on the day:
//! "la jornada {day} ya la está procesando el proceso {pid}" ("?" for a holder that has not
//! written its pid yet).
class DayBusy : public base::Error {
public:
    DayBusy(std::string_view day, std::string pid);
    const std::string& holder() const { return holder_; }

private:
    std::string holder_;
};

//! The day's lock file is no longer the one this process locked (removed or replaced by hand):
//! another process may hold the day now. "el bloqueo de la jornada {day} ({path}) ya no es el
//! que tomó este proceso (lo borraron o lo cambiaron); se detiene para no escribir a la vez que
//! otro".
class DayLockLost : public base::Error {
public:
    DayLockLost(std::string_view day, const std::filesystem::path& path);
};

//! Holds `folder`, a day's work or archive folder (created when missing), for this process until
//! the lock goes: one writer per day, whatever writes it (an import, local mode, a run, a
//! download, a purge). The thread that holds it may take it again (a local run's day run). The
//! kernel lets go when the process ends, however it ends. Throws DayBusy, and base::Error when
//! the folder cannot be made or its lock file opened.
base::FileLock lock_day(const std::filesystem::path& folder, std::string_view day);

//! Holds a day of the bucket (the storage QZ_S3_ENDPOINT names, however it is spelled
//! (s3::storage_address), bucket, project, day) for this user's fetches, downloads and purges on
//! this machine, wherever their archives and reports lie and whatever their environment: the
//! lock lies in base::private_lock_dir. Throws DayBusy, and base::Error in the operator's
//! language when no private folder for the lock can be had.
base::FileLock lock_bucket_day(std::string_view bucket, std::string_view project_id, std::string_view day);

//! The record of one run: the day's folders and its report.
class DayRun {
public:
    //! Begins the report (`schema` through `ok`) and holds the day folder (lock_day) while the
    //! record lives. Throws base::Error "jornada no válida: '{day}'" or "proyecto no válido:
    //! '{name}'" when the day or the project's folder name is not one safe path segment, and
    //! what lock_day throws.
    DayRun(settings::NodeConfig& cfg, Recipe recipe, const base::Clock* clock = nullptr);

    settings::NodeConfig& cfg;
    Recipe recipe;
    std::string project_name;
    std::filesystem::path day_dir, ocf_dir, out_dir, order_path, report_path;
    reports::DayReport report;
    std::function<void(reports::DayReport& report)> on_finish;
    std::optional<double> previous_seconds;

    //! Sets the phase; a phase recorded again keeps its place.
    void phase(const std::string& name, Json value);
    void error(const std::string& text);
    //! Sets finished_at, total_seconds, cumulative_seconds (with previous_seconds) and ok, creates
    //! the day folder, writes report_path, calls on_finish; returns the report. Throws what
    //! creating the folder or writing the file throws.
    reports::DayReport& finish();
    //! Throws DayLockLost when the day's lock file is no longer the one this record locked; a
    //! long writer asks before each piece of work it starts.
    void check_lock() const;

private:
    const base::Clock* clock_;
    base::MonoTime started_;
    std::optional<base::FileLock> lock_;
};

//! The project's folder name: cfg.project_name, else the recipe's, else project_id up to its
//! first "-"; empty texts count as absent. Not checked here.
std::string run_project_name(const settings::NodeConfig& cfg, const Recipe& recipe);

//! The recipe and, on failure, the error text (with an empty Recipe). Never throws.
std::pair<Recipe, std::optional<std::string>> load_recipe(const settings::NodeConfig& cfg,
                                                          std::shared_ptr<http::Transport> transport = nullptr);

//! The operator's rules carrying the file's day-wide `default` (when the rules have none and the
//! file's is a number other than 0, cut to an integer). Never throws.
Json keep_day_default(const std::filesystem::path& sync_fixes_path, const Json& rules);

//! The day's earlier report at `path` (a resumed day's times and render timings): nullopt when
//! the file is missing, unreadable, not JSON or not an object. Never throws.
std::optional<reports::DayReport> earlier_report(const std::filesystem::path& path);
//! The `renders` list of a report's `resolve` phase; [] when any part is absent or of another kind.
Json earlier_renders(const reports::DayReport& report);
//! earlier_renders of the report while the renders it describes are still those of the day's
//! out/ folder: the render manifest at `manifest_path` is the one the report was made from
//! (same `total_seconds`). A fresh run cut short clears out/ and leaves no report, so the one
//! on disk then times renders that are gone: []. Never throws.
Json earlier_renders_on_disk(const reports::DayReport& report, const std::filesystem::path& manifest_path);

//! This run's renders with the times of the run that really rendered them (matched by label in
//! `previous`, the earlier report's resolve renders).
Json carry_renders(const Json& renders, const Json& previous);

//! What a resumed run rendered again, by the manifest's `rendered_files`.
struct UpdatedClips {
    //! The file names without extension, distinct, sorted, at most `limit`.
    Json names;
    //! The entries, as given, that name no file under the day's out folder (relative ones are
    //! read from it): no render of the day.
    std::vector<std::string> outside;
};
UpdatedClips updated_clips(const Json& manifest, const std::filesystem::path& out_dir, std::size_t limit = 60);

//! Creates the folder and its parents. Throws base::Error "no se pudo crear {folder}: {reason}".
void make_folders(const std::filesystem::path& folder);

//! "['a', 'b']" of the first five: how an error text of the report names what failed.
std::string first_five(const std::vector<std::string>& items);

namespace detail {

//! The render summary of a render manifest: total_seconds, clips, renders, errors, audio.
Json manifest_summary(const Json& manifest);
//! The sound summary of a manifest's audio_check; {} when empty or absent.
Json audio_summary(const Json& check);

}  // namespace detail

}  // namespace qz::node::day_run
