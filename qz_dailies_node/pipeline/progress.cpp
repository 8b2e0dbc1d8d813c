/*
 * Sends a day's processing progress to the server, together with the latest log lines and the
 * machine's status. Byte counts from transfers and file counts from a background polling thread
 * both end in update(), which drops calls that come too soon after the last one and posts the
 * rest. The log ring, the last-sent state and the watcher thread each have their own mutex, and no
 * post is made while the first two are held, so logging goes on during a slow request. Counters
 * and log sinks refer back to the reporter, which must outlive them.
 */
#include "qz_dailies_node/pipeline/progress.hpp"

#include "base/error.hpp"
#include "base/iso_time.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <ctime>

namespace qz::node::progress {

namespace fs = std::filesystem;

using settings::absolute_home;
using settings::NodeConfig;
using status::machine_status;
using status::post_node_status;

namespace {

using base::list_or_empty;
using base::member_or_null;

bool is_render_file(const fs::path& path) {
    const std::string ext = base::ascii_lower(path.extension().string());
    return ext == ".mxf" || ext == ".mov" || ext == ".mp4";
}

// True when `path` is `root` or lies under it, compared component by component.
bool within(const fs::path& root, const fs::path& path) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing "/" gives an empty last component
        // Whole components are compared, so "/a/b" does not contain "/a/bc" as a plain text prefix
        // test would say.
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

}  // namespace

namespace detail {

int count_renders(const fs::path& folder) {
    int count = 0;
    for (const fs::path& file : base::walk_files(folder))
        if (is_render_file(file)) ++count;
    return count;
}

// Only subfolders are tested against `skip`; a file's path listed there has no effect on the
// total.
std::uint64_t dir_bytes_skipping(const fs::path& folder, const std::vector<fs::path>& skip) {
    std::vector<fs::path> skipped;
    // Both sides go through absolute_home, so that a "~" path can match the walked one component
    // by component.
    for (const fs::path& s : skip) skipped.push_back(absolute_home(s.string()));
    std::uint64_t total = 0;
    base::WalkOptions options;
    // An unreadable folder or file throws, since leaving it out would return a total that is too
    // small.
    options.on_error = [](const fs::path& path, const std::error_code& ec) {
        throw base::Error(fmt::format("no se pudo leer {}: {}", path.string(), ec.message()));
    };
    base::walk(absolute_home(folder.string()), options, [&](base::WalkFolder& here) {
        // Erasing a name here keeps the walk out of that folder, so nothing below it is measured.
        std::erase_if(here.folders, [&](const std::string& name) {
            const fs::path path = here.path / name;
            return std::any_of(skipped.begin(), skipped.end(), [&](const fs::path& s) { return within(s, path); });
        });
        for (const std::string& name : here.files) {
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(here.path / name, ec);
            if (ec)
                throw base::Error(
                    fmt::format("no se pudo leer el tamaño de {}: {}", (here.path / name).string(), ec.message()));
            total += size;
        }
    });
    return total;
}

}  // namespace detail

ByteCounter::ByteCounter(ProgressReporter& reporter, std::string phase, std::uint64_t total, ProgressFields fields)
    : reporter_(reporter), phase_(std::move(phase)), total_(total), fields_(std::move(fields)) {}

void ByteCounter::operator()(std::uint64_t bytes) {
    // fetch_add returns the count before the addition. With 100 counted and two threads adding 50
    // and 30, one reports 180 and the other 150 or 130, whichever came first.
    const std::uint64_t now = done_.fetch_add(bytes) + bytes;
    ProgressFields f = fields_;
    f.bytes_done = std::int64_t(now);
    f.bytes_total = std::int64_t(total_.load());
    // Not forced, so update() may drop this report; the bytes stay in done_ and the next report
    // includes them.
    reporter_.update(phase_, false, f);
}

void ByteCounter::plan(std::uint64_t bytes) {
    total_.store(bytes);
    ProgressFields f = fields_;
    f.bytes_done = std::int64_t(done_.load());
    f.bytes_total = std::int64_t(bytes);
    // Forced, so a new total shows at once; the bytes already counted are kept.
    reporter_.update(phase_, true, f);
}

fetch::Progress ByteCounter::progress() {
    // The callback shares ownership of the counter, which must therefore already be held by a
    // shared_ptr, as bytes_counter makes it.
    return [self = shared_from_this()](std::uint64_t bytes) { (*self)(bytes); };
}

ProgressReporter::ProgressReporter(const NodeConfig& cfg, std::string day, ReporterOptions options)
    : cfg_(cfg),
      day_(std::move(day)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &base::system_clock()),
      sleeper_(options_.sleeper ? options_.sleeper : &base::system_sleeper()) {}

ProgressReporter::~ProgressReporter() {
    // The watcher thread uses this object, so it has to be joined before the members are
    // destroyed.
    stop_renders();
}

base::LogSink ProgressReporter::tee(base::LogSink log) {
    return [this, log = std::move(log)](std::string_view message) {
        const std::time_t t = std::chrono::system_clock::to_time_t(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock_->now()));
        std::tm local{};
        ::localtime_r(&t, &local);
        const std::string stamp = fmt::format("{:02}:{:02}:{:02}  ", local.tm_hour, local.tm_min, local.tm_sec);
        {
            std::lock_guard lock(lines_mutex_);
            std::size_t start = 0;
            // Each line of a message becomes its own entry under the same stamp: "a\nb" gives two.
            // The stamp counts towards ENTRY_MAX.
            while (true) {
                const std::size_t end = message.find('\n', start);
                const std::string_view line =
                    message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
                lines_.push_back(base::cut_code_points(stamp + std::string(line), ENTRY_MAX));
                while (lines_.size() > RING) lines_.pop_front();
                if (end == std::string_view::npos) break;
                start = end + 1;
            }
        }
        // Called after the ring's lock is released, so a sink that is slow or reads lines() does
        // not block or deadlock.
        if (log) log(message);
    };
}

std::vector<std::string> ProgressReporter::lines() const {
    std::lock_guard lock(lines_mutex_);
    return {lines_.begin(), lines_.end()};
}

bool ProgressReporter::update(const std::string& phase, bool force, const ProgressFields& fields) {
    Json progress = Json::object();
    progress["phase"] = phase;
    if (fields.output) progress["output"] = *fields.output;
    if (fields.done) progress["done"] = *fields.done;
    if (fields.total) progress["total"] = *fields.total;
    if (fields.bytes_done) progress["bytes_done"] = *fields.bytes_done;
    if (fields.bytes_total) progress["bytes_total"] = *fields.bytes_total;
    // Runs before the throttle, so the local callback gets every update, even those never posted;
    // what it throws is swallowed and the post goes ahead.
    if (cfg_.on_progress) try {
            cfg_.on_progress(Json(progress));
        } catch (...) {
        }
    {
        std::lock_guard lock(mutex_);
        const base::MonoTime now = clock_->monotonic();
        // A change of phase or output is posted at once. With `every` at 5, a call 3 seconds after
        // the last with both unchanged is dropped unless forced.
        const bool same = last_ && (*last_)["phase"] == progress["phase"] &&
                          member_or_null(*last_, "output") == member_or_null(progress, "output");
        if (!force && same && last_sent_ && std::chrono::duration<double>(now - *last_sent_).count() < options_.every)
            return false;
        // Recorded before the post, so a failed post also uses up the interval and other threads
        // are throttled while it runs.
        last_ = progress;
        last_sent_ = now;
    }
    progress["updated_at"] = base::now_iso_utc(*clock_, base::IsoPrecision::Second);
    const std::vector<std::string> ring = lines();
    Json log = Json::array();
    // The sizes are unsigned, so the comparison keeps a short ring from wrapping round.
    for (std::size_t i = ring.size() > POSTED_LINES ? ring.size() - POSTED_LINES : 0; i < ring.size(); ++i)
        log.push_back(ring[i]);
    progress["log"] = std::move(log);
    progress["machine"] = machine_status(cfg_, options_.runner);
    return post_node_status(cfg_, day_, "processing", Json{{"progress", progress}}, std::nullopt, options_.transport)
        .accepted();
}

std::shared_ptr<ByteCounter> ProgressReporter::bytes_counter(const std::string& phase, std::uint64_t total,
                                                             ProgressFields fields) {
    return std::make_shared<ByteCounter>(*this, phase, total, std::move(fields));
}

void ProgressReporter::watch_renders(const Json& order, const fs::path& out_dir, int clips) {
    std::lock_guard lock(watch_mutex_);
    // An earlier watcher is stopped and joined first, so at most one thread polls.
    if (watcher_.joinable()) {
        watcher_.request_stop();
        watcher_.join();
    }
    // "project_code" wins over "project"; an empty or non-string value is passed over.
    std::string code;
    for (const char* key : {"project_code", "project"})
        if (const Json* v = base::find_member(order, key); v && v->is_string() && !v->get<std::string>().empty()) {
            code = v->get<std::string>();
            break;
        }
    const Json* day = base::find_member(order, "shoot_day");
    const std::string shoot_day = day && day->is_string() ? day->get<std::string>() : "";
    std::vector<std::string> labels;
    for (const Json& output : list_or_empty(order, "outputs")) {
        const Json label = member_or_null(output, "label");
        if (label.is_string()) labels.push_back(label.get<std::string>());
    }
    // The order's values are captured by copy, so the thread does not depend on `order` after this
    // call returns.
    watcher_ = std::jthread([this, out_dir, code, shoot_day, labels, clips](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "qz-progress");
        while (sleeper_->sleep_for(RENDER_WAIT, stop) && !stop.stop_requested()) {
            for (const std::string& label : labels) {
                // Names from the order that are not one segment would leave the out folder.
                if (!base::is_safe_segment(label) || (!code.empty() && !base::is_safe_segment(code)) ||
                    (!shoot_day.empty() && !base::is_safe_segment(shoot_day)))
                    continue;
                const int done = detail::count_renders(out_dir / code / shoot_day / base::ascii_upper(label));
                // Only the first output short of `clips` is reported: with 10 clips and counts of
                // 10, 4 and 0, the second shows 4 of 10. When all are full, nothing is sent.
                if (done < clips) {
                    update("render", false, {.output = label, .done = done, .total = clips});
                    break;
                }
            }
        }
    });
}

// Waits for the thread, including a post under way, and does nothing without one. It must not be
// called from on_progress during a render update, which runs on the watcher thread itself.
void ProgressReporter::stop_renders() {
    std::lock_guard lock(watch_mutex_);
    if (watcher_.joinable()) {
        watcher_.request_stop();
        watcher_.join();
    }
}

fetch::Progress chained_progress(fetch::Progress progress, std::shared_ptr<ByteCounter> counter) {
    // Either part may be empty. The counter comes last because its update may post to the server
    // on the calling thread.
    return [progress = std::move(progress), counter = std::move(counter)](std::uint64_t n) {
        if (progress) progress(n);
        if (counter) (*counter)(n);
    };
}

}  // namespace qz::node::progress
