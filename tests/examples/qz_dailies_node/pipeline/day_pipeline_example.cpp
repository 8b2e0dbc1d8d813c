// day_pipeline.hpp's usage example as the header shows it: one day run end to end.
#include "qz_dailies_node/pipeline/day_pipeline.hpp"

#include <string>

namespace qz::node::day_pipeline::examples {

using settings::NodeConfig;

void run(const std::string& server, const base::LogSink& log) {
#include "qz_dailies_node/pipeline/day_pipeline.hpp.example"
}

}  // namespace qz::node::day_pipeline::examples
