// The second reader of a day: it answers what the test set, whatever summary it is sent.

#include "standins/varnex/server.hpp"

namespace qz::standin::varnex {

void Server::install_review_routes() {
    add_route("POST", "/projects/{id}/nimbara/days/{day}/review", [this](const Call&) {
        std::lock_guard lock(mutex_);
        return Reply::json(200, review_);
    });
}

void Server::set_review(base::Json reply) {
    std::lock_guard lock(mutex_);
    review_ = std::move(reply);
}

}  // namespace qz::standin::varnex
