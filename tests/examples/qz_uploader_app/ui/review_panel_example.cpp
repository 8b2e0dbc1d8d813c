// review_panel.hpp's usage example as the header shows it: the day's review asked of the core, then of the operator.
#include "qz_uploader_app/ui/review_panel.hpp"

#include "qz_uploader_app/state/upload_controller.hpp"
#include "qz_uploader_app/ui/services.hpp"
#include "qz_uploader_app/ui/window.hpp"

#include <optional>
#include <string>

namespace qz::app::examples::review_panel {

QCoro::Task<> example(Services& services, UploadController& controller, const ShootDaySpec& spec,
                      const std::string& prefix, const std::string& project, const std::string& server,
                      const std::string& token, const std::optional<Json>& rules, const std::optional<Json>& picks) {
#include "qz_uploader_app/ui/review_panel.hpp.example"
}

}  // namespace qz::app::examples::review_panel
