#pragma once
// The queue watcher: takes up again the days of the project it began and never ended, then asks
// the server for the next queued day, runs it through the day pipeline and asks again, until
// told to stop or the session dies.
//
//   WatchResult result = watch_days(cfg, run_day, {.interval = 60, .log = log, .stop_token = stop});

#include "base/clock.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_dailies_node/pipeline/day_pipeline.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"
#include "qz_uploader/s3/client.hpp"

#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

namespace qz::node::watcher {

using base::Json;

struct WatchOptions {
    //! Seconds to wait after an empty queue, a failed query, or the day just run offered again.
    double interval = 60.0;
    //! One pass: the days taken up again when there are any, else one day run or one empty answer.
    bool once = false;
    std::shared_ptr<s3::Client> s3;
    day_pipeline::RenderRunner runner;
    base::LogSink log;
    fetch::Progress progress;
    std::shared_ptr<http::Transport> transport;
    //! Asked once per pass, before the session check; empty: never.
    std::function<bool()> stop;
    //! Null: the system sleeper.
    base::Sleeper* sleeper = nullptr;
    //! Cuts a wait at once (the watcher then returns) and is passed to the running day.
    std::stop_token stop_token;
};

//! Why a watch ended.
enum class WatchEnd {
    done,              //!< `stop` said so, or the one pass of `once` was made
    stopped,           //!< the stop token was signalled
    session_dead,      //!< the session can no longer be renewed
    queue_unreachable  //!< the one pass of `once` could not ask the queue
};

struct WatchResult {
    //! The reports of the days run, in order.
    std::vector<reports::DayReport> reports;
    WatchEnd end = WatchEnd::done;
};

//! First runs again, resuming them (cfg.resume), the days of cfg.project_id that a watch on this
//! work folder began and did not end (unfinished.hpp), oldest first, saying so; then asks the
//! server for the next queued day of cfg.project_id, runs it through `run_day` and asks again,
//! until `stop` says so, the stop token is signalled or the session dies; gives the reports of the
//! days run and why it ended. Each day is recorded as begun while it runs; a stop leaves the
//! record. Changes cfg.day and cfg.fetch before each run (false for a day from a disk, else
//! cfg.fetch as it was at the start). A day taken up again that another process holds is left to
//! it. A queued day another process holds (day_run::DayBusy) is said in one line naming the holder
//! and passed over: the queue is asked again at once, and the day is taken again after a later
//! wait for an empty queue (not with `once`). Throws base::Error "el vigilante necesita --server y
//! --token", and whatever else run_day throws (base::Interrupted on a stop).
WatchResult watch_days(settings::NodeConfig& cfg, const day_pipeline::DayRunner& run_day,
                       const WatchOptions& options = {});

}  // namespace qz::node::watcher
