// dashboard_page.hpp's usage example as the header shows it: the page made over App's services.
#include "qz_uploader_app/ui/dashboard_page.hpp"

#include "qz_uploader_app/ui/services.hpp"

namespace qz::app::examples::dashboard_page {

void example(Services& services) {
#include "qz_uploader_app/ui/dashboard_page.hpp.example"
}

}  // namespace qz::app::examples::dashboard_page
