#pragma once
// Values as the render job shows and reads them: Resolve's answers turned into numbers and texts,
// and texts written the way the job's Python original printed them. Shared by the job's phases.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "qz_dailies_node/render/resolve_bridge.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qz::render_job::resolve_job::detail {

using base::Json;

//! A value as text, the way a Python script prints it (24 → "24", 24.0 → "24.0", true → "True").
std::string text_of(const Json& value);
//! A value written as a literal: a text in single quotes, a number in plain digits.
std::string literal(const Json& value);
//! A JSON object written the way Python prints a dict: {'Key': 'text', 'N': 3, 'B': False}.
std::string dict_text(const Json& value);
//! The first five items in square brackets, each as a literal: the form of an error's list.
std::string quoted_list(const std::vector<std::string>& items);
std::string joined(const std::vector<std::string>& items, std::string_view sep);
//! A finite number from text; nullopt for empty or non-numeric text.
std::optional<double> number_of(std::string_view text);
//! The whole part of a number text; 0 when empty or not a number.
std::int64_t whole_of(std::string_view text);
//! Absolute frames of a timecode ("00:00:00:00" when empty); 0 when malformed.
std::int64_t tc_frames(std::string_view tc, double fps);
std::string fps_text(double fps);
//! The clock's time in the local zone, formatted by strftime.
std::string local_time(const base::Clock& clock, const char* format);
std::vector<std::string> sorted(std::vector<std::string> items);
std::vector<std::string> sorted(const std::set<std::string>& items);
Json json_list(const std::vector<std::string>& items);
//! The file's bytes as a 64-bit XXH3 digest in hex, so a changed look or template is told from
//! the one a render was made with; nullopt when the file cannot be read.
std::optional<std::string> file_digest(const std::filesystem::path& path);

//! The handle, or base::Error "{call} devolvió None" when Resolve gave none.
template <typename T>
T need(T handle, std::string_view call) {
    if (!handle) throw base::Error(fmt::format("{} devolvió None", call));
    return handle;
}

//! The clip name of a media-pool item: clip_key of its "File Path", else of its name.
std::string item_name(resolve::MediaPoolItem& item);
//! The items of the timeline's first video track.
std::vector<resolve::TimelineItemPtr> video_track(resolve::Timeline& timeline);

}  // namespace qz::render_job::resolve_job::detail
