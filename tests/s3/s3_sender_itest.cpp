// What moto cannot produce, against a scripted S3-like server on loopback: failures then
// success, a 200 answer holding an error, a refused checksum, broken connections; and what the
// client puts on the wire (content types, signed headers, keys as they are).

#include "qz_uploader/s3/curl_client.hpp"

#include "standins/s3/moto.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <deque>
#include <mutex>
#include <thread>

namespace qz::s3 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// One scripted answer. Tests fill it both by position, as in {200, "", {{"ETag", ...}}}, and by
// name, so the order of the fields is part of its use: status, body, headers, content type,
// cut_after. If both step and cut_after are set, ScriptedS3::answer follows step and ignores
// cut_after.
struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "application/xml";
    //! Declared body length larger than the body: the connection breaks off mid-answer.
    std::size_t cut_after = 0;
    //! A peer that drips: the body goes out `step` bytes at a time with `pause` between (the
    //! peer's own pace, which the client must not wait out).
    std::size_t step = 0;
    std::chrono::milliseconds pause{0};
};

// A copy of one request as the server received it, held by value because the httplib request does
// not outlive its handler.
struct Seen {
    std::string method;
    std::string target;  // as sent, not decoded
    httplib::Headers headers;
    std::string body;
    // The name is matched without regard to case, as httplib::Headers compares its keys that way.
    // A missing header gives "", the same as an empty one, so a test that expects "" cannot tell
    // the two apart.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// Builds the XML error document of S3 with the default content type application/xml. Code and
// message go in unescaped, so callers must pass text without "<" or "&", or the document stops
// being well-formed.
Answer error(int status, std::string code, std::string message) {
    return {status, fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>{}</Code><Message>{}</Message>"
                                "<RequestId>R1</RequestId></Error>",
                                code, message)};
}

// Answers requests from a queue of scripted answers (a default when empty), recording them.
// With check_crc, a PUT whose x-amz-checksum-crc32 does not match its body is refused the way
// S3 refuses it.
class ScriptedS3 {
public:
    // Returns once the server is accepting requests, so a test may send at once. The port is bound
    // here and not on the thread, which is why endpoint() is valid as soon as the constructor
    // ends.
    explicit ScriptedS3(bool check_crc = false) : check_crc_(check_crc) {
        const auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
        // httplib routes HEAD requests to the GET handlers, so this line also covers head_object.
        server_.Get(".*", handler);
        server_.Put(".*", handler);
        server_.Post(".*", handler);
        server_.Delete(".*", handler);
        server_.Options(".*", handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // The thread's lambda takes no stop token, so the join done by std::jthread cannot end
    // listen_after_bind() by itself; stop() does that.
    ~ScriptedS3() { server_.stop(); }
    std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }
    // Answers are used in the order in which they were scripted, one for each request that
    // arrives. Each retry therefore takes the next answer, and a test must script as many as it
    // expects attempts, unless the default answer is what it wants at the end.
    void script(Answer a) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(a));
    }
    // Returns a copy taken under the lock, so a test can go on reading it while later requests are
    // being recorded.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // Runs on a thread of the server for each request: records it, takes the next scripted answer,
    // lets the checksum check overrule that answer, and then writes it out whole, dripping or cut
    // short.
    void answer(const httplib::Request& req, httplib::Response& res) {
        Answer a;
        {
            std::lock_guard lock(mutex_);
            // Recorded before any answer is chosen, so requests that are refused or broken off
            // count as attempts too.
            seen_.push_back({req.method, req.target, req.headers, req.body});
            if (!queue_.empty()) {
                a = std::move(queue_.front());
                queue_.pop_front();
            } else {
                // The default is a plain success with an ETag, which an upload needs in order to
                // be accepted. Tests that script just the failure rely on it for the attempt that
                // follows.
                a.headers = {{"ETag", "\"etag-ok\""}};
            }
        }
        // The checksum is worked out from the bytes received, with zlib and not with the client's
        // own crc32_update, so a mistake in the client's checksum would show. A match is echoed in
        // the answer as S3 does, and a mismatch replaces the scripted answer altogether.
        if (check_crc_ && req.method == "PUT" && req.has_header("x-amz-checksum-crc32")) {
            const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(req.body.data()), req.body.size());
            if (crc32_base64(static_cast<std::uint32_t>(crc)) != req.get_header_value("x-amz-checksum-crc32"))
                a = error(400, "BadDigest", "The CRC32 you specified did not match the calculated checksum.");
            else
                a.headers.emplace_back("x-amz-checksum-crc32", req.get_header_value("x-amz-checksum-crc32"));
        }
        res.status = a.status;
        for (const auto& [k, v] : a.headers) res.set_header(k, v);
        if (a.step > 0) {
            // The provider runs after this function has returned and `a` is gone, so the lambda
            // must own copies of the body, step and pause.
            const std::string body = a.body;
            const std::size_t step = a.step;
            const auto pause = a.pause;
            // The full body size is declared as the length, and httplib calls the provider again
            // with a growing offset until that many bytes have gone out.
            res.set_content_provider(body.size(), a.content_type,
                                     [body, step, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(pause);
                                         // The last piece may be shorter than step, and min keeps
                                         // the write inside the body. With 104 bytes and a step of
                                         // 100, the second call writes 4.
                                         return sink.write(body.data() + offset, std::min(step, body.size() - offset));
                                     });
        } else if (a.cut_after > 0) {
            const std::string body = a.body;
            const std::size_t cut = a.cut_after;
            res.set_content_provider(body.size(), a.content_type,
                                     [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // The first call, at offset 0, writes the first `cut`
                                         // bytes. The second comes with offset == cut and returns
                                         // false, which ends the connection while the declared
                                         // length is still unmet. For a body of 1000 and a cut of
                                         // 100, the client gets 100 bytes and misses 900.
                                         if (offset >= cut) return false;  // breaks the connection off
                                         sink.write(body.data(), cut);
                                         return true;
                                     });
        } else if (req.method != "HEAD") {
            // A HEAD answer carries no body, so its headers come from the script alone, such as
            // the Content-Length of 3 in WhatGoesOnTheWire.
            res.set_content(a.body, a.content_type);
        }
    }

    bool check_crc_;
    httplib::Server server_;
    int port_ = 0;
    std::jthread thread_;
    // Guards queue_ and seen_, which the test's thread and the server's handlers both use. It is
    // mutable so that seen() can lock it while const.
    mutable std::mutex mutex_;
    std::deque<Answer> queue_;
    std::vector<Seen> seen_;
};

// The fixture is made anew for each test but not for each row of a table inside a test. Log lines
// and sleeps therefore pile up over the rows, and a test that counts them per row must take a
// difference.
class S3SenderTest : public ::testing::Test {
protected:
    // The fixed random of 0.5 makes each backoff exactly half its full length, so 0.5 s before the
    // first retry, and tests can compare sleeps and log texts word for word. The client is handed
    // the addresses of clock_ and sleeper_, so it must not outlive the fixture.
    CurlClient client(ScriptedS3& server, int max_retries = 3,
                      AwsCredentials creds = {"AKIDTEST", "secret-key-XYZ", ""}) {
        return CurlClient({.region = "us-east-1",
                           .credentials = [creds] { return creds; },
                           .endpoint = server.endpoint(),
                           .retry = {.max_retries = max_retries, .random = [] { return 0.5; }},
                           .clock = &clock_,
                           .sleeper = &sleeper_,
                           .log = log_.sink()});
    }
    // The rate limiter paces by this clock, which the sleeper moves.
    test::FakeClock clock_;
    test::FakeSleeper sleeper_{&clock_};
    test::CapturedLog log_;
    test::TempDir dir_;
};

TEST_F(S3SenderTest, RetriesSendTheSameBodyAgain) {
    ScriptedS3 server;
    server.script(error(500, "InternalError", "We encountered an internal error. Please try again."));
    server.script({200, "", {{"ETag", "\"e1\""}}});
    const std::string data(300000, 'q');
    // The body is a slice that starts at byte 4 of the file. The text around it shows up in the
    // comparison if a retry goes back to the start of the file instead of the start of the slice,
    // or reads past its end.
    const auto path = test::write_file(dir_ / "clip.mov", "head" + data + "tail");
    auto c = client(server);
    std::uint64_t metered = 0;
    const auto put = c.put_object({.bucket = "qz-ingest",
                                   .key = "day/clip.mov",
                                   .body = Body::from_file(path, 4, data.size()),
                                   .on_sent = [&](std::uint64_t n) { metered += n; }});
    EXPECT_EQ(put.etag, "\"e1\"");
    const auto seen = server.seen();
    // ASSERT and not EXPECT, since the lines below index into seen.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, data);
    EXPECT_EQ(seen[1].body, data);
    EXPECT_EQ(seen[0].header("x-amz-checksum-crc32"), seen[1].header("x-amz-checksum-crc32"));
    EXPECT_NE(seen[0].header("Authorization"), "") << "each attempt is signed";
    // Two attempts of 300000 bytes each make 600000: the bytes of the failed attempt are not taken
    // back.
    EXPECT_EQ(metered, 2 * data.size()) << "the hook sees the bytes of every attempt";
    // The first retry has a full backoff of 1 s, and the fixed random of 0.5 halves it.
    EXPECT_THAT(sleeper_.sleeps(), ::testing::ElementsAre(500ms));
    EXPECT_THAT(log_.lines(), ::testing::ElementsAre(
                                  "S3 PutObject: InternalError: We encountered an internal error. Please try again. "
                                  "(HTTP 500); retry 1 of 3 in 0.50 s"));
}

// Each row gives the answers that the server plays and the error text and number of attempts
// wanted. client() allows three retries, so a failure that lasts is seen four times.
TEST_F(S3SenderTest, RetryTable) {
    // The page holds the secret key on purpose: if any of the body reached the error text or the
    // log, the checks at the end of the loop would find it.
    const std::string html = "<html><body><h1>502 Bad Gateway</h1>secret-key-XYZ</body></html>";
    struct Row {
        std::string name;
        std::vector<Answer> answers;
        std::string want_error;  // empty: success
        size_t want_attempts;
    };
    // Rows that end in success script just the failure, and the second attempt then draws the
    // server's default answer. The row that gives up has four different messages, which shows that
    // the error reported is that of the last attempt, "d". Where the body is no S3 error document,
    // the HTTP status stands in for the code.
    const std::vector<Row> rows = {
        {"500 then success", {error(500, "InternalError", "Try again.")}, "", 2},
        {"503 SlowDown then success", {error(503, "SlowDown", "Please reduce your request rate.")}, "", 2},
        {"429 then success", {{429, ""}}, "", 2},
        {"RequestTimeout then success", {error(400, "RequestTimeout", "Your socket connection timed out.")}, "", 2},
        {"access denied is final",
         {error(403, "AccessDenied", "Access Denied")},
         "AccessDenied: Access Denied (HTTP 403)",
         1},
        {"permanent redirect is final, not followed",
         {{301,
           "<Error><Code>PermanentRedirect</Code><Message>Use the right endpoint.</Message></Error>",
           {{"Location", "http://elsewhere.example/"}}}},
         "PermanentRedirect: Use the right endpoint. (HTTP 301)",
         1},
        {"always 500 gives up after the retries",
         {error(500, "InternalError", "a"), error(500, "InternalError", "b"), error(500, "InternalError", "c"),
          error(500, "InternalError", "d")},
         "InternalError: d (HTTP 500)",
         4},
        {"HTML body is not shown",
         {{502, html, {}, "text/html"},
          {502, html, {}, "text/html"},
          {502, html, {}, "text/html"},
          {502, html, {}, "text/html"}},
         "502: Bad Gateway (HTTP 502)",
         4},
        {"secrets in a message are blanked",
         {error(400, "InvalidArgument", "bad header with secret-key-XYZ inside")},
         "InvalidArgument: bad header with [redacted] inside (HTTP 400)",
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new server for each row starts with an empty script and an empty record, so seen()
        // counts the attempts of this row alone.
        ScriptedS3 server;
        for (const auto& a : row.answers) server.script(a);
        auto c = client(server);
        // Stays empty when put_object returns normally, which is how want_error writes success.
        std::string got;
        try {
            c.put_object({.bucket = "qz-ingest", .key = "day/a", .body = Body::from_string("abc")});
        } catch (const ServiceError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, row.want_error);
        EXPECT_EQ(server.seen().size(), row.want_attempts);
        EXPECT_THAT(got, Not(HasSubstr("secret-key-XYZ")));
        // log_ belongs to the fixture, so this also reads the lines of earlier rows again.
        for (const auto& line : log_.lines()) EXPECT_THAT(line, Not(HasSubstr("secret-key-XYZ")));
    }
}

// S3 can begin a 200 answer to CompleteMultipartUpload before the work is done and then report a
// failure in the body. Going by the status alone would take a file for stored when it is not, so
// the client has to read the body first.
TEST_F(S3SenderTest, CompleteAnswered200WithAnErrorIsAnError) {
    const Answer error_in_200{200,
                              "<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code>"
                              "<Message>We encountered an internal error. Please try again.</Message></Error>"};
    const Answer done{200,
                      "<CompleteMultipartUploadResult><Location>http://x/b/k</Location><Bucket>b</Bucket>"
                      "<Key>k</Key><ETag>\"abc-2\"</ETag><ChecksumCRC32>AAAAAA==-2</ChecksumCRC32>"
                      "</CompleteMultipartUploadResult>"};
    // Part 2 has no checksum on purpose, to show how the request is written when one is missing.
    const CompleteMultipartUploadRequest request{.bucket = "qz-ingest",
                                                 .key = "day/k",
                                                 .upload_id = "u-1",
                                                 .parts = {{1, "\"p1\"", "AAAAAQ=="}, {2, "\"p2\"", ""}}};
    {
        ScriptedS3 server;
        server.script(error_in_200);
        server.script(done);
        auto c = client(server);
        const auto result = c.complete_multipart_upload(request);
        EXPECT_EQ(result.etag, "\"abc-2\"");
        EXPECT_EQ(result.checksum_crc32, "AAAAAA==-2");
        const auto seen = server.seen();
        ASSERT_EQ(seen.size(), 2u) << "retried like a 500";
        EXPECT_EQ(seen[0].target, "/qz-ingest/day/k?uploadId=u-1");
        EXPECT_EQ(seen[0].header("Content-Type"), "application/xml");
        EXPECT_EQ(seen[0].header("x-amz-checksum-crc32"), "") << "no object checksum claimed for the XML";
        // The whole XML is compared as text, so the order of the elements counts. Part 2 leaves
        // out the ChecksumCRC32 element rather than sending an empty one.
        EXPECT_EQ(seen[0].body,
                  "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                  "<Part><ChecksumCRC32>AAAAAQ==</ChecksumCRC32><ETag>\"p1\"</ETag><PartNumber>1</PartNumber></Part>"
                  "<Part><ETag>\"p2\"</ETag><PartNumber>2</PartNumber></Part></CompleteMultipartUpload>");
    }
    {
        ScriptedS3 server;
        for (int i = 0; i < 3; ++i) server.script(error_in_200);
        // Two retries make three attempts, one for each answer scripted above. With fewer answers
        // the last attempt would draw the server's default answer instead of the error.
        auto c = client(server, 2);
        try {
            c.complete_multipart_upload(request);
            FAIL() << "an error inside a 200 passed as a completed upload";
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.code(), "InternalError");
            // The error keeps the real HTTP status although it is handled like a server failure;
            // what tells it from a success is its code.
            EXPECT_EQ(e.status(), 200);
            EXPECT_STREQ(e.what(), "InternalError: We encountered an internal error. Please try again. (HTTP 200)");
        }
        EXPECT_EQ(server.seen().size(), 3u);
    }
}

TEST_F(S3SenderTest, AWrongChecksumIsRefused) {
    ScriptedS3 server(/*check_crc=*/true);
    auto c = client(server);
    const auto ok = c.put_object({.bucket = "qz-ingest", .key = "day/a", .body = Body::from_string("frame data")});
    // The server returns the checksum header just when it matches the body, so an equal value here
    // means that the client sent the right sum and read the answer's header back.
    EXPECT_EQ(ok.checksum_crc32, crc32_base64(crc32_update(0, "frame data")));
    const auto part = c.upload_part({.bucket = "qz-ingest",
                                     .key = "day/a",
                                     .upload_id = "u",
                                     .part_number = 3,
                                     .body = Body::from_view("part three")});
    EXPECT_EQ(part.checksum_crc32, crc32_base64(crc32_update(0, "part three")));
    try {
        // with_crc32 fixes the checksum beforehand, so the client sends 0xdeadbeef with a body
        // that has another sum. This stands for data that changed after it was hashed.
        c.put_object(
            {.bucket = "qz-ingest", .key = "day/b", .body = Body::from_string("frame data").with_crc32(0xdeadbeef)});
        FAIL() << "a wrong checksum was accepted";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.code(), "BadDigest");
        EXPECT_EQ(e.status(), 400);
    }
    // Two accepted uploads and one refused. The server would refuse each repeat as well, so with
    // retries the count would be 6.
    EXPECT_EQ(server.seen().size(), 3u) << "a refused checksum is not retried";
}

// Makes eight different calls and then compares the raw targets and headers. The signature covers
// the path and query as encoded, so any difference between the signed and the sent form would make
// S3 refuse the request.
TEST_F(S3SenderTest, WhatGoesOnTheWire) {
    ScriptedS3 server;
    // Each odd piece of the key tests one rule: "+" becomes %2B, a space %20 and not "+", "ñ" its
    // two UTF-8 bytes %C3%B1, and the "%" of "%01" becomes %25, so that text that looks encoded is
    // not taken as such. Slashes stay, and "/../" must not be folded away, as URL handling
    // commonly does, because in S3 it is part of the name.
    const std::string key = "projects/p1/ocf/DAY01/A+B card/../Escena ñ/clip%01.mov";
    const std::string path = "/qz-ingest/projects/p1/ocf/DAY01/A%2BB%20card/../Escena%20%C3%B1/clip%2501.mov";
    // With no retries each call makes one attempt, which keeps seen[i] in step with targets[i] and
    // types[i]. The third credential is a session token, which must then go out with each request.
    auto c = client(server, 0, {"ASIATEMP", "secret-key-XYZ", "session-token-T"});
    server.script({200, "", {{"ETag", "\"e\""}}});
    c.put_object(
        {.bucket = "qz-ingest", .key = key, .body = Body::from_string("x"), .content_type = "video/quicktime"});
    // The upload id holds "/", "+" and "=", which must come back unchanged from the XML and be
    // encoded in the queries that follow.
    server.script({200, "<InitiateMultipartUploadResult><UploadId>up/1+2=</UploadId></InitiateMultipartUploadResult>"});
    const auto id =
        c.create_multipart_upload({.bucket = "qz-ingest", .key = key, .content_type = "application/mxf"}).upload_id;
    EXPECT_EQ(id, "up/1+2=");
    server.script({200, "", {{"ETag", "\"p\""}}});
    c.upload_part(
        {.bucket = "qz-ingest", .key = key, .upload_id = id, .part_number = 2, .body = Body::from_string("y")});
    server.script({200, "<ListPartsResult><IsTruncated>false</IsTruncated></ListPartsResult>"});
    c.list_parts({.bucket = "qz-ingest", .key = key, .upload_id = id, .part_number_marker = 1000});
    server.script({200, "<CompleteMultipartUploadResult><ETag>\"c\"</ETag></CompleteMultipartUploadResult>"});
    c.complete_multipart_upload({.bucket = "qz-ingest", .key = key, .upload_id = id, .parts = {{2, "\"p\"", ""}}});
    server.script({200, "<ListBucketResult><KeyCount>0</KeyCount></ListBucketResult>"});
    c.list_objects_v2({.bucket = "qz-ingest", .prefix = "projects/p1/ocf/DAY01/A+B card/", .max_keys = 1});
    server.script({200, "abc"});
    c.get_object({.bucket = "qz-ingest", .key = key, .range = ByteRange{0, 2}});
    server.script({200, "", {{"Content-Length", "3"}}});
    c.head_object({"qz-ingest", key});

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 8u);
    // In the order of the calls above. The text is compared as it is, so the order of the query
    // parameters counts too. The max-parts=1000 of the fourth target was not set in its request
    // and is the default.
    const std::vector<std::string> targets = {
        path,
        path + "?uploads",
        path + "?partNumber=2&uploadId=up%2F1%2B2%3D",
        path + "?uploadId=up%2F1%2B2%3D&part-number-marker=1000&max-parts=1000",
        path + "?uploadId=up%2F1%2B2%3D",
        "/qz-ingest?list-type=2&max-keys=1&encoding-type=url&prefix=projects%2Fp1%2Focf%2FDAY01%2FA%2BB%20card%2F",
        path,
        path,
    };
    // Just the first two calls pass a type of their own. Completing an upload sends XML, and the
    // other calls send application/octet-stream, even those without a body, because Content-Type
    // is among the signed headers checked below.
    const std::vector<std::string> types = {
        "video/quicktime", "application/mxf",          "application/octet-stream", "application/octet-stream",
        "application/xml", "application/octet-stream", "application/octet-stream", "application/octet-stream"};
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(seen[i].method + " " + seen[i].target);
        EXPECT_EQ(seen[i].target, targets[i]) << "the key is sent exactly as signed";
        EXPECT_EQ(seen[i].header("Content-Type"), types[i]);
        EXPECT_EQ(seen[i].header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
        EXPECT_EQ(seen[i].header("x-amz-security-token"), "session-token-T");
        EXPECT_EQ(seen[i].header("Host"), server.endpoint().substr(7));
        const auto auth = seen[i].header("Authorization");
        EXPECT_THAT(auth, HasSubstr("Credential=ASIATEMP/"));
        EXPECT_THAT(auth, HasSubstr("/us-east-1/s3/aws4_request"));
        // Signature version 4 wants the signed headers in alphabetical order. These three checks
        // pin the start, a middle pair and the end of the list, and leave room for headers that
        // just some calls have, such as range or a checksum.
        EXPECT_THAT(auth, HasSubstr("SignedHeaders=content-type;host;"));
        EXPECT_THAT(auth, HasSubstr(";x-amz-content-sha256;x-amz-date;"));
        EXPECT_THAT(auth, HasSubstr("x-amz-security-token, Signature="));
        EXPECT_THAT(auth, Not(HasSubstr("secret-key-XYZ")));
        EXPECT_EQ(seen[i].header("x-amz-server-side-encryption"), "") << "the bucket encrypts by default";
    }
    EXPECT_EQ(seen[0].header("x-amz-checksum-crc32"), crc32_base64(crc32_update(0, "x")));
    EXPECT_EQ(seen[1].header("x-amz-checksum-algorithm"), "CRC32");
    EXPECT_EQ(seen[2].header("x-amz-checksum-crc32"), crc32_base64(crc32_update(0, "y")));
    // Both ends of the range are included, so {0, 2} asks for three bytes, the length of the
    // scripted "abc".
    EXPECT_EQ(seen[6].header("Range"), "bytes=0-2");
    EXPECT_EQ(seen[7].method, "HEAD");
    EXPECT_EQ(seen[7].header("x-amz-checksum-mode"), "ENABLED");
}

TEST_F(S3SenderTest, ListingsAreRead) {
    ScriptedS3 server;
    auto c = client(server);
    // The first part has a checksum and the second has none, so both cases go through one read.
    // The missing element must give an empty string and not the value of the part before it.
    server.script({200,
                   "<?xml version=\"1.0\"?><ListPartsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                   "<PartNumberMarker>0</PartNumberMarker><NextPartNumberMarker>2</NextPartNumberMarker>"
                   "<MaxParts>2</MaxParts><IsTruncated>true</IsTruncated>"
                   "<Part><PartNumber>1</PartNumber><ETag>\"a\"</ETag><Size>67108864</Size>"
                   "<ChecksumCRC32>AAAAAQ==</ChecksumCRC32></Part>"
                   "<Part><PartNumber>2</PartNumber><ETag>\"b\"</ETag><Size>5</Size></Part></ListPartsResult>"});
    const auto parts = c.list_parts({.bucket = "qz-ingest", .key = "k", .upload_id = "u", .max_parts = 2});
    ASSERT_EQ(parts.parts.size(), 2u);
    EXPECT_TRUE(parts.is_truncated);
    EXPECT_EQ(parts.next_part_number_marker, 2);
    EXPECT_EQ(parts.parts[0].size, 67108864u);
    EXPECT_EQ(parts.parts[0].checksum_crc32, "AAAAAQ==");
    EXPECT_EQ(parts.parts[1].checksum_crc32, "");

    // With EncodingType url, keys and prefixes come encoded, and here "+" stands for a space while
    // %2B is a real plus. The continuation token is not covered by that encoding: decoding it
    // would turn the "+" of "tok/+=" into a space and break the next page.
    server.script({200,
                   "<ListBucketResult><EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
                   "<NextContinuationToken>tok/+=</NextContinuationToken><KeyCount>1</KeyCount>"
                   "<Contents><Key>day/A+card/clip%2B1%C3%B1.mov</Key><Size>12</Size><ETag>\"e\"</ETag></Contents>"
                   "<CommonPrefixes><Prefix>day/B%2Fx/</Prefix></CommonPrefixes></ListBucketResult>"});
    const auto objects = c.list_objects_v2({.bucket = "qz-ingest", .prefix = "day/", .continuation_token = "tok/+="});
    ASSERT_EQ(objects.contents.size(), 1u);
    EXPECT_EQ(objects.contents[0].key, "day/A card/clip+1ñ.mov");
    EXPECT_EQ(objects.next_continuation_token, "tok/+=");
    EXPECT_THAT(objects.common_prefixes, ::testing::ElementsAre("day/B/x/"));
    // The token is encoded when sent: "/" is %2F, "+" is %2B and "=" is %3D.
    EXPECT_THAT(server.seen().back().target, HasSubstr("continuation-token=tok%2F%2B%3D"));
}

// A listing that is read in part looks just like a shorter listing, and a caller would take the
// missing files for absent. So each row must raise an error, even where good entries come before
// the bad one.
TEST_F(S3SenderTest, AListingThatCannotBeReadWholeFailsNamingItsPrefix) {
    const std::string head = "<?xml version=\"1.0\"?>";
    const std::string contents = "<Contents><Key>day/A001/A001C001.mov</Key><Size>3</Size></Contents>";
    std::string deep;
    // Puts a good entry under 300 nested elements, past the limit of 256 that the wanted message
    // names.
    for (int i = 0; i < 300; ++i) deep += "<a>";
    deep += contents;
    for (int i = 0; i < 300; ++i) deep += "</a>";
    struct Row {
        std::string name;
        std::string body;
        std::string why;
    };
    // Entries are numbered from 1 in the messages, so "entry 2" follows one good entry. The row
    // with <Error> differs from the same body after CompleteMultipartUpload: for a listing it is
    // reported as an answer that cannot be read and not as a ServiceError.
    const std::vector<Row> rows = {
        {"an entity in a key",
         head + "<!DOCTYPE l [<!ENTITY e \"A001\">]><ListBucketResult>" + contents +
             "<Contents><Key>day/A001/&e;.mhl</Key><Size>9</Size></Contents></ListBucketResult>",
         "the answer declares a DOCTYPE"},
        {"an entry without its key",
         head + "<ListBucketResult>" + contents + "<Contents><Size>9</Size></Contents>" + "</ListBucketResult>",
         "an entry without a key (entry 2)"},
        {"an empty key", "<ListBucketResult><Contents><Key></Key></Contents></ListBucketResult>",
         "an entry without a key (entry 1)"},
        {"a listing nested past the limit", "<ListBucketResult>" + deep + "</ListBucketResult>",
         "nested deeper than 256 elements"},
        {"no XML", "<ListBucketResult><Contents>", "the answer is not an XML document"},
        // A proxy's page answered 200: taken for a listing, the day would look empty.
        {"an HTML page", "<html><body><p>Welcome to the hotel's network</p></body></html>",
         "the answer is no listing but a document <html>"},
        {"an error document answered 200", "<Error><Code>InternalError</Code></Error>",
         "the answer is no listing but a document <Error>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedS3 server;
        auto c = client(server);
        server.script({200, row.body});
        // ThrowsMessage compares the whole text, so the operation, the bucket and the prefix must
        // all be there along with the reason.
        EXPECT_THAT([&] { c.list_objects_v2({.bucket = "qz-ingest", .prefix = "day/"}); },
                    ::testing::ThrowsMessage<base::Error>(
                        "S3 ListObjectsV2: the listing of s3://qz-ingest/day/ cannot be read: " + row.why));
    }
}

TEST_F(S3SenderTest, AnAnswerPastItsCapIsRefusedNotHeld) {
    ScriptedS3 server;
    auto c = client(server);
    // Well-formed all the way, and longer than any listing page of 1000 keys could be.
    std::string big = "<ListBucketResult>";
    while (big.size() <= MAX_ANSWER) big += "<Contents><Key>day/A001/A001C001.mov</Key><Size>3</Size></Contents>";
    // The loop stops at the first entry past MAX_ANSWER, so the body is over the cap by at most
    // one entry and this closing tag.
    big += "</ListBucketResult>";
    server.script({200, big});
    EXPECT_THAT([&] { c.list_objects_v2({.bucket = "qz-ingest", .prefix = "day/"}); },
                ::testing::ThrowsMessage<base::Error>("S3 ListObjectsV2: answer larger than 8 MiB"));
    EXPECT_EQ(server.seen().size(), 1u) << "not retried";
    // An object is read whole as asked: capped where the caller says so (a report), else not.
    server.script({200, big});
    // Here the caller's max_bytes of 1 << 20, which is 1 MiB, is the bound, and the message names
    // that figure and not the 8 MiB of the listing.
    EXPECT_THAT([&] { c.get_object({.bucket = "qz-ingest", .key = "day/_reports/A001.json", .max_bytes = 1 << 20}); },
                ::testing::ThrowsMessage<base::Error>("S3 GetObject: answer larger than 1 MiB"));
    server.script({200, big});
    // The same body comes back whole when max_bytes is left out, so the cap for listings does not
    // apply to objects.
    EXPECT_EQ(c.get_object({.bucket = "qz-ingest", .key = "day/A001/A001.mhl"}).body, big);
}

TEST_F(S3SenderTest, DeleteObjectsSendsItsChecksumAndReadsEachKeysError) {
    ScriptedS3 server;
    auto c = client(server);
    server.script({200,
                   "<DeleteResult><Error><Key>day/A card/b.mov</Key><Code>AccessDenied</Code>"
                   "<Message>Access Denied</Message></Error></DeleteResult>"});
    // The request asks for quiet mode, in which S3 lists just the keys that failed. An empty
    // `deleted` therefore does not mean that nothing was deleted: day/a.mov is in neither list
    // because it went well.
    const auto result = c.delete_objects({.bucket = "qz-ingest", .objects = {{"day/a.mov"}, {"day/A card/b.mov"}}});
    EXPECT_TRUE(result.deleted.empty());
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].key, "day/A card/b.mov");
    EXPECT_EQ(result.errors[0].code, "AccessDenied");
    const Seen sent = server.seen().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/qz-ingest?delete");
    EXPECT_THAT(sent.body, HasSubstr("<Quiet>true</Quiet><Object><Key>day/a.mov</Key></Object>"));
    // Worked out with zlib over the body as it arrived, so it checks the client's sum against the
    // bytes that were really sent.
    const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(sent.body.data()), sent.body.size());
    EXPECT_EQ(sent.header("x-amz-checksum-crc32"), crc32_base64(static_cast<std::uint32_t>(crc)));

    // A failure of the whole request inside a 200 is retried like a 500, then an error.
    for (int i = 0; i < 4; ++i) server.script({200, "<Error><Code>InternalError</Code><Message>no</Message></Error>"});
    // The four answers cover the first attempt and the three retries of client(). One fewer, and
    // the last attempt would draw the server's default answer.
    EXPECT_THROW(c.delete_objects({.bucket = "qz-ingest", .objects = {{"day/a.mov"}}}), ServiceError);
    // A request that names no objects is the caller's mistake, hence ValueError and not an error
    // of the service.
    EXPECT_THROW(c.delete_objects({.bucket = "qz-ingest"}), base::ValueError);

    server.script({200,
                   "<ListMultipartUploadsResult><EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
                   "<NextKeyMarker>day/A%20card/c.mov</NextKeyMarker><NextUploadIdMarker>u2</NextUploadIdMarker>"
                   "<Upload><Key>day/A%20card/c.mov</Key><UploadId>u2</UploadId></Upload>"
                   "</ListMultipartUploadsResult>"});
    const auto uploads = c.list_multipart_uploads({.bucket = "qz-ingest", .prefix = "day/", .key_marker = "day/a"});
    ASSERT_EQ(uploads.uploads.size(), 1u);
    EXPECT_EQ(uploads.uploads[0].key, "day/A card/c.mov");
    // The marker is decoded like the key, because a caller hands it back as key_marker and the
    // client encodes it then. Left encoded, its %20 would go out as %2520 and name another key.
    EXPECT_EQ(uploads.next_key_marker, "day/A card/c.mov");
    EXPECT_EQ(uploads.next_upload_id_marker, "u2");
    EXPECT_TRUE(uploads.is_truncated);
    EXPECT_THAT(server.seen().back().target, HasSubstr("key-marker=day%2Fa"));

    server.script({200, "<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>"});
    EXPECT_EQ(c.get_bucket_versioning({"qz-ingest"}).status, "Suspended");
    server.script({200, "<VersioningConfiguration/>"});
    // S3 answers with an empty element for a bucket on which versioning was never set, and that
    // must read as "" and not as a failure.
    EXPECT_EQ(c.get_bucket_versioning({"qz-ingest"}).status, "");
}

// No server runs here, so client() cannot be used, as it takes its endpoint from one.
TEST_F(S3SenderTest, ConnectionFailures) {
    const int port = standin::s3::free_loopback_port();
    CurlClient c({.region = "us-east-1",
                  .credentials =
                      [] {
                          return AwsCredentials{"AK", "secret-key-XYZ", ""};
                      },
                  .endpoint = fmt::format("http://127.0.0.1:{}", port),
                  .retry = {.max_retries = 2, .random = [] { return 1.0; }},
                  .clock = &clock_,
                  .sleeper = &sleeper_,
                  .log = log_.sink()});
    try {
        c.head_object({"qz-ingest", "k"});
        FAIL() << "a closed port answered";
    } catch (const ConnectionError& e) {
        EXPECT_THAT(e.what(), HasSubstr(fmt::format("cannot reach 127.0.0.1:{}", port)));
        EXPECT_THAT(e.what(), Not(HasSubstr("secret-key-XYZ")));
    }
    // A random of 1.0 gives the full backoff, 1 s and then 2 s, for the two retries allowed.
    EXPECT_THAT(sleeper_.sleeps(), ::testing::ElementsAre(1s, 2s));
    // One line for each retry; the last failure is thrown and not logged as well.
    EXPECT_EQ(log_.lines().size(), 2u);
}

// A peer that keeps a connection open but hardly sends could hold an upload up for very long. Two
// bounds end such an attempt, a lowest speed and a deadline for the whole, and each row is built
// so that just one of its causes can apply.
TEST_F(S3SenderTest, APeerThatDripsOrCutsItsAnswerShortEndsEachAttemptWithinItsBounds) {
    const std::string listing =
        "<ListBucketResult><Contents><Key>day/A001/A001C001.mov</Key><Size>3</Size></Contents></ListBucketResult>";
    struct Row {
        std::string name;
        Answer answer;
        std::chrono::milliseconds stall;
        std::chrono::milliseconds deadline;
        std::string error;  // after "S3 ListObjectsV2: 127.0.0.1:{port}"
    };
    // The first body has 104 bytes, so at 5 a second it would take about 21 s, well inside its
    // deadline of 60 s: the speed floor must end it. The second sends up to 51200 bytes a second,
    // far above the floor, but needs over 2048 pauses of 10 ms, more than 20 s, against a deadline
    // of 1 s. The third breaks off after 20 of its 104 bytes.
    const std::vector<Row> rows = {
        // One byte every 200 ms is 5 bytes a second, however loaded the machine.
        {"one byte at a time",
         {.body = listing, .step = 1, .pause = 200ms},
         1s,
         60s,
         " sent less than 1024 bytes a second for 1 s"},
        // Fast enough for the floor, and far from done when the deadline comes.
        {"an answer that would take minutes",
         {.body = std::string(1 << 20, ' ') + listing, .step = 512, .pause = 10ms},
         30s,
         1s,
         " did not finish within 1 s"},
        {"an answer shorter than it said", {.body = listing, .cut_after = 20}, 30s, 60s, "'s answer cut short"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedS3 server;
        // One more than the two attempts of the client, since libcurl may send a request again by
        // itself and would then draw the server's default answer.
        for (int i = 0; i < 3; ++i) server.script(row.answer);
        // The log holds the lines of earlier rows too, so this row's share is found by the
        // difference.
        const std::size_t logged = log_.lines().size();
        CurlClient c({.region = "us-east-1",
                      .credentials =
                          [] {
                              return AwsCredentials{"AK", "secret-key-XYZ", ""};
                          },
                      .endpoint = server.endpoint(),
                      .retry = {.max_retries = 1, .random = [] { return 0.5; }},
                      .stall_timeout = row.stall,
                      .deadline_base = row.deadline,
                      .clock = &clock_,
                      .sleeper = &sleeper_,
                      .log = log_.sink()});
        // Leaves host and port. The row's text follows with nothing between, which is why two of
        // them begin with a space and the third with "'s".
        const std::string host = server.endpoint().substr(std::string("http://").size());
        EXPECT_THAT([&] { c.list_objects_v2({.bucket = "qz-ingest", .prefix = "day/"}); },
                    ::testing::ThrowsMessage<ConnectionError>("S3 ListObjectsV2: " + host + row.error));
        // One retry of our own, as for any dropped connection, and no more (libcurl may send a
        // request again on a fresh connection of its own within one attempt).
        EXPECT_EQ(log_.lines().size() - logged, 1u) << "retried as any dropped connection is, no more";
        EXPECT_GE(server.seen().size(), 2u);
    }
}

// Once bytes have gone to the caller's sink they cannot be called back, and a retry would deliver
// the start of the object a second time. Without a sink the client can drop what it holds and
// begin again.
TEST_F(S3SenderTest, ADownloadCutAfterItsFirstBytesIsNotRetried) {
    ScriptedS3 server;
    // The fifth value is cut_after: 1000 bytes are declared and the connection ends after 100.
    server.script({200, std::string(1000, 'd'), {}, "application/octet-stream", 100});
    auto c = client(server);
    std::string got;
    EXPECT_THROW(c.get_object({.bucket = "qz-ingest", .key = "k", .sink = [&](std::string_view b) { got += b; }}),
                 ConnectionError);
    EXPECT_EQ(got, std::string(100, 'd'));
    EXPECT_EQ(server.seen().size(), 1u);

    // Kept in memory instead, the same cut is retried.
    server.script({200, std::string(1000, 'd'), {}, "application/octet-stream", 100});
    server.script({200, std::string(1000, 'd'), {}, "application/octet-stream"});
    EXPECT_EQ(c.get_object({.bucket = "qz-ingest", .key = "k"}).body, std::string(1000, 'd'));
    // One request from the download with a sink, and two from the one kept in memory.
    EXPECT_EQ(server.seen().size(), 3u);
}

// The file is 1000 bytes long while the body claims 2000, as when a file is cut after it was
// measured. Sending it again could not help, so the error must come at once and without a backoff.
TEST_F(S3SenderTest, AFileThatShrankFailsWithoutRetrying) {
    ScriptedS3 server;
    const auto path = test::write_file(dir_ / "short.mov", std::string(1000, 's'));
    auto c = client(server);
    try {
        c.upload_part({.bucket = "qz-ingest",
                       .key = "k",
                       .upload_id = "u",
                       .part_number = 1,
                       .body = Body::from_file(path, 0, 2000).with_crc32(1)});
        FAIL() << "a short file was sent as complete";
    } catch (const ServiceError&) {
        // Caught ahead of base::Error, so that an answer from the service cannot pass for the
        // local failure that is wanted below.
        FAIL() << "the server saw a complete part";
    } catch (const base::Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("ended 1000 bytes early"));
    }
    // Whether the server records the request that broke off is left open; a second one would mean
    // a retry.
    EXPECT_LE(server.seen().size(), 1u);
    EXPECT_TRUE(sleeper_.sleeps().empty());
    EXPECT_THROW(c.put_object({.bucket = "qz-ingest", .key = "k", .body = Body::from_file(dir_ / "missing.mov", 0, 5)}),
                 base::Error);
}

// A line break in anything that becomes a header would add headers of the sender's choosing
// ("x-amz-acl: public-read") to every request; nothing may reach the wire.
TEST_F(S3SenderTest, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
    // CR LF ends a header line, so what follows it would be read as a header of its own.
    const std::string injected = "TOK\r\nx-amz-acl: public-read";
    // Region and content type have defaults, so each row sets just the value it spoils.
    struct Row {
        std::string name;
        AwsCredentials credentials;
        std::string region = "us-east-1";
        std::string content_type = "application/octet-stream";
        std::string want;
    };
    // The access key id and the region both become part of the credential scope inside
    // Authorization, which is why the message names that header for them. The NUL row gives the
    // length 5 because a string built from the literal alone would stop after "TOK".
    const std::vector<Row> rows = {
        {.name = "session token",
         .credentials = {"ASIATEMP", "secret-key-XYZ", injected},
         .want = "S3 PutObject: the header X-Amz-Security-Token holds a line break or NUL"},
        {.name = "session token with a bare LF",
         .credentials = {"ASIATEMP", "secret-key-XYZ", "TOK\nx-amz-acl: public-read"},
         .want = "S3 PutObject: the header X-Amz-Security-Token holds a line break or NUL"},
        {.name = "session token with NUL",
         .credentials = {"ASIATEMP", "secret-key-XYZ", std::string("TOK\0x", 5)},
         .want = "S3 PutObject: the header X-Amz-Security-Token holds a line break or NUL"},
        {.name = "access key id",
         .credentials = {injected, "secret-key-XYZ", "session-token-T"},
         .want = "S3 PutObject: the header Authorization holds a line break or NUL"},
        {.name = "region",
         .credentials = {"ASIATEMP", "secret-key-XYZ", "session-token-T"},
         .region = "us-east-1\r\nx-amz-acl: public-read",
         .want = "S3 PutObject: the header Authorization holds a line break or NUL"},
        {.name = "content type",
         .credentials = {"ASIATEMP", "secret-key-XYZ", "session-token-T"},
         .content_type = "video/mp4\r\nx-amz-acl: public-read",
         .want = "S3 PutObject: the header Content-Type holds a line break or NUL"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedS3 server;
        const auto creds = row.credentials;
        // Built here and not by client(), since the region changes from row to row.
        CurlClient c({.region = row.region,
                      .credentials = [creds] { return creds; },
                      .endpoint = server.endpoint(),
                      .retry = {.max_retries = 3, .random = [] { return 0.5; }},
                      .clock = &clock_,
                      .sleeper = &sleeper_,
                      .log = log_.sink()});
        try {
            c.put_object({.bucket = "qz-ingest",
                          .key = "day/a",
                          .body = Body::from_string("abc"),
                          .content_type = row.content_type});
            // ADD_FAILURE goes on to the next row, where FAIL would leave the test.
            ADD_FAILURE() << "the request was sent";
        } catch (const base::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), row.want);
            // The message names the header but must not quote its value, which may be a
            // credential.
            EXPECT_THAT(e.what(), Not(HasSubstr("TOK")));
            EXPECT_THAT(e.what(), Not(HasSubstr("public-read")));
        }
        EXPECT_TRUE(server.seen().empty()) << "nothing reached the server";
        EXPECT_TRUE(sleeper_.sleeps().empty()) << "not retried";
    }
}

// A token-like text no other part of an output contains by chance.
std::string long_token(std::size_t n) {
    // The alphabet has 64 characters, among them the "+" and "/" of Base64, and none that XML
    // would need escaped, so error() can embed the token as it is.
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string token;
    // A fixed start gives the same text in each run, and a shorter token is the beginning of a
    // longer one. It must not be zero, because the shifts and XORs below would then yield zero for
    // good.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        token += alphabet[x % alphabet.size()];
    }
    return token;
}

// The longest run of `secret` found in `text`, for checks that no part of it got through.
std::size_t longest_run(const std::string& text, const std::string& secret) {
    // For each start in the secret, just lengths above the best so far are tried. With the text
    // "xxabcx" and the secret "zabcd", the start at "z" finds nothing, the start at "a" grows to
    // "abc", and the result is 3.
    std::size_t best = 0;
    for (std::size_t start = 0; start < secret.size(); ++start)
        for (std::size_t len = best + 1; start + len <= secret.size(); ++len) {
            // If a run is not in the text, no longer run from the same start can be, so the search
            // moves on to the next start.
            if (text.find(std::string_view(secret).substr(start, len)) == std::string::npos) break;
            best = len;
        }
    return best;
}

TEST_F(S3SenderTest, ALongEchoedSecretLeavesNoRunOfItself) {
    // Longer than the 500 characters that a message may have. If the message were cut first, the
    // remainder of the token would no longer match the whole token and would slip past the
    // redaction.
    const std::string token = long_token(800);
    // Takes characters 1100 to 1199, which lie beyond the 800 used for the token, so the two
    // secrets are separate pieces of the sequence.
    const std::string secret = long_token(1200).substr(1100);  // a different run of the same generator
    struct Row {
        std::string name;
        std::string message;
        std::string code = "InvalidToken";
    };
    // In the third row a cut at 500 would fall 50 characters into the token, so it fails unless
    // the redaction comes first. The last row puts the token in the code, which is part of what()
    // just as the message is.
    const std::vector<Row> rows = {
        {"token echoed whole in a 403", "The provided token is malformed or otherwise invalid: " + token},
        {"token echoed twice", "token " + token + " and again " + token},
        {"token echoed after 450 characters", std::string(450, '.') + token},
        {"secret key echoed", "The request signature we calculated does not match; key " + secret},
        {"token as the code", "Denied", token},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedS3 server;
        server.script(error(403, row.code, row.message));
        auto c = client(server, 3, {"ASIATEMP", secret, token});
        std::string got;
        try {
            c.put_object({.bucket = "qz-ingest", .key = "day/a", .body = Body::from_string("abc")});
        } catch (const ServiceError& e) {
            got = e.what();
            EXPECT_LE(e.message().size(), 500u);
        }
        EXPECT_THAT(got, HasSubstr("[redacted]"));
        // Eight and not zero, because single letters and short runs of the token turn up in
        // ordinary text by chance.
        EXPECT_LE(longest_run(got, token), 8u) << got;
        EXPECT_LE(longest_run(got, secret), 8u) << got;
        // The same answer read without the credentials keeps the existing cut.
        EXPECT_EQ(error_from_answer(403, error(403, "C", std::string(800, 'm')).body).message().size(), 500u);
    }
}

// The upload succeeds in the end, so no exception carries the text. The log line about the retry
// is a second way out for the token and needs the same redaction.
TEST_F(S3SenderTest, ARetriedAnswerEchoingTheTokenIsLoggedRedacted) {
    const std::string token = long_token(800);
    ScriptedS3 server;
    server.script(error(503, "SlowDown", "Reduce your rate, " + token));
    server.script({200, "", {{"ETag", "\"e\""}}});
    auto c = client(server, 3, {"ASIATEMP", "secret-key-XYZ", token});
    c.put_object({.bucket = "qz-ingest", .key = "day/a", .body = Body::from_string("abc")});
    // ASSERT, because the lines below read the first log line.
    ASSERT_EQ(log_.lines().size(), 1u);
    EXPECT_THAT(log_.lines()[0], HasSubstr("Reduce your rate, [redacted]"));
    EXPECT_LE(longest_run(log_.lines()[0], token), 8u);
}

// Completing a multipart upload needs the ETag of each part. If its absence were let through here,
// the failure would not show until the end, after all the parts had been sent.
TEST_F(S3SenderTest, APartAcceptedWithoutAnETagIsAnError) {
    struct Row {
        std::string name;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // An ETag comes with its quotes as part of the value, so two quotes alone are an empty ETag
    // and must be refused like a missing one.
    const std::vector<Row> rows = {
        {"no ETag header", {}},
        {"an empty ETag", {{"ETag", ""}}},
        {"an ETag of two quotes", {{"ETag", "\"\""}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedS3 server;
        // Scripted even where there are no headers, since the server's default answer would supply
        // an ETag.
        server.script({200, "", row.headers});
        auto c = client(server);
        try {
            c.upload_part({.bucket = "qz-ingest",
                           .key = "day/k",
                           .upload_id = "u",
                           .part_number = 7,
                           .body = Body::from_string("part seven")});
            ADD_FAILURE() << "a part without an ETag was taken as sent";
        } catch (const ServiceError&) {
            // The status was 200, so this is the client's own finding and has the general error
            // type.
            ADD_FAILURE() << "not an answer of the service";
        } catch (const base::Error& e) {
            EXPECT_EQ(std::string(e.what()), "S3 UploadPart: the answer for part 7 has no ETag");
        }
        // One request: the part is not sent again, although the client has three retries.
        EXPECT_EQ(server.seen().size(), 1u);
    }
    // The same call with a real ETag passes, which shows that the rows above failed for the ETag
    // and nothing else. The quotes stay in the result, as CompleteMultipartUpload sends them back.
    ScriptedS3 server;
    server.script({200, "", {{"ETag", "\"p7\""}}});
    auto c = client(server);
    EXPECT_EQ(c.upload_part({.bucket = "qz-ingest",
                             .key = "day/k",
                             .upload_id = "u",
                             .part_number = 7,
                             .body = Body::from_string("part seven")})
                  .etag,
              "\"p7\"");
}

}  // namespace
}  // namespace qz::s3
