// Which file systems a stat vouches on: the build's own folder, tmpfs, and a real exFAT volume
// mounted through FUSE.

#include "base/volume.hpp"

#include "base/file.hpp"

#include "tests/support/exfat.hpp"

#include <gtest/gtest.h>

#include <sys/vfs.h>

namespace qz::base {
namespace {

TEST(Volume, ExfatThroughFuseVouchesForNothing) {
    test::ExfatVolume disk;
    const VolumeKind kind = volume_kind(disk.root());
    EXPECT_EQ(kind.name, "exFAT");
    EXPECT_FALSE(kind.stat_vouches);
    // A name the volume takes for another: the one file, as the purge must know.
    test::write_file(disk / "A001" / "C001.mov", "x");
    EXPECT_TRUE(std::filesystem::exists(disk / "a001" / "c001.MOV"));
    const UniqueFd on_fuse = open_for_reading(disk / "A001" / "C001.mov");
    EXPECT_TRUE(is_fuse(on_fuse.get()));
}

TEST(Volume, TheFileSystemsThatKeepAChangeTimeVouch) {
    test::TempDir dir;
    const VolumeKind kind = volume_kind(dir.path());
    struct statfs info {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &info), 0);
    // The temporary folder is ext4, XFS, Btrfs or tmpfs on the machines the tests run on.
    EXPECT_TRUE(kind.stat_vouches) << kind.name;
    if (std::filesystem::exists("/dev/shm")) {
        const VolumeKind shm = volume_kind("/dev/shm");
        EXPECT_EQ(shm.name, "tmpfs");
        EXPECT_TRUE(shm.stat_vouches);
    }
    const UniqueFd here = open_for_reading(test::write_file(dir / "x", "x"));
    EXPECT_FALSE(is_fuse(here.get()));
    const VolumeKind proc = volume_kind("/proc/self");
    EXPECT_FALSE(proc.stat_vouches);
    const VolumeKind none = volume_kind(dir / "not-there");
    EXPECT_EQ(none.name, "desconocido");
    EXPECT_FALSE(none.stat_vouches);
}

}  // namespace
}  // namespace qz::base
