#pragma once
// The managed download of one object to a local file: an object no larger than one part comes
// in one GetObject, a larger one in ranged GetObject parts fetched up to `concurrency` at once,
// each part's bytes written at their offsets as they arrive (nothing is held whole in memory).
// A request that fails before its first byte is retried by the client (its retry policy: about
// a minute on average, some two minutes at most); a part cut off after bytes arrived is fetched
// again from its first byte, up to part_attempts tries. A file therefore gives up once one
// request has spent the client's retries.
//
//   s3::download_file(client, "qz-ingest", key, listed_size, local + ".part",
//                     {.part_size = 64 << 20, .concurrency = 8, .progress = meter, .stop = stop});

#include "base/file.hpp"
#include "qz_uploader/s3/client.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

namespace qz::s3 {

struct DownloadOptions {
    //! The threshold and the size of each ranged part.
    std::uint64_t part_size = 67108864;
    //! Parts fetched at once (at least 1).
    int concurrency = 8;
    //! Told about bytes as they arrive, from several threads at once. A part fetched again
    //! reports only the bytes past what it reported before, so the total is the object's size.
    ByteHook progress;
    //! Signalled: the download stops between parts and mid-part, throwing base::Interrupted,
    //! and leaves the file as it is.
    std::stop_token stop;
    //! Tries of one part (or of the single GetObject) before the download fails; a try that
    //! ends before any byte arrived is not repeated (the client already retried it).
    int part_attempts = 4;
    //! Sent as If-Match with every request (the listed ETag): the parts are one object's, and an
    //! object replaced meanwhile fails the download (412) instead of mixing two objects.
    std::string if_match;
    //! Told the reason of the file's first retry, once per file (from whichever part retries).
    RetryHook on_retry;
};

//! Downloads bucket/key into `path`, created anew at the object's size (a regular file standing
//! there is replaced; a link there is refused with base::Error "cannot write {path}: ...", its
//! target untouched, and no byte fetched). `size` is the listed size; unset asks HeadObject.
//! Throws the last part's error once its tries are spent (ServiceError, ConnectionError,
//! base::Error "S3 GetObject {key}: ..." for a body of another length or an answer for another
//! range, base::Error for the local file), base::Interrupted when stopped. Parts still running
//! are waited for before it throws. Gives the identity of the file it filled (base::rename_part).
base::FileId download_file(Client& client, std::string_view bucket, std::string_view key,
                           std::optional<std::uint64_t> size, const std::filesystem::path& path,
                           const DownloadOptions& options = {});

}  // namespace qz::s3
