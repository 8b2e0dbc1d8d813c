// engine.hpp's usage example as the header shows it: the Resolve stand-in made from its file, a project made and
// media imported, its calls read back.
#include "standins/resolve/engine.hpp"

#include "standins/resolve/config.hpp"

namespace qz::standin::resolve::examples::engine {

void example() {
#include "standins/resolve/engine.hpp.example"
}

}  // namespace qz::standin::resolve::examples::engine
