/*
 * Derives names, cameras, cards and timecodes for camera clips, reads their sidecar files and
 * writes an ALE. parse_ale feeds by_name and cdls_from_ale, parse_camera_report files each row
 * under the prefixes from camera_clip_prefixes for camera_report_row to match, and
 * parse_sound_report gives the rows that scene_take_by_timecode searches by overlap. The CDL, ALE
 * and metadata readers throw on bad input, while the sound, camera and header readers return empty
 * results. No state is kept between calls.
 */
#include "qz_dailies_node/order.hpp"

#include "base/csv.hpp"
#include "base/error.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/text_decode.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/inspect_ocf.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>
#include <utf8proc.h>

#include <cmath>
#include <limits>

namespace qz::node::order {
namespace {

namespace fs = std::filesystem;
using base::ValueError;

// A fixed ASCII set, independent of the locale. Bytes of UTF-8 text can be negative where char is
// signed; std::isspace must not be given those, this function can.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string lower_ext(const fs::path& path) {
    return base::ascii_lower(base::split_ext(path.filename().string()).second);
}

// Digit text without leading zeros (at least one digit), left-padded with zeros to `width`.
std::string pad_number(std::string_view digits, std::size_t width) {
    // Leading zeros go first, so the result does not depend on how the number was typed: "0007" at
    // width 3 becomes "007", and "000" becomes "0" and then "000" again. A longer number is kept
    // whole: "1234" stays "1234".
    const auto first = digits.find_first_not_of('0');
    std::string out = first == std::string_view::npos ? "0" : std::string(digits.substr(first));
    if (out.size() < width) out.insert(0, width - out.size(), '0');
    return out;
}

// ---- camera folders ---------------------------------------------------------------------------

// The letter of a folder named CAM[ERA][ _-]<letter> (already trimmed and upper-cased).
std::optional<char> camera_folder_letter(std::string_view name) {
    if (name.substr(0, 3) != "CAM") return std::nullopt;
    const std::string_view rest = name.substr(3);
    // Tries four forms in turn, with and without ERA and with and without a separator. CAMERA B
    // leaves "ERA B", then " B", then "B". Exactly one letter has to remain, so CAM AB and plain
    // CAMERA give nothing.
    for (const bool era : {true, false}) {
        std::string_view r = rest;
        if (era) {
            if (r.substr(0, 3) != "ERA") continue;
            r.remove_prefix(3);
        }
        for (const bool sep : {true, false}) {
            std::string_view q = r;
            if (sep) {
                if (q.empty() || (q[0] != ' ' && q[0] != '_' && q[0] != '-')) continue;
                q.remove_prefix(1);
            }
            if (q.size() == 1 && q[0] >= 'A' && q[0] <= 'Z') return q[0];
        }
    }
    return std::nullopt;
}

// ---- words ------------------------------------------------------------------------------------

// A code point that takes part in a word: letters, numbers and "_" (what \w means for text).
bool is_word_code_point(utf8proc_int32_t cp) {
    if (cp == '_') return true;
    if (cp < 0) return false;
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

bool word_char_before(std::string_view text, std::size_t i) {
    if (i == 0) return false;
    // Walks back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, four bytes in total at
    // most, so that an accented letter before i is seen whole.
    std::size_t start = i - 1;
    while (start > 0 && i - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + start),
                                    static_cast<utf8proc_ssize_t>(i - start), &cp);
    if (n != static_cast<utf8proc_ssize_t>(i - start)) return false;
    return is_word_code_point(cp);
}

bool word_char_at(std::string_view text, std::size_t i) {
    if (i >= text.size()) return false;
    utf8proc_int32_t cp = -1;
    utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                     static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    return is_word_code_point(cp);
}

// ---- numbers ----------------------------------------------------------------------------------

std::optional<std::int64_t> checked_hms(std::int64_t h, std::int64_t m, std::int64_t s) {
    // Computes h*60+m and then *60+s, checking each step: 1:02:03 gives 62 and then 3723. The
    // inputs come from free text, so overflow can happen and yields nullopt.
    std::int64_t out = 0;
    if (__builtin_mul_overflow(h, 60, &out) || __builtin_add_overflow(out, m, &out) ||
        __builtin_mul_overflow(out, 60, &out) || __builtin_add_overflow(out, s, &out))
        return std::nullopt;
    return out;
}

// The nominal rate: the frame rate rounded half to even; nullopt when it is not a usable number.
std::optional<std::int64_t> nominal_rate(double fps) {
    const double base = std::nearbyint(fps);
    // 23.976 arrives here as 24 and 29.97 as 30. The bound is tested before the cast because
    // converting an out-of-range double to an integer is undefined.
    if (!std::isfinite(base) || std::fabs(base) > 1e15) return std::nullopt;
    return static_cast<std::int64_t>(base);
}

std::optional<std::int64_t> to_int64(double value) {
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// "s s s" (commas count as spaces) as three reals.
std::array<double, 3> three_numbers(std::string_view text) {
    std::string spaced(text);
    for (char& c : spaced)
        if (c == ',') c = ' ';
    std::vector<double> values;
    bool bad = false;
    std::size_t i = 0;
    while (i < spaced.size()) {
        while (i < spaced.size() && is_space(spaced[i])) ++i;
        const std::size_t start = i;
        while (i < spaced.size() && !is_space(spaced[i])) ++i;
        if (start == i) break;
        const auto v = base::parse_real(std::string_view(spaced).substr(start, i - start));
        // A token that is no number still takes a slot, and the failure is raised once after the
        // loop. "0.9, 1.0,1.1" gives three values; "1 1" and "1 x 1" both throw.
        if (!v) bad = true;
        values.push_back(v.value_or(0));
    }
    if (bad || values.size() != 3)
        throw ValueError("se esperaban 3 valores, llegó: " + base::quote_literal(text));
    return {values[0], values[1], values[2]};
}

std::string join_numbers(const std::array<double, 3>& values) {
    return fmt::format("{} {} {}", base::format_general(values[0]), base::format_general(values[1]),
                       base::format_general(values[2]));
}

// ---- XML --------------------------------------------------------------------------------------

// The element's name without a namespace prefix.
std::string_view local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The element's own text: the character data before its first child element.
std::string element_text(const pugi::xml_node& node) {
    std::string out;
    for (const auto& child : node.children()) {
        if (child.type() == pugi::node_element) break;
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
    }
    return out;
}

void collect_elements(const pugi::xml_node& node, std::vector<pugi::xml_node>& out) {
    for (const auto& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        out.push_back(child);
        collect_elements(child, out);
    }
}

// ---- text cells -------------------------------------------------------------------------------

std::string value_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "";
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: return base::format_shortest(value.get<double>());
        default: return base::dump_json(value);
    }
}

// A field of the tab-separated ALE: tabs and line ends inside would break the row apart.
std::string ale_field(const Json& value) {
    std::string text = base::sanitize_utf8(value_text(value));
    for (char& c : text)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return text;
}

bool only_space_from(std::string_view text, std::size_t i) {
    for (; i < text.size(); ++i)
        if (!is_space(text[i])) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Clip naming and timecode
// ---------------------------------------------------------------------------------------------

std::string clip_key(const fs::path& path) {
    auto [stem, ext] = base::split_ext(path.filename().string());
    // A long R3D recording is split into files ending in _001, _002 and so on; cutting that tail
    // gives them one key. X_002.R3D becomes X, while X_02.R3D and X_002.mov keep their full stem.
    if (base::ascii_lower(ext) == ".r3d" && stem.size() >= 4) {
        const std::string_view tail = std::string_view(stem).substr(stem.size() - 4);
        if (tail[0] == '_' && is_digit(tail[1]) && is_digit(tail[2]) && is_digit(tail[3])) stem.resize(stem.size() - 4);
    }
    return stem;
}

// True from the second segment on: x_001.r3d starts a clip and gives false, x_002.r3d gives true.
// The eight characters are the underscore, three digits and .r3d, counted from the end of the
// lower-cased name.
bool _is_r3d_continuation(const fs::path& path) {
    const std::string name = base::ascii_lower(path.filename().string());
    if (name.size() < 8 || !name.ends_with(".r3d")) return false;
    const std::string_view seg = std::string_view(name).substr(name.size() - 8, 4);
    if (seg[0] != '_' || !is_digit(seg[1]) || !is_digit(seg[2]) || !is_digit(seg[3])) return false;
    return (seg[1] - '0') * 100 + (seg[2] - '0') * 10 + (seg[3] - '0') > 1;
}

// Tries four sources in turn: the parent folders from the clip upwards, the file name, the first
// letter of the card, and finally a plain A. A folder such as CAM B therefore overrules a file
// name beginning with A.
std::string camera_of(const fs::path& clip, std::string_view card) {
    std::error_code ec;
    // Links are resolved first, so the folders examined are those where the clip really lies; on
    // failure the path is used as given.
    fs::path real = fs::weakly_canonical(fs::absolute(clip, ec), ec);
    if (ec || real.empty()) real = clip;
    std::vector<std::string> folders;
    for (const auto& part : real.parent_path()) folders.push_back(part.string());
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (const auto letter = camera_folder_letter(base::ascii_upper(base::trim(*it)))) return std::string(1, *letter);
    }
    const std::string name = clip.filename().string();
    // The letter counts only with a digit or underscore after it: A001C002 gives A, while IMG_01
    // gives nothing and the card decides.
    if (name.size() >= 2 && is_ascii_letter(name[0]) && (name[1] == '_' || is_digit(name[1])))
        return std::string(1, upper(name[0]));
    if (!card.empty() && is_ascii_letter(card[0])) return std::string(1, upper(card[0]));
    return "A";
}

// Returns the first folder below ocf_dir: /d/OCF and /d/OCF/A001/x/c.mxf give A001. A clip lying
// directly in ocf_dir has a single part and gets nullopt, as does one outside it. The comparison
// is by path text, without following links.
std::optional<std::string> card_of(const fs::path& clip, const fs::path& ocf_dir) {
    std::error_code ec;
    fs::path abs_clip = fs::absolute(clip, ec).lexically_normal();
    fs::path abs_ocf = fs::absolute(ocf_dir, ec).lexically_normal();
    if (ec) return std::nullopt;
    // A path ending in a slash has an empty last element, which would disturb the relative path;
    // its parent_path is the same folder without the slash.
    if (!abs_ocf.has_filename()) abs_ocf = abs_ocf.parent_path();
    const fs::path rel = abs_clip.lexically_relative(abs_ocf);
    if (rel.empty()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : rel)
        if (!part.empty()) parts.push_back(part.string());
    if (parts.size() < 2 || parts.front().starts_with("..") || parts.front() == ".") return std::nullopt;
    return parts.front();
}

// Without a card the path ends at the camera folder. For a single letter the "CAM " form is one
// that camera_folder_letter recognises, so camera_of can read the letter back from files placed
// here.
fs::path clip_output_dir(const fs::path& out_root, std::string_view project_code, std::string_view day_label,
                         std::string_view output_label, std::string_view camera, std::string_view card) {
    fs::path out = out_root / std::string(project_code) / std::string(day_label) / base::ascii_upper(output_label) /
                   ("CAM " + std::string(camera));
    if (!card.empty()) out /= std::string(card);
    return out;
}

// Cuts the word MOS out of a take, in either letter case, and flags it: "3 mos" gives take 3 with
// mos set. The word has to stand alone, so MOSCA and 3MOS pass through uncut.
MosSplit split_mos(std::string_view take) {
    MosSplit out;
    std::string rest;
    std::size_t i = 0;
    while (i < take.size()) {
        if (i + 3 <= take.size() && base::ascii_upper(take.substr(i, 3)) == "MOS" && !word_char_before(take, i) &&
            !word_char_at(take, i + 3)) {
            out.mos = true;
            i += 3;
            continue;
        }
        rest += take[i++];
    }
    out.take = base::trim(rest);
    return out;
}

// Upper-cases, drops leading T letters and pads the leading number to two digits: " t3" gives 03,
// T003B gives 03B and 112 stays 112. Text without a leading number is returned unpadded, and a
// take made up of T alone gives "".
std::string normalize_take(std::string_view take) {
    const std::string t = base::ascii_upper(base::trim(take));
    const std::size_t first = t.find_first_not_of('T');
    if (first == std::string::npos) return "";
    const std::string_view rest = std::string_view(t).substr(first);
    std::size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    if (digits == 0) return std::string(rest);
    return pad_number(rest.substr(0, digits), 2) + std::string(rest.substr(digits));
}

// True when the sound scene breaks off at a separator and the camera scene carries on from there:
// sound 12- with camera 12-A leaves the stem 12, which begins the longer camera text. Sound 12 has
// no trailing separator and counts as complete.
bool scene_is_incomplete(std::string_view sound_scene, std::string_view camera_scene) {
    const std::string sound = base::trim(sound_scene);
    const std::string camera = base::trim(camera_scene);
    const auto last = sound.find_last_not_of("-_/. ");
    const std::string stem = last == std::string::npos ? "" : sound.substr(0, last + 1);
    if (stem.empty() || stem == sound) return false;
    return camera.size() > stem.size() && base::starts_with_ci(camera, stem);
}

// Scene " 12-a", take "t3 MOS" and camera a give ESC12-A_T03_A_MOS. MOS is split off before the
// take is normalised, since it belongs at the end of the name. When scene or take has nothing
// usable left, the clip key is returned instead.
std::string scene_take_file_name(std::string_view scene, std::string_view take, std::string_view camera,
                                 std::string_view clip_key) {
    std::string sc;
    for (const char c : base::ascii_upper(base::trim(scene)))
        if ((c >= 'A' && c <= 'Z') || is_digit(c) || c == '-') sc += c;
    const MosSplit split = split_mos(take);
    std::string tk;
    for (const char c : normalize_take(split.take))
        if (c != '/') tk += c;
    if (sc.empty() || tk.empty()) return std::string(clip_key);
    std::string cam;
    for (const char c : base::ascii_upper(base::trim(camera)))
        if ((c >= 'A' && c <= 'Z') || is_digit(c)) cam += c;
    std::string out = "ESC" + sc + "_T" + tk;
    if (!cam.empty()) out += "_" + cam;
    if (split.mos) out += "_MOS";
    return out;
}

// Picks the sound row that shares the most frames with the clip. For a clip from 1000 to 1240, a
// row from 900 to 1100 shares 100 and one from 1080 to 1500 shares 160, so the second wins. Rows
// that touch without overlapping do not count, and a tie keeps the earlier row.
std::optional<SceneTake> scene_take_by_timecode(std::int64_t clip_start, std::int64_t clip_length,
                                                const std::vector<TextRow>& sound_rows, double fps) {
    const TextRow* best = nullptr;
    std::int64_t best_overlap = 0;
    std::int64_t clip_end = 0;
    if (__builtin_add_overflow(clip_start, clip_length, &clip_end)) return std::nullopt;
    for (const auto& row : sound_rows) {
        std::int64_t start = 0;
        try {
            start = tc_to_frames(row.get("Start TC"), fps);
        } catch (const ValueError&) {
            continue;
        }
        const std::string length_text = row.get("Length");
        std::vector<std::string_view> parts;
        std::string_view rest = length_text;
        while (true) {
            const auto colon = rest.find(':');
            parts.push_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        if (parts.size() < 3) continue;
        const auto h = base::parse_int(parts[0]), m = base::parse_int(parts[1]), s = base::parse_int(parts[2]);
        if (!h || !m || !s) continue;
        const auto seconds = checked_hms(*h, *m, *s);
        if (!seconds) continue;
        // Elapsed seconds are multiplied by the rate as given, not by the nominal one: 60 s at
        // 23.976 are 1438.56, rounded to 1439 frames.
        const auto length = to_int64(std::nearbyint(static_cast<double>(*seconds) * fps));
        std::int64_t end = 0;
        if (!length || __builtin_add_overflow(start, *length, &end)) continue;
        const std::int64_t overlap = std::min(clip_end, end) - std::max(clip_start, start);
        if (overlap > best_overlap) {
            best_overlap = overlap;
            best = &row;
        }
    }
    if (!best) return std::nullopt;
    SceneTake out{base::trim(best->get("Scene")), normalize_take(best->get("Take"))};
    // The best row may have neither scene nor take; that counts as no answer, and no second-best
    // row is tried.
    if (out.scene.empty() && out.take.empty()) return std::nullopt;
    return out;
}

// Counts frames at the nominal rate: 01:00:00:12 at 23.976 is 3600 s times 24 plus 12, so 86412.
// Frame labels run up to the nominal rate, which is why the factor is 24. Exactly four fields are
// required, and ';' reads like ':'.
std::int64_t tc_to_frames(std::string_view tc, double fps) {
    const auto invalid = [&] { return ValueError("timecode inválido: " + base::quote_literal(tc)); };
    std::string text(tc);
    for (char& c : text)
        if (c == ';') c = ':';
    std::vector<std::int64_t> fields;
    std::string_view rest = text;
    while (true) {
        const auto colon = rest.find(':');
        const auto value = base::parse_int(rest.substr(0, colon));
        if (!value) throw invalid();
        fields.push_back(*value);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (fields.size() != 4) throw invalid();
    const auto base_rate = nominal_rate(fps);
    if (!base_rate) throw ValueError("fps inválido: " + base::format_general(fps));
    const auto seconds = checked_hms(fields[0], fields[1], fields[2]);
    std::int64_t frames = 0;
    if (!seconds || __builtin_mul_overflow(*seconds, *base_rate, &frames) ||
        __builtin_add_overflow(frames, fields[3], &frames))
        throw invalid();
    return frames;
}

// Inverse of tc_to_frames: 86412 at 24 gives remainder 12 and 3600 s, hence 01:00:00:12. Fractions
// of a frame are cut off, negative counts become zero, and hours run past 23 without wrapping.
std::string frames_to_tc(double frames, double fps) {
    const auto base_rate = nominal_rate(fps);
    // The rate is a divisor below. A value such as 0.5 rounds to zero and is refused like zero
    // itself.
    if (!base_rate || *base_rate <= 0) throw ValueError("fps inválido: " + base::format_general(fps));
    // NaN fails both comparisons below and would pass as frame zero, so it is refused first.
    // Values too large for an int64 are clamped, as casting them is undefined.
    if (std::isnan(frames)) throw ValueError("frames inválido: nan");
    std::int64_t count = 0;
    if (frames >= 9.2e18)
        count = std::numeric_limits<std::int64_t>::max();
    else if (frames > 0)
        count = static_cast<std::int64_t>(frames);
    const std::int64_t ff = count % *base_rate;
    const std::int64_t seconds = count / *base_rate;
    return fmt::format("{:02d}:{:02d}:{:02d}:{:02d}", seconds / 3600, (seconds / 60) % 60, seconds % 60, ff);
}

fs::path write_ale(const fs::path& path, const std::vector<Json>& rows, double fps, std::string_view video_format) {
    std::vector<std::string> lines = {
        "Heading",
        "FIELD_DELIM\tTABS",
        "VIDEO_FORMAT\t" + std::string(video_format),
        "AUDIO_FORMAT\t48khz",
        "FPS\t" + base::format_general(fps, 6),
        "",
        "Column",
        fmt::format("{}", fmt::join(ALE_COLUMNS, "\t")),
        "",
        "Data",
    };
    for (const auto& row : rows) {
        std::vector<std::string> fields;
        // Cells follow ALE_COLUMNS, the same list that wrote the Column line, and an absent value
        // becomes an empty cell; otherwise later cells would slide under the wrong heading.
        for (const auto& column : ALE_COLUMNS) {
            const Json* value = row.is_object() ? base::find_member(row, column) : nullptr;
            fields.push_back(value ? ale_field(*value) : "");
        }
        lines.push_back(fmt::format("{}", fmt::join(fields, "\t")));
    }
    std::string content;
    for (const auto& line : lines) content += line + "\r\n";
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw base::Error(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
    }
    base::write_file_atomic(path, content);
    return path;
}

// ---------------------------------------------------------------------------------------------
// Set sidecar readers
// ---------------------------------------------------------------------------------------------

TextRow CDL::to_resolve(int node_index) const {
    TextRow out;
    out["NodeIndex"] = std::to_string(node_index);
    out["Slope"] = join_numbers(slope);
    out["Offset"] = join_numbers(offset);
    out["Power"] = join_numbers(power);
    out["Saturation"] = base::format_general(saturation);
    return out;
}

CdlMap parse_cdl_xml(const fs::path& path) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(path.c_str());
    if (parsed.status == pugi::status_file_not_found || parsed.status == pugi::status_io_error)
        throw base::Error(fmt::format("cannot read {}: {}", path.string(), parsed.description()));
    if (!parsed)
        throw base::Error(fmt::format("{}: {} at offset {}", path.string(), parsed.description(), parsed.offset));

    std::vector<pugi::xml_node> elements;
    collect_elements(doc, elements);
    std::vector<pugi::xml_node> corrections;
    for (const auto& e : elements)
        if (local_name(e) == "ColorCorrection") corrections.push_back(e);

    CdlMap out;
    for (std::size_t i = 0; i < corrections.size(); ++i) {
        const pugi::xml_node& cc = corrections[i];
        CDL cdl;
        cdl.source = path.string();
        std::vector<pugi::xml_node> inside{cc};
        collect_elements(cc, inside);
        // A part that is not in the correction keeps the CDL's default value; when a part appears
        // twice, the last one stands.
        for (const auto& e : inside) {
            const std::string_view tag = local_name(e);
            if (tag == "Slope") {
                cdl.slope = three_numbers(element_text(e));
            } else if (tag == "Offset") {
                cdl.offset = three_numbers(element_text(e));
            } else if (tag == "Power") {
                cdl.power = three_numbers(element_text(e));
            } else if (tag == "Saturation") {
                const std::string text = base::trim(element_text(e));
                // An empty Saturation element means 1, which is no change; text that is not a
                // number is refused.
                if (text.empty()) {
                    cdl.saturation = 1;
                } else if (const auto v = base::parse_real(text)) {
                    cdl.saturation = *v;
                } else {
                    throw ValueError("Saturation inválida: " + base::quote_literal(text));
                }
            }
        }
        std::string key = cc.attribute("id").value();
        // Without an id, a lone correction takes the file's stem. With several, the position among
        // all of them is used, so a second one without an id becomes cc1 even if the first has
        // one.
        if (key.empty()) key = corrections.size() == 1 ? base::split_ext(path.filename().string()).first : "cc" + std::to_string(i);
        out.set(key, std::move(cdl));
    }
    return out;
}

CDL parse_asc_sop(std::string_view asc_sop, std::string_view asc_sat, std::string_view source) {
    const std::size_t n = asc_sop.size();
    // Searches for three bracket groups in a row with nothing but white space between them. In
    // "(x) SOP (1 1 1)(0 0 0)(1 1 1)" the first attempt fails at the S, and the search goes on
    // from the next '('.
    for (std::size_t start = asc_sop.find('('); start != std::string_view::npos; start = asc_sop.find('(', start + 1)) {
        std::array<std::string_view, 3> groups;
        std::size_t pos = start;
        bool ok = true;
        for (std::size_t g = 0; g < 3 && ok; ++g) {
            if (g > 0)
                while (pos < n && is_space(asc_sop[pos])) ++pos;
            const std::size_t close = pos < n && asc_sop[pos] == '(' ? asc_sop.find(')', pos + 1) : std::string_view::npos;
            if (close == std::string_view::npos) {
                ok = false;
                break;
            }
            groups[g] = asc_sop.substr(pos + 1, close - pos - 1);
            pos = close + 1;
        }
        if (!ok) continue;
        CDL cdl;
        // Once three groups are found the choice is final: a group that does not hold three
        // numbers throws instead of moving on to a later bracket.
        cdl.slope = three_numbers(groups[0]);
        cdl.offset = three_numbers(groups[1]);
        cdl.power = three_numbers(groups[2]);
        const std::string sat = base::trim(asc_sat);
        if (!sat.empty()) {
            const auto v = base::parse_real(sat);
            if (!v) throw ValueError("ASC_SAT inválido: " + base::quote_literal(asc_sat));
            cdl.saturation = *v;
        }
        cdl.source = std::string(source);
        return cdl;
    }
    throw ValueError("ASC_SOP inválido: " + base::quote_literal(asc_sop));
}

RowMap ALE::by_name() const {
    RowMap out;
    for (const auto& row : rows) {
        std::string name = row.get("Name");
        // Source File steps in for an empty Name. The key loses its extension, so that clip.mxf
        // and clip meet under one name.
        if (name.empty()) name = row.get("Source File");
        out.set(base::split_ext(name).first, row);
    }
    return out;
}

ALE parse_ale(const fs::path& path) {
    const std::string text = base::read_text_file(path, base::DecodeErrors::replace);
    ALE ale;
    bool have_columns = false;
    // The reader changes section when it meets a marker line, and other lines are read according
    // to the section in force. A marker has to stand alone on its line. Lines before the first
    // marker are ignored, and blank lines are skipped throughout.
    enum class Section { none, heading, column, data } section = Section::none;
    for (const auto& line : base::split_lines(text)) {
        const std::string trimmed = base::trim(line);
        if (trimmed.empty()) continue;
        if (trimmed == "Heading") {
            section = Section::heading;
            continue;
        }
        if (trimmed == "Column") {
            section = Section::column;
            continue;
        }
        if (trimmed == "Data") {
            section = Section::data;
            continue;
        }
        std::vector<std::string> cells;
        // Split from the raw line, not the trimmed one: a leading tab means an empty first cell,
        // and trimming it would shift the remaining cells one column to the left.
        for (std::string_view rest = line;;) {
            const auto tab = rest.find('\t');
            cells.emplace_back(rest.substr(0, tab));
            if (tab == std::string_view::npos) break;
            rest.remove_prefix(tab + 1);
        }
        switch (section) {
            case Section::none:
                break;
            case Section::heading: {
                const auto tab = line.find('\t');
                const std::string key = base::trim(std::string_view(line).substr(0, tab));
                const std::string value = tab == std::string::npos ? "" : base::trim(std::string_view(line).substr(tab + 1));
                ale.heading.set(key, value);
                break;
            }
            case Section::column:
                ale.columns.clear();
                for (const auto& cell : cells) ale.columns.push_back(base::trim(cell));
                have_columns = true;
                break;
            case Section::data: {
                TextRow row;
                const std::size_t n = std::min(ale.columns.size(), cells.size());
                for (std::size_t i = 0; i < n; ++i) row.set(ale.columns[i], base::trim(cells[i]));
                ale.rows.push_back(std::move(row));
                break;
            }
        }
    }
    // The Column block is what marks a file as an ALE here; one with columns but no data is
    // accepted and gives no rows.
    if (!have_columns) throw base::Error(path.string() + ": no tiene bloque Column, no parece un ALE");
    return ale;
}

CdlMap cdls_from_ale(const ALE& ale) {
    CdlMap out;
    for (const auto& [name, row] : ale.by_name()) {
        const std::string sop = row.get("ASC_SOP");
        // Rows without ASC_SOP are normal and skipped, but one malformed value throws and no map
        // is returned.
        if (sop.empty()) continue;
        out.set(name, parse_asc_sop(sop, row.get("ASC_SAT"), "ALE"));
    }
    return out;
}

RowMap parse_metadata_csv(const fs::path& path) {
    // Strict decoding, unlike the ALE and sound readers, which replace bytes they cannot decode.
    const std::string text = base::read_text_file(path, base::DecodeErrors::strict);
    const base::CsvTable table = base::parse_csv_table(text);
    RowMap out;
    for (const auto& row : table.rows) {
        std::string name;
        // The first of the three columns with a value names the clip; a row left without a name is
        // skipped, since nothing could look it up.
        for (const char* column : {"Name", "Clip", "Clip Name"}) {
            const auto value = table.cell(row, column);
            if (value && !value->empty()) {
                name = *value;
                break;
            }
        }
        name = base::trim(name);
        if (name.empty()) continue;
        TextRow record;
        for (std::size_t k = 0; k < table.header.size(); ++k) {
            if (table.header[k].empty()) continue;
            record.set(table.header[k], k < row.size() ? base::trim(row[k]) : "");
        }
        out.set(base::split_ext(name).first, std::move(record));
    }
    return out;
}

std::vector<TextRow> parse_sound_report(const fs::path& path) {
    std::vector<TextRow> out;
    try {
        const std::string text = base::read_text_file(path, base::DecodeErrors::replace);
        const auto rows = base::parse_csv(text);
        std::vector<std::string> header;
        bool found = false;
        for (const auto& row : rows) {
            std::vector<std::string> cells;
            for (const auto& cell : row) cells.push_back(base::trim(cell));
            if (!found) {
                const auto has = [&](std::string_view name) {
                    return std::find(cells.begin(), cells.end(), name) != cells.end();
                };
                // Rows before the table are passed over until one holds both column names,
                // wherever in the row they stand.
                if (has("File Name") && has("Start TC")) {
                    header = std::move(cells);
                    found = true;
                }
                continue;
            }
            if (cells.empty()) continue;
            const std::string first = base::ascii_lower(cells.front());
            // Keeps rows whose first cell names a .wav or .bwf file; other rows, such as remarks
            // between or after them, are left out.
            if (!first.ends_with(".wav") && !first.ends_with(".bwf")) continue;
            TextRow record;
            const std::size_t n = std::min(header.size(), cells.size());
            for (std::size_t i = 0; i < n; ++i)
                if (!header[i].empty()) record.set(header[i], cells[i]);
            out.push_back(std::move(record));
        }
    } catch (const std::exception&) {
        // A failure discards the rows read so far as well: the caller gets an empty list, not a
        // partial one.
        return {};
    }
    return out;
}

// Gives the name beginnings under which the clip's file may be found. Roll "A 12" and clip C7 give
// A_0012C007, A012C007 and A012_C007. Input that does not fit the pattern as a whole, such as roll
// A12B, gives an empty list.
std::vector<std::string> camera_clip_prefixes(std::string_view roll, std::string_view clip) {
    // Roll: [ws] letter [ws or "_"] zeros number [ws]
    std::size_t i = 0;
    while (i < roll.size() && is_space(roll[i])) ++i;
    if (i >= roll.size() || !is_ascii_letter(roll[i])) return {};
    const char letter = upper(roll[i++]);
    if (i < roll.size() && (is_space(roll[i]) || roll[i] == '_')) ++i;
    std::size_t r = i;
    while (r < roll.size() && is_digit(roll[r])) ++r;
    if (r == i || !only_space_from(roll, r)) return {};
    const std::string_view roll_digits = roll.substr(i, r - i);

    // Clip: [ws] [C or c] zeros number [ws]
    std::size_t j = 0;
    while (j < clip.size() && is_space(clip[j])) ++j;
    if (j < clip.size() && (clip[j] == 'C' || clip[j] == 'c')) ++j;
    std::size_t d = j;
    while (d < clip.size() && is_digit(clip[d])) ++d;
    if (d == j || !only_space_from(clip, d)) return {};
    const std::string_view clip_digits = clip.substr(j, d - j);

    const std::string l(1, letter);
    const std::string n3 = pad_number(clip_digits, 3);
    return {
        l + "_" + pad_number(roll_digits, 4) + "C" + n3,
        l + pad_number(roll_digits, 3) + "C" + n3,
        l + pad_number(roll_digits, 3) + "_C" + n3,
    };
}

RowMap parse_camera_report(const fs::path& path) {
    RowMap out;
    try {
        const std::string text = base::read_text_file(path, base::DecodeErrors::ignore);
        const base::CsvTable table = base::parse_csv_table(text);
        std::vector<std::string> names;
        for (const auto& h : table.header) names.push_back(base::ascii_lower(base::trim(h)));
        for (const auto& required : CAMERA_REPORT_COLUMNS)
            if (std::find(names.begin(), names.end(), required) == names.end()) return {};

        for (const auto& row : table.rows) {
            TextRow cells;
            for (std::size_t k = 0; k < names.size(); ++k) cells.set(names[k], k < row.size() ? base::trim(row[k]) : "");
            const std::string raw_take = cells.get("take");
            // Takes the first run of digits: "T3 MOS" gives 3, stored as 03. FALS, which fits
            // several endings of the word, marks a false start only where the take has no digits,
            // and the take is then stored as FALSO.
            const auto digit = std::find_if(raw_take.begin(), raw_take.end(), is_digit);
            const std::string take_number(digit, std::find_if_not(digit, raw_take.end(), is_digit));
            const std::string raw_upper = base::ascii_upper(raw_take);
            const bool false_start = take_number.empty() && raw_upper.find("FALS") != std::string::npos;

            std::string scene;
            for (const char c : cells.get("scene")) {
                if (c == ' ') continue;
                scene += c == '/' ? '-' : c;
            }
            std::string lens;
            for (const char* column : {"lens type", "lens"}) {
                const std::string part = cells.get(column);
                if (part.empty()) continue;
                if (!lens.empty()) lens += ' ';
                lens += part;
            }
            TextRow record;
            record.set("Scene", scene);
            record.set("Take", !take_number.empty() ? normalize_take(take_number) : false_start ? "FALSO" : "");
            record.set("FalseStart", false_start ? "1" : "");
            record.set("MOS", raw_upper.find("MOS") != std::string::npos ? "1" : "");
            record.set("Lens", lens);
            record.set("Notes", cells.get("notes"));
            record.set("Verified", cells.get("verified"));

            for (const auto& prefix : camera_clip_prefixes(cells.get("roll"), cells.get("clip"))) {
                // The same clip can appear in several rows. A verified row does not give way to an
                // unverified one; in the other cases the later row is stored. A row whose roll or
                // clip yields no prefixes adds nothing.
                const TextRow* existing = out.find(prefix);
                if (existing && !existing->get("Verified").empty() && record.get("Verified").empty()) continue;
                out.set(prefix, record);
            }
        }
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

std::optional<TextRow> camera_report_row(const RowMap& report, std::string_view clip_name) {
    // Returns the first row, in the map's order, whose key begins the clip name: A012C007 matches
    // A012C007_R1AB. The comparison is case-sensitive.
    for (const auto& [prefix, row] : report)
        if (clip_name.starts_with(prefix)) return row;
    return std::nullopt;
}

// Best effort: another file type, a missing file or a failure while reading gives an empty row, so
// callers need no guard of their own.
TextRow ocf_header_metadata(const fs::path& clip) {
    TextRow out;
    try {
        std::error_code ec;
        if (lower_ext(clip) != ".mxf" || !fs::is_regular_file(clip, ec)) return out;
        const Json info = inspect_ocf::mxf_header_info(clip);
        const Json* arri = base::find_member(info, "arri");
        if (!arri || !arri->is_object()) return out;
        for (const auto& [key, column] : ARRI_TO_COLUMNS) {
            const Json* value = base::find_member(*arri, key);
            if (value && value->is_string() && !value->get<std::string>().empty()) out.set(column, value->get<std::string>());
        }
    } catch (...) {
        return {};
    }
    return out;
}

}  // namespace qz::node::order
