// App's road end to end: the shell's composition with the built libqzapp.so on the offscreen
// platform (INI preferences in a temporary folder, an in-memory keychain, a scripted folder
// chooser), the real core (QZ_UPLOADER_CORE), moto_server and the Varnex stand-in program,
// driven by the widgets' object names as an operator would.
// First leg: sign in with the code the server mails; a restart on the same stores is signed
// in without one, and its core ends when the application quits.

#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/plugins/ini_preferences.hpp"
#include "qz_uploader_app/state/upload_controller.hpp"
#include "shell/shell.hpp"
#include "shell/url_opener.hpp"
#include "standins/s3/moto.hpp"
#include "tests/app/ui/ui_test.hpp"

#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fstream>

namespace qz::shell {
namespace {

using app::test::spinUntil;

//! qz-varnex-standin as a process, with a fixture file; its request lines are kept.
class VarnexProgram {
public:
    explicit VarnexProgram(const std::string& fixture, const std::string& s3) {
        process_.setProgram(QString::fromStdString(app::test::builtProgram("standins/qz-varnex-standin").string()));
        process_.setArguments(
            {"--port", "0", "--fixture", QString::fromStdString(fixture), "--s3-endpoint", QString::fromStdString(s3)});
        QObject::connect(&process_, &QProcess::readyReadStandardError,
                         [this] { log_ += process_.readAllStandardError().toStdString(); });
        process_.start();
    }
    ~VarnexProgram() {
        process_.terminate();
        process_.waitForFinished(10000);
    }
    std::string url() {
        spinUntil([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; });
        const std::string line = process_.readLine().trimmed().toStdString();
        const std::string lead = "listening on ";
        return line.starts_with(lead) ? line.substr(lead.size()) : "";
    }
    int count(const std::string& request) {
        app::test::spinFor(std::chrono::milliseconds(20));
        int n = 0;
        for (auto at = log_.find(request); at != std::string::npos; at = log_.find(request, at + 1)) ++n;
        return n;
    }

private:
    QProcess process_;
    std::string log_;
};

template <class T = QWidget>
T* shown(QWidget* window, const char* name) {
    T* found = nullptr;
    spinUntil([&] {
        found = window->findChild<T*>(QLatin1String(name));
        return found && found->isVisible();
    });
    if (!found || !found->isVisible()) throw std::runtime_error(std::string("not shown: ") + name);
    return found;
}

TEST(AppRoad, SignInWithACodeThenARestartNeedsNone) {
    app::test::uiApp();
    standin::s3::MotoServer moto;
    moto.create_bucket("qz-ingest");
    QTemporaryDir dir;
    const std::string fixture = dir.filePath("fixture.json").toStdString();
    std::ofstream(fixture) << R"({"accounts": [{"email": "dit@example.com", "password": "pw", "two_factor": true}],
        "me": {"first_name": "Grace", "last_name": "Hopper"},
        "projects": [{"id": "p1", "name": "Alpha"}]})";
    VarnexProgram varnex(fixture, moto.endpoint());
    const std::string url = varnex.url();
    ASSERT_FALSE(url.empty());
    qputenv("QZ_VARNEX_URL", QByteArray::fromStdString(url));
    qputenv("QZ_UPDATE_URL", QByteArray::fromStdString(url));
    qputenv("QZ_S3_ENDPOINT", QByteArray::fromStdString(moto.endpoint()));
    qputenv("QZ_STS_ENDPOINT", QByteArray::fromStdString(moto.endpoint()));
    qputenv("QZ_UPLOADER_CORE", QByteArray::fromStdString(app::test::builtProgram("qz-uploader-core").string()));

    // The stores outlive the windows, as the machine's stores outlive the program.
    app::ScriptedFileChooser chooser;
    app::MemoryKeychain keychain;
    app::IniPreferences prefs(dir.filePath("preferences.ini").toStdString());
    std::vector<QUrl> launched;
    DesktopUrlOpener opener([&](const QUrl& u) {
        launched.push_back(u);
        return true;
    });
    const app::Platform platform{&chooser, &keychain, &prefs, &opener};

    {
        auto window = openMainWindow(platform);
        window->show();
        auto* email = shown<QLineEdit>(window.get(), "signin.email");
        QTest::keyClicks(email, "dit@example.com");
        QTest::keyClicks(shown<QLineEdit>(window.get(), "signin.password"), "pw");
        shown<QPushButton>(window.get(), "signin.submit")->click();
        auto* code = shown<QLineEdit>(window.get(), "signin.code");
        QTest::keyClicks(code, "424242");
        QTest::keyClick(code, Qt::Key_Return);
        shown(window.get(), "page.setup");
        EXPECT_EQ(varnex.count("POST /auth/verify-2fa"), 1);
        EXPECT_EQ(keychain.values().count("qz_access_token"), 1u);
        EXPECT_EQ(keychain.values().count("qz_trusted_device_token"), 1u);
        EXPECT_EQ(keychain.values().count("qz_password"), 1u) << "stay signed in is on by default";
        EXPECT_EQ(prefs.getString("qz_email"), "dit@example.com");
    }
    {
        auto window = openMainWindow(platform);
        window->show();
        shown(window.get(), "page.setup");
        EXPECT_EQ(window->findChild<QWidget*>("page.signin"), nullptr);
        EXPECT_EQ(varnex.count("POST /auth/login"), 1) << "the stored token, no new sign-in";
        EXPECT_EQ(varnex.count("POST /auth/verify-2fa"), 1);

        // The core that a page would start is ended by end of input when the application quits.
        auto* controller = window->findChild<app::UploadController*>();
        ASSERT_NE(controller, nullptr);
        auto client = app::test::await(controller->ensureAgent());
        ASSERT_TRUE(client);
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_EQ(client->transport().exitCode(), 0);
    }
    EXPECT_TRUE(launched.empty());
    moto.stop();
}

}  // namespace
}  // namespace qz::shell
