#pragma once
// Drives a built program over real pipes on all three standard streams, the way App drives the
// core in agent mode: send command lines, wait for replies by id and for events by predicate,
// close either end, wait for the exit.
//
//   auto core = AgentProcess::start_core();
//   ASSERT_TRUE(core->wait_event(is_event("ready")));
//   const std::optional<Json> reply = core->request({{"cmd", "ping"}});   // id assigned, reply awaited
//   core->send({{"cmd", "quit"}, {"id", 9}});
//   EXPECT_EQ(core->wait_exit(), 0);
//
// Every wait has a generous limit so that a broken program fails the test instead of hanging
// it; the limits are never what a test asserts.

#include "base/json.hpp"
#include "tests/support/support.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qz::test {

using EventPredicate = std::function<bool(const base::Json& event)>;

//! A predicate matching events named `name`.
EventPredicate is_event(std::string_view name);

class AgentProcess {
public:
    struct Options {
        //! Variables set in the child's environment on top of ours.
        std::map<std::string, std::string> env;
        //! Names removed from the child's environment.
        std::vector<std::string> unset_env;
    };
    static constexpr std::chrono::seconds kWaitLimit{30 * kSanitizedSlowdown};

    //! Starts argv[0] (an absolute path) with fresh pipes as its standard streams.
    explicit AgentProcess(const std::vector<std::string>& argv, const Options& options = {});
    //! Kills the child if it still runs, and reaps it.
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    //! The built qz-uploader-core (in the build folder that CTest names).
    static std::filesystem::path core_program();
    //! `qz-uploader-core agent`.
    static std::unique_ptr<AgentProcess> start_core(const Options& options = {});

    //! Writes the bytes to the child's standard input as they are (add the "\n" yourself).
    //! False when the child no longer reads.
    bool send_raw(std::string_view bytes);
    //! Writes the command as one JSON line.
    bool send(const base::Json& command);
    //! Sends the command with the next free integer `id` (unless it has one) and waits for the
    //! reply with that id; nullopt when none came within the limit.
    std::optional<base::Json> request(base::Json command, std::chrono::milliseconds limit = kWaitLimit);
    //! Waits for the reply whose `id` equals `id`.
    std::optional<base::Json> wait_reply(const base::Json& id, std::chrono::milliseconds limit = kWaitLimit);
    //! Waits for the first event at or after position `from` (in the order of the lines) that
    //! matches; nullopt when none came within the limit or the output ended without one.
    std::optional<base::Json> wait_event(const EventPredicate& match, std::size_t from = 0,
                                         std::chrono::milliseconds limit = kWaitLimit);
    //! Waits until standard output and standard error have both ended (the child closed them
    //! or exited), so that lines() and error_text() hold everything.
    bool wait_output_end(std::chrono::milliseconds limit = kWaitLimit);

    //! Every line the child wrote to standard output so far, without the "\n".
    std::vector<std::string> lines() const;
    //! The lines parsed; a line that is not JSON is null here.
    std::vector<base::Json> events() const;
    //! Number of lines received so far (a position for wait_event).
    std::size_t line_count() const;
    //! Standard error so far (all of it after wait_output_end).
    std::string error_text() const;

    //! Closes the child's standard input (end of input).
    void close_input();
    //! Closes our end of the child's standard output, as an App that went away; returns once
    //! it is closed.
    void close_output();
    //! The exit code once the child has exited (-signal when a signal ended it); nullopt when it
    //! still runs after the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = kWaitLimit);
    int pid() const { return pid_; }

private:
    void read_output();
    void read_errors();

    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int hang_up_[2] = {-1, -1};  // tells the output reader to close our end
    long long next_id_ = 1;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<base::Json> events_;
    std::string errors_;
    bool output_ended_ = false;
    bool errors_ended_ = false;
    std::optional<int> exit_code_;

    std::jthread out_reader_;
    std::jthread err_reader_;
    std::jthread waiter_;
};

}  // namespace qz::test
