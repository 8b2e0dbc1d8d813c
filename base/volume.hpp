#pragma once
// What the file system holding a path is, as far as a check that rests on a stat needs to know:
// a stat (size, times, inode) stands for the file's bytes only where the file system keeps a
// change time that no user can set back. exFAT, FAT and NTFS through FUSE, network mounts and
// anything unknown report a change time equal to the modification time, which `touch -r` puts
// back after a rewrite.
//
//   const VolumeKind kind = volume_kind(archive);
//   if (!kind.stat_vouches) return;                   // read every file before trusting it

#include <cstddef>
#include <filesystem>
#include <string>

namespace qz::base {

struct VolumeKind {
    //! As an operator reads it: "ext4", "XFS", "Btrfs", "tmpfs", "APFS", "HFS+", "exFAT", "FAT",
    //! "NTFS", "FUSE", "NFS", ..., or the system's own name of the type; "desconocido" when the
    //! path cannot be looked at.
    std::string name;
    //! True on ext4, XFS, Btrfs, tmpfs, APFS and HFS+ only.
    bool stat_vouches = false;
};

//! The largest read a FUSE-served file is best read by: one sequential stream of reads no larger
//! than this keeps the kernel's read-ahead ahead of the reader (8 MiB reads there take several
//! times as long as 1 MiB ones, and reads at several offsets at once defeat read-ahead).
inline constexpr std::size_t FUSE_READ = std::size_t(1) << 20;

//! True when the open file is served by a FUSE daemon (exFAT or NTFS through FUSE, sshfs, ...).
//! Never throws; false when it cannot be told.
bool is_fuse(int fd);

//! The file system holding `path` (links followed). Never throws: a path that cannot be looked
//! at is an unknown file system, whose stats vouch for nothing.
VolumeKind volume_kind(const std::filesystem::path& path);

//! True when `path` (links followed) lies on a file system other machines may mount too (NFS,
//! SMB, AFS, Ceph, 9p, a FUSE daemon that serves no local disk), or cannot be looked at: what
//! must belong to one machine is not kept there. Never throws.
bool on_network_volume(const std::filesystem::path& path);

}  // namespace qz::base
