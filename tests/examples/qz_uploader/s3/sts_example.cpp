// sts.hpp's usage example as the header shows it: a role assumed under a session policy, and an ingest ticket issued.
#include "qz_uploader/policy.hpp"
#include "qz_uploader/s3/sts.hpp"

#include <string>
#include <string_view>

namespace qz::s3::examples {

// The policy is the ingest engine's: the service only carries it.
using uploader::build_session_policy;

void example(const AwsCredentials& admin_keys, const std::string& arn, const std::string& bucket,
             const std::string& prefix) {
#include "qz_uploader/s3/sts.hpp.example"
}

}  // namespace qz::s3::examples
