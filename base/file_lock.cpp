#include "base/file_lock.hpp"

#include "base/file.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace qz::base {
namespace fs = std::filesystem;

LockHeld::LockHeld(fs::path path, std::optional<pid_t> holder)
    : Error(fmt::format("{} is held by process {}", path.string(), holder ? std::to_string(*holder) : "?")),
      path_(std::move(path)),
      holder_(holder) {}

std::string LockHeld::holder_text() const {
    return holder_ ? std::to_string(*holder_) : std::string("?");
}

namespace {

// The lock file's identity: nested holders of one thread share one open file, since a second
// flock of the same file through another descriptor would be refused, even in one process.
using Key = std::pair<dev_t, ino_t>;

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<Key, std::weak_ptr<FileLock::Held>>& registry() {
    static std::map<Key, std::weak_ptr<FileLock::Held>> held;
    return held;
}

// The pid in a lock file's first bytes, leading and trailing blanks aside.
std::optional<pid_t> parse_pid(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\n");
    if (begin == std::string_view::npos) return std::nullopt;
    long value = 0;
    std::size_t i = begin;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 0x7fffffffL) return std::nullopt;
    }
    if (i == begin || value <= 0) return std::nullopt;
    return static_cast<pid_t>(value);
}

std::optional<pid_t> read_pid(int fd) {
    char buffer[64];
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    return parse_pid(std::string_view(buffer, static_cast<std::size_t>(got)));
}

}  // namespace

struct FileLock::Held {
    fs::path path;
    UniqueFd fd;
    Key key{};
    std::thread::id owner;
    bool reentrant = false;

    ~Held() {
        std::lock_guard guard(registry_mutex());
        const auto it = registry().find(key);
        if (it != registry().end() && it->second.expired()) registry().erase(it);
        // The descriptor closes after this: the kernel lets the lock go with it.
    }
};

FileLock::FileLock(const fs::path& path, const FileLockOptions& options) {
    const auto fail = [&](int err) {
        return Error(fmt::format("cannot lock {}: {}", path.string(), std::strerror(err)));
    };
    UniqueFd fd(open_retry(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
    if (!fd) throw fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw fail(errno);
    if (!S_ISREG(st.st_mode)) throw fail(EINVAL);
    // A second name on the file (a hard link to some other file) would have the pid written
    // over that file.
    if (st.st_nlink != 1)
        throw Error(fmt::format("cannot lock {}: it has {} links, so it is also another file's name", path.string(),
                                st.st_nlink));
    const Key key{st.st_dev, st.st_ino};

    // Declared before the guard, so it goes after the guard: the last holder letting go takes
    // the registry's mutex itself.
    std::shared_ptr<Held> existing;
    std::lock_guard guard(registry_mutex());
    if (const auto it = registry().find(key); it != registry().end()) existing = it->second.lock();
    if (existing) {
        if (options.reentrant && existing->reentrant && existing->owner == std::this_thread::get_id()) {
            held_ = std::move(existing);
            return;
        }
        throw LockHeld(path, ::getpid());
    }
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) throw LockHeld(path, read_pid(fd.get()));
        throw fail(err);
    }
    // Written in place at a fixed width, never truncated first: a process turned away while
    // this one writes reads the old pid or the new one, not an empty file.
    const std::string record = fmt::format("{:<20}\n", ::getpid());
    if (::pwrite(fd.get(), record.data(), record.size(), 0) != static_cast<ssize_t>(record.size()) ||
        ::ftruncate(fd.get(), static_cast<off_t>(record.size())) != 0)
        throw fail(errno);
    auto held = std::make_shared<Held>();
    held->path = path;
    held->fd = std::move(fd);
    held->key = key;
    held->owner = std::this_thread::get_id();
    held->reentrant = options.reentrant;
    registry()[key] = held;
    held_ = std::move(held);
}

FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;

const fs::path& FileLock::path() const {
    return held_->path;
}

bool FileLock::still_held() const {
    struct stat st {};
    return ::lstat(held_->path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && Key{st.st_dev, st.st_ino} == held_->key;
}

std::optional<pid_t> lock_holder(const fs::path& path) {
    UniqueFd fd(open_retry(path, O_RDONLY | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    return read_pid(fd.get());
}

PrivateDirError::PrivateDirError(fs::path path, int err)
    : Error(fmt::format("{} is not a private folder of this user and none can be made there: {}", path.string(),
                        std::strerror(err))),
      path_(std::move(path)),
      error_(err) {}

namespace {

std::mutex state_override_mutex;
const PrivateStateOverride* state_override = nullptr;

// This user's home folder as the user database has it; empty when it names none that exists.
fs::path database_home() {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return {};
    const fs::path home = found->pw_dir;
    struct stat st {};
    if (!home.is_absolute() || ::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return home;
}

// `dir` as a folder of this user's that nobody else can reach: made when missing, closed to
// others when open to them, and what else stands there (another user's folder, a link, a file)
// moved aside, never removed, with a folder of this user's made in its place.
void make_private(const fs::path& dir) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::mkdir(dir.c_str(), 0700) == 0) return;
        if (errno != EEXIST) throw PrivateDirError(dir, errno);
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // moved aside by another process of this user
            throw PrivateDirError(dir, errno);
        }
        if (S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
            if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) throw PrivateDirError(dir, errno);
            return;
        }
        std::random_device random;
        const fs::path aside = fmt::format("{}.not-private-{:08x}", dir.string(), std::uint32_t(random()));
        if (::rename(dir.c_str(), aside.c_str()) != 0 && errno != ENOENT) throw PrivateDirError(dir, errno);
    }
    throw PrivateDirError(dir, EEXIST);
}

}  // namespace

PrivateStateOverride::PrivateStateOverride(fs::path folder) : folder_(std::move(folder)) {
    std::lock_guard lock(state_override_mutex);
    previous_ = state_override;
    state_override = this;
}

PrivateStateOverride::~PrivateStateOverride() {
    std::lock_guard lock(state_override_mutex);
    state_override = previous_;
}

fs::path private_state_dir() {
    fs::path dir;
    {
        std::lock_guard lock(state_override_mutex);
        if (state_override) dir = state_override->folder_;
    }
    if (dir.empty()) {
        const fs::path home = database_home();
        // A user without a home folder keeps it in /tmp, the same for every process of theirs.
        if (home.empty()) {
            dir = fmt::format("/tmp/qz-uploader-{}", ::getuid());
        } else {
            const fs::path parent = home / ".local" / "state";
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) throw PrivateDirError(parent, ec.value());
            dir = parent / "qz-uploader";
        }
    }
    make_private(dir);
    return dir;
}

fs::path private_lock_dir() {
    const fs::path dir = private_state_dir() / "locks";
    make_private(dir);
    return dir;
}

std::string lock_name(std::string_view kind, std::string_view key) {
    // FNV-1a: stable across builds and programs, which share these names.
    std::uint64_t h = 14695981039346656037ULL;
    for (const unsigned char c : key) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return fmt::format("{}-{:016x}.lock", kind, h);
}

}  // namespace qz::base
