/*
 * Page changes and dialogs are awaited as coroutines: PageStack::push() and DialogHost::open()
 * each give copies of one Completion to signal handlers and suspend on it. pop() or a dialog's
 * finish() completes it with the result, and the widget's destroyed signal does so when neither
 * came first. confirm() builds its question on open(). SnackHost stands apart: one label reused
 * for each notice and kept at its parent's bottom edge, which saveSetting() uses to report a
 * failed save.
 */
#include "qz_uploader_app/ui/window.hpp"

#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace qz::app {

// --- PageStack ---------------------------------------------------------------------------------

PageStack::PageStack(QWidget* parent) : QStackedWidget(parent) {
    setObjectName(QStringLiteral("pages"));
}

// Index 0 is the base's place, where pop() looks once no pushed page is left. Pages already pushed
// stay on screen.
void PageStack::setBase(QWidget* page) {
    insertWidget(0, page);
    if (pushed_.empty()) setCurrentWidget(page);
}

QCoro::Task<bool> PageStack::push(QWidget* page) {
    Completion<bool> popped;
    pushed_.push_back({page, popped});
    addWidget(page);
    setCurrentWidget(page);
    // A page deleted while pushed still ends the wait, so that nothing awaiting it is left
    // suspended for ever. Bound to the page alone: it runs while the stack itself may be going.
    connect(page, &QObject::destroyed, [popped]() mutable { popped.complete(false); });
    co_return co_await popped;
}

void PageStack::pop() {
    if (pushed_.empty()) return;
    Pushed top = pushed_.back();
    pushed_.pop_back();
    removeWidget(top.page);
    // removeWidget() leaves the page a child of the stack, so it has to be deleted here. Deferred
    // deletion lets a page pop itself from its own slot, and its destroyed handler then runs after
    // complete(true) below.
    top.page->deleteLater();
    setCurrentWidget(pushed_.empty() ? widget(0) : pushed_.back().page);
    // Last, so that a caller resumed by it finds the page below already current.
    top.popped.complete(true);
}

// --- Dialog ------------------------------------------------------------------------------------

Dialog::Dialog(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("dialog"));
    setFocusPolicy(Qt::StrongFocus);
    setMinimumWidth(360);
    setMaximumWidth(560);
}

// The flag is set before the signal goes out, so a second click, or a call from a slot of
// finished, has no effect and the first result stands.
void Dialog::finish(int result) {
    if (finished_) return;
    finished_ = true;
    emit finished(result);
}

// --- DialogHost --------------------------------------------------------------------------------

DialogHost::DialogHost(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("dialogs"));
    setFocusPolicy(Qt::StrongFocus);
    hide();
}

// Centres the dialog, leaving 24 pixels free on each side where its least size allows. In a host
// of 800 × 600 the room is 752 × 552: a hint 900 wide is cut to 752, then to the maximum of 560,
// which puts the left edge at 120.
void DialogHost::place(Dialog* dialog) {
    dialog->adjustSize();
    const QSize room = size() - QSize(48, 48);
    const QSize want = dialog->sizeHint().boundedTo(room).expandedTo(dialog->minimumSizeHint());
    const int wide = std::min(want.width(), dialog->maximumWidth());
    // Wrapped texts need the height of the width the dialog gets, not of the one its hint
    // guessed.
    int high = want.height();
    if (dialog->hasHeightForWidth()) high = std::max(high, std::min(dialog->heightForWidth(wide), room.height()));
    dialog->resize(wide, high);
    dialog->move((width() - dialog->width()) / 2, (height() - dialog->height()) / 2);
}

// A QCoro task starts at once, so the dialog is already on screen when the call returns; only the
// co_await suspends.
QCoro::Task<int> DialogHost::open(Dialog* dialog) {
    Completion<int> closed;
    dialog->setParent(this);
    dialogs_.push_back(dialog);
    connect(dialog, &Dialog::finished, this, [this, dialog, closed](int result) mutable {
        // Erased first, so that the destroyed handler below has nothing left to do for a finished
        // dialog and the test for an empty list sees only the others.
        dialogs_.erase(std::remove(dialogs_.begin(), dialogs_.end(), dialog), dialogs_.end());
        // Out of the host at once, so that nothing finds a closed dialog until it is deleted.
        dialog->hide();
        dialog->setParent(nullptr);
        dialog->deleteLater();
        if (dialogs_.empty()) {
            hide();
        } else {
            dialogs_.back()->setFocus();
        }
        closed.complete(result);
    });
    // A dialog deleted before it finished still ends the wait, so that nothing awaiting it is
    // left suspended for ever (the window closing with a dialog open). Bound to the dialog
    // alone: it runs while the host itself may be going.
    connect(dialog, &QObject::destroyed, [closed]() mutable { closed.complete(Dialog::kClosed); });
    connect(dialog, &QObject::destroyed, this, [this, dialog] {
        if (std::find(dialogs_.begin(), dialogs_.end(), dialog) == dialogs_.end()) return;
        dialogs_.erase(std::remove(dialogs_.begin(), dialogs_.end(), dialog), dialogs_.end());
        if (dialogs_.empty()) hide();
    });
    if (parentWidget()) setGeometry(parentWidget()->rect());
    show();
    raise();
    dialog->show();
    place(dialog);
    dialog->raise();
    // Focus into the dialog, so that Esc and Enter reach it and not the page below.
    QWidget* first = dialog->nextInFocusChain();
    (dialog->isAncestorOf(first) && first->focusPolicy() != Qt::NoFocus ? first : dialog)->setFocus();
    const int result = co_await closed;
    co_return result;
}

// The list is gone before QWidget's destructor deletes the child dialogs, while Qt drops
// connections to the host only later, in QObject's destructor. Disconnecting here keeps the
// handlers bound to the host from touching the dead list.
DialogHost::~DialogHost() {
    // The dialogs still open are deleted with the host's children, after this: they end their
    // waits (kClosed) but no longer reach the host's own list.
    for (Dialog* dialog : dialogs_) disconnect(dialog, nullptr, this, nullptr);
}

bool DialogHost::dismiss() {
    Dialog* top = current();
    if (!top || top->progress()) return false;
    top->finish(Dialog::kDismissed);
    return true;
}

void DialogHost::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0x02, 0x0A, 0x0C, 0xA0));
}

// A press that a dialog's blank area or label ignores climbs to this parent, so the geometry test
// is what keeps it from dismissing the dialog. Accepting the event stops it from going further up.
void DialogHost::mousePressEvent(QMouseEvent* event) {
    // Only clicks that miss every dialog land here (a dialog takes its own clicks).
    if (current() && !current()->geometry().contains(event->position().toPoint())) dismiss();
    event->accept();
}

void DialogHost::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Esc is consumed even when dismiss() refuses, so it does not travel on to a parent while
        // a progress dialog is up.
        dismiss();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DialogHost::resizeEvent(QResizeEvent*) {
    for (Dialog* d : dialogs_) place(d);
}

QCoro::Task<bool> confirm(DialogHost& host, QString title, QString body, QString confirmText, QString cancelText) {
    auto* dialog = new Dialog;
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);
    auto* heading = roleLabel(TextRole::largeTitle, title);
    heading->setObjectName(QStringLiteral("dialog.title"));
    layout->addWidget(heading);
    auto* text = roleLabel(TextRole::body, body);
    text->setObjectName(QStringLiteral("dialog.body"));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(cancelText);
    cancel->setObjectName(QStringLiteral("dialog.cancel"));
    cancel->setProperty("kind", QStringLiteral("text"));
    auto* ok = new QPushButton(confirmText);
    ok->setObjectName(QStringLiteral("dialog.confirm"));
    ok->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->finish(0); });
    QObject::connect(ok, &QPushButton::clicked, dialog, [dialog] { dialog->finish(1); });
    auto opening = host.open(dialog);
    const int result = co_await opening;
    // Only the confirm button gives 1. Cancel gives 0, Esc or a click outside -1 and deletion -2,
    // so these all count as no.
    co_return result == 1;
}

// --- SnackHost ---------------------------------------------------------------------------------

SnackHost::SnackHost(QWidget* parent, int durationMs)
    : QLabel(parent), timer_(new QTimer(this)), dismiss_(new QToolButton(this)) {
    setObjectName(QStringLiteral("snack"));
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignCenter);
    dismiss_->setObjectName(QStringLiteral("snack.dismiss"));
    dismiss_->setText(QStringLiteral("✕"));
    dismiss_->setAutoRaise(true);
    dismiss_->setCursor(Qt::PointingHandCursor);
    dismiss_->hide();
    connect(dismiss_, &QToolButton::clicked, this, &QWidget::hide);
    timer_->setSingleShot(true);
    timer_->setInterval(durationMs);
    connect(timer_, &QTimer::timeout, this, &QWidget::hide);
    if (parent) parent->installEventFilter(this);
    present({}, false);
    hide();
}

void SnackHost::present(const QString& text, bool error) {
    // The style sheet is set again only when the kind of notice changes; styled_ forces the first
    // time, when error_ already matches. The right padding is 16 + 28 = 44 for an error and 16
    // otherwise.
    if (error != error_ || !styled_) {
        styled_ = true;
        error_ = error;
        setStyleSheet(QStringLiteral("QLabel#snack { background: %1; color: %2; border: 1px solid %3;"
                                     " border-radius: 8px; padding: 10px %4px 10px %5px; }")
                          .arg(cssColour(colours::line), cssColour(colours::text),
                               cssColour(error ? colours::errorRed : colours::hairline))
                          .arg(kPaddingX + (error ? kDismissRoom : 0))
                          .arg(kPaddingX));
    }
    dismiss_->setVisible(error);
    dismiss_->setAccessibleName(tr("Dismiss"));
    dismiss_->setToolTip(tr("Dismiss"));
    setText(text);
}

void SnackHost::setDuration(int ms) {
    timer_->setInterval(ms);
}

int SnackHost::duration() const {
    return timer_->interval();
}

void SnackHost::showMessage(const QString& text) {
    present(text, false);
    show();
    raise();
    place();
    timer_->start();
}

void SnackHost::showError(const QString& text) {
    // An earlier notice may still have its time running, which would hide the error.
    timer_->stop();
    present(text, true);
    show();
    raise();
    place();
}

int SnackHost::boxWidth() const {
    // A parent 1120 wide gives the full 520, one 400 wide gives 368, and one 100 wide gives the
    // floor of 120, wider than the parent itself.
    return std::max(parentWidget() ? std::min(kMaxWidth, parentWidget()->width() - 32) : kMaxWidth, 120);
}

int SnackHost::lineWidth() const {
    // The 2 is the border, one pixel on each side: a box of 520 leaves 486 for a plain notice and
    // 458 for an error.
    return boxWidth() - 2 * kPaddingX - 2 - (error_ ? kDismissRoom : 0);
}

void SnackHost::place() {
    if (!parentWidget()) return;
    // The width is fixed before adjustSize(), so that the height comes from the text wrapped at
    // that width.
    setFixedWidth(boxWidth());
    adjustSize();
    move((parentWidget()->width() - width()) / 2, parentWidget()->height() - height() - 24);
    dismiss_->adjustSize();
    dismiss_->move(width() - dismiss_->width() - 8, (height() - dismiss_->height()) / 2);
}

bool SnackHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) place();
    return QLabel::eventFilter(watched, event);
}

bool saveSetting(SnackHost* snack, const std::function<void()>& save) {
    try {
        save();
        return true;
    } catch (const PreferencesError& e) {
        if (!snack) return false;
        // The style sheet's font applies only once the label is polished, and the path must be
        // measured in the font it is drawn in.
        snack->ensurePolished();
        const QString path = unbrokenPath(QString::fromStdString(e.path()), snack->fontMetrics(), snack->lineWidth());
        QString reason;
        switch (e.problem()) {
            case PreferencesError::Problem::cannotWrite:
                reason = SnackHost::tr("the preferences file cannot be written: %1").arg(path);
                break;
            case PreferencesError::Problem::damaged:
                reason = SnackHost::tr("the preferences file is damaged: %1").arg(path);
                break;
            case PreferencesError::Problem::other: reason = QString::fromUtf8(e.what()); break;
        }
        snack->showMessage(SnackHost::tr("Could not save the setting: %1").arg(reason));
        return false;
    }
}

}  // namespace qz::app
