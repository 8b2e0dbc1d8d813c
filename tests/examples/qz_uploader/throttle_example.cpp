// throttle.hpp's usage example as the header shows it: a day's schedule of limits, waited on
// before each step.
#include "qz_uploader/throttle.hpp"

#include <cstdint>

namespace qz::uploader::throttle::examples {

void throttle(std::int64_t step) {
#include "qz_uploader/throttle.hpp.example"
}

}  // namespace qz::uploader::throttle::examples
