#pragma once
// Wrapping rows of choices: a layout that places its items left to right and wraps them onto
// new lines as the width runs out (chips, tiles), with the height that its width needs, and
// the selectable chip the setup and slate pages offer their choices with.
//
//   auto* chips = new FlowLayout(container, 8, 8);
//   chips->addWidget(choiceChip("U1", true, container));

#include <QLayout>
#include <QPushButton>

#include <vector>

namespace qz::app {

class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int hSpacing = 8, int vSpacing = 8);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    //! Lays the items out in `rect` (only measures when `apply` is false); the height used.
    int place(const QRect& rect, bool apply) const;

    std::vector<QLayoutItem*> items_;
    int hSpacing_;
    int vSpacing_;
};

//! A rounded, checkable chip (object name left to the caller): cyan when selected. Clicking
//! it does not toggle it; the owner sets `checked` from its state on the next refresh.
QPushButton* choiceChip(const QString& text, bool selected, QWidget* parent = nullptr);
//! Marks a chip selected or not (its look follows).
void setChipSelected(QPushButton* chip, bool selected);

}  // namespace qz::app
