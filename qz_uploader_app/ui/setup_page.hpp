#pragma once
// The setup page: the signed-in operator picks the project, the day and its unit and the
// offload folder (in local mode also filled from the mounted taxi disks, looked at every 4
// seconds), sees the folder's scan, the sync pre-check and the scene decisions, opens the
// slate check, the names preview and the assistant, and starts the day: watched and uploaded,
// or processed on this machine after its review. Every step after a wait does nothing once
// the page has closed, and drops a result made for other folders than the current ones
// (folders compared as the offload paths joined with "|").
//
//   auto* page = new SetupPage(services);   // the root builds it while neither flag is set

#include "qz_uploader_app/core/disk_detect.hpp"
#include "qz_uploader_app/ui/services.hpp"
#include "qz_uploader_app/ui/view.hpp"

#include <QCoroTask>

#include <map>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace qz::app {

class BusyButton;
class Dialog;
class DayScanPanel;
class ElidedLabel;
class Eyebrow;
class FlowLayout;
class PrecheckPanel;
class StatusChip;
class QzSteps;

//! What the page works on; made afresh each time the page is built.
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
    std::optional<std::string> projectsError;
    bool loadingDays = false;
    std::optional<DayScan> dayScan;
    bool scanning = false;
    std::optional<std::string> scanError;
    std::optional<DayPrecheck> precheckResult;
    bool prechecking = false;
    std::optional<std::string> precheckError;
    std::optional<Json> syncRules;
    std::optional<std::string> rulesKey;
    std::optional<std::vector<Json>> undecidedClips;
    bool loadingDecisions = false;
    Json decisionPicks = Json::object();
    std::optional<std::string> picksKey;
    std::optional<Json> slateScenePicks;
    std::string dayText;
};

//! The page's pure rules, tested on their own.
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

class SetupPage : public View {
    Q_OBJECT
public:
    explicit SetupPage(Services& services, QWidget* parent = nullptr);
    ~SetupPage() override;

    const SetupState& state() const { return s_; }

    // Derived values, recomputed on every use.
    std::optional<std::string> dayId() const;
    std::vector<std::string> offloadPaths() const;
    std::string folderKey() const;
    const ShootDay* existingDay() const;
    bool alreadyWatched() const;
    std::optional<LocalRunInfo> resumable() const;
    bool canStart() const;
    bool rulesApply() const;
    std::optional<Json> currentRules() const;
    std::optional<Json> currentPicks() const;

    // The page's steps (what its controls run).
    QCoro::Task<> loadProjects();
    QCoro::Task<> loadDays();
    QCoro::Task<> pickFolder();
    QCoro::Task<> detectDisk();
    QCoro::Task<> probeLocalRuns();
    QCoro::Task<> openSettings();
    QCoro::Task<> rescan();
    QCoro::Task<> runPrecheck();
    QCoro::Task<> loadDecisions();
    QCoro::Task<> checkSlates();
    QCoro::Task<> previewNames();
    void openAssistant();
    QCoro::Task<> start();
    //! The folder questions before a start; true to go on.
    QCoro::Task<bool> confirmScan();
    void chooseProject(const std::string& id);
    void chooseUnit(const std::string& code);
    void setDayText(const std::string& text);
    void setDecisionPick(const std::string& clip, std::optional<Json> pick);
    //! Restarts (or stops) the taxi-disk polling after the settings changed.
    void syncDiskWatch();

    static constexpr int kDiskPollMs = 4000;

protected:
    void refresh() override;
    void retranslate() override;

private:
    class DecisionCard;
    QCoro::Task<bool> ask(QString title, QString body, QString confirmText);
    //! A progress dialog the operator cannot dismiss; none without a dialog layer.
    Dialog* progressDialog(const QString& text);
    void buildTopBar(QVBoxLayout* outer);
    void refreshProjectField();
    void refreshDayField();
    void refreshFolderField();
    void refreshReview();
    void refreshResume();
    void refreshBottom();
    void rebuildUnits();
    void rebuildDecisions();
    std::string projectName() const;

    Services& services_;
    SetupState s_;
    QTimer* diskTimer_ = nullptr;
    bool detecting_ = false;
    std::uint64_t daysRequest_ = 0;
    std::vector<std::string> shownUnits_;
    std::string shownDecisions_;
    std::string shownActions_;

    // Top bar.
    QPushButton* backToBoard_;
    QLabel* appName_;
    QPushButton* settings_;
    QLabel* user_;
    QPushButton* updates_;
    QPushButton* signOut_;
    // Column.
    QLabel* title_;
    QLabel* lead_;
    QzSteps* steps_;
    Eyebrow* projectLabel_;
    QProgressBar* projectsLoading_;
    QWidget* projectsErrorRow_;
    QLabel* projectsError_;
    QPushButton* projectsRetry_;
    QLabel* noProjects_;
    QComboBox* project_;
    Eyebrow* dayLabel_;
    QLineEdit* day_;
    QProgressBar* daysLoading_;
    QWidget* units_;
    FlowLayout* unitsLayout_;
    QLabel* dayError_;
    QWidget* dayLine_;
    QLabel* dayName_;
    StatusChip* dayChip_;
    QLabel* dayNote_;
    Eyebrow* folderLabel_;
    QWidget* diskNote_;
    QLabel* diskIcon_;
    QLabel* diskText_;
    ElidedLabel* folder_;
    QPushButton* choose_;
    QLabel* folderHelp_;
    QWidget* review_;
    QProgressBar* scanningBar_;
    QWidget* scanErrorRow_;
    QLabel* scanError_;
    QPushButton* scanRetry_;
    DayScanPanel* scanPanel_;
    QVBoxLayout* precheckSlot_;
    PrecheckPanel* precheckPanel_ = nullptr;
    QProgressBar* decisionsLoading_;
    Eyebrow* decisionsTitle_;
    QWidget* decisions_;
    QVBoxLayout* decisionsLayout_;
    QLabel* fatal_;
    QWidget* resume_;
    QLabel* resumeHeadline_;
    QLabel* resumeText_;
    QPushButton* resumeFlip_;
    QWidget* notifyRow_;
    QCheckBox* notify_;
    QLabel* notifyLine_;
    QLabel* hint_;
    BusyButton* start_;
};

}  // namespace qz::app
