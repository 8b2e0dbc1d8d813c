// The keychain store on a real Secret Service, the three keys written, read, replaced and
// deleted: on the session bus that scripts/test opens with its unlocked GNOME Keyring
// (QZ_TEST_SECRET_SERVICE), and on a private session bus with a keyring of its own, made here
// (dbus-run-session and gnome-keyring-daemon come with scripts/setup).

#include "qz_uploader_app/plugins/secret_service_keychain.hpp"
#include "tests/app/app_test.hpp"

#include <gtest/gtest.h>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace qz::app {
namespace {

// The private bus's own keyring, unlocked with a password of the test's.
void startUnlockedKeyring() {
    QProcess daemon;
    daemon.start("gnome-keyring-daemon", {"--unlock", "--components=secrets"});
    ASSERT_TRUE(daemon.waitForStarted());
    daemon.write("keyring-test");
    daemon.closeWriteChannel();
    ASSERT_TRUE(daemon.waitForFinished(120000));
    ASSERT_EQ(daemon.exitCode(), 0) << daemon.readAllStandardError().toStdString();
    // Its first process returns before the service owns its name on the bus, and a call in
    // between would have the bus start a second daemon: the name is waited for.
    QProcess named;
    named.start("gdbus", {"wait", "--session", "--timeout", "120", "org.freedesktop.secrets"});
    ASSERT_TRUE(named.waitForStarted()) << "no gdbus (scripts/setup installs libglib2.0-bin)";
    ASSERT_TRUE(named.waitForFinished(150000));
    ASSERT_EQ(named.exitCode(), 0) << named.readAllStandardError().toStdString();
}

// Runs the tests of `filter` in this program again, inside a private session bus whose
// keyring the inner run starts and unlocks itself (QZ_KEYRING_INNER).
void runOnAPrivateBus(const QString& filter) {
    const QString bus = QStandardPaths::findExecutable("dbus-run-session");
    const QString daemon = QStandardPaths::findExecutable("gnome-keyring-daemon");
    ASSERT_FALSE(bus.isEmpty() || daemon.isEmpty()) << "no dbus-run-session or gnome-keyring-daemon (scripts/setup)";
    test::app();
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess inner;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QZ_KEYRING_INNER", "1");
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_RUNTIME_DIR", home.path() + "/run");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    QDir().mkpath(home.path() + "/run");
    QFile::setPermissions(home.path() + "/run",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    inner.start(bus, {"--", QCoreApplication::applicationFilePath(), "--gtest_filter=" + filter});
    ASSERT_TRUE(inner.waitForFinished(60000));
    const std::string output = inner.readAll().toStdString();
    EXPECT_EQ(inner.exitCode(), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(SecretServiceKeychain, OnAPrivateKeyring) {
    if (qEnvironmentVariableIsSet("QZ_KEYRING_INNER")) GTEST_SKIP() << "the inner run has its own test";
    runOnAPrivateBus("SecretServiceKeychainInner.*");
}

TEST(SecretServiceKeychainInner, WriteReadDelete) {
    const bool inner = qEnvironmentVariableIsSet("QZ_KEYRING_INNER");
    // Outside scripts/test's session and outside a private bus: made here, so it always runs.
    if (!inner && !qEnvironmentVariableIsSet("QZ_TEST_SECRET_SERVICE"))
        return runOnAPrivateBus("SecretServiceKeychainInner.WriteReadDelete");
    test::app();
    if (inner) ASSERT_NO_FATAL_FAILURE(startUnlockedKeyring());

    SecretServiceKeychain keychain;
    EXPECT_EQ(keychain.service(), "QZ Ferrix");
    const std::vector<std::pair<std::string, std::string>> items = {
        {"qz_access_token", "tok-ü"}, {"qz_password", "p@ss word"}, {"qz_trusted_device_token", "dev"}};
    for (const auto& [key, value] : items) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(test::await(keychain.read(key)));
        test::await(keychain.write(key, value));
    }
    for (const auto& [key, value] : items) {
        SCOPED_TRACE(key);
        EXPECT_EQ(test::await(keychain.read(key)), value);
    }
    test::await(keychain.write("qz_access_token", "tok-2"));
    EXPECT_EQ(test::await(keychain.read("qz_access_token")), "tok-2");
    for (const auto& [key, value] : items) {
        SCOPED_TRACE(key);
        test::await(keychain.remove(key));
        EXPECT_FALSE(test::await(keychain.read(key)));
    }
    // Deleting what is not there succeeds.
    test::await(keychain.remove("qz_password"));
    // Another service name sees none of these items.
    test::await(keychain.write("qz_password", "x"));
    EXPECT_FALSE(test::await(SecretServiceKeychain("Other").read("qz_password")));
    test::await(keychain.remove("qz_password"));
}

TEST(SecretServiceKeychain, WithoutASecretServiceEveryCallFails) {
    if (qEnvironmentVariableIsSet("QZ_KEYRING_INNER")) GTEST_SKIP() << "the inner run has its own test";
    test::app();
    // No session bus at all: nothing to talk to, and never a file instead.
    const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    SecretServiceKeychain keychain;
    EXPECT_THROW(test::await(keychain.write("qz_password", "secret")), KeychainError);
    try {
        test::await(keychain.read("qz_password"));
        ADD_FAILURE() << "no failure";
    } catch (const KeychainError& e) {
        EXPECT_NE(std::string(e.what()).find("qz_password"), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
    if (saved.isEmpty())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
}

}  // namespace
}  // namespace qz::app
