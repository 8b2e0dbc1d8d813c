/*
 * Classifies camera files and reports their codec, picture size, length and data rate by combining
 * ffprobe, mediainfo and a byte search of the file's own header. Control runs from main through
 * collect, which makes the file list, to inspect_file, which builds one JSON report per file, and
 * on to summarize, which turns the reports into text. Inside inspect_file the sources are asked in
 * that order, and a later one mostly fills what the earlier ones left open. A tool that is absent
 * or fails yields nullopt and the inspection goes on, while an unreadable file throws and ends the
 * run. No mutable state is shared; the JSON keys of the report are what ties inspect_file to
 * summarize, so a key renamed in one must be renamed in the other.
 */
#include "qz_dailies_node/analysis/inspect_ocf.hpp"

#include "base/command_line.hpp"
#include "base/error.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <ostream>
#include <system_error>

namespace qz::node::inspect_ocf {
namespace {

namespace fs = std::filesystem;

// Reported as the codec of a file classed as ARRIRAW when no source gave a usable codec name; a
// usable name is kept instead.
constexpr std::string_view kUndecodableArriraw = "ARRIRAW (no decodificable por ffmpeg)";

// Reads at most `limit` bytes from the start of the file.
std::string read_prefix(const fs::path& path, std::size_t limit) {
    // O_CLOEXEC keeps the descriptor from leaking into a child process that another thread may
    // start while the file is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("cannot open", path, std::error_code(errno, std::system_category()));
    std::string data;
    // The whole window is allocated up front and cut to the bytes really read at the end, so a
    // file shorter than the limit gives a shorter string, and an empty file an empty one.
    data.resize(limit);
    std::size_t got = 0;
    while (got < limit) {
        // A single read may return fewer bytes than asked for, so the loop goes on from `got`
        // until the window is full or the file ends.
        const ssize_t n = ::read(fd, data.data() + got, limit - got);
        if (n < 0) {
            // A signal arriving before any byte was read is no failure; the same read is tried
            // again.
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it, and the exception would then
            // name the wrong cause.
            const int err = errno;
            ::close(fd);
            throw fs::filesystem_error("cannot read", path, std::error_code(err, std::system_category()));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(got);
    return data;
}

// A fixed ASCII set: unlike std::isspace it does not depend on the locale, and it is well defined
// for the negative char values that binary header bytes can have.
bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Both numbers are laid out big-endian, as the search key for a local tag: tag 0x3203 with length
// 4 becomes the bytes 32 03 00 04. The braces build the string from four chars, so zero bytes are
// kept.
std::string tag_bytes(std::uint16_t tag, std::uint16_t length) {
    return {static_cast<char>(tag >> 8), static_cast<char>(tag & 0xFF), static_cast<char>(length >> 8),
            static_cast<char>(length & 0xFF)};
}

// The value bytes after the first occurrence of tag + length, when the whole value is there.
std::optional<std::string_view> local_value(std::string_view data, std::uint16_t tag, std::uint16_t length) {
    const std::string key = tag_bytes(tag, length);
    const auto pos = data.find(key);
    // A later occurrence lies even closer to the end, so only the first can hold a whole value.
    if (pos == std::string_view::npos || pos + key.size() + length > data.size()) return std::nullopt;
    // The view points into the caller's buffer, so it is valid only as long as that buffer lives.
    return data.substr(pos + key.size(), length);
}

// The value of "key": <quoted text without quotes or backslashes | run of digits, "-", "." |
// true | false> at the first place in the header where the key is followed by one.
std::optional<std::string> arri_value(std::string_view data, const std::string& key) {
    const std::string needle = "\"" + key + "\"";
    // The quoted name alone proves nothing, since it may also stand as a value or before something
    // unreadable. Each failed check therefore moves on to the next occurrence, and the first one
    // with a usable value wins.
    for (auto pos = data.find(needle); pos != std::string_view::npos; pos = data.find(needle, pos + 1)) {
        std::size_t i = pos + needle.size();
        while (i < data.size() && is_ws(data[i])) ++i;
        if (i >= data.size() || data[i] != ':') continue;
        ++i;
        while (i < data.size() && is_ws(data[i])) ++i;
        if (i >= data.size()) continue;
        const char c = data[i];
        // For `"scene" : "12A"` the scan runs from the 1 to the closing quote and returns 12A. A
        // value holding a backslash, or cut off by the end of the window, is passed over rather
        // than returned in part.
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < data.size() && data[j] != '"' && data[j] != '\\') ++j;
            if (j < data.size() && data[j] == '"')
                return base::decode_utf8(data.substr(i + 1, j - i - 1), base::DecodeErrors::replace);
            continue;
        }
        // The run is copied as text and not checked to be a number, so 1.30 keeps its final zero
        // and something like 2-3 would come back whole.
        if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
            std::size_t j = i;
            while (j < data.size() && ((data[j] >= '0' && data[j] <= '9') || data[j] == '-' || data[j] == '.')) ++j;
            return std::string(data.substr(i, j - i));
        }
        // Other kinds of value, such as null, an object or a list, match nothing here and send the
        // search to the next occurrence.
        for (const std::string_view word : {"true", "false"})
            if (data.substr(i, word.size()) == word) return std::string(word);
    }
    return std::nullopt;
}

// ---- JSON reading helpers ----------------------------------------------------------------------

const Json* member(const Json& object, std::string_view key) {
    // Answering null for anything but an object lets callers chain lookups through tool output of
    // an unexpected shape without checking each level.
    return object.is_object() ? base::find_member(object, key) : nullptr;
}

// A missing value, a null, a boolean, a list and an object all become an empty text, which callers
// treat as "not given".
std::string text_of(const Json* value) {
    if (!value) return "";
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
    if (value->is_number_float()) return base::format_shortest(value->get<double>());
    return "";
}

// A missing member becomes an explicit JSON null, so the key still appears in the report.
Json copy_of(const Json* value) {
    return value ? *value : Json(nullptr);
}

// Tools may write a number either as a JSON number or as a text, so 12.5 and "12.5" are both
// accepted. The result may still be zero or not finite; callers that divide by it must check.
std::optional<double> real_of(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) return base::parse_real(value->get<std::string>());
    return std::nullopt;
}

// A real number is cut toward zero, so 23.9 gives 23. The limit of 9e18 lies just under the
// largest 64-bit integer (about 9.22e18), because converting a double beyond that range is
// undefined behaviour.
std::optional<std::int64_t> int_of(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (std::isfinite(d) && std::fabs(d) < 9e18) return static_cast<std::int64_t>(d);
        return std::nullopt;
    }
    if (value->is_string()) return base::parse_int(value->get<std::string>());
    return std::nullopt;
}

// Everything the tool passes a file name to reads a leading "-" as an option and ffprobe reads
// "name:" as a protocol; "./" in front of a relative path keeps both from happening.
std::string tool_path_argument(const fs::path& path) {
    const std::string text = path.string();
    // An empty path stays empty, since "./" alone would name the current folder.
    if (path.is_absolute() || text.empty()) return text;
    return "./" + text;
}

// Together with int_or_null, this writes a value no source could give as null instead of leaving
// its key out.
Json number_or_null(const std::optional<double>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json int_or_null(const std::optional<std::int64_t>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Formats a report value for the summary: "?" for a missing or null one, text as it stands, lists
// and objects as JSON. With `decimals`, an integer goes through the same formatter as a real
// number, so a column of durations keeps one style.
std::string shown(const Json* value, std::optional<int> decimals = std::nullopt) {
    if (!value || value->is_null()) return "?";
    if (value->is_number_float()) {
        const double v = value->get<double>();
        return base::format_shortest(decimals ? base::round_to(v, *decimals) : v);
    }
    if (value->is_number_integer() && decimals) {
        return base::format_shortest(static_cast<double>(value->get<std::int64_t>()));
    }
    if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
    if (value->is_string()) return value->get<std::string>();
    return base::dump_json(*value);
}

}  // namespace

Json Sniff::to_json() const {
    Json j = Json::object();
    j["mxf_signature"] = mxf_signature;
    j["mentions_arri"] = mentions_arri;
    j["mentions_arriraw"] = mentions_arriraw;
    j["mentions_hde"] = mentions_hde;
    j["mentions_prores"] = mentions_prores;
    j["mentions_logc4"] = mentions_logc4;
    j["mentions_alexa35"] = mentions_alexa35;
    return j;
}

// The tags are found by searching for their bytes, without walking the MXF structure. `data` and
// the views taken from it point into `bytes`, which must therefore outlive them.
Json mxf_header_info(const fs::path& path, std::size_t window) {
    const std::string bytes = read_prefix(path, window);
    const std::string_view data = bytes;
    Json info = Json::object();
    for (const auto& t : MXF_U32_TAGS) {
        if (const auto v = local_value(data, t.tag, 4)) {
            std::uint32_t value = 0;
            // Shifts in one byte at a time, highest first: 00 00 12 00 gives 0x1200, or 4608. The
            // cast to unsigned char stops a byte such as 0x80 from being sign-extended and setting
            // all the higher bits.
            for (const char c : *v) value = (value << 8) | static_cast<unsigned char>(c);
            info[t.key] = value;
        }
    }
    for (const auto& t : MXF_UL_TAGS) {
        if (const auto v = local_value(data, t.tag, 16)) {
            std::string hex;
            for (const char c : *v) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
            info[t.key] = hex;
        }
    }
    Json arri = Json::object();
    for (const auto& key : ARRI_META_KEYS)
        if (auto v = arri_value(data, key)) arri[key] = std::move(*v);
    // The "arri" object is added only when at least one key was found; inspect_file relies on this
    // and takes its mere presence as a sign of an ARRI file.
    if (!arri.empty()) info["arri"] = std::move(arri);
    return info;
}

// The marks are plain substrings, so they are hints and not proof. They also overlap: a header
// holding "ARRIRAW" sets mentions_arri as well.
Sniff sniff_header(const fs::path& path, std::size_t window) {
    const std::string bytes = read_prefix(path, window);
    const std::string_view data = bytes;
    const auto has = [&](std::string_view mark) { return data.find(mark) != std::string_view::npos; };
    Sniff s;
    s.mxf_signature = data.starts_with(std::string_view("\x06\x0E\x2B\x34", 4));
    s.mentions_arri = has("ARRI");
    s.mentions_arriraw = has("ARRIRAW");
    s.mentions_hde = has("HDE");
    s.mentions_prores = has("apch") || has("ap4h") || has("ap4x") || has("ProRes");
    s.mentions_logc4 = has("LogC4");
    s.mentions_alexa35 = has("ALEXA 35") || has("ALEXA35");
    return s;
}

std::optional<double> parse_fps(std::string_view text) {
    // An empty or blank text ends here, which is what text_of hands over when a tool gave no rate.
    if (base::trim(text).empty()) return std::nullopt;
    std::optional<double> value;
    const auto slash = text.find('/');
    if (slash != std::string_view::npos) {
        const auto num = base::parse_real(text.substr(0, slash));
        const auto den = base::parse_real(text.substr(slash + 1));
        // "24000/1001" gives about 23.976, while "0/0" has no rate and yields nullopt. "0/1" does
        // pass, as 0, so a caller must not divide by the result unchecked.
        if (!num || !den || *den == 0) return std::nullopt;
        value = *num / *den;
    } else {
        value = base::parse_real(text);
    }
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::optional<Json> run_json(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    try {
        const auto result = base::run_process(argv, {.timeout = timeout});
        // Output printed before a time-out or a failing exit is dropped, as it may be incomplete.
        if (result.timed_out || result.exit_code != 0) return std::nullopt;
        if (base::trim(result.out).empty()) return std::nullopt;
        return base::parse_json(result.out);
    } catch (const std::exception&) {
        // Failing to start the tool and failing to parse its output end the same way, so
        // inspect_file can simply go on with its next source.
        return std::nullopt;
    }
}

std::optional<Json> ffprobe(const fs::path& path) {
    const auto program = base::find_program("ffprobe");
    if (!program) return std::nullopt;
    return run_json({program->string(), "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                     tool_path_argument(path)});
}

std::optional<Json> mediainfo(const fs::path& path) {
    const auto program = base::find_program("mediainfo");
    if (!program) return std::nullopt;
    return run_json({program->string(), "--Output=JSON", tool_path_argument(path)});
}

Json inspect_file(const fs::path& path) {
    // Runs before the tools, so a file that has vanished throws here and no process is started for
    // it.
    const std::uintmax_t size = fs::file_size(path);
    const double bytes = static_cast<double>(size);
    const Sniff sniff = sniff_header(path);

    Json report = Json::object();
    report["file"] = path.string();
    report["bytes"] = size;
    report["gb"] = base::round_to(bytes / 1e9, 3);
    report["sniff"] = sniff.to_json();

    std::string codec;
    std::optional<std::int64_t> width, height, frames;
    std::optional<double> fps, duration;
    std::string timecode;

    if (const auto probe = ffprobe(path)) {
        const Json* format = member(*probe, "format");
        report["ffprobe_format"] = copy_of(format ? member(*format, "format_long_name") : nullptr);
        if (format) {
            const auto d = real_of(member(*format, "duration"));
            // Zero is refused because the duration is a divisor further down; with it refused
            // here, mediainfo may still supply one. The finite check also drops infinity and NaN.
            if (d && *d != 0 && std::isfinite(*d)) duration = d;
            if (const Json* tags = member(*format, "tags")) timecode = text_of(member(*tags, "timecode"));
        }
        // Stays unset when there is no video stream, so that "ffprobe_video" is then left out,
        // whereas "ffprobe_audio" is written as a list, maybe an empty one, whenever ffprobe
        // answered.
        std::optional<Json> video;
        Json audio = Json::array();
        const Json* streams = member(*probe, "streams");
        if (streams && streams->is_array()) {
            for (const auto& s : *streams) {
                const std::string type = text_of(member(s, "codec_type"));
                if (type == "video") {
                    std::string name = text_of(member(s, "codec_name"));
                    // For an essence ffprobe cannot name, the container's tag stands in. A tag of
                    // zero bytes is printed as "[0][0][0][0]", which the check for undecodable
                    // codecs below recognises.
                    if (name.empty()) name = text_of(member(s, "codec_tag_string"));
                    codec = name;
                    // A size of 0 counts as unknown, leaving the gap for mediainfo or the MXF
                    // header. With several video streams, a later one replaces what an earlier one
                    // gave.
                    if (const auto w = int_of(member(s, "width")); w && *w != 0) width = w;
                    if (const auto h = int_of(member(s, "height")); h && *h != 0) height = h;
                    if (const auto f = parse_fps(text_of(member(s, "r_frame_rate")))) fps = f;
                    if (const auto n = int_of(member(s, "nb_frames"))) frames = n;
                    // The container's own timecode, read above, takes precedence over the one in
                    // the stream.
                    if (timecode.empty())
                        if (const Json* tags = member(s, "tags")) timecode = text_of(member(*tags, "timecode"));
                    Json v = Json::object();
                    v["codec_name"] = copy_of(member(s, "codec_name"));
                    v["codec_tag"] = copy_of(member(s, "codec_tag_string"));
                    v["profile"] = copy_of(member(s, "profile"));
                    v["pix_fmt"] = copy_of(member(s, "pix_fmt"));
                    v["width"] = int_or_null(width);
                    v["height"] = int_or_null(height);
                    v["r_frame_rate"] = copy_of(member(s, "r_frame_rate"));
                    v["color_primaries"] = copy_of(member(s, "color_primaries"));
                    v["color_transfer"] = copy_of(member(s, "color_transfer"));
                    video = std::move(v);
                } else if (type == "audio") {
                    Json a = Json::object();
                    a["codec"] = copy_of(member(s, "codec_name"));
                    a["channels"] = copy_of(member(s, "channels"));
                    a["sample_rate"] = copy_of(member(s, "sample_rate"));
                    a["bits"] = copy_of(member(s, "bits_per_raw_sample"));
                    audio.push_back(std::move(a));
                }
            }
        }
        if (video) report["ffprobe_video"] = std::move(*video);
        report["ffprobe_audio"] = std::move(audio);
    }

    // Runs even when ffprobe answered in full, because its General and Video fields are recorded
    // for their own sake; the values shared with ffprobe are taken only where still missing.
    if (const auto info = mediainfo(path)) {
        const Json* media = member(*info, "media");
        const Json* tracks = media ? member(*media, "track") : nullptr;
        if (tracks && tracks->is_array()) {
            static const std::vector<std::string> general_fields = {
                "Format",          "Format_Commercial", "Format_Profile", "Encoded_Application",
                "Encoded_Library", "Duration",          "OverallBitRate"};
            static const std::vector<std::string> video_fields = {
                "Format",           "Format_Commercial", "Format_Profile",
                "Format_Settings",  "CodecID",           "Width",
                "Height",           "FrameRate",         "BitDepth",
                "ColorSpace",       "colour_primaries",  "transfer_characteristics",
                "Compression_Mode", "BitRate",           "Encoded_Library_Name"};
            // Keeps just the listed fields and drops those that are missing, null or an empty
            // text, so the detail file shows only what mediainfo really reported.
            const auto pick = [](const Json& track, const std::vector<std::string>& fields) {
                Json out = Json::object();
                for (const auto& f : fields) {
                    const Json* v = member(track, f);
                    if (!v || v->is_null() || (v->is_string() && v->get<std::string>().empty())) continue;
                    out[f] = *v;
                }
                return out;
            };
            for (const auto& track : *tracks) {
                const std::string type = text_of(member(track, "@type"));
                if (type == "General") {
                    report["mediainfo_general"] = pick(track, general_fields);
                    if (!duration) {
                        const auto d = real_of(member(track, "Duration"));
                        if (d && *d != 0 && std::isfinite(*d)) duration = d;
                    }
                } else if (type == "Video") {
                    report["mediainfo_video"] = pick(track, video_fields);
                    if (!width)
                        if (const auto w = int_of(member(track, "Width")); w && *w != 0) width = w;
                    if (!height)
                        if (const auto h = int_of(member(track, "Height")); h && *h != 0) height = h;
                    if (!fps) fps = parse_fps(text_of(member(track, "FrameRate")));
                    if (codec.empty()) codec = text_of(member(track, "Format"));
                } else if (type == "Other") {
                    const std::string tc = text_of(member(track, "TimeCode_FirstFrame"));
                    if (!tc.empty() && timecode.empty()) timecode = tc;
                }
            }
        }
    }

    bool header_has_arri = false;
    // The larger header window is read only for files that begin with the MXF signature. Its
    // stored sizes are the last resort for width and height.
    if (sniff.mxf_signature) {
        Json header = mxf_header_info(path);
        if (!header.empty()) {
            header_has_arri = header.contains("arri");
            if (!width)
                if (const auto w = int_of(member(header, "stored_width")); w && *w != 0) width = w;
            if (!height)
                if (const auto h = int_of(member(header, "stored_height")); h && *h != 0) height = h;
            report["mxf_header"] = std::move(header);
        }
    }

    const std::string codec_lower = base::ascii_lower(codec);
    // True when no source named a codec or the name is only a placeholder. On its own this says
    // nothing about the format; it matters below when combined with ARRI marks.
    const bool undecodable =
        codec_lower.empty() || codec_lower == "none" || codec_lower == "unknown" || codec_lower.starts_with("[0]");
    std::string kind;
    // ProRes is tested first, so a ProRes file whose header also contains "ARRIRAW" is still
    // reported as ProRes.
    if (codec_lower.find("prores") != std::string::npos || sniff.mentions_prores) {
        kind = "ProRes";
    } else if (codec_lower.find("arri") != std::string::npos || sniff.mentions_arriraw ||
               (sniff.mxf_signature && (sniff.mentions_arri || header_has_arri) && undecodable)) {
        // The word "ARRIRAW" is enough by itself. A plain "ARRI" or ARRI metadata is weaker
        // evidence and counts only in an MXF whose codec could not be named.
        kind = "ARRIRAW";
        if (undecodable) codec = kUndecodableArriraw;
    } else {
        kind = codec.empty() ? "desconocido" : codec;
    }

    const bool frames_from_probe = frames.has_value();
    // A frame count given by ffprobe is never overwritten. Otherwise it is estimated: 10 s at
    // 24000/1001 is 239.76, rounded to 240 frames.
    if (!frames_from_probe && duration && fps) {
        const double f = std::nearbyint(*duration * *fps);
        // Checked before the cast, since an infinite or too large product cannot be converted to
        // an integer; `frames` then stays unset.
        if (std::isfinite(f) && std::fabs(f) < 9e18) frames = static_cast<std::int64_t>(f);
    }

    report["kind"] = kind;
    report["codec"] = codec.empty() ? Json(nullptr) : Json(codec);
    report["width"] = int_or_null(width);
    report["height"] = int_or_null(height);
    report["fps"] = number_or_null(fps);
    report["duration_s"] = number_or_null(duration);
    report["frames"] = int_or_null(frames);
    report["timecode_start"] = timecode.empty() ? Json(nullptr) : Json(timecode);

    if (duration) {
        // For example, 100 GB in 600 s is 600 GB per hour, or 0.6 TB. Both figures are rounded
        // from the unrounded value, so no rounding error is carried from one to the other.
        const double gb_per_hour = bytes / 1e9 / *duration * 3600;
        report["gb_per_hour"] = base::round_to(gb_per_hour, 1);
        report["tb_per_hour"] = base::round_to(gb_per_hour / 1000, 2);
    }
    if (frames && *frames != 0) report["mb_per_frame"] = base::round_to(bytes / static_cast<double>(*frames) / 1e6, 2);

    // All these values are needed for the ratio; when one is missing, "hde_probable" is absent
    // rather than false.
    if (kind == "ARRIRAW" && width && height && frames && *frames != 0) {
        const double uncompressed =
            static_cast<double>(*width) * static_cast<double>(*height) * ARRIRAW_BITS_PER_PIXEL / 8;
        // A header with a zero or negative size would divide by nothing: no ratio then.
        if (uncompressed > 0) {
            // A 4608 x 3164 frame at 12 bits per pixel takes about 21.87 MB uncompressed. If the
            // file averages 13.1 MB per frame the ratio is about 0.6. The average uses the whole
            // file size, sound and container included.
            const double ratio = (bytes / static_cast<double>(*frames)) / uncompressed;
            report["arriraw_uncompressed_mb_per_frame"] = base::round_to(uncompressed / 1e6, 2);
            report["arriraw_size_ratio"] = base::round_to(ratio, 2);
            // The comparison uses the unrounded ratio, so a value shown as 0.85 may fall on either
            // side of the threshold. An "HDE" mark in the header is enough whatever the ratio.
            report["hde_probable"] = ratio < HDE_THRESHOLD || sniff.mentions_hde;
        }
    }
    return report;
}

std::vector<fs::path> collect(const fs::path& target) {
    std::error_code ec;
    // The error_code forms report failure by returning false instead of throwing, so a missing
    // target falls through to an empty list, which main answers with its own message.
    if (fs::is_regular_file(target, ec)) return {target};
    if (!fs::is_directory(target, ec)) return {};
    std::vector<fs::path> out;
    const base::WalkOptions options{
        .follow_links = false, .skip_hidden = false, .sort_folders = false, .sort_files = true};
    for (const auto& file : base::walk_files(target, options)) {
        // Lower-cased before the lookup, so "A001.MXF" matches ".mxf".
        const std::string ext = base::ascii_lower(base::split_ext(file.filename().string()).second);
        if (std::find(VIDEO_EXT.begin(), VIDEO_EXT.end(), ext) != VIDEO_EXT.end()) out.push_back(file);
    }
    return out;
}

std::string summarize(const std::vector<Json>& reports) {
    std::vector<std::string> lines;
    double total_bytes = 0;
    double total_seconds = 0;
    for (const auto& r : reports) {
        // real_of skips a missing or null value, so a report without a duration adds nothing to
        // the total.
        if (const auto b = real_of(member(r, "bytes"))) total_bytes += *b;
        if (const auto d = real_of(member(r, "duration_s"))) total_seconds += *d;
    }
    const auto num = [](double v, int decimals) { return base::format_shortest(base::round_to(v, decimals)); };
    lines.push_back(fmt::format("Archivos: {} · Total: {} GB", reports.size(), num(total_bytes / 1e9, 2)));
    // Guards the division by the total duration below. Without any duration the upload estimates
    // are left out too.
    if (total_seconds != 0) {
        lines.push_back(fmt::format("Duración total: {} min · Peso por hora de material: {} TB/h",
                                    num(total_seconds / 60, 1), num(total_bytes / 1e12 / total_seconds * 3600, 2)));
        const std::pair<const char*, double> links[] = {{"200 Mbps", 200'000'000.0}, {"1 Gbps", 1'000'000'000.0}};
        // Each estimate counts on 80% of the nominal rate: 1 Gbps gives 100 MB per second, so 1 TB
        // takes 10,000 s, shown as 2.8 h.
        for (const auto& [label, bits_per_second] : links)
            lines.push_back(fmt::format("Subida de este material a {}: {} h", label,
                                        num(total_bytes / (bits_per_second / 8 * 0.8) / 3600, 1)));
    }
    // Tells the operator why fields may show "?": a missing tool is not an error and leaves no
    // other trace in the summary.
    if (!base::find_program("ffprobe"))
        lines.emplace_back("(ffprobe no encontrado: instala ffmpeg para ver codec, fps y duración)");
    if (!base::find_program("mediainfo"))
        lines.emplace_back("(mediainfo no encontrado: opcional, mejora la detección de ARRIRAW/HDE)");

    for (const auto& r : reports) {
        const std::string kind = text_of(member(r, "kind"));
        std::string hde;
        if (kind == "ARRIRAW") {
            const Json* probable = member(r, "hde_probable");
            // A value of false and an absent one share the second text, which is why that text
            // also says "not determinable".
            hde = probable && probable->is_boolean() && probable->get<bool>() ? " HDE probable"
                                                                              : " sin HDE (o no determinable)";
        }
        const Json* width = member(r, "width");
        const std::string size = width ? shown(width) + "x" + shown(member(r, "height")) : "?";
        std::string line = fmt::format("- {}: {}{} · {} · {} fps · {} s · {} GB · TC {}",
                                       fs::path(text_of(member(r, "file"))).filename().string(), kind, hde, size,
                                       shown(member(r, "fps")), shown(member(r, "duration_s"), 1),
                                       shown(member(r, "gb")), shown(member(r, "timecode_start")));
        // The stored figure is rounded to two decimals, so a very low rate becomes 0 and the part
        // is left out.
        if (const auto tb = real_of(member(r, "tb_per_hour")); tb && *tb != 0)
            line += fmt::format(" · {} TB/h", shown(member(r, "tb_per_hour")));
        lines.push_back(std::move(line));

        const Json* header = member(r, "mxf_header");
        const Json* arri = header ? member(*header, "arri") : nullptr;
        if (arri && arri->is_object()) {
            // Only the ARRI keys found in the header are stored, so any of these may be missing
            // and is then shown as "?".
            const auto field = [&](const char* key) {
                const Json* v = member(*arri, key);
                return v ? shown(v) : std::string("?");
            };
            lines.push_back(fmt::format("    {} · reel {} · escena {} toma {} · lente {} · frameline {}",
                                        field("cameraModel"), field("reelName"), field("scene"), field("take"),
                                        field("lensModel"), field("framelineRectName")));
        }
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    CLI::App app{"Inspecciona un OCF (o una carpeta de OCF) y dice qué es realmente.", "qz-inspect-ocf"};
    // Its texts are Spanish: so are the help's frame and the parse errors.
    base::speak_spanish(app);
    std::string target;
    std::string json_path;
    app.add_option("target", target, "archivo MXF o carpeta con OCF")->required();
    // The option's handle is kept so that its count tells later whether --json was given at all,
    // whatever its value.
    auto* json_option = app.add_option("--json", json_path, "guardar el detalle completo en este archivo");
    // A parse error is told, followed by the help.
    if (const auto code = base::parse_arguments(
            app, args, "qz-inspect-ocf",
            {.help = [&](const std::string& help) { out << help; },
             .error =
                 [&](const base::ParseFailure& failure) { err << failure.text << "\n"
                                                              << app.help() << std::flush; }},
            base::spanish_words()))
        return *code;

    const auto files = collect(target);
    if (files.empty()) {
        err << "No hay archivos de video en " << target << "\n";
        return 1;
    }
    std::vector<Json> reports;
    // One unreadable file ends the whole run with status 1 before any summary is printed. path1
    // names the file concerned.
    try {
        for (const auto& file : files) reports.push_back(inspect_file(file));
    } catch (const fs::filesystem_error& e) {
        err << e.path1().string() << ": " << e.code().message() << "\n";
        return 1;
    }
    // Printed before the detail file is written, so a failed write still leaves the operator the
    // summary, although the status is then 1.
    out << summarize(reports) << "\n";
    if (json_option->count() > 0) {
        try {
            base::write_file_atomic(json_path, base::dump_json(Json(reports), {.indent = 2}));
        } catch (const base::Error& e) {
            err << e.what() << "\n";
            return 1;
        }
        out << "\n"
            << "Detalle en " << json_path << "\n";
    }
    out.flush();
    return 0;
}

}  // namespace qz::node::inspect_ocf
