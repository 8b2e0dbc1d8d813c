#pragma once
// What a shoot-day folder holds before anything is uploaded: the camera cards (folders with a
// manifest), the sound rolls, and the loose files sorted by extension, with what stays behind.
// Productions lay out day folders in many ways, so nothing matches on folder names. Nothing
// here reads file contents or changes the disk.
//
//   DayScan day = scan_day("~/offload/DAY03");
//   for (const auto& line : describe(day)) log(line);   // the lines the operator confirms
//   for (const auto& rel : day.materials()) use(rel);    // loose files that upload with the day

#include "base/clock.hpp"
#include "base/json.hpp"
#include "qz_uploader/mhl.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::uploader::scan {

// Extensions in lower case with their dot; a name's extension runs from its last dot.
inline constexpr std::array<std::string_view, 2> SOUND_EXT = {".wav", ".bwf"};
inline constexpr std::array<std::string_view, 9> VIDEO_EXT = {".ari", ".arx", ".crm", ".mkv", ".mov",
                                                              ".mp4", ".mxf", ".r3d", ".braw"};
inline constexpr std::array<std::string_view, 5> LUT_EXT = {".3dl", ".dat", ".cube", ".ilut", ".olut"};
inline constexpr std::array<std::string_view, 3> CDL_EXT = {".cc", ".ccc", ".cdl"};
inline constexpr std::array<std::string_view, 5> META_EXT = {".ale", ".csv", ".edl", ".pdf", ".txt"};
inline constexpr std::array<std::string_view, 1> MHL_EXT = {".mhl"};

//! The kinds of loose files that upload with the day, in this order.
inline constexpr std::array<std::string_view, 4> MATERIAL_KINDS = {"sound", "lut", "cdl", "metadata"};

//! Summary label of each kind ("cards" for the cards line).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> KIND_LABELS = {{
    {"cards", "Cards"},
    {"sound", "Sound"},
    {"lut", "LUTs"},
    {"cdl", "CDLs"},
    {"metadata", "Metadata"},
    {"ignored", "Ignored"},
}};

//! The pseudo-card under which a day's loose materials are kept in the state, in storage and
//! in reports; never a card.
inline constexpr std::string_view MATERIALS_DIR = "_materiales";

//! The lower-case extension of the file name (last path component) from its last dot; empty
//! when it has none or only leading dots.
std::string extension(std::string_view name);

//! "sound", "lut", "cdl", "metadata" (manifests included) or "ignored".
std::string_view kind_of(std::string_view name);

//! Loose files of one kind.
struct Group {
    std::string kind;
    //! Day-relative paths, "/" separators, in the order found.
    std::vector<std::string> files;
    //! Byte size of each file, same order.
    std::vector<std::uint64_t> sizes;
    //! Last modification of each file, same order (read with its size, so a watch pass needs
    //! no second look at every file).
    std::vector<base::SysTime> modified;
    std::uint64_t bytes = 0;

    std::size_t count() const { return files.size(); }
    //! {"kind", "files", "count", "bytes"}.
    base::Json as_dict() const;
};

//! One card of the day.
struct CardFound {
    std::string name;
    //! The card's root relative to the scanned folder ("." for the folder itself).
    std::string path;
    //! Manifest entries.
    std::uint64_t files = 0;
    //! The manifest's total size, or what the card occupies on disk when that is 0.
    std::uint64_t bytes = 0;
    //! "mhl1" or "ascmhl".
    std::string manifest;
    //! A sound roll: some entry is sound and none is video.
    bool sound = false;
    //! What keeps the card from being whole as found: each problem of its history
    //! (verdict::said of verdict::history_problems: a generation its chain names, a child history
    //! it references). Not in the dictionary form.
    std::vector<std::string> problems;

    //! {"name", "path", "files", "bytes", "manifest", "sound"}.
    base::Json as_dict() const;
};

//! What a day folder (or a day spread over several disks) holds.
struct DayScan {
    //! The absolute scanned folder; for a merge the roots joined by " + ".
    std::string root;
    //! Sorted by card name.
    std::vector<CardFound> cards;
    //! One group per kind, in the order each kind was first met.
    std::vector<Group> groups;
    //! Day-relative paths of loose files of the material kinds that are links resolving outside
    //! the day folder, sorted: they are in no group, so they are never read or sent.
    std::vector<std::string> links_outside;
    //! Folders the walk for loose files could not list ("cannot read {folder}: {reason}"); what
    //! they hold is in no group.
    std::vector<mhl::Problem> unreadable;

    std::vector<CardFound> camera_cards() const;
    std::vector<CardFound> sound_cards() const;
    //! Bytes of the camera cards only.
    std::uint64_t cards_bytes() const;
    //! A sound roll or at least one loose sound file.
    bool has_sound() const;
    //! Every card (sound rolls included) and every group but "ignored".
    std::uint64_t total_bytes() const;
    //! The group of that kind, or an empty one.
    Group group(std::string_view kind) const;
    //! Files of the material kinds that are not manifests, sorted as text.
    std::vector<std::string> materials() const;
    std::uint64_t materials_bytes() const;
    //! {"root", "cards", "cards_bytes", "total_bytes", "groups", "materials", "materials_bytes"}.
    base::Json as_dict() const;
};

//! Scans the folder (a leading "~" is expanded); `max_depth` goes to card discovery. A path
//! that is not a folder gives an empty scan with that root. Unreadable folders (listed in
//! `unreadable`) and files whose size cannot be read are passed over; folders of a reserved name
//! are never cards (mhl::RESERVED_NAMES).
DayScan scan_day(const std::filesystem::path& folder, int max_depth = 3);

//! The same scan with the cards already discovered under that folder (discover_cards of the
//! same path), so that a watch pass that needs both discovers once.
DayScan scan_day(const std::filesystem::path& folder, std::vector<mhl::MHLManifest> cards);

//! One scan of a day on several disks: roots joined by " + ", cards in scan order with the
//! first disk winning a name, groups appended kind by kind (links_outside and unreadable too). A single scan is
//! returned as it is. Throws base::ValueError for an empty list.
DayScan merge_scans(const std::vector<DayScan>& scans);

//! The summary lines the operator confirms.
std::vector<std::string> describe(const DayScan& scan);

//! Size in decimal units with one decimal ("1.5 GB"), or "999 B" below 1000.
std::string human(std::uint64_t bytes);

}  // namespace qz::uploader::scan
