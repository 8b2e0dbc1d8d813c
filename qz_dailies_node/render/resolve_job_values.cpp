#include "qz_dailies_node/render/resolve_job_values.hpp"

#include "base/file.hpp"
#include "base/numbers.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/order.hpp"

#include <fmt/format.h>

// Inline: the job also runs as a Python module inside Resolve and carries no libxxhash.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>

namespace qz::render_job::resolve_job::detail {

namespace fs = std::filesystem;
namespace order = node::order;
using namespace resolve;

// A value as text, the way a Python script prints it (24 → "24", 24.0 → "24.0", true → "True").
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

// A value written as a literal: a text in single quotes, a number in plain digits.
std::string literal(const Json& value) {
    if (value.is_string()) return base::quote_literal(value.get<std::string>());
    return text_of(value);
}

// The first five items in square brackets, each as a literal: the form of an error's list.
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

// A finite number from text; nullopt for empty or non-numeric text.
std::optional<double> number_of(std::string_view text) {
    const auto value = base::parse_real(text);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

// The whole part of a number text; 0 when empty or not a number.
std::int64_t whole_of(std::string_view text) {
    const auto value = number_of(text);
    if (!value || std::fabs(*value) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(std::trunc(*value));
}

// Absolute frames of a timecode ("00:00:00:00" when empty); 0 when malformed.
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

std::string local_time(const base::Clock& clock, const char* format) {
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock.now());
    const std::time_t t = static_cast<std::time_t>(now.time_since_epoch().count());
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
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

std::optional<std::string> file_digest(const std::filesystem::path& path) {
    try {
        const std::string bytes = base::read_regular_file(path);
        return fmt::format("{:016x}", XXH3_64bits(bytes.data(), bytes.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A JSON object written the way Python prints a dict: {'Key': 'text', 'N': 3, 'B': False}.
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

std::string item_name(MediaPoolItem& item) {
    const std::string path = item.GetClipProperty("File Path");
    return order::clip_key(path.empty() ? fs::path(item.GetName()) : fs::path(path));
}

std::vector<TimelineItemPtr> video_track(Timeline& timeline) {
    return timeline.GetItemListInTrack("video", 1);
}

}  // namespace qz::render_job::resolve_job::detail
