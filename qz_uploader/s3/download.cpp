#include "qz_uploader/s3/download.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/parallel.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

namespace qz::s3 {
namespace {

constexpr std::size_t STAGE = 1 << 20;

struct Part {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// Fetches one part (or the whole object, `ranged` false) into the file at its offsets, tries
// again from the first byte after a failure, and meters only bytes never reported before.
void fetch_part(Client& client, std::string_view bucket, std::string_view key, const Part& part, bool ranged, int fd,
                const std::filesystem::path& path, const DownloadOptions& options, const std::atomic<bool>& failed,
                const RetryHook& on_retry) {
    std::uint64_t reported = 0;
    const int attempts = std::max(1, options.part_attempts);
    for (int attempt = 1;; ++attempt) {
        base::throw_if_stopped(options.stop);
        std::uint64_t written = 0;  // bytes of this attempt in the file
        // Arriving bytes are gathered into writes of STAGE bytes: the part workers of one file
        // take its lock far less often than with one write per network read.
        std::string staged;
        const auto flush = [&] {
            std::size_t done = 0;
            while (done < staged.size()) {
                const ssize_t n = ::pwrite(fd, staged.data() + done, staged.size() - done,
                                           static_cast<off_t>(part.first + written + done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) throw base::Error(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
                done += static_cast<std::size_t>(n);
            }
            written += staged.size();
            staged.clear();
        };
        try {
            GetObjectRequest request{.bucket = std::string(bucket),
                                     .key = std::string(key),
                                     .if_match = options.if_match,
                                     .on_retry = on_retry};
            if (ranged) request.range = ByteRange{part.first, part.first + part.length - 1};
            request.sink = [&](std::string_view bytes) {
                base::throw_if_stopped(options.stop);
                if (failed) throw base::Interrupted("another part failed");
                if (written + staged.size() + bytes.size() > part.length)
                    throw base::Error(
                        fmt::format("S3 GetObject {}: more than the {} bytes asked for", key, part.length));
                if (staged.capacity() < STAGE) staged.reserve(STAGE);
                staged.append(bytes);
                if (staged.size() >= STAGE) flush();
                if (written > reported) {
                    if (options.progress) options.progress(written - reported);
                    reported = written;
                }
            };
            const GetObjectResult result = client.get_object(request);
            flush();
            if (written > reported) {
                if (options.progress) options.progress(written - reported);
                reported = written;
            }
            if (written != part.length)
                throw base::Error(fmt::format("S3 GetObject {}: {} of {} bytes arrived", key, written, part.length));
            if (ranged) {
                const std::string want = fmt::format("bytes {}-{}/", part.first, part.first + part.length - 1);
                if (!result.content_range.starts_with(want))
                    throw base::Error(fmt::format("S3 GetObject {}: the answer is for another range ({})", key,
                                                  result.content_range.empty() ? "none" : result.content_range));
            }
            return;
        } catch (const base::Interrupted&) {
            throw;
        } catch (const std::exception& e) {
            // Without a byte, the client has spent its retries on this request already: trying
            // again would only multiply its budget.
            if (attempt >= attempts || options.stop.stop_requested() || written + staged.size() == 0) throw;
            if (on_retry) on_retry(e.what());
        }
    }
}

}  // namespace

base::FileId download_file(Client& client, std::string_view bucket, std::string_view key,
                           std::optional<std::uint64_t> size, const std::filesystem::path& path,
                           const DownloadOptions& options) {
    base::throw_if_stopped(options.stop);
    if (!size) size = client.head_object({.bucket = std::string(bucket), .key = std::string(key)}).content_length;
    base::UniqueFd fd = base::open_part_file(path);
    const base::FileId id = base::file_id(fd.get(), path);
    if (::ftruncate(fd.get(), static_cast<off_t>(*size)) != 0)
        throw base::Error(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));

    const std::uint64_t part_size = std::max<std::uint64_t>(1, options.part_size);
    std::atomic<bool> failed{false};
    std::atomic<bool> retried{false};
    const RetryHook on_retry = [&](std::string_view reason) {
        if (options.on_retry && !retried.exchange(true)) options.on_retry(reason);
    };
    if (*size == 0) {
        // nothing to fetch: the listing said the object is empty
    } else if (*size <= part_size) {
        fetch_part(client, bucket, key, Part{0, *size}, false, fd.get(), path, options, failed, on_retry);
    } else {
        const std::uint64_t count = (*size + part_size - 1) / part_size;
        const auto fetch_one = [&](std::size_t i) {
            if (failed) return;  // another part failed: the rest are not fetched
            const Part part{i * part_size, std::min(part_size, *size - i * part_size)};
            try {
                fetch_part(client, bucket, key, part, true, fd.get(), path, options, failed, on_retry);
            } catch (const base::Interrupted&) {
                // A stop, or this part given up because another failed: neither is the error.
                failed = true;
            } catch (...) {
                failed = true;
                throw;
            }
        };
        try {
            base::parallel_for(count, static_cast<std::size_t>(std::max(1, options.concurrency)), fetch_one,
                               {.stop = options.stop});
        } catch (...) {
            base::throw_if_stopped(options.stop);
            throw;
        }
        base::throw_if_stopped(options.stop);
    }
    if (fd.close() != 0) throw base::Error(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
    return id;
}

}  // namespace qz::s3
