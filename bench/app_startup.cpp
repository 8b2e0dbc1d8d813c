// qz-bench-startup --app | --bare: starts, shows a window and exits once its first page has been
// painted, printing the milliseconds from main to that paint. --app is the shell's composition
// (App from libqzapp.so, INI preferences in a fresh folder, an in-memory keychain) up to the
// painted sign-in page; --bare is a QApplication showing a window with one label. bench/
// app_startup.sh runs both 20 times and compares the medians of the whole process's run.

#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/plugins/ini_preferences.hpp"
#include "shell/shell.hpp"
#include "shell/url_opener.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Ends the application after the first paint of the widget with that object name.
class FirstPaint : public QObject {
public:
    FirstPaint(const char* name, const QElapsedTimer& clock) : name_(QLatin1String(name)), clock_(clock) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!done_ && event->type() == QEvent::Paint && watched->objectName() == name_) {
            done_ = true;
            ms_ = clock_.nsecsElapsed() / 1e6;
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return false;
    }
    double ms() const { return ms_; }

private:
    QString name_;
    const QElapsedTimer& clock_;
    bool done_ = false;
    double ms_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    QElapsedTimer clock;
    clock.start();
    const bool app = argc > 1 && std::strcmp(argv[1], "--app") == 0;
    QApplication application(argc, argv);
    FirstPaint watch(app ? "page.signin" : "bare.label", clock);
    application.installEventFilter(&watch);

    std::unique_ptr<QWidget> window;
    QTemporaryDir dir;
    qz::app::ScriptedFileChooser chooser;
    qz::app::MemoryKeychain keychain;
    std::unique_ptr<qz::app::IniPreferences> prefs;
    qz::shell::DesktopUrlOpener opener([](const QUrl&) { return false; });
    qz::app::Platform platform;
    if (app) {
        prefs = std::make_unique<qz::app::IniPreferences>(dir.filePath("preferences.ini").toStdString());
        platform = {&chooser, &keychain, prefs.get(), &opener};
        window = qz::shell::openMainWindow(platform);
    } else {
        auto* label = new QLabel(QStringLiteral("QZ Ferrix"));
        label->setObjectName(QStringLiteral("bare.label"));
        label->resize(1120, 760);
        window.reset(label);
    }
    window->show();
    const int status = QApplication::exec();
    std::printf("{\"mode\":\"%s\",\"first_paint_ms\":%.2f}\n", app ? "app" : "bare", watch.ms());
    return status;
}
