/*
 * Builds the JSON reports of cards and loose materials from transfer results and the rows kept in
 * the state, then writes, stores and posts them. A delivery saves the report locally, puts a
 * marker beside it naming the steps still due, tries storage and the post independently, and
 * finally rewrites or removes the marker. A later retry reads the markers back, reloads each saved
 * report and runs the same sending code on what is left. Files under the state's reports folder
 * are the shared memory between the two paths, so the report must be on disk before its marker.
 */
#include "qz_uploader/report.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/host.hpp"
#include "base/iso_time.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_uploader/version.hpp"
#include "varnex/varnex.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

namespace qz::uploader::report {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Serves as the key of the loose materials in the state and as the card name of their report. It
// has to match the spelling in mhl::RESERVED_NAMES, which keeps a real card from taking the same
// name and replacing this report.
constexpr std::string_view MATERIALS_CARD = "_materiales";
constexpr std::chrono::seconds POST_TIMEOUT{60};

const base::Clock& clock_of(const BuildOptions& options) {
    return options.clock ? *options.clock : base::system_clock();
}

std::string host_of(const BuildOptions& options) {
    return options.host ? *options.host : base::host_name();
}

// Results keep seconds since the epoch as a real number; reports show them to the microsecond.
std::string iso(double seconds) {
    // Rounds to the nearest microsecond instead of cutting off. A double near 1.7e9 seconds moves
    // in steps of about 0.24 microseconds, so a time can sit just below its intended value, and
    // truncation would then show one microsecond less.
    const auto micros = static_cast<std::int64_t>(std::nearbyint(seconds * 1e6));
    return base::format_iso_utc(base::SysTime(std::chrono::microseconds(micros)));
}

// An absent value becomes an explicit null, so the key stays in the report and readers see the
// same set of keys in each file row.
Json text_or_null(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json bool_or_null(const std::optional<bool>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
Json text_list(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// The base name of the manifest's source: the .mhl file's name, or "ascmhl".
std::string source_name(const fs::path& source) {
    // Trailing slashes go first, since the text after the last slash would otherwise be empty:
    // "/cards/A001/ascmhl/" gives "ascmhl", and "/cards/A001.mhl" gives "A001.mhl".
    std::string text = source.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

Json manifest_block(const mhl::MHLManifest& manifest) {
    return Json{{"format", manifest.fmt}, {"source", source_name(manifest.source)}};
}

// True only when summary.in_progress is the boolean true, which build_started_report sets. A
// finished report has no such member, and a missing or oddly typed one counts as finished.
bool is_started(const Json& report) {
    const auto* summary = base::find_member(report, "summary");
    const auto* in_progress = summary && summary->is_object() ? base::find_member(*summary, "in_progress") : nullptr;
    return in_progress && in_progress->is_boolean() && in_progress->get<bool>();
}

// The schema decides whether a report may be posted: the materials report carries another one and
// goes to storage only.
bool is_card_report(const Json& report) {
    const auto* schema = base::find_member(report, "schema");
    return schema && schema->is_string() && schema->get<std::string>() == CARD_SCHEMA;
}

// Posting needs both the address and the token; when either is absent or empty, no post is due and
// none is recorded in a marker.
bool has_endpoint(const Credentials& credentials) {
    return credentials.report_url && !credentials.report_url->empty() && credentials.api_token &&
           !credentials.api_token->empty();
}

fs::path reports_dir(const state::State& state) {
    return state.dir() / "reports";
}

// The marker lies in the same folder as the report and takes its name from the card, so
// unsent_reports can recover the card by cutting the suffix off.
fs::path marker_path(const state::State& state, std::string_view card) {
    return reports_dir(state) / (std::string(card) + std::string(UNSENT_SUFFIX));
}

void remove_marker(const state::State& state, std::string_view card) {
    std::error_code ec;
    // The error code keeps this from throwing; a marker that was not there in the first place is
    // no error either.
    fs::remove(marker_path(state, card), ec);
}

void say(const DeliverOptions& options, const std::string& line) {
    if (options.log) options.log(line);
}

// The storage and post steps a marker asks for; `unsent` says what is left afterwards.
void send(const Json& report, const Credentials& credentials, s3::Client& client, const DeliverOptions& options,
          Unsent& unsent, Delivery& delivery) {
    // Collects the reason of each step that did not succeed. Storage and post are tried
    // separately, so a failure of the first does not stop the second, and a flag in unsent is
    // cleared only after its own step has succeeded.
    std::vector<std::string> errors;
    if (unsent.store && options.hold_store) {
        // A hold is handled like a failed store without contacting storage: unsent.store stays
        // true, so the marker asks for it again on a later pass.
        delivery.store_error = "held for a later pass: " + *options.hold_store;
        errors.push_back(fmt::format("not stored: {}", *delivery.store_error));
        say(options, fmt::format("Report {}: not stored: {}", unsent.card, *delivery.store_error));
    } else if (unsent.store) {
        try {
            delivery.key = upload_report(report, credentials, client);
            unsent.store = false;
        } catch (const std::exception& e) {
            delivery.store_error = e.what();
            errors.push_back(fmt::format("not stored: {}", e.what()));
            say(options, fmt::format("Report {}: not stored: {}", unsent.card, e.what()));
        }
    }
    // A post refused for good is tried again only when the caller asks for it. With refused at 403
    // and retry_refused false, the condition is false and the post stays due without being sent.
    if (unsent.post && !(unsent.refused != 0 && !options.retry_refused)) {
        try {
            delivery.post = post_report(report, credentials, options.transport);
        } catch (const std::exception& e) {
            // An exception becomes an outcome of its own, so the code below treats a broken
            // connection like any other post that was not accepted.
            delivery.post = varnex::Outcome{.kind = varnex::Outcome::Kind::unreachable, .detail = e.what()};
        }
        if (delivery.post->accepted()) {
            unsent.post = false;
            unsent.refused = 0;
        } else {
            // Only a lasting refusal leaves its status behind. Any other failure sets refused to
            // 0, even after an earlier refusal, so the next pass tries the post again without
            // being told to.
            unsent.refused = delivery.post->lasting() ? delivery.post->status : 0;
            errors.push_back(fmt::format("not posted: {}", delivery.post->text()));
            say(options, fmt::format("Report {}: not posted: {}", unsent.card, delivery.post->text()));
        }
    } else if (unsent.post) {
        // Left for a new token, a new start or the day's close; the marker stays as it was.
        errors.push_back(unsent.error);
    }
    // Ends up in the marker as one line, for example "not stored: timeout; not posted: refused",
    // and is empty when nothing failed.
    unsent.error = fmt::format("{}", fmt::join(errors, "; "));
}

// Marker bookkeeping never hides the outcome of the steps themselves.
void settle_marker(const state::State& state, const Unsent& unsent, const DeliverOptions& options, Delivery& delivery) {
    // One pending step is enough to keep the marker, which is then overwritten with the current
    // flags. Once both are done it is removed, and the report no longer appears in unsent_reports.
    delivery.unsent = unsent.store || unsent.post;
    try {
        if (delivery.unsent)
            write_marker(state, unsent);
        else
            remove_marker(state, unsent.card);
    } catch (const std::exception& e) {
        say(options, fmt::format("Report {}: could not keep its marker: {}", unsent.card, e.what()));
    }
}

}  // namespace

// The file rows come from the state while files_in_mhl and bytes_in_mhl come from the manifest, so
// the two can differ when the state holds no row for some entry. The state must therefore be up to
// date for the card before this is called.
Json build_report(const mhl::MHLManifest& manifest, const transfer::CardResult& result, state::State& state,
                  const Credentials& credentials, const BuildOptions& options) {
    const std::string card = manifest.card_name();
    // A finish time of 0 means none was recorded; the moment of building the report is used
    // instead.
    const std::string finished =
        result.finished_at != 0 ? iso(result.finished_at) : base::now_iso_utc(clock_of(options));

    Json files = Json::array();
    for (const auto& row : state.files_of(card)) {
        files.push_back(Json{{"path", row.rel_path},
                             {"size", row.size},
                             {"hash_algo", text_or_null(row.hash_algo)},
                             {"hash_mhl", text_or_null(row.hash_expected)},
                             {"hash_computed", text_or_null(row.hash_computed)},
                             {"verified_local", bool_or_null(row.verified_local)},
                             {"status", state::status_text(row.status)},
                             {"key", row.key},
                             {"etag", text_or_null(row.etag)},
                             {"error", text_or_null(row.error)}});
    }
    Json summary{{"files_in_mhl", manifest.entries.size()},
                 {"bytes_in_mhl", manifest.total_bytes()},
                 {"verified", result.verified},
                 {"uploaded", result.uploaded},
                 {"bytes_uploaded", result.bytes_uploaded},
                 {"missing", text_list(result.missing)},
                 {"mismatched", text_list(result.mismatched)},
                 {"size_only", text_list(result.size_only)},
                 {"failed", text_list(result.failed)},
                 {"manifest_uploaded", bool_or_null(result.manifest_uploaded)},
                 {"ok", result.ok()}};
    // Files on the card that its manifest does not list: named, never uploaded. A card without
    // any keeps the summary as it always was.
    // Files still being copied likewise: named as such, never as mismatched.
    if (!result.not_in_mhl.empty() || !result.incomplete.empty()) {
        // Copies the summary member by member to place the optional lists just ahead of "ok". With
        // one unlisted file and nothing incomplete, the end reads manifest_uploaded, not_in_mhl,
        // ok, and no empty "incomplete" is added.
        Json with;
        for (const auto& [name, value] : summary.items()) {
            if (name == "ok" && !result.not_in_mhl.empty()) with["not_in_mhl"] = text_list(result.not_in_mhl);
            if (name == "ok" && !result.incomplete.empty()) with["incomplete"] = text_list(result.incomplete);
            with[name] = value;
        }
        summary = std::move(with);
    }
    return Json{{"schema", std::string(CARD_SCHEMA)},
                {"uploader_version", std::string(VERSION)},
                {"host", host_of(options)},
                {"card", card},
                {"manifest", manifest_block(manifest)},
                {"bucket", credentials.bucket},
                {"prefix", credentials.prefix},
                {"started_at", iso(result.started_at)},
                {"finished_at", finished},
                {"summary", summary},
                {"files", std::move(files)}};
}

// Announces a card before any result exists: the totals come from the manifest, everything else is
// zero, empty or false, and there is no finished_at. It is meant for post_report directly, as
// deliver_report throws on it.
Json build_started_report(const mhl::MHLManifest& manifest, const Credentials& credentials,
                          const BuildOptions& options) {
    const Json summary{{"files_in_mhl", manifest.entries.size()},
                       {"bytes_in_mhl", manifest.total_bytes()},
                       {"verified", 0},
                       {"uploaded", 0},
                       {"bytes_uploaded", 0},
                       {"missing", Json::array()},
                       {"mismatched", Json::array()},
                       {"failed", Json::array()},
                       {"manifest_uploaded", false},
                       {"in_progress", true},
                       {"ok", false}};
    return Json{{"schema", std::string(CARD_SCHEMA)},
                {"uploader_version", std::string(VERSION)},
                {"host", host_of(options)},
                {"card", manifest.card_name()},
                {"manifest", manifest_block(manifest)},
                {"bucket", credentials.bucket},
                {"prefix", credentials.prefix},
                {"started_at", base::now_iso_utc(clock_of(options))},
                {"summary", summary},
                {"files", Json::array()}};
}

// There is no manifest behind loose materials, so the rows carry no expected hash or local
// verification, and the file count in the summary is the number of state rows.
Json build_materials_report(const transfer::MaterialsResult& result, state::State& state,
                            const Credentials& credentials, const BuildOptions& options) {
    const std::string finished =
        result.finished_at != 0 ? iso(result.finished_at) : base::now_iso_utc(clock_of(options));
    Json files = Json::array();
    for (const auto& row : state.files_of(MATERIALS_CARD)) {
        files.push_back(Json{{"path", row.rel_path},
                             {"size", row.size},
                             {"hash_algo", text_or_null(row.hash_algo)},
                             {"hash_computed", text_or_null(row.hash_computed)},
                             {"status", state::status_text(row.status)},
                             {"key", row.key},
                             {"etag", text_or_null(row.etag)},
                             {"error", text_or_null(row.error)}});
    }
    const Json summary{{"files", files.size()},
                       {"uploaded", result.uploaded},
                       {"skipped", result.skipped},
                       {"bytes_uploaded", result.bytes_uploaded},
                       {"failed", text_list(result.failed)},
                       {"ok", result.ok()}};
    return Json{{"schema", std::string(MATERIALS_SCHEMA)},
                {"uploader_version", std::string(VERSION)},
                {"host", host_of(options)},
                {"card", std::string(MATERIALS_CARD)},
                {"bucket", credentials.bucket},
                {"prefix", credentials.prefix},
                {"started_at", iso(result.started_at)},
                {"finished_at", finished},
                {"summary", summary},
                {"files", std::move(files)}};
}

// The name becomes part of a local file name and of a storage key, so each function that builds
// one from a report gets it here, where it must be a string and pass as a single path segment.
std::string report_card(const Json& report) {
    const auto* card = report.is_object() ? base::find_member(report, "card") : nullptr;
    if (!card || !card->is_string()) throw base::Error("the report has no card name");
    const auto name = card->get<std::string>();
    base::require_safe_segment(name, "card name");
    return name;
}

fs::path report_path(const state::State& state, std::string_view card) {
    return reports_dir(state) / (std::string(card) + ".json");
}

// Can throw, both on creating the folder and on writing; the callers catch it and only log, since
// a lost marker must not fail the delivery. The "refused" member is left out when it is 0.
void write_marker(const state::State& state, const Unsent& unsent) {
    fs::create_directories(reports_dir(state));
    Json marker{{"card", unsent.card}, {"store", unsent.store}, {"post", unsent.post}, {"error", unsent.error}};
    if (unsent.refused != 0) marker["refused"] = unsent.refused;
    base::write_json_atomic(marker_path(state, unsent.card), marker, {.indent = 2});
}

fs::path write_report(const Json& report, state::State& state) {
    const auto card = report_card(report);
    std::error_code ec;
    fs::create_directories(reports_dir(state), ec);
    // Rethrown as base::Error so the message names the folder that could not be created.
    if (ec) throw base::Error(fmt::format("cannot create {}: {}", reports_dir(state).string(), ec.message()));
    const auto path = report_path(state, card);
    // Written atomically, so a retry does not meet a half-written report, and a newer report of
    // the same card replaces the older one.
    base::write_json_atomic(path, report, {.indent = 2});
    return path;
}

std::string upload_report(const Json& report, const Credentials& credentials, s3::Client& client) {
    const auto card = report_card(report);
    // The prefix is joined without a separator, so it must bring its own trailing slash. The key
    // depends only on prefix and card, so sending again replaces the stored object and adds no
    // second one.
    auto key = fmt::format("{}{}/{}.json", credentials.prefix, REPORTS_DIR, card);
    client.put_object({.bucket = credentials.bucket,
                       .key = key,
                       .body = s3::Body::from_string(base::dump_json(report)),
                       .content_type = "application/json"});
    return key;
}

varnex::Outcome post_report(const Json& report, const Credentials& credentials,
                            std::shared_ptr<http::Transport> transport) {
    // Checked before anything else, because the URL and the token are dereferenced below. It also
    // gives callers a definite answer when nothing could be posted.
    if (!has_endpoint(credentials)) return varnex::Outcome{.kind = varnex::Outcome::Kind::no_endpoint};
    if (!transport) transport = http::default_transport();
    // A redirected POST would turn into a GET and lose the report: a redirect is a refusal.
    auto response = varnex::send_capped(
        *transport,
        varnex::json_request("POST", *credentials.report_url, report, *credentials.api_token,
                             {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(POST_TIMEOUT),
                              .follow_redirects = false}),
        "report");
    return varnex::outcome_of(std::move(response), varnex::Accept::success, 120);
}

Delivery deliver_report(const Json& report, state::State& state, const Credentials& credentials, s3::Client& client,
                        const DeliverOptions& options) {
    const auto card = report_card(report);
    // Keeping one would replace the card's saved report with an unfinished one and leave a marker
    // that sends it again later.
    if (is_started(report)) throw base::ValueError("a started report is posted, never kept");
    const bool card_report = is_card_report(report);

    Delivery delivery{.card = card};
    // Both steps start as due and are switched off as they succeed. The post is due only for a
    // card report with an endpoint and when the caller wants it, so a marker does not wait for a
    // post that could not happen.
    Unsent unsent{.card = card, .store = true, .post = options.post && card_report && has_endpoint(credentials)};
    try {
        delivery.path = write_report(report, state);
        unsent.report_path = delivery.path;
    } catch (const std::exception& e) {
        // A failed write is recorded but does not end the delivery: the report is still in memory
        // and can be stored and posted from there.
        delivery.write_error = e.what();
        say(options, fmt::format("Report {}: not written: {}", card, e.what()));
    }
    // The marker goes down before anything is sent, so a process that dies half way still
    // leaves its trace.
    const bool keep = !delivery.path.empty();
    // Without a saved file a retry would have nothing to read, so the marker is neither written
    // here nor settled at the end.
    if (keep) {
        try {
            write_marker(state, unsent);
        } catch (const std::exception& e) {
            say(options, fmt::format("Report {}: could not keep its marker: {}", card, e.what()));
        }
    }
    send(report, credentials, client, options, unsent, delivery);
    // Without an endpoint nothing was due; the caller still learns why nothing was posted.
    if (card_report && !delivery.post && options.post)
        delivery.post = post_report(report, credentials, options.transport);
    if (keep) settle_marker(state, unsent, options, delivery);
    return delivery;
}

std::vector<Unsent> unsent_reports(state::State& state) {
    std::vector<Unsent> out;
    std::error_code ec;
    // A reports folder that does not exist sets the error code and yields an empty list, the same
    // as a folder without markers. An error while stepping ends the walk with what was found so
    // far.
    for (fs::directory_iterator it(reports_dir(state), ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with(".") || !name.ends_with(UNSENT_SUFFIX)) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        const auto card = name.substr(0, name.size() - UNSENT_SUFFIX.size());
        // The card is taken from the file name, not from the marker's own "card" member, so it is
        // checked before any path is used for sending.
        if (!base::is_safe_segment(card)) continue;
        // Both steps count as due until the marker says otherwise. A marker that cannot be read,
        // or lacks a flag, thus leads to a repeated send and not to a lost report.
        Unsent unsent{.card = card, .report_path = report_path(state, card), .store = true, .post = true};
        try {
            const auto marker = base::read_json_file(it->path());
            const auto* store = base::find_member(marker, "store");
            const auto* post = base::find_member(marker, "post");
            const auto* error = base::find_member(marker, "error");
            if (store && store->is_boolean()) unsent.store = store->get<bool>();
            if (post && post->is_boolean()) unsent.post = post->get<bool>();
            if (error && error->is_string()) unsent.error = error->get<std::string>();
            const auto* refused = base::find_member(marker, "refused");
            if (refused && refused->is_number_integer()) unsent.refused = refused->get<long>();
        } catch (const std::exception& e) {
            unsent.error = e.what();
        }
        out.push_back(std::move(unsent));
    }
    // Directory order is unspecified; sorting by card gives the same order on each pass.
    std::sort(out.begin(), out.end(), [](const Unsent& a, const Unsent& b) { return a.card < b.card; });
    return out;
}

std::vector<Delivery> retry_unsent(state::State& state, const Credentials& credentials, s3::Client& client,
                                   const DeliverOptions& options) {
    std::vector<Delivery> out;
    // The list is complete before the loop starts, so removing and rewriting markers inside it
    // does not disturb the directory walk. Each item is a copy that send may change.
    for (auto unsent : unsent_reports(state)) {
        Delivery delivery{.card = unsent.card, .path = unsent.report_path};
        std::error_code ec;
        // The marker is dropped only when the report is known to be absent. If the check itself
        // fails, the code goes on to read the file, and a failure there keeps the marker.
        if (!fs::exists(unsent.report_path, ec) && !ec) {
            remove_marker(state, unsent.card);
            say(options,
                fmt::format("Report {}: {} is gone; nothing left to send", unsent.card, unsent.report_path.string()));
            continue;
        }
        Json report;
        try {
            report = base::read_json_file(unsent.report_path);
            // The name inside must match the marker's, or the report would be stored under another
            // card's key.
            if (report_card(report) != unsent.card)
                throw base::Error(fmt::format("{} is the report of another card", unsent.report_path.string()));
        } catch (const std::exception& e) {
            delivery.write_error = e.what();
            // The marker stays on disk as it was, so the next pass tries this report again.
            delivery.unsent = true;
            say(options, fmt::format("Report {}: cannot be sent again: {}", unsent.card, e.what()));
            out.push_back(std::move(delivery));
            continue;
        }
        // Only card reports are ever posted.
        unsent.post = unsent.post && is_card_report(report);
        // A report the server refused for good waits, untouched, until it may be posted again.
        if (!unsent.store && (!unsent.post || (unsent.refused != 0 && !options.retry_refused))) continue;
        // Also reached for a refused post when the storage step is still due. With store true,
        // refused 403 and no retry asked for, send stores the report and skips the post, and the
        // marker then keeps only the post.
        send(report, credentials, client, options, unsent, delivery);
        settle_marker(state, unsent, options, delivery);
        out.push_back(std::move(delivery));
    }
    return out;
}

}  // namespace qz::uploader::report
