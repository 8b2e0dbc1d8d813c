// scene_take.hpp's usage example as the header shows it: every clip's scene and take resolved, the operator's picks
// applied, the verified table written.
#include "qz_dailies_node/analysis/scene_take.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qz::node::scene_take::examples {

void example(const std::vector<ClipInfo>& clips, const std::vector<WavInfo>& wavs, const precheck::Precheck& precheck,
             const std::vector<std::filesystem::path>& days, const Json& picks, const std::filesystem::path& ocf,
             const std::function<void(const std::string&)>& log) {
#include "qz_dailies_node/analysis/scene_take.hpp.example"
}

}  // namespace qz::node::scene_take::examples
