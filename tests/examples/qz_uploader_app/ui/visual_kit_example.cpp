// visual_kit.hpp's usage example as the header shows it: a card, a status pill, the step header and the log.
#include "qz_uploader_app/ui/visual_kit.hpp"

#include "qz_uploader_app/state/upload_controller.hpp"

namespace qz::app::examples::visual_kit {

//! Where the example stands: in an object of a page's, so tr is QObject's.
struct Owner : QObject {
    void example(QWidget* content, QzSteps* steps, UploadController& controller, QWidget* box) {
#include "qz_uploader_app/ui/visual_kit.hpp.example"
    }
};

}  // namespace qz::app::examples::visual_kit
