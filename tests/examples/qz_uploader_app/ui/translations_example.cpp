// translations.hpp's usage example as the header shows it: App's translators installed for one language.
#include "qz_uploader_app/ui/translations.hpp"

namespace qz::app::examples::translations {

void example() {
#include "qz_uploader_app/ui/translations.hpp.example"
}

}  // namespace qz::app::examples::translations
