// unfinished.hpp's usage example as the header shows it: a day recorded as begun while it runs,
// and the days left so taken up again.
#include "qz_dailies_node/pipeline/day_pipeline.hpp"
#include "qz_dailies_node/pipeline/unfinished.hpp"

#include <functional>
#include <string>

namespace qz::node::unfinished::examples {

void example(settings::NodeConfig& cfg, const day_pipeline::DayRunner& run_day, const day_pipeline::DayRunArgs& args,
             const std::function<void(const std::string&, bool)>& take_up) {
#include "qz_dailies_node/pipeline/unfinished.hpp.example"
}

}  // namespace qz::node::unfinished::examples
