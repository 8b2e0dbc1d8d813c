// setup_page.hpp's usage example as the header shows it: the page made over App's services.
#include "qz_uploader_app/ui/setup_page.hpp"

#include "qz_uploader_app/ui/services.hpp"

namespace qz::app::examples::setup_page {

void example(Services& services) {
#include "qz_uploader_app/ui/setup_page.hpp.example"
}

}  // namespace qz::app::examples::setup_page
