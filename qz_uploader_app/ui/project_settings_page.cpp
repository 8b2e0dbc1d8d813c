/*
 * Builds a form of labelled rows in two panels and keeps it in step with the shared Settings
 * object, in both directions. An operator's change goes from the control's signal through save(),
 * directly or by way of saveBandwidth(), into Settings; refresh() carries stored values back to
 * the check box and the combo boxes. Labels are created empty and get their words from
 * retranslate(), which finds combo entries by position. The two text fields are loaded once, in
 * the constructor, and refresh() leaves them alone.
 */
#include "qz_uploader_app/ui/project_settings_page.hpp"

#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "qz_uploader_app/ui/window.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qz::app {
namespace {

constexpr int kColumnWidth = 640;
// The stored values of the verification setting, in the order of the box's entries. retranslate()
// names the entries by index, so reordering this list or adding to it means changing the texts
// there as well.
const char* const kModes[] = {"trust", "deferred", "full"};

QFrame* rule(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setProperty("kind", QStringLiteral("rule"));
    line->setFixedHeight(1);
    return line;
}

//! One settings row: the label on the left, the control on the right, a rule below unless last.
QWidget* row(QLabel*& label, QWidget* control, bool last, QWidget** ruleOut, QVBoxLayout* into, QWidget* parent) {
    // The label is created without text and handed back through the reference for retranslate() to
    // fill. The returned box lets the caller hide the whole row, and ruleOut, which may be null,
    // the line below it alone.
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 10, 0, 10);
    label = roleLabel(TextRole::body, {}, box);
    line->addWidget(label, 1);
    control->setParent(box);
    line->addWidget(control);
    layout->addLayout(line);
    QFrame* below = rule(box);
    below->setVisible(!last);
    layout->addWidget(below);
    if (ruleOut) *ruleOut = below;
    into->addWidget(box);
    return box;
}

//! Selects the entry holding `value`, or none when the stored value is not among the choices
//! (it stays stored until the operator picks one).
void select(QComboBox* box, const QVariant& value) {
    // findData() gives -1 for a value not in the list, and setCurrentIndex(-1) leaves the box with
    // nothing selected: a stored limit of 75 Mbps shows as blank, not as 50 or 100.
    const int at = box->findData(value);
    if (box->currentIndex() != at) box->setCurrentIndex(at);
}

}  // namespace

ProjectSettingsPage::ProjectSettingsPage(Services& services, QWidget* parent) : View(parent), services_(services) {
    setObjectName(QStringLiteral("page.projectSettings"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(20, 12, 28, 12);
    back_ = new BarButton("settings.back", "text", "back", this);
    bar->addWidget(back_);
    bar->addStretch();
    project_ = roleLabel(TextRole::smallBody, {}, this);
    project_->setObjectName(QStringLiteral("settings.project"));
    project_->setWordWrap(false);
    bar->addWidget(project_);
    outer->addLayout(bar);
    outer->addWidget(rule(this));

    const auto [scroll, column, layout] = centredColumn(this, QStringLiteral("settings.scroll"), kColumnWidth);
    outer->addWidget(scroll, 1);
    layout->setContentsMargins(0, 28, 0, 32);
    layout->setSpacing(10);
    title_ = roleLabel(TextRole::headline, {}, column);
    title_->setObjectName(QStringLiteral("settings.title"));
    layout->addWidget(title_);
    line_ = roleLabel(TextRole::smallBody, {}, column);
    layout->addWidget(line_);
    layout->addSpacing(8);

    auto* first = new QWidget;
    auto* firstLayout = new QVBoxLayout(first);
    firstLayout->setContentsMargins(0, 0, 0, 0);
    firstLayout->setSpacing(0);
    local_ = new QCheckBox;
    local_->setObjectName(QStringLiteral("settings.local"));
    row(localLabel_, local_, false, &localRule_, firstLayout, first);
    verify_ = new QComboBox;
    verify_->setObjectName(QStringLiteral("settings.verify"));
    for (const char* mode : kModes) verify_->addItem(QString(), QLatin1String(mode));
    verifyRow_ = row(verifyLabel_, verify_, false, &verifyRule_, firstLayout, first);
    prefix_ = new QLineEdit;
    prefix_->setObjectName(QStringLiteral("settings.prefix"));
    prefix_->setFont(roleFont(TextRole::mono));
    prefix_->setPlaceholderText(QStringLiteral("YTF_TAXI"));
    prefix_->setFixedWidth(220);
    prefixRow_ = row(prefixLabel_, prefix_, true, nullptr, firstLayout, first);
    layout->addWidget(new Panel(first, 18, column));

    auto* second = new QWidget;
    auto* secondLayout = new QVBoxLayout(second);
    secondLayout->setContentsMargins(0, 0, 0, 0);
    secondLayout->setSpacing(0);
    speed_ = new QComboBox;
    speed_->setObjectName(QStringLiteral("settings.speed"));
    // The limit itself travels as the entry's data, so the shown text is free to change. 0 means
    // no limit and gets an empty text here, because its words are translated.
    for (const int limit : kLimits)
        speed_->addItem(limit == 0 ? QString() : QStringLiteral("%1 Mbps").arg(limit), limit);
    row(speedLabel_, speed_, false, nullptr, secondLayout, second);
    count_ = new QComboBox;
    count_->setObjectName(QStringLiteral("settings.count"));
    for (const int count : kCounts) count_->addItem(QString::number(count), count);
    row(countLabel_, count_, false, nullptr, secondLayout, second);
    schedule_ = new QLineEdit;
    schedule_->setObjectName(QStringLiteral("settings.schedule"));
    schedule_->setFont(roleFont(TextRole::mono));
    schedule_->setFixedWidth(220);
    row(scheduleLabel_, schedule_, true, nullptr, secondLayout, second);
    layout->addWidget(new Panel(second, 18, column));
    layout->addStretch();

    Settings& settings = services_.settings;
    // Loaded once, before the signals are connected. If refresh() set these fields too, it could
    // replace text while it is being typed: saveBandwidth() stores the schedule trimmed, so a
    // space just typed at the end would vanish.
    prefix_->setText(QString::fromStdString(settings.diskPrefix));
    schedule_->setText(QString::fromStdString(settings.schedule));

    connect(back_, &QPushButton::clicked, this, [this] {
        if (services_.pages) services_.pages->pop();
    });
    // Only the operator's own changes save: clicked (not toggled), activated (not
    // currentIndexChanged), textEdited (not textChanged).
    connect(local_, &QCheckBox::clicked, this,
            [this](bool on) { save([&] { services_.settings.saveLocalMode(on); }); });
    connect(verify_, &QComboBox::activated, this, [this](int index) {
        const QString mode = verify_->itemData(index).toString();
        save([&] { services_.settings.saveLocalVerifyMode(mode.isEmpty() ? "trust" : mode.toStdString()); });
    });
    connect(prefix_, &QLineEdit::textEdited, this,
            [this](const QString& text) { save([&] { services_.settings.saveDiskPrefix(text.toStdString()); }); });
    connect(speed_, &QComboBox::activated, this, [this](int index) {
        const QVariant limit = speed_->itemData(index);
        // nullopt stands for "leave it as stored" and differs from 0, which is a real choice here:
        // no limit.
        saveBandwidth(std::nullopt, limit.isValid() ? limit.toInt() : 0);
    });
    connect(count_, &QComboBox::activated, this, [this](int index) {
        const QVariant count = count_->itemData(index);
        saveBandwidth(count.isValid() ? count.toInt() : 8, std::nullopt);
    });
    connect(schedule_, &QLineEdit::textEdited, this, [this] { saveBandwidth(std::nullopt, std::nullopt); });

    watch(services_.settings);
    watch(services_.locale);
    // Both calls write to the widgets without null checks, so they come after all of them exist.
    retranslate();
    refresh();
}

// The three values are stored in one call, so a change to one must bring the other two along. With
// 8 uploads stored, picking 100 Mbps saves 8, 100 and the schedule field's current text.
void ProjectSettingsPage::saveBandwidth(std::optional<int> concurrency, std::optional<int> limitMbps) {
    Settings& settings = services_.settings;
    save([&] {
        settings.saveBandwidth(concurrency.value_or(settings.concurrency), limitMbps.value_or(settings.limitMbps),
                               schedule_->text().trimmed().toStdString());
    });
}

// The changes made on this page pass through here. The callers' lambdas capture locals by
// reference, so the change has to run before this returns and must not be kept for later.
void ProjectSettingsPage::save(const std::function<void()>& change) {
    // A store that cannot keep the change is told on the snack; the settings keep it in memory
    // without telling their listeners, so the page shows it (the rows that follow from it) here.
    if (!saveSetting(services_.snack, change)) scheduleRefresh();
}

void ProjectSettingsPage::retranslate() {
    back_->setText(tr("Back to the day"));
    title_->setText(tr("Project settings"));
    line_->setText(tr("Decided once per project. Each change is saved as you make it."));
    localLabel_->setText(tr("Process the day on this computer instead of uploading it"));
    verifyLabel_->setText(tr("Card verification"));
    verify_->setItemText(0, tr("Trust the DATA"));
    verify_->setItemText(1, tr("In the background"));
    verify_->setItemText(2, tr("Before rendering"));
    prefixLabel_->setText(tr("Taxi disk name"));
    speedLabel_->setText(tr("Upload speed"));
    // Entry 0 is the 0 in kLimits, so that value has to stay first. The other entries keep the
    // text the constructor gave them.
    speed_->setItemText(0, tr("No limit"));
    countLabel_->setText(tr("Parallel uploads"));
    scheduleLabel_->setText(tr("Schedule"));
    schedule_->setPlaceholderText(tr("empty = always"));
}

void ProjectSettingsPage::refresh() {
    const Settings& settings = services_.settings;
    keepText(project_, QString::fromStdString(settings.projectName.value_or("")));
    if (local_->isChecked() != settings.localMode) local_->setChecked(settings.localMode);
    // Hiding a row takes its own rule with it, as the rule is a child of the row's box; only the
    // first row, which stays visible, needs its rule switched separately.
    verifyRow_->setVisible(settings.localMode);
    prefixRow_->setVisible(settings.localMode);
    // With local mode off the first row is the panel's last: no rule below it.
    localRule_->setVisible(settings.localMode);
    select(verify_, QString::fromStdString(settings.localVerifyMode));
    select(speed_, settings.limitMbps);
    select(count_, settings.concurrency);
}

}  // namespace qz::app
