// project_settings_page.hpp's usage example as the header shows it: the page pushed and awaited until it pops itself.
#include "qz_uploader_app/ui/project_settings_page.hpp"

#include "qz_uploader_app/ui/services.hpp"
#include "qz_uploader_app/ui/window.hpp"

namespace qz::app::examples::project_settings_page {

QCoro::Task<> example(Services& services) {
#include "qz_uploader_app/ui/project_settings_page.hpp.example"
}

}  // namespace qz::app::examples::project_settings_page
