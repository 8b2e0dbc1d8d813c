// day_deliveries.hpp's usage example as the header shows it: a run's deliveries made over what the day pipeline holds.
#include "qz_dailies_node/pipeline/day_deliveries.hpp"

#include "qz_dailies_node/pipeline/day_pipeline.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/progress.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"

#include <memory>
#include <optional>

namespace qz::node::day_deliveries::examples::day_deliveries {

void example(settings::NodeConfig& cfg, const day_pipeline::DayRunArgs& args, day_run::DayRun& run,
             progress::ProgressReporter& progress, const std::shared_ptr<s3::Client>& s3, const base::LogSink& log,
             const std::optional<Json>& manifest) {
#include "qz_dailies_node/pipeline/day_deliveries.hpp.example"
}

}  // namespace qz::node::day_deliveries::examples::day_deliveries
