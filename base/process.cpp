/*
 * Starts programs as children in process groups of their own, either run to the end with their
 * output collected or left running in the background. Both ways go through spawn, which makes
 * everything ready, forks, and returns a pid only once its report pipe says that setup did not
 * fail. The pid then sits in live_pids, which signal_child_groups and live_children read from any
 * thread, until the code that reaps the child takes it out. run_process moves input and output
 * through one poll loop and reaps afterwards; BackgroundProcess sends output to a file and reaps
 * in running, wait or stop.
 */
#include "base/process.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace qz::base {
namespace {

using Clock = std::chrono::steady_clock;

// Owns both ends. A closed or never opened end is -1, so closing twice does nothing and the
// destructor may run after any early close or throw.
struct Pipe {
    int fd[2] = {-1, -1};
    void make() {
        // Close-on-exec is set as the pipe is made: a child forked by another thread meanwhile
        // would otherwise keep a write end open, and our reader would wait for an end of file that
        // does not come.
        if (::pipe2(fd, O_CLOEXEC) != 0) throw Error(fmt::format("cannot create a pipe: {}", std::strerror(errno)));
    }
    void close_read() { close_fd(fd[0]); }
    void close_write() { close_fd(fd[1]); }
    ~Pipe() {
        close_read();
        close_write();
    }
    static void close_fd(int& f) {
        if (f >= 0) ::close(f);
        f = -1;
    }
};

// The children not yet reaped, for signal_child_groups. A fixed table of atomics: no lock, so an
// interrupt's thread never waits for a thread that is starting or reaping a child.
std::array<std::atomic<pid_t>, 512> live_pids{};

// Claims a slot holding 0 in one atomic step, so two threads cannot take the same one. The
// expected value is made anew for each slot because a failed exchange overwrites it.
void remember_child(pid_t pid) {
    for (auto& slot : live_pids) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

// Does nothing for a pid that is not in the table, so callers may repeat it. 0 must not be
// searched for, since it marks a free slot.
void forget_child(pid_t pid) {
    if (pid <= 0) return;
    for (auto& slot : live_pids) {
        pid_t held = pid;
        if (slot.compare_exchange_strong(held, 0)) return;
    }
}

// Forgets the child when its owner's scope ends, after every path that reaps it.
struct Remembered {
    pid_t pid;
    ~Remembered() { forget_child(pid); }
};

// Starts the child in a process group of its own, with the given descriptors as 0, 1 and 2. The
// child is killed when the thread that started it ends (with this process, when it is killed):
// a render or a probe never outlives the program that wanted it. Threads that start children
// wait for them (run_process, BackgroundProcess's owners), so they outlive them.
pid_t spawn(const std::vector<std::string>& argv, const ProcessOptions& options, int in_fd, int out_fd, int err_fd) {
    if (argv.empty()) throw Error("cannot start a process without a program");
    // Looked up with our own PATH and current folder: neither a PATH in options.env nor
    // options.cwd changes which program is run.
    const auto program = find_program(argv[0]);
    if (!program) throw Error(fmt::format("program not found: {}", argv[0]));

    // Everything the child needs is made now: between fork and exec it only makes system calls.
    std::vector<char*> args;
    // These pointers borrow from argv, and those of envp from env_strings; both must stay
    // unchanged until execve. Each list ends with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto env_strings = child_environment(options.env, options.unset_env);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program_path = program->string();
    const std::string cwd = options.cwd.string();
    const int fds[3] = {in_fd, out_fd, err_fd};

    Pipe report;  // close-on-exec: it reads end of file once the program runs, else the errno
    report.make();
    // Taken before the fork. The death signal covers only a parent that dies after prctl, so the
    // child compares getppid with this to notice one that died earlier.
    const pid_t parent = ::getpid();
    // No signal handler of ours may run in the child before exec.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent is already gone
        ::setpgid(0, 0);
        for (int target = 0; target < 3; ++target) {
            // dup2 gives a copy without close-on-exec, but does nothing when both numbers are
            // equal; the flag is then cleared by hand, or exec would close the descriptor.
            if (fds[target] == target) {
                ::fcntl(target, F_SETFD, 0);
            } else if (::dup2(fds[target], target) < 0) {
                // Saved before write can change it. The child leaves with _exit so that it neither
                // runs exit handlers nor flushes buffers copied from the parent.
                const int e = errno;
                [[maybe_unused]] const auto put = ::write(report.fd[1], &e, sizeof e);
                ::_exit(127);
            }
        }
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            const int e = errno;
            [[maybe_unused]] const auto put = ::write(report.fd[1], &e, sizeof e);
            ::_exit(127);
        }
        // Ignored signals stay ignored across exec, so these three go back to their default. This
        // comes before the unblocking: a signal that was held back then acts by default and does
        // not run our handler.
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        for (const int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &defaults, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program_path.c_str(), args.data(), envp.data());
        // Reached only when execve failed, as it does not return otherwise.
        const int e = errno;
        [[maybe_unused]] const auto put = ::write(report.fd[1], &e, sizeof e);
        ::_exit(127);
    }
    // Kept at once, because the calls before the throw may change errno.
    const int fork_errno = errno;
    if (pid > 0) {
        // The child's group is made (the child makes it too) and the child known before it can
        // run its program: an interrupt that comes while it starts reaches it as well.
        ::setpgid(pid, pid);
        remember_child(pid);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) throw Error(fmt::format("cannot start {}: {}", argv[0], std::strerror(fork_errno)));
    // Our write end has to go before the read, or the read would never see end of file.
    report.close_write();
    int child_errno = 0;
    ssize_t got = 0;
    do {
        got = ::read(report.fd[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    // A whole int is the errno of a failed setup step or exec. The caller gets no pid in that
    // case, so the child is reaped and forgotten here. End of file gives 0 bytes and leads to the
    // return.
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        forget_child(pid);
        throw Error(fmt::format("cannot start {}: {}", argv[0], std::strerror(child_errno)));
    }
    return pid;
}

// A negative number addresses the whole group. The guard matters: 0 would signal our own group,
// and -1 would turn into process 1.
void kill_group(pid_t pid, int sig) {
    if (pid > 0) ::kill(-pid, sig);
}

// A child ended by a signal keeps exit_code at -1: after SIGKILL the result holds signal 9 and
// exit_code -1.
void decode_status(int status, ProcessResult& result) {
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

}  // namespace

int signal_child_groups(int signal) {
    int signalled = 0;
    for (auto& slot : live_pids) {
        // Read once, as another thread may empty the slot between the test and the kill.
        const pid_t pid = slot.load();
        if (pid > 0 && ::kill(-pid, signal) == 0) ++signalled;
    }
    return signalled;
}

// A snapshot: slots can change while they are counted.
int live_children() {
    int n = 0;
    for (auto& slot : live_pids)
        if (slot.load() > 0) ++n;
    return n;
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& unset) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        // Inherited entries that `set` names are left out here and added after the loop, so each
        // name in `set` appears once. As `set` comes last, a name in both `set` and `unset` is
        // kept with the value from `set`.
        bool drop = set.count(name) > 0;
        for (const auto secret : SECRET_ENV) drop = drop || secret == name;
        for (const auto& u : unset) drop = drop || u == name;
        if (drop) continue;
        // The storage addresses may carry a user name and password; a child never sees them.
        const bool address = std::find(ADDRESS_ENV.begin(), ADDRESS_ENV.end(), name) != ADDRESS_ENV.end();
        out.push_back(address ? name + "=" + hide_user_info(entry.substr(name.size() + 1)) : entry);
    }
    for (const auto& [k, v] : set) out.push_back(k + "=" + v);
    return out;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // A name with "/" is not searched for; a relative one is taken from our current folder and
    // made absolute, so it still holds after the child changes folder.
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) == 0) return std::filesystem::absolute(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    // The fallback is for an unset PATH only; a PATH that is set but empty finds nothing.
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        // An empty entry is skipped and does not mean the current folder: "/a::/b" tries /a, then
        // /b.
        if (!dir.empty()) {
            const auto candidate = std::filesystem::path(dir) / name;
            std::error_code ec;
            // Folders pass the X_OK test too when they can be entered, hence the second check.
            if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec))
                return std::filesystem::absolute(candidate);
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    Pipe in, out, err;
    in.make();
    out.make();
    // When merged, both ends of err stay -1: closing them does nothing and the poll loop leaves
    // them out.
    if (!options.merge_stderr) err.make();
    int devnull = -1;
    if (!options.input) {
        devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devnull < 0) throw Error("cannot open /dev/null");
    }
    pid_t pid = -1;
    try {
        pid = spawn(argv, options, options.input ? in.fd[0] : devnull, out.fd[1],
                    options.merge_stderr ? out.fd[1] : err.fd[1]);
    } catch (...) {
        // This descriptor has no Pipe to close it, so both ways out of the start close it by hand.
        if (devnull >= 0) ::close(devnull);
        throw;
    }
    if (devnull >= 0) ::close(devnull);
    const Remembered remembered{pid};
    in.close_read();
    // While we held a write end of our own, reading the output would never reach end of file.
    out.close_write();
    err.close_write();
    if (!options.input) in.close_write();

    ProcessResult result;
    // One deadline for both the reading of output and the wait for the exit after it.
    const auto deadline = Clock::now() + options.timeout;
    std::size_t written = 0;
    // A blocking write could hang both sides: the child stuck on a full output pipe, we on a full
    // input pipe.
    if (in.fd[1] >= 0) ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
    if (options.input && options.input->empty()) in.close_write();

    char buffer[65536];
    // Only the outputs keep the loop going; input not yet written does not.
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        pollfd fds[3];
        int n = 0;
        // Places in fds, or -1 for an end that is closed: with err closed, out has 0 and in has 1.
        int out_i = -1, err_i = -1, in_i = -1;
        if (out.fd[0] >= 0) fds[out_i = n++] = {out.fd[0], POLLIN, 0};
        if (err.fd[0] >= 0) fds[err_i = n++] = {err.fd[0], POLLIN, 0};
        if (in.fd[1] >= 0) fds[in_i = n++] = {in.fd[1], POLLOUT, 0};
        int wait_ms = -1;
        if (options.timeout.count() > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                result.timed_out = true;
                break;
            }
            // Waits at most a second before looking at the clock again: with 2500 ms left and a
            // silent child, about 1000, 1000 and 500. The cap also keeps the value within an int.
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const auto drain = [&](int index, Pipe& pipe, std::string& into) {
            // A hang-up still leads to a read, since bytes may be left in the pipe; the end is
            // closed only at a read of 0 or a real error.
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
            const ssize_t got = ::read(pipe.fd[0], buffer, sizeof buffer);
            if (got > 0) {
                into.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                pipe.close_read();
            }
        };
        drain(out_i, out, result.out);
        drain(err_i, err, result.err);
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const std::string& data = *options.input;
            // A write may take only part. If the pipe takes 65536 of 100000 bytes, the next round
            // goes on at offset 65536.
            const ssize_t put = ::write(in.fd[1], data.data() + written, data.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            if (put < 0 && errno != EAGAIN && errno != EINTR) in.close_write();
            if (written >= data.size()) in.close_write();
        }
    }
    // The child may have closed its outputs before taking all its input; without this it could
    // wait for more while we wait for its exit.
    in.close_write();

    int status = 0;
    if (result.timed_out) {
        kill_group(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        decode_status(status, result);
        // Set after decoding, so a child that exited with 0 just as the limit ran out still counts
        // as failed. Output read so far stays in the result.
        result.exit_code = -1;
        return result;
    }
    // Output is closed; the child may still be running (it closed its ends or handed them to a
    // grandchild), so the time limit still holds while we wait for it. A child that closed its
    // output is usually exiting, so the first waits are short.
    auto pause = std::chrono::microseconds(50);
    while (true) {
        // Without a limit this blocks until the child ends; with one it returns at once, so that
        // the deadline can be checked.
        const pid_t done = ::waitpid(pid, &status, options.timeout.count() > 0 ? WNOHANG : 0);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        if (options.timeout.count() > 0 && Clock::now() >= deadline) {
            result.timed_out = true;
            kill_group(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            decode_status(status, result);
            result.exit_code = -1;
            return result;
        }
        if (done == 0) {
            std::this_thread::sleep_for(pause);
            // Doubles from 50 microseconds up to 3200, then stays at 5000.
            pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
        }
    }
    decode_status(status, result);
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
                                     const std::filesystem::path& log_file) {
    const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Opened for appending: an existing log keeps its content.
    const int out_fd = log_file.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                        : ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (in_fd < 0 || out_fd < 0) {
        if (in_fd >= 0) ::close(in_fd);
        if (out_fd >= 0) ::close(out_fd);
        throw Error(fmt::format("cannot open the output of {}", argv.empty() ? "" : argv[0]));
    }
    try {
        // Output and error share one descriptor and so land in the same log. Our copies are closed
        // whether or not this throws, as the child has its own.
        pid_ = spawn(argv, options, in_fd, out_fd, out_fd);
    } catch (...) {
        ::close(in_fd);
        ::close(out_fd);
        throw;
    }
    ::close(in_fd);
    ::close(out_fd);
}

BackgroundProcess::~BackgroundProcess() {
    // With the default grace, so destroying the object can block for about two seconds when the
    // child ignores SIGTERM.
    stop();
}

// More than a query: the call that finds the child ended also reaps it, stores its exit status and
// kills the rest of its group.
bool BackgroundProcess::running() {
    if (reaped_ || pid_ <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        reaped(status);
        kill_group(pid_, SIGKILL);  // anything the child left behind in its group
        return false;
    }
    return true;
}

// To be called only with a status that waitpid gave for pid_. From then on running, send_signal
// and stop return early.
void BackgroundProcess::reaped(int status) {
    reaped_ = true;
    forget_child(pid_);
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool BackgroundProcess::send_signal(int signal) {
    // Once the child is reaped, its number may go to another process, so nothing is sent.
    if (reaped_ || pid_ <= 0) return false;
    return ::kill(pid_, signal) == 0;
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        // Checked after running(), so a timeout of zero still looks once. A child that was reaped
        // earlier gives its stored status at once.
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exit_code_;
}

void BackgroundProcess::stop(std::chrono::milliseconds grace) {
    if (reaped_ || pid_ <= 0) return;
    kill_group(pid_, SIGTERM);
    const auto deadline = Clock::now() + grace;
    int status = 0;
    while (Clock::now() < deadline) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped(status);
            break;
        }
        // The child cannot be waited for, so it counts as reaped, without an exit status.
        if (done < 0 && errno != EINTR) {
            reaped_ = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Sent even when the child ended within the grace time, for processes in its group that
    // outlived SIGTERM.
    kill_group(pid_, SIGKILL);
    // Blocks only if the grace time ran out; SIGKILL has been sent by then.
    if (!reaped_ && ::waitpid(pid_, &status, 0) == pid_) reaped(status);
    reaped_ = true;
    forget_child(pid_);
}

}  // namespace qz::base
