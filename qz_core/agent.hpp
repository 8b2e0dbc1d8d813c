#pragma once
// The agent: App drives the core over JSON lines on the core's standard input and output.
//
// Wire. Every line is one JSON object in UTF-8 ended by "\n"; outgoing lines keep non-ASCII as
// UTF-8 bytes. At start the core writes {"event": "ready", "version": ...} before it reads.
// Each incoming object is a command {"cmd", "id", fields...}, handled to its end before the
// next line is read and answered by exactly one {"event": "reply", "id", "ok", ...}: the
// handler's fields when ok is true, "error" (the failure's message) when it is false. A line
// that is not a JSON object gets the event {"event": "error", "message": "line is not JSON"}
// and no reply; a blank line gets nothing. `quit` (answered) or the end of the input ends the
// conversation; the shutdown steps run, and the process exits with code 0. Background work
// may write events between a command and its reply; every event is one write under one lock.
//
// Events (fields after the name; later parts of the agent add to this list as they emit):
//   ready {version} · reply {id, ok, fields | error} · log {message, watch?}
//   error {message, watch?, card?} · watching {watch, day, offload}
//   scanned {watch, day, cards, cards_bytes, materials, materials_bytes, has_sound, summary}
//   card {watch, card, status, files, bytes} · file {watch, card, path, size, status, error}
//   progress {watch, card, done, total, rate} · card_done {watch, day, card, ok, summary, report_path}
//   materials {watch, day, files, status, ...} · idle · stopped {watch?}
//   day_closed {watch, day, status, cards_ok, cards_total, error}
//   local_started {day, offload} · local_progress {day, phase, ...} · local_done {day, ok, ...}
//   agent_tool {name, input} · slates_progress {done, total} · slates_done {out_dir, fps, packets}
//   slates_error {error}
//
// Adding a command (in the part of the core that owns it, installed by the composition root in
// core.cpp):
//
//   agent.add_command("scan", [this](const Command& cmd) {
//       const auto folders = cmd.required_offloads("scan needs 'offload'");
//       ...
//       return Json{{"root", ...}, {"cards", ...}};     // the reply's fields, in order
//   });
//   agent.add_shutdown_step([this] { stop_all_watches(std::chrono::seconds(5)); });
//
// Emitting an event from any thread:
//
//   agent.emit(make_event("watching", {{"watch", id}, {"day", day}, {"offload", folder}}));
//   agent.emit_log("No new cards. Waiting.", watch_id);
//   agent.guard([&] { upload_loop(); }, {{"watch", id}});   // a throw becomes an `error` event

#include "base/json.hpp"
#include "base/log.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::settings {
struct NodeConfig;
}  // namespace qz::node::settings
namespace qz::node::day_pipeline {
struct DayRunArgs;
}  // namespace qz::node::day_pipeline
namespace qz::node::reports {
struct LocalResult;
}  // namespace qz::node::reports

namespace qz::agent {

using base::Json;

//! The largest frame rate every fps takes: the commands' `fps` and the command lines' --fps.
inline constexpr double MAX_FRAME_RATE = 1e9;

//! Writes one complete event line (ending "\n") to App at once; false when App can no longer
//! be reached (the pipe broke). Called under the agent's output lock only.
using LineWriter = std::function<bool(std::string_view line)>;

//! A writer to a file descriptor: each line goes out in write(2) calls of its own, unbuffered.
LineWriter fd_writer(int fd);

//! A writer to a text stream, flushed after every line.
LineWriter stream_writer(std::ostream& out);

//! The event object {"event": name, then the fields in their order}.
Json make_event(std::string_view name, const Json& fields = Json::object());

//! The incoming side of the wire: bytes as they are read, cut into lines at "\n". Each byte is
//! looked at once, however the bytes are split into reads; a line longer than `limit` bytes is
//! dropped as it arrives (nothing of it is kept) and handed on as overlong when its end comes.
class LineReader {
public:
    //! One line without its "\n" (empty when overlong); returns false to stop reading.
    using Handler = std::function<bool(std::string_view line, bool overlong)>;
    explicit LineReader(std::size_t limit);
    //! Hands on every line these bytes complete, in order, until the handler says stop; false
    //! then (the rest of the bytes is not read).
    bool feed(std::string_view bytes, const Handler& on_line);
    //! At the end of the input: the last line when it has no "\n" (nothing when there is none).
    void finish(const Handler& on_line);
    //! While a line is handed on: the bytes read for it, its "\n" aside (also for an overlong
    //! one, whose bytes were let go as they came).
    std::size_t line_bytes() const { return line_bytes_; }

private:
    std::size_t limit_;
    std::string pending_;
    bool overlong_ = false;
    std::size_t line_bytes_ = 0;  // of the line being read
};

//! The server fields ("S"): each a text, "" when not sent.
struct ServerFields {
    std::string server;   //!< base address of the Varnex server
    std::string token;    //!< the user's bearer token
    std::string project;  //!< the project id
    std::string day;      //!< the shoot-day code, such as "DAY12" or "DAY12-U2"
};

//! One command as App sent it, read through the protocol's field rules. The general rule: a
//! field that is absent, null, false, 0 or "" takes its default; the accessors whose names say
//! otherwise keep some of those as values. Values of another JSON type are turned into the
//! accessor's type where that is plain (a number sent as text, a text sent as a number) and
//! otherwise fail with ValueError naming the field and quoting the value as sent. An integer is
//! a whole number of 64 bits (a real without fraction counts): fractional values and booleans
//! are no integers, and booleans are no numbers.
class Command {
public:
    //! `json` must outlive the command. `bytes_replaced`: the line was not valid UTF-8 and its
    //! invalid bytes were replaced by U+FFFD before it was parsed, so a path holding one is not
    //! the path App meant.
    explicit Command(const Json& json, bool bytes_replaced = false) : json_(json), bytes_replaced_(bytes_replaced) {}

    const Json& json() const { return json_; }
    //! `cmd` as text; "" when it is missing or null.
    std::string name() const;
    //! `id` unchanged; null when it is missing.
    Json id() const;

    //! Text by the general rule: `text("lang", "es")`.
    std::string text(std::string_view field, std::string_view fallback = "") const;
    //! Text by the general rule; throws base::Error(error) when it takes the default.
    std::string required_text(std::string_view field, std::string_view error) const;
    //! Text or nullopt by the general rule (`note` (null)).
    std::optional<std::string> text_if_set(std::string_view field) const;
    //! Text, or nullopt only when absent or null: "" and 0 are values (`stop`'s `watch`).
    std::optional<std::string> text_if_present(std::string_view field) const;

    //! A path by the general rule (`ticket`, `state_dir`): text, refused with base::Error naming
    //! the field when it holds a NUL byte or is not valid UTF-8 (base::require_path_text).
    std::string path(std::string_view field, std::string_view fallback = "") const;
    //! A path that must be given; throws base::Error(error) when it takes the default.
    std::string required_path(std::string_view field, std::string_view error) const;
    //! A path, or nullopt by the general rule.
    std::optional<std::string> path_if_set(std::string_view field) const;

    //! Integer by the general rule: `integer("concurrency", 8)`.
    long long integer(std::string_view field, long long fallback) const;
    //! What integer_between does with a whole number below `min`.
    enum class Below { refused, raised };
    //! Integer by the general rule from `min` to `max`: a whole number outside them (however
    //! large) fails with ValueError "{field} must be between {min} and {max}, not {value as sent}";
    //! with Below::raised one below `min` counts as `min` (`concurrency`).
    long long integer_between(std::string_view field, long long fallback, long long min, long long max,
                              Below below = Below::refused) const;
    //! Integer that must be present (not absent, null or ""); 0 is a value (`around`).
    long long required_integer(std::string_view field, std::string_view error) const;

    //! Number by the general rule: `number("fps", 24.0)`.
    double number(std::string_view field, double fallback) const;
    //! Number, or nullopt only when absent or null: 0 is a value (`interval`, `settle`).
    std::optional<double> number_if_present(std::string_view field) const;

    //! True by the general rule, false as the default (`force`, `resume`, `size_only`).
    bool flag(std::string_view field) const;
    //! Default when absent; any value sent counts by its truth, so false stays false:
    //! `flag_or("drive", true)`.
    bool flag_or(std::string_view field, bool when_absent) const;
    //! True unless the value sent is exactly false (`notify`).
    bool flag_unless_false(std::string_view field) const;

    //! The member when it is an object, else nullopt (`review`, `sync_rules`).
    std::optional<Json> object(std::string_view field) const;
    //! The member when it is an object, else {} (`scene_picks`, `picks`).
    Json object_or_empty(std::string_view field) const;
    //! The object items of an array member in order, others dropped; [] when not an array
    //! (`messages`, `packets`).
    Json objects(std::string_view field) const;
    //! An array of numbers, or nullopt when absent or null (`box`); other items fail.
    std::optional<std::vector<double>> numbers(std::string_view field) const;

    //! The offload list ("O"): `offload`, then the items of `offloads`, each as trimmed text;
    //! empty items and repeats dropped. Each is a path (see path()).
    std::vector<std::string> offloads() const;
    //! The offload list; throws base::Error(error) when it is empty.
    std::vector<std::string> required_offloads(std::string_view error) const;
    //! The server fields ("S") by the general rule.
    ServerFields server_fields() const;
    //! `work`, default "~/QZ_node", with a leading "~" expanded to the home folder; a path (see
    //! path()).
    std::filesystem::path work_dir() const;
    //! `fps` by the general rule, default 24.0; throws base::Error "fps must be a frame rate
    //! above 0, not {fps}" for one that is not finite or not above 0, and "fps must be a frame
    //! rate above 0 and up to 1000000000, not {fps}" for one past MAX_FRAME_RATE.
    double fps() const;

private:
    const Json* member(std::string_view field) const;
    std::string checked_path(std::string_view field, std::string text) const;
    const Json& json_;
    bool bytes_replaced_ = false;
};

//! Answers one command: returns the reply's fields (an object; null or {} for none) or throws
//! to fail it with the exception's message.
using Handler = std::function<Json(const Command& command)>;

//! Takes a support event of a local run instead of the server (an embedder's hook).
using SupportSender = std::function<void(const Json& event)>;

//! The dailies pipeline's local mode, as node::local::run_local: the result of a run of the
//! given day folders.
using LocalMode = std::function<node::reports::LocalResult(
    node::settings::NodeConfig& cfg, const std::vector<std::filesystem::path>& offload,
    const std::optional<std::string>& note, const node::day_pipeline::DayRunArgs& args)>;

//! Sees every `log` line before it is written, from the thread that logs it.
using LogTap = std::function<void(std::string_view message, const std::optional<std::string>& watch)>;

struct AgentOptions {
    //! Where the event lines go; empty: file descriptor 1.
    LineWriter out;
    //! Support events of local runs go here instead of the server when set.
    SupportSender support_sender;
    //! The local mode that `local_run` hands days to; empty: the one the local runs were built
    //! with (the core's: the pipeline's).
    LocalMode local_mode;
    //! The descriptor App reads the events from, watched only for App closing it (-1: none).
    int out_fd = -1;
    //! Called on the thread that reads the input when the input has ended while a command is
    //! still being handled and App has closed `out_fd` too (or a write to App has failed): App is
    //! gone. run_agent_mode ends the process there; empty: the command is let finish.
    std::function<void()> on_hangup;
    //! Called on the thread that reads the input each time the lines read ahead of the one being
    //! handled reach their bound and the input is held back until there is room (for a test).
    std::function<void()> on_input_held;
};

//! The JSON-lines server: a dispatcher that knows only the wire's own commands (`ping`, `quit`).
//! The composition root (core.hpp) installs every feature's commands on it. One per process on
//! the wire; the node's command line also makes one without the wire and calls handle() directly.
//! Commands run on the thread that calls run() or handle(), one after another; run() reads the
//! input on a thread of its own, which answers a `ping` at once while another command is being
//! handled or waits its turn (only a ping overtakes). emit() and guard() may be called from any
//! thread.
class Agent {
public:
    explicit Agent(AgentOptions options = {});
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    //! Adds or replaces the handler of a command name. Before run() or handle() only.
    void add_command(std::string name, Handler handler);
    bool has_command(std::string_view name) const;
    //! Adds a tap that every later `log` line passes through before it is written (the tap
    //! must not emit). Before run() or handle() only.
    void add_log_tap(LogTap tap);
    const SupportSender& support_sender() const { return support_sender_; }
    const LocalMode& local_mode() const { return local_mode_; }

    //! Adds a step that `quit` runs before its reply and that the end of the conversation runs
    //! again (a step that waits bounds its own wait). Before run() only.
    void add_shutdown_step(std::function<void()> step);

    //! Serves the wire on `in_fd` until the input ends, `quit` is answered or App stops
    //! reading the output; then runs the shutdown steps. Returns the exit code, 0.
    int run(int in_fd = 0);
    //! Answers one command (a JSON object) with its `reply` event. Never throws.
    Json handle(const Json& command);
    //! Writes one event as one line under the output lock. Never throws; false when the event
    //! was not written (App gone). Invalid UTF-8 in texts goes out replaced.
    bool emit(const Json& event) noexcept;
    //! Emits `log` {message, watch?}, with `level` "warning" when `warning` (something the
    //! operator expected did not happen: App shows it as a warning).
    void emit_log(std::string_view message, const std::optional<std::string>& watch = std::nullopt,
                  bool warning = false) noexcept;
    //! A log sink whose lines become `log` events tagged with `watch`.
    base::LogSink log_sink(std::optional<std::string> watch = std::nullopt);
    //! The same for warnings.
    base::LogSink warning_sink(std::optional<std::string> watch = std::nullopt);
    //! Runs `work`; an exception it throws becomes `error` {message, then `context`'s fields},
    //! so a failure on a background thread is reported and never ends the process.
    void guard(const std::function<void()>& work, const Json& context = Json::object()) noexcept;

    //! Runs every shutdown step (each guarded).
    void shutdown() noexcept;
    //! True once a write to App has failed; the conversation then ends.
    bool output_failed() const { return output_failed_.load(); }
    //! True once `quit` has been handled.
    bool quit_requested() const { return quit_requested_.load(); }

private:
    void install_own_commands();
    void answer(const Json& command, bool bytes_replaced);
    bool write_line(const std::string& line) noexcept;
    Json handle(const Command& cmd);
    void note_output_failure() noexcept;

    LineWriter out_;
    SupportSender support_sender_;
    LocalMode local_mode_;
    int out_fd_ = -1;
    std::function<void()> on_hangup_;
    std::function<void()> on_input_held_;
    std::mutex shutdown_mutex_;  // the end of the input and `quit` may meet
    std::vector<LogTap> log_taps_;
    std::mutex out_mutex_;
    std::atomic<bool> output_failed_{false};
    std::atomic<bool> quit_requested_{false};
    int wake_[2] = {-1, -1};  // written when the output fails, to end a blocked read
    std::map<std::string, Handler, std::less<>> handlers_;
    std::vector<std::function<void()>> shutdown_steps_;
};

//! Agent mode of the program: keeps the protocol on a private copy of fd 1 (close-on-exec) and
//! points fd 1 at standard error, so prints of any thread, library or child process can never
//! reach App as protocol lines; ignores SIGPIPE; serves the wire on fd 0; flushes standard
//! output and error and ends the process with _exit(0), so threads still running never race
//! static destructors. `configure` may add commands before serving. Throws base::Error only
//! when the descriptors cannot be set up (nothing has been changed then).
[[noreturn]] void run_agent_mode(const std::function<void(Agent&)>& configure = {});

}  // namespace qz::agent
