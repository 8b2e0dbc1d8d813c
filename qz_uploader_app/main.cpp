// App's entry, the one function the shell calls in libqzapp.so once its main window and the
// platform plugins exist: it makes the process undumpable, makes App's state objects (in this
// order: the session, the settings, the upload controller, the update check, the language),
// ties the language and the session's token to the controller, starts the session and the
// settings without waiting, and shows the frame with the root page. The state objects live as
// long as the window; the core is started by the first command that needs one and is ended by
// end of input when the application quits.

#include "qz_uploader_app/entry.hpp"

#include "qz_uploader_app/core/platform.hpp"
#include "qz_uploader_app/state/locale_service.hpp"
#include "qz_uploader_app/state/session.hpp"
#include "qz_uploader_app/state/settings.hpp"
#include "qz_uploader_app/state/update_checker.hpp"
#include "qz_uploader_app/state/upload_controller.hpp"
#include "qz_uploader_app/ui/root.hpp"
#include "qz_uploader_app/ui/theme.hpp"

#include <QApplication>
#include <QMainWindow>

#include <sys/prctl.h>

extern "C" Q_DECL_EXPORT void qz_app_entry(QMainWindow* window, const qz::app::Platform* platform) {
    using namespace qz::app;
    // App holds the session token, the sign-in password and the storage secrets the core is
    // handed: no core file and no other process of the user (ptrace, /proc/<pid>/mem) may read
    // them. Before anything reads a secret.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    registerFonts();
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) applyTheme(*app);

    auto* session = new Session(*platform->preferences, *platform->keychain, {}, window);
    auto* settings = new Settings(*platform->preferences, window);
    auto* controller = new UploadController(window);
    auto* updates = new UpdateChecker(window);
    updates->start();
    auto* locale = new LocaleService(*platform->preferences, {}, window);

    // Both listeners run inside the notification, before anything started below can finish.
    QObject::connect(
        locale, &Observable::changed, controller, [controller, locale] { controller->setLanguage(locale->code()); },
        Qt::DirectConnection);
    QObject::connect(
        session, &Observable::changed, controller,
        [controller, session] {
            if (session->status() != SessionStatus::signedIn) return;
            if (const auto token = session->token()) controller->setToken(*token);
        },
        Qt::DirectConnection);
    // A refusal the core met (a card report's post) ends the session once the server refuses its
    // token of now too; a refusal of a token a new sign-in replaced is that call's alone.
    QObject::connect(controller, &UploadController::sessionRefused, session, &Session::coreRefused,
                     Qt::DirectConnection);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, controller, &UploadController::shutdownBlocking);

    locale->load();
    session->init();
    settings->load();

    auto* frame = new QzUploaderApp(
        Services{*session, *settings, *controller, *locale, *updates, *platform->fileChooser, *platform->urlOpener},
        window);
    window->setCentralWidget(frame);
}
