// arri_meta.hpp's usage example as the header shows it: the ARRI clips' metadata exported, summed up and written as the
// camera report.
#include "qz_dailies_node/analysis/arri_meta.hpp"

#include "qz_dailies_node/analysis/camera_report_pdf.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace qz::node::arri_meta::examples {

void example(const std::filesystem::path& work_dir, const std::vector<std::filesystem::path>& order_clips,
             const std::filesystem::path& day, const std::filesystem::path& reports, const std::string& stem,
             const std::string& shoot_day) {
#include "qz_dailies_node/analysis/arri_meta.hpp.example"
}

}  // namespace qz::node::arri_meta::examples
