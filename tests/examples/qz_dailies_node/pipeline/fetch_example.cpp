// fetch.hpp's usage example as the header shows it: a day listed, downloaded and verified against its manifests.
#include "qz_dailies_node/pipeline/fetch.hpp"

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace qz::node::fetch::examples {

void example(s3::Client& s3, const std::filesystem::path& ocf_dir, const Progress& meter, const base::LogSink& log,
             const std::stop_token& stop, const std::function<void(const std::string&)>& fail) {
#include "qz_dailies_node/pipeline/fetch.hpp.example"
}

}  // namespace qz::node::fetch::examples
