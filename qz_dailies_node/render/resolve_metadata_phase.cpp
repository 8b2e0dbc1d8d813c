/*
 * Fills in clip metadata in Resolve's media pool in two passes over the job's video items. One
 * settles scene and take from three sources in turn: what the clip already carries, the sound
 * report matched by timecode, then the camera report. The other writes the mapped columns of
 * job.metadata with the shot, shoot day and LUT name, and records in the manifest what Resolve
 * accepted or refused. The passes share the Job: a lens that scene_take_phase puts into
 * job.metadata can reach a clip only if metadata_phase runs afterwards. Both need video_items and
 * clip_names to have matching indexes.
 */
#include "qz_dailies_node/render/resolve_metadata_phase.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/render/resolve_job_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include "qz_dailies_node/render/resolve_import_phase.hpp"

namespace qz::render_job::resolve_job {

namespace fs = std::filesystem;
using namespace resolve;
using namespace detail;

void metadata_phase(Job& job) {
    Manifest& manifest = job.manifest;
    const order::DailyOrder& order = job.order;
    const order::LutMap luts = order.look_mode == "dit_cdl" ? order.luts() : order::LutMap{};
    // Returns before start, so a day with neither rows nor LUTs has no metadata phase in the
    // manifest, and its clips get no Shot or Shoot Day here either.
    if (job.metadata.empty() && luts.empty()) return;
    manifest.start("metadata");
    std::int64_t with_metadata = 0;
    std::set<std::string> rejected_keys;
    for (std::size_t i = 0; i < job.video_items.size(); ++i) {
        MediaPoolItem& item = *job.video_items[i];
        const std::string& clip = job.clip_names[i];
        const order::TextRow* row = job.metadata.find(clip);
        base::OrderedMap<std::string> payload;
        for (const auto& [key, column] : order.metadata_map) {
            // A clip without a row still gets the derived keys below.
            if (!row) break;
            const std::string* value = row->find(column);
            if (value && !value->empty()) payload.set(key, *value);
        }
        const std::string path = item.GetClipProperty("File Path");
        const std::string stem =
            base::split_ext(fs::path(path.empty() ? item.GetName() : path).filename().string()).first;
        // The derived keys only fill gaps: a value mapped from the row wins, and a blank column
        // counts as a gap because it never entered the payload.
        if (clip != stem && !payload.contains("Shot")) payload.set("Shot", clip);
        if (!payload.contains("Shoot Day")) payload.set("Shoot Day", order.shoot_day);
        if (const fs::path* lut = luts.find(clip); lut && !payload.contains("LUT Used"))
            payload.set("LUT Used", lut->stem().string());

        Json accepted = Json::object();
        Json refused = Json::object();
        for (const auto& [key, value] : payload) {
            if (item.SetMetadata(key, value)) {
                accepted[key] = value;
            } else {
                // A refusal does not stop the clip's other keys. The set merges repeats, so a key
                // refused on many clips is named once in a single error.
                refused[key] = value;
                rejected_keys.insert(key);
            }
        }
        if (!accepted.empty()) ++with_metadata;
        Json& entry = manifest.data["clips"][clip];
        entry["metadata"] = accepted;
        if (!refused.empty()) entry["metadata_rejected"] = refused;
    }
    // Must come before end, which marks the phase with ✗ only for errors already recorded. The
    // message quotes at most five keys; the phase's rejected list holds them all.
    if (!rejected_keys.empty())
        manifest.error(fmt::format("SetMetadata rechazó las claves: {}", quoted_list(sorted(rejected_keys))));
    manifest.end({{"clips_with_metadata", with_metadata},
                  {"rows_in_source", job.metadata.size()},
                  {"rejected", json_list(sorted(rejected_keys))}});
}

// Returns the clips whose take was given the MOS suffix. A scene or take found earlier stays
// unless a verified camera row replaces it or scene_is_incomplete favours the row's scene.
std::set<std::string> scene_take_phase(Job& job) {
    Manifest& manifest = job.manifest;
    manifest.start("scene_take");
    const std::vector<order::TextRow> sound_rows = job.order.sound_report();
    const order::RowMap camera_rows = job.order.camera_report();
    std::int64_t from_wav = 0, from_report = 0, from_camera = 0;
    std::set<std::string> mos_clips;
    for (std::size_t i = 0; i < job.video_items.size(); ++i) {
        MediaPoolItem& item = *job.video_items[i];
        const std::string& clip = job.clip_names[i];
        std::string scene = base::trim(item.GetMetadata("Scene"));
        std::string take = base::trim(item.GetMetadata("Take"));
        if (!scene.empty() || !take.empty()) ++from_wav;

        if ((scene.empty() || take.empty()) && !sound_rows.empty()) {
            double fps = 24.0;
            std::int64_t start = 0, frames = 0;
            const std::string fps_text_value = base::trim(item.GetClipProperty("FPS"));
            const std::string tc = base::trim(item.GetClipProperty("Start TC"));
            const auto frames_value = number_of(item.GetClipProperty("Frames"));
            const auto fps_value = fps_text_value.empty() ? std::optional<double>(24.0) : number_of(fps_text_value);
            // A blank FPS counts as 24, but one that is not a number, or is zero or negative,
            // makes the clip unreadable. The bound on the frame count keeps the later cast to
            // int64 in range.
            bool readable = fps_value && *fps_value > 0 && frames_value && std::fabs(*frames_value) < 9.2e18;
            if (readable) {
                try {
                    start = order::tc_to_frames(tc, *fps_value);
                    fps = *fps_value;
                    frames = static_cast<std::int64_t>(std::trunc(*frames_value));
                } catch (const base::Error&) {
                    readable = false;
                }
            }
            if (!readable) {
                start = 0;
                frames = 0;
                fps = 24.0;
            }
            // The sound report is matched in real time, which an off-speed clip's frame count does
            // not give: 240 frames shot at 48 took 5 seconds, though they play for 10 at 24.
            if (const Offspeed* off = job.offspeed.find(clip)) frames = realtime_frames(frames, fps, off->camera_fps);
            if (frames > 0) {
                if (const auto found = order::scene_take_by_timecode(start, frames, sound_rows, fps)) {
                    // With scene "12" and no take, a match supplies the take alone.
                    if (scene.empty()) scene = found->scene;
                    if (take.empty()) take = found->take;
                    ++from_report;
                }
            }
        }

        const auto row = camera_rows.empty() ? std::nullopt : order::camera_report_row(camera_rows, clip);
        const std::string before_scene = scene, before_take = take;
        if (row) {
            const std::string row_scene = base::trim(row->get("Scene"));
            const std::string row_take = base::trim(row->get("Take"));
            // Any text in Verified lets the row's scene replace the one found so far, while a
            // blank row take keeps the earlier take: "12" and "3" against a row with "12A" and no
            // take give "12A" and "3". A verified row without a scene is treated as unverified.
            if (!base::trim(row->get("Verified")).empty() && !row_scene.empty()) {
                scene = row_scene;
                if (!row_take.empty()) take = row_take;
            } else if (order::scene_is_incomplete(scene, row_scene)) {
                scene = row_scene;
            }
            if ((scene.empty() || take.empty()) && (!row_scene.empty() || !row_take.empty())) {
                if (scene.empty()) scene = row_scene;
                if (take.empty()) take = row_take;
            }
            const std::string lens = base::trim(row->get("Lens"));
            if (!lens.empty()) {
                // A lens already in the metadata wins over the camera report's.
                order::TextRow& meta = job.metadata[clip];
                if (meta.get("Lens").empty()) meta.set("Lens", lens);
            }
        }
        // Compared before the take is normalized, so a mere change of spelling is not credited to
        // the camera report.
        if (scene != before_scene || take != before_take) {
            ++from_camera;
            job.camera_filled.insert(clip);
        }

        const order::MosSplit split = order::split_mos(take);
        take = split.take;
        if (!take.empty()) take = order::normalize_take(take);
        const bool row_mos = row && !base::trim(row->get("MOS")).empty();
        // The marker was split off before normalizing, so it is added back once, whether it came
        // from the take or the row's MOS column: a normalized "3" becomes "3 MOS". A clip without
        // a take gets no suffix and stays out of the returned set.
        if (!take.empty() && (split.mos || row_mos)) {
            take += " MOS";
            mos_clips.insert(clip);
        }
        // Empty values are skipped, so a clip's existing field is not blanked.
        if (!scene.empty()) item.SetMetadata("Scene", scene);
        if (!take.empty()) item.SetMetadata("Take", take);
    }
    manifest.end({{"clips", job.video_items.size()},
                  {"from_wav", from_wav},
                  {"from_report", from_report},
                  {"from_camera_report", from_camera},
                  {"mos", mos_clips.size()},
                  {"report_rows", sound_rows.size()}});
    return mos_clips;
}

}  // namespace qz::render_job::resolve_job
