#pragma once
// The node's day calls to Varnex (a card's registration, the day's close, as import and local
// mode make them): where they go, and which of their outcomes the caller goes on with.
//
//   const auto r = day_calls::answered(varnex::close_day(day_calls::endpoint(cfg), cfg.project_id,
//                                                        cfg.day, body, timeout));
//   if (!r.accepted()) ...   // refused: its status and detail

#include "base/http/http.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"
#include "varnex/day_calls.hpp"
#include "varnex/varnex.hpp"

#include <memory>

namespace qz::node::day_calls {

//! Where the node's day calls go: the server setting of `cfg` and its current token
//! (auth_token, none when absent). Never throws.
varnex::Endpoint endpoint(const settings::NodeConfig& cfg, std::shared_ptr<http::Transport> transport = nullptr);

//! The outcome of a day call that was answered (accepted or refused). Throws base::Error "falta
//! el servidor de Varnex (--server)" when nothing was sent for want of a server setting, and
//! http::HttpError with its reason when the server could not be reached.
varnex::Outcome answered(varnex::Outcome outcome);

}  // namespace qz::node::day_calls
