#include "base/text_decode.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

namespace qz::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string decode_utf8(std::string_view bytes, DecodeErrors errors) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Sequence s = utf8_sequence_at(bytes, i);
        if (s.valid) {
            out.append(bytes.substr(i, s.length));
        } else if (errors == DecodeErrors::strict) {
            throw ValueError(fmt::format("no es texto UTF-8 (byte 0x{:02x} en la posición {})",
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
    try {
        return decode_utf8(skip_bom ? strip_bom(bytes) : std::string_view(bytes), errors);
    } catch (const ValueError& e) {
        throw ValueError(fmt::format("{}: {}", path.string(), e.what()));
    }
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
