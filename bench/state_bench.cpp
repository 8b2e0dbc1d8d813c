// Cost of the ingest state's writes: upserts of a frame-per-file card (one row per frame) at
// both sync levels, and part workers recording parts of one file at once.
//
//   build/bench/state_bench [--benchmark_filter=...]
// Runs in a folder under the system's temporary folder (set TMPDIR to measure another disk).

#include "qz_uploader/state.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <random>

namespace {

namespace fs = std::filesystem;
using qz::uploader::state::FileState;
using qz::uploader::state::Options;
using qz::uploader::state::State;

fs::path fresh_root(const char* what) {
    std::random_device rd;
    fs::path root = fs::temp_directory_path() / fmt::format("qz-bench-{}-{}", what, rd());
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

// 100,000 upserts of distinct frames of one card, each committed on its own, as the verifier
// writes them. Arg 0: the default sync level (at checkpoints); 1: a sync at every commit.
void BM_UpsertFramePerFileCard(benchmark::State& bench) {
    const bool full = bench.range(0) == 1;
    const fs::path root = fresh_root("upsert");
    {
        State st(root, Options{.sync_every_commit = full});
        std::int64_t frame = 0;
        for (auto _ : bench) {
            FileState f{.card = "A001",
                        .rel_path = fmt::format("A001_C001/A001_C001.{:07}.ari", frame),
                        .size = 12345678,
                        .key = "DAY01/A001/frames"};
            f.hash_algo = "xxh64";
            f.hash_expected = "0123456789abcdef";
            f.hash_computed = "0123456789abcdef";
            f.verified_local = true;
            f.status = qz::uploader::state::FileStatus::verified;
            st.upsert(f);
            ++frame;
        }
        bench.SetItemsProcessed(bench.iterations());
        bench.counters["db_MB"] = static_cast<double>(fs::file_size(st.path())) / 1e6;
    }
    fs::remove_all(root);
}
BENCHMARK(BM_UpsertFramePerFileCard)->Arg(0)->Iterations(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpsertFramePerFileCard)->Arg(1)->Iterations(10000)->Unit(benchmark::kMillisecond);

// Eight part workers recording the parts of one file (a 100 GB clip has about 1,500 parts of
// 64 MiB), each record a read-modify-write of the row's parts.
std::unique_ptr<State> shared_state;
fs::path shared_root;

void BM_RecordPartEightWorkers(benchmark::State& bench) {
    if (bench.thread_index() == 0) {
        shared_root = fresh_root("parts");
        shared_state = std::make_unique<State>(shared_root);
        FileState f{.card = "A001", .rel_path = "A001C001.mxf", .size = 100000000000, .key = "DAY01/A001/A001C001.mxf"};
        f.upload_id = "upload";
        shared_state->upsert(f);
    }
    int part = bench.thread_index() * 1000000;
    for (auto _ : bench) {
        shared_state->record_part("A001", "A001C001.mxf", ++part, "\"0123456789abcdef0123456789abcdef\"|AAAAAA==");
    }
    bench.SetItemsProcessed(bench.iterations());
    if (bench.thread_index() == 0) {
        shared_state.reset();
        fs::remove_all(shared_root);
    }
}
BENCHMARK(BM_RecordPartEightWorkers)->Threads(8)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
