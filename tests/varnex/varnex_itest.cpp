#include "varnex/varnex.hpp"

#include "base/http/http.hpp"
#include "standins/varnex/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace qz::varnex::varnex_itest {
namespace {

using standin::varnex::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view route = "/projects/p1/ingest/sessions";
// The one token the first test's server accepts. It is distinctive, so finding it in an error text
// cannot be a coincidence.
constexpr std::string_view token = "tok-8f3a-SECRET";

// Resumes the search after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty search matches at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The rules every server call shares, each through the credentials call the way its owner
// makes it: a refusal becomes "<text> (<status>): <detail>".
TEST(VarnexClient, SharedRulesOfEveryCall) {
    const std::string html = "<html><body>" + std::string(150, 'x') + "é" + std::string(200, 'y') + "</body></html>";
    // The opening tags are 12 characters, the x's 150 and "é" 1, which makes 163, so 37 y's fill
    // the 200. As "é" takes two bytes in UTF-8, a cut by bytes would keep one y fewer and fail the
    // row.
    const std::string html_cut = "<html><body>" + std::string(150, 'x') + "é" + std::string(37, 'y');
    struct Row {
        std::string name;
        std::string address;         // {server} is the stand-in's address
        std::optional<Reply> reply;  // scripted answer of the route; unset: the stand-in's own
        bool follow;
        std::string call_token;
        std::string want;  // the error text; empty: the call succeeds
        size_t want_requests;
    };
    // Built before the server runs, so addresses hold {server} and {port} until `fill` puts in the
    // real ones.
    const std::vector<Row> rows = {
        {"detail given as text", "{server}", Reply::detail(401, "session_expired"), false, std::string(token),
         "Varnex did not issue credentials (401): session_expired", 1},
        {"detail given as a list", "{server}",
         Reply::json(422, base::Json{{"detail", base::Json::array({base::Json{{"loc", {"body", "shoot_day"}},
                                                                              {"msg", "field required"}}})}}),
         false, std::string(token),
         R"(Varnex did not issue credentials (422): [{"loc": ["body", "shoot_day"], "msg": "field required"}])", 1},
        {"object without detail", "{server}", Reply::json(403, base::Json{{"error", "forbidden"}}), false,
         std::string(token), "Varnex did not issue credentials (403): ", 1},
        {"HTML body cut to 200 characters", "{server}", Reply{.status = 502, .body = html, .content_type = "text/html"},
         false, std::string(token), "Varnex did not issue credentials (502): " + html_cut, 1},
        {"trailing slashes of the address dropped", "{server}//", std::nullopt, false, std::string(token), "", 1},
        {"bearer sent and checked", "{server}", std::nullopt, false, std::string(token), "", 1},
        {"wrong token refused by the server", "{server}", std::nullopt, false, "tok-other",
         "Varnex did not issue credentials (401): session_expired", 1},
        {"POST answered 302 fails, not followed", "{server}", Reply::redirect(302, std::string(route)), false,
         std::string(token), "Varnex did not issue credentials (302): ", 1},
        {"a call that asks follows a 307", "{server}", Reply::redirect(307, "{server}" + std::string(route)), true,
         std::string(token), "", 2},
        {"redirect to another host refused", "{server}", Reply::redirect(307, "http://localhost:{port}/elsewhere"),
         true, std::string(token),
         "refused redirect from {server}/projects/p1/ingest/sessions to "
         "http://localhost:{port}/elsewhere: another host",
         1},
        {"redirect to another port of the same host refused: the bearer stays with its server", "{server}",
         Reply::redirect(307, "http://127.0.0.1:9/projects/p1/ingest/sessions"), true, std::string(token),
         "refused redirect from {server}/projects/p1/ingest/sessions to "
         "http://127.0.0.1:9/projects/p1/ingest/sessions: another server",
         1},
        {"redirect to http off loopback refused", "{server}", Reply::redirect(307, "http://varnex.example.com/s"), true,
         std::string(token),
         "refused redirect from {server}/projects/p1/ingest/sessions to "
         "http://varnex.example.com/s: only https is allowed",
         1},
        {"slow server times out", "{server}", Reply{.delay = std::chrono::seconds(2)}, false, std::string(token),
         "POST {server}/projects/p1/ingest/sessions: timed out after 0.3 s", 1},
        {"http address off loopback refused", "http://varnex.example.com/", std::nullopt, false, std::string(token),
         "refused address http://varnex.example.com/projects/p1/ingest/sessions: only https is allowed (http only "
         "to loopback)",
         0},
        {"answer that is not JSON", "{server}", Reply{.body = "<html>ok</html>", .content_type = "text/html"}, false,
         std::string(token), "the server's answer is not JSON (200): <html>ok</html>", 1},
    };

    standin::varnex::Server server({.token = std::string(token)});
    server.start();
    const auto transport = std::make_shared<http::CurlTransport>();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.clear_scripts();
        server.clear_requests();
        const auto fill = [&](const std::string& text) {
            return replace_all(replace_all(text, "{server}", server.url()), "{port}", std::to_string(server.port()));
        };
        if (row.reply) {
            // A copy, because the rows are const and the redirect target still has its
            // placeholders.
            Reply reply = *row.reply;
            reply.location = fill(reply.location);
            server.script("POST", std::string(route), reply);
        }
        // This first token must never reach the server: the Authorization check below fails if
        // set_token did not replace it.
        Client client(fill(row.address), transport, "tok-replaced-below");
        client.set_token(row.call_token);
        // Stays empty when the call succeeds, which is how a row with an empty `want` passes the
        // comparison.
        std::string error;
        base::Json answer;
        // Short only where the answer is meant to be late.
        const auto timeout = row.reply && row.reply->delay.count() > 0 ? std::chrono::milliseconds(300)
                                                                       : std::chrono::milliseconds(10000);
        try {
            // The late row waits 300 ms for an answer delayed by 2 s, hence "0.3 s" in its
            // expected text.
            const auto response =
                client.post(route, {{"shoot_day", "DAY03"}}, {.timeout = timeout, .follow_redirects = row.follow});
            // A status other than 200 is a normal response to the client, so the caller has to
            // turn it into an error. An unfollowed 302 takes this path, while a refused redirect
            // or a time-out has already thrown.
            if (response.status != 200) throw refusal("Varnex did not issue credentials", response);
            answer = answer_object(response);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, fill(row.want));
        // Checked on every row, including those whose error quotes an address or a piece of the
        // body.
        EXPECT_THAT(error, Not(HasSubstr(token)));

        const auto seen = server.requests();
        // ASSERT leaves the whole test, so the rows after a wrong count do not run.
        ASSERT_EQ(seen.size(), row.want_requests);
        // In the row with the followed 307 this covers both hops: method, bearer and body must
        // survive the redirect unchanged.
        for (const auto& request : seen) {
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.path, route);
            EXPECT_EQ(request.header("Authorization"), "Bearer " + row.call_token);
            EXPECT_EQ(request.header("Content-Type"), "application/json");
            // The comparison is byte for byte, so it also fixes the spacing of the JSON writer.
            EXPECT_EQ(request.body, R"({"shoot_day": "DAY03"})");
        }
        if (row.want.empty()) {
            // A missing "prefix" falls back to an empty string and fails here instead of throwing.
            EXPECT_EQ(answer.value("prefix", ""), "projects/p1/ocf/DAY03/");
        }
    }
}

// Covers the branches of refusal_detail that the table does not reach, and the message that
// RefusalError composes.
TEST(VarnexClient, RefusalDetailForms) {
    const auto detail = [](std::string body, size_t max = 200) {
        // The status is arbitrary, since refusal_detail reads the body alone.
        return refusal_detail(http::Response{.status = 500, .body = std::move(body)}, max);
    };
    EXPECT_EQ(detail(R"({"detail": null})"), "null");
    EXPECT_EQ(detail(R"({"detail": {"code": 7}})"), R"({"code": 7})");
    // Valid JSON but not an object, so it is treated like plain text and comes back as it was
    // sent.
    EXPECT_EQ(detail(R"(["detail"])"), R"(["detail"])");
    EXPECT_EQ(detail(""), "");
    // Five code points, which are seven bytes here because "ñ" and "ú" take two each.
    EXPECT_EQ(detail("ñandú está lejos", 5), "ñandú");

    const RefusalError error("Varnex did not close the day", 409, "day already closed");
    EXPECT_STREQ(error.what(), "Varnex did not close the day (409): day already closed");
    EXPECT_EQ(error.status(), 409);
    EXPECT_EQ(error.detail(), "day already closed");
}

// The server accepts "new" alone, so the 200 shows that the replaced token was sent, not the one
// given at construction.
TEST(VarnexClient, TokenReplacedFromAnotherThreadAndPerCall) {
    standin::varnex::Server server({.token = "new"});
    server.start();
    Client client(server.url() + "/", nullptr, "old");
    // Joined before the next call, so the new token is certain to be in place; the test does not
    // race the two threads.
    std::jthread([&] { client.set_token("new"); }).join();
    EXPECT_EQ(client.post(route, {{"shoot_day", "DAY01"}}).status, 200);
    // A route that wants a bearer token, asked without one.
    EXPECT_EQ(client.get("/auth/me", {.token = ""}).status, 401);
    const auto seen = server.requests();
    // Must stop the test on a wrong count, because the lines below index both entries.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer new");
    // The header must be absent altogether, not present with an empty value.
    EXPECT_EQ(seen[1].header("Authorization"), std::nullopt);
    EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
}

}  // namespace
}  // namespace qz::varnex::varnex_itest
