// text_decode.hpp's usage example as the header shows it: a file from outside read as UTF-8 lines.
#include "base/text_decode.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qz::base::examples {

void example(const std::filesystem::path& path, const std::function<void(std::string_view)>& use,
             const std::function<std::string(const std::filesystem::path&)>& read_file) {
#include "base/text_decode.hpp.example"
}

}  // namespace qz::base::examples
