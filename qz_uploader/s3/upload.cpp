/*
 * Uploads one local file, choosing between a single PutObject and a multipart upload by its size.
 * The size is read once at the start, and the part count and each byte range follow from it. Parts
 * run in parallel and record their results by index; the completion then uses that list, and a
 * failure after the upload was opened leads to an abort before the error goes on to the caller.
 */
#include "qz_uploader/s3/upload.hpp"

#include "base/error.hpp"
#include "base/parallel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <vector>

namespace qz::s3 {

UploadResult upload_file(Client& client, std::string_view bucket, std::string_view key,
                         const std::filesystem::path& path, const UploadOptions& options) {
    base::throw_if_stopped(options.stop);
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) throw base::Error(fmt::format("cannot read {}: {}", path.string(), ec.message()));
    // At least 1, so that the division for the part count never divides by zero.
    const std::uint64_t part_size = std::max<std::uint64_t>(1, options.part_size);

    // A file of exactly one part's size still goes as a single object, and so does an empty file,
    // which would otherwise come to zero parts.
    if (size <= part_size) {
        const PutObjectResult put = client.put_object({.bucket = std::string(bucket),
                                                       .key = std::string(key),
                                                       .body = Body::from_file(path, 0, size),
                                                       .content_type = options.content_type,
                                                       .on_sent = options.progress});
        return {size, put.etag, 0};
    }

    // Rounds up: 150 bytes in parts of 64 give (150 + 63) / 64 = 3 parts, at offsets 0, 64 and
    // 128, the last with 22 bytes.
    const std::uint64_t count = (size + part_size - 1) / part_size;
    // Tested before the upload is opened, so there is nothing to abort when it throws.
    if (count > 10000)
        throw base::ValueError(
            fmt::format("{}: {} parts of {} bytes are more than S3 takes", path.string(), count, part_size));
    const std::string upload_id =
        client
            .create_multipart_upload(
                {.bucket = std::string(bucket), .key = std::string(key), .content_type = options.content_type})
            .upload_id;

    // Sized in advance so that each task writes only its own slot. This needs no lock, and the
    // list is in part order however the parts finish.
    std::vector<CompletedPart> done(count);
    const auto send_part = [&](std::size_t i) {
        const std::uint64_t offset = i * part_size;
        // S3 counts parts from 1, the index from 0.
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
        // Prefers the checksum the service reported and falls back on the one computed here, so
        // the completion has a value for each part.
        done[i] = {number, part.etag, part.checksum_crc32.empty() ? crc : part.checksum_crc32};
    };
    try {
        // A failed part ends the upload: the parts not yet started are not sent.
        base::parallel_for(count, static_cast<std::size_t>(std::max(1, options.concurrency)), send_part,
                           {.stop = options.stop});
        // A stop signalled while the last parts were finishing still ends in the abort and not in
        // a finished object.
        base::throw_if_stopped(options.stop);
        const auto completed = client.complete_multipart_upload(
            {.bucket = std::string(bucket), .key = std::string(key), .upload_id = upload_id, .parts = done});
        return {size, completed.etag, static_cast<int>(count)};
    } catch (...) {
        // An abort that fails must not replace the error that led here, so it gets its own
        // handler. The rethrow has to stay outside that handler, where it still refers to the
        // upload's exception.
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
