#pragma once
// The dashboard of the watch road: the header (project, watching chip, add day, pause or
// resume all, language, menu), the controller's fatal error, one panel per watched day with
// its close result, cards and loose materials, and the activity log. Panels and card rows are
// kept by key (day id, card name) and changed in place on each refresh; the log is a list
// model over the controller's ring that appends and trims by the count of lines ever added,
// so it keeps following the end once the ring is full.
//
//   auto* page = new DashboardPage(services);   // the root builds it while onDashboard holds

#include "qz_uploader_app/ui/services.hpp"
#include "qz_uploader_app/ui/view.hpp"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QLabel>

#include <cstdint>
#include <map>
#include <string>

class QListView;
class QMenu;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace qz::app {

class BusyButton;
class LanguageMenu;
class LogModel;
class LogPanel;
class StatusChip;

//! One line of plain text cut with an ellipsis at its end when it does not fit. It paints the
//! text itself, so a new text repaints the line without laying out the rows around it.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    //! What the line shows at its current width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString full_;
};

//! The texts the dashboard builds from the state objects, in the current language.
namespace dashboard_text {
QString headerChip(int days, bool anyRunning, bool allIdle);
//! A card's chip, its colour and its bar's colour: by its status, except a card whose report
//! is still to be taken ("Uploaded", amber) and one a core that ended left stopped ("Stopped",
//! grey).
QString cardChip(const CardState& card);
QRgb cardChipColour(const CardState& card);
QRgb cardBarColour(const CardState& card);
QString cardDetail(const CardState& card);
QString materialsChip(const MaterialsState& m);
QRgb materialsChipColour(const MaterialsState& m);
QString materialsDetail(const MaterialsState& m);
QString closeBanner(const DayCloseResult& result);
//! The close dialog's text for the counts taken when it opened.
QString closeQuestion(int active, int problems);
}  // namespace dashboard_text

class DashboardPage : public View {
    Q_OBJECT
public:
    explicit DashboardPage(Services& services, QWidget* parent = nullptr);
    ~DashboardPage() override;

    // The header's and the panels' actions (what their buttons and menu entries run).
    QCoro::Task<> resumeAll();
    QCoro::Task<> changeProject();
    QCoro::Task<> signOut();
    QCoro::Task<> removeDay(std::string day);
    QCoro::Task<> closeDay(std::string day);
    void openReports(const std::string& day);
    //! True while "Resume all" starts the days in turn.
    bool resuming() const { return resuming_; }
    LogModel* logModel() const;
    //! Refreshes that updated the widgets (at most one per kMinRefreshGapMs).
    long refreshesApplied() const { return applied_; }
    static constexpr int kMinRefreshGapMs = 33;
    QListView* logView() const;

protected:
    void refresh() override;
    void retranslate() override;

private:
    class DayPanel;
    void buildHeader(QVBoxLayout* layout);
    void refreshHeader();
    void refreshPanels();

    Services& services_;
    bool resuming_ = false;
    long applied_ = 0;
    QElapsedTimer sinceRefresh_;
    QTimer* deferred_;
    bool shownRunning_ = false;
    // Header.
    QLabel* project_;
    StatusChip* chip_;
    QPushButton* addDay_;
    QPushButton* pauseResume_;
    QToolButton* menuButton_;
    QMenu* menu_;
    // Fatal banner.
    QWidget* fatal_;
    QLabel* fatalText_;
    // Day panels by day id, and the column that holds them.
    QWidget* panelColumn_;
    QVBoxLayout* panelLayout_;
    std::map<std::string, DayPanel*> panels_;
    // Log.
    QLabel* logTitle_;
    LogPanel* log_;
};

}  // namespace qz::app
