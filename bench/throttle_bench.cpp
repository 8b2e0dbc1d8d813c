// Accuracy of the bandwidth limit on the real clock: eight part workers each asking for 5 MiB
// at a time at 20 MB/s for 30 seconds; the average granted rate must stay within 2 % of the
// limit. A second round asks for 64 MiB parts (larger than the bucket) the same way.
//
//   build/bench/throttle_bench [seconds] [rate text]

#include "qz_uploader/throttle.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using qz::uploader::throttle::parse_rate;
using qz::uploader::throttle::Throttle;

bool run(double seconds, double rate, std::int64_t request, int workers) {
    Throttle throttle(rate);
    std::atomic<std::int64_t> granted{0};
    std::atomic<bool> stop{false};
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < workers; ++i)
            threads.emplace_back([&] {
                while (!stop.load()) {
                    throttle.acquire(request);
                    granted += request;
                }
            });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double average = static_cast<double>(granted.load()) / elapsed;
    const double deviation = (average - rate) / rate * 100.0;
    fmt::print(
        "{} workers x {} bytes at {:.0f} B/s for {:.1f} s: granted {} bytes, average {:.0f} B/s ({:+.2f} %) {}\n",
        workers, request, rate, elapsed, granted.load(), average, deviation,
        std::abs(deviation) <= 2.0 ? "OK" : "OUT OF RANGE");
    return std::abs(deviation) <= 2.0;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::stod(argv[1]) : 30.0;
    const double rate = parse_rate(argc > 2 ? argv[2] : "20MB/s");
    bool ok = run(seconds, rate, 5 * 1048576, 8);
    ok = run(seconds, rate, 64 * 1048576, 8) && ok;
    return ok ? 0 : 1;
}
