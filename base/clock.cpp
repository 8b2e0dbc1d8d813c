/*
 * Backs the clock and sleeper interfaces with the standard library's clocks and a wait that a stop
 * token can cut short, and hands out one shared instance of each, built on first use.
 */
#include "base/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace qz::base {

SysTime SystemClock::now() const {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

MonoTime SystemClock::monotonic() const {
    return std::chrono::steady_clock::now();
}

bool SystemSleeper::sleep_for(std::chrono::microseconds duration, std::stop_token stop) {
    if (duration <= std::chrono::microseconds::zero()) return !stop.stop_requested();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies the variable: the wait ends on time-out or on a stop request.
    cv.wait_for(lock, stop, duration, [] { return false; });
    // The wait gives false on time-out and on a stop alike, so the token itself is asked.
    return !stop.stop_requested();
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

Sleeper& system_sleeper() {
    static SystemSleeper sleeper;
    return sleeper;
}

}  // namespace qz::base
