#pragma once
// The desktop shell: the application, its main window and the four platform plugins, then
// App's entry in libqzapp.so. run() is the program; tests build the same window with their
// own plugins through openMainWindow.
//
//   int main(int argc, char** argv) { return qz::shell::run(argc, argv); }

#include "qz_uploader_app/core/platform.hpp"

#include <QMainWindow>

#include <memory>

namespace qz::shell {

inline constexpr int kWidth = 1120;
inline constexpr int kHeight = 760;
inline constexpr int kMinWidth = 940;
inline constexpr int kMinHeight = 620;

//! The main window: 1120 × 760 (at least 940 × 620), titled "QZ Ferrix", centred on the
//! primary screen.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
};

//! The plugins of this machine, made in the order they are registered: the file chooser, the
//! keychain store (the Secret Service), the preferences store (an INI file in the user's
//! configuration folder) and the URL opener.
struct Plugins {
    std::unique_ptr<app::FileChooser> fileChooser;
    std::unique_ptr<app::KeychainStore> keychain;
    std::unique_ptr<app::PreferencesStore> preferences;
    std::unique_ptr<app::UrlOpener> urlOpener;
    app::Platform platform() const { return {fileChooser.get(), keychain.get(), preferences.get(), urlOpener.get()}; }
};
Plugins systemPlugins();

//! Makes the main window and runs App's entry in it with the registered plugins (which must
//! outlive the window); the window is not shown yet.
std::unique_ptr<MainWindow> openMainWindow(const app::Platform& platform);

//! The program: QApplication, the system's plugins, the window shown; ends when its last
//! window closes, with the application's status.
int run(int argc, char** argv);

}  // namespace qz::shell
