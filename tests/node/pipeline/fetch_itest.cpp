// The bucket side of fetch on moto_server: what a day's listing keeps (one table of keys), the
// download with its card reports, a rerun that skips everything yet totals the day in progress,
// a transport's prepare and download, keys that would land outside the destination, and a stop
// that leaves the ".part" file.

#include "qz_dailies_node/pipeline/fetch.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_uploader/s3/curl_client.hpp"
#include "standins/s3/moto.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

namespace qz::node::fetch::fetch_itest {
namespace {

namespace fs = std::filesystem;
// Seeds day folders in a moto bucket, lists them with list_day and downloads them with
// download_day, checking both what comes back and what lands on disk. The server is shared by the
// suite and its objects stay, so each test writes under a day of its own. The listing is the input
// of the download, and some tests edit it in between to add entries a bucket would not normally
// give. CountingTransport takes the place of the default download path to show which files are
// still asked for.
constexpr const char* BUCKET = "qz-fetch";

class FetchDay : public ::testing::Test {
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
        client = std::make_unique<s3::CurlClient>(
            s3::ClientConfig{.region = "us-east-1",
                             .credentials =
                                 [] {
                                     return s3::AwsCredentials{"testing", "testing", ""};
                                 },
                             .endpoint = moto_->endpoint()});
        i18n::set_language("en");
    }
    void TearDown() override { i18n::set_language(); }
    // Writes straight to the bucket without the uploader, so a test can store keys and broken
    // reports that the uploader would not make.
    void put(const std::string& key, const std::string& bytes) {
        client->put_object({.bucket = BUCKET, .key = key, .body = s3::Body::from_string(bytes)});
    }

    static standin::s3::MotoServer* moto_;
    std::unique_ptr<s3::CurlClient> client;
    test::TempDir dir;
};
standin::s3::MotoServer* FetchDay::moto_ = nullptr;

TEST_F(FetchDay, ListingKeepsFilesAndCardReports) {
    // An Ignored row is only checked one by one for absence from files. That it is not among the
    // reports either follows from the total of two further down.
    enum class Kind { File, Report, Ignored };
    struct Row {
        std::string rel;
        std::string body;
        Kind kind;
        std::string card;  // the file's card, or the card the report is filed under
    };
    // Covers the rules of the listing: the first part of the path is the card, so loose.txt is its
    // own; a "folder/" marker is no file; B002.json is filed under the name of its file; reports
    // whose name starts with an underscore are left out; and a report that cannot be parsed is
    // dropped without failing the day.
    const std::vector<Row> rows = {
        {"A001/A001C001.mov", "a1", Kind::File, "A001"},
        {"A001/sub/A001C002.mxf", "a2", Kind::File, "A001"},
        {"B002/B002C001.mov", "b1", Kind::File, "B002"},
        {"_materiales/sound/roll.wav", "wav", Kind::File, "_materiales"},
        {"loose.txt", "loose", Kind::File, "loose.txt"},
        {"folder/", "", Kind::Ignored, ""},
        {"_reports/A001.json", R"({"card": "A001", "summary": {"ok": true}})", Kind::Report, "A001"},
        {"_reports/B002.json", R"({"card": ""})", Kind::Report, "B002"},
        {"_reports/_materiales.json", R"({"card": "_materiales"})", Kind::Ignored, ""},
        {"_reports/_download_20260101.json", R"({"card": "X"})", Kind::Ignored, ""},
        {"_reports/broken.json", "{not json", Kind::Ignored, ""},
    };
    const std::string prefix = day_prefix("p1", "DAY01");
    EXPECT_EQ(prefix, "projects/p1/ocf/DAY01/");
    for (const auto& row : rows) put(prefix + row.rel, row.body);
    // Another day of the same project and the same card name, which must not leak into DAY01.
    put("projects/p1/ocf/DAY02/A001/other.mov", "other day");

    const RemoteDay day = list_day(*client, BUCKET, "p1", "DAY01");
    EXPECT_EQ(day.bucket, BUCKET);
    EXPECT_EQ(day.prefix, prefix);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rel);
        const auto file = std::ranges::find(day.files, row.rel, &RemoteFile::rel_path);
        EXPECT_EQ(file != day.files.end(), row.kind == Kind::File);
        // The EXPECT above does not stop the test, so the iterator is checked again before it is
        // dereferenced.
        if (row.kind == Kind::File && file != day.files.end()) {
            EXPECT_EQ(file->card(), row.card);
            EXPECT_EQ(file->key, prefix + row.rel);
            EXPECT_EQ(file->size, row.body.size());
        }
        if (row.kind == Kind::Report) EXPECT_TRUE(day.reports.contains(row.card));
    }
    EXPECT_EQ(day.reports.size(), 2u);
    // _materiales is missing here on purpose: it holds files but is not a card. loose.txt counts
    // as one.
    EXPECT_EQ(day.cards(), (std::vector<std::string>{"A001", "B002", "loose.txt"}));
    EXPECT_EQ(day.files_of("A001").size(), 2u);
    // The five File rows, materials included: 2 + 2 + 2 + 3 + 5 = 14. The reports' bytes are not
    // part of it.
    EXPECT_EQ(day.total_bytes(), 2u + 2 + 2 + 3 + 5);

    // A day with no keys is an empty listing and not an error, and downloading it succeeds with
    // nothing done.
    const RemoteDay empty = list_day(*client, BUCKET, "p1", "DAY09");
    EXPECT_TRUE(empty.files.empty());
    const auto nothing = download_day(*client, empty, dir / "empty");
    EXPECT_TRUE(nothing.ok());
    EXPECT_EQ(nothing.files + nothing.skipped, 0);
}

class CountingTransport final : public DownloadTransport {
public:
    explicit CountingTransport(s3::Client& s3) : s3_(s3) {}
    std::string name() const override { return "test"; }
    void prepare(const std::vector<RemoteFile>& files) override {
        ++prepared;
        // The size shows whether only the files still needed were passed, or the whole day.
        prepared_with = files.size();
    }
    void download(const RemoteFile& file, const fs::path& local, const Progress& progress, std::stop_token) override {
        const auto got = s3_.get_object({.bucket = BUCKET, .key = file.key});
        // Writes straight to the final path, with no ".part" step, and reports the size in one
        // call.
        test::write_file(local, got.body);
        // The callback may be unset, as in the third download below, and calling an empty
        // std::function throws.
        if (progress) progress(got.body.size());
        ++downloads;
    }
    int prepared = 0;
    std::size_t prepared_with = 0;
    int downloads = 0;

private:
    s3::Client& s3_;
};

TEST_F(FetchDay, DownloadThenRerunSkipsEverything) {
    const std::string prefix = day_prefix("p1", "DAY03");
    std::string big(5000, 'x');
    // A cycle of 23 letters does not fit evenly into parts of 1000 bytes, so each part starts on
    // another letter (the second on 'L') and parts joined in the wrong order would not compare
    // equal.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 23);
    put(prefix + "A001/A001C001.mov", big);
    put(prefix + "A001/A001C001.xml", "<xml/>");
    put(prefix + "_materiales/roll.wav", "wave");
    put(prefix + "_reports/A001.json", R"({"card": "A001", "note": "ñandú"})");
    const RemoteDay day = list_day(*client, BUCKET, "p1", "DAY03");
    const fs::path ocf = dir / "OCF";

    // Atomic because three downloads at a time may report from different threads.
    std::atomic<std::uint64_t> progress{0};
    test::CapturedLog log;
    const auto first = download_day(
        *client, day, ocf,
        {.concurrency = 3, .part_size = 1000, .progress = [&](std::uint64_t n) { progress += n; }, .log = log.sink()});
    EXPECT_TRUE(first.ok());
    // Two clip files and one material. The card report is written too, but counts neither as a
    // file nor in the bytes.
    EXPECT_EQ(first.files, 3);
    EXPECT_EQ(first.skipped, 0);
    EXPECT_EQ(first.bytes, day.total_bytes());
    EXPECT_EQ(progress.load(), day.total_bytes());
    EXPECT_EQ(base::read_file(ocf / "A001" / "A001C001.mov"), big);
    EXPECT_FALSE(fs::exists(ocf / "A001" / "A001C001.mov.part"));
    EXPECT_EQ(base::read_file(ocf / "_materiales" / "roll.wav"), "wave");
    // The report is not copied byte for byte: it is written again with a two-space indent, and its
    // non-ASCII letters stay as UTF-8.
    EXPECT_EQ(base::read_file(ocf / "_reports" / "A001.json"), "{\n  \"card\": \"A001\",\n  \"note\": \"ñandú\"\n}");
    EXPECT_EQ(local_reports(ocf).size(), 1u);

    CountingTransport transport(*client);
    // The second run must reach the full total from zero, so the first run's count is cleared.
    progress = 0;
    const auto again =
        download_day(*client, day, ocf, {.progress = [&](std::uint64_t n) { progress += n; }, .transport = &transport});
    EXPECT_EQ(again.files, 0);
    EXPECT_EQ(again.skipped, 3);
    EXPECT_EQ(again.bytes, 0u);
    // Skipped files are reported as progress though no byte was fetched, so a rerun ends at the
    // day's full 5010 bytes while again.bytes is 0.
    EXPECT_EQ(progress.load(), day.total_bytes());
    // With nothing to fetch, the transport is not even prepared.
    EXPECT_EQ(transport.prepared, 0);

    // One file gone (and one of the wrong size): the transport is prepared with those two only.
    fs::remove(ocf / "A001" / "A001C001.xml");
    // 3 bytes where the listing says 4: a file of the wrong size is fetched again, not accepted
    // because it exists.
    test::write_file(ocf / "_materiales" / "roll.wav", "wav");
    const auto third = download_day(*client, day, ocf, {.transport = &transport});
    EXPECT_EQ(transport.prepared, 1);
    EXPECT_EQ(transport.prepared_with, 2u);
    EXPECT_EQ(transport.downloads, 2);
    EXPECT_EQ(third.files, 2);
    EXPECT_EQ(third.skipped, 1);
    EXPECT_EQ(base::read_file(ocf / "_materiales" / "roll.wav"), "wave");
}

TEST_F(FetchDay, KeysThatWouldLandOutsideAreFailed) {
    const std::string prefix = day_prefix("p1", "DAY04");
    put(prefix + "A001/good.mov", "good");
    put(prefix + "L001/clip.mov", "linked");
    const fs::path ocf = dir / "OCF";
    const fs::path outside = dir / "outside";
    // The link's target has to exist, or a write through it would fail for that reason alone and
    // prove nothing.
    fs::create_directories(outside / "L001");
    fs::create_directories(ocf);
    fs::create_directory_symlink(outside / "L001", ocf / "L001");  // a card linked in by local mode

    RemoteDay day = list_day(*client, BUCKET, "p1", "DAY04");
    // These four are added by hand, after the listing: a step up with "..", an absolute path, an
    // empty path component and a backslash. Joining a std::filesystem path with an absolute one
    // drops the left side, so the second would be written to /etc itself.
    day.files.push_back({prefix + "../escape.mov", 3, "../escape.mov"});
    day.files.push_back({prefix + "/etc/qz-escape", 3, "/etc/qz-escape"});
    day.files.push_back({prefix + "A001//double.mov", 3, "A001//double.mov"});
    day.files.push_back({prefix + "A001\\back.mov", 3, "A001\\back.mov"});
    test::CapturedLog log;
    const auto result = download_day(*client, day, ocf, {.log = log.sink()});
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.files, 1);
    // The failures come in the order of the day's files: the listed L001 clip first, then the four
    // added ones. One bad path does not stop the rest, as good.mov still arrives.
    EXPECT_EQ(result.failed, (std::vector<std::string>{"L001/clip.mov", "../escape.mov", "/etc/qz-escape",
                                                       "A001//double.mov", "A001\\back.mov"}));
    EXPECT_TRUE(log.contains("  Download failed for ../escape.mov: the path lies outside the destination folder"));
    // The path looks harmless as text; it is the link on disk that leads out of the destination.
    EXPECT_FALSE(fs::exists(outside / "L001" / "clip.mov"));
    EXPECT_FALSE(fs::exists(dir / "escape.mov"));
    EXPECT_FALSE(fs::exists("/etc/qz-escape"));
    EXPECT_EQ(base::read_file(ocf / "A001" / "good.mov"), "good");
}

TEST_F(FetchDay, MissingObjectFailsAndStopInterrupts) {
    const std::string prefix = day_prefix("p1", "DAY05");
    put(prefix + "A001/a.mov", std::string(3000, 'a'));
    RemoteDay day = list_day(*client, BUCKET, "p1", "DAY05");
    // Put in front, so that the failure comes before the good file and shows that the download
    // goes on after it. The bucket holds no such key.
    day.files.insert(day.files.begin(), {prefix + "A001/gone.mov", 10, "A001/gone.mov"});
    test::CapturedLog log;
    const auto result = download_day(*client, day, dir / "OCF", {.log = log.sink()});
    EXPECT_EQ(result.failed, std::vector<std::string>{"A001/gone.mov"});
    EXPECT_EQ(result.files, 1);
    // Only the start of the line is compared, because the rest is the error text of the S3 answer.
    EXPECT_TRUE(log.contains("  Download failed for A001/gone.mov: "));

    std::stop_source stop;
    // Without this the file would be skipped as complete and there would be no transfer to
    // interrupt.
    fs::remove(dir / "OCF" / "A001" / "a.mov");
    // a.mov has 3000 bytes, so it takes three parts. The first progress call asks for the stop,
    // and with one worker there are still parts to come. The stop is thrown as Interrupted and not
    // listed as a failed file.
    EXPECT_THROW(download_day(*client, day, dir / "OCF",
                              {.concurrency = 1,
                               .part_size = 1000,
                               .progress = [&](std::uint64_t) { stop.request_stop(); },
                               .stop = stop.get_token()}),
                 base::Interrupted);
    // The partial file stays under its ".part" name, so it cannot be taken for a finished clip.
    EXPECT_TRUE(fs::exists(dir / "OCF" / "A001" / "a.mov.part"));
}

}  // namespace
}  // namespace qz::node::fetch::fetch_itest
