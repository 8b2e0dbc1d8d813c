// update_banner.hpp's usage example as the header shows it: the banner put in the frame's slot, a check asked for.
#include "qz_uploader_app/ui/update_banner.hpp"

#include "qz_uploader_app/ui/root.hpp"
#include "qz_uploader_app/ui/services.hpp"

#include <QLayout>

namespace qz::app::examples::update_banner {

void example(Services& services, QzUploaderApp* frame) {
#include "qz_uploader_app/ui/update_banner.hpp.example"
}

}  // namespace qz::app::examples::update_banner
