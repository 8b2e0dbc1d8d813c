// agent_process.hpp's usage example as the header shows it: the core started, asked and ended in a test.
#include "tests/support/agent_process.hpp"

#include <gtest/gtest.h>

namespace qz::test::examples::agent_process {

using base::Json;

void example() {
#include "tests/support/agent_process.hpp.example"
}

}  // namespace qz::test::examples::agent_process
