#pragma once
// Local runs: a shoot day processed on this machine straight from the operator's disks. The
// agent hands the day to the pipeline's local mode on a thread of its own ("qz-local-run"),
// turns its phases into `local_progress`, its log and everything printed meanwhile into `log`
// events tagged with the day, reports the outcome with `local_done`, and lets App confirm later
// a delivery the pipeline held back (`local_notify`). Every run also sends two support events
// about itself ("start" and "end") to the server's support route.
//
//   LocalRuns local(agent);                 // the local mode comes from the agent's options
//   local.install();                        // local_run, local_probe, local_status, local_notify
//   agent.handle({{"cmd", "local_run"}, {"offload", "/media/ana/DISK_A/DAY05"}, {"server", url},
//                 {"token", t}, {"project", "p1"}, {"day", "DAY05"}});
//
// A run ends at its last event: the record's `running` is cleared under its lock before
// `local_done`, so App's next `local_run` is accepted at once (it joins the finished thread).
// While a run lasts, file descriptor 1 points at a pipe that one thread reads, so prints of
// any thread or child become log lines exactly once; it is put back on every path. Lines kept
// for the support report are scrubbed of bearer tokens, storage secrets and address queries.
// No event is written while the record's lock is held.

#include "base/http/http.hpp"
#include "base/json.hpp"
#include "qz_core/agent.hpp"
#include "qz_dailies_node/pipeline/reports.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qz::node::settings {
struct NodeConfig;
}

namespace qz::agent {

inline constexpr const char* LOCAL_THREAD_NAME = "qz-local-run";
inline constexpr const char* SUPPORT_THREAD_NAME = "qz-support";
//! Lines kept in a run's support log, and the length of each (time stamp included).
inline constexpr std::size_t SUPPORT_LOG_LINES = 200;
inline constexpr std::size_t SUPPORT_LINE_MAX = 300;
inline constexpr std::chrono::seconds SUPPORT_TIMEOUT{30};
//! What stands in a support line for a secret.
inline constexpr std::string_view REDACTED = "[redacted]";

//! What of a line the patterns read: a support line keeps far less, and a longer text would take
//! the regular expressions' recursion past the stack.
inline constexpr std::size_t SCRUB_MAX_CHARS = 4096;

//! The line with bearer tokens, storage keys and secrets, and the query of every address
//! replaced by "[redacted]"; each of `secrets` (not empty) is replaced wherever it appears.
//! A line longer than SCRUB_MAX_CHARS code points is cut to them once the secrets are out.
std::string scrub_secrets(std::string_view line, const std::vector<std::string>& secrets = {});

//! The run summary of a day report: those of the phases resolve, drive, vistello,
//! camera_report, reports and sound that the report holds and that are not empty, each with
//! only the keys files, bytes, assets, failed, seconds, folder_path, jobs and mode.
Json run_summary(const node::reports::DayReport& report);

//! Everything written to file descriptor 1 while it lives goes to `line`, cut at each newline
//! (a partial line is handed over once the pipe holds nothing more: it was flushed as it stands).
//! Standard output is flushed around it and fd 1 is put back by the destructor, on every path.
//! One at a time per process. Throws base::Error when the pipe cannot be set up (nothing
//! changed then).
class StdoutCapture {
public:
    explicit StdoutCapture(std::function<void(std::string_view line)> line);
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

private:
    void read_loop();
    std::function<void(std::string_view)> line_;
    int saved_ = -1;
    int read_ = -1;
    int wake_[2] = {-1, -1};
    std::jthread reader_;
};

struct LocalOptions {
    //! Support posts and the delivery confirmation; null: the process's shared transport.
    std::shared_ptr<http::Transport> transport;
    //! The local mode when the agent's options give none; both empty: local runs are refused.
    LocalMode local_mode;
};

class LocalRuns {
public:
    LocalRuns(Agent& agent, LocalOptions options = {});
    //! Joins the run's thread and the support sender.
    ~LocalRuns();
    LocalRuns(const LocalRuns&) = delete;
    LocalRuns& operator=(const LocalRuns&) = delete;

    //! Installs local_run, local_probe, local_status and local_notify, and the log tap that
    //! fills the support log. Before the agent serves.
    void install();

    Json local_run(const Command& cmd);
    Json local_probe(const Command& cmd);
    Json local_status(const Command& cmd);
    Json local_notify(const Command& cmd);
    //! The fresh token for the current run's later server calls and support reports.
    void set_token(const std::string& token);

    //! The record as local_status gives it; nullopt before the first run.
    std::optional<Json> record() const;
    //! True from an accepted local_run until just before its `local_done`.
    bool running() const;

    //! What the assistant takes of the current run: its server, its token (kept fresh by
    //! set_token) and a copy of its support log.
    struct RunView {
        std::string server;
        std::string token;
        std::vector<std::string> support_log;
    };
    //! The current run's view; nullopt before the first run.
    std::optional<RunView> run_view() const;

private:
    struct Record;
    void run(std::shared_ptr<Record> record, LocalMode mode, std::vector<std::filesystem::path> offloads,
             std::optional<std::string> note);
    void tap(std::string_view message, const std::optional<std::string>& watch);
    void send_support(const Record& record, Json event);
    void support_loop(std::stop_token stop);
    static Json common_fields(const Record& record, std::string_view event);

    Agent& agent_;
    LocalOptions options_;

    // Guards record_ and every record's fields but its node settings' token (a shared text).
    mutable std::mutex mutex_;
    std::shared_ptr<Record> record_;
    // Only the command thread starts or joins it.
    std::jthread run_thread_;

    struct Outgoing {
        std::string url;
        std::string token;
        Json event;
    };
    std::mutex support_mutex_;
    std::condition_variable_any support_cv_;
    std::deque<Outgoing> support_queue_;
    std::jthread support_thread_;
};

}  // namespace qz::agent
