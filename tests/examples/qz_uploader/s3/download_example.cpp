// download.hpp's usage example as the header shows it: an object downloaded in parts, resumably.
#include "qz_uploader/s3/download.hpp"

#include "qz_uploader/s3/client.hpp"

#include <cstdint>
#include <stop_token>
#include <string>

namespace qz::s3::examples {

void example(Client& client, const std::string& key, std::uint64_t listed_size, const std::string& local,
             const ByteHook& meter, const std::stop_token& stop) {
#include "qz_uploader/s3/download.hpp.example"
}

}  // namespace qz::s3::examples
