#pragma once
// The render job's sound phases: the operator's sync corrections, the coverage of the clips by
// the sound files, Resolve's sync of the sound, and the day's sound summary.

#include "base/json.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/render/resolve_bridge.hpp"
#include "qz_dailies_node/render/resolve_job.hpp"

#include "qz_dailies_node/analysis/sync_fixes.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qz::render_job::resolve_job {

//! Sync corrections. Gives the muted clips.
std::set<std::string> audio_offsets_phase(Job& job, const sync_fixes::SyncFixes& fixes);
//! The coverage of the clips (those in `no_sync` left out) by the sound files, stored as
//! `audio_check` with the offspeed and muted clips.
void audio_check_phase(Job& job, const std::set<std::string>& no_sync, const std::set<std::string>& muted);
//! Resolve's sync of the sound to the clips (those in `no_sync` left out).
void audio_sync_phase(Job& job, const std::set<std::string>& no_sync, const std::set<std::string>& muted);
//! The day's sound summary in the manifest.
void audio_summary(Job& job, const std::set<std::string>& camera_audio, const std::set<std::string>& no_sync,
                   const std::set<std::string>& mos);

//! Clips and sound files on the timecode line, at the rate of the first clip.
struct TcSpans {
    sync_fixes::Extents clips;
    sync_fixes::Extents audio;
    double fps = 24.0;
};

//! The sound files that overlap some clip without being the best cover of any (the largest
//! overlap; on a tie the one first in `audio_spans`). Never throws.
std::set<std::string> shadowed_wavs(const sync_fixes::Extents& clip_spans, const sync_fixes::Extents& audio_spans);

//! AutoSyncAudio's settings from Resolve's own constants: empty without AUDIO_SYNC_MODE.
resolve::SyncSettings audio_sync_settings(resolve::Resolve& resolve, std::string_view mode);

namespace detail {

//! Clip spans by clip name and sound spans by media-pool name: start from "Start TC" ("00:00:00:00"
//! when empty, 0 when malformed), length from "Frames", else from "Duration".
TcSpans tc_spans(const std::vector<MediaPoolItemPtr>& video_items, const std::vector<MediaPoolItemPtr>& audio_items);

//! The coverage map of the clips by the sound files (audio_check::coverage) with its `fps`.
Json audio_coverage(const std::vector<MediaPoolItemPtr>& video_items, const std::vector<MediaPoolItemPtr>& audio_items,
                    const order::DailyOrder& order);

//! The whole part of "Audio Ch"; 0 when empty or not a number.
std::int64_t audio_channels(resolve::MediaPoolItem& item);

}  // namespace detail

}  // namespace qz::render_job::resolve_job
