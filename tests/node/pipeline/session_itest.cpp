// The node session against the Varnex stand-in on loopback: sign-in with and without a 2FA
// code, the renewal answers and what each leaves behind, the keeper, one renewal at a time,
// and the session file with its secrets in a credential store (an in-memory one, and a real
// Secret Service on a private session bus when this machine has one).

#include "qz_dailies_node/pipeline/session.hpp"

#include "base/json.hpp"
#include "base/process.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace qz::node::session {
namespace {

namespace fs = std::filesystem;
using standin::varnex::Reply;
using standin::varnex::Server;
using test::error_of;

// The braces take the reason the server gave, or the bare status when it gave none: "signed in
// elsewhere" in one row of the renewal table, "401" in another.
constexpr std::string_view NO_PASSWORD_DEAD =
    "Varnex rechazó la sesión ({}) y no hay contraseña guardada: corre `qz-dailies-node login --remember-password`";

// Gives 0 when the file cannot be examined, so a missing file fails a comparison with 0600 instead
// of stopping the test.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky: 0100600
    // becomes 0600.
    return st.st_mode & 07777;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_language("en");
        server.add_account("node@qz.test", "pw");
        // The last argument makes this account ask for a second factor at sign-in.
        server.add_account("2fa@qz.test", "pw2", true);
        server.start();
    }
    void TearDown() override { i18n::set_language(); }

    // Without a token the session starts signed out. No path is set, so a test that wants a
    // session file has to add one.
    SessionOptions options(std::optional<std::string> token = std::nullopt) {
        return SessionOptions{.token = std::move(token), .log = log.sink(), .store = store};
    }

    Server server{{.token = "t0"}};
    test::TempDir dir;
    test::CapturedLog log;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
};

TEST_F(SessionTest, SignsInWithoutACode) {
    // The slash at the end has to go, or the same server would be known under two names, in the
    // requests and as a key in the store.
    NodeSession s(server.url() + "/", "node@qz.test", options());
    EXPECT_EQ(s.server(), server.url());
    s.login("pw");
    EXPECT_EQ(s.token(), "standin-access-1");
    EXPECT_GT(s.refreshed_at(), 0);
    const auto sent = server.requests_to("POST", "/auth/login").at(0).json();
    EXPECT_EQ(sent["email"], "node@qz.test");
    EXPECT_EQ(sent["device_name"], NodeSession::device_name());
    // A first sign-in has no trusted device to name, and the field is left out, not sent as null.
    EXPECT_FALSE(sent.contains("trusted_device_token"));
    EXPECT_TRUE(NodeSession::device_name().starts_with("qz-dailies-node ("));
}

// The first sign-in asks for a code and receives a token for this device; the second sends that
// token and needs no code.
TEST_F(SessionTest, TwoFactorCodeThenTheTrustedDeviceSparesIt) {
    NodeSession s(server.url(), "2fa@qz.test", options());
    int asked = 0;
    s.login("pw2", [&] {
        ++asked;
        // Blanks and a line end around the code, as typed or pasted input may have them. The
        // request checked below has to carry the bare code.
        return "  " + std::string(Server::TWO_FACTOR_CODE) + "\n";
    });
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(s.trusted_device_token());
    EXPECT_EQ(server.requests_to("POST", "/auth/verify-2fa").at(0).json()["code"], Server::TWO_FACTOR_CODE);
    // Called without a prompt on purpose: if the server asked for a code again, the sign-in would
    // throw, as the second row of the next test shows.
    s.login("pw2");  // no prompt needed now
    EXPECT_EQ(server.requests_to("POST", "/auth/login").at(1).json()["trusted_device_token"],
              *s.trusted_device_token());
}

TEST_F(SessionTest, SignInRefusals) {
    // An empty `prompt` stands for a run with nobody at the keyboard.
    struct Row {
        std::string name;
        std::string email, password;
        std::function<std::string()> prompt;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"wrong password", "node@qz.test", "nope", {}, "Varnex no aceptó el login (401): invalid email or password"},
        {"code and nobody",
         "2fa@qz.test",
         "pw2",
         {},
         "Varnex pide el código 2FA y no hay quien lo escriba: corre `qz-dailies-node login`"},
        {"wrong code", "2fa@qz.test", "pw2", [] { return "000000"; }, "código 2FA rechazado (401): invalid code"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new session for each row, so that an empty token afterwards shows the refused sign-in
        // left nothing behind.
        NodeSession s(server.url(), row.email, options());
        EXPECT_EQ(error_of([&] { s.login(row.password, row.prompt); }), row.error);
        EXPECT_FALSE(s.token());
    }
    // A success status alone is not a sign-in: an answer of 200 with no token in it has to end as
    // an error.
    server.script("POST", "/auth/login", Reply::json(200, base::Json{{"token_type", "bearer"}}));
    NodeSession s(server.url(), "node@qz.test", options());
    EXPECT_EQ(error_of([&] { s.login("pw"); }), "Varnex no devolvió un token de sesión");
}

TEST_F(SessionTest, RenewalAnswers) {
    struct Row {
        std::string name;
        std::optional<Reply> reply;  // none: the server is gone
        bool password = false;
        std::optional<Reply> login_reply;
        bool result = false;
        bool dead = false;
        std::string reason;
        std::string line;
    };
    // The rows fall into three outcomes. A renewed session gives true, whether by the renewal or
    // by signing in again with the password. A rejection (401 or 403) that no sign-in can mend
    // makes the session dead, with a reason. Anything else, such as a 500, a 200 without a token
    // or no connection, gives false but leaves the session alive for a later try.
    const std::vector<Row> rows = {
        {"200 with a token", Reply::json(200, base::Json{{"access_token", "t1"}}), false, {}, true, false, "", ""},
        {"200 without a token",
         Reply::json(200, base::Json{{"ok", true}}),
         false,
         {},
         false,
         false,
         "",
         "Varnex did not renew the session (200); will retry"},
        {"401 with a password",
         Reply::detail(401, "expired"),
         true,
         {},
         true,
         false,
         "",
         "Varnex session renewed by signing in again (expired)"},
        {"401 without detail, with a password",
         Reply{.status = 401, .body = "{}"},
         true,
         {},
         true,
         false,
         "",
         "Varnex session renewed by signing in again (token rejected)"},
        {"403 then a 2FA sign-in", Reply::detail(403, "signed in elsewhere"), true,
         Reply::json(200, base::Json{{"action", "2fa_required"}}), false, true,
         "no se pudo volver a entrar: Varnex pide el código 2FA y no hay quien lo escriba: corre `qz-dailies-node "
         "login`",
         "Varnex session lost: no se pudo volver a entrar"},
        {"403 without a password",
         Reply::detail(403, "signed in elsewhere"),
         false,
         {},
         false,
         true,
         fmt::format(fmt::runtime(NO_PASSWORD_DEAD), "signed in elsewhere"),
         "Varnex session lost: Varnex rechazó"},
        {"401 without detail or password",
         Reply{.status = 401, .body = "{}"},
         false,
         {},
         false,
         true,
         fmt::format(fmt::runtime(NO_PASSWORD_DEAD), "401"),
         "Varnex session lost"},
        {"500",
         Reply::detail(500, "boom"),
         false,
         {},
         false,
         false,
         "",
         "Varnex did not renew the session (500); will retry"},
        {"no answer",
         std::nullopt,
         false,
         {},
         false,
         false,
         "",
         "Could not renew the Varnex session (POST http://127.0.0.1:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::CapturedLog lines;
        // A server for each row, as a scripted answer or a stopped server must not reach the next
        // one.
        Server local{{.token = "t0"}};
        local.add_account("node@qz.test", "pw");
        local.start();
        SessionOptions o{.token = "t0", .log = lines.sink(), .store = store};
        if (row.password) o.password = "pw";
        NodeSession s(local.url(), "node@qz.test", o);
        if (row.reply) local.script("POST", "/auth/refresh", *row.reply);
        if (row.login_reply) local.script("POST", "/auth/login", *row.login_reply);
        // Stopped only after the session was made with its address, so the renewal goes to a port
        // where nobody answers any more.
        if (!row.reply) local.stop();
        EXPECT_EQ(s.refresh(), row.result);
        EXPECT_EQ(s.dead(), row.dead);
        EXPECT_EQ(s.dead_reason(), row.reason);
        if (row.line.empty()) {
            // The message after << is evaluated only when the check fails, and then there is a
            // first line to show.
            EXPECT_TRUE(lines.lines().empty()) << lines.lines().front();
        } else {
            // An ASSERT, since the next line reads the first element.
            ASSERT_EQ(lines.lines().size(), 1u);
            EXPECT_TRUE(lines.lines()[0].starts_with(row.line)) << lines.lines()[0];
        }
        if (row.result) EXPECT_NE(s.token(), "t0");
        // A dead session sends nothing more.
        if (row.dead) {
            // Counts requests to every route, so neither another renewal nor a sign-in may go out
            // once the session is dead.
            const auto before = local.requests().size();
            EXPECT_FALSE(s.refresh());
            EXPECT_EQ(local.requests().size(), before);
        }
    }
}

// Pins the age at which a token counts as old: at 1799 s it is kept, at 1799 + 1 = 1800 s it is
// renewed. `ensure_fresh` gives true in both cases, so only the requests tell them apart.
TEST_F(SessionTest, EnsureFreshRenewsOnlyAnOldToken) {
    test::FakeClock clock;
    NodeSession s(server.url(), "node@qz.test",
                  SessionOptions{.token = "t0", .log = log.sink(), .store = store, .clock = &clock});
    // A token given at construction counts as fresh from that moment.
    EXPECT_TRUE(s.ensure_fresh());
    EXPECT_TRUE(server.requests_to("POST", "/auth/refresh").empty());
    clock.advance(std::chrono::seconds(1799));
    EXPECT_TRUE(s.ensure_fresh());
    EXPECT_TRUE(server.requests_to("POST", "/auth/refresh").empty());
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(s.ensure_fresh());
    ASSERT_EQ(server.requests_to("POST", "/auth/refresh").size(), 1u);
    // The renewal is authorised by the old token itself, so it has to be sent before the server
    // stops accepting that one.
    EXPECT_EQ(server.requests_to("POST", "/auth/refresh")[0].header("Authorization"), "Bearer t0");
}

TEST_F(SessionTest, UnreadableSavedAtRenewsAtTheFirstTick) {
    // The time is not one that can be parsed. Loading must not fail over it; the age is taken as
    // unknown.
    const auto path =
        test::write_file(dir / "session.json", fmt::format(R"({{"server": "{}", "email": "node@qz.test", "token": "t0",
                                                      "saved_at": "yesterday"}})",
                                                           server.url()));
    auto o = options();
    o.tick = std::chrono::milliseconds(20);
    auto s = NodeSession::load(path, o);
    // Zero puts the last renewal far in the past, which makes the token old at the keeper's first
    // look.
    EXPECT_EQ(s->refreshed_at(), 0);
    EXPECT_EQ(s->token(), "t0");
    s->start_keeper();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Until the renewal is through, not only asked: stopping the keeper cuts a request in flight.
    while (s->refreshed_at() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s->stop_keeper();
    // Exactly one, although the keeper may tick many times: the renewal sets `refreshed_at` to the
    // present, and later ticks find a fresh token.
    EXPECT_EQ(server.requests_to("POST", "/auth/refresh").size(), 1u);
    EXPECT_GT(s->refreshed_at(), 0);
}

TEST_F(SessionTest, KeeperStartedTwiceIsOneThreadAndStopsWithinTwoSeconds) {
    // The token is fresh and the clock real, so no renewal falls due during the test; the short
    // tick only makes the keeper wake often.
    auto o = options("t0");
    o.tick = std::chrono::milliseconds(10);
    NodeSession s(server.url(), "node@qz.test", o);
    server.always("POST", "/auth/refresh", Reply{.status = 200, .body = "{}", .delay = std::chrono::seconds(30)});
    // Counts the threads of this process by the name Linux keeps for each. The name looked for has
    // 15 characters, the longest the kernel stores, so a longer one would be cut and never match.
    const auto threads = [] {
        int n = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
            // A thread can end while the folder is being read. Its file then does not open, the
            // name stays empty and it is not counted.
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "qz-session-keep") ++n;
        }
        return n;
    };
    s.start_keeper();
    s.start_keeper();
    // The keeper names itself once it runs; on a busy machine that can take a while.
    const auto named_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threads() == 0 && std::chrono::steady_clock::now() < named_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Gives a second thread, if one had been started, the time to take its name before the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(s.keeper_running());
    EXPECT_EQ(threads(), 1);
    // The keeper never renews a fresh token; an old one would be mid-request when stopped.
    const auto started = std::chrono::steady_clock::now();
    s.stop_keeper();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_FALSE(s.keeper_running());
    // The thread has to be gone when `stop_keeper` returns, not merely asked to end, because it
    // uses the session.
    EXPECT_EQ(threads(), 0);
}

TEST_F(SessionTest, StopKeeperCutsARenewalInFlight) {
    test::FakeClock clock;
    auto o = options("t0");
    o.tick = std::chrono::milliseconds(10);
    o.clock = &clock;
    NodeSession s(server.url(), "node@qz.test", o);
    // One hour is past the 1800 s limit, so the first tick after the start asks for a renewal,
    // which the server then holds for 30 s.
    clock.advance(std::chrono::hours(1));
    server.always("POST", "/auth/refresh", Reply{.status = 200, .body = "{}", .delay = std::chrono::seconds(30)});
    s.start_keeper();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.requests_to("POST", "/auth/refresh").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Makes sure the request has reached the server before the stop; otherwise the test would only
    // measure an idle keeper.
    ASSERT_EQ(server.requests_to("POST", "/auth/refresh").size(), 1u);
    const auto started = std::chrono::steady_clock::now();
    s.stop_keeper();
    // Far below the 30 s of the answer, so the stop cannot have waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // A request cut by our own stop is not a rejection and must not cost the session.
    EXPECT_FALSE(s.dead());
}

TEST_F(SessionTest, OneRenewalAtATimeOnARotatingServer) {
    NodeSession s(server.url(), "node@qz.test", options());
    s.login("pw");
    // The answer takes 300 ms and the second call starts after about 50, so it arrives while the
    // first renewal is still under way.
    server.set_refresh(Server::Refresh::Rotate, std::chrono::milliseconds(300));
    bool a = false, b = false;
    {
        // Each thread writes its own flag, and both are joined at the closing brace, before the
        // flags are read.
        std::jthread first([&] { a = s.refresh(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::jthread second([&] { b = s.refresh(); });
    }
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    // The second caller waits and takes over the first one's result. If it sent a request of its
    // own, there would be two here.
    EXPECT_EQ(server.requests_to("POST", "/auth/refresh").size(), 1u);
    EXPECT_FALSE(s.dead());
}

TEST_F(SessionTest, SavedFileIsPrivateAndHoldsNoSecret) {
    const auto path = dir / "home" / ".qz-dailies-node" / "session.json";
    // With an empty umask the system takes no permission away, so the modes checked below can only
    // come from the session's own code. The umask belongs to the whole process and is put back
    // right after the block.
    const mode_t old = ::umask(0);
    {
        // The block ends the session before the file is read, so what is checked is what remains
        // on disk without it.
        auto o = options();
        o.path = path;
        o.password = "pw";
        NodeSession s(server.url(), "node@qz.test", o);
        s.login("pw");
    }
    ::umask(old);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    // No temporary file may stay behind beside the finished one.
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    const auto text = base::read_file(path);
    const auto body = base::parse_json(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    // The full list of keys, so any new field in the file has to be added here deliberately.
    EXPECT_EQ(keys, (std::vector<std::string>{"server", "email", "saved_at"}));
    EXPECT_EQ(text.find("standin-access"), std::string::npos);
    // Searches the whole text, not just the keys, and works because nothing else in the file
    // contains these two letters.
    EXPECT_EQ(text.find("pw"), std::string::npos);
    EXPECT_EQ(store->get(server.url(), "node@qz.test", Secret::Token), "standin-access-1");
    EXPECT_EQ(store->get(server.url(), "node@qz.test", Secret::Password), "pw");

    // The file gives the server, the account and the time, the store gives the secrets; only both
    // together restore the session.
    auto back = NodeSession::load(path, options());
    EXPECT_EQ(back->token(), "standin-access-1");
    EXPECT_TRUE(back->has_password());
    EXPECT_GT(back->refreshed_at(), 0);
}

TEST_F(SessionTest, OldFileSecretsMoveToTheStore) {
    const auto path = test::write_file(
        dir / "session.json",
        fmt::format(R"({{"server": "{}/", "email": "node@qz.test", "token": "t0", "trusted_device_token": "dev",
                       "password": "pw", "saved_at": "2026-01-01T00:00:00+00:00"}})",
                    server.url()));
    // The address in the file ends in a slash, yet the store is asked below without it, so loading
    // has to bring it to the one form used as key.
    auto s = NodeSession::load(path, options());
    EXPECT_TRUE(s->has_password());
    EXPECT_EQ(s->trusted_device_token(), "dev");
    // The saved time as seconds since the epoch: 20454 days of 86400 s.
    EXPECT_EQ(s->refreshed_at(), 1767225600.0);
    // Saving is what takes the secrets out of the file and puts them in the store.
    s->save();
    const auto body = base::read_json_file(path);
    EXPECT_FALSE(body.contains("password"));
    EXPECT_FALSE(body.contains("token"));
    EXPECT_FALSE(body.contains("trusted_device_token"));
    EXPECT_EQ(store->get(server.url(), "node@qz.test", Secret::Password), "pw");
    EXPECT_EQ(store->get(server.url(), "node@qz.test", Secret::TrustedDeviceToken), "dev");
    // A sign-in without remembering forgets the password stored earlier.
    auto again = NodeSession::load(path, options());
    EXPECT_TRUE(again->has_password());
    // This session has the same path, server and account but no password in its options, which is
    // what not remembering means.
    NodeSession forgetful(server.url(), "node@qz.test",
                          SessionOptions{.path = path, .log = log.sink(), .store = store});
    forgetful.login("pw");
    EXPECT_FALSE(store->get(server.url(), "node@qz.test", Secret::Password));
}

TEST_F(SessionTest, WithoutAStoreNothingSecretIsWritten) {
    const auto path = dir / "s" / "session.json";
    // An explicit null store stands for a machine without a credential service.
    SessionOptions o{.path = path, .log = log.sink(), .store = std::shared_ptr<SecretStore>()};
    NodeSession s(server.url(), "node@qz.test", o);
    s.login("pw");
    // A second occasion to save after the sign-in. The token stays usable in memory, and the
    // notice about the missing store must still come only once.
    s.refresh();
    EXPECT_EQ(s.token(), "standin-access-1");
    const auto text = base::read_file(path);
    EXPECT_EQ(text.find("standin-access"), std::string::npos);
    int said = 0;
    for (const auto& line : log.lines()) said += line == NO_STORE_EN;
    EXPECT_EQ(said, 1);
    // Remembering a password needs a store.
    o.password = "pw";
    // Refused at construction, before any sign-in, because the password could not be kept as
    // asked.
    EXPECT_EQ(error_of([&] { NodeSession(server.url(), "node@qz.test", o); }), NO_STORE_ES);
}

TEST_F(SessionTest, WithoutAPathNothingIsWritten) {
    NodeSession s(server.url(), "node@qz.test", options());
    s.login("pw");
    EXPECT_TRUE(s.refresh());
    // A store is there, but without a path it is not used either: the secrets are kept only
    // together with a session file.
    EXPECT_EQ(store->size(), 0u);
}

TEST_F(SessionTest, LoadRefusesWhatIsNotASession) {
    EXPECT_NE(error_of([&] { NodeSession::load(dir / "none.json", options()); }), "(no error)");
    const auto bad = test::write_file(dir / "bad.json", "not json");
    EXPECT_NE(error_of([&] { NodeSession::load(bad, options()); }), "(no error)");
    // Special files in the session's place: refused by name, never waited on, in the operator's
    // language (English here).
    const fs::path fifo = dir / "session.json";
    // Opening a FIFO for reading waits until somebody writes, and /dev/zero never ends, so the
    // kind of file has to be checked before anything is read.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.json");
    // The second path is a link, so the check has to look at what the link points to, and the
    // message still names the path that was given.
    for (const fs::path& special : {fifo, dir / "zero.json"}) {
        SCOPED_TRACE(special.string());
        EXPECT_EQ(error_of([&] { NodeSession::load(special, options()); }), special.string() + ": not a regular file");
    }
    const auto no_email = test::write_file(dir / "ne.json", R"({"server": "http://127.0.0.1:1"})");
    EXPECT_NE(error_of([&] { NodeSession::load(no_email, options()); }).find("email"), std::string::npos);
    // saved_at absent: as at construction (a token gives now).
    const auto plain = test::write_file(dir / "p.json", R"({"server": "http://127.0.0.1:1", "email": "a@b"})");
    // No token and no time: there has been no renewal to count from.
    EXPECT_EQ(NodeSession::load(plain, options())->refreshed_at(), 0);
}

// A real Secret Service: gnome-keyring on a private session bus (dbus-run-session), the
// test program run again inside it. The test waits for that run, not for the output's end: a
// keyring the bus activated holds the bus's output open and outlives the bus; the bus, and all
// it started, is in the run's process group and ended with it.
TEST(SecretService, KeepsTheSessionSecrets) {
    // The variable is set only for the inner run, where the checks are made; the outer run starts
    // that one and judges it. Without the early return the inner run would start another of
    // itself.
    if (std::getenv("QZ_PRIVATE_SECRET_BUS")) {
        ASSERT_EQ(test::start_unlocked_keyring("qz-test-keyring"), "");
        auto store = secret_service_store();
        ASSERT_TRUE(store);
        store->set("https://varnex.test", "node@qz.test", Secret::Password, "s3cret");
        store->set("https://varnex.test", "node@qz.test", Secret::Token, "tok");
        EXPECT_EQ(store->get("https://varnex.test", "node@qz.test", Secret::Password), "s3cret");
        // The account is part of the key, so another address on the same server finds nothing.
        EXPECT_EQ(store->get("https://varnex.test", "other@qz.test", Secret::Password), std::nullopt);
        store->remove("https://varnex.test", "node@qz.test", Secret::Password);
        EXPECT_EQ(store->get("https://varnex.test", "node@qz.test", Secret::Password), std::nullopt);
        // Removing one kind of secret leaves the others of the same account in place.
        EXPECT_EQ(store->get("https://varnex.test", "node@qz.test", Secret::Token), "tok");
        return;
    }
    const auto runner = base::find_program("dbus-run-session");
    const auto gkd = base::find_program("gnome-keyring-daemon");
    if (!runner || !gkd) GTEST_SKIP() << "no dbus-run-session or gnome-keyring-daemon on this machine";
    test::TempDir home;
    fs::create_directories(home / "run");
    // The XDG rules ask for a runtime folder only its owner can enter, and programs may refuse one
    // with wider permissions.
    fs::permissions(home / "run", fs::perms::owner_all);
    // The link gives the full path of the running test program, whatever the current folder or the
    // way it was called.
    const auto self = fs::read_symlink("/proc/self/exe");
    const auto output = home / "run.log";
    // The home, data and runtime folders are all temporary and the address of the user's own bus
    // is removed, so the inner run cannot touch a real keyring. The filter repeats this test's
    // name and has to change with it.
    base::BackgroundProcess run(
        {runner->string(), "--", self.string(), "--gtest_filter=SecretService.KeepsTheSessionSecrets"},
        {.env = {{"QZ_PRIVATE_SECRET_BUS", "1"},
                 {"HOME", home.path().string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_RUNTIME_DIR", (home / "run").string()}},
         .unset_env = {"DBUS_SESSION_BUS_ADDRESS"}},
        output);
    // At most 300 s, so that a keyring that hangs fails the test and does not block the whole
    // suite.
    const auto exit_code = run.wait(std::chrono::seconds(300));
    run.stop();
    const auto out = base::read_file(output);
    EXPECT_EQ(exit_code, 0) << out;
    // The exit code alone is not enough: gtest also ends with 0 when the filter matches nothing or
    // the test is skipped. Only this line shows that one test ran and passed.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace qz::node::session
