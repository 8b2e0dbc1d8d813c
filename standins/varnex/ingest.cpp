// The ingest routes: storage credentials for a shoot day, card reports, and closing the day.

#include "standins/varnex/server.hpp"

#include "base/error.hpp"
#include "base/iso_time.hpp"
#include "base/paths.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace qz::standin::varnex {

namespace {

// Answers three project routes that follow a shoot day: issuing storage credentials for its
// prefix, storing card reports, and closing the day on the strength of those reports. Reports are
// kept by project, day and card, and day_record_locked tallies them afresh whenever a record is
// wanted, so no running totals can go stale. An unforced close is blocked until at least one card
// is in and every stored report is final and ok. The reports, queues and counters are read and
// changed under mutex_.
constexpr std::string_view card_schema = "varnex.ingest.card_report/1";

// Inner slashes stay: "/projects/p1/ocf/d1/" becomes "projects/p1/ocf/d1", and text made of
// slashes alone becomes empty.
std::string trim_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

// A body that fails to parse and one that parses to an array or a scalar both end as nullopt, so a
// handler needs a single test before its 422.
std::optional<base::Json> json_object(const Recorded& request) {
    try {
        auto body = request.json();
        if (body.is_object()) return body;
    } catch (const base::Error&) {
    }
    return std::nullopt;
}

// A started report says so in its summary; a final one is ok when its summary says ok.
bool is_started(const base::Json& report) {
    const auto* summary = base::find_member(report, "summary");
    // A missing summary, a summary that is no object and an in_progress that is no boolean all
    // count as not started.
    const auto* in_progress = summary && summary->is_object() ? base::find_member(*summary, "in_progress") : nullptr;
    return in_progress && in_progress->is_boolean() && in_progress->get<bool>();
}

// in_progress wins over ok: a summary with both set to true is not final. A missing ok counts as
// not ok.
bool is_final_ok(const base::Json& report) {
    if (is_started(report)) return false;
    const auto* summary = base::find_member(report, "summary");
    const auto* ok = summary && summary->is_object() ? base::find_member(*summary, "ok") : nullptr;
    return ok && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

void Server::install_ingest_routes() {
    add_route("POST", "/projects/{id}/ingest/sessions", [this](const Call& c) { return issue_credentials(c); });
    add_route("POST", "/projects/{id}/ingest/reports", [this](const Call& c) { return receive_report(c); });
    add_route("POST", "/projects/{id}/nimbara/days/{day}/close", [this](const Call& c) { return close_day(c); });
}

Reply Server::issue_credentials(const Call& call) {
    const auto body = json_object(call.request);
    const auto* day = body ? base::find_member(*body, "shoot_day") : nullptr;
    // is_string() has to come before get<std::string>(), which throws on any other JSON type.
    if (!day || !day->is_string() || !base::is_safe_segment(day->get<std::string>()))
        return Reply::detail(422, "shoot_day is required");
    const auto& project = call.param("id");
    long serial = 0;
    {
        // Only the counter needs the lock. The local copy keeps this request's number even if
        // another request raises the counter before the answer is built.
        std::lock_guard lock(mutex_);
        serial = ++credentials_issued_;
    }
    // Project p1 and day d1 give the prefix "projects/p1/ocf/d1/". receive_report takes the day
    // back out of the same layout, so the two must change together.
    base::Json answer{
        {"access_key_id", config_.access_key},
        {"secret_access_key", config_.secret_key},
        {"session_token", fmt::format("standin-session-{}", serial)},
        {"expiration", base::format_iso_utc(now() + config_.credential_lifetime, base::IsoPrecision::Second)},
        {"bucket", config_.bucket},
        {"prefix", fmt::format("projects/{}/ocf/{}/", project, day->get<std::string>())},
        {"region", config_.region},
    };
    // With no endpoint configured the key is left out altogether instead of being sent empty.
    if (!config_.s3_endpoint.empty()) answer["endpoint"] = config_.s3_endpoint;
    return Reply::json(200, answer);
}

Reply Server::receive_report(const Call& call) {
    const auto report = json_object(call.request);
    const auto* schema = report ? base::find_member(*report, "schema") : nullptr;
    const auto* card = report ? base::find_member(*report, "card") : nullptr;
    const auto* prefix = report ? base::find_member(*report, "prefix") : nullptr;
    // A body that was no object leaves all three pointers null and ends here too. Each pointer is
    // tested before it is followed.
    if (!schema || *schema != card_schema || !card || !card->is_string() || !prefix || !prefix->is_string())
        return Reply::detail(422, "not a card report");
    const auto name = card->get<std::string>();
    // The materials report is evidence of loose files, not a card: it never counts for a day.
    if (!base::is_safe_segment(name) || name.starts_with("_")) return Reply::detail(422, "not a card report");

    const auto& project = call.param("id");
    const auto parts = trim_slashes(prefix->get<std::string>());
    const auto head = fmt::format("projects/{}/ocf/", project);
    // For project p1, "projects/p1/ocf/d1" leaves "d1". A prefix under another project leaves the
    // day empty.
    const auto day = parts.starts_with(head) ? parts.substr(head.size()) : std::string();
    if (!base::is_safe_segment(day))
        return Reply::detail(422, fmt::format("prefix is not a day of project {}", project));

    {
        std::lock_guard lock(mutex_);
        // A newer report for the same card replaces the older one, so a card counts once. A
        // started report that comes after a verified one makes the card unverified again.
        reports_[project][day][name] = *report;
    }
    const char* state = is_started(*report) ? "uploading" : is_final_ok(*report) ? "verified" : "incomplete";
    return Reply::json(200, base::Json{{"card", name}, {"day", day}, {"status", state}});
}

Reply Server::close_day(const Call& call) {
    const auto body = json_object(call.request);
    if (!body) return Reply::detail(422, "a JSON object is required");
    // A missing note reads as null and a missing force as false. An explicit null is accepted for
    // note but refused for force by the type test below.
    const auto note = body->contains("note") ? (*body)["note"] : base::Json(nullptr);
    const auto force = body->contains("force") ? (*body)["force"] : base::Json(false);
    if (!(note.is_null() || note.is_string()) || !force.is_boolean())
        return Reply::detail(422, "note must be text or null, force true or false");
    // Held to the end, so that two closes of one day cannot both pass the queued test before
    // either has recorded the day.
    std::lock_guard lock(mutex_);
    const auto key = std::make_pair(call.param("id"), call.param("day"));
    // Only a day queued from disk refuses a second close; one queued from the cloud may be closed
    // again, and force passes either way.
    if (!force.get<bool>() && queued_disk_days_.contains(key)) return Reply::detail(409, "day already queued");
    auto record = day_record_locked(key.first, key.second, force.get<bool>(), note);
    if (record["status"] == "queued" && record["source"] == "disk") queued_disk_days_.insert(key);
    // A blocked close adds the day to no set or queue, so it can be tried again once the missing
    // reports are in.
    if (record["status"] == "queued") closed_days_.insert(key);
    if (config_.queue_closed_days && record["status"] == "queued") {
        auto& queue = queues_[key.first];
        // Keeps a repeated close from adding a day that is still in the project's queue.
        const bool waiting = std::any_of(queue.begin(), queue.end(),
                                         [&](const base::Json& q) { return q.value("day", "") == key.second; });
        if (!waiting) queue.push_back({{"day", key.second}, {"source", record.value("source", "cloud")}});
    }
    return Reply::json(200, record);
}

// The caller must hold mutex_. The lookups use find, so asking about an unknown project or day
// creates no entry.
base::Json Server::day_record_locked(const std::string& project, const std::string& day, bool force,
                                     const base::Json& note) const {
    std::vector<std::string> waiting;
    int total = 0;
    int ok = 0;
    int from_disk = 0;
    if (auto p = reports_.find(project); p != reports_.end()) {
        if (auto d = p->second.find(day); d != p->second.end()) {
            for (const auto& [card, report] : d->second) {
                ++total;
                if (const auto* source = base::find_member(report, "source"); source && *source == "disk") ++from_disk;
                if (is_final_ok(report))
                    ++ok;
                else
                    waiting.push_back(card);
            }
        }
    }
    // Without the total > 0 test a day with no cards would pass as 0 == 0. A forced day is queued
    // with a null error, though cards_ok and cards_total still show the real tally.
    const bool queued = force || (total > 0 && ok == total);
    base::Json error = nullptr;
    if (!queued) {
        // With three cards of which only A2 is not verified, this reads "1 of 3 cards not
        // verified: A2".
        error = total == 0
                    ? fmt::format("no card of {} has arrived", day)
                    : fmt::format("{} of {} cards not verified: {}", total - ok, total, fmt::join(waiting, ", "));
    }
    // The source is "disk" only if each report says so; one card from elsewhere, or no cards at
    // all, makes it "cloud".
    return base::Json{{"day", day},
                      {"label", day},
                      {"status", queued ? "queued" : "blocked"},
                      {"cards_ok", ok},
                      {"cards_total", total},
                      {"error", error},
                      {"note", note},
                      {"source", total > 0 && from_disk == total ? "disk" : "cloud"}};
}

// Takes no lock itself, because reports() does. The search runs on the copy that call returns.
std::optional<base::Json> Server::last_report(std::string_view project, std::string_view day,
                                              std::string_view card) const {
    const auto all = reports(project, day);
    if (auto it = all.find(std::string(card)); it != all.end()) return it->second;
    return std::nullopt;
}

// Returns a copy, so the caller can read it while new reports arrive. An unknown project or day
// gives an empty map.
std::map<std::string, base::Json> Server::reports(std::string_view project, std::string_view day) const {
    std::lock_guard lock(mutex_);
    if (auto p = reports_.find(std::string(project)); p != reports_.end())
        if (auto d = p->second.find(std::string(day)); d != p->second.end()) return d->second;
    return {};
}

// Shows what an unforced close would find at this moment, without closing or queuing anything.
base::Json Server::day_record(std::string_view project, std::string_view day) const {
    std::lock_guard lock(mutex_);
    return day_record_locked(std::string(project), std::string(day), false, nullptr);
}

}  // namespace qz::standin::varnex
