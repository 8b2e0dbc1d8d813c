/*
 * Runs a child program with pipes on its standard input, output and error, and watches it with
 * three threads: one splits and parses its output, one gathers its error text, one reaps it. These
 * threads store what they learn under mutex_ and notify changed_; the wait functions sleep on
 * changed_ and look at that state again after each wake. Sending happens on the caller's thread,
 * and in_fd_ and next_id_ have no lock, so one thread at a time should send or close the input. A
 * line and its parsed event share the same index, which lets line_count() taken before a command
 * serve as the start of a later wait_event.
 */
#include "tests/support/agent_process.hpp"

#include "base/process.hpp"

#include "tests/support/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace qz::test {
namespace {

void make_pipe(int fds[2]) {
    // Close-on-exec keeps the original descriptors out of the child, which gets only the copies
    // made by dup2. A child that inherited the write end of its own input would never see that
    // input end.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    // The -1 makes a second close do nothing, so close_input() can be followed by the destructor.
    fd = -1;
}

}  // namespace

EventPredicate is_event(std::string_view name) {
    // The name is copied into the closure, because the predicate may outlive the text the view
    // points to. The object test comes first, so null entries for unparsable lines simply don't
    // match.
    return [name = std::string(name)](const base::Json& e) {
        return e.is_object() && e.contains("event") && e["event"] == name;
    };
}

AgentProcess::AgentProcess(const std::vector<std::string>& argv, const Options& options) {
    // A write to a child that has gone must fail with EPIPE here, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    make_pipe(hang_up_);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with the signal dispositions a freshly launched program has, so that what
    // it ignores it ignores on its own.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    // args and envp only borrow their text, so argv and env_strings must stay alive and unchanged
    // until posix_spawn returns. Both arrays end in a null pointer, as exec requires.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto env_strings = base::child_environment(options.env, options.unset_env);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The path is used as given, with no search of PATH. The error comes back as the return value,
    // which is why rc and not errno goes to strerror below.
    const int rc = posix_spawn(&pid_, argv.at(0).c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends were closed just above: while this process held a write end of out or err,
    // the readers would never see end of file.
    in_fd_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
    // A constructor that throws gets no destructor call, so the remaining descriptors are closed
    // by hand. No thread has started yet, so nothing is using them.
    if (rc != 0) {
        close_fd(in_fd_);
        close_fd(out_fd_);
        close_fd(err_fd_);
        close_fd(hang_up_[0]);
        close_fd(hang_up_[1]);
        throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(rc));
    }
    // The threads start last because they use the descriptors and pid_ set above.
    out_reader_ = std::jthread([this] { read_output(); });
    err_reader_ = std::jthread([this] { read_errors(); });
    waiter_ = std::jthread([this] {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(mutex_);
        // Exit status 3 gives 3; death by SIGKILL gives -9.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        changed_.notify_all();
    });
}

AgentProcess::~AgentProcess() {
    close_input();
    {
        std::lock_guard lock(mutex_);
        if (!exit_code_) ::kill(pid_, SIGKILL);
    }
    // The threads are joined before the descriptors are closed, since the readers may still be
    // using them. Killing the child first is what lets waitpid return.
    waiter_.join();
    out_reader_.join();
    err_reader_.join();
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(hang_up_[0]);
    close_fd(hang_up_[1]);
}

std::filesystem::path AgentProcess::core_program() {
    return binary_dir() / "qz-uploader-core";
}

std::unique_ptr<AgentProcess> AgentProcess::start_core(const Options& options) {
    return std::make_unique<AgentProcess>(std::vector<std::string>{core_program().string(), "agent"}, options);
}

void AgentProcess::read_output() {
    // Holds the start of a line whose newline has not arrived yet, carried from one read to the
    // next.
    std::string pending;
    char chunk[65536];
    while (true) {
        // Waits without a limit on two descriptors: the child's output, and the pipe through which
        // close_output() asks for a hang-up. The hang-up is checked first, so output still unread
        // at that moment is dropped.
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {hang_up_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) {
            // App went away: our end closes, so the child's next write fails.
            close_fd(out_fd_);
            break;
        }
        const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        std::vector<std::string> got;
        // If pending is "a\nb\nc", got receives "a" and "b", start ends at 4, and the erase leaves
        // "c" for the next read.
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            got.push_back(pending.substr(start, nl - start));
        pending.erase(0, start);
        if (got.empty()) continue;
        // The whole batch is added under one lock, so no waiter sees lines_ and events_ with
        // different lengths.
        std::lock_guard lock(mutex_);
        for (auto& line : got) {
            base::Json parsed;
            try {
                parsed = base::parse_json(line);
            } catch (const std::exception&) {
                parsed = nullptr;
            }
            events_.push_back(std::move(parsed));
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    if (!pending.empty()) {
        // A last line without its newline is kept as it came, so a test sees it was unfinished.
        lines_.push_back(pending);
        events_.push_back(nullptr);
    }
    // Set however the loop ended, so waiters for output or for the hang-up always wake.
    output_ended_ = true;
    changed_.notify_all();
}

void AgentProcess::read_errors() {
    char chunk[8192];
    while (true) {
        const ssize_t n = ::read(err_fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        errors_.append(chunk, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(mutex_);
    errors_ended_ = true;
    changed_.notify_all();
}

bool AgentProcess::send_raw(std::string_view bytes) {
    if (in_fd_ < 0) return false;
    while (!bytes.empty()) {
        // A pipe may take only part of the bytes; the loop drops what was written and goes on with
        // the rest.
        const ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool AgentProcess::send(const base::Json& command) {
    return send_raw(base::dump_json(command) + "\n");
}

std::optional<base::Json> AgentProcess::request(base::Json command, std::chrono::milliseconds limit) {
    // An id given by the caller does not advance next_id_, so it should differ from those the
    // counter hands out.
    if (!command.contains("id")) command["id"] = next_id_++;
    const base::Json id = command["id"];
    if (!send(command)) return std::nullopt;
    return wait_reply(id, limit);
}

std::optional<base::Json> AgentProcess::wait_reply(const base::Json& id, std::chrono::milliseconds limit) {
    // The search starts at event 0, so a reply that came before this call is still found. For the
    // same reason an id used twice yields the earlier reply.
    return wait_event([id](const base::Json& e) { return is_event("reply")(e) && e.value("id", base::Json()) == id; },
                      0, limit);
}

std::optional<base::Json> AgentProcess::wait_event(const EventPredicate& match, std::size_t from,
                                                   std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::size_t next = from;
    std::optional<base::Json> found;
    // The predicate runs with mutex_ held, so match must not call back into lines(), events() or
    // the other locking methods. next lives outside the lambda, so each wake tests only new
    // events. Stored events are searched before output_ended_ is looked at, so a match in the last
    // lines still counts.
    changed_.wait_for(lock, limit, [&] {
        for (; next < events_.size(); ++next) {
            if (match(events_[next])) {
                found = events_[next];
                return true;
            }
        }
        return output_ended_;
    });
    return found;
}

bool AgentProcess::wait_output_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return output_ended_ && errors_ended_; });
}

std::vector<std::string> AgentProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<base::Json> AgentProcess::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t AgentProcess::line_count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::string AgentProcess::error_text() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

void AgentProcess::close_input() {
    close_fd(in_fd_);
}

void AgentProcess::close_output() {
    // The reader closes the descriptor itself: closing it under a thread blocked reading it
    // neither wakes that thread nor keeps the number from being reused.
    const char byte = 1;
    // The byte's value is never read; its arrival alone wakes the poll in read_output().
    [[maybe_unused]] const auto n = ::write(hang_up_[1], &byte, 1);
    // Only once the descriptor is closed does the child's next write fail.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return output_ended_; });
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // An exit code may be there before the readers have drained the pipes; wait_output_end() is
    // the wait for complete text.
    changed_.wait_for(lock, limit, [&] { return exit_code_.has_value(); });
    return exit_code_;
}

}  // namespace qz::test
