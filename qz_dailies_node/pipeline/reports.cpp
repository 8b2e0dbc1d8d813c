/*
 * Converts the records of day, import, local and purge runs to JSON and reads them back. Reading
 * starts from a default record and fills in what has a usable type, so a damaged or older document
 * gives a partly empty record; the small readers at the top decide what counts as usable. Writing
 * fixes the member order and leaves out optional members that are not set. A local run's JSON
 * wraps a day report, so the day reader has to know the wrapper's extra member as well. A purge
 * record is written in one of two forms, chosen by whether it has a state.
 */
#include "qz_dailies_node/pipeline/reports.hpp"

#include <algorithm>
#include <array>

namespace qz::node::reports {

namespace {

using base::find_member;
using base::member_or_null;
using base::member_string;

// The member's texts (others as their JSON); empty for anything but a list.
std::vector<std::string> texts_of(const Json& object, std::string_view key) {
    std::vector<std::string> out;
    // An item of another type is kept as its JSON text, so no reported error gets lost: ["a", 5]
    // gives the texts a and 5.
    for (const Json& item : base::list_or_empty(object, key))
        out.push_back(item.is_string() ? item.get<std::string>() : base::dump_json(item));
    return out;
}

// Only the member's texts.
std::vector<std::string> only_texts(const Json& object, std::string_view key) {
    // Here items of another type are dropped: ["a", 5] gives only a. The purge report's text lists
    // are read this way, while the day and import reports go through texts_of.
    std::vector<std::string> out;
    for (const Json& item : base::list_or_empty(object, key))
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// An empty text still counts as set and is written back; a number or null reads as absent.
std::optional<std::string> text_if_set(const Json& object, std::string_view key) {
    const Json* v = find_member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Whole numbers count too and come back as double, so 12 gives 12.0; the text "12" gives nothing.
std::optional<double> number_if_set(const Json& object, std::string_view key) {
    const Json* v = find_member(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// Both 1 and the text "true" read as false, so a flag such as hold or forced is set by a JSON true
// alone.
bool is_true(const Json& object, std::string_view key) {
    const Json* v = find_member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

// A whole number of at least 0, else 0.
std::uint64_t count_of(const Json& object, std::string_view key) {
    // The object check comes first, so null or a list in place of the record gives 0.
    const Json* v = object.is_object() ? find_member(object, key) : nullptr;
    if (!v) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // Reached by values stored as signed, such as 5 assigned from an int. -3 fails the sign test
    // and 2.0 is not of an integer type, so both end at 0. The sign has to be tested before the
    // cast, which would turn -3 into a huge count.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return std::uint64_t(v->get<std::int64_t>());
    return 0;
}

// The members of `value` not named in `known`, in their order.
template <std::size_t N>
Json others_of(const Json& value, const std::array<std::string_view, N>& known) {
    // Stays an object even for other input, since DayReport::to_json walks the result member by
    // member.
    Json out = Json::object();
    if (!value.is_object()) return out;
    for (auto it = value.begin(); it != value.end(); ++it)
        if (std::find(known.begin(), known.end(), it.key()) == known.end()) out[it.key()] = it.value();
    return out;
}

// Has to name each member DayReport::to_json writes. If "ok" were left out, from_json would also
// copy it into `others`, and the last loop of to_json would then put that old value over the typed
// one. "local" belongs to LocalResult, which reads and writes it itself; listing it here keeps it
// from being carried twice. The array size has to grow with the list.
constexpr std::array<std::string_view, 18> DAY_MEMBERS = {
    "schema", "node_version", "host",        "project_id",    "project",
    "day",    "bucket",       "day_dir",     "started_at",    "phases",
    "errors", "ok",           "finished_at", "total_seconds", "cumulative_seconds",
    "review", "held",         "local"};

}  // namespace

// --- DeliveryReview ---------------------------------------------------------------------------

Json DeliveryReview::to_json() const {
    return Json{{"problems", problems}, {"review", review}, {"hold", hold}};
}

DeliveryReview DeliveryReview::from_json(const Json& value) {
    return DeliveryReview{.problems = texts_of(value, "problems"),
                          .review = member_or_null(value, "review"),
                          .hold = is_true(value, "hold")};
}

// --- DayReport --------------------------------------------------------------------------------

const Json& DayReport::phase(std::string_view name) const {
    // One static null serves every absent phase, so the returned reference outlives the call. A
    // phase that is found is a reference into `phases` and must not be held across a set_phase.
    static const Json none;
    const Json* p = phases.is_object() ? find_member(phases, name) : nullptr;
    return p ? *p : none;
}

void DayReport::set_phase(const std::string& name, Json value) {
    // Indexing by name needs `phases` to be an object; the default value and from_json both see to
    // that.
    phases[name] = std::move(value);
}

Json DayReport::review_problems() const {
    return base::list_or_empty(review, "problems");
}

Json DayReport::review_reply() const {
    return member_or_null(review, "review");
}

Json DayReport::to_json() const {
    Json out = Json::object();
    out["schema"] = schema;
    out["node_version"] = node_version;
    out["host"] = host;
    out["project_id"] = project_id;
    out["project"] = project;
    out["day"] = day;
    out["bucket"] = bucket;
    out["day_dir"] = day_dir;
    out["started_at"] = started_at;
    out["phases"] = phases;
    out["errors"] = errors;
    out["ok"] = ok;
    // The members from here to `held` are left out when not set, so a reader can tell "not there"
    // from a zero or a false.
    if (finished_at) out["finished_at"] = *finished_at;
    if (total_seconds) out["total_seconds"] = *total_seconds;
    if (cumulative_seconds) out["cumulative_seconds"] = *cumulative_seconds;
    if (!review.is_null()) out["review"] = review;
    if (held) out["held"] = *held;
    // Unknown members go last. Assigning by key would replace a known member of the same name,
    // which from_json rules out by filtering through DAY_MEMBERS.
    for (auto it = others.begin(); it != others.end(); ++it) out[it.key()] = it.value();
    return out;
}

DayReport DayReport::from_json(const Json& value) {
    DayReport r;
    if (!value.is_object()) return r;
    r.schema = member_string(value, "schema");
    r.node_version = member_string(value, "node_version");
    r.host = member_string(value, "host");
    r.project_id = member_string(value, "project_id");
    r.project = member_string(value, "project");
    r.day = member_string(value, "day");
    r.bucket = member_string(value, "bucket");
    r.day_dir = member_string(value, "day_dir");
    r.started_at = member_string(value, "started_at");
    // A `phases` of another type is ignored and the empty object stays, because set_phase builds
    // on an object.
    if (const Json* p = find_member(value, "phases"); p && p->is_object()) r.phases = *p;
    r.errors = texts_of(value, "errors");
    r.ok = base::truthy(find_member(value, "ok"));
    r.finished_at = text_if_set(value, "finished_at");
    r.total_seconds = number_if_set(value, "total_seconds");
    r.cumulative_seconds = number_if_set(value, "cumulative_seconds");
    r.review = member_or_null(value, "review");
    // Presence is kept apart from the value: "held": false gives an optional that holds false and
    // is written back, while a document without the member stays without it.
    if (const Json* held = find_member(value, "held")) r.held = base::truthy(held);
    r.others = others_of(value, DAY_MEMBERS);
    return r;
}

review::DeliveredDay delivered_day(const DayReport& report) {
    // An absent or mistyped phase becomes {}, so the review gets an object for each of the four.
    // It returns by value because Json::object() is a temporary.
    const auto object_of = [&](std::string_view name) {
        const Json& p = report.phase(name);
        return p.is_object() ? p : Json::object();
    };
    return review::DeliveredDay{.resolve = object_of("resolve"),
                                .vistello = object_of("vistello"),
                                .drive = object_of("drive"),
                                .scene_take = object_of("scene_take"),
                                .errors = report.errors};
}

// --- ImportReport -----------------------------------------------------------------------------

Json ImportReport::to_json() const {
    // Both arms of the status choice are wrapped in Json because a text and a null have no common
    // type; the member is thus written even when there is no status.
    Json out{{"schema", schema},   {"node_version", node_version},
             {"host", host},       {"project_id", project_id},
             {"project", project}, {"day", day},
             {"source", source},   {"day_dir", day_dir},
             {"ocf_dir", ocf_dir}, {"started_at", started_at},
             {"cards", cards},     {"registered", registered},
             {"closed", closed},   {"status", status ? Json(*status) : Json(nullptr)},
             {"errors", errors},   {"ok", ok}};
    if (materials) out["materials"] = *materials;
    if (finished_at) out["finished_at"] = *finished_at;
    return out;
}

ImportReport ImportReport::from_json(const Json& value) {
    ImportReport r;
    if (!value.is_object()) return r;
    r.schema = member_string(value, "schema");
    r.node_version = member_string(value, "node_version");
    r.host = member_string(value, "host");
    r.project_id = member_string(value, "project_id");
    r.project = member_string(value, "project");
    r.day = member_string(value, "day");
    r.source = member_string(value, "source");
    r.day_dir = member_string(value, "day_dir");
    r.ocf_dir = member_string(value, "ocf_dir");
    r.started_at = member_string(value, "started_at");
    r.cards = base::list_or_empty(value, "cards");
    r.registered = texts_of(value, "registered");
    // `closed` and `ok` need a JSON true here, whereas a day report's `ok` goes through
    // base::truthy.
    r.closed = is_true(value, "closed");
    r.status = text_if_set(value, "status");
    r.errors = texts_of(value, "errors");
    r.ok = is_true(value, "ok");
    // Only a list sets the optional: [] means materials were gone through and none taken, and is
    // written back as [], while null or no member leaves it unset.
    if (const Json* m = find_member(value, "materials"); m && m->is_array()) r.materials = texts_of(value, "materials");
    r.finished_at = text_if_set(value, "finished_at");
    return r;
}

// --- LocalResult ------------------------------------------------------------------------------

double LocalResult::local_seconds() const {
    // Gives 0 as well when the section is no object or its seconds are not a number.
    const Json* s = local.is_object() ? find_member(local, "seconds") : nullptr;
    return s && s->is_number() ? s->get<double>() : 0.0;
}

Json LocalResult::to_json() const {
    // A set report decides the form: its own JSON with `local` at the very end, behind the unknown
    // members. The ended fields are not written then.
    if (report) {
        Json out = report->to_json();
        if (!local.is_null()) out["local"] = local;
        return out;
    }
    Json out{{"ok", ended_ok}, {"errors", ended_errors}};
    if (registered) out["registered"] = *registered;
    out["seconds"] = seconds;
    return out;
}

LocalResult LocalResult::from_json(const Json& value) {
    LocalResult r;
    // Either member is enough, so a day report without phases is still recognised by its schema.
    // {"ok": false, "errors": ["x"]} has neither and is read as an ended run. `local` is fetched
    // separately because DayReport::from_json drops it.
    if (value.is_object() && (value.contains("phases") || value.contains("schema"))) {
        r.report = DayReport::from_json(value);
        r.local = member_or_null(value, "local");
        return r;
    }
    r.ended_ok = base::truthy(value.is_object() ? find_member(value, "ok") : nullptr);
    r.ended_errors = texts_of(value, "errors");
    if (const Json* reg = value.is_object() ? find_member(value, "registered") : nullptr) r.registered = *reg;
    // Kept as the JSON number it arrived as, so 0 is written back as 0 and 1.5 as 1.5; another
    // type leaves the default 0.
    if (const Json* s = value.is_object() ? find_member(value, "seconds") : nullptr; s && s->is_number())
        r.seconds = *s;
    return r;
}

// --- PurgeReport ------------------------------------------------------------------------------

Json PurgeReport::to_json() const {
    Json out = Json::object();
    out["schema"] = schema;
    if (state) out["state"] = *state;
    out["project_id"] = project_id;
    out["day"] = day;
    out["code"] = code;
    out["bucket"] = bucket;
    out["prefix"] = prefix;
    out["host"] = host;
    out["node_version"] = node_version;
    out["started_at"] = started_at;
    // Any set state selects this form, whatever its text. The early return keeps the finished
    // form's members, such as `deleted` and `count`, out of a started report.
    if (started()) {
        out["rests_on"] = Json{{"source", rests_on_source}, {"evidence", rests_on_evidence}};
        out["to_delete"] = to_delete;
        out["sent"] = sent;
        out["aborted_uploads"] = aborted_uploads;
        out["errors"] = errors;
        out["forced"] = forced;
        out["uncovered"] = uncovered;
        out["left"] = left;
        out["stopped"] = stopped;
        out["ok"] = ok;
        return out;
    }
    out["finished_at"] = finished_at;
    out["seconds"] = seconds;
    out["deleted"] = deleted;
    out["count"] = count;
    out["bytes"] = bytes;
    out["cards"] = cards;
    out["aborted_uploads"] = aborted_uploads;
    out["errors"] = errors;
    out["remaining"] = remaining;
    out["forced"] = forced;
    out["uncovered"] = uncovered;
    out["evidence"] = evidence;
    out["ok"] = ok;
    if (!kept.empty()) out["kept"] = kept;
    if (!purge_id.empty()) out["purge_id"] = purge_id;
    if (!certificate.is_null()) out["certificate"] = certificate;
    return out;
}

// Reads the members of both forms without looking at `state`; those the document lacks keep their
// empty values. A later to_json picks the form from `state` again, so a report read while under
// way is written back as one.
PurgeReport PurgeReport::from_json(const Json& value) {
    PurgeReport r;
    if (!value.is_object()) return r;
    r.schema = member_string(value, "schema");
    r.state = text_if_set(value, "state");
    r.project_id = member_string(value, "project_id");
    r.day = member_string(value, "day");
    r.code = member_or_null(value, "code");
    r.bucket = member_string(value, "bucket");
    r.prefix = member_string(value, "prefix");
    r.host = member_string(value, "host");
    r.node_version = member_string(value, "node_version");
    r.started_at = member_string(value, "started_at");
    const Json rests_on = member_or_null(value, "rests_on");
    r.rests_on_source = member_string(rests_on, "source");
    r.rests_on_evidence = member_or_null(rests_on, "evidence");
    r.to_delete = base::list_or_empty(value, "to_delete");
    r.sent = count_of(value, "sent");
    r.left = only_texts(value, "left");
    r.stopped = is_true(value, "stopped");
    r.finished_at = member_string(value, "finished_at");
    if (const auto s = number_if_set(value, "seconds")) r.seconds = *s;
    r.deleted = base::list_or_empty(value, "deleted");
    r.count = count_of(value, "count");
    r.bytes = count_of(value, "bytes");
    r.cards = only_texts(value, "cards");
    r.remaining = only_texts(value, "remaining");
    r.evidence = member_or_null(value, "evidence");
    r.aborted_uploads = count_of(value, "aborted_uploads");
    r.errors = only_texts(value, "errors");
    r.forced = is_true(value, "forced");
    r.uncovered = only_texts(value, "uncovered");
    r.ok = is_true(value, "ok");
    r.kept = only_texts(value, "kept");
    r.purge_id = member_string(value, "purge_id");
    // Only an object is taken as the request's record; anything else leaves null, which to_json
    // omits.
    if (const Json* c = value.is_object() ? find_member(value, "certificate") : nullptr; c && c->is_object())
        r.certificate = *c;
    return r;
}

}  // namespace qz::node::reports
