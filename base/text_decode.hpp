#pragma once
// Turning bytes read from files and tools into UTF-8 text, in the three ways readers of
// outside files need: refuse bad bytes, replace them, or drop them.
//
//   std::string text = decode_utf8(strip_bom(read_file(path)), DecodeErrors::replace);
//   for (const auto& line : split_lines(text)) use(line);

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::base {

enum class DecodeErrors {
    strict,   //!< an undecodable byte is an error
    replace,  //!< each maximal undecodable sequence becomes U+FFFD (one per sequence, not per byte)
    ignore,   //!< undecodable bytes are dropped
};

//! The bytes as valid UTF-8. In strict mode throws ValueError at the first bad byte
//! ("no es texto UTF-8 (byte 0xff en la posición 3)"; in English, base/language.hpp, "not UTF-8
//! text (byte 0xff at position 3)").
std::string decode_utf8(std::string_view bytes, DecodeErrors errors = DecodeErrors::strict);

//! The bytes without a leading UTF-8 byte-order mark (EF BB BF).
std::string_view strip_bom(std::string_view bytes);

//! Reads a whole file and decodes it; a leading byte-order mark is skipped when `skip_bom`.
//! Throws Error naming the file when it cannot be read, ValueError as decode_utf8 after the
//! file's path and ": ".
std::string read_text_file(const std::filesystem::path& path, DecodeErrors errors, bool skip_bom = true);

//! The same text as read_text_file gives, handed to `visit` a piece at a time (of about 1 MiB)
//! so a reader that keeps less than the file never holds it whole, whatever its lines: each
//! piece is decoded and ends at a character's end, never between a CR and the LF after it; a
//! line may run on over several pieces, so a reader of lines keeps what a piece leaves open.
//! Time and memory are linear in the file. Same errors, the position in a strict error counted
//! from the text's start.
void read_text_pieces(const std::filesystem::path& path, DecodeErrors errors,
                      const std::function<void(std::string_view text)>& visit, bool skip_bom = true);

//! Latin-1 bytes (every byte one code point) as UTF-8.
std::string decode_latin1(std::string_view bytes);

//! Splits at line ends: "\n", "\r\n" or a lone "\r"; the ends are not part of the lines.
//! A final line end does not start another (empty) line; an empty text gives no lines.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace qz::base
