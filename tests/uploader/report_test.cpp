/*
 * Checks how card and materials reports are built, written to disk, stored and delivered, with
 * storage in memory and a transport that fails on any call. The builders join three sources: the
 * manifest, the result of the current pass and the file rows kept in the state, so the tests fill
 * the state first and then compare the JSON. The clock and host name are fixed where whole
 * documents are compared. The delivery tests follow a report through its disk copy, its object,
 * its post and the marker that stays while something is owed.
 */
#include "qz_uploader/report.hpp"

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/json.hpp"
#include "tests/support/memory_s3.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace qz::uploader::report {
namespace {

// The outcome as (accepted, text), the form these cases were written in.
std::pair<bool, std::string> answer(const varnex::Outcome& post) {
    return {post.accepted(), post.text()};
}
// Leaves an unset post unset, so comparing with an expected pair fails when no post was tried at
// all.
std::optional<std::pair<bool, std::string>> answer(const std::optional<varnex::Outcome>& post) {
    if (!post) return std::nullopt;
    return answer(*post);
}

namespace fs = std::filesystem;
using base::Json;
using state::FileState;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;
using namespace std::chrono_literals;

// 2026-09-21T14:13:20+00:00
constexpr double T0 = 1790000000;

// Sets neither a report URL nor a token; tests about posting add one or both to a copy.
Credentials credentials() {
    Credentials c;
    c.access_key_id = "ASIA";
    c.secret_access_key = "secret";
    c.session_token = "session";
    c.bucket = "qz-ingest";
    c.prefix = "projects/p1/ocf/DAY03/";
    c.region = "us-east-1";
    return c;
}

// The hash is the one that ReportTest::row stores as expected and computed, so an entry and its
// row agree unless a test says otherwise. An unset size stands for a manifest that gives none.
mhl::MHLEntry entry(std::string path, std::optional<std::uint64_t> size) {
    return {.rel_path = std::move(path), .size = size, .hashes = {{"xxh64", "0123456789abcdef"}}};
}

// Any call is a fault: the reports of ticket credentials must never reach the network.
class NoNetwork final : public http::Transport {
public:
    int calls = 0;
    // Counts before throwing, because a caller may catch the HttpError and turn it into an
    // outcome; the counter would still show that the call was made.
    http::Response send(const http::Request&) override {
        ++calls;
        throw http::HttpError("no network in this test");
    }
};

class ReportTest : public ::testing::Test {
protected:
    // The clock stands 100 seconds after T0, at 14:15:00, so a time taken from it cannot be
    // mistaken for one taken from a result.
    ReportTest() : clock_(base::SysTime(std::chrono::seconds(1790000100))), state_(dir_.path(), {.clock = &clock_}) {}

    // Puts one file row in the state, as an upload pass would leave it. The defaults describe a
    // file that was verified and had no error.
    void row(std::string card, std::string path, std::int64_t size, std::string status,
             std::optional<std::string> etag = std::nullopt, std::optional<bool> verified = true,
             std::optional<std::string> error = std::nullopt) {
        FileState f{.card = card, .rel_path = path, .size = size, .key = creds_.prefix + card + "/" + path};
        f.hash_algo = "xxh64";
        // Loose materials are in no manifest, so they have neither an expected hash nor a local
        // verdict, whatever the caller passes as verified.
        if (card != "_materiales") f.hash_expected = "0123456789abcdef";
        f.hash_computed = "0123456789abcdef";
        f.verified_local = card == "_materiales" ? std::nullopt : verified;
        f.etag = std::move(etag);
        // value() throws on a name that is not a status, so a misspelt one fails the test instead
        // of storing a wrong row.
        f.status = state::file_status_named(status).value();
        f.error = std::move(error);
        state_.upsert(f);
    }

    BuildOptions fixed() const { return {.clock = &clock_, .host = "dit-cart.local"}; }

    // The order of these members matters: state_ is built from the path of dir_ and keeps a
    // pointer to clock_, so both must be constructed before it and destroyed after it.
    test::TempDir dir_;
    test::FakeClock clock_;
    state::State state_;
    Credentials creds_ = credentials();
};

// One file uploaded on an earlier run, one now, one listed in the manifest but not on disk.
TEST_F(ReportTest, FinalReportGolden) {
    // The source path ends in a slash, and std::filesystem gives such a path an empty filename.
    // The report must still name the folder, "ascmhl".
    const mhl::MHLManifest manifest(
        dir_ / "A001", dir_ / "A001" / "ascmhl/", "ascmhl",
        {entry("A001C001.mxf", 1000), entry("A001C002.mxf", 2000), entry("A001C003.mxf", 500)});
    // Rows go in with the second file first, while the report lists them by path. The row of B002
    // must not appear, since only the rows of the manifest's own card belong in its report.
    row("A001", "A001C002.mxf", 2000, "done", "\"e2\"");
    row("A001", "A001C001.mxf", 1000, "done", "\"e1\"");
    row("B002", "B002C001.mxf", 1, "done", "\"other card\"");
    // These counts cover this pass only: uploaded is 1 although two rows are done, as the other
    // file went up earlier. The quarter second in started_at shows that fractions are printed with
    // six digits and whole seconds with none.
    transfer::CardResult result{.card = "A001",
                                .verified = 2,
                                .missing = {"A001C003.mxf"},
                                .uploaded = 1,
                                .bytes_uploaded = 2000,
                                .manifest_uploaded = true,
                                .started_at = T0 + 0.25,
                                .finished_at = T0 + 5};
    const auto report = build_report(manifest, result, state_, creds_, fixed());
    // The whole text is compared, so the order of the keys is fixed too. bytes_in_mhl is 1000 +
    // 2000 + 500 = 3500, from the manifest. A001C003.mxf has no row, so it is named under missing
    // but not in files, and that is enough to make ok false.
    EXPECT_EQ(base::dump_json(report, {.indent = 2}), R"({
  "schema": "varnex.ingest.card_report/1",
  "uploader_version": "0.1.2",
  "host": "dit-cart.local",
  "card": "A001",
  "manifest": {
    "format": "ascmhl",
    "source": "ascmhl"
  },
  "bucket": "qz-ingest",
  "prefix": "projects/p1/ocf/DAY03/",
  "started_at": "2026-09-21T14:13:20.250000+00:00",
  "finished_at": "2026-09-21T14:13:25+00:00",
  "summary": {
    "files_in_mhl": 3,
    "bytes_in_mhl": 3500,
    "verified": 2,
    "uploaded": 1,
    "bytes_uploaded": 2000,
    "missing": [
      "A001C003.mxf"
    ],
    "mismatched": [],
    "size_only": [],
    "failed": [],
    "manifest_uploaded": true,
    "ok": false
  },
  "files": [
    {
      "path": "A001C001.mxf",
      "size": 1000,
      "hash_algo": "xxh64",
      "hash_mhl": "0123456789abcdef",
      "hash_computed": "0123456789abcdef",
      "verified_local": true,
      "status": "done",
      "key": "projects/p1/ocf/DAY03/A001/A001C001.mxf",
      "etag": "\"e1\"",
      "error": null
    },
    {
      "path": "A001C002.mxf",
      "size": 2000,
      "hash_algo": "xxh64",
      "hash_mhl": "0123456789abcdef",
      "hash_computed": "0123456789abcdef",
      "verified_local": true,
      "status": "done",
      "key": "projects/p1/ocf/DAY03/A001/A001C002.mxf",
      "etag": "\"e2\"",
      "error": null
    }
  ]
})");
}

// Files on the card that its manifest does not list are named in the summary, before its verdict.
TEST_F(ReportTest, FilesNotInTheManifestAreNamed) {
    const mhl::MHLManifest v1(dir_ / "A003", dir_ / "A003.mhl", "mhl1", {entry("a.mov", 7)});
    row("A003", "a.mov", 7, "done", "\"e\"");
    transfer::CardResult result{.card = "A003", .verified = 1, .started_at = T0};
    // The key appears in the summary only when there are such files; the golden report above,
    // whose result names none, does not have it.
    result.not_in_mhl = {"extra.mov", "sub/notes.txt"};
    const auto report = build_report(v1, result, state_, creds_, fixed());
    std::vector<std::string> keys;
    // Iteration follows the order in which the keys were added, so the list can prove that
    // not_in_mhl comes just before ok.
    for (const auto& [name, value] : report["summary"].items()) keys.push_back(name);
    EXPECT_THAT(keys, ::testing::ElementsAre("files_in_mhl", "bytes_in_mhl", "verified", "uploaded", "bytes_uploaded",
                                             "missing", "mismatched", "size_only", "failed", "manifest_uploaded",
                                             "not_in_mhl", "ok"));
    EXPECT_EQ(report["summary"]["not_in_mhl"], Json::array({"extra.mov", "sub/notes.txt"}));
    EXPECT_EQ(report["summary"]["ok"], true) << "they are never uploaded, and do not fail the card";
}

// What varies from one result to the next: the manifest's source name, an unset manifest step,
// a mismatch, a result without an end (the time of building), the machine's own host name.
TEST_F(ReportTest, FinalReportVariants) {
    // The entry has no size, so it adds nothing to bytes_in_mhl, which is 0 below even though the
    // row in the state says 7.
    const mhl::MHLManifest v1(dir_ / "A002", dir_ / "A002.mhl", "mhl1", {entry("a.mov", std::nullopt)});
    row("A002", "a.mov", 7, "mismatch", std::nullopt, false, "size 7 differs from the MHL (8)");
    // Neither manifest_uploaded nor finished_at is set here. The first is reported as null, which
    // keeps "not known" apart from false, and the second is filled from the clock.
    transfer::CardResult result{.card = "A002", .mismatched = {"a.mov"}, .started_at = T0};
    const auto report = build_report(v1, result, state_, creds_, {.clock = &clock_});

    EXPECT_EQ(report["manifest"], (Json{{"format", "mhl1"}, {"source", "A002.mhl"}}));
    EXPECT_EQ(report["host"], base::host_name());
    EXPECT_EQ(report["started_at"], "2026-09-21T14:13:20+00:00");
    EXPECT_EQ(report["finished_at"], "2026-09-21T14:15:00+00:00");  // the clock: no end in the result
    EXPECT_EQ(report["summary"]["bytes_in_mhl"], 0);
    EXPECT_TRUE(report["summary"]["manifest_uploaded"].is_null());
    EXPECT_EQ(report["summary"]["mismatched"], Json::array({"a.mov"}));
    EXPECT_EQ(report["summary"]["ok"], false);
    ASSERT_EQ(report["files"].size(), 1u);
    EXPECT_EQ(report["files"][0]["verified_local"], false);
    EXPECT_EQ(report["files"][0]["status"], "mismatch");
    // The key is present with a null value; fields without a value are not left out of a file's
    // object.
    EXPECT_EQ(report["files"][0]["etag"], nullptr);
    EXPECT_EQ(report["files"][0]["error"], "size 7 differs from the MHL (8)");
}

TEST_F(ReportTest, StartedReportOfTwelveFilesOf300GB) {
    std::vector<mhl::MHLEntry> entries;
    // The total is 12 × 25,000,000,000 = 300,000,000,000 bytes, far beyond what 32 bits hold, so a
    // narrower sum would show up as a wrong number.
    for (int i = 1; i <= 12; ++i) entries.push_back(entry("C" + std::to_string(i) + ".mxf", 25'000'000'000ULL));
    const mhl::MHLManifest manifest(dir_ / "A003", dir_ / "A003" / "A003.mhl", "mhl1", entries);
    // There is no result yet, so the start time comes from the clock and the counts are all zero.
    const auto report = build_started_report(manifest, creds_, fixed());
    EXPECT_EQ(base::dump_json(report), R"({"schema": "varnex.ingest.card_report/1", "uploader_version": "0.1.2", )"
                                       R"("host": "dit-cart.local", "card": "A003", "manifest": {"format": "mhl1", )"
                                       R"("source": "A003.mhl"}, "bucket": "qz-ingest", "prefix": )"
                                       R"("projects/p1/ocf/DAY03/", "started_at": "2026-09-21T14:15:00+00:00", )"
                                       R"("summary": {"files_in_mhl": 12, "bytes_in_mhl": 300000000000, )"
                                       R"("verified": 0, "uploaded": 0, "bytes_uploaded": 0, "missing": [], )"
                                       R"("mismatched": [], "failed": [], "manifest_uploaded": false, )"
                                       R"("in_progress": true, "ok": false}, "files": []})");
    // The exact text above already implies these two; they state outright that a started report
    // has no end and no size_only list, unlike a final one.
    EXPECT_FALSE(report.contains("finished_at"));
    EXPECT_FALSE(report["summary"].contains("size_only"));
}

// Three files went up on an earlier pass, one more on this one: the report is evidence of all
// four, and of this pass's counts.
TEST_F(ReportTest, MaterialsReportOverTwoPasses) {
    row("_materiales", "SOUND/001.wav", 100, "done", "\"s1\"");
    row("_materiales", "LUT/show.cube", 20, "done", "\"l1\"");
    row("_materiales", "CDL/a.cdl", 5, "done", "\"c1\"");
    // The bytes are those of the three rows: 100 + 20 + 5 = 125.
    const transfer::MaterialsResult first{
        .uploaded = 3, .bytes_uploaded = 125, .started_at = T0, .finished_at = T0 + 1};
    const auto earlier = build_materials_report(first, state_, creds_, fixed());
    // files counts the rows in the state, while uploaded comes from the result. They agree on this
    // first pass and part on the next.
    EXPECT_EQ(earlier["summary"]["files"], 3);
    EXPECT_EQ(earlier["summary"]["uploaded"], 3);

    row("_materiales", "SOUND/002.wav", 200, "done", "\"s2\"");
    // The row of a real card, which must not be counted among the materials: the summary below
    // still says 4 files.
    row("A001", "A001C001.mxf", 1, "done");
    // One new file and three skipped ones account for the four rows, and bytes_uploaded covers
    // only the new file's 200 bytes.
    const transfer::MaterialsResult second{
        .uploaded = 1, .skipped = 3, .bytes_uploaded = 200, .started_at = T0 + 60, .finished_at = T0 + 61.5};
    const auto report = build_materials_report(second, state_, creds_, fixed());
    EXPECT_EQ(base::dump_json(report["summary"]),
              R"({"files": 4, "uploaded": 1, "skipped": 3, "bytes_uploaded": 200, "failed": [], "ok": true})");
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "uploader_version", "host", "card", "bucket", "prefix",
                                              "started_at", "finished_at", "summary", "files"}));
    EXPECT_EQ(report["schema"], "varnex.ingest.materials_report/1");
    EXPECT_EQ(report["card"], "_materiales");
    // T0 is 14:13:20, and 61.5 seconds later is 14:14:21.5.
    EXPECT_EQ(report["finished_at"], "2026-09-21T14:14:21.500000+00:00");
    ASSERT_EQ(report["files"].size(), 4u);
    // Files come sorted by path, not in the order they were stored: CDL, LUT, then the two of
    // SOUND.
    EXPECT_EQ(report["files"][0]["path"], "CDL/a.cdl");
    EXPECT_EQ(report["files"][3]["path"], "SOUND/002.wav");
    // Unlike a card's file, this object has no hash_mhl and no verified_local, since there is no
    // manifest to compare with.
    EXPECT_EQ(base::dump_json(report["files"][3]),
              R"({"path": "SOUND/002.wav", "size": 200, "hash_algo": "xxh64", "hash_computed": )"
              R"("0123456789abcdef", "status": "done", "key": "projects/p1/ocf/DAY03/_materiales/SOUND/002.wav", )"
              R"("etag": "\"s2\"", "error": null})");

    // One failed name makes ok false, although every materials row in the state is done.
    const transfer::MaterialsResult failing{.failed = {"SOUND/003.wav"}, .started_at = T0};
    EXPECT_EQ(build_materials_report(failing, state_, creds_, fixed())["summary"]["ok"], false);
}

TEST_F(ReportTest, WriteReportReplacesTheFileInOneStep) {
    Json report{{"schema", CARD_SCHEMA}, {"card", "CÁMARA_A"}, {"note", "día 3"}};
    const auto path = write_report(report, state_);
    EXPECT_EQ(path, state_.dir() / "reports" / "CÁMARA_A.json");
    // The copy on disk is indented by two spaces and has no line break at the end, while the
    // stored object is one line.
    EXPECT_EQ(base::read_file(path),
              "{\n  \"schema\": \"varnex.ingest.card_report/1\",\n  \"card\": \"CÁMARA_A\",\n"
              "  \"note\": \"día 3\"\n}");
    report["note"] = "again";
    EXPECT_EQ(write_report(report, state_), path);
    EXPECT_EQ(base::read_json_file(path)["note"], "again");
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    // Counts the entries of the folder. A single one means that no temporary file was left behind
    // under any name, not just the .tmp one checked above.
    EXPECT_EQ(std::distance(fs::directory_iterator(state_.dir() / "reports"), fs::directory_iterator()), 1);
}

TEST_F(ReportTest, WriteErrorsPropagate) {
    // With a folder in its place the report cannot be written. write_report lets the error out,
    // whereas deliver_report catches a failed write and returns it in write_error.
    fs::create_directories(state_.dir() / "reports" / "A001.json");  // a folder where the file goes
    EXPECT_THAT(
        [&] {
            write_report(Json{{"card", "A001"}}, state_);
        },
        ThrowsMessage<base::Error>((state_.dir() / "reports/A001.json").string() +
                                   ": no es un archivo regular; no se escribe"));
}

TEST_F(ReportTest, UploadReportAsOneLineJson) {
    test::MemoryS3 store("qz-ingest");
    const Json report{{"schema", CARD_SCHEMA}, {"card", "A001"}, {"host", "cámara"}, {"files", Json::array()}};
    // The key is the credentials' prefix followed by _reports/ and the card's name with .json.
    EXPECT_EQ(upload_report(report, creds_, store), "projects/p1/ocf/DAY03/_reports/A001.json");
    const auto& object = store.objects.at("projects/p1/ocf/DAY03/_reports/A001.json");
    EXPECT_EQ(object.bytes,
              R"({"schema": "varnex.ingest.card_report/1", "card": "A001", "host": "cámara", "files": []})");
    EXPECT_EQ(object.content_type, "application/json");
}

// A card name becomes a file name and an object key: anything but one plain segment is refused
// before either is made.
TEST_F(ReportTest, UnsafeCardNamesAreRefused) {
    struct Row {
        std::string name;
        Json card;
        std::string message;
    };
    // The message repeats the name as it came, so the control character case expects a real line
    // break inside the quotes. A null card stands for a report without the key.
    const std::vector<Row> rows = {
        {"parent folder", "..", "invalid card name: '..'"},
        {"a path", "../../etc/x", "invalid card name: '../../etc/x'"},
        {"backslash", "A\\B", "invalid card name: 'A\\B'"},
        {"empty", "", "invalid card name: ''"},
        {"control character", "A\n001", "invalid card name: 'A\n001'"},
        {"not text", 7, "the report has no card name"},
        {"absent", nullptr, "the report has no card name"},
    };
    test::MemoryS3 store("qz-ingest");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json report{{"schema", CARD_SCHEMA}};
        // A null row leaves the key out altogether, so it tests an absent card and not one that is
        // null.
        if (!row.card.is_null()) report["card"] = row.card;
        EXPECT_THAT([&] { write_report(report, state_); }, ThrowsMessage<base::Error>(row.message));
        EXPECT_THAT([&] { upload_report(report, creds_, store); }, ThrowsMessage<base::Error>(row.message));
        // deliver_report throws here as well. A bad name is not put in write_error or store_error,
        // where it would pass for a failure worth a retry.
        EXPECT_THAT([&] { deliver_report(report, state_, creds_, store); }, ThrowsMessage<base::Error>(row.message));
    }
    EXPECT_TRUE(store.objects.empty());
    // Not even the folder exists, so the name was checked before anything was created on disk.
    EXPECT_FALSE(fs::exists(state_.dir() / "reports"));
    // From a reports folder directly inside dir_, the path "../../etc/x" would lead to an etc
    // folder beside dir_.
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "etc"));
}

// Credentials of a ticket have no token: nothing is sent, neither by post_report nor when a
// final report is delivered, and no marker waits for a post that can never be made.
TEST_F(ReportTest, TicketCredentialsPostNothing) {
    auto transport = std::make_shared<NoNetwork>();
    const Json report{{"schema", CARD_SCHEMA}, {"card", "A001"}, {"summary", {{"ok", true}}}};
    // Posting needs both a URL and a token. This copy has only the URL, and no_url below has only
    // the token.
    auto ticket = creds_;
    ticket.report_url = "https://varnex.example.com/projects/p1/ingest/reports";
    EXPECT_EQ(answer(post_report(report, ticket, transport)), (std::pair<bool, std::string>{false, "no endpoint"}));
    auto no_url = creds_;
    no_url.api_token = "tok";
    EXPECT_EQ(answer(post_report(report, no_url, transport)), (std::pair<bool, std::string>{false, "no endpoint"}));
    auto empty = ticket;
    empty.api_token = "";
    EXPECT_EQ(answer(post_report(report, empty, transport)), (std::pair<bool, std::string>{false, "no endpoint"}));

    test::MemoryS3 store("qz-ingest");
    // The post is reported as not accepted, yet unsent stays false: having no endpoint is not a
    // failure that a retry could mend, so only the storage copy counts, and that went up.
    const auto sent = deliver_report(report, state_, ticket, store, {.transport = transport});
    EXPECT_EQ(sent.key, "projects/p1/ocf/DAY03/_reports/A001.json");
    EXPECT_EQ(answer(sent.post), (std::pair<bool, std::string>{false, "no endpoint"}));
    EXPECT_FALSE(sent.unsent);
    EXPECT_TRUE(unsent_reports(state_).empty());
    EXPECT_EQ(transport->calls, 0);
}

// A card whose storage spent every retry on this pass holds its report's storage copy too: not
// tried now, kept by its marker, stored by the next pass's retry.
TEST_F(ReportTest, AHeldStorageCopyWaitsForTheNextPass) {
    auto transport = std::make_shared<NoNetwork>();
    const Json report{{"schema", CARD_SCHEMA}, {"card", "A001"}, {"summary", {{"ok", false}}}};
    // Without a URL no post is owed, so the marker checked below can only be there for the storage
    // copy.
    auto ticket = creds_;
    ticket.report_url.reset();
    test::MemoryS3 store("qz-ingest");
    // A reason in hold_store keeps the upload from being tried, and the same reason ends up in
    // store_error behind "held for a later pass: ".
    const auto held = deliver_report(report, state_, ticket, store,
                                     {.transport = transport, .hold_store = "a.mxf used every retry on (HTTP 500)"});
    // No put was made at all, which is more than finding no object: a held copy must not cost
    // another attempt.
    EXPECT_THAT(store.puts, IsEmpty());
    EXPECT_EQ(held.key, std::nullopt);
    EXPECT_EQ(held.store_error, "held for a later pass: a.mxf used every retry on (HTTP 500)");
    EXPECT_TRUE(held.unsent);
    // The disk copy has to be there, because the retry sends the report from it.
    EXPECT_TRUE(fs::exists(held.path));
    const auto waiting = unsent_reports(state_);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_TRUE(waiting[0].store);

    // These options carry no hold_store, so the copy that was held goes up now and its marker is
    // removed.
    const auto retried = retry_unsent(state_, ticket, store, {.transport = transport});
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0].key, "projects/p1/ocf/DAY03/_reports/A001.json");
    EXPECT_TRUE(unsent_reports(state_).empty());
}

TEST_F(ReportTest, StartedReportsAreNeverKept) {
    const mhl::MHLManifest manifest(dir_ / "A001", dir_ / "A001" / "A001.mhl", "mhl1", {entry("a.mxf", 1)});
    test::MemoryS3 store("qz-ingest");
    // The refusal is an exception and not an error field in the result, because a caller that
    // passes a started report has made a mistake that no retry would cure.
    EXPECT_THAT([&] { deliver_report(build_started_report(manifest, creds_, fixed()), state_, creds_, store); },
                ThrowsMessage<base::ValueError>("a started report is posted, never kept"));
    EXPECT_TRUE(store.objects.empty());
}

}  // namespace
}  // namespace qz::uploader::report
