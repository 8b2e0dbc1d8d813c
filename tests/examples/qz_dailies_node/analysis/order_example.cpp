// order.hpp's usage example as the header shows it: a clip's key and delivered name, and a CDL
// file's grades.
#include "qz_dailies_node/analysis/order.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace qz::node::order::examples {

void names(const std::filesystem::path& path, const std::function<void(const std::string&, const TextRow&)>& grade) {
#include "qz_dailies_node/analysis/order.hpp.example"
}

}  // namespace qz::node::order::examples
