// The uploader against an in-memory store that speaks the storage client's interface, with
// knobs for the faults storage can answer with. Parts are 1 KiB here: the store holds parts
// to that size as S3 holds them to 5 MiB.

#include "qz_uploader/transfer.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "qz_uploader/hashing.hpp"
#include "qz_uploader/report.hpp"
#include "tests/support/memory_s3.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace qz::uploader::transfer {
namespace {

namespace fs = std::filesystem;
using base::Json;
using state::FileState;
using state::Parts;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::ThrowsMessage;

// The part size the fixture uses in place of S3's, which keeps multipart tests down to a few
// kilobytes.
constexpr std::int64_t KIB = 1024;
constexpr const char* BUCKET = "qz-ingest";
// Ends in a slash because keys are made by plain joining: this prefix, the card, a slash and the
// path in the card.
constexpr const char* PREFIX = "projects/p1/ocf/DAY03/";

// Takes the status before the message, the reverse of the exception's own constructor, so that
// tests can leave the message out. In a file's error it reads "code: message (HTTP status)".
s3::ServiceError service_error(std::string code, long status = 400, std::string message = "refused") {
    return s3::ServiceError(std::move(code), std::move(message), status);
}

// ---- the in-memory store ------------------------------------------------------------------

using MemoryStore = test::MemoryS3;

// ---- fixtures ------------------------------------------------------------------------------

class FakeProvider final : public CredentialProvider {
public:
    // Open to the tests, which change the keys or the prefix between calls; the next call of
    // current() gives the new values.
    Credentials credentials{.access_key_id = "ASIA1",
                            .secret_access_key = "secret",
                            .session_token = "token",
                            .bucket = BUCKET,
                            .prefix = PREFIX,
                            .region = "us-east-1"};
    // When set, every request for credentials throws with this text, as an expired ticket would.
    std::optional<std::string> failure;
    Credentials current() override {
        if (failure) throw CredentialsError(*failure);
        return credentials;
    }
};

std::string xxh64(std::string_view bytes) {
    auto h = hashing::new_hasher("xxh64");
    h->update(bytes);
    return h->hexdigest();
}

// Bytes that differ from part to part, so a part sent in the wrong place shows.
std::string content(std::size_t size, int seed = 1) {
    // Moving by one part shifts the pattern: with seed 1 the byte at 0 is 13, and the byte at 1024
    // is (31744 + 146 + 13) % 251 = 26. Another seed shifts the whole sequence, so two files of
    // the same size differ as well.
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 31 + i / 7 + static_cast<std::size_t>(seed) * 13) % 251);
    return s;
}

struct CardFile {
    std::string rel;
    std::string bytes;
    // How the manifest describes it: "xxh64" (right digest), "md5", "wrong" (a digest that does
    // not match), "none" (size-only), "size+1" (a size the file has not reached yet), "size-1"
    // (a size the file went past); "absent" writes no file.
    std::string entry = "xxh64";
};

// Gives each test a temporary folder, a saved state, an in-memory store and a clock that tests
// control, and collects what the uploader logs, reports and counts. Uploaders made by one test
// share the state and the store, which is how a second uploader stands for a later run.
class TransferTest : public ::testing::Test {
protected:
    // Log, events, progress, client factory and clock are set here whatever the caller passed. A
    // test that wants its own progress or event sink must install it with the setter afterwards.
    // The other options, such as concurrency, throttle and the sink for work already done, pass
    // through.
    std::unique_ptr<Uploader> uploader(UploaderOptions options = {}) {
        // The default part size is read as "not given" and becomes 1 KiB, the size the store
        // expects. A test that needs another size names it.
        if (options.part_size == DEFAULT_PART_SIZE) options.part_size = KIB;
        options.min_part_size = KIB;
        options.log = log_.sink();
        // Events are kept in their JSON form, so the tests compare what a reader of the protocol
        // would see.
        options.events = [this](const UploadEvent& e) { events_.push_back(e.to_json()); };
        options.progress = [this](std::uint64_t n) { progress_ += n; };
        // Every client is the same store, whatever the keys, so objects survive a change of
        // credentials. The key ids are noted to show when a new client was asked for.
        options.s3_client_factory = [this](const Credentials& c) {
            factory_keys_.push_back(c.access_key_id);
            return store_;
        };
        options.clock = &clock_;
        return std::make_unique<Uploader>(provider_, state_, std::move(options));
    }

    mhl::MHLManifest make_card(const std::vector<CardFile>& files, const std::string& name = "A001") {
        const fs::path root = dir_ / name;
        fs::create_directories(root);
        std::vector<mhl::MHLEntry> entries;
        for (const auto& f : files) {
            if (f.entry != "absent") test::write_file(root / f.rel, f.bytes);
            // The listed size starts out right; the cases below move it by one byte where a test
            // wants them to disagree.
            mhl::MHLEntry e{.rel_path = f.rel, .size = f.bytes.size()};
            // An absent file is listed like a good one, digest and all, so its absence from the
            // disk is the only thing wrong. An entry of "none" matches no case here and keeps an
            // empty digest list.
            if (f.entry == "xxh64" || f.entry == "absent") e.hashes["xxh64"] = xxh64(f.bytes);
            // Well formed as an xxh64 digest, sixteen hex digits, so it is refused for its value
            // and not its shape.
            if (f.entry == "wrong") e.hashes["xxh64"] = "0123456789abcdef";
            if (f.entry == "md5") {
                auto h = hashing::new_hasher("md5");
                h->update(f.bytes);
                e.hashes["md5"] = h->hexdigest();
            }
            // These two cases list the same size, one byte more than the file has. Only the file's
            // modification time, set below, tells a copy under way from a file that was cut.
            if (f.entry == "size+1" || f.entry == "cut") e.size = f.bytes.size() + 1;
            // Needs content of at least one byte, since the size is unsigned.
            if (f.entry == "size-1") e.size = f.bytes.size() - 1;
            // Shorter than listed: written a moment ago by the clock's time (still arriving), or
            // two days ago (cut).
            if (f.entry == "size+1") set_time(root / f.rel, clock_.now());
            if (f.entry == "cut") set_time(root / f.rel, clock_.now() - std::chrono::hours(48));
            entries.push_back(e);
        }
        const fs::path mhl = test::write_file(root / (name + ".mhl"), "<hashlist version=\"1.1\"/>\n");
        set_time(mhl, clock_.now() - std::chrono::hours(48));
        return mhl::MHLManifest(root, mhl, "mhl1", entries);
    }

    // The file system library has its own clock type, so the test clock's system time must be
    // converted before it can be stored.
    static void set_time(const fs::path& path, base::SysTime when) {
        fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
    }

    // A missing row fails the test but returns an empty record, so the checks that follow still
    // run without touching an absent value.
    FileState row(const std::string& rel, const std::string& card = "A001") {
        auto r = state_->get(card, rel);
        EXPECT_TRUE(r) << "no row for " << rel;
        return r.value_or(FileState{});
    }

    // A row an earlier run left mid-upload: verified, so this run does not read the file again.
    void save_uploading(const std::string& card, const std::string& rel, const std::string& bytes,
                        const std::string& upload_id, Parts parts) {
        // The row gives no modification time or inode, so a run that picks it up hashes the file
        // once more before it resumes the upload. Digest, size and key must agree with the card
        // and the prefix, or the upload would count as one of other content or another place.
        FileState f{.card = card,
                    .rel_path = rel,
                    .size = static_cast<std::int64_t>(bytes.size()),
                    .key = std::string(PREFIX) + card + "/" + rel,
                    .hash_algo = "xxh64",
                    .hash_expected = xxh64(bytes),
                    .hash_computed = xxh64(bytes),
                    .verified_local = true,
                    .upload_id = upload_id,
                    .parts = std::move(parts),
                    .status = state::FileStatus::uploading};
        state_->upsert(f);
    }

    // Picks events by their kind and keeps their order, so the first file event is that of the
    // first file reported.
    std::vector<Json> events_of(std::string_view kind) const {
        std::vector<Json> out;
        for (const auto& e : events_)
            if (e["event"] == kind) out.push_back(e);
        return out;
    }

    // Declared first because the saved state below is opened inside it. Members are built in this
    // order and destroyed in the reverse, so the folder outlives the state.
    test::TempDir dir_;
    test::FakeClock clock_;
    std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
    // Kept in a folder of its own beside the cards, so its files are not taken for files of a
    // card.
    std::shared_ptr<state::State> state_ = std::make_shared<state::State>(dir_ / "root");
    std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>(BUCKET);
    test::CapturedLog log_;
    std::vector<Json> events_;
    // Atomic because the uploader's workers may count bytes at the same moment.
    std::atomic<std::uint64_t> progress_{0};
    std::vector<std::string> factory_keys_;
};

// ---- verification --------------------------------------------------------------------------

TEST_F(TransferTest, OneFileCardsByHowTheManifestDescribesThem) {
    // The same 700 bytes serve every case, below the 1 KiB part size, so an accepted file takes
    // one PutObject. Only the manifest's description and the file's age change.
    const std::string bytes = content(700);
    struct Row {
        std::string name;
        std::string entry;
        std::string status;  // the row's status after processing ("" for no row)
        std::string error;   // the row's error
        // Whether the file was read and whether it was sent. Each adds 700 to the progress, which
        // is how the test tells one from the other.
        bool hashed;
        bool uploaded;
        std::string card_status;
    };
    const std::vector<Row> rows = {
        {"digest matches", "xxh64", "done", "", true, true, "done"},
        {"md5 digest matches", "md5", "done", "", true, true, "done"},
        {"size-only entry, hashed with xxh64 as evidence", "none", "done", "", true, true, "done"},
        {"larger than the MHL: not hashed, not uploaded", "size-1", "mismatch", "size 700 differs from the MHL (699)",
         false, false, "incomplete"},
        {"shorter than the MHL: still being copied, no row", "size+1", "", "", false, false, "incomplete"},
        {"shorter than the MHL and still for two days: cut", "cut", "mismatch", "size 700 differs from the MHL (701)",
         false, false, "incomplete"},
        {"digest differs", "wrong", "mismatch", "xxh64 mismatch: MHL 0123456789abcdef \u00b7 computed " + xxh64(bytes),
         true, false, "incomplete"},
        {"file missing on disk: no row", "absent", "", "", false, false, "incomplete"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each case gets its own card, C0, C1 and so on from its place in the table, since the
        // state and the store are shared and a reused name would find the previous row.
        const std::string card = "C" + std::to_string(&r - rows.data());
        const auto manifest = make_card({{"clip.mxf", bytes, r.entry}}, card);
        // Progress and the list of puts add up over the whole test, so they start from zero for
        // each case.
        progress_ = 0;
        store_->puts.clear();
        const CardResult result = uploader()->process_card(manifest);

        EXPECT_EQ(result.card, card);
        const auto stored = state_->get(card, "clip.mxf");
        // Must come before the general case without a row: both have an empty status, but a file
        // still arriving is listed as incomplete while an absent one is listed as missing.
        if (r.entry == "size+1") {
            EXPECT_FALSE(stored);
            EXPECT_THAT(result.incomplete, ElementsAre("clip.mxf"));
            EXPECT_TRUE(result.missing.empty());
        } else if (r.status.empty()) {
            EXPECT_FALSE(stored);
            EXPECT_THAT(result.missing, ElementsAre("clip.mxf"));
        } else {
            ASSERT_TRUE(stored);
            EXPECT_EQ(state::status_text(stored->status), r.status);
            EXPECT_EQ(stored->error.value_or(""), r.error);
            // Even a file that is refused has its key recorded.
            EXPECT_EQ(stored->key, std::string(PREFIX) + card + "/clip.mxf");
            // A file of the wrong size is turned down without being read, so its row holds no
            // digest.
            EXPECT_EQ(stored->hash_computed.has_value(), r.hashed);
        }
        // 1400 for a file that is hashed and sent, 700 for one whose digest differs, and 0 where
        // the size or the absence settled the matter.
        EXPECT_EQ(progress_.load(), (r.hashed ? 700u : 0u) + (r.uploaded ? 700u : 0u));
        EXPECT_EQ(result.uploaded, r.uploaded ? 1 : 0);
        EXPECT_EQ(result.bytes_uploaded, r.uploaded ? 700 : 0);
        EXPECT_EQ(store_->objects.contains(std::string(PREFIX) + card + "/clip.mxf"), r.uploaded);
        // A file without a listed digest is uploaded, but named in the result, so that nobody
        // takes it for one checked against the manifest.
        EXPECT_EQ(result.size_only,
                  r.entry == "none" ? std::vector<std::string>{"clip.mxf"} : std::vector<std::string>{});
        EXPECT_EQ(result.mismatched.size(), r.status == "mismatch" ? 1u : 0u);
        EXPECT_EQ(result.ok(), r.card_status == "done");
        const auto card_status = state_->card_status(card);
        ASSERT_TRUE(card_status);
        EXPECT_EQ(state::status_text(*card_status), r.card_status);
        // The manifest goes up even for a card with problems; it is the record of what the card
        // should hold.
        EXPECT_EQ(result.manifest_uploaded, true);
        EXPECT_TRUE(store_->objects.contains(std::string(PREFIX) + card + "/" + card + ".mhl"));
    }
    // The log is not cleared between the cases, so these lines may come from any of them.
    EXPECT_TRUE(log_.contains("  1 file(s) do not match the MHL: not uploaded"));
    EXPECT_TRUE(log_.contains("  1 file(s) listed in the MHL are missing on disk"));
}

TEST_F(TransferTest, EntryThatEscapesTheCardIsMissingAndNeverOpened) {
    // This is the very file "../secret.key" leads to from the card's folder. It exists and has the
    // listed seven bytes, so neither a check of existence nor one of size would turn the entry
    // away; the path itself has to.
    test::write_file(dir_ / "secret.key", "private");
    auto manifest = make_card({{"clip.mxf", "frames"}});
    manifest.entries.push_back({.rel_path = "../secret.key", .size = 7});
    // An absolute path would replace the card's folder when joined to it, so it needs refusing as
    // well.
    manifest.entries.push_back({.rel_path = "/etc/hostname", .size = 7});
    CardResult result;
    progress_ = 0;
    // Verification alone, without uploads, so the progress counts only bytes that were read.
    const auto rows = uploader()->verify_card(manifest, result);
    EXPECT_THAT(result.missing, ElementsAre("../secret.key", "/etc/hostname"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].rel_path, "clip.mxf");
    // "frames" is six bytes long; reading the file outside the card would have added seven.
    EXPECT_EQ(progress_.load(), 6u) << "only the card's own file was read";
    EXPECT_FALSE(state_->get("A001", "../secret.key"));
}

TEST_F(TransferTest, CardEventsAndLogLinesInOrder) {
    // The listed sizes are 100 and 49, so the card's events and the log say 149 bytes even though
    // the disk holds 150.
    const auto manifest = make_card({{"a.mxf", content(100)}, {"b.mxf", content(50), "size-1"}});
    uploader()->process_card(manifest);
    // The error is null unless given, because a file event carries that member in either case.
    auto file = [](std::string path, std::int64_t size, std::string status, Json error = nullptr) {
        return Json{{"event", "file"}, {"card", "A001"},   {"path", std::move(path)},
                    {"size", size},    {"status", status}, {"error", std::move(error)}};
    };
    auto card = [](std::string status) {
        return Json{{"event", "card"}, {"card", "A001"}, {"status", std::move(status)}, {"files", 2}, {"bytes", 149}};
    };
    // All verification results come before the card turns to uploading, and the refused file has
    // no upload events. The card's last event follows its last file, so a reader may take it as
    // the end of the pass.
    EXPECT_THAT(events_,
                ElementsAre(card("verifying"), file("a.mxf", 100, "verified"),
                            file("b.mxf", 50, "mismatch", "size 50 differs from the MHL (49)"), card("uploading"),
                            file("a.mxf", 100, "uploading"), file("a.mxf", 100, "done"), card("incomplete")));
    EXPECT_THAT(log_.lines(), ElementsAre("Card A001: 2 files, 149 B, manifest mhl1",
                                          "  1 file(s) do not match the MHL: not uploaded"));
}

// The uploader's events are records; their JSON form is the agent protocol's line, read back
// as the same record.
TEST(UploadEventTest, JsonFormKeepsTheProtocolsMembersAndReadsBack) {
    using Kind = UploadEvent::Kind;
    struct Row {
        std::string name;
        UploadEvent event;
        std::string json;
    };
    // The texts are compared as dumped, so the order of the members counts as well as their
    // values. A count of unlisted files appears only in the event that has one, while a file's
    // error is written as null when there is none.
    const std::vector<Row> rows = {
        {"card",
         {.kind = Kind::card, .card = "A001", .card_status = state::CardStatus::uploading, .files = 2, .bytes = 149},
         R"({"event":"card","card":"A001","status":"uploading","files":2,"bytes":149})"},
        {"card with files its manifest does not list",
         {.kind = Kind::card,
          .card = "A001",
          .card_status = state::CardStatus::done,
          .files = 1,
          .bytes = 9,
          .not_in_mhl = 3},
         R"({"event":"card","card":"A001","status":"done","files":1,"bytes":9,"not_in_mhl":3})"},
        {"file",
         {.kind = Kind::file, .card = "A001", .path = "a.mxf", .size = 100, .file_status = state::FileStatus::done},
         R"({"event":"file","card":"A001","path":"a.mxf","size":100,"status":"done","error":null})"},
        {"file with its error",
         {.kind = Kind::file,
          .card = "_materiales",
          .path = "SND/a.wav",
          .size = 5,
          .file_status = state::FileStatus::failed,
          .error = "gone"},
         R"({"event":"file","card":"_materiales","path":"SND/a.wav","size":5,"status":"failed","error":"gone"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both directions are checked from one row: the record gives exactly this line, and the
        // line gives an equal record, so members left out of the JSON must read back as their
        // defaults.
        EXPECT_EQ(row.event.to_json().dump(), row.json);
        EXPECT_EQ(UploadEvent::from_json(Json::parse(row.json)), row.event);
    }
    // Kinds, statuses and sizes that the protocol does not know are refused with a message naming
    // the value or member at fault, instead of turning into some default.
    EXPECT_THAT(
        [] {
            UploadEvent::from_json(Json{{"event", "progress"}});
        },
        ThrowsMessage<base::ValueError>("not an upload event: 'progress'"));
    EXPECT_THAT(
        [] {
            // The event lacks other members too; the message shows that the status is judged on
            // its own.
            UploadEvent::from_json(Json{{"event", "card"}, {"status", "lost"}});
        },
        ThrowsMessage<base::ValueError>("card event: unknown status 'lost'"));
    EXPECT_THAT(
        [] {
            UploadEvent::from_json(Json{{"event", "file"}, {"status", "done"}, {"size", -1}});
        },
        ThrowsMessage<base::Error>("file event: size is no count"));
}

// A file shorter than its MHL says is still arriving: named with how far it got, neither a
// mismatch nor recorded, and the card is not done.
TEST_F(TransferTest, AFileShorterThanItsManifestIsIncompleteNotAMismatch) {
    // The second file is listed with 51 bytes and has 50, written at the clock's present time. The
    // card's total is therefore 151.
    const auto manifest = make_card({{"a.mxf", content(100)}, {"b.mxf", content(50), "size+1"}});
    const CardResult result = uploader()->process_card(manifest);
    EXPECT_THAT(result.incomplete, ElementsAre("b.mxf"));
    EXPECT_TRUE(result.mismatched.empty());
    EXPECT_FALSE(result.ok());
    // Without a row the next pass looks at the file afresh, as though it had not been seen.
    EXPECT_FALSE(state_->get("A001", "b.mxf"));
    EXPECT_EQ(state::status_text(*state_->card_status("A001")), "incomplete");
    // Two lines for one file: the first says how far the copy got, the second gives the card's
    // count.
    EXPECT_THAT(log_.lines(), ElementsAre("Card A001: 2 files, 151 B, manifest mhl1",
                                          "  b.mxf: incomplete (still being copied): 50 of 51 bytes",
                                          "  1 file(s) incomplete (still being copied): not uploaded yet"));
}

// Storage keys are UTF-8: a file whose name is not fails on its own, saying why, and the card's
// other files go on.
TEST_F(TransferTest, ANameThatIsNotUtf8FailsPlainly) {
    // The byte 0xff occurs nowhere in valid UTF-8, but a Linux file name may hold it, so the file
    // can be written and verified under that name.
    const auto manifest = make_card({{"a.mxf", content(100)}, {"clip\xff.mxf", content(100)}});
    auto up = uploader();
    const auto result = up->process_card(manifest);
    EXPECT_EQ(result.uploaded, 1);
    ASSERT_EQ(result.failed.size(), 1u);
    // The row is found under the raw name, so the failure is kept for later runs and reports.
    const auto row = state_->get("A001", "clip\xff.mxf");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, state::FileStatus::failed);
    EXPECT_THAT(row->error.value_or(""), HasSubstr("the name is not valid UTF-8"));
    // Looks through everything the store received, the manifest included, so an attempt under a
    // repaired name would show too.
    for (const auto& key : store_->puts) EXPECT_THAT(key, Not(HasSubstr("clip"))) << "never sent";
}

// A manifest that lists nothing (one cut short) is no card: nothing is recorded for it.
TEST_F(TransferTest, AManifestWithoutEntriesIsRefused) {
    auto manifest = make_card({{"a.mxf", content(10)}});
    // The files are still on the card; only the list is empty.
    manifest.entries.clear();
    auto up = uploader();
    EXPECT_THAT([&] { up->process_card(manifest); },
                ThrowsMessage<base::Error>(HasSubstr("the manifest lists no files")));
    // The refusal comes before the card's status is written, so no later look at the state finds a
    // card that was never processed.
    EXPECT_EQ(state_->card_status("A001"), std::nullopt);
}

TEST_F(TransferTest, ProcessingACardTwiceReadsAndSendsNothingButTheManifest) {
    // 3000 bytes go up in three parts and 20 bytes in one request, so both ways of uploading are
    // repeated. The second file has no listed digest and must still be named as such when nothing
    // is read again.
    const auto manifest = make_card({{"a.mxf", content(3000)}, {"b.wav", content(20), "none"}});
    auto up = uploader();
    const auto first = up->process_card(manifest);
    EXPECT_EQ(first.uploaded, 2);
    EXPECT_EQ(first.bytes_uploaded, 3020);
    // Only the second pass is to be counted from here on.
    progress_ = 0;
    store_->puts.clear();
    store_->parts_sent.clear();
    const auto second = up->process_card(manifest);
    EXPECT_EQ(second.uploaded, 0);
    EXPECT_EQ(second.bytes_uploaded, 0);
    // Files checked on an earlier pass still count as verified, although this pass did not hash
    // them.
    EXPECT_EQ(second.verified, 2);
    EXPECT_THAT(second.size_only, ElementsAre("b.wav"));
    // Each byte counts twice, once for the hashing and once for the sending: 2 * 3020 = 6040. A
    // progress bar with that total reaches its end even when there was nothing left to do.
    EXPECT_EQ(progress_.load(), 2u * 3020u) << "what was hashed and sent before counts as done, once";
    EXPECT_THAT(store_->parts_sent, IsEmpty());
    // The manifest is small and goes up on every pass, changed or not.
    EXPECT_THAT(store_->puts, ElementsAre(std::string(PREFIX) + "A001/A001.mhl"));
    EXPECT_EQ(state_->card_status("A001"), state::CardStatus::done);
    EXPECT_TRUE(second.ok());

    // With a sink for work found done, those counts go there alone: nothing was read or sent.
    progress_ = 0;
    // The sink is installed on the same uploader, so the two passes differ in nothing but where
    // the counts go.
    std::uint64_t already = 0;
    up->set_already([&](std::uint64_t n) { already += n; });
    EXPECT_TRUE(up->process_card(manifest).ok());
    EXPECT_EQ(progress_.load(), 0u);
    EXPECT_EQ(already, 2u * 3020u);
}

TEST_F(TransferTest, ManifestThatCannotBeUploadedLeavesTheCardDone) {
    const auto manifest = make_card({{"a.mxf", "frames"}});
    // The store refuses any put whose key ends like this, so the clip goes through and only the
    // manifest fails.
    store_->fail_put_suffix = ".mhl";
    const auto result = uploader()->process_card(manifest);
    EXPECT_EQ(result.manifest_uploaded, false);
    // The card's status speaks of its files. A manifest that did not go up is shown by its own
    // flag and a log line.
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(state_->card_status("A001"), state::CardStatus::done);
    EXPECT_TRUE(log_.contains("  Could not upload the manifest A001.mhl: AccessDenied: Access Denied (HTTP 403)"));
}

// ---- single and multipart uploads -------------------------------------------------------

TEST_F(TransferTest, PartCountsAtTheBoundaries) {
    struct Row {
        std::string name;
        std::size_t size;
        std::vector<std::size_t> parts;  // empty: one PutObject
    };
    // The boundary is inclusive: a file of exactly 1024 bytes is still sent whole, and one byte
    // more makes it two parts. An empty file also takes a single put, since it has nothing to cut
    // into parts.
    const std::vector<Row> rows = {
        {"empty file", 0, {}},
        {"exactly one part size: one upload", 1024, {}},
        {"one byte more: two parts, the second of one byte", 1025, {1024, 1}},
        {"several parts and a short last one", 3 * 1024 + 5, {1024, 1024, 1024, 5}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string card = fmt::format("S{}", r.size);
        // Seeded by the size, so the files of the different cases do not share content.
        const std::string bytes = content(r.size, static_cast<int>(r.size));
        const auto manifest = make_card({{"clip.mxf", bytes}}, card);
        store_->creates = 0;
        // With three workers the parts may reach the store out of order; the checks below still
        // want them completed in order.
        const auto result = uploader({.concurrency = 3})->process_card(manifest);
        ASSERT_TRUE(result.ok()) << ::testing::PrintToString(result.failed);
        const std::string key = std::string(PREFIX) + card + "/clip.mxf";
        EXPECT_EQ(store_->object(key), bytes);
        EXPECT_EQ(store_->objects.at(key).content_type, "application/octet-stream");
        const FileState f = row("clip.mxf", card);
        EXPECT_EQ(f.status, state::FileStatus::done);
        EXPECT_TRUE(f.etag);
        if (r.parts.empty()) {
            // No multipart upload was opened, so there must be no id in the row either.
            EXPECT_EQ(store_->creates, 0);
            EXPECT_FALSE(f.upload_id);
            EXPECT_EQ(store_->objects.at(key).crc, s3::crc32_base64(s3::crc32_update(0, bytes)));
        } else {
            EXPECT_EQ(store_->creates, 1);
            EXPECT_TRUE(f.upload_id) << "kept after completion";
            // What the last completion request named. Storage puts the object together from this
            // list, so numbers, order and checksums all have to be right.
            ASSERT_EQ(store_->completed.size(), r.parts.size());
            std::size_t offset = 0;
            for (std::size_t i = 0; i < r.parts.size(); ++i) {
                const auto& p = store_->completed[i];
                EXPECT_EQ(p.part_number, static_cast<int>(i + 1));
                // Follows the offset by the expected lengths. For 3077 bytes the pieces start at
                // 0, 1024, 2048 and 3072, the last being five bytes long.
                const std::string piece = bytes.substr(offset, r.parts[i]);
                EXPECT_EQ(p.checksum_crc32, s3::crc32_base64(s3::crc32_update(0, piece)));
                // The record ties the ETag storage gave to the checksum of the bytes sent. A later
                // run needs both to decide whether a part it finds in storage is the one recorded
                // here.
                EXPECT_EQ(f.parts->at(p.part_number), MemoryStore::etag_of(piece) + "|" + p.checksum_crc32);
                offset += r.parts[i];
            }
            EXPECT_TRUE(log_.contains(
                fmt::format("  clip.mxf: 0/{} parts already in S3, uploading {}", r.parts.size(), r.parts.size())));
        }
    }
}

TEST_F(TransferTest, AThrottledUploadSendsAndCountsInSmallSteps) {
    // 10 kB/s and parts of 32 KiB: granted a part at a time, each part would wait 3.3 s and then
    // count at once. Sent a step at a time, the bytes leave (and count) at most 0.5 s of the
    // rate apart, in steps of at most that much, over the same time in all. Time is the
    // throttle's own (a clock that only its sleeps move), so a loaded machine changes nothing.
    struct Row {
        const char* name;
        std::size_t size;
        int concurrency;
    };
    const std::vector<Row> rows = {
        {"one upload of a part's size", 32 * KIB, 1},
        {"three parts on three workers", 96 * KIB, 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Sleeping moves the fixture's clock instead of waiting, so seconds of throttling pass in
        // no time and the times read below are exact.
        test::FakeSleeper sleeper(&clock_);
        auto limit = std::make_shared<throttle::Throttle>(10000.0, std::vector<throttle::Window>{}, clock_, sleeper);
        // Half a second of the rate: 10000 bytes per second give steps of 5000.
        EXPECT_EQ(limit->step_bytes(), 5000);
        const std::string card = fmt::format("T{}", r.size);
        const auto manifest = make_card({{"clip.mxf", content(r.size, 3)}}, card);
        // Guards the list, because with three workers the progress sink may be called from several
        // threads.
        std::mutex mutex;
        std::vector<std::pair<base::MonoTime, std::uint64_t>> counted;
        auto up = uploader({.part_size = 32 * KIB, .concurrency = r.concurrency, .throttle = limit});
        // Replaces the fixture's sink, so the fixture's own counter stays still in this test. Each
        // count is stored with the time at which it was made.
        up->set_progress([&](std::uint64_t n) {
            std::lock_guard lock(mutex);
            counted.emplace_back(clock_.monotonic(), n);
        });
        // Hashing does not move the fake clock, so this is also the time at which sending starts.
        const auto start = clock_.monotonic();
        ASSERT_TRUE(up->process_card(manifest).ok());
        // Hashing reads the file first, without the throttle.
        std::uint64_t hashed = 0;
        std::size_t i = 0;
        // Skips the counts that belong to hashing. They come before any sending and add up to
        // exactly the file's size, which the assertion below confirms.
        for (; i < counted.size() && hashed < r.size; ++i) hashed += counted[i].second;
        ASSERT_EQ(hashed, r.size);
        std::uint64_t sent = 0;
        base::MonoTime last = start;
        for (; i < counted.size(); ++i) {
            // No count may exceed one step, or the progress would jump.
            EXPECT_LE(counted[i].second, 5000u) << "step " << i;
            // Compared with the previous count, whichever worker made it, so a long silence
            // anywhere in the upload would show.
            EXPECT_LE(counted[i].first - last, std::chrono::seconds(1)) << "step " << i;
            last = counted[i].first;
            sent += counted[i].second;
        }
        EXPECT_EQ(sent, r.size);
        const double seconds = std::chrono::duration<double>(last - start).count();
        // 32768 bytes take about 3.28 seconds and 98304 about 9.83. The three workers share one
        // limit, so they are no faster together than one would be.
        EXPECT_NEAR(seconds, static_cast<double>(r.size) / 10000.0, 0.01) << "the long-run rate is the limit";
        for (const auto sleep : sleeper.sleeps()) EXPECT_LE(sleep, std::chrono::seconds(1));
    }
}

TEST_F(TransferTest, UnderALimitOnlyThePartsThatFillItAreInFlight) {
    // Parts on four workers. Without a limit all four send at once. With a limit that one part
    // fills (the store takes bytes as fast as they come, so the throttle holds every step back),
    // one part at a time goes at the whole rate, and a kill loses at most that one. With one a
    // part cannot fill (each step of the store takes a second and the throttle never holds it
    // back), a part more goes each time three seconds pass unheld, up to the workers. Time is
    // the fake clock of the throttle's sleeps and the store's steps.
    struct Row {
        const char* name;
        std::optional<double> limit;
        bool slow_store;
        std::int64_t part;
        int parts;
        // The highest number of parts expected under way at the same time.
        int most;
    };
    // In the second case a step is 2048 bytes, more than a whole part. In the third a step is 1024
    // bytes and takes the store a second, half of the allowed rate, so the throttle has no reason
    // to hold it and there is room for more parts.
    const std::vector<Row> rows = {
        {"no limit: every worker", std::nullopt, false, KIB, 8, 4},
        {"a limit one part fills: one at a time", 4096.0, false, KIB, 8, 1},
        {"a limit one part does not fill: more, up to the workers", 2048.0, true, 4 * KIB, 16, 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::FakeSleeper sleeper(&clock_);
        // Stays null in the case without a limit; the uploader takes that as no throttling.
        std::shared_ptr<throttle::Throttle> limit;
        if (r.limit)
            limit = std::make_shared<throttle::Throttle>(*r.limit, std::vector<throttle::Window>{}, clock_, sleeper);
        const std::string card = fmt::format("L{}", &r - rows.data());
        const std::string bytes = content(static_cast<std::size_t>(r.part * r.parts), 5);
        const auto manifest = make_card({{"clip.mxf", bytes}}, card);
        std::mutex mutex;
        std::condition_variable changed;
        int in_flight = 0;
        int most = 0;
        // Called as a part starts: counts it in, keeps the peak and wakes the parts that are
        // waiting for that peak.
        store_->before_part = [&](int) {
            std::lock_guard lock(mutex);
            most = std::max(most, ++in_flight);
            changed.notify_all();
        };
        // The in-memory parts would end as soon as they start: where more than one may be under
        // way, a part that has gone out stays under way until as many as expected are (or the
        // test gives up on them), so that the workers' starting pace on a loaded machine decides
        // nothing.
        store_->after_part = [&](int) {
            std::unique_lock lock(mutex);
            // Waits for the peak, not for the present number, so once enough parts have been seen
            // together nothing waits any more. The 30 seconds are real time, a bound that turns a
            // missing worker into a failed check instead of a hang.
            if (r.most > 1) changed.wait_for(lock, std::chrono::seconds(30), [&] { return most >= r.most; });
            // Only in the cases with several parts. Where one goes at a time the count is taken
            // down at the last step of the body, and doing it here as well would count the part
            // out twice.
            if (r.most > 1) --in_flight;
        };
        // The clock moves during the send itself, so the throttle sees time pass without having
        // slept.
        if (r.slow_store) store_->during_send = [&] { clock_.advance(std::chrono::seconds(1)); };
        // One at a time: a part's turn ends as its body's last step goes (the next part may then
        // start while the store's call for this one is still returning), so it is counted out
        // just before that step, on its own thread.
        std::map<std::thread::id, std::int64_t> steps;
        // Here a limit is set for certain, as the only case expecting a single part has one.
        if (r.most == 1) {
            const auto step = std::max<std::int64_t>(1, static_cast<std::int64_t>(limit->step_bytes()));
            // Steps per part, rounded up. With parts of 1024 bytes and steps of 2048 it is (1024 +
            // 2047) / 2048 = 1, so the first step is already the last.
            const std::int64_t last = (r.part + step - 1) / step;
            // The number of steps is copied because it belongs to this inner block, which ends
            // before the upload runs; the other names live until the end of the case.
            store_->during_send = [&, last] {
                std::lock_guard lock(mutex);
                // Counted per thread, as each worker sends one part at a time. The remainder finds
                // the last step of each part, since a worker's count goes on from one part to the
                // next.
                if (++steps[std::this_thread::get_id()] % last == 0) --in_flight;
            };
        }
        const auto result =
            uploader({.part_size = r.part, .concurrency = 4, .throttle = limit})->process_card(manifest);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(store_->object(std::string(PREFIX) + card + "/clip.mxf"), bytes);
        EXPECT_EQ(most, r.most);
        // The hooks refer to variables of this case, while the store lives on, so they must be
        // gone before the case ends.
        store_->before_part = {};
        store_->after_part = {};
        store_->during_send = {};
    }
}

TEST_F(TransferTest, IdleIsToldBetweenBodiesNeverWhileOneGoes) {
    // Two files of two parts of 4 KiB, sent in steps of 1 KiB under a limit one part fills: the
    // idle sink hears of each body's end, after its last step and before the next body's first.
    test::FakeSleeper sleeper(&clock_);
    // 2048 bytes per second give steps of 1024, so a part of 4 KiB leaves in four steps.
    auto limit = std::make_shared<throttle::Throttle>(2048.0, std::vector<throttle::Window>{}, clock_, sleeper);
    const auto manifest = make_card({{"a.mxf", content(8 * KIB, 1)}, {"b.mxf", content(8 * KIB, 2)}}, "I001");
    std::mutex mutex;
    // One letter for each event in the order it happens, written under a lock: s for a step of a
    // body, i for a call of the idle sink.
    std::string story;
    store_->during_send = [&] {
        std::lock_guard lock(mutex);
        story += 's';
    };
    auto up = uploader({.part_size = 4 * KIB, .concurrency = 4, .throttle = limit});
    up->set_idle([&] {
        std::lock_guard lock(mutex);
        story += 'i';
    });
    ASSERT_TRUE(up->process_card(manifest).ok());
    // Four bodies of four steps, each followed by one call. The files follow one another without
    // mixing, and the manifest's upload adds neither a step nor a call.
    EXPECT_EQ(story, "ssssissssissssissssi");
    store_->during_send = {};
}

TEST_F(TransferTest, ResumesWithThePartsStorageListsOnly) {
    const std::string bytes = content(5 * 1024 + 100);
    const auto manifest = make_card({{"clip.mxf", bytes}});
    const std::string key = std::string(PREFIX) + "A001/clip.mxf";
    // An earlier run: parts 1 to 3 recorded, but storage holds only 1 and 2.
    const std::string id = store_->start_upload(key);
    // The row and the storage are made to disagree on purpose. Parts 1 and 2 are in both, and part
    // 3 only in the row, so a run that believed the row would complete the upload with a part
    // storage does not have.
    Parts parts;
    parts[1] = store_->add_part(id, 1, bytes.substr(0, 1024));
    parts[2] = store_->add_part(id, 2, bytes.substr(1024, 1024));
    parts[3] = "\"lost\"|AAAAAA==";
    save_uploading("A001", "clip.mxf", bytes, id, parts);

    std::uint64_t already = 0;
    const auto result =
        uploader({.concurrency = 2, .already = [&](std::uint64_t n) { already += n; }})->process_card(manifest);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(already, 2048u) << "the two parts storage holds";
    // 5220 bytes hashed and 5220 - 2048 = 3172 sent, 8392 in all. The two parts found in storage
    // went to the other sink and are not counted here as well.
    EXPECT_EQ(progress_.load(), bytes.size() + bytes.size() - 2048u)
        << "hashed now (the row knows no time or inode of the file), and the parts sent now";
    std::vector<int> sent = store_->parts_sent;
    std::sort(sent.begin(), sent.end());
    EXPECT_THAT(sent, ElementsAre(3, 4, 5, 6));
    std::vector<int> completed;
    for (const auto& p : store_->completed) completed.push_back(p.part_number);
    // The completion names the parts found in storage together with those just sent, in ascending
    // order.
    EXPECT_THAT(completed, ElementsAre(1, 2, 3, 4, 5, 6));
    EXPECT_EQ(store_->object(key), bytes);
    const FileState after = row("clip.mxf");
    EXPECT_EQ(after.upload_id, id);
    EXPECT_EQ(after.parts->size(), 6u);
    // A part taken over from the earlier run keeps its record unchanged.
    EXPECT_EQ(after.parts->at(1), parts[1]);
    EXPECT_TRUE(log_.contains("  clip.mxf: 2/6 parts already in S3, uploading 4"));
}

TEST_F(TransferTest, ListPartsIsPagedUntilTheLastPage) {
    const std::string bytes = content(4 * 1024);
    const auto manifest = make_card({{"clip.mxf", bytes}});
    const std::string key = std::string(PREFIX) + "A001/clip.mxf";
    const std::string id = store_->start_upload(key);
    // The parts are in storage only; the row saved below has none. What the run knows about them
    // can therefore come from the listing alone.
    for (int n = 1; n <= 3; ++n) store_->add_part(id, n, bytes.substr((n - 1) * 1024, 1024));
    save_uploading("A001", "clip.mxf", bytes, id, {});
    store_->list_parts_page = 1;
    uploader()->process_card(manifest);
    // Three parts, one to a page, and no fourth request after the last page. Reading only the
    // first page would have sent parts 2 and 3 again.
    EXPECT_EQ(store_->list_parts_calls, 3) << "one part per page";
    EXPECT_THAT(store_->parts_sent, ElementsAre(4));
    EXPECT_EQ(store_->object(key), bytes);
}

TEST_F(TransferTest, UploadsThatCannotBeResumedStartAfresh) {
    struct Row {
        std::string name;
        std::optional<s3::ServiceError> list_error;
        std::int64_t part_size;  // the part size of this run (the earlier one cut 1 KiB parts)
        bool fresh;
        std::string error;  // the file's error when it fails instead
    };
    // The first three cases must begin a new upload, since the old one is gone or its parts do not
    // fit the new cutting. Being denied access says nothing about the upload's existence, so there
    // the id is kept for a later try.
    const std::vector<Row> rows = {
        {"storage no longer knows the upload", service_error("NoSuchUpload", 404), 1024, true, ""},
        {"a bare 404", service_error("404", 404, "Not Found"), 1024, true, ""},
        {"parts cut at another part size", std::nullopt, 2048, true, ""},
        {"the same part size resumes", std::nullopt, 1024, false, ""},
        {"any other answer fails the file and keeps the id", service_error("AccessDenied", 403, "Access Denied"), 1024,
         false, "AccessDenied: Access Denied (HTTP 403)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string card = "R" + std::to_string(&r - rows.data());
        const std::string bytes = content(3 * 1024 + 1);
        const auto manifest = make_card({{"clip.mxf", bytes}}, card);
        const std::string key = std::string(PREFIX) + card + "/clip.mxf";
        // The earlier run is set up anew for each case: an open upload with the first 1 KiB part
        // in it.
        const std::string id = store_->start_upload(key);
        Parts parts;
        parts[1] = store_->add_part(id, 1, bytes.substr(0, 1024));
        save_uploading(card, "clip.mxf", bytes, id, parts);
        // Assigned in every case, so an error from the case before is cleared where this one wants
        // none.
        store_->fail_list_parts = r.list_error;
        store_->parts_sent.clear();
        const auto result = uploader({.part_size = r.part_size})->process_card(manifest);
        const FileState after = row("clip.mxf", card);
        if (!r.error.empty()) {
            EXPECT_EQ(after.status, state::FileStatus::failed);
            EXPECT_EQ(after.error, r.error);
            // Keeping the id and the parts is what lets the next run continue once access is given
            // again.
            EXPECT_EQ(after.upload_id, id);
            EXPECT_EQ(after.parts, parts);
            EXPECT_THAT(result.failed, ElementsAre("clip.mxf"));
            EXPECT_TRUE(log_.contains("  Failed clip.mxf: " + r.error));
            continue;
        }
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(store_->object(key), bytes);
        // A new id is the sign of a new upload. Taking the old 1 KiB part into an upload cut at 2
        // KiB would leave a gap in the object.
        EXPECT_EQ(after.upload_id != id, r.fresh);
        // Division rounded up: 3073 bytes make four parts of 1024 or two of 2048. A resumed upload
        // sends one fewer, as the first part is there already.
        const std::size_t count = (3073 + r.part_size - 1) / r.part_size;
        EXPECT_EQ(store_->parts_sent.size(), r.fresh ? count : count - 1);
    }
    EXPECT_TRUE(log_.contains("  clip.mxf: the parts in S3 were cut at another part size; starting the upload again"));
}

TEST_F(TransferTest, AListingWithoutChecksumsKeepsOurs) {
    const std::string bytes = content(3 * 1024);
    const auto manifest = make_card({{"clip.mxf", bytes}});
    const std::string key = std::string(PREFIX) + "A001/clip.mxf";
    const std::string id = store_->start_upload(key);
    Parts parts;
    // Recorded and stored alike, so the checksum in the row can stand in for the one the listing
    // leaves out.
    parts[1] = store_->add_part(id, 1, bytes.substr(0, 1024));
    // Part 2's record has an ETag storage does not have for it: its checksum is not ours to use.
    store_->add_part(id, 2, bytes.substr(1024, 1024));
    // The ETag is what ties a record to the stored part. As the two differ, the recorded checksum
    // may be that of other bytes and must not be named in the completion.
    parts[2] = "\"other\"|AAAAAA==";
    save_uploading("A001", "clip.mxf", bytes, id, parts);
    // The listing gives no checksums, and with the next setting the answer to a sent part gives
    // none either.
    store_->list_parts_without_crc = true;
    store_->echo_crc = false;
    ASSERT_TRUE(uploader()->process_card(manifest).ok());
    ASSERT_EQ(store_->completed.size(), 3u);
    EXPECT_EQ(store_->completed[0].checksum_crc32, s3::crc32_base64(s3::crc32_update(0, bytes.substr(0, 1024))));
    // Left empty, not filled with a guess: a wrong checksum in the completion would be worse than
    // none.
    EXPECT_EQ(store_->completed[1].checksum_crc32, "");
    EXPECT_EQ(store_->completed[2].checksum_crc32, "") << "storage gave none for the part it took";
}

TEST_F(TransferTest, FailedPartsResumeOnTheNextRun) {
    const std::string bytes = content(4 * 1024);
    const auto manifest = make_card({{"clip.mxf", bytes}});
    // Part number and how often it fails: parts 2 and 4 fail once, so the second pass gets through
    // without the test changing anything.
    store_->fail_part = {{2, 1}, {4, 1}};
    auto up = uploader({.concurrency = 4});
    const auto first = up->process_card(manifest);
    EXPECT_THAT(first.failed, ElementsAre("clip.mxf"));
    FileState f = row("clip.mxf");
    EXPECT_EQ(f.status, state::FileStatus::failed);
    // The count covers all the parts that failed, while the text quotes a single answer.
    EXPECT_EQ(f.error,
              "2 part(s) failed; resumes on the next run: InternalError: We encountered an internal error. "
              "Please try again. (HTTP 500)");
    ASSERT_TRUE(f.upload_id);
    std::vector<int> recorded;
    // Parts 1 and 3 were recorded although others failed beside them; losing them would mean
    // sending them twice.
    for (const auto& [n, _] : *f.parts) recorded.push_back(n);
    EXPECT_THAT(recorded, ElementsAre(1, 3));
    EXPECT_EQ(state_->card_status("A001"), state::CardStatus::incomplete);

    // The same uploader is used for both passes, and only the two missing parts are to go up in
    // the second.
    store_->parts_sent.clear();
    const auto second = up->process_card(manifest);
    EXPECT_TRUE(second.ok());
    std::vector<int> sent = store_->parts_sent;
    std::sort(sent.begin(), sent.end());
    EXPECT_THAT(sent, ElementsAre(2, 4));
    // The unchanged id shows that the parts of both passes ended in one upload.
    EXPECT_EQ(row("clip.mxf").upload_id, f.upload_id);
    EXPECT_EQ(store_->object(std::string(PREFIX) + "A001/clip.mxf"), bytes);
}

TEST_F(TransferTest, CompletionAnswersThatForgetTheUpload) {
    struct Row {
        std::string code;
        bool forgets;
    };
    // The first five answers mean that this upload can no longer be completed with the parts it
    // has. An internal error may pass, so there the upload is kept.
    const std::vector<Row> rows = {{"NoSuchUpload", true},   {"404", true},
                                   {"InvalidPart", true},    {"InvalidPartOrder", true},
                                   {"EntityTooSmall", true}, {"InternalError", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        const std::string card = "K" + r.code;
        // 2055 bytes make parts of 1024, 1024 and 7.
        const auto manifest = make_card({{"clip.mxf", content(2048 + 7)}}, card);
        // Each case answers with HTTP 400, even the one whose code is "404", so it is the code
        // that decides and not the status.
        store_->fail_complete = service_error(r.code, 400, "no");
        auto up = uploader();
        up->process_card(manifest);
        const FileState f = row("clip.mxf", card);
        EXPECT_EQ(f.status, state::FileStatus::failed);
        EXPECT_EQ(f.error, r.code + ": no (HTTP 400)");
        // The id and the parts go together. A row that kept the parts without the id would count
        // parts of an upload that is no longer used.
        EXPECT_EQ(!f.upload_id.has_value(), r.forgets);
        EXPECT_EQ(f.parts->empty(), r.forgets);

        // The next pass: a forgotten upload starts again from the first part.
        store_->fail_complete.reset();
        store_->parts_sent.clear();
        store_->creates = 0;
        EXPECT_TRUE(up->process_card(manifest).ok());
        EXPECT_EQ(store_->creates, r.forgets ? 1 : 0);
        // A new upload sends all three parts. For the internal error they were in storage already,
        // so the next pass sends none and only completes.
        EXPECT_EQ(store_->parts_sent.size(), r.forgets ? 3u : 0u);
    }
}

TEST_F(TransferTest, SizeConfirmationFailures) {
    struct Row {
        std::string name;
        std::int64_t delta;
        bool hidden;
        std::string error;
    };
    // The upload itself succeeds in both cases; the failure comes from the listing made afterwards
    // to confirm the size. The store holds 100 bytes and adds the 5 only to what it lists.
    const std::vector<Row> rows = {
        {"listed at another size", 5, false, "S3 reports 105 bytes but the file has 100"},
        {"not listed", 0, true, "the object is not in S3 after completing the upload"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string card = "Z" + std::to_string(&r - rows.data());
        // Both settings are given in every case, so the first case's false size does not reach the
        // second.
        store_->listed_size_delta = r.delta;
        store_->hide_from_listing = r.hidden;
        const auto result = uploader()->process_card(make_card({{"clip.mxf", content(100)}}, card));
        EXPECT_THAT(result.failed, ElementsAre("clip.mxf"));
        EXPECT_EQ(row("clip.mxf", card).error, r.error);
        EXPECT_EQ(row("clip.mxf", card).status, state::FileStatus::failed);
    }
}

TEST_F(TransferTest, ACardsSizesAreConfirmedByOneListingOfItsFolder) {
    // An image sequence: 1,001 frames take one listing of the card's folder, two pages long,
    // not a listing per frame.
    std::vector<CardFile> frames;
    // Names of equal length, F0000 to F1000, sort as they count, and each frame has its own
    // content.
    for (int i = 0; i < 1001; ++i) frames.push_back({fmt::format("F{:04}.dpx", i), content(20, i)});
    const auto manifest = make_card(frames);
    auto up = uploader();
    store_->list_calls = 0;
    const auto result = up->process_card(manifest);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.uploaded, 1001);
    // An S3 listing returns at most 1000 keys to a page, so 1001 frames need two requests. Asking
    // for each frame would have taken over a thousand.
    EXPECT_EQ(store_->list_calls, 2);
    // The last frame in key order is on the second page, so it is confirmed only if the listing is
    // followed to its end.
    EXPECT_EQ(row("F1000.dpx").status, state::FileStatus::done);

    // A pass that ended between a file's upload and the card's listing left the file
    // "uploading" with its ETag: the next pass only confirms it, and sends nothing again.
    FileState sent = row("F0007.dpx");
    // Everything else in the row stays, the ETag above all; it is what tells that the bytes have
    // reached storage.
    sent.status = state::FileStatus::uploading;
    state_->upsert(sent);
    const std::size_t puts = store_->puts.size();
    store_->list_calls = 0;
    const auto again = up->process_card(manifest);
    EXPECT_TRUE(again.ok());
    // A file that was only confirmed on this pass counts among its uploads, as no earlier pass had
    // reported it done.
    EXPECT_EQ(again.uploaded, 1);
    EXPECT_EQ(store_->puts.size(), puts + 1) << "the manifest file only";
    EXPECT_EQ(store_->list_calls, 2);
    EXPECT_EQ(row("F0007.dpx").status, state::FileStatus::done);
}

TEST_F(TransferTest, ErrorTextIsCutTo500Characters) {
    std::string message(480, 'x');
    // The message becomes 530 characters long, but 580 bytes, since this letter takes two bytes in
    // UTF-8.
    for (int i = 0; i < 50; ++i) message += "\u00e9";
    // At 4000 bytes the file goes up in parts, so the refusal meets it when the upload is opened.
    store_->fail_create = service_error("InternalError", 500, message);
    uploader()->process_card(make_card({{"clip.mxf", content(4000)}}));
    const FileState f = row("clip.mxf");
    // "InternalError: " and 480 x make 495 characters; five two-byte ones complete the 500.
    EXPECT_EQ(*f.error, "InternalError: " + std::string(480, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9");
}

TEST_F(TransferTest, AfterOneFileSpendsItsRetriesTheCardsOthersAreNotSent) {
    // The store answers 500 to every upload: the first file spends the client's retries on it.
    store_->fail_create = service_error("InternalError", 500, "We encountered an internal error.");
    auto up = uploader();
    // All three are larger than a part, so each would begin by opening a multipart upload, which
    // the store counts.
    const auto manifest = make_card({{"a.mxf", content(4000)}, {"b.mxf", content(4001)}, {"c.mxf", content(4002)}});
    const auto result = up->process_card(manifest);
    EXPECT_THAT(result.failed, ElementsAre("a.mxf", "b.mxf", "c.mxf"));
    // If storage fails even after retries, the other files would most likely meet the same answer
    // after the same long wait. They are marked as failed without being tried.
    EXPECT_EQ(store_->creates, 1) << "only the first file asked storage";
    // The manifest waits too, and the result says why for the report's storage copy.
    EXPECT_THAT(store_->puts, IsEmpty());
    // False and not unset: the manifest was due on this pass and did not go up.
    EXPECT_EQ(result.manifest_uploaded, false);
    EXPECT_EQ(result.storage_held,
              "a.mxf used every retry on InternalError: We encountered an internal error. (HTTP 500)");
    EXPECT_TRUE(
        log_.contains("  The manifest of A001 is not sent on this pass: a.mxf used every retry on "
                      "InternalError: We encountered an internal error. (HTTP 500)"));
    // Only the file that was tried has the plain answer as its error. The others name that file,
    // so a reader can tell a cause from its consequence.
    EXPECT_EQ(row("a.mxf").error, "InternalError: We encountered an internal error. (HTTP 500)");
    for (const auto* name : {"b.mxf", "c.mxf"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(row(name).status, state::FileStatus::failed);
        EXPECT_EQ(row(name).error,
                  "not sent: a.mxf used every retry on InternalError: We encountered an internal error. (HTTP 500)");
    }
    // An answer no retry would change (access denied) stops nothing: each file is its own case.
    store_->fail_create = service_error("AccessDenied", 403, "Access Denied");
    // The same uploader is used again, which also shows that the hold of one pass does not reach
    // into the next.
    store_->creates = 0;
    up->process_card(manifest);
    EXPECT_EQ(store_->creates, 3);
    // Once storage answers again, the next pass sends them all.
    store_->fail_create.reset();
    const auto again = up->process_card(manifest);
    EXPECT_TRUE(again.ok());
    EXPECT_EQ(again.manifest_uploaded, true);
    // The reason is cleared once a pass goes through, so a report does not repeat an old one.
    EXPECT_EQ(again.storage_held, std::nullopt);
    EXPECT_TRUE(store_->has(std::string(PREFIX) + "A001/A001.mhl"));
}

TEST_F(TransferTest, PartSizeIsRaisedSoNoFileNeedsMoreThan10000Parts) {
    const std::string bytes = content(10 * 1024 * 1024 + 3);  // 10241 parts of 1 KiB
    auto up = uploader();
    // Exactly 10000 parts of 1 KiB are still allowed, so the size stays as it was set.
    EXPECT_EQ(up->part_size_for(10000 * KIB), KIB);
    // A part of 1049 bytes would already be enough for this file, but the size goes up to a whole
    // MiB.
    EXPECT_EQ(up->part_size_for(static_cast<std::int64_t>(bytes.size())), 1024 * 1024);
    ASSERT_TRUE(up->process_card(make_card({{"big.mxf", bytes}})).ok());
    // Ten parts of 1 MiB and one of the last three bytes.
    EXPECT_EQ(store_->completed.size(), 11u);
    EXPECT_EQ(store_->object(std::string(PREFIX) + "A001/big.mxf"), bytes);
    EXPECT_TRUE(log_.contains("  big.mxf: part size raised to 1 MiB to stay within 10000 parts"));
}

TEST_F(TransferTest, ConstructorBounds) {
    auto up = [&](std::int64_t part_size, int concurrency, std::int64_t min) {
        return Uploader(provider_, state_, {.part_size = part_size, .concurrency = concurrency, .min_part_size = min});
    };
    // A number of workers below one is raised to one, not refused, while a part size out of range
    // is an error.
    EXPECT_EQ(up(DEFAULT_PART_SIZE, 0, MIN_PART_SIZE).concurrency(), 1);
    // Both ends of the range are accepted: the smallest size here and the largest in the next
    // line.
    EXPECT_EQ(up(MIN_PART_SIZE, -3, MIN_PART_SIZE).part_size(), MIN_PART_SIZE);
    EXPECT_EQ(up(MAX_PART_SIZE, 8, MIN_PART_SIZE).part_size(), MAX_PART_SIZE);
    struct Row {
        std::string name;
        std::int64_t part_size;
        std::string error;
    };
    // The messages give the value and both limits in bytes. The last case shows that 1 KiB parts
    // are open only to those who lower the minimum, as the fixture does.
    const std::vector<Row> rows = {
        {"below 5 MiB", MIN_PART_SIZE - 1, "invalid part size: 5242879 bytes (accepted 5242880 to 5368709120)"},
        {"above 5 GiB", MAX_PART_SIZE + 1, "invalid part size: 5368709121 bytes (accepted 5242880 to 5368709120)"},
        {"1 KiB without the store's leave", KIB, "invalid part size: 1024 bytes (accepted 5242880 to 5368709120)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        try {
            // The check is in the constructor, so a bad size is reported before any file is read.
            up(r.part_size, 8, MIN_PART_SIZE);
            ADD_FAILURE() << "accepted";
        } catch (const base::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), r.error);
        }
    }
}

// ---- changed content and failures of the files themselves -------------------------------

TEST_F(TransferTest, ChangedContentGoesUpAgainFromTheStart) {
    struct Row {
        std::string name;
        bool fail_first_pass;  // leave an upload id with parts behind
    };
    for (const Row& r : {Row{"a done file", false}, Row{"a file with parts of its old bytes in S3", true}}) {
        SCOPED_TRACE(r.name);
        const std::string card = r.fail_first_pass ? "X1" : "X0";
        const std::string old_bytes = content(3 * 1024, 1);
        auto manifest = make_card({{"clip.mxf", old_bytes}}, card);
        // In the second case part 3 fails once, which leaves an upload id and the records of parts
        // 1 and 2. In the first case the map is emptied so that the file is completed.
        store_->fail_part = r.fail_first_pass ? std::map<int, int>{{3, 1}} : std::map<int, int>{};
        auto up = uploader();
        up->process_card(manifest);
        const FileState before = row("clip.mxf", card);
        EXPECT_EQ(before.status, r.fail_first_pass ? state::FileStatus::failed : state::FileStatus::done);

        // Re-offloaded: same name and size, new bytes, and a manifest to match.
        const std::string new_bytes = content(3 * 1024, 2);
        // The size stays at 3072 bytes, so the new content cannot be told by size. The digest in
        // the manifest changes with it, which makes this a new version and not a mismatch.
        test::write_file(manifest.root / "clip.mxf", new_bytes);
        manifest.entries[0].hashes["xxh64"] = xxh64(new_bytes);
        store_->parts_sent.clear();
        CardResult check;
        // Verification is run by itself to look at the row between hashing and sending.
        const auto rows = up->verify_card(manifest, check);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, state::FileStatus::verified);
        // The id, the ETag and the parts all belong to the old bytes. If the parts stayed, a
        // resumed upload would join old and new bytes into an object that is neither.
        EXPECT_FALSE(rows[0].upload_id);
        EXPECT_FALSE(rows[0].etag);
        EXPECT_TRUE(rows[0].parts->empty());
        // What the call returns is also what was saved, so a run that ends here loses nothing.
        EXPECT_EQ(row("clip.mxf", card), rows[0]);

        const auto result = up->process_card(manifest);
        EXPECT_TRUE(result.ok());
        EXPECT_EQ(result.uploaded, 1);
        std::vector<int> sent = store_->parts_sent;
        std::sort(sent.begin(), sent.end());
        // All three parts go up, including those of the same number that storage already had from
        // the old bytes.
        EXPECT_THAT(sent, ElementsAre(1, 2, 3));
        EXPECT_NE(row("clip.mxf", card).upload_id, before.upload_id);
        EXPECT_EQ(store_->object(std::string(PREFIX) + card + "/clip.mxf"), new_bytes);
    }
}

TEST_F(TransferTest, SameContentAfterAFailureResumesItsUpload) {
    const std::string bytes = content(3 * 1024);
    const auto manifest = make_card({{"clip.mxf", bytes}});
    // Leaves parts 1 and 3 in storage, with the id in the row.
    store_->fail_part = {{2, 1}};
    auto up = uploader();
    up->process_card(manifest);
    const auto id = row("clip.mxf").upload_id;
    ASSERT_TRUE(id);
    CardResult check;
    const auto rows = up->verify_card(manifest, check);
    EXPECT_EQ(rows[0].status, state::FileStatus::verified) << "a failed file is hashed again";
    // The counterpart of the test before: the digest came out the same, so the parts in storage
    // are still good and the id survives the new hashing.
    EXPECT_EQ(rows[0].upload_id, id);
    store_->parts_sent.clear();
    EXPECT_TRUE(up->process_card(manifest).ok());
    EXPECT_THAT(store_->parts_sent, ElementsAre(2));
}

TEST_F(TransferTest, AFileThatChangesOnDiskFailsAloneAndTheOthersGoUp) {
    struct Row {
        std::string name;
        std::size_t size;
        std::string error_fragment;
    };
    // The first file shrinks from 900 to 500 bytes and ends 400 early. The second shrinks from
    // 3000 to 1600, so its first part is whole, the second ends short and the third starts past
    // the end.
    const std::vector<Row> rows = {
        {"single upload of a file that shrank", 900, "ended 400 bytes early (it changed during the upload)"},
        {"multipart upload of a file that shrank", 3000, "part(s) failed; resumes on the next run: "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string card = "V" + std::to_string(r.size);
        const auto manifest = make_card({{"a.mxf", content(r.size)}, {"b.mxf", content(200)}}, card);
        auto up = uploader();
        CardResult check;
        // Verification and upload are called one after the other by hand, so that the file can be
        // changed exactly between them.
        auto files = up->verify_card(manifest, check);
        ASSERT_EQ(files.size(), 2u);
        // Cut short after verification, before the upload reads it.
        fs::resize_file(manifest.root / "a.mxf", r.size - 400 - (r.size > 1024 ? 1000 : 0));
        const FileState a = up->upload_file(files[0], manifest.root / "a.mxf");
        EXPECT_EQ(a.status, state::FileStatus::failed);
        EXPECT_THAT(*a.error, HasSubstr(r.error_fragment));
        // The same uploader goes on with the next file, so a failure of one file leaves nothing
        // behind that stops another.
        EXPECT_EQ(up->upload_file(files[1], manifest.root / "b.mxf").status, state::FileStatus::done);
    }
}

TEST_F(TransferTest, AFileThatChangesWhileItIsVerifiedFailsAlone) {
    // Five read blocks, so the reader is still at work when the first block is reported. A clip
    // whose last kilobyte is zeros, as the MHL certifies it: cut inside its last page, a mapped
    // read sees those zeros again and its digest agrees; renamed over, the old file is read to
    // its end and agrees too. Only the file itself, held against what was opened, tells.
    std::string big(5 * hashing::CHUNK_SIZE, 'q');
    // The zeros are part of the certified content. Cutting these last 1000 bytes off is the case
    // where a digest alone would still agree.
    std::fill(big.end() - 1000, big.end(), '\0');
    struct Row {
        std::string name;
        std::string card;
        std::string entry;
        // Called with the path of the clip while it is being read.
        std::function<void(const fs::path& file)> change;
        std::string what;
    };
    const std::vector<Row> rows = {
        {"cut to one byte, size only", "A001", "none", [](const fs::path& f) { fs::resize_file(f, 1); },
         fmt::format("1 bytes instead of {}", big.size())},
        {"cut inside its last page", "A002", "xxh64", [&](const fs::path& f) { fs::resize_file(f, big.size() - 1000); },
         fmt::format("{} bytes instead of {}", big.size() - 1000, big.size())},
        {"renamed over by a copy with 4 KiB changed", "A003", "xxh64",
         [&](const fs::path& f) {
             // The copy is written in full beside the clip and then takes its name. The reader
             // still holds the old file open, so only a second look at the name shows that another
             // file is there now.
             std::string copy = big;
             // The change starts at the fourth of the five blocks.
             std::fill_n(copy.begin() + hashing::CHUNK_SIZE * 3, 4096, 'r');
             test::write_file(f.string() + ".new", copy);
             fs::rename(f.string() + ".new", f);
         },
         "another file took its name"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The check on events below takes the first file event, which has to be one of this case.
        events_.clear();
        const auto manifest = make_card({{"a.mxf", big, r.entry}, {"b.mxf", content(200)}}, r.card);
        auto up = uploader();
        bool changed = false;
        up->set_progress([&](std::uint64_t) {
            // Only the first progress report triggers the change. Later ones, for the rest of this
            // file and for the other one, find the flag set and do nothing.
            if (!std::exchange(changed, true)) r.change(manifest.root / "a.mxf");
        });
        const auto result = up->process_card(manifest);
        // Failed and not mismatched: bytes read from a file in motion say nothing about whether
        // the file is the one in the manifest.
        EXPECT_THAT(result.failed, ElementsAre("a.mxf"));
        EXPECT_THAT(result.mismatched, ::testing::IsEmpty());
        EXPECT_EQ(result.verified, 1);
        EXPECT_EQ(result.uploaded, 1);
        const FileState a = row("a.mxf", r.card);
        EXPECT_EQ(a.status, state::FileStatus::failed);
        // The text names the full path and what was found in the file's place, so the three cases
        // can be told apart.
        EXPECT_EQ(a.error.value_or(""),
                  fmt::format("{} changed while it was read: {}", (manifest.root / "a.mxf").string(), r.what));
        EXPECT_EQ(events_of("file")[0]["status"], "failed");
        EXPECT_TRUE(log_.contains("  Failed a.mxf: "));
        EXPECT_EQ(row("b.mxf", r.card).status, state::FileStatus::done);
        EXPECT_EQ(state_->card_status(r.card), state::CardStatus::incomplete);
    }
}

TEST_F(TransferTest, FailuresOutsideTheHandledKindsPropagateAndLeaveTheRowUploading) {
    const auto manifest = make_card({{"clip.mxf", content(3000)}});
    // The file has three parts, and the second meets an exception that is neither a storage answer
    // nor a file error. It is raised where the part is sent and has to reach the caller of
    // process_card.
    store_->before_part = [](int n) {
        if (n == 2) throw std::logic_error("a bug in the client");
    };
    auto up = uploader();
    EXPECT_THROW(up->process_card(manifest), std::logic_error);
    const FileState f = row("clip.mxf");
    // No failure is written for an error of unknown kind; the row stays as a killed run would
    // leave it, which the next pass knows how to take up.
    EXPECT_EQ(f.status, state::FileStatus::uploading);
    ASSERT_TRUE(f.upload_id);
    store_->before_part = nullptr;
    store_->parts_sent.clear();
    EXPECT_TRUE(up->process_card(manifest).ok());
    // Parts 1 and 3 were recorded although the pass ended in an exception, so only the second is
    // left to send.
    EXPECT_THAT(store_->parts_sent, ElementsAre(2));
}

TEST_F(TransferTest, CredentialsFailuresPropagateAndLeaveTheRowAsItWas) {
    const auto manifest = make_card({{"a.mxf", content(100)}, {"b.mxf", content(100, 3)}});
    auto up = uploader();
    CardResult check;
    // Verified while the provider still answers, so the rows exist and hold their keys before the
    // credentials fail.
    const auto files = up->verify_card(manifest, check);
    provider_->failure = "The ticket t.json expired on 2026-10-01 16:30 UTC. Ask Varnex for a new one.";
    try {
        up->upload_file(files[0], manifest.root / "a.mxf");
        ADD_FAILURE() << "no failure";
    } catch (const CredentialsError& e) {
        EXPECT_THAT(e.what(), HasSubstr("expired on 2026-10-01 16:30 UTC"));
    }
    // Equal in every member to the verified row. The missing credentials are no fault of the file,
    // so it is not marked as failed and the next run can go straight on with it.
    EXPECT_EQ(row("a.mxf"), files[0]);
    // A pass throws instead of failing file after file, since no file could be sent without
    // credentials. The two calls below need them as well: one for the keys, the other for the
    // prefix.
    EXPECT_THROW(up->process_card(manifest), CredentialsError);
    EXPECT_THROW(up->client(), CredentialsError);
    EXPECT_THROW(up->object_key("A001", "a.mxf"), CredentialsError);
}

TEST_F(TransferTest, ClientIsBuiltAgainOnlyForNewKeys) {
    auto up = uploader();
    up->client();
    up->client();
    // Two calls, one client: the access key id is compared with that of the client already built.
    EXPECT_THAT(factory_keys_, ElementsAre("ASIA1"));
    provider_->credentials.access_key_id = "ASIA2";
    up->client();
    // Renewed credentials bring a new key id, and the next call replaces the client without the
    // uploader having to be made again.
    EXPECT_THAT(factory_keys_, ElementsAre("ASIA1", "ASIA2"));
    EXPECT_EQ(up->object_key("A001", "CLIPS/a.mxf"), "projects/p1/ocf/DAY03/A001/CLIPS/a.mxf");
}

TEST_F(TransferTest, ANewPrefixReplacesTheStoredKey) {
    const auto manifest = make_card({{"a.mxf", content(10)}});
    // Leaves a finished row whose key lies under the first prefix.
    uploader()->process_card(manifest);
    provider_->credentials.prefix = "projects/p1/ocf/DAY04/";
    CardResult check;
    const auto rows = uploader()->verify_card(manifest, check);
    // The key in the row follows the present prefix already at verification, before anything is
    // uploaded.
    EXPECT_EQ(rows[0].key, "projects/p1/ocf/DAY04/A001/a.mxf");
}

TEST_F(TransferTest, DefaultLogIsStandardError) {
    const auto manifest = make_card({{"a.mxf", content(10)}});
    // Built by hand because the fixture's helper would install its own log sink, the very option
    // that has to be left out here.
    Uploader up(
        provider_, state_,
        {.part_size = KIB, .s3_client_factory = [this](const Credentials&) { return store_; }, .min_part_size = KIB});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    up.process_card(manifest);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Both streams are captured, so the test shows where the log goes and also that nothing is
    // written to standard output.
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Card A001: 1 files, 10 B, manifest mhl1\n");
}

// ---- loose materials -----------------------------------------------------------------------

void set_mtime(const fs::path& path, double seconds) {
    // Sets the access and the modification time, both in whole seconds. The failed assertion of
    // this helper ends the helper only, not the test that called it.
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Materials are files without a manifest. They are kept in the state as a card called
// "_materiales", and their keys put that name where a card's would be.
TEST_F(TransferTest, MaterialsGoUpOnceAndAgainWhenChanged) {
    const fs::path day = dir_ / "DAY03";
    test::write_file(day / "CDL/A001.cdl", "<ColorDecisionList/>");
    // 20 bytes, sent whole; the report of 2500 bytes goes up in three parts.
    test::write_file(day / "sound/report.pdf", content(2500));
    set_mtime(day / "CDL/A001.cdl", 1700000000);  // before the fake clock's stamps
    set_mtime(day / "sound/report.pdf", 1700000000);
    auto up = uploader();
    const std::vector<std::string> paths = {"CDL/A001.cdl", "sound/report.pdf"};

    const auto first = up->process_materials(day, paths);
    EXPECT_EQ(first.uploaded, 2);
    EXPECT_EQ(first.bytes_uploaded, 20 + 2500);
    EXPECT_TRUE(first.ok());
    EXPECT_EQ(store_->object(std::string(PREFIX) + "_materiales/CDL/A001.cdl"), "<ColorDecisionList/>");
    EXPECT_EQ(store_->object(std::string(PREFIX) + "_materiales/sound/report.pdf"), content(2500));
    const FileState cdl = row("CDL/A001.cdl", "_materiales");
    EXPECT_EQ(cdl.hash_algo, "xxh64");
    EXPECT_EQ(cdl.hash_computed, xxh64("<ColorDecisionList/>"));
    // A digest was computed, but there is no listed one to hold it against, so the row does not
    // claim that the file was verified.
    EXPECT_FALSE(cdl.verified_local);
    EXPECT_EQ(cdl.status, state::FileStatus::done);
    EXPECT_EQ(state_->card_status("_materiales"), state::CardStatus::done);
    EXPECT_EQ(events_of("file").front()["card"], "_materiales");

    struct Row {
        std::string name;
        std::string cdl;   // new content of the CDL ("" leaves it)
        double cdl_mtime;  // its modification time after the change
        int uploaded;
        int skipped;
    };
    // A material goes up again if its size differs from the row's or if it was written after the
    // upload was recorded. The second case has the same 20 bytes in length, so only its time gives
    // it away; the third has an old time, so only its size does.
    const std::vector<Row> rows = {
        {"nothing changed", "", 1700000000, 0, 2},
        {"same size, written after the upload (the fake clock stamps rows at 1790000000)", "<ColorDecisionLisT/>",
         1800000000, 1, 1},
        {"another size", "<ColorDecisionList></ColorDecisionList>", 1700000000, 1, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.cdl.empty()) test::write_file(day / "CDL/A001.cdl", r.cdl);
        // Done after the write, which would otherwise leave the real present time on the file.
        set_mtime(day / "CDL/A001.cdl", r.cdl_mtime);
        store_->puts.clear();
        const auto result = up->process_materials(day, paths);
        EXPECT_EQ(result.uploaded, r.uploaded);
        // The report is never touched, so at least one of the two files is skipped in each case.
        EXPECT_EQ(result.skipped, r.skipped);
        if (!r.cdl.empty()) {
            // The object is replaced under its key, and the digest in the row follows the new
            // bytes.
            EXPECT_EQ(store_->object(std::string(PREFIX) + "_materiales/CDL/A001.cdl"), r.cdl);
            EXPECT_EQ(row("CDL/A001.cdl", "_materiales").hash_computed, xxh64(r.cdl)) << "hashed again";
        }
    }
}

TEST_F(TransferTest, MaterialsThatCannotBeReadOrUploaded) {
    const fs::path day = dir_ / "DAY03";
    // At 3000 bytes this one goes up in parts and is the only one of the four that succeeds.
    test::write_file(day / "LUT/show.cube", content(3000));
    test::write_file(day / "notes.txt", "notes");
    store_->fail_put_suffix = "notes.txt";
    const auto result =
        uploader()->process_materials(day, {"gone.ale", "../outside.txt", "LUT/show.cube", "notes.txt"});
    EXPECT_EQ(result.uploaded, 1);
    // Named in the order they were given. The first does not exist, the second leaves the day's
    // folder, and the third is refused by storage; none keeps the others from being tried.
    EXPECT_THAT(result.failed, ElementsAre("gone.ale", "../outside.txt", "notes.txt"));
    EXPECT_TRUE(log_.contains("  Material gone.ale: cannot read " + (day / "gone.ale").string() +
                              ": No such file or directory"));
    EXPECT_TRUE(log_.contains("  Material ../outside.txt: invalid material path: '../outside.txt'"));
    EXPECT_TRUE(log_.contains("  Failed material notes.txt: AccessDenied: Access Denied (HTTP 403)"));
    EXPECT_EQ(state_->card_status("_materiales"), state::CardStatus::incomplete);
    // A file that was never read leaves no row.
    EXPECT_FALSE(state_->get("_materiales", "gone.ale"));

    // Uses a state of its own, because the shared one already holds a card for the materials and
    // could not show that an empty list adds none.
    Uploader none(provider_, std::make_shared<state::State>(dir_ / "other2"),
                  {.part_size = KIB,
                   .log = log_.sink(),
                   .s3_client_factory = [this](const Credentials&) { return store_; },
                   .min_part_size = KIB});
    EXPECT_TRUE(none.process_materials(day, {}).ok());
    EXPECT_FALSE(none.state().card_status("_materiales")) << "an empty list records no card";
}

// ---- what goes up is what was verified ------------------------------------------------------

// Flips one byte of the file, keeping its size.
void flip_byte(const fs::path& path, std::size_t at) {
    std::string bytes = base::read_file(path);
    // XOR with a value other than zero gives a different byte whatever was there. A second flip at
    // the same place restores the first byte.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    test::write_file(path, bytes);
}

// Rewrites one byte in place: the same inode and size, the modification time as the caller sets it.
void rewrite_byte_in_place(const fs::path& path, std::size_t at) {
    // Opened for reading and writing without truncating, so the inode stays and only the one byte
    // is written. The position must lie within the file, or the read does not return its byte.
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(at)), 1);
    byte = static_cast<char>(byte ^ 0x5a);
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
    ::close(fd);
}

// Waits until the file system's clock has moved past the file's change time, so that a change
// made now stamps a later one (the clock of change times moves in ticks of a few milliseconds).
void wait_for_a_later_change_time(const fs::path& path) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Written beside the file, so that it is stamped by the same file system and the two times can
    // be compared.
    const fs::path probe = path.string() + ".tick";
    for (;;) {
        test::write_file(probe, "tick");
        struct stat now {};
        ASSERT_EQ(::stat(probe.c_str(), &now), 0);
        // Strictly later, by seconds first and then by nanoseconds. Equal times would not be
        // enough, since a change in the same tick would leave the change time as it was.
        if (now.st_ctim.tv_sec > before.st_ctim.tv_sec ||
            (now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec > before.st_ctim.tv_nsec))
            break;
    }
    // Removed, because it lies on the card and would otherwise be found there as a file the
    // manifest does not list.
    fs::remove(probe);
}

TEST_F(TransferTest, AFileChangedAfterItsVerificationIsHashedAgain) {
    struct Row {
        std::string name;
        // Gets the path and the saved row; only the last case alters the row.
        std::function<void(const fs::path&, FileState&)> change;
    };
    const std::vector<Row> rows = {
        {"one byte rewritten in place, the same inode, its time put back",
         [](const fs::path& p, FileState&) {
             const auto t = fs::last_write_time(p);
             // A program can put the modification time back but cannot set the change time. Once
             // the clock has ticked, that time is the one trace this change leaves, as size and
             // inode stay the same.
             wait_for_a_later_change_time(p);
             rewrite_byte_in_place(p, 10);
             fs::last_write_time(p, t);
         }},
        {"one byte flipped, a new time",
         [](const fs::path& p, FileState&) {
             const auto t = fs::last_write_time(p);
             flip_byte(p, 10);
             // The change time moves as well, but here the modification time is enough to show
             // that the file was written.
             fs::last_write_time(p, t + std::chrono::seconds(1));
         }},
        {"one byte flipped, time put back, a new inode",
         [](const fs::path& p, FileState&) {
             const auto t = fs::last_write_time(p);
             std::string bytes = base::read_file(p);
             bytes[10] = static_cast<char>(bytes[10] ^ 0x5a);
             test::write_file(p.string() + ".new", bytes);
             // The new file takes the name and brings its own inode, so the restored time does not
             // make it look like the old one.
             fs::rename(p.string() + ".new", p);
             fs::last_write_time(p, t);
         }},
        {"a row of an earlier release, which kept no time or inode",
         [this](const fs::path& p, FileState& row) {
             const auto t = fs::last_write_time(p);
             flip_byte(p, 10);
             fs::last_write_time(p, t);
             // Without these values there is nothing to compare the file with, so the row's word
             // that it was verified is not enough and the file is read again.
             row.mtime_ns.reset();
             row.inode.reset();
             row.crc32.reset();
             state_->upsert(row);
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string card = "H" + std::to_string(&r - rows.data());
        const auto manifest = make_card({{"clip.mxf", content(700)}}, card);
        auto up = uploader();
        ASSERT_TRUE(up->process_card(manifest).ok());
        FileState before = row("clip.mxf", card);
        // A verified row holds what the next pass compares the file with, and the CRC32 of its
        // bytes, which the upload is held to.
        EXPECT_TRUE(before.mtime_ns && before.inode && before.crc32 && before.ctime_ns);
        EXPECT_EQ(before.crc32, s3::crc32_update(0, content(700)));
        r.change(manifest.root / "clip.mxf", before);
        CardResult again;
        up->verify_card(manifest, again);
        // Each change is found by hashing the file again, so the result is a mismatch with the
        // manifest and the row no longer says done.
        EXPECT_THAT(again.mismatched, ElementsAre("clip.mxf"));
        EXPECT_EQ(again.verified, 0);
        EXPECT_EQ(row("clip.mxf", card).status, state::FileStatus::mismatch);
    }
}

// The case no check of the file's times can catch: a byte flipped after the card's files were
// verified and before they go up, with the file's time put back. Storage takes only the bytes
// that were hashed.
TEST_F(TransferTest, BytesChangedBetweenVerificationAndUploadNeverGoUp) {
    struct Row {
        std::string name;
        std::size_t size;
    };
    // The sizes make one upload of a single request and one of three parts.
    for (const Row& r : {Row{"single upload", 700}, Row{"multipart upload", 3000}}) {
        SCOPED_TRACE(r.name);
        const std::string card = "F" + std::to_string(r.size);
        const auto manifest = make_card({{"clip.mxf", content(r.size)}, {"b.mxf", content(200, 4)}}, card);
        auto up = uploader();
        const fs::path clip = manifest.root / "clip.mxf";
        // Once every file is verified, as the card turns to its uploads.
        up->set_events([&](const UploadEvent& e) {
            if (e.kind != UploadEvent::Kind::card || e.card_status != state::CardStatus::uploading) return;
            const auto t = fs::last_write_time(clip);
            // Five bytes from the end. In the file of 3000 bytes that is offset 2995, in the third
            // part, so the first two parts still match what was hashed.
            flip_byte(clip, r.size - 5);
            fs::last_write_time(clip, t);
        });

        const auto result = up->process_card(manifest);
        // Must be taken out before the next pass. The same flip done twice would restore the
        // original byte, and that pass would find a good file.
        up->set_events({});
        const std::string key = std::string(PREFIX) + card + "/clip.mxf";
        EXPECT_FALSE(store_->has(key)) << "never completed";
        // Parts left in storage would take up room, and a later run might resume them with other
        // bytes.
        EXPECT_TRUE(store_->uploads.empty()) << "the multipart upload is aborted";
        EXPECT_THAT(result.mismatched, ElementsAre("clip.mxf"));
        // The clip was counted as verified and is taken out of that number again when the upload
        // finds the change; what remains is the other file.
        EXPECT_EQ(result.verified, 1) << "it counts once, as what it now is";
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.uploaded, 1);
        const FileState f = row("clip.mxf", card);
        EXPECT_EQ(f.status, state::FileStatus::mismatch);
        EXPECT_EQ(f.verified_local, false);
        // The digest from before belonged to bytes that are no longer there, so it is removed from
        // the row and shows as null in the report, while the listed digest stays.
        EXPECT_FALSE(f.hash_computed) << "no digest was computed of the bytes on the disk";
        // The card report says the same: a file once, and no digest that was not computed of it.
        const auto report = report::build_report(manifest, result, *state_, provider_->credentials);
        EXPECT_EQ(report["summary"]["verified"], 1);
        EXPECT_EQ(report["summary"]["mismatched"], Json::array({"clip.mxf"}));
        for (const auto& file : report["files"])
            if (file["path"] == "clip.mxf") {
                EXPECT_EQ(file["hash_mhl"], xxh64(content(r.size)));
                EXPECT_TRUE(file["hash_computed"].is_null());
                EXPECT_EQ(file["verified_local"], false);
            }
        EXPECT_EQ(f.error, "clip.mxf: changed since it was verified; verified again on the next pass");
        EXPECT_FALSE(f.upload_id);
        EXPECT_EQ(state_->card_status(card), state::CardStatus::incomplete);
        EXPECT_TRUE(log_.contains("  clip.mxf: changed since it was verified; verified again on the next pass"));

        // The next pass hashes it again and finds what it now is.
        const auto next = up->process_card(manifest);
        // This time the mismatch comes from hashing, so the error names both digests instead of a
        // change.
        EXPECT_THAT(next.mismatched, ElementsAre("clip.mxf"));
        EXPECT_THAT(row("clip.mxf", card).error.value_or(""), HasSubstr("xxh64 mismatch: MHL "));
        EXPECT_FALSE(store_->has(key));
    }
}

TEST_F(TransferTest, ACardSentToAnotherDayGoesUpAgainUnderTheNewKeys) {
    const auto manifest = make_card({{"a.mxf", content(700)}, {"b.mxf", content(3000, 2)}});
    auto up = uploader();
    ASSERT_TRUE(up->process_card(manifest).ok());
    // Kept to show later that the second day's upload is a new one.
    const std::string old_id = row("b.mxf").upload_id.value_or("");
    // Card, files and state stay as they are; only the place the keys point to has moved.
    provider_->credentials.prefix = "projects/p1/ocf/DAY02/";
    store_->parts_sent.clear();
    const auto result = up->process_card(manifest);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.uploaded, 2);
    EXPECT_EQ(store_->object("projects/p1/ocf/DAY02/A001/a.mxf"), content(700));
    EXPECT_EQ(store_->object("projects/p1/ocf/DAY02/A001/b.mxf"), content(3000, 2));
    // 3000 bytes make three parts, and the file of 700 bytes goes up whole. Parts of an upload
    // opened for one key cannot be completed under another.
    EXPECT_EQ(store_->parts_sent.size(), 3u) << "from nothing, not from the other day's parts";
    for (const auto& f : state_->files_of("A001")) {
        EXPECT_EQ(f.key, "projects/p1/ocf/DAY02/A001/" + f.rel_path);
        // The bucket is recorded with the key, since only the two together say where the object
        // is.
        EXPECT_EQ(f.bucket, BUCKET);
        EXPECT_EQ(f.status, state::FileStatus::done);
    }
    EXPECT_NE(row("b.mxf").upload_id, old_id);

    // A verification that uploads nothing leaves the rows pointed where they went.
    auto verify_only = uploader({.retarget = false});
    provider_->credentials.prefix = "verify/";
    CardResult check;
    verify_only->verify_card(manifest, check);
    // With retarget turned off the prefix of the moment is ignored for rows already recorded.
    // Otherwise a mere check would make finished uploads look unfinished.
    EXPECT_EQ(row("a.mxf").key, "projects/p1/ocf/DAY02/A001/a.mxf");
    EXPECT_EQ(row("a.mxf").status, state::FileStatus::done);
}

// A generation that recorded a failed verification: the file is held to the digest recorded
// before it, so the original bytes put back pass, and anything else is a mismatch naming it.
TEST_F(TransferTest, AFailedVerificationInTheCardsHistoryHoldsTheFileToTheDigestBeforeIt) {
    const std::string generation = "0002_A001_2024-03-06_090000Z.mhl";
    struct Row {
        std::string name;
        std::string on_disk;  // Sidecar.txt's bytes; the history's earlier digest is of content(11)
        bool passes;
    };
    for (const Row& r :
         {Row{"still the changed bytes", content(11, 2), false}, Row{"the original put back", content(11), true}}) {
        SCOPED_TRACE(r.name);
        const std::string card = r.passes ? "G1" : "G0";
        auto manifest = make_card({{"Sidecar.txt", content(11)}, {"clip.mxf", content(100)}}, card);
        // Overwrites the file made with the card, while the manifest entry keeps the digest of the
        // original content.
        test::write_file(manifest.root / "Sidecar.txt", r.on_disk);
        // Marks the entry as one whose later check failed; the digest in it is the one recorded
        // before that.
        manifest.entries[0].failed_in = generation;
        const auto result = uploader()->process_card(manifest);
        const FileState f = row("Sidecar.txt", card);
        EXPECT_EQ(f.hash_expected, xxh64(content(11))) << "the report names the digest it was held to";
        const std::string failed = "the MHL history records a failed verification in generation " + generation;
        if (r.passes) {
            EXPECT_TRUE(result.ok());
            // Both files pass: the failed check in the history does not count against bytes that
            // match the earlier digest.
            EXPECT_EQ(result.verified, 2);
            EXPECT_EQ(f.status, state::FileStatus::done);
            EXPECT_TRUE(log_.contains("  Sidecar.txt: " + failed + "; the file matches the digest recorded before it"));
            EXPECT_TRUE(store_->has(std::string(PREFIX) + card + "/Sidecar.txt"));
        } else {
            EXPECT_THAT(result.mismatched, ElementsAre("Sidecar.txt"));
            EXPECT_EQ(result.verified, 1);
            // The error speaks of the recorded failure and names the generation, where a file
            // without such a history would get the two digests.
            EXPECT_EQ(f.error, failed);
            EXPECT_FALSE(store_->has(std::string(PREFIX) + card + "/Sidecar.txt"));
            EXPECT_EQ(state_->card_status(card), state::CardStatus::incomplete);
        }
    }
}

// Entries whose path or size names nothing to check are problems of the card, named; none is
// opened, and a manifest of nothing else is no card.
TEST_F(TransferTest, EntriesThatCannotBeCheckedAreNamedProblemsOfTheCard) {
    test::write_file(dir_ / "A001C001.mov", "outside the card");
    auto manifest = make_card({{"clip.mxf", "frames"}, {"A001C001.mov", "a clip"}});
    // The file exists and has a correct digest, so the unreadable size is the only thing against
    // this entry.
    manifest.entries[1].bad_size = true;
    manifest.entries[1].size.reset();
    // The length is given so that the string goes on past the NUL: 12 characters, the NUL and 5
    // more. Cut at the NUL, the path would name a real file of the card.
    manifest.entries.push_back({.rel_path = std::string("A001C001.mov\0.evil", 18), .size = 6});
    manifest.entries.push_back({.rel_path = "&x;", .size = 6, .path_entity = true});
    // Leads to the file written above, which exists and has exactly the 16 bytes listed, so only
    // the path can rule it out.
    manifest.entries.push_back({.rel_path = "../A001C001.mov", .size = 16});
    CardResult result;
    progress_ = 0;
    uploader()->verify_card(manifest, result);
    EXPECT_EQ(result.verified, 1);
    // A bad size is a mismatch, because the file itself is there. An entry whose path cannot name
    // a file of the card counts as missing.
    EXPECT_THAT(result.mismatched, ElementsAre("A001C001.mov"));
    EXPECT_THAT(result.missing, ElementsAre(std::string("A001C001.mov\0.evil", 18), "&x;", "../A001C001.mov"));
    EXPECT_EQ(progress_.load(), 6u) << "only the card's checkable file was read";
    EXPECT_EQ(row("A001C001.mov").error, "the size the MHL gives is not a number of bytes");
    // The NUL is written out as an escape and the path quoted, so the log shows the whole of it.
    EXPECT_TRUE(log_.contains("  MHL entry 'A001C001.mov\\x00.evil': the path holds a NUL character"));
    EXPECT_TRUE(log_.contains("  MHL entry &x;: the path holds an entity reference that is not expanded"));
    EXPECT_TRUE(log_.contains("  MHL entry ../A001C001.mov: the path cannot be a file of the card"));

    // Takes out the good file and the one with the bad size. The three entries left have paths
    // that cannot be checked, so the manifest is not empty and is still refused.
    manifest.entries.erase(manifest.entries.begin());
    manifest.entries.erase(manifest.entries.begin());
    auto up = uploader();
    EXPECT_THAT([&] { up->process_card(manifest); },
                ThrowsMessage<base::Error>(HasSubstr("the manifest lists no file that can be checked")));
}

TEST_F(TransferTest, FilesTheManifestDoesNotListAreNamedAndStayOnTheCard) {
    const auto manifest = make_card({{"a.mxf", content(100)}});
    for (const char* extra : {"extra1.mov", "extra2.mov", "extra3.mov", "sub/extra4.mov", "._a.mxf"})
        test::write_file(manifest.root / extra, "copied in");
    // The dot-underscore file is neither uploaded nor named; the other four are listed with their
    // paths inside the card, and they do not stop the card from being done.
    const auto result = uploader()->process_card(manifest);
    EXPECT_TRUE(result.ok());
    EXPECT_THAT(result.not_in_mhl, ElementsAre("extra1.mov", "extra2.mov", "extra3.mov", "sub/extra4.mov"));
    EXPECT_TRUE(
        log_.contains("  4 file(s) on the card are not in its MHL and were not uploaded: extra1.mov, extra2.mov, "
                      "extra3.mov\u2026"));
    // Everything in the store is the listed clip and the manifest, so none of the extra files was
    // sent.
    EXPECT_THAT(store_->keys(), ElementsAre(std::string(PREFIX) + "A001/A001.mhl", std::string(PREFIX) + "A001/a.mxf"));
    const auto cards = events_of("card");
    ASSERT_FALSE(cards.empty());
    // The card's last event carries the full count, where the log line names only the first three.
    EXPECT_EQ(cards.back()["not_in_mhl"], 4);
}

}  // namespace
}  // namespace qz::uploader::transfer
