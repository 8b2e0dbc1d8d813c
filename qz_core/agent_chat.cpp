/*
 * Connects two agent commands to one shared tool context. A warm-up starts the context's probe on
 * a background thread and replies at once, while a question checks its fields and hands tools::ask
 * the means to get the same context, to report tool calls and to reach the server. Both commands
 * go through context_for, which reuses the cached context while the key is unchanged and gives it
 * a fresh log source and slate reader on each call. mutex_ guards the cache and the list of
 * warm-up threads, and is not held while a thread is joined. install() must come before the agent
 * serves.
 */
#include "qz_core/agent_chat.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "protocol/agent_protocol.hpp"
#include "qz_core/agent_checks.hpp"
#include "varnex/varnex.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>

namespace qz::agent {

namespace fs = std::filesystem;
namespace tools = node::agent_tools;
namespace field = protocol::field;

// The path is captured by value, so the returned prober does not depend on the options it came
// from. The result keeps only four parts of the day's material, moved out because `day` ends with
// the call.
tools::Prober day_prober(std::optional<fs::path> ffprobe) {
    return [ffprobe = std::move(ffprobe)](const std::vector<fs::path>& day_dirs, double fps) {
        auto day = node::day_checks::common_day_steps(day_dirs, fps, {.ffprobe = ffprobe});
        return tools::DayProbe{.precheck = std::move(day.precheck),
                               .clips = std::move(day.clips),
                               .wavs = std::move(day.wavs),
                               .sources = std::move(day.sources)};
    };
}

Assistant::Assistant(Agent& agent, AssistantOptions options) : agent_(agent), options_(std::move(options)) {}

// Takes the list under the lock and joins outside it. No stop is passed to the probe, so
// destruction lasts until each running warm-up has ended by itself.
Assistant::~Assistant() {
    std::vector<Warm> warming;
    {
        std::lock_guard lock(mutex_);
        warming.swap(warming_);
    }
    for (auto& w : warming)
        if (w.thread.joinable()) w.thread.join();
}

void Assistant::install() {
    agent_.add_command(std::string(protocol::cmd::agent_chat), [this](const Command& c) { return agent_chat(c); });
    agent_.add_command(std::string(protocol::cmd::agent_warm), [this](const Command& c) { return agent_warm(c); });
}

// Without a current_run callback, a run, or a token in that run, the command's own token is used.
// Both addresses go through base_address before they are compared, so the two sides are matched in
// the same form.
std::string Assistant::token_for(const ServerFields& s) const {
    if (!options_.current_run) return s.token;
    const auto run = options_.current_run();
    // The run's token is for the run's own server only; any other address gets the command's.
    if (run && !run->token.empty() && varnex::base_address(run->server) == varnex::base_address(s.server))
        return run->token;
    return s.token;
}

std::shared_ptr<tools::ToolContext> Assistant::context_for(const Command& cmd,
                                                           const std::vector<std::string>& offloads) {
    const ServerFields s = cmd.server_fields();
    // Project and day are the last two entries of the key, after the offloads in the order sent.
    // The same folders in another order therefore make another key, and a new context.
    std::vector<std::string> key = offloads;
    key.push_back("\n" + s.project);
    key.push_back("\n" + s.day);
    std::shared_ptr<tools::ToolContext> context;
    {
        std::lock_guard lock(mutex_);
        if (!context_ || key_ != key) {
            context_ = std::make_shared<tools::ToolContext>(tools::Subject{.offloads = offloads,
                                                                           .work_dir = cmd.work_dir(),
                                                                           .project_id = s.project,
                                                                           .day = s.day,
                                                                           .fps = cmd.fps()},
                                                            day_prober(options_.ffprobe));
            if (options_.extract) context_->set_extractor(options_.extract);
            key_ = std::move(key);
        }
        // The copy is taken under the lock, so this command keeps its context alive even if
        // another command replaces the cached one a moment later.
        context = context_;
    }
    // The closure holds a copy of the callback and not `this`, so a context that is still in use
    // elsewhere does not reach back into the Assistant for its log lines.
    context->set_log_lines([current = options_.current_run]() -> std::vector<std::string> {
        if (!current) return {};
        auto run = current();
        return run ? std::move(run->support_log) : std::vector<std::string>{};
    });
    // The reader is set or cleared on each call. Otherwise a cached context would keep the reader,
    // and the token, of an earlier command when this one names no server.
    if (!s.server.empty() && !s.token.empty() && !s.project.empty())
        context->set_locate(node::slate::varnex_reader(s.server, token_for(s), s.project, options_.transport));
    else
        context->set_locate({});
    return context;
}

Json Assistant::agent_warm(const Command& cmd) {
    const auto offloads = cmd.required_offloads("agent_warm needs 'offload'");
    auto context = context_for(cmd, offloads);
    // The flag is shared with the thread, so a later agent_warm can tell whether the thread has
    // finished without blocking on a join.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([context, done] {
        ::pthread_setname_np(::pthread_self(), WARM_THREAD_NAME);
        // An exception that left the thread's function would end the whole process, so all of them
        // stop here.
        try {
            context->probe();
        } catch (...) {
            // The next question probes again.
        }
        done->store(true);
    });
    std::vector<Warm> finished;
    {
        std::lock_guard lock(mutex_);
        // Running warm-ups move to the front and finished ones to the tail, which is then cut off.
        // With A finished and B running, [A, B] becomes [B, A]; A goes to `finished`, and the new
        // thread C makes the list [B, C].
        const auto split =
            std::stable_partition(warming_.begin(), warming_.end(), [](const Warm& w) { return !*w.done; });
        std::move(split, warming_.end(), std::back_inserter(finished));
        warming_.erase(split, warming_.end());
        warming_.push_back({done, std::move(thread)});
    }
    // These threads have already set their flag as their last step, so the joins are short, and
    // they happen after the lock is released.
    for (auto& w : finished) w.thread.join();
    return Json{{field::warming, true}};
}

Json Assistant::agent_chat(const Command& cmd) {
    const auto offloads = cmd.offloads();
    const ServerFields s = cmd.server_fields();
    // The command must carry a token of its own even when token_for then puts the run's token in
    // its place.
    if (offloads.empty() || s.server.empty() || s.token.empty() || s.project.empty() || s.day.empty())
        throw base::Error("agent_chat needs offload, server, token, project and day");
    // The context is passed as a callable, so context_for runs when ask calls it and not while the
    // arguments are built. The lambda refers to this call's locals and is valid only until
    // agent_chat returns.
    const tools::Answer answer = tools::ask(
        {.server = s.server,
         .token = token_for(s),
         .project = s.project,
         .day = s.day,
         .question = cmd.text(field::question),
         .messages = cmd.objects(field::messages),
         .lang = cmd.text(field::lang, "es"),
         .model = cmd.text(field::model, "deep")},
        [&] { return context_for(cmd, offloads); },
        [this](const std::string& name, const Json& input) {
            agent_.emit(make_event(protocol::event::agent_tool, {{field::name, name}, {field::input, input}}));
        },
        options_.transport);
    return Json{{field::answer, answer.answer}, {field::messages, answer.messages}, {field::tools, answer.tools}};
}

}  // namespace qz::agent
