// parallel.hpp's usage example as the header shows it: parts sent a few at a time.
#include <functional>
#include <string>
#include <vector>
#include "base/parallel.hpp"

namespace qz::base::examples {

void parallel_example(const std::vector<std::string>& parts, std::size_t concurrency,
                      const std::function<std::string(const std::string&)>& send) {
#include "base/parallel.hpp.example"
}

}  // namespace qz::base::examples
