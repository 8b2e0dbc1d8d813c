#pragma once
// The pipeline's progress as the server and the caller see it: throttled "processing" posts with
// the last log lines and the machine's state, byte counts of the transfers, and the thread that
// counts renders while Resolve works.
//
//   ProgressReporter progress(cfg, cfg.day);
//   progress.update("verify");                        // hook at once, a post at most every 15 s
//   auto counter = progress.bytes_counter("drive", 0);

#include "base/clock.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"
#include "qz_dailies_node/pipeline/status.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qz::node::progress {

using base::Json;

//! The fields an update may carry besides its phase, in the order they are sent.
struct ProgressFields {
    std::optional<std::string> output;
    std::optional<std::int64_t> done;
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> bytes_done;
    std::optional<std::int64_t> bytes_total;
};

struct ReporterOptions {
    std::shared_ptr<http::Transport> transport;
    //! Seconds between posts of one phase and output.
    double every = 15.0;
    const base::Clock* clock = nullptr;  //!< null: the system clock
    base::Sleeper* sleeper = nullptr;    //!< the render count's waits; null: the system sleeper
    status::ProcessRunner runner;        //!< machine_status's pgrep; empty: base::run_process
};

class ProgressReporter;

//! Bytes of one transfer phase; safe from several threads at once.
class ByteCounter : public std::enable_shared_from_this<ByteCounter> {
public:
    ByteCounter(ProgressReporter& reporter, std::string phase, std::uint64_t total, ProgressFields fields);
    //! Adds the bytes just done and updates.
    void operator()(std::uint64_t bytes);
    //! Sets the total to the bytes really to be done and updates at once (forced).
    void plan(std::uint64_t bytes);
    std::uint64_t done() const { return done_.load(); }
    //! A progress function for the transfers; it holds the counter (made by bytes_counter).
    fetch::Progress progress();

private:
    ProgressReporter& reporter_;
    std::string phase_;
    std::atomic<std::uint64_t> total_;
    ProgressFields fields_;
    std::atomic<std::uint64_t> done_{0};
};

//! The pipeline's progress turned into throttled "processing" posts and calls of on_progress;
//! keeps the last log lines for the server and owns the render-count thread.
class ProgressReporter {
public:
    static constexpr std::size_t RING = 60;
    static constexpr std::size_t POSTED_LINES = 40;
    static constexpr std::size_t ENTRY_MAX = 300;
    static constexpr std::chrono::seconds RENDER_WAIT{5};

    ProgressReporter(const settings::NodeConfig& cfg, std::string day, ReporterOptions options = {});
    //! Stops and joins the render-count thread.
    ~ProgressReporter();
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    //! A log function that keeps each line in the ring ("HH:MM:SS  line", cut to 300 characters)
    //! and passes the message on unchanged.
    base::LogSink tee(base::LogSink log);
    //! Calls on_progress (its failures ignored), then posts unless the same phase and output was
    //! posted less than `every` seconds ago (`force` posts anyway); true when a post was accepted.
    bool update(const std::string& phase, bool force = false, const ProgressFields& fields = {});
    //! A byte counter of the phase (shared, so transfer callbacks may hold it).
    std::shared_ptr<ByteCounter> bytes_counter(const std::string& phase, std::uint64_t total,
                                               ProgressFields fields = {});
    //! Starts the render-count thread "qz-progress" (replacing a running one): every 5 s it
    //! updates "render" for the first output whose folder out/<code>/<shoot_day>/<LABEL> holds
    //! fewer than `clips` renders.
    void watch_renders(const Json& order, const std::filesystem::path& out_dir, int clips);
    //! Ends the render-count thread's wait at once and joins it.
    void stop_renders();
    //! The ring, oldest first.
    std::vector<std::string> lines() const;

private:
    const settings::NodeConfig& cfg_;
    std::string day_;
    ReporterOptions options_;
    const base::Clock* clock_;
    base::Sleeper* sleeper_;

    std::mutex mutex_;  // last_, last_sent_
    std::optional<Json> last_;
    std::optional<base::MonoTime> last_sent_;

    mutable std::mutex lines_mutex_;
    std::deque<std::string> lines_;

    std::mutex watch_mutex_;
    std::jthread watcher_;
};

//! A progress function that passes the bytes to `progress` and, when given, to a phase's counter.
fetch::Progress chained_progress(fetch::Progress progress, std::shared_ptr<ByteCounter> counter = nullptr);

namespace detail {

//! Number of render files (.mxf, .mov, .mp4, any case) under the folder; 0 when missing.
int count_renders(const std::filesystem::path& folder);

//! Total size of the files under the folder, leaving out the folders to skip and everything in
//! them (whole path components: skipping .../REVIEW keeps .../REVIEW2). Throws base::Error when a
//! file's size cannot be read.
std::uint64_t dir_bytes_skipping(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& skip);

}  // namespace detail

}  // namespace qz::node::progress
