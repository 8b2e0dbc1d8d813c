// interrupt.hpp's usage example as the header shows it: work that ends at Ctrl-C with the stop
// text and code 130.
#include "base/error.hpp"
#include "base/interrupt.hpp"

#include <functional>
#include <stop_token>
#include <string_view>

namespace qz::base::examples {

struct Console {
    std::function<void(std::string_view)> log;
};

int interrupt_example(const Console& console, const std::function<void(std::stop_token)>& work) {
#include "base/interrupt.hpp.example"
    return 0;
}

}  // namespace qz::base::examples
