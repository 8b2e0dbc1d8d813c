// The assistant's turns: the language model stands in as a script of answers, and every
// conversation sent is kept so tests can read what reached the server.

#include "standins/varnex/server.hpp"

#include "base/numbers.hpp"

namespace qz::standin::varnex {

namespace {

// The last tool result the conversation carries, as a JSON object ({} when none is one).
base::Json last_tool_result(const base::Json& messages) {
    // The search runs from the newest message and its last block backwards. The first tool result
    // with a text content decides: if that text is not a JSON object the answer is {}, and older
    // results are not tried.
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        const auto* content = m->is_object() ? base::find_member(*m, "content") : nullptr;
        if (content == nullptr || !content->is_array()) continue;
        for (auto b = content->rbegin(); b != content->rend(); ++b) {
            // The Json default makes a "type" that is missing or not a text compare unequal;
            // asking for a string would throw on another kind of value.
            if (!b->is_object() || b->value("type", base::Json()) != "tool_result") continue;
            const auto* text = base::find_member(*b, "content");
            if (text == nullptr || !text->is_string()) continue;
            try {
                base::Json parsed = base::parse_json(text->get<std::string>());
                if (parsed.is_object()) return parsed;
            } catch (const std::exception&) {
            }
            return base::Json::object();
        }
    }
    return base::Json::object();
}

// "{name}" in a scripted text becomes that member of the tool's result (numbers and texts).
std::string fill(std::string text, const base::Json& result) {
    std::string out;
    // With the result {"ok": 3, "total": 5}, "{ok} of {total}" becomes "3 of 5". The scan moves on
    // in the input text only, so braces inside an inserted value are not filled in again.
    for (std::size_t i = 0; i < text.size();) {
        const auto open = text.find('{', i);
        const auto close = open == std::string::npos ? std::string::npos : text.find('}', open);
        // Without a closing brace there is nothing more to fill in, so the rest is copied as it
        // is.
        if (close == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, open - i);
        const std::string name = text.substr(open + 1, close - open - 1);
        const auto* value = base::find_member(result, name);
        // Integers are tested before numbers in general, since is_number is true for them as well.
        // A name that is unknown, or whose value is neither text nor number, keeps its braces in
        // the output.
        if (value != nullptr && value->is_string())
            out += value->get<std::string>();
        else if (value != nullptr && value->is_number_integer())
            out += std::to_string(value->get<std::int64_t>());
        else if (value != nullptr && value->is_number())
            out += base::format_shortest(value->get<double>());
        else
            out.append(text, open, close - open + 1);
        i = close + 1;
    }
    return out;
}

}  // namespace

void Server::install_assistant_routes() {
    add_route("POST", "/projects/{id}/nimbara/days/{day}/agent", [this](const Call& c) {
        base::Json body;
        try {
            body = c.request.json();
        } catch (const std::exception&) {
            // A body that is not JSON is kept as a plain text, so it can still be recorded before
            // the check below refuses it.
            body = c.request.body;
        }
        std::lock_guard lock(mutex_);
        // Recording comes before the check, so assistant_bodies also gives the bodies that were
        // answered with 400.
        assistant_bodies_[c.param("id")][c.param("day")].push_back(body);
        const auto* messages = body.is_object() ? base::find_member(body, "messages") : nullptr;
        const auto* lang = body.is_object() ? base::find_member(body, "lang") : nullptr;
        const auto* model = body.is_object() ? base::find_member(body, "model") : nullptr;
        if (messages == nullptr || !messages->is_array() || lang == nullptr || !lang->is_string() || model == nullptr ||
            !model->is_string())
            return Reply::detail(400, "bad body: messages, lang and model expected");
        base::Json content;
        // A queued turn goes first and is used up, then the repeated turn if one is set, then the
        // script. Queued and repeated turns are sent as they were given, without a choice of
        // language or filled-in names.
        if (!assistant_turns_.empty()) {
            content = std::move(assistant_turns_.front());
            assistant_turns_.pop_front();
        } else if (!assistant_repeat_.is_null()) {
            content = assistant_repeat_;
        } else {
            // The script's turn for this point of the conversation: one per answer given so far.
            std::size_t step = 0;
            // The step comes from the conversation itself and not from a counter on the server:
            // with two assistant messages in it, the answer is script entry 2, the third one.
            // Sending the same conversation again gives the same step.
            for (const auto& m : *messages)
                if (m.is_object() && m.value("role", base::Json()) == "assistant") ++step;
            // "es" and "es-MX" both count as Spanish; other values get English.
            const bool spanish = lang->get<std::string>().starts_with("es");
            if (step < assistant_script_.size()) {
                // This is a copy, so the stored script keeps its placeholders and both languages
                // for later conversations.
                content = assistant_script_[step];
                const base::Json result = last_tool_result(*messages);
                for (auto& block : content) {
                    if (!block.is_object() || block.value("type", base::Json()) != "text" || !block.contains("text"))
                        continue;
                    base::Json& text = block["text"];
                    // A text given in both languages ({"en", "es"}) answers in the one asked for.
                    if (text.is_object()) {
                        // A missing translation falls back to "en", and if that is not a text
                        // either, to an empty text.
                        const base::Json* chosen = base::find_member(text, spanish ? "es" : "en");
                        if (chosen == nullptr || !chosen->is_string()) chosen = base::find_member(text, "en");
                        text = chosen != nullptr && chosen->is_string() ? *chosen : base::Json("");
                    }
                    // Filling comes after the language is chosen, so placeholders work in plain
                    // and in two-language texts.
                    if (text.is_string()) text = fill(text.get<std::string>(), result);
                }
            } else {
                content = base::Json::array(
                    {{{"type", "text"}, {"text", spanish ? NO_SCRIPTED_ANSWER_ES : NO_SCRIPTED_ANSWER_EN}}});
            }
        }
        return Reply::json(200, {{"content", content}});
    });
}

void Server::add_assistant_turn(base::Json content) {
    std::lock_guard lock(mutex_);
    assistant_turns_.push_back(std::move(content));
}

void Server::set_assistant_script(std::vector<base::Json> turns) {
    std::lock_guard lock(mutex_);
    assistant_script_ = std::move(turns);
}

// A null content switches the repeating off, because the route tests for null.
void Server::repeat_assistant_turn(base::Json content) {
    std::lock_guard lock(mutex_);
    assistant_repeat_ = std::move(content);
}

std::vector<base::Json> Server::assistant_bodies(std::string_view project, std::string_view day) const {
    std::lock_guard lock(mutex_);
    // Looked up with find, so asking about an unknown project or day gives an empty list and adds
    // no entry.
    auto p = assistant_bodies_.find(std::string(project));
    if (p == assistant_bodies_.end()) return {};
    auto d = p->second.find(std::string(day));
    return d == p->second.end() ? std::vector<base::Json>{} : d->second;
}

}  // namespace qz::standin::varnex
