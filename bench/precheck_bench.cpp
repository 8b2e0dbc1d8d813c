// The day pre-check on a generated day of 300 clips (real ffmpeg renders with a start
// timecode) and 150 broadcast WAVs. Targets: one ffprobe start per file across run_precheck
// and the callers' later probe_clip / probe_wav of the same files; at least 2.5 times faster
// with 4 workers than probing one file after another, with the same result. Beside it, the
// same ffprobe runs through xargs, one at a time and four at a time, as a user would script
// them.

#include "qz_dailies_node/analysis/precheck.hpp"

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
    std::vector<fs::path> video;
    std::vector<fs::path> audio;
    fs::path ffprobe;

    Day() {
        root = fs::temp_directory_path() / fmt::format("qz-precheck-bench-{}", ::getpid());
        fs::create_directories(root);
        const auto ffmpeg = qz::base::find_program("ffmpeg");
        const auto probe = qz::base::find_program("ffprobe");
        if (!ffmpeg || !probe) throw std::runtime_error("ffmpeg and ffprobe are needed");
        ffprobe = *probe;
        // Clips a minute apart from 08:00, two seconds each; cameras A and B on two cards each.
        for (int i = 0; i < CLIPS; ++i) {
            const int at = 8 * 3600 + i * 60;
            const char camera = i % 2 ? 'B' : 'A';
            video.push_back(root / fmt::format("OCF/{}{:03d}/{}_{:04d}C{:03d}_250314_{:02d}{:02d}{:02d}_x.mov", camera,
                                               1 + i / 150, camera, 1 + i / 150, i, at / 3600, at / 60 % 60, at % 60));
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
        // One WAV over each pair of clips (sparse files: only the headers take space).
        for (int j = 0; j < WAVS; ++j) {
            const int at = 8 * 3600 + 2 * j * 60 - 2;
            audio.push_back(qz::test::write_wav(
                root / fmt::format("SOUND/T{:03d}.WAV", j),
                {.bext = qz::test::Bext{.description = qz::test::bext_description(std::to_string(j), "1"),
                                        .origination_date = "2025-03-14",
                                        .time_reference = static_cast<std::uint64_t>(at) * 48000},
                 .ixml = qz::test::ixml_text(std::to_string(j), "1"),
                 .seconds = 70}));
        }
    }
    ~Day() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    std::size_t files() const { return video.size() + audio.size(); }
};

Day& day() {
    static Day d;
    return d;
}

void BM_RunPrecheck(benchmark::State& state) {
    Day& d = day();
    const int workers = static_cast<int>(state.range(0));
    std::string result;
    for (auto _ : state) {
        pc::clear_probe_cache();
        const auto p = pc::run_precheck(d.video, d.audio, 24.0, 10, d.ffprobe, std::nullopt, workers);
        result = qz::base::dump_json(p.as_dict());
    }
    static std::string sequential;
    if (workers == 1) sequential = result;
    state.counters["files"] = static_cast<double>(d.files());
    state.counters["same_as_sequential"] = sequential.empty() ? -1 : (result == sequential ? 1 : 0);
    state.counters["files_per_s"] = benchmark::Counter(
        static_cast<double>(d.files()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunPrecheck)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ffprobe starts, counted by a prober that records each start and hands over to ffprobe.
void BM_FfprobeStarts(benchmark::State& state) {
    Day& d = day();
    const fs::path counter = d.root / "starts.log";
    const fs::path prober = d.root / "bin" / "ffprobe";
    fs::create_directories(prober.parent_path());
    qz::base::write_file_atomic(
        prober, "#!/bin/sh\necho run >> '" + counter.string() + "'\nexec '" + d.ffprobe.string() + "' \"$@\"\n");
    fs::permissions(prober, fs::perms::owner_all);
    const auto count = [&] {
        std::error_code ec;
        return fs::exists(counter, ec) ? qz::base::split_lines(qz::base::read_file(counter)).size() : 0;
    };
    std::size_t after_precheck = 0, after_probes = 0;
    for (auto _ : state) {
        fs::remove(counter);
        pc::clear_probe_cache();
        const auto p = pc::run_precheck(d.video, d.audio, 24.0, 10, prober);
        after_precheck = count();
        for (const auto& v : d.video) benchmark::DoNotOptimize(pc::probe_clip(v, p.fps, prober));
        for (const auto& a : d.audio) benchmark::DoNotOptimize(pc::probe_wav(a, p.fps, prober));
        after_probes = count();
    }
    state.counters["files"] = static_cast<double>(d.files());
    state.counters["starts_run_precheck"] = static_cast<double>(after_precheck);
    state.counters["starts_with_later_probes"] = static_cast<double>(after_probes);
    state.counters["starts_per_file"] = static_cast<double>(after_probes) / static_cast<double>(d.files());
}
BENCHMARK(BM_FfprobeStarts)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same probes as a user would script them: xargs running ffprobe, -P at a time.
void BM_XargsFfprobe(benchmark::State& state) {
    Day& d = day();
    std::string list;
    for (const auto& p : d.video) list += p.string() + '\0';
    for (const auto& p : d.audio) list += p.string() + '\0';
    const auto xargs = qz::base::find_program("xargs");
    for (auto _ : state) {
        const auto r = qz::base::run_process(
            {xargs->string(), "-0", "-n1", "-P", std::to_string(state.range(0)), d.ffprobe.string(), "-v", "quiet",
             "-print_format", "json", "-show_format", "-show_streams"},
            {.timeout = 600s, .input = list});
        if (r.exit_code != 0) state.SkipWithError("xargs failed");
    }
    state.counters["files_per_s"] = benchmark::Counter(
        static_cast<double>(d.files()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_XargsFfprobe)->ArgName("P")->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
