/*
 * Shows clip names grouped by camera in a dialog and marks the ones that need a look. The rows are
 * kept by the dialog and flattened by the model into one list, each camera title followed by its
 * clips. The delegate paints that list from the model's roles and asks the dialog for the column
 * widths, so the clips line up across groups. The texts are built on request in the current
 * language, which is why a language change needs only new labels, a new minimum width and a
 * repaint. showNamesPreview() opens the dialog and waits on it.
 */
#include "qz_uploader_app/ui/names_preview.hpp"

#include "protocol/agent_protocol.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/view.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QListView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <map>

namespace qz::app {
namespace {

//! The first `n` characters (code points, never half of one).
QString firstChars(const QString& text, int n) {
    int end = 0;
    // A surrogate pair advances two units but counts once: with n = 2, a letter, an emoji and a
    // letter give end = 3, the first letter and the whole emoji. A high surrogate at the very end
    // advances by one, so end never passes the text.
    for (int count = 0; end < text.size() && count < n; ++count)
        end += text.at(end).isHighSurrogate() && end + 1 < text.size() ? 2 : 1;
    return text.left(end);
}

// ASCII digits only, whatever the locale; the bytes of a multi-byte UTF-8 character never match.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Ten characters of the monospace face and the gap after them.
constexpr int kClipWidth = 110;
// The space between the name and the clip.
constexpr int kNameGap = 16;
// The widest the list grows to fit every reason whole (the dialog's widest less its margins).
constexpr int kWidestList = 852;

NameColumns columnsFor(int rowWidth, int widestName) {
    // The name column takes at most half the row, so one long name can't push out the rest. A row
    // of 600 with a widest name of 200 gives 216, 110 and 274; a row of 200 with a widest name of
    // 300 gives 100, 110 and 0, the negative remainder being clamped.
    const int name = std::min(widestName + kNameGap, rowWidth / 2);
    return {name, kClipWidth, std::max(0, rowWidth - name - kClipWidth)};
}

//! Paints a group title in the eyebrow's style or a clip's three columns, each cut to its width.
class RowDelegate : public QStyledItemDelegate {
public:
    RowDelegate(const NamesPreviewDialog& dialog, QObject* parent) : QStyledItemDelegate(parent), dialog_(dialog) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const bool group = index.data(NamesPreviewModel::KindRole).toInt() == NamesPreviewModel::Group;
        // A group row is taller by the space that paint() leaves above its title.
        return {option.rect.width(), group ? 34 : 24};
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        p->save();
        const QRect r = option.rect;
        if (index.data(NamesPreviewModel::KindRole).toInt() == NamesPreviewModel::Group) {
            QFont font = roleFont(TextRole::smallLabel);
            p->setFont(font);
            p->setPen(QColor::fromRgba(colours::muted));
            const QRect text = r.adjusted(0, 12, 0, 0);
            p->drawText(text, Qt::AlignLeft | Qt::AlignTop,
                        QFontMetrics(font).elidedText(index.data().toString().toUpper(), Qt::ElideRight, r.width()));
        } else {
            const QColor colour = QColor::fromRgba(index.data(NamesPreviewModel::ColourRole).toUInt());
            const QFont mono = roleFont(TextRole::mono);
            const QFontMetrics monoMetrics(mono);
            // Asked at each paint, so the columns follow the current row width.
            const NameColumns c = dialog_.columnsAt(r.width());
            // The gap is taken out of the name's own rectangle, so even a cut name stops 16 pixels
            // before the clip.
            QRect name(r.left(), r.top() + 3, std::max(0, c.name - kNameGap), r.height() - 3);
            QRect clip(r.left() + c.name, r.top() + 3, c.clip - 12, r.height() - 3);
            QRect reason(r.left() + c.name + c.clip, r.top() + 3, c.reason, r.height() - 3);
            p->setFont(mono);
            p->setPen(colour);
            p->drawText(name, Qt::AlignLeft | Qt::AlignTop,
                        monoMetrics.elidedText(index.data().toString(), Qt::ElideRight, name.width()));
            p->setPen(QColor::fromRgba(colours::muted));
            p->drawText(clip, Qt::AlignLeft | Qt::AlignTop,
                        monoMetrics.elidedText(index.data(NamesPreviewModel::ClipRole).toString(), Qt::ElideRight,
                                               clip.width()));
            const QFont body = roleFont(TextRole::smallBody);
            p->setFont(body);
            p->setPen(colour);
            p->drawText(reason, Qt::AlignLeft | Qt::AlignTop,
                        QFontMetrics(body).elidedText(index.data(NamesPreviewModel::ReasonRole).toString(),
                                                      Qt::ElideRight, reason.width()));
        }
        p->restore();
    }

private:
    const NamesPreviewDialog& dialog_;
};

}  // namespace

// --- Rows ---------------------------------------------------------------------------------------

NamePreviewRow NamePreviewRow::fromJson(const Json& json) {
    // Filled by position: clip, name, camera, status must stay in the order in which the struct
    // declares them.
    return {json::text(json, protocol::field::clip), json::text(json, protocol::field::name),
            json::text(json, protocol::field::camera), takeStatusFrom(json::text(json, protocol::field::status))};
}

bool NamePreviewRow::collided() const {
    // A name that carries its own clip after an underscore, as in "ESC04_T02_A001C003" for clip
    // "A001C003". A name equal to the clip doesn't count here.
    return name != clip && name.find("_" + clip) != std::string::npos;
}

bool NamePreviewRow::offPattern() const {
    // True for "ESC" and exactly one digit: "ESC4" and "ESC4_T01" match, "ESC04" doesn't. The size
    // test comes first because name[3] is read after it, and name[4] is read only when the name is
    // longer than four.
    return name.size() >= 4 && name.compare(0, 3, "ESC") == 0 && isDigit(name[3]) &&
           (name.size() == 4 || !isDigit(name[4]));
}

std::vector<std::pair<std::string, std::vector<NamePreviewRow>>> groupByCamera(
    const std::vector<NamePreviewRow>& rows) {
    std::map<std::string, std::vector<NamePreviewRow>> groups;  // byte order, "" first
    // Within a camera the clips keep the order in which they came.
    for (const auto& row : rows) groups[row.camera].push_back(row);
    return {groups.begin(), groups.end()};
}

// --- Model --------------------------------------------------------------------------------------

NamesPreviewModel::NamesPreviewModel(const std::vector<NamePreviewRow>& rows, QObject* parent)
    : QAbstractListModel(parent) {
    // Rows of cameras A, B, A become five items: title A with count 2, its two clips, title B with
    // count 1, its clip.
    for (const auto& [camera, clips] : groupByCamera(rows)) {
        items_.push_back({Group, camera, static_cast<int>(clips.size()), {}});
        for (const auto& row : clips) items_.push_back({Clip, camera, 0, row});
    }
}

int NamesPreviewModel::rowCount(const QModelIndex& parent) const {
    // The list is flat, so an item has no children.
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant NamesPreviewModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(items_.size())) return {};
    const Item& item = items_[static_cast<std::size_t>(index.row())];
    // The kind is tested first because a group's row is only an empty placeholder.
    const bool look = item.kind == Clip && item.row.needsLook();
    switch (role) {
        case Qt::DisplayRole:
            return item.kind == Group ? NamesPreviewDialog::groupTitle(item.camera, item.count) : q(item.row.name);
        case KindRole: return static_cast<int>(item.kind);
        case ClipRole: return item.kind == Clip ? firstChars(q(item.row.clip), 10) : QString();
        case ReasonRole: return item.kind == Clip ? NamesPreviewDialog::reasonOf(item.row) : QString();
        case Qt::ToolTipRole: {
            // The whole reason, for a row too narrow to show it.
            const QString reason = item.kind == Clip ? NamesPreviewDialog::reasonOf(item.row) : QString();
            // An invalid QVariant, rather than an empty string, tells the view that there is no
            // tooltip.
            return reason.isEmpty() ? QVariant() : QVariant(reason);
        }
        // Sent as a plain uint, which the delegate turns back with toUInt().
        case ColourRole: return static_cast<uint>(look ? colours::amber : colours::text);
        default: return {};
    }
}

// --- Dialog -------------------------------------------------------------------------------------

QString NamesPreviewDialog::reasonOf(const NamePreviewRow& row) {
    // The first match wins, so a row shows one reason even if several hold: "ESC4_T01_A001C003"
    // for clip "A001C003" is reported as a collision, not for its single digit. The result is
    // empty when none applies.
    if (row.unnamed()) return tr("No scene or take: delivered with the camera file name");
    if (row.collided()) return tr("Another clip has the same scene, take and camera");
    if (row.offPattern()) return tr("Scene written with one digit");
    if (row.status == TakeStatus::undecided) return tr("Scene and take to decide in Check slates");
    return {};
}

QString NamesPreviewDialog::titleOf(std::size_t rows) {
    return tr("%1 clips, as they will be delivered").arg(rows);
}

std::pair<QString, QRgb> NamesPreviewDialog::summaryOf(const std::vector<NamePreviewRow>& rows) {
    const auto c =
        static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.needsLook(); }));
    // The singular has a sentence of its own, since its verb differs too, and not just the number.
    if (c == 0) return {tr("Every clip has a clean scene and take name."), colours::okGreen};
    return {
        c == 1 ? tr("1 clip needs a look before processing.") : tr("%1 clips need a look before processing.").arg(c),
        colours::amber};
}

QString NamesPreviewDialog::groupTitle(const std::string& camera, int count) {
    return tr("Camera %1 · %2").arg(q(camera)).arg(count);
}

NamesPreviewDialog::NamesPreviewDialog(std::vector<NamePreviewRow> rows, QWidget* parent)
    : Dialog(parent), rows_(std::move(rows)) {
    setMinimumWidth(640);
    setMaximumWidth(900);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);
    auto* header = new QHBoxLayout;
    title_ = roleLabel(TextRole::mediumTitle, {}, this);
    title_->setObjectName(QStringLiteral("names.title"));
    header->addWidget(title_, 1);
    auto* close = new QToolButton(this);
    close->setObjectName(QStringLiteral("names.close"));
    close->setIcon(QIcon(QStringLiteral(":/qz/assets/icons/cross.svg")));
    close->setAutoRaise(true);
    connect(close, &QToolButton::clicked, this, [this] { finish(0); });
    header->addWidget(close, 0, Qt::AlignTop);
    layout->addLayout(header);
    summary_ = roleLabel(TextRole::body, {}, this);
    summary_->setObjectName(QStringLiteral("names.summary"));
    layout->addWidget(summary_);
    list_ = new QListView(this);
    list_->setObjectName(QStringLiteral("names.list"));
    // Built from rows_, as the parameter has already been moved from. The list is the parent of
    // the model and the delegate, so both go with it.
    list_->setModel(new NamesPreviewModel(rows_, list_));
    list_->setItemDelegate(new RowDelegate(*this, list_));
    // Titles and clips differ in height, so the view must ask sizeHint() for each row.
    list_->setUniformItemSizes(false);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setMinimumHeight(420);
    list_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    layout->addWidget(list_, 1);
    const QFontMetrics mono(roleFont(TextRole::mono));
    // Measured once, because names don't change with the language.
    for (const auto& row : rows_) widestName_ = std::max(widestName_, mono.horizontalAdvance(q(row.name)));
    // Has to come last: it fills the labels created empty above and needs both list_ and the final
    // widestName_.
    retranslate();
}

NameColumns NamesPreviewDialog::columnsAt(int rowWidth) const {
    return columnsFor(rowWidth, widestName_);
}

void NamesPreviewDialog::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
        // The model sends no change signal for a new language, so the visible rows are repainted
        // to fetch their texts again.
        list_->viewport()->update();
    }
    Dialog::changeEvent(event);
}

void NamesPreviewDialog::retranslate() {
    keepText(title_, titleOf(rows_.size()));
    const auto [text, colour] = summaryOf(rows_);
    keepText(summary_, text);
    setTextColour(summary_, QColor::fromRgba(colour));
    // Wide enough for every reason of this language whole, as far as the dialog may grow.
    const QFontMetrics body(roleFont(TextRole::smallBody));
    int widestReason = 0;
    for (const auto& row : rows_) widestReason = std::max(widestReason, body.horizontalAdvance(reasonOf(row)));
    const int scrollBar = 12;
    // A widest name of 200 and a widest reason of 300 ask for 200 + 16 + 110 + 300 + 12 = 638. A
    // reason of 600 would ask for 938 and is held at 852; it is then cut in the row and whole in
    // the tooltip.
    list_->setMinimumWidth(std::min(kWidestList, widestName_ + kNameGap + kClipWidth + widestReason + scrollBar));
}

QCoro::Task<> showNamesPreview(DialogHost& host, std::vector<NamePreviewRow> rows) {
    // The rows are taken by value and moved into the dialog, so the caller needn't keep them
    // during the wait. What the dialog finishes with isn't passed on.
    auto opening = host.open(new NamesPreviewDialog(std::move(rows)));
    co_await opening;
}

}  // namespace qz::app
