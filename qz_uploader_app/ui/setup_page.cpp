/*
 * Builds the screen on which a shoot day is chosen, checked and started, and keeps it in step with
 * a DaySetup object that holds the choices. The constructor makes the widgets once; after that
 * refresh() copies state into them, while clicks and edits go the other way, into calls on setup_.
 * Picking a folder, settings, slates, name previews and the start are coroutines that can still be
 * waiting when the page is gone, so they test a QPointer to it before touching members again.
 * start() asks its questions first, reads the day and folder again, stores them, and then begins
 * either local processing or a watch.
 */
#include "qz_uploader_app/ui/setup_page.hpp"

#include "protocol/agent_protocol.hpp"

#include "qz_uploader_app/ui/agent_panel.hpp"
#include "qz_uploader_app/ui/choice_chips.hpp"
#include "qz_uploader_app/ui/dashboard_page.hpp"
#include "qz_uploader_app/ui/language_menu.hpp"
#include "qz_uploader_app/ui/names_preview.hpp"
#include "qz_uploader_app/ui/project_settings_page.hpp"
#include "qz_uploader_app/ui/review_panel.hpp"
#include "qz_uploader_app/ui/scan_precheck_panels.hpp"
#include "qz_uploader_app/ui/slate_check_page.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/update_banner.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "qz_uploader_app/ui/window.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qz::app {
namespace {

constexpr int kColumnWidth = 760;

// A range of 0 to 0 puts a QProgressBar in its busy state, which shows activity without a
// percentage. The page therefore shows or hides these bars and never gives them a value.
QProgressBar* thinBar(const char* name, QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QLatin1String(name));
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(4);
    return bar;
}

// DecisionCard declares no Q_OBJECT, so a plain tr() inside it would be QFrame's and look in that
// class's translations. Going through SetupPage::tr keeps the card's texts in the page's own
// context.
QString tx(const char* source) {
    return SetupPage::tr(source);
}

}  // namespace

// Gives the word for both the chip beside the day and the question start() asks about a closed
// day, so the two agree. Matching is exact and case-sensitive: "Open" would miss the first test
// and be shown untranslated. The statuses error and failed share one word.
QString SetupPage::dayStatusWord(const std::string& status) {
    // The statuses Varnex gives a day, each a word of the operator's language; one it may add
    // later is shown as it came.
    if (status == "open") return tr("open");
    if (status == "queued") return tr("queued");
    if (status == "blocked") return tr("blocked");
    if (status == "closed") return tr("closed");
    if (status == "processing") return tr("processing");
    if (status == "done") return tr("done");
    if (status == "delivered") return tr("delivered");
    if (status == "error" || status == "failed") return tr("failed");
    return q(status);
}

// --- Decision card -------------------------------------------------------------------------------

class SetupPage::DecisionCard : public QFrame {
public:
    // A card is a snapshot: it reads the clip, its candidates and the pick while it is built and
    // does not update itself afterwards. A click changes the setup, and rebuildDecisions() then
    // makes new cards. The click handlers hold setup by reference, so it must live at least as
    // long as the card can be clicked.
    DecisionCard(DaySetup& setup, const UndecidedClip& undecided, const std::optional<Json>& pick, QWidget* parent)
        : QFrame(parent) {
        const std::string& clip = undecided.clip;
        const auto& candidates = undecided.candidates;
        setObjectName(QStringLiteral("decision.") + q(clip));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(14, 12, 14, 12);
        layout->setSpacing(6);
        auto* head = new QHBoxLayout;
        auto* dot = new QLabel(this);
        dot->setFixedSize(8, 8);
        // Amber marks a clip still waiting for a decision, green one that has a pick.
        dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;")
                               .arg(cssColour(pick ? colours::okGreen : colours::amber)));
        head->addWidget(dot);
        // The title keeps the first ten characters of the clip name, so "A001C003_R2XYZ" is headed
        // "A001C003_R". The handlers below pass the full name, since two clips may share the
        // shortened one.
        auto* title = plainLabel(tx("%1 · scene and take to decide").arg(q(clip).left(10)), this);
        title->setObjectName(QStringLiteral("decision.title"));
        QFont semi = roleFont(TextRole::body);
        semi.setWeight(QFont::DemiBold);
        title->setFont(semi);
        head->addWidget(title, 1);
        layout->addLayout(head);
        QStringList sources;
        for (const SceneCandidate& c : candidates) sources << q(c.sourceName()) + QStringLiteral(": ") + q(c.label());
        auto* line = plainLabel(sources.join(QStringLiteral(" · ")), this);
        line->setObjectName(QStringLiteral("decision.sources"));
        line->setWordWrap(true);
        setTextColour(line, QColor(colours::muted));
        layout->addWidget(line);
        auto* chips = new QWidget(this);
        auto* flow = new FlowLayout(chips, 8, 8);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const SceneCandidate& c = candidates[i];
            // Without a pick no chip is selected. A pick that matches none of the candidates also
            // leaves them all unselected, although the dot above is green.
            const bool selected = pick && c.chosenBy(*pick);
            auto* chip = choiceChip(q(c.label()), selected, chips);
            chip->setObjectName(QStringLiteral("decision.chip.%1").arg(i));
            // The value is worked out now and copied into the handler, because the candidate
            // belongs to a list in the setup's state that may have been replaced by the time of
            // the click. Capturing clip by name likewise copies the string, although clip itself
            // is a reference.
            const Json value = c.pick();
            connect(chip, &QPushButton::clicked, this, [&setup, clip, value] { setup.setDecisionPick(clip, value); });
            flow->addWidget(chip);
        }
        layout->addWidget(chips);
        // Sending no value instead of a candidate's withdraws the choice, so the button has a
        // purpose only while there is a pick.
        if (pick) {
            auto* leave = button("decision.leave", "text", nullptr, this);
            leave->setText(tx("Leave as is"));
            connect(leave, &QPushButton::clicked, this, [&setup, clip] { setup.setDecisionPick(clip, std::nullopt); });
            layout->addWidget(leave, 0, Qt::AlignLeft);
        }
        setStyleSheet(
            QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 10px; }")
                .arg(objectName(), pick ? QStringLiteral("rgba(148, 220, 228, 0.35)") : cssColour(colours::amber)));
    }
};

// --- Page ----------------------------------------------------------------------------------------

SetupPage::SetupPage(Services& services, QWidget* parent)
    : View(parent),
      services_(services),
      setup_(std::make_unique<DaySetup>(services.session, services.settings, services.controller)) {
    // The page starts afresh: an earlier start's failure belongs to the page that made it.
    services_.controller.uploads().forgetStartFailure();
    // The bar is added to the outer layout and not to the scrolled column, so it stays in view
    // however far the page is scrolled.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    buildTopBar(outer);

    const auto [scroll, column, layout] = centredColumn(this, QStringLiteral("setup.scroll"), kColumnWidth);
    outer->addWidget(scroll, 1);
    layout->setContentsMargins(0, 24, 0, 32);
    layout->setSpacing(12);

    title_ = roleLabel(TextRole::headline, {}, column);
    title_->setObjectName(QStringLiteral("setup.title"));
    layout->addWidget(title_);
    lead_ = roleLabel(TextRole::smallBody, {}, column);
    lead_->setObjectName(QStringLiteral("setup.lead"));
    layout->addWidget(lead_);
    steps_ = new QzSteps(0, column);
    steps_->setObjectName(QStringLiteral("setup.steps"));
    layout->addWidget(steps_);

    // The selection panel: project, day, folder.
    auto* selection = new QWidget;
    auto* sel = new QVBoxLayout(selection);
    sel->setContentsMargins(0, 0, 0, 0);
    sel->setSpacing(8);
    projectLabel_ = new Eyebrow({}, selection);
    sel->addWidget(projectLabel_);
    // The loading bar, error row, empty-list note and combo box sit one under another, and
    // refreshProjectField() decides which of them show. Hidden widgets take no room in the layout,
    // so the project field appears to change in place.
    projectsLoading_ = thinBar("setup.projects.loading", selection);
    sel->addWidget(projectsLoading_);
    projectsErrorRow_ = new QWidget(selection);
    {
        auto* row = new QHBoxLayout(projectsErrorRow_);
        row->setContentsMargins(0, 0, 0, 0);
        projectsError_ = plainLabel({}, projectsErrorRow_);
        projectsError_->setObjectName(QStringLiteral("setup.projects.error"));
        projectsError_->setWordWrap(true);
        setTextColour(projectsError_, QColor(colours::errorRed));
        row->addWidget(projectsError_, 1);
        projectsRetry_ = button("setup.projects.retry", "text", nullptr, projectsErrorRow_);
        row->addWidget(projectsRetry_);
    }
    sel->addWidget(projectsErrorRow_);
    noProjects_ = roleLabel(TextRole::smallBody, {}, selection);
    noProjects_->setObjectName(QStringLiteral("setup.projects.none"));
    setTextColour(noProjects_, QColor(colours::amber));
    sel->addWidget(noProjects_);
    project_ = new QComboBox(selection);
    project_->setObjectName(QStringLiteral("setup.project"));
    sel->addWidget(project_);
    sel->addSpacing(8);

    dayLabel_ = new Eyebrow({}, selection);
    dayLabel_->setObjectName(QStringLiteral("setup.day.eyebrow"));
    sel->addWidget(dayLabel_);
    auto* dayRow = new QHBoxLayout;
    day_ = new QLineEdit(selection);
    day_->setObjectName(QStringLiteral("setup.day"));
    day_->setFont(roleFont(TextRole::mono));
    day_->setPlaceholderText(QStringLiteral("DAY 01"));
    day_->setFixedWidth(160);
    dayRow->addWidget(day_);
    daysLoading_ = thinBar("setup.days.loading", selection);
    daysLoading_->setFixedWidth(40);
    dayRow->addWidget(daysLoading_);
    // Left empty here; rebuildUnits() fills it when the project's units are known, and
    // refreshDayField() hides it while there are none.
    units_ = new QWidget(selection);
    units_->setObjectName(QStringLiteral("setup.units"));
    unitsLayout_ = new FlowLayout(units_, 6, 6);
    dayRow->addWidget(units_, 1);
    // Without unit chips the field stays under its label, at the left.
    dayRow->addStretch();
    sel->addLayout(dayRow);
    dayError_ = plainLabel({}, selection);
    dayError_->setObjectName(QStringLiteral("setup.day.error"));
    setTextColour(dayError_, QColor(colours::errorRed));
    sel->addWidget(dayError_);
    dayLine_ = new QWidget(selection);
    {
        auto* row = new QHBoxLayout(dayLine_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        dayName_ = plainLabel({}, dayLine_);
        dayName_->setObjectName(QStringLiteral("setup.day.label"));
        setTextColour(dayName_, QColor(colours::accentCyan));
        row->addWidget(dayName_);
        // The empty text and the green are only starting values: refreshDayField() sets both
        // before it lets the chip be seen with an existing day.
        dayChip_ = new StatusChip({}, colours::okGreen, dayLine_);
        dayChip_->setObjectName(QStringLiteral("setup.day.chip"));
        row->addWidget(dayChip_);
        dayNote_ = plainLabel({}, dayLine_);
        dayNote_->setObjectName(QStringLiteral("setup.day.note"));
        dayNote_->setWordWrap(true);
        setTextColour(dayNote_, QColor(colours::muted));
        row->addWidget(dayNote_, 1);
    }
    sel->addWidget(dayLine_);
    sel->addSpacing(8);

    folderLabel_ = new Eyebrow({}, selection);
    sel->addWidget(folderLabel_);
    diskNote_ = new QWidget(selection);
    diskNote_->setObjectName(QStringLiteral("setup.disk"));
    {
        auto* row = new QHBoxLayout(diskNote_);
        row->setContentsMargins(10, 6, 10, 6);
        diskIcon_ = new QLabel(diskNote_);
        diskIcon_->setFixedSize(18, 18);
        row->addWidget(diskIcon_);
        diskText_ = plainLabel({}, diskNote_);
        diskText_->setObjectName(QStringLiteral("setup.disk.text"));
        diskText_->setWordWrap(true);
        row->addWidget(diskText_, 1);
    }
    sel->addWidget(diskNote_);
    auto* folderRow = new QHBoxLayout;
    folder_ = new ElidedLabel(selection);
    folder_->setObjectName(QStringLiteral("setup.folder"));
    folder_->setFont(roleFont(TextRole::mono));
    folderRow->addWidget(folder_, 1);
    choose_ = button("setup.choose", "outlined", "folder", selection);
    folderRow->addWidget(choose_);
    sel->addLayout(folderRow);
    folderHelp_ = roleLabel(TextRole::smallBody, {}, selection);
    setTextColour(folderHelp_, QColor(colours::dim));
    sel->addWidget(folderHelp_);
    // The selection widget was made without a parent and is handed to its panel once it is filled.
    layout->addWidget(new Panel(selection, 22, column));

    // The review section.
    auto* reviewBody = new QWidget;
    auto* rev = new QVBoxLayout(reviewBody);
    rev->setContentsMargins(0, 0, 0, 0);
    rev->setSpacing(10);
    scanningBar_ = thinBar("setup.scan.loading", reviewBody);
    rev->addWidget(scanningBar_);
    scanErrorRow_ = new QWidget(reviewBody);
    {
        auto* row = new QHBoxLayout(scanErrorRow_);
        row->setContentsMargins(0, 0, 0, 0);
        scanError_ = plainLabel({}, scanErrorRow_);
        scanError_->setObjectName(QStringLiteral("setup.scan.error"));
        scanError_->setWordWrap(true);
        setTextColour(scanError_, QColor(colours::errorRed));
        row->addWidget(scanError_, 1);
        scanRetry_ = button("setup.scan.retry", "text", nullptr, scanErrorRow_);
        row->addWidget(scanRetry_);
    }
    rev->addWidget(scanErrorRow_);
    // The panel receives the rescan as a callback, so a new scan asked for there takes the same
    // path as the Retry button of the error row above it.
    scanPanel_ = new DayScanPanel([this] { rescan(); }, reviewBody);
    scanPanel_->setObjectName(QStringLiteral("setup.scan"));
    rev->addWidget(scanPanel_);
    // An empty layout that holds the place of the precheck panel. refreshReview() deletes and
    // remakes that panel, and adding it here keeps it between the scan and the decisions; adding
    // it to the outer layout would put it at the end.
    precheckSlot_ = new QVBoxLayout;
    precheckSlot_->setContentsMargins(0, 0, 0, 0);
    rev->addLayout(precheckSlot_);
    decisionsLoading_ = thinBar("setup.decisions.loading", reviewBody);
    rev->addWidget(decisionsLoading_);
    decisionsTitle_ = new Eyebrow({}, reviewBody);
    decisionsTitle_->setObjectName(QStringLiteral("setup.decisions.title"));
    rev->addWidget(decisionsTitle_);
    decisions_ = new QWidget(reviewBody);
    decisions_->setObjectName(QStringLiteral("setup.decisions"));
    decisionsLayout_ = new QVBoxLayout(decisions_);
    decisionsLayout_->setContentsMargins(0, 0, 0, 0);
    decisionsLayout_->setSpacing(8);
    rev->addWidget(decisions_);
    review_ = new Panel(reviewBody, 18, column);
    review_->setObjectName(QStringLiteral("setup.review"));
    layout->addWidget(review_);

    fatal_ = plainLabel({}, column);
    fatal_->setObjectName(QStringLiteral("setup.fatal"));
    fatal_->setWordWrap(true);
    fatal_->setStyleSheet(QStringLiteral("QLabel { background: rgba(242, 107, 107, 0.14); color: %1;"
                                         " border: 1px solid rgba(242, 107, 107, 0.5); border-radius: 8px;"
                                         " padding: 10px 14px; }")
                              .arg(cssColour(colours::errorRed)));
    layout->addWidget(fatal_);

    resume_ = new QFrame(column);
    resume_->setObjectName(QStringLiteral("setup.resume"));
    // In a style sheet a plain dot after the name would begin a class selector, so the dot in the
    // object name is escaped. Naming the frame also keeps the border off the labels inside it,
    // which are QFrames too.
    resume_->setStyleSheet(
        QStringLiteral("QFrame#setup\\.resume { background: rgba(148, 220, 228, 0.10);"
                       " border: 1px solid rgba(148, 220, 228, 0.35); border-radius: 10px; }"));
    {
        auto* box = new QVBoxLayout(resume_);
        box->setContentsMargins(16, 14, 16, 14);
        box->setSpacing(6);
        resumeHeadline_ = plainLabel({}, resume_);
        resumeHeadline_->setObjectName(QStringLiteral("setup.resume.headline"));
        QFont semi = roleFont(TextRole::body);
        semi.setWeight(QFont::DemiBold);
        resumeHeadline_->setFont(semi);
        resumeHeadline_->setWordWrap(true);
        box->addWidget(resumeHeadline_);
        resumeText_ = roleLabel(TextRole::smallBody, {}, resume_);
        resumeText_->setObjectName(QStringLiteral("setup.resume.text"));
        box->addWidget(resumeText_);
        resumeFlip_ = button("setup.resume.flip", "text", nullptr, resume_);
        box->addWidget(resumeFlip_, 0, Qt::AlignLeft);
        // The checkbox and its explanation share one row widget so that refreshResume() can show
        // or hide them together.
        notifyRow_ = new QWidget(resume_);
        auto* nr = new QVBoxLayout(notifyRow_);
        nr->setContentsMargins(0, 0, 0, 0);
        notify_ = new QCheckBox(notifyRow_);
        notify_->setObjectName(QStringLiteral("setup.resume.notify"));
        nr->addWidget(notify_);
        notifyLine_ = roleLabel(TextRole::smallBody, {}, notifyRow_);
        setTextColour(notifyLine_, QColor(colours::muted));
        nr->addWidget(notifyLine_);
        box->addWidget(notifyRow_);
    }
    layout->addWidget(resume_);

    auto* bottom = new QHBoxLayout;
    hint_ = roleLabel(TextRole::smallBody, {}, column);
    hint_->setObjectName(QStringLiteral("setup.hint"));
    setTextColour(hint_, QColor(colours::muted));
    bottom->addWidget(hint_, 1);
    start_ = new BusyButton(column);
    start_->setObjectName(QStringLiteral("setup.start"));
    start_->setIcon(kitIcon("play"));
    bottom->addWidget(start_, 0, Qt::AlignTop);
    layout->addLayout(bottom);
    layout->addStretch();

    connect(projectsRetry_, &QPushButton::clicked, this, [this] { loadProjects(); });
    // The activated signal comes from a choice by the user and not from setCurrentIndex().
    // refreshProjectField() can therefore set the shown item without that being taken for a new
    // choice of project.
    connect(project_, &QComboBox::activated, this, [this](int index) {
        const QString id = project_->itemData(index).toString();
        if (!id.isEmpty()) chooseProject(id.toStdString());
    });
    // textEdited is sent for typing but not for setText(), so when refreshDayField() writes the
    // state's text back into the field it does not return here as a new edit.
    connect(day_, &QLineEdit::textEdited, this,
            [this](const QString& text) { setup_->setDayText(text.toStdString()); });
    connect(choose_, &QPushButton::clicked, this, [this] { pickFolder(); });
    connect(scanRetry_, &QPushButton::clicked, this, [this] { rescan(); });
    connect(resumeFlip_, &QPushButton::clicked, this, [this] { setup_->flipStartOver(); });
    // clicked is not sent by setChecked(), which lets refreshResume() put the box in step with the
    // state without calling the setter again.
    connect(notify_, &QCheckBox::clicked, this, [this](bool on) { setup_->setNotifyProduction(on); });
    // The returned task is dropped: a QCoro task begins at once and goes on after its Task object
    // is destroyed. Nobody waits for the result, so start() has to report its own problems and
    // guard against the page going away.
    connect(start_, &QPushButton::clicked, this, [this] { start(); });

    // These four are where refresh() and its helpers read from: the choices, the running uploads,
    // the signed-in user and the language.
    watch(*setup_);
    watch(services_.controller.uploads());
    watch(services_.session);
    watch(services_.locale);
    // The fixed texts come first and the state-dependent ones after them, so the page is complete
    // before the project list is asked for.
    retranslate();
    refresh();
    setup_->syncDiskWatch();
    setup_->loadProjects();
}

SetupPage::~SetupPage() = default;

void SetupPage::buildTopBar(QVBoxLayout* outer) {
    auto* barBox = new QWidget(this);
    barBox->setObjectName(QStringLiteral("setup.bar"));
    auto* bar = new QHBoxLayout(barBox);
    bar->setContentsMargins(20, 12, 24, 12);
    bar->setSpacing(12);
    bar->addWidget(new Wordmark(20, barBox));
    auto* divider = new QFrame(barBox);
    divider->setProperty("kind", QStringLiteral("rule"));
    divider->setFixedSize(1, 20);
    bar->addWidget(divider);
    appName_ = roleLabel(TextRole::mediumTitle, QStringLiteral("QZ Ferrix"), barBox);
    // The name is held on one line, so that a narrow window cannot make the bar taller by wrapping
    // it.
    appName_->setWordWrap(false);
    bar->addWidget(appName_);
    // refresh() hides this button while no day is being watched, as there is then no board to go
    // back to.
    backToBoard_ = new BarButton("setup.backToBoard", "text", "back", barBox);
    bar->addWidget(backToBoard_);
    bar->addStretch();
    settings_ = new BarButton("setup.settings", "text", "tune", barBox);
    bar->addWidget(settings_);
    user_ = plainLabel({}, barBox);
    user_->setObjectName(QStringLiteral("setup.user"));
    setTextColour(user_, QColor(colours::muted));
    bar->addWidget(user_);
    bar->addWidget(new LanguageMenu(services_.locale, barBox));
    updates_ = new BarButton("setup.updates", "text", nullptr, barBox);
    bar->addWidget(updates_);
    signOut_ = new BarButton("setup.signOut", "text", nullptr, barBox);
    bar->addWidget(signOut_);
    // Short of room, the least needed texts are shortened first, one at a time.
    giveWayInOrder(barBox, {updates_, settings_, backToBoard_, signOut_});
    outer->addWidget(barBox);
    auto* rule = new QFrame(this);
    rule->setProperty("kind", QStringLiteral("rule"));
    rule->setFixedHeight(1);
    outer->addWidget(rule);

    connect(backToBoard_, &QPushButton::clicked, this, [this] { services_.controller.uploads().showDashboard(); });
    connect(settings_, &QPushButton::clicked, this, [this] { openSettings(); });
    connect(updates_, &QPushButton::clicked, this, [this] { checkForUpdates(services_); });
    connect(signOut_, &QPushButton::clicked, this, [this] { services_.session.signOut(); });
}

// --- Folders, settings and slates ----------------------------------------------------------------

QCoro::Task<> SetupPage::pickFolder() {
    // The page can be deleted while the chooser is open. The QPointer then becomes null, and the
    // coroutine ends without using setup_, which went with the page.
    QPointer<SetupPage> self(this);
    auto choosing = services_.fileChooser.chooseFolder(tr("Offload folder").toStdString(), setup_->chooserStart());
    const std::optional<std::string> chosen = co_await choosing;
    // An empty result means no folder was chosen, and the folder already set stays as it is.
    if (!self || !chosen) co_return;
    auto using_ = setup_->useFolder(*chosen);
    co_await using_;
}

// Shows the settings page on top of this one and tells the setup about changes when the push comes
// back true. The page stack is tested before the new page is created, so without a stack no page
// is made that nobody would own.
QCoro::Task<> SetupPage::openSettings() {
    QPointer<SetupPage> self(this);
    if (!services_.pages) co_return;
    auto pushing = services_.pages->push(new ProjectSettingsPage(services_));
    const bool popped = co_await pushing;
    if (!self || !popped) co_return;
    setup_->settingsChanged();
}

// Bound to a button that refreshReview() offers once there is a precheck result. The folders,
// server, token and project are read when the button is pressed, so later changes on this page do
// not alter a check that is already open.
QCoro::Task<> SetupPage::checkSlates() {
    QPointer<SetupPage> self(this);
    // The key of the folders the slates were checked for: a result for folders that changed
    // while the page was open is not kept.
    const std::string key = setup_->folderKey();
    auto opening = SlateCheckPage::open(services_, setup_->offloadPaths(), services_.session.server(),
                                        services_.session.token(), setup_->state().projectId);
    const std::optional<Json> result = co_await opening;
    // Leaving the slate page without a result changes nothing, and the slate data held so far
    // remains in use.
    if (!self || !result) co_return;
    setup_->useSlateResult(key, *result);
}

// Opens a waiting dialog and leaves closing it to the caller, who must call finish(). Without a
// dialog host the result is null; callers keep it in a QPointer, which covers that case and also a
// dialog destroyed while they wait.
Dialog* SetupPage::progressDialog(const QString& text) {
    if (!services_.dialogs) return nullptr;
    auto* dialog = new Dialog;
    dialog->setProgress(true);
    auto* l = new QHBoxLayout(dialog);
    l->setContentsMargins(24, 20, 24, 20);
    auto* ring = new QProgressBar(dialog);
    ring->setRange(0, 0);
    ring->setTextVisible(false);
    ring->setFixedWidth(48);
    l->addWidget(ring);
    auto* label = roleLabel(TextRole::body, text, dialog);
    label->setObjectName(QStringLiteral("dialog.body"));
    l->addWidget(label, 1);
    services_.dialogs->open(dialog);
    return dialog;
}

QCoro::Task<> SetupPage::previewNames() {
    QPointer<SetupPage> self(this);
    Services& sv = services_;
    QPointer<Dialog> progress(progressDialog(tr("Working out the name of every clip…")));
    std::vector<Json> names;
    // The exception is kept and not handled in the catch block, so the progress dialog is closed
    // by the same line whether the names came or the work failed.
    std::exception_ptr failure;
    try {
        auto previewing = setup_->previewNames();
        names = co_await previewing;
    } catch (...) {
        failure = std::current_exception();
    }
    // This comes before the test of the page because the dialog was given to the window's host.
    // With the two swapped, a page that went away during the wait would leave its progress dialog
    // on screen.
    if (progress) progress->finish(0);
    if (!self) co_return;
    if (failure) {
        if (sv.snack) sv.snack->showMessage(tr("Could not work out the names: %1").arg(q(errorText(failure))));
        co_return;
    }
    std::vector<NamePreviewRow> rows;
    for (const Json& item : names) rows.push_back(NamePreviewRow::fromJson(item));
    if (sv.dialogs) {
        auto showing = showNamesPreview(*sv.dialogs, std::move(rows));
        co_await showing;
    }
}

void SetupPage::openAssistant() {
    // Offered only while the day is valid and a project is chosen: the assistant reads the
    // project's recipe and the day's folders.
    const auto day = setup_->dayId();
    const auto& projectId = setup_->state().projectId;
    // The panel's button is fixed when the panel is made, so both values are tested again at the
    // moment of use, before they are dereferenced.
    if (!day || !projectId) return;
    showAgentPanel(services_, *day, setup_->offloadPaths(), *projectId);
}

// --- Start ---------------------------------------------------------------------------------------

QCoro::Task<bool> SetupPage::ask(QString title, QString body, QString confirmText) {
    // Without a dialog host nobody can answer, and the result is the same as a press on Cancel. A
    // question that cannot be asked therefore stops the start.
    if (!services_.dialogs) co_return false;
    // The three texts are parameters by value, so they live in the coroutine's frame while the
    // dialog is open. References could point to temporaries of the caller by then.
    auto asking = confirm(*services_.dialogs, title, body, confirmText, tr("Cancel"));
    const bool yes = co_await asking;
    co_return yes;
}

// Decides whether the start may go on; true means yes. Cards together with sound pass without a
// question. Three cases need consent: no scan to be had, cards but no sound, and no cards at all.
// Consent is enough in each, because cards or sound may still arrive after the start.
QCoro::Task<bool> SetupPage::confirmScan() {
    QPointer<SetupPage> self(this);
    // An existing scan is used as it stands, so a start right after the review does not read the
    // folder again. Only when there is none is one made here, and the page may go away during that
    // wait.
    if (!setup_->state().dayScan) {
        auto scanning = setup_->rescan();
        co_await scanning;
        if (!self) co_return false;
    }
    const SetupState& st = setup_->state();
    if (!st.dayScan) {
        const QString body =
            st.scanError ? tr("Could not read the folder: %1").arg(q(*st.scanError))
                         : tr("QZ Ferrix could not read the folder. Cards will still upload as their MHL appears, "
                              "but nothing was checked.");
        auto asking = ask(tr("Upload without checking the folder?"), body, tr("Upload anyway"));
        const bool yes = co_await asking;
        // The QPointer counts as false once the page is gone, so a yes given after that is
        // returned as no and the caller does not go on with a deleted page.
        co_return yes&& self;
    }
    if (!st.dayScan->cameraCards().empty()) {
        // Missing sound raises a question only when there are camera cards. A folder with neither
        // gets the question about missing cards below, not both.
        if (st.dayScan->hasSound) co_return true;
        auto asking = ask(tr("No sound in this folder"),
                          tr("The executive dailies of this day would be silent. Drop the sound roll in the day "
                             "folder before or after starting: QZ Ferrix picks it up on its own."),
                          tr("Start without sound"));
        const bool yes = co_await asking;
        co_return yes&& self;
    }
    auto asking = ask(tr("No cards in this folder"),
                      tr("No folder with an MHL was found under %1. Is this the day folder? Watching it is fine if "
                         "the cards are still being offloaded.")
                          .arg(q(st.dayScan->root)),
                      tr("Watch anyway"));
    const bool yes = co_await asking;
    co_return yes&& self;
}

// The order matters here: cheap refusals, then the questions, then a fresh look at day and folder,
// then saving, and last the run itself. Each wait in between can end with the page gone, so self
// is tested after it before members are used.
QCoro::Task<> SetupPage::start() {
    QPointer<SetupPage> self(this);
    Services& sv = services_;
    const auto day = setup_->dayId();
    // The next line dereferences projectId with no test of its own, so canStart() must not be true
    // without a project. The busy test keeps a second click from beginning another start beside
    // the first.
    if (!setup_->canStart() || sv.controller.uploads().busy() || !day) co_return;
    // Project and name are copied before the first wait, so the day is saved under the project
    // that was shown when the button was pressed.
    const std::string projectId = *setup_->state().projectId;
    const std::string name = setup_->projectName();
    // Tested before confirmScan(), which would otherwise try to read a drive that is not there and
    // end in a question about an unreadable folder.
    if (!setup_->offloadReachable()) {
        if (sv.snack) sv.snack->showMessage(tr("The offload folder is not reachable. Is the drive mounted?"));
        co_return;
    }
    auto confirming = confirmScan();
    const bool go = co_await confirming;
    if (!go || !self) co_return;
    // Taken after the questions: the operator may have changed the folders meanwhile.
    const auto dayNow = setup_->dayId();
    const SetupState& st = setup_->state();
    if (!dayNow || !st.offloadRoot) co_return;

    // In local mode the cards of one day may be spread over several disks. The chosen folder is
    // the root and the other disks go along as extras, so two extra disks make a day of three
    // folders.
    if (st.localMode) {
        std::vector<std::string> extras;
        for (const DayFolder& d : st.extraDisks) extras.push_back(d.path);
        const ShootDaySpec spec{*dayNow, *st.offloadRoot, extras};
        // A store that cannot keep the day does not stop the run: the day lives in memory.
        saveSetting(sv.snack, [&] { sv.settings.saveProject(projectId, name); });
        saveSetting(sv.snack, [&] { sv.settings.addDay(spec); });
        // Rules, picks and the earlier run are copied once, before the review. The review and
        // startLocal() then work from the same values, even if the state changes while the dialog
        // is open.
        const std::optional<Json> rules = setup_->currentRules();
        const std::optional<Json> picks = setup_->currentPicks();
        const std::optional<LocalRunInfo> previous = setup_->resumable();
        QPointer<Dialog> progressShown(progressDialog(tr("Reviewing the day before processing…")));
        auto reviewing = setup_->reviewBeforeProcess(spec, projectId, rules, picks);
        const std::optional<ReviewBeforeProcess> found = co_await reviewing;
        // The dialog belongs to the window: closed even when the page went meanwhile.
        if (progressShown) progressShown->finish(0);
        if (!self) co_return;
        // Stays empty when the review gave no result or holds no review part, and startLocal() is
        // then called without one.
        std::optional<Json> reviewJson;
        if (found) {
            // The review dialog is shown only when the review panel has something to show.
            bool yes = true;
            // Here a missing dialog host means going on, unlike in ask(). The same holds when the
            // review returned nothing: the run starts without a question, since yes begins as
            // true.
            if (sv.dialogs) {
                auto showing = showReviewBeforeProcess(*sv.dialogs, found->otherVolumes, found->review);
                yes = co_await showing;
            }
            if (!yes || !self) co_return;
            if (found->review) reviewJson = found->review->toJson();
        }
        auto starting = setup_->startLocal(spec, projectId, previous, rules, picks, reviewJson);
        co_await starting;
        co_return;
    }

    // A closed day still accepts the start, but after a warning. The label and status are turned
    // into texts before the dialog opens, and nothing after the wait reads existing, which points
    // into data that may be replaced meanwhile. Without a dialog host the warning is skipped.
    if (const ShootDay* existing = setup_->existingDay(); existing && existing->closed() && sv.dialogs) {
        const QString label = q(existing->label);
        const QString status = dayStatusWord(existing->status);
        auto asking = confirm(*sv.dialogs, tr("%1 is already %2").arg(label, status),
                              tr("Varnex has this day closed. New cards will still upload, but the dailies node will "
                                 "not pick them up unless the day is reopened in Varnex. Continue anyway?"),
                              tr("Continue"), tr("Cancel"));
        const bool yes = co_await asking;
        if (!yes || !self) co_return;
    }
    // The list of extra disks is left empty here; only the local branch above hands over more than
    // one folder.
    const ShootDaySpec spec{*dayNow, *setup_->state().offloadRoot, {}};
    // A store that cannot keep the day does not stop the watch: the day lives in memory.
    saveSetting(sv.snack, [&] { sv.settings.saveProject(projectId, name); });
    saveSetting(sv.snack, [&] { sv.settings.addDay(spec); });
    auto starting = setup_->startWatch(spec, projectId);
    co_await starting;
}

// --- Refresh -------------------------------------------------------------------------------------

void SetupPage::retranslate() {
    // Texts that do not depend on the state are set here, apart from refresh(), which runs far
    // more often. The rest, such as the title or the label of the start button, are translated
    // again by the refresh that has to follow.
    backToBoard_->setText(tr("Back to the board"));
    settings_->setText(tr("Project settings"));
    updates_->setText(tr("Check for updates"));
    signOut_->setText(tr("Sign out"));
    projectLabel_->setEyebrowText(tr("Project"));
    projectsRetry_->setText(tr("Retry"));
    noProjects_->setText(
        tr("No film is set up for Nimbara yet. Ask the post producer to save the Nimbara recipe of "
           "the project in Varnex."));
    // This shows while the combo box has no current item, which is the index of -1 that
    // refreshProjectField() sets when no project is chosen.
    project_->setPlaceholderText(tr("Choose the film"));
    folderLabel_->setEyebrowText(tr("Offload folder"));
    choose_->setText(tr("Choose…"));
    folderHelp_->setText(
        tr("Point it at the whole day folder: cards (folders with an MHL, from Silverstack, YoYotta, OffShoot, ShotPut "
           "Pro or the Resolve clone tool) plus the sound roll, LUTs, CDLs and reports the DIT leaves next to them, in "
           "whatever folders they use. Cards are picked up once their MHL has been stable for a minute."));
    scanRetry_->setText(tr("Retry"));
    notify_->setText(tr("Email the production"));
    notifyLine_->setText(
        tr("Off: the clips are delivered or replaced in QZ Drive and Vistello with no email to the production."));
    // The cards take their texts when they are built. Emptying the signature makes the next
    // rebuildDecisions() see a difference and build them again in the new language, even though
    // the clips and picks are unchanged.
    shownDecisions_.clear();
}

// Goes through the whole page each time and does not track what changed. Parts that would lose
// something by being set again, such as the cursor in the day field or the unit chips, compare
// with what is shown first.
void SetupPage::refresh() {
    const SetupState& st = setup_->state();
    const bool watching = !services_.controller.uploads().watches().empty();
    backToBoard_->setVisible(watching);
    keepText(user_, q(services_.session.displayName()));
    keepText(title_, watching ? tr("Add a shoot day") : tr("Shoot day"));
    keepText(lead_, watching ? tr("Another day or unit from this laptop. All folders are watched; cards upload one at "
                                  "a time, in the order they appear.")
                             : tr("Pick the project, the day and its unit, point QZ Ferrix at the offload folder and "
                                  "start. Every card your offload tool finishes is verified against its MHL and "
                                  "uploaded."));
    // A failed scan counts as reviewing too; otherwise the panel that holds the error and its
    // Retry button would be hidden just when they are needed.
    const bool reviewing = st.dayScan || st.scanning || st.scanError;
    steps_->setStep(reviewing ? 1 : 0);
    refreshProjectField();
    refreshDayField();
    refreshFolderField();
    review_->setVisible(reviewing);
    // A hidden review panel is not brought up to date. It is filled in the same call that shows it
    // again, so its old content is not seen.
    if (reviewing) refreshReview();
    const auto& fatal = services_.controller.uploads().fatal();
    fatal_->setVisible(fatal.has_value());
    if (fatal) keepText(fatal_, q(*fatal));
    refreshResume();
    refreshBottom();
}

void SetupPage::refreshProjectField() {
    const SetupState& st = setup_->state();
    const bool watching = !services_.controller.uploads().watches().empty();
    projectsLoading_->setVisible(!st.projectList);
    projectsErrorRow_->setVisible(st.projectsError.has_value());
    if (st.projectsError) keepText(projectsError_, tr("Could not load your projects: %1").arg(q(*st.projectsError)));
    // An error hides the combo box and the empty-list note even if an earlier list is still held,
    // so the error row is not shown beside a choice.
    const bool listed = st.projectList && !st.projectsError;
    noProjects_->setVisible(listed && st.projectList->empty());
    project_->setVisible(listed && !st.projectList->empty());
    if (!listed) return;
    // The items follow the list; the shown one is always projectId.
    bool same = project_->count() == static_cast<int>(st.projectList->size());
    for (int i = 0; same && i < project_->count(); ++i)
        same = project_->itemData(i).toString() == q((*st.projectList)[static_cast<std::size_t>(i)].id) &&
               project_->itemText(i) == q((*st.projectList)[static_cast<std::size_t>(i)].name);
    if (!same) {
        project_->clear();
        for (const Project& p : *st.projectList) project_->addItem(q(p.name), q(p.id));
    }
    // A project that is not in the list gives -1 from findData(), just like no project at all, and
    // the placeholder text shows.
    const int at = st.projectId ? project_->findData(q(*st.projectId)) : -1;
    if (project_->currentIndex() != at) project_->setCurrentIndex(at);
    // Days added while others are watched stay with the same project, so the box can be read but
    // not changed until nothing is watched.
    project_->setEnabled(!watching);
}

void SetupPage::rebuildUnits() {
    const SetupState& st = setup_->state();
    // The chips are remade when the codes change and not when the selection does. Choosing a unit
    // from an unchanged list therefore leaves the clicked chip alive, and refreshDayField() only
    // marks it.
    if (shownUnits_ == st.unitList) return;
    shownUnits_ = st.unitList;
    while (QLayoutItem* item = unitsLayout_->takeAt(0)) {
        // takeAt() hands over the layout item but leaves its widget alive under units_. Both are
        // deleted, the widget first because it is reached through the item.
        delete item->widget();
        delete item;
    }
    for (const std::string& code : st.unitList) {
        auto* chip = choiceChip(q(code), false, units_);
        chip->setObjectName(QStringLiteral("setup.unit.") + q(code));
        chip->setFont(roleFont(TextRole::mono));
        // Capturing code copies the string, so the handler does not depend on the state's list,
        // which may be replaced while the chip exists.
        connect(chip, &QPushButton::clicked, this, [this, code] { setup_->chooseUnit(code); });
        unitsLayout_->addWidget(chip);
    }
}

void SetupPage::refreshDayField() {
    const SetupState& st = setup_->state();
    dayLabel_->setEyebrowText(st.unitList.empty() ? tr("Shoot day") : tr("Shoot day and unit"));
    // setText() moves the cursor to the end. Without the comparison, a correction in the middle of
    // the day text would lose its place after each typed character.
    if (day_->text() != q(st.dayText)) day_->setText(q(st.dayText));
    daysLoading_->setVisible(st.loadingDays);
    rebuildUnits();
    units_->setVisible(!st.unitList.empty());
    // A chip is recognised by its object name, so the prefix must be the same as in
    // rebuildUnits(): unit "B" selects "setup.unit.B". With no unit chosen the condition is false
    // for each chip and all are cleared.
    for (auto* chip : units_->findChildren<QPushButton*>())
        setChipSelected(chip, st.unit && chip->objectName() == QStringLiteral("setup.unit.") + q(*st.unit));
    const auto id = setup_->dayId();
    // An empty field is not treated as a mistake: it shows neither the error nor the day line.
    // Text that gives no day id shows the error alone.
    dayError_->setVisible(!st.dayText.empty() && !id);
    dayError_->setText(tr("Use DAY 01, DAY 02…"));
    dayLine_->setVisible(id.has_value());
    if (!id) return;
    keepText(dayName_, q(dayLabel(*id)));
    const ShootDay* existing = setup_->existingDay();
    dayChip_->setVisible(existing != nullptr);
    if (existing) {
        // Amber warns early of the same condition, closed(), for which start() asks before it goes
        // on.
        dayChip_->set(dayStatusWord(existing->status), existing->closed() ? colours::amber : colours::okGreen);
        // The two calls fill %1 and %2 in turn, so 3 good cards out of 5 read "3/5 cards already
        // reported".
        keepText(dayNote_, tr("%1/%2 cards already reported to Varnex.")
                               .arg(static_cast<qlonglong>(existing->cardsOk))
                               .arg(static_cast<qlonglong>(existing->cardsTotal)));
    } else if (st.unitList.empty()) {
        keepText(dayNote_, tr("New day for this project."));
    } else {
        keepText(dayNote_,
                 tr("New day for this unit. Each unit is its own day in Varnex: its own close, its own dailies."));
    }
}

void SetupPage::refreshFolderField() {
    const SetupState& st = setup_->state();
    // Waiting for a disk says nothing once a folder was chosen by hand: the note then tells
    // only of a disk that came.
    diskNote_->setVisible(st.localMode && (st.detectedDisk || !st.offloadRoot));
    if (st.localMode) {
        if (!st.detectedDisk) {
            const QString name = st.diskPrefix.empty() ? QStringLiteral("YTF_TAXI") : q(st.diskPrefix);
            keepText(diskText_, tr("Waiting for a disk named %1… or choose the day folder by hand.").arg(name));
            diskIcon_->setPixmap(kitIcon("disk_off").pixmap(18, 18));
            setTextColour(diskText_, QColor(colours::muted));
            // Removes the border that an earlier detected disk may have left on the note.
            diskNote_->setStyleSheet(QString());
        } else {
            const DayFolder& d = *st.detectedDisk;
            QString text = tr("Disk %1 · %2 → %3").arg(q(d.volume), q(d.name), q(d.dayText()));
            // A disk can be present while the folder in use was picked by hand. The text then says
            // so, and the border below takes the neutral colour instead of green.
            if (!st.rootFromDisk) text += tr(" (folder chosen by hand below)");
            keepText(diskText_, text);
            diskIcon_->setPixmap(kitIcon("disk").pixmap(18, 18));
            setTextColour(diskText_, QColor(colours::text));
            diskNote_->setStyleSheet(
                QStringLiteral("QWidget#setup\\.disk { border: 1px solid %1; border-radius: 8px; }")
                    .arg(cssColour(st.rootFromDisk ? colours::okGreen : colours::hairline)));
        }
    }
    if (!st.offloadRoot) {
        folder_->setFullText(tr("The folder your offload tool copies the cards into, e.g. %1")
                                 .arg(QString::fromStdString(exampleOffloadFolder())));
        setTextColour(folder_, QColor(colours::dim));
    } else {
        QString text = q(*st.offloadRoot);
        // extraDisks does not count the chosen folder itself. Two extra disks add "+ 2 more disks"
        // here, while the hint at the bottom adds one and speaks of 3 disks.
        const int n = static_cast<int>(st.extraDisks.size());
        if (n > 0) text += QStringLiteral("   + ") + (n == 1 ? tr("1 more disk") : tr("%1 more disks").arg(n));
        folder_->setFullText(text);
        setTextColour(folder_, QColor(colours::text));
    }
}

void SetupPage::refreshReview() {
    const SetupState& st = setup_->state();
    // The bar is for a first scan. When a scan is already shown, its panel stays in place and is
    // told through its second argument that another one is running.
    scanningBar_->setVisible(!st.dayScan && st.scanning);
    scanErrorRow_->setVisible(!st.dayScan && !st.scanning && st.scanError);
    if (st.scanError) keepText(scanError_, tr("Could not read the folder: %1").arg(q(*st.scanError)));
    scanPanel_->setVisible(st.dayScan.has_value());
    if (st.dayScan) scanPanel_->set(*st.dayScan, st.scanning);

    const bool showPrecheck = st.localMode && (st.precheckResult || st.prechecking || st.precheckError);
    // The panel's buttons are fixed when it is made: it is made again when what it offers changes.
    const bool offersSlates = st.precheckResult.has_value();
    const bool offersAssistant = setup_->dayId().has_value() && st.projectId.has_value();
    // A two-character key for the offered buttons: a precheck result without a full day and
    // project gives "s-", with both it gives "sa". A different key means that the panel has to be
    // remade.
    const std::string actions = std::string(offersSlates ? "s" : "-") + (offersAssistant ? "a" : "-");
    if (precheckPanel_ && (!showPrecheck || actions != shownActions_)) {
        // Deleting the panel also takes it out of the slot's layout. The pointer is cleared
        // because the tests below use it to tell whether a panel exists.
        delete precheckPanel_;
        precheckPanel_ = nullptr;
    }
    if (showPrecheck && !precheckPanel_) {
        shownActions_ = actions;
        PrecheckActions a;
        a.rerun = [this] { runPrecheck(); };
        // Slates and names depend on a finished precheck, so their callbacks are set only when
        // there is a result. The rerun is set in each case, which leaves a way on after a failed
        // precheck.
        if (offersSlates) {
            a.checkSlates = [this] { checkSlates(); };
            a.previewNames = [this] { previewNames(); };
        }
        if (offersAssistant) a.assistant = [this] { openAssistant(); };
        precheckPanel_ = new PrecheckPanel(std::move(a), review_);
        precheckPanel_->setObjectName(QStringLiteral("setup.precheck"));
        precheckSlot_->addWidget(precheckPanel_);
    }
    if (precheckPanel_) {
        PrecheckShown shown;
        shown.precheck = st.precheckResult;
        shown.loading = st.prechecking;
        shown.error = st.precheckError;
        // The count is given only when the rules apply to the present choices. An array of three
        // rules gives 3, and a missing or differently typed field gives 0. When they do not apply,
        // both fields keep their initial values.
        if (setup_->rulesApply() && st.syncRules) {
            const Json* rules = json::given(*st.syncRules, protocol::field::rules);
            shown.syncRules = rules && rules->is_array() ? static_cast<int>(rules->size()) : 0;
            shown.slatesMeasured = st.slatesMeasured;
        }
        precheckPanel_->set(shown);
    }
    decisionsLoading_->setVisible(st.loadingDecisions);
    // While decisions are loading, the old cards are hidden, so nobody can pick from a list that
    // is about to be replaced.
    const bool cards = !st.loadingDecisions && st.undecidedClips && !st.undecidedClips->empty();
    decisionsTitle_->setVisible(cards);
    decisions_->setVisible(cards);
    if (cards) {
        decisionsTitle_->setEyebrowText(tr("%1 decisions").arg(st.undecidedClips->size()));
        rebuildDecisions();
    }
}

// The caller must have checked that undecidedClips is set, since it is dereferenced here without a
// test; refreshReview() does so through its cards condition.
void SetupPage::rebuildDecisions() {
    const SetupState& st = setup_->state();
    std::string signature;
    // The signature joins the raw JSON of each clip, one per line, with the dump of all picks. A
    // new candidate or a changed pick makes it differ and the cards are rebuilt; otherwise they
    // stay, which keeps the keyboard focus and a press in progress.
    for (const UndecidedClip& item : *st.undecidedClips) signature += item.raw.dump() + "\n";
    signature += st.decisionPicks.dump();
    if (signature == shownDecisions_) return;
    shownDecisions_ = signature;
    while (QLayoutItem* item = decisionsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const UndecidedClip& item : *st.undecidedClips) {
        std::optional<Json> pick;
        // Picks are keyed by clip name. A clip without an entry gets an empty pick, which its card
        // shows as undecided.
        if (auto it = st.decisionPicks.find(item.clip); it != st.decisionPicks.end()) pick = *it;
        decisionsLayout_->addWidget(new DecisionCard(*setup_, item, pick, decisions_));
    }
}

void SetupPage::refreshResume() {
    const SetupState& st = setup_->state();
    const auto run = setup_->resumable();
    resume_->setVisible(run.has_value());
    if (!run) return;
    // With verified cards and two renders the detail becomes " (cards already verified, 2 renders
    // already done)". Its leading space is part of the text, so with no details the sentence ends
    // without a stray gap before the full stop.
    QStringList details;
    if (run->registered) details << tr("cards already verified");
    if (run->renders >= 1)
        details << (run->renders == 1 ? tr("1 render already done")
                                      : tr("%1 renders already done").arg(static_cast<qlonglong>(run->renders)));
    const QString detail = details.isEmpty() ? QString() : QStringLiteral(" (") + details.join(", ") + ")";
    const QString day = q(dayLabel(run->day));
    keepText(resumeHeadline_, run->unfinished ? tr("%1 was interrupted on this computer%2.").arg(day, detail)
                                              : tr("%1 was already processed on this computer%2.").arg(day, detail));
    // Starting over is tested first because it overrides both other cases: the earlier run is then
    // not reused, whether it was finished or not.
    if (st.startOver)
        keepText(resumeText_, tr("Start over: the cards are verified again and every clip is rendered again. What "
                                 "was already uploaded is kept."));
    else if (run->unfinished)
        keepText(resumeText_, tr("Resume: the verification is kept, complete renders are reused and only the missing "
                                 "clips are rendered and uploaded."));
    else
        keepText(resumeText_, tr("Update: the verification and the renders are kept; only the clips whose scene, take "
                                 "or sync changed are rendered again and replaced in QZ Drive and Vistello."));
    // The button names the way that is not active. While starting over is chosen it offers to
    // resume an unfinished run or to update a finished one.
    resumeFlip_->setText(st.startOver ? (run->unfinished ? tr("Resume instead") : tr("Update instead"))
                                      : tr("Start over instead"));
    // The choice about the email shows for an update of a finished run, or for an interrupted one
    // that had already delivered something. It is hidden for an interrupted run with no delivery
    // and whenever the operator starts over.
    notifyRow_->setVisible(!st.startOver && (!run->unfinished || run->delivered));
    if (notify_->isChecked() != st.notifyProduction) notify_->setChecked(st.notifyProduction);
}

void SetupPage::refreshBottom() {
    const SetupState& st = setup_->state();
    const Uploads& c = services_.controller.uploads();
    const bool watching = !c.watches().empty();
    QString hint;
    // A day already being watched takes precedence over hints about the folder. With neither that
    // nor a folder the hint stays empty.
    if (setup_->alreadyWatched()) {
        hint = tr("This day is already being watched from this laptop.");
    } else if (st.offloadRoot) {
        if (st.localMode) {
            if (!st.extraDisks.empty()) {
                QStringList names;
                const auto roots = volumeRoots();
                for (const auto& path : setup_->offloadPaths()) names << q(setup_rules::volumeName(path, roots));
                // One is added for the chosen folder, which extraDisks leaves out. The sentence
                // ends in a space because the local-mode text is appended straight after it.
                hint = tr("This day is on %1 disks (%2): their cards are processed together as one day. ")
                           .arg(static_cast<int>(st.extraDisks.size()) + 1)
                           .arg(names.join(QStringLiteral(" + ")));
            }
            hint +=
                tr("Local mode: the dailies are rendered on this computer (DaVinci Resolve Studio must be open) and "
                   "delivered to QZ Drive and Vistello. Nothing is uploaded from the disk.");
        } else {
            hint = tr("Reports are written to %1/.qz_uploader and sent to Varnex.").arg(q(*st.offloadRoot));
        }
    }
    keepText(hint_, hint);
    QString label;
    const auto run = setup_->resumable();
    if (st.localMode) {
        if (!run || st.startOver) {
            // The pointer is null when the rules do not apply or are absent. The label speaks of
            // corrections only for an array with at least one rule, so an empty array gives the
            // plain wording.
            const Json* rules =
                setup_->rulesApply() && st.syncRules ? json::given(*st.syncRules, protocol::field::rules) : nullptr;
            label = rules && rules->is_array() && !rules->empty() ? tr("Process with corrections")
                                                                  : tr("Process on this computer");
        } else {
            label = run->unfinished ? tr("Resume on this computer") : tr("Update on this computer");
        }
    } else {
        label = watching ? tr("Add and watch") : tr("Start watching");
    }
    start_->setLabel(label);
    start_->setBusy(c.busy());
    // start() tests both conditions again, because the state may have changed between this refresh
    // and the click.
    start_->setEnabled(setup_->canStart() && !c.busy());
}

}  // namespace qz::app
