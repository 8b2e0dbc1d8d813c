// The S3 and STS client against moto_server with signature checking on: after the fixture has
// made its user, keys, role and bucket, moto is told to authenticate every request. Keys here
// keep to ASCII letters, digits, "/", "-", "_", "." and spaces, since moto's own signature
// check mis-reads other characters (those are covered by the signer's reference vectors and
// the scripted-server tests).

#include "qz_uploader/s3/curl_client.hpp"
#include "qz_uploader/s3/sts.hpp"

#include "base/json.hpp"
#include "standins/s3/moto.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <pugixml.hpp>

#include <atomic>
#include <fstream>

namespace qz::s3 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* BUCKET = "qz-ingest";
// The account number is moto's default one, and the role name must match the one created in the
// suite's setup.
constexpr const char* ROLE_ARN = "arn:aws:iam::123456789012:role/qz-ingest";

// An IAM call through our own signed exchange (moto routes it by the signing scope).
pugi::xml_document iam(Sender& sender, const std::string& endpoint, QueryParams fields) {
    // The version goes in front, so the caller's first field becomes fields[1]. That field has to
    // be Action, because its value is used as the operation name below.
    fields.insert(fields.begin(), {"Version", "2010-05-08"});
    const std::string form = form_encode(fields);
    const Body body = Body::from_view(form);
    const Origin origin = parse_origin(endpoint);
    Exchange ex{.operation = fields[1].second, .method = "POST", .origin = origin.origin, .host = origin.host_header};
    ex.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    // The exchange holds only a pointer, so the body and the form behind it must stay alive until
    // send returns.
    ex.body = &body;
    // The hash is part of what gets signed, so it has to be taken over the very bytes sent as the
    // body.
    ex.payload_hash = sha256_hex(form);
    const Reply reply = sender.send(ex);
    pugi::xml_document doc;
    // pugixml copies the buffer here, so the returned document stays valid after the reply is
    // gone. Looking up a node that is not there gives an empty value, not an error.
    doc.load_buffer(reply.body.data(), reply.body.size());
    return doc;
}

class S3ClientTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, and the order matters: the user comes before its key and
    // policy, the role before its policy, and the signature check is switched on last.
    static void SetUpTestSuite() {
        moto_ = new standin::s3::MotoServer();
        moto_->create_bucket(BUCKET);
        // These keys are made up and known to nobody. They work only because moto does not check
        // signatures yet.
        Sender setup({.region = "us-east-1", .service = "iam", .credentials = [] {
                          return AwsCredentials{"bootstrap", "bootstrap", ""};
                      }});
        const std::string allow_all =
            R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]})";
        iam(setup, moto_->endpoint(), {{"Action", "CreateUser"}, {"UserName", "qz-admin"}});
        const auto key = iam(setup, moto_->endpoint(), {{"Action", "CreateAccessKey"}, {"UserName", "qz-admin"}});
        const auto access = key.child("CreateAccessKeyResponse").child("CreateAccessKeyResult").child("AccessKey");
        // Kept for the whole suite. These are a user's lasting keys, so the session token stays
        // empty.
        admin_ = {access.child_value("AccessKeyId"), access.child_value("SecretAccessKey"), ""};
        // Once moto authenticates requests it also looks at permissions, so the user needs a
        // policy before the check is switched on.
        iam(setup, moto_->endpoint(),
            {{"Action", "PutUserPolicy"},
             {"UserName", "qz-admin"},
             {"PolicyName", "all"},
             {"PolicyDocument", allow_all}});
        // The trust policy says who may assume the role; what the role may then do comes from the
        // separate policy put on it next.
        iam(setup, moto_->endpoint(),
            {{"Action", "CreateRole"},
             {"RoleName", "qz-ingest"},
             {"AssumeRolePolicyDocument",
              R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {"AWS": "*"}, "Action": "sts:AssumeRole"}]})"}});
        iam(setup, moto_->endpoint(),
            {{"Action", "PutRolePolicy"},
             {"RoleName", "qz-ingest"},
             {"PolicyName", "all"},
             {"PolicyDocument", allow_all}});
        set_authentication(true);
    }
    // moto counts requests before it starts checking; a huge count turns the check off.
    static void set_authentication(bool on) {
        // The control request is plain and unsigned. The setting belongs to the server, not to a
        // client, so a test that turns the check off has to turn it on again for those that
        // follow.
        httplib::Client control("127.0.0.1", moto_->port());
        auto res = control.Post("/moto-api/reset-auth", on ? "0" : "1000000000", "text/plain");
        // On failure this returns from this function only; the caller carries on.
        ASSERT_TRUE(res && res->status == 200) << "moto did not change its authentication";
    }
    static void TearDownTestSuite() {
        delete moto_;
        moto_ = nullptr;
    }

    // The lambda holds its own copy of the credentials, so the client does not depend on the
    // caller's variable. The fixed random value keeps retries repeatable from run to run.
    static std::unique_ptr<CurlClient> client_for(AwsCredentials credentials, base::LogSink log = {}) {
        return std::make_unique<CurlClient>(ClientConfig{
            .region = "us-east-1",
            .credentials = [credentials] { return credentials; },
            .endpoint = moto_->endpoint(),
            .retry = {.max_retries = 2, .random = [] { return 0.0; }},
            .log = std::move(log),
        });
    }

    // One server and one bucket serve all the tests, so objects stay from one test to the next.
    // Tests that list keep to prefixes where they know what is stored.
    static inline standin::s3::MotoServer* moto_ = nullptr;
    static inline AwsCredentials admin_;
    test::TempDir dir_;
};

TEST_F(S3ClientTest, PutHeadGetAndList) {
    auto client = client_for(admin_);
    // The spaces and slashes make the key pass through URL encoding, both in the address and in
    // what is signed.
    const std::string key = "projects/p1/ocf/DAY01/A001 card/clip 01.mov";
    const std::string data = "frame data of a tiny clip";
    std::uint64_t metered = 0;
    const auto put = client->put_object(
        {.bucket = BUCKET, .key = key, .body = Body::from_string(data), .on_sent = [&](std::uint64_t n) {
             metered += n;
         }});
    EXPECT_FALSE(put.etag.empty());
    // The amounts reported while sending must add up to the body exactly, with nothing counted
    // twice.
    EXPECT_EQ(metered, data.size());
    // The checksum is worked out here from the data, so the client's own value is compared with an
    // independent call and not with itself.
    const std::string crc = crc32_base64(crc32_update(0, data));
    EXPECT_EQ(put.checksum_crc32, crc);

    const auto head = client->head_object({BUCKET, key});
    EXPECT_EQ(head.content_length, data.size());
    EXPECT_EQ(head.checksum_crc32, crc) << "the stored CRC32 is read back";
    EXPECT_EQ(head.etag, put.etag);

    EXPECT_EQ(client->get_object({.bucket = BUCKET, .key = key}).body, data);
    // Both ends of the range are included: bytes 6 to 9 of "frame data ..." are the four letters
    // of "data". The service then answers "bytes 6-9/25", with the full length after the slash.
    const auto ranged = client->get_object({.bucket = BUCKET, .key = key, .range = ByteRange{6, 9}});
    EXPECT_EQ(ranged.body, "data");
    EXPECT_EQ(ranged.content_range, fmt::format("bytes 6-9/{}", data.size()));

    std::string streamed;
    // With a sink the body arrives in pieces of any size, so they are appended before comparing.
    client->get_object({.bucket = BUCKET, .key = key, .sink = [&](std::string_view b) { streamed += b; }});
    EXPECT_EQ(streamed, data);
}

TEST_F(S3ClientTest, ListObjectsPages) {
    auto client = client_for(admin_);
    client->put_object({.bucket = BUCKET, .key = "listing A001 clip 01.mov", .body = Body::from_string("one")});
    client->put_object({.bucket = BUCKET, .key = "listing A001 clip 02.mov", .body = Body::from_string("two!")});
    // One key per page forces a second request. S3 lists keys in byte order, so clip 01 has to be
    // on the first page.
    const auto page1 = client->list_objects_v2({.bucket = BUCKET, .prefix = "listing A001 ", .max_keys = 1});
    ASSERT_EQ(page1.contents.size(), 1u);
    EXPECT_EQ(page1.contents[0].key, "listing A001 clip 01.mov");
    EXPECT_EQ(page1.contents[0].size, 3u);
    EXPECT_TRUE(page1.is_truncated);
    // The token from the first page is passed back unchanged, with the same prefix and page size,
    // to go on where that page ended.
    const auto page2 = client->list_objects_v2({.bucket = BUCKET,
                                                .prefix = "listing A001 ",
                                                .max_keys = 1,
                                                .continuation_token = page1.next_continuation_token});
    ASSERT_EQ(page2.contents.size(), 1u);
    EXPECT_EQ(page2.contents[0].key, "listing A001 clip 02.mov");
    EXPECT_EQ(page2.contents[0].size, 4u);
    EXPECT_FALSE(page2.is_truncated);
    // A prefix that matches nothing is an empty list, not an error.
    EXPECT_TRUE(client->list_objects_v2({.bucket = BUCKET, .prefix = "listing B"}).contents.empty());
}

// moto's own signature check mis-reads an encoded "/" in the query (botocore's requests fail
// there alike), so prefixes with folders are listed with its check off.
TEST_F(S3ClientTest, ListObjectsUnderFolderPrefixes) {
    auto client = client_for(admin_);
    const std::string key = "projects/p1/ocf/DAY01/A001 card/clip 01.mov";
    client->put_object({.bucket = BUCKET, .key = key, .body = Body::from_string("frame")});
    // This key begins with the whole of the other key, so both match it as a prefix. The shorter
    // one sorts first, which is why a listing limited to one key returns the exact match.
    client->put_object(
        {.bucket = BUCKET, .key = "projects/p1/ocf/DAY01/A001 card/clip 01.mov.xml", .body = Body::from_string("x")});
    set_authentication(false);
    const auto exact = client->list_objects_v2({.bucket = BUCKET, .prefix = key, .max_keys = 1});
    ASSERT_EQ(exact.contents.size(), 1u);
    EXPECT_EQ(exact.contents[0].key, key);
    EXPECT_EQ(exact.contents[0].size, 5u);
    // With a delimiter, keys are rolled up to the next "/" after the prefix, so both objects show
    // as the single folder DAY01/. Nothing outside DAY01 may be stored under this prefix before
    // this test; the one that writes to DAY02 comes later in the file.
    const auto folders = client->list_objects_v2({.bucket = BUCKET, .prefix = "projects/p1/ocf/", .delimiter = "/"});
    EXPECT_TRUE(folders.contents.empty());
    EXPECT_THAT(folders.common_prefixes, ::testing::ElementsAre("projects/p1/ocf/DAY01/"));
    set_authentication(true);
}

TEST_F(S3ClientTest, MultipartUploadFromFileRangesWithListPartsPaging) {
    auto client = client_for(admin_);
    // moto holds multipart parts to the 5 MiB minimum, except the last.
    const std::uint64_t part_size = 5 * 1024 * 1024;
    std::string content(part_size + 1000, '\0');
    // The letters repeat every 26 bytes and the part size leaves a remainder of 6 when divided by
    // 26, so the second part starts at "q" and not at "a". Reading it from offset 0 would
    // therefore give other bytes and another checksum.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7) % 26);
    const auto path = test::write_file(dir_ / "A001C002.mxf", content);
    const std::string key = "projects/p1/ocf/DAY01/A001/A001C002.mxf";

    // The content type is given when the upload is created and belongs to the finished object,
    // where the head request below reads it back.
    const auto upload =
        client->create_multipart_upload({.bucket = BUCKET, .key = key, .content_type = "application/mxf"});
    ASSERT_FALSE(upload.upload_id.empty());
    std::vector<CompletedPart> parts;
    for (int n = 1; n <= 2; ++n) {
        // Part numbers start at 1 but offsets at 0: part 1 is bytes 0 to 5242879, and part 2
        // starts at 5242880 and has the remaining 1000 bytes.
        const std::uint64_t offset = (n - 1) * part_size;
        const std::uint64_t length = std::min<std::uint64_t>(part_size, content.size() - offset);
        std::uint64_t metered = 0;
        const auto part = client->upload_part({.bucket = BUCKET,
                                               .key = key,
                                               .upload_id = upload.upload_id,
                                               .part_number = n,
                                               .body = Body::from_file(path, offset, length),
                                               .on_sent = [&](std::uint64_t b) { metered += b; }});
        EXPECT_EQ(metered, length);
        // The part was read from a range of the file, while this checksum comes from the same
        // slice in memory, so a wrong offset or length shows up here.
        EXPECT_EQ(part.checksum_crc32, crc32_base64(crc32_update(0, std::string_view(content).substr(offset, length))));
        // S3 wants the parts listed in ascending order with the ETag each upload returned, so they
        // are collected as the loop goes.
        parts.push_back({n, part.etag, part.checksum_crc32});
    }

    const auto first =
        client->list_parts({.bucket = BUCKET, .key = key, .upload_id = upload.upload_id, .max_parts = 1});
    ASSERT_EQ(first.parts.size(), 1u);
    EXPECT_TRUE(first.is_truncated);
    EXPECT_EQ(first.parts[0].part_number, 1);
    EXPECT_EQ(first.parts[0].etag, parts[0].etag);
    EXPECT_EQ(first.parts[0].size, part_size);
    // The marker is the last part number already seen, so this page begins with the part after it.
    const auto second = client->list_parts({.bucket = BUCKET,
                                            .key = key,
                                            .upload_id = upload.upload_id,
                                            .part_number_marker = first.next_part_number_marker,
                                            .max_parts = 1});
    ASSERT_EQ(second.parts.size(), 1u);
    EXPECT_EQ(second.parts[0].part_number, 2);
    EXPECT_EQ(second.parts[0].size, 1000u);
    EXPECT_FALSE(second.is_truncated);

    const auto done = client->complete_multipart_upload(
        {.bucket = BUCKET, .key = key, .upload_id = upload.upload_id, .parts = parts});
    EXPECT_FALSE(done.etag.empty());
    const auto head = client->head_object({BUCKET, key});
    EXPECT_EQ(head.content_length, content.size());
    EXPECT_EQ(head.content_type, "application/mxf");
    // The range straddles the seam between the parts, three bytes on each side. As the end is
    // included, that makes 6 bytes, and they match only if the parts were joined in order.
    EXPECT_EQ(client->get_object({.bucket = BUCKET, .key = key, .range = ByteRange{part_size - 3, part_size + 2}}).body,
              content.substr(part_size - 3, 6));
}

TEST_F(S3ClientTest, DeleteObjectsPendingUploadsAndVersioning) {
    auto client = client_for(admin_);
    for (const char* key : {"purge a.mov", "purge b card.mov"})
        client->put_object({.bucket = BUCKET, .key = key, .body = Body::from_string("x")});
    // Both keys go in one request. Failures for single keys would come back in the errors list and
    // not as an exception, so that list has to be checked.
    const auto gone = client->delete_objects({.bucket = BUCKET, .objects = {{"purge a.mov"}, {"purge b card.mov"}}});
    EXPECT_TRUE(gone.errors.empty());
    EXPECT_TRUE(client->list_objects_v2({.bucket = BUCKET, .prefix = "purge "}).contents.empty());

    // Three unfinished uploads read one page at a time.
    std::vector<std::string> ids;
    for (const char* key : {"pending 1.mov", "pending 2.mov", "pending 3.mov"})
        ids.push_back(client->create_multipart_upload({.bucket = BUCKET, .key = key}).upload_id);
    std::vector<std::string> seen;
    ListMultipartUploadsRequest request{.bucket = BUCKET, .prefix = "pending ", .max_uploads = 1};
    // Three pages are enough; the limit of five makes a listing that never ends fail the
    // comparison instead of hanging the test.
    for (int page = 0; page < 5; ++page) {
        const auto got = client->list_multipart_uploads(request);
        for (const auto& u : got.uploads) seen.push_back(u.key + "|" + u.upload_id);
        if (!got.is_truncated) break;
        // Both markers are needed, because one key may have several unfinished uploads and the key
        // alone would not say where to go on.
        request.key_marker = got.next_key_marker;
        request.upload_id_marker = got.next_upload_id_marker;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"pending 1.mov|" + ids[0], "pending 2.mov|" + ids[1],
                                              "pending 3.mov|" + ids[2]}));
    // Removing the middle upload must leave the other two. They remain in the bucket, but as
    // unfinished uploads they do not appear in object listings.
    client->abort_multipart_upload({.bucket = BUCKET, .key = "pending 2.mov", .upload_id = ids[1]});
    EXPECT_EQ(client->list_multipart_uploads({.bucket = BUCKET, .prefix = "pending "}).uploads.size(), 2u);

    // S3 reports no status at all for a bucket whose versioning was never set, which is read as an
    // empty string.
    EXPECT_EQ(client->get_bucket_versioning({BUCKET}).status, "");
}

TEST_F(S3ClientTest, ConditionalDeletesAndDeleteMarkers) {
    // moto's signature check refuses a quoted If-Match (the ETag as the service gives it) that its
    // own condition reads well; the condition is what is tested here.
    set_authentication(false);
    // Switches the check back on whenever the test is left, also when FAIL returns early, so the
    // tests after this one still run against an authenticating server.
    struct Again {
        ~Again() { set_authentication(true); }
    } again;
    auto client = client_for(admin_);
    const std::string key = "conditional/clip 01.mov";
    // This ETag is out of date as soon as the next line replaces the object, and so serves as the
    // stale condition.
    const auto first = client->put_object({.bucket = BUCKET, .key = key, .body = Body::from_string("take one")});
    client->put_object({.bucket = BUCKET, .key = key, .body = Body::from_string("take two")});
    // The object is no longer the one of that ETag: the service keeps it.
    try {
        client->delete_object({.bucket = BUCKET, .key = key, .if_match = first.etag});
        FAIL() << "a replaced object was deleted";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.status(), 412);
        EXPECT_EQ(e.code(), "PreconditionFailed");
    }
    EXPECT_EQ(client->get_object({.bucket = BUCKET, .key = key}).body, "take two");
    const auto head = client->head_object({BUCKET, key});
    // With the current ETag the delete goes through. The bucket is not versioned, so the object is
    // really gone and no delete marker is made.
    EXPECT_FALSE(client->delete_object({.bucket = BUCKET, .key = key, .if_match = head.etag}).delete_marker);
    EXPECT_TRUE(client->list_objects_v2({.bucket = BUCKET, .prefix = "conditional/"}).contents.empty());
    // A condition on a missing key cannot hold, so this is a 404, whereas S3 answers a plain
    // delete of a missing key with success.
    try {
        client->delete_object({.bucket = BUCKET, .key = key, .if_match = head.etag});
        FAIL() << "a key already gone was deleted on condition";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.status(), 404);
    }

    // A versioned bucket only hides what it is asked to delete: both calls say so.
    moto_->create_bucket("qz-versions");
    // Versioning is set on a bucket of its own; on the shared one it would change what deletes
    // mean for every other test.
    moto_->set_versioning("qz-versions", "Enabled");
    for (const char* k : {"a.mov", "b.mov", "c.mov"})
        client->put_object({.bucket = "qz-versions", .key = k, .body = Body::from_string("x")});
    const auto one = client->delete_object({.bucket = "qz-versions", .key = "a.mov"});
    EXPECT_TRUE(one.delete_marker);
    EXPECT_FALSE(one.version_id.empty());
    // Quiet mode would report only the failures, so it is turned off to get the deleted keys and
    // their markers listed.
    const auto batch = client->delete_objects(
        {.bucket = "qz-versions", .objects = {{"b.mov"}, {"c.mov", "\"0123\""}}, .quiet = false});
    EXPECT_EQ(batch.deleted, (std::vector<std::string>{"b.mov", "c.mov"}));  // moto ignores the ETag
    EXPECT_EQ(batch.delete_markers, (std::vector<std::string>{"b.mov", "c.mov"}));
}

TEST_F(S3ClientTest, ErrorAnswersCarryCodeMessageAndStatus) {
    auto client = client_for(admin_);
    try {
        client->list_parts({.bucket = BUCKET, .key = "projects/p1/none.mxf", .upload_id = "no-such-upload"});
        FAIL() << "listing the parts of an unknown upload succeeded";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.code(), "NoSuchUpload");
        EXPECT_EQ(e.status(), 404);
        // The text is put together from code, message and status; the message itself is the
        // server's and is not fixed here.
        EXPECT_EQ(std::string(e.what()), fmt::format("NoSuchUpload: {} (HTTP 404)", e.message()));
    }
    try {
        client->head_object({BUCKET, "projects/p1/missing.mov"});
        FAIL() << "a missing object has a head";
    } catch (const ServiceError& e) {
        // The answer to a HEAD request has no body, so there is no error code to read and the HTTP
        // status takes its place. The GET of the same key below does carry one.
        EXPECT_EQ(e.code(), "404");
        EXPECT_EQ(std::string(e.what()), "404: Not Found (HTTP 404)");
    }
    try {
        client->get_object({.bucket = BUCKET, .key = "projects/p1/missing.mov"});
        FAIL() << "a missing object was read";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.code(), "NoSuchKey");
        EXPECT_EQ(e.status(), 404);
    }
}

TEST_F(S3ClientTest, WrongSecretIsRefusedWithoutShowingIt) {
    // A copy, so the shared administrator keys stay intact for the other tests.
    AwsCredentials wrong = admin_;
    wrong.secret_access_key = "wrong-secret-that-must-not-show";
    test::CapturedLog log;
    auto client = client_for(wrong, log.sink());
    try {
        client->put_object({.bucket = BUCKET, .key = "projects/p1/x", .body = Body::from_string("x")});
        FAIL() << "a wrong secret was accepted";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.code(), "SignatureDoesNotMatch");
        EXPECT_EQ(e.status(), 403);
        EXPECT_THAT(e.what(), Not(HasSubstr(wrong.secret_access_key)));
        // S3 may send back the text it expected to be signed, which begins with this word, so the
        // message must not pass that on.
        EXPECT_THAT(e.what(), Not(HasSubstr("AWS4-HMAC-SHA256")));
    }
    // The client is allowed two retries and logs to this sink, so an empty log shows that it gave
    // up at the first answer.
    EXPECT_TRUE(log.lines().empty()) << "a refusal is not retried";
}

TEST_F(S3ClientTest, AssumedRoleCredentialsNeedTheirSessionToken) {
    StsClient sts({.region = "us-east-1",
                   .credentials = [] { return admin_; },
                   .endpoint = moto_->endpoint(),
                   .retry = {.max_retries = 1, .random = [] { return 0.0; }}});
    // A session policy can only narrow what the role allows. It covers uploads under DAY02, which
    // is where both puts below write.
    const std::string policy =
        R"({"Version": "2012-10-17", "Statement": [{"Sid": "UploadWithinPrefix", "Effect": "Allow", "Action": ["s3:PutObject"], "Resource": "arn:aws:s3:::qz-ingest/projects/p1/ocf/DAY02/*"}]})";
    const auto assumed = sts.assume_role(
        {.role_arn = ROLE_ARN, .role_session_name = "qz-DAY02", .policy = policy, .duration_seconds = 3600});
    EXPECT_FALSE(assumed.credentials.access_key_id.empty());
    EXPECT_FALSE(assumed.credentials.session_token.empty());
    EXPECT_GT(assumed.expiration.instant, base::system_clock().now());
    // The ARN of an assumed role ends in the role's name and the session's name, joined by a
    // slash.
    EXPECT_THAT(assumed.assumed_role_arn, HasSubstr("qz-ingest/qz-DAY02"));

    auto with_token = client_for(assumed.credentials);
    EXPECT_NO_THROW(with_token->put_object(
        {.bucket = BUCKET, .key = "projects/p1/ocf/DAY02/A001/clip.mov", .body = Body::from_string("clip")}));

    AwsCredentials without = assumed.credentials;
    // Key id and secret stay right, so the missing token is the only reason left for a refusal.
    without.session_token.clear();
    auto no_token = client_for(without);
    try {
        no_token->put_object(
            {.bucket = BUCKET, .key = "projects/p1/ocf/DAY02/A001/clip2.mov", .body = Body::from_string("c")});
        FAIL() << "temporary keys without their session token were accepted";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.status(), 403);
        EXPECT_EQ(e.code(), "InvalidAccessKeyId");
    }

    // These keys were never issued, so the refusal comes from STS itself. Its message must give
    // the status without repeating the secret.
    StsClient refused({.region = "us-east-1",
                       .credentials =
                           [] {
                               return AwsCredentials{"AKIDUNKNOWN", "nope-secret", ""};
                           },
                       .endpoint = moto_->endpoint()});
    try {
        refused.assume_role({.role_arn = ROLE_ARN, .role_session_name = "qz-DAY02"});
        FAIL() << "unknown keys assumed a role";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.status(), 403);
        EXPECT_THAT(e.what(), HasSubstr("(HTTP 403)"));
        EXPECT_THAT(e.what(), Not(HasSubstr("nope-secret")));
    }
}

TEST_F(S3ClientTest, EveryRequestIsSignedWithTheCredentialsOfThatMoment) {
    StsClient sts({.region = "us-east-1", .credentials = [] { return admin_; }, .endpoint = moto_->endpoint()});
    const auto one = sts.assume_role({.role_arn = ROLE_ARN, .role_session_name = "qz-first"}).credentials;
    const auto two = sts.assume_role({.role_arn = ROLE_ARN, .role_session_name = "qz-second"}).credentials;
    // Atomic, so the count stays right whichever thread the client asks for credentials from.
    std::atomic<int> calls{0};
    std::mutex mutex;
    AwsCredentials current = one;
    // The callback refers to the local variables above. They are declared before the client and so
    // outlive it.
    CurlClient client({.region = "us-east-1",
                       .credentials =
                           [&] {
                               ++calls;
                               std::lock_guard lock(mutex);
                               return current;
                           },
                       .endpoint = moto_->endpoint()});
    client.put_object({.bucket = BUCKET, .key = "projects/p1/renew/a", .body = Body::from_string("a")});
    {
        std::lock_guard lock(mutex);
        // The client is not told of the change; it has to pick up the new keys by asking again for
        // its next request.
        current = two;
    }
    client.put_object({.bucket = BUCKET, .key = "projects/p1/renew/b", .body = Body::from_string("b")});
    {
        std::lock_guard lock(mutex);
        current = AwsCredentials{"AKIDREVOKED", "revoked", "revoked-token"};
    }
    // The object exists, so only the unknown keys can make this fail. It also shows that the
    // client does not go on using the earlier, working keys.
    EXPECT_THROW(client.head_object({BUCKET, "projects/p1/renew/a"}), ServiceError);
    // One call for each of the three requests: the keys are not kept between requests, and the
    // refused one was not tried again.
    EXPECT_EQ(calls.load(), 3);
}

}  // namespace
}  // namespace qz::s3
