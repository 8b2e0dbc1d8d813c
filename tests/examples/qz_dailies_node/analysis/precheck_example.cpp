// precheck.hpp's usage example as the header shows it: a day's media found and checked, its
// summary lines, and the clips probed once.
#include "qz_dailies_node/analysis/precheck.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace qz::node::precheck::examples {

void check(const std::filesystem::path& day, const std::function<void(const std::string&)>& log,
           const std::function<void(const ClipInfo&)>& use) {
#include "qz_dailies_node/analysis/precheck.hpp.example"
}

}  // namespace qz::node::precheck::examples
