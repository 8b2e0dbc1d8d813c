#pragma once
// The storage operations the ingest and the node use, behind one interface so that callers
// can be tested against an in-memory store; CurlClient (curl_client.hpp) is the real one.
//
//   auto client = make_s3_client(credentials);          // credentials.hpp
//   auto id = client->create_multipart_upload({.bucket = b, .key = k}).upload_id;
//   auto part = client->upload_part({.bucket = b, .key = k, .upload_id = id, .part_number = 1,
//                                    .body = Body::from_file(path, 0, part_size)});
//   client->complete_multipart_upload({.bucket = b, .key = k, .upload_id = id,
//                                      .parts = {{1, part.etag, part.checksum_crc32}}});
//
// Object data (PutObject, UploadPart) always travels with its CRC32 in x-amz-checksum-crc32,
// which S3 checks on receipt; multipart uploads are created with the CRC32 algorithm. Every
// operation throws ServiceError for the service's error answers, ConnectionError when it
// cannot be reached, base::Error when a body cannot be read, and whatever the credential
// source throws.

#include "qz_uploader/s3/body.hpp"
#include "qz_uploader/s3/error.hpp"
#include "qz_uploader/s3/sender.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qz::s3 {

inline constexpr std::string_view DEFAULT_CONTENT_TYPE = "application/octet-stream";

struct PutObjectRequest {
    std::string bucket;
    std::string key;
    Body body;
    std::string content_type{DEFAULT_CONTENT_TYPE};
    ByteHook on_sent;  //!< meters the body as it goes (see ByteHook)
    //! At most this many body bytes per step told to on_sent (0: as the connection asks).
    std::uint64_t sent_step = 0;
};

struct PutObjectResult {
    std::string etag;            //!< as the service gives it, quotes included
    std::string checksum_crc32;  //!< as the service echoes it ("" when it does not)
};

struct CreateMultipartUploadRequest {
    std::string bucket;
    std::string key;
    std::string content_type{DEFAULT_CONTENT_TYPE};
};

struct CreateMultipartUploadResult {
    std::string upload_id;
};

struct UploadPartRequest {
    std::string bucket;
    std::string key;
    std::string upload_id;
    int part_number = 1;
    Body body;
    ByteHook on_sent;
    //! At most this many body bytes per step told to on_sent (0: as the connection asks).
    std::uint64_t sent_step = 0;
};

struct UploadPartResult {
    std::string etag;
    std::string checksum_crc32;
};

struct ListPartsRequest {
    std::string bucket;
    std::string key;
    std::string upload_id;
    int part_number_marker = 0;  //!< parts after this number
    int max_parts = 1000;
};

struct PartInfo {
    int part_number = 0;
    std::string etag;
    std::uint64_t size = 0;
    std::string checksum_crc32;  //!< "" when the listing gives none
    std::string last_modified;
};

struct ListPartsResult {
    std::vector<PartInfo> parts;
    bool is_truncated = false;
    int next_part_number_marker = 0;
};

struct CompletedPart {
    int part_number = 0;
    std::string etag;
    std::string checksum_crc32;  //!< sent when not empty
};

struct CompleteMultipartUploadRequest {
    std::string bucket;
    std::string key;
    std::string upload_id;
    std::vector<CompletedPart> parts;  //!< in ascending part number
};

struct CompleteMultipartUploadResult {
    std::string etag;
    std::string location;
    std::string checksum_crc32;  //!< the composite checksum ("...-2"), when given
};

struct AbortMultipartUploadRequest {
    std::string bucket;
    std::string key;
    std::string upload_id;
};

struct ListObjectsV2Request {
    std::string bucket;
    std::string prefix;
    int max_keys = 1000;
    std::string continuation_token;  //!< "" for the first page
    std::string start_after;
    std::string delimiter;
};

struct ObjectInfo {
    std::string key;
    std::uint64_t size = 0;
    std::string etag;
    std::string last_modified;
};

struct ListObjectsV2Result {
    std::vector<ObjectInfo> contents;
    std::vector<std::string> common_prefixes;
    bool is_truncated = false;
    std::string next_continuation_token;
    int key_count = 0;
};

//! An inclusive byte range: bytes first..last.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

//! The cap for the system's own JSON reports read whole from storage: a card's report of many
//! thousand files is a few MiB.
inline constexpr std::size_t MAX_REPORT_BYTES = std::size_t(64) << 20;

struct GetObjectRequest {
    std::string bucket;
    std::string key;
    std::optional<ByteRange> range;
    //! When set, the bytes go here instead of into the result (then a failure after the first
    //! byte is not retried).
    ByteSink sink;
    ByteHook on_received;
    //! Read into the result, at most this many bytes (0: any number): a longer object fails
    //! with base::Error "S3 GetObject: answer larger than {N} MiB". For JSON read whole.
    std::size_t max_bytes = 0;
    //! When set (If-Match), the service answers only while it holds the object of this ETag, and
    //! PreconditionFailed (HTTP 412) otherwise: the ranged parts of one file are one object's.
    std::string if_match;
    //! Told the reason before each retry of this request (the sender's own, see RetryHook).
    RetryHook on_retry;
};

struct GetObjectResult {
    std::string body;  //!< empty when a sink took the bytes
    std::uint64_t content_length = 0;
    std::string content_range;  //!< "bytes 0-9/100" for a ranged read
    std::string etag;
    std::string content_type;
    std::string checksum_crc32;  //!< the whole object's, when stored and not ranged
};

struct HeadObjectRequest {
    std::string bucket;
    std::string key;
};

struct HeadObjectResult {
    std::uint64_t content_length = 0;
    std::string etag;
    std::string content_type;
    std::string last_modified;
    std::string checksum_crc32;  //!< asked for with checksum mode; "" when none is stored
};

struct ObjectIdentifier {
    std::string key;
    //! When set, the service deletes the key only while it still holds the object of this ETag
    //! (sent as the object's <ETag>; stores that ignore it delete regardless).
    std::string etag;
};

struct DeleteObjectsRequest {
    std::string bucket;
    //! At most 1000 keys, the service's limit.
    std::vector<ObjectIdentifier> objects;
    //! Quiet: the answer lists only the keys that failed.
    bool quiet = true;
};

//! One key the service did not delete.
struct DeleteError {
    std::string key;
    std::string code;
    std::string message;
};

struct DeleteObjectsResult {
    std::vector<std::string> deleted;  //!< empty in quiet mode
    //! The keys of `deleted` the service answered with a delete marker: a versioned bucket
    //! hid them and kept their bytes (empty in quiet mode).
    std::vector<std::string> delete_markers;
    std::vector<DeleteError> errors;
};

struct DeleteObjectRequest {
    std::string bucket;
    std::string key;
    //! When set (If-Match), the service deletes the key only while it still holds the object of
    //! this ETag, and answers PreconditionFailed (HTTP 412) otherwise.
    std::string if_match;
};

struct DeleteObjectResult {
    //! The service laid a delete marker (x-amz-delete-marker): a versioned bucket hid the key and
    //! kept its bytes.
    bool delete_marker = false;
    std::string version_id;  //!< of the marker or of the version deleted, when given
};

struct ListMultipartUploadsRequest {
    std::string bucket;
    std::string prefix;
    std::string key_marker;        //!< "" for the first page
    std::string upload_id_marker;  //!< with key_marker
    int max_uploads = 1000;
};

struct MultipartUploadInfo {
    std::string key;
    std::string upload_id;
    std::string initiated;
};

struct ListMultipartUploadsResult {
    std::vector<MultipartUploadInfo> uploads;
    bool is_truncated = false;
    std::string next_key_marker;
    std::string next_upload_id_marker;
};

struct GetBucketVersioningRequest {
    std::string bucket;
};

struct GetBucketVersioningResult {
    //! "Enabled", "Suspended", or "" for a bucket whose versioning was never turned on.
    std::string status;
};

class Client {
public:
    virtual ~Client() = default;
    virtual PutObjectResult put_object(const PutObjectRequest& request) = 0;
    virtual CreateMultipartUploadResult create_multipart_upload(const CreateMultipartUploadRequest& request) = 0;
    //! An answer without an ETag (or with an empty one) is a base::Error: such a part could not
    //! be named in the completion.
    virtual UploadPartResult upload_part(const UploadPartRequest& request) = 0;
    //! One page; callers page with next_part_number_marker while is_truncated.
    virtual ListPartsResult list_parts(const ListPartsRequest& request) = 0;
    //! An answer 200 whose body is an error document is a ServiceError too.
    virtual CompleteMultipartUploadResult complete_multipart_upload(const CompleteMultipartUploadRequest& request) = 0;
    //! Drops an unfinished upload and the parts it holds. Stores that cannot throw base::Error.
    virtual void abort_multipart_upload(const AbortMultipartUploadRequest& request);
    //! One page; callers page with next_continuation_token while is_truncated.
    virtual ListObjectsV2Result list_objects_v2(const ListObjectsV2Request& request) = 0;
    virtual GetObjectResult get_object(const GetObjectRequest& request) = 0;
    //! A missing object is ServiceError with code "404" (a HEAD answer has no body).
    virtual HeadObjectResult head_object(const HeadObjectRequest& request) = 0;
    //! Deletes up to 1000 keys in one request; keys the service could not delete come back in
    //! `errors`. Stores that cannot throw base::Error.
    virtual DeleteObjectsResult delete_objects(const DeleteObjectsRequest& request);
    //! Deletes one key. A key already gone is no error unless `if_match` is set (then it is
    //! ServiceError 404). Stores that cannot throw base::Error.
    virtual DeleteObjectResult delete_object(const DeleteObjectRequest& request);
    //! One page of the unfinished multipart uploads under the prefix; callers page with the
    //! next markers while is_truncated. Stores that cannot throw base::Error.
    virtual ListMultipartUploadsResult list_multipart_uploads(const ListMultipartUploadsRequest& request);
    //! Stores that cannot throw base::Error.
    virtual GetBucketVersioningResult get_bucket_versioning(const GetBucketVersioningRequest& request);
};

}  // namespace qz::s3
