/*
 * Serves the agent's start, stop, scan, status, close_day and set_token commands, and uploads what
 * appears in the watched day folders on one background thread. A start is checked, built into a
 * Watch with its own state store, uploader and report pipelines, put in the shared table and
 * picked up by the loop. Each pass of the loop copies the active watches out under the mutex, then
 * works without it: unsent reports first, then a walk of the folders, then cards, then loose
 * materials. Commands and loop share the table, the phase and the stop source under that mutex,
 * while a watch's active flag lets a stop reach work already queued. Upload progress runs from the
 * uploader's callbacks through a Meter to the agent's events.
 */
#include "qz_core/agent_queue.hpp"
#include "protocol/agent_protocol.hpp"
#include "qz_core/watch_factory.hpp"

#include "base/error.hpp"
#include "base/paths.hpp"
#include "qz_uploader/card_pipeline.hpp"
#include "qz_uploader/report.hpp"
#include "qz_uploader/scan.hpp"
#include "qz_uploader/throttle.hpp"
#include "qz_uploader/watch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <pthread.h>
#include <algorithm>
#include <cmath>
#include <system_error>

namespace qz::agent {
using namespace qz::uploader;
namespace field = protocol::field;
namespace card_status = protocol::card_status;
namespace file_status = protocol::file_status;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr std::string_view NO_SESSION =
    "closing the day requires a watch with a Varnex session (server, token, project, day)";

// An empty string stays a string here; an absent one becomes JSON null, so the key is still
// present in the message.
Json text_or_null(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

using base::member_or_null;

// Stands for a storage client that could not be made, so the report is still written and kept
// for a later pass instead of being lost with the client.
class UnavailableStorage final : public s3::Client {
public:
    // The text is held by value because the storage calls throw it later, when the exception it
    // came from is gone.
    explicit UnavailableStorage(std::string why) : why_(std::move(why)) {}
    s3::PutObjectResult put_object(const s3::PutObjectRequest&) override { fail(); }
    s3::CreateMultipartUploadResult create_multipart_upload(const s3::CreateMultipartUploadRequest&) override {
        fail();
    }
    s3::UploadPartResult upload_part(const s3::UploadPartRequest&) override { fail(); }
    s3::ListPartsResult list_parts(const s3::ListPartsRequest&) override { fail(); }
    s3::CompleteMultipartUploadResult complete_multipart_upload(const s3::CompleteMultipartUploadRequest&) override {
        fail();
    }
    s3::ListObjectsV2Result list_objects_v2(const s3::ListObjectsV2Request&) override { fail(); }
    s3::GetObjectResult get_object(const s3::GetObjectRequest&) override { fail(); }
    s3::HeadObjectResult head_object(const s3::HeadObjectRequest&) override { fail(); }

private:
    // The noreturn mark is what lets the overrides above end without returning a result.
    [[noreturn]] void fail() const { throw base::Error(why_); }
    std::string why_;
};

// The plain format gives the shortest text that reads back as the same number, so a refusal shows
// 0.5 as "0.5" and not padded with zeros.
std::string seconds_text(double value) {
    return fmt::format("{}", value);
}

// The folder as the comparisons of watches see it: links resolved, no trailing separator.
fs::path resolved_folder(const fs::path& folder) {
    // The error_code form keeps a folder that has vanished from throwing. Such a folder is then
    // compared by its tidied text, with its links unresolved.
    std::error_code ec;
    auto path = fs::canonical(folder, ec);
    return ec ? folder.lexically_normal() : path;
}

void require_folder(std::string_view field, const std::string& folder) {
    // With the error_code form a folder that is missing and one that cannot be examined both come
    // back false, so both get the same refusal.
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw base::Error(fmt::format("{} is not an existing folder: '{}'", field, folder));
}

// Builds one status record in either of two shapes. With only_failed, as used for materials, the
// watch, day and card keys are left out and a mismatch is not listed as a problem. The byte sum
// takes in files of any status: three files of 10, 20 and 30 bytes, the first done and the second
// failed, give files 3, done 1, bytes 60 and one problem.
Json card_entry(const Watch& watch, const std::string& card, state::CardStatus status,
                const std::vector<state::FileState>& files, bool only_failed) {
    using state::FileStatus;
    std::int64_t done = 0;
    std::int64_t bytes = 0;
    Json problems = Json::array();
    for (const auto& f : files) {
        if (f.status == FileStatus::done) ++done;
        bytes += f.size;
        if (f.status == FileStatus::failed || (!only_failed && f.status == FileStatus::mismatch))
            problems.push_back(Json{{field::path, f.rel_path},
                                    {field::status, state::status_text(f.status)},
                                    {field::error, text_or_null(f.error)}});
    }
    Json entry = Json::object();
    if (!only_failed) {
        entry[field::watch] = watch.id;
        entry[field::day] = text_or_null(watch.day);
        entry[field::card] = card;
    }
    entry[field::status] = state::status_text(status);
    entry[field::files] = files.size();
    entry[field::done] = done;
    entry[field::bytes] = bytes;
    entry[field::problems] = std::move(problems);
    return entry;
}

}  // namespace

// ---- Meter ----

Meter::Meter(Agent& agent, std::string watch, std::string card, std::uint64_t manifest_bytes, const base::Clock& clock)
    : agent_(agent),
      watch_(std::move(watch)),
      card_(std::move(card)),
      total_(std::max<std::uint64_t>(1, manifest_bytes * 2)),
      clock_(clock),
      started_(clock.monotonic()) {
    // The total set above is twice the manifest's bytes and at least 1, so 500 bytes give 1000 and
    // an empty manifest still has a total above zero. The rate starts from the same moment with
    // nothing moved.
    rate_.restart(started_, 0);
}

// Restarts the rate from the bytes moved so far, so what moved before this point does not colour
// the upload's speed. The done count is left alone, so the progress does not fall back.
void Meter::sending() {
    std::lock_guard lock(mutex_);
    rate_.restart(clock_.monotonic(), moved_);
}

// These bytes moved just now, so they count both for the progress and for the rate.
void Meter::add(std::uint64_t bytes) {
    count(bytes, true);
}

// These bytes advance the progress but not the moved count. Counting them as moved would show a
// burst of speed that no transfer reached.
void Meter::already(std::uint64_t bytes) {
    count(bytes, false);
}

// Pauses the rate at the current time and leaves the counters as they are; no event goes out.
void Meter::idle() {
    std::lock_guard lock(mutex_);
    rate_.pause(clock_.monotonic());
}

// Counters and event values are settled under the mutex, and the event is sent after it is
// released, so a slow send does not hold up other threads that are counting.
void Meter::count(std::uint64_t bytes, bool now_moved) {
    std::uint64_t done = 0;
    double rate = 0;
    {
        std::lock_guard lock(mutex_);
        // Read before the addition, so one call alone sees the crossing. With a total of 1000, a
        // step from 900 to 1000 counts as reached; the next call starts at 1000 and does not.
        const bool below_total = done_ < total_;
        done_ += bytes;
        if (now_moved) moved_ += bytes;
        const auto now = clock_.monotonic();
        // Every count is noted, so the rate is that of the phase's last seconds however seldom
        // an event goes out: a burst at the start of the upload stops counting once it is that
        // far behind.
        const double recent = rate_.note(now, moved_);
        // The call that reaches the total always says so; past the total (a manifest that
        // understates its sizes) the half-second rule holds again, so it cannot flood App.
        const bool reached = below_total && done_ >= total_;
        // With no event sent yet the first count passes at once. A count held back here is not
        // lost: it is already in done_ and shows in the next event.
        if (last_event_ && now - *last_event_ < duration<double>(PROGRESS_EVERY_SECONDS) && !reached) return;
        last_event_ = now;
        done = done_;
        rate = recent;
    }
    // Threads leave the lock in one order and may get here in another. If one holds 300 and
    // another has already claimed 500, the first sees 500 and drops its event. A failed exchange
    // reloads the sent value, so the comparison is made again before the next try.
    for (auto sent = sent_done_.load();;) {
        if (done < sent) return;
        if (sent_done_.compare_exchange_weak(sent, done)) break;
    }
    agent_.emit(make_event(protocol::event::progress, {{field::watch, watch_},
                                                       {field::card, card_},
                                                       {field::done, done},
                                                       {field::total, total_},
                                                       {field::rate, rate}}));
}

// ---- UploadQueue ----

UploadQueue::UploadQueue(Agent& agent, QueueOptions options)
    : agent_(agent),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::system_clock()),
      sleeper_(options_.sleeper ? *options_.sleeper : base::system_sleeper()) {}

UploadQueue::~UploadQueue() {
    // The zero wait clears the table and signals the stop, but may return while the loop is still
    // in a pass. The join below then waits as long as that takes, because the thread uses this
    // object's members and must end before they are destroyed.
    stop_all(milliseconds(0));
    if (loop_.joinable()) {
        loop_.request_stop();
        loop_.join();
    }
}

// The handlers and the shutdown step capture this queue, so the agent must not call them once the
// queue is destroyed.
void UploadQueue::install() {
    agent_.add_command(std::string(protocol::cmd::start), [this](const Command& cmd) { return start(cmd); });
    agent_.add_command(std::string(protocol::cmd::stop), [this](const Command& cmd) { return stop(cmd); });
    agent_.add_command(std::string(protocol::cmd::scan), [this](const Command& cmd) { return scan(cmd); });
    agent_.add_command(std::string(protocol::cmd::status), [this](const Command& cmd) { return status(cmd); });
    agent_.add_command(std::string(protocol::cmd::close_day), [this](const Command& cmd) { return close_day(cmd); });
    agent_.add_command(std::string(protocol::cmd::set_token), [this](const Command& cmd) { return set_token(cmd); });
    agent_.add_shutdown_step([this] { stop_all(options_.stop_wait); });
}

// The shared pointers in the copy keep a watch alive for the caller even if a stop erases it from
// the table right after the lock is released.
std::vector<std::shared_ptr<Watch>> UploadQueue::watches() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Watch>> out;
    for (const auto& w : table_)
        if (w->active) out.push_back(w);
    return out;
}

// Both conditions are needed. While launch is replacing a loop that has ended, the table may
// already hold an active watch although no loop is serving it yet.
bool UploadQueue::running() const {
    std::lock_guard lock(mutex_);
    return !loop_finished_ && std::any_of(table_.begin(), table_.end(), [](const auto& w) { return w->active.load(); });
}

// Reads and checks a start command without changing the queue; the first bad value throws. The
// result carries what build_watch and launch need, so neither reads the command again.
StartRequest UploadQueue::read_start(const Command& cmd) const {
    StartRequest req;
    req.offload = cmd.required_path(field::offload, "missing offload");
    req.day = cmd.text_if_set(field::day);
    // The id is the watch given, else the day, else a number taken from the table's size: with two
    // watches in the table the next is "w3".
    if (auto given = cmd.text_if_set(field::watch)) {
        req.id = *given;
    } else if (req.day) {
        req.id = *req.day;
    } else {
        std::lock_guard lock(mutex_);
        req.id = fmt::format("w{}", table_.size() + 1);
    }
    {
        // An id is refused only while its watch is active; launch puts the new watch in the place
        // of an inactive one with the same id.
        std::lock_guard lock(mutex_);
        for (const auto& w : table_)
            if (w->id == req.id && w->active)
                throw base::Error(fmt::format("watch '{}' is already running; send stop first", req.id));
    }
    // The command is kept whole as the watch's configuration; set_token later overwrites the token
    // in it.
    req.cfg = cmd.json();
    const auto server = cmd.server_fields();
    req.credentials = CredentialSource{.ticket = cmd.path(field::ticket),
                                       .server = server.server,
                                       .token = server.token,
                                       .project = server.project,
                                       .day = server.day};
    // Either source is enough by itself: a ticket path, or a complete session.
    if (req.credentials.ticket.empty() && !req.credentials.has_session())
        throw base::Error("missing credentials: ticket, or server + token + project + day");

    // Every value is checked before anything is made on disk.
    req.part_size_mib = cmd.integer_between(field::part_size_mib, 64, MIN_PART_SIZE_MIB, MAX_PART_SIZE_MIB);
    // Fewer than one part at a time means one, as the uploader counts it; more than the
    // connection pool holds is refused.
    req.concurrency =
        cmd.integer_between(field::concurrency, 8, MIN_CONCURRENCY, MAX_CONCURRENCY, Command::Below::raised);
    // An absent interval or settle time leaves the request's value empty, and launch then keeps
    // the one already in force. A value that is present but not accepted is refused with the
    // number as it was sent.
    if (const auto interval = cmd.number_if_present(field::interval)) {
        req.interval = watch::poll_interval(*interval);
        if (!req.interval) throw base::Error(watch::interval_refusal(seconds_text(*interval)));
    }
    if (const auto settle = cmd.number_if_present(field::settle)) {
        req.settle = watch::settle_time(*settle);
        if (!req.settle) throw base::Error(watch::settle_refusal(seconds_text(*settle)));
    }

    // A watch on a disk that is not mounted must not create its path on the system disk.
    require_folder(field::offload, req.offload);
    // Without a state folder of its own, the watch keeps its state in the offload folder itself,
    // as build_watch decides.
    req.state_dir = cmd.path_if_set(field::state_dir);
    if (req.state_dir) require_folder(field::state_dir, *req.state_dir);
    // Resolved before comparing, so a link to a watched folder is recognised as that folder.
    const fs::path root = resolved_folder(req.offload);
    {
        std::lock_guard lock(mutex_);
        // Overlap is refused both ways, since two watches would otherwise walk the same files.
        // With /d/day watched, both /d/day/cam and /d are refused, the first as lying inside it
        // and the second as holding it. Watches no longer active do not block a folder.
        for (const auto& w : table_) {
            if (!w->active) continue;
            const fs::path other = resolved_folder(w->offload);
            if (other == root)
                throw base::Error(fmt::format("the folder '{}' is already watched by '{}'", req.offload, w->id));
            if (base::is_within(other, root))
                throw base::Error(fmt::format("the folder '{}' lies inside '{}', watched by '{}'", req.offload,
                                              w->offload.string(), w->id));
            if (base::is_within(root, other))
                throw base::Error(fmt::format("the folder '{}' holds '{}', watched by '{}'", req.offload,
                                              w->offload.string(), w->id));
        }
    }
    req.limits = LimitTexts{.schedule = cmd.text(field::schedule), .limit = cmd.text(field::limit)};
    // Read here too, so a refusal names the field it came from.
    const auto read = [](std::string_view name, const auto& parse) {
        // The error is thrown again as a ValueError whose text starts with the field's name.
        try {
            parse();
        } catch (const base::Error& e) {
            throw base::ValueError(fmt::format("{}: {}", name, e.what()));
        }
    };
    // The parsed values are dropped, since build_watch makes the throttle from the texts. A
    // schedule takes precedence: when one is given, the limit's text is not read here.
    if (!req.limits.schedule.empty())
        read(field::schedule, [&] { uploader::throttle::parse_schedule(req.limits.schedule); });
    else if (!req.limits.limit.empty())
        read(field::limit, [&] { uploader::throttle::parse_rate(req.limits.limit); });
    return req;
}

// Assembles the watch in order of dependence: provider, throttle, state store, uploader, then the
// report pipelines. The watch is not yet in the table, so the loop cannot see it half built.
std::shared_ptr<Watch> UploadQueue::build_watch(const StartRequest& req) {
    auto watch = std::make_shared<Watch>();
    watch->id = req.id;
    watch->cfg = req.cfg;
    watch->offload = req.offload;
    watch->day = req.day;
    watch->provider = make_provider(req.credentials, options_.transport, &clock_);
    // Null when the provider is of another type. close_day, set_token and credentials test this
    // pointer before using the session.
    watch->varnex = std::dynamic_pointer_cast<VarnexProvider>(watch->provider);
    // Parsed before the state store is opened, so a bad text leaves nothing behind.
    const auto limit = make_throttle(req.limits, clock_, sleeper_);
    const std::string& id = req.id;
    watch->state = std::make_shared<state::State>(req.state_dir ? fs::path(*req.state_dir) : fs::path(req.offload),
                                                  state::Options{.clock = &clock_, .log = agent_.log_sink(id)});
    // The part size goes from MiB to bytes here, so the default of 64 becomes 67108864. The event
    // callback takes its own copy of the id, because the request lives only as long as the start
    // command.
    watch->uploader = std::make_unique<transfer::Uploader>(
        watch->provider, watch->state,
        transfer::UploaderOptions{
            .part_size = req.part_size_mib * 1024 * 1024,
            .concurrency = static_cast<int>(req.concurrency),
            .throttle = limit,
            .log = agent_.log_sink(id),
            .events = [this, id](const transfer::UploadEvent& event) { emit_from_uploader(id, event); },
            .s3_client_factory = options_.s3_client_factory,
            .clock = &clock_,
        });
    watch->day_watch = std::make_unique<watch::DayWatch>(req.offload);
    // The watch owns the pipelines that hold these callbacks, so a shared pointer in them would
    // make a cycle and the watch would never be freed. The raw pointer relies on the pipelines not
    // outliving their watch.
    Watch* raw = watch.get();
    const card_pipeline::PipelineOptions reports{
        .credentials = [this, raw] { return credentials(*raw); },
        .storage = [this, raw] { return storage(*raw); },
        .transport = options_.transport,
        .build = {.clock = &clock_},
        .log = agent_.log_sink(id),
        .warn = agent_.warning_sink(id),
        .delivered = [this, raw](const report::Delivery& d) { say_report(*raw, d); },
    };
    watch->pipeline = std::make_unique<card_pipeline::CardPipeline>(reports);
    watch->materials = std::make_unique<card_pipeline::MaterialsPipeline>(reports);
    return watch;
}

// Reading and building can throw, and both come before launch, so a refused start leaves the table
// and the running loop as they were.
Json UploadQueue::start(const Command& cmd) {
    const StartRequest req = read_start(cmd);
    auto watch = build_watch(req);
    launch(std::move(watch), req);
    return Json{{field::watch, req.id}};
}

// Puts the watch in the table, announces it and makes sure a loop serves it. A new thread starts
// after the watching and scanned events, but a loop already running may pick the watch up before
// the scan has been announced.
void UploadQueue::launch(std::shared_ptr<Watch> watch, const StartRequest& req) {
    const std::string& id = req.id;
    const std::string& offload = req.offload;
    const auto& day = req.day;
    const auto& interval = req.interval;
    const auto& settle = req.settle;
    bool new_thread = false;
    {
        std::lock_guard lock(mutex_);
        // A match can only be replaced in place because read_start has already refused an id whose
        // watch is active.
        const auto same = std::find_if(table_.begin(), table_.end(), [&](const auto& w) { return w->id == id; });
        if (same != table_.end())
            *same = watch;
        else
            table_.push_back(watch);
        // Interval and settle time belong to the queue, not to the watch: the latest start that
        // names one sets it for the other watches too.
        if (interval) interval_ = *interval;
        if (settle) settle_ = *settle;
        // Decided here, where the loop decides to end: a loop still running serves the new
        // watch (its stop signal cleared); one that has decided to end is replaced below.
        if (phase_ == Phase::running) {
            // A stop source cannot be reset once a stop was requested, so a fresh one takes its
            // place. This is the case of a start that follows a stop before the loop has noticed
            // it.
            if (stop_.stop_requested()) stop_ = std::stop_source();
        } else {
            new_thread = true;
        }
    }

    agent_.emit(make_event(protocol::event::watching,
                           {{field::watch, id}, {field::day, text_or_null(day)}, {field::offload, offload}}));
    // This scan only informs App. If it fails, the start still stands and the loop reads the
    // folder for itself.
    try {
        const auto found = scan::scan_day(offload);
        agent_.emit(make_event(protocol::event::scanned, {{field::watch, id},
                                                          {field::day, text_or_null(day)},
                                                          {field::cards, found.camera_cards().size()},
                                                          {field::cards_bytes, found.cards_bytes()},
                                                          {field::materials, found.materials().size()},
                                                          {field::materials_bytes, found.materials_bytes()},
                                                          {field::has_sound, found.has_sound()},
                                                          {field::summary, scan::describe(found)}}));
        if (!found.has_sound())
            agent_.emit_log("No sound found in the day folder: the executive dailies would be silent", id);
    } catch (const std::exception& e) {
        agent_.emit_log(fmt::format("Could not read the day folder: {}", e.what()), id, true);
    }

    // The join must happen outside the lock: the ending loop takes the same mutex to mark itself
    // finished, and joining while holding it would block both for good.
    if (new_thread) {
        // The old loop has decided to end and only says `stopped` now.
        if (loop_.joinable()) loop_.join();
        {
            // Set before the thread exists. With the old stop source the new loop could end on its
            // first check, and with loop_finished_ still true a stop_all would not wait for it.
            std::lock_guard lock(mutex_);
            stop_ = std::stop_source();
            phase_ = Phase::running;
            loop_finished_ = false;
        }
        loop_ = std::jthread([this](std::stop_token thread_stop) { run_loop(std::move(thread_stop)); });
        ::pthread_setname_np(loop_.native_handle(), LOOP_THREAD_NAME);
    }
}

// Without a watch id this stops everything and waits up to the configured time. With an id it
// takes out that one watch and returns without waiting; an unknown id gives the same empty reply
// but no event.
Json UploadQueue::stop(const Command& cmd) {
    const auto id = cmd.text_if_present(field::watch);
    if (!id) {
        stop_all(options_.stop_wait);
        return Json::object();
    }
    std::shared_ptr<Watch> stopped;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(table_.begin(), table_.end(), [&](const auto& w) { return w->id == *id; });
        if (it != table_.end()) {
            stopped = *it;
            // Erasing alone would not reach the loop, which holds its own pointers for the current
            // pass. The flag is what skip() looks at before the next piece of work.
            stopped->active = false;
            table_.erase(it);
        }
    }
    if (stopped) agent_.emit(make_event(protocol::event::stopped, {{field::watch, *id}}));
    return Json::object();
}

// Returns whether the loop ended within the wait. If it did not, the thread stays joinable and is
// joined later, by launch when it needs a new one or by the destructor.
bool UploadQueue::stop_all(milliseconds wait) {
    std::unique_lock lock(mutex_);
    for (const auto& w : table_) w->active = false;
    table_.clear();
    stop_.request_stop();
    // The wait releases the mutex, which the loop needs to mark itself finished. A loop that has
    // already finished satisfies the condition at once, even with a wait of zero.
    const bool ended = loop_ended_.wait_for(lock, wait, [this] { return loop_finished_; });
    lock.unlock();
    // Joined after the unlock and only once the loop has said it is finished, so little remains to
    // wait for.
    if (ended && loop_.joinable()) loop_.join();
    return ended;
}

// Reads the folders named in the command directly, with no need of a watch, and merges several
// into one reply. The table is not touched.
Json UploadQueue::scan(const Command& cmd) {
    std::vector<scan::DayScan> scans;
    for (const auto& folder : cmd.required_offloads("scan needs 'offload'")) scans.push_back(scan::scan_day(folder));
    const auto merged = scan::merge_scans(scans);
    Json reply = merged.as_dict();
    reply[field::summary] = scan::describe(merged);
    reply[field::has_sound] = merged.has_sound();
    return reply;
}

// Works on a copy of the active watches, so the queue's mutex is not held while their state stores
// are read.
Json UploadQueue::status(const Command&) {
    const auto active = watches();
    Json watches_out = Json::array();
    Json cards_out = Json::array();
    for (const auto& w : active) {
        Json cards = Json::array();
        // Stays null when the watch's state has no record of materials.
        Json materials = nullptr;
        std::vector<std::string> unsent_cards;
        Json unsent = Json::array();
        // The card names are gathered first, so each card below can be marked when its report is
        // still unsent.
        for (const auto& u : report::unsent_reports(*w->state)) {
            unsent_cards.push_back(u.card);
            unsent.push_back(
                Json{{field::card, u.card}, {field::store, u.store}, {field::post, u.post}, {field::error, u.error}});
        }
        for (const auto& [card, status] : w->state->cards()) {
            const auto files = w->state->files_of(card);
            const bool kept = std::find(unsent_cards.begin(), unsent_cards.end(), card) != unsent_cards.end();
            // The state keeps the loose materials as a card under this folder name. They go to
            // their own field and are left out of both card lists.
            if (card == scan::MATERIALS_DIR) {
                materials = card_entry(*w, card, status, files, true);
                materials[field::report_unsent] = kept;
                continue;
            }
            Json entry = card_entry(*w, card, status, files, false);
            entry[field::report_unsent] = kept;
            // The entry goes into two lists, the watch's own and the flat one across watches. The
            // copy has to come before the move, which leaves the entry without its content.
            cards.push_back(entry);
            cards_out.push_back(std::move(entry));
        }
        watches_out.push_back(Json{{field::id, w->id},
                                   {field::day, text_or_null(w->day)},
                                   {field::offload, w->offload.string()},
                                   {field::cards, std::move(cards)},
                                   {field::materials, std::move(materials)},
                                   {field::unsent_reports, std::move(unsent)}});
    }
    // The top-level offload is that of the first active watch, or null when there is none.
    return Json{{field::running, running()},
                {field::offload, active.empty() ? Json(nullptr) : Json(active.front()->offload.string())},
                {field::watches, std::move(watches_out)},
                {field::cards, std::move(cards_out)}};
}

// Finds the session to close with. A given id is looked up; without one, a single watch in the
// table is taken, while several are not guessed between.
Json UploadQueue::close_day(const Command& cmd) {
    const auto sent = cmd.text_if_present(field::watch);
    std::shared_ptr<Watch> watch;
    {
        std::lock_guard lock(mutex_);
        if (sent) {
            const auto it = std::find_if(table_.begin(), table_.end(), [&](const auto& w) { return w->id == *sent; });
            if (it != table_.end()) watch = *it;
        } else if (table_.size() == 1) {
            watch = table_.front();
        }
    }
    // The command's own server fields are read only when no watch was found. A watch found without
    // a Varnex session leads to the refusal below.
    std::shared_ptr<VarnexProvider> provider;
    if (watch) {
        provider = watch->varnex;
    } else if (const auto s = cmd.server_fields();
               !s.server.empty() && !s.token.empty() && !s.project.empty() && !s.day.empty()) {
        provider = std::make_shared<VarnexProvider>(s.server, s.token, s.project, s.day, options_.transport, &clock_);
    }
    if (!provider) throw base::Error(std::string(NO_SESSION));

    // Reports the server refused for good are worth another try now that the day is closing.
    if (watch && watch->pipeline) watch->pipeline->allow_refused();
    // Called without the mutex, so a slow server does not hold up the loop or other commands. The
    // local shared pointers keep the watch and its session alive meanwhile.
    const Json record = provider->close_day(cmd.text_if_set(field::note), cmd.flag(field::force));
    // The reply and the day_closed event carry the same fields. Without a watch, the id that was
    // sent is echoed, or null if there was none.
    const Json fields{{field::watch, watch ? Json(watch->id) : text_or_null(sent)},
                      {field::day, member_or_null(record, "day")},
                      {field::status, member_or_null(record, "status")},
                      {field::cards_ok, member_or_null(record, "cards_ok")},
                      {field::cards_total, member_or_null(record, "cards_total")},
                      {field::error, member_or_null(record, "error")}};
    agent_.emit(make_event(protocol::event::day_closed, fields));
    return fields;
}

// Gives the new token to each watch in the table. The stored configuration is updated in any case,
// the live session only where the watch has one.
Json UploadQueue::set_token(const Command& cmd) {
    const std::string token = cmd.required_text(field::token, "missing token");
    std::lock_guard lock(mutex_);
    for (const auto& w : table_) {
        w->cfg[field::token] = token;
        if (w->varnex) w->varnex->set_token(token);
        // A report refused under the old token may be accepted under the new one, so it may be
        // tried again by the loop's retry.
        if (w->pipeline) w->pipeline->allow_refused();
    }
    return Json::object();
}

// ---- the loop ----

bool UploadQueue::stop_signalled(const std::stop_token& thread_stop) const {
    // Two signals count: the queue's own, set by stop_all, and the thread's, set by the
    // destructor. The lock is needed because launch may put a new stop source in place.
    std::lock_guard lock(mutex_);
    return stop_.stop_requested() || thread_stop.stop_requested();
}

// Asked before each piece of work, so a stop takes effect between items: the flag covers a single
// watch, the signals the whole loop.
bool UploadQueue::skip(const Watch& watch, const std::stop_token& thread_stop) const {
    return !watch.active || stop_signalled(thread_stop);
}

// Repeats a pass and a sleep until a stop is signalled or no watch is active. Ending takes two
// steps: the phase turns to ending under the lock where the decision is made, and loop_finished_
// follows after the last event, for those who wait.
void UploadQueue::run_loop(std::stop_token thread_stop) {
    // Allows one idle event per quiet spell. If passes go found, nothing, nothing, found, nothing,
    // the event goes out after the second and the fifth.
    bool idle = false;
    for (;;) {
        std::vector<std::shared_ptr<Watch>> active;
        double settle = 0;
        {
            // With the table, so a pass sees a start's watch and its settle time together.
            std::lock_guard lock(mutex_);
            if (stop_.stop_requested() || thread_stop.stop_requested()) {
                phase_ = Phase::ending;
                break;
            }
            for (const auto& w : table_)
                if (w->active) active.push_back(w);
            // Taken once, so the whole pass works with one settle time even if a start changes it
            // midway.
            settle = settle_.load();
        }

        bool found = false;
        agent_.guard([&] {
            for (const auto& w : active)
                if (!skip(*w, thread_stop)) retry_reports(*w);

            // Each folder is walked once per pass: its cards serve the card list and the scan.
            std::vector<Card> cards;
            // The work of all watches is gathered before any upload begins, so cards go ahead of
            // materials even when they belong to different watches.
            std::vector<std::pair<std::shared_ptr<Watch>, std::vector<std::string>>> materials;
            for (const auto& w : active) {
                if (skip(*w, thread_stop)) continue;
                // Caught per watch, so one unreadable folder does not keep the others from being
                // processed.
                try {
                    auto pass = w->day_watch->pass(*w->state, settle, {.clock = &clock_});
                    for (const auto& p : pass.problems) say_problem(*w, p);
                    for (auto& m : pass.cards) cards.push_back({w, std::move(m)});
                    if (!pass.materials.empty()) materials.emplace_back(w, std::move(pass.materials));
                } catch (const std::exception& e) {
                    agent_.emit(make_event(protocol::event::error,
                                           {{field::message, fmt::format("could not read the folder: {}", e.what())},
                                            {field::watch, w->id}}));
                }
            }
            found = !cards.empty() || !materials.empty();
            if (found) idle = false;
            for (const auto& c : cards) {
                // Asked again here because an earlier card may have taken long, and a stop may
                // have come since the folders were walked.
                if (skip(*c.watch, thread_stop)) continue;
                // A card's files are judged still arriving by the settle time the pass waited for.
                c.watch->uploader->set_settle_seconds(settle);
                process_card(*c.watch, c.manifest);
            }
            for (const auto& [w, paths] : materials)
                if (!skip(*w, thread_stop)) process_materials(*w, paths);
        });

        bool any = false;
        bool end = false;
        {
            // Decision and phase share one lock, so a start lands on one side of it: either its
            // watch is counted here and the loop goes on, or it finds the phase ending and makes a
            // new thread.
            std::lock_guard lock(mutex_);
            any = std::any_of(table_.begin(), table_.end(), [](const auto& w) { return w->active.load(); });
            end = !any || stop_.stop_requested() || thread_stop.stop_requested();
            if (end) phase_ = Phase::ending;
        }
        if (end) break;
        if (!found && !idle) {
            agent_.emit(make_event(protocol::event::idle));
            idle = true;
        }
        // The token is fetched for each sleep because launch may have replaced the stop source. A
        // stop requested just before the sleep still shows in the token.
        std::stop_token wake;
        {
            std::lock_guard lock(mutex_);
            wake = stop_.get_token();
        }
        // The interval is read afresh, so a new value counts from the next sleep on. A start does
        // not cut the current sleep short.
        sleeper_.sleep_for(watch::wait_of(interval_.load()), wake);
    }
    // Sent before loop_finished_ is set, so once stop_all reports that the loop ended, this event
    // has already gone out.
    agent_.emit(make_event(protocol::event::stopped));
    {
        std::lock_guard lock(mutex_);
        loop_finished_ = true;
    }
    loop_ended_.notify_all();
}

// Called back by the report pipelines. For a watch without a Varnex session the provider's
// credentials pass through unchanged.
Credentials UploadQueue::credentials(Watch& watch) {
    Credentials credentials = watch.provider->current();
    // Credentials keep the token of their fetch; reports must carry the one of now, or a
    // report after set_token would be refused and its card never counted.
    if (watch.varnex) credentials.api_token = watch.varnex->token();
    return credentials;
}

// A client that cannot be made does not throw here. The failure moves to the first storage call,
// with the same text.
std::shared_ptr<s3::Client> UploadQueue::storage(Watch& watch) {
    try {
        return watch.uploader->client();
    } catch (const std::exception& e) {
        return std::make_shared<UnavailableStorage>(e.what());
    }
}

// Turns an uploader's event into the agent's own form. The meter is told of the upload's start
// only when the event comes from the watch whose card is being processed; outside process_card
// there is no meter.
void UploadQueue::emit_from_uploader(const std::string& watch, const transfer::UploadEvent& event) {
    using Kind = transfer::UploadEvent::Kind;
    // The loose materials are reported by `materials` events alone: App has no card for them.
    if (event.kind == Kind::file && event.card == scan::MATERIALS_DIR) return;
    // Hashing is over: the card's rate from here on is the upload's.
    if (meter_ && watch == meter_watch_ && event.kind == Kind::card &&
        event.card_status == state::CardStatus::uploading)
        meter_->sending();
    // The protocol's line: the event's name, the watch, then the record's members.
    const Json record = event.to_json();
    Json out = Json::object();
    out[field::event] = record[field::event];
    out[field::watch] = watch;
    for (const auto& [key, value] : record.items())
        if (key != field::event) out[key] = value;
    agent_.emit(out);
}

void UploadQueue::say_problem(const Watch& watch, const watch::Problem& problem) {
    using Kind = watch::Problem::Kind;
    // Failures to read a folder and problems with a card go out as error events, the latter with
    // the card's name. An unreadable day folder and the remaining kinds are only logged.
    switch (problem.kind) {
        case Kind::folder:
            agent_.emit(make_event(
                protocol::event::error,
                {{field::message, "could not read the folder: " + problem.message}, {field::watch, watch.id}}));
            break;
        case Kind::manifest:
        case Kind::same_name:
            agent_.emit(
                make_event(protocol::event::error,
                           {{field::message, problem.message}, {field::watch, watch.id}, {field::card, problem.card}}));
            break;
        case Kind::day_folder:
            agent_.emit_log("Could not read the day folder: " + problem.message, watch.id, true);
            break;
        default: agent_.emit_log(problem.message, watch.id); break;
    }
}

// Reports one delivery attempt and joins the failures of its steps into one text: a failed write
// and a failed store give "not written: ...; not stored: ...". With nothing to tell, the error is
// null. A missing endpoint is not counted as a failed post.
void UploadQueue::say_report(const Watch& watch, const report::Delivery& delivery) {
    Json event = make_event(protocol::event::report, {{field::watch, watch.id},
                                                      {field::day, text_or_null(watch.day)},
                                                      {field::card, delivery.card},
                                                      {field::report_unsent, !delivery.taken()}});
    std::vector<std::string> why;
    if (delivery.write_error) why.push_back("not written: " + *delivery.write_error);
    if (delivery.store_error) why.push_back("not stored: " + *delivery.store_error);
    if (delivery.post && !delivery.post->accepted() && delivery.post->kind != varnex::Outcome::Kind::no_endpoint)
        why.push_back("not posted: " + delivery.post->text());
    event[field::error] = why.empty() ? Json(nullptr) : Json(fmt::format("{}", fmt::join(why, "; ")));
    // The status is added only when the server refused the report, so other failures carry no such
    // key.
    if (delivery.post && delivery.post->kind == varnex::Outcome::Kind::refused)
        event[field::refused] = delivery.post->status;
    agent_.emit(event);
}

void UploadQueue::retry_reports(Watch& watch) {
    // A materials report written now leaves its storage copy to the card pipeline's retry.
    watch.materials->retry(*watch.state);
    // The order of the two calls matters: the other way round, the storage copy of a materials
    // report would wait for the next pass.
    watch.pipeline->retry(*watch.state);
}

// Uploads one card and reports its outcome. A failure ends as an event or a log line rather than
// an exception, so the loop goes on to the next card.
void UploadQueue::process_card(Watch& watch, const mhl::MHLManifest& manifest) {
    const std::string card = manifest.card_name();
    auto meter = std::make_shared<Meter>(agent_, watch.id, card, manifest.total_bytes(), clock_);
    // Each callback holds the meter by shared pointer, so it stays valid as long as the uploader
    // keeps any of them.
    watch.uploader->set_progress([meter](std::uint64_t bytes) { meter->add(bytes); });
    watch.uploader->set_already([meter](std::uint64_t bytes) { meter->already(bytes); });
    watch.uploader->set_idle([meter] { meter->idle(); });
    // These two let emit_from_uploader find the meter and check that an event belongs to this
    // watch.
    meter_ = meter;
    meter_watch_ = watch.id;
    // A card that is busy is only logged; other failures go to App as an error event naming the
    // card.
    try {
        const card_pipeline::CardRun run = watch.pipeline->run(*watch.uploader, manifest);
        agent_.emit(make_event(protocol::event::card_done, {{field::watch, watch.id},
                                                            {field::day, text_or_null(watch.day)},
                                                            {field::card, card},
                                                            {field::ok, run.ok()},
                                                            {field::summary, member_or_null(run.report, "summary")},
                                                            {field::report_path, run.delivery.path.string()}}));
    } catch (const card_pipeline::CardBusy& e) {
        agent_.emit_log(e.what(), watch.id);
    } catch (const std::exception& e) {
        agent_.emit(make_event(protocol::event::error,
                               {{field::message, e.what()}, {field::watch, watch.id}, {field::card, card}}));
    }
    // Reached after success and failure alike. If the callbacks stayed, bytes of later work could
    // be counted towards this card.
    watch.uploader->set_progress({});
    watch.uploader->set_already({});
    watch.uploader->set_idle({});
    meter_.reset();
}

// Sends a materials event with the status uploading, runs the upload, then sends a second one with
// the outcome and the counts. Both share the same head, whose file count is the number of paths
// handed in.
void UploadQueue::process_materials(Watch& watch, const std::vector<std::string>& paths) {
    const Json head{{field::watch, watch.id}, {field::day, text_or_null(watch.day)}, {field::files, paths.size()}};
    Json event = make_event(protocol::event::materials, head);
    event[field::status] = card_status::uploading;
    agent_.emit(event);
    // Materials are no card: App shows no progress for them.
    watch.uploader->set_progress({});
    // When the run throws, an error event takes the place of the closing materials event.
    try {
        const transfer::MaterialsResult result = watch.materials->run(*watch.uploader, watch.offload, paths).result;
        Json done = make_event(protocol::event::materials, head);
        // A run that is not ok is reported as incomplete, and the counts beside it tell how many
        // files were uploaded, skipped or failed.
        done[field::status] = result.ok() ? card_status::done : card_status::incomplete;
        done[field::uploaded] = result.uploaded;
        done[field::skipped] = result.skipped;
        done[field::failed] = result.failed;
        done[field::bytes] = result.bytes_uploaded;
        agent_.emit(done);
    } catch (const std::exception& e) {
        agent_.emit(make_event(protocol::event::error,
                               {{field::message, fmt::format("materials: {}", e.what())}, {field::watch, watch.id}}));
    }
}

}  // namespace qz::agent
