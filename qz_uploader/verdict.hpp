#pragma once
// Whether a card is what its media hash list certifies, answered once for every road that
// verifies one: the ingest's verify, upload and watch, and the node's verify, disk import, local
// mode and archive download. A road keeps its own reading of the bytes and its own words; what
// counts as verified, still arriving, whole or the same card is decided here.
//
//   const Arrival arrival = arrival_of(card, settle, clock.now());
//   if (size_verdict(entry, sight(file), arrival) == SizeVerdict::arriving) wait();  // else cut
//   if (still_to_come(card.root, entry.rel_path, arrival)) wait();                  // else missing
//   for (const auto& p : history_problems(card)) fail(said(p));
//   if (!same_card(on_disk_1, on_disk_2)) refuse();
//
// What differs by road is a parameter, named: the settle time (a watch's --settle; none for a
// download), the day a card's histories must lie in and where a day keeps its children apart
// (HistoryScope), whether the file's volume vouches for a stat (Volumes). How the bytes are read
// and compared (hashing), and what a road does with a verdict (the node's size-only modes, its
// sidecars that may be gone), stay the road's.

#include "base/clock.hpp"
#include "qz_uploader/mhl.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::uploader::verdict {

//! How long a card's files and manifest must have been still before a file shorter than its
//! manifest says counts as cut rather than arriving, unless a road is told otherwise (a watch's
//! --settle).
inline constexpr double DEFAULT_SETTLE_SECONDS = 60;

// ---- what a file is now ----

//! A stat of a file, as far as the judgement needs it.
struct Sighting {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t inode = 0;
    dev_t device = 0;
    bool operator==(const Sighting&) const = default;
};

//! The file's stat (links followed). Throws base::Error "cannot read {path}: {reason}", or
//! "{path} is not a regular file".
Sighting sight(const std::filesystem::path& file);

//! True where a stat of the file stands for its bytes: the file system that holds the file itself
//! (so its own folder's, whatever mount the card or the day is on) keeps a change time no user can
//! set (base::volume_kind). Never throws: a file that cannot be looked at vouches for nothing.
bool stat_vouches(const std::filesystem::path& file);

//! stat_vouches, asked once per device for the files of one pass (a card's files are on one or a
//! few volumes). Not thread-safe: one owner asks it.
class Volumes {
public:
    bool vouch(const std::filesystem::path& file, const Sighting& seen);

private:
    std::map<dev_t, bool> known_;
};

//! A check a state store recorded for a file: the digest it was held to and the stat it was made
//! at.
struct StoredCheck {
    std::string algo;
    std::optional<std::string> expected;
    //! The file matched then.
    bool passed = false;
    //! Size, modification time, change time and inode then (its device is not recorded).
    Sighting seen;
};

//! True when the stored check stands for a read of the file now: it passed, against the same
//! algorithm and expected digest, at the same size, modification time, change time and inode,
//! and `vouched` (stat_vouches of the file: elsewhere a rewrite in place with its times put back
//! looks the same, and the file is read).
bool stored_check_counts(const StoredCheck& stored, std::string_view algo, const std::optional<std::string>& expected,
                         const Sighting& now, bool vouched);

// ---- still arriving ----

//! What tells a file still arriving from one cut short: the settle time and its moment.
struct Arrival {
    double settle_seconds = DEFAULT_SETTLE_SECONDS;
    base::SysTime now{};
    //! When the card's manifest last changed; unset when that cannot be read (it says nothing).
    std::optional<base::SysTime> manifest_changed;
    //! When a file of the card last changed (card_changed_at); unset when none could be read.
    std::optional<base::SysTime> card_changed;
};

//! When the card's manifest last changed: for ASC MHL the newest modification time of anything in
//! its ascmhl folder (hidden names included; the folder's own when it holds nothing), for MHL v1
//! that of its source file. Throws base::Error "cannot read the modification time of {path}:
//! {reason}" or "cannot list {folder}: {reason}".
base::SysTime manifest_changed_at(const mhl::MHLManifest& manifest);

//! When a file of the card last changed: the newest modification time of the files under its
//! root (hidden names included, as an offload tool's temporary copies are; links not followed,
//! hidden folders, such as a state folder kept in the card, not entered); nullopt when it holds
//! none that can be read. Never throws.
std::optional<base::SysTime> card_changed_at(const mhl::MHLManifest& manifest);

//! The arrival of the card's files at `now`: the manifest's change time read leniently (unset
//! when it cannot be read, as for a manifest rebuilt from a report), and the card's
//! (card_changed_at); neither is read without a settle time.
Arrival arrival_of(const mhl::MHLManifest& manifest, double settle_seconds, base::SysTime now);

//! True while a listed file counts as still arriving: its manifest changed less than the settle
//! time ago, or the file, when it is there (`seen`), was modified less than the settle time
//! before or after `now`. A listed file that is not there yet (no `seen`) has no time of its
//! own: it is arriving while its card is, the manifest or any file of the card having changed
//! within the settle time (offload tools that write the manifest first make the files one after
//! another, some under a temporary name first); after that it is missing. A write moves the
//! modification time, so a size that changed within the settle time did too; a time further
//! ahead than the settle time is a wrong clock, not an arrival.
bool arriving(const Arrival& arrival, const std::optional<Sighting>& seen = std::nullopt);

//! True for a listed file the card does not hold yet that is still arriving: nothing at all
//! stands at its path under `root` (no file, link or folder) and arriving(arrival) with no file
//! says so. Otherwise such a file is missing. Never throws.
bool still_to_come(const std::filesystem::path& root, std::string_view rel_path, const Arrival& arrival);

//! A present file's size against its entry's.
enum class SizeVerdict {
    same,      //!< as the entry says, or the entry gives no size
    arriving,  //!< shorter, and still arriving: "incomplete (still being copied)"
    differs,   //!< longer, or shorter and not arriving: a mismatch
};
SizeVerdict size_verdict(const mhl::MHLEntry& entry, const Sighting& seen, const Arrival& arrival);

// ---- the histories a card's history names ----

//! Why a history that a card's ASC MHL history names does not stand for what it says of it.
enum class HistoryFault {
    //! A child history: nothing stands where the reference points (its folder gone).
    missing,
    //! It lies outside the day the card was found in.
    outside,
    //! It is reached through a link that leads out of the day.
    behind_link,
    //! Its history cannot be read (`error` says why).
    unreadable,
    //! The reference is an absolute path, which names no history of the day.
    absolute,
    //! The reference names no generation file of an ascmhl folder.
    not_ascmhl,
    //! Another history stands under the referenced name: its C4 differs from the reference's.
    other_history,
    //! The card's chain file names a generation that is not in its ascmhl folder.
    generation_missing,
    //! A generation's C4 differs from the one the chain file gives.
    generation_differs,
    //! A generation the chain names cannot be read (`error`).
    generation_unreadable,
    //! The chain file cannot be read, or names no generation it can be held to (`error`).
    chain_unreadable,
};

//! One problem of a card's history: a problem of the card itself, which is not ok while it has
//! one.
struct HistoryProblem {
    HistoryFault fault = HistoryFault::missing;
    //! The reference as its history writes it; for the chain's faults "ascmhl/{generation}"
    //! (the chain file itself for chain_unreadable), the path the card's lists carry it under.
    std::string path;
    //! The generation as the chain names it (chain faults only).
    std::string generation;
    //! The card whose history it is (its name).
    std::string card;
    //! The reader's error, where the fault has one.
    std::string error;

    //! A fault of the card's own chain file (not of a reference).
    bool of_chain() const;
    //! The history does not stand where it is named (gone, unreadable, out of reach) rather than
    //! standing there and being another (other_history, generation_differs): counted with the
    //! card's missing files, the others with its mismatched ones.
    bool is_missing() const;
    bool operator==(const HistoryProblem&) const = default;
};

//! Where a card's child histories must lie.
struct HistoryScope {
    //! The day; empty: the card's own `day`, else the folder holding the card. A card that is a
    //! link out of it (local mode's card folders) is judged in the folder holding what it leads to.
    std::filesystem::path day;
    //! Folders where the day keeps child cards side by side with their parents (the node's OCF
    //! folder): a child of the referenced name there stands for the one the reference names.
    std::vector<std::filesystem::path> elsewhere;
};

//! The problems of the card's ASC MHL history, in order: its chain file's first (read where it
//! is present: every generation it names must be there and have the C4 it gives), then each
//! child history its generations reference that is not present, readable, inside the day and the
//! one referenced (its C4 where the reference gives one). Nothing for MHL v1. Never throws.
std::vector<HistoryProblem> history_problems(const mhl::MHLManifest& card, const HistoryScope& scope = {});

//! What is said of a reference's problem, after its reference: "the history it references is
//! missing", "... lies outside the day; not followed", "... lies behind a link out of the day;
//! not followed", "... cannot be read ({error})", "the reference is an absolute path; it names no
//! history of the day", "the reference names no generation of an ascmhl folder", "the history it
//! references is another one: its C4 differs from the reference's"; for a chain fault the whole
//! sentence: "history {card}: generation {file} named by the chain is missing", "history {card}:
//! generation {file} differs from the chain", "history {card}: generation {file} named by the
//! chain cannot be read ({error})", "history {card}: the chain file cannot be read ({error})".
std::string problem_text(const HistoryProblem& problem);

//! The problem as one statement: "history {reference}: {problem_text}" for a reference (shown by
//! mhl::shown_path), problem_text for a chain fault.
std::string said(const HistoryProblem& problem);

// ---- one card or two ----

//! True when two manifests of one card name are one card: the same paths, each with the same
//! size, and for each file some digest that both lists carry agreeing (hashing::hashes_match)
//! with none disagreeing. A file without a digest algorithm in common, size-only ones included,
//! makes them two cards.
bool same_card(const mhl::MHLManifest& a, const mhl::MHLManifest& b);

}  // namespace qz::uploader::verdict
