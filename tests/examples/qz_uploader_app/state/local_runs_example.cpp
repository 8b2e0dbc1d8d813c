// local_runs.hpp's usage example as the header shows it: a local run started, its page refreshed as it goes.
#include "qz_uploader_app/state/local_runs.hpp"

#include "qz_uploader_app/state/upload_controller.hpp"

namespace qz::app::examples::local_runs {

//! What a page does for its state objects.
struct Page : QObject {
    void scheduleRefresh() {}
};

//! Where the example stands: in an object of a page's, so connect is QObject's.
struct Owner : QObject {
    void example(UploadController& controller, Page* page, const LocalRunRequest& request) {
#include "qz_uploader_app/state/local_runs.hpp.example"
    }
};

}  // namespace qz::app::examples::local_runs
