#include "qz_uploader/hashing.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"
#include "base/volume.hpp"
#include "qz_uploader/s3/body.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <xxhash.h>

#if defined(__x86_64__) && __has_include(<xxh_x86dispatch.h>)
// The shared library carries XXH3 kernels for every x86 vector width and picks one at run
// time; the plain entry points are built for the baseline instruction set only.
#include <xxh_x86dispatch.h>
#define QZ_XXH3_64_UPDATE XXH3_64bits_update_dispatch
#define QZ_XXH3_128_UPDATE XXH3_128bits_update_dispatch
#else
#define QZ_XXH3_64_UPDATE XXH3_64bits_update
#define QZ_XXH3_128_UPDATE XXH3_128bits_update
#endif

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace qz::uploader::hashing {

const std::map<std::string, std::string, std::less<>> ALIASES = {
    {"xxhash64", "xxh64"}, {"xxhash64be", "xxh64"}, {"xxh64be", "xxh64"},    {"xxhash3", "xxh3"},
    {"xxh3-64", "xxh3"},   {"xxh3_64", "xxh3"},     {"xxhash128", "xxh128"}, {"xxh3-128", "xxh128"},
};

namespace {

std::string to_hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

class Xxh64Hasher final : public Hasher {
public:
    Xxh64Hasher() : state_(XXH64_createState()) {
        if (!state_) throw std::bad_alloc();
        XXH64_reset(state_.get(), 0);
    }
    std::string_view name() const override { return "xxh64"; }
    void update(const void* data, std::size_t size) override { XXH64_update(state_.get(), data, size); }
    std::string hexdigest() const override {
        XXH64_canonical_t c;
        XXH64_canonicalFromHash(&c, XXH64_digest(state_.get()));
        return to_hex(c.digest, sizeof c.digest);
    }

private:
    struct Free {
        void operator()(XXH64_state_t* s) const { XXH64_freeState(s); }
    };
    std::unique_ptr<XXH64_state_t, Free> state_;
};

class Xxh3Hasher final : public Hasher {
public:
    explicit Xxh3Hasher(bool wide) : wide_(wide), state_(XXH3_createState()) {
        if (!state_) throw std::bad_alloc();
        if (wide_)
            XXH3_128bits_reset(state_.get());
        else
            XXH3_64bits_reset(state_.get());
    }
    std::string_view name() const override { return wide_ ? "xxh128" : "xxh3"; }
    void update(const void* data, std::size_t size) override {
        if (wide_)
            QZ_XXH3_128_UPDATE(state_.get(), data, size);
        else
            QZ_XXH3_64_UPDATE(state_.get(), data, size);
    }
    std::string hexdigest() const override {
        if (wide_) {
            XXH128_canonical_t c;
            XXH128_canonicalFromHash(&c, XXH3_128bits_digest(state_.get()));
            return to_hex(c.digest, sizeof c.digest);
        }
        XXH64_canonical_t c;
        XXH64_canonicalFromHash(&c, XXH3_64bits_digest(state_.get()));
        return to_hex(c.digest, sizeof c.digest);
    }

private:
    struct Free {
        void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
    };
    bool wide_;
    std::unique_ptr<XXH3_state_t, Free> state_;
};

class EvpHasher final : public Hasher {
public:
    EvpHasher(std::string_view name, const EVP_MD* md) : name_(name), ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1)
            throw base::Error(fmt::format("cannot start {} digest", name_));
    }
    std::string_view name() const override { return name_; }
    void update(const void* data, std::size_t size) override {
        if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw base::Error(fmt::format("{} digest failed", name_));
    }
    std::string hexdigest() const override {
        // Finishing consumes the context, so finish a copy and keep ours open for more bytes.
        std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 || EVP_DigestFinal_ex(copy.get(), out, &n) != 1)
            throw base::Error(fmt::format("{} digest failed", name_));
        return to_hex(out, n);
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::string_view name_;
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The checksum storage verifies, kept beside the digests so the bytes that go up can be proven to
// be the bytes that were hashed.
class Crc32Hasher final : public Hasher {
public:
    std::string_view name() const override { return "crc32"; }
    void update(const void* data, std::size_t size) override {
        crc_ = s3::crc32_update(crc_, std::string_view(static_cast<const char*>(data), size));
    }
    std::string hexdigest() const override { return fmt::format("{:08x}", crc_); }
    std::uint32_t value() const { return crc_; }

private:
    std::uint32_t crc_ = 0;
};

std::unique_ptr<Hasher> make_hasher(const std::string& canon) {
    if (canon == "xxh64") return std::make_unique<Xxh64Hasher>();
    if (canon == "xxh3") return std::make_unique<Xxh3Hasher>(false);
    if (canon == "xxh128") return std::make_unique<Xxh3Hasher>(true);
    if (canon == "md5") return std::make_unique<EvpHasher>("md5", EVP_md5());
    if (canon == "sha1") return std::make_unique<EvpHasher>("sha1", EVP_sha1());
    if (canon == "sha256") return std::make_unique<EvpHasher>("sha256", EVP_sha256());
    return nullptr;
}

[[noreturn]] void throw_read_error(const std::filesystem::path& path, int err) {
    throw base::Error(fmt::format("cannot read {}: {}", path.string(), std::strerror(err)));
}

class File {
public:
    explicit File(const std::filesystem::path& path) : path_(path), fd_(base::open_retry(path, O_RDONLY)) {
        if (!fd_) throw_read_error(path_, errno);
        if (::fstat(fd_.get(), &opened_) != 0) throw_read_error(path_, errno);
        if (S_ISDIR(opened_.st_mode)) throw_read_error(path_, EISDIR);
        size_ = opened_.st_size;
        // Doubles the kernel's read-ahead window on a cold disk; free when the file is cached.
        ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        fuse_ = base::is_fuse(fd_.get());
    }

    //! After a pass that took `bytes` of the file: why it is no longer the file that was opened,
    //! or nullopt when it still is. A mapped read of a file cut inside its last page sees zeros
    //! and no fault, and a file renamed over is still read through the old descriptor: only the
    //! open file's size and time, and what its name now names, tell.
    std::optional<std::string> change_since_open(std::uint64_t bytes) const {
        const auto changed = [&](const std::string& what) {
            return fmt::format("{} changed while it was read: {}", path_.string(), what);
        };
        struct stat now {};
        if (::fstat(fd_.get(), &now) != 0) throw_read_error(path_, errno);
        struct stat named {};
        if (::stat(path_.c_str(), &named) != 0)
            return changed(fmt::format("its name is gone ({})", std::strerror(errno)));
        if (named.st_dev != opened_.st_dev || named.st_ino != opened_.st_ino)
            return changed("another file took its name");
        const auto size = static_cast<std::uint64_t>(opened_.st_size);
        if (now.st_size != opened_.st_size) return changed(fmt::format("{} bytes instead of {}", now.st_size, size));
        if (bytes != size) return changed(fmt::format("{} bytes read of {}", bytes, size));
        if (now.st_mtim.tv_sec != opened_.st_mtim.tv_sec || now.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec)
            return changed("it was written to");
        return std::nullopt;
    }

    off_t size() const { return size_; }
    int fd() const { return fd_.get(); }
    //! Served by a FUSE daemon (an exFAT disk, say): best read in one stream of small reads.
    bool fuse() const { return fuse_; }

    //! Fills the buffer from the file's offset up to `cap` bytes; fewer only at the end.
    std::size_t read_at(char* buffer, std::size_t cap, std::uint64_t offset) {
        return base::pread_full(fd_.get(), buffer, cap, offset, path_);
    }

    //! Fills the buffer up to `cap` bytes; fewer only at the end of the file.
    std::size_t read_block(char* buffer, std::size_t cap) { return base::read_full(fd_.get(), buffer, cap, path_); }

    //! Where read_block reads on from.
    void seek(std::uint64_t offset) {
        if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) throw_read_error(path_, errno);
    }

private:
    const std::filesystem::path& path_;
    base::UniqueFd fd_;
    struct stat opened_ {};
    off_t size_ = -1;
    bool fuse_ = false;
};

// A block starts on a page of its own: the kernel copies a read into a buffer that starts off
// a cache line at half the speed (an exFAT file in the page cache took twice as long as xxhsum
// to hash into a block 16 bytes past a page).
constexpr std::align_val_t BLOCK_ALIGN{4096};
struct BlockFree {
    void operator()(char* p) const { ::operator delete[](p, BLOCK_ALIGN); }
};
using Block = std::unique_ptr<char[], BlockFree>;

Block new_block() {
    return Block(static_cast<char*>(::operator new[](CHUNK_SIZE, BLOCK_ALIGN)));
}

// The blocks of one thread's passes, kept for its next file: a card of many small files would
// otherwise spend its time mapping and faulting in fresh 8 MiB buffers. A pass started on a
// thread whose blocks are in use (from a progress function) gets fresh ones.
class Blocks {
public:
    static constexpr std::size_t MOST = 3;

    //! The first `count` blocks (at most MOST).
    explicit Blocks(std::size_t count) {
        Kept& kept = kept_blocks();
        if (kept.busy) {
            for (std::size_t i = 0; i < count; ++i) data_[i] = (own_[i] = new_block()).get();
            return;
        }
        kept.busy = true;
        leased_ = true;
        for (std::size_t i = 0; i < count; ++i) {
            if (!kept.blocks[i]) kept.blocks[i] = new_block();
            data_[i] = kept.blocks[i].get();
        }
    }
    ~Blocks() {
        if (leased_) kept_blocks().busy = false;
    }
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;

    char* operator[](std::size_t i) const { return data_[i]; }

private:
    struct Kept {
        Block blocks[MOST];
        bool busy = false;
    };
    static Kept& kept_blocks() {
        thread_local Kept kept;
        return kept;
    }

    char* data_[MOST] = {};
    Block own_[MOST];
    bool leased_ = false;
};

// Files of less than one block are hashed on the caller's thread: with no next block to read
// meanwhile, starting the pipeline's threads would cost more than the overlap gains (on a busy
// machine, a card of 1 MiB files took several times longer through the pipeline).
constexpr off_t SMALL_FILE = off_t(CHUNK_SIZE);

// The xxHash digests and CRC32 take bytes faster than one thread copies them out of the page
// cache: for them the read is the limit, and handing each block to other threads only adds to it
// (a context switch per piece, and every byte through main memory twice). They are read and hashed
// on the caller's thread, a slice at a time, each slice hashed while it is still in the
// processor's cache.
constexpr std::size_t SLICE = std::size_t(1) << 20;

bool fast_digest(std::string_view name) {
    return name == "xxh64" || name == "xxh3" || name == "xxh128" || name == "crc32";
}

// Reads `slice` bytes at a time and reports every `report_every` bytes (and the rest at the
// end). On FUSE both are base::FUSE_READ: read-ahead stays ahead of the reads and each piece is
// hashed while it is still in the cache. A file that ends sooner than its size said (cut short
// under the read) simply ends: its digests are of the bytes it had.
void hash_sequentially(File& file, std::vector<std::unique_ptr<Hasher>>& hashers, const Progress& progress,
                       std::size_t slice = SLICE, std::size_t report_every = CHUNK_SIZE) {
    const Blocks blocks(1);
    char* block = blocks[0];
    std::size_t unreported = 0;
    while (true) {
        const std::size_t n = file.read_block(block, slice);
        for (auto& h : hashers) h->update(block, n);
        unreported += n;
        const bool last = n < slice;
        if (unreported > 0 && (unreported >= report_every || last)) {
            if (progress) progress(unreported);
            unreported = 0;
        }
        if (last) return;
    }
}

// ---- Hashing a cached file where it lies ----
// Mapped, a cached file's bytes are hashed where the page cache holds them: no copy into a buffer
// at all, which is most of a read's cost next to the xxHash digests. The file is mapped one
// CHUNK_SIZE window at a time, populated in one call ahead of the digests, hashed and unmapped. A file cut short under
// the read makes the kernel raise SIGBUS at the first byte past its new end: the handler below
// turns that, on the thread hashing that window, into a return from the window. A SIGBUS anywhere
// else goes where it went before the handler was installed.

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14; older kernels refuse it, and the faults populate instead
#endif

struct BusGuard {
    const char* lo = nullptr;
    const char* hi = nullptr;
    sigjmp_buf* jump = nullptr;
};
thread_local BusGuard bus_guard;
struct sigaction previous_bus {};

void on_bus(int sig, siginfo_t* info, void* context) {
    const BusGuard& guard = bus_guard;
    const char* at = static_cast<const char*>(info->si_addr);
    if (guard.jump && at >= guard.lo && at < guard.hi) siglongjmp(*guard.jump, 1);
    if (previous_bus.sa_flags & SA_SIGINFO) {
        if (previous_bus.sa_sigaction) return previous_bus.sa_sigaction(sig, info, context);
    } else if (previous_bus.sa_handler != SIG_DFL && previous_bus.sa_handler != SIG_IGN) {
        return previous_bus.sa_handler(sig);
    }
    // The default action, as without this handler: the process ends on the signal.
    ::signal(SIGBUS, SIG_DFL);
    ::raise(SIGBUS);
}

void install_bus_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_bus;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previous_bus);
    });
}

// Feeds a mapped window to every hasher; false when the file was cut short under it (the
// hashers then hold an unfinished update and are not to be used).
bool feed_mapped(const char* data, std::size_t n, std::vector<std::unique_ptr<Hasher>>& hashers) {
    sigjmp_buf jump;
    if (sigsetjmp(jump, 1) != 0) {
        bus_guard.jump = nullptr;
        return false;
    }
    bus_guard.lo = data;
    bus_guard.hi = data + n;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    bus_guard.jump = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    for (auto& h : hashers) h->update(data, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    bus_guard.jump = nullptr;
    return true;
}

enum class Mapped { whole, unmapped, cut_short };

// Maps and populates the windows ahead of the caller's digests, on a thread of its own: the
// page-table work of the next window (most of a mapped pass's cost) overlaps the digests of this
// one, and the two threads meet once per window. At most three windows are mapped at a time: the
// one being hashed, the next, and the last one until it is unmapped. The thread never touches
// the bytes, so it never sees a SIGBUS.
class WindowsAhead {
public:
    struct Window {
        void* map = nullptr;
        std::size_t length = 0;
        bool failed = false;  // could not be mapped: read on from its offset instead
    };

    WindowsAhead(int fd, std::uint64_t size)
        : fd_(fd),
          size_(size),
          count_((size + CHUNK_SIZE - 1) / CHUNK_SIZE),
          thread_([this](std::stop_token stop) { run(stop); }) {}
    ~WindowsAhead() {
        thread_.request_stop();
        thread_.join();
        for (auto& w : slots_)
            if (w.map) ::munmap(w.map, w.length);
        for (auto& w : hashed_)
            if (w.map) ::munmap(w.map, w.length);
    }
    WindowsAhead(const WindowsAhead&) = delete;
    WindowsAhead& operator=(const WindowsAhead&) = delete;

    //! Window `k`, once it is mapped; handed back with done() when it is hashed.
    Window take(std::uint64_t k) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_ > k; });
        return std::exchange(slots_[k % AHEAD], Window{});
    }
    //! Window `k` is hashed: the thread unmaps it (tearing the pages down costs as much as
    //! mapping them) and maps the one after the next.
    void done(std::uint64_t k, Window w) {
        std::lock_guard lock(mutex_);
        hashed_[k % AHEAD] = w;
        taken_ = k + 1;
        changed_.notify_all();
    }

private:
    static constexpr std::uint64_t AHEAD = 2;

    void run(std::stop_token stop) {
        for (std::uint64_t k = 0; k < count_; ++k) {
            Window spent;
            {
                std::unique_lock lock(mutex_);
                if (!changed_.wait(lock, stop, [&] { return k < taken_ + AHEAD; })) return;
                if (k >= AHEAD) spent = std::exchange(hashed_[k % AHEAD], Window{});
            }
            if (spent.map) ::munmap(spent.map, spent.length);
            const std::uint64_t offset = k * CHUNK_SIZE;
            Window w;
            w.length = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, size_ - offset));
            void* map = ::mmap(nullptr, w.length, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(offset));
            if (map == MAP_FAILED) {
                w.failed = true;
            } else {
                w.map = map;
                // All the window's pages in one call, several times cheaper than a fault per few
                // pages. Past a new end it fails, and the digest's first touch there raises SIGBUS.
                (void)::madvise(map, w.length, MADV_POPULATE_READ);
            }
            std::lock_guard lock(mutex_);
            slots_[k % AHEAD] = w;
            ready_ = k + 1;
            changed_.notify_all();
            if (w.failed) return;
        }
    }

    const int fd_;
    const std::uint64_t size_;
    const std::uint64_t count_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    Window slots_[AHEAD];      // mapped, not yet taken
    Window hashed_[AHEAD];     // hashed, to unmap
    std::uint64_t ready_ = 0;  // windows mapped (or failed)
    std::uint64_t taken_ = 0;  // windows hashed and unmapped
    std::jthread thread_;      // last: started once the members it uses are
};

// Hashes the file's first `file.size()` bytes in mapped windows, reporting each, and gives how far
// it got: `whole`, `unmapped` (a window could not be mapped: `offset` is where to read on from) or
// `cut_short` (the file ended sooner than its size said).
Mapped hash_mapped(File& file, std::vector<std::unique_ptr<Hasher>>& hashers, const Progress& progress,
                   std::uint64_t& offset) {
    install_bus_handler();
    const auto size = static_cast<std::uint64_t>(file.size());
    WindowsAhead windows(file.fd(), size);
    for (std::uint64_t k = 0; offset < size; ++k) {
        const auto w = windows.take(k);
        if (w.failed) return Mapped::unmapped;
        const bool fed = feed_mapped(static_cast<const char*>(w.map), w.length, hashers);
        windows.done(k, w);
        if (!fed) return Mapped::cut_short;
        offset += w.length;
        if (progress) progress(w.length);
    }
    return Mapped::whole;
}

// Blocks are read into three CHUNK_SIZE buffers, and the next block is read while the current
// one is hashed. Each block is read as PIECES pieces by a few reader threads at once: one
// thread copying out of the page cache is slower than the digests, while several keep up with
// them. Each algorithm hashes the pieces in file order on a thread of its own, starting on a
// block as soon as its first piece is in. A buffer is refilled only when every algorithm is
// done with its block and the caller has reported it, so at most three blocks are in memory.
class Pipeline {
public:
    static constexpr std::size_t SLOTS = 3;
    static constexpr std::size_t PIECES = 8;
    static constexpr std::size_t PIECE = CHUNK_SIZE / PIECES;
    static constexpr std::size_t RING = SLOTS * PIECES;
    static constexpr unsigned READERS = 3;
    static_assert(SLOTS <= Blocks::MOST);

    Pipeline(File& file, std::vector<std::unique_ptr<Hasher>>& hashers, const Progress& progress)
        : file_(file), hashers_(hashers), progress_(progress), hashed_(hashers.size(), 0) {
        for (auto& t : tags_) t = NONE;
    }

    void run() {
        for (std::size_t i = 0; i < SLOTS; ++i) blocks_[i] = blocks_lease_[i];
        threads_.reserve(hashers_.size() + READERS);
        for (std::size_t h = 0; h < hashers_.size(); ++h)
            threads_.emplace_back([this, h](std::stop_token stop) { hash(stop, h); });
        for (unsigned r = 0; r < READERS; ++r) threads_.emplace_back([this](std::stop_token stop) { read(stop); });
        try {
            report();
        } catch (...) {
            stop_all();
            throw;
        }
        stop_all();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    static constexpr std::uint64_t NONE = UINT64_MAX;

    char* piece_data(std::uint64_t piece) {
        const std::size_t pos = piece % RING;
        return blocks_[pos / PIECES] + (pos % PIECES) * PIECE;
    }

    void fail(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = error;
        piece_ready_.notify_all();
        slot_free_.notify_all();
        hashed_more_.notify_all();
    }

    void stop_all() {
        for (auto& t : threads_) t.request_stop();
        threads_.clear();
    }

    // Claims pieces in file order until one of them reaches the end of the file.
    void read(std::stop_token stop) {
        try {
            while (true) {
                std::uint64_t piece = 0;
                {
                    std::unique_lock lock(mutex_);
                    if (next_piece_ > end_piece_) return;
                    piece = next_piece_++;
                    const std::uint64_t block = piece / PIECES;
                    if (!slot_free_.wait(lock, stop, [&] { return block < reported_ + SLOTS || failure_; })) return;
                    if (failure_) return;
                }
                const std::size_t n = file_.read_at(piece_data(piece), PIECE, piece * PIECE);
                std::lock_guard lock(mutex_);
                lengths_[piece % RING] = n;
                tags_[piece % RING] = piece;
                if (n < PIECE && piece < end_piece_) end_piece_ = piece;
                piece_ready_.notify_all();
            }
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // Feeds the pieces to one hasher in file order, up to the first short one (the end).
    void hash(std::stop_token stop, std::size_t h) {
        try {
            for (std::uint64_t piece = 0;; ++piece) {
                std::size_t n = 0;
                {
                    std::unique_lock lock(mutex_);
                    const std::size_t pos = piece % RING;
                    if (!piece_ready_.wait(lock, stop, [&] { return tags_[pos] == piece || failure_; })) return;
                    if (failure_) return;
                    n = lengths_[pos];
                }
                if (n > 0) hashers_[h]->update(piece_data(piece), n);
                std::lock_guard lock(mutex_);
                hashed_[h] = piece + 1;
                hashed_more_.notify_all();
                if (n < PIECE) return;
            }
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // On the caller's thread: reports each block once every hasher has taken all of it.
    void report() {
        for (std::uint64_t block = 0;; ++block) {
            std::size_t length = 0;
            bool last = false;
            {
                std::unique_lock lock(mutex_);
                hashed_more_.wait(lock, [&] {
                    if (failure_) return true;
                    const std::uint64_t done = *std::min_element(hashed_.begin(), hashed_.end());
                    length = 0;
                    for (std::uint64_t piece = block * PIECES; piece < (block + 1) * PIECES; ++piece) {
                        if (piece >= done) return false;
                        const std::size_t n = lengths_[piece % RING];
                        length += n;
                        if (n < PIECE) {
                            last = true;
                            return true;
                        }
                    }
                    return true;
                });
                if (failure_) std::rethrow_exception(failure_);
                reported_ = block + 1;
                slot_free_.notify_all();
            }
            if (length > 0 && progress_) progress_(length);
            if (last) return;
        }
    }

    File& file_;
    std::vector<std::unique_ptr<Hasher>>& hashers_;
    const Progress& progress_;

    std::mutex mutex_;
    std::condition_variable_any piece_ready_;
    std::condition_variable_any slot_free_;
    std::condition_variable hashed_more_;
    const Blocks blocks_lease_{SLOTS};
    char* blocks_[SLOTS] = {};
    std::uint64_t tags_[RING];           // the piece whose bytes a ring position holds
    std::size_t lengths_[RING] = {};     // bytes read into it
    std::vector<std::uint64_t> hashed_;  // per hasher: pieces taken
    std::uint64_t next_piece_ = 0;
    std::uint64_t end_piece_ = NONE;  // the first short piece read so far
    std::uint64_t reported_ = 0;      // blocks reported, whose buffers may be refilled
    std::exception_ptr failure_;
    // Last member: destroyed (joined) before the buffers the threads use.
    std::vector<std::jthread> threads_;
};

bool all_of_class(std::string_view text, bool (*pred)(char)) {
    return std::all_of(text.begin(), text.end(), pred);
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_dec_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the digits in the given base into 64 bits; false when the value does not fit.
bool parse_u64(std::string_view digits, unsigned base, std::uint64_t& out) {
    std::uint64_t value = 0;
    for (const char c : digits) {
        unsigned d = 0;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (d >= base) return false;
        if (value > (UINT64_MAX - d) / base) return false;
        value = value * base + d;
    }
    out = value;
    return true;
}

}  // namespace

std::string canonical(std::string_view algo) {
    std::string name = base::ascii_lower(base::trim(algo));
    if (const auto it = ALIASES.find(name); it != ALIASES.end()) return it->second;
    return name;
}

bool supported(std::string_view algo) {
    const std::string name = canonical(algo);
    return std::find(ALGORITHMS.begin(), ALGORITHMS.end(), name) != ALGORITHMS.end();
}

std::unique_ptr<Hasher> new_hasher(std::string_view algo) {
    auto hasher = make_hasher(canonical(algo));
    if (!hasher) throw base::ValueError(fmt::format("unsupported hash algorithm: {}", algo));
    return hasher;
}

namespace {

FileDigests hash_file(const std::filesystem::path& path, const std::vector<std::string>& algos,
                      const Progress& progress, bool with_crc32) {
    std::vector<std::string> names;
    std::vector<std::string> unknown;
    for (const auto& algo : algos) {
        std::string name = canonical(algo);
        auto& list = supported(name) ? names : unknown;
        if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
    }
    if (!unknown.empty())
        throw base::ValueError(fmt::format("unsupported hash algorithm: {}", fmt::join(unknown, ", ")));

    std::vector<std::unique_ptr<Hasher>> hashers;
    Crc32Hasher* crc = nullptr;
    const auto start_hashers = [&] {
        hashers.clear();
        for (const auto& name : names) hashers.push_back(make_hasher(name));
        if (with_crc32) {
            auto owned = std::make_unique<Crc32Hasher>();
            crc = owned.get();
            hashers.push_back(std::move(owned));
        }
    };
    start_hashers();

    File file(path);
    // Every byte the pass takes, to hold against the size the file had when it was opened.
    std::uint64_t taken = 0;
    const Progress counted = [&](std::uint64_t n) {
        taken += n;
        if (progress) progress(n);
    };
    // A FUSE daemon serves one stream of reads best: the pipeline's readers at several offsets
    // at once make it several times slower than a plain sequential read.
    const bool all_fast =
        std::all_of(hashers.begin(), hashers.end(), [](const auto& h) { return fast_digest(h->name()); });
    const bool small = file.size() >= 0 && file.size() < SMALL_FILE;
    if (file.fuse()) {
        hash_sequentially(file, hashers, counted, base::FUSE_READ, base::FUSE_READ);
    } else if (all_fast && file.size() >= SMALL_FILE && !hashers.empty()) {
        std::uint64_t offset = 0;
        switch (hash_mapped(file, hashers, counted, offset)) {
            case Mapped::cut_short:
                // What the file now holds, so its digests are of real bytes; what was reported stays
                // short of its size, which callers check.
                start_hashers();
                file.seek(0);
                hash_sequentially(file, hashers, {});
                break;
            case Mapped::unmapped:
            case Mapped::whole:
                // On from where the windows ended: to a new end, when the file grew meanwhile.
                file.seek(offset);
                hash_sequentially(file, hashers, counted);
                break;
        }
    } else if (all_fast || small) {
        hash_sequentially(file, hashers, counted);
    } else {
        Pipeline(file, hashers, counted).run();
    }

    FileDigests out;
    for (const auto& h : hashers)
        if (h.get() != crc) out.hashes.emplace(std::string(h->name()), h->hexdigest());
    if (crc) out.crc32 = crc->value();
    out.changed = file.change_since_open(taken);
    return out;
}

}  // namespace

std::map<std::string, std::string> file_hashes(const std::filesystem::path& path, const std::vector<std::string>& algos,
                                               const Progress& progress) {
    FileDigests found = hash_file(path, algos, progress, false);
    if (found.changed) throw FileChanged(*found.changed);
    return std::move(found.hashes);
}

FileDigests file_digests(const std::filesystem::path& path, const std::vector<std::string>& algos,
                         const Progress& progress) {
    return hash_file(path, algos, progress, true);
}

std::string xxh64_byteswap(std::string_view hex) {
    if (hex.size() % 2 != 0 || !all_of_class(hex, is_hex_digit))
        throw base::ValueError(fmt::format("not an even number of hex digits: '{}'", hex));
    std::string out;
    out.reserve(hex.size());
    for (std::size_t i = hex.size(); i >= 2; i -= 2) {
        out += base::ascii_lower(hex.substr(i - 2, 2));
    }
    return out;
}

bool hashes_match(std::string_view algo, std::string_view expected, std::string_view computed) {
    const std::string canon = canonical(algo);
    const std::string want = base::ascii_lower(base::trim(expected));
    const std::string got = base::ascii_lower(base::trim(computed));
    if (want == got) return true;
    if (canon != "xxh64") return false;
    if (got.size() % 2 == 0 && all_of_class(got, is_hex_digit) && want == xxh64_byteswap(got)) return true;
    if (want.empty() || !all_of_class(want, is_dec_digit)) return false;
    std::uint64_t wanted = 0, value = 0;
    if (!parse_u64(want, 10, wanted) || got.empty() || !parse_u64(got, 16, value)) return false;
    return wanted == value;
}

namespace {

// SHA-512 written as a C4 ID: the digest as one number, in base 58, most significant digit first.
std::string c4_text(const unsigned char* digest, std::size_t n) {
    static constexpr std::string_view ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    constexpr std::size_t DIGITS = 88;  // 58^88 > 2^512
    std::vector<unsigned char> number(digest, digest + n);
    std::string out(DIGITS, ALPHABET[0]);
    for (std::size_t slot = DIGITS; slot-- > 0;) {
        unsigned remainder = 0;
        for (auto& byte : number) {
            const unsigned current = (remainder << 8) | byte;
            byte = static_cast<unsigned char>(current / 58);
            remainder = current % 58;
        }
        out[slot] = ALPHABET[remainder];
    }
    return "c4" + out;
}

class Sha512 {
public:
    Sha512() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha512(), nullptr) != 1)
            throw base::Error("cannot start sha512 digest");
    }
    void update(std::string_view bytes) {
        if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) throw base::Error("sha512 digest failed");
    }
    std::string c4() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1) throw base::Error("sha512 digest failed");
        return c4_text(out, n);
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace

std::string c4_id(std::string_view bytes) {
    Sha512 sha;
    sha.update(bytes);
    return sha.c4();
}

std::string c4_of_file(const std::filesystem::path& path) {
    Sha512 sha;
    base::read_regular_file_pieces(path, [&](std::string_view piece) { sha.update(piece); });
    return sha.c4();
}

}  // namespace qz::uploader::hashing
