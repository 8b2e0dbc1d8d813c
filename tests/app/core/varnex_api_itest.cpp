// The server client against the Varnex stand-in on loopback: addresses, refusal details,
// paging and sorting, the sign-in bodies, answers of the wrong shape, time-outs, an https
// server whose certificate does not verify, and plain http to a host that is not loopback.

#include "qz_uploader_app/core/varnex_api.hpp"
#include "standins/varnex/server.hpp"
#include "tests/app/app_test.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace qz::app {
namespace {

using standin::varnex::Reply;

class VarnexApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application object comes before the client, and the server is started before its
        // address is read.
        test::app();
        server_.start();
        // The three extra slashes make every test run with an address that needs trimming. The
        // limit of 5000 ms is far above the scripted delays the fixture's client meets.
        api_ = std::make_shared<VarnexApi>(server_.url() + "///", VarnexApi::Options{std::chrono::milliseconds(5000)});
        api_->accessToken = "t0";
    }

    standin::varnex::Server server_{{.token = "t0"}};
    std::shared_ptr<VarnexApi> api_;
};

// Awaits a task that must fail with E and returns a copy of the exception for further checks. E is
// named by the caller and T is deduced from the task. An exception derived from E is accepted too,
// cut down to its E part.
template <class E, class T>
E failure(QCoro::Task<T>&& task) {
    try {
        test::await(std::move(task));
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another failure: " << e.what();
        // ADD_FAILURE only records, and there is no E to return, so the exception goes on and ends
        // the test.
        throw;
    }
    ADD_FAILURE() << "no failure";
    // Stands outside the try block, so the handlers above cannot take this throw for the failure
    // that was expected.
    throw std::runtime_error("no failure");
}

TEST_F(VarnexApiTest, TrailingSlashesAreDropped) {
    EXPECT_EQ(api_->baseUrl, server_.url());
    EXPECT_EQ(test::await(api_->me()), "Ada Lovelace");
    const auto seen = server_.requests_to("GET", "/auth/me");
    // ASSERT leaves the test on a mismatch, which keeps the indexing below in range; EXPECT would
    // go on and read past the end.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer t0");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

TEST_F(VarnexApiTest, RefusalDetails) {
    // `detail` is what the client took from the body, `text` what what() shows. They differ when
    // no detail was found: the text then falls back to a sentence with the status.
    struct Row {
        const char* name;
        Reply reply;
        std::string detail;
        std::string text;
    };
    // 6 + 5000 + 7 = 5013 characters. The client keeps the first 200, so the expected detail is
    // the opening tag and 194 times x.
    const std::string html = "<html>" + std::string(5000, 'x') + "</html>";
    // A detail that is no text is shown as compact JSON, and a body that is no JSON is shown as it
    // stands. JSON without a usable detail gives an empty one, not the raw body. In the last row
    // the lone byte e9 is not valid UTF-8, so it is read as Latin-1 and comes out as the two-byte
    // é.
    const std::vector<Row> rows = {
        {"a text", Reply::detail(403, "no rights"), "no rights", "no rights"},
        {"a list re-encoded", Reply::json(422, {{"detail", {{{"loc", {"body", "email"}}, {"msg", "field required"}}}}}),
         R"([{"loc":["body","email"],"msg":"field required"}])",
         R"([{"loc":["body","email"],"msg":"field required"}])"},
        {"an HTML page", Reply{.status = 502, .body = html, .content_type = "text/html"}, html.substr(0, 200),
         html.substr(0, 200)},
        {"an empty body", Reply{.status = 500, .body = "", .content_type = "text/plain"}, "", "Varnex answered 500"},
        {"JSON that is no object", Reply::json(500, {1, 2}), "", "Varnex answered 500"},
        {"an object without detail", Reply::json(404, {{"error", "x"}}), "", "Varnex answered 404"},
        {"a null detail", Reply::json(400, {{"detail", nullptr}}), "", "Varnex answered 400"},
        {"Latin-1 without a charset", Reply{.status = 500, .body = "caf\xe9", .content_type = "text/plain"}, "café",
         "café"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A scripted reply serves one request and is then used up, so each row's call gets its own
        // row's reply.
        server_.script("GET", "/auth/me", row.reply);
        const auto e = failure<ApiException>(api_->me());
        EXPECT_EQ(e.status(), row.reply.status);
        EXPECT_EQ(e.detail(), row.detail);
        EXPECT_EQ(std::string(e.what()), row.text);
    }
}

// A full page cannot tell whether more follow, so the client must ask again at offset 200; the
// empty second page ends the loop. With 199 projects the first page would already be short.
TEST_F(VarnexApiTest, ExactlyTwoHundredProjectsAskForASecondPage) {
    std::vector<base::Json> projects;
    for (int i = 0; i < 200; ++i)
        projects.push_back({{"id", fmt::format("p{:03d}", i)}, {"name", fmt::format("P{:03d}", i)}});
    server_.set_projects(projects);
    const auto all = test::await(api_->projects());
    EXPECT_EQ(all.size(), 200u);
    const auto seen = server_.requests_to("GET", "/projects");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].query_value("limit"), "200");
    EXPECT_EQ(seen[0].query_value("offset"), "0");
    EXPECT_EQ(seen[1].query_value("offset"), "200");
}

// Without regard to case, "Alpha" and "ALPHA" are equal and come before the longer "alpha 2", then
// beta and Gamma. A plain byte comparison would put "ALPHA" first and "alpha 2" after "Gamma".
TEST_F(VarnexApiTest, ProjectsSortByNameIgnoringCase) {
    server_.set_projects({{{"id", "1"}, {"name", "beta"}},
                          {{"id", "2"}, {"name", "Alpha"}},
                          {{"id", "3"}, {"name", "alpha 2"}},
                          {{"id", "4"}, {"name", "Gamma"}},
                          {{"id", "5"}, {"name", "ALPHA"}}});
    const auto all = test::await(api_->projects());
    std::vector<std::string> ids;
    for (const auto& p : all) ids.push_back(p.id);
    // Equal names keep the server's order here (not promised, but the sort is stable).
    EXPECT_EQ(ids, (std::vector<std::string>{"2", "5", "3", "1", "4"}));
}

// Every page comes back full, so the short-page rule never ends the loop and the limit of 100
// pages has to: 100 x 200 = 20000 entries. Repeated ids are kept, not merged.
TEST_F(VarnexApiTest, AServerThatIgnoresTheOffsetIsAskedAHundredTimes) {
    base::Json page = base::Json::array();
    for (int i = 0; i < 200; ++i) page.push_back({{"id", std::to_string(i)}, {"name", "same"}});
    // Unlike script(), this reply is not used up, so it answers each of the hundred requests.
    server_.always("GET", "/projects", Reply::json(200, page));
    const auto all = test::await(api_->projects());
    EXPECT_EQ(server_.requests_to("GET", "/projects").size(), 100u);
    EXPECT_EQ(all.size(), 20000u);
}

TEST_F(VarnexApiTest, SignInBodies) {
    server_.script("POST", "/auth/login", Reply::json(200, {{"action", "2fa_required"}}));
    const auto code = test::await(api_->login("a@b.c", "pw", std::nullopt));
    // A request for a second factor is an ordinary result, not an exception: the flag is set and
    // the token stays empty.
    EXPECT_TRUE(code.needs2fa);
    EXPECT_FALSE(code.accessToken);
    server_.script("POST", "/auth/login", Reply::json(200, {{"access_token", "new"}}));
    const auto signedIn = test::await(api_->login("a@b.c", "pw", std::string("dev")));
    EXPECT_EQ(signedIn.accessToken, "new");
    server_.script("POST", "/auth/verify-2fa",
                   Reply::json(200, {{"access_token", "a2"}, {"trusted_device_token", "d2"}}));
    const auto verified = test::await(api_->verify2fa("a@b.c", "123456"));
    EXPECT_EQ(verified.accessToken, "a2");
    EXPECT_EQ(verified.trustedDeviceToken, "d2");

    const auto logins = server_.requests_to("POST", "/auth/login");
    ASSERT_EQ(logins.size(), 2u);
    // The delimiter x is needed because the text holds a closing bracket followed by a quote,
    // after Linux, which would end a plain raw string. Whole bodies are compared, so key order
    // counts, and an absent device token must leave its key out, not send null.
    EXPECT_EQ(logins[0].body, R"x({"email":"a@b.c","password":"pw","device_name":"QZ Ferrix (Linux)"})x");
    EXPECT_EQ(logins[1].body,
              R"x({"email":"a@b.c","password":"pw","trusted_device_token":"dev","device_name":"QZ Ferrix (Linux)"})x");
    const auto verifies = server_.requests_to("POST", "/auth/verify-2fa");
    ASSERT_EQ(verifies.size(), 1u);
    EXPECT_EQ(verifies[0].body, R"x({"email":"a@b.c","code":"123456","device_name":"QZ Ferrix (Linux)"})x");
    // The client holds t0 from SetUp throughout, so this shows that sign-in calls leave the token
    // out even when there is one.
    for (const auto& r : server_.requests()) {
        SCOPED_TRACE(r.path);
        EXPECT_FALSE(r.header("Authorization"));
    }
}

TEST_F(VarnexApiTest, RefreshAndSignOut) {
    server_.script("POST", "/auth/refresh", Reply::json(200, {{"access_token", "t1"}}));
    EXPECT_EQ(test::await(api_->refresh()), "t1");
    server_.script("POST", "/auth/refresh", Reply::json(200, {{"token_type", "bearer"}}));
    // The HTTP answer was 200; the status 500 is the client's own, given because the body has no
    // access_token.
    const auto e = failure<ApiException>(api_->refresh());
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(std::string(e.what()), "refresh returned no token");
    EXPECT_EQ(server_.requests_to("POST", "/auth/refresh")[0].body, "{}");

    // Signing out must not throw, whether the server accepts it, answers 500, or the client has
    // already been closed. An exception from any of the three awaits would fail the test.
    test::await(api_->logout());
    EXPECT_EQ(server_.logouts(), 1);
    server_.script("POST", "/auth/logout", Reply::detail(500, "down"));
    test::await(api_->logout());
    api_->close();
    test::await(api_->logout());
}

TEST_F(VarnexApiTest, ARefusalOfATokenReplacedDuringTheCallIsThatCallsAlone) {
    // The call goes out with t0; a sign-out and a new sign-in give t1 before its 401 comes: the
    // refusal is the old token's, the call goes again once with t1 and the session hears of no
    // refusal. A 401 to the token of now is the session's (once, not sent again).
    std::vector<std::string> refused;
    api_->onSessionRefused = [&](const std::string& detail) { refused.push_back(detail); };
    server_.script("GET", "/auth/me", Reply::detail(401, "session_expired"));
    // The server must accept t1 before the call is sent again; the first 401 is scripted and comes
    // whatever token is set.
    server_.set_token("t1");
    auto asking = api_->me();  // sent at once, with t0
    api_->accessToken = "t1";
    EXPECT_EQ(test::await(std::move(asking)), "Ada Lovelace");
    const auto seen = server_.requests_to("GET", "/auth/me");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer t0");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer t1");
    EXPECT_TRUE(refused.empty());

    // The server now wants t2 while the client keeps t1 for the whole call. The refused token is
    // still the current one, so there is one request and one report to the session.
    server_.set_token("t2");
    EXPECT_EQ(failure<ApiException>(api_->days("p1")).status(), 401);
    EXPECT_EQ(server_.requests_to("GET", "/projects/p1/nimbara/days").size(), 1u);
    EXPECT_EQ(refused, std::vector<std::string>{"session_expired"});

    // Sent with t3, replaced by t4, and t4 refused as well: the second refusal is the session's,
    // and there is no third try.
    server_.script("GET", "/auth/me", Reply::detail(401, "session_expired"));
    server_.script("GET", "/auth/me", Reply::detail(401, "session_expired_concurrent_login"));
    api_->accessToken = "t3";
    auto again = api_->me();
    api_->accessToken = "t4";
    EXPECT_EQ(failure<ApiException>(std::move(again)).detail(), "session_expired_concurrent_login");
    // Two requests from the first part and two here, with t3 and t4; a third try would make five.
    EXPECT_EQ(server_.requests_to("GET", "/auth/me").size(), 4u);
    EXPECT_EQ(refused, (std::vector<std::string>{"session_expired", "session_expired_concurrent_login"}));
}

// Valid JSON that is not an object, and an empty body, give TypeError although the status is 200;
// the profile is never taken as empty instead.
TEST_F(VarnexApiTest, AnswersOfTheWrongShape) {
    struct Row {
        const char* name;
        Reply reply;
    };
    const std::vector<Row> rows = {
        {"an empty 2xx answer", Reply{.status = 200, .body = ""}},
        {"a list", Reply::json(200, {1})},
        {"a text", Reply::json(200, "me")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_.script("GET", "/auth/me", row.reply);
        failure<TypeError>(api_->me());
    }
    // Broken JSON keeps the parser's own exception type, which callers can tell from a wrong
    // shape.
    server_.script("GET", "/auth/me", Reply{.status = 200, .body = "{nope"});
    failure<Json::parse_error>(api_->me());
    // These brackets are unfinished too, yet the expected type is TypeError: nesting this deep is
    // turned down as a wrong shape, not reported as a parse error.
    server_.script("GET", "/auth/me", Reply{.status = 200, .body = std::string(100000, '[')});
    failure<TypeError>(api_->me());
}

// The name is built from the parts that are not blank, then the email is tried, then the result is
// empty. A first name of one space counts as blank, so the third row shows a@b.
TEST_F(VarnexApiTest, MeNamesTheUser) {
    struct Row {
        const char* name;
        base::Json profile;
        std::string shown;
    };
    const std::vector<Row> rows = {
        {"both names", {{"first_name", "Ada"}, {"last_name", "Lovelace"}}, "Ada Lovelace"},
        {"first only", {{"first_name", "Ada"}, {"email", "a@b"}}, "Ada"},
        {"blank names", {{"first_name", " "}, {"last_name", ""}, {"email", "a@b"}}, "a@b"},
        {"nothing", base::Json::object(), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_.set_profile(row.profile);
        EXPECT_EQ(test::await(api_->me()), row.shown);
    }
}

TEST_F(VarnexApiTest, RecipeAndDays) {
    // The id holds a space and must reach the server as the same id. The unit 2 is a number in the
    // JSON and is expected back as the text "2".
    server_.set_recipe("p 1", {{"exists", true}, {"units", {"U1", 2}}});
    EXPECT_TRUE(test::await(api_->hasRecipe("p 1")));
    EXPECT_EQ(test::await(api_->projectUnits("p 1")), (std::vector<std::string>{"U1", "2"}));
    // hasRecipe and projectUnits each fetch the recipe; nothing is kept between the calls.
    EXPECT_EQ(server_.requests_to("GET", "/projects/p 1/nimbara/recipe").size(), 2u);
    // The id is one path segment, whatever it holds: "../x" is no way to another route.
    server_.set_recipe("x", {{"exists", true}});
    EXPECT_FALSE(test::await(api_->hasRecipe("../x")));
    // Fields of the wrong type are read mildly: only a true boolean counts as existing, and units
    // that are no list give no units.
    server_.set_recipe("p2", {{"exists", "yes"}, {"units", "U1"}});
    EXPECT_FALSE(test::await(api_->hasRecipe("p2")));
    EXPECT_TRUE(test::await(api_->projectUnits("p2")).empty());
    // A project without a recipe is an ordinary "no" with no units, not an exception.
    EXPECT_FALSE(test::await(api_->hasRecipe("none")));
    EXPECT_TRUE(test::await(api_->projectUnits("none")).empty());
    // The mildness covers fields only; a body that cannot be parsed still throws.
    server_.script("GET", "/projects/p2/nimbara/recipe", Reply{.status = 200, .body = "{", .delay = {}});
    failure<Json::parse_error>(api_->hasRecipe("p2"));

    server_.set_days("p2", {{{"day", "DAY01"}, {"status", "queued"}}, {{"day", "DAY02"}}});
    const auto days = test::await(api_->days("p2"));
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0].status, "queued");
    // DAY02 came without a status, and a missing status reads as "open".
    EXPECT_EQ(days[1].status, "open");
    // A "days" that is no list gives no days, but an answer that is itself a list, as below, is a
    // TypeError.
    server_.script("GET", "/projects/p2/nimbara/days", Reply::json(200, {{"days", 1}}));
    EXPECT_TRUE(test::await(api_->days("p2")).empty());
    server_.script("GET", "/projects/p2/nimbara/days", Reply::json(200, {1}));
    failure<TypeError>(api_->days("p2"));
}

TEST_F(VarnexApiTest, ADelayPastTheTimeLimitIsUnreachable) {
    // Needs its own client: the fixture's would wait out the 3000 ms and accept the valid body, so
    // nothing would fail.
    auto quick = std::make_shared<VarnexApi>(server_.url(), VarnexApi::Options{std::chrono::milliseconds(50)});
    server_.script("GET", "/auth/me", Reply{.status = 200, .body = "{}", .delay = std::chrono::milliseconds(3000)});
    const auto e = failure<UnreachableError>(quick->me());
    EXPECT_EQ(std::string(e.what()), "Varnex did not answer within 50 ms");
}

TEST_F(VarnexApiTest, AClientDroppedDuringACallStillAnswers) {
    auto other = std::make_shared<VarnexApi>(server_.url());
    other->accessToken = "t0";
    server_.script("GET", "/auth/me",
                   Reply{.status = 200, .body = R"({"email":"x"})", .delay = std::chrono::milliseconds(50)});
    auto call = other->me();
    // Drops the test's only reference while the answer is still 50 ms away, so the running call
    // must itself keep alive what it uses.
    other.reset();
    EXPECT_EQ(test::await(std::move(call)), "x");
}

TEST_F(VarnexApiTest, PlainHttpOnlyToLoopback) {
    struct Row {
        const char* address;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"https://api.example.com", false}, {"http://127.0.0.1:9", false}, {"http://localhost:9", false},
        {"http://[::1]:9", false},          {"http://qz.invalid", true},   {"http://10.0.0.1", true},
        {"ftp://127.0.0.1", true},          {"api.example.com", true},     {"", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(refusedAddress(row.address).has_value(), row.refused);
    }
    // The constructor accepts the address and the refusal comes with the call. The message shows
    // that it was the address check and not a failed name lookup, since .invalid names never
    // resolve.
    auto api = std::make_shared<VarnexApi>("http://qz.invalid");
    const auto e = failure<UnreachableError>(api->login("a@b", "secret", std::nullopt));
    EXPECT_EQ(std::string(e.what()), "only https addresses are used: http://qz.invalid");
}

TEST_F(VarnexApiTest, AnUnverifiedCertificateIsUnreachable) {
    QTemporaryDir dir;
    const QString key = dir.filePath("key.pem"), cert = dir.filePath("cert.pem");
    QProcess openssl;
    // -nodes leaves the key without a passphrase, so QSslKey can read it below.
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                              "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_TRUE(openssl.waitForFinished(60000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    QFile keyFile(key), certFile(cert);
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly) && certFile.open(QIODevice::ReadOnly));
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(certFile.readAll()));
    config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
    QSslServer tls;
    tls.setSslConfiguration(config);
    // Counts decrypted bytes, so any part of the request that got through would show here.
    qint64 received = 0;
    QObject::connect(&tls, &QSslServer::pendingConnectionAvailable, [&] {
        while (auto* socket = tls.nextPendingConnection())
            QObject::connect(socket, &QIODevice::readyRead,
                             [&received, socket] { received += socket->readAll().size(); });
    });
    ASSERT_TRUE(tls.listen(QHostAddress::LocalHost));
    auto api = std::make_shared<VarnexApi>("https://127.0.0.1:" + std::to_string(tls.serverPort()));
    failure<UnreachableError>(api->login("a@b", "secret", std::nullopt));
    // Runs the event loop a little longer, so that bytes arriving late are counted before the
    // check for zero.
    test::spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(received, 0);
}

TEST_F(VarnexApiTest, RedirectsStayOnTheServerAsked) {
    // Another loopback host (the bearer token must never reach it) and another port of this one.
    QTcpServer elsewhere;
    ASSERT_TRUE(elsewhere.listen(QHostAddress("127.0.0.2")));
    qint64 reachedElsewhere = 0;
    // Counts connections, not bytes: even opening one to the other host fails the test.
    QObject::connect(&elsewhere, &QTcpServer::newConnection, [&] {
        while (auto* socket = elsewhere.nextPendingConnection()) {
            ++reachedElsewhere;
            socket->deleteLater();
        }
    });
    // Accepts the same token, so a redirect wrongly followed would not be hidden by a 401.
    standin::varnex::Server otherPort{{.token = "t0"}};
    otherPort.start();
    const std::string otherHost = fmt::format("http://127.0.0.2:{}/auth/me", elsewhere.serverPort());

    struct Row {
        const char* name;
        std::string location;
        std::string message;  // empty: followed
    };
    // The messages name the host without its port, so the other port shows as 127.0.0.1. The last
    // row is a relative address, resolved against the server asked.
    const std::vector<Row> rows = {
        {"plain http elsewhere", "http://qz.invalid/auth/me",
         "only https addresses are used: http://qz.invalid/auth/me"},
        {"another loopback host", otherHost, "Varnex redirected to another server: 127.0.0.2"},
        {"another port", otherPort.url() + "/auth/me", "Varnex redirected to another server: 127.0.0.1"},
        {"within the server", "/auth/me2", ""},
    };
    // Scripted once, before the loop, because only the last row gets as far as this path.
    server_.script("GET", "/auth/me2", Reply::json(200, {{"email", "moved"}}));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_.script("GET", "/auth/me", Reply::redirect(302, row.location));
        if (row.message.empty()) {
            EXPECT_EQ(test::await(api_->me()), "moved");
            // A redirect within the server keeps the token; without it the moved route could not
            // know the user.
            EXPECT_EQ(server_.requests_to("GET", "/auth/me2").back().header("Authorization"), "Bearer t0");
        } else {
            const auto e = failure<UnreachableError>(api_->me());
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
    // A 307 keeps the method and body, so following it would send the password on to the other
    // port.
    server_.script("POST", "/auth/login", Reply::redirect(307, otherPort.url() + "/auth/login"));
    const auto e = failure<UnreachableError>(api_->login("a@b", "secret", std::nullopt));
    EXPECT_EQ(std::string(e.what()), "Varnex redirected to another server: 127.0.0.1");
    // Gives a connection still on its way time to be counted before the two checks for none.
    test::spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(reachedElsewhere, 0);
    EXPECT_TRUE(otherPort.requests().empty()) << "neither the token nor the password left the server asked";
}

}  // namespace
}  // namespace qz::app
