#pragma once
// App's end of the agent protocol: finds qz-uploader-core, starts it as `qz-uploader-core
// agent`, waits for `ready`, sends numbered commands as JSON lines, matches each `reply` to
// its call and hands every other line on as an event. One client drives one child and is
// never restarted; the upload controller asks for a new client when a child has died.
//
//   auto client = co_await AgentClient::spawn();
//   auto sub = client->events().listen([](const Json& event) { show(event); });
//   const Json args{{"offload", folder}}; const Json reply = co_await client->call("scan", args, 60s);
//   co_await client->quit();
//
// Every failure of this module is an AgentException whose message is what the operator sees,
// except the platform's own errors when a candidate path cannot be tested or the program
// cannot be started. The child is never killed outright: it ends by end of input (the core's
// way to stop) and, when it does not, by the termination signal.

#include "protocol/agent_protocol.hpp"
#include "qz_uploader_app/core/app_error.hpp"
#include "qz_uploader_app/core/completion.hpp"
#include "qz_uploader_app/core/json_read.hpp"

#include <QObject>
#include <QPointer>
#include <QProcess>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class QTimer;

namespace qz::app {

//! A failure of the core client or of a core command; its text is its message.
class AgentException : public AppError {
public:
    using AppError::AppError;
};

//! The client's waits; tests give milliseconds.
struct AgentTimeouts {
    std::chrono::milliseconds ready{20'000};  //!< from start to the `ready` line
    std::chrono::milliseconds call{60'000};   //!< a call that names no limit of its own
    std::chrono::milliseconds quit{5'000};    //!< the `quit` command
    std::chrono::milliseconds exit{5'000};    //!< after closing the child's input, before SIGTERM
};

//! Where the core may be.
struct CoreSearch {
    std::optional<std::string> environment;  //!< QZ_UPLOADER_CORE
    std::string executable;                  //!< App's own executable (the shell's)
    std::optional<std::string> buildTree;    //!< the build tree's core, in development builds only

    //! This process: its environment, its executable, and the build tree's core when built
    //! with QZ_DEV_CORE.
    static CoreSearch fromProcess();
};

//! The child's argument list (the core's path, then "agent"): QZ_UPLOADER_CORE when it names
//! an existing file, else the bundle's copy `<executable>/../../Resources/core/qz-uploader-core`,
//! else the build tree's core; nullopt when there is none. Nothing is looked for in the
//! current folder: a folder App was launched from (a shuttle disk) must never supply a
//! program. Throws std::filesystem::filesystem_error when a candidate cannot be tested.
std::optional<std::vector<std::string>> locateCore(const CoreSearch& search);
std::optional<std::vector<std::string>> locateCore();

//! The longest line taken from the core, on either stream: the core never writes more, and a
//! longer one is not kept whole.
inline constexpr std::size_t kMaxLineBytes = protocol::max_line_bytes;

//! The event the client publishes itself once the core's process has ended (no line of the
//! core's protocol): what the core ran has stopped with it.
inline constexpr std::string_view kCoreExited = "exited";

//! One line of a stream, without its end. `overlong`: the line went past the limit; `text`
//! then holds only its first bytes (enough to quote it) and the rest was dropped unread.
struct StreamLine {
    std::string text;
    bool overlong = false;
};

//! Splits bytes into lines at "\n", "\r\n" or a lone "\r" (the ends are not kept). A "\r" that
//! ends a chunk waits for the next one, so a "\r\n" split across reads is one line end. A line
//! longer than `limit` bytes costs no more than the limit: past it, the bytes up to the line's
//! end are dropped as they come.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t limit = kMaxLineBytes) : limit_(limit) {}
    //! The lines completed by these bytes.
    std::vector<StreamLine> feed(const char* data, std::size_t size);
    //! The last line when the stream ends without a line end.
    std::optional<StreamLine> finish();

private:
    void append(const char* data, std::size_t size);

    std::size_t limit_;
    std::string partial_;
    bool pendingCr_ = false;
    bool overlong_ = false;
};

//! Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string decodeUtf8(const std::string& bytes);

class Subscription;

//! A broadcast stream of events: each event goes to every current listener, in the order they
//! began to listen; an event without listeners is dropped, nothing is kept.
class EventStream {
public:
    using Listener = std::function<void(const Json& event)>;
    EventStream();
    Subscription listen(Listener listener);
    void publish(const Json& event);
    //! No listener hears anything afterwards.
    void close();
    bool closed() const;

private:
    friend class Subscription;
    struct State;
    std::shared_ptr<State> state_;
};

//! One listener's place on a stream; cancel() (or destruction) ends it.
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { cancel(); }
    void cancel();

private:
    friend class EventStream;
    std::weak_ptr<EventStream::State> state_;
    long id_ = 0;
};

//! One running child with pipes on its three standard streams.
class ProcessTransport : public QObject {
public:
    //! Starts argv[0] with the remaining items as its arguments (no shell; App's environment
    //! and current folder). Throws std::runtime_error with the platform's message when the
    //! program cannot be started.
    static QCoro::Task<std::unique_ptr<ProcessTransport>> start(std::vector<std::string> argv, AgentTimeouts timeouts);
    //! A child still running is not killed: its input is closed, and it gets the termination
    //! signal when it has not exited within the exit wait; its handle goes once it has exited.
    ~ProcessTransport() override;

    //! Writes the text and "\n" to the child's input; not awaited.
    void send(const std::string& line);
    //! Each decoded line of the child's output, of its standard error, and the end of output
    //! (the child has exited and everything it wrote has been handed on).
    void onLine(std::function<void(StreamLine)> handler) { lineHandler_ = std::move(handler); }
    void onErrorLine(std::function<void(StreamLine)> handler) { errorHandler_ = std::move(handler); }
    void onEnd(std::function<void()> handler) { endHandler_ = std::move(handler); }

    //! Ends the child: closes its input, waits for its exit at most the exit wait, then sends
    //! SIGTERM; nothing waits after that.
    QCoro::Task<> close();
    //! The same as one blocking wait, for the application's last moments.
    void closeBlocking();
    bool running() const;
    qint64 pid() const;
    //! The exit code once the child has exited by itself; nullopt while it runs or after a signal.
    std::optional<int> exitCode() const;

private:
    ProcessTransport(QProcess* process, AgentTimeouts timeouts);
    void readOutput();
    void readErrors();
    void finish();

    QProcess* process_;
    AgentTimeouts timeouts_;
    LineSplitter out_;
    LineSplitter err_;
    bool closing_ = false;
    bool ended_ = false;
    std::function<void(StreamLine)> lineHandler_;
    std::function<void(StreamLine)> errorHandler_;
    std::function<void()> endHandler_;
};

class AgentClient : public QObject, public std::enable_shared_from_this<AgentClient> {
public:
    struct Options {
        AgentTimeouts timeouts;
        //! Where the core is; empty: locateCore().
        std::function<std::optional<std::vector<std::string>>()> locate;
    };

    //! Locates and starts the core and waits for its `ready`. Fails with "The upload core was
    //! not found. ...", "The upload core did not start in time." (the child is then ended) or
    //! "The upload core stopped before it was ready.".
    static QCoro::Task<std::shared_ptr<AgentClient>> spawn(Options options);
    static QCoro::Task<std::shared_ptr<AgentClient>> spawn() { return spawn(Options{}); }

    AgentClient(std::unique_ptr<ProcessTransport> transport, AgentTimeouts timeouts);
    ~AgentClient() override;

    //! Sends {"id", "cmd", then the members of `args` in their order} and gives the whole reply
    //! when its `ok` is true. Fails with the reply's `error` (or "command failed"), with "The
    //! core did not answer \"{cmd}\" in time." (a later reply is ignored), with "The upload core
    //! stopped." when the output ends first, or at once with "The upload core is not running.".
    QCoro::Task<Json> call(std::string cmd, Json args = Json::object(),
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    //! Every output line that is neither `ready` nor `reply`, the child's standard-error lines
    //! and unreadable output lines as `log` events with `stderr` true, and {"event": "exited"}
    //! once the output has ended. A line nested deeper than json::MAX_JSON_DEPTH is logged by
    //! its first 200 characters, a line longer than kMaxLineBytes by one line saying so.
    EventStream& events() { return events_; }
    //! Sends `quit` (failures ignored), ends the child and closes the event stream; nothing
    //! when the client is already dead.
    QCoro::Task<> quit();
    //! At the application's end: closes the child's input and waits for its exit (at most the
    //! exit wait, then SIGTERM), blocking.
    void closeBlocking();
    bool dead() const { return dead_; }
    const ProcessTransport& transport() const { return *transport_; }

private:
    struct Pending {
        Completion<Json> reply;
        QTimer* timer = nullptr;
    };

    void handleLine(StreamLine line);
    void handleEnd();
    void logLine(const std::string& message);

    std::unique_ptr<ProcessTransport> transport_;
    bool subscribed_ = false;
    EventStream events_;
    std::map<long long, Pending> pending_;
    Completion<std::string> ready_;
    long long nextId_ = 1;
    bool dead_ = false;
    AgentTimeouts timeouts_;
    // Expires with the client: a waiter resumed from a handler may drop the last reference.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qz::app
