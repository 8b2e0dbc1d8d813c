// ini_preferences.hpp's usage example as the header shows it: the preferences file, in its place or a test's.
#include "qz_uploader_app/plugins/ini_preferences.hpp"

namespace qz::app::examples::ini_preferences {

void example() {
#include "qz_uploader_app/plugins/ini_preferences.hpp.example"
}

}  // namespace qz::app::examples::ini_preferences
