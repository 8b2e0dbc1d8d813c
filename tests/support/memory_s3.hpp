#pragma once
// An object store in memory behind the s3::Client interface, for tests that need S3's answers
// but not its network: single puts, multipart uploads (parts checked as S3 checks them),
// listings, ranged reads into a sink, HeadObject. One bucket (any other is NoSuchBucket), or
// any bucket when made without a name; keys are kept without the bucket.
//
//   test::MemoryS3 s3("qz-ingest");
//   s3.put("projects/p1/ocf/DAY01/A001/clip.mxf", "bytes");
//   s3.fail_head = s3::ServiceError("403", "Forbidden", 403);    // a fault knob
//   run_under_test(s3);
//   EXPECT_EQ(s3.object("projects/p1/dailies/DAY01/clip.mov"), ...);
//
// Fault knobs and counters are plain members: set them before the call under test (the store's
// lock guards them during calls).

#include "qz_uploader/s3/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::test {

class MemoryS3 final : public s3::Client {
public:
    struct Object {
        std::string bytes;
        std::string content_type;
        std::string crc;
    };
    struct Part {
        std::string bytes;
        std::string etag;
        std::string crc;
    };
    struct Upload {
        std::string key;
        std::string content_type;
        std::map<int, Part> parts;
    };

    static s3::ServiceError error(std::string code, long status = 400, std::string message = "refused") {
        return s3::ServiceError(std::move(code), std::move(message), status);
    }

    explicit MemoryS3(std::string bucket = {}) : bucket_(std::move(bucket)) {}

    // --- Fault knobs ---------------------------------------------------------------------------
    //! Thrown by every ListObjectsV2.
    std::optional<s3::ServiceError> fail_list;
    //! Thrown by every HeadObject (a refusal other than not-found, a throttle).
    std::optional<s3::ServiceError> fail_head;
    //! PutObject of keys containing this text fails with AccessDenied ("" for none).
    std::string fail_put_containing;
    //! PutObject of keys ending with this text fails with AccessDenied ("" for none).
    std::string fail_put_suffix;
    //! GetObject of keys containing this text fails with InternalError ("" for none).
    std::string fail_get_containing;
    std::map<int, int> fail_part;                     //!< part number -> failures left (InternalError)
    std::optional<s3::ServiceError> fail_complete;    //!< every completion
    std::optional<s3::ServiceError> fail_list_parts;  //!< every ListParts
    std::optional<s3::ServiceError> fail_create;
    std::function<void(int part)> before_part;               //!< may throw anything
    std::function<void(int part)> after_part;                //!< once the part's call ends, however
    std::function<void()> during_send;                       //!< before each step of a part's body
    std::function<void(const std::string& key)> before_put;  //!< outside the lock; may block
    bool list_parts_without_crc = false;
    bool echo_crc = true;
    int list_parts_page = 1000;
    //! Added to every listed size (a listing that disagrees with the objects).
    std::int64_t listed_size_delta = 0;
    bool hide_from_listing = false;
    //! EntityTooSmall below this, the last part excepted.
    std::int64_t min_part = 1024;

    // --- What was asked ------------------------------------------------------------------------
    std::vector<int> parts_sent;    //!< part numbers in the order they arrived
    std::vector<std::string> puts;  //!< keys of PutObject calls, refused ones too
    std::vector<std::string> heads;
    std::vector<std::string> gets;
    std::vector<std::string> deletes;  //!< keys of DeleteObjects calls
    int creates = 0;
    int list_parts_calls = 0;
    int list_calls = 0;
    std::vector<s3::CompletedPart> completed;

    std::map<std::string, Object> objects;
    std::map<std::string, Upload> uploads;

    static std::string etag_of(std::string_view bytes) {
        return fmt::format("\"{:08x}{:x}\"", s3::crc32_update(0, bytes), bytes.size());
    }

    //! Stores an object as if it had been uploaded earlier.
    void put(const std::string& key, std::string bytes, std::string content_type = "application/octet-stream") {
        std::lock_guard lock(mutex_);
        const std::string crc = s3::crc32_base64(s3::crc32_update(0, bytes));
        objects[key] = {std::move(bytes), std::move(content_type), crc};
    }
    //! An upload made outside the code under test (a run before this one); gives its id.
    std::string start_upload(const std::string& key) {
        std::lock_guard lock(mutex_);
        const std::string id = fmt::format("upload-{}", ++next_id_);
        uploads[id] = {key, std::string(s3::DEFAULT_CONTENT_TYPE), {}};
        return id;
    }
    //! A part as an earlier run left it; gives its record "ETag|CRC32".
    std::string add_part(const std::string& id, int n, std::string bytes) {
        std::lock_guard lock(mutex_);
        const std::string crc = s3::crc32_base64(s3::crc32_update(0, bytes));
        const std::string etag = etag_of(bytes);
        uploads.at(id).parts[n] = {std::move(bytes), etag, crc};
        return etag + "|" + crc;
    }
    //! The object's bytes; throws std::out_of_range when there is none.
    std::string object(const std::string& key) const {
        std::lock_guard lock(mutex_);
        return objects.at(key).bytes;
    }
    bool has(const std::string& key) const {
        std::lock_guard lock(mutex_);
        return objects.contains(key);
    }
    //! Keys under the prefix, sorted.
    std::vector<std::string> keys(std::string_view prefix = {}) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [key, _] : objects)
            if (key.starts_with(prefix)) out.push_back(key);
        return out;
    }

    //! The body told to the hook as libcurl tells it: in steps of the request's size, else of
    //! libcurl's 64 KiB upload buffer.
    static void tell_sent(const s3::ByteHook& hook, std::uint64_t step, std::uint64_t size,
                          const std::function<void()>& each = {}) {
        if (!hook) return;
        if (step == 0) step = 64 * 1024;
        for (std::uint64_t sent = 0; sent < size; sent += step) {
            if (each) each();
            hook(std::min(step, size - sent));
        }
    }

    s3::PutObjectResult put_object(const s3::PutObjectRequest& r) override {
        check_bucket(r.bucket);
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = before_put;
        }
        if (hook) hook(r.key);
        std::string bytes = read_body(r.body);
        tell_sent(r.on_sent, r.sent_step, bytes.size());
        std::lock_guard lock(mutex_);
        puts.push_back(r.key);
        if ((!fail_put_suffix.empty() && r.key.ends_with(fail_put_suffix)) ||
            (!fail_put_containing.empty() && r.key.find(fail_put_containing) != std::string::npos))
            throw error("AccessDenied", 403, "Access Denied");
        const std::string crc = s3::crc32_base64(r.body.crc32());
        objects[r.key] = {bytes, r.content_type, crc};
        return {etag_of(bytes), echo_crc ? crc : ""};
    }

    s3::CreateMultipartUploadResult create_multipart_upload(const s3::CreateMultipartUploadRequest& r) override {
        check_bucket(r.bucket);
        std::lock_guard lock(mutex_);
        ++creates;
        if (fail_create) throw *fail_create;
        const std::string id = fmt::format("upload-{}", ++next_id_);
        uploads[id] = {r.key, r.content_type, {}};
        return {id};
    }

    s3::UploadPartResult upload_part(const s3::UploadPartRequest& r) override {
        check_bucket(r.bucket);
        std::function<void(int)> hook;
        std::function<void(int)> after;
        std::function<void()> step;
        {
            std::lock_guard lock(mutex_);
            hook = before_part;
            after = after_part;
            step = during_send;
        }
        if (hook) hook(r.part_number);
        struct After {
            const std::function<void(int)>& run;
            int n;
            ~After() {
                if (run) run(n);
            }
        } ended{after, r.part_number};
        std::string bytes = read_body(r.body);
        tell_sent(r.on_sent, r.sent_step, bytes.size(), step);
        std::lock_guard lock(mutex_);
        parts_sent.push_back(r.part_number);
        if (auto it = fail_part.find(r.part_number); it != fail_part.end() && it->second > 0) {
            --it->second;
            throw error("InternalError", 500, "We encountered an internal error. Please try again.");
        }
        auto up = uploads.find(r.upload_id);
        if (up == uploads.end() || up->second.key != r.key) throw error("NoSuchUpload", 404);
        const std::string crc = s3::crc32_base64(r.body.crc32());
        const std::string etag = etag_of(bytes);
        up->second.parts[r.part_number] = {std::move(bytes), etag, crc};
        return {etag, echo_crc ? crc : ""};
    }

    s3::ListPartsResult list_parts(const s3::ListPartsRequest& r) override {
        check_bucket(r.bucket);
        std::lock_guard lock(mutex_);
        ++list_parts_calls;
        if (fail_list_parts) throw *fail_list_parts;
        auto up = uploads.find(r.upload_id);
        if (up == uploads.end()) throw error("NoSuchUpload", 404, "The specified upload does not exist.");
        s3::ListPartsResult result;
        const int page = std::min(r.max_parts, list_parts_page);
        for (auto it = up->second.parts.upper_bound(r.part_number_marker); it != up->second.parts.end(); ++it) {
            if (static_cast<int>(result.parts.size()) == page) {
                result.is_truncated = true;
                break;
            }
            result.parts.push_back({it->first, it->second.etag, it->second.bytes.size(),
                                    list_parts_without_crc ? "" : it->second.crc, "2026-01-01T00:00:00.000Z"});
            result.next_part_number_marker = it->first;
        }
        return result;
    }

    s3::CompleteMultipartUploadResult complete_multipart_upload(const s3::CompleteMultipartUploadRequest& r) override {
        check_bucket(r.bucket);
        std::lock_guard lock(mutex_);
        completed = r.parts;
        if (fail_complete) throw *fail_complete;
        auto up = uploads.find(r.upload_id);
        if (up == uploads.end()) throw error("NoSuchUpload", 404);
        std::string bytes;
        std::string crcs;
        int last = 0;
        for (std::size_t i = 0; i < r.parts.size(); ++i) {
            const auto& p = r.parts[i];
            if (p.part_number <= last) throw error("InvalidPartOrder");
            last = p.part_number;
            auto part = up->second.parts.find(p.part_number);
            if (part == up->second.parts.end() || part->second.etag != p.etag) throw error("InvalidPart");
            if (!p.checksum_crc32.empty() && p.checksum_crc32 != part->second.crc) throw error("InvalidPart");
            if (i + 1 < r.parts.size() && static_cast<std::int64_t>(part->second.bytes.size()) < min_part)
                throw error("EntityTooSmall");
            bytes += part->second.bytes;
            crcs += part->second.crc;
        }
        objects[r.key] = {bytes, up->second.content_type, crcs + fmt::format("-{}", r.parts.size())};
        uploads.erase(up);
        return {etag_of(bytes) + "-" + std::to_string(r.parts.size()), "", ""};
    }

    void abort_multipart_upload(const s3::AbortMultipartUploadRequest& r) override {
        check_bucket(r.bucket);
        std::lock_guard lock(mutex_);
        uploads.erase(r.upload_id);
    }

    s3::ListObjectsV2Result list_objects_v2(const s3::ListObjectsV2Request& r) override {
        check_bucket(r.bucket);
        std::lock_guard lock(mutex_);
        ++list_calls;
        if (fail_list) throw *fail_list;
        s3::ListObjectsV2Result result;
        if (hide_from_listing) return result;
        const std::string after = !r.continuation_token.empty() ? r.continuation_token : r.start_after;
        auto it = after.empty() ? objects.lower_bound(r.prefix) : objects.upper_bound(after);
        for (; it != objects.end() && it->first.starts_with(r.prefix); ++it) {
            if (static_cast<int>(result.contents.size()) == r.max_keys) {
                result.is_truncated = true;
                result.next_continuation_token = result.contents.back().key;
                break;
            }
            result.contents.push_back(
                {it->first,
                 static_cast<std::uint64_t>(static_cast<std::int64_t>(it->second.bytes.size()) + listed_size_delta),
                 etag_of(it->second.bytes), "2026-01-01T00:00:00.000Z"});
        }
        result.key_count = static_cast<int>(result.contents.size());
        return result;
    }

    s3::GetObjectResult get_object(const s3::GetObjectRequest& r) override {
        check_bucket(r.bucket);
        std::string bytes;
        s3::GetObjectResult result;
        {
            std::lock_guard lock(mutex_);
            gets.push_back(r.key);
            if (!fail_get_containing.empty() && r.key.find(fail_get_containing) != std::string::npos)
                throw error("InternalError", 500, "We encountered an internal error. Please try again.");
            auto it = objects.find(r.key);
            if (it == objects.end()) throw error("NoSuchKey", 404, "The specified key does not exist.");
            bytes = it->second.bytes;
            result.etag = etag_of(bytes);
            result.content_type = it->second.content_type;
            if (r.range) {
                if (r.range->first >= bytes.size()) throw error("InvalidRange", 416);
                const std::uint64_t last = std::min<std::uint64_t>(r.range->last, bytes.size() - 1);
                result.content_range = fmt::format("bytes {}-{}/{}", r.range->first, last, bytes.size());
                bytes = bytes.substr(r.range->first, last - r.range->first + 1);
            } else {
                result.checksum_crc32 = it->second.crc;
            }
        }
        result.content_length = bytes.size();
        if (r.on_received) r.on_received(bytes.size());
        if (r.sink)
            r.sink(bytes);
        else
            result.body = std::move(bytes);
        return result;
    }

    s3::HeadObjectResult head_object(const s3::HeadObjectRequest& r) override {
        check_bucket(r.bucket);
        std::lock_guard lock(mutex_);
        heads.push_back(r.key);
        if (fail_head) throw *fail_head;
        auto it = objects.find(r.key);
        if (it == objects.end()) throw error("404", 404, "Not Found");
        return {it->second.bytes.size(), etag_of(it->second.bytes), it->second.content_type, "", it->second.crc};
    }

    s3::DeleteObjectsResult delete_objects(const s3::DeleteObjectsRequest& r) override {
        check_bucket(r.bucket);
        std::lock_guard lock(mutex_);
        s3::DeleteObjectsResult result;
        for (const auto& object : r.objects) {
            deletes.push_back(object.key);
            objects.erase(object.key);
            if (!r.quiet) result.deleted.push_back(object.key);
        }
        return result;
    }

private:
    void check_bucket(const std::string& bucket) const {
        if (!bucket_.empty() && bucket != bucket_)
            throw error("NoSuchBucket", 404, "The specified bucket does not exist");
    }
    // Read the way the real client reads: a file body is opened per attempt, and a file that has
    // shrunk fails the attempt.
    static std::string read_body(const s3::Body& body) {
        std::string bytes;
        auto reader = body.open();
        char buffer[4096];
        while (const std::size_t n = reader->read(buffer, sizeof buffer)) bytes.append(buffer, n);
        if (s3::crc32_update(0, bytes) != body.crc32()) throw error("BadDigest");
        return bytes;
    }

    std::string bucket_;
    mutable std::mutex mutex_;
    int next_id_ = 0;
};

}  // namespace qz::test
