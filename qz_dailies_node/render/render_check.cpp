#include "qz_dailies_node/render/render_check.hpp"

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <utility>

namespace qz::render_job {

namespace fs = std::filesystem;
using base::Json;

namespace {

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

//! The first stream of ffprobe's answer; null when there is none.
const Json* first_stream(const Json& doc) {
    const Json* streams = doc.is_object() ? base::find_member(doc, "streams") : nullptr;
    if (!streams || !streams->is_array() || streams->empty() || !(*streams)[0].is_object()) return nullptr;
    return &(*streams)[0];
}

Json parsed(std::string_view text) {
    try {
        return base::parse_json(text);
    } catch (const std::exception&) {
        return Json();
    }
}

std::optional<std::int64_t> declared_of(const Json& s) {
    if (const Json* nb = base::find_member(s, "nb_frames"); nb && nb->is_string()) {
        if (const auto n = digits_of(nb->get<std::string>())) return n;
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

std::optional<std::int64_t> packets_of(const Json& s) {
    const Json* n = base::find_member(s, "nb_read_packets");
    return n && n->is_string() ? digits_of(n->get<std::string>()) : std::nullopt;
}

//! The last "frame=N" of ffmpeg's progress lines.
std::optional<std::int64_t> last_frame_count(std::string_view progress) {
    std::optional<std::int64_t> frames;
    for (const std::string& line : base::split_lines(progress)) {
        if (line.starts_with("frame=")) frames = digits_of(base::trim(std::string_view(line).substr(6)));
    }
    return frames;
}

bool within_one(std::int64_t a, std::int64_t b) {
    return (a >= b ? a - b : b - a) <= 1;
}

// A path as the tools' file protocol, so no part of a name reads as another protocol or option.
std::string file_url(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return "file:" + (ec ? path : absolute).string();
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

}  // namespace

fs::path find_media_tool(const std::string& name, const fs::path& kit_dir) {
    std::vector<fs::path> kits;
    if (!kit_dir.empty()) kits.push_back(kit_dir);
    const fs::path here = code_dir();
    std::vector<fs::path> candidates;
    if (!here.empty()) {
        if (here.filename() == "resolve_scripts") {
            kits.push_back(here);
        } else {
            candidates.push_back(here / name);
        }
    }
    std::vector<fs::path> from_kits;
    for (const auto& kit : kits) {
        // The kit lies beside the programs, or under <prefix>/share/qz-ferrix beside <prefix>/bin.
        from_kits.push_back(kit.parent_path() / name);
        from_kits.push_back((kit / ".." / ".." / ".." / "bin" / name).lexically_normal());
    }
    candidates.insert(candidates.begin(), from_kits.begin(), from_kits.end());
    for (const auto& candidate : candidates) {
        if (executable(candidate)) return candidate;
    }
    return base::find_program(name).value_or(fs::path{});
}

fs::path find_ffprobe(const fs::path& kit_dir) {
    return find_media_tool("ffprobe", kit_dir);
}

fs::path find_ffmpeg(const fs::path& kit_dir) {
    return find_media_tool("ffmpeg", kit_dir);
}

MediaTools find_media_tools(const fs::path& kit_dir) {
    return {.ffprobe = find_ffprobe(kit_dir), .ffmpeg = find_ffmpeg(kit_dir)};
}

std::optional<std::int64_t> RenderReading::frames() const {
    if (!packets || !decoded) return std::nullopt;
    return std::min(*packets, *decoded);
}

std::optional<std::int64_t> declared_frames(std::string_view probe_json) {
    const Json doc = parsed(probe_json);
    const Json* s = first_stream(doc);
    return s ? declared_of(*s) : std::nullopt;
}

std::optional<std::int64_t> packets_read(std::string_view probe_json) {
    const Json doc = parsed(probe_json);
    const Json* s = first_stream(doc);
    return s ? packets_of(*s) : std::nullopt;
}

RenderReading read_render(const fs::path& path, const MediaTools& tools, std::int64_t expected_frames) {
    RenderReading reading;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return reading;
    const std::string url = file_url(path);
    if (!tools.ffprobe.empty()) {
        try {
            const auto probe = base::run_process(
                {tools.ffprobe.string(), "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                 "stream=nb_frames,nb_read_packets,duration_ts,time_base,r_frame_rate", "-of", "json", url},
                {.timeout = std::chrono::seconds(60)});
            if (!probe.timed_out && probe.exit_code == 0) {
                const Json doc = parsed(probe.out);
                if (const Json* s = first_stream(doc)) {
                    reading.declared = declared_of(*s);
                    reading.packets = packets_of(*s);
                }
            }
        } catch (const std::exception&) {
        }
    }
    if (tools.ffmpeg.empty()) {
        reading.error = "no hay ffmpeg para decodificarlo";
        return reading;
    }
    // Every frame decoded, the first error fatal; the frames counted by the progress lines.
    const auto limit =
        std::chrono::seconds(60) + std::chrono::milliseconds(50) * std::max<std::int64_t>(expected_frames, 0);
    try {
        const auto decode =
            base::run_process({tools.ffmpeg.string(), "-nostdin", "-v", "error", "-xerror", "-i", url, "-map", "0:v:0",
                               "-an", "-sn", "-dn", "-f", "null", "-progress", "pipe:1", "-nostats", "-"},
                              {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit)});
        reading.decoded = last_frame_count(decode.out);
        const auto lines = base::split_lines(decode.err);
        const auto said =
            std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return !base::trim(l).empty(); });
        if (decode.timed_out) {
            reading.error = "la decodificación no terminó a tiempo";
        } else if (said != lines.end()) {
            reading.error = base::trim(*said);
        } else if (decode.exit_code != 0) {
            reading.error = fmt::format("ffmpeg terminó con {}", decode.exit_code);
        }
    } catch (const std::exception& e) {
        reading.error = e.what();
    }
    return reading;
}

bool holds_frames(const RenderReading& reading, std::int64_t frames) {
    return frames > 0 && !reading.error && reading.packets && reading.decoded && within_one(*reading.packets, frames) &&
           within_one(*reading.decoded, frames);
}

std::optional<std::string> not_whole(const fs::path& path, const MediaTools& tools) {
    std::error_code ec;
    const auto size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
    if (ec || size == 0) return "el archivo está vacío o no se puede leer";
    const RenderReading r = read_render(path, tools);
    if (r.error) return fmt::format("no se decodifica entero ({})", *r.error);
    if (!r.packets || !r.decoded || !r.declared) return "no se pudo medir";
    if (!within_one(*r.packets, *r.declared) || !within_one(*r.decoded, *r.declared))
        return fmt::format("incompleto ({} de {} cuadros)", std::min(*r.packets, *r.decoded), *r.declared);
    return std::nullopt;
}

}  // namespace qz::render_job
