// scan.hpp's usage example as the header shows it: a day folder's cards and materials, and the
// lines the operator confirms.
#include "qz_uploader/scan.hpp"

#include <functional>
#include <string>

namespace qz::uploader::scan::examples {

void scan(const std::function<void(const std::string&)>& log, const std::function<void(const std::string&)>& use) {
#include "qz_uploader/scan.hpp.example"
}

}  // namespace qz::uploader::scan::examples
