// xml.hpp's usage example as the header shows it: a document from outside, its depth checked.
#include <string>
#include "base/xml.hpp"

namespace qz::base::examples {

void xml_example(const std::string& bytes, const std::filesystem::path& path) {
#include "base/xml.hpp.example"
}

}  // namespace qz::base::examples
