// watcher.hpp's usage example as the header shows it: queued days pulled from the server and run in turn.
#include "qz_dailies_node/pipeline/day_pipeline.hpp"
#include "qz_dailies_node/pipeline/watcher.hpp"

#include <stop_token>

namespace qz::node::watcher::examples {

void example(settings::NodeConfig& cfg, const day_pipeline::DayRunner& run_day, const base::LogSink& log,
             const std::stop_token& stop) {
#include "qz_dailies_node/pipeline/watcher.hpp.example"
}

}  // namespace qz::node::watcher::examples
