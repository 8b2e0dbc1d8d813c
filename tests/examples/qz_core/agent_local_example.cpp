// agent_local.hpp's usage example as the header shows it: the local runs' commands installed, a run asked for.
#include "qz_core/agent_local.hpp"

#include "qz_core/agent.hpp"

#include <string>

namespace qz::agent::examples::agent_local {

void example(Agent& agent, const std::string& url, const std::string& t) {
#include "qz_core/agent_local.hpp.example"
}

}  // namespace qz::agent::examples::agent_local
