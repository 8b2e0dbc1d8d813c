// watch.hpp's usage example as the header shows it: the cards ready to upload, once or pass after pass.
#include "qz_uploader/watch.hpp"

#include "qz_uploader/transfer.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace qz::uploader::watch::examples {

void example(const std::filesystem::path& offload, state::State& state, transfer::Uploader& uploader,
             const CardHandler& on_card, const MaterialsHandler& on_materials, const bool& quit,
             const std::function<void(const std::string&)>& log) {
#include "qz_uploader/watch.hpp.example"
}

}  // namespace qz::uploader::watch::examples
