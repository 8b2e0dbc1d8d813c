/*
 * Checks a table whose rows read like small ordered maps from column name to cell, and an index
 * that finds such rows by a name taken from them. Rows are added against the columns set at that
 * moment, and the tests read them back by iteration, by lookup and as a map. NamedRows is then
 * built over a filled table with a function that picks each row's name or leaves the row out.
 */
#include "base/text_table.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qz::base {
namespace {

using Cells = std::vector<std::pair<std::string, std::string>>;

// Walks the row itself, so names it merges and columns it lacks appear as a reader would meet
// them, and copies the cells into a list whose order counts in the comparison.
Cells cells_of(const TextTable::Row& row) {
    Cells out;
    for (const auto& [name, value] : row) out.emplace_back(name, value);
    return out;
}

TEST(TextTable, RowsReadLikeMapsFilledColumnByColumn) {
    TextTable table({"Name", "Scene", "Name", "Take"});
    // Five cells for four columns: "extra" has no column and is dropped. "Name" occurs twice, so
    // "second" takes the place of "first" and the row has three entries.
    table.add_row({"first", "12", "second", "3", "extra"});
    table.add_row({"only"});
    table.add_row({"a", "b", "c"});
    ASSERT_EQ(table.size(), 3u);
    struct Row {
        const char* name;
        std::size_t row;
        Cells cells;
    };
    for (const Row& r : {Row{"a repeated name takes the later cell at the first one's place",
                             0,
                             {{"Name", "second"}, {"Scene", "12"}, {"Take", "3"}}},
                         Row{"a short row has only its first columns", 1, {{"Name", "only"}}},
                         Row{"cut before the last column", 2, {{"Name", "c"}, {"Scene", "b"}}}}) {
        SCOPED_TRACE(r.name);
        const auto row = table[r.row];
        EXPECT_EQ(cells_of(row), r.cells);
        EXPECT_EQ(row.size(), r.cells.size());
        for (const auto& [name, value] : r.cells) EXPECT_EQ(row.get(name), value);
    }
    // A column the row was too short to reach counts as absent: get gives the fallback and
    // contains says no, although the table has that column.
    EXPECT_EQ(table[1].get("Scene", "?"), "?");
    EXPECT_FALSE(table[1].contains("Scene"));
    EXPECT_EQ(table[0].find("Take"), "3");
    EXPECT_EQ(table[0].find("Lens"), std::nullopt);
    EXPECT_EQ(table[0].to_map(), (OrderedMap<std::string>{{"Name", "second"}, {"Scene", "12"}, {"Take", "3"}}));
}

TEST(TextTable, NewColumnsCountFromTheNextRowAndCopiesStandAlone) {
    TextTable table({"Old"});
    table.add_row({"x"});
    // Taken before the columns change, so it must keep one row and the old heading whatever
    // happens to the original.
    TextTable copy = table;
    table.set_columns({"New", "Other"});
    table.add_row({"y", "z"});
    // The first row still reads under "Old": a row keeps the columns it was added with.
    EXPECT_EQ(cells_of(table[0]), (Cells{{"Old", "x"}}));
    EXPECT_EQ(cells_of(table[1]), (Cells{{"New", "y"}, {"Other", "z"}}));
    EXPECT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy.columns(), std::vector<std::string>{"Old"});
    TextTable none;
    none.add_row({"dropped"});  // no columns yet: an empty row
    EXPECT_TRUE(none[0].empty());
}

TEST(NamedRows, LaterRowsReplaceEarlierOnesInTheirPlace) {
    TextTable rows({"Name", "Scene"});
    rows.add_row({"A001.mov", "1"});
    rows.add_row({"", "no name"});
    rows.add_row({"B001.mov", "2"});
    rows.add_row({"A001.mxf", "3"});
    // The name is a view of the first four bytes of a cell, and nullopt leaves the row out.
    // "A001.mov" and "A001.mxf" both give A001, so the later row's scene 3 replaces 1 while A001
    // stays ahead of B001.
    const NamedRows named(rows, [](const TextTable::Row& row) -> std::optional<std::string_view> {
        const std::string_view name = row.get("Name");
        if (name.empty()) return std::nullopt;
        return name.substr(0, 4);
    });
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& [name, row] : named) seen.emplace_back(name, row.get("Scene"));
    EXPECT_EQ(seen, (Cells{{"A001", "3"}, {"B001", "2"}}));
    EXPECT_EQ(named.at("B001").get("Scene"), "2");
    // Names match whole: the beginning of a filed name finds nothing.
    EXPECT_FALSE(named.contains("A00"));
    EXPECT_THROW(named.at("C001"), std::out_of_range);
    EXPECT_TRUE(NamedRows().empty());
    EXPECT_FALSE(NamedRows().contains("A001"));

    // Many names: the index grows and finds each one.
    TextTable many({"Name"});
    std::vector<std::string> names;
    for (int i = 0; i < 5000; ++i) names.push_back("clip" + std::to_string(i));
    for (const auto& n : names) many.add_row({n});
    const NamedRows all(many, [](const TextTable::Row& row) { return row.find("Name"); });
    ASSERT_EQ(all.size(), names.size());
    // Steps of 499 try eleven names from the first to number 4990, spread over the whole index.
    for (std::size_t i = 0; i < names.size(); i += 499) EXPECT_EQ(all.at(names[i]).get("Name"), names[i]);

    // A name that is not one of the row's cells cannot be filed.
    const std::string elsewhere = "A001";
    // The text is the same "A001" that is filed above, but it lies outside the row's cells, so
    // where the view points decides, not what it says.
    EXPECT_THROW(NamedRows(rows, [&](const TextTable::Row&) { return std::string_view(elsewhere); }), std::logic_error);
}

}  // namespace
}  // namespace qz::base
