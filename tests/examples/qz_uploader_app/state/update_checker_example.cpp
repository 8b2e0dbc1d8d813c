// update_checker.hpp's usage example as the header shows it: the update check started and asked again by hand.
#include "qz_uploader_app/state/update_checker.hpp"

namespace qz::app::examples::update_checker {

void show();

//! Where the example stands: in an object of a page's, so connect is QObject's.
struct Owner : QObject {
    void example(QObject* banner) {
#include "qz_uploader_app/state/update_checker.hpp.example"
    }
};

}  // namespace qz::app::examples::update_checker
