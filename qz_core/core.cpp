/*
 * Builds the agent's set of features and registers their commands on one Agent, for an in-process
 * Core as well as for the process-wide agent mode. install_features makes each feature, installs
 * it, and gives later ones plain pointers to earlier ones, so the order of creation matters and
 * the returned Features has to live as long as the agent can still run a command.
 */
#include "qz_core/core.hpp"

#include "qz_core/protocol.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/pipeline/local.hpp"

#include <string>

namespace qz::agent {

Features install_features(Agent& agent, const CoreOptions& options) {
    agent.add_command(std::string(protocol::cmd::set_lang), [](const Command& cmd) {
        node::i18n::set_language(cmd.text(protocol::field::lang));
        return Json::object();
    });
    Features features;
    features.queue = std::make_unique<UploadQueue>(agent, QueueOptions{.s3_client_factory = options.s3_client_factory,
                                                                       .transport = options.transport,
                                                                       .clock = options.clock,
                                                                       .sleeper = options.sleeper,
                                                                       .stop_wait = options.stop_wait});
    features.queue->install();
    // The pipeline's local mode unless the agent was given another (tests, embedders).
    features.local = std::make_unique<LocalRuns>(
        agent, LocalOptions{.transport = options.transport, .local_mode = LocalMode(node::local::run_local)});
    features.local->install();
    ChecksOptions checks = options.checks;
    // A transport given for the checks alone wins; otherwise they share the one the other features
    // got. The options come in const, hence the copy that is completed here.
    if (!checks.transport) checks.transport = options.transport;
    features.checks = std::make_unique<DayChecks>(agent, std::move(checks));
    features.checks->install();
    // The lambda keeps a plain pointer to the local runs. Returning `features` moves the
    // unique_ptrs but not the objects they own, so the pointer stays good in the caller's
    // Features.
    features.assistant = std::make_unique<Assistant>(
        agent, AssistantOptions{.transport = options.transport,
                                .ffprobe = options.checks.ffprobe,
                                .extract = options.checks.extract,
                                .current_run = [local = features.local.get()] { return local->run_view(); }});
    features.assistant->install();
    // A fresh token also reaches the local run's server calls and a slate preparation's reader.
    agent.add_command(std::string(protocol::cmd::set_token),
                      [queue = features.queue.get(), local = features.local.get(),
                       checks = features.checks.get()](const Command& cmd) {
                          // The queue goes first and its answer is the command's reply. If it
                          // throws, the local runs and the checks keep the token they had.
                          Json reply = queue->set_token(cmd);
                          const std::string token = cmd.required_text("token", "missing token");
                          local->set_token(token);
                          checks->set_token(token);
                          return reply;
                      });
    return features;
}

Core::Core(CoreOptions options)
    : agent_({.out = options.out, .support_sender = options.support_sender, .local_mode = options.local_mode}),
      features_(install_features(agent_, options)) {}

void run_core_agent(const std::function<void(Agent&)>& configure) {
    run_agent_mode([&](Agent& agent) {
        // Never destroyed, like the agent: background threads may still use them at _exit.
        auto* features = new Features(install_features(agent, {}));
        (void)features;
        // Runs after the installation, so the callback finds an agent that already has every
        // feature's commands.
        if (configure) configure(agent);
    });
}

}  // namespace qz::agent
