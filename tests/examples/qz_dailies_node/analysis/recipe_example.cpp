// recipe.hpp's usage example as the header shows it: the project's recipe from the server,
// validated, and the day's order built from it and written.
#include "qz_dailies_node/analysis/recipe.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::recipe::examples {

void order(std::string_view server, std::string_view token, const std::filesystem::path& work,
           const std::filesystem::path& day_folder, const std::filesystem::path& kit_dir,
           const std::function<void(const std::vector<std::string>&)>& stop) {
#include "qz_dailies_node/analysis/recipe.hpp.example"
}

}  // namespace qz::node::recipe::examples
