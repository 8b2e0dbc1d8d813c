/*
 * Runs one shoot day from camera files to delivered renders and keeps a JSON report of it. run_day
 * drives a DayPipeline through recipe, fetch and verification, order, scene and take, render,
 * reports and deliveries; a step that cannot go on records an error in the DayRun and the run
 * finishes early. DayRun::finish derives the outcome from the recorded errors, writes the report
 * and calls the hook that reviews the delivery and tells the server. ProgressReporter posts
 * throttled progress meanwhile, from the pipeline and from its render-watching thread. watch_days
 * polls the server's queue and hands each day it gets to a runner, one at a time.
 */
#include "qz_dailies_node/pipeline/node.hpp"

#include "base/host.hpp"
#include "base/iso_time.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"
#include "qz_dailies_node/analysis/arri_meta.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/precheck.hpp"
#include "qz_dailies_node/analysis/review.hpp"
#include "qz_dailies_node/analysis/scene_take.hpp"
#include "qz_dailies_node/analysis/wav_date.hpp"
#include "qz_dailies_node/pipeline/cdn.hpp"
#include "qz_dailies_node/pipeline/deliver.hpp"
#include "qz_dailies_node/pipeline/deliver_drive.hpp"
#include "qz_dailies_node/pipeline/deliver_vistello.hpp"
#include "qz_dailies_node/pipeline/local.hpp"
#include "qz_dailies_node/render/runner.hpp"
#include "qz_uploader/s3/aws_profile.hpp"
#include "qz_uploader/s3/curl_client.hpp"
#include "qz_uploader/s3/sigv4.hpp"
#include "qz_uploader/varnex.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <typeinfo>

#ifndef QZ_DEFAULT_BUCKET
// A build may define its own value for this; at run time a non-empty environment variable of the
// same name still goes first, see default_bucket.
#define QZ_DEFAULT_BUCKET "qz-ingest"
#endif

namespace qz::node {

namespace fs = std::filesystem;
namespace varnex = uploader::varnex;
namespace runner = render_job::runner;
using i18n::tr;

namespace {

// One decimal is the precision of the times and sizes the report shows: 12.34 becomes 12.3. Sums
// such as the cumulative seconds are rounded again after adding, so floating-point tails do not
// reach the JSON.
double round1(double value) {
    return base::round_to(value, 1);
}

// A number of the JSON value, else the fallback.
double number_or(const Json* value, double fallback) {
    // A stored 0 is a number and is returned as it is; the fallback covers an absent member, null,
    // a text or a boolean. A caller that divides by the result has to handle the zero itself, as
    // _audio_summary does with the frame rate.
    return value && value->is_number() ? value->get<double>() : fallback;
}

// Returns a copy, so the result can be looped over after the object it came from is gone. An
// absent key, a value of another type and a non-object parent all end as [], which lets callers
// chain lookups in manifests and reports without testing each level.
Json list_or_empty(const Json& object, std::string_view key) {
    if (!object.is_object()) return Json::array();
    const Json* v = base::find_member(object, key);
    return v && v->is_array() ? *v : Json::array();
}

// An absent member and a stored null look the same to the caller. The result is a copy and a
// non-object parent is accepted, so the lookup also works on list entries of an unexpected type.
Json member_or_null(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const Json* v = base::find_member(object, key);
    return v ? *v : Json(nullptr);
}

// A value read as a yes or no: false, 0, "", [], {} and null are no.
bool truthy(const Json* value) {
    // find_member's null pointer for an absent member counts as no, so its result can be passed on
    // unchecked.
    if (!value || value->is_null()) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    if (value->is_string() || value->is_array() || value->is_object()) return !value->empty();
    return false;
}

bool has_text(const std::optional<std::string>& value) {
    return value && !value->empty();
}

// The normalisation is purely lexical: "/a/b/../c" becomes "/a/c" without asking the disk, so
// links are not resolved and the path need not exist. When no absolute form can be made, the
// expanded path is used as it is. within relies on both of its paths having this form, because it
// compares them component by component.
fs::path absolute_home(const std::string& path) {
    std::error_code ec;
    fs::path expanded = base::expand_user(path);
    fs::path abs = fs::absolute(expanded, ec);
    return (ec ? expanded : abs).lexically_normal();
}

bool is_render_file(const fs::path& path) {
    const std::string ext = base::ascii_lower(path.extension().string());
    return ext == ".mxf" || ext == ".mov" || ext == ".mp4";
}

}  // namespace

// --- Settings ---------------------------------------------------------------------------------

std::string default_bucket() {
    // An environment variable that is set but empty counts as unset, so it cannot leave the node
    // with a nameless bucket.
    if (const char* set = std::getenv("QZ_DEFAULT_BUCKET"); set && *set) return set;
    return QZ_DEFAULT_BUCKET;
}

// The other object's value is copied out under its own lock and stored under this one's, so the
// two locks are not held together. Two threads assigning a = b and b = a at once therefore cannot
// deadlock.
SharedText& SharedText::operator=(const SharedText& other) {
    if (this != &other) set(other.get());
    return *this;
}

// Gives a copy made under the lock. A reference would let a concurrent set change the text while
// the caller reads it.
std::optional<std::string> SharedText::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void SharedText::set(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
}

// A session, when there is one, is the sole source: if it has no token the fixed one is not tried.
// An empty text counts as no token. Callers ask again for each request instead of keeping the
// value, which is how a token renewed by the session reaches the next request.
std::optional<std::string> NodeConfig::auth_token() const {
    std::optional<std::string> value = session ? session->token() : token.get();
    if (!has_text(value)) return std::nullopt;
    return value;
}

std::string _now(const base::Clock& clock) {
    return base::format_iso_utc(clock.now(), base::IsoPrecision::Second);
}

void put_local_json(const fs::path& path, const Json& value) {
    base::write_json_atomic(path, value, {.indent = 2});
}

// A null result is a valid answer and means that the download goes straight to S3;
// fetch_and_verify then records "s3" as the route. Apart from "s3" and "cdn", any value of via,
// including an empty one, behaves as "auto": signed URLs when there is a server and a token,
// otherwise S3 with a notice about its cost.
std::unique_ptr<fetch::DownloadTransport> make_transport(const NodeConfig& cfg,
                                                         std::shared_ptr<http::Transport> transport,
                                                         const base::LogSink& log) {
    const std::string via = base::ascii_lower(cfg.via.empty() ? "auto" : cfg.via);
    if (via == "s3") return nullptr;
    const auto token = cfg.auth_token();
    if (has_text(cfg.server) && token) {
        // The token provider holds cfg by reference and reads the token anew at each call, so that
        // a long download can go on after the session renews it. The config must therefore outlive
        // the transport.
        cdn::CdnOptions options{
            .transport = std::move(transport), .concurrency = cfg.concurrency, .log = log, .token_provider = [&cfg] {
                return cfg.auth_token();
            }};
        return std::make_unique<cdn::CdnTransport>(*cfg.server, *token, cfg.project_id, cfg.day, std::move(options));
    }
    // An explicit "cdn" fails here instead of falling through to S3, since the fallback is billed
    // and the operator asked for the other route.
    if (via == "cdn") throw base::Error("--via cdn necesita --server y --token (Varnex firma las URL)");
    if (log)
        log(tr("Sin sesión de Varnex: la bajada va por S3 directo (egreso facturado por GB)",
               "No Varnex session: downloading straight from S3 (egress billed per GB)"));
    return nullptr;
}

// A named profile that does not exist fails at once. Having no keys does not: the client is still
// built and the error comes from the credentials callback when the client first asks for them. A
// client can thus be made before it is known whether any request will be sent.
std::shared_ptr<s3::Client> make_s3(const NodeConfig& cfg) {
    const s3::EnvLookup env = s3::process_environment();
    std::optional<s3::AwsCredentials> keys;
    if (has_text(cfg.profile)) {
        s3::ProfileLookup found = s3::find_profile(*cfg.profile, env);
        if (!found.found)
            throw base::Error(fmt::format("no existe el perfil de AWS {}", base::quote_literal(*cfg.profile)));
        keys = found.keys;
    } else {
        keys = s3::default_chain(env);
    }
    // The callback owns a copy of the keys, so the client does not depend on this function's
    // locals or on the config's lifetime.
    s3::ClientConfig config{.region = cfg.region,
                            .credentials = [keys]() -> s3::AwsCredentials {
                                if (!keys)
                                    throw base::Error(
                                        "sin credenciales de AWS: define AWS_ACCESS_KEY_ID y "
                                        "AWS_SECRET_ACCESS_KEY, o un perfil en ~/.aws/credentials");
                                return *keys;
                            },
                            .endpoint = s3::s3_endpoint_from_environment(),
                            .max_pool_connections = 32};
    return std::make_shared<s3::CurlClient>(std::move(config));
}

// Each reading is taken on its own and left out when it fails, so an absent field means unknown.
// resolve_open is false when pgrep ended with any exit code but 0, and absent when it timed out or
// could not be started.
Json machine_status(const NodeConfig& cfg, const ProcessRunner& runner) {
    Json out = Json::object();
    out["host"] = base::host_name();
    out["node_version"] = has_text(cfg.app_version) ? *cfg.app_version : std::string(NODE_VERSION);
    struct statvfs fs_info {};
    const std::string work = absolute_home(cfg.work_dir).string();
    // Uses the blocks open to ordinary users, not the ones reserved for root, in decimal
    // gigabytes: 250,000,000 blocks of 4096 bytes are 1.024e12 bytes and give 1024.0. If the work
    // folder does not exist statvfs fails and the field is omitted.
    if (::statvfs(work.c_str(), &fs_info) == 0)
        out["free_gb"] = round1(double(fs_info.f_bavail) * double(fs_info.f_frsize) / 1e9);
    try {
        // By its absolute path: a folder early on PATH cannot put another program in its place.
        const std::string pgrep = base::find_program("pgrep").value_or(fs::path("pgrep")).string();
        const std::vector<std::string> argv = {pgrep, "-x", "Resolve"};
        const base::ProcessOptions options{.timeout = PGREP_TIMEOUT};
        const base::ProcessResult r = runner ? runner(argv, options) : base::run_process(argv, options);
        if (!r.timed_out) out["resolve_open"] = r.exit_code == 0;
    } catch (const std::exception&) {
    }
    return out;
}

// --- The run record ---------------------------------------------------------------------------

std::string run_project_name(const NodeConfig& cfg, const Recipe& recipe) {
    // The settings win over the recipe, and the project id is the last resort, cut at its first
    // hyphen: "p1-summer" gives "p1". Without a hyphen find returns npos and substr keeps the
    // whole id. The name becomes a folder, so the DayRun constructor checks the result.
    if (has_text(cfg.project_name)) return *cfg.project_name;
    if (!recipe.project_name.empty()) return recipe.project_name;
    return cfg.project_id.substr(0, cfg.project_id.find('-'));
}

// The day and the project name become folders below the work folder, so both are checked before
// any path is built from them; a value holding a separator would otherwise place the day
// elsewhere. Durations come from the monotonic clock, which a change of the system time does not
// disturb, and the timestamps in the report from the wall clock.
DayRun::DayRun(NodeConfig& config, Recipe made_from, const base::Clock* clock)
    : cfg(config), recipe(std::move(made_from)), clock_(clock ? clock : &base::system_clock()) {
    if (!base::is_safe_segment(cfg.day))
        throw base::Error(fmt::format("jornada no válida: {}", base::quote_literal(cfg.day)));
    project_name = run_project_name(cfg, recipe);
    if (!base::is_safe_segment(project_name))
        throw base::Error(fmt::format("proyecto no válido: {}", base::quote_literal(project_name)));
    started_ = clock_->monotonic();
    day_dir = absolute_home(cfg.work_dir) / project_name / cfg.day;
    ocf_dir = day_dir / "OCF";
    out_dir = day_dir / "out";
    order_path = day_dir / "orden.json";
    report_path = day_dir / "node_report.json";
    report = Json::object();
    report["schema"] = REPORT_SCHEMA;
    report["node_version"] = NODE_VERSION;
    report["host"] = base::host_name();
    report["project_id"] = cfg.project_id;
    report["project"] = project_name;
    report["day"] = cfg.day;
    report["bucket"] = cfg.bucket;
    report["day_dir"] = day_dir.string();
    report["started_at"] = _now(*clock_);
    report["phases"] = Json::object();
    report["errors"] = Json::array();
    // The report counts as failed until finish works out the result from the recorded errors.
    report["ok"] = false;
}

// Recording a name again replaces its earlier value. The delivery steps use this when they fail:
// their catch block writes a phase with zero counts over whatever was there.
void DayRun::phase(const std::string& name, Json value) {
    report["phases"][name] = std::move(value);
}

// Recording an error does not stop the run; the caller decides that. One entry is enough to make
// the day not ok and to keep release_ocf from deleting the camera files. The opening words matter
// too, because _report_final tells delivery failures from others by their prefix.
void DayRun::error(const std::string& text) {
    report["errors"].push_back(text);
}

// The order matters: times and ok are set first, then the report is written, then the hook runs,
// so a report is on disk even if the hook fails. The hook may change the report and has to write
// it again itself. Meant to be called once per run, since each call runs the hook and with it the
// notice to the server.
Json& DayRun::finish() {
    report["finished_at"] = _now(*clock_);
    const double total = round1(std::chrono::duration<double>(clock_->monotonic() - started_).count());
    report["total_seconds"] = total;
    // Written on a resume, even when the earlier time was unknown and taken as 0. With 120.0 s
    // before and 30.5 s now, total_seconds is 30.5 and cumulative_seconds 150.5.
    if (previous_seconds) report["cumulative_seconds"] = round1(*previous_seconds + total);
    report["ok"] = report["errors"].empty();
    std::error_code ec;
    fs::create_directories(day_dir, ec);
    if (ec) throw base::Error(fmt::format("no se pudo crear {}: {}", day_dir.string(), ec.message()));
    put_local_json(report_path, report);
    if (on_finish) on_finish(report);
    return report;
}

// --- Report sections --------------------------------------------------------------------------

Json keep_day_default(const fs::path& sync_fixes_path, const Json& rules) {
    // The caller replaces the corrections file with the result, so a day-wide offset already in it
    // would be lost whenever the new rules do not name one. With 2 in the file and rules without
    // "default", the result carries 2. Rules that do hold the key keep their own value, so an
    // explicit 0 clears the offset.
    Json copy = rules.is_object() ? rules : Json::object();
    if (copy.contains("default")) return copy;
    try {
        const Json file = base::read_json_file(sync_fixes_path);
        if (!file.is_object()) return copy;
        const Json* value = base::find_member(file, "default");
        if (!value) return copy;
        std::optional<std::int64_t> whole;
        if (!value->is_boolean()) whole = base::whole_number(*value);
        // A boolean, a fraction or a zero in the file is not carried over; a zero offset shifts
        // nothing, so leaving it out means the same.
        if (whole && *whole != 0) copy["default"] = *whole;
    } catch (const std::exception&) {
    }
    return copy;
}

// A report that cannot be read, is not JSON or is not an object is treated like none. The pipeline
// then resumes with an empty earlier report instead of failing the day over a damaged file.
std::optional<Json> earlier_report(const fs::path& path) {
    try {
        Json report = base::read_json_file(path);
        if (report.is_object()) return report;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Reads phases.resolve.renders and checks the type at each level, because the report comes from
// disk and may have stopped before the render phase. Any gap gives [].
Json earlier_renders(const Json& report) {
    const Json* phases = base::find_member(report, "phases");
    const Json* resolve = phases && phases->is_object() ? base::find_member(*phases, "resolve") : nullptr;
    return resolve && resolve->is_object() ? list_or_empty(*resolve, "renders") : Json::array();
}

// Tells whether the earlier report and the manifest on disk describe the same render by comparing
// their total_seconds. _manifest_summary copies that number unchanged into the report, so exact
// equality is the right test: 412.3 in both gives the earlier renders, while a manifest that now
// says 97.0 gives []. Without a number on either side nothing is carried.
Json earlier_renders_on_disk(const Json& report, const fs::path& manifest_path) {
    const Json* phases = base::find_member(report, "phases");
    const Json* resolve = phases && phases->is_object() ? base::find_member(*phases, "resolve") : nullptr;
    const Json* reported = resolve && resolve->is_object() ? base::find_member(*resolve, "total_seconds") : nullptr;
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

// On a resume, a render that reused finished files shows little time of its own, so the earlier
// run's time is brought in by label. With 300.0 s before, 10 of 10 jobs reused shows 300.0 and the
// earlier fps; 6 of 10 reused with 120 s now shows 420.0 and keeps this run's fps. The list keeps
// its order and length, and the first earlier entry with the label counts.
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
        // With nothing reused the output was rendered anew and its own figures already tell the
        // whole story, so the entry passes through unmarked.
        if (earlier && reused != 0) {
            const double jobs = number_or(base::find_member(render, "jobs"), 0);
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

// The set makes one entry of a clip rendered to several outputs: "EDIT/A001.mxf" and
// "REVIEW/A001.mp4" both reduce to "A001". The limit is applied after sorting, so a long list is
// cut at its alphabetical end and the result does not depend on render order.
Json updated_clips(const Json& manifest, std::size_t limit) {
    std::set<std::string> names;
    for (const Json& file : list_or_empty(manifest, "rendered_files")) {
        if (!file.is_string()) continue;
        const std::string name = fs::path(file.get<std::string>()).filename().string();
        names.insert(base::split_ext(name).first);
    }
    Json out = Json::array();
    for (const std::string& name : names) {
        if (out.size() >= limit) break;
        out.push_back(name);
    }
    return out;
}

// Accepts two spellings of the audio check: "synced" and "without_audio", or "full" and "none"
// when the former are absent. An absent or empty check gives {}, which render takes as nothing to
// report, so no audio line is logged for it.
Json _audio_summary(const Json& check) {
    if (!check.is_object() || check.empty()) return Json::object();
    double fps = number_or(base::find_member(check, "fps"), 24.0);
    // The frame rate divides the missing frames below, so a stored zero is replaced by the same 24
    // used when the field is absent.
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
        // Frames become seconds at the rate of the check: 36 missing frames at 24 fps are 1.5 s.
        // The names and the details are filled in the same pass, so both lists have the same clips
        // in the same order.
        partial_detail.push_back(Json{{"clip", clip}, {"missing_seconds", round1(missing / fps)}});
    }
    out["partial"] = partial_names;
    const Json shadowed = list_or_empty(check, "shadowed");
    out["shadowed"] = shadowed;
    Json left_out = Json::array();
    const Json* shadowed_clips = base::find_member(check, "shadowed_clips");
    // Every sound file left out of the sync gets an entry with the clips it overlaps, or an empty
    // list when the check does not say. The fixed sentence travels with it so that a reader of the
    // report does not take the file for a clip or a take.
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
    // A value that is not a whole number counts as 0 clips with camera audio.
    out["camera_audio"] = camera ? base::whole_number(*camera).value_or(0) : 0;
    out["audio_unused"] = list_or_empty(check, "audio_unused");
    out["ok"] = truthy(base::find_member(check, "ok"));
    return out;
}

// Reduces the render job's manifest to what the report keeps: the clips as a count, and the failed
// files of each render as a count. An absent "reused" becomes 0. render then merges the result
// into its phase and turns the errors into errors of the day.
Json _manifest_summary(const Json& manifest) {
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
    out["audio"] = _audio_summary(member_or_null(manifest, "audio_check"));
    return out;
}

// --- Status and queue -------------------------------------------------------------------------

std::string status_error(const Json& errors) {
    // Cuts by code points and not by bytes, so the limit cannot split an accented letter and leave
    // invalid UTF-8 in the request. Entries that are not texts are written as JSON.
    std::string joined;
    if (errors.is_array())
        for (const Json& e : errors) {
            if (!joined.empty()) joined += "; ";
            joined += e.is_string() ? e.get<std::string>() : base::dump_json(e);
        }
    return base::cut_code_points(joined, STATUS_ERROR_MAX);
}

// Telling the server must not be able to break a day, so every std::exception, from a bad route
// segment to a failed connection, becomes false. False also means that nothing was sent because
// there is no server, no token or reporting is off; callers that word a failure message test those
// conditions first. Success is status 200 alone.
bool post_node_status(const NodeConfig& cfg, const std::string& day, const std::string& status,
                      const std::optional<Json>& report, const std::optional<std::string>& error,
                      std::shared_ptr<http::Transport> transport) {
    try {
        const auto token = cfg.auth_token();
        if (!has_text(cfg.server) || !token || !cfg.report_to_varnex) return false;
        const std::string route =
            fmt::format("/projects/{}/nimbara/days/{}/node", varnex::route_segment(cfg.project_id, "project id"),
                        varnex::route_segment(day, "day"));
        Json body = Json::object();
        body["status"] = status;
        body["host"] = base::host_name();
        body["report"] = report && report->is_object() ? *report : Json::object();
        body["error"] = error ? Json(base::cut_code_points(*error, STATUS_ERROR_MAX)) : Json(nullptr);
        varnex::Client client(*cfg.server, std::move(transport));
        const http::Response r = client.post(route, body, {.timeout = STATUS_TIMEOUT, .token = *token});
        return r.status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

// No day in the queue gives nullopt, while a refused or unreadable answer throws. watch_days needs
// the difference, because a single pass has to tell an empty queue from one it could not reach.
std::optional<QueuedDay> next_queued(const NodeConfig& cfg, std::shared_ptr<http::Transport> transport) {
    if (!has_text(cfg.server)) throw base::Error("falta el servidor de Varnex (--server)");
    const std::string route =
        fmt::format("/projects/{}/nimbara/days/next?host={}", varnex::route_segment(cfg.project_id, "project id"),
                    s3::uri_encode(base::host_name()));
    varnex::Client client(*cfg.server, std::move(transport));
    auto ask = [&] { return client.get(route, {.timeout = QUEUE_TIMEOUT, .token = cfg.auth_token().value_or("")}); };
    http::Response r = ask();
    // A refused token gets one more try after the session has been renewed. ask reads the token at
    // each call, so the second request carries the new one; a second refusal falls through to the
    // error below.
    if ((r.status == 401 || r.status == 403) && cfg.session && cfg.session->refresh()) r = ask();
    if (r.status != 200) throw base::Error(fmt::format("Varnex no respondió la cola ({})", r.status));
    Json answer;
    try {
        answer = base::parse_json(r.body);
    } catch (const std::exception&) {
        throw base::Error("la cola de Varnex no es JSON");
    }
    if (!answer.is_object()) return std::nullopt;
    const Json* day = base::find_member(answer, "day");
    if (!day || !day->is_string() || day->get<std::string>().empty()) return std::nullopt;
    const std::string id = day->get<std::string>();
    // The id comes from the network and will name a folder under the work folder, so it is checked
    // before it leaves this function.
    if (!base::is_safe_segment(id))
        throw base::Error(fmt::format("Varnex devolvió una jornada no válida: {}", base::quote_literal(id)));
    const Json* source = base::find_member(answer, "source");
    std::string from = source && source->is_string() ? source->get<std::string>() : "";
    return QueuedDay{id, from.empty() ? "cloud" : from};
}

std::optional<std::string> next_queued_day(const NodeConfig& cfg, std::shared_ptr<http::Transport> transport) {
    auto queued = next_queued(cfg, std::move(transport));
    if (!queued) return std::nullopt;
    return queued->day;
}

// Failures come back as text in the second member next to an empty recipe, not as an exception, so
// that the pipeline can still create its DayRun and write a report that says why. A recipe file
// goes first and needs neither server nor token.
std::pair<Recipe, std::optional<std::string>> load_recipe(const NodeConfig& cfg,
                                                          std::shared_ptr<http::Transport> transport) {
    try {
        if (cfg.recipe_path) return {Recipe::load(*cfg.recipe_path), std::nullopt};
        if (!has_text(cfg.server)) return {Recipe{}, "falta la receta: --recipe archivo.json o --server + --token"};
        if (!cfg.auth_token()) return {Recipe{}, "falta el token de Varnex (--token)"};
        const fs::path templates =
            cfg.templates_dir ? absolute_home(*cfg.templates_dir) : absolute_home(cfg.work_dir) / "templates";
        // Renewing before the first read avoids most refusals; the retry below covers a token that
        // the server rejects all the same.
        if (cfg.session) cfg.session->ensure_fresh();
        auto read = [&] {
            // The transport is passed on, not moved, because this function may run twice.
            return Recipe::from_varnex(*cfg.server, cfg.auth_token().value_or(""), cfg.project_id, templates,
                                       cfg.project_name, transport);
        };
        try {
            return {read(), std::nullopt};
        } catch (const std::exception& e) {
            const std::string text = e.what();
            // The status is recognised in the exception's text, as "(401" or "(403". Whatever
            // changes the wording of that message has to keep this form, or an expired session is
            // no longer renewed here.
            const bool refused = text.find("(401") != std::string::npos || text.find("(403") != std::string::npos;
            // The rethrow goes to the outer catch, which turns it into the returned text. The
            // second read is outside the inner try, so there is a single retry.
            if (!refused || !cfg.session || !cfg.session->refresh()) throw;
        }
        return {read(), std::nullopt};
    } catch (const std::exception& e) {
        return {Recipe{}, std::string(e.what())};
    }
}

// --- Folder counts ----------------------------------------------------------------------------

int _count_renders(const fs::path& folder) {
    // Counts by extension alone, at any depth, so a file the renderer has opened but not finished
    // is already counted. Progress can be one clip ahead of what is complete.
    int count = 0;
    for (const fs::path& file : base::walk_files(folder))
        if (is_render_file(file)) ++count;
    return count;
}

namespace {

// True when `path` is `root` or lies under it, compared component by component.
bool within(const fs::path& root, const fs::path& path) {
    // Whole components are compared, so "/a/b" contains "/a/b/c" but not "/a/bc", which a
    // comparison of text prefixes would accept.
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing "/" gives an empty last component
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

}  // namespace

// Sums the files below the folder without entering the ones in `skip`. A folder or size that
// cannot be read throws, so the total is never silently too small; _dir_bytes makes the opposite
// choice and ignores what it cannot read.
std::uint64_t _dir_bytes_skipping(const fs::path& folder, const std::vector<fs::path>& skip) {
    std::vector<fs::path> skipped;
    for (const fs::path& s : skip) skipped.push_back(absolute_home(s.string()));
    std::uint64_t total = 0;
    base::WalkOptions options;
    options.on_error = [](const fs::path& path, const std::error_code& ec) {
        throw base::Error(fmt::format("no se pudo leer {}: {}", path.string(), ec.message()));
    };
    base::walk(absolute_home(folder.string()), options, [&](base::WalkFolder& here) {
        std::erase_if(here.folders, [&](const std::string& name) {
            const fs::path path = here.path / name;
            // Names erased from here.folders are not walked, which drops a skipped folder with its
            // whole content. The test applies to subfolders: a skip entry that names a file, or
            // the starting folder itself, removes nothing.
            return std::any_of(skipped.begin(), skipped.end(), [&](const fs::path& s) { return within(s, path); });
        });
        for (const std::string& name : here.files) {
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(here.path / name, ec);
            if (ec)
                throw base::Error(
                    fmt::format("no se pudo leer el tamaño de {}: {}", (here.path / name).string(), ec.message()));
            total += size;
        }
    });
    return total;
}

// --- Progress ---------------------------------------------------------------------------------

ByteCounter::ByteCounter(ProgressReporter& reporter, std::string phase, std::uint64_t total, ProgressFields fields)
    : reporter_(reporter), phase_(std::move(phase)), total_(total), fields_(std::move(fields)) {}

// Called from several transfer threads at once. fetch_add returns the sum before this block, so
// adding the block gives this call's own total without a second read that another thread could
// have changed. The fields are copied for each call, and the update is not forced, so the reporter
// decides whether this block leads to a post.
void ByteCounter::operator()(std::uint64_t bytes) {
    const std::uint64_t now = done_.fetch_add(bytes) + bytes;
    ProgressFields f = fields_;
    f.bytes_done = std::int64_t(now);
    f.bytes_total = std::int64_t(total_.load());
    reporter_.update(phase_, false, f);
}

// The size of a delivery is known once its files have been compared with what is already there, so
// counters start with total 0 and get the real one here. The update is forced so that the new
// total shows without waiting for the next interval.
void ByteCounter::plan(std::uint64_t bytes) {
    total_.store(bytes);
    ProgressFields f = fields_;
    f.bytes_done = std::int64_t(done_.load());
    f.bytes_total = std::int64_t(bytes);
    reporter_.update(phase_, true, f);
}

// The returned function shares ownership of the counter, so transfer threads can go on calling it
// after the step has dropped its own pointer. shared_from_this needs an object already held by a
// shared_ptr, which is how bytes_counter makes it. The reporter is held by plain reference and
// must outlive both.
fetch::Progress ByteCounter::progress() {
    return [self = shared_from_this()](std::uint64_t bytes) { (*self)(bytes); };
}

ProgressReporter::ProgressReporter(const NodeConfig& cfg, std::string day, ReporterOptions options)
    : cfg_(cfg),
      day_(std::move(day)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &base::system_clock()),
      sleeper_(options_.sleeper ? options_.sleeper : &base::system_sleeper()) {}

// The watching thread uses this object's members, so it is joined before any of them is destroyed.
ProgressReporter::~ProgressReporter() {
    stop_renders();
}

// Gives a sink that keeps the message for the progress posts and then hands it on. The sink refers
// to this reporter, which must outlive it.
base::LogSink ProgressReporter::tee(base::LogSink log) {
    return [this, log = std::move(log)](std::string_view message) {
        const std::time_t t = std::chrono::system_clock::to_time_t(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock_->now()));
        // localtime_r fills a buffer of the caller's own; localtime shares one between threads,
        // and this sink may be called from several.
        std::tm local{};
        ::localtime_r(&t, &local);
        const std::string stamp = fmt::format("{:02}:{:02}:{:02}  ", local.tm_hour, local.tm_min, local.tm_sec);
        {
            std::lock_guard lock(lines_mutex_);
            // A message of several lines becomes several entries with the same stamp, such as
            // "14:03:09  ", so that the limits on entry length and ring size hold per line shown.
            // The length limit includes the stamp. Once the ring is full the oldest entries go
            // first.
            std::size_t start = 0;
            while (true) {
                const std::size_t end = message.find('\n', start);
                const std::string_view line =
                    message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
                lines_.push_back(base::cut_code_points(stamp + std::string(line), ENTRY_MAX));
                while (lines_.size() > RING) lines_.pop_front();
                if (end == std::string_view::npos) break;
                start = end + 1;
            }
        }
        // The caller's sink gets the message unstamped and after the lock is released, so a slow
        // sink does not hold up lines() or other threads that log.
        if (log) log(message);
    };
}

std::vector<std::string> ProgressReporter::lines() const {
    std::lock_guard lock(lines_mutex_);
    return {lines_.begin(), lines_.end()};
}

// The local callback hears of every call; the throttle below is for posts to the server. What the
// callback throws is dropped, since a fault in a display must not stop a transfer. The result is
// true when the server accepted a post and false when the update was held back or the post failed.
bool ProgressReporter::update(const std::string& phase, bool force, const ProgressFields& fields) {
    Json progress = Json::object();
    progress["phase"] = phase;
    if (fields.output) progress["output"] = *fields.output;
    if (fields.done) progress["done"] = *fields.done;
    if (fields.total) progress["total"] = *fields.total;
    if (fields.bytes_done) progress["bytes_done"] = *fields.bytes_done;
    if (fields.bytes_total) progress["bytes_total"] = *fields.bytes_total;
    if (cfg_.on_progress) try {
            cfg_.on_progress(Json(progress));
        } catch (...) {
        }
    {
        std::lock_guard lock(mutex_);
        const base::MonoTime now = clock_->monotonic();
        // A new phase or output is posted at once, while changed counts alone wait for the
        // interval. With an interval of 10 s, calls at 0, 4 and 10 s in the same phase and output
        // post the first and the third.
        const bool same = last_ && (*last_)["phase"] == progress["phase"] &&
                          member_or_null(*last_, "output") == member_or_null(progress, "output");
        if (!force && same && last_sent_ && std::chrono::duration<double>(now - *last_sent_).count() < options_.every)
            return false;
        // The time is taken before the post, under the lock, so two threads arriving together
        // cannot both send, and a failed post also uses up the interval. The lock is released
        // before the machine check and the request, which may take seconds.
        last_ = progress;
        last_sent_ = now;
    }
    progress["updated_at"] = _now(*clock_);
    const std::vector<std::string> ring = lines();
    Json log = Json::array();
    // Starts so that the newest POSTED_LINES entries are sent. The comparison comes before the
    // subtraction because the sizes are unsigned: with fewer lines than the limit the difference
    // would wrap to a huge index.
    for (std::size_t i = ring.size() > POSTED_LINES ? ring.size() - POSTED_LINES : 0; i < ring.size(); ++i)
        log.push_back(ring[i]);
    progress["log"] = std::move(log);
    progress["machine"] = machine_status(cfg_, options_.runner);
    return post_node_status(cfg_, day_, "processing", Json{{"progress", progress}}, std::nullopt, options_.transport);
}

std::shared_ptr<ByteCounter> ProgressReporter::bytes_counter(const std::string& phase, std::uint64_t total,
                                                             ProgressFields fields) {
    return std::make_shared<ByteCounter>(*this, phase, total, std::move(fields));
}

// Counts finished renders on disk while the render job runs, because that job gives no progress of
// its own to this class. A second call replaces the earlier thread. Joining under watch_mutex_
// cannot deadlock, since the thread itself takes the other two locks at most.
void ProgressReporter::watch_renders(const Json& order, const fs::path& out_dir, int clips) {
    std::lock_guard lock(watch_mutex_);
    if (watcher_.joinable()) {
        watcher_.request_stop();
        watcher_.join();
    }
    std::string code;
    for (const char* key : {"project_code", "project"})
        if (const Json* v = base::find_member(order, key); v && v->is_string() && !v->get<std::string>().empty()) {
            code = v->get<std::string>();
            break;
        }
    const Json* day = base::find_member(order, "shoot_day");
    const std::string shoot_day = day && day->is_string() ? day->get<std::string>() : "";
    std::vector<std::string> labels;
    for (const Json& output : list_or_empty(order, "outputs")) {
        const Json label = member_or_null(output, "label");
        if (label.is_string()) labels.push_back(label.get<std::string>());
    }
    // The thread gets copies of what it needs from the order, so the caller may change or drop the
    // order while it runs; the reporter itself is used through `this`.
    watcher_ = std::jthread([this, out_dir, code, shoot_day, labels, clips](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "qz-progress");
        // The wait comes first, so nothing is reported for a render shorter than RENDER_WAIT. A
        // stop request also ends the sleep, so stop_renders waits for at most the pass in
        // progress.
        while (sleeper_->sleep_for(RENDER_WAIT, stop) && !stop.stop_requested()) {
            for (const std::string& label : labels) {
                // Names from the order that are not one segment would leave the out folder.
                if (!base::is_safe_segment(label) || (!code.empty() && !base::is_safe_segment(code)) ||
                    (!shoot_day.empty() && !base::is_safe_segment(shoot_day)))
                    continue;
                const int done = _count_renders(out_dir / code / shoot_day / base::ascii_upper(label));
                // The first output with files still to come is taken as the one being rendered.
                // With 40 clips, 40 files in the first output and 12 in the second, the update
                // says 12 of 40 for the second. When no output is short of files nothing is sent.
                if (done < clips) {
                    update("render", false, {.output = label, .done = done, .total = clips});
                    break;
                }
            }
        }
    });
}

// Can be called when nothing is being watched or a second time. Because it joins, no late "render"
// update can arrive after it returns and overwrite the phase that follows.
void ProgressReporter::stop_renders() {
    std::lock_guard lock(watch_mutex_);
    if (watcher_.joinable()) {
        watcher_.request_stop();
        watcher_.join();
    }
}

// --- Queue watcher ----------------------------------------------------------------------------

WatchResult watch_days(NodeConfig& cfg, const DayRunner& run_day, const WatchOptions& options) {
    // Asks for queued days and runs them one after another until told to stop, the session dies
    // or, with `once`, a single pass is over. It sets cfg.day and cfg.fetch for each day, so the
    // config must not be shared with another run meanwhile. An exception from the runner is not
    // caught here and ends the watch.
    if (!has_text(cfg.server) || !cfg.auth_token()) throw base::Error("el vigilante necesita --server y --token");
    const auto say = [&](const std::string& line) {
        if (options.log) options.log(line);
    };
    base::Sleeper& sleeper = options.sleeper ? *options.sleeper : base::system_sleeper();
    // A negative interval is raised to 0; fractions are kept, so 2.5 s is 2,500,000 microseconds.
    const auto interval = std::chrono::microseconds(std::int64_t(std::max(0.0, options.interval) * 1e6));
    say(tr("Vigilando jornadas de {project} en {server} cada {s} s.",
           "Watching for shoot days of {project} on {server} every {s} s.",
           {{"project", cfg.project_id}, {"server", *cfg.server}, {"s", std::int64_t(options.interval)}}));
    // Remembers the configured choice, since a day from disk switches the fetch off in the config
    // and the next day from the bucket needs it back.
    const bool fetch_default = cfg.fetch;
    bool idle = false;
    std::optional<std::string> last_run;
    WatchResult result;
    std::vector<Json>& reports = result.reports;

    // True when the watcher is to end before its next query or run.
    const auto ending = [&] {
        if (options.stop_token.stop_requested()) {
            result.end = WatchEnd::stopped;
            return true;
        }
        // The caller's own stop function ends the loop without changing result.end; the stop token
        // and a dead session set an outcome of their own.
        if (options.stop && options.stop()) return true;
        if (cfg.session && cfg.session->dead()) {
            std::string reason = cfg.session->dead_reason();
            if (reason.empty()) reason = "sesión de Varnex caída";
            say(tr("El vigilante se detiene: {reason}", "The watcher is stopping: {reason}", {{"reason", reason}}));
            result.end = WatchEnd::session_dead;
            return true;
        }
        return false;
    };
    // A wait cut short by the stop token.
    const auto wait = [&] {
        if (sleeper.sleep_for(interval, options.stop_token)) return true;
        result.end = WatchEnd::stopped;
        return false;
    };

    // The day just run, offered again, waits one interval and is then run without asking again.
    std::optional<QueuedDay> held;
    while (!ending()) {
        // Takes the held day and clears it in one step, so it runs once and the queue is asked
        // again afterwards. Example: A runs and the queue answers A again; A is held for one
        // interval, then runs without a query, because a held day skips the comparison with
        // last_run below.
        std::optional<QueuedDay> queued = std::exchange(held, std::nullopt);
        if (!queued) {
            bool asked = true;
            try {
                queued = next_queued(cfg, options.transport);
            } catch (const std::exception& e) {
                // A failed query is handled like an empty queue and tried again after the
                // interval, so a network cut does not end the watch. With `once` there is no next
                // try, and the result says that the queue could not be reached.
                say(tr("No se pudo consultar la cola: {exc}", "Could not query the queue: {exc}", {{"exc", e.what()}}));
                asked = false;
            }
            if (!queued) {
                // Announced once per idle stretch; the flag is cleared when a day is about to run.
                if (!idle) {
                    say(tr("Sin jornadas en cola. Esperando.", "No shoot days in the queue. Waiting."));
                    idle = true;
                }
                if (options.once) {
                    if (!asked) result.end = WatchEnd::queue_unreachable;
                    break;
                }
                if (!wait()) break;
                continue;
            }
            // Its status not accepted, or not reported at all: rendering it back to back would
            // never end, so it waits its turn like an empty queue.
            if (last_run && *last_run == queued->day) {
                held = std::move(queued);
                if (!wait()) break;
                continue;
            }
        }
        idle = false;
        const bool from_disk = queued->source == "disk";
        say(tr("Jornada en cola: {day}", "Queued shoot day: {day}", {{"day", queued->day}}) +
            (from_disk ? tr(" (origen: disco)", " (source: disk)") : std::string()));
        cfg.day = queued->day;
        cfg.fetch = from_disk ? false : fetch_default;
        // The stop token is passed on, so a stop also reaches into the running day and not just
        // the waits between days.
        reports.push_back(run_day(cfg, DayRunArgs{.s3 = options.s3,
                                                  .runner = options.runner,
                                                  .log = options.log,
                                                  .progress = options.progress,
                                                  .transport = options.transport,
                                                  .stop = options.stop_token}));
        last_run = queued->day;
        if (options.once) break;
    }
    // A session that died during the last pass ends the watch as surely as one found dead.
    if (result.end == WatchEnd::done && cfg.session && cfg.session->dead()) result.end = WatchEnd::session_dead;
    return result;
}

}  // namespace qz::node

// --- Day stages -------------------------------------------------------------------------------

namespace qz::node {

namespace {

// An absent key and a value that is not a text both give "", so callers have one case to test. A
// non-object parent is accepted as well.
std::string text_of(const Json& object, std::string_view key) {
    const Json* v = object.is_object() ? base::find_member(object, key) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The order's code: project_code, else project, else `fallback`.
std::string order_code(const Json& order, const std::string& fallback = {}) {
    // An empty project_code does not count as set; the search goes on to "project".
    // ProgressReporter::watch_renders picks its code by the same order, and the two have to agree
    // for it to look in the folder the renders go to.
    for (const char* key : {"project_code", "project"})
        if (std::string v = text_of(order, key); !v.empty()) return v;
    return fallback;
}

// "['a', 'b']" of the first five.
std::string first_five(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size() && i < 5; ++i) {
        if (i) out += ", ";
        out += base::quote_literal(items[i]);
    }
    return out + "]";
}

std::string lower_ext(const fs::path& path) {
    return base::ascii_lower(base::split_ext(path.filename().string()).second);
}

void make_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw base::Error(fmt::format("no se pudo crear {}: {}", folder.string(), ec.message()));
}

// Replaces `dest` (never written through a link) with a copy of `src` carrying its times and
// permission bits.
void copy_keeping_times(const fs::path& src, const fs::path& dest) {
    std::error_code ec;
    // A link at the destination is removed first. copy_file follows links, so the copy would
    // otherwise overwrite the file the link points to.
    if (fs::is_symlink(fs::symlink_status(dest, ec))) fs::remove(dest, ec);
    fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) throw base::Error(fmt::format("no se pudo copiar {} a {}: {}", src.string(), dest.string(), ec.message()));
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0)
        throw base::Error(fmt::format("no se pudo leer {}: {}", src.string(), std::strerror(errno)));
    // The times are set after the copy, because writing the data changes them. stat follows a link
    // at the source, so the values are those of the real file. The mask keeps the permission bits
    // and drops the file type: mode 0100644 becomes 0644.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, dest.c_str(), times, 0) != 0 || ::chmod(dest.c_str(), st.st_mode & 07777) != 0)
        throw base::Error(
            fmt::format("no se pudo copiar {} a {}: {}", src.string(), dest.string(), std::strerror(errno)));
}

std::uint64_t size_of(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) throw base::Error(fmt::format("no se pudo leer el tamaño de {}: {}", path.string(), ec.message()));
    return size;
}

// The files of a walk that follows folder links (each folder once), hidden names and ascmhl
// folders left out, sorted, whose lower-cased extension is one of `extensions`.
std::vector<fs::path> linked_walk(const fs::path& root, const std::vector<std::string_view>& extensions) {
    std::vector<fs::path> out;
    // Following links is needed because the cards of a day processed from disks are links under
    // OCF/; a plain walk would find nothing behind them. A folder that cannot be read throws, so
    // it is not mistaken for one without sound or reports.
    base::WalkOptions options{.follow_links = true};
    options.on_error = [](const fs::path& path, const std::error_code& ec) {
        throw base::Error(fmt::format("no se pudo leer {}: {}", path.string(), ec.message()));
    };
    base::walk(root, options, [&](base::WalkFolder& here) {
        std::erase(here.folders, "ascmhl");
        for (const std::string& name : here.files) {
            const std::string ext = lower_ext(name);
            if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end())
                out.push_back(here.path / name);
        }
    });
    return out;
}

// The kind of a failure, as a short name ("ExportError", "filesystem_error").
std::string kind_name(const std::exception& e) {
    // typeid on a reference to a polymorphic type gives the object's real class, not
    // std::exception. __cxa_demangle allocates its result with malloc, hence free and not delete;
    // free also accepts the null of a failed call, in which case the raw name is used. Cutting
    // after the last "::" drops the namespaces.
    int status = 0;
    const char* mangled = typeid(e).name();
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    if (const auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
    return name;
}

}  // namespace

// The folder of the day inside out/, where the sound and the reports are staged: code "P1" and day
// "DAY03" give out/P1/DAY03. An empty part is left out, and with both empty it is out/ itself. The
// names come from the order, so a path that would leave out/ is refused.
fs::path delivery_tree(const Json& order, const DayRun& run) {
    std::string rel = order_code(order);
    const std::string day = text_of(order, "shoot_day");
    if (!day.empty()) rel += (rel.empty() ? "" : "/") + day;
    if (rel.empty()) return run.out_dir;
    auto inside = base::contained_path(run.out_dir, rel);
    if (!inside) throw base::Error(fmt::format("carpeta fuera de out/: {}", (run.out_dir / rel).string()));
    return *inside;
}

// Combines what clips, sound files, camera rows and script rows say about each clip's scene and
// take, applies the operator's picks on top, and writes the outcome as a CSV among the day's
// materials. Returns the counts for the report. A throw other than a stop does not end the day:
// run logs it and goes on to the render.
Json cross_check_scene_take(const order::DailyOrder& order, DayRun& run, const NodeConfig& cfg,
                            const base::LogSink& log, std::stop_token stop) {
    const auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    const std::vector<fs::path> video = order.video_files();
    if (video.empty()) return Json{{"clips", 0}};
    order::DailyOrder copy = order;
    std::vector<fs::path> audio = copy.audio_files();
    // Looks at the folder names above the file, without regard to case, and not at the file name
    // itself, so a sound file is dropped when any folder on its path is in AUDIO_SKIP_DIRS.
    std::erase_if(audio, [](const fs::path& wav) {
        for (const fs::path& part : wav.parent_path()) {
            const std::string name = base::ascii_lower(part.string());
            if (std::find(precheck::AUDIO_SKIP_DIRS.begin(), precheck::AUDIO_SKIP_DIRS.end(), name) !=
                precheck::AUDIO_SKIP_DIRS.end())
                return true;
        }
        return false;
    });
    // The precheck runs first because the frame rate it finds is the one used to probe the clips
    // and the sound files below; 24 is what it is given to start from.
    const precheck::Precheck pre = precheck::run_precheck(video, audio, 24.0, double(order.accuracy_frames()));
    std::vector<precheck::ClipInfo> clips;
    for (const fs::path& path : video) {
        // Probing opens a file at a time and a day can hold many, so a stop is looked for before
        // each one.
        base::throw_if_stopped(stop);
        clips.push_back(precheck::probe_clip(path, pre.fps));
    }
    std::vector<precheck::WavInfo> wavs;
    for (const fs::path& path : audio) {
        base::throw_if_stopped(stop);
        wavs.push_back(precheck::probe_wav(path, pre.fps));
    }
    base::throw_if_stopped(stop);
    const auto sources = scene_take::gather_sources(clips, wavs, pre, scene_take::load_camera_rows({run.ocf_dir}),
                                                    scene_take::load_script_rows({run.ocf_dir}));
    // Merging also saves new picks in the day folder. A later run without picks passes null and
    // still gets the earlier decisions, so the operator does not have to repeat them.
    const Json picks = local::merge_scene_picks(run.day_dir, cfg.scene_picks ? *cfg.scene_picks : Json(nullptr));
    std::vector<scene_take::Resolution> decisions;
    for (const auto& s : sources) {
        const Json* pick = picks.is_object() ? base::find_member(picks, s.clip) : nullptr;
        decisions.push_back(scene_take::apply_pick(scene_take::resolve(s), pick ? *pick : Json(nullptr)));
    }
    std::string code = !order.project_code.empty() ? order.project_code : order.project;
    // The code becomes part of a file name, so an empty one or one that is not a single path
    // segment is replaced by a fixed prefix. The suffix stays the same in either case, and
    // bucket_bytes recognises the file by it.
    if (code.empty() || !base::is_safe_segment(code)) code = "QZ";
    const fs::path csv = run.ocf_dir / MATERIALS_DIR / (code + std::string(order::VERIFIED_CSV_SUFFIX));
    const std::size_t rows = scene_take::write_verified_csv(csv, decisions, clips);
    for (const std::string& line : scene_take::describe(decisions)) say(line);

    Json out = Json::object();
    out["clips"] = decisions.size();
    out["csv_rows"] = rows;
    Json undecided = Json::array();
    for (const auto& d : decisions) {
        const Json* n = base::find_member(out, d.status);
        // Counts under the status's own name, starting from 0 when it first appears: two undecided
        // clips give "undecided": 2. A status that does not occur has no key.
        out[d.status] = (n ? n->get<std::int64_t>() : 0) + 1;
        if (d.status == "undecided") undecided.push_back(d.clip);
    }
    out["undecided_clips"] = undecided;
    return out;
}

// Places the day's sound files in the delivery tree, so that the deliveries send them with the
// renders. It has to run after the render step, which may clear out/. An order without a sound
// folder, or one that is not on disk, is normal and gives 0.
int stage_sound(const Json& order, DayRun& run, const base::LogSink& log) {
    const auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    const std::string audio_dir = text_of(order, "audio_dir");
    std::error_code ec;
    if (audio_dir.empty() || !fs::is_directory(audio_dir, ec)) return 0;
    const fs::path source(audio_dir);
    std::vector<fs::path> files = linked_walk(source, {".wav", ".bwf"});

    // Files recorded on another day are reported with their dates and left out below. The set
    // gives each date once and in order.
    const base::OrderedMap<std::string> other = wav_date::other_day_wavs(files);
    if (!other.empty()) {
        std::set<std::string> dates;
        for (const auto& [path, date] : other) dates.insert(date);
        std::string joined;
        for (const std::string& d : dates) joined += (joined.empty() ? "" : ", ") + d;
        say(tr("  {n} WAV grabados otro día ({dates}) no van con los dailies",
               "  {n} WAV recorded on another day ({dates}) do not go with the dailies",
               {{"n", other.size()}, {"dates", joined}}));
    }

    const fs::path sound_dir = delivery_tree(order, run) / SOUND_DIR;
    std::map<fs::path, std::string> staged;  // destination -> the source's relative path
    std::uint64_t bytes = 0;
    for (const fs::path& file : files) {
        if (other.contains(file.string())) continue;
        fs::path rel = file.lexically_relative(source);
        // Sound found among the loose materials loses that first folder:
        // MATERIALS_DIR/ROLL1/T01.wav is staged as ROLL1/T01.wav, so the delivery does not show
        // the node's internal layout.
        if (rel.begin() != rel.end() && *rel.begin() == MATERIALS_DIR) {
            fs::path rest;
            for (auto it = std::next(rel.begin()); it != rel.end(); ++it) rest /= *it;
            rel = rest;
        }
        const fs::path dest = sound_dir / rel;
        const std::string shown = file.lexically_relative(source).generic_string();
        // Dropping the materials folder can make two sources meet at one destination. The first in
        // walk order stays and the second is named in the log, so neither replaces the other
        // unnoticed.
        if (auto earlier = staged.find(dest); earlier != staged.end()) {
            say(tr("  {path}: mismo destino en SONIDO que {other}; no se copia",
                   "  {path}: same SONIDO destination as {other}; not staged",
                   {{"path", shown}, {"other", earlier->second}}));
            continue;
        }
        make_folders(dest.parent_path());
        // A hard link cannot be made over an existing name, so what an earlier run left is removed
        // first; a name that does not exist is not an error for remove. This takes away the staged
        // name alone and leaves the original's data untouched.
        fs::remove(dest, ec);
        if (ec) throw base::Error(fmt::format("no se pudo reemplazar {}: {}", dest.string(), ec.message()));
        // A link to a link would keep only the link: the file itself is linked.
        const fs::path real = fs::canonical(file, ec);
        if (ec) throw base::Error(fmt::format("no se pudo leer {}: {}", file.string(), ec.message()));
        // A hard link needs no extra space and no copying time. It shares its data with the
        // original, so a staged file must be replaced and not edited in place, or the camera-side
        // original changes with it.
        fs::create_hard_link(real, dest, ec);
        if (ec) {
            const int e = ec.value();
            // These are the cases in which the file system cannot make the link: another volume,
            // links not permitted or not supported, or too many links on the file. They fall back
            // to a copy; any other error, such as a full disk, ends the stage.
            if (e != EXDEV && e != EPERM && e != EOPNOTSUPP && e != EMLINK && e != ENOSYS)
                throw base::Error(
                    fmt::format("no se pudo enlazar {} en {}: {}", file.string(), dest.string(), ec.message()));
            copy_keeping_times(real, dest);
        }
        bytes += size_of(dest);
        staged.emplace(dest, shown);
    }
    // The phase exists in the report when at least one file was staged, so its absence means the
    // day had no sound to send.
    if (!staged.empty()) {
        run.phase("sound", Json{{"files", staged.size()}, {"bytes", bytes}, {"path", sound_dir.string()}});
        say(tr("  Sonido: {n} archivo(s) del sonidista ({gb:.2f} GB) van con los dailies",
               "  Sound: {n} file(s) from the sound mixer ({gb:.2f} GB) go with the dailies",
               {{"n", staged.size()}, {"gb", double(bytes) / 1e9}}));
    }
    return int(staged.size());
}

// Copies the set's documents of the kinds in REPORT_EXT into the delivery tree, keeping the
// subfolders they had below their source folder. The source folders are optional and one that does
// not exist is passed over. As with the sound, it belongs after the render and before the
// deliveries.
int stage_reports(const Json& order, DayRun& run, const base::LogSink& log) {
    std::vector<fs::path> sources = {run.ocf_dir / MATERIALS_DIR};
    for (const char* name : {"REPORT", "REPORTS", "REPORTES"}) sources.push_back(run.ocf_dir / name);
    const fs::path dest_dir = delivery_tree(order, run) / REPORTS_DIR;
    const std::vector<std::string_view> kinds(REPORT_EXT.begin(), REPORT_EXT.end());
    int files = 0;
    std::uint64_t bytes = 0;
    for (const fs::path& source : sources) {
        std::error_code ec;
        if (!fs::is_directory(source, ec)) continue;
        for (const fs::path& file : linked_walk(source, kinds)) {
            const fs::path dest = dest_dir / file.lexically_relative(source);
            make_folders(dest.parent_path());
            copy_keeping_times(file, dest);
            bytes += size_of(dest);
            ++files;
        }
    }
    if (files > 0) {
        run.phase("reports", Json{{"files", files}, {"bytes", bytes}, {"path", dest_dir.string()}});
        if (log)
            log(tr("  Reportes del set: {n} archivo(s) van con los dailies en {dir}/",
                   "  Set reports: {n} file(s) go with the dailies in {dir}/",
                   {{"n", files}, {"dir", std::string(REPORTS_DIR)}}));
    }
    return files;
}

// Builds a PDF and a CSV from the metadata of the ARRI clips. No tool, no such clips or no
// readable clip is not an error of the day: the phase is marked skipped with its reason and the
// result is nullopt. The clips come from the order on disk, so write_order must have run before.
std::optional<fs::path> camera_report(const Json& order, DayRun& run, const NodeConfig& cfg, const base::LogSink& log) {
    const auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    const auto started = std::chrono::steady_clock::now();
    const auto tool = arri_meta::find_art_cmd(absolute_home(cfg.work_dir));
    if (!tool) {
        run.phase("camera_report", Json{{"skipped", true}, {"reason", "art-cmd no está instalado"}});
        say(tr("  Reporte de cámara omitido: ARRI Reference Tool (art-cmd) no está instalado",
               "  Camera report skipped: ARRI Reference Tool (art-cmd) is not installed"));
        return std::nullopt;
    }
    const order::DailyOrder loaded = order::DailyOrder::load(run.order_path);
    std::vector<fs::path> clips;
    for (const fs::path& clip : loaded.video_files())
        if (arri_meta::is_arri_clip(clip)) clips.push_back(clip);
    if (clips.empty()) {
        run.phase("camera_report", Json{{"skipped", true}, {"reason", "sin clips ARRI"}});
        return std::nullopt;
    }
    std::vector<arri_meta::ClipMeta> summaries;
    std::vector<std::string> failed;
    for (const fs::path& clip : clips) {
        try {
            // The per-clip JSON goes to meta/ beside out/, which keeps it out of the deliveries.
            const fs::path output = run.day_dir / "meta" / (base::split_ext(clip.filename().string()).first + ".json");
            const Json meta = arri_meta::export_clip_metadata(*tool, clip, output);
            summaries.push_back(arri_meta::summarize(meta, loaded.shoot_day));
        } catch (const base::Interrupted&) {
            throw;
        } catch (const std::exception& e) {
            failed.push_back(clip.filename().string() + ": " + e.what());
        }
    }
    if (summaries.empty()) {
        // Every clip either gave a summary or added an entry to `failed`, and there was at least
        // one clip, so with no summaries failed.front() exists.
        run.phase("camera_report",
                  Json{{"skipped", true}, {"reason", "art-cmd no pudo leer ningún clip"}, {"failed", failed}});
        say(tr("  Reporte de cámara omitido: art-cmd no pudo leer ningún clip ({first})",
               "  Camera report skipped: art-cmd could not read any clip ({first})", {{"first", failed.front()}}));
        return std::nullopt;
    }
    const std::string code = order_code(order);
    const std::string day = text_of(order, "shoot_day");
    // Code "P1" and day "DAY03" give P1_DAY03_camara for both files; without a code the name
    // starts with the day.
    const std::string stem = code.empty() ? day + "_camara" : code + "_" + day + "_camara";
    const fs::path dest_dir = delivery_tree(order, run) / REPORTS_DIR;
    std::string project = text_of(order, "project");
    if (project.empty()) project = code.empty() ? cfg.project_id : code;
    const fs::path pdf = arri_meta::write_day_report_pdf(dest_dir / (stem + ".pdf"), summaries, project, day);
    const fs::path csv = arri_meta::write_day_csv(dest_dir / (stem + ".csv"), summaries);
    const double seconds = round1(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    run.phase("camera_report", Json{{"clips", summaries.size()},
                                    {"failed", failed},
                                    {"pdf", pdf.string()},
                                    {"csv", csv.string()},
                                    {"seconds", seconds}});
    std::string line = tr("  Reporte de cámara: {n} clip(s) en {pdf}", "  Camera report: {n} clip(s) in {pdf}",
                          {{"n", summaries.size()}, {"pdf", pdf.filename().string()}});
    if (!failed.empty()) line += tr(" · {n} sin leer", " · {n} unreadable", {{"n", failed.size()}});
    say(line);
    return pdf;
}

// A best-effort size: links are not counted, and a file whose status or size cannot be read adds
// nothing instead of failing.
std::uint64_t _dir_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    base::walk(folder, {.skip_hidden = false, .sort_folders = false, .sort_files = false}, [&](base::WalkFolder& here) {
        for (const std::string& name : here.files) {
            std::error_code ec;
            const fs::file_status st = fs::symlink_status(here.path / name, ec);
            if (ec || !fs::is_regular_file(st)) continue;
            const std::uintmax_t size = fs::file_size(here.path / name, ec);
            if (!ec) total += size;
        }
    });
    return total;
}

namespace {

// A non-zero number under the key of the phase.
bool delivered(const Json& phases, const char* phase, const char* key) {
    const Json* p = base::find_member(phases, phase);
    const Json* n = p && p->is_object() ? base::find_member(*p, key) : nullptr;
    return n && n->is_number() && n->get<double>() != 0;
}

// The bytes under OCF/ when every file there is an object of the listing with its size; nullopt
// when one is not (a card copied from a disk, a link, a file of another size).
std::optional<std::uint64_t> bucket_bytes(const fs::path& ocf_dir, const fetch::RemoteDay& listed) {
    std::map<std::string, std::uint64_t> sizes;
    for (const fetch::RemoteFile& f : listed.files) sizes[f.rel_path] = f.size;
    std::uint64_t total = 0;
    bool all_listed = true;
    base::WalkOptions options{.skip_hidden = false};
    options.on_error = [&](const fs::path&, const std::error_code&) { all_listed = false; };
    base::walk(ocf_dir, options, [&](base::WalkFolder& here) {
        const fs::path rel_dir = here.path.lexically_relative(ocf_dir);
        for (const std::string& name : here.files) {
            const fs::path path = here.path / name;
            std::error_code ec;
            const fs::file_status st = fs::symlink_status(path, ec);
            const std::uintmax_t size = fs::is_regular_file(st) ? fs::file_size(path, ec) : 0;
            if (!ec && fs::is_regular_file(st)) total += size;
            const std::string rel = (rel_dir / name).lexically_normal().generic_string();
            // The two exemptions come after the size has been added, so these files count in the
            // freed total without having to be in the listing. They cover the reports folder and
            // the node's own CSV.
            if (rel.starts_with(std::string(fetch::REPORTS_DIR) + "/")) continue;
            // The node's own scene/take CSV, rewritten by every run and copied to REPORTES/.
            if (rel.starts_with(std::string(MATERIALS_DIR) + "/") &&
                rel.find('/', MATERIALS_DIR.size() + 1) == std::string::npos &&
                name.ends_with(order::VERIFIED_CSV_SUFFIX))
                continue;
            const auto it = sizes.find(rel);
            if (ec || !fs::is_regular_file(st) || it == sizes.end() || it->second != size) all_listed = false;
        }
        // Links to folders are not entered; what they hold may be the only copy.
        for (const std::string& name : here.folders)
            if (fs::is_symlink(fs::symlink_status(here.path / name))) all_listed = false;
    });
    if (!all_listed) return std::nullopt;
    return total;
}

}  // namespace

// Deletes the local camera files once a bucket day is done, and returns true when it did. It reads
// the errors and the delivery phases, so it has to run after the deliveries and after
// before_finish. A failure here is logged and recorded as skipped but not added to the day's
// errors: the renders are already out.
bool release_ocf(const NodeConfig& cfg, DayRun& run, const base::LogSink& log,
                 const std::optional<fetch::RemoteDay>& listed) {
    const auto skip = [&](const std::string& reason) {
        run.phase("release_ocf", Json{{"skipped", true}, {"reason", reason}});
        return false;
    };
    try {
        // With keep_ocf on nothing is recorded. The refusals below do leave a phase with a reason,
        // because there the operator expected the space back.
        if (cfg.keep_ocf) return false;
        if (!cfg.fetch) return skip("el OCF no vino del bucket");
        // A day with errors is likely to be run again, and keeping the files spares it the
        // download.
        if (!run.report["errors"].empty()) return skip("la jornada terminó con errores");
        const Json& phases = run.report["phases"];
        // At least one delivery must have sent something in this run; files that were already at
        // the destination are counted under "skipped" and do not qualify.
        if (!delivered(phases, "deliver", "files") && !delivered(phases, "drive", "files") &&
            !delivered(phases, "vistello", "assets"))
            return skip("no se entregó ningún daily");
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(run.ocf_dir, ec);
        if (ec || !fs::exists(st)) return false;
        // The status is that of the path itself, so an OCF that is a link is not a directory here
        // and is refused. Without a listing there is nothing to compare with, which is refused
        // too.
        const std::optional<std::uint64_t> bytes =
            fs::is_directory(st) && listed ? bucket_bytes(run.ocf_dir, *listed) : std::nullopt;
        if (!bytes) return skip("el OCF local tiene archivos que no están en el bucket");
        fs::remove_all(run.ocf_dir, ec);
        if (ec) {
            const std::string text = fmt::format("{}: {}", run.ocf_dir.string(), ec.message());
            if (log)
                log(tr("No se pudo liberar el OCF local: {exc}", "Could not free the local OCF: {exc}",
                       {{"exc", text}}));
            return skip(text);
        }
        run.phase("release_ocf", Json{{"bytes", *bytes}, {"path", run.ocf_dir.string()}});
        if (log)
            log(
                tr("OCF local liberado: {tb:.2f} TB. El original sigue en el bucket hasta la bajada verificada en "
                   "México y el certificado de borrado.",
                   "Local OCF freed: {tb:.2f} TB. The original stays in the bucket until the verified download in "
                   "Mexico and the deletion certificate.",
                   {{"tb", double(*bytes) / 1e12}}));
        return true;
    } catch (const std::exception& e) {
        if (log)
            log(tr("No se pudo liberar el OCF local: {exc}", "Could not free the local OCF: {exc}",
                   {{"exc", e.what()}}));
        return skip(e.what());
    }
}

}  // namespace qz::node

// --- Day pipeline -----------------------------------------------------------------------------

namespace qz::node {

namespace {

// A placeholder value from JSON: an integer, a real number or a text.
i18n::Arg json_arg(std::string name, const Json& value) {
    // Integers are tested first because is_number is true for them as well; as doubles, counts
    // could be printed with decimals. Null is shown as "None" and lists or objects as JSON text.
    if (value.is_number_integer()) return {std::move(name), value.get<std::int64_t>()};
    if (value.is_number()) return {std::move(name), value.get<double>()};
    if (value.is_string()) return {std::move(name), value.get<std::string>()};
    return {std::move(name), value.is_null() ? std::string("None") : base::dump_json(value)};
}

std::vector<std::string> texts_of(const Json& list) {
    std::vector<std::string> out;
    if (list.is_array())
        for (const Json& v : list) out.push_back(v.is_string() ? v.get<std::string>() : base::dump_json(v));
    return out;
}

// Stops after `limit` names without saying how many were left out; the full lists are in the
// report. It keeps a day with many clips to a readable log line.
std::string joined_names(const Json& list, std::size_t limit = 12) {
    std::string out;
    std::size_t n = 0;
    for (const std::string& name : texts_of(list)) {
        if (n++ == limit) break;
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

// Empty pieces are dropped, so leading, trailing and double slashes do no harm: "/Dailies//2nd
// unit/" gives "Dailies" and "2nd unit", and an empty text gives no parts.
std::vector<std::string> split_parts(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) out.push_back(std::move(part));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Turns the result of _audio_summary into one log line, adding a part for each list that is not
// empty. With no sound files at all the synced clips are described as having camera audio, so the
// line does not suggest a sound mixer's files were used.
std::string audio_line(const Json& audio) {
    const Json* files = base::find_member(audio, "audio_files");
    const bool without_files = !files || !files->is_number() || files->get<double>() == 0;
    std::string line =
        tr("  Audio: {synced} de {clips} clips {kind}", "  Audio: {synced} of {clips} clips {kind}",
           {json_arg("synced", audio.value("synced", Json(0))),
            json_arg("clips", audio.contains("clips") && !audio["clips"].is_null() ? audio["clips"] : Json(0)),
            {"kind", without_files ? tr("con audio de cámara", "with camera audio")
                                   : tr("con audio sincronizado", "with synced audio")}});
    if (without_files) line += tr(" · sin WAV del sonidista", " · no WAV from the sound mixer");
    if (const Json l = list_or_empty(audio, "without_audio"); !l.empty())
        line += tr(" · sin audio: {names}", " · no audio: {names}", {{"names", joined_names(l)}});
    if (const Json l = list_or_empty(audio, "partial"); !l.empty())
        line += tr(" · parcial: {names}", " · partial: {names}", {{"names", joined_names(l)}});
    if (const Json l = list_or_empty(audio, "shadowed"); !l.empty())
        line += tr(" · fuera de la sincronía (otro WAV cubre más del clip): {names}",
                   " · left out of sync (another WAV covers more of the clip): {names}", {{"names", joined_names(l)}});
    if (const Json l = list_or_empty(audio, "audio_unused"); !l.empty())
        line += tr(" · {n} WAV sin clip", " · {n} WAV without a clip", {{"n", l.size()}});
    return line;
}

// The review outputs of the order: labels whose purpose (else the label), lower-cased, is "review".
std::vector<std::string> review_labels(const order::DailyOrder& order) {
    std::vector<std::string> out;
    for (const order::Output& o : order.outputs)
        if (base::ascii_lower(o.purpose.empty() ? o.label : o.purpose) == "review") out.push_back(o.label);
    return out;
}

std::vector<fs::path> paths_of(const Json& list) {
    std::vector<fs::path> out;
    for (const std::string& p : texts_of(list)) out.emplace_back(p);
    return out;
}

// Handlers of optional steps call this to rethrow a stop. Without it a stop would be recorded as a
// failed step and the run would go on.
bool is_interrupted(const std::exception& e) {
    return dynamic_cast<const base::Interrupted*>(&e) != nullptr;
}

}  // namespace

// Checks the finished delivery locally and, when signed in, asks the server for its review. `hold`
// comes from a local problem or from "blocking" being true in the reply; no reply, or one without
// that flag, does not hold the day back.
Json _review_delivery(const NodeConfig& cfg, Json& report, DayRun& run, std::shared_ptr<http::Transport> transport,
                      const base::LogSink& log) {
    const Json summary = review::postflight(report, run.out_dir);
    const std::vector<std::string> problems = review::postflight_problems(summary);
    for (const std::string& p : problems)
        if (log) log("  ✗ " + p);
    std::optional<Json> reply;
    const auto token = cfg.auth_token();
    if (has_text(cfg.server) && token) {
        reply = review::ask_review(*cfg.server, *token, cfg.project_id, cfg.day, "post", summary, transport);
        if (reply)
            for (const std::string& line : review::describe_review(*reply))
                if (log) log(line);
    }
    const Json* blocking = reply && reply->is_object() ? base::find_member(*reply, "blocking") : nullptr;
    const bool hold = !problems.empty() || (blocking && blocking->is_boolean() && blocking->get<bool>());
    return Json{{"problems", problems}, {"review", reply ? *reply : Json(nullptr)}, {"hold", hold}};
}

// Runs as the on_finish hook, after the report has been written once. A good day, or one whose
// sole errors are in delivery, is reviewed and may be held; any other day is reported as failed
// without a review. The call is made with the final errors, so nothing may be added to them
// afterwards.
void _report_final(const NodeConfig& cfg, Json& report, DayRun& run, std::shared_ptr<http::Transport> transport,
                   const base::LogSink& log) {
    const auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    const std::vector<std::string> errors = texts_of(report["errors"]);
    const Json* phases = base::find_member(report, "phases");
    const Json* resolve = phases ? base::find_member(*phases, "resolve") : nullptr;
    // True when the render phase is there and each error starts with one of _DELIVERY_ERRORS: the
    // renders were made but did not all arrive. This rests on the wording given to DayRun::error
    // by the delivery steps, so a changed prefix turns such a day from held into failed.
    const bool delivery_only =
        !errors.empty() && resolve && truthy(resolve) && std::all_of(errors.begin(), errors.end(), [](const auto& e) {
            return std::any_of(_DELIVERY_ERRORS.begin(), _DELIVERY_ERRORS.end(),
                               [&](std::string_view prefix) { return e.starts_with(prefix); });
        });
    const bool ok = report.value("ok", false);
    const bool reporting = has_text(cfg.server) && cfg.auth_token() && cfg.report_to_varnex;
    if (ok || delivery_only) {
        Json result;
        try {
            result = _review_delivery(cfg, report, run, transport, log);
        } catch (const std::exception& e) {
            if (is_interrupted(e)) throw;
            // A review that could not be made does not block a good day. For a day with delivery
            // errors, hold is set to true just below in any case.
            result = Json{{"problems", Json::array()}, {"review", nullptr}, {"hold", false}};
            say(tr("Revisión de la entrega: falló ({exc})", "Delivery review failed ({exc})", {{"exc", e.what()}}));
        }
        if (delivery_only) {
            result["hold"] = true;
            // The delivery errors are added to the problems shown with the held day, except those
            // the review has already listed word for word.
            const std::vector<std::string> known = texts_of(result["problems"]);
            for (const std::string& e : errors)
                if (std::find(known.begin(), known.end(), e) == known.end()) result["problems"].push_back(e);
        }
        const bool hold = result["hold"].get<bool>();
        report["review"] = std::move(result);
        if (hold) {
            report["held"] = true;
            say(tr("Entrega RETENIDA: Varnex no se avisa (no sale el correo) hasta que lo confirmes en QZ Ferrix.",
                   "Delivery HELD: Varnex is not notified (no email) until you confirm it in QZ Ferrix."));
        }
        // finish wrote the file before the review existed, so it is written again with the review
        // and, if set, the held mark.
        put_local_json(run.report_path, report);
        if (hold) {
            // A held day is announced as "held" and returns here, so neither "done" nor "failed"
            // follows for this run.
            if (reporting) post_node_status(cfg, cfg.day, "held", report, std::nullopt, transport);
            return;
        }
    }
    if (!reporting) return;
    const std::string status = ok ? "done" : "failed";
    const std::optional<std::string> error = ok ? std::nullopt : std::optional(status_error(report["errors"]));
    if (post_node_status(cfg, cfg.day, status, report, error, transport))
        say(tr("Varnex avisado: jornada {day} {status}", "Varnex notified: day {day} {status}",
               {{"day", cfg.day}, {"status", status}}));
    else
        say(tr("No se pudo avisar a Varnex del estado {status} de {day}",
               "Could not notify Varnex of status {status} for {day}", {{"status", status}, {"day", cfg.day}}));
}

namespace {

// One run of run_day; the steps share these.
class DayPipeline {
public:
    // Keeps references to cfg and args, so both must outlive the object, as they do in run_day.
    // The sink is never empty, which lets say call it without a test.
    DayPipeline(NodeConfig& cfg, const DayRunArgs& args)
        : cfg_(cfg),
          args_(args),
          clock_(args.clock ? *args.clock : base::system_clock()),
          log_(args.log ? args.log : base::null_sink()) {}

    Json run();

private:
    void say(const std::string& line) { log_(line); }
    void check_stop() const { base::throw_if_stopped(args_.stop); }
    double seconds_since(base::MonoTime start) const {
        return round1(std::chrono::duration<double>(clock_.monotonic() - start).count());
    }
    Json finish() { return run_->finish(); }
    // Bytes for the caller's progress function and, when given, a phase's counter.
    fetch::Progress chained(std::shared_ptr<ByteCounter> counter = nullptr) const {
        // The function owns copies of both targets, so it stays valid for transfer threads that
        // outlast the statement that made it.
        return [progress = args_.progress, counter](std::uint64_t n) {
            if (progress) progress(n);
            if (counter) (*counter)(n);
        };
    }

    // What this run rendered or rewrote: every delivery sends it again, even at the same size.
    std::vector<fs::path> this_run_files() const {
        // Needs rendered_ and not just a manifest: with the render skipped, the manifest on disk
        // belongs to an earlier run and its files are not new. The ALE files are listed with the
        // renders because they are rewritten too and may keep their size, which would hide the
        // change from a comparison by size.
        std::vector<fs::path> files;
        if (!rendered_ || !manifest_) return files;
        files = paths_of(list_or_empty(*manifest_, "rendered_files"));
        for (const Json& r : list_or_empty(*manifest_, "renders"))
            if (const Json ale = member_or_null(r, "ale"); ale.is_string()) files.emplace_back(ale.get<std::string>());
        return files;
    }
    // The renders this run failed to make: no delivery keeps an earlier run's copy of them.
    std::vector<fs::path> failed_renders() const {
        // Tied to rendered_ for the same reason: a failure listed in an old manifest must not take
        // back a copy delivered since.
        return rendered_ && manifest_ ? paths_of(list_or_empty(*manifest_, "failed_files")) : std::vector<fs::path>{};
    }
    void record_failed_clips();

    bool fetch_and_verify();
    bool render(const Json& order_json, const order::DailyOrder& order, int clips);
    void deliver_bucket();
    void deliver_drive(const order::DailyOrder& order);
    void deliver_vistello(const order::DailyOrder& order);

    NodeConfig& cfg_;
    const DayRunArgs& args_;
    const base::Clock& clock_;
    base::LogSink log_;
    std::unique_ptr<DayRun> run_;
    // Created after the recipe has been accepted, so the early exits in run must not use it.
    std::unique_ptr<ProgressReporter> progress_;
    // Stays null when the day neither fetches nor delivers to the bucket and the caller gave no
    // client.
    std::shared_ptr<s3::Client> s3_;
    // Set on a resume when the day has an earlier report; an unreadable one gives an empty object,
    // so having a value does not mean there are figures in it.
    std::optional<Json> previous_;
    // The bucket's listing, present when this run fetched; release_ocf needs it to prove that the
    // local files can be downloaded again.
    std::optional<fetch::RemoteDay> listed_;
    // Either the result of this run's render or, with the render skipped, the manifest found on
    // disk. rendered_ tells the two apart.
    std::optional<Json> manifest_;
    bool rendered_ = false;
    // Per delivery, the earlier copies it removed of renders this run failed to make, and the
    // ones it could not remove.
    Json withdrawn_ = Json::object();
    std::vector<std::string> kept_;
};

// Belongs after the deliveries, because they fill withdrawn_ and kept_. Paths are written relative
// to out/, for example P1/DAY03/REVIEW/A001.mp4. With no failed renders there is no phase.
void DayPipeline::record_failed_clips() {
    const std::vector<fs::path> failed = failed_renders();
    if (failed.empty()) return;
    Json files = Json::array();
    for (const fs::path& f : failed) files.push_back(f.lexically_relative(run_->out_dir).generic_string());
    Json phase = Json{{"files", files}};
    for (const auto& [delivery, removed] : withdrawn_.items()) phase[delivery] = removed;
    if (!kept_.empty()) phase["kept"] = kept_;
    run_->phase("failed_clips", phase);
}

// Brings the cards into OCF/, or takes those already there, and checks them. False means that the
// reason is already among the errors and the day should finish. `force` lets a day with failed
// checks go on, but not an empty day, a failed download or a folder without cards.
bool DayPipeline::fetch_and_verify() {
    DayRun& run = *run_;
    std::map<std::string, Json> reports;
    if (cfg_.fetch) {
        listed_ = fetch::list_day(*s3_, cfg_.bucket, cfg_.project_id, cfg_.day);
        const fetch::RemoteDay& day = *listed_;
        Json with_reports = Json::array();
        for (const auto& [card, _] : day.reports) with_reports.push_back(card);
        run.phase("list", Json{{"prefix", day.prefix},
                               {"cards", day.cards()},
                               {"files", day.files.size()},
                               {"bytes", day.total_bytes()},
                               {"reports", with_reports}});
        if (day.files.empty()) {
            run.error(fmt::format("la jornada está vacía en s3://{}/{}", cfg_.bucket, day.prefix));
            return false;
        }
        say(tr("En S3: {cards} tarjeta(s), {files} archivo(s), {gb:.1f} GB",
               "On S3: {cards} card(s), {files} file(s), {gb:.1f} GB",
               {{"cards", day.cards().size()}, {"files", day.files.size()}, {"gb", double(day.total_bytes()) / 1e9}}));
        std::unique_ptr<fetch::DownloadTransport> transport;
        try {
            transport = make_transport(cfg_, args_.transport, log_);
        } catch (const base::Error& e) {
            run.error(e.what());
            return false;
        }
        check_stop();
        const fetch::DownloadResult got = fetch::download_day(*s3_, day, run.ocf_dir,
                                                              {.concurrency = cfg_.concurrency,
                                                               .part_size = cfg_.part_size(),
                                                               .progress = chained(),
                                                               .log = log_,
                                                               .transport = transport.get(),
                                                               .stop = args_.stop});
        // In megabits per second: 3,000,000,000 bytes in 60 s are 400.0. It is null when nothing
        // was downloaded or no time was measured, which also avoids a division by zero.
        const Json rate =
            got.bytes && got.seconds > 0 ? Json(round1(double(got.bytes) * 8 / 1e6 / got.seconds)) : Json(nullptr);
        run.phase("fetch", Json{{"files", got.files},
                                {"skipped", got.skipped},
                                {"bytes", got.bytes},
                                {"seconds", got.seconds},
                                {"failed", got.failed},
                                {"rate_mbps", rate},
                                {"via", transport ? transport->name() : std::string("s3")}});
        say(tr("Bajada: {files} archivo(s) nuevos, {skipped} ya estaban, {s} s",
               "Download: {files} new file(s), {skipped} already there, {s} s",
               {{"files", got.files}, {"skipped", got.skipped}, {"s", got.seconds}}));
        // Ends the day before verification, even with `force`: the cards are known to be
        // incomplete. A later run finds the files that did arrive and counts them as already
        // there.
        if (!got.failed.empty()) {
            run.error(fmt::format("no bajaron {} archivo(s): {}", got.failed.size(), first_five(got.failed)));
            return false;
        }
        reports = day.reports;
    } else {
        // Without a fetch the upload reports are looked for in the local folder, so the
        // verification below works the same way for both origins.
        reports = fetch::local_reports(run.ocf_dir);
        Json names = Json::array();
        for (const auto& [card, _] : reports) names.push_back(card);
        run.phase("list", Json{{"skipped", true}, {"reports", names}});
    }
    check_stop();

    progress_->update("verify", true);
    std::vector<fetch::CardCheck> checks;
    // The caller has already read the cards, or has arranged for them to be read later, and gives
    // the outcome here; reading whole cards a second time could take hours.
    if (cfg_.preverified) {
        say(tr("Tarjetas verificadas al registrar la jornada; no se repite la lectura",
               "Cards were verified when the day was registered; not read again"));
        checks = *cfg_.preverified;
    } else {
        say(tr("Verificando contra el MHL…", "Verifying against the MHL…"));
        checks = fetch::verify_day(
            run.ocf_dir, reports,
            {.progress = chained(), .log = log_, .size_only = cfg_.verify_size_only, .stop = args_.stop});
    }
    Json cards = Json::array();
    for (const fetch::CardCheck& c : checks) cards.push_back(c.as_dict());
    run.phase("verify", Json{{"cards", cards}});
    // An empty result is an error and not a pass: with no card checked, the loops below would find
    // nothing wrong.
    if (checks.empty()) {
        run.error(fmt::format("no hay tarjetas en {}", run.ocf_dir.string()));
        return false;
    }
    for (const fetch::CardCheck& c : checks) {
        // upload_ok is optional, and a card without that information is not held against the day;
        // an explicit false is.
        if (c.upload_ok && !*c.upload_ok)
            run.error(fmt::format("tarjeta {}: el uploader la reportó incompleta en el set", c.card));
        // The warning is for cards whose MHL offered no checksum. When the settings ask for sizes
        // alone it would repeat the operator's own choice for every card.
        if (!c.size_only.empty() && !cfg_.verify_size_only)
            say(
                tr("  ⚠ {card}: {n} archivo(s) verificados solo por tamaño; el MHL no trae checksum (ShotPut Pro en "
                   "«Tamaño»: pedir xxHash64)",
                   "  ⚠ {card}: {n} file(s) verified by size only; the MHL has no checksum (ShotPut Pro set to "
                   "'Size': ask for xxHash64)",
                   {{"card", c.card}, {"n", c.size_only.size()}}));
    }
    for (const fetch::CardCheck& c : checks)
        if (!c.ok())
            run.error(fmt::format("tarjeta {}: {}{}", c.card, fetch::describe_problems(c),
                                  c.error ? " (" + *c.error + ")" : std::string()));
    // With `force` the errors stay in the report, so the day renders but still ends not ok, and
    // release_ocf keeps the camera files.
    if (!run.report["errors"].empty() && !cfg_.force) {
        say(tr("La jornada no verifica; no se renderiza. Usa --force para seguir de todos modos.",
               "The day does not verify; not rendering. Use --force to continue anyway."));
        return false;
    }
    return true;
}

// Prepares out/, runs the render job and records its outcome. False ends the day before the
// reports and deliveries: no manifest came back, or audio is required and some is lacking. Errors
// inside a returned manifest do not stop it, so the clips that did render are still delivered.
bool DayPipeline::render(const Json& order_json, const order::DailyOrder& order, int clips) {
    DayRun& run = *run_;
    const std::string mode = cfg_.resolve_mode;
    std::error_code ec;
    // symlink_status looks at the name itself, so a link whose target is gone still counts as
    // existing and is cleared away.
    const bool out_exists = fs::exists(fs::symlink_status(run.out_dir, ec));
    if (cfg_.resume && out_exists) {
        say(tr("Reanudando: se conservan los renders completos de la corrida anterior",
               "Resuming: complete renders from the previous run are kept"));
    } else if (mode != "skip" && out_exists) {
        // remove_all takes a link away without entering it.
        fs::remove_all(run.out_dir, ec);
        if (ec) throw base::Error(fmt::format("no se pudo limpiar {}: {}", run.out_dir.string(), ec.message()));
        say(tr("Carpeta out/ de una corrida anterior limpiada", "out/ folder from a previous run cleared"));
    }
    check_stop();

    if (mode == "skip") {
        run.phase("resolve", Json{{"mode", "skip"}});
        say(tr("Resolve omitido (--resolve skip); la orden quedó en {path}",
               "Resolve skipped (--resolve skip); the order was left at {path}", {{"path", run.order_path.string()}}));
        // rendered_ stays false on this path, so the deliveries judge these files by comparison
        // and do not resend them as new.
        if (fs::exists(order.manifest_path, ec)) manifest_ = runner::load_manifest(order.manifest_path);
        return true;
    }

    // Read before the job replaces the manifest: the earlier run's times count only for renders
    // it made that are still there.
    const Json earlier = previous_ ? earlier_renders_on_disk(*previous_, order.manifest_path) : Json(Json::array());
    const std::string first_label = order.outputs.empty() ? "" : order.outputs.front().label;
    progress_->update("render", true, {.output = first_label, .done = 0, .total = clips});
    progress_->watch_renders(order_json, run.out_dir, clips);
    const base::MonoTime started = clock_.monotonic();
    try {
        Json got;
        // A runner given by the caller replaces both modes. Its result is treated like theirs:
        // null means that no manifest was produced.
        if (args_.runner) {
            got = args_.runner(run.order_path);
        } else if (mode == "manual") {
            got = runner::run_manual(run.order_path, cfg_.wait_minutes * 60,
                                     {.log = log_, .clock = args_.clock, .sleeper = args_.sleeper, .stop = args_.stop});
        } else {
            got = runner::run_auto(run.order_path, log_);
        }
        if (!got.is_null()) manifest_ = std::move(got);
    } catch (const std::exception& e) {
        // The watcher is stopped on the failure path as well, before the error is recorded, so no
        // render progress is posted for a job that has ended.
        progress_->stop_renders();
        if (is_interrupted(e)) throw;
        // Not a return: the phase below is still written, with a null manifest and the time spent,
        // and the run ends at the check after it.
        run.error(fmt::format("resolve ({}): {}", mode, e.what()));
    }
    progress_->stop_renders();
    check_stop();
    rendered_ = manifest_.has_value();

    Json summary = Json::object();
    if (manifest_) {
        summary = _manifest_summary(*manifest_);
        // The earlier times are merged in on a resume; `earlier` was read before the job replaced
        // the manifest.
        if (previous_) summary["renders"] = carry_renders(summary["renders"], earlier);
        if (cfg_.resume) summary["updated"] = updated_clips(*manifest_);
    }
    Json phase = Json{{"mode", mode},
                      {"seconds", seconds_since(started)},
                      {"manifest", manifest_ ? Json(order.manifest_path.string()) : Json(nullptr)}};
    // The summary is laid over the phase, which then holds two times: "seconds", measured here
    // around the whole call, and "total_seconds", as the job itself reported.
    for (auto& [key, value] : summary.items()) phase[key] = value;
    run.phase("resolve", phase);
    for (const std::string& e : texts_of(summary.value("errors", Json::array()))) run.error("daily: " + e);
    if (!manifest_) return false;

    for (const Json& r : list_or_empty(summary, "renders"))
        say(tr("  Render {label}: {jobs} clip(s) en {s} s ({fps} fps)",
               "  Render {label}: {jobs} clip(s) in {s} s ({fps} fps)",
               {json_arg("label", member_or_null(r, "label")), json_arg("jobs", member_or_null(r, "jobs")),
                json_arg("s", member_or_null(r, "seconds")), json_arg("fps", member_or_null(r, "render_fps"))}));
    const Json audio = summary.value("audio", Json::object());
    if (audio.is_object() && !audio.empty()) say(audio_line(audio));
    // Clips without sound and clips with part of it count alike: 2 and 1 give an error. Returning
    // false keeps the renders on disk but sends nothing until the sound is corrected.
    if (cfg_.require_audio && audio.is_object()) {
        const std::size_t none = list_or_empty(audio, "without_audio").size();
        const std::size_t partial = list_or_empty(audio, "partial").size();
        if (none + partial > 0) {
            run.error(fmt::format(
                "audio: {} clip(s) sin audio y {} parcial(es); corrige el timecode o el sound roll y vuelve a correr",
                none, partial));
            return false;
        }
    }
    return true;
}

// An absent out/ is an error here, whereas the other two deliveries are not even called without
// it. There is also no catch in this step, so an exception from the upload ends the day through
// run_day instead of becoming an error in the report.
void DayPipeline::deliver_bucket() {
    DayRun& run = *run_;
    std::error_code ec;
    if (!fs::is_directory(run.out_dir, ec)) {
        run.error(fmt::format("no hay carpeta de salida {}: Resolve no dejó renders", run.out_dir.string()));
        return;
    }
    const std::string prefix = deliver::dailies_prefix(cfg_.project_id, cfg_.day);
    say(tr("Subiendo dailies a s3://{bucket}/{prefix}", "Uploading dailies to s3://{bucket}/{prefix}",
           {{"bucket", cfg_.bucket}, {"prefix", prefix}}));
    const deliver::DeliverResult result = deliver::upload_dir(*s3_, cfg_.bucket, prefix, run.out_dir,
                                                              {.concurrency = cfg_.concurrency,
                                                               .part_size = cfg_.part_size(),
                                                               .progress = chained(),
                                                               .log = log_,
                                                               .clock = args_.clock,
                                                               .changed = this_run_files(),
                                                               .withdraw = failed_renders()});
    // Kept for record_failed_clips, which reports what each delivery removed and what it could
    // not.
    withdrawn_["deliver"] = result.withdrawn;
    for (const std::string& k : result.not_withdrawn) kept_.push_back("bucket: " + k);
    run.phase("deliver", Json{{"prefix", prefix},
                              {"files", result.files},
                              {"skipped", result.skipped},
                              {"bytes", result.bytes},
                              {"seconds", result.seconds},
                              {"failed", result.failed}});
    if (!result.failed.empty())
        run.error(fmt::format("no subieron {} daily(s): {}", result.failed.size(), first_five(result.failed)));
    say(tr("Entrega: {files} archivo(s) subidos, {skipped} ya estaban, {s} s",
           "Delivery: {files} file(s) uploaded, {skipped} already there, {s} s",
           {{"files", result.files}, {"skipped", result.skipped}, {"s", result.seconds}}));
}

// Sends the day's tree, without the review outputs, to the project's drive. A failure is recorded
// as an error of the day and does not keep the next delivery from being tried; a stop is passed
// on.
void DayPipeline::deliver_drive(const order::DailyOrder& order) {
    DayRun& run = *run_;
    say(tr("Subiendo dailies al Drive del proyecto ({root}/…)",
           "Uploading dailies to the project's QZ Drive ({root}/…)", {{"root", cfg_.drive_root}}));
    try {
        deliver_drive::DriveClient client(*cfg_.server, cfg_.auth_token().value_or(""), cfg_.project_id,
                                          {.http = args_.transport, .log = log_});
        const std::string code = !order.project_code.empty() ? order.project_code : run.project_name;
        std::error_code ec;
        // Starts at out/<code> when it exists, so the project folder is not repeated below the
        // configured root; otherwise the whole of out/ is the source.
        fs::path source = run.out_dir;
        if (fs::exists(fs::symlink_status(run.out_dir / code, ec))) {
            const auto inside = base::contained_path(run.out_dir, code);
            if (!inside) throw base::Error(fmt::format("carpeta fuera de out/: {}", (run.out_dir / code).string()));
            source = *inside;
        }
        std::vector<fs::path> skip;
        for (const std::string& label : review_labels(order))
            skip.push_back(run.out_dir / code / order.shoot_day / base::ascii_upper(label));
        auto counter = progress_->bytes_counter("drive", 0);
        // Shows the phase at once with 0 of 0 bytes; on_plan replaces the total when the list of
        // files to send is known.
        progress_->update("drive", true, {.bytes_done = 0, .bytes_total = 0});
        const deliver_drive::DriveResult result =
            deliver_drive::deliver_to_drive(client, source,
                                            {.root = split_parts(cfg_.drive_root),
                                             .concurrency = std::min(cfg_.concurrency, 4),
                                             .progress = chained(counter),
                                             .log = log_,
                                             .skip_dirs = skip,
                                             .changed = this_run_files(),
                                             .withdraw = failed_renders(),
                                             .on_plan = [counter](std::uint64_t bytes) { counter->plan(bytes); },
                                             .sleeper = args_.sleeper,
                                             .clock = args_.clock});
        run.phase("drive", result.as_dict());
        withdrawn_["drive"] = result.withdrawn;
        for (const std::string& k : result.not_withdrawn) kept_.push_back("Drive: " + k);
        if (!result.failed.empty())
            run.error(
                fmt::format("no subieron al Drive {} archivo(s): {}", result.failed.size(), first_five(result.failed)));
        say(tr("Drive: {files} archivo(s) subidos, {skipped} ya estaban, {s} s",
               "QZ Drive: {files} file(s) uploaded, {skipped} already there, {s} s",
               {{"files", result.files}, {"skipped", result.skipped}, {"s", result.seconds}}));
    } catch (const std::exception& e) {
        if (is_interrupted(e)) throw;
        // Has the same keys as a normal result, with zeros, so readers of the report need no
        // special case and release_ocf sees that nothing was delivered here.
        run.phase(
            "drive",
            Json{{"failed", Json::array({e.what()})}, {"files", 0}, {"skipped", 0}, {"bytes", 0}, {"seconds", 0}});
        run.error(std::string("Drive: ") + e.what());
    }
}

// Uploads the review renders for viewing. The first review output that has a folder on disk is the
// one sent; the search ends there, even if the order names more. Having none is normal and leaves
// neither a phase nor an error.
void DayPipeline::deliver_vistello(const order::DailyOrder& order) {
    DayRun& run = *run_;
    const std::string code = !order.project_code.empty() ? order.project_code : run.project_name;
    std::optional<fs::path> review_dir;
    std::optional<std::string> outside;
    for (const std::string& label : review_labels(order)) {
        const fs::path raw = run.out_dir / code / order.shoot_day / base::ascii_upper(label);
        std::error_code ec;
        if (!fs::is_directory(raw, ec)) continue;
        // A folder outside out/ is remembered and thrown inside the try below, so that it is
        // recorded like any other failure of this delivery instead of ending the day.
        const auto inside = base::contained_path(
            run.out_dir, (fs::path(code) / order.shoot_day / base::ascii_upper(label)).generic_string());
        if (inside)
            review_dir = *inside;
        else
            outside = fmt::format("carpeta fuera de out/: {}", raw.string());
        break;
    }
    if (!review_dir && !outside) {
        say(tr("Vistello: no hay salida de revisión en esta jornada; nada que subir",
               "Vistello: no review output for this day; nothing to upload"));
        return;
    }
    std::vector<std::string> root = split_parts(cfg_.vistello_root);
    root.push_back(order.shoot_day);
    std::string shown;
    for (const std::string& p : root) shown += (shown.empty() ? "" : " / ") + p;
    say(tr("Subiendo dailies de revisión a Vistello ({path})", "Uploading review dailies to Vistello ({path})",
           {{"path", shown}}));
    try {
        if (outside) throw base::Error(*outside);
        deliver_vistello::VistelloClient client(*cfg_.server, cfg_.auth_token().value_or(""), cfg_.project_id,
                                                {.http = args_.transport, .log = log_});
        auto counter = progress_->bytes_counter("vistello", 0);
        progress_->update("vistello", true, {.bytes_done = 0, .bytes_total = 0});
        // The names given up by renamed clips are passed as stale on a resume, when an earlier run
        // may have uploaded clips under them. Otherwise the list is empty.
        const Json rerun = cfg_.resume && manifest_ ? *manifest_ : Json::object();
        std::vector<std::string> stale;
        for (const Json& r : list_or_empty(rerun, "renamed"))
            if (const Json old = member_or_null(r, "old"); !old.is_null())
                stale.push_back(old.is_string() ? old.get<std::string>() : base::dump_json(old));
        const deliver_vistello::VistelloResult result =
            deliver_vistello::deliver_to_vistello(client, *review_dir,
                                                  {.root = root,
                                                   .progress = chained(counter),
                                                   .log = log_,
                                                   .changed = this_run_files(),
                                                   .stale = stale,
                                                   .withdraw = failed_renders(),
                                                   .on_plan = [counter](std::uint64_t bytes) { counter->plan(bytes); },
                                                   .clock = args_.clock});
        run.phase("vistello", result.as_dict());
        withdrawn_["vistello"] = result.withdrawn;
        if (!result.failed.empty())
            run.error(
                fmt::format("no subieron a Vistello {} clip(s): {}", result.failed.size(), first_five(result.failed)));
        for (const std::string& w : result.warnings)
            say(tr("  Vistello avisa: {w}", "  Vistello warns: {w}", {{"w", w}}));
        std::string line = tr("Vistello: {n} clip(s) subidos, {skipped} ya estaban",
                              "Vistello: {n} clip(s) uploaded, {skipped} already there",
                              {{"n", result.assets}, {"skipped", result.skipped}});
        if (result.replaced) line += tr(", {n} sustituidos", ", {n} replaced", {{"n", result.replaced}});
        if (result.removed) line += tr(", {n} retirados", ", {n} removed", {{"n", result.removed}});
        line += tr(", {s} s", ", {s} s", {{"s", result.seconds}});
        say(line);
    } catch (const std::exception& e) {
        if (is_interrupted(e)) throw;
        run.phase(
            "vistello",
            Json{{"failed", Json::array({e.what()})}, {"assets", 0}, {"skipped", 0}, {"bytes", 0}, {"seconds", 0}});
        run.error(std::string("Vistello: ") + e.what());
    }
}

// Takes the day through its steps in order, checking for a stop between them. Each early return
// goes through finish, so the report is written and the server told. Exceptions leave this
// function without a finish; run_day handles those.
Json DayPipeline::run() {
    // Preparation.
    auto [recipe, recipe_error] = load_recipe(cfg_, args_.transport);
    // Created even when the recipe failed to load, because the DayRun is what holds and writes the
    // report of that failure.
    run_ = std::make_unique<DayRun>(cfg_, std::move(recipe), &clock_);
    DayRun& run = *run_;
    // Set before the first possible finish. The hook reads log_ when it is called, so its lines
    // also go through the progress log once that is in place.
    run.on_finish = [this](Json& report) { _report_final(cfg_, report, *run_, args_.transport, log_); };
    std::error_code ec;
    if (cfg_.resume && fs::exists(run.report_path, ec)) {
        previous_ = earlier_report(run.report_path).value_or(Json::object());
        const Json* cumulative = base::find_member(*previous_, "cumulative_seconds");
        const Json* total = base::find_member(*previous_, "total_seconds");
        // The cumulative time goes before the single run's. A first run of 100.0 s has a total
        // alone; a resume of 20.0 s then stores 120.0, and a further resume has to start from
        // 120.0 and not from 20.0.
        run.previous_seconds = cumulative && cumulative->is_number() ? cumulative->get<double>()
                               : total && total->is_number()         ? total->get<double>()
                                                                     : 0.0;
    }
    if (recipe_error) {
        run.error("receta: " + *recipe_error);
        return finish();
    }
    const std::vector<std::string> recipe_problems = run.recipe.validate();
    for (const std::string& p : recipe_problems) run.error("receta: " + p);
    if (!recipe_problems.empty()) return finish();
    run.phase("recipe", Json{{"source", run.recipe.source},
                             {"template", !run.recipe.template_key.empty() ? Json(run.recipe.template_key)
                                          : run.recipe.template_drp        ? Json(run.recipe.template_drp->string())
                                                                           : Json(nullptr)}});
    post_node_status(cfg_, cfg_.day, "processing", Json::object(), std::nullopt, args_.transport);
    progress_ = std::make_unique<ProgressReporter>(
        cfg_, cfg_.day, ReporterOptions{.transport = args_.transport, .clock = args_.clock, .sleeper = args_.sleeper});
    // From here on each line is also kept for the progress posts. The reporter wraps the sink used
    // so far, so the caller still receives everything.
    log_ = progress_->tee(log_);
    make_folders(run.ocf_dir);
    say(tr("Jornada {day} de {name} → {dir}", "Shoot day {day} of {name} → {dir}",
           {{"day", cfg_.day}, {"name", run.project_name}, {"dir", run.day_dir.string()}}));
    s3_ = args_.s3;
    // Made when a step will need it, so a day from disk without bucket delivery asks for no AWS
    // profile or keys.
    if (!s3_ && (cfg_.fetch || cfg_.deliver)) s3_ = make_s3(cfg_);
    check_stop();

    // Camera files and verification.
    if (!fetch_and_verify()) return finish();
    check_stop();

    // Order.
    Json order_json =
        recipe::build_order(run.recipe, cfg_.project_id, cfg_.day, run.day_dir, runner::kit_dir(), run.project_name);
    const fs::path sync_path = run.day_dir / SYNC_FIXES_FILE;
    order_json["resume"] = cfg_.resume;
    order_json["sync_fixes"] = sync_path.string();
    if (cfg_.sync_rules) {
        make_folders(run.day_dir);
        // The old file has to be read before the next line replaces it, or the day-wide offset in
        // it would be lost.
        const Json rules = keep_day_default(sync_path, *cfg_.sync_rules);
        put_local_json(sync_path, rules);
        std::string line = tr("Correcciones de sincronía: {n} regla(s) del operador",
                              "Sync corrections: {n} operator rule(s)", {{"n", list_or_empty(rules, "rules").size()}});
        const Json* day_wide = base::find_member(rules, "default");
        const std::optional<std::int64_t> f =
            day_wide && !day_wide->is_boolean() ? base::whole_number(*day_wide) : std::nullopt;
        if (f && *f != 0)
            line += tr(" · {f:+d} cuadros en toda la jornada", " · {f:+d} frames for the whole day", {{"f", *f}});
        say(line);
    }
    recipe::write_order(order_json, run.order_path);
    // The order is read back from the file just written, so the checks here see the same order as
    // the render job, which gets the path.
    const order::DailyOrder order = order::DailyOrder::load(run.order_path);
    const std::vector<std::string> order_problems = order.validate();
    const std::vector<fs::path> video = order.video_files();
    Json labels = Json::array();
    for (const order::Output& o : order.outputs) labels.push_back(o.label);
    run.phase("order", Json{{"path", run.order_path.string()},
                            {"clips", video.size()},
                            {"outputs", labels},
                            {"sidecars", Json{{"ale", member_or_null(order_json, "ale")},
                                              {"metadata_csv", member_or_null(order_json, "metadata_csv")},
                                              {"cdl_dir", member_or_null(order_json, "cdl_dir")}}},
                            {"problems", order_problems}});
    for (const std::string& p : order_problems) run.error("orden: " + p);
    if (!order_problems.empty()) return finish();
    check_stop();

    // Scene and take.
    try {
        run.phase("scene_take", cross_check_scene_take(order, run, cfg_, log_, args_.stop));
    } catch (const std::exception& e) {
        if (is_interrupted(e)) throw;
        say(tr("Escena y toma: el cruce de fuentes falló ({exc}); se usa lo que traiga el WAV",
               "Scene and take: cross-check of sources failed ({exc}); using what the WAV carries",
               {{"exc", e.what()}}));
    }
    check_stop();

    // Render.
    if (!render(order_json, order, int(video.size()))) return finish();
    check_stop();

    // Reports.
    progress_->update("reports", true);
    // Sound and reports go into out/ after the render, which may have cleared it, and before the
    // deliveries, which send what they find there. A failure of these two ends the day; the camera
    // report is an extra and is marked skipped instead.
    stage_sound(order_json, run, log_);
    stage_reports(order_json, run, log_);
    try {
        camera_report(order_json, run, cfg_, log_);
    } catch (const std::exception& e) {
        if (is_interrupted(e)) throw;
        run.phase("camera_report", Json{{"skipped", true}, {"reason", kind_name(e) + ": " + e.what()}});
        say(tr("  Reporte de cámara omitido: {exc}", "  Camera report skipped: {exc}", {{"exc", e.what()}}));
    }
    check_stop();

    // Deliveries.
    const bool has_out = fs::is_directory(run.out_dir, ec);
    if (cfg_.deliver) deliver_bucket();
    check_stop();
    const bool signed_in = has_text(cfg_.server) && cfg_.auth_token();
    if (cfg_.deliver_drive && signed_in && has_out) deliver_drive(order);
    check_stop();
    if (cfg_.deliver_vistello && signed_in && has_out) deliver_vistello(order);
    check_stop();
    record_failed_clips();

    // End.
    if (cfg_.before_finish) cfg_.before_finish(run);
    release_ocf(cfg_, run, log_, listed_);
    Json report = finish();
    // Sent after finish, so the copy in the bucket carries the final state, including the review.
    // The day is already settled by then, and a failed upload is logged without changing it.
    if (cfg_.deliver && s3_) {
        try {
            deliver::put_json(*s3_, cfg_.bucket,
                              deliver::dailies_prefix(cfg_.project_id, cfg_.day) + "node_report.json", report);
        } catch (const std::exception& e) {
            say(tr("No se pudo subir el reporte de la jornada: {exc}", "Could not upload the day report: {exc}",
                   {{"exc", e.what()}}));
        }
    }
    return report;
}

}  // namespace

// A stop is passed on without a status, leaving it to the caller to say what became of the day.
// Any other exception is reported as "failed" and then rethrown unchanged. The log line appears
// when a post was due and did not succeed, and uses the caller's own sink, since the pipeline is
// gone by then.
Json run_day(NodeConfig& cfg, const DayRunArgs& args) {
    try {
        DayPipeline pipeline(cfg, args);
        return pipeline.run();
    } catch (const base::Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        // The server would otherwise show the day as processing for ever.
        if (has_text(cfg.server) && cfg.auth_token() && cfg.report_to_varnex &&
            !post_node_status(cfg, cfg.day, "failed", Json::object(), std::string(e.what()), args.transport) &&
            args.log)
            args.log(tr("No se pudo avisar a Varnex del estado {status} de {day}",
                        "Could not notify Varnex of status {status} for {day}",
                        {{"status", "failed"}, {"day", cfg.day}}));
        throw;
    }
}

}  // namespace qz::node
