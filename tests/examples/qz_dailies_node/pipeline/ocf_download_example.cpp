// ocf_download.hpp's usage example as the header shows it: the day's download for the archive,
// and the same step by step.
#include "qz_dailies_node/pipeline/ocf_download.hpp"

namespace qz::node::ocf::examples {

void download(settings::NodeConfig& cfg, s3::Client& s3, std::string_view server, std::string_view token,
              const base::LogSink& log) {
#include "qz_dailies_node/pipeline/ocf_download.hpp.example"
}

}  // namespace qz::node::ocf::examples
