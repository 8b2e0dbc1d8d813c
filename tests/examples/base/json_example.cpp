// json.hpp's usage example as the header shows it: parsing, the byte forms, the atomic write.
#include "base/json.hpp"

namespace qz::base::examples {

void json_forms() {
#include "base/json.hpp.example"
}

}  // namespace qz::base::examples
