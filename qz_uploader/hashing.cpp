#include "qz_uploader/hashing.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"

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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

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
    explicit File(const std::filesystem::path& path) : path_(path) {
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) throw_read_error(path_, errno);
        struct stat st{};
        if (::fstat(fd_, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                ::close(fd_);
                throw_read_error(path_, EISDIR);
            }
            size_ = st.st_size;
        }
        // Doubles the kernel's read-ahead window on a cold disk; free when the file is cached.
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~File() { ::close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    off_t size() const { return size_; }

    //! Fills the buffer up to `cap` bytes; fewer only at the end of the file.
    std::size_t read_block(char* buffer, std::size_t cap) {
        std::size_t got = 0;
        while (got < cap) {
            const ssize_t n = ::read(fd_, buffer + got, cap - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_read_error(path_, errno);
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

private:
    const std::filesystem::path& path_;
    int fd_ = -1;
    off_t size_ = -1;
};

std::unique_ptr<char[]> new_block() {
    return std::make_unique_for_overwrite<char[]>(CHUNK_SIZE);
}

// Files this small are hashed on the caller's thread: starting threads would cost more than
// the overlap gains.
constexpr off_t SMALL_FILE = 1 << 20;

void hash_sequentially(File& file, std::vector<std::unique_ptr<Hasher>>& hashers, const Progress& progress) {
    auto block = new_block();
    while (true) {
        const std::size_t n = file.read_block(block.get(), CHUNK_SIZE);
        if (n == 0) return;
        for (auto& h : hashers) h->update(block.get(), n);
        if (progress) progress(n);
        if (n < CHUNK_SIZE) return;
    }
}

// The caller's thread reads block k into slot k % SLOTS while one thread per algorithm hashes
// the blocks already read. A slot is refilled only when every hasher is done with its block
// and the block has been reported, so the reader runs at most SLOTS - 1 blocks ahead of the
// slowest algorithm.
class Pipeline {
public:
    static constexpr std::size_t SLOTS = 3;

    Pipeline(File& file, std::vector<std::unique_ptr<Hasher>>& hashers, const Progress& progress)
        : file_(file), hashers_(hashers), progress_(progress) {}

    void run() {
        workers_.reserve(hashers_.size());
        for (auto& h : hashers_)
            workers_.emplace_back([this, hasher = h.get()](std::stop_token stop) { work(stop, *hasher); });
        try {
            produce();
        } catch (...) {
            for (auto& w : workers_) w.request_stop();
            workers_.clear();
            throw;
        }
        workers_.clear();  // every worker has seen the end by now
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void produce() {
        std::uint64_t read = 0;
        bool at_end = false;
        while (!at_end) {
            const std::size_t slot = read % SLOTS;
            if (read >= SLOTS) report_until(read - SLOTS + 1);
            report_ready();
            if (!blocks_[slot]) blocks_[slot] = new_block();
            const std::size_t n = file_.read_block(blocks_[slot].get(), CHUNK_SIZE);
            at_end = n < CHUNK_SIZE;
            std::lock_guard lock(mutex_);
            if (n > 0) {
                lengths_[slot] = n;
                pending_[slot] = hashers_.size();
                published_ = ++read;
            }
            if (at_end) end_ = true;
            if (failure_) at_end = true;
            work_ready_.notify_all();
        }
        report_until(read);
    }

    // Reports, in order, every block that all hashers have finished, without waiting.
    void report_ready() {
        while (true) {
            std::size_t n = 0;
            {
                std::lock_guard lock(mutex_);
                if (reported_ == published_ || pending_[reported_ % SLOTS] != 0) return;
                n = lengths_[reported_ % SLOTS];
                ++reported_;
            }
            if (progress_) progress_(n);
        }
    }

    // Waits for and reports blocks until `count` blocks have been reported.
    void report_until(std::uint64_t count) {
        while (true) {
            std::size_t n = 0;
            {
                std::unique_lock lock(mutex_);
                if (reported_ >= count) return;
                block_done_.wait(lock, [&] { return pending_[reported_ % SLOTS] == 0 || failure_; });
                if (failure_) std::rethrow_exception(failure_);
                n = lengths_[reported_ % SLOTS];
                ++reported_;
            }
            if (progress_) progress_(n);
        }
    }

    void work(std::stop_token stop, Hasher& hasher) {
        for (std::uint64_t k = 0;; ++k) {
            const char* data = nullptr;
            std::size_t n = 0;
            {
                std::unique_lock lock(mutex_);
                if (!work_ready_.wait(lock, stop, [&] { return published_ > k || end_ || failure_; })) return;
                if (published_ <= k || failure_) return;
                data = blocks_[k % SLOTS].get();
                n = lengths_[k % SLOTS];
            }
            try {
                hasher.update(data, n);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!failure_) failure_ = std::current_exception();
                block_done_.notify_all();
                work_ready_.notify_all();
                return;
            }
            std::lock_guard lock(mutex_);
            if (--pending_[k % SLOTS] == 0) block_done_.notify_all();
        }
    }

    File& file_;
    std::vector<std::unique_ptr<Hasher>>& hashers_;
    const Progress& progress_;

    std::mutex mutex_;
    std::condition_variable_any work_ready_;
    std::condition_variable block_done_;
    std::unique_ptr<char[]> blocks_[SLOTS];
    std::size_t lengths_[SLOTS] = {};
    std::size_t pending_[SLOTS] = {};
    std::uint64_t published_ = 0;
    std::uint64_t reported_ = 0;
    bool end_ = false;
    std::exception_ptr failure_;
    // Last member: destroyed (joined) before the blocks the workers read.
    std::vector<std::jthread> workers_;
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

std::map<std::string, std::string> file_hashes(const std::filesystem::path& path, const std::vector<std::string>& algos,
                                               const Progress& progress) {
    std::vector<std::string> names;
    std::vector<std::string> unknown;
    for (const auto& algo : algos) {
        std::string name = canonical(algo);
        auto& list = supported(name) ? names : unknown;
        if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
    }
    if (!unknown.empty()) throw base::ValueError(fmt::format("unsupported hash algorithm: {}", fmt::join(unknown, ", ")));

    std::vector<std::unique_ptr<Hasher>> hashers;
    for (const auto& name : names) hashers.push_back(make_hasher(name));

    File file(path);
    if (hashers.empty() || (file.size() >= 0 && file.size() < SMALL_FILE))
        hash_sequentially(file, hashers, progress);
    else
        Pipeline(file, hashers, progress).run();

    std::map<std::string, std::string> out;
    for (const auto& h : hashers) out.emplace(std::string(h->name()), h->hexdigest());
    return out;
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

}  // namespace qz::uploader::hashing
