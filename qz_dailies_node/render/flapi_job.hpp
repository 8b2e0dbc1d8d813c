#pragma once
// The FLAPI render engine: the day's order carried out on FilmLight Daylight or Baselight 7
// through FLAPI instead of Resolve, leaving the same kind of manifest. A temporary scene gets one
// shot per camera file, the DIT's CDL and LUT and the clip metadata, and renders the order's
// outputs through deliverables exported from a hand-configured Daylight (render_presets_json).
//
//   qz-flapi-job orden.json            (qz-flapi-job --dry-run orden.json validates only)

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/ordered_map.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/render/flapi_bridge.hpp"
#include "qz_dailies_node/render/resolve_job.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz::render_job::flapi_job {

// The day analysis that the job is made from.
namespace order = node::order;

using base::Json;
using resolve_job::Manifest;
using resolve_job::Sinks;

inline constexpr std::string_view DESCRIPTION = "Trabajo de FLAPI del nodo de dailies (prototipo)";
inline constexpr std::string_view NO_FLAPI_MESSAGE =
    "No se puede cargar FLAPI: instálalo desde la instalación de Daylight o Baselight 7 (o posterior). ({exc})";

//! The engine's options from the order's `flapi` object, with their defaults.
struct EngineOptions {
    std::optional<std::filesystem::path> render_presets_json;
    std::string scene_format = "HD 1920x1080";
    std::string scene_colourspace = "ARRI_LogC4_AWG4";
    double frame_rate = 24.0;
    std::string burnin;

    //! From the order's `engine`; a relative render_presets_json is taken from `order_dir`.
    static EngineOptions from(const Json& engine, const std::filesystem::path& order_dir);
};

struct Options {
    //! How often the render processor is polled.
    std::chrono::milliseconds render_poll{2000};
    //! The folder of the order's file (render_presets_json is resolved against it).
    std::filesystem::path order_dir;
    //! Makes the (not yet launched) connection; default flapi::connect() over Python.
    std::function<std::unique_ptr<flapi::Connection>()> connect;
    base::Sleeper* sleeper = nullptr;
    const base::Clock* clock = nullptr;
};

//! Deliverable name → deliverable object from a deliverables file: a list of objects, or an
//! object whose "deliverables" member is that list; entries that are not objects are skipped;
//! each keyed by its "Name", else "deliverable{position}". Throws base::Error when the file
//! cannot be read or is neither form.
base::OrderedMap<Json> load_presets_json(const std::filesystem::path& path);

//! A copy of the deliverable named like the output's preset, else like its label.
std::optional<Json> match_deliverable(const order::Output& output, const base::OrderedMap<Json>& deliverables);

//! Slope RGB, offset RGB, power RGB, saturation.
std::vector<double> cdl_values(const order::CDL& cdl);

namespace detail {

//! The members of the render deliverable for an output: every member of the object, Disabled 0,
//! OutputDirectory the output's target folder and, when the options name one, RenderBurnin.
Json deliverable_from_dict(const Json& deliverable, const order::Output& output, const EngineOptions& options);

}  // namespace detail

//! Runs the order on FLAPI and gives its manifest (not written). Throws base::Error with
//! NO_FLAPI_MESSAGE when FLAPI's client cannot be loaded; a FLAPI failure outside the guarded
//! steps propagates.
Manifest run(order::DailyOrder& order, Sinks sinks = {}, const Options& options = {});

//! The command line of qz-flapi-job (arguments without the program name); the exit code.
int main(const std::vector<std::string>& args, Sinks sinks = {}, const Options& options = {});

}  // namespace qz::render_job::flapi_job
