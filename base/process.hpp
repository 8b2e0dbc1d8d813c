#pragma once
// Child processes: always an argument vector (never a shell), a time limit, and the whole
// process group killed and reaped when the limit runs out. Every child runs in a process group
// of its own and is killed (SIGKILL) when the thread that started it ends, so nothing we start
// outlives this process when it is killed: start a child on the thread that waits for it.
//
//   auto r = run_process({"/usr/bin/ffprobe", "-v", "error", path}, {.timeout = 30s});
//   if (r.timed_out || r.exit_code != 0) return;

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::base {

struct ProcessOptions {
    //! Killed (with its process group) when it runs longer; zero means no limit.
    std::chrono::milliseconds timeout{0};
    //! Working folder of the child; empty keeps ours.
    std::filesystem::path cwd;
    //! Variables set (or replaced) in the child's environment on top of ours.
    std::map<std::string, std::string> env;
    //! Names removed from the child's environment.
    std::vector<std::string> unset_env;
    //! Bytes written to the child's standard input (then closed); nullopt gives /dev/null.
    std::optional<std::string> input;
    //! Standard error joined to standard output (in `out`).
    bool merge_stderr = false;
};

struct ProcessResult {
    int exit_code = -1;      //!< exit status, or -1 when killed by a signal or not started
    int signal = 0;          //!< the signal that ended it, if any
    bool timed_out = false;  //!< killed because the time limit ran out
    std::string out;         //!< everything written to standard output
    std::string err;         //!< everything written to standard error (empty when merged)
};

//! Runs the program to its end and gives what it wrote. argv[0] is looked up on PATH when it
//! holds no "/". Throws Error when the program cannot be started (not found, not executable).
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

//! The system's secrets in its environment (the session token, storage keys): a child never
//! inherits them; a caller that must hand one on names it in `set`.
inline constexpr std::array<std::string_view, 3> SECRET_ENV = {"QZ_TOKEN", "AWS_SECRET_ACCESS_KEY",
                                                               "AWS_SESSION_TOKEN"};

//! The addresses in the environment that may carry user-info: a child gets them with it hidden.
inline constexpr std::array<std::string_view, 2> ADDRESS_ENV = {"QZ_S3_ENDPOINT", "QZ_STS_ENDPOINT"};

//! Our environment as "NAME=value" entries, without SECRET_ENV, ADDRESS_ENV with user-info hidden, with `set` added or
//! replacing and `unset` removed: the environment a child is started with.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& unset);

//! Sends the signal to the process group of every child that this process started (run_process,
//! BackgroundProcess) and has not reaped yet: children run in groups of their own, out of reach
//! of a terminal's Ctrl+C, so a command line that is interrupted ends them through this. Gives
//! the number of groups signalled. Safe from any thread.
int signal_child_groups(int signal);

//! Number of children started and not yet reaped.
int live_children();

//! The program's absolute path: argv0 itself when it holds a "/", else the first executable
//! of that name on PATH; nullopt when there is none.
std::optional<std::filesystem::path> find_program(const std::string& name);

//! A child left running in its own process group, ended (TERM, then KILL after `grace`) and
//! reaped when the object is destroyed or stop() is called. Output goes to the given files
//! (empty: /dev/null).
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                      const std::filesystem::path& log_file = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    int pid() const { return pid_; }
    //! True while the child has not exited.
    bool running();
    //! Sends the signal to the child alone (as a terminal's Ctrl+C reaches a program); false
    //! once it has been reaped.
    bool send_signal(int signal);
    //! Waits up to `timeout` for the child to exit and gives its exit status (-1 when a signal
    //! ended it); nullopt while it still runs. Whatever it left in its group is then killed.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    //! Ends the process group and waits for the child. Safe to call more than once.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

private:
    void reaped(int status);

    int pid_ = -1;
    bool reaped_ = false;
    std::optional<int> exit_code_;
};

}  // namespace qz::base
