/*
 * Runs the upload core as a child process and turns its byte streams into answers and events.
 * Process signals lead to readOutput() and readErrors(), which pass the bytes through a
 * LineSplitter and decodeUtf8() to the client's handlers. handleLine() then settles ready_,
 * settles one entry of pending_ or publishes an event. In the other direction, call() registers a
 * pending entry and writes one JSON line. The order is spawn(), calls, then quit(), after which
 * the client stays dead. A handler can resume a waiter that drops the client or transport, hence
 * the liveness checks after callbacks.
 */
#include "qz_uploader_app/core/agent_client.hpp"

#include "protocol/agent_protocol.hpp"

#include <QCoreApplication>
#include <QCoroProcess>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace qz::app {

namespace fs = std::filesystem;
// Waits await tasks held in named variables, through attempt() rather than inside try blocks
// (completion.hpp says why).
namespace field = protocol::field;

namespace {

constexpr const char* kNotFound = "The upload core was not found. Reinstall QZ Ferrix or set QZ_UPLOADER_CORE.";
constexpr const char* kLate = "The upload core did not start in time.";
constexpr const char* kStoppedBeforeReady = "The upload core stopped before it was ready.";
// Fails the calls in flight when the output ends; kNotRunning refuses calls made after that.
constexpr const char* kStopped = "The upload core stopped.";
constexpr const char* kNotRunning = "The upload core is not running.";
// A refused line is quoted by this many characters: enough to tell what it was.
constexpr std::size_t kQuotedCharacters = 200;
// Bytes kept of an over-long line to quote it (a character is at most four bytes).
constexpr std::size_t kHeadBytes = 4 * kQuotedCharacters;

//! An existing file at `path`; absence is false, any other failure to test it throws.
bool isFile(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec) {
        // not_a_directory counts as absence too: it means a parent in the path is a plain file, so
        // nothing can exist below it.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
        throw fs::filesystem_error("cannot test the upload core's path", path, ec);
    }
    return fs::exists(status) && !fs::is_directory(status);
}

std::vector<std::string> coreArguments(const fs::path& program) {
    return {program.string(), std::string(protocol::agent_argument)};
}

std::string trimmed(const std::string& line) {
    const auto isSpace = [](char c) {
        // A fixed set instead of std::isspace, which depends on the locale and is undefined for
        // negative char values, such as UTF-8 bytes above 0x7F where char is signed.
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::size_t begin = 0, end = line.size();
    while (begin < end && isSpace(line[begin])) ++begin;
    while (end > begin && isSpace(line[end - 1])) --end;
    return line.substr(begin, end - begin);
}

std::string overlongNote(const std::string& head) {
    // The shift by 20 turns bytes into whole MiB. The head is trimmed first so that leading blanks
    // do not use up the quoted characters.
    return "The upload core wrote a line longer than " + std::to_string(kMaxLineBytes >> 20) +
           " MiB; it was dropped: " + json::firstCharacters(trimmed(head), kQuotedCharacters);
}

}  // namespace

// --- Locating the core -------------------------------------------------------------------------

CoreSearch CoreSearch::fromProcess() {
    CoreSearch search;
    if (qEnvironmentVariableIsSet("QZ_UPLOADER_CORE"))
        search.environment = qEnvironmentVariable("QZ_UPLOADER_CORE").toStdString();
    // applicationFilePath() needs an application object. Without one the link in /proc is read,
    // and where that fails the path stays empty and locateCore() skips the bundled copy.
    if (QCoreApplication::instance())
        search.executable = QCoreApplication::applicationFilePath().toStdString();
    else {
        std::error_code ec;
        search.executable = fs::read_symlink("/proc/self/exe", ec).string();
    }
#ifdef QZ_DEV_CORE_PATH
    search.buildTree = QZ_DEV_CORE_PATH;
#endif
    return search;
}

std::optional<std::vector<std::string>> locateCore(const CoreSearch& search) {
    // A variable that is set but empty, or that names no file, is passed over and the search goes
    // on with the next place.
    if (search.environment && !search.environment->empty() && isFile(*search.environment))
        return coreArguments(*search.environment);
    if (!search.executable.empty()) {
        std::error_code ec;
        // Links are resolved first, so an App started through a link still finds the files beside
        // its real location. If that fails the path is used as given.
        fs::path executable = fs::canonical(search.executable, ec);
        if (ec) executable = search.executable;
        // Two parents up from the executable: /opt/x/bin/app gives
        // /opt/x/Resources/core/qz-uploader-core.
        const auto bundled = executable.parent_path().parent_path() / "Resources" / "core" / "qz-uploader-core";
        if (isFile(bundled)) return coreArguments(bundled);
    }
    if (search.buildTree && isFile(*search.buildTree)) return coreArguments(*search.buildTree);
    return std::nullopt;
}

std::optional<std::vector<std::string>> locateCore() {
    return locateCore(CoreSearch::fromProcess());
}

// --- Lines -------------------------------------------------------------------------------------

void LineSplitter::append(const char* data, std::size_t size) {
    // Once a line is over the limit its further bytes are ignored until feed() meets the line's
    // end and resets the flag.
    if (overlong_) return;
    if (partial_.size() + size <= limit_) {
        partial_.append(data, size);
        return;
    }
    // Past the limit: keep what quotes the line and give the rest of the buffer back.
    const std::size_t head = std::min(limit_, kHeadBytes);
    // Tops the kept text up to the head or cuts it down to it. With a limit of 1000 and a head of
    // 800, 500 kept bytes and 600 new ones take 300 more; 900 kept bytes and 200 new ones are cut
    // to 800.
    if (partial_.size() < head) partial_.append(data, std::min(size, head - partial_.size()));
    partial_.resize(std::min(partial_.size(), head));
    partial_.shrink_to_fit();
    overlong_ = true;
}

// Scans for line ends and hands each stretch between them to append(). What follows the last end
// stays in partial_ for the next call, so a line may arrive in any number of pieces: "a\r" and
// then "\nb\n" gives "a" from the first call and "b" from the second.
std::vector<StreamLine> LineSplitter::feed(const char* data, std::size_t size) {
    std::vector<StreamLine> lines;
    std::size_t i = 0;
    if (pendingCr_ && size > 0) {
        pendingCr_ = false;
        if (data[0] == '\n') i = 1;  // the "\n" of a "\r\n" whose "\r" ended the last read
    }
    std::size_t start = i;
    for (; i < size; ++i) {
        const char c = data[i];
        if (c != '\n' && c != '\r') continue;
        append(data + start, i - start);
        lines.push_back({std::move(partial_), std::exchange(overlong_, false)});
        // A moved-from string has no guaranteed content, so it is emptied before the next line is
        // collected in it.
        partial_.clear();
        if (c == '\r') {
            // The line is handed on at once even though its "\n" may still be unread; the flag
            // makes the next non-empty chunk skip that "\n" instead of reporting an empty line.
            if (i + 1 == size)
                pendingCr_ = true;
            else if (data[i + 1] == '\n')
                ++i;
        }
        start = i + 1;
    }
    if (start < size) append(data + start, size - start);
    return lines;
}

std::optional<StreamLine> LineSplitter::finish() {
    pendingCr_ = false;
    // A "\r" still pending needs nothing more, as its line was already returned by feed().
    if (partial_.empty() && !overlong_) return std::nullopt;
    return StreamLine{std::exchange(partial_, {}), std::exchange(overlong_, false)};
}

std::string decodeUtf8(const std::string& bytes) {
    // Lines are almost always valid: check before paying for a round trip through UTF-16.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    bool valid = true;
    while (p < end && valid) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        int extra = 0;
        unsigned min = 0;
        // The lead byte gives the number of continuation bytes, and min is the smallest code point
        // that needs that length. A stray continuation byte or a lead of 0xF8 and above matches no
        // branch.
        if ((*p & 0xE0) == 0xC0)
            extra = 1, min = 0x80;
        else if ((*p & 0xF0) == 0xE0)
            extra = 2, min = 0x800;
        else if ((*p & 0xF8) == 0xF0)
            extra = 3, min = 0x10000;
        else {
            valid = false;
            break;
        }
        // The sequence needs extra + 1 bytes: a three-byte lead with two bytes left gives 2 <= 2
        // and is cut off. This check keeps the loop below inside the buffer.
        if (end - p <= extra) {
            valid = false;
            break;
        }
        // The mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
        // extra bytes. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        unsigned cp = *p & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            if ((p[k] & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        // Refuses encodings longer than needed (C0 80 gives 0, below 0x80), values past the end of
        // Unicode, and surrogates, which UTF-8 may not carry.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) valid = false;
        p += extra + 1;
    }
    if (valid) return bytes;
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

// --- Event stream ------------------------------------------------------------------------------

struct EventStream::State {
    std::map<long, Listener> listeners;
    // Ids start at 1, so the 0 of an empty Subscription matches no listener. They only grow, which
    // makes the map's order the order of listening.
    long nextId = 1;
    bool closed = false;
};

EventStream::EventStream() : state_(std::make_shared<State>()) {}

Subscription EventStream::listen(Listener listener) {
    Subscription sub;
    // On a closed stream the listener is dropped and the caller gets an empty subscription, whose
    // cancel() does nothing.
    if (state_->closed) return sub;
    sub.state_ = state_;
    sub.id_ = state_->nextId++;
    state_->listeners.emplace(sub.id_, std::move(listener));
    return sub;
}

void EventStream::publish(const Json& event) {
    // Holds the listener table while listeners run, because one of them may destroy the stream
    // itself.
    const auto keep = state_;
    // The ids are copied first since listeners may add or remove entries during the loop. One
    // added now does not hear this event.
    std::vector<long> ids;
    for (const auto& [id, _] : keep->listeners) ids.push_back(id);
    for (const long id : ids) {
        const auto it = keep->listeners.find(id);  // a listener may cancel another one
        if (it == keep->listeners.end()) continue;
        // A copy, so that a listener that cancels its own subscription does not destroy the
        // function that is running.
        const Listener listener = it->second;
        listener(event);
    }
}

void EventStream::close() {
    state_->closed = true;
    state_->listeners.clear();
}

bool EventStream::closed() const {
    return state_->closed;
}

Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void Subscription::cancel() {
    // The weak pointer lets a subscription outlive its stream; then there is nothing left to
    // erase. A second cancel() has no effect.
    if (const auto state = state_.lock()) state->listeners.erase(id_);
    state_.reset();
    id_ = 0;
}

// --- Process transport -------------------------------------------------------------------------

ProcessTransport::ProcessTransport(QProcess* process, AgentTimeouts timeouts) : process_(process), timeouts_(timeouts) {
    connect(process_, &QProcess::readyReadStandardOutput, this, &ProcessTransport::readOutput);
    connect(process_, &QProcess::readyReadStandardError, this, &ProcessTransport::readErrors);
    connect(process_, &QProcess::finished, this, &ProcessTransport::finish);
}

QCoro::Task<std::unique_ptr<ProcessTransport>> ProcessTransport::start(std::vector<std::string> argv,
                                                                       AgentTimeouts timeouts) {
    auto* process = new QProcess();
    QStringList arguments;
    for (std::size_t i = 1; i < argv.size(); ++i) arguments << QString::fromStdString(argv[i]);
    process->setProgram(QString::fromStdString(argv.at(0)));
    process->setArguments(arguments);
    // The transport owns the process before it is started, so a failed start is cleaned up by the
    // destructor when the exception leaves.
    std::unique_ptr<ProcessTransport> transport(new ProcessTransport(process, timeouts));
    process->start();
    auto watcher = qCoro(*process);
    auto starting = watcher.waitForStarted(timeouts.ready);
    const bool started = co_await starting;
    if (!started) {
        const std::string message = process->errorString().toStdString();
        throw std::runtime_error(message);
    }
    co_return transport;
}

ProcessTransport::~ProcessTransport() {
    QProcess* process = std::exchange(process_, nullptr);
    if (!process) return;
    process->disconnect(this);
    if (process->state() == QProcess::NotRunning) {
        // Deferred because the transport may be destroyed from a handler that runs inside one of
        // this process's own signals.
        process->deleteLater();
        return;
    }
    // Destroying a QProcess kills its child. The core must end by end of input instead (it
    // stops its watches and keeps the ingest state consistent), so the handle outlives the
    // transport until the child has exited.
    process->closeWriteChannel();
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    // When close() has begun, that coroutine holds its own pointer to the process and sends the
    // termination signal itself, so no second timer is needed.
    if (!closing_) {
        const auto wait = timeouts_.exit;
        // The process is the timer's context object: if it has been deleted by then, the function
        // does not run.
        QTimer::singleShot(wait, process, [process] {
            if (process->state() != QProcess::NotRunning) process->terminate();
        });
    }
}

void ProcessTransport::send(const std::string& line) {
    // A line for a child that has ended is dropped silently; the caller learns of the end through
    // the end handler.
    if (!process_ || process_->state() == QProcess::NotRunning) return;
    std::string bytes = line;
    bytes.push_back('\n');
    process_->write(bytes.data(), static_cast<qint64>(bytes.size()));
}

void ProcessTransport::readOutput() {
    if (!process_) return;
    const QByteArray bytes = process_->readAllStandardOutput();
    // A handler may destroy this transport. The lines being looped over are a temporary outside
    // the object, so only the members must not be touched once self is null.
    const QPointer<ProcessTransport> self(this);
    for (auto& line : out_.feed(bytes.constData(), static_cast<std::size_t>(bytes.size()))) {
        if (lineHandler_) lineHandler_({decodeUtf8(line.text), line.overlong});
        if (!self) return;
    }
}

void ProcessTransport::readErrors() {
    if (!process_) return;
    const QByteArray bytes = process_->readAllStandardError();
    const QPointer<ProcessTransport> self(this);
    for (auto& line : err_.feed(bytes.constData(), static_cast<std::size_t>(bytes.size()))) {
        if (errorHandler_) errorHandler_({decodeUtf8(line.text), line.overlong});
        if (!self) return;
    }
}

// Hands on what is left before announcing the end: unread standard error and its unfinished last
// line, then the same for the output, then the end handler. The order matters to the client, which
// fails its waiting calls on the end and must have seen a last reply before that. Each step can
// destroy the transport, hence the repeated checks.
void ProcessTransport::finish() {
    if (ended_) return;
    ended_ = true;
    const QPointer<ProcessTransport> self(this);
    readErrors();
    if (!self) return;
    if (auto last = err_.finish(); last && errorHandler_) errorHandler_({decodeUtf8(last->text), last->overlong});
    if (!self) return;
    readOutput();
    if (!self) return;
    if (auto last = out_.finish(); last && lineHandler_) lineHandler_({decodeUtf8(last->text), last->overlong});
    if (!self) return;
    if (endHandler_) endHandler_();
}

QCoro::Task<> ProcessTransport::close() {
    closing_ = true;
    // After the wait only this local pointer is used, not a member, because the transport may be
    // gone by then. It becomes null if the process is deleted meanwhile.
    QPointer<QProcess> process = process_;
    if (!process || process->state() == QProcess::NotRunning) co_return;
    process->closeWriteChannel();
    auto watcher = qCoro(*process);
    auto finishing = watcher.waitForFinished(timeouts_.exit);
    const bool exited = co_await finishing;
    if (!exited && process && process->state() != QProcess::NotRunning) process->terminate();
}

void ProcessTransport::closeBlocking() {
    closing_ = true;
    if (!process_ || process_->state() == QProcess::NotRunning) return;
    process_->closeWriteChannel();
    // waitForFinished() emits the process's signals itself, so finish() and the handlers can run
    // inside this call.
    if (!process_->waitForFinished(static_cast<int>(timeouts_.exit.count())) && process_ &&
        process_->state() != QProcess::NotRunning)
        process_->terminate();
}

bool ProcessTransport::running() const {
    return process_ && process_->state() != QProcess::NotRunning;
}

qint64 ProcessTransport::pid() const {
    return process_ ? process_->processId() : 0;
}

std::optional<int> ProcessTransport::exitCode() const {
    if (!process_ || process_->state() != QProcess::NotRunning || process_->exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return process_->exitCode();
}

// --- Client ------------------------------------------------------------------------------------

QCoro::Task<std::shared_ptr<AgentClient>> AgentClient::spawn(Options options) {
    const auto argv = options.locate ? options.locate() : locateCore();
    if (!argv) throw AgentException(kNotFound);
    auto starting = ProcessTransport::start(*argv, options.timeouts);
    auto transport = co_await starting;
    auto client = std::make_shared<AgentClient>(std::move(transport), options.timeouts);
    // The handler takes a raw pointer: the client owns the transport, so a shared pointer stored
    // there would keep both alive forever. The client's destructor removes the handler.
    client->transport_->onErrorLine([raw = client.get()](StreamLine line) {
        raw->logLine(line.overlong ? overlongNote(line.text) : std::move(line.text));
    });

    bool late = false;
    QTimer limit;
    limit.setSingleShot(true);
    // The captured reference points into this coroutine's frame. The timer lives in the same frame
    // and ends with it, so it cannot fire on a dead variable.
    QObject::connect(&limit, &QTimer::timeout, [&late, raw = client.get()] {
        late = true;
        raw->ready_.fail(std::make_exception_ptr(AgentException(kLate)));
    });
    limit.start(options.timeouts.ready);
    const Completion<std::string> ready = client->ready_;
    auto waiting = attempt<std::string>(ready);
    const auto version = co_await waiting;
    if (version.error) {
        // A core that is too late is ended; one whose output ended is gone already.
        if (late) client->transport_->close();
        std::rethrow_exception(version.error);
    }
    co_return client;
}

AgentClient::AgentClient(std::unique_ptr<ProcessTransport> transport, AgentTimeouts timeouts)
    : transport_(std::move(transport)), timeouts_(timeouts) {
    transport_->onLine([this](StreamLine line) { handleLine(std::move(line)); });
    transport_->onEnd([this] { handleEnd(); });
    subscribed_ = true;
}

AgentClient::~AgentClient() {
    // The handlers hold a raw this, so they are removed before any waiter is woken.
    transport_->onLine({});
    transport_->onErrorLine({});
    transport_->onEnd({});
    // Nobody may wait forever on a client that is gone.
    auto pending = std::exchange(pending_, {});
    for (auto& [id, call] : pending) call.reply.fail(std::make_exception_ptr(AgentException(kStopped)));
    ready_.fail(std::make_exception_ptr(AgentException(kStoppedBeforeReady)));
}

// Registers the call under a fresh id, starts its timer, sends the command and waits. The entry is
// settled by whichever comes first: a reply in handleLine(), the timer, the end of output in
// handleEnd(), or the client's destructor. Each takes the entry out of pending_ before settling
// it.
QCoro::Task<Json> AgentClient::call(std::string cmd, Json args, std::optional<std::chrono::milliseconds> timeout) {
    if (dead_) throw AgentException(kNotRunning);
    const long long id = nextId_++;
    Json command = Json::object();
    command[field::id] = id;
    command[field::cmd] = cmd;
    if (args.is_object())
        for (auto& item : args.items()) command[item.key()] = std::move(item.value());

    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    Pending& call = pending_[id];
    call.timer = timer;
    // Kept as a local because the entry in pending_ is already erased when the reply is settled.
    const Completion<Json> reply = call.reply;
    connect(timer, &QTimer::timeout, this, [this, id, cmd] {
        const auto it = pending_.find(id);
        if (it == pending_.end()) return;
        Pending late = std::move(it->second);
        // Erased before the failure is reported, so a reply that comes later finds no entry and is
        // ignored.
        pending_.erase(it);
        late.timer->deleteLater();
        late.reply.fail(std::make_exception_ptr(AgentException("The core did not answer \"" + cmd + "\" in time.")));
    });
    timer->start(timeout.value_or(timeouts_.call));
    // Indent -1 keeps the JSON on one line, as the line protocol needs; line breaks inside strings
    // are escaped. The replace handler puts U+FFFD for invalid UTF-8, where the default would
    // throw.
    transport_->send(command.dump(-1, ' ', false, Json::error_handler_t::replace));
    co_return co_await reply;
}

void AgentClient::logLine(const std::string& message) {
    Json event = Json::object();
    event[field::event] = protocol::event::log;
    event[field::message] = message;
    event["stderr"] = true;
    events_.publish(event);
}

// Sorts one output line. Text that does not parse becomes a log event, JSON that is not an object
// is dropped, ready and reply settle their waiters, and other objects are published as they are.
void AgentClient::handleLine(StreamLine raw) {
    if (raw.overlong) {
        logLine(overlongNote(raw.text));
        return;
    }
    const std::string line = trimmed(raw.text);
    if (line.empty()) return;
    Json value;
    try {
        value = json::parse(line);
    } catch (const JsonNestingError&) {
        logLine(json::firstCharacters(line, kQuotedCharacters));
        return;
    } catch (const Json::parse_error&) {
        logLine(line);
        return;
    }
    if (!value.is_object()) return;
    const Json* name = json::member(value, field::event);
    if (name && name->is_string()) {
        if (*name == protocol::event::ready) {
            ready_.complete(json::text(value, field::version));
            return;
        }
        if (*name == protocol::event::reply) {
            const Json* id = json::member(value, field::id);
            if (!id || !id->is_number_integer()) return;
            const auto it = pending_.find(id->get<long long>());
            // No such call is waiting: for example, call 7 timed out and its reply arrives now.
            if (it == pending_.end()) return;
            // Moved out and erased first, since settling the reply may resume a waiter that makes
            // new calls or drops the client. Nothing of the client is touched afterwards.
            Pending call = std::move(it->second);
            pending_.erase(it);
            call.timer->deleteLater();
            const Json* ok = json::member(value, field::ok);
            // Only a JSON true counts as success; a missing ok, a 1 or the text "true" makes the
            // call fail.
            if (ok && ok->is_boolean() && ok->get<bool>())
                call.reply.complete(std::move(value));
            else
                call.reply.fail(
                    std::make_exception_ptr(AgentException(json::text(value, field::error, "command failed"))));
            return;
        }
    }
    events_.publish(value);
}

void AgentClient::handleEnd() {
    // Set before any waiter is resumed, so one that tries again at once is refused instead of
    // waiting on a core that has ended.
    dead_ = true;
    // Checked after each wake-up, because the members below may be gone once a waiter has dropped
    // the last reference.
    const std::weak_ptr<int> alive = alive_;
    auto pending = std::exchange(pending_, {});
    for (auto& [id, call] : pending) {
        call.timer->deleteLater();
        call.reply.fail(std::make_exception_ptr(AgentException(kStopped)));
        if (alive.expired()) return;
    }
    ready_.fail(std::make_exception_ptr(AgentException(kStoppedBeforeReady)));
    if (alive.expired()) return;
    Json exited = Json::object();
    exited[field::event] = kCoreExited;
    // Comes last, so listeners hear of the exit after the waiting calls have failed.
    events_.publish(exited);
}

QCoro::Task<> AgentClient::quit() {
    if (dead_) co_return;
    // Keeps the client alive across the waits below even if the caller lets go of it meanwhile.
    const auto keep = weak_from_this().lock();
    auto quitting = call(std::string(protocol::cmd::quit), Json::object(), timeouts_.quit);
    auto answered = attempt<Json>(quitting);
    co_await answered;  // whatever the answer, the child is ended next
    auto closing = transport_->close();
    co_await closing;
    // The handlers stay in place until the close is over, so what the core writes while it shuts
    // down still reaches listeners.
    transport_->onLine({});
    transport_->onEnd({});
    subscribed_ = false;
    // Set here as well, because a child that has not exited within the wait has not yet led to
    // handleEnd(), and the end handler has just been removed.
    dead_ = true;
    events_.close();
}

void AgentClient::closeBlocking() {
    transport_->closeBlocking();
}

}  // namespace qz::app
