// watch_factory.hpp's usage example as the header shows it: a watch's credentials and its limit made from its texts.
#include "qz_core/watch_factory.hpp"

#include <string>

namespace qz::agent::examples::watch_factory {

void example(const std::string& t, const std::string& s, const std::string& l, const base::Clock& clock,
             base::Sleeper& sleeper) {
#include "qz_core/watch_factory.hpp.example"
}

}  // namespace qz::agent::examples::watch_factory
