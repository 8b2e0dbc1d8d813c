// The daily order's merges over a day of 1,000 ARRI clips: sparse 9 MiB MXF files whose header
// carries the camera's metadata, in the page cache. metadata() reads up to 8 MiB of every clip's
// header, and luts() reads them again (a scene may pick a clip's LUT). Beside them, the read
// floor: head -c 8388608 over the same files in one process, output thrown away.
//
// Targets: each call at most 1.3 times the floor; every header read once per call, counted as
// the bytes this process read (/proc/self/io rchar) over 1,000 × 8 MiB.

#include "qz_dailies_node/analysis/order.hpp"

#include "base/process.hpp"
#include "tests/support/mxf.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace order = qz::node::order;
using namespace std::chrono_literals;

constexpr int CLIPS = 1000;
constexpr std::uintmax_t FILE_SIZE = 9ull << 20;
constexpr double HEADER = 8 << 20;

// Bytes this process has read so far, page cache included.
double bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    throw std::runtime_error("no /proc/self/io");
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Day {
    fs::path root;
    order::DailyOrder order;
    std::vector<fs::path> clips;
    fs::path head;

    Day() {
        root = fs::temp_directory_path() / fmt::format("qz-order-bench-{}", ::getpid());
        const auto found = qz::base::find_program("head");
        if (!found) throw std::runtime_error("head is needed");
        head = *found;
        for (int i = 0; i < CLIPS; ++i) {
            const int card = 1 + i / 100;
            const fs::path clip =
                root / fmt::format("OCF/A{:03d}/A_{:04d}C{:03d}_250314XY.mxf", card, card, i % 100 + 1);
            qz::test::MxfFixture fixture;
            fixture.stored_width = 4608;
            fixture.stored_height = 3164;
            fixture.picture_coding_ul = qz::test::arriraw_coding_ul();
            fixture.essence_container_ul = qz::test::arriraw_container_ul();
            fixture.arri_json =
                fmt::format(R"({{"cameraModel": "ALEXA 35", "reelName": "A{:03d}", "scene": "{}", "take": "{}", )"
                            R"("lensModel": "Signature Prime 47", "production": "Bench"}})",
                            card, 1 + i / 20, 1 + i % 20);
            fs::create_directories(clip.parent_path());
            {
                std::ofstream out(clip, std::ios::binary);
                out << qz::test::mxf_bytes(fixture);
            }
            fs::resize_file(clip, FILE_SIZE);  // the rest is a hole: no disk space, zeros when read
            clips.push_back(clip);
        }
        // A project LUT, scene LUTs for half the scenes and two clip LUTs.
        std::ofstream(root / "show.cube") << "LUT_3D_SIZE 2\n";
        fs::create_directories(root / "luts");
        for (int scene = 1; scene <= 50; scene += 2) std::ofstream(root / fmt::format("luts/{}.cube", scene)) << "x";
        std::ofstream(root / "luts/A_0001C001.cube") << "x";
        std::ofstream(root / "luts/A_0002C050.cube") << "x";

        order.project = "Bench";
        order.shoot_day = "DAY 01";
        order.ocf_dir = root / "OCF";
        order.lut = root / "show.cube";
        order.lut_dir = root / "luts";
        run_head();  // into the page cache
    }
    ~Day() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void run_head() const {
        std::vector<std::string> argv = {head.string(), "-q", "-c", "8388608"};
        for (const auto& clip : clips) argv.push_back(clip.string());
        qz::base::BackgroundProcess child(argv, {.timeout = 600s});
        while (!child.wait(100ms)) {
        }
    }
};

Day& day() {
    static Day d;
    return d;
}

double& floor_seconds() {
    static double s = 0;
    return s;
}

void BM_HeadFloor(benchmark::State& state) {
    Day& d = day();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        d.run_head();
        total += seconds_since(start);
    }
    floor_seconds() = total / static_cast<double>(state.iterations());
    state.counters["clips"] = CLIPS;
    state.counters["s_per_call"] = floor_seconds();
}
BENCHMARK(BM_HeadFloor)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MetadataThenLuts(benchmark::State& state) {
    Day& d = day();
    double metadata_s = 0, luts_s = 0, metadata_reads = 0, luts_reads = 0;
    std::size_t rows = 0, luts = 0;
    for (auto _ : state) {
        double before = bytes_read();
        auto start = std::chrono::steady_clock::now();
        const order::MetadataRows meta = d.order.metadata();
        metadata_s += seconds_since(start);
        double after = bytes_read();
        metadata_reads += (after - before) / (HEADER * CLIPS);
        before = after;
        start = std::chrono::steady_clock::now();
        const order::LutMap map = d.order.luts();
        luts_s += seconds_since(start);
        luts_reads += (bytes_read() - before) / (HEADER * CLIPS);
        rows = meta.size();
        luts = map.size();
        benchmark::DoNotOptimize(rows);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["luts"] = static_cast<double>(luts);
    state.counters["metadata_s"] = metadata_s / n;
    state.counters["luts_s"] = luts_s / n;
    state.counters["metadata_reads_per_header"] = metadata_reads / n;
    state.counters["luts_reads_per_header"] = luts_reads / n;
    if (floor_seconds() > 0) {
        state.counters["metadata_x_floor"] = metadata_s / n / floor_seconds();
        state.counters["luts_x_floor"] = luts_s / n / floor_seconds();
    }
}
BENCHMARK(BM_MetadataThenLuts)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
