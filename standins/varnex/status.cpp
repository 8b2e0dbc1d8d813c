// The node's side of a day on the server: the statuses a node posts for a day, and the queue
// of days waiting for a node, oldest first.

#include "standins/varnex/server.hpp"

namespace qz::standin::varnex {

// Records the statuses posted for each project and day, and hands out queued days one per request
// in first-in, first-out order. Tests or other callers fill the queue and read the statuses back
// through the two methods below. Route handlers and methods take the same mutex, since they share
// both maps.
void Server::install_status_routes() {
    add_route("POST", "/projects/{id}/nimbara/days/{day}/node", [this](const Call& c) {
        base::Json body;
        try {
            body = c.request.json();
        } catch (const std::exception&) {
            return Reply::detail(400, "body is not JSON");
        }
        // The order matters: the key is looked up only once the body is known to be an object that
        // contains it.
        if (!body.is_object() || !body.contains("status") || !body["status"].is_string())
            return Reply::detail(422, "status required");
        std::lock_guard lock(mutex_);
        node_statuses_[c.param("id")][c.param("day")].push_back(body);
        return Reply::json(200, {{"ok", true}});
    });
    add_route("GET", "/projects/{id}/nimbara/days/next", [this](const Call& c) {
        std::lock_guard lock(mutex_);
        auto& queue = queues_[c.param("id")];
        // An empty object with status 200 means no day is waiting.
        if (queue.empty()) return Reply::json(200, base::Json::object());
        // The entry is moved out first because pop_front destroys it; a day is therefore handed
        // out once.
        base::Json next = std::move(queue.front());
        queue.pop_front();
        return Reply::json(200, next);
    });
}

void Server::queue_day(std::string project, std::string day, std::string source) {
    std::lock_guard lock(mutex_);
    queues_[std::move(project)].push_back({{"day", std::move(day)}, {"source", std::move(source)}});
}

std::vector<base::Json> Server::node_statuses(std::string_view project, std::string_view day) const {
    std::lock_guard lock(mutex_);
    auto p = node_statuses_.find(std::string(project));
    // Looking up with find keeps this const and adds no entry for an unknown project.
    if (p == node_statuses_.end()) return {};
    auto d = p->second.find(std::string(day));
    return d == p->second.end() ? std::vector<base::Json>{} : d->second;
}

}  // namespace qz::standin::varnex
