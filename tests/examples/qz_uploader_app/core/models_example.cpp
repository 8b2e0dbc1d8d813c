// models.hpp's usage example as the header shows it: a reply of the core read into its model and shown.
#include "qz_uploader_app/core/models.hpp"

#include <QLabel>

namespace qz::app::examples::models {

void example(const Json& reply, QLabel* label) {
#include "qz_uploader_app/core/models.hpp.example"
}

}  // namespace qz::app::examples::models
