#pragma once
// A real exFAT volume for the tests where file identity or names matter, as the archive and
// shuttle disks of a set are formatted: an image file made by mkfs.exfat, attached to a loop
// device and mounted through FUSE (mount.exfat-fuse) on a folder of its own, unmounted and
// detached when the object goes, however the test ends. Needs root (CI runs as root) and
// exfat-fuse and exfatprogs (scripts/setup).
//
//   test::ExfatVolume disk;                      // throws, naming why, when it cannot mount
//   download_ocf(..., disk.root() / "archive", ...);

#include "tests/support/support.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace qz::test {

class ExfatVolume {
public:
    //! Makes and mounts a volume of `bytes`. Throws std::runtime_error "cannot mount an exFAT
    //! volume: {why}" (a tool missing, no loop device, not root).
    explicit ExfatVolume(std::uint64_t bytes = std::uint64_t(64) << 20);
    ~ExfatVolume();
    ExfatVolume(const ExfatVolume&) = delete;
    ExfatVolume& operator=(const ExfatVolume&) = delete;

    //! The mounted volume's top folder.
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return root_ / rel; }

private:
    void unmount() noexcept;

    TempDir dir_;
    std::filesystem::path image_;
    std::filesystem::path root_;
    std::string device_;
    bool mounted_ = false;
};

}  // namespace qz::test
