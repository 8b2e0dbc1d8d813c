// day_checks.hpp's usage example as the header shows it: the steps every day check shares, at once or one by one.
#include "qz_dailies_node/analysis/day_checks.hpp"

#include "qz_dailies_node/analysis/scene_take.hpp"

#include <functional>

namespace qz::node::day_checks::examples {

void example(const std::function<void(const scene_take::Resolution&)>& use) {
#include "qz_dailies_node/analysis/day_checks.hpp.example"
}

}  // namespace qz::node::day_checks::examples
