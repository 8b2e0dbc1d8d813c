// verdict.hpp's usage example as the header shows it: a file still arriving, a history's
// problems and two cards of one name.
#include "qz_uploader/verdict.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace qz::uploader::verdict::examples {

void example(const mhl::MHLManifest& card, const mhl::MHLEntry& entry, const std::filesystem::path& file, double settle,
             const base::Clock& clock, const mhl::MHLManifest& on_disk_1, const mhl::MHLManifest& on_disk_2,
             const std::function<void()>& wait, const std::function<void(const std::string&)>& fail,
             const std::function<void()>& refuse) {
#include "qz_uploader/verdict.hpp.example"
}

}  // namespace qz::uploader::verdict::examples
