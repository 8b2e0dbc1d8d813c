/*
 * Drives the sound side of a render job in Resolve: moves the WAVs' start timecodes by the planned
 * corrections, measures how the WAVs cover the clips, calls AutoSyncAudio, and sums up which clips
 * ended with sound. The functions share state through the job and its manifest, so order matters:
 * the offsets come first because the later steps read Start TC from Resolve again. The summary
 * comes last, since it reads the coverage and shadowed files left in the manifest and the channel
 * counts Resolve reports by then. Spans are compared as start and length in frames, counted at one
 * rate taken from the first clip.
 */
#include "qz_dailies_node/render/resolve_sound_phase.hpp"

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
#include "qz_dailies_node/analysis/audio_check.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"

namespace qz::render_job::resolve_job {

namespace fs = std::filesystem;
namespace audio_check = node::audio_check;
using namespace resolve;
using namespace detail;

namespace {

// The end shown is start plus length, the frame after the last one; a negative length counts as
// zero.
std::string span_text(const sync_fixes::Extent& span, double fps) {
    return fmt::format("{}–{}", sync_fixes::frames_to_tc(span.start, fps),
                       sync_fixes::frames_to_tc(span.start + std::max<std::int64_t>(0, span.frames), fps));
}

// Frames the two spans have in common: above zero when they overlap, zero when they just touch,
// negative for the gap between them. Spans 100+50 and 120+100 end at 150 and 220, so the result is
// 150 - 120 = 30.
std::int64_t overlap(const sync_fixes::Extent& a, const sync_fixes::Extent& b) {
    const std::int64_t a_end = a.start + std::max<std::int64_t>(0, a.frames);
    const std::int64_t b_end = b.start + std::max<std::int64_t>(0, b.frames);
    return std::min(a_end, b_end) - std::max(a.start, b.start);
}

// The first clip's rate stands for the whole list. No clips, or a rate that is unreadable or not
// positive, gives 24, so callers never work with a zero rate.
double first_fps(const std::vector<MediaPoolItemPtr>& video_items) {
    if (video_items.empty()) return 24.0;
    const auto fps = number_of(video_items.front()->GetClipProperty("FPS"));
    return fps && *fps > 0 ? *fps : 24.0;
}

// Reads an item's place in time from its Resolve properties. The length comes from Frames;
// Duration is read as a timecode in its place just when Frames gives zero and the caller allows
// it.
sync_fixes::Extent extent_of(MediaPoolItem& item, double fps, bool duration_fallback) {
    sync_fixes::Extent span;
    span.start = tc_frames(item.GetClipProperty("Start TC"), fps);
    span.frames = whole_of(item.GetClipProperty("Frames"));
    if (span.frames == 0 && duration_fallback) span.frames = tc_frames(item.GetClipProperty("Duration"), fps);
    return span;
}

}  // namespace

//! Sync corrections. Gives the muted clips.
std::set<std::string> audio_offsets_phase(Job& job, const sync_fixes::SyncFixes& fixes) {
    Manifest& manifest = job.manifest;
    // The spans must be read before any Start TC is moved below: the plan, and the timecodes in
    // the log, rest on the unmoved positions.
    const TcSpans spans = tc_spans(job.video_items, job.audio_items);
    const sync_fixes::Plan plan = sync_fixes::plan(fixes, spans.clips, spans.audio, spans.fps);
    job.wanted_sync = plan.desired;

    // Diagnostic step alone: with a default offset set, it logs each clip that no WAV overlaps and
    // changes nothing.
    if (fixes.default_ != 0) {
        for (const auto& [clip, span] : spans.clips) {
            const bool covered = std::any_of(spans.audio.begin(), spans.audio.end(),
                                             [&](const auto& wav) { return overlap(span, wav.second) > 0; });
            if (covered) continue;
            std::vector<std::pair<std::int64_t, std::string>> near;
            for (const auto& [wav, wav_span] : spans.audio) {
                // Nearness is measured between starts, not across the gap. For a clip starting at
                // frame 1000, WAVs starting at 900 and 1050 are 100 and 50 away, so the second is
                // named first. The stable sort keeps the WAVs' own order on a tie, and at most two
                // are named.
                const std::int64_t distance = std::llabs(wav_span.start - span.start);
                near.emplace_back(distance,
                                  fmt::format("{} ({})", wav, sync_fixes::frames_to_tc(wav_span.start, spans.fps)));
            }
            std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            std::vector<std::string> names;
            for (std::size_t i = 0; i < near.size() && i < 2; ++i) names.push_back(near[i].second);
            manifest.log(
                node::i18n::tr("Sincronía: {clip} sin WAV que lo cubra según Resolve (TC {tc}); cercanos: {near}",
                               "Sync: no WAV covers {clip} as Resolve reads it (TC {tc}); nearest: {near}",
                               {{"clip", clip},
                                {"tc", span_text(span, spans.fps)},
                                {"near", names.empty() ? "—" : joined(names, ", ")}}));
        }
    }

    // Collected from the plan even when the fixes are not active, because the caller gets this set
    // either way.
    std::set<std::string> muted;
    for (const auto& [clip, state] : plan.desired) {
        if (state.mute) muted.insert(clip);
    }

    if (fixes.active()) {
        manifest.start("audio_offsets");
        std::int64_t shifted = 0;
        for (const auto& item : job.audio_items) {
            const std::string name = item->GetName();
            // Offsets are looked up by the media pool name of the WAV; a file without one, or with
            // zero, keeps its timecode and is not counted as shifted.
            const std::int64_t* offset = plan.offsets.find(name);
            if (!offset || *offset == 0) continue;
            std::string current = base::trim(item->GetClipProperty("Start TC"));
            // A start Resolve shows unreadably counts as midnight, as it does for the spans.
            if (current.empty() || tc_frames(current, spans.fps) == 0) current = "00:00:00:00";
            // The shift starts from the timecode Resolve reports now, so running this again over
            // items already moved would move them a second time.
            const std::string moved = sync_fixes::shift_tc(current, *offset, spans.fps);
            // A refused change is logged and the loop goes on, so one file does not stop the rest.
            if (item->SetClipProperty("Start TC", moved)) {
                ++shifted;
            } else {
                manifest.error(fmt::format("no se pudo mover el TC de {} ({:+d} cuadros)", name, *offset));
            }
        }
        // These are the planned offsets, zeros and refused moves included; wavs_shifted counts the
        // moves Resolve accepted.
        Json offsets = Json::object();
        for (const auto& [wav, offset] : plan.offsets) offsets[wav] = offset;
        manifest.data["audio_offsets"] = offsets;
        manifest.data["muted"] = json_list(sorted(muted));
        manifest.end({{"wavs_shifted", shifted}, {"rules", fixes.rules.size()}, {"muted", muted.size()}});
    }
    return muted;
}

// Measures coverage before the sync and stores it under audio_check, where audio_summary picks it
// up. A failure is logged instead of ending the job.
void audio_check_phase(Job& job, const std::set<std::string>& no_sync, const std::set<std::string>& muted) {
    Manifest& manifest = job.manifest;
    const order::DailyOrder& order = job.order;
    manifest.start("audio_check");
    // Plain counts to fall back on: they stay when there is no clip to measure or the measuring
    // throws, so the extras below still have clips and audio_files to report.
    Json coverage = {{"clips", job.video_items.size()}, {"audio_files", job.audio_items.size()}};
    try {
        std::vector<MediaPoolItemPtr> measured;
        for (std::size_t i = 0; i < job.video_items.size(); ++i) {
            // clip_names runs parallel to video_items, so one index serves both; keep them the
            // same length and order.
            if (!no_sync.contains(job.clip_names[i])) measured.push_back(job.video_items[i]);
        }
        if (!measured.empty()) coverage = audio_coverage(measured, job.audio_items, order);
        std::vector<std::string> offspeed;
        for (const auto& [clip, speeds] : job.offspeed) offspeed.push_back(clip);
        coverage["offspeed"] = json_list(sorted(offspeed));
        coverage["muted"] = json_list(sorted(muted));
    } catch (const std::exception& e) {
        manifest.error(fmt::format("cobertura de audio: {}", e.what()));
    }
    manifest.data["audio_check"] = coverage;
    Json extras = {{"clips", coverage["clips"]}, {"audio_files", coverage["audio_files"]}};
    // Absent when nothing was measured, so a missing ok means unknown rather than failed.
    if (coverage.contains("ok")) extras["ok"] = coverage["ok"];
    manifest.end(extras);
}

void audio_sync_phase(Job& job, const std::set<std::string>& no_sync, const std::set<std::string>& muted) {
    Manifest& manifest = job.manifest;
    manifest.start("audio_sync");
    std::string mode = "timecode";
    if (const Json* m = base::find_member(job.order.audio_sync, "mode"); m && m->is_string())
        mode = m->get<std::string>();
    const SyncSettings settings = audio_sync_settings(*job.resolve, mode);
    // Empty settings are reported, yet the sync is still tried with them.
    if (settings.empty()) manifest.error("la API instalada no expone las constantes de AutoSyncAudio");

    std::vector<MediaPoolItemPtr> to_sync;
    for (std::size_t i = 0; i < job.video_items.size(); ++i) {
        if (!no_sync.contains(job.clip_names[i])) to_sync.push_back(job.video_items[i]);
    }
    // Spans cover just the clips to be synced, so a WAV cannot be judged the best cover of a clip
    // that is left out of the sync.
    const TcSpans spans = tc_spans(to_sync, job.audio_items);
    const std::set<std::string> shadowed = shadowed_wavs(spans.clips, spans.audio);
    if (!shadowed.empty()) {
        manifest.data["audio_shadowed"] = json_list(sorted(shadowed));
        // Notes, per clip, which left-out WAVs overlap it; audio_summary later turns this round
        // into clips per file.
        for (const auto& [clip, span] : spans.clips) {
            std::vector<std::string> files;
            for (const auto& [wav, wav_span] : spans.audio) {
                if (shadowed.contains(wav) && overlap(span, wav_span) > 0) files.push_back(wav);
            }
            if (!files.empty()) job.shadowed_by_clip[clip] = sorted(files);
        }
    }

    // Stays true when there is no clip to sync, as AutoSyncAudio is then not called.
    bool ok = true;
    if (!to_sync.empty()) {
        std::vector<MediaPoolItemPtr> items = to_sync;
        for (const auto& item : job.audio_items) {
            // Shadowed WAVs are withheld from the call, while WAVs that overlap no clip are still
            // passed.
            if (!shadowed.contains(item->GetName())) items.push_back(item);
        }
        try {
            // A CallError is treated like a false answer, so it leaves two errors in the manifest:
            // its own text and the general one below. Other exceptions pass to the caller.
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

// Must run after the sync, because it judges each clip by the channels Resolve reports at that
// moment. It extends the stored coverage and writes it back whole.
void audio_summary(Job& job, const std::set<std::string>& camera_audio, const std::set<std::string>& no_sync,
                   const std::set<std::string>& mos) {
    Manifest& manifest = job.manifest;
    Json coverage = manifest.data.contains("audio_check") && manifest.data["audio_check"].is_object()
                        ? manifest.data["audio_check"]
                        : Json{{"clips", job.video_items.size()}, {"audio_files", job.audio_items.size()}};
    // Clips without sound for the guide-track decision: those in mos plus those the coverage lists
    // under none.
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
        // Having channels is not enough: a clip in guide_only counts as unsynced even though
        // Resolve reports audio for it.
        if (audio_channels(*job.video_items[i]) > 0 && !job.guide_only.contains(clip)) {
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
    // Removal comes after both additions, so a mos clip never counts as lacking audio. With none
    // {A}, unsynced {A, B} and mos {B}, without_audio is {A}; B still appears under unsynced.
    for (const auto& clip : mos) without.erase(clip);
    const Json* partial = base::find_member(coverage, "partial");
    // A missing, non-array or empty partial list all count as no partial coverage.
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
        // Lists each shadowed file's clips in the job's clip order; a file with no matching clip
        // gets an empty array.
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

namespace detail {

// WAV timecodes are counted at the clips' rate too, so that both sides can be compared frame for
// frame.
TcSpans tc_spans(const std::vector<MediaPoolItemPtr>& video_items, const std::vector<MediaPoolItemPtr>& audio_items) {
    TcSpans out;
    out.fps = first_fps(video_items);
    for (const auto& item : video_items) out.clips.set(item_name(*item), extent_of(*item, out.fps, true));
    for (const auto& item : audio_items) out.audio.set(item->GetName(), extent_of(*item, out.fps, true));
    return out;
}

Json audio_coverage(const std::vector<MediaPoolItemPtr>& video_items, const std::vector<MediaPoolItemPtr>& audio_items,
                    const order::DailyOrder& order) {
    const double fps = first_fps(video_items);
    std::vector<audio_check::Span> clips, wavs;
    for (const auto& item : video_items) {
        // Unlike tc_spans, clips get no Duration fallback here, so one whose Frames reads zero is
        // measured with zero length; WAVs do get it.
        const auto span = extent_of(*item, fps, false);
        clips.push_back({item_name(*item), span.start, span.frames});
    }
    for (const auto& item : audio_items) {
        const auto span = extent_of(*item, fps, true);
        wavs.push_back({item->GetName(), span.start, span.frames});
    }
    Json result = audio_check::coverage(clips, wavs, static_cast<double>(order.accuracy_frames()));
    result["fps"] = fps;
    return result;
}

// An unusable negative count is raised to zero, so callers can test for sound with > 0.
std::int64_t audio_channels(MediaPoolItem& item) {
    return std::max<std::int64_t>(0, whole_of(item.GetClipProperty("Audio Ch")));
}

}  // namespace detail

// Gives the WAVs that overlap some clip but are the longest overlap of none. For a clip at 0+100,
// X at 0+90 shares 90 frames and Y at 80+40 shares 20, so Y is shadowed unless it is the best
// cover of another clip. WAVs touching no clip are not in the result.
std::set<std::string> shadowed_wavs(const sync_fixes::Extents& clip_spans, const sync_fixes::Extents& audio_spans) {
    std::set<std::string> touched, best_covers;
    for (const auto& [clip, span] : clip_spans) {
        const std::string* best = nullptr;
        std::int64_t best_overlap = 0;
        for (const auto& [wav, wav_span] : audio_spans) {
            const std::int64_t o = overlap(span, wav_span);
            if (o <= 0) continue;
            touched.insert(wav);
            // The strict comparison keeps the earlier WAV on a tie, so equal overlaps leave the
            // later one shadowed unless another clip needs it.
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

// Builds the AutoSyncAudio settings from the constants the installed API offers, skipping those it
// lacks. Without the mode key the result is empty, which audio_sync_phase reports. Any mode other
// than "waveform" is set as timecode.
SyncSettings audio_sync_settings(Resolve& resolve, std::string_view mode) {
    SyncSettings out;
    const auto mode_key = resolve.AUDIO_SYNC_MODE();
    if (!mode_key) return out;
    const bool waveform = mode == "waveform";
    if (const auto value = waveform ? resolve.AUDIO_SYNC_WAVEFORM() : resolve.AUDIO_SYNC_TIMECODE())
        out.emplace_back(*mode_key, *value);
    if (const auto retain = resolve.AUDIO_SYNC_RETAIN_EMBEDDED_AUDIO()) out.emplace_back(*retain, false);
    // The channel choice is added for waveform matching alone, and just when both the key and its
    // automatic value exist.
    if (waveform) {
        const auto channel = resolve.AUDIO_SYNC_CHANNEL_NUMBER();
        const auto automatic = resolve.AUDIO_SYNC_CHANNEL_AUTOMATIC();
        if (channel && automatic) out.emplace_back(*channel, *automatic);
    }
    return out;
}

}  // namespace qz::render_job::resolve_job
