// session.hpp's usage example as the header shows it: the session started, its token handed to the core, a sign-in.
#include "qz_uploader_app/state/session.hpp"

#include "qz_uploader_app/state/upload_controller.hpp"

#include <string>

namespace qz::app::examples::session {

//! Where the example stands: in an object of a page's, so connect is QObject's.
struct Owner : QObject {
    void example(PreferencesStore& preferences, KeychainStore& keychain, UploadController& controller,
                 const std::string& password) {
#include "qz_uploader_app/state/session.hpp.example"
    }
};

}  // namespace qz::app::examples::session
