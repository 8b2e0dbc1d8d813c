/*
 * Keeps the operator's choices in memory and mirrors them as text in the preferences store. load()
 * turns the stored text into fields through small parsers that yield no value, or an empty day
 * list, for text they can't read, so defaults apply. Each save updates its field first, writes the
 * text form next and notifies last, so listeners see the new value. Day edits rebuild the whole
 * list and store it as one JSON array.
 */
#include "qz_uploader_app/state/settings.hpp"

#include <charconv>
#include <limits>

namespace qz::app {
namespace {

// These strings are the stored names themselves: changing one makes load() miss what was saved
// under the old name.
constexpr const char* kProjectId = "qz_project_id";
constexpr const char* kProjectName = "qz_project_name";
constexpr const char* kDays = "qz_days";
constexpr const char* kLimit = "qz_limit_mbps";
constexpr const char* kSchedule = "qz_schedule";
constexpr const char* kConcurrency = "qz_concurrency";
constexpr const char* kLocalMode = "qz_local_mode";
constexpr const char* kDiskPrefix = "qz_disk_prefix";
constexpr const char* kVerifyMode = "qz_local_verify_mode";
// Read by load() when kVerifyMode is absent; no save here writes it.
constexpr const char* kSizeOnly = "qz_local_size_only";

// The whole text must be a number within int: "12" gives 12, while "", "12 " and "3000000000" give
// no value. Parsing into long long lets the range check run before the cast narrows.
std::optional<int> asInteger(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    long long value = 0;
    const char* first = text->data();
    const char* last = first + text->size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<bool> asBoolean(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    if (*text == "true") return true;
    if (*text == "false") return false;
    return std::nullopt;
}

// Blank text returns early because substr with npos as its start would throw.
std::string trimmed(const std::string& text) {
    const auto blank = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// One array item that isn't an object, or one that fromJson throws on, empties the whole result;
// days read before it are dropped too.
std::vector<ShootDaySpec> parseDays(const std::string& text) {
    try {
        const Json value = json::parse(text);
        if (!value.is_array()) return {};
        std::vector<ShootDaySpec> days;
        for (const auto& item : value) {
            if (!item.is_object()) return {};
            days.push_back(ShootDaySpec::fromJson(item));
        }
        return days;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

Settings::Settings(PreferencesStore& preferences, QObject* parent) : Observable(parent), preferences_(preferences) {}

void Settings::load() {
    projectId = preferences_.getString(kProjectId);
    projectName = preferences_.getString(kProjectName);
    limitMbps = asInteger(preferences_.getString(kLimit)).value_or(0);
    schedule = preferences_.getString(kSchedule).value_or("");
    concurrency = asInteger(preferences_.getString(kConcurrency)).value_or(8);
    localMode = asBoolean(preferences_.getString(kLocalMode)).value_or(false);
    diskPrefix = preferences_.getString(kDiskPrefix).value_or("YTF_TAXI");
    // A stored mode wins and is taken unchecked. Otherwise only a stored "false" under the
    // size-only key gives "full"; an absent or unreadable flag compares unequal to false and gives
    // "trust".
    if (const auto mode = preferences_.getString(kVerifyMode))
        localVerifyMode = *mode;
    else
        localVerifyMode = asBoolean(preferences_.getString(kSizeOnly)) == false ? "full" : "trust";
    if (const auto stored = preferences_.getString(kDays)) days = parseDays(*stored);
    notify();
}

void Settings::saveProject(const std::string& id, const std::string& name) {
    projectId = id;
    projectName = name;
    preferences_.setString(kProjectId, id);
    preferences_.setString(kProjectName, name);
    notify();
}

void Settings::saveBandwidth(int newConcurrency, int newLimitMbps, const std::string& newSchedule) {
    concurrency = newConcurrency;
    limitMbps = newLimitMbps;
    schedule = newSchedule;
    preferences_.setString(kLimit, std::to_string(limitMbps));
    preferences_.setString(kSchedule, schedule);
    preferences_.setString(kConcurrency, std::to_string(concurrency));
    notify();
}

void Settings::saveDiskPrefix(const std::string& prefix) {
    diskPrefix = trimmed(prefix);
    preferences_.setString(kDiskPrefix, diskPrefix);
    notify();
}

void Settings::saveLocalVerifyMode(const std::string& mode) {
    localVerifyMode = mode;
    preferences_.setString(kVerifyMode, mode);
    notify();
}

void Settings::saveLocalMode(bool on) {
    localMode = on;
    preferences_.setString(kLocalMode, on ? "true" : "false");
    notify();
}

// A day of the same name is replaced and moves to the end: DAY01, DAY02 plus a new DAY01 gives
// DAY02, DAY01. The list is built aside, so `spec` may refer to an element of `days`.
void Settings::addDay(const ShootDaySpec& spec) {
    std::vector<ShootDaySpec> next;
    for (const auto& day : days)
        if (day.day != spec.day) next.push_back(day);
    next.push_back(spec);
    days = std::move(next);
    storeDays();
}

void Settings::removeDay(const std::string& day) {
    std::vector<ShootDaySpec> next;
    for (const auto& stored : days)
        if (stored.day != day) next.push_back(stored);
    days = std::move(next);
    storeDays();
}

void Settings::storeDays() {
    Json list = Json::array();
    for (const auto& day : days) list.push_back(day.toJson());
    // The replace handler substitutes invalid UTF-8, as a folder path may hold, where the default
    // handler would throw.
    preferences_.setString(kDays, list.dump(-1, ' ', false, Json::error_handler_t::replace));
    notify();
}

// Eight megabits make a megabyte, so 50 gives "6.25MB/s"; dividing by the integer 8 would cut that
// to 6. Zero and negative limits both mean no limit.
std::optional<std::string> Settings::limitForCore() const {
    if (limitMbps <= 0) return std::nullopt;
    return roundFixed(limitMbps / 8.0, 2) + "MB/s";
}

}  // namespace qz::app
