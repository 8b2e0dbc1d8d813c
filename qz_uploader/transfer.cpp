#include "qz_uploader/transfer.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/http/http.hpp"
#include "base/parallel.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "protocol/agent_protocol.hpp"
#include "qz_uploader/hashing.hpp"
#include "qz_uploader/s3/retry.hpp"
#include "qz_uploader/scan.hpp"
#include "qz_uploader/verdict.hpp"
#include "varnex/varnex.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ios>
#include <map>
#include <set>
#include <utility>

namespace qz::uploader::transfer {

namespace fs = std::filesystem;
using state::CardStatus;
using state::FileState;
using state::FileStatus;
using state::Parts;
using state::PartsWrite;

namespace {

constexpr std::size_t ERROR_CHARS = 500;
constexpr std::int64_t MIB = 1024 * 1024;

//! One of this module's own failure texts; like a storage answer, it marks the file failed.
class UploadFailure : public base::Error {
public:
    explicit UploadFailure(const std::string& text, bool retries_spent = false)
        : base::Error(text), retries_spent_(retries_spent) {}
    //! It comes of a storage answer that every retry got too (see retries_spent below).
    bool retries_spent() const { return retries_spent_; }

private:
    bool retries_spent_;
};

//! The bytes that storage was given are not the bytes that were verified: the file changed
//! after its verification (its size, time and inode put back, or changed within them).
class ChangedSinceVerified : public base::Error {
public:
    using base::Error::Error;
};

std::string changed_text(std::string_view rel_path) {
    return fmt::format("{}: changed since it was verified; verified again on the next pass", rel_path);
}

//! The failure is a storage answer worth retrying (a 500, a throttling answer) that the client
//! got through all its retries: the next file of the card would most likely spend them again.
bool retries_spent(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const s3::ServiceError& e) {
        return s3::is_retryable(e.status(), e.code());
    } catch (const UploadFailure& e) {
        return e.retries_spent();
    } catch (...) {
        return false;
    }
}

//! What the progress sink threw while a file was hashed, carried past the file-error handling
//! so that it reaches the caller as it was.
struct SinkFailure {
    std::exception_ptr inner;
};

//! The text of a failure that marks a file "failed" (storage answers, connection failures,
//! file errors, our own failure texts), or nullopt for one that must reach the caller:
//! credentials failures (the callers report them and retry) and anything unexpected.
std::optional<std::string> handled_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CredentialsError&) {
        return std::nullopt;
    } catch (const varnex::RefusalError&) {
        return std::nullopt;
    } catch (const http::HttpError&) {
        return std::nullopt;
    } catch (const base::Error& e) {
        return std::string(e.what());
    } catch (const fs::filesystem_error& e) {
        return std::string(e.what());
    } catch (const std::ios_base::failure& e) {
        return std::string(e.what());
    } catch (...) {
        return std::nullopt;
    }
}

// Completion answers after which the upload id is of no further use: the upload is gone, or
// its parts can never be completed as they are.
bool forgets_upload(std::string_view code) {
    static const std::set<std::string, std::less<>> codes = {"NoSuchUpload", "404", "InvalidPart", "InvalidPartOrder",
                                                             "EntityTooSmall"};
    return codes.contains(code);
}

bool upload_unknown(std::string_view code) {
    return code == "NoSuchUpload" || code == "404";
}

std::string part_record(std::string_view etag, std::string_view crc) {
    return fmt::format("{}|{}", etag, crc);
}

std::pair<std::string, std::string> split_record(std::string_view record) {
    const auto bar = record.find('|');
    if (bar == std::string_view::npos) return {std::string(record), ""};
    return {std::string(record.substr(0, bar)), std::string(record.substr(bar + 1))};
}

std::string errno_text(std::string_view doing, const fs::path& path) {
    return fmt::format("cannot {} {}: {}", doing, path.string(), std::strerror(errno));
}

//! A file opened for the part workers, which read it with pread from any thread.
class PartFile {
public:
    explicit PartFile(const fs::path& path) : path_(path), fd_(base::open_retry(path, O_RDONLY)) {
        if (!fd_) throw base::Error(errno_text("open", path));
    }

    const fs::path& path() const { return path_; }

    //! The CRC32 of `length` bytes from `offset`, read through `buffer`. A file that ends
    //! sooner has changed since it was verified, and that range fails.
    std::uint32_t crc32(std::uint64_t offset, std::uint64_t length, std::vector<char>& buffer) const {
        std::uint32_t crc = 0;
        std::uint64_t done = 0;
        while (done < length) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
            const std::size_t n = base::pread_full(fd_.get(), buffer.data(), want, offset + done, path_);
            crc = s3::crc32_update(crc, std::string_view(buffer.data(), n));
            done += n;
            if (n < want)
                throw base::Error(fmt::format("{} ended {} bytes early (it changed during the upload)", path_.string(),
                                              length - done));
        }
        return crc;
    }

private:
    fs::path path_;
    base::UniqueFd fd_;
};

// Checksums are computed through a buffer that stays in the processor's cache; the bytes then
// stream from the page cache to the connection. Holding whole parts in memory instead costs
// several passes over main memory per byte and a page fault per page of every new buffer.
constexpr std::size_t CRC_BUFFER = 1 << 20;

struct FileInfo {
    std::int64_t size = 0;
    double mtime = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    std::int64_t ctime_ns = 0;
};

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

FileInfo stat_regular(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw base::Error(errno_text("read", path));
    if (!S_ISREG(st.st_mode)) throw base::Error(fmt::format("{} is not a regular file", path.string()));
    return {static_cast<std::int64_t>(st.st_size),
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
            nanoseconds(st.st_mtim), static_cast<std::uint64_t>(st.st_ino), nanoseconds(st.st_ctim)};
}

base::LogSink stderr_sink() {
    return [](std::string_view line) {
        std::string text(line);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
}

bool status_in(FileStatus status, std::initializer_list<FileStatus> set) {
    return std::find(set.begin(), set.end(), status) != set.end();
}

// The first three paths joined by ", ", and "…" when there are more.
std::string first_paths(const std::vector<std::string>& paths) {
    constexpr std::size_t SHOWN = 3;
    std::vector<std::string> shown(paths.begin(), paths.begin() + std::min(paths.size(), SHOWN));
    return fmt::format("{}{}", fmt::join(shown, ", "), paths.size() > SHOWN ? "\u2026" : "");
}

}  // namespace

struct Uploader::Session {
    std::shared_ptr<s3::Client> client;
    Credentials credentials;
};

//! One body going out: counted among those sending until its last byte went (or it failed);
//! the last one to end tells the idle sink.
class Uploader::Sending {
public:
    explicit Sending(Uploader& uploader) : uploader_(uploader) { ++uploader_.sending_; }
    ~Sending() { end(); }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;
    void end() {
        if (ended_) return;
        ended_ = true;
        if (--uploader_.sending_ != 0) return;
        uploader_.throttle_->idle();
        if (uploader_.idle_) uploader_.idle_();
    }

private:
    Uploader& uploader_;
    bool ended_ = false;
};

//! How many parts of one file may be under way at once. A worker enters before its part and
//! leaves after it; the sending threads tell each step and whether the throttle held it back.
class Uploader::Lanes {
public:
    Lanes(int most, int open, const base::Clock& clock)
        : most_(std::max(1, most)), open_(std::clamp(open, 1, most_)), clock_(clock), since_(clock.monotonic()) {}

    void enter() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return busy_ < open_; });
        ++busy_;
    }
    void leave() {
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        opened_.notify_one();
    }
    //! One step went out; `held` when the throttle made it wait. Parts that the throttle has
    //! held back none of for LANE_AFTER_SECONDS do not fill the limit: with every lane busy,
    //! one more may start.
    void step(bool held) {
        const auto now = clock_.monotonic();
        {
            std::lock_guard lock(mutex_);
            if (held) {
                since_ = now;
                return;
            }
            if (open_ >= most_ || busy_ < open_) return;
            if (std::chrono::duration<double>(now - since_).count() < LANE_AFTER_SECONDS) return;
            ++open_;
            since_ = now;
        }
        opened_.notify_one();
    }
    int open() const {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    const int most_;
    int open_;
    const base::Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    int busy_ = 0;
    // The last step the throttle held back, the file's start or the last lane opened.
    base::MonoTime since_;
};

//! One present file after verification: its row, the file to read, and whether it may go up.
struct Uploader::Checked {
    FileState row;
    fs::path local;
    bool passed = false;
};

Uploader::Uploader(std::shared_ptr<CredentialProvider> provider, std::shared_ptr<state::State> state,
                   UploaderOptions options)
    : provider_(std::move(provider)),
      state_(std::move(state)),
      part_size_(options.part_size),
      concurrency_(std::max(1, options.concurrency)),
      throttle_(options.throttle ? std::move(options.throttle) : std::make_shared<throttle::Throttle>()),
      log_(options.log ? std::move(options.log) : stderr_sink()),
      progress_(std::move(options.progress)),
      already_(std::move(options.already)),
      idle_(std::move(options.idle)),
      events_(std::move(options.events)),
      factory_(std::move(options.s3_client_factory)),
      clock_(options.clock ? options.clock : &base::system_clock()),
      retarget_(options.retarget),
      settle_seconds_(options.settle_seconds) {
    if (part_size_ < options.min_part_size || part_size_ > MAX_PART_SIZE)
        throw base::ValueError(fmt::format("invalid part size: {} bytes (accepted {} to {})", part_size_,
                                           options.min_part_size, MAX_PART_SIZE));
    // Requests are signed with the provider's credentials of their moment, so a file that takes
    // longer than its credentials live keeps uploading across a renewal.
    if (!factory_) factory_ = [provider = provider_](const Credentials&) { return make_s3_client(provider); };
}

void Uploader::set_log(base::LogSink log) {
    log_ = log ? std::move(log) : stderr_sink();
}

double Uploader::now() const {
    return static_cast<double>(clock_->now().time_since_epoch().count()) / 1e6;
}

void Uploader::emit(const UploadEvent& event) {
    if (events_) events_(event);
}

void Uploader::report(std::uint64_t bytes) {
    if (progress_) progress_(bytes);
}

void Uploader::report_already(std::uint64_t bytes) {
    if (bytes == 0) return;
    if (already_)
        already_(bytes);
    else
        report(bytes);
}

std::uint64_t Uploader::sent_step() const {
    // Without a limit nothing paces the steps: the connection takes the body in its own sizes.
    if (throttle_->current_rate() <= 0) return 0;
    return static_cast<std::uint64_t>(throttle_->step_bytes());
}

void Uploader::sent(std::uint64_t bytes, std::uint64_t length, std::uint64_t& counted, Lanes* lanes) {
    // Every step waits for the throttle before it leaves, so a limited upload goes out evenly
    // and its progress moves with it; a retry's bytes are on the line again and are asked for
    // again, but count as done only once.
    const bool held = throttle_->acquire(static_cast<std::int64_t>(bytes));
    if (lanes) lanes->step(held);
    const auto add = std::min(bytes, length - counted);
    counted += add;
    if (add > 0) report(add);
}

void Uploader::file_event(const FileState& file) {
    emit(UploadEvent{.kind = UploadEvent::Kind::file,
                     .card = file.card,
                     .path = file.rel_path,
                     .size = file.size,
                     .file_status = file.status,
                     .error = file.error});
}

void Uploader::card_event(const mhl::MHLManifest& manifest, CardStatus status) {
    emit(UploadEvent{.kind = UploadEvent::Kind::card,
                     .card = manifest.card_name(),
                     .card_status = status,
                     .files = manifest.entries.size(),
                     .bytes = manifest.total_bytes(),
                     .not_in_mhl = not_in_mhl_});
}

Uploader::Session Uploader::session() {
    // The provider's own lock is taken and released before ours: no two locks at once.
    Credentials credentials = provider_->current();
    std::lock_guard lock(client_mutex_);
    if (!client_ || client_key_id_ != credentials.access_key_id) {
        client_ = factory_(credentials);
        client_key_id_ = credentials.access_key_id;
    }
    return {client_, std::move(credentials)};
}

std::shared_ptr<s3::Client> Uploader::client() {
    return session().client;
}

std::string Uploader::object_key(std::string_view card, std::string_view rel_path) {
    return fmt::format("{}{}/{}", provider_->current().prefix, card, rel_path);
}

std::int64_t Uploader::part_size_for(std::int64_t size) const {
    if (size <= 0 || (size + part_size_ - 1) / part_size_ <= MAX_PARTS) return part_size_;
    const std::int64_t needed = (size + MAX_PARTS - 1) / MAX_PARTS;
    return std::min(MAX_PART_SIZE, (needed + MIB - 1) / MIB * MIB);
}

// ---- verification ----

Uploader::Digest Uploader::digest_of(const fs::path& path, const std::string& algo, std::int64_t size) {
    std::uint64_t read = 0;
    auto progress = [&](std::uint64_t n) {
        read += n;
        try {
            report(n);
        } catch (...) {
            throw SinkFailure{std::current_exception()};
        }
    };
    // One read gives the digest and the CRC32 that the upload proves its bytes by.
    auto found = hashing::file_digests(path, {algo}, progress);
    if (found.changed) throw UploadFailure(*found.changed);
    Digest digest;
    digest.hex = found.hashes.at(hashing::canonical(algo));
    digest.crc32 = found.crc32;
    if (read != static_cast<std::uint64_t>(size))
        throw UploadFailure(
            fmt::format("{} changed while it was read: {} bytes instead of {}", path.string(), read, size));
    return digest;
}

std::vector<Uploader::Checked> Uploader::check_files(const mhl::MHLManifest& manifest, CardResult& result) {
    const std::string card = manifest.card_name();
    const Credentials target = provider_->current();
    const std::string& prefix = target.prefix;
    std::vector<Checked> checked;
    // A generation the card's chain names, or a child history its history references, that is
    // not what the history says: the card misses it, or holds another.
    for (const auto& problem : verdict::history_problems(manifest)) {
        (problem.is_missing() ? result.missing : result.mismatched).push_back(problem.path);
        result.reasons[problem.path] = verdict::problem_text(problem);
        log_(problem.of_chain()
                 ? "  " + verdict::problem_text(problem)
                 : fmt::format("  History {}: {}", mhl::shown_path(problem.path), verdict::problem_text(problem)));
    }
    const verdict::Arrival arrival = verdict::arrival_of(manifest, settle_seconds_, clock_->now());
    verdict::Volumes volumes;
    for (const auto& entry : manifest.entries) {
        const auto fault = entry.fault();
        // A path that cannot be a file of the card names nothing to check: the card misses it.
        if (fault && *fault != mhl::EntryFault::size_not_bytes) {
            result.missing.push_back(entry.rel_path);
            result.reasons[entry.rel_path] = std::string(mhl::fault_text(*fault));
            log_(fmt::format("  MHL entry {}: {}", mhl::shown_path(entry.rel_path), mhl::fault_text(*fault)));
            continue;
        }
        // entry_path keeps the entry inside the card: one that escapes is missing, never opened.
        const auto local = mhl::entry_path(manifest.root, entry.rel_path);
        if (!local && verdict::still_to_come(manifest.root, entry.rel_path, arrival)) {
            // Listed and not made yet while the card still moves (an MHL written first): as a
            // file still short of its size is, not a file the card lost.
            result.incomplete.push_back(entry.rel_path);
            log_(fmt::format("  {}: not there yet (still being copied)", mhl::shown_path(entry.rel_path)));
            continue;
        }
        if (!local) {
            result.missing.push_back(entry.rel_path);
            continue;
        }
        const std::string key = fmt::format("{}{}/{}", prefix, card, entry.rel_path);
        std::optional<FileState> stored = state_->get(card, entry.rel_path);

        const auto preferred = entry.preferred_hash();
        const std::string algo = preferred ? preferred->first : std::string(MATERIALS_HASH);
        const std::optional<std::string> expected =
            preferred ? std::optional<std::string>(preferred->second) : std::nullopt;

        // A file that cannot be read (gone since the presence check, unreadable, changing under
        // us) fails on its own; the card's other files go on.
        auto fail_read = [&](FileState row, const std::string& text) {
            row.key = key;
            row.status = FileStatus::failed;
            row.error = base::cut_code_points(text, ERROR_CHARS);
            state_->upsert(row);
            result.failed.push_back(entry.rel_path);
            log_(fmt::format("  Failed {}: {}", entry.rel_path, *row.error));
            file_event(row);
            checked.push_back({std::move(row), *local, false});
        };

        // S3 keys are UTF-8: such a name would go up under a mangled key and never be found.
        if (!base::is_valid_utf8(entry.rel_path)) {
            fail_read(stored ? *stored : FileState{.card = card, .rel_path = entry.rel_path, .key = key},
                      fmt::format("{}: the name is not valid UTF-8, which storage keys must be",
                                  base::sanitize_utf8(entry.rel_path)));
            continue;
        }
        verdict::Sighting info;
        try {
            info = verdict::sight(*local);
        } catch (const base::Error& e) {
            fail_read(stored ? *stored : FileState{.card = card, .rel_path = entry.rel_path, .key = key}, e.what());
            continue;
        }
        const auto size = static_cast<std::int64_t>(info.size);
        FileState row =
            stored ? *stored
                   : FileState{
                         .card = card, .rel_path = entry.rel_path, .size = size, .key = key, .bucket = target.bucket};
        // "done" holds for the bucket and key the file went up to: a file pointed at another
        // target (the card sent to another day) goes up again, from nothing. A row of an earlier
        // release knows no bucket: its key alone says.
        bool retargeted = false;
        if (retarget_ && (row.key != key || (row.bucket && *row.bucket != target.bucket))) {
            retargeted = true;
            if (status_in(row.status, {FileStatus::uploading, FileStatus::done})) row.status = FileStatus::verified;
            row.upload_id.reset();
            row.parts = Parts{};
            row.etag.reset();
        }
        if (retarget_ || !stored) {
            row.key = key;
            row.bucket = target.bucket;
        }

        // A file that does not match, and what it is said with. The card's own history may
        // record a later failed verification of the file: its digest never counts, the file is
        // held to the digest recorded before it, and a mismatch names that generation.
        const std::optional<std::string> failed_text =
            entry.failed_in ? std::optional<std::string>(fmt::format(
                                  "the MHL history records a failed verification in generation {}", *entry.failed_in))
                            : std::nullopt;
        const auto mismatch = [&](FileState& r, std::string text) {
            r.hash_algo = algo;
            r.hash_expected = expected;
            r.verified_local = false;
            r.status = FileStatus::mismatch;
            r.error = failed_text ? *failed_text : std::move(text);
            // Not hashed now: no digest of these bytes stands in the row.
            r.hash_computed.reset();
            r.crc32.reset();
            state_->upsert(r);
            result.mismatched.push_back(entry.rel_path);
            file_event(r);
            checked.push_back({std::move(r), *local, false});
        };
        const auto restored_note = [&] {
            if (failed_text)
                log_(fmt::format("  {}: {}; the file matches the digest recorded before it",
                                 mhl::shown_path(entry.rel_path), *failed_text));
        };
        if (fault) {  // a size that is not a number of bytes: nothing to hold the file to
            mismatch(row, std::string(mhl::fault_text(*fault)));
            continue;
        }
        if (failed_text && !preferred) {  // no digest before the failed one
            mismatch(row, *failed_text);
            continue;
        }

        // The check the row records stands for a read only where the judgement says so (the same
        // stat, on a volume whose stat vouches for the bytes); and only with the CRC32 the upload
        // proves its bytes by, for a file still to go up or gone up.
        const verdict::StoredCheck recorded{
            .algo = row.hash_algo.value_or(""),
            .expected = row.hash_expected,
            .passed = row.verified_local == true,
            .seen = {.size = static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0)),
                     .mtime_ns = row.mtime_ns.value_or(0),
                     .ctime_ns = row.ctime_ns.value_or(0),
                     .inode = row.inode.value_or(0)}};
        const bool already = row.size >= 0 && row.mtime_ns && row.ctime_ns && row.inode && row.crc32.has_value() &&
                             status_in(row.status, {FileStatus::verified, FileStatus::uploading, FileStatus::done}) &&
                             verdict::stored_check_counts(recorded, algo, expected, info, volumes.vouch(*local, info));
        if (already) {
            restored_note();
            if (retargeted) state_->upsert(row);
            // Hashed on an earlier run: those bytes count as done, so a resumed card's progress
            // reaches its end, but nothing was read now.
            report_already(static_cast<std::uint64_t>(size));
            ++result.verified;
            if (!expected) result.size_only.push_back(entry.rel_path);
            file_event(row);
            checked.push_back({row, *local, true});
            continue;
        }

        switch (verdict::size_verdict(entry, info, arrival)) {
            case verdict::SizeVerdict::same: break;
            case verdict::SizeVerdict::arriving:
                // Shorter than its MHL says while the copy still moves (some offload tools write
                // the MHL first): not a file that differs. Nothing of it is recorded; a later
                // pass takes it whole, or finds it cut.
                result.incomplete.push_back(entry.rel_path);
                log_(fmt::format("  {}: incomplete (still being copied): {} of {} bytes",
                                 mhl::shown_path(entry.rel_path), size, *entry.size));
                continue;
            case verdict::SizeVerdict::differs:
                // Not hashed: the stored size stays that of the last hashing.
                mismatch(row, fmt::format("size {} differs from the MHL ({})", size, *entry.size));
                continue;
        }

        Digest digest;
        try {
            digest = digest_of(*local, algo, size);
        } catch (const SinkFailure& f) {
            std::rethrow_exception(f.inner);
        } catch (...) {
            const auto text = handled_text(std::current_exception());
            if (!text) throw;
            fail_read(row, *text);
            continue;
        }
        const std::string& computed = digest.hex;

        const bool changed =
            row.hash_algo != algo || row.hash_expected != expected || row.hash_computed != computed || row.size != size;
        row.hash_algo = algo;
        row.hash_expected = expected;
        row.hash_computed = computed;
        row.size = size;
        row.mtime_ns = info.mtime_ns;
        row.inode = info.inode;
        row.ctime_ns = info.ctime_ns;
        row.crc32 = digest.crc32;
        const bool passed = !expected || hashing::hashes_match(algo, *expected, computed);
        if (passed) {
            restored_note();
            row.verified_local = true;
            row.error.reset();
            if (changed) {
                // New bytes start from nothing: neither "done" for the old ones nor mixed with
                // their parts (the old upload is left to the bucket's lifecycle, never aborted).
                row.status = FileStatus::verified;
                row.upload_id.reset();
                row.parts = Parts{};
                row.etag.reset();
            } else if (status_in(row.status, {FileStatus::pending, FileStatus::mismatch, FileStatus::failed})) {
                row.status = FileStatus::verified;
            }
        } else {
            row.verified_local = false;
            row.status = FileStatus::mismatch;
            row.error = failed_text ? *failed_text
                                    : fmt::format("{} mismatch: MHL {} \u00b7 computed {}", algo,
                                                  base::shown_outside(*expected), computed);
        }
        state_->upsert(row);
        if (passed) {
            ++result.verified;
            if (!expected) result.size_only.push_back(entry.rel_path);
        } else {
            result.mismatched.push_back(entry.rel_path);
        }
        file_event(row);
        checked.push_back({std::move(row), *local, passed});
    }

    // Files the manifest does not list stay on the card (the manifest defines it), but are named.
    result.not_in_mhl = mhl::unlisted_files(manifest);
    if (!result.not_in_mhl.empty())
        log_(fmt::format("  {} file(s) on the card are not in its MHL and were not uploaded: {}",
                         result.not_in_mhl.size(), first_paths(result.not_in_mhl)));
    return checked;
}

std::vector<FileState> Uploader::verify_card(const mhl::MHLManifest& manifest, CardResult& result) {
    std::vector<FileState> rows;
    for (auto& c : check_files(manifest, result)) rows.push_back(std::move(c.row));
    return rows;
}

// ---- uploading ----

FileState Uploader::upload_file(FileState file, const fs::path& local_path) {
    const Session s = session();
    if (file.status == FileStatus::done) return file;
    if (!send_file(s, file, local_path)) return file;
    std::exception_ptr failure;
    try {
        confirm_size(s, file);
    } catch (...) {
        failure = std::current_exception();
    }
    settle(file, failure);
    return file;
}

bool Uploader::send_file(const Session& s, FileState& file, const fs::path& local_path) {
    // Sent whole on an earlier pass that ended before its confirmation: only that is left. (A
    // send starts by clearing the ETag, so only a finished one leaves it.)
    if (file.status == FileStatus::uploading && file.etag) {
        report_already(static_cast<std::uint64_t>(file.size));
        return true;
    }
    file.status = FileStatus::uploading;
    file.error.reset();
    file.etag.reset();
    retries_spent_ = false;
    state_->upsert(file, PartsWrite::replace);
    file_event(file);

    try {
        if (file.size <= part_size_)
            upload_single(s, file, local_path);
        else
            upload_multipart(s, file, local_path);
        // In storage: the ETag marks the row as sent, so a pass that ends before the
        // confirmation leaves only the confirmation to the next one.
        state_->upsert(file, PartsWrite::replace);
        return true;
    } catch (...) {
        fail_upload(file, std::current_exception());
        return false;
    }
}

void Uploader::settle(FileState& file, std::exception_ptr failure) {
    if (failure) {
        fail_upload(file, failure);
        return;
    }
    file.status = FileStatus::done;
    file.error.reset();
    state_->upsert(file, PartsWrite::replace);
    file_event(file);
}

void Uploader::fail_upload(FileState& file, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ChangedSinceVerified&) {
        // Nothing of these bytes stands in storage as the file; the next pass hashes it again.
        file.status = FileStatus::mismatch;
        file.verified_local = false;
        file.error = base::cut_code_points(changed_text(file.rel_path), ERROR_CHARS);
        // The digest in the row is of the bytes that were verified, not of those on the disk.
        file.hash_computed.reset();
        file.crc32.reset();
        file.upload_id.reset();
        file.parts = Parts{};
        file.etag.reset();
        state_->upsert(file, PartsWrite::replace);
    } catch (...) {
        const auto text = handled_text(std::current_exception());
        if (!text) throw;
        retries_spent_ = retries_spent(std::current_exception());
        file.status = FileStatus::failed;
        file.error = base::cut_code_points(*text, ERROR_CHARS);
        // The parts storage accepted so far, as the workers recorded them.
        if (const auto stored = state_->get(file.card, file.rel_path)) {
            file.parts = stored->parts;
            file.upload_id = stored->upload_id;
        }
        state_->upsert(file, PartsWrite::keep);
    }
    file_event(file);
}

void Uploader::upload_single(const Session& s, FileState& file, const fs::path& local_path) {
    const auto size = static_cast<std::uint64_t>(file.size);
    s3::Body body = s3::Body::from_file(local_path, 0, size);
    // The CRC32 of the bytes that were verified: storage refuses any other bytes under it.
    if (file.crc32) {
        body.with_crc32(*file.crc32);
    } else {
        buffer_.resize(CRC_BUFFER);
        body.with_crc32(PartFile(local_path).crc32(0, size, buffer_));
    }
    std::uint64_t counted = 0;
    s3::PutObjectResult answer;
    Sending sending(*this);
    try {
        answer = s.client->put_object({.bucket = s.credentials.bucket,
                                       .key = file.key,
                                       .body = std::move(body),
                                       .content_type = std::string(MEDIA_CONTENT_TYPE),
                                       .on_sent =
                                           [&](std::uint64_t bytes) {
                                               sent(bytes, size, counted);
                                               if (counted >= size) sending.end();
                                           },
                                       .sent_step = sent_step()});
    } catch (const s3::BodyChanged&) {
        if (file.crc32) throw ChangedSinceVerified(changed_text(file.rel_path));
        throw;
    } catch (const s3::ServiceError& e) {
        if (file.crc32 && e.code() == "BadDigest") throw ChangedSinceVerified(changed_text(file.rel_path));
        throw;
    }
    // The checksum storage computed of what it took, when it says.
    if (const auto echoed = s3::crc32_from_base64(answer.checksum_crc32);
        file.crc32 && echoed && *echoed != *file.crc32)
        throw ChangedSinceVerified(changed_text(file.rel_path));
    file.etag = answer.etag;
    if (counted < size) report(size - counted);
}

state::Parts Uploader::reconcile(const Session& s, FileState& file, std::int64_t part_size, int count) {
    std::vector<s3::PartInfo> listed;
    int marker = 0;
    while (true) {
        s3::ListPartsResult page;
        try {
            page = s.client->list_parts({.bucket = s.credentials.bucket,
                                         .key = file.key,
                                         .upload_id = *file.upload_id,
                                         .part_number_marker = marker,
                                         .max_parts = 1000});
        } catch (const s3::ServiceError& e) {
            if (!upload_unknown(e.code())) throw;
            file.upload_id.reset();
            return {};
        }
        listed.insert(listed.end(), page.parts.begin(), page.parts.end());
        if (!page.is_truncated) break;
        if (page.next_part_number_marker <= marker)
            throw UploadFailure("ListParts answered a truncated page without a next part number");
        marker = page.next_part_number_marker;
    }

    // Parts cut at another part size (it changed between runs) cannot be completed with the
    // parts of this one: such an upload is started again.
    for (const auto& part : listed) {
        const std::int64_t want =
            part.part_number == count ? file.size - static_cast<std::int64_t>(count - 1) * part_size : part_size;
        if (part.part_number < 1 || part.part_number > count || static_cast<std::int64_t>(part.size) != want) {
            log_(fmt::format("  {}: the parts in S3 were cut at another part size; starting the upload again",
                             file.rel_path));
            file.upload_id.reset();
            return {};
        }
    }

    const Parts ours = file.parts.value_or(Parts{});
    Parts held;
    for (const auto& part : listed) {
        std::string crc = part.checksum_crc32;
        if (crc.empty()) {
            // A listing without checksums: ours stands for the same ETag.
            if (const auto it = ours.find(part.part_number); it != ours.end()) {
                auto [etag, stored_crc] = split_record(it->second);
                if (etag == part.etag) crc = stored_crc;
            }
        }
        held[part.part_number] = part_record(part.etag, crc);
    }
    return held;
}

void Uploader::upload_multipart(const Session& s, FileState& file, const fs::path& local_path) {
    const std::int64_t part_size = part_size_for(file.size);
    if (part_size != part_size_)
        log_(fmt::format("  {}: part size raised to {} MiB to stay within {} parts", file.rel_path, part_size / MIB,
                         MAX_PARTS));
    const int count = static_cast<int>((file.size + part_size - 1) / part_size);

    Parts held;
    if (file.upload_id) {
        held = reconcile(s, file, part_size, count);
        if (!file.upload_id) held.clear();
        file.parts = held;
        state_->upsert(file, PartsWrite::replace);
    }
    if (!file.upload_id) {
        const auto created = s.client->create_multipart_upload(
            {.bucket = s.credentials.bucket, .key = file.key, .content_type = std::string(MEDIA_CONTENT_TYPE)});
        file.upload_id = created.upload_id;
        file.parts = Parts{};
        file.etag.reset();
        state_->upsert(file, PartsWrite::replace);
    }

    // Each part's CRC32, to prove at the end that the parts make up the bytes that were verified.
    // A held part whose checksum nobody can tell is sent again: it proves nothing.
    std::map<int, std::uint32_t> crcs;
    if (file.crc32) {
        for (auto it = held.begin(); it != held.end();) {
            if (const auto crc = s3::crc32_from_base64(split_record(it->second).second)) {
                crcs[it->first] = *crc;
                ++it;
            } else {
                it = held.erase(it);
            }
        }
    }
    std::vector<int> pending;
    std::uint64_t held_bytes = 0;
    for (int n = 1; n <= count; ++n) {
        if (!held.contains(n)) {
            pending.push_back(n);
            continue;
        }
        const auto offset = static_cast<std::uint64_t>(n - 1) * static_cast<std::uint64_t>(part_size);
        held_bytes += std::min<std::uint64_t>(part_size, static_cast<std::uint64_t>(file.size) - offset);
    }
    report_already(held_bytes);
    if (!pending.empty()) {
        log_(fmt::format("  {}: {}/{} parts already in S3, uploading {}", file.rel_path, held.size(), count,
                         pending.size()));

        struct Outcome {
            std::string record;
            std::uint32_t crc = 0;
            std::exception_ptr failure;
        };
        std::vector<Outcome> outcomes(pending.size());
        const std::string bucket = s.credentials.bucket;
        const std::string key = file.key;
        const std::string upload_id = *file.upload_id;
        const std::string card = file.card;
        const std::string rel = file.rel_path;
        const std::int64_t size = file.size;
        const PartFile source(local_path);
        // Without a limit every worker sends; with one, as many as fill it, as found before at
        // this rate (a new rate starts from one).
        const double rate = throttle_->current_rate();
        Lanes lanes(concurrency_, rate <= 0 ? concurrency_ : rate == lanes_rate_ ? lanes_ : 1, *clock_);

        // Each part's failure is kept with it, so the parts that went are recorded either way.
        base::parallel_for(pending.size(), static_cast<std::size_t>(concurrency_), [&](std::size_t i) {
            const int n = pending[i];
            const auto offset = static_cast<std::uint64_t>(n - 1) * static_cast<std::uint64_t>(part_size);
            const auto length = std::min<std::uint64_t>(part_size, static_cast<std::uint64_t>(size) - offset);
            // The part is read for its checksum before its turn comes: the line does not wait
            // for the disk between one part and the next.
            try {
                std::vector<char> buffer(CRC_BUFFER);
                outcomes[i].crc = source.crc32(offset, length, buffer);
            } catch (...) {
                outcomes[i].failure = std::current_exception();
                return;
            }
            lanes.enter();
            // The lane is the body's: once its last byte went, the next part goes while this
            // one waits for storage's answer.
            Sending sending(*this);
            bool left = false;
            const auto leave = [&] {
                sending.end();
                if (!std::exchange(left, true)) lanes.leave();
            };
            try {
                // A retry opens the range again: the same bytes go, or the checksum refuses them.
                s3::Body body = s3::Body::from_file(source.path(), offset, length);
                body.with_crc32(outcomes[i].crc);
                std::uint64_t counted = 0;
                const auto answer = s.client->upload_part({.bucket = bucket,
                                                           .key = key,
                                                           .upload_id = upload_id,
                                                           .part_number = n,
                                                           .body = std::move(body),
                                                           .on_sent =
                                                               [&](std::uint64_t bytes) {
                                                                   sent(bytes, length, counted, &lanes);
                                                                   if (counted >= length) leave();
                                                               },
                                                           .sent_step = sent_step()});
                outcomes[i].record = part_record(answer.etag, answer.checksum_crc32);
                state_->record_part(card, rel, n, outcomes[i].record);
                if (counted < length) report(length - counted);
            } catch (...) {
                outcomes[i].failure = std::current_exception();
            }
            leave();
        });
        if (rate > 0) {
            lanes_ = lanes.open();
            lanes_rate_ = rate;
        }

        int failed = 0;
        std::optional<std::string> first_error;
        bool spent = false;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (!outcomes[i].failure) {
                held[pending[i]] = outcomes[i].record;
                crcs[pending[i]] = outcomes[i].crc;
                continue;
            }
            const auto text = handled_text(outcomes[i].failure);
            if (!text) std::rethrow_exception(outcomes[i].failure);
            ++failed;
            if (!first_error) {
                first_error = *text;
                spent = retries_spent(outcomes[i].failure);
            }
        }
        if (failed > 0)
            throw UploadFailure(fmt::format("{} part(s) failed; resumes on the next run: {}", failed, *first_error),
                                spent);
    }

    if (file.crc32) {
        std::uint32_t whole = 0;
        for (int n = 1; n <= count; ++n) {
            const auto offset = static_cast<std::uint64_t>(n - 1) * static_cast<std::uint64_t>(part_size);
            const auto length = std::min<std::uint64_t>(part_size, static_cast<std::uint64_t>(file.size) - offset);
            whole = n == 1 ? crcs.at(n) : s3::crc32_combine(whole, crcs.at(n), length);
        }
        if (whole != *file.crc32) {
            // Never completed: the object would hold other bytes than the manifest certifies.
            try {
                s.client->abort_multipart_upload(
                    {.bucket = s.credentials.bucket, .key = file.key, .upload_id = *file.upload_id});
            } catch (...) {
                const auto text = handled_text(std::current_exception());
                if (!text) throw;
                log_(fmt::format("  {}: the unfinished upload could not be dropped: {}", file.rel_path, *text));
            }
            throw ChangedSinceVerified(changed_text(file.rel_path));
        }
    }

    std::vector<s3::CompletedPart> parts;
    parts.reserve(held.size());
    for (const auto& [n, record] : held) {
        auto [etag, crc] = split_record(record);
        parts.push_back({n, std::move(etag), std::move(crc)});
    }
    try {
        const auto done = s.client->complete_multipart_upload(
            {.bucket = s.credentials.bucket, .key = file.key, .upload_id = *file.upload_id, .parts = std::move(parts)});
        file.etag = done.etag;
    } catch (const s3::ServiceError& e) {
        if (forgets_upload(e.code())) {
            // Completing these parts can never succeed: the next attempt starts afresh rather
            // than failing the same way on every pass.
            file.upload_id.reset();
            file.parts = Parts{};
            state_->upsert(file, PartsWrite::replace);
        }
        throw;
    }
    file.parts = held;
}

namespace {

// The size storage lists for a sent file (nullopt: not listed) held against the file's.
void require_listed_size(const FileState& file, std::optional<std::uint64_t> listed) {
    if (!listed) throw UploadFailure("the object is not in S3 after completing the upload");
    if (static_cast<std::int64_t>(*listed) != file.size)
        throw UploadFailure(fmt::format("S3 reports {} bytes but the file has {}", *listed, file.size));
}

// The folder of a file's key: the key without the file's card-relative path.
std::string key_folder(const FileState& file) {
    if (file.key.size() > file.rel_path.size() && file.key.ends_with("/" + file.rel_path))
        return file.key.substr(0, file.key.size() - file.rel_path.size());
    return file.key;
}

}  // namespace

void Uploader::confirm_size(const Session& s, const FileState& file) {
    // Listing is the only read the session policy grants.
    const auto listing = s.client->list_objects_v2({.bucket = s.credentials.bucket, .prefix = file.key, .max_keys = 1});
    std::optional<std::uint64_t> listed;
    for (const auto& object : listing.contents)
        if (object.key == file.key) listed = object.size;
    require_listed_size(file, listed);
}

void Uploader::confirm_sizes(std::vector<FileState>& sent, const std::function<void(const FileState&)>& settled,
                             std::size_t card_files) {
    if (sent.empty()) return;
    const Session s = session();
    // A card's files share the card's folder: one listing of it, page by page, confirms them all
    // (a listing per file would cost a card of 10,000 frames 10,000 listings). The card's files
    // fill at most so many full pages and one more: a storage that pages on past them never
    // ends its listing.
    const s3::ListObjectsV2Request request{.bucket = s.credentials.bucket};
    const std::size_t most_pages = card_files / static_cast<std::size_t>(request.max_keys) + 1;
    std::map<std::string, std::vector<FileState*>> by_folder;
    for (auto& file : sent) by_folder[key_folder(file)].push_back(&file);
    for (auto& [folder, files] : by_folder) {
        std::map<std::string, std::uint64_t, std::less<>> sizes;
        std::exception_ptr failure;
        try {
            std::set<std::string, std::less<>> tokens;
            s3::ListObjectsV2Request ask = request;
            ask.prefix = folder;
            for (std::size_t pages = 1;; ++pages) {
                const auto page = s.client->list_objects_v2(ask);
                for (const auto& object : page.contents) sizes.emplace(object.key, object.size);
                if (!page.is_truncated) break;
                if (page.next_continuation_token.empty())
                    throw UploadFailure("ListObjectsV2 answered a truncated page without a continuation token");
                if (!tokens.insert(page.next_continuation_token).second)
                    throw UploadFailure("the storage repeated a continuation token");
                if (pages == most_pages)
                    throw UploadFailure(
                        fmt::format("the storage listed more than {} page(s) for the {} file(s) of the card",
                                    most_pages, card_files));
                ask.continuation_token = page.next_continuation_token;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        for (FileState* file : files) {
            std::exception_ptr outcome = failure;
            if (!outcome) {
                try {
                    const auto it = sizes.find(file->key);
                    require_listed_size(*file,
                                        it == sizes.end() ? std::nullopt : std::optional<std::uint64_t>(it->second));
                } catch (...) {
                    outcome = std::current_exception();
                }
            }
            settle(*file, outcome);
            settled(*file);
        }
    }
}

bool Uploader::upload_manifest_files(const mhl::MHLManifest& manifest) {
    const Session s = session();
    const std::string card = manifest.card_name();
    const auto files = mhl::manifest_files(manifest);
    // Nothing to send (an ascmhl folder that links out of the card is left out) is no upload.
    if (files.empty()) {
        log_(fmt::format("  No manifest file of {} could be sent", card));
        return false;
    }
    bool ok = true;
    for (const auto& [local, rel] : files) {
        try {
            s.client->put_object({.bucket = s.credentials.bucket,
                                  .key = fmt::format("{}{}/{}", s.credentials.prefix, card, rel),
                                  .body = s3::Body::from_file(local),
                                  .content_type = std::string(MANIFEST_CONTENT_TYPE)});
        } catch (...) {
            const auto text = handled_text(std::current_exception());
            if (!text) throw;
            log_(fmt::format("  Could not upload the manifest {}: {}", rel, *text));
            ok = false;
        }
    }
    return ok;
}

base::Json UploadEvent::to_json() const {
    namespace field = protocol::field;
    if (kind == Kind::file)
        return base::Json{{field::event, protocol::event::file},
                          {field::card, card},
                          {field::path, path},
                          {field::size, size},
                          {field::status, state::status_text(file_status)},
                          {field::error, error ? base::Json(*error) : base::Json(nullptr)}};
    base::Json out{{field::event, protocol::event::card},
                   {field::card, card},
                   {field::status, state::status_text(card_status)},
                   {field::files, files},
                   {field::bytes, bytes}};
    if (not_in_mhl > 0) out[std::string(field::not_in_mhl)] = not_in_mhl;
    return out;
}

UploadEvent UploadEvent::from_json(const base::Json& value) {
    namespace field = protocol::field;
    const std::string event = base::member_string(value, field::event);
    const std::string status = base::member_string(value, field::status);
    const auto count = [&](std::string_view key) -> std::int64_t {
        const base::Json* member = base::find_member(value, key);
        if (!member) return 0;
        const auto whole = base::whole_number(*member);
        if (!whole || *whole < 0) throw base::Error(fmt::format("{} event: {} is no count", event, key));
        return *whole;
    };
    UploadEvent out;
    out.card = base::member_string(value, field::card);
    if (event == protocol::event::file) {
        const auto named = state::file_status_named(status);
        if (!named) throw base::ValueError(fmt::format("file event: unknown status {}", base::quote_literal(status)));
        out.kind = Kind::file;
        out.path = base::member_string(value, field::path);
        out.size = count(field::size);
        out.file_status = *named;
        if (base::find_member(value, field::error)) out.error = base::member_text(value, field::error);
        return out;
    }
    if (event != protocol::event::card)
        throw base::ValueError(fmt::format("not an upload event: {}", base::quote_literal(event)));
    const auto named = state::card_status_named(status);
    if (!named) throw base::ValueError(fmt::format("card event: unknown status {}", base::quote_literal(status)));
    out.card_status = *named;
    out.files = static_cast<std::size_t>(count(field::files));
    out.bytes = static_cast<std::uint64_t>(count(field::bytes));
    out.not_in_mhl = static_cast<std::size_t>(count(field::not_in_mhl));
    return out;
}

void require_entries(const mhl::MHLManifest& manifest) {
    if (manifest.entries.empty())
        throw base::Error(fmt::format("{}: the manifest lists no files", manifest.source.string()));
    if (!mhl::lists_checkable(manifest))
        throw base::Error(fmt::format("{}: the manifest lists no file that can be checked", manifest.source.string()));
}

CardResult Uploader::process_card(const mhl::MHLManifest& manifest) {
    require_entries(manifest);
    CardResult result;
    result.card = manifest.card_name();
    result.started_at = now();
    log_(fmt::format("Card {}: {} files, {}, manifest {}", result.card, manifest.entries.size(),
                     scan::human(manifest.total_bytes()), manifest.fmt));

    not_in_mhl_ = 0;
    state_->set_card(result.card, CardStatus::verifying);
    card_event(manifest, CardStatus::verifying);
    auto checked = check_files(manifest, result);
    not_in_mhl_ = result.not_in_mhl.size();
    if (!result.missing.empty())
        log_(fmt::format("  {} file(s) listed in the MHL are missing on disk", result.missing.size()));
    if (!result.mismatched.empty())
        log_(fmt::format("  {} file(s) do not match the MHL: not uploaded", result.mismatched.size()));
    if (!result.incomplete.empty())
        log_(fmt::format("  {} file(s) incomplete (still being copied): not uploaded yet", result.incomplete.size()));

    state_->set_card(result.card, CardStatus::uploading);
    card_event(manifest, CardStatus::uploading);
    // Once one file has spent every retry on a storage answer (a store answering 500 to all),
    // nothing more of the card is sent on this pass: each other file, the manifest and the
    // report would spend the same minute or two and end the same way. The files stay failed,
    // and the next pass tries them again.
    std::optional<std::string>& held = result.storage_held;
    std::size_t not_sent = 0;
    const auto count = [&](const FileState& after) {
        if (after.status == FileStatus::done) {
            ++result.uploaded;
            result.bytes_uploaded += after.size;
        } else if (after.status == FileStatus::mismatch) {
            // Verified before its upload, changed since: it counts once, as what it now is.
            --result.verified;
            std::erase(result.size_only, after.rel_path);
            result.mismatched.push_back(after.rel_path);
            log_(fmt::format("  {}", after.error.value_or("")));
        } else {
            result.failed.push_back(after.rel_path);
            log_(fmt::format("  Failed {}: {}", after.rel_path, after.error.value_or("")));
            if (retries_spent_ && !held)
                held = fmt::format("{} used every retry on {}", after.rel_path, after.error.value_or(""));
        }
    };
    // The files that went up, confirmed together once the card's files are sent.
    std::vector<FileState> sent;
    for (auto& c : checked) {
        if (c.passed && c.row.status == FileStatus::done) report_already(static_cast<std::uint64_t>(c.row.size));
        if (!c.passed || c.row.status == FileStatus::done) continue;
        if (held) {
            c.row.status = FileStatus::failed;
            c.row.error = base::cut_code_points("not sent: " + *held, ERROR_CHARS);
            state_->upsert(c.row, PartsWrite::keep);
            file_event(c.row);
            result.failed.push_back(c.row.rel_path);
            ++not_sent;
            continue;
        }
        FileState row = std::move(c.row);
        if (send_file(session(), row, c.local))
            sent.push_back(std::move(row));
        else
            count(row);
    }
    confirm_sizes(sent, count, manifest.entries.size() + mhl::manifest_files(manifest).size());
    if (not_sent > 0) log_(fmt::format("  {} other file(s) of the card not sent: {}", not_sent, *held));

    if (held) {
        result.manifest_uploaded = false;
        log_(fmt::format("  The manifest of {} is not sent on this pass: {}", result.card, *held));
    } else {
        result.manifest_uploaded = upload_manifest_files(manifest);
    }
    result.finished_at = now();
    const CardStatus status = result.ok() ? CardStatus::done : CardStatus::incomplete;
    state_->set_card(result.card, status);
    card_event(manifest, status);
    return result;
}

// ---- loose materials ----

MaterialsResult Uploader::process_materials(const fs::path& day_folder, const std::vector<std::string>& paths) {
    MaterialsResult result;
    result.started_at = now();
    const std::string card(MATERIALS_CARD);
    for (const auto& rel : paths) {
        fs::path local;
        FileInfo info;
        try {
            if (!base::is_safe_relative(rel)) throw base::Error(fmt::format("invalid material path: '{}'", rel));
            local = day_folder;
            std::size_t start = 0;
            while (start <= rel.size()) {
                const auto slash = rel.find('/', start);
                local /= rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
            info = stat_regular(local);
        } catch (const base::Error& e) {
            result.failed.push_back(rel);
            log_(fmt::format("  Material {}: {}", rel, e.what()));
            continue;
        }

        std::optional<FileState> stored = state_->get(card, rel);
        // A re-exported CDL or LUT often keeps its length: a write after the row's last change
        // counts as a change too.
        // A file whose bytes storage refused as other than those hashed is hashed again.
        const bool changed = !stored || stored->size != info.size || info.mtime > stored->updated_at ||
                             stored->status == FileStatus::mismatch;
        if (stored && stored->status == FileStatus::done && !changed) {
            ++result.skipped;
            continue;
        }
        FileState row = changed ? FileState{.card = card, .rel_path = rel, .size = info.size} : *stored;
        row.key = fmt::format("{}{}/{}", provider_->current().prefix, card, rel);

        if (!row.hash_computed) {
            try {
                const Digest digest = digest_of(local, std::string(MATERIALS_HASH), info.size);
                row.hash_computed = digest.hex;
                row.crc32 = digest.crc32;
                row.hash_algo = std::string(MATERIALS_HASH);
            } catch (const SinkFailure& f) {
                std::rethrow_exception(f.inner);
            } catch (...) {
                const auto text = handled_text(std::current_exception());
                if (!text) throw;
                result.failed.push_back(rel);
                log_(fmt::format("  Material {}: {}", rel, *text));
                continue;
            }
        }

        const FileState after = upload_file(std::move(row), local);
        if (after.status == FileStatus::done) {
            ++result.uploaded;
            result.bytes_uploaded += after.size;
        } else {
            result.failed.push_back(rel);
            log_(fmt::format("  Failed material {}: {}", rel, after.error.value_or("")));
        }
    }
    result.finished_at = now();
    if (!paths.empty()) state_->set_card(card, result.failed.empty() ? CardStatus::done : CardStatus::incomplete);
    return result;
}

}  // namespace qz::uploader::transfer
