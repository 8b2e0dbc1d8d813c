// runner.hpp's usage example as the header shows it: the render job run in this process, or by the operator inside
// Resolve.
#include "qz_dailies_node/render/runner.hpp"

#include <filesystem>

namespace qz::render_job::runner::examples {

void example(const std::filesystem::path& day, const base::LogSink& log) {
#include "qz_dailies_node/render/runner.hpp.example"
}

}  // namespace qz::render_job::runner::examples
