// csv.hpp's usage example as the header shows it: a table read from a report's bytes, a cell by column, rows written.
#include "base/csv.hpp"
#include "base/text_decode.hpp"

#include <functional>
#include <string_view>

namespace qz::base::examples {

void csv_example(std::string_view bytes, const std::function<void(std::string_view)>& use) {
#include "base/csv.hpp.example"
}

}  // namespace qz::base::examples
