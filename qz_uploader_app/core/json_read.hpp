#pragma once
// Reading the core's and the server's JSON the way App's models do: missing or null members
// take a default, a text member takes any value's text form, and a member of the wrong kind
// where a number, a list or an object is needed is a TypeError naming the member. The wire
// keeps member order, so everything here is nlohmann::ordered_json.
//
// Text from outside (the core's lines, the server's answers, the update manifest) is parsed by
// json::parse alone: it refuses nesting deeper than the core's own limit before anything is
// built, so every later walk of a value (a dump, a copy, a text form) recurses a bounded depth.

#include <nlohmann/json.hpp>
#include "qz_uploader_app/core/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qz::app {

using Json = nlohmann::ordered_json;

//! A member of the wrong kind; the message names the member and the kind it needed.
class TypeError : public AppError {
public:
    using AppError::AppError;
};

//! Text nested deeper than MAX_JSON_DEPTH: "invalid JSON: nested deeper than 256 levels". A
//! value of a shape App cannot take, so a TypeError too.
class JsonNestingError : public TypeError {
public:
    using TypeError::TypeError;
};

namespace json {

//! The depth of arrays and objects json::parse takes: the core's limit, so both ends of the
//! agent protocol refuse the same lines.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

//! Parses JSON text from outside. Throws JsonNestingError when arrays and objects nest deeper
//! than MAX_JSON_DEPTH (checked before parsing), Json::parse_error when the text is no JSON.
Json parse(std::string_view text);

//! The first `count` characters (code points, never bytes) of UTF-8 text: how refused text from
//! outside is quoted in a message.
std::string firstCharacters(std::string_view text, std::size_t count);

//! The text form of a value: a string unchanged, numbers in ordinary decimal, true/false,
//! "null", and lists and objects as compact JSON.
std::string textOf(const Json& value);

//! The member, or nullptr when `object` is not an object or lacks it.
const Json* member(const Json& object, std::string_view key);
//! The member, or nullptr when it is absent or null.
const Json* given(const Json& object, std::string_view key);

std::string text(const Json& object, std::string_view key, std::string_view fallback = "");
std::optional<std::string> textIfGiven(const Json& object, std::string_view key);
//! A number truncated toward zero; TypeError when the member is not a number.
std::int64_t whole(const Json& object, std::string_view key, std::int64_t fallback = 0);
std::optional<std::int64_t> wholeIfGiven(const Json& object, std::string_view key);
double real(const Json& object, std::string_view key, double fallback = 0.0);
std::optional<double> realIfGiven(const Json& object, std::string_view key);
//! True only for the JSON literal true.
bool flag(const Json& object, std::string_view key);
//! The list (an empty one when absent or null); TypeError when it is another kind.
const Json& list(const Json& object, std::string_view key);
//! Every item's text form.
std::vector<std::string> texts(const Json& object, std::string_view key);
//! Every item as a double; TypeError when an item is not a number.
std::vector<double> numbers(const Json& object, std::string_view key);
//! Only the items that are objects, in order.
std::vector<Json> objects(const Json& object, std::string_view key);
//! The object (an empty one when absent or null); TypeError when it is another kind.
const Json& object(const Json& object, std::string_view key);

//! A value as a number truncated toward zero; TypeError naming `what` when it is not one.
std::int64_t truncate(const Json& value, std::string_view what);

}  // namespace json
}  // namespace qz::app
