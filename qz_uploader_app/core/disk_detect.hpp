#pragma once
// Shuttle (taxi) disks: mounted volumes whose names begin, loosely compared, with the taxi-disk
// name setting, each holding one folder per shoot day at its top ("20240105_DAY03-U2"). Finds
// those day folders, suggests the one to work on and finds the same day on the other disks.
// Reads folder listings only, never deeper than the top of a volume, and changes nothing.
//
//   auto scanning = scanTaxiDisks(settings.diskPrefix);
//   const std::vector<DayFolder> folders = co_await scanning;
//   if (auto pick = suggestDay(folders, statuses)) dayField->setText(QString::fromStdString(pick->dayText()));
//
// Volumes are the folders under QZ_VOLUMES_ROOT when it is set, else under each existing one
// of /media/$USER and /run/media/$USER.

#include <QCoroTask>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qz::app {

//! One dated day folder on a shuttle disk.
struct DayFolder {
    std::string volume;  //!< the volume's folder name under its root
    std::string name;    //!< the day folder's name as found
    std::string path;    //!< root + "/" + volume + "/" + name
    std::string date;    //!< the 8 digits that begin the name (not checked as a date)
    int day = 0;
    std::optional<std::string> unit;  //!< "U" and a digit, in the letter case of the name

    //! "DAY03", "DAY03-U2", "DAY120".
    std::string dayId() const;
    //! "DAY 03", without the unit.
    std::string dayText() const;
    bool operator==(const DayFolder&) const = default;
};

//! The loose form names are compared in: lower case without white space, "_" and "-".
std::string foldName(const std::string& text);

//! The roots whose folders are the mounted volumes.
std::vector<std::string> volumeRoots();

//! A day folder on an offload disk as this system mounts it, for hints:
//! "/media/{user}/OFFLOAD/DAY01".
std::string exampleOffloadFolder();

//! The names that count as shuttle disks for the prefix, sorted; none for an empty prefix.
std::vector<std::string> taxiVolumes(const std::vector<std::string>& names, const std::string& prefix);

//! A DayFolder for each name that is a day folder, newest first; paths under `root`.
std::vector<DayFolder> dayFolders(const std::string& volume, const std::vector<std::string>& names,
                                  const std::string& root);

//! The day folders of every shuttle disk under `roots`, newest first. Listing runs on a worker
//! thread (a hung disk must not freeze the window) and answers on the GUI thread; it never
//! fails: an unreadable root or volume is left out.
QCoro::Task<std::vector<DayFolder>> scanTaxiDisks(std::string prefix, std::vector<std::string> roots);
QCoro::Task<std::vector<DayFolder>> scanTaxiDisks(std::string prefix);
//! The same, blocking: what the worker runs.
std::vector<DayFolder> listTaxiDisks(const std::string& prefix, const std::vector<std::string>& roots);

//! The folders of `folders` holding the day folder at `path` on other disks (same name ignoring
//! letter case, another path), by volume.
std::vector<DayFolder> sameDayOnOtherDisks(const std::vector<DayFolder>& folders, const std::string& path);

//! The first "resumable" folder, else the first whose status is none of "done", "processing"
//! and "queued", else the first; statuses by dayId.
std::optional<DayFolder> suggestDay(const std::vector<DayFolder>& folders,
                                    const std::map<std::string, std::string>& statuses);

}  // namespace qz::app
