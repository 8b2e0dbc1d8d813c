// day_stages.hpp's usage example as the header shows it: the day's sound and reports staged, the camera files released.
#include "qz_dailies_node/pipeline/day_stages.hpp"

#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"

#include <optional>

namespace qz::node::day_stages::examples {

void example(const settings::NodeConfig& cfg, const Json& order_json, day_run::DayRun& run, const base::LogSink& log,
             const std::optional<fetch::RemoteDay>& listed) {
#include "qz_dailies_node/pipeline/day_stages.hpp.example"
}

}  // namespace qz::node::day_stages::examples
