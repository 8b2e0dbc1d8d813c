#pragma once
// Card reports: the integrity record of one card (and of the day's loose materials), kept in the
// state folder, stored in the bucket beside the material and posted to the Varnex server, which
// counts the day's verified cards by them before it lets the day close.
//
//   post_report(build_started_report(manifest, creds), creds);     // the server: "uploading"
//   auto result = uploader.process_card(manifest);
//   auto sent = deliver_report(build_report(manifest, result, state, creds), state, creds, *client);
//   state.set_card(result.card, result.ok() ? CardStatus::done : CardStatus::incomplete, sent.path.string());
//   // and on every later pass:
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
#include "varnex/varnex.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

//! POSTs the report to the credentials' report_url with their api_token (60 s, no redirects).
//! Accepted for any 2xx (varnex::Accept::success), else refused with the detail from the answer's "detail" or its first
//! 120 characters; no_endpoint without any call when the credentials lack the address or the token. `transport` null
//! takes the process's shared one. Throws http::HttpError for network failures and time-outs.
varnex::Outcome post_report(const base::Json& report, const Credentials& credentials,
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
    //! Off: the server accepted this very report already (a card unchanged since an earlier
    //! pass): it is written and stored, not posted again.
    bool post = true;
};

//! A final report still to be stored or posted, as its marker says.
struct Unsent {
    std::string card;
    std::filesystem::path report_path;  //!< the report on disk that a retry sends
    bool store = false;                 //!< its storage copy is still to be made
    bool post = false;                  //!< its server post is still to be made
    std::string error;                  //!< why the last attempt failed
    //! The status of a lasting refusal of the last post (varnex::Outcome::lasting), else 0.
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
    std::optional<varnex::Outcome> post;
    //! A marker is left: a retry will try again.
    bool unsent = false;

    //! Storage and the server (when there is one to tell) have the report: for a report on disk,
    //! no marker is left; for one that could not be written, both steps went through now.
    bool taken() const {
        if (!write_error) return !unsent;
        return !unsent && key.has_value() &&
               !(post && !post->accepted() && post->kind != varnex::Outcome::Kind::no_endpoint);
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

//! Writes the marker of a final report still to be stored or posted (the pipelines' kept reports,
//! once written, go the ordinary way through it). Throws base::Error for file errors.
void write_marker(const state::State& state, const Unsent& unsent);

//! The final reports whose markers are in the state's reports folder, ordered by card. Never
//! throws (a marker that cannot be read counts as both steps to do).
std::vector<Unsent> unsent_reports(state::State& state);

//! Sends again what each marker says is missing, from the report on disk, and removes the
//! markers of those that got through. A marker whose report is gone is removed with a log line.
//! Failures end up in the Deliveries and the log, never thrown.
std::vector<Delivery> retry_unsent(state::State& state, const Credentials& credentials, s3::Client& client,
                                   const DeliverOptions& options = {});

}  // namespace qz::uploader::report
