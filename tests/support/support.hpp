#pragma once
// Shared helpers of the tests: temporary folders, captured logs, a clock and sleeper that
// tests move by hand.

#include "base/clock.hpp"
#include "base/log.hpp"

#include <sys/types.h>
#include <filesystem>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qz::test {

//! How many times slower a program built with a sanitizer runs: the bound of a test's wait for an
//! event grows by it (a bound is never what a test asserts).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizedSlowdown = 5;
#else
inline constexpr int kSanitizedSlowdown = 1;
#endif

//! A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

//! Starts GNOME Keyring's Secret Service on the session bus of the process (a private one that
//! dbus-run-session made), its login keyring unlocked with `password`, and waits until the
//! service owns its name on the bus: the daemon's first process returns before that, and a call
//! in between would have the bus start a second daemon. Empty when it is there; else what went
//! wrong (scripts/setup installs gnome-keyring and gdbus).
std::string start_unlocked_keyring(const std::string& password);

//! Writes the bytes to root/rel, creating the folders on the way; returns the file's path.
std::filesystem::path write_file(const std::filesystem::path& path, std::string_view content);

//! Collects log lines from any thread.
class CapturedLog {
public:
    base::LogSink sink();
    std::vector<std::string> lines() const;
    bool contains(std::string_view fragment) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

//! A clock that stands still until the test (or FakeSleeper) moves it.
class FakeClock final : public base::Clock {
public:
    explicit FakeClock(base::SysTime start = base::SysTime(std::chrono::seconds(1790000000)));
    base::SysTime now() const override;
    base::MonoTime monotonic() const override;
    void advance(std::chrono::microseconds by);

private:
    mutable std::mutex mutex_;
    base::SysTime wall_;
    base::MonoTime mono_;
};

//! A sleeper that returns at once, moving its clock by the asked duration and recording it.
class FakeSleeper final : public base::Sleeper {
public:
    explicit FakeSleeper(FakeClock* clock = nullptr) : clock_(clock) {}
    bool sleep_for(std::chrono::microseconds duration, std::stop_token stop = {}) override;
    std::vector<std::chrono::microseconds> sleeps() const;

private:
    FakeClock* clock_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::microseconds> sleeps_;
};

//! The source folder and the build folder of the project, as CTest passes them.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

//! The ingest command line in the build folder.
std::filesystem::path uploader_program();
//! The node's command line in the build folder.
std::filesystem::path node_program();

//! A command line's standard output without the "[HH:MM:SS] " of each log line.
std::string unstamped(const std::string& out);

//! How many times `part` stands in `text`, without overlaps.
std::size_t count_of(const std::string& text, const std::string& part);

//! Runs `body` where folder permissions hold: as root, in a child process with the rights of
//! "nobody" (root lists every folder); gives what the body returns.
std::string without_privileges(const std::function<std::string()>& body);

//! Lets "nobody" through the folders from `top` down to `folder`.
void open_to_all(const std::filesystem::path& top, const std::filesystem::path& folder);

//! Runs `body` once in each locale operators run the system in (C, es_ES.UTF-8, de_DE.UTF-8:
//! the last two write a decimal comma), with the locale's name as a trace and C put back after
//! each. A locale that is not installed fails the test (scripts/setup generates them).
void in_each_locale(const std::function<void()>& body);

//! The message of what `f` throws (a std::exception), or NO_ERROR when it throws nothing.
inline constexpr std::string_view NO_ERROR = "(no error)";
std::string error_of(const std::function<void()>& f);

//! Threads of this process with that name (/proc/self/task/*/comm).
int threads_named(std::string_view name);
//! Threads with that name once those already joined have left /proc/self/task, which can take
//! a moment after the join returns (up to 5 s).
int threads_named_after_join(std::string_view name);

//! Ends a held child: closes `go` (its standard input, which it waits on), waits for `pid` and
//! sets it to -1. The child's exit code, -1 when a signal ended it.
int release_held(pid_t& pid, int go);

//! A child process that takes something (locks, say) and holds it until released: the second
//! of two processes on one thing is started while the first is held, never raced. `take` runs
//! in the child and gives what it holds; the child then waits for release() (or its end) and
//! exits 0, or 3 when `take` threw.
class HeldChild {
public:
    explicit HeldChild(const std::function<std::shared_ptr<void>()>& take);
    ~HeldChild();
    HeldChild(const HeldChild&) = delete;
    HeldChild& operator=(const HeldChild&) = delete;
    pid_t pid() const { return pid_; }
    //! True once the child holds what `take` gave.
    bool held() const { return held_; }
    //! Lets the child end and waits for it; its exit code (-1 for a signal).
    int release();
    //! Ends it by SIGKILL, as a process cut short ends, and waits for it.
    void kill();

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool held_ = false;
    int code_ = -1;
};

}  // namespace qz::test
