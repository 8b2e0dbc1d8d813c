#include "base/text_decode.hpp"

#include "base/error.hpp"
#include "base/json.hpp"

#include <fmt/format.h>

namespace qz::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes from text[i] form a valid sequence (`valid` true), or, when they do not,
// how many bytes make up the maximal prefix of one that is still well-formed (at least 1).
struct Sequence {
    std::size_t length;
    bool valid;
};

Sequence sequence_at(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return {1, true};
    std::size_t len = 0;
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
        if (i + k >= text.size()) return {k, false};
        const unsigned char b = byte(i + k);
        const unsigned char low = k == 1 ? lo : 0x80;
        const unsigned char high = k == 1 ? hi : 0xBF;
        if (b < low || b > high) return {k, false};
    }
    return {len, true};
}

}  // namespace

std::string decode_utf8(std::string_view bytes, DecodeErrors errors) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence s = sequence_at(bytes, i);
        if (s.valid) {
            out.append(bytes.substr(i, s.length));
        } else if (errors == DecodeErrors::strict) {
            throw ValueError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}",
                                         static_cast<unsigned char>(bytes[i]), i));
        } else if (errors == DecodeErrors::replace) {
            out += kReplacement;
        }
        i += s.length;
    }
    return out;
}

std::string_view strip_bom(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return bytes;
}

std::string read_text_file(const std::filesystem::path& path, DecodeErrors errors, bool skip_bom) {
    const std::string bytes = read_file(path);
    return decode_utf8(skip_bom ? strip_bom(bytes) : std::string_view(bytes), errors);
}

std::string decode_latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.emplace_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

}  // namespace qz::base
