/*
 * Processes one shoot day on this machine when the agent gets the command, and reports on it
 * during and after the run. local_run checks the command, builds a shared record with its node
 * settings, and starts a thread in which run() calls the pipeline while fd 1 is captured. Progress
 * comes back through the settings' callback; log lines tagged with the day come back through the
 * tap, which scrubs them into the record. mutex_ guards the record, while a second mutex guards
 * the queue that a lazily started sender thread empties. install() must run before commands
 * arrive, and local_notify can later use the report path a finished run left in the record.
 */
#include "qz_core/agent_local.hpp"

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/paths.hpp"
#include "base/text_decode.hpp"
#include "base/utf8.hpp"
#include "protocol/agent_protocol.hpp"
#include "qz_dailies_node/pipeline/day_pipeline.hpp"
#include "qz_dailies_node/pipeline/local.hpp"
#include "qz_dailies_node/pipeline/reports.hpp"
#include "qz_dailies_node/pipeline/status.hpp"
#include "qz_uploader/version.hpp"
#include "varnex/varnex.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <latch>
#include <regex>
#include <system_error>

namespace qz::agent {
namespace fs = std::filesystem;
using node::settings::NodeConfig;
namespace field = protocol::field;

namespace {

namespace summary_names = protocol::local_summary;
// run_summary walks this list and not the report, so a phase that is not named here never reaches
// the summary.
constexpr std::array<std::string_view, 6> SUMMARY_PHASES = {summary_names::resolve,  summary_names::drive,
                                                            summary_names::vistello, summary_names::camera_report,
                                                            summary_names::reports,  summary_names::sound};
// Members of a phase outside this list are dropped, which bounds what local_done and the record
// carry.
constexpr std::array<std::string_view, 8> SUMMARY_KEYS = {
    summary_names::files,   summary_names::bytes,       summary_names::assets, summary_names::failed,
    summary_names::seconds, summary_names::folder_path, summary_names::jobs,   summary_names::mode};

// Only null, "", [] and {} count as empty. A number or boolean is non-empty even when it is 0 or
// false.
bool non_empty(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_object() || value.is_array() || value.is_string()) return !value.empty();
    return true;
}

using base::list_or_empty;
using base::member_or_null;
using base::truthy;

// localtime_r fills the caller's own tm, where localtime would share one static buffer between
// threads. Five past nine and seven seconds gives "09:05:07".
std::string local_clock_text() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Takes the descriptor by reference and leaves -1 in it, so a second call does nothing and cannot
// close a number that has since been reused.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// C++ streams and C stdio may each hold unwritten text. Both are emptied before fd 1 changes
// target, or that text would come out on the wrong side of the switch.
void flush_stdout() {
    std::cout.flush();
    std::fflush(stdout);
}

}  // namespace

// ---- scrubbing and summaries ----

std::string scrub_secrets(std::string_view line, const std::vector<std::string>& secrets) {
    std::string out(line);
    for (const auto& secret : secrets) {
        // An empty string matches at every position, so the loop below would insert markers
        // without end.
        if (secret.empty()) continue;
        // The search resumes behind the inserted marker. A secret that is itself part of the
        // marker, such as "red", would otherwise be found again inside it forever.
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + REDACTED.size()))
            out.replace(at, secret.size(), REDACTED);
    }
    // The literal secrets go first because a cut through the middle of one would leave a piece
    // that no longer matches. The patterns then run on the bounded text.
    out = base::cut_code_points(out, SCRUB_MAX_CHARS);
    // Compiled once, on the first call; initialization of a local static is thread-safe. Most
    // rules put the captured prefix back through $1, so the line still shows what kind of value
    // stood there: "token=abc123" becomes "token=[redacted]". The access key id rule has no prefix
    // to keep and is the one that is case sensitive.
    static const std::vector<std::pair<std::regex, std::string>> rules = [] {
        const auto icase = std::regex::ECMAScript | std::regex::icase;
        const std::string r(REDACTED);
        return std::vector<std::pair<std::regex, std::string>>{
            // An address keeps its path; its query (signatures, tokens) goes.
            {std::regex(R"(([a-z][a-z0-9+.-]*://[^\s?#"'<>]*)\?[^\s"'<>]*)", icase), "$1?" + r},
            {std::regex(R"((bearer\s+)[A-Za-z0-9._~+/=-]+)", icase), "$1" + r},
            {std::regex(R"((authorization["']?\s*[:=]\s*["']?)[^"',\r\n]+)", icase), "$1" + r},
            // Storage keys: access key ids and key=value or "key": "value" secrets.
            {std::regex(R"(\b(AKIA|ASIA)[A-Z0-9]{16}\b)"), r},
            {std::regex(R"(((?:secret[_-]?access[_-]?key|secretaccesskey|session[_-]?token|sessiontoken|)"
                        R"(access[_-]?token|refresh[_-]?token|token|password|secret|x-amz-security-token|)"
                        R"(x-amz-signature|signature)["']?\s*[:=]\s*["']?)[^\s"',&}]+)",
                        icase),
             "$1" + r},
        };
    }();
    // Each rule works on the output of the one before. "authorization: Bearer abc" first becomes
    // "authorization: Bearer [redacted]", then the authorization rule takes the rest of the value
    // and leaves "authorization: [redacted]".
    for (const auto& [pattern, replacement] : rules) out = std::regex_replace(out, pattern, replacement);
    return out;
}

Json run_summary(const node::reports::DayReport& report) {
    Json summary = Json::object();
    for (const std::string_view name : SUMMARY_PHASES) {
        const Json& phase = report.phase(name);
        if (!non_empty(phase)) continue;
        // A phase that is not empty but is no object either still gets an entry, as {}. An object
        // keeps only the listed keys: {"files": 3, "clips": 9} becomes {"files": 3}.
        Json kept = Json::object();
        if (phase.is_object())
            for (const std::string_view key : SUMMARY_KEYS)
                if (const auto it = phase.find(std::string(key)); it != phase.end()) kept[std::string(key)] = *it;
        summary[std::string(name)] = std::move(kept);
    }
    return summary;
}

// ---- capture of standard output ----

StdoutCapture::StdoutCapture(std::function<void(std::string_view)> line) : line_(std::move(line)) {
    // Both pipes are made before fd 1 is touched, so an early failure has nothing to put back. The
    // destructor does not run when a constructor throws, so each failure branch closes by hand
    // what was opened up to then.
    int pipe_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw base::Error(fmt::format("cannot capture the output: {}", std::strerror(errno)));
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Saved first because the close calls below may overwrite errno before the message is
        // built.
        const int err = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw base::Error(fmt::format("cannot capture the output: {}", std::strerror(err)));
    }
    // Text buffered before the capture belongs to the old standard output; left in the buffers, it
    // would arrive later as a captured line.
    flush_stdout();
    // Asks for the lowest free descriptor from 3 up, so the saved copy cannot settle in a standard
    // slot (0, 1 or 2) that happens to be closed.
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    // dup2 leaves close-on-exec off on the new fd 1, so child processes inherit the pipe as their
    // standard output, while the original pipe ends stay close-on-exec and do not leak into them.
    if (saved_ < 0 || ::dup2(pipe_fds[1], STDOUT_FILENO) < 0) {
        const int err = errno;
        close_fd(saved_);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        close_fd(wake_[0]);
        close_fd(wake_[1]);
        throw base::Error(fmt::format("cannot capture the output: {}", std::strerror(err)));
    }
    ::close(pipe_fds[1]);
    // The read end becomes non-blocking so that a read finding nothing returns at once and
    // read_loop keeps watching the wake pipe. The write end stays blocking: a writer that fills
    // the pipe waits for the reader and loses nothing.
    read_ = pipe_fds[0];
    ::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) | O_NONBLOCK);
    // Started last, since read_loop uses read_ and wake_ from its first pass.
    reader_ = std::jthread([this] { read_loop(); });
}

// The order matters: flush while fd 1 is still the pipe, so buffered prints are captured; put fd 1
// back; then wake the reader and join it, which lets it drain what is left.
StdoutCapture::~StdoutCapture() {
    flush_stdout();
    ::dup2(saved_, STDOUT_FILENO);
    close_fd(saved_);
    // End of file alone cannot be relied on to stop the reader, because a child that is still
    // running may hold the write end open. The byte ends the loop in that case too.
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(wake_[1], &byte, 1);
    if (reader_.joinable()) reader_.join();
    // Only after the join: the reader polls these descriptors, and a number closed earlier could
    // be reused by another open in the process.
    close_fd(read_);
    close_fd(wake_[0]);
    close_fd(wake_[1]);
}

void StdoutCapture::read_loop() {
    ::pthread_setname_np(::pthread_self(), "qz-capture");
    // Holds the text after the last newline until the rest of the line arrives or the pipe runs
    // dry.
    std::string pending;
    // Runs the callback on the reader thread. Trailing white space goes, a carriage return
    // included, so "clip 3 \r" is handed over as "clip 3"; blank lines are dropped. The cast is
    // needed because isspace is undefined for negative char values.
    const auto deliver = [this](std::string_view text) {
        std::string line(text);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        if (base::trim(line).empty()) return;
        // An exception leaving a thread's function would end the process through std::terminate,
        // so a failing callback costs only its own line.
        try {
            line_(line);
        } catch (...) {
        }
    };
    // Lines may be split across reads. With "ab" pending, the chunk "c\nde\nf" delivers "abc" and
    // "de" and keeps "f".
    const auto take = [&](std::string_view chunk) {
        pending.append(chunk);
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            deliver(std::string_view(pending).substr(start, nl - start));
        // Erased once after the loop, since the views given to deliver point into pending.
        pending.erase(0, start);
    };
    char buffer[8192];
    bool ending = false;
    // Each pass that reads something goes straight to another. Only a pass that finds the pipe
    // empty flushes the partial line and may leave, so text written before the wake byte is still
    // delivered.
    for (;;) {
        pollfd fds[2] = {{read_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // A partial line left once the pipe is drained was flushed as it stands.
        const int wait = ending || !pending.empty() ? 0 : -1;
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR) continue;
        // The wake byte is never read, so its pipe stays ready; ending is not reset either, and
        // later polls no longer wait.
        if (fds[1].revents != 0) ending = true;
        bool got = false;
        // POLLHUP counts as readable: once the last writer has closed an empty pipe, poll may
        // report only that, and the read then returns 0, which ends the loop.
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            const ssize_t n = ::read(read_, buffer, sizeof buffer);
            if (n > 0) {
                take(std::string_view(buffer, static_cast<std::size_t>(n)));
                got = true;
            } else if (n == 0) {
                ending = true;
            }
        }
        if (got) continue;
        if (!pending.empty()) {
            deliver(pending);
            pending.clear();
        }
        // A poll failure other than EINTR ends the loop too, as it would otherwise spin.
        if (ending || ready < 0) break;
    }
}

// ---- the record ----

struct LocalRuns::Record {
    std::string day;
    std::string offload;
    std::vector<std::string> offloads;
    bool resume = false;
    bool running = true;
    // Null while the run lasts, then true or false.
    Json ok = nullptr;
    // The latest progress data, replaced whole at each callback and not merged.
    Json progress = Json::object();
    double started_at = 0;
    // Set under the same lock that clears running; it decides whether as_json shows the outcome
    // fields.
    bool finished = false;
    Json errors = Json::array();
    Json summary = Json::object();
    bool held = false;
    Json problems = Json::array();
    Json review = nullptr;
    // Stays empty when the run ended with an exception; local_notify then depends on the path in
    // its command.
    std::string report_path;
    // Oldest line first; the tap appends at the back and drops from the front.
    std::deque<std::string> support_log;

    // Fixed at the start.
    std::shared_ptr<NodeConfig> cfg;
    std::string project;
    std::string server;
    // The fallback for token(). It is also still scrubbed from log lines after set_token has put
    // another token in the settings.
    std::string command_token;
    std::string run_id;
    std::string mode;
    bool quiet = false;
    std::string version;
    std::string host;
    fs::path work;

    // The caller holds mutex_, as record() does.
    Json as_json() const {
        Json out{{field::day, day},           {field::offload, offload},      {field::offloads, offloads},
                 {field::resume, resume},     {field::running, running},      {field::ok, ok},
                 {field::progress, progress}, {field::started_at, started_at}};
        // During a run these keys are absent, not null, so a reader can tell "not known yet" from
        // an empty result.
        if (finished) {
            out[field::errors] = errors;
            out[field::summary] = summary;
            out[field::held] = held;
            out[field::problems] = problems;
            out[field::review] = review;
            out[field::report_path] = report_path;
        }
        out[field::support_log] = Json(std::vector<std::string>(support_log.begin(), support_log.end()));
        return out;
    }
    // The settings' token comes first because set_token writes there. cfg must be set, which holds
    // for any record that has been published in record_.
    std::string token() const { return cfg->token.get().value_or(command_token); }
    Json log_copy() const { return Json(std::vector<std::string>(support_log.begin(), support_log.end())); }
};

// Keeps a reference to the agent, which must therefore outlive this object.
LocalRuns::LocalRuns(Agent& agent, LocalOptions options) : agent_(agent), options_(std::move(options)) {}

// The run is joined first because its last step queues a support report and may even start the
// sender thread. Nothing here interrupts the pipeline, so destruction waits for a run in progress
// to end by itself.
LocalRuns::~LocalRuns() {
    if (run_thread_.joinable()) run_thread_.join();
    support_thread_.request_stop();
    support_cv_.notify_all();
    if (support_thread_.joinable()) support_thread_.join();
}

// The handlers and the tap capture this, so the agent must not call them once this object is gone.
void LocalRuns::install() {
    agent_.add_command(std::string(protocol::cmd::local_run), [this](const Command& c) { return local_run(c); });
    agent_.add_command(std::string(protocol::cmd::local_probe), [this](const Command& c) { return local_probe(c); });
    agent_.add_command(std::string(protocol::cmd::local_status), [this](const Command& c) { return local_status(c); });
    agent_.add_command(std::string(protocol::cmd::local_notify), [this](const Command& c) { return local_notify(c); });
    agent_.add_log_tap(
        [this](std::string_view message, const std::optional<std::string>& watch) { tap(message, watch); });
}

// Keeps only messages tagged with the current record's day. It takes mutex_, which is not
// recursive, so nothing may log through the agent while holding that lock.
void LocalRuns::tap(std::string_view message, const std::optional<std::string>& watch) {
    if (!watch) return;
    std::lock_guard lock(mutex_);
    if (!record_ || record_->day != *watch) return;
    // After set_token the two can differ, and lines may still mention the earlier one.
    const std::vector<std::string> secrets = {record_->token(), record_->command_token};
    const std::string stamp = local_clock_text();
    std::vector<std::string> lines = base::split_lines(std::string(message));
    // A message that splits into no lines still leaves one stamped entry.
    if (lines.empty()) lines.emplace_back();
    for (const auto& line : lines) {
        // Scrubbing comes before the cut, so the length limit cannot split a secret and hide it
        // from the patterns. The stamp and two spaces take 10 of the 300 code points, which leaves
        // 290 for the text.
        record_->support_log.push_back(
            base::cut_code_points(stamp + "  " + scrub_secrets(base::sanitize_utf8(line), secrets), SUPPORT_LINE_MAX));
        while (record_->support_log.size() > SUPPORT_LOG_LINES) record_->support_log.pop_front();
    }
}

// The answer may be out of date as soon as the lock is released. local_run can still build on
// false, because only the command thread starts runs.
bool LocalRuns::running() const {
    std::lock_guard lock(mutex_);
    return record_ && record_->running;
}

// Copies everything under the lock, so the view stays valid while the tap goes on changing the
// log.
std::optional<LocalRuns::RunView> LocalRuns::run_view() const {
    std::lock_guard lock(mutex_);
    if (!record_) return std::nullopt;
    return RunView{record_->server, record_->token(), {record_->support_log.begin(), record_->support_log.end()}};
}

std::optional<Json> LocalRuns::record() const {
    std::lock_guard lock(mutex_);
    if (!record_) return std::nullopt;
    return record_->as_json();
}

// Writes into the settings object the running pipeline was given, not only into the record. Before
// the first run the token is dropped, and a new run starts with its command's token.
void LocalRuns::set_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    if (record_) record_->cfg->token.set(token);
}

// Reads only fields fixed at the start, so local_run may call it without the lock.
Json LocalRuns::common_fields(const Record& record, std::string_view event) {
    return Json{{"run_id", record.run_id}, {"mode", record.mode},       {"quiet", record.quiet},
                {"host", record.host},     {"version", record.version}, {"event", std::string(event)}};
}

// The checks throw before any state changes, so a refused command leaves the previous record
// readable. After them the order is: join the old thread, build the record and settings, publish
// the record, queue the "start" report, start the thread, emit local_started, release the run.
Json LocalRuns::local_run(const Command& cmd) {
    const std::vector<std::string> offloads = cmd.offloads();
    const ServerFields s = cmd.server_fields();
    // Gathered so that one error names everything absent, for example "missing: token, day".
    std::vector<std::string> missing;
    if (offloads.empty()) missing.emplace_back(field::offload);
    if (s.server.empty()) missing.emplace_back(field::server);
    if (s.token.empty()) missing.emplace_back(field::token);
    if (s.project.empty()) missing.emplace_back(field::project);
    if (s.day.empty()) missing.emplace_back(field::day);
    if (!missing.empty()) throw base::Error(fmt::format("missing: {}", fmt::join(missing, ", ")));
    // Must come before the join further down, which would otherwise block the command thread for
    // the whole length of the current run.
    if (running()) throw base::Error("a local run is already in progress");
    // Project and day become directory names under the work folder and parts of the support
    // address, so they are checked before either is built.
    if (!base::is_safe_segment(s.project)) throw base::Error(fmt::format("proyecto no válido: '{}'", s.project));
    if (!base::is_safe_segment(s.day)) throw base::Error(fmt::format("jornada no válida: '{}'", s.day));
    // The agent's own mode wins; the one in the options is used only when the agent has none.
    LocalMode local_mode = agent_.local_mode() ? agent_.local_mode() : options_.local_mode;
    if (!local_mode)
        throw base::Error("local mode is not available in this build (the local pipeline is not linked in)");

    const fs::path work = cmd.work_dir();
    // A mode outside the set renders as "auto" does.
    const node::settings::ResolveMode resolve = node::settings::resolve_mode_named(cmd.text(field::resolve, "auto"))
                                                    .value_or(node::settings::ResolveMode::automatic);
    node::local::check_start(resolve, {.resolve_open = true});
    // The finished run's thread may still be sending its last support event: wait for it.
    if (run_thread_.joinable()) run_thread_.join();

    const bool size_only = cmd.flag(field::size_only);
    const bool resume = cmd.flag(field::resume);
    // One flag sets two things: the record's quiet is its inverse, and the settings'
    // report_to_varnex is the flag itself.
    const bool notify = cmd.flag_unless_false(field::notify);
    auto record = std::make_shared<Record>();
    record->day = s.day;
    // Events and status name the first folder here, while the pipeline gets all of them.
    record->offload = offloads.front();
    record->offloads = offloads;
    record->resume = resume;
    record->started_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    record->project = s.project;
    record->server = s.server;
    record->command_token = s.token;
    record->work = work;
    record->mode = cmd.text(field::mode, resume ? "resume" : "process");
    record->quiet = !notify;
    const auto app_version = cmd.text_if_set(field::app_version);
    record->version = app_version.value_or(std::string(uploader::VERSION));
    record->host = base::host_name();
    // The day and whole seconds since the epoch: DAY05 started at 1700000000.9 gives
    // "DAY05-1700000000". The start and end reports share it, which ties them together.
    record->run_id = fmt::format("{}-{}", s.day, static_cast<long long>(std::floor(record->started_at)));

    auto cfg = std::make_shared<NodeConfig>(NodeConfig{.project_id = s.project,
                                                       .day = s.day,
                                                       .recipe_path = std::nullopt,
                                                       .work_dir = work.string(),
                                                       .server = s.server});
    cfg->token.set(s.token);
    cfg->app_version = app_version;
    cfg->project_name = cmd.text_if_set(field::name);
    cfg->resolve_mode = resolve;
    // The fields assigned after this call hold the command's values, whatever make_local_day put
    // in them.
    node::local::make_local_day(*cfg);
    cfg->force = cmd.flag(field::force);
    // size_only changes the default from "full" to "trust"; a verify_mode given in the command
    // replaces either default.
    cfg->verify_mode =
        node::settings::verify_mode_of(cmd.text(field::verify_mode, size_only ? "trust" : "full"), size_only);
    cfg->resume = resume;
    cfg->report_to_varnex = notify;
    cfg->sync_rules = cmd.object(field::sync_rules);
    cfg->scene_picks = cmd.object(field::scene_picks);
    cfg->deliver_drive = cmd.flag_or(field::drive, true);
    cfg->deliver_vistello = cmd.flag_or(field::vistello, true);
    const std::string day = s.day;
    // The record owns the settings and the settings own this callback, so a shared pointer to the
    // record here would form a cycle that is never freed.
    cfg->on_progress = [this, weak = std::weak_ptr<Record>(record), day](const Json& data) {
        if (auto r = weak.lock()) {
            std::lock_guard lock(mutex_);
            r->progress = data;
        }
        // Built and emitted after the lock is released. The data's own "day" is skipped so it
        // cannot replace the run's, and data that is not an object gives an event with the day
        // alone.
        Json event = make_event(protocol::event::local_progress, {{field::day, day}});
        if (data.is_object())
            for (const auto& [key, value] : data.items())
                if (key != "day") event[key] = value;
        agent_.emit(event);
    };
    // Set before the record is published below: from then on tap and run_view may call token(),
    // which dereferences cfg.
    record->cfg = cfg;
    {
        std::lock_guard lock(mutex_);
        record_ = record;
    }

    Json start = common_fields(*record, "start");
    start["review"] = cmd.object(field::review).value_or(Json(nullptr));
    // Sent before the thread exists, so the "start" report goes ahead of the "end" report.
    send_support(*record, std::move(start));

    std::vector<fs::path> folders(offloads.begin(), offloads.end());
    // The run waits for its local_started, so a day that fails at once never says local_done first.
    auto started = std::make_shared<std::latch>(1);
    run_thread_ = std::jthread([this, record, started, mode = std::move(local_mode), folders = std::move(folders),
                                note = cmd.text_if_set(field::note)] {
        ::pthread_setname_np(::pthread_self(), LOCAL_THREAD_NAME);
        started->wait();
        run(record, mode, folders, note);
    });
    agent_.emit(make_event(protocol::event::local_started, {{field::day, day}, {field::offload, record->offload}}));
    started->count_down();
    // The reply only says that the run was accepted; its outcome arrives with local_done.
    return Json{{field::day, day}};
}

// Body of the run thread. An exception from the mode becomes a failed outcome with one error and
// an empty summary; a returned result may still be not ok, but carries its report. Either way the
// record is completed first, then local_done goes out, then the "end" report.
void LocalRuns::run(std::shared_ptr<Record> record, LocalMode mode, std::vector<fs::path> offloads,
                    std::optional<std::string> note) {
    const std::string day = record->day;
    node::reports::LocalResult result;
    std::optional<std::string> failure;
    try {
        // Inside the try for two reasons: a capture that cannot be set up counts as a failed run,
        // and leaving the block joins the reader, so every printed line is logged before
        // local_done.
        StdoutCapture capture([this, day](std::string_view line) { agent_.emit_log(line, day); });
        node::day_pipeline::DayRunArgs args;
        // Uses the same day as the captured prints, so the tap accepts both.
        args.log = agent_.log_sink(day);
        result = mode(*record->cfg, offloads, note, args);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unexpected failure";
    }

    Json done;
    Json end;
    if (failure) {
        {
            // Outcome and flags change under one lock, so local_status cannot show a finished run
            // without its errors.
            std::lock_guard lock(mutex_);
            record->running = false;
            record->finished = true;
            record->ok = false;
            record->errors = Json::array({*failure});
            end = common_fields(*record, "end");
        }
        done = make_event(protocol::event::local_done, {{field::day, day},
                                                        {field::ok, false},
                                                        {field::errors, Json::array({*failure})},
                                                        {field::summary, Json::object()}});
        end["ok"] = false;
        end["errors"] = Json::array({*failure});
    } else {
        // A run that ended before the day pipeline has only its outcome and errors.
        const node::reports::DayReport report = result.report.value_or(node::reports::DayReport{});
        // Worked out before the lock is taken, which then covers only the assignments.
        const bool ok = result.ok();
        const Json errors = result.errors();
        const Json summary = run_summary(report);
        const bool held = report.is_held();
        const Json problems = report.review_problems();
        const Json server_review = report.review_reply();
        // Set whether or not the file exists; local_notify checks for it before use.
        const fs::path report_path = record->work / report.project / day / node::reports::DAY_REPORT_FILE;
        {
            std::lock_guard lock(mutex_);
            record->running = false;
            record->finished = true;
            record->ok = ok;
            record->errors = errors;
            record->summary = summary;
            record->held = held;
            record->problems = problems;
            record->review = server_review;
            record->report_path = report_path.lexically_normal().string();
            end = common_fields(*record, "end");
        }
        done = make_event(protocol::event::local_done, {{field::day, day},
                                                        {field::ok, ok},
                                                        {field::errors, errors},
                                                        {field::summary, summary},
                                                        {field::held, held},
                                                        {field::problems, problems},
                                                        {field::review, server_review}});
        // Read from the report and not from the summary, because "clips" and "skipped" are not
        // among SUMMARY_KEYS.
        const Json& resolve = report.phase("resolve");
        const Json& drive = report.phase("drive");
        const Json& vistello = report.phase("vistello");
        const Json& drive_failed = member_or_null(drive, "failed");
        end["ok"] = ok;
        end["held"] = held;
        // Null, not 0, when the report holds no total.
        end["seconds"] = report.total_seconds ? Json(*report.total_seconds) : Json(nullptr);
        end["problems"] = problems;
        end["errors"] = errors;
        end["review"] = server_review;
        // Flat counts, unlike the per-phase summary in local_done. drive_failed is the length of
        // the list, so two failed entries give 2, and anything but a list gives 0.
        end["summary"] = Json{{"clips", member_or_null(resolve, "clips")},
                              {"drive", member_or_null(drive, "files")},
                              {"drive_failed", drive_failed.is_array() ? drive_failed.size() : std::size_t(0)},
                              {"vistello", member_or_null(vistello, "assets")},
                              {"vistello_skipped", member_or_null(vistello, "skipped")}};
    }
    agent_.emit(done);
    {
        // Copied as late as possible, so lines tapped while local_done went out are included.
        std::lock_guard lock(mutex_);
        end["log"] = record->log_copy();
    }
    send_support(*record, std::move(end));
}

// ---- support reports ----

void LocalRuns::send_support(const Record& record, Json event) {
    // A sender supplied by the agent replaces the queue and the HTTP post altogether. It runs on
    // the calling thread, and its exceptions are swallowed so they cannot fail the run or the
    // command.
    if (const SupportSender& sender = agent_.support_sender()) {
        try {
            sender(event);
        } catch (...) {
        }
        return;
    }
    // Trailing slashes go because the address format below adds its own.
    std::string server = record.server;
    while (!server.empty() && server.back() == '/') server.pop_back();
    // Both were checked as safe segments when the run was accepted; encoded for the address.
    Outgoing out;
    // If the address cannot be built, the report is dropped quietly. The token is read now, so a
    // later set_token does not alter a report already queued.
    try {
        out = Outgoing{.url = fmt::format("{}/projects/{}/nimbara/days/{}/support", server,
                                          varnex::route_segment(record.project, "project id"),
                                          varnex::route_segment(record.day, "day")),
                       .token = record.token(),
                       .event = std::move(event)};
    } catch (const std::exception&) {
        return;
    }
    {
        // Both the command thread and the run thread come here; testing and starting the sender
        // under the queue's lock keeps them from starting two.
        std::lock_guard lock(support_mutex_);
        support_queue_.push_back(std::move(out));
        if (!support_thread_.joinable())
            support_thread_ = std::jthread([this](std::stop_token stop) {
                ::pthread_setname_np(::pthread_self(), SUPPORT_THREAD_NAME);
                support_loop(stop);
            });
    }
    support_cv_.notify_all();
}

void LocalRuns::support_loop(std::stop_token stop) {
    // Chosen once for the life of the thread.
    const auto transport = options_.transport ? options_.transport : http::default_transport();
    for (;;) {
        Outgoing next;
        {
            std::unique_lock lock(support_mutex_);
            // Reports already queued still go out when the owner ends.
            support_cv_.wait(lock, stop, [this] { return !support_queue_.empty(); });
            // The wait returns with an empty queue only after a stop request, so this is the
            // loop's one way out.
            if (support_queue_.empty()) return;
            // Moved out under the lock and sent without it, so a slow server does not hold up
            // callers adding reports. Each report is tried once and not queued again.
            next = std::move(support_queue_.front());
            support_queue_.pop_front();
        }
        try {
            http::Request request =
                varnex::json_request("POST", next.url, next.event, next.token, {.timeout = SUPPORT_TIMEOUT});
            request.max_body = 64 << 10;  // the answer is not read
            (void)transport->send(request);
        } catch (...) {
            // Support reports are best effort: a server that cannot take one is not the run's problem.
        }
    }
}

// ---- probe, status, notify ----

Json LocalRuns::local_probe(const Command& cmd) {
    // Does not use the record or its lock, so it can answer while a run is in progress.
    return Json{{field::runs, node::local::probe_runs(cmd.work_dir(), cmd.text(field::project))}};
}

Json LocalRuns::local_status(const Command&) {
    // Null before the first run; afterwards the last record stays available until another run
    // replaces it.
    const auto r = record();
    return Json{{field::local, r ? *r : Json(nullptr)}};
}

// Confirms a delivery in three steps: find the report file, post it without its held mark, and
// rewrite the file if the server accepts. The record's own path is preferred, and the command's
// path is the fallback.
Json LocalRuns::local_notify(const Command& cmd) {
    const ServerFields s = cmd.server_fields();
    std::optional<fs::path> path;
    {
        std::lock_guard lock(mutex_);
        // The finished run's report confirms only its own project and day.
        if (record_ && record_->finished && !record_->report_path.empty() && record_->project == s.project &&
            record_->day == s.day)
            path = record_->report_path;
    }
    // With an error code the check returns false for an unreadable or missing path instead of
    // throwing a filesystem error.
    std::error_code ec;
    // A report deleted since the run clears the path, so the one in the command still gets its
    // chance.
    if (path && !fs::is_regular_file(*path, ec)) path.reset();
    if (!path) {
        if (const auto given = cmd.path_if_set(field::report_path)) {
            const fs::path p = base::expand_user(*given);
            // The file found here may be rewritten below, so only one bearing the report's file
            // name is accepted.
            if (p.filename() != node::reports::DAY_REPORT_FILE)
                throw base::Error(
                    fmt::format("not a delivery report ({}): {}", node::reports::DAY_REPORT_FILE, *given));
            path = p;
        }
    }
    // Checks the command's path as well, which has only been tested by name so far.
    if (!path || !fs::is_regular_file(*path, ec)) throw base::Error("no delivery report to confirm");

    Json read;
    try {
        read = base::read_json_file(*path);
    } catch (const std::exception& e) {
        throw base::Error(fmt::format("cannot read the delivery report {}: {}", path->string(), e.what()));
    }
    if (!read.is_object())
        throw base::Error(fmt::format("cannot read the delivery report {}: not a JSON object", path->string()));
    // Confirmed, the delivery is no longer held.
    node::reports::DayReport report = node::reports::DayReport::from_json(read);
    report.held.reset();

    // Built from the command and not from the record, so a report left by an earlier process can
    // be confirmed too.
    NodeConfig cfg{
        .project_id = s.project, .day = s.day, .recipe_path = std::nullopt, .work_dir = cmd.work_dir().string()};
    if (!s.server.empty()) cfg.server = s.server;
    if (!s.token.empty()) cfg.token.set(s.token);
    cfg.report_to_varnex = true;
    // The same JSON is posted and then saved, so the file matches what the server accepted.
    const Json confirmed = report.to_json();
    const bool accepted =
        node::status::post_node_status(cfg, s.day, "done", confirmed, std::nullopt, options_.transport).accepted();
    // Written only after acceptance. On a refusal the file keeps its held mark, the reply says
    // notified false, and the command can be repeated.
    if (accepted) base::write_json_atomic(*path, confirmed, {.indent = 2});
    return Json{{field::notified, accepted}};
}

}  // namespace qz::agent
