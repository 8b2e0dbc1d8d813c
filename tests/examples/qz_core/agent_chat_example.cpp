// agent_chat.hpp's usage example as the header shows it: the assistant's commands installed, warmed and asked.
#include "qz_core/agent_chat.hpp"

#include "qz_core/agent.hpp"
#include "qz_core/agent_local.hpp"

#include <string>

namespace qz::agent::examples::agent_chat {

void example(Agent& agent, LocalRuns& local, const std::string& url, const std::string& t) {
#include "qz_core/agent_chat.hpp.example"
}

}  // namespace qz::agent::examples::agent_chat
