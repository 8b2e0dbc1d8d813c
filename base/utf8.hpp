#pragma once
// UTF-8 text helpers. Lengths and cuts count code points, never bytes; case mapping and
// trimming are ASCII only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz::base {

//! The sequence starting at text[i]: its length when valid, else the length of the longest
//! prefix of one that is still well-formed (at least 1).
struct Utf8Sequence {
    std::size_t length;
    bool valid;
};
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t i);

//! The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

//! True when the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

//! Appends the code point's UTF-8 bytes; the caller gives a code point (at most U+10FFFF) that
//! is no surrogate.
void append_utf8(std::string& out, std::uint32_t cp);

//! Number of code points (invalid bytes count one each).
std::size_t code_point_count(std::string_view text);

//! The first n code points of the text (the whole text when shorter); never splits a sequence.
std::string cut_code_points(std::string_view text, std::size_t n);

//! A value from outside as a message shows it: its first n code points, followed by "…" when it
//! was longer (a name of 100,000 characters is known by its first words).
std::string shown_cut(std::string_view text, std::size_t n);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

//! The text without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string trim(std::string_view text);
//! The same, as a part of the text given.
std::string_view trim_view(std::string_view text);

//! A message to be followed by more words: trimmed, without its final full stop.
std::string trim_sentence(std::string_view text);

bool starts_with_ci(std::string_view text, std::string_view prefix);

//! Unicode normalisation forms C and D; invalid UTF-8 is returned unchanged.
std::string nfc(std::string_view text);
std::string nfd(std::string_view text);

//! The form in which names that a case-insensitive or normalisation-insensitive volume (exFAT,
//! APFS, HFS+, NTFS) takes for one name are equal: case-folded, then NFC ("C001.mov", "c001.MOV"
//! and a decomposed "é" against a composed one). Names that must stay distinct whatever the
//! file system are compared in this form. Text that is not UTF-8 is only ASCII-lowered.
std::string name_key(std::string_view name);

//! The text as a quoted literal in single quotes, the form error messages use to show a value
//! exactly: backslash and "'" escaped with a backslash, line ends and tabs as \n \r \t, other
//! control characters as \xNN; everything else (UTF-8 included) as it is.
std::string quote_literal(std::string_view text);

//! The text as an operator reads it on one line (a name from a disk in a message): line ends and
//! tabs as \n \r \t, other control characters and bytes that are not UTF-8 as \xNN, everything
//! else as it is.
std::string printable(std::string_view text);

//! The most characters of a text from outside that a message shows.
inline constexpr std::size_t SHOWN_CHARS = 300;
//! A text from outside (a name a server or a peer gave, an object key, another program's
//! message) as a line shows it: its first SHOWN_CHARS characters, "…" when it was longer, and
//! printable() (control characters and bytes that are not UTF-8 quoted).
std::string shown_outside(std::string_view text);

//! An address as it may be printed, logged or handed to a child: the user-info of its authority
//! (a user name and password before "@") replaced by "***" ("http://admin:pw@127.0.0.1:9" ->
//! "http://***@127.0.0.1:9"); an address without one is returned as it is.
std::string hide_user_info(std::string_view address);

}  // namespace qz::base
