#pragma once
// JSON in the byte forms the system's files and messages use. Member order is part of many
// formats, so every object is an ordered_json; non-ASCII text stays UTF-8, and dumping never
// throws (invalid UTF-8 in a string is replaced by U+FFFD).
//
//   Json j = parse_json(R"({"b": 1, "a": "é"})");
//   dump_json(j, {.indent = 2});                    // pretty, two spaces, members in order
//   dump_json(j, {.sort_keys = true});              // {"a": "é", "b": 1}
//   write_json_atomic("state/report.json", j, {.indent = 2});

#include "base/error.hpp"
#include "base/file.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qz::base {

using Json = nlohmann::ordered_json;

struct DumpOptions {
    //! Spaces per level; nullopt gives one line with ", " and ": " between items.
    std::optional<int> indent;
    //! Members of every object in byte order of their UTF-8 names, at every depth.
    bool sort_keys = false;
    //! Compact one line with no spaces at all (",", ":"); ignored when indent is set.
    bool compact = false;
    //! Non-ASCII characters as \u escapes (surrogate pairs above U+FFFF) instead of UTF-8, for
    //! readers that take ASCII only.
    bool ensure_ascii = false;
};

//! Arrays and objects nested deeper than this are refused by parse_json. Text from outside (server
//! answers, agent lines, tickets, stored files) goes through it, so every walk of a parsed value
//! (dumping, copying, sorting) stays within a bounded depth of recursion.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

//! Text nested deeper than MAX_JSON_DEPTH: "invalid JSON: nested deeper than 256 levels".
class JsonDepthError : public Error {
public:
    using Error::Error;
};

//! Throws JsonDepthError when the text nests arrays and objects deeper than MAX_JSON_DEPTH (for
//! readers that parse with nlohmann's own types). Linear, reads strings as strings.
void check_json_depth(std::string_view text);

//! Parses JSON text; invalid UTF-8 is replaced by U+FFFD first. Throws Error "invalid JSON at
//! line {l}, column {c}: {what}" on malformed text (never quoting the text itself), JsonDepthError (an Error too) for
//! nesting deeper than MAX_JSON_DEPTH.
Json parse_json(std::string_view text);

//! The JSON text in the requested form. Never throws.
std::string dump_json(const Json& value, const DumpOptions& options = {});

//! A copy whose objects, at every depth, have their members in byte order of their names.
Json sort_keys(const Json& value);

//! Reads a whole file as bytes through read_regular_file (base/file.hpp): never waits on a FIFO,
//! refuses anything but a regular file ("{path}: no es un archivo regular") and files past
//! MAX_READ_SIZE. Throws Error naming the file when it cannot be read.
std::string read_file(const std::filesystem::path& path);

//! A whole number from an integer, a real cut toward zero or a decimal-integer text; nullopt for
//! anything else (null included) and for values outside 64 bits.
std::optional<std::int64_t> whole_number(const Json& value);

//! Reads and parses a JSON file. Throws Error naming the file when it cannot be read or parsed.
Json read_json_file(const std::filesystem::path& path);

//! write_file_atomic (base/file.hpp) of dump_json(value, options).
void write_json_atomic(const std::filesystem::path& path, const Json& value, const DumpOptions& options = {});

//! The member as a size: a whole number not below 0 (not a float, not a text); nullopt for
//! anything else, none, or when `object` is not an object.
std::optional<std::uint64_t> size_member(const Json& object, std::string_view key);

//! A file's stamp as records keep it: {"size", "mtime_ns", "ctime_ns", "ino"}.
Json stamp_json(const FileStamp& stamp);
//! The stamp a record keeps; nullopt for another shape.
std::optional<FileStamp> stamp_from(const Json& value);

//! Optional member access: the member's value when the object has it and it is not null.
const Json* find_member(const Json& object, std::string_view key);

//! A copy of the member's value; null when `object` is not an object or lacks the member.
Json member_or_null(const Json& object, std::string_view key);

//! The member when it is a text; empty for any other value, a null or a missing member, and when
//! `object` is not an object.
std::string member_string(const Json& object, std::string_view key);

//! The member as text for a message: a text as it is, any other value in its one-line JSON form;
//! empty for a null or a missing member and when `object` is not an object.
std::string member_text(const Json& object, std::string_view key);

//! The member when it is a list; an empty list for any other value, a null or a missing member,
//! and when `object` is not an object.
Json list_or_empty(const Json& object, std::string_view key);

//! The value when it is a number, else the fallback (also for no value: a null pointer).
double number_or(const Json* value, double fallback);

//! A value read as a yes or no: false, 0, "", [], {}, null and no value (a null pointer) are no.
bool truthy(const Json* value);

}  // namespace qz::base
