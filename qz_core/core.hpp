#pragma once
// The composition root of qz-uploader-core's agent: one Agent (the dispatcher) with every
// feature's commands installed on it. Features own their state and register their commands
// here; the Agent itself knows only the wire.
//
//   Core core({.out = writer});
//   core.handle({{"cmd", "start"}, {"offload", "/media/DAY01"}, ...});

#include "qz_core/agent.hpp"
#include "qz_core/agent_chat.hpp"
#include "qz_core/agent_checks.hpp"
#include "qz_core/agent_local.hpp"
#include "qz_core/agent_queue.hpp"

#include <functional>
#include <memory>

namespace qz::agent {

struct CoreOptions {
    //! Where the event lines go; empty: file descriptor 1.
    LineWriter out;
    //! Makes the storage client of every watch's uploader; empty: make_s3_client.
    uploader::transfer::S3ClientFactory s3_client_factory;
    //! Server calls (credentials, reports, day close); null: the process's shared transport.
    std::shared_ptr<http::Transport> transport;
    //! Times, settle tests and progress rates; null: the system clock.
    const base::Clock* clock = nullptr;
    //! The upload loop's wait between passes and the bandwidth throttles; null: the system's.
    base::Sleeper* sleeper = nullptr;
    //! How long stopping every watch (`stop` without a watch, `quit`) waits for the upload loop.
    std::chrono::milliseconds stop_wait{5000};
    //! Support events of local runs go here instead of the server when set.
    SupportSender support_sender;
    //! The local mode of `local_run`; empty: the pipeline's (node::local::run_local).
    LocalMode local_mode;
    //! The day checks' prober, frame extractor and volume roots (tests); the assistant's tools
    //! read the day with the same prober and extractor.
    ChecksOptions checks;
};

//! The features of the core, installed on an agent. Must outlive every use of that agent.
struct Features {
    std::unique_ptr<UploadQueue> queue;
    std::unique_ptr<LocalRuns> local;
    std::unique_ptr<DayChecks> checks;
    //! After the local runs, whose current run it reads.
    std::unique_ptr<Assistant> assistant;
};

//! Installs `set_lang`, the watches and upload queue, and every later feature on `agent`.
Features install_features(Agent& agent, const CoreOptions& options);

//! An agent with every feature, for tests and the node's command line (no wire needed).
class Core {
public:
    explicit Core(CoreOptions options = {});
    Agent& agent() { return agent_; }
    UploadQueue& queue() { return *features_.queue; }
    LocalRuns& local() { return *features_.local; }
    DayChecks& checks() { return *features_.checks; }
    Assistant& assistant() { return *features_.assistant; }
    //! Answers one command with its `reply` event. Never throws.
    Json handle(const Json& command) { return agent_.handle(command); }

private:
    Agent agent_;
    // After the agent, so the upload loop is joined while the agent it emits through exists.
    Features features_;
};

//! Agent mode of qz-uploader-core: run_agent_mode with every feature installed; `configure`
//! may add commands after them (tests add probes).
[[noreturn]] void run_core_agent(const std::function<void(Agent&)>& configure = {});

}  // namespace qz::agent
