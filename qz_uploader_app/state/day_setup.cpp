/*
 * Gathers what is needed to start a shoot day in one state object and calls notify() as it
 * changes, so that a page can redraw from it. Listing the projects leads on to the chosen
 * project's days. A folder, chosen by hand or suggested by a taxi disk, leads to a scan and in
 * local mode on to the pre-check and the scene decisions. These steps are coroutines that may
 * overlap on the shared state, so the folder steps remember the folder key they began with and the
 * day listing its request number, to recognise a late answer. The start methods hand the finished
 * choices to the controller.
 */
#include "qz_uploader_app/state/day_setup.hpp"

#include "protocol/agent_protocol.hpp"
#include "qz_uploader_app/core/completion.hpp"
#include "qz_uploader_app/core/json_read.hpp"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace qz::app {
namespace {

// Shared by all the recipe checks of one listing. `left` counts the checks still running, `has`
// holds one answer per project at that project's index, and `error` keeps the first failure only.
// The shared pointer keeps it alive for checks that outlast the listing.
struct RecipeChecks {
    std::size_t left = 0;
    std::vector<char> has;
    std::exception_ptr error;
    Completion<bool> all;
};

//! One project's recipe check into the shared answers; the last one to end completes them.
QCoro::Task<> checkRecipe(std::shared_ptr<VarnexApi> api, std::string id, std::shared_ptr<RecipeChecks> checks,
                          std::size_t i) {
    // A failure is stored instead of thrown, because nobody awaits this task and the countdown
    // below must be reached in either case; a check that skipped it would leave the listing
    // waiting forever.
    try {
        auto asking = api->hasRecipe(id);
        checks->has[i] = co_await asking;
    } catch (...) {
        if (!checks->error) checks->error = std::current_exception();
    }
    if (--checks->left == 0) checks->all.complete(true);
}

}  // namespace

// --- Rules ---------------------------------------------------------------------------------------

namespace setup_rules {

// Takes the largest number among the days, not the count, so gaps are not filled: days 1, 2 and 7
// give "DAY 08".
std::string nextDay(const std::vector<ShootDay>& days) {
    // The form keeps a suffix out of the number: "DAY07-B2" reads as 7. A name outside this form
    // has all its digits joined instead, and a name without digits counts as 0.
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
        // The cap is applied after every digit, so n * 10 + 9 stays far below the limit of long
        // long however many digits the name has.
        for (const char c : digits) n = std::min<long long>(n * 10 + (c - '0'), 1'000'000'000LL);
        largest = std::max(largest, n);
    }
    std::string number = std::to_string(largest + 1);
    // Pads to two digits only: 8 becomes "08", while 12 and 100 stay as they are.
    if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
    return "DAY " + number;
}

// With the root "/Volumes/", the path "/Volumes/TAXI1/DAY01" gives "TAXI1". A path that is the
// root itself, or lies under none of the roots, comes back whole.
std::string volumeName(const std::string& path, const std::vector<std::string>& roots) {
    for (std::string root : roots) {
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        // The slash test right after the root keeps "/VolumesOld/x" from matching "/Volumes".
        if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
            const std::string rest = path.substr(root.size() + 1);
            const auto slash = rest.find('/');
            // Without a further slash, find() gives npos and substr() takes the whole rest, so
            // "/Volumes/TAXI1" also gives "TAXI1".
            const std::string first = rest.substr(0, slash);
            if (!first.empty()) return first;
        }
    }
    return path;
}

// A new run or a start over always notifies, whatever the operator's switch says. An earlier run
// is resumed when unfinished and updated otherwise.
LocalStart localStart(const std::optional<LocalRunInfo>& previous, bool startOver, bool notifyProduction) {
    if (!previous || startOver) return {"process", false, true};
    LocalStart out;
    out.mode = previous->unfinished ? "resume" : "update";
    out.resume = true;
    // A run that stopped before its delivery notifies in any case. The switch decides for the
    // others: a delivered day that is updated with the switch off gives "update", resume true,
    // notify false.
    out.notify = previous->unfinished && !previous->delivered ? true : notifyProduction;
    return out;
}

}  // namespace setup_rules

// --- Setup ---------------------------------------------------------------------------------------

DaySetup::DaySetup(Session& session, Settings& settings, UploadController& controller, QObject* parent)
    : Observable(parent), session_(session), settings_(settings), controller_(controller) {
    // An empty saved id becomes nullopt, so the rest of the class only has to test whether a
    // project is present.
    s_.projectId = settings.projectId && !settings.projectId->empty() ? settings.projectId : std::nullopt;
    s_.concurrency = settings.concurrency;
    s_.localMode = settings.localMode;
    s_.verifyMode = settings.localVerifyMode;
    s_.diskPrefix = settings.diskPrefix;
}

DaySetup::~DaySetup() = default;

// --- Derived values ------------------------------------------------------------------------------

std::optional<std::string> DaySetup::dayId() const {
    // The id depends on both the text and the unit, so changing either one changes which day
    // existingDay(), alreadyWatched() and resumable() look up.
    return normalizeDay(s_.dayText, s_.unit);
}

std::vector<std::string> DaySetup::offloadPaths() const {
    std::vector<std::string> paths;
    if (s_.offloadRoot) paths.push_back(*s_.offloadRoot);
    for (const DayFolder& d : s_.extraDisks) paths.push_back(d.path);
    return paths;
}

std::string DaySetup::folderKey() const {
    // The qualified name is needed: inside the class, plain folderKey would find this member and
    // not the free function that takes the paths.
    return qz::app::folderKey(offloadPaths());
}

// The pointer leads into dayList and is valid only until that list is replaced or cleared, as
// loadDays() and chooseProject() do. Do not keep it across a wait.
const ShootDay* DaySetup::existingDay() const {
    const auto id = dayId();
    if (!id) return nullptr;
    for (const ShootDay& d : s_.dayList)
        if (d.day == *id) return &d;
    return nullptr;
}

bool DaySetup::alreadyWatched() const {
    const auto id = dayId();
    return id && controller_.uploads().watch(*id) != nullptr;
}

std::optional<LocalRunInfo> DaySetup::resumable() const {
    const auto id = dayId();
    if (!s_.localMode || !id) return std::nullopt;
    const auto it = s_.localRuns.find(*id);
    if (it == s_.localRuns.end()) return std::nullopt;
    // A run that rendered nothing and was never registered has nothing to build on and is not
    // offered. Finished runs are returned as well; localStart() turns those into an update.
    if (it->second.renders >= 1 || it->second.registered) return it->second;
    return std::nullopt;
}

bool DaySetup::canStart() const {
    // The start needs the chosen project's record: a project kept from the settings while the
    // list failed to load (or without it) does not start until a retry lists it.
    const bool listed = s_.projectId && s_.projectList &&
                        std::any_of(s_.projectList->begin(), s_.projectList->end(),
                                    [&](const Project& p) { return p.id == *s_.projectId; });
    // The scan and the checks play no part here: a running or failed one does not hold the start
    // back.
    return listed && dayId() && s_.offloadRoot && !s_.offloadRoot->empty() && !alreadyWatched();
}

// When a disk joins or leaves, the folder key changes and the slate check's rules stop applying
// without having to be cleared.
bool DaySetup::rulesApply() const {
    return s_.rulesKey && *s_.rulesKey == folderKey();
}

std::optional<Json> DaySetup::currentRules() const {
    if (!rulesApply()) return std::nullopt;
    return s_.syncRules;
}

// Merges two sources clip by clip, the operator's picks last so that they win. If the slate check
// gave picks for A001 and A002 and the operator picked A002, the result has A001 from the slate
// and A002 from the operator. Each source counts only while its own key matches the current
// folders.
std::optional<Json> DaySetup::currentPicks() const {
    Json picks = Json::object();
    if (rulesApply() && s_.slateScenePicks && s_.slateScenePicks->is_object())
        for (const auto& [clip, pick] : s_.slateScenePicks->items()) picks[clip] = pick;
    if (s_.picksKey && *s_.picksKey == folderKey())
        for (const auto& [clip, pick] : s_.decisionPicks.items()) picks[clip] = pick;
    if (picks.empty()) return std::nullopt;
    return picks;
}

std::string DaySetup::projectName() const {
    if (s_.projectList && s_.projectId)
        for (const Project& p : *s_.projectList)
            if (p.id == *s_.projectId) return p.name;
    return {};
}

std::string DaySetup::chooserStart() const {
    std::string from = s_.offloadRoot.value_or("");
    if (from.empty()) {
        for (const auto& root : volumeRoots())
            if (QFileInfo(QString::fromStdString(root)).isDir()) {
                from = root;
                break;
            }
    }
    if (from.empty()) from = QDir::homePath().toStdString();
    return from;
}

// Asks the file system on every call, so a disk pulled out after its scan counts as unreachable
// although offloadRoot is still set.
bool DaySetup::offloadReachable() const {
    return s_.offloadRoot && QFileInfo(QString::fromStdString(*s_.offloadRoot)).isDir();
}

// --- Choices -------------------------------------------------------------------------------------

void DaySetup::chooseProject(const std::string& id) {
    s_.projectId = id;
    s_.dayList.clear();
    // loadDays() suggests a day only into an empty text, so the old project's day has to go first.
    s_.dayText.clear();
    notify();
    // The returned task is dropped: a QCoro task starts at once and runs on by itself, and the
    // days arrive with a later notify().
    loadDays();
}

void DaySetup::chooseUnit(const std::string& code) {
    s_.unit = code;
    notify();
}

void DaySetup::setDayText(const std::string& text) {
    s_.dayText = text;
    notify();
}

// Erasing the operator's pick lets a slate pick for the same clip show through again in
// currentPicks().
void DaySetup::setDecisionPick(const std::string& clip, std::optional<Json> pick) {
    if (pick)
        s_.decisionPicks[clip] = *pick;
    else
        s_.decisionPicks.erase(clip);
    notify();
}

void DaySetup::flipStartOver() {
    s_.startOver = !s_.startOver;
    notify();
}

void DaySetup::setNotifyProduction(bool on) {
    s_.notifyProduction = on;
    notify();
}

void DaySetup::settingsChanged() {
    s_.localMode = settings_.localMode;
    s_.verifyMode = settings_.localVerifyMode;
    s_.diskPrefix = settings_.diskPrefix;
    notify();
    // Comes after the copies above, because the disk watch reads the mode and the disk prefix from
    // the state.
    syncDiskWatch();
}

// --- Loading -------------------------------------------------------------------------------------

QCoro::Task<> DaySetup::loadProjects() {
    // The object can be deleted while the coroutine waits. The QPointer turns null then, and it
    // must be tested after a wait before any member is touched.
    QPointer<DaySetup> self(this);
    std::shared_ptr<VarnexApi> api = session_.api();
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
            // The full count is set before the first check starts. A check may finish without
            // waiting, and a count raised one by one could then reach zero while others are still
            // to be started.
            checks->left = kept.size();
            checks->has.assign(kept.size(), 0);
            for (std::size_t i = 0; i < kept.size(); ++i) checkRecipe(api, kept[i].id, checks, i);
            // With no projects to check, nobody would ever complete `all`, so waiting on it would
            // never end.
            if (checks->left > 0) {
                auto all = checks->all;
                co_await all;
            }
            // One failed check fails the whole listing, so a project is never left out silently
            // because its question went unanswered.
            if (checks->error) std::rethrow_exception(checks->error);
            std::vector<Project> withRecipe;
            for (std::size_t i = 0; i < kept.size(); ++i)
                if (checks->has[i]) withRecipe.push_back(kept[i]);
            // Compares lower-case names, so "alpha" comes before "Beta" and capitals do not sort
            // first.
            std::sort(withRecipe.begin(), withRecipe.end(), [](const Project& a, const Project& b) {
                return QString::fromStdString(a.name).toLower() < QString::fromStdString(b.name).toLower();
            });
            result = std::move(withRecipe);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!self) co_return;
    // The server dropped the session: the Session (told by its client) ends it and brings the
    // sign-in page with its own words; the server's code is no message for this page.
    if (failure && sessionRefusal(failure)) co_return;
    if (failure) {
        // An empty list, unlike nullopt, tells that the listing has ended. The chosen project is
        // kept, so a successful retry can take it up again.
        s_.projectList = std::vector<Project>{};
        s_.projectsError = errorText(failure);
        notify();
        co_return;
    }
    s_.projectList = *result;
    s_.projectsError.reset();
    // A saved project that is no longer offered is dropped before the single-project rule runs:
    // with "p9" saved and only "p2" listed, "p2" ends up chosen.
    if (s_.projectId &&
        std::none_of(result->begin(), result->end(), [&](const Project& p) { return p.id == *s_.projectId; }))
        s_.projectId.reset();
    if (!s_.projectId && result->size() == 1) s_.projectId = result->front().id;
    notify();
    if (s_.projectId) loadDays();
}

QCoro::Task<> DaySetup::loadDays() {
    QPointer<DaySetup> self(this);
    if (!s_.projectId) co_return;
    const std::string project = *s_.projectId;
    // The project id alone would not be enough: after choosing A, then B, then A again, the first
    // answer for A still names the right project, and only the number shows that it is old.
    const std::uint64_t request = ++daysRequest_;
    std::shared_ptr<VarnexApi> api = session_.api();
    s_.loadingDays = true;
    notify();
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
        // Days and units count only together, so a failure of the units also discards days that
        // had already arrived. The unit list, the unit and the day text stay as they were.
        s_.dayList.clear();
    } else {
        s_.dayList = *days;
        s_.unitList = *units;
        // A unit that is still listed stays chosen; otherwise the first listed one is taken, or
        // none when the project has no units.
        if (!s_.unit || std::find(s_.unitList.begin(), s_.unitList.end(), *s_.unit) == s_.unitList.end())
            s_.unit = s_.unitList.empty() ? std::nullopt : std::optional<std::string>(s_.unitList.front());
        // Text typed by the operator or taken from a disk is left alone.
        if (s_.dayText.empty()) s_.dayText = setup_rules::nextDay(s_.dayList);
    }
    s_.loadingDays = false;
    notify();
}

// --- Folders and disks ---------------------------------------------------------------------------

QCoro::Task<> DaySetup::useFolder(std::string path) {
    QPointer<DaySetup> self(this);
    s_.offloadRoot = std::move(path);
    // Marks the folder as chosen by hand, which keeps detectDisk() from replacing it or clearing
    // it when a disk goes away.
    s_.rootFromDisk = false;
    s_.extraDisks.clear();
    s_.dayScan.reset();
    s_.scanError.reset();
    notify();
    if (s_.localMode) {
        auto detecting = detectDisk();
        co_await detecting;
        if (!self) co_return;
    }
    // When the disk pass found further folders it has already scanned them all. This scan covers
    // the other cases, such as no disk joining or another pass being under way.
    if (!s_.dayScan) {
        auto scanning = rescan();
        co_await scanning;
    }
}

void DaySetup::syncDiskWatch() {
    // The old timer goes first, so repeated calls never leave two of them polling.
    if (diskTimer_) {
        diskTimer_->stop();
        diskTimer_->deleteLater();
        diskTimer_ = nullptr;
    }
    if (!s_.localMode) return;
    // Looks at once instead of waiting for the first tick.
    detectDisk();
    diskTimer_ = new QTimer(this);
    diskTimer_->setInterval(kDiskPollMs);
    connect(diskTimer_, &QTimer::timeout, this, [this] {
        // A tick while a pass still runs is skipped: passes never overlap.
        if (!detecting_) detectDisk();
    });
    diskTimer_->start();
}

QCoro::Task<> DaySetup::detectDisk() {
    QPointer<DaySetup> self(this);
    if (detecting_) co_return;
    detecting_ = true;
    auto scanning = scanTaxiDisks(s_.diskPrefix);
    const std::vector<DayFolder> folders = co_await scanning;
    if (!self) co_return;
    // Local mode may have been switched off during the wait; the disks must not change the setup
    // any more then.
    if (!s_.localMode) {
        detecting_ = false;
        co_return;
    }
    auto probing = probeLocalRuns();
    co_await probing;
    if (!self) co_return;
    // Cleared before the rescan further down, so a long folder scan does not stop the next ticks
    // from looking at the disks.
    detecting_ = false;
    if (!s_.localMode) co_return;

    std::map<std::string, std::string> statuses;
    for (const ShootDay& d : s_.dayList) statuses[d.day] = d.status;
    // Runs after the server's statuses are filled in, so an unfinished local run replaces the
    // server's word for the same day.
    for (const auto& [day, run] : s_.localRuns)
        if (run.unfinished && (run.renders >= 1 || run.registered)) statuses[day] = "resumable";
    const std::optional<DayFolder> suggestion = suggestDay(folders, statuses);
    bool rescanDue = false;
    bool changed = false;
    if (!suggestion) {
        if (s_.detectedDisk) {
            s_.detectedDisk.reset();
            // Only a folder that came from the disk leaves with it; one chosen by hand stays, and
            // so does the day text.
            if (s_.rootFromDisk) {
                s_.offloadRoot.reset();
                s_.dayScan.reset();
                s_.rootFromDisk = false;
            }
            changed = true;
        }
    } else if (!s_.detectedDisk || s_.detectedDisk->path != suggestion->path) {
        // Reached only when the suggested path differs from the last one. Later ticks with the
        // same disk therefore do not overwrite a day text or unit the operator has changed since.
        s_.detectedDisk = suggestion;
        changed = true;
        // True when there is no folder yet or the present one came from a disk. With a folder
        // chosen by hand, the suggestion is only recorded in detectedDisk.
        if (!(s_.offloadRoot && !s_.rootFromDisk)) {
            s_.offloadRoot = suggestion->path;
            s_.dayText = suggestion->dayText();
            // A unit the project does not list is ignored and the current one stays.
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
    // A changed set of folders changes the folder key, so the old scan no longer describes them.
    if (pathsOf(others) != pathsOf(s_.extraDisks)) {
        s_.extraDisks = others;
        s_.dayScan.reset();
        rescanDue = true;
        changed = true;
    }
    if (changed) notify();
    // A new folder and new further disks both only raise the flag, so one pass scans once for
    // both. With no offload folder left, rescan() returns at once.
    if (rescanDue) {
        auto scanning2 = rescan();
        co_await scanning2;
    }
}

QCoro::Task<> DaySetup::probeLocalRuns() {
    QPointer<DaySetup> self(this);
    if (!s_.projectId) co_return;
    auto probing = controller_.localRuns().probeLocalRuns(*s_.projectId);
    const auto runs = co_await probing;
    if (!self) co_return;
    // A probe that failed keeps the runs known so far: an empty answer would turn a resume or
    // an update into a full new run that also mails the production.
    if (!runs) co_return;
    // One run is kept per day; if the answer names a day twice, the later entry wins.
    std::map<std::string, LocalRunInfo> byDay;
    for (const LocalRunInfo& r : *runs) byDay[r.day] = r;
    // Equal sizes plus every probed day being found means both maps hold the same days. Skipping
    // the update then spares the page a refresh on each poll.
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
    notify();
}

// --- The check chain ------------------------------------------------------------------------------

QCoro::Task<> DaySetup::rescan() {
    QPointer<DaySetup> self(this);
    if (!s_.offloadRoot || s_.offloadRoot->empty()) co_return;
    // Taken before the wait and compared after it, because the folders can change while they are
    // being read.
    const std::string key = folderKey();
    s_.scanning = true;
    s_.scanError.reset();
    notify();
    std::optional<DayScan> scan;
    std::exception_ptr failure;
    try {
        auto scanning = controller_.scanFolders(offloadPaths());
        scan = co_await scanning;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    // The whole folder key is compared: a disk that joined or left makes it another scan.
    if (folderKey() == key) {
        if (failure) {
            s_.scanError = errorText(failure);
        } else {
            s_.dayScan = std::move(scan);
            // Only a scan that succeeded and still fits starts the pre-check, which runs on by
            // itself after this coroutine has ended.
            if (s_.localMode) runPrecheck();
        }
    }
    s_.scanning = false;
    notify();
}

QCoro::Task<> DaySetup::runPrecheck() {
    QPointer<DaySetup> self(this);
    if (!s_.offloadRoot || s_.offloadRoot->empty()) co_return;
    const std::string key = folderKey();
    s_.prechecking = true;
    s_.precheckResult.reset();
    s_.precheckError.reset();
    // The slate check's results belong to the earlier look at the folders. rulesKey may still
    // match, but with syncRules empty currentRules() returns nullopt.
    s_.syncRules.reset();
    s_.slatesMeasured.reset();
    s_.slateScenePicks.reset();
    notify();
    std::optional<DayPrecheck> result;
    std::exception_ptr failure;
    try {
        auto checking = controller_.precheckFolders(offloadPaths());
        result = co_await checking;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        s_.precheckError = errorText(failure);
    } else if (folderKey() == key) {
        s_.precheckResult = std::move(result);
        // Last link of the chain from rescan() over runPrecheck(); it is reached only when the
        // pre-check succeeded for the current folders.
        loadDecisions();
    }
    s_.prechecking = false;
    notify();
}

QCoro::Task<> DaySetup::loadDecisions() {
    QPointer<DaySetup> self(this);
    const std::string key = folderKey();
    s_.loadingDecisions = true;
    // Checking the same folders again keeps the operator's picks, while other folders start with
    // none. An unset picksKey differs from any key, so the first call also sets it.
    if (s_.picksKey != key) {
        s_.decisionPicks = Json::object();
        s_.picksKey = key;
    }
    // While this is nullopt the answer is still open; an empty list later means there is nothing
    // to decide.
    s_.undecidedClips.reset();
    notify();
    std::vector<UndecidedClip> clips;
    try {
        auto checking = controller_.sceneCheck(offloadPaths(), dayId(), s_.projectId);
        for (const Json& item : co_await checking) clips.push_back(UndecidedClip::fromJson(item));
    } catch (...) {
        // A failure halfway through drops the clips already read, so no partial list is shown.
        clips.clear();
    }
    if (!self) co_return;
    if (folderKey() == key) s_.undecidedClips = std::move(clips);
    s_.loadingDecisions = false;
    notify();
}

void DaySetup::useSlateResult(const std::string& key, const Json& result) {
    if (folderKey() != key) return;
    const Json* rules = json::given(result, protocol::field::sync_rules);
    // A check without rules is stored as an empty rule list, which keeps it apart from nullopt,
    // the state before any check.
    s_.syncRules = rules ? *rules : Json{{protocol::field::rules, Json::array()}};
    const Json* measured = json::given(result, "measured");
    // Only a whole number is taken: 12 is kept, while 12.5 or the text "12" leaves the count
    // unset.
    s_.slatesMeasured = measured && measured->is_number_integer() ? std::optional(measured->get<int>()) : std::nullopt;
    const Json* picks = json::given(result, protocol::field::scene_picks);
    s_.slateScenePicks = picks ? std::optional<Json>(*picks) : std::nullopt;
    s_.rulesKey = key;
    notify();
}

QCoro::Task<std::vector<Json>> DaySetup::previewNames() {
    // Passes the merged picks, so the names follow the operator's decisions as well as the slate
    // check. No member is touched after the wait, so no QPointer is needed.
    auto previewing = controller_.previewNames(offloadPaths(), dayId(), s_.projectId, currentPicks());
    std::vector<Json> names = co_await previewing;
    co_return names;
}

// --- Start ---------------------------------------------------------------------------------------

QCoro::Task<std::optional<ReviewBeforeProcess>> DaySetup::reviewBeforeProcess(ShootDaySpec spec, std::string projectId,
                                                                              std::optional<Json> syncRules,
                                                                              std::optional<Json> scenePicks) {
    std::optional<ReviewBeforeProcess> found;
    try {
        auto reviewing =
            controller_.reviewBeforeProcess(std::move(spec), s_.diskPrefix, std::move(projectId), session_.server(),
                                            session_.token().value_or(""), std::move(syncRules), std::move(scenePicks));
        found = co_await reviewing;
    } catch (...) {
        // No review: the run starts without one and without its dialog.
    }
    co_return found;
}

QCoro::Task<> DaySetup::startLocal(ShootDaySpec spec, std::string projectId, std::optional<LocalRunInfo> previous,
                                   std::optional<Json> syncRules, std::optional<Json> scenePicks,
                                   std::optional<Json> review) {
    // The operator's choices are read before the wait, so flipping a switch afterwards does not
    // alter a run that is being started.
    const auto values = setup_rules::localStart(previous, s_.startOver, s_.notifyProduction);
    LocalRunRequest request;
    request.spec = std::move(spec);
    request.mode = values.mode;
    request.notify = values.notify;
    request.projectId = std::move(projectId);
    request.resume = values.resume;
    request.review = std::move(review);
    request.scenePicks = std::move(scenePicks);
    request.server = session_.server();
    // Derived from the same setting as verifyMode below, so the two must stay in step: "trust"
    // gives true and any other mode false.
    request.sizeOnly = s_.verifyMode == "trust";
    request.syncRules = std::move(syncRules);
    request.token = session_.token().value_or("");
    request.verifyMode = s_.verifyMode;
    auto starting = controller_.localRuns().startLocal(std::move(request));
    co_await starting;
}

QCoro::Task<> DaySetup::startWatch(ShootDaySpec spec, std::string projectId) {
    // The limits and the schedule are read from the settings at the moment of the start, not from
    // the copy in the state.
    auto starting = controller_.uploads().startWatch(std::move(spec), session_.server(), session_.token().value_or(""),
                                                     std::move(projectId), settings_.concurrency,
                                                     settings_.limitForCore(), settings_.schedule);
    co_await starting;
}

}  // namespace qz::app
