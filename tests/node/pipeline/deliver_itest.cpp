// Bucket delivery against moto_server: the walk (hidden and ".part" files left out), a key
// already there at the same size skipped and still recorded, a larger file in parts, a failed
// file listed while the others go on, a HeadObject refusal that ends the delivery, and
// put_json's bytes and type.

#include "qz_dailies_node/pipeline/deliver.hpp"

#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_uploader/s3/curl_client.hpp"
#include "standins/s3/moto.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace qz::node::deliver {
namespace {

using ::testing::ElementsAre;
// Delivers folders with upload_dir and a report with put_json to a moto S3 server, then checks the
// result records, the log lines and the stored objects. Faulty wraps the real client, so a
// delivery sent through it can meet refusals while the tests seed and read back the bucket
// directly. The server and its bucket are shared by the suite and keep their objects from one test
// to the next, so each upload test works under a day of its own. Folder, log and clients are new
// for each test.
constexpr const char* BUCKET = "qz-dailies";

// The real client, with HeadObject refusals and failing keys on request.
class Faulty final : public s3::Client {
public:
    explicit Faulty(s3::Client& inner) : inner_(inner) {}
    s3::PutObjectResult put_object(const s3::PutObjectRequest& r) override {
        // The refusal comes before the forward, so a refused key stores nothing.
        if (r.key.ends_with(fail_suffix)) throw s3::ServiceError("AccessDenied", "no", 403);
        return inner_.put_object(r);
    }
    s3::CreateMultipartUploadResult create_multipart_upload(const s3::CreateMultipartUploadRequest& r) override {
        return inner_.create_multipart_upload(r);
    }
    s3::UploadPartResult upload_part(const s3::UploadPartRequest& r) override {
        // Counts the parts before forwarding them. The counter is atomic because a delivery with
        // concurrency 2 may send parts from more than one thread.
        ++parts;
        return inner_.upload_part(r);
    }
    s3::ListPartsResult list_parts(const s3::ListPartsRequest& r) override { return inner_.list_parts(r); }
    s3::CompleteMultipartUploadResult complete_multipart_upload(const s3::CompleteMultipartUploadRequest& r) override {
        return inner_.complete_multipart_upload(r);
    }
    void abort_multipart_upload(const s3::AbortMultipartUploadRequest& r) override { inner_.abort_multipart_upload(r); }
    s3::ListObjectsV2Result list_objects_v2(const s3::ListObjectsV2Request& r) override {
        return inner_.list_objects_v2(r);
    }
    s3::GetObjectResult get_object(const s3::GetObjectRequest& r) override { return inner_.get_object(r); }
    s3::HeadObjectResult head_object(const s3::HeadObjectRequest& r) override {
        // A 403 is not the answer for a missing key: the bucket may hold the object, but nobody
        // can tell. The delivery has to end here instead of treating the file as new.
        if (forbid_head) throw s3::ServiceError("403", "Forbidden", 403);
        return inner_.head_object(r);
    }
    bool forbid_head = false;
    // No key in these tests ends in a newline, so puts go through until a test sets a suffix. An
    // empty suffix would not do as the "off" value, since ends_with is true for it on any string.
    std::string fail_suffix = "\n";
    std::atomic<int> parts{0};

private:
    s3::Client& inner_;
};

class Bucket : public ::testing::Test {
protected:
    // Runs once, before the first fixture is built, so moto_ is already set when the member
    // initialisers below ask for its endpoint.
    static void SetUpTestSuite() {
        moto_ = new standin::s3::MotoServer();
        moto_->create_bucket(BUCKET);
    }
    static void TearDownTestSuite() {
        delete moto_;
        moto_ = nullptr;
    }
    // The log lines asserted below are the English ones, so the language is fixed before each
    // test.
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::set_language(); }

    s3::CurlClient real{{.region = "us-east-1",
                         .credentials =
                             [] {
                                 return s3::AwsCredentials{"testing", "testing", ""};
                             },
                         .endpoint = moto_->endpoint()}};
    // Must stay declared after real: it holds a reference to it, and members are built in
    // declaration order and destroyed in reverse.
    Faulty client{real};
    test::TempDir dir;
    test::CapturedLog log;
    static standin::s3::MotoServer* moto_;
};
standin::s3::MotoServer* Bucket::moto_ = nullptr;

TEST_F(Bucket, UploadsTheFolderSkippingWhatIsThere) {
    const auto out = dir / "out";
    test::write_file(out / "a.txt", "already");
    // 6 MiB with a part size of 5 MiB gives two parts, 5 MiB and 1 MiB, the count that
    // client.parts must show. S3 takes no smaller part than 5 MiB except the last.
    test::write_file(out / "clips" / "A001.mov", std::string(6 << 20, 'm'));
    test::write_file(out / "clips" / "A002.mov.part", "partial");
    test::write_file(out / ".hidden" / "x.txt", "x");
    test::write_file(out / ".DS_Store", "x");
    test::write_file(out / "z.json", "{}");
    test::write_file(out / "refused.pdf", "no");
    const std::string prefix = dailies_prefix("p1", "DAY01");
    EXPECT_EQ(prefix, "projects/p1/dailies/DAY01/");
    // "samelen" and "already" are both 7 bytes long but differ in content. The file is therefore
    // skipped on size alone, and reading the key back later shows which of the two the bucket
    // holds.
    real.put_object({.bucket = BUCKET, .key = prefix + "a.txt", .body = s3::Body::from_string("samelen")});

    client.fail_suffix = "refused.pdf";
    std::atomic<std::uint64_t> told{0};
    const auto r = upload_dir(
        client, BUCKET, prefix, out,
        {.concurrency = 2, .part_size = 5 << 20, .progress = [&](std::uint64_t n) { told += n; }, .log = log.sink()});
    EXPECT_EQ(r.files, 2);
    EXPECT_EQ(r.skipped, 1);
    // Only what was sent counts here: 6 MiB for the clip and 2 bytes for z.json. The skipped 7
    // bytes and the refused file are left out.
    EXPECT_EQ(r.bytes, (6u << 20) + 2);
    // The order is checked too: the folder's own files come before those of its sub-folder, even
    // with two uploads at a time.
    EXPECT_THAT(r.keys, ElementsAre(prefix + "a.txt", prefix + "z.json", prefix + "clips/A001.mov"));
    EXPECT_THAT(r.failed, ElementsAre("refused.pdf"));
    EXPECT_FALSE(r.ok());
    // Progress, unlike bytes, includes the skipped file, so a bar can reach the day's total: 7 + 2
    // + 6291456 = 6291465. The refused file adds nothing.
    EXPECT_EQ(told, 7u + 2 + (6u << 20));
    EXPECT_EQ(client.parts, 2);
    EXPECT_TRUE(log.contains("  Upload failed for refused.pdf: AccessDenied: no (HTTP 403)"));
    // The skipped key kept its bytes; the others carry their types.
    EXPECT_EQ(real.get_object({.bucket = BUCKET, .key = prefix + "a.txt"}).body, "samelen");
    EXPECT_EQ(real.head_object({.bucket = BUCKET, .key = prefix + "clips/A001.mov"}).content_type, "video/quicktime");
    EXPECT_EQ(real.head_object({.bucket = BUCKET, .key = prefix + "z.json"}).content_type, "application/json");
    for (const char* absent : {"clips/A002.mov.part", ".hidden/x.txt", ".DS_Store"})
        EXPECT_THROW(real.head_object({.bucket = BUCKET, .key = prefix + absent}), s3::ServiceError) << absent;

    client.forbid_head = true;
    EXPECT_THROW(upload_dir(client, BUCKET, prefix, out), s3::ServiceError);
    // With no comparison asked for, the forbidden HeadObject is not in the way. fail_suffix is
    // still set, so refused.pdf fails again and three of the four visible files go up.
    const auto again = upload_dir(client, BUCKET, prefix + "x/", out, {.skip_existing = false});
    EXPECT_EQ(again.files, 3);
}

// A file refused by the send check is not sent: a copy the bucket holds stays as it is, a file
// the bucket lacks stays out, and both are listed as failed; a file whose key is there at its
// size is not asked about.
TEST_F(Bucket, AFileThatMayNotBeSentLeavesTheBucketAsItWas) {
    const auto out = dir / "out";
    test::write_file(out / "bad.mov", "bad");
    // 3 bytes here against 13 in the bucket: the sizes differ, so without the refusal this file
    // would overwrite the whole copy.
    test::write_file(out / "cut.mov", "cut");
    test::write_file(out / "new.mov", "new");
    test::write_file(out / "same.mov", "whole!");
    const std::string prefix = dailies_prefix("p1", "DAY03");
    real.put_object({.bucket = BUCKET, .key = prefix + "cut.mov", .body = s3::Body::from_string("the whole one")});
    real.put_object({.bucket = BUCKET, .key = prefix + "same.mov", .body = s3::Body::from_string("whole!")});
    std::vector<std::string> asked;
    const auto r = upload_dir(real, BUCKET, prefix, out,
                              {.log = log.sink(), .send_check = [&](const std::filesystem::path& file) {
                                   // Records which files reach the check. same.mov is absent from
                                   // the expected list because its 6 bytes match the bucket's
                                   // copy, which settles it before the check is asked.
                                   asked.push_back(file.filename().string());
                                   // No value lets the file go; a string refuses it and is the
                                   // reason that ends up in the log line.
                                   return file.filename() == "new.mov"
                                              ? std::nullopt
                                              : std::optional<std::string>("el render incompleto (36 de 72 cuadros)");
                               }});
    EXPECT_THAT(asked, ElementsAre("bad.mov", "cut.mov", "new.mov"));
    EXPECT_THAT(r.failed, ElementsAre("bad.mov", "cut.mov"));
    EXPECT_EQ(r.files, 1);
    EXPECT_EQ(r.skipped, 1);
    EXPECT_EQ(real.get_object({.bucket = BUCKET, .key = prefix + "cut.mov"}).body, "the whole one");
    EXPECT_THROW(real.head_object({.bucket = BUCKET, .key = prefix + "bad.mov"}), s3::ServiceError);
    // The wording depends on the bucket: cut.mov has a copy there that is not replaced, while
    // bad.mov has none and is simply not uploaded.
    EXPECT_TRUE(
        log.contains("  cut.mov: not replacing its copy in the bucket: el render incompleto (36 de 72 cuadros)"));
    EXPECT_TRUE(log.contains("  bad.mov: not uploaded to the bucket: el render incompleto (36 de 72 cuadros)"));
}

TEST_F(Bucket, EarlierCopiesOfRendersThatFailedAreDeleted) {
    const auto out = dir / "out";
    // "rendered" is 8 bytes and the seeded "earlier" is 7, so this file is sent over the old copy
    // instead of being skipped as equal.
    test::write_file(out / "EDITORIAL/A002.mov", "rendered");
    const std::string prefix = dailies_prefix("p1", "DAY02");
    for (const char* rel : {"EDITORIAL/A001.mov", "EDITORIAL/A002.mov", "REVIEW/A001.mp4"})
        real.put_object({.bucket = BUCKET, .key = prefix + rel, .body = s3::Body::from_string("earlier")});
    // The four paths are four cases. A001.mov is gone from disk but in the bucket, so its key is
    // deleted. A002.mov is on disk, so it is uploaded. A003.mov is in neither place and leaves no
    // trace in the result. The last lies outside out, so the REVIEW key that looks like it is not
    // touched.
    const auto r = upload_dir(real, BUCKET, prefix, out,
                              {.log = log.sink(),
                               .withdraw = {out / "EDITORIAL/A001.mov", out / "EDITORIAL/A002.mov",
                                            out / "EDITORIAL/A003.mov", dir / "elsewhere/REVIEW/A001.mp4"}});
    EXPECT_TRUE(r.ok());
    EXPECT_THAT(r.withdrawn, ElementsAre(prefix + "EDITORIAL/A001.mov"));
    EXPECT_TRUE(r.not_withdrawn.empty());
    EXPECT_THROW(real.head_object({.bucket = BUCKET, .key = prefix + "EDITORIAL/A001.mov"}), s3::ServiceError);
    // A render on disk is delivered, not withdrawn; a path outside out/ names no key.
    EXPECT_EQ(real.get_object({.bucket = BUCKET, .key = prefix + "EDITORIAL/A002.mov"}).body, "rendered");
    EXPECT_EQ(real.get_object({.bucket = BUCKET, .key = prefix + "REVIEW/A001.mp4"}).body, "earlier");
    EXPECT_TRUE(log.contains("  EDITORIAL/A001.mov: removed from the bucket (its render failed in this run)"));
}

TEST_F(Bucket, PutJsonStoresIndentedUtf8) {
    const base::Json report{{"day", "DÍA 01"}, {"clips", {1, 2}}};
    EXPECT_EQ(put_json(real, BUCKET, "projects/p1/dailies/DAY01/node_report.json", report),
              "projects/p1/dailies/DAY01/node_report.json");
    const auto back = real.get_object({.bucket = BUCKET, .key = "projects/p1/dailies/DAY01/node_report.json"});
    // Fixes the stored form: two-space indent, keys in the order they were inserted, "Í" as UTF-8
    // and not as an escape, and no newline at the end.
    EXPECT_EQ(back.body, "{\n  \"day\": \"DÍA 01\",\n  \"clips\": [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(back.content_type, "application/json");
}

}  // namespace
}  // namespace qz::node::deliver
