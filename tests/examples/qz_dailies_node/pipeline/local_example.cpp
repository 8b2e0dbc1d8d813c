// local.hpp's usage example as the header shows it: a run recorded, the unfinished ones offered,
// and the operator's scene picks merged.
#include "qz_dailies_node/pipeline/local.hpp"

#include <filesystem>
#include <functional>

namespace qz::node::local::examples {

void runs(const std::filesystem::path& work, const std::filesystem::path& day_dir,
          const std::function<void(const Json&)>& offer) {
#include "qz_dailies_node/pipeline/local.hpp.example"
}

}  // namespace qz::node::local::examples
