/*
 * Runs a daily order through Resolve from start to finish and reports the outcome as log lines, a
 * JSON manifest and an exit code. An entry loads and validates the order, then run() connects and
 * takes the phases in a fixed sequence: project, imports, sound and metadata, timeline, renders.
 * The phases share one Job, each reading what earlier ones put there, and record times and errors
 * in the one Manifest it refers to. Errors recorded this way do not stop the job by themselves;
 * execute() turns them into exit code 1 after writing the manifest. A dry run and the listing of
 * render options are separate paths that skip the phases.
 */
#include "qz_dailies_node/render/resolve_job.hpp"

#include "base/command_line.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/host.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/render/resolve_import_phase.hpp"
#include "qz_dailies_node/render/resolve_job_values.hpp"
#include "qz_dailies_node/render/resolve_metadata_phase.hpp"
#include "qz_dailies_node/render/resolve_project_phase.hpp"
#include "qz_dailies_node/render/resolve_python.hpp"
#include "qz_dailies_node/render/resolve_render_phase.hpp"
#include "qz_dailies_node/render/resolve_sound_phase.hpp"
#include "qz_dailies_node/render/resolve_timeline_phase.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <utility>

namespace qz::render_job::resolve_job {

namespace fs = std::filesystem;
using namespace resolve;
using namespace detail;
using node::i18n::tr;

namespace {

// The sink keeps a reference to the stream, so the stream must outlive it, as std::cout and
// std::cerr do. Flushing after every line lets a reader of a pipe follow a long render as it
// happens.
base::LogSink stream_sink(std::ostream& stream) {
    return [&stream](std::string_view line) {
        stream << line << '\n';
        stream.flush();
    };
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Manifest
// ---------------------------------------------------------------------------------------------

Sinks standard_streams() {
    return {stream_sink(std::cout), stream_sink(std::cerr)};
}

// Durations come from the monotonic clock, so a change of the system time during a job does not
// distort them; only started_at is wall time. The clock is kept by pointer and must outlive the
// manifest.
Manifest::Manifest(const order::DailyOrder& order, Sinks sinks, const base::Clock& clock)
    : sinks_(std::move(sinks)), clock_(&clock), created_(clock.monotonic()), phase_started_(created_) {
    const Sinks standard = standard_streams();
    // Each sink is filled on its own, so a caller may give just one of them.
    if (!sinks_.out) sinks_.out = standard.out;
    if (!sinks_.err) sinks_.err = standard.err;
    data = Json::object();
    data["project"] = order.project;
    data["shoot_day"] = order.shoot_day;
    data["started_at"] = local_time(clock, "%Y-%m-%dT%H:%M:%S");
    data["host"] = base::host_name();
    // The containers are made up front, so a job that stops early still writes them, empty where
    // nothing was recorded.
    data["phases"] = Json::object();
    data["clips"] = Json::object();
    data["renders"] = Json::array();
    data["errors"] = Json::array();
}

// Rounded to one decimal: 12.34 seconds are reported as 12.3.
double Manifest::seconds_since(base::MonoTime since) const {
    const std::chrono::duration<double> elapsed = clock_->monotonic() - since;
    return base::round_to(elapsed.count(), 1);
}

// There is one current phase, so phases cannot nest: a second start() before end() replaces the
// first one's name and start time.
void Manifest::start(std::string name) {
    phase_ = std::move(name);
    phase_started_ = clock_->monotonic();
    // Remembers how many errors exist already, so that end() judges this phase by its own errors
    // and not by those of earlier ones.
    phase_errors_ = data["errors"].size();
    log("▶ " + phase_);
}

void Manifest::end(const Json& extras) {
    const double secs = seconds_since(phase_started_);
    Json entry = {{"seconds", secs}};
    std::vector<std::string> shown;
    if (extras.is_object()) {
        for (const auto& [key, value] : extras.items()) {
            // Each extra goes into the stored entry unchanged and, separately, into the printed
            // line as text; strings are printed without JSON quotes.
            entry[key] = value;
            // Resolve's own texts (a project's name) are shown cut, their control characters quoted.
            shown.push_back(fmt::format(
                "{}: {}", key,
                base::shown_outside(value.is_string() ? value.get<std::string>() : base::dump_json(value))));
        }
    }
    // Filed under the phase's name, so ending a phase of the same name again replaces its entry.
    data["phases"][phase_] = entry;
    // A phase that recorded errors (an output not set up, a failed clip) is not marked as done.
    const std::string mark = data["errors"].size() > phase_errors_ ? "✗" : "✓";
    // With the extras {"files": 4} after 3.2 seconds the Spanish line reads "  ✓ import_audio en
    // 3.2s {files: 4}".
    std::string line = node::i18n::tr("  {mark} {phase} en {secs}s", "  {mark} {phase} in {secs}s",
                                      {{"mark", mark}, {"phase", phase_}, {"secs", base::format_shortest(secs)}});
    if (!shown.empty()) line += " {" + joined(shown, ", ") + "}";
    log(line);
}

void Manifest::error(const std::string& message) {
    // Only the printed copy is passed through shown_outside; the manifest stores the message as it
    // was given.
    sinks_.err("  ✗ " + base::shown_outside(message));
    data["errors"].push_back(message);
}

void Manifest::log(std::string_view line) const {
    sinks_.out(line);
}

void Manifest::write(const fs::path& path) {
    // Measured from construction, so the total includes connecting to Resolve and the time between
    // phases.
    data["total_seconds"] = seconds_since(created_);
    // A bare file name has no parent folder to create. A failure to create the folder throws, and
    // nothing is written.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    base::write_json_atomic(path, data, {.indent = 2});
    // Logged after the write, so the line appears only once the file is in place.
    log("Manifest: " + path.string());
}

// ---------------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------------

namespace detail {

std::vector<fs::path> resolve_module_paths() {
    std::vector<fs::path> out;
    // A variable that is set but empty counts as unset. When it has a value its folder comes
    // first, and the platform's default folder follows in either case.
    if (const char* api = std::getenv("RESOLVE_SCRIPT_API"); api && *api) out.push_back(fs::path(api) / "Modules");
#if defined(_WIN32)
    // Falls back to the usual location when the variable is unset or empty.
    const char* data = std::getenv("PROGRAMDATA");
    fs::path base = fs::path(data && *data ? data : "C:\\ProgramData") / "Blackmagic Design" / "DaVinci Resolve" /
                    "Support" / "Developer" / "Scripting";
#elif defined(__APPLE__)
    fs::path base = "/Library/Application Support/Blackmagic Design/DaVinci Resolve/Developer/Scripting";
#else
    fs::path base = "/opt/resolve/Developer/Scripting";
#endif
    out.push_back(base / "Modules");
    return out;
}

}  // namespace detail

ResolvePtr connect_resolve(ResolvePtr resolve) {
    if (resolve) return resolve;
    ResolvePtr app;
    // Two failures are told apart: the module could not be used, which carries the underlying
    // reason, and the module answered with no application.
    try {
        app = scriptapp(resolve_module_paths());
    } catch (const ResolveModuleError& e) {
        std::string message(NO_MODULE_MESSAGE);
        // The message must contain "{exc}", whose length is the 5 here; without it find() returns
        // npos and replace() throws std::out_of_range instead of the intended error.
        message.replace(message.find("{exc}"), 5, e.what());
        throw base::Error(message);
    }
    if (!app) throw base::Error(std::string(NOT_RUNNING_MESSAGE));
    return app;
}

// ---------------------------------------------------------------------------------------------
// The job
// ---------------------------------------------------------------------------------------------

bool run_timeline_and_renders(Job& job) {
    Manifest& manifest = job.manifest;
    const base::Clock& clock = job.clock ? *job.clock : base::system_clock();
    // Written back so that the phases below find a clock in the job even when the caller set none.
    job.clock = &clock;
    TimelinePtr timeline;
    // Without a timeline there is nothing to grade or render, so the metadata export and the save
    // are skipped too.
    if (!timeline_phase(job, timeline)) return false;
    // The mask is set on the timeline before the renders start, since they are made from that
    // timeline.
    if (job.order.mask_ratio) apply_mask(*job.project, *timeline, *job.order.mask_ratio, manifest);
    manifest.data["look_mode"] = job.order.look_mode;
    color_phase(job, *timeline);
    // Read once, so every output is rendered with the same rate.
    const double rate = timeline_rate(job);

    // An unreadable template gives an empty digest instead of stopping the job.
    if (job.order.template_drp) job.template_digest = file_digest(*job.order.template_drp).value_or("");
    // The render records live in the folder of the manifest, so moving the manifest path moves
    // them too.
    const fs::path state_dir = job.order.manifest_path.parent_path();
    // A path given in the options wins; the search runs only for a tool that has none.
    const MediaTools tools{
        .ffprobe = job.options && !job.options->ffprobe.empty() ? job.options->ffprobe : find_ffprobe(),
        .ffmpeg = job.options && !job.options->ffmpeg.empty() ? job.options->ffmpeg : find_ffmpeg()};
    // One set of records serves all outputs, which are handled one after another in the order's
    // sequence.
    RenderRecords records(state_dir, job.order.outputs);
    for (const auto& output : job.order.outputs) render_phase(job, output, *timeline, rate, records, tools);

    export_metadata_phase(job);
    // Saved after the last phase, so the project is stored with what all of them changed.
    job.project_manager->SaveProject();
    return true;
}

// The order of the calls matters: later phases read the Job fields that earlier ones fill. An
// exception from a phase leaves without a manifest, whereas recorded errors come back inside it.
Manifest run(order::DailyOrder& order, ResolvePtr resolve, Sinks sinks, const base::Clock& clock,
             const Options& options) {
    Manifest manifest(order, std::move(sinks), clock);
    Job job{order, manifest};
    job.options = &options;
    job.clock = &clock;
    // The manifest exists before this, so its total time includes connecting. A failed connection
    // throws.
    job.resolve = connect_resolve(std::move(resolve));

    // Without a project none of the later phases can work; the manifest goes back with what was
    // recorded so far.
    if (!project_phase(job, clock)) return manifest;
    // Both import phases dereference media_pool without a check, so it has to be set before them.
    job.media_pool = need(job.project->GetMediaPool(), "GetMediaPool()");

    import_ocf_phase(job);
    // Without a sound folder audio_items stays empty, and the sound phases below are skipped by
    // their own conditions.
    if (order.audio_dir) import_audio_phase(job);

    const sync_fixes::SyncFixes fixes = sync_fixes::SyncFixes::load(order.sync_fixes);
    // Comparing sound with picture needs at least one of each, counted by what was really imported
    // and not by what the order lists.
    const bool clips_and_sound = !job.video_items.empty() && !job.audio_items.empty();
    std::set<std::string> muted;
    if (clips_and_sound) muted = audio_offsets_phase(job, fixes);

    // Starts from the muted clips and adds the off-speed ones: muted {A001C002} and off-speed
    // {A001C005} give both names here. The two sets stay separate because the sound phases take
    // both.
    std::set<std::string> no_sync = muted;
    for (const auto& [clip, speeds] : job.offspeed) no_sync.insert(clip);
    std::set<std::string> camera_audio;
    for (std::size_t i = 0; i < job.video_items.size(); ++i) {
        // Indexing clip_names by item works because import_ocf_phase pushes one name per item. The
        // channels are read before audio_sync_phase, so they describe the clips as imported.
        if (audio_channels(*job.video_items[i]) > 0) camera_audio.insert(job.clip_names[i]);
    }

    if (clips_and_sound) audio_check_phase(job, no_sync, muted);

    // Filled just before metadata_phase, which is handed only the job.
    job.metadata = order.metadata();
    metadata_phase(job);
    if (!job.audio_items.empty()) audio_sync_phase(job, no_sync, muted);
    // Runs after the sync; its result is needed only by the summary that follows.
    const std::set<std::string> mos = scene_take_phase(job);
    if (!job.video_items.empty()) audio_summary(job, camera_audio, no_sync, mos);

    // The manifest is returned whether or not a timeline could be made.
    run_timeline_and_renders(job);
    return manifest;
}

// ---------------------------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------------------------

namespace {

// The entries print before any Manifest exists, so they need complete sinks of their own.
// Completing twice changes nothing, which is why entries that call each other can all do it.
Sinks completed(Sinks sinks) {
    const Sinks standard = standard_streams();
    if (!sinks.out) sinks.out = standard.out;
    if (!sinks.err) sinks.err = standard.err;
    return sinks;
}

}  // namespace

// Returns 1 for an order that is not found or not valid and for a job that recorded errors, else
// 0. Exceptions from loading, connecting or a phase pass through to the caller.
int execute(const fs::path& order_path, ResolvePtr resolve, bool dry, Sinks sinks, const base::Clock& clock,
            const Options& options) {
    sinks = completed(std::move(sinks));
    std::error_code ec;
    // The error_code form makes a path that cannot be examined count as not found instead of
    // throwing.
    if (!fs::is_regular_file(order_path, ec)) {
        sinks.err(tr("No encuentro la orden: {path}", "Order not found: {path}", {{"path", order_path.string()}}));
        return 1;
    }
    sinks.out(tr("Orden: {path}", "Order: {path}", {{"path", order_path.string()}}));
    order::DailyOrder order = order::DailyOrder::load(order_path);
    // Comes before the validation because dry_run validates the order itself and lists the
    // problems together with the rest of its report.
    if (dry) return dry_run(order, sinks);
    // An invalid order ends here, before Resolve is contacted, and leaves no manifest.
    if (const auto problems = order.validate(); !problems.empty()) {
        for (const auto& problem : problems) sinks.err("- " + problem);
        return 1;
    }
    Manifest manifest = run(order, std::move(resolve), sinks, clock, options);
    // Written before the errors are looked at, so a job with failures still leaves its report.
    manifest.write(order.manifest_path);
    const Json* errors = base::find_member(manifest.data, "errors");
    return errors && errors->is_array() && !errors->empty() ? 1 : 0;
}

int run_from_resolve(ResolvePtr resolve, const fs::path& order_path, Sinks sinks, const Options& options) {
    // Done outside the try, so the handlers below have a working err sink.
    sinks = completed(std::move(sinks));
    try {
        // The sinks are copied and not moved, because the handlers still print through them after
        // a failure.
        return execute(order_path, std::move(resolve), false, sinks, base::system_clock(), options);
    } catch (const std::exception& e) {
        sinks.err(tr("El daily falló: {exc}", "The daily failed: {exc}", {{"exc", base::shown_outside(e.what())}}));
    } catch (...) {
        // Reached by exceptions not derived from std::exception, which carry no text to show; with
        // this handler nothing thrown by the job reaches the caller.
        sinks.err(tr("El daily falló: error desconocido", "The daily failed: unknown error"));
    }
    return 1;
}

namespace {

// Names from the day's files, each as a line shows a text from outside, joined by commas.
std::string shown_joined(const std::vector<std::string>& names) {
    std::vector<std::string> shown;
    for (const auto& name : names) shown.push_back(base::shown_outside(name));
    return joined(shown, ", ");
}

}  // namespace

// Walks the whole order without connecting to Resolve and collects every problem before giving its
// verdict, so one run shows them all. Returns 1 when there is any, else 0.
int dry_run(const order::DailyOrder& given, Sinks sinks) {
    sinks = completed(std::move(sinks));
    // Works on a copy, so the caller's order stays as it was given.
    order::DailyOrder order = given;
    std::vector<std::string> problems = order.validate();
    const auto& out = sinks.out;
    out(tr("Proyecto {project} · día {day}", "Project {project} · day {day}",
           {{"project", order.project}, {"day", order.shoot_day}}));
    const auto videos = order.video_files();
    out(tr("OCF: {n} clips en {dir}", "OCF: {n} clips in {dir}",
           {{"n", videos.size()}, {"dir", order.ocf_dir.string()}}));
    if (order.audio_dir) {
        out(tr("Audio: {n} archivos en {dir}", "Audio: {n} files in {dir}",
               {{"n", order.audio_files().size()}, {"dir", order.audio_dir->string()}}));
    } else {
        out("Audio: —");
    }
    for (const auto& line : order.ales_passed_over()) out(line);
    std::vector<std::string> cdl_names;
    // An unreadable file becomes one more problem, and the metadata check below still runs.
    try {
        for (const auto& [clip, cdl] : order.cdls(out)) cdl_names.push_back(clip);
        std::sort(cdl_names.begin(), cdl_names.end());
        out(tr("CDL: {n} corrección(es) → {names}", "CDL: {n} correction(s) → {names}",
               {{"n", cdl_names.size()}, {"names", cdl_names.empty() ? "—" : shown_joined(cdl_names)}}));
    } catch (const std::exception& e) {
        problems.push_back(tr("CDL/ALE ilegible: {exc}", "CDL/ALE unreadable: {exc}", {{"exc", e.what()}}));
    }
    try {
        const order::MetadataRows rows = order.metadata();
        out(tr("Metadata: {n} clip(s) con datos", "Metadata: {n} clip(s) with data", {{"n", rows.size()}}));
        std::size_t shown = 0;
        for (const auto& [name, row] : rows) {
            // The counter is compared before it grows, so five rows are printed and the sixth ends
            // the loop; the line above has already given the full count.
            if (shown++ == 5) break;
            std::vector<std::string> fields;
            for (const char* key : {"Scene", "Take", "Tape", "Camera", "Lens"}) {
                // Fields a row does not have are left out of its line.
                if (const std::string* value = row.find(key))
                    fields.push_back(fmt::format("{}={}", key, base::shown_outside(*value)));
            }
            out(fmt::format("    {}: {}", base::shown_outside(name), joined(fields, ", ")));
        }
    } catch (const std::exception& e) {
        problems.push_back(tr("metadata ilegible: {exc}", "metadata unreadable: {exc}", {{"exc", e.what()}}));
    }
    // Names are compared only when all was readable and valid; after a failed CDL read the list
    // would be empty and the comparison would say nothing.
    if (problems.empty()) {
        std::set<std::string> keys;
        for (const auto& video : videos) keys.insert(order::clip_key(video));
        std::vector<std::string> unmatched;
        for (const auto& name : cdl_names) {
            // With a CDL for A001C009 and no such camera file, the name is listed as a hint to
            // check. It is not added to the problems, so the order still counts as valid.
            if (!keys.contains(name)) unmatched.push_back(name);
        }
        if (!unmatched.empty())
            out(tr("CDL sin clip en el OCF (revisar nombres): {names}",
                   "CDL without a clip in the OCF (check the names): {names}", {{"names", shown_joined(unmatched)}}));
    }
    for (const auto& output : order.outputs) {
        out(tr("Salida {label}: preset {preset} → {dir}", "Output {label}: preset {preset} → {dir}",
               {{"label", output.label.empty() ? "?" : output.label},
                {"preset", base::quote_literal(output.preset)},
                {"dir", output.target_dir.string()}}));
    }
    out("");
    if (!problems.empty()) {
        out(tr("Problemas:", "Problems:"));
        for (const auto& problem : problems) out("  - " + problem);
        return 1;
    }
    out(tr("Orden válida.", "The order is valid."));
    return 0;
}

int list_render_options(ResolvePtr resolve, Sinks sinks, const base::Clock& clock) {
    sinks = completed(std::move(sinks));
    const auto& out = sinks.out;
    ResolvePtr app = connect_resolve(std::move(resolve));
    ProjectManagerPtr pm = need(app->GetProjectManager(), "GetProjectManager()");
    ProjectPtr project = pm->GetCurrentProject();
    // Presets and formats are asked of a project, so one is created when none is open. The time in
    // its name, such as qz_probe_142305, keeps it apart from earlier ones, since CreateProject
    // answers null for a name already taken.
    if (!project) project = need(pm->CreateProject("qz_probe_" + local_time(clock, "%H%M%S")), "CreateProject()");
    out(fmt::format("Resolve {} · {}", app->GetVersionString(), app->GetProductName()));
    out("");
    out("Render presets:");
    for (const auto& name : project->GetRenderPresetList()) out("  " + name);
    out("");
    out(tr("Formatos y codecs (usa estos nombres en `format` / `codec`):",
           "Formats and codecs (use these names in `format` / `codec`):"));
    const Json formats = project->GetRenderFormats();
    if (formats.is_object()) {
        // The map runs from description to extension, and the extension is the key for asking the
        // codecs. The name to use in an order is printed first, with the description after it.
        for (const auto& [description, extension] : formats.items()) {
            const std::string ext = text_of(extension);
            out(fmt::format("  {:<12} ({})", ext, description));
            const Json codecs = project->GetRenderCodecs(ext);
            // A format whose codecs come back as anything but an object keeps its own line, and
            // the listing goes on.
            if (!codecs.is_object()) continue;
            for (const auto& [codec_description, codec] : codecs.items())
                out(fmt::format("      {:<20} {}", text_of(codec), codec_description));
        }
    }
    return 0;
}

// Returns 2 when the order argument is absent, the parser's code when it ends the run, and
// otherwise the code of the chosen entry.
int main(const std::vector<std::string>& args, Sinks sinks) {
    sinks = completed(std::move(sinks));
    CLI::App app{tr("Trabajo de Resolve del nodo de dailies (Studio)", "The dailies node's Resolve job (Studio)"),
                 "qz-resolve-job"};
    // The parser's own words in the language of the descriptions.
    const bool spanish = node::i18n::language() != "en";
    if (spanish) base::speak_spanish(app);
    std::string order_path;
    bool dry = false;
    bool list = false;
    // Not marked as required in the parser, because --list-render-options works without an order;
    // its absence is checked by hand below.
    app.add_option("order", order_path, tr("orden de daily en JSON", "the daily order (JSON)"));
    app.add_flag("--dry-run", dry,
                 tr("validar la orden sin tocar Resolve", "check the order without touching Resolve"));
    app.add_flag("--list-render-options", list,
                 tr("listar presets/formatos/codecs del Resolve abierto",
                    "list the presets, formats and codecs of the open Resolve"));
    // A returned code means the run ends here. Help goes to the out sink and a parse failure to
    // err, so the output stays usable in a pipe.
    if (const auto code =
            base::parse_arguments(app, args, "qz-resolve-job",
                                  {.help = [&](const std::string& help) { sinks.out(base::trim(help)); },
                                   .error = [&](const base::ParseFailure& failure) { sinks.err(failure.line); }},
                                  spanish ? base::spanish_words() : base::ParseWords{}))
        return *code;
    // Takes precedence over an order path and --dry-run when they are given together. The null
    // handle makes connect_resolve look for the running application.
    if (list) return list_render_options(nullptr, sinks);
    if (order_path.empty()) {
        sinks.err(base::trim(app.help()));
        sinks.err(tr("qz-resolve-job: error: falta la orden", "qz-resolve-job: error: the order is missing"));
        return 2;
    }
    // No exception is caught here, unlike in run_from_resolve, so one thrown by the job goes on to
    // the caller.
    return execute(order_path, nullptr, dry, sinks);
}

}  // namespace qz::render_job::resolve_job
