/*
 * Starts the desktop program: run() creates the application, then the plugins, then the window
 * that App's entry fills, and enters the event loop.
 */
#include "shell/shell.hpp"

#include "qz_uploader_app/entry.hpp"
#include "qz_uploader_app/plugins/ini_preferences.hpp"
#include "qz_uploader_app/plugins/secret_service_keychain.hpp"
#include "shell/file_chooser.hpp"
#include "shell/url_opener.hpp"

#include <QApplication>
#include <QScreen>
#include <QStyle>

namespace qz::shell {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("mainWindow"));
    resize(kWidth, kHeight);
    setMinimumSize(kMinWidth, kMinHeight);
    setWindowTitle(QStringLiteral("QZ Ferrix"));
    // Uses size(), so the resize above has to come first. On an available area of 1920 × 1040 the
    // window lands at 400, 140; without a screen its position is left alone.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen->availableGeometry()));
}

Plugins systemPlugins() {
    Plugins plugins;
    plugins.fileChooser = std::make_unique<DialogFileChooser>();
    plugins.keychain = std::make_unique<app::SecretServiceKeychain>();
    plugins.preferences = std::make_unique<app::IniPreferences>();
    plugins.urlOpener = std::make_unique<DesktopUrlOpener>();
    return plugins;
}

std::unique_ptr<MainWindow> openMainWindow(const app::Platform& platform) {
    auto window = std::make_unique<MainWindow>();
    qz_app_entry(window.get(), &platform);
    return window;
}

int run(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QZ Ferrix"));
    QApplication::setQuitOnLastWindowClosed(true);
    // Declared before the window, so destroyed after it: App keeps its plugins for as long as the
    // window lives.
    const Plugins plugins = systemPlugins();
    auto window = openMainWindow(plugins.platform());
    // The chooser is made before there is a window, so it gets its parent here. The cast holds
    // because systemPlugins() makes exactly this type.
    static_cast<DialogFileChooser*>(plugins.fileChooser.get())->setParent(window.get());
    window->show();
    return QApplication::exec();
}

}  // namespace qz::shell
