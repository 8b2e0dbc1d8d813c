/*
 * Judges a card's files and histories against its manifest, and gives each judgement as a small
 * value for the caller to act on. A Sighting holds what stat says of a file now; it decides
 * whether an earlier check still counts and whether a size that is off may be a copy under way.
 * For that second question arrival_of() reads the manifest's and the card's times once into an
 * Arrival, against which arriving(), still_to_come() and size_verdict() then measure.
 * history_problems() takes the card's own chain first and its references after, and said() words
 * the result. Apart from the answers Volumes keeps per device, nothing is remembered between
 * calls.
 */
#include "qz_uploader/verdict.hpp"

#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/volume.hpp"
#include "base/walk.hpp"
#include "qz_uploader/hashing.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>

namespace qz::uploader::verdict {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

std::int64_t nanoseconds_of(const struct timespec& t) {
    // The seconds are widened before the multiplication, so a narrow time_t cannot overflow in it.
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

base::SysTime time_of_ns(std::int64_t ns) {
    return base::SysTime(duration_cast<base::SysTime::duration>(std::chrono::nanoseconds(ns)));
}

base::SysTime modified(const fs::path& path) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    if (ec) throw base::Error(fmt::format("cannot read the modification time of {}: {}", path.string(), ec.message()));
    return time_point_cast<base::SysTime::duration>(file_clock::to_sys(time));
}

// Within the settle time of now, either way.
bool recent(base::SysTime when, const Arrival& arrival) {
    // Times ahead of now count too, as a clock that runs fast can stamp them. With 30 seconds to
    // settle, ages of 25 and -25 are recent, while exactly 30 is not.
    const double age = duration<double>(arrival.now - when).count();
    return std::fabs(age) < arrival.settle_seconds;
}

// The path with links resolved as far as it exists, absolute and normal.
fs::path resolved(const fs::path& path) {
    // Each failing step falls back to the best spelling so far instead of throwing, so callers
    // always get a path to compare.
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    fs::path real = fs::weakly_canonical(abs, ec);
    if (ec) real = abs.lexically_normal();
    // A trailing slash leaves an empty last component: "/d/day/" becomes "/d/day" here, so that
    // filename() and parent_path() speak of the folder itself. The root stays as it is.
    if (!real.has_filename() && real.has_parent_path() && real != real.root_path()) real = real.parent_path();
    return real;
}

// `path` lies in `folder`, both taken as written.
bool lexically_within(const fs::path& folder, const fs::path& path) {
    // Compares whole components: from /d/day, /d/day/A gives "A" and is within, /d/day2 gives
    // "../day2" and is not. The folder itself gives "." and counts as within. An empty result
    // means no relative path exists, as between an absolute and a relative one.
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

bool has_control(std::string_view text) {
    // Without the cast, bytes of UTF-8 text above 0x7f would be negative where char is signed, and
    // would count as control characters.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool exists_here(const fs::path& path) {
    std::error_code ec;
    // Looks at the entry itself, so a link whose target is gone still exists here.
    return fs::exists(fs::symlink_status(path, ec));
}

// The card's chain file, where present: each generation it names there, with its C4.
void chain_problems(const mhl::MHLManifest& card, const std::string& name, std::vector<HistoryProblem>& out) {
    const fs::path& folder = card.source;
    const std::string chain_path = "ascmhl/" + std::string(mhl::CHAIN_FILE);
    const auto unreadable = [&](std::string error) {
        out.push_back({.fault = HistoryFault::chain_unreadable, .path = chain_path, .card = name, .error = error});
    };
    std::optional<std::vector<mhl::ChainLink>> chain;
    try {
        // When the chain cannot be read there are no links to go through, so one problem stands
        // for the whole file.
        chain = mhl::read_chain(folder);
    } catch (const std::exception& e) {
        unreadable(e.what());
        return;
    }
    if (!chain) return;  // a history without a chain file is read as it is
    for (const auto& link : *chain) {
        HistoryProblem p{.path = "ascmhl/" + link.path, .generation = link.path, .card = name};
        // Tested before the name is joined to the folder, so a rejected name is never looked up on
        // disk. As with the other faults in this loop, the links after it are still checked.
        if (!base::is_safe_segment(link.path)) {
            unreadable(fmt::format("it names {}, which is no file of the ascmhl folder", mhl::shown_path(link.path)));
            continue;
        }
        if (link.c4.empty()) {
            unreadable(fmt::format("it gives no C4 for generation {}", link.path));
            continue;
        }
        const fs::path file = folder / link.path;
        std::error_code ec;
        const auto status = fs::symlink_status(file, ec);
        // A link in a generation's place is no generation of this folder unless it stays in it.
        const bool there = fs::is_regular_file(status) ||
                           (fs::is_symlink(status) && fs::is_regular_file(file, ec) && base::is_within(folder, file));
        if (!there) {
            p.fault = HistoryFault::generation_missing;
            out.push_back(std::move(p));
            continue;
        }
        try {
            // A matching C4 leaves no problem. A mismatch and a failed read each set their own
            // fault and meet at the push_back below.
            if (hashing::c4_of_file(file) == link.c4) continue;
            p.fault = HistoryFault::generation_differs;
        } catch (const std::exception& e) {
            p.fault = HistoryFault::generation_unreadable;
            p.error = e.what();
        }
        out.push_back(std::move(p));
    }
}

// The problem of one reference, if any.
std::optional<HistoryProblem> reference_problem(const mhl::MHLManifest& card, const std::string& ref,
                                                const fs::path& root, const fs::path& day,
                                                const std::vector<fs::path>& elsewhere, const std::string& name) {
    HistoryProblem p{.path = ref, .card = name};
    const auto fault = [&](HistoryFault f) {
        p.fault = f;
        return std::optional<HistoryProblem>(p);
    };
    // The drive form is tested by hand: on POSIX, fs::path takes "C:/x" for a relative path and
    // would join it to the root.
    if (ref.front() == '/' || (ref.size() > 2 && ref[1] == ':' && ref[2] == '/')) return fault(HistoryFault::absolute);
    // References are relative to the card's root: with /d/day/A, "../B/ascmhl/0001.mhl" becomes
    // /d/day/B/ascmhl/0001.mhl. The ".." is undone as text only, so links on the way are left to
    // the is_within test further down.
    fs::path file = (root / ref).lexically_normal();
    if (has_control(ref) || !file.has_filename() || file.parent_path().filename() != "ascmhl")
        return fault(HistoryFault::not_ascmhl);
    // Where the history must lie: the day, or the child folder of its name kept elsewhere.
    fs::path base = day;
    bool inside = lexically_within(day, file);
    // The folders kept elsewhere are tried both when the reference leaves the day and when the day
    // lacks the file. For child B and a folder /x, that is /x/B/ascmhl with the same file name.
    // The first hit wins, and base moves with it so that the link test below measures against the
    // place where the file was found.
    if (!inside || !exists_here(file)) {
        const fs::path child = file.parent_path().parent_path().filename();
        for (const auto& folder : elsewhere) {
            const fs::path there = resolved(folder) / child;
            if (!child.empty() && exists_here(there / "ascmhl" / file.filename())) {
                file = there / "ascmhl" / file.filename();
                base = there;
                inside = true;
                break;
            }
        }
    }
    std::error_code ec;
    // The order decides the answer: a reference that leads outside the day to nothing is called
    // missing, not outside. is_regular_file follows links, so a dangling one is missing as well.
    // Both place tests come before the parse, so a history that fails them is not read.
    if (!exists_here(file) || !fs::is_regular_file(file, ec)) return fault(HistoryFault::missing);
    if (!inside) return fault(HistoryFault::outside);
    if (!base::is_within(base, file)) return fault(HistoryFault::behind_link);
    // Parsed only to learn whether it can be; the result is dropped.
    try {
        (void)mhl::parse_ascmhl_dir(file.parent_path());
    } catch (const std::exception& e) {
        p.error = e.what();
        return fault(HistoryFault::unreadable);
    }
    // Looked up by the reference as written, not by the resolved path. Without a C4 there is
    // nothing to hold the file to, and the reference passes.
    const auto given = card.reference_c4.find(ref);
    if (given == card.reference_c4.end()) return std::nullopt;
    try {
        if (hashing::c4_of_file(file) == given->second) return std::nullopt;
    } catch (const std::exception& e) {
        p.error = e.what();
        return fault(HistoryFault::unreadable);
    }
    return fault(HistoryFault::other_history);
}

}  // namespace

// ---- what a file is now ----

Sighting sight(const fs::path& file) {
    // stat follows links, so size, times and inode are those of the target.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        throw base::Error(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) throw base::Error(fmt::format("{} is not a regular file", file.string()));
    return {.size = static_cast<std::uint64_t>(st.st_size),
            .mtime_ns = nanoseconds_of(st.st_mtim),
            .ctime_ns = nanoseconds_of(st.st_ctim),
            .inode = static_cast<std::uint64_t>(st.st_ino),
            .device = st.st_dev};
}

bool stat_vouches(const fs::path& file) {
    return base::volume_kind(file).stat_vouches;
}

// The first file seen on a device settles the answer for all others there, so `seen` must be the
// sighting of `file` itself. If the lookup throws, nothing is stored and the next call asks again.
bool Volumes::vouch(const fs::path& file, const Sighting& seen) {
    if (const auto it = known_.find(seen.device); it != known_.end()) return it->second;
    const bool vouches = stat_vouches(file);
    known_.emplace(seen.device, vouches);
    return vouches;
}

// An earlier pass stands only while everything it rested on is unchanged, the expected digest
// included. ctime is compared because a rewritten file can have its mtime set back. The device is
// not compared, so a volume mounted again under another number keeps its checks.
bool stored_check_counts(const StoredCheck& stored, std::string_view algo, const std::optional<std::string>& expected,
                         const Sighting& now, bool vouched) {
    return vouched && stored.passed && stored.algo == algo && stored.expected == expected &&
           stored.seen.size == now.size && stored.seen.mtime_ns == now.mtime_ns &&
           stored.seen.ctime_ns == now.ctime_ns && stored.seen.inode == now.inode;
}

// ---- still arriving ----

base::SysTime manifest_changed_at(const mhl::MHLManifest& manifest) {
    // For an ascmhl folder the newest entry counts, since rewriting a file in place does not touch
    // the time of the folder around it.
    const auto& source = manifest.source;
    if (manifest.fmt != "ascmhl") return modified(source);
    std::optional<base::SysTime> newest;
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    // increment(ec) ends the loop on an error instead of throwing; the test after the loop keeps a
    // half-read listing from passing for a complete one.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const auto time = modified(it->path());
        if (!newest || time > *newest) newest = time;
    }
    if (ec) throw base::Error(fmt::format("cannot list {}: {}", source.string(), ec.message()));
    // Discovery found a generation file in it; one that vanished since leaves the folder's time.
    return newest ? *newest : modified(source);
}

std::optional<base::SysTime> card_changed_at(const mhl::MHLManifest& manifest) {
    // Stays empty when no regular file is found, so that a card with nothing on it yet has no time
    // rather than a very old one.
    std::optional<std::int64_t> newest;
    base::walk(manifest.root, {.follow_links = false, .skip_hidden = false}, [&](base::WalkFolder& f) {
        // Only folders are sorted out by their leading dot; a dot file among f.files still counts.
        std::erase_if(f.folders, [](const std::string& name) { return name.starts_with("."); });
        for (const auto& name : f.files) {
            struct stat st {};
            // lstat keeps links from lending the time of a target elsewhere. A file that vanishes
            // during the walk is passed over.
            if (::lstat((f.path / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const std::int64_t ns = nanoseconds_of(st.st_mtim);
            if (!newest || ns > *newest) newest = ns;
        }
    });
    if (!newest) return std::nullopt;
    return time_of_ns(*newest);
}

Arrival arrival_of(const mhl::MHLManifest& manifest, double settle_seconds, base::SysTime now) {
    Arrival out{.settle_seconds = settle_seconds, .now = now};
    if (settle_seconds <= 0) return out;  // nothing can be arriving: no time is read
    try {
        out.manifest_changed = manifest_changed_at(manifest);
    } catch (const std::exception&) {
        // A manifest rebuilt from a report, or gone since: its time says nothing.
    }
    // Stands outside the try: unlike the manifest's time, whatever is thrown here reaches the
    // caller.
    out.card_changed = card_changed_at(manifest);
    return out;
}

// A recent manifest makes everything on the card count as arriving. Otherwise a file that was seen
// is judged by its own time alone: with 60 seconds to settle, one changed 20 seconds ago is
// arriving and one changed 300 seconds ago is not, however new its neighbours are. The card's
// newest time speaks only for files not seen.
bool arriving(const Arrival& arrival, const std::optional<Sighting>& seen) {
    if (arrival.settle_seconds <= 0) return false;
    if (arrival.manifest_changed && recent(*arrival.manifest_changed, arrival)) return true;
    if (seen) return recent(time_of_ns(seen->mtime_ns), arrival);
    return arrival.card_changed && recent(*arrival.card_changed, arrival);
}

bool still_to_come(const fs::path& root, std::string_view rel_path, const Arrival& arrival) {
    // The path is tested before it is joined to the root, so a rejected one is neither looked up
    // nor waited for.
    if (!arriving(arrival) || !base::is_safe_relative(rel_path)) return false;
    return !exists_here(root / fs::path(rel_path));
}

SizeVerdict size_verdict(const mhl::MHLEntry& entry, const Sighting& seen, const Arrival& arrival) {
    // An entry without a size cannot disagree. With 1000 listed, 400 found in a recent file is
    // arriving, but 1200 differs at any age, as a copy under way only grows towards its size.
    if (!entry.size || *entry.size == seen.size) return SizeVerdict::same;
    if (seen.size < *entry.size && arriving(arrival, seen)) return SizeVerdict::arriving;
    return SizeVerdict::differs;
}

// ---- the histories a card's history names ----

bool HistoryProblem::of_chain() const {
    // said() relies on this split: the texts of these faults already name the card's history, the
    // others need the reference put in front.
    switch (fault) {
        case HistoryFault::generation_missing:
        case HistoryFault::generation_differs:
        case HistoryFault::generation_unreadable:
        case HistoryFault::chain_unreadable: return true;
        default: return false;
    }
}

// Wider than absence: a history that is unreadable, out of bounds or badly named counts as missing
// too, since it cannot be used.
bool HistoryProblem::is_missing() const {
    // Present and not what was named: the other history, the changed generation.
    return fault != HistoryFault::other_history && fault != HistoryFault::generation_differs;
}

std::vector<HistoryProblem> history_problems(const mhl::MHLManifest& card, const HistoryScope& scope) {
    std::vector<HistoryProblem> out;
    if (card.fmt != "ascmhl") return out;
    const std::string name = card.card_name();
    // Done before the references are looked at, so a card that names no other history still has
    // its chain checked.
    chain_problems(card, name, out);
    if (card.references.empty()) return out;
    const fs::path root = resolved(card.root);
    // The caller's day goes before the card's own, and the folder around the card is the last
    // resort.
    const fs::path given = !scope.day.empty() ? scope.day : !card.day.empty() ? card.day : root.parent_path();
    // Both paths must be resolved before they are compared as text. If /d/day/A links to /disk1/A,
    // root is /disk1/A and lies outside /d/day, so the day becomes /disk1 and "../B" is sought in
    // /disk1/B.
    fs::path day = resolved(given);
    // A card folder that is a link out of its day (local mode links the cards of the disks) has
    // its history where the link leads: its children lie beside it there.
    if (!lexically_within(day, root)) day = root.parent_path();
    for (const auto& ref : card.references)
        if (auto p = reference_problem(card, ref, root, day, scope.elsewhere, name)) out.push_back(std::move(*p));
    return out;
}

std::string problem_text(const HistoryProblem& p) {
    switch (p.fault) {
        case HistoryFault::missing: return "the history it references is missing";
        case HistoryFault::outside: return "the history it references lies outside the day; not followed";
        case HistoryFault::behind_link:
            return "the history it references lies behind a link out of the day; not followed";
        case HistoryFault::unreadable: return fmt::format("the history it references cannot be read ({})", p.error);
        case HistoryFault::absolute: return "the reference is an absolute path; it names no history of the day";
        case HistoryFault::not_ascmhl: return "the reference names no generation of an ascmhl folder";
        case HistoryFault::other_history:
            return "the history it references is another one: its C4 differs from the reference's";
        case HistoryFault::generation_missing:
            return fmt::format("history {}: generation {} named by the chain is missing", p.card, p.generation);
        case HistoryFault::generation_differs:
            return fmt::format("history {}: generation {} differs from the chain", p.card, p.generation);
        case HistoryFault::generation_unreadable:
            return fmt::format("history {}: generation {} named by the chain cannot be read ({})", p.card, p.generation,
                               p.error);
        case HistoryFault::chain_unreadable:
            return fmt::format("history {}: the chain file cannot be read ({})", p.card, p.error);
    }
    // Reached only by a value with no case above. The switch has no default, so compilers can warn
    // when a new fault is left without a text.
    return "the history cannot be checked";
}

std::string said(const HistoryProblem& p) {
    if (p.of_chain()) return problem_text(p);
    return fmt::format("history {}: {}", mhl::shown_path(p.path), problem_text(p));
}

// ---- one card or two ----

bool same_card(const mhl::MHLManifest& a, const mhl::MHLManifest& b) {
    // Compares paths, sizes and digests, not the order of entries. Two empty lists count as the
    // same card.
    if (a.entries.size() != b.entries.size()) return false;
    // The keys are views into b's entries, so the map must not outlive b.
    std::map<std::string_view, const mhl::MHLEntry*> theirs;
    for (const auto& e : b.entries) theirs.emplace(e.rel_path, &e);
    // emplace keeps the first of two equal paths, so a smaller map means b lists a path twice;
    // such a list matches nothing.
    if (theirs.size() != b.entries.size()) return false;
    for (const auto& e : a.entries) {
        const auto it = theirs.find(e.rel_path);
        // The sizes are compared as they stand, so a size given on one side only is a difference.
        if (it == theirs.end() || it->second->size != e.size) return false;
        bool agreed = false;
        // Only algorithms both sides carry are compared: with md5 and xxh64 against md5 and sha1,
        // md5 decides alone. One mismatch is enough to part the cards, whatever else agrees.
        for (const auto& [algo, digest] : e.hashes) {
            const auto other = it->second->hashes.find(algo);
            if (other == it->second->hashes.end()) continue;
            if (!hashing::hashes_match(algo, digest, other->second)) return false;
            agreed = true;
        }
        // Nothing both lists can be held to: the bytes may be anyone's.
        if (!agreed) return false;
    }
    return true;
}

}  // namespace qz::uploader::verdict
