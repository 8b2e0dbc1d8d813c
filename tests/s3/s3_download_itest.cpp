// The managed S3 download against moto_server: one GetObject for a small object, ranged parts
// written at their offsets for a large one, a part cut off midway fetched again from its first
// byte (progress still totalling the object), answers of another length or range refused, an
// object replaced under its listed ETag refused, a service that never answers given up within
// one request's retries, and a stop that leaves the file as it is.

#include "qz_uploader/s3/download.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "qz_uploader/s3/curl_client.hpp"
#include "standins/s3/moto.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

namespace qz::s3::s3_download_itest {
namespace {

// Created once and shared by the tests of the suite, whose objects stay in it; tests therefore use
// different keys.
constexpr const char* BUCKET = "qz-dl";

// Passes calls through, and can break the bytes of chosen ranged reads on their first try.
class Flaky final : public Client {
public:
    // Holds a reference, so the wrapped client must outlive this one.
    explicit Flaky(Client& inner) : inner_(inner) {}
    PutObjectResult put_object(const PutObjectRequest& r) override { return inner_.put_object(r); }
    CreateMultipartUploadResult create_multipart_upload(const CreateMultipartUploadRequest& r) override {
        return inner_.create_multipart_upload(r);
    }
    UploadPartResult upload_part(const UploadPartRequest& r) override { return inner_.upload_part(r); }
    ListPartsResult list_parts(const ListPartsRequest& r) override { return inner_.list_parts(r); }
    CompleteMultipartUploadResult complete_multipart_upload(const CompleteMultipartUploadRequest& r) override {
        return inner_.complete_multipart_upload(r);
    }
    ListObjectsV2Result list_objects_v2(const ListObjectsV2Request& r) override { return inner_.list_objects_v2(r); }
    HeadObjectResult head_object(const HeadObjectRequest& r) override { return inner_.head_object(r); }
    // Notes the request, then either forwards it with a sink that fails after three bytes or
    // forwards it unchanged, perhaps falsifying the reported range. Both ways the bytes come from
    // the real client, so the download code sees genuine answers up to the fault.
    GetObjectResult get_object(const GetObjectRequest& r) override {
        {
            // Parts call in from several threads. The lock covers just the list and is released
            // before the transfer, so parts can still overlap.
            std::lock_guard lock(mutex_);
            // A GET without a range is noted as ~0, so the size of the list counts whole-object
            // reads as well as parts.
            ranges.push_back(r.range ? r.range->first : ~0ull);
        }
        // The order of the conditions matters: breaks_left goes down only for reads that start at
        // break_at. With breaks_left = 2, the first two such reads break and the third goes
        // through.
        const bool breaks = r.range && r.range->first == break_at && breaks_left-- > 0;
        if (breaks) {
            GetObjectRequest cut = r;
            std::uint64_t got = 0;
            cut.sink = [&, sink = r.sink](std::string_view bytes) {
                // Lets through three bytes in total, however the client splits them: a chunk of 2
                // passes whole, and the next gives 1. The subtraction cannot wrap, because got is
                // capped at 3 first.
                const auto take = std::min<std::uint64_t>(bytes.size(), 3 - std::min<std::uint64_t>(got, 3));
                if (take) sink(bytes.substr(0, take));
                got += take;
                // By now the caller's sink has taken three bytes, so a retry has to write over
                // them and must not count them twice in the progress.
                if (got >= 3) throw ConnectionError("connection reset midway");
            };
            return inner_.get_object(cut);
        }
        auto result = inner_.get_object(r);
        // The bytes delivered are the right ones; only the reported range is false, so a length
        // check alone would not notice.
        if (wrong_range && r.range) result.content_range = "bytes 0-0/1";
        return result;
    }

    // The default matches no real offset, so nothing breaks until a test sets it. Like wrong_range
    // it is not locked, so it has to be set before the download starts.
    std::uint64_t break_at = ~0ull;
    std::atomic<int> breaks_left{0};
    bool wrong_range = false;
    std::mutex mutex_;
    // First byte of each GET in order of arrival, retries included. Tests read it without the
    // lock, which is fine only after download_file has returned and its requests are over.
    std::vector<std::uint64_t> ranges;

private:
    Client& inner_;
};

// One moto server serves the whole suite, while the client and the temporary directory are new for
// each test. Objects therefore outlast a test, but local files do not.
class S3Download : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        moto_ = new standin::s3::MotoServer();
        moto_->create_bucket(BUCKET);
    }
    static void TearDownTestSuite() {
        delete moto_;
        moto_ = nullptr;
    }
    void SetUp() override {
        client = std::make_unique<CurlClient>(ClientConfig{.region = "us-east-1",
                                                           .credentials =
                                                               [] {
                                                                   return AwsCredentials{"testing", "testing", ""};
                                                               },
                                                           .endpoint = moto_->endpoint()});
    }
    // Uploads through the plain client, so the request counts kept by Flaky are not touched, and
    // returns the bytes for comparison with the downloaded file.
    std::string put(const std::string& key, std::size_t size) {
        std::string bytes(size, '\0');
        // The i / 13 term shifts the pattern, so that it does not repeat at the part size: offsets
        // 0, 1000 and 2000 hold 'a', 'e' and 'j'. A part written at another part's offset would
        // show up in the comparison.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
        client->put_object({.bucket = BUCKET, .key = key, .body = Body::from_string(bytes)});
        return bytes;
    }

    static standin::s3::MotoServer* moto_;
    std::unique_ptr<CurlClient> client;
    test::TempDir dir;
};
standin::s3::MotoServer* S3Download::moto_ = nullptr;

TEST_F(S3Download, SmallAndLargeObjects) {
    struct Row {
        std::string name;
        std::size_t size;
        // Size the caller already knows from a listing; without one the download has to ask for
        // it.
        std::optional<std::uint64_t> listed;
        std::size_t requests;
    };
    // With parts of 1000 bytes, 4500 needs five GETs, the last for 500 bytes, and 1000 still fits
    // in one. The empty object needs no GET, yet its file must be created. The HEAD of the last
    // row is not in its count of 3, since Flaky lists GETs only.
    const std::vector<Row> rows = {
        {"empty", 0, 0, 0},
        {"one part", 900, 900, 1},
        {"exactly one part", 1000, 1000, 1},
        {"ranged parts", 4500, 4500, 5},
        {"size asked with HEAD", 2500, std::nullopt, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string key = "objects/" + row.name;
        const std::string bytes = put(key, row.size);
        Flaky flaky(*client);
        // The callback receives increments, not totals, and parts running side by side may report
        // at the same time, hence the atomic sum.
        std::atomic<std::uint64_t> progress{0};
        const auto out = dir / (row.name + ".part");
        download_file(flaky, BUCKET, key, row.listed, out,
                      {.part_size = 1000, .concurrency = 3, .progress = [&](std::uint64_t n) { progress += n; }});
        EXPECT_EQ(base::read_file(out), bytes);
        EXPECT_EQ(progress.load(), row.size);
        EXPECT_EQ(flaky.ranges.size(), row.requests);
    }
}

TEST_F(S3Download, WhatStandsAtThePathFirst) {
    const std::string bytes = put("objects/standing", 1500);
    const auto target = dir / "outside.txt";
    struct Row {
        std::string name;
        std::function<void(const std::filesystem::path&)> plant;
        std::string error;  // empty: downloaded
    };
    // The 4000-byte leftover must be cut down to 1500, or 2500 old bytes would trail the object.
    // Writing through the first link would overwrite its target, and through the broken one would
    // create a file elsewhere.
    const std::vector<Row> rows = {
        {"an earlier attempt's file, longer than the object",
         [](const std::filesystem::path& p) { test::write_file(p, std::string(4000, 'x')); }, ""},
        {"a link, its target untouched",
         [&](const std::filesystem::path& p) { std::filesystem::create_symlink(target, p); },
         "a link stands there (not followed)"},
        {"a broken link", [&](const std::filesystem::path& p) { std::filesystem::create_symlink(dir / "none", p); },
         "a link stands there (not followed)"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::write_file(target, "not the object");
        // A new path for each row, because create_symlink fails if something already stands there.
        const auto out = dir / ("standing" + std::to_string(++n) + ".part");
        row.plant(out);
        Flaky flaky(*client);
        std::string error;
        try {
            download_file(flaky, BUCKET, "objects/standing", 1500, out, {.part_size = 1000});
        } catch (const base::Error& e) {
            error = e.what();
        }
        if (row.error.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(base::read_file(out), bytes);
        } else {
            EXPECT_EQ(error, "cannot write " + out.string() + ": " + row.error);
            // is_symlink looks at the link itself, so this holds for the broken link too and shows
            // that the link was not replaced by a file.
            EXPECT_TRUE(std::filesystem::is_symlink(out));
            // The refusal has to come before any object data is requested.
            EXPECT_TRUE(flaky.ranges.empty());
        }
        EXPECT_EQ(base::read_file(target), "not the object");
    }
}

TEST_F(S3Download, BrokenPartIsFetchedAgainFromItsFirstByte) {
    const std::string bytes = put("objects/flaky", 3500);
    Flaky flaky(*client);
    flaky.break_at = 1000;
    // The part at 1000 breaks twice and succeeds on its third GET, hence the count of 3 below. The
    // six bytes delivered by the broken tries must not appear in the progress, which still ends at
    // 3500.
    flaky.breaks_left = 2;
    std::atomic<std::uint64_t> progress{0};
    const auto out = dir / "flaky.part";
    download_file(flaky, BUCKET, "objects/flaky", 3500, out,
                  {.part_size = 1000, .concurrency = 2, .progress = [&](std::uint64_t n) { progress += n; }});
    EXPECT_EQ(base::read_file(out), bytes);
    EXPECT_EQ(progress.load(), 3500u);
    EXPECT_EQ(std::count(flaky.ranges.begin(), flaky.ranges.end(), 1000u), 3);

    Flaky hopeless(*client);
    hopeless.break_at = 2000;
    // More breaks than the download has tries, so the part can never succeed. With part_attempts
    // left at its default, four GETs are made for it, and the last error reaches the caller with
    // its own type and text.
    hopeless.breaks_left = 100;
    try {
        download_file(hopeless, BUCKET, "objects/flaky", 3500, dir / "hopeless.part", {.part_size = 1000});
        FAIL() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_STREQ(e.what(), "connection reset midway");
    }
    EXPECT_EQ(std::count(hopeless.ranges.begin(), hopeless.ranges.end(), 2000u), 4);
}

TEST_F(S3Download, AnswersOfAnotherLengthOrRangeFail) {
    put("objects/grown", 1500);
    // The object has 1500 bytes but is announced as 1400. Parts of 2000 keep it to one part, so it
    // is the length of a single answer that gives it away.
    EXPECT_THROW(download_file(*client, BUCKET, "objects/grown", 1400, dir / "a.part", {.part_size = 2000}),
                 base::Error);
    Flaky wrong(*client);
    wrong.wrong_range = true;
    try {
        // Flaky falsifies the range on every ranged read, so further tries would not help; one
        // attempt brings the error out directly.
        download_file(wrong, BUCKET, "objects/grown", 1500, dir / "b.part", {.part_size = 1000, .part_attempts = 1});
        FAIL() << "no error";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("another range (bytes 0-0/1)"), std::string::npos) << e.what();
    }
}

TEST_F(S3Download, TheListedETagHoldsThePartsToOneObject) {
    put("objects/replaced", 2500);
    const std::string listed = client->head_object({.bucket = BUCKET, .key = "objects/replaced"}).etag;
    EXPECT_NO_THROW(download_file(*client, BUCKET, "objects/replaced", 2500, dir / "same.part",
                                  {.part_size = 1000, .if_match = listed}));
    // The replacement has the same size, so neither length nor range can reveal it; only the ETag
    // differs.
    client->put_object(
        {.bucket = BUCKET, .key = "objects/replaced", .body = Body::from_string(std::string(2500, 'z'))});
    try {
        download_file(*client, BUCKET, "objects/replaced", 2500, dir / "other.part",
                      {.part_size = 1000, .if_match = listed});
        FAIL() << "no error";
    } catch (const ServiceError& e) {
        // 412 is Precondition Failed, the HTTP answer to an If-Match that no longer fits, so the
        // service itself refuses the part.
        EXPECT_EQ(e.status(), 412) << e.what();
    }
}

// Every GET answered 500 before its first byte: the client's own retries (10, its backoff) are
// the file's whole budget, not one budget per try of the part, and the file says once that it
// retries.
TEST_F(S3Download, AServiceThatNeverAnswersIsGivenUpWithinOneRequestsRetries) {
    httplib::Server failing;
    std::atomic<int> gets{0};
    failing.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++gets;
        res.status = 500;
        res.set_content("<Error><Code>InternalError</Code><Message>try again</Message></Error>", "application/xml");
    });
    // Binding first makes the port known before the thread starts to listen; the loop below then
    // waits until the server is running.
    const int port = failing.bind_to_any_port("127.0.0.1");
    std::jthread serving([&] { failing.listen_after_bind(); });
    while (!failing.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // 900 bytes take one part and 3500 take four, yet the number of GETs expected is the same:
    // once the first part has used up its retries, the others must not start.
    for (const std::uint64_t size : {900, 3500}) {
        SCOPED_TRACE(size);
        gets = 0;
        // The backoff goes through a fake sleeper that records the delays, so up to 131 seconds of
        // waiting can be checked without spending them.
        test::FakeClock clock;
        test::FakeSleeper sleeper(&clock);
        CurlClient c(ClientConfig{.region = "us-east-1",
                                  .credentials =
                                      [] {
                                          return AwsCredentials{"testing", "testing", ""};
                                      },
                                  .endpoint = fmt::format("http://127.0.0.1:{}", port),
                                  .retry = {.random = [] { return 0.999; }},
                                  .clock = &clock,
                                  .sleeper = &sleeper});
        // Holds copies, since the string_view passed to the callback need not outlive the call.
        std::vector<std::string> retrying;
        EXPECT_THROW(download_file(c, BUCKET, "objects/never", size, dir / "never.part",
                                   {.part_size = 1000,
                                    .concurrency = 1,
                                    .on_retry = [&](std::string_view why) { retrying.emplace_back(why); }}),
                     ServiceError);
        // One first request and 10 retries. If the part were tried four times on top of that,
        // there would be 44.
        EXPECT_EQ(gets.load(), 11);
        const auto sleeps = sleeper.sleeps();
        EXPECT_EQ(sleeps.size(), 10u);
        const auto waited = std::accumulate(sleeps.begin(), sleeps.end(), std::chrono::microseconds(0));
        EXPECT_LE(waited, std::chrono::seconds(131));  // 1 + 2 + 4 + 8 + 16 + 5 × 20
        // Has to be an ASSERT, because the next line reads the first element.
        ASSERT_EQ(retrying.size(), 1u);
        EXPECT_EQ(retrying[0], "InternalError: try again (HTTP 500)");
    }
    // Makes listen_after_bind return; the jthread joins when it is destroyed and would otherwise
    // wait for ever.
    failing.stop();
}

TEST_F(S3Download, StopLeavesTheFile) {
    put("objects/stopped", 5000);
    std::stop_source stop;
    std::atomic<std::uint64_t> progress{0};
    const auto out = dir / "stopped.part";
    EXPECT_THROW(download_file(*client, BUCKET, "objects/stopped", 5000, out,
                               {.part_size = 1000,
                                .concurrency = 1,
                                .progress =
                                    [&](std::uint64_t n) {
                                        // The sum returned by += is the running total, so the stop
                                        // is asked for from inside the transfer once 2000 of the
                                        // 5000 bytes are reported. With concurrency 1 no other
                                        // part is under way then, which leaves data still to
                                        // fetch.
                                        if ((progress += n) >= 2000) stop.request_stop();
                                    },
                                .stop = stop.get_token()}),
                 base::Interrupted);
    // An interrupted download does not delete what it has written; the unfinished file is left to
    // the caller.
    EXPECT_TRUE(std::filesystem::exists(out));
    EXPECT_LT(progress.load(), 5000u);
}

}  // namespace
}  // namespace qz::s3::s3_download_itest
