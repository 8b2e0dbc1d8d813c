/*
 * Checks how bytes become UTF-8 text under the three error modes: replace puts U+FFFD for what is
 * bad, ignore drops it, strict throws. The same rules are then followed through whole files, with
 * and without a byte order mark, and through the reader that hands a file over in pieces, whose
 * joined output and error text must equal those of the whole read. Latin-1 decoding and line
 * splitting are tested on short strings.
 */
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
    // A sequence that begins well and is cut short gives one mark: E2 82 before "b" is one. Bytes
    // that cannot form a valid sequence get one each, so C0 AF gives two and ED A0 80 three.
    // Literals are split before "b" because it would count as a further hex digit.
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
        // Text that replace leaves unchanged was valid, so strict has to return it; the other rows
        // have to throw.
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
        // Positions count from zero: "abc" fills 0 to 2, so the bad byte is at 3.
        EXPECT_STREQ(e.what(), "no es texto UTF-8 (byte 0xff en la posición 3)");
    }
}

TEST(TextDecode, ByteOrderMarkAndFiles) {
    EXPECT_EQ(strip_bom("\xEF\xBB\xBFScene"), "Scene");
    EXPECT_EQ(strip_bom("Scene"), "Scene");
    // Two of the mark's three bytes are not a mark and stay.
    EXPECT_EQ(strip_bom("\xEF\xBB"), "\xEF\xBB");
    test::TempDir dir;
    const auto file = test::write_file(dir / "a.csv", "\xEF\xBB\xBFna\xEFve");
    EXPECT_EQ(read_text_file(file, DecodeErrors::ignore), "nave");
    // The last argument set to false keeps the mark; the bad byte is dropped all the same.
    EXPECT_EQ(read_text_file(file, DecodeErrors::ignore, false), "\xEF\xBB\xBFnave");
    EXPECT_THROW(read_text_file(file, DecodeErrors::strict), ValueError);
    EXPECT_THROW(read_text_file(dir / "missing.csv", DecodeErrors::replace), Error);
}

// A file read a piece at a time gives the text read whole, in pieces of about the reader's own
// size whatever its lines: the first piece's cut falls where a CR LF pair and a two-byte
// character meet it, and a line of three pieces and more runs on over them with a two-byte and a
// three-byte character cut by the reads.
TEST(TextDecode, PiecesOfAFile) {
    test::TempDir dir;
    constexpr std::size_t piece = std::size_t(1) << 20;
    std::string bytes = "\xEF\xBB\xBF";
    while (bytes.size() < piece - 40) bytes += "A001C001.mov,12A,caf\xC3\xA9\n";
    // Fills up to byte piece - 1, which is the CR, and puts the LF at byte piece, the first of the
    // next read. The loop above stops at most 18 bytes short of a piece, so the unsigned
    // subtraction cannot wrap.
    bytes += std::string(piece - 1 - bytes.size(), 'x') + "\r\n\xC3\xA9\rlone CR\r";
    // The two bytes of the é land at 2 * piece - 1 and 2 * piece, on either side of the second
    // cut.
    bytes += std::string(2 * piece - 1 - bytes.size(), 'y') + "\xC3\xA9";
    // Two bytes of the three-byte character come before the third cut and one after it.
    bytes += std::string(3 * piece - 2 - bytes.size(), 'y') + "\xE2\x82\xAC" + std::string(piece / 2, 'y') + "\n";
    // These hold the file's first bad bytes, more than three pieces in, so a position counted from
    // the start of a piece would differ from the one in the whole text.
    for (int i = 0; i < 3000; ++i) bytes += "B" + std::to_string(i) + "\t\xE9\r\n";
    bytes += "last line without an end";
    const auto file = test::write_file(dir / "big.ale", bytes);
    for (const DecodeErrors mode : {DecodeErrors::replace, DecodeErrors::ignore}) {
        const std::string whole = read_text_file(file, mode);
        std::string joined;
        std::size_t pieces = 0;
        read_text_pieces(file, mode, [&](std::string_view text) {
            ++pieces;
            joined += text;
            // Also guards the back() below, which needs a non-empty view. ASSERT leaves just this
            // call of the lambda, not the test.
            ASSERT_FALSE(text.empty());
            // The 3 leaves room for the start of a cut character carried over from the read
            // before; a UTF-8 sequence has at most three bytes ahead of its last.
            EXPECT_LE(text.size(), piece + 3);
            if (joined.size() < whole.size()) EXPECT_NE(text.back(), '\r') << "a CR whose LF may follow";
        });
        EXPECT_GE(pieces, 4u);
        EXPECT_EQ(joined, whole);
    }
    // A bad byte past the first piece is named at its place in the whole text.
    std::string whole_error;
    try {
        read_text_file(file, DecodeErrors::strict);
    } catch (const ValueError& e) {
        whole_error = e.what();
    }
    EXPECT_NE(whole_error.find("0xe9"), std::string::npos) << whole_error;
    // Equal messages mean equal positions, so the piecewise reader has to add up the lengths of
    // the pieces already read.
    EXPECT_EQ(test::error_of([&] { read_text_pieces(file, DecodeErrors::strict, [](std::string_view) {}); }),
              whole_error);
    EXPECT_THROW(read_text_pieces(dir / "missing.ale", DecodeErrors::replace, [](std::string_view) {}), Error);
}

TEST(TextDecode, Latin1) {
    // In Latin-1 a byte's value is its code point, so each byte decodes and there is no error mode
    // to choose.
    EXPECT_EQ(decode_latin1("caf\xE9 \xFF"), "café ÿ");
}

TEST(TextDecode, SplitLines) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    };
    // CR LF counts as one end, and a lone LF or CR as one each. "a\n\n\r\nb" has three ends and so
    // four lines, two of them empty; an end at the very end of the text opens no further line.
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
