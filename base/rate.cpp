#include "base/rate.hpp"

#include <algorithm>
#include <chrono>

namespace qz::base {
namespace {

double seconds_between(MonoTime from, MonoTime to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

RecentRate::RecentRate(double window_seconds) : window_(window_seconds) {}

void RecentRate::restart(MonoTime at, std::uint64_t count) {
    points_.clear();
    points_.push_back({at, count});
}

double RecentRate::note(MonoTime now, std::uint64_t count) {
    if (points_.empty()) {
        points_.push_back({now, count});
        return 0.0;
    }
    // The reference is the oldest point inside the window (the restart while the window has not
    // passed yet); older ones are no longer needed.
    while (points_.size() > 1 && seconds_between(points_.front().at, now) > window_) points_.pop_front();
    const Point reference = points_.front();
    // One point per twentieth of the window, the latest count of it: enough to find a reference
    // again, however fast the counts come (every step of a fast upload).
    const std::size_t n = points_.size();
    if (n >= 2 && seconds_between(points_[n - 2].at, now) < window_ / 20)
        points_.back() = {now, count};
    else
        points_.push_back({now, count});
    if (count <= reference.count) return 0.0;
    return static_cast<double>(count - reference.count) / std::max(1e-6, seconds_between(reference.at, now));
}

}  // namespace qz::base
