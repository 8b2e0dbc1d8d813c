// The uploader against moto_server through the real storage client: a card of three files
// read back byte for byte, and an upload killed mid-way that the next run completes. moto
// holds parts to S3's 5 MiB minimum, so the parts here are 5 MiB.

#include "qz_uploader/transfer.hpp"

#include "qz_uploader/hashing.hpp"
#include "qz_uploader/report.hpp"
#include "qz_uploader/s3/curl_client.hpp"
#include "standins/s3/moto.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qz::uploader::transfer {
namespace {

namespace fs = std::filesystem;
using state::FileState;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// The bucket name has to agree in three places: the suite creates it on the server, MotoProvider
// hands it to the uploader, and the tests read back from it directly.
constexpr const char* BUCKET = "qz-ingest";
constexpr std::int64_t MIB = 1024 * 1024;

// Hands out the same keys on every call; the prefix given at construction is the only thing that
// varies, and it decides under which day's folder the uploader writes.
class MotoProvider final : public CredentialProvider {
public:
    explicit MotoProvider(std::string prefix) : prefix_(std::move(prefix)) {}
    Credentials current() override {
        return {.access_key_id = "testing",
                .secret_access_key = "testing",
                .session_token = "testing",
                .bucket = BUCKET,
                .prefix = prefix_,
                .region = "us-east-1"};
    }

private:
    std::string prefix_;
};

//! The real client, with the part numbers it was asked to send written down.
class CountingClient final : public s3::Client {
public:
    // Wraps the client that does the real work. Each call is passed straight on, so the uploader
    // behaves as it would without the wrapper.
    explicit CountingClient(std::shared_ptr<s3::Client> inner) : inner_(std::move(inner)) {}
    // Returns a sorted copy taken under the lock, because parts sent by several workers arrive in
    // no fixed order and a test wants to compare them with a plain list.
    std::vector<int> parts() const {
        std::lock_guard lock(mutex_);
        auto sorted = parts_;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    s3::PutObjectResult put_object(const s3::PutObjectRequest& r) override { return inner_->put_object(r); }
    s3::CreateMultipartUploadResult create_multipart_upload(const s3::CreateMultipartUploadRequest& r) override {
        return inner_->create_multipart_upload(r);
    }
    s3::UploadPartResult upload_part(const s3::UploadPartRequest& r) override {
        {
            // The lock covers only the note of the number and is released before the request goes
            // out, so parts can still be sent side by side. The number is noted before the call,
            // so an attempt that fails counts too.
            std::lock_guard lock(mutex_);
            parts_.push_back(r.part_number);
        }
        return inner_->upload_part(r);
    }
    s3::ListPartsResult list_parts(const s3::ListPartsRequest& r) override { return inner_->list_parts(r); }
    s3::CompleteMultipartUploadResult complete_multipart_upload(const s3::CompleteMultipartUploadRequest& r) override {
        return inner_->complete_multipart_upload(r);
    }
    s3::ListObjectsV2Result list_objects_v2(const s3::ListObjectsV2Request& r) override {
        return inner_->list_objects_v2(r);
    }
    s3::GetObjectResult get_object(const s3::GetObjectRequest& r) override { return inner_->get_object(r); }
    s3::HeadObjectResult head_object(const s3::HeadObjectRequest& r) override { return inner_->head_object(r); }

private:
    std::shared_ptr<s3::Client> inner_;
    // Mutable so that the const parts() can lock it.
    mutable std::mutex mutex_;
    std::vector<int> parts_;
};

// Fills a string from a 32-bit xorshift generator, one step per byte, keeping the low byte. The
// same size and seed give the same bytes on every run, which lets a test rebuild what it expects.
// The generator's state must not start at zero, since it would then stay there; the small seeds
// used here keep it well away.
std::string content(std::size_t size, int seed) {
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

std::string digest(std::string_view algo, std::string_view bytes) {
    auto h = hashing::new_hasher(algo);
    h->update(bytes);
    return h->hexdigest();
}

std::uint32_t crc_of(std::string_view bytes) {
    return s3::crc32_update(0, bytes);
}

// S3's checksum of a multipart object: the CRC32 of the parts' CRC32s, and the part count.
std::string composite_crc(std::string_view bytes, std::size_t part_size) {
    // Collects four bytes per part. For 5 MiB + 1 bytes cut at 5 MiB that is two checksums, so
    // eight bytes are checksummed again and the result ends in "-2".
    std::string raw;
    std::size_t n = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += part_size, ++n) {
        const std::uint32_t c = crc_of(bytes.substr(offset, part_size));
        // Most significant byte first. The outer checksum is taken over these raw bytes, so
        // another byte order would give another value.
        for (int shift = 24; shift >= 0; shift -= 8) raw += static_cast<char>((c >> shift) & 0xff);
    }
    return fmt::format("{}-{}", s3::crc32_base64(crc_of(raw)), n);
}

// A card as an offload tool leaves it: the files and an MHL v1 list with xxhash64be digests.
fs::path write_card(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
    // The paths go into the XML as they are, without escaping, so a test's file names must not
    // hold characters such as an ampersand or an angle bracket.
    std::string hashes;
    for (const auto& [rel, bytes] : files) {
        test::write_file(root / rel, bytes);
        hashes += fmt::format(
            "  <hash>\n    <file>{}</file>\n    <size>{}</size>\n    <xxhash64be>{}</xxhash64be>\n  </hash>\n", rel,
            bytes.size(), digest("xxh64", bytes));
    }
    // The list is named after the card's folder, so a card in "A001" gets "A001/A001.mhl". The
    // tests later look for the uploaded manifest under that name.
    test::write_file(
        root / (root.filename().string() + ".mhl"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n" + hashes + "</hashlist>\n");
    return root;
}

class TransferMotoTest : public ::testing::Test {
protected:
    // One server serves the whole suite, so what one test uploads is still there for the next. The
    // tests stay apart by using their own day prefixes and card names. The bucket is made and the
    // endpoint published before any test builds a client.
    static void SetUpTestSuite() {
        moto_ = new standin::s3::MotoServer();
        moto_->create_bucket(BUCKET);
        ::setenv("QZ_S3_ENDPOINT", moto_->endpoint().c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("QZ_S3_ENDPOINT");
        // Runs after the variable is cleared, so the environment never names a server that is
        // already gone.
        delete moto_;
        moto_ = nullptr;
    }

    // A client for looking at storage from outside the uploader. Its prefix is empty because the
    // tests spell out whole keys in each request.
    std::shared_ptr<s3::Client> reader() { return make_s3_client(MotoProvider("").current()); }

    static inline standin::s3::MotoServer* moto_ = nullptr;
    // New for each test, unlike the server, so cards and upload state never carry over from one
    // test to another.
    test::TempDir dir_;
    test::CapturedLog log_;
};

TEST_F(TransferMotoTest, CardOfThreeFilesReadsBackByteForByte) {
    const std::string prefix = "projects/p1/ocf/DAY03/";
    // One file for each way of cutting: 1024 bytes go up whole, 5 MiB + 1 makes a full part and a
    // part of one byte, and 12 MiB makes parts of 5, 5 and 2 MiB.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"A001C001.mxf", content(1024, 1)},
        {"CLIPS/A001C002.mxf", content(5 * MIB + 1, 2)},
        {"CLIPS/A001C003.mxf", content(12 * MIB, 3)},
    };
    const fs::path card = write_card(dir_ / "A001", files);
    const auto manifest = mhl::find_manifest(card);
    ASSERT_TRUE(manifest);
    auto state = std::make_shared<state::State>(dir_.path());
    Uploader up(std::make_shared<MotoProvider>(prefix), state,
                {.part_size = MIN_PART_SIZE, .concurrency = 3, .log = log_.sink()});

    const CardResult result = up.process_card(*manifest);
    EXPECT_TRUE(result.ok()) << ::testing::PrintToString(result.failed) << ::testing::PrintToString(log_.lines());
    EXPECT_EQ(result.uploaded, 3);
    EXPECT_EQ(result.bytes_uploaded, 1024 + 5 * MIB + 1 + 12 * MIB);
    EXPECT_EQ(result.manifest_uploaded, true);
    EXPECT_EQ(state->card_status("A001"), state::CardStatus::done);

    auto s3 = reader();
    struct Want {
        std::size_t parts;  // 0: one PutObject
    };
    // In the same order as the files above; the loop pairs the two lists by index.
    const std::vector<Want> wants = {{0}, {2}, {3}};
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& [rel, bytes] = files[i];
        SCOPED_TRACE(rel);
        // Keys are the prefix, the card's folder name and the path inside the card, subfolders
        // included.
        const std::string key = prefix + "A001/" + rel;
        const auto got = s3->get_object({.bucket = BUCKET, .key = key});
        EXPECT_EQ(got.body.size(), bytes.size());
        // Compared as a boolean so that a failure does not print megabytes of binary data.
        EXPECT_TRUE(got.body == bytes) << "bytes differ";
        EXPECT_EQ(got.content_type, "application/octet-stream");
        const auto head = s3->head_object({.bucket = BUCKET, .key = key});
        if (wants[i].parts == 0) {
            EXPECT_EQ(head.checksum_crc32, s3::crc32_base64(crc_of(bytes)));
        } else {
            // S3 appends "-{parts}"; moto leaves the count out.
            const std::string want = composite_crc(bytes, static_cast<std::size_t>(MIN_PART_SIZE));
            // Accepts the checksum with or without the part count; the substring drops everything
            // from the dash on.
            EXPECT_THAT(head.checksum_crc32, ::testing::AnyOf(want, want.substr(0, want.find('-'))));
        }

        // The local record is held against both the source bytes and what storage answers, so the
        // two sides cannot drift apart unnoticed.
        const auto row = state->get("A001", rel);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, state::FileStatus::done);
        EXPECT_EQ(row->key, key);
        EXPECT_EQ(row->size, static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(row->verified_local, true);
        EXPECT_EQ(row->hash_algo, "xxh64");
        EXPECT_EQ(row->hash_computed, digest("xxh64", bytes));
        EXPECT_EQ(row->etag, head.etag);
        EXPECT_EQ(row->upload_id.has_value(), wants[i].parts > 0);
        // Asserted, not just expected, because the loop below cuts pieces by these part numbers. A
        // file sent whole still has a parts map, an empty one.
        ASSERT_EQ(row->parts->size(), wants[i].parts);
        for (const auto& [n, record] : *row->parts) {
            // Part numbers start at 1, so part 3 of the 12 MiB file begins at 10 MiB; substr stops
            // at the end of the string and gives the remaining 2 MiB.
            const std::string piece = bytes.substr(static_cast<std::size_t>((n - 1) * MIN_PART_SIZE),
                                                   static_cast<std::size_t>(MIN_PART_SIZE));
            // A record is the part's ETag, a bar and its CRC32 in base64. Only the checksum can be
            // worked out here, so only the tail is compared.
            EXPECT_TRUE(record.ends_with("|" + s3::crc32_base64(crc_of(piece)))) << record;
        }
    }
    const auto mhl = s3->get_object({.bucket = BUCKET, .key = prefix + "A001/A001.mhl"});
    EXPECT_EQ(mhl.body, base::read_file(card / "A001.mhl"));
    EXPECT_TRUE(log_.contains("  CLIPS/A001C003.mxf: 0/3 parts already in S3, uploading 3"));
}

TEST_F(TransferMotoTest, KilledMidUploadResumesWithTheMissingPartsOnly) {
    const std::string prefix = "projects/p1/ocf/DAY04/";
    // 3 * 5 MiB + 1024 bytes, so with 5 MiB parts the file has three full parts and a short one.
    const std::string bytes = content(3 * MIB * 5 + 1024, 4);  // four parts, the last of 1 KiB
    const fs::path card = write_card(dir_ / "B002", {{"B002C001.mxf", bytes}});
    const fs::path root = dir_ / "state";

    {
        // The last argument is the number of parts after which the child stops sending. The inner
        // block ends the child and closes the watching state before the second run opens the same
        // state folder.
        base::BackgroundProcess child({QZ_UPLOAD_CHILD, root.string(), card.string(), BUCKET, prefix, "2"});
        // The child records each part as storage accepts it, then stops dead after the second.
        state::State watch(root);
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        std::size_t recorded = 0;
        // Polls the state the child is writing. The loop also ends when the child exits early, so
        // a crash shows at once through the count below and not after the full two minutes.
        while (std::chrono::steady_clock::now() < deadline && child.running()) {
            const auto row = watch.get("B002", "B002C001.mxf");
            // Counts as zero while the child has not yet written a row, or a row without parts.
            recorded = row && row->parts ? row->parts->size() : 0;
            if (recorded >= 2) break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(recorded, 2u) << "the child did not get two parts into storage";
        // SIGKILL cannot be caught, so no cleanup code of the child runs and the state on disk is
        // what a sudden death leaves behind.
        ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
        child.stop();
    }

    auto state = std::make_shared<state::State>(root);
    const auto before = state->get("B002", "B002C001.mxf");
    // The saved upload id is what makes a resume possible; without it the rest of the test would
    // have nothing to compare.
    ASSERT_TRUE(before && before->upload_id);
    EXPECT_EQ(before->status, state::FileStatus::uploading);

    // Filled by the factory below when the uploader first needs a client, hence the check for null
    // before its parts are read.
    std::shared_ptr<CountingClient> counting;
    Uploader up(std::make_shared<MotoProvider>(prefix), state,
                {.part_size = MIN_PART_SIZE, .log = log_.sink(), .s3_client_factory = [&](const Credentials& c) {
                     // Each call of the factory replaces the counter, so the list read later is
                     // that of the last client built.
                     counting = std::make_shared<CountingClient>(make_s3_client(c));
                     return counting;
                 }});
    const auto manifest = mhl::find_manifest(card);
    ASSERT_TRUE(manifest);
    const CardResult result = up.process_card(*manifest);
    EXPECT_TRUE(result.ok()) << ::testing::PrintToString(log_.lines());
    ASSERT_TRUE(counting);
    // Parts 1 and 2 were accepted in the first run, so sending either again would fail here.
    EXPECT_THAT(counting->parts(), ElementsAre(3, 4));
    EXPECT_TRUE(log_.contains("  B002C001.mxf: 2/4 parts already in S3, uploading 2"));

    const auto after = state->get("B002", "B002C001.mxf");
    EXPECT_EQ(after->status, state::FileStatus::done);
    // The same id shows that the first upload was continued and finished, not replaced by a new
    // one.
    EXPECT_EQ(after->upload_id, before->upload_id);
    EXPECT_EQ(after->parts->size(), 4u);
    const auto got = reader()->get_object({.bucket = BUCKET, .key = prefix + "B002/B002C001.mxf"});
    // Digests keep a failure message short where comparing the bodies would print 15 MiB.
    EXPECT_EQ(digest("sha256", got.body), digest("sha256", bytes));
}

// A byte flipped between the card's verification and its upload, the file's time put back: the multipart
// upload of the changed bytes is never completed, and the report does not certify them. (A
// single upload carries the verified CRC32, which S3 checks on receipt; moto does not, so that
// case is the in-memory store's, which checks as S3 does.)
TEST_F(TransferMotoTest, BytesFlippedAfterVerificationAreNeverCompleted) {
    const std::string prefix = "projects/p1/ocf/DAY05/";
    // The first file goes up whole and the second in two parts. Only the second is altered, so the
    // first shows that a good file still goes through.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"C003C001.mxf", content(2048, 5)},
        {"C003C002.mxf", content(5 * MIB + 4096, 6)},
    };
    const fs::path card = write_card(dir_ / "C003", files);
    const auto manifest = mhl::find_manifest(card);
    ASSERT_TRUE(manifest);
    auto state = std::make_shared<state::State>(dir_.path());
    auto provider = std::make_shared<MotoProvider>(prefix);
    const fs::path changed_file = card / "C003C002.mxf";
    // Once every file is verified, as the card turns to its uploads.
    const auto flip = [&](const UploadEvent& e) {
        // Other events pass by untouched; acting on an earlier one would change the file before it
        // was hashed, and verification would simply find the mismatch.
        if (e.kind != UploadEvent::Kind::card || e.card_status != state::CardStatus::uploading) return;
        const auto t = fs::last_write_time(changed_file);
        std::string changed = files[1].second;
        // The flipped byte is 100 from the end, at offset 3996 of the second part. The first part
        // still matches what was hashed, so a check of that part alone would not notice.
        changed[changed.size() - 100] = static_cast<char>(changed[changed.size() - 100] ^ 1);
        test::write_file(changed_file, changed);
        // With size and modification time as they were, a glance at those two would take the file
        // for unchanged.
        fs::last_write_time(changed_file, t);
    };
    Uploader up(provider, state, {.part_size = MIN_PART_SIZE, .concurrency = 2, .log = log_.sink(), .events = flip});

    const CardResult result = up.process_card(*manifest);
    EXPECT_EQ(result.verified, 1) << "the changed file counts once, as what it now is";
    EXPECT_THAT(result.mismatched, ElementsAre("C003C002.mxf")) << ::testing::PrintToString(log_.lines());
    EXPECT_EQ(result.uploaded, 1);
    auto s3 = reader();
    // The client reports a missing object by throwing, which is how the test sees that the upload
    // was not completed.
    EXPECT_THROW(s3->head_object({.bucket = BUCKET, .key = prefix + "C003/C003C002.mxf"}), s3::ServiceError);
    // Limited to this test's prefix, since the server is shared with the other tests.
    EXPECT_TRUE(s3->list_multipart_uploads({.bucket = BUCKET, .prefix = prefix}).uploads.empty())
        << "the multipart upload is aborted";
    const auto row = state->get("C003", "C003C002.mxf");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, state::FileStatus::mismatch);
    EXPECT_EQ(row->error, "C003C002.mxf: changed since it was verified; verified again on the next pass");
    EXPECT_FALSE(row->upload_id);

    // The report is built from both the result and the saved state, so this also checks that the
    // two tell the same story.
    const auto report = report::build_report(*manifest, result, *state, provider->current());
    EXPECT_EQ(report["summary"]["ok"], false);
    EXPECT_EQ(report["summary"]["mismatched"], base::Json::array({"C003C002.mxf"}));
    ASSERT_EQ(report["files"].size(), 2u);
    // The report lists files in the manifest's order: the good one first, the changed one second.
    EXPECT_EQ(report["files"][0]["status"], "done");
    EXPECT_EQ(report["files"][1]["verified_local"], false);
    EXPECT_EQ(report["files"][1]["status"], "mismatch");
    EXPECT_EQ(state->card_status("C003"), state::CardStatus::incomplete);
}

TEST_F(TransferMotoTest, ACardUploadedToASecondDayIsThereUnderItsKeys) {
    const std::vector<std::pair<std::string, std::string>> files = {{"D001C001.mxf", content(4096, 7)}};
    const fs::path card = write_card(dir_ / "D001", files);
    const auto manifest = mhl::find_manifest(card);
    ASSERT_TRUE(manifest);
    auto state = std::make_shared<state::State>(dir_.path());
    // The state lives across both rounds while the uploader is new in each. On the second round
    // the rows already say done, but for the other day's keys, so the file has to go up again.
    for (const std::string day : {"DAY13", "DAY12"}) {
        auto provider = std::make_shared<MotoProvider>("projects/p1/ocf/" + day + "/");
        Uploader up(provider, state, {.part_size = MIN_PART_SIZE, .log = log_.sink()});
        const CardResult result = up.process_card(*manifest);
        EXPECT_EQ(result.uploaded, 1) << day;
        const auto report = report::build_report(*manifest, result, *state, provider->current());
        EXPECT_EQ(report["summary"]["ok"], true);
        ASSERT_EQ(report["files"].size(), 1u);
        EXPECT_EQ(report["files"][0]["key"], "projects/p1/ocf/" + day + "/D001/D001C001.mxf");
    }
    // Reads the second day's object, the one that would be missing if the first round's record had
    // been taken as proof of upload.
    const auto got = reader()->get_object({.bucket = BUCKET, .key = "projects/p1/ocf/DAY12/D001/D001C001.mxf"});
    EXPECT_TRUE(got.body == files[0].second);
}

}  // namespace
}  // namespace qz::uploader::transfer
