// slate.hpp's usage example as the header shows it: a clip and its sound file measured by the slate, the offset kept
// as a sync rule.
#include "qz_dailies_node/slates/slate.hpp"

#include <filesystem>
#include <string>

namespace qz::node::slate::examples::slate {

void example(const ClipInfo& clip, const WavInfo& wav, const std::string& server, const std::string& token,
             const std::string& project_id, const std::filesystem::path& work, const std::filesystem::path& day) {
#include "qz_dailies_node/slates/slate.hpp.example"
}

}  // namespace qz::node::slate::examples::slate
