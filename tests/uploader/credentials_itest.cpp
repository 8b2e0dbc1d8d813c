// VarnexProvider against the Varnex stand-in, and make_s3_client against moto_server.

#include "qz_uploader/credentials.hpp"

#include "base/http/http.hpp"
#include "standins/s3/moto.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace qz::uploader {
namespace {

using base::Json;
using standin::varnex::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* SESSIONS = "/projects/p1/ingest/sessions";
constexpr const char* CLOSE = "/projects/p1/nimbara/days/DAY03/close";
constexpr const char* TOKEN = "bearer-9c1e-SECRET";

// An answer with the keys the provider needs. The default expiration lies far beyond the fake
// clock, so renewal only plays a part in tests that pass their own. The prefix starts with a slash
// and lacks one at the end, which the provider has to put right.
Json answer(std::string expiration = "2099-01-01T00:00:00Z") {
    return Json{{"access_key_id", "ASIASTANDIN"},
                {"secret_access_key", "secret-of-the-standin"},
                {"session_token", "session-of-the-standin"},
                {"expiration", std::move(expiration)},
                {"bucket", "qz-ingest"},
                {"prefix", "/projects/p1/ocf/DAY03"},
                {"region", "us-east-1"}};
}

class VarnexProviderTest : public ::testing::Test {
protected:
    VarnexProviderTest() : server_({.token = TOKEN, .clock = &clock_}) { server_.start(); }
    std::unique_ptr<VarnexProvider> provider(std::string server = {}) {
        // The default address ends in a slash on purpose: the report address expected further down
        // has a single slash after the host, so the provider must not double it.
        return std::make_unique<VarnexProvider>(server.empty() ? server_.url() + "/" : server, TOKEN, "p1", "DAY03",
                                                transport_, &clock_);
    }
    size_t fetches() const { return server_.requests_to("POST", SESSIONS).size(); }

    test::FakeClock clock_;
    standin::varnex::Server server_;
    std::shared_ptr<http::Transport> transport_ = std::make_shared<http::CurlTransport>();
};

// Runs one session call per row, each with a new provider so that no row is served from an earlier
// row's cache. A row expects either an exact error text or, with an empty one, usable credentials.
TEST_F(VarnexProviderTest, SessionCallAnswers) {
    // 326 characters long, so that the cut to 200 in the error message shows.
    const std::string html = "<html><body>" + std::string(300, 'x') + "</body></html>";
    Json with_own = answer();
    with_own["report_url"] = "https://elsewhere.example/reports";
    with_own["api_token"] = "token-of-someone-else";
    Json lacking = answer();
    lacking.erase("session_token");
    // A parser that recurses once per level could run out of stack on this, so the depth has to be
    // limited before it gets that far.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const std::string deep_detail = R"({"detail": )" + deep + "}";
    // A line break inside a value that ends up in a request header would start a header of its
    // own, here one that makes the upload public.
    const auto injected = [](const char* key) {
        Json a = answer();
        a[key] = "TOK\r\nx-amz-acl: public-read";
        return a;
    };
    struct Row {
        std::string name;
        std::optional<Reply> reply;  // unset: the stand-in's own answer
        std::string want_error;      // empty: credentials
        size_t want_requests;
    };
    const std::vector<Row> rows = {
        {"the stand-in's credentials", std::nullopt, "", 1},
        {"the server's own report address and token replaced", Reply::json(200, with_own), "", 1},
        {"401 with a JSON detail", Reply::detail(401, "session_expired"),
         "Varnex did not issue credentials (401): session_expired", 1},
        {"502 with an HTML body", Reply{.status = 502, .body = html, .content_type = "text/html"},
         "Varnex did not issue credentials (502): " + html.substr(0, 200), 1},
        {"201 is not success", Reply::json(201, answer()), "Varnex did not issue credentials (201): ", 1},
        {"307 followed", Reply::redirect(307, SESSIONS), "", 2},
        {"answer lacking a key", Reply::json(200, lacking), "missing key 'session_token'", 1},
        {"answer that is not JSON", Reply{.body = "secret-of-the-standin", .content_type = "text/plain"},
         "Varnex answered the credentials request without a JSON object", 1},
        {"answer nested 200,000 deep", Reply{.body = R"({"access_key_id": )" + deep + "}"},
         "Varnex answered the credentials request with invalid JSON: nested deeper than 256 levels", 1},
        {"refusal whose detail is nested 200,000 deep", Reply{.status = 403, .body = deep_detail},
         "Varnex did not issue credentials (403): " + deep_detail.substr(0, 200), 1},
        {"session token carrying a header", Reply::json(200, injected("session_token")),
         "'session_token' holds a line break or NUL", 1},
        {"access key id carrying a header", Reply::json(200, injected("access_key_id")),
         "'access_key_id' holds a line break or NUL", 1},
        {"region carrying a header", Reply::json(200, injected("region")), "'region' holds a line break or NUL", 1},
        {"prefix climbing out of the day",
         Reply::json(200,
                     [] {
                         // Begins with the day's own prefix, so a check of the beginning alone
                         // would let it pass; the ".." segments have to be looked at.
                         Json a = answer();
                         a["prefix"] = "projects/p1/ocf/DAY03/../../p2/ocf/DAY01";
                         return a;
                     }()),
         R"('prefix' has an empty, "." or ".." segment)", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both are cleared so that neither an unused script nor an earlier row's requests count
        // towards this row.
        server_.clear_scripts();
        server_.clear_requests();
        if (row.reply) server_.script("POST", SESSIONS, *row.reply);
        auto p = provider();
        std::string error;
        Credentials c;
        try {
            c = p->current();
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, row.want_error);
        // Errors may be logged or shown, so neither the token nor the secret key may stand in
        // them. The row that is not JSON has the secret as its whole body, which catches a message
        // that quotes the answer.
        EXPECT_THAT(error, Not(HasSubstr(TOKEN)));
        EXPECT_THAT(error, Not(HasSubstr("secret-of-the-standin")));
        EXPECT_EQ(fetches(), row.want_requests);
        // Covers the redirect's second request as well: after a 307 the token and the body have to
        // be sent again unchanged.
        for (const auto& request : server_.requests_to("POST", SESSIONS)) {
            EXPECT_EQ(request.header("Authorization"), fmt::format("Bearer {}", TOKEN));
            EXPECT_EQ(request.body, R"({"shoot_day": "DAY03"})");
        }
        if (row.want_error.empty()) {
            // "/projects/p1/ocf/DAY03" loses its leading slash and gains one at the end, so object
            // names can be appended directly. The report address and token come from the
            // provider's own settings, even where the answer carried others.
            EXPECT_EQ(c.prefix, "projects/p1/ocf/DAY03/");
            EXPECT_EQ(c.report_url, server_.url() + "/projects/p1/ingest/reports");
            EXPECT_EQ(c.api_token, TOKEN);
        }
    }
}

// Pins down two limits: credentials are renewed once less than about 20 minutes remain, but those
// still valid are not fetched again within a minute of the last fetch. Expired ones are exempt
// from that pause.
TEST_F(VarnexProviderTest, RenewsInsideTheMarginButNotInAStorm) {
    auto p = provider();
    // 19 minutes left: expiring, so fetched again, though not within a minute of the last fetch.
    server_.always("POST", SESSIONS, Reply::json(200, answer(base::format_iso_utc(clock_.now() + 19min))));
    // The first call fetches and the second, at the same clock time, is held back by the pause,
    // hence one fetch for two calls.
    EXPECT_TRUE(p->current().expiring(clock_));
    EXPECT_FALSE(p->current().expired(clock_));
    EXPECT_EQ(fetches(), 1u);
    clock_.advance(59s);
    p->current();
    EXPECT_EQ(fetches(), 1u) << "fetched again within a minute";
    // 59 s + 2 s = 61 s since the last fetch, just past the pause.
    clock_.advance(2s);
    p->current();
    EXPECT_EQ(fetches(), 2u) << "expiring credentials not renewed";

    // Already expired when handed out: every call asks again.
    server_.clear_scripts();
    server_.always("POST", SESSIONS, Reply::json(200, answer(base::format_iso_utc(clock_.now() - 1s))));
    // Gets past the pause, so the first call fetches. What it receives has already expired, so the
    // second call fetches too although no time has passed: 2 + 2 = 4.
    clock_.advance(61s);
    p->current();
    p->current();
    EXPECT_EQ(fetches(), 4u);

    // Fresh ones are kept until they come inside the margin.
    server_.clear_scripts();
    server_.always("POST", SESSIONS, Reply::json(200, answer(base::format_iso_utc(clock_.now() + 1h))));
    p->current();
    // 60 - 39 = 21 minutes remain, still outside the margin. The next step leaves 19 minutes 59
    // seconds, which brings the sixth fetch.
    clock_.advance(39min);
    p->current();
    EXPECT_EQ(fetches(), 5u);
    clock_.advance(1min + 1s);
    p->current();
    EXPECT_EQ(fetches(), 6u);
}

// A renewal that fails is reported to the caller even though the cached credentials would be valid
// for another 19 minutes. The failure does not start the one-minute pause either, so the next call
// tries again at once.
TEST_F(VarnexProviderTest, AFailedRenewalLeavesTheCacheAndPropagates) {
    auto p = provider();
    server_.always("POST", SESSIONS, Reply::json(200, answer(base::format_iso_utc(clock_.now() + 30min))));
    const auto first = p->current();
    server_.clear_scripts();
    // 30 - 11 = 19 minutes remain, inside the margin.
    clock_.advance(11min);
    server_.always("POST", SESSIONS, Reply::detail(401, "session_expired"));
    for (int i = 0; i < 2; ++i) {
        try {
            p->current();
            FAIL() << "a refused renewal gave credentials";
        } catch (const varnex::RefusalError& e) {
            EXPECT_EQ(e.status(), 401);
            EXPECT_EQ(std::string(e.what()), "Varnex did not issue credentials (401): session_expired");
        }
    }
    // One successful fetch and two refused ones, the latter at the same clock time.
    EXPECT_EQ(fetches(), 3u) << "inside the margin every call tries again";
    server_.clear_scripts();
    const auto renewed = p->current();
    EXPECT_EQ(fetches(), 4u);
    EXPECT_NE(renewed.session_token, first.session_token);
}

TEST_F(VarnexProviderTest, EightThreadsShareOneFetch) {
    // The delay keeps the first fetch under way while the other threads arrive, so they have to
    // wait for its result instead of starting their own.
    server_.script("POST", SESSIONS, Reply{.status = 200, .body = base::dump_json(answer()), .delay = 200ms});
    auto p = provider();
    std::vector<std::string> tokens(8);
    {
        std::vector<std::jthread> threads;
        // Each thread writes only its own element, so the vector needs no lock. The threads are
        // joined at the end of the block, before the tokens are read.
        for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { tokens[i] = p->current().session_token; });
    }
    EXPECT_EQ(fetches(), 1u);
    for (const auto& t : tokens) EXPECT_EQ(t, "session-of-the-standin");
}

// set_token takes effect for token() at once, but reaches the credentials only with the next
// fetch, so a set of cached credentials stays consistent with the session it came from.
TEST_F(VarnexProviderTest, TokenReplacedFromAnotherThread) {
    auto p = provider();
    server_.always("POST", SESSIONS, Reply::json(200, answer(base::format_iso_utc(clock_.now() + 30min))));
    EXPECT_EQ(p->current().api_token, TOKEN);
    std::jthread([&] { p->set_token("bearer-renewed"); }).join();
    EXPECT_EQ(p->token(), "bearer-renewed");
    EXPECT_EQ(p->current().api_token, TOKEN) << "cached credentials keep the token of their fetch";
    // Leaves 19 of the 30 minutes, which forces the fetch that picks up the new token.
    clock_.advance(11min);
    EXPECT_EQ(p->current().api_token, "bearer-renewed");
    const auto seen = server_.requests_to("POST", SESSIONS);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer bearer-renewed");

    // Replaced while the upload loop keeps asking.
    std::jthread writer([&] {
        // Declared after the provider, so it is joined before the provider goes away.
        for (int i = 0; i < 200; ++i) p->set_token(i % 2 ? "bearer-a" : "bearer-b");
    });
    for (int i = 0; i < 200; ++i) {
        const auto t = p->token();
        // The third value is what the loop reads until the writer's first change; anything else
        // would be a half-written string.
        EXPECT_TRUE(t == "bearer-a" || t == "bearer-b" || t == "bearer-renewed") << t;
    }
}

// Closing a day returns the server's record unchanged, unknown keys included, and turns a refusal
// into an error with its status. Unlike the session call it does not follow redirects.
TEST_F(VarnexProviderTest, CloseDay) {
    server_.script("POST", CLOSE, Reply::json(200, Json{{"day", "DAY03"}, {"status", "queued"}, {"extra", 1}}));
    auto p = provider();
    const Json record = p->close_day("two cards reshot", true);
    EXPECT_EQ(record, (Json{{"day", "DAY03"}, {"status", "queued"}, {"extra", 1}})) << "the record as it is";
    auto seen = server_.requests_to("POST", CLOSE);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"note": "two cards reshot", "force": true})");
    EXPECT_EQ(seen[0].header("Authorization"), fmt::format("Bearer {}", TOKEN));

    // The stand-in's own record of a day without cards.
    const Json blocked = p->close_day();
    EXPECT_EQ(blocked["status"], "blocked");
    EXPECT_EQ(blocked["cards_total"], 0);
    // The defaults are sent as explicit values, not left out of the body.
    EXPECT_EQ(server_.requests_to("POST", CLOSE).back().body, R"({"note": null, "force": false})");

    const std::string deep_detail = R"({"detail": )" + std::string(200000, '[') + std::string(200000, ']') + "}";
    struct Row {
        std::string name;
        Reply reply;
        std::string want;
    };
    const std::vector<Row> rows = {
        {"redirect not followed", Reply::redirect(307, CLOSE), "Varnex did not close the day (307): "},
        {"refusal with detail", Reply::detail(409, "day already closed"),
         "Varnex did not close the day (409): day already closed"},
        {"expired session", Reply::detail(401, "session_expired"),
         "Varnex did not close the day (401): session_expired"},
        {"detail nested 200,000 deep", Reply{.status = 500, .body = deep_detail},
         "Varnex did not close the day (500): " + deep_detail.substr(0, 200)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_.clear_requests();
        server_.script("POST", CLOSE, row.reply);
        try {
            p->close_day();
            ADD_FAILURE() << "a refused close gave a record";
        } catch (const varnex::RefusalError& e) {
            EXPECT_EQ(std::string(e.what()), row.want);
        }
        // Counts requests to any path, so a followed redirect, a retry or a session call made on
        // the side would show.
        EXPECT_EQ(server_.requests().size(), 1u);
    }
}

// Project and day become segments of the request path, so "..", a slash or an empty text could
// lead to another route. Construction succeeds; it is the calls that throw, before anything is
// sent.
TEST_F(VarnexProviderTest, UnsafeRouteValuesAreRefusedBeforeAnyCall) {
    for (const auto& [project, day] : std::vector<std::pair<std::string, std::string>>{
             {"..", "DAY03"}, {"p1/../../auth", "DAY03"}, {"p1", "../../x"}, {"p1", ""}}) {
        SCOPED_TRACE(project + " " + day);
        VarnexProvider p(server_.url(), TOKEN, project, day, transport_, &clock_);
        EXPECT_THROW(p.current(), base::Error);
        EXPECT_THROW(p.close_day(), base::Error);
    }
    EXPECT_TRUE(server_.requests().empty());
    // Characters that mean something in an address are sent encoded.
    VarnexProvider odd(server_.url(), TOKEN, "p1?x=1", "DAY03", transport_, &clock_);
    server_.script("POST", "/projects/p1?x=1/nimbara/days/DAY03/close", Reply::json(200, Json{{"day", "DAY03"}}));
    EXPECT_EQ(odd.close_day()["day"], "DAY03");
}

// make_s3_client: the stand-in's credentials, path-style at QZ_S3_ENDPOINT, signed per request.
TEST(MakeS3Client, UploadsWithTheProvidersCredentialsOfTheMoment) {
    standin::s3::MotoServer moto;
    moto.create_bucket("qz-ingest");
    ::setenv("QZ_S3_ENDPOINT", moto.endpoint().c_str(), 1);
    test::FakeClock clock(base::system_clock().now());
    // A lifetime of 19 minutes puts the credentials inside the renewal margin from the start, so
    // only the one-minute pause holds back a fetch.
    standin::varnex::Server server({.token = TOKEN, .credential_lifetime = 19min, .clock = &clock});
    server.start();
    auto provider = std::make_shared<VarnexProvider>(server.url(), TOKEN, "p1", "DAY03", nullptr, &clock);

    const auto creds = provider->current();
    auto fixed = make_s3_client(creds);
    fixed->put_object(
        {.bucket = creds.bucket, .key = creds.prefix + "A001/clip.mov", .body = s3::Body::from_string("clip")});

    auto renewing = make_s3_client(provider);
    // Within a minute of the first fetch, so this upload still goes out with the credentials
    // already held.
    renewing->put_object(
        {.bucket = creds.bucket, .key = creds.prefix + "A001/clip2.mov", .body = s3::Body::from_string("c2")});
    clock.advance(61s);  // still expiring: the next request's credentials are fetched anew
    renewing->put_object(
        {.bucket = creds.bucket, .key = creds.prefix + "A001/clip3.mov", .body = s3::Body::from_string("c3")});
    // One fetch by current() above and one after the 61 seconds; building the clients and the
    // second upload added none.
    EXPECT_EQ(server.requests_to("POST", SESSIONS).size(), 2u);
    const auto listed = renewing->list_objects_v2({.bucket = creds.bucket, .prefix = creds.prefix});
    // One object from the fixed client and two from the renewing one, under the same prefix.
    EXPECT_EQ(listed.contents.size(), 3u);
    ::unsetenv("QZ_S3_ENDPOINT");
}

// Without TLS the requests and their session token would cross the network readable, so an http
// address of another host is refused when the client is made, before a request exists.
TEST(MakeS3Client, RefusesAPlainAddressOffThisMachine) {
    ::setenv("QZ_S3_ENDPOINT", "http://s3.example.com", 1);
    Credentials c = Credentials::from_dict(answer());
    EXPECT_THROW(make_s3_client(c), s3::ConnectionError);
    ::unsetenv("QZ_S3_ENDPOINT");
}

}  // namespace
}  // namespace qz::uploader
