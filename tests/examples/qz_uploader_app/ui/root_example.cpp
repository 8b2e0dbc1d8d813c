// root.hpp's usage example as the header shows it: the frame made over App's services and put in the window.
#include "qz_uploader_app/ui/root.hpp"

#include "qz_uploader_app/ui/services.hpp"

#include <QMainWindow>

namespace qz::app::examples::root {

void example(const Services& services, QMainWindow* window) {
#include "qz_uploader_app/ui/root.hpp.example"
}

}  // namespace qz::app::examples::root
