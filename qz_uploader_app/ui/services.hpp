#pragma once
// What every page reaches: App's state objects, the platform's chooser and opener, and the
// window's page stack, dialog layer and snack host. One instance, made by App's entry and
// handed down to every page the root builds.

#include "qz_uploader_app/core/platform.hpp"
#include "qz_uploader_app/state/locale_service.hpp"
#include "qz_uploader_app/state/session.hpp"
#include "qz_uploader_app/state/settings.hpp"
#include "qz_uploader_app/state/update_checker.hpp"
#include "qz_uploader_app/state/upload_controller.hpp"

namespace qz::app {

class DialogHost;
class PageStack;
class SnackHost;

struct Services {
    Session& session;
    Settings& settings;
    UploadController& controller;
    LocaleService& locale;
    UpdateChecker& updates;
    FileChooser& fileChooser;
    UrlOpener& urlOpener;
    // The window's; set by the frame when it is built.
    PageStack* pages = nullptr;
    DialogHost* dialogs = nullptr;
    SnackHost* snack = nullptr;

    //! True while the screens speak Spanish.
    bool spanish() const { return locale.code() == "es"; }
};

}  // namespace qz::app
