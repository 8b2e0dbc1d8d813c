/*
 * Describes this machine, reports a day's status to the Varnex server and asks that server for the
 * next queued day. The two requests fail differently: posting a status turns exceptions from the
 * request into an outcome, so a failed report need not stop the caller, while asking the queue
 * throws, so that an empty result means only that no day is waiting. Both take their token from
 * the settings, but only the queue request renews a rejected one.
 */
#include "qz_dailies_node/pipeline/status.hpp"

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "varnex/day_calls.hpp"
#include "varnex/varnex.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

namespace qz::node::status {

namespace fs = std::filesystem;

using settings::absolute_home;
using settings::has_text;
using settings::NODE_VERSION;
using settings::NodeConfig;

namespace {

using base::round1;

}  // namespace

Json machine_status(const NodeConfig& cfg, const ProcessRunner& runner) {
    Json out = Json::object();
    out["host"] = base::host_name();
    out["node_version"] = has_text(cfg.app_version) ? *cfg.app_version : std::string(NODE_VERSION);
    struct statvfs fs_info {};
    const std::string work = absolute_home(cfg.work_dir).string();
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize, and the result is
    // in decimal gigabytes: 25,000,000 blocks of 4096 bytes give 102.4. When the call fails, for
    // instance because the folder does not exist yet, the key is left out.
    if (::statvfs(work.c_str(), &fs_info) == 0)
        out["free_gb"] = round1(double(fs_info.f_bavail) * double(fs_info.f_frsize) / 1e9);
    try {
        // By its absolute path: a folder early on PATH cannot put another program in its place.
        const std::string pgrep = base::find_program("pgrep").value_or(fs::path("pgrep")).string();
        const std::vector<std::string> argv = {pgrep, "-x", "Resolve"};
        const base::ProcessOptions options{.timeout = PGREP_TIMEOUT};
        const base::ProcessResult r = runner ? runner(argv, options) : base::run_process(argv, options);
        // pgrep exits with 0 when a process matched. After a timeout or an exception the key stays
        // absent, so a reader can tell "not known" from false.
        if (!r.timed_out) out["resolve_open"] = r.exit_code == 0;
    } catch (const std::exception&) {
    }
    return out;
}

std::string status_error(const Json& errors) {
    std::string joined;
    if (errors.is_array())
        for (const Json& e : errors) {
            // Tests the text so far, not the position, so leading empty entries add no separator:
            // ["", "disk full", "no audio"] gives "disk full; no audio".
            if (!joined.empty()) joined += "; ";
            joined += e.is_string() ? e.get<std::string>() : base::dump_json(e);
        }
    // Cut after joining, so the limit covers the whole text, and by code points, so no UTF-8
    // character is split.
    return base::cut_code_points(joined, STATUS_ERROR_MAX);
}

varnex::Outcome post_node_status(const NodeConfig& cfg, const std::string& day, const std::string& status,
                                 const std::optional<Json>& report, const std::optional<std::string>& error,
                                 std::shared_ptr<http::Transport> transport) {
    const auto token = cfg.auth_token();
    // With no server, no token or reporting switched off, no request is made.
    if (!has_text(cfg.server) || !token || !cfg.report_to_varnex) return {.kind = varnex::Outcome::Kind::no_endpoint};
    try {
        const std::string route = varnex::node_status_route(cfg.project_id, day);
        Json body = Json::object();
        body["status"] = status;
        body["host"] = base::host_name();
        // The body has the same four keys every time: a report that is absent or not an object is
        // sent as {}, an absent error as null.
        body["report"] = report && report->is_object() ? *report : Json::object();
        body["error"] = error ? Json(base::cut_code_points(*error, STATUS_ERROR_MAX)) : Json(nullptr);
        varnex::Client client(*cfg.server, std::move(transport));
        return varnex::outcome_of(client.post(route, body, {.timeout = STATUS_TIMEOUT, .token = *token}),
                                  varnex::Accept::ok);
    } catch (const std::exception& e) {
        return {.kind = varnex::Outcome::Kind::unreachable, .detail = e.what()};
    }
}

std::optional<QueuedDay> next_queued(const NodeConfig& cfg, std::shared_ptr<http::Transport> transport) {
    if (!has_text(cfg.server)) throw base::Error("falta el servidor de Varnex (--server)");
    const std::string route = varnex::next_day_route(cfg.project_id, base::host_name());
    // The route as errors name it: without the query, which only carries this machine's name.
    const std::string named = "GET " + route.substr(0, route.find('?'));
    varnex::Client client(*cfg.server, std::move(transport));
    // Reads the token anew at each call, which lets the second request carry the renewed one.
    auto ask = [&] { return client.get(route, {.timeout = QUEUE_TIMEOUT, .token = cfg.auth_token().value_or("")}); };
    http::Response r = ask();
    // One retry at most. Without a session, or when the renewal fails, the 401 or 403 falls
    // through to the status check below and is thrown.
    if ((r.status == 401 || r.status == 403) && cfg.session && cfg.session->refresh()) r = ask();
    using i18n::tr;
    if (r.status != 200)
        throw base::Error(tr("Varnex no respondió la cola ({status}, {route})",
                             "Varnex did not answer the queue ({status}, {route})",
                             {{"status", std::int64_t(r.status)}, {"route", named}}));
    Json answer;
    try {
        answer = base::parse_json(r.body);
    } catch (const std::exception&) {
        throw base::Error(
            tr("la cola de Varnex no es JSON ({route})", "Varnex's queue is not JSON ({route})", {{"route", named}}));
    }
    // The queue answers an object that names the day, or names none: an empty object, or a
    // "day" that is null or empty. Anything else is some other answer (a proxy's, an error's)
    // and must not read as an empty queue.
    const auto invalid = [&](std::string_view es, std::string_view en) {
        // Returns the error for the caller to throw, and quotes the answer cut short so that a
        // long foreign page cannot flood the message.
        return base::Error(
            tr("la respuesta de la cola no es válida ({route}): {why}: {answer}",
               "the queue's answer is not valid ({route}): {why}: {answer}",
               {{"route", named}, {"why", tr(es, en)}, {"answer", base::shown_cut(base::dump_json(answer), 200)}}));
    };
    if (!answer.is_object()) throw invalid("no es un objeto", "not an object");
    const auto day = answer.find("day");
    if (day == answer.end()) {
        // {} means an empty queue, but {"error": "x"} throws.
        if (!answer.empty()) throw invalid("no tiene 'day'", "no 'day'");
        return std::nullopt;
    }
    // The type test must come before get_ref, which throws on a value that is not a string.
    if (day->is_null() || (day->is_string() && day->get_ref<const std::string&>().empty())) return std::nullopt;
    if (!day->is_string()) throw invalid("'day' no es un texto", "'day' is not a text");
    const std::string id = day->get<std::string>();
    // The id comes from the server, so it is checked before any caller receives it; the length
    // counts code points, not bytes.
    if (!base::is_safe_segment(id) || base::code_point_count(id) > MAX_DAY_CHARS)
        throw base::Error(tr("Varnex devolvió una jornada no válida ({route}): {day}",
                             "Varnex gave a shoot day that is not valid ({route}): {day}",
                             {{"route", named}, {"day", base::quote_literal(base::shown_cut(id, MAX_DAY_CHARS))}}));
    const auto source = answer.find("source");
    std::string from;
    if (source != answer.end() && !source->is_null()) {
        if (!source->is_string()) throw invalid("'source' no es un texto", "'source' is not a text");
        from = source->get<std::string>();
    }
    // A missing, null or empty source becomes "cloud"; other texts are passed on as received.
    return QueuedDay{id, from.empty() ? "cloud" : from};
}

std::optional<std::string> next_queued_day(const NodeConfig& cfg, std::shared_ptr<http::Transport> transport) {
    // Errors from next_queued pass straight through, so nullopt here still means an empty queue.
    auto queued = next_queued(cfg, std::move(transport));
    if (!queued) return std::nullopt;
    return queued->day;
}

}  // namespace qz::node::status
