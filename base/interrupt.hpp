#pragma once
// Ctrl+C (SIGINT) for a command line: the work stops through a stop token, the children this
// process started are ended with their process groups (they run in groups of their own, where a
// terminal's Ctrl+C does not reach them), the terminal gets back the settings it had (a password
// prompt turns echo off), the command line's stop text is said once, and the process ends with
// the given code when the work does not wind down in time.
//
//   base::Interrupt interrupt({.say = [&] { console.log("Detenido."); }, .exit_code = 130});
//   try {
//       work(interrupt.token());                 // throws base::Interrupted once stopped
//   } catch (const base::Interrupted&) {
//       interrupt.say_stopped();
//       return 130;
//   }
//
// The signal handler only writes a byte to a pipe (all a handler may do); a thread of the
// object reads it and does the rest. A second Ctrl+C ends the process at once. One object at a
// time per process.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include <signal.h>
#include <termios.h>

namespace qz::base {

struct InterruptOptions {
    //! Says the stop text; called once, by say_stopped or before a forced exit. Must be safe
    //! from another thread than the work's.
    std::function<void()> say;
    //! The process's exit code when the interrupt ends it.
    int exit_code = 130;
    //! How long the work may take to wind down after the stop before the process ends with
    //! `exit_code`; nullopt: the work always winds down by itself (the process is only ended
    //! while a Busy is held).
    std::optional<std::chrono::milliseconds> grace = std::chrono::milliseconds(3000);
    //! How long children get after SIGTERM before their groups are sent SIGKILL.
    std::chrono::milliseconds child_grace{1000};
};

class Interrupt {
public:
    //! Installs the SIGINT handler and remembers the terminal's settings (of /dev/tty, when the
    //! process has one). Throws base::Error when the handler's pipe cannot be made.
    explicit Interrupt(InterruptOptions options = {});
    //! Puts back the handler there was before.
    ~Interrupt();
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    std::stop_token token() const { return stop_.get_token(); }
    bool requested() const { return stop_.stop_requested(); }

    //! Says the stop text unless it was said already.
    void say_stopped();

    //! While one is held, an interrupt ends the process at once (after ending the children and
    //! saying the stop text) instead of waiting for the work: for work that cannot stop between
    //! steps and leaves nothing half-done when cut.
    class Busy {
    public:
        explicit Busy(Interrupt& owner);
        ~Busy();
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        Interrupt& owner_;
    };

private:
    static void on_signal(int);
    void wait();
    void stop_children();
    void restore_terminal();
    [[noreturn]] void end_process();

    InterruptOptions options_;
    int pipe_[2] = {-1, -1};
    struct sigaction previous_ {};
    std::optional<termios> terminal_;
    std::stop_source stop_;
    std::atomic<int> busy_{0};
    std::atomic<bool> said_{false};
    std::atomic<bool> done_{false};
    std::jthread reader_;
};

}  // namespace qz::base
