// importer.hpp's usage example as the header shows it: a day imported from a shuttle disk.
#include "qz_dailies_node/pipeline/importer.hpp"

#include <stop_token>

namespace qz::node::importer::examples {

void example(settings::NodeConfig& cfg, const base::LogSink& log, const std::stop_token& stop) {
#include "qz_dailies_node/pipeline/importer.hpp.example"
}

}  // namespace qz::node::importer::examples
