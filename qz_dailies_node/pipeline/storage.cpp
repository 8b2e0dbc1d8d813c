/*
 * Settles the AWS keys once, when the client is built, and gives that same copy to the client
 * through a callback. A named profile that does not exist fails here, while missing keys fail only
 * when the client asks for them.
 */
#include "qz_dailies_node/pipeline/storage.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "qz_uploader/s3/aws_profile.hpp"
#include "qz_uploader/s3/curl_client.hpp"

#include <fmt/format.h>

#include <optional>

namespace qz::node::storage {

std::shared_ptr<s3::Client> make_s3(const settings::NodeConfig& cfg) {
    const s3::EnvLookup env = s3::process_environment();
    std::optional<s3::AwsCredentials> keys;
    if (settings::has_text(cfg.profile)) {
        s3::ProfileLookup found = s3::find_profile(*cfg.profile, env);
        if (!found.found)
            throw base::Error(fmt::format("no existe el perfil de AWS {}", base::quote_literal(*cfg.profile)));
        keys = found.keys;
    } else {
        // Finding no keys is no error yet: the optional stays empty and the callback below throws
        // on use.
        keys = s3::default_chain(env);
    }
    s3::ClientConfig config{.region = cfg.region,
                            .credentials = [keys]() -> s3::AwsCredentials {
                                if (!keys)
                                    throw base::Error(
                                        "sin credenciales de AWS: define AWS_ACCESS_KEY_ID y "
                                        "AWS_SECRET_ACCESS_KEY, o un perfil en ~/.aws/credentials");
                                return *keys;
                            },
                            .endpoint = s3::s3_endpoint_from_environment(),
                            .max_pool_connections = 32};
    return std::make_shared<s3::CurlClient>(std::move(config));
}

}  // namespace qz::node::storage
