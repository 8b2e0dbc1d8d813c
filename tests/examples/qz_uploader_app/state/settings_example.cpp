// settings.hpp's usage example as the header shows it: the settings loaded, a day added and its watch started within
// the limit.
#include "qz_uploader_app/state/settings.hpp"

#include "qz_uploader_app/state/upload_controller.hpp"

#include <string>

namespace qz::app::examples::settings {

void example(PreferencesStore& preferences, UploadController& controller, const ShootDaySpec& spec,
             const std::string& server, const std::string& token, const std::string& project) {
#include "qz_uploader_app/state/settings.hpp.example"
}

}  // namespace qz::app::examples::settings
