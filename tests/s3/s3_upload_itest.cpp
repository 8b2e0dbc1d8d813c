// The managed upload against moto_server: one PutObject up to the part size, parts above it,
// every part carrying its CRC32, the object read back whole; a part that keeps failing aborts
// the multipart upload so nothing of it stays behind.

#include "qz_uploader/s3/upload.hpp"

#include "qz_uploader/s3/curl_client.hpp"
#include "standins/s3/moto.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace qz::s3::s3_upload_itest {
namespace {

constexpr const char* BUCKET = "qz-dailies";
constexpr std::uint64_t MiB = 1 << 20;

std::string bytes_of(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    return out;
}

// The real client, with part failures and the calls it saw counted.
class Watched final : public Client {
public:
    explicit Watched(Client& inner) : inner_(inner) {}
    PutObjectResult put_object(const PutObjectRequest& r) override {
        ++puts;
        return inner_.put_object(r);
    }
    CreateMultipartUploadResult create_multipart_upload(const CreateMultipartUploadRequest& r) override {
        return inner_.create_multipart_upload(r);
    }
    UploadPartResult upload_part(const UploadPartRequest& r) override {
        ++parts;
        if (r.part_number == fail_part) throw ServiceError("InternalError", "part refused", 500);
        auto result = inner_.upload_part(r);
        std::lock_guard lock(mutex);
        checksums.push_back(result.checksum_crc32);
        return result;
    }
    ListPartsResult list_parts(const ListPartsRequest& r) override { return inner_.list_parts(r); }
    CompleteMultipartUploadResult complete_multipart_upload(const CompleteMultipartUploadRequest& r) override {
        return inner_.complete_multipart_upload(r);
    }
    void abort_multipart_upload(const AbortMultipartUploadRequest& r) override {
        ++aborts;
        inner_.abort_multipart_upload(r);
    }
    ListObjectsV2Result list_objects_v2(const ListObjectsV2Request& r) override { return inner_.list_objects_v2(r); }
    GetObjectResult get_object(const GetObjectRequest& r) override { return inner_.get_object(r); }
    HeadObjectResult head_object(const HeadObjectRequest& r) override { return inner_.head_object(r); }

    std::atomic<int> puts{0}, parts{0}, aborts{0};
    int fail_part = 0;
    std::mutex mutex;
    std::vector<std::string> checksums;

private:
    Client& inner_;
};

class ManagedUpload : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        moto_ = new standin::s3::MotoServer();
        moto_->create_bucket(BUCKET);
    }
    static void TearDownTestSuite() {
        delete moto_;
        moto_ = nullptr;
    }
    CurlClient client_{{.region = "us-east-1",
                        .credentials =
                            [] {
                                return AwsCredentials{"testing", "testing", ""};
                            },
                        .endpoint = moto_->endpoint()}};
    Watched client{client_};
    test::TempDir dir;
    static standin::s3::MotoServer* moto_;
};
standin::s3::MotoServer* ManagedUpload::moto_ = nullptr;

TEST_F(ManagedUpload, SmallFilesInOnePutLargerOnesInChecksummedParts) {
    struct Row {
        std::string name;
        std::uint64_t size;
        int puts, parts;
    };
    const std::vector<Row> rows = {
        {"empty", 0, 1, 0},
        {"exactly one part", 5 * MiB, 1, 0},
        {"one byte more", 5 * MiB + 1, 0, 2},
        {"three parts", 12 * MiB, 0, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string content = bytes_of(row.size);
        const auto path = test::write_file(dir / (row.name + ".bin"), content);
        Watched watched{client_};
        std::atomic<std::uint64_t> told{0};
        const auto result = upload_file(
            watched, BUCKET, "day/" + row.name, path,
            {.part_size = 5 * MiB, .concurrency = 3, .content_type = "video/mp4", .progress = [&](std::uint64_t n) {
                 told += n;
             }});
        EXPECT_EQ(watched.puts, row.puts);
        EXPECT_EQ(watched.parts, row.parts);
        EXPECT_EQ(result.parts, row.parts);
        EXPECT_EQ(told, row.size);
        for (const auto& c : watched.checksums) EXPECT_FALSE(c.empty());
        const auto back = client_.get_object({.bucket = BUCKET, .key = "day/" + row.name});
        EXPECT_EQ(back.body, content);
        EXPECT_EQ(back.content_type, "video/mp4");
    }
}

TEST_F(ManagedUpload, AFailedPartAbortsTheUpload) {
    const auto path = test::write_file(dir / "big.bin", bytes_of(11 * MiB));
    client.fail_part = 2;
    EXPECT_THAT([&] { upload_file(client, BUCKET, "day/failed.bin", path, {.part_size = 5 * MiB, .concurrency = 1}); },
                ::testing::ThrowsMessage<ServiceError>(::testing::HasSubstr("part refused")));
    EXPECT_EQ(client.aborts, 1);
    // Part 3 is not started once part 2 has failed.
    EXPECT_EQ(client.parts, 2);
    EXPECT_THROW(client_.head_object({.bucket = BUCKET, .key = "day/failed.bin"}), ServiceError);
}

}  // namespace
}  // namespace qz::s3::s3_upload_itest
