// The node's command line in process: the transfer meter's line and pace, and the program's
// name that selects it.
#include "qz_core/node_cli.hpp"

#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qz::node_cli {
namespace {

using namespace std::chrono_literals;

TEST(Meter, Line) {
    struct Case {
        const char* name;
        std::uint64_t bytes;
        double seconds;
        const char* line;
    };
    // Units are decimal and rounded to the printed digits: 5'000'000 bytes are 0.005 GB, shown as
    // 0.01, and 1'234'567'890 bytes over 10 s are 123.46 MB/s, shown as 123.5. Zero seconds must
    // give a rate of 0.0, not a division by zero.
    const std::vector<Case> cases = {
        {"nothing yet", 0, 0.0, "\r      0.00 GB     0.0 MB/s   "},
        {"no time yet", 5'000'000, 0.0, "\r      0.01 GB     0.0 MB/s   "},
        {"decimal units", 1'234'567'890, 10.0, "\r      1.23 GB   123.5 MB/s   "},
        {"wider than its field", 123'456'000'000'000, 1.0, "\r  123456.00 GB  123456000.0 MB/s   "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Meter::render(c.bytes, c.seconds), c.line);
    }
}

TEST(Meter, RedrawsAtMostOnceASecondAndEndsItsLine) {
    test::FakeClock clock;
    std::vector<std::string> drawn;
    Meter meter([&](std::string_view s) { drawn.emplace_back(s); }, clock);
    meter.line();
    EXPECT_TRUE(drawn.empty()) << "nothing drawn, no line to end";

    // The first count is drawn at once, with no time elapsed and so no rate.
    meter.add(1'000'000);
    clock.advance(500ms);
    meter.add(1'000'000);
    clock.advance(500ms);
    // Exactly one second after the first redraw is enough for the next. It carries the running
    // total, 1 + 1 + 2 MB, so the count that came too soon at 0.5 s is not lost.
    meter.add(2'000'000);
    EXPECT_EQ(drawn, (std::vector<std::string>{Meter::render(1'000'000, 0.0), Meter::render(4'000'000, 1.0)}));
    EXPECT_EQ(meter.bytes(), 4'000'000u);
    meter.line();
    EXPECT_EQ(drawn.back(), "\n");
}

TEST(Meter, WorkQuickerThanItsPaceEndsOnItsLastFigures) {
    test::FakeClock clock;
    std::vector<std::string> drawn;
    Meter meter([&](std::string_view s) { drawn.emplace_back(s); }, clock);
    meter.add(8'388'608);
    clock.advance(300ms);
    meter.add(191'611'392);  // 200 MB in all, well inside the second
    // The second count came 0.3 s after the first redraw and is still undrawn, so ending the line
    // draws it before the newline: 200 MB / 0.3 s = 666.7 MB/s.
    meter.line();
    EXPECT_EQ(drawn, (std::vector<std::string>{Meter::render(8'388'608, 0.0), Meter::render(200'000'000, 0.3), "\n"}));
    EXPECT_EQ(drawn[1], "\r      0.20 GB   666.7 MB/s   ");
}

TEST(Meter, CountsEveryByteFromManyThreads) {
    Meter meter([](std::string_view) {});
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < 10'000; ++i) meter.add(3);
        });
    // Destroying a jthread joins it, so every add has finished before the total is read.
    workers.clear();
    EXPECT_EQ(meter.bytes(), 8u * 10'000u * 3u);
}

TEST(NodeProgram, ChosenByTheProgramsName) {
    EXPECT_TRUE(is_node_program("qz-dailies-node"));
    EXPECT_TRUE(is_node_program("/opt/QZ-Ferrix/Resources/core/qz-dailies-node"));
    EXPECT_FALSE(is_node_program("/opt/QZ-Ferrix/Resources/core/qz-uploader-core"));
    EXPECT_FALSE(is_node_program("qz-uploader"));
    // Only the last path component decides; a folder of that name does not.
    EXPECT_FALSE(is_node_program("/tmp/qz-dailies-node/qz-uploader-core"));
    EXPECT_FALSE(is_node_program(""));
}

}  // namespace
}  // namespace qz::node_cli
