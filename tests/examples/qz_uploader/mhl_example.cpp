// mhl.hpp's usage example as the header shows it: every file of every card against its manifest.
#include "qz_uploader/mhl.hpp"

#include <functional>

namespace qz::uploader::mhl::examples {

void verify_cards(const std::function<void(const std::filesystem::path&, const MHLEntry&)>& verify) {
#include "qz_uploader/mhl.hpp.example"
}

}  // namespace qz::uploader::mhl::examples
