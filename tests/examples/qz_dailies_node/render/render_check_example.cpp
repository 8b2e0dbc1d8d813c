// render_check.hpp's usage example as the header shows it: a render measured against what the
// order asks of it before it is trusted.
#include "qz_dailies_node/render/render_check.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace qz::render_job::examples {

void example(const std::filesystem::path& file, const std::function<void(const std::string&)>& render_again) {
#include "qz_dailies_node/render/render_check.hpp.example"
}

}  // namespace qz::render_job::examples
