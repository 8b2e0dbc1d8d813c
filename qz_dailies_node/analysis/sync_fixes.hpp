#pragma once
// The operator's sync corrections of a day (sync_offsets.json in the day folder): frame offsets
// added to the start timecode of WAVs, chosen by WAV name, by a clip the WAV covers or by a
// timecode range, and clips rendered without sound. The render job plans per WAV the offset and
// per clip the desired sync state, and compares that state with sync_applied.json (the state
// each clip was last rendered with) so a resumed day re-renders only the clips whose sync
// changed.
//
//   const auto fixes = SyncFixes::load(day / "sync_offsets.json");
//   const auto plan = sync_fixes::plan(fixes, clip_spans, wav_spans, 24.0);
//   for (const auto& [wav, offset] : plan.offsets) set_start(wav, shift_tc(tc_of(wav), offset, 24.0));
//
// Depends only on files, JSON and wildcard matching (the render job loads it inside the editing
// application's scripting host).

#include "base/json.hpp"
#include "base/ordered_map.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::node::sync_fixes {

using base::Json;

//! Absolute frames of "HH:MM:SS:FF" (";" read as ":"), ((HH × 60 + MM) × 60 + SS) × base + FF with
//! base the rate rounded half to even; fields are not range-checked. Throws base::ValueError
//! unless the text is exactly four integer fields (or the count overflows).
std::int64_t tc_to_frames(std::string_view tc, double fps);

//! "HH:MM:SS:FF" of the count taken modulo 24 hours, so a negative count shows the previous
//! day's end (-1 at 24 fps: 23:59:59:23). Throws base::ValueError when the rate does not round
//! to a positive whole number.
std::string frames_to_tc(std::int64_t frames, double fps);

//! The timecode moved by `frames` (negative: earlier), wrapping at midnight.
std::string shift_tc(std::string_view tc, std::int64_t frames, double fps);

//! Whether the name matches the pattern, both lower-cased: as a shell-style wildcard (*, ?,
//! bracket sets), or because the name begins with the pattern without its trailing asterisks
//! (A_0008 matches A_0008C001). An empty or all-asterisk pattern matches every name.
bool name_matches(std::string_view name, std::string_view pattern);

//! A day's corrections.
struct SyncFixes {
    //! Frames added to every WAV no rule matches, and the offset of clips no WAV covers.
    std::int64_t default_ = 0;
    //! Rule objects, tried in order: `frames` and one or more of `wav` (a pattern or a list),
    //! `clips` (patterns of covered clips), `from` / `to` (timecodes bounding the WAV's start).
    std::vector<Json> rules;
    //! Clip-name patterns of clips rendered without sound.
    std::vector<std::string> mute;

    //! The corrections in the file. An absent path, or one that is not a file, gives none.
    //! Throws base::Error "sync_offsets.json inválido (<path>): <reason>" when the file cannot
    //! be read, is not a JSON object, or holds a `default` that is not a whole number.
    static SyncFixes load(const std::optional<std::filesystem::path>& path);

    //! True when there is a non-zero default, a rule or a mute.
    bool active() const;

    //! Whether a mute pattern matches the clip's name.
    bool muted(std::string_view clip) const;

    //! The frames to add to the WAV's start timecode: the `frames` of the first rule that
    //! matches (by WAV name, else by one of the covered clips, else by its start, in absolute
    //! frames at `fps`, lying within `from`..`to`), else the default. A matching rule with 0
    //! frames still ends the search. Throws base::ValueError for a `from` or `to` that is not a
    //! four-part timecode, or a `frames` that is not a whole number.
    std::int64_t offset_for(std::string_view wav, std::int64_t start, double fps,
                            const std::optional<std::vector<std::string>>& clips = std::nullopt) const;
};

//! Where a clip or a WAV lies on the timecode line: start in absolute frames and length.
struct Extent {
    std::int64_t start = 0;
    std::int64_t frames = 0;
};

//! Extents by name, in their given order.
using Extents = base::OrderedMap<Extent>;

//! A clip's sync as rendered: the offset of its WAV and whether it went out silent.
struct SyncState {
    std::int64_t offset = 0;
    bool mute = false;

    Json to_json() const;
    bool operator==(const SyncState&) const = default;
};

//! The state of a clip rendered without corrections (what a clip missing from
//! sync_applied.json counts as).
inline constexpr SyncState ZERO{0, false};

//! The WAV whose extent overlaps the clip's [start, start + frames) most (strictly positive
//! overlap; the first in order on equal overlap), or nullopt.
std::optional<std::string> wav_for_clip(Extent clip, const Extents& wavs);

//! What the render job applies.
struct Plan {
    //! The non-zero offset of each WAV, in WAV order.
    base::OrderedMap<std::int64_t> offsets;
    //! The desired state of each clip, in clip order: its WAV's offset (the default when no WAV
    //! covers it) and whether it is muted.
    base::OrderedMap<SyncState> desired;
};

//! Groups each clip under its WAV (wav_for_clip), asks offset_for of every WAV with the clips it
//! covers, and gives the plan. Throws what offset_for throws.
Plan plan(const SyncFixes& fixes, const Extents& clips, const Extents& wavs, double fps);

//! The state map in the file (clip key -> {offset, mute, ...}); an empty object when the file
//! is missing, cannot be read, or does not hold a JSON object.
Json load_applied(const std::filesystem::path& path);

//! Writes the state map (creating the folder) as UTF-8 JSON indented by two, the keys of every
//! object sorted. Throws base::Error on a file system error.
void save_applied(const std::filesystem::path& path, const Json& states);

}  // namespace qz::node::sync_fixes
