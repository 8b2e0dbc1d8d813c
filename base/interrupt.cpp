#include "base/interrupt.hpp"

#include "base/error.hpp"
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace qz::base {
namespace {

std::atomic<int> write_end{-1};

// Waits up to `timeout` for a byte on the descriptor: 1 for a byte, 0 for the time running out,
// -1 when the other end was closed.
int wait_byte(int fd, std::optional<std::chrono::milliseconds> timeout) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout ? static_cast<int>(timeout->count()) : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return 0;
        char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 ? 1 : -1;
    }
}

}  // namespace

Interrupt::Interrupt(InterruptOptions options) : options_(std::move(options)) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) throw Error(std::string("cannot watch for Ctrl+C: ") + std::strerror(errno));
    const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        termios settings{};
        if (::tcgetattr(tty, &settings) == 0) terminal_ = settings;
        ::close(tty);
    }
    write_end.store(pipe_[1]);
    struct sigaction action {};
    action.sa_handler = &Interrupt::on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previous_);
    reader_ = std::jthread([this] { wait(); });
}

Interrupt::~Interrupt() {
    ::sigaction(SIGINT, &previous_, nullptr);
    write_end.store(-1);
    done_.store(true);
    ::close(pipe_[1]);  // ends the reader's wait
    reader_.join();
    ::close(pipe_[0]);
}

void Interrupt::on_signal(int) {
    const int saved = errno;
    const int fd = write_end.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void Interrupt::say_stopped() {
    if (!said_.exchange(true) && options_.say) options_.say();
}

Interrupt::Busy::Busy(Interrupt& owner) : owner_(owner) {
    owner_.busy_.fetch_add(1);
}

Interrupt::Busy::~Busy() {
    owner_.busy_.fetch_sub(1);
}

void Interrupt::stop_children() {
    if (signal_child_groups(SIGTERM) == 0) return;
    // Their owners reap them as they end; what still runs after the grace is killed.
    const auto deadline = std::chrono::steady_clock::now() + options_.child_grace;
    while (live_children() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    signal_child_groups(SIGKILL);
}

void Interrupt::restore_terminal() {
    if (!terminal_) return;
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return;
    ::tcsetattr(tty, TCSANOW, &*terminal_);
    ::close(tty);
}

void Interrupt::end_process() {
    // Whatever the work was writing stays under its temporary name; nothing is renamed now.
    signal_child_groups(SIGKILL);
    restore_terminal();
    say_stopped();
    std::fflush(nullptr);
    ::_exit(options_.exit_code);
}

void Interrupt::wait() {
    if (wait_byte(pipe_[0], std::nullopt) != 1) return;
    stop_.request_stop();
    if (busy_.load() > 0) end_process();
    stop_children();
    restore_terminal();
    if (busy_.load() > 0) end_process();
    // The work winds down by itself (its stop token); a second Ctrl+C or the grace running out
    // ends the process here.
    for (;;) {
        const int got = wait_byte(pipe_[0], options_.grace);
        if (got < 0 || done_.load()) return;
        if (got == 1 || options_.grace) end_process();
    }
}

}  // namespace qz::base
