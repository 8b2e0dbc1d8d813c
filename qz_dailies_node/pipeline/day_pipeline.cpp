/*
 * Runs one shoot day from start to finish: recipe, download or import, verification, order, scene
 * and take, render, delivery materials, deliveries and report. The steps share one object, and
 * each relies on what the earlier ones left in it, so their order is fixed. A step that cannot go
 * on records its errors and ends the day through finish(), which reviews the delivery, decides
 * whether to hold it and posts the last status. Unexpected exceptions skip finish(); run_day
 * reports those as failed and passes them on. A stop request is also an exception, which the broad
 * handlers around optional work let through.
 */
#include "qz_dailies_node/pipeline/day_pipeline.hpp"

#include "base/error.hpp"
#include "base/iso_time.hpp"
#include "base/numbers.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/analysis/recipe.hpp"
#include "qz_dailies_node/analysis/review.hpp"
#include "qz_dailies_node/pipeline/cdn.hpp"
#include "qz_dailies_node/pipeline/day_deliveries.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/day_stages.hpp"
#include "qz_dailies_node/pipeline/deliver.hpp"
#include "qz_dailies_node/pipeline/importer.hpp"
#include "qz_dailies_node/pipeline/progress.hpp"
#include "qz_dailies_node/pipeline/status.hpp"
#include "qz_dailies_node/pipeline/storage.hpp"
#include "qz_dailies_node/render/runner.hpp"
#include "qz_uploader/scan.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <typeinfo>

namespace qz::node::day_pipeline {

using settings::resolve_mode_text;
using settings::ResolveMode;

using reports::DayReport;
using reports::delivered_day;
using reports::DeliveryReview;

namespace fs = std::filesystem;
namespace runner = render_job::runner;
using i18n::tr;

using cdn::make_transport;
using day_deliveries::DayDeliveries;
using day_run::carry_renders;
using day_run::DayRun;
using day_run::earlier_renders_on_disk;
using day_run::earlier_report;
using day_run::first_five;
using day_run::keep_day_default;
using day_run::load_recipe;
using day_run::make_folders;
using day_run::SYNC_FIXES_FILE;
using day_run::updated_clips;
using day_stages::camera_report;
using day_stages::cross_check_scene_take;
using day_stages::release_ocf;
using day_stages::stage_reports;
using day_stages::stage_sound;
using progress::chained_progress;
using progress::ProgressReporter;
using progress::ReporterOptions;
using settings::has_text;
using settings::NodeConfig;
using settings::put_local_json;
using status::post_node_status;
using status::status_error;
using storage::make_s3;

namespace {

//! Error texts of the QZ Drive and Vistello deliveries begin with one of these.
constexpr std::array<std::string_view, 4> DELIVERY_ERRORS = {"no subieron al Drive", "Drive:", "no subieron a Vistello",
                                                             "Vistello:"};

using base::list_or_empty;
using base::member_or_null;
using base::number_or;
using base::round1;
using base::truthy;

// A placeholder value from JSON: an integer, a real number or a text.
i18n::Arg json_arg(std::string name, const Json& value) {
    // The integer test comes first because is_number() is also true for integers: 3 must stay an
    // integer for placeholders such as {f:+d}, while 2.5 goes on as a real number.
    if (value.is_number_integer()) return {std::move(name), value.get<std::int64_t>()};
    if (value.is_number()) return {std::move(name), value.get<double>()};
    if (value.is_string()) return {std::move(name), value.get<std::string>()};
    // A missing value is shown as None; objects, lists and booleans are shown as their JSON text,
    // so a malformed manifest still gives a readable line.
    return {std::move(name), value.is_null() ? std::string("None") : base::dump_json(value)};
}

// Anything but a list gives no texts, and an entry that is not a string is kept as its JSON text,
// so callers can pass manifest fields without checking them first.
std::vector<std::string> texts_of(const Json& list) {
    std::vector<std::string> out;
    if (list.is_array())
        for (const Json& v : list) out.push_back(v.is_string() ? v.get<std::string>() : base::dump_json(v));
    return out;
}

// Joins at most `limit` names with commas; the rest are dropped with no mark that the list was
// cut.
std::string joined_names(const Json& list, std::size_t limit = 12) {
    std::string out;
    std::size_t n = 0;
    for (const std::string& name : texts_of(list)) {
        // The count is compared before it grows: with a limit of 12, names 0 to 11 are added and
        // the thirteenth ends the loop.
        if (n++ == limit) break;
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

// Builds the one-line audio summary from the manifest's counts, adding a part for each list that
// is not empty. With synced 8, clips 10, audio_files 3 and one name in partial, it says 8 of 10
// clips with synced audio, then the partial clip's name.
std::string audio_line(const Json& audio) {
    const Json* files = base::find_member(audio, "audio_files");
    // A count that is missing, is not a number or is zero means no separate recordings, so the
    // line speaks of camera audio rather than synced audio.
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

// Handlers that catch std::exception to let the day go on ask this first and rethrow on true;
// otherwise a stop request would be logged as an ordinary failure and the run would continue.
bool is_interrupted(const std::exception& e) {
    return dynamic_cast<const base::Interrupted*>(&e) != nullptr;
}

// The kind of a failure, as a short name ("ExportError", "filesystem_error").
std::string kind_name(const std::exception& e) {
    // typeid on a reference to a polymorphic type gives the dynamic type, so the name is that of
    // the exception thrown, not std::exception. If demangling fails, the mangled name is used
    // instead.
    int status = 0;
    const char* mangled = typeid(e).name();
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    // __cxa_demangle allocates its result with malloc when given no buffer, so it is released with
    // free, which accepts null after a failure.
    std::free(demangled);
    // Keeps what follows the last "::", so a::b::ExportError becomes ExportError.
    if (const auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
    return name;
}

// The review of the delivered day: the deterministic counts of the delivery tree, then the
// server's reader when server and token are set (also with report_to_varnex off). Never throws
// for a missing reply.
DeliveryReview review_delivery(const NodeConfig& cfg, const DayReport& report, DayRun& run,
                               std::shared_ptr<http::Transport> transport, const base::LogSink& log) {
    // The counts come from the report as delivered and from out/ on disk. The same summary gives
    // the local problems and is what the server's reader is asked about.
    const Json summary = review::postflight(delivered_day(report), run.out_dir);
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
    // The server can hold a delivery only with a reply that is an object whose "blocking" is a
    // true boolean; no reply, or a value such as the text "true", leaves the decision to the local
    // problems.
    const Json* blocking = reply && reply->is_object() ? base::find_member(*reply, "blocking") : nullptr;
    const bool hold = !problems.empty() || (blocking && blocking->is_boolean() && blocking->get<bool>());
    return DeliveryReview{.problems = problems, .review = reply ? *reply : Json(nullptr), .hold = hold};
}

// The final step, run inside finish: the review of an ok or delivery-only day, `held`, the
// report written again, and the final status ("held", "done" or "failed"). Throws what writing
// the report throws.
void report_final(const NodeConfig& cfg, DayReport& report, DayRun& run, std::shared_ptr<http::Transport> transport,
                  const base::LogSink& log) {
    // The order matters here: the review fills `held` and `review`, the report is then written
    // with them, and only after that is the status posted, so the server and the disk get the same
    // report.
    const auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    const std::vector<std::string>& errors = report.errors;
    // True when the render phase was recorded and every error begins with a delivery prefix.
    // "Drive: timeout" alone qualifies; adding "audio: 2 clip(s)" makes the day a plain failure,
    // because what was delivered may itself be wrong.
    const bool delivery_only = !errors.empty() && truthy(&report.phase("resolve")) &&
                               std::all_of(errors.begin(), errors.end(), [](const auto& e) {
                                   return std::any_of(DELIVERY_ERRORS.begin(), DELIVERY_ERRORS.end(),
                                                      [&](std::string_view prefix) { return e.starts_with(prefix); });
                               });
    const bool ok = report.ok;
    const bool reporting = has_text(cfg.server) && cfg.auth_token() && cfg.report_to_varnex;
    if (ok || delivery_only) {
        DeliveryReview result;
        try {
            result = review_delivery(cfg, report, run, transport, log);
        } catch (const std::exception& e) {
            // A failed review is logged and its partial result thrown away, so a fault in the
            // review cannot turn a finished day into a failed one; a stop still passes.
            if (is_interrupted(e)) throw;
            result = DeliveryReview{};
            say(tr("Revisión de la entrega: falló ({exc})", "Delivery review failed ({exc})", {{"exc", e.what()}}));
        }
        if (delivery_only) {
            // A day whose only errors are delivery errors is held whatever the review says, since
            // part of its delivery is missing. Those errors join the review's problems so that
            // whoever confirms the day sees them, except texts the review already gave.
            result.hold = true;
            const std::vector<std::string> known = result.problems;
            for (const std::string& e : errors)
                if (std::find(known.begin(), known.end(), e) == known.end()) result.problems.push_back(e);
        }
        const bool hold = result.hold;
        report.review = result.to_json();
        if (hold) {
            report.held = true;
            say(tr("Entrega RETENIDA: Varnex no se avisa (no sale el correo) hasta que lo confirmes en QZ Ferrix.",
                   "Delivery HELD: Varnex is not notified (no email) until you confirm it in QZ Ferrix."));
        }
        // Replaces the report on disk with one that carries the review and the hold.
        put_local_json(run.report_path, report.to_json());
        if (hold) {
            // A held day posts "held" and stops here, so neither "done" nor "failed" is sent for
            // it.
            if (reporting) post_node_status(cfg, cfg.day, "held", report.to_json(), std::nullopt, transport);
            return;
        }
    }
    // Only two kinds of day get this far: an ok day that is not held, and a day with errors beyond
    // the deliveries. Without a server, a token and report_to_varnex there is nobody to tell.
    if (!reporting) return;
    const std::string status = ok ? "done" : "failed";
    // The error text goes only with "failed"; a "done" status carries none.
    const std::optional<std::string> error = ok ? std::nullopt : std::optional(status_error(Json(report.errors)));
    if (post_node_status(cfg, cfg.day, status, report.to_json(), error, transport).accepted())
        say(tr("Varnex avisado: jornada {day} {status}", "Varnex notified: day {day} {status}",
               {{"day", cfg.day}, {"status", status}}));
    else
        say(tr("No se pudo avisar a Varnex del estado {status} de {day}",
               "Could not notify Varnex of status {status} for {day}", {{"status", status}, {"day", cfg.day}}));
}

// One run of run_day; the steps share these.
class DayPipeline {
public:
    // Keeps references to the configuration and the arguments, so both must outlive the pipeline.
    // A missing log becomes a null sink, which lets say() call it without a test.
    DayPipeline(NodeConfig& cfg, const DayRunArgs& args)
        : cfg_(cfg),
          args_(args),
          clock_(args.clock ? *args.clock : base::system_clock()),
          log_(args.log ? args.log : base::null_sink()) {}

    DayReport run();

private:
    // Goes through log_ as it is at the moment of the call: prepare() swaps it for the reporter's
    // tee, so later lines also reach the progress reporter.
    void say(const std::string& line) { log_(line); }
    void check_stop() const { base::throw_if_stopped(args_.stop); }
    // Measured on the monotonic clock, so a change of the system time during a long render cannot
    // distort it.
    double seconds_since(base::MonoTime start) const {
        return round1(std::chrono::duration<double>(clock_.monotonic() - start).count());
    }
    // Needs run_, which prepare() makes; a day refused before that must return refused_ instead.
    DayReport finish() { return run_->finish(); }
    // Bytes for the caller's progress function.
    fetch::Progress chained() const { return chained_progress(args_.progress); }
    // False when a clip verified changed since (the check of its size and time): the render
    // would read bytes no verification vouched for. Each change is a day error.
    bool clips_as_verified(std::string_view es, std::string_view en);

    // The steps, in the order run() takes them; a step giving false ends the day there.
    bool prepare();
    bool fetch_and_verify();
    bool write_order();
    void cross_check();
    bool render();
    void stage_materials();
    void deliver();
    DayReport end();

    NodeConfig& cfg_;
    const DayRunArgs& args_;
    const base::Clock& clock_;
    base::LogSink log_;
    // Null until prepare() has ruled out a day folder inside its own source; every later step
    // dereferences it.
    std::unique_ptr<DayRun> run_;
    std::unique_ptr<ProgressReporter> progress_;
    // May stay null when the day neither fetches nor delivers to the bucket and the caller gave no
    // client.
    std::shared_ptr<s3::Client> s3_;
    // Set only when resuming over an existing report; its presence is what makes render() carry
    // the earlier run's times over.
    std::optional<DayReport> previous_;
    // The bucket listing, kept for release_ocf at the end of the day; empty when the cards were
    // already local.
    std::optional<fetch::RemoteDay> listed_;
    // The order as built, which the stages read as JSON; order_ is the same order loaded back from
    // disk.
    Json order_json_;
    std::optional<order::DailyOrder> order_;
    int clips_ = 0;
    // The render manifest, either made by this run or, when Resolve is skipped, loaded from an
    // earlier one; rendered_ tells the two apart.
    std::optional<Json> manifest_;
    bool rendered_ = false;
    //! The cards as they were verified, which the render must read as they were.
    std::vector<fetch::CardCheck> checks_;
    //! A day refused before anything was written (not even its report).
    std::optional<DayReport> refused_;
};

// Every early end goes through finish() so that the report is written and the status posted,
// except a refused day, which has no run to finish. The stop checks sit between steps, so a stop
// takes effect before the next step begins.
DayReport DayPipeline::run() {
    if (!prepare()) return refused_ ? *refused_ : finish();
    check_stop();
    if (!fetch_and_verify()) return finish();
    check_stop();
    if (!write_order()) return finish();
    check_stop();
    cross_check();
    check_stop();
    if (!render()) return finish();
    check_stop();
    stage_materials();
    check_stop();
    deliver();
    return end();
}

// The recipe, the run record (with an earlier run's times when resuming), the first status, the
// progress reporter and the S3 client.
bool DayPipeline::prepare() {
    // A recipe error is kept aside rather than reported at once: the errors belong to the run
    // record, which does not exist until the folder check below has passed.
    auto [recipe, recipe_error] = load_recipe(cfg_, args_.transport);
    // A day folder inside a disk the day is read from is never written, its lock and report
    // included: the run is refused before the folder is made.
    if (!cfg_.fetch) {
        // The day's path is worked out by hand because making the DayRun is what the check has to
        // come before. It needs the recipe, which is moved away further down.
        const fs::path day_dir =
            settings::absolute_home(cfg_.work_dir) / day_run::run_project_name(cfg_, recipe) / cfg_.day;
        if (auto inside = importer::day_inside_source(cfg_.work_dir, day_dir)) {
            // This report is filled in directly and only returned: no DayRun exists, so nothing is
            // written and the finishing review and status do not run.
            refused_ = DayReport{.schema = std::string(day_run::REPORT_SCHEMA),
                                 .node_version = std::string(settings::NODE_VERSION),
                                 .project_id = cfg_.project_id,
                                 .day = cfg_.day,
                                 .bucket = cfg_.bucket,
                                 .day_dir = day_dir.string(),
                                 .started_at = base::now_iso_utc(clock_, base::IsoPrecision::Second)};
            refused_->errors.push_back(*inside);
            say("  ✗ " + *inside);
            return false;
        }
    }
    // The recipe is moved into the run here; from this line on it must be read as run.recipe.
    run_ = std::make_unique<DayRun>(cfg_, std::move(recipe), &clock_);
    DayRun& run = *run_;
    // Set before the first error that can end the day, so a bad recipe also gets its final status.
    // Capturing `this` means the log used is the one in place when finish() runs.
    run.on_finish = [this](DayReport& report) { report_final(cfg_, report, *run_, args_.transport, log_); };
    std::error_code ec;
    if (cfg_.resume && fs::exists(run.report_path, ec)) {
        // A report that gives nothing still counts as an earlier run, with default values; the
        // seconds then fall through to 0.
        previous_ = earlier_report(run.report_path).value_or(DayReport{});
        // The cumulative time is preferred because it already includes the runs before that one:
        // with 900 cumulative and 300 total, the new run starts from 900.
        run.previous_seconds = previous_->cumulative_seconds.value_or(previous_->total_seconds.value_or(0.0));
    }
    if (recipe_error) {
        run.error("receta: " + *recipe_error);
        return false;
    }
    // All the recipe's problems are recorded before the day ends, so the operator can correct them
    // in one go.
    const std::vector<std::string> recipe_problems = run.recipe.validate();
    for (const std::string& p : recipe_problems) run.error("receta: " + p);
    if (!recipe_problems.empty()) return false;
    // The template is named by its key if there is one, else by its local path, else null.
    run.phase("recipe", Json{{"source", run.recipe.source},
                             {"template", !run.recipe.template_key.empty() ? Json(run.recipe.template_key)
                                          : run.recipe.template_drp        ? Json(run.recipe.template_drp->string())
                                                                           : Json(nullptr)}});
    // Sent only once the recipe is known to be valid; a day with a bad recipe is not announced as
    // processing by this run.
    post_node_status(cfg_, cfg_.day, "processing", Json::object(), std::nullopt, args_.transport);
    progress_ = std::make_unique<ProgressReporter>(
        cfg_, cfg_.day, ReporterOptions{.transport = args_.transport, .clock = args_.clock, .sleeper = args_.sleeper});
    // The stages and deliveries are handed log_ later, so they get the teed one; lines logged
    // before this point reach only the caller's log.
    log_ = progress_->tee(log_);
    make_folders(run.ocf_dir);
    say(tr("Jornada {day} de {name} → {dir}", "Shoot day {day} of {name} → {dir}",
           {{"day", cfg_.day}, {"name", run.project_name}, {"dir", run.day_dir.string()}}));
    s3_ = args_.s3;
    // The caller's client wins. Otherwise one is made only when the bucket will be read or
    // written, so a purely local day needs no bucket access.
    if (!s3_ && (cfg_.fetch || cfg_.deliver)) s3_ = make_s3(cfg_);
    return true;
}

// Gets the cards from the bucket or from an earlier import, then checks them against their reports
// and checksums. Both sources fill the same `reports` map, so the verification that follows is
// shared. Failed downloads, an empty day and missing cards end the day even with force; import and
// verification errors do not.
bool DayPipeline::fetch_and_verify() {
    DayRun& run = *run_;
    std::map<std::string, Json> reports;
    if (cfg_.fetch) {
        // The day in the bucket is held from its listing to the end of its download: a purge of
        // it waits for this run, and this run for a purge under way.
        std::optional<base::FileLock> bucket_day;
        // A bucket day held by another process is recorded as a day error and ends through
        // finish(), unlike a DayBusy that reaches run_day, which posts no status.
        try {
            bucket_day.emplace(day_run::lock_bucket_day(cfg_.bucket, cfg_.project_id, cfg_.day));
        } catch (const day_run::DayBusy& e) {
            run.error(e.what());
            return false;
        }
        listed_ = fetch::list_day(*s3_, cfg_.bucket, cfg_.project_id, cfg_.day);
        const fetch::RemoteDay& day = *listed_;
        Json with_reports = Json::array();
        for (const auto& [card, _] : day.reports) with_reports.push_back(card);
        // Recorded before the emptiness check, so the report of an empty day still shows which
        // prefix was listed.
        run.phase("list", Json{{"prefix", day.prefix},
                               {"cards", day.cards()},
                               {"files", day.files.size()},
                               {"bytes", day.total_bytes()},
                               {"reports", with_reports}});
        if (day.files.empty()) {
            run.error(fmt::format("la jornada está vacía en s3://{}/{}", cfg_.bucket, day.prefix));
            return false;
        }
        say(tr("En S3: {cards} tarjeta(s), {files} archivo(s), {size}",
               "On S3: {cards} card(s), {files} file(s), {size}",
               {{"cards", day.cards().size()},
                {"files", day.files.size()},
                {"size", uploader::scan::human(day.total_bytes())}}));
        std::unique_ptr<fetch::DownloadTransport> transport;
        try {
            // Made before the download and kept alive through it, because download_day gets only a
            // raw pointer. It may be null, in which case the phase names plain s3 as the route.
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
        // Megabits per second: 250,000,000 bytes in 20 s is 2000 megabits over 20 s, so 100. Null
        // when nothing was downloaded or no time was measured, which also avoids a division by
        // zero.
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
        // Force is not consulted here: a day with files that did not arrive is never rendered. The
        // phase above has already recorded the full list, while the error names just the first
        // few.
        if (!got.failed.empty()) {
            run.error(fmt::format("no bajaron {} archivo(s): {}", got.failed.size(), first_five(got.failed)));
            return false;
        }
        reports = day.reports;
    } else {
        reports = fetch::local_reports(run.ocf_dir);
        Json names = Json::array();
        for (const auto& [card, _] : reports) names.push_back(card);
        run.phase("list", Json{{"skipped", true}, {"reports", names}});
        // The cards came from an import: a day it did not take whole is not rendered without
        // what it left out.
        const std::vector<std::string> verdict = importer::import_verdict(run.day_dir);
        // The import's errors are recorded even with force, so a day rendered from a partial
        // import still says so in its report.
        for (const auto& e : verdict) run.error(e);
        if (!verdict.empty() && !cfg_.force) {
            say(tr("La importación de la jornada no terminó bien; no se renderiza. Importa de nuevo.",
                   "The day's import did not end well; not rendering. Import it again."));
            return false;
        }
    }
    check_stop();

    progress_->update("verify", true);
    std::vector<fetch::CardCheck> checks;
    if (cfg_.preverified) {
        say(tr("Tarjetas verificadas al registrar la jornada; no se repite la lectura",
               "Cards were verified when the day was registered; not read again"));
        // Checks made when the day was registered stand in for reading the cards again. They are
        // still compared with the files before and after the render, so a clip altered since then
        // is noticed.
        checks = *cfg_.preverified;
    } else {
        say(tr("Verificando contra el MHL…", "Verifying against the MHL…"));
        // Files this run downloaded are whole or failed: none of them is still arriving.
        checks = fetch::verify_day(run.ocf_dir, reports,
                                   {.progress = chained(),
                                    .log = log_,
                                    .size_only = cfg_.verify_size_only(),
                                    .settle_seconds = cfg_.fetch ? 0 : uploader::verdict::DEFAULT_SETTLE_SECONDS,
                                    .stop = args_.stop});
    }
    // Kept for clips_as_verified(), which compares the files with these results.
    checks_ = checks;
    Json cards = Json::array();
    for (const fetch::CardCheck& c : checks) cards.push_back(c.as_dict());
    run.phase("verify", Json{{"cards", cards}});
    // With no cards there is nothing to render, so this ends the day even with force.
    if (checks.empty()) {
        run.error(fmt::format("no hay tarjetas en {}", run.ocf_dir.string()));
        return false;
    }
    for (const fetch::CardCheck& c : checks) {
        // upload_ok is optional: a card with no word on its upload is not an error here, only one
        // reported as incomplete.
        if (c.upload_ok && !*c.upload_ok) {
            // A card the disk import left incomplete: the check below names what it found, as the
            // import did; only a card that verifies now needs the import's word.
            const auto report = reports.find(c.card);
            // Three cases. A card with no report, or one whose source is not "disk", gets the
            // uploader's error. A disk card that verifies now gets the import's error. A disk card
            // that fails now gets nothing here, because the next loop names its problems and would
            // repeat it.
            if (report == reports.end() || base::member_string(report->second, "source") != "disk")
                run.error(fmt::format("tarjeta {}: el uploader la reportó incompleta en el set", c.card));
            else if (c.ok())
                run.error(fmt::format("tarjeta {}: la importación desde el disco la dejó incompleta", c.card));
        }
        // Warns only when checksums were expected; if the configuration asked for size-only
        // checks, this is the normal result.
        if (!c.size_only.empty() && !cfg_.verify_size_only())
            say(
                tr("  ⚠ {card}: {n} archivo(s) verificados solo por tamaño; el MHL no trae checksum (ShotPut Pro en "
                   "«Tamaño»: pedir xxHash64)",
                   "  ⚠ {card}: {n} file(s) verified by size only; the MHL has no checksum (ShotPut Pro set to "
                   "'Size': ask for xxHash64)",
                   {{"card", c.card}, {"n", c.size_only.size()}}));
    }
    for (const fetch::CardCheck& c : checks)
        if (!c.ok()) run.error(fmt::format("tarjeta {}: {}", c.card, fetch::check_problems(c)));
    // Looks at every error of the run so far, not only those of this verification. With force the
    // day goes on but the errors stay in the report.
    if (!run.report.errors.empty() && !cfg_.force) {
        say(tr("La jornada no verifica; no se renderiza. Usa --force para seguir de todos modos.",
               "The day does not verify; not rendering. Use --force to continue anyway."));
        return false;
    }
    return true;
}

// The day's order from the recipe (with the operator's sync corrections), written and read back.
bool DayPipeline::write_order() {
    // Builds the order, adds what this run decides, writes it and loads it back, so that what is
    // validated is the file the render job will read.
    DayRun& run = *run_;
    Json& order_json = order_json_;
    order_json =
        recipe::build_order(run.recipe, cfg_.project_id, cfg_.day, run.day_dir, runner::kit_dir(), run.project_name);
    const fs::path sync_path = run.day_dir / SYNC_FIXES_FILE;
    // Both fields must be set before the order is written. The path of the corrections is given
    // even when this run has none, and a file left there by an earlier run is not touched.
    order_json["resume"] = cfg_.resume;
    order_json["sync_fixes"] = sync_path.string();
    if (cfg_.sync_rules) {
        make_folders(run.day_dir);
        // The given rules pass through keep_day_default together with the path of the existing
        // file, so this must come before that file is overwritten.
        const Json rules = keep_day_default(sync_path, *cfg_.sync_rules);
        put_local_json(sync_path, rules);
        std::string line = tr("Correcciones de sincronía: {n} regla(s) del operador",
                              "Sync corrections: {n} operator rule(s)", {{"n", list_or_empty(rules, "rules").size()}});
        const Json* day_wide = base::find_member(rules, "default");
        // Only a whole number counts as a day-wide offset; a boolean is ruled out first. A default
        // of 2 adds "+2 frames for the whole day" to the line, while 0 adds nothing.
        const std::optional<std::int64_t> f =
            day_wide && !day_wide->is_boolean() ? base::whole_number(*day_wide) : std::nullopt;
        if (f && *f != 0)
            line += tr(" · {f:+d} cuadros en toda la jornada", " · {f:+d} frames for the whole day", {{"f", *f}});
        say(line);
    }
    recipe::write_order(order_json, run.order_path);
    order_ = order::DailyOrder::load(run.order_path);
    const order::DailyOrder& order = *order_;
    const std::vector<std::string> order_problems = order.validate();
    const std::vector<fs::path> video = order.video_files();
    Json labels = Json::array();
    for (const order::Output& o : order.outputs) labels.push_back(o.label);
    // The problems go into the phase as well as the error list, so an order that is refused is
    // still described in full.
    run.phase("order", Json{{"path", run.order_path.string()},
                            {"clips", video.size()},
                            {"outputs", labels},
                            {"sidecars", Json{{"ale", member_or_null(order_json, "ale")},
                                              {"metadata_csv", member_or_null(order_json, "metadata_csv")},
                                              {"cdl_dir", member_or_null(order_json, "cdl_dir")}}},
                            {"problems", order_problems}});
    for (const std::string& p : order_problems) run.error("orden: " + p);
    for (const std::string& line : order.ales_passed_over()) say(line);
    // Used by render() as the total for its progress.
    clips_ = int(video.size());
    // An invalid order ends the day whatever force says.
    return order_problems.empty();
}

// Scene and take crossed from every source; a failure leaves what the WAV carries.
void DayPipeline::cross_check() {
    DayRun& run = *run_;
    const order::DailyOrder& order = *order_;
    try {
        // The cross-check runs before phase() is called, so if it throws, this line records no
        // scene_take phase and the day goes on.
        run.phase("scene_take", cross_check_scene_take(order, run, cfg_, log_, args_.stop));
    } catch (const std::exception& e) {
        if (is_interrupted(e)) throw;
        say(tr("Escena y toma: el cruce de fuentes falló ({exc}); se usa lo que traiga el WAV",
               "Scene and take: cross-check of sources failed ({exc}); using what the WAV carries",
               {{"exc", e.what()}}));
    }
}

// Called right before the render and again right after it, to cover both the wait since
// verification and the render itself. True means go on: either nothing changed, or force is set,
// in which case the changes still stand as day errors.
bool DayPipeline::clips_as_verified(std::string_view es, std::string_view en) {
    const std::vector<std::string> changed = fetch::changed_since_checked(checks_, run_->ocf_dir);
    if (changed.empty()) return true;
    for (const std::string& e : changed) {
        run_->error(e);
        say("  ✗ " + e);
    }
    say(tr(es, en));
    return cfg_.force;
}

bool DayPipeline::render() {
    DayRun& run = *run_;
    const Json& order_json = order_json_;
    const order::DailyOrder& order = *order_;
    const int clips = clips_;
    const ResolveMode mode = cfg_.resolve_mode;
    std::error_code ec;
    // symlink_status looks at the link itself, so an out/ that is a dangling link counts as
    // present and is cleared below.
    const bool out_exists = fs::exists(fs::symlink_status(run.out_dir, ec));
    if (cfg_.resume && out_exists) {
        say(tr("Reanudando: se conservan los renders completos de la corrida anterior",
               "Resuming: complete renders from the previous run are kept"));
    } else if (mode != ResolveMode::skip && out_exists) {
        // remove_all takes a link away without entering it.
        fs::remove_all(run.out_dir, ec);
        // Old renders left in place would mix with the new ones and be delivered with them, so a
        // folder that cannot be cleared stops the run; run_day reports the failure.
        if (ec) throw base::Error(fmt::format("no se pudo limpiar {}: {}", run.out_dir.string(), ec.message()));
        say(tr("Carpeta out/ de una corrida anterior limpiada", "out/ folder from a previous run cleared"));
    }
    check_stop();

    // Skipping still returns true, so the materials and deliveries go ahead with what out/ already
    // holds. rendered_ stays false even when an earlier manifest is loaded.
    if (mode == ResolveMode::skip) {
        run.phase("resolve", Json{{"mode", resolve_mode_text(ResolveMode::skip)}});
        say(tr("Resolve omitido (--resolve skip); la orden quedó en {path}",
               "Resolve skipped (--resolve skip); the order was left at {path}", {{"path", run.order_path.string()}}));
        if (fs::exists(order.manifest_path, ec)) manifest_ = runner::load_manifest(order.manifest_path);
        return true;
    }

    // Read before the job replaces the manifest: the earlier run's times count only for renders
    // it made that are still there.
    const Json earlier = previous_ ? earlier_renders_on_disk(*previous_, order.manifest_path) : Json(Json::array());
    const std::string first_label = order.outputs.empty() ? "" : order.outputs.front().label;
    progress_->update("render", true, {.output = first_label, .done = 0, .total = clips});
    // Checked as late as possible before the job opens the clips, and before the render watch
    // starts, so this return has no watch to stop.
    if (!clips_as_verified("Un clip cambió después de verificarse; no se renderiza.",
                           "A clip changed after it was verified; not rendering."))
        return false;
    progress_->watch_renders(order_json, run.out_dir, clips);
    const base::MonoTime started = clock_.monotonic();
    try {
        Json got;
        // A runner given by the caller replaces both the manual and the automatic mode.
        if (args_.runner) {
            got = args_.runner(run.order_path);
        } else if (mode == ResolveMode::manual) {
            // The wait is given in seconds: 90 minutes becomes 5400.
            got = runner::run_manual(run.order_path, cfg_.wait_minutes * 60,
                                     {.log = log_, .clock = args_.clock, .sleeper = args_.sleeper, .stop = args_.stop});
        } else {
            got = runner::run_auto(run.order_path, log_);
        }
        // A null result leaves manifest_ empty, which ends the day further down as a render that
        // produced nothing.
        if (!got.is_null()) manifest_ = std::move(got);
    } catch (const std::exception& e) {
        // The watch is stopped before the rethrow, so an interrupted run does not leave it going.
        // After a recorded failure it is stopped a second time below, so stopping must stay
        // harmless when repeated.
        progress_->stop_renders();
        if (is_interrupted(e)) throw;
        // Recorded without returning, so the resolve phase below is still written, with the time
        // spent and a null manifest.
        run.error(fmt::format("resolve ({}): {}", resolve_mode_text(mode), e.what()));
    }
    progress_->stop_renders();
    check_stop();
    // True only for a manifest this run obtained, since the skip mode has returned by now.
    rendered_ = manifest_.has_value();

    Json summary = Json::object();
    if (manifest_) {
        summary = day_run::detail::manifest_summary(*manifest_);
        // Depends on `earlier` having been read before the job ran; by now the manifest on disk
        // may be the new one.
        if (previous_) summary["renders"] = carry_renders(summary["renders"], earlier);
        if (cfg_.resume) {
            const auto updated = updated_clips(*manifest_, run.out_dir);
            summary["updated"] = updated.names;
            // A manifest entry outside out/ is a day error, not a stop. The names are cut to a set
            // length because they come from the manifest.
            if (!updated.outside.empty()) {
                std::vector<std::string> named;
                for (const auto& file : updated.outside) named.push_back(base::shown_cut(file, base::SHOWN_CHARS));
                run.error(fmt::format("daily: el manifiesto nombra renders fuera de {}: {}", run.out_dir.string(),
                                      first_five(named)));
            }
        }
    }
    Json phase = Json{{"mode", resolve_mode_text(mode)},
                      {"seconds", seconds_since(started)},
                      {"manifest", manifest_ ? Json(order.manifest_path.string()) : Json(nullptr)}};
    // Copied after the three fields above, so a summary key with the same name would replace one
    // of them.
    for (auto& [key, value] : summary.items()) phase[key] = value;
    run.phase("resolve", phase);
    // Errors the job wrote in its manifest become day errors but do not end the day: the clips
    // that did render are still delivered, and deliver() records the failed ones.
    for (const std::string& e : texts_of(summary.value("errors", Json::array()))) run.error("daily: " + e);
    if (!manifest_) return false;
    // A clip cut or rewritten while it was rendered gives a daily of bytes nobody verified.
    if (!clips_as_verified("Un clip cambió durante el render; no se entrega.",
                           "A clip changed during the render; nothing is delivered."))
        return false;

    for (const Json& r : list_or_empty(summary, "renders"))
        say(tr("  Render {label}: {jobs} clip(s) en {s} s ({fps} fps)",
               "  Render {label}: {jobs} clip(s) in {s} s ({fps} fps)",
               {json_arg("label", member_or_null(r, "label")), json_arg("jobs", member_or_null(r, "jobs")),
                json_arg("s", member_or_null(r, "seconds")), json_arg("fps", member_or_null(r, "render_fps"))}));
    const Json audio = summary.value("audio", Json::object());
    if (audio.is_object() && !audio.empty()) say(audio_line(audio));
    // When audio is required, a partly covered clip counts as much as one without any: 1 without
    // and 2 partial make 3, and the day ends before anything is delivered, even with force.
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

// The sound, the set reports and the camera report into the delivery tree.
void DayPipeline::stage_materials() {
    // These write into the delivery tree, so they must come before deliver(), which sends it. Only
    // the camera report is optional: an exception from the sound or the set reports ends the run.
    DayRun& run = *run_;
    const Json& order_json = order_json_;
    progress_->update("reports", true);
    stage_sound(order_json, run, log_);
    stage_reports(order_json, run, log_);
    try {
        camera_report(order_json, run, cfg_, log_);
    } catch (const std::exception& e) {
        if (is_interrupted(e)) throw;
        // The reason joins the kind and the message, as in "filesystem_error: ...", so the report
        // tells why the file is absent.
        run.phase("camera_report", Json{{"skipped", true}, {"reason", kind_name(e) + ": " + e.what()}});
        say(tr("  Reporte de cámara omitido: {exc}", "  Camera report skipped: {exc}", {{"exc", e.what()}}));
    }
}

// The bucket, QZ Drive and Vistello, and what they withdrew of the renders this run failed.
void DayPipeline::deliver() {
    DayRun& run = *run_;
    const order::DailyOrder& order = *order_;
    std::error_code ec;
    // The context refers to members of this pipeline, which outlive the deliveries object. One
    // object serves all the deliveries because it gathers what each of them withdrew.
    DayDeliveries deliveries({.cfg = cfg_,
                              .args = args_,
                              .run = run,
                              .progress = *progress_,
                              .s3 = s3_,
                              .log = log_,
                              .manifest = manifest_,
                              .rendered = rendered_});
    const bool has_out = fs::is_directory(run.out_dir, ec);
    // Called without looking at has_out, since a missing out/ has to be recorded as an error of
    // this delivery; the other two are simply left out.
    if (cfg_.deliver) deliveries.deliver_bucket();
    check_stop();
    // Drive and Vistello are reached with the server's sign-in, so without a server and a token
    // they are skipped with no error.
    const bool signed_in = has_text(cfg_.server) && cfg_.auth_token();
    if (cfg_.deliver_drive && signed_in && has_out) deliveries.deliver_drive(order);
    check_stop();
    if (cfg_.deliver_vistello && signed_in && has_out) deliveries.deliver_vistello(order);
    check_stop();
    // Must come last: it records the withdrawals the deliveries above have gathered.
    deliveries.record_failed_clips();
}

// The operator's last word, the release of OCF/, the report and its copy in the bucket.
DayReport DayPipeline::end() {
    DayRun& run = *run_;
    // Runs before the report is finished, so whatever the callback changes in the run can still be
    // part of it.
    if (cfg_.before_finish) cfg_.before_finish(run);
    release_ocf(cfg_, run, log_, listed_);
    // Finishing comes after the release of OCF/ and before the upload below, so the copy in the
    // bucket carries the review and the hold.
    DayReport report = finish();
    if (cfg_.deliver && s3_) {
        try {
            deliver::put_json(
                *s3_, cfg_.bucket,
                deliver::dailies_prefix(cfg_.project_id, cfg_.day) + std::string(reports::DAY_REPORT_FILE),
                report.to_json());
        } catch (const std::exception& e) {
            // Only logged: by now the report is finished and its status decided, so a failed copy
            // does not change the day's result.
            say(tr("No se pudo subir el reporte de la jornada: {exc}", "Could not upload the day report: {exc}",
                   {{"exc", e.what()}}));
        }
    }
    return report;
}

}  // namespace

// Ordinary failures come back as a report with errors; an exception means the run broke off before
// finish() could conclude it. By the time a handler runs, the pipeline is already destroyed, so
// the status carries an empty report and just the exception's text.
DayReport run_day(NodeConfig& cfg, const DayRunArgs& args) {
    try {
        DayPipeline pipeline(cfg, args);
        return pipeline.run();
    } catch (const base::Interrupted&) {
        // A stop is passed on with no status: the caller asked for it, and the day did not fail.
        throw;
    } catch (const day_run::DayBusy&) {
        throw;  // the process that holds the day reports its status
    } catch (const std::exception& e) {
        // The server would otherwise show the day as processing for ever.
        if (has_text(cfg.server) && cfg.auth_token() && cfg.report_to_varnex &&
            !post_node_status(cfg, cfg.day, "failed", Json::object(), std::string(e.what()), args.transport)
                 .accepted() &&
            args.log)
            args.log(tr("No se pudo avisar a Varnex del estado {status} de {day}",
                        "Could not notify Varnex of status {status} for {day}",
                        {{"status", "failed"}, {"day", cfg.day}}));
        // Rethrown whether or not the server could be told, so the caller still learns of the
        // failure.
        throw;
    }
}

}  // namespace qz::node::day_pipeline
