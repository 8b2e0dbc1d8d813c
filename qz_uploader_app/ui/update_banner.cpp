/*
 * Shows the state of the update check, the self-updater and the running work as one strip, and
 * carries out what its button offers. The constructor watches those sources, and refresh() works
 * out the text, the visibility and the button afresh from them. A click goes through act(), which
 * either opens the download address or starts installUpdate(): run the updater, check for work
 * again, shut the controller down, restart. checkForUpdates() is a separate path that reports
 * through the snack when no update was found.
 */
#include "qz_uploader_app/ui/update_banner.hpp"

#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "qz_uploader_app/ui/window.hpp"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace qz::app {
namespace {

// The phases in which an update is under way. During them refresh() overrides a dismissal and
// shows the ring in place of both buttons; idle and failed bring the buttons back.
bool busy(SelfUpdatePhase phase) {
    return phase == SelfUpdatePhase::downloading || phase == SelfUpdatePhase::installing ||
           phase == SelfUpdatePhase::restarting;
}

// A small spinning ring in ink.
class ProgressRing : public QWidget {
public:
    // Each tick of 16 ms turns the ring by 6 degrees, so a full turn takes 60 ticks, or about one
    // second. The timer is a child of the widget and is deleted with it.
    explicit ProgressRing(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
        setFixedSize(18, 18);
        timer_->setInterval(16);
        connect(timer_, &QTimer::timeout, this, [this] {
            angle_ = (angle_ + 6) % 360;
            update();
        });
    }

protected:
    // The timer runs while the ring is visible and stops when it is hidden, so an idle banner
    // causes no repaints.
    void showEvent(QShowEvent*) override { timer_->start(); }
    void hideEvent(QHideEvent*) override { timer_->stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(colours::ink), 2.2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, anticlockwise. The minus sign makes the
        // ring turn clockwise, and the span of 270 degrees leaves a quarter open. The inset of 2
        // px keeps the thick pen inside the widget.
        p.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), -angle_ * 16, 270 * 16);
    }

private:
    QTimer* timer_;
    int angle_ = 0;
};

// The update icon: a circular arrow in ink.
class UpdateIcon : public QLabel {
public:
    // paintEvent() replaces the label's own drawing, so a text or pixmap set on this label would
    // not appear.
    explicit UpdateIcon(QWidget* parent) : QLabel(parent) { setFixedSize(20, 20); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor ink = QColor::fromRgba(colours::ink);
        p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
        const QRectF circle = QRectF(rect()).adjusted(3, 3, -3, -3);
        // Starts at 60 degrees, counted from three o'clock, and runs 300 degrees anticlockwise,
        // which leaves the gap at the upper right for the arrow head.
        p.drawArc(circle, 60 * 16, 300 * 16);
        QPolygonF head;
        // The point on the circle at 60 degrees, where the arc begins. The sine is subtracted
        // because y grows downwards. With the circle 14 px wide around (10, 10), this gives about
        // (13.5, 3.9).
        const QPointF tip(circle.center().x() + circle.width() / 2 * std::cos(M_PI / 3),
                          circle.center().y() - circle.height() / 2 * std::sin(M_PI / 3));
        head << tip + QPointF(-4.5, -1.5) << tip + QPointF(1.5, -1.0) << tip + QPointF(0.5, 5.0);
        p.setBrush(ink);
        // Without a pen the head is filled only, so no outline thickens it.
        p.setPen(Qt::NoPen);
        p.drawPolygon(head);
    }
};

// The application's sheet fills a plain push button with accent cyan, the same colour as the bar.
// Both users of this helper therefore set a sheet of their own with a transparent background.
QPushButton* inkButton(const char* name, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    return button;
}

}  // namespace

// The label, the click and the moment before the restart all ask this one function, so they agree
// on what counts as work.
bool workRunning(const UploadController& controller) {
    return controller.uploads().anyRunning() ||
           (controller.localRuns().localRun() && controller.localRuns().localRun()->running);
}

// An updater passed in is kept as a plain pointer and not owned, so it must outlive the banner.
// One made here is a child of the banner.
UpdateBanner::UpdateBanner(Services& services, SelfUpdater* updater, QWidget* parent)
    : View(parent), services_(services), updater_(updater ? updater : new SelfUpdater(this)) {
    setObjectName(QStringLiteral("banner"));
    // Maximum keeps the strip from growing beyond the height it asks for, so spare room goes to
    // the page below.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    bar_ = new QWidget(this);
    bar_->setObjectName(QStringLiteral("banner.bar"));
    bar_->setAttribute(Qt::WA_StyledBackground);
    // A dot in a selector would begin a class name, so the one in the object name is escaped; the
    // second backslash is for C++.
    bar_->setStyleSheet(QStringLiteral("QWidget#banner\\.bar { background: %1; }").arg(cssColour(colours::accentCyan)));
    outer->addWidget(bar_);

    auto* row = new QHBoxLayout(bar_);
    row->setContentsMargins(16, 8, 10, 8);
    row->setSpacing(10);
    icon_ = new UpdateIcon(bar_);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    // The notes come from the update server: plain text, never markup.
    message_ = roleLabel(TextRole::body, {}, bar_);
    message_->setObjectName(QStringLiteral("banner.message"));
    // Wrapping is off because fitMessage() puts in the line break itself.
    message_->setWordWrap(false);
    message_->setStyleSheet(colourRule(colours::ink));
    // With the width ignored, a long message cannot force the window wider. The label takes what
    // the row has left, and fitMessage() cuts the text to that.
    message_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(message_, 1);
    ring_ = new ProgressRing(bar_);
    ring_->setObjectName(QStringLiteral("banner.ring"));
    row->addWidget(ring_, 0, Qt::AlignVCenter);
    action_ = inkButton("banner.action", bar_);
    row->addWidget(action_, 0, Qt::AlignVCenter);
    close_ = inkButton("banner.close", bar_);
    close_->setText(QStringLiteral("✕"));
    close_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                                         " font-size: 15px; padding: 2px 6px; }")
                              .arg(cssColour(colours::ink)));
    row->addWidget(close_, 0, Qt::AlignVCenter);

    connect(action_, &QPushButton::clicked, this, &UpdateBanner::act);
    // The dismissal is kept by the update service, not here; refresh() reads it back.
    connect(close_, &QPushButton::clicked, this, [this] { services_.updates.dismiss(); });
    watch(services_.updates);
    // A check that finds another update than the one that failed offers it afresh.
    connect(&services_.updates, &Observable::changed, updater_,
            [this] { updater_->forgetFailureOtherThan(services_.updates.update()); });
    watch(*updater_);
    // Uploads and local runs are watched because they decide whether the button may install now or
    // has to wait.
    watch(services_.controller.uploads());
    watch(services_.controller.localRuns());
    watch(services_.locale);
    refresh();
}

// Returns a clause without a capital or a full stop, since refresh() sets it in the middle of a
// sentence. An httpStatus failure with the detail "404" reads "download failed (HTTP 404)". The
// switch has no default, so a compiler that checks enum switches can point out a new kind without
// a text.
QString failureText(const SelfUpdateFailure& failure) {
    using Kind = SelfUpdateFailure::Kind;
    const QString detail = q(failure.detail);
    switch (failure.kind) {
        case Kind::notInstalled: return UpdateBanner::tr("this copy does not run from an installed app");
        case Kind::insecureAddress: return UpdateBanner::tr("only https addresses are used: %1").arg(detail);
        case Kind::noPermission: return UpdateBanner::tr("no permission to replace the app (%1)").arg(detail);
        case Kind::notPublished: return UpdateBanner::tr("the download does not match the published build");
        case Kind::stopped: return UpdateBanner::tr("the update was stopped");
        case Kind::stalled: return UpdateBanner::tr("download failed (no data for %1)").arg(detail);
        case Kind::httpStatus: return UpdateBanner::tr("download failed (HTTP %1)").arg(detail);
        case Kind::cutShort: return UpdateBanner::tr("the download was cut short");
        case Kind::network: return UpdateBanner::tr("download failed (%1)").arg(detail);
        case Kind::unpack: return UpdateBanner::tr("the download could not be unpacked (%1)").arg(detail);
        case Kind::linkOutside:
            return UpdateBanner::tr("the download could not be unpacked (the link \"%1\" leads outside the app)")
                .arg(detail);
        case Kind::absoluteMember:
            return UpdateBanner::tr("the download could not be unpacked (the member \"%1\" has an absolute name)")
                .arg(detail);
        case Kind::oddMember:
            return UpdateBanner::tr(
                       "the download could not be unpacked (the member \"%1\" is not a file, a folder or a link)")
                .arg(detail);
        case Kind::noApp: return UpdateBanner::tr("the download has no app inside");
        case Kind::incomplete: return UpdateBanner::tr("the downloaded app is incomplete");
        case Kind::scriptNotStarted: return UpdateBanner::tr("the swap script could not be started");
        // Shows the detail just as the updater gave it, untranslated.
        case Kind::other: break;
    }
    return detail;
}

void UpdateBanner::refresh() {
    const auto& update = services_.updates.update();
    const SelfUpdatePhase phase = updater_->phase();
    // A dismissed update stays hidden while idle or failed, but the strip returns while an update
    // is in progress.
    const bool shown = update && !(services_.updates.dismissed() && !busy(phase));
    setVisible(shown);
    // The code below reads the update, so it must stop here when there is none; the strip is
    // already hidden by then.
    if (!update) return;

    const QString version = q(update->version);
    switch (phase) {
        case SelfUpdatePhase::idle:
            text_ = tr("QZ Ferrix %1 is available (you have %2).").arg(version, q(services_.updates.currentVersion()));
            if (const std::string& notes = update->notesIn(services_.locale.code()); !notes.empty())
                text_ += QLatin1Char(' ') + q(notes);
            break;
        case SelfUpdatePhase::downloading:
            // The progress is a fraction, so 0.426 shows as 43%. While it holds no value the text
            // goes without a percentage.
            if (const auto& progress = updater_->progress())
                text_ = tr("Downloading QZ Ferrix %1… %2%").arg(version).arg(std::lround(*progress * 100));
            else
                text_ = tr("Downloading QZ Ferrix %1…").arg(version);
            break;
        case SelfUpdatePhase::installing: text_ = tr("Installing QZ Ferrix %1…").arg(version); break;
        case SelfUpdatePhase::restarting: text_ = tr("Restarting QZ Ferrix…"); break;
        case SelfUpdatePhase::failed:
            text_ = tr("Could not update automatically: %1. Download it and install it by hand.")
                        .arg(updater_->failure() ? failureText(*updater_->failure()) : QString());
            break;
    }
    // Comes after the switch because it lays out text_, which has just changed.
    fitMessage();

    ring_->setVisible(busy(phase));
    action_->setVisible(!busy(phase));
    close_->setVisible(!busy(phase));
    // Its sign says nothing to a screen reader: the name does, in the operator's language.
    close_->setAccessibleName(tr("Close"));
    // Installing in place needs an installed copy and no failed attempt; otherwise the button
    // opens the download. act() tests the same condition, and the two must stay in step or the
    // button would do something other than its label says.
    const bool download = phase == SelfUpdatePhase::failed || !updater_->installed();
    // A manual download does not restart the app, so running work does not hold it back.
    const bool waiting = !download && workRunning(services_.controller);
    action_->setText(download ? tr("Download") : waiting ? tr("Update when the job finishes") : tr("Update now"));
    action_->setEnabled(!waiting);
    QColor ink = QColor::fromRgba(colours::ink);
    // The button's own sheet sets one colour for every state, so being disabled would not change
    // its look; the fading is done here. HexArgb keeps the alpha: 0.45 gives "#73051518".
    if (waiting) ink.setAlphaF(0.45);
    action_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                                          " font-weight: 700; padding: 4px 10px; }")
                               .arg(ink.name(QColor::HexArgb)));
}

// A new width moves the break and the ellipsis, so the message is fitted again from the full
// text_, not from the label's shortened copy.
void UpdateBanner::resizeEvent(QResizeEvent* event) {
    View::resizeEvent(event);
    fitMessage();
}

// At most two lines, the second cut with an ellipsis.
void UpdateBanner::fitMessage() {
    const int width = message_->width();
    QTextLayout layout(text_, message_->font());
    layout.beginLayout();
    QTextLine first = layout.createLine();
    // Before the first layout the label may have no width. The whole text is set then, and a later
    // resize fits it.
    if (width <= 0 || !first.isValid()) {
        layout.endLayout();
        message_->setText(text_);
        return;
    }
    first.setLineWidth(width);
    // The index of the first character that did not fit on the first line. If 50 of 80 characters
    // fit, the first line takes 0 to 49 and the elided second starts at 50; if rest equals the
    // length, there is no second line.
    const int rest = first.textStart() + first.textLength();
    layout.endLayout();
    // Trimming drops the space at which the line was broken.
    QString shown = text_.left(rest).trimmed();
    if (rest < text_.size())
        shown += QLatin1Char('\n') + QFontMetrics(message_->font()).elidedText(text_.mid(rest), Qt::ElideRight, width);
    message_->setText(shown);
}

void UpdateBanner::act() {
    const auto& update = services_.updates.update();
    if (!update) return;
    if (updater_->phase() == SelfUpdatePhase::failed || !updater_->installed()) {
        // Opens in the browser, outside the app; the opener has no failure message of its own.
        services_.urlOpener.open(update->url);
        return;
    }
    // Asks again at the click rather than relying on the button having been disabled in time.
    if (workRunning(services_.controller)) return;
    // The returned task is dropped on purpose of the call's form: a QCoro task starts at once and
    // carries on without its handle, so the click handler returns at the first wait.
    installUpdate(services_, *updater_, *update);
}

// The update is taken by value because the service may replace its own during the waits. The
// services are held by reference and have to outlive the coroutine.
QCoro::Task<> installUpdate(Services& services, SelfUpdater& updater, AppUpdate update) {
    // Becomes null if the updater is deleted during a wait, for example along with the banner that
    // owns it. It is tested after both waits, before the updater is used again.
    QPointer<SelfUpdater> alive(&updater);
    auto running = updater.run(std::move(update));
    const auto script = co_await running;
    // No script means there is nothing to restart into, so the controller keeps running.
    if (!script || !alive) co_return;
    // Work may have started during the download: then the staged app is dropped.
    if (workRunning(services.controller)) {
        updater.cancelRestart();
        co_return;
    }
    // The controller is shut down before the restart, and only after the checks above, since the
    // app goes on in use when they end the update.
    auto stopping = services.controller.shutdown();
    co_await stopping;
    if (!alive) co_return;
    updater.restart(*script);
}

QCoro::Task<> checkForUpdates(Services& services) {
    auto checking = services.updates.check(true);
    const auto found = co_await checking;
    // Nothing to report here: the banner watches the same service and announces the update.
    if (found) co_return;
    // Read after the check has finished; an error here tells a failed check from an app that is up
    // to date.
    const auto& error = services.updates.error();
    const QString text =
        error ? UpdateBanner::tr("Could not check for updates: %1").arg(q(*error))
              : UpdateBanner::tr("QZ Ferrix %1 is the latest version.").arg(q(services.updates.currentVersion()));
    // The snack may be absent, in which case the result goes unannounced.
    if (services.snack) services.snack->showMessage(text);
}

}  // namespace qz::app
