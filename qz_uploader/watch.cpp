/*
 * Finds the cards and loose files of a day folder that have been still long enough to go up, and
 * runs the polling loop that hands them to the caller's handlers. Cards pass through three sieves
 * in turn: their name (reserved or shared), their status in the state store, and the age of their
 * manifest's last change. The pending_ functions throw when one name has two roots, while DayWatch
 * reports it as a Problem and goes on with the rest. DayWatch also remembers between passes what
 * it has said, so one object must serve the whole watch. Nothing here records work as done: a card
 * or file is handed out again on each pass until the state store says it is finished.
 */
#include "qz_uploader/watch.hpp"

#include "base/error.hpp"
#include "base/numbers.hpp"
#include "qz_uploader/scan.hpp"
#include "qz_uploader/verdict.hpp"

#include <fmt/format.h>

#include <algorithm>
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

FileTime modified(const fs::path& path) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    if (ec) throw base::Error(fmt::format("cannot read the modification time of {}: {}", path.string(), ec.message()));
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is compared with a Clock's now.
    return time_point_cast<nanoseconds>(file_clock::to_sys(time));
}

// When the card's manifest last changed, as the judgement of its files takes it.
FileTime newest_change(const mhl::MHLManifest& manifest) {
    return time_point_cast<nanoseconds>(verdict::manifest_changed_at(manifest));
}

// Settled once the settle time has passed since the change; a change in the future (a clock
// set wrong on the offload machine) is not settled, since its age cannot be known.
bool settled(FileTime changed, base::SysTime now, double settle_seconds) {
    // With a settle time of 60, a change at 12:00:00 is unsettled at 12:00:59 and settled at
    // 12:01:00 exactly. A settle time of 0 accepts any change that is not in the future.
    const auto now_ns = time_point_cast<nanoseconds>(now);
    if (changed > now_ns) return false;
    return duration<double>(now_ns - changed).count() >= settle_seconds;
}

bool reserved(std::string_view name) {
    return mhl::is_reserved_name(name);
}

std::string same_name_line(const std::string& name, const std::vector<fs::path>& roots) {
    std::string listed;
    // Three roots come out as "a, b and c", two as "a and b".
    for (std::size_t i = 0; i < roots.size(); ++i)
        listed += (i == 0 ? "" : i + 1 == roots.size() ? " and " : ", ") + roots[i].string();
    return fmt::format("two cards are named {}: {}; rename one so each card of the day has a name of its own", name,
                       listed);
}

// The cards that may go on, in discovery order: reserved names left out, one root per name.
std::vector<const mhl::MHLManifest*> identified(const std::vector<mhl::MHLManifest>& cards, const base::LogSink& log) {
    // The pointers lead into `cards`, so the caller's vector must stay alive and unmoved while the
    // result is in use.
    std::vector<const mhl::MHLManifest*> out;
    std::map<std::string, fs::path> roots;
    for (const auto& card : cards) {
        const auto name = card.card_name();
        // Normalised by text alone, so "day/x/../A" and "day/A" are one root; links are not
        // resolved.
        const auto root = card.root.lexically_normal();
        if (reserved(name)) {
            if (log) log(mhl::reserved_note(root, name));
            continue;
        }
        // emplace keeps the first root of a name. A second manifest of the same root passes,
        // another root throws, and since this runs before any status is asked, a card already done
        // still clashes.
        const auto [it, inserted] = roots.emplace(name, root);
        if (!inserted && it->second != root) throw base::Error(same_name_line(name, {it->second, root}));
        out.push_back(&card);
    }
    return out;
}

// The same, for a pass that goes on: every card of a name taken by more than one root is left
// out, since nothing downstream could tell them apart, and named once in `problems`.
std::vector<const mhl::MHLManifest*> sorted_out(const std::vector<mhl::MHLManifest>& cards,
                                                std::vector<Problem>& problems) {
    // The map sorts by name, so this list keeps the order of discovery for the problems.
    std::vector<std::string> order;
    std::map<std::string, std::vector<fs::path>> roots;
    for (const auto& card : cards) {
        const auto name = card.card_name();
        auto& seen = roots[name];
        if (seen.empty()) order.push_back(name);
        const auto root = card.root.lexically_normal();
        // Each root is kept once, so one folder found twice is no clash of names.
        if (std::find(seen.begin(), seen.end(), root) == seen.end()) seen.push_back(root);
    }
    for (const auto& name : order) {
        const auto& seen = roots[name];
        // Tested before the clash, so a reserved name with two roots gives one reserved_name
        // problem per root and no same_name.
        if (reserved(name)) {
            for (const auto& root : seen)
                problems.push_back({Problem::Kind::reserved_name, root, name, mhl::reserved_note(root, name)});
        } else if (seen.size() > 1) {
            problems.push_back({Problem::Kind::same_name, seen.front(), name, same_name_line(name, seen)});
        }
    }
    // A second walk is needed because a clash is known only once every card has been seen; it also
    // keeps the result in discovery order.
    std::vector<const mhl::MHLManifest*> out;
    for (const auto& card : cards) {
        const auto name = card.card_name();
        if (!reserved(name) && roots[name].size() == 1) out.push_back(&card);
    }
    return out;
}

// Only the cards that go on are copied: on an idle pass that is none of them.
std::vector<mhl::MHLManifest> ready_cards(const std::vector<mhl::MHLManifest>& cards, state::State& state,
                                          base::SysTime now, double settle_seconds, const base::LogSink& log) {
    std::vector<mhl::MHLManifest> out;
    for (const auto* card : identified(cards, log)) {
        // Asked before the manifest's time is read, so a finished card costs no file access and
        // cannot throw for a manifest that has since gone.
        if (state.card_status(card->card_name()) == state::CardStatus::done) continue;
        if (!settled(newest_change(*card), now, settle_seconds)) continue;
        out.push_back(*card);
    }
    return out;
}

// When the manifest behind a problem last changed (the newest file of an ascmhl folder); empty
// when that cannot be read.
std::optional<FileTime> changed_at(const fs::path& manifest) {
    try {
        std::error_code ec;
        // A path that cannot be looked at also counts as no directory here; modified then throws
        // and the answer is empty.
        if (!fs::is_directory(manifest, ec)) return modified(manifest);
        std::optional<FileTime> newest;
        // A listing that breaks off keeps the newest time seen so far, and a folder that yields no
        // entry answers with its own time. An entry whose time cannot be read makes the whole
        // answer empty.
        for (fs::directory_iterator it(manifest, ec), end; !ec && it != end; it.increment(ec)) {
            const auto time = modified(it->path());
            if (!newest || time > *newest) newest = time;
        }
        return newest ? *newest : modified(manifest);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string link_target(const fs::path& file) {
    std::error_code ec;
    return fs::read_symlink(file, ec).string();
}

std::vector<std::string> ready_materials(const scan::DayScan& day, state::State& state, base::SysTime now,
                                         double settle_seconds) {
    // The scan's own look at each file (size and time together) and one query: an idle pass
    // over many days must stay cheap.
    std::map<std::string_view, std::pair<std::uint64_t, FileTime>> seen;
    for (const auto& g : day.groups) {
        // Sizes and times are matched to files by position, so a group whose lists differ in
        // length is not used; its files are looked at one by one below. The keys are views into
        // the strings of `day`, which outlives the map.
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
            // Follows links, as a link's target is what counts. A file that has gone or is not a
            // regular one is left out without a word and tried again on the next pass.
            struct stat st {};
            if (::stat((root / rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            size = static_cast<std::uint64_t>(st.st_size);
            time = FileTime(seconds(st.st_mtim.tv_sec)) + nanoseconds(st.st_mtim.tv_nsec);
        }
        if (!settled(time, now, settle_seconds)) continue;
        const auto row = done.find(rel);
        // A path counts as uploaded only at the size recorded: with a row of 1000 bytes, a file
        // now at 1200 is ready again, while one still at 1000 is skipped whatever its time.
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
    // Static, so all sinks made here share one lock and lines from several threads do not mix.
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
    return verdict::manifest_changed_at(manifest);
}

std::optional<double> poll_interval(double seconds) {
    // The finite test is needed for NaN, which would pass the comparison with 0. So 0, -1 and NaN
    // are refused, while 0.05 is raised to 0.1.
    if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
    return std::clamp(seconds, MIN_INTERVAL_SECONDS, MAX_INTERVAL_SECONDS);
}

std::string interval_refusal(std::string_view given) {
    return fmt::format("interval must be a number of seconds above 0, not {}", given);
}

std::optional<double> settle_time(double seconds) {
    // Unlike a poll interval, 0 is allowed, and a value above the maximum is refused rather than
    // cut: 86400 passes, 86401 does not.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > MAX_SETTLE_SECONDS) return std::nullopt;
    return seconds;
}

std::string settle_refusal(std::string_view given) {
    return fmt::format("settle must be a number of seconds from 0 to {}, not {}", MAX_SETTLE_SECONDS, given);
}

std::chrono::microseconds wait_of(double seconds) {
    // The clamp keeps the conversion within range: 1e12 seconds are 1e18 microseconds, below the
    // 9.2e18 or so that a signed 64-bit count holds, where 1e13 seconds would overflow it.
    return duration_cast<microseconds>(duration<double>(std::clamp(seconds, 0.0, MAX_INTERVAL_SECONDS)));
}

std::vector<mhl::MHLManifest> pending_cards(const fs::path& offload, state::State& state, double settle_seconds,
                                            const PendingOptions& options) {
    // Only the reserved names are told on this road; broken manifests and folders that could not
    // be listed are reported by DayWatch::pass.
    const auto found = mhl::discover(offload, 3);
    if (options.log)
        for (const auto& r : found.reserved) options.log(r.message);
    return pending_cards(found.cards, state, settle_seconds, options);
}

std::vector<mhl::MHLManifest> pending_cards(const std::vector<mhl::MHLManifest>& discovered, state::State& state,
                                            double settle_seconds, const PendingOptions& options) {
    // Read once, so all cards of a call are judged at the same moment.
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

std::string line(const Problem& problem) {
    switch (problem.kind) {
        case Problem::Kind::folder: return "Could not read the folder: " + problem.message;
        case Problem::Kind::day_folder: return "Could not read the day folder: " + problem.message;
        default: return problem.message;
    }
}

DayWatch::DayWatch(fs::path offload) : offload_(std::move(offload)) {
    std::error_code ec;
    // With an error code a folder that does not exist yet gives false instead of throwing.
    seen_ = fs::is_directory(offload_, ec);
}

Pass DayWatch::pass(state::State& state, double settle_seconds, const PassOptions& options) {
    // Taken before the folder is walked, so a file written during the pass has a later time and
    // counts as not settled.
    const auto now = clock_of(options.clock).now();
    Pass out;
    std::set<std::string> still;  // the said-once problems found on this pass
    // Tests the key against the last pass but notes it for this one whether fresh or not. A
    // problem that lasts therefore stays quiet, and one that was absent for a pass is said again
    // when it returns.
    const auto once = [&](std::string key) {
        const bool fresh = !said_.contains(key);
        still.insert(std::move(key));
        return fresh;
    };

    auto found = mhl::discover(offload_, 3);
    std::error_code ec;
    const bool there = fs::is_directory(offload_, ec);
    // A folder never seen is one not made yet, not one gone.
    if (there || seen_)
        for (const auto& u : found.unreadable) out.problems.push_back({Problem::Kind::folder, u.folder, "", u.message});
    // Updated after the test above and never reset: a folder missing from the start stays quiet,
    // while one that was there once is reported on every pass after it goes.
    seen_ = seen_ || there;

    for (const auto& b : found.broken) {
        const auto changed = changed_at(b.manifest);
        // Skipped before its key is noted, so a manifest being rewritten is forgotten and can be
        // said anew once it is still. One whose time cannot be read is reported without waiting.
        if (changed && !settled(*changed, now, settle_seconds)) continue;  // may still be being written
        // The change time is part of the key, so a manifest written again with the very same error
        // is reported again.
        const auto stamp = changed ? changed->time_since_epoch().count() : 0;
        if (!once(fmt::format("manifest\n{}\n{}\n{}", b.manifest.string(), b.message, stamp))) continue;
        out.problems.push_back({Problem::Kind::manifest, b.folder, b.folder.filename().string(),
                                fmt::format("Cannot read the manifest of {}: {}", b.folder.string(), b.message)});
    }
    for (const auto& r : found.reserved)
        out.problems.push_back({Problem::Kind::reserved_name, r.folder, r.folder.filename().string(), r.message});

    // Names are sorted out before the status is asked, so a finished card still blocks another of
    // its name.
    for (const auto* card : sorted_out(found.cards, out.problems)) {
        if (state.card_status(card->card_name()) == state::CardStatus::done) continue;
        std::optional<FileTime> changed;
        try {
            // Caught card by card, so one unreadable time does not end the pass for the others.
            changed = newest_change(*card);
        } catch (const std::exception& e) {
            // A manifest whose time cannot be read cannot be known to be finished.
            if (once(fmt::format("time\n{}\n{}", card->source.string(), e.what())))
                out.problems.push_back(
                    {Problem::Kind::manifest, card->root, card->card_name(),
                     fmt::format("Cannot read the manifest of {}: {}", card->root.string(), e.what())});
            continue;
        }
        if (settled(*changed, now, settle_seconds)) out.cards.push_back(*card);
    }

    // found.cards is moved from below, so the loop above, whose pointers lead into it, has to be
    // finished first; out.cards holds copies.
    if (options.materials) {
        // The scan takes every card found, those left out too: their files are no loose files.
        const auto day = scan::scan_day(offload_, std::move(found.cards));
        for (const auto& u : day.unreadable) {
            // A folder that card discovery already reported is not named a second time for the
            // loose files.
            const bool said = std::any_of(out.problems.begin(), out.problems.end(), [&](const Problem& p) {
                return p.kind == Problem::Kind::folder && p.path == u.folder;
            });
            if (!said) out.problems.push_back({Problem::Kind::day_folder, u.folder, "", u.message});
        }
        const fs::path root(day.root);
        for (const auto& rel : day.links_outside) {
            // The key holds the link's target, so a link pointed elsewhere is said once more.
            if (!once(fmt::format("link\n{}\n{}", rel, link_target(root / rel)))) continue;
            out.problems.push_back({Problem::Kind::link_outside, root / rel, "",
                                    fmt::format("{} links outside the day folder; not uploaded", rel)});
        }
        out.materials = ready_materials(day, state, now, settle_seconds);
    }
    // Replaced only at the end: if the state store throws midway, the problems that were never
    // returned are not taken as said.
    said_ = std::move(still);
    return out;
}

void watch(const fs::path& offload, state::State& state, const CardHandler& on_card, const WatchOptions& options) {
    const auto log = options.log ? options.log : stderr_sink();
    const auto& clock = clock_of(options.clock);
    auto& sleeper = options.sleeper ? *options.sleeper : base::system_sleeper();
    // As it polls: a tenth of a second is not "0 s".
    const double seconds = duration<double>(options.interval).count();
    log(fmt::format("Watching {} every {} s. Ctrl+C to quit.", offload.string(), base::format_general(seconds, 3)));

    // Asked only between passes, so a stop requested while a handler runs still lets the rest of
    // that pass's cards and materials through.
    const auto stopped = [&] { return options.stop_token.stop_requested() || (options.stop && options.stop()); };
    // Made outside the loop, since a new one each pass would repeat every said-once problem.
    DayWatch day(offload);
    bool said_waiting = false;
    while (!stopped()) {
        if (options.on_pass) options.on_pass();
        // Without a materials handler the loose files are not scanned and the list stays empty,
        // which keeps the unset handler from being called below.
        const auto pass = day.pass(state, options.settle_seconds,
                                   {.clock = &clock, .materials = static_cast<bool>(options.materials)});
        for (const auto& problem : pass.problems) log(line(problem));
        const auto& cards = pass.cards;
        const auto& materials = pass.materials;
        if (cards.empty() && materials.empty()) {
            // Said once per idle stretch; a pass with work resets the flag, so the next idle pass
            // says it again.
            if (!said_waiting) log("No new cards. Waiting.");
            said_waiting = true;
        } else {
            said_waiting = false;
            // The handlers run on this thread, so the next pass waits for them, and an exception
            // from one leaves the loop with the remaining cards unhandled.
            for (const auto& card : cards) on_card(card);
            if (!materials.empty()) options.materials(materials);
        }
        // Sleeps after a pass with work too. The stop token cuts the sleep short, while
        // options.stop is not asked until it is over.
        sleeper.sleep_for(options.interval, options.stop_token);
    }
}

}  // namespace qz::uploader::watch
