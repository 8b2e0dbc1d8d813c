/*
 * Sorts failures into throttled, retryable or final, and paces what follows in three ways: a
 * random delay that grows with each retry, a shared quota that retries draw on, and a token bucket
 * on sending. The bucket stays open until record() sees a first throttle; from then on acquire()
 * blocks for a token, and each record() resets the fill rate along a cubic curve. Quota and
 * limiter each guard their state with their own mutex.
 */
#include "qz_uploader/s3/retry.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace qz::s3 {
namespace {

constexpr std::array<std::string_view, 10> THROTTLING_CODES = {"Throttling",
                                                               "ThrottlingException",
                                                               "ThrottledException",
                                                               "RequestThrottledException",
                                                               "TooManyRequestsException",
                                                               "ProvisionedThroughputExceededException",
                                                               "TransactionInProgressException",
                                                               "RequestLimitExceeded",
                                                               "BandwidthLimitExceeded",
                                                               "SlowDown"};

constexpr std::array<std::string_view, 6> TRANSIENT_CODES = {"RequestTimeout",          "RequestTimeoutException",
                                                             "PriorRequestNotComplete", "InternalError",
                                                             "ServiceUnavailable",      "RequestThrottled"};

constexpr double BETA = 0.7;       // share of the measured rate kept after a throttle
constexpr double SCALE = 0.4;      // steepness of the cubic recovery
constexpr double MIN_RATE = 0.5;   // requests per second, never less
constexpr double SMOOTHING = 0.8;  // weight of the newest measurement
constexpr double BUCKET_SECONDS = 0.5;

}  // namespace

// Status 429 counts whatever the code says; a 503 counts only through its code, so "SlowDown" is
// throttling and "ServiceUnavailable" merely retryable.
bool is_throttling(long status, std::string_view code) {
    return status == 429 || std::find(THROTTLING_CODES.begin(), THROTTLING_CODES.end(), code) != THROTTLING_CODES.end();
}

bool is_retryable(long status, std::string_view code) {
    if (status == 500 || status == 502 || status == 503 || status == 504) return true;
    if (is_throttling(status, code)) return true;
    return std::find(TRANSIENT_CODES.begin(), TRANSIENT_CODES.end(), code) != TRANSIENT_CODES.end();
}

// Retries count from 1 and the ceiling doubles: retry 4 gives 8 s unless max_backoff is lower, and
// random 0.5 then waits 4 s.
std::chrono::microseconds backoff_delay(const RetryPolicy& policy, int retry, double random) {
    const double cap = std::chrono::duration<double>(policy.max_backoff).count();
    const double ceiling = std::min(std::ldexp(1.0, std::max(0, retry - 1)), cap);
    const double seconds = std::clamp(random, 0.0, 1.0) * ceiling;
    return std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
}

// A refusal takes nothing from the quota.
bool RetryQuota::acquire(bool timeout) {
    const int cost = timeout ? TIMEOUT_COST : RETRY_COST;
    std::lock_guard lock(mutex_);
    if (available_ < cost) return false;
    available_ -= cost;
    return true;
}

// With nothing spent, one unit still flows back, up to CAPACITY.
void RetryQuota::release(int spent) {
    std::lock_guard lock(mutex_);
    available_ = std::min(CAPACITY, available_ + (spent > 0 ? spent : 1));
}

int RetryQuota::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

SendRateLimiter::SendRateLimiter(const base::Clock& clock, base::Sleeper& sleeper) : clock_(clock), sleeper_(sleeper) {
    // Aligned to the same half-second grid record() uses, so the two compare directly.
    bucket_start_ = std::floor(seconds_now() / BUCKET_SECONDS) * BUCKET_SECONDS;
}

double SendRateLimiter::seconds_now() const {
    return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

// Call with mutex_ held. A negative last_refill_ means no earlier refill: only the time is noted.
void SendRateLimiter::refill(double now) {
    if (last_refill_ >= 0) tokens_ = std::min(max_capacity_, tokens_ + (now - last_refill_) * fill_rate_);
    last_refill_ = now;
}

void SendRateLimiter::acquire() {
    for (;;) {
        std::chrono::microseconds wait{};
        {
            std::lock_guard lock(mutex_);
            if (!enabled_) return;
            refill(seconds_now());
            if (tokens_ >= 1.0) {
                tokens_ -= 1.0;
                return;
            }
            // With 0.25 tokens at 0.5 per second this waits 1.5 s; the extra microsecond makes up
            // for truncation.
            wait = std::chrono::microseconds(static_cast<std::int64_t>((1.0 - tokens_) / fill_rate_ * 1e6) + 1);
        }
        // Sleep without the lock, so answers arriving meanwhile can still adjust the rate.
        sleeper_.sleep_for(wait);
    }
}

void SendRateLimiter::record(bool throttled) {
    std::lock_guard lock(mutex_);
    const double now = seconds_now();
    bucket_count_ += 1.0;
    const double bucket = std::floor(now / BUCKET_SECONDS) * BUCKET_SECONDS;
    // The rate is updated only when a later half second begins: 10 answers over 1 s after a
    // measured 5 give 10 * 0.8 + 5 * 0.2 = 9.
    if (bucket > bucket_start_) {
        const double current = bucket_count_ / (bucket - bucket_start_);
        measured_rate_ = current * SMOOTHING + measured_rate_ * (1.0 - SMOOTHING);
        bucket_count_ = 0.0;
        bucket_start_ = bucket;
    }
    double rate = 0.0;
    if (throttled) {
        const double basis = enabled_ ? std::min(measured_rate_, fill_rate_) : measured_rate_;
        last_max_rate_ = basis;
        // Seconds until the cubic is back at last_max_rate_. For 10 it is cbrt(7.5), about 1.96,
        // so the curve starts at 7, the same rate BETA gives.
        k_ = std::cbrt(last_max_rate_ * (1.0 - BETA) / SCALE);
        last_throttle_ = now;
        rate = basis * BETA;
        enabled_ = true;
    } else if (enabled_) {
        const double dt = now - last_throttle_;
        rate = SCALE * std::pow(dt - k_, 3.0) + last_max_rate_;
    } else {
        return;
    }
    // Keeps the curve from running far ahead of what is really being sent.
    if (measured_rate_ > 0) rate = std::min(rate, 2.0 * measured_rate_);
    // Must precede the new fill_rate_, so time already passed is credited at the old rate.
    refill(now);
    fill_rate_ = std::max(rate, MIN_RATE);
    // Below 1.0 the bucket could never hold the whole token acquire() waits for.
    max_capacity_ = std::max(fill_rate_, 1.0);
    tokens_ = std::min(tokens_, max_capacity_);
}

bool SendRateLimiter::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

double SendRateLimiter::fill_rate() const {
    std::lock_guard lock(mutex_);
    return fill_rate_;
}

}  // namespace qz::s3
