#pragma once
// The day's three deliveries of out/: the bucket, the project's QZ Drive and Vistello (the review
// output only). Each sends again what this run rendered and withdraws the earlier copies of the
// renders it failed to make; a Drive or Vistello failure is recorded and the day goes on.
//
//   DayDeliveries deliveries({.cfg = cfg, .args = args, .run = run, .progress = progress, .s3 = s3,
//                             .log = log, .manifest = manifest, .rendered = true});
//   deliveries.deliver_bucket();
//   deliveries.record_failed_clips();

#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/pipeline/day_pipeline.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/progress.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"
#include "qz_dailies_node/render/render_check.hpp"
#include "qz_uploader/s3/client.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz::node::day_deliveries {

using base::Json;

//! What the deliveries of one run share with the day pipeline.
struct DeliveryContext {
    settings::NodeConfig& cfg;
    const day_pipeline::DayRunArgs& args;
    day_run::DayRun& run;
    progress::ProgressReporter& progress;
    //! The bucket's client; only deliver_bucket uses it.
    std::shared_ptr<s3::Client> s3;
    base::LogSink log;
    //! The day's render manifest (absent when there is none), and whether this run made it.
    const std::optional<Json>& manifest;
    bool rendered = false;
};

//! The deliveries of one run; each records its phase and errors in the run's report.
class DayDeliveries {
public:
    explicit DayDeliveries(const DeliveryContext& context);

    //! Uploads out/ to the bucket's dailies prefix; records phase deliver (an error when out/ is
    //! missing or files failed).
    void deliver_bucket();
    //! Uploads out/<code> (review outputs left out) to the project's QZ Drive; records phase drive.
    //! Passes on base::Interrupted only.
    void deliver_drive(const order::DailyOrder& order);
    //! Uploads the first review output's folder to Vistello; records phase vistello. Passes on
    //! base::Interrupted only.
    void deliver_vistello(const order::DailyOrder& order);
    //! Records phase failed_clips: the renders this run failed to make and, per delivery, the
    //! earlier copies it removed (and the ones it could not). Nothing when none failed.
    void record_failed_clips();

private:
    void say(const std::string& line) { log_(line); }
    // Bytes for the caller's progress function and, when given, a phase's counter.
    fetch::Progress chained(std::shared_ptr<progress::ByteCounter> counter = nullptr) const {
        return progress::chained_progress(args_.progress, std::move(counter));
    }
    std::vector<std::filesystem::path> this_run_files() const;
    std::function<std::optional<std::string>(const std::filesystem::path&)> refusal() {
        return [this](const std::filesystem::path& file) { return send_refusal(file); };
    }
    //! Why a render may not be sent as it stands now: it is no longer the file the job measured
    //! (its stamp changed, or no stamp can vouch for it) and, measured again against what the
    //! job measured it as (or by itself, when the job has no record of it), it is not that;
    //! nullopt for a render that may go and for any file that is no render.
    std::optional<std::string> send_refusal(const std::filesystem::path& file);
    std::vector<std::filesystem::path> failed_renders() const;

    settings::NodeConfig& cfg_;
    const day_pipeline::DayRunArgs& args_;
    day_run::DayRun* run_;
    progress::ProgressReporter* progress_;
    std::shared_ptr<s3::Client> s3_;
    base::LogSink log_;
    const std::optional<Json>& manifest_;
    bool rendered_;
    //! The manifest's measured renders by real path: their stamps and what they were measured
    //! as; a render read again here takes the stamp it was read under.
    std::map<std::filesystem::path, render_job::MeasuredRender> measured_;
    // Per delivery, the earlier copies it removed of renders this run failed to make, and the
    // ones it could not remove.
    Json withdrawn_ = Json::object();
    std::vector<std::string> kept_;
};

}  // namespace qz::node::day_deliveries
