#pragma once
// Card reports: the integrity record of one card (and of the day's loose materials), kept in the
// state folder, stored in the bucket beside the material and posted to the Varnex server, which
// counts the day's verified cards by them before it lets the day close.
//
//   post_report(build_started_report(manifest, creds), creds);     // the server: "uploading"
//   auto result = uploader.process_card(manifest);
//   auto sent = deliver_report(build_report(manifest, result, state, creds), state, creds, *client);
//   state.set_card(result.card, result.ok() ? CardStatus::done : CardStatus::incomplete, sent.path.string());
//   ...
//   retry_unsent(state, creds, *client);                           // every later pass
//
// A final report whose storage copy or server post was not accepted keeps a marker
// "{card}.unsent" beside it in the reports folder until a retry gets it through: a lost post
// would leave the day blocked on the server with nothing on this machine to mend it.

#include "base/clock.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_uploader/credentials.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/s3/client.hpp"
#include "qz_uploader/state.hpp"
#include "qz_uploader/transfer.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::uploader::report {

inline constexpr std::string_view CARD_SCHEMA = "varnex.ingest.card_report/1";
inline constexpr std::string_view MATERIALS_SCHEMA = "varnex.ingest.materials_report/1";
//! The storage folder of the reports under the day's prefix.
inline constexpr std::string_view REPORTS_DIR = "_reports";
//! Suffix of the marker of a final report still to be stored or posted.
inline constexpr std::string_view UNSENT_SUFFIX = ".unsent";

//! Where a report's times and host name come from; the defaults are the machine's.
struct BuildOptions {
    //! "now" for started_at of a started report and finished_at of a result without an end;
    //! null: the system clock.
    const base::Clock* clock = nullptr;
    //! The "host" member; unset: the machine's network host name.
    std::optional<std::string> host;
};

//! The final card report "varnex.ingest.card_report/1": the manifest's counts, the result's
//! verdict and one entry per state row of the card, ordered by path. Never throws for data.
base::Json build_report(const mhl::MHLManifest& manifest, const transfer::CardResult& result, state::State& state,
                        const Credentials& credentials, const BuildOptions& options = {});

//! The report that tells the server a card is being uploaded: started_at now, no finished_at,
//! "in_progress" true, no files. Never throws.
base::Json build_started_report(const mhl::MHLManifest& manifest, const Credentials& credentials,
                                const BuildOptions& options = {});

//! The materials report "varnex.ingest.materials_report/1" (card "_materiales"): evidence of the
//! loose files that went up, one entry per "_materiales" row. Never throws for data.
base::Json build_materials_report(const transfer::MaterialsResult& result, state::State& state,
                                  const Credentials& credentials, const BuildOptions& options = {});

//! The report's "card", checked to be one safe path segment. Throws base::Error "invalid card
//! name: '…'" (or "the report has no card name") before any path or key is made from it.
std::string report_card(const base::Json& report);

//! <state dir>/reports/{card}.json, for a card name already checked.
std::filesystem::path report_path(const state::State& state, std::string_view card);

//! Writes the report, indented by 2, to <state dir>/reports/{card}.json (the folder made when
//! missing) through a temporary file renamed over any earlier one, so a reader never sees a
//! part. Gives the path. Throws report_card's error and base::Error for file errors.
std::filesystem::path write_report(const base::Json& report, state::State& state);

//! PutObject of the report as one-line JSON ("application/json") to {prefix}_reports/{card}.json
//! in the credentials' bucket; gives the key. Throws report_card's error and the storage
//! client's errors.
std::string upload_report(const base::Json& report, const Credentials& credentials, s3::Client& client);

//! What became of one post of a report.
struct PostOutcome {
    enum class Kind {
        accepted,     //!< a 2xx answer
        refused,      //!< any other answer: `status` and the server's `detail`
        unreachable,  //!< no answer at all (connection, time-out): `detail` says why
        no_endpoint,  //!< nothing was sent: the credentials lack the address or the token
    };
    Kind kind = Kind::unreachable;
    long status = 0;
    std::string detail;

    bool accepted() const { return kind == Kind::accepted; }
    //! A refusal the server will give again for the same report: a 4xx other than 401 (a new
    //! token mends it), 408 and 429 (passing conditions).
    bool lasting() const;
    //! "<status>" when accepted, "<status> <detail>" trimmed when refused, the failure when
    //! unreachable, "no endpoint".
    std::string text() const;
    bool operator==(const PostOutcome&) const = default;
};

//! POSTs the report to the credentials' report_url with their api_token (60 s, no redirects).
//! Accepted for 2xx, else refused with the detail from the answer's "detail" or its first 120
//! characters; no_endpoint without any call when the credentials lack the address or the
//! token. `transport` null takes the process's shared one. Throws http::HttpError for network
//! failures and time-outs.
PostOutcome post_report(const base::Json& report, const Credentials& credentials,
                        std::shared_ptr<http::Transport> transport = nullptr);

// --- Delivery of final reports, kept until accepted --------------------------------------------

struct DeliverOptions {
    //! For post_report; null takes the process's shared transport.
    std::shared_ptr<http::Transport> transport;
    //! One line per step that failed.
    base::LogSink log;
    //! For retry_unsent: post again the reports the server refused for good. Off, those keep
    //! their marker untouched until a new token, a new start or the day's close turns it on.
    bool retry_refused = true;
    //! Why the storage copy waits for a later pass (transfer::CardResult::storage_held): it is
    //! not tried now, and the marker keeps it for retry_unsent.
    std::optional<std::string> hold_store;
};

//! A final report still to be stored or posted, as its marker says.
struct Unsent {
    std::string card;
    std::filesystem::path report_path;  //!< the report on disk that a retry sends
    bool store = false;                 //!< its storage copy is still to be made
    bool post = false;                  //!< its server post is still to be made
    std::string error;                  //!< why the last attempt failed
    //! The status of a lasting refusal of the last post (PostOutcome::lasting), else 0.
    long refused = 0;
};

//! What became of one final report.
struct Delivery {
    std::string card;
    //! The report on disk; empty when it could not be written (then write_error says why).
    std::filesystem::path path;
    std::optional<std::string> write_error;
    //! The storage key once stored; else store_error says why not.
    std::optional<std::string> key;
    std::optional<std::string> store_error;
    //! post_report's outcome (unreachable for a network failure); unset for a materials report
    //! (never posted) and, in a retry, when no post was due or a lasting refusal was left alone.
    std::optional<PostOutcome> post;
    //! A marker is left: a retry will try again.
    bool unsent = false;

    //! Storage and the server (when there is one to tell) have the report: for a report on disk,
    //! no marker is left; for one that could not be written, both steps went through now.
    bool taken() const {
        if (!write_error) return !unsent;
        return !unsent && key.has_value() &&
               !(post && !post->accepted() && post->kind != PostOutcome::Kind::no_endpoint);
    }
};

//! Writes, stores and (for a card report) posts a final report, keeping its marker until
//! storage and the server have accepted it (a held storage copy is not tried: its store_error
//! says "held for a later pass: …"). Credentials without a report address or token
//! ("no endpoint") leave nothing to post. Storage, credential and network failures end up in the
//! Delivery and the log, never thrown. Throws report_card's error, and base::ValueError for a
//! started report (it is posted alone, never kept).
Delivery deliver_report(const base::Json& report, state::State& state, const Credentials& credentials,
                        s3::Client& client, const DeliverOptions& options = {});

//! The final reports whose markers are in the state's reports folder, ordered by card. Never
//! throws (a marker that cannot be read counts as both steps to do).
std::vector<Unsent> unsent_reports(state::State& state);

//! Sends again what each marker says is missing, from the report on disk, and removes the
//! markers of those that got through. A marker whose report is gone is removed with a log line.
//! Failures end up in the Deliveries and the log, never thrown.
std::vector<Delivery> retry_unsent(state::State& state, const Credentials& credentials, s3::Client& client,
                                   const DeliverOptions& options = {});

// --- One card, from the started report to its recorded state ---------------------------------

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
    ~CardLock();
    CardLock(const CardLock&) = delete;
    CardLock& operator=(const CardLock&) = delete;

private:
    int fd_ = -1;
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
//!   complete, else "incomplete", with the report's path.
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

}  // namespace qz::uploader::report
