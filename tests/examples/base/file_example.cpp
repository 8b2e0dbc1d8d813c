// file.hpp's usage example as the header shows it: descriptors, whole and positioned reads, the
// part file and the atomic rewrite.
#include "base/file.hpp"

#include <string>

namespace qz::base::examples {

void files(const std::filesystem::path& path, const std::string& dest, const std::filesystem::path& ticket,
           const std::string& json, char* buf, std::size_t n, std::uint64_t offset) {
#include "base/file.hpp.example"
}

}  // namespace qz::base::examples
