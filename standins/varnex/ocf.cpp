// The archive site's notices about a day's camera files: a verified download ("downloaded")
// and a certified purge ("deleted"), whose report the server turns into the deletion
// certificate, one per purge identifier. Each accepted notice is kept for tests; script() gives
// refusals such as 409.

#include "standins/varnex/server.hpp"

#include <algorithm>

namespace qz::standin::varnex {

// The checks run before mutex_ is taken, so a refused notice records nothing: an unknown kind
// gives 404, a body that does not parse 400, and a missing or non-object report 422.
void Server::install_ocf_routes() {
    add_route("POST", "/projects/{id}/nimbara/days/{day}/ocf/{kind}", [this](const Call& c) {
        const std::string& kind = c.param("kind");
        if (kind != "downloaded" && kind != "deleted") return Reply::detail(404, "unknown notice");
        base::Json body;
        try {
            body = c.request.json();
        } catch (const std::exception&) {
            return Reply::detail(400, "body is not JSON");
        }
        if (!body.is_object() || !body.contains("report") || !body["report"].is_object())
            return Reply::detail(422, "report required");
        std::unique_lock lock(mutex_);
        // Stored before the repeat test below, so a repeated purge adds an event each time
        // although it adds no certificate.
        ocf_events_[c.param("id")][c.param("day")].push_back({kind, body});
        base::Json answer{{"ok", true}};
        if (kind == "deleted") {
            auto& issued = certificates_[c.param("id")][c.param("day")];
            const base::Json& report = body["report"];
            const std::string id = report.contains("purge_id") && report["purge_id"].is_string()
                                       ? report["purge_id"].get<std::string>()
                                       : std::string();
            // An empty id means purge_id was missing, empty or not text, and never counts as a
            // repeat. Two reports with purge_id "a" leave one certificate and answer repeat false,
            // then true; two without one leave two certificates.
            const bool repeat = !id.empty() && std::ranges::any_of(issued, [&](const base::Json& r) {
                return r.contains("purge_id") && r["purge_id"] == id;
            });
            if (!repeat) issued.push_back(report);
            answer["repeat"] = repeat;
        }
        // Waiting releases mutex_, so ocf_events(), certificates() and hold_ocf_answers() can run
        // while the answer is held. With the hold off the condition is already true and nothing
        // waits.
        stopping_cv_.wait(lock, [this] { return stopping_ || !ocf_hold_; });
        return Reply::json(200, answer);
    });
}

std::vector<base::Json> Server::certificates(std::string_view project, std::string_view day) const {
    std::lock_guard lock(mutex_);
    auto p = certificates_.find(std::string(project));
    if (p == certificates_.end()) return {};
    auto d = p->second.find(std::string(day));
    return d == p->second.end() ? std::vector<base::Json>{} : d->second;
}

void Server::hold_ocf_answers(bool hold) {
    {
        std::lock_guard lock(mutex_);
        ocf_hold_ = hold;
    }
    // Delayed replies in start() wait on this condition variable too; each woken thread tests its
    // own condition again and goes back to waiting if it is not met.
    stopping_cv_.notify_all();
}

std::vector<Server::OcfEvent> Server::ocf_events(std::string_view project, std::string_view day) const {
    std::lock_guard lock(mutex_);
    auto p = ocf_events_.find(std::string(project));
    if (p == ocf_events_.end()) return {};
    auto d = p->second.find(std::string(day));
    return d == p->second.end() ? std::vector<OcfEvent>{} : d->second;
}

}  // namespace qz::standin::varnex
