#pragma once
// The upload core inside App: the object that owns the only core client and the state objects
// over it, one per job (the watches and uploads, the local runs, the slate preparation, the
// assistant), hands each of them the core's events that are theirs, and sends the commands
// that keep no state (the day checks), the session's token and the language.
//
//   UploadController controller;           // starts no core until a command needs one
//   controller.uploads().startWatch(spec, server, token, project, 8, settings.limitForCore(), "");
//   auto scan = controller.scanFolders({"/Volumes/A/DAY03"});
//
// Every method that waits runs on the GUI thread's event loop and interleaves with others only
// at its waits; after each wait it does nothing more when the controller is gone.

#include "qz_uploader_app/core/agent_client.hpp"
#include "qz_uploader_app/core/models.hpp"
#include "qz_uploader_app/core/observable.hpp"
#include "qz_uploader_app/state/assistant.hpp"
#include "qz_uploader_app/state/local_runs.hpp"
#include "qz_uploader_app/state/slate_preparation.hpp"
#include "qz_uploader_app/state/uploads.hpp"

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qz::app {

//! The folder members of a command: `offload` the first folder, `offloads` all of them when
//! there are several. No folder throws AgentException.
void putFolders(Json& args, const std::vector<std::string>& folders);
//! putFolders for a command that reports its failure instead of throwing it: the refusal of no
//! folder is returned, null when the folders were put.
std::exception_ptr putFoldersOrFailure(Json& args, const std::vector<std::string>& folders);
//! The folder members of the day's command: its offload, and all its folders when it has several.
void putFolders(Json& args, const ShootDaySpec& spec);
//! A member's text form; a missing member reads "null", as the core's events are read.
std::string textForm(const Json& event, std::string_view key);
//! The parts with `separator` between them.
std::string joined(const std::vector<std::string>& parts, const std::string& separator);
//! What the screens show of a failure: an AgentException's message as the core gave it, any
//! other error's text (or "unknown error") after `prefix`, which says what could not be done.
std::string failureText(const std::exception_ptr& error, std::string_view prefix = {});

//! Time limits of the controller's core commands; tests give milliseconds.
struct CommandLimits {
    using ms = std::chrono::milliseconds;
    ms start{60'000};
    ms stop{15'000};
    ms status{60'000};
    ms closeDay{60'000};
    ms setToken{60'000};
    ms setLang{60'000};
    ms scan{60'000};
    ms precheck{60'000};
    ms sceneCheck{240'000};
    ms namesPreview{240'000};
    ms reviewPre{240'000};
    ms localRun{60'000};
    ms localProbe{60'000};
    ms localNotify{60'000};
    ms slatesPrepare{60'000};
    ms slatesFine{120'000};
    ms slatesApply{60'000};
    ms agentWarm{60'000};
    ms agentChat{600'000};
};

//! What the review before a local run found: mounted disks that hold a folder for the day but
//! are not among its folders, and the server's reading of the day (none when it sent none).
struct ReviewBeforeProcess {
    std::vector<std::string> otherVolumes;
    std::optional<DayReview> review;
};

class UploadController : public QObject {
    Q_OBJECT
public:
    using AgentFactory = std::function<QCoro::Task<std::shared_ptr<AgentClient>>()>;
    struct Options {
        //! Makes a started client; empty: AgentClient::spawn().
        AgentFactory agentFactory;
        CommandLimits limits;
        //! The time of log lines; empty: the system clock.
        std::function<std::chrono::system_clock::time_point()> now;
        //! The clock of the cards' rates and stalls; empty: the steady clock.
        std::function<std::chrono::steady_clock::time_point()> steady;
    };

    explicit UploadController(QObject* parent = nullptr) : UploadController(Options{}, parent) {}
    explicit UploadController(Options options, QObject* parent = nullptr);
    ~UploadController() override;

    // --- State ------------------------------------------------------------------------------
    const std::string& language() const { return lang_; }
    const CommandLimits& limits() const { return limits_; }
    //! The watches and uploads (with the log and the last start's outcome) over this
    //! controller's core client.
    Uploads& uploads() { return uploads_; }
    const Uploads& uploads() const { return uploads_; }
    //! The local runs over this controller's core client.
    LocalRuns& localRuns() { return localRuns_; }
    const LocalRuns& localRuns() const { return localRuns_; }
    //! The slate preparation over this controller's core client.
    SlatePreparation& slates() { return slates_; }
    const SlatePreparation& slates() const { return slates_; }
    //! The assistant over this controller's core client.
    Assistant& assistant() { return assistant_; }
    const Assistant& assistant() const { return assistant_; }

    //! Hands a renewed token to a running core (never starts one).
    QCoro::Task<> setToken(std::string token);
    //! The language of the controller's texts and of the core's lines.
    QCoro::Task<> setLanguage(std::string code);
    //! Stops the core (`quit`, then end of input) and forgets the client.
    QCoro::Task<> shutdown();
    //! Starts stopping the core without waiting, as the state objects are torn down.
    void dispose();
    //! At the application's end (aboutToQuit): closes the core's input and waits for its exit,
    //! at most the client's exit wait, then SIGTERM. App's one blocking wait.
    void shutdownBlocking();

    // --- Day checks ------------------------------------------------------------------------
    // `folders` are the day's offload folders, main first (never empty): the first goes as
    // `offload`, all of them as `offloads` only when there are several. Failures (no core, no
    // answer in time, the core's error, a reply member of the wrong kind) pass to the caller.

    //! What the folders hold (`scan`, 60 s).
    QCoro::Task<DayScan> scanFolders(std::vector<std::string> folders);
    //! Sound against picture by timecode (`precheck`, 60 s).
    QCoro::Task<DayPrecheck> precheckFolders(std::vector<std::string> folders);
    //! The clips whose scene and take are still to decide (`scene_check`, 240 s).
    QCoro::Task<std::vector<Json>> sceneCheck(std::vector<std::string> folders, std::optional<std::string> day,
                                              std::optional<std::string> projectId);
    //! The name each clip will be delivered under (`names_preview`, 240 s).
    QCoro::Task<std::vector<Json>> previewNames(std::vector<std::string> folders, std::optional<std::string> day,
                                                std::optional<std::string> projectId, std::optional<Json> scenePicks);
    //! The review of the day before it is processed here (`review_pre`, 240 s).
    QCoro::Task<ReviewBeforeProcess> reviewBeforeProcess(ShootDaySpec spec, std::string diskPrefix,
                                                         std::string projectId, std::string server, std::string token,
                                                         std::optional<Json> syncRules, std::optional<Json> scenePicks);

    // --- Link to the core ---------------------------------------------------------------------
    //! Applies one event of the core (see the events of the agent protocol); notifies once.
    void handleEvent(const Json& event);
    //! The live client, starting a core when there is none; overlapping callers share one start.
    QCoro::Task<std::shared_ptr<AgentClient>> ensureAgent();
    //! The live client, none when no core runs (the commands that never start one).
    std::shared_ptr<AgentClient> liveAgent() const { return alive() ? agent_ : nullptr; }
    //! The time of a log line.
    std::chrono::system_clock::time_point now() const { return now_(); }
    //! Seconds on the monotonic clock of rates and stalls.
    double steadySeconds() const { return std::chrono::duration<double>(steady_().time_since_epoch()).count(); }
    //! Ensures the core and sends one command; the failure is thrown (a refused session is
    //! also signalled as sessionRefused).
    QCoro::Task<Json> command(std::string_view name, Json args, std::chrono::milliseconds limit);

signals:
    //! The server refused the session the core was given (a card report's post answered 401):
    //! App's entry hands it to the Session (coreRefused), which ends it only when the server
    //! refuses the session's token of now as well.
    void sessionRefused(const std::string& detail);

private:
    bool alive() const { return agent_ && !agent_->dead(); }

    AgentFactory agentFactory_;
    CommandLimits limits_;
    std::function<std::chrono::system_clock::time_point()> now_;
    std::function<std::chrono::steady_clock::time_point()> steady_;
    std::shared_ptr<AgentClient> agent_;
    std::shared_ptr<Completion<std::shared_ptr<AgentClient>>> starting_;
    Subscription eventSub_;
    std::string lang_ = "es";
    Uploads uploads_{*this};
    LocalRuns localRuns_{*this};
    SlatePreparation slates_{*this};
    Assistant assistant_{*this};
};

}  // namespace qz::app
