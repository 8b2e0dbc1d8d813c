#include "qz_dailies_node/pipeline/importer.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/host.hpp"
#include "base/iso_time.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/wav_date.hpp"
#include "qz_dailies_node/pipeline/day_calls.hpp"
#include "qz_uploader/hashing.hpp"
#include "qz_uploader/scan.hpp"
#include "varnex/day_calls.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace qz::node::importer {

using reports::ImportReport;

namespace fs = std::filesystem;
namespace mhl = uploader::mhl;
namespace hashing = uploader::hashing;
using i18n::tr;

using day_calls::answered;
using day_run::DayRun;
using day_run::load_recipe;
using settings::absolute_home;
using settings::NODE_VERSION;
using settings::NodeConfig;
using settings::put_local_json;

namespace {

void say(const base::LogSink& log, std::string_view line) {
    if (log) log(line);
}

std::string iso(base::SysTime t) {
    return base::format_iso_utc(t, base::IsoPrecision::Second);
}

fs::path absolute_home(const fs::path& path) {
    std::error_code ec;
    const fs::path expanded = base::expand_user(path);
    const fs::path abs = fs::absolute(expanded, ec);
    return (ec ? expanded : abs).lexically_normal();
}

[[noreturn]] void fail(std::string_view what, const fs::path& path, int err) {
    throw base::Error(fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(err)));
}

// A regular file (not a link) of that size.
bool regular_of_size(const fs::path& path, std::uint64_t size) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) == size;
}

bool is_link(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

// A linked folder that leads back into the day (or the card), or to a folder holding it: nothing
// of it is lost by not following it, as the walk reads that folder anyway.
bool leads_into_day(const fs::path& link, const fs::path& top) {
    return base::is_within(top, link) || base::is_within(link, top);
}

// Folders on the way to `path`, checked to have stayed inside `root` (a link made meanwhile).
void make_parent_inside(const base::ResolvedRoot& root, const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw base::Error(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
    if (!root.holds(path.parent_path())) throw base::Error(std::string(OUTSIDE_CARD));
}

// The two blocks of a copy, kept for the thread's next file: a card of many small files would
// otherwise spend its time faulting in fresh buffers.
struct Blocks {
    std::unique_ptr<char[]> data[2] = {std::make_unique_for_overwrite<char[]>(hashing::CHUNK_SIZE),
                                       std::make_unique_for_overwrite<char[]>(hashing::CHUNK_SIZE)};
};

Blocks& thread_blocks() {
    thread_local Blocks blocks;
    return blocks;
}

// Each block is hashed and written in slices this long: the bytes the digest has just read are
// still in the processor's cache when write() copies them, and the page cache takes small writes
// much faster than block-sized ones (a write of 1 MiB or more can take ten times as long per
// byte, the kernel having to find room for large pages).
constexpr std::size_t SLICE = 64 * 1024;

// The thread that reads a copy's next block while the caller hashes and writes the last one. One
// serves every file of a card (a thread per block would wait for a processor on a busy machine);
// it is started with the first file that needs it and joined when its copier ends.
class BlockReader {
public:
    BlockReader() : thread_([this](std::stop_token stop) { run(stop); }) {}
    ~BlockReader() {
        thread_.request_stop();
        thread_.join();
    }
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    //! Starts reading up to one block of `fd` into `buffer`.
    void start(int fd, char* buffer, const fs::path& path) {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        buffer_ = buffer;
        path_ = &path;
        error_ = nullptr;
        state_ = State::Reading;
        changed_.notify_all();
    }
    //! The length the started read got; rethrows its failure.
    std::size_t wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return state_ != State::Reading; });
        state_ = State::Idle;
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
        return got_;
    }

private:
    enum class State { Idle, Reading, Done };

    void run(std::stop_token stop) {
        pthread_setname_np(pthread_self(), "qz-import-read");
        std::unique_lock lock(mutex_);
        while (changed_.wait(lock, stop, [&] { return state_ == State::Reading; })) {
            const int fd = fd_;
            char* buffer = buffer_;
            const fs::path& path = *path_;
            lock.unlock();
            std::size_t got = 0;
            std::exception_ptr error;
            try {
                got = base::read_full(fd, buffer, hashing::CHUNK_SIZE, path);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            got_ = got;
            error_ = error;
            state_ = State::Done;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    State state_ = State::Idle;
    int fd_ = -1;
    char* buffer_ = nullptr;
    const fs::path* path_ = nullptr;
    std::size_t got_ = 0;
    std::exception_ptr error_;
    std::jthread thread_;  // last: joined before the members it uses go
};

// What the copies of one card (or of one loose file) share: the read-ahead thread.
class Copier {
public:
    // Reads `in` to its end in blocks, the next block read while the last one is hashed and
    // written to `out` (when it is open) on this thread, slice by slice.
    void pump(int in, const fs::path& src, int out, const fs::path& out_path, hashing::Hasher* hasher,
              const Progress& progress, const std::stop_token& stop) {
        Blocks& blocks = thread_blocks();
        int current = 0;
        std::size_t got = base::read_full(in, blocks.data[current].get(), hashing::CHUNK_SIZE, src);
        while (got > 0) {
            base::throw_if_stopped(stop);
            const int next = 1 - current;
            // A full block may have more behind it; a short one is the end of the file.
            const bool more = got == hashing::CHUNK_SIZE;
            if (more) reader().start(in, blocks.data[next].get(), src);
            // The read under way goes on into the other buffer: it is waited for on every way out.
            struct Pending {
                BlockReader* reader;
                ~Pending() {
                    if (!reader) return;
                    try {
                        reader->wait();
                    } catch (...) {
                    }
                }
            } pending{more ? &reader() : nullptr};
            const char* block = blocks.data[current].get();
            for (std::size_t at = 0; at < got; at += SLICE) {
                const std::size_t n = std::min(SLICE, got - at);
                if (hasher) hasher->update(block + at, n);
                if (out >= 0 && !base::write_all(out, block + at, n)) fail("write", out_path, errno);
            }
            if (progress) progress(got);
            pending.reader = nullptr;
            got = more ? reader().wait() : 0;
            current = next;
        }
        base::throw_if_stopped(stop);
    }

private:
    BlockReader& reader() {
        if (!reader_) reader_.emplace();
        return *reader_;
    }

    std::optional<BlockReader> reader_;
};

// The digest of a file: the hashing module's one read, stopped between its blocks.
std::string hash_file(const fs::path& path, std::string_view algo, const Progress& progress,
                      const std::stop_token& stop) {
    const std::string name = hashing::canonical(algo);
    const auto counted = [&](std::uint64_t n) {
        if (progress) progress(n);
        base::throw_if_stopped(stop);
    };
    base::throw_if_stopped(stop);
    return hashing::file_hashes(path, {name}, counted).at(name);
}

// `opened`, when given, is `src` opened for reading already.
std::string copy_file(Copier& copier, const fs::path& src, const fs::path& dest, std::string_view algo,
                      const Progress& progress, const std::stop_token& stop, base::UniqueFd opened = {});

// Copies a file that needs no digest unless a copy of its size (and, with `newer`, not older
// than it) stands at the destination; true when copied.
bool copy_unless_there(Copier& copier, const fs::path& src, const fs::path& dest, bool newer_too,
                       const Progress& progress, const std::stop_token& stop, base::UniqueFd opened = {}) {
    std::error_code ec;
    const auto size = fs::file_size(src, ec);
    if (ec) throw base::Error(fmt::format("cannot read {}: {}", src.string(), ec.message()));
    if (regular_of_size(dest, size)) {
        if (!newer_too) return false;
        struct stat s {
        }, d{};
        if (::stat(src.c_str(), &s) == 0 && ::lstat(dest.c_str(), &d) == 0) {
            const auto ns = [](const struct timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
            if (ns(s.st_mtim) <= ns(d.st_mtim)) return false;
        }
    }
    copy_file(copier, src, dest, {}, progress, stop, std::move(opened));
    return true;
}

// Discovery's depth: deeper folders are never taken for cards.
constexpr std::size_t CARD_DEPTH = 3;

// A linked folder that would have been a card: it (or its parent, beside it) holds its manifest.
bool is_linked_card(const fs::path& link) {
    try {
        const auto manifest = mhl::find_manifest(link);
        return manifest && !manifest->entries.empty();
    } catch (const std::exception&) {
        return true;  // a manifest that cannot be read, or a reserved name: a card all the same
    }
}

std::string rel_of(const fs::path& root, const fs::path& path) {
    return path.lexically_relative(root).generic_string();
}

}  // namespace

bool copy_if_changed(const fs::path& src, const fs::path& dest, std::stop_token stop) {
    Copier copier;
    return copy_unless_there(copier, src, dest, true, {}, stop);
}

namespace {

// `copied` tells whether a file was written at `dest`.
std::optional<std::string> copy_material_with(Copier& copier, const fs::path& src, const fs::path& dest,
                                              const std::stop_token& stop, base::UniqueFd opened, bool& copied) {
    copied = false;
    const std::string ext = uploader::scan::extension(src.filename().string());
    if (std::ranges::find(uploader::scan::SOUND_EXT, ext) == uploader::scan::SOUND_EXT.end()) {
        copied = copy_unless_there(copier, src, dest, true, {}, stop, std::move(opened));
        return std::nullopt;
    }
    // A sound roll still being written, or one that holds no sound yet (a recorder has just made
    // it), is no sound of the day: no copy of it is left to render.
    const auto drop_copy = [&](std::string text) {
        struct stat st {};
        if (::lstat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(dest.c_str());
        copied = false;
        return text;
    };
    const auto before = wav_date::write_stamp(src);
    if (!wav_date::header_matches_length(src)) return drop_copy(wav_date::incomplete_text(src));
    if (!wav_date::holds_sound(src)) return drop_copy(wav_date::empty_text(src));
    copied = copy_unless_there(copier, src, dest, true, {}, stop, std::move(opened));
    if (wav_date::write_stamp(src) != before || !wav_date::header_matches_length(src))
        return drop_copy(wav_date::incomplete_text(src));
    return std::nullopt;
}

}  // namespace

std::optional<std::string> copy_material(const fs::path& src, const fs::path& dest, std::stop_token stop) {
    Copier copier;
    bool copied = false;
    return copy_material_with(copier, src, dest, stop, {}, copied);
}

// --- ImportedCard -----------------------------------------------------------------------------

Json ImportedCard::as_dict() const {
    Json out{{"card", card},         {"source_dir", source_dir},
             {"dest_dir", dest_dir}, {"manifest_format", manifest_format},
             {"files", files},       {"bytes", bytes},
             {"copied", copied},     {"skipped", skipped},
             {"verified", verified}, {"mismatched", mismatched},
             {"missing", missing},   {"size_only", size_only},
             {"extra", extra}};
    if (!failed.empty()) out["failed"] = failed;
    if (!incomplete.empty()) out["incomplete"] = incomplete;
    out["error"] = error ? Json(*error) : Json(nullptr);
    out["ok"] = ok();
    return out;
}

std::string ImportedCard::failed_text() const {
    return fetch::counted_problems(card, mismatched.size(), missing.size(), failed, details, error, incomplete.size());
}

// --- Copy while hashing -----------------------------------------------------------------------

std::string copy_hashing(const fs::path& src, const fs::path& dest, std::string_view algo, const Progress& progress,
                         std::stop_token stop) {
    Copier copier;
    return copy_file(copier, src, dest, algo, progress, stop);
}

namespace {

std::string copy_file(Copier& copier, const fs::path& src, const fs::path& dest, std::string_view algo,
                      const Progress& progress, const std::stop_token& stop, base::UniqueFd opened) {
    base::throw_if_stopped(stop);
    std::unique_ptr<hashing::Hasher> hasher = algo.empty() ? nullptr : hashing::new_hasher(algo);
    base::UniqueFd in = opened ? std::move(opened) : base::open_for_reading(src);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail("read", src, errno);
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // The temporary name fits wherever the final one does: a clip name of 255 bytes copies too.
    const fs::path part = base::part_path(dest);
    // A ".part" left by an earlier attempt is replaced; one that is a link is refused.
    base::UniqueFd out = base::open_part_file(part, false, 0600);

    const base::FileId written = base::file_id(out.get(), part);
    copier.pump(in.get(), src, out.get(), part, hasher.get(), progress, stop);
    if (const int err = out.close(); err != 0) fail("write", part, err);
    // What is renamed is what was hashed: never a ".part" another process put there meanwhile.
    base::rename_part(written, part, dest);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(AT_FDCWD, dest.c_str(), times, AT_SYMLINK_NOFOLLOW);
    (void)::chmod(dest.c_str(), st.st_mode & 07777);
    return hasher ? hasher->hexdigest() : std::string();
}

}  // namespace

// --- copy_card --------------------------------------------------------------------------------

ImportedCard copy_card(const mhl::MHLManifest& manifest, const fs::path& dest_dir, const CopyOptions& options) {
    const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
    ImportedCard card;
    card.card = manifest.card_name();
    card.source_dir = manifest.root.string();
    card.dest_dir = dest_dir.string();
    card.manifest_format = manifest.fmt;
    card.files = static_cast<int>(manifest.entries.size());
    card.bytes = manifest.total_bytes();
    card.started_at = clock.now();
    Copier copier;
    std::error_code ec;
    fs::create_directories(dest_dir, ec);
    if (ec) throw base::Error(fmt::format("cannot create {}: {}", dest_dir.string(), ec.message()));
    // Both roots are resolved once for the card: only each file's own path is resolved per file.
    const base::ResolvedRoot source_root(manifest.root);
    const base::ResolvedRoot dest_root(dest_dir);

    // The history's own problems, as every road finds them: a generation its chain names, a child
    // history it references.
    fetch::add_history_problems(uploader::verdict::history_problems(manifest), card.missing, card.mismatched,
                                card.details);
    const uploader::verdict::Arrival arrival =
        uploader::verdict::arrival_of(manifest, options.settle_seconds, clock.now());
    // Two listed paths a case-insensitive work disk would store as one file: neither is copied.
    std::vector<std::string> rels;
    for (const auto& entry : manifest.entries) rels.push_back(entry.rel_path);
    const auto twins = base::case_twins(rels);

    std::set<std::string> listed;
    for (std::size_t index = 0; index < manifest.entries.size(); ++index) {
        const auto& entry = manifest.entries[index];
        base::throw_if_stopped(options.stop);
        const std::string& rel = entry.rel_path;
        listed.insert(rel);
        if (const auto twin = twins.find(index); twin != twins.end()) {
            card.failed.push_back(rel);
            card.details.push_back(Json{{"path", rel},
                                        {"status", fetch::verify_result_text(fetch::VerifyResult::failed)},
                                        {"error", case_twin_entry(rels[twin->second])}});
            continue;
        }
        // A name, a link or something other than a file that cannot be taken as it stands: named
        // as it is, and nothing of it copied.
        if (auto fault = fetch::entry_fault(manifest.root, rel)) {
            card.failed.push_back(rel);
            card.details.push_back(Json{
                {"path", rel}, {"status", fetch::verify_result_text(fetch::VerifyResult::failed)}, {"error", *fault}});
            continue;
        }
        const auto outside = [&] {
            card.mismatched.push_back(rel);
            card.details.push_back(Json{{"path", rel},
                                        {"status", fetch::verify_result_text(fetch::VerifyResult::mismatch)},
                                        {"error", OUTSIDE_CARD}});
        };
        const auto dest = base::is_safe_relative(rel) ? dest_root.contained(rel) : std::nullopt;
        if (!dest) {
            outside();
            continue;
        }
        const auto src = mhl::entry_path(source_root, rel);
        if (!src && uploader::verdict::still_to_come(manifest.root, rel, arrival)) {
            // Listed and not made yet while the card still moves: a later import takes it.
            card.incomplete.push_back(rel);
            card.details.push_back(Json{{"path", rel},
                                        {"status", fetch::verify_result_text(fetch::VerifyResult::incomplete)},
                                        {"error", std::string(fetch::NOT_THERE_YET)}});
            continue;
        }
        if (!src) {
            std::error_code lec;
            const fs::path lexical = manifest.root / rel;
            if (fs::exists(fs::symlink_status(lexical, lec)) && !base::is_within(manifest.root, lexical)) {
                outside();
                continue;
            }
            card.missing.push_back(rel);
            card.details.push_back(
                Json{{"path", rel}, {"status", fetch::verify_result_text(fetch::VerifyResult::missing)}});
            continue;
        }
        const uploader::verdict::Sighting seen = uploader::verdict::sight(*src);
        const std::uint64_t size = seen.size;
        const auto preferred = entry.preferred_hash();
        const std::string algo = preferred ? preferred->first : "xxh64";
        // Rejected before any byte is read: a file still arriving waits for a later import, one
        // cut or grown differs.
        const auto sized = uploader::verdict::size_verdict(entry, seen, arrival);
        if (sized == uploader::verdict::SizeVerdict::arriving) {
            card.incomplete.push_back(rel);
            card.details.push_back(Json{{"path", rel},
                                        {"status", fetch::verify_result_text(fetch::VerifyResult::incomplete)},
                                        {"size", size},
                                        {"error", fetch::incomplete_text(size, *entry.size)}});
            continue;
        }
        if (sized == uploader::verdict::SizeVerdict::differs) {
            card.mismatched.push_back(rel);
            card.details.push_back(Json{{"path", rel},
                                        {"status", fetch::verify_result_text(fetch::VerifyResult::mismatch)},
                                        {"error", fetch::size_differs_text(size, *entry.size)}});
            continue;
        }
        make_parent_inside(dest_root, *dest);
        std::string computed;
        bool kept = false;
        if (preferred && regular_of_size(*dest, size)) {
            try {
                computed = hash_file(*dest, algo, options.progress, options.stop);
                kept = hashing::hashes_match(algo, preferred->second, computed);
            } catch (const hashing::FileChanged&) {
                kept = false;  // a copy that changes under its read is no copy to keep: copied again
            }
        }
        if (kept) {
            ++card.skipped;
        } else {
            computed = copy_file(copier, *src, *dest, algo, options.progress, options.stop);
            ++card.copied;
        }
        if (!preferred) {
            ++card.verified;
            card.size_only.push_back(rel);
            card.details.push_back(Json{{"path", rel},
                                        {"status", fetch::verify_result_text(fetch::VerifyResult::size_only)},
                                        {"size", size},
                                        {"hash_algo", algo},
                                        {"hash_mhl", nullptr},
                                        {"hash_computed", computed}});
        } else if (hashing::hashes_match(algo, preferred->second, computed)) {
            ++card.verified;
            card.details.push_back(Json{{"path", rel},
                                        {"status", fetch::verify_result_text(fetch::VerifyResult::verified)},
                                        {"size", size},
                                        {"hash_algo", algo},
                                        {"hash_mhl", preferred->second},
                                        {"hash_computed", computed}});
        } else {
            card.mismatched.push_back(rel);
            card.details.push_back(Json{{"path", rel},
                                        {"status", fetch::verify_result_text(fetch::VerifyResult::mismatch)},
                                        {"size", size},
                                        {"hash_algo", algo},
                                        {"hash_mhl", preferred->second},
                                        {"hash_computed", computed},
                                        {"error", fmt::format("{} no coincide: MHL {} · calculado {}", algo,
                                                              base::shown_outside(preferred->second), computed)}});
        }
    }

    // The card's other files (its manifests, the ascmhl folder): copied, never verified; what
    // cannot be copied is named. A card below it with a history of its own is imported as a card
    // of its own, not again inside this one.
    CardExtras extras = card_extras(manifest);
    card.problems = std::move(extras.problems);
    for (const auto& path : extras.uncovered) card.uncovered.push_back(rel_of(manifest.root, path));
    for (const auto& path : extras.files) {
        base::throw_if_stopped(options.stop);
        const std::string rel = rel_of(manifest.root, path);
        const auto dest = dest_root.contained(rel);
        if (!dest) continue;
        make_parent_inside(dest_root, *dest);
        if (copy_unless_there(copier, path, *dest, false, options.progress, options.stop)) ++card.extra;
    }
    card.finished_at = clock.now();
    return card;
}

// --- Reports ----------------------------------------------------------------------------------

Json build_disk_report(const ImportedCard& card, std::string_view project_id, std::string_view day) {
    std::uint64_t bytes_verified = 0;
    Json files = Json::array();
    for (const auto& d : card.details) {
        const std::string status = d.value("status", "");
        const bool verified = fetch::verify_result_named(status) == fetch::VerifyResult::verified;
        if (verified)
            if (const Json* size = base::find_member(d, "size"); size && size->is_number_unsigned())
                bytes_verified += size->get<std::uint64_t>();
        files.push_back(Json{{"path", base::member_or_null(d, "path")},
                             {"size", base::member_or_null(d, "size")},
                             {"hash_algo", base::member_or_null(d, "hash_algo")},
                             {"hash_mhl", base::member_or_null(d, "hash_mhl")},
                             {"hash_computed", base::member_or_null(d, "hash_computed")},
                             {"verified_local", verified},
                             {"status", status},
                             {"error", base::member_or_null(d, "error")}});
    }
    return Json{
        {"schema", REPORT_SCHEMA},
        {"uploader_version", fmt::format("qz-dailies-node {}", NODE_VERSION)},
        {"host", base::host_name()},
        {"card", card.card},
        {"source", "disk"},
        {"source_dir", card.source_dir},
        {"manifest", {{"format", card.manifest_format}, {"source", ""}}},
        {"prefix", fmt::format("projects/{}/ocf/{}/", project_id, day)},
        {"started_at", iso(card.started_at)},
        {"finished_at", iso(card.finished_at.value_or(base::system_clock().now()))},
        {"summary",
         {{"files_in_mhl", card.files},
          {"bytes_in_mhl", card.bytes},
          {"verified", card.verified},
          {"uploaded", card.verified},
          {"bytes_uploaded", bytes_verified},
          {"missing", card.missing},
          {"mismatched", card.mismatched},
          {"size_only", card.size_only},
          {"failed", card.failed},
          {"manifest_uploaded", true},
          {"ok", card.ok()}}},
        {"files", files},
    };
}

// --- Materials --------------------------------------------------------------------------------

std::string unreadable_text(const fs::path& path, std::string_view reason) {
    return fmt::format("{}: no se puede leer ({}); no se copia", path.string(), reason);
}

std::string link_text(const fs::path& path) {
    return fmt::format("{}: {}", path.string(), fetch::LINK_REASON);
}

std::string card_link_text(const fs::path& path) {
    return fmt::format("{}: la tarjeta es un enlace; no se copia", path.string());
}

std::string name_text(const fs::path& path, std::string_view fault) {
    return fmt::format("{}: {}; no se copia", base::printable(path.string()), fault);
}

CardExtras card_extras(const mhl::MHLManifest& manifest) {
    CardExtras out;
    const fs::path& root = manifest.root;
    std::set<std::string> listed;
    for (const auto& e : manifest.entries) listed.insert(e.rel_path);
    // A folder on the way to listed entries is the entries' to name (fetch::entry_fault).
    const auto holds_listed = [&](const std::string& rel) {
        const std::string head = rel + "/";
        const auto it = listed.lower_bound(head);
        return it != listed.end() && it->starts_with(head);
    };
    const base::WalkOptions options{
        .follow_links = false, .skip_hidden = true, .on_error = [&](const fs::path& folder, const std::error_code& ec) {
            out.problems.push_back(unreadable_text(folder, ec.message()));
        }};
    base::walk(root, options, [&](base::WalkFolder& folder) {
        std::erase_if(folder.folders, [&](const std::string& name) {
            const fs::path sub = folder.path / name;
            const std::string rel = rel_of(root, sub);
            if (const auto fault = base::name_fault(name)) {
                if (!holds_listed(rel)) out.problems.push_back(name_text(sub, *fault));
                return true;
            }
            if (!is_link(sub)) {
                std::error_code dec;
                return fs::is_directory(sub / "ascmhl", dec);
            }
            if (!holds_listed(rel) && !leads_into_day(sub, root)) out.problems.push_back(link_text(sub));
            return true;
        });
        for (const auto& name : folder.files) {
            const fs::path path = folder.path / name;
            if (listed.contains(rel_of(root, path))) continue;
            if (const auto fault = base::name_fault(name)) {
                out.problems.push_back(name_text(path, *fault));
                continue;
            }
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0)
                out.problems.push_back(unreadable_text(path, std::strerror(errno)));
            else if (S_ISLNK(st.st_mode))
                out.problems.push_back(link_text(path));
            else if (!S_ISREG(st.st_mode))
                out.problems.push_back(fmt::format("{}: {}; no se copia", path.string(), fetch::NOT_REGULAR_REASON));
            else if (fetch::is_media(rel_of(root, path)))
                out.uncovered.push_back(path);
            else
                out.files.push_back(path);
        }
    });
    return out;
}

std::string case_twin_text(std::string_view card, const fs::path& root, const fs::path& other) {
    return fmt::format(
        "tarjeta {}: {} y {} son una sola carpeta en un disco que no distingue mayúsculas; no se "
        "mezclan",
        card, base::printable(root.string()), base::printable(other.string()));
}

std::string case_twin_entry(std::string_view other) {
    return fmt::format("choca con {} en un disco que no distingue mayúsculas; no se mezclan", base::printable(other));
}

std::string uncovered_text(std::string_view card, const fs::path& dest, const std::vector<std::string>& clips) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < clips.size() && i < 3; ++i) names.push_back(base::printable(clips[i]));
    return fmt::format("tarjeta {}: {} tiene archivos de media que su MHL no lista ({}{}); no se mezclan", card,
                       dest.string(), fmt::join(names, ", "), clips.size() > 3 ? "…" : "");
}

std::string twin_text(std::string_view card, const fs::path& root, const fs::path& other) {
    return fmt::format("tarjeta {}: {} tiene otros archivos que {}; no se mezclan", card, root.string(),
                       other.string());
}

fs::path copying_path(const fs::path& ocf_dir, std::string_view card) {
    return ocf_dir / "_reports" / (std::string(card) + std::string(COPYING_SUFFIX));
}

std::string unfinished_text(std::string_view card, const fs::path& root, const fs::path& dest,
                            const std::optional<fs::path>& from) {
    if (from && *from != root)
        return tr("tarjeta {card}: {dest} es una copia sin terminar de {from}; no se completa con {root}",
                  "card {card}: {dest} is an unfinished copy of {from}; it is not completed from {root}",
                  {{"card", card}, {"dest", dest.string()}, {"from", from->string()}, {"root", root.string()}});
    return tr("tarjeta {card}: {dest} es una copia sin terminar de otra tarjeta; bórrala y vuelve a importar",
              "card {card}: {dest} is an unfinished copy of another card; delete it and import again",
              {{"card", card}, {"dest", dest.string()}});
}

std::optional<std::string> work_inside_day(const fs::path& work_dir, const fs::path& day) {
    const fs::path work = absolute_home(work_dir);
    if (!base::is_within(absolute_home(day), work)) return std::nullopt;
    return fmt::format("la carpeta de trabajo {} está dentro de la jornada {}; usa otra", work.string(),
                       absolute_home(day).string());
}

std::vector<std::string> import_verdict(const fs::path& day_dir) {
    std::vector<std::string> out;
    const fs::path path = day_dir / std::string(IMPORT_REPORT_FILE);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
        try {
            const Json value = base::parse_json(base::read_regular_file(path));
            if (!value.is_object() || base::member_text(value, "schema") != IMPORT_SCHEMA)
                throw base::Error("no es un reporte de importación");
            const ImportReport report = ImportReport::from_json(value);
            if (!report.ok) {
                for (const auto& e : report.errors) out.push_back("importación: " + e);
                if (report.errors.empty())
                    out.push_back(fmt::format("importación: no terminó bien ({})", path.string()));
            }
        } catch (const std::exception& e) {
            out.push_back(fmt::format("importación: no se puede leer {}: {}", path.string(), e.what()));
        }
    }
    const fs::path reports = day_dir / "OCF" / "_reports";
    std::vector<std::string> cut;
    for (const auto& entry : fs::directory_iterator(reports, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > COPYING_SUFFIX.size() && name.ends_with(COPYING_SUFFIX) && !name.starts_with("."))
            cut.push_back(name.substr(0, name.size() - COPYING_SUFFIX.size()));
    }
    std::ranges::sort(cut);
    for (const auto& card : cut)
        out.push_back(fmt::format("importación: tarjeta {}: la copia quedó sin terminar; vuelve a importar", card));
    return out;
}

namespace {

// A folder an offload tool made a card of: its ascmhl folder, or an MHL file of its own or of a
// card beside it. Never throws.
bool holds_manifest(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder / "ascmhl", ec)) return true;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(".") && uploader::scan::extension(name) == ".mhl" && it->is_regular_file(ec)) return true;
    }
    return false;
}

// The folder around the work folder that a day's cards lie in, whatever records say: the nearest
// one holding the work folder (itself included) that is a card or has a card directly in it.
// A folder everybody shares (/tmp: open to all, sticky) and what lies above it, and what lies
// above the top of the work folder's own volume, are no day of a disk.
std::optional<fs::path> cards_around(const fs::path& work_dir) {
    const fs::path work = absolute_home(work_dir);
    std::optional<dev_t> device;
    for (fs::path at = work, below; !at.empty(); below = at, at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if ((st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0) break;
            if (device && st.st_dev != *device) break;
            device = st.st_dev;
            if (holds_manifest(at)) return at;
            std::error_code ec;
            for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (name.starts_with(".") || it->path() == below || !it->is_directory(ec)) continue;
                if (holds_manifest(it->path())) return at;
            }
        }
        if (at == at.root_path()) break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> day_inside_source(const fs::path& work_dir, const fs::path& day_dir) {
    if (auto day = cards_around(work_dir)) return work_inside_day(work_dir, *day);
    std::vector<fs::path> sources;
    const auto read = [](const fs::path& path) -> Json {
        try {
            return base::parse_json(base::read_regular_file(path));
        } catch (const std::exception&) {
            return Json(nullptr);
        }
    };
    std::error_code ec;
    if (const Json r = read(day_dir / std::string(IMPORT_REPORT_FILE)); r.is_object())
        if (const std::string src = base::member_text(r, "source"); !src.empty()) sources.emplace_back(src);
    if (const Json r = read(day_dir / "registered.json"); r.is_object())
        if (const Json* disks = base::find_member(r, "offloads"); disks && disks->is_array())
            for (const Json& d : *disks)
                if (d.is_string()) sources.emplace_back(d.get<std::string>());
    for (const auto& entry : fs::directory_iterator(day_dir / "OCF", ec)) {
        std::error_code lec;
        if (!entry.is_symlink(lec)) continue;
        const fs::path target = fs::read_symlink(entry.path(), lec);
        if (lec) continue;
        const fs::path card = target.is_absolute() ? target : entry.path().parent_path() / target;
        sources.push_back(card.lexically_normal().parent_path());
    }
    for (const auto& src : sources)
        if (auto inside = work_inside_day(work_dir, src)) return inside;
    return std::nullopt;
}

std::optional<std::string> card_name_problem(std::string_view name) {
    if (const auto fault = base::name_fault(name)) return fmt::format("tarjeta {}: {}", base::printable(name), *fault);
    if (!base::is_safe_segment(name) || name.starts_with("_") || name.starts_with("."))
        return fmt::format("tarjeta {}: nombre no válido", name);
    return std::nullopt;
}

std::vector<std::string> passed_links(const fs::path& top, const std::vector<fs::path>& card_roots) {
    std::vector<fs::path> roots;
    for (const auto& r : card_roots) roots.push_back(absolute_home(r));
    std::vector<std::string> out;
    const fs::path day = absolute_home(top);
    base::walk(day, {.follow_links = false, .skip_hidden = true}, [&](base::WalkFolder& folder) {
        std::erase_if(folder.folders, [&](const std::string& name) {
            const fs::path sub = folder.path / name;
            if (std::ranges::any_of(roots, [&](const fs::path& r) { return base::is_within(r, sub); })) return true;
            if (!is_link(sub)) return false;
            // A linked card where discovery looks for cards is left out as the import leaves it,
            // and named as it names it.
            if (folder.depth < CARD_DEPTH && is_linked_card(sub))
                out.push_back(card_link_text(sub));
            else if (!leads_into_day(sub, day))
                out.push_back(link_text(sub));
            return true;
        });
        for (const auto& name : folder.files) {
            const std::string ext = uploader::scan::extension(name);
            if (std::ranges::find(MATERIAL_EXT, ext) != MATERIAL_EXT.end() && is_link(folder.path / name))
                out.push_back(link_text(folder.path / name));
        }
    });
    return out;
}

MaterialsCopy copy_materials(const fs::path& src, const fs::path& ocf_dir, const std::vector<fs::path>& card_roots,
                             const base::LogSink& log, std::stop_token stop) {
    std::vector<fs::path> roots;
    for (const auto& r : card_roots) roots.push_back(absolute_home(r));
    const auto in_card = [&](const fs::path& folder) {
        const fs::path f = absolute_home(folder);
        return std::ranges::any_of(roots, [&](const fs::path& r) { return base::is_within(r, f); });
    };
    const fs::path top = absolute_home(src);
    MaterialsCopy out;
    // A folder or file of the day that cannot be read may hold the day's sound: the import
    // must not pass for complete without it.
    const auto unreadable = [&](const fs::path& path, const std::string& reason) {
        out.problems.push_back(unreadable_text(path, reason));
    };
    std::vector<std::pair<fs::path, std::string>> taken;
    if (!in_card(top)) {
        struct stat st {};
        if (::stat(top.c_str(), &st) != 0)
            unreadable(top, std::strerror(errno));  // the disk pulled after its cards were copied
        else if (!S_ISDIR(st.st_mode))
            unreadable(top, std::strerror(ENOTDIR));
        const base::WalkOptions options{
            .follow_links = false,
            .skip_hidden = true,
            .on_error = [&](const fs::path& folder, const std::error_code& ec) { unreadable(folder, ec.message()); }};
        base::walk(top, options, [&](base::WalkFolder& folder) {
            std::erase_if(folder.folders, [&](const std::string& name) {
                const fs::path sub = folder.path / name;
                if (in_card(sub)) return true;
                if (!is_link(sub)) return false;
                // Not followed, whatever it holds; but a card left out so must be named. Only
                // where discovery would have found it as a card.
                if (folder.depth < CARD_DEPTH && is_linked_card(sub))
                    out.problems.push_back(card_link_text(sub));
                else if (!leads_into_day(sub, top))
                    out.problems.push_back(link_text(sub));  // a folder of sound or looks, say
                return true;
            });
            for (const auto& name : folder.files) {
                const fs::path path = folder.path / name;
                const std::string ext = uploader::scan::extension(name);
                if (std::ranges::find(MATERIAL_EXT, ext) == MATERIAL_EXT.end()) continue;
                struct stat fst {};
                if (::lstat(path.c_str(), &fst) != 0) {
                    unreadable(path, std::strerror(errno));  // listed, then gone
                    continue;
                }
                if (S_ISLNK(fst.st_mode)) out.problems.push_back(link_text(path));
                if (!S_ISREG(fst.st_mode)) continue;
                const std::string rel = rel_of(top, path);
                if (const auto fault = base::name_fault(rel)) {
                    out.problems.push_back(name_text(path, *fault));
                    continue;
                }
                taken.emplace_back(path, rel);
            }
        });
    }
    const fs::path dir = ocf_dir / std::string(MATERIALS_DIR);
    // Two materials a case-insensitive work disk would store as one file: neither is copied.
    std::vector<std::string> rels;
    for (const auto& t : taken) rels.push_back(t.second);
    const auto twins = base::case_twins(rels);
    Copier copier;
    for (std::size_t index = 0; index < taken.size(); ++index) {
        const auto& [path, rel] = taken[index];
        base::throw_if_stopped(stop);
        if (const auto twin = twins.find(index); twin != twins.end()) {
            out.problems.push_back(
                fmt::format("{}: {}", base::printable(path.string()), case_twin_entry(rels[twin->second])));
            continue;
        }
        base::UniqueFd in(base::open_retry(path, O_RDONLY | O_NOFOLLOW));
        if (!in) {
            unreadable(path, std::strerror(errno));
            continue;
        }
        std::error_code ec;
        fs::create_directories(dir, ec);
        const auto dest = base::contained_path(dir, rel);
        if (!dest) continue;
        make_parent_inside(base::ResolvedRoot(dir), *dest);
        bool copied = false;
        if (auto problem = copy_material_with(copier, path, *dest, stop, std::move(in), copied)) {
            out.problems.push_back(std::move(*problem));
            continue;
        }
        if (copied) ++out.copied;
        out.paths.push_back(rel);
    }
    if (!out.paths.empty())
        say(log, tr("  materiales de la jornada: {n} archivo(s) → {dir}/", "  day materials: {n} file(s) → {dir}/",
                    {{"n", out.paths.size()}, {"dir", std::string(MATERIALS_DIR)}}));
    return out;
}

// --- Server -----------------------------------------------------------------------------------

// --- import_day -------------------------------------------------------------------------------

namespace {

// The card a copy under way comes from: its manifest's entries, so that a card of the same name
// from another disk is told apart from the same card copied again.
Json copying_record(const mhl::MHLManifest& manifest) {
    Json entries = Json::array();
    for (const auto& e : manifest.entries)
        entries.push_back(
            Json{{"path", e.rel_path}, {"size", e.size ? Json(*e.size) : Json(nullptr)}, {"hashes", Json(e.hashes)}});
    return Json{{"card", manifest.card_name()}, {"source_dir", manifest.root.string()}, {"entries", entries}};
}

// The manifest a copying record stands for; nullopt for a record that cannot be read as one.
std::optional<mhl::MHLManifest> recorded_card(const Json& record) {
    const Json* entries = base::find_member(record, "entries");
    if (!entries || !entries->is_array()) return std::nullopt;
    mhl::MHLManifest out;
    out.root = base::member_text(record, "source_dir");
    for (const Json& e : *entries) {
        if (!e.is_object()) return std::nullopt;
        mhl::MHLEntry entry;
        entry.rel_path = base::member_text(e, "path");
        if (const Json* size = base::find_member(e, "size"); size && size->is_number_unsigned())
            entry.size = size->get<std::uint64_t>();
        if (const Json* hashes = base::find_member(e, "hashes"); hashes && hashes->is_object())
            for (const auto& [algo, digest] : hashes->items())
                if (digest.is_string()) entry.hashes[algo] = digest.get<std::string>();
        out.entries.push_back(std::move(entry));
    }
    return out;
}

// A ".part" file anywhere in the folder (links not followed).
bool holds_part_file(const fs::path& folder) {
    bool found = false;
    base::walk(folder, {.follow_links = false, .skip_hidden = false}, [&](base::WalkFolder& f) {
        for (const auto& name : f.files)
            if (name.ends_with(".part")) found = true;
    });
    return found;
}

// A folder holding any file (hidden names aside).
bool holds_files(const fs::path& folder) {
    bool found = false;
    base::walk(folder, {.follow_links = false, .skip_hidden = true}, [&](base::WalkFolder& f) {
        if (!f.files.empty()) found = true;
    });
    return found;
}

// The media files a folder of OCF/ holds that the card's MHL does not list, folder-relative,
// sorted (hidden names and links passed over): what the run would render as the card's without
// anything vouching for it.
std::vector<std::string> uncovered_in(const fs::path& folder, const mhl::MHLManifest& manifest) {
    std::set<std::string> listed;
    for (const auto& e : manifest.entries) {
        listed.insert(e.rel_path);
        listed.insert(base::nfc(e.rel_path));
    }
    std::vector<std::string> out;
    base::walk(folder, {.follow_links = false, .skip_hidden = true}, [&](base::WalkFolder& f) {
        for (const auto& name : f.files) {
            const std::string rel = rel_of(folder, f.path / name);
            if (fetch::is_media(rel) && !listed.contains(rel) && !listed.contains(base::nfc(rel))) out.push_back(rel);
        }
    });
    std::ranges::sort(out);
    return out;
}

// What stands at OCF/<card> already and must not take this card's files: a link (local mode's,
// into a disk that must never be written), an unfinished copy of another card of the same name
// (its copying record says so), an unfinished copy nobody recorded (no manifest yet, or ".part"
// files), a copy of another card of the same name (another disk's) that the two manifests
// tell apart, or clips this card's MHL does not list (left by another card's copy, whatever a
// record says). An unfinished copy of this very card is finished: by its record, or, when the
// record cannot be read, by what the folder holds, every file of which is then this card's and
// is verified again before it stays.
std::optional<std::string> earlier_copy_problem(const mhl::MHLManifest& manifest, const fs::path& dest,
                                                const fs::path& copying) {
    std::error_code ec;
    const auto st = fs::symlink_status(dest, ec);
    if (fs::is_symlink(st))
        return fmt::format("OCF/{} es un enlace: muévelo o usa otra carpeta de trabajo", manifest.card_name());
    if (!fs::is_directory(st)) return std::nullopt;
    const std::vector<std::string> uncovered = uncovered_in(dest, manifest);
    if (fs::exists(fs::symlink_status(copying, ec))) {
        std::optional<mhl::MHLManifest> recorded;
        try {
            recorded = recorded_card(base::parse_json(base::read_regular_file(copying)));
        } catch (const std::exception&) {
        }
        if (!recorded && uncovered.empty()) return std::nullopt;
        if (recorded && uploader::verdict::same_card(manifest, *recorded) && uncovered.empty()) return std::nullopt;
        return unfinished_text(manifest.card_name(), manifest.root, dest,
                               recorded ? std::optional(recorded->root) : std::nullopt);
    }
    std::optional<mhl::MHLManifest> copied;
    try {
        copied = mhl::find_manifest(dest);
    } catch (const std::exception&) {
    }
    if ((!copied && holds_files(dest)) || holds_part_file(dest))
        return unfinished_text(manifest.card_name(), manifest.root, dest, std::nullopt);
    std::optional<mhl::MHLManifest> earlier;
    try {
        earlier = mhl::find_manifest(dest);
    } catch (const std::exception&) {
        // An unreadable copy of a manifest is replaced by the disk's own.
    }
    if (earlier && !earlier->entries.empty() && !uploader::verdict::same_card(manifest, *earlier))
        return twin_text(manifest.card_name(), manifest.root, dest);
    if (!uncovered.empty()) return uncovered_text(manifest.card_name(), dest, uncovered);
    return std::nullopt;
}

// The card folders OCF/ holds already, as its listing spells them ("_" and "." names aside).
std::vector<fs::path> held_card_folders(const fs::path& ocf_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(ocf_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("_") && !name.starts_with(".")) out.push_back(it->path());
    }
    std::ranges::sort(out);
    return out;
}

// The bytes the copy of these cards still has to write: every listed file of the size the MHL
// gives that has no copy of its size yet.
std::uint64_t bytes_to_copy(const std::vector<const mhl::MHLManifest*>& cards, const fs::path& ocf_dir) {
    std::uint64_t need = 0;
    for (const mhl::MHLManifest* card : cards) {
        const fs::path dest_dir = ocf_dir / card->card_name();
        for (const auto& entry : card->entries) {
            const auto src = mhl::entry_path(card->root, entry.rel_path);
            std::error_code ec;
            const std::uint64_t size = src ? fs::file_size(*src, ec) : 0;
            if (!src || ec || (entry.size && *entry.size != size)) continue;
            const auto dest = base::contained_path(dest_dir, entry.rel_path);
            if (!dest || !regular_of_size(*dest, size)) need += size;
        }
    }
    return need;
}

// The copy needs more room than the disk under the OCF folder has left: said before anything is
// copied. Room that cannot be measured says nothing.
std::optional<std::string> space_problem(const std::vector<const mhl::MHLManifest*>& cards, const fs::path& ocf_dir) {
    fs::path at = ocf_dir;
    std::error_code ec;
    while (!fs::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
    struct statvfs info {};
    if (::statvfs(at.c_str(), &info) != 0) return std::nullopt;
    const std::uint64_t free = std::uint64_t(info.f_bavail) * std::uint64_t(info.f_frsize);
    const std::uint64_t need = bytes_to_copy(cards, ocf_dir);
    if (need <= free) return std::nullopt;
    return fmt::format("no hay sitio en {}: la copia necesita {} y quedan {}", at.string(), uploader::scan::human(need),
                       uploader::scan::human(free));
}

}  // namespace

ImportReport import_day(NodeConfig& cfg, const fs::path& source, const ImportOptions& options) {
    const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
    const base::LogSink& log = options.log;
    auto [recipe, recipe_error] = load_recipe(cfg, options.transport);
    const fs::path src = absolute_home(source);
    // Checked before the day folder is made or locked: nothing is written inside the disk.
    if (auto inside = work_inside_day(cfg.work_dir, src)) {
        ImportReport refused{.schema = std::string(IMPORT_SCHEMA),
                             .node_version = std::string(NODE_VERSION),
                             .host = base::host_name(),
                             .project_id = cfg.project_id,
                             .project = day_run::run_project_name(cfg, recipe),
                             .day = cfg.day,
                             .source = src.string(),
                             .started_at = iso(clock.now())};
        refused.errors.push_back(*inside);
        refused.finished_at = iso(clock.now());
        return refused;
    }
    DayRun run(cfg, recipe, &clock);

    ImportReport report{.schema = std::string(IMPORT_SCHEMA),
                        .node_version = std::string(NODE_VERSION),
                        .host = base::host_name(),
                        .project_id = cfg.project_id,
                        .project = run.project_name,
                        .day = cfg.day,
                        .source = src.string(),
                        .day_dir = run.day_dir.string(),
                        .ocf_dir = run.ocf_dir.string(),
                        .started_at = iso(clock.now())};
    const auto error = [&](const std::string& text) { report.errors.push_back(text); };
    const auto finish = [&]() -> ImportReport {
        report.ok = report.errors.empty();
        report.finished_at = iso(clock.now());
        std::error_code ec;
        fs::create_directories(run.day_dir, ec);
        if (ec) throw base::Error(fmt::format("cannot create {}: {}", run.day_dir.string(), ec.message()));
        put_local_json(run.day_dir / std::string(IMPORT_REPORT_FILE), report.to_json());
        return report;
    };

    if (recipe_error) {
        error("receta: " + *recipe_error);
        return finish();
    }
    std::error_code ec;
    if (!fs::is_directory(src, ec)) {
        error(fmt::format("no existe la carpeta {}", src.string()));
        return finish();
    }
    std::vector<mhl::MHLManifest> cards = mhl::discover_cards(src);
    std::ranges::stable_sort(cards, {}, &mhl::MHLManifest::card_name);
    if (cards.empty()) {
        error(fmt::format("no hay tarjetas con MHL debajo de {}", src.string()));
        return finish();
    }
    std::uint64_t total = 0;
    for (const auto& c : cards) total += c.total_bytes();
    say(log, tr("Jornada {day} de {name} ← {src}", "Day {day} of {name} ← {src}",
                {{"day", cfg.day}, {"name", run.project_name}, {"src", src.string()}}));
    say(log, tr("{n} tarjeta(s), {gb:.1f} GB → {dir}", "{n} card(s), {gb:.1f} GB → {dir}",
                {{"n", cards.size()}, {"gb", double(total) / 1e9}, {"dir", run.ocf_dir.string()}}));
    const fs::path reports_dir = run.ocf_dir / "_reports";
    fs::create_directories(reports_dir, ec);
    if (ec) throw base::Error(fmt::format("cannot create {}: {}", reports_dir.string(), ec.message()));

    const bool with_session = cfg.server && !cfg.server->empty() && cfg.auth_token().has_value();
    // An unsafe project id stops the import before any card is copied.
    varnex::reports_route(cfg.project_id);
    std::map<std::string, fs::path> seen;
    // Cards by base::name_key: a name that is another's but for case or normalisation is one
    // folder on an exFAT or APFS work disk, and is refused on every one. What OCF/ holds already
    // counts (an earlier import's card).
    std::map<std::string, std::pair<std::string, fs::path>> folded;
    for (const auto& held : held_card_folders(run.ocf_dir))
        folded.try_emplace(base::name_key(held.filename().string()), held.filename().string(), held);
    std::vector<fs::path> card_roots;
    std::vector<const mhl::MHLManifest*> taken;
    for (const auto& manifest : cards) {
        const std::string name = manifest.card_name();
        card_roots.push_back(manifest.root);
        // A card's name is its identity on the server and a folder of ours: a second card of a
        // name would mix its files and reports into the first one's.
        std::optional<std::string> refused = card_name_problem(name);
        if (!refused)
            if (auto it = seen.find(name); it != seen.end())
                refused =
                    fmt::format("tarjeta {}: repetida en {} y {}", name, it->second.string(), manifest.root.string());
        if (!refused && !seen.contains(name))
            if (auto it = folded.find(base::name_key(name)); it != folded.end() && it->second.first != name)
                refused = case_twin_text(name, manifest.root, it->second.second);
        if (!refused) refused = earlier_copy_problem(manifest, run.ocf_dir / name, copying_path(run.ocf_dir, name));
        if (refused) {
            error(*refused);
            say(log, "  ✗ " + *refused);
            continue;
        }
        seen.emplace(name, manifest.root);
        folded.try_emplace(base::name_key(name), name, manifest.root);
        taken.push_back(&manifest);
    }
    if (auto short_of = space_problem(taken, run.ocf_dir)) {
        error(*short_of);
        say(log, "  ✗ " + *short_of);
        return finish();
    }

    // Whether this import wrote anything of the day: one that did not (the same cards from a
    // second disk, an import run again) leaves a day already queued as it was.
    bool changed = false;
    for (const mhl::MHLManifest* card_manifest : taken) {
        base::throw_if_stopped(options.stop);
        // A lock file removed by hand lets a second import in: this one stops before it writes
        // beside it.
        run.check_lock();
        const mhl::MHLManifest& manifest = *card_manifest;
        const std::string name = manifest.card_name();
        say(log, tr("  {card}: copiando y verificando contra {fmt}…", "  {card}: copying and verifying against {fmt}…",
                    {{"card", name}, {"fmt", manifest.fmt}}));
        // Kept until the card is whole (its manifest files come last): a copy cut short is known
        // for what it is, finished from its own disk and never filled from another's.
        const fs::path copying = copying_path(run.ocf_dir, name);
        put_local_json(copying, copying_record(manifest));
        const ImportedCard card = copy_card(manifest, run.ocf_dir / name,
                                            {.progress = options.progress, .stop = options.stop, .clock = &clock});
        if (::unlink(copying.c_str()) != 0 && errno != ENOENT) fail("write", copying, errno);
        if (card.copied > 0 || card.extra > 0) changed = true;
        report.cards.push_back(card.as_dict());
        const Json disk_report = build_disk_report(card, cfg.project_id, cfg.day);
        put_local_json(reports_dir / (name + ".json"), disk_report);
        if (card.ok()) {
            std::string line = tr("  {card}: {n} archivo(s) verificados", "  {card}: {n} file(s) verified",
                                  {{"card", name}, {"n", card.verified}});
            if (card.skipped) line += tr(", {n} ya estaban", ", {n} already there", {{"n", card.skipped}});
            if (!card.size_only.empty())
                line += tr(" · ⚠ {n} solo por tamaño (el MHL no trae checksum)",
                           " · ⚠ {n} by size only (the MHL has no checksum)", {{"n", card.size_only.size()}});
            say(log, line);
        } else {
            error(card.failed_text());
            for (const auto& d : card.details) {
                if (fetch::result_of(d) == fetch::VerifyResult::verified) continue;
                say(log,
                    fmt::format("  ✗ {}/{}: {}", name, base::printable(d.value("path", "")), fetch::detail_text(d)));
            }
        }
        // Nothing vouches for a clip its MHL does not list: it stays on the disk, named, as the
        // uploader leaves it on the card.
        if (!card.uncovered.empty()) {
            std::vector<std::string> names;
            for (std::size_t i = 0; i < card.uncovered.size() && i < 3; ++i)
                names.push_back(base::printable(card.uncovered[i]));
            say(log, tr("  ⚠ {card}: {n} archivo(s) de media que su MHL no lista; no se copian ({names}{more})",
                        "  ⚠ {card}: {n} media file(s) its MHL does not list; not copied ({names}{more})",
                        {{"card", name},
                         {"n", card.uncovered.size()},
                         {"names", fmt::format("{}", fmt::join(names, ", "))},
                         {"more", card.uncovered.size() > 3 ? "…" : ""}}));
        }
        for (const auto& problem : card.problems) {
            error(problem);
            say(log, "  ✗ " + problem);
        }
        if (with_session) {
            const auto r = answered(varnex::register_card(day_calls::endpoint(cfg, options.transport), cfg.project_id,
                                                          disk_report, POST_TIMEOUT));
            if (r.accepted())
                report.registered.push_back(name);
            else
                error(fmt::format("Varnex no registró la tarjeta {} ({}): {}", name, r.status, r.detail));
        }
    }

    run.check_lock();
    MaterialsCopy materials = copy_materials(src, run.ocf_dir, card_roots, log, options.stop);
    report.materials = materials.paths;
    if (materials.copied > 0) changed = true;
    for (const auto& problem : materials.problems) {
        error(problem);
        say(log, "  ✗ " + problem);
    }

    if (!with_session) {
        say(log, tr("Sin sesión de Varnex: la jornada queda copiada y verificada, sin registrar.",
                    "No Varnex session: the day is copied and verified, not registered."));
        return finish();
    }
    if (!report.errors.empty()) {
        say(log, tr("La jornada no verifica completa; no se cierra. Corrige y vuelve a importar.",
                    "The day does not verify completely; it is not closed. Fix it and import again."));
        return finish();
    }
    if (!options.close) {
        say(log, tr("Tarjetas registradas en Varnex. La jornada sigue abierta (--no-close).",
                    "Cards registered in Varnex. The day stays open (--no-close)."));
        return finish();
    }
    const Json body = options.note ? Json{{"note", *options.note}} : Json::object();
    // A 409 (the day was closed already) is a refusal like any other here, but for an import that
    // changed nothing of the day: the day queued is the day on this disk.
    const auto r = answered(
        varnex::close_day(day_calls::endpoint(cfg, options.transport), cfg.project_id, cfg.day, body, POST_TIMEOUT));
    if (r.status == 409 && !changed) {
        report.closed = true;
        report.status = "queued";
        say(log, tr("Jornada {day} ya en cola en Varnex; esta importación no cambió nada.",
                    "Day {day} already queued in Varnex; this import changed nothing.", {{"day", cfg.day}}));
        return finish();
    }
    if (!r.accepted()) {
        error(fmt::format("Varnex no cerró la jornada ({}): {}", r.status, r.detail));
        return finish();
    }
    Json answer = Json::object();
    try {
        answer = base::parse_json(r.body);
    } catch (const base::Error&) {
    }
    const std::string status = base::member_text(answer, "status");
    report.closed = true;
    report.status = status;
    if (status == "queued")
        say(log, tr("Jornada {day} en cola en Varnex (origen: disco).", "Day {day} queued in Varnex (source: disk).",
                    {{"day", cfg.day}}));
    else
        error(fmt::format("la jornada quedó «{}» en Varnex: {}", status, base::member_text(answer, "error")));
    return finish();
}

}  // namespace qz::node::importer
