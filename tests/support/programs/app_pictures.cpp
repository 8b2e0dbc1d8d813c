// qz-app-pictures <folder>: every page of App in English and Spanish as PNG, drawn on the
// offscreen platform at the main window's size against the Varnex stand-in (scripts/pictures).
// Pages: loading, sign-in (credentials, an error, the code step), setup, dashboard, local run.

#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/ui/placeholder_page.hpp"
#include "qz_uploader_app/ui/root.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/translations.hpp"
#include "standins/varnex/server.hpp"

#include <QApplication>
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

    // The dashboard and the local-run page need a running watch or run: drawn on their own.
    for (auto [name, kind] :
         {std::pair{"dashboard", PlaceholderPage::Dashboard}, std::pair{"localrun", PlaceholderPage::LocalRun}}) {
        Services services{session, settings, controller, locale, updates, chooser, opener};
        QzBackdrop page(new PlaceholderPage(services, kind));
        page.resize(1120, 760);
        page.show();
        picture(name, page);
    }
    server.stop();
    return written == 14 ? 0 : 1;
}
