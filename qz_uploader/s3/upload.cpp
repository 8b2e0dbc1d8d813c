#include "qz_uploader/s3/upload.hpp"

#include "base/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qz::s3 {

UploadResult upload_file(Client& client, std::string_view bucket, std::string_view key,
                         const std::filesystem::path& path, const UploadOptions& options) {
    base::throw_if_stopped(options.stop);
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) throw base::Error(fmt::format("cannot read {}: {}", path.string(), ec.message()));
    const std::uint64_t part_size = std::max<std::uint64_t>(1, options.part_size);

    if (size <= part_size) {
        const PutObjectResult put = client.put_object({.bucket = std::string(bucket),
                                                       .key = std::string(key),
                                                       .body = Body::from_file(path, 0, size),
                                                       .content_type = options.content_type,
                                                       .on_sent = options.progress});
        return {size, put.etag, 0};
    }

    const std::uint64_t count = (size + part_size - 1) / part_size;
    if (count > 10000)
        throw base::ValueError(
            fmt::format("{}: {} parts of {} bytes are more than S3 takes", path.string(), count, part_size));
    const std::string upload_id =
        client
            .create_multipart_upload(
                {.bucket = std::string(bucket), .key = std::string(key), .content_type = options.content_type})
            .upload_id;

    std::vector<CompletedPart> done(count);
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::exception_ptr first_error;
    const auto worker = [&] {
        for (;;) {
            if (failed || options.stop.stop_requested()) return;
            const std::uint64_t i = next++;
            if (i >= count) return;
            try {
                const std::uint64_t offset = i * part_size;
                const int number = static_cast<int>(i + 1);
                Body body = Body::from_file(path, offset, std::min(part_size, size - offset));
                // Read once for the checksum; the request's copy of the body keeps it.
                const std::string crc = crc32_base64(body.crc32());
                const UploadPartResult part = client.upload_part({.bucket = std::string(bucket),
                                                                  .key = std::string(key),
                                                                  .upload_id = upload_id,
                                                                  .part_number = number,
                                                                  .body = body,
                                                                  .on_sent = options.progress});
                done[i] = {number, part.etag, part.checksum_crc32.empty() ? crc : part.checksum_crc32};
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!first_error) first_error = std::current_exception();
                failed = true;
                return;
            }
        }
    };
    {
        const auto workers = static_cast<std::uint64_t>(std::max(1, options.concurrency));
        std::vector<std::jthread> pool;
        for (std::uint64_t w = 0; w < std::min(workers, count); ++w) pool.emplace_back(worker);
    }
    try {
        if (first_error) std::rethrow_exception(first_error);
        base::throw_if_stopped(options.stop);
        const auto completed = client.complete_multipart_upload(
            {.bucket = std::string(bucket), .key = std::string(key), .upload_id = upload_id, .parts = done});
        return {size, completed.etag, static_cast<int>(count)};
    } catch (...) {
        try {
            client.abort_multipart_upload(
                {.bucket = std::string(bucket), .key = std::string(key), .upload_id = upload_id});
        } catch (const std::exception&) {
            // The failure that matters is the upload's; a part left behind expires by the
            // bucket's lifecycle rule.
        }
        throw;
    }
}

}  // namespace qz::s3
