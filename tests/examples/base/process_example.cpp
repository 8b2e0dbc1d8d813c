// process.hpp's usage example as the header shows it: a child process with its time limit.
#include <string>
#include "base/process.hpp"

using namespace std::chrono_literals;

namespace qz::base::examples {

void process_example(const std::string& path) {
#include "base/process.hpp.example"
}

}  // namespace qz::base::examples
