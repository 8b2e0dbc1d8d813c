// review.hpp's usage example as the header shows it: a delivered day reviewed here and by the server.
#include "qz_dailies_node/analysis/review.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::review::examples {

void example(const Json& resolve, const std::vector<std::string>& errors, const std::filesystem::path& day,
             std::string_view server, std::string_view token, const std::function<void(const std::string&)>& hold,
             const std::function<void(const std::string&)>& log) {
#include "qz_dailies_node/analysis/review.hpp.example"
}

}  // namespace qz::node::review::examples
