// theme.hpp's usage example as the header shows it: the fonts and the theme installed, a label drawn in a role.
#include "qz_uploader_app/ui/theme.hpp"

#include <QApplication>
#include <QLabel>

namespace qz::app::examples::theme {

void example(QLabel* label) {
#include "qz_uploader_app/ui/theme.hpp.example"
}

}  // namespace qz::app::examples::theme
