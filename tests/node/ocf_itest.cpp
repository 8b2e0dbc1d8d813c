// The archive download and the certified purge on moto_server: a day uploaded by the real
// Uploader (cards, materials and their reports), downloaded and verified, its evidence found
// again; purges refused for material that arrived later, still arriving or deleted without
// evidence; 2,500 objects in three DeleteObjects batches; a versioned bucket; and the whole
// hand-over end to end through the CDN stand-in with the server's notices.

#include "qz_dailies_node/ocf.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "qz_dailies_node/cdn.hpp"
#include "qz_dailies_node/i18n.hpp"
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

#include <atomic>
#include <cstdlib>
#include <thread>

namespace qz::node::ocf {
namespace {

namespace fs = std::filesystem;
namespace up = uploader;
using namespace std::chrono_literals;

// The closing slash matters: S3 matches a prefix as plain text, so without it a day named DAY1
// would also take in the keys of DAY10, and a purge works on what the prefix lists.
std::string prefix_of(const std::string& day) {
    return "projects/p1/ocf/" + day + "/";
}

// Gives the uploader the same credentials on each request, tied to one bucket and one day's
// prefix. The prefix decides where the uploader writes, so it has to be the one the download and
// the purge look under.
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

// Repeatable content that depends on position and seed: byte 0 is 101 for seed 1 and 202 for seed
// 2. The i / 97 term keeps the pattern from repeating every 256 bytes; with seed 1, byte 1000 is
// 55 and not 101, so parts written in the wrong place change the hash.
std::string clip_bytes(std::size_t size, int seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 13 + seed * 101 + i / 97) & 0xff);
    return out;
}

// The real client, counting the calls the purge makes.
class Counting final : public s3::Client {
public:
    // Borrows the client, which must outlive this wrapper. Calls are passed on unchanged, so the
    // server's state is real and only the counts are added.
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
        // Counted before the call is passed on, so an abort that fails is counted too.
        ++aborts;
        real_.abort_multipart_upload(r);
    }
    s3::ListObjectsV2Result list_objects_v2(const s3::ListObjectsV2Request& r) override {
        return real_.list_objects_v2(r);
    }
    s3::GetObjectResult get_object(const s3::GetObjectRequest& r) override { return real_.get_object(r); }
    s3::HeadObjectResult head_object(const s3::HeadObjectRequest& r) override { return real_.head_object(r); }
    s3::DeleteObjectsResult delete_objects(const s3::DeleteObjectsRequest& r) override {
        // Stores the size of the request and not just a tally, which lets a test check how the
        // keys were split.
        batches.push_back(r.objects.size());
        return real_.delete_objects(r);
    }
    s3::ListMultipartUploadsResult list_multipart_uploads(const s3::ListMultipartUploadsRequest& r) override {
        return real_.list_multipart_uploads(r);
    }
    s3::GetBucketVersioningResult get_bucket_versioning(const s3::GetBucketVersioningRequest& r) override {
        return real_.get_bucket_versioning(r);
    }
    // Plain members without a lock: the wrapper is meant for the purge's calls, not for use from
    // several threads at once.
    std::vector<std::size_t> batches;
    int aborts = 0;

private:
    s3::Client& real_;
};

// One server runs for the whole suite, while the bucket, client, folder and log are new for each
// test. Tests therefore share no objects, although they share a process and a server.
class Ocf : public ::testing::Test {
protected:
    // Runs once, before the first test. The endpoint goes into the environment because upload_day
    // gives the uploader no endpoint of its own; it must be set before an Uploader is built.
    static void SetUpTestSuite() {
        moto_ = new standin::s3::MotoServer();
        ::setenv("QZ_S3_ENDPOINT", moto_->endpoint().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete moto_;
        moto_ = nullptr;
    }
    void SetUp() override {
        // Log lines are compared in English below. The texts of refusals are compared in Spanish
        // in spite of this, so the setting does not reach them.
        i18n::set_language("en");
        // Static, so the number goes on from test to test and yields qz-ocf-1, qz-ocf-2 and so on.
        // A repeated name would bring back the objects of an earlier test.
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
        // This text is 14 bytes long, a number the download test adds up by hand.
        test::write_aged(folder / "luts" / "show.cube", "LUT_3D_SIZE 2\n");
        // Shared by the uploader and the reports, so the cards and their reports land under the
        // same day prefix.
        auto provider = std::make_shared<FixedProvider>(bucket, prefix_of(day));
        auto state = std::make_shared<up::state::State>(dir / "state" / day);
        up::transfer::Uploader uploader(provider, state, {.concurrency = 2});
        const auto credentials = provider->current();
        for (const auto& card : up::mhl::discover_cards(folder)) {
            // The card goes up first because its report is built from the result and the state
            // this call fills in.
            const auto result = uploader.process_card(card);
            // An ASSERT needs a function returning void and leaves only upload_day, not the test
            // that called it.
            ASSERT_TRUE(result.ok());
            up::report::upload_report(up::report::build_report(card, result, *state, credentials), credentials,
                                      *uploader.client());
        }
        // Materials are named one by one, relative to the day's folder; the bucket keeps them
        // under _materiales.
        const auto materials = uploader.process_materials(folder, {"luts/show.cube", "sound/roll01.wav"});
        ASSERT_TRUE(materials.ok());
        up::report::upload_report(up::report::build_materials_report(materials, *state, credentials), credentials,
                                  *uploader.client());
    }
    // Writes straight to the bucket, past the uploader, so no MHL or report knows the object. That
    // is how tests make late material and planted reports.
    void put(const std::string& key, const std::string& bytes) {
        client->put_object({.bucket = bucket, .key = key, .body = s3::Body::from_string(bytes)});
    }
    // Lists what lies under the prefix, reports included, so an empty result means the day is gone
    // altogether.
    std::vector<std::string> keys(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& o : list_keys(*client, bucket, prefix)) out.push_back(o.key);
        return out;
    }
    // Returns the message of the exception, or an empty text when nothing was thrown. A refusal
    // that did not happen therefore fails the comparison with its expected message.
    static std::string error_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    static standin::s3::MotoServer* moto_;
    std::string bucket;
    std::unique_ptr<s3::CurlClient> client;
    test::TempDir dir;
    test::CapturedLog log;
};
standin::s3::MotoServer* Ocf::moto_ = nullptr;

TEST_F(Ocf, DownloadVerifiesEveryObjectAndASecondOneLeavesNewerEvidence) {
    upload_day();
    // The report's key carries a time to the second, so the test moves time by hand instead of
    // waiting.
    test::FakeClock clock;
    // With parts of 1000 bytes the 2600-byte clip needs three and the 900-byte clip fits in one,
    // which covers both ways through the download.
    const auto first = download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ",
                                    {.part_size = 1000, .log = log.sink(), .clock = &clock});
    EXPECT_TRUE(first.ok()) << base::dump_json(first.report);
    // The folder is written "DAY 01" although the day is DAY01, and the report lies beside OCF and
    // not inside it, where it could be taken for material.
    EXPECT_EQ(first.dest, dir / "arch" / "QZ" / "DAY 01" / "OCF");
    EXPECT_EQ(first.report_path, dir / "arch" / "QZ" / "DAY 01" / "OCF_DAY01_download.json");
    EXPECT_EQ(base::read_json_file(first.report_path), first.report);
    const Json& r = first.report;
    EXPECT_EQ(r["download"]["via"], "s3");
    EXPECT_EQ(r["download"]["files"], 5);  // two clips, the MHL, two materials
    std::uint64_t listed = 0;
    for (const Json& o : r["objects"]) listed += o["size"].get<std::uint64_t>();
    // Every object verified counts: the clips by the MHL, the MHL by its CRC32, the materials by
    // the materials report.
    EXPECT_EQ(r["totals"], (Json{{"cards", 1}, {"files", 5}, {"bytes", listed}, {"verified", 5}}));
    // Checks the listed total against sizes known apart from the report. The MHL is generated, so
    // its size is read from disk; the other numbers are the two clips, the sound and the LUT.
    EXPECT_EQ(fs::file_size(first.dest / "A001" / "A001.mhl") + 2600 + 900 + 1200 + 14, listed);
    // The clips against the MHL, then what no card list names.
    std::map<std::string, std::string> how;
    // Turns each entry into "card/path" and "status algorithm", so one comparison shows both a
    // missing file and a wrong kind of check. The algorithm may be null and then counts as empty.
    for (const Json& f : r["files"])
        how[f["card"].get<std::string>() + "/" + f["path"].get<std::string>()] =
            f["status"].get<std::string>() + " " +
            (f["hash_algo"].is_string() ? f["hash_algo"].get<std::string>() : "");
    EXPECT_EQ(how, (std::map<std::string, std::string>{{"A001/A001C001.mov", "verified md5"},
                                                       {"A001/A001C002.mov", "verified md5"},
                                                       {"A001/A001.mhl", "verified crc32"},
                                                       {"_materiales/luts/show.cube", "verified xxh64"},
                                                       {"_materiales/sound/roll01.wav", "verified xxh64"}}));
    EXPECT_TRUE(log.contains("In S3: 1 card(s), 5 file(s), 0.0 GB → " + first.dest.string()));

    // Without this step both reports would carry the same second and so the same key, and the
    // second would replace the first instead of joining it.
    clock.advance(5s);
    const auto second = download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ", {.clock = &clock});
    EXPECT_TRUE(second.ok());
    EXPECT_EQ(second.report["download"]["files"], 0);
    // The five files are already in place at their full size, so nothing is fetched; the run is
    // still ok and still leaves a report.
    EXPECT_EQ(second.report["download"]["skipped"], 5);
    const auto evidence = keys(prefix_of("DAY01") + "_reports/_download_");
    ASSERT_EQ(evidence.size(), 2u);
    auto latest = latest_download_report(*client, bucket, "p1", "DAY01");
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, second.report);

    // A newer report that is not ok, and a newer body that is not JSON, are passed over.
    Json bad = first.report;
    bad["ok"] = false;
    // The year 2999 puts this key and the next after the real ones. The search has to step back
    // over two bad reports in a row before it reaches the second download.
    put(prefix_of("DAY01") + "_reports/_download_29991231T235958Z.json", base::dump_json(bad));
    put(prefix_of("DAY01") + "_reports/_download_29991231T235959Z.json", "{not json");
    latest = latest_download_report(*client, bucket, "p1", "DAY01");
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, second.report);
    // A day without reports gives no value and does not throw, so a purge can be handed the result
    // as it is.
    EXPECT_FALSE(latest_download_report(*client, bucket, "p1", "DAY09"));

    // A day without objects: nothing is made.
    EXPECT_EQ(error_of([&] { download_ocf(*client, bucket, "p1", "DAY09", dir / "arch2", "QZ"); }),
              "la jornada está vacía en s3://" + bucket + "/projects/p1/ocf/DAY09/");
    // The refusal comes before the first folder is created, so a mistyped day leaves no empty tree
    // behind.
    EXPECT_FALSE(fs::exists(dir / "arch2"));
}

TEST_F(Ocf, AFlippedMaterialMakesTheDownloadNotOk) {
    upload_day();
    // Uses the code's own path function, so the altered file sits exactly where the download will
    // look for it.
    const fs::path ocf = ocf_dest(dir / "arch", "QZ", "DAY01");
    // The same size, other bytes: the download keeps it and the materials report catches it.
    test::write_file(ocf / "_materiales" / "luts" / "show.cube", "LUT_3D_SIZE 3\n");
    // The file already has the listed 14 bytes and is kept, so only the hash check can notice the
    // change.
    const auto got = download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ");
    EXPECT_FALSE(got.ok());
    // Makes sure the entry was really in the report; without it, a report that lacked the file
    // would skip the checks in the loop and pass.
    bool seen = false;
    for (const Json& f : got.report["files"])
        if (f["path"] == "luts/show.cube") {
            seen = true;
            EXPECT_EQ(f["status"], "mismatch");
            EXPECT_TRUE(f["error"].get<std::string>().starts_with("xxh64 no coincide: bucket "));
        }
    EXPECT_TRUE(seen);
}

TEST_F(Ocf, PurgeIsRefusedForMaterialArrivingLaterOrStillArrivingUnlessForced) {
    upload_day();
    download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ");
    const std::string p = prefix_of("DAY01");
    // Taken after the download, so the count includes the upload reports and the evidence, which
    // also live under the prefix.
    const auto before = keys(p);
    const auto evidence = latest_download_report(*client, bucket, "p1", "DAY01");
    ASSERT_TRUE(evidence);

    // A new key, then a known key at another size.
    put(p + "A001/A001C003.mov", "late");
    EXPECT_EQ(error_of([&] { purge_ocf(*client, bucket, "p1", "DAY01", evidence); }),
              "1 objeto(s) no están en una bajada verificada (¿subieron después, o falta bajar?): ['" + p +
                  "A001/A001C003.mov']");
    // Emptying the late object does not make it covered: it still counts as one of the two below.
    client->put_object({.bucket = bucket, .key = p + "A001/A001C003.mov", .body = s3::Body()});
    // One byte longer, 15 instead of 14. The key is in the evidence, but its size no longer
    // agrees, so it counts as not downloaded.
    put(p + "_materiales/luts/show.cube", "LUT_3D_SIZE 22\n");
    EXPECT_NE(error_of([&] { purge_ocf(*client, bucket, "p1", "DAY01", evidence); }).find("2 objeto(s)"),
              std::string::npos);
    // The one extra key is A001C003.mov; show.cube was overwritten in place and adds none.
    EXPECT_EQ(keys(p).size(), before.size() + 1);  // nothing deleted

    // Material still arriving: a pending multipart upload blocks the purge, a forced one aborts it.
    Counting counting(*client);
    // Started and left open without parts. Such an upload does not appear in an object listing, so
    // the purge must ask for pending uploads separately to know about it.
    const auto upload = client->create_multipart_upload({.bucket = bucket, .key = p + "B002/B002C001.mxf"});
    const std::string refused = error_of([&] { purge_ocf(counting, bucket, "p1", "DAY01", evidence); });
    EXPECT_NE(refused.find("'" + p + "B002/B002C001.mxf'"), std::string::npos) << refused;
    // The refusal has to come before the first delete request, not halfway through.
    EXPECT_TRUE(counting.batches.empty());

    const Json report = purge_ocf(counting, bucket, "p1", "DAY01", evidence, {.force = true, .log = log.sink()});
    EXPECT_TRUE(report["ok"]) << base::dump_json(report);
    EXPECT_TRUE(report["forced"]);
    EXPECT_EQ(report["aborted_uploads"], 1);
    EXPECT_EQ(counting.aborts, 1);
    // The two objects come in key order and the pending upload after them; by key alone B002 would
    // stand before _materiales, since "B" sorts before "_".
    EXPECT_EQ(report["uncovered"],
              (Json{p + "A001/A001C003.mov", p + "_materiales/luts/show.cube", p + "B002/B002C001.mxf"}));
    // The purge is not given a project code; this one comes from the evidence, and without
    // evidence it is null, as the test with 2500 objects shows.
    EXPECT_EQ(report["code"], "QZ");
    // B002 is absent because nothing of it was ever stored as an object.
    EXPECT_EQ(report["cards"], (Json{"A001", "_materiales"}));
    EXPECT_EQ(report["evidence"]["totals"], (*evidence)["totals"]);
    // The reports under the prefix go as well, including the evidence, whose totals live on in the
    // purge report.
    EXPECT_TRUE(keys(p).empty());
    EXPECT_TRUE(client->list_multipart_uploads({.bucket = bucket, .prefix = p}).uploads.empty());
    (void)upload;
}

TEST_F(Ocf, AnMhlNamingItsFilesUnderTheCardsNameStillCoversThem) {
    const fs::path folder = dir / "set" / "DAY04";
    const std::vector<test::Clip> clips = {{"A001C001.mov", clip_bytes(700, 7)}};
    test::write_aged(folder / "A001" / "A001C001.mov", clips[0].content);
    // The MHL repeats the card's folder in the path. Joined to the card as it stands, it would
    // give A001/A001/A001C001.mov, which matches no key, and the clip would look uncovered.
    test::write_aged(folder / "A001" / "A001.mhl", test::mhl_v1({{"A001/A001C001.mov", clips[0].content}}));
    auto provider = std::make_shared<FixedProvider>(bucket, prefix_of("DAY04"));
    auto state = std::make_shared<up::state::State>(dir / "state4");
    up::transfer::Uploader uploader(provider, state, {.concurrency = 1});
    const auto cards = up::mhl::discover_cards(folder);
    // Asserted because the first card is used by index next.
    ASSERT_EQ(cards.size(), 1u);
    ASSERT_TRUE(uploader.process_card(cards[0]).ok());

    ASSERT_TRUE(download_ocf(*client, bucket, "p1", "DAY04", dir / "arch", "QZ").ok());
    // Not forced, so a clip left uncovered would make this call throw instead of returning a
    // report.
    const Json report =
        purge_ocf(*client, bucket, "p1", "DAY04", latest_download_report(*client, bucket, "p1", "DAY04"));
    EXPECT_TRUE(report["ok"]);
    EXPECT_EQ(report["uncovered"], Json::array());
}

TEST_F(Ocf, ForgedEvidenceCoversNothing) {
    upload_day();
    download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ");
    auto evidence = latest_download_report(*client, bucket, "p1", "DAY01");
    ASSERT_TRUE(evidence);
    // Alters the hash of one clip only and leaves the sizes and the other entries as they were.
    for (Json& f : (*evidence)["files"])
        if (f["path"] == "A001C001.mov") f["hash"] = "00000000000000000000000000000000";
    const std::string text = error_of([&] { purge_ocf(*client, bucket, "p1", "DAY01", evidence); });
    // All five objects lose their cover, not just the altered clip: evidence that does not hold in
    // one place is not used in part.
    EXPECT_TRUE(text.starts_with("5 objeto(s) no están en una bajada verificada")) << text;
}

TEST_F(Ocf, ForcedPurgeOf2500ObjectsInThreeBatches) {
    const std::string p = prefix_of("DAY02");
    {
        // Shared by the six workers; each next++ hands out an index once, so no key is written
        // twice or left out. It is declared before the threads, so it outlives them, and the
        // jthreads join when the block closes, before anything is counted.
        std::atomic<int> next{0};
        std::vector<std::jthread> workers;
        for (int w = 0; w < 6; ++w)
            workers.emplace_back([&] {
                for (int i = next++; i < 2500; i = next++) {
                    // Indexes 0 to 2489 become clips spread over cards A000 to A006, 2490 to 2497
                    // eight materials, and 2498 and 2499 two reports, which leaves 2498 objects of
                    // material.
                    const std::string key = i < 2490   ? fmt::format("{}A{:03}/C{:04}.mov", p, i % 7, i)
                                            : i < 2498 ? fmt::format("{}_materiales/m{}.txt", p, i)
                                                       : fmt::format("{}_reports/A00{}.json", p, i - 2498);
                    client->put_object({.bucket = bucket, .key = key, .body = s3::Body::from_string("x")});
                }
            });
    }
    Counting counting(*client);
    EXPECT_NE(error_of([&] {
                  purge_ocf(counting, bucket, "p1", "DAY02", std::nullopt);
              }).find("2498 objeto(s) no están en una bajada verificada"),
              std::string::npos);
    // Also gives the forced run a clean start: the batches compared below belong to that run
    // alone.
    EXPECT_TRUE(counting.batches.empty());

    const Json report = purge_ocf(counting, bucket, "p1", "DAY02", std::nullopt, {.force = true, .log = log.sink()});
    // S3 takes at most 1000 keys in one DeleteObjects request, so 2500 objects need two full
    // batches and a rest of 500.
    EXPECT_EQ(counting.batches, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_TRUE(report["ok"]) << base::dump_json(report["errors"]);
    EXPECT_EQ(report["count"], 2500);
    // Each object holds one byte, so this total covers the 2498 of material and not the two
    // reports, while count takes in all 2500.
    EXPECT_EQ(report["bytes"], 2498);
    EXPECT_EQ(report["uncovered"].size(), 2498u);  // the reports are never uncovered material
    EXPECT_TRUE(report["forced"]);
    EXPECT_TRUE(report["evidence"].is_null());
    EXPECT_TRUE(report["code"].is_null());
    EXPECT_EQ(report["remaining"], Json::array());
    // Cards are listed in key order, where "_" comes after "A", so the materials stand last.
    EXPECT_EQ(report["cards"].back(), "_materiales");
    EXPECT_TRUE(log.contains("Deleting 2500 object(s), 0.0 GB, from s3://" + bucket + "/" + p));
}

TEST_F(Ocf, AVersionedBucketGivesNoCertificate) {
    moto_->set_versioning(bucket, "Enabled");
    put(prefix_of("DAY03") + "A001/C001.mov", "clip");
    // Forced because there is no evidence for this day; force lifts that refusal but does not earn
    // an ok.
    const Json report = purge_ocf(*client, bucket, "p1", "DAY03", std::nullopt, {.force = true});
    EXPECT_EQ(report["remaining"], Json::array());  // delete markers hide every byte still kept
    // An empty listing is not enough here. In a versioned bucket a plain delete only adds a
    // marker, so the report has to ask for the bucket's versioning and answer no.
    EXPECT_FALSE(report["ok"]);
    EXPECT_EQ(report["errors"], (Json{"el bucket guarda versiones: los objetos no se borraron del todo"}));
}

TEST_F(Ocf, EndToEndThroughTheCdnWithTheServersNotices) {
    upload_day();
    // Works on the same server and bucket as the upload, so what comes through the CDN can be
    // checked against the same lists and reports.
    standin::varnex::Server varnex({.token = "tok", .s3_endpoint = moto_->endpoint(), .bucket = bucket});
    varnex.start();
    // A chunk of 1000 bytes splits the 2600-byte clip, so the CDN route also has to put a file
    // together from pieces.
    cdn::CdnTransport transport(varnex.url(), "tok", "p1", "DAY01", {.concurrency = 3, .chunk = 1000});
    const auto got = download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ", {.transport = &transport});
    ASSERT_TRUE(got.ok()) << base::dump_json(got.report);
    EXPECT_EQ(got.report["download"]["via"], "cdn");
    EXPECT_EQ(post_ocf_event(varnex.url(), "tok", "p1", "DAY01", "downloaded", got.report),
              (std::pair<bool, std::string>{true, ""}));

    // Another machine, another empty folder: the evidence comes from the bucket.
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    // Only the bucket and the day are passed, no local folder, so a machine that never ran the
    // download can still purge.
    const auto evidence = latest_download_report(*client, bucket, "p1", "DAY01");
    ASSERT_TRUE(evidence);
    const Json report = purge_ocf(*client, bucket, "p1", "DAY01", evidence);
    EXPECT_TRUE(report["ok"]) << base::dump_json(report);
    EXPECT_FALSE(report["forced"]);
    EXPECT_EQ(report["uncovered"], Json::array());
    EXPECT_TRUE(keys(prefix_of("DAY01")).empty());
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // The address ends in a slash this time and must still reach the same route. The last argument
    // is the force flag, which the server receives in the body.
    EXPECT_EQ(post_ocf_event(varnex.url() + "/", "tok", "p1", "DAY01", "deleted", report, false),
              (std::pair<bool, std::string>{true, ""}));

    const auto events = varnex.ocf_events("p1", "DAY01");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "downloaded");
    EXPECT_EQ(events[1].kind, "deleted");
    // The certificate arrives whole, member for member, and not as a summary.
    EXPECT_EQ(events[1].body["report"], report);
    EXPECT_EQ(events[1].body["force"], false);
    EXPECT_TRUE(events[1].body["host"].is_string());

    // A refusal comes back as its status and detail; nothing raises.
    varnex.script("POST", "/projects/p1/nimbara/days/DAY01/ocf/deleted",
                  standin::varnex::Reply::detail(409, "  ya hay un certificado  "));
    // The detail loses its trailing blanks but keeps the leading ones: after "409" come the
    // separating space and the two from the reply.
    EXPECT_EQ(post_ocf_event(varnex.url(), "tok", "p1", "DAY01", "deleted", report),
              (std::pair<bool, std::string>{false, "409   ya hay un certificado"}));
    // Nothing is expected to listen on loopback port 1, so the connection itself fails. The text
    // of that failure depends on the system, so it only has to be non-empty.
    const auto unreachable = post_ocf_event("http://127.0.0.1:1", "tok", "p1", "DAY01", "deleted", report);
    EXPECT_FALSE(unreachable.first);
    EXPECT_FALSE(unreachable.second.empty());
    // Neither the refused notice nor the one that never arrived was recorded as an event.
    EXPECT_EQ(varnex.ocf_events("p1", "DAY01").size(), 2u);
}

}  // namespace
}  // namespace qz::node::ocf
