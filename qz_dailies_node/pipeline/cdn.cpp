/*
 * Downloads the objects of a day through URLs that Varnex signs, in byte ranges fetched side by
 * side. A bulk signing fills a shared map of URLs and their expiry, guarded by a mutex; a key that
 * is absent or too near expiry is signed again on demand, so a download also works without the
 * bulk step. Workers write ranges in place into a ".part" file while one recorder thread notes
 * finished ones in a ".chunks.json" state, from which a later attempt resumes. The ".part" takes
 * its final name only once every range has arrived and the descriptor has closed without error.
 */
#include "qz_dailies_node/pipeline/cdn.hpp"

#include "base/file.hpp"
#include "base/iso_time.hpp"
#include "base/json.hpp"
#include "base/parallel.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "varnex/day_calls.hpp"
#include "varnex/varnex.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <set>
#include <thread>

namespace qz::node::cdn {

namespace fs = std::filesystem;
using base::Json;
using i18n::tr;

namespace {

std::string strip_slash(std::string_view server) {
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    return std::string(server);
}

// A time with a zone names it after the clock time: "Z", "+hh:mm" or "-hh:mm".
bool has_zone(std::string_view text) {
    // The search starts after the first T or space because the dashes of the date would otherwise
    // pass for a negative offset. A text with a date alone has no time part and so no zone.
    const auto t = text.find_first_of("Tt ");
    if (t == std::string_view::npos) return false;
    const auto rest = text.substr(t + 1);
    return rest.find_first_of("Zz+-") != std::string_view::npos;
}

constexpr std::size_t STAGE = 1 << 20;

// Both ends count as part of the chunk, as in an HTTP Range header, so its length is end - start +
// 1.
struct Chunk {
    std::uint64_t index = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
};

// Rounds up, so a short tail gets a chunk of its own: size 10 with chunk 4 gives 13 / 4 = 3. A
// size of 0 gives 0 chunks. `chunk` must not be 0; the CdnTransport constructor raises it to at
// least 1.
std::uint64_t count_chunks(std::uint64_t size, std::uint64_t chunk) {
    return (size + chunk - 1) / chunk;
}

// The chunks an earlier attempt finished, when its files describe this very object: a state of
// this size and chunk size naming chunks of it, beside a ".part" of the object's size.
std::set<std::uint64_t> already_done(const fs::path& state, const fs::path& part, std::uint64_t size,
                                     std::uint64_t chunk) {
    std::error_code ec;
    if (!fs::is_regular_file(state, ec) || !fs::is_regular_file(part, ec)) return {};
    // The size is compared because a ".part" is stretched to the object's full size before its
    // first chunk is written; one of another length was not prepared for this size.
    if (fs::file_size(part, ec) != size || ec) return {};
    try {
        const Json j = base::read_json_file(state);
        const Json* s = base::find_member(j, "size");
        const Json* c = base::find_member(j, "chunk");
        const Json* d = base::find_member(j, "done");
        if (!s || !c || !d || !s->is_number_unsigned() || !c->is_number_unsigned() || !d->is_array()) return {};
        if (s->get<std::uint64_t>() != size || c->get<std::uint64_t>() != chunk) return {};
        std::set<std::uint64_t> done;
        const std::uint64_t count = count_chunks(size, chunk);
        for (const auto& i : *d) {
            // One index that is out of range or not a number voids the whole list instead of being
            // skipped. An empty set means that download() starts over and fetches everything,
            // which is the answer to each doubt in this function.
            if (!i.is_number_unsigned() || i.get<std::uint64_t>() >= count) return {};
            done.insert(i.get<std::uint64_t>());
        }
        return done;
    } catch (const std::exception&) {
        return {};
    }
}

// The whole list is rewritten each time, through an atomic replace, so an interrupted write does
// not leave half a JSON text for already_done() to read.
void write_state(const fs::path& state, std::uint64_t size, std::uint64_t chunk, const std::set<std::uint64_t>& done) {
    const Json j{{"size", size}, {"chunk", chunk}, {"done", std::vector<std::uint64_t>(done.begin(), done.end())}};
    base::write_file_atomic(state, base::dump_json(j, {.compact = true}));
}

[[noreturn]] void file_error(const fs::path& path, std::string_view step) {
    // Saved first, since building the message may itself change errno. Callers must come here
    // straight after the failed system call, with nothing in between that could overwrite it.
    const int err = errno;
    throw base::Error(fmt::format("cannot write {}: {} ({})", path.string(), std::strerror(err), step));
}

// Accepts plain decimal digits only: an empty text, a sign, a space or a unit gives nullopt, which
// lets the caller fall back on a value of its own.
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

}  // namespace

// Turns the expiry text into seconds since the Unix epoch. An empty or unreadable text gives 0,
// which url_for() takes as "no known expiry": URLs are then used until the server refuses them.
double expiry_seconds(std::string_view expires_at) {
    const std::string text = base::trim(expires_at);
    if (text.empty()) return 0;
    try {
        const auto parsed = base::parse_iso(text);
        const double utc = std::chrono::duration<double>(parsed.instant.time_since_epoch()).count();
        if (has_zone(text)) return utc;
        // No zone: the clock time is this machine's local time.
        const std::time_t as_utc = static_cast<std::time_t>(utc);
        // The parsed value is split back into its clock fields and mktime reads those as local
        // time. On a machine at +02:00, a text saying 12:00:00 becomes the instant 10:00:00 UTC.
        // The fraction that time_t drops, such as 0.25 s, is added back at the end.
        std::tm fields{};
        gmtime_r(&as_utc, &fields);
        // A negative value lets mktime work out whether daylight saving applies at that moment;
        // the 0 set by gmtime_r would declare that it does not.
        fields.tm_isdst = -1;
        const std::time_t local = std::mktime(&fields);
        return static_cast<double>(local) + (utc - static_cast<double>(as_utc));
    } catch (const std::exception&) {
        return 0;
    }
}

// Asks for the keys in batches of at most SIGN_BATCH and merges the answers. It either returns a
// URL for each requested key or throws, so callers may look up their keys without checking. No
// keys means no request.
SignedUrls signed_urls(std::string_view server, std::string_view token, std::string_view project_id,
                       std::string_view day, const std::vector<std::string>& keys,
                       std::shared_ptr<http::Transport> transport, std::stop_token stop) {
    SignedUrls out;
    if (keys.empty()) return out;
    if (!transport) transport = http::default_transport();
    const std::string url = varnex::join(server, varnex::download_urls_route(project_id));
    for (std::size_t from = 0; from < keys.size(); from += SIGN_BATCH) {
        // The end is clamped to the number of keys: with a batch size of 100, 250 keys go out as
        // 0-99, 100-199 and 200-249.
        const std::vector<std::string> batch(
            keys.begin() + static_cast<std::ptrdiff_t>(from),
            keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), from + SIGN_BATCH)));
        const http::Response r = varnex::send_capped(
            *transport,
            {.method = "POST",
             .url = url,
             .headers = {{"Authorization", fmt::format("Bearer {}", token)}, {"Content-Type", "application/json"}},
             .body = base::dump_json(Json{{"day", day}, {"keys", batch}}),
             .timeout = SIGN_TIMEOUT,
             .follow_redirects = false,
             .stop = stop},
            "/projects/{id}/ingest/download-urls");
        if (r.status != 200)
            throw CdnError(fmt::format("Varnex no firmó las URL ({}): {}", r.status, varnex::refusal_detail(r)));
        Json answer;
        try {
            // A 200 with an unreadable body is not an error here; its keys stay unsigned and the
            // check after the loop reports them.
            answer = base::parse_json(r.body);
        } catch (const base::Error&) {
            continue;  // signs nothing
        }
        if (!answer.is_object()) continue;
        if (const Json* urls = base::find_member(answer, "urls"); urls && urls->is_object())
            for (const auto& [k, v] : urls->items())
                if (v.is_string() && !v.get<std::string>().empty()) out.urls[k] = v.get<std::string>();
        // Each batch that names an expiry replaces the one before, so the result carries a single
        // value, from the last batch that had one.
        if (const Json* e = base::find_member(answer, "expires_at");
            e && e->is_string() && !e->get<std::string>().empty())
            out.expires_at = e->get<std::string>();
    }
    std::vector<std::string> missing;
    std::size_t count = 0;
    std::set<std::string> seen;
    for (const auto& key : keys) {
        // A key requested twice is counted once. The count covers all unsigned keys while the
        // message names three at most: with five missing it says 5 and quotes the first three.
        if (out.urls.contains(key) || !seen.insert(key).second) continue;
        ++count;
        if (missing.size() < 3) missing.push_back(fmt::format("'{}'", key));
    }
    if (count > 0) throw CdnError(fmt::format("Varnex no firmó {} clave(s): [{}]", count, fmt::join(missing, ", ")));
    return out;
}

// Fills the gaps in the options with working defaults and raises concurrency and chunk size to at
// least 1; a chunk of 0 would divide by zero in count_chunks(). The clock and sleeper are kept as
// plain pointers, so those passed in must outlive this object.
CdnTransport::CdnTransport(std::string server, std::string token, std::string project_id, std::string day,
                           CdnOptions options)
    : server_(strip_slash(server)),
      project_id_(std::move(project_id)),
      day_(std::move(day)),
      http_(options.transport ? options.transport : http::default_transport()),
      concurrency_(std::max(1, options.concurrency)),
      chunk_(std::max<std::uint64_t>(1, options.chunk)),
      log_(options.log ? options.log : base::null_sink()),
      token_provider_(std::move(options.token_provider)),
      clock_(options.clock ? options.clock : &base::system_clock()),
      sleeper_(options.sleeper ? options.sleeper : &base::system_sleeper()),
      token_(std::move(token)) {}

double CdnTransport::expiry() const {
    std::lock_guard lock(mutex_);
    return expiry_;
}

// Asks the provider before each signing, so a session renewed during a long download is picked up.
// If it has nothing to offer, the last known token is used. The provider runs outside the lock,
// and may be called from several workers at once.
std::string CdnTransport::current_token() {
    if (token_provider_) {
        if (auto fresh = token_provider_(); fresh && !fresh->empty()) {
            std::lock_guard lock(mutex_);
            token_ = *fresh;
        }
    }
    std::lock_guard lock(mutex_);
    return token_;
}

SignedUrls CdnTransport::sign(const std::vector<std::string>& keys, std::stop_token stop) {
    return signed_urls(server_, current_token(), project_id_, day_, keys, http_, std::move(stop));
}

// Signs all files up front and replaces the whole map and its expiry together. The request happens
// before the lock is taken; if it throws, the earlier URLs stay as they were. The empty stop token
// means this step cannot be interrupted.
void CdnTransport::prepare(const std::vector<fetch::RemoteFile>& files) {
    std::vector<std::string> keys;
    keys.reserve(files.size());
    for (const auto& f : files) keys.push_back(f.key);
    SignedUrls signed_ = sign(keys, {});
    const auto n = static_cast<std::int64_t>(signed_.urls.size());
    {
        std::lock_guard lock(mutex_);
        urls_ = std::move(signed_.urls);
        expiry_ = expiry_seconds(signed_.expires_at);
    }
    log_(tr("URL firmadas por Varnex para {n} archivo(s) (vía CloudFront)",
            "URLs signed by Varnex for {n} file(s) (via CloudFront)", {{"n", n}}));
}

std::string CdnTransport::url_for(const std::string& key, std::stop_token stop) {
    bool stale = false;
    {
        std::lock_guard lock(mutex_);
        const double now = std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
        // A URL counts as stale TTL_MARGIN_S before it runs out, so a request does not start with
        // one about to expire. With an expiry of 1000 and a margin of 60, it is stale from just
        // after 940. An expiry of 0 switches the test off.
        stale = expiry_ > 0 && now > expiry_ - static_cast<double>(TTL_MARGIN_S);
        if (auto it = urls_.find(key); it != urls_.end() && !stale) return it->second;
    }
    // Signed without holding the lock, so a slow request does not block workers whose URL is
    // ready. Two workers may sign the same key at once; both results are stored and the later one
    // stays.
    SignedUrls fresh = sign({key}, std::move(stop));
    std::lock_guard lock(mutex_);
    for (auto& [k, v] : fresh.urls) urls_[k] = v;
    if (stale) expiry_ = expiry_seconds(fresh.expires_at);
    // Cannot miss: signing throws when the key got no URL, and the lock has been held since the
    // URL was stored, so another worker's 403 cannot erase it in between.
    return urls_.at(key);
}

// Fetches one range into its place in the file, trying up to ATTEMPTS times. Returning means that
// exactly the wanted bytes were handed to the file. Otherwise it throws: TransportRefused when
// other files would fare no better, CdnError when the attempts ran out, the file error itself when
// writing failed, or Interrupted on a stop.
void CdnTransport::fetch_chunk(const std::string& key, std::uint64_t start, std::uint64_t end, bool whole, int fd,
                               const fs::path& part, std::stop_token stop) {
    const std::uint64_t want = end - start + 1;
    // The closing slash is part of the match: without it, "bytes 0-9" would also accept an answer
    // for "bytes 0-99/500".
    const std::string asked = fmt::format("bytes {}-{}/", start, end);
    const auto header = [](const http::Headers& headers, std::string_view name) {
        for (const auto& [n, v] : headers)
            if (base::ascii_lower(n) == name) return v;
        return std::string();
    };
    std::string last;
    int refusals = 0;  // attempts answered 403 in a row, each after the one before dropped the URL
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        base::throw_if_stopped(stop);
        const std::string url = url_for(key, stop);  // a failure to sign ends the chunk at once
        try {
            http::check_url(url);
        } catch (const http::HttpError& e) {
            // An address the client will never reach: no attempt, nor another file, changes that.
            throw fetch::TransportRefused(fmt::format("no se pudo bajar {}: {}", key, e.what()));
        }
        // Starts at 0 on each attempt, so a retry writes from the chunk's first byte again, over
        // whatever a broken attempt left there.
        std::uint64_t written = 0;  // bytes of this attempt in the file
        bool file_failed = false;
        // Arriving bytes are gathered into writes of STAGE bytes: eight writers of one file
        // take its lock far less often than with one write per network read.
        std::string staged;
        const auto flush = [&] {
            std::size_t done = 0;
            while (done < staged.size()) {
                // pwrite takes its offset as an argument and leaves the descriptor's position
                // alone, which is what lets several workers share one fd. It may write less than
                // asked, hence the loop.
                const ssize_t w = ::pwrite(fd, staged.data() + done, staged.size() - done,
                                           static_cast<off_t>(start + written + done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    // Set before throwing, because the exception may pass through the HTTP client
                    // on its way out; the flag tells a disk failure from a network one whatever
                    // type arrives.
                    file_failed = true;
                    file_error(part, "write");
                }
                done += static_cast<std::size_t>(w);
            }
            written += staged.size();
            staged.clear();
        };
        try {
            // The asked range goes straight to its place in the ".part" file as it arrives; any
            // other answer stays in memory, bounded by the chunk's length.
            http::Response r =
                http_->send({.method = "GET",
                             .url = url,
                             .headers = {{"Range", fmt::format("bytes={}-{}", start, end)}},
                             .timeout = RANGE_TIMEOUT,
                             .follow_redirects = false,
                             .stop = stop,
                             .max_body = static_cast<std::size_t>(want),
                             .sink_accepts =
                                 [&](long status, const http::Headers& headers) {
                                     // A 206 must name the very range asked for. A 200 carries the
                                     // object from its first byte, so it fits only when this chunk
                                     // is the whole object; elsewhere it would put the wrong bytes
                                     // at this offset.
                                     return (status == 206 && header(headers, "content-range").starts_with(asked)) ||
                                            (status == 200 && whole);
                                 },
                             .sink =
                                 [&](std::string_view bytes) {
                                     if (staged.capacity() < STAGE) staged.reserve(STAGE);
                                     staged.append(bytes);
                                     if (staged.size() >= STAGE) flush();
                                 }});
            // Writes the remainder that never reached STAGE bytes. It must come before the success
            // check, or a chunk could be reported as done with its tail still in memory.
            flush();
            // Counts only 403s in a row. Answers of 403, 500, 403 leave it at 1 and end in a
            // CdnError; two 403s as the last answers leave 2, and the transport is reported as
            // refused.
            refusals = r.status == 403 ? refusals + 1 : 0;
            if (r.status == 403 && attempt < ATTEMPTS) {
                {
                    std::lock_guard lock(mutex_);
                    // Dropping the URL makes url_for() sign a new one on the next attempt, even
                    // when the recorded expiry says the old one should still work.
                    urls_.erase(key);
                }
                last = "403 de CloudFront (URL vencida)";
            } else if (r.status != 200 && r.status != 206) {
                last = fmt::format("CloudFront respondió {} para {}", r.status, key);
            } else if (r.body_cut || r.body_bytes != want) {
                std::uint64_t got = r.body_bytes;
                // A cut body was longer than allowed, so the bytes received do not tell its real
                // size. The message uses Content-Length, or want + 1 if that is absent or not a
                // number.
                if (r.body_cut) got = number(r.header("Content-Length").value_or("")).value_or(want + 1);
                last = fmt::format("rango incompleto ({} de {} bytes) para {}", got, want, key);
            } else if (!r.body_in_sink) {
                // The length is right but the sink did not accept the answer, so its bytes are in
                // memory and not in the file. This must not count as success.
                last = fmt::format("CloudFront respondió el rango {} en vez de bytes {}-{} para {}",
                                   base::cut_code_points(r.header("Content-Range").value_or("(ninguno)"), 80), start,
                                   end, key);
            } else {
                return;
            }
        } catch (const base::Interrupted&) {
            throw;
        } catch (const fetch::TransportRefused&) {
            throw;
        } catch (const std::exception& e) {
            if (file_failed) throw;  // the disk, not the line: trying again would not help
            refusals = 0;
            last = e.what();
        }
        // The wait grows with the attempt: 1 s after the first, 2 s after the second, and none
        // after the last. A stop during the wait ends the download at once.
        if (attempt < ATTEMPTS && !sleeper_->sleep_for(std::chrono::seconds(attempt), stop)) throw base::Interrupted();
    }
    const std::string failure = fmt::format("no se pudo bajar {} [{}-{}]: {}", key, start, end, last);
    // Refused last with a URL signed anew after a 403: every other object would be refused too.
    if (refusals >= 2) throw fetch::TransportRefused(failure);
    throw CdnError(failure);
}

// Takes one file from signed URL to final name. On failure or stop, the ".part" and state files
// are left in place for the next attempt. An empty file has no chunks: it makes no requests and is
// simply created and renamed.
void CdnTransport::download(const fetch::RemoteFile& file, const fs::path& local, const fetch::Progress& progress,
                            std::stop_token stop) {
    base::throw_if_stopped(stop);
    const fs::path part = local.string() + ".part";
    const fs::path state = local.string() + ".chunks.json";
    const std::uint64_t size = file.size;
    const std::uint64_t count = count_chunks(size, chunk_);

    std::set<std::uint64_t> done = already_done(state, part, size, chunk_);
    // Kept only when chunks of it are done; a link standing there is refused either way.
    base::UniqueFd fd = base::open_part_file(part, !done.empty());
    // Gives the file its full length at once, so chunks can land in any order and already_done()
    // can compare sizes later. It is skipped on a resume, where the length has already been
    // checked.
    if (done.empty() && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) file_error(part, "truncate");
    const base::FileId written = base::file_id(fd.get(), part);

    std::vector<Chunk> pending;
    // With size 10 and chunk 4 the ranges are 0-3, 4-7 and 8-9; the min keeps the last one inside
    // the object.
    for (std::uint64_t i = 0; i < count; ++i)
        if (!done.contains(i)) pending.push_back({i, i * chunk_, std::min((i + 1) * chunk_, size) - 1});
    if (!done.empty() && progress) progress(std::min<std::uint64_t>(size, done.size() * chunk_));

    std::mutex error_mutex;
    std::exception_ptr first_error;
    // Keeps the first error only. Workers and the recorder both report here, and the error is
    // thrown from the calling thread once they have finished.
    const auto failed = [&](std::exception_ptr error) {
        std::lock_guard lock(error_mutex);
        if (!first_error) first_error = std::move(error);
    };
    const auto has_failed = [&] {
        std::lock_guard lock(error_mutex);
        return first_error != nullptr;
    };

    // Chunks are disjoint ranges of the file: workers write them in place as they arrive and go
    // on to the next; the recorder takes them in arrival order and, for each, syncs the file (the state
    // never claims bytes the disk does not hold yet), rewrites the state and tells `progress`.
    // One sync covers everything written before it, so the recorder keeps up without making
    // the workers wait for the disk.
    struct Written {
        std::uint64_t index = 0;
        std::uint64_t length = 0;
    };
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<Written> queue;
    bool workers_done = false;
    bool complete = false;  // every chunk arrived: what is left needs no sync, the state goes
    // From here until the join, `done` belongs to this thread alone, so it needs no lock.
    // `progress` is also called only from here during that time, one call after another, with the
    // length of each chunk and not a running total.
    std::jthread recorder([&] {
        bool recording = true;
        for (;;) {
            Written w;
            bool skip = false;
            {
                std::unique_lock lock(queue_mutex);
                queue_cv.wait(lock, [&] { return !queue.empty() || workers_done; });
                // Ends only when the queue is empty and the workers have finished, so chunks still
                // waiting are recorded even after a stop or a failed chunk.
                if (queue.empty()) return;
                w = queue.front();
                queue.pop_front();
                skip = complete;
            }
            try {
                if (recording && !skip) {
                    if (::fdatasync(fd.get()) != 0) file_error(part, "sync");
                    done.insert(w.index);
                    write_state(state, size, chunk_, done);
                }
                if (progress) progress(w.length);
            } catch (...) {
                recording = false;  // a state that cannot be kept true is not written again
                failed(std::current_exception());
            }
        }
    });

    // A failed chunk does not hold the others back: they go on and are recorded, so the next try
    // fetches only what is missing. Its error shares the recorder's first-error slot.
    const auto fetch_one = [&](std::size_t n) {
        const Chunk& c = pending[n];
        try {
            fetch_chunk(file.key, c.start, c.end, count == 1, fd.get(), part, stop);
            // Start writing the chunk out now, so the recorder's sync finds little left to do.
            ::sync_file_range(fd.get(), static_cast<off_t>(c.start), static_cast<off_t>(c.end - c.start + 1),
                              SYNC_FILE_RANGE_WRITE);
            {
                std::lock_guard lock(queue_mutex);
                queue.push_back({c.index, c.end - c.start + 1});
            }
            queue_cv.notify_one();
        } catch (...) {
            // Nothing may escape into parallel_for: the error is kept for later and this worker
            // can go on to the next chunk.
            failed(std::current_exception());
        }
    };
    base::parallel_for(pending.size(), static_cast<std::size_t>(concurrency_), fetch_one, {.stop = stop});
    {
        // Both flags change under the queue's lock, so the recorder cannot miss the wake-up
        // between testing its condition and going to sleep. After a stop or an error `complete`
        // stays false, and the remaining entries are still synced and recorded for the resume.
        std::lock_guard lock(queue_mutex);
        workers_done = true;
        complete = !stop.stop_requested() && !has_failed();
    }
    queue_cv.notify_one();
    recorder.join();
    // The stop is tested first because it also makes chunks fail; the caller then sees an
    // interruption and not one of those errors. Reading first_error without its lock is fine here,
    // as the recorder has been joined.
    if (stop.stop_requested()) throw base::Interrupted();
    if (first_error) std::rethrow_exception(first_error);
    // Closing can still report a failed write, so it is checked before the file gets its final
    // name.
    if (fd.close() != 0) file_error(part, "close");
    base::rename_part(written, part, local);
    std::error_code ec;
    fs::remove(state, ec);  // a state left behind is ignored next time: its object is complete
}

// Chooses the route: nullptr means no CDN transport, so the download goes straight to S3. That is
// silent when S3 was requested and logged when there is no server or token to sign with. Asking
// for the CDN without them throws instead of falling back to billed egress.
std::unique_ptr<fetch::DownloadTransport> make_transport(const settings::NodeConfig& cfg,
                                                         std::shared_ptr<http::Transport> transport,
                                                         const base::LogSink& log) {
    if (cfg.via == settings::Via::s3) return nullptr;
    const auto token = cfg.auth_token();
    if (settings::has_text(cfg.server) && token) {
        // The token provider holds `cfg` by reference so that each signing reads the current
        // session; `cfg` must therefore outlive the returned transport.
        CdnOptions options{
            .transport = std::move(transport), .concurrency = cfg.concurrency, .log = log, .token_provider = [&cfg] {
                return cfg.auth_token();
            }};
        return std::make_unique<CdnTransport>(*cfg.server, *token, cfg.project_id, cfg.day, std::move(options));
    }
    if (cfg.via == settings::Via::cdn)
        throw base::Error("--via cdn necesita --server y --token (Varnex firma las URL)");
    if (log)
        log(tr("Sin sesión de Varnex: la bajada va por S3 directo (egreso facturado por GB)",
               "No Varnex session: downloading straight from S3 (egress billed per GB)"));
    return nullptr;
}

}  // namespace qz::node::cdn
