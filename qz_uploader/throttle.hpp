#pragma once
// Upload bandwidth limit: a token bucket shared by every upload thread of one uploader, so the
// ingest leaves the set's line usable during the shoot. The rate is fixed or follows windows of
// local time of day; 0 means no limit.
//
//   Throttle day_limit(std::nullopt, parse_schedule("08:00-19:00=20MB/s,19:00-08:00=0"));
//   day_limit.acquire(step);   // before each step of at most day_limit.step_bytes() goes out
//
// Senders ask for their bytes a step at a time as they go, never a whole part at once: a part
// granted whole would then leave at the line's full speed, and its progress with it.

#include "base/clock.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace qz::uploader::throttle {

//! Bytes per second of a rate text such as "20MB/s", "500kb/s", "1.5 MiB", "20mbps" or "0"
//! (units are bytes, never bits). Throws base::ValueError
//! "invalid rate: '{text}' (examples: 20MB/s, 500kb/s, 0)".
//! A rate above MAX_RATE (1000 GB/s) is refused too: "invalid rate: '{text}' (at most 1000GB/s)".
inline constexpr double MAX_RATE = 1e12;
double parse_rate(std::string_view text);

//! One time-of-day window of a schedule, in minutes of the day.
struct Window {
    int start_min = 0;
    int end_min = 0;
    double rate = 0.0;

    //! start <= minute < end, or past midnight when start > end; start == end holds nothing.
    bool contains(int minute) const;
    bool operator==(const Window&) const = default;
};

//! The windows of "H:MM-H:MM=rate,..." in text order (empty text: none), each time from 00:00
//! to 24:00. Throws base::ValueError "invalid window: '{chunk}' (format HH:MM-HH:MM=20MB/s)" for
//! a window of another form or time, or parse_rate's error for a bad rate inside a window.
std::vector<Window> parse_schedule(std::string_view text);

class Throttle {
public:
    //! The bucket never holds more than this many seconds of the rate in force: what builds up
    //! while nothing is sent (a card being hashed) leaves at most one second early.
    static constexpr double CAPACITY_SECONDS = 1.0;
    //! The largest step a sender asks for at once, and the most seconds of the rate it may be.
    static constexpr std::int64_t MAX_STEP_BYTES = 256 * 1024;
    static constexpr double STEP_SECONDS = 0.5;

    //! An absent or zero rate without windows means no limit. With windows, the rate outside
    //! every window is `rate` (none when absent). The clock gives local time for the windows
    //! and monotonic time for the refill; the sleeper waits.
    explicit Throttle(std::optional<double> rate = std::nullopt, std::vector<Window> windows = {},
                      const base::Clock& clock = base::system_clock(), base::Sleeper& sleeper = base::system_sleeper());

    //! The rate in force now (0: no limit).
    double current_rate() const;

    //! The rate outside every window (0: none), and the windows, as given.
    double base_rate() const { return rate_; }
    const std::vector<Window>& windows() const { return windows_; }

    //! How many bytes a sender should ask for at a time: STEP_SECONDS of the rate in force, at
    //! most MAX_STEP_BYTES (and that without a limit), at least 1.
    std::int64_t step_bytes() const;

    //! Returns when `bytes` may be sent. Waiting callers are served one at a time. A request
    //! larger than the bucket is granted once the bucket is full and then waits out its excess,
    //! so it returns after about bytes / rate. True when it had to wait for them: the rate, not
    //! the sender, is what holds the bytes back.
    bool acquire(std::int64_t bytes);

    //! The senders have nothing under way until the next acquire (waiting for storage's answer,
    //! opening the next file): that time fills no allowance, so the bytes after it leave at the
    //! rate, not in a burst that makes up for it.
    void idle();

private:
    double rate_;
    std::vector<Window> windows_;
    const base::Clock* clock_;
    base::Sleeper* sleeper_;
    std::mutex mutex_;
    double tokens_ = 0.0;
    base::MonoTime last_refill_;
    std::optional<base::MonoTime> idle_since_;
};

}  // namespace qz::uploader::throttle
