#pragma once
// The records the node's runs hand to whoever asked for them: the day report (node_report.json),
// the import report (import_report.json), the result of a local run and the purge report. Each
// is turned into its JSON in one to_json, members in the order the node has always written them,
// and read back in one from_json that takes every shape the node wrote.
//
//   DayReport report = run_day(cfg);
//   if (!report.ok) for (const auto& e : report.errors) say(e);
//   const Json& resolve = report.phase("resolve");          // null when the phase is absent
//   put_local_json(path, report.to_json());
//
// Phases and the other sections whose insides only some readers look into stay JSON inside the
// record; the members readers use are typed.

#include "base/json.hpp"
#include "qz_dailies_node/analysis/review.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::reports {

using base::Json;

//! The day report's file: in the day's folder, and under the day's dailies prefix when delivered.
inline constexpr std::string_view DAY_REPORT_FILE = "node_report.json";

//! The review of a delivered day: the problems the counts found, the server reader's reply
//! (null without one) and whether the delivery is held.
struct DeliveryReview {
    std::vector<std::string> problems;
    Json review = nullptr;
    bool hold = false;

    Json to_json() const;
    //! Texts of `problems` (others as their JSON), `review` as it is, `hold` true only when true.
    static DeliveryReview from_json(const Json& value);
    bool operator==(const DeliveryReview&) const = default;
};

//! The day report: the run's head, its phases in the order first recorded, its errors and
//! outcome, the times of the finished run, the delivery review and the hold.
struct DayReport {
    std::string schema, node_version, host, project_id, project, day, bucket, day_dir, started_at;
    //! Phase name to what the phase recorded, in the order each was first recorded.
    Json phases = Json::object();
    std::vector<std::string> errors;
    bool ok = false;
    std::optional<std::string> finished_at;
    std::optional<double> total_seconds, cumulative_seconds;
    //! The delivery review (DeliveryReview::to_json) as it was written; null when there is none.
    Json review = nullptr;
    //! Written only for a held delivery (true).
    std::optional<bool> held;
    //! Members the node does not write itself, kept in their order after the others.
    Json others = Json::object();

    //! The phase, or null when it was not recorded.
    const Json& phase(std::string_view name) const;
    //! Sets the phase; a phase recorded again keeps its place.
    void set_phase(const std::string& name, Json value);
    bool is_held() const { return held.value_or(false); }
    //! The review's problems ([] without a review) and the server reader's reply (null).
    Json review_problems() const;
    Json review_reply() const;

    Json to_json() const;
    //! Any JSON: absent or mistyped members are left empty (a non-object gives an empty report);
    //! errors that are not texts become their JSON text.
    static DayReport from_json(const Json& value);
    bool operator==(const DayReport&) const = default;
};

//! What the delivery review reads of the day report.
review::DeliveredDay delivered_day(const DayReport& report);

//! The import report of a disk day.
struct ImportReport {
    std::string schema, node_version, host, project_id, project, day, source, day_dir, ocf_dir, started_at;
    //! Every card as copied (ImportedCard::as_dict), in order.
    Json cards = Json::array();
    std::vector<std::string> registered;
    bool closed = false;
    //! The server's status of the closed day; null until closed.
    std::optional<std::string> status;
    std::vector<std::string> errors;
    bool ok = false;
    //! The day's loose materials taken, once the cards were gone through.
    std::optional<std::vector<std::string>> materials;
    std::optional<std::string> finished_at;

    Json to_json() const;
    static ImportReport from_json(const Json& value);
    bool operator==(const ImportReport&) const = default;
};

//! What a local run gives: the day report with the run's `local` section when the day pipeline
//! ran, else the run ended before it (ok false, its errors, the registration when one was made,
//! its seconds).
struct LocalResult {
    std::optional<DayReport> report;
    //! The local section of a day that ran: linked disks, registration, seconds.
    Json local = nullptr;
    //! A run ended before the day pipeline.
    bool ended_ok = false;
    std::vector<std::string> ended_errors;
    std::optional<Json> registered;
    //! As written: 0 when nothing was timed, else the run's seconds.
    Json seconds = 0;

    bool ok() const { return report ? report->ok : ended_ok; }
    const std::vector<std::string>& errors() const { return report ? report->errors : ended_errors; }
    //! The local section's seconds; 0 when there is none.
    double local_seconds() const;

    Json to_json() const;
    //! A day report (it has `phases` or `schema`) with its `local` member, else an ended run.
    static LocalResult from_json(const Json& value);
    bool operator==(const LocalResult&) const = default;
};

//! The purge report, in its two forms: "started" (kept on disk while the purge runs: what it
//! rests on, the keys it set out to delete and how far it got) and finished.
struct PurgeReport {
    std::string schema;
    //! "started" while the purge is under way; absent when finished.
    std::optional<std::string> state;
    std::string project_id, day;
    //! The evidence's project code, or null.
    Json code = nullptr;
    std::string bucket, prefix, host, node_version, started_at;

    //! Started form: where the evidence came from and the evidence itself (null for none).
    std::string rests_on_source;
    Json rests_on_evidence = nullptr;
    //! Started form: the keys planned ({key, size, etag}), how many of them went out, the keys
    //! found changed and kept, and whether arriving material stopped the purge.
    Json to_delete = Json::array();
    std::uint64_t sent = 0;
    std::vector<std::string> left;
    bool stopped = false;

    //! Finished form: its end, the keys gone ({key, size}), their count, the material's bytes
    //! and cards, the keys still under the prefix and the part of the evidence it rested on.
    std::string finished_at;
    double seconds = 0;
    Json deleted = Json::array();
    std::uint64_t count = 0, bytes = 0;
    std::vector<std::string> cards;
    std::vector<std::string> remaining;
    Json evidence = nullptr;

    std::uint64_t aborted_uploads = 0;
    std::vector<std::string> errors;
    bool forced = false;
    std::vector<std::string> uncovered;
    bool ok = false;

    //! Finished form, written only when set: one "{key}: {reason}" line per key that stays in the
    //! bucket (and per upload left pending); the purge's identifier, sent with its certificate
    //! request so that a repeat can be told; and that request's record ({"asked_at", "answer":
    //! null or {"at", "accepted", "status", "detail"}}).
    std::vector<std::string> kept;
    std::string purge_id;
    Json certificate = nullptr;

    bool started() const { return state.has_value(); }

    Json to_json() const;
    //! Any JSON, as leniently as a purge is resumed from it: counts that are not whole numbers
    //! of at least 0 are 0, lists keep their texts, `forced` is true only when true.
    static PurgeReport from_json(const Json& value);
    bool operator==(const PurgeReport&) const = default;
};

}  // namespace qz::node::reports
