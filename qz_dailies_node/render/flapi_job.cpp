/*
 * Carries a daily order through FLAPI from an empty scene to a finished render, recording the
 * stages in a Manifest. main parses the arguments, loads and validates the order, calls run and
 * writes the manifest it returns. run opens a connection, fills a temporary scene with the order's
 * video files, and applies looks and metadata to the shots by clip key before making a render
 * setup from that scene. The setup's deliverables come from a JSON file and are matched to the
 * order's outputs by name. Guarded failures on a single clip, layer or output are recorded and the
 * job goes on, while a failed launch or scene ends it early.
 */
#include "qz_dailies_node/render/flapi_job.hpp"

#include "base/command_line.hpp"
#include "base/error.hpp"
#include "base/host.hpp"
#include "base/numbers.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/render/flapi_python.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <optional>

namespace qz::render_job::flapi_job {

namespace fs = std::filesystem;

namespace {

// Replaces the first occurrence only; a text without `what` comes back unchanged.
std::string replaced(std::string_view text, std::string_view what, std::string_view with) {
    std::string out(text);
    if (const auto at = out.find(what); at != std::string::npos) out.replace(at, what.size(), with);
    return out;
}

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass through untouched and the
// process locale plays no part.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The number at the start of a metadata text ("24", "23.976 fps"), read the same whatever the
// process locale's decimal separator is; nullopt when the text does not start with one.
std::optional<double> leading_number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // from_chars refuses a leading plus sign, so "+24" must lose it before parsing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large or too small for a double also sets ec, so it gives nullopt just as a
    // text without digits does.
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

using base::round1;

//! The output's name in messages and in `renders`: its label, else its preset.
std::string output_name(const order::Output& output) {
    return output.label.empty() ? output.preset : output.label;
}

//! The whole part of a metadata text; 0 when it is not a number.
std::int64_t whole_frames(const Json& value) {
    // Metadata arrives as text, so a JSON number or null counts as 0 frames rather than raising a
    // type error.
    if (!value.is_string()) return 0;
    const std::string& text = value.get_ref<const std::string&>();
    const auto n = leading_number(text);
    // from_chars also accepts "inf" and "nan", and casting those or a huge value to an integer
    // would be undefined. The 9e15 limit lies below 2^53, where a double still holds whole numbers
    // exactly. "240.9" gives 240, "-5" gives 0.
    if (!n || !std::isfinite(*n) || *n < 0 || *n > 9e15) return 0;
    return static_cast<std::int64_t>(*n);
}

using base::member_string;

// Pairs an inserted shot with its clip key, which the colour and metadata stage uses to look up
// the clip's CDL and metadata row.
struct Shot {
    std::string name;
    std::unique_ptr<flapi::Shot> shot;
};

}  // namespace

// Members that are absent or of the wrong type leave the defaults in place, so a partial `engine`
// object is enough and a non-object one gives the plain defaults.
EngineOptions EngineOptions::from(const Json& engine, const fs::path& order_dir) {
    EngineOptions o;
    if (!engine.is_object()) return o;
    if (const Json* p = base::find_member(engine, "render_presets_json");
        p && p->is_string() && !p->get<std::string>().empty()) {
        const fs::path path = p->get<std::string>();
        // Joining to order_dir makes the result independent of the process's working directory:
        // "presets.json" with order_dir "/jobs/day1" becomes "/jobs/day1/presets.json".
        o.render_presets_json = path.is_absolute() ? path : order_dir / path;
    }
    if (const Json* v = base::find_member(engine, "scene_format"); v && v->is_string())
        o.scene_format = v->get<std::string>();
    if (const Json* v = base::find_member(engine, "scene_colourspace"); v && v->is_string())
        o.scene_colourspace = v->get<std::string>();
    if (const Json* v = base::find_member(engine, "frame_rate"); v && v->is_number()) o.frame_rate = v->get<double>();
    // The rate may also be given as text: "23.976 fps" sets 23.976, while a text with no leading
    // number keeps the rate at 24.
    if (const Json* v = base::find_member(engine, "frame_rate"); v && v->is_string()) {
        if (const auto rate = leading_number(v->get_ref<const std::string&>())) o.frame_rate = *rate;
    }
    if (const Json* v = base::find_member(engine, "burnin"); v && v->is_string()) o.burnin = v->get<std::string>();
    return o;
}

base::OrderedMap<Json> load_presets_json(const fs::path& path) {
    const Json doc = base::read_json_file(path);
    const Json* list = &doc;
    // An object without "deliverables" leaves `list` null, which the next test turns into the same
    // error as a member that is not an array.
    if (doc.is_object()) list = base::find_member(doc, "deliverables");
    if (!list || !list->is_array()) {
        throw base::Error(fmt::format("{}: se esperaba una lista de deliverables", path.string()));
    }
    base::OrderedMap<Json> out;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const Json& entry = (*list)[i];
        if (!entry.is_object()) continue;
        std::string name = member_string(entry, "Name");
        // The position counts skipped entries too: in a list of a number followed by an unnamed
        // object, the object becomes "deliverable1".
        if (name.empty()) name = "deliverable" + std::to_string(i);
        // When two entries share a name, the later one replaces the earlier.
        out[name] = entry;
    }
    return out;
}

std::optional<Json> match_deliverable(const order::Output& output, const base::OrderedMap<Json>& deliverables) {
    for (const std::string& key : {output.preset, output.label}) {
        // An output without a preset or a label must not match on an empty key, so empty names are
        // passed over.
        if (key.empty()) continue;
        if (const Json* found = deliverables.find(key)) return *found;
    }
    return std::nullopt;
}

// Ten values in a fixed order. The shot receives them as a bare list without names, so changing
// the order here would silently change the grade.
std::vector<double> cdl_values(const order::CDL& cdl) {
    return {cdl.slope[0],  cdl.slope[1], cdl.slope[2], cdl.offset[0], cdl.offset[1],
            cdl.offset[2], cdl.power[0], cdl.power[1], cdl.power[2],  cdl.saturation};
}

namespace detail {

Json deliverable_from_dict(const Json& deliverable, const order::Output& output, const EngineOptions& options) {
    Json members = deliverable.is_object() ? deliverable : Json::object();
    // These assignments come after the copy so that they win over the exported values: a
    // deliverable exported as disabled still renders, and its files go to the order's folder.
    // RenderBurnin keeps its exported value when the options give none.
    members["Disabled"] = 0;
    members["OutputDirectory"] = output.target_dir.string();
    if (!options.burnin.empty()) members["RenderBurnin"] = options.burnin;
    return members;
}

}  // namespace detail

// Works in stages that build on each other: connection, scene, shots, looks and metadata, render
// setup, render, teardown. Stages open with manifest.start and close with manifest.end, whose
// values are counts or measurements from that stage.
Manifest run(order::DailyOrder& order, Sinks sinks, const Options& options) {
    const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
    base::Sleeper& sleeper = options.sleeper ? *options.sleeper : base::system_sleeper();
    const EngineOptions engine = EngineOptions::from(order.engine, options.order_dir);

    std::unique_ptr<flapi::Connection> conn;
    try {
        conn = options.connect ? options.connect() : flapi::connect();
    } catch (const flapi::FlapiModuleError& e) {
        throw base::Error(replaced(NO_FLAPI_MESSAGE, "{exc}", e.what()));
    }

    Manifest manifest(order, sinks, clock);

    manifest.start("flapid");
    try {
        conn->launch();
    } catch (const flapi::FlapiError& e) {
        manifest.error(fmt::format("no se pudo lanzar flapid: {}", e.what()));
        // Returned rather than thrown, so that main still writes a manifest showing where the job
        // stopped.
        return manifest;
    }
    manifest.end({{"host", base::host_name()}});

    manifest.start("scene");
    std::unique_ptr<flapi::Scene> scene;
    try {
        scene = conn->temporary_scene({{"format", engine.scene_format},
                                       {"colourspace", engine.scene_colourspace},
                                       {"frame_rate", engine.frame_rate}});
    } catch (const flapi::FlapiError& e) {
        manifest.error(fmt::format("temporary_scene falló: {}", e.what()));
        // The connection is already launched at this point, so it is closed before leaving early.
        conn->close();
        return manifest;
    }
    manifest.end();

    manifest.start("import_ocf");
    std::vector<Shot> shots;
    std::int64_t frames_total = 0;
    // The insertions share one delta, which must be closed by end_delta before the next stage
    // opens its own.
    scene->start_delta("Insert OCF");
    for (const fs::path& file : order.video_files()) {
        std::unique_ptr<flapi::Shot> shot;
        try {
            auto sequence = conn->sequence_for_file(file.string());
            shot = scene->insert_sequence(*sequence);
            // The descriptor is needed only to insert the sequence; from here on the work goes
            // through the shot.
            sequence->release();
        } catch (const flapi::FlapiError& e) {
            manifest.error(fmt::format("{}: {}", file.filename().string(), e.what()));
            // A file that fails to open or insert gets no entry in `shots`, so later stages skip
            // it and its frames stay out of the total.
            continue;
        }
        const std::string name = order::clip_key(file);
        const Json meta = shot->get_metadata_strings({"clip", "tape", "srctc", "duration"});
        const std::int64_t frames = whole_frames(meta.value("duration", Json()));
        frames_total += frames;
        manifest.data["clips"][name] = {
            {"frames", frames}, {"start_tc", meta.value("srctc", Json(""))}, {"tape", meta.value("tape", Json(""))}};
        shots.push_back({name, std::move(shot)});
    }
    scene->end_delta();
    manifest.end({{"clips", shots.size()}, {"frames", frames_total}});

    manifest.start("color_metadata");
    order::CdlMap cdls;
    std::optional<fs::path> lut;
    // Under any other look mode both `cdls` and `lut` stay empty, so the loop below adds metadata
    // but no colour layers.
    if (order.look_mode == "dit_cdl") {
        cdls = order.cdls([&](std::string_view line) { manifest.log(fmt::format("  {}", line)); });
        lut = order.lut;
    }
    const order::MetadataRows rows = order.metadata();
    std::int64_t with_cdl = 0, with_lut = 0, with_meta = 0;
    scene->start_delta("CDL / LUT / metadata");
    for (auto& [name, shot] : shots) {
        if (const order::CDL* cdl = cdls.find(name)) {
            // The CDL, LUT and metadata steps are guarded separately, so a clip whose CDL is
            // refused can still get its LUT and metadata. The counters rise only after a call
            // succeeds.
            try {
                shot->insert_cdl_layer(cdl_values(*cdl));
                ++with_cdl;
            } catch (const flapi::FlapiError& e) {
                manifest.error(fmt::format("CDL {}: {}", name, e.what()));
            }
        }
        if (lut) {
            try {
                shot->insert_truelight_layer(lut->string());
                ++with_lut;
            } catch (const flapi::FlapiError& e) {
                manifest.error(fmt::format("LUT {}: {}", name, e.what()));
            }
        }
        if (const order::TextRow* row = rows.find(name)) {
            Json values = Json::object();
            // metadata_map links a scene field to a column of the clip's row. With field "Scene"
            // mapped to column "Escena" and a cell "12A", the shot receives "scene" = "12A".
            for (const auto& [field, column] : order.metadata_map) {
                const std::string* v = row->find(column);
                // Empty cells are left out, so they do not overwrite existing metadata with
                // blanks.
                if (v && !v->empty()) values[ascii_lower(field)] = *v;
            }
            if (!values.empty()) {
                try {
                    shot->set_metadata_strings(values);
                    ++with_meta;
                } catch (const flapi::FlapiError& e) {
                    manifest.error(fmt::format("metadata {}: {}", name, e.what()));
                }
            }
        }
    }
    scene->end_delta();
    manifest.end({{"clips_with_cdl", with_cdl}, {"clips_with_lut", with_lut}, {"clips_with_metadata", with_meta}});

    if (order.audio_dir && !order.audio_files().empty()) {
        manifest.error("audio_sync: no implementado en el motor FLAPI todavía");
    }

    manifest.start("render_setup");
    base::OrderedMap<Json> deliverables;
    if (engine.render_presets_json) {
        try {
            deliverables = load_presets_json(*engine.render_presets_json);
        } catch (const std::exception& e) {
            manifest.error(fmt::format("render_presets_json ilegible: {}", e.what()));
        }
    }
    auto setup = conn->render_setup_from_scene(*scene);
    // Clears whatever deliverables the setup starts with, so that only those added from the order
    // are rendered.
    setup->delete_all_deliverables();
    std::int64_t added = 0;
    for (const auto& output : order.outputs) {
        const auto deliverable = match_deliverable(output, deliverables);
        if (!deliverable) {
            manifest.error(fmt::format("sin deliverable en render_presets_json para '{}'", output_name(output)));
            continue;
        }
        // The error_code overload reports failure without throwing, so an output whose folder
        // cannot be made is skipped and the others still render.
        std::error_code ec;
        fs::create_directories(output.target_dir, ec);
        if (ec) {
            manifest.error(fmt::format("no se pudo crear {}: {}", output.target_dir.string(), ec.message()));
            continue;
        }
        setup->add_deliverable(detail::deliverable_from_dict(*deliverable, output, engine));
        ++added;
    }
    manifest.end({{"deliverables", added}});

    // With nothing to render, no processor is requested.
    if (added > 0) {
        manifest.start("render");
        // Taken before the processor is requested, so the reported seconds include its start-up as
        // well as the rendering.
        const base::MonoTime began = clock.monotonic();
        auto processor = conn->render_processor();
        processor->start(*setup);
        const std::string done = conn->status_done();
        // Starts without a value so that the first status is logged even if it is an empty text.
        // After that a line is logged only when the status changes, not on every poll.
        std::optional<std::string> last_status;
        Json progress = Json::object();
        for (;;) {
            progress = processor->get_progress();
            const std::string status = member_string(progress, "Status");
            if (status != last_status) {
                const Json* p = base::find_member(progress, "Progress");
                // Progress is treated as a fraction: 0.42 is logged as 42%.
                const double pct = p && p->is_number() ? p->get<double>() * 100.0 : 0.0;
                manifest.log(fmt::format("  {} {:.0f}% {}", status, pct, member_string(progress, "ProgressText")));
                last_status = status;
            }
            if (status == done) break;
            // An empty Error text does not stop the polling. An error that is not text is recorded
            // as its JSON dump.
            if (const Json* error = base::find_member(progress, "Error");
                error && !(error->is_string() && error->get_ref<const std::string&>().empty())) {
                manifest.error(
                    fmt::format("render: {}", error->is_string() ? error->get<std::string>() : error->dump()));
                break;
            }
            sleeper.sleep_for(options.render_poll);
        }
        // Reached both when the render is done and when it stops on an error.
        processor->shutdown();
        const double seconds = std::chrono::duration<double>(clock.monotonic() - began).count();
        Json rate = nullptr;
        // Counts every source frame once per added deliverable: 2400 frames with 2 deliverables in
        // 100 seconds give 48.0. Without frames or elapsed time the rate stays null, which also
        // avoids dividing by zero.
        if (frames_total > 0 && seconds > 0) rate = round1(static_cast<double>(frames_total) * added / seconds);
        Json labels = Json::array();
        for (const auto& output : order.outputs) labels.push_back(output_name(output));
        const Json* failed = base::find_member(progress, "Failed");
        manifest.data["renders"].push_back({{"deliverables", labels},
                                            {"seconds", round1(seconds)},
                                            {"render_fps_per_deliverable", rate},
                                            {"failed_frames", failed ? *failed : Json(nullptr)}});
        manifest.end({{"seconds", round1(seconds)}, {"render_fps", rate}});
    }

    // Goes in reverse order of creation: the setup was made from the scene, and the scene lives on
    // the connection, so the connection closes last.
    setup->release();
    scene->close_scene();
    scene->release();
    conn->close();
    return manifest;
}

// Returns 0 only for a help request, dry run or job that succeeds; a job whose manifest holds
// errors gives 1, even if some outputs were rendered.
int main(const std::vector<std::string>& args, Sinks sinks, const Options& options) {
    const Sinks standard = resolve_job::standard_streams();
    // Each sink falls back on its own, so a caller may redirect one stream and leave the other
    // standard.
    if (!sinks.out) sinks.out = standard.out;
    if (!sinks.err) sinks.err = standard.err;
    CLI::App app{std::string(DESCRIPTION), "qz-flapi-job"};
    base::speak_spanish(app);
    std::string order_path;
    bool dry = false;
    app.add_option("order", order_path, "orden de daily en JSON")->required();
    app.add_flag("--dry-run", dry, "validar la orden sin tocar FLAPI");
    if (const auto code =
            base::parse_arguments(app, args, "qz-flapi-job",
                                  {.help = [&](const std::string& help) { sinks.out(help); },
                                   .error = [&](const base::ParseFailure& failure) { sinks.err(failure.line); }},
                                  base::spanish_words()))
        return *code;
    try {
        order::DailyOrder order = order::DailyOrder::load(order_path);
        // The dry run leaves before run is called, so no FLAPI connection is made.
        if (dry) return resolve_job::dry_run(order, sinks);
        const auto problems = order.validate();
        // All the problems are printed, not just the first, and the job stops before connecting.
        if (!problems.empty()) {
            for (const auto& p : problems) sinks.err("- " + p);
            return 1;
        }
        Options run_options = options;
        // Made absolute first because the parent of a bare "orden.json" is an empty path. A folder
        // set by the caller is kept.
        if (run_options.order_dir.empty()) run_options.order_dir = fs::absolute(order_path).parent_path();
        Manifest manifest = run(order, sinks, run_options);
        manifest.write(order.manifest_path);
        return manifest.data["errors"].empty() ? 0 : 1;
    } catch (const std::exception& e) {
        sinks.err(e.what());
        return 1;
    }
}

}  // namespace qz::render_job::flapi_job
