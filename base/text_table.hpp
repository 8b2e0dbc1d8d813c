#pragma once
// Rows of texts under shared column names, as the set's tables (ALEs, metadata CSVs) come: a
// million rows cost little more than their text, since every cell lives in one buffer and the
// names once per column list, not once per row. A row reads like a map from column name to text
// in column order; a name repeated among the columns takes the later cell, at the first one's
// place, as a map filled column by column would hold it.
//
//   TextTable table({"Name", "Scene"});
//   table.add_row({"A001C001.mov", "12A"});
//   table[0].get("Scene");                                     // "12A"
//   NamedRows by_clip(table, [](const TextTable::Row& row) { return row.find("Name"); });
//   for (const auto& [name, row] : by_clip) ...

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ordered_map.hpp"

namespace qz::base {

//! An iterator over what an owner gives by index (`Owner::*at`(0), (1), ... below its end).
template <typename Owner, typename Value, Value (Owner::*At)(std::size_t) const>
class IndexIterator {
public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    IndexIterator(const Owner* owner, std::size_t index) : owner_(owner), index_(index) {}
    Value operator*() const { return (owner_->*At)(index_); }
    IndexIterator& operator++() {
        ++index_;
        return *this;
    }
    bool operator==(const IndexIterator& other) const { return index_ == other.index_; }

private:
    const Owner* owner_;
    std::size_t index_;
};

class TextTable {
    struct Columns;
    struct Data;

public:
    //! One row: a view that stays valid while the table (or a copy of it) lives.
    class Row {
    public:
        using Cell = std::pair<std::string_view, std::string_view>;

        //! The distinct column names the row has a cell for.
        std::size_t size() const;
        bool empty() const { return size() == 0; }
        //! The cell of the column, or nullopt when the row has none.
        std::optional<std::string_view> find(std::string_view name) const;
        bool contains(std::string_view name) const { return find(name).has_value(); }
        //! The cell of the column, or `fallback` when the row has none.
        std::string_view get(std::string_view name, std::string_view fallback = {}) const;
        //! The row as a map of its own, in column order.
        OrderedMap<std::string> to_map() const;

        class const_iterator {
        public:
            using value_type = Cell;
            using difference_type = std::ptrdiff_t;
            Cell operator*() const;
            const_iterator& operator++();
            bool operator==(const const_iterator& other) const { return column_ == other.column_; }

        private:
            friend class Row;
            const_iterator(const Row* row, std::size_t column);
            void skip_repeated();
            const Row* row_;
            std::size_t column_;
        };
        const_iterator begin() const { return {this, 0}; }
        const_iterator end() const;

    private:
        friend class TextTable;
        friend class NamedRows;
        Row(const Data* data, std::size_t index);
        std::string_view cell_at(std::size_t column) const;

        const Data* data_;
        const Columns* columns_;
        std::size_t first_cell_;
        std::size_t cells_;
    };

    TextTable();
    explicit TextTable(std::vector<std::string> columns);

    //! The column names of the rows added from now on (those added before keep theirs).
    void set_columns(std::vector<std::string> columns);
    //! Room for this many bytes of cells, so a table read from a file of that size is not
    //! copied as it grows.
    void reserve_text(std::size_t bytes);
    //! The column names rows are added under now.
    const std::vector<std::string>& columns() const;

    //! A row of the first cells' count of columns; cells beyond the columns are dropped.
    //! Throws Error when the table would pass 4 GiB of text.
    void add_row(const std::vector<std::string_view>& cells);
    void add_row(std::initializer_list<std::string_view> cells) { add_row(std::vector<std::string_view>(cells)); }

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    Row operator[](std::size_t index) const;

    using const_iterator = IndexIterator < TextTable, Row, &TextTable::operator[]>;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    friend class NamedRows;
    Data& own();
    std::shared_ptr<Data> data_;
};

//! A table's rows filed under a name each (a clip name), in the order the names were first
//! filed; a later row of the same name takes the earlier one's place.
class NamedRows {
public:
    //! The row's name: a view into one of its own cells (a cell or a part of one), or nullopt
    //! for a row that is not filed.
    using NameOf = std::function<std::optional<std::string_view>(const TextTable::Row& row)>;

    NamedRows() = default;
    //! Throws std::logic_error when `name_of` gives a text that is not inside the row's cells.
    NamedRows(TextTable table, const NameOf& name_of);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::optional<TextTable::Row> find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name).has_value(); }
    //! The row of the name; throws std::out_of_range when there is none.
    TextTable::Row at(std::string_view name) const;
    //! The name and row filed `index`-th (from 0, below size()).
    std::pair<std::string_view, TextTable::Row> entry(std::size_t index) const;

    using const_iterator = IndexIterator<NamedRows, std::pair<std::string_view, TextTable::Row>, &NamedRows::entry>;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, entries_.size()}; }

private:
    struct Entry {
        std::uint32_t row;
        std::uint32_t name_at;  // the name's place in the table's text
        std::uint32_t name_size;
    };
    std::string_view name_of(const Entry& entry) const;
    std::size_t slot_of(std::string_view name) const;

    TextTable table_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;  // open addressing: 0 free, else entry index + 1
};

}  // namespace qz::base
