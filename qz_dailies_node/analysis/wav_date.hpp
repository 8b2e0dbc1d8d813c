#pragma once
// Sound recorded on another day. A sound roll that was not cleared still holds the previous
// day's takes, and they land in today's dated folder; they stay on disk and verify with their
// card, but must stay out of the editing application, the scene and take matching and the
// delivered sound. The recording date comes from the broadcast-wave bext chunk, read without
// any outside tool; the day comes from the dated folder that holds the file.
//
//   for (const auto& [path, date] : other_day_wavs(wavs)) skip(path);   // date: "2025-03-13"
//
// Depends only on files (the render job loads it inside the editing application's scripting
// host). Never throws.

#include "base/ordered_map.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qz::node::wav_date {

//! Chunks walked at most before giving up on finding bext.
inline constexpr int MAX_CHUNKS = 64;
//! Recorders whose clock was reset write years like 1970 or 1904: such dates count as none.
inline constexpr int EARLIEST_YEAR = 1990;

//! The date ("YYYY-MM-DD") of the dated day folder that holds the path: the first of the path's
//! own name and its parents' names, links resolved, that begins with eight digits and "_" or "-"
//! (20250314_DAY05 gives 2025-03-14; the digits need not be a calendar date). nullopt when none.
std::optional<std::string> day_date_of(const std::filesystem::path& path);

//! The recording date ("YYYY-MM-DD") in the OriginationDate of the file's bext chunk: four
//! digits, a separator (- : / . _), two digits, a separator, two digits. nullopt for a file that
//! is not RIFF/RF64 WAVE or cannot be read, when no bext chunk comes before the data chunk within
//! MAX_CHUNKS chunks, and for a date that cannot be read or is impossible (month or day 00, a
//! year before EARLIEST_YEAR), and for anything that is not a regular file (links followed), which
//! is never opened. The audio is never read.
std::optional<std::string> bext_date(const std::filesystem::path& path);

//! False for a RIFF or RF64 WAVE file whose header does not agree with its length, as a
//! recorder still writing leaves it: a RIFF or data size not written yet (0xFFFFFFFF in RIFF),
//! a RIFF size (RF64: the ds64 chunk's) that with its 8 header bytes is not the file's length
//! (one pad byte allowed), or a data chunk running past the end. True for anything else: files
//! that are not WAVE, and what cannot be read or is no regular file, which other checks name.
//! Reads the header only.
bool header_matches_length(const std::filesystem::path& path);

//! The problem of such a file, or of one that changed while it was read: "{path}: el audio está
//! incompleto o cambiando".
std::string incomplete_text(const std::filesystem::path& path);

//! False for a sound file that holds no sound: 0 bytes long (a recorder has just made it), or a
//! RIFF or RF64 WAVE whose data chunk is empty (its header alone). True for anything else: other
//! files, a header still being written (header_matches_length names it) and what is no regular
//! file (links followed), which other checks name. Reads the header only.
bool holds_sound(const std::filesystem::path& path);

//! The problem of such a file: "{path}: el audio está vacío (sin muestras)".
std::string empty_text(const std::filesystem::path& path);

//! What a recorder still writing changes: the file's size and modification time in nanoseconds
//! (links followed); nullopt when it cannot be read. Taken before and after reading a file.
std::optional<std::pair<std::uint64_t, std::int64_t>> write_stamp(const std::filesystem::path& path);

//! The paths recorded on an earlier day than their day folder, each with its recording date, in
//! the given order (keys are the paths as given). A later date stays in the day: a night shoot
//! runs past midnight. Without a date on either side nothing is dropped.
base::OrderedMap<std::string> other_day_wavs(const std::vector<std::filesystem::path>& paths);

}  // namespace qz::node::wav_date
