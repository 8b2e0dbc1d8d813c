#pragma once
// The real S3 client: the operations of Client over libcurl with our own SigV4 signer.
//
// Addressing: against AWS (no endpoint), virtual-hosted style
// https://{bucket}.s3.{region}.amazonaws.com/{key}; a bucket whose name is not a plain DNS
// label (dots, upper case, underscores) goes path-style to https://s3.{region}.amazonaws.com,
// so its TLS name still matches. With an endpoint (QZ_S3_ENDPOINT, for the local stand-in),
// path-style at that address: {endpoint}/{bucket}/{key}. Keys are encoded segment by segment
// and sent exactly as signed (libcurl is told not to tidy the path).

#include "qz_uploader/s3/client.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace qz::s3 {

struct ClientConfig {
    std::string region;
    CredentialSource credentials;
    //! "" for AWS; else "https://host[:port]" (http only on loopback), path-style addressing.
    std::string endpoint;
    int max_pool_connections = 32;
    RetryPolicy retry;  //!< 10 retries, adaptive
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(60)};
    //! The bounds of every attempt (SenderConfig).
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(20)};
    std::uint64_t low_speed_floor = 1024;
    std::chrono::milliseconds deadline_base{std::chrono::seconds(60)};
    const base::Clock* clock = nullptr;
    base::Sleeper* sleeper = nullptr;
    base::LogSink log;
};

//! Where one request goes: origin and Host header, and the encoded path.
struct Address {
    std::string origin;
    std::string host;
    std::string path;
};

//! The address of an object (or of the bucket itself when key is empty). Throws base::ValueError
//! for a region or bucket name that cannot be part of an address, ConnectionError for an
//! endpoint that is not https (or http on loopback).
Address resolve_address(std::string_view region, std::string_view endpoint, std::string_view bucket,
                        std::string_view key);

//! True when the bucket can be a host name label under TLS (virtual-hosted addressing).
bool is_virtual_hostable(std::string_view bucket);

//! The value of QZ_S3_ENDPOINT ("" when unset or empty).
std::string s3_endpoint_from_environment();

//! The storage an endpoint names, one text for every spelling of it: "{scheme}://{host}:{port}"
//! and the path without its trailing "/" (scheme and host lower-cased, the scheme's port when
//! none is given, no query or fragment); "" (Amazon S3) for an empty endpoint. An address that
//! is no URL comes back trimmed.
std::string storage_address(std::string_view endpoint);

class CurlClient final : public Client {
public:
    explicit CurlClient(ClientConfig config);
    ~CurlClient() override;

    PutObjectResult put_object(const PutObjectRequest& request) override;
    CreateMultipartUploadResult create_multipart_upload(const CreateMultipartUploadRequest& request) override;
    UploadPartResult upload_part(const UploadPartRequest& request) override;
    ListPartsResult list_parts(const ListPartsRequest& request) override;
    CompleteMultipartUploadResult complete_multipart_upload(const CompleteMultipartUploadRequest& request) override;
    void abort_multipart_upload(const AbortMultipartUploadRequest& request) override;
    ListObjectsV2Result list_objects_v2(const ListObjectsV2Request& request) override;
    GetObjectResult get_object(const GetObjectRequest& request) override;
    HeadObjectResult head_object(const HeadObjectRequest& request) override;
    //! Sends the XML body with its CRC32 (x-amz-checksum-crc32), which the service requires of
    //! this call. Throws base::ValueError for an empty list or more than 1000 keys.
    DeleteObjectsResult delete_objects(const DeleteObjectsRequest& request) override;
    DeleteObjectResult delete_object(const DeleteObjectRequest& request) override;
    ListMultipartUploadsResult list_multipart_uploads(const ListMultipartUploadsRequest& request) override;
    GetBucketVersioningResult get_bucket_versioning(const GetBucketVersioningRequest& request) override;

    const std::string& region() const { return config_.region; }
    const std::string& endpoint() const { return config_.endpoint; }

private:
    Exchange exchange(std::string operation, std::string method, std::string_view bucket, std::string_view key,
                      std::string content_type = std::string(DEFAULT_CONTENT_TYPE)) const;

    ClientConfig config_;
    std::unique_ptr<Sender> sender_;
};

}  // namespace qz::s3
