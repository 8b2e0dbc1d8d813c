#pragma once
// Seams for reading the clock and for waiting, so that code which sleeps or measures time can
// be driven by tests without sleeping.

#include <chrono>
#include <memory>
#include <stop_token>

namespace qz::base {

using SysTime = std::chrono::sys_time<std::chrono::microseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    //! Wall-clock time (UTC), for timestamps and schedules.
    virtual SysTime now() const = 0;
    //! Monotonic time, for measuring intervals and rates.
    virtual MonoTime monotonic() const = 0;
};

class Sleeper {
public:
    virtual ~Sleeper() = default;
    //! Waits for the duration, or less when the stop token is signalled. Returns false when the
    //! wait was cut short by a stop request.
    virtual bool sleep_for(std::chrono::microseconds duration, std::stop_token stop = {}) = 0;
};

//! The real clock.
class SystemClock final : public Clock {
public:
    SysTime now() const override;
    MonoTime monotonic() const override;
};

//! The real sleeper: waits on a condition variable so a stop request wakes it at once.
class SystemSleeper final : public Sleeper {
public:
    bool sleep_for(std::chrono::microseconds duration, std::stop_token stop = {}) override;
};

//! Process-wide instances for composition roots that have nothing better to pass.
Clock& system_clock();
Sleeper& system_sleeper();

//! The clock an option names, or the system clock where it names none (null).
inline const Clock& clock_or_system(const Clock* clock) {
    return clock ? *clock : system_clock();
}

}  // namespace qz::base
