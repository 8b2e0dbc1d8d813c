#pragma once
// The render job's import phases: the day's camera clips (their reel names and speeds checked)
// and its sound files into the media pool.

#include "base/json.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/render/resolve_bridge.hpp"
#include "qz_dailies_node/render/resolve_job.hpp"

#include "base/ordered_map.hpp"

#include <cstdint>
#include <vector>

namespace qz::render_job::resolve_job {

//! Imports the order's camera clips into the media pool: fills job.video_items, clip_names,
//! frames_total, fps_seen and offspeed.
void import_ocf_phase(Job& job);
//! Imports the order's sound files into the media pool: fills job.audio_items.
void import_audio_phase(Job& job);

//! True when every clip's reel name (trimmed, without extension) is its clip name; stores
//! `reel_names_ok` and records the mismatch error. A failure reading the properties passes the
//! check without recording anything.
bool check_reel_names(const std::vector<MediaPoolItemPtr>& video_items, Manifest& manifest);

//! The clips whose "Camera FPS" differs from their "FPS" by more than 5 % of the latter; stores
//! `offspeed` and prints them.
base::OrderedMap<Offspeed> offspeed_clips(const std::vector<MediaPoolItemPtr>& video_items, Manifest& manifest);

//! Frames a clip of `frames` at `clip_fps`, shot at `camera_fps`, lasts on real-time timecode:
//! unchanged when either rate is 0 or both are equal, else at least 1.
std::int64_t realtime_frames(std::int64_t frames, double clip_fps, double camera_fps);

}  // namespace qz::render_job::resolve_job
