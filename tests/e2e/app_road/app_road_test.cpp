// App's road end to end: the shell's composition with the built libqzapp.so on the offscreen
// platform (INI preferences in a temporary folder, an in-memory keychain, a scripted folder
// chooser), the real core (QZ_UPLOADER_CORE), moto_server and the Varnex stand-in program,
// driven by the widgets' object names as an operator would.
// First leg: sign in with the code the server mails; a restart on the same stores is signed
// in without one, and its core ends when the application quits.
// Dashboard leg: a watched day's card uploads and shows Done, the day is closed through its
// dialog, its reports folder opens, and signing out stops the watch.
// The whole road: sign in with a code, the setup page's project and day, the day folder from
// the chooser, start watching under a bandwidth limit, the cards Done on the dashboard, the day
// closed (green banner); the stand-in holds each card's report and the day's close.
// The demo's day run on this computer: local mode from the project settings, the real local run
// through the Resolve stand-in (its host running, as the Resolve check looks for it) on the
// demo fixture's recipe, the local-run page ending Delivered with the deliveries the stand-in
// received.
// CTest runs the road twice: as it comes, and in Spanish (LANG=es_ES.UTF-8, a decimal comma in
// the process locale), where the texts checked are the Spanish ones.

#include "base/process.hpp"
#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/plugins/ini_preferences.hpp"
#include "qz_uploader_app/plugins/secret_service_keychain.hpp"
#include "qz_uploader_app/state/session.hpp"
#include "qz_uploader_app/state/upload_controller.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "qz_uploader_app/ui/window.hpp"
#include "shell/shell.hpp"
#include "shell/url_opener.hpp"
#include "standins/s3/moto.hpp"
#include "tests/app/page_rig.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <map>
#include <optional>
#include <regex>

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
    //! How many requests the stand-in logged, once it has logged at least `atLeast` of them: its
    //! log comes over a pipe of its own, which a loaded machine may deliver after the answer.
    int count(const std::string& request, int atLeast = 0) {
        app::test::spinUntil([&] { return logged(request) >= atLeast; }, std::chrono::seconds(60));
        app::test::spinFor(std::chrono::milliseconds(20));
        return logged(request);
    }
    //! How many request lines match the pattern, once at least `atLeast` do.
    int matching(const std::string& pattern, int atLeast = 0) {
        const std::regex line(pattern);
        const auto n = [&] {
            const auto begin = std::sregex_iterator(log_.begin(), log_.end(), line);
            return static_cast<int>(std::distance(begin, std::sregex_iterator()));
        };
        app::test::spinUntil([&] { return n() >= atLeast; }, std::chrono::seconds(60));
        app::test::spinFor(std::chrono::milliseconds(20));
        return n();
    }

private:
    int logged(const std::string& request) const {
        int n = 0;
        for (auto at = log_.find(request); at != std::string::npos; at = log_.find(request, at + 1)) ++n;
        return n;
    }

    QProcess process_;
    std::string log_;
};

//! True when App follows a Spanish system (the road's second run, LANG=es_ES.UTF-8).
bool spanish() {
    return QLocale::system().language() == QLocale::Spanish;
}

//! The screen text of the language App speaks on this run.
QString say(const char* english, const char* spanish_) {
    return spanish() ? QString::fromUtf8(spanish_) : QString::fromUtf8(english);
}

// The limit is generous: a page that waits on the core and the servers of a loaded 2-core
// machine may take long to show, and the time is never what the road checks.
template <class T = QWidget>
T* shown(QWidget* window, const char* name) {
    T* found = nullptr;
    spinUntil(
        [&] {
            found = window->findChild<T*>(QLatin1String(name));
            return found && found->isVisible();
        },
        std::chrono::seconds(60));
    if (!found || !found->isVisible()) throw std::runtime_error(std::string("not shown: ") + name);
    return found;
}

// Signs in on the window's sign-in page with the stand-in's mailed code.
void signInWithCode(QWidget* window, const char* email, const char* password) {
    QTest::keyClicks(shown<QLineEdit>(window, "signin.email"), email);
    QTest::keyClicks(shown<QLineEdit>(window, "signin.password"), password);
    shown<QPushButton>(window, "signin.submit")->click();
    auto* code = shown<QLineEdit>(window, "signin.code");
    QTest::keyClicks(code, "424242");
    QTest::keyClick(code, Qt::Key_Return);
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
        EXPECT_EQ(varnex.count("POST /auth/verify-2fa", 1), 1);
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
        EXPECT_EQ(varnex.count("POST /auth/login", 1), 1) << "the stored token, no new sign-in";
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

TEST(AppRoad, DashboardOfAWatchedDay) {
    app::test::uiApp();
    standin::s3::MotoServer moto;
    moto.create_bucket("qz-ingest");
    QTemporaryDir dir;
    const std::string fixture = dir.filePath("fixture.json").toStdString();
    std::ofstream(fixture) << R"({"accounts": [{"email": "dit@example.com", "password": "pw"}],
        "me": {"first_name": "Grace", "last_name": "Hopper"},
        "projects": [{"id": "p1", "name": "Alpha"}]})";
    VarnexProgram varnex(fixture, moto.endpoint());
    const std::string url = varnex.url();
    ASSERT_FALSE(url.empty());
    qputenv("QZ_VARNEX_URL", QByteArray::fromStdString(url));
    qputenv("QZ_UPDATE_URL", QByteArray::fromStdString(url));
    qputenv("QZ_S3_ENDPOINT", QByteArray::fromStdString(moto.endpoint()));
    qputenv("QZ_STS_ENDPOINT", QByteArray::fromStdString(moto.endpoint()));
    qputenv("AWS_EC2_METADATA_DISABLED", "true");
    qputenv("QZ_UPLOADER_CORE", QByteArray::fromStdString(app::test::builtProgram("qz-uploader-core").string()));
    qz::test::TempDir tmp;
    const auto day = tmp / "DAY01";
    qz::test::make_small_card(day, "A001");

    app::ScriptedFileChooser chooser;
    app::MemoryKeychain keychain;
    app::IniPreferences prefs(dir.filePath("preferences.ini").toStdString());
    prefs.setString("qz_project_id", "p1");
    prefs.setString("qz_project_name", "Alpha");
    std::vector<QUrl> launched;
    DesktopUrlOpener opener([&](const QUrl& u) {
        launched.push_back(u);
        return true;
    });
    const app::Platform platform{&chooser, &keychain, &prefs, &opener};
    auto window = openMainWindow(platform);
    window->show();
    QTest::keyClicks(shown<QLineEdit>(window.get(), "signin.email"), "dit@example.com");
    QTest::keyClicks(shown<QLineEdit>(window.get(), "signin.password"), "pw");
    shown<QPushButton>(window.get(), "signin.submit")->click();
    shown(window.get(), "page.setup");

    // The watch starts as the setup page's start does it.
    auto* controller = window->findChild<app::UploadController*>();
    auto* session = window->findChild<app::Session*>();
    ASSERT_TRUE(controller && session);
    app::test::await(controller->uploads().startWatch({"DAY01", day.string(), {}}, session->server(),
                                                      session->token().value_or(""), "p1", 8, std::nullopt, ""));
    QWidget* page = shown(window.get(), "page.dashboard");
    EXPECT_EQ(shown<QLabel>(page, "dash.project")->text(), "Alpha");
    ASSERT_TRUE(spinUntil(
        [&] {
            auto* row = page->findChild<QWidget*>("card.A001");
            auto* chip = row ? row->findChild<app::StatusChip*>("card.chip") : nullptr;
            return chip && chip->label() == say("Done", "Lista");
        },
        std::chrono::seconds(90)));
    // A card posts its report twice: when it starts (the server marks it in progress) and after
    // it is done, which may be well after its row shows Done on a loaded machine; only then the
    // day closes queued.
    ASSERT_TRUE(
        spinUntil([&] { return varnex.count("POST /projects/p1/ingest/reports", 2) >= 2; }, std::chrono::seconds(60)));
    shown<QPushButton>(page, "day.close")->click();
    auto* dialogs = window->findChild<app::DialogHost*>();
    ASSERT_TRUE(spinUntil([&] { return dialogs->current() != nullptr; }));
    shown<QPushButton>(dialogs->current(), "dialog.confirm")->click();
    auto* banner = shown<QLabel>(page, "day.banner.text");
    EXPECT_TRUE(banner->text().startsWith(
        say("DAY 01 closed. 1/1 cards verified;", "DAY 01 cerrada. 1/1 tarjetas verificadas;")))
        << banner->text().toStdString();
    ASSERT_TRUE(spinUntil([&] { return !controller->uploads().anyRunning(); }));

    shown<QPushButton>(page, "day.reports")->click();
    ASSERT_TRUE(spinUntil([&] { return !launched.empty(); }));
    EXPECT_EQ(launched.back().toLocalFile().toStdString(), (day / ".qz_uploader").string());

    for (QAction* action : shown<QWidget>(page, "dash.menu")->findChildren<QAction*>())
        if (action->data().toString() == "signout") action->trigger();
    shown(window.get(), "page.signin");
    EXPECT_FALSE(controller->uploads().anyRunning());
    window.reset();
    moto.stop();
}

TEST(AppRoad, TheWholeRoadFromSignInToAClosedDay) {
    app::test::uiApp();
    standin::s3::MotoServer moto;
    moto.create_bucket("qz-ingest");
    QTemporaryDir dir;
    const std::string fixture = dir.filePath("fixture.json").toStdString();
    std::ofstream(fixture) << R"({"accounts": [{"email": "dit@example.com", "password": "pw", "two_factor": true}],
        "me": {"first_name": "Grace", "last_name": "Hopper"},
        "projects": [{"id": "p1", "name": "Alpha", "modules_enabled": ["nimbara"]},
                     {"id": "p2", "name": "Beta"}],
        "recipes": {"p1": {"exists": true, "units": []}}})";
    VarnexProgram varnex(fixture, moto.endpoint());
    const std::string url = varnex.url();
    ASSERT_FALSE(url.empty());
    qputenv("QZ_VARNEX_URL", QByteArray::fromStdString(url));
    qputenv("QZ_UPDATE_URL", QByteArray::fromStdString(url));
    qputenv("QZ_S3_ENDPOINT", QByteArray::fromStdString(moto.endpoint()));
    qputenv("QZ_STS_ENDPOINT", QByteArray::fromStdString(moto.endpoint()));
    qputenv("AWS_EC2_METADATA_DISABLED", "true");
    qputenv("QZ_UPLOADER_CORE", QByteArray::fromStdString(app::test::builtProgram("qz-uploader-core").string()));
    qz::test::TempDir tmp;
    const auto day = tmp / "DAY01";
    qz::test::make_small_card(day, "A001");
    qz::test::make_small_card(day, "B001");

    app::ScriptedFileChooser chooser;
    chooser.queue(day.string());
    app::MemoryKeychain keychain;
    app::IniPreferences prefs(dir.filePath("preferences.ini").toStdString());
    // A limit the cards never reach: the watch is handed "100.00MB/s", in every locale.
    prefs.setString("qz_limit_mbps", "800");
    DesktopUrlOpener opener([](const QUrl&) { return true; });
    const app::Platform platform{&chooser, &keychain, &prefs, &opener};
    auto window = openMainWindow(platform);
    window->show();
    signInWithCode(window.get(), "dit@example.com", "pw");

    // Only Alpha has Nimbara and a recipe: it is chosen, the day suggested is DAY 01.
    QWidget* setup = shown(window.get(), "page.setup");
    auto* dayField = shown<QLineEdit>(setup, "setup.day");
    ASSERT_TRUE(spinUntil([&] { return dayField->text() == "DAY 01"; })) << dayField->text().toStdString();
    EXPECT_EQ(shown<QComboBox>(setup, "setup.project")->currentText(), "Alpha");
    shown<QPushButton>(setup, "setup.choose")->click();
    ASSERT_TRUE(spinUntil(
        [&] {
            return setup->findChild<QWidget*>("setup.scan") && setup->findChild<QWidget*>("setup.scan")->isVisible();
        },
        std::chrono::seconds(60)));
    auto* start = shown<QPushButton>(setup, "setup.start");
    ASSERT_TRUE(spinUntil([&] { return start->isEnabled(); }));
    start->click();
    // The cards have no sound roll beside them: the question, answered to go on.
    auto* dialogs = window->findChild<app::DialogHost*>();
    ASSERT_TRUE(spinUntil([&] { return dialogs->current() != nullptr; }, std::chrono::seconds(60)));
    EXPECT_EQ(shown<QLabel>(dialogs->current(), "dialog.title")->text(),
              say("No sound in this folder", "No hay sonido en esta carpeta"));
    shown<QPushButton>(dialogs->current(), "dialog.confirm")->click();

    QWidget* page = shown(window.get(), "page.dashboard");
    EXPECT_EQ(prefs.getString("qz_project_name"), "Alpha");
    for (const char* card : {"card.A001", "card.B001"}) {
        SCOPED_TRACE(card);
        ASSERT_TRUE(spinUntil(
            [&] {
                auto* row = page->findChild<QWidget*>(card);
                auto* chip = row ? row->findChild<app::StatusChip*>("card.chip") : nullptr;
                return chip && chip->label() == say("Done", "Lista");
            },
            std::chrono::seconds(120)));
    }
    // Each card's started and final reports (see the dashboard leg).
    ASSERT_TRUE(
        spinUntil([&] { return varnex.count("POST /projects/p1/ingest/reports", 4) >= 4; }, std::chrono::seconds(60)));
    shown<QPushButton>(page, "day.close")->click();
    ASSERT_TRUE(spinUntil([&] { return dialogs->current() != nullptr; }));
    shown<QPushButton>(dialogs->current(), "dialog.confirm")->click();
    auto* banner = shown<QLabel>(page, "day.banner.text");
    EXPECT_TRUE(banner->text().startsWith(
        say("DAY 01 closed. 2/2 cards verified;", "DAY 01 cerrada. 2/2 tarjetas verificadas;")))
        << banner->text().toStdString();
    EXPECT_EQ(varnex.count("POST /projects/p1/nimbara/days/DAY01/close", 1), 1);
    auto* controller = window->findChild<app::UploadController*>();
    ASSERT_TRUE(spinUntil([&] { return !controller->uploads().anyRunning(); }));
    window.reset();
    moto.stop();
}

// The demo's own window: the stand-in on the fixture `scripts/demo` gives it, the account and
// code the demo prints, "Stay signed in" into the keychain (the Secret Service when the suite
// runs inside its private session bus, as `scripts/demo --app` runs App), the project offered
// by its recipe and Start enabled, the day folder chosen: the demo day is on the dashboard.
// CTest runs it under Xvfb as well, on the xcb platform.
TEST(AppRoad, TheDemoDayFromTheDemosFixtureUpToTheDashboard) {
    app::test::uiApp();
    standin::s3::MotoServer moto;
    moto.create_bucket("qz-ingest");
    QTemporaryDir dir;
    const std::string fixture =
        qEnvironmentVariable("QZ_SOURCE_DIR").toStdString() + "/standins/varnex/demo_fixture.json";
    VarnexProgram varnex(fixture, moto.endpoint());
    const std::string url = varnex.url();
    ASSERT_FALSE(url.empty());
    qputenv("QZ_VARNEX_URL", QByteArray::fromStdString(url));
    qputenv("QZ_UPDATE_URL", QByteArray::fromStdString(url));
    qputenv("QZ_S3_ENDPOINT", QByteArray::fromStdString(moto.endpoint()));
    qputenv("QZ_STS_ENDPOINT", QByteArray::fromStdString(moto.endpoint()));
    qputenv("AWS_EC2_METADATA_DISABLED", "true");
    qputenv("QZ_UPLOADER_CORE", QByteArray::fromStdString(app::test::builtProgram("qz-uploader-core").string()));
    qz::test::TempDir tmp;
    const auto day = tmp / "offload" / "20260115_DAY01";
    qz::test::make_small_card(day, "A001_C_20260115");
    qz::test::make_small_card(day, "B001_C_20260115");

    app::ScriptedFileChooser chooser;
    chooser.queue(day.string());
    // The Secret Service under a service name of this run's own, so that the keychain tests and
    // this test's other runs (another language, another platform) beside it in the same session
    // never see its items.
    app::SecretServiceKeychain secretService("QZ Ferrix demo road test " +
                                             std::to_string(QCoreApplication::applicationPid()));
    app::MemoryKeychain memory;
    app::KeychainStore* keychain = qEnvironmentVariableIsSet("QZ_TEST_SECRET_SERVICE")
                                       ? static_cast<app::KeychainStore*>(&secretService)
                                       : &memory;
    app::IniPreferences prefs(dir.filePath("preferences.ini").toStdString());
    DesktopUrlOpener opener([](const QUrl&) { return true; });
    const app::Platform platform{&chooser, keychain, &prefs, &opener};
    auto window = openMainWindow(platform);
    window->show();
    ASSERT_TRUE(shown<QCheckBox>(window.get(), "signin.stay")->isChecked());
    signInWithCode(window.get(), "dit@demo.test", "demo-pass");

    // The recipe offers the project: chosen, the next new day suggested; the demo's day is typed
    // over it, and Start is enabled once the folder is in.
    QWidget* setup = shown(window.get(), "page.setup");
    auto* dayField = shown<QLineEdit>(setup, "setup.day");
    ASSERT_TRUE(spinUntil([&] { return dayField->text() == "DAY 02"; })) << dayField->text().toStdString();
    EXPECT_EQ(shown<QComboBox>(setup, "setup.project")->currentText(), "QZ Demo");
    dayField->clear();
    QTest::keyClicks(dayField, "DAY 01");
    // The session is kept in the keychain once the sign-in has written it.
    EXPECT_TRUE(spinUntil([&] {
        const auto stored = app::test::await(keychain->read("qz_access_token"));
        return stored && !stored->empty();
    })) << "the session is kept in the keychain";
    shown<QPushButton>(setup, "setup.choose")->click();
    auto* start = shown<QPushButton>(setup, "setup.start");
    ASSERT_TRUE(spinUntil([&] { return start->isEnabled(); }, std::chrono::seconds(60)));
    start->click();
    // The sample cards have no sound roll beside them: the question, answered to go on.
    auto* dialogs = window->findChild<app::DialogHost*>();
    ASSERT_TRUE(spinUntil([&] { return dialogs->current() != nullptr; }, std::chrono::seconds(60)));
    shown<QPushButton>(dialogs->current(), "dialog.confirm")->click();

    QWidget* page = shown(window.get(), "page.dashboard");
    EXPECT_TRUE(shown(page, "day.DAY01")->isVisible());
    ASSERT_TRUE(spinUntil(
        [&] {
            auto* row = page->findChild<QWidget*>("card.A001_C_20260115");
            return row && row->isVisible();
        },
        std::chrono::seconds(120)));
    auto* controller = window->findChild<app::UploadController*>();
    ASSERT_TRUE(spinUntil(
        [&] {
            for (const auto& w : controller->uploads().watches())
                for (const auto& card : w->cards())
                    if (card.status != app::CardStatus::done) return false;
            return !controller->uploads().watches().empty() &&
                   controller->uploads().watches().front()->cards().size() == 2;
        },
        std::chrono::seconds(120)));
    app::test::await(controller->uploads().pauseAll());
    window.reset();
    if (keychain != &memory)
        for (const char* key : {"qz_access_token", "qz_password", "qz_trusted_device_token"})
            app::test::await(keychain->remove(key));
    moto.stop();
}

//! Environment variables set for one test, each put back as it was at the end.
class Environment {
public:
    void set(const char* name, const std::string& value) {
        if (!saved_.count(name))
            saved_[name] = qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
        qputenv(name, QByteArray::fromStdString(value));
    }
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                qputenv(name.c_str(), *value);
            else
                qunsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<QByteArray>> saved_;
};

// The demo's day processed on this computer, as the README's --app steps run it: local mode
// switched on in the project settings, "Process on this computer", the local-run page through
// its phases to Delivered, its deliveries the ones the stand-in confirmed.
TEST(AppRoad, TheDemoDayRunOnThisComputerIsDelivered) {
    if (!qz::test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    app::test::uiApp();
    standin::s3::MotoServer moto;
    moto.create_bucket("qz-ingest");
    QTemporaryDir dir;
    const std::string fixture =
        qEnvironmentVariable("QZ_SOURCE_DIR").toStdString() + "/standins/varnex/demo_fixture.json";
    VarnexProgram varnex(fixture, moto.endpoint());
    const std::string url = varnex.url();
    ASSERT_FALSE(url.empty());
    qz::test::TempDir tmp;
    // The demo's day: two cards of one short clip each with timecode, and a sound roll over both.
    const auto day = tmp / "offload" / "20260115_DAY01";
    const auto scratch = tmp / "scratch";
    const auto clip = [&](const std::string& name, const std::string& timecode) {
        return base::read_file(
            qz::test::make_clip(scratch / name, {.frames = 12, .timecode = timecode, .width = 64, .height = 36}));
    };
    qz::test::make_card(day, "A001_C_20260115",
                        {{"A001C001_260115_R1AB.mov", clip("A001C001_260115_R1AB.mov", "10:00:00:00")}});
    qz::test::make_card(day, "B001_C_20260115",
                        {{"B001C001_260115_R2CD.mov", clip("B001C001_260115_R2CD.mov", "10:00:10:00")}});
    qz::test::WavFixture wav;
    wav.bext = qz::test::Bext{.description = qz::test::bext_description("12", "1"),
                              .origination_date = "2026-01-15",
                              .time_reference = (10ull * 3600 - 1) * 48000};
    wav.seconds = 12;
    qz::test::write_wav(day / "SOUND" / "260115_001.wav", wav);

    // The core finds the Resolve stand-in's module, renders with it, and keeps its work folder
    // (~/QZ_node) in a home of this test's.
    std::filesystem::create_directories(tmp / "home");
    std::filesystem::create_directories(tmp / "LUT");
    std::filesystem::create_directories(tmp / "vol");
    qz::test::write_file(tmp / "resolve.json", base::dump_json(base::Json{{"lut_root", (tmp / "LUT").string()}}));
    Environment env;
    env.set("QZ_VARNEX_URL", url);
    env.set("QZ_UPDATE_URL", url);
    env.set("QZ_S3_ENDPOINT", moto.endpoint());
    env.set("QZ_STS_ENDPOINT", moto.endpoint());
    env.set("AWS_EC2_METADATA_DISABLED", "true");
    env.set("QZ_UPLOADER_CORE", app::test::builtProgram("qz-uploader-core").string());
    env.set("HOME", (tmp / "home").string());
    env.set("QZ_VOLUMES_ROOT", (tmp / "vol").string());
    env.set("QZ_ART_CMD", "");
    env.set("RESOLVE_SCRIPT_API", (qz::test::binary_dir() / "resolve/Developer/Scripting").string());
    env.set("QZ_RESOLVE_STANDIN", (tmp / "resolve.json").string());
    env.set("QZ_RESOLVE_LUT_ROOTS", (tmp / "LUT").string());
    // The host of the Resolve stand-in, a process named Resolve, up once pgrep lists it.
    QProcess resolve;
    resolve.setProgram(QString::fromStdString((qz::test::binary_dir() / "resolve/bin/Resolve").string()));
    resolve.setArguments({"--scripts-dir", QString::fromStdString((tmp / "Scripts").string())});
    resolve.start();
    ASSERT_TRUE(resolve.waitForStarted());
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto r = base::run_process({"pgrep", "-x", "Resolve"}, {.timeout = std::chrono::seconds(5)});
            return r.exit_code == 0 && r.out.find(std::to_string(resolve.processId())) != std::string::npos;
        },
        std::chrono::seconds(60)));

    app::ScriptedFileChooser chooser;
    chooser.queue(day.string());
    app::MemoryKeychain keychain;
    app::IniPreferences prefs(dir.filePath("preferences.ini").toStdString());
    DesktopUrlOpener opener([](const QUrl&) { return true; });
    const app::Platform platform{&chooser, &keychain, &prefs, &opener};
    auto window = openMainWindow(platform);
    window->show();
    signInWithCode(window.get(), "dit@demo.test", "demo-pass");

    QWidget* setup = shown(window.get(), "page.setup");
    auto* dayField = shown<QLineEdit>(setup, "setup.day");
    ASSERT_TRUE(spinUntil([&] { return dayField->text() == "DAY 02"; })) << dayField->text().toStdString();
    dayField->clear();
    QTest::keyClicks(dayField, "DAY 01");
    shown<QPushButton>(setup, "setup.choose")->click();
    // Local mode is a project setting; the day and the folder stay as they were.
    shown<QPushButton>(setup, "setup.settings")->click();
    QWidget* settings = shown(window.get(), "page.projectSettings");
    shown<QCheckBox>(settings, "settings.local")->click();
    EXPECT_EQ(prefs.getString("qz_local_mode"), "true");
    shown<QPushButton>(settings, "settings.back")->click();
    setup = shown(window.get(), "page.setup");
    EXPECT_EQ(shown<QLineEdit>(setup, "setup.day")->text(), "DAY 01");
    auto* start = shown<QPushButton>(setup, "setup.start");
    ASSERT_TRUE(spinUntil(
        [&] {
            return start->isEnabled() && start->text() == say("Process on this computer", "Procesar en este equipo");
        },
        std::chrono::seconds(120)))
        << start->text().toStdString();
    start->click();

    QWidget* page = shown(window.get(), "page.localrun");
    auto* chip = shown<app::StatusChip>(page, "local.chip");
    ASSERT_TRUE(
        spinUntil([&] { return chip->label() != say("Processing on this computer", "Procesando en este equipo"); },
                  std::chrono::minutes(5)));
    auto* controller = window->findChild<app::UploadController*>();
    ASSERT_TRUE(controller->localRuns().localRun());
    std::string errors;
    for (const auto& e : controller->localRuns().localRun()->errors) errors += e + "\n";
    ASSERT_EQ(chip->label(), say("Delivered", "Entregado")) << errors;
    EXPECT_EQ(chip->colour(), app::colours::okGreen);
    EXPECT_EQ(shown<QLabel>(page, "local.result")->text(), say("Dailies delivered", "Dailies entregados"));
    // Two clips in two outputs: what the page counts is what the stand-in confirmed.
    const int drive = varnex.matching(R"(POST /projects/demo/drive/upload/(confirm|multipart/complete) -> 20[01])", 1);
    const int vistello = varnex.matching(R"(POST /projects/demo/vistello/assets/[^ ]+/upload/confirm -> 200)", 1);
    EXPECT_EQ(vistello, 2);
    const QString driveLine = shown<QLabel>(page, "local.drive")->text();
    const QString vistelloLine = shown<QLabel>(page, "local.vistello")->text();
    EXPECT_TRUE(driveLine.startsWith(QStringLiteral("QZ Drive: %1 %2 ").arg(drive).arg(say("files", "archivos"))))
        << driveLine.toStdString() << " (" << drive << " confirmed)";
    EXPECT_TRUE(vistelloLine.startsWith(QStringLiteral("Vistello: %1 clips ").arg(vistello)))
        << vistelloLine.toStdString();
    // The day's folder is named by the recipe's project code (App sends no project name).
    EXPECT_TRUE(std::filesystem::exists(tmp / "home" / "QZ_node" / "QZD" / "DAY01" / "node_report.json"));

    controller->localRuns().leaveLocal();
    window.reset();
    resolve.terminate();
    EXPECT_TRUE(resolve.waitForFinished(30000));
    moto.stop();
}

}  // namespace
}  // namespace qz::shell
