#pragma once
// When a failed S3 or STS exchange is tried again, and how long to wait first. Retries follow
// the service's standard mode (exponential backoff with full jitter, a retry quota so an
// outage does not multiply the traffic) with client-side rate limiting once the service
// starts throttling (the adaptive mode): every request of the client then waits for a token
// of a send rate that drops on each throttling answer and grows back on successes.

#include "base/clock.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

namespace qz::s3 {

struct RetryPolicy {
    //! Retries after the first attempt.
    int max_retries = 10;
    //! The backoff before retry n (from 1) is random() × min(2^(n-1) s, max_backoff).
    std::chrono::milliseconds max_backoff{20000};
    //! Uniform in [0, 1); empty: a generator of our own. Tests pass a constant.
    std::function<double()> random;
    //! Client-side rate limiting after throttling answers.
    bool adaptive = true;
};

//! A throttling answer: 429, or one of the throttling codes (SlowDown, Throttling, ...).
bool is_throttling(long status, std::string_view code);

//! An answer worth retrying: 500, 502, 503, 504, a throttling answer, or a transient code
//! (RequestTimeout, InternalError, ...).
bool is_retryable(long status, std::string_view code);

//! The wait before retry `retry` (1 for the first retry).
std::chrono::microseconds backoff_delay(const RetryPolicy& policy, int retry, double random);

//! The pool of retries a client may spend: each retry costs 5 (10 after a time-out), each
//! success pays 1 back (or what its retries cost), so a service that keeps failing soon gets
//! only first attempts.
class RetryQuota {
public:
    static constexpr int CAPACITY = 500;
    static constexpr int RETRY_COST = 5;
    static constexpr int TIMEOUT_COST = 10;
    //! Takes the cost of one retry; false when the quota cannot pay it.
    bool acquire(bool timeout);
    //! After a success: gives back what the request's retries took, or 1 without retries.
    void release(int spent);
    int available() const;

private:
    mutable std::mutex mutex_;
    int available_ = CAPACITY;
};

//! The client-side send rate of the adaptive mode. Off until the first throttling answer; then
//! the rate falls to 70% of what was measured and climbs back along a cubic curve.
class SendRateLimiter {
public:
    SendRateLimiter(const base::Clock& clock, base::Sleeper& sleeper);
    //! Waits for a send token (at once while off).
    void acquire();
    //! Every answer (or connection failure, as not throttled) feeds the rate.
    void record(bool throttled);
    bool enabled() const;
    double fill_rate() const;

private:
    double seconds_now() const;
    void refill(double now);

    const base::Clock& clock_;
    base::Sleeper& sleeper_;
    mutable std::mutex mutex_;
    bool enabled_ = false;
    double fill_rate_ = 0.5;
    double max_capacity_ = 1.0;
    double tokens_ = 0.0;
    double last_refill_ = -1.0;
    // measured sending rate: requests counted in half-second buckets, smoothed
    double measured_rate_ = 0.0;
    double bucket_start_ = 0.0;
    double bucket_count_ = 0.0;
    // cubic recovery
    double last_max_rate_ = 0.0;
    double last_throttle_ = 0.0;
    double k_ = 0.0;
};

}  // namespace qz::s3
