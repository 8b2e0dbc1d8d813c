/*
 * Carries out a day's order in Resolve: it creates the project, imports picture and sound,
 * corrects and syncs the sound, writes metadata with scene and take, and records the outcome in a
 * Manifest. execute loads and validates the order, calls run and writes the manifest. run hands
 * one Job from phase to phase in an order that matters, because later phases read what earlier
 * ones left in the Job and on Resolve's items. job.clip_names runs parallel to job.video_items,
 * and clip names join reports, corrections and results. An error in the manifest makes execute
 * return 1 even after a complete run.
 */
#include "qz_dailies_node/resolve_job.hpp"

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/audio_check.hpp"
#include "qz_dailies_node/resolve_python.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <utility>

namespace qz::node::resolve_job {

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
        // Kept apart from the signed case, since a value above the int64 maximum would come out
        // wrong through get<std::int64_t>().
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: return base::format_shortest(value.get<double>());
        default: return base::dump_json(value);
    }
}

//! A value written as a literal: a text in single quotes, a number in plain digits.
std::string literal(const Json& value) {
    // The quotes let a message tell the text '24' from the number 24.
    if (value.is_string()) return base::quote_literal(value.get<std::string>());
    return text_of(value);
}

//! The first five items in square brackets, each as a literal: the form of an error's list.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    // The limit of five keeps a message short; nothing in the text marks that more items were left
    // out, so callers that need the full list store it separately.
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
    // Infinity and NaN count as unreadable, so callers can compare and truncate the result without
    // a check of their own.
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

//! The whole part of a number text; 0 when empty or not a number.
std::int64_t whole_of(std::string_view text) {
    const auto value = number_of(text);
    // The bound keeps the cast below within int64, where anything beyond would be undefined
    // behaviour. "1001.7" gives 1001 and "-3.5" gives -3, so callers that need a count clamp
    // negative values themselves.
    if (!value || std::fabs(*value) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(std::trunc(*value));
}

//! Absolute frames of a timecode ("00:00:00:00" when empty); 0 when malformed.
std::int64_t tc_frames(std::string_view tc, double fps) {
    // Empty and malformed text both end up as frame 0, and a caller cannot tell them from a true
    // midnight start. scene_take_phase has to know the difference and so calls order::tc_to_frames
    // directly.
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

// Turns a null handle into an error that names the call, so the caller may dereference the result
// at once. It serves handles the work cannot do without; where there is a fallback or an error to
// record, as with CreateProject in project_phase, the caller tests for null itself.
template <typename T>
T need(T handle, std::string_view call) {
    if (!handle) throw base::Error(fmt::format("{} devolvió None", call));
    return handle;
}

// Uses the machine's local time zone, cut to whole seconds. strftime gives 0 when the result does
// not fit into the 64 bytes, and the text is then empty.
std::string local_time(const base::Clock& clock, const char* format) {
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock.now());
    const std::time_t t = static_cast<std::time_t>(now.time_since_epoch().count());
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
}

// The sink keeps a reference, so the stream must outlive it. Flushing after each line shows
// progress at once, even when the output goes to a pipe.
base::LogSink stream_sink(std::ostream& stream) {
    return [&stream](std::string_view line) {
        stream << line << '\n';
        stream.flush();
    };
}

// Works on its own copy, so the caller's list keeps its order; the overload for sets only copies,
// as a std::set is already sorted.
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
    // Has to run before ImportMedia, which puts the files into the media pool's current folder.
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
    // Without a project manager no later step is possible, so a null handle throws here instead of
    // being recorded.
    job.project_manager = need(job.resolve->GetProjectManager(), "GetProjectManager()");
    ProjectManager& pm = *job.project_manager;
    // The time of day at the end gives a second run of the same shoot day a project name of its
    // own; a run at 14:05:09 ends in "_140509".
    const std::string name = fmt::format("{}_{}_{}", order.project, order.shoot_day, local_time(clock, "%H%M%S"));

    // Import and load both have to succeed for the template to be used. Otherwise the error is
    // recorded and an empty project is made below, so the run goes on but execute still returns 1.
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
        // The phase is left without manifest.end, so the manifest holds the error but no "project"
        // entry among its phases.
        manifest.error("no se pudo crear el proyecto");
        return false;
    }
    Project& project = *job.project;

    // Settings that are not an object are replaced by an empty one, so color_managed is still
    // recorded while nothing is set.
    const Json applied = apply_project_settings(
        project, order.project_settings.is_object() ? order.project_settings : Json::object(), manifest);
    manifest.data["project_settings_applied"] = applied;

    // The project is already usable at this point: a failure to read or save its settings is
    // recorded as an error, and the phase still ends normally.
    try {
        // GetSetting without a key gives all the settings as one object.
        const Json all = project.GetSetting();
        if (!all.is_object()) throw TypeError("GetSetting() no devolvió un diccionario");
        Json color = Json::object();
        static const std::vector<std::string> color_words = {
            "color", "rcm", "drt", "gamma", "lut", "aces", "hdr", "timelineresolution", "timelineframerate"};
        for (const auto& [key, value] : all.items()) {
            // Keys are compared in lower case and by substring: "colorScienceMode" is kept because
            // of "color", "timelineFrameRate" because of "timelineframerate".
            const std::string lower = base::ascii_lower(key);
            if (std::any_of(color_words.begin(), color_words.end(),
                            [&](const std::string& w) { return lower.find(w) != std::string::npos; }))
                color[key] = value;
        }
        manifest.data["project_settings_color"] = color;
        const fs::path folder = order.manifest_path.parent_path();
        if (!folder.empty()) fs::create_directories(folder);
        // The manifest keeps only the colour part; the full set goes into a file of its own in the
        // manifest's folder, which may not exist yet and is created first.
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
    // With no paths the import call is skipped and the list stays empty, which the later phases
    // take as a day without clips.
    job.video_items = paths.empty() ? std::vector<MediaPoolItemPtr>{} : pool.ImportMedia(path_texts(paths));
    // Files Resolve does not import are counted, not named: the message gives both numbers and the
    // run goes on with the clips that did arrive.
    if (job.video_items.size() < paths.size())
        manifest.error(fmt::format("se importaron {} de {} clips de video", job.video_items.size(), paths.size()));

    std::int64_t renamed = 0;
    std::set<std::string> fps_seen;
    for (const auto& item : job.video_items) {
        const std::string clip = _item_name(*item);
        // One name is added for each item, in the same order, so clip_names[i] belongs to
        // video_items[i]. Later phases index both lists together, and dropping or reordering one
        // alone would attach results to the wrong clip.
        job.clip_names.push_back(clip);
        // Resolve's clip name is brought into line with the key the job uses; a refusal by return
        // value is simply not counted in "renamed".
        if (item->GetName() != clip) {
            try {
                if (item->SetName(clip)) ++renamed;
            } catch (const CallError&) {
                // A clip Resolve will not rename keeps its name; the job names it by its key.
            }
        }
        // An unreadable or negative frame count becomes 0, so it cannot lower job.frames_total.
        const std::int64_t frames = std::max<std::int64_t>(0, whole_of(item->GetClipProperty("Frames")));
        const std::string fps = item->GetClipProperty("FPS");
        // This assignment creates the clip's whole entry; metadata_phase adds its keys to it later
        // and must not run before.
        manifest.data["clips"][clip] = {{"frames", frames},
                                        {"fps", fps},
                                        {"resolution", item->GetClipProperty("Resolution")},
                                        {"codec", item->GetClipProperty("Video Codec")},
                                        {"start_tc", item->GetClipProperty("Start TC")}};
        job.frames_total += frames;
        // Rates are collected as Resolve's own text, so "24" and "24.0" would be listed as two
        // rates; a clip without one is left out.
        if (!fps.empty()) fps_seen.insert(fps);
    }
    job.fps_seen = sorted(fps_seen);

    if (!job.video_items.empty()) {
        // The first clip's full property list is stored only as a sample, so a failure to get it
        // is recorded and the phase continues.
        try {
            const Json sample = job.video_items.front()->GetClipProperty();
            if (!sample.is_object()) throw TypeError("GetClipProperty() no devolvió un diccionario");
            manifest.data["clip_properties_sample"] = sample;
        } catch (const std::exception& e) {
            manifest.error(fmt::format("GetClipProperty() completo falló: {}", e.what()));
        }
        check_reel_names(job.video_items, manifest);
        // Has to be known before the sound phases: run adds these clips to no_sync, and
        // scene_take_phase uses their speeds to correct the clip length.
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
    // Sound recorded on another day is only reported here, by file name and date. The set of dates
    // makes the log line name each date once, however many files share it.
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
    // As with the picture files, a shortfall is an error but does not stop the run; the sound
    // phases work with what was imported.
    if (job.audio_items.size() < paths.size())
        manifest.error(fmt::format("se importaron {} de {} archivos de audio", job.audio_items.size(), paths.size()));
    manifest.end({{"files", job.audio_items.size()}});
}

// The end shown is the frame after the last one: 240 frames from frame 86400 at 24 fps read
// "01:00:00:00–01:00:10:00". A negative length shows as an empty span.
std::string span_text(const sync_fixes::Extent& span, double fps) {
    return fmt::format("{}–{}", sync_fixes::frames_to_tc(span.start, fps),
                       sync_fixes::frames_to_tc(span.start + std::max<std::int64_t>(0, span.frames), fps));
}

// Positive only when the spans share frames. Frames 0–100 against 50–200 give 50, spans that just
// touch give 0, and 0–100 against 150–200 gives -50, the gap. Callers therefore test for > 0; a
// span without length never passes.
std::int64_t overlap(const sync_fixes::Extent& a, const sync_fixes::Extent& b) {
    const std::int64_t a_end = a.start + std::max<std::int64_t>(0, a.frames);
    const std::int64_t b_end = b.start + std::max<std::int64_t>(0, b.frames);
    return std::min(a_end, b_end) - std::max(a.start, b.start);
}

//! Sync corrections. Gives the muted clips.
std::set<std::string> audio_offsets_phase(Job& job, const sync_fixes::SyncFixes& fixes) {
    Manifest& manifest = job.manifest;
    // The spans are taken before any start is moved, so the plan is worked out from the timecodes
    // as Resolve first gave them.
    const TcSpans spans = _tc_spans(job.video_items, job.audio_items);
    const sync_fixes::Plan plan = sync_fixes::plan(fixes, spans.clips, spans.audio, spans.fps);
    // Kept for each clip even when nothing is shifted or muted below.
    job.wanted_sync = plan.desired;

    // With a default correction in force, the log names each clip that shares no frame with any
    // sound file, so the operator can see why the correction does nothing for it. This is
    // information only and adds no error.
    if (fixes.default_ != 0) {
        for (const auto& [clip, span] : spans.clips) {
            const bool covered = std::any_of(spans.audio.begin(), spans.audio.end(),
                                             [&](const auto& wav) { return overlap(span, wav.second) > 0; });
            if (covered) continue;
            std::vector<std::pair<std::int64_t, std::string>> near;
            for (const auto& [wav, wav_span] : spans.audio) {
                // Nearness is the distance between the two starts, in either direction; the file's
                // length plays no part.
                const std::int64_t distance = std::llabs(wav_span.start - span.start);
                near.emplace_back(distance,
                                  fmt::format("{} ({})", wav, sync_fixes::frames_to_tc(wav_span.start, spans.fps)));
            }
            // A stable sort by distance alone keeps files at equal distance in their original
            // order. The log shows the first two, or a dash when there is no sound file.
            std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            std::vector<std::string> names;
            for (std::size_t i = 0; i < near.size() && i < 2; ++i) names.push_back(near[i].second);
            manifest.log(fmt::format("Sincronía: {} sin WAV que lo cubra según Resolve (TC {}); cercanos: {}", clip,
                                     span_text(span, spans.fps), names.empty() ? "—" : joined(names, ", ")));
        }
    }

    // Collected outside the block below because run needs the muted clips for no_sync in any case.
    std::set<std::string> muted;
    for (const auto& [clip, state] : plan.desired) {
        if (state.mute) muted.insert(clip);
    }

    if (fixes.active()) {
        manifest.start("audio_offsets");
        std::int64_t shifted = 0;
        for (const auto& item : job.audio_items) {
            const std::string name = item->GetName();
            // Offsets are found by the sound file's name in the media pool. A file without an
            // offset, or with an offset of 0, is not touched and not counted.
            const std::int64_t* offset = plan.offsets.find(name);
            if (!offset || *offset == 0) continue;
            std::string current = base::trim(item->GetClipProperty("Start TC"));
            // A start Resolve shows unreadably counts as midnight, as it does for the spans.
            if (current.empty() || tc_frames(current, spans.fps) == 0) current = "00:00:00:00";
            const std::string moved = sync_fixes::shift_tc(current, *offset, spans.fps);
            // The move is made on the media pool item itself, so the coverage and AutoSyncAudio
            // afterwards work with the shifted start. For that reason this phase has to run before
            // them, and only once: a second pass would add the offset again.
            if (item->SetClipProperty("Start TC", moved)) {
                ++shifted;
            } else {
                manifest.error(fmt::format("no se pudo mover el TC de {} ({:+d} cuadros)", name, *offset));
            }
        }
        // The manifest lists the planned offsets, including those Resolve refused; "wavs_shifted"
        // counts only the ones that took effect.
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
    // LUT names are written as metadata only for an order with the DIT's look. Without them and
    // without rows the phase is skipped and leaves no entry in the manifest.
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
        // The order's map pairs a Resolve key with a column of the clip's row. Empty cells are not
        // sent, so they do not blank a field in Resolve; a clip without a row skips the map but
        // still gets the values below.
        for (const auto& [key, column] : order.metadata_map) {
            if (!row) break;
            const std::string* value = row->find(column);
            if (value && !value->empty()) payload.set(key, *value);
        }
        // The name is taken from the source file, since import_ocf_phase may have renamed the clip
        // in the pool; the pool's name serves only when there is no path.
        const std::string path = item.GetClipProperty("File Path");
        const std::string stem =
            base::split_ext(fs::path(path.empty() ? item.GetName() : path).filename().string()).first;
        // The values from here on only fill keys the order's map has not supplied, so a "Shot" or
        // "Shoot Day" from the row wins. "Shot" is needed only where the job's clip name differs
        // from the file name without its extension.
        if (clip != stem && !payload.contains("Shot")) payload.set("Shot", clip);
        if (!payload.contains("Shoot Day")) payload.set("Shoot Day", order.shoot_day);
        if (const fs::path* lut = luts.find(clip); lut && !payload.contains("LUT Used"))
            payload.set("LUT Used", lut->stem().string());

        Json accepted = Json::object();
        Json refused = Json::object();
        for (const auto& [key, value] : payload) {
            // Keys are sent one at a time, so a key that Resolve refuses does not cost the clip
            // its other values. Both outcomes are stored for each clip.
            if (item.SetMetadata(key, value)) {
                accepted[key] = value;
            } else {
                refused[key] = value;
                rejected_keys.insert(key);
            }
        }
        // One accepted key is enough for a clip to count.
        if (!accepted.empty()) ++with_metadata;
        Json& entry = manifest.data["clips"][clip];
        entry["metadata"] = accepted;
        if (!refused.empty()) entry["metadata_rejected"] = refused;
    }
    // Refused keys are gathered over all clips and reported in one error, since a key unknown to
    // Resolve would otherwise repeat for each clip.
    if (!rejected_keys.empty())
        manifest.error(fmt::format("SetMetadata rechazó las claves: {}", quoted_list(sorted(rejected_keys))));
    manifest.end({{"clips_with_metadata", with_metadata},
                  {"rows_in_source", job.metadata.size()},
                  {"rejected", json_list(sorted(rejected_keys))}});
}

void audio_sync_phase(Job& job, const std::set<std::string>& no_sync, const std::set<std::string>& muted) {
    Manifest& manifest = job.manifest;
    manifest.start("audio_sync");
    // Timecode is the mode whenever the order gives none or gives something that is not text.
    std::string mode = "timecode";
    if (const Json* m = base::find_member(job.order.audio_sync, "mode"); m && m->is_string())
        mode = m->get<std::string>();
    const SyncSettings settings = audio_sync_settings(*job.resolve, mode);
    if (settings.empty()) manifest.error("la API instalada no expone las constantes de AutoSyncAudio");

    std::vector<MediaPoolItemPtr> to_sync;
    for (std::size_t i = 0; i < job.video_items.size(); ++i) {
        // Muted and offspeed clips are in no_sync and never reach AutoSyncAudio.
        if (!no_sync.contains(job.clip_names[i])) to_sync.push_back(job.video_items[i]);
    }
    // Only the clips to be synced take part, so a file that best covers a muted or offspeed clip
    // alone does not count as a best cover here.
    const TcSpans spans = _tc_spans(to_sync, job.audio_items);
    const std::set<std::string> shadowed = shadowed_wavs(spans.clips, spans.audio);
    if (!shadowed.empty()) {
        manifest.data["audio_shadowed"] = json_list(sorted(shadowed));
        // For each clip, notes the shadowed files that do overlap it; audio_summary later turns
        // this round into the clips of each file.
        for (const auto& [clip, span] : spans.clips) {
            std::vector<std::string> files;
            for (const auto& [wav, wav_span] : spans.audio) {
                if (shadowed.contains(wav) && overlap(span, wav_span) > 0) files.push_back(wav);
            }
            if (!files.empty()) job.shadowed_by_clip[clip] = sorted(files);
        }
    }

    // Stays true when there is no clip to sync: leaving the sound alone on purpose is not a
    // failure.
    bool ok = true;
    if (!to_sync.empty()) {
        std::vector<MediaPoolItemPtr> items = to_sync;
        for (const auto& item : job.audio_items) {
            // Of the sound files, AutoSyncAudio gets those that are the best cover of some clip
            // and those that overlap none; the shadowed ones could otherwise compete for a clip
            // that has a better match.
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
        // Read back from Resolve after metadata_phase and the sync, so whatever those left on the
        // clip comes first and the sound report only fills gaps. One of the two values is enough
        // for the clip to count in "from_wav".
        std::string scene = base::trim(item.GetMetadata("Scene"));
        std::string take = base::trim(item.GetMetadata("Take"));
        if (!scene.empty() || !take.empty()) ++from_wav;

        // The sound report is matched by timecode, which needs the clip's start, length and rate;
        // it is tried only when scene or take is still missing.
        if ((scene.empty() || take.empty()) && !sound_rows.empty()) {
            double fps = 24.0;
            std::int64_t start = 0, frames = 0;
            const std::string fps_text_value = base::trim(item.GetClipProperty("FPS"));
            const std::string tc = base::trim(item.GetClipProperty("Start TC"));
            const auto frames_value = number_of(item.GetClipProperty("Frames"));
            // A missing FPS is taken as 24, while one that is present but unreadable makes the
            // clip unusable for the match.
            const auto fps_value = fps_text_value.empty() ? std::optional<double>(24.0) : number_of(fps_text_value);
            bool readable = fps_value && *fps_value > 0 && frames_value && std::fabs(*frames_value) < 9.2e18;
            if (readable) {
                try {
                    // Called directly and not through tc_frames: a malformed start must rule the
                    // clip out here, or it would be matched against sound recorded at midnight.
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
            // An offspeed clip plays longer or shorter than it took to shoot. The report runs in
            // real time, so 240 frames at 24 fps shot at 48 fps are looked up as 120.
            if (const Offspeed* off = job.offspeed.find(clip)) frames = realtime_frames(frames, fps, off->camera_fps);
            if (frames > 0) {
                if (const auto found = order::scene_take_by_timecode(start, frames, sound_rows, fps)) {
                    // Each value is filled by itself, so a scene already present is kept when only
                    // the take was missing.
                    if (scene.empty()) scene = found->scene;
                    if (take.empty()) take = found->take;
                    ++from_report;
                }
            }
        }

        const auto row = camera_rows.empty() ? std::nullopt : order::camera_report_row(camera_rows, clip);
        // Taken after the sound report, so that only changes made by the camera report count in
        // "from_camera_report" and enter job.camera_filled.
        const std::string before_scene = scene, before_take = take;
        if (row) {
            const std::string row_scene = base::trim(row->get("Scene"));
            const std::string row_take = base::trim(row->get("Take"));
            // A row marked as verified overrides the scene and, where the row has one, the take,
            // even if both were already set. Without the mark, the row replaces the scene only
            // when order::scene_is_incomplete finds the present one lacking.
            if (!base::trim(row->get("Verified")).empty() && !row_scene.empty()) {
                scene = row_scene;
                if (!row_take.empty()) take = row_take;
            } else if (order::scene_is_incomplete(scene, row_scene)) {
                scene = row_scene;
            }
            // Whatever is still empty is then filled from the row, verified or not.
            if ((scene.empty() || take.empty()) && (!row_scene.empty() || !row_take.empty())) {
                if (scene.empty()) scene = row_scene;
                if (take.empty()) take = row_take;
            }
            const std::string lens = base::trim(row->get("Lens"));
            if (!lens.empty()) {
                // operator[] gives a clip without metadata a new row here, so the lens is kept for
                // it too; a lens already in the row wins over the camera report.
                order::TextRow& meta = job.metadata[clip];
                if (meta.get("Lens").empty()) meta.set("Lens", lens);
            }
        }
        if (scene != before_scene || take != before_take) {
            ++from_camera;
            job.camera_filled.insert(clip);
        }

        // The MOS mark is split off before the take is normalized and put back in one fixed form,
        // " MOS", so a take that already carries the mark does not get it twice. The mark may come
        // from the take or from the row's "MOS" column, but it needs a take to stand on.
        const order::MosSplit split = order::split_mos(take);
        take = split.take;
        if (!take.empty()) take = order::normalize_take(take);
        const bool row_mos = row && !base::trim(row->get("MOS")).empty();
        if (!take.empty() && (split.mos || row_mos)) {
            take += " MOS";
            mos_clips.insert(clip);
        }
        // Empty values are not written, so the clip keeps what Resolve already has in that field.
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
    // Starts from the coverage run stored earlier. A day without sound never got that far, so the
    // two counts stand in for it.
    Json coverage = manifest.data.contains("audio_check") && manifest.data["audio_check"].is_object()
                        ? manifest.data["audio_check"]
                        : Json{{"clips", job.video_items.size()}, {"audio_files", job.audio_items.size()}};
    // MOS clips count as uncovered even if a sound file happens to overlap them, together with the
    // clips listed under "none".
    std::set<std::string> uncovered = mos;
    if (const Json* none = base::find_member(coverage, "none"); none && none->is_array()) {
        for (const auto& clip : *none) {
            if (clip.is_string()) uncovered.insert(clip.get<std::string>());
        }
    }
    // Separates clips whose channels are the camera's own from clips that got recorded sound.
    // camera_audio was gathered before the sync, since afterwards the channel count no longer
    // tells the two apart.
    job.guide_only = audio_check::guide_only(camera_audio, uncovered, no_sync, !job.audio_items.empty());

    std::vector<std::string> synced, unsynced;
    for (std::size_t i = 0; i < job.video_items.size(); ++i) {
        const std::string& clip = job.clip_names[i];
        // The channel count is read again after the sync: a clip is synced if it has sound now and
        // that sound is more than the camera's guide track.
        if (_audio_channels(*job.video_items[i]) > 0 && !job.guide_only.contains(clip)) {
            synced.push_back(clip);
        } else {
            unsynced.push_back(clip);
        }
    }
    // A clip lacks sound if no file covers it or if it ended up unsynced. With "none" = {A},
    // unsynced = {A, B} and B marked MOS, only A remains.
    std::set<std::string> without;
    if (const Json* none = base::find_member(coverage, "none"); none && none->is_array()) {
        for (const auto& clip : *none) {
            if (clip.is_string()) without.insert(clip.get<std::string>());
        }
    }
    without.insert(unsynced.begin(), unsynced.end());
    // MOS means shot without sound, so such a clip being silent is as intended and does not spoil
    // "ok".
    for (const auto& clip : mos) without.erase(clip);
    const Json* partial = base::find_member(coverage, "partial");
    // A coverage without a "partial" list counts as having no partly covered clips; "ok" needs
    // this as well as an empty "without_audio".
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
        // Turns clip → files into file → clips: if W2 is noted for clips C1 and C3, the result is
        // W2: [C1, C3]. Going through clip_names keeps the clips in import order.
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
    // Each call makes new sinks on the process's standard streams, which live as long as the
    // program does.
    return {stream_sink(std::cout), stream_sink(std::cerr)};
}

// Only the clock's address is kept, so the clock must outlive the manifest. Members are
// initialized in their order of declaration, so created_ has to be declared before phase_started_,
// which copies it. Sinks the caller left empty are filled from the standard streams, because log
// and error call them without a test.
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
    // The containers exist from the start, so the manifest has the same outline for a run that
    // stops early, and error can append at once.
    data["phases"] = Json::object();
    data["clips"] = Json::object();
    data["renders"] = Json::array();
    data["errors"] = Json::array();
}

double Manifest::seconds_since(base::MonoTime since) const {
    // Measured on the monotonic clock, so a change of the system time cannot falsify a duration;
    // rounded to one decimal.
    const std::chrono::duration<double> elapsed = clock_->monotonic() - since;
    return base::round_to(elapsed.count(), 1);
}

// There is one current phase and no nesting: a second start before end replaces the name and the
// start time, and the first phase gets no entry.
void Manifest::start(std::string name) {
    phase_ = std::move(name);
    phase_started_ = clock_->monotonic();
    log("▶ " + phase_);
}

// Closes the phase named by the last start. The extras are stored beside "seconds" and also shown
// on the log line, texts without quotes and other values as JSON; extras that are not an object
// are ignored.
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
    // Entries are keyed by phase name, so ending a second phase of the same name would replace the
    // first one's figures.
    data["phases"][phase_] = entry;
    std::string line = fmt::format("  ✓ {} en {}s", phase_, base::format_shortest(secs));
    if (!shown.empty()) line += " {" + joined(shown, ", ") + "}";
    log(line);
}

// The message is shown at once and also kept in "errors", the list that decides the return value
// of execute.
void Manifest::error(const std::string& message) {
    sinks_.err("  ✗ " + message);
    data["errors"].push_back(message);
}

void Manifest::log(std::string_view line) const {
    sinks_.out(line);
}

void Manifest::write(const fs::path& path) {
    // The total runs from the construction of the manifest, so it includes connecting to Resolve.
    // It has to be set before the file is written to be part of it.
    data["total_seconds"] = seconds_since(created_);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // An atomic write matters because another process may be waiting for this file and could
    // otherwise read half of it.
    base::write_json_atomic(path, data, {.indent = 2});
    log("Manifest: " + path.string());
}

// ---------------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------------

std::vector<fs::path> _resolve_module_paths() {
    std::vector<fs::path> out;
    // The folder from RESOLVE_SCRIPT_API comes first, so a set variable takes precedence over the
    // platform's usual install folder, which is added in any case.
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
    // A handle passed in, as run_from_resolve does, is used as it is; only without one is the
    // scripting module loaded.
    if (resolve) return resolve;
    ResolvePtr app;
    try {
        app = scriptapp(_resolve_module_paths());
    } catch (const ModuleLoadError& e) {
        std::string message(NO_MODULE_MESSAGE);
        // The message must contain "{exc}": if find gave npos, replace would throw
        // std::out_of_range in place of the intended error.
        message.replace(message.find("{exc}"), 5, e.what());
        throw base::Error(message);
    }
    // The module loaded but gave no application, which is a different case from a module that
    // cannot be loaded and has its own message.
    if (!app) throw base::Error(std::string(NOT_RUNNING_MESSAGE));
    return app;
}

// ---------------------------------------------------------------------------------------------
// Project and import helpers
// ---------------------------------------------------------------------------------------------

std::string _item_name(MediaPoolItem& item) {
    const std::string path = item.GetClipProperty("File Path");
    // The key comes from the source path, so it stays the same when the clip is renamed in
    // Resolve; the clip's name is used only when there is no path. Lookups in reports and
    // corrections depend on this one form.
    return order::clip_key(path.empty() ? fs::path(item.GetName()) : fs::path(path));
}

bool color_managed(Project& project) {
    try {
        const Json mode = project.GetSetting("colorScienceMode");
        // Compared in lower case and by substring, so a mode such as davinciYRGBColorManagedv2
        // counts as managed and plain davinciYRGB does not.
        const std::string text = base::ascii_lower(mode.is_null() ? std::string() : text_of(mode));
        return text.find("colormanaged") != std::string::npos || text.find("aces") != std::string::npos;
    } catch (const base::Error&) {
        // If the mode cannot be read, the project counts as managed, so the colour space settings
        // are tried and checked and not silently skipped.
        return true;
    }
}

Json apply_project_settings(Project& project, const Json& settings, Manifest& manifest) {
    // Judged once, from the project as it was created or loaded, before any of the order's
    // settings can change the colour mode.
    const bool managed = color_managed(project);
    manifest.data["color_managed"] = managed;
    Json applied = Json::object();
    if (!settings.is_object()) return applied;
    for (const auto& [key, value] : settings.items()) {
        const bool color_space =
            std::find(COLOR_SPACE_KEYS.begin(), COLOR_SPACE_KEYS.end(), key) != COLOR_SPACE_KEYS.end();
        // Outside colour management the colour space keys are not sent to Resolve. They appear in
        // the result as "skipped" with the reason and add no error.
        if (color_space && !managed) {
            applied[key] = {{"wanted", value}, {"skipped", "plantilla en DaVinci YRGB: el LUT convierte"}};
            continue;
        }
        const bool ok = project.SetSetting(key, value);
        // Read back because Resolve can accept a value and still keep another one; "wanted" and
        // "got" are both stored.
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

// Wrong reel names do not stop the job: they give one error with the number of clips and the first
// pair as an example, as the cause is normally one project setting for all of them.
bool check_reel_names(const std::vector<MediaPoolItemPtr>& video_items, Manifest& manifest) {
    std::vector<std::pair<std::string, std::string>> mismatches;
    try {
        for (const auto& item : video_items) {
            const std::string clip = _item_name(*item);
            const std::string reel = base::trim(item->GetClipProperty("Reel Name"));
            // The reel name may carry the file's extension, which is cut off before the
            // comparison; an empty reel name is a mismatch.
            if (base::split_ext(reel).first != clip) mismatches.emplace_back(clip, reel);
        }
    } catch (const base::Error&) {
        // If the names cannot be read, nothing is claimed: the function gives true and
        // "reel_names_ok" is not stored at all.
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
        // Without both rates there is nothing to compare, so the clip counts as normal speed.
        if (!clip_fps || !camera_fps) continue;
        // The tolerance is 5 % of the clip's rate, so neighbouring standard rates do not count as
        // offspeed. At 24 fps the limit is 1.2: a camera rate of 25 differs by 1 and passes, one
        // of 48 differs by 24 and is listed.
        if (*clip_fps != 0 && *camera_fps != 0 && std::fabs(*camera_fps - *clip_fps) > 0.05 * std::fabs(*clip_fps))
            out.set(_item_name(*item), {*camera_fps, *clip_fps});
    }
    Json stored = Json::object();
    for (const auto& [clip, speeds] : out)
        stored[clip] = {{"camera_fps", speeds.camera_fps}, {"clip_fps", speeds.clip_fps}};
    // Stored even when empty, so the manifest shows that the check was made.
    manifest.data["offspeed"] = stored;
    if (!out.empty()) {
        // Sorted by clip name for the log only; the returned map keeps the order of import.
        std::vector<std::pair<std::string, double>> listed;
        for (const auto& [clip, speeds] : out) listed.emplace_back(clip, speeds.camera_fps);
        std::sort(listed.begin(), listed.end());
        std::vector<std::string> parts;
        for (const auto& [clip, fps] : listed) parts.push_back(fmt::format("{} ({} fps)", clip, fps_text(fps)));
        manifest.log("Velocidad distinta al proyecto (sin sync de audio): " + joined(parts, ", "));
    }
    return out;
}

// Converts a clip's length to the time the shot really took, counted at the clip's rate: 100
// frames at 24 fps shot at 48 fps took 100 × 24 / 48 = 50 frames, and shot at 12 fps they took
// 200.
std::int64_t realtime_frames(std::int64_t frames, double clip_fps, double camera_fps) {
    // A rate of 0 means unknown; the length is then left as it is, which also keeps the division
    // below defined.
    if (clip_fps == 0 || camera_fps == 0 || clip_fps == camera_fps) return frames;
    const double scaled = std::nearbyint(static_cast<double>(frames) * clip_fps / camera_fps);
    if (!std::isfinite(scaled)) return frames;
    // At least one frame, so that a very short high-speed shot still has a length and is not
    // dropped from the timecode match.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(scaled));
}

// ---------------------------------------------------------------------------------------------
// Sound
// ---------------------------------------------------------------------------------------------

namespace {

// One rate for the whole day's timecode arithmetic, taken from the first clip alone. Frame numbers
// from different rates could not be compared, so picture and sound are both counted at this one.
double first_fps(const std::vector<MediaPoolItemPtr>& video_items) {
    if (video_items.empty()) return 24.0;
    const auto fps = number_of(video_items.front()->GetClipProperty("FPS"));
    return fps && *fps > 0 ? *fps : 24.0;
}

sync_fixes::Extent extent_of(MediaPoolItem& item, double fps, bool duration_fallback) {
    sync_fixes::Extent span;
    span.start = tc_frames(item.GetClipProperty("Start TC"), fps);
    span.frames = whole_of(item.GetClipProperty("Frames"));
    // "Duration" is a timecode and gives frames at the rate passed in: "00:00:10:00" at 24 fps is
    // 240. It is used only when the frame count is 0 or unreadable and the caller allows it.
    if (span.frames == 0 && duration_fallback) span.frames = tc_frames(item.GetClipProperty("Duration"), fps);
    return span;
}

}  // namespace

// Clips are keyed by the job's clip name, sound files by their name in the media pool. plan,
// shadowed_wavs and the offsets look them up under the same names, so the two kinds of key must
// not be mixed.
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
        // A clip has to bring its own frame count, while a sound file without one gets its length
        // from "Duration"; the coverage therefore sees a clip with an unreadable count as having
        // no length.
        const auto span = extent_of(*item, fps, false);
        clips.push_back({_item_name(*item), span.start, span.frames});
    }
    for (const auto& item : audio_items) {
        const auto span = extent_of(*item, fps, true);
        wavs.push_back({item->GetName(), span.start, span.frames});
    }
    Json result = audio_check::coverage(clips, wavs, static_cast<double>(order.accuracy_frames()));
    // Stored with the result because its frame figures mean nothing without the rate they were
    // counted at.
    result["fps"] = fps;
    return result;
}

// Example: a clip spans frames 100–200, file A 90–210 and file B 150–300. A overlaps by 100 and B
// by 50, so A is the best cover and B is shadowed, unless B is the best cover of another clip. A
// file that overlaps no clip is not shadowed either.
std::set<std::string> shadowed_wavs(const sync_fixes::Extents& clip_spans, const sync_fixes::Extents& audio_spans) {
    std::set<std::string> touched, best_covers;
    for (const auto& [clip, span] : clip_spans) {
        const std::string* best = nullptr;
        std::int64_t best_overlap = 0;
        for (const auto& [wav, wav_span] : audio_spans) {
            const std::int64_t o = overlap(span, wav_span);
            if (o <= 0) continue;
            touched.insert(wav);
            // Strictly greater, so on a tie the file that comes first in audio_spans stays the
            // best.
            if (o > best_overlap) {
                best_overlap = o;
                best = &wav;
            }
        }
        if (best) best_covers.insert(*best);
    }
    std::set<std::string> out;
    // Decided only after all the clips have been seen, since a file that loses on one clip may
    // still be the best cover of a later one.
    for (const auto& wav : touched) {
        if (!best_covers.contains(wav)) out.insert(wav);
    }
    return out;
}

SyncSettings audio_sync_settings(Resolve& resolve, std::string_view mode) {
    SyncSettings out;
    const auto mode_key = resolve.AUDIO_SYNC_MODE();
    // Without the mode's own constant no setting can be expressed; audio_sync_phase takes the
    // empty result as a sign that the installed API lacks these constants.
    if (!mode_key) return out;
    // Any mode other than "waveform" is handled as timecode.
    const bool waveform = mode == "waveform";
    if (const auto value = waveform ? resolve.AUDIO_SYNC_WAVEFORM() : resolve.AUDIO_SYNC_TIMECODE())
        out.emplace_back(*mode_key, *value);
    // False asks AutoSyncAudio not to keep the camera's embedded sound beside the synced sound.
    if (const auto retain = resolve.AUDIO_SYNC_RETAIN_EMBEDDED_AUDIO()) out.emplace_back(*retain, false);
    if (waveform) {
        const auto channel = resolve.AUDIO_SYNC_CHANNEL_NUMBER();
        const auto automatic = resolve.AUDIO_SYNC_CHANNEL_AUTOMATIC();
        // Key and value are both constants from Resolve, so the channel setting is added only when
        // both exist; timecode sync needs no channel.
        if (channel && automatic) out.emplace_back(*channel, *automatic);
    }
    return out;
}

std::int64_t _audio_channels(MediaPoolItem& item) {
    // Never negative, so callers can test for > 0 to ask whether the clip has sound.
    return std::max<std::int64_t>(0, whole_of(item.GetClipProperty("Audio Ch")));
}

// ---------------------------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------------------------

bool run_timeline_and_renders(Job&) {
    return true;
}

// Connects, then runs the phases and returns the manifest for the caller to write. Exceptions,
// such as a failed connection, pass through to the caller. Job keeps a reference to the local
// manifest and pointers to options and clock, so it must not outlive this call.
Manifest run(order::DailyOrder& order, ResolvePtr resolve, Sinks sinks, const base::Clock& clock,
             const Options& options) {
    Manifest manifest(order, std::move(sinks), clock);
    Job job{order, manifest};
    job.options = &options;
    job.clock = &clock;
    job.resolve = connect_resolve(std::move(resolve));

    // The manifest returned here already holds the reason as an error, so execute still writes it
    // and returns 1.
    if (!project_phase(job, clock)) return manifest;
    job.media_pool = need(job.project->GetMediaPool(), "GetMediaPool()");

    import_ocf_phase(job);
    if (order.audio_dir) import_audio_phase(job);

    const sync_fixes::SyncFixes fixes = sync_fixes::SyncFixes::load(order.sync_fixes);
    // Corrections and coverage compare clips with sound files, so both phases are skipped unless
    // there is at least one of each.
    const bool clips_and_sound = !job.video_items.empty() && !job.audio_items.empty();
    std::set<std::string> muted;
    if (clips_and_sound) muted = audio_offsets_phase(job, fixes);

    // Clips that are not to be synced: those muted by the corrections and those shot at another
    // speed, whose picture cannot run in step with sound recorded in real time.
    std::set<std::string> no_sync = muted;
    for (const auto& [clip, speeds] : job.offspeed) no_sync.insert(clip);
    // Counted before the sync, while the channels can only be the camera's own; audio_summary
    // needs this to recognise clips left with guide sound.
    std::set<std::string> camera_audio;
    for (std::size_t i = 0; i < job.video_items.size(); ++i) {
        if (_audio_channels(*job.video_items[i]) > 0) camera_audio.insert(job.clip_names[i]);
    }

    if (clips_and_sound) {
        manifest.start("audio_check");
        // The two counts are set beforehand so that the extras below have them even when no clip
        // is measured or the measuring throws.
        Json coverage = {{"clips", job.video_items.size()}, {"audio_files", job.audio_items.size()}};
        try {
            std::vector<MediaPoolItemPtr> measured;
            // Muted and offspeed clips would appear as uncovered although nobody expects sound on
            // them, so they are left out here and listed under their own keys.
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
        // "ok" is missing when nothing was measured, and the phase then leaves it out and does not
        // claim a result.
        if (coverage.contains("ok")) extras["ok"] = coverage["ok"];
        manifest.end(extras);
    }

    // Loaded into the job before metadata_phase, which reads it; scene_take_phase may still add
    // lenses to it.
    job.metadata = order.metadata();
    metadata_phase(job);
    // The sync has to follow the corrected starts, and scene_take_phase follows the sync because
    // it reads Scene and Take back from the clips.
    if (!job.audio_items.empty()) audio_sync_phase(job, no_sync, muted);
    const std::set<std::string> mos = scene_take_phase(job);
    // Comes last of the sound steps: it needs the MOS clips from scene_take_phase, the shadowed
    // files and the channel counts after the sync.
    if (!job.video_items.empty()) audio_summary(job, camera_audio, no_sync, mos);

    run_timeline_and_renders(job);
    return manifest;
}

// ---------------------------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------------------------

namespace {

// execute and dry_run report before or without a Manifest, so the sinks are completed here as well
// as in its constructor. A sink that the caller did set is kept.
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
    // A missing order is reported with 1 and without an exception; an order that exists but cannot
    // be loaded throws from load instead.
    if (!fs::is_regular_file(order_path, ec)) {
        sinks.err(fmt::format("No encuentro la orden: {}", order_path.string()));
        return 1;
    }
    sinks.out(fmt::format("Orden: {}", order_path.string()));
    order::DailyOrder order = order::DailyOrder::load(order_path);
    // Branches off before the validation, because dry_run validates by itself and lists the
    // problems together with the order's contents.
    if (dry) return dry_run(order, sinks);
    // An invalid order ends here: Resolve is not contacted and no manifest is written.
    if (const auto problems = order.validate(); !problems.empty()) {
        for (const auto& problem : problems) sinks.err("- " + problem);
        return 1;
    }
    Manifest manifest = run(order, std::move(resolve), sinks, clock, options);
    manifest.write(order.manifest_path);
    const Json* errors = base::find_member(manifest.data, "errors");
    // The manifest is written in either case; a single recorded error, such as one refused
    // setting, is enough for a result of 1.
    return errors && errors->is_array() && !errors->empty() ? 1 : 0;
}

// Entry for a caller that already holds the Resolve handle. Exceptions from the run become an
// error line and the result 1, so that a failed daily does not bring down the host that called;
// the second catch covers what is not a std::exception.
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
    // Works on a copy, so the caller's order stays as it was given.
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
    // Each source is read in its own try block, so an unreadable CDL file becomes one more problem
    // in the list and the metadata is still shown.
    try {
        for (const auto& [clip, cdl] : order.cdls()) cdl_names.push_back(clip);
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
            // Shows the first five rows and leaves at the sixth; the line above already gives the
            // full number.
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
    // Checked only when there are no problems so far, since with an unreadable CDL source or a bad
    // clip folder the missing matches would be misleading. The names are compared in the form
    // clip_key gives, as color corrections are looked up by clip name. A CDL without a clip is a
    // hint, not a problem, and the order stays valid.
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
    // The return value follows the collected problems, so a script can use the dry run as a check:
    // 1 with any problem, 0 without.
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
    // Presets, formats and codecs are asked of a project, so one is created under a name with the
    // time when none is open; it is not removed afterwards.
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
            // The formats map a description to an extension. The extension is what GetRenderCodecs
            // is asked with and what the order expects as `format`, so it comes first on the line;
            // for the codecs the value is likewise shown before its description.
            const std::string ext = text_of(extension);
            out(fmt::format("  {:<12} ({})", ext, description));
            const Json codecs = project->GetRenderCodecs(ext);
            // A format without a readable codec list keeps its own line and the listing goes on
            // with the next one.
            if (!codecs.is_object()) continue;
            for (const auto& [codec_description, codec] : codecs.items())
                out(fmt::format("      {:<20} {}", text_of(codec), codec_description));
        }
    }
    return 0;
}

// Gives 0 for success or help, 1 for a failed or invalid order and 2 for a wrong command line.
int main(const std::vector<std::string>& args, Sinks sinks) {
    sinks = completed(std::move(sinks));
    CLI::App app{"Trabajo de Resolve del nodo de dailies (Studio)", "qz-resolve-job"};
    std::string order_path;
    bool dry = false;
    bool list = false;
    app.add_option("order", order_path, "orden de daily en JSON");
    app.add_flag("--dry-run", dry, "validar la orden sin tocar Resolve");
    app.add_flag("--list-render-options", list, "listar presets/formatos/codecs del Resolve abierto");
    // CLI11's parse for a vector takes the arguments from the back, so they have to be handed over
    // in reverse order.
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
    // Listing needs no order, so it is handled before the check for one; any order given beside it
    // is ignored.
    if (list) return list_render_options(nullptr, sinks);
    // The order is optional for the parser because of the listing, so its absence is reported here
    // by hand.
    if (order_path.empty()) {
        sinks.err(base::trim(app.help()));
        sinks.err("qz-resolve-job: error: falta la orden");
        return 2;
    }
    return execute(order_path, nullptr, dry, sinks);
}

}  // namespace qz::node::resolve_job
