/*
 * Turns ffprobe's JSON report on one file into a ProbedMedia, and does the timecode, frame rate
 * and colour arithmetic that goes with it. probe_media reads the container's own fields first and
 * then the streams in order; a file without picture is searched once more for scene and take. The
 * small readers at the top turn a missing or malformed value into an empty text or zero, so an
 * incomplete report still gives a usable result. parse_cdl is the strict one: a bad value there
 * rejects the whole map. Nothing is kept between calls.
 */
#include "standins/resolve/media.hpp"

#include "base/file.hpp"
#include "base/numbers.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qz::standin::resolve {
namespace fs = std::filesystem;
using base::Json;

namespace {

// Numbers come back as their JSON text, so callers parse 1920 and "1920" alike. An absent key, or
// a value of another type, gives "".
std::string text(const Json& object, const char* key) {
    const Json* v = base::find_member(object, key);
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) return v->dump();
    return {};
}

// "30000/1001" gives 29.97003 and a text without a slash is read as a plain number. "0/0" gives 0
// instead of NaN, which callers can test for.
double rational(const std::string& r) {
    const auto slash = r.find('/');
    if (slash == std::string::npos) return base::parse_real(r).value_or(0);
    const double n = base::parse_real(r.substr(0, slash)).value_or(0);
    const double d = base::parse_real(r.substr(slash + 1)).value_or(0);
    return d == 0 ? 0 : n / d;
}

std::string tag(const Json& object, const char* key) {
    const Json* tags = base::find_member(object, "tags");
    return tags && tags->is_object() ? text(*tags, key) : std::string();
}

// ffprobe names a whole family for one demuxer, as in "mov,mp4,m4a,3gp,3g2,mj2", hence the search
// instead of a comparison. An MP4 therefore also reads as QuickTime.
std::string container_name(const std::string& format_name) {
    if (format_name.find("mov") != std::string::npos) return "QuickTime";
    if (format_name == "mxf") return "MXF";
    if (format_name == "wav") return "Wave";
    if (format_name == "mp3") return "MP3";
    if (format_name == "aiff") return "AIFF";
    return format_name;
}

// A ProRes profile not listed here falls back to plain 422. For an unknown codec ffprobe's long
// name is preferred to its short one.
std::string codec_name(const Json& stream) {
    const std::string codec = text(stream, "codec_name");
    const std::string profile = text(stream, "profile");
    if (codec == "prores") {
        if (profile == "Proxy") return "Apple ProRes 422 Proxy";
        if (profile == "LT") return "Apple ProRes 422 LT";
        if (profile == "HQ") return "Apple ProRes 422 HQ";
        if (profile == "4444") return "Apple ProRes 4444";
        if (profile == "4444XQ") return "Apple ProRes 4444 XQ";
        return "Apple ProRes 422";
    }
    if (codec == "dnxhd") return profile.empty() ? "Avid DNxHD" : "Avid " + profile;
    if (codec == "h264") return "H.264";
    if (codec == "hevc") return "H.265";
    if (codec == "mpeg4") return "MPEG-4 Part 2";
    if (codec == "mpeg2video") return "MPEG-2";
    if (codec == "mjpeg") return "Motion JPEG";
    const std::string long_name = text(stream, "codec_long_name");
    return long_name.empty() ? codec : long_name;
}

// "sSCENE=12A" style lines some recorders put in the bext description.
std::string description_field(const std::string& description, const std::string& field) {
    std::istringstream in(description);
    std::string line;
    // The leading "s" belongs to the key: field "TAKE" matches the line "sTAKE=3" and gives "3".
    const std::string prefix = "s" + field + "=";
    while (std::getline(in, line)) {
        line = base::trim(line);
        if (line.rfind(prefix, 0) == 0) return base::trim(line.substr(prefix.size()));
    }
    return {};
}

}  // namespace

// Walks the file chunk by chunk without loading the sound. A short read, a wrong signature or
// unreadable XML gives two empty texts.
std::pair<std::string, std::string> wav_ixml_scene_take(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char header[12];
    if (!in.read(header, 12)) return {};
    if ((std::memcmp(header, "RIFF", 4) != 0 && std::memcmp(header, "RF64", 4) != 0) ||
        std::memcmp(header + 8, "WAVE", 4) != 0)
        return {};
    // Chunks in order; a data chunk too big for its size field (RF64) ends the walk, and iXML
    // after it is not looked for.
    while (true) {
        // Each chunk starts with a four-byte name and a four-byte size. The size is little-endian
        // in the file and is copied as it stands, so the host must be little-endian too.
        char chunk[8];
        if (!in.read(chunk, 8)) return {};
        std::uint32_t size = 0;
        std::memcpy(&size, chunk + 4, 4);
        if (std::memcmp(chunk, "iXML", 4) == 0) {
            // The size comes from the file, so it is capped at 16 MiB before memory is set aside
            // for it.
            if (size > (16u << 20)) return {};
            std::string xml(size, '\0');
            if (!in.read(xml.data(), size)) return {};
            pugi::xml_document doc;
            if (!doc.load_buffer(xml.data(), xml.size())) return {};
            // A missing element gives an empty node in pugixml, whose child value is "", so
            // neither SCENE nor TAKE needs a test.
            const auto root = doc.child("BWFXML");
            return {base::trim(root.child_value("SCENE")), base::trim(root.child_value("TAKE"))};
        }
        if (std::memcmp(chunk, "data", 4) == 0 && size == 0xFFFFFFFFu) return {};
        // RIFF pads chunks to an even length: a size of 5 skips 6 bytes. The sum is made in the
        // wider offset type, so a size near 4 GiB does not wrap.
        in.seekg(static_cast<std::streamoff>(size) + (size & 1u), std::ios::cur);
        if (!in) return {};
    }
}

std::optional<ProbedMedia> probe_media(const fs::path& ffprobe, const fs::path& path, std::int64_t* runs) {
    if (!fs::is_regular_file(path)) return std::nullopt;
    // Counted before the start, so a run that fails or times out counts as well, while a path that
    // is no regular file does not.
    if (runs) ++*runs;
    base::ProcessResult r;
    try {
        r = base::run_process(
            {ffprobe.string(), "-v", "error", "-show_format", "-show_streams", "-of", "json", path.string()},
            {.timeout = std::chrono::seconds(60)});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (r.exit_code != 0) return std::nullopt;
    Json doc;
    try {
        doc = base::parse_json(r.out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    ProbedMedia m;
    m.path = path;
    const Json* format = base::find_member(doc, "format");
    // Stands in for a missing format object; it must outlive the reference bound to it below.
    const Json empty = Json::object();
    const Json& fmt_obj = format && format->is_object() ? *format : empty;
    m.format = container_name(text(fmt_obj, "format_name"));
    m.duration = base::parse_real(text(fmt_obj, "duration")).value_or(0);
    m.timecode = tag(fmt_obj, "timecode");
    const Json* streams = base::find_member(doc, "streams");
    if (streams && streams->is_array()) {
        for (const auto& s : *streams) {
            const std::string type = text(s, "codec_type");
            // The first video stream describes the picture; later ones are ignored.
            if (type == "video" && !m.has_video) {
                m.has_video = true;
                m.width = base::parse_int(text(s, "width")).value_or(0);
                m.height = base::parse_int(text(s, "height")).value_or(0);
                m.rate = text(s, "r_frame_rate");
                m.fps = rational(m.rate);
                // A nominal rate such as "90000/1" is a clock tick, not a frame rate, so the
                // average rate replaces it.
                if (m.fps <= 0 || m.fps > 1000) {
                    m.rate = text(s, "avg_frame_rate");
                    m.fps = rational(m.rate);
                }
                m.video_codec = codec_name(s);
                if (auto n = base::parse_int(text(s, "nb_frames")); n && *n > 0) {
                    m.frames = *n;
                } else {
                    // Without a stored count the frames follow from the time: 240240 ticks of
                    // 1/24000 are 10.01 s, which at 24000/1001 makes 240 frames. The stream's
                    // duration and then the container's serve when the ticks give nothing.
                    const double dts = base::parse_real(text(s, "duration_ts")).value_or(0);
                    const double tb = rational(text(s, "time_base"));
                    double seconds = dts * tb;
                    if (seconds <= 0) seconds = base::parse_real(text(s, "duration")).value_or(m.duration);
                    m.frames = static_cast<std::int64_t>(std::nearbyint(seconds * m.fps));
                }
                if (m.timecode.empty()) m.timecode = tag(s, "timecode");
            } else if (type == "audio") {
                // Channels add up over the audio streams, so four mono tracks count as 4. Sample
                // rate, bits and codec come from the first stream that states a rate.
                m.audio_channels += static_cast<int>(base::parse_int(text(s, "channels")).value_or(0));
                if (m.sample_rate == 0) {
                    m.sample_rate = static_cast<int>(base::parse_int(text(s, "sample_rate")).value_or(0));
                    m.audio_bits = static_cast<int>(base::parse_int(text(s, "bits_per_sample")).value_or(0));
                    if (m.audio_bits == 0)
                        m.audio_bits = static_cast<int>(base::parse_int(text(s, "bits_per_raw_sample")).value_or(0));
                    m.audio_codec = text(s, "codec_name");
                }
                if (m.duration <= 0) m.duration = base::parse_real(text(s, "duration")).value_or(0);
            } else if (type == "data" && m.timecode.empty()) {
                m.timecode = tag(s, "timecode");
            }
        }
    }
    // Data or subtitle streams alone do not make a media file.
    if (!m.has_video && m.audio_channels == 0) return std::nullopt;
    if (!m.has_video) {
        if (const std::string ref = tag(fmt_obj, "time_reference"); !ref.empty()) {
            if (auto n = base::parse_int(ref); n && *n >= 0) m.time_reference = static_cast<std::uint64_t>(*n);
        }
        auto [scene, take] = wav_ixml_scene_take(path);
        // ffprobe gives the bext description as the "comment" tag.
        std::string description = tag(fmt_obj, "comment");
        if (description.empty()) description = tag(fmt_obj, "description");
        // Scene and take fall back separately, so one may come from the iXML and the other from
        // the description.
        m.scene = scene.empty() ? description_field(description, "SCENE") : scene;
        m.take = take.empty() ? description_field(description, "TAKE") : take;
    }
    return m;
}

// The floor of 1 matters to the functions below, which divide by this value.
std::int64_t timecode_base(double fps) {
    const auto n = static_cast<std::int64_t>(std::nearbyint(fps));
    return n < 1 ? 1 : n;
}

// At 23.976, "01:00:00:12" gives 3600 * 24 + 12 = 86412. A ";" is accepted but no frame numbers
// are dropped: "01:00:00;00" at 29.97 is 108000.
std::optional<std::int64_t> tc_to_frames(std::string_view tc, double fps) {
    const std::string t = base::trim(tc);
    if (t.size() != 11) return std::nullopt;
    int fields[4];
    // Field i starts at 3 * i and its separator stands at 3 * i + 2; the last field has none,
    // which the length of 11 guarantees.
    for (int i = 0; i < 4; ++i) {
        const char a = t[i * 3], b = t[i * 3 + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
        if (i < 3 && t[i * 3 + 2] != ':' && t[i * 3 + 2] != ';') return std::nullopt;
        fields[i] = (a - '0') * 10 + (b - '0');
    }
    const std::int64_t base_rate = timecode_base(fps);
    if (fields[0] > 23 || fields[1] > 59 || fields[2] > 59 || fields[3] >= base_rate) return std::nullopt;
    return ((fields[0] * 60 + fields[1]) * 60 + fields[2]) * base_rate + fields[3];
}

std::string frames_to_tc(std::int64_t frames, double fps) {
    const std::int64_t base_rate = timecode_base(fps);
    const std::int64_t day = 24 * 3600 * base_rate;
    // The remainder of a negative number is negative in C++, so a day is added and taken off
    // again: -1 at 25 fps becomes 2159999, shown as "23:59:59:24".
    frames = ((frames % day) + day) % day;
    const std::int64_t ff = frames % base_rate;
    const std::int64_t secs = frames / base_rate;
    return fmt::format("{:02}:{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60, ff);
}

std::string fps_text(double fps) {
    if (fps <= 0) return "";
    // Three decimals are always written, so stripping zeros stops at the point at the latest:
    // "30.000" becomes "30", not "3".
    std::string s = base::format_fixed(fps, 3);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// Whole rates are tried first, then the 1001 family, then thousandths: 23.976 is within 0.001 of
// 24 / 1.001 and gives "24000/1001", while 12.5 gives "12500/1000".
std::string fps_rational(double fps) {
    const double n = std::nearbyint(fps);
    if (std::fabs(fps - n) < 1e-6) return fmt::format("{}", static_cast<std::int64_t>(n));
    const double ntsc = std::nearbyint(fps * 1.001);
    if (std::fabs(fps - ntsc / 1.001) < 1e-3) return fmt::format("{}/1001", static_cast<std::int64_t>(ntsc) * 1000);
    return fmt::format("{}/1000", static_cast<std::int64_t>(std::nearbyint(fps * 1000)));
}

namespace {

// Writes to out only once exactly three numbers have been read, so a failure leaves the caller's
// values alone.
bool read_triple(const Json* v, double out[3]) {
    if (!v) return false;
    std::vector<double> values;
    if (v->is_string()) {
        std::istringstream in(v->get<std::string>());
        std::string word;
        while (in >> word) {
            const auto d = base::parse_real(word);
            if (!d || !std::isfinite(*d)) return false;
            values.push_back(*d);
        }
    } else if (v->is_array()) {
        for (const auto& e : *v) {
            if (!e.is_number()) return false;
            values.push_back(e.get<double>());
        }
    } else {
        return false;
    }
    if (values.size() != 3) return false;
    std::copy(values.begin(), values.end(), out);
    return true;
}

}  // namespace

// All four values are required. "NodeIndex" is not looked at here.
std::optional<Cdl> parse_cdl(const Json& map) {
    if (!map.is_object()) return std::nullopt;
    Cdl cdl;
    if (!read_triple(base::find_member(map, "Slope"), cdl.slope)) return std::nullopt;
    if (!read_triple(base::find_member(map, "Offset"), cdl.offset)) return std::nullopt;
    if (!read_triple(base::find_member(map, "Power"), cdl.power)) return std::nullopt;
    const Json* sat = base::find_member(map, "Saturation");
    if (!sat) return std::nullopt;
    std::optional<double> s;
    if (sat->is_number()) s = sat->get<double>();
    if (sat->is_string()) s = base::parse_real(sat->get<std::string>());
    if (!s || !std::isfinite(*s)) return std::nullopt;
    cdl.saturation = *s;
    // A power of 0 would turn every level into 1, and a negative one would send black to infinity.
    for (double p : cdl.power)
        if (p <= 0) return std::nullopt;
    return cdl;
}

// With slope 1.2, offset -0.1 and power 2, 0.5 becomes 0.5 and then 0.25. Clamping comes before
// the power, since a negative base would give NaN. Saturation mixes channels and so has no part
// here; c must be 0 to 2.
double cdl_channel(const Cdl& cdl, int c, double value) {
    const double v = std::clamp(value * cdl.slope[c] + cdl.offset[c], 0.0, 1.0);
    return std::pow(v, cdl.power[c]);
}

}  // namespace qz::standin::resolve
