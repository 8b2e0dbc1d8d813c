// The Session against the Varnex stand-in, with an in-memory keychain whose keys can be made
// to fail, an injected monotonic clock and a short renewal period: every transition of the
// sign-in, the start-up check, session ends and reconnects, renewal and sign-out, with the
// messages in both languages and the notifications each step makes.

#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/state/session.hpp"
#include "standins/varnex/server.hpp"
#include "tests/app/app_test.hpp"

#include <gtest/gtest.h>
#include <QSignalSpy>

#include <set>

namespace qz::app {
namespace {

using standin::varnex::Reply;
using namespace std::chrono_literals;

//! The in-memory keychain, with keys whose reads, writes or deletions fail.
class FlakyKeychain : public KeychainStore {
public:
    // A key listed here makes the matching operation throw. values is public as well, so a test
    // seeds the store before init() and reads it afterwards without going through those failures.
    std::set<std::string> failRead, failWrite, failRemove;
    std::map<std::string, std::string> values;

    QCoro::Task<std::optional<std::string>> read(std::string key) override {
        // The body is a coroutine, so this throw does not leave read() itself: it is held in the
        // task and comes out where the caller awaits it.
        if (failRead.count(key)) throw std::runtime_error("locked");
        const auto it = values.find(key);
        if (it == values.end()) co_return std::nullopt;
        co_return std::optional<std::string>(it->second);
    }
    QCoro::Task<> write(std::string key, std::string value) override {
        if (failWrite.count(key)) throw std::runtime_error("no secret service");
        values[key] = value;
        co_return;
    }
    QCoro::Task<> remove(std::string key) override {
        if (failRemove.count(key)) throw std::runtime_error("no secret service");
        values.erase(key);
        co_return;
    }
    // Looks at values directly and ignores failRead, so a test can tell a token that is stored but
    // unreadable from one that was deleted. An empty stored string comes back as a present value,
    // not as nullopt.
    std::optional<std::string> get(const std::string& key) const {
        const auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::app();
        server_.start();
        server_.add_account("dit@example.com", "pw");
        server_.add_account("two@example.com", "pw2", true);
        // The added slash has to be gone again from session->server(), which StartUpChecks
        // compares with the bare url.
        prefs_.setString("qz_server", server_.url() + "/");
    }

    // Builds a session over the fixture's own preferences and keychain, so a test seeds them
    // before this call and finds the session's writes there. The lambdas hold a pointer to the
    // fixture, so a session must not outlive it; as a local of the test body it is destroyed
    // first.
    std::unique_ptr<Session> make() {
        Session::Options options;
        options.apiFactory = [](const std::string& address) {
            return std::make_shared<VarnexApi>(address, VarnexApi::Options{2000ms});
        };
        // Copied at this moment, unlike the clock below: a test that wants another period must set
        // refreshEvery_ before make().
        options.refreshEvery = refreshEvery_;
        // Reads now_ anew on each call, so adding 119s to now_ moves a live session's time at
        // once, without waiting.
        options.clock = [this] { return now_; };
        options.debug = [this](const std::string& line) { debug_.push_back(line); };
        return std::make_unique<Session>(prefs_, keychain_, options);
    }

    // Counts the sign-in requests the server has seen, both those from signIn() and the silent
    // ones with a remembered password. Unless a test calls clear_requests(), the expected values
    // are running totals.
    std::size_t logins() const { return server_.requests_to("POST", "/auth/login").size(); }

    standin::varnex::Server server_{{.token = "t0"}};
    MemoryPreferences prefs_;
    FlakyKeychain keychain_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
    std::chrono::milliseconds refreshEvery_{std::chrono::hours(1)};
    std::vector<std::string> debug_;
};

TEST_F(SessionTest, StartUpChecks) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> secrets;
        std::optional<Reply> me;
        SessionStatus status;
        std::optional<std::string> message;
        std::optional<SessionErrorKind> kind;
        // Whether the key is still in the keychain afterwards, not whether the session is usable:
        // the empty token counts as kept although the session is signed out.
        bool tokenKept;
        std::size_t logins;
        int notifications;
    };
    // A 401 without a remembered password deletes the stored token, while a 503 or an answer that
    // cannot be parsed leaves it, so the next start can try it again. The reconnected row makes
    // three notifications where the others make one.
    const std::vector<Row> rows = {
        {"no token", {}, std::nullopt, SessionStatus::signedOut, std::nullopt, std::nullopt, false, 0, 1},
        {"an empty token",
         {{"qz_access_token", ""}},
         std::nullopt,
         SessionStatus::signedOut,
         std::nullopt,
         std::nullopt,
         true,
         0,
         1},
        {"a token me accepts",
         {{"qz_access_token", "t0"}},
         std::nullopt,
         SessionStatus::signedIn,
         std::nullopt,
         std::nullopt,
         true,
         0,
         1},
        {"refused, a remembered password: reconnected",
         {{"qz_access_token", "old"}, {"qz_password", "pw"}},
         std::nullopt,
         SessionStatus::signedIn,
         std::nullopt,
         std::nullopt,
         true,
         1,
         3},
        {"refused without a password",
         {{"qz_access_token", "old"}},
         std::nullopt,
         SessionStatus::signedOut,
         "The Varnex session ended. Sign in again; uploads in progress keep going.",
         SessionErrorKind::endedSignInAgain,
         false,
         0,
         1},
        {"refused as signed in elsewhere",
         {{"qz_access_token", "t0"}},
         Reply::detail(401, "session_expired_concurrent_login"),
         SessionStatus::signedOut,
         "Your Varnex account signed in somewhere else, so this session was closed (Varnex keeps one session per "
         "account). Sign in again; uploads in progress keep going.",
         SessionErrorKind::kickedOutSignInAgain,
         false,
         0,
         1},
        {"another refusal keeps the stored token",
         {{"qz_access_token", "t0"}},
         Reply::detail(503, "maintenance"),
         SessionStatus::signedOut,
         std::nullopt,
         std::nullopt,
         true,
         0,
         1},
        {"no answer",
         {{"qz_access_token", "t0"}},
         Reply{.status = 200, .body = "not json"},
         SessionStatus::signedOut,
         kStartUnreachable,
         std::nullopt,
         true,
         0,
         1},
        {"an unreadable keychain counts as no token",
         {{"qz_access_token", "t0"}, {"locked", ""}},
         std::nullopt,
         SessionStatus::signedOut,
         std::nullopt,
         std::nullopt,
         true,
         0,
         1},
    };
    // Server, keychain and preferences are shared by the rows, so what an earlier row may have
    // changed is put back first: recorded requests, scripted answers, the accepted token and the
    // stored values.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_.clear_requests();
        server_.clear_scripts();
        server_.set_token("t0");
        keychain_.values = row.secrets;
        keychain_.failRead.clear();
        // The locked entry is a marker of the table and no stored secret. erase() returns 1 when
        // it was there, which takes it out of the store and makes reading the access token fail;
        // for the other rows it returns 0 and failRead stays empty.
        if (keychain_.values.erase("locked")) keychain_.failRead = {"qz_access_token"};
        prefs_.setString("qz_email", "dit@example.com");
        if (row.me) server_.script("GET", "/auth/me", *row.me);
        auto session = make();
        QSignalSpy spy(session.get(), &Observable::changed);
        test::await(session->init());
        EXPECT_EQ(session->server(), server_.url());
        EXPECT_EQ(session->status(), row.status);
        EXPECT_EQ(session->message(), row.message);
        EXPECT_EQ(session->errorKind(), row.kind);
        EXPECT_EQ(session->detail(), "");
        EXPECT_EQ(keychain_.get("qz_access_token").has_value(), row.tokenKept);
        EXPECT_EQ(logins(), row.logins);
        EXPECT_EQ(spy.count(), row.notifications);
        EXPECT_EQ(session->refreshing(), row.status == SessionStatus::signedIn);
        if (row.status == SessionStatus::signedIn) {
            EXPECT_EQ(session->displayName(), "Ada Lovelace");
            EXPECT_EQ(session->token(), keychain_.get("qz_access_token"));
        }
    }
}

TEST_F(SessionTest, SignInAndCodeOutcomes) {
    struct Row {
        const char* name;
        std::optional<Reply> login;
        std::string email;
        std::string password;
        SessionStatus status;
        std::optional<SessionErrorKind> kind;
        std::string detail;
        std::string spanish;
    };
    // The first row's e-mail has spaces around it and still signs in, so they must not count. When
    // a failing answer has no detail text, the status number takes its place: the 502 with an
    // empty body gives the detail 502, and the message ends in that number. A 400 is told to the
    // user as wrong credentials, just like a wrong password.
    const std::vector<Row> rows = {
        {"signed in", std::nullopt, " dit@example.com ", "pw", SessionStatus::signedIn, std::nullopt, "", ""},
        {"a code is asked", std::nullopt, "two@example.com", "pw2", SessionStatus::needsCode, std::nullopt, "", ""},
        {"wrong password", std::nullopt, "dit@example.com", "nope", SessionStatus::signedOut,
         SessionErrorKind::wrongCredentials, "", "Correo electrónico o contraseña incorrectos."},
        {"400", Reply::detail(400, "bad"), "dit@example.com", "pw", SessionStatus::signedOut,
         SessionErrorKind::wrongCredentials, "", "Correo electrónico o contraseña incorrectos."},
        {"another status with a detail", Reply::detail(503, "maintenance"), "dit@example.com", "pw",
         SessionStatus::signedOut, SessionErrorKind::signInFailed, "maintenance",
         "No se pudo iniciar sesión: maintenance"},
        {"another status without a detail", Reply{.status = 502, .body = ""}, "dit@example.com", "pw",
         SessionStatus::signedOut, SessionErrorKind::signInFailed, "502", "No se pudo iniciar sesión: 502"},
        {"no token", Reply::json(200, {{"ok", true}}), "dit@example.com", "pw", SessionStatus::signedOut,
         SessionErrorKind::noSession, "", "Varnex no devolvió una sesión."},
        {"a bad answer", Reply::json(200, {1}), "dit@example.com", "pw", SessionStatus::signedOut,
         SessionErrorKind::unreachable, "the answer to login is not an object",
         "No se pudo conectar con Varnex: the answer to login is not an object"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_.clear_scripts();
        keychain_.values.clear();
        auto session = make();
        test::await(session->init());
        if (row.login) server_.script("POST", "/auth/login", *row.login);
        QSignalSpy spy(session.get(), &Observable::changed);
        // The task starts running at the call and is awaited only later; that gap lets busy() be
        // seen as true before the event loop has delivered an answer.
        auto step = session->signIn(row.email, row.password, false);
        EXPECT_TRUE(session->busy());
        test::await(std::move(step));
        EXPECT_FALSE(session->busy());
        EXPECT_EQ(spy.count(), 2);
        EXPECT_EQ(session->status(), row.status);
        EXPECT_EQ(session->errorKind(), row.kind);
        EXPECT_EQ(session->detail(), row.detail);
        if (row.kind) {
            EXPECT_EQ(session->message(), sessionMessage(*row.kind, row.detail, false));
            EXPECT_EQ(sessionMessage(*row.kind, row.detail, true), row.spanish);
        } else {
            EXPECT_FALSE(session->message());
        }
    }
}

// Takes one account through a wrong code, a server failure and the right code in turn. A failed
// submission leaves the code step open, so the next code can be sent without entering the password
// again.
TEST_F(SessionTest, TheCodeStep) {
    auto session = make();
    test::await(session->init());
    test::await(session->signIn("two@example.com", "pw2", true));
    ASSERT_EQ(session->status(), SessionStatus::needsCode);

    QSignalSpy spy(session.get(), &Observable::changed);
    test::await(session->submitCode("000000"));
    EXPECT_EQ(session->status(), SessionStatus::needsCode);
    EXPECT_EQ(session->errorKind(), SessionErrorKind::wrongCode);
    EXPECT_EQ(session->message(), "That code is not valid. Check the e-mail Varnex sent you.");
    EXPECT_EQ(sessionMessage(SessionErrorKind::wrongCode, "", true),
              "El código no es válido. Revisa el correo que te envió Varnex.");
    // One scripted reply answers one request: the right code fails here with the 500, and sent
    // again below it is accepted without clearing the script. The error is verifyFailed, not
    // wrongCode, since the answer said nothing about the code itself.
    server_.script("POST", "/auth/verify-2fa", Reply::detail(500, "boom"));
    test::await(session->submitCode("424242"));
    EXPECT_EQ(session->message(), "Verification failed: boom");
    EXPECT_EQ(sessionMessage(SessionErrorKind::verifyFailed, "boom", true), "La verificación falló: boom");
    EXPECT_EQ(spy.count(), 4);

    // Blanks around a pasted code are dropped before sending; the request checked below carries
    // the bare 424242.
    test::await(session->submitCode(" 424242\n"));
    EXPECT_EQ(session->status(), SessionStatus::signedIn);
    EXPECT_FALSE(session->message());
    EXPECT_TRUE(keychain_.get("qz_trusted_device_token"));
    // Remember was asked for in signIn(), and the code step in between must not lose it.
    EXPECT_EQ(keychain_.get("qz_password"), "pw2");
    EXPECT_EQ(session->token(), keychain_.get("qz_access_token"));
    EXPECT_EQ(server_.requests_to("POST", "/auth/verify-2fa").back().json()["code"], "424242");

    // Back at the code step, leaving it.
    test::await(session->signOut());
    // A fresh account, because signing out keeps the trusted device token stored by the earlier
    // sign-in. Here the code is asked for again, so there is a code step to leave.
    server_.add_account("three@example.com", "pw3", true);
    test::await(session->signIn("three@example.com", "pw3", false));
    ASSERT_EQ(session->status(), SessionStatus::needsCode);
    session->backToSignIn();
    EXPECT_EQ(session->status(), SessionStatus::signedOut);
}

// Remember off means deleting the stored password, but only once the server has accepted the new
// sign-in. A mistyped password must leave the remembered one and the stored e-mail as they were.
TEST_F(SessionTest, RememberOffDeletesThePasswordOnlyAfterTheAnswer) {
    keychain_.values["qz_password"] = "old";
    prefs_.setString("qz_email", "before@example.com");
    auto session = make();
    test::await(session->init());

    // The delay holds the answer back for 100 ms, which gives the test a moment to look at the
    // keychain while the request is still open.
    server_.script("POST", "/auth/login", Reply{.status = 401, .body = R"({"detail":"no"})", .delay = 100ms});
    auto failing = session->signIn("dit@example.com", "wrong", false);
    ASSERT_TRUE(test::spinUntil([&] { return logins() == 1; }));
    EXPECT_EQ(keychain_.get("qz_password"), "old");
    test::await(std::move(failing));
    EXPECT_EQ(session->errorKind(), SessionErrorKind::wrongCredentials);
    EXPECT_EQ(keychain_.get("qz_password"), "old");
    EXPECT_EQ(prefs_.getString("qz_email"), "before@example.com");

    test::await(session->signIn("dit@example.com", "pw", false));
    EXPECT_EQ(session->status(), SessionStatus::signedIn);
    EXPECT_FALSE(keychain_.get("qz_password"));
    EXPECT_EQ(prefs_.getString("qz_email"), "dit@example.com");
}

TEST_F(SessionTest, SessionEndsAndTheReconnectGap) {
    // The stored token is refused at start, so init() signs in with the password. That attempt,
    // made at the clock's starting value, is the one the 120 s gap is measured from.
    keychain_.values = {{"qz_access_token", "old"}, {"qz_password", "pw"}};
    prefs_.setString("qz_email", "dit@example.com");
    auto session = make();
    test::await(session->init());
    ASSERT_EQ(session->status(), SessionStatus::signedIn);
    ASSERT_EQ(logins(), 1u);

    // Within 120 s of that attempt: no login, the sign-in-again message stays.
    now_ += 119s;
    QSignalSpy spy(session.get(), &Observable::changed);
    // The verdict comes back directly, while the rest of the ending may still need the event loop,
    // hence the wait for the second notification.
    EXPECT_TRUE(session->handleAuthError(std::make_exception_ptr(ApiException(401, "session_expired"))));
    ASSERT_TRUE(test::spinUntil([&] { return spy.count() == 2; }));
    // Leaves time for a third notification or a login that should not come, before the counts are
    // checked.
    test::spinFor(20ms);
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(logins(), 1u);
    EXPECT_EQ(session->status(), SessionStatus::signedOut);
    EXPECT_EQ(session->errorKind(), SessionErrorKind::endedSignInAgain);
    EXPECT_FALSE(keychain_.get("qz_access_token"));
    EXPECT_FALSE(session->token());
    EXPECT_FALSE(session->refreshing());

    // 120 s after it: tried again, and back in.
    now_ += 1s;
    spy.clear();
    // The gap includes its end: 119 s is too soon and 119 + 1 = 120 s is enough. It runs from the
    // last real attempt, so the ending in between did not start it again. The password was kept
    // through that ending, or there would be nothing to sign in with.
    EXPECT_TRUE(session->handleAuthError(std::make_exception_ptr(ApiException(401, ""))));
    ASSERT_TRUE(test::spinUntil([&] { return session->status() == SessionStatus::signedIn; }));
    EXPECT_EQ(logins(), 2u);
    EXPECT_FALSE(session->message());
    // Reconnecting, the attempt, signed in.
    EXPECT_EQ(spy.count(), 3);
}

TEST_F(SessionTest, ARefusalOfAnyCallWithTheTokenEndsTheSessionOnce) {
    // The server drops the session (restarted): every call with the token answers 401. The
    // project list and a recipe check refused together end it once, and with a remembered
    // password one silent sign-in brings it back with a new token; without one, the sign-in
    // page's message and the e-mail kept. A sign-out refused the same way is no end.
    auto session = make();
    test::await(session->init());
    test::await(session->signIn("dit@example.com", "pw", true));
    ASSERT_EQ(session->status(), SessionStatus::signedIn);
    ASSERT_EQ(logins(), 1u);
    const auto first = session->token();

    server_.set_token("dropped");
    {
        const auto api = session->api();
        auto listing = api->projects();
        auto checking = api->hasRecipe("p1");
        // The listing is refused, or, when its 401 comes back after the silent sign-in has
        // replaced the token, it goes again once with the new token and is answered: either
        // way the caller never sees a second end.
        try {
            test::await(std::move(listing));
        } catch (const ApiException& e) {
            EXPECT_EQ(e.status(), 401);
        }
        // hasRecipe() does not throw on a refusal as projects() can; it gives false, so no error
        // reaches its caller.
        EXPECT_FALSE(test::await(std::move(checking)));
    }
    // Waiting for signedIn alone could succeed at once, as the status may not have left it yet.
    // Only a token different from the first proves that the reconnect has happened.
    ASSERT_TRUE(
        test::spinUntil([&] { return session->status() == SessionStatus::signedIn && session->token() != first; }));
    EXPECT_EQ(logins(), 2u) << "one reconnect for both refusals";
    EXPECT_FALSE(session->message());

    now_ += 121s;
    // This sign-in drops the remembered password. The clock was first moved past the 120 s gap, so
    // the missing reconnect below is due to the missing password and not to the gap.
    test::await(session->signIn("dit@example.com", "pw", false));
    server_.set_token("dropped again");
    EXPECT_THROW(test::await(session->api()->days("p1")), ApiException);
    ASSERT_TRUE(test::spinUntil([&] { return session->status() == SessionStatus::signedOut; }));
    test::spinFor(20ms);
    EXPECT_EQ(logins(), 3u) << "no password remembered: no reconnect";
    EXPECT_EQ(session->errorKind(), SessionErrorKind::endedSignInAgain);
    EXPECT_EQ(session->email(), "dit@example.com");
    EXPECT_FALSE(keychain_.get("qz_access_token"));

    now_ += 121s;
    test::await(session->signIn("dit@example.com", "pw", true));
    ASSERT_EQ(session->status(), SessionStatus::signedIn);
    server_.set_token("gone before the sign-out");
    // A password is remembered and the gap has passed, so a reconnect would be possible here. The
    // total of four logins, three from signIn() and one silent, shows that the refused sign-out
    // did not set one off.
    test::await(session->signOut());
    test::spinFor(20ms);
    EXPECT_EQ(logins(), 4u) << "signing out tries no sign-in";
    EXPECT_EQ(session->status(), SessionStatus::signedOut);
    EXPECT_FALSE(session->message());
}

TEST_F(SessionTest, WhatEndsASession) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        bool over;
        std::optional<SessionErrorKind> kind;
    };
    // The status 401 ends a session by itself; so does session_expired in the text, even with a
    // 403. A plain error has no status, so its text decides: the form (401) counts, HTTP 401 does
    // not. The concurrent login text contains session_expired too, and must still be told apart as
    // the kicked-out kind.
    const std::vector<Row> rows = {
        {"401", std::make_exception_ptr(ApiException(401, "x")), true, SessionErrorKind::endedSignInAgain},
        {"a (401) text",
         std::make_exception_ptr(std::runtime_error("close failed (401): session_expired_concurrent_login")), true,
         SessionErrorKind::kickedOutSignInAgain},
        {"session_expired in a 403", std::make_exception_ptr(ApiException(403, "session_expired")), true,
         SessionErrorKind::endedSignInAgain},
        {"a 403", std::make_exception_ptr(ApiException(403, "no rights")), false, std::nullopt},
        {"401 without parentheses", std::make_exception_ptr(std::runtime_error("HTTP 401")), false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // No password is stored, so an ended session stays signed out with its sign-in-again
        // message instead of reconnecting.
        keychain_.values = {{"qz_access_token", "t0"}};
        server_.set_token("t0");
        auto session = make();
        test::await(session->init());
        ASSERT_EQ(session->status(), SessionStatus::signedIn);
        EXPECT_EQ(session->handleAuthError(row.error), row.over);
        // The result is not checked because the rows that end nothing let the wait run out: those
        // 200 ms are the time given for a wrong sign-out to appear.
        test::spinUntil([&] { return session->status() == SessionStatus::signedOut; }, 200ms);
        EXPECT_EQ(session->errorKind(), row.kind);
        EXPECT_EQ(session->detail(), "");
        EXPECT_EQ(session->status(), row.over ? SessionStatus::signedOut : SessionStatus::signedIn);
    }
    EXPECT_EQ(sessionMessage(SessionErrorKind::kickedOutReconnecting, "", true),
              "Tu cuenta de Varnex inició sesión en otro lugar, así que esta sesión se cerró (Varnex mantiene una "
              "sesión por cuenta). Reconectando…");
    EXPECT_EQ(sessionMessage(SessionErrorKind::endedReconnecting, "", false),
              "The Varnex session ended. Reconnecting…");
    EXPECT_EQ(sessionMessage(SessionErrorKind::endedSignInAgain, "", true),
              "La sesión de Varnex terminó. Inicia sesión de nuevo; las subidas en curso continúan.");
    EXPECT_EQ(sessionMessage(SessionErrorKind::kickedOutSignInAgain, "", true),
              "Tu cuenta de Varnex inició sesión en otro lugar, así que esta sesión se cerró (Varnex mantiene una "
              "sesión por cuenta). Inicia sesión de nuevo; las subidas en curso continúan.");
    EXPECT_EQ(sessionMessage(SessionErrorKind::unreachable, "d", false), "Varnex could not be reached: d");
    // With no watch running, no word of uploads going on.
    EXPECT_EQ(sessionMessage(SessionErrorKind::endedSignInAgain, "", true, false),
              "La sesión de Varnex terminó. Inicia sesión de nuevo.");
    EXPECT_EQ(sessionMessage(SessionErrorKind::endedSignInAgain, "", false, false),
              "The Varnex session ended. Sign in again.");
    EXPECT_EQ(sessionMessage(SessionErrorKind::kickedOutSignInAgain, "", false, false),
              "Your Varnex account signed in somewhere else, so this session was closed (Varnex keeps one session per "
              "account). Sign in again.");
    EXPECT_EQ(sessionMessage(SessionErrorKind::endedReconnecting, "", true, false),
              "La sesión de Varnex terminó. Reconectando…");
}

TEST_F(SessionTest, Renewal) {
    keychain_.values = {{"qz_access_token", "t0"}};
    auto session = make();
    test::await(session->init());
    ASSERT_EQ(session->status(), SessionStatus::signedIn);

    QSignalSpy spy(session.get(), &Observable::changed);
    // A successful answer without a new token changes nothing, and neither does the 502 below: the
    // session stays on t0 and makes no notification. Only a refused renewal ends it.
    server_.script("POST", "/auth/refresh", Reply::json(200, {{"token_type", "bearer"}}));
    test::await(session->refreshNow());
    EXPECT_EQ(session->token(), "t0");
    EXPECT_EQ(session->status(), SessionStatus::signedIn);
    server_.script("POST", "/auth/refresh", Reply::detail(502, "gateway"));
    test::await(session->refreshNow());
    EXPECT_EQ(spy.count(), 0);

    server_.set_refresh(standin::varnex::Server::Refresh::Rotate);
    test::await(session->refreshNow());
    // The new token reaches both the session and the keychain with a single notification. The next
    // start reads the keychain's copy, so the two must agree.
    EXPECT_EQ(spy.count(), 1);
    EXPECT_NE(session->token(), "t0");
    EXPECT_EQ(keychain_.get("qz_access_token"), session->token());

    server_.set_refresh(standin::varnex::Server::Refresh::Reject);
    test::await(session->refreshNow());
    // refreshNow() may finish before the refusal has been worked through, so the test waits for
    // the error kind. With no password stored the session does not reconnect.
    ASSERT_TRUE(test::spinUntil([&] { return session->errorKind() == SessionErrorKind::endedSignInAgain; }));
    EXPECT_EQ(session->status(), SessionStatus::signedOut);
    // Not signed in: nothing is asked.
    const auto asked = server_.requests_to("POST", "/auth/refresh").size();
    test::await(session->refreshNow());
    EXPECT_EQ(server_.requests_to("POST", "/auth/refresh").size(), asked);
}

TEST_F(SessionTest, TheRefreshTimerRenewsOnItsPeriod) {
    refreshEvery_ = 20ms;
    server_.set_refresh(standin::varnex::Server::Refresh::Rotate);
    keychain_.values = {{"qz_access_token", "t0"}};
    auto session = make();
    test::await(session->init());
    QSignalSpy spy(session.get(), &Observable::changed);
    // Two renewals, not one, show that the timer repeats; the test itself never calls
    // refreshNow().
    ASSERT_TRUE(test::spinUntil([&] { return spy.count() >= 2; }));
    EXPECT_EQ(session->token(), keychain_.get("qz_access_token"));
    test::await(session->signOut());
    EXPECT_FALSE(session->refreshing());
}

TEST_F(SessionTest, SignOutKeepsTheEmailServerAndDevice) {
    keychain_.values = {{"qz_access_token", "t0"}, {"qz_password", "pw"}, {"qz_trusted_device_token", "dev"}};
    prefs_.setString("qz_email", "dit@example.com");
    auto session = make();
    test::await(session->init());
    QSignalSpy spy(session.get(), &Observable::changed);
    // Removes the access token and the password, so a later start neither resumes the session nor
    // signs in silently, while the device token and the e-mail stay for the next sign-in. One
    // notification covers all these changes.
    test::await(session->signOut());
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(server_.logouts(), 1);
    EXPECT_EQ(session->status(), SessionStatus::signedOut);
    EXPECT_EQ(session->displayName(), "");
    EXPECT_FALSE(session->token());
    EXPECT_FALSE(keychain_.get("qz_access_token"));
    EXPECT_FALSE(keychain_.get("qz_password"));
    EXPECT_EQ(keychain_.get("qz_trusted_device_token"), "dev");
    EXPECT_EQ(session->email(), "dit@example.com");
    EXPECT_EQ(prefs_.getString("qz_email"), "dit@example.com");

    // A server that does not answer the sign-out changes nothing of that.
    test::await(session->signIn("dit@example.com", "pw", true));
    server_.script("POST", "/auth/logout", Reply::detail(500, "down"));
    test::await(session->signOut());
    EXPECT_EQ(session->status(), SessionStatus::signedOut);
    EXPECT_FALSE(keychain_.get("qz_password"));
}

TEST_F(SessionTest, ChoosingAServer) {
    auto session = make();
    test::await(session->init());
    QSignalSpy spy(session.get(), &Observable::changed);
    // The spaces and all three slashes at the end are dropped, and the cleaned address goes to the
    // session, its client and the stored preference alike. Nothing is awaited, since setServer()
    // is a plain call.
    session->setServer("  https://staging.example.com/// ");
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(session->server(), "https://staging.example.com");
    EXPECT_EQ(session->api()->baseUrl, "https://staging.example.com");
    EXPECT_FALSE(session->token());
    EXPECT_EQ(prefs_.getString("qz_server"), "https://staging.example.com");

    // Secrets never go to a plain-http server that is not this machine.
    session->setServer("http://qz.invalid");
    test::await(session->signIn("dit@example.com", "pw", true));
    EXPECT_EQ(session->errorKind(), SessionErrorKind::unreachable);
    EXPECT_EQ(session->message(), "Varnex could not be reached: only https addresses are used: http://qz.invalid");
    EXPECT_FALSE(keychain_.get("qz_password"));
}

TEST_F(SessionTest, AFailingKeychainNeverStopsAFlow) {
    keychain_.failWrite = {"qz_access_token", "qz_password"};
    keychain_.failRead = {"qz_trusted_device_token"};
    keychain_.failRemove = {"qz_password"};
    auto session = make();
    test::await(session->init());
    test::await(session->signIn("dit@example.com", "pw", true));
    EXPECT_EQ(session->status(), SessionStatus::signedIn);
    EXPECT_TRUE(session->token());
    // The comparison is exact and in order: the password is written before the access token, and
    // the unreadable device token leaves no line. It is made before signOut(), so the failing
    // removal of the password plays no part in it.
    EXPECT_EQ(debug_, (std::vector<std::string>{"keychain write failed for qz_password: no secret service",
                                                "keychain write failed for qz_access_token: no secret service"}));
    test::await(session->signOut());
    EXPECT_EQ(session->status(), SessionStatus::signedOut);
}

TEST(SessionServers, EnvironmentOverridesTheBuiltInAddresses) {
    qputenv("QZ_VARNEX_URL", "http://127.0.0.1:1/");
    // Cleared so that a value set where the tests run cannot reach the staging check. The
    // production variable set above must not affect staging either.
    qunsetenv("QZ_VARNEX_STAGING_URL");
    EXPECT_EQ(Session::productionServer(), "http://127.0.0.1:1");
    EXPECT_TRUE(Session::stagingServer().starts_with("https://"));
    // The address is looked up on each call, not remembered: once the variable is gone, the
    // built-in one is back. Unsetting it also keeps the override from leaking into later tests of
    // the process.
    qunsetenv("QZ_VARNEX_URL");
    EXPECT_TRUE(Session::productionServer().starts_with("https://"));
}

}  // namespace
}  // namespace qz::app
