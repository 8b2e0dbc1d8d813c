#pragma once
// The watches and uploads: the shoot days the core watches and uploads, each with its cards and
// materials as the core's events and status replies tell them, the days being closed, the log
// of every job (day prefixes while several days are watched) and the outcome of the last start
// of a watch or a local run. Made by the controller over its core client; the dashboard and the
// setup page read it and send it what the operator asks for. It notifies after every change.
//
//   Uploads& uploads = controller.uploads();
//   connect(&uploads, &Observable::changed, page, &DashboardPage::scheduleRefresh);
//   uploads.startWatch(spec, server, token, project, 8, settings.limitForCore(), "");

#include "qz_uploader_app/core/models.hpp"
#include "qz_uploader_app/core/observable.hpp"

#include <QCoroTask>

#include <chrono>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QTimer;

namespace qz::app {

class UploadController;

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

class Uploads : public Observable {
    Q_OBJECT
public:
    //! The log keeps this many lines, oldest first.
    static constexpr std::size_t kLogLimit = 3000;

    explicit Uploads(UploadController& controller, QObject* parent = nullptr);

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

    //! Appends a log line, "[DAY 03] " in front when several days are watched; no notification.
    void addLog(std::string text, std::optional<std::string> day = std::nullopt, bool error = false);
    //! The watch an event belongs to: the one it names, else the only one, else none.
    WatchState* watchFor(const Json& event);
    //! A watch or a local run starts: the last start's failure is forgotten; notifies.
    void startBegan();
    //! A new setup begins: the failure of the last start was that start's, and is no longer
    //! shown (a stopped core's notice stays until a core runs again); notifies when it was set.
    void forgetStartFailure();
    //! The start has ended: a failure is kept in `fatal` and logged under `day`; notifies.
    void startEnded(const std::optional<std::string>& failure, const std::string& day);
    //! A day started again: the core's events about it count again after a remove.
    void restoreDay(const std::string& day) { removedDays_.erase(day); }
    //! An event about a day removed in this run (and not started since).
    bool namesRemovedDay(const std::string& name, const Json& event) const;
    //! Applies one event of the core that is no other object's; notifies once. A member of
    //! the wrong kind throws TypeError where it stops, unnotified.
    void handleEvent(const std::string& name, const Json& event);
    //! While a card is verifying or uploading, every kTickEvery: the cards' rates over the
    //! last seconds, also when no report comes (nothing sent: no rate), and their stalls (a
    //! log line when one begins); notifies when a row's figures changed.
    void tick();
    static constexpr std::chrono::milliseconds kTickEvery{1000};

private:
    WatchState* findWatch(const std::string& day);
    QCoro::Task<> refreshStatus();
    void applyStatus(const Json& reply);
    void applyEvent(const std::string& name, const Json& event);
    void onScanned(const Json& event, WatchState* w);
    void onCard(const Json& event, WatchState& w);
    void onCardDone(const Json& event, WatchState& w);
    void onReport(const Json& event, WatchState& w);
    void onMaterials(const Json& event, WatchState& w);
    //! The card's rate and stall at `now`; true when either changed.
    bool age(CardState& card, const std::string& day, double now);
    //! Starts the tick while a card is active.
    void keepTicking();

    UploadController& controller_;
    std::vector<std::unique_ptr<WatchState>> watches_;
    std::set<std::string> removedDays_;
    std::set<std::string> closingDays_;
    bool busy_ = false;
    bool onDashboard_ = false;
    std::optional<std::string> fatal_;
    //! `fatal` is a start's failure, not the notice of a core that stopped.
    bool fatalOfStart_ = false;
    static const std::set<std::string, std::less<>> kCoreLinesSaidByApp;
    std::deque<LogLine> log_;
    std::uint64_t logCount_ = 0;
    QTimer* ticker_ = nullptr;
};

}  // namespace qz::app
