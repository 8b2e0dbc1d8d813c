/*
 * Draws and builds the shared pieces of the window: backdrop, card, chips, step bar, buttons,
 * labels and the log view. The simple widgets keep a little state, repaint from it, and size
 * themselves with the same numbers they paint with, so the two must change together. Bar buttons
 * cut their text at a word end, and their minimum size hint tells giveWayInOrder() how far each
 * may shrink. The log runs from LogPanel::follow() through LogModel::sync(), which turns changes
 * of the ring into row removals and insertions, to a delegate that wraps, measures and paints each
 * row with the same wrap().
 */
#include "qz_uploader_app/ui/visual_kit.hpp"

#include "qz_uploader_app/state/uploads.hpp"
#include "qz_uploader_app/ui/theme.hpp"

#include <QClipboard>
#include <QDateTime>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRadialGradient>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QSvgRenderer>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <unordered_map>

namespace qz::app {
namespace {

// The alpha replaces the one in the colour and is not multiplied with it, so 0x24 gives the same
// strength whatever alpha the constant carries.
QColor withAlpha(QRgb colour, int alpha) {
    QColor c = QColor::fromRgba(colour);
    c.setAlpha(alpha);
    return c;
}

}  // namespace

void setTextColour(QWidget* widget, const QColor& colour) {
    // The palette, not a style sheet of its own: a widget's style sheet costs a polish of its
    // own at every build of a page.
    QPalette palette = widget->palette();
    // Starts from the widget's own palette, so its other roles stay. Both roles are set because
    // labels draw with WindowText, while item views and text fields draw with Text.
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

// --- QzBackdrop --------------------------------------------------------------------------------

QzBackdrop::QzBackdrop(QWidget* child, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("backdrop"));
    // Qt does not clear the background before an opaque paint event, so paintEvent() has to cover
    // the whole rectangle; its first fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (child) setChild(child);
}

// Takes a widget that is neither null nor the current child: the old child is marked for deletion
// before the new one is laid in. deleteLater() lets a slot of the old child that asked for the
// swap finish before the child goes.
void QzBackdrop::setChild(QWidget* child) {
    if (child_) {
        layout()->removeWidget(child_);
        child_->deleteLater();
    }
    child_ = child;
    layout()->addWidget(child_);
}

void QzBackdrop::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF r = rect();
    QLinearGradient fill(r.topLeft(), r.bottomLeft());
    fill.setColorAt(0, QColor(0x0A, 0x2A, 0x30));
    fill.setColorAt(1, QColor::fromRgba(colours::ink));
    p.fillRect(r, fill);
    // The glows are paint only: they hold no widget and so never take a click.
    const double reach = std::max(r.width(), r.height()) * 0.55;
    // A radial gradient goes on with its last colour beyond its radius, so the end stop must be
    // fully transparent or the glow would tint the whole page. A 1200 by 800 window gives a reach
    // of 660.
    QRadialGradient cyan(r.topLeft(), reach);
    cyan.setColorAt(0, withAlpha(colours::accentCyan, 0x24));
    cyan.setColorAt(1, withAlpha(colours::accentCyan, 0));
    p.fillRect(r, cyan);
    QRadialGradient warm(r.bottomRight(), reach);
    warm.setColorAt(0, withAlpha(colours::warmOrange, 0x1C));
    warm.setColorAt(1, withAlpha(colours::warmOrange, 0));
    p.fillRect(r, warm);
}

// --- Panel -------------------------------------------------------------------------------------

Panel::Panel(QWidget* child, int padding, QWidget* parent) : QFrame(parent), child_(child) {
    setObjectName(QStringLiteral("panel"));
    auto* layout = new QVBoxLayout(this);
    // Room for the shadow below the card.
    constexpr int shadow = 6;
    // These margins mirror the card rectangle in paintEvent(), which is inset by 6 at the sides, 3
    // above and 9 below. With a padding of 16 they are 22, 19, 22 and 25, so the child sits
    // exactly 16 inside the card on each side.
    layout->setContentsMargins(padding + shadow, padding + shadow / 2, padding + shadow, padding + shadow * 3 / 2);
    layout->addWidget(child_);
}

void Panel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The insets are the constructor's shadow room of 6, 6 / 2 and 6 * 3 / 2; changing one place
    // alone would shift the child within the card.
    const QRectF card = QRectF(rect()).adjusted(6, 3, -6, -9);
    constexpr double radius = 16;
    // A soft shadow: a few widening, fading rounded rectangles under the card.
    for (int i = 1; i <= 6; ++i) {
        // The alpha falls from 14 at i = 1 to 4 at i = 6. The shapes overlap, so their darkness
        // adds up near the card and thins outwards, and the shift of 4 moves the shadow below it.
        QPainterPath shade;
        shade.addRoundedRect(card.adjusted(-i, -i + 4, i, i + 4), radius + i, radius + i);
        p.fillPath(shade, QColor(0, 0, 0, 14 - 2 * i + 2));
    }
    QPainterPath path;
    path.addRoundedRect(card, radius, radius);
    // The fill is translucent, so the inner part of the shadow and whatever lies behind the panel
    // tint the card a little.
    p.fillPath(path, QColor(0x0C, 0x22, 0x26, 0xD0));
    p.setPen(QPen(QColor::fromRgba(colours::hairline), 1));
    p.drawPath(path);
}

// --- Eyebrow -----------------------------------------------------------------------------------

Eyebrow::Eyebrow(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setFont(roleFont(TextRole::smallLabel));
    setTextColour(this, QColor::fromRgba(colours::muted));
    setEyebrowText(text);
}

// The label holds the capitals themselves, so text() gives back the upper-case form and not what
// was passed in.
void Eyebrow::setEyebrowText(const QString& text) {
    setText(text.toUpper());
}

// --- StatusChip --------------------------------------------------------------------------------

StatusChip::StatusChip(const QString& label, QRgb colour, QWidget* parent)
    : QWidget(parent), label_(label), colour_(colour) {
    QFont f = roleFont(TextRole::smallBody);
    f.setPixelSize(11);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusChip::set(const QString& label, QRgb colour) {
    // An unchanged chip asks for neither layout nor paint, so a refresh may call this freely.
    // After a change both calls below are needed: the width follows the label through sizeHint(),
    // and a new colour alone would not cause a repaint.
    if (label == label_ && colour == colour_) return;
    label_ = label;
    colour_ = colour;
    updateGeometry();
    update();
}

QSize StatusChip::sizeHint() const {
    const QFontMetrics fm(font());
    // From left to right: 10 of margin, the dot, 6 of gap, the text and 10 of margin. paintEvent()
    // places the dot and the text by the same numbers, and the fixed size policy makes this hint
    // the chip's real size.
    return {10 + kDotSize + 6 + fm.horizontalAdvance(label_) + 10, fm.height() + 8};
}

void StatusChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the one-pixel outline, which is drawn centred on its path, wholly
    // inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(withAlpha(colour_, 0x8C), 1));
    p.setBrush(withAlpha(colour_, 0x24));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(colour_));
    p.drawEllipse(QRectF(10, (height() - kDotSize) / 2.0, kDotSize, kDotSize));
    p.setPen(QColor::fromRgba(colour_));
    p.drawText(QRect(10 + kDotSize + 6, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, label_);
}

// --- QzSteps -----------------------------------------------------------------------------------

QzSteps::QzSteps(int step, QWidget* parent) : QWidget(parent), step_(std::clamp(step, 0, kCount - 1)) {
    setObjectName(QStringLiteral("steps"));
    setFont(roleFont(TextRole::smallBody));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void QzSteps::setStep(int step) {
    // Clamping comes before the comparison, so an out-of-range step that lands on the current one
    // causes no repaint.
    step = std::clamp(step, 0, kCount - 1);
    if (step == step_) return;
    step_ = step;
    update();
}

// Translated at each call and stored nowhere, which is why a change of language needs no more than
// a repaint. Any index past 2 gives the last name.
QString QzSteps::stepName(int i) const {
    switch (i) {
        case 0: return tr("Disks");
        case 1: return tr("Review");
        case 2: return tr("Process");
        default: return tr("Delivery");
    }
}

// Steps before the current one are done and show a tick; the others show their number counted from
// 1. With step_ at 2 the marks run ✓, ✓, 3, 4. The colour methods below split done, current and
// coming steps by the same comparison.
QString QzSteps::mark(int i) const {
    return i < step_ ? QStringLiteral("✓") : QString::number(i + 1);
}

QColor QzSteps::circleColour(int i) const {
    if (i < step_) return withAlpha(colours::okGreen, 0x33);
    if (i == step_) return QColor::fromRgba(colours::accentCyan);
    return QColor::fromRgba(colours::line);
}

QColor QzSteps::markColour(int i) const {
    if (i < step_) return QColor::fromRgba(colours::okGreen);
    if (i == step_) return QColor::fromRgba(colours::ink);
    return QColor::fromRgba(colours::muted);
}

QColor QzSteps::nameColour(int i) const {
    return QColor::fromRgba(i == step_ ? colours::text : colours::muted);
}

QSize QzSteps::sizeHint() const {
    // The height is the circle, the gap and the hairline that paintEvent() draws, 35 in all. The
    // width is only a wish, as the widget expands sideways.
    return {560, 22 + 12 + 1};
}

void QzSteps::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    constexpr int circle = 22;
    int x = 0;
    for (int i = 0; i < kCount; ++i) {
        p.setPen(Qt::NoPen);
        p.setBrush(circleColour(i));
        p.drawEllipse(QRect(x, 0, circle, circle));
        QFont markFont = font();
        markFont.setWeight(QFont::DemiBold);
        p.setFont(markFont);
        p.setPen(markColour(i));
        p.drawText(QRect(x, 0, circle, circle), Qt::AlignCenter, mark(i));
        QFont nameFont = font();
        nameFont.setWeight(nameBold(i) ? QFont::DemiBold : QFont::Normal);
        p.setFont(nameFont);
        p.setPen(nameColour(i));
        const QString name = stepName(i);
        // Measured in the weight the name is drawn with, because a bolder name is wider and pushes
        // the steps after it to the right. A name 40 wide moves the next circle by 22 + 8 + 40 +
        // 28 = 98.
        const int w = QFontMetrics(nameFont).horizontalAdvance(name);
        p.drawText(QRect(x + circle + 8, 0, w + 2, circle), Qt::AlignVCenter | Qt::AlignLeft, name);
        x += circle + 8 + w + 28;
    }
    p.fillRect(QRect(0, circle + 12, width(), 1), QColor::fromRgba(colours::hairline));
}

void QzSteps::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) update();
    QWidget::changeEvent(event);
}

// --- Wordmark ----------------------------------------------------------------------------------

Wordmark::Wordmark(int height, QWidget* parent)
    : QWidget(parent),
      renderer_(new QSvgRenderer(QStringLiteral(":/qz/assets/brand/varnex_wordmark_dark.svg"), this)),
      height_(height) {
    setObjectName(QStringLiteral("wordmark"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Wordmark::sizeHint() const {
    const QSize svg = renderer_->defaultSize();
    // A drawing that did not load has no height to divide by, so a four to one shape stands in for
    // it. Otherwise the width keeps the drawing's proportions: 400 by 100 at a height of 24 gives
    // 96 by 24.
    if (svg.height() <= 0) return {height_ * 4, height_};
    return {svg.width() * height_ / svg.height(), height_};
}

void Wordmark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The widget may be given another size than its hint, so the mark is scaled to fit without
    // distortion and centred in what is left.
    const QSize want = sizeHint().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - want.width()) / 2, (height() - want.height()) / 2), want);
    renderer_->render(&p, target);
}

// --- BusyButton --------------------------------------------------------------------------------

BusyButton::BusyButton(QWidget* parent) : QPushButton(parent), spin_(new QTimer(this)) {
    // A step of 24 degrees every 40 ms makes a full turn in 15 ticks, or 600 ms.
    spin_->setInterval(40);
    connect(spin_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 24) % 360;
        update();
    });
}

void BusyButton::setLabel(const QString& label) {
    label_ = label;
    // While the button is busy its text stays empty for the ring; the new label is only stored,
    // and setBusy(false) shows it.
    if (!busy_) setText(label_);
}

void BusyButton::setBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    // Disabled while busy, so a second click cannot start the work again. Leaving the busy state
    // enables the button whatever it was before, so a page that wants it disabled has to say so
    // afterwards.
    setEnabled(!busy_);
    setText(busy_ ? QString() : label_);
    if (busy_)
        spin_->start();
    else
        spin_->stop();
}

void BusyButton::paintEvent(QPaintEvent* event) {
    QPushButton::paintEvent(event);
    if (!busy_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    constexpr int ring = 16;
    const QRectF r((width() - ring) / 2.0, (height() - ring) / 2.0, ring, ring);
    p.setPen(QPen(QColor::fromRgba(colours::accentCyan), 2, Qt::SolidLine, Qt::RoundCap));
    // drawArc() counts in sixteenths of a degree and anticlockwise, so the minus sign makes the
    // ring turn clockwise. The arc covers 270 degrees and leaves a quarter open, which makes the
    // turning visible.
    p.drawArc(r, -angle_ * 16, 270 * 16);
}

// --- BarButton ---------------------------------------------------------------------------------

QString unbrokenPath(const QString& path, const QFontMetrics& metrics, int width) {
    // A path that fits on one line gets a word joiner after each slash, so a label does not break
    // it there; a wider one is left as it is, since it has to break somewhere. The result is for
    // display only: the joiners would make it a different path.
    if (metrics.horizontalAdvance(path) > width) return path;
    QString joined = path;
    joined.replace(QLatin1Char('/'), QStringLiteral("/\u2060"));
    return joined;
}

namespace {

//! Words that lean on the word after them: a cut never leaves one at its end ("Back to the…",
//! "Volver al…"); they go with the part cut off.
bool leansForward(const QString& word) {
    // The list is in lower case and the word is lowered before the search, so a capital at the
    // start of a label makes no difference.
    static const QStringList words = {
        // English
        QStringLiteral("a"), QStringLiteral("an"), QStringLiteral("and"), QStringLiteral("at"), QStringLiteral("by"),
        QStringLiteral("for"), QStringLiteral("from"), QStringLiteral("in"), QStringLiteral("into"),
        QStringLiteral("of"), QStringLiteral("on"), QStringLiteral("or"), QStringLiteral("the"), QStringLiteral("to"),
        QStringLiteral("with"),
        // Spanish
        QStringLiteral("al"), QStringLiteral("con"), QStringLiteral("de"), QStringLiteral("del"), QStringLiteral("el"),
        QStringLiteral("en"), QStringLiteral("la"), QStringLiteral("las"), QStringLiteral("los"), QStringLiteral("o"),
        QStringLiteral("para"), QStringLiteral("por"), QStringLiteral("su"), QStringLiteral("sus"),
        QStringLiteral("un"), QStringLiteral("una"), QStringLiteral("y")};
    return words.contains(word.toLower());
}

}  // namespace

QString elideAtWordEnd(const QString& text, const QFontMetrics& metrics, int width) {
    // Text that fits comes back untouched, which lets callers compare the result with the text to
    // learn whether it was cut. Cuts fall only at blanks, so a single word that is too wide
    // becomes "…" alone.
    if (metrics.horizontalAdvance(text) <= width) return text;
    const QString ellipsis = QStringLiteral("…");
    // The longest run of whole words, the blanks before the cut dropped, that fits with "…" and
    // does not end on a word that leans on the next.
    QString best = ellipsis;
    for (qsizetype space = text.indexOf(QLatin1Char(' ')); space > 0;
         space = text.indexOf(QLatin1Char(' '), space + 1)) {
        const QString head = text.left(space).trimmed();
        if (head.isEmpty()) continue;
        const QString candidate = head + ellipsis;
        // Heads only grow from here on, so the first one too wide ends the search.
        if (metrics.horizontalAdvance(candidate) > width) break;
        // Skips this cut but keeps looking, as a longer head may end on a better word. For "Back
        // to the disks" the heads are "Back", "Back to" and "Back to the"; the last two lean
        // forward, so the result is "Back…".
        if (leansForward(head.section(QLatin1Char(' '), -1))) continue;
        best = candidate;
    }
    return best;
}

QString unbreakable(const QString& text) {
    QString out;
    // Room for the worst case, where each character is followed by a joiner.
    out.reserve(text.size() * 2);
    for (const QChar c : text) {
        if (c == QLatin1Char(' ')) {
            out += QChar(0x00A0);
        } else {
            out += c;
            // A line may otherwise break after a hyphen or a slash; the word joiner forbids it, as
            // the no-break space does for blanks.
            if (c == QLatin1Char('-') || c == QLatin1Char('/')) out += QChar(0x2060);
        }
    }
    return out;
}

BarButton::BarButton(const char* objectName, const char* kind, const char* iconName, QWidget* parent)
    : QPushButton(parent) {
    setObjectName(QLatin1String(objectName));
    if (kind) setProperty("kind", QLatin1String(kind));
    if (iconName) setIcon(kitIcon(iconName));
    setCursor(Qt::PointingHandCursor);
}

// What the style adds around the text, such as padding and the icon, found as the size hint less
// the width of the whole text. It does not depend on the button's present width, so textRoom() can
// subtract it from that width.
int BarButton::chrome() const {
    return std::max(0, sizeHint().width() - fontMetrics().horizontalAdvance(text()));
}

int BarButton::textRoom() const {
    return width() - chrome();
}

QString BarButton::shownText() const {
    return elideAtWordEnd(text(), fontMetrics(), textRoom());
}

// The least width still shows the first word and "…". With a chrome of 40 and "Back…" 38 wide that
// is 78. A text of one word cannot be cut usefully and asks for its whole width, and a very short
// text never asks for more than its full hint.
QSize BarButton::minimumSizeHint() const {
    const QSize whole = sizeHint();
    const QString first = text().section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
    if (first.isEmpty() || first == text().trimmed()) return whole;
    const int least = chrome() + fontMetrics().horizontalAdvance(first + QStringLiteral("…"));
    return {std::min(whole.width(), least), whole.height()};
}

void BarButton::paintEvent(QPaintEvent*) {
    // QPushButton's own painting with the text the width leaves.
    QStylePainter p(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // Only the painted copy is shortened. text() keeps the whole label, from which the hints, the
    // tooltip and the next cut are worked out.
    option.text = shownText();
    p.drawControl(QStyle::CE_PushButton, option);
    // A new text or font can change the cut without a resize, so the tooltip is checked at
    // painting too.
    syncToolTip();
}

void BarButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    syncToolTip();
}

void BarButton::syncToolTip() {
    // Only the tooltip this button gave itself is taken back: one set by its page stays.
    const bool cut = shownText() != text();
    // Comparing with text() keeps repeated paints from setting the same tooltip again, yet renews
    // it when the label changes while it is cut.
    if (cut && toolTip() != text()) {
        setToolTip(text());
        ownTip_ = true;
    } else if (!cut && ownTip_) {
        setToolTip({});
        ownTip_ = false;
    }
}

// --- Bars that give way in order -----------------------------------------------------------------

namespace {

// Shares out a bar's lack of width: the first item in the order shrinks to its minimum hint before
// the next gives anything. It works only through maximum widths and leaves the placing to the
// bar's layout.
class GiveWay : public QObject {
public:
    GiveWay(QWidget* bar, std::vector<QWidget*> order) : QObject(bar), bar_(bar) {
        // Kept as guarded pointers, since an item may be deleted while the bar lives on; refit()
        // passes over those that are gone.
        for (QWidget* w : order) order_.emplace_back(w);
        bar->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == bar_ && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest ||
                                event->type() == QEvent::Show))
            refit();
        // The events are only observed; returning true would keep them from the bar itself.
        return false;
    }

private:
    void refit() {
        QLayout* layout = bar_->layout();
        if (!layout) return;
        // What the bar needs with every item whole: the layout's own hint, with the room the
        // items already given way hold back put back.
        int needed = layout->sizeHint().width();
        // An item of 120 capped at 90 counts as 90 in the layout's hint, so 30 is added back.
        // Without this an item that had already shrunk would make the bar seem wide enough, and
        // its cap would be lifted and set again in turn.
        for (const auto& w : order_)
            if (w && !w->isHidden())
                needed += w->sizeHint().width() - std::min(w->sizeHint().width(), w->maximumWidth());
        // Say 560 is needed and the bar has 500, so 60 is missing. A first item of 120 with a
        // minimum of 80 gives 40, and a second of 100 with a minimum of 50 gives the other 20.
        // Items after them give nothing and have their caps lifted. A bar with room to spare makes
        // this negative, which the clamp below turns into 0.
        int missing = needed - bar_->width();
        for (const auto& w : order_) {
            if (!w) continue;
            const int whole = w->sizeHint().width();
            const int least = std::min(whole, std::max(0, w->minimumSizeHint().width()));
            const int give = w->isHidden() ? 0 : std::clamp(missing, 0, whole - least);
            missing -= give;
            const int most = give > 0 ? whole - give : QWIDGETSIZE_MAX;
            // A changed cap makes the layout ask again, and that LayoutRequest leads back to
            // refit(). Leaving equal caps alone lets this come to rest.
            if (w->maximumWidth() != most) w->setMaximumWidth(most);
        }
    }

    QWidget* bar_;
    std::vector<QPointer<QWidget>> order_;
};

}  // namespace

void giveWayInOrder(QWidget* bar, std::vector<QWidget*> order) {
    // The bar is the helper's parent and deletes it, so no one needs to keep the pointer.
    new GiveWay(bar, std::move(order));
}

// --- Labels ------------------------------------------------------------------------------------

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Without this QLabel guesses the format, and text that looks like markup would be rendered
    // instead of shown as written.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// The bytes are read as UTF-8.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

QIcon kitIcon(const char* name) {
    return QIcon(QStringLiteral(":/qz/assets/icons/%1.svg").arg(QLatin1String(name)));
}

QPushButton* button(const QString& name, const char* kind, const char* iconName, QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    // A dynamic property, which style sheet selectors can match; a null kind leaves it unset.
    if (kind) b->setProperty("kind", QLatin1String(kind));
    if (iconName) b->setIcon(kitIcon(iconName));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QLabel* roleLabel(TextRole r, const QString& text, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    label->setFont(roleFont(r));
    setTextColour(label, roleColour(r));
    label->setWordWrap(true);
    return label;
}

CentredColumn centredColumn(QWidget* parent, const QString& scrollName, int maxWidth) {
    auto* scroll = new QScrollArea(parent);
    scroll->setObjectName(scrollName);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* canvas = new QWidget;
    auto* centre = new QHBoxLayout(canvas);
    auto* column = new QWidget(canvas);
    column->setMaximumWidth(maxWidth);
    centre->addStretch();
    // Only the column has a stretch factor, so it takes the width first, up to maxWidth; the
    // stretches on both sides share the rest. With a maximum of 900 in a view of 1200, about 150
    // stays free on each side.
    centre->addWidget(column, 1);
    centre->addStretch();
    // The scroll area takes ownership of the canvas here, which is why it was made without a
    // parent.
    scroll->setWidget(canvas);
    return {scroll, column, new QVBoxLayout(column)};
}

// --- Log -----------------------------------------------------------------------------------------

std::vector<LogPanel::WrappedLine> LogPanel::wrap(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    std::vector<WrappedLine> lines;
    layout.beginLayout();
    for (qreal y = 0;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // At least one pixel, so a view that is not yet laid out, or is narrower than its margins,
        // still gives a usable line width.
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, y));
        lines.push_back(
            {text.mid(line.textStart(), line.textLength()), static_cast<int>(std::ceil(y + line.height()))});
        y += line.height();
    }
    layout.endLayout();
    return lines;
}

namespace {

//! A log row: its text wrapped to the view's width (a line too long for it takes more rows,
//! never an ellipsis), after the time in dim monospace (timed, amber for errors) or alone
//! (plain, red for errors). A row's height is kept per line and width, so laying out the whole
//! log again (a new line, a resize) measures only what it has not measured at that width.
class LineDelegate : public QStyledItemDelegate {
public:
    LineDelegate(LogPanel::Look look, QListView* view)
        : QStyledItemDelegate(view), look_(look), view_(view), font_(roleFont(TextRole::mono)) {
        // The timed look is one pixel smaller. pixelSize() is -1 for a font set in points, which
        // is then left as it is.
        if (look_ == LogPanel::Look::timed && font_.pixelSize() > 0)
            font_.setPixelSize(std::max(1, font_.pixelSize() - 1));
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        if (option.state & QStyle::State_Selected) painter->fillRect(option.rect, QColor(colours::line));
        painter->setFont(font_);
        const QRect r = textRect(option.rect, index);
        const bool error = index.data(LogModel::ErrorRole).toBool();
        if (look_ == LogPanel::Look::timed) {
            painter->setPen(QColor(colours::dim));
            painter->drawText(option.rect.adjusted(kSide, kPad, -kSide, -kPad), Qt::AlignTop | Qt::AlignLeft,
                              index.data(LogModel::TimeRole).toString());
        }
        painter->setPen(
            QColor(error ? (look_ == LogPanel::Look::timed ? colours::amber : colours::errorRed) : colours::text));
        // Lines break between words; inside one only when the word alone is wider than a line.
        const QFontMetrics metrics(font_);
        int top = r.top();
        for (const auto& line : LogPanel::wrap(index.data(Qt::DisplayRole).toString(), font_, r.width())) {
            // Drawing at a point places the baseline, not the top, so the ascent is added.
            painter->drawText(QPoint(r.left(), top + metrics.ascent()), line.text);
            top = r.top() + line.bottom;
        }
        painter->restore();
    }
    //! The line's rows at the view's width.
    std::vector<LogPanel::WrappedLine> rows(const QModelIndex& index) const {
        // Only the width matters to the wrapping; the height is simply large. paint() goes through
        // the same textRect() and wrap(), so the measured rows and the painted ones agree.
        const QRect r = textRect(QRect(0, 0, view_->viewport()->width(), 1 << 20), index);
        return LogPanel::wrap(index.data(Qt::DisplayRole).toString(), font_, r.width());
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const int width = view_->viewport()->width();
        // Heights hold for one width only. measuredAt_ starts at -1, which no view width equals.
        if (width != measuredAt_) {
            heights_.clear();
            measuredAt_ = width;
        }
        // Keyed by the line's running number, not its row, because rows shift when the ring drops
        // its oldest lines. With 1050 lines ever added and 1000 held, row 10 is number 60; ten
        // lines later the same line is row 0 and still number 60.
        const auto line = index.data(LogModel::LineRole).toULongLong();
        auto found = heights_.find(line);
        if (found == heights_.end()) {
            const auto lines = rows(index);
            const int needed = lines.empty() ? 0 : lines.back().bottom;
            found = heights_.emplace(line, std::max(needed, QFontMetrics(font_).height()) + 2 * kPad).first;
            // Lines the ring let go are not asked for again.
            if (heights_.size() > 2 * Uploads::kLogLimit) heights_.clear();
        }
        (void)option;
        return {std::max(width, 1), found->second};
    }

private:
    static constexpr int kSide = 10;
    static constexpr int kPad = 3;
    QRect textRect(const QRect& row, const QModelIndex& index) const {
        if (look_ == LogPanel::Look::plain) return row.adjusted(4, 2, -4, -2);
        QRect r = row.adjusted(kSide, kPad, -kSide, -kPad);
        // The text starts 12 after the time, and its wrapped rows keep that left edge, so the
        // times stand alone in their column.
        r.setLeft(r.left() + QFontMetrics(font_).horizontalAdvance(index.data(LogModel::TimeRole).toString()) + 12);
        return r;
    }
    LogPanel::Look look_;
    QListView* view_;
    QFont font_;
    mutable int measuredAt_ = -1;
    mutable std::unordered_map<unsigned long long, int> heights_;
};

}  // namespace

// Only a reference is kept, so the uploads object must outlive the model.
LogModel::LogModel(const Uploads& uploads, QObject* parent) : QAbstractListModel(parent), uploads_(uploads) {}

int LogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_;
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
    const auto& lines = uploads_.logLines();
    // rows_ is what the view was last told and may differ from the log until sync() runs, so the
    // row is checked against both.
    if (!index.isValid() || index.row() >= rows_ || static_cast<std::size_t>(index.row()) >= lines.size()) return {};
    const LogLine& line = lines[static_cast<std::size_t>(index.row())];
    switch (role) {
        // Lines ever added before this one: the same for a line wherever the ring has moved it.
        case LineRole: return QVariant::fromValue<qulonglong>(uploads_.logCount() - lines.size() + index.row());
        case Qt::DisplayRole:
        case Qt::ToolTipRole: return QString::fromStdString(line.text);
        case TimeRole: {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(line.time.time_since_epoch()).count();
            return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
        }
        case ErrorRole: return line.error;
        default: return {};
    }
}

bool LogModel::sync() {
    const std::uint64_t count = uploads_.logCount();
    const int size = static_cast<int>(uploads_.logLines().size());
    if (count == seen_ && size == rows_) return false;
    const std::uint64_t added = count - seen_;
    seen_ = count;
    // The ring holds the rows kept from last time followed by the new lines: drop from the top
    // what it let go, then append. Anything else (a first sync, more new lines than the ring
    // holds) starts over.
    const std::int64_t drop = static_cast<std::int64_t>(rows_) + static_cast<std::int64_t>(added) - size;
    // With 1000 rows, 30 new lines and 1000 held, drop is 1000 + 30 - 1000 = 30: rows 0 to 29 go,
    // 970 stay, and the new ones become rows 970 to 999. With 200 rows, 5 new lines and 205 held,
    // drop is 0 and the lines are only appended.
    if (added >= static_cast<std::uint64_t>(size) || drop < 0 || drop > rows_) {
        beginResetModel();
        rows_ = size;
        endResetModel();
        return true;
    }
    if (drop > 0) {
        // Removal comes first, so the insertion below counts from the rows that remain. rows_
        // changes between the begin and end calls, as the item model contract asks, so that views
        // never see a count they were not told of.
        beginRemoveRows({}, 0, static_cast<int>(drop) - 1);
        rows_ -= static_cast<int>(drop);
        endRemoveRows();
    }
    if (added > 0) {
        beginInsertRows({}, rows_, rows_ + static_cast<int>(added) - 1);
        rows_ += static_cast<int>(added);
        endInsertRows();
    }
    // A sync that only dropped rows returns false, so follow() does not scroll for it.
    return added > 0;
}

QStringList LogPanel::shownRows(int row) const {
    QStringList out;
    // Relies on the delegate the constructor installs; another kind of delegate set on this view
    // would make the cast invalid.
    const auto* delegate = static_cast<const LineDelegate*>(itemDelegate());
    for (const auto& line : delegate->rows(model_->index(row, 0))) out << line.text;
    return out;
}

LogPanel::LogPanel(const Uploads& uploads, Look look, QWidget* parent)
    : QListView(parent), model_(new LogModel(uploads, this)) {
    setModel(model_);
    setItemDelegate(new LineDelegate(look, this));
    // Wrapped rows differ in height and follow the width.
    setUniformItemSizes(false);
    // Lays the rows out again at each resize, which makes the view ask the delegate for heights at
    // the new width.
    setResizeMode(QListView::Adjust);
    setWordWrap(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFrameShape(QFrame::NoFrame);
    // A log read at its end stays at its end when the rows or the size change (a resize would
    // otherwise leave older lines and a part of a row in view).
    QScrollBar* bar = verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { atEnd_ = value >= bar->maximum(); });
    // A growing range does not move the value, so atEnd_ still tells how things stood before. At
    // 500 of 500, a range grown to 540 moves the bar to 540; a reader further up is left in place.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (atEnd_) bar->setValue(maximum);
    });
    setSelectionMode(look == Look::timed ? QAbstractItemView::ExtendedSelection : QAbstractItemView::NoSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    if (look != Look::timed) return;
    // The rows are painted, not labels: the selected lines are copied as text.
    auto* copy = new QShortcut(QKeySequence::Copy, this, nullptr, nullptr, Qt::WidgetShortcut);
    connect(copy, &QShortcut::activated, this, [this] {
        // The selection lists rows in the order they were picked, so they are sorted to copy the
        // lines in log order.
        QModelIndexList rows = selectionModel()->selectedRows();
        std::sort(rows.begin(), rows.end());
        QStringList lines;
        for (const QModelIndex& row : rows)
            lines << row.data(LogModel::TimeRole).toString() + QLatin1Char(' ') + row.data().toString();
        QGuiApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
    });
}

void LogPanel::follow() {
    if (!model_->sync()) return;
    // New lines bring the view to the end even when the reader had scrolled up. Setting the flag
    // now also lets the range handler follow if the rows are laid out before the timer fires.
    atEnd_ = true;
    // After the frame is laid out, so that the end is where the new rows put it.
    QTimer::singleShot(0, this, [this] {
        if (isVisible()) scrollToBottom();
    });
}

}  // namespace qz::app
