// camera_report_pdf.hpp's usage example as the header shows it: the day's camera report drawn.
#include "qz_dailies_node/analysis/camera_report_pdf.hpp"

#include "qz_dailies_node/analysis/arri_meta.hpp"

#include <filesystem>
#include <vector>

namespace qz::node::camera_report_pdf::examples {

void example(const std::filesystem::path& reports, const std::vector<arri_meta::ClipMeta>& clips) {
#include "qz_dailies_node/analysis/camera_report_pdf.hpp.example"
}

}  // namespace qz::node::camera_report_pdf::examples
