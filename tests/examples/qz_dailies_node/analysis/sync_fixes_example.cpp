// sync_fixes.hpp's usage example as the header shows it: the operator's corrections planned and applied to the sound's
// starts.
#include "qz_dailies_node/analysis/sync_fixes.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace qz::node::sync_fixes::examples {

void example(const std::filesystem::path& day, const Extents& clip_spans, const Extents& wav_spans,
             const std::function<void(const std::string&, const std::string&)>& set_start,
             const std::function<std::string(const std::string&)>& tc_of) {
#include "qz_dailies_node/analysis/sync_fixes.hpp.example"
}

}  // namespace qz::node::sync_fixes::examples
