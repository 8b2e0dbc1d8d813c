#pragma once
// The local runs: processing a day on this machine over the controller's core client. The run
// being started takes the core's local_* events from the moment its command goes out; the run
// the core accepted is the one the local-run page shows, with the delivery held for the
// operator's confirmation. The earlier runs of a project are read from the core. It notifies
// after every change; the start's outcome is the uploads' (`fatal`, `busy`), as a watch's is.
//
//   LocalRuns& local = controller.localRuns();
//   connect(&local, &Observable::changed, page, [page] { page->scheduleRefresh(); });
//   local.startLocal(request);

#include "qz_uploader_app/core/models.hpp"
#include "qz_uploader_app/core/observable.hpp"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz::app {

class UploadController;

//! What a local run of a day is started with; the screens fill it from the setup page.
struct LocalRunRequest {
    ShootDaySpec spec;
    std::string mode = "process";  //!< "process", "resume" or "update"
    bool notify = true;            //!< tell the post team once delivered
    std::string projectId;
    bool resume = false;
    std::optional<Json> review;  //!< DayReview::toJson of the review the operator saw
    std::optional<Json> scenePicks;
    std::string server;
    bool sizeOnly = false;
    std::optional<Json> syncRules;
    std::string token;
    std::string verifyMode;
};

class LocalRuns : public Observable {
    Q_OBJECT
public:
    explicit LocalRuns(UploadController& controller, QObject* parent = nullptr);

    const std::optional<LocalRunState>& localRun() const { return localRun_; }
    bool onLocalPage() const { return onLocalPage_; }

    //! Starts processing the day on this machine (`local_run`, 60 s). The new run exists from
    //! the moment the command goes out, so events the core sends before its reply reach it; it
    //! becomes `localRun` (and the local-run page is shown) once the core accepts, and is
    //! dropped when it refuses, the previous run untouched. Failures go to the uploads'
    //! `fatal` and the log.
    QCoro::Task<> startLocal(LocalRunRequest request);
    //! Leaves the local-run page; a run that has ended is forgotten, a running one kept.
    void leaveLocal();
    //! The project's local runs on this machine (`local_probe`, 60 s); nullopt when they could
    //! not be read (no core, no answer, an error), so a caller keeps what it showed.
    QCoro::Task<std::optional<std::vector<LocalRunInfo>>> probeLocalRuns(std::string projectId);
    //! Tells the server about a held delivery of the current run (`local_notify`, 60 s); true
    //! when it was notified. False without a local run, sending nothing. Failures pass on.
    QCoro::Task<bool> confirmHeldDelivery(std::string projectId, std::string server, std::string token);
    //! Installs the local run that the core accepted (the local run command's way in).
    void installLocalRun(LocalRunState run);

    //! Applies one of the core's local_* events and notifies; a member of the wrong kind
    //! throws TypeError where it stops, unnotified.
    void applyEvent(const std::string& name, const Json& event);
    //! The core that ran it is gone: a running run ends with `reason`, logged; notifies only
    //! then.
    void coreStopped(const std::string& reason);

private:
    //! The run the local_* events go to: one being started, else the current one.
    LocalRunState* localTarget();
    void onLocalDone(const Json& event, LocalRunState& run);

    UploadController& controller_;
    std::optional<LocalRunState> localRun_;
    bool onLocalPage_ = false;
    std::shared_ptr<LocalRunState> startingLocal_;
};

}  // namespace qz::app
