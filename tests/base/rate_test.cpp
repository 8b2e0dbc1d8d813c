#include "base/rate.hpp"

#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace qz::base {
namespace {

using namespace std::chrono_literals;

TEST(RecentRate, RateOfTheLastSeconds) {
    struct Note {
        std::chrono::milliseconds after;  // since the previous note
        std::uint64_t count;
        double rate;
    };
    struct Row {
        const char* name;
        std::vector<Note> notes;
    };
    const std::vector<Row> rows = {
        {"from the restart while the window has not passed",
         {{500ms, 50, 100.0}, {500ms, 100, 100.0}, {1000ms, 300, 150.0}}},
        {"a burst at the start stops counting two seconds on",
         // 1000 at once, then 100 a second, noted every half second.
         {{0ms, 1000, 1000.0 / 1e-6},
          {500ms, 1050, 2100.0},
          {500ms, 1100, 1100.0},
          {500ms, 1150, 1150.0 / 1.5},
          {500ms, 1200, 600.0},
          {500ms, 1250, 100.0},
          {500ms, 1300, 100.0},
          {2000ms, 1500, 100.0}}},
        {"a stall shows as a falling rate, then none",
         {{1000ms, 100, 100.0}, {1000ms, 200, 100.0}, {1000ms, 200, 50.0}, {1000ms, 200, 0.0}, {1000ms, 200, 0.0}}},
        {"a count that does not grow gives no rate", {{0ms, 0, 0.0}, {1000ms, 0, 0.0}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::FakeClock clock;
        RecentRate rate;
        rate.restart(clock.monotonic(), 0);
        for (std::size_t i = 0; i < row.notes.size(); ++i) {
            SCOPED_TRACE(i);
            clock.advance(row.notes[i].after);
            EXPECT_DOUBLE_EQ(rate.note(clock.monotonic(), row.notes[i].count), row.notes[i].rate);
        }
    }
}

TEST(RecentRate, RestartCountsFromTheNewPhase) {
    test::FakeClock clock;
    RecentRate rate;
    rate.restart(clock.monotonic(), 0);
    clock.advance(1s);
    EXPECT_DOUBLE_EQ(rate.note(clock.monotonic(), 1000), 1000.0);
    rate.restart(clock.monotonic(), 1000);
    clock.advance(1s);
    EXPECT_DOUBLE_EQ(rate.note(clock.monotonic(), 1010), 10.0);
}

TEST(RecentRate, FastCountsKeepFewPoints) {
    // A count every microsecond for five seconds: the rate stays that of the last two seconds.
    test::FakeClock clock;
    RecentRate rate;
    rate.restart(clock.monotonic(), 0);
    double last = 0;
    for (std::uint64_t i = 1; i <= 5'000'000; ++i) {
        clock.advance(1us);
        last = rate.note(clock.monotonic(), i * 3);
    }
    EXPECT_NEAR(last, 3e6, 3e6 * 1e-6);
}

}  // namespace
}  // namespace qz::base
