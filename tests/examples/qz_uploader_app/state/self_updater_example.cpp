// self_updater.hpp's usage example as the header shows it: an update installed in place and App started again.
#include "qz_uploader_app/state/self_updater.hpp"

#include "qz_uploader_app/state/upload_controller.hpp"

namespace qz::app::examples::self_updater {

QCoro::Task<> example(const AppUpdate& update, UploadController& controller) {
#include "qz_uploader_app/state/self_updater.hpp.example"
}

}  // namespace qz::app::examples::self_updater
