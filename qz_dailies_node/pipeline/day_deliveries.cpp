/*
 * Sends a shoot day's output folder to the bucket, the project's Drive and Vistello, and records
 * each outcome as a phase of the run. The deliveries share two lists drawn from the manifest:
 * files to send again because this run made them, and failed renders whose earlier copies must go.
 * The measurements of the renders are shared too, so a file checked for one delivery can be
 * vouched for in the next. The bucket and Drive deliveries leave behind what they withdrew and
 * what they could not, Vistello only what it withdrew. record_failed_clips gathers these, so it
 * has to run after them.
 */
#include "qz_dailies_node/pipeline/day_deliveries.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/media_types.hpp"
#include "qz_dailies_node/pipeline/deliver.hpp"
#include "qz_dailies_node/pipeline/deliver_drive.hpp"
#include "qz_dailies_node/pipeline/deliver_vistello.hpp"
#include "qz_dailies_node/pipeline/delivery_calls.hpp"
#include "qz_dailies_node/render/render_check.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qz::node::day_deliveries {

namespace fs = std::filesystem;
using i18n::tr;

using day_run::DayRun;
using day_run::first_five;

namespace {

using base::list_or_empty;
using base::member_or_null;

// Anything but an array gives an empty list. An element that is not a string is kept as its JSON
// text: ["a", 5] gives "a" and "5".
std::vector<std::string> texts_of(const Json& list) {
    std::vector<std::string> out;
    if (list.is_array())
        for (const Json& v : list) out.push_back(v.is_string() ? v.get<std::string>() : base::dump_json(v));
    return out;
}

// Splits a slash-separated path and drops empty parts, so leading, trailing and doubled slashes do
// not matter: "/A//B/" gives "A" and "B", and an empty path gives nothing.
std::vector<std::string> split_parts(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) out.push_back(std::move(part));
        // Needed to end the loop: npos + 1 wraps round to 0, and the scan would start over from
        // the beginning.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The review outputs of the order: labels whose purpose (else the label), lower-cased, is "review".
std::vector<std::string> review_labels(const order::DailyOrder& order) {
    // A purpose, when given, decides alone: a label "review" with the purpose "editorial" is left
    // out, while a label "REVIEW" without a purpose is taken.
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

// Lets the catch blocks below tell a stop from a failed delivery: a stop has to travel on to the
// caller, not be recorded as an error.
bool is_interrupted(const std::exception& e) {
    return dynamic_cast<const base::Interrupted*>(&e) != nullptr;
}

}  // namespace

// The run and the progress are held by pointer, so both must outlive this object. Without a
// manifest no measurements are loaded, and send_refusal has none to compare a file with at first.
DayDeliveries::DayDeliveries(const DeliveryContext& context)
    : cfg_(context.cfg),
      args_(context.args),
      run_(&context.run),
      progress_(&context.progress),
      s3_(context.s3),
      log_(context.log ? context.log : base::null_sink()),
      manifest_(context.manifest),
      rendered_(context.rendered) {
    if (!manifest_) return;
    // Keyed by real path because send_refusal looks files up the same way; otherwise one file
    // spelled in two ways would miss its measurement.
    for (auto& [path, record] : render_job::measured_renders(*manifest_))
        measured_[delivery_calls::real_path(path)] = std::move(record);
}

// What this run rendered or rewrote: every delivery sends it again, even at the same size.
std::vector<fs::path> DayDeliveries::this_run_files() const {
    std::vector<fs::path> files;
    // A manifest alone is not enough: when this run rendered nothing, its lists do not count as
    // fresh work and no file is forced to go again.
    if (!rendered_ || !manifest_) return files;
    files = paths_of(list_or_empty(*manifest_, "rendered_files"));
    // The ALE paths are held inside each render's own entry, apart from "rendered_files", so they
    // are collected separately; renders without one add nothing.
    for (const Json& r : list_or_empty(*manifest_, "renders"))
        if (const Json ale = member_or_null(r, "ale"); ale.is_string()) files.emplace_back(ale.get<std::string>());
    return files;
}

// A render goes while it is the file the job measured; otherwise it is read to its end again,
// so a cut, damaged or replaced file never reaches a delivery, first upload or replacement
// alike. What is read here and found as it must be is recorded with its stamp then, so the
// run's next delivery need not read it again while that stamp vouches for it.
std::optional<std::string> DayDeliveries::send_refusal(const fs::path& file) {
    // The type comes from the file name alone. Only video and MXF files are checked; the rest pass
    // without being opened.
    const std::string type = media_types::content_type(file.filename().string());
    if (!type.starts_with("video/") && type != "application/mxf") return std::nullopt;
    const fs::path mine = delivery_calls::real_path(file);
    const auto found = measured_.find(mine);
    // A null measurement tells the check that the job never measured this file.
    const render_job::SendCheck check = render_job::check_for_sending(
        file, found != measured_.end() ? &found->second : nullptr, render_job::find_media_tools());
    if (check.problem) return check.problem;
    // Creates an entry when the file had none, so a render missing from the manifest is also known
    // by its stamp at the next delivery.
    measured_[mine].stamp = check.stamp;
    return std::nullopt;
}

// The renders this run failed to make: no delivery keeps an earlier run's copy of them.
std::vector<fs::path> DayDeliveries::failed_renders() const {
    return rendered_ && manifest_ ? paths_of(list_or_empty(*manifest_, "failed_files")) : std::vector<fs::path>{};
}

void DayDeliveries::record_failed_clips() {
    const std::vector<fs::path> failed = failed_renders();
    // Without failed renders no phase is written at all.
    if (failed.empty()) return;
    Json files = Json::array();
    // Relative to the output folder with forward slashes: "/d/out/P/a.mov" under "/d/out" becomes
    // "P/a.mov". The comparison is purely textual, so the file need not exist, which suits a
    // render that failed.
    for (const fs::path& f : failed) files.push_back(f.lexically_relative(run_->out_dir).generic_string());
    Json phase = Json{{"files", files}};
    // Each delivery that ran adds its own key, such as "deliver" or "drive", beside "files"; one
    // that did not run leaves no key.
    for (const auto& [delivery, removed] : withdrawn_.items()) phase[delivery] = removed;
    if (!kept_.empty()) phase["kept"] = kept_;
    run_->phase("failed_clips", phase);
}

// Needs s3_ to be set. Unlike the other two deliveries it catches nothing, so an exception from
// the upload reaches the caller.
void DayDeliveries::deliver_bucket() {
    DayRun& run = *run_;
    std::error_code ec;
    // With the error code, a folder that is missing or cannot be examined gives false instead of
    // an exception.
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
                                                               .withdraw = failed_renders(),
                                                               .send_check = refusal()});
    withdrawn_["deliver"] = result.withdrawn;
    // The prefix tells the destinations apart, since the bucket and the Drive share this one list.
    for (const std::string& k : result.not_withdrawn) kept_.push_back("bucket: " + k);
    // Written before the error below, so a partly failed upload still leaves its counts and its
    // failed files.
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

// Needs cfg_.server to be set. Any failure but a stop is recorded as the phase's result and does
// not leave this method, so the caller can go on with the rest of the day.
void DayDeliveries::deliver_drive(const order::DailyOrder& order) {
    DayRun& run = *run_;
    say(tr("Subiendo dailies al Drive del proyecto ({root}/…)",
           "Uploading dailies to the project's QZ Drive ({root}/…)", {{"root", cfg_.drive_root}}));
    try {
        deliver_drive::DriveClient client(*cfg_.server, cfg_.auth_token().value_or(""), cfg_.project_id,
                                          {.http = args_.transport, .log = log_});
        const std::string code = !order.project_code.empty() ? order.project_code : run.project_name;
        std::error_code ec;
        fs::path source = run.out_dir;
        // symlink_status looks at the link itself, so a link with a missing target still counts as
        // present and goes through the containment check. If nothing has that name, the whole
        // output folder is the source.
        if (fs::exists(fs::symlink_status(run.out_dir / code, ec))) {
            const auto inside = base::contained_path(run.out_dir, code);
            if (!inside) throw base::Error(fmt::format("carpeta fuera de out/: {}", (run.out_dir / code).string()));
            source = *inside;
        }
        // Review outputs are left out of the Drive: a label "review" skips
        // out_dir/code/shoot_day/REVIEW.
        std::vector<fs::path> skip;
        for (const std::string& label : review_labels(order))
            skip.push_back(run.out_dir / code / order.shoot_day / base::ascii_upper(label));
        // Starts with a total of 0, because the bytes to send are known only once on_plan reports
        // them.
        auto counter = progress_->bytes_counter("drive", 0);
        progress_->update("drive", true, {.bytes_done = 0, .bytes_total = 0});
        // At most 4 uploads run at once, whatever the setting: 8 becomes 4, 2 stays 2.
        const deliver_drive::DriveResult result =
            deliver_drive::deliver_to_drive(client, source,
                                            {.root = split_parts(cfg_.drive_root),
                                             .concurrency = std::min(cfg_.concurrency, 4),
                                             .progress = chained(counter),
                                             .log = log_,
                                             .skip_dirs = skip,
                                             .changed = this_run_files(),
                                             .withdraw = failed_renders(),
                                             .send_check = refusal(),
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
        // The exception's text becomes the sole "failed" entry, with every count at zero.
        run.phase(
            "drive",
            Json{{"failed", Json::array({e.what()})}, {"files", 0}, {"skipped", 0}, {"bytes", 0}, {"seconds", 0}});
        run.error(std::string("Drive: ") + e.what());
    }
}

// Only one folder is delivered: that of the first review label, in the order's sequence, that
// exists on disk. Needs cfg_.server to be set once there is something to send.
void DayDeliveries::deliver_vistello(const order::DailyOrder& order) {
    DayRun& run = *run_;
    const std::string code = !order.project_code.empty() ? order.project_code : run.project_name;
    std::optional<fs::path> review_dir;
    std::optional<std::string> outside;
    for (const std::string& label : review_labels(order)) {
        const fs::path raw = run.out_dir / code / order.shoot_day / base::ascii_upper(label);
        std::error_code ec;
        if (!fs::is_directory(raw, ec)) continue;
        const auto inside = base::contained_path(
            run.out_dir, (fs::path(code) / order.shoot_day / base::ascii_upper(label)).generic_string());
        if (inside)
            review_dir = *inside;
        else
            outside = fmt::format("carpeta fuera de out/: {}", raw.string());
        // Ends the search even when the folder lies outside the output folder; a later label is
        // not tried in its place.
        break;
    }
    // A day without review output is normal: it is logged, with neither a phase nor an error.
    if (!review_dir && !outside) {
        say(tr("Vistello: no hay salida de revisión en esta jornada; nada que subir",
               "Vistello: no review output for this day; nothing to upload"));
        return;
    }
    // The shoot day becomes the last level: a root "A/B" and the day "D1" give the parts A, B, D1,
    // shown as "A / B / D1".
    std::vector<std::string> root = split_parts(cfg_.vistello_root);
    root.push_back(order.shoot_day);
    std::string shown;
    for (const std::string& p : root) shown += (shown.empty() ? "" : " / ") + p;
    say(tr("Subiendo dailies de revisión a Vistello ({path})", "Uploading review dailies to Vistello ({path})",
           {{"path", shown}}));
    try {
        // Held back until here so that the catch below records it like any other failed delivery.
        if (outside) throw base::Error(*outside);
        deliver_vistello::VistelloClient client(*cfg_.server, cfg_.auth_token().value_or(""), cfg_.project_id,
                                                {.http = args_.transport, .log = log_});
        auto counter = progress_->bytes_counter("vistello", 0);
        progress_->update("vistello", true, {.bytes_done = 0, .bytes_total = 0});
        // Old names count only when resuming with a manifest; otherwise the empty object leaves
        // the stale list empty.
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
                                                   .send_check = refusal(),
                                                   .on_plan = [counter](std::uint64_t bytes) { counter->plan(bytes); },
                                                   .clock = args_.clock});
        run.phase("vistello", result.as_dict());
        withdrawn_["vistello"] = result.withdrawn;
        if (!result.failed.empty())
            run.error(
                fmt::format("no subieron a Vistello {} clip(s): {}", result.failed.size(), first_five(result.failed)));
        // Warnings are only logged; they do not mark the run with an error.
        for (const std::string& w : result.warnings)
            say(tr("  Vistello avisa: {w}", "  Vistello warns: {w}", {{"w", w}}));
        std::string line = tr("Vistello: {n} clip(s) subidos, {skipped} ya estaban",
                              "Vistello: {n} clip(s) uploaded, {skipped} already there",
                              {{"n", result.assets}, {"skipped", result.skipped}});
        // Replaced and removed clips are mentioned only when there are some: 3 uploaded, 1 already
        // there and 2 removed reads "3 clip(s) uploaded, 1 already there, 2 removed", then the
        // seconds.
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

}  // namespace qz::node::day_deliveries
