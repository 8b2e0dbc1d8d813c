// audio_check.hpp's usage example as the header shows it: the day's sound coverage of its clips and its summary.
#include "qz_dailies_node/analysis/audio_check.hpp"

#include <functional>
#include <string>
#include <vector>

namespace qz::node::audio_check::examples {

void example(const std::vector<Span>& clip_spans, const std::vector<Span>& wav_spans,
             const std::function<void(const Json&)>& use, const std::function<void(const std::string&)>& log) {
#include "qz_dailies_node/analysis/audio_check.hpp.example"
}

}  // namespace qz::node::audio_check::examples
