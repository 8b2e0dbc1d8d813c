// day_setup.hpp's usage example as the header shows it: a setup page's state made with the page.
#include "qz_uploader_app/state/day_setup.hpp"

namespace qz::app::examples::day_setup {

//! What a page does for its state objects.
struct Page : QObject {
    void scheduleRefresh() {}
};

//! Where the example stands: in an object of a page's, so connect is QObject's.
struct Owner : QObject {
    void example(Session& session, Settings& settings, UploadController& controller, Page* page) {
#include "qz_uploader_app/state/day_setup.hpp.example"
    }
};

}  // namespace qz::app::examples::day_setup
