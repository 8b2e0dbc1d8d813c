// The day snapshot's capture on a generated day of 300 clips (real ffmpeg renders with a start
// timecode) and 150 broadcast WAVs with scene and take lines, beside a shell loop running
// ffprobe over the same files one after another, as a user would script it. Targets: capture at
// least twice as fast as the loop; a second capture in the same process (kept answers) starts no
// ffprobe.

#include "qz_dailies_node/analysis/corpus.hpp"

#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "tests/support/wav.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace pc = qz::node::precheck;
using namespace std::chrono_literals;

constexpr int CLIPS = 300;
constexpr int WAVS = 150;

struct Day {
    fs::path root;
    fs::path folder;
    std::vector<fs::path> files;
    fs::path ffprobe;

    Day() {
        root = fs::temp_directory_path() / fmt::format("qz-corpus-bench-{}", ::getpid());
        folder = root / "DAY 03";
        fs::create_directories(folder);
        const auto ffmpeg = qz::base::find_program("ffmpeg");
        const auto probe = qz::base::find_program("ffprobe");
        if (!ffmpeg || !probe) throw std::runtime_error("ffmpeg and ffprobe are needed");
        ffprobe = *probe;
        // Clips a minute apart from 08:00, two seconds each; cameras A and B on two cards each.
        std::vector<fs::path> video;
        for (int i = 0; i < CLIPS; ++i) {
            const char camera = i % 2 ? 'B' : 'A';
            video.push_back(folder / fmt::format("OCF/CAM_{}/{}{:03d}/{}_{:04d}C{:03d}_x.mov", camera, camera,
                                                 1 + i / 150, camera, 1 + i / 150, i));
        }
        std::atomic<int> next{0};
        {
            std::vector<std::jthread> pool;
            for (int t = 0; t < 8; ++t)
                pool.emplace_back([&] {
                    for (int i = next++; i < CLIPS; i = next++) {
                        const int at = 8 * 3600 + i * 60;
                        fs::create_directories(video[i].parent_path());
                        const auto r = qz::base::run_process(
                            {ffmpeg->string(), "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=24",
                             "-frames:v", "48", "-c:v", "mpeg4", "-timecode",
                             fmt::format("{:02d}:{:02d}:{:02d}:00", at / 3600, at / 60 % 60, at % 60),
                             video[i].string()},
                            {.timeout = 60s});
                        if (r.exit_code != 0) std::abort();
                    }
                });
        }
        files = video;
        // One WAV over each pair of clips (sparse files: only the headers take space).
        for (int j = 0; j < WAVS; ++j) {
            const int at = 8 * 3600 + 2 * j * 60 - 2;
            files.push_back(qz::test::write_wav(
                folder / fmt::format("SOUND/T{:03d}.WAV", j),
                {.bext = qz::test::Bext{.description = qz::test::bext_description(std::to_string(j), "1"),
                                        .origination_date = "2025-03-14",
                                        .time_reference = static_cast<std::uint64_t>(at) * 48000},
                 .seconds = 70}));
        }
    }
    ~Day() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Day& day() {
    static Day d;
    return d;
}

void BM_Capture(benchmark::State& state) {
    Day& d = day();
    std::size_t clips = 0;
    for (auto _ : state) {
        pc::clear_probe_cache();
        clips = qz::node::corpus::capture({d.folder})["clips"].size();
    }
    state.counters["files"] = static_cast<double>(d.files.size());
    state.counters["clips"] = static_cast<double>(clips);
    state.counters["files_per_s"] = benchmark::Counter(
        static_cast<double>(d.files.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Capture)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ffprobe starts of a first and a second capture, counted by a prober first on the search path
// that records each start and hands over to ffprobe.
void BM_CaptureStarts(benchmark::State& state) {
    Day& d = day();
    const fs::path counter = d.root / "starts.log";
    const fs::path bin = d.root / "bin";
    fs::create_directories(bin);
    qz::base::write_file_atomic(bin / "ffprobe", "#!/bin/sh\necho run >> '" + counter.string() + "'\nexec '" +
                                                     d.ffprobe.string() + "' \"$@\"\n");
    fs::permissions(bin / "ffprobe", fs::perms::owner_all);
    const auto count = [&] {
        std::error_code ec;
        return fs::exists(counter, ec) ? qz::base::split_lines(qz::base::read_file(counter)).size() : 0;
    };
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    std::size_t first = 0, second = 0;
    bool same = false;
    for (auto _ : state) {
        fs::remove(counter);
        pc::clear_probe_cache();
        const auto a = qz::node::corpus::capture({d.folder});
        first = count();
        const auto b = qz::node::corpus::capture({d.folder});
        second = count() - first;
        same = a == b;
    }
    ::setenv("PATH", path.c_str(), 1);
    state.counters["starts_first"] = static_cast<double>(first);
    state.counters["starts_second"] = static_cast<double>(second);
    state.counters["same_snapshot"] = same ? 1 : 0;
}
BENCHMARK(BM_CaptureStarts)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A second capture in the same process, its probes answered from what was kept.
void BM_CaptureAgain(benchmark::State& state) {
    Day& d = day();
    pc::clear_probe_cache();
    qz::node::corpus::capture({d.folder});
    for (auto _ : state) benchmark::DoNotOptimize(qz::node::corpus::capture({d.folder}));
}
BENCHMARK(BM_CaptureAgain)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same files probed by a shell loop, one ffprobe after another.
void BM_ShellLoopFfprobe(benchmark::State& state) {
    Day& d = day();
    std::string script = "for f in \"$@\"; do '" + d.ffprobe.string() +
                         "' -v quiet -print_format json -show_format -show_streams \"$f\" > /dev/null; done\n";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    for (const auto& f : d.files) argv.push_back(f.string());
    for (auto _ : state) {
        const auto r = qz::base::run_process(argv, {.timeout = 900s});
        if (r.exit_code != 0) state.SkipWithError("the loop failed");
    }
    state.counters["files_per_s"] = benchmark::Counter(
        static_cast<double>(d.files.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShellLoopFfprobe)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
