// resolve_job.hpp's usage example as the header shows it: the day's order rendered in the running Resolve and its
// manifest written.
#include "qz_dailies_node/render/resolve_job.hpp"

#include <filesystem>

namespace qz::render_job::resolve_job::examples {

using order::DailyOrder;

void example(const std::filesystem::path& day) {
#include "qz_dailies_node/render/resolve_job.hpp.example"
}

}  // namespace qz::render_job::resolve_job::examples
