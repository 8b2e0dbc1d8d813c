// wav_date.hpp's usage example as the header shows it: sound files recorded on another day left out.
#include "qz_dailies_node/analysis/wav_date.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qz::node::wav_date::examples {

void example(const std::vector<std::filesystem::path>& wavs, const std::function<void(const std::string&)>& skip) {
#include "qz_dailies_node/analysis/wav_date.hpp.example"
}

}  // namespace qz::node::wav_date::examples
