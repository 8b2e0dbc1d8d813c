/*
 * Shows a run on this computer from start to outcome, built wholly from the LocalRunState that the
 * controller holds. On each refresh the page picks between its empty view and its content, hands
 * the run to the phase rows, and fills the outcome once the run has ended. The functions in
 * local_run_text turn the state into row states, texts and fractions and touch no widget. The
 * buttons act on the controller and the session, and what they change comes back through refresh.
 * The page's own part of the state is confirming_, which is set while a held delivery is being
 * confirmed.
 */
#include "qz_uploader_app/ui/local_run_page.hpp"

#include "protocol/agent_protocol.hpp"

#include "qz_uploader_app/ui/review_panel.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "qz_uploader_app/ui/window.hpp"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qz::app {
namespace {

constexpr int kColumnWidth = 760;

// Gives the place of a phase in kPhases, or -1 for a key that is not there. stateOf compares these
// places, so the order of kPhases must be the order in which the phases run.
int position(const std::string& key) {
    const auto& keys = local_run_text::kPhases;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (key == keys[i]) return static_cast<int>(i);
    return -1;
}

//! The state icon of a phase row, painted in the state's colour.
class PhaseIcon : public QWidget {
public:
    explicit PhaseIcon(QWidget* parent) : QWidget(parent) { setFixedSize(18, 18); }
    // Repaints only on a change, as the row calls this at every refresh.
    void setState(PhaseState state) {
        if (state == state_) return;
        state_ = state;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The inset of 2 leaves room for the pen, which reaches 0.8 outside the outline. In the
        // fixed 18 by 18 widget the shape spans 2 to 16 with its centre at (9, 9), and the offsets
        // below are measured from there.
        const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
        switch (state_) {
            case PhaseState::pending:
                p.setPen(QPen(QColor(colours::dim), 1.6));
                p.drawEllipse(r);
                break;
            case PhaseState::active: {
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(colours::accentCyan));
                p.drawEllipse(r);
                // A triangle through (6.5, 5), (13, 9) and (6.5, 13), cut in the ink colour out of
                // the filled disc.
                QPainterPath play;
                const QPointF c = r.center();
                play.moveTo(c.x() - 2.5, c.y() - 4);
                play.lineTo(c.x() + 4, c.y());
                play.lineTo(c.x() - 2.5, c.y() + 4);
                play.closeSubpath();
                p.setBrush(QColor(colours::ink));
                p.drawPath(play);
                break;
            }
            case PhaseState::done: {
                p.setPen(QPen(QColor(colours::okGreen), 1.6));
                p.drawEllipse(r);
                // No brush is set in this case, so the circle stays an outline and the open path
                // is drawn as a stroke: (5.5, 9), (8, 11.5), (12.5, 6.5).
                QPainterPath tick;
                const QPointF c = r.center();
                tick.moveTo(c.x() - 3.5, c.y());
                tick.lineTo(c.x() - 1, c.y() + 2.5);
                tick.lineTo(c.x() + 3.5, c.y() - 2.5);
                p.setPen(QPen(QColor(colours::okGreen), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                p.drawPath(tick);
                break;
            }
            case PhaseState::failed: {
                // A warning triangle with its tip at (9, 2) and its base at y = 16.
                QPainterPath sign;
                sign.moveTo(r.center().x(), r.top());
                sign.lineTo(r.right(), r.bottom());
                sign.lineTo(r.left(), r.bottom());
                sign.closeSubpath();
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(colours::errorRed));
                p.drawPath(sign);
                // The round cap matters for the point, which becomes a round dot as wide as the
                // pen. The stroke runs from y = 7 to y = 11 and the dot sits at 13.5.
                p.setPen(QPen(QColor(colours::ink), 1.6, Qt::SolidLine, Qt::RoundCap));
                const qreal x = r.center().x();
                p.drawLine(QPointF(x, r.top() + 5), QPointF(x, r.bottom() - 5));
                p.drawPoint(QPointF(x, r.bottom() - 2.5));
                break;
            }
        }
    }

private:
    PhaseState state_ = PhaseState::pending;
};

}  // namespace

// --- Texts -------------------------------------------------------------------------------------

namespace local_run_text {

// Derives a row's state from its place relative to the run's current phase. With the run at place
// 2, rows 0 and 1 are done, row 2 is active and rows 3 to 5 are pending; if the run ends there
// without success, row 2 turns to failed and the others stay as they are.
PhaseState stateOf(const LocalRunState& run, const std::string& key) {
    const int a = position(run.phase);
    const int b = position(key);
    // Comes first, so a run that ended well shows all rows as done, whichever phase it named last.
    // An ended run with no result recorded counts as not successful.
    if (!run.running && run.ok.value_or(false)) return PhaseState::done;
    // A phase that is none of the six (a = -1) leaves every row pending.
    if (a >= 0 && b < a) return PhaseState::done;
    if (a >= 0 && b == a) return run.running ? PhaseState::active : PhaseState::failed;
    return PhaseState::pending;
}

QString gb(std::int64_t bytes) {
    const double value = static_cast<double>(bytes) / 1e9;
    return q(roundFixed(value, bytes >= 10'000'000'000LL ? 0 : 1));
}

// Bytes win over counts when both are known. Each figure chooses its own decimals, so
// 1,340,000,000 of 12,600,000,000 reads "1.3 / 13 GB", while a phase that only counts reads like
// "3/12". With no total the text is empty and the row hides it.
QString detail(const LocalRunState& run) {
    // Below a tenth of a GB both figures would read 0.0: such a delivery is told in its own unit.
    if (run.bytesTotal > 0 && run.bytesTotal < 50'000'000)
        return q(formatBytes(run.bytesDone)) + QStringLiteral(" / ") + q(formatBytes(run.bytesTotal));
    if (run.bytesTotal > 0)
        return gb(run.bytesDone) + QStringLiteral(" / ") + gb(run.bytesTotal) + QStringLiteral(" GB");
    if (run.total >= 1) return QString::number(run.done) + QLatin1Char('/') + QString::number(run.total);
    return {};
}

// Prefers bytes to counts, as detail does, so the bar and the text tell the same progress. The
// tests for at least 1 keep the division from a zero total, and the clamp holds a count past its
// total at 1.0. No value means that the progress is unknown, which the row shows as a busy bar.
std::optional<double> fraction(const LocalRunState& run) {
    if (run.bytesTotal >= 1)
        return std::clamp(static_cast<double>(run.bytesDone) / static_cast<double>(run.bytesTotal), 0.0, 1.0);
    if (run.total >= 1) return std::clamp(static_cast<double>(run.done) / static_cast<double>(run.total), 0.0, 1.0);
    return std::nullopt;
}

// The strings are looked up under LocalRunPage, as these are free functions with no tr of their
// own. A key that is not listed is shown as it stands.
QString phaseLabel(const LocalRunState& run, const std::string& key) {
    // Tested before the plain "Rendering", which would otherwise win. The output's name appears
    // only while rendering is the run's current phase; before and after, the row has the general
    // label.
    if (key == "render" && run.phase == "render" && !run.output.empty())
        return LocalRunPage::tr("Rendering %1").arg(q(run.output));
    if (key == "link") return LocalRunPage::tr("Reading the disk");
    if (key == "verify") return LocalRunPage::tr("Verifying cards");
    if (key == "render") return LocalRunPage::tr("Rendering");
    if (key == "reports") return LocalRunPage::tr("Sound and reports");
    if (key == "drive") return LocalRunPage::tr("Uploading to QZ Drive");
    if (key == "vistello") return LocalRunPage::tr("Uploading to Vistello");
    return q(key);
}

// One line per entry in the order of the deque, with an error marked by "! ", such as "14:03:07  !
// text". An empty log gives an empty string.
QString logText(const std::deque<LogLine>& lines) {
    QStringList out;
    for (const LogLine& line : lines) {
        // The time is read as counted from the Unix epoch, as fromMSecsSinceEpoch expects, and
        // then shown in local time to the second.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(line.time.time_since_epoch()).count();
        const QString time = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
        out << time + QStringLiteral("  ") + (line.error ? QStringLiteral("! ") : QString()) + q(line.text);
    }
    return out.join(QLatin1Char('\n'));
}

}  // namespace local_run_text

// --- Phase row ---------------------------------------------------------------------------------

class LocalRunPage::PhaseRow : public QWidget {
public:
    // Only the fixed parts are set here; the label, detail and bar wait for the first update,
    // which the page's constructor brings about through refresh.
    PhaseRow(const char* key, QWidget* parent) : QWidget(parent), key_(key) {
        setObjectName(QStringLiteral("phase.") + QLatin1String(key));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 6, 0, 6);
        layout->setSpacing(6);
        auto* line = new QHBoxLayout;
        line->setSpacing(10);
        icon_ = new PhaseIcon(this);
        line->addWidget(icon_);
        label_ = plainLabel({}, this);
        label_->setObjectName(QStringLiteral("phase.label"));
        line->addWidget(label_, 1);
        detail_ = plainLabel({}, this);
        detail_->setObjectName(QStringLiteral("phase.detail"));
        detail_->setFont(roleFont(TextRole::mono));
        setTextColour(detail_, QColor(colours::muted));
        line->addWidget(detail_);
        layout->addLayout(line);
        bar_ = new QProgressBar(this);
        bar_->setObjectName(QStringLiteral("phase.bar"));
        bar_->setTextVisible(false);
        bar_->setFixedHeight(4);
        bar_->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                                           " QProgressBar::chunk { background: %2; border-radius: 2px; }")
                                .arg(cssColour(colours::line), cssColour(colours::accentCyan)));
        auto* barLine = new QHBoxLayout;
        // The indent is the icon's 18 plus the spacing of 10, so the bar starts right below the
        // label.
        barLine->setContentsMargins(28, 0, 0, 0);
        barLine->addWidget(bar_);
        layout->addLayout(barLine);
    }

    // Works everything out from the run alone, so the row can go from any state to any other, also
    // back to pending when a new run begins.
    void update(const LocalRunState& run) {
        const PhaseState state = local_run_text::stateOf(run, key_);
        state_ = state;
        // Makes the state readable through the plain QObject interface, without knowing this
        // class.
        setProperty("state", static_cast<int>(state));
        icon_->setState(state);
        keepText(label_, local_run_text::phaseLabel(run, key_));
        QFont font = roleFont(TextRole::body);
        font.setWeight(state == PhaseState::active ? QFont::DemiBold : QFont::Normal);
        label_->setFont(font);
        setTextColour(label_, QColor(state == PhaseState::pending ? colours::muted : colours::text));
        // The run has one set of counters, and they belong to the phase it names. The other rows
        // must show none, or they would repeat the progress of that phase.
        const bool current = run.phase == key_;
        const QString detail = current ? local_run_text::detail(run) : QString();
        keepText(detail_, detail);
        // A failed row keeps its detail, which shows how far the phase came; only the bar is
        // limited to the active state.
        detail_->setVisible(!detail.isEmpty());
        bar_->setVisible(state == PhaseState::active);
        if (state == PhaseState::active) {
            const auto f = current ? local_run_text::fraction(run) : std::nullopt;
            if (f) {
                // Set again each time, because the row may come from the busy range below. The
                // fraction is rounded to thousandths: 0.4567 gives 457.
                bar_->setRange(0, 1000);
                bar_->setValue(static_cast<int>(std::lround(*f * 1000)));
            } else {
                // A range of 0 to 0 is Qt's sign for a busy bar, which moves without telling a
                // value.
                bar_->setRange(0, 0);
            }
        }
    }
    PhaseState state() const { return state_; }

private:
    std::string key_;
    PhaseState state_ = PhaseState::pending;
    PhaseIcon* icon_;
    QLabel* label_;
    QLabel* detail_;
    QProgressBar* bar_;
};

// --- Page --------------------------------------------------------------------------------------

LocalRunPage::LocalRunPage(Services& services, QWidget* parent) : View(parent), services_(services) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Without a run: only the way back.
    empty_ = new QWidget(this);
    auto* emptyLayout = new QVBoxLayout(empty_);
    emptyBack_ = button("local.emptyBack", "text", nullptr, empty_);
    emptyLayout->addStretch();
    emptyLayout->addWidget(emptyBack_, 0, Qt::AlignCenter);
    emptyLayout->addStretch();
    outer->addWidget(empty_);

    // Sits next to empty_ in the same layout; refresh shows exactly one of the two.
    content_ = new QWidget(this);
    auto* contentLayout = new QVBoxLayout(content_);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);
    outer->addWidget(content_, 1);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(20, 12, 28, 12);
    bar->setSpacing(12);
    back_ = button("local.back", "text", "back", content_);
    bar->addWidget(back_);
    title_ = roleLabel(TextRole::mediumTitle, {}, content_);
    title_->setObjectName(QStringLiteral("local.title"));
    title_->setWordWrap(false);
    bar->addWidget(title_);
    bar->addStretch();
    user_ = plainLabel({}, content_);
    user_->setObjectName(QStringLiteral("local.user"));
    setTextColour(user_, QColor(colours::muted));
    bar->addWidget(user_);
    signOut_ = new BarButton("local.signOut", "text", nullptr, content_);
    bar->addWidget(signOut_);
    contentLayout->addLayout(bar);
    auto* rule = new QFrame(content_);
    rule->setProperty("kind", QStringLiteral("rule"));
    rule->setFixedHeight(1);
    contentLayout->addWidget(rule);

    const auto [scroll, column, layout] = centredColumn(content_, QStringLiteral("local.scroll"), kColumnWidth);
    contentLayout->addWidget(scroll, 1);
    layout->setContentsMargins(0, 24, 0, 32);
    layout->setSpacing(12);

    steps_ = new QzSteps(2, column);
    steps_->setObjectName(QStringLiteral("local.steps"));
    layout->addWidget(steps_);
    auto* head = new QHBoxLayout;
    day_ = roleLabel(TextRole::headline, {}, column);
    day_->setObjectName(QStringLiteral("local.day"));
    day_->setTextFormat(Qt::PlainText);
    day_->setWordWrap(false);
    head->addWidget(day_);
    chip_ = new StatusChip({}, colours::accentCyan, column);
    chip_->setObjectName(QStringLiteral("local.chip"));
    head->addWidget(chip_, 0, Qt::AlignVCenter);
    head->addStretch();
    layout->addLayout(head);
    paths_ = plainLabel({}, column);
    paths_->setObjectName(QStringLiteral("local.paths"));
    paths_->setFont(roleFont(TextRole::mono));
    paths_->setWordWrap(true);
    setTextColour(paths_, QColor(colours::muted));
    layout->addWidget(paths_);

    auto* phases = new QWidget;
    auto* phaseLayout = new QVBoxLayout(phases);
    phaseLayout->setContentsMargins(0, 0, 0, 0);
    phaseLayout->setSpacing(2);
    // Row i stands for phase i of kPhases, so the rows read from top to bottom in the same order
    // that stateOf compares by.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        rows_[i] = new PhaseRow(local_run_text::kPhases[i], phases);
        phaseLayout->addWidget(rows_[i]);
    }
    layout->addWidget(new Panel(phases, 18, column));

    // The outcome, once the run has ended.
    auto* outcomeBody = new QWidget;
    auto* outcomeLayout = new QVBoxLayout(outcomeBody);
    outcomeLayout->setContentsMargins(0, 0, 0, 0);
    outcomeLayout->setSpacing(8);
    result_ = plainLabel({}, outcomeBody);
    result_->setObjectName(QStringLiteral("local.result"));
    QFont semi = roleFont(TextRole::body);
    semi.setWeight(QFont::DemiBold);
    result_->setFont(semi);
    outcomeLayout->addWidget(result_);
    drive_ = plainLabel({}, outcomeBody);
    drive_->setObjectName(QStringLiteral("local.drive"));
    outcomeLayout->addWidget(drive_);
    vistello_ = plainLabel({}, outcomeBody);
    vistello_->setObjectName(QStringLiteral("local.vistello"));
    outcomeLayout->addWidget(vistello_);
    errors_ = plainLabel({}, outcomeBody);
    errors_->setObjectName(QStringLiteral("local.errors"));
    errors_->setWordWrap(true);
    setTextColour(errors_, QColor(colours::errorRed));
    outcomeLayout->addWidget(errors_);
    review_ = new QWidget(outcomeBody);
    review_->setObjectName(QStringLiteral("local.review"));
    auto* reviewLayout = new QVBoxLayout(review_);
    reviewLayout->setContentsMargins(0, 6, 0, 0);
    reviewLayout->setSpacing(8);
    reviewHeading_ = plainLabel({}, review_);
    reviewHeading_->setObjectName(QStringLiteral("local.review.heading"));
    reviewHeading_->setFont(semi);
    reviewLayout->addWidget(reviewHeading_);
    heldText_ = roleLabel(TextRole::smallBody, {}, review_);
    heldText_->setObjectName(QStringLiteral("local.held"));
    setTextColour(heldText_, QColor(colours::muted));
    reviewLayout->addWidget(heldText_);
    // A place of its own for the findings list, which is replaced from time to time: the new one
    // lands here again, between the held text and the notify button.
    findingsSlot_ = new QVBoxLayout;
    findingsSlot_->setContentsMargins(0, 0, 0, 0);
    reviewLayout->addLayout(findingsSlot_);
    notify_ = button("local.notify", "outlined", "mail", review_);
    reviewLayout->addWidget(notify_, 0, Qt::AlignLeft);
    notified_ = plainLabel({}, review_);
    notified_->setObjectName(QStringLiteral("local.notified"));
    setTextColour(notified_, QColor(colours::okGreen));
    reviewLayout->addWidget(notified_);
    outcomeLayout->addWidget(review_);
    another_ = button("local.another", nullptr, "plus", outcomeBody);
    outcomeLayout->addWidget(another_, 0, Qt::AlignLeft);
    outcome_ = new Panel(outcomeBody, 18, column);
    outcome_->setObjectName(QStringLiteral("local.outcome"));
    layout->addWidget(outcome_);

    auto* logHead = new QHBoxLayout;
    logTitle_ = new Eyebrow({}, column);
    logHead->addWidget(logTitle_);
    logHead->addStretch();
    copy_ = button("local.copyLog", "text", "copy", column);
    logHead->addWidget(copy_);
    layout->addLayout(logHead);
    auto* logBox = new QWidget;
    auto* logLayout = new QVBoxLayout(logBox);
    logLayout->setContentsMargins(0, 0, 0, 0);
    // The panel gets the same uploads object whose lines copyLog puts on the clipboard, so what is
    // shown and what is copied have one source.
    log_ = new LogPanel(services_.controller.uploads(), LogPanel::Look::plain, logBox);
    log_->setObjectName(QStringLiteral("local.log"));
    log_->setFixedHeight(220);
    logLayout->addWidget(log_);
    layout->addWidget(new Panel(logBox, 12, column));
    layout->addStretch();

    UploadController& controller = services_.controller;
    // All three ways out do the same and leave the change of page to the controller. The reference
    // to the controller stays valid as long as the services do, and the page as context object
    // ends the connections when it goes.
    connect(emptyBack_, &QPushButton::clicked, this, [&controller] { controller.localRuns().leaveLocal(); });
    connect(back_, &QPushButton::clicked, this, [&controller] { controller.localRuns().leaveLocal(); });
    connect(another_, &QPushButton::clicked, this, [&controller] { controller.localRuns().leaveLocal(); });
    connect(signOut_, &QPushButton::clicked, this, [this] { services_.session.signOut(); });
    connect(copy_, &QPushButton::clicked, this, &LocalRunPage::copyLog);
    // A lambda, so that the returned task is dropped here. A QCoro task starts running at the call
    // and goes on without anyone holding it.
    connect(notify_, &QPushButton::clicked, this, [this] { confirmHeld(); });

    // The four sources the page reads: the log, the run, the user's name and the language.
    watch(services_.controller.uploads());
    watch(services_.controller.localRuns());
    watch(services_.session);
    watch(services_.locale);
    // Called by hand to give the first texts and values. Both use nearly every widget, so they
    // have to stay at the end of the constructor.
    retranslate();
    refresh();
}

LocalRunPage::~LocalRunPage() = default;

// Holds the texts that depend on the language alone. Those that also depend on the run are written
// in refresh, so a change of language needs both.
void LocalRunPage::retranslate() {
    emptyBack_->setText(tr("Back"));
    back_->setToolTip(tr("Back"));
    back_->setAccessibleName(tr("Back"));
    title_->setText(tr("QZ Ferrix · Local mode"));
    signOut_->setText(tr("Sign out"));
    logTitle_->setEyebrowText(tr("Log"));
    copy_->setText(tr("Copy log"));
    heldText_->setText(
        tr("The dailies are in QZ Drive and Vistello, but Varnex has not been told and no email went out. Fix what "
           "is listed (Update on this computer) or confirm it as it is."));
    notify_->setText(tr("Notify Varnex anyway"));
    notified_->setText(tr("Varnex notified."));
    another_->setText(tr("Process another day"));
}

void LocalRunPage::refresh() {
    // A reference into the controller's state, good for this call only; nothing here keeps it or
    // waits on anything while using it.
    const auto& maybe = services_.controller.localRuns().localRun();
    empty_->setVisible(!maybe);
    content_->setVisible(maybe.has_value());
    if (!maybe) return;
    const LocalRunState& run = *maybe;

    // While the run goes on the way back is hidden, so the page is left only after the end.
    back_->setVisible(!run.running);
    keepText(user_, q(services_.session.displayName()));
    steps_->setStep(run.running ? 2 : 3);
    keepText(day_, q(run.spec.label()));
    // Three cases: running, ended well, and ended in any other way. A run that ended without a
    // recorded result falls into the last one.
    if (run.running)
        chip_->set(tr("Processing on this computer"), colours::accentCyan);
    else if (run.ok.value_or(false))
        chip_->set(tr("Delivered"), colours::okGreen);
    else
        chip_->set(tr("Finished with problems"), colours::errorRed);
    QStringList paths;
    for (const auto& path : run.spec.offloadPaths()) paths << q(path);
    keepText(paths_, paths.join(QStringLiteral("  +  ")));
    for (PhaseRow* row : rows_) row->update(run);

    outcome_->setVisible(!run.running);
    // The outcome's texts are left alone during a run, as the whole panel is hidden then.
    if (!run.running) refreshOutcome(run);

    log_->follow();
}

// Expects a run that has ended. Each part is hidden when the run has nothing for it, so a short
// outcome leaves no blank lines.
void LocalRunPage::refreshOutcome(const LocalRunState& run) {
    const bool ok = run.ok.value_or(false);
    keepText(result_, ok ? tr("Dailies delivered") : tr("The day did not finish cleanly"));
    setTextColour(result_, QColor(ok ? colours::okGreen : colours::errorRed));

    namespace summary = protocol::local_summary;
    // A phase that did not record its folder is told as "Dailies".
    const auto folder = [](const LocalPhaseSummary& e) { return q(e.folderPath.value_or("Dailies")); };
    // A null pointer means that the summary has no such phase, and then the line is hidden. With
    // 12 files and no folder recorded the line reads "QZ Drive: 12 files in Dailies"; a missing
    // count reads as 0 files.
    const LocalPhaseSummary* drive = run.summary.phase(summary::drive);
    drive_->setVisible(drive != nullptr);
    if (drive) {
        const std::int64_t n = drive->files.value_or(0);
        keepText(drive_, QStringLiteral("QZ Drive: ") + (n == 1 ? tr("1 file") : tr("%1 files").arg(n)) + tr(" in ") +
                             folder(*drive));
    }
    const LocalPhaseSummary* vistello = run.summary.phase(summary::vistello);
    vistello_->setVisible(vistello != nullptr);
    if (vistello) {
        const std::int64_t n = vistello->assets.value_or(0);
        keepText(vistello_, QStringLiteral("Vistello: ") + (n == 1 ? tr("1 clip") : tr("%1 clips").arg(n)) +
                                tr(" in ") + folder(*vistello));
    }
    QStringList errors;
    for (const auto& e : run.errors) errors << q(e);
    keepText(errors_, errors.join(QLatin1Char('\n')));
    errors_->setVisible(!errors.isEmpty());

    const bool findings = run.review && !run.review->findings.empty();
    // Any one of the three is enough to show the section: a held delivery, a problem, or a finding
    // of the review. Only the held case adds the explanation and the notify button.
    review_->setVisible(run.held || !run.problems.empty() || findings);
    keepText(reviewHeading_, run.held ? tr("Delivery held") : tr("Review"));
    setTextColour(reviewHeading_, QColor(run.held ? colours::errorRed : colours::text));
    heldText_->setVisible(run.held);
    notify_->setVisible(run.held);
    // confirming_ greys the button while a confirmation is on its way; confirmHeld schedules a
    // refresh at both ends so that this line runs again.
    notify_->setEnabled(!confirming_);
    notified_->setVisible(run.notified);

    // The findings list is rebuilt only when what it shows changed.
    std::vector<ReviewFinding> shownFindings = run.review ? run.review->findings : std::vector<ReviewFinding>{};
    // One string for all that the list shows. The separators 0x1f between fields and 0x1e between
    // entries keep "ab" and "c" apart from "a" and "bc", which plain joining would make equal.
    const QString key = [&] {
        QStringList parts;
        for (const auto& f : shownFindings) parts << q(f.severity + "\x1f" + f.text + "\x1f" + f.action);
        for (const auto& p : run.problems) parts << q(p);
        return parts.join(QChar(0x1e));
    }();
    if (!findings_ || findings_->property("key").toString() != key) {
        // Deleting a widget also takes it out of its parent and layout, so the slot is empty for
        // the new list. On the first pass the pointer is null and the delete does nothing.
        delete findings_;
        findings_ = new ReviewFindingsList(shownFindings, run.problems, review_);
        findings_->setObjectName(QStringLiteral("local.findings"));
        // The key is stored on the list itself, so it lives and dies with what it describes.
        findings_->setProperty("key", key);
        findingsSlot_->addWidget(findings_);
    }
}

// Copies all lines the log holds at this moment, not just those in view. The message needs the
// window's snack and is left out without one.
void LocalRunPage::copyLog() {
    const auto& lines = services_.controller.uploads().logLines();
    QGuiApplication::clipboard()->setText(local_run_text::logText(lines));
    const int n = static_cast<int>(lines.size());
    if (services_.snack) services_.snack->showMessage(n == 1 ? tr("1 line copied.") : tr("%1 lines copied.").arg(n));
}

// Asks first, then sends the command and reports a failure. It waits twice, and the page may be
// deleted during either wait, so self is tested after each one before a member is touched.
QCoro::Task<> LocalRunPage::confirmHeld() {
    QPointer<LocalRunPage> self(this);
    // Taken before the first wait, so the later steps reach the services without going through the
    // page.
    Services& s = services_;
    // Without a dialog host there is no way to ask, so nothing is sent; the second test stops a
    // new question while a command is still on its way.
    if (!s.dialogs || confirming_) co_return;
    auto asking = confirm(*s.dialogs, tr("Notify Varnex anyway"),
                          tr("Varnex marks the day as delivered and sends the dailies email to the post team."),
                          tr("Notify Varnex anyway"), tr("Cancel"));
    const bool yes = co_await asking;
    if (!yes || !self) co_return;
    // Set only after a yes, so a cancelled question leaves the button as it was.
    confirming_ = true;
    scheduleRefresh();
    // The result is carried out of the try block in a flag, so that success, refusal and exception
    // all pass through the same clean-up below.
    bool notified = false;
    try {
        auto notifying = s.controller.localRuns().confirmHeldDelivery(
            s.settings.projectId.value_or(""), s.session.server(), s.session.token().value_or(""));
        notified = co_await notifying;
    } catch (...) {
        // A command that failed (no answer, an error of the core) reads as not notified: the
        // button stays and the operator may try again.
        notified = false;
    }
    // When the page is gone the outcome is dropped without a message, as there is no button left
    // to release.
    if (!self) co_return;
    // Must be reset before the refresh runs, which reads it to enable the button again. This
    // happens after success and failure alike.
    confirming_ = false;
    scheduleRefresh();
    if (!notified && s.snack) s.snack->showMessage(tr("Could not notify Varnex. Try again."));
}

}  // namespace qz::app
