// numbers.hpp's usage example as the header shows it: the number forms of the system's texts.
#include "base/numbers.hpp"

namespace qz::base::examples {

void numbers_example(double x) {
#include "base/numbers.hpp.example"
}

}  // namespace qz::base::examples
