/*
 * Gives a test a real exFAT volume: an image file is formatted, attached to a loop device and
 * mounted through FUSE. Each step needs the one before it, and teardown runs in reverse. Any step
 * that fails throws with the tool's own message. mounted_ and device_ record what still has to be
 * undone.
 */
#include "tests/support/exfat.hpp"

#include "base/process.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include <unistd.h>

namespace qz::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void cannot(const std::string& why) {
    throw std::runtime_error("cannot mount an exFAT volume: " + why);
}

// The tool's absolute path: on PATH, else in the system folders a user's PATH may lack.
std::string program(const std::string& name) {
    if (const auto found = base::find_program(name)) return found->string();
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (::access((folder + name).c_str(), X_OK) == 0) return folder + name;
    cannot(fmt::format("{} is not installed (scripts/setup installs exfat-fuse and exfatprogs)", name));
}

// argv[0] is a bare tool name, replaced here by its full path. Standard error is merged into the
// output so that said() can quote a tool's complaint.
base::ProcessResult run(std::vector<std::string> argv) {
    argv[0] = program(argv[0]);
    return base::run_process(argv, {.timeout = 60s, .merge_stderr = true});
}

std::string said(const base::ProcessResult& r) {
    return r.timed_out ? std::string("timed out") : base::trim(r.out);
}

}  // namespace

ExfatVolume::ExfatVolume(std::uint64_t bytes) : image_(dir_ / "volume.img"), root_(dir_ / "mnt") {
    if (::geteuid() != 0) cannot("a loop device and a FUSE block mount need root (CI runs as root)");
    if (::access("/dev/fuse", R_OK | W_OK) != 0) cannot("/dev/fuse is not there or not usable");
    fs::create_directories(root_);
    // The empty file is grown to the wanted size before mkfs.exfat formats it.
    fs::resize_file(write_file(image_, ""), bytes);
    if (const auto r = run({"mkfs.exfat", image_.string()}); r.exit_code != 0) cannot("mkfs.exfat: " + said(r));
    // losetup picks a free device, and --show prints its path, which becomes device_.
    const auto attach = run({"losetup", "--find", "--show", image_.string()});
    if (attach.exit_code != 0) cannot("losetup: " + said(attach));
    device_ = base::trim(attach.out);
    if (const auto r = run({"mount.exfat-fuse", device_, root_.string()}); r.exit_code != 0) {
        // The destructor does not run when the constructor throws, so the loop device is released
        // here.
        run({"losetup", "-d", device_});
        cannot("mount.exfat-fuse: " + said(r));
    }
    mounted_ = true;
}

ExfatVolume::~ExfatVolume() {
    unmount();
}

// Can be called early and again by the destructor: mounted_ and device_ are cleared once handled,
// so a second call does nothing. The volume is unmounted before its device is detached.
void ExfatVolume::unmount() noexcept {
    try {
        if (mounted_) {
            const auto r = run({"fusermount", "-u", root_.string()});
            // Busy (a file still open): detached now, gone when the last one closes.
            if (r.exit_code != 0) run({"umount", "-l", root_.string()});
            mounted_ = false;
        }
        if (!device_.empty()) run({"losetup", "-d", device_});
        device_.clear();
    } catch (const std::exception&) {
        // a test ending must not throw from here
    }
}

}  // namespace qz::test
