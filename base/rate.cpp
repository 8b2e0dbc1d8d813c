#include "base/rate.hpp"

#include <algorithm>
#include <chrono>

namespace qz::base {
namespace {

double seconds_between(MonoTime from, MonoTime to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

RecentRate::RecentRate(RateOptions options) : options_(options) {}

void RecentRate::restart(MonoTime at, std::uint64_t count) {
    points_.clear();
    points_.push_back({at, count});
    phase_started_ = started_ = at;
    paused_at_.reset();
}

void RecentRate::pause(MonoTime at) {
    if (!paused_at_) paused_at_ = at;
}

double RecentRate::note(MonoTime now, std::uint64_t count) {
    if (points_.empty()) {
        restart(now, count);
        return 0.0;
    }
    if (paused_at_) {
        // The time before the pause moves on by its length, as if the sending had not stopped.
        const auto idle = now > *paused_at_ ? now - *paused_at_ : MonoTime::duration::zero();
        paused_at_.reset();
        for (auto& point : points_) point.at += idle;
        started_ += idle;
    }
    const double window = options_.window_seconds;
    // The reference is the oldest point inside the window (the restart while the window has not
    // passed yet); older ones are no longer needed.
    while (points_.size() > 1 && seconds_between(points_.front().at, now) > window) points_.pop_front();
    // Nor one from the lead while a later point stands for its end.
    if (options_.lead_seconds > 0)
        while (points_.size() > 1 && seconds_between(started_, points_[1].at) <= options_.lead_seconds)
            points_.pop_front();
    const Point reference = points_.front();
    // One point per twentieth of the window, the latest count of it: enough to find a reference
    // again, however fast the counts come (every step of a fast upload). The last point of the
    // lead stays its own.
    const std::size_t n = points_.size();
    const bool lead_ends = options_.lead_seconds > 0 &&
                           seconds_between(started_, points_[n - 1].at) <= options_.lead_seconds &&
                           seconds_between(started_, now) > options_.lead_seconds;
    if (n >= 2 && !lead_ends && seconds_between(points_[n - 2].at, now) < window / 20)
        points_.back() = {now, count};
    else
        points_.push_back({now, count});
    if (seconds_between(phase_started_, now) < options_.shown_after_seconds) return 0.0;
    if (count <= reference.count) return 0.0;
    return static_cast<double>(count - reference.count) / std::max(1e-6, seconds_between(reference.at, now));
}

}  // namespace qz::base
