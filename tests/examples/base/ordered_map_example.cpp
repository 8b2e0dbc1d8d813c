// ordered_map.hpp's usage example as the header shows it: a row that keeps its columns in the order first set.
#include <functional>
#include <string>
#include "base/ordered_map.hpp"

namespace qz::base::examples {

void ordered_map_example(const std::function<void(const std::string&, const std::string&)>& use) {
#include "base/ordered_map.hpp.example"
}

}  // namespace qz::base::examples
