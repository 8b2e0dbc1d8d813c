// upload.hpp's usage example as the header shows it: a file uploaded in parts.
#include "qz_uploader/s3/upload.hpp"

#include "qz_uploader/s3/client.hpp"

#include <filesystem>
#include <string>

namespace qz::s3::examples {

void example(Client& client, const std::string& key, const std::filesystem::path& path, const ByteHook& meter) {
#include "qz_uploader/s3/upload.hpp.example"
}

}  // namespace qz::s3::examples
