/*
 * Replaces the installed app with a published build: it downloads the archive, compares its
 * SHA-256, unpacks it beside the app and writes a shell script that swaps the folders once this
 * process has ended. `run` drives `prepare`, which awaits `download` and then `stage`, and turns
 * exceptions into a failure to show. File writing and unpacking have threads of their own, which
 * report back through queued calls. After a successful `run` the caller goes on with `restart` or
 * `cancelRestart`; both rely on `staged_`, the unpacked app's path.
 */
#include "qz_uploader_app/state/self_updater.hpp"

#include "qz_uploader_app/core/completion.hpp"
#include "qz_uploader_app/core/varnex_api.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace qz::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kArchiveName = "QZ-Ferrix.tar.gz";
constexpr const char* kScriptName = "swap.sh";
// `unpackBeside` requires this file in a new build, and `swapScript` spells the same path in its
// default relaunch command, so the two must change together.
constexpr const char* kExecutable = "bin/qz-ferrix";
// Qt stops reading the socket once its own buffer holds this much unread.
constexpr qint64 kReadBuffer = 4 << 20;
constexpr qsizetype kBatch = 1 << 20;

//! A failure of the file system; shown as "no permission to replace the app ({reason})".
class FileSystemError : public AppError {
public:
    using AppError::AppError;
};

std::string systemReason(int error) {
    return std::strerror(error);
}

// Whole seconds are shown as such: 30000 ms gives "30 s", while 1500 ms stays "1500 ms".
std::string describe(std::chrono::milliseconds span) {
    if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
    return std::to_string(span.count()) + " ms";
}

// For clean-up on failure paths, where a second error must not take the place of the one being
// reported.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Runs `work` on a thread of its own and completes on the GUI thread with its result. The
// relay belongs to the caller's frame, not to the updater, so the result always arrives and
// the thread is joined when the frame ends.
template <class T>
class Worker {
public:
    explicit Worker(std::function<T()> work) {
        // The thread works with `this`, so a Worker must stay where it was built until its result
        // has arrived.
        thread_ = std::jthread([this, work = std::move(work)] {
            std::exception_ptr error;
            std::optional<T> value;
            try {
                value.emplace(work());
            } catch (...) {
                // An exception cannot cross a thread by itself. It is kept here and given to
                // `result_`, so the awaiting coroutine meets it as if the work had run there.
                error = std::current_exception();
            }
            QMetaObject::invokeMethod(
                &relay_,
                [this, value = std::move(value), error]() mutable {
                    if (error)
                        result_.fail(error);
                    else
                        result_.complete(std::move(*value));
                },
                Qt::QueuedConnection);
        });
    }
    Completion<T>& result() { return result_; }

private:
    // Queued calls run on the thread this object was created on. Destroying it drops calls still
    // waiting, so none reaches a Worker that is gone.
    QObject relay_;
    Completion<T> result_;
    std::jthread thread_;  // last: joined before the relay goes
};

// Writes the arriving bytes to the download and hashes them on a thread of its own.
class DownloadSink {
public:
    //! `limit`: queued bytes past which the reply is no longer read.
    DownloadSink(const std::string& path, qsizetype limit) : limit_(limit) {
        // The file is emptied if it exists and is created readable and writable for its owner
        // alone. A failure throws before the thread starts.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) throw FileSystemError(systemReason(errno));
        thread_ = std::jthread([this](std::stop_token stop) { drain(stop); });
    }
    ~DownloadSink() {
        // Ending this way abandons pieces still queued. The join comes before the close because
        // the thread writes to the same descriptor.
        thread_.request_stop();
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }

    //! Queues a piece; false once the writer has failed.
    bool push(QByteArray bytes) {
        std::lock_guard lock(mutex_);
        if (error_) return false;
        // The size is added without a look at the limit. Keeping to it is the reader's part, by
        // asking `full` before it reads on.
        queued_ += bytes.size();
        pieces_.push_back(std::move(bytes));
        wake_.notify_all();
        return true;
    }
    //! True when the writer is behind; it then calls onRoom's callback once it has caught up.
    bool full() {
        std::lock_guard lock(mutex_);
        if (queued_ < limit_) return false;
        // The wish is noted under the same lock as the test, so the writer cannot drain the queue
        // between the two and leave the reader waiting for a call.
        wantRoom_ = true;
        return true;
    }
    std::optional<std::string> error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }
    //! Called on the GUI thread when the queue falls below half its limit after full() said so.
    void onRoom(std::function<void()> callback) { room_ = std::move(callback); }
    //! Ends the writing once the queue is empty; completes with the lower-case SHA-256.
    Completion<std::string>& finish() {
        std::lock_guard lock(mutex_);
        closing_ = true;
        wake_.notify_all();
        return digest_;
    }

private:
    void drain(std::stop_token stop) {
        // OpenSSL's SHA-256 keeps up with a local network where Qt's own does not (about ten
        // times its speed on machines with SHA instructions).
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        const bool hashing = hash && EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) == 1;
        for (;;) {
            QByteArray piece;
            {
                std::unique_lock lock(mutex_);
                // The condition is tested under the lock before sleeping, so a piece or a `finish`
                // that came earlier is not missed.
                wake_.wait(lock, [&] { return stop.stop_requested() || closing_ || !pieces_.empty(); });
                // A stop comes before the remaining pieces and leaves `digest_` without a result;
                // a `finish` lets the queue run empty first.
                if (stop.stop_requested()) return;
                if (pieces_.empty()) break;  // closing and nothing left
                piece = std::move(pieces_.front());
                pieces_.pop_front();
            }
            std::optional<std::string> failure;
            // A write may take part of a piece: if 300000 bytes of 1048576 go out, the next turn
            // starts at offset 300000. An interrupted call is repeated with the same offset.
            for (qsizetype done = 0; done < piece.size() && !failure;) {
                const ssize_t n = ::write(fd_, piece.constData() + done, static_cast<std::size_t>(piece.size() - done));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) failure = systemReason(errno);
                if (n > 0) done += n;
            }
            // The hash takes the piece after it has been written whole, so the digest covers the
            // same bytes in the same order as the file.
            if (!failure && (!hashing || EVP_DigestUpdate(hash.get(), piece.constData(), piece.size()) != 1))
                failure = "the download's digest could not be taken";
            std::lock_guard lock(mutex_);
            // Subtracted after the write, so the piece in hand still counts towards the limit
            // while it is being written.
            queued_ -= piece.size();
            // After a failure the queue is emptied but the loop goes on. It then waits for
            // `finish`, so whoever awaits the digest gets the error. An emptied queue also wakes a
            // paused reader, whose next `push` returns false.
            if (failure) {
                error_ = failure;
                pieces_.clear();
                queued_ = 0;
            }
            // Reading resumes at half the limit, not just below it: with a limit of 8 MiB it
            // pauses at 8 and goes on below 4. Otherwise reader and writer would pause and wake
            // around nearly every piece.
            if (wantRoom_ && queued_ < limit_ / 2) {
                wantRoom_ = false;
                post([this] {
                    if (room_) room_();
                });
            }
        }
        std::optional<std::string> failure = error();
        // Some file systems report a failed write only at the close, so its result counts. The
        // exchange leaves -1 behind, which keeps the destructor from closing the descriptor again.
        if (!failure && ::close(std::exchange(fd_, -1)) != 0) failure = systemReason(errno);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!failure && (!hashing || EVP_DigestFinal_ex(hash.get(), md, &length) != 1))
            failure = "the download's digest could not be taken";
        // After a failure `length` is still 0 and this text is empty; the call below then passes
        // on the failure and leaves the text unused.
        const std::string digest =
            QByteArray(reinterpret_cast<const char*>(md), static_cast<qsizetype>(length)).toHex().toStdString();
        post([this, failure, digest] {
            if (failure)
                digest_.fail(std::make_exception_ptr(FileSystemError(*failure)));
            else
                digest_.complete(digest);
        });
    }
    // Moves a call to the thread that built the sink. `room_` and `digest_` are touched there and
    // so need no lock.
    void post(std::function<void()> call) { QMetaObject::invokeMethod(&relay_, std::move(call), Qt::QueuedConnection); }

    QObject relay_;
    const qsizetype limit_;
    int fd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<QByteArray> pieces_;
    qsizetype queued_ = 0;
    bool closing_ = false;
    bool wantRoom_ = false;
    std::optional<std::string> error_;
    std::function<void()> room_;
    Completion<std::string> digest_;
    std::jthread thread_;  // last: joined before the rest goes
};

// What the reply's handlers and the waiting `download` share. It is held by shared_ptr because the
// handlers' copies may outlast the coroutine's frame.
struct Transfer {
    Completion<int> finished;
    std::optional<std::string> refused;
    bool stalled = false;
    bool paused = false;
    bool sinkFailed = false;
    bool done = false;
    int status = 0;
    qint64 received = 0;
    qint64 expected = 0;
    // Starts below 0 so that the first whole percent, 0 included, counts as a change.
    int lastPercent = -1;
    QByteArray batch;
};

// --- Unpacking ------------------------------------------------------------------------------

[[noreturn]] void unpackFailure(const std::string& reason,
                                SelfUpdateFailure::Kind kind = SelfUpdateFailure::Kind::unpack) {
    throw SelfUpdateException(kind, reason);
}

// A link's target, taken from the link's folder inside the archive, must stay inside the
// link's top-level folder.
bool linkStaysInside(const std::string& name, const std::string& target) {
    // Judges the text alone, before anything is on disk. For the link "app/bin/tool", the target
    // "../lib/x" walks from app/bin to app and then to app/lib/x, which is accepted. The target
    // "../../x" would have to leave "app" and is refused.
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> parts;
    const fs::path link(name);
    for (const auto& part : link.parent_path())
        if (part != "." && !part.empty()) parts.push_back(part.string());
    // A link at the top has no folder of its own to stay inside.
    if (parts.empty()) return false;  // a top-level link
    for (const auto& part : fs::path(target)) {
        if (part == "." || part.empty()) continue;
        if (part == "..") {
            // The last remaining part is the top-level folder; going up from there would leave it.
            if (parts.size() <= 1) return false;
            parts.pop_back();
        } else {
            parts.push_back(part.string());
        }
    }
    return true;
}

// Follows the link the way the system will, one component at a time through every link met on
// the way (those staged before it included), and tells whether each step stays inside `root`.
// Leaving and coming back by name is refused too: what lies beside the app is not the app's, and
// the swap renames the app's folder. A name that does not exist is taken as a plain folder, as
// the system would take one made there later.
bool resolvesInside(const fs::path& root, const fs::path& link) {
    constexpr int kMaxHops = 40;  // the system's own limit, so a loop ends here as it would there
    std::vector<std::string> at;  // where the walk is, below root
    // For root/bin/tool the walk starts at "bin"; for a link directly in the root it starts with
    // an empty list.
    for (const auto& part : link.parent_path().lexically_relative(root))
        if (part != "." && !part.empty()) at.push_back(part.string());
    std::deque<std::string> pending;
    const auto follow = [&pending](const fs::path& target) {
        std::vector<std::string> parts;
        for (const auto& part : target) parts.push_back(part.string());
        // A link's target goes in front of what is still pending, because its parts must be walked
        // before the rest of the path that led to it. With b linking to "sub/deep", the path
        // "b/../c" ends at sub/c and not at c, which its text alone would suggest.
        pending.insert(pending.begin(), parts.begin(), parts.end());
    };
    std::error_code ec;
    const fs::path first = fs::read_symlink(link, ec);
    if (ec || first.is_absolute()) return false;
    follow(first);
    int hops = 1;
    while (!pending.empty()) {
        const std::string part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // An empty list means the walk stands at the root, so this step would leave it.
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        fs::path here = root;
        for (const auto& name : at) here /= name;
        here /= part;
        // symlink_status looks at the entry itself and doesn't follow it. A missing name is no
        // link and falls through to the plain step below.
        if (fs::is_symlink(fs::symlink_status(here, ec))) {
            const fs::path target = fs::read_symlink(here, ec);
            // The first link already counts as one hop, so 40 links are followed and the 41st ends
            // the walk.
            if (ec || target.is_absolute() || ++hops > kMaxHops) return false;
            follow(target);
            continue;
        }
        at.push_back(part);
    }
    return true;
}

// Every link of the staged app must resolve inside it, through the links before it: each one's
// text alone (linkStaysInside) does not tell where a chain of them ends.
void checkLinksOf(const fs::path& staged, const std::string& top) {
    // The iterator lists links to folders without entering them. Its errors throw
    // filesystem_error, which `run` shows as a lack of permission.
    std::vector<fs::path> links;
    for (const auto& entry : fs::recursive_directory_iterator(staged))
        if (entry.is_symlink()) links.push_back(entry.path());
    // Folder order varies between file systems; sorted, the same archive names the same link in
    // its failure.
    std::sort(links.begin(), links.end());
    for (const auto& link : links)
        if (!resolvesInside(staged, link))
            unpackFailure((fs::path(top) / link.lexically_relative(staged)).string(),
                          SelfUpdateFailure::Kind::linkOutside);
}

// "./app/bin/tool" and "app/bin/tool" both give "app". The name "./" gives an empty text, which
// `extractInto` leaves out of its list.
std::string topLevelOf(const std::string& name) {
    std::string rest = name;
    while (rest.starts_with("./")) rest.erase(0, 2);
    return rest.substr(0, rest.find('/'));
}

// Extracts every member under `into`; returns the top-level names in the order they appear.
std::vector<std::string> extractInto(const std::string& archivePath, const fs::path& into) {
    // Frees the handles on every way out, including the exceptions that `unpackFailure` throws
    // halfway through.
    struct Closer {
        void operator()(archive* a) const {
            if (a) archive_free(a);
        }
    };
    std::unique_ptr<archive, Closer> in(archive_read_new());
    std::unique_ptr<archive, Closer> out(archive_write_disk_new());
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Owners and the archive's full modes are not restored; names climbing out with ".." and
    // writes through links are refused. Absolute names are refused below, before the folder is
    // put in front of them (the library's own check would refuse that folder too).
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_filename(in.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
        unpackFailure(archive_error_string(in.get()));
    std::vector<std::string> tops;
    archive_entry* entry = nullptr;
    for (;;) {
        const int next = archive_read_next_header(in.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        // libarchive's codes fall as the trouble grows, so comparing with ARCHIVE_WARN lets
        // warnings pass and stops at failures. The same test follows the other calls below.
        if (next < ARCHIVE_WARN) unpackFailure(archive_error_string(in.get()));
        const char* rawName = archive_entry_pathname(entry);
        // A member without a readable name becomes an empty text and is refused with the absolute
        // ones.
        const std::string name = rawName ? rawName : "";
        if (name.empty() || name.front() == '/') unpackFailure(name, SelfUpdateFailure::Kind::absoluteMember);
        const auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        // Tested before the file type, since a hard link is marked by its target and not by a
        // type. The target is a member's name counted from the archive's root, so it needs the
        // same folder in front as the member itself.
        if (hardlink) {
            const std::string target = hardlink;
            if (target.empty() || target.front() == '/') unpackFailure(name, SelfUpdateFailure::Kind::linkOutside);
            archive_entry_set_hardlink(entry, (into / target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // A missing target is passed as an empty text, which `linkStaysInside` refuses.
            if (!linkStaysInside(name, target ? target : "")) unpackFailure(name, SelfUpdateFailure::Kind::linkOutside);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            unpackFailure(name, SelfUpdateFailure::Kind::oddMember);
        }
        // Keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky: 04755
        // becomes 0755.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_pathname(entry, (into / name).c_str());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) unpackFailure(archive_error_string(out.get()));
        const std::string top = topLevelOf(name);
        // Each name is kept once, where it first appears; `unpackBeside` takes the first that
        // holds an app.
        if (!top.empty() && std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(top);
        // Folders, links and empty files bring no data, so the copy loop is skipped for them.
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int read = archive_read_data_block(in.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read < ARCHIVE_WARN) unpackFailure(archive_error_string(in.get()));
                // The offset is passed along with the block, so gaps in a sparse file keep their
                // places.
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                    unpackFailure(archive_error_string(out.get()));
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) unpackFailure(archive_error_string(out.get()));
    }
    // Folder times are set at the close, after the files inside have been written, so a failure
    // here still fails the unpacking.
    if (archive_write_close(out.get()) < ARCHIVE_WARN) unpackFailure(archive_error_string(out.get()));
    return tops;
}

// A link is not accepted even if it leads to an executable, because symlink_status describes the
// link itself.
bool isExecutableFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec)) && ::access(path.c_str(), X_OK) == 0;
}

// Unpacks the archive beside the installed app and moves its app to the staged path.
std::string unpackBeside(const std::string& archivePath, const std::string& app) {
    const fs::path installed(app);
    const fs::path parent = installed.parent_path();
    const std::string name = installed.filename().string();
    // For /opt/qz the names are /opt/.qz.update and /opt/.qz.unpack. Both lie in the app's own
    // parent folder, so the later moves are renames within one folder and not copies between file
    // systems.
    const fs::path staged = parent / ("." + name + ".update");
    const fs::path scratch = parent / ("." + name + ".unpack");
    try {
        // Leftovers of an interrupted attempt go first: files of an older build must not mix with
        // this one, and the rename below needs its target free.
        fs::remove_all(staged);
        fs::remove_all(scratch);
        fs::create_directory(scratch);
        // While the archive is being unpacked, no other user can enter the folder.
        fs::permissions(scratch, fs::perms::owner_all);
    } catch (const fs::filesystem_error& e) {
        throw FileSystemError(e.code().message());
    }
    try {
        const auto tops = extractInto(archivePath, scratch);
        std::optional<fs::path> found;
        for (const auto& top : tops) {
            std::error_code ec;
            const fs::path folder = scratch / top;
            // The app is the first top-level folder that holds the version marker as a regular
            // file. Links are not followed for either test, so other top-level members are passed
            // over.
            if (fs::is_directory(fs::symlink_status(folder, ec)) &&
                fs::is_regular_file(fs::symlink_status(folder / kVersionMarker, ec))) {
                found = folder;
                break;
            }
        }
        if (!found) throw SelfUpdateException(SelfUpdateFailure::Kind::noApp);
        try {
            fs::rename(*found, staged);
        } catch (const fs::filesystem_error& e) {
            throw FileSystemError(e.code().message());
        }
        removeQuietly(scratch);
        // Done after the extraction, because a chain can be followed only once all its links are
        // on disk. `found` still holds the old path; just its last part is used, so that a message
        // names the member as the archive does.
        checkLinksOf(fs::canonical(staged), found->filename().string());
        if (!isExecutableFile(staged / kExecutable)) throw SelfUpdateException(SelfUpdateFailure::Kind::incomplete);
        return staged.string();
    } catch (...) {
        // Both folders go on any failure, so nothing half unpacked stays beside the app. The
        // exception then travels on unchanged to the Worker.
        removeQuietly(scratch);
        removeQuietly(staged);
        throw;
    }
}

}  // namespace

// What `detail` holds depends on the kind: a reason, an HTTP status, a time span, an address or a
// member's name. Kinds whose sentence needs no detail leave it out.
std::string SelfUpdateFailure::text() const {
    switch (kind) {
        case Kind::notInstalled: return "this copy does not run from an installed app";
        case Kind::insecureAddress: return addressRefusal(detail);
        case Kind::noPermission: return "no permission to replace the app (" + detail + ")";
        case Kind::notPublished: return "the download does not match the published build";
        case Kind::stopped: return "the update was stopped";
        case Kind::stalled: return "download failed (no data for " + detail + ")";
        case Kind::httpStatus: return "download failed (HTTP " + detail + ")";
        case Kind::cutShort: return "the download was cut short";
        case Kind::network: return "download failed (" + detail + ")";
        case Kind::unpack: return "the download could not be unpacked (" + detail + ")";
        case Kind::linkOutside:
            return "the download could not be unpacked (the link \"" + detail + "\" leads outside the app)";
        case Kind::absoluteMember:
            return "the download could not be unpacked (the member \"" + detail + "\" has an absolute name)";
        case Kind::oddMember:
            return "the download could not be unpacked (the member \"" + detail +
                   "\" is not a file, a folder or a link)";
        case Kind::noApp: return "the download has no app inside";
        case Kind::incomplete: return "the downloaded app is incomplete";
        case Kind::scriptNotStarted: return "the swap script could not be started";
        case Kind::other: break;
    }
    return detail;
}

// /opt/qz/bin/qz-ferrix gives /opt/qz if the marker lies there. A relative "bin/qz-ferrix" leaves
// an empty app path and gives nullopt.
std::optional<std::string> appBundleOf(const std::string& executable) {
    const fs::path path(executable);
    const fs::path folder = path.parent_path();
    if (folder.filename() != "bin") return std::nullopt;
    const fs::path app = folder.parent_path();
    std::error_code ec;
    if (app.empty() || !fs::is_regular_file(app / kVersionMarker, ec)) return std::nullopt;
    return app.string();
}

std::optional<std::string> installedVersion(const std::string& executable) {
    const auto app = appBundleOf(executable);
    if (!app) return std::nullopt;
    // A few bytes of a regular file, never through a link: the marker only names a version.
    constexpr std::size_t kMarkerBytes = 64;
    const int fd = ::open((fs::path(*app) / kVersionMarker).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::string text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // One byte more than allowed is asked for, so a longer file shows itself: a read of 65
        // bytes leaves `text` empty, and the pattern below refuses that.
        char buffer[kMarkerBytes + 1];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0 && static_cast<std::size_t>(n) <= kMarkerBytes) text.assign(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    static const QRegularExpression version(QStringLiteral("^[0-9]+(\\.[0-9]+){0,2}([+-][0-9A-Za-z.+-]*)?$"));
    const QString trimmed = QString::fromStdString(text).trimmed();
    if (!version.match(trimmed).hasMatch()) return std::nullopt;
    return trimmed.toStdString();
}

// The /proc entry leads to the real file even when the app was started through a link, so
// `appBundleOf` sees the true folders. Qt's own answer serves if it cannot be resolved.
std::string ownExecutable() {
    std::error_code ec;
    const auto resolved = fs::canonical("/proc/self/exe", ec);
    return ec ? QCoreApplication::applicationFilePath().toStdString() : resolved.string();
}

std::optional<std::string> writeRefusal(const std::string& folder) {
    // Renaming entries of a folder takes write and search permission on that folder. `prepare`
    // therefore asks about the app's parent and not the app itself.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return systemReason(errno);
    return std::nullopt;
}

// Within single quotes the shell leaves everything as it is except the quote itself, which is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string swapScript(const std::string& app, std::int64_t pid, const std::string& staged,
                       const SwapOptions& options) {
    // The default is in double quotes so that the shell fills in APP when the script runs. A given
    // command is quoted as one word, so it can be a program's path but not a line with arguments.
    const std::string relaunch = options.relaunch.empty() ? "\"$APP/bin/qz-ferrix\"" : shellQuoted(options.relaunch);
    std::string s = "#!/bin/sh\n";
    s += "APP=" + shellQuoted(app) + "\n";
    s += "NEW=" + shellQuoted(staged) + "\n";
    s += "OLD=" + shellQuoted(app + ".old") + "\n";
    s += "n=0\n";
    // Signal 0 only asks whether the process still exists. With a wait count of 100 and 0.3 s a
    // turn the script waits about 30 s, then removes the new app and ends without swapping or
    // relaunching.
    s += "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do\n";
    s += "  n=$((n + 1))\n";
    s += "  if [ \"$n\" -gt " + std::to_string(options.waitCount) + " ]; then\n";
    s += "    rm -rf \"$NEW\"\n";
    s += "    exit 1\n";
    s += "  fi\n";
    s += "  sleep 0.3\n";
    s += "done\n";
    // If the old folder were still there, mv would put the app inside it and not rename it to that
    // name.
    s += "rm -rf \"$OLD\"\n";
    // The installed app is set aside before the new one takes its name. If the second move fails,
    // the first is undone, and the staged app is removed on either failure.
    s += "if mv \"$APP\" \"$OLD\"; then\n";
    s += "  if mv \"$NEW\" \"$APP\"; then\n";
    s += "    rm -rf \"$OLD\"\n";
    s += "  else\n";
    s += "    mv \"$OLD\" \"$APP\"\n";
    s += "    rm -rf \"$NEW\"\n";
    s += "  fi\n";
    s += "else\n";
    s += "  rm -rf \"$NEW\"\n";
    s += "fi\n";
    // Runs after a failed swap as well, then starting whatever app has kept its place. A session
    // of its own and no inherited streams let the app live on after the script.
    s += "setsid -f " + relaunch + " </dev/null >/dev/null 2>&1\n";
    return s;
}

SelfUpdater::SelfUpdater(Options options, QObject* parent)
    : Observable(parent), options_(std::move(options)), network_(std::make_unique<QNetworkAccessManager>()) {
    // An empty path and a process id of 0 stand for the running program, which the script then
    // waits for.
    if (options_.executable.empty()) options_.executable = ownExecutable();
    if (options_.processId == 0) options_.processId = ::getpid();
    // Redirects are checked one by one (guardRedirects).
    network_->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
}

SelfUpdater::~SelfUpdater() {
    dispose();
    // The manager is the parent of its replies, so deleting it here would delete them at once; the
    // event loop does it later.
    if (network_) network_.release()->deleteLater();
}

std::optional<std::string> SelfUpdater::installed() const {
    return appBundleOf(options_.executable);
}

// Replaces the three values together, so a progress or failure of the phase before does not linger
// unless it is passed again.
void SelfUpdater::set(SelfUpdatePhase phase, std::optional<double> progress, std::optional<SelfUpdateFailure> failure) {
    phase_ = phase;
    progress_ = progress;
    failure_ = std::move(failure);
    notify();
}

void SelfUpdater::forgetFailureOtherThan(const std::optional<AppUpdate>& current) {
    if (phase_ != SelfUpdatePhase::failed) return;
    // A failure stays on show while the same version is on offer. If 1.4.0 failed and 1.5.0 is now
    // offered, or nothing is, the phase returns to idle.
    if (current && failedUpdate_ && current->version == failedUpdate_->version) return;
    set(SelfUpdatePhase::idle);
}

void SelfUpdater::dispose() {
    // The flag refuses a `download` that has not begun yet; the loop below aborts those under way.
    // Each abort makes the reply finish, which lets the waiting `download` go on and clean up.
    disposed_ = true;
    if (!network_) return;
    for (auto* reply : network_->findChildren<QNetworkReply*>())
        if (reply->isRunning()) reply->abort();
}

QCoro::Task<std::optional<std::string>> SelfUpdater::run(AppUpdate update) {
    // One attempt at a time. The caller gets the same nullopt as for a failure, so `phase_` is
    // what tells the two apart.
    if (phase_ == SelfUpdatePhase::downloading || phase_ == SelfUpdatePhase::installing ||
        phase_ == SelfUpdatePhase::restarting)
        co_return std::nullopt;
    QPointer<SelfUpdater> self(this);
    // Noted before the outcome is known, and before `update` is moved away; it has a meaning for
    // the failed phase only.
    failedUpdate_ = update;
    auto preparing = prepare(std::move(update));
    const auto outcome = co_await attempt<std::string>(preparing);
    if (!self) co_return std::nullopt;
    if (outcome) {
        set(SelfUpdatePhase::restarting);
        co_return std::optional<std::string>(*outcome.value);
    }
    SelfUpdateFailure failure;
    try {
        std::rethrow_exception(outcome.error);
    } catch (const FileSystemError& e) {
        // The catch for std::exception stands last because it would otherwise take the more exact
        // ones and lose their kind.
        failure = {SelfUpdateFailure::Kind::noPermission, e.what()};
    } catch (const fs::filesystem_error& e) {
        failure = {SelfUpdateFailure::Kind::noPermission, e.code() ? e.code().message() : std::string(e.what())};
    } catch (const SelfUpdateException& e) {
        failure = e.failure();
    } catch (const std::exception& e) {
        failure = {SelfUpdateFailure::Kind::other, e.what()};
    }
    set(SelfUpdatePhase::failed, std::nullopt, std::move(failure));
    co_return std::nullopt;
}

QCoro::Task<std::string> SelfUpdater::prepare(AppUpdate update) {
    QPointer<SelfUpdater> self(this);
    const auto app = installed();
    if (!app) throw SelfUpdateException(SelfUpdateFailure::Kind::notInstalled);
    // Checked ahead of the download, so a folder that cannot be written costs no transfer.
    if (const auto refusal = writeRefusal(fs::path(*app).parent_path().string())) throw FileSystemError(*refusal);
    if (refusedAddress(update.url)) throw SelfUpdateException(SelfUpdateFailure::Kind::insecureAddress, update.url);
    // Without a published digest nothing is installed; refused before the download.
    if (update.sha256.empty()) throw SelfUpdateException(SelfUpdateFailure::Kind::notPublished);
    set(SelfUpdatePhase::downloading, 0.0);

    QTemporaryDir made(QDir::tempPath() + "/qz-ferrix-update-XXXXXX");
    if (!made.isValid()) throw FileSystemError(made.errorString().toStdString());
    // The folder has to outlive this frame: the script in it is run later by `restart`. Every
    // failure below therefore removes it by hand.
    made.setAutoRemove(false);
    const fs::path folder = made.path().toStdString();
    const std::string archivePath = (folder / kArchiveName).string();

    auto fetching = download(update, archivePath);
    // `attempt` keeps the error as a value, so the folder can be removed before it is thrown on.
    // `download` takes its arguments by reference; `update` and `archivePath` live in this frame
    // until it is done.
    const auto fetched = co_await attempt<void>(fetching);
    if (!fetched || !self) {
        // A failed attempt keeps nothing: the folder only ever held this download.
        removeQuietly(folder);
        if (!fetched) std::rethrow_exception(fetched.error);
        throw SelfUpdateException(SelfUpdateFailure::Kind::stopped);
    }
    set(SelfUpdatePhase::installing);

    auto staging = stage(archivePath, *app);
    const auto staged = co_await attempt<std::string>(staging);
    std::error_code ignored;
    // The archive has served once the app is unpacked; what stays in the folder is the script.
    fs::remove(archivePath, ignored);
    if (!staged || !self) {
        removeQuietly(folder);
        if (!staged) std::rethrow_exception(staged.error);
        throw SelfUpdateException(SelfUpdateFailure::Kind::stopped);
    }
    // From here on the staged app has an owner: `restart` removes it if the script does not start,
    // `cancelRestart` if the operator declines.
    staged_ = *staged.value;

    const fs::path script = folder / kScriptName;
    {
        std::ofstream out(script, std::ios::binary | std::ios::trunc);
        out << swapScript(*app, options_.processId, *staged_, options_.swap);
        // Closed before the test, because buffered text may fail to reach the disk only at this
        // point.
        out.close();
        if (!out) {
            removeQuietly(*staged_);
            staged_.reset();
            removeQuietly(folder);
            throw FileSystemError("the swap script could not be written");
        }
    }
    std::error_code ec;
    // A failure is let pass, since `restart` hands the file to /bin/sh to read and does not
    // execute it directly.
    fs::permissions(script, fs::perms::owner_all, ec);
    co_return script.string();
}

QCoro::Task<> SelfUpdater::download(const AppUpdate& update, const std::string& target) {
    QPointer<SelfUpdater> self(this);
    if (disposed_) throw SelfUpdateException(SelfUpdateFailure::Kind::stopped);
    // Opens the target and throws if it cannot, before a request goes out.
    DownloadSink sink(target, static_cast<qsizetype>(options_.writeQueue));
    QNetworkRequest request(QUrl(QString::fromStdString(update.url)));
    // Zero turns Qt's own time limit off. The stall timer below takes its place, since it can be
    // stopped while the app itself holds the reading back.
    request.setTransferTimeout(0);
    QNetworkReply* reply = network_->get(request);
    // With a limited buffer a pause reaches the sender: Qt stops reading, the socket fills and the
    // transfer slows down, so memory does not grow with the archive.
    reply->setReadBufferSize(kReadBuffer);
    const auto transfer = std::make_shared<Transfer>();
    guardRedirects(reply, [transfer](std::string refusal) { transfer->refused = std::move(refusal); });

    auto* stall = new QTimer(reply);
    stall->setSingleShot(true);
    stall->setInterval(options_.stallLimit);
    connect(stall, &QTimer::timeout, reply, [reply, transfer] {
        // Noted before the abort, which makes the reply finish and would otherwise look like an
        // ordinary network error.
        transfer->stalled = true;
        reply->abort();
    });
    // Reads what has arrived, unless the writer is behind (it calls again when it has room).
    const auto take = [this, reply, transfer, stall, &sink](bool all) {
        if (transfer->paused && !all) return;
        // A status of 0 means that no headers have been read yet, and an expected size of 0 that
        // the server gave no length.
        if (transfer->status == 0) {
            transfer->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            transfer->expected = length.isValid() ? length.toLongLong() : 0;
        }
        while (reply->bytesAvailable() > 0) {
            // Asking `full` also orders the `onRoom` call that ends the pause. The stall timer
            // stops because the silence is then the app's own and not the server's.
            if (!all && sink.full()) {
                transfer->paused = true;
                stall->stop();
                return;
            }
            QByteArray piece = reply->read(kReadBuffer);
            if (transfer->status != 200) continue;  // an error page is not the download
            transfer->received += piece.size();
            // Pieces go to the writer 1 MiB at a time: fewer wake-ups of its thread.
            transfer->batch += piece;
            if (transfer->batch.size() >= kBatch && !sink.push(std::exchange(transfer->batch, {}))) {
                // The cause is set before the abort, whose finished handler looks at it and then
                // leaves the rest unread.
                transfer->sinkFailed = true;
                reply->abort();
                return;
            }
            if (transfer->expected >= 1) {
                // 5 MiB of 20 MiB give 25. Listeners are told when the whole number changes and
                // not for each piece, which keeps repaints few.
                const int percent = static_cast<int>(transfer->received * 100 / transfer->expected);
                if (percent != transfer->lastPercent) {
                    transfer->lastPercent = percent;
                    set(SelfUpdatePhase::downloading,
                        std::min(1.0, static_cast<double>(transfer->received) / transfer->expected));
                }
            }
        }
        // The end of the archive seldom fills a batch, so what is left is handed over here.
        if (all && !transfer->batch.isEmpty() && !sink.push(std::exchange(transfer->batch, {})))
            transfer->sinkFailed = true;
        // Starting a running timer sets it back, so the limit measures the time since the last
        // read and not the whole download.
        if (reply->isRunning()) stall->start();
    };
    sink.onRoom([transfer, take] {
        // The call is queued and may arrive after the reply has finished, when the reply is due to
        // be deleted and must not be read.
        if (!transfer->paused || transfer->done) return;
        transfer->paused = false;
        take(false);
    });
    connect(reply, &QNetworkReply::readyRead, reply, [take] { take(false); });
    connect(reply, &QNetworkReply::metaDataChanged, reply, [stall] { stall->start(); });
    connect(reply, &QNetworkReply::finished, reply, [reply, transfer, stall, take] {
        stall->stop();
        if (!transfer->sinkFailed) take(true);
        // Set before the completion, so an `onRoom` call that is still queued finds it and turns
        // back.
        transfer->done = true;
        transfer->finished.complete(0);
        reply->deleteLater();
    });
    stall->start();
    co_await transfer->finished;
    // Without the updater its members are out of reach; the sink belongs to this frame and is
    // still brought to its end. If that fails, its error is thrown and not the stop.
    if (!self) {
        auto& closed = sink.finish();
        co_await closed;
        throw SelfUpdateException(SelfUpdateFailure::Kind::stopped);
    }

    using Kind = SelfUpdateFailure::Kind;
    std::optional<SelfUpdateFailure> failure;
    // With no length from the server nothing can be found short here, and the digest alone
    // decides.
    const bool complete = transfer->expected < 1 || transfer->received == transfer->expected;
    // The particular causes come first: an abort also leaves an error on the reply, so a stall or
    // a failed write would otherwise be shown as a network failure. A short body with status 200
    // is likewise named before the general error.
    if (transfer->refused) {
        failure = {Kind::insecureAddress, *transfer->refused};
    } else if (transfer->stalled) {
        failure = {Kind::stalled, describe(options_.stallLimit)};
    } else if (transfer->sinkFailed) {
        failure = {Kind::noPermission, sink.error().value_or("the download could not be written")};
    } else if (transfer->status != 0 && transfer->status != 200) {
        failure = {Kind::httpStatus, std::to_string(transfer->status)};
    } else if (transfer->status == 200 && !complete) {
        failure = {Kind::cutShort, {}};
    } else if (reply->error() != QNetworkReply::NoError || transfer->status == 0) {
        failure = {Kind::network, reply->errorString().toStdString()};
    }
    // Awaited even when a failure is known, so the file is written out and closed before `prepare`
    // removes its folder.
    auto& closing = sink.finish();
    const auto digest = co_await attempt<std::string>(closing);
    // The transfer's failure goes before the sink's, as it was found first. The digest is compared
    // only when neither failed.
    if (failure) throw SelfUpdateException(std::move(*failure));
    if (!digest) std::rethrow_exception(digest.error);
    // The sink gives lower-case digits, so the published digest is lowered too and may be written
    // in either case.
    if (*digest.value != QString::fromStdString(update.sha256).toLower().toStdString())
        throw SelfUpdateException(Kind::notPublished);
}

QCoro::Task<std::string> SelfUpdater::stage(const std::string& archive, const std::string& app) {
    // The paths are copied into the work, which runs on another thread. The Worker lives in this
    // frame, and its thread is joined when the frame ends, after the result has come.
    Worker<std::string> worker([archive, app] { return unpackBeside(archive, app); });
    auto& result = worker.result();
    co_return co_await result;
}

void SelfUpdater::restart(const std::string& script) {
    // The script waits for this process to end, so a successful start must be followed by the exit
    // below. If it does not start, the staged app is removed and the installed one stays as it
    // was.
    if (!QProcess::startDetached("/bin/sh", {QString::fromStdString(script)})) {
        if (staged_) removeQuietly(*staged_);
        staged_.reset();
        set(SelfUpdatePhase::failed, std::nullopt, SelfUpdateFailure{SelfUpdateFailure::Kind::scriptNotStarted, {}});
        return;
    }
    if (options_.exit)
        options_.exit(0);
    else
        QCoreApplication::exit(0);
}

// For a `run` that succeeded but is not to be followed by a restart. The script has not been
// started, so removing the staged app leaves the installed one untouched.
void SelfUpdater::cancelRestart() {
    if (staged_) removeQuietly(*staged_);
    staged_.reset();
    set(SelfUpdatePhase::idle);
}

}  // namespace qz::app
