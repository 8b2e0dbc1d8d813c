#include "base/csv.hpp"

#include "base/error.hpp"

#include <fmt/format.h>

namespace qz::base {

std::vector<CsvRow> parse_csv(std::string_view text, const CsvReadOptions& options) {
    enum class State { start_row, start_cell, in_cell, in_quoted, quote_in_quoted };
    std::vector<CsvRow> rows;
    CsvRow row;
    std::string cell;
    State state = State::start_row;
    const char delim = options.delimiter;
    const char quote = options.quote;

    const auto end_cell = [&] {
        row.push_back(std::move(cell));
        cell.clear();
    };
    const auto end_row = [&] {
        rows.push_back(std::move(row));
        row.clear();
    };

    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool line_end = c == '\n' || c == '\r';
        // A CR LF pair is one line end.
        const auto skip_lf = [&] {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        };
        switch (state) {
            case State::start_row:
                if (line_end) {
                    skip_lf();
                    end_row();  // a blank line: a row without cells
                    break;
                }
                [[fallthrough]];
            case State::start_cell:
                if (line_end) {
                    skip_lf();
                    end_cell();
                    end_row();
                    state = State::start_row;
                } else if (c == quote) {
                    state = State::in_quoted;
                } else if (c == delim) {
                    end_cell();
                    state = State::start_cell;
                } else {
                    cell += c;
                    state = State::in_cell;
                }
                break;
            case State::in_cell:
                if (line_end) {
                    skip_lf();
                    end_cell();
                    end_row();
                    state = State::start_row;
                } else if (c == delim) {
                    end_cell();
                    state = State::start_cell;
                } else {
                    cell += c;
                }
                break;
            case State::in_quoted:
                if (c == quote) {
                    state = State::quote_in_quoted;
                } else {
                    cell += c;
                }
                break;
            case State::quote_in_quoted:
                if (c == quote) {
                    cell += quote;
                    state = State::in_quoted;
                } else if (c == delim) {
                    end_cell();
                    state = State::start_cell;
                } else if (line_end) {
                    skip_lf();
                    end_cell();
                    end_row();
                    state = State::start_row;
                } else if (options.strict) {
                    throw ValueError(
                        fmt::format("'{}' expected after '{}' in CSV row {}", delim, quote, rows.size() + 1));
                } else {
                    cell += c;
                    state = State::in_cell;
                }
                break;
        }
    }
    if (state == State::in_quoted && options.strict)
        throw ValueError(fmt::format("unexpected end of data in CSV row {}", rows.size() + 1));
    if (state != State::start_row) {
        end_cell();
        end_row();
    }
    return rows;
}

std::optional<std::string_view> CsvTable::cell(const CsvRow& row, std::string_view column) const {
    for (std::size_t k = header.size(); k-- > 0;) {
        if (header[k] != column) continue;
        if (k >= row.size()) return std::nullopt;
        return std::string_view(row[k]);
    }
    return std::nullopt;
}

CsvTable parse_csv_table(std::string_view text, const CsvReadOptions& options) {
    CsvTable table;
    auto rows = parse_csv(text, options);
    if (rows.empty()) return table;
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
