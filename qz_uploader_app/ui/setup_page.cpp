#include "qz_uploader_app/ui/setup_page.hpp"

#include "qz_uploader_app/ui/agent_panel.hpp"
#include "qz_uploader_app/ui/choice_chips.hpp"
#include "qz_uploader_app/ui/dashboard_page.hpp"
#include "qz_uploader_app/ui/day_panels.hpp"
#include "qz_uploader_app/ui/language_menu.hpp"
#include "qz_uploader_app/ui/names_preview.hpp"
#include "qz_uploader_app/ui/project_settings_page.hpp"
#include "qz_uploader_app/ui/review_panel.hpp"
#include "qz_uploader_app/ui/slate_check_page.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/update_banner.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "qz_uploader_app/ui/window.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <regex>

namespace qz::app {
namespace {

constexpr int kColumnWidth = 760;

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

QPushButton* button(const char* name, const char* kind, const char* iconName, QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setObjectName(QLatin1String(name));
    if (kind) b->setProperty("kind", QLatin1String(kind));
    if (iconName) b->setIcon(kitIcon(iconName));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QProgressBar* thinBar(const char* name, QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QLatin1String(name));
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(4);
    return bar;
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
    return out;
}

std::string errorText(std::exception_ptr error) {
    return Outcome<int>{std::nullopt, error}.message();
}

struct RecipeChecks {
    std::size_t left = 0;
    std::vector<char> has;
    std::exception_ptr error;
    Completion<bool> all;
};

//! One project's recipe check into the shared answers; the last one to end completes them.
QCoro::Task<> checkRecipe(std::shared_ptr<VarnexApi> api, std::string id, std::shared_ptr<RecipeChecks> checks,
                          std::size_t i) {
    try {
        auto asking = api->hasRecipe(id);
        checks->has[i] = co_await asking;
    } catch (...) {
        if (!checks->error) checks->error = std::current_exception();
    }
    if (--checks->left == 0) checks->all.complete(true);
}

QString tx(const char* source) {
    return SetupPage::tr(source);
}

}  // namespace

// --- Rules ---------------------------------------------------------------------------------------

namespace setup_rules {

std::string nextDay(const std::vector<ShootDay>& days) {
    static const std::regex dayForm(R"(^DAY(\d+)(?:-([A-Za-z0-9]{1,12}))?$)");
    long long largest = 0;
    for (const ShootDay& d : days) {
        std::smatch m;
        std::string digits;
        if (std::regex_match(d.day, m, dayForm)) {
            digits = m[1].str();
        } else {
            for (const char c : d.day)
                if (c >= '0' && c <= '9') digits += c;
        }
        // Digits beyond what a day number can be are read as the largest one.
        long long n = 0;
        for (const char c : digits) n = std::min<long long>(n * 10 + (c - '0'), 1'000'000'000LL);
        largest = std::max(largest, n);
    }
    std::string number = std::to_string(largest + 1);
    if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
    return "DAY " + number;
}

std::string volumeName(const std::string& path, const std::vector<std::string>& roots) {
    for (std::string root : roots) {
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
            const std::string rest = path.substr(root.size() + 1);
            const auto slash = rest.find('/');
            const std::string first = rest.substr(0, slash);
            if (!first.empty()) return first;
        }
    }
    return path;
}

LocalStart localStart(const std::optional<LocalRunInfo>& previous, bool startOver, bool notifyProduction) {
    if (!previous || startOver) return {"process", false, true};
    LocalStart out;
    out.mode = previous->unfinished ? "resume" : "update";
    out.resume = true;
    out.notify = previous->unfinished && !previous->delivered ? true : notifyProduction;
    return out;
}

}  // namespace setup_rules

// --- Decision card -------------------------------------------------------------------------------

class SetupPage::DecisionCard : public QFrame {
public:
    DecisionCard(SetupPage& page, const std::string& clip, std::vector<Json> candidates,
                 const std::optional<Json>& pick, QWidget* parent)
        : QFrame(parent) {
        setObjectName(QStringLiteral("decision.") + q(clip));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(14, 12, 14, 12);
        layout->setSpacing(6);
        auto* head = new QHBoxLayout;
        auto* dot = new QLabel(this);
        dot->setFixedSize(8, 8);
        dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;")
                               .arg(cssColour(pick ? colours::okGreen : colours::amber)));
        head->addWidget(dot);
        auto* title = plainLabel(tx("%1 · scene and take to decide").arg(q(clip).left(10)), this);
        title->setObjectName(QStringLiteral("decision.title"));
        QFont semi = roleFont(TextRole::body);
        semi.setWeight(QFont::DemiBold);
        title->setFont(semi);
        head->addWidget(title, 1);
        layout->addLayout(head);
        const auto labelOf = [](const Json& c) {
            QString label = json::given(c, "scene") ? q(json::textOf(c["scene"])) : QString();
            const QString take = json::given(c, "take") ? q(json::textOf(c["take"])) : QString();
            if (!take.isEmpty()) label += QStringLiteral(" T") + take;
            if (json::flag(c, "mos")) label += QStringLiteral(" MOS");
            return label;
        };
        QStringList sources;
        for (const Json& c : candidates) sources << q(json::text(c, "source")) + QStringLiteral(": ") + labelOf(c);
        auto* line = plainLabel(sources.join(QStringLiteral(" · ")), this);
        line->setObjectName(QStringLiteral("decision.sources"));
        line->setWordWrap(true);
        setTextColour(line, QColor(colours::muted));
        layout->addWidget(line);
        auto* chips = new QWidget(this);
        auto* flow = new FlowLayout(chips, 8, 8);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const Json& c = candidates[i];
            const bool selected = pick && json::member(*pick, "scene") && json::member(c, "scene") &&
                                  (*pick)["scene"] == c["scene"] && json::member(*pick, "take") &&
                                  json::member(c, "take") && (*pick)["take"] == c["take"];
            auto* chip = choiceChip(labelOf(c), selected, chips);
            chip->setObjectName(QStringLiteral("decision.chip.%1").arg(i));
            const Json value = {{"scene", json::member(c, "scene") ? c["scene"] : Json(nullptr)},
                                {"take", json::member(c, "take") ? c["take"] : Json(nullptr)},
                                {"mos", json::flag(c, "mos")},
                                {"source", json::member(c, "source") ? c["source"] : Json(nullptr)}};
            connect(chip, &QPushButton::clicked, this, [&page, clip, value] { page.setDecisionPick(clip, value); });
            flow->addWidget(chip);
        }
        layout->addWidget(chips);
        if (pick) {
            auto* leave = button("decision.leave", "text", nullptr, this);
            leave->setText(tx("Leave as is"));
            connect(leave, &QPushButton::clicked, this, [&page, clip] { page.setDecisionPick(clip, std::nullopt); });
            layout->addWidget(leave, 0, Qt::AlignLeft);
        }
        setStyleSheet(
            QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 10px; }")
                .arg(objectName(), pick ? QStringLiteral("rgba(148, 220, 228, 0.35)") : cssColour(colours::amber)));
    }
};

// --- Page ----------------------------------------------------------------------------------------

SetupPage::SetupPage(Services& services, QWidget* parent) : View(parent), services_(services) {
    const Settings& settings = services_.settings;
    s_.projectId = settings.projectId && !settings.projectId->empty() ? settings.projectId : std::nullopt;
    s_.concurrency = settings.concurrency;
    s_.localMode = settings.localMode;
    s_.verifyMode = settings.localVerifyMode;
    s_.diskPrefix = settings.diskPrefix;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    buildTopBar(outer);

    const auto [scroll, column, layout] = centredColumn(this, QStringLiteral("setup.scroll"), kColumnWidth);
    outer->addWidget(scroll, 1);
    layout->setContentsMargins(0, 24, 0, 32);
    layout->setSpacing(12);

    title_ = roleLabel(TextRole::headline, {}, column);
    title_->setObjectName(QStringLiteral("setup.title"));
    layout->addWidget(title_);
    lead_ = roleLabel(TextRole::smallBody, {}, column);
    lead_->setObjectName(QStringLiteral("setup.lead"));
    layout->addWidget(lead_);
    steps_ = new QzSteps(0, column);
    steps_->setObjectName(QStringLiteral("setup.steps"));
    layout->addWidget(steps_);

    // The selection panel: project, day, folder.
    auto* selection = new QWidget;
    auto* sel = new QVBoxLayout(selection);
    sel->setContentsMargins(0, 0, 0, 0);
    sel->setSpacing(8);
    projectLabel_ = new Eyebrow({}, selection);
    sel->addWidget(projectLabel_);
    projectsLoading_ = thinBar("setup.projects.loading", selection);
    sel->addWidget(projectsLoading_);
    projectsErrorRow_ = new QWidget(selection);
    {
        auto* row = new QHBoxLayout(projectsErrorRow_);
        row->setContentsMargins(0, 0, 0, 0);
        projectsError_ = plainLabel({}, projectsErrorRow_);
        projectsError_->setObjectName(QStringLiteral("setup.projects.error"));
        projectsError_->setWordWrap(true);
        setTextColour(projectsError_, QColor(colours::errorRed));
        row->addWidget(projectsError_, 1);
        projectsRetry_ = button("setup.projects.retry", "text", nullptr, projectsErrorRow_);
        row->addWidget(projectsRetry_);
    }
    sel->addWidget(projectsErrorRow_);
    noProjects_ = roleLabel(TextRole::smallBody, {}, selection);
    noProjects_->setObjectName(QStringLiteral("setup.projects.none"));
    setTextColour(noProjects_, QColor(colours::amber));
    sel->addWidget(noProjects_);
    project_ = new QComboBox(selection);
    project_->setObjectName(QStringLiteral("setup.project"));
    sel->addWidget(project_);
    sel->addSpacing(8);

    dayLabel_ = new Eyebrow({}, selection);
    dayLabel_->setObjectName(QStringLiteral("setup.day.eyebrow"));
    sel->addWidget(dayLabel_);
    auto* dayRow = new QHBoxLayout;
    day_ = new QLineEdit(selection);
    day_->setObjectName(QStringLiteral("setup.day"));
    day_->setFont(roleFont(TextRole::mono));
    day_->setPlaceholderText(QStringLiteral("DAY 01"));
    day_->setFixedWidth(160);
    dayRow->addWidget(day_);
    daysLoading_ = thinBar("setup.days.loading", selection);
    daysLoading_->setFixedWidth(40);
    dayRow->addWidget(daysLoading_);
    units_ = new QWidget(selection);
    units_->setObjectName(QStringLiteral("setup.units"));
    unitsLayout_ = new FlowLayout(units_, 6, 6);
    dayRow->addWidget(units_, 1);
    // Without unit chips the field stays under its label, at the left.
    dayRow->addStretch();
    sel->addLayout(dayRow);
    dayError_ = plainLabel({}, selection);
    dayError_->setObjectName(QStringLiteral("setup.day.error"));
    setTextColour(dayError_, QColor(colours::errorRed));
    sel->addWidget(dayError_);
    dayLine_ = new QWidget(selection);
    {
        auto* row = new QHBoxLayout(dayLine_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        dayName_ = plainLabel({}, dayLine_);
        dayName_->setObjectName(QStringLiteral("setup.day.label"));
        setTextColour(dayName_, QColor(colours::accentCyan));
        row->addWidget(dayName_);
        dayChip_ = new StatusChip({}, colours::okGreen, dayLine_);
        dayChip_->setObjectName(QStringLiteral("setup.day.chip"));
        row->addWidget(dayChip_);
        dayNote_ = plainLabel({}, dayLine_);
        dayNote_->setObjectName(QStringLiteral("setup.day.note"));
        dayNote_->setWordWrap(true);
        setTextColour(dayNote_, QColor(colours::muted));
        row->addWidget(dayNote_, 1);
    }
    sel->addWidget(dayLine_);
    sel->addSpacing(8);

    folderLabel_ = new Eyebrow({}, selection);
    sel->addWidget(folderLabel_);
    diskNote_ = new QWidget(selection);
    diskNote_->setObjectName(QStringLiteral("setup.disk"));
    {
        auto* row = new QHBoxLayout(diskNote_);
        row->setContentsMargins(10, 6, 10, 6);
        diskIcon_ = new QLabel(diskNote_);
        diskIcon_->setFixedSize(18, 18);
        row->addWidget(diskIcon_);
        diskText_ = plainLabel({}, diskNote_);
        diskText_->setObjectName(QStringLiteral("setup.disk.text"));
        diskText_->setWordWrap(true);
        row->addWidget(diskText_, 1);
    }
    sel->addWidget(diskNote_);
    auto* folderRow = new QHBoxLayout;
    folder_ = new ElidedLabel(selection);
    folder_->setObjectName(QStringLiteral("setup.folder"));
    folder_->setFont(roleFont(TextRole::mono));
    folderRow->addWidget(folder_, 1);
    choose_ = button("setup.choose", "outlined", "folder", selection);
    folderRow->addWidget(choose_);
    sel->addLayout(folderRow);
    folderHelp_ = roleLabel(TextRole::smallBody, {}, selection);
    setTextColour(folderHelp_, QColor(colours::dim));
    sel->addWidget(folderHelp_);
    layout->addWidget(new Panel(selection, 22, column));

    // The review section.
    auto* reviewBody = new QWidget;
    auto* rev = new QVBoxLayout(reviewBody);
    rev->setContentsMargins(0, 0, 0, 0);
    rev->setSpacing(10);
    scanningBar_ = thinBar("setup.scan.loading", reviewBody);
    rev->addWidget(scanningBar_);
    scanErrorRow_ = new QWidget(reviewBody);
    {
        auto* row = new QHBoxLayout(scanErrorRow_);
        row->setContentsMargins(0, 0, 0, 0);
        scanError_ = plainLabel({}, scanErrorRow_);
        scanError_->setObjectName(QStringLiteral("setup.scan.error"));
        scanError_->setWordWrap(true);
        setTextColour(scanError_, QColor(colours::errorRed));
        row->addWidget(scanError_, 1);
        scanRetry_ = button("setup.scan.retry", "text", nullptr, scanErrorRow_);
        row->addWidget(scanRetry_);
    }
    rev->addWidget(scanErrorRow_);
    scanPanel_ = new DayScanPanel([this] { rescan(); }, reviewBody);
    scanPanel_->setObjectName(QStringLiteral("setup.scan"));
    rev->addWidget(scanPanel_);
    precheckSlot_ = new QVBoxLayout;
    precheckSlot_->setContentsMargins(0, 0, 0, 0);
    rev->addLayout(precheckSlot_);
    decisionsLoading_ = thinBar("setup.decisions.loading", reviewBody);
    rev->addWidget(decisionsLoading_);
    decisionsTitle_ = new Eyebrow({}, reviewBody);
    decisionsTitle_->setObjectName(QStringLiteral("setup.decisions.title"));
    rev->addWidget(decisionsTitle_);
    decisions_ = new QWidget(reviewBody);
    decisions_->setObjectName(QStringLiteral("setup.decisions"));
    decisionsLayout_ = new QVBoxLayout(decisions_);
    decisionsLayout_->setContentsMargins(0, 0, 0, 0);
    decisionsLayout_->setSpacing(8);
    rev->addWidget(decisions_);
    review_ = new Panel(reviewBody, 18, column);
    review_->setObjectName(QStringLiteral("setup.review"));
    layout->addWidget(review_);

    fatal_ = plainLabel({}, column);
    fatal_->setObjectName(QStringLiteral("setup.fatal"));
    fatal_->setWordWrap(true);
    fatal_->setStyleSheet(QStringLiteral("QLabel { background: rgba(242, 107, 107, 0.14); color: %1;"
                                         " border: 1px solid rgba(242, 107, 107, 0.5); border-radius: 8px;"
                                         " padding: 10px 14px; }")
                              .arg(cssColour(colours::errorRed)));
    layout->addWidget(fatal_);

    resume_ = new QFrame(column);
    resume_->setObjectName(QStringLiteral("setup.resume"));
    resume_->setStyleSheet(
        QStringLiteral("QFrame#setup\\.resume { background: rgba(148, 220, 228, 0.10);"
                       " border: 1px solid rgba(148, 220, 228, 0.35); border-radius: 10px; }"));
    {
        auto* box = new QVBoxLayout(resume_);
        box->setContentsMargins(16, 14, 16, 14);
        box->setSpacing(6);
        resumeHeadline_ = plainLabel({}, resume_);
        resumeHeadline_->setObjectName(QStringLiteral("setup.resume.headline"));
        QFont semi = roleFont(TextRole::body);
        semi.setWeight(QFont::DemiBold);
        resumeHeadline_->setFont(semi);
        resumeHeadline_->setWordWrap(true);
        box->addWidget(resumeHeadline_);
        resumeText_ = roleLabel(TextRole::smallBody, {}, resume_);
        resumeText_->setObjectName(QStringLiteral("setup.resume.text"));
        box->addWidget(resumeText_);
        resumeFlip_ = button("setup.resume.flip", "text", nullptr, resume_);
        box->addWidget(resumeFlip_, 0, Qt::AlignLeft);
        notifyRow_ = new QWidget(resume_);
        auto* nr = new QVBoxLayout(notifyRow_);
        nr->setContentsMargins(0, 0, 0, 0);
        notify_ = new QCheckBox(notifyRow_);
        notify_->setObjectName(QStringLiteral("setup.resume.notify"));
        nr->addWidget(notify_);
        notifyLine_ = roleLabel(TextRole::smallBody, {}, notifyRow_);
        setTextColour(notifyLine_, QColor(colours::muted));
        nr->addWidget(notifyLine_);
        box->addWidget(notifyRow_);
    }
    layout->addWidget(resume_);

    auto* bottom = new QHBoxLayout;
    hint_ = roleLabel(TextRole::smallBody, {}, column);
    hint_->setObjectName(QStringLiteral("setup.hint"));
    setTextColour(hint_, QColor(colours::muted));
    bottom->addWidget(hint_, 1);
    start_ = new BusyButton(column);
    start_->setObjectName(QStringLiteral("setup.start"));
    start_->setIcon(kitIcon("play"));
    bottom->addWidget(start_, 0, Qt::AlignTop);
    layout->addLayout(bottom);
    layout->addStretch();

    connect(projectsRetry_, &QPushButton::clicked, this, [this] { loadProjects(); });
    connect(project_, &QComboBox::activated, this, [this](int index) {
        const QString id = project_->itemData(index).toString();
        if (!id.isEmpty()) chooseProject(id.toStdString());
    });
    connect(day_, &QLineEdit::textEdited, this, [this](const QString& text) { setDayText(text.toStdString()); });
    connect(choose_, &QPushButton::clicked, this, [this] { pickFolder(); });
    connect(scanRetry_, &QPushButton::clicked, this, [this] { rescan(); });
    connect(resumeFlip_, &QPushButton::clicked, this, [this] {
        s_.startOver = !s_.startOver;
        scheduleRefresh();
    });
    connect(notify_, &QCheckBox::clicked, this, [this](bool on) {
        s_.notifyProduction = on;
        scheduleRefresh();
    });
    connect(start_, &QPushButton::clicked, this, [this] { start(); });

    watch(services_.controller);
    watch(services_.session);
    watch(services_.locale);
    retranslate();
    refresh();
    syncDiskWatch();
    loadProjects();
}

SetupPage::~SetupPage() = default;

void SetupPage::buildTopBar(QVBoxLayout* outer) {
    auto* barBox = new QWidget(this);
    barBox->setObjectName(QStringLiteral("setup.bar"));
    auto* bar = new QHBoxLayout(barBox);
    bar->setContentsMargins(20, 12, 24, 12);
    bar->setSpacing(12);
    bar->addWidget(new Wordmark(20, barBox));
    auto* divider = new QFrame(barBox);
    divider->setProperty("kind", QStringLiteral("rule"));
    divider->setFixedSize(1, 20);
    bar->addWidget(divider);
    appName_ = roleLabel(TextRole::mediumTitle, QStringLiteral("QZ Ferrix"), barBox);
    appName_->setWordWrap(false);
    bar->addWidget(appName_);
    backToBoard_ = new BarButton("setup.backToBoard", "text", "back", barBox);
    bar->addWidget(backToBoard_);
    bar->addStretch();
    settings_ = new BarButton("setup.settings", "text", "tune", barBox);
    bar->addWidget(settings_);
    user_ = plainLabel({}, barBox);
    user_->setObjectName(QStringLiteral("setup.user"));
    setTextColour(user_, QColor(colours::muted));
    bar->addWidget(user_);
    bar->addWidget(new LanguageMenu(services_.locale, barBox));
    updates_ = new BarButton("setup.updates", "text", nullptr, barBox);
    bar->addWidget(updates_);
    signOut_ = new BarButton("setup.signOut", "text", nullptr, barBox);
    bar->addWidget(signOut_);
    outer->addWidget(barBox);
    auto* rule = new QFrame(this);
    rule->setProperty("kind", QStringLiteral("rule"));
    rule->setFixedHeight(1);
    outer->addWidget(rule);

    connect(backToBoard_, &QPushButton::clicked, this, [this] { services_.controller.showDashboard(); });
    connect(settings_, &QPushButton::clicked, this, [this] { openSettings(); });
    connect(updates_, &QPushButton::clicked, this, [this] { checkForUpdates(services_); });
    connect(signOut_, &QPushButton::clicked, this, [this] { services_.session.signOut(); });
}

// --- Derived values ------------------------------------------------------------------------------

std::optional<std::string> SetupPage::dayId() const {
    return normalizeDay(s_.dayText, s_.unit);
}

std::vector<std::string> SetupPage::offloadPaths() const {
    std::vector<std::string> paths;
    if (s_.offloadRoot) paths.push_back(*s_.offloadRoot);
    for (const DayFolder& d : s_.extraDisks) paths.push_back(d.path);
    return paths;
}

std::string SetupPage::folderKey() const {
    return joined(offloadPaths(), "|");
}

const ShootDay* SetupPage::existingDay() const {
    const auto id = dayId();
    if (!id) return nullptr;
    for (const ShootDay& d : s_.dayList)
        if (d.day == *id) return &d;
    return nullptr;
}

bool SetupPage::alreadyWatched() const {
    const auto id = dayId();
    return id && services_.controller.watch(*id) != nullptr;
}

std::optional<LocalRunInfo> SetupPage::resumable() const {
    const auto id = dayId();
    if (!s_.localMode || !id) return std::nullopt;
    const auto it = s_.localRuns.find(*id);
    if (it == s_.localRuns.end()) return std::nullopt;
    if (it->second.renders >= 1 || it->second.registered) return it->second;
    return std::nullopt;
}

bool SetupPage::canStart() const {
    // The start needs the chosen project's record: a project kept from the settings while the
    // list failed to load (or without it) does not start until a retry lists it.
    const bool listed = s_.projectId && s_.projectList &&
                        std::any_of(s_.projectList->begin(), s_.projectList->end(),
                                    [&](const Project& p) { return p.id == *s_.projectId; });
    return listed && dayId() && s_.offloadRoot && !s_.offloadRoot->empty() && !alreadyWatched();
}

bool SetupPage::rulesApply() const {
    return s_.rulesKey && *s_.rulesKey == folderKey();
}

std::optional<Json> SetupPage::currentRules() const {
    if (!rulesApply()) return std::nullopt;
    return s_.syncRules;
}

std::optional<Json> SetupPage::currentPicks() const {
    Json picks = Json::object();
    if (rulesApply() && s_.slateScenePicks && s_.slateScenePicks->is_object())
        for (const auto& [clip, pick] : s_.slateScenePicks->items()) picks[clip] = pick;
    if (s_.picksKey && *s_.picksKey == folderKey())
        for (const auto& [clip, pick] : s_.decisionPicks.items()) picks[clip] = pick;
    if (picks.empty()) return std::nullopt;
    return picks;
}

std::string SetupPage::projectName() const {
    if (s_.projectList && s_.projectId)
        for (const Project& p : *s_.projectList)
            if (p.id == *s_.projectId) return p.name;
    return {};
}

// --- Choices -------------------------------------------------------------------------------------

void SetupPage::chooseProject(const std::string& id) {
    s_.projectId = id;
    s_.dayList.clear();
    s_.dayText.clear();
    scheduleRefresh();
    loadDays();
}

void SetupPage::chooseUnit(const std::string& code) {
    s_.unit = code;
    scheduleRefresh();
}

void SetupPage::setDayText(const std::string& text) {
    s_.dayText = text;
    scheduleRefresh();
}

void SetupPage::setDecisionPick(const std::string& clip, std::optional<Json> pick) {
    if (pick)
        s_.decisionPicks[clip] = *pick;
    else
        s_.decisionPicks.erase(clip);
    scheduleRefresh();
}

// --- Loading -------------------------------------------------------------------------------------

QCoro::Task<> SetupPage::loadProjects() {
    QPointer<SetupPage> self(this);
    std::shared_ptr<VarnexApi> api = services_.session.api();
    std::optional<std::vector<Project>> result;
    std::exception_ptr failure;
    if (!api) {
        failure = std::make_exception_ptr(std::runtime_error("no server"));
    } else {
        try {
            auto listing = api->projects();
            const std::vector<Project> all = co_await listing;
            if (!self) co_return;
            std::vector<Project> kept;
            for (const Project& p : all)
                if (p.hasNimbara) kept.push_back(p);
            // Every recipe check in flight together; the answers come in any order.
            auto checks = std::make_shared<RecipeChecks>();
            checks->left = kept.size();
            checks->has.assign(kept.size(), 0);
            for (std::size_t i = 0; i < kept.size(); ++i) checkRecipe(api, kept[i].id, checks, i);
            if (checks->left > 0) {
                auto all = checks->all;
                co_await all;
            }
            if (checks->error) std::rethrow_exception(checks->error);
            std::vector<Project> withRecipe;
            for (std::size_t i = 0; i < kept.size(); ++i)
                if (checks->has[i]) withRecipe.push_back(kept[i]);
            std::sort(withRecipe.begin(), withRecipe.end(), [](const Project& a, const Project& b) {
                return QString::fromStdString(a.name).toLower() < QString::fromStdString(b.name).toLower();
            });
            result = std::move(withRecipe);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!self) co_return;
    if (failure) {
        s_.projectList = std::vector<Project>{};
        s_.projectsError = tr("Could not load your projects: %1").arg(q(errorText(failure))).toStdString();
        scheduleRefresh();
        co_return;
    }
    s_.projectList = *result;
    s_.projectsError.reset();
    if (s_.projectId &&
        std::none_of(result->begin(), result->end(), [&](const Project& p) { return p.id == *s_.projectId; }))
        s_.projectId.reset();
    if (!s_.projectId && result->size() == 1) s_.projectId = result->front().id;
    scheduleRefresh();
    if (s_.projectId) loadDays();
}

QCoro::Task<> SetupPage::loadDays() {
    QPointer<SetupPage> self(this);
    if (!s_.projectId) co_return;
    const std::string project = *s_.projectId;
    const std::uint64_t request = ++daysRequest_;
    std::shared_ptr<VarnexApi> api = services_.session.api();
    s_.loadingDays = true;
    scheduleRefresh();
    std::optional<std::vector<ShootDay>> days;
    std::optional<std::vector<std::string>> units;
    bool failed = !api;
    if (api) {
        try {
            auto listing = api->days(project);
            days = co_await listing;
            if (!self) co_return;
            auto unitsListing = api->projectUnits(project);
            units = co_await unitsListing;
        } catch (...) {
            failed = true;
        }
    }
    if (!self) co_return;
    // A late answer for a project that is no longer selected (or a newer request) is dropped.
    if (request != daysRequest_ || s_.projectId != project) co_return;
    if (failed) {
        s_.dayList.clear();
    } else {
        s_.dayList = *days;
        s_.unitList = *units;
        if (!s_.unit || std::find(s_.unitList.begin(), s_.unitList.end(), *s_.unit) == s_.unitList.end())
            s_.unit = s_.unitList.empty() ? std::nullopt : std::optional<std::string>(s_.unitList.front());
        if (s_.dayText.empty()) s_.dayText = setup_rules::nextDay(s_.dayList);
    }
    s_.loadingDays = false;
    scheduleRefresh();
}

// --- Folders and disks ---------------------------------------------------------------------------

QCoro::Task<> SetupPage::pickFolder() {
    QPointer<SetupPage> self(this);
    std::string from = s_.offloadRoot.value_or("");
    if (from.empty()) {
        for (const auto& root : volumeRoots())
            if (QFileInfo(q(root)).isDir()) {
                from = root;
                break;
            }
    }
    if (from.empty()) from = QDir::homePath().toStdString();
    auto choosing = services_.fileChooser.chooseFolder(tr("Offload folder").toStdString(), from);
    const std::optional<std::string> chosen = co_await choosing;
    if (!self || !chosen) co_return;
    s_.offloadRoot = *chosen;
    s_.rootFromDisk = false;
    s_.extraDisks.clear();
    s_.dayScan.reset();
    s_.scanError.reset();
    scheduleRefresh();
    if (s_.localMode) {
        auto detecting = detectDisk();
        co_await detecting;
        if (!self) co_return;
    }
    if (!s_.dayScan) {
        auto scanning = rescan();
        co_await scanning;
    }
}

void SetupPage::syncDiskWatch() {
    if (diskTimer_) {
        diskTimer_->stop();
        diskTimer_->deleteLater();
        diskTimer_ = nullptr;
    }
    if (!s_.localMode) return;
    detectDisk();
    diskTimer_ = new QTimer(this);
    diskTimer_->setInterval(kDiskPollMs);
    connect(diskTimer_, &QTimer::timeout, this, [this] {
        // A tick while a pass still runs is skipped: passes never overlap.
        if (!detecting_) detectDisk();
    });
    diskTimer_->start();
}

QCoro::Task<> SetupPage::detectDisk() {
    QPointer<SetupPage> self(this);
    if (detecting_) co_return;
    detecting_ = true;
    auto scanning = scanTaxiDisks(s_.diskPrefix);
    const std::vector<DayFolder> folders = co_await scanning;
    if (!self) co_return;
    if (!s_.localMode) {
        detecting_ = false;
        co_return;
    }
    auto probing = probeLocalRuns();
    co_await probing;
    if (!self) co_return;
    detecting_ = false;
    if (!s_.localMode) co_return;

    std::map<std::string, std::string> statuses;
    for (const ShootDay& d : s_.dayList) statuses[d.day] = d.status;
    for (const auto& [day, run] : s_.localRuns)
        if (run.unfinished && (run.renders >= 1 || run.registered)) statuses[day] = "resumable";
    const std::optional<DayFolder> suggestion = suggestDay(folders, statuses);
    bool rescanDue = false;
    bool changed = false;
    if (!suggestion) {
        if (s_.detectedDisk) {
            s_.detectedDisk.reset();
            if (s_.rootFromDisk) {
                s_.offloadRoot.reset();
                s_.dayScan.reset();
                s_.rootFromDisk = false;
            }
            changed = true;
        }
    } else if (!s_.detectedDisk || s_.detectedDisk->path != suggestion->path) {
        s_.detectedDisk = suggestion;
        changed = true;
        if (!(s_.offloadRoot && !s_.rootFromDisk)) {
            s_.offloadRoot = suggestion->path;
            s_.dayText = suggestion->dayText();
            if (suggestion->unit &&
                std::find(s_.unitList.begin(), s_.unitList.end(), *suggestion->unit) != s_.unitList.end())
                s_.unit = suggestion->unit;
            s_.rootFromDisk = true;
            s_.dayScan.reset();
            s_.scanError.reset();
            rescanDue = true;
        }
    }
    const std::vector<DayFolder> others =
        s_.offloadRoot ? sameDayOnOtherDisks(folders, *s_.offloadRoot) : std::vector<DayFolder>{};
    const auto pathsOf = [](const std::vector<DayFolder>& list) {
        std::vector<std::string> paths;
        for (const auto& d : list) paths.push_back(d.path);
        return paths;
    };
    if (pathsOf(others) != pathsOf(s_.extraDisks)) {
        s_.extraDisks = others;
        s_.dayScan.reset();
        rescanDue = true;
        changed = true;
    }
    if (changed) scheduleRefresh();
    if (rescanDue) {
        auto scanning2 = rescan();
        co_await scanning2;
    }
}

QCoro::Task<> SetupPage::probeLocalRuns() {
    QPointer<SetupPage> self(this);
    if (!s_.projectId) co_return;
    auto probing = services_.controller.probeLocalRuns(*s_.projectId);
    const auto runs = co_await probing;
    if (!self) co_return;
    // A probe that failed keeps the runs known so far: an empty answer would turn a resume or
    // an update into a full new run that also mails the production.
    if (!runs) co_return;
    std::map<std::string, LocalRunInfo> byDay;
    for (const LocalRunInfo& r : *runs) byDay[r.day] = r;
    bool same = byDay.size() == s_.localRuns.size();
    if (same)
        for (const auto& [day, run] : byDay) {
            const auto it = s_.localRuns.find(day);
            if (it == s_.localRuns.end() || it->second.unfinished != run.unfinished) {
                same = false;
                break;
            }
        }
    if (same) co_return;
    s_.localRuns = std::move(byDay);
    scheduleRefresh();
}

QCoro::Task<> SetupPage::openSettings() {
    QPointer<SetupPage> self(this);
    if (!services_.pages) co_return;
    auto pushing = services_.pages->push(new ProjectSettingsPage(services_));
    co_await pushing;
    if (!self) co_return;
    const Settings& settings = services_.settings;
    s_.localMode = settings.localMode;
    s_.verifyMode = settings.localVerifyMode;
    s_.diskPrefix = settings.diskPrefix;
    scheduleRefresh();
    syncDiskWatch();
}

// --- The check chain ------------------------------------------------------------------------------

QCoro::Task<> SetupPage::rescan() {
    QPointer<SetupPage> self(this);
    if (!s_.offloadRoot || s_.offloadRoot->empty()) co_return;
    const std::string key = folderKey();
    s_.scanning = true;
    s_.scanError.reset();
    scheduleRefresh();
    std::optional<DayScan> scan;
    std::exception_ptr failure;
    try {
        auto scanning = services_.controller.scanFolders(offloadPaths());
        scan = co_await scanning;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    // The whole folder key is compared: a disk that joined or left makes it another scan.
    if (folderKey() == key) {
        if (failure) {
            s_.scanError = tr("Could not read the folder: %1").arg(q(errorText(failure))).toStdString();
        } else {
            s_.dayScan = std::move(scan);
            if (s_.localMode) runPrecheck();
        }
    }
    s_.scanning = false;
    scheduleRefresh();
}

QCoro::Task<> SetupPage::runPrecheck() {
    QPointer<SetupPage> self(this);
    if (!s_.offloadRoot || s_.offloadRoot->empty()) co_return;
    const std::string key = folderKey();
    s_.prechecking = true;
    s_.precheckResult.reset();
    s_.precheckError.reset();
    s_.syncRules.reset();
    s_.slateScenePicks.reset();
    scheduleRefresh();
    std::optional<DayPrecheck> result;
    std::exception_ptr failure;
    try {
        auto checking = services_.controller.precheckFolders(offloadPaths());
        result = co_await checking;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        s_.precheckError = errorText(failure);
    } else if (folderKey() == key) {
        s_.precheckResult = std::move(result);
        loadDecisions();
    }
    s_.prechecking = false;
    scheduleRefresh();
}

QCoro::Task<> SetupPage::loadDecisions() {
    QPointer<SetupPage> self(this);
    const std::string key = folderKey();
    s_.loadingDecisions = true;
    if (s_.picksKey != key) {
        s_.decisionPicks = Json::object();
        s_.picksKey = key;
    }
    s_.undecidedClips.reset();
    scheduleRefresh();
    std::optional<std::vector<Json>> clips;
    try {
        auto checking = services_.controller.sceneCheck(offloadPaths(), dayId(), s_.projectId);
        clips = co_await checking;
    } catch (...) {
        clips = std::vector<Json>{};
    }
    if (!self) co_return;
    if (folderKey() == key) s_.undecidedClips = std::move(clips);
    s_.loadingDecisions = false;
    scheduleRefresh();
}

QCoro::Task<> SetupPage::checkSlates() {
    QPointer<SetupPage> self(this);
    // The key of the folders the slates were checked for: a result for folders that changed
    // while the page was open is not kept.
    const std::string key = folderKey();
    auto opening = SlateCheckPage::open(services_, offloadPaths(), services_.session.server(),
                                        services_.session.token(), s_.projectId);
    const std::optional<Json> result = co_await opening;
    if (!self || !result) co_return;
    if (folderKey() != key) co_return;
    const Json* rules = json::given(*result, "sync_rules");
    s_.syncRules = rules ? *rules : Json{{"rules", Json::array()}};
    const Json* picks = json::given(*result, "scene_picks");
    s_.slateScenePicks = picks ? std::optional<Json>(*picks) : std::nullopt;
    s_.rulesKey = key;
    scheduleRefresh();
}

Dialog* SetupPage::progressDialog(const QString& text) {
    if (!services_.dialogs) return nullptr;
    auto* dialog = new Dialog;
    dialog->setProgress(true);
    auto* l = new QHBoxLayout(dialog);
    l->setContentsMargins(24, 20, 24, 20);
    auto* ring = new QProgressBar(dialog);
    ring->setRange(0, 0);
    ring->setTextVisible(false);
    ring->setFixedWidth(48);
    l->addWidget(ring);
    auto* label = roleLabel(TextRole::body, text, dialog);
    label->setObjectName(QStringLiteral("dialog.body"));
    l->addWidget(label, 1);
    services_.dialogs->open(dialog);
    return dialog;
}

QCoro::Task<> SetupPage::previewNames() {
    QPointer<SetupPage> self(this);
    Services& sv = services_;
    QPointer<Dialog> progress(progressDialog(tr("Working out the name of every clip…")));
    std::vector<Json> names;
    std::exception_ptr failure;
    try {
        auto previewing = sv.controller.previewNames(offloadPaths(), dayId(), s_.projectId, currentPicks());
        names = co_await previewing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (progress) progress->finish(0);
    if (!self) co_return;
    if (failure) {
        if (sv.snack) sv.snack->showMessage(tr("Could not work out the names: %1").arg(q(errorText(failure))));
        co_return;
    }
    std::vector<NamePreviewRow> rows;
    for (const Json& item : names) rows.push_back(NamePreviewRow::fromJson(item));
    if (sv.dialogs) {
        auto showing = showNamesPreview(*sv.dialogs, std::move(rows));
        co_await showing;
    }
}

void SetupPage::openAssistant() {
    // Offered only while the day is valid and a project is chosen: the assistant reads the
    // project's recipe and the day's folders.
    const auto day = dayId();
    if (!day || !s_.projectId) return;
    showAgentPanel(services_, *day, offloadPaths(), *s_.projectId);
}

// --- Start ---------------------------------------------------------------------------------------

QCoro::Task<bool> SetupPage::ask(QString title, QString body, QString confirmText) {
    if (!services_.dialogs) co_return false;
    auto asking = confirm(*services_.dialogs, title, body, confirmText, tr("Cancel"));
    const bool yes = co_await asking;
    co_return yes;
}

QCoro::Task<bool> SetupPage::confirmScan() {
    QPointer<SetupPage> self(this);
    if (!s_.dayScan) {
        auto scanning = rescan();
        co_await scanning;
        if (!self) co_return false;
    }
    if (!s_.dayScan) {
        const QString body =
            s_.scanError ? q(*s_.scanError)
                         : tr("QZ Ferrix could not read the folder. Cards will still upload as their MHL appears, "
                              "but nothing was checked.");
        auto asking = ask(tr("Upload without checking the folder?"), body, tr("Upload anyway"));
        const bool yes = co_await asking;
        co_return yes&& self;
    }
    if (!s_.dayScan->cameraCards().empty()) {
        if (s_.dayScan->hasSound) co_return true;
        auto asking = ask(tr("No sound in this folder"),
                          tr("The executive dailies of this day would be silent. Drop the sound roll in the day "
                             "folder before or after starting: QZ Ferrix picks it up on its own."),
                          tr("Start without sound"));
        const bool yes = co_await asking;
        co_return yes&& self;
    }
    auto asking = ask(tr("No cards in this folder"),
                      tr("No folder with an MHL was found under %1. Is this the day folder? Watching it is fine if "
                         "the cards are still being offloaded.")
                          .arg(q(s_.dayScan->root)),
                      tr("Watch anyway"));
    const bool yes = co_await asking;
    co_return yes&& self;
}

QCoro::Task<> SetupPage::start() {
    QPointer<SetupPage> self(this);
    Services& sv = services_;
    const auto day = dayId();
    if (!canStart() || sv.controller.busy() || !day) co_return;
    const std::string projectId = *s_.projectId;
    const std::string name = projectName();
    if (!QFileInfo(q(*s_.offloadRoot)).isDir()) {
        if (sv.snack) sv.snack->showMessage(tr("The offload folder is not reachable. Is the drive mounted?"));
        co_return;
    }
    auto confirming = confirmScan();
    const bool go = co_await confirming;
    if (!go || !self) co_return;
    // Taken after the questions: the operator may have changed the folders meanwhile.
    const auto dayNow = dayId();
    if (!dayNow || !s_.offloadRoot) co_return;

    if (s_.localMode) {
        std::vector<std::string> extras;
        for (const DayFolder& d : s_.extraDisks) extras.push_back(d.path);
        const ShootDaySpec spec{*dayNow, *s_.offloadRoot, extras};
        // A store that cannot keep the day does not stop the run: the day lives in memory.
        saveSetting(sv.snack, [&] { sv.settings.saveProject(projectId, name); });
        saveSetting(sv.snack, [&] { sv.settings.addDay(spec); });
        const std::optional<Json> rules = currentRules();
        const std::optional<Json> picks = currentPicks();
        const std::optional<LocalRunInfo> previous = resumable();
        QPointer<Dialog> progressShown(progressDialog(tr("Reviewing the day before processing…")));
        std::optional<ReviewBeforeProcess> found;
        try {
            auto reviewing = sv.controller.reviewBeforeProcess(spec, s_.diskPrefix, projectId, sv.session.server(),
                                                               sv.session.token().value_or(""), rules, picks);
            found = co_await reviewing;
        } catch (...) {
            // No review: the run starts without one and without its dialog.
        }
        // The dialog belongs to the window: closed even when the page went meanwhile.
        if (progressShown) progressShown->finish(0);
        if (!self) co_return;
        std::optional<Json> reviewJson;
        if (found) {
            // The review dialog is shown only when the review panel has something to show.
            bool yes = true;
            if (sv.dialogs) {
                auto showing = showReviewBeforeProcess(*sv.dialogs, found->otherVolumes, found->review);
                yes = co_await showing;
            }
            if (!yes || !self) co_return;
            if (found->review) reviewJson = found->review->toJson();
        }
        const auto values = setup_rules::localStart(previous, s_.startOver, s_.notifyProduction);
        LocalRunRequest request;
        request.spec = spec;
        request.mode = values.mode;
        request.notify = values.notify;
        request.projectId = projectId;
        request.resume = values.resume;
        request.review = reviewJson;
        request.scenePicks = picks;
        request.server = sv.session.server();
        request.sizeOnly = s_.verifyMode == "trust";
        request.syncRules = rules;
        request.token = sv.session.token().value_or("");
        request.verifyMode = s_.verifyMode;
        auto starting = sv.controller.startLocal(std::move(request));
        co_await starting;
        co_return;
    }

    if (const ShootDay* existing = existingDay(); existing && existing->closed() && sv.dialogs) {
        const QString label = q(existing->label);
        const QString status = q(existing->status);
        auto asking = confirm(*sv.dialogs, tr("%1 is already %2").arg(label, status),
                              tr("Varnex has this day closed. New cards will still upload, but the dailies node will "
                                 "not pick them up unless the day is reopened in Varnex. Continue anyway?"),
                              tr("Continue"), tr("Cancel"));
        const bool yes = co_await asking;
        if (!yes || !self) co_return;
    }
    const ShootDaySpec spec{*dayNow, *s_.offloadRoot, {}};
    // A store that cannot keep the day does not stop the watch: the day lives in memory.
    saveSetting(sv.snack, [&] { sv.settings.saveProject(projectId, name); });
    saveSetting(sv.snack, [&] { sv.settings.addDay(spec); });
    auto starting = sv.controller.startWatch(spec, sv.session.server(), sv.session.token().value_or(""), projectId,
                                             sv.settings.concurrency, sv.settings.limitForCore(), sv.settings.schedule);
    co_await starting;
}

// --- Refresh -------------------------------------------------------------------------------------

void SetupPage::retranslate() {
    backToBoard_->setText(tr("Back to the board"));
    settings_->setText(tr("Project settings"));
    updates_->setText(tr("Check for updates"));
    signOut_->setText(tr("Sign out"));
    projectLabel_->setEyebrowText(tr("Project"));
    projectsRetry_->setText(tr("Retry"));
    noProjects_->setText(
        tr("No film is set up for Nimbara yet. Ask the post producer to save the Nimbara recipe of "
           "the project in Varnex."));
    project_->setPlaceholderText(tr("Choose the film"));
    folderLabel_->setEyebrowText(tr("Offload folder"));
    choose_->setText(tr("Choose…"));
    folderHelp_->setText(
        tr("Point it at the whole day folder: cards (folders with an MHL, from Silverstack, YoYotta, OffShoot, ShotPut "
           "Pro or the Resolve clone tool) plus the sound roll, LUTs, CDLs and reports the DIT leaves next to them, in "
           "whatever folders they use. Cards are picked up once their MHL has been stable for a minute."));
    scanRetry_->setText(tr("Retry"));
    notify_->setText(tr("Email the production"));
    notifyLine_->setText(
        tr("Off: the clips are delivered or replaced in QZ Drive and Vistello with no email to the production."));
    shownDecisions_.clear();
}

void SetupPage::refresh() {
    const bool watching = !services_.controller.watches().empty();
    backToBoard_->setVisible(watching);
    keepText(user_, q(services_.session.displayName()));
    keepText(title_, watching ? tr("Add a shoot day") : tr("Shoot day"));
    keepText(lead_, watching ? tr("Another day or unit from this laptop. All folders are watched; cards upload one at "
                                  "a time, in the order they appear.")
                             : tr("Pick the project, the day and its unit, point QZ Ferrix at the offload folder and "
                                  "start. Every card your offload tool finishes is verified against its MHL and "
                                  "uploaded."));
    const bool reviewing = s_.dayScan || s_.scanning || s_.scanError;
    steps_->setStep(reviewing ? 1 : 0);
    refreshProjectField();
    refreshDayField();
    refreshFolderField();
    review_->setVisible(reviewing);
    if (reviewing) refreshReview();
    const auto& fatal = services_.controller.fatal();
    fatal_->setVisible(fatal.has_value());
    if (fatal) keepText(fatal_, q(*fatal));
    refreshResume();
    refreshBottom();
}

void SetupPage::refreshProjectField() {
    const bool watching = !services_.controller.watches().empty();
    projectsLoading_->setVisible(!s_.projectList);
    projectsErrorRow_->setVisible(s_.projectsError.has_value());
    if (s_.projectsError) keepText(projectsError_, q(*s_.projectsError));
    const bool listed = s_.projectList && !s_.projectsError;
    noProjects_->setVisible(listed && s_.projectList->empty());
    project_->setVisible(listed && !s_.projectList->empty());
    if (!listed) return;
    // The items follow the list; the shown one is always projectId.
    bool same = project_->count() == static_cast<int>(s_.projectList->size());
    for (int i = 0; same && i < project_->count(); ++i)
        same = project_->itemData(i).toString() == q((*s_.projectList)[static_cast<std::size_t>(i)].id) &&
               project_->itemText(i) == q((*s_.projectList)[static_cast<std::size_t>(i)].name);
    if (!same) {
        project_->clear();
        for (const Project& p : *s_.projectList) project_->addItem(q(p.name), q(p.id));
    }
    const int at = s_.projectId ? project_->findData(q(*s_.projectId)) : -1;
    if (project_->currentIndex() != at) project_->setCurrentIndex(at);
    project_->setEnabled(!watching);
}

void SetupPage::rebuildUnits() {
    if (shownUnits_ == s_.unitList) return;
    shownUnits_ = s_.unitList;
    while (QLayoutItem* item = unitsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const std::string& code : s_.unitList) {
        auto* chip = choiceChip(q(code), false, units_);
        chip->setObjectName(QStringLiteral("setup.unit.") + q(code));
        chip->setFont(roleFont(TextRole::mono));
        connect(chip, &QPushButton::clicked, this, [this, code] { chooseUnit(code); });
        unitsLayout_->addWidget(chip);
    }
}

void SetupPage::refreshDayField() {
    dayLabel_->setEyebrowText(s_.unitList.empty() ? tr("Shoot day") : tr("Shoot day and unit"));
    if (day_->text() != q(s_.dayText)) day_->setText(q(s_.dayText));
    daysLoading_->setVisible(s_.loadingDays);
    rebuildUnits();
    units_->setVisible(!s_.unitList.empty());
    for (auto* chip : units_->findChildren<QPushButton*>())
        setChipSelected(chip, s_.unit && chip->objectName() == QStringLiteral("setup.unit.") + q(*s_.unit));
    const auto id = dayId();
    dayError_->setVisible(!s_.dayText.empty() && !id);
    dayError_->setText(tr("Use DAY 01, DAY 02…"));
    dayLine_->setVisible(id.has_value());
    if (!id) return;
    keepText(dayName_, q(dayLabel(*id)));
    const ShootDay* existing = existingDay();
    dayChip_->setVisible(existing != nullptr);
    if (existing) {
        dayChip_->set(existing->status == "open" ? tr("open") : q(existing->status),
                      existing->closed() ? colours::amber : colours::okGreen);
        keepText(dayNote_, tr("%1/%2 cards already reported to Varnex.")
                               .arg(static_cast<qlonglong>(existing->cardsOk))
                               .arg(static_cast<qlonglong>(existing->cardsTotal)));
    } else if (s_.unitList.empty()) {
        keepText(dayNote_, tr("New day for this project."));
    } else {
        keepText(dayNote_,
                 tr("New day for this unit. Each unit is its own day in Varnex: its own close, its own dailies."));
    }
}

void SetupPage::refreshFolderField() {
    diskNote_->setVisible(s_.localMode);
    if (s_.localMode) {
        if (!s_.detectedDisk) {
            const QString name = s_.diskPrefix.empty() ? QStringLiteral("YTF_TAXI") : q(s_.diskPrefix);
            keepText(diskText_, tr("Waiting for a disk named %1… or choose the day folder by hand.").arg(name));
            diskIcon_->setPixmap(kitIcon("disk_off").pixmap(18, 18));
            setTextColour(diskText_, QColor(colours::muted));
            diskNote_->setStyleSheet(QString());
        } else {
            const DayFolder& d = *s_.detectedDisk;
            QString text = tr("Disk %1 · %2 → %3").arg(q(d.volume), q(d.name), q(d.dayText()));
            if (!s_.rootFromDisk) text += tr(" (folder chosen by hand below)");
            keepText(diskText_, text);
            diskIcon_->setPixmap(kitIcon("disk").pixmap(18, 18));
            setTextColour(diskText_, QColor(colours::text));
            diskNote_->setStyleSheet(
                QStringLiteral("QWidget#setup\\.disk { border: 1px solid %1; border-radius: 8px; }")
                    .arg(cssColour(s_.rootFromDisk ? colours::okGreen : colours::hairline)));
        }
    }
    if (!s_.offloadRoot) {
        folder_->setFullText(tr("The folder your offload tool copies the cards into, e.g. /Volumes/OFFLOAD/DAY01"));
        setTextColour(folder_, QColor(colours::dim));
    } else {
        QString text = q(*s_.offloadRoot);
        const int n = static_cast<int>(s_.extraDisks.size());
        if (n > 0) text += QStringLiteral("   + ") + (n == 1 ? tr("1 more disk") : tr("%1 more disks").arg(n));
        folder_->setFullText(text);
        setTextColour(folder_, QColor(colours::text));
    }
}

void SetupPage::refreshReview() {
    scanningBar_->setVisible(!s_.dayScan && s_.scanning);
    scanErrorRow_->setVisible(!s_.dayScan && !s_.scanning && s_.scanError);
    if (s_.scanError) keepText(scanError_, q(*s_.scanError));
    scanPanel_->setVisible(s_.dayScan.has_value());
    if (s_.dayScan) scanPanel_->set(*s_.dayScan, s_.scanning);

    const bool showPrecheck = s_.localMode && (s_.precheckResult || s_.prechecking || s_.precheckError);
    // The panel's buttons are fixed when it is made: it is made again when what it offers changes.
    const bool offersSlates = s_.precheckResult.has_value();
    const bool offersAssistant = dayId().has_value() && s_.projectId.has_value();
    const std::string actions = std::string(offersSlates ? "s" : "-") + (offersAssistant ? "a" : "-");
    if (precheckPanel_ && (!showPrecheck || actions != shownActions_)) {
        delete precheckPanel_;
        precheckPanel_ = nullptr;
    }
    if (showPrecheck && !precheckPanel_) {
        shownActions_ = actions;
        PrecheckActions a;
        a.rerun = [this] { runPrecheck(); };
        if (offersSlates) {
            a.checkSlates = [this] { checkSlates(); };
            a.previewNames = [this] { previewNames(); };
        }
        if (offersAssistant) a.assistant = [this] { openAssistant(); };
        precheckPanel_ = new PrecheckPanel(std::move(a), review_);
        precheckPanel_->setObjectName(QStringLiteral("setup.precheck"));
        precheckSlot_->addWidget(precheckPanel_);
    }
    if (precheckPanel_) {
        PrecheckShown shown;
        shown.precheck = s_.precheckResult;
        shown.loading = s_.prechecking;
        shown.error = s_.precheckError;
        if (rulesApply() && s_.syncRules) {
            const Json* rules = json::given(*s_.syncRules, "rules");
            shown.syncRules = rules && rules->is_array() ? static_cast<int>(rules->size()) : 0;
        }
        precheckPanel_->set(shown);
    }
    decisionsLoading_->setVisible(s_.loadingDecisions);
    const bool cards = !s_.loadingDecisions && s_.undecidedClips && !s_.undecidedClips->empty();
    decisionsTitle_->setVisible(cards);
    decisions_->setVisible(cards);
    if (cards) {
        decisionsTitle_->setEyebrowText(tr("%1 decisions").arg(s_.undecidedClips->size()));
        rebuildDecisions();
    }
}

void SetupPage::rebuildDecisions() {
    const std::string signature = Json(*s_.undecidedClips).dump() + "\n" + s_.decisionPicks.dump();
    if (signature == shownDecisions_) return;
    shownDecisions_ = signature;
    while (QLayoutItem* item = decisionsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const Json& item : *s_.undecidedClips) {
        const std::string clip = json::given(item, "clip") ? json::textOf(item["clip"]) : std::string();
        std::vector<Json> candidates;
        if (const Json* list = json::given(item, "candidates"); list && list->is_array())
            for (const Json& c : *list)
                if (c.is_object()) candidates.push_back(c);
        std::optional<Json> pick;
        if (auto it = s_.decisionPicks.find(clip); it != s_.decisionPicks.end()) pick = *it;
        decisionsLayout_->addWidget(new DecisionCard(*this, clip, candidates, pick, decisions_));
    }
}

void SetupPage::refreshResume() {
    const auto run = resumable();
    resume_->setVisible(run.has_value());
    if (!run) return;
    QStringList details;
    if (run->registered) details << tr("cards already verified");
    if (run->renders >= 1)
        details << (run->renders == 1 ? tr("1 render already done")
                                      : tr("%1 renders already done").arg(static_cast<qlonglong>(run->renders)));
    const QString detail = details.isEmpty() ? QString() : QStringLiteral(" (") + details.join(", ") + ")";
    const QString day = q(dayLabel(run->day));
    keepText(resumeHeadline_, run->unfinished ? tr("%1 was interrupted on this computer%2.").arg(day, detail)
                                              : tr("%1 was already processed on this computer%2.").arg(day, detail));
    if (s_.startOver)
        keepText(resumeText_, tr("Start over: the cards are verified again and every clip is rendered again. What "
                                 "was already uploaded is kept."));
    else if (run->unfinished)
        keepText(resumeText_, tr("Resume: the verification is kept, complete renders are reused and only the missing "
                                 "clips are rendered and uploaded."));
    else
        keepText(resumeText_, tr("Update: the verification and the renders are kept; only the clips whose scene, take "
                                 "or sync changed are rendered again and replaced in QZ Drive and Vistello."));
    resumeFlip_->setText(s_.startOver ? (run->unfinished ? tr("Resume instead") : tr("Update instead"))
                                      : tr("Start over instead"));
    notifyRow_->setVisible(!s_.startOver && (!run->unfinished || run->delivered));
    if (notify_->isChecked() != s_.notifyProduction) notify_->setChecked(s_.notifyProduction);
}

void SetupPage::refreshBottom() {
    const UploadController& c = services_.controller;
    const bool watching = !c.watches().empty();
    QString hint;
    if (alreadyWatched()) {
        hint = tr("This day is already being watched from this laptop.");
    } else if (s_.offloadRoot) {
        if (s_.localMode) {
            if (!s_.extraDisks.empty()) {
                QStringList names;
                const auto roots = volumeRoots();
                for (const auto& path : offloadPaths()) names << q(setup_rules::volumeName(path, roots));
                hint = tr("This day is on %1 disks (%2): their cards are processed together as one day. ")
                           .arg(static_cast<int>(s_.extraDisks.size()) + 1)
                           .arg(names.join(QStringLiteral(" + ")));
            }
            hint +=
                tr("Local mode: the dailies are rendered on this computer (DaVinci Resolve Studio must be open) and "
                   "delivered to QZ Drive and Vistello. Nothing is uploaded from the disk.");
        } else {
            hint = tr("Reports are written to %1/.qz_uploader and sent to Varnex.").arg(q(*s_.offloadRoot));
        }
    }
    keepText(hint_, hint);
    QString label;
    const auto run = resumable();
    if (s_.localMode) {
        if (!run || s_.startOver) {
            const Json* rules = rulesApply() && s_.syncRules ? json::given(*s_.syncRules, "rules") : nullptr;
            label = rules && rules->is_array() && !rules->empty() ? tr("Process with corrections")
                                                                  : tr("Process on this computer");
        } else {
            label = run->unfinished ? tr("Resume on this computer") : tr("Update on this computer");
        }
    } else {
        label = watching ? tr("Add and watch") : tr("Start watching");
    }
    start_->setLabel(label);
    start_->setBusy(c.busy());
    start_->setEnabled(canStart() && !c.busy());
}

}  // namespace qz::app
