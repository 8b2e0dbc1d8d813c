/*
 * Turns a daily order, a JSON file, into a DailyOrder and works out from it the day's clips and
 * their metadata, grades, LUTs and scene and take. DailyOrder::load checks the shape of the fields
 * and fills in defaults, validate then looks at the disk and collects problems, and the listing
 * methods walk the folders and parse the sidecars again on each call. The key from clip_key ties
 * clips to metadata rows, CDLs and LUTs, with later sources overriding earlier ones. An ALE,
 * metadata CSV or CDL file that cannot be read throws, while camera and sound reports, looked for
 * in whatever CSV files turn up, just come back empty.
 */
#include "qz_dailies_node/analysis/order.hpp"

#include "base/csv.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/text_decode.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"
#include "base/xml.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/inspect_ocf.hpp"
#include "qz_dailies_node/analysis/wav_date.hpp"

#include <fmt/format.h>
#include <utf8proc.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qz::node::order {

namespace {

namespace fs = std::filesystem;
using base::ValueError;

// A value from a file as a refusal shows it: quoted, and only its first characters.
std::string quoted_value(std::string_view text) {
    return base::quote_literal(base::shown_cut(text, base::SHOWN_CHARS));
}

// Written out by hand because std::isspace depends on the locale and is undefined for negative
// char values, which the bytes of UTF-8 text can be.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// ASCII digits only. It is also handed to std::find_if by name, so an overload would make those
// calls ambiguous.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Changes ASCII letters only; any other byte, parts of UTF-8 characters included, passes through
// unchanged.
char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string lower_ext(const fs::path& path) {
    return base::ascii_lower(base::split_ext(path.filename().string()).second);
}

// Digit text without leading zeros (at least one digit), left-padded with zeros to `width`.
std::string pad_number(std::string_view digits, std::size_t width) {
    // Works on the text and not on a number, so a digit run of any length cannot overflow. With
    // width 2, "007" gives "07", "000" gives "00" and "123" stays "123": the width is a minimum
    // and nothing is cut.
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
    // Both optional parts are tried present and absent, so a reading that fails falls back to the
    // next. "CAMERA_B" gives B with ERA and a separator, "CAM E" gives E without ERA, and "CAMERA"
    // alone gives nothing, since no reading leaves a single letter.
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
            // Exactly one letter may be left over: "CAM AB" and "CAM A2" are no camera folders.
            if (q.size() == 1 && q[0] >= 'A' && q[0] <= 'Z') return q[0];
        }
    }
    return std::nullopt;
}

// ---- words ------------------------------------------------------------------------------------

// A code point that takes part in a word: letters, numbers and "_" (what \w means for text).
bool is_word_code_point(utf8proc_int32_t cp) {
    // The underscore belongs to the punctuation categories, so the switch below would refuse it.
    if (cp == '_') return true;
    // A negative value is what a failed decode leaves behind; broken UTF-8 therefore counts as a
    // word boundary.
    if (cp < 0) return false;
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO: return true;
        default: return false;
    }
}

bool word_char_before(std::string_view text, std::size_t i) {
    if (i == 0) return false;
    // Steps back over continuation bytes (binary 10xxxxxx) to the lead byte of the character that
    // ends just before i, at most four bytes, the longest a UTF-8 character can be.
    std::size_t start = i - 1;
    while (start > 0 && i - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + start),
                                    static_cast<utf8proc_ssize_t>(i - start), &cp);
    // The decoded character has to fill the stretch up to i exactly. An error code, or a character
    // that ends sooner, means broken text, which is not taken for a word character.
    if (n != static_cast<utf8proc_ssize_t>(i - start)) return false;
    return is_word_code_point(cp);
}

// Looks at the character that starts at i. The end of the text is no word character, so a word
// that closes the text still has its boundary.
bool word_char_at(std::string_view text, std::size_t i) {
    if (i >= text.size()) return false;
    utf8proc_int32_t cp = -1;
    utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                     static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    return is_word_code_point(cp);
}

// ---- numbers ----------------------------------------------------------------------------------

std::optional<std::int64_t> checked_hms(std::int64_t h, std::int64_t m, std::int64_t s) {
    // Computes (h * 60 + m) * 60 + s with each step checked for overflow: 01:02:03 is 62 minutes,
    // then 3723 seconds. The fields are not held to 0..59, so 00:90:00 gives 5400.
    std::int64_t out = 0;
    if (__builtin_mul_overflow(h, 60, &out) || __builtin_add_overflow(out, m, &out) ||
        __builtin_mul_overflow(out, 60, &out) || __builtin_add_overflow(out, s, &out))
        return std::nullopt;
    return out;
}

// The nominal rate: the frame rate rounded half to even; nullopt when it is not a usable number.
std::optional<std::int64_t> nominal_rate(double fps) {
    // In the default rounding mode 23.976 gives 24, 29.97 gives 30 and 24.5 gives 24.
    const double base = std::nearbyint(fps);
    // The bound keeps the cast below defined, as converting a double that does not fit the integer
    // type is undefined. Zero and negative rates pass here; frames_to_tc refuses them itself.
    if (!std::isfinite(base) || std::fabs(base) > 1e15) return std::nullopt;
    return static_cast<std::int64_t>(base);
}

std::optional<std::int64_t> to_int64(double value) {
    // The limit lies just under 2^63 (about 9.223e18), so whatever passes fits the cast. The
    // fraction is cut off, which is why callers round first when they want rounding.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// A grade value: a real that is a number and finite. "nan", "inf" and "1e999" would reach the
// grade as no colour at all, so they are no more a value than a word is.
std::optional<double> grade_value(std::string_view text) {
    const auto v = base::parse_real(text);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// "s s s" (commas count as spaces) as three reals.
std::array<double, 3> three_numbers(std::string_view text) {
    std::string spaced(text);
    for (char& c : spaced)
        if (c == ',') c = ' ';
    std::vector<double> values;
    bool bad = false;
    std::size_t i = 0;
    // Each run of non-space characters is one value. Repeated separators leave no empty value
    // between them, so "1,,1 1" still counts as three.
    while (i < spaced.size()) {
        while (i < spaced.size() && is_space(spaced[i])) ++i;
        const std::size_t start = i;
        while (i < spaced.size() && !is_space(spaced[i])) ++i;
        // Only trailing space was left, so there is no further value.
        if (start == i) break;
        const auto v = grade_value(std::string_view(spaced).substr(start, i - start));
        // An unreadable value is noted and stored as 0 to keep the loop simple; the flag makes the
        // whole text refused below, so that 0 does not reach a caller.
        if (!v) bad = true;
        values.push_back(v.value_or(0));
    }
    if (bad || values.size() != 3)
        throw ValueError(i18n::tr("se esperaban 3 valores, llegó: {text}", "3 values were expected, got: {text}",
                                  {{"text", quoted_value(text)}}));
    return {values[0], values[1], values[2]};
}

std::string join_numbers(const std::array<double, 3>& values) {
    return fmt::format("{} {} {}", base::format_general(values[0]), base::format_general(values[1]),
                       base::format_general(values[2]));
}

// ---- XML --------------------------------------------------------------------------------------

// The element's name without a namespace prefix.
std::string_view local_name(const pugi::xml_node& node) {
    // The view points into the document's own memory and is good only while the document lives.
    // "cdl:Slope" gives "Slope".
    std::string_view name = node.name();
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The element's own text: the character data before its first child element.
std::string element_text(const pugi::xml_node& node) {
    std::string out;
    // Character data and CDATA pieces are joined, since a comment or a CDATA section can split one
    // text into several nodes. Text that follows a child element is left out.
    for (const auto& child : node.children()) {
        if (child.type() == pugi::node_element) break;
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
    }
    return out;
}

// Appends the elements below node in document order, a parent before its children, without node
// itself. The recursion goes as deep as the tree does, which is why parse_cdl_xml checks the depth
// before calling it.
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
        // Signed and unsigned integers are read through their own type, so a value above the
        // signed 64-bit maximum keeps its digits.
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: return base::format_shortest(value.get<double>());
        // Arrays and objects have no plain form and go out as their JSON text.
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

// An index at or past the end gives true: nothing left counts as only space.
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
    // The key is the file name without its extension. A .r3d name also loses a closing "_" plus
    // three digits, so that the segments of one recording share a key: "A001_C002_0101XY_001.R3D"
    // and its "_002" both give "A001_C002_0101XY". Other formats keep such an ending.
    auto [stem, ext] = base::split_ext(path.filename().string());
    if (base::ascii_lower(ext) == ".r3d" && stem.size() >= 4) {
        const std::string_view tail = std::string_view(stem).substr(stem.size() - 4);
        if (tail[0] == '_' && is_digit(tail[1]) && is_digit(tail[2]) && is_digit(tail[3])) stem.resize(stem.size() - 4);
    }
    return stem;
}

namespace detail {

// Tells whether the file is a later segment of an R3D clip, which video_files drops so that the
// clip is listed once. "_001" and "_000" are not continuations, "_002" and up are, and a name
// without a number is not.
bool is_r3d_continuation(const fs::path& path) {
    const std::string name = base::ascii_lower(path.filename().string());
    // Eight characters are the least that "_002.r3d" needs; the check also keeps the substr below
    // from starting before the name.
    if (name.size() < 8 || !name.ends_with(".r3d")) return false;
    const std::string_view seg = std::string_view(name).substr(name.size() - 8, 4);
    if (seg[0] != '_' || !is_digit(seg[1]) || !is_digit(seg[2]) || !is_digit(seg[3])) return false;
    return (seg[1] - '0') * 100 + (seg[2] - '0') * 10 + (seg[3] - '0') > 1;
}

}  // namespace detail

// Asks four sources in turn and takes the first that answers: a folder named after the camera, the
// clip's name, the card's name and finally "A". The result is thus one upper-case letter in each
// case.
std::string camera_of(const fs::path& clip, std::string_view card) {
    std::error_code ec;
    // Links are resolved first, so a clip reached through a link is judged by the folders it
    // really lies in. If that fails, the path is used as given.
    fs::path real = fs::weakly_canonical(fs::absolute(clip, ec), ec);
    if (ec || real.empty()) real = clip;
    std::vector<std::string> folders;
    for (const auto& part : real.parent_path()) folders.push_back(part.string());
    // Walked from the innermost folder outwards: for "CAM A/CAM B/x.mov" the nearer folder wins
    // and the camera is B.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (const auto letter = camera_folder_letter(base::ascii_upper(base::trim(*it))))
            return std::string(1, *letter);
    }
    // The name as given is used here, not that of the resolved path. "A001C003.mov" and
    // "b_wide.mov" give A and B; "scene.mov" does not, as its second character is a plain letter,
    // and falls through to the card.
    const std::string name = clip.filename().string();
    if (name.size() >= 2 && is_ascii_letter(name[0]) && (name[1] == '_' || is_digit(name[1])))
        return std::string(1, upper(name[0]));
    if (!card.empty() && is_ascii_letter(card[0])) return std::string(1, upper(card[0]));
    return "A";
}

// The card is the first folder below the OCF folder: "ocf/A001/clips/x.mov" gives "A001". A clip
// lying directly in the OCF folder, or outside it, has no card. The comparison is on path text
// alone, so links are not resolved, unlike in camera_of.
std::optional<std::string> card_of(const fs::path& clip, const fs::path& ocf_dir) {
    std::error_code ec;
    fs::path abs_clip = fs::absolute(clip, ec).lexically_normal();
    fs::path abs_ocf = fs::absolute(ocf_dir, ec).lexically_normal();
    if (ec) return std::nullopt;
    // A folder written with a trailing slash ends in an empty name once normalised; its parent
    // path is the same folder without the slash.
    if (!abs_ocf.has_filename()) abs_ocf = abs_ocf.parent_path();
    const fs::path rel = abs_clip.lexically_relative(abs_ocf);
    if (rel.empty()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : rel)
        if (!part.empty()) parts.push_back(part.string());
    // With a single part the clip sits directly in the OCF folder; a leading ".." means that it
    // lies outside.
    if (parts.size() < 2 || parts.front().starts_with("..") || parts.front() == ".") return std::nullopt;
    return parts.front();
}

// Gives, for instance, "out/PRJ/Day 3/EDIT/CAM A/A001" for the label "edit". Only the label is
// upper-cased, and validate compares upper-cased labels to find two outputs that would share a
// folder. Without a card the path ends at the camera folder.
fs::path clip_output_dir(const fs::path& out_root, std::string_view project_code, std::string_view day_label,
                         std::string_view output_label, std::string_view camera, std::string_view card) {
    fs::path out = out_root / std::string(project_code) / std::string(day_label) / base::ascii_upper(output_label) /
                   ("CAM " + std::string(camera));
    if (!card.empty()) out /= std::string(card);
    return out;
}

// Takes each stand-alone "MOS", in any case, out of the take and reports it as a flag. "3 mos"
// gives take "3" with the flag set; "3MOS", "3_MOS" and "MOSS" stay whole, as digits, "_" and
// letters next to it make it part of a longer word.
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
        // Copying byte by byte leaves multi-byte characters whole, since only the three ASCII
        // bytes of a match are skipped.
        rest += take[i++];
    }
    out.take = base::trim(rest);
    return out;
}

// Upper-cases the take, drops leading T's and pads the number that follows to two digits: "t3"
// gives "03", "T007b" gives "07B" and "12" stays. Without a leading number the rest is returned as
// it is; a blank take, or one made only of T's, gives an empty text.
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

// True when the sound report's scene breaks off at a separator and the camera's scene carries on
// from the same start. Sound "12-" with camera "12-A" is incomplete: the stem is "12" and the
// camera goes further. "12" with "12-A" is not, since the sound scene has no separator to cut.
bool scene_is_incomplete(std::string_view sound_scene, std::string_view camera_scene) {
    const std::string sound = base::trim(sound_scene);
    const std::string camera = base::trim(camera_scene);
    const auto last = sound.find_last_not_of("-_/. ");
    const std::string stem = last == std::string::npos ? "" : sound.substr(0, last + 1);
    // An empty stem (a blank scene or nothing but separators) would be a prefix of any camera
    // scene, so it is ruled out here.
    if (stem.empty() || stem == sound) return false;
    return camera.size() > stem.size() && base::starts_with_ci(camera, stem);
}

// Builds the delivery name of a take: scene "12-a", take "3 MOS" and camera "a" give
// "ESC12-A_T03_A_MOS". The scene keeps only letters, digits and hyphens, the camera only letters
// and digits, and the take loses its slashes, so none of the three can add a folder level.
std::string scene_take_file_name(std::string_view scene, std::string_view take, std::string_view camera,
                                 std::string_view clip_key) {
    std::string sc;
    for (const char c : base::ascii_upper(base::trim(scene)))
        if ((c >= 'A' && c <= 'Z') || is_digit(c) || c == '-') sc += c;
    // MOS has to come out before the take is normalised, or it would stay in the take number and
    // not become the suffix.
    const MosSplit split = split_mos(take);
    std::string tk;
    for (const char c : normalize_take(split.take))
        if (c != '/') tk += c;
    // With no usable scene or take the clip's own key is the name, without camera or MOS suffix.
    if (sc.empty() || tk.empty()) return std::string(clip_key);
    std::string cam;
    for (const char c : base::ascii_upper(base::trim(camera)))
        if ((c >= 'A' && c <= 'Z') || is_digit(c)) cam += c;
    std::string out = "ESC" + sc + "_T" + tk;
    if (!cam.empty()) out += "_" + cam;
    if (split.mos) out += "_MOS";
    return out;
}

// Finds the sound take that shares the most frames with the clip. Rows whose start or length
// cannot be read are passed over. Only a strictly longer overlap replaces the best so far, so on a
// tie the earlier row stays, and rows that merely touch the clip do not count.
std::optional<SceneTake> scene_take_by_timecode(std::int64_t clip_start, std::int64_t clip_length,
                                                const std::vector<TextRow>& sound_rows, double fps) {
    const TextRow* best = nullptr;
    std::int64_t best_overlap = 0;
    std::int64_t clip_end = 0;
    if (__builtin_add_overflow(clip_start, clip_length, &clip_end)) return std::nullopt;
    for (const auto& row : sound_rows) {
        std::int64_t start = 0;
        try {
            // An unusable fps makes this throw for each row too, so the search then ends without a
            // match and without an error.
            start = tc_to_frames(row.get("Start TC"), fps);
        } catch (const ValueError&) {
            continue;
        }
        const std::string length_text = row.get("Length");
        // The length is read as hours:minutes:seconds. Fields after the third are ignored, and
        // fewer than three drop the row.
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
        // The length is multiplied by the rate as given, while the start above is counted at the
        // nominal rate: at 23.976 fps a length of 00:01:40 is 2397.6, rounded to 2398 frames, and
        // not 2400.
        const auto length = to_int64(std::nearbyint(static_cast<double>(*seconds) * fps));
        std::int64_t end = 0;
        if (!length || __builtin_add_overflow(start, *length, &end)) continue;
        // The shared stretch runs from the later start to the earlier end: a clip at 100..200 and
        // a row at 150..300 share 50 frames. Separate stretches give a negative number, which
        // cannot beat the initial 0.
        const std::int64_t overlap = std::min(clip_end, end) - std::max(clip_start, start);
        if (overlap > best_overlap) {
            best_overlap = overlap;
            best = &row;
        }
    }
    if (!best) return std::nullopt;
    SceneTake out{base::trim(best->get("Scene")), normalize_take(best->get("Take"))};
    // One of the two is enough for an answer; a row with neither says nothing about the clip.
    if (out.scene.empty() && out.take.empty()) return std::nullopt;
    return out;
}

// Counts frames from timecode 00:00:00:00 at the nominal rate, so 01:00:10:05 at 23.976 fps is
// 3610 * 24 + 5 = 86645. ";" separates fields just as ":" does. Text that is not four whole
// numbers, or a count that overflows, throws ValueError.
std::int64_t tc_to_frames(std::string_view tc, double fps) {
    const auto invalid = [&] { return ValueError("timecode inválido: " + quoted_value(tc)); };
    std::string text(tc);
    for (char& c : text)
        if (c == ';') c = ':';
    std::vector<std::int64_t> fields;
    std::string_view rest = text;
    while (true) {
        // At the last field colon is npos and substr takes the rest. An empty field, as in
        // "01::00:00", is meant to fail as no number.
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

// The inverse of tc_to_frames for counts from 0 up: 86645 at 23.976 fps gives 01:00:10:05. A rate
// that rounds to zero or below is refused, since it is the divisor below.
std::string frames_to_tc(double frames, double fps) {
    const auto base_rate = nominal_rate(fps);
    if (!base_rate || *base_rate <= 0) throw ValueError("fps inválido: " + base::format_general(fps));
    if (std::isnan(frames)) throw ValueError("frames inválido: nan");
    // Negative counts stay at 0, fractions are cut, and a count too big for the integer is held at
    // its maximum, because casting such a double is undefined.
    std::int64_t count = 0;
    if (frames >= 9.2e18)
        count = std::numeric_limits<std::int64_t>::max();
    else if (frames > 0)
        count = static_cast<std::int64_t>(frames);
    const std::int64_t ff = count % *base_rate;
    const std::int64_t seconds = count / *base_rate;
    // The hours are not wrapped at 24: 90000 seconds come out as 25:00:00:00.
    return fmt::format("{:02d}:{:02d}:{:02d}:{:02d}", seconds / 3600, (seconds / 60) % 60, seconds % 60, ff);
}

// Writes the heading, the column line and one line per row, with ALE_COLUMNS setting the cell
// order for both the column line and the rows. The whole text is built in memory before the file
// is touched, so an error while formatting leaves an existing file as it was.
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
        for (const auto& column : ALE_COLUMNS) {
            // A row that is no object, or lacks the column, still gets an empty cell; leaving it
            // out would shift the later values under the wrong columns.
            const Json* value = row.is_object() ? base::find_member(row, column) : nullptr;
            fields.push_back(value ? ale_field(*value) : "");
        }
        lines.push_back(fmt::format("{}", fmt::join(fields, "\t")));
    }
    std::string content;
    for (const auto& line : lines) content += line + "\r\n";
    // A bare file name has no parent path, and there is then no folder to create.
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
    // Everything goes out as text, with each triple as three numbers parted by spaces, the shape
    // in which Resolve's scripting takes a CDL.
    TextRow out;
    out["NodeIndex"] = std::to_string(node_index);
    out["Slope"] = join_numbers(slope);
    out["Offset"] = join_numbers(offset);
    out["Power"] = join_numbers(power);
    out["Saturation"] = base::format_general(saturation);
    return out;
}

// Reads the ColorCorrection elements of a CDL file into a map by name. Elements are found by their
// local name at any depth, so the namespace prefix and the wrapping elements make no difference.
// Malformed XML throws base::Error, an unreadable value ValueError; both name the file.
CdlMap parse_cdl_xml(const fs::path& path) {
    const std::string bytes = base::read_file(path);
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(bytes.data(), bytes.size());
    if (!parsed)
        throw base::Error(fmt::format("{}: {} at offset {}", path.string(), parsed.description(), parsed.offset));
    base::check_xml_depth(doc, path);

    // The vectors hold handles into doc and not copies, so doc has to outlive them.
    std::vector<pugi::xml_node> elements;
    collect_elements(doc, elements);
    std::vector<pugi::xml_node> corrections;
    for (const auto& e : elements)
        if (local_name(e) == "ColorCorrection") corrections.push_back(e);

    CdlMap out;
    // A value that cannot be read is refused naming the file, as a file that is no XML is.
    try {
        for (std::size_t i = 0; i < corrections.size(); ++i) {
            const pugi::xml_node& cc = corrections[i];
            CDL cdl;
            cdl.source = path.string();
            std::vector<pugi::xml_node> inside{cc};
            collect_elements(cc, inside);
            // A tag that appears twice in one correction leaves its last value; one that does not
            // appear leaves the default of CDL.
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
                    // An empty Saturation element counts as 1, no change, while any other text has
                    // to be a finite number.
                    if (text.empty()) {
                        cdl.saturation = 1;
                    } else if (const auto v = grade_value(text)) {
                        cdl.saturation = *v;
                    } else {
                        throw ValueError("Saturation inválida: " + quoted_value(text));
                    }
                }
            }
            // The id names the correction. Without one, the only correction of a file takes the
            // file's name, so "A001C003.cc" belongs to clip A001C003; among several, the position
            // from zero is used, which makes the second one "cc1".
            std::string key = cc.attribute("id").value();
            if (key.empty())
                key = corrections.size() == 1 ? base::split_ext(path.filename().string()).first
                                              : "cc" + std::to_string(i);
            out.set(key, std::move(cdl));
        }
    } catch (const ValueError& e) {
        throw ValueError(fmt::format("{}: {}", path.string(), e.what()));
    }
    return out;
}

// Reads "(1 1 1)(0 0 0)(1 1 1)" as slope, offset and power. Each "(" is tried in turn as the start
// of three groups in a row, so text before or after them does not matter. In "(x) SOP (1 1 1)(0 0
// 0)(1 1 1)" the first bracket fails at "SOP" and the second one matches.
CDL parse_asc_sop(std::string_view asc_sop, std::string_view asc_sat, std::string_view source) {
    const std::size_t n = asc_sop.size();
    for (std::size_t start = asc_sop.find('('); start != std::string_view::npos; start = asc_sop.find('(', start + 1)) {
        std::array<std::string_view, 3> groups;
        std::size_t pos = start;
        bool ok = true;
        for (std::size_t g = 0; g < 3 && ok; ++g) {
            // White space is allowed between two groups; anything else there ends this attempt.
            if (g > 0)
                while (pos < n && is_space(asc_sop[pos])) ++pos;
            const std::size_t close =
                pos < n && asc_sop[pos] == '(' ? asc_sop.find(')', pos + 1) : std::string_view::npos;
            // Either no group starts here or it is not closed; the outer loop goes on to the next
            // "(".
            if (close == std::string_view::npos) {
                ok = false;
                break;
            }
            groups[g] = asc_sop.substr(pos + 1, close - pos - 1);
            pos = close + 1;
        }
        if (!ok) continue;
        CDL cdl;
        // Once three groups are found the search is settled: contents that are not three numbers
        // each throw here, and no later bracket is tried.
        cdl.slope = three_numbers(groups[0]);
        cdl.offset = three_numbers(groups[1]);
        cdl.power = three_numbers(groups[2]);
        const std::string sat = base::trim(asc_sat);
        // A blank ASC_SAT is not an error and leaves the saturation at the default of CDL.
        if (!sat.empty()) {
            const auto v = grade_value(sat);
            if (!v)
                throw ValueError(i18n::tr("ASC_SAT inválido: {value}", "invalid ASC_SAT: {value}",
                                          {{"value", quoted_value(asc_sat)}}));
            cdl.saturation = *v;
        }
        cdl.source = std::string(source);
        return cdl;
    }
    throw ValueError(
        i18n::tr("ASC_SOP inválido: {value}", "invalid ASC_SOP: {value}", {{"value", quoted_value(asc_sop)}}));
}

void walk_sidecar_files(const fs::path& ocf_dir, const std::function<void(const fs::path& file)>& visit) {
    std::error_code ec;
    // A missing folder is passed over quietly, so visit is simply not called.
    if (!fs::is_directory(ocf_dir, ec)) return;
    base::walk(ocf_dir, {.follow_links = false}, [&](base::WalkFolder& f) {
        // Taking a name out of the walk's folder list keeps the walk from going into it. The
        // ascmhl folder holds the hash manifests of ASC MHL, not sidecars of the day.
        std::erase(f.folders, "ascmhl");
        for (const auto& name : f.files) visit(f.path / name);
    });
}

std::vector<fs::path> ale_files(const fs::path& ocf_dir) {
    std::vector<fs::path> out;
    walk_sidecar_files(ocf_dir, [&](const fs::path& file) {
        if (base::ascii_lower(base::split_ext(file.filename().string()).second) == ".ale") out.push_back(file);
    });
    return out;
}

namespace {

// The clip name a table row is filed under: its cell, without the last extension.
std::string_view without_extension(std::string_view name) {
    // The result is a view into name, so it must not outlive the text passed in. "A001C003.mov"
    // gives "A001C003", and a name without an extension stays whole.
    return name.substr(0, name.size() - base::split_ext(name).second.size());
}

}  // namespace

NamedRows ALE::by_name() const {
    return NamedRows(rows, [](const TableRow& row) -> std::optional<std::string_view> {
        // Name is preferred, and Source File stands in where that cell is empty.
        std::string_view name = row.get("Name");
        if (name.empty()) name = row.get("Source File");
        return without_extension(name);
    });
}

// Reads an ALE line by line as a small state machine: the lines Heading, Column and Data switch
// the section, and other lines are read by the section they stand in. Anything before the first of
// them is ignored. The file arrives in pieces, and a line cut by a piece's end is put together
// first.
ALE parse_ale(const fs::path& path) {
    ALE ale;
    bool have_columns = false;
    bool columns_pending = false;  // read, and not yet given to the table
    const auto take_columns = [&] {
        // The exchange makes repeated calls harmless: each data row calls this, and only the first
        // call after a column line hands the columns over.
        if (std::exchange(columns_pending, false)) ale.rows.set_columns(ale.columns);
    };
    enum class Section { none, heading, column, data } section = Section::none;
    std::vector<std::string_view> cells;
    const auto read_line = [&](std::string_view line) {
        // The trimmed form serves only to spot blank lines and section names. The cells are cut
        // from the untrimmed line, because a leading tab there stands for an empty first cell.
        const std::string_view trimmed = base::trim_view(line);
        if (trimmed.empty()) return;
        if (trimmed == "Heading") {
            section = Section::heading;
            return;
        }
        if (trimmed == "Column") {
            section = Section::column;
            return;
        }
        if (trimmed == "Data") {
            section = Section::data;
            return;
        }
        // The vector is reused from line to line to save allocations; its views point into the
        // current line and go stale with it.
        cells.clear();
        for (std::string_view rest = line;;) {
            const auto tab = rest.find('\t');
            cells.push_back(rest.substr(0, tab));
            if (tab == std::string_view::npos) break;
            rest.remove_prefix(tab + 1);
        }
        switch (section) {
            case Section::none: break;
            case Section::heading: {
                // Some tools write all heading pairs on one line ("FIELD_DELIM<TAB>TABS<TAB>FPS<TAB>
                // 23.98"): read as key, value, key, value... so no pair swallows the rest.
                if (cells.size() > 2) {
                    // Steps by two, so "FIELD_DELIM, TABS, FPS, 24" in four cells sets two keys. A
                    // last key without a partner gets an empty value.
                    for (std::size_t i = 0; i < cells.size(); i += 2) {
                        const std::string key = base::trim(cells[i]);
                        if (key.empty()) continue;
                        ale.heading.set(key, i + 1 < cells.size() ? base::trim(cells[i + 1]) : "");
                    }
                    break;
                }
                // With one or two cells the line is one pair; a key without a tab gets an empty
                // value.
                const auto tab = line.find('\t');
                const std::string key = base::trim(line.substr(0, tab));
                const std::string value = tab == std::string_view::npos ? "" : base::trim(line.substr(tab + 1));
                ale.heading.set(key, value);
                break;
            }
            case Section::column:
                // A further column line replaces the earlier one and does not add to it.
                ale.columns.clear();
                for (const auto& cell : cells) ale.columns.push_back(base::trim(cell));
                // The table takes its own copy once the line is let go, so a column line of any
                // length is never held three times.
                columns_pending = true;
                have_columns = true;
                break;
            case Section::data: {
                // The table has to know its columns before its first row is added.
                take_columns();
                // Missing cells are left out of the row, extra ones dropped.
                for (auto& cell : cells) cell = base::trim_view(cell);
                ale.rows.add_row(cells);
                break;
            }
        }
    };
    std::error_code ec;
    // The file size is only a hint for reserving memory. If it cannot be read, parsing goes on
    // without it.
    if (const auto size = fs::file_size(path, ec); !ec) ale.rows.reserve_text(size);
    // Lines as split_lines gives them. A line that runs on past its piece is gathered here, and let
    // go once read when it was long.
    std::string open_line;
    const auto read_gathered = [&](std::string_view end_of_line) {
        open_line.append(end_of_line);
        read_line(open_line);
        // The cells are views into open_line, whose text is dropped next, so they are cleared
        // before they can dangle.
        cells.clear();
        // clear() keeps the buffer, so one that has grown past 1 MiB is swapped away to give its
        // memory back.
        if (open_line.capacity() > (std::size_t(1) << 20))
            std::string().swap(open_line);
        else
            open_line.clear();
    };
    base::read_text_pieces(path, base::DecodeErrors::replace, [&](std::string_view text) {
        while (!text.empty()) {
            const auto end = text.find_first_of("\r\n");
            // No line end in what is left of this piece: the text is kept until a later piece, or
            // the end of the file, completes the line.
            if (end == std::string_view::npos) {
                open_line.append(text);
                break;
            }
            // A line that lies whole within the piece is read in place, without copying it.
            if (open_line.empty())
                read_line(text.substr(0, end));
            else
                read_gathered(text.substr(0, end));
            // A piece never ends between the CR and the LF of one line end.
            const bool pair = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
            text.remove_prefix(end + (pair ? 2 : 1));
        }
    });
    // A last line without a line end is still waiting here.
    if (!open_line.empty()) read_gathered({});
    if (!have_columns) throw base::Error(path.string() + ": no tiene bloque Column, no parece un ALE");
    // Covers a file with a column line but no data rows, whose columns have not been handed over
    // yet. Such a file is a valid, empty ALE.
    take_columns();
    return ale;
}

// Collects one grade for each named row that has an ASC_SOP. A cell that cannot be read costs only
// its own entry, with a warning when a sink was given.
CdlMap cdls_from_ale(const ALE& ale, const base::LogSink& warn) {
    CdlMap out;
    for (const auto& [name, row] : ale.by_name()) {
        const std::string_view sop = row.get("ASC_SOP");
        if (sop.empty()) continue;
        // Tools that export ALEs put other values (timecodes, for one) into ASC_SOP: such a cell
        // costs its own clip the grade, never the day's other clips.
        try {
            out.set(name, parse_asc_sop(sop, row.get("ASC_SAT"), "ALE"));
        } catch (const ValueError& e) {
            if (warn)
                warn(i18n::tr("CDL de {clip} omitido: {exc}", "CDL of {clip} skipped: {exc}",
                              {{"clip", base::shown_outside(name)}, {"exc", e.what()}}));
        }
    }
    return out;
}

// The first row is the header, and later ones are filed under the first non-empty cell of Name,
// Clip and Clip Name, without its extension. Columns without a title are dropped, so "Name,,Scene"
// keeps positions 0 and 2, and the row "A1,x,12" is stored as "A1" and "12".
NamedRows parse_metadata_csv(const fs::path& path) {
    // The rows are kept as they come, each under the header's named columns (missing cells
    // empty); rows without a clip name are not kept.
    std::optional<base::CsvRow> header;
    std::vector<std::size_t> kept;  // the header's columns that have a name
    base::TextTable table;
    std::vector<std::string_view> cells;
    // The last column of the name, as a table's cell lookup takes it.
    const auto column_of = [&](std::string_view name) -> std::optional<std::size_t> {
        // Counts down from the last column, so of two columns with one title the right-hand one is
        // used.
        for (std::size_t k = header->size(); k-- > 0;)
            if ((*header)[k] == name) return k;
        return std::nullopt;
    };
    std::vector<std::optional<std::size_t>> name_columns;
    const base::CsvParser::RowHandler take = [&](base::CsvRow& row) {
        if (!header) {
            header = std::move(row);
            std::vector<std::string> names;
            for (std::size_t k = 0; k < header->size(); ++k) {
                if ((*header)[k].empty()) continue;
                kept.push_back(k);
                names.push_back((*header)[k]);
            }
            table.set_columns(std::move(names));
            // column_of reads the header, so this can only follow the line that stores it. The
            // order of the titles is their priority and has to match the one in the naming
            // function at the end.
            for (const char* column : {"Name", "Clip", "Clip Name"}) name_columns.push_back(column_of(column));
            return;
        }
        if (row.empty()) return;  // a blank line
        std::string_view name;
        for (const auto& k : name_columns) {
            if (k && *k < row.size() && !row[*k].empty()) {
                name = row[*k];
                break;
            }
        }
        // A name cell holding only blanks counts as no name: the row is dropped, and the next name
        // column is not tried.
        if (base::trim_view(name).empty()) return;
        cells.clear();
        // Goes by kept and not by the row, so each stored row has one cell per named column,
        // however short or long the line was.
        for (const std::size_t k : kept) cells.push_back(k < row.size() ? base::trim_view(row[k]) : std::string_view());
        table.add_row(cells);
    };
    std::error_code ec;
    if (const auto size = fs::file_size(path, ec); !ec) table.reserve_text(size);
    base::CsvParser parser;
    // Bytes that cannot be decoded are an error for this file, whereas the sound report reader
    // replaces them and the camera report reader ignores them.
    base::read_text_pieces(path, base::DecodeErrors::strict, [&](std::string_view text) { parser.feed(text, take); });
    parser.finish(take);
    // The table holds trimmed cells, so the name is picked again from those and comes out without
    // surrounding blanks.
    return NamedRows(std::move(table), [](const TableRow& row) -> std::optional<std::string_view> {
        for (const char* column : {"Name", "Clip", "Clip Name"}) {
            const std::string_view name = row.get(column);
            if (!name.empty()) return without_extension(name);
        }
        return std::nullopt;
    });
}

std::vector<TextRow> parse_sound_report(const fs::path& path) {
    // Row by row as the file comes: any CSV of the day is offered here, and only the take rows
    // are kept.
    std::vector<TextRow> out;
    try {
        std::vector<std::string> header;
        bool found = false;
        std::vector<std::string> cells;
        const base::CsvParser::RowHandler take = [&](base::CsvRow& row) {
            cells.clear();
            for (const auto& cell : row) cells.push_back(base::trim(cell));
            // Lines above the header, such as a title block, are skipped: the header is the first
            // row that holds both "File Name" and "Start TC".
            if (!found) {
                const auto has = [&](std::string_view name) {
                    return std::find(cells.begin(), cells.end(), name) != cells.end();
                };
                if (has("File Name") && has("Start TC")) {
                    // Moving leaves cells in an unspecified state, which the clear() at the start
                    // of the next row puts right.
                    header = std::move(cells);
                    found = true;
                }
                return;
            }
            if (cells.empty()) return;
            const std::string first = base::ascii_lower(cells.front());
            // Only rows whose first cell names a .wav or .bwf file are takes; notes and totals
            // between them fall out here.
            if (!first.ends_with(".wav") && !first.ends_with(".bwf")) return;
            TextRow record;
            // Pairs titles and cells as far as both go, so a short row lacks its last columns and
            // surplus cells are dropped.
            const std::size_t n = std::min(header.size(), cells.size());
            for (std::size_t i = 0; i < n; ++i)
                if (!header[i].empty()) record.set(header[i], cells[i]);
            out.push_back(std::move(record));
        };
        base::CsvParser parser;
        base::read_text_pieces(path, base::DecodeErrors::replace,
                               [&](std::string_view text) { parser.feed(text, take); });
        parser.finish(take);
    } catch (const std::exception&) {
        // A failure part way discards the rows read so far as well: the answer is a full report or
        // nothing.
        return {};
    }
    return out;
}

// Builds the starts that a camera file's name can have for a roll and clip number from a report.
// Roll "A1" with clip "3" gives "A_0001C003", "A001C003" and "A001_C003". If either text does not
// have its expected form the list is empty, and the report row finds no clip.
std::vector<std::string> camera_clip_prefixes(std::string_view roll, std::string_view clip) {
    // Roll: [ws] letter [ws or "_"] zeros number [ws]
    std::size_t i = 0;
    while (i < roll.size() && is_space(roll[i])) ++i;
    if (i >= roll.size() || !is_ascii_letter(roll[i])) return {};
    const char letter = upper(roll[i++]);
    // One separator at most is skipped: "A1", "A 1" and "A_1" are the same roll, while "A__1" is
    // refused.
    if (i < roll.size() && (is_space(roll[i]) || roll[i] == '_')) ++i;
    std::size_t r = i;
    while (r < roll.size() && is_digit(roll[r])) ++r;
    // There has to be a number, with nothing but space after it, so "A1B" gives no prefixes.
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
    // pad_number does not shorten, so a roll of four digits keeps them all in the forms padded to
    // three.
    return {
        l + "_" + pad_number(roll_digits, 4) + "C" + n3,
        l + pad_number(roll_digits, 3) + "C" + n3,
        l + pad_number(roll_digits, 3) + "_C" + n3,
    };
}

// Turns a camera report into rows filed under each file name start that its roll and clip can
// mean. Takes, scenes and lenses are brought to one notation on the way. A CSV without the
// required columns, or one that cannot be read, gives an empty map.
RowMap parse_camera_report(const fs::path& path) {
    // Row by row as the file comes, each row's cells looked up by the header's columns: a CSV
    // that is no camera report is left at its header.
    struct NotAReport {};
    RowMap out;
    try {
        std::optional<std::unordered_map<std::string, std::size_t>> columns;  // name -> its last column
        const base::CsvParser::RowHandler take = [&](base::CsvRow& row) {
            if (!columns) {
                columns.emplace();
                // Titles are stored trimmed and lower-cased, so CAMERA_REPORT_COLUMNS and the
                // names looked up below have to be lower-case as well.
                for (std::size_t k = 0; k < row.size(); ++k) (*columns)[base::ascii_lower(base::trim(row[k]))] = k;
                for (const auto& required : CAMERA_REPORT_COLUMNS)
                    if (!columns->contains(std::string(required))) throw NotAReport{};
                return;
            }
            if (row.empty()) return;  // a blank line
            TextRow cells;
            for (const char* name : {"take", "scene", "lens type", "lens", "notes", "verified", "roll", "clip"}) {
                const auto it = columns->find(name);
                // A cell missing from a short row is stored empty; a column that the report lacks
                // is not set.
                if (it != columns->end()) cells.set(name, it->second < row.size() ? base::trim(row[it->second]) : "");
            }
            const std::string raw_take = cells.get("take");
            const auto digit = std::find_if(raw_take.begin(), raw_take.end(), is_digit);
            // The first run of digits is the take: "T3 PU" gives "3", stored below as "03".
            const std::string take_number(digit, std::find_if_not(digit, raw_take.end(), is_digit));
            const std::string raw_upper = base::ascii_upper(raw_take);
            // A take marked as a false start counts as one only when it has no number: "Falsa"
            // becomes "FALSO", while "FALSE 2" stays take 2.
            const bool false_start = take_number.empty() && raw_upper.find("FALS") != std::string::npos;

            std::string scene;
            // Spaces go and slashes become hyphens, so "12 / 3" turns into "12-3".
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
            // MOS counts anywhere in the cell, so "3MOS" sets the flag here, although split_mos
            // would leave it alone.
            record.set("MOS", raw_upper.find("MOS") != std::string::npos ? "1" : "");
            record.set("Lens", lens);
            record.set("Notes", cells.get("notes"));
            record.set("Verified", cells.get("verified"));

            // The same row is stored under all three spellings, since the report does not tell
            // which one the camera used. A row without a usable roll and clip has no prefix and is
            // dropped.
            for (const auto& prefix : camera_clip_prefixes(cells.get("roll"), cells.get("clip"))) {
                const TextRow* existing = out.find(prefix);
                // A verified row is not replaced by an unverified one; in the other cases the
                // later row wins.
                if (existing && !existing->get("Verified").empty() && record.get("Verified").empty()) continue;
                out.set(prefix, record);
            }
        };
        base::CsvParser parser;
        base::read_text_pieces(path, base::DecodeErrors::ignore,
                               [&](std::string_view text) { parser.feed(text, take); });
        parser.finish(take);
    } catch (const NotAReport&) {
        return {};
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

// Returns the first row, in the report's order, whose prefix starts the clip's name: "A001C003"
// matches "A001C003_240101_R1AB". The case has to match, and the prefixes are made with upper-case
// letters.
std::optional<TextRow> camera_report_row(const RowMap& report, std::string_view clip_name) {
    for (const auto& [prefix, row] : report)
        if (clip_name.starts_with(prefix)) return row;
    return std::nullopt;
}

// Reads the camera's own metadata from an MXF header. It is an extra, so a different format, a
// header without ARRI data or an error of any kind gives an empty row and does not stop the day.
TextRow ocf_header_metadata(const fs::path& clip) {
    TextRow out;
    try {
        std::error_code ec;
        if (lower_ext(clip) != ".mxf" || !fs::is_regular_file(clip, ec)) return out;
        const Json info = inspect_ocf::mxf_header_info(clip);
        const Json* arri = base::find_member(info, "arri");
        if (!arri || !arri->is_object()) return out;
        // Only non-empty texts are taken over, so a column set from the header has a value.
        for (const auto& [key, column] : ARRI_TO_COLUMNS) {
            const Json* value = base::find_member(*arri, key);
            if (value && value->is_string() && !value->get<std::string>().empty())
                out.set(column, value->get<std::string>());
        }
    } catch (...) {
        return {};
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The daily order
// ---------------------------------------------------------------------------------------------

namespace {

// An exact comparison, so callers lower-case the extension first. one_of uses it for other word
// lists too.
bool has_extension(const std::vector<std::string>& extensions, std::string_view ext) {
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

// An unset path counts as no folder. The error_code overload makes an unreadable path answer false
// where the plain one would throw.
bool is_folder(const std::optional<fs::path>& path) {
    std::error_code ec;
    return path && fs::is_directory(*path, ec);
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Reads one order file; every failure names the file and the key.
class OrderReader {
public:
    // The folder is made absolute at once, so relative paths in the order hang on the order file
    // and not on the working directory.
    explicit OrderReader(const fs::path& file)
        : file_(file), base_(fs::absolute(file).lexically_normal().parent_path()) {}

    [[noreturn]] void fail(std::string_view reason) const {
        throw base::Error(fmt::format("orden inválida ({}): {}", file_.string(), reason));
    }

    Json read() const {
        Json data;
        try {
            data = base::read_json_file(file_);
        } catch (const base::Error& e) {
            fail(e.what());
        }
        if (!data.is_object()) fail("no es un objeto JSON");
        return data;
    }

    // Texts: null counts as empty; anything but text is refused.
    std::string text(const Json& object, std::string_view key, std::string_view name) const {
        const Json* value = base::find_member(object, key);
        if (!value) return {};
        if (!value->is_string()) fail(fmt::format("`{}` no es un texto: {}", name, base::dump_json(*value)));
        return value->get<std::string>();
    }

    // Refuses an absent or null key, but an empty text that is present passes; required_path is
    // stricter and refuses that too.
    std::string required_text(const Json& object, std::string_view key, std::string_view name) const {
        if (!base::find_member(object, key)) fail(fmt::format("falta `{}`", name));
        return text(object, key, name);
    }

    // Paths: absent, null or empty stay absent; relative ones are taken from the order's folder.
    std::optional<fs::path> path(const Json& object, std::string_view key, std::string_view name) const {
        const std::string value = text(object, key, name);
        if (value.empty()) return std::nullopt;
        const fs::path p(value);
        if (p.is_absolute()) return p;
        // Resolved on the text alone: "../cdl" in an order under /day/orders gives /day/cdl,
        // whether or not it exists.
        return (base_ / p).lexically_normal();
    }

    fs::path required_path(const Json& object, std::string_view key, std::string_view name) const {
        auto value = path(object, key, name);
        if (!value) fail(fmt::format("falta `{}`", name));
        return *value;
    }

    // Whole numbers: integers, reals cut toward zero, decimal-integer texts; null gives 0.
    std::int64_t integer(const Json& object, std::string_view key, std::string_view name) const {
        const Json* value = base::find_member(object, key);
        if (!value) return 0;
        if (const auto v = base::whole_number(*value)) return *v;
        fail(fmt::format("`{}` no es un número entero: {}", name, base::dump_json(*value)));
    }

    // Takes a JSON number or a text that holds one. Infinite and not-a-number values are refused,
    // and an absent key stays absent rather than becoming 0.
    std::optional<double> real(const Json& object, std::string_view key, std::string_view name) const {
        const Json* value = base::find_member(object, key);
        if (!value) return std::nullopt;
        std::optional<double> v;
        if (value->is_number())
            v = value->get<double>();
        else if (value->is_string())
            v = base::parse_real(value->get<std::string>());
        if (!v || !std::isfinite(*v)) fail(fmt::format("`{}` no es un número: {}", name, base::dump_json(*value)));
        return v;
    }

    // Strict on purpose of the type: only JSON true and false are taken, while 1 or "true" is
    // refused.
    bool boolean(const Json& object, std::string_view key, bool fallback) const {
        const Json* value = base::find_member(object, key);
        if (!value) return fallback;
        if (!value->is_boolean()) fail(fmt::format("`{}` no es true/false: {}", key, base::dump_json(*value)));
        return value->get<bool>();
    }

    // Objects: absent or null give nullopt; anything but an object is refused.
    std::optional<Json> object(const Json& from, std::string_view key) const {
        const Json* value = base::find_member(from, key);
        if (!value) return std::nullopt;
        if (!value->is_object()) fail(fmt::format("`{}` no es un objeto: {}", key, base::dump_json(*value)));
        // The caller gets a copy, which load then moves from or changes without touching the
        // order's JSON.
        return *value;
    }

    const fs::path& base() const { return base_; }

private:
    fs::path file_;
    fs::path base_;
};

// Reads one entry of outputs. Only target_dir is required here; whether preset, format and codec
// make sense together is left to validate. The index goes into the messages, as in
// "outputs[2].codec".
Output read_output(const OrderReader& reader, const Json& entry, std::size_t index) {
    const std::string at = fmt::format("outputs[{}]", index);
    if (!entry.is_object()) reader.fail(fmt::format("`{}` no es un objeto: {}", at, base::dump_json(entry)));
    const auto name = [&](std::string_view key) { return fmt::format("{}.{}", at, key); };
    Output out;
    out.label = reader.text(entry, "label", name("label"));
    out.purpose = reader.text(entry, "purpose", name("purpose"));
    out.naming = reader.text(entry, "naming", name("naming"));
    // The default hangs on the purpose, so purpose has to be read first: "review" outputs are
    // named by scene and take, others by clip.
    if (out.naming.empty()) out.naming = out.purpose == "review" ? "scene_take" : "clip";
    out.format = reader.text(entry, "format", name("format"));
    out.codec = reader.text(entry, "codec", name("codec"));
    out.width = reader.integer(entry, "width", name("width"));
    out.height = reader.integer(entry, "height", name("height"));
    out.quality = reader.integer(entry, "quality", name("quality"));
    out.audio_codec = reader.text(entry, "audio_codec", name("audio_codec"));
    out.audio = reader.text(entry, "audio", name("audio"));
    if (out.audio.empty()) out.audio = "synced";
    out.preset = reader.text(entry, "preset", name("preset"));
    out.target_dir = reader.required_path(entry, "target_dir", name("target_dir"));
    return out;
}

// A value as validate shows it: text as a quoted literal, anything else as its JSON text.
std::string shown(const Json* value) {
    if (!value) return "null";
    if (value->is_string()) return quoted_value(value->get<std::string>());
    return base::shown_cut(base::dump_json(*value), base::SHOWN_CHARS);
}

// A missing value, or one that is not text, is simply not allowed, so callers need no check of
// their own.
bool one_of(const Json* value, const std::vector<std::string>& allowed) {
    return value && value->is_string() && has_extension(allowed, value->get<std::string>());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Metadata rows
// ---------------------------------------------------------------------------------------------

struct MetadataRows::State {
    // The sources are kept apart and a row is merged only when someone asks for it, so a large ALE
    // or CSV is not copied row by row up front.
    RowMap headers;
    std::optional<NamedRows> ale;
    std::optional<NamedRows> csv;
    std::vector<std::string> clips;  // the day's clip keys, each once, in order
    // Answers whether a name is one of the day's clips without searching the list above, which is
    // kept for its order.
    std::unordered_set<std::string> clip_set;
    std::string shoot_day;
    // The number of distinct names over all sources, counted once when the rows are made and
    // raised for each name added later.
    std::size_t size = 0;
    // Rows merged or added so far: a node map, so a row stays where it is.
    std::unordered_map<std::string, TextRow> made;
    std::vector<std::string> added;  // names no source has, in the order they were added
};

// These members are defined here because State is complete only in this file, and the owning
// pointer needs the full type to destroy it.
MetadataRows::MetadataRows() : state_(std::make_unique<State>()) {}
MetadataRows::MetadataRows(MetadataRows&&) noexcept = default;
MetadataRows& MetadataRows::operator=(MetadataRows&&) noexcept = default;
MetadataRows::~MetadataRows() = default;

MetadataRows make_metadata_rows(RowMap headers, std::optional<NamedRows> ale, std::optional<NamedRows> csv,
                                const std::vector<std::string>& clips, std::string shoot_day) {
    MetadataRows out;
    auto& st = *out.state_;
    st.headers = std::move(headers);
    st.ale = std::move(ale);
    st.csv = std::move(csv);
    // insert reports whether the key is new, so two files with one clip key leave a single entry,
    // at the place of the first.
    for (const auto& clip : clips)
        if (st.clip_set.insert(clip).second) st.clips.push_back(clip);
    st.shoot_day = std::move(shoot_day);
    // Counting by iterator skips names that an earlier source already has. It steps without
    // merging rows, and has to come after all sources are in place.
    for (auto it = out.begin(); it != out.end(); ++it) ++st.size;
    return out;
}

bool MetadataRows::known(std::string_view name) const {
    const State& st = *state_;
    // The rows made so far are asked too, since a name added through operator[] is in none of the
    // sources.
    return st.headers.contains(name) || (st.ale && st.ale->contains(name)) || (st.csv && st.csv->contains(name)) ||
           st.clip_set.contains(std::string(name)) || st.made.contains(std::string(name));
}

TextRow MetadataRows::merged(std::string_view name) const {
    const State& st = *state_;
    // A row already handed out comes first: changes made to it through operator[] would be lost if
    // it were merged anew.
    if (const auto found = st.made.find(std::string(name)); found != st.made.end()) return found->second;
    // The ALE's row replaces the camera header whole; the CSV's values then win where not empty.
    TextRow row;
    if (const auto ale = st.ale ? st.ale->find(name) : std::nullopt)
        row = ale->to_map();
    else if (const TextRow* header = st.headers.find(name))
        row = *header;
    if (const auto csv = st.csv ? st.csv->find(name) : std::nullopt) {
        // An empty cell says nothing: the ALE's scene stays (and with it the scene's LUT).
        for (const auto& [column, value] : *csv)
            if (!value.empty() || row.get(column).empty()) row.set(column, std::string(value));
    }
    // Only clips of the day get a shoot day: their own value, else the Day column, else the
    // order's. Rows known just from a sidecar keep what they have.
    if (st.clip_set.contains(std::string(name))) {
        std::string day = row.get("Shoot Day");
        if (day.empty()) day = row.get("Day");
        if (day.empty()) day = st.shoot_day;
        row.set("Shoot Day", day);
    }
    return row;
}

std::size_t MetadataRows::size() const {
    return state_->size;
}

bool MetadataRows::contains(std::string_view name) const {
    return known(name);
}

// Merges a row at its first request and keeps it, so later calls give the same row. The pointer
// survives further calls because a node map does not move its elements. Although const, this
// writes to the shared state, so two threads must not call it on one object at the same time.
const TextRow* MetadataRows::find(std::string_view name) const {
    State& st = *state_;
    if (const auto found = st.made.find(std::string(name)); found != st.made.end()) return &found->second;
    if (!known(name)) return nullptr;
    return &st.made.emplace(std::string(name), merged(name)).first->second;
}

const TextRow& MetadataRows::at(std::string_view name) const {
    if (const TextRow* row = find(name)) return *row;
    throw std::out_of_range("no entry " + std::string(name));
}

// Gives a row that can be changed. A known name gets its merged row, and the change shows in later
// lookups and iteration; an unknown one is added empty and counted.
TextRow& MetadataRows::operator[](std::string_view name) {
    // Dropping the const is allowed, as the row lives in a map that is not const itself.
    if (const TextRow* row = find(name)) return const_cast<TextRow&>(*row);
    State& st = *state_;
    st.added.emplace_back(name);
    ++st.size;
    return st.made[std::string(name)];
}

// Names in their first-insertion order, phase by phase: the camera headers, the ALE's names, the
// CSV's, the clips', those added; a name is met in the first phase that has it.
MetadataRows::const_iterator::const_iterator(const MetadataRows* rows, int phase, std::size_t index)
    : rows_(rows), phase_(phase), index_(index) {
    // The start position may be empty or hold a repeated name, so the iterator moves to a valid
    // one before its first use.
    settle();
}

std::string_view MetadataRows::const_iterator::name() const {
    const State& st = *rows_->state_;
    switch (phase_) {
        case 0: return st.headers.begin()[static_cast<std::ptrdiff_t>(index_)].first;
        // ale and csv may be unset. settle counts an unset one as empty and does not stop in its
        // phase, which makes the access here valid.
        case 1: return st.ale->entry(index_).first;
        case 2: return st.csv->entry(index_).first;
        case 3: return st.clips[index_];
        default: return st.added[index_];
    }
}

// Moves on from the present position to the next name not met in an earlier phase, or to the end.
// A clip that has a camera header and an ALE row is thus given once, in phase 0.
void MetadataRows::const_iterator::settle() {
    const State& st = *rows_->state_;
    const auto in_headers = [&](std::string_view n) { return st.headers.contains(n); };
    const auto in_ale = [&](std::string_view n) { return st.ale && st.ale->contains(n); };
    const auto in_csv = [&](std::string_view n) { return st.csv && st.csv->contains(n); };
    for (;;) {
        const std::size_t count = phase_ == 0   ? st.headers.size()
                                  : phase_ == 1 ? (st.ale ? st.ale->size() : 0)
                                  : phase_ == 2 ? (st.csv ? st.csv->size() : 0)
                                  : phase_ == 3 ? st.clips.size()
                                                : st.added.size();
        if (index_ >= count) {
            // Phase 4 with the index at the count is the end position, the same one that end()
            // builds.
            if (phase_ == 4) return;
            ++phase_;
            index_ = 0;
            continue;
        }
        const std::string_view n = name();
        // Added names are not compared with the clips: operator[] adds a name only when no source
        // knows it, the clips included.
        const bool earlier = (phase_ >= 1 && in_headers(n)) || (phase_ >= 2 && in_ale(n)) || (phase_ >= 3 && in_csv(n));
        if (!earlier) return;
        ++index_;
    }
}

// Returns the pair by value, merged on the spot and not kept, so changing it does not change the
// rows; operator[] is there for that.
MetadataRows::const_iterator::value_type MetadataRows::const_iterator::operator*() const {
    const std::string_view n = name();
    return {std::string(n), rows_->merged(n)};
}

MetadataRows::const_iterator& MetadataRows::const_iterator::operator++() {
    ++index_;
    settle();
    return *this;
}

MetadataRows::const_iterator MetadataRows::begin() const {
    return {this, 0, 0};
}

MetadataRows::const_iterator MetadataRows::end() const {
    // The end moves when a name is added, so an end iterator taken before that must not be used
    // afterwards.
    return {this, 4, state_->added.size()};
}

namespace {

// The clips' metadata rows, given the clips already listed (luts needs both).
MetadataRows metadata_of(const DailyOrder& order, const std::vector<fs::path>& videos) {
    RowMap headers;
    std::vector<std::string> clips;
    // Opens the header of each MXF clip, so the cost grows with the number of clips. Clips without
    // header data get no entry here, but their keys are still listed and give them a row.
    for (const auto& video : videos) {
        clips.push_back(clip_key(video));
        TextRow row = ocf_header_metadata(video);
        if (!row.empty()) headers.set(clips.back(), std::move(row));
    }
    std::optional<NamedRows> ale, csv;
    // An ALE or CSV that cannot be parsed throws from here to the caller, unlike a clip header,
    // which is skipped.
    if (order.ale) ale = parse_ale(*order.ale).by_name();
    if (order.metadata_csv) csv = parse_metadata_csv(*order.metadata_csv);
    return make_metadata_rows(std::move(headers), std::move(ale), std::move(csv), clips, order.shoot_day);
}

}  // namespace

const base::OrderedMap<std::string>& default_metadata_map() {
    // Each pair goes from the clip's field to the metadata column that fills it. A metadata_map in
    // the order replaces the whole table.
    static const base::OrderedMap<std::string> map = {
        {"Scene", "Scene"},    {"Take", "Take"},          {"Shot", "Shot"},      {"Shoot Day", "Shoot Day"},
        {"Comments", "Notes"}, {"Camera Type", "Camera"}, {"Lens Type", "Lens"},
    };
    return map;
}

Json default_audio_sync() {
    // The 10 frames are repeated in accuracy_frames() as the fallback; the two have to stay equal.
    return Json{{"mode", "timecode"}, {"accuracy_frames", 10}};
}

// Lists the regular files below a folder whose extension is in the list, which must be lower-case
// with the dot. An unset or missing folder gives an empty list and no error, so optional folders
// need no check by the caller.
std::vector<fs::path> media_listing(const std::optional<fs::path>& folder, const std::vector<std::string>& extensions) {
    std::vector<fs::path> out;
    if (!is_folder(folder)) return out;
    base::walk(*folder, {.follow_links = true, .follow_links_depth = 0}, [&](base::WalkFolder& f) {
        // The render job hands names to Resolve as text: one that is not UTF-8 would fail the day.
        std::erase_if(f.folders, [](const std::string& name) { return base::name_fault(name).has_value(); });
        // In a folder named like a RED clip only the .r3d files count; a .mov lying beside them
        // would otherwise be listed as a clip of its own.
        const bool red_clip = base::ascii_lower(f.path.filename().string()).ends_with(".rdc");
        for (const auto& name : f.files) {
            if (base::name_fault(name)) continue;
            const std::string ext = base::ascii_lower(base::split_ext(name).second);
            if (!has_extension(extensions, ext)) continue;
            if (red_clip && ext != ".r3d") continue;
            // A FIFO under a clip's name would hold every prober of the day until its time limit.
            std::error_code ec;
            if (!fs::is_regular_file(f.path / name, ec)) continue;
            out.push_back(f.path / name);
        }
    });
    return out;
}

// Stops with base::Error at the first field of the wrong shape and does not check whether the
// named files and folders exist, which is left to validate. Fields that serve as the default of
// others are read before them.
DailyOrder DailyOrder::load(const fs::path& path) {
    const OrderReader reader(path);
    const Json data = reader.read();
    DailyOrder order;
    order.project = reader.required_text(data, "project", "project");
    order.shoot_day = reader.required_text(data, "shoot_day", "shoot_day");
    order.ocf_dir = reader.required_path(data, "ocf_dir", "ocf_dir");
    // Looked up with contains, so an explicit null is refused as no list, while an absent key
    // leaves the order without outputs for validate to report.
    if (const Json* outputs = data.contains("outputs") ? &data.at("outputs") : nullptr) {
        if (!outputs->is_array()) reader.fail(fmt::format("`outputs` no es una lista: {}", base::dump_json(*outputs)));
        for (std::size_t i = 0; i < outputs->size(); ++i)
            order.outputs.push_back(read_output(reader, (*outputs)[i], i));
    }
    order.project_code = reader.text(data, "project_code", "project_code");
    if (order.project_code.empty()) order.project_code = order.project;
    // Absent, null and empty text keep the default. Any other value is taken as it stands, even a
    // number, so that validate can show it in its message.
    if (const Json* look = base::find_member(data, "look_mode");
        look && !(look->is_string() && look->get<std::string>().empty()))
        order.look_mode = *look;
    order.source_timecode = reader.boolean(data, "source_timecode", true);
    order.audio_dir = reader.path(data, "audio_dir", "audio_dir");
    order.template_drp = reader.path(data, "template_drp", "template_drp");
    order.timeline_name = reader.text(data, "timeline_name", "timeline_name");
    // Needs project and shoot_day, both read above.
    if (order.timeline_name.empty()) order.timeline_name = order.project + " · " + order.shoot_day;
    order.metadata_csv = reader.path(data, "metadata_csv", "metadata_csv");
    order.ale = reader.path(data, "ale", "ale");
    order.cdl_dir = reader.path(data, "cdl_dir", "cdl_dir");
    order.lut = reader.path(data, "lut", "lut");
    order.lut_dir = reader.path(data, "lut_dir", "lut_dir");
    order.mask_ratio = reader.real(data, "mask_ratio", "mask_ratio");
    // A ratio of 0 means no mask and is stored as unset, so later code has a single case to test.
    if (order.mask_ratio && *order.mask_ratio == 0) order.mask_ratio.reset();
    // The object replaces the defaults whole and is not merged: an order that gives only a mode
    // has no accuracy_frames, and accuracy_frames() then answers 10.
    if (auto sync = reader.object(data, "audio_sync"); sync && !sync->empty()) order.audio_sync = std::move(*sync);
    if (auto settings = reader.object(data, "project_settings")) order.project_settings = std::move(*settings);
    // An empty object keeps the default map; one with entries replaces it, so fields it does not
    // name are no longer filled.
    if (auto map = reader.object(data, "metadata_map"); map && !map->empty()) {
        order.metadata_map.clear();
        for (const auto& [field, column] : map->items()) {
            if (!column.is_string())
                reader.fail(fmt::format("`metadata_map.{}` no es un texto: {}", field, base::dump_json(column)));
            order.metadata_map.set(field, column.get<std::string>());
        }
    }
    if (auto manifest = reader.path(data, "manifest_path", "manifest_path"))
        order.manifest_path = *manifest;
    else
        order.manifest_path = reader.base() / "manifest.json";
    if (auto engine = reader.object(data, "flapi")) {
        // The preset path is resolved against the order's folder and written back, as the engine
        // settings are passed on as JSON and their reader would not know that folder.
        if (auto presets = reader.path(*engine, "render_presets_json", "flapi.render_presets_json"))
            (*engine)["render_presets_json"] = presets->string();
        order.engine = std::move(*engine);
    }
    order.resume = reader.boolean(data, "resume", false);
    order.sync_fixes = reader.path(data, "sync_fixes", "sync_fixes");
    return order;
}

// Gathers problems as texts and goes on, so one run shows them all; an empty list means that none
// was found. An exception on the way becomes the last entry, and the checks after it are not made.
std::vector<std::string> DailyOrder::validate() const {
    std::vector<std::string> problems;
    try {
        const auto missing = [](std::string_view key, const fs::path& path) {
            return i18n::tr("{key} no existe: {path}", "{key} does not exist: {path}",
                            {{"key", key}, {"path", path.string()}});
        };
        if (!is_folder(ocf_dir))
            problems.push_back(missing("ocf_dir", ocf_dir));
        else if (video_files().empty())
            problems.push_back(i18n::tr("ocf_dir sin archivos de video: {path}", "ocf_dir has no video files: {path}",
                                        {{"path", ocf_dir.string()}}));
        if (audio_dir && !is_folder(audio_dir)) problems.push_back(missing("audio_dir", *audio_dir));
        const std::pair<const char*, const std::optional<fs::path>*> files[] = {
            {"template_drp", &template_drp}, {"metadata_csv", &metadata_csv}, {"ale", &ale}, {"lut", &lut}};
        for (const auto& [key, value] : files)
            if (*value && !is_file(**value)) problems.push_back(missing(key, **value));
        if (cdl_dir && !is_folder(cdl_dir)) problems.push_back(missing("cdl_dir", *cdl_dir));
        if (outputs.empty()) problems.push_back(i18n::tr("la orden no tiene outputs", "the order has no outputs"));
        for (const auto& output : outputs) {
            // A preset is enough by itself; without one, format and codec are both needed.
            if (output.preset.empty() && (output.format.empty() || output.codec.empty()))
                problems.push_back(i18n::tr("output {label}: necesita `preset` o `format` + `codec`",
                                            "output {label}: needs `preset` or `format` + `codec`",
                                            {{"label", output.label.empty() ? "?" : output.label}}));
        }
        // Delivery folders are the labels upper-cased: two outputs in one folder would delete
        // each other's renders as orphans.
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const std::string folder = base::ascii_upper(outputs[i].label);
            // Outputs without a label are not compared with each other.
            if (folder.empty()) continue;
            for (std::size_t j = i + 1; j < outputs.size(); ++j)
                if (base::ascii_upper(outputs[j].label) == folder)
                    problems.push_back(i18n::tr("dos outputs comparten la carpeta {folder}",
                                                "two outputs share the folder {folder}", {{"folder", folder}}));
        }
        if (!one_of(&look_mode, LOOK_MODES))
            problems.push_back(i18n::tr("look_mode inválido: {value}", "look_mode is not valid: {value}",
                                        {{"value", shown(&look_mode)}}));
        // A setting that is no object, or has no mode, leaves a null pointer, which one_of refuses
        // and shown prints as "null".
        const Json* mode = audio_sync.is_object() ? base::find_member(audio_sync, "mode") : nullptr;
        if (!one_of(mode, AUDIO_SYNC_MODES))
            problems.push_back(i18n::tr("audio_sync.mode inválido: {value}", "audio_sync.mode is not valid: {value}",
                                        {{"value", shown(mode)}}));
    } catch (const std::exception& e) {
        problems.push_back(e.what());
    }
    return problems;
}

std::int64_t DailyOrder::accuracy_frames() const {
    const Json* value = audio_sync.is_object() ? base::find_member(audio_sync, "accuracy_frames") : nullptr;
    // Only a JSON integer counts; an absent value, a text or a real such as 12.0 falls back to the
    // default.
    if (value && value->is_number_integer()) return value->get<std::int64_t>();
    return 10;
}

std::vector<fs::path> DailyOrder::video_files() const {
    std::vector<fs::path> out = media_listing(ocf_dir, VIDEO_EXT);
    // Later segments belong to the clip of their first file and would otherwise repeat its key.
    std::erase_if(out, [](const fs::path& p) { return detail::is_r3d_continuation(p); });
    return out;
}

// Lists the day's sound and, as a side effect, stores the files that other_day_wavs picks out in
// audio_other_day. That member is therefore current only after this call, which is why the method
// is not const.
std::vector<fs::path> DailyOrder::audio_files() {
    std::vector<fs::path> out = media_listing(audio_dir, AUDIO_EXT);
    audio_other_day = wav_date::other_day_wavs(out);
    std::erase_if(out, [&](const fs::path& p) { return audio_other_day.contains(p.string()); });
    return out;
}

// Builds the grades from the weakest source to the strongest: ALE rows first, then the files of
// cdl_dir, which replace an entry of the same name. Last, a clip without a grade takes that of an
// entry whose name starts its own.
CdlMap DailyOrder::cdls(const base::LogSink& warn) const {
    CdlMap out;
    if (ale) out = cdls_from_ale(parse_ale(*ale), warn);
    for (const auto& file : media_listing(cdl_dir, CDL_EXT))
        for (const auto& [key, cdl] : parse_cdl_xml(file)) out.set(key, cdl);
    for (const auto& video : video_files()) {
        const std::string key = clip_key(video);
        if (out.contains(key)) continue;
        std::optional<CDL> alias;
        for (const auto& [name, cdl] : out) {
            // The character after the shared start has to be "_": a grade "A001C003" fits clip
            // "A001C003_240101", while "A001C00" does not fit "A001C003".
            if (!name.empty() && key.size() > name.size() && key.starts_with(name) && key[name.size()] == '_') {
                alias = cdl;
                break;
            }
        }
        // Set only after the loop, since adding to the map while it is being walked could
        // invalidate the iteration.
        if (alias) out.set(key, std::move(*alias));
    }
    return out;
}

// Assigns LUTs from general to specific, each step overriding the one before: the order's single
// LUT for all clips, then a file named like the clip's scene, then a file named like the clip.
LutMap DailyOrder::luts() const {
    const std::vector<fs::path> videos = video_files();
    LutMap out;
    if (lut)
        for (const auto& video : videos) out.set(clip_key(video), *lut);
    const std::vector<fs::path> files = media_listing(lut_dir, SIDECAR_LUT_EXT);
    // Returns before the metadata is read, as scenes matter only when there are LUT files to match
    // them with.
    if (files.empty()) return out;
    base::OrderedMap<fs::path> by_name;
    for (const auto& file : files) by_name.set(base::split_ext(file.filename().string()).first, file);
    const MetadataRows meta = metadata_of(*this, videos);
    for (const auto& video : videos) {
        const std::string key = clip_key(video);
        const TextRow* row = meta.find(key);
        const std::string scene = row ? row->get("Scene") : std::string();
        if (!scene.empty())
            if (const fs::path* by_scene = by_name.find(scene)) out.set(key, *by_scene);
        for (const auto& [name, file] : by_name) {
            // Matches the whole key or a start of it that ends before a "_", as for the grades.
            // The first fitting file in listing order decides.
            if (name == key ||
                (!name.empty() && key.size() > name.size() && key.starts_with(name) && key[name.size()] == '_')) {
                out.set(key, file);
                break;
            }
        }
    }
    return out;
}

// Merges the camera reports among the CSV files of the OCF folder; files that are no report add
// nothing. If walking or merging fails, what was gathered until then is returned.
RowMap DailyOrder::camera_report() const {
    RowMap out;
    try {
        for (const auto& csv : media_listing(ocf_dir, {".csv"})) {
            for (const auto& [prefix, row] : parse_camera_report(csv)) {
                const TextRow* existing = out.find(prefix);
                if (!existing) {
                    out.set(prefix, row);
                    continue;
                }
                // The same rule as within one report: a verified row stands against an unverified
                // one, otherwise the later file wins.
                const bool keep = !existing->get("Verified").empty() && row.get("Verified").empty();
                // Copied and not referenced, because the entry it comes from is overwritten below.
                TextRow winner = keep ? *existing : row;
                const TextRow& other = keep ? row : *existing;
                // A report without a Lens or Notes column (the node's verified scene and take CSV)
                // decides scene and take, not the lens the camera report gave.
                for (const char* column : {"Lens", "Notes"})
                    if (winner.get(column).empty()) winner.set(column, other.get(column));
                out.set(prefix, std::move(winner));
            }
        }
    } catch (const std::exception&) {
    }
    return out;
}

// Returns the takes of the first CSV that has some, with the order's own metadata CSV asked before
// those in the OCF folder. Reports are not merged, so a second one is not read once the first has
// given rows.
std::vector<TextRow> DailyOrder::sound_report() const {
    try {
        std::vector<fs::path> candidates;
        if (metadata_csv) candidates.push_back(*metadata_csv);
        for (const auto& csv : media_listing(ocf_dir, {".csv"})) candidates.push_back(csv);
        for (const auto& candidate : candidates)
            if (auto rows = parse_sound_report(candidate); !rows.empty()) return rows;
    } catch (const std::exception&) {
    }
    return {};
}

MetadataRows DailyOrder::metadata() const {
    // Lists the clips and parses the sidecars anew each time, so a caller that needs several rows
    // should keep the result.
    return metadata_of(*this, video_files());
}

// Names the ALE files in the OCF folder that the order does not use. Without an ALE in the order
// there is nothing to compare with, and the list stays empty.
std::vector<std::string> DailyOrder::ales_passed_over() const {
    std::vector<std::string> lines;
    if (!ale) return lines;
    // Both sides are normalised before they are compared, so "ocf/./day.ale" is recognised as the
    // same file as "ocf/day.ale".
    const fs::path read = ale->lexically_normal();
    const auto shown = [&](const fs::path& path) {
        // Files inside the OCF folder are shown relative to it; one outside, or on another root,
        // keeps its full path.
        const fs::path inside = path.lexically_relative(ocf_dir.lexically_normal());
        return inside.empty() || *inside.begin() == ".." ? path.string() : inside.string();
    };
    try {
        for (const auto& file : ale_files(ocf_dir)) {
            if (file.lexically_normal() == read) continue;
            lines.push_back(i18n::tr("ALE {file} no se lee: solo cuenta {first}",
                                     "ALE {file} is not read: only {first} counts",
                                     {{"file", shown(file.lexically_normal())}, {"first", shown(read)}}));
        }
    } catch (const std::exception&) {
        // A folder that cannot be walked holds nothing to name; the readers say what failed.
    }
    return lines;
}

}  // namespace qz::node::order
