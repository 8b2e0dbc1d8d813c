// assistant.hpp's usage example as the header shows it: a question to the assistant, its answer shown as it changes.
#include "qz_uploader_app/state/assistant.hpp"

#include "qz_uploader_app/state/upload_controller.hpp"

#include <string>
#include <vector>

namespace qz::app::examples::assistant {

//! What a page does for its state objects.
struct Page : QObject {
    void scheduleRefresh() {}
};

//! Where the example stands: in an object of a page's, so connect is QObject's.
struct Owner : QObject {
    void example(UploadController& controller, Page* panel, const std::vector<std::string>& folders,
                 const std::string& project, const std::string& day, const std::string& server,
                 const std::string& token) {
#include "qz_uploader_app/state/assistant.hpp.example"
    }
};

}  // namespace qz::app::examples::assistant
