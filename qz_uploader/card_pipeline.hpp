#pragma once
// The road of one card, and of a day's loose materials, for the command line and the agent alike:
// the card locked for this process, the started report posted, the uploader's pass, then the
// final report built and delivered (report.hpp) and the card's state recorded.
//
//   card_pipeline::CardPipeline pipeline({.credentials = ..., .storage = ..., .log = ...});
//   const auto run = pipeline.run(uploader, manifest);   // CardBusy when another process has it
//   ...
//   pipeline.retry(uploader.state());                     // every later pass

#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_uploader/credentials.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/report.hpp"
#include "qz_uploader/s3/client.hpp"
#include "qz_uploader/state.hpp"
#include "qz_uploader/transfer.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qz::uploader::card_pipeline {

using report::BuildOptions;
using report::Delivery;

//! Another process is working on the card right now.
class CardBusy : public base::Error {
public:
    explicit CardBusy(const std::string& card);
};

//! Holds a card for this process while it runs: an exclusive lock on a file named after the
//! card folder's identity (device and inode) in a private folder of the user's, so two
//! processes never send one card at once whatever state folders they use. Released when the
//! process ends, however it ends.
class CardLock {
public:
    //! Throws CardBusy when another process holds the card.
    CardLock(const mhl::MHLManifest& manifest);

private:
    std::optional<base::FileLock> lock_;
};

//! What the card pipeline says on its log, beyond the failures every caller logs alike.
struct PipelineLines {
    //! Log "Report in S3: {key}" and "Report sent to Varnex" too (the command line).
    bool successes = false;
    //! Follows "Varnex did not accept the report ({detail})" (the command line: "; the local
    //! and S3 copies remain").
    std::string refused_tail;
    //! Follows it instead when the report did not reach the bucket (the command line: "; the
    //! local copy remains"), and nothing when it was not written to disk either.
    std::string refused_tail_local;
    //! A report that cannot be written is kept and written by a later retry() (a watch); false
    //! for one pass (`upload`), whose line then says where the report is instead.
    bool retried_later = true;
    //! A kept report that got through on a retry ("{}" is the card).
    std::string retried = "Report {} sent";
    //! The retry itself could not run ("{}" is the reason).
    std::string retry_failed = "Could not send the kept reports again: {}";
};

struct PipelineOptions {
    //! The credentials of the moment (reports carry the token of now); required.
    std::function<Credentials()> credentials;
    //! The storage client for the report copy; required.
    std::function<std::shared_ptr<s3::Client>()> storage;
    //! For the posts; null: the process's shared transport.
    std::shared_ptr<http::Transport> transport;
    BuildOptions build;
    base::LogSink log;
    //! The lines about a report, or the started report, that did not get where it goes (the
    //! operator's warnings); empty: `log`.
    base::LogSink warn;
    //! Told what became of a final card report that was not taken when the card went through,
    //! and after every retry that sent one again (never of the materials report).
    std::function<void(const Delivery&)> delivered;
    PipelineLines lines;
};

//! One card's way through.
struct CardRun {
    transfer::CardResult result;
    base::Json report;
    Delivery delivery;
    bool ok() const { return result.ok(); }
};

//! The one road of a card, for the command line and the agent alike:
//!   the card is locked for this process (CardBusy when another has it); the started report
//!   is posted ("Could not tell Varnex the card started: …" on failure, only with an
//!   address); the uploader processes the card; with fresh credentials the final report is
//!   built, written, stored (unless the card's storage was held) and posted, kept until accepted (a report that cannot
//!   be written is logged, kept in memory for retry(), and still stored and posted); the card is recorded "done" when
//!   complete, else "incomplete", with the report's path. While files of the card are still arriving the final report
//!   is written and stored but not posted: the server keeps the started report until the card's files have settled.
//! Throws what the uploader throws for the card (its state then stays not done) and CardBusy.
class CardPipeline {
public:
    explicit CardPipeline(PipelineOptions options);

    //! `uploaded` runs once the uploader is through with the card, before the report lines (the
    //! command line ends its progress bar there).
    CardRun run(transfer::Uploader& uploader, const mhl::MHLManifest& manifest,
                const std::function<void()>& uploaded = {});

    //! Sends again the final reports not yet accepted: those whose file could not be written
    //! (written first when the folder takes them now), then the markers on disk. Lasting
    //! refusals are posted again only after allow_refused(). Never throws; logs.
    void retry(state::State& state);

    //! The next retry() posts the reports the server refused for good again (after a new
    //! token, a new start of the watch, before closing the day).
    void allow_refused() { allow_refused_ = true; }

    //! Reports kept in memory because their file could not be written.
    std::size_t unwritten() const;

private:
    void say(const std::string& line) const;
    void warn(const std::string& line) const;
    void log_delivery(const Delivery& delivery, const Credentials& credentials) const;

    PipelineOptions options_;
    mutable std::mutex mutex_;
    struct Unwritten {
        base::Json report;
        bool store = false;  //!< its storage copy is still to be made
        bool post = false;   //!< its server post is still to be made
    };
    std::map<std::string, Unwritten> unwritten_;
    bool allow_refused_ = true;
    //! Card -> what the server last accepted of it (its report's summary, this pass's upload
    //! counts aside; empty while it has heard only the started report): a card that has not
    //! changed since is not posted again on every pass.
    std::map<std::string, std::string> posted_;
};

//! One pass of a day's loose materials.
struct MaterialsRun {
    transfer::MaterialsResult result;
    base::Json report;
    Delivery delivery;
};

//! The one road of a day's loose materials, for the command line and the agent alike: the
//! uploader uploads them; with fresh credentials their report is built, written and stored,
//! never posted (the materials do not count towards closing the day). A report that cannot be
//! written is logged and kept in memory; retry() writes it once the folder takes it (a storage
//! copy not made then is left to the kept-report markers). A newer pass replaces a kept report.
class MaterialsPipeline {
public:
    explicit MaterialsPipeline(PipelineOptions options);

    //! Throws what the uploader throws for the materials.
    MaterialsRun run(transfer::Uploader& uploader, const std::filesystem::path& day_folder,
                     const std::vector<std::string>& paths);

    //! Writes the kept report, if any, and leaves its storage copy to retry_unsent's marker when
    //! it was not made. Never throws; logs.
    void retry(state::State& state);

    //! A report is kept in memory because its file could not be written.
    bool unwritten() const;

private:
    void say(const std::string& line) const;
    void warn(const std::string& line) const;

    PipelineOptions options_;
    mutable std::mutex mutex_;
    struct Kept {
        base::Json report;
        bool store = false;  //!< its storage copy is still to be made
    };
    std::optional<Kept> kept_;
};

}  // namespace qz::uploader::card_pipeline
