#pragma once
// The node's side of the day status on the Varnex server: the status posts, the queue of days
// waiting for the node, and what remote support reads of the machine.
//
//   post_node_status(cfg, cfg.day, report["ok"] ? "done" : "failed", report);
//   if (auto queued = next_queued(cfg)) run(queued->day);

#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"
#include "varnex/varnex.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz::node::status {

using base::Json;

//! Time limits of the status post, the queue request and the Resolve probe.
inline constexpr std::chrono::seconds STATUS_TIMEOUT{60};
inline constexpr std::chrono::seconds QUEUE_TIMEOUT{30};
//! The longest day identifier the queue may name ("DAY12-U2" has 8 characters).
inline constexpr std::size_t MAX_DAY_CHARS = 64;
inline constexpr std::chrono::seconds PGREP_TIMEOUT{5};
//! The status's error text is cut to this many characters.
inline constexpr std::size_t STATUS_ERROR_MAX = 2000;

//! Runs a program to its end, as base::run_process.
using ProcessRunner =
    std::function<base::ProcessResult(const std::vector<std::string>& argv, const base::ProcessOptions& options)>;

//! What remote support needs: {host, node_version, free_gb (left out when unreadable),
//! resolve_open (left out when pgrep cannot start or does not answer within 5 s)}. Never throws.
Json machine_status(const settings::NodeConfig& cfg, const ProcessRunner& runner = {});

//! Posts the day's status (POST {server}/projects/{id}/nimbara/days/{day}/node, 60 s, no
//! redirects): accepted only for a 200, else refused with its status and detail, or
//! unreachable with the failure's text (a day the route refuses included). Sends nothing
//! (no_endpoint) without server or token, or with report_to_varnex false. `error` is cut to
//! STATUS_ERROR_MAX characters. Never throws.
varnex::Outcome post_node_status(const settings::NodeConfig& cfg, const std::string& day, const std::string& status,
                                 const std::optional<Json>& report = std::nullopt,
                                 const std::optional<std::string>& error = std::nullopt,
                                 std::shared_ptr<http::Transport> transport = nullptr);

//! The errors joined with "; ", cut to STATUS_ERROR_MAX characters: the error of "failed".
std::string status_error(const Json& errors);

struct QueuedDay {
    std::string day;
    std::string source;  //!< "cloud" or "disk"
};

//! The oldest queued day (GET .../nimbara/days/next?host=..., 30 s), renewing the session once on
//! 401 or 403; nullopt for an empty object or a "day" that is null or "". Throws base::Error in
//! the operator's language (tr), each naming the route ("GET /projects/p1/nimbara/days/next"):
//! "Varnex no respondió la cola ({status}, {route})", "la cola de Varnex no es JSON ({route})",
//! "la respuesta de la cola no es válida ({route}): {why}: {answer}" (not an object, another
//! object, a day or source that is not text; the answer quoted and cut), "Varnex devolvió una
//! jornada no válida ({route}): '{day}'" (not one path segment, or past MAX_DAY_CHARS); "falta
//! el servidor de Varnex (--server)", http::HttpError when the server cannot be reached.
std::optional<QueuedDay> next_queued(const settings::NodeConfig& cfg,
                                     std::shared_ptr<http::Transport> transport = nullptr);
std::optional<std::string> next_queued_day(const settings::NodeConfig& cfg,
                                           std::shared_ptr<http::Transport> transport = nullptr);

}  // namespace qz::node::status
