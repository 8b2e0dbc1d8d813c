// aws_profile.hpp's usage example as the header shows it: the keys of the AWS key chain and of a named profile.
#include "qz_uploader/s3/aws_profile.hpp"

namespace qz::s3::examples {

void example() {
#include "qz_uploader/s3/aws_profile.hpp.example"
}

}  // namespace qz::s3::examples
