#pragma once
// The recent rate of a growing count (bytes sent, bytes hashed): the count's growth over the
// last seconds, so that a burst at the start or an early stall stops weighing on the figure once
// it is that far behind, and a rate shown to the operator follows what is going on now.
//
//   base::RecentRate rate;                    // over the last 2 s
//   rate.restart(clock.monotonic(), done);    // a phase begins
//   double per_second = rate.note(clock.monotonic(), done);
//
// Not thread-safe: its owner serialises the calls.

#include "base/clock.hpp"

#include <cstdint>
#include <deque>
#include <optional>

namespace qz::base {

struct RateOptions {
    //! The span the rate is measured over once that much time has passed since the restart.
    double window_seconds = 2.0;
    //! The first seconds after a restart are left out of the rate once they are over: what a
    //! sender's stored allowance lets out at once when a phase begins is no rate it keeps.
    double lead_seconds = 0.0;
    //! No rate (0) until this long after a restart: a figure of a moment's counts, and a time
    //! left worked out from it, would be a guess.
    double shown_after_seconds = 0.0;
};

//! The rate a transfer shows its operator (the agent's progress events, the command line's
//! bar): over the last 5 s, the first second of a phase left out, none before 3 s of it.
inline constexpr RateOptions SHOWN_RATE{.window_seconds = 5.0, .lead_seconds = 1.0, .shown_after_seconds = 3.0};

class RecentRate {
public:
    explicit RecentRate(RateOptions options = {});
    explicit RecentRate(double window_seconds) : RecentRate(RateOptions{.window_seconds = window_seconds}) {}

    //! The count is `count` at `at`; rates count from here.
    void restart(MonoTime at, std::uint64_t count);

    //! Nothing goes out from `at` until the next note (a sender between two bodies, waiting for
    //! storage's answer or opening the next file): that span is left out of the rate's time, so
    //! the rate is the one of the sending on either side of it, never 0 for the wait.
    void pause(MonoTime at);

    //! Notes the count at `now` and gives its growth per second since the oldest noted point
    //! inside the window, or since the restart while the window has not passed yet (over at
    //! least 1 µs; a count that has not grown gives 0), never from before the end of the lead
    //! (the last point noted in it counts as its end), and 0 until shown_after_seconds. Counts
    //! are noted as they come, each right after the event it counts, so the rate between two of
    //! them is the real one.
    double note(MonoTime now, std::uint64_t count);

private:
    struct Point {
        MonoTime at;
        std::uint64_t count;
    };
    RateOptions options_;
    MonoTime phase_started_{};  //!< the restart
    MonoTime started_{};        //!< the restart, moved on by the pauses since
    std::deque<Point> points_;  //!< their times moved on by the pauses since
    std::optional<MonoTime> paused_at_;
};

}  // namespace qz::base
