/*
 * Links the app to the upload core, a separate client that is started on first need. Requests go
 * through command(), which has ensureAgent() supply a running core, waits for the reply and passes
 * a failure on to the caller; the day checks only build arguments and parse replies around it. In
 * the other direction the core's events reach handleEvent(), which hands each one to the object
 * whose state it changes: assistant, local runs, slates or uploads. lang_ is kept here and given
 * to every core as it starts. shutdown(), dispose() and shutdownBlocking() end the link, all of
 * them dropping the event subscription first.
 */
#include "qz_uploader_app/state/upload_controller.hpp"

#include "protocol/agent_protocol.hpp"
#include "qz_uploader_app/core/varnex_api.hpp"
#include "qz_uploader_app/l10n/app_localizations.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QtGlobal>

#include <algorithm>

// Waits below await tasks held in named variables: g++ 12 destroys a temporary of a co_await
// expression twice (completion.hpp). Failures come back as values through attempt().

namespace qz::app {

namespace cmd = protocol::cmd;
namespace ev = protocol::event;
namespace field = protocol::field;

namespace {

//! What a local run or a slate preparation ends with when the core that ran it is gone.
std::string coreStoppedText(const std::string& lang) {
    return translated("qz::app::UploadController", "The upload core stopped.", lang).toStdString();
}

}  // namespace

// A missing member reads as "null", so handleEvent() can compare the name of an event that has
// none like any other.
std::string textForm(const Json& event, std::string_view key) {
    const Json* value = json::member(event, key);
    return value ? json::textOf(*value) : "null";
}

void putFolders(Json& args, const std::vector<std::string>& folders) {
    if (folders.empty()) throw AgentException("No offload folder was given.");
    // The first folder is always the main one. With several, the list repeats it: "A" and "B" give
    // offload "A" and offloads ["A", "B"], while a single "A" sends no list.
    args[field::offload] = folders.front();
    if (folders.size() > 1) args[field::offloads] = folders;
}

// Gives the exception as a value because a coroutine cannot co_await inside a catch block;
// prepareSlates() carries it on to the place where it treats a failed reply.
std::exception_ptr putFoldersOrFailure(Json& args, const std::vector<std::string>& folders) {
    try {
        putFolders(args, folders);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void putFolders(Json& args, const ShootDaySpec& spec) {
    args[field::offload] = spec.offload;
    if (!spec.extraOffloads.empty()) args[field::offloads] = spec.offloadPaths();
}

// The separator stands only between parts: "a" and "b" with "|" give "a|b", one part stays bare
// and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}

// The error must not be null, since rethrowing a null pointer is undefined. An AgentException's
// text is given as it stands; the prefix goes only before other failures.
std::string failureText(const std::exception_ptr& error, std::string_view prefix) {
    try {
        std::rethrow_exception(error);
    } catch (const AgentException& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string(prefix) + e.what();
    } catch (...) {
    }
    return std::string(prefix) + "unknown error";
}

// --- Controller ----------------------------------------------------------------------------------

UploadController::UploadController(Options options, QObject* parent)
    : QObject(parent),
      agentFactory_(std::move(options.agentFactory)),
      limits_(options.limits),
      now_(std::move(options.now)),
      steady_(std::move(options.steady)) {
    if (!agentFactory_) agentFactory_ = [] { return AgentClient::spawn(); };
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
    if (!steady_) steady_ = [] { return std::chrono::steady_clock::now(); };
    // The event loop is about to end here, so a coroutine waiting for the core's exit might never
    // be resumed. That is why this path uses the blocking shutdown.
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &UploadController::shutdownBlocking);
}

UploadController::~UploadController() {
    // The listener holds a bare this, so it must be cut before the members that handleEvent() uses
    // are destroyed.
    eventSub_.cancel();
}

QCoro::Task<std::shared_ptr<AgentClient>> UploadController::ensureAgent() {
    // QCoro moves from an lvalue given to co_return: hand it a copy, never the member.
    if (alive()) co_return std::shared_ptr<AgentClient>(agent_);
    if (starting_) {
        // Another command is starting the core: a second start would leave one core orphaned.
        const auto shared = starting_;
        // The local pointer keeps the Completion alive during the wait, because the starting call
        // resets starting_ before it completes it.
        co_return co_await *shared;
    }
    const auto starting = std::make_shared<Completion<std::shared_ptr<AgentClient>>>();
    // Set before the first wait, so that a command arriving while the core starts finds it and
    // joins this start.
    starting_ = starting;
    QPointer<UploadController> self(this);
    auto making = agentFactory_();
    auto made = attempt<std::shared_ptr<AgentClient>>(making);
    auto client = co_await made;
    // The controller went away during the start. The new core has no owner, so it is told to quit,
    // and the commands waiting on the same start are failed rather than left hanging.
    if (!self) {
        if (client.value && *client.value) (*client.value)->quit();
        const auto gone = std::make_exception_ptr(AgentException("The upload core is not running."));
        starting->fail(client.error ? client.error : gone);
        std::rethrow_exception(client.error ? client.error : gone);
    }
    starting_.reset();
    if (client.error) {
        starting->fail(client.error);
        std::rethrow_exception(client.error);
    }
    agent_ = *client.value;
    // Subscribed before the first call is sent, so that events the core emits while it handles
    // that call are already heard.
    eventSub_ = agent_->events().listen([this](const Json& event) { handleEvent(event); });
    Json args = Json::object();
    args[field::lang] = lang_;
    // A copy of the pointer keeps the client alive over the wait, even if shutdown() clears agent_
    // meanwhile.
    const auto agent = agent_;
    auto sending = agent->call(std::string(cmd::set_lang), args, limits_.setLang);
    auto sent = attempt<Json>(sending);
    co_await sent;  // a core that cannot take the language still serves
    starting->complete(agent);
    co_return agent;
}

// --- Link to the core ----------------------------------------------------------------------------

QCoro::Task<> UploadController::setToken(std::string token) {
    // Without a running core there is nothing to renew, and the token is not stored here: the
    // start in ensureAgent() hands over the language only.
    if (!alive()) co_return;
    QPointer<UploadController> self(this);
    const auto agent = agent_;
    Json args = Json::object();
    args[field::token] = token;
    auto sending = agent->call(std::string(cmd::set_token), std::move(args), limits_.setToken);
    auto sent = attempt<Json>(sending);
    const auto reply = co_await sent;
    // The failure is written to the uploads' log instead of being thrown, so the caller does not
    // learn of it from this task.
    if (self && reply.error) {
        const std::string message = reply.message();
        uploads_.addLog(
            translated("qz::app::UploadController", "Could not hand the renewed session to the core: %1", lang_)
                .arg(QString::fromStdString(message))
                .toStdString(),
            std::nullopt, true);
    }
}

QCoro::Task<> UploadController::setLanguage(std::string code) {
    // Stored before the check for a running core, so that one started later receives this language
    // in ensureAgent().
    lang_ = code;
    if (!alive()) co_return;
    const auto agent = agent_;
    Json args = Json::object();
    args[field::lang] = code;
    auto sending = agent->call(std::string(cmd::set_lang), std::move(args), limits_.setLang);
    auto sent = attempt<Json>(sending);
    co_await sent;  // a core that cannot take the language still serves
}

QCoro::Task<> UploadController::shutdown() {
    QPointer<UploadController> self(this);
    // Cut before the core is asked to quit, so its exit does not reach handleEvent() and is not
    // reported there as a core that stopped by itself.
    eventSub_.cancel();
    if (const auto agent = agent_) {
        auto quitting = agent->quit();
        co_await quitting;
        if (!self) co_return;
    }
    agent_.reset();
}

void UploadController::dispose() {
    eventSub_.cancel();
    // Unlike shutdown(), this does not wait for the core to quit and keeps agent_.
    if (agent_) agent_->quit();
}

void UploadController::shutdownBlocking() {
    eventSub_.cancel();
    if (alive()) agent_->closeBlocking();
}

// --- Day checks --------------------------------------------------------------------------------

QCoro::Task<Json> UploadController::command(std::string_view name, Json args, std::chrono::milliseconds limit) {
    auto ensuring = ensureAgent();
    auto ensured = attempt<std::shared_ptr<AgentClient>>(ensuring);
    const auto agent = co_await ensured;
    if (agent.error) std::rethrow_exception(agent.error);
    auto calling = (*agent.value)->call(std::string(name), std::move(args), limit);
    auto called = attempt<Json>(calling);
    const auto reply = co_await called;
    // A refused session is both signalled and rethrown: the signal tells the app about the
    // session, while the caller still gets the failure of its own request.
    if (reply.error) {
        // The core's call to the server was refused the session App gave it.
        if (const auto refusal = sessionRefusal(reply.error)) emit sessionRefused(*refusal);
        std::rethrow_exception(reply.error);
    }
    co_return Json(*reply.value);
}

QCoro::Task<DayScan> UploadController::scanFolders(std::vector<std::string> folders) {
    Json args = Json::object();
    // Throws for an empty list inside the coroutine, so the returned task fails and no core is
    // started for it.
    putFolders(args, folders);
    auto sending = command(cmd::scan, std::move(args), limits_.scan);
    const Json reply = co_await sending;
    co_return DayScan::fromJson(reply);
}

QCoro::Task<DayPrecheck> UploadController::precheckFolders(std::vector<std::string> folders) {
    Json args = Json::object();
    putFolders(args, folders);
    auto sending = command(cmd::precheck, std::move(args), limits_.precheck);
    const Json reply = co_await sending;
    co_return DayPrecheck::fromJson(reply);
}

QCoro::Task<std::vector<Json>> UploadController::sceneCheck(std::vector<std::string> folders,
                                                            std::optional<std::string> day,
                                                            std::optional<std::string> projectId) {
    Json args = Json::object();
    putFolders(args, folders);
    // Optional values are left out of the request when absent, not sent as null; previewNames()
    // and reviewBeforeProcess() do the same.
    if (projectId) args[field::project] = *projectId;
    if (day) args[field::day] = *day;
    auto sending = command(cmd::scene_check, std::move(args), limits_.sceneCheck);
    const Json reply = co_await sending;
    co_return json::objects(reply, field::undecided);
}

QCoro::Task<std::vector<Json>> UploadController::previewNames(std::vector<std::string> folders,
                                                              std::optional<std::string> day,
                                                              std::optional<std::string> projectId,
                                                              std::optional<Json> scenePicks) {
    Json args = Json::object();
    putFolders(args, folders);
    if (scenePicks) args[field::scene_picks] = *scenePicks;
    if (projectId) args[field::project] = *projectId;
    if (day) args[field::day] = *day;
    auto sending = command(cmd::names_preview, std::move(args), limits_.namesPreview);
    const Json reply = co_await sending;
    co_return json::objects(reply, field::names);
}

QCoro::Task<ReviewBeforeProcess> UploadController::reviewBeforeProcess(ShootDaySpec spec, std::string diskPrefix,
                                                                       std::string projectId, std::string server,
                                                                       std::string token, std::optional<Json> syncRules,
                                                                       std::optional<Json> scenePicks) {
    Json args = Json::object();
    putFolders(args, spec);
    args[field::server] = server;
    args[field::token] = token;
    args[field::project] = projectId;
    args[field::day] = spec.day;
    args[field::disk_prefix] = diskPrefix;
    if (syncRules) args[field::sync_rules] = *syncRules;
    if (scenePicks) args[field::scene_picks] = *scenePicks;
    auto sending = command(cmd::review_pre, std::move(args), limits_.reviewPre);
    const Json reply = co_await sending;
    ReviewBeforeProcess result;
    // A reply without a review leaves result.review as it was constructed; the other volumes are
    // read either way.
    if (const Json* review = json::member(reply, field::review)) result.review = DayReview::fromJson(*review);
    result.otherVolumes = json::texts(reply, field::other_volumes);
    co_return result;
}

// --- Events --------------------------------------------------------------------------------------

void UploadController::handleEvent(const Json& event) {
    try {
        const std::string name = textForm(event, field::event);
        // Asked before all others: when it returns true the event stops here and none of the
        // objects below sees it.
        if (uploads_.namesRemovedDay(name, event)) return;
        // Each event changes one object's state, which notifies (the end of the core, each
        // object it ended).
        if (name == ev::agent_tool) return assistant_.applyTool(event);
        if (name == ev::local_started || name == ev::local_progress || name == ev::local_done)
            return localRuns_.applyEvent(name, event);
        if (name == ev::slates_progress || name == ev::slates_done || name == ev::slates_error)
            return slates_.applyEvent(name, event);
        // Takes each name not claimed above, including the exit of the core, so the uploads deal
        // with that end before the local runs and the slates are told.
        uploads_.handleEvent(name, event);
        // The core gone ends, besides the uploads, whatever else it ran.
        if (name == kCoreExited) {
            // Translated at this moment, so the text is in the language set now and not in the one
            // in use when the run began.
            const std::string reason = coreStoppedText(lang_);
            localRuns_.coreStopped(reason);
            slates_.coreStopped(reason);
        }
    } catch (const TypeError& e) {
        // The event stops at the member of the wrong kind; what came before it stays.
        qWarning("qz-ferrix: core event dropped: %s", e.what());
    } catch (const std::exception& e) {
        qWarning("qz-ferrix: core event dropped: %s", e.what());
    }
}

}  // namespace qz::app
