// text_table.hpp's usage example as the header shows it: a table filled and read, its rows found by clip name.
#include "base/text_table.hpp"

#include <string_view>

namespace qz::base::examples::text_table {

void show(std::string_view name, std::string_view scene);

void example() {
#include "base/text_table.hpp.example"
}

}  // namespace qz::base::examples::text_table
