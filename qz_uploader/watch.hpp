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

#include "base/clock.hpp"
#include "base/log.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/state.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace qz::uploader::scan {
struct DayScan;
}

namespace qz::uploader::watch {

inline constexpr double DEFAULT_SETTLE_SECONDS = 60;
inline constexpr std::chrono::seconds DEFAULT_INTERVAL{30};

struct PendingOptions {
    //! "now" of the settle test; null: the system clock.
    const base::Clock* clock = nullptr;
    //! Receives the line for each card refused for a reserved name.
    base::LogSink log;
};

//! When the card's manifest last changed: for ASC MHL the newest modification time of anything
//! in its ascmhl folder (hidden names included), for MHL v1 that of its source file. Throws base::Error naming the path when a time cannot be read.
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
//! quit.", then while not stopped finds the pending cards (and materials), calls the card
//! handler for each card in order and the materials handler once with the whole list, or logs
//! "No new cards. Waiting." once per stretch without work; sleeps the interval after every pass.
//! A failure of a handler (on_pass included), pending_cards or pending_materials ends the loop
//! and propagates.
void watch(const std::filesystem::path& offload, state::State& state, const CardHandler& on_card,
           const WatchOptions& options = {});

}  // namespace qz::uploader::watch
