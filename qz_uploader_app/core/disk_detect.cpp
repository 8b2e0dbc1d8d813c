/*
 * Finds day folders on matching volumes and picks among them. A scan runs on a pool thread: the
 * folders of each root are filtered by the folded prefix, the folder names inside each kept volume
 * are parsed by one pattern, and the merged list comes back through a Completion that is completed
 * on the application object's thread. Suggesting a day and finding its twins work on that finished
 * list and do not touch the disk again. The stable sorts lean on the order made before them, so
 * volumes are sorted by name before their folders are merged.
 */
#include "qz_uploader_app/core/disk_detect.hpp"

#include "qz_uploader_app/core/completion.hpp"

#include <QCoreApplication>
#include <QString>
#include <QThreadPool>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

namespace qz::app {

namespace fs = std::filesystem;

namespace {

// The groups are date, day and optional unit, with letter case ignored: "20240105_day3-u2" gives
// "20240105", "3" and "u2". The limit of three day digits also keeps std::stoi in dayFolders from
// overflowing.
const std::regex& dayPattern() {
    static const std::regex pattern("^([0-9]{8})_DAY([0-9]{1,3})(?:-(U[0-9]))?$", std::regex::icase);
    return pattern;
}

std::string padded(int day) {
    const std::string digits = std::to_string(day);
    return digits.size() < 2 ? "0" + digits : digits;
}

std::string lowered(const std::string& text) {
    return QString::fromStdString(text).toLower().toStdString();
}

// Dates are eight digits each, so comparing them as text orders them as numbers. Folders equal in
// date and day are ties, whatever their unit.
bool newerFirst(const DayFolder& a, const DayFolder& b) {
    if (a.date != b.date) return a.date > b.date;
    return a.day > b.day;
}

// The folders (links to folders count) directly inside `dir`; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> folderNames(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        // A separate error code, so that an entry that cannot be examined, such as a dangling
        // link, is skipped without ending the whole listing.
        std::error_code statError;
        if (fs::is_directory(it->path(), statError)) names.push_back(it->path().filename().string());
    }
    // A failed increment leaves the iterator at the end, so the loop stops as if the listing were
    // complete; ec tells a partial list from a whole one.
    if (ec) return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
}

std::string userName() {
    const QString user = qEnvironmentVariable("USER");
    if (!user.isEmpty()) return user.toStdString();
    // The record belongs to the C library and a later call may overwrite it, so the name is copied
    // out at once.
    if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_name;
    return "";
}

}  // namespace

// suggestDay looks statuses up by this id, so different spellings must meet: "DAY3-u2" and
// "DAY03-U2" in a folder name both give "DAY03-U2".
std::string DayFolder::dayId() const {
    std::string id = "DAY" + padded(day);
    if (unit) id += "-" + QString::fromStdString(*unit).toUpper().toStdString();
    return id;
}

std::string DayFolder::dayText() const {
    return "DAY " + padded(day);
}

std::string foldName(const std::string& text) {
    QString out;
    for (const QChar c : QString::fromStdString(text).toLower())
        if (!c.isSpace() && c != '_' && c != '-') out += c;
    return out.toStdString();
}

std::string exampleOffloadFolder() {
    const std::string user = userName();
    return "/media/" + (user.empty() ? std::string("you") : user) + "/OFFLOAD/DAY01";
}

std::vector<std::string> volumeRoots() {
    const QString configured = qEnvironmentVariable("QZ_VOLUMES_ROOT");
    // A configured root replaces both default ones and is not checked here; listTaxiDisks skips a
    // root it cannot list.
    if (!configured.isEmpty()) return {configured.toStdString()};
    std::vector<std::string> roots;
    const std::string user = userName();
    if (user.empty()) return roots;
    for (const std::string base : {"/media/", "/run/media/"}) {
        std::error_code ec;
        if (fs::is_directory(base + user, ec)) roots.push_back(base + user);
    }
    return roots;
}

std::vector<std::string> taxiVolumes(const std::vector<std::string>& names, const std::string& prefix) {
    const std::string folded = foldName(prefix);
    std::vector<std::string> kept;
    // A prefix such as "_ -" folds to nothing, and every name starts with an empty text, so
    // without this check every volume would match. Otherwise "Taxi" matches "TAXI_01", which folds
    // to "taxi01".
    if (folded.empty()) return kept;
    for (const auto& name : names)
        if (foldName(name).starts_with(folded)) kept.push_back(name);
    std::sort(kept.begin(), kept.end());
    return kept;
}

std::vector<DayFolder> dayFolders(const std::string& volume, const std::vector<std::string>& names,
                                  const std::string& root) {
    std::vector<DayFolder> out;
    for (const auto& name : names) {
        std::smatch m;
        if (!std::regex_match(name, m, dayPattern())) continue;
        DayFolder folder;
        folder.volume = volume;
        folder.name = name;
        folder.path = root + "/" + volume + "/" + name;
        folder.date = m[1].str();
        folder.day = std::stoi(m[2].str());
        if (m[3].matched) folder.unit = m[3].str();
        out.push_back(std::move(folder));
    }
    std::stable_sort(out.begin(), out.end(), newerFirst);
    return out;
}

std::vector<DayFolder> listTaxiDisks(const std::string& prefix, const std::vector<std::string>& roots) {
    struct Volume {
        std::string name;
        std::string root;
    };
    std::vector<Volume> volumes;
    for (const auto& root : roots) {
        const auto names = folderNames(root);
        if (!names) continue;
        for (const auto& name : taxiVolumes(*names, prefix)) volumes.push_back({name, root});
    }
    // Fixes the order of ties for the final sort: copies of one day on several disks come out by
    // volume name, and volumes of the same name keep the order of their roots.
    std::stable_sort(volumes.begin(), volumes.end(), [](const Volume& a, const Volume& b) { return a.name < b.name; });
    std::vector<DayFolder> out;
    for (const auto& volume : volumes) {
        const auto names = folderNames(fs::path(volume.root) / volume.name);
        if (!names) continue;
        for (auto& folder : dayFolders(volume.name, *names, volume.root)) out.push_back(std::move(folder));
    }
    std::stable_sort(out.begin(), out.end(), newerFirst);
    return out;
}

QCoro::Task<std::vector<DayFolder>> scanTaxiDisks(std::string prefix, std::vector<std::string> roots) {
    Completion<std::vector<DayFolder>> listed;
    // The global pool's threads are Qt's, joined when the application ends.
    QThreadPool::globalInstance()->start([listed, prefix, roots]() mutable {
        std::vector<DayFolder> folders;
        // The completion below must be reached even after an exception, or the awaiting coroutine
        // would never resume; the list is then empty.
        try {
            folders = listTaxiDisks(prefix, roots);
        } catch (const std::exception&) {
            // Nothing here fails toward the caller.
        }
        // Completing resumes the waiters on the completing call's stack, so the call is queued to
        // the application object's thread. Completing directly would run the waiting code on the
        // pool thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [listed, folders = std::move(folders)]() mutable { listed.complete(std::move(folders)); },
            Qt::QueuedConnection);
    });
    auto folders = co_await listed;
    co_return folders;
}

QCoro::Task<std::vector<DayFolder>> scanTaxiDisks(std::string prefix) {
    auto scanning = scanTaxiDisks(std::move(prefix), volumeRoots());
    auto folders = co_await scanning;
    co_return folders;
}

std::vector<DayFolder> sameDayOnOtherDisks(const std::vector<DayFolder>& folders, const std::string& path) {
    std::string last;
    std::size_t end = path.size();
    // Walks back over trailing slashes to the last part that is not empty. For
    // "/x/20240105_DAY03/" the first pass finds nothing after the slash at 17, and the second cuts
    // the 14 characters from index 3.
    while (end > 0) {
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (end > begin) {
            last = path.substr(begin, end - begin);
            break;
        }
        if (slash == std::string::npos) break;
        end = slash;
    }
    if (last.empty() || !std::regex_match(last, dayPattern())) return {};
    const std::string wanted = lowered(last);
    // The folder itself, typed with a trailing "/", is no twin of its own.
    std::string own = path;
    while (own.size() > 1 && own.back() == '/') own.pop_back();
    std::vector<DayFolder> out;
    for (const auto& folder : folders)
        if (lowered(folder.name) == wanted && folder.path != own) out.push_back(folder);
    std::stable_sort(out.begin(), out.end(),
                     [](const DayFolder& a, const DayFolder& b) { return a.volume < b.volume; });
    return out;
}

std::optional<DayFolder> suggestDay(const std::vector<DayFolder>& folders,
                                    const std::map<std::string, std::string>& statuses) {
    if (folders.empty()) return std::nullopt;
    // A day without a status gives an empty optional, which is unequal to every text, so it passes
    // all three tests of the second loop and counts as open.
    const auto statusOf = [&](const DayFolder& folder) -> std::optional<std::string> {
        const auto it = statuses.find(folder.dayId());
        if (it == statuses.end()) return std::nullopt;
        return it->second;
    };
    // Needs a full pass of its own, because a resumable folder wins even behind earlier ones: with
    // DAY05 unknown and DAY04 "resumable", DAY04 is returned.
    for (const auto& folder : folders)
        if (statusOf(folder) == "resumable") return folder;
    for (const auto& folder : folders) {
        const auto status = statusOf(folder);
        if (status != "done" && status != "processing" && status != "queued") return folder;
    }
    return folders.front();
}

}  // namespace qz::app
