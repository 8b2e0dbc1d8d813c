#pragma once
// What the in-process tests of the agent's upload queue share: the event lines captured and
// waited for, a sleeper that holds the upload loop between passes until the test lets it go,
// and the shared in-memory store (memory_s3.hpp) under the name the queue tests use.
// Header only: it needs the ingest engine, which the base tests do not link.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "qz_core/agent.hpp"
#include "qz_uploader/s3/body.hpp"
#include "qz_uploader/s3/client.hpp"
#include "qz_uploader/s3/error.hpp"
#include "tests/support/memory_s3.hpp"
#include "tests/support/support.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qz::test {

using namespace std::chrono_literals;

//! Generous bound of every wait for the loop thread; never what a test asserts.
inline constexpr std::chrono::seconds kQueueWait{30 * kSanitizedSlowdown};

//! The agent's event lines, parsed, from any thread.
class EventLog {
public:
    agent::LineWriter writer() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            events_.push_back(base::parse_json(line));
            changed_.notify_all();
            return true;
        };
    }
    std::vector<base::Json> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    //! Events named `name` (every event when empty), from position `from` on.
    std::vector<base::Json> named(std::string_view name, std::size_t from = 0) const {
        std::vector<base::Json> out;
        std::lock_guard lock(mutex_);
        for (std::size_t i = from; i < events_.size(); ++i)
            if (name.empty() || events_[i].value("event", "") == name) out.push_back(events_[i]);
        return out;
    }
    //! The names of the events from `from` on, leaving out those in `skip`.
    std::vector<std::string> names(std::size_t from = 0,
                                   const std::vector<std::string>& skip = {"log", "file", "progress"}) const {
        std::vector<std::string> out;
        std::lock_guard lock(mutex_);
        for (std::size_t i = from; i < events_.size(); ++i) {
            const auto name = events_[i].value("event", "");
            if (std::find(skip.begin(), skip.end(), name) == skip.end()) out.push_back(name);
        }
        return out;
    }
    //! Waits for an event matching `match` from `from` on; nullopt after kQueueWait.
    std::optional<base::Json> wait(const std::function<bool(const base::Json&)>& match, std::size_t from = 0) {
        std::unique_lock lock(mutex_);
        std::optional<base::Json> found;
        changed_.wait_for(lock, kQueueWait, [&] {
            for (std::size_t i = from; i < events_.size(); ++i)
                if (match(events_[i])) {
                    found = events_[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    std::optional<base::Json> wait_named(std::string_view name, std::size_t from = 0) {
        return wait([&](const base::Json& e) { return e.value("event", "") == name; }, from);
    }
    //! The messages of the `log` events.
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        for (const auto& e : named("log")) out.push_back(e.value("message", ""));
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<base::Json> events_;
};

//! Holds the upload loop in its wait after each pass until the test releases it (or a stop
//! cuts the wait short). Records the waits asked for.
class PassGate final : public base::Sleeper {
public:
    bool sleep_for(std::chrono::microseconds duration, std::stop_token stop = {}) override {
        std::unique_lock lock(mutex_);
        asked_.push_back(duration);
        const std::size_t mine = asked_.size();
        changed_.notify_all();
        return changed_.wait(lock, stop, [&] { return released_ >= mine; });
    }
    //! Waits until the loop has entered its n-th wait (so n passes are over).
    bool wait_sleeping(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kQueueWait, [&] { return asked_.size() >= n; });
    }
    //! Lets the loop out of its current wait.
    void release() {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    //! Releases the current wait and waits for the end of the next pass.
    bool next_pass() {
        std::size_t n = 0;
        {
            std::lock_guard lock(mutex_);
            n = asked_.size();
            released_ = n;
            changed_.notify_all();
        }
        return wait_sleeping(n + 1);
    }
    std::vector<std::chrono::microseconds> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<std::chrono::microseconds> asked_;
    std::size_t released_ = 0;
};

//! The queue tests' object store: the shared in-memory client, taking any bucket.
using MemoryStore = MemoryS3;

}  // namespace qz::test
