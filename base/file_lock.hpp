#pragma once
// One holder at a time: an exclusive, non-blocking flock on a lock file that records the pid
// of the process holding it. The kernel lets go when the holder ends, however it ends, so a
// killed process never leaves its lock behind.
//
//   try {
//       FileLock held(folder / ".qz-day.lock", {.reentrant = true});
//       // held until `held` goes
//   } catch (const LockHeld& e) {
//       e.holder();                            // the pid the lock file records, when it does
//   }

#include "base/error.hpp"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace qz::base {

//! Somebody else holds the lock: another process, or another thread of this one.
class LockHeld : public Error {
public:
    LockHeld(std::filesystem::path path, std::optional<pid_t> holder);
    const std::filesystem::path& path() const { return path_; }
    //! The holder's pid as its lock file records it; nullopt while it has not written it yet.
    std::optional<pid_t> holder() const { return holder_; }
    //! The holder's pid as text, "?" when unknown.
    std::string holder_text() const;

private:
    std::filesystem::path path_;
    std::optional<pid_t> holder_;
};

struct FileLockOptions {
    //! A thread that holds the lock already takes it again (nested: let go with the outermost
    //! holder), so a day's run may call what locks the day itself. Off: it is refused like any
    //! other holder.
    bool reentrant = false;
};

//! Holds an exclusive flock on `path` (created 0600 when missing, never through a link) from
//! construction until it goes, and writes this process's pid into it. Throws LockHeld when
//! another process holds it (or another thread of this one, or this thread when not
//! reentrant), Error "cannot lock {path}: {reason}" when the file cannot be opened or locked,
//! is not a regular file, or has more than one link (it would be written through another name).
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path, const FileLockOptions& options = {});
    ~FileLock();
    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    const std::filesystem::path& path() const;
    //! True while the file at path() is still the one locked (a lock file removed or replaced by
    //! hand lets another process lock a new one while this holder runs on). Never throws.
    bool still_held() const;

    struct Held;  //!< the open, locked file, shared by nested holders of one thread

private:
    std::shared_ptr<Held> held_;
};

//! The pid a lock file records (nullopt when it records none, or cannot be read).
std::optional<pid_t> lock_holder(const std::filesystem::path& path);

//! A folder of this user's that is not private: what stood there could not be set aside and a
//! private folder made in its place (the reason's errno), or it cannot be made at all.
class PrivateDirError : public Error {
public:
    PrivateDirError(std::filesystem::path path, int err);
    const std::filesystem::path& path() const { return path_; }
    //! The errno of the step that failed.
    int error() const { return error_; }

private:
    std::filesystem::path path_;
    int error_;
};

//! This user's private state folder: <home>/.local/state/qz-uploader, the home folder taken from
//! the user database (never $HOME, XDG_STATE_HOME or XDG_RUNTIME_DIR), so that a desktop
//! session, cron and ssh find the same one; created 0700 when missing. What stands there and is
//! not a private folder of this user (another user's folder, a link, a file) is set aside as
//! "<name>.not-private-<hex>" and a private folder made in its place; one of this user's open to
//! others is closed to them. Throws PrivateDirError when that cannot be done.
std::filesystem::path private_state_dir();

//! While it lives, private_state_dir() is `folder` (made and kept private by the same rules):
//! how tests keep their state and locks to themselves. Process-wide; guards nest.
class PrivateStateOverride {
public:
    explicit PrivateStateOverride(std::filesystem::path folder);
    ~PrivateStateOverride();
    PrivateStateOverride(const PrivateStateOverride&) = delete;
    PrivateStateOverride& operator=(const PrivateStateOverride&) = delete;

private:
    std::filesystem::path folder_;
    const PrivateStateOverride* previous_;
    friend std::filesystem::path private_state_dir();
};

//! A folder only this user can reach, for locks that must not be movable by anybody else, the
//! same whatever the environment: "locks" in private_state_dir(), by the same rules. Throws
//! PrivateDirError.
std::filesystem::path private_lock_dir();

//! A lock file name for a key of any text ("{kind}-{16 hex digits}.lock"): one name per key,
//! whatever characters it holds.
std::string lock_name(std::string_view kind, std::string_view key);

}  // namespace qz::base
