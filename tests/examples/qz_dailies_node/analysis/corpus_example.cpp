// corpus.hpp's usage example as the header shows it: a day captured as a snapshot and its names replayed from it.
#include "qz_dailies_node/analysis/corpus.hpp"

#include "base/json.hpp"

#include <functional>
#include <string>

namespace qz::node::corpus::examples {

void example(const Json& picks, const std::function<void(const std::string&, const Json&)>& show) {
#include "qz_dailies_node/analysis/corpus.hpp.example"
}

}  // namespace qz::node::corpus::examples
