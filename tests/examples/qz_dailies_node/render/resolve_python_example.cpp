// resolve_python.hpp's usage example as the header shows it: the running Resolve reached through its scripting module.
#include "qz_dailies_node/render/resolve_python.hpp"

#include <functional>

namespace qz::render_job::resolve::examples {

void example(const std::function<void(const char*)>& fail) {
#include "qz_dailies_node/render/resolve_python.hpp.example"
}

}  // namespace qz::render_job::resolve::examples
