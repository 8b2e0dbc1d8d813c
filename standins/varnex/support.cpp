// Support reports of local runs: the events a node sends about each run, kept per day.

#include "standins/varnex/server.hpp"

namespace qz::standin::varnex {

// Appends each posted JSON object to a list kept by project and day, and returns a copy of that
// list on request. Events stay in arrival order and repeats are kept. The route and the reader
// share the map under one mutex.
void Server::install_support_routes() {
    add_route("POST", "/projects/{id}/nimbara/days/{day}/support", [this](const Call& c) {
        base::Json body;
        try {
            body = c.request.json();
        } catch (const std::exception&) {
            return Reply::detail(400, "body is not JSON");
        }
        // Being an object is the only demand on the content; no field is required.
        if (!body.is_object()) return Reply::detail(400, "body is not a JSON object");
        std::lock_guard lock(mutex_);
        support_events_[c.param("id")][c.param("day")].push_back(std::move(body));
        return Reply::json(200, {{"ok", true}});
    });
}

std::vector<base::Json> Server::support_events(std::string_view project, std::string_view day) const {
    std::lock_guard lock(mutex_);
    auto p = support_events_.find(std::string(project));
    // An unknown project or day yields an empty list, not an error.
    if (p == support_events_.end()) return {};
    auto d = p->second.find(std::string(day));
    return d == p->second.end() ? std::vector<base::Json>{} : d->second;
}

}  // namespace qz::standin::varnex
