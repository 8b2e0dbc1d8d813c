// agent_tools.hpp's usage example as the header shows it: a tool run on a day's context, then a question asked.
#include "qz_dailies_node/assistant/agent_tools.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qz::node::agent_tools::examples::agent_tools {

std::vector<std::string> run_log();
void show(const std::string& name);

void example(const Prober& prober, const std::string& url, const std::string& t,
             const std::shared_ptr<ToolContext>& context) {
#include "qz_dailies_node/assistant/agent_tools.hpp.example"
}

}  // namespace qz::node::agent_tools::examples::agent_tools
