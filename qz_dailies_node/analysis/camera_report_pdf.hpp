#pragma once
// The day camera report as a PDF for people: an A4 landscape document of the day's ARRI clip
// records (arri_meta::ClipMeta), drawn with cairo and laid out by Pango.
//
//   write_day_report_pdf(reports / "YTF_DAY03_camara.pdf", clips, "Yellow", "DAY03");

#include "base/clock.hpp"
#include "qz_dailies_node/analysis/arri_meta.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::camera_report_pdf {

using arri_meta::ClipMeta;

//! One column of the PDF's clip table.
struct TableColumn {
    std::string field;
    std::string heading;
    double width_cm;  //!< relative; the table is scaled to the page width less 3 cm
};
inline const std::vector<TableColumn> TABLE_COLUMNS = {
    {"clip", "Clip", 3.6},         {"scene", "Esc.", 0.9}, {"take", "Toma", 0.7},      {"start_tc", "TC inicial", 1.5},
    {"duration", "Duración", 1.5}, {"ei", "EI", 0.7},      {"shutter", "Obtur.", 0.9}, {"nd", "ND", 0.6},
    {"wb_k", "WB", 0.8},           {"tint", "Tint", 0.6},  {"focal_mm", "Focal", 0.9}, {"focus_m", "Foco", 1.0},
    {"iris", "Iris", 0.8}};

//! One field compared from clip to clip in the report's changes section.
struct TrackedField {
    std::string field;
    std::string label;
};
inline const std::vector<TrackedField> TRACKED = {{"ei", "EI"},
                                                  {"shutter", "obturador"},
                                                  {"nd", "ND"},
                                                  {"wb_k", "balance"},
                                                  {"tint", "tint"},
                                                  {"lens", "lente"},
                                                  {"look", "look"},
                                                  {"frameline", "líneas de encuadre"},
                                                  {"fps", "fps"},
                                                  {"resolution", "resolución"},
                                                  {"camera_serial", "cámara"}};

//! The day camera report as an A4 landscape PDF (summary, clip table, changes from clip to clip,
//! every header field `clips_per_table` clips at a time), written atomically (the folder is
//! created); `clock` gives the "generado el" time, shown in the local zone. Throws base::Error
//! when the file cannot be written, base::ValueError when clips_per_table is below 1.
std::filesystem::path write_day_report_pdf(const std::filesystem::path& path, const std::vector<ClipMeta>& clips,
                                           std::string_view project, std::string_view shoot_day,
                                           std::string_view generated_by = "Varnex · Nimbara", int clips_per_table = 6,
                                           const base::Clock& clock = base::system_clock());

namespace detail {

//! The field's common value over the clips: its one distinct non-empty value, or every distinct
//! non-empty value sorted and joined by ", ", or empty. Throws base::LookupError for a name
//! that is not a ClipMeta field.
std::string common(const std::vector<ClipMeta>& clips, std::string_view field);

}  // namespace detail

}  // namespace qz::node::camera_report_pdf
