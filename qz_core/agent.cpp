#include "qz_core/agent.hpp"
#include "protocol/agent_protocol.hpp"

#include "base/error.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_uploader/version.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <limits>
#include <thread>
#include <unordered_set>
#include <utility>

namespace qz::agent {
using namespace qz::uploader;
namespace field = protocol::field;
namespace {

// The general rule: these take the field's default.
bool unset(const Json* value) {
    if (value == nullptr || value->is_null()) return true;
    if (value->is_boolean()) return !value->get<bool>();
    if (value->is_number_integer()) return value->get<long long>() == 0;
    if (value->is_number_unsigned()) return value->get<unsigned long long>() == 0;
    if (value->is_number_float()) return value->get<double>() == 0.0;
    if (value->is_string()) return value->get_ref<const std::string&>().empty();
    return false;
}

bool truth(const Json& value) {
    return !unset(&value);
}

std::string as_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return base::dump_json(value);
}

[[noreturn]] void not_a(std::string_view what, std::string_view field, const Json& value) {
    throw base::ValueError(fmt::format("{} must be {}, not {}", field, what, base::dump_json(value)));
}

// A whole number as sent: an integer of any size, a real without a fractional part, or a
// decimal-integer text. Fractional reals, booleans and other values are not integers.
struct WholeNumber {
    bool integer = false;            //!< the value is a whole number, whether or not it fits
    std::optional<long long> value;  //!< set when it fits in 64 signed bits
};

WholeNumber whole_number_of(const Json& value) {
    if (value.is_number_unsigned()) {
        // Checked before is_number_integer, which an unsigned value also passes: 2^63 read as a
        // signed number would become -2^63.
        const auto u = value.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return {true, std::nullopt};
        return {true, static_cast<long long>(u)};
    }
    if (value.is_number_integer()) return {true, value.get<long long>()};
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d)) return {};
        if (std::fabs(d) >= 9.2e18) return {true, std::nullopt};
        return {true, static_cast<long long>(d)};
    }
    if (value.is_string()) {
        const std::string text = base::trim(value.get_ref<const std::string&>());
        if (const auto parsed = base::parse_int(text)) return {true, *parsed};
        const std::string_view digits = std::string_view(text).substr(text.starts_with('-') || text.starts_with('+'));
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) return {true, {}};
    }
    return {};
}

long long as_integer(std::string_view field, const Json& value) {
    const WholeNumber whole = whole_number_of(value);
    if (!whole.value) not_a("an integer", field, value);
    return *whole.value;
}

double as_number(std::string_view field, const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string())
        if (const auto parsed = base::parse_real(value.get_ref<const std::string&>())) return *parsed;
    not_a("a number", field, value);
}

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

LineWriter fd_writer(int fd) {
    return [fd](std::string_view line) { return write_all(fd, line); };
}

LineWriter stream_writer(std::ostream& out) {
    return [&out](std::string_view line) {
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.flush();
        return static_cast<bool>(out);
    };
}

Json make_event(std::string_view name, const Json& fields) {
    Json event = Json::object();
    event[field::event] = std::string(name);
    if (fields.is_object())
        for (const auto& [key, value] : fields.items()) event[key] = value;
    return event;
}

// ---- LineReader ----

LineReader::LineReader(std::size_t limit) : limit_(limit) {}

bool LineReader::feed(std::string_view bytes, const Handler& on_line) {
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        const std::string_view part = bytes.substr(0, nl);
        line_bytes_ += part.size();
        if (!overlong_ && pending_.size() + part.size() > limit_) {
            overlong_ = true;
            std::string().swap(pending_);
        }
        if (!overlong_) pending_.append(part);
        if (nl == std::string_view::npos) return true;
        bytes.remove_prefix(nl + 1);
        const bool overlong = std::exchange(overlong_, false);
        const bool go = on_line(overlong ? std::string_view() : std::string_view(pending_), overlong);
        pending_.clear();
        line_bytes_ = 0;
        if (!go) return false;
    }
    return true;
}

void LineReader::finish(const Handler& on_line) {
    if (pending_.empty() && !overlong_) return;
    const bool overlong = std::exchange(overlong_, false);
    on_line(overlong ? std::string_view() : std::string_view(pending_), overlong);
    pending_.clear();
    line_bytes_ = 0;
}

// ---- Command ----

const Json* Command::member(std::string_view field) const {
    if (!json_.is_object()) return nullptr;
    const auto it = json_.find(field);
    return it == json_.end() ? nullptr : &*it;
}

std::string Command::name() const {
    const Json* cmd = member(field::cmd);
    return cmd == nullptr || cmd->is_null() ? std::string() : as_text(*cmd);
}

Json Command::id() const {
    const Json* id = member(field::id);
    return id == nullptr ? Json(nullptr) : *id;
}

std::string Command::text(std::string_view field, std::string_view fallback) const {
    const Json* value = member(field);
    return unset(value) ? std::string(fallback) : as_text(*value);
}

std::string Command::required_text(std::string_view field, std::string_view error) const {
    const Json* value = member(field);
    if (unset(value)) throw base::Error(std::string(error));
    return as_text(*value);
}

std::optional<std::string> Command::text_if_set(std::string_view field) const {
    const Json* value = member(field);
    if (unset(value)) return std::nullopt;
    return as_text(*value);
}

std::optional<std::string> Command::text_if_present(std::string_view field) const {
    const Json* value = member(field);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return as_text(*value);
}

std::string Command::checked_path(std::string_view field, std::string text) const {
    base::require_path_text(text, field, bytes_replaced_);
    return text;
}

std::string Command::path(std::string_view field, std::string_view fallback) const {
    return checked_path(field, text(field, fallback));
}

std::string Command::required_path(std::string_view field, std::string_view error) const {
    return checked_path(field, required_text(field, error));
}

std::optional<std::string> Command::path_if_set(std::string_view field) const {
    auto given = text_if_set(field);
    if (given) checked_path(field, *given);
    return given;
}

long long Command::integer(std::string_view field, long long fallback) const {
    const Json* value = member(field);
    return unset(value) ? fallback : as_integer(field, *value);
}

long long Command::integer_between(std::string_view field, long long fallback, long long min, long long max,
                                   Below below) const {
    const Json* value = member(field);
    if (unset(value)) return fallback;
    const WholeNumber whole = whole_number_of(*value);
    if (!whole.integer) not_a("an integer", field, *value);
    const bool negative = value->is_number() ? value->get<double>() < 0
                                             : base::trim(value->get_ref<const std::string&>()).starts_with('-');
    if (below == Below::raised && (whole.value ? *whole.value < min : negative)) return min;
    if (!whole.value || *whole.value < min || *whole.value > max)
        throw base::ValueError(
            fmt::format("{} must be between {} and {}, not {}", field, min, max, base::dump_json(*value)));
    return *whole.value;
}

long long Command::required_integer(std::string_view field, std::string_view error) const {
    const Json* value = member(field);
    if (value == nullptr || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty()))
        throw base::Error(std::string(error));
    return as_integer(field, *value);
}

double Command::number(std::string_view field, double fallback) const {
    const Json* value = member(field);
    return unset(value) ? fallback : as_number(field, *value);
}

std::optional<double> Command::number_if_present(std::string_view field) const {
    const Json* value = member(field);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return as_number(field, *value);
}

bool Command::flag(std::string_view field) const {
    return !unset(member(field));
}

bool Command::flag_or(std::string_view field, bool when_absent) const {
    const Json* value = member(field);
    return value == nullptr ? when_absent : truth(*value);
}

bool Command::flag_unless_false(std::string_view field) const {
    const Json* value = member(field);
    return !(value != nullptr && value->is_boolean() && !value->get<bool>());
}

std::optional<Json> Command::object(std::string_view field) const {
    const Json* value = member(field);
    if (value == nullptr || !value->is_object()) return std::nullopt;
    return *value;
}

Json Command::object_or_empty(std::string_view field) const {
    const Json* value = member(field);
    return value != nullptr && value->is_object() ? *value : Json::object();
}

Json Command::objects(std::string_view field) const {
    Json out = Json::array();
    const Json* value = member(field);
    if (value == nullptr || !value->is_array()) return out;
    for (const auto& item : *value)
        if (item.is_object()) out.push_back(item);
    return out;
}

std::optional<std::vector<double>> Command::numbers(std::string_view field) const {
    const Json* value = member(field);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_array()) not_a("an array of numbers", field, *value);
    std::vector<double> out;
    for (const auto& item : *value) {
        if (!item.is_number()) not_a("an array of numbers", field, *value);
        out.push_back(item.get<double>());
    }
    return out;
}

std::vector<std::string> Command::offloads() const {
    std::vector<std::string> out;
    // Repeats are found through a set: a line may hold hundreds of thousands of folders.
    std::unordered_set<std::string> seen;
    const auto add = [&](const Json& item, std::string_view field) {
        if (item.is_null()) return;
        std::string folder = checked_path(field, base::trim(as_text(item)));
        if (folder.empty() || !seen.insert(folder).second) return;
        out.push_back(std::move(folder));
    };
    if (const Json* one = member(field::offload)) add(*one, field::offload);
    if (const Json* many = member(field::offloads); many != nullptr && many->is_array())
        for (const auto& item : *many) add(item, field::offloads);
    return out;
}

std::vector<std::string> Command::required_offloads(std::string_view error) const {
    auto out = offloads();
    if (out.empty()) throw base::Error(std::string(error));
    return out;
}

ServerFields Command::server_fields() const {
    return {.server = text(field::server),
            .token = text(field::token),
            .project = text(field::project),
            .day = text(field::day)};
}

std::filesystem::path Command::work_dir() const {
    const std::string work = path(field::work, "~/QZ_node");
    if (work == "~") return home_dir();
    if (work.starts_with("~/")) return home_dir() / work.substr(2);
    return work;
}

double Command::fps() const {
    // A rate of 0, below 0 or not finite has no frames to count (every timecode would divide by it).
    const double fps = number(field::fps, 24.0);
    if (!std::isfinite(fps) || fps <= 0)
        throw base::Error(fmt::format("fps must be a frame rate above 0, not {}", fps));
    if (fps > MAX_FRAME_RATE)
        throw base::Error(fmt::format("fps must be a frame rate above 0 and up to {}, not {}",
                                      base::format_general(MAX_FRAME_RATE, 10), fps));
    return fps;
}

// ---- Agent ----

Agent::Agent(AgentOptions options)
    : out_(std::move(options.out)),
      support_sender_(std::move(options.support_sender)),
      local_mode_(std::move(options.local_mode)),
      out_fd_(options.out_fd),
      on_hangup_(std::move(options.on_hangup)),
      on_input_held_(std::move(options.on_input_held)) {
    if (!out_) out_ = fd_writer(STDOUT_FILENO);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw base::Error(fmt::format("cannot create a pipe: {}", std::strerror(errno)));
    install_own_commands();
}

Agent::~Agent() {
    close_fd(wake_[0]);
    close_fd(wake_[1]);
}

void Agent::install_own_commands() {
    add_command(std::string(protocol::cmd::ping), [](const Command&) {
        return Json{{field::version, std::string(VERSION)}};
    });
    add_command(std::string(protocol::cmd::quit), [this](const Command&) {
        shutdown();
        quit_requested_ = true;
        return Json::object();
    });
}

void Agent::add_command(std::string name, Handler handler) {
    handlers_[std::move(name)] = std::move(handler);
}

bool Agent::has_command(std::string_view name) const {
    return handlers_.find(name) != handlers_.end();
}

void Agent::add_log_tap(LogTap tap) {
    if (tap) log_taps_.push_back(std::move(tap));
}

void Agent::add_shutdown_step(std::function<void()> step) {
    shutdown_steps_.push_back(std::move(step));
}

void Agent::shutdown() noexcept {
    std::lock_guard lock(shutdown_mutex_);
    for (const auto& step : shutdown_steps_) guard(step);
}

Json Agent::handle(const Json& command) {
    return handle(Command(command));
}

Json Agent::handle(const Command& cmd) {
    Json reply = make_event(protocol::event::reply, {{field::id, cmd.id()}});
    try {
        const std::string name = cmd.name();
        const auto it = handlers_.find(name);
        if (it == handlers_.end()) throw base::Error(fmt::format("unknown command: '{}'", name));
        Json fields = it->second(cmd);
        reply[field::ok] = true;
        if (fields.is_object())
            for (auto& [key, value] : fields.items()) reply[key] = std::move(value);
    } catch (const std::exception& e) {
        reply[field::ok] = false;
        reply[field::error] = e.what();
    } catch (...) {
        reply[field::ok] = false;
        reply[field::error] = "unexpected failure";
    }
    return reply;
}

bool Agent::emit(const Json& event) noexcept {
    std::string line;
    try {
        line = base::dump_json(event);
        line += '\n';
    } catch (...) {
        return false;  // out of memory for this one event; the wire itself is fine
    }
    return write_line(line);
}

bool Agent::write_line(const std::string& line) noexcept {
    bool written = false;
    try {
        std::lock_guard lock(out_mutex_);
        if (output_failed_) return false;
        written = out_(line);
    } catch (...) {
        written = false;
    }
    if (!written) note_output_failure();
    return written;
}

void Agent::emit_log(std::string_view message, const std::optional<std::string>& watch, bool warning) noexcept {
    // Taps first, outside the output lock: a tap takes its own lock and never nests in ours.
    for (const auto& tap : log_taps_) {
        try {
            tap(message, watch);
        } catch (...) {
        }
    }
    try {
        Json event = make_event(protocol::event::log, {{field::message, std::string(message)}});
        if (watch) event[field::watch] = *watch;
        if (warning) event[field::level] = protocol::log_level::warning;
        emit(event);
    } catch (...) {
    }
}

base::LogSink Agent::log_sink(std::optional<std::string> watch) {
    return [this, watch = std::move(watch)](std::string_view line) { emit_log(line, watch); };
}

base::LogSink Agent::warning_sink(std::optional<std::string> watch) {
    return [this, watch = std::move(watch)](std::string_view line) { emit_log(line, watch, true); };
}

void Agent::guard(const std::function<void()>& work, const Json& context) noexcept {
    std::string message;
    try {
        work();
        return;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unexpected failure";
    }
    try {
        Json event = make_event(protocol::event::error, {{field::message, message}});
        if (context.is_object())
            for (const auto& [key, value] : context.items()) event[key] = value;
        emit(event);
    } catch (...) {
    }
}

void Agent::note_output_failure() noexcept {
    if (output_failed_.exchange(true)) return;
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(wake_[1], &byte, 1);
}

namespace {

// One line as the reader thread passed it on: a command, a line that is no JSON object, or one
// past the wire's limit. A command waits its turn as the text it came as, parsed again when its
// turn comes: a parsed line can take ten times its text (every member a node of its own), so the
// text is what the read-ahead bound can count.
struct Incoming {
    enum class Kind { command, not_json, overlong } kind = Kind::command;
    std::string text;
    bool bytes_replaced = false;
    //! A command other than ping: counted among the commands waiting.
    bool counted = false;
    //! What the line counts against the read-ahead bound: every byte read for it, and the record
    //! that holds it, whatever the line (a line that is no JSON or is past the limit included).
    std::size_t cost = 0;
};

// The part of a line's cost that is its record, so that a flood of empty objects or of short
// lines that are no JSON is held to the bound as well as a few long ones.
constexpr std::size_t LINE_RECORD_COST = 128;

// The line read and classified (`bytes` read for it in all); `command` is the parsed object of a
// command (for a ping that is answered at once).
Incoming read_line(std::string_view raw, bool overlong, std::size_t bytes, Json& command) {
    const std::size_t cost = bytes + 1 + LINE_RECORD_COST;
    if (overlong) return {.kind = Incoming::Kind::overlong, .cost = cost};
    std::string line = base::trim(raw);
    try {
        command = base::parse_json(line);
    } catch (const std::exception&) {
        command = nullptr;
    }
    if (!command.is_object()) return {.kind = Incoming::Kind::not_json, .cost = cost};
    const bool replaced = !base::is_valid_utf8(line);
    return {.text = std::move(line), .bytes_replaced = replaced, .cost = cost};
}

}  // namespace

void Agent::answer(const Json& command, bool bytes_replaced) {
    const Command cmd(command, bytes_replaced);
    const Json reply = handle(cmd);
    std::string line = base::dump_json(reply);
    // App reads lines up to the wire's limit, as the core does: a longer reply would be dropped
    // there unanswered.
    if (line.size() + 1 > protocol::max_line_bytes) {
        Json refused = make_event(protocol::event::reply, {{field::id, cmd.id()}});
        refused[field::ok] = false;
        refused[field::error] = fmt::format("the reply to '{}' would be longer than the wire's {} MiB",
                                            base::shown_outside(cmd.name()), protocol::max_line_bytes >> 20);
        line = base::dump_json(refused);
    }
    line += '\n';
    write_line(line);
}

// The input is read on a thread of its own, so a `ping` is answered while a long command (a scan
// of many folders, a question to the assistant) is being handled, and the end of the input is
// seen at once. Every other line waits its turn here, in the order it came: replies keep the order
// of their commands. A ping with no other command before it (being handled or waiting) waits its
// turn too, so a quiet wire answers strictly in order.
int Agent::run(int in_fd) {
    emit(make_event(protocol::event::ready, {{field::version, std::string(VERSION)}}));
    // Lines read ahead are held up to this many bytes; past it the reader waits for room.
    constexpr std::size_t held_limit = 2 * protocol::max_line_bytes;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Incoming> waiting;
    std::size_t held = 0;
    bool input_ended = false;
    bool busy = false;         // a command other than ping is being handled
    std::size_t commands = 0;  // commands other than ping waiting in `waiting`
    bool stopping = false;
    int stop[2] = {-1, -1};
    if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0)
        throw base::Error(fmt::format("cannot create a pipe: {}", std::strerror(errno)));

    std::jthread reader([&] {
        // The input has ended, or App no longer reads: with a command still being handled the
        // run ends here once App's end of the output is closed too (App gone), not when the
        // command is done; a peer that only closed its input still gets its answers.
        const auto end_input = [&](bool output_gone) {
            bool hang_up = false;
            {
                std::lock_guard lock(mutex);
                input_ended = true;
                // A command still waiting its turn counts as one being handled: the input can
                // end before the main thread has taken it up.
                hang_up = busy || commands > 0;
            }
            changed.notify_all();
            if (!hang_up || !on_hangup_) return;
            while (!output_gone) {
                pollfd fds[2] = {{stop[0], POLLIN, 0}, {out_fd_, 0, 0}};
                if (::poll(fds, out_fd_ >= 0 ? 2 : 1, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (fds[0].revents != 0) return;
                output_gone = (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
            }
            on_hangup_();
        };
        LineReader lines(protocol::max_line_bytes);
        bool quit_read = false;
        const LineReader::Handler on_line = [&](std::string_view raw, bool overlong) {
            if (!overlong && base::trim(raw).empty()) return true;
            Json command;
            Incoming line = read_line(raw, overlong, lines.line_bytes(), command);
            const bool is_command = line.kind == Incoming::Kind::command;
            const std::string name = is_command ? Command(command).name() : std::string();
            std::unique_lock lock(mutex);
            if (name == protocol::cmd::ping && (busy || commands > 0)) {
                lock.unlock();
                answer(command, line.bytes_replaced);
                return true;
            }
            command = Json();  // the text waits, not its parse
            if (held >= held_limit && on_input_held_) {
                lock.unlock();
                on_input_held_();
                lock.lock();
            }
            changed.wait(lock, [&] { return stopping || held < held_limit; });
            if (stopping) return false;
            held += line.cost;
            line.counted = is_command && name != protocol::cmd::ping;
            if (line.counted) ++commands;
            waiting.push_back(std::move(line));
            lock.unlock();
            changed.notify_all();
            // Nothing after `quit` is taken as a command.
            quit_read = name == protocol::cmd::quit;
            return !quit_read;
        };
        char chunk[65536];
        while (true) {
            pollfd fds[3] = {{in_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}, {stop[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[2].revents != 0) return;
            if (fds[1].revents != 0) {
                end_input(true);
                return;
            }
            if (fds[0].revents == 0) continue;
            const ssize_t n = ::read(in_fd, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                if (!quit_read) lines.finish(on_line);  // a last line without its newline still counts
                break;
            }
            // After `quit` the input is still read, and let go, so that its end (App gone) is seen
            // while a command before the quit is still being handled.
            if (quit_read) continue;
            if (!lines.feed(std::string_view(chunk, static_cast<std::size_t>(n)), on_line) && !quit_read) return;
        }
        end_input(false);
    });

    while (!quit_requested_ && !output_failed_) {
        Incoming line;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return !waiting.empty() || input_ended || output_failed_; });
            if (waiting.empty() || output_failed_) break;
            line = std::move(waiting.front());
            waiting.pop_front();
            held -= line.cost;
            busy = line.counted;
            if (busy) --commands;
        }
        changed.notify_all();
        Json command;
        if (line.kind == Incoming::Kind::command) {
            try {
                command = base::parse_json(line.text);
            } catch (const std::exception&) {
                line.kind = Incoming::Kind::not_json;  // read as an object once: never so
            }
            std::string().swap(line.text);
        }
        if (line.kind == Incoming::Kind::overlong)
            emit(make_event(protocol::event::error, {{field::message, fmt::format("line longer than {} MiB, dropped",
                                                                                  protocol::max_line_bytes >> 20)}}));
        else if (line.kind == Incoming::Kind::not_json)
            emit(make_event(protocol::event::error, {{field::message, "line is not JSON"}}));
        else
            answer(command, line.bytes_replaced);
        std::lock_guard lock(mutex);
        busy = false;
    }
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(stop[1], &byte, 1);
    reader.join();
    close_fd(stop[0]);
    close_fd(stop[1]);
    shutdown();
    return 0;
}

void run_agent_mode(const std::function<void(Agent&)>& configure) {
    std::fflush(stdout);
    const int protocol = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (protocol < 0) throw base::Error(fmt::format("cannot keep the agent's output: {}", std::strerror(errno)));
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        const int err = errno;
        ::close(protocol);
        throw base::Error(fmt::format("cannot point standard output at standard error: {}", std::strerror(err)));
    }
    // Stray prints now land on standard error; line buffering shows them in App's log as they
    // happen rather than at exit.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // A reader that went away must end the conversation through a failed write, not kill the
    // process before the watches are stopped.
    std::signal(SIGPIPE, SIG_IGN);

    // Never destroyed: background threads may still use it when the process ends below.
    // App gone while a command is still being handled: the watches are stopped and the process
    // ends without waiting for the command (its work is background work then).
    Agent* agent = nullptr;
    const auto hang_up = [&agent] {
        agent->shutdown();
        std::fflush(nullptr);
        ::_exit(0);
    };
    agent = new Agent({.out = fd_writer(protocol), .out_fd = protocol, .on_hangup = hang_up});
    if (configure) configure(*agent);
    const int code = agent->run(STDIN_FILENO);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace qz::agent
