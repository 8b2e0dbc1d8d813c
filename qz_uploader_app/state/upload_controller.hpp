#pragma once
// The upload core inside App: the observable state object that owns the only core client and
// the state objects over it (the slate preparation, the assistant), turns what the screens ask
// for into core commands (watches, day checks, local runs) and the core's events into watched
// days with their cards and materials, the local run and the log, handing the slates' and the
// assistant's events to their objects. It notifies after every change of its own; screens read
// its getters and call its methods.
//
//   UploadController controller;           // starts no core until a command needs one
//   controller.startWatch(spec, server, token, project, 8, settings.limitForCore(), "");
//   connect(&controller, &Observable::changed, page, &DashboardPage::scheduleRefresh);
//
// Every method that waits runs on the GUI thread's event loop and interleaves with others only
// at its waits; after each wait it does nothing more when the controller is gone.

#include "qz_uploader_app/core/agent_client.hpp"
#include "qz_uploader_app/core/models.hpp"
#include "qz_uploader_app/core/observable.hpp"
#include "qz_uploader_app/state/assistant.hpp"
#include "qz_uploader_app/state/local_runs.hpp"
#include "qz_uploader_app/state/slate_preparation.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qz::app {

//! The controller's own texts in the app's language: `lang` "en" gives English, else Spanish.
inline std::string pick(const std::string& lang, std::string en, std::string es) {
    return lang == "en" ? en : es;
}

//! The folder members of a command: `offload` the first folder, `offloads` all of them when
//! there are several. No folder throws AgentException.
void putFolders(Json& args, const std::vector<std::string>& folders);
//! The folder members of the day's command: its offload, and all its folders when it has several.
void putFolders(Json& args, const ShootDaySpec& spec);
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

//! One watched shoot day. Its cards keep the order of their first mention.
class WatchState {
public:
    explicit WatchState(ShootDaySpec spec) : day(spec.day), spec(std::move(spec)) {}

    std::string day;  //!< the day id: the key of the watch and the watch id given to the core
    ShootDaySpec spec;
    bool running = false;
    bool idle = false;  //!< the core reported an idle pass while this day was watched
    std::optional<DayCloseResult> closeResult;
    std::optional<MaterialsState> materialsState;

    //! The card's state, made pending on first mention.
    CardState& card(const std::string& name);
    const std::vector<CardState>& cards() const { return cards_; }
    std::string label() const { return dayLabel(day); }
    std::int64_t bytes() const;
    int cardsDone() const;
    //! Cards verifying or uploading now (not those a core that ended left stopped).
    int cardsActive() const;
    int cardsWithProblems() const;

private:
    std::vector<CardState> cards_;
    std::map<std::string, std::size_t> index_;
};

//! What the review before a local run found: mounted disks that hold a folder for the day but
//! are not among its folders, and the server's reading of the day (none when it sent none).
struct ReviewBeforeProcess {
    std::vector<std::string> otherVolumes;
    std::optional<DayReview> review;
};

class UploadController : public Observable {
    Q_OBJECT
public:
    using AgentFactory = std::function<QCoro::Task<std::shared_ptr<AgentClient>>()>;
    struct Options {
        //! Makes a started client; empty: AgentClient::spawn().
        AgentFactory agentFactory;
        CommandLimits limits;
        //! The time of log lines; empty: the system clock.
        std::function<std::chrono::system_clock::time_point()> now;
    };
    //! The log keeps this many lines, oldest first.
    static constexpr std::size_t kLogLimit = 3000;

    explicit UploadController(QObject* parent = nullptr) : UploadController(Options{}, parent) {}
    explicit UploadController(Options options, QObject* parent = nullptr);
    ~UploadController() override;

    // --- State ------------------------------------------------------------------------------
    //! The watches in the order they were made.
    std::vector<const WatchState*> watches() const;
    const WatchState* watch(const std::string& day) const;
    //! Every watch idle or not running (true without watches).
    bool allIdle() const;
    bool anyRunning() const;
    const std::set<std::string>& closingDays() const { return closingDays_; }
    bool busy() const { return busy_; }
    bool onDashboard() const { return onDashboard_; }
    const std::optional<std::string>& fatal() const { return fatal_; }
    //! The last kLogLimit lines, oldest first.
    const std::deque<LogLine>& logLines() const { return log_; }
    //! Lines ever added: a view that has shown n lines appends the last (count - n) of them.
    std::uint64_t logCount() const { return logCount_; }
    const std::string& language() const { return lang_; }
    const CommandLimits& limits() const { return limits_; }
    //! The local runs over this controller's core client.
    LocalRuns& localRuns() { return localRuns_; }
    const LocalRuns& localRuns() const { return localRuns_; }
    //! The slate preparation over this controller's core client.
    SlatePreparation& slates() { return slates_; }
    const SlatePreparation& slates() const { return slates_; }
    //! The assistant over this controller's core client.
    Assistant& assistant() { return assistant_; }
    const Assistant& assistant() const { return assistant_; }

    // --- Watch commands -----------------------------------------------------------------------
    //! Starts (or starts again) the day's watch in the core; a failure is kept in `fatal` and
    //! logged, never thrown. `limit` is sent only without a schedule.
    QCoro::Task<> startWatch(ShootDaySpec spec, std::string server, std::string token, std::string projectId,
                             int concurrency, std::optional<std::string> limit, std::string schedule);
    //! Stops the day's watch (in App even when the core does not answer); `remove` forgets it,
    //! and the core's late events about that day are dropped from then on.
    QCoro::Task<> stopWatch(std::string day, bool remove = false);
    //! stopWatch for every day in turn, keeping the watches.
    QCoro::Task<> pauseAll();
    void leaveDashboard();
    //! Shows the dashboard again (the setup page's way back to the watched days).
    void showDashboard();
    //! Asks the core to close the day; the failure passes to the caller.
    QCoro::Task<DayCloseResult> closeDay(std::string day, bool force, std::optional<std::string> note,
                                         std::string projectId, std::string server, std::string token);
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
    //! Appends a log line, "[DAY 03] " in front when several days are watched; no notification.
    void addLog(std::string text, std::optional<std::string> day = std::nullopt, bool error = false);
    //! The watch an event belongs to: the one it names, else the only one, else none.
    WatchState* watchFor(const Json& event);
    //! A watch or a local run starts: the last start's failure is forgotten; notifies.
    void startBegan();
    //! The start has ended: a failure is kept in `fatal` and logged under `day`; notifies.
    void startEnded(const std::optional<std::string>& failure, const std::string& day);
    //! A day started again: the core's events about it count again after a remove.
    void restoreDay(const std::string& day) { removedDays_.erase(day); }
    //! Ensures the core and sends one command; the failure is thrown (a refused session is
    //! also signalled as sessionRefused).
    QCoro::Task<Json> command(std::string_view name, Json args, std::chrono::milliseconds limit);

signals:
    //! The server refused the session the core was given (a card report's post answered 401):
    //! App's entry hands it to the Session, which ends it as its own refusals do.
    void sessionRefused(const std::string& detail);

private:
    WatchState* findWatch(const std::string& day);
    bool alive() const { return agent_ && !agent_->dead(); }
    QCoro::Task<> refreshStatus();
    void applyStatus(const Json& reply);
    //! An event about a day removed in this run (and not started since).
    bool namesRemovedDay(const std::string& name, const Json& event) const;
    void applyEvent(const std::string& name, const Json& event);
    void onScanned(const Json& event, WatchState* w);
    void onCard(const Json& event, WatchState& w);
    void onCardDone(const Json& event, WatchState& w);
    void onReport(const Json& event, WatchState& w);
    void onMaterials(const Json& event, WatchState& w);

    AgentFactory agentFactory_;
    CommandLimits limits_;
    std::function<std::chrono::system_clock::time_point()> now_;
    std::shared_ptr<AgentClient> agent_;
    std::shared_ptr<Completion<std::shared_ptr<AgentClient>>> starting_;
    Subscription eventSub_;
    std::vector<std::unique_ptr<WatchState>> watches_;
    std::set<std::string> removedDays_;
    std::set<std::string> closingDays_;
    bool busy_ = false;
    bool onDashboard_ = false;
    std::optional<std::string> fatal_;
    std::deque<LogLine> log_;
    std::uint64_t logCount_ = 0;
    std::string lang_ = "es";
    LocalRuns localRuns_{*this};
    SlatePreparation slates_{*this};
    Assistant assistant_{*this};
};

}  // namespace qz::app
