// ocf.hpp's usage example as the header shows it: a day's objects listed, the server's notices of a download and a
// purge.
#include "qz_dailies_node/pipeline/ocf.hpp"
#include "qz_dailies_node/pipeline/ocf_download.hpp"
#include "qz_dailies_node/pipeline/reports.hpp"

namespace qz::node::ocf::examples {

void notices(s3::Client& s3, std::string_view prefix, std::string_view server, std::string_view token,
             const OcfDownload& got, const reports::PurgeReport& purge, const base::LogSink& log) {
#include "qz_dailies_node/pipeline/ocf.hpp.example"
}

}  // namespace qz::node::ocf::examples
