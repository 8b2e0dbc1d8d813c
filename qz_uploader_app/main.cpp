// App's entry, the one symbol the shell looks up in libqzapp.so: it is handed the main window
// and the platform plugins, makes App's state objects and shows the root page. The state
// objects live as long as the window; the core is started by the first command that needs it.

#include "qz_uploader_app/core/locale_service.hpp"
#include "qz_uploader_app/core/platform.hpp"
#include "qz_uploader_app/state/upload_controller.hpp"
#include "qz_uploader_app/ui/placeholder_page.hpp"

#include <QMainWindow>

namespace qz::app {

//! What the shell registers before it loads App.
struct Platform {
    PreferencesStore* preferences = nullptr;
    KeychainStore* keychain = nullptr;
    FileChooser* fileChooser = nullptr;
    UrlOpener* urlOpener = nullptr;
};

}  // namespace qz::app

extern "C" Q_DECL_EXPORT void qz_app_entry(QMainWindow* window, const qz::app::Platform* platform) {
    using namespace qz::app;
    auto* controller = new UploadController(window);
    auto* locale = new LocaleService(*platform->preferences, {}, window);
    QObject::connect(locale, &Observable::changed, controller,
                     [controller, locale] { controller->setLanguage(locale->code()); });
    locale->load();
    window->setCentralWidget(new PlaceholderPage(window));
}
