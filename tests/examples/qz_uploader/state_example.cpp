// state.hpp's usage example as the header shows it: a file's row written, a part recorded, a
// status changed with the parts kept.
#include "qz_uploader/state.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace qz::uploader::state::examples {

void rows(const std::filesystem::path& offload_root, const std::string& prefix, std::int64_t n) {
#include "qz_uploader/state.hpp.example"
}

}  // namespace qz::uploader::state::examples
