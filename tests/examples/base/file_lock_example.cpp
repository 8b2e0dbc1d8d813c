// file_lock.hpp's usage example as the header shows it: a day folder held by one writer.
#include "base/file_lock.hpp"

namespace qz::base::examples {

void file_lock_example(const std::filesystem::path& folder) {
#include "base/file_lock.hpp.example"
}

}  // namespace qz::base::examples
