#pragma once
// The fixture of the archive download's and the purge's tests on moto_server: a day uploaded by
// the real Uploader (cards, materials and their reports), a client counting the calls a purge
// makes, and a limit on the size of this process's files.

#include "qz_dailies_node/pipeline/ocf.hpp"
#include "qz_dailies_node/pipeline/reports.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/pipeline/cdn.hpp"
#include "qz_uploader/hashing.hpp"
#include "qz_uploader/report.hpp"
#include "qz_uploader/s3/curl_client.hpp"
#include "qz_uploader/state.hpp"
#include "qz_uploader/transfer.hpp"
#include "standins/s3/moto.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qz::node::ocf {

// Not in an anonymous namespace: the files of a test program that use the fixture share its
// one class, as Google Test wants of a test suite's fixture.
using reports::PurgeReport;

namespace fs = std::filesystem;
using test::error_of;
namespace up = uploader;
using namespace std::chrono_literals;

inline std::string prefix_of(const std::string& day) {
    return "projects/p1/ocf/" + day + "/";
}

class FixedProvider final : public up::CredentialProvider {
public:
    FixedProvider(std::string bucket, std::string prefix) : bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}
    up::Credentials current() override {
        return {.access_key_id = "testing",
                .secret_access_key = "testing",
                .session_token = "testing",
                .bucket = bucket_,
                .prefix = prefix_,
                .region = "us-east-1"};
    }

private:
    std::string bucket_, prefix_;
};

inline std::string clip_bytes(std::size_t size, int seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 13 + seed * 101 + i / 97) & 0xff);
    return out;
}

// S3's base64 form of a whole object's CRC32 ("AAAAAA==") as hex; null for none.
inline Json crc32_hex_of(const std::string& b64) {
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (b64.size() != 8 || !b64.ends_with("==")) return nullptr;
    std::uint64_t bits = 0;
    for (char c : b64.substr(0, 6)) bits = (bits << 6) | ALPHABET.find(c);
    return fmt::format("{:08x}", bits >> 4);
}

// The real client, counting the calls the purge makes.
class Counting final : public s3::Client {
public:
    explicit Counting(s3::Client& real) : real_(real) {}
    s3::PutObjectResult put_object(const s3::PutObjectRequest& r) override { return real_.put_object(r); }
    s3::CreateMultipartUploadResult create_multipart_upload(const s3::CreateMultipartUploadRequest& r) override {
        return real_.create_multipart_upload(r);
    }
    s3::UploadPartResult upload_part(const s3::UploadPartRequest& r) override { return real_.upload_part(r); }
    s3::ListPartsResult list_parts(const s3::ListPartsRequest& r) override { return real_.list_parts(r); }
    s3::CompleteMultipartUploadResult complete_multipart_upload(const s3::CompleteMultipartUploadRequest& r) override {
        return real_.complete_multipart_upload(r);
    }
    void abort_multipart_upload(const s3::AbortMultipartUploadRequest& r) override {
        ++aborts;
        real_.abort_multipart_upload(r);
    }
    s3::ListObjectsV2Result list_objects_v2(const s3::ListObjectsV2Request& r) override {
        return real_.list_objects_v2(r);
    }
    s3::GetObjectResult get_object(const s3::GetObjectRequest& r) override { return real_.get_object(r); }
    s3::HeadObjectResult head_object(const s3::HeadObjectRequest& r) override { return real_.head_object(r); }
    s3::DeleteObjectsResult delete_objects(const s3::DeleteObjectsRequest& r) override {
        return real_.delete_objects(r);
    }
    // The purge deletes key by key on several threads; a batch is the deletions between two of
    // its reads of the bucket's versioning (one before each batch).
    s3::DeleteObjectResult delete_object(const s3::DeleteObjectRequest& r) override {
        {
            std::lock_guard lock(mutex_);
            if (std::exchange(new_batch_, false)) batches.push_back(0);
            ++batches.back();
            if_matches.push_back(r.if_match);
            sent_keys.push_back(r.key);
            // After the key is counted: a hook that wakes another thread lets it see this one.
            if (before_delete) std::exchange(before_delete, nullptr)();
        }
        if (std::ranges::count(denied, r.key)) throw s3::ServiceError("AccessDenied", "Access Denied", 403);
        auto result = real_.delete_object(r);
        if (cut_after_deletes && ++deletes_done_ == cut_after_deletes) throw std::runtime_error("cut after the batch");
        return result;
    }
    s3::ListMultipartUploadsResult list_multipart_uploads(const s3::ListMultipartUploadsRequest& r) override {
        if (auto hook = on_pending.find(++pending_calls); hook != on_pending.end()) hook->second();
        return real_.list_multipart_uploads(r);
    }
    s3::GetBucketVersioningResult get_bucket_versioning(const s3::GetBucketVersioningRequest& r) override {
        {
            std::lock_guard lock(mutex_);
            new_batch_ = true;
        }
        if (!versioning_error.empty()) throw base::Error(versioning_error);
        return real_.get_bucket_versioning(r);
    }
    std::vector<std::size_t> batches;
    std::vector<std::string> if_matches;  //!< of every DeleteObject sent
    std::vector<std::string> sent_keys;   //!< the keys of every DeleteObject sent, in order
    std::vector<std::string> denied;      //!< keys whose deletion the service refuses (AccessDenied)
    int aborts = 0;
    // Changes to the bucket made while the purge runs: before its n-th look at the pending
    // uploads (the first is among its checks, the next right before each batch), or before its
    // first deletion is sent.
    std::map<int, std::function<void()>> on_pending;
    int pending_calls = 0;
    std::function<void()> before_delete;
    std::size_t cut_after_deletes = 0;  //!< the purge's process "ends" once this many deletions are done
    std::string versioning_error;

private:
    s3::Client& real_;
    std::mutex mutex_;
    bool new_batch_ = true;
    std::atomic<std::size_t> deletes_done_{0};
};

// Files of this process cannot grow past `bytes` while it lives (EFBIG, SIGXFSZ ignored): every
// write that needs more room fails, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

class Ocf : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        moto_ = new standin::s3::MotoServer();
        ::setenv("QZ_S3_ENDPOINT", moto_->endpoint().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete moto_;
        moto_ = nullptr;
    }
    void SetUp() override {
        i18n::set_language("en");
        static int n = 0;
        bucket = fmt::format("qz-ocf-{}", ++n);
        moto_->create_bucket(bucket);
        client = std::make_unique<s3::CurlClient>(
            s3::ClientConfig{.region = "us-east-1",
                             .credentials =
                                 [] {
                                     return s3::AwsCredentials{"testing", "testing", ""};
                                 },
                             .endpoint = moto_->endpoint()});
    }
    void TearDown() override { i18n::set_language(); }

    // Day DAY01 through the real uploader: an MHL v1 card, loose materials, the card report and
    // the materials report in the bucket.
    void upload_day(const std::string& day = "DAY01") {
        const fs::path folder = dir / "set" / day;
        test::make_card(folder, "A001", {{"A001C001.mov", clip_bytes(2600, 1)}, {"A001C002.mov", clip_bytes(900, 2)}});
        test::write_aged(folder / "sound" / "roll01.wav", clip_bytes(1200, 4));
        test::write_aged(folder / "luts" / "show.cube", "LUT_3D_SIZE 2\n");
        auto provider = std::make_shared<FixedProvider>(bucket, prefix_of(day));
        auto state = std::make_shared<up::state::State>(dir / "state" / day);
        up::transfer::Uploader uploader(provider, state, {.concurrency = 2});
        const auto credentials = provider->current();
        for (const auto& card : up::mhl::discover_cards(folder)) {
            const auto result = uploader.process_card(card);
            ASSERT_TRUE(result.ok());
            up::report::upload_report(up::report::build_report(card, result, *state, credentials), credentials,
                                      *uploader.client());
        }
        const auto materials = uploader.process_materials(folder, {"luts/show.cube", "sound/roll01.wav"});
        ASSERT_TRUE(materials.ok());
        up::report::upload_report(up::report::build_materials_report(materials, *state, credentials), credentials,
                                  *uploader.client());
    }
    // A bucket of its own with DAY01 uploaded anew, for one row of a table.
    void fresh_day() {
        SetUp();
        fs::remove_all(dir / "set");
        fs::remove_all(dir / "state");
        upload_day();
    }
    void put(const std::string& key, const std::string& bytes) {
        client->put_object({.bucket = bucket, .key = key, .body = s3::Body::from_string(bytes)});
    }
    // Stores the key exactly as written, dot segments included (an HTTP client would squash them).
    void put_raw(const std::string& key, const std::string& bytes) {
        httplib::Client raw("127.0.0.1", moto_->port());
        const auto res = raw.Put("/" + bucket + "/" + key, bytes, "application/octet-stream");
        ASSERT_TRUE(res && res->status == 200) << key;
    }
    std::vector<std::string> keys(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& o : list_keys(*client, bucket, prefix)) out.push_back(o.key);
        return out;
    }
    inline static standin::s3::MotoServer* moto_ = nullptr;
    std::string bucket;
    std::unique_ptr<s3::CurlClient> client;
    test::TempDir dir;
    test::CapturedLog log;
};

}  // namespace qz::node::ocf
