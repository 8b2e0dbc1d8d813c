// volume.hpp's usage example as the header shows it: whether a stat stands for a read on an archive's file system.
#include "base/volume.hpp"

#include <filesystem>

namespace qz::base::examples {

void example(const std::filesystem::path& archive) {
#include "base/volume.hpp.example"
}

}  // namespace qz::base::examples
