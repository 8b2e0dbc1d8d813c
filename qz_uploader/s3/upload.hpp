#pragma once
// The managed upload of one local file to an object: a file no larger than one part goes in one
// PutObject, a larger one as a multipart upload whose parts are streamed from their byte ranges
// of the file, up to `concurrency` at once. Every PutObject and part carries its CRC32 (the
// client's rule), and the completion names each part's checksum. A multipart upload that fails
// is aborted, so no stray parts stay behind in the bucket.
//
//   s3::upload_file(client, "qz-dailies", key, path,
//                   {.part_size = 64 << 20, .concurrency = 8, .content_type = "video/mp4",
//                    .progress = meter});

#include "qz_uploader/s3/client.hpp"

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace qz::s3 {

struct UploadOptions {
    //! The threshold and the size of each part (S3 takes at least 5 MiB for all parts but the
    //! last).
    std::uint64_t part_size = 67108864;
    //! Parts sent at once (at least 1).
    int concurrency = 8;
    std::string content_type{DEFAULT_CONTENT_TYPE};
    //! Told about bytes as they go, from several threads at once (a resent body is told again).
    ByteHook progress;
    //! Signalled: no new part starts, parts in flight end with their call, base::Interrupted.
    std::stop_token stop;
};

struct UploadResult {
    std::uint64_t size = 0;
    std::string etag;
    int parts = 0;  //!< 0 for a single PutObject
};

//! Uploads the file to bucket/key, its size taken now. Throws base::Error for a file that
//! cannot be read, and the first failing call's error (ServiceError, ConnectionError) once its
//! retries are spent; parts still running are waited for and the upload aborted (a failing
//! abort is ignored) before it throws.
UploadResult upload_file(Client& client, std::string_view bucket, std::string_view key,
                         const std::filesystem::path& path, const UploadOptions& options = {});

}  // namespace qz::s3
