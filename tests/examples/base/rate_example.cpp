// rate.hpp's usage example as the header shows it: a rate over the last seconds on the injected clock.
#include "base/clock.hpp"
#include "base/rate.hpp"

#include <cstdint>

namespace qz::base::examples {

void rate_example(const Clock& clock, std::uint64_t done) {
#include "base/rate.hpp.example"
}

}  // namespace qz::base::examples
