#pragma once
// The assistant of a day: the conversation with its history, the question under way with the
// trail of tools the core reports meanwhile, and the model asked. Made by the controller over
// its core client; the assistant panel reads it and asks it questions. It notifies after every
// change.
//
//   Assistant& assistant = controller.assistant();
//   connect(&assistant, &Observable::changed, panel, [panel] { panel->scheduleRefresh(); });
//   assistant.askAgent(folders, project, day, "Does A001C001 have sound?", server, token, "en");

#include "qz_uploader_app/core/models.hpp"
#include "qz_uploader_app/core/observable.hpp"

#include <QCoroTask>

#include <cstdint>
#include <string>
#include <vector>

namespace qz::app {

class UploadController;

class Assistant : public Observable {
    Q_OBJECT
public:
    explicit Assistant(UploadController& controller, QObject* parent = nullptr);

    //! The tools the core ran for the question under way, joined with " · ".
    const std::string& agentTrail() const { return agentTrail_; }
    //! The assistant conversation, oldest first.
    const std::vector<AgentMessage>& chat() const { return chat_; }
    bool agentBusy() const { return agentBusy_; }
    //! "fast" or "deep".
    const std::string& agentModel() const { return agentModel_; }

    //! Lets the core prepare the day's context (`agent_warm`, 60 s); failures are ignored.
    QCoro::Task<> warmAgent(std::vector<std::string> folders, std::string projectId, std::string day);
    //! Asks one question (`agent_chat`, 600 s): the question joins `chat` at once, then the
    //! answer or the failure as an error message. Ignored while a question is under way.
    QCoro::Task<> askAgent(std::vector<std::string> folders, std::string projectId, std::string day,
                           std::string question, std::string server, std::string token, std::string lang);
    //! Starts a fresh conversation. A question under way still lands, alone in it, and the
    //! talk before the clear is never sent again.
    void clearAgent();
    void setAgentModel(std::string model);

    //! The core's `agent_tool` event: the tool joins the trail; notifies. A name that is not
    //! text throws TypeError before anything changes.
    void applyTool(const Json& event);

private:
    UploadController& controller_;
    std::string agentTrail_;
    std::vector<AgentMessage> chat_;
    std::vector<Json> history_;
    //! Counts clearAgent calls: an answer to a question asked before a clear keeps its words but
    //! not its history.
    std::uint64_t conversation_ = 0;
    bool agentBusy_ = false;
    std::string agentModel_ = "deep";
};

}  // namespace qz::app
