// purge.hpp's usage example as the header shows it: the day's purge, and a purge on evidence at
// hand with the server told by the caller.
#include "qz_dailies_node/pipeline/ocf_download.hpp"
#include "qz_dailies_node/pipeline/purge.hpp"

namespace qz::node::ocf::examples {

void purge(const settings::NodeConfig& cfg, s3::Client& s3, const std::filesystem::path& report_path,
           std::string_view server, std::string_view token, const base::LogSink& log) {
#include "qz_dailies_node/pipeline/purge.hpp.example"
}

}  // namespace qz::node::ocf::examples
