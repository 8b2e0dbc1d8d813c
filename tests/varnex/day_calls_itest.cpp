#include "varnex/day_calls.hpp"

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "standins/s3/moto.hpp"
#include "standins/varnex/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace qz::varnex {
namespace {

using namespace std::chrono_literals;
using base::Json;
using standin::varnex::Reply;
using Kind = Outcome::Kind;

constexpr std::string_view token = "tok-day-calls";

const Json card_report = {{"schema", "varnex.ingest.card_report/1"},
                          {"card", "A001"},
                          {"prefix", "projects/p1/ocf/DAY03/"},
                          {"source", "disk"}};

struct Call {
    std::string name;
    std::string path;  // as the server records it
    std::function<Outcome(const Endpoint&)> make;
    Json body;  // what the server must receive
};

std::vector<Call> day_calls() {
    // The notice lambdas below capture this by copy, because they run after day_calls() has
    // returned and its locals are gone.
    const Json notice_report = {{"keys", 3}};
    // Capturing by reference is fine here, since this helper is used only while the list is being
    // built. The caller passes just the report and the force flag, so the expected body shows that
    // post_ocf_notice adds the host name itself.
    const auto notice_body = [&](bool force) {
        return Json{{"host", base::host_name()}, {"report", notice_report}, {"force", force}};
    };
    return {
        {"register a card", "/projects/p1/ingest/reports",
         [](const Endpoint& to) { return register_card(to, "p1", card_report, 10s); }, card_report},
        {"close a day", "/projects/p1/nimbara/days/DAY03/close",
         [](const Endpoint& to) {
             return close_day(to, "p1", "DAY03", Json{{"note", "tarde"}}, 10s);
         },
         Json{{"note", "tarde"}}},
        {"reopen a day", "/projects/p1/nimbara/days/DAY03/close",
         [](const Endpoint& to) { return reopen_day(to, "p1", "DAY03", Json::object(), 10s); }, Json::object()},
        {"notice of a download", "/projects/p1/nimbara/days/DAY03/ocf/downloaded",
         [=](const Endpoint& to) {
             return post_ocf_notice(to, "p1", "DAY03", OcfNotice::downloaded, notice_report, false, 10s);
         },
         notice_body(false)},
        {"notice of a purge", "/projects/p1/nimbara/days/DAY03/ocf/deleted",
         [=](const Endpoint& to) {
             return post_ocf_notice(to, "p1", "DAY03", OcfNotice::deleted, notice_report, true, 10s);
         },
         notice_body(true)},
    };
}

// Every day call against the stand-in: each answer the callers tell apart becomes its own
// outcome, and the request is the same whatever the answer.
TEST(DayCalls, OutcomeOfEachAnswer) {
    // One answer and what the caller must make of it, independent of which call was made. Anything
    // that depends on the call is left as {server} or {path} and filled in at run time.
    struct Row {
        std::string name;
        std::optional<Reply> reply;  // unset: nobody listens at the address
        Outcome want;
        bool already_registered;
        std::string text;  // {server} is the address called
    };
    // Fields left out of an expected Outcome keep their defaults. The detail comes from a JSON
    // error answer or, for the 502 row, is the raw body; the empty 500 body leaves it empty, so
    // the text is "500" alone. Without a status, as in the unreachable row, the text is just the
    // detail.
    const std::vector<Row> rows = {
        {"accepted with the answer as it came",
         Reply{.status = 200, .body = R"({"status": "queued"})"},
         {.kind = Kind::accepted, .status = 200, .body = R"({"status": "queued"})"},
         false,
         "200"},
        {"refused with the server's detail",
         Reply::detail(403, "not your project"),
         {.kind = Kind::refused, .status = 403, .detail = "not your project"},
         false,
         "403 not your project"},
        {"refused without a detail",
         Reply{.status = 500, .body = ""},
         {.kind = Kind::refused, .status = 500},
         false,
         "500"},
        {"refused with a body that is not JSON",
         Reply{.status = 502, .body = "<p>gateway</p>", .content_type = "text/html"},
         {.kind = Kind::refused, .status = 502, .detail = "<p>gateway</p>"},
         false,
         "502 <p>gateway</p>"},
        {"409: already registered",
         Reply::detail(409, "day already queued"),
         {.kind = Kind::refused, .status = 409, .detail = "day already queued"},
         true,
         "409 day already queued"},
        {"unreachable",
         std::nullopt,
         {.kind = Kind::unreachable, .detail = "POST {server}{path}: connection refused"},
         false,
         "POST {server}{path}: connection refused"},
    };

    standin::varnex::Server server({.token = std::string(token)});
    server.start();
    // A port that was free when asked for, so connecting to it is refused. The row relies on
    // nothing else taking the port while the test runs.
    const std::string nobody = fmt::format("http://127.0.0.1:{}", standin::s3::free_loopback_port());
    const auto transport = std::make_shared<http::CurlTransport>();
    for (const auto& call : day_calls()) {
        for (const auto& row : rows) {
            SCOPED_TRACE(call.name + ": " + row.name);
            // The server is shared by all rows, so a script or request left from the previous one
            // would give the wrong answer or spoil the count below.
            server.clear_scripts();
            server.clear_requests();
            const std::string address = row.reply ? server.url() : nobody;
            const auto fill = [&](std::string text) {
                for (const auto& [from, to] : {std::pair<std::string, std::string>{"{server}", address},
                                               std::pair<std::string, std::string>{"{path}", call.path}})
                    if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
                return text;
            };
            if (row.reply) server.script("POST", call.path, *row.reply);

            // The added slash checks that the address and the path are joined with a single one:
            // both the recorded path and the unreachable message are expected without a double
            // slash.
            const Outcome got =
                call.make({.server = address + "/", .token = std::string(token), .transport = transport});
            // Copied because the row is used again for the next call, whose path differs.
            Outcome want = row.want;
            want.detail = fill(want.detail);
            EXPECT_EQ(got, want);
            EXPECT_EQ(got.accepted(), row.want.kind == Kind::accepted);
            EXPECT_EQ(got.already_registered(), row.already_registered);
            EXPECT_EQ(got.text(), fill(row.text));

            const auto seen = server.requests();
            ASSERT_EQ(seen.size(), row.reply ? 1u : 0u);
            for (const auto& request : seen) {
                EXPECT_EQ(request.method, "POST");
                EXPECT_EQ(request.path, call.path);
                EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(token));
                EXPECT_EQ(request.header("Content-Type"), "application/json");
                // Compared as parsed JSON, so the order of keys and the spacing do not matter.
                EXPECT_EQ(request.json(), call.body);
            }
        }
    }
}

// The stand-in's own routes take what the day calls send, and nothing goes out without a server.
TEST(DayCalls, StandInRoutesAndNoEndpoint) {
    standin::varnex::Server server({.token = std::string(token)});
    server.start();
    // No transport is set here, unlike in the table test, so these calls use whatever the endpoint
    // does by default.
    const Endpoint to{.server = server.url(), .token = std::string(token)};

    const Outcome registered = register_card(to, "p1", card_report, 10s);
    ASSERT_EQ(registered.kind, Kind::accepted) << registered.text();
    EXPECT_EQ(base::parse_json(registered.body)["card"], "A001");
    EXPECT_TRUE(server.last_report("p1", "DAY03", "A001").has_value());

    const Outcome notice = post_ocf_notice(to, "p1", "DAY03", OcfNotice::downloaded, Json{{"keys", 1}}, false, 10s);
    // Compares the whole Outcome, so the body must match as text, down to the space after the
    // colon.
    EXPECT_EQ(notice, (Outcome{.kind = Kind::accepted, .status = 200, .body = R"({"ok": true})"}));
    ASSERT_EQ(server.ocf_events("p1", "DAY03").size(), 1u);

    const Outcome closed = close_day(to, "p1", "DAY03", Json{{"note", nullptr}, {"force", false}}, 10s);
    ASSERT_EQ(closed.kind, Kind::accepted) << closed.text();
    EXPECT_TRUE(base::parse_json(closed.body).contains("status"));

    // A rejected token is an ordinary refusal carrying the server's detail, not an exception.
    const Outcome wrong_token = close_day({.server = server.url(), .token = "other"}, "p1", "DAY03", {}, 10s);
    EXPECT_EQ(wrong_token, (Outcome{.kind = Kind::refused, .status = 401, .detail = "session_expired"}));

    // Drops the requests made above, so that the final check counts only the calls without a
    // server.
    server.clear_requests();
    for (const auto& call : day_calls()) {
        SCOPED_TRACE(call.name);
        const Outcome got = call.make({.server = std::nullopt, .token = std::string(token)});
        EXPECT_EQ(got, Outcome{.kind = Kind::no_endpoint});
        EXPECT_EQ(got.text(), "no endpoint");
    }
    EXPECT_TRUE(server.requests().empty());
}

// Pins the exact path of each route and how names are encoded in it. A space becomes %20 and other
// characters are escaped by their UTF-8 bytes, so "ñ" gives %C3%B1. The host is a query value, so
// its slash is accepted and sent as %2F, while a slash in a project or day is refused, as the next
// test shows.
TEST(DayCalls, Routes) {
    struct Row {
        std::string name;
        std::function<std::string()> route;
        std::string want;
    };
    const std::vector<Row> rows = {
        {"sessions", [] { return sessions_route("p1"); }, "/projects/p1/ingest/sessions"},
        {"reports", [] { return reports_route("p1"); }, "/projects/p1/ingest/reports"},
        {"recipe", [] { return recipe_route("p 1"); }, "/projects/p%201/nimbara/recipe"},
        {"download addresses", [] { return download_urls_route("p1"); }, "/projects/p1/ingest/download-urls"},
        {"slate reader", [] { return slate_read_route("p1"); }, "/projects/p1/nimbara/slate-read"},
        {"drive", [] { return drive_route("p1"); }, "/projects/p1/drive"},
        {"vistello", [] { return vistello_route("p1"); }, "/projects/p1/vistello"},
        {"next day, host encoded", [] { return next_day_route("p1", "sala 2/ñ"); },
         "/projects/p1/nimbara/days/next?host=sala%202%2F%C3%B1"},
        {"close", [] { return close_route("p1", "DAY 03"); }, "/projects/p1/nimbara/days/DAY%2003/close"},
        {"node status", [] { return node_status_route("p1", "DAY03"); }, "/projects/p1/nimbara/days/DAY03/node"},
        {"review", [] { return review_route("p1", "DAY03"); }, "/projects/p1/nimbara/days/DAY03/review"},
        {"agent", [] { return agent_route("Película", "DAY03"); }, "/projects/Pel%C3%ADcula/nimbara/days/DAY03/agent"},
        {"download notice", [] { return ocf_route("p1", "DAY03", OcfNotice::downloaded); },
         "/projects/p1/nimbara/days/DAY03/ocf/downloaded"},
        {"purge notice", [] { return ocf_route("p1", "DAY03", OcfNotice::deleted); },
         "/projects/p1/nimbara/days/DAY03/ocf/deleted"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.route(), row.want);
    }
}

// Empty names, "." and "..", and names with a slash, backslash or line break must throw instead of
// reaching a path, where they could point at another resource. The message quotes the name
// unescaped, so the line break appears in it as is. Two rows fix the order of checks: the day is
// tested before the project in close_route, and the route is built before a missing server is
// noticed, so close_day throws there rather than returning no_endpoint.
TEST(DayCalls, UnsafeSegmentsRefusedBeforeAnythingIsSent) {
    struct Row {
        std::string name;
        std::function<void()> call;
        std::string want;
    };
    // A server is set so that a name slipping through would lead to a real attempt and a returned
    // Outcome, which then counts as a failure below.
    const Endpoint to{.server = "http://127.0.0.1:9", .token = std::string(token)};
    const std::vector<Row> rows = {
        {"sessions: project with a slash", [] { sessions_route("p/1"); }, "invalid project id: 'p/1'"},
        {"reports: parent project", [] { reports_route(".."); }, "invalid project id: '..'"},
        {"recipe: empty project", [] { recipe_route(""); }, "invalid project id: ''"},
        {"drive: project with a backslash", [] { drive_route("p\\1"); }, "invalid project id: 'p\\1'"},
        {"vistello: current folder", [] { vistello_route("."); }, "invalid project id: '.'"},
        {"next day: project with a line break", [] { next_day_route("p\n1", "h"); }, "invalid project id: 'p\n1'"},
        {"close: day with a slash", [] { close_route("p1", "DAY/03"); }, "invalid day: 'DAY/03'"},
        {"close: the uploader's name of the day", [] { close_route("p1", "..", "shoot day"); },
         "invalid shoot day: '..'"},
        {"close: project", [] { close_route("a/b", "DAY03"); }, "invalid project id: 'a/b'"},
        {"close: both unsafe names the day", [] { close_route("a/b", ".."); }, "invalid day: '..'"},
        {"node status: day", [] { node_status_route("p1", ""); }, "invalid day: ''"},
        {"review: project", [] { review_route("..", "DAY03"); }, "invalid project id: '..'"},
        {"agent: project", [] { agent_route("x/y", "DAY03"); }, "invalid project: 'x/y'"},
        {"agent: day", [] { agent_route("p1", "."); }, "invalid day: '.'"},
        {"ocf: day", [] { ocf_route("p1", "a\\b", OcfNotice::deleted); }, "invalid day: 'a\\b'"},
        {"register a card: project", [&] { register_card(to, "../p", card_report, 1s); }, "invalid project id: '../p'"},
        {"close a day: day", [&] { close_day(to, "p1", "D/1", Json::object(), 1s); }, "invalid day: 'D/1'"},
        {"close a day without a server: the route first", [] { close_day({}, "p1", "..", Json::object(), 1s); },
         "invalid day: '..'"},
        {"reopen a day: project", [&] { reopen_day(to, "", "DAY03", Json::object(), 1s); }, "invalid project id: ''"},
        {"notice: day", [&] { post_ocf_notice(to, "p1", "..", OcfNotice::downloaded, Json::object(), false, 1s); },
         "invalid day: '..'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            row.call();
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << "no error";
        } catch (const base::Error& e) {
            EXPECT_EQ(e.what(), row.want);
        }
    }
}

}  // namespace
}  // namespace qz::varnex
