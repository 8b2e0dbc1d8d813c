#pragma once
// CSV as spreadsheets and recorders export it: comma-separated, cells in double quotes when they
// hold a comma, a quote (doubled inside) or a line end; rows end with LF, CR LF or CR.
//
//   auto table = parse_csv_table(decode_utf8(strip_bom(bytes), DecodeErrors::replace));
//   for (const auto& row : table.rows) if (auto v = table.cell(row, "Scene")) ...
//   std::string out = format_csv({{"Scene", "Take"}, {"12A", "3"}});   // CR LF line ends

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::base {

using CsvRow = std::vector<std::string>;

struct CsvReadOptions {
    char delimiter = ',';
    char quote = '"';
    //! Refuse malformed quoting (text after a closing quote, a quoted cell left open at the end)
    //! with ValueError instead of keeping the characters as they come.
    bool strict = false;
};

//! The rows of the text. Outside quotes a row ends at LF, CR LF or a lone CR; inside quotes
//! line ends are kept as they are. A blank line gives an empty row (no cells), so callers can
//! tell it from a row of one empty cell. Leniently (the default), a quote inside an unquoted
//! cell is kept, text after a closing quote is appended to the cell, and a quoted cell still
//! open at the end of the text ends there.
std::vector<CsvRow> parse_csv(std::string_view text, const CsvReadOptions& options = {});

//! parse_csv a piece at a time, for a text too large to keep whole with its rows: each row is
//! handed over as it ends (the handler may take its cells), so the reader keeps only what it
//! wants. Pieces may be cut anywhere, a CR LF pair between two of them included.
//!
//!   CsvParser parser;
//!   read_text_pieces(path, DecodeErrors::strict, [&](std::string_view t) { parser.feed(t, keep); });
//!   parser.finish(keep);
class CsvParser {
public:
    using RowHandler = std::function<void(CsvRow& row)>;

    explicit CsvParser(CsvReadOptions options = {});

    //! Reads on; every row that ends in the text goes to `handle`.
    void feed(std::string_view text, const RowHandler& handle);
    //! The text has ended: a row still open goes to `handle` (strictly, a quoted cell still open
    //! is a ValueError).
    void finish(const RowHandler& handle);

private:
    enum class State { start_row, start_cell, in_cell, in_quoted, quote_in_quoted };
    void end_cell();
    void end_row(const RowHandler& handle);

    CsvReadOptions options_;
    State state_ = State::start_row;
    bool skip_lf_ = false;
    std::size_t rows_ = 0;
    CsvRow row_;
    std::string cell_;
};

//! A CSV with a header row: `header` is the first row (empty for an empty text) and `rows` the
//! rows after it, blank lines left out.
struct CsvTable {
    CsvRow header;
    std::vector<CsvRow> rows;

    //! The cell of the named column in the row: nullopt when the header has no such column or
    //! the row is too short. With a name repeated in the header the last such column counts.
    std::optional<std::string_view> cell(const CsvRow& row, std::string_view column) const;
};

CsvTable parse_csv_table(std::string_view text, const CsvReadOptions& options = {});

struct CsvWriteOptions {
    char delimiter = ',';
    char quote = '"';
    std::string line_end = "\r\n";
};

//! One row with minimal quoting: a cell is quoted when it holds the delimiter, the quote, CR or
//! LF (quotes inside are doubled), and a row made of one empty cell is written as "" so that it
//! does not read back as a blank line. Ends with the line end.
std::string format_csv_row(const CsvRow& cells, const CsvWriteOptions& options = {});

//! Every row by format_csv_row.
std::string format_csv(const std::vector<CsvRow>& rows, const CsvWriteOptions& options = {});

}  // namespace qz::base
