#include "base/text_table.hpp"

#include "base/error.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <stdexcept>

namespace qz::base {

// One column list and what a row's lookups need of it.
struct TextTable::Columns {
    std::vector<std::string> names;
    //! Per column: true where its name is met for the first time.
    std::vector<bool> first;
    //! Per column count n: the distinct names among the first n columns.
    std::vector<std::size_t> distinct;
    //! Per name: its columns, in order.
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_name;

    explicit Columns(std::vector<std::string> list) : names(std::move(list)) {
        distinct.push_back(0);
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto& at = by_name[names[i]];
            first.push_back(at.empty());
            at.push_back(i);
            distinct.push_back(distinct.back() + (first.back() ? 1 : 0));
        }
    }
    Columns(const Columns& other) : Columns(other.names) {}
    Columns& operator=(const Columns&) = delete;

    //! The last column of the name among the first `count`, or nullopt.
    std::optional<std::size_t> last_of(std::string_view name, std::size_t count) const {
        const auto it = by_name.find(name);
        if (it == by_name.end()) return std::nullopt;
        const auto& list = it->second;
        const auto after = std::lower_bound(list.begin(), list.end(), count);
        if (after == list.begin()) return std::nullopt;
        return *(after - 1);
    }
};

namespace {

// Where each cell lies in the table's text, in little more than a byte a cell: a table of a
// hundred million empty cells (a file of commas) would otherwise cost four times its file in
// offsets alone. A cell's length is one byte (LONG for 255 and more: then it is in `long_`), and
// every STRIDE-th cell's start is kept whole, so a cell is found from at most STRIDE - 1 lengths.
// Kept in blocks that never move as they grow, so no doubling holds an old and a new copy.
class CellSpans {
public:
    std::size_t size() const { return lengths_.size(); }

    void push(std::size_t start, std::size_t length) {
        if (lengths_.size() % STRIDE == 0) starts_.push_back(static_cast<std::uint32_t>(start));
        if (length >= LONG) {
            long_.emplace_back(static_cast<std::uint32_t>(lengths_.size()), static_cast<std::uint32_t>(length));
            lengths_.push_back(LONG);
        } else {
            lengths_.push_back(static_cast<std::uint8_t>(length));
        }
    }

    //! The cell's start and length in the text.
    std::pair<std::size_t, std::size_t> span(std::size_t index) const {
        const std::size_t first = index - index % STRIDE;
        std::size_t start = starts_[index / STRIDE];
        for (std::size_t k = first; k < index; ++k) start += length(k);
        return {start, length(index)};
    }

private:
    static constexpr std::size_t STRIDE = 16;
    static constexpr std::uint8_t LONG = 255;

    std::size_t length(std::size_t index) const {
        const std::uint8_t short_length = lengths_[index];
        if (short_length != LONG) return short_length;
        const auto it = std::lower_bound(long_.begin(), long_.end(), index,
                                         [](const auto& entry, std::size_t i) { return entry.first < i; });
        return it->second;
    }

    std::deque<std::uint8_t> lengths_;
    std::deque<std::uint32_t> starts_;
    std::deque<std::pair<std::uint32_t, std::uint32_t>> long_;  // cell index, length; in index order
};

}  // namespace

struct TextTable::Data {
    //! Column lists with the first row each one names, in the order rows met them.
    std::vector<std::pair<std::size_t, std::unique_ptr<Columns>>> columns;
    std::string text;  // every cell, one after the other
    CellSpans cells;
    // Each row's first cell, and one past the last row.
    std::deque<std::uint32_t> row_start;

    Data() : row_start{0} { columns.emplace_back(0, std::make_unique<Columns>(std::vector<std::string>{})); }
    Data(const Data& other) : text(other.text), cells(other.cells), row_start(other.row_start) {
        for (const auto& [from, list] : other.columns) columns.emplace_back(from, std::make_unique<Columns>(*list));
    }

    std::size_t rows() const { return row_start.size() - 1; }
    const Columns& columns_of(std::size_t row) const {
        auto it = std::upper_bound(columns.begin(), columns.end(), row,
                                   [](std::size_t r, const auto& entry) { return r < entry.first; });
        return *(it - 1)->second;
    }
    std::string_view cell(std::size_t index) const {
        const auto [start, length] = cells.span(index);
        return std::string_view(text).substr(start, length);
    }
};

TextTable::Row::Row(const Data* data, std::size_t index)
    : data_(data),
      columns_(&data->columns_of(index)),
      first_cell_(data->row_start[index]),
      cells_(data->row_start[index + 1] - data->row_start[index]) {}

std::string_view TextTable::Row::cell_at(std::size_t column) const {
    return data_->cell(first_cell_ + column);
}

std::size_t TextTable::Row::size() const {
    return columns_->distinct[cells_];
}

std::optional<std::string_view> TextTable::Row::find(std::string_view name) const {
    const auto column = columns_->last_of(name, cells_);
    if (!column) return std::nullopt;
    return cell_at(*column);
}

std::string_view TextTable::Row::get(std::string_view name, std::string_view fallback) const {
    return find(name).value_or(fallback);
}

OrderedMap<std::string> TextTable::Row::to_map() const {
    OrderedMap<std::string> out;
    for (const auto& [name, value] : *this) out.set(name, std::string(value));
    return out;
}

TextTable::Row::const_iterator::const_iterator(const Row* row, std::size_t column) : row_(row), column_(column) {
    skip_repeated();
}

void TextTable::Row::const_iterator::skip_repeated() {
    while (column_ < row_->cells_ && !row_->columns_->first[column_]) ++column_;
}

TextTable::Row::Cell TextTable::Row::const_iterator::operator*() const {
    const std::string_view name = row_->columns_->names[column_];
    return {name, *row_->find(name)};
}

TextTable::Row::const_iterator& TextTable::Row::const_iterator::operator++() {
    ++column_;
    skip_repeated();
    return *this;
}

TextTable::Row::const_iterator TextTable::Row::end() const {
    return {this, cells_};
}

TextTable::TextTable() : data_(std::make_shared<Data>()) {}

TextTable::TextTable(std::vector<std::string> columns) : TextTable() {
    set_columns(std::move(columns));
}

TextTable::Data& TextTable::own() {
    if (data_.use_count() != 1) data_ = std::make_shared<Data>(*data_);
    return *data_;
}

void TextTable::set_columns(std::vector<std::string> columns) {
    Data& d = own();
    auto list = std::make_unique<Columns>(std::move(columns));
    if (d.columns.back().first == d.rows())
        d.columns.back().second = std::move(list);
    else
        d.columns.emplace_back(d.rows(), std::move(list));
}

void TextTable::reserve_text(std::size_t bytes) {
    own().text.reserve(std::min<std::size_t>(bytes, std::numeric_limits<std::uint32_t>::max()));
}

const std::vector<std::string>& TextTable::columns() const {
    return data_->columns.back().second->names;
}

void TextTable::add_row(const std::vector<std::string_view>& cells) {
    Data& d = own();
    const std::size_t count = std::min(cells.size(), columns().size());
    constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) bytes += cells[i].size();
    if (d.text.size() + bytes > most || d.cells.size() + count > most) throw Error("la tabla pasa de 4 GiB de texto");
    for (std::size_t i = 0; i < count; ++i) {
        d.cells.push(d.text.size(), cells[i].size());
        d.text.append(cells[i]);
    }
    d.row_start.push_back(static_cast<std::uint32_t>(d.cells.size()));
}

std::size_t TextTable::size() const {
    return data_->rows();
}

TextTable::Row TextTable::operator[](std::size_t index) const {
    return Row(data_.get(), index);
}

// ---------------------------------------------------------------------------------------------

NamedRows::NamedRows(TextTable table, const NameOf& name_of) : table_(std::move(table)) {
    const std::string_view text = table_.data_->text;
    // Room for every row's name from the start: a table of a million rows is not copied twice.
    entries_.reserve(table_.size());
    std::size_t slots = 16;
    while (slots < table_.size() * 2) slots *= 2;
    slots_.assign(slots, 0);
    const auto grow = [&] {
        std::vector<std::uint32_t> old = std::move(slots_);
        slots_.assign(old.size() * 2, 0);
        for (const std::uint32_t e : old)
            if (e != 0) slots_[slot_of(this->name_of(entries_[e - 1]))] = e;
    };
    for (std::size_t r = 0; r < table_.size(); ++r) {
        const TextTable::Row row = table_[r];
        const auto name = name_of(row);
        if (!name) continue;
        const std::size_t at = name->empty() ? 0 : static_cast<std::size_t>(name->data() - text.data());
        if (!name->empty() && (name->data() < text.data() || at + name->size() > text.size()))
            throw std::logic_error("a row's name must lie in its cells");
        std::uint32_t& slot = slots_[slot_of(*name)];
        if (slot != 0) {
            entries_[slot - 1].row = static_cast<std::uint32_t>(r);
            continue;
        }
        entries_.push_back(Entry{static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(at),
                                 static_cast<std::uint32_t>(name->size())});
        slot = static_cast<std::uint32_t>(entries_.size());
        if (entries_.size() * 2 > slots_.size()) grow();
    }
}

std::string_view NamedRows::name_of(const Entry& entry) const {
    return std::string_view(table_.data_->text).substr(entry.name_at, entry.name_size);
}

// The slot of the name, or the free slot where it would go.
std::size_t NamedRows::slot_of(std::string_view name) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(name)&mask;; i = (i + 1) & mask)
        if (slots_[i] == 0 || name_of(entries_[slots_[i] - 1]) == name) return i;
}

std::optional<TextTable::Row> NamedRows::find(std::string_view name) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t e = slots_[slot_of(name)];
    if (e == 0) return std::nullopt;
    return table_[entries_[e - 1].row];
}

TextTable::Row NamedRows::at(std::string_view name) const {
    if (auto row = find(name)) return *row;
    throw std::out_of_range("no entry " + std::string(name));
}

std::pair<std::string_view, TextTable::Row> NamedRows::entry(std::size_t index) const {
    const Entry& e = entries_[index];
    return {name_of(e), table_[e.row]};
}

}  // namespace qz::base
