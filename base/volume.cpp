/*
 * Asks the kernel which file system serves a path or an open file, by statfs or fstatfs, and turns
 * its type number (Linux) or type name (macOS) into a display name and a verdict on stat. On Linux
 * the FUSE number covers many file systems, so volume_kind goes on: stat gives the device,
 * mount_of finds its mount entry, and fuse_block_kind reads the disk behind it. on_network_volume
 * needs only the mount type. A failed lookup becomes an answer, not an exception: unknown, on a
 * network, or not FUSE.
 */
#include "base/volume.hpp"

#include "base/file.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <sstream>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#ifdef __APPLE__
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <sys/vfs.h>
#endif

namespace qz::base {

namespace {

constexpr std::string_view UNKNOWN = "desconocido";

#ifndef __APPLE__

// One row maps a type number, compared as unsigned 32 bits widened to 64, to the name and
// stat_vouches that volume_kind returns; for the FUSE row only the number is used.
struct Magic {
    std::uint64_t type;
    std::string_view name;
    bool vouches;
};

// statfs(2)'s f_type of the file systems the archive and work disks are found on.
constexpr Magic MAGICS[] = {
    {0xEF53, "ext4", true},           {0x58465342, "XFS", true},    {0x9123683E, "Btrfs", true},
    {0x01021994, "tmpfs", true},      {0x2011BAB0, "exFAT", false}, {0x4d44, "FAT", false},
    {0x5346544e, "NTFS", false},      {0x7366746e, "NTFS", false},  {0x6969, "NFS", false},
    {0xFF534D42, "CIFS", false},      {0xFE534D42, "SMB", false},   {0x517B, "SMB", false},
    {0x794c7630, "overlayfs", false}, {0x65735546, "FUSE", false},  {0x9fa0, "proc", false},
};

// The mount's type and source in /proc/self/mountinfo, found by the device the path is on.
std::pair<std::string, std::string> mount_of(dev_t dev) {
    std::string text;
    try {
        text = read_regular_file("/proc/self/mountinfo", {.max_size = 16 << 20});
    } catch (const std::exception&) {
        // An empty pair makes volume_kind answer plain "FUSE" and on_network_volume answer true.
        return {};
    }
    const std::string wanted = fmt::format("{}:{}", major(dev), minor(dev));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // id parent major:minor root mountpoint options [optional...] - type source super
        std::istringstream fields(line);
        std::string id, parent, devno;
        fields >> id >> parent >> devno;
        if (devno != wanted) continue;
        // The number of optional fields varies, so the type is found after the lone dash: "41 29
        // 8:17 / /mnt/x rw shared:7 - fuseblk /dev/sdb1 rw" gives {"fuseblk", "/dev/sdb1"}.
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        tail >> type >> source;
        return {type, source};
    }
    return {};
}

// What a FUSE block device holds, by its boot sector (readable where the process may read the
// device, as root may): exFAT and NTFS name themselves at byte 3.
std::string fuse_block_kind(const std::string& source) {
    if (!source.starts_with("/dev/")) return {};
    const UniqueFd fd(open_retry(source, O_RDONLY | O_NONBLOCK));
    if (!fd) return {};
    char head[16] = {};
    try {
        // The name takes bytes 3 to 10, so fewer than 11 bytes cannot hold it.
        if (pread_full(fd.get(), head, sizeof head, 0, source) < 11) return {};
    } catch (const std::exception&) {
        return {};
    }
    const std::string_view oem(head + 3, 8);
    if (oem == "EXFAT   ") return "exFAT";
    if (oem == "NTFS    ") return "NTFS";
    return {};
}

#endif

}  // namespace

bool is_fuse(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return false;
#ifdef __APPLE__
    const std::string_view type = info.f_fstypename;
    return type.starts_with("macfuse") || type.starts_with("osxfuse") || type.starts_with("fuse");
#else
    return static_cast<std::uint32_t>(info.f_type) == 0x65735546;
#endif
}

VolumeKind volume_kind(const std::filesystem::path& path) {
#ifdef __APPLE__
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return {std::string(UNKNOWN), false};
    const std::string type = info.f_fstypename;
    if (type == "apfs") return {"APFS", true};
    if (type == "hfs") return {"HFS+", true};
    if (type == "exfat") return {"exFAT", false};
    if (type == "msdos") return {"FAT", false};
    if (type == "ntfs") return {"NTFS", false};
    return {type.empty() ? std::string(UNKNOWN) : type, false};
#else
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return {std::string(UNKNOWN), false};
    // Where f_type is a signed 32-bit number, 0xFF534D42 is negative and would widen to
    // 0xFFFFFFFFFF534D42, matching no row; the inner cast prevents that.
    const auto type = static_cast<std::uint64_t>(static_cast<std::uint32_t>(info.f_type));
    for (const Magic& m : MAGICS) {
        if (m.type != type) continue;
        if (m.type != 0x65735546) return {std::string(m.name), m.vouches};
        // FUSE: which file system the daemon serves, where the mount says or its disk shows.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return {"FUSE", false};
        const auto [mount_type, source] = mount_of(st.st_dev);
        // Only a fuseblk source is a block device worth opening. An empty kind, from an unreadable
        // disk or another signature, falls through to the names below.
        if (const std::string kind = mount_type == "fuseblk" ? fuse_block_kind(source) : std::string(); !kind.empty())
            return {kind, false};
        // "fuse.sshfs" becomes "FUSE (sshfs)"; a bare "fuseblk" has no dot and ends as "FUSE".
        if (mount_type.starts_with("fuse.") || mount_type.starts_with("fuseblk."))
            return {fmt::format("FUSE ({})", mount_type.substr(mount_type.find('.') + 1)), false};
        return {"FUSE", false};
    }
    return {fmt::format("0x{:x}", type), false};
#endif
}

bool on_network_volume(const std::filesystem::path& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return true;
#ifdef __APPLE__
    const std::string_view type = info.f_fstypename;
    // Here a type outside this list counts as a network volume, whereas the Linux switch below
    // counts an unlisted number as local.
    return !(type == "apfs" || type == "hfs" || type == "exfat" || type == "msdos" || type == "ntfs");
#else
    switch (static_cast<std::uint32_t>(info.f_type)) {
        case 0x6969:      // NFS
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x517B:      // SMB
        case 0x6B414653:  // kAFS
        case 0x5346414F:  // OpenAFS
        case 0x00C36400:  // Ceph
        case 0x01021997:  // 9p
            return true;
        case 0x65735546: {  // FUSE: a local disk only through fuseblk
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) return true;
            return mount_of(st.st_dev).first != "fuseblk";
        }
        default: return false;
    }
#endif
}

}  // namespace qz::base
