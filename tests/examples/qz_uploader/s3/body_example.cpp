// body.hpp's usage example as the header shows it: a part's bytes from a file or from memory.
#include "qz_uploader/s3/body.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qz::s3::examples {

void example(const std::filesystem::path& path, std::uint64_t n, std::uint64_t part_size, std::uint64_t length,
             std::string_view buffer) {
#include "qz_uploader/s3/body.hpp.example"
}

}  // namespace qz::s3::examples
