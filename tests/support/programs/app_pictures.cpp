// qz-app-pictures <folder>: every page of App in English and Spanish as PNG, drawn on the
// offscreen platform at the main window's size against the Varnex stand-in (scripts/pictures).
// Pages: loading, sign-in (credentials, an error, the code step), setup, project settings,
// dashboard, local run. The dashboard's watches run on the fake core of the same build folder
// (qz-fake-core beside this program), their cards filled in by the core's events.

#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/ui/placeholder_page.hpp"
#include "qz_uploader_app/ui/project_settings_page.hpp"
#include "qz_uploader_app/ui/root.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/translations.hpp"
#include "qz_uploader_app/ui/window.hpp"
#include "standins/varnex/server.hpp"

#include <QApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <iostream>

namespace {

using namespace qz::app;

bool spinUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(20000);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

//! Runs the task to its end on the event loop (a failure only ends it).
void run(QCoro::Task<> task) {
    bool done = false;
    [](QCoro::Task<> t, bool& flag) -> QCoro::Task<> {
        try {
            co_await t;
        } catch (...) {
        }
        flag = true;
    }(std::move(task), done);
    spinUntil([&] { return done; });
}

void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 2) {
        std::cerr << "usage: qz-app-pictures <folder>\n";
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());
    registerFonts();
    applyTheme(app);

    qz::standin::varnex::Server server;
    server.add_account("dit@production.com", "pw", true);
    server.start();
    MemoryPreferences prefs;
    prefs.setString("qz_server", server.url());
    MemoryKeychain keychain;
    Session session(prefs, keychain);
    Settings settings(prefs);
    qputenv("QZ_UPLOADER_CORE", (QCoreApplication::applicationDirPath() + "/qz-fake-core").toLocal8Bit());
    UploadController controller;
    qputenv("QZ_UPDATE_URL", QByteArray::fromStdString(server.url()));
    UpdateChecker updates;
    LocaleService locale(prefs, [] { return std::string("en_GB"); });
    ScriptedFileChooser chooser;
    RecordingUrlOpener opener;
    locale.load();

    QzUploaderApp frame(Services{session, settings, controller, locale, updates, chooser, opener});
    frame.resize(1120, 760);
    frame.show();
    int written = 0;
    // Each page in both languages: the frame retranslates in place.
    const auto picture = [&](const char* name, QWidget& widget) {
        for (const char* lang : {"en", "es"}) {
            locale.choose(std::string(lang));
            settle();
            const QString file =
                out.filePath(QStringLiteral("%1_%2.png").arg(QLatin1String(name), QLatin1String(lang)));
            if (!widget.grab().save(file)) {
                std::cerr << "cannot write " << file.toStdString() << "\n";
                std::exit(1);
            }
            std::cout << file.toStdString() << "\n";
            ++written;
        }
        locale.choose(std::string("en"));
        settle();
    };
    const auto find = [&](const char* name) { return frame.findChild<QWidget*>(QLatin1String(name)); };

    picture("loading", frame);
    session.init();
    spinUntil([&] { return find("page.signin"); });
    picture("signin", frame);

    qobject_cast<QLineEdit*>(find("signin.email"))->setText("dit@production.com");
    qobject_cast<QLineEdit*>(find("signin.password"))->setText("wrong");
    qobject_cast<QPushButton*>(find("signin.submit"))->click();
    spinUntil([&] { return session.message().has_value() && !session.busy(); });
    picture("signin_error", frame);

    qobject_cast<QLineEdit*>(find("signin.password"))->setText("pw");
    qobject_cast<QPushButton*>(find("signin.submit"))->click();
    spinUntil([&] { return session.status() == SessionStatus::needsCode && !session.busy(); });
    picture("signin_code", frame);

    qobject_cast<QLineEdit*>(find("signin.code"))->setText("424242");
    qobject_cast<QPushButton*>(find("signin.verify"))->click();
    spinUntil([&] { return find("page.setup"); });
    picture("setup", frame);

    settings.saveProject("p1", "Feature Film");
    frame.pages()->push(new ProjectSettingsPage(frame.services()));
    settle();
    picture("project_settings", frame);
    frame.pages()->pop();
    settle();

    // Two watched days: cards in every state, the loose materials and the log.
    const std::string token = session.token().value_or("");
    run(controller.setLanguage("en"));
    for (const char* day : {"DAY03", "DAY04-U2"}) {
        run(controller.startWatch({day, std::string("/Volumes/RAID/") + day, {}}, server.url(), token, "p1", 8,
                                  std::nullopt, ""));
    }
    using Json = qz::app::Json;
    const Json events[] = {
        {{"event", "card"},
         {"watch", "DAY03"},
         {"card", "A001"},
         {"status", "done"},
         {"files", 214},
         {"bytes", 512000000000}},
        {{"event", "card_done"}, {"watch", "DAY03"}, {"card", "A001"}, {"ok", true}},
        {{"event", "card"},
         {"watch", "DAY03"},
         {"card", "B001"},
         {"status", "uploading"},
         {"files", 180},
         {"bytes", 420000000000}},
        {{"event", "progress"},
         {"watch", "DAY03"},
         {"card", "B001"},
         {"done", 160000000000},
         {"total", 420000000000},
         {"rate", 110000000.0}},
        {{"event", "card_done"},
         {"watch", "DAY03"},
         {"card", "C001"},
         {"ok", false},
         {"summary", {{"missing", {"CLIPS/C001C004.mov"}}, {"mismatched", {"CLIPS/C001C007.mov"}}}}},
        {{"event", "materials"}, {"watch", "DAY03"}, {"status", "done"}, {"files", 12}, {"uploaded", 12}},
        {{"event", "card"},
         {"watch", "DAY04-U2"},
         {"card", "A002"},
         {"status", "verifying"},
         {"files", 96},
         {"bytes", 230000000000}},
    };
    for (const Json& e : events) controller.handleEvent(e);
    spinUntil([&] { return find("page.dashboard"); });
    settle();
    picture("dashboard", frame);

    // The local-run page needs a run: drawn on its own.
    {
        Services services{session, settings, controller, locale, updates, chooser, opener};
        QzBackdrop page(new PlaceholderPage(services, PlaceholderPage::LocalRun));
        page.resize(1120, 760);
        page.show();
        picture("localrun", page);
    }
    server.stop();
    run(controller.shutdown());
    return written == 16 ? 0 : 1;
}
