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

TEST(RecentRate, TheShownRateLeavesTheLeadOutAndWaitsThreeSeconds) {
    // A sender whose allowance lets 2000 go at once, then 1000 a second in steps of 100: no
    // figure before three seconds, then the steady rate (the burst of the first second left
    // out), over the last five seconds once that much has passed; a stall of a second between
    // two files lowers it by its share of the window, never to nothing.
    test::FakeClock clock;
    RecentRate rate(SHOWN_RATE);
    rate.restart(clock.monotonic(), 0);
    std::uint64_t count = 2000;
    clock.advance(100ms);
    EXPECT_EQ(rate.note(clock.monotonic(), count), 0.0);
    for (int step = 2; step <= 100; ++step) {
        clock.advance(100ms);
        const double seconds = step / 10.0;
        // Nothing goes out between 6 and 7 s (a part being read, the next file opened).
        if (seconds > 6.0 && seconds <= 7.0) {
            const double shown = rate.note(clock.monotonic(), count);
            EXPECT_GE(shown, 1000.0 * 0.75) << seconds;
            continue;
        }
        count += 100;
        const double shown = rate.note(clock.monotonic(), count);
        SCOPED_TRACE(seconds);
        if (seconds < 3.0)
            EXPECT_EQ(shown, 0.0);
        else if (seconds <= 6.0)
            EXPECT_NEAR(shown, 1000.0, 1e-6);
        else if (seconds > 12.0)
            EXPECT_NEAR(shown, 1000.0, 1e-6) << "the stall is out of the window";
    }
}

TEST(RecentRate, APauseBetweenBodiesIsLeftOutOfTheTime) {
    // 1000 a second in steps of 100 for six seconds; then nothing goes out for ten seconds (an
    // upload being completed, the next file opened), told as a pause; then 1000 a second again.
    // The rate stays that of the sending on either side, never the pause's share of the window
    // (within the one step whose start the pause hides: 2 % of the 50 in the window).
    test::FakeClock clock;
    RecentRate rate(SHOWN_RATE);
    rate.restart(clock.monotonic(), 0);
    std::uint64_t count = 0;
    const auto step = [&] {
        clock.advance(100ms);
        count += 100;
        return rate.note(clock.monotonic(), count);
    };
    double shown = 0;
    for (int i = 0; i < 60; ++i) shown = step();
    EXPECT_NEAR(shown, 1000.0, 1e-6);
    rate.pause(clock.monotonic());
    clock.advance(10s);
    for (int i = 1; i <= 60; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(step(), 1000.0, i <= 50 ? 21.0 : 1e-6);
    }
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
