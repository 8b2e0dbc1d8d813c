/*
 * Runs a day's processing through the controller's core client and keeps its state for the
 * screens. A start first puts the new run in `startingLocal_`, where the core's events find it
 * through `localTarget`. Once the core accepts, the run is copied to `localRun_`, which the later
 * calls work on: confirming a held delivery, leaving the page, or ending the run when the core
 * stops. Log lines and the outcome of a start go to the controller's uploads. The methods that
 * wait hold a QPointer to this object if they touch it again after the wait.
 */
#include "qz_uploader_app/state/local_runs.hpp"

#include "protocol/agent_protocol.hpp"
#include "qz_uploader_app/core/completion.hpp"
#include "qz_uploader_app/core/json_read.hpp"
#include "qz_uploader_app/l10n/app_localizations.hpp"
#include "qz_uploader_app/state/update_checker.hpp"
#include "qz_uploader_app/state/upload_controller.hpp"

#include <QPointer>

// Waits below await tasks held in named variables: g++ 12 destroys a temporary of a co_await
// expression twice (completion.hpp).

namespace qz::app {

namespace cmd = protocol::cmd;
namespace ev = protocol::event;
namespace field = protocol::field;

namespace {
//! Where the local runs' lines are in App's catalogue.
constexpr const char* kContext = "qz::app::LocalRuns";
}  // namespace

LocalRuns::LocalRuns(UploadController& controller, QObject* parent) : Observable(parent), controller_(controller) {}

// A run being started wins over the current one, so events that come before the core's answer
// don't land on the previous run. With neither, the result is null and `applyEvent` applies
// nothing.
LocalRunState* LocalRuns::localTarget() {
    if (startingLocal_) return startingLocal_.get();
    return localRun_ ? &*localRun_ : nullptr;
}

// The request is taken by value because the coroutine still reads it after the wait, when the
// caller's own copy may be gone.
QCoro::Task<> LocalRuns::startLocal(LocalRunRequest request) {
    QPointer<LocalRuns> self(this);
    const ShootDaySpec spec = request.spec;
    controller_.uploads().startBegan();
    // The core announces the run (local_started) before it answers, and a short run may end
    // before the answer too: the new run takes the events from now on.
    const auto starting = std::make_shared<LocalRunState>(spec);
    // The frame keeps its own pointer beside the member. The comparison after the wait can then
    // tell this start from a later one that has replaced it.
    startingLocal_ = starting;
    controller_.uploads().restoreDay(spec.day);
    notify();

    Json args = Json::object();
    putFolders(args, spec);
    args[field::server] = request.server;
    args[field::token] = request.token;
    args[field::project] = request.projectId;
    args[field::day] = spec.day;
    if (request.sizeOnly) args[field::size_only] = true;
    args[field::verify_mode] = request.verifyMode;
    if (request.resume) args[field::resume] = true;
    if (!request.notify) args[field::notify] = false;
    args[field::mode] = request.mode;
    if (request.review) args[field::review] = *request.review;
    args[field::app_version] = appVersion();
    if (request.syncRules) args[field::sync_rules] = *request.syncRules;
    if (request.scenePicks) args[field::scene_picks] = *request.scenePicks;
    auto sending = controller_.command(cmd::local_run, std::move(args), controller_.limits().localRun);
    auto sent = attempt<Json>(sending);
    const auto reply = co_await sent;
    // The wait may outlast this object. From here on members are touched, so the coroutine ends at
    // once if it is gone.
    if (!self) co_return;
    // With two starts under way, the first answer leaves the second one's run in place, since the
    // pointers differ.
    if (startingLocal_ == starting) startingLocal_.reset();
    std::optional<std::string> failure;
    if (reply.error) {
        failure = failureText(reply.error, "Could not start: ");
    } else {
        // The copy carries whatever events changed while the answer was pending. A run whose
        // local_done came first is therefore installed as already ended, with its summary and
        // errors. On a refusal this step is skipped and the previous `localRun_` stays.
        localRun_ = *starting;
        onLocalPage_ = true;
        const std::string folders = joined(spec.offloadPaths(), " + ");
        const char* line = request.resume ? "Resuming %1 on this computer." : "Processing %1 on this computer.";
        controller_.uploads().addLog(
            translated(kContext, line, controller_.language()).arg(QString::fromStdString(folders)).toStdString(),
            spec.day);
    }
    // Reached after an answer and after a refusal alike, so the `startBegan` above gets its
    // counterpart. An empty `failure` means the run was accepted.
    controller_.uploads().startEnded(failure, spec.day);
    notify();
}

void LocalRuns::leaveLocal() {
    onLocalPage_ = false;
    // A running run is kept because its later events still need a target; an ended one has nothing
    // more to receive.
    if (localRun_ && !localRun_->running) localRun_.reset();
    notify();
}

QCoro::Task<std::optional<std::vector<LocalRunInfo>>> LocalRuns::probeLocalRuns(std::string projectId) {
    Json args = Json::object();
    args[field::project] = projectId;
    auto sending = controller_.command(cmd::local_probe, std::move(args), controller_.limits().localProbe);
    auto sent = attempt<Json>(sending);
    const auto reply = co_await sent;
    std::optional<std::vector<LocalRunInfo>> runs;
    if (reply.error) co_return runs;
    try {
        // The list is filled aside and moved over only when complete. If the third of five entries
        // cannot be read, the caller gets nullopt and not the first two.
        std::vector<LocalRunInfo> read;
        for (const auto& item : json::objects(*reply.value, field::runs)) read.push_back(LocalRunInfo::fromJson(item));
        runs = std::move(read);
    } catch (const std::exception&) {
        // A reply that cannot be read is a failed probe, not an empty one.
    }
    co_return runs;
}

QCoro::Task<bool> LocalRuns::confirmHeldDelivery(std::string projectId, std::string server, std::string token) {
    if (!localRun_) co_return false;
    QPointer<LocalRuns> self(this);
    // The day is copied before the wait, because `localRun_` may be replaced or reset by the time
    // the answer arrives.
    const std::string day = localRun_->spec.day;
    Json args = Json::object();
    args[field::server] = server;
    args[field::token] = token;
    args[field::project] = projectId;
    args[field::day] = day;
    auto sending = controller_.command(cmd::local_notify, std::move(args), controller_.limits().localNotify);
    // Awaited without `attempt`, so a failed command throws to the caller and the run stays held.
    const Json reply = co_await sending;
    const bool done = json::flag(reply, field::notified);
    // The run is marked only if it is still there and still of the same day. The return value
    // reports the server's answer even when the marks are skipped.
    if (done && self && localRun_ && localRun_->spec.day == day) {
        localRun_->held = false;
        localRun_->notified = true;
        notify();
    }
    co_return done;
}

void LocalRuns::onLocalDone(const Json& event, LocalRunState& run) {
    run.running = false;
    run.ok = json::flag(event, field::ok);
    run.errors = json::texts(event, field::errors);
    const Json* summary = json::member(event, field::summary);
    // A missing summary gives a default one, so figures of an earlier event don't stay in the run.
    run.summary = summary ? LocalRunSummary::fromJson(*summary) : LocalRunSummary{};
    run.held = json::flag(event, field::held);
    run.problems = json::texts(event, field::problems);
    const Json* review = json::member(event, field::review);
    run.review = review ? DayReview::fromJson(*review) : std::nullopt;
    const std::string day = run.spec.day;
    for (const auto& error : run.errors) controller_.uploads().addLog(error, day, true);
    if (*run.ok)
        controller_.uploads().addLog(translated(kContext, "Day %1 delivered.", controller_.language())
                                         .arg(QString::fromStdString(day))
                                         .toStdString(),
                                     day);
    else
        controller_.uploads().addLog(translated(kContext, "Day %1 finished with problems.", controller_.language())
                                         .arg(QString::fromStdString(day))
                                         .toStdString(),
                                     day, true);
}

// Replaces the current run whatever its state; `restoreDay` then reads the day from the stored run
// because the argument has been moved from.
void LocalRuns::installLocalRun(LocalRunState run) {
    localRun_ = std::move(run);
    controller_.uploads().restoreDay(localRun_->spec.day);
    notify();
}

void LocalRuns::applyEvent(const std::string& name, const Json& event) {
    if (LocalRunState* run = localTarget()) {
        if (name == ev::local_started)
            run->running = true;
        else if (name == ev::local_progress)
            run->applyProgress(event);
        else if (name == ev::local_done)
            onLocalDone(event, *run);
    }
    // Reached for unknown names and without a target too. An exception from reading the event
    // leaves before this line.
    notify();
}

void LocalRuns::coreStopped(const std::string& reason) {
    // Nothing of a dead core reports again: what it ran has ended.
    if (!localRun_ || !localRun_->running) return;
    // The run gets the same end marks as after a failed local_done, but its summary, problems and
    // review keep what they last held.
    localRun_->running = false;
    localRun_->ok = false;
    localRun_->errors.push_back(reason);
    controller_.uploads().addLog(reason, localRun_->spec.day, true);
    notify();
}

}  // namespace qz::app
