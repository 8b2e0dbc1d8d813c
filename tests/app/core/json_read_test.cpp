// App's one reader of outside JSON: nesting at and past the core's depth limit (brackets
// inside strings do not count), malformed text, and quoting refused text by its first
// characters without cutting one in half.

#include "qz_uploader_app/core/json_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz::app {
namespace {

// Tries json::parse on texts around its depth limit, expecting a value or an exact error text, and
// json::firstCharacters on UTF-8 text. This helper wraps inner in depth pairs of brackets, so an
// inner object adds a level of its own: nested(255, {"a":1}) is 256 deep and still parses.
std::string nested(std::size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonParse, TheCoresDepthLimit) {
    EXPECT_EQ(json::MAX_JSON_DEPTH, 256u);
    struct Row {
        const char* name;
        std::string text;
        std::string error;  // empty: parsed
    };
    const std::vector<Row> rows = {
        {"at the limit", nested(256), ""},
        {"objects and arrays count alike", nested(255, R"({"a":1})"), ""},
        {"one past the limit", nested(257), "invalid JSON: nested deeper than 256 levels"},
        {"an object past the limit", R"({"event":"log","message":)" + nested(100000) + "}",
         "invalid JSON: nested deeper than 256 levels"},
        {"brackets inside a text do not count", R"({"message":")" + std::string(1000, '[') + R"("})", ""},
        {"an escaped quote keeps the text open", R"(["\"[[[[", 1])", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            const Json value = json::parse(row.text);
            EXPECT_EQ(row.error, "") << "parsed";
            EXPECT_FALSE(value.is_discarded());
        } catch (const JsonNestingError& e) {
            EXPECT_EQ(e.what(), row.error);
        }
    }
    EXPECT_THROW(json::parse("{nope"), Json::parse_error);
    // The nesting error must also be catchable as TypeError, so code that handles a wrong shape
    // covers too deep a text as well.
    EXPECT_THROW(json::parse(nested(300000)), TypeError) << "an answer of a shape App cannot take";
}

TEST(FirstCharacters, CutsCharactersNeverBytes) {
    struct Row {
        const char* name;
        std::string text;
        std::size_t count;
        std::string head;
    };
    // The count is in characters: díasXX cut to 3 gives día, which is four bytes because í takes
    // two. The literal with the four-byte character is split after \xAC, since a hex escape would
    // otherwise take the following b and c as more digits.
    const std::vector<Row> rows = {
        {"shorter than the count", "días", 200, "días"},
        {"ASCII", "abcdef", 3, "abc"},
        {"a two-byte character", "díasXX", 3, "día"},
        {"a four-byte character",
         "a\xF0\x9F\x8E\xAC"
         "bc",
         2, "a\xF0\x9F\x8E\xAC"},
        {"none", "abc", 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(json::firstCharacters(row.text, row.count), row.head);
    }
}

}  // namespace
}  // namespace qz::app
