// slate_preparation.hpp's usage example as the header shows it: the slates of a day prepared, the page refreshed as
// they come.
#include "qz_uploader_app/state/slate_preparation.hpp"

#include "qz_uploader_app/state/upload_controller.hpp"

#include <optional>
#include <string>

namespace qz::app::examples::slate_preparation {

//! What a page does for its state objects.
struct Page : QObject {
    void scheduleRefresh() {}
};

//! Where the example stands: in an object of a page's, so connect is QObject's.
struct Owner : QObject {
    void example(UploadController& controller, Page* page, const std::optional<std::string>& project,
                 const std::string& server, const std::optional<std::string>& token) {
#include "qz_uploader_app/state/slate_preparation.hpp.example"
    }
};

}  // namespace qz::app::examples::slate_preparation
