#include "base/text_decode.hpp"

#include "base/error.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

namespace qz::base {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(TextDecode, ThreeModes) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string replaced;
        std::string ignored;
    };
    const std::vector<Row> rows = {
        {"valid text is kept", "Canción 😀", "Canción 😀", "Canción 😀"},
        {"stray byte",
         "a\xFF"
         "b",
         "a" + kFFFD + "b", "ab"},
        {"truncated sequence is one replacement",
         "a\xE2\x82"
         "b",
         "a" + kFFFD + "b", "ab"},
        {"overlong form is two", "\xC0\xAF", kFFFD + kFFFD, ""},
        {"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD, ""},
        {"cut at the end", "ok\xF0\x9F\x98", "ok" + kFFFD, "ok"},
        {"latin-1 é", "caf\xE9", "caf" + kFFFD, "caf"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decode_utf8(row.bytes, DecodeErrors::replace), row.replaced);
        EXPECT_EQ(decode_utf8(row.bytes, DecodeErrors::ignore), row.ignored);
        if (row.bytes == row.replaced)
            EXPECT_EQ(decode_utf8(row.bytes, DecodeErrors::strict), row.bytes);
        else
            EXPECT_THROW(decode_utf8(row.bytes, DecodeErrors::strict), ValueError);
    }
}

TEST(TextDecode, StrictNamesTheByteAndPosition) {
    try {
        decode_utf8("abc\xFF", DecodeErrors::strict);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "no es texto UTF-8 (byte 0xff en la posición 3)");
    }
}

TEST(TextDecode, ByteOrderMarkAndFiles) {
    EXPECT_EQ(strip_bom("\xEF\xBB\xBFScene"), "Scene");
    EXPECT_EQ(strip_bom("Scene"), "Scene");
    EXPECT_EQ(strip_bom("\xEF\xBB"), "\xEF\xBB");
    test::TempDir dir;
    const auto file = test::write_file(dir / "a.csv", "\xEF\xBB\xBFna\xEFve");
    EXPECT_EQ(read_text_file(file, DecodeErrors::ignore), "nave");
    EXPECT_EQ(read_text_file(file, DecodeErrors::ignore, false), "\xEF\xBB\xBFnave");
    EXPECT_THROW(read_text_file(file, DecodeErrors::strict), ValueError);
    EXPECT_THROW(read_text_file(dir / "missing.csv", DecodeErrors::replace), Error);
}

TEST(TextDecode, Latin1) {
    EXPECT_EQ(decode_latin1("caf\xE9 \xFF"), "café ÿ");
}

TEST(TextDecode, SplitLines) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"empty", "", {}},
        {"no end", "a", {"a"}},
        {"final end adds nothing", "a\n", {"a"}},
        {"mixed ends", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        {"blank lines stay", "a\n\n\r\nb", {"a", "", "", "b"}},
        {"lone CR then LF is one end", "a\r\n", {"a"}},
        {"LF CR is two ends", "a\n\rb", {"a", "", "b"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(split_lines(row.text), row.lines);
    }
}

}  // namespace
}  // namespace qz::base
