/*
 * Pins down the text helpers in base/utf8.hpp with literal inputs and outputs. Most tests walk a
 * table of rows and compare one helper's result with the text expected, with SCOPED_TRACE naming
 * the row that failed. The tests share no state, so a row can be added or moved freely. Bytes that
 * are not valid UTF-8 are written as hex escapes, and several rows show what a helper does with
 * them.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz::base {
namespace {

TEST(Utf8, CutCountsCodePoints) {
    struct Row {
        const char* name;
        std::string text;
        std::size_t n;
        std::string expected;
    };
    // The literal holding \xFF is split in two because b and c are hex digits and would otherwise
    // be read as part of the escape.
    const std::vector<Row> rows = {
        {"ascii", "abcdef", 3, "abc"},
        {"shorter than n", "ab", 10, "ab"},
        {"two-byte letters", "ñandú", 4, "ñand"},
        {"emoji is one point", "a😀b", 2, "a😀"},
        {"zero", "abc", 0, ""},
        {"invalid byte counts one",
         "a\xFF"
         "bc",
         2, "a\xFF"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cut_code_points(row.text, row.n), row.expected);
    }
    // Five letters and one emoji make 6 points, though the text takes 11 bytes.
    EXPECT_EQ(code_point_count("ñandú😀"), 6u);
}

TEST(Utf8, AsciiCaseAndTrim) {
    // Bytes outside ASCII pass through: the capital É stays a capital while T and ABC change.
    EXPECT_EQ(ascii_lower("ÉTé ABC"), "Ét\xC3\xA9 abc");
    EXPECT_EQ(ascii_upper("día"), "DíA");
    EXPECT_EQ(trim(" \t\r\nA B\n "), "A B");
    EXPECT_EQ(trim("   "), "");
    EXPECT_TRUE(starts_with_ci("EN_us", "en"));
    EXPECT_FALSE(starts_with_ci("e", "en"));
}

TEST(Utf8, SanitizeAndNormalise) {
    // 0xC0 can never occur in UTF-8 and 0xAF is a continuation with no lead, so two bad bytes give
    // two U+FFFD marks, not one.
    EXPECT_EQ(sanitize_utf8("ok\xC0\xAFz"), "ok\xEF\xBF\xBD\xEF\xBF\xBDz");
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
    const std::string composed = "Canci\xC3\xB3n";
    const std::string decomposed = "Cancio\xCC\x81n";
    EXPECT_EQ(nfd(composed), decomposed);
    EXPECT_EQ(nfc(decomposed), composed);
}

TEST(Utf8, PrintableKeepsANameOnOneLine) {
    struct Row {
        const char* name;
        std::string text;
        std::string shown;
    };
    // The NUL is appended as a char because a string built from a C literal would stop at it. In
    // the last row \x43 is the letter C, which does not continue the sequence, so the two bytes
    // before it are escaped and C is kept.
    const std::vector<Row> rows = {
        {"plain and UTF-8 kept", "Clips/canción.mov", "Clips/canción.mov"},
        {"line end and tab", "A001C002\nevil\t.mov", "A001C002\\nevil\\t.mov"},
        {"other control", std::string("CTL\x01X") + '\0', "CTL\\x01X\\x00"},
        {"Latin-1 byte", "TOMA_\xf1.mov", "TOMA_\\xf1.mov"},
        {"cut sequence", "A001\xe2\x82\x43", "A001\\xe2\\x82C"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(printable(row.text), row.shown);
    }
}

// The mask runs up to the last "@" before the path or query begins, so "a:p@ss@host" leaves just
// the host. An "@" after the first "/" or "?" of that part hides nothing.
TEST(Utf8, HideUserInfoOfAnAddress) {
    struct Row {
        const char* name;
        const char* address;
        const char* shown;
    };
    const std::vector<Row> rows = {
        {"user and password", "http://admin:pw@127.0.0.1:9", "http://***@127.0.0.1:9"},
        {"user only, with a path", "https://me@s3.example.com/b/k", "https://***@s3.example.com/b/k"},
        {"an \"@\" in the password", "http://a:p@ss@host/x", "http://***@host/x"},
        {"no scheme", "admin:pw@host:9/x", "***@host:9/x"},
        {"an \"@\" only in the path", "https://host/a@b", "https://host/a@b"},
        {"an \"@\" only in the query", "https://host?u=a@b", "https://host?u=a@b"},
        {"an address in the query", "https://host/x?to=http://u:p@b", "https://host/x?to=http://u:p@b"},
        {"none", "http://127.0.0.1:9", "http://127.0.0.1:9"},
        {"empty", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(hide_user_info(row.address), row.shown);
    }
}

TEST(Utf8, QuoteLiteral) {
    struct Row {
        const char* name;
        std::string text;
        std::string quoted;
    };
    const std::vector<Row> rows = {
        {"plain", "01:00:00", "'01:00:00'"},
        {"empty", "", "''"},
        {"single quote", "it's", "'it\\'s'"},
        {"backslash", "a\\b", "'a\\\\b'"},
        {"line ends and tab", "a\tb\r\n", "'a\\tb\\r\\n'"},
        {"other control", std::string("a\x01") + '\0', "'a\\x01\\x00'"},
        {"utf-8 kept", "canción", "'canción'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(quote_literal(row.text), row.quoted);
    }
}

TEST(Utf8, NameKeyTellsNamesAVolumeTakesForOne) {
    struct Row {
        std::string name, a, b;
        bool same;
    };
    const std::vector<Row> rows = {
        {"case", "A001/C001.mov", "a001/c001.MOV", true},
        {"composed and decomposed", "Escena_\xc3\xa9", "Escena_e\xcc\x81", true},
        {"case and normalisation at once", "\xc3\x89QUIPO", "e\xcc\x81quipo", true},
        {"another letter", "A001/C001.mov", "A001/C002.mov", false},
        {"an accent is no case", "Cafe", "Caf\xc3\xa9", false},
        {"not UTF-8, ASCII case only", "A\xff", "a\xff", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The two keys are compared with each other, so these rows leave the form of a key open;
        // the check after the loop fixes it for an ASCII name.
        EXPECT_EQ(name_key(row.a) == name_key(row.b), row.same);
    }
    EXPECT_EQ(name_key("A001_C_20260115"), "a001_c_20260115");
}

}  // namespace
}  // namespace qz::base
