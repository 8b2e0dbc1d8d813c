// inspect_ocf.hpp's usage example as the header shows it: an MXF's header read without outside tools.
#include "qz_dailies_node/analysis/inspect_ocf.hpp"

#include "base/json.hpp"

#include <functional>

namespace qz::node::inspect_ocf::examples {

void example(const std::function<void(const Json&)>& use) {
#include "qz_dailies_node/analysis/inspect_ocf.hpp.example"
}

}  // namespace qz::node::inspect_ocf::examples
