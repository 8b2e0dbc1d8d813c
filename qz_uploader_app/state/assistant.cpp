/*
 * Carries the assistant's conversation over the controller's core commands. askAgent shows the
 * question, sends it with the history and waits, while applyTool extends the trail; the answer or
 * the failure then joins the chat and the busy flag drops. chat_ is what is shown and history_
 * what is sent: a good reply replaces history_ whole, and a failed one leaves it as it was.
 */
#include "qz_uploader_app/state/assistant.hpp"

#include "protocol/agent_protocol.hpp"
#include "qz_uploader_app/core/json_read.hpp"
#include "qz_uploader_app/state/upload_controller.hpp"

#include <QPointer>

// Waits below await tasks held in named variables: g++ 12 destroys a temporary of a co_await
// expression twice (completion.hpp).

namespace qz::app {

namespace cmd = protocol::cmd;
namespace field = protocol::field;

Assistant::Assistant(UploadController& controller, QObject* parent) : Observable(parent), controller_(controller) {}

// Folders that cannot be put into the arguments end the call quietly. attempt turns a failed
// command into a value, which is dropped here, and no member is touched after the wait.
QCoro::Task<> Assistant::warmAgent(std::vector<std::string> folders, std::string projectId, std::string day) {
    Json args = Json::object();
    try {
        putFolders(args, folders);
    } catch (const std::exception&) {
        co_return;
    }
    args[field::project] = projectId;
    args[field::day] = day;
    auto sending = controller_.command(cmd::agent_warm, std::move(args), controller_.limits().agentWarm);
    auto sent = attempt<Json>(sending);
    co_await sent;  // a cold assistant still answers, only later
}

QCoro::Task<> Assistant::askAgent(std::vector<std::string> folders, std::string projectId, std::string day,
                                  std::string question, std::string server, std::string token, std::string lang) {
    if (agentBusy_) co_return;
    // The object may be destroyed during the wait, so `self` is checked before any member is used
    // again.
    QPointer<Assistant> self(this);
    agentBusy_ = true;
    agentTrail_.clear();
    chat_.push_back({"user", question, {}, false});
    notify();
    // Asked at 0 and cleared once meanwhile, the counter reads 1 when the reply lands: the two
    // differ, and history_ stays empty.
    const std::uint64_t conversation = conversation_;

    Json args = Json::object();
    // A failure here skips the command but still runs to the end below, where the busy flag is
    // cleared.
    std::exception_ptr failure = putFoldersOrFailure(args, folders);
    std::optional<Json> reply;
    if (!failure) {
        args[field::server] = server;
        args[field::token] = token;
        args[field::project] = projectId;
        args[field::day] = day;
        args[field::question] = question;
        args[field::messages] = history_;
        args[field::model] = agentModel_;
        args[field::lang] = lang;
        auto sending = controller_.command(cmd::agent_chat, std::move(args), controller_.limits().agentChat);
        auto sent = attempt<Json>(sending);
        auto answered = co_await sent;
        if (!self) co_return;
        failure = answered.error;
        if (answered.value) reply = std::move(*answered.value);
    }
    AgentMessage answer{"assistant", "", {}, false};
    std::vector<Json> history;
    if (!failure) {
        try {
            // Read into locals first: one malformed tool entry turns the whole reply into a
            // failure and leaves history_ untouched.
            history = json::objects(*reply, field::messages);
            answer.text = json::text(*reply, field::answer);
            for (const auto& tool : json::objects(*reply, field::tools))
                answer.tools.push_back(json::text(tool, field::name));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        answer = {"assistant", failureText(failure), {}, true};
    } else if (conversation == conversation_) {
        history_ = std::move(history);
    }
    // After a clear the answer still shows, but its history holds the talk the operator
    // cleared: the next question starts from the empty history instead.
    chat_.push_back(std::move(answer));
    agentBusy_ = false;
    agentTrail_.clear();
    notify();
}

// The busy flag stays set, so a new question is ignored until the one under way has ended.
void Assistant::clearAgent() {
    chat_.clear();
    history_.clear();
    agentTrail_.clear();
    ++conversation_;
    notify();
}

void Assistant::setAgentModel(std::string model) {
    agentModel_ = std::move(model);
    notify();
}

void Assistant::applyTool(const Json& event) {
    const std::string tool = json::text(event, field::name);
    // "a" and then "b" gives "a · b"; askAgent empties the trail before and after each question.
    agentTrail_ = agentTrail_.empty() ? tool : agentTrail_ + " · " + tool;
    notify();
}

}  // namespace qz::app
