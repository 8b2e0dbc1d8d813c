/*
 * Turns the node's settings into an endpoint and filters what a call returned, so callers handle
 * only answers.
 */
#include "qz_dailies_node/pipeline/day_calls.hpp"

#include "base/error.hpp"

namespace qz::node::day_calls {

varnex::Endpoint endpoint(const settings::NodeConfig& cfg, std::shared_ptr<http::Transport> transport) {
    return {.server = cfg.server, .token = cfg.auth_token().value_or(""), .transport = std::move(transport)};
}

varnex::Outcome answered(varnex::Outcome outcome) {
    using Kind = varnex::Outcome::Kind;
    switch (outcome.kind) {
        case Kind::accepted:
        case Kind::refused: return outcome;
        case Kind::unreachable: throw http::HttpError(outcome.detail);
        case Kind::no_endpoint: break;
    }
    // Outside the switch, so a kind without a case of its own also ends here.
    throw base::Error("falta el servidor de Varnex (--server)");
}

}  // namespace qz::node::day_calls
