#pragma once
// The shoot day being set up, before it starts: the projects the operator may pick (those with
// Nimbara and a recipe), the day and its unit, the offload folders (in local mode also the
// mounted taxi disks, looked at every 4 seconds), the folders' scan, the sync pre-check and
// the scene decisions, the slate check's rules and picks, and the day's earlier local runs on
// this machine. The setup page reads it and sends it what the operator asks for; it notifies
// after every change. Every step after a wait does nothing once the object is gone, and drops
// a result made for other folders than the current ones (folders compared as the offload paths
// joined with "|").
//
//   DaySetup setup(session, settings, controller);   // one per setup page, made afresh with it
//   connect(&setup, &Observable::changed, page, [page] { page->scheduleRefresh(); });
//   setup.syncDiskWatch();
//   setup.loadProjects();
//
// Failures of the server and the core end in the state (projectsError, scanError, ...) as the
// failure's own text; the page puts it into its sentences.

#include "qz_uploader_app/core/disk_detect.hpp"
#include "qz_uploader_app/core/models.hpp"
#include "qz_uploader_app/core/observable.hpp"
#include "qz_uploader_app/state/session.hpp"
#include "qz_uploader_app/state/settings.hpp"
#include "qz_uploader_app/state/upload_controller.hpp"

#include <QCoroTask>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QTimer;

namespace qz::app {

//! What the setup works on; made afresh with each DaySetup.
struct SetupState {
    std::optional<std::vector<Project>> projectList;
    std::vector<ShootDay> dayList;
    std::optional<std::string> projectId;
    std::vector<std::string> unitList;
    std::optional<std::string> unit;
    std::optional<std::string> offloadRoot;
    int concurrency = 8;
    bool localMode = false;
    bool notifyProduction = true;
    std::string verifyMode = "trust";
    std::map<std::string, LocalRunInfo> localRuns;
    bool startOver = false;
    std::optional<DayFolder> detectedDisk;
    std::vector<DayFolder> extraDisks;
    bool rootFromDisk = false;
    std::string diskPrefix;
    //! Why the projects could not be listed (the failure's text).
    std::optional<std::string> projectsError;
    bool loadingDays = false;
    std::optional<DayScan> dayScan;
    bool scanning = false;
    //! Why the folders could not be read (the failure's text).
    std::optional<std::string> scanError;
    std::optional<DayPrecheck> precheckResult;
    bool prechecking = false;
    std::optional<std::string> precheckError;
    std::optional<Json> syncRules;
    //! How many clips the slate check that gave syncRules measured.
    std::optional<int> slatesMeasured;
    std::optional<std::string> rulesKey;
    std::optional<std::vector<UndecidedClip>> undecidedClips;
    bool loadingDecisions = false;
    Json decisionPicks = Json::object();
    std::optional<std::string> picksKey;
    std::optional<Json> slateScenePicks;
    std::string dayText;
};

//! The setup's pure rules, tested on their own.
namespace setup_rules {
//! The day text suggested after the server's days: "DAY " and the largest day number + 1,
//! at least two digits ("DAY 01" without days).
std::string nextDay(const std::vector<ShootDay>& days);
//! How the multi-disk hint names a folder: its first component under a volume root, else its
//! whole path.
std::string volumeName(const std::string& path, const std::vector<std::string>& roots);
//! The values the local start sends for an earlier run (none: no earlier run).
struct LocalStart {
    std::string mode;
    bool resume = false;
    bool notify = true;
};
LocalStart localStart(const std::optional<LocalRunInfo>& previous, bool startOver, bool notifyProduction);
}  // namespace setup_rules

class DaySetup : public Observable {
    Q_OBJECT
public:
    //! Takes the saved project, local mode, the verification and the disk name from `settings`.
    DaySetup(Session& session, Settings& settings, UploadController& controller, QObject* parent = nullptr);
    ~DaySetup() override;

    const SetupState& state() const { return s_; }

    // Derived values, recomputed on every use.
    std::optional<std::string> dayId() const;
    //! The offload folder, then the other disks' folders of the same day.
    std::vector<std::string> offloadPaths() const;
    std::string folderKey() const;
    const ShootDay* existingDay() const;
    bool alreadyWatched() const;
    std::optional<LocalRunInfo> resumable() const;
    bool canStart() const;
    bool rulesApply() const;
    std::optional<Json> currentRules() const;
    std::optional<Json> currentPicks() const;
    //! The chosen project's name; empty while none of the listed ones is chosen.
    std::string projectName() const;
    //! Where the folder chooser opens: the offload folder, else the first volume root that
    //! exists, else the home folder.
    std::string chooserStart() const;
    //! True when the offload folder is a folder that can be reached now.
    bool offloadReachable() const;

    // --- Choices ------------------------------------------------------------------------------
    //! A new project: its days are listed afresh, the day text cleared.
    void chooseProject(const std::string& id);
    void chooseUnit(const std::string& code);
    void setDayText(const std::string& text);
    //! The operator's scene and take for a clip; nullopt leaves the clip as it is.
    void setDecisionPick(const std::string& clip, std::optional<Json> pick);
    //! Between resuming (or updating) an earlier run and starting it over.
    void flipStartOver();
    //! Whether an update of a delivered run mails the production.
    void setNotifyProduction(bool on);
    //! Takes local mode, the verification and the disk name again from the settings and
    //! restarts (or stops) the taxi-disk polling.
    void settingsChanged();

    // --- Loading ------------------------------------------------------------------------------
    //! The projects with Nimbara whose recipe exists, by name; the only one is chosen.
    QCoro::Task<> loadProjects();
    //! The chosen project's days and units; a late answer for another project is dropped.
    QCoro::Task<> loadDays();

    // --- Folders and disks --------------------------------------------------------------------
    //! The folder the operator chose by hand: the disks joined to it and its scan start afresh.
    QCoro::Task<> useFolder(std::string path);
    //! Restarts (or stops) the taxi-disk polling for the current mode.
    void syncDiskWatch();
    //! One look at the taxi disks: the day folder they suggest and the same day on other disks.
    QCoro::Task<> detectDisk();
    //! A look at the taxi disks is under way (detectDisk() returns at once meanwhile).
    bool detecting() const { return detecting_; }
    //! The project's earlier local runs; a failed probe keeps the runs known so far.
    QCoro::Task<> probeLocalRuns();

    // --- The check chain ----------------------------------------------------------------------
    QCoro::Task<> rescan();
    QCoro::Task<> runPrecheck();
    QCoro::Task<> loadDecisions();
    //! What the slate check answered for the folders of `key`; dropped when the folders changed.
    void useSlateResult(const std::string& key, const Json& result);
    //! The name each clip will be delivered under; the failure passes to the caller.
    QCoro::Task<std::vector<Json>> previewNames();

    // --- Start --------------------------------------------------------------------------------
    //! The review of the day before it is processed here; nullopt when there is none (the
    //! failure is not passed on: the run starts without a review).
    QCoro::Task<std::optional<ReviewBeforeProcess>> reviewBeforeProcess(ShootDaySpec spec, std::string projectId,
                                                                        std::optional<Json> syncRules,
                                                                        std::optional<Json> scenePicks);
    //! Processes the day on this machine, as a new run or over `previous` as the operator chose.
    QCoro::Task<> startLocal(ShootDaySpec spec, std::string projectId, std::optional<LocalRunInfo> previous,
                             std::optional<Json> syncRules, std::optional<Json> scenePicks, std::optional<Json> review);
    //! Watches and uploads the day with the settings' limits.
    QCoro::Task<> startWatch(ShootDaySpec spec, std::string projectId);

    static constexpr int kDiskPollMs = 4000;

private:
    Session& session_;
    Settings& settings_;
    UploadController& controller_;
    SetupState s_;
    QTimer* diskTimer_ = nullptr;
    bool detecting_ = false;
    std::uint64_t daysRequest_ = 0;
};

}  // namespace qz::app
