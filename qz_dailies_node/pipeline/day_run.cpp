/*
 * Keeps the record of one shoot day while it is processed, with helpers that load the recipe, lock
 * the day and condense stage results into report sections. Constructing a DayRun checks the names
 * that become folders, sets the day's paths, takes the folder lock and fills in the report's
 * opening fields. Phases and errors are then added to that report, and finish stamps the times,
 * decides ok and writes the JSON. Failures to lock or to create a folder throw, while a recipe
 * that cannot be loaded comes back as text beside an empty Recipe. The helpers that read earlier
 * reports and manifests mostly turn missing or mistyped members into empty values.
 */
#include "qz_dailies_node/pipeline/day_run.hpp"

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/iso_time.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_uploader/s3/curl_client.hpp"
#include "varnex/varnex.hpp"

#include <fmt/format.h>

#include <cstring>
#include <set>

namespace qz::node::day_run {

using reports::DayReport;

namespace fs = std::filesystem;

using settings::absolute_home;
using settings::has_text;
using settings::NODE_VERSION;
using settings::NodeConfig;
using settings::put_local_json;

namespace {

using base::list_or_empty;
using base::member_or_null;
using base::number_or;
using base::round1;
using base::truthy;

}  // namespace

// --- One writer per day ----------------------------------------------------------------------

DayBusy::DayBusy(std::string_view day, std::string pid)
    : base::Error(fmt::format("la jornada {} ya la está procesando el proceso {}", day, pid)),
      holder_(std::move(pid)) {}

// Unlike DayBusy, this means the lock was taken and later its file was removed or replaced, so
// another process could now hold the same day.
DayLockLost::DayLockLost(std::string_view day, const fs::path& path)
    : base::Error(fmt::format("el bloqueo de la jornada {} ({}) ya no es el que tomó este proceso (lo borraron o lo "
                              "cambiaron); se detiene para no escribir a la vez que otro",
                              day, path.string())) {}

// The folder is made first because the lock file lives inside it. A lock held elsewhere becomes
// DayBusy with the holder's text; other errors pass through unchanged.
base::FileLock lock_day(const fs::path& folder, std::string_view day) {
    make_folders(folder);
    try {
        return base::FileLock(folder / std::string(DAY_LOCK_FILE), {.reentrant = true});
    } catch (const base::LockHeld& e) {
        throw DayBusy(day, e.holder_text());
    }
}

// Guards the day in the bucket, which the folder lock cannot do: two runs with different work
// folders take different folder locks but build the same key here. Newlines keep the parts apart,
// so bucket "a" with project "bc" does not give the same key as "ab" with "c".
base::FileLock lock_bucket_day(std::string_view bucket, std::string_view project_id, std::string_view day) {
    // A bucket's name is one only within its storage: the storage address is part of the key,
    // spelled one way however QZ_S3_ENDPOINT spells it.
    const std::string key =
        fmt::format("{}\n{}\n{}\n{}", s3::storage_address(s3::s3_endpoint_from_environment()), bucket, project_id, day);
    fs::path dir;
    try {
        dir = base::private_lock_dir();
    } catch (const base::PrivateDirError& e) {
        // There is no fallback to another folder: the run fails, naming the path and the system's
        // reason.
        throw base::Error(
            i18n::tr("{path} no es una carpeta privada de este usuario y no se puede hacer una en su "
                     "lugar ({why}): los bloqueos de la jornada no se pueden guardar",
                     "{path} is not a private folder of this user and none can be made in its place "
                     "({why}): the day's locks cannot be kept",
                     {{"path", e.path().string()}, {"why", std::strerror(e.error())}}));
    }
    try {
        return base::FileLock(dir / base::lock_name("day", key), {.reentrant = true});
    } catch (const base::LockHeld& e) {
        throw DayBusy(day, e.holder_text());
    }
}

// --- The run record ---------------------------------------------------------------------------

std::string run_project_name(const NodeConfig& cfg, const Recipe& recipe) {
    // The configured name wins, then the recipe's, then the id up to its first hyphen, so
    // "4f1c-9a2e" gives "4f1c". An id without a hyphen is used whole, because find returns npos
    // and substr then takes everything.
    if (has_text(cfg.project_name)) return *cfg.project_name;
    if (!recipe.project_name.empty()) return recipe.project_name;
    return cfg.project_id.substr(0, cfg.project_id.find('-'));
}

DayRun::DayRun(NodeConfig& config, Recipe made_from, const base::Clock* clock)
    : cfg(config), recipe(std::move(made_from)), clock_(clock ? clock : &base::system_clock()) {
    // The day and the project name both become path segments below, so each is checked before any
    // path is built from it. A value such as ".." would otherwise lead out of the work folder. The
    // messages shorten the rejected text.
    if (!base::is_safe_segment(cfg.day))
        throw base::Error(fmt::format("jornada no válida: {}", base::quote_literal(base::shown_cut(cfg.day, 100))));
    project_name = run_project_name(cfg, recipe);
    if (!base::is_safe_segment(project_name))
        throw base::Error(
            fmt::format("proyecto no válido: {}", base::quote_literal(base::shown_cut(project_name, 100))));
    // Durations come from the monotonic clock and the report's timestamps from the wall clock, so
    // setting the system time during a run does not distort total_seconds.
    started_ = clock_->monotonic();
    day_dir = absolute_home(cfg.work_dir) / project_name / cfg.day;
    ocf_dir = day_dir / "OCF";
    out_dir = day_dir / "out";
    order_path = day_dir / "orden.json";
    report_path = day_dir / reports::DAY_REPORT_FILE;
    // Taken before the report is filled in, and it also creates day_dir. If another process holds
    // the day, DayBusy leaves the constructor and no DayRun exists.
    lock_.emplace(lock_day(day_dir, cfg.day));
    report.schema = REPORT_SCHEMA;
    report.node_version = NODE_VERSION;
    report.host = base::host_name();
    report.project_id = cfg.project_id;
    report.project = project_name;
    report.day = cfg.day;
    report.bucket = cfg.bucket;
    report.day_dir = day_dir.string();
    report.started_at = base::now_iso_utc(*clock_, base::IsoPrecision::Second);
}

// Lets a run stop before writing further once its lock file is no longer its own. It does nothing
// when no lock is held.
void DayRun::check_lock() const {
    if (lock_ && !lock_->still_held()) throw DayLockLost(cfg.day, lock_->path());
}

void DayRun::phase(const std::string& name, Json value) {
    report.set_phase(name, std::move(value));
}

// A single text added here is enough to make finish set ok to false.
void DayRun::error(const std::string& text) {
    report.errors.push_back(text);
}

// Closes the report in a fixed order: times, then ok from the errors gathered so far, then the
// file, then on_finish, which therefore runs with the report already on disk. An error added after
// this call is not reflected in ok or in the file. The reference returned is to this DayRun's own
// report.
DayReport& DayRun::finish() {
    report.finished_at = base::now_iso_utc(*clock_, base::IsoPrecision::Second);
    const double total = round1(std::chrono::duration<double>(clock_->monotonic() - started_).count());
    report.total_seconds = total;
    // Adds the earlier runs' time to this one's: 120.0 before and 35.5 now give 155.5. Without an
    // earlier figure the field is left untouched.
    if (previous_seconds) report.cumulative_seconds = round1(*previous_seconds + total);
    report.ok = report.errors.empty();
    std::error_code ec;
    fs::create_directories(day_dir, ec);
    if (ec) throw base::Error(fmt::format("no se pudo crear {}: {}", day_dir.string(), ec.message()));
    put_local_json(report_path, report.to_json());
    if (on_finish) on_finish(report);
    return report;
}

// The second value tells the outcome: nullopt means the recipe is loaded, text means it is not and
// the Recipe is empty. A local recipe file takes precedence, and then neither server nor token is
// needed. Exceptions derived from std::exception become that text instead of leaving the function.
std::pair<Recipe, std::optional<std::string>> load_recipe(const NodeConfig& cfg,
                                                          std::shared_ptr<http::Transport> transport) {
    try {
        if (cfg.recipe_path) return {Recipe::load(*cfg.recipe_path), std::nullopt};
        if (!has_text(cfg.server)) return {Recipe{}, "falta la receta: --recipe archivo.json o --server + --token"};
        if (!cfg.auth_token()) return {Recipe{}, "falta el token de Varnex (--token)"};
        const fs::path templates =
            cfg.templates_dir ? absolute_home(*cfg.templates_dir) : absolute_home(cfg.work_dir) / "templates";
        if (cfg.session) cfg.session->ensure_fresh();
        // The token is looked up inside the lambda, on each call, so that a second read after a
        // refresh uses the renewed one.
        auto read = [&] {
            return Recipe::from_varnex(*cfg.server, cfg.auth_token().value_or(""), cfg.project_id, templates,
                                       cfg.project_name, transport);
        };
        try {
            return {read(), std::nullopt};
        } catch (const varnex::RefusalError& e) {
            // Only a refused session that was then refreshed successfully earns a second read.
            // Anything else is rethrown to the outer catch, as is a failure of the second read, so
            // there is at most one retry.
            if (!e.session_refused() || !cfg.session || !cfg.session->refresh()) throw;
        }
        return {read(), std::nullopt};
    } catch (const std::exception& e) {
        return {Recipe{}, std::string(e.what())};
    }
}

// --- Report sections --------------------------------------------------------------------------

Json keep_day_default(const fs::path& sync_fixes_path, const Json& rules) {
    // A "default" already in the rules is kept, whatever its value. Otherwise the one in the sync
    // fixes file is carried over if it is a nonzero whole number: 3 is copied, 0 is not. Booleans
    // are passed over so that true cannot count as 1. A file that is missing or unreadable leaves
    // the rules as they were.
    Json copy = rules.is_object() ? rules : Json::object();
    if (copy.contains("default")) return copy;
    try {
        const Json file = base::read_json_file(sync_fixes_path);
        if (!file.is_object()) return copy;
        const Json* value = base::find_member(file, "default");
        if (!value) return copy;
        std::optional<std::int64_t> whole;
        if (!value->is_boolean()) whole = base::whole_number(*value);
        if (whole && *whole != 0) copy["default"] = *whole;
    } catch (const std::exception&) {
    }
    return copy;
}

// A missing, unreadable or non-object report gives nullopt, so callers treat a first run and a
// damaged report alike.
std::optional<DayReport> earlier_report(const fs::path& path) {
    try {
        const Json report = base::read_json_file(path);
        if (report.is_object()) return DayReport::from_json(report);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

Json earlier_renders(const DayReport& report) {
    const Json& resolve = report.phase("resolve");
    return resolve.is_object() ? list_or_empty(resolve, "renders") : Json::array();
}

// Gives the earlier renders only if the manifest on disk is the one the report describes, using
// total_seconds as the mark. A report with 812.4 beside a manifest with 812.4 gives its renders;
// beside one with 40.2 it gives an empty array. Exact comparison works as long as the report holds
// the manifest's number unrounded.
Json earlier_renders_on_disk(const DayReport& report, const fs::path& manifest_path) {
    const Json& resolve = report.phase("resolve");
    const Json* reported = resolve.is_object() ? base::find_member(resolve, "total_seconds") : nullptr;
    if (!reported || !reported->is_number()) return Json::array();
    try {
        const Json manifest = base::read_json_file(manifest_path);
        const Json* total = base::find_member(manifest, "total_seconds");
        if (!total || !total->is_number() || total->get<double>() != reported->get<double>()) return Json::array();
    } catch (const std::exception&) {
        return Json::array();
    }
    return earlier_renders(report);
}

// Reused jobs cost no render time in this run, so their time is taken from the earlier render with
// the same label. With 10 jobs, all reused, and 300 s before, the entry shows 300.0 and the
// earlier render_fps. With 4 reused and 120 s now, it shows 420.0 and keeps its own render_fps.
// Entries with nothing reused or no earlier match are copied unchanged, and order is kept.
Json carry_renders(const Json& renders, const Json& previous) {
    Json out = Json::array();
    if (!renders.is_array()) return out;
    for (const Json& render : renders) {
        Json copy = render;
        const Json* earlier = nullptr;
        if (render.is_object() && previous.is_array())
            for (const Json& p : previous)
                if (p.is_object() && p.contains("label") && render.contains("label") && p["label"] == render["label"]) {
                    earlier = &p;
                    break;
                }
        const double reused = render.is_object() ? number_or(base::find_member(render, "reused"), 0) : 0;
        if (earlier && reused != 0) {
            const double jobs = number_or(base::find_member(render, "jobs"), 0);
            // Decides between replacing the time and adding to it: when every job was reused, this
            // run's few seconds are not render time and are dropped.
            const bool all = reused >= jobs;
            const double before = number_or(base::find_member(*earlier, "seconds"), 0);
            const double now = number_or(base::find_member(render, "seconds"), 0);
            copy["seconds"] = round1(all ? before : before + now);
            if (all) copy["render_fps"] = member_or_null(*earlier, "render_fps");
            copy["carried"] = true;
        }
        out.push_back(std::move(copy));
    }
    return out;
}

// Turns the manifest's files into clip names without extension. The set sorts them and merges
// duplicates, so A001.mov and A001.mxf count once, and the limit is applied after sorting. Entries
// outside the out folder are returned as given, and the limit does not apply to them.
UpdatedClips updated_clips(const Json& manifest, const fs::path& out_dir, std::size_t limit) {
    UpdatedClips out;
    const fs::path root = out_dir.lexically_normal();
    std::set<std::string> names;
    for (const Json& file : list_or_empty(manifest, "rendered_files")) {
        if (!file.is_string()) continue;
        const std::string& given = file.get_ref<const std::string&>();
        // A render is one of the day's: under its out folder (a relative entry is read from
        // there), never a file elsewhere that only shares a clip's file name.
        const fs::path path = fs::path(given).is_absolute() ? fs::path(given) : out_dir / given;
        // Normalizing first resolves "..": with /d/out as root, /d/out/../OCF/a.mov becomes
        // ../OCF/a.mov and is turned away. An empty result means the two paths have no relative
        // form, and "." is the out folder itself.
        const fs::path inside = path.lexically_normal().lexically_relative(root);
        if (given.empty() || inside.empty() || *inside.begin() == ".." || inside == ".") {
            out.outside.push_back(given);
            continue;
        }
        names.insert(base::split_ext(path.filename().string()).first);
    }
    out.names = Json::array();
    for (const std::string& name : names) {
        if (out.names.size() >= limit) break;
        out.names.push_back(name);
    }
    return out;
}

// A folder that already exists is not an error, so this can be called repeatedly.
void make_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw base::Error(fmt::format("no se pudo crear {}: {}", folder.string(), ec.message()));
}

// Keeps messages short: seven items show the first five with no sign of the rest, and an empty
// list gives "[]".
std::string first_five(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size() && i < 5; ++i) {
        if (i) out += ", ";
        out += base::quote_literal(items[i]);
    }
    return out + "]";
}

namespace detail {

// Condenses the audio check for the report. No check, or an empty one, gives an empty object,
// which stays distinct from a check that found nothing. Two spellings are accepted: "synced" or
// "full", and "without_audio" or "none"; the first of each pair wins when present, even if empty.
Json audio_summary(const Json& check) {
    if (!check.is_object() || check.empty()) return Json::object();
    double fps = number_or(base::find_member(check, "fps"), 24.0);
    // The rate divides the missing frames below, so zero is replaced by 24. At 24 fps, 36 missing
    // frames are reported as 1.5 seconds.
    if (fps == 0) fps = 24.0;
    auto count_of = [&](std::string_view key) -> std::size_t {
        const Json* v = base::find_member(check, key);
        return v && (v->is_array() || v->is_object()) ? v->size() : 0;
    };
    Json out = Json::object();
    out["clips"] = member_or_null(check, "clips");
    out["audio_files"] = member_or_null(check, "audio_files");
    out["synced"] = check.contains("synced") ? count_of("synced") : count_of("full");
    out["without_audio"] =
        check.contains("without_audio") ? list_or_empty(check, "without_audio") : list_or_empty(check, "none");
    const Json partial = list_or_empty(check, "partial");
    Json partial_names = Json::array();
    Json partial_detail = Json::array();
    for (const Json& p : partial) {
        const Json clip = member_or_null(p, "clip");
        partial_names.push_back(clip);
        const double missing = p.is_object() ? number_or(base::find_member(p, "missing_frames"), 0) : 0;
        partial_detail.push_back(Json{{"clip", clip}, {"missing_seconds", round1(missing / fps)}});
    }
    out["partial"] = partial_names;
    const Json shadowed = list_or_empty(check, "shadowed");
    out["shadowed"] = shadowed;
    Json left_out = Json::array();
    const Json* shadowed_clips = base::find_member(check, "shadowed_clips");
    // Each unused WAV carries the clips it overlaps and a fixed explanation, so that a reader does
    // not mistake it for a clip or a take. A WAV with no entry in "shadowed_clips" gets an empty
    // list.
    for (const Json& wav : shadowed) {
        Json overlaps = Json::array();
        if (shadowed_clips && shadowed_clips->is_object() && wav.is_string())
            if (const Json* v = base::find_member(*shadowed_clips, wav.get<std::string>()); v && v->is_array())
                overlaps = *v;
        left_out.push_back(Json{{"wav", wav},
                                {"overlaps_clips", overlaps},
                                {"meaning",
                                 "WAV no usado para sincronizar: otro WAV cubre mejor esos clips. No es un clip ni "
                                 "una toma; los clips llevan el sonido del otro WAV."}});
    }
    out["wavs_left_out_of_sync"] = left_out;
    out["partial_detail"] = partial_detail;
    out["offspeed"] = list_or_empty(check, "offspeed");
    out["muted"] = list_or_empty(check, "muted");
    out["mos"] = list_or_empty(check, "mos");
    const Json* camera = base::find_member(check, "camera_audio");
    out["camera_audio"] = camera ? base::whole_number(*camera).value_or(0) : 0;
    out["audio_unused"] = list_or_empty(check, "audio_unused");
    out["ok"] = truthy(base::find_member(check, "ok"));
    return out;
}

// Reduces the render manifest to what the report needs: clips and failed jobs become counts, and a
// missing "reused" becomes 0. total_seconds is copied unrounded, which matters wherever this
// summary is stored as the resolve phase, since earlier_renders_on_disk compares it exactly. The
// label, jobs, reused, seconds and render_fps of each render are the members carry_renders reads.
Json manifest_summary(const Json& manifest) {
    Json out = Json::object();
    out["total_seconds"] = member_or_null(manifest, "total_seconds");
    const Json clips = member_or_null(manifest, "clips");
    out["clips"] = clips.is_object() ? clips.size() : 0;
    Json renders = Json::array();
    for (const Json& r : list_or_empty(manifest, "renders")) {
        const Json failed = member_or_null(r, "failed");
        const Json reused = member_or_null(r, "reused");
        renders.push_back(Json{{"label", member_or_null(r, "label")},
                               {"jobs", member_or_null(r, "jobs")},
                               {"reused", reused.is_null() ? Json(0) : reused},
                               {"seconds", member_or_null(r, "seconds")},
                               {"render_fps", member_or_null(r, "render_fps")},
                               {"failed", failed.is_array() ? failed.size() : 0}});
    }
    out["renders"] = renders;
    out["errors"] = list_or_empty(manifest, "errors");
    out["audio"] = audio_summary(member_or_null(manifest, "audio_check"));
    return out;
}

}  // namespace detail

}  // namespace qz::node::day_run
