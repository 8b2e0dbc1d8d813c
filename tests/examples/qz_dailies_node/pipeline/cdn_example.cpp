// cdn.hpp's usage example as the header shows it: a day downloaded through the CDN.
#include "qz_dailies_node/pipeline/cdn.hpp"

#include "qz_dailies_node/pipeline/fetch.hpp"

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qz::node::cdn::examples {

struct Settings {
    std::function<std::string()> token;
};

void example(const std::string& server, const std::string& token, s3::Client& s3, const fetch::RemoteDay& day,
             const std::filesystem::path& ocf_dir, const fetch::Log& log, const std::stop_token& stop,
             const Settings& settings) {
#include "qz_dailies_node/pipeline/cdn.hpp.example"
}

}  // namespace qz::node::cdn::examples
