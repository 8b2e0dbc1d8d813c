#include "base/http/http.hpp"

#include "standins/s3/moto.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace qz::http {
namespace {

using standin::varnex::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view secret = "Bearer tok-8f3a-SECRET";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(HttpTransport, OnlyHttpsOrLoopbackAddressesPass) {
    struct Row {
        std::string name;
        std::string url;
        bool ok;
    };
    const std::vector<Row> rows = {
        {"https anywhere", "https://api.example.com/x", true},
        {"http to 127.0.0.1", "http://127.0.0.1:8080/x", true},
        {"http to another 127/8 address", "http://127.4.5.6/", true},
        {"http to localhost", "http://LocalHost:9/", true},
        {"http to ::1", "http://[::1]:9/", true},
        {"http off loopback", "http://api.example.com/x", false},
        {"http to a private address", "http://10.0.0.1/", false},
        {"loopback-looking host name", "http://127.0.0.1.example.com/", false},
        {"localhost as a subdomain", "http://localhost.example.com/", false},
        {"another scheme", "ftp://127.0.0.1/", false},
        {"not an address", "no address at all", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.ok)
            EXPECT_NO_THROW(check_url(row.url));
        else
            EXPECT_THROW(check_url(row.url), HttpError);
    }
    // What the refusal shows of an address: no password, no query (presigned signatures).
    try {
        check_url("http://user:pa55@api.example.com/put?X-Amz-Signature=abc");
        FAIL() << "not refused";
    } catch (const HttpError& e) {
        EXPECT_STREQ(e.what(),
                     "refused address http://***@api.example.com/put: only https is allowed (http only to loopback)");
    }
}

class HttpTransportServer : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }
    std::string url(std::string_view path) const { return server.url() + std::string(path); }

    standin::varnex::Server server;
    CurlTransport transport;
};

TEST_F(HttpTransportServer, SendsAndCollectsHeadersAndReusesTheConnection) {
    server.always("PUT", "/echo",
                  Reply{.status = 201, .body = "made", .content_type = "text/plain", .headers = {{"X-Trace", "t-1"}}});
    const Request request{
        .method = "PUT", .url = url("/echo"), .headers = {{"Authorization", std::string(secret)}}, .body = "payload"};
    const auto first = transport.send(request);
    const auto second = transport.send(request);
    EXPECT_EQ(first.status, 201);
    EXPECT_EQ(first.body, "made");
    EXPECT_EQ(first.header("x-trace"), "t-1");
    EXPECT_EQ(first.header("Content-Type"), "text/plain");
    EXPECT_EQ(first.url, url("/echo"));
    EXPECT_EQ(second.status, 201);

    const auto seen = server.requests_to("PUT", "/echo");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, "payload");
    EXPECT_EQ(seen[0].header("Authorization"), std::string(secret));
    EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
    EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port) << "the second call opened a new connection";
}

// Every case goes out with a bearer header, and no error text may show it.
TEST_F(HttpTransportServer, RedirectsAndFailures) {
    struct Row {
        std::string name;
        std::string method;
        bool follow;
        std::vector<Reply> replies;  // answers of /start, then /hop1, /hop2, ...
        long want_status;            // 0: the call fails
        std::string want_error;      // with this text ({server} is the stand-in's address)
        std::string want_final_method;
        std::string want_final_body;
    };
    const std::vector<Row> rows = {
        {"not following gives the redirect back",
         "POST",
         false,
         {Reply::redirect(302, "/hop1")},
         302,
         "",
         "POST",
         "{}"},
        {"307 keeps method and body",
         "POST",
         true,
         {Reply::redirect(307, "/hop1"), Reply{.body = "done"}},
         200,
         "",
         "POST",
         "{}"},
        {"308 keeps method and body",
         "PUT",
         true,
         {Reply::redirect(308, "/hop1"), Reply{.body = "done"}},
         200,
         "",
         "PUT",
         "{}"},
        {"303 turns into GET",
         "POST",
         true,
         {Reply::redirect(303, "/hop1"), Reply{.body = "done"}},
         200,
         "",
         "GET",
         ""},
        {"302 of a POST turns into GET",
         "POST",
         true,
         {Reply::redirect(302, "/hop1"), Reply{.body = "done"}},
         200,
         "",
         "GET",
         ""},
        {"three hops are followed",
         "POST",
         true,
         {Reply::redirect(307, "/hop1"), Reply::redirect(307, "/hop2"), Reply::redirect(307, "/hop3"),
          Reply{.body = "done"}},
         200,
         "",
         "POST",
         "{}"},
        {"a fourth hop fails",
         "POST",
         true,
         {Reply::redirect(307, "/hop1"), Reply::redirect(307, "/hop2"), Reply::redirect(307, "/hop3"),
          Reply::redirect(307, "/hop4")},
         0,
         "too many redirects (more than 3) from {server}/hop3",
         "",
         ""},
        {"another host is refused",
         "POST",
         true,
         {Reply::redirect(307, "http://localhost:{port}/hop1")},
         0,
         "refused redirect from {server}/start to http://localhost:{port}/hop1: another host",
         "",
         ""},
        {"another port of the same host is refused",
         "POST",
         true,
         {Reply::redirect(307, "http://127.0.0.1:9/hop1")},
         0,
         "refused redirect from {server}/start to http://127.0.0.1:9/hop1: another server",
         "",
         ""},
        {"plain http off loopback is refused",
         "POST",
         true,
         {Reply::redirect(307, "http://api.example.com/hop1")},
         0,
         "refused redirect from {server}/start to http://api.example.com/hop1: only https is allowed",
         "",
         ""},
        {"a slow answer times out",
         "POST",
         false,
         {Reply{.delay = std::chrono::seconds(2)}},
         0,
         "POST {server}/start: timed out after 0.3 s",
         "",
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.clear_scripts();
        server.clear_requests();
        const auto fill = [&](std::string text) {
            return replace_all(replace_all(text, "{server}", server.url()), "{port}", std::to_string(server.port()));
        };
        for (size_t i = 0; i < row.replies.size(); ++i) {
            Reply reply = row.replies[i];
            reply.location = fill(reply.location);
            const std::string path = i == 0 ? "/start" : fmt::format("/hop{}", i);
            for (const char* method : {"GET", "POST", "PUT"}) server.script(method, path, reply);
        }
        const Request request{.method = row.method,
                              .url = url("/start"),
                              .headers = {{"Authorization", std::string(secret)}, {"Content-Type", "application/json"}},
                              .body = "{}",
                              // Short only where the answer is meant to be late.
                              .timeout = row.replies[0].delay.count() > 0 ? std::chrono::milliseconds(300)
                                                                          : std::chrono::milliseconds(10000),
                              .follow_redirects = row.follow};
        if (row.want_status == 0) {
            try {
                transport.send(request);
                ADD_FAILURE() << "no error";
            } catch (const HttpError& e) {
                EXPECT_EQ(e.what(), fill(row.want_error));
                EXPECT_THAT(e.what(), Not(HasSubstr("SECRET")));
            }
            continue;
        }
        const auto response = transport.send(request);
        EXPECT_EQ(response.status, row.want_status);
        const auto seen = server.requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().method, row.want_final_method);
        EXPECT_EQ(seen.back().body, row.want_final_body);
        EXPECT_EQ(seen.back().header("Authorization"), std::string(secret));
        if (row.follow) {
            EXPECT_EQ(response.url, url(seen.back().path));
        }
    }
}

TEST(HttpTransport, ConnectionRefusedAndBadHeadersFailShortly) {
    CurlTransport transport;
    const auto port = standin::s3::free_loopback_port();
    try {
        transport.send(
            {.url = fmt::format("http://127.0.0.1:{}/x", port), .headers = {{"Authorization", std::string(secret)}}});
        FAIL() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.what(), fmt::format("GET http://127.0.0.1:{}/x: connection refused", port));
    }
    try {
        transport.send({.url = fmt::format("http://127.0.0.1:{}/x", port),
                        .headers = {{"Authorization", std::string(secret) + "\r\nX-Injected: 1"}}});
        FAIL() << "no error";
    } catch (const HttpError& e) {
        EXPECT_STREQ(e.what(), "invalid HTTP header Authorization");
    }
}

// The server was reached and began its answer, then stopped short of the length it gave: said
// as such, never as a server that cannot be reached.
TEST(HttpTransport, AnAnswerShorterThanItsLengthIsCutShort) {
    httplib::Server server;
    server.Get("/short", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1000, "application/json",
                                 [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;  // breaks the connection off
                                     sink.write("{\"day\": \"DA", 12);
                                     return true;
                                 });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::jthread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CurlTransport transport;
    const std::string address = fmt::format("http://127.0.0.1:{}/short", port);
    EXPECT_THAT([&] { transport.send({.url = address}); },
                ::testing::ThrowsMessage<HttpError>("GET " + address + ": answer cut short"));
    server.stop();
}

}  // namespace
}  // namespace qz::http

namespace qz::http {
namespace {

// A body streamed from a file range: exactly those bytes go out, a 307 sends them again from
// the range's start, the hook is told every byte sent, and a file shorter than the range fails
// the call instead of sending less.
TEST_F(HttpTransportServer, StreamsAFileRangeAsTheBody) {
    test::TempDir dir;
    std::string content;
    for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
    const auto file = test::write_file(dir / "f.bin", content);
    server.add_route(
        "PUT", "/up", [](const standin::varnex::Call&) { return Reply{.status = 200}; },
        standin::varnex::Server::Auth::None);
    server.script("PUT", "/first", Reply::redirect(307, "/up"));

    std::uint64_t told = 0;
    Request request{.method = "PUT", .url = url("/first"), .follow_redirects = true};
    request.body_file = FileBody{file, 1000, 250000};
    request.on_sent = [&](std::uint64_t n) { told += n; };
    EXPECT_EQ(transport.send(request).status, 200);
    const auto puts = server.requests_to("PUT", "/up");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].body, content.substr(1000, 250000));
    EXPECT_EQ(server.requests_to("PUT", "/first").size(), 1u);
    EXPECT_EQ(told, 2u * 250000);

    request.url = url("/up");
    request.body_file = FileBody{file, 200000, 200000};
    EXPECT_THAT([&] { transport.send(request); },
                ::testing::ThrowsMessage<base::Error>(HasSubstr("ended before its byte 400000")));
    request.body_file = FileBody{dir / "missing.bin", 0, 10};
    EXPECT_THROW(transport.send(request), base::Error);
}

}  // namespace
}  // namespace qz::http
