// uploads.hpp's usage example as the header shows it: a day watched, its page refreshed as the cards go.
#include "qz_uploader_app/state/uploads.hpp"

#include "qz_uploader_app/state/settings.hpp"
#include "qz_uploader_app/state/upload_controller.hpp"
#include "qz_uploader_app/ui/dashboard_page.hpp"

#include <string>

namespace qz::app::examples::uploads {

//! Where the example stands: in an object of a page's, so connect is QObject's.
struct Owner : QObject {
    void example(UploadController& controller, DashboardPage* page, const ShootDaySpec& spec, const std::string& server,
                 const std::string& token, const std::string& project, const Settings& settings) {
#include "qz_uploader_app/state/uploads.hpp.example"
    }
};

}  // namespace qz::app::examples::uploads
