/*
 * Draws one watched day inside the dashboard page and changes its widgets in place.
 * DayPanel::update takes the day's WatchState and writes the heading, the close banner, the card
 * rows and the materials row from it. Two checks keep card rows from needless work: a signature
 * over the whole card list decides whether the rows are visited, then each CardRow compares its
 * card with the one it last showed. A language change alters no state, so invalidate has to clear
 * both checks before the next update. The buttons call back into the page, which does the reports,
 * closing and removing.
 */
#include "qz_uploader_app/ui/day_panel.hpp"

#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"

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

// Replaces the alpha and keeps the three colour channels; a runs from 0 (clear) to 255 (solid).
QRgb alpha(QRgb colour, int a) {
    return qRgba(qRed(colour), qGreen(colour), qBlue(colour), a);
}

}  // namespace

// The name serves twice: as the object name that the style sheet in set selects by, and as the
// stem of the text's own name, so "day.banner" gives "day.banner.text".
TintBox::TintBox(const char* name, QWidget* parent) : QWidget(parent) {
    setObjectName(QLatin1String(name));
    // Lets the style sheet's background and border be painted on what is otherwise a bare widget.
    setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 9, 12, 9);
    layout->setSpacing(10);
    icon_ = new QLabel(this);
    icon_->setFixedSize(18, 18);
    layout->addWidget(icon_, 0, Qt::AlignTop);
    text_ = roleLabel(TextRole::body, {}, this);
    text_->setObjectName(QStringLiteral("%1.text").arg(QLatin1String(name)));
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(text_, 1);
}

// The text is handed on at each call, but the style sheet and the icon change only together with
// the colour. A caller therefore has to pair each icon with its own colour: a new icon under the
// same colour would not show. colour_ starts at 0, so the first call with any other colour styles
// the box.
void TintBox::set(const QString& text, QRgb colour, const char* iconName) {
    keepText(text_, text);
    if (colour != colour_) {
        colour_ = colour;
        // A dot in a style sheet selector starts a class name, so "day.banner" is escaped to
        // "day\.banner". objectName() returns a copy, which leaves the widget's real name as it
        // was. The fill uses alpha 0x26 (38 of 255, about 15 %) and the border 0x80 (about half),
        // so both come from one colour.
        setStyleSheet(QStringLiteral("QWidget#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
                          .arg(objectName().replace(QLatin1Char('.'), QStringLiteral("\\.")),
                               cssColour(alpha(colour, 0x26)), cssColour(alpha(colour, 0x80))));
        icon_->setPixmap(kitIcon(iconName).pixmap(18, 18));
    }
}

QFrame* divider(QWidget* parent) {
    auto* rule = new QFrame(parent);
    rule->setProperty("kind", QStringLiteral("rule"));
    rule->setFixedHeight(1);
    return rule;
}

//! One card: name, chip, bar with the detail under it, size.
class CardRow : public QWidget {
public:
    // The card's name is written here once and is not touched by update, because the panel keeps
    // its rows by that name. The other texts stay blank until the first update.
    explicit CardRow(const std::string& name, QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("card.") + q(name));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 6, 0, 6);
        layout->setSpacing(14);
        name_ = new ElidedLabel(this);
        name_->setObjectName(QStringLiteral("card.name"));
        name_->setFont(roleFont(TextRole::mono));
        name_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        name_->setFixedWidth(150);
        name_->setFullText(q(name));
        layout->addWidget(name_);
        // The chip's width follows its text, so it sits in a cell of fixed width with a stretch
        // behind it. Every bar then starts at the same x: 150 for the name, 14 spacing, 130 for
        // the cell and 14 spacing make 308.
        auto* chipCell = new QWidget(this);
        chipCell->setFixedWidth(130);
        auto* chipLayout = new QHBoxLayout(chipCell);
        chipLayout->setContentsMargins(0, 0, 0, 0);
        chip_ = new StatusChip({}, colours::muted, chipCell);
        chip_->setObjectName(QStringLiteral("card.chip"));
        chipLayout->addWidget(chip_);
        chipLayout->addStretch();
        layout->addWidget(chipCell);
        auto* middle = new QVBoxLayout;
        middle->setSpacing(4);
        bar_ = new QProgressBar(this);
        bar_->setObjectName(QStringLiteral("card.bar"));
        // Thousandths rather than percent, so that the bar also moves on small steps of a large
        // card.
        bar_->setRange(0, 1000);
        bar_->setTextVisible(false);
        middle->addWidget(bar_);
        detail_ = new ElidedLabel(this);
        detail_->setObjectName(QStringLiteral("card.detail"));
        detail_->setFont(roleFont(TextRole::smallBody));
        setTextColour(detail_, roleColour(TextRole::smallBody));
        middle->addWidget(detail_);
        layout->addLayout(middle, 1);
        size_ = new QLabel(this);
        size_->setObjectName(QStringLiteral("card.size"));
        size_->setTextFormat(Qt::PlainText);
        size_->setFixedWidth(90);
        size_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        layout->addWidget(size_);
    }

    //! The next update rewrites every text (the language changed).
    void invalidate() { shown_.reset(); }

    // Returns early when the card reads as it was last shown; after construction or invalidate,
    // shown_ is empty and everything is written.
    void update(const CardState& card) {
        if (shown_ && same(*shown_, card)) return;
        shown_ = card;
        chip_->set(dashboard_text::cardChip(card), dashboard_text::cardChipColour(card));
        // A finished card gets a full bar whatever its byte counters say. For the others the 0.5
        // rounds to the nearest thousandth: 0.4567 gives 456.7 + 0.5 = 457.2, cut to 457.
        const double fraction = card.status == CardStatus::done ? 1.0 : card.fraction();
        bar_->setValue(static_cast<int>(fraction * 1000 + 0.5));
        const QRgb barColour = dashboard_text::cardBarColour(card);
        // Setting a style sheet makes Qt work out the widget's style again, so it is done only
        // when the colour differs from the last one, not at each step of progress.
        if (barColour != barColour_) {
            barColour_ = barColour;
            bar_->setStyleSheet(QStringLiteral("QProgressBar::chunk { background: %1; border-radius: 2px; }")
                                    .arg(cssColour(barColour)));
        }
        detail_->setFullText(dashboard_text::cardDetail(card));
        // A card whose size is still 0 shows a blank instead of a zero size.
        keepText(size_, card.bytes > 0 ? q(formatBytes(card.bytes)) : QString());
    }

private:
    // Compares the fields that can change what the row shows; the card's name is left out because
    // the row is fixed to it. A field that newly affects a text or colour has to be added here and
    // in signatureOf, or its change would not reach the screen.
    static bool same(const CardState& a, const CardState& b) {
        return a.status == b.status && a.files == b.files && a.filesDone == b.filesDone && a.bytes == b.bytes &&
               a.doneBytes == b.doneBytes && a.totalBytes == b.totalBytes && a.rate == b.rate &&
               a.problems == b.problems && a.error == b.error && a.reportPending == b.reportPending &&
               a.stopped == b.stopped && a.stalledFor == b.stalledFor;
    }
    // The card as last written to the widgets; empty means that the next update must write
    // everything.
    std::optional<CardState> shown_;
    ElidedLabel* name_;
    StatusChip* chip_;
    QProgressBar* bar_;
    ElidedLabel* detail_;
    QLabel* size_;
    QRgb barColour_ = 0;
};

//! The day's loose materials.
class MaterialsRow : public QWidget {
public:
    // The label has the same fixed width of 150 as a card's name, so the materials line up with
    // the card rows above.
    explicit MaterialsRow(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("materials"));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 6, 0, 6);
        layout->setSpacing(14);
        label_ = new QLabel(this);
        label_->setFont(roleFont(TextRole::mono));
        label_->setFixedWidth(150);
        layout->addWidget(label_);
        chip_ = new StatusChip({}, colours::muted, this);
        chip_->setObjectName(QStringLiteral("materials.chip"));
        layout->addWidget(chip_);
        detail_ = new ElidedLabel(this);
        detail_->setObjectName(QStringLiteral("materials.detail"));
        detail_->setFont(roleFont(TextRole::smallBody));
        setTextColour(detail_, roleColour(TextRole::smallBody));
        layout->addWidget(detail_, 1);
    }
    // Keeps no copy of the last state: the texts are built again at each call, so a language
    // change needs no invalidate here. The strings go through DashboardPage::tr because this class
    // has no Q_OBJECT and would otherwise look them up under QWidget.
    void update(const MaterialsState& m) {
        keepText(label_, DashboardPage::tr("Day materials"));
        chip_->set(dashboard_text::materialsChip(m), dashboard_text::materialsChipColour(m));
        detail_->setFullText(dashboard_text::materialsDetail(m));
    }

private:
    QLabel* label_;
    StatusChip* chip_;
    ElidedLabel* detail_;
};

// --- Day panel -----------------------------------------------------------------------------------

DashboardPage::DayPanel::DayPanel(DashboardPage& page, const std::string& day, QWidget* parent)
    : QWidget(parent), day_(day) {
    setObjectName(QStringLiteral("day.") + q(day));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(10);
    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("day.label"));
    label_->setTextFormat(Qt::PlainText);
    QFont mono = roleFont(TextRole::mono);
    mono.setWeight(QFont::DemiBold);
    label_->setFont(mono);
    setTextColour(label_, QColor(colours::accentCyan));
    heading->addWidget(label_);
    // Made once, because the unit is read from the day id, which stays the same for the panel's
    // life; a day without a unit gets no chip at all.
    if (const auto unit = unitOf(day)) {
        auto* unitChip = new StatusChip(q(*unit), colours::warmOrange, this);
        unitChip->setObjectName(QStringLiteral("day.unit"));
        heading->addWidget(unitChip);
    }
    chip_ = new StatusChip({}, colours::muted, this);
    chip_->setObjectName(QStringLiteral("day.chip"));
    heading->addWidget(chip_);
    // Takes the stretch of the heading, so in a narrow window the summary is cut with an ellipsis
    // while the buttons keep their places.
    summary_ = new ElidedLabel(this);
    summary_->setObjectName(QStringLiteral("day.summary"));
    summary_->setFont(roleFont(TextRole::smallBody));
    setTextColour(summary_, roleColour(TextRole::smallBody));
    heading->addWidget(summary_, 1);
    reports_ = button("day.reports", "text", "folder", this);
    heading->addWidget(reports_);
    close_ = new BusyButton(this);
    close_->setObjectName(QStringLiteral("day.close"));
    close_->setIcon(kitIcon("moon"));
    close_->setStyleSheet(QStringLiteral("QPushButton#day\\.close { background: %1; color: white; }")
                              .arg(cssColour(colours::warmOrange)));
    heading->addWidget(close_);
    remove_ = new QToolButton(this);
    remove_->setObjectName(QStringLiteral("day.remove"));
    remove_->setIcon(kitIcon("cross"));
    remove_->setAutoRaise(true);
    heading->addWidget(remove_);
    layout->addLayout(heading);

    banner_ = new TintBox("day.banner", this);
    layout->addWidget(banner_);
    layout->addWidget(divider(this));
    cards_ = new QVBoxLayout;
    cards_->setSpacing(0);
    layout->addLayout(cards_);
    empty_ = roleLabel(TextRole::smallBody, {}, this);
    empty_->setObjectName(QStringLiteral("day.empty"));
    layout->addWidget(empty_);
    materialsRule_ = divider(this);
    layout->addWidget(materialsRule_);
    materials_ = new MaterialsRow(this);
    layout->addWidget(materials_);

    // The lambdas copy the day id, since the constructor's reference may not outlive this call.
    // closeDay and removeDay take it by value too, so their coroutines hold their own copy even if
    // this panel is deleted while they wait. With the panel as context object, the connections end
    // when it does.
    connect(reports_, &QPushButton::clicked, this, [&page, day] { page.openReports(day); });
    connect(close_, &QPushButton::clicked, this, [&page, day] { page.closeDay(day); });
    connect(remove_, &QToolButton::clicked, this, [&page, day] { page.removeDay(day); });
}

// Only the card rows need this, as update writes the heading, the banner and the materials anew
// each time. Both steps are needed: rowsValid_ lets update reach the rows, and each row's own
// invalidate makes it write.
void DashboardPage::DayPanel::invalidate() {
    rowsValid_ = false;
    for (auto& [name, row] : rows_) static_cast<CardRow*>(row)->invalidate();
}

// closing comes from the page rather than from the state, and shows the close button as busy while
// that day is being closed.
void DashboardPage::DayPanel::update(const WatchState& w, bool closing) {
    keepText(label_, q(w.label()));
    const QString chip = w.running
                             ? (w.idle ? DashboardPage::tr("Watching · no new cards") : DashboardPage::tr("Watching"))
                             : DashboardPage::tr("Stopped");
    chip_->set(chip, w.running ? colours::okGreen : colours::muted);
    const auto& cards = w.cards();
    QString summary = q(w.spec.offload) + QStringLiteral("   ·   ");
    summary += cards.empty()
                   ? DashboardPage::tr("no cards yet")
                   : DashboardPage::tr("%1 of %2 done · %3")
                         .arg(QString::number(w.cardsDone()), QString::number(static_cast<std::int64_t>(cards.size())),
                              q(formatBytes(w.bytes())));
    summary_->setFullText(summary);
    reports_->setText(DashboardPage::tr("Reports"));
    close_->setLabel(DashboardPage::tr("Close day"));
    close_->setBusy(closing);
    remove_->setToolTip(DashboardPage::tr("Stop watching this day"));
    remove_->setAccessibleName(DashboardPage::tr("Stop watching this day"));

    // The banner is filled before it is shown and keeps its old text while hidden. Green goes with
    // "check" and amber with "error", the fixed pairing that TintBox::set relies on.
    if (w.closeResult) {
        const bool queued = w.closeResult->queued();
        banner_->set(dashboard_text::closeBanner(*w.closeResult), queued ? colours::okGreen : colours::amber,
                     queued ? "check" : "error");
    }
    banner_->setVisible(w.closeResult.has_value());

    // Most refreshes change one card of one day: a day whose cards read as before keeps
    // its rows untouched (the walk over the contiguous cards costs far less than visiting
    // every row).
    const std::uint64_t signature = signatureOf(cards);
    // The size test also catches rows that do not match the list in number, whatever the signature
    // says.
    if (!rowsValid_ || signature != cardsSignature_ || rows_.size() != cards.size()) {
        cardsSignature_ = signature;
        rowsValid_ = true;
        updateRows(cards);
    }
    empty_->setVisible(cards.empty());
    // The text is chosen only while it can be seen; once a card arrives the label is just hidden.
    if (cards.empty())
        keepText(empty_, w.running
                             ? DashboardPage::tr("Waiting for the first card. Cards appear here once your offload tool "
                                                 "has written their MHL.")
                             : DashboardPage::tr("Watching is paused."));
    // Without a materials state the row keeps its last texts, but it and its rule are hidden
    // together.
    if (w.materialsState) materials_->update(*w.materialsState);
    materialsRule_->setVisible(w.materialsState.has_value());
    materials_->setVisible(w.materialsState.has_value());
}

// Folds the fields that CardRow shows into one number, card after card, so a change in any card
// leads to a visit of the rows.
std::uint64_t DashboardPage::DayPanel::signatureOf(const std::vector<CardState>& cards) {
    std::uint64_t h = 1469598103934665603ULL;
    // Exclusive or, then multiply, as in FNV-1a: each value is stirred into all that came before,
    // so the order of the values counts as well.
    const auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ULL; };
    for (const CardState& c : cards) {
        mix(static_cast<std::uint64_t>(c.status));
        mix(static_cast<std::uint64_t>(c.files));
        mix(static_cast<std::uint64_t>(c.filesDone));
        mix(static_cast<std::uint64_t>(c.bytes));
        mix(static_cast<std::uint64_t>(c.doneBytes));
        mix(static_cast<std::uint64_t>(c.totalBytes));
        // Keeps the rate to a sixteenth: 2.5 gives 40, and 2.51 gives 40.16, cut to 40, so such a
        // small change alone does not count.
        mix(static_cast<std::uint64_t>(c.rate * 16));
        // The count goes in ahead of the problems, so the end of one card's list cannot be taken
        // for the start of the next values.
        mix(c.problems.size());
        for (const CardProblem& p : c.problems)
            mix(std::hash<std::string>{}(p.path) ^ std::hash<std::string>{}(p.kind));
        // The added 1 keeps an error whose hash is 0 apart from no error, which mixes in 0.
        mix(c.error ? std::hash<std::string>{}(*c.error) + 1 : 0);
        // Two flags in one value: pending alone gives 1, stopped alone 2, both 3.
        mix((c.reportPending ? 1u : 0u) | (c.stopped ? 2u : 0u));
        mix(static_cast<std::uint64_t>(c.stalledFor));
    }
    return h;
}

// Adds rows for new cards and updates those that exist. The map is sorted by name and serves only
// for the lookup; the order on screen is the order in which rows were added to the layout.
void DashboardPage::DayPanel::updateRows(const std::vector<CardState>& cards) {
    // Cards keep the order of their first mention, so new ones only ever come at the end.
    for (std::size_t i = 0; i < cards.size(); ++i) {
        auto found = rows_.find(cards[i].card);
        if (found == rows_.end()) {
            // A rule goes before each row but the first, so three cards get two rules.
            if (!rows_.empty()) cards_->addWidget(divider(this));
            auto* row = new CardRow(cards[i].card, this);
            cards_->addWidget(row);
            found = rows_.emplace(cards[i].card, row).first;
        }
        // The cast holds because this method is the only place that fills rows_, and it puts in
        // nothing but CardRow. The rows are children of the panel, which deletes them.
        static_cast<CardRow*>(found->second)->update(cards[i]);
    }
}

}  // namespace qz::app
