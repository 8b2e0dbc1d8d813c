/*
 * Turns CSV text into rows of cells, and rows back into text. Reading is a state machine fed one
 * character at a time: characters gather in a cell, cells in a row, and each finished row goes
 * straight to the caller's handler. The parser keeps its state between calls, so pieces must come
 * in order and finish must come last, or a final row without a line end is lost. The whole-text
 * functions run on that same parser.
 */
#include "base/csv.hpp"

#include "base/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace qz::base {

CsvParser::CsvParser(CsvReadOptions options) : options_(options) {}

void CsvParser::end_cell() {
    row_.push_back(std::move(cell_));
    cell_.clear();
}

// The handler may move the cells away, so the row is cleared only after it returns. Blank lines
// count in rows_ too, and the row numbers in errors follow from it.
void CsvParser::end_row(const RowHandler& handle) {
    ++rows_;
    handle(row_);
    row_.clear();
}

void CsvParser::feed(std::string_view text, const RowHandler& handle) {
    const char delim = options_.delimiter;
    const char quote = options_.quote;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A CR LF pair is one line end, also when the two come in different pieces.
        if (std::exchange(skip_lf_, false) && c == '\n') continue;
        const bool line_end = c == '\n' || c == '\r';
        const auto row_ends = [&] {
            skip_lf_ = c == '\r';
            end_cell();
            end_row(handle);
            state_ = State::start_row;
        };
        switch (state_) {
            case State::start_row:
                if (line_end) {
                    skip_lf_ = c == '\r';
                    end_row(handle);  // a blank line: a row without cells
                    break;
                }
                // Only a line end tells the two states apart: after a delimiter it closes an empty
                // cell, so the line a, gives two cells.
                [[fallthrough]];
            case State::start_cell:
                if (line_end) {
                    row_ends();
                } else if (c == quote) {
                    state_ = State::in_quoted;
                } else if (c == delim) {
                    end_cell();
                    state_ = State::start_cell;
                } else {
                    cell_ += c;
                    state_ = State::in_cell;
                }
                break;
            case State::in_cell:
                if (line_end) {
                    row_ends();
                } else if (c == delim) {
                    end_cell();
                    state_ = State::start_cell;
                } else {
                    cell_ += c;
                }
                break;
            case State::in_quoted:
                if (c == quote) {
                    state_ = State::quote_in_quoted;
                } else {
                    cell_ += c;
                }
                break;
            case State::quote_in_quoted:
                // Whether a quote closes the cell shows only at the next character, which may come
                // in a later piece: in "a""b" the second quote is held back and the third adds one
                // quote, giving a"b.
                if (c == quote) {
                    cell_ += quote;
                    state_ = State::in_quoted;
                } else if (c == delim) {
                    end_cell();
                    state_ = State::start_cell;
                } else if (line_end) {
                    row_ends();
                } else if (options_.strict) {
                    throw ValueError(fmt::format("'{}' expected after '{}' in CSV row {}", delim, quote, rows_ + 1));
                } else {
                    // From here on quotes are ordinary characters: "a"b"c gives the cell ab"c.
                    cell_ += c;
                    state_ = State::in_cell;
                }
                break;
        }
    }
}

void CsvParser::finish(const RowHandler& handle) {
    if (state_ == State::in_quoted && options_.strict)
        throw ValueError(fmt::format("unexpected end of data in CSV row {}", rows_ + 1));
    // In start_row no row is open. After a text ending in a, the state is start_cell, so the empty
    // last cell is still added.
    if (state_ != State::start_row) {
        end_cell();
        end_row(handle);
    }
    state_ = State::start_row;
    skip_lf_ = false;
}

std::vector<CsvRow> parse_csv(std::string_view text, const CsvReadOptions& options) {
    std::vector<CsvRow> rows;
    CsvParser parser(options);
    const CsvParser::RowHandler keep = [&](CsvRow& row) { rows.push_back(std::move(row)); };
    parser.feed(text, keep);
    parser.finish(keep);
    return rows;
}

std::optional<std::string_view> CsvTable::cell(const CsvRow& row, std::string_view column) const {
    for (std::size_t k = header.size(); k-- > 0;) {
        if (header[k] != column) continue;
        // An earlier column of the same name is not tried when the row is too short for the last
        // one. The view returned below points into the row's own string, so the row must outlive
        // it.
        if (k >= row.size()) return std::nullopt;
        return std::string_view(row[k]);
    }
    return std::nullopt;
}

CsvTable parse_csv_table(std::string_view text, const CsvReadOptions& options) {
    CsvTable table;
    auto rows = parse_csv(text, options);
    if (rows.empty()) return table;
    // A blank first line is not skipped: it becomes an empty header, in which no column is found.
    table.header = std::move(rows.front());
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (!rows[i].empty()) table.rows.push_back(std::move(rows[i]));
    return table;
}

std::string format_csv_row(const CsvRow& cells, const CsvWriteOptions& options) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out += options.delimiter;
        const std::string& cell = cells[i];
        // The closing NUL ends the set, since find_first_of reads it as a C string.
        const char special[] = {options.delimiter, options.quote, '\r', '\n', '\0'};
        const bool needs_quotes =
            cell.find_first_of(special) != std::string::npos || (cells.size() == 1 && cell.empty());
        if (!needs_quotes) {
            out += cell;
            continue;
        }
        out += options.quote;
        for (const char c : cell) {
            if (c == options.quote) out += options.quote;
            out += c;
        }
        out += options.quote;
    }
    out += options.line_end;
    return out;
}

std::string format_csv(const std::vector<CsvRow>& rows, const CsvWriteOptions& options) {
    std::string out;
    for (const auto& row : rows) out += format_csv_row(row, options);
    return out;
}

}  // namespace qz::base
