// i18n.hpp's usage example as the header shows it: operator lines in Spanish and English with named values.
#include "qz_dailies_node/analysis/i18n.hpp"

#include <functional>
#include <string>

namespace qz::node::i18n::examples {

void example(const std::function<void(const std::string&)>& log) {
#include "qz_dailies_node/analysis/i18n.hpp.example"
}

}  // namespace qz::node::i18n::examples
