#pragma once
// The setup page: the signed-in operator picks the project, the day and its unit and the
// offload folder (in local mode also filled from the mounted taxi disks), sees the folder's
// scan, the sync pre-check and the scene decisions, opens the slate check, the names preview
// and the assistant, and starts the day: watched and uploaded, or processed on this machine
// after its review. The day being set up is the page's own DaySetup (state/day_setup), made
// with the page: the page shows it and sends it what the operator asks for, and asks the
// operator the questions before a start. Every step after a wait does nothing once the page
// has closed.
//
//   auto* page = new SetupPage(services);   // the root builds it while neither flag is set

#include "qz_uploader_app/state/day_setup.hpp"
#include "qz_uploader_app/ui/services.hpp"
#include "qz_uploader_app/ui/view.hpp"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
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

class SetupPage : public View {
    Q_OBJECT
public:
    explicit SetupPage(Services& services, QWidget* parent = nullptr);
    ~SetupPage() override;

    //! A day's status as the server names it ("open", "queued", ...), in the app's language.
    static QString dayStatusWord(const std::string& status);

    //! The day being set up, which the page shows.
    DaySetup& setup() const { return *setup_; }
    const SetupState& state() const { return setup_->state(); }
    bool rulesApply() const { return setup_->rulesApply(); }
    std::optional<Json> currentPicks() const { return setup_->currentPicks(); }

    // The setup's steps that the page's controls run.
    QCoro::Task<> loadProjects() { return setup_->loadProjects(); }
    void chooseProject(const std::string& id) { setup_->chooseProject(id); }
    QCoro::Task<> detectDisk() { return setup_->detectDisk(); }
    QCoro::Task<> rescan() { return setup_->rescan(); }
    QCoro::Task<> runPrecheck() { return setup_->runPrecheck(); }

    // The page's own steps: they open pages and dialogs around the setup's.
    //! The folder chooser, then the chosen folder into the setup.
    QCoro::Task<> pickFolder();
    //! The project settings; the setup takes them again when they close.
    QCoro::Task<> openSettings();
    QCoro::Task<> checkSlates();
    QCoro::Task<> previewNames();
    void openAssistant();
    QCoro::Task<> start();
    //! The folder questions before a start; true to go on.
    QCoro::Task<bool> confirmScan();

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

    Services& services_;
    std::unique_ptr<DaySetup> setup_;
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
