#pragma once
// The agent's watched days and their one upload queue. Each `start` opens a watch (a day folder,
// its credentials, its state store and uploader); one background thread, "qz-agent-watch",
// looks at every active watch on each pass and uploads their settled cards strictly one at a
// time, whatever day they belong to, then each watch's loose materials. Each day is closed on
// its own.
//
//   UploadQueue queue(agent, {.clock = &clock, .sleeper = &sleeper});
//   queue.install();                                   // start, stop, scan, status, close_day, set_token
//   agent.handle({{"cmd", "start"}, {"offload", "/media/DAY03"}, {"ticket", "/t.json"}});
//
// Per pass: unsent final reports of each watch are sent again, the pending cards of every
// watch form one queue (watch after watch, in table order), then each watch's materials; a
// pass without work says `idle` once per stretch; then the poll interval is waited (cut short
// by a stop). Only the command thread changes the table and starts or joins the thread; the
// loop reads the table under its lock and decides there to end, so a `start` always leaves a
// loop that will serve its watch. No event is emitted while the table's or a meter's lock is
// held.
//
// Reports go out with the token of the moment (set_token reaches the reports of a card already
// under way). A final report that storage or the server did not take stays marked beside it
// and is sent again on every later pass until it is accepted; `status` shows those as each
// watch's `unsent_reports` [{card, store, post, error}] and each card entry's (and the
// materials entry's) `report_unsent`. A card whose report cannot even be written is recorded
// "incomplete", so the next pass takes it up again.

#include "base/clock.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/rate.hpp"
#include "qz_core/agent.hpp"
#include "qz_core/watch_factory.hpp"
#include "qz_uploader/card_pipeline.hpp"
#include "qz_uploader/credentials.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/report.hpp"
#include "qz_uploader/state.hpp"
#include "qz_uploader/transfer.hpp"
#include "qz_uploader/watch.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qz::agent {

//! The poll interval and settle time an agent starts with (seconds).
inline constexpr double DEFAULT_INTERVAL_SECONDS = 30.0;
inline constexpr double DEFAULT_SETTLE_SECONDS = 60.0;
//! At most one `progress` event per this many seconds per card (the last bytes always say so).
inline constexpr double PROGRESS_EVERY_SECONDS = 0.5;
//! The name of the upload-loop thread.
inline constexpr const char* LOOP_THREAD_NAME = "qz-agent-watch";
//! Bounds that `start` accepts.
inline constexpr long long MIN_PART_SIZE_MIB = 5;
inline constexpr long long MAX_PART_SIZE_MIB = 5120;
inline constexpr long long MIN_CONCURRENCY = 1;
inline constexpr long long MAX_CONCURRENCY = 32;

//! One watched day.
struct Watch {
    std::string id;
    //! The `start` command as received (its `token` replaced by set_token).
    Json cfg;
    std::filesystem::path offload;
    //! The `day` of `start`; unset when none was sent.
    std::optional<std::string> day;
    std::shared_ptr<uploader::CredentialProvider> provider;
    //! The same provider when it is a Varnex session, else null.
    std::shared_ptr<uploader::VarnexProvider> varnex;
    std::shared_ptr<uploader::state::State> state;
    std::unique_ptr<uploader::transfer::Uploader> uploader;
    //! The card's road from started report to recorded state, with its kept reports.
    std::unique_ptr<uploader::card_pipeline::CardPipeline> pipeline;
    //! The loose materials' road, with a report kept when its file could not be written.
    std::unique_ptr<uploader::card_pipeline::MaterialsPipeline> materials;
    //! The watch rules of its folder, with what they have already said (the loop thread's alone).
    std::unique_ptr<uploader::watch::DayWatch> day_watch;
    //! Cleared once by stop (any thread reads it).
    std::atomic<bool> active{true};
};

//! Byte counts of one card's hashing and upload turned into `progress` events: the first call
//! and every call once PROGRESS_EVERY_SECONDS have passed since the last event emit, and so
//! does every call that reaches the total. `rate` is the current phase's recent rate
//! (base::RecentRate with base::SHOWN_RATE): the bytes hashed per second while hashing, and
//! once the card's upload begins the bytes sent per second over the last seconds, so App's time
//! left (what remains over the rate) is the upload's. Only bytes hashed or sent now count for
//! it: what an earlier run left done moves `done` alone.
//! Safe from the uploader's part workers.
class Meter {
public:
    //! `total` is twice `manifest_bytes` (each byte is hashed once and sent once), at least 1.
    Meter(Agent& agent, std::string watch, std::string card, std::uint64_t manifest_bytes, const base::Clock& clock);
    //! Bytes hashed or sent now.
    void add(std::uint64_t bytes);
    //! Bytes found done (hashed on an earlier run, already in storage).
    void already(std::uint64_t bytes);
    //! Nothing of the card goes out until the next count (base::RecentRate::pause).
    void idle();
    //! The card's upload begins: the rate counts from here.
    void sending();
    std::uint64_t total() const { return total_; }

private:
    void count(std::uint64_t bytes, bool now);

    Agent& agent_;
    std::string watch_;
    std::string card_;
    std::uint64_t total_;
    const base::Clock& clock_;
    base::MonoTime started_;
    std::mutex mutex_;
    std::uint64_t done_ = 0;
    // Of done_, the bytes hashed or sent now: the count the rate follows.
    std::uint64_t moved_ = 0;
    // The current phase's recent rate (hashing from the meter's start, then the upload's).
    base::RecentRate rate_{base::SHOWN_RATE};
    std::optional<base::MonoTime> last_event_;
    // The highest `done` sent: a worker that lost the race to a later count drops its event.
    std::atomic<std::uint64_t> sent_done_{0};
};

struct QueueOptions {
    //! Storage clients of every watch's uploader; empty: make_s3_client.
    uploader::transfer::S3ClientFactory s3_client_factory;
    //! Server calls (credentials, reports, day close); null: the process's shared transport.
    std::shared_ptr<http::Transport> transport;
    //! Times, settle test and progress rate; null: the system clock.
    const base::Clock* clock = nullptr;
    //! The wait between passes and the bandwidth throttle; null: the system sleeper.
    base::Sleeper* sleeper = nullptr;
    //! How long stopping every watch (stop, quit) waits for the loop to end.
    std::chrono::milliseconds stop_wait{5000};
};

//! A `start` command read and checked: every value it carries, nothing made yet.
struct StartRequest {
    std::string id;
    Json cfg;
    std::string offload;
    std::optional<std::string> day;
    CredentialSource credentials;
    long long part_size_mib = 64;
    long long concurrency = 8;
    std::optional<double> interval;
    std::optional<double> settle;
    std::optional<std::string> state_dir;
    LimitTexts limits;
};

class UploadQueue {
public:
    UploadQueue(Agent& agent, QueueOptions options = {});
    //! Stops every watch and joins the loop (waiting for a card in progress).
    ~UploadQueue();
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    //! Installs start, stop, scan, status, close_day and set_token on the agent, and the
    //! shutdown step that stops every watch within `stop_wait`. Before the agent serves.
    void install();

    //! The commands; each throws base::Error with the protocol's text to fail.
    Json start(const Command& cmd);
    //! The command's values, checked against the rules and the watches of the table; throws
    //! the refusal texts. Makes nothing.
    StartRequest read_start(const Command& cmd) const;
    //! The watch of a checked request: provider, throttle, state store, uploader, watch rules,
    //! card pipeline. Throws what opening them throws.
    std::shared_ptr<Watch> build_watch(const StartRequest& request);
    //! Puts the watch in the table, says `watching` and `scanned`, and starts the loop if none
    //! is running.
    void launch(std::shared_ptr<Watch> watch, const StartRequest& request);
    Json stop(const Command& cmd);
    Json scan(const Command& cmd);
    Json status(const Command& cmd);
    Json close_day(const Command& cmd);
    Json set_token(const Command& cmd);

    //! Marks every watch inactive, empties the table, sets the stop signal and waits up to
    //! `wait` for the loop to end (it ends after the card in progress). True when it ended.
    bool stop_all(std::chrono::milliseconds wait);

    //! The loop thread is alive and some watch is active.
    bool running() const;
    double interval_seconds() const { return interval_.load(); }
    double settle_seconds() const { return settle_.load(); }
    //! The active watches in table order.
    std::vector<std::shared_ptr<Watch>> watches() const;

private:
    enum class Phase { none, running, ending };
    struct Card {
        std::shared_ptr<Watch> watch;
        uploader::mhl::MHLManifest manifest;
    };

    void run_loop(std::stop_token thread_stop);
    bool stop_signalled(const std::stop_token& thread_stop) const;
    bool skip(const Watch& watch, const std::stop_token& thread_stop) const;
    void retry_reports(Watch& watch);
    //! The `report` event of one final report's delivery.
    void say_report(const Watch& watch, const uploader::report::Delivery& delivery);
    //! One thing the watch rules passed over, as an `error` event or a `log` line.
    void say_problem(const Watch& watch, const uploader::watch::Problem& problem);
    void process_card(Watch& watch, const uploader::mhl::MHLManifest& manifest);
    void process_materials(Watch& watch, const std::vector<std::string>& paths);
    uploader::Credentials credentials(Watch& watch);
    std::shared_ptr<s3::Client> storage(Watch& watch);
    void emit_from_uploader(const std::string& watch, const uploader::transfer::UploadEvent& event);

    Agent& agent_;
    QueueOptions options_;
    const base::Clock& clock_;
    base::Sleeper& sleeper_;

    std::atomic<double> interval_{DEFAULT_INTERVAL_SECONDS};
    std::atomic<double> settle_{DEFAULT_SETTLE_SECONDS};

    // The meter of the card in progress and its watch; the loop thread alone (the uploader's
    // events come from it) sets and reads them.
    std::shared_ptr<Meter> meter_;
    std::string meter_watch_;

    // Guards the table, the phase, the stop signal and loop_finished_.
    mutable std::mutex mutex_;
    std::condition_variable loop_ended_;
    std::vector<std::shared_ptr<Watch>> table_;
    Phase phase_ = Phase::none;
    bool loop_finished_ = true;
    //! The stop signal; replaced by a fresh one when a start finds the loop still finishing a
    //! card after a stop of every watch, so the same loop carries on for the new watch.
    std::stop_source stop_;
    // Only the command thread starts, joins or replaces it.
    std::jthread loop_;
};

}  // namespace qz::agent
