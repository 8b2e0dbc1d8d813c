// The agent's wire. Targets: above 5,000 ping replies per second over pipes; three threads
// emitting 300,000 events while a reader keeps up, every line parsing on its own; a scan line of
// 60,000 folders costs three times one of 20,000 (linear), not nine.

#include "qz_core/agent.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using qz::base::Json;

// Reads whole lines from a descriptor.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    bool next(std::string& line) {
        while (true) {
            const auto nl = buffer_.find('\n', start_);
            if (nl != std::string::npos) {
                line.assign(buffer_, start_, nl - start_);
                start_ = nl + 1;
                return true;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
};

// qz-uploader-core agent with pipes on standard input and output.
struct Core {
    pid_t pid = -1;
    int in = -1;
    int out = -1;

    Core() {
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from[1], 1);
        char* argv[] = {const_cast<char*>(QZ_CORE_PROGRAM), const_cast<char*>("agent"), nullptr};
        if (posix_spawn(&pid, QZ_CORE_PROGRAM, &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start " QZ_CORE_PROGRAM);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to[0]);
        ::close(from[1]);
        in = to[1];
        out = from[0];
    }
    ~Core() {
        ::close(in);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(out);
    }
    void send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::write(in, bytes.data(), bytes.size());
            if (n <= 0) throw std::runtime_error("write");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
};

void BM_PingRoundTrip(benchmark::State& state) {
    Core core;
    LineReader reader(core.out);
    std::string line;
    if (!reader.next(line)) throw std::runtime_error("no ready");
    long long id = 0;
    for (auto _ : state) {
        core.send(R"({"cmd": "ping", "id": )" + std::to_string(++id) + "}\n");
        if (!reader.next(line)) throw std::runtime_error("no reply");
        benchmark::DoNotOptimize(line);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("replies");
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime()->MinTime(2.0);

// Commands sent in batches of 500 before the replies are read (fits the pipe buffers).
void BM_PingPipelined(benchmark::State& state) {
    Core core;
    LineReader reader(core.out);
    std::string line;
    if (!reader.next(line)) throw std::runtime_error("no ready");
    std::string batch;
    for (int i = 0; i < 500; ++i) batch += R"({"cmd": "ping", "id": )" + std::to_string(i) + "}\n";
    for (auto _ : state) {
        core.send(batch);
        for (int i = 0; i < 500; ++i)
            if (!reader.next(line)) throw std::runtime_error("no reply");
    }
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_PingPipelined)->UseRealTime()->MinTime(2.0);

// One `scan` line naming N folders that do not exist, answered over the pipes: the cost per
// folder must not grow with N (compare the 20,000 and 60,000 rows; their time per item is the
// ratio to read, about 1).
void BM_ScanManyOffloads(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    Core core;
    LineReader reader(core.out);
    std::string line;
    if (!reader.next(line)) throw std::runtime_error("no ready");
    Json offloads = Json::array();
    for (int i = 0; i < n; ++i) offloads.push_back("/nonexistent/qz-bench/DAY_" + std::to_string(i));
    const std::string command = qz::base::dump_json(Json{{"cmd", "scan"}, {"id", 1}, {"offloads", offloads}}) + "\n";
    for (auto _ : state) {
        core.send(command);
        if (!reader.next(line)) throw std::runtime_error("no reply");
        if (line.find("\"ok\": true") == std::string::npos)
            throw std::runtime_error("scan failed: " + line.substr(0, 200));
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetLabel(std::to_string(command.size() >> 10) + " KiB line");
}
BENCHMARK(BM_ScanManyOffloads)->Arg(20000)->Arg(60000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Three threads emit 100,000 events each into a pipe; a reader parses every line and counts
// those that do not parse or do not come in their thread's order.
void BM_EmitThreeThreads(benchmark::State& state) {
    constexpr int kThreads = 3, kEach = 100000;
    long long bad = 0, lines = 0;
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::thread reader([&, fd = fds[0]] {
            LineReader lr(fd);
            std::string line;
            std::vector<long long> next(kThreads, 0);
            while (lr.next(line)) {
                ++lines;
                try {
                    const Json e = qz::base::parse_json(line);
                    const int t = std::stoi(e.at("watch").get<std::string>());
                    if (e.at("done").get<long long>() != next.at(t)++) ++bad;
                } catch (const std::exception&) {
                    ++bad;
                }
            }
        });
        {
            qz::agent::Agent agent({.out = qz::agent::fd_writer(fds[1])});
            std::vector<std::jthread> workers;
            for (int t = 0; t < kThreads; ++t)
                workers.emplace_back([&agent, t] {
                    for (int i = 0; i < kEach; ++i)
                        agent.emit(qz::agent::make_event("progress", {{"watch", std::to_string(t)},
                                                                      {"card", "A001"},
                                                                      {"done", i},
                                                                      {"total", 2 * kEach},
                                                                      {"rate", 1.5e8}}));
                });
        }
        ::close(fds[1]);
        reader.join();
        ::close(fds[0]);
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kEach);
    state.counters["lines"] = static_cast<double>(lines) / static_cast<double>(state.iterations());
    state.counters["bad_lines"] = static_cast<double>(bad);
}
BENCHMARK(BM_EmitThreeThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
