/*
 * Builds the server's route strings and posts the day calls to them. A day call first builds its
 * route, which throws on a name that is not one path segment, then hands route and body to the
 * local `post`. That makes a client for the single call and turns what happens into an Outcome.
 * Because the route is built first, a bad name throws even when no server is set. Nothing is kept
 * between calls.
 */
#include "varnex/day_calls.hpp"

#include "base/host.hpp"
#include "base/utf8.hpp"
#include "varnex/varnex.hpp"

#include <fmt/format.h>

namespace qz::varnex {
namespace {

std::string project_segment(std::string_view project_id) {
    return route_segment(project_id, "project id");
}

// "/projects/{project}/nimbara/days/{day}/{what}", the day checked first.
std::string day_route(std::string_view project_id, std::string_view project_name, std::string_view day,
                      std::string_view day_name, std::string_view what) {
    // Held in its own variable to fix the order: as arguments of one format call the two checks
    // could run in either order, and with both names bad the error might name the project instead
    // of the day.
    const std::string day_part = route_segment(day, day_name);
    const std::string project_part = route_segment(project_id, project_name);
    // `what` goes in unchecked and unencoded, which lets it hold a slash, as in "ocf/deleted".
    // Pass fixed text here, not a name from outside.
    return fmt::format("/projects/{}/nimbara/days/{}/{}", project_part, day_part, what);
}

Outcome post(const Endpoint& to, std::string_view route, const base::Json& body, std::chrono::milliseconds timeout) {
    // Tests whether the setting is present, not whether it is empty: an empty string goes on to
    // the client.
    if (!to.server) return {.kind = Outcome::Kind::no_endpoint};
    const Client client(*to.server, to.transport);
    http::Response response;
    // Only http::HttpError becomes an outcome. An answer over the size cap is thrown as
    // base::Error and passes through to the caller.
    try {
        // The token is always set here, even when empty, so the client never falls back to its
        // own. With redirects off, a 307 comes back as a refusal with status 307.
        response = client.post(route, body, {.timeout = timeout, .follow_redirects = false, .token = to.token});
    } catch (const http::HttpError& e) {
        return {.kind = Outcome::Kind::unreachable, .detail = e.what()};
    }
    // With Accept::ok a 201 or 204 counts as refused.
    return outcome_of(std::move(response), Accept::ok);
}

}  // namespace

std::string sessions_route(std::string_view project_id) {
    return fmt::format("/projects/{}/ingest/sessions", project_segment(project_id));
}

std::string reports_route(std::string_view project_id) {
    return fmt::format("/projects/{}/ingest/reports", project_segment(project_id));
}

std::string download_urls_route(std::string_view project_id) {
    return fmt::format("/projects/{}/ingest/download-urls", project_segment(project_id));
}

std::string slate_read_route(std::string_view project_id) {
    return fmt::format("/projects/{}/nimbara/slate-read", project_segment(project_id));
}

std::string recipe_route(std::string_view project_id) {
    return fmt::format("/projects/{}/nimbara/recipe", project_segment(project_id));
}

std::string drive_route(std::string_view project_id) {
    return fmt::format("/projects/{}/drive", project_segment(project_id));
}

std::string vistello_route(std::string_view project_id) {
    return fmt::format("/projects/{}/vistello", project_segment(project_id));
}

std::string next_day_route(std::string_view project_id, std::string_view host) {
    // The host follows the "?", so it cannot add a path segment; encoding keeps it a single query
    // value.
    return fmt::format("/projects/{}/nimbara/days/next?host={}", project_segment(project_id), http::uri_encode(host));
}

std::string close_route(std::string_view project_id, std::string_view day, std::string_view day_name) {
    return day_route(project_id, "project id", day, day_name, "close");
}

std::string node_status_route(std::string_view project_id, std::string_view day) {
    return day_route(project_id, "project id", day, "day", "node");
}

std::string review_route(std::string_view project_id, std::string_view day) {
    return day_route(project_id, "project id", day, "day", "review");
}

std::string agent_route(std::string_view project_id, std::string_view day) {
    return day_route(project_id, "project", day, "day", "agent");
}

// These words become part of the address in ocf_route, so changing one changes where the notice is
// sent.
std::string_view notice_name(OcfNotice notice) {
    switch (notice) {
        case OcfNotice::downloaded: return "downloaded";
        case OcfNotice::deleted: return "deleted";
    }
    // Reached only by a value outside the two enumerators.
    return "downloaded";
}

std::string ocf_route(std::string_view project_id, std::string_view day, OcfNotice notice) {
    // Gives two segments after the day: "p1", "DAY03" and `deleted` make
    // "/projects/p1/nimbara/days/DAY03/ocf/deleted".
    return day_route(project_id, "project id", day, "day", fmt::format("ocf/{}", notice_name(notice)));
}

Outcome register_card(const Endpoint& to, std::string_view project_id, const base::Json& report,
                      std::chrono::milliseconds timeout) {
    return post(to, reports_route(project_id), report, timeout);
}

// `day_name` affects nothing but the error text for a bad day; it is not sent.
Outcome close_day(const Endpoint& to, std::string_view project_id, std::string_view day, const base::Json& body,
                  std::chrono::milliseconds timeout, std::string_view day_name) {
    return post(to, close_route(project_id, day, day_name), body, timeout);
}

// Has no route of its own, so a change to close_day changes reopening as well. A bad day is always
// named "day" here.
Outcome reopen_day(const Endpoint& to, std::string_view project_id, std::string_view day, const base::Json& body,
                   std::chrono::milliseconds timeout) {
    return close_day(to, project_id, day, body, timeout);
}

Outcome post_ocf_notice(const Endpoint& to, std::string_view project_id, std::string_view day, OcfNotice notice,
                        const base::Json& report, bool force, std::chrono::milliseconds timeout) {
    // Built before the body, so a bad name throws before the host name is looked up.
    const std::string route = ocf_route(project_id, day, notice);
    const base::Json body{{"host", base::host_name()}, {"report", report}, {"force", force}};
    return post(to, route, body, timeout);
}

}  // namespace qz::varnex
