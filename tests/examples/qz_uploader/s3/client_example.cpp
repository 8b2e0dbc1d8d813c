// client.hpp's usage example as the header shows it: a multipart upload of one part.
#include "qz_uploader/credentials.hpp"
#include "qz_uploader/s3/client.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace qz::s3::examples {

using uploader::Credentials;
using uploader::make_s3_client;

void upload(const Credentials& credentials, const std::string& b, const std::string& k,
            const std::filesystem::path& path, std::uint64_t part_size) {
#include "qz_uploader/s3/client.hpp.example"
}

}  // namespace qz::s3::examples
