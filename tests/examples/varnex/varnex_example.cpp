// varnex.hpp's usage example as the header shows it: a call to the server, a refusal thrown, the answer read.
#include "varnex/varnex.hpp"

#include <chrono>
#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace qz::examples::varnex_client {

using base::Json;

void example(const std::string& server_url, const std::shared_ptr<http::Transport>& transport,
             const std::string& token) {
#include "varnex/varnex.hpp.example"
}

}  // namespace qz::examples::varnex_client
