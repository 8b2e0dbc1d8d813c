// walk.hpp's usage example as the header shows it: a walk that leaves a folder out, and the files under a root.
#include <algorithm>
#include <functional>
#include "base/walk.hpp"

namespace qz::base::examples {

void walk_example(const std::filesystem::path& root, const std::function<void(const std::filesystem::path&)>& use) {
#include "base/walk.hpp.example"
}

}  // namespace qz::base::examples
