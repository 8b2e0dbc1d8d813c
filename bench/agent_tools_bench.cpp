// The assistant's tools on a large generated day: 50 cards of 2,000 files, 300 clips (real
// ffmpeg renders with a start timecode), 150 broadcast WAVs, 20 camera CSVs and 20 PDFs, probed
// once (warmed up) before anything is timed. Targets: day_summary within 1.3 times `find` of
// the report names piped to `sort`; clip_detail, names_preview and delivery_check each within
// 0.2 times one `find DAY -type f` (no walk and no probe once warm). Beside them, wav_levels on
// a 3-hour 8-channel 24-bit WAV, run in a child of its own whose peak memory is reported
// (target: under 100 MiB; the whole first channel alone would be 2 GB).
//
//   agent_tools_bench                       the benchmarks
//   agent_tools_bench --levels FILE.WAV     (internal) wav_levels of the file, then its peak RSS

#include "qz_core/agent_chat.hpp"
#include "qz_dailies_node/assistant/agent_tools.hpp"
#include "qz_dailies_node/pipeline/local.hpp"

#include "base/process.hpp"
#include "tests/support/wav.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace tools = qz::node::agent_tools;
using qz::base::Json;
using namespace std::chrono_literals;

constexpr int CARDS = 50;
constexpr int FILES_PER_CARD = 2000;
constexpr int CLIPS = 300;
constexpr int WAVS = 150;
constexpr int REPORTS = 20;  // of each kind

struct Day {
    fs::path root;
    fs::path day;
    fs::path work;
    std::unique_ptr<tools::ToolContext> context;

    Day() {
        root = fs::temp_directory_path() / fmt::format("qz-agent-tools-bench-{}", ::getpid());
        day = root / "DAY05";
        work = root / "work";
        const auto ffmpeg = qz::base::find_program("ffmpeg");
        if (!ffmpeg || !qz::base::find_program("ffprobe")) throw std::runtime_error("ffmpeg and ffprobe are needed");
        // Cards of sidecar files (no media extension): what a walk has to pass over.
        for (int c = 0; c < CARDS; ++c) {
            const fs::path card = day / "OCF" / fmt::format("A{:03d}", c + 1) / "META";
            fs::create_directories(card);
            for (int f = 0; f < FILES_PER_CARD; ++f) {
                std::FILE* out = std::fopen((card / fmt::format("F{:05d}.dat", f)).c_str(), "w");
                if (out) std::fclose(out);
            }
        }
        std::atomic<int> next{0};
        {
            std::vector<std::jthread> pool;
            for (int t = 0; t < 3; ++t)
                pool.emplace_back([&] {
                    for (int i = next++; i < CLIPS; i = next++) {
                        const int at = 8 * 3600 + i * 60;
                        const fs::path clip = day / "OCF" / fmt::format("A{:03d}", i % CARDS + 1) /
                                              fmt::format("A{:03d}C{:03d}.mov", i % CARDS + 1, i);
                        const auto r = qz::base::run_process(
                            {ffmpeg->string(), "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=24",
                             "-frames:v", "24", "-c:v", "mpeg4", "-timecode",
                             fmt::format("{:02d}:{:02d}:{:02d}:00", at / 3600, at / 60 % 60, at % 60), clip.string()},
                            {.timeout = 60s});
                        if (r.exit_code != 0) std::abort();
                    }
                });
        }
        for (int j = 0; j < WAVS; ++j) {
            const int at = 8 * 3600 + 2 * j * 60 - 2;
            qz::test::write_wav(
                day / "SOUND" / fmt::format("T{:03d}.WAV", j),
                {.bext = qz::test::Bext{.description = qz::test::bext_description(std::to_string(j), "1"),
                                        .origination_date = "2025-03-14",
                                        .time_reference = static_cast<std::uint64_t>(at) * 48000},
                 .ixml = qz::test::ixml_text(std::to_string(j), "1"),
                 .seconds = 70});
        }
        fs::create_directories(day / "REPORTS");
        for (int r = 0; r < REPORTS; ++r) {
            qz::base::write_file_atomic(day / "REPORTS" / fmt::format("camera_{:02d}.csv", r),
                                        "Clip,Scene,Take\nA001C000,1,1\n");
            qz::base::write_file_atomic(day / "REPORTS" / fmt::format("notes_{:02d}.pdf", r), "%PDF-1.4\n%%EOF\n");
        }
        // The day as a local run left it, for delivery_check and the saved picks.
        const fs::path run_dir = work / "PROJ" / "DAY05";
        qz::node::local::record_run(work, "p1/DAY05", {{"day", "DAY05"}, {"day_dir", run_dir.string()}});
        fs::create_directories(run_dir / "out");
        qz::base::write_json_atomic(run_dir / "node_report.json",
                                    {{"ok", true}, {"phases", {{"resolve", {{"clips", CLIPS}, {"jobs", CLIPS}}}}}});
        Json rendered = Json::array();
        for (int i = 0; i < CLIPS; ++i) rendered.push_back(fmt::format("/out/P/DAY 05/EDITORIAL/A{:03d}.mov", i));
        qz::base::write_json_atomic(
            run_dir / "out" / "manifest.json",
            {{"renders", {{{"label", "EDITORIAL"}, {"jobs", CLIPS}}}}, {"rendered_files", rendered}});
        qz::base::write_json_atomic(run_dir / "scene_picks.json", {{"A001C000", {{"scene", "1"}, {"take", "2"}}}});

        context = std::make_unique<tools::ToolContext>(
            tools::Subject{.offloads = {day.string()}, .work_dir = work, .project_id = "p1", .day = "DAY05"},
            qz::agent::day_prober());
        // Warm: the probe and the snapshot, as the assistant panel's warm-up and a first
        // question leave them.
        context->probe();
        context->snapshot();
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

void run_tool(benchmark::State& state, const char* name, const Json& input) {
    Day& d = day();
    std::size_t chars = 0;
    for (auto _ : state) {
        const std::string out = tools::run_tool(*d.context, name, input);
        if (out.starts_with("{\"error\"")) state.SkipWithError(out.c_str());
        chars = out.size();
    }
    state.counters["bytes"] = static_cast<double>(chars);
}

void shell(benchmark::State& state, const std::string& script) {
    const auto sh = qz::base::find_program("sh");
    for (auto _ : state) {
        const auto r = qz::base::run_process({sh->string(), "-c", script}, {.timeout = 600s});
        if (r.exit_code != 0) state.SkipWithError("the shell command failed");
        benchmark::DoNotOptimize(r.out.size());
    }
}

void BM_DaySummary(benchmark::State& state) {
    run_tool(state, "day_summary", Json::object());
}
void BM_FindReportsSort(benchmark::State& state) {
    shell(state, fmt::format("find '{}' -type f \\( -name '*.csv' -o -name '*.pdf' \\) | sort", day().day.string()));
}
void BM_ClipDetail(benchmark::State& state) {
    run_tool(state, "clip_detail", {{"clip", "A010C159"}});
}
void BM_NamesPreview(benchmark::State& state) {
    run_tool(state, "names_preview", Json::object());
}
void BM_DeliveryCheck(benchmark::State& state) {
    run_tool(state, "delivery_check", Json::object());
}
void BM_FindAll(benchmark::State& state) {
    shell(state, fmt::format("find '{}' -type f", day().day.string()));
}
BENCHMARK(BM_DaySummary)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindReportsSort)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClipDetail)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NamesPreview)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeliveryCheck)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindAll)->UseRealTime()->Unit(benchmark::kMillisecond);

// wav_levels of a 3-hour 8-channel take in a child of its own, for a clean peak RSS.
void BM_WavLevelsThreeHours(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("qz-agent-levels-bench-{}", ::getpid());
    // Silence as a hole in the file: only the header takes space on disk.
    const fs::path wav =
        qz::test::write_wav(dir / "LONG.WAV", {.rf64 = true, .seconds = 3 * 3600, .channels = 8, .bits = 24});
    long peak_kib = 0;
    std::size_t levels = 0;
    for (auto _ : state) {
        const auto r = qz::base::run_process({fs::read_symlink("/proc/self/exe").string(), "--levels", wav.string()},
                                             {.timeout = 600s});
        if (r.exit_code != 0) {
            state.SkipWithError("the child failed");
            break;
        }
        std::sscanf(r.out.c_str(), "%zu %ld", &levels, &peak_kib);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.counters["levels"] = static_cast<double>(levels);
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
}
BENCHMARK(BM_WavLevelsThreeHours)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

int levels_child(const char* path) {
    tools::ToolContext ctx({.offloads = {fs::path(path).parent_path().string()}},
                           [path](const std::vector<fs::path>&, double) {
                               tools::DayProbe probe;
                               probe.wavs.push_back({.name = fs::path(path).filename().string(), .path = path});
                               return probe;
                           });
    const Json out = qz::base::parse_json(tools::run_tool(ctx, "wav_levels", {{"wav", ""}, {"step_s", 1}}));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%zu %ld\n", out.value("levels", Json::array()).size(), usage.ru_maxrss);
    return out.contains("levels") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--levels") == 0) return levels_child(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
