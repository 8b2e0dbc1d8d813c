#include "qz_dailies_node/render/resolve_job.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/host.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/audio_check.hpp"
#include "qz_dailies_node/render/resolve_python.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <utility>

namespace qz::render_job::resolve_job {

namespace audio_check = node::audio_check;

namespace fs = std::filesystem;
using namespace resolve;

namespace {

// ---------------------------------------------------------------------------------------------
// Values as the job shows and reads them
// ---------------------------------------------------------------------------------------------

//! A value as text, the way a Python script prints it (24 → "24", 24.0 → "24.0", true → "True").
std::string text_of(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Json::value_t::null: return "None";
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: return base::format_shortest(value.get<double>());
        default: return base::dump_json(value);
    }
}

//! A value written as a literal: a text in single quotes, a number in plain digits.
std::string literal(const Json& value) {
    if (value.is_string()) return base::quote_literal(value.get<std::string>());
    return text_of(value);
}

//! The first five items in square brackets, each as a literal: the form of an error's list.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size() && i < 5; ++i) out += (i ? ", " : "") + base::quote_literal(items[i]);
    return out + "]";
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

//! A finite number from text; nullopt for empty or non-numeric text.
std::optional<double> number_of(std::string_view text) {
    const auto value = base::parse_real(text);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

//! The whole part of a number text; 0 when empty or not a number.
std::int64_t whole_of(std::string_view text) {
    const auto value = number_of(text);
    if (!value || std::fabs(*value) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(std::trunc(*value));
}

//! Absolute frames of a timecode ("00:00:00:00" when empty); 0 when malformed.
std::int64_t tc_frames(std::string_view tc, double fps) {
    const std::string text = base::trim(tc);
    if (text.empty()) return 0;
    try {
        return order::tc_to_frames(text, fps);
    } catch (const base::Error&) {
        return 0;
    }
}

std::string fps_text(double fps) {
    return base::format_general(fps);
}

template <typename T>
T need(T handle, std::string_view call) {
    if (!handle) throw base::Error(fmt::format("{} devolvió None", call));
    return handle;
}

std::string local_time(const base::Clock& clock, const char* format) {
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock.now());
    const std::time_t t = static_cast<std::time_t>(now.time_since_epoch().count());
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
}

base::LogSink stream_sink(std::ostream& stream) {
    return [&stream](std::string_view line) {
        stream << line << '\n';
        stream.flush();
    };
}

std::vector<std::string> sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

std::vector<std::string> sorted(const std::set<std::string>& items) {
    return {items.begin(), items.end()};
}

Json json_list(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

//! A media-pool folder under the root (the root itself when adding fails), made current.
void enter_folder(MediaPool& pool, const std::string& name) {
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

// ---------------------------------------------------------------------------------------------
// Phases
// ---------------------------------------------------------------------------------------------

//! Project phase; false when no project could be made (the job stops).
bool project_phase(Job& job, const base::Clock& clock) {
    Manifest& manifest = job.manifest;
    const order::DailyOrder& order = job.order;
    manifest.start("project");
    job.project_manager = need(job.resolve->GetProjectManager(), "GetProjectManager()");
    ProjectManager& pm = *job.project_manager;
    const std::string name = fmt::format("{}_{}_{}", order.project, order.shoot_day, local_time(clock, "%H%M%S"));

    if (order.template_drp) {
        const bool imported = pm.ImportProject(order.template_drp->string(), name);
        if (imported) job.project = pm.LoadProject(name);
        if (!job.project) {
            manifest.error(
                fmt::format("no se pudo importar/cargar la plantilla {} (ImportProject={}); se crea proyecto vacío",
                            order.template_drp->string(), imported ? "True" : "False"));
        }
    }
    if (!job.project) job.project = pm.CreateProject(name);
    if (!job.project) {
        manifest.error("no se pudo crear el proyecto");
        return false;
    }
    Project& project = *job.project;

    const Json applied = apply_project_settings(
        project, order.project_settings.is_object() ? order.project_settings : Json::object(), manifest);
    manifest.data["project_settings_applied"] = applied;

    try {
        const Json all = project.GetSetting();
        if (!all.is_object()) throw TypeError("GetSetting() no devolvió un diccionario");
        Json color = Json::object();
        static const std::vector<std::string> color_words = {
            "color", "rcm", "drt", "gamma", "lut", "aces", "hdr", "timelineresolution", "timelineframerate"};
        for (const auto& [key, value] : all.items()) {
            const std::string lower = base::ascii_lower(key);
            if (std::any_of(color_words.begin(), color_words.end(),
                            [&](const std::string& w) { return lower.find(w) != std::string::npos; }))
                color[key] = value;
        }
        manifest.data["project_settings_color"] = color;
        const fs::path folder = order.manifest_path.parent_path();
        if (!folder.empty()) fs::create_directories(folder);
        base::write_json_atomic(folder / SETTINGS_SNAPSHOT_FILE, all, {.indent = 2});
    } catch (const std::exception& e) {
        manifest.error(fmt::format("GetSetting() sin argumentos falló: {}", e.what()));
    }

    manifest.end({{"name", project.GetName()}});
    return true;
}

void import_ocf_phase(Job& job) {
    Manifest& manifest = job.manifest;
    manifest.start("import_ocf");
    MediaPool& pool = *job.media_pool;
    enter_folder(pool, "OCF");
    const auto paths = job.order.video_files();
    job.video_items = paths.empty() ? std::vector<MediaPoolItemPtr>{} : pool.ImportMedia(path_texts(paths));
    if (job.video_items.size() < paths.size())
        manifest.error(fmt::format("se importaron {} de {} clips de video", job.video_items.size(), paths.size()));

    std::int64_t renamed = 0;
    std::set<std::string> fps_seen;
    for (const auto& item : job.video_items) {
        const std::string clip = _item_name(*item);
        job.clip_names.push_back(clip);
        if (item->GetName() != clip) {
            try {
                if (item->SetName(clip)) ++renamed;
            } catch (const CallError&) {
                // A clip Resolve will not rename keeps its name; the job names it by its key.
            }
        }
        const std::int64_t frames = std::max<std::int64_t>(0, whole_of(item->GetClipProperty("Frames")));
        const std::string fps = item->GetClipProperty("FPS");
        manifest.data["clips"][clip] = {{"frames", frames},
                                        {"fps", fps},
                                        {"resolution", item->GetClipProperty("Resolution")},
                                        {"codec", item->GetClipProperty("Video Codec")},
                                        {"start_tc", item->GetClipProperty("Start TC")}};
        job.frames_total += frames;
        if (!fps.empty()) fps_seen.insert(fps);
    }
    job.fps_seen = sorted(fps_seen);

    if (!job.video_items.empty()) {
        try {
            const Json sample = job.video_items.front()->GetClipProperty();
            if (!sample.is_object()) throw TypeError("GetClipProperty() no devolvió un diccionario");
            manifest.data["clip_properties_sample"] = sample;
        } catch (const std::exception& e) {
            manifest.error(fmt::format("GetClipProperty() completo falló: {}", e.what()));
        }
        check_reel_names(job.video_items, manifest);
        job.offspeed = offspeed_clips(job.video_items, manifest);
    }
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
            other[fs::path(path).filename().string()] = date;
            dates.insert(date);
        }
        manifest.data["audio_other_day"] = other;
        manifest.log(fmt::format("  {} WAV grabados otro día ({}) quedan fuera de la sincronía",
                                 job.order.audio_other_day.size(), joined(sorted(dates), ", ")));
    }
    job.audio_items = paths.empty() ? std::vector<MediaPoolItemPtr>{} : pool.ImportMedia(path_texts(paths));
    if (job.audio_items.size() < paths.size())
        manifest.error(fmt::format("se importaron {} de {} archivos de audio", job.audio_items.size(), paths.size()));
    manifest.end({{"files", job.audio_items.size()}});
}

std::string span_text(const sync_fixes::Extent& span, double fps) {
    return fmt::format("{}–{}", sync_fixes::frames_to_tc(span.start, fps),
                       sync_fixes::frames_to_tc(span.start + std::max<std::int64_t>(0, span.frames), fps));
}

std::int64_t overlap(const sync_fixes::Extent& a, const sync_fixes::Extent& b) {
    const std::int64_t a_end = a.start + std::max<std::int64_t>(0, a.frames);
    const std::int64_t b_end = b.start + std::max<std::int64_t>(0, b.frames);
    return std::min(a_end, b_end) - std::max(a.start, b.start);
}

//! Sync corrections. Gives the muted clips.
std::set<std::string> audio_offsets_phase(Job& job, const sync_fixes::SyncFixes& fixes) {
    Manifest& manifest = job.manifest;
    const TcSpans spans = _tc_spans(job.video_items, job.audio_items);
    const sync_fixes::Plan plan = sync_fixes::plan(fixes, spans.clips, spans.audio, spans.fps);
    job.wanted_sync = plan.desired;

    if (fixes.default_ != 0) {
        for (const auto& [clip, span] : spans.clips) {
            const bool covered = std::any_of(spans.audio.begin(), spans.audio.end(),
                                             [&](const auto& wav) { return overlap(span, wav.second) > 0; });
            if (covered) continue;
            std::vector<std::pair<std::int64_t, std::string>> near;
            for (const auto& [wav, wav_span] : spans.audio) {
                const std::int64_t distance = std::llabs(wav_span.start - span.start);
                near.emplace_back(distance,
                                  fmt::format("{} ({})", wav, sync_fixes::frames_to_tc(wav_span.start, spans.fps)));
            }
            std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            std::vector<std::string> names;
            for (std::size_t i = 0; i < near.size() && i < 2; ++i) names.push_back(near[i].second);
            manifest.log(fmt::format("Sincronía: {} sin WAV que lo cubra según Resolve (TC {}); cercanos: {}", clip,
                                     span_text(span, spans.fps), names.empty() ? "—" : joined(names, ", ")));
        }
    }

    std::set<std::string> muted;
    for (const auto& [clip, state] : plan.desired) {
        if (state.mute) muted.insert(clip);
    }

    if (fixes.active()) {
        manifest.start("audio_offsets");
        std::int64_t shifted = 0;
        for (const auto& item : job.audio_items) {
            const std::string name = item->GetName();
            const std::int64_t* offset = plan.offsets.find(name);
            if (!offset || *offset == 0) continue;
            std::string current = base::trim(item->GetClipProperty("Start TC"));
            // A start Resolve shows unreadably counts as midnight, as it does for the spans.
            if (current.empty() || tc_frames(current, spans.fps) == 0) current = "00:00:00:00";
            const std::string moved = sync_fixes::shift_tc(current, *offset, spans.fps);
            if (item->SetClipProperty("Start TC", moved)) {
                ++shifted;
            } else {
                manifest.error(fmt::format("no se pudo mover el TC de {} ({:+d} cuadros)", name, *offset));
            }
        }
        Json offsets = Json::object();
        for (const auto& [wav, offset] : plan.offsets) offsets[wav] = offset;
        manifest.data["audio_offsets"] = offsets;
        manifest.data["muted"] = json_list(sorted(muted));
        manifest.end({{"wavs_shifted", shifted}, {"rules", fixes.rules.size()}, {"muted", muted.size()}});
    }
    return muted;
}

void metadata_phase(Job& job) {
    Manifest& manifest = job.manifest;
    const order::DailyOrder& order = job.order;
    const order::LutMap luts = order.look_mode == "dit_cdl" ? order.luts() : order::LutMap{};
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
            if (!row) break;
            const std::string* value = row->find(column);
            if (value && !value->empty()) payload.set(key, *value);
        }
        const std::string path = item.GetClipProperty("File Path");
        const std::string stem =
            base::split_ext(fs::path(path.empty() ? item.GetName() : path).filename().string()).first;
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
                refused[key] = value;
                rejected_keys.insert(key);
            }
        }
        if (!accepted.empty()) ++with_metadata;
        Json& entry = manifest.data["clips"][clip];
        entry["metadata"] = accepted;
        if (!refused.empty()) entry["metadata_rejected"] = refused;
    }
    if (!rejected_keys.empty())
        manifest.error(fmt::format("SetMetadata rechazó las claves: {}", quoted_list(sorted(rejected_keys))));
    manifest.end({{"clips_with_metadata", with_metadata},
                  {"rows_in_source", job.metadata.size()},
                  {"rejected", json_list(sorted(rejected_keys))}});
}

void audio_sync_phase(Job& job, const std::set<std::string>& no_sync, const std::set<std::string>& muted) {
    Manifest& manifest = job.manifest;
    manifest.start("audio_sync");
    std::string mode = "timecode";
    if (const Json* m = base::find_member(job.order.audio_sync, "mode"); m && m->is_string())
        mode = m->get<std::string>();
    const SyncSettings settings = audio_sync_settings(*job.resolve, mode);
    if (settings.empty()) manifest.error("la API instalada no expone las constantes de AutoSyncAudio");

    std::vector<MediaPoolItemPtr> to_sync;
    for (std::size_t i = 0; i < job.video_items.size(); ++i) {
        if (!no_sync.contains(job.clip_names[i])) to_sync.push_back(job.video_items[i]);
    }
    const TcSpans spans = _tc_spans(to_sync, job.audio_items);
    const std::set<std::string> shadowed = shadowed_wavs(spans.clips, spans.audio);
    if (!shadowed.empty()) {
        manifest.data["audio_shadowed"] = json_list(sorted(shadowed));
        for (const auto& [clip, span] : spans.clips) {
            std::vector<std::string> files;
            for (const auto& [wav, wav_span] : spans.audio) {
                if (shadowed.contains(wav) && overlap(span, wav_span) > 0) files.push_back(wav);
            }
            if (!files.empty()) job.shadowed_by_clip[clip] = sorted(files);
        }
    }

    bool ok = true;
    if (!to_sync.empty()) {
        std::vector<MediaPoolItemPtr> items = to_sync;
        for (const auto& item : job.audio_items) {
            if (!shadowed.contains(item->GetName())) items.push_back(item);
        }
        try {
            ok = job.media_pool->AutoSyncAudio(items, settings);
        } catch (const CallError& e) {
            manifest.error(fmt::format("AutoSyncAudio falló: {}", e.what()));
            ok = false;
        }
        if (!ok)
            manifest.error(
                "AutoSyncAudio devolvió False: los dailies con audio saldrían mudos. Revisa que los WAV tengan "
                "timecode y que cubran los clips.");
    }
    manifest.end({{"ok", ok},
                  {"mode", mode},
                  {"settings", settings.size()},
                  {"skipped_offspeed", job.offspeed.size()},
                  {"muted", muted.size()},
                  {"shadowed", shadowed.size()}});
}

//! Scene and take; gives the MOS clips.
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
            if (const Offspeed* off = job.offspeed.find(clip)) frames = realtime_frames(frames, fps, off->camera_fps);
            if (frames > 0) {
                if (const auto found = order::scene_take_by_timecode(start, frames, sound_rows, fps)) {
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
                order::TextRow& meta = job.metadata[clip];
                if (meta.get("Lens").empty()) meta.set("Lens", lens);
            }
        }
        if (scene != before_scene || take != before_take) {
            ++from_camera;
            job.camera_filled.insert(clip);
        }

        const order::MosSplit split = order::split_mos(take);
        take = split.take;
        if (!take.empty()) take = order::normalize_take(take);
        const bool row_mos = row && !base::trim(row->get("MOS")).empty();
        if (!take.empty() && (split.mos || row_mos)) {
            take += " MOS";
            mos_clips.insert(clip);
        }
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

void audio_summary(Job& job, const std::set<std::string>& camera_audio, const std::set<std::string>& no_sync,
                   const std::set<std::string>& mos) {
    Manifest& manifest = job.manifest;
    Json coverage = manifest.data.contains("audio_check") && manifest.data["audio_check"].is_object()
                        ? manifest.data["audio_check"]
                        : Json{{"clips", job.video_items.size()}, {"audio_files", job.audio_items.size()}};
    std::set<std::string> uncovered = mos;
    if (const Json* none = base::find_member(coverage, "none"); none && none->is_array()) {
        for (const auto& clip : *none) {
            if (clip.is_string()) uncovered.insert(clip.get<std::string>());
        }
    }
    job.guide_only = audio_check::guide_only(camera_audio, uncovered, no_sync, !job.audio_items.empty());

    std::vector<std::string> synced, unsynced;
    for (std::size_t i = 0; i < job.video_items.size(); ++i) {
        const std::string& clip = job.clip_names[i];
        if (_audio_channels(*job.video_items[i]) > 0 && !job.guide_only.contains(clip)) {
            synced.push_back(clip);
        } else {
            unsynced.push_back(clip);
        }
    }
    std::set<std::string> without;
    if (const Json* none = base::find_member(coverage, "none"); none && none->is_array()) {
        for (const auto& clip : *none) {
            if (clip.is_string()) without.insert(clip.get<std::string>());
        }
    }
    without.insert(unsynced.begin(), unsynced.end());
    for (const auto& clip : mos) without.erase(clip);
    const Json* partial = base::find_member(coverage, "partial");
    const bool no_partial = !partial || !partial->is_array() || partial->empty();

    coverage["camera_audio"] = camera_audio.size();
    coverage["guide_only"] = json_list(sorted(job.guide_only));
    coverage["synced"] = json_list(synced);
    coverage["unsynced"] = json_list(unsynced);
    coverage["mos"] = json_list(sorted(mos));
    coverage["without_audio"] = json_list(sorted(without));
    coverage["ok"] = without.empty() && no_partial;
    if (const Json* shadowed = base::find_member(manifest.data, "audio_shadowed")) {
        coverage["shadowed"] = *shadowed;
        Json by_file = Json::object();
        for (const auto& file : *shadowed) {
            Json clips = Json::array();
            for (const auto& clip : job.clip_names) {
                const auto it = job.shadowed_by_clip.find(clip);
                if (it != job.shadowed_by_clip.end() &&
                    std::find(it->second.begin(), it->second.end(), file.get<std::string>()) != it->second.end())
                    clips.push_back(clip);
            }
            by_file[file.get<std::string>()] = clips;
        }
        coverage["shadowed_clips"] = by_file;
    }
    manifest.data["audio_check"] = coverage;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Manifest
// ---------------------------------------------------------------------------------------------

Sinks standard_streams() {
    return {stream_sink(std::cout), stream_sink(std::cerr)};
}

Manifest::Manifest(const order::DailyOrder& order, Sinks sinks, const base::Clock& clock)
    : sinks_(std::move(sinks)), clock_(&clock), created_(clock.monotonic()), phase_started_(created_) {
    const Sinks standard = standard_streams();
    if (!sinks_.out) sinks_.out = standard.out;
    if (!sinks_.err) sinks_.err = standard.err;
    data = Json::object();
    data["project"] = order.project;
    data["shoot_day"] = order.shoot_day;
    data["started_at"] = local_time(clock, "%Y-%m-%dT%H:%M:%S");
    data["host"] = base::host_name();
    data["phases"] = Json::object();
    data["clips"] = Json::object();
    data["renders"] = Json::array();
    data["errors"] = Json::array();
}

double Manifest::seconds_since(base::MonoTime since) const {
    const std::chrono::duration<double> elapsed = clock_->monotonic() - since;
    return base::round_to(elapsed.count(), 1);
}

void Manifest::start(std::string name) {
    phase_ = std::move(name);
    phase_started_ = clock_->monotonic();
    log("▶ " + phase_);
}

void Manifest::end(const Json& extras) {
    const double secs = seconds_since(phase_started_);
    Json entry = {{"seconds", secs}};
    std::vector<std::string> shown;
    if (extras.is_object()) {
        for (const auto& [key, value] : extras.items()) {
            entry[key] = value;
            shown.push_back(
                fmt::format("{}: {}", key, value.is_string() ? value.get<std::string>() : base::dump_json(value)));
        }
    }
    data["phases"][phase_] = entry;
    std::string line = fmt::format("  ✓ {} en {}s", phase_, base::format_shortest(secs));
    if (!shown.empty()) line += " {" + joined(shown, ", ") + "}";
    log(line);
}

void Manifest::error(const std::string& message) {
    sinks_.err("  ✗ " + message);
    data["errors"].push_back(message);
}

void Manifest::log(std::string_view line) const {
    sinks_.out(line);
}

void Manifest::write(const fs::path& path) {
    data["total_seconds"] = seconds_since(created_);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    base::write_json_atomic(path, data, {.indent = 2});
    log("Manifest: " + path.string());
}

// ---------------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------------

std::vector<fs::path> _resolve_module_paths() {
    std::vector<fs::path> out;
    if (const char* api = std::getenv("RESOLVE_SCRIPT_API"); api && *api) out.push_back(fs::path(api) / "Modules");
#if defined(_WIN32)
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

ResolvePtr connect_resolve(ResolvePtr resolve) {
    if (resolve) return resolve;
    ResolvePtr app;
    try {
        app = scriptapp(_resolve_module_paths());
    } catch (const ModuleLoadError& e) {
        std::string message(NO_MODULE_MESSAGE);
        message.replace(message.find("{exc}"), 5, e.what());
        throw base::Error(message);
    }
    if (!app) throw base::Error(std::string(NOT_RUNNING_MESSAGE));
    return app;
}

// ---------------------------------------------------------------------------------------------
// Project and import helpers
// ---------------------------------------------------------------------------------------------

std::string _item_name(MediaPoolItem& item) {
    const std::string path = item.GetClipProperty("File Path");
    return order::clip_key(path.empty() ? fs::path(item.GetName()) : fs::path(path));
}

bool color_managed(Project& project) {
    try {
        const Json mode = project.GetSetting("colorScienceMode");
        const std::string text = base::ascii_lower(mode.is_null() ? std::string() : text_of(mode));
        return text.find("colormanaged") != std::string::npos || text.find("aces") != std::string::npos;
    } catch (const base::Error&) {
        return true;
    }
}

Json apply_project_settings(Project& project, const Json& settings, Manifest& manifest) {
    const bool managed = color_managed(project);
    manifest.data["color_managed"] = managed;
    Json applied = Json::object();
    if (!settings.is_object()) return applied;
    for (const auto& [key, value] : settings.items()) {
        const bool color_space =
            std::find(COLOR_SPACE_KEYS.begin(), COLOR_SPACE_KEYS.end(), key) != COLOR_SPACE_KEYS.end();
        if (color_space && !managed) {
            applied[key] = {{"wanted", value}, {"skipped", "plantilla en DaVinci YRGB: el LUT convierte"}};
            continue;
        }
        const bool ok = project.SetSetting(key, value);
        const Json got = project.GetSetting(key);
        applied[key] = {{"wanted", value}, {"got", got}, {"ok", ok}};
        if (!ok) {
            manifest.error(fmt::format("SetSetting({}, {}) devolvió False", base::quote_literal(key), literal(value)));
        } else if (text_of(got) != text_of(value)) {
            manifest.error(fmt::format("SetSetting({}) aceptó {} pero GetSetting devuelve {}", base::quote_literal(key),
                                       literal(value), literal(got)));
        }
    }
    return applied;
}

bool check_reel_names(const std::vector<MediaPoolItemPtr>& video_items, Manifest& manifest) {
    std::vector<std::pair<std::string, std::string>> mismatches;
    try {
        for (const auto& item : video_items) {
            const std::string clip = _item_name(*item);
            const std::string reel = base::trim(item->GetClipProperty("Reel Name"));
            if (base::split_ext(reel).first != clip) mismatches.emplace_back(clip, reel);
        }
    } catch (const base::Error&) {
        return true;
    }
    manifest.data["reel_names_ok"] = mismatches.empty();
    if (!mismatches.empty()) {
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
        if (!clip_fps || !camera_fps) continue;
        if (*clip_fps != 0 && *camera_fps != 0 && std::fabs(*camera_fps - *clip_fps) > 0.05 * std::fabs(*clip_fps))
            out.set(_item_name(*item), {*camera_fps, *clip_fps});
    }
    Json stored = Json::object();
    for (const auto& [clip, speeds] : out)
        stored[clip] = {{"camera_fps", speeds.camera_fps}, {"clip_fps", speeds.clip_fps}};
    manifest.data["offspeed"] = stored;
    if (!out.empty()) {
        std::vector<std::pair<std::string, double>> listed;
        for (const auto& [clip, speeds] : out) listed.emplace_back(clip, speeds.camera_fps);
        std::sort(listed.begin(), listed.end());
        std::vector<std::string> parts;
        for (const auto& [clip, fps] : listed) parts.push_back(fmt::format("{} ({} fps)", clip, fps_text(fps)));
        manifest.log("Velocidad distinta al proyecto (sin sync de audio): " + joined(parts, ", "));
    }
    return out;
}

std::int64_t realtime_frames(std::int64_t frames, double clip_fps, double camera_fps) {
    if (clip_fps == 0 || camera_fps == 0 || clip_fps == camera_fps) return frames;
    const double scaled = std::nearbyint(static_cast<double>(frames) * clip_fps / camera_fps);
    if (!std::isfinite(scaled)) return frames;
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(scaled));
}

// ---------------------------------------------------------------------------------------------
// Sound
// ---------------------------------------------------------------------------------------------

namespace {

double first_fps(const std::vector<MediaPoolItemPtr>& video_items) {
    if (video_items.empty()) return 24.0;
    const auto fps = number_of(video_items.front()->GetClipProperty("FPS"));
    return fps && *fps > 0 ? *fps : 24.0;
}

sync_fixes::Extent extent_of(MediaPoolItem& item, double fps, bool duration_fallback) {
    sync_fixes::Extent span;
    span.start = tc_frames(item.GetClipProperty("Start TC"), fps);
    span.frames = whole_of(item.GetClipProperty("Frames"));
    if (span.frames == 0 && duration_fallback) span.frames = tc_frames(item.GetClipProperty("Duration"), fps);
    return span;
}

}  // namespace

TcSpans _tc_spans(const std::vector<MediaPoolItemPtr>& video_items, const std::vector<MediaPoolItemPtr>& audio_items) {
    TcSpans out;
    out.fps = first_fps(video_items);
    for (const auto& item : video_items) out.clips.set(_item_name(*item), extent_of(*item, out.fps, true));
    for (const auto& item : audio_items) out.audio.set(item->GetName(), extent_of(*item, out.fps, true));
    return out;
}

Json _audio_coverage(const std::vector<MediaPoolItemPtr>& video_items, const std::vector<MediaPoolItemPtr>& audio_items,
                     const order::DailyOrder& order) {
    const double fps = first_fps(video_items);
    std::vector<audio_check::Span> clips, wavs;
    for (const auto& item : video_items) {
        const auto span = extent_of(*item, fps, false);
        clips.push_back({_item_name(*item), span.start, span.frames});
    }
    for (const auto& item : audio_items) {
        const auto span = extent_of(*item, fps, true);
        wavs.push_back({item->GetName(), span.start, span.frames});
    }
    Json result = audio_check::coverage(clips, wavs, static_cast<double>(order.accuracy_frames()));
    result["fps"] = fps;
    return result;
}

std::set<std::string> shadowed_wavs(const sync_fixes::Extents& clip_spans, const sync_fixes::Extents& audio_spans) {
    std::set<std::string> touched, best_covers;
    for (const auto& [clip, span] : clip_spans) {
        const std::string* best = nullptr;
        std::int64_t best_overlap = 0;
        for (const auto& [wav, wav_span] : audio_spans) {
            const std::int64_t o = overlap(span, wav_span);
            if (o <= 0) continue;
            touched.insert(wav);
            if (o > best_overlap) {
                best_overlap = o;
                best = &wav;
            }
        }
        if (best) best_covers.insert(*best);
    }
    std::set<std::string> out;
    for (const auto& wav : touched) {
        if (!best_covers.contains(wav)) out.insert(wav);
    }
    return out;
}

SyncSettings audio_sync_settings(Resolve& resolve, std::string_view mode) {
    SyncSettings out;
    const auto mode_key = resolve.AUDIO_SYNC_MODE();
    if (!mode_key) return out;
    const bool waveform = mode == "waveform";
    if (const auto value = waveform ? resolve.AUDIO_SYNC_WAVEFORM() : resolve.AUDIO_SYNC_TIMECODE())
        out.emplace_back(*mode_key, *value);
    if (const auto retain = resolve.AUDIO_SYNC_RETAIN_EMBEDDED_AUDIO()) out.emplace_back(*retain, false);
    if (waveform) {
        const auto channel = resolve.AUDIO_SYNC_CHANNEL_NUMBER();
        const auto automatic = resolve.AUDIO_SYNC_CHANNEL_AUTOMATIC();
        if (channel && automatic) out.emplace_back(*channel, *automatic);
    }
    return out;
}

std::int64_t _audio_channels(MediaPoolItem& item) {
    return std::max<std::int64_t>(0, whole_of(item.GetClipProperty("Audio Ch")));
}

// ---------------------------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------
// Timeline, colour and renders
// ---------------------------------------------------------------------------------------------

namespace {

//! A JSON object written the way Python prints a dict: {'Key': 'text', 'N': 3, 'B': False}.
std::string dict_text(const Json& value) {
    if (!value.is_object()) return literal(value);
    std::string out = "{";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
        out += (first ? "" : ", ") + base::quote_literal(key) + ": " + dict_text(member);
        first = false;
    }
    return out + "}";
}

//! A whole number from a setting Resolve gives as text or number; nullopt when unreadable.
std::optional<std::int64_t> whole_setting(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(v));
    }
    if (value.is_string()) {
        const auto v = number_of(value.get<std::string>());
        if (!v || std::fabs(*v) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(*v));
    }
    return std::nullopt;
}

//! Digits only, as a checked non-negative number.
std::optional<std::int64_t> digits_of(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t out = 0;
    for (const char c : text) {
        if (__builtin_mul_overflow(out, 10, &out) || __builtin_add_overflow(out, c - '0', &out)) return std::nullopt;
    }
    return out;
}

std::optional<std::int64_t> whole_field(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_integer()) {
        const auto v = value->get<std::int64_t>();
        return v >= 0 ? std::optional<std::int64_t>(v) : std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::optional<std::int64_t>(static_cast<std::int64_t>(v))
                   : std::nullopt;
    }
    if (value->is_string()) return digits_of(value->get<std::string>());
    return std::nullopt;
}

//! "num/den" as two whole numbers.
std::optional<std::pair<std::int64_t, std::int64_t>> ratio_field(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string text = value->get<std::string>();
    const auto slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const auto num = digits_of(std::string_view(text).substr(0, slash));
    const auto den = digits_of(std::string_view(text).substr(slash + 1));
    if (!num || !den) return std::nullopt;
    return std::pair{*num, *den};
}

std::optional<std::string> member_text(const Json& object, std::string_view key) {
    const Json* value = base::find_member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

//! Folder of the code running now: the program, or the extension module inside Resolve.
fs::path code_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&code_dir), &info) && info.dli_fname) {
        std::error_code ec;
        const fs::path file = fs::weakly_canonical(info.dli_fname, ec);
        if (!ec) return file.parent_path();
    }
    return {};
}

bool executable(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

//! Whether two files hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::array<char, 65536> ba{}, bb{};
    while (true) {
        fa.read(ba.data(), ba.size());
        fb.read(bb.data(), bb.size());
        if (fa.gcount() != fb.gcount()) return false;
        if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
        if (fa.gcount() == 0 || !fa) return !fb || fb.peek() == EOF;
    }
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

//! UTF-16 text (after its mark) as UTF-8; lone surrogates and an odd last byte become U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool little) {
    std::string out;
    out.reserve(bytes.size());
    const auto unit = [&](std::size_t i) {
        const auto lo = static_cast<unsigned char>(bytes[i + (little ? 0 : 1)]);
        const auto hi = static_cast<unsigned char>(bytes[i + (little ? 1 : 0)]);
        return static_cast<std::uint32_t>(hi << 8 | lo);
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const std::uint32_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
            const std::uint32_t v = unit(i + 2);
            if (v >= 0xDC00 && v < 0xE000) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                i += 2;
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
    }
    if (i < bytes.size()) append_utf8(out, 0xFFFD);
    return out;
}

//! Minutes written short: 30, 0.5.
std::string minutes_text(std::chrono::milliseconds limit) {
    return base::format_shortest(static_cast<double>(limit.count()) / 60000.0);
}

std::vector<TimelineItemPtr> video_track(Timeline& timeline) {
    return timeline.GetItemListInTrack("video", 1);
}

//! Source path of a timeline position: the media-pool item's "File Path", else its name, else
//! the timeline item's name.
std::string source_path(TimelineItem& item, MediaPoolItem* mpi) {
    if (mpi) {
        std::string path = mpi->GetClipProperty("File Path");
        if (path.empty()) path = mpi->GetName();
        if (!path.empty()) return path;
    }
    return item.GetName();
}

std::string executive_name(MediaPoolItem& mpi, const std::string& path, const std::string& clip,
                           const fs::path& ocf_dir) {
    const auto card = order::card_of(path, ocf_dir);
    return order::scene_take_file_name(mpi.GetMetadata("Scene"), mpi.GetMetadata("Take"),
                                       order::camera_of(path, card.value_or("")), clip);
}

//! Round half to even to one decimal.
double tenth(double value) {
    return std::nearbyint(value * 10.0) / 10.0;
}

}  // namespace

std::vector<fs::path> lut_roots() {
    const char* env = std::getenv("QZ_RESOLVE_LUT_ROOTS");
    if (!env || !*env) return LUT_ROOTS;
    std::vector<fs::path> out;
    std::string_view rest(env);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view part = rest.substr(0, colon);
        if (!part.empty()) out.emplace_back(std::string(part));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return out.empty() ? LUT_ROOTS : out;
}

fs::path find_ffprobe(const fs::path& kit_dir) {
    std::vector<fs::path> kits;
    if (!kit_dir.empty()) kits.push_back(kit_dir);
    const fs::path here = code_dir();
    std::vector<fs::path> candidates;
    if (!here.empty()) {
        if (here.filename() == "resolve_scripts") {
            kits.push_back(here);
        } else {
            candidates.push_back(here / "ffprobe");
        }
    }
    std::vector<fs::path> from_kits;
    for (const auto& kit : kits) {
        // The kit lies beside the programs, or under <prefix>/share/qz-ferrix beside <prefix>/bin.
        from_kits.push_back(kit.parent_path() / "ffprobe");
        from_kits.push_back((kit / ".." / ".." / ".." / "bin" / "ffprobe").lexically_normal());
    }
    candidates.insert(candidates.begin(), from_kits.begin(), from_kits.end());
    for (const auto& candidate : candidates) {
        if (executable(candidate)) return candidate;
    }
    return base::find_program("ffprobe").value_or(fs::path{});
}

std::optional<std::string> install_lut(Project& project, const fs::path& lut, Manifest& manifest,
                                       const std::vector<fs::path>& roots) {
    std::error_code ec;
    if (!fs::is_regular_file(lut, ec)) return std::nullopt;
    const std::string name = lut.filename().string();
    for (const auto& root : roots) {
        if (!fs::is_directory(root, ec)) continue;
        const fs::path folder = root / QZ_LUT_SUBDIR;
        const fs::path target = folder / name;
        try {
            // A file of the same name and size may still be another look: compare its bytes.
            const bool installed = fs::is_regular_file(target, ec) && fs::file_size(target, ec) == fs::file_size(lut) &&
                                   same_bytes(target, lut);
            if (!installed) {
                fs::create_directories(folder);
                const fs::path partial = folder / ("." + name + ".part");
                fs::copy_file(lut, partial, fs::copy_options::overwrite_existing);
                fs::rename(partial, target);
            }
        } catch (const std::exception& e) {
            manifest.error(fmt::format("no se pudo copiar el LUT a {}: {}", folder.string(), e.what()));
            continue;
        }
        try {
            project.RefreshLUTList();
        } catch (const std::exception&) {
            // Resolve finds the file at its next refresh.
        }
        return std::string(QZ_LUT_SUBDIR) + "/" + name;
    }
    manifest.error("no hay carpeta de LUT de Resolve donde instalar el look; el LUT del DIT no se aplicará");
    return std::nullopt;
}

Json blanking_for(double ratio, std::int64_t width, std::int64_t height) {
    std::int64_t inner = height;
    if (std::isfinite(ratio) && ratio > 0) {
        const double wanted = std::nearbyint(static_cast<double>(width) / ratio);
        if (wanted < static_cast<double>(height)) inner = static_cast<std::int64_t>(std::max(0.0, wanted));
    }
    const std::int64_t top = (height - inner) / 2;
    return {{"Top", top}, {"Bottom", height - top}, {"Left", 0}, {"Right", width}};
}

void apply_mask(Project& project, Timeline& timeline, double ratio, Manifest& manifest) {
    const auto width = whole_setting(project.GetSetting("timelineResolutionWidth"));
    const auto height = whole_setting(project.GetSetting("timelineResolutionHeight"));
    if (!width || !height) {
        manifest.error("no se pudo leer la resolución de la timeline para la máscara");
        return;
    }
    const Json wanted = blanking_for(ratio, *width, *height);
    const bool set = timeline.SetOutputBlanking(wanted);
    const Json got = timeline.GetOutputBlanking();
    std::optional<std::int64_t> got_top;
    if (const Json* top = got.is_object() ? base::find_member(got, "Top") : nullptr; top && top->is_number()) {
        const double v = top->get<double>();
        if (std::isfinite(v) && std::fabs(v) < 9.2e18) got_top = static_cast<std::int64_t>(std::nearbyint(v));
    }
    const bool ok = set && got_top == wanted["Top"].get<std::int64_t>();
    manifest.data["mask"] = {{"ratio", ratio}, {"wanted", wanted}, {"got", got}, {"ok", ok}};
    if (!ok) {
        manifest.error(fmt::format("la máscara {} no quedó en la timeline (SetOutputBlanking={}, {})",
                                   base::format_shortest(ratio), set ? "True" : "False", dict_text(got)));
    }
}

std::optional<std::int64_t> frames_from_probe(std::string_view probe_json) {
    Json doc;
    try {
        doc = base::parse_json(probe_json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const Json* streams = doc.is_object() ? base::find_member(doc, "streams") : nullptr;
    if (!streams || !streams->is_array() || streams->empty() || !(*streams)[0].is_object()) return std::nullopt;
    const Json& s = (*streams)[0];
    if (const auto nb = member_text(s, "nb_frames")) {
        if (const auto n = digits_of(*nb)) return n;
    }
    const auto duration = whole_field(base::find_member(s, "duration_ts"));
    const auto base_ = ratio_field(base::find_member(s, "time_base"));
    const auto rate = ratio_field(base::find_member(s, "r_frame_rate"));
    if (!duration || !base_ || !rate || *duration == 0 || base_->second == 0 || rate->second == 0) return std::nullopt;
    __int128 num = *duration;
    __int128 den = base_->second;
    if (__builtin_mul_overflow(num, static_cast<__int128>(base_->first), &num) ||
        __builtin_mul_overflow(num, static_cast<__int128>(rate->first), &num) ||
        __builtin_mul_overflow(den, static_cast<__int128>(rate->second), &den))
        return std::nullopt;
    __int128 q = num / den;
    const __int128 r2 = (num % den) * 2;  // num, den ≥ 0 and den ≤ 2^126: no overflow
    if (r2 > den || (r2 == den && (q & 1))) ++q;
    if (q > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return static_cast<std::int64_t>(q);
}

std::optional<std::int64_t> rendered_frames(const fs::path& path, const fs::path& ffprobe) {
    std::error_code ec;
    if (ffprobe.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
    try {
        const auto result =
            base::run_process({ffprobe.string(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=nb_frames,duration_ts,time_base,r_frame_rate", "-of", "json", path.string()},
                              {.timeout = std::chrono::seconds(60)});
        if (result.timed_out || result.exit_code != 0) return std::nullopt;
        return frames_from_probe(result.out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool output_complete(const fs::path& path, std::int64_t frames, const fs::path& ffprobe) {
    if (frames <= 0) return false;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) == 0 || ec) return false;
    const auto count = rendered_frames(path, ffprobe);
    return count && (*count >= frames ? *count - frames : frames - *count) <= 1;
}

std::string output_ext(std::string_view format) {
    if (format.empty()) return ".mov";
    return "." + base::ascii_lower(format.substr(0, format.find('_')));
}

std::vector<std::string> remove_orphan_renders(const std::vector<fs::path>& folders, std::string_view ext,
                                               const std::set<std::string>& keep) {
    std::vector<fs::path> order(folders);
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    const std::string wanted_ext = base::ascii_lower(ext);
    std::vector<std::string> removed;
    for (const auto& folder : order) {
        std::vector<fs::path> files;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_regular_file(type_ec)) files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            const std::string name = file.filename().string();
            if (name.starts_with(".")) continue;
            const auto [stem, extension] = base::split_ext(name);
            if (base::ascii_lower(extension) != wanted_ext || keep.contains(stem)) continue;
            std::error_code rm_ec;
            if (fs::remove(file, rm_ec) && !rm_ec) removed.push_back(stem);
        }
    }
    return removed;
}

std::map<std::string, std::size_t> _name_owners(const std::vector<TimelineItemPtr>& items, const fs::path& ocf_dir) {
    std::map<std::string, std::pair<std::size_t, std::int64_t>> best;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i]) continue;
        const MediaPoolItemPtr mpi = items[i]->GetMediaPoolItem();
        if (!mpi) continue;
        const std::string path = source_path(*items[i], mpi.get());
        const std::string clip = order::clip_key(path);
        const std::string name = executive_name(*mpi, path, clip, ocf_dir);
        if (name == clip) continue;
        std::int64_t frames = 0;
        try {
            frames = items[i]->GetEnd() - items[i]->GetStart();
        } catch (const std::exception&) {
            frames = 0;
        }
        const auto found = best.find(name);
        if (found == best.end() || frames > found->second.second) best[name] = {i, frames};
    }
    std::map<std::string, std::size_t> out;
    for (const auto& [name, owner] : best) out[name] = owner.first;
    return out;
}

Json _ale_row(const std::string& clip_name, const order::TextRow& row, const std::string& src_tc, std::int64_t mark_in,
              std::int64_t mark_out, std::int64_t frames, double fps, MediaPoolItem* item,
              const order::DailyOrder& order) {
    const auto field = [&](std::string_view key) {
        const std::string* value = row.find(std::string(key));
        return value ? *value : std::string();
    };
    std::optional<std::int64_t> src;
    if (!src_tc.empty()) {
        try {
            src = order::tc_to_frames(src_tc, fps);
        } catch (const std::exception&) {
            src.reset();
        }
    }
    const std::int64_t start = src ? *src : mark_in;
    const std::int64_t end = src ? *src + frames : mark_out + 1;
    const std::string clip_scene = item ? item->GetMetadata("Scene") : "";
    const std::string clip_take = item ? item->GetMetadata("Take") : "";
    const order::MosSplit take = order::split_mos(clip_take.empty() ? field("Take") : clip_take);
    std::vector<std::string> comments;
    if (!clip_take.empty() && order::split_mos(clip_take).mos) comments.push_back("MOS");
    const std::string notes = field("Notes").empty() ? field("Comments") : field("Notes");
    if (!notes.empty()) comments.push_back(notes);
    const std::string day = field("Shoot Day");
    return {{"Name", clip_name},
            {"Tape", clip_name},
            {"Start", order::frames_to_tc(static_cast<double>(start), fps)},
            {"End", order::frames_to_tc(static_cast<double>(end), fps)},
            {"Duration", order::frames_to_tc(static_cast<double>(frames), fps)},
            {"FPS", base::format_general(fps)},
            {"Scene", clip_scene.empty() ? field("Scene") : clip_scene},
            {"Take", take.take},
            {"Camera", field("Camera")},
            {"Lens", field("Lens")},
            {"Shoot Day", day.empty() ? order.shoot_day : day},
            {"Comments", joined(comments, " · ")}};
}

void _csv_to_utf8(const fs::path& path) {
    const std::string bytes = base::read_file(path);
    if (bytes.size() < 2) return;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    const bool little = b0 == 0xFF && b1 == 0xFE;
    const bool big = b0 == 0xFE && b1 == 0xFF;
    if (!little && !big) return;
    base::write_file_atomic(path, utf16_to_utf8(std::string_view(bytes).substr(2), little));
}

namespace {

bool timeline_phase(Job& job, TimelinePtr& timeline) {
    Manifest& manifest = job.manifest;
    MediaPool& pool = *job.media_pool;
    Project& project = *job.project;
    manifest.start("timeline");
    pool.SetCurrentFolder(pool.GetRootFolder());
    bool reused = false;
    if (job.order.template_drp && project.GetTimelineCount() >= 1) {
        timeline = project.GetTimelineByIndex(1);
        if (timeline) {
            project.SetCurrentTimeline(timeline);
            try {
                for (const char* type : {"video", "audio"}) {
                    const std::int64_t tracks = timeline->GetTrackCount(type);
                    for (std::int64_t t = 1; t <= tracks; ++t) {
                        const auto items = timeline->GetItemListInTrack(type, t);
                        if (items.empty()) continue;
                        if (!timeline->DeleteClips(items, false)) throw CallError("DeleteClips devolvió False");
                    }
                }
            } catch (const std::exception& e) {
                manifest.error(fmt::format("DeleteClips en la timeline plantilla falló: {}", e.what()));
            }
            if (!pool.AppendToTimeline(job.video_items).empty()) {
                if (!job.order.timeline_name.empty()) timeline->SetName(job.order.timeline_name);
                reused = true;
            } else {
                manifest.error("AppendToTimeline en la timeline plantilla devolvió vacío; se crea timeline nueva");
                timeline = nullptr;
            }
        }
    }
    if (!timeline) timeline = pool.CreateTimelineFromClips(job.order.timeline_name, job.video_items);
    if (!timeline) {
        manifest.error("CreateTimelineFromClips devolvió None");
        return false;
    }
    project.SetCurrentTimeline(timeline);
    manifest.end({{"items", video_track(*timeline).size()}, {"reused_template_timeline", reused}});
    return true;
}

void color_phase(Job& job, Timeline& timeline) {
    Manifest& manifest = job.manifest;
    const order::DailyOrder& order = job.order;
    if (order.look_mode != "dit_cdl") return;
    const order::CdlMap cdls = order.cdls([&](std::string_view line) { manifest.log(fmt::format("  {}", line)); });
    const order::LutMap luts = order.luts();
    if (cdls.empty() && luts.empty()) return;
    manifest.start("color");
    try {
        job.resolve->OpenPage("color");
    } catch (const std::exception&) {
        // The page only shows the grade; the job sets it either way.
    }
    std::set<fs::path> files;
    for (const auto& [clip, lut] : luts) files.insert(lut);
    const std::vector<fs::path> roots =
        job.options && !job.options->lut_roots.empty() ? job.options->lut_roots : lut_roots();
    std::map<fs::path, std::string> refs;
    std::set<std::string> names;
    for (const auto& file : files) {
        names.insert(file.filename().string());
        if (const auto ref = install_lut(*job.project, file, manifest, roots)) {
            refs[file] = *ref;
        } else {
            manifest.error(fmt::format("el LUT {} no quedó disponible para Resolve", file.string()));
        }
    }
    std::int64_t with_cdl = 0, with_lut = 0;
    for (const auto& item : video_track(timeline)) {
        const MediaPoolItemPtr mpi = item ? item->GetMediaPoolItem() : nullptr;
        if (!mpi) continue;
        const std::string clip = _item_name(*mpi);
        if (const order::CDL* cdl = cdls.find(clip)) {
            Json map = Json::object();
            for (const auto& [key, value] : cdl->to_resolve()) map[key] = value;
            if (item->SetCDL(map)) ++with_cdl;
        }
        if (const fs::path* lut = luts.find(clip)) {
            const auto ref = refs.find(*lut);
            if (ref != refs.end() && item->SetLUT(1, ref->second)) {
                ++with_lut;
                manifest.data["clips"][clip]["lut"] = ref->second;
            }
        }
    }
    if (!refs.empty() && with_lut == 0) manifest.error("ningún LUT se aplicó a los clips: revisa los nombres");
    if (!cdls.empty() && with_cdl == 0) manifest.error("el CDL del DIT no se aplicó a ningún clip: revisa los nombres");
    manifest.end({{"clips_with_cdl", with_cdl},
                  {"clips_with_lut", with_lut},
                  {"cdls_in_source", cdls.size()},
                  {"luts", json_list(sorted(names))}});
}

double timeline_rate(Job& job) {
    const Json value = job.project->GetSetting("timelineFrameRate");
    std::optional<double> rate;
    if (value.is_number()) rate = value.get<double>();
    if (value.is_string()) rate = number_of(value.get<std::string>());
    if (rate && *rate > 0) return *rate;
    for (const auto& item : job.video_items) {
        if (const auto fps = number_of(item->GetClipProperty("FPS")); fps && *fps > 0) return *fps;
    }
    return 24.0;
}

//! What the renders share across outputs: the sync states read when the job started, and per
//! clip whether every output with audio so far holds a complete render with its wanted state.
struct SyncLedger {
    Json recorded = Json::object();
    std::map<std::string, Json> wanted;
    std::map<std::string, bool> held;
    bool any_output = false;
    //! An output with audio rendered nothing (not configured, refused names): no clip holds
    //! its new state there, so none is recorded.
    bool incomplete = false;
};

sync_fixes::SyncState state_of(const Json* value) {
    sync_fixes::SyncState state = sync_fixes::ZERO;
    if (!value || !value->is_object()) return state;
    if (const auto offset = base::whole_number(value->value("offset", Json(0)))) state.offset = *offset;
    if (const Json* mute = base::find_member(*value, "mute"); mute && mute->is_boolean())
        state.mute = mute->get<bool>();
    return state;
}

//! Recorded and wanted states compared as the file holds them: offset, mute and the sound
//! files left out.
bool same_state(const Json* recorded, const Json& wanted) {
    const sync_fixes::SyncState a = state_of(recorded);
    const sync_fixes::SyncState b = state_of(&wanted);
    const Json none = Json::array();
    const Json* left_a = recorded && recorded->is_object() ? base::find_member(*recorded, "left_out") : nullptr;
    const Json* left_b = base::find_member(wanted, "left_out");
    return a == b && (left_a ? *left_a : none) == (left_b ? *left_b : none);
}

void render_phase(Job& job, const order::Output& output, Timeline& timeline, double rate, SyncLedger& ledger,
                  Json& render_meta, const fs::path& ffprobe) {
    Manifest& manifest = job.manifest;
    Project& project = *job.project;
    const order::DailyOrder& order = job.order;
    const std::string label = !output.label.empty()    ? output.label
                              : !output.preset.empty() ? output.preset
                                                       : output.codec;
    manifest.start("render:" + label);
    std::error_code ec;

    const std::string code = order.project_code.empty() ? order.project : order.project_code;
    const std::string folder_label = output.label.empty() ? output.codec : output.label;
    // Every part of the delivery tree taken from the order must be one folder name, so nothing
    // is written or deleted outside the output's root.
    std::vector<std::string> bad;
    for (const auto& [what, value] : std::vector<std::pair<std::string, std::string>>{
             {"código", code}, {"día", order.shoot_day}, {"etiqueta", folder_label}}) {
        if (!base::is_safe_segment(value)) bad.push_back(fmt::format("{} {}", what, base::quote_literal(value)));
    }
    if (!bad.empty()) {
        manifest.error(
            fmt::format("salida {}: {} no es un nombre de carpeta válido; no se renderiza", label, joined(bad, ", ")));
        if (output.audio != "none") ledger.incomplete = true;
        manifest.end({{"ok", false}});
        return;
    }

    fs::create_directories(output.target_dir);
    bool configured = false;
    if (!output.preset.empty() && project.LoadRenderPreset(output.preset)) configured = true;
    if (!configured && !output.format.empty() && !output.codec.empty()) {
        configured = project.SetCurrentRenderFormatAndCodec(output.format, output.codec);
        if (!configured) {
            manifest.error(fmt::format(
                "SetCurrentRenderFormatAndCodec({}, {}) devolvió False; revisa los nombres con --list-render-options",
                base::quote_literal(output.format), base::quote_literal(output.codec)));
        }
    }
    if (!configured) {
        if (!output.preset.empty())
            manifest.error(fmt::format("render preset no encontrado: {}", base::quote_literal(output.preset)));
        if (!manifest.data.contains("render_presets_available"))
            manifest.data["render_presets_available"] = json_list(project.GetRenderPresetList());
        if (output.audio != "none") ledger.incomplete = true;
        manifest.end({{"ok", false}});
        return;
    }
    const base::MonoTime started = job.clock->monotonic();
    const Options defaults;
    const Options& options = job.options ? *job.options : defaults;
    base::Sleeper& sleeper = options.sleeper ? *options.sleeper : base::system_sleeper();

    const bool with_audio = output.audio != "none";
    const std::string meta_key = output.label.empty() ? output.codec : output.label;
    if (!render_meta.contains(meta_key) || !render_meta[meta_key].is_object()) render_meta[meta_key] = Json::object();
    Json& records = render_meta[meta_key];
    const bool scene_take = output.naming == "scene_take";
    const std::string ext = output_ext(output.format);
    std::set<std::string> unsynced;
    if (const Json* summary = base::find_member(manifest.data, "audio_check")) {
        if (const Json* list = base::find_member(*summary, "unsynced"); list && list->is_array()) {
            for (const auto& clip : *list) {
                if (clip.is_string()) unsynced.insert(clip.get<std::string>());
            }
        }
    }

    std::vector<TimelineItemPtr> items = video_track(timeline);
    const std::map<std::string, std::size_t> owners =
        scene_take ? _name_owners(items, order.ocf_dir) : std::map<std::string, std::size_t>{};
    std::set<std::string> used;
    std::vector<fs::path> folders;
    struct Earlier {
        fs::path folder;
        std::string old_name, new_name;
    };
    std::vector<Earlier> earlier;
    std::vector<Json> ale_rows;
    Json failed = Json::array();
    // The file each failed clip was to be rendered to, where one was known.
    std::vector<fs::path> failed_outputs;
    // Set once Resolve did not end a stopped render: nothing more can be rendered here.
    std::optional<std::string> not_stopped;
    std::int64_t done = 0, reused = 0, aligned = 0;
    std::map<std::string, bool> held_here;
    const std::size_t positions = items.size();

    for (std::size_t i = 0; i < positions; ++i) {
        items = video_track(timeline);
        if (i >= items.size() || !items[i]) break;
        TimelineItemPtr item = items[i];
        const MediaPoolItemPtr mpi = item->GetMediaPoolItem();
        const std::string path = source_path(*item, mpi.get());
        const std::string clip = order::clip_key(path);
        const auto card = order::card_of(path, order.ocf_dir);
        const fs::path target = order::clip_output_dir(output.target_dir, code, order.shoot_day, folder_label,
                                                       order::camera_of(path, card.value_or("")), card.value_or(""));
        if (!base::is_within(output.target_dir, target)) {
            manifest.error(fmt::format("render {}: la carpeta {} queda fuera de {}; {} no se renderiza", label,
                                       target.string(), output.target_dir.string(), clip));
            failed.push_back({{"clip", clip}, {"JobStatus", "NotQueued"}});
            continue;
        }
        fs::create_directories(target);
        folders.push_back(target);

        std::string src_tc = mpi ? base::trim(mpi->GetClipProperty("Start TC")) : "";
        if (order.source_timecode && !src_tc.empty()) {
            try {
                const std::int64_t start =
                    order::tc_to_frames(src_tc, rate) - (item->GetStart() - timeline.GetStartFrame());
                if (start >= 0 && timeline.SetStartTimecode(order::frames_to_tc(static_cast<double>(start), rate))) {
                    ++aligned;
                    items = video_track(timeline);
                    if (i < items.size() && items[i]) item = items[i];
                } else {
                    manifest.error(fmt::format("no se pudo alinear el TC fuente de {} ({})", clip, src_tc));
                }
            } catch (const std::exception& e) {
                manifest.error(fmt::format("TC fuente de {}: {}", clip, e.what()));
            }
        }
        const std::int64_t mark_in = item->GetStart();
        const std::int64_t mark_out = item->GetEnd() - 1;
        const std::int64_t frames = mark_out - mark_in + 1;

        std::string file = clip;
        if (scene_take && mpi) {
            const std::string name = executive_name(*mpi, path, clip, order.ocf_dir);
            if (name != clip) {
                const auto owner = owners.find(name);
                file = used.contains(name) || (owner != owners.end() && owner->second != i) ? name + "_" + clip : name;
            }
        }
        if (!base::is_safe_segment(file)) file = clip;
        used.insert(file);
        const fs::path out_file = target / (file + ext);

        Json wanted_sync = (job.wanted_sync.find(clip) ? *job.wanted_sync.find(clip) : sync_fixes::ZERO).to_json();
        if (const auto shadow = job.shadowed_by_clip.find(clip); shadow != job.shadowed_by_clip.end())
            wanted_sync["left_out"] = json_list(shadow->second);
        const std::string scene = mpi ? mpi->GetMetadata("Scene") : "";
        const std::string take = mpi ? mpi->GetMetadata("Take") : "";
        const Json wanted_meta = {{"scene", scene}, {"take", take}, {"file", file}};
        const Json* record = records.is_object() ? base::find_member(records, clip) : nullptr;
        if (record && !record->is_object()) record = nullptr;
        const bool same_sync =
            !with_audio || unsynced.contains(clip) || same_state(base::find_member(ledger.recorded, clip), wanted_sync);
        const bool same_meta = record ? (member_text(*record, "scene").value_or("") == scene &&
                                         member_text(*record, "take").value_or("") == take)
                                      : !job.camera_filled.contains(clip);
        const order::TextRow* row = job.metadata.find(clip);
        const order::TextRow empty_row;
        const auto ale_row = [&] {
            return _ale_row(clip, row ? *row : empty_row, src_tc, mark_in, mark_out, frames, rate, mpi.get(), order);
        };
        if (with_audio) {
            ledger.wanted[clip] = wanted_sync;
            held_here[clip] = false;
        }

        if (order.resume && same_sync && same_meta && output_complete(out_file, frames, ffprobe)) {
            ++reused;
            records[clip] = wanted_meta;
            ale_rows.push_back(ale_row());
            if (with_audio) held_here[clip] = true;
            continue;
        }
        if (not_stopped) {
            // A job queued now would wait behind the render Resolve did not stop. The clip's
            // earlier render is out of date (it was not reusable), so it is not kept either.
            if (order.resume) fs::remove(out_file, ec);
            failed.push_back({{"clip", clip},
                              {"JobStatus", "NotQueued"},
                              {"Error", fmt::format("Resolve no detuvo el render de {}", *not_stopped)}});
            failed_outputs.push_back(out_file);
            continue;
        }

        Json settings = {{"SelectAllFrames", false},
                         {"MarkIn", mark_in},
                         {"MarkOut", mark_out},
                         {"TargetDir", target.string()},
                         {"CustomName", file}};
        if (output.width > 0 && output.height > 0) {
            settings["FormatWidth"] = output.width;
            settings["FormatHeight"] = output.height;
        }
        if (output.quality != 0) settings["VideoQuality"] = output.quality;
        settings["ExportAudio"] = with_audio && !job.guide_only.contains(clip);
        if (!output.audio_codec.empty() && with_audio) settings["AudioCodec"] = output.audio_codec;
        if (!project.SetRenderSettings(settings)) {
            // A job queued now would carry the previous clip's marks and name: nothing is
            // queued and whatever this clip had on disk stays.
            manifest.error(fmt::format("SetRenderSettings({}) devolvió False", dict_text(settings)));
            failed.push_back({{"clip", clip}, {"JobStatus", "NotQueued"}});
            continue;
        }

        if (order.resume) {
            fs::remove(out_file, ec);
            std::vector<std::string> old_names = {clip};
            if (record) {
                if (const auto old_file = member_text(*record, "file"); old_file && base::is_safe_segment(*old_file))
                    old_names.push_back(*old_file);
            }
            for (const auto& old_name : old_names) {
                if (old_name == file) continue;
                const bool seen = std::any_of(earlier.begin(), earlier.end(), [&](const Earlier& e) {
                    return e.folder == target && e.old_name == old_name && e.new_name == file;
                });
                if (!seen) earlier.push_back({target, old_name, file});
            }
        }

        const std::optional<std::string> job_id = project.AddRenderJob();
        if (!job_id) {
            manifest.error(fmt::format("AddRenderJob falló para {} ({})", clip, label));
            failed.push_back({{"clip", clip}, {"JobStatus", "NotQueued"}});
            failed_outputs.push_back(out_file);
            continue;
        }
        project.StartRendering({*job_id});
        Json status = project.GetRenderJobStatus(*job_id);
        base::MonoTime changed = job.clock->monotonic();
        bool stalled = false;
        while (project.IsRenderingInProgress()) {
            sleeper.sleep_for(options.render_poll);
            Json now = project.GetRenderJobStatus(*job_id);
            if (now != status) {
                status = std::move(now);
                changed = job.clock->monotonic();
            } else if (job.clock->monotonic() - changed >= options.render_stall) {
                project.StopRendering();
                stalled = true;
                break;
            }
        }
        if (stalled) {
            // The next clip is queued only once the stopped render has really ended: queued
            // behind it, it would sit "Ready" and be declared stalled in its turn.
            const base::MonoTime stopped = job.clock->monotonic();
            bool ended = !project.IsRenderingInProgress();
            while (!ended && job.clock->monotonic() - stopped < options.render_stop_wait) {
                sleeper.sleep_for(options.render_poll);
                ended = !project.IsRenderingInProgress();
            }
            if (!ended) not_stopped = clip;
        }
        status = project.GetRenderJobStatus(*job_id);
        const std::string job_status = status.is_object() ? member_text(status, "JobStatus").value_or("") : "";
        if (stalled || job_status != "Complete") {
            Json entry = {{"clip", clip}};
            if (status.is_object()) {
                for (const auto& [key, value] : status.items()) entry[key] = value;
            }
            if (!entry.contains("JobStatus")) entry["JobStatus"] = job_status;
            if (stalled)
                entry["Error"] = fmt::format("render detenido {} min sin avance", minutes_text(options.render_stall));
            failed.push_back(entry);
            failed_outputs.push_back(out_file);
        } else {
            ++done;
            manifest.data["rendered_files"].push_back(out_file.string());
            records[clip] = wanted_meta;
            if (with_audio) held_here[clip] = true;
        }
        ale_rows.push_back(ale_row());
    }

    // A render that did not complete leaves no file behind (a partial one would be delivered
    // as the clip's daily); the deliveries withdraw earlier copies of these files.
    for (const fs::path& out_file : failed_outputs) {
        fs::remove(out_file, ec);
        if (!fs::exists(fs::symlink_status(out_file, ec))) manifest.data["failed_files"].push_back(out_file.string());
    }

    if (order.resume) {
        for (const auto& e : earlier) {
            manifest.data["renamed"].push_back({{"output", label}, {"old", e.old_name}, {"new", e.new_name}});
            if (!used.contains(e.old_name)) fs::remove(e.folder / (e.old_name + ext), ec);
        }
        if (scene_take) {
            const auto removed = remove_orphan_renders(folders, ext, used);
            if (!removed.empty()) {
                for (const auto& name : removed) manifest.data["orphans_removed"].push_back(name);
                manifest.log(fmt::format("Renders huérfanos borrados ({}): {}", label, joined(removed, ", ")));
            }
        }
    }

    const fs::path state_dir = order.manifest_path.parent_path();
    sync_fixes::save_applied(state_dir / RENDER_META_FILE, render_meta);
    if (with_audio) {
        // A clip's state counts as rendered only once every output with audio holds it.
        for (const auto& [clip, held] : held_here) {
            const auto found = ledger.held.find(clip);
            ledger.held[clip] = held && (found == ledger.held.end() ? !ledger.any_output : found->second);
        }
        for (auto& [clip, held] : ledger.held) {
            if (!held_here.contains(clip)) held = false;
        }
        ledger.any_output = true;
    }

    const double seconds = tenth(std::chrono::duration<double>(job.clock->monotonic() - started).count());
    Json render_fps = nullptr;
    if (seconds > 0 && job.frames_total > 0) render_fps = tenth(static_cast<double>(job.frames_total) / seconds);
    Json ale = nullptr;
    if (!ale_rows.empty()) {
        std::string day = order.shoot_day;
        day.erase(std::remove(day.begin(), day.end(), ' '), day.end());
        const fs::path ale_path = output.target_dir / code / order.shoot_day / base::ascii_upper(folder_label) /
                                  fmt::format("{}_{}.ale", code, day);
        ale = order::write_ale(ale_path, ale_rows, rate, std::to_string(output.height > 0 ? output.height : 1080))
                  .string();
    }
    manifest.data["renders"].push_back({{"label", output.label},
                                        {"preset", output.preset},
                                        {"format", output.format},
                                        {"codec", output.codec},
                                        {"target_dir", output.target_dir.string()},
                                        {"jobs", positions},
                                        {"reused", reused},
                                        {"seconds", seconds},
                                        {"render_fps", render_fps},
                                        {"failed", failed},
                                        {"source_timecode_aligned", aligned},
                                        {"ale", ale}});
    for (const auto& entry : failed) manifest.error(fmt::format("render {}: {}", label, dict_text(entry)));
    manifest.end({{"jobs", done},
                  {"reused", reused},
                  {"seconds", seconds},
                  {"render_fps", render_fps},
                  {"failed", failed.size()},
                  {"tc_aligned", aligned}});
}

void export_metadata_phase(Job& job) {
    Manifest& manifest = job.manifest;
    const order::DailyOrder& order = job.order;
    manifest.start("export_metadata");
    const std::string name = fmt::format("{}_{}_metadata.csv", order.project, order.shoot_day);
    const fs::path path = order.manifest_path.parent_path() / name;
    bool ok = false;
    if (!base::is_safe_segment(name)) {
        manifest.error(fmt::format("ExportMetadata falló: nombre de archivo no válido {}", base::quote_literal(name)));
    } else {
        try {
            if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
            ok = job.media_pool->ExportMetadata(path.string(), job.video_items);
            if (!ok) manifest.error("ExportMetadata falló: devolvió False");
        } catch (const std::exception& e) {
            manifest.error(fmt::format("ExportMetadata falló: {}", e.what()));
        }
        if (ok) {
            try {
                _csv_to_utf8(path);
            } catch (const std::exception& e) {
                manifest.error(fmt::format("ExportMetadata falló: {}", e.what()));
            }
        }
    }
    manifest.end({{"ok", ok}, {"path", ok ? Json(path.string()) : Json(nullptr)}});
}

}  // namespace

bool run_timeline_and_renders(Job& job) {
    Manifest& manifest = job.manifest;
    const base::Clock& clock = job.clock ? *job.clock : base::system_clock();
    job.clock = &clock;
    TimelinePtr timeline;
    if (!timeline_phase(job, timeline)) return false;
    if (job.order.mask_ratio) apply_mask(*job.project, *timeline, *job.order.mask_ratio, manifest);
    manifest.data["look_mode"] = job.order.look_mode;
    color_phase(job, *timeline);
    const double rate = timeline_rate(job);

    const fs::path state_dir = job.order.manifest_path.parent_path();
    const fs::path ffprobe = job.options && !job.options->ffprobe.empty() ? job.options->ffprobe : find_ffprobe();
    SyncLedger ledger;
    ledger.recorded = sync_fixes::load_applied(state_dir / SYNC_APPLIED_FILE);
    Json render_meta = sync_fixes::load_applied(state_dir / RENDER_META_FILE);
    for (const auto& output : job.order.outputs)
        render_phase(job, output, *timeline, rate, ledger, render_meta, ffprobe);
    if (ledger.any_output && !ledger.incomplete) {
        Json states = ledger.recorded;
        for (const auto& [clip, held] : ledger.held) {
            if (held) states[clip] = ledger.wanted[clip];
        }
        sync_fixes::save_applied(state_dir / SYNC_APPLIED_FILE, states);
    }

    export_metadata_phase(job);
    job.project_manager->SaveProject();
    return true;
}

Manifest run(order::DailyOrder& order, ResolvePtr resolve, Sinks sinks, const base::Clock& clock,
             const Options& options) {
    Manifest manifest(order, std::move(sinks), clock);
    Job job{order, manifest};
    job.options = &options;
    job.clock = &clock;
    job.resolve = connect_resolve(std::move(resolve));

    if (!project_phase(job, clock)) return manifest;
    job.media_pool = need(job.project->GetMediaPool(), "GetMediaPool()");

    import_ocf_phase(job);
    if (order.audio_dir) import_audio_phase(job);

    const sync_fixes::SyncFixes fixes = sync_fixes::SyncFixes::load(order.sync_fixes);
    const bool clips_and_sound = !job.video_items.empty() && !job.audio_items.empty();
    std::set<std::string> muted;
    if (clips_and_sound) muted = audio_offsets_phase(job, fixes);

    std::set<std::string> no_sync = muted;
    for (const auto& [clip, speeds] : job.offspeed) no_sync.insert(clip);
    std::set<std::string> camera_audio;
    for (std::size_t i = 0; i < job.video_items.size(); ++i) {
        if (_audio_channels(*job.video_items[i]) > 0) camera_audio.insert(job.clip_names[i]);
    }

    if (clips_and_sound) {
        manifest.start("audio_check");
        Json coverage = {{"clips", job.video_items.size()}, {"audio_files", job.audio_items.size()}};
        try {
            std::vector<MediaPoolItemPtr> measured;
            for (std::size_t i = 0; i < job.video_items.size(); ++i) {
                if (!no_sync.contains(job.clip_names[i])) measured.push_back(job.video_items[i]);
            }
            if (!measured.empty()) coverage = _audio_coverage(measured, job.audio_items, order);
            std::vector<std::string> offspeed;
            for (const auto& [clip, speeds] : job.offspeed) offspeed.push_back(clip);
            coverage["offspeed"] = json_list(sorted(offspeed));
            coverage["muted"] = json_list(sorted(muted));
        } catch (const std::exception& e) {
            manifest.error(fmt::format("cobertura de audio: {}", e.what()));
        }
        manifest.data["audio_check"] = coverage;
        Json extras = {{"clips", coverage["clips"]}, {"audio_files", coverage["audio_files"]}};
        if (coverage.contains("ok")) extras["ok"] = coverage["ok"];
        manifest.end(extras);
    }

    job.metadata = order.metadata();
    metadata_phase(job);
    if (!job.audio_items.empty()) audio_sync_phase(job, no_sync, muted);
    const std::set<std::string> mos = scene_take_phase(job);
    if (!job.video_items.empty()) audio_summary(job, camera_audio, no_sync, mos);

    run_timeline_and_renders(job);
    return manifest;
}

// ---------------------------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------------------------

namespace {

Sinks completed(Sinks sinks) {
    const Sinks standard = standard_streams();
    if (!sinks.out) sinks.out = standard.out;
    if (!sinks.err) sinks.err = standard.err;
    return sinks;
}

}  // namespace

int execute(const fs::path& order_path, ResolvePtr resolve, bool dry, Sinks sinks, const base::Clock& clock,
            const Options& options) {
    sinks = completed(std::move(sinks));
    std::error_code ec;
    if (!fs::is_regular_file(order_path, ec)) {
        sinks.err(fmt::format("No encuentro la orden: {}", order_path.string()));
        return 1;
    }
    sinks.out(fmt::format("Orden: {}", order_path.string()));
    order::DailyOrder order = order::DailyOrder::load(order_path);
    if (dry) return dry_run(order, sinks);
    if (const auto problems = order.validate(); !problems.empty()) {
        for (const auto& problem : problems) sinks.err("- " + problem);
        return 1;
    }
    Manifest manifest = run(order, std::move(resolve), sinks, clock, options);
    manifest.write(order.manifest_path);
    const Json* errors = base::find_member(manifest.data, "errors");
    return errors && errors->is_array() && !errors->empty() ? 1 : 0;
}

int run_from_resolve(ResolvePtr resolve, const fs::path& order_path, Sinks sinks, const Options& options) {
    sinks = completed(std::move(sinks));
    try {
        return execute(order_path, std::move(resolve), false, sinks, base::system_clock(), options);
    } catch (const std::exception& e) {
        sinks.err(fmt::format("El daily falló: {}", e.what()));
    } catch (...) {
        sinks.err("El daily falló: error desconocido");
    }
    return 1;
}

int dry_run(const order::DailyOrder& given, Sinks sinks) {
    sinks = completed(std::move(sinks));
    order::DailyOrder order = given;
    std::vector<std::string> problems = order.validate();
    const auto& out = sinks.out;
    out(fmt::format("Proyecto {} · día {}", order.project, order.shoot_day));
    const auto videos = order.video_files();
    out(fmt::format("OCF: {} clips en {}", videos.size(), order.ocf_dir.string()));
    if (order.audio_dir) {
        out(fmt::format("Audio: {} archivos en {}", order.audio_files().size(), order.audio_dir->string()));
    } else {
        out("Audio: —");
    }
    std::vector<std::string> cdl_names;
    try {
        for (const auto& [clip, cdl] : order.cdls(out)) cdl_names.push_back(clip);
        std::sort(cdl_names.begin(), cdl_names.end());
        out(fmt::format("CDL: {} corrección(es) → {}", cdl_names.size(),
                        cdl_names.empty() ? "—" : joined(cdl_names, ", ")));
    } catch (const std::exception& e) {
        problems.push_back(fmt::format("CDL/ALE ilegible: {}", e.what()));
    }
    try {
        const order::RowMap rows = order.metadata();
        out(fmt::format("Metadata: {} clip(s) con datos", rows.size()));
        std::size_t shown = 0;
        for (const auto& [name, row] : rows) {
            if (shown++ == 5) break;
            std::vector<std::string> fields;
            for (const char* key : {"Scene", "Take", "Tape", "Camera", "Lens"}) {
                if (const std::string* value = row.find(key)) fields.push_back(fmt::format("{}={}", key, *value));
            }
            out(fmt::format("    {}: {}", name, joined(fields, ", ")));
        }
    } catch (const std::exception& e) {
        problems.push_back(fmt::format("metadata ilegible: {}", e.what()));
    }
    if (problems.empty()) {
        std::set<std::string> keys;
        for (const auto& video : videos) keys.insert(order::clip_key(video));
        std::vector<std::string> unmatched;
        for (const auto& name : cdl_names) {
            if (!keys.contains(name)) unmatched.push_back(name);
        }
        if (!unmatched.empty())
            out(fmt::format("CDL sin clip en el OCF (revisar nombres): {}", joined(unmatched, ", ")));
    }
    for (const auto& output : order.outputs) {
        out(fmt::format("Salida {}: preset {} → {}", output.label.empty() ? "?" : output.label,
                        base::quote_literal(output.preset), output.target_dir.string()));
    }
    out("");
    if (!problems.empty()) {
        out("Problemas:");
        for (const auto& problem : problems) out("  - " + problem);
        return 1;
    }
    out("Orden válida.");
    return 0;
}

int list_render_options(ResolvePtr resolve, Sinks sinks, const base::Clock& clock) {
    sinks = completed(std::move(sinks));
    const auto& out = sinks.out;
    ResolvePtr app = connect_resolve(std::move(resolve));
    ProjectManagerPtr pm = need(app->GetProjectManager(), "GetProjectManager()");
    ProjectPtr project = pm->GetCurrentProject();
    if (!project) project = need(pm->CreateProject("qz_probe_" + local_time(clock, "%H%M%S")), "CreateProject()");
    out(fmt::format("Resolve {} · {}", app->GetVersionString(), app->GetProductName()));
    out("");
    out("Render presets:");
    for (const auto& name : project->GetRenderPresetList()) out("  " + name);
    out("");
    out("Formatos y codecs (usa estos nombres en `format` / `codec`):");
    const Json formats = project->GetRenderFormats();
    if (formats.is_object()) {
        for (const auto& [description, extension] : formats.items()) {
            const std::string ext = text_of(extension);
            out(fmt::format("  {:<12} ({})", ext, description));
            const Json codecs = project->GetRenderCodecs(ext);
            if (!codecs.is_object()) continue;
            for (const auto& [codec_description, codec] : codecs.items())
                out(fmt::format("      {:<20} {}", text_of(codec), codec_description));
        }
    }
    return 0;
}

int main(const std::vector<std::string>& args, Sinks sinks) {
    sinks = completed(std::move(sinks));
    CLI::App app{"Trabajo de Resolve del nodo de dailies (Studio)", "qz-resolve-job"};
    std::string order_path;
    bool dry = false;
    bool list = false;
    app.add_option("order", order_path, "orden de daily en JSON");
    app.add_flag("--dry-run", dry, "validar la orden sin tocar Resolve");
    app.add_flag("--list-render-options", list, "listar presets/formatos/codecs del Resolve abierto");
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        sinks.out(base::trim(app.help()));
        return 0;
    } catch (const CLI::ParseError& e) {
        sinks.err(fmt::format("qz-resolve-job: error: {}", e.what()));
        return 2;
    }
    if (list) return list_render_options(nullptr, sinks);
    if (order_path.empty()) {
        sinks.err(base::trim(app.help()));
        sinks.err("qz-resolve-job: error: falta la orden");
        return 2;
    }
    return execute(order_path, nullptr, dry, sinks);
}

}  // namespace qz::render_job::resolve_job
