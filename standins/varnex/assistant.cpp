// The assistant's turns: the language model stands in as a script of answers, and every
// conversation sent is kept so tests can read what reached the server.

#include "standins/varnex/server.hpp"

namespace qz::standin::varnex {

void Server::install_assistant_routes() {
    add_route("POST", "/projects/{id}/nimbara/days/{day}/agent", [this](const Call& c) {
        base::Json body;
        try {
            body = c.request.json();
        } catch (const std::exception&) {
            body = c.request.body;
        }
        std::lock_guard lock(mutex_);
        assistant_bodies_[c.param("id")][c.param("day")].push_back(body);
        const auto* messages = body.is_object() ? base::find_member(body, "messages") : nullptr;
        const auto* lang = body.is_object() ? base::find_member(body, "lang") : nullptr;
        const auto* model = body.is_object() ? base::find_member(body, "model") : nullptr;
        if (messages == nullptr || !messages->is_array() || lang == nullptr || !lang->is_string() || model == nullptr ||
            !model->is_string())
            return Reply::detail(400, "bad body: messages, lang and model expected");
        base::Json content;
        if (!assistant_turns_.empty()) {
            content = std::move(assistant_turns_.front());
            assistant_turns_.pop_front();
        } else if (!assistant_repeat_.is_null()) {
            content = assistant_repeat_;
        } else {
            content = base::Json::array({{{"type", "text"}, {"text", ""}}});
        }
        return Reply::json(200, {{"content", content}});
    });
}

void Server::add_assistant_turn(base::Json content) {
    std::lock_guard lock(mutex_);
    assistant_turns_.push_back(std::move(content));
}

void Server::repeat_assistant_turn(base::Json content) {
    std::lock_guard lock(mutex_);
    assistant_repeat_ = std::move(content);
}

std::vector<base::Json> Server::assistant_bodies(std::string_view project, std::string_view day) const {
    std::lock_guard lock(mutex_);
    auto p = assistant_bodies_.find(std::string(project));
    if (p == assistant_bodies_.end()) return {};
    auto d = p->second.find(std::string(day));
    return d == p->second.end() ? std::vector<base::Json>{} : d->second;
}

}  // namespace qz::standin::varnex
