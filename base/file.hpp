#pragma once
// Files at the descriptor level: an owning descriptor, read and write loops that retry EINTR,
// positioned reads, and the atomic rewrite every stored file goes through.
//
//   UniqueFd fd = open_for_reading(path);            // throws "cannot read {path}: {reason}"
//   std::string text = read_regular_file(path, {.max_size = 1 << 20});   // outside files
//   std::size_t got = pread_full(fd.get(), buf, n, offset, path);
//   UniqueFd part = open_part_file(dest + ".part");   // never through a link
//   write_file_atomic(path, text);                    // name.tmp, fsync, rename
//   write_file_atomic(ticket, json, {.mode = 0600, .private_file = true});

#include "base/error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qz::base {

//! Owns one file descriptor and closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    //! Gives up ownership without closing.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    //! Closes the one held (errors ignored: nothing was written through it, or they were seen).
    void reset(int fd = -1);
    //! Closes and reports the close's own result (for descriptors that were written): 0 or errno.
    int close();

private:
    int fd_ = -1;
};

//! open(2) retrying EINTR, always close-on-exec; -1 with errno on failure.
int open_retry(const std::filesystem::path& path, int flags, mode_t mode = 0);

//! Opens a file to read; throws Error "cannot read {path}: {reason}".
UniqueFd open_for_reading(const std::filesystem::path& path);

//! One read(2) retrying EINTR: bytes read, 0 at the end, -1 with errno.
ssize_t read_some(int fd, void* buffer, std::size_t size);

//! Reads until `size` bytes or the end of the file, retrying EINTR; fewer only at the end.
//! Throws Error "cannot read {path}: {reason}".
std::size_t read_full(int fd, void* buffer, std::size_t size, const std::filesystem::path& path);

//! The same from `offset`, with pread(2): the descriptor's own position is left alone.
std::size_t pread_full(int fd, void* buffer, std::size_t size, std::uint64_t offset, const std::filesystem::path& path);

//! Writes every byte, retrying EINTR and short writes; false with errno on failure.
bool write_all(int fd, const void* data, std::size_t size);

//! Longest file name (bytes) the file systems the system writes on take.
inline constexpr std::size_t NAME_MAX_BYTES = 255;

//! The temporary file a copy or download of `dest` fills before renaming it into place:
//! "<dest>.part", or, when that name would pass NAME_MAX_BYTES although the final name fits,
//! the name cut to fit (whole code points), "~", 16 hex digits of a digest of the whole name and
//! ".part": every name has one temporary name of its own, found again by a rerun.
std::filesystem::path part_path(const std::filesystem::path& dest);

//! Opens the temporary file a download or a copy fills before renaming it into place
//! ("name.part"), never through a link. A regular file standing there is an earlier attempt's:
//! removed, and the file created anew exclusively; with `keep` it is opened as it is instead (a
//! resumed download). Anything else standing there (a link, a folder) is refused, and a link's
//! target is left untouched. Throws Error "cannot write {path}: {reason}".
UniqueFd open_part_file(const std::filesystem::path& path, bool keep = false, mode_t mode = 0644);

//! A file's identity while it is open: its device and inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

//! The identity of an open file. Throws Error "cannot read {path}: {reason}".
FileId file_id(int fd, const std::filesystem::path& path);

//! What a stat says of a regular file: enough to tell, without reading it, that it is still the
//! file that was looked at (a rewrite in place changes its times, a replacement its inode). It
//! stands for the bytes only where volume_kind vouches for stats.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileStamp&) const = default;
};

//! The stamp of a regular file, its last component not followed; nullopt for anything else or
//! no file. Never throws.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

//! Renames the temporary file `part` over `dest`, but only while `part` is still the file this
//! process opened and filled (`opened`, taken from its descriptor): one that another process
//! put in its place is neither renamed nor removed. Throws Error "cannot write {dest}: {part} is
//! no longer the file this process wrote; not renamed", or "cannot write {dest}: {reason}".
void rename_part(const FileId& opened, const std::filesystem::path& part, const std::filesystem::path& dest);

//! The default cap of read_regular_file: more than any file the system reads whole.
inline constexpr std::uint64_t MAX_READ_SIZE = std::uint64_t(512) << 20;

struct ReadLimits {
    //! Bytes read at most; a larger file is refused.
    std::uint64_t max_size = MAX_READ_SIZE;
    //! Off: a symbolic link in place of the file is refused like a special file (O_NOFOLLOW).
    bool follow_links = true;
};

//! A FIFO, device, socket or folder where a file was expected (or a link where none is
//! allowed): "{path}: no es un archivo regular", and "; no se escribe" after it when a write was
//! refused ("not a regular file", "; not written" in English, base/language.hpp). The path and
//! the kind are kept, so a command line of another language can word it.
class NotRegularFileError : public Error {
public:
    enum class Refused { read, write };
    NotRegularFileError(std::filesystem::path path, Refused refused);
    const std::filesystem::path& path() const { return path_; }
    Refused refused() const { return refused_; }

private:
    std::filesystem::path path_;
    Refused refused_;
};

//! A file past the reader's cap: "{path}: pasa de {limit}" ("larger than" in English), the limit
//! as "{N} MiB" (or bytes, below one MiB). The path and the limit's text are kept for other
//! languages.
class FileTooLargeError : public Error {
public:
    FileTooLargeError(std::filesystem::path path, std::string limit);
    const std::filesystem::path& path() const { return path_; }
    const std::string& limit() const { return limit_; }

private:
    std::filesystem::path path_;
    std::string limit_;
};

//! Reads a whole file that comes from outside (a day, a card, the user's folders). Opened
//! without waiting (O_NONBLOCK, so a FIFO never blocks the caller), checked by fstat to be a
//! regular file, read up to `limits.max_size` bytes. Throws NotRegularFileError,
//! FileTooLargeError, or Error "cannot read {path}: {reason}".
std::string read_regular_file(const std::filesystem::path& path, const ReadLimits& limits = {});

//! The same file as read_regular_file reads it, handed to `visit` a piece at a time (pieces of
//! `piece_size` bytes, the last one shorter), so a reader that keeps less than the file never
//! holds it whole. Same checks and errors; `visit`'s exceptions pass through.
void read_regular_file_pieces(const std::filesystem::path& path,
                              const std::function<void(std::string_view piece)>& visit, const ReadLimits& limits = {},
                              std::size_t piece_size = std::size_t(1) << 20);

struct AtomicWrite {
    //! The new file's mode (the umask may take bits away unless `private_file`).
    mode_t mode = 0644;
    //! For secrets: the temporary file gets an unguessable hidden name, is created exclusively
    //! and never through a link, and has exactly `mode` whatever the umask; the folder is
    //! synced after the rename.
    bool private_file = false;
};

//! Replaces `path` with `content` through a temporary file in its folder ("name.tmp"), synced
//! before the rename, so readers see the old file or the new one, never a part. Throws Error
//! "cannot write {path}: {reason} ({step} failed)"; the temporary file is removed on failure.
//! A destination that exists and is not a regular file (a device, FIFO, folder or link) is left
//! alone: NotRegularFileError "{path}: no es un archivo regular; no se escribe".
void write_file_atomic(const std::filesystem::path& path, std::string_view content, const AtomicWrite& options = {});

//! A private folder of its own under the system's temporary folder ("{prefix}-XXXXXX", 0700),
//! removed with all it holds when the object goes. Throws Error "cannot create a temporary
//! folder: {reason}".
class ScratchFolder {
public:
    explicit ScratchFolder(std::string_view prefix = "qz");
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace qz::base
