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

namespace qz::base {

class RecentRate {
public:
    //! The span the rate is measured over once that much time has passed since the restart.
    explicit RecentRate(double window_seconds = 2.0);

    //! The count is `count` at `at`; rates count from here.
    void restart(MonoTime at, std::uint64_t count);

    //! Notes the count at `now` and gives its growth per second since the oldest noted point
    //! inside the window, or since the restart while the window has not passed yet (over at
    //! least 1 µs; a count that has not grown gives 0). Counts are noted as they come, each
    //! right after the event it counts, so the rate between two of them is the real one.
    double note(MonoTime now, std::uint64_t count);

private:
    struct Point {
        MonoTime at;
        std::uint64_t count;
    };
    double window_;
    std::deque<Point> points_;
};

}  // namespace qz::base
