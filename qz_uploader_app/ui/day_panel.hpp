#pragma once
// One watched day on the dashboard: its heading (label, unit, watching chip, summary, reports,
// close and remove), its close banner, a row per card in the order the cards were first named,
// and the loose materials. A panel is changed in place by each refresh of the page, and a day
// whose cards read as before keeps its rows untouched. Also the tinted box of its close banner,
// which the page's fatal error shows in too. The panel is the page's own (it calls back into
// the page for reports, closing and removing the day).

#include "qz_uploader_app/core/models.hpp"
#include "qz_uploader_app/ui/dashboard_page.hpp"

#include <QRgb>
#include <QWidget>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class QFrame;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace qz::app {

class BusyButton;
class MaterialsRow;
class StatusChip;

//! A tinted box with an icon and one plain text (the fatal banner, the close banner).
class TintBox : public QWidget {
public:
    TintBox(const char* name, QWidget* parent);
    void set(const QString& text, QRgb colour, const char* iconName);
    QRgb colour() const { return colour_; }
    QLabel* text() const { return text_; }

private:
    QLabel* icon_;
    QLabel* text_;
    QRgb colour_ = 0;
};

//! The thin rule between rows and sections.
QFrame* divider(QWidget* parent);

class DashboardPage::DayPanel : public QWidget {
public:
    DayPanel(DashboardPage& page, const std::string& day, QWidget* parent);
    //! The next update rewrites every row (the language changed).
    void invalidate();
    void update(const WatchState& w, bool closing);

private:
    static std::uint64_t signatureOf(const std::vector<CardState>& cards);
    void updateRows(const std::vector<CardState>& cards);

    std::uint64_t cardsSignature_ = 0;
    bool rowsValid_ = false;
    std::string day_;
    QLabel* label_;
    StatusChip* chip_;
    ElidedLabel* summary_;
    QPushButton* reports_;
    BusyButton* close_;
    QToolButton* remove_;
    TintBox* banner_;
    QVBoxLayout* cards_;
    std::map<std::string, QWidget*> rows_;
    QLabel* empty_;
    QFrame* materialsRule_;
    MaterialsRow* materials_;
};

}  // namespace qz::app
