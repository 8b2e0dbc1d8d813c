/*
 * Turns POSIX file calls into whole reads, checked opens and replacements by rename, with failures
 * mostly thrown as Error. Descriptors are opened through open_retry and owned by UniqueFd, so a
 * throw midway closes them. Both regular-file readers pass through open_regular, which judges the
 * descriptor already open, and then loop on read_full. For a download or copy the calls go in
 * order: part_path names the temporary file, open_part_file opens it, file_id records its
 * identity, and rename_part compares that identity before moving it into place. write_file_atomic
 * does its whole sequence in one call.
 */
#include "base/file.hpp"

#include "base/error.hpp"
#include "base/language.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

namespace qz::base {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_read_error(const fs::path& path, int err) {
    throw Error(fmt::format("cannot read {}: {}", path.string(), std::strerror(err)));
}

// Whole multiples of one MiB are worded in MiB, all else in bytes: a cap of 536870912 gives "512
// MiB", while 1572864 (one and a half MiB) gives "1572864 bytes".
FileTooLargeError too_large(const fs::path& path, std::uint64_t cap) {
    const std::string limit =
        cap >= (1u << 20) && cap % (1u << 20) == 0 ? fmt::format("{} MiB", cap >> 20) : fmt::format("{} bytes", cap);
    return FileTooLargeError(path, limit);
}

}  // namespace

// The base class is initialized before the members, so the message is formatted from `path` before
// path_ moves it away.
NotRegularFileError::NotRegularFileError(fs::path path, Refused refused)
    : Error(fmt::format("{}: {}{}", path.string(), said("no es un archivo regular", "not a regular file"),
                        refused == Refused::write ? said("; no se escribe", "; not written") : "")),
      path_(std::move(path)),
      refused_(refused) {}

FileTooLargeError::FileTooLargeError(fs::path path, std::string limit)
    : Error(fmt::format("{}: {} {}", path.string(), said("pasa de", "larger than"), limit)),
      path_(std::move(path)),
      limit_(std::move(limit)) {}

// The old descriptor is closed before the new one is taken, so `fd` must not be the one already
// held.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    // Forgotten even when close fails: on Linux the number is free again by then, and a second
    // close could hit a file another thread has just opened under it.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
}

int open_retry(const fs::path& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

UniqueFd open_for_reading(const fs::path& path) {
    UniqueFd fd(open_retry(path, O_RDONLY));
    if (!fd) throw_read_error(path, errno);
    return fd;
}

namespace {

// The file opened for reading as read_regular_file takes it: checked to be a regular file of at
// most the cap. Gives the descriptor and the size fstat reported.
std::pair<UniqueFd, std::uint64_t> open_regular(const fs::path& path, const ReadLimits& limits) {
    const auto not_regular = [&] { return NotRegularFileError(path, NotRegularFileError::Refused::read); };
    // O_NONBLOCK lets the open of a FIFO with no writer return at once, so that fstat can refuse
    // it; O_NOCTTY keeps a terminal from becoming the process's controlling one.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    if (!limits.follow_links) flags |= O_NOFOLLOW;
    UniqueFd fd(open_retry(path, flags));
    if (!fd) {
        // ELOOP also reports too long a chain of links when links are followed, so only with
        // O_NOFOLLOW does it count as a link standing in the file's place.
        if (errno == ELOOP && !limits.follow_links) throw not_regular();
        throw_read_error(path, errno);
    }
    struct stat st {};
    // Asked of the descriptor, not the path: the file checked is the very one read afterwards,
    // even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) throw_read_error(path, errno);
    if (!S_ISREG(st.st_mode)) throw not_regular();
    if (static_cast<std::uint64_t>(st.st_size) > limits.max_size) throw too_large(path, limits.max_size);
    return {std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

std::string read_regular_file(const fs::path& path, const ReadLimits& limits) {
    auto [fd, size] = open_regular(path, limits);
    const std::uint64_t cap = limits.max_size;
    // One byte more than the size fstat gave tells a file that grew since from one that did not;
    // files that report no size (those of /proc) are read in steps up to the cap.
    std::string content(std::min<std::uint64_t>(size + 1, cap + 1), '\0');
    std::size_t got = read_full(fd.get(), content.data(), content.size(), path);
    // A full buffer means there may be more. A file of 10 bytes gets a buffer of 11, reads 10 and
    // skips the loop; one reporting size 0 starts with 1 byte, then grows to 4098. The buffer
    // stops at cap + 1 bytes, and filling that last byte proves the file too large.
    while (got == content.size() && content.size() <= cap) {
        content.resize(static_cast<std::size_t>(std::min<std::uint64_t>(content.size() * 2 + 4096, cap + 1)));
        got += read_full(fd.get(), content.data() + got, content.size() - got, path);
    }
    if (got > cap) throw too_large(path, cap);
    content.resize(got);
    return content;
}

// The size is checked at the open and again as bytes arrive, since the file may grow. `visit` may
// therefore have taken several pieces before FileTooLargeError comes: with a cap of 10 and pieces
// of 4, the first two are handed over and the third, reaching 12, is not.
void read_regular_file_pieces(const fs::path& path, const std::function<void(std::string_view piece)>& visit,
                              const ReadLimits& limits, std::size_t piece_size) {
    auto [fd, size] = open_regular(path, limits);
    // A piece size of 0 becomes 1; an empty buffer would read nothing and pass for the end of the
    // file.
    std::string piece(std::max<std::size_t>(piece_size, 1), '\0');
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t got = read_full(fd.get(), piece.data(), piece.size(), path);
        if (got == 0) break;
        total += got;
        if (total > limits.max_size) throw too_large(path, limits.max_size);
        visit(std::string_view(piece.data(), got));
        // read_full comes back short only at the end of the file, so no further read is needed.
        if (got < piece.size()) break;
    }
}

ssize_t read_some(int fd, void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

std::size_t read_full(int fd, void* buffer, std::size_t size, const fs::path& path) {
    auto* out = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = read_some(fd, out + got, size - got);
        if (n < 0) throw_read_error(path, errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::size_t pread_full(int fd, void* buffer, std::size_t size, std::uint64_t offset, const fs::path& path) {
    auto* out = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_read_error(path, errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// On failure some of the bytes may already be written; errno is still that of the failed write.
bool write_all(int fd, const void* data, std::size_t size) {
    const auto* in = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, in + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

fs::path part_path(const fs::path& dest) {
    constexpr std::string_view suffix = ".part";
    const std::string name = dest.filename().string();
    // The suffix takes 5 bytes, so names of up to 250 bytes keep their plain form.
    if (name.size() + suffix.size() <= NAME_MAX_BYTES) return fs::path(dest.string() + std::string(suffix));
    // FNV-1a: stable from one run to the next, so a rerun finds the same file.
    std::uint64_t digest = 14695981039346656037ull;
    for (const char c : name) digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    const std::string tail = fmt::format("~{:016x}{}", digest, suffix);
    // The tail is 22 bytes ("~", 16 digits, ".part"), which leaves 233 for the head and makes 255
    // in all.
    std::string head = name.substr(0, NAME_MAX_BYTES - tail.size());
    // Whole code points only; a name that is not UTF-8 is cut where it falls.
    if (is_valid_utf8(name))
        while (!head.empty() && !is_valid_utf8(head)) head.pop_back();
    return dest.parent_path() / (head + tail);
}

UniqueFd open_part_file(const fs::path& path, bool keep, mode_t mode) {
    const auto fail = [&](std::string_view reason) {
        return Error(fmt::format("cannot write {}: {}", path.string(), reason));
    };
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) throw fail("a link stands there (not followed)");
        if (!S_ISREG(st.st_mode)) throw fail("something that is no file stands there");
        // The kept file is neither truncated nor opened for appending: the descriptor stands at
        // byte 0, and a caller that resumes must move it to where the writing goes on. `mode`
        // plays no part here.
        if (keep) {
            // O_NOFOLLOW: a link put there since the look above is refused all the same.
            UniqueFd fd(open_retry(path, O_WRONLY | O_NOFOLLOW));
            if (!fd) throw fail(errno == ELOOP ? "a link stands there (not followed)" : std::strerror(errno));
            return fd;
        }
        // ENOENT is accepted: if another process removed the file first, the name is free, which
        // is all that is wanted.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw fail(std::strerror(errno));
    } else if (errno != ENOENT) {
        throw fail(std::strerror(errno));
    }
    // Exclusive: whatever appeared there since the look above (a link included) is not opened.
    UniqueFd fd(open_retry(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
    if (!fd) throw fail(std::strerror(errno));
    return fd;
}

FileId file_id(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_read_error(path, errno);
    return FileId{st.st_dev, st.st_ino};
}

std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat st {};
    // lstat sees a link as a link, so one pointing to a regular file gives nullopt too.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return FileStamp{std::uint64_t(st.st_size), ns(st.st_mtim), ns(st.st_ctim), std::uint64_t(st.st_ino)};
}

// `opened` should come from a descriptor that is still open: once a file is deleted and closed,
// its inode number can be given to a new file, and the comparison would no longer tell them apart.
void rename_part(const FileId& opened, const fs::path& part, const fs::path& dest) {
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || FileId{st.st_dev, st.st_ino} != opened)
        throw Error(fmt::format("cannot write {}: {} is no longer the file this process wrote; not renamed",
                                dest.string(), part.string()));
    if (::rename(part.c_str(), dest.c_str()) != 0)
        throw Error(fmt::format("cannot write {}: {}", dest.string(), std::strerror(errno)));
}

void write_file_atomic(const fs::path& path, std::string_view content, const AtomicWrite& options) {
    const auto fail = [&](const char* step, int err) -> Error {
        return Error(fmt::format("cannot write {}: {} ({})", path.string(), std::strerror(err), step));
    };
    const fs::path name = path.filename();
    // A path ending in a slash has an empty file name; that, "." and ".." name folders and leave
    // nothing to build a temporary name from.
    if (name.empty() || name == "." || name == "..")
        throw Error(fmt::format("cannot write {}: not a file name", path.string()));
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The rename would put a file where a device, a FIFO, a folder or a link stood (as root,
    // /dev/null itself): only a regular file, or nothing, is replaced.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
        throw NotRegularFileError(path, NotRegularFileError::Refused::write);

    fs::path tmp;
    UniqueFd fd;
    if (options.private_file) {
        std::random_device random;
        for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
            tmp = dir / fmt::format(".{}.{:08x}.tmp", name.string(), random());
            // `fd` is empty throughout this loop, so reset closes nothing and errno below is still
            // the one open left. Only a name already taken earns another try.
            fd.reset(open_retry(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, options.mode));
            if (!fd && errno != EEXIST) throw fail("create failed", errno);
        }
        if (!fd) throw fail("create failed", EEXIST);
    } else {
        tmp = path;
        tmp += ".tmp";
        // Never through a link standing at the temporary name: its target would be overwritten.
        fd.reset(open_retry(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, options.mode));
        if (!fd) throw Error(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
    }
    // `err` is passed by value, so errno is read before the close and the unlink here can change
    // it.
    const auto abandon = [&](const char* step, int err) -> Error {
        fd.reset();
        ::unlink(tmp.c_str());
        return fail(step, err);
    };
    // The umask may only take bits away; a private file must have exactly its mode.
    if (options.private_file && ::fchmod(fd.get(), options.mode) != 0) throw abandon("chmod failed", errno);
    if (!write_all(fd.get(), content.data(), content.size())) throw abandon("write failed", errno);
    // Synced before the rename: otherwise a crash could leave the final name on a file whose data
    // never reached the disk.
    if (::fsync(fd.get()) != 0) throw abandon("fsync failed", errno);
    // Closed by hand because some file systems report a failed write only at close. The descriptor
    // is gone either way, so only the unlink remains to be done.
    if (const int err = fd.close(); err != 0) {
        ::unlink(tmp.c_str());
        throw fail("close failed", err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw fail("rename failed", err);
    }
    // Syncing the folder makes the rename itself last through a crash. Its result is ignored, as
    // the new file is already in place.
    if (options.private_file) {
        UniqueFd dir_fd(open_retry(dir, O_RDONLY | O_DIRECTORY));
        if (dir_fd) ::fsync(dir_fd.get());
    }
}

ScratchFolder::ScratchFolder(std::string_view prefix) {
    // mkdtemp writes the chosen letters over the X's in this very string, which afterwards holds
    // the folder's real path.
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw Error(fmt::format("cannot create a temporary folder: {}", std::strerror(errno)));
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    // With an error_code remove_all reports failures there instead of throwing out of the
    // destructor; what cannot be removed stays behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace qz::base
