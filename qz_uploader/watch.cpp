#include "qz_uploader/watch.hpp"

#include "base/error.hpp"
#include "qz_uploader/scan.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>

#include <sys/stat.h>

namespace qz::uploader::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using FileTime = sys_time<nanoseconds>;

constexpr std::string_view REPORTS_NAME = "_reports";

FileTime modified(const fs::path& path) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    if (ec) throw base::Error(fmt::format("cannot read the modification time of {}: {}", path.string(), ec.message()));
    return time_point_cast<nanoseconds>(file_clock::to_sys(time));
}

FileTime newest_change(const mhl::MHLManifest& manifest) {
    const auto& source = manifest.source;
    if (manifest.fmt != "ascmhl") return modified(source);
    std::optional<FileTime> newest;
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const auto time = modified(it->path());
        if (!newest || time > *newest) newest = time;
    }
    if (ec) throw base::Error(fmt::format("cannot list {}: {}", source.string(), ec.message()));
    // Discovery found a generation file in it; one that vanished since leaves the folder's time.
    return newest ? *newest : modified(source);
}

// Settled once the settle time has passed since the change; a change in the future (a clock
// set wrong on the offload machine) is not settled, since its age cannot be known.
bool settled(FileTime changed, base::SysTime now, double settle_seconds) {
    const auto now_ns = time_point_cast<nanoseconds>(now);
    if (changed > now_ns) return false;
    return duration<double>(now_ns - changed).count() >= settle_seconds;
}

bool reserved(std::string_view name) {
    return name == scan::MATERIALS_DIR || name == REPORTS_NAME;
}

// The cards that may go on, in discovery order: reserved names left out, one root per name.
std::vector<const mhl::MHLManifest*> identified(const std::vector<mhl::MHLManifest>& cards,
                                                const base::LogSink& log) {
    std::vector<const mhl::MHLManifest*> out;
    std::map<std::string, fs::path> roots;
    for (const auto& card : cards) {
        const auto name = card.card_name();
        const auto root = card.root.lexically_normal();
        if (reserved(name)) {
            if (log)
                log(fmt::format("Card {} left out: the name {} is reserved for the day's own files", root.string(),
                                name));
            continue;
        }
        const auto [it, inserted] = roots.emplace(name, root);
        if (!inserted && it->second != root)
            throw base::Error(fmt::format("two cards are named {}: {} and {}; rename one so each card of the day "
                                          "has a name of its own",
                                          name, it->second.string(), root.string()));
        out.push_back(&card);
    }
    return out;
}

// Only the cards that go on are copied: on an idle pass that is none of them.
std::vector<mhl::MHLManifest> ready_cards(const std::vector<mhl::MHLManifest>& cards, state::State& state,
                                          base::SysTime now, double settle_seconds, const base::LogSink& log) {
    std::vector<mhl::MHLManifest> out;
    for (const auto* card : identified(cards, log)) {
        if (state.card_status(card->card_name()) == "done") continue;
        if (!settled(newest_change(*card), now, settle_seconds)) continue;
        out.push_back(*card);
    }
    return out;
}

std::vector<std::string> ready_materials(const scan::DayScan& day, state::State& state, base::SysTime now,
                                         double settle_seconds) {
    // The scan's own look at each file (size and time together) and one query: an idle pass
    // over many days must stay cheap.
    std::map<std::string_view, std::pair<std::uint64_t, FileTime>> seen;
    for (const auto& g : day.groups) {
        if (g.modified.size() != g.files.size() || g.sizes.size() != g.files.size()) continue;
        for (std::size_t i = 0; i < g.files.size(); ++i) seen.emplace(g.files[i], std::pair{g.sizes[i], g.modified[i]});
    }
    const auto done = state.done_sizes(scan::MATERIALS_DIR);
    const fs::path root(day.root);
    std::vector<std::string> out;
    for (const auto& rel : day.materials()) {
        std::uint64_t size = 0;
        FileTime time;
        if (const auto it = seen.find(rel); it != seen.end()) {
            std::tie(size, time) = it->second;
        } else {
            struct stat st {};
            if (::stat((root / rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            size = static_cast<std::uint64_t>(st.st_size);
            time = FileTime(seconds(st.st_mtim.tv_sec)) + nanoseconds(st.st_mtim.tv_nsec);
        }
        if (!settled(time, now, settle_seconds)) continue;
        const auto row = done.find(rel);
        if (row != done.end() && row->second == static_cast<std::int64_t>(size)) continue;
        out.push_back(rel);
    }
    return out;
}

const base::Clock& clock_of(const base::Clock* clock) {
    return clock ? *clock : base::system_clock();
}

// Standard output may carry a protocol (the agent's JSON lines), so the loop's own default is
// standard error.
base::LogSink stderr_sink() {
    static std::mutex mutex;
    return [](std::string_view line) {
        std::lock_guard lock(mutex);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    };
}

}  // namespace

base::SysTime manifest_changed_at(const mhl::MHLManifest& manifest) {
    return floor<microseconds>(newest_change(manifest));
}

std::vector<mhl::MHLManifest> pending_cards(const fs::path& offload, state::State& state, double settle_seconds,
                                            const PendingOptions& options) {
    return pending_cards(mhl::discover_cards(offload, 3), state, settle_seconds, options);
}

std::vector<mhl::MHLManifest> pending_cards(const std::vector<mhl::MHLManifest>& discovered, state::State& state,
                                            double settle_seconds, const PendingOptions& options) {
    const auto now = clock_of(options.clock).now();
    return ready_cards(discovered, state, now, settle_seconds, options.log);
}

std::vector<std::string> pending_materials(const fs::path& offload, state::State& state, double settle_seconds,
                                           const PendingOptions& options) {
    return pending_materials(scan::scan_day(offload), state, settle_seconds, options);
}

std::vector<std::string> pending_materials(const scan::DayScan& day, state::State& state, double settle_seconds,
                                           const PendingOptions& options) {
    const auto now = clock_of(options.clock).now();
    return ready_materials(day, state, now, settle_seconds);
}

void watch(const fs::path& offload, state::State& state, const CardHandler& on_card, const WatchOptions& options) {
    const auto log = options.log ? options.log : stderr_sink();
    const auto& clock = clock_of(options.clock);
    auto& sleeper = options.sleeper ? *options.sleeper : base::system_sleeper();
    const auto seconds = std::nearbyint(duration<double>(options.interval).count());
    log(fmt::format("Watching {} every {:.0f} s. Ctrl+C to quit.", offload.string(), seconds));

    const auto stopped = [&] { return options.stop_token.stop_requested() || (options.stop && options.stop()); };
    bool said_waiting = false;
    while (!stopped()) {
        if (options.on_pass) options.on_pass();
        const auto now = clock.now();
        // One discovery serves both the cards and the scan of the loose files.
        auto discovered = mhl::discover_cards(offload, 3);
        std::vector<std::string> materials;
        if (options.materials) {
            const auto day = scan::scan_day(offload, discovered);
            materials = ready_materials(day, state, now, options.settle_seconds);
        }
        const auto cards = ready_cards(std::move(discovered), state, now, options.settle_seconds, log);
        if (cards.empty() && materials.empty()) {
            if (!said_waiting) log("No new cards. Waiting.");
            said_waiting = true;
        } else {
            said_waiting = false;
            for (const auto& card : cards) on_card(card);
            if (!materials.empty()) options.materials(materials);
        }
        sleeper.sleep_for(options.interval, options.stop_token);
    }
}

}  // namespace qz::uploader::watch
