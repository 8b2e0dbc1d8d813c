// The shell's composition on the offscreen platform: the main window's size, limits and title,
// App's frame inside it with the sign-in page for a session without a token, the process made
// undumpable by App's start, a stored language reaching the pages and the controller, and the
// folder chooser answering through its dialog without a nested event loop.

#include "shell/shell.hpp"
#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/state/locale_service.hpp"
#include "qz_uploader_app/state/upload_controller.hpp"
#include "shell/file_chooser.hpp"
#include "tests/app/ui/ui_test.hpp"

#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/prctl.h>

namespace qz::shell {
namespace {

TEST(Shell, MainWindowHoldsAppOnTheSignInPage) {
    app::test::uiApp();
    qputenv("QZ_VARNEX_URL", "http://127.0.0.1:9");
    qputenv("QZ_UPDATE_URL", "http://127.0.0.1:9");
    app::ScriptedFileChooser chooser;
    app::MemoryKeychain keychain;
    app::MemoryPreferences prefs;
    app::RecordingUrlOpener opener;
    const app::Platform platform{&chooser, &keychain, &prefs, &opener};
    ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
    auto window = openMainWindow(platform);
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0) << "App's memory holds secrets: no core file, no ptrace";
    window->show();
    EXPECT_EQ(window->size(), QSize(1120, 760));
    EXPECT_EQ(window->minimumSize(), QSize(940, 620));
    EXPECT_EQ(window->windowTitle(), "QZ Ferrix");
    ASSERT_TRUE(app::test::spinUntil([&] { return window->findChild<QWidget*>("page.signin") != nullptr; }));
    EXPECT_TRUE(window->findChild<QWidget*>("banner.slot")->isVisible());
    EXPECT_EQ(window->findChild<QWidget*>("banner.slot")->height(), 0) << "the banner slot stays empty";

    // Closing the only window ends the application.
    QTimer::singleShot(0, window.get(), &QWidget::close);
    EXPECT_EQ(QApplication::exec(), 0);
}

TEST(Shell, AStoredLanguageReachesThePagesAndTheController) {
    app::test::uiApp();
    qputenv("QZ_VARNEX_URL", "http://127.0.0.1:9");
    qputenv("QZ_UPDATE_URL", "http://127.0.0.1:9");
    app::ScriptedFileChooser chooser;
    app::MemoryKeychain keychain;
    app::MemoryPreferences prefs;
    prefs.setString("qz_locale", "es");
    app::RecordingUrlOpener opener;
    const app::Platform platform{&chooser, &keychain, &prefs, &opener};
    auto window = openMainWindow(platform);
    window->show();
    QPushButton* submit = nullptr;
    ASSERT_TRUE(app::test::spinUntil([&] {
        submit = window->findChild<QPushButton*>("signin.submit");
        return submit && submit->text() == "Iniciar sesión";
    }));
    auto* controller = window->findChild<app::UploadController*>();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->language(), "es");
    auto* locale = window->findChild<app::LocaleService*>();
    ASSERT_NE(locale, nullptr);
    locale->choose("en");
    EXPECT_EQ(controller->language(), "en") << "told inside the notification";
    ASSERT_TRUE(app::test::spinUntil([&] { return submit->text() == "Sign in"; }));
}

struct Answer {
    bool done = false;
    std::optional<std::string> folder;
};

QCoro::Task<> choose(DialogFileChooser& chooser, std::string start, Answer& out) {
    auto choosing = chooser.chooseFolder("Offload folder", start);
    out.folder = co_await choosing;
    out.done = true;
}

TEST(Shell, FolderChooserAnswersByItsDialog) {
    app::test::uiApp();
    QTemporaryDir dir;
    QWidget window;
    window.show();
    DialogFileChooser chooser(&window);

    Answer cancelled;
    choose(chooser, dir.path().toStdString(), cancelled);
    auto* dialog = app::test::find<QFileDialog>(&window, "chooser");
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_FALSE(cancelled.done) << "open() returns at once";
    dialog->reject();
    ASSERT_TRUE(app::test::spinUntil([&] { return cancelled.done; }));
    EXPECT_EQ(cancelled.folder, std::nullopt);

    app::test::spinUntil([&] { return window.findChild<QFileDialog*>("chooser") == nullptr; });
    Answer picked;
    choose(chooser, dir.path().toStdString(), picked);
    dialog = app::test::find<QFileDialog>(&window, "chooser");
    dialog->selectFile(dir.path());
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_TRUE(app::test::spinUntil([&] { return picked.done; }));
    EXPECT_EQ(picked.folder, dir.path().toStdString());
}

}  // namespace
}  // namespace qz::shell
