#pragma once
// The day's stages around the render: scene and take from every source, the sound and set
// reports staged into the delivery tree, the camera report, and the release of OCF/ once the
// day is safely delivered.
//
//   stage_sound(order_json, run, log);                // out/<code>/<day>/SONIDO
//   stage_reports(order_json, run, log);              // out/<code>/<day>/REPORTES
//   release_ocf(cfg, run, log, listed);               // only when every file is in the bucket

#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

namespace qz::node::day_stages {

using base::Json;

//! Folder of set reports in the delivery tree, and the file kinds that count as set reports.
inline constexpr std::string_view REPORTS_DIR = "REPORTES";
inline constexpr std::array<std::string_view, 7> REPORT_EXT = {".ale", ".txt", ".xml", ".html",
                                                               ".csv", ".pdf", ".json"};
//! The sound folder of the delivery tree, and the loose-materials folder inside OCF/.
inline constexpr std::string_view SOUND_DIR = "SONIDO";
inline constexpr std::string_view MATERIALS_DIR = "_materiales";

//! out/<code>/<day label> of the order (code: project_code, else project, else nothing).
//! Throws base::Error "carpeta fuera de out/: {path}" when those names would leave out/.
std::filesystem::path delivery_tree(const Json& order, const day_run::DayRun& run);

//! The scene and take of every clip from all its sources, written as the verified scene/take
//! CSV in OCF/_materiales that the render applies; gives the counts of phase scene_take (it
//! records nothing itself). Passes on what probing and writing throw; throws base::Interrupted
//! when `stop` is signalled, before anything is written or said (probes cut short by a stop
//! know nothing of their clips).
Json cross_check_scene_take(const order::DailyOrder& order, day_run::DayRun& run, const settings::NodeConfig& cfg,
                            const base::LogSink& log = {}, std::stop_token stop = {});

//! Hard-links (else copies, times and permissions kept) the sound files under the order's
//! audio_dir into SONIDO/ of the delivery tree, leaving out sound of another day and a second
//! file for a destination already staged; records phase sound. Gives the files staged. Throws
//! base::Error when a folder, a link or a copy cannot be made.
int stage_sound(const Json& order, day_run::DayRun& run, const base::LogSink& log = {});

//! Copies the set reports of OCF/_materiales and OCF/REPORT(S|ES) into REPORTES/ of the
//! delivery tree; records phase reports. Gives the files copied. Throws as stage_sound.
int stage_reports(const Json& order, day_run::DayRun& run, const base::LogSink& log = {});

//! The day's camera report (PDF and CSV in REPORTES/) from art-cmd's export of every ARRI clip;
//! records phase camera_report. Gives the PDF, or nullopt when skipped (no tool, no ARRI clip,
//! no clip readable). Throws what writing the PDF or CSV throws.
std::optional<std::filesystem::path> camera_report(const Json& order, day_run::DayRun& run,
                                                   const settings::NodeConfig& cfg, const base::LogSink& log = {});

//! Deletes OCF/ (links never followed) once the day came from the bucket and was delivered,
//! and only when every file in it outside _reports/ (the node's own scene/take CSV aside) is an
//! object of `listed` with the same size; records phase release_ocf. True when deleted. Never
//! throws.
bool release_ocf(const settings::NodeConfig& cfg, day_run::DayRun& run, const base::LogSink& log = {},
                 const std::optional<fetch::RemoteDay>& listed = std::nullopt);

namespace detail {

//! Total size of the files under the folder (links not followed); a size that cannot be read
//! counts 0. Never throws.
std::uint64_t dir_bytes(const std::filesystem::path& folder);

}  // namespace detail

}  // namespace qz::node::day_stages
