// sigv4.hpp's usage example as the header shows it: a request signed.
#include "qz_uploader/s3/sigv4.hpp"

#include "base/clock.hpp"

#include <string>

namespace qz::s3::examples {

void example(const std::string& host, const AwsCredentials& credentials, const base::Clock& clock) {
#include "qz_uploader/s3/sigv4.hpp.example"
}

}  // namespace qz::s3::examples
