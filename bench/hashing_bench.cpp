// Throughput of file_hashes on a file in the page cache (QZ_BENCH_FILE, else a 256 MiB file
// written to the temporary folder), one digest at a time and the three a card usually asks for.

#include "qz_uploader/hashing.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The lambda runs once, on the first call, so every benchmark hashes the same file and the
// returned reference stays valid until exit. A path from QZ_BENCH_FILE is taken as it is, and its
// size is read later by hash_file.
const fs::path& bench_file() {
    static const fs::path path = [] {
        if (const char* given = std::getenv("QZ_BENCH_FILE")) return fs::path(given);
        const fs::path p = fs::temp_directory_path() / "qz-hashing-bench.bin";
        constexpr std::size_t size = 256u << 20;
        // An earlier run's file is reused on its size alone, so one cut short is written again.
        if (!fs::exists(p) || fs::file_size(p) != size) {
            // The fixed seed gives the same bytes on every machine.
            std::mt19937_64 rng(1);
            // 131,072 words of 8 bytes make a 1 MiB block, so 256 rounds land exactly on the 256
            // MiB that the size check expects.
            std::vector<std::uint64_t> block(1 << 17);
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            for (std::size_t done = 0; done < size; done += block.size() * 8) {
                for (auto& v : block) v = rng();
                out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
            }
        }
        return p;
    }();
    return path;
}

void hash_file(benchmark::State& state, std::vector<std::string> algos) {
    const auto& path = bench_file();
    const auto size = static_cast<std::int64_t>(fs::file_size(path));
    qz::uploader::hashing::file_hashes(path, {});  // into the page cache
    for (auto _ : state) benchmark::DoNotOptimize(qz::uploader::hashing::file_hashes(path, algos));
    // Bytes over all iterations, which the library divides by wall time because each registration
    // below sets UseRealTime.
    state.SetBytesProcessed(state.iterations() * size);
}

}  // namespace

// With no digest asked for, this is the cost of the read alone, the ceiling for the rates below.
BENCHMARK_CAPTURE(hash_file, read_only, std::vector<std::string>{})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(hash_file, xxh64, std::vector<std::string>{"xxh64"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(hash_file, xxh3, std::vector<std::string>{"xxh3"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(hash_file, xxh128, std::vector<std::string>{"xxh128"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(hash_file, md5, std::vector<std::string>{"md5"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(hash_file, sha1, std::vector<std::string>{"sha1"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(hash_file, sha256, std::vector<std::string>{"sha256"})->Unit(benchmark::kMillisecond)->UseRealTime();
// Three digests from one call, to set against the sum of their separate times.
BENCHMARK_CAPTURE(hash_file, xxh64_md5_sha1, std::vector<std::string>{"xxh64", "md5", "sha1"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
