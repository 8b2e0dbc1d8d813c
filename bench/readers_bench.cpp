// The readers of outside text over inputs of many entries: one agent line (a JSON object) of N
// members, an MHL v1 of N files, an ALE of N columns. Each must be linear in its size: the time
// of 100,000 entries is about ten times that of 10,000 (the order-keeping JSON map once made it
// a hundred). Compare the two sizes of each: the ratio is what counts, not the machine's speed.
// The set's tables of a million rows (a metadata CSV and an ALE of 21 MB each) are measured in
// memory instead: the peak resident size while one is read and held, against the file's size
// (counters peak_MB and per_file_byte; the target is under 4). Run each alone, as below, so no
// earlier benchmark's memory is counted:
//
//   build/bench/readers_bench --benchmark_filter=BM_MetadataCsvRows
//   build/bench/readers_bench --benchmark_filter=BM_AleRows
//
// Likewise the agent's wire over lines of 10 MB and 100 MB (the second past the wire's limit of
// 16 MiB, dropped as it comes), cut into lines alone and read by a whole agent over a pipe: the
// line buffer was once searched from its start after every read, 15.7 s for 100 MB.
//
//   build/bench/readers_bench

#include "base/file.hpp"
#include "base/json.hpp"
#include "protocol/agent_protocol.hpp"
#include "qz_core/agent.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_uploader/mhl.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace fs = std::filesystem;
using qz::base::Json;

// A folder of its own under the temporary folder, removed at the end.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "qz-readers-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void BM_JsonObjectMembers(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    std::string line = R"({"cmd": "ping")";
    for (int i = 0; i < n; ++i) line += fmt::format(R"(, "k{}": {})", i, i);
    line += "}";
    for (auto _ : state) {
        Json j = qz::base::parse_json(line);
        benchmark::DoNotOptimize(j);
    }
    state.counters["bytes"] = static_cast<double>(line.size());
}
// 1,000,000 members: about the 10 MB the agent's wire allows a line, to be read well under a second.
BENCHMARK(BM_JsonObjectMembers)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The same line through the library's own parser into its order-keeping map, as every line
// was read before: each member is looked up among all before it.
void BM_JsonObjectMembersLibraryParse(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    std::string line = R"({"cmd": "ping")";
    for (int i = 0; i < n; ++i) line += fmt::format(R"(, "k{}": {})", i, i);
    line += "}";
    for (auto _ : state) {
        Json j = Json::parse(line);
        benchmark::DoNotOptimize(j);
    }
}
BENCHMARK(BM_JsonObjectMembersLibraryParse)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_MhlV1Entries(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    Scratch scratch;
    const fs::path card = scratch.path() / "A001";
    fs::create_directories(card);
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n";
    for (int i = 0; i < n; ++i)
        body += fmt::format(
            "  <hash><file>A001C{:06}.mov</file><size>{}</size><xxhash64be>{:016x}</xxhash64be>"
            "<hashdate>2026-01-01T10:00:00Z</hashdate></hash>\n",
            i, 1000 + i, 0x9e3779b97f4a7c15ull * static_cast<unsigned>(i + 1));
    body += "</hashlist>\n";
    const fs::path mhl = card / "A001.mhl";
    int round = 0;
    for (auto _ : state) {
        // The reader keeps what it read of a file it has seen: each round's file differs.
        state.PauseTiming();
        qz::base::write_file_atomic(mhl, body + fmt::format("<!-- {} -->\n", ++round));
        state.ResumeTiming();
        const auto manifest = qz::uploader::mhl::parse_mhl_v1(mhl);
        benchmark::DoNotOptimize(manifest.entries.data());
        if (manifest.entries.size() != static_cast<std::size_t>(n)) state.SkipWithError("entries lost");
    }
    state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_MhlV1Entries)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_AleColumns(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    Scratch scratch;
    std::string columns = "Name", cells = "A001C001";
    for (int i = 0; i < n; ++i) {
        columns += fmt::format("\tColumn{}", i);
        cells += fmt::format("\tv{}", i);
    }
    const std::string text = "Heading\r\nFIELD_DELIM\tTABS\r\nFPS\t24\r\n\r\nColumn\r\n" + columns +
                             "\r\n\r\nData\r\n" + cells + "\r\n" + cells + "\r\n";
    const fs::path ale = scratch.path() / "day.ale";
    qz::base::write_file_atomic(ale, text);
    for (auto _ : state) {
        const auto parsed = qz::node::order::parse_ale(ale);
        benchmark::DoNotOptimize(parsed.rows.size());
        if (parsed.columns.size() != static_cast<std::size_t>(n) + 1) state.SkipWithError("columns lost");
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_AleColumns)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The resident set's peak since the last reset_peak_rss, in bytes (VmHWM of /proc/self/status).
std::size_t peak_rss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// Starts counting the peak afresh from the resident size of now.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A table of n rows of about 21 bytes each ("A001C000001.mov,12,3"), cells joined by `sep`.
std::string table_rows(int n, char sep) {
    std::string out;
    out.reserve(static_cast<std::size_t>(n) * 22);
    for (int i = 0; i < n; ++i) out += fmt::format("A001C{:06}.mov{}{}{}{}\n", i, sep, i % 100, sep, i % 10);
    return out;
}

// Reads the file with `read` once per round, keeping what it gives until the peak is taken.
template <typename Read>
void measure_table(benchmark::State& state, const fs::path& file, Read read) {
    const auto bytes = static_cast<double>(fs::file_size(file));
    double peak = 0;
    for (auto _ : state) {
        reset_peak_rss();
        const auto rows = read(file);
        peak = std::max(peak, static_cast<double>(peak_rss()));
        if (rows.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("rows lost");
    }
    state.counters["file_MB"] = bytes / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["per_file_byte"] = peak / bytes;
}

void BM_MetadataCsvRows(benchmark::State& state) {
    Scratch scratch;
    const fs::path csv = scratch.path() / "meta.csv";
    qz::base::write_file_atomic(csv, "Name,Scene,Take\n" + table_rows(static_cast<int>(state.range(0)), ','));
    measure_table(state, csv, [](const fs::path& f) { return qz::node::order::parse_metadata_csv(f); });
}
BENCHMARK(BM_MetadataCsvRows)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AleRows(benchmark::State& state) {
    Scratch scratch;
    const fs::path ale = scratch.path() / "day.ale";
    qz::base::write_file_atomic(ale, "Heading\nFIELD_DELIM\tTABS\nFPS\t24\n\nColumn\nName\tScene\tTake\n\nData\n" +
                                         table_rows(static_cast<int>(state.range(0)), '\t'));
    // As the order reads it: the rows by clip name.
    measure_table(state, ale, [](const fs::path& f) { return qz::node::order::parse_ale(f).by_name(); });
}
BENCHMARK(BM_AleRows)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One line of about `mb` MB, and rows of 100,000 columns up to about `mb` MB, in a metadata CSV
// and an ALE: both once took time quadratic in the line's length (the piece reader looked over
// the whole pending line for each piece read) and five to six times the file's memory. Time and
// peak against the file's size, each alone so that no earlier row's memory is counted (the
// target is under 4):
//
//   for b in {MetadataCsv,Ale}LongLine/{50,200} {MetadataCsv,Ale}Wide/{50,200}/{0,1}; do
//     build/bench/readers_bench --benchmark_filter="BM_$b/"; done
constexpr int COLUMNS = 100000;

// A row of the 100,000 columns: short cells, as a table of flags or counts has them, or empty
// ones (a row of separators, where the table's own bookkeeping is all there is).
std::string wide_row(const std::string& name, char sep, bool empty) {
    std::string row = name;
    row.reserve(static_cast<std::size_t>(COLUMNS) * 3);
    for (int i = 1; i < COLUMNS; ++i) {
        row += sep;
        if (empty) continue;
        row += static_cast<char>('0' + i % 10);
        if (i % 3 == 0) row += 'x';
    }
    row += '\n';
    return row;
}

std::string wide_header(char sep) {
    std::string header = "Name";
    for (int i = 1; i < COLUMNS; ++i) header += fmt::format("{}C{}", sep, i);
    return header + '\n';
}

// Rows up to `bytes` of text; gives their number.
int wide_rows(std::string& text, std::size_t bytes, char sep, bool empty) {
    int rows = 0;
    while (text.size() < bytes) text += wide_row(fmt::format("A001C{:06}.mov", rows++), sep, empty);
    return rows;
}

// Reads the file once per round, keeping what it gives until the peak is taken; `rows` is what
// the reader must give back.
template <typename Read>
void measure_file(benchmark::State& state, const fs::path& file, std::size_t rows, Read read) {
    const auto bytes = static_cast<double>(fs::file_size(file));
    double peak = 0;
    for (auto _ : state) {
        reset_peak_rss();
        const auto got = read(file);
        peak = std::max(peak, static_cast<double>(peak_rss()));
        if (got.size() != rows) state.SkipWithError("rows lost");
    }
    state.counters["file_MB"] = bytes / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["per_file_byte"] = peak / bytes;
}

std::size_t megabytes(const benchmark::State& state) {
    return static_cast<std::size_t>(state.range(0)) * 1000000;
}

void BM_MetadataCsvLongLine(benchmark::State& state) {
    Scratch scratch;
    const fs::path csv = scratch.path() / "meta.csv";
    qz::base::write_file_atomic(
        csv, "Name,Scene,Notes\nA001C000001.mov,12,\"" + std::string(megabytes(state), 'n') + "\"\n");
    measure_file(state, csv, 1, [](const fs::path& f) { return qz::node::order::parse_metadata_csv(f); });
}
BENCHMARK(BM_MetadataCsvLongLine)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AleLongLine(benchmark::State& state) {
    Scratch scratch;
    const fs::path ale = scratch.path() / "day.ale";
    qz::base::write_file_atomic(ale,
                                "Heading\nFIELD_DELIM\tTABS\nFPS\t24\n\nColumn\nName\tScene\tNotes\n\nData\n"
                                "A001C000001.mov\t12\t" +
                                    std::string(megabytes(state), 'n') + "\n");
    measure_file(state, ale, 1, [](const fs::path& f) { return qz::node::order::parse_ale(f).by_name(); });
}
BENCHMARK(BM_AleLongLine)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);

// `head` and rows of the 100,000 columns up to the round's megabytes, written to `file`; gives
// the number of rows. Arguments: MB, empty cells (1) or short ones (0).
std::size_t write_wide(const fs::path& file, std::string head, char sep, const benchmark::State& state) {
    const int rows = wide_rows(head, megabytes(state), sep, state.range(1) != 0);
    qz::base::write_file_atomic(file, head);
    return static_cast<std::size_t>(rows);
}

void wide_args(benchmark::internal::Benchmark* b) {
    b->Args({50, 0})->Args({200, 0})->Args({50, 1})->Args({200, 1})->Unit(benchmark::kMillisecond)->Iterations(1);
}

void BM_MetadataCsvWide(benchmark::State& state) {
    Scratch scratch;
    const fs::path csv = scratch.path() / "meta.csv";
    const std::size_t rows = write_wide(csv, wide_header(','), ',', state);
    measure_file(state, csv, rows, [](const fs::path& f) { return qz::node::order::parse_metadata_csv(f); });
}
BENCHMARK(BM_MetadataCsvWide)->Apply(wide_args);

void BM_AleWide(benchmark::State& state) {
    Scratch scratch;
    const fs::path ale = scratch.path() / "day.ale";
    const std::size_t rows = write_wide(
        ale, "Heading\nFIELD_DELIM\tTABS\nFPS\t24\n\nColumn\n" + wide_header('\t') + "\nData\n", '\t', state);
    measure_file(state, ale, rows, [](const fs::path& f) { return qz::node::order::parse_ale(f).by_name(); });
}
BENCHMARK(BM_AleWide)->Apply(wide_args);

// The order's merge of the same CSV (`metadata`, a row per name): every name of the file gets a row
// of its own there, clip of the day or not, so it costs what a million maps cost.
void BM_OrderMetadataRows(benchmark::State& state) {
    Scratch scratch;
    const fs::path csv = scratch.path() / "meta.csv";
    qz::base::write_file_atomic(csv, "Name,Scene,Take\n" + table_rows(static_cast<int>(state.range(0)), ','));
    fs::create_directories(scratch.path() / "OCF");
    qz::node::order::DailyOrder order;
    order.shoot_day = "DAY 01";
    order.ocf_dir = scratch.path() / "OCF";
    order.metadata_csv = csv;
    measure_table(state, csv, [&](const fs::path&) { return order.metadata(); });
}
BENCHMARK(BM_OrderMetadataRows)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One line of `bytes` bytes: a ping whose id is a text of that length (valid JSON), or bytes
// that are no JSON and never end (`junk`: no newline until the input ends).
std::string wire_line(std::size_t bytes, bool junk) {
    if (junk) return std::string(bytes, 'x');
    const std::string head = R"({"cmd": "ping", "id": ")";
    const std::string tail = "\"}\n";
    return head + std::string(bytes - head.size() - tail.size(), 'i') + tail;
}

// The framing alone: the bytes in reads of 64 KiB, as the agent takes them from its input.
void BM_AgentLineReader(benchmark::State& state) {
    const std::string input = wire_line(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    std::size_t lines = 0;
    for (auto _ : state) {
        qz::agent::LineReader reader(qz::protocol::max_line_bytes);
        const qz::agent::LineReader::Handler count = [&](std::string_view line, bool) {
            benchmark::DoNotOptimize(line.data());
            ++lines;
            return true;
        };
        for (std::size_t at = 0; at < input.size(); at += 65536)
            reader.feed(std::string_view(input).substr(at, 65536), count);
        reader.finish(count);
    }
    if (lines != static_cast<std::size_t>(state.iterations())) state.SkipWithError("lines lost");
    state.SetBytesProcessed(static_cast<std::int64_t>(input.size()) * state.iterations());
}
// Arguments: bytes, junk (1: no newline, no JSON).
BENCHMARK(BM_AgentLineReader)
    ->Args({10'000'000, 0})
    ->Args({100'000'000, 0})
    ->Args({10'000'000, 1})
    ->Args({100'000'000, 1})
    ->Unit(benchmark::kMillisecond);

// A whole agent reading the line from a pipe, answering it (the 10 MB ping, echoing its id) or
// dropping it (the 100 MB one, past the limit; junk, which is no JSON), until the input ends.
void BM_AgentLineOverAPipe(benchmark::State& state) {
    const std::string input = wire_line(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        std::thread writer([&input, fd = fds[1]] {
            for (std::size_t at = 0; at < input.size();) {
                const ssize_t n = ::write(fd, input.data() + at, input.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
        std::size_t written = 0;
        qz::agent::Agent agent({.out = [&written](std::string_view line) {
            written += line.size();
            return true;
        }});
        agent.run(fds[0]);
        writer.join();
        ::close(fds[0]);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(input.size()) * state.iterations());
}
BENCHMARK(BM_AgentLineOverAPipe)
    ->Args({10'000'000, 0})
    ->Args({100'000'000, 0})
    ->Args({10'000'000, 1})
    ->Args({100'000'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
