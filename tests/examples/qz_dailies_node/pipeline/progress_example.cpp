// progress.hpp's usage example as the header shows it: a phase's progress for the hook and the server.
#include "qz_dailies_node/pipeline/progress.hpp"

namespace qz::node::progress::examples {

void example(settings::NodeConfig& cfg) {
#include "qz_dailies_node/pipeline/progress.hpp.example"
}

}  // namespace qz::node::progress::examples
