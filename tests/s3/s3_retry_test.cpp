/*
 * Checks the rules that decide whether an S3 request is sent again, after what delay and at what
 * pace. The backoff and the sorting of answers are run through tables of inputs and wanted
 * results. The retry quota and the send rate limiter keep state, so their tests are sequences in
 * which each step builds on the one before. The limiter gets a fake clock and sleeper, so its
 * pacing can be read from the recorded sleeps.
 */
#include "qz_uploader/s3/retry.hpp"

#include "tests/support/support.hpp"

#include <gtest/gtest.h>

namespace qz::s3 {
namespace {

using namespace std::chrono_literals;

TEST(S3Retry, BackoffIsExponentialWithFullJitterAndACap) {
    const RetryPolicy policy;
    struct Row {
        int retry;
        double random;
        std::chrono::microseconds want;
    };
    // The wanted delay is random * min(20 s, 2^(retry - 1) s). The cap comes before the jitter:
    // retry 6 would give 32 s, is held to 20 s, and a random of 0.25 makes that 5 s, not 8 s.
    const std::vector<Row> rows = {
        {1, 1.0, 1s},   {2, 1.0, 2s}, {3, 1.0, 4s}, {5, 1.0, 16s}, {6, 1.0, 20s},
        {10, 1.0, 20s}, {3, 0.5, 2s}, {1, 0.0, 0s}, {6, 0.25, 5s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "retry " << row.retry << " random " << row.random);
        EXPECT_EQ(backoff_delay(policy, row.retry, row.random), row.want);
    }
    EXPECT_EQ(RetryPolicy{}.max_retries, 10);
}

TEST(S3Retry, WhichAnswersAreRetried) {
    struct Row {
        long status;
        std::string code;
        bool throttling;
        bool retryable;
    };
    const std::vector<Row> rows = {
        {500, "InternalError", false, true},
        {502, "502", false, true},
        {503, "SlowDown", true, true},
        {504, "504", false, true},
        {429, "429", true, true},
        {400, "RequestTimeout", false, true},
        {400, "ThrottlingException", true, true},
        {403, "AccessDenied", false, false},
        {404, "NoSuchUpload", false, false},
        {400, "BadDigest", false, false},
        {400, "InvalidPart", false, false},
        {301, "PermanentRedirect", false, false},
        {501, "NotImplemented", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(is_throttling(row.status, row.code), row.throttling);
        EXPECT_EQ(is_retryable(row.status, row.code), row.retryable);
    }
}

TEST(S3Retry, QuotaRunsOutAndRefills) {
    RetryQuota quota;
    int granted = 0;
    while (quota.acquire(false)) ++granted;
    EXPECT_EQ(granted, RetryQuota::CAPACITY / RetryQuota::RETRY_COST);
    EXPECT_FALSE(quota.acquire(true));
    quota.release(RetryQuota::TIMEOUT_COST);
    EXPECT_TRUE(quota.acquire(true));
    quota.release(0);  // a first-attempt success pays one back
    // The timeout cost was put back and taken again, which left zero, so this one unit comes from
    // release(0) alone.
    EXPECT_EQ(quota.available(), 1);
    for (int i = 0; i < 1000; ++i) quota.release(5);
    EXPECT_EQ(quota.available(), RetryQuota::CAPACITY);
}

TEST(S3Retry, RateLimiterStartsOffAndSlowsAfterThrottling) {
    test::FakeClock clock;
    test::FakeSleeper sleeper(&clock);
    SendRateLimiter limiter(clock, sleeper);
    // Twenty sends 100 ms apart are the ten requests a second that the throttled rate is compared
    // with below.
    for (int i = 0; i < 20; ++i) {
        limiter.acquire();
        limiter.record(false);
        clock.advance(100ms);
    }
    EXPECT_FALSE(limiter.enabled());
    EXPECT_TRUE(sleeper.sleeps().empty()) << "no pacing before any throttling";

    limiter.record(true);
    ASSERT_TRUE(limiter.enabled());
    const double throttled_rate = limiter.fill_rate();
    EXPECT_GE(throttled_rate, 0.5);
    EXPECT_LT(throttled_rate, 10.0) << "the rate falls below the ten requests a second that were sent";

    // Requests are now paced: each waits for its token.
    for (int i = 0; i < 5; ++i) limiter.acquire();
    EXPECT_FALSE(sleeper.sleeps().empty());
    std::chrono::microseconds waited{0};
    for (const auto& s : sleeper.sleeps()) waited += s;
    // At most about one of the five acquires finds a token ready. The other four need 4 / rate
    // seconds, and 3.9 leaves a little slack.
    EXPECT_GE(waited, std::chrono::microseconds(static_cast<long long>(3.9 / throttled_rate * 1e6)));

    // Successes let the rate climb back.
    for (int i = 0; i < 50; ++i) {
        clock.advance(200ms);
        limiter.record(false);
    }
    EXPECT_GT(limiter.fill_rate(), throttled_rate);
}

}  // namespace
}  // namespace qz::s3
