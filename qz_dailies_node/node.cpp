/*
 * Supplies the parts a day's processing is put together from: the download route and S3 client,
 * the run record, the summaries of its results, progress reports to the Varnex server, and the
 * loop that polls that server's queue. watch_days drives the longest path: it gets a day from
 * next_queued, puts it in the shared NodeConfig and calls the run function it was given. A DayRun
 * gathers phases and errors in one JSON report, which finish() completes and writes. Meanwhile a
 * ProgressReporter keeps the recent log lines and the last progress, and sends both through
 * post_node_status, which answers false instead of throwing. Requests read the token through
 * auth_token() when they are made, so a refreshed session takes effect at once.
 */
#include "qz_dailies_node/node.hpp"

#include "base/host.hpp"
#include "base/iso_time.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"
#include "qz_dailies_node/cdn.hpp"
#include "qz_dailies_node/i18n.hpp"
#include "qz_uploader/s3/aws_profile.hpp"
#include "qz_uploader/s3/curl_client.hpp"
#include "qz_uploader/s3/sigv4.hpp"
#include "qz_uploader/varnex.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#ifndef QZ_DEFAULT_BUCKET
// Applies only when the build defines no bucket. The environment variable of the same name, read
// by default_bucket, wins over both.
#define QZ_DEFAULT_BUCKET "qz-ingest"
#endif

namespace qz::node {

namespace fs = std::filesystem;
namespace varnex = uploader::varnex;
using i18n::tr;

namespace {

double round1(double value) {
    return base::round_to(value, 1);
}

// A number of the JSON value, else the fallback.
double number_or(const Json* value, double fallback) {
    return value && value->is_number() ? value->get<double>() : fallback;
}

// Whatever is not an array, or not there, reads as [], so the report sections below can loop
// without checking first.
Json list_or_empty(const Json& object, std::string_view key) {
    if (!object.is_object()) return Json::array();
    const Json* v = base::find_member(object, key);
    return v && v->is_array() ? *v : Json::array();
}

Json member_or_null(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const Json* v = base::find_member(object, key);
    return v ? *v : Json(nullptr);
}

// A value read as a yes or no: false, 0, "", [], {} and null are no.
bool truthy(const Json* value) {
    if (!value || value->is_null()) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    if (value->is_string() || value->is_array() || value->is_object()) return !value->empty();
    return false;
}

// An optional setting that is set but empty counts as not set.
bool has_text(const std::optional<std::string>& value) {
    return value && !value->empty();
}

// Removes "." and ".." from the text without resolving links. within() compares paths component by
// component and needs both sides in this form.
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
    // A variable that is set but empty is ignored, so clearing it brings back the built-in bucket.
    if (const char* set = std::getenv("QZ_DEFAULT_BUCKET"); set && *set) return set;
    return QZ_DEFAULT_BUCKET;
}

fs::path kit_dir() {
    std::error_code ec;
    // Starts from the program's own location, so the scripts are found whatever folder it is
    // launched from. The current folder is only the fallback when the /proc link cannot be read.
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    fs::path folder = ec ? fs::current_path(ec) : program.parent_path();
    const fs::path beside = folder / "resolve_scripts";
    const fs::path shared = (folder / ".." / "share" / "qz-ferrix" / "resolve_scripts").lexically_normal();
    if (fs::is_directory(beside, ec)) return beside;
    if (fs::is_directory(shared, ec)) return shared;
    // Neither folder exists, yet a path is still returned, so the caller has to cope with a folder
    // that is not there.
    return beside;
}

// get() copies under the other object's lock and releases it before set() takes this one. The two
// mutexes are not held together, so two threads assigning a pair of objects to each other cannot
// deadlock.
SharedText& SharedText::operator=(const SharedText& other) {
    if (this != &other) set(other.get());
    return *this;
}

std::optional<std::string> SharedText::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void SharedText::set(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
}

std::optional<std::string> NodeConfig::auth_token() const {
    // A session takes precedence even when it has no token at the moment: there is no falling back
    // to the fixed token. Empty text becomes nullopt, so callers only need to test for presence.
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

// A null result means that the download goes straight to S3. "s3" asks for that outright; with a
// server and a token, other values of `via` give the CDN. Without them "cdn" is an error, while
// "auto" or an empty value falls back to S3 and logs that it did.
std::unique_ptr<fetch::DownloadTransport> make_transport(const NodeConfig& cfg,
                                                         std::shared_ptr<http::Transport> transport,
                                                         const base::LogSink& log) {
    const std::string via = base::ascii_lower(cfg.via.empty() ? "auto" : cfg.via);
    if (via == "s3") return nullptr;
    const auto token = cfg.auth_token();
    if (has_text(cfg.server) && token) {
        // The token provider refers to cfg instead of copying it, so the transport can pick up a
        // token renewed during the download. cfg must therefore outlive the transport.
        cdn::CdnOptions options{
            .transport = std::move(transport), .concurrency = cfg.concurrency, .log = log, .token_provider = [&cfg] {
                return cfg.auth_token();
            }};
        return std::make_unique<cdn::CdnTransport>(*cfg.server, *token, cfg.project_id, cfg.day, std::move(options));
    }
    if (via == "cdn") throw base::Error("--via cdn necesita --server y --token (Varnex firma las URL)");
    if (log)
        log(tr("Sin sesión de Varnex: la bajada va por S3 directo (egreso facturado por GB)",
               "No Varnex session: downloading straight from S3 (egress billed per GB)"));
    return nullptr;
}

std::shared_ptr<s3::Client> make_s3(const NodeConfig& cfg) {
    const s3::EnvLookup env = s3::process_environment();
    std::optional<s3::AwsCredentials> keys;
    if (has_text(cfg.profile)) {
        s3::ProfileLookup found = s3::find_profile(*cfg.profile, env);
        // A named profile that does not exist is an error at once. Going on to the default chain
        // could use other keys than the ones asked for.
        if (!found.found)
            throw base::Error(fmt::format("no existe el perfil de AWS {}", base::quote_literal(*cfg.profile)));
        keys = found.keys;
    } else {
        keys = s3::default_chain(env);
    }
    s3::ClientConfig config{.region = cfg.region,
                            .credentials = [keys]() -> s3::AwsCredentials {
                                // Missing keys, also those of a profile that exists but has none,
                                // are reported when the credentials are asked for and not while
                                // they are looked up here.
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

// What cannot be learned is left out of the answer instead of being given as null or zero, so a
// reader must allow for free_gb and resolve_open being absent.
Json machine_status(const NodeConfig& cfg, const ProcessRunner& runner) {
    Json out = Json::object();
    out["host"] = base::host_name();
    out["node_version"] = has_text(cfg.app_version) ? *cfg.app_version : std::string(NODE_VERSION);
    struct statvfs fs_info {};
    const std::string work = absolute_home(cfg.work_dir).string();
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 250,000,000 blocks
    // of 4096 bytes are 1.024e12 bytes, shown as 1024.0 decimal GB.
    if (::statvfs(work.c_str(), &fs_info) == 0)
        out["free_gb"] = round1(double(fs_info.f_bavail) * double(fs_info.f_frsize) / 1e9);
    try {
        // By its absolute path: a folder early on PATH cannot put another program in its place.
        const std::string pgrep = base::find_program("pgrep").value_or(fs::path("pgrep")).string();
        const std::vector<std::string> argv = {pgrep, "-x", "Resolve"};
        const base::ProcessOptions options{.timeout = PGREP_TIMEOUT};
        const base::ProcessResult r = runner ? runner(argv, options) : base::run_process(argv, options);
        // pgrep -x matches the whole process name and exits with 0 on a match. A check that timed
        // out tells nothing, so the member is then left out.
        if (!r.timed_out) out["resolve_open"] = r.exit_code == 0;
    } catch (const std::exception&) {
    }
    return out;
}

// --- The run record ---------------------------------------------------------------------------

std::string run_project_name(const NodeConfig& cfg, const Recipe& recipe) {
    if (has_text(cfg.project_name)) return *cfg.project_name;
    if (!recipe.project_name.empty()) return recipe.project_name;
    // The last resort is the id up to its first "-": "delta-42" gives "delta", and an id without a
    // dash is used whole.
    return cfg.project_id.substr(0, cfg.project_id.find('-'));
}

// Only names the folders; nothing is created on disk here. A clock passed in is kept by pointer
// and must outlive the run.
DayRun::DayRun(NodeConfig& config, Recipe made_from, const base::Clock* clock)
    : cfg(config), recipe(std::move(made_from)), clock_(clock ? clock : &base::system_clock()) {
    // The day and the project name become folders under work_dir, so each has to be a single path
    // segment before a path is built from it.
    if (!base::is_safe_segment(cfg.day))
        throw base::Error(fmt::format("jornada no válida: {}", base::quote_literal(cfg.day)));
    project_name = run_project_name(cfg, recipe);
    if (!base::is_safe_segment(project_name))
        throw base::Error(fmt::format("proyecto no válido: {}", base::quote_literal(project_name)));
    // Durations come from the monotonic clock, so a correction of the system time during the run
    // does not distort total_seconds.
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
    // Stays false until finish() decides, so a report looked at before then is not taken for a
    // success.
    report["ok"] = false;
}

// Recording the same phase again replaces its earlier value.
void DayRun::phase(const std::string& name, Json value) {
    report["phases"][name] = std::move(value);
}

// One entry here is enough for finish() to set ok to false.
void DayRun::error(const std::string& text) {
    report["errors"].push_back(text);
}

Json& DayRun::finish() {
    report["finished_at"] = _now(*clock_);
    const double total = round1(std::chrono::duration<double>(clock_->monotonic() - started_).count());
    report["total_seconds"] = total;
    // previous_seconds holds the time of earlier runs when there is one to add: 100.0 before and
    // 25.5 now give 125.5, while total_seconds stays 25.5.
    if (previous_seconds) report["cumulative_seconds"] = round1(*previous_seconds + total);
    // The errors list alone decides; what the phases hold is not looked at.
    report["ok"] = report["errors"].empty();
    std::error_code ec;
    fs::create_directories(day_dir, ec);
    if (ec) throw base::Error(fmt::format("no se pudo crear {}: {}", day_dir.string(), ec.message()));
    put_local_json(report_path, report);
    // Called after the write, so it is not told of a report when creating the folder or writing
    // the file threw.
    if (on_finish) on_finish(report);
    return report;
}

// --- Report sections --------------------------------------------------------------------------

Json keep_day_default(const fs::path& sync_fixes_path, const Json& rules) {
    // Carries the "default" of the file on disk into rules that bring none, so it is not lost if
    // these rules take the file's place. A file that is missing or cannot be read leaves the rules
    // as they came.
    Json copy = rules.is_object() ? rules : Json::object();
    // The presence of the key decides, not its value: rules that set "default" to 0 or null keep
    // that.
    if (copy.contains("default")) return copy;
    try {
        const Json file = base::read_json_file(sync_fixes_path);
        if (!file.is_object()) return copy;
        const Json* value = base::find_member(file, "default");
        if (!value) return copy;
        std::optional<std::int64_t> whole;
        if (!value->is_boolean()) whole = base::whole_number(*value);
        // Only a whole number other than zero is carried over: 2 is copied, 0 and true are not.
        if (whole && *whole != 0) copy["default"] = *whole;
    } catch (const std::exception&) {
    }
    return copy;
}

std::optional<Json> earlier_report(const fs::path& path) {
    // A damaged report counts as no report, so it cannot stop a new run.
    try {
        Json report = base::read_json_file(path);
        if (report.is_object()) return report;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

Json earlier_renders(const Json& report) {
    // Follows phases, resolve and renders down from the report, giving [] as soon as a step is
    // absent or of another type.
    const Json* phases = base::find_member(report, "phases");
    const Json* resolve = phases && phases->is_object() ? base::find_member(*phases, "resolve") : nullptr;
    return resolve && resolve->is_object() ? list_or_empty(*resolve, "renders") : Json::array();
}

Json carry_renders(const Json& renders, const Json& previous) {
    // When a run reuses files, its own timing says little about what they cost to make. This takes
    // the earlier time from the previous report, matching the outputs by label; entries with
    // nothing reused, or with no earlier match, are copied unchanged.
    Json out = Json::array();
    if (!renders.is_array()) return out;
    for (const Json& render : renders) {
        Json copy = render;
        const Json* earlier = nullptr;
        if (render.is_object() && previous.is_array())
            for (const Json& p : previous)
                if (p.is_object() && p.contains("label") && render.contains("label") && p["label"] == render["label"]) {
                    // Should a label appear twice in the previous report, the first entry is used.
                    earlier = &p;
                    break;
                }
        const double reused = render.is_object() ? number_or(base::find_member(render, "reused"), 0) : 0;
        if (earlier && reused != 0) {
            const double jobs = number_or(base::find_member(render, "jobs"), 0);
            // With 120 s before and 30 s now, 10 reused of 10 jobs keeps 120.0 and the earlier
            // render_fps, while 4 of 10 gives 150.0 and leaves this run's render_fps. A missing
            // jobs count reads as 0, so a positive reused count then means that everything was
            // reused.
            const bool all = reused >= jobs;
            const double before = number_or(base::find_member(*earlier, "seconds"), 0);
            const double now = number_or(base::find_member(render, "seconds"), 0);
            copy["seconds"] = round1(all ? before : before + now);
            if (all) copy["render_fps"] = member_or_null(*earlier, "render_fps");
            // Marks seconds that include time from an earlier run.
            copy["carried"] = true;
        }
        out.push_back(std::move(copy));
    }
    return out;
}

Json updated_clips(const Json& manifest, std::size_t limit) {
    // The set drops duplicates and sorts: "a/A001C003.mov" and "b/A001C003.mxf" give A001C003
    // once. Since the limit is applied afterwards, it keeps the first names in sorted order, not
    // the first ones rendered.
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

Json _audio_summary(const Json& check) {
    // An absent or empty check gives {}, which keeps "not checked" apart from a check whose counts
    // are all zero.
    if (!check.is_object() || check.empty()) return Json::object();
    double fps = number_or(base::find_member(check, "fps"), 24.0);
    // The rate divides missing_frames below, so a stored 0 is replaced.
    if (fps == 0) fps = 24.0;
    auto count_of = [&](std::string_view key) -> std::size_t {
        const Json* v = base::find_member(check, key);
        return v && (v->is_array() || v->is_object()) ? v->size() : 0;
    };
    Json out = Json::object();
    out["clips"] = member_or_null(check, "clips");
    out["audio_files"] = member_or_null(check, "audio_files");
    // The check may use either of two sets of names: "synced" and "without_audio", or "full" and
    // "none". The first set wins when its key is there, even if the value is unusable: "synced":
    // null counts as 0 and "full" is not consulted.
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
        // 48 missing frames at 24 fps are reported as 2.0 seconds.
        partial_detail.push_back(Json{{"clip", clip}, {"missing_seconds", round1(missing / fps)}});
    }
    out["partial"] = partial_names;
    const Json shadowed = list_or_empty(check, "shadowed");
    out["shadowed"] = shadowed;
    Json left_out = Json::array();
    const Json* shadowed_clips = base::find_member(check, "shadowed_clips");
    for (const Json& wav : shadowed) {
        // A WAV without an entry in shadowed_clips is still listed, with no overlapping clips.
        Json overlaps = Json::array();
        if (shadowed_clips && shadowed_clips->is_object() && wav.is_string())
            if (const Json* v = base::find_member(*shadowed_clips, wav.get<std::string>()); v && v->is_array())
                overlaps = *v;
        // The explanation goes with each WAV, so that whoever reads a single entry does not
        // mistake the file for a clip or a take.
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
    // A value that is missing or not a whole number is reported as 0.
    out["camera_audio"] = camera ? base::whole_number(*camera).value_or(0) : 0;
    out["audio_unused"] = list_or_empty(check, "audio_unused");
    // A missing ok reads as false, so an incomplete check does not pass for a good one.
    out["ok"] = truthy(base::find_member(check, "ok"));
    return out;
}

Json _manifest_summary(const Json& manifest) {
    Json out = Json::object();
    out["total_seconds"] = member_or_null(manifest, "total_seconds");
    const Json clips = member_or_null(manifest, "clips");
    // The manifest's clips are an object; only their number goes into the summary.
    out["clips"] = clips.is_object() ? clips.size() : 0;
    Json renders = Json::array();
    for (const Json& r : list_or_empty(manifest, "renders")) {
        // The list of failed jobs shrinks to its length and a missing reused becomes 0. The other
        // members stay null when the manifest lacks them, so an unknown time is not shown as zero.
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
    // ["a", "b"] becomes "a; b". An entry that is not text is added as JSON so that it is not
    // lost, and a value that is not a list gives an empty text.
    std::string joined;
    if (errors.is_array())
        for (const Json& e : errors) {
            if (!joined.empty()) joined += "; ";
            joined += e.is_string() ? e.get<std::string>() : base::dump_json(e);
        }
    // Cut by code points, so a character of several bytes is not split at the limit.
    return base::cut_code_points(joined, STATUS_ERROR_MAX);
}

bool post_node_status(const NodeConfig& cfg, const std::string& day, const std::string& status,
                      const std::optional<Json>& report, const std::optional<std::string>& error,
                      std::shared_ptr<http::Transport> transport) {
    // The try also covers building the route, which can throw for a bad id: telling the server
    // about a run must not be able to stop that run. False can therefore mean reporting turned
    // off, no token, a failed request or a refusal.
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
        // Only 200 counts as accepted; another success code reads as false.
        return r.status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<QueuedDay> next_queued(const NodeConfig& cfg, std::shared_ptr<http::Transport> transport) {
    if (!has_text(cfg.server)) throw base::Error("falta el servidor de Varnex (--server)");
    const std::string route =
        fmt::format("/projects/{}/nimbara/days/next?host={}", varnex::route_segment(cfg.project_id, "project id"),
                    s3::uri_encode(base::host_name()));
    varnex::Client client(*cfg.server, std::move(transport));
    // Reads the token inside the lambda, so that the second request below carries the refreshed
    // one.
    auto ask = [&] { return client.get(route, {.timeout = QUEUE_TIMEOUT, .token = cfg.auth_token().value_or("")}); };
    http::Response r = ask();
    // A refused token earns one refresh and one repeat. If the refresh fails or the repeat is
    // refused too, the status check below throws.
    if ((r.status == 401 || r.status == 403) && cfg.session && cfg.session->refresh()) r = ask();
    if (r.status != 200) throw base::Error(fmt::format("Varnex no respondió la cola ({})", r.status));
    Json answer;
    try {
        answer = base::parse_json(r.body);
    } catch (const std::exception&) {
        throw base::Error("la cola de Varnex no es JSON");
    }
    // An answer without a usable day means that nothing is queued, and is not an error. A bad
    // status or a body that is not JSON throws instead, so the caller can tell the two apart.
    if (!answer.is_object()) return std::nullopt;
    const Json* day = base::find_member(answer, "day");
    if (!day || !day->is_string() || day->get<std::string>().empty()) return std::nullopt;
    const std::string id = day->get<std::string>();
    // The day later becomes a folder name in DayRun, so a value that is not a single path segment
    // is refused as soon as it arrives.
    if (!base::is_safe_segment(id))
        throw base::Error(fmt::format("Varnex devolvió una jornada no válida: {}", base::quote_literal(id)));
    const Json* source = base::find_member(answer, "source");
    std::string from = source && source->is_string() ? source->get<std::string>() : "";
    // A missing or empty source counts as "cloud"; watch_days gives special treatment to "disk"
    // only.
    return QueuedDay{id, from.empty() ? "cloud" : from};
}

std::optional<std::string> next_queued_day(const NodeConfig& cfg, std::shared_ptr<http::Transport> transport) {
    auto queued = next_queued(cfg, std::move(transport));
    if (!queued) return std::nullopt;
    return queued->day;
}

std::pair<Recipe, std::optional<std::string>> load_recipe(const NodeConfig& cfg,
                                                          std::shared_ptr<http::Transport> transport) {
    // Failures come back as text beside an empty recipe, so a caller must look at the second
    // member before using the first.
    try {
        // A recipe file wins over the server and needs neither server nor token.
        if (cfg.recipe_path) return {Recipe::load(*cfg.recipe_path), std::nullopt};
        if (!has_text(cfg.server)) return {Recipe{}, "falta la receta: --recipe archivo.json o --server + --token"};
        if (!cfg.auth_token()) return {Recipe{}, "falta el token de Varnex (--token)"};
        const fs::path templates =
            cfg.templates_dir ? absolute_home(*cfg.templates_dir) : absolute_home(cfg.work_dir) / "templates";
        // Done before the first read, so that a token about to run out can be renewed without
        // first being refused.
        if (cfg.session) cfg.session->ensure_fresh();
        auto read = [&] {
            // The transport is passed on without being moved, because this lambda may run twice.
            return Recipe::from_varnex(*cfg.server, cfg.auth_token().value_or(""), cfg.project_id, templates,
                                       cfg.project_name, transport);
        };
        try {
            return {read(), std::nullopt};
        } catch (const std::exception& e) {
            const std::string text = e.what();
            // A refusal is recognised only by "(401" or "(403" in the message, so this depends on
            // how the errors of Recipe::from_varnex are worded.
            const bool refused = text.find("(401") != std::string::npos || text.find("(403") != std::string::npos;
            // Rethrows to the outer catch, which turns the error into the returned text. A second
            // read is made only after a refusal followed by a successful refresh.
            if (!refused || !cfg.session || !cfg.session->refresh()) throw;
        }
        return {read(), std::nullopt};
    } catch (const std::exception& e) {
        return {Recipe{}, std::string(e.what())};
    }
}

// --- Folder counts ----------------------------------------------------------------------------

int _count_renders(const fs::path& folder) {
    int count = 0;
    for (const fs::path& file : base::walk_files(folder))
        if (is_render_file(file)) ++count;
    return count;
}

namespace {

// True when `path` is `root` or lies under it, compared component by component.
bool within(const fs::path& root, const fs::path& path) {
    // Comparing components keeps "/a/bc" from counting as lying under "/a/b", which a test of the
    // leading text would allow.
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing "/" gives an empty last component
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

}  // namespace

std::uint64_t _dir_bytes_skipping(const fs::path& folder, const std::vector<fs::path>& skip) {
    std::vector<fs::path> skipped;
    // Both the skipped folders and the starting folder go through absolute_home; within() could
    // not match a relative path against an absolute one.
    for (const fs::path& s : skip) skipped.push_back(absolute_home(s.string()));
    std::uint64_t total = 0;
    base::WalkOptions options;
    // An unreadable folder throws, as does a file whose size cannot be read: leaving it out would
    // give a total that is too small with no sign of it.
    options.on_error = [](const fs::path& path, const std::error_code& ec) {
        throw base::Error(fmt::format("no se pudo leer {}: {}", path.string(), ec.message()));
    };
    base::walk(absolute_home(folder.string()), options, [&](base::WalkFolder& here) {
        // Taking a name out of here.folders keeps the walk from entering it, so skipped trees are
        // neither read nor able to raise an error.
        std::erase_if(here.folders, [&](const std::string& name) {
            const fs::path path = here.path / name;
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

void ByteCounter::operator()(std::uint64_t bytes) {
    // fetch_add returns the value from before the addition, so adding `bytes` gives this call's
    // own running total even while other threads are counting.
    const std::uint64_t now = done_.fetch_add(bytes) + bytes;
    // Works on a copy, so that concurrent calls do not write into the shared fields_.
    ProgressFields f = fields_;
    f.bytes_done = std::int64_t(now);
    f.bytes_total = std::int64_t(total_.load());
    // Not forced: the reporter's interval decides whether this call reaches the server, so it can
    // be made for each small block.
    reporter_.update(phase_, false, f);
}

// Sets the total once it is known and keeps the bytes already counted. The update is forced, so
// the new total does not wait for the interval.
void ByteCounter::plan(std::uint64_t bytes) {
    total_.store(bytes);
    ProgressFields f = fields_;
    f.bytes_done = std::int64_t(done_.load());
    f.bytes_total = std::int64_t(bytes);
    reporter_.update(phase_, true, f);
}

fetch::Progress ByteCounter::progress() {
    // The callback owns a share of the counter, which therefore lives as long as a download holds
    // the callback. This needs a counter owned by a shared_ptr, as bytes_counter makes it;
    // otherwise shared_from_this throws. The reporter is only referred to and must outlive the
    // callback.
    return [self = shared_from_this()](std::uint64_t bytes) { (*self)(bytes); };
}

ProgressReporter::ProgressReporter(const NodeConfig& cfg, std::string day, ReporterOptions options)
    : cfg_(cfg),
      day_(std::move(day)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &base::system_clock()),
      sleeper_(options_.sleeper ? options_.sleeper : &base::system_sleeper()) {}

// The watcher thread works on this object, so it has to end before the members are destroyed.
ProgressReporter::~ProgressReporter() {
    stop_renders();
}

base::LogSink ProgressReporter::tee(base::LogSink log) {
    // The returned sink refers to this reporter and must not be called after it is gone.
    return [this, log = std::move(log)](std::string_view message) {
        const std::time_t t = std::chrono::system_clock::to_time_t(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock_->now()));
        std::tm local{};
        ::localtime_r(&t, &local);
        const std::string stamp = fmt::format("{:02}:{:02}:{:02}  ", local.tm_hour, local.tm_min, local.tm_sec);
        {
            // Splits the message so that each of its lines is an entry with the same stamp: "a\nb"
            // gives two. A message ending in a newline also leaves an entry holding just the
            // stamp.
            std::lock_guard lock(lines_mutex_);
            std::size_t start = 0;
            while (true) {
                const std::size_t end = message.find('\n', start);
                const std::string_view line =
                    message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
                // Cutting each entry, and dropping the oldest beyond RING, keeps the memory
                // bounded during a long run.
                lines_.push_back(base::cut_code_points(stamp + std::string(line), ENTRY_MAX));
                while (lines_.size() > RING) lines_.pop_front();
                if (end == std::string_view::npos) break;
                start = end + 1;
            }
        }
        // Called after the lock is released, so a sink that itself asks for lines() does not
        // deadlock.
        if (log) log(message);
    };
}

std::vector<std::string> ProgressReporter::lines() const {
    std::lock_guard lock(lines_mutex_);
    return {lines_.begin(), lines_.end()};
}

bool ProgressReporter::update(const std::string& phase, bool force, const ProgressFields& fields) {
    Json progress = Json::object();
    progress["phase"] = phase;
    if (fields.output) progress["output"] = *fields.output;
    if (fields.done) progress["done"] = *fields.done;
    if (fields.total) progress["total"] = *fields.total;
    if (fields.bytes_done) progress["bytes_done"] = *fields.bytes_done;
    if (fields.bytes_total) progress["bytes_total"] = *fields.bytes_total;
    // The local callback sees each update, including those the interval keeps from the server.
    // What it throws is swallowed, so a failing display cannot stop the work being reported.
    if (cfg_.on_progress) try {
            cfg_.on_progress(Json(progress));
        } catch (...) {
        }
    {
        std::lock_guard lock(mutex_);
        const base::MonoTime now = clock_->monotonic();
        const bool same = last_ && (*last_)["phase"] == progress["phase"] &&
                          member_or_null(*last_, "output") == member_or_null(progress, "output");
        // An update is dropped only if it is not forced, repeats the phase and output of the last
        // one and comes too early. With an interval of 5 s, a repeat after 3 s is dropped, while a
        // new phase goes out at once.
        if (!force && same && last_sent_ && std::chrono::duration<double>(now - *last_sent_).count() < options_.every)
            return false;
        // Noted before sending and under the lock, so a second thread arriving during the request
        // is held back. A post that fails also counts as sent, and the next ordinary update waits
        // out the interval.
        last_ = progress;
        last_sent_ = now;
    }
    // The mutex is free from here on: the process check and the request can take a while and must
    // not hold up threads that only report progress.
    progress["updated_at"] = _now(*clock_);
    const std::vector<std::string> ring = lines();
    Json log = Json::array();
    // Sends the newest POSTED_LINES entries. Comparing before subtracting keeps the unsigned
    // difference from wrapping when the ring is still short.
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

void ProgressReporter::watch_renders(const Json& order, const fs::path& out_dir, int clips) {
    std::lock_guard lock(watch_mutex_);
    // A watcher from an earlier call is ended first, so two do not report against each other. The
    // thread's loop does not take watch_mutex_, so joining it under that lock is possible.
    if (watcher_.joinable()) {
        watcher_.request_stop();
        watcher_.join();
    }
    std::string code;
    // "project_code" is preferred, and "project" is used when it is absent, empty or not text.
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
    // What the loop needs from the order is copied in, so the order may go away while the thread
    // runs.
    watcher_ = std::jthread([this, out_dir, code, shoot_day, labels, clips](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "qz-progress");
        // Waits before the first count, and ends when the wait is interrupted or a stop has been
        // requested.
        while (sleeper_->sleep_for(RENDER_WAIT, stop) && !stop.stop_requested()) {
            for (const std::string& label : labels) {
                // Names from the order that are not one segment would leave the out folder.
                if (!base::is_safe_segment(label) || (!code.empty() && !base::is_safe_segment(code)) ||
                    (!shoot_day.empty() && !base::is_safe_segment(shoot_day)))
                    continue;
                // Label "proxy" of code "DEMO" and day "DAY05" is counted in out/DEMO/DAY05/PROXY.
                // An empty code or day adds no folder level.
                const int done = _count_renders(out_dir / code / shoot_day / base::ascii_upper(label));
                // Reports only the first output, in the order's sequence, that is still short.
                // With 40 clips, 40 files for the first label and 12 for the second show the
                // second at 12 of 40; once all are complete nothing more is sent.
                if (done < clips) {
                    update("render", false, {.output = label, .done = done, .total = clips});
                    break;
                }
            }
        }
    });
}

// Returns only after the thread has ended, which includes waiting for a post under way. Without a
// running watcher it does nothing, so it can be called again.
void ProgressReporter::stop_renders() {
    std::lock_guard lock(watch_mutex_);
    if (watcher_.joinable()) {
        watcher_.request_stop();
        watcher_.join();
    }
}

// --- Queue watcher ----------------------------------------------------------------------------

std::vector<Json> watch_days(NodeConfig& cfg, const DayRunner& run_day, const WatchOptions& options) {
    if (!has_text(cfg.server) || !cfg.auth_token()) throw base::Error("el vigilante necesita --server y --token");
    const auto say = [&](const std::string& line) {
        if (options.log) options.log(line);
    };
    base::Sleeper& sleeper = options.sleeper ? *options.sleeper : base::system_sleeper();
    // A negative interval becomes 0, and microseconds keep the fraction: 0.5 s is 500000.
    const auto interval = std::chrono::microseconds(std::int64_t(std::max(0.0, options.interval) * 1e6));
    say(tr("Vigilando jornadas de {project} en {server} cada {s} s.",
           "Watching for shoot days of {project} on {server} every {s} s.",
           {{"project", cfg.project_id}, {"server", *cfg.server}, {"s", std::int64_t(options.interval)}}));
    // cfg.fetch is changed for each day below. Without the caller's value kept here, one day from
    // disk would turn fetching off for the days after it.
    const bool fetch_default = cfg.fetch;
    bool idle = false;
    std::optional<std::string> last_run;
    std::vector<Json> reports;

    // True when the watcher is to end before its next query or run.
    const auto ending = [&] {
        if (options.stop_token.stop_requested()) return true;
        if (options.stop && options.stop()) return true;
        // With a dead session the loop ends and logs the reason, instead of putting a question to
        // the queue at each interval that it cannot sign.
        if (cfg.session && cfg.session->dead()) {
            std::string reason = cfg.session->dead_reason();
            if (reason.empty()) reason = "sesión de Varnex caída";
            say(tr("El vigilante se detiene: {reason}", "The watcher is stopping: {reason}", {{"reason", reason}}));
            return true;
        }
        return false;
    };

    // The day just run, offered again, waits one interval and is then run without asking again.
    std::optional<QueuedDay> held;
    while (!ending()) {
        // Empties `held`, so a day held back is run once and the turn after that asks the server
        // again.
        std::optional<QueuedDay> queued = std::exchange(held, std::nullopt);
        if (!queued) {
            try {
                queued = next_queued(cfg, options.transport);
            } catch (const std::exception& e) {
                // A failed query is logged and then treated like an empty queue: the loop waits
                // and asks again, or ends when `once` is set.
                say(tr("No se pudo consultar la cola: {exc}", "Could not query the queue: {exc}", {{"exc", e.what()}}));
            }
            if (!queued) {
                // Says so once per empty spell, not at each interval; a day that runs resets the
                // flag.
                if (!idle) {
                    say(tr("Sin jornadas en cola. Esperando.", "No shoot days in the queue. Waiting."));
                    idle = true;
                }
                if (options.once) break;
                // A false result means that the wait was cut short, so the watcher ends without
                // another query.
                if (!sleeper.sleep_for(interval, options.stop_token)) break;
                continue;
            }
            // Its status not accepted, or not reported at all: rendering it back to back would
            // never end, so it waits its turn like an empty queue.
            if (last_run && *last_run == queued->day) {
                held = std::move(queued);
                if (!sleeper.sleep_for(interval, options.stop_token)) break;
                continue;
            }
        }
        idle = false;
        const bool from_disk = queued->source == "disk";
        say(tr("Jornada en cola: {day}", "Queued shoot day: {day}", {{"day", queued->day}}) +
            (from_disk ? tr(" (origen: disco)", " (source: disk)") : std::string()));
        // The run function learns the day and whether to fetch through cfg. A day whose source is
        // "disk" is run without fetching.
        cfg.day = queued->day;
        cfg.fetch = from_disk ? false : fetch_default;
        reports.push_back(run_day(cfg, DayRunArgs{.s3 = options.s3,
                                                  .runner = options.runner,
                                                  .log = options.log,
                                                  .progress = options.progress,
                                                  .transport = options.transport,
                                                  .stop = options.stop_token}));
        // Remembered so that the same day offered straight away again is recognised above and made
        // to wait.
        last_run = queued->day;
        if (options.once) break;
    }
    return reports;
}

}  // namespace qz::node
