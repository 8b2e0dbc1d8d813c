/*
 * Gives tests throwaway folders, captured log lines, hand-moved time, forked helper processes and
 * small probes of text, errors and threads. The log, the clock and the sleeper each guard their
 * state with their own mutex and hand out copies, so any thread may use them. A sleeper given a
 * clock advances it instead of waiting, so timed code runs at once yet sees time pass. A held
 * child is ready once its constructor returns, and is then released or killed; destruction
 * releases it if neither was done.
 */
#include "tests/support/support.hpp"

#include "base/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qz::test {

// create_directory returns false for a name already taken, so a collision only costs another draw;
// other failures throw.
TempDir::TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("qz-test-" + std::to_string(rd()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = std::filesystem::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Returns an empty string on success, otherwise the reason. The password reaches the daemon
// through its standard input.
std::string start_unlocked_keyring(const std::string& password) {
    const auto gkd = base::find_program("gnome-keyring-daemon");
    const auto gdbus = base::find_program("gdbus");
    if (!gkd || !gdbus) return "no gnome-keyring-daemon or gdbus (scripts/setup installs them)";
    // Generous bounds, for a loaded machine; never what a test asserts.
    const auto started = base::run_process({gkd->string(), "--unlock", "--components=secrets"},
                                           {.timeout = std::chrono::seconds(120), .input = password});
    if (started.exit_code != 0) return "gnome-keyring-daemon --unlock failed: " + started.err;
    // The daemon's launch succeeding does not prove the name is on the bus yet. The outer 150 s
    // exceeds gdbus's own 120 s, so gdbus gives up first and its message can be reported.
    const auto named =
        base::run_process({gdbus->string(), "wait", "--session", "--timeout", "120", "org.freedesktop.secrets"},
                          {.timeout = std::chrono::seconds(150)});
    if (named.exit_code != 0) return "the Secret Service never took its name on the bus: " + named.err;
    return "";
}

std::filesystem::path write_file(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

// The sink keeps a pointer to this object, which must outlive it.
base::LogSink CapturedLog::sink() {
    return [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    };
}

std::vector<std::string> CapturedLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool CapturedLog::contains(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
        if (line.find(fragment) != std::string::npos) return true;
    return false;
}

FakeClock::FakeClock(base::SysTime start) : wall_(start), mono_(std::chrono::hours(1000)) {}

base::SysTime FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

base::MonoTime FakeClock::monotonic() const {
    std::lock_guard lock(mutex_);
    return mono_;
}

// Both readings move by the same amount, so the gap set at construction stays.
void FakeClock::advance(std::chrono::microseconds by) {
    std::lock_guard lock(mutex_);
    wall_ += by;
    mono_ += by;
}

// Records the duration even when a stop was already requested; only the result tells the two
// apart. The lock is dropped before the clock takes its own.
bool FakeSleeper::sleep_for(std::chrono::microseconds duration, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
    }
    if (clock_) clock_->advance(duration);
    return !stop.stop_requested();
}

std::vector<std::chrono::microseconds> FakeSleeper::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::filesystem::path source_dir() {
    const char* dir = std::getenv("QZ_SOURCE_DIR");
    return dir ? dir : std::filesystem::current_path();
}

std::filesystem::path binary_dir() {
    const char* dir = std::getenv("QZ_BINARY_DIR");
    return dir ? dir : std::filesystem::current_path();
}

// Root bypasses permission checks, so as root the body runs in a forked child and only its
// returned string comes back; other changes it makes in memory are lost.
std::string without_privileges(const std::function<std::string()>& body) {
    if (::geteuid() != 0) return body();
    int fds[2];
    if (::pipe(fds) != 0) return "<no pipe>";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out = "<cannot drop privileges>";
        // The user id goes last: once it is dropped, the process may no longer change its groups.
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) out = body();
        [[maybe_unused]] const auto n = ::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    // Read to the end before waiting: a child with more output than the pipe holds would otherwise
    // block in write while the parent waits for it.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

void in_each_locale(const std::function<void()>& body) {
    for (const char* locale : {"C", "es_ES.UTF-8", "de_DE.UTF-8"}) {
        SCOPED_TRACE(locale);
        if (std::setlocale(LC_ALL, locale) == nullptr) {
            ADD_FAILURE() << locale << " is not installed (scripts/setup generates it)";
            continue;
        }
        body();
        std::setlocale(LC_ALL, "C");
    }
}

// `folder` must be `top` or lie below it. With top /t/a and folder /t/a/b, both b and a become
// 0755 and /t is untouched.
void open_to_all(const std::filesystem::path& top, const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    for (fs::path p = folder; p != top.parent_path() && !p.empty(); p = p.parent_path())
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

std::filesystem::path uploader_program() {
    return binary_dir() / "qz-uploader";
}

std::filesystem::path node_program() {
    return binary_dir() / "qz-dailies-node";
}

// Turns "[12:34:56] done" into "done" at the start of a line only; $1 puts back the newline
// matched before the stamp.
std::string unstamped(const std::string& out) {
    static const std::regex stamp(R"((^|\n)\[\d\d:\d\d:\d\d\] )");
    return std::regex_replace(out, stamp, "$1");
}

// Counts without overlap: "aa" occurs twice in "aaaa". `part` must not be empty, as the search
// advances by its length.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string(NO_ERROR);
}

// Linux keeps at most 15 characters of a thread's name, so a longer `name` matches nothing.
int threads_named(std::string_view name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++n;
    }
    return n;
}

// A joined thread can linger in /proc for a moment, so this polls for up to 5 s; a non-zero result
// is the last count seen.
int threads_named_after_join(std::string_view name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int n = threads_named(name);
    while (n != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        n = threads_named(name);
    }
    return n;
}

HeldChild::HeldChild(const std::function<std::shared_ptr<void>()>& take) {
    int ready[2], go[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    if (::pipe(go) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        int code = 0;
        try {
            // The pointer is not examined: a null one also counts as held. It is destroyed on
            // leaving the try block, before the child exits.
            const std::shared_ptr<void> kept = take();
            const char y = 'y';
            if (::write(ready[1], &y, 1) != 1) ::_exit(4);
            char b;
            (void)!::read(go[0], &b, 1);  // the parent closed its end
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char b = 0;
    // If `take` throws, the child exits with 3 without writing, the read meets end of file and
    // held_ stays false.
    held_ = ::read(ready[0], &b, 1) == 1 && b == 'y';
    ::close(ready[0]);
}

HeldChild::~HeldChild() {
    release();
}

// Closing `go` ends the child's blocking read. Returns its exit status, or -1 if a signal ended
// it; pid becomes -1 so it is not waited for twice.
int release_held(pid_t& pid, int go) {
    ::close(go);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int HeldChild::release() {
    if (pid_ <= 0) return code_;
    code_ = release_held(pid_, go_);
    return code_;
}

// The signal comes before go_ is closed; the other way round, the child could wake and let go of
// its resource in an orderly way.
void HeldChild::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(go_);
    pid_ = -1;
    code_ = -1;
}

}  // namespace qz::test
