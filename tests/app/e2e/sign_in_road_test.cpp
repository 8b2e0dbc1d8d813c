// The sign-in road against the Varnex stand-in program with a fixture file: a code at the
// first sign-in, none after it on this device, a new Session finding its stored token, and a
// token the server no longer takes replaced by signing in again with the remembered password.

#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/plugins/ini_preferences.hpp"
#include "qz_uploader_app/state/session.hpp"
#include "tests/app/app_test.hpp"

#include <gtest/gtest.h>
#include <QProcess>
#include <QTemporaryDir>

#include <fstream>

namespace qz::app {
namespace {

class StandinProgram {
public:
    explicit StandinProgram(const std::string& fixture) {
        process_.setProgram(QString::fromStdString(test::builtProgram("standins/qz-varnex-standin").string()));
        process_.setArguments({"--port", "0", "--fixture", QString::fromStdString(fixture)});
        // Connected before the start so that no log output is missed. The slot runs while the
        // event loop turns, which the waits in url() and count() provide.
        QObject::connect(&process_, &QProcess::readyReadStandardError,
                         [this] { errors_ += process_.readAllStandardError().toStdString(); });
        process_.start();
    }
    ~StandinProgram() {
        process_.terminate();
        process_.waitForFinished(10000);
    }
    //! The address it printed; empty when it did not start.
    std::string url() {
        test::spinUntil([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; });
        const std::string line = process_.readLine().trimmed().toStdString();
        const std::string lead = "listening on ";
        return line.starts_with(lead) ? line.substr(lead.size()) : "";
    }
    //! Requests it logged for this method and path ("POST /auth/login -> 200").
    int count(const std::string& request) {
        test::spinFor(std::chrono::milliseconds(20));
        int n = 0;
        for (std::size_t at = errors_.find(request); at != std::string::npos; at = errors_.find(request, at + 1)) ++n;
        return n;
    }

private:
    QProcess process_;
    std::string errors_;
};

TEST(SignInRoad, CodeTrustedDeviceStoredTokenAndReconnect) {
    test::app();
    QTemporaryDir dir;
    const std::string fixture = dir.filePath("fixture.json").toStdString();
    std::ofstream(fixture) << R"({"accounts": [{"email": "dit@example.com", "password": "pw", "two_factor": true}],
        "me": {"first_name": "Grace", "last_name": "Hopper"},
        "projects": [{"id": "p2", "name": "beta"}, {"id": "p1", "name": "Alpha"}]})";
    StandinProgram standin(fixture);
    const std::string url = standin.url();
    ASSERT_FALSE(url.empty());
    qputenv("QZ_VARNEX_URL", QByteArray::fromStdString(url));

    // These two stores outlive the Session objects below and are all that passes from one to the
    // next, as they would across restarts of App.
    IniPreferences prefs(dir.filePath("preferences.ini").toStdString());
    MemoryKeychain keychain;
    {
        Session session(prefs, keychain);
        test::await(session.init());
        EXPECT_EQ(session.server(), url);
        EXPECT_EQ(session.status(), SessionStatus::signedOut);
        test::await(session.signIn("dit@example.com", "pw", true));
        ASSERT_EQ(session.status(), SessionStatus::needsCode);
        test::await(session.submitCode("424242"));
        ASSERT_EQ(session.status(), SessionStatus::signedIn);
        EXPECT_EQ(session.displayName(), "Grace Hopper");
        EXPECT_EQ(keychain.values().count("qz_trusted_device_token"), 1u);
        const auto projects = test::await(session.api()->projects());
        ASSERT_EQ(projects.size(), 2u);
        EXPECT_EQ(projects[0].name, "Alpha");

        test::await(session.signOut());
        EXPECT_EQ(session.status(), SessionStatus::signedOut);
        // The device token survived the sign-out, so the same password now signs in without a
        // code: logins rise to 2 while code checks stay at 1.
        test::await(session.signIn("dit@example.com", "pw", true));
        EXPECT_EQ(session.status(), SessionStatus::signedIn);
        EXPECT_EQ(standin.count("POST /auth/verify-2fa"), 1);
        EXPECT_EQ(standin.count("POST /auth/login"), 2);
    }
    {
        Session again(prefs, keychain);
        test::await(again.init());
        EXPECT_EQ(again.status(), SessionStatus::signedIn);
        // Still 2: init() restored the session from the stored token without a new login.
        EXPECT_EQ(standin.count("POST /auth/login"), 2);
    }

    // A sign-in elsewhere on this device: the server takes only its new token.
    auto other = std::make_shared<VarnexApi>(url);
    // Calls the API directly, without a Session, so the new access token is not written to the
    // keychain and the stored one goes stale. Passing the device token avoids the code step, which
    // would leave accessToken empty.
    const auto elsewhere =
        test::await(other->login("dit@example.com", "pw", keychain.values().at("qz_trusted_device_token")));
    ASSERT_TRUE(elsewhere.accessToken);
    EXPECT_EQ(standin.count("POST /auth/login"), 3);
    {
        Session later(prefs, keychain);
        test::await(later.init());
        EXPECT_EQ(later.status(), SessionStatus::signedIn);
        EXPECT_FALSE(later.message());
        // The stale token is refused once, and init() then logs in by itself, making the fourth
        // login after the two of the first Session and the one made elsewhere. The user sees no
        // message.
        EXPECT_EQ(standin.count("GET /auth/me -> 401"), 1);
        EXPECT_EQ(standin.count("POST /auth/login"), 4);
        EXPECT_NE(later.token(), elsewhere.accessToken);
    }
    qunsetenv("QZ_VARNEX_URL");
}

}  // namespace
}  // namespace qz::app
