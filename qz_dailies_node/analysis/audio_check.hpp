#pragma once
// Sound coverage of a day's clips on the timecode line. Camera files carry no usable production
// sound: timecode is the only link between a clip and the sound recordist's WAVs, so coverage is
// measured in absolute frames: which clips a WAV covers fully, partly or not at all, and which
// WAVs touch no clip. It also names the clips whose camera guide sound must go out silent.
//
//   const Json result = coverage(clip_spans, wav_spans, 10);
//   for (const auto& clip : result["none"]) use(clip);
//   log(describe(result));   // "12 de 14 clips con audio completo · 1 parcial(es) · sin audio: A_0007"
//
// Depends only on JSON (the render job loads it inside the editing application's scripting
// host). Nothing here throws on its inputs.

#include "base/json.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qz::node::audio_check {

using base::Json;

//! A clip or a WAV on the timecode line: [start, end) in absolute frames since midnight.
struct Span {
    std::string name;  //!< clip key or WAV file name
    std::int64_t start = 0;
    std::int64_t frames = 0;

    //! start + frames, a negative length counting as 0.
    std::int64_t end() const { return start + (frames > 0 ? frames : 0); }
};

//! The coverage result, members in this order (callers add their own after them, e.g. the render
//! job's `fps`, `offspeed`, `muted`, `guide_only`):
//!   clips         number of clips examined
//!   audio_files   number of WAVs
//!   full          clip names fully covered, in clip order
//!   partial       [{clip, audio (the WAV overlapping most), missing_frames}]
//!   none          clip names no WAV touches
//!   audio_unused  WAV names that touch no clip, in WAV order
//!   ok            `none` and `partial` both empty
//! A clip is full when its best WAV starts no later than the clip's start + tolerance and ends
//! no earlier than its end - tolerance. The tolerance is cut to a whole number, at least 0.
Json coverage(const std::vector<Span>& clips, const std::vector<Span>& wavs, double tolerance_frames = 10);

//! The clips whose camera guide sound goes out silent: none when the day has no WAV at all (the
//! camera's sound is then the only sound), else the clips with camera sound that are uncovered
//! or go without sync (muted by hand, another speed).
std::set<std::string> guide_only(const std::set<std::string>& with_camera_sound, const std::set<std::string>& uncovered,
                                 const std::set<std::string>& without_sync, bool day_has_wavs);

//! One operator line in the current message language, parts joined by " · ": full clips of the
//! total, then partial, none (first 12 names), WAVs without a clip and clips at another speed
//! (`offspeed`) when there are any. Empty for an empty result or one without clips.
std::string describe(const Json& result);

}  // namespace qz::node::audio_check
