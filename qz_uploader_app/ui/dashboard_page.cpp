/*
 * Shows the shoot days being watched, with a header bar above them and the activity log below, and
 * carries out what the operator asks for there. State flows one way: refresh() reads the upload
 * controller, the settings and the session and brings the widgets in line, while the functions in
 * dashboard_text turn that state into words and colours without touching a widget. Actions flow
 * the other way, as coroutines that call the controller and wait for it. The page or a day's panel
 * can be gone when such a wait ends, so the coroutines that still need them check first. Day
 * panels are matched to the controller's watches by day and live as long as their watch is listed.
 */
#include "qz_uploader_app/ui/dashboard_page.hpp"

#include "qz_uploader_app/ui/day_panel.hpp"
#include "qz_uploader_app/ui/language_menu.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/update_banner.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "qz_uploader_app/ui/window.hpp"

#include <QCheckBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace qz::app {
namespace {

// QString::number() follows no locale: 12000 reads "12000" in either language, without a thousands
// separator.
QString num(std::int64_t n) {
    return QString::number(n);
}

// One file has a text of its own; zero takes the plural, "0 files".
QString filesText(std::int64_t n) {
    return n == 1 ? DashboardPage::tr("1 file") : DashboardPage::tr("%1 files").arg(n);
}

//! A problem's kind as the report names it ("mismatched", "missing", "failed"), in App's language.
QString problemKind(const std::string& kind) {
    if (kind == "mismatched") return DashboardPage::tr("mismatched");
    if (kind == "missing") return DashboardPage::tr("missing");
    if (kind == "failed") return DashboardPage::tr("failed");
    // A kind outside these three is shown untranslated, as it came.
    return q(kind);
}

}  // namespace

// --- ElidedLabel ---------------------------------------------------------------------------------

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // The text's length must not push the row wider: the label takes the width the layout has left
    // and shortens its text to fit.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

// The text is kept in full_ and not handed to QLabel, since paintEvent() does the drawing. The
// tooltip carries what the row has to cut off.
void ElidedLabel::setFullText(const QString& text) {
    if (text == full_) return;
    full_ = text;
    setToolTip(full_);
    update();
}

QString ElidedLabel::shownText() const {
    // Line breaks in outside text would make a second line: the row shows one.
    QString line = full_;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // Worked out from the present width at each call, so a resized label needs nothing but its
    // repaint. The width is held at 1 or more for a label that has no room yet.
    return fontMetrics().elidedText(line, Qt::ElideRight, std::max(contentsRect().width(), 1));
}

QSize ElidedLabel::sizeHint() const {
    // Measures at most the first 80 characters, so a very long text neither asks for a huge width
    // nor costs a full measurement.
    return {fontMetrics().horizontalAdvance(full_.left(80)), fontMetrics().height() + 2};
}

QSize ElidedLabel::minimumSizeHint() const {
    // A minimum width of 0 lets the row shrink below the text; the height stays that of one line.
    return {0, fontMetrics().height() + 2};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    // Drawn as plain text: outside text never becomes markup.
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

// --- Texts ---------------------------------------------------------------------------------------

namespace dashboard_text {

QString headerChip(int days, bool anyRunning, bool allIdle) {
    // Tested before the day count: with three days listed and none running the chip says "Paused",
    // whatever allIdle holds.
    if (!anyRunning) return DashboardPage::tr("Paused");
    if (allIdle)
        return days == 1 ? DashboardPage::tr("Watching 1 day · no new cards")
                         : DashboardPage::tr("Watching %1 days · no new cards").arg(days);
    return days == 1 ? DashboardPage::tr("Watching 1 day") : DashboardPage::tr("Watching %1 days").arg(days);
}

// A stopped card reads "Stopped" whatever its status. A done card with its report pending reads
// "Uploaded", so that "Done" is kept for a card with nothing outstanding. cardChipColour() makes
// the same tests in the same order; change the two together or word and colour part ways.
QString cardChip(const CardState& card) {
    if (card.stopped) return DashboardPage::tr("Stopped");
    if (card.status == CardStatus::done && card.reportPending) return DashboardPage::tr("Uploaded");
    switch (card.status) {
        case CardStatus::pending: return DashboardPage::tr("Queued");
        case CardStatus::verifying: return DashboardPage::tr("Verifying");
        case CardStatus::uploading: return DashboardPage::tr("Uploading");
        case CardStatus::done: return DashboardPage::tr("Done");
        case CardStatus::incomplete: return DashboardPage::tr("Problems");
        case CardStatus::error: return DashboardPage::tr("Error");
    }
    return {};
}

QRgb cardChipColour(const CardState& card) {
    if (card.stopped) return colours::muted;
    // Not the done colour while the server has not counted the card.
    if (card.status == CardStatus::done && card.reportPending) return colours::amber;
    switch (card.status) {
        case CardStatus::pending: return colours::muted;
        case CardStatus::verifying:
        case CardStatus::uploading: return colours::accentCyan;
        case CardStatus::done: return colours::okGreen;
        case CardStatus::incomplete: return colours::amber;
        case CardStatus::error: return colours::errorRed;
    }
    return colours::muted;
}

// The bar has fewer colours than the chip: pending and error fall through to the cyan of a running
// card, so a failure shows in the chip's red and in the detail text.
QRgb cardBarColour(const CardState& card) {
    if (card.stopped) return colours::muted;
    if (card.status == CardStatus::done) return card.reportPending ? colours::amber : colours::okGreen;
    if (card.status == CardStatus::incomplete) return colours::amber;
    return colours::accentCyan;
}

// The one line under a card. For a card on its way the cases go from the most to the least
// telling: stopped, then stalled, then the rate with the time left if there is one. The first two
// return early because a rate would mislead there.
QString cardDetail(const CardState& card) {
    switch (card.status) {
        case CardStatus::verifying:
        case CardStatus::uploading: {
            // Nothing goes out: no rate, no time left.
            if (card.stopped)
                return DashboardPage::tr("%1/%2 files · stopped").arg(num(card.filesDone), num(card.files));
            // Nothing counted for a while: no rate, no time left, and for how long.
            if (card.stalledFor > 0)
                return DashboardPage::tr("%1/%2 files · no progress for %3 s")
                    .arg(num(card.filesDone), num(card.files), num(card.stalledFor));
            const QString rate = q(formatRate(card.rate));
            // eta() can be empty; the line then ends after the rate.
            if (const auto eta = card.eta())
                return DashboardPage::tr("%1/%2 files · %3 · %4 left")
                    .arg(num(card.filesDone), num(card.files), rate, q(formatDuration(*eta)));
            return DashboardPage::tr("%1/%2 files · %3").arg(num(card.filesDone), num(card.files), rate);
        }
        case CardStatus::done:
            return filesText(card.files) + QStringLiteral(" · ") + q(formatBytes(card.bytes)) +
                   (card.reportPending ? DashboardPage::tr(" · report pending")
                                       : DashboardPage::tr(" · report written"));
        case CardStatus::incomplete: {
            // A card can be incomplete without a list of files; the line then points to the
            // report.
            if (card.problems.empty()) return DashboardPage::tr("Finished with problems; see the report");
            QStringList first;
            // Names three files at most while the count in front covers them all: five problems
            // read "5 files: a (missing), b (failed), c (missing)".
            for (std::size_t i = 0; i < card.problems.size() && i < 3; ++i)
                first << q(card.problems[i].path) + QStringLiteral(" (") + problemKind(card.problems[i].kind) +
                             QStringLiteral(")");
            return filesText(static_cast<std::int64_t>(card.problems.size())) + QStringLiteral(": ") +
                   first.join(QStringLiteral(", "));
        }
        case CardStatus::error:
            // An empty error text counts as none, so the line is not left blank.
            return card.error && !card.error->empty() ? q(*card.error) : DashboardPage::tr("Failed; will retry");
        case CardStatus::pending: return DashboardPage::tr("Waiting");
    }
    return {};
}

QString materialsChip(const MaterialsState& m) {
    const auto n = static_cast<std::int64_t>(m.failed.size());
    switch (m.status) {
        case MaterialsStatus::done: return DashboardPage::tr("uploaded");
        case MaterialsStatus::incomplete:
            return n == 1 ? DashboardPage::tr("1 failed") : DashboardPage::tr("%1 failed").arg(n);
        case MaterialsStatus::uploading: return DashboardPage::tr("uploading");
        // Leaves the switch for the "pending" after it, which also serves as the answer for a
        // value outside the enum.
        case MaterialsStatus::pending: break;
    }
    return DashboardPage::tr("pending");
}

QRgb materialsChipColour(const MaterialsState& m) {
    switch (m.status) {
        case MaterialsStatus::done: return colours::okGreen;
        case MaterialsStatus::incomplete: return colours::errorRed;
        case MaterialsStatus::uploading: return colours::accentCyan;
        case MaterialsStatus::pending: break;
    }
    return colours::muted;
}

// Goes by the list of failed files alone, not by the status: an empty list gives the general
// description, even while the upload is pending.
QString materialsDetail(const MaterialsState& m) {
    if (m.failed.empty())
        return filesText(m.files) +
               DashboardPage::tr(": sound without MHL, LUTs, CDLs, reports. The node reads them next to the cards.");
    QStringList list;
    for (std::size_t i = 0; i < m.failed.size() && i < 4; ++i) list << q(m.failed[i]);
    // Four names are shown and the rest counted: seven failed files give four names and " +3",
    // exactly four give no suffix.
    const QString more =
        m.failed.size() >= 5 ? QStringLiteral(" +") + num(static_cast<std::int64_t>(m.failed.size()) - 4) : QString();
    // Both values go into one arg() call, which fills the places in a single pass; with chained
    // calls a "%2" inside a file name would be taken for a place to fill.
    return DashboardPage::tr("Failed: %1%2. Retried on the next pass.").arg(list.join(QStringLiteral(", ")), more);
}

// Words the server's answer to a close: queued() tells a close that went through from one that was
// blocked. Both texts give the verified cards against the total.
QString closeBanner(const DayCloseResult& result) {
    const QString day = q(dayLabel(result.day));
    if (result.queued())
        return DashboardPage::tr(
                   "%1 closed. %2/%3 cards verified; the dailies are queued and the post team has been e-mailed. You "
                   "can stop watching this day.")
            .arg(day, num(result.cardsOk), num(result.cardsTotal));
    // The space travels with the error because "%4" follows the full stop directly; without an
    // error no double space is left.
    const QString error = result.error ? QStringLiteral(" ") + q(*result.error) : QString();
    return DashboardPage::tr(
               "%1 closed but blocked: %2/%3 cards verified.%4 Wait for the cards still uploading, fix the ones with "
               "problems and close again, or force it.")
        .arg(day, num(result.cardsOk), num(result.cardsTotal), error);
}

// Builds the close dialog's text from up to three paragraphs. The two warnings are independent:
// two active cards and one with problems show both. They only advise, as the dialog's "Close day"
// button stays enabled either way.
QString closeQuestion(int active, int problems) {
    QString text = DashboardPage::tr(
        "Varnex will check that every card of this day uploaded and verified, from this laptop or any "
        "other, queue the dailies and e-mail the post team.");
    if (active >= 1)
        text +=
            QStringLiteral("\n\n") +
            (active == 1
                 ? DashboardPage::tr("1 card is still uploading here: close the day once it finishes.")
                 : DashboardPage::tr("%1 cards are still uploading here: close the day once they finish.").arg(active));
    if (problems >= 1)
        text +=
            QStringLiteral("\n\n") +
            (problems == 1 ? DashboardPage::tr("1 card has problems: the day will be blocked unless you force it.")
                           : DashboardPage::tr("%1 cards have problems: the day will be blocked unless you force it.")
                                 .arg(problems));
    return text;
}

}  // namespace dashboard_text

// --- Page ----------------------------------------------------------------------------------------

DashboardPage::DashboardPage(Services& services, QWidget* parent)
    : View(parent), services_(services), deferred_(new QTimer(this)) {
    setObjectName(QStringLiteral("page.dashboard"));
    // Serves refresh(): one shot at the end of the gap brings the changes that came too soon after
    // the last refresh.
    deferred_->setSingleShot(true);
    connect(deferred_, &QTimer::timeout, this, &DashboardPage::scheduleRefresh);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildHeader(layout);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(28, 16, 28, 20);
    body->setSpacing(14);
    layout->addLayout(body, 1);

    auto* fatal = new TintBox("dash.fatal", this);
    fatal->set({}, colours::errorRed, "error");
    fatal_ = fatal;
    fatalText_ = fatal->text();
    body->addWidget(fatal_);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("dash.days"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    panelColumn_ = new QWidget;
    auto* columnLayout = new QVBoxLayout(panelColumn_);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(14);
    // The panels get a layout of their own inside the column, apart from the stretch that keeps
    // them at the top. A panel's index in it therefore equals its day's index in the watch list,
    // which refreshPanels() relies on.
    panelLayout_ = new QVBoxLayout;
    panelLayout_->setSpacing(14);
    columnLayout->addLayout(panelLayout_);
    columnLayout->addStretch();
    scroll->setWidget(panelColumn_);
    // The days and the log share the height 3:2 at every window size: neither asks for a
    // height of its own, which the layout would grant before the shares.
    scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    body->addWidget(scroll, 3);

    auto* logBox = new QWidget;
    auto* logLayout = new QVBoxLayout(logBox);
    logLayout->setContentsMargins(0, 0, 0, 0);
    logLayout->setSpacing(8);
    logTitle_ = roleLabel(TextRole::mediumTitle, {}, logBox);
    logTitle_->setObjectName(QStringLiteral("dash.logTitle"));
    // One line: a wrapping title would have the panel ask for the height its width gives, which
    // the layout grants before the shares.
    logTitle_->setWordWrap(false);
    logLayout->addWidget(logTitle_);
    logLayout->addWidget(divider(logBox));
    log_ = new LogPanel(services_.controller.uploads(), LogPanel::Look::timed, logBox);
    log_->setObjectName(QStringLiteral("dash.log"));
    logLayout->addWidget(log_, 1);
    auto* logPanel = new Panel(logBox, 14, this);
    logPanel->setObjectName(QStringLiteral("dash.logPanel"));
    logPanel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    body->addWidget(logPanel, 2);

    watch(services_.controller.uploads());
    watch(services_.settings);
    watch(services_.session);
    watch(services_.locale);
    // The fixed texts first, then those that depend on state. Both calls reach into the header,
    // the panels and the log, so they must come after everything is built. This first refresh() is
    // not held back, as no earlier one has started the clock.
    retranslate();
    refresh();
}

DashboardPage::~DashboardPage() = default;

void DashboardPage::buildHeader(QVBoxLayout* layout) {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("dash.header"));
    // Has a plain QWidget paint its style sheet's box, here the line along the bottom edge. The
    // backslash in the selector escapes the dot of the object name, which would otherwise begin a
    // class selector.
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(
        QStringLiteral("QWidget#dash\\.header { border-bottom: 1px solid %1; }").arg(cssColour(colours::hairline)));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(28, 12, 20, 12);
    row->setSpacing(12);
    row->addWidget(new Wordmark(20, bar));
    auto* rule = new QFrame(bar);
    rule->setProperty("kind", QStringLiteral("rule"));
    rule->setFixedSize(1, 22);
    row->addWidget(rule);
    project_ = roleLabel(TextRole::largeTitle, {}, bar);
    project_->setObjectName(QStringLiteral("dash.project"));
    project_->setWordWrap(false);
    row->addWidget(project_);
    chip_ = new StatusChip({}, colours::muted, bar);
    chip_->setObjectName(QStringLiteral("dash.chip"));
    row->addWidget(chip_);
    row->addStretch();
    addDay_ = new BarButton("dash.addDay", "outlined", "plus", bar);
    row->addWidget(addDay_);
    // Made without text or icon: both depend on whether uploads run, and refreshHeader() sets
    // them.
    pauseResume_ = new BarButton("dash.pauseResume", nullptr, nullptr, bar);
    row->addWidget(pauseResume_);
    row->addWidget(new LanguageMenu(services_.locale, bar));
    menuButton_ = new QToolButton(bar);
    menuButton_->setObjectName(QStringLiteral("dash.menu"));
    menuButton_->setIcon(kitIcon("dots"));
    menuButton_->setAutoRaise(true);
    menuButton_->setPopupMode(QToolButton::InstantPopup);
    menu_ = new QMenu(menuButton_);
    menu_->setObjectName(QStringLiteral("dash.menu.popup"));
    // The order matters: retranslate() and refreshHeader() find these actions by index (0, 1, 2),
    // while the click handler goes by the data. A new entry in between shifts the indices.
    for (const char* value : {"project", "updates", "signout"})
        menu_->addAction(QString())->setData(QLatin1String(value));
    menuButton_->setMenu(menu_);
    row->addWidget(menuButton_);
    // Short of room, the buttons' texts are shortened one at a time; the chip keeps its text.
    giveWayInOrder(bar, {addDay_, pauseResume_});
    layout->addWidget(bar);

    connect(addDay_, &QPushButton::clicked, this, [this] { services_.controller.uploads().leaveDashboard(); });
    // Asks the controller at the moment of the click rather than trusting the button's text, which
    // can lag by the refresh gap.
    connect(pauseResume_, &QPushButton::clicked, this, [this] {
        if (services_.controller.uploads().anyRunning())
            services_.controller.uploads().pauseAll();
        else
            resumeAll();
    });
    connect(menu_, &QMenu::triggered, this, [this](QAction* action) {
        const QString value = action->data().toString();
        if (value == QLatin1String("project"))
            changeProject();
        else if (value == QLatin1String("updates"))
            checkForUpdates(services_);
        else if (value == QLatin1String("signout"))
            signOut();
    });
}

// Sets the texts that depend on the language alone. The state-dependent ones, such as the chip,
// "Pause all" and "Sign out %1", are written by refreshHeader() at each refresh, so a language
// change needs both.
void DashboardPage::retranslate() {
    for (auto& [day, panel] : panels_) panel->invalidate();
    addDay_->setText(DashboardPage::tr("Add day"));
    logTitle_->setText(DashboardPage::tr("Activity"));
    const auto actions = menu_->actions();
    actions[0]->setText(DashboardPage::tr("Change project…"));
    actions[1]->setText(DashboardPage::tr("Check for updates…"));
    // The "⋯" says nothing to a screen reader: its name does, in the operator's language.
    menuButton_->setToolTip(DashboardPage::tr("More"));
    menuButton_->setAccessibleName(DashboardPage::tr("More"));
}

void DashboardPage::refresh() {
    // The core can report hundreds of times a second; the widgets follow at most at a screen's
    // pace, and the last change is always shown.
    if (sinceRefresh_.isValid() && sinceRefresh_.elapsed() < kMinRefreshGapMs) {
        // One running timer covers every change within the gap: later calls find it active and
        // return. If the gap were 50 ms, a change 20 ms after the last refresh would wait the
        // remaining 30.
        if (!deferred_->isActive()) deferred_->start(static_cast<int>(kMinRefreshGapMs - sinceRefresh_.elapsed()));
        return;
    }
    sinceRefresh_.start();
    // Counts the refreshes that were carried out; calls put off above do not add to it.
    ++applied_;
    refreshHeader();
    const auto& fatal = services_.controller.uploads().fatal();
    fatal_->setVisible(fatal.has_value());
    // The text is replaced only while there is an error; once it clears, hiding the box is enough.
    if (fatal) keepText(fatalText_, q(*fatal));
    refreshPanels();
    log_->follow();
}

void DashboardPage::refreshHeader() {
    const Uploads& c = services_.controller.uploads();
    keepText(project_, q(services_.settings.projectName.value_or("")));
    const bool running = c.anyRunning();
    chip_->set(dashboard_text::headerChip(static_cast<int>(c.watches().size()), running, c.allIdle()),
               running ? colours::okGreen : colours::muted);
    // "Resume all" holds both buttons for its whole loop: between its starts a pause would be
    // undone by the starts still to come.
    const bool held = c.busy() || resuming_;
    addDay_->setEnabled(!held);
    pauseResume_->setText(running ? DashboardPage::tr("Pause all") : DashboardPage::tr("Resume all"));
    // The icon is made anew when the state flips, not at each refresh. The null test covers the
    // first pass, when shownRunning_ may already equal the state but the button has no icon yet.
    if (running != shownRunning_ || pauseResume_->icon().isNull()) {
        shownRunning_ = running;
        pauseResume_->setIcon(kitIcon(running ? "pause" : "play"));
    }
    pauseResume_->setEnabled(!held);
    menu_->actions()[2]->setText(DashboardPage::tr("Sign out %1").arg(q(services_.session.displayName())));
}

// Brings the panels in line with the watch list, in its order, reusing those whose day is still
// there. Each reused panel moves from panels_ to kept, so what remains in panels_ at the end
// belongs to days no longer watched. With panels A, B, C and watches C, A: C moves to the front, A
// is already second, and B is deleted.
void DashboardPage::refreshPanels() {
    const auto watches = services_.controller.uploads().watches();
    std::map<std::string, DayPanel*> kept;
    for (std::size_t i = 0; i < watches.size(); ++i) {
        const WatchState& w = *watches[i];
        auto found = panels_.find(w.day);
        DayPanel* panel;
        if (found == panels_.end()) {
            // Made without a parent and then wrapped in a Panel. That card is what sits in the
            // layout, and the code below reaches it through parentWidget().
            panel = new DayPanel(*this, w.day, nullptr);
            auto* card = new Panel(panel, 18, panelColumn_);
            panelLayout_->insertWidget(static_cast<int>(i), card);
        } else {
            panel = found->second;
            // Erasing invalidates the iterator, so the panel's pointer is taken out first.
            panels_.erase(found);
            QWidget* card = panel->parentWidget();
            // A card already in its place is left alone. removeWidget() takes a card out of the
            // layout without deleting it, so it can go back in at the new index.
            if (panelLayout_->indexOf(card) != static_cast<int>(i)) {
                panelLayout_->removeWidget(card);
                panelLayout_->insertWidget(static_cast<int>(i), card);
            }
        }
        panel->update(w, services_.controller.uploads().closingDays().count(w.day) > 0);
        kept.emplace(w.day, panel);
    }
    // Deleting the card deletes the panel inside it as its child, and Qt takes the card out of the
    // layout.
    for (auto& [day, panel] : panels_) delete panel->parentWidget();
    panels_ = std::move(kept);
}

LogModel* DashboardPage::logModel() const {
    return log_->logModel();
}

QListView* DashboardPage::logView() const {
    return log_;
}

// Starts the listed days one after another, each waiting for the one before it. The page can be
// closed during a wait, hence the guarded pointer.
QCoro::Task<> DashboardPage::resumeAll() {
    QPointer<DashboardPage> self(this);
    Services& s = services_;
    std::vector<ShootDaySpec> specs;
    // The specs are copied before the first wait: the watch list can change while a day starts,
    // and pointers into it must not be kept across that.
    for (const WatchState* w : s.controller.uploads().watches()) specs.push_back(w->spec);
    // Read by refreshHeader(), which disables "Add day" and the pause button until the flag drops;
    // each change of it needs a refresh to show.
    resuming_ = true;
    scheduleRefresh();
    for (auto& spec : specs) {
        auto starting = s.controller.uploads().startWatch(spec, s.session.server(), s.session.token().value_or(""),
                                                          s.settings.projectId.value_or(""), s.settings.concurrency,
                                                          s.settings.limitForCore(), s.settings.schedule);
        co_await starting;
        // With the page gone, resuming_ is gone too: leave before touching a member. The days not
        // yet started then stay as they are.
        if (!self) co_return;
    }
    resuming_ = false;
    scheduleRefresh();
}

// Pauses everything, stops each day, and only then clears the project, so that no day is still
// watched when the project it uploads to is forgotten. Leaving the dashboard comes last.
QCoro::Task<> DashboardPage::changeProject() {
    Services& s = services_;
    auto pausing = s.controller.uploads().pauseAll();
    co_await pausing;
    // The day names are copied because stopping a watch changes the list they come from.
    std::vector<std::string> days;
    for (const WatchState* w : s.controller.uploads().watches()) days.push_back(w->day);
    for (auto& day : days) {
        auto stopping = s.controller.uploads().stopWatch(day, true);
        co_await stopping;
    }
    saveSetting(s.snack, [&] { s.settings.saveProject("", ""); });
    s.controller.uploads().leaveDashboard();
}

// Uploads pause before the session ends, as they run on its token. The days are not stopped here,
// only paused.
QCoro::Task<> DashboardPage::signOut() {
    Services& s = services_;
    auto pausing = s.controller.uploads().pauseAll();
    co_await pausing;
    auto leaving = s.session.signOut();
    co_await leaving;
}

// The day is taken by value: the coroutine goes on after its caller has returned, when a reference
// could point to a string that no longer exists. Nothing changes until the operator confirms; then
// the watch stops, and after it the day leaves the settings.
QCoro::Task<> DashboardPage::removeDay(std::string day) {
    Services& s = services_;
    const QString label = unbreakable(q(dayLabel(day)));
    auto asking = confirm(
        *s.dialogs, DashboardPage::tr("Stop watching %1?").arg(label),
        DashboardPage::tr("Cards already uploaded stay in Varnex. New cards in this folder will not upload until "
                          "you add the day again."),
        DashboardPage::tr("Stop"), DashboardPage::tr("Keep watching"));
    const bool yes = co_await asking;
    if (!yes) co_return;
    auto stopping = s.controller.uploads().stopWatch(day, true);
    co_await stopping;
    saveSetting(s.snack, [&] { s.settings.removeDay(day); });
    // Without the last day there is nothing left to show here.
    if (s.controller.uploads().watches().empty()) s.controller.uploads().leaveDashboard();
}

void DashboardPage::openReports(const std::string& day) {
    const WatchState* w = services_.controller.uploads().watch(day);
    // A day no longer watched has no folder to open; the click does nothing.
    if (!w) return;
    QString folder = q(w->spec.offload) + QStringLiteral("/.qz_uploader");
    // The report folder may not exist yet; the offload folder itself is opened then.
    if (!QFileInfo(folder).isDir()) folder = q(w->spec.offload);
    // The opener's answer is not reported: a folder that does not open shows nothing.
    services_.urlOpener.open(QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded).toStdString());
}

// Asks, sends the close, and stops watching the day if the dailies were queued. A blocked close
// leaves the day watched, so its cards can be put right and the day closed again. The watch is
// read before the dialog opens and not used after a wait, when it may no longer exist.
QCoro::Task<> DashboardPage::closeDay(std::string day) {
    QPointer<DashboardPage> self(this);
    Services& s = services_;
    const WatchState* w = s.controller.uploads().watch(day);
    if (!w || !s.dialogs) co_return;
    // The counts of the moment the dialog opens; events while it is open do not change them.
    const int active = w->cardsActive();
    const int problems = w->cardsWithProblems();

    struct Answer {
        QString note;
        bool force = false;
    };
    // Shared between the dialog's button and this coroutine: the button copies the fields in while
    // they exist, and the coroutine reads them after the dialog has closed, without touching its
    // widgets.
    auto answer = std::make_shared<Answer>();
    auto* dialog = new Dialog;
    // Wide enough for the force check box's one line in either language.
    dialog->setMaximumWidth(660);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);
    auto* title = roleLabel(TextRole::largeTitle, DashboardPage::tr("Close %1?").arg(q(dayLabel(day))), dialog);
    title->setObjectName(QStringLiteral("dialog.title"));
    layout->addWidget(title);
    auto* text = roleLabel(TextRole::body, dashboard_text::closeQuestion(active, problems), dialog);
    text->setObjectName(QStringLiteral("dialog.body"));
    layout->addWidget(text);
    layout->addWidget(new Eyebrow(DashboardPage::tr("Note for the post team (optional)"), dialog));
    auto* note = new QPlainTextEdit(dialog);
    note->setObjectName(QStringLiteral("close.note"));
    note->setPlaceholderText(DashboardPage::tr("e.g. B002 re-copied after a card error"));
    note->setFixedHeight(QFontMetrics(note->font()).lineSpacing() * 2 + 18);
    layout->addWidget(note);
    // Stays null when no card has problems; the button's handler tests for that and the close goes
    // out unforced.
    QCheckBox* force = nullptr;
    if (problems >= 1) {
        force = new QCheckBox(DashboardPage::tr("Queue the dailies anyway (skip the cards with problems)"), dialog);
        force->setObjectName(QStringLiteral("close.force"));
        layout->addWidget(force);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(DashboardPage::tr("Not yet"), dialog);
    cancel->setObjectName(QStringLiteral("dialog.cancel"));
    cancel->setProperty("kind", QStringLiteral("text"));
    auto* ok = new QPushButton(DashboardPage::tr("Close day"), dialog);
    ok->setObjectName(QStringLiteral("dialog.confirm"));
    ok->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    // Result 0 means "not yet" and 1 means confirmed; anything but 1 ends the coroutine below
    // without sending.
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->finish(0); });
    QObject::connect(ok, &QPushButton::clicked, dialog, [dialog, answer, note, force] {
        answer->note = note->toPlainText();
        answer->force = force && force->isChecked();
        dialog->finish(1);
    });
    auto opening = s.dialogs->open(dialog);
    const int result = co_await opening;
    // A close confirmed after its panel left the board is not sent.
    if (result != 1 || !self || !self->panels_.count(day)) co_return;

    const QString trimmed = answer->note.trimmed();
    // A note of blanks alone is sent as no note at all, not as an empty one.
    const std::optional<std::string> sentNote =
        trimmed.isEmpty() ? std::nullopt : std::optional<std::string>(trimmed.toStdString());
    std::exception_ptr failure;
    try {
        auto closing = s.controller.uploads().closeDay(day, answer->force, sentNote, s.settings.projectId.value_or(""),
                                                       s.session.server(), s.session.token().value_or(""));
        const DayCloseResult closed = co_await closing;
        if (closed.queued()) {
            auto stopping = s.controller.uploads().stopWatch(day, false);
            co_await stopping;
        }
    } catch (...) {
        // Kept for after the try block, because the session and the error text both take the
        // exception as a pointer.
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // The session gets the failure first. One it recognises as its own is settled there, and no
    // second message appears here.
    if (s.session.handleAuthError(failure)) co_return;
    // A message about a day that has left the board would confuse, so it is shown only while the
    // page and the day's panel are still there.
    if (self && self->panels_.count(day) && s.snack)
        s.snack->showError(DashboardPage::tr("Could not close the day: %1").arg(q(errorText(failure))));
}

}  // namespace qz::app
