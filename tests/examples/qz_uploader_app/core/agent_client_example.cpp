// agent_client.hpp's usage example as the header shows it: the core started, its events listened to, a command sent and
// the core ended.
#include "qz_uploader_app/core/agent_client.hpp"

#include <chrono>
#include <string>

using namespace std::chrono_literals;

namespace qz::app::examples::agent_client {

void show(const Json& event);

QCoro::Task<> example(const std::string& folder) {
#include "qz_uploader_app/core/agent_client.hpp.example"
}

}  // namespace qz::app::examples::agent_client
