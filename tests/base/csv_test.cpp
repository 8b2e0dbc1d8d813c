/*
 * Checks reading and writing of CSV text in both directions. Each reading case goes through
 * parse_csv in one piece and then through CsvParser in two, cut at every position, so the parser's
 * state between feeds is tested along with its grammar. Written rows are read back where they have
 * cells, which ties the quoting rules of the writer to those of the reader. Reading is lenient by
 * default; strict mode turns malformed quoting into a ValueError.
 */
#include "base/csv.hpp"

#include "base/error.hpp"

#include <gtest/gtest.h>

namespace qz::base {
namespace {

TEST(Csv, Reading) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<CsvRow> rows;
    };
    const std::vector<Row> rows = {
        {"empty text", "", {}},
        {"plain", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"no final end", "a,b", {{"a", "b"}}},
        {"lone CR ends rows", "a\rb\r", {{"a"}, {"b"}}},
        {"empty cells", ",a,,\n", {{"", "a", "", ""}}},
        {"blank line is a row without cells", "a\n\nb\n", {{"a"}, {}, {"b"}}},
        {"quoted comma and doubled quote", "\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}},
        {"line ends kept inside quotes", "\"line 1\r\nline 2\",b\n", {{"line 1\r\nline 2", "b"}}},
        {"quote inside an unquoted cell is kept", "a\"b,c\n", {{"a\"b", "c"}}},
        {"text after a closing quote is appended", "\"ab\"cd,e\n", {{"abcd", "e"}}},
        {"open quote runs to the end", "\"abc\ndef", {{"abc\ndef"}}},
        {"quoted empty cell", "\"\"\n", {{""}}},
        {"spaces are kept", " a , b \n", {{" a ", " b "}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_csv(row.text), row.rows);
        // The same rows when the text comes in two pieces, cut anywhere (a CR LF pair included).
        for (std::size_t cut = 0; cut <= row.text.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            std::vector<CsvRow> got;
            CsvParser parser;
            // The handler gets a row it may empty by moving from it, so the parser must not count
            // on its contents after the call.
            const CsvParser::RowHandler keep = [&](CsvRow& r) { got.push_back(std::move(r)); };
            parser.feed(std::string_view(row.text).substr(0, cut), keep);
            parser.feed(std::string_view(row.text).substr(cut), keep);
            // A last row without a line end, or with a quote still open, comes out here. For "a,b"
            // no feed sees an end of row, so leaving this out would lose it.
            parser.finish(keep);
            EXPECT_EQ(got, row.rows);
        }
    }
}

TEST(Csv, StrictRefusesMalformedQuoting) {
    // The same kinds of text that the lenient rows above accept: letters after a closing quote,
    // and a quote that is never closed. A doubled quote is well formed and stays allowed.
    EXPECT_THROW(parse_csv("\"ab\"cd\n", {.strict = true}), ValueError);
    EXPECT_THROW(parse_csv("\"abc", {.strict = true}), ValueError);
    EXPECT_EQ(parse_csv("\"a\"\"b\",c\n", {.strict = true}), (std::vector<CsvRow>{{"a\"b", "c"}}));
}

TEST(Csv, OtherDelimiter) {
    // The delimiter inside quotes is data, so "b;c" stays one cell.
    EXPECT_EQ(parse_csv("a;\"b;c\"\n", {.delimiter = ';'}), (std::vector<CsvRow>{{"a", "b;c"}}));
}

TEST(Csv, TableSkipsBlankRowsAndFindsCells) {
    // The blank line yields no row here, unlike in parse_csv, where it is a row without cells. The
    // last row has one cell under three columns.
    const auto table = parse_csv_table("Name,Scene,Name\n\nA001,12,second\nB002\n");
    EXPECT_EQ(table.header, (CsvRow{"Name", "Scene", "Name"}));
    ASSERT_EQ(table.rows.size(), 2u);
    EXPECT_EQ(table.cell(table.rows[0], "Name"), "second");  // the last column of a repeated name
    EXPECT_EQ(table.cell(table.rows[0], "Scene"), "12");
    EXPECT_EQ(table.cell(table.rows[1], "Scene"), std::nullopt);  // row too short
    EXPECT_EQ(table.cell(table.rows[1], "Take"), std::nullopt);   // no such column
    EXPECT_TRUE(parse_csv_table("").header.empty());
}

TEST(Csv, WritingQuotesOnlyWhatNeedsIt) {
    struct Row {
        const char* name;
        CsvRow cells;
        std::string text;
    };
    // A lone empty cell is quoted because a bare line end would read back as a row without cells.
    // With two or more cells the commas already show that they are there.
    const std::vector<Row> rows = {
        {"plain", {"Scene", "Take"}, "Scene,Take\r\n"},
        {"comma", {"a,b", "c"}, "\"a,b\",c\r\n"},
        {"quote doubled", {"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
        {"line ends", {"l1\nl2", "x\ry"}, "\"l1\nl2\",\"x\ry\"\r\n"},
        {"empty cells stay bare", {"", "a", ""}, ",a,\r\n"},
        {"single empty cell is quoted", {""}, "\"\"\r\n"},
        {"spaces are not quoted", {" a "}, " a \r\n"},
        {"no cells", {}, "\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(format_csv_row(row.cells), row.text);
        if (!row.cells.empty()) {
            EXPECT_EQ(parse_csv(row.text), std::vector<CsvRow>{row.cells});
        }
    }
    // The chosen line end follows every row, the last one included.
    EXPECT_EQ(format_csv({{"a"}, {"b", "c"}}, {.line_end = "\n"}), "a\nb,c\n");
}

}  // namespace
}  // namespace qz::base
