// observable.hpp's usage example as the header shows it: a page refreshed once per change of a state object.
#include "qz_uploader_app/core/observable.hpp"

namespace qz::app::examples::observable {

//! What a page does for its state objects.
struct Page : QObject {
    void scheduleRefresh() {}
};

//! Where the example stands: in an object of a page's, so connect is QObject's.
struct Owner : QObject {
    void example(const Observable& controller, Page* page) {
#include "qz_uploader_app/core/observable.hpp.example"
    }
};

}  // namespace qz::app::examples::observable
