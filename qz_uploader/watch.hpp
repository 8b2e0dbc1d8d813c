#pragma once
// When an offload tool has finished a card, and when a loose file is ready. The tool writes the
// card's manifest as it finishes the card, so a manifest that has not changed for the settle
// time marks a complete card; a loose file that has not changed for it is ready to go up.
//
//   for (const auto& manifest : pending_cards(offload, state, 60)) uploader.process_card(manifest);
//   watch(offload, state, on_card, {.materials = on_materials, .stop = [&] { return quit; }});
//
// A card is identified by its name everywhere else (state rows, storage keys, reports), so two
// cards of one name in one offload are refused rather than mixed up.
//
// A pass over a watched day, with what kept things from going up:
//
//   DayWatch day(offload);                        // one per watch, kept across passes
//   const auto pass = day.pass(state, 60);
//   for (const auto& problem : pass.problems) log(line(problem));

#include "base/clock.hpp"
#include "base/log.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/state.hpp"
#include "qz_uploader/verdict.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qz::uploader::scan {
struct DayScan;
}

namespace qz::uploader::watch {

inline constexpr double DEFAULT_SETTLE_SECONDS = verdict::DEFAULT_SETTLE_SECONDS;
inline constexpr std::chrono::seconds DEFAULT_INTERVAL{30};

//! The waits of a watch as every watch takes them (the command lines' and the agent's), one
//! rule for all. A poll interval is a number of seconds, finite and above 0; one shorter than
//! MIN_INTERVAL_SECONDS is raised to it (a watch would otherwise check its folder, or ask the
//! queue, without pause) and one longer than MAX_INTERVAL_SECONDS is cut to it (a wait must fit
//! the clock's count). nullopt for anything else.
inline constexpr double MIN_INTERVAL_SECONDS = 0.1;
inline constexpr double MAX_INTERVAL_SECONDS = 1e12;
std::optional<double> poll_interval(double seconds);
//! "interval must be a number of seconds above 0, not {given}", for one poll_interval refuses.
std::string interval_refusal(std::string_view given);
//! A settle time is a number of seconds, finite, from 0 to MAX_SETTLE_SECONDS (a day); nullopt
//! for anything else.
inline constexpr double MAX_SETTLE_SECONDS = 86400;
std::optional<double> settle_time(double seconds);
//! "settle must be a number of seconds from 0 to 86400, not {given}", for one settle_time refuses.
std::string settle_refusal(std::string_view given);
//! The wait of `seconds` (as poll_interval gives them) in the clock's count.
std::chrono::microseconds wait_of(double seconds);

struct PendingOptions {
    //! "now" of the settle test; null: the system clock.
    const base::Clock* clock = nullptr;
    //! Receives the line for each card refused for a reserved name.
    base::LogSink log;
};

//! When the card's manifest last changed (verdict::manifest_changed_at: the time a card's files
//! are judged still arriving by, too). Throws base::Error naming the path when a time cannot be
//! read.
base::SysTime manifest_changed_at(const mhl::MHLManifest& manifest);

//! The cards under the offload folder (discovery depth 3) whose state status is not "done" and
//! whose manifest has not changed for `settle_seconds` (a change time in the future counts as
//! not settled), in discovery order. Cards named "_materiales" or "_reports" are left out with a
//! log line. Throws base::Error naming both roots when two cards of one name have different
//! roots, whatever their status; propagates file-time errors.
std::vector<mhl::MHLManifest> pending_cards(const std::filesystem::path& offload, state::State& state,
                                            double settle_seconds = DEFAULT_SETTLE_SECONDS,
                                            const PendingOptions& options = {});

//! The day-relative paths of the loose files (the scan's materials) that have not changed for
//! `settle_seconds` and are not already uploaded at their present size ("_materiales" row
//! "done" with that size), in the scan's sorted order. Files whose size or time cannot be read
//! are left out. Propagates scan errors.
std::vector<std::string> pending_materials(const std::filesystem::path& offload, state::State& state,
                                           double settle_seconds = DEFAULT_SETTLE_SECONDS,
                                           const PendingOptions& options = {});

//! pending_cards over the cards already discovered under the offload folder
//! (mhl::discover_cards(offload, 3)), so a pass that also scans the day walks it once.
std::vector<mhl::MHLManifest> pending_cards(const std::vector<mhl::MHLManifest>& discovered, state::State& state,
                                            double settle_seconds = DEFAULT_SETTLE_SECONDS,
                                            const PendingOptions& options = {});

//! pending_materials over a scan of the offload folder already made (scan::scan_day).
std::vector<std::string> pending_materials(const scan::DayScan& day, state::State& state,
                                           double settle_seconds = DEFAULT_SETTLE_SECONDS,
                                           const PendingOptions& options = {});

//! Something a pass found that keeps a card or a loose file from going up, or a folder it could
//! not look into. The card, the file or the folder is left out; the rest of the day goes on.
struct Problem {
    enum class Kind {
        //! A folder could not be listed while looking for cards; the offload folder itself once
        //! it is gone (a pulled disk). `message`: "cannot read {folder}: {reason}".
        folder,
        //! A folder could not be listed while looking for loose files (one below the depth of
        //! card discovery). `message`: "cannot read {folder}: {reason}".
        day_folder,
        //! A card's manifest cannot be read (truncated, a cut ASC generation, an empty ascmhl
        //! folder). `message`: "Cannot read the manifest of {folder}: {error}".
        manifest,
        //! Two or more cards of one name: all of them are left out. `message`: "two cards are
        //! named {card}: {root} and {root}; rename one so each card of the day has a name of
        //! its own".
        same_name,
        //! A card folder named "_materiales" or "_reports". `message`: "Card {folder} left out:
        //! the name {card} is reserved for the day's own files".
        reserved_name,
        //! A loose file that is a link leading out of the day folder: never read or sent.
        //! `message`: "{path} links outside the day folder; not uploaded", path day-relative.
        link_outside,
    };
    Kind kind = Kind::folder;
    //! The folder, card folder or file concerned (absolute).
    std::filesystem::path path;
    //! The card's name for manifest, same_name and reserved_name; empty otherwise.
    std::string card;
    std::string message;
};

//! The command line's log line of a problem: "Could not read the folder: " or "Could not read
//! the day folder: " before the message of a folder or day_folder problem, else the message.
std::string line(const Problem& problem);

//! What one pass over a watched day found.
struct Pass {
    //! Cards ready to process, in discovery order (as pending_cards).
    std::vector<mhl::MHLManifest> cards;
    //! Loose files ready to upload, sorted (as pending_materials); empty when not asked for.
    std::vector<std::string> materials;
    //! What to say on this pass, in the order found (see DayWatch::pass for what is repeated).
    std::vector<Problem> problems;
};

struct PassOptions {
    //! "now" of the settle test; null: the system clock.
    const base::Clock* clock = nullptr;
    //! Look for loose files too.
    bool materials = true;
};

//! One watched day folder across passes: remembers what it has said, so that a broken manifest
//! or a link out of the day is said once, not every pass. Not thread-safe: one owner calls it.
//!
//!   DayWatch day(offload);
//!   auto pass = day.pass(state, settle);
//!   for (const auto& p : pass.problems) log(line(p));
class DayWatch {
public:
    //! Notes whether the folder is there now: a folder that has never been seen is not reported
    //! as gone (a watch may be started before the offload tool makes the folder).
    explicit DayWatch(std::filesystem::path offload);

    const std::filesystem::path& offload() const { return offload_; }

    //! Discovers the cards once, scans the loose files over the same discovery, and gives the
    //! cards and files ready to go up with the problems to say now. Each folder problem,
    //! same_name and reserved_name comes on every pass while it lasts; a manifest problem once
    //! per change of the manifest, and only once the manifest has been still for the settle
    //! time (an offload tool may be writing it); a link_outside once per link target. Cards of
    //! a folder that cannot be listed are missing from the pass, the others go on; a card whose
    //! manifest time cannot be read is a manifest problem. Throws only what the state store
    //! throws.
    Pass pass(state::State& state, double settle_seconds = DEFAULT_SETTLE_SECONDS, const PassOptions& options = {});

private:
    std::filesystem::path offload_;
    bool seen_ = false;
    //! Keys of the problems said once that were still there on the last pass.
    std::set<std::string> said_;
};

using CardHandler = std::function<void(const mhl::MHLManifest&)>;
using MaterialsHandler = std::function<void(const std::vector<std::string>&)>;

struct WatchOptions {
    //! Called once per pass with the pending materials when there are any; unset: materials are
    //! not looked for.
    MaterialsHandler materials;
    //! Called at the start of every pass, idle ones included, before anything is looked for:
    //! where the command line sends again the reports that storage or the server did not take.
    std::function<void()> on_pass;
    std::chrono::microseconds interval = DEFAULT_INTERVAL;
    double settle_seconds = DEFAULT_SETTLE_SECONDS;
    //! The loop's lines; unset: standard error (standard output may carry a protocol).
    base::LogSink log;
    //! Tested before every pass; unset: never stops (but see stop_token).
    std::function<bool()> stop;
    //! Also ends the loop, and cuts the sleep between passes short.
    std::stop_token stop_token;
    //! Null: the system clock and sleeper.
    const base::Clock* clock = nullptr;
    base::Sleeper* sleeper = nullptr;
};

//! The command line's polling loop: logs "Watching {offload} every {interval} s. Ctrl+C to
//! quit.", then while not stopped makes a DayWatch pass, logs line() of each of its problems,
//! calls the card handler for each card in order and the materials handler once with the whole
//! list, or logs "No new cards. Waiting." once per stretch without work; sleeps the interval
//! after every pass. Problems of the day never end the loop; a failure of a handler (on_pass
//! included), of the state store or of a card's file times ends it and propagates.
void watch(const std::filesystem::path& offload, state::State& state, const CardHandler& on_card,
           const WatchOptions& options = {});

}  // namespace qz::uploader::watch
