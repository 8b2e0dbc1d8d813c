/*
 * Places a layout's items left to right, starts a new line where the width runs out, and draws
 * rounded chips to choose from. One routine, place(), does the arranging: heightForWidth() has it
 * measure and setGeometry() has it move the items, so both follow the same wrapping. A chip keeps
 * its state in the dynamic property "selected", which setChipSelected() writes and the chip's
 * paintEvent() reads.
 */
#include "qz_uploader_app/ui/choice_chips.hpp"

#include "qz_uploader_app/ui/theme.hpp"

#include <QPainter>
#include <QWidget>

#include <algorithm>

namespace qz::app {

FlowLayout::FlowLayout(QWidget* parent, int hSpacing, int vSpacing)
    : QLayout(parent), hSpacing_(hSpacing), vSpacing_(vSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    // The layout owns its items; the widgets in them stay with their parent.
    for (QLayoutItem* item : items_) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    items_.push_back(item);
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}

// The item leaves the list undeleted and is the caller's from then on; an index out of range gives
// null.
QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<std::size_t>(index)];
    items_.erase(items_.begin() + index);
    return item;
}

int FlowLayout::heightForWidth(int width) const {
    return place(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    // As wide as every item on one line; the height follows from the width given.
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        // Spacing goes between items, not before the first: three items 50 wide at spacing 8 ask
        // for 50 + 58 + 58 = 166.
        width += item->sizeHint().width() + (width ? hSpacing_ : 0);
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    place(rect, true);
}

int FlowLayout::place(const QRect& rect, bool apply) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    int x = area.x();
    int y = area.y();
    int lineHeight = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        // right() is x + width - 1, hence the + 1: in a width of 100 with spacing 8, two items of
        // 46 just fit (54 + 46 = 100) and two of 47 wrap. The first test keeps an item wider than
        // the area from wrapping when it already starts a line.
        if (x > area.x() && x + hint.width() > area.right() + 1) {
            x = area.x();
            y += lineHeight + vSpacing_;
            lineHeight = 0;
        }
        if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
        x += hint.width() + hSpacing_;
        lineHeight = std::max(lineHeight, hint.height());
    }
    // Counted from rect.y(), so the position does not matter: two lines of 28 with spacing 8 give
    // 36 + 28 = 64.
    return y + lineHeight - rect.y() + m.bottom();
}

namespace {

//! A chip painted by itself: a style sheet per chip costs a style resolution at every paint,
//! which long lists of chips (scene rows, decision cards) cannot afford while they scroll.
class ChipButton : public QPushButton {
public:
    ChipButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
        QFont f = font();
        f.setWeight(QFont::Medium);
        setFont(f);
    }
    QSize sizeHint() const override {
        const QFontMetrics fm(font());
        return {fm.horizontalAdvance(text()) + 26, fm.height() + 12};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool selected = property("selected").toBool();
        // Half a pixel in, so that the 1 px outline covers whole pixels instead of blurring over
        // two.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const qreal radius = box.height() / 2;
        if (selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(colours::accentCyan));
        } else {
            p.setPen(QPen(QColor::fromRgba(hasFocus() ? colours::accentCyan : colours::hairline), 1));
            p.setBrush(Qt::NoBrush);
        }
        p.drawRoundedRect(box, radius, radius);
        p.setPen(QColor(!isEnabled() ? colours::dim : selected ? colours::ink : colours::text));
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

}  // namespace

QPushButton* choiceChip(const QString& text, bool selected, QWidget* parent) {
    auto* chip = new ChipButton(text, parent);
    chip->setProperty("kind", QStringLiteral("chip"));
    chip->setCursor(Qt::PointingHandCursor);
    setChipSelected(chip, selected);
    return chip;
}

void setChipSelected(QPushButton* chip, bool selected) {
    // A new chip lacks the property, which also reads as false; isValid() lets that first false be
    // stored.
    if (chip->property("selected").toBool() == selected && chip->property("selected").isValid()) return;
    chip->setProperty("selected", selected);
    chip->update();
}

}  // namespace qz::app
