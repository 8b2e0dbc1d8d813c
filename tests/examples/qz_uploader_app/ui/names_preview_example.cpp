// names_preview.hpp's usage example as the header shows it: the core's names preview shown in a dialog.
#include "qz_uploader_app/ui/names_preview.hpp"

#include "qz_uploader_app/state/upload_controller.hpp"
#include "qz_uploader_app/ui/services.hpp"
#include "qz_uploader_app/ui/window.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qz::app::examples::names_preview {

QCoro::Task<> example(Services& services, UploadController& controller, const std::vector<std::string>& folders,
                      const std::optional<std::string>& day, const std::optional<std::string>& project,
                      const std::optional<Json>& picks) {
#include "qz_uploader_app/ui/names_preview.hpp.example"
}

}  // namespace qz::app::examples::names_preview
