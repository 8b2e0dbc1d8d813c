// upload_controller.hpp's usage example as the header shows it: a day watched and a folder scanned.
#include "qz_uploader_app/state/upload_controller.hpp"

#include "qz_uploader_app/state/settings.hpp"

#include <string>

namespace qz::app::examples::upload_controller {

void example(const ShootDaySpec& spec, const std::string& server, const std::string& token, const std::string& project,
             const Settings& settings) {
#include "qz_uploader_app/state/upload_controller.hpp.example"
}

}  // namespace qz::app::examples::upload_controller
