// Idle passes of the agent's upload loop: 16 watches, each over a generated day of 50 cards of
// 200 files and 5,000 loose files, everything already uploaded, beside `find -type f` over
// the same trees. Targets: a pass under 1 s, and no write to any state store.
//
//   build/bench/queue_bench [folder]   (the days are generated under it when absent)

#include "qz_core/agent_queue.hpp"
#include "qz_core/core.hpp"
#include "qz_uploader/state.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qz::base::Json;
using Clock = std::chrono::steady_clock;

// A day already marked as generated is reused whatever these values are, so after changing a count
// or size, delete the old folder or the run measures the old trees under the new numbers.
// FILES_PER_CARD includes the card's manifest: 199 clips and one .mhl.
constexpr int WATCHES = 16;
constexpr int CARDS = 50;
constexpr int FILES_PER_CARD = 200;
constexpr int LOOSE = 5000;
constexpr int PASSES = 5;

void write(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Two hours back is well past the settle value of 60 that main gives each watch, so the file
// doesn't look freshly written.
void age(const fs::path& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
}

// One day as the offload tool leaves it, then recorded as uploaded: every card "done", every
// loose file "done" at its size under the materials pseudo-card.
void generate(const fs::path& day) {
    fs::create_directories(day);
    qz::uploader::state::State state(day);
    for (int c = 0; c < CARDS; ++c) {
        // Cards go round four letters: c = 5 gives B002 under CAM_B, and the last, c = 49, gives
        // B013.
        const std::string name = fmt::format("{}{:03}", static_cast<char>('A' + c % 4), c / 4 + 1);
        const fs::path card = day / fmt::format("CAM_{}", static_cast<char>('A' + c % 4)) / name;
        fs::create_directories(card / "clip");
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n";
        // The clips are empty on disk although the manifest gives each 12,000,000 bytes, and the
        // hash is just the index in hex. The day stands on the state rows saying "done", not on
        // the content matching.
        for (int f = 0; f < FILES_PER_CARD - 1; ++f) {
            const std::string rel = fmt::format("clip/{}_C001.{:07}.ari", name, f);
            write(card / rel, "");
            xml += fmt::format("  <hash><file>{}</file><size>12000000</size><xxhash64be>{:016x}</xxhash64be></hash>\n",
                               rel, f);
        }
        write(card / (name + ".mhl"), xml + "</hashlist>\n");
        // Must follow the write, which sets the modification time to now.
        age(card / (name + ".mhl"));
        state.set_card(name, qz::uploader::state::CardStatus::done);
    }
    const char* kinds[] = {"SOUND/day_{:04}.wav", "LUT/look_{:04}.cube", "CDL/grade_{:04}.cdl", "META/notes_{:04}.txt"};
    for (const auto* k : kinds) fs::create_directories(day / fs::path(k).parent_path());
    for (int i = 0; i < LOOSE; ++i) {
        // The pattern is picked at run time, so it needs fmt::runtime to pass the compile-time
        // format check. i = 5 gives LUT/look_0005.cube; each kind gets 1,250 files.
        const std::string rel = fmt::format(fmt::runtime(kinds[i % 4]), i);
        write(day / rel, "RIFF");
        age(day / rel);
        // The size of 4 is the length of the "RIFF" written above; change both together.
        qz::uploader::state::FileState row{
            .card = "_materiales", .rel_path = rel, .size = 4, .status = qz::uploader::state::FileStatus::done};
        state.upsert(row);
    }
    state.set_card("_materiales", qz::uploader::state::CardStatus::done);
    // Written last, so a generation cut short leaves no marker and main clears and rebuilds that
    // day.
    write(day / ".generated", "");
}

// Holds the loop after each pass and tells when the next one has ended.
class PassTimer final : public qz::base::Sleeper {
public:
    // The requested duration is ignored: each call counts as the end of a pass and blocks until
    // next_pass releases it. The result is the predicate's value, so true means released and false
    // means stop was requested first.
    bool sleep_for(std::chrono::microseconds, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        ended_.push_back(Clock::now());
        const auto mine = ended_.size();
        cv_.notify_all();
        return cv_.wait(lock, stop, [&] { return released_ >= mine; });
    }
    // Lets the current wait go and gives the length of the pass that follows.
    double next_pass() {
        // Expects the loop to be held already, hence wait_first before the first call. With two
        // passes ended, released_ becomes 2, which frees the second wait, and the call returns
        // once a third end is recorded. The lock is held until the wait, so the loop can't move on
        // before the start time is taken.
        std::unique_lock lock(mutex_);
        const auto n = ended_.size();
        released_ = n;
        const auto begun = Clock::now();
        cv_.notify_all();
        cv_.wait(lock, [&] { return ended_.size() > n; });
        return std::chrono::duration<double>(ended_.back() - begun).count();
    }
    void wait_first() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !ended_.empty(); });
    }

private:
    // Guards ended_ and released_, which the loop and the measuring thread share.
    std::mutex mutex_;
    // The wait that takes a stop token exists only on the _any variant.
    std::condition_variable_any cv_;
    std::vector<Clock::time_point> ended_;
    // How many ended passes may go on; a wait returns once this reaches its own pass number.
    std::size_t released_ = 0;
};

struct FileMark {
    off_t size = -1;
    long long mtime_ns = -1;
    bool operator==(const FileMark&) const = default;
};

// Size and modification time of every file of every state folder.
std::map<std::string, FileMark> state_files(const fs::path& root) {
    std::map<std::string, FileMark> out;
    for (int w = 0; w < WATCHES; ++w) {
        const auto dir = root / fmt::format("DAY{:02}", w + 1) / ".qz_uploader";
        // A missing or unreadable folder gives no entries instead of an exception.
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            // Skips folders, and files that vanish between the listing and this call.
            if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            // Seconds and nanoseconds are joined in one count, so a rewrite at the same size
            // within the same second still shows.
            out[it->path().string()] = {st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qz-bench-queue";
    for (int w = 0; w < WATCHES; ++w) {
        const auto day = root / fmt::format("DAY{:02}", w + 1);
        if (fs::exists(day / ".generated")) continue;
        fmt::print("generating {} ...\n", day.string());
        fs::remove_all(day);
        generate(day);
    }
    const auto ticket = root / "ticket.json";
    write(ticket, R"({"access_key_id": "AKIA", "secret_access_key": "s", "session_token": "t",
                      "expiration": "2099-01-01T00:00:00Z", "bucket": "b", "prefix": "p/", "region": "us-east-1"})");

    std::mutex events_mutex;
    std::map<std::string, int> events;
    // Declared before the agent, as the events map and its mutex are, because the agent holds
    // references to them and must be destroyed first.
    PassTimer timer;
    qz::agent::Core agent({
        .out =
            [&](std::string_view line) {
                const auto name = qz::base::parse_json(line).value("event", "");
                std::lock_guard lock(events_mutex);
                ++events[name];
                return true;
            },
        .s3_client_factory = [](const qz::uploader::Credentials&) -> std::shared_ptr<qz::s3::Client> {
            // An idle pass has no use for a client, so an attempt to make one raises an error
            // instead of reaching the network.
            throw std::runtime_error("nothing is to be uploaded");
        },
        .sleeper = &timer,
    });

    const auto started = Clock::now();
    for (int w = 0; w < WATCHES; ++w) {
        const Json reply = agent.handle(Json{{"cmd", "start"},
                                             {"offload", (root / fmt::format("DAY{:02}", w + 1)).string()},
                                             {"ticket", ticket.string()},
                                             {"watch", fmt::format("w{}", w + 1)},
                                             {"interval", 15},
                                             {"settle", 60}});
        if (!reply.value("ok", false)) {
            fmt::print("start failed: {}\n", qz::base::dump_json(reply));
            return 2;
        }
    }
    const double starting = std::chrono::duration<double>(Clock::now() - started).count();
    timer.wait_first();
    timer.next_pass();  // the first pass may have begun before the last start
    {
        std::lock_guard lock(events_mutex);
        events.clear();
    }

    // Both snapshots are taken while the loop is held between passes, and the second before the
    // stop command, so writes made on stopping aren't counted.
    const auto before = state_files(root);
    std::vector<double> passes;
    for (int i = 0; i < PASSES; ++i) passes.push_back(timer.next_pass());
    const auto after = state_files(root);
    int changed = 0;
    for (const auto& [path, mark] : after) {
        const auto it = before.find(path);
        // Counts new and altered files; the count_if below adds those that disappeared. One of
        // each makes 3.
        if (it == before.end() || !(it->second == mark)) ++changed;
    }
    changed += static_cast<int>(
        std::count_if(before.begin(), before.end(), [&](const auto& p) { return !after.contains(p.first); }));
    agent.handle(Json{{"cmd", "stop"}});

    const std::string find = fmt::format("find '{}' -type f | wc -l > /dev/null", root.string());
    double walk = 1e30;
    for (int i = 0; i < 3; ++i) {
        const auto t = Clock::now();
        if (std::system(find.c_str()) != 0) return 2;
        walk = std::min(walk, std::chrono::duration<double>(Clock::now() - t).count());
    }

    // Sorting puts the best first and the worst last; with five passes the median is passes[2].
    std::sort(passes.begin(), passes.end());
    fmt::print("{} watches x ({} cards x {} files + {} loose files), nothing pending\n", WATCHES, CARDS, FILES_PER_CARD,
               LOOSE);
    fmt::print("16 starts (each scans its day):      {:.3f} s\n", starting);
    fmt::print("idle pass: best {:.3f} s, median {:.3f} s, worst {:.3f} s (target under 1 s)\n", passes.front(),
               passes[passes.size() / 2], passes.back());
    fmt::print("find -type f | wc -l over all days:  {:.3f} s\n", walk);
    fmt::print("state-store files changed during {} passes: {} of {} (target 0)\n", PASSES, changed, before.size());
    std::string seen;
    for (const auto& [name, count] : events) seen += fmt::format(" {}={}", name, count);
    fmt::print("events during the measured passes:{}\n", seen.empty() ? " none" : seen);
    // The targets are only printed: missing one still exits with 0, while a failed start or find
    // gives 2.
    return 0;
}
