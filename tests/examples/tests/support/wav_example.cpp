// wav.hpp's usage example as the header shows it: a sound file with its broadcast and iXML chunks written for a test.
#include "tests/support/wav.hpp"

#include <filesystem>

namespace qz::test::examples::wav {

void example(const std::filesystem::path& dir) {
#include "tests/support/wav.hpp.example"
}

}  // namespace qz::test::examples::wav
