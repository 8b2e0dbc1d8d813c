#include "base/host.hpp"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

namespace qz::base {

std::string host_name() {
#ifdef HOST_NAME_MAX
    std::vector<char> buffer(HOST_NAME_MAX + 2, '\0');
#else
    std::vector<char> buffer(257, '\0');
#endif
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
    // Truncated names need not be terminated.
    buffer.back() = '\0';
    return std::string(buffer.data(), std::strlen(buffer.data()));
}

}  // namespace qz::base
