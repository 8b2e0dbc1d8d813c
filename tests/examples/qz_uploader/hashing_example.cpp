// hashing.hpp's usage example as the header shows it: one read for every digest, counted as it
// goes, and a manifest's digest compared.
#include "qz_uploader/hashing.hpp"

#include <cstdint>
#include <string>

namespace qz::uploader::hashing::examples {

void hash(const std::string& entry_digest) {
    std::uint64_t done = 0;
#include "qz_uploader/hashing.hpp.example"
}

}  // namespace qz::uploader::hashing::examples
