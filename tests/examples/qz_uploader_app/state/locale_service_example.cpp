// locale_service.hpp's usage example as the header shows it: the operator's language loaded and handed to the core on
// every change.
#include "qz_uploader_app/state/locale_service.hpp"

#include "qz_uploader_app/state/upload_controller.hpp"

namespace qz::app::examples::locale_service {

//! Where the example stands: in an object of a page's, so connect is QObject's.
struct Owner : QObject {
    void example(PreferencesStore& preferences, UploadController& controller) {
#include "qz_uploader_app/state/locale_service.hpp.example"
    }
};

}  // namespace qz::app::examples::locale_service
