// slate_fixture.hpp's usage example as the header shows it: a slate scene's frames and its clip written for a test.
#include "tests/support/slate_fixture.hpp"

#include <filesystem>

namespace qz::test::examples::slate_fixture {

void example(const std::filesystem::path& dir) {
#include "tests/support/slate_fixture.hpp.example"
}

}  // namespace qz::test::examples::slate_fixture
