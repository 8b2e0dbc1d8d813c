// slate_check.hpp's usage example as the header shows it: a day's slate check opened, a frame picked and the rules
// computed.
#include "qz_uploader_app/state/slate_check.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qz::app::examples::slate_check {

//! What a page does for its state objects.
struct Page : QObject {
    void scheduleRefresh() {}
};

//! Where the example stands: in an object of a page's, so connect is QObject's.
struct Owner : QObject {
    void example(UploadController& controller, const std::vector<std::string>& offloads, const std::string& server,
                 const std::optional<std::string>& token, const std::optional<std::string>& project, Page* page) {
#include "qz_uploader_app/state/slate_check.hpp.example"
    }
};

}  // namespace qz::app::examples::slate_check
