#pragma once
// One shoot day through the dailies pipeline, end to end: recipe, camera files, verification,
// order, scene and take, render, sound and set reports, camera report, deliveries, release of
// OCF/, then the day report with its review and final status.
//
//   NodeConfig cfg{.project_id = "4f1c-9a2e", .day = "DAY03", .recipe_path = {}, .work_dir = "~/QZ_node",
//                  .server = server};
//   reports::DayReport report = run_day(cfg, {.log = log});  // also <work>/<project>/DAY03/node_report.json

#include "base/clock.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"
#include "qz_dailies_node/pipeline/reports.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"
#include "qz_uploader/s3/client.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

namespace qz::node::day_pipeline {

using base::Json;

//! The render step that replaces Resolve's: takes the order's path, gives the render manifest.
using RenderRunner = std::function<Json(const std::filesystem::path& order_path)>;

//! What the watcher hands the day pipeline besides the config.
struct DayRunArgs {
    //! Null: the pipeline makes its own client when it needs one.
    std::shared_ptr<s3::Client> s3;
    RenderRunner runner;
    base::LogSink log;
    fetch::Progress progress;
    std::shared_ptr<http::Transport> transport;
    //! Signalled when the watcher is stopped: the pipeline raises base::Interrupted.
    std::stop_token stop;
    //! Null: the system clock and sleeper.
    const base::Clock* clock = nullptr;
    base::Sleeper* sleeper = nullptr;
};

//! The day pipeline as the watcher runs it: one day (cfg.day, with cfg.fetch set for it) end to
//! end, giving the day report. The node's run_day plugs in here.
using DayRunner = std::function<reports::DayReport(settings::NodeConfig& cfg, const DayRunArgs& args)>;

//! Processes one shoot day (cfg.day of cfg.project_id) end to end: recipe, camera files from the
//! bucket or OCF/, verification, order, scene and take, render, sound and set reports, camera
//! report, deliveries, release of OCF/, then the day report with its review and final status.
//! Gives the day report, also written to node_report.json. Without args.runner the render job
//! runs (run_auto, or run_manual for resolve_mode "manual"). A stop (args.stop, or
//! base::Interrupted from a stage) passes out as base::Interrupted with no final status.
reports::DayReport run_day(settings::NodeConfig& cfg, const DayRunArgs& args = {});

}  // namespace qz::node::day_pipeline
