// clip_fixture.hpp's usage example as the header shows it: two short clips written for a test.
#include "tests/support/clip_fixture.hpp"

#include <filesystem>

namespace qz::test::examples::clip_fixture {

void example(const std::filesystem::path& dir) {
#include "tests/support/clip_fixture.hpp.example"
}

}  // namespace qz::test::examples::clip_fixture
