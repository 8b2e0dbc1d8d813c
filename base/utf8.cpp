/*
 * Measures, repairs, normalises, cuts and escapes text whose bytes may not be valid UTF-8.
 * Validity is decided in one place, utf8_sequence_at; the checking, counting, cutting and printing
 * loops reach it through sequence_length, which turns a bad sequence into 0, and those that go on
 * past one step a single byte. Unicode normalisation is left to utf8proc. The functions keep no
 * state between calls, and the display helpers at the end are built from the earlier ones.
 */
#include "base/utf8.hpp"

#include <utf8proc.h>

#include <cstdlib>

namespace qz::base {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not one.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    const Utf8Sequence s = utf8_sequence_at(text, i);
    return s.valid ? s.length : 0;
}

std::string normalize(std::string_view text, utf8proc_option_t options) {
    utf8proc_uint8_t* out = nullptr;
    const auto n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &out, static_cast<utf8proc_option_t>(options | UTF8PROC_STABLE));
    // On an error, such as invalid UTF-8, utf8proc leaves no buffer to free, and the text comes
    // back unchanged.
    if (n < 0) return std::string(text);
    std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    // utf8proc_map allocates the result with malloc and hands it to the caller, hence free and not
    // delete.
    std::free(out);
    return result;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Needs i < text.size(), as the first byte is read unchecked. For a bad sequence, length is the
// run of bytes that could still have begun a character: E2 82 41 gives {2, false}, so a caller
// resumes at 41.
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return {1, true};
    std::size_t len = 0;
    // The second byte's range narrows for some leads: after E0 or F0 a lower one would be an
    // overlong form, after F4 a higher one would pass U+10FFFF. C0, C1 and F5 upwards can start
    // nothing valid.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t k = 1;
    for (; k < len; ++k) {
        // Text that ends inside a character reports the bytes present, so i + length equals the
        // text's size; safe_cut relies on that to hold them back for the next piece.
        if (i + k >= text.size()) return {k, false};
        const unsigned char b = byte(i + k);
        const unsigned char low = k == 1 ? lo : 0x80;
        const unsigned char high = k == 1 ? hi : 0xBF;
        if (b < low || b > high) return {k, false};
    }
    return {len, true};
}

// Puts one U+FFFD per bad byte, where decode_utf8 puts one per bad sequence: E2 82 41 becomes two
// marks and "A" here. Output can outgrow the reserve, since a mark takes three bytes.
std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = sequence_length(text, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Expects a valid code point and does not check it: a surrogate would come out as three bytes that
// is_valid_utf8 refuses. U+20AC takes the third branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const std::size_t len = sequence_length(text, i);
        i += len == 0 ? 1 : len;
    }
    return count;
}

// Steps as code_point_count does, a bad byte counting as one, so the cut never falls inside a
// valid character.
std::string cut_code_points(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        const std::size_t len = sequence_length(text, i);
        i += len == 0 ? 1 : len;
    }
    return std::string(text.substr(0, i));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The result points into the caller's text and lives no longer than it. Only ASCII blanks go; text
// of nothing else gives an empty view.
std::string_view trim_view(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::string trim(std::string_view text) {
    return std::string(trim_view(text));
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

std::string nfc(std::string_view text) {
    return normalize(text, static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE));
}

std::string nfd(std::string_view text) {
    return normalize(text, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE));
}

// Makes names that differ in case or in composed and decomposed accents compare equal: "É" written
// as E plus U+0301 and a single "é" share a key.
std::string name_key(std::string_view name) {
    // normalize would hand invalid text back with its case intact, so such names at least get
    // ASCII folding.
    if (!is_valid_utf8(name)) return ascii_lower(name);
    return normalize(name, static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
}

}  // namespace qz::base

namespace qz::base {

std::string quote_literal(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "'";
    for (const char ch : text) {
        // Unsigned, because a negative char would pass the < 0x20 test and index hex out of range.
        // Bytes from 0x80 up are copied as they are.
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '\'';
    return out;
}

std::string shown_cut(std::string_view text, std::size_t n) {
    std::string cut = cut_code_points(text, n);
    // The cut is a prefix, so fewer bytes means something was dropped; the ellipsis comes on top
    // of the n code points.
    if (cut.size() < text.size()) cut += "…";
    return cut;
}

std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escaped = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = sequence_length(text, i);
        if (len == 0) {
            escaped(c);
            ++i;
            continue;
        }
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F)
            escaped(c);
        else
            out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

std::string trim_sentence(std::string_view text) {
    std::string out = trim(text);
    while (!out.empty() && out.back() == '.') out.pop_back();
    // Dropping the stops can bare a blank: "Done ." becomes "Done " and then "Done".
    return trim(out);
}

std::string shown_outside(std::string_view text) {
    // Cutting comes first so that no escape is split; the escapes can therefore make the result
    // longer than SHOWN_CHARS.
    return printable(shown_cut(text, SHOWN_CHARS));
}

std::string hide_user_info(std::string_view address) {
    const std::size_t first_separator = address.find_first_of("/?#");
    std::size_t start = 0;
    if (const auto scheme = address.find("://"); scheme != std::string_view::npos && scheme < first_separator)
        start = scheme + 3;
    const std::size_t end = address.find_first_of("/?#", start);
    const std::string_view authority =
        address.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(address);
    return std::string(address.substr(0, start)) + "***" + std::string(address.substr(start + at));
}

}  // namespace qz::base
