#include "qz_uploader/throttle.hpp"

#include "base/error.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qz::uploader::throttle {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ThrowsMessage;

TEST(ParseRate, Texts) {
    struct Row {
        const char* text;
        double bytes;
    };
    const std::vector<Row> rows = {
        {"20MB/s", 20000000},
        {"500kb/s", 500000},
        {"1.5 MiB", 1572864},
        {"20mbps", 20000000},
        {"20 MB/S", 20000000},
        {"100", 100},
        {"0", 0},
        {"0.0MB/s", 0},
        {"  7b  ", 7},
        {"100bps", 100},
        {"100/s", 100},
        {"3k", 3000},
        {"2G", 2000000000},
        {"2gb/s", 2000000000},
        {"1kib", 1024},
        {"1 GiB/s", 1073741824},
        {"2.25m", 2250000},
        {"10\tmb", 10000000},
        {"12.50MB/s", 12500000},
    };
    // The point is read as a point whatever the process locale's decimal separator (App's
    // locale may be Spanish or German; the core is handed "12.50MB/s").
    qz::test::in_each_locale([&] {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.text);
            EXPECT_DOUBLE_EQ(parse_rate(row.text), row.bytes);
        }
        EXPECT_THAT([] { parse_rate("12,50MB/s"); },
                    ThrowsMessage<base::ValueError>("invalid rate: '12,50MB/s' (examples: 20MB/s, 500kb/s, 0)"));
    });
}

TEST(ParseRate, InvalidTexts) {
    const std::vector<std::string> rows = {
        "20MB/sps",  // only one suffix of each kind is removed
        "-5MB/s",   ".5MB",   "5.MB", "20 megabytes", "",      "   ",      "MB",
        "20 M B",   "20mbit", "1e6",  "20ki",         "1,5MB", "20MB/s/s", std::string(400, '9'),
    };
    for (const auto& text : rows) {
        SCOPED_TRACE(text);
        EXPECT_THAT([&] { parse_rate(text); },
                    ThrowsMessage<base::ValueError>("invalid rate: '" + text + "' (examples: 20MB/s, 500kb/s, 0)"));
    }
}

// A count of bytes past 64 bits would wrap to 0 (no limit) wherever it is taken as one.
TEST(ParseRate, RatesPastTheLargestAreRefused) {
    EXPECT_DOUBLE_EQ(parse_rate("1000GB/s"), MAX_RATE);
    for (const std::string text :
         {"18446744073709551616", "18446744073709551615", "99999999999999999999999MB", "1000.001GB/s", "932GiB"}) {
        SCOPED_TRACE(text);
        EXPECT_THAT([&] { parse_rate(text); },
                    ThrowsMessage<base::ValueError>("invalid rate: '" + text + "' (at most 1000GB/s)"));
    }
}

TEST(ParseSchedule, Windows) {
    EXPECT_THAT(parse_schedule("08:00-19:00=20MB/s,19:00-08:00=0"),
                ElementsAre(Window{480, 1140, 20000000}, Window{1140, 480, 0}));
    EXPECT_THAT(parse_schedule(" 8:30-9:05 = 1kb , ,,00:00-24:00=2MB/s ,"),
                ElementsAre(Window{510, 545, 1000}, Window{0, 1440, 2000000}));
    // Every time from 00:00 to 24:00 is one; 24:00 at the start holds the minutes before the end.
    EXPECT_THAT(parse_schedule("23:59-24:00=1,24:00-0:30=2"), ElementsAre(Window{1439, 1440, 1}, Window{1440, 30, 2}));
    EXPECT_TRUE(parse_schedule("").empty());
    EXPECT_TRUE(parse_schedule(" , ").empty());
}

TEST(ParseSchedule, InvalidWindows) {
    struct Row {
        std::string text;
        std::string message;
    };
    const auto window = [](const std::string& chunk) {
        return "invalid window: '" + chunk + "' (format HH:MM-HH:MM=20MB/s)";
    };
    const std::vector<Row> rows = {
        {"08:0-19:00=1MB", window("08:0-19:00=1MB")},
        {"108:00-19:00=1MB", window("108:00-19:00=1MB")},
        {"08:00-19:00", window("08:00-19:00")},
        {"08:00-19:00=", window("08:00-19:00=")},
        {"08:00 19:00=1MB", window("08:00 19:00=1MB")},
        {"08:00-19:00=1MB, 9-10=1MB", window("9-10=1MB")},
        {"08:00-19:00=20 apples", "invalid rate: '20 apples' (examples: 20MB/s, 500kb/s, 0)"},
        {"08:00-19:00=20\nMB", window("08:00-19:00=20\nMB")},
        // Times outside the day would never apply.
        {"25:00-26:00=1MB/s", window("25:00-26:00=1MB/s")},
        {"25:99-99:00=1", window("25:99-99:00=1")},
        {"08:00-24:01=1", window("08:00-24:01=1")},
        {"08:60-19:00=1", window("08:60-19:00=1")},
        {"08:00-19:00=1, 23:30-99:00=1", window("23:30-99:00=1")},
        // Far past where a backtracking matcher's recursion overflowed the stack.
        {std::string(200000, '1') + ":00-19:00=1MB", window(std::string(200000, '1') + ":00-19:00=1MB")},
        {"08:00-19:00=" + std::string(100000, '9'),
         "invalid rate: '" + std::string(100000, '9') + "' (examples: 20MB/s, 500kb/s, 0)"},
        {"08:00-19:00=" + std::string(1 << 20, ' ') + "x", "invalid rate: 'x' (examples: 20MB/s, 500kb/s, 0)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_THAT([&] { parse_schedule(row.text); }, ThrowsMessage<base::ValueError>(row.message));
    }
}

TEST(Window, ContainsWrapsPastMidnight) {
    struct Row {
        const char* name;
        Window window;
        int minute;
        bool inside;
    };
    const std::vector<Row> rows = {
        {"start inside", {480, 1140, 1}, 480, true}, {"end outside", {480, 1140, 1}, 1140, false},
        {"before", {480, 1140, 1}, 479, false},      {"wrap late", {1140, 480, 1}, 1439, true},
        {"wrap early", {1140, 480, 1}, 0, true},     {"wrap end", {1140, 480, 1}, 480, false},
        {"wrap midday", {1140, 480, 1}, 600, false}, {"empty", {600, 600, 1}, 600, false},
        {"whole day", {0, 1440, 1}, 1439, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.window.contains(row.minute), row.inside);
    }
}

// The wall-clock instant at which local time reads hh:mm on a fixed day.
base::SysTime local_time(int hour, int minute) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 4;
    tm.tm_mday = 12;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 30;
    tm.tm_isdst = -1;
    return base::SysTime(std::chrono::seconds(std::mktime(&tm)));
}

TEST(Throttle, RateInForceFollowsLocalTime) {
    // A zone away from UTC shows that the windows read local time.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "<-03>3", 1);
    tzset();
    struct Row {
        const char* name;
        std::vector<Window> windows;
        int hour, minute;
        double rate;
    };
    const auto day = parse_schedule("08:00-19:00=20MB/s,19:00-08:00=0");
    const std::vector<Row> rows = {
        {"07:59 night", day, 7, 59, 0},
        {"08:00 day", day, 8, 0, 20000000},
        {"18:59 day", day, 18, 59, 20000000},
        {"19:00 night", day, 19, 0, 0},
        {"one window, inside", parse_schedule("09:00-10:00=5MB"), 9, 59, 5000000},
        {"one window, after", parse_schedule("09:00-10:00=5MB"), 10, 0, 0},
        {"first match wins", parse_schedule("09:00-10:00=1,09:30-11:00=2"), 9, 45, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::FakeClock clock(local_time(row.hour, row.minute));
        Throttle throttle(std::nullopt, row.windows, clock);
        EXPECT_DOUBLE_EQ(throttle.current_rate(), row.rate);
    }
    // 10:59 UTC is 07:59 here.
    test::FakeClock clock(base::SysTime(std::chrono::sys_days(std::chrono::year{2026} / 5 / 12) + 10h + 59min));
    EXPECT_DOUBLE_EQ(Throttle(std::nullopt, day, clock).current_rate(), 0);
    clock.advance(1min);
    EXPECT_DOUBLE_EQ(Throttle(std::nullopt, day, clock).current_rate(), 20000000);

    // Outside every window the base rate applies.
    EXPECT_DOUBLE_EQ(Throttle(300.0, parse_schedule("00:00-00:01=1"), clock).current_rate(), 300);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

double seconds_since(const test::FakeClock& clock, base::MonoTime start) {
    return std::chrono::duration<double>(clock.monotonic() - start).count();
}

TEST(Throttle, PacesRequestsAtTheRate) {
    struct Row {
        const char* name;
        double rate;
        std::vector<std::int64_t> requests;
        double seconds;
    };
    const std::vector<Row> rows = {
        {"1 MB at 1 MB/s", 1e6, {1000000}, 1.0},
        {"2 MB at 1 MB/s", 1e6, {2000000}, 2.0},
        {"four halves", 1e6, {500000, 500000, 500000, 500000}, 2.0},
        {"64 MiB at 20 MB/s", 20e6, {67108864}, 3.3554432},
        {"then a small one", 20e6, {67108864, 1000000}, 3.4054432},
        {"three parts", 20e6, {67108864, 67108864, 67108864}, 3 * 3.3554432},
        {"2 MB just fits at 1 MB/s", 1e6, {2000000, 1}, 2.000001},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::FakeClock clock;
        test::FakeSleeper sleeper(&clock);
        Throttle throttle(row.rate, {}, clock, sleeper);
        const auto start = clock.monotonic();
        for (const auto bytes : row.requests) throttle.acquire(bytes);
        EXPECT_NEAR(seconds_since(clock, start), row.seconds, 1e-5);
        for (const auto sleep : sleeper.sleeps()) EXPECT_LE(sleep, 1s);
    }
}

TEST(Throttle, BurstsAtMostOneSecondOfRate) {
    test::FakeClock clock;
    test::FakeSleeper sleeper(&clock);
    Throttle throttle(1e6, {}, clock, sleeper);
    clock.advance(1h);  // idle for long (a card being hashed): the bucket holds 1 MB, not 3600
    const auto start = clock.monotonic();
    // Granted from the bucket: no wait, and it says so (a sender not held back by the rate).
    EXPECT_FALSE(throttle.acquire(1000000));
    EXPECT_EQ(clock.monotonic(), start);
    EXPECT_TRUE(throttle.acquire(1000000)) << "held back by the rate";
    EXPECT_NEAR(seconds_since(clock, start), 1.0, 1e-6);

    // Steps after idling: one second of them leaves at once, the rest at the rate.
    clock.advance(1h);
    const auto steps = clock.monotonic();
    for (int i = 0; i < 12; ++i) throttle.acquire(250000);
    EXPECT_NEAR(seconds_since(clock, steps), 2.0, 1e-5);

    // A large request after idling takes the full bucket and waits out only its excess.
    clock.advance(1h);
    const auto again = clock.monotonic();
    throttle.acquire(5000000);
    EXPECT_NEAR(seconds_since(clock, again), 4.0, 1e-6);

    // Told that the senders are idle (waiting for storage between two bodies), the time until
    // the next request fills nothing: the steps after it leave at the rate, no burst.
    throttle.idle();
    clock.advance(1h);
    const auto resumed = clock.monotonic();
    for (int i = 0; i < 12; ++i) throttle.acquire(250000);
    EXPECT_NEAR(seconds_since(clock, resumed), 3.0, 1e-5);
    // What the bucket had gathered before the senders went idle stays.
    clock.advance(std::chrono::milliseconds(500));
    throttle.idle();
    clock.advance(1h);
    const auto kept = clock.monotonic();
    EXPECT_FALSE(throttle.acquire(500000));
    EXPECT_EQ(clock.monotonic(), kept);
}

// The fake clock as each wait begins. A thread's own reading after `acquire` races with the
// next thread's wait, which moves the shared fake clock on; inside the throttle's wait it is the
// time that thread was served up to.
class WaitStarts final : public base::Sleeper {
public:
    explicit WaitStarts(test::FakeClock& clock) : clock_(clock), sleeper_(&clock) {}
    bool sleep_for(std::chrono::microseconds duration, std::stop_token stop = {}) override {
        {
            std::lock_guard lock(mutex_);
            starts_.push_back(clock_.monotonic());
        }
        return sleeper_.sleep_for(duration, stop);
    }
    std::vector<base::MonoTime> starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }

private:
    test::FakeClock& clock_;
    test::FakeSleeper sleeper_;
    mutable std::mutex mutex_;
    std::vector<base::MonoTime> starts_;
};

TEST(Throttle, WaitingThreadsAreServedOneAtATime) {
    test::FakeClock clock;
    WaitStarts sleeper(clock);
    Throttle throttle(1e6, {}, clock, sleeper);
    const auto start = clock.monotonic();
    std::vector<double> finished(2);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                throttle.acquire(1000000);
                finished[i] = seconds_since(clock, start);
            });
    }
    // The second waits from the end of the first's second, not beside it from the start.
    const auto starts = sleeper.starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], start);
    EXPECT_NEAR(std::chrono::duration<double>(starts[1] - start).count(), 1.0, 1e-5);
    std::sort(finished.begin(), finished.end());
    EXPECT_GE(finished[0], 1.0 - 1e-5);
    EXPECT_NEAR(finished[1], 2.0, 1e-5);
}

TEST(Throttle, ManyWorkersKeepTheAverage) {
    test::FakeClock clock;
    test::FakeSleeper sleeper(&clock);
    Throttle throttle(20e6, {}, clock, sleeper);
    const auto start = clock.monotonic();
    constexpr std::int64_t part = 5 * 1048576;
    {
        std::vector<std::jthread> workers;
        for (int i = 0; i < 8; ++i)
            workers.emplace_back([&] {
                for (int j = 0; j < 20; ++j) throttle.acquire(part);
            });
    }
    EXPECT_NEAR(seconds_since(clock, start), 160.0 * part / 20e6, 1e-3);
}

TEST(Throttle, NoLimitReturnsAtOnce) {
    struct Row {
        const char* name;
        std::optional<double> rate;
        std::vector<Window> windows;
    };
    const std::vector<Row> rows = {
        {"nothing", std::nullopt, {}},
        {"zero", 0.0, {}},
        {"outside the only window", std::nullopt, {Window{0, 0, 1}}},
        {"unlimited window", 5.0, {Window{0, 1440, 0}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::FakeClock clock;
        test::FakeSleeper sleeper(&clock);
        Throttle throttle(row.rate, row.windows, clock, sleeper);
        throttle.acquire(1000000000);
        throttle.acquire(1000000000);
        EXPECT_TRUE(sleeper.sleeps().empty());
    }
}

}  // namespace
}  // namespace qz::uploader::throttle
