// choice_chips.hpp's usage example as the header shows it: chips laid out in a flow, one of them chosen.
#include "qz_uploader_app/ui/choice_chips.hpp"

#include <QPushButton>
#include <QWidget>

namespace qz::app::examples::choice_chips {

void example(QWidget* container) {
#include "qz_uploader_app/ui/choice_chips.hpp.example"
}

}  // namespace qz::app::examples::choice_chips
