/*
 * Parses JSON text and reads members out of the values under one shared policy. The nesting is
 * bounded before nlohmann builds anything. The readers then look members up through one helper,
 * and those with a default treat an absent member, a null one and a parent that is no object
 * alike. Number, list and object readers check the kind and throw a TypeError naming the member,
 * while the text readers convert whatever they find. Lists and objects are handed out by
 * reference, either into the caller's value or to a static empty one.
 */
#include "qz_uploader_app/core/json_read.hpp"

#include <cmath>
#include <limits>

namespace qz::app::json {
namespace {

// Static because list returns a reference, which would dangle if it pointed at a local empty
// value.
const Json& emptyList() {
    static const Json value = Json::array();
    return value;
}

const Json& emptyObject() {
    static const Json value = Json::object();
    return value;
}

std::string kindOf(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: return "text";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::array: return "a list";
        case Json::value_t::object: return "an object";
        case Json::value_t::null: return "null";
        // Integer, unsigned and floating values all land here, so a message does not tell them
        // apart.
        default: return "a number";
    }
}

[[noreturn]] void wrongKind(std::string_view what, std::string_view needed, const Json& value) {
    throw TypeError("type error: \"" + std::string(what) + "\" must be " + std::string(needed) + ", not " +
                    kindOf(value));
}

}  // namespace

// nlohmann's parser keeps its own stack, but what is done with the value afterwards recurses
// (dump, copy, comparison), so a line of 100,000 "[" would overflow the stack there. Counting
// brackets outside strings is enough: text that is not JSON is refused by the parser anyway.
Json parse(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        // Inside a string brackets are plain text, and an escaped quote does not end it: in "a\"["
        // the bracket is not counted.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The depth is raised before the test, so 256 open brackets pass and the 257th throws.
            if (++depth > MAX_JSON_DEPTH)
                throw JsonNestingError("invalid JSON: nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                                       " levels");
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth is unsigned: lowering it at zero would wrap to a huge number, and the next
            // opening bracket would be misjudged. A stray closing bracket is left for the parser
            // to refuse.
            --depth;
        }
    }
    return Json::parse(text.begin(), text.end());
}

std::string firstCharacters(std::string_view text, std::size_t count) {
    // Counts the bytes that begin a character and cuts before the one numbered count. With "aéb"
    // and count 2, "b" at byte 3 is the third beginning, so the three bytes of "aé" are returned.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A byte that does not continue a sequence begins a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count)
            return std::string(text.substr(0, i));
    }
    return std::string(text);
}

std::string textOf(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    // The pointer leads into the object itself, so it holds only while that object lives and is
    // not changed.
    return it == object.end() ? nullptr : &*it;
}

const Json* given(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && !value->is_null() ? value : nullptr;
}

std::string text(const Json& object, std::string_view key, std::string_view fallback) {
    const Json* value = given(object, key);
    return value ? textOf(*value) : std::string(fallback);
}

std::optional<std::string> textIfGiven(const Json& object, std::string_view key) {
    const Json* value = given(object, key);
    if (!value) return std::nullopt;
    return textOf(*value);
}

std::int64_t truncate(const Json& value, std::string_view what) {
    if (value.is_number_integer()) {
        // An unsigned value above the signed maximum would turn negative in the conversion below,
        // so it is held at the maximum.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        return value.get<std::int64_t>();
    }
    if (!value.is_number()) wrongKind(what, "a number", value);
    const double d = std::trunc(value.get<double>());
    // NaN has to be caught first, as it fails both comparisons below and converting it is
    // undefined. The bounds lie just inside the 64-bit range, about 9.223e18, so the cast sees
    // only values that fit; -2.7 gives -2.
    if (std::isnan(d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

std::int64_t whole(const Json& object, std::string_view key, std::int64_t fallback) {
    const Json* value = given(object, key);
    return value ? truncate(*value, key) : fallback;
}

std::optional<std::int64_t> wholeIfGiven(const Json& object, std::string_view key) {
    const Json* value = given(object, key);
    if (!value) return std::nullopt;
    return truncate(*value, key);
}

double real(const Json& object, std::string_view key, double fallback) {
    return realIfGiven(object, key).value_or(fallback);
}

std::optional<double> realIfGiven(const Json& object, std::string_view key) {
    const Json* value = given(object, key);
    if (!value) return std::nullopt;
    if (!value->is_number()) wrongKind(key, "a number", *value);
    return value->get<double>();
}

bool flag(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    // Any other kind reads as false without an error, so 1 and "true" are both false.
    return value && value->is_boolean() && value->get<bool>();
}

const Json& list(const Json& object, std::string_view key) {
    const Json* value = given(object, key);
    if (!value) return emptyList();
    if (!value->is_array()) wrongKind(key, "a list", *value);
    return *value;
}

std::vector<std::string> texts(const Json& object, std::string_view key) {
    std::vector<std::string> out;
    // Items are not filtered: a null item becomes the text "null".
    for (const auto& item : list(object, key)) out.push_back(textOf(item));
    return out;
}

std::vector<double> numbers(const Json& object, std::string_view key) {
    std::vector<double> out;
    for (const auto& item : list(object, key)) {
        // The brackets in the name show that an item, not the list itself, had the wrong kind.
        if (!item.is_number()) wrongKind(std::string(key) + "[]", "a number", item);
        out.push_back(item.get<double>());
    }
    return out;
}

std::vector<Json> objects(const Json& object, std::string_view key) {
    std::vector<Json> out;
    // Items of other kinds are dropped silently, so the result can be shorter than the list and
    // its indexes need not match.
    for (const auto& item : list(object, key))
        if (item.is_object()) out.push_back(item);
    return out;
}

const Json& object(const Json& object, std::string_view key) {
    const Json* value = given(object, key);
    if (!value) return emptyObject();
    if (!value->is_object()) wrongKind(key, "an object", *value);
    return *value;
}

}  // namespace qz::app::json
