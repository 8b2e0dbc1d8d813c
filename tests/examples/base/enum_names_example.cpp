// enum_names.hpp's usage example as the header shows it: an enumeration's names, and a text read back as a value, at
// namespace scope as a module keeps them.
#include "base/enum_names.hpp"

namespace qz::examples::enum_names {

#include "base/enum_names.hpp.example"

}  // namespace qz::examples::enum_names
