/*
 * Pins down the JSON layer: the text forms of dumping, the errors of parsing, file reads and
 * atomic writes, the nesting limit, and the lenient member accessors. Most tests run a table of
 * named rows through one loop, with SCOPED_TRACE naming the failing row. Expected values are whole
 * strings, so a change of spacing, member order or message wording fails a test. File tests work
 * inside a temporary folder of their own.
 */
#include "base/json.hpp"

#include "base/error.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace qz::base {
namespace {

TEST(Json, DumpForms) {
    const Json doc = parse_json(R"({"b": 1, "a": ["x", 2.5, null, true], "c": {"z": "é", "y": {}}, "d": []})");
    struct Row {
        const char* name;
        DumpOptions options;
        std::string expected;
    };
    // Members keep their parsed order unless sort_keys is set, and sorting reaches nested objects:
    // z and y inside c swap as well. Empty containers stay on one line as {} and [] even when an
    // indent is given.
    const std::vector<Row> rows = {
        {"one line keeps member order",
         {},
         R"({"b": 1, "a": ["x", 2.5, null, true], "c": {"z": "é", "y": {}}, "d": []})"},
        {"one line sorted at every depth",
         {.sort_keys = true},
         R"({"a": ["x", 2.5, null, true], "b": 1, "c": {"y": {}, "z": "é"}, "d": []})"},
        {"compact", {.compact = true}, R"({"b":1,"a":["x",2.5,null,true],"c":{"z":"é","y":{}},"d":[]})"},
        {"indent 1",
         {.indent = 1},
         "{\n \"b\": 1,\n \"a\": [\n  \"x\",\n  2.5,\n  null,\n  true\n ],\n \"c\": {\n  \"z\": \"é\",\n  \"y\": {}\n "
         "},\n"
         " \"d\": []\n}"},
        {"indent 2 sorted",
         {.indent = 2, .sort_keys = true},
         "{\n  \"a\": [\n    \"x\",\n    2.5,\n    null,\n    true\n  ],\n  \"b\": 1,\n  \"c\": {\n    \"y\": {},\n"
         "    \"z\": \"é\"\n  },\n  \"d\": []\n}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(dump_json(doc, row.options), row.expected);
    }
}

TEST(Json, AsciiOnlyOneLineEscapesNonAscii) {
    const Json doc = parse_json(R"({"lente": "Signature Prime 50 mm · T1.8", "nota": "cámara 🎬", "n": 5.0})");
    // Characters above U+FFFF need two escapes: the film clapper, U+1F3AC, becomes the surrogate
    // pair d83c dfac, while the middle dot and á take one each. The real 5.0 keeps its point, so
    // it still reads back as a real.
    EXPECT_EQ(dump_json(doc, {.ensure_ascii = true}),
              R"({"lente": "Signature Prime 50 mm \u00b7 T1.8", "nota": "c\u00e1mara \ud83c\udfac", "n": 5.0})");
    // Keys are escaped too, and the default stays UTF-8.
    EXPECT_EQ(dump_json(Json{{"año", 1}}, {.ensure_ascii = true}), R"({"a\u00f1o": 1})");
    EXPECT_EQ(dump_json(Json{{"año", 1}}), R"({"año": 1})");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
    Json doc = Json::object();
    // The explicit length 4 covers c, a, f and the lone lead byte C3. Dumping turns that byte into
    // U+FFFD, whose UTF-8 form is EF BF BD.
    doc["name"] = std::string("caf\xC3", 4);  // cut in the middle of é
    EXPECT_EQ(dump_json(doc), "{\"name\": \"caf\xEF\xBF\xBD\"}");
    // The literal is split because a hex escape takes in every hex digit that follows: written
    // together, FF and b would form one oversized escape.
    const Json read = parse_json(
        "{\"n\": \"a\xFF"
        "b\"}");
    EXPECT_EQ(read["n"].get<std::string>(),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(Json, MalformedTextIsAnError) {
    EXPECT_THROW(parse_json("{\"a\": "), Error);
    EXPECT_THROW(parse_json(""), Error);
    // Said where and what, in our words, never quoting what was read (a ticket's secret).
    struct Row {
        const char* name;
        std::string text;
        std::string error;
    };
    // Columns count from 1. In the first row the opening brace is column 1 and the t of the bad
    // literal column 12, so the 3 that breaks it is column 15. The unclosed string ends at column
    // 18 and is reported one past it.
    const std::vector<Row> rows = {
        {"a word", R"({"secret": tru3})", "invalid JSON at line 1, column 15: invalid literal"},
        {"cut short", R"({"secret": "s3cr3t)",
         "invalid JSON at line 1, column 19: invalid string: missing closing quote"},
        {"bytes that are not UTF-8 first", "\xff{}", "invalid JSON at line 1, column 2: bytes that are not UTF-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            parse_json(row.text);
            // Without this line a text that parsed would pass the row silently, since the
            // expectations sit in the handler.
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), row.error);
            EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos);
            // The parsing library starts its own messages with this prefix, so finding it would
            // mean they had leaked through.
            EXPECT_EQ(std::string(e.what()).find("json.exception"), std::string::npos);
        }
    }
}

TEST(Json, ObjectsOfManyMembersKeepTheirOrderAndTheLastValueOfARepeat) {
    // Each member used to be looked up among all before it: 200,000 names took about a minute.
    std::string text = "{";
    // Names count down while values count up, so insertion order differs from sorted order. k5 is
    // written at i = 199994, which is the position checked below.
    for (int i = 0; i < 200000; ++i) text += fmt::format("\"k{}\": {}, ", 199999 - i, i);
    // Adds a repeat of k5 and one new member, giving 200,000 + 1 members. The repeated z sits in
    // an object inside an array, so the rule for repeats is tested below the top level too.
    text += R"("k5": "again", "nested": {"b": 1, "a": [{"z": 0, "y": 1, "z": 2}]}})";
    const Json j = parse_json(text);
    ASSERT_EQ(j.size(), 200001u);
    EXPECT_EQ(j.begin().key(), "k199999");
    EXPECT_EQ(j["k5"], "again") << "a repeated name keeps its first place and takes the last value";
    EXPECT_EQ(std::next(j.begin(), 199994).key(), "k5");
    EXPECT_EQ(dump_json(j["nested"]), R"({"b": 1, "a": [{"z": 2, "y": 1}]})");
    // The same bytes back, member order and all, for a text of no repeats.
    const std::string plain = R"({"b": 1, "a": {"d": [1, {"f": null, "e": true}], "c": "x"}, "": 0.5})";
    EXPECT_EQ(dump_json(parse_json(plain)), plain);
    // Without repeats the result must equal what the library's own parser builds from the same
    // text.
    EXPECT_EQ(parse_json(plain), Json::parse(plain));
}

TEST(Json, NumbersReadBackExactly) {
    // 12345678901234567890 is above the signed 64-bit maximum, about 9.22e18, but fits unsigned 64
    // bits, so it must not turn into a real. 1.0 must not turn into an integer.
    EXPECT_EQ(dump_json(parse_json("[1.0, 0.1, 12345678901234567890, -3]")), "[1.0, 0.1, 12345678901234567890, -3]");
}

TEST(Json, AtomicWriteReplacesAndLeavesNoTemporary) {
    test::TempDir dir;
    const auto path = dir / "report.json";
    write_json_atomic(path, Json{{"v", 1}}, {.indent = 2});
    // The second write goes over an existing file, so it tests replacement and not just creation.
    write_json_atomic(path, Json{{"v", 2}}, {.indent = 2});
    EXPECT_EQ(read_json_file(path)["v"], 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "report.json.tmp"));
}

TEST(Json, AtomicWriteFailureIsAnErrorAndKeepsTheOldFile) {
    test::TempDir dir;
    const auto path = dir / "report.json";
    write_file_atomic(path, "old");
    // A folder where the temporary file should go makes the write fail.
    std::filesystem::create_directory(dir / "report.json.tmp");
    EXPECT_THROW(write_file_atomic(path, "new"), Error);
    EXPECT_EQ(read_file(path), "old");
    // A missing parent folder is reported as an error, not created on the way.
    EXPECT_THROW(write_file_atomic(dir / "missing" / "x.json", "new"), Error);
}

TEST(Json, ReadErrorsNameTheFile) {
    test::TempDir dir;
    try {
        read_json_file(dir / "absent.json");
        // FAIL returns from the test without throwing, so the handler below cannot swallow it.
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("absent.json"), std::string::npos);
    }
    test::write_file(dir / "bad.json", "{nope");
    EXPECT_THROW(read_json_file(dir / "bad.json"), Error);
}

// Wraps inner in depth copies of open and close, so nested(2) is [[1]]. If open holds two
// brackets, each copy adds two levels.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view inner = "1",
                   std::string_view close = "]") {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(Json, NestingIsBoundedWhereverTheTextComesFrom) {
    const std::string too_deep = "invalid JSON: nested deeper than 256 levels";
    struct Row {
        std::string name;
        std::string text;
        std::string error;  // empty: parses
    };
    // The limit is on open levels at one point, not on brackets in total. 128 copies of an object
    // holding an array make exactly 256 levels and parse, while the sibling row opens 401 arrays
    // but is never deeper than 201. The row that is never closed must give the depth error, so the
    // limit is noticed before the missing ends are.
    const std::vector<Row> rows = {
        {"arrays at the limit", nested(256), ""},
        {"arrays one past the limit", nested(257), too_deep},
        {"an agent line 200,000 deep", R"({"cmd": "ping", "id": )" + nested(200000) + "}", too_deep},
        {"objects one past the limit", nested(257, R"({"a": )", "1", "}"), too_deep},
        {"objects and arrays mixed at the limit", nested(128, R"({"a": [)", "1", "]}"), ""},
        {"deep but never closed", std::string(100000, '['), too_deep},
        {"brackets inside strings do not count", R"({"detail": ")" + std::string(1000, '[') + R"("})", ""},
        {"an escaped quote does not end the string", R"({"detail": "say \")" + std::string(1000, '{') + R"(\" twice"})",
         ""},
        {"siblings do not add up", "[" + nested(200) + ", " + nested(200) + "]", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty error marks a row that must parse. It must also survive a dump and a second
        // parse unchanged, and check_json_depth must agree with the parser.
        if (row.error.empty()) {
            Json value;
            EXPECT_NO_THROW(value = parse_json(row.text));
            // What callers do with a value (copy, dump) stays within the stack at this depth.
            const Json copy = value;
            EXPECT_EQ(parse_json(dump_json(copy)), value);
            EXPECT_NO_THROW(check_json_depth(row.text));
            continue;
        }
        try {
            parse_json(row.text);
            // Catching the narrow type matters: another kind of exception would leave the handler
            // unmatched and fail the test.
            ADD_FAILURE() << "parsed";
        } catch (const JsonDepthError& e) {
            EXPECT_EQ(std::string(e.what()), row.error);
        }
        // The depth check alone must refuse the same texts that the parser refuses.
        EXPECT_THROW(check_json_depth(row.text), JsonDepthError);
    }
}

TEST(Json, ADeepFileIsRefusedNamingIt) {
    test::TempDir dir;
    const auto path = test::write_file(dir / "orden.json", nested(5000));
    try {
        read_json_file(path);
        FAIL();
    } catch (const Error& e) {
        // The file path is put in front of the same message that parse_json gives for text in
        // memory.
        EXPECT_EQ(std::string(e.what()), path.string() + ": invalid JSON: nested deeper than 256 levels");
    }
}

TEST(Json, MemberAccessorsReadEveryShapeWithoutThrowing) {
    const Json doc = parse_json(
        R"({"text": "é", "empty": "", "int": 24, "real": 23.976, "yes": true, "nothing": null, "list": [1, "a"],)"
        R"( "object": {"k": "v"}, "zero": 0, "no": false, "none": [], "bare": {}})");
    struct Row {
        const char* name;
        Json object;
        const char* key;
        // The member as it stands, or null when it is missing or the holder is not an object.
        Json or_null;
        // Filled for string members alone; other kinds give an empty string and are not converted.
        std::string string;
        // A string as it is, null or missing as empty, and other kinds in their one-line JSON
        // form, so 24 gives "24".
        std::string text;
        Json list;      // list_or_empty
        // Booleans and numeric-looking text do not count as numbers and give the fallback. No
        // number in the document is -1, so the fallback can't be mistaken for a value read.
        double number;  // number_or(…, -1)
        // False for null, false, zero, empty text, empty containers and missing members; true for
        // the other values in the table.
        bool yes;       // truthy
    };
    // An explicit empty array, because a default Json is null and does not compare equal to [].
    const Json no_list = Json::array();
    const std::vector<Row> rows = {
        {"a text", doc, "text", "é", "é", "é", no_list, -1, true},
        {"an empty text", doc, "empty", "", "", "", no_list, -1, false},
        {"a whole number", doc, "int", 24, "", "24", no_list, 24, true},
        {"a real", doc, "real", 23.976, "", "23.976", no_list, 23.976, true},
        {"zero", doc, "zero", 0, "", "0", no_list, 0, false},
        {"a boolean", doc, "yes", true, "", "true", no_list, -1, true},
        {"false", doc, "no", false, "", "false", no_list, -1, false},
        {"a null member", doc, "nothing", nullptr, "", "", no_list, -1, false},
        {"a list", doc, "list", Json::array({1, "a"}), "", R"([1, "a"])", Json::array({1, "a"}), -1, true},
        {"an empty list", doc, "none", Json::array(), "", "[]", no_list, -1, false},
        {"an object", doc, "object", Json{{"k", "v"}}, "", R"({"k": "v"})", no_list, -1, true},
        {"an empty object", doc, "bare", Json::object(), "", "{}", no_list, -1, false},
        {"a missing member", doc, "absent", nullptr, "", "", no_list, -1, false},
        {"not an object: a list", Json::array({"text"}), "text", nullptr, "", "", no_list, -1, false},
        {"not an object: a text", Json("text"), "text", nullptr, "", "", no_list, -1, false},
        {"not an object: null", Json(nullptr), "text", nullptr, "", "", no_list, -1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(member_or_null(row.object, row.key), row.or_null);
        EXPECT_EQ(member_string(row.object, row.key), row.string);
        EXPECT_EQ(member_text(row.object, row.key), row.text);
        EXPECT_EQ(list_or_empty(row.object, row.key), row.list);
        EXPECT_EQ(number_or(find_member(row.object, row.key), -1), row.number);
        EXPECT_EQ(truthy(find_member(row.object, row.key)), row.yes);
    }
    // A null pointer stands for no value: it is not truthy and gives number_or its fallback.
    EXPECT_FALSE(truthy(nullptr));
    EXPECT_EQ(number_or(nullptr, 7), 7);
}

// size_member accepts integers from 0 up to 18446744073709551615, the unsigned 64-bit maximum. The
// kind matters as well as the value: 2.0 is whole but stored as a real, so it is refused, as is
// the text "24". A refusal is nullopt, which keeps it apart from a true size of zero.
TEST(Json, ASizeMemberIsAWholeNumberNotBelowZero) {
    const Json doc = parse_json(R"({"size": 24, "big": 18446744073709551615, "zero": 0, "minus": -1, "real": 2.0,)"
                                R"( "text": "24", "nothing": null})");
    struct Row {
        const char* name;
        Json object;
        const char* key;
        std::optional<std::uint64_t> size;
    };
    const std::vector<Row> rows = {
        {"a whole number", doc, "size", 24},
        {"past the signed range", doc, "big", 18446744073709551615ull},
        {"zero", doc, "zero", 0},
        {"below zero", doc, "minus", std::nullopt},
        {"a real", doc, "real", std::nullopt},
        {"a text", doc, "text", std::nullopt},
        {"null", doc, "nothing", std::nullopt},
        {"missing", doc, "absent", std::nullopt},
        {"not an object", Json::array({24}), "size", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(size_member(row.object, row.key), row.size);
    }
}

}  // namespace
}  // namespace qz::base
