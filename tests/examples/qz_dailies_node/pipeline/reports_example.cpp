// reports.hpp's usage example as the header shows it: the day report of a run, read and written.
#include "qz_dailies_node/pipeline/reports.hpp"

#include "qz_dailies_node/pipeline/day_pipeline.hpp"
#include "qz_dailies_node/pipeline/reports.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace qz::node::reports::examples {

using day_pipeline::run_day;
using settings::put_local_json;

void example(settings::NodeConfig& cfg, const std::filesystem::path& path,
             const std::function<void(const std::string&)>& say) {
#include "qz_dailies_node/pipeline/reports.hpp.example"
}

}  // namespace qz::node::reports::examples
