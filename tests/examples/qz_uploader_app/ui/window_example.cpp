// window.hpp's usage example as the header shows it: a page pushed and awaited, a question asked, a notice shown.
#include "qz_uploader_app/ui/window.hpp"

#include "qz_uploader_app/ui/project_settings_page.hpp"
#include "qz_uploader_app/ui/services.hpp"

namespace qz::app::examples::window {

//! Where the example stands: in an object of a page's, so tr is QObject's.
struct Owner : QObject {
    QCoro::Task<> example(Services& services, const QString& body) {
#include "qz_uploader_app/ui/window.hpp.example"
    }
};

}  // namespace qz::app::examples::window
