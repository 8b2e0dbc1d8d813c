#pragma once
// The production server's routes, one function each, and the calls that move a shoot day on the
// server: registering a card's report, closing a day (and closing it again to re-queue it on a
// resume), and the notices of an OCF archive downloaded or deleted.
//
//   const varnex::Endpoint to{.server = cfg.server, .token = token, .transport = transport};
//   const auto closed = varnex::close_day(to, "p1", "DAY03", Json::object(), 120s);
//   switch (closed.kind) {
//       case varnex::Outcome::Kind::accepted: ... closed.body ...
//       case varnex::Outcome::Kind::refused: ... closed.status, closed.detail,
//                                               closed.already_registered() ...
//       ...
//   }
//
// Every server- or user-given name in a route goes through route_segment: an unsafe one throws
// its ValueError before anything is sent. A day call counts 200 alone as accepted
// (Accept::ok) and answers with an outcome and never throws for
// the server's answer or for a server out of reach; what a route refuses, an answer past
// MAX_ANSWER and what the transport throws besides http::HttpError still throw.

#include "base/http/http.hpp"
#include "base/json.hpp"
#include "varnex/varnex.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qz::varnex {

// --- Routes -------------------------------------------------------------------------------------
// Where a route holds two names, the day is checked before the project.

//! "/projects/{project}/ingest/sessions": the storage credentials of a day.
std::string sessions_route(std::string_view project_id);
//! "/projects/{project}/ingest/reports": where card reports are registered.
std::string reports_route(std::string_view project_id);
//! "/projects/{project}/ingest/download-urls": CDN addresses signed for a day's objects.
std::string download_urls_route(std::string_view project_id);
//! "/projects/{project}/nimbara/recipe": the project's recipe.
std::string recipe_route(std::string_view project_id);
//! "/projects/{project}/nimbara/slate-read": the slate reader.
std::string slate_read_route(std::string_view project_id);
//! "/projects/{project}/drive": the root of the QZ Drive routes.
std::string drive_route(std::string_view project_id);
//! "/projects/{project}/vistello": the root of the Vistello routes.
std::string vistello_route(std::string_view project_id);
//! "/projects/{project}/nimbara/days/next?host={host}": the oldest queued day for that host
//! (the host percent-encoded as a query value, not checked as a segment).
std::string next_day_route(std::string_view project_id, std::string_view host);
//! "/projects/{project}/nimbara/days/{day}/close": the day's close. `day_name` names the day in
//! the refusal of an unsafe one ("invalid {day_name}: '...'").
std::string close_route(std::string_view project_id, std::string_view day, std::string_view day_name = "day");
//! "/projects/{project}/nimbara/days/{day}/node": the node's status of a day.
std::string node_status_route(std::string_view project_id, std::string_view day);
//! "/projects/{project}/nimbara/days/{day}/review": the review of a stage of a day.
std::string review_route(std::string_view project_id, std::string_view day);
//! "/projects/{project}/nimbara/days/{day}/agent": the assistant's exchanges about a day (the
//! project named "project" in the refusal of an unsafe one).
std::string agent_route(std::string_view project_id, std::string_view day);

//! The two notices of a day's OCF archive.
enum class OcfNotice { downloaded, deleted };
//! "downloaded", "deleted": the last segment of the notice's route.
std::string_view notice_name(OcfNotice notice);
//! "/projects/{project}/nimbara/days/{day}/ocf/{notice}".
std::string ocf_route(std::string_view project_id, std::string_view day, OcfNotice notice);

// --- Day calls ----------------------------------------------------------------------------------

//! Where a day call goes: the server setting (unset: nothing is sent), the bearer token (empty
//! sends none) and the transport (null takes http::default_transport()).
struct Endpoint {
    std::optional<std::string> server;
    std::string token;
    std::shared_ptr<http::Transport> transport;
};

//! POSTs one card's report (the card report JSON) to reports_route(project_id), with the
//! endpoint's token, no redirects.
Outcome register_card(const Endpoint& to, std::string_view project_id, const base::Json& report,
                      std::chrono::milliseconds timeout);

//! POSTs `body` to close_route(project_id, day, day_name), with the endpoint's token, no
//! redirects. The node sends {"note": ...} or {}; the uploader {"note": text or null, "force": ...}.
Outcome close_day(const Endpoint& to, std::string_view project_id, std::string_view day, const base::Json& body,
                  std::chrono::milliseconds timeout, std::string_view day_name = "day");

//! Puts a closed day back in the queue (a resumed run): the close request again.
Outcome reopen_day(const Endpoint& to, std::string_view project_id, std::string_view day, const base::Json& body,
                   std::chrono::milliseconds timeout);

//! POSTs the notice {"host": this machine's name, "report": report, "force": force} to
//! ocf_route(project_id, day, notice), with the endpoint's token, no redirects.
Outcome post_ocf_notice(const Endpoint& to, std::string_view project_id, std::string_view day, OcfNotice notice,
                        const base::Json& report, bool force, std::chrono::milliseconds timeout);

}  // namespace qz::varnex
