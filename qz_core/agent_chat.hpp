#pragma once
// The assistant: the operator asks about the open shoot day and the language model on the
// Varnex server answers, calling the read-only tools of agent_tools for the data it needs.
// The core holds the conversation loop; the conversation itself lives in App, which sends the
// whole history with every question and gets it back extended.
//
//   Assistant assistant(agent, {.current_run = [&] { return local.run_view(); }});
//   assistant.install();                                  // agent_chat, agent_warm
//   agent.handle({{"cmd", "agent_warm"}, {"offload", "/media/ana/DISK_A/DAY05"},
//                 {"project", "p1"}, {"day", "DAY05"}});  // probes on "qz-agent-warm"
//   agent.handle({{"cmd", "agent_chat"}, {"offload", "/media/ana/DISK_A/DAY05"}, {"server", url}, {"token", t},
//                 {"project", "p1"}, {"day", "DAY05"}, {"question", "¿Por qué A001C003 no suena?"}});
//
// One question is the assistant's conversation (agent_tools::ask, which the node's command line
// shares), with an `agent_tool` event for each tool call. The token of the current local run
// goes only to that run's own server.
//
// One tool context is cached, keyed by (offload list, project, day); a question about another
// key replaces it. Its probe is made once, by the warm-up or the first tool that needs it,
// whichever comes first; the other waits for it.

#include "base/http/http.hpp"
#include "base/json.hpp"
#include "qz_core/agent.hpp"
#include "qz_core/agent_local.hpp"
#include "qz_dailies_node/assistant/agent_tools.hpp"
#include "qz_dailies_node/slates/slate.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qz::agent {

inline constexpr const char* WARM_THREAD_NAME = "qz-agent-warm";

//! The context's probe: the day checks' common steps at the context's rate.
node::agent_tools::Prober day_prober(std::optional<std::filesystem::path> ffprobe = std::nullopt);

struct AssistantOptions {
    //! The server's turns and the slate reader; null: the process's shared transport.
    std::shared_ptr<http::Transport> transport;
    //! The prober; unset: the first ffprobe on the search path.
    std::optional<std::filesystem::path> ffprobe;
    //! Frames for slate_closing; empty: ffmpeg (or art-cmd).
    node::slate::Extractor extract;
    //! The current local run; empty or nullopt: none.
    std::function<std::optional<LocalRuns::RunView>()> current_run;
};

class Assistant {
public:
    Assistant(Agent& agent, AssistantOptions options = {});
    //! Joins the warm-ups still probing.
    ~Assistant();
    Assistant(const Assistant&) = delete;
    Assistant& operator=(const Assistant&) = delete;

    //! Installs agent_chat and agent_warm. Before the agent serves.
    void install();

    //! One question to its answer: {answer, messages, tools}. Throws the texts of the command
    //! table, "Varnex ({status}): {body}" for a refused turn, and transport failures.
    Json agent_chat(const Command& cmd);
    //! {warming: true}; the context's probe starts on a thread of its own, failures ignored.
    Json agent_warm(const Command& cmd);

    //! The cached context for the command's key (made when the key changed), its log lines and
    //! slate reader set afresh.
    std::shared_ptr<node::agent_tools::ToolContext> context_for(const Command& cmd,
                                                                const std::vector<std::string>& offloads);

private:
    //! The run's token when the command goes to the run's own server, else the command's.
    std::string token_for(const ServerFields& s) const;

    Agent& agent_;
    AssistantOptions options_;

    std::mutex mutex_;  // the cache and the warm-up list
    std::vector<std::string> key_;
    std::shared_ptr<node::agent_tools::ToolContext> context_;
    struct Warm {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::vector<Warm> warming_;
};

}  // namespace qz::agent
