/*
 * Builds the rows and texts with which the setup review tells what a day folder uploads and how
 * its sound matches its clips. Each panel keeps its state in members that set() replaces before
 * calling apply(); the constructor ends with the same apply(), and a language change runs it
 * again. apply() throws the old rows away and rebuilds them from static text functions, which work
 * from their arguments and the language in use and touch no widget. Long scan details go through
 * ClampedLabel, whose height and painting both come from shownLines(). The buttons only call the
 * functions given at construction, and new data reaches a panel only through set().
 */
#include "qz_uploader_app/ui/scan_precheck_panels.hpp"

#include "qz_uploader_app/l10n/app_localizations.hpp"
#include "qz_uploader_app/ui/review_panel.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/view.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace qz::app {
namespace {

QString sizeText(std::int64_t bytes) {
    return q(formatBytes(bytes));
}

//! The messages of the language the screens speak now (the translations set the default locale).
const AppLocalizations& currentMessages() {
    // Any language other than Spanish falls back to English, so a new screen language has to be
    // added here too.
    return AppLocalizations::lookup(QLocale().language() == QLocale::Spanish ? "es" : "en");
}

// Part after the last slash: "luts/day1/show.cube" gives "show.cube", and a path without a slash
// comes back whole.
std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Without a slash, find() gives npos and substr() returns the whole path, so a file lying directly
// in the scanned folder stands for itself.
std::string firstComponent(const std::string& path) {
    return path.substr(0, path.find('/'));
}

// Names every clip, in its short form; unlike namesList() there is no cut after six.
QString joinedShort(const std::vector<std::string>& clips) {
    QStringList out;
    for (const auto& clip : clips) out << PrecheckPanel::shortName(clip);
    return out.join(QStringLiteral(", "));
}

QString joinedNames(const std::vector<std::string>& names) {
    QStringList out;
    for (const auto& name : names) out << q(name);
    return out.join(QStringLiteral(", "));
}

//! How the likely pairs were matched: by the camera's clock, else by order.
bool byClock(const DayPrecheck& p) {
    // Only the first pair is read and stands for the whole list. An empty list gives false, which
    // reads as "order", so the callers test for pairs before they name the method.
    return !p.pairs.empty() && p.pairs.front().how == "clock";
}

// The object name must be set before this call, because the selector is built from it. The
// selector also keeps the border off the children: QLabel is a QFrame, so a plain "QFrame" rule
// would box each label as well.
void setBox(QFrame* frame) {
    frame->setStyleSheet(
        QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 12px; }")
            .arg(frame->objectName(), cssColour(qRgba(0x05, 0x15, 0x18, 0x8C)), cssColour(colours::hairline)));
}

void clearLayout(QVBoxLayout* layout) {
    // Gone at once, so that nothing finds the rows of the last state.
    while (QLayoutItem* item = layout->takeAt(0)) {
        // takeAt() hands the item over, and a layout item does not own its widget, so both are
        // deleted. Rows must therefore be added as one widget each: for a nested layout widget()
        // is null and the labels inside it would stay on the panel.
        delete item->widget();
        delete item;
    }
}

QLabel* monoLabel(const QString& text, QRgb colour, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    label->setFont(roleFont(TextRole::mono));
    // fromRgba() keeps the alpha of the colour; the QColor constructor that takes a QRgb would
    // drop it.
    setTextColour(label, QColor::fromRgba(colour));
    return label;
}

}  // namespace

// --- ClampedLabel --------------------------------------------------------------------------------

ClampedLabel::ClampedLabel(int maxLines, QWidget* parent) : QWidget(parent), maxLines_(maxLines) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The height depends on the width, since a narrower label wraps to more lines, up to
    // maxLines_.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ClampedLabel::setText(const QString& text) {
    // Setting the same text again costs no new layout or repaint.
    if (text == text_) return;
    text_ = text;
    // A new text can need another number of lines, so the parent layout has to ask for the size
    // again; update() alone would repaint in the old height.
    updateGeometry();
    update();
}

// Wraps the text with QTextLayout and returns the lines as strings. heightForWidth() counts them
// and paintEvent() draws them, so both must keep using this function or the text would no longer
// fit the height reserved for it. Empty text or a width of zero or less gives no lines.
QStringList ClampedLabel::shownLines(int width) const {
    QStringList lines;
    if (text_.isEmpty() || width <= 0) return lines;
    const QFontMetricsF metrics(font());
    QTextLayout layout(text_, font());
    QTextOption option;
    // Breaks between words where it can and inside a word where it must, so a long file name
    // without spaces still wraps instead of running out of the label.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // With maxLines_ at 2, the first pass stores a wrapped line; on the second, size() is 1,
        // so everything from that line's start is elided into one string and the loop ends. Text
        // that fits in that last line comes back without an ellipsis.
        if (lines.size() == maxLines_ - 1) {
            // The last line takes the rest of the text, cut to fit.
            const QString rest = text_.mid(line.textStart());
            // simplified() turns line breaks and runs of spaces into single spaces, because the
            // rest of the text is drawn as one line.
            lines << metrics.elidedText(rest.simplified(), Qt::ElideRight, width);
            break;
        }
        // The wrapped line still carries the space it was broken at; trimmed() drops it.
        lines << text_.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

int ClampedLabel::heightForWidth(int width) const {
    // Counts at least one line, so a label without text keeps the height of one line.
    const int n = std::max<int>(1, static_cast<int>(shownLines(width).size()));
    return n * QFontMetrics(font()).lineSpacing();
}

QSize ClampedLabel::sizeHint() const {
    // Asks for the text on one line plus 2 pixels of slack, but at most 420: a text 100 pixels
    // wide asks for 102, one of 600 asks for 420 and the height of its wrapped lines.
    const int width = std::min(QFontMetrics(font()).horizontalAdvance(text_) + 2, 420);
    return {width, heightForWidth(std::max(width, 1))};
}

QSize ClampedLabel::minimumSizeHint() const {
    return {40, QFontMetrics(font()).lineSpacing()};
}

void ClampedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.setFont(font());
    const int spacing = QFontMetrics(font()).lineSpacing();
    const int ascent = QFontMetrics(font()).ascent();
    // drawText() takes the baseline, not the top, so the first line starts one ascent down and
    // each next one a line spacing lower.
    int y = ascent;
    for (const auto& line : shownLines(width())) {
        p.drawText(0, y, line);
        y += spacing;
    }
}

// --- Names --------------------------------------------------------------------------------------

QString namesList(const std::vector<std::string>& names) {
    QStringList shown;
    for (std::size_t i = 0; i < names.size() && i < 6; ++i) shown << q(names[i]);
    QString out = shown.join(QStringLiteral(", "));
    // size() is unsigned, so the subtraction has to stay behind the check for more than six names.
    if (names.size() > 6) out += QStringLiteral(" +") + QString::number(names.size() - 6);
    return out;
}

// --- DayScanPanel --------------------------------------------------------------------------------

std::vector<DayScanPanel::Line> DayScanPanel::linesOf(const DayScan& scan) {
    // The cards and sound lines are there for every scan, in red when cards or sound are missing;
    // LUTs, CDLs, metadata and ignored files get a line only when they have files. The order of
    // the push_back calls is the order on screen.
    std::vector<Line> lines;
    const auto cards = scan.cameraCards();
    if (!cards.empty()) {
        std::vector<std::string> names;
        for (const auto& c : cards) names.push_back(c.name);
        lines.push_back({"cards", tr("Cards"),
                         QString::number(cards.size()) + QStringLiteral(" · ") + sizeText(scan.cardsBytes()),
                         colours::okGreen, namesList(names)});
    } else {
        lines.push_back({"cards", tr("Cards"), tr("none found"), colours::errorRed,
                         tr("Is this the day folder? Cards are the folders with an MHL.")});
    }

    const auto rolls = scan.soundRolls();
    const ScanGroup sound = scan.group("sound");
    // The colour follows scan.hasSound, while the value and detail are chosen below from the rolls
    // and the loose files.
    Line soundLine{"sound", tr("Sound"), {}, scan.hasSound ? colours::okGreen : colours::errorRed, {}};
    if (!rolls.empty()) {
        // The size covers the rolls and the sound group together, but the count is of rolls alone:
        // two rolls of 10 GB beside 1 GB in the group read as 2 rolls with the size of 21 GB.
        std::int64_t bytes = sound.bytes;
        for (const auto& r : rolls) bytes += r.bytes;
        const auto n = static_cast<int>(rolls.size());
        soundLine.value = (n == 1 ? tr("1 roll") : tr("%1 rolls").arg(n)) + QStringLiteral(" · ") + sizeText(bytes);
        soundLine.detail = tr("verified against its MHL");
    } else if (sound.count() > 0) {
        // Reached only without rolls, so the files of the sound group are counted one by one.
        const auto n = static_cast<int>(sound.count());
        soundLine.value =
            (n == 1 ? tr("1 file") : tr("%1 files").arg(n)) + QStringLiteral(" · ") + sizeText(sound.bytes);
        soundLine.detail = tr("no MHL: uploaded as day materials");
    } else {
        soundLine.value = tr("not found");
        soundLine.detail =
            tr("The executive dailies would be silent. Drop the sound roll in the day folder; it uploads "
               "on its own.");
    }
    lines.push_back(soundLine);

    // The key serves twice: it picks the scan's group and becomes the line's key, from which
    // apply() makes the row's object name. The table is built on each call, so the translated
    // label follows the language.
    const std::pair<const char*, QString> kinds[] = {
        {"lut", QStringLiteral("LUTs")}, {"cdl", QStringLiteral("CDLs")}, {"metadata", tr("Metadata")}};
    for (const auto& [key, label] : kinds) {
        const ScanGroup group = scan.group(key);
        if (group.count() == 0) continue;
        std::vector<std::string> names;
        for (const auto& f : group.files) names.push_back(baseName(f));
        lines.push_back({key, label, QString::number(group.count()) + QStringLiteral(" · ") + sizeText(group.bytes),
                         colours::accentCyan, namesList(names)});
    }

    const ScanGroup ignored = scan.ignored();
    if (ignored.count() > 0) {
        // The set drops duplicates and sorts: "tmp/a.txt", "tmp/b.txt" and "old/c.txt" give "old,
        // tmp". The count and size in the line still cover each file.
        std::set<std::string> folders;
        for (const auto& f : ignored.files) folders.insert(firstComponent(f));
        lines.push_back({"ignored", tr("Ignored"),
                         QString::number(ignored.count()) + QStringLiteral(" · ") + sizeText(ignored.bytes),
                         colours::muted, tr("stays on the disk: %1").arg(namesList({folders.begin(), folders.end()}))});
    }
    return lines;
}

QString DayScanPanel::totalOf(const DayScan& scan) {
    return tr("Total %1. Cards are verified against their MHL; sound without MHL, LUTs, CDLs and metadata travel "
              "next to them so the dailies node can use them.")
        .arg(sizeText(scan.totalBytes()));
}

DayScanPanel::DayScanPanel(std::function<void()> rescan, QWidget* parent) : QFrame(parent), rescan_(std::move(rescan)) {
    // Named first, since setBox() reads the object name.
    setObjectName(QStringLiteral("scanPanel"));
    setBox(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 14);
    column->setSpacing(8);
    auto* header = new QHBoxLayout;
    title_ = new Eyebrow({}, this);
    header->addWidget(title_);
    header->addStretch();
    rescanButton_ = new BusyButton(this);
    rescanButton_->setObjectName(QStringLiteral("scan.rescan"));
    rescanButton_->setProperty("kind", QStringLiteral("text"));
    rescanButton_->setIcon(kitIcon("refresh"));
    connect(rescanButton_, &QPushButton::clicked, this, [this] {
        if (rescan_) rescan_();
    });
    header->addWidget(rescanButton_);
    column->addLayout(header);
    lines_ = new QVBoxLayout;
    lines_->setSpacing(6);
    column->addLayout(lines_);
    total_ = roleLabel(TextRole::smallBody, {}, this);
    total_->setObjectName(QStringLiteral("scan.total"));
    column->addWidget(total_);
    // Must come last: apply() uses the title, button, row layout and total created above. It shows
    // a default DayScan until the first set().
    apply();
}

// While a rescan runs, the caller can pass the scan it already has with rescanning true: the lines
// stay and only the button turns busy.
void DayScanPanel::set(DayScan scan, bool rescanning) {
    scan_ = std::move(scan);
    rescanning_ = rescanning;
    apply();
}

void DayScanPanel::changeEvent(QEvent* event) {
    // Change events also come for fonts, styles and palettes; only a language change needs the
    // texts built again.
    if (event->type() == QEvent::LanguageChange) apply();
    QFrame::changeEvent(event);
}

void DayScanPanel::apply() {
    title_->setEyebrowText(tr("What will upload"));
    rescanButton_->setLabel(tr("Rescan"));
    rescanButton_->setBusy(rescanning_);
    // Without this, each set() and each language change would add a second set of rows under the
    // first. The rescan button lies outside this layout, so a click that leads back here does not
    // delete its own sender.
    clearLayout(lines_);
    for (const auto& line : linesOf(scan_)) {
        auto* row = new QWidget(this);
        row->setObjectName(QStringLiteral("scan.line.") + q(line.key));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(12);
        auto* label = monoLabel(line.label, line.colour, row);
        label->setObjectName(QStringLiteral("line.label"));
        // Each row has a layout of its own, so the fixed label width is what lines the values up
        // into a column.
        label->setFixedWidth(96);
        layout->addWidget(label, 0, Qt::AlignTop);
        auto* value = monoLabel(line.value, line.colour, row);
        value->setObjectName(QStringLiteral("line.value"));
        value->setMinimumWidth(150);
        layout->addWidget(value, 0, Qt::AlignTop);
        auto* detail = new ClampedLabel(2, row);
        detail->setObjectName(QStringLiteral("line.detail"));
        detail->setFont(roleFont(TextRole::smallBody));
        setTextColour(detail, QColor::fromRgba(colours::muted));
        detail->setText(line.detail);
        layout->addWidget(detail, 1);
        lines_->addWidget(row);
    }
    keepText(total_, totalOf(scan_));
}

// --- PrecheckPanel -------------------------------------------------------------------------------

PrecheckPanel::Status PrecheckPanel::statusOf(const PrecheckShown& shown) {
    // The order of the tests is the priority: a running check hides an earlier error or result,
    // and an error hides an earlier result.
    if (shown.loading) return {tr("Checking sound against camera…"), colours::muted};
    if (shown.error) return {tr("Could not check: %1").arg(q(*shown.error)), colours::amber};
    if (!shown.precheck) return {tr("Not checked yet"), colours::muted};
    const DayPrecheck& p = *shown.precheck;
    // Tested before ok, so a day without WAVs gets its own message and not a count of clips
    // without sound.
    if (p.wavs == 0) return {tr("No sound files in the day folder"), colours::amber};
    // Two kinds of failure: when the slates must be measured, the number is that of the likely
    // pairs; otherwise it is that of the uncovered clips. With 3 uncovered and 2 partial, the
    // second reads "3 clips without sound · 2 partial".
    if (!p.ok && p.needsSlateMeasure) {
        const auto n = static_cast<int>(p.pairs.size());
        return {n == 1 ? tr("1 clip has sound that does not match by timecode")
                       : tr("%1 clips have sound that does not match by timecode").arg(n),
                colours::amber};
    }
    if (!p.ok) {
        const auto n = static_cast<int>(p.uncovered.size());
        const QString partial = QString::number(p.partial);
        return {n == 1 ? tr("1 clip without sound · %1 partial").arg(partial)
                       : tr("%1 clips without sound · %2 partial").arg(n).arg(partial),
                colours::amber};
    }
    return {tr("%1 of %2 clips match their sound by timecode").arg(p.full).arg(p.clips), colours::okGreen};
}

std::vector<std::pair<QString, QString>> PrecheckPanel::detailsOf(const DayPrecheck& p) {
    std::vector<std::pair<QString, QString>> rows;
    // This row is given for every result, zeros included; the rows below appear only when their
    // list has entries.
    rows.emplace_back(tr("By timecode"), tr("%1 complete · %2 partial · %3 without sound · %4 WAV unused")
                                             .arg(p.full)
                                             .arg(p.partial)
                                             .arg(p.uncovered.size())
                                             .arg(p.wavUnused.size()));
    if (!p.pairs.empty()) {
        QStringList pairs;
        for (const auto& pair : p.pairs) pairs << shortName(pair.clip) + QStringLiteral(" ↔ ") + q(pair.wav);
        const QString how = byClock(p) ? tr("camera clock") : tr("order");
        // arg() applies only to the translated ending, before the strings are joined, so a percent
        // sign in a clip or WAV name is never taken for a placeholder.
        rows.emplace_back(tr("Likely pairs"), pairs.join(QStringLiteral(", ")) +
                                                  tr(" (by %1; the slate must be measured to sync them)").arg(how));
    }
    if (!p.unpairedClips.empty()) rows.emplace_back(tr("No sound"), joinedShort(p.unpairedClips));
    if (!p.unpairedWavs.empty()) rows.emplace_back(tr("WAV without clip"), joinedNames(p.unpairedWavs));
    return rows;
}

std::vector<QString> PrecheckPanel::warningsOf(const DayPrecheck& p, const AppLocalizations& messages) {
    // In the language of the messages given, whatever the translator in use.
    const std::string code = messages.localeName().toStdString();
    // The English source is the lookup key, under the same context that tr() uses in this class.
    // Changing a text here or renaming the class loses its translation until the catalogue
    // follows.
    const auto text = [&code](const char* source) { return translated("qz::app::PrecheckPanel", source, code); };
    std::vector<QString> out;
    if (p.wavs == 0) out.push_back(text("The day has no sound WAV files."));
    const auto off = static_cast<std::int64_t>(p.tcOffClock.size());
    // Also guards front() and back() below, which need a list that is not empty.
    if (off >= 1) {
        // The whole-day text needs both cameraTcIsClock equal to false and all clips in the list.
        // With 10 clips, 3 off the clock give the partial warning, which names the first and last
        // of them; 10 off with the flag false give the whole-day one.
        if (p.cameraTcIsClock != false || off < p.clips)
            out.push_back(messages.precheckWarnTcPartial(static_cast<int>(off), shortName(p.tcOffClock.front()),
                                                         shortName(p.tcOffClock.back())));
        else
            out.push_back(
                text("The camera timecode is not time of day on the whole day (it differs from the camera "
                     "clock): syncing by timecode will not work."));
    }
    if (!p.pairs.empty()) {
        const auto n = static_cast<int>(p.pairs.size());
        const QString how = byClock(p) ? text("camera clock") : text("order");
        out.push_back(n == 1 ? text("1 clip without a WAV by timecode has a likely match by %1: the slate must be "
                                    "measured to sync it.")
                                   .arg(how)
                             : text("%1 clips without a WAV by timecode have a likely match by %2: the slate must be "
                                    "measured to sync them.")
                                   .arg(QString::number(n), how));
    }
    // Without any WAV the first warning already covers the day, and "no WAV nearby" for each clip
    // would only repeat it.
    if (!p.unpairedClips.empty() && p.wavs >= 1) {
        const auto n = static_cast<int>(p.unpairedClips.size());
        out.push_back(n == 1 ? text("1 clip with no WAV nearby: probably no production sound (false start, MOS, the "
                                    "sound mixer did not record).")
                             : text("%1 clips with no WAV nearby: probably no production sound (false start, MOS, the "
                                    "sound mixer did not record).")
                                   .arg(n));
    }
    return out;
}

QString PrecheckPanel::adviceOf(const DayPrecheck& p, std::optional<int> syncRules, std::optional<int> measured) {
    // No value means the slates were not checked, so the advice rests on the timecode result
    // alone; measured is read only once syncRules has a value.
    if (!syncRules) {
        if (p.needsSlateMeasure)
            return tr(
                "Processing now would sync by timecode and those clips would come out silent. Check the slates "
                "to mark where they close; the day is then processed already corrected.");
        return tr(
            "Timecode matches. Checking the slates confirms the sync on the picture before rendering (a few "
            "minutes); clips without sound come out silent, as MOS and off-speed takes should.");
    }
    // No correction because no clip was measured says nothing of the sync.
    if (*syncRules == 0 && measured == 0)
        return tr(
            "Slates not measured: no clip could be measured, so the sync is not checked. Process the day as it is "
            "or check the slates again.");
    // Reached with a measured count above zero, and also with an unknown one, because an empty
    // optional does not equal 0. So 0 corrections with 0 measured is "not measured", while 0
    // corrections with 5 measured, or with no count, is "in sync".
    if (*syncRules == 0) return tr("Slates checked: everything in sync. Process the day as it is.");
    if (*syncRules == 1)
        return tr("Slates checked: 1 sync correction ready; the node applies it when it processes the day.");
    return tr("Slates checked: %1 sync corrections ready; the node applies them when it processes the day.")
        .arg(*syncRules);
}

PrecheckPanel::PrecheckPanel(PrecheckActions actions, QWidget* parent) : QFrame(parent), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("precheckPanel"));
    setBox(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 14);
    column->setSpacing(8);
    auto* header = new QHBoxLayout;
    title_ = new Eyebrow({}, this);
    header->addWidget(title_);
    header->addStretch();
    rerunButton_ = new BusyButton(this);
    rerunButton_->setObjectName(QStringLiteral("precheck.rerun"));
    rerunButton_->setProperty("kind", QStringLiteral("text"));
    rerunButton_->setIcon(kitIcon("refresh"));
    connect(rerunButton_, &QPushButton::clicked, this, [this] {
        if (actions_.rerun) actions_.rerun();
    });
    header->addWidget(rerunButton_);
    column->addLayout(header);

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    dot_ = new QLabel(QStringLiteral("●"), this);
    dot_->setObjectName(QStringLiteral("precheck.dot"));
    statusRow->addWidget(dot_, 0, Qt::AlignTop);
    status_ = plainLabel({}, this);
    status_->setObjectName(QStringLiteral("precheck.status"));
    status_->setFont(roleFont(TextRole::mono));
    status_->setWordWrap(true);
    statusRow->addWidget(status_, 1);
    column->addLayout(statusRow);

    // Holds all that needs a result, so apply() can hide it in one call and leave the title, the
    // rerun button and the status line in view.
    body_ = new QWidget(this);
    body_->setObjectName(QStringLiteral("precheck.body"));
    auto* body = new QVBoxLayout(body_);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(8);
    // The details and the warnings have layouts of their own, holding only rows, so clearing them
    // leaves the advice and the buttons below in place.
    details_ = new QVBoxLayout;
    details_->setSpacing(4);
    body->addLayout(details_);
    warnings_ = new QVBoxLayout;
    warnings_->setSpacing(4);
    body->addLayout(warnings_);
    advice_ = roleLabel(TextRole::smallBody, {}, body_);
    advice_->setObjectName(QStringLiteral("precheck.advice"));
    body->addWidget(advice_);
    buttons_ = new QWidget(body_);
    buttons_->setObjectName(QStringLiteral("precheck.buttons"));
    auto* buttons = new QHBoxLayout(buttons_);
    buttons->setContentsMargins(0, 4, 0, 0);
    buttons->setSpacing(8);
    // Makes one outlined button without a text, which apply() sets in the current language. The
    // click handler keeps its own copy of the function, so changing actions_ later would not
    // change what the button does.
    const auto button = [this, buttons](const char* name, const char* iconName, const std::function<void()>& run) {
        auto* b = new QPushButton(buttons_);
        b->setObjectName(QLatin1String(name));
        b->setProperty("kind", QStringLiteral("outlined"));
        b->setIcon(kitIcon(iconName));
        connect(b, &QPushButton::clicked, this, [run] {
            if (run) run();
        });
        // Decided once: a button whose function is empty stays hidden for the life of the panel,
        // since apply() only changes button texts.
        b->setVisible(static_cast<bool>(run));
        buttons->addWidget(b);
        return b;
    };
    slates_ = button("precheck.slates", "slate", actions_.checkSlates);
    names_ = button("precheck.names", "list", actions_.previewNames);
    agent_ = button("precheck.agent", "sparkle", actions_.assistant);
    buttons->addStretch();
    body->addWidget(buttons_);
    column->addWidget(body_);
    apply();
}

// Replaces the whole state, so a field left out is cleared: a set() without syncRules brings back
// the advice for slates not yet checked.
void PrecheckPanel::set(PrecheckShown shown) {
    shown_ = std::move(shown);
    apply();
}

void PrecheckPanel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) apply();
    QFrame::changeEvent(event);
}

void PrecheckPanel::apply() {
    title_->setEyebrowText(tr("Sync check"));
    rerunButton_->setLabel(tr("Check again"));
    rerunButton_->setBusy(shown_.loading);
    const Status status = statusOf(shown_);
    setTextColour(dot_, QColor::fromRgba(status.colour));
    setTextColour(status_, QColor::fromRgba(status.colour));
    keepText(status_, status.text);

    // An error does not count here: if a result comes with it, the status line tells the error and
    // the body still shows the result.
    const bool full = shown_.precheck && !shown_.loading;
    body_->setVisible(full);
    // Cleared before the early return, so rows of an earlier result do not linger in the hidden
    // body during a new check.
    clearLayout(details_);
    clearLayout(warnings_);
    if (!full) return;
    const DayPrecheck& p = *shown_.precheck;
    for (const auto& [label, value] : detailsOf(p)) {
        auto* row = new QWidget(body_);
        row->setObjectName(QStringLiteral("precheck.detail"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(12);
        auto* l = monoLabel(label, colours::muted, row);
        l->setObjectName(QStringLiteral("detail.label"));
        l->setFixedWidth(130);
        layout->addWidget(l, 0, Qt::AlignTop);
        auto* v = plainLabel(value, row);
        v->setObjectName(QStringLiteral("detail.value"));
        v->setWordWrap(true);
        // Lets the user select clip and WAV names with the mouse to copy them.
        v->setTextInteractionFlags(Qt::TextSelectableByMouse);
        setTextColour(v, QColor::fromRgba(colours::text));
        layout->addWidget(v, 1);
        details_->addWidget(row);
    }
    // The warnings take their language from the default QLocale, the other texts from the
    // installed translator. The locale must therefore be switched before the language change event
    // arrives, or the warnings stay in the old language.
    for (const auto& warning : warningsOf(p, currentMessages())) {
        auto* row = new QWidget(body_);
        row->setObjectName(QStringLiteral("precheck.warning"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        layout->addWidget(new FindingMarkIcon(FindingMark::warning, colours::amber, row), 0, Qt::AlignTop);
        auto* text = plainLabel(warning, row);
        text->setObjectName(QStringLiteral("warning.text"));
        text->setWordWrap(true);
        setTextColour(text, QColor::fromRgba(colours::amber));
        layout->addWidget(text, 1);
        warnings_->addWidget(row);
    }
    keepText(advice_, adviceOf(p, shown_.syncRules, shown_.slatesMeasured));
    // Hides the whole row, so without a slate check or without WAVs the names and agent buttons go
    // too, even if they have functions.
    buttons_->setVisible(static_cast<bool>(actions_.checkSlates) && p.wavs >= 1);
    // Uses the same test as adviceOf(): a stored number of corrections, even 0, means the slates
    // were checked once.
    slates_->setText(shown_.syncRules ? tr("Check slates again") : tr("Check slates"));
    names_->setText(tr("Preview names"));
    agent_->setText(tr("Ask the agent"));
}

}  // namespace qz::app
