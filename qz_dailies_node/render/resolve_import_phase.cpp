/*
 * Brings the day's camera clips and sound files into the media pool and derives from the imported
 * items what later phases work with. Each import phase opens its manifest section, makes its own
 * folder current and then imports, because the pool imports into the current folder. The camera
 * phase then reads every item back, comparing reel names and picking out clips shot at another
 * speed. Results go two ways: into the Job for the phases that follow and into the manifest's data
 * for the report. A short import is recorded as an error, and the job goes on with the items that
 * came in.
 */
#include "qz_dailies_node/render/resolve_import_phase.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/render/resolve_job_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace qz::render_job::resolve_job {

namespace fs = std::filesystem;
using namespace resolve;
using namespace detail;

namespace {

//! A media-pool folder under the root (the root itself when adding fails), made current.
void enter_folder(MediaPool& pool, const std::string& name) {
    // ImportMedia takes no folder argument, so this has to run before the import it is meant for.
    FolderPtr root = pool.GetRootFolder();
    FolderPtr folder = pool.AddSubFolder(root, name);
    pool.SetCurrentFolder(folder ? folder : root);
}

std::vector<std::string> path_texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(p.string());
    return out;
}

}  // namespace

void import_ocf_phase(Job& job) {
    Manifest& manifest = job.manifest;
    manifest.start("import_ocf");
    MediaPool& pool = *job.media_pool;
    enter_folder(pool, "OCF");
    const auto paths = job.order.video_files();
    // With no paths Resolve is not called at all, and the count check below compares 0 with 0, so
    // an empty day records no error.
    job.video_items = paths.empty() ? std::vector<MediaPoolItemPtr>{} : pool.ImportMedia(path_texts(paths));
    if (job.video_items.size() < paths.size())
        manifest.error(fmt::format("se importaron {} de {} clips de video", job.video_items.size(), paths.size()));

    std::int64_t renamed = 0;
    std::set<std::string> fps_seen;
    for (const auto& item : job.video_items) {
        const std::string clip = item_name(*item);
        // One name is pushed per item, in item order, whether or not the rename below works. run()
        // pairs clip_names[i] with video_items[i], so skipping an item here would shift every
        // later name.
        job.clip_names.push_back(clip);
        if (item->GetName() != clip) {
            // Only a raised call is forgiven. A ResolveTypeError is a separate class and leaves
            // the phase.
            try {
                if (item->SetName(clip)) ++renamed;
            } catch (const CallError&) {
                // A clip Resolve will not rename keeps its name; the job names it by its key.
            }
        }
        // A negative count is taken as 0, so it cannot lower frames_total.
        const std::int64_t frames = std::max<std::int64_t>(0, whole_of(item->GetClipProperty("Frames")));
        const std::string fps = item->GetClipProperty("FPS");
        // Entries are keyed by clip name: if two items share a name, the later one replaces the
        // earlier here, while frames_total counts both.
        manifest.data["clips"][clip] = {{"frames", frames},
                                        {"fps", fps},
                                        {"resolution", item->GetClipProperty("Resolution")},
                                        {"codec", item->GetClipProperty("Video Codec")},
                                        {"start_tc", item->GetClipProperty("Start TC")}};
        job.frames_total += frames;
        // Rates are collected as texts: "24" and "24.000" would count as two, and a clip without a
        // rate adds none.
        if (!fps.empty()) fps_seen.insert(fps);
    }
    job.fps_seen = sorted(fps_seen);

    if (!job.video_items.empty()) {
        try {
            const Json sample = job.video_items.front()->GetClipProperty();
            // Thrown only to reach the handler below, so an answer of null and a call that raised
            // are both recorded as an error and the phase continues.
            if (!sample.is_object()) throw ResolveTypeError("GetClipProperty() no devolvió un diccionario");
            manifest.data["clip_properties_sample"] = sample;
        } catch (const std::exception& e) {
            manifest.error(fmt::format("GetClipProperty() completo falló: {}", e.what()));
        }
        check_reel_names(job.video_items, manifest);
        job.offspeed = offspeed_clips(job.video_items, manifest);
    }
    // Ends after the two checks, so an error recorded by check_reel_names still marks this phase
    // as failed.
    manifest.end({{"clips", job.video_items.size()},
                  {"frames", job.frames_total},
                  {"fps", json_list(job.fps_seen)},
                  {"renamed", renamed}});
}

void import_audio_phase(Job& job) {
    Manifest& manifest = job.manifest;
    manifest.start("import_audio");
    MediaPool& pool = *job.media_pool;
    enter_folder(pool, "AUDIO");
    const auto paths = job.order.audio_files();
    if (!job.order.audio_other_day.empty()) {
        Json other = Json::object();
        std::set<std::string> dates;
        for (const auto& [path, date] : job.order.audio_other_day) {
            // Keyed by bare file name, so files of the same name in two folders share one entry,
            // while the count in the log line covers both.
            other[fs::path(path).filename().string()] = date;
            dates.insert(date);
        }
        manifest.data["audio_other_day"] = other;
        manifest.log(node::i18n::tr("  {n} WAV grabados otro día ({dates}) quedan fuera de la sincronía",
                                    "  {n} WAV recorded on another day ({dates}) are left out of the sync",
                                    {{"n", job.order.audio_other_day.size()}, {"dates", joined(sorted(dates), ", ")}}));
    }
    job.audio_items = paths.empty() ? std::vector<MediaPoolItemPtr>{} : pool.ImportMedia(path_texts(paths));
    if (job.audio_items.size() < paths.size())
        manifest.error(fmt::format("se importaron {} de {} archivos de audio", job.audio_items.size(), paths.size()));
    manifest.end({{"files", job.audio_items.size()}});
}

bool check_reel_names(const std::vector<MediaPoolItemPtr>& video_items, Manifest& manifest) {
    std::vector<std::pair<std::string, std::string>> mismatches;
    // The try spans the whole loop: one failed read drops the mismatches found so far and leaves
    // reel_names_ok unset.
    try {
        for (const auto& item : video_items) {
            const std::string clip = item_name(*item);
            const std::string reel = base::trim(item->GetClipProperty("Reel Name"));
            // A reel "A001C002.mov" matches the clip "A001C002"; an empty reel does not match a
            // named clip and is shown as "(vacío)" below.
            if (base::split_ext(reel).first != clip) mismatches.emplace_back(clip, reel);
        }
    } catch (const base::Error&) {
        return true;
    }
    manifest.data["reel_names_ok"] = mismatches.empty();
    if (!mismatches.empty()) {
        // The error gives the number of mismatches but names only the first pair as an example.
        const auto& [name, reel] = mismatches.front();
        manifest.error(
            fmt::format("Reel Name distinto del nombre del clip en {} clip(s) ({} → {}): el tape name del MXF "
                        "editorial saldrá mal. "
                        "En la plantilla activa «Assist using reel names from the: Source clip filename».",
                        mismatches.size(), name, reel.empty() ? "(vacío)" : reel));
    }
    return mismatches.empty();
}

base::OrderedMap<Offspeed> offspeed_clips(const std::vector<MediaPoolItemPtr>& video_items, Manifest& manifest) {
    base::OrderedMap<Offspeed> out;
    for (const auto& item : video_items) {
        const auto clip_fps = number_of(item->GetClipProperty("FPS"));
        const auto camera_fps = number_of(item->GetMetadata("Camera FPS"));
        // A clip with either rate unreadable is left out, which treats it as normal speed.
        if (!clip_fps || !camera_fps) continue;
        // The tolerance is relative to the clip's rate: at 24 it is 0.05 × 24 = 1.2, so a camera
        // rate of 25 passes and 48 is listed. A rate of 0 counts as unknown.
        if (*clip_fps != 0 && *camera_fps != 0 && std::fabs(*camera_fps - *clip_fps) > 0.05 * std::fabs(*clip_fps))
            out.set(item_name(*item), {*camera_fps, *clip_fps});
    }
    Json stored = Json::object();
    for (const auto& [clip, speeds] : out)
        stored[clip] = {{"camera_fps", speeds.camera_fps}, {"clip_fps", speeds.clip_fps}};
    // Stored even when no clip qualifies, as an empty object.
    manifest.data["offspeed"] = stored;
    if (!out.empty()) {
        std::vector<std::pair<std::string, double>> listed;
        for (const auto& [clip, speeds] : out) listed.emplace_back(clip, speeds.camera_fps);
        // Only the printed list is sorted by name; the returned map keeps the order of the items.
        std::sort(listed.begin(), listed.end());
        std::vector<std::string> parts;
        for (const auto& [clip, fps] : listed) parts.push_back(fmt::format("{} ({} fps)", clip, fps_text(fps)));
        manifest.log(node::i18n::tr("Velocidad distinta al proyecto (sin sync de audio): {clips}",
                                    "Speed other than the project's (no sound sync): {clips}",
                                    {{"clips", joined(parts, ", ")}}));
    }
    return out;
}

std::int64_t realtime_frames(std::int64_t frames, double clip_fps, double camera_fps) {
    if (clip_fps == 0 || camera_fps == 0 || clip_fps == camera_fps) return frames;
    // 240 frames at 24 fps shot at 48 last 240 × 24 / 48 = 120. Under the default rounding mode
    // halves go to the even number, so 2.5 becomes 2.
    const double scaled = std::nearbyint(static_cast<double>(frames) * clip_fps / camera_fps);
    // Converting an infinite or NaN double to an integer is undefined, so the count is returned
    // unchanged before the cast.
    if (!std::isfinite(scaled)) return frames;
    // One frame at 24 fps shot at 100 gives 0.24, which rounds to 0 and is raised to 1.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(scaled));
}

}  // namespace qz::render_job::resolve_job
