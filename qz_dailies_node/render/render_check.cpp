/*
 * Decides whether a rendered video file is complete and matches the clip it was ordered as, by
 * running ffprobe and ffmpeg on it and comparing what they report. read_render gathers the
 * evidence: parse_listing turns ffprobe's packet and stream lines into counts and time spans, and
 * an ffmpeg decode to a null output gives a second frame count and the first error. render_problem
 * judges that reading against an expectation, while not_whole judges it against the file's own
 * header. measure_file wraps the first judgement between two file stamps, and check_for_sending
 * uses a recorded stamp to skip the reading where the volume's stamps can be relied on. Unknown
 * values travel as nullopt, so a failed measurement is never taken for a count of zero.
 */
#include "qz_dailies_node/render/render_check.hpp"

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "base/utf8.hpp"
#include "base/volume.hpp"
#include "qz_dailies_node/analysis/order.hpp"

#include <fmt/format.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

namespace qz::render_job {

namespace fs = std::filesystem;
using base::Json;

namespace {

//! Digits only, as a checked non-negative number.
std::optional<std::int64_t> digits_of(std::string_view text) {
    // The empty test is needed because all_of is true for an empty range, which would otherwise
    // read as 0.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t out = 0;
    for (const char c : text) {
        // A number too large for int64 gives nullopt instead of wrapping. Leading zeros are
        // accepted, so "007" gives 7.
        if (__builtin_mul_overflow(out, 10, &out) || __builtin_add_overflow(out, c - '0', &out)) return std::nullopt;
    }
    return out;
}

// Takes a JSON number or a text of digits, because ffprobe writes some counts as numbers and
// others as strings, and parse_listing stores each value as text. Negative numbers give nullopt.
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
    // "24000/1001" gives {24000, 1001}. A zero denominator is passed through, so callers check the
    // second number before dividing. "1/2/3" is refused, because the part after the first slash is
    // not all digits.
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
    // The pointer returned points into doc, so doc must outlive its use.
    const Json* streams = doc.is_object() ? base::find_member(doc, "streams") : nullptr;
    if (!streams || !streams->is_array() || streams->empty() || !(*streams)[0].is_object()) return nullptr;
    return &(*streams)[0];
}

// Unparsable text becomes a null value, which first_stream then rejects as not being an object, so
// declared_frames needs no error handling of its own.
Json parsed(std::string_view text) {
    try {
        return base::parse_json(text);
    } catch (const std::exception&) {
        return Json();
    }
}

// Prefers the container's nb_frames and falls through to the duration when that is absent or not
// digits, such as "N/A". With duration_ts 72072, time_base 1/24000 and r_frame_rate 24000/1001,
// the product is 72072 × 24000 / (24000 × 1001) = 72 frames. It serves both ffprobe's JSON answer
// and the fields kept by parse_listing.
std::optional<std::int64_t> declared_of(const Json& s) {
    if (const Json* nb = base::find_member(s, "nb_frames"); nb && nb->is_string()) {
        if (const auto n = digits_of(nb->get<std::string>())) return n;
    }
    const auto duration = whole_field(base::find_member(s, "duration_ts"));
    const auto base_ = ratio_field(base::find_member(s, "time_base"));
    const auto rate = ratio_field(base::find_member(s, "r_frame_rate"));
    // A zero duration counts as no declaration rather than as zero frames, and the two
    // denominators are checked here because ratio_field lets zero through.
    if (!duration || !base_ || !rate || *duration == 0 || base_->second == 0 || rate->second == 0) return std::nullopt;
    __int128 num = *duration;
    __int128 den = base_->second;
    // Three 63-bit factors can exceed 128 bits, so the products are checked. Multiplying
    // everything before the single division keeps the result exact until the rounding step.
    if (__builtin_mul_overflow(num, static_cast<__int128>(base_->first), &num) ||
        __builtin_mul_overflow(num, static_cast<__int128>(rate->first), &num) ||
        __builtin_mul_overflow(den, static_cast<__int128>(rate->second), &den))
        return std::nullopt;
    __int128 q = num / den;
    const __int128 r2 = (num % den) * 2;  // num, den ≥ 0 and den ≤ 2^126: no overflow
    // Compares twice the remainder with the divisor to round without floating point. 5/2 has
    // quotient 2 and is a tie, so it stays at the even 2; 7/2 has quotient 3 and is also a tie, so
    // it goes up to 4.
    if (r2 > den || (r2 == den && (q & 1))) ++q;
    if (q > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return static_cast<std::int64_t>(q);
}

//! The last "frame=N" of ffmpeg's progress lines.
std::optional<std::int64_t> last_frame_count(std::string_view progress) {
    std::optional<std::int64_t> frames;
    for (const std::string& line : base::split_lines(progress)) {
        // ffmpeg repeats its progress block while it runs, so each match replaces the one before.
        // A last line whose number cannot be read leaves nullopt, not the earlier count.
        if (line.starts_with("frame=")) frames = digits_of(base::trim(std::string_view(line).substr(6)));
    }
    return frames;
}

// Subtracts the smaller from the larger; the frame counts it is given are not negative, so the
// difference cannot overflow.
std::int64_t apart(std::int64_t a, std::int64_t b) {
    return a >= b ? a - b : b - a;
}

//! A whole number of ffprobe's text ("N/A" and the like give nullopt).
std::optional<std::int64_t> signed_of(std::string_view text) {
    // Timestamps may be negative, which digits_of refuses, so the sign is taken off first.
    // Negating is in range because digits_of returns at most the int64 maximum.
    if (!text.empty() && text.front() == '-') {
        const auto n = digits_of(text.substr(1));
        return n ? std::optional<std::int64_t>(-*n) : std::nullopt;
    }
    return digits_of(text);
}

//! One stream as ffprobe's listing describes it, and what its packets span.
struct ProbedStream {
    //! The stream's fields, values as ffprobe wrote them (texts), in the shape of its JSON answer.
    Json fields = Json::object();
    // Counts packets even when they carry no usable pts, so it can be above zero while first_pts
    // and end_pts are unset.
    std::int64_t packets = 0;
    // Lowest pts seen, in ticks of the stream's time_base.
    std::optional<std::int64_t> first_pts;
    // Highest pts plus duration seen, in the same ticks; set together with first_pts.
    std::optional<std::int64_t> end_pts;
};

//! The "section|key=value|..." lines of ffprobe's compact writer: packets (stream_index, pts,
//! duration) counted and spanned per stream, streams' fields kept, the container's timecode.
struct ProbeListing {
    std::map<std::int64_t, ProbedStream> streams;
    std::string format_timecode;
};

// Splits the listing by hand into lines, then into fields at each bar. A line such as
// "packet|stream_index=0|pts=1024|duration=1024" adds one packet to stream 0 and stretches its
// span to end at 2048. Lines of other sections and lines without a bar add nothing.
ProbeListing parse_listing(std::string_view text) {
    ProbeListing out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t bar = line.find('|');
        const std::string_view section = line.substr(0, bar);
        if (bar == std::string_view::npos) continue;
        // The views point into the listing text, so whatever must outlast this call is copied into
        // strings below.
        std::map<std::string_view, std::string_view> fields;  // views into the listing
        // The bound includes line.size() so that an empty field after a trailing bar is still
        // visited; from then moves past the end and the loop stops.
        for (std::size_t from = bar + 1; from <= line.size();) {
            std::size_t next = line.find('|', from);
            if (next == std::string_view::npos) next = line.size();
            const std::string_view field = line.substr(from, next - from);
            // Splits at the first equals sign, so a value may contain others. When a key appears
            // twice on a line, emplace keeps the first.
            if (const std::size_t eq = field.find('='); eq != std::string_view::npos)
                fields.emplace(field.substr(0, eq), field.substr(eq + 1));
            from = next + 1;
        }
        // A missing key gives an empty view, which digits_of and signed_of refuse, so absent and
        // unreadable values take the same path.
        const auto value = [&](std::string_view key) {
            const auto it = fields.find(key);
            return it == fields.end() ? std::string_view() : it->second;
        };
        if (section == "packet") {
            const auto index = digits_of(value("stream_index"));
            if (!index) continue;
            // The entry is created by whichever line names the stream first, so packet lines and
            // stream lines may come in either order.
            ProbedStream& s = out.streams[*index];
            ++s.packets;
            const auto pts = signed_of(value("pts"));
            // The packet has already been counted; without a pts it just does not take part in the
            // span.
            if (!pts) continue;
            const std::int64_t duration = signed_of(value("duration")).value_or(0);
            // Packets are stored in decode order, and with reordered frames their pts do not rise
            // steadily, for example 0, 3, 1, 2. The span therefore needs a minimum and a maximum
            // rather than the first and last lines.
            s.first_pts = s.first_pts ? std::min(*s.first_pts, *pts) : *pts;
            s.end_pts = s.end_pts ? std::max(*s.end_pts, *pts + duration) : *pts + duration;
        } else if (section == "stream") {
            const auto index = digits_of(value("index"));
            if (!index) continue;
            Json& f = out.streams[*index].fields;
            // Values stay as text even when they are numbers, which is why whole_field and
            // ratio_field accept strings.
            for (const auto& [key, v] : fields) f[std::string(key)] = std::string(v);
        } else if (section == "format") {
            out.format_timecode = std::string(value("tag:timecode"));
        }
    }
    return out;
}

// An absent field and one that is not a string both read as empty, and callers treat empty as not
// reported.
std::string text_field(const Json& fields, std::string_view key) {
    const Json* v = base::find_member(fields, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

//! The rate "num/den" as a number; 0 when it cannot be read.
double rate_of(const Json& fields) {
    const auto r = ratio_field(base::find_member(fields, "r_frame_rate"));
    return r && r->second != 0 ? static_cast<double>(r->first) / static_cast<double>(r->second) : 0.0;
}

//! The seconds a stream's packets span, from its first (a negative start, an encoder's priming,
//! counts from 0) to the end of its last.
std::optional<double> span_seconds(const ProbedStream& s) {
    // With time_base 1/48000, a first pts of -1024 and an end of 144000, the start is taken as 0
    // and the result is 3.0 seconds. A positive first pts is subtracted, so a late start shortens
    // the span.
    const auto base_ = ratio_field(base::find_member(s.fields, "time_base"));
    if (!s.first_pts || !s.end_pts || !base_ || base_->second == 0) return std::nullopt;
    const std::int64_t ticks = *s.end_pts - std::max<std::int64_t>(*s.first_pts, 0);
    return static_cast<double>(ticks) * static_cast<double>(base_->first) / static_cast<double>(base_->second);
}

//! Two timecodes that name the same frame at the rate; compared as text when one cannot be read.
bool same_timecode(const std::string& a, const std::string& b, double rate) {
    // Makes the drop-frame separator equal to the plain one, so "10:00:20;00" and "10:00:20:00"
    // match in the text comparison.
    const auto plain = [](std::string tc) {
        std::replace(tc.begin(), tc.end(), ';', ':');
        return base::trim(tc);
    };
    // When both timecodes convert, their frame numbers decide the answer. The text comparison is
    // reached just for a rate that is not positive or a conversion that throws.
    if (rate > 0) {
        try {
            return node::order::tc_to_frames(a, rate) == node::order::tc_to_frames(b, rate);
        } catch (const std::exception&) {
        }
    }
    return plain(a) == plain(b);
}

std::string seconds_text(double seconds) {
    return fmt::format("{:.2f}", seconds);
}

//! Why the sound, when there is one, does not last as long as the picture of `frames` at `rate`.
std::optional<std::string> sound_problem(const RenderReading& r, std::int64_t frames, double rate) {
    // Returns no problem when the length, rate or frame count is unknown, so a caller that
    // requires sound must reject an unmeasured one beforehand, as render_problem does.
    if (!r.sound || !r.sound_seconds || rate <= 0 || frames <= 0) return std::nullopt;
    const double picture = static_cast<double>(frames) / rate;
    // Within a frame: the sound is cut in samples, the picture in frames.
    if (std::abs(*r.sound_seconds - picture) <= 1.0 / rate + 1e-6) return std::nullopt;
    return fmt::format("tiene un sonido de {} s y el clip dura {} s", seconds_text(*r.sound_seconds),
                       seconds_text(picture));
}

// A path as the tools' file protocol, so no part of a name reads as another protocol or option.
std::string file_url(const fs::path& path) {
    // The error code overload keeps a failure from throwing; the path is then used as it was
    // given.
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return "file:" + (ec ? path : absolute).string();
}

//! Folder of the code running now: the program, or the extension module inside Resolve.
fs::path code_dir() {
    // Asks the dynamic loader which file holds this very function, so the answer is right for a
    // shared module as well as for a program. Symbolic links are resolved, and a failure gives an
    // empty path, which find_media_tool skips.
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
    // The regular file test is needed because execute permission on a directory means it can be
    // entered, so access alone would accept one.
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Tries the places around the given kit first, then those around the running code, and last the
// system-wide search. The first executable match wins, so a bundled tool takes precedence over an
// installed one.
fs::path find_media_tool(const std::string& name, const fs::path& kit_dir) {
    std::vector<fs::path> kits;
    if (!kit_dir.empty()) kits.push_back(kit_dir);
    const fs::path here = code_dir();
    std::vector<fs::path> candidates;
    if (!here.empty()) {
        // Code running from a folder of this name is itself inside a kit, so its neighbours are
        // searched by the kit rules instead of the folder itself.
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
        // For a kit at /p/share/qz-ferrix/resolve_scripts, the three steps up lead to /p, giving
        // /p/bin/ffmpeg. The path is reduced as text, without consulting the disk.
        from_kits.push_back((kit / ".." / ".." / ".." / "bin" / name).lexically_normal());
    }
    // Placed at the front so that kit locations are tried before the folder of the running code.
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
    // Takes the lower count, because a frame is whole when its packet was read and it also
    // decoded.
    return std::min(*packets, *decoded);
}

// These keys are the ones from_json reads back, so a renamed or dropped key makes stored records
// unreadable.
Json RenderExpectation::to_json() const {
    return {{"frames", frames}, {"rate", rate},         {"width", width}, {"height", height},
            {"codec", codec},   {"timecode", timecode}, {"sound", sound}};
}

std::optional<RenderExpectation> RenderExpectation::from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    RenderExpectation e;
    const auto whole = [&](const char* key) { return base::whole_number(base::member_or_null(value, key)); };
    const Json rate = base::member_or_null(value, "rate");
    const Json codec = base::member_or_null(value, "codec");
    const Json timecode = base::member_or_null(value, "timecode");
    const Json sound = base::member_or_null(value, "sound");
    const auto frames = whole("frames");
    const auto width = whole("width");
    const auto height = whole("height");
    // One missing or mistyped field refuses the whole record. Filling it with a default would
    // quietly turn a check off, since a default means not compared.
    if (!frames || !width || !height || !rate.is_number() || !codec.is_string() || !timecode.is_string() ||
        !sound.is_boolean())
        return std::nullopt;
    e.frames = *frames;
    e.rate = rate.get<double>();
    e.width = *width;
    e.height = *height;
    e.codec = codec.get<std::string>();
    e.timecode = timecode.get<std::string>();
    e.sound = sound.get<bool>();
    return e;
}

// Drops case, spaces and punctuation before matching, so "H.264" becomes "h264" and "DNxHR LB"
// becomes "dnxhrlb". DNxHR maps to "dnxhd" because ffprobe reports both under that codec name. An
// unknown codec gives an empty string, which render_problem takes as nothing to compare.
std::string codec_family(std::string_view resolve_codec) {
    std::string name;
    for (const char c : base::ascii_lower(resolve_codec))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) name += c;
    if (name.find("prores") != std::string::npos) return "prores";
    if (name.find("dnxhr") != std::string::npos || name.find("dnxhd") != std::string::npos) return "dnxhd";
    if (name.find("h264") != std::string::npos || name.find("avc") != std::string::npos) return "h264";
    if (name.find("h265") != std::string::npos || name.find("hevc") != std::string::npos) return "hevc";
    return {};
}

std::optional<std::int64_t> declared_frames(std::string_view probe_json) {
    const Json doc = parsed(probe_json);
    const Json* s = first_stream(doc);
    return s ? declared_of(*s) : std::nullopt;
}

std::chrono::milliseconds read_limit(std::uint64_t bytes) {
    // Dividing bytes by 10000 gives milliseconds: 2,000,000,000 bytes give 200 s, and 260 s with
    // the base.
    return std::chrono::seconds(60) + std::chrono::milliseconds(bytes / 10000);
}

RenderReading read_render(const fs::path& path, const MediaTools& tools, std::int64_t expected_frames) {
    RenderReading reading;
    std::error_code ec;
    // Returns with the counts unknown and no error set, so callers must test the counts as well as
    // the error.
    if (!fs::is_regular_file(path, ec)) return reading;
    const std::uint64_t size = fs::file_size(path, ec);
    const auto limit = read_limit(ec ? 0 : size);
    const std::string url = file_url(path);
    if (!tools.ffprobe.empty()) {
        try {
            // Every packet of every stream listed: the picture's counted, the sound's spanned.
            const auto probe = base::run_process(
                {tools.ffprobe.string(), "-v", "error", "-show_entries",
                 "packet=stream_index,pts,duration:stream=index,codec_type,codec_name,width,height,nb_frames,"
                 "duration_ts,time_base,r_frame_rate:stream_tags=timecode:format_tags=timecode",
                 "-of", "compact", url},
                {.timeout = limit});
            // A listing cut off by a timeout or a failure is dropped whole, since its packet count
            // would look like a short file.
            if (!probe.timed_out && probe.exit_code == 0) {
                const ProbeListing listing = parse_listing(probe.out);
                const ProbedStream* video = nullptr;
                const ProbedStream* audio = nullptr;
                const ProbedStream* tagged = nullptr;
                // The map is ordered by stream index, so the streams picked are those with the
                // lowest index of their kind. The tagged one may be of any type, such as a
                // separate timecode track.
                for (const auto& [index, s] : listing.streams) {
                    const std::string type = text_field(s.fields, "codec_type");
                    if (type == "video" && !video) video = &s;
                    if (type == "audio" && !audio) audio = &s;
                    if (!tagged && !text_field(s.fields, "tag:timecode").empty()) tagged = &s;
                }
                if (video) {
                    reading.declared = declared_of(video->fields);
                    // Repeats the first choice made in declared_of, so the flag tells which way
                    // the count was reached. Both must change together.
                    reading.declared_exact = digits_of(text_field(video->fields, "nb_frames")).has_value();
                    reading.packets = video->packets;
                    reading.width = digits_of(text_field(video->fields, "width")).value_or(0);
                    reading.height = digits_of(text_field(video->fields, "height")).value_or(0);
                    reading.codec = text_field(video->fields, "codec_name");
                    reading.rate = rate_of(video->fields);
                    reading.timecode = text_field(video->fields, "tag:timecode");
                }
                // The video stream's own timecode has priority, then another stream's, then the
                // container's.
                if (reading.timecode.empty() && tagged) reading.timecode = text_field(tagged->fields, "tag:timecode");
                if (reading.timecode.empty()) reading.timecode = listing.format_timecode;
                if (audio) {
                    reading.sound = true;
                    // May stay nullopt while sound is true, which separates a track that could not
                    // be measured from no track.
                    reading.sound_seconds = span_seconds(*audio);
                }
            }
        } catch (const std::exception&) {
        }
    }
    // A missing ffmpeg is recorded as an error, whereas a missing ffprobe just leaves the packet
    // count unknown; render_problem and not_whole refuse the file in both cases.
    if (tools.ffmpeg.empty()) {
        reading.error = "no hay ffmpeg para decodificarlo";
        return reading;
    }
    // Every frame and every sound packet decoded, the first error fatal; the frames counted by
    // the progress lines.
    const auto decode_limit = limit + std::chrono::milliseconds(50) * std::max<std::int64_t>(expected_frames, 0);
    try {
        // The question mark in "0:a?" makes sound optional, so a silent file does not fail, while
        // the video stream is required. Progress goes to standard output and messages to standard
        // error, which keeps the frame count and the errors apart.
        const auto decode =
            base::run_process({tools.ffmpeg.string(), "-nostdin", "-v", "error", "-xerror", "-i", url, "-map", "0:v:0",
                               "-map", "0:a?", "-sn", "-dn", "-f", "null", "-progress", "pipe:1", "-nostats", "-"},
                              {.timeout = decode_limit});
        // Kept even when the decode fails, so the reading still shows how far it got.
        reading.decoded = last_frame_count(decode.out);
        const auto lines = base::split_lines(decode.err);
        const auto said =
            std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return !base::trim(l).empty(); });
        // A timeout is reported first because it explains whatever else the stopped run left
        // behind. Next comes the first non-blank message, which counts as an error even with exit
        // code 0, and then a bare exit code.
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

// The order of the tests decides which reason is given: a failed decode comes before missing
// counts, and those before the comparisons that depend on them.
std::optional<std::string> render_problem(const RenderReading& r, const RenderExpectation& e) {
    if (r.error) return fmt::format("no se decodifica entero ({})", *r.error);
    if (e.frames <= 0) return std::string("no se pudo medir (el clip no tiene cuadros)");
    if (!r.packets || !r.decoded) return fmt::format("no se pudo medir ({} cuadros esperados)", e.frames);
    // Packets and decoded frames are counts, not a product of a duration and a rate: the clip's
    // frames are all there exactly, or the render is not the clip.
    const std::int64_t found = std::min(*r.packets, *r.decoded);
    const std::int64_t most = std::max(*r.packets, *r.decoded);
    // Too few frames is judged by the lower count and too many by the higher, so both must equal
    // the expected number. With 72 expected, 72 packets and 36 decoded give "36 de 72", while 73
    // packets and 72 decoded are reported as 73.
    if (found < e.frames) return fmt::format("quedó incompleto ({} de {} cuadros)", found, e.frames);
    if (most > e.frames) return fmt::format("tiene {} cuadros y el clip {}", most, e.frames);
    if (e.width > 0 && e.height > 0 && (r.width != e.width || r.height != e.height))
        return fmt::format("mide {}×{} y la salida pide {}×{}", r.width, r.height, e.width, e.height);
    if (!e.codec.empty() && r.codec != e.codec)
        return fmt::format("está en {} y la salida pide {}", r.codec.empty() ? "un códec desconocido" : r.codec,
                           e.codec);
    // The file's own rate stands in when none was ordered. If both are 0, timecodes are compared
    // as text and the sound's length is not checked.
    const double rate = e.rate > 0 ? e.rate : r.rate;
    if (!e.timecode.empty() && !r.timecode.empty() && !same_timecode(r.timecode, e.timecode, rate))
        return fmt::format("empieza en {} y el clip en {}", r.timecode, e.timecode);
    if (e.sound && !r.sound) return std::string("no tiene sonido");
    // Must come before sound_problem, which takes an unknown length as no problem.
    if (e.sound && !r.sound_seconds) return std::string("tiene un sonido que no se pudo medir");
    // Runs even when no sound was ordered, so a track that is present must still last as long as
    // the picture.
    return sound_problem(r, e.frames, rate);
}

bool holds_frames(const RenderReading& reading, std::int64_t frames) {
    return frames > 0 && !reading.error && reading.packets && reading.decoded && *reading.packets == frames &&
           *reading.decoded == frames;
}

std::optional<std::string> not_whole(const fs::path& path, const MediaTools& tools) {
    std::error_code ec;
    const auto size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
    if (ec || size == 0) return "el archivo está vacío o no se puede leer";
    const RenderReading r = read_render(path, tools);
    if (r.error) return fmt::format("no se decodifica entero ({})", *r.error);
    // Without an order, the header's declared count is the reference, so a file that declares none
    // cannot be judged.
    if (!r.packets || !r.decoded || !r.declared) return "no se pudo medir";
    // The container's own count (nb_frames) is exact; a count made from its duration and rate is
    // rounded, and only that rounding can put a whole file one frame off what it declares.
    const std::int64_t slack = r.declared_exact ? 0 : 1;
    // The slack applies both ways. With 72 declared through the duration, 71 to 73 pass; with 72
    // in nb_frames, just 72 does.
    if (apart(*r.packets, *r.declared) > slack || apart(*r.decoded, *r.declared) > slack)
        return fmt::format("incompleto ({} de {} cuadros)", std::min(*r.packets, *r.decoded), *r.declared);
    // Uses the frames found and the file's own rate, as there is no ordered clip to compare with.
    return sound_problem(r, std::min(*r.packets, *r.decoded), r.rate);
}

FileMeasure measure_file(const fs::path& path, const RenderExpectation& expected, const MediaTools& tools) {
    FileMeasure m;
    // Taken before the reading so that a write during it shows up as a different stamp afterwards.
    const auto before = base::stamp_of(path);
    if (!before || before->size == 0) {
        // An empty or missing file is known to hold no frames, so the counts are set to 0 rather
        // than left unknown, and neither program is run.
        m.reading.packets = 0;
        m.reading.decoded = 0;
        m.problem = expected.frames > 0 ? fmt::format("quedó incompleto (0 de {} cuadros)", expected.frames)
                                        : std::string("el archivo está vacío o no se puede leer");
        return m;
    }
    m.reading = read_render(path, tools, expected.frames);
    m.problem = render_problem(m.reading, expected);
    // A file that has vanished gives no stamp, which also differs from the earlier one. The check
    // is skipped when a problem is already known, since that reason stands.
    if (!m.problem && base::stamp_of(path) != before) m.problem = "cambió mientras se medía";
    if (!m.problem) m.stamp = before;
    return m;
}

// Entries that are not objects are skipped. Within an entry the stamp and the expectation are read
// separately, so one can be usable without the other.
std::map<std::string, MeasuredRender> measured_renders(const Json& manifest) {
    std::map<std::string, MeasuredRender> out;
    const Json* measured = manifest.is_object() ? base::find_member(manifest, MEASURED_KEY) : nullptr;
    if (!measured || !measured->is_object()) return out;
    for (const auto& [path, entry] : measured->items()) {
        if (!entry.is_object()) continue;
        out[path] = {base::stamp_from(base::member_or_null(entry, "stamp")),
                     RenderExpectation::from_json(base::member_or_null(entry, "expected"))};
    }
    return out;
}

SendCheck check_for_sending(const fs::path& path, const MeasuredRender* record, const MediaTools& tools) {
    const auto now = base::stamp_of(path);
    // The quick path, with no reading at all: the record has a stamp, the file still carries it,
    // and the volume's stamps vouch for the content. If one of these fails, the file is read again
    // below.
    if (record && record->stamp && now == record->stamp && base::volume_kind(path).stat_vouches) return {.stamp = now};
    // A usable expectation allows the full comparison, so a complete file of another clip or size
    // is still refused.
    if (record && record->expected) {
        const FileMeasure m = measure_file(path, *record->expected, tools);
        if (m.problem) return {.problem = fmt::format("el render cambió después de medirse y ahora {}", *m.problem)};
        return {.stamp = m.stamp};
    }
    if (const auto why = not_whole(path, tools)) return {.problem = fmt::format("el render {}", *why)};
    // The stamp that stands for what was read is the one before the read, if it held.
    const auto after = base::stamp_of(path);
    // The stamp is given when the two taken around the read agree; a missing one never counts as
    // agreement.
    return {.stamp = now && after == now ? now : std::nullopt};
}

}  // namespace qz::render_job
