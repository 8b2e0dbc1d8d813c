#include "base/text_decode.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/language.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

namespace qz::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the bytes as valid UTF-8 to `out`; `offset` is where the bytes begin in the whole text,
// so the position in a strict error is the text's.
void decode_into(std::string& out, std::string_view bytes, DecodeErrors errors, std::uint64_t offset) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Sequence s = utf8_sequence_at(bytes, i);
        if (s.valid) {
            out.append(bytes.substr(i, s.length));
        } else if (errors == DecodeErrors::strict) {
            throw ValueError(fmt::format(fmt::runtime(said("no es texto UTF-8 (byte 0x{:02x} en la posición {})",
                                                           "not UTF-8 text (byte 0x{:02x} at position {})")),
                                         static_cast<unsigned char>(bytes[i]), offset + i));
        } else if (errors == DecodeErrors::replace) {
            out += kReplacement;
        }
        i += s.length;
    }
}

}  // namespace

std::string decode_utf8(std::string_view bytes, DecodeErrors errors) {
    std::string out;
    out.reserve(bytes.size());
    decode_into(out, bytes, errors, 0);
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

namespace {

// Where the bytes can be cut without splitting what only the bytes after them complete: before
// a character whose last bytes have not come yet, and before a CR as the last byte (its LF may
// open the next piece). Only the last few bytes are looked at, so a line of any length costs
// what its bytes cost.
std::size_t safe_cut(std::string_view bytes) {
    std::size_t cut = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const std::size_t at = bytes.size() - back;
        const auto c = static_cast<unsigned char>(bytes[at]);
        if (c >= 0x80 && c <= 0xBF) continue;  // a continuation byte: its lead is further back
        const Utf8Sequence s = utf8_sequence_at(bytes, at);
        if (!s.valid && at + s.length == bytes.size()) cut = at;
        break;
    }
    if (cut > 0 && bytes[cut - 1] == '\r') --cut;
    return cut;
}

}  // namespace

void read_text_pieces(const std::filesystem::path& path, DecodeErrors errors,
                      const std::function<void(std::string_view text)>& visit, bool skip_bom) {
    std::string pending;  // bytes read and not yet decoded: a piece and the few held back before it
    std::string decoded;
    std::uint64_t offset = 0;  // where `pending` begins in the text (after the mark)
    bool started = false;      // the byte-order mark has been looked for
    const auto hand_over = [&](std::size_t count) {
        decoded.clear();
        try {
            decode_into(decoded, std::string_view(pending).substr(0, count), errors, offset);
        } catch (const ValueError& e) {
            throw ValueError(fmt::format("{}: {}", path.string(), e.what()));
        }
        pending.erase(0, count);
        offset += count;
        if (!decoded.empty()) visit(decoded);
    };
    const auto start = [&](bool at_end) {
        if (started || (pending.size() < 3 && !at_end)) return;
        started = true;
        if (skip_bom && strip_bom(pending).size() != pending.size()) pending.erase(0, 3);
    };
    read_regular_file_pieces(path, [&](std::string_view piece) {
        pending.append(piece);
        start(false);
        if (!started) return;
        if (const std::size_t cut = safe_cut(pending); cut > 0) hand_over(cut);
    });
    start(true);
    if (!pending.empty()) hand_over(pending.size());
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
