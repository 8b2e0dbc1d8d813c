// QZ Drive delivery against the Varnex stand-in and its loopback store: the plan (skipped,
// replaced, uploaded, folders made only where files go), the single-PUT limit on sparse files
// of 64 MiB and one byte more, parts refused with 403 and re-signed, the retries of a file and
// the listing that finds a failed attempt landed after all, multipart answers that do not
// describe the file, ids that cannot go into a route, and the headers of the signed PUTs.

#include "qz_dailies_node/pipeline/deliver_drive.hpp"

#include "base/error.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace qz::node::deliver_drive {
namespace {

namespace fs = std::filesystem;
using base::Json;
using standin::varnex::Reply;
using standin::varnex::Server;
using test::error_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The shift is done in int (1048576 fits) and widened to 64 bits, so 64 * MiB is computed as
// std::uint64_t and gives 67108864.
constexpr std::uint64_t MiB = 1 << 20;
// Route prefix under which replies are scripted and requests looked up. The project id in it has
// to stay the "p1" that client() and the server's drive calls use, or the scripts and counts would
// miss the client's requests.
const std::string DRIVE = "/projects/p1/drive";

// Waits nothing; runs the test's hook at each wait.
class HookSleeper final : public base::Sleeper {
public:
    // Returns true at once, so the retry goes on as after a full wait. The cast truncates to whole
    // seconds, and the wait is recorded before the hook runs.
    bool sleep_for(std::chrono::microseconds duration, std::stop_token) override {
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
        if (on_wait) on_wait();
        return true;
    }
    // Seconds of each wait in call order. It adds up over every delivery of a test, so a test with
    // two blocks clears it before checking the second.
    std::vector<long> waits;
    // Lets a test change the server between a failed attempt and the next one. Left empty, it is
    // skipped.
    std::function<void()> on_wait;
};

// Makes a file of the given size without writing its bytes: resize_file needs an existing file, so
// an empty one is written first and then extended with zeros.
fs::path sparse(const fs::path& path, std::uint64_t size) {
    test::write_file(path, "");
    fs::resize_file(path, size);
    return path;
}

// GoogleTest builds a new fixture for each test, so server, folder, log and waits start empty
// every time. The tests put files in `out`, prepare the drive on the server, deliver, and then
// compare the result, the log, the requests and the drive's entries.
class Drive : public ::testing::Test {
protected:
    // The expected log lines are the English ones, so the language is set first. The error texts
    // from the client stay Spanish even so, which is why the two mix in one expected line.
    void SetUp() override {
        i18n::set_language("en");
        server.start();
    }
    void TearDown() override { i18n::set_language(); }

    // The extra slash at the end of the URL checks that the client still builds the plain routes;
    // another test passes the URL without it.
    DriveClient client() { return DriveClient(server.url() + "/", "standin-token", "p1", {.log = log.sink()}); }
    // Takes the options by value so the sleeper can be set on the copy. Every delivery through
    // here therefore waits on the fixture's sleeper, and its lines reach `log` through the client,
    // since the options carry no log of their own.
    DriveResult deliver(DriveClient& c, DeliverOptions o = {}) {
        o.sleeper = &sleeper;
        return deliver_to_drive(c, out, o);
    }
    // Searches the whole project whatever the folder and returns a copy of the first entry of that
    // name. With twins it says nothing of the others, so tests pair it with count().
    std::optional<Json> node(const std::string& name) const {
        for (const auto& n : server.drive_nodes("p1"))
            if (n["name"] == name) return n;
        return std::nullopt;
    }
    // Adds one for each entry of the name in any folder; a result of 1 proves that no old copy was
    // left beside the new one.
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& d : server.drive_nodes("p1")) n += d["name"] == name;
        return n;
    }

    Server server;
    test::TempDir dir;
    // Built from `dir`, so it has to be declared after it: members are initialised in the order of
    // declaration.
    fs::path out = dir / "out";
    test::CapturedLog log;
    HookSleeper sleeper;
};

TEST_F(Drive, PlansEveryFolderFirstThenUploadsWhatDiffers) {
    test::write_file(out / "A001.mov", "same same!");          // same name and size: skipped
    test::write_file(out / "A002.mov", "re-render!");          // same size, but changed
    test::write_file(out / "day.ale", "regenerated, longer");  // other size: replaced
    test::write_file(out / "notes.txt", "new");                // not there: uploaded
    // This file and the next are left out because of their names alone; neither may appear in the
    // counts or in the drive.
    test::write_file(out / ".DS_Store", "x");
    test::write_file(out / "A003.mov.part", "x");
    test::write_file(out / "review" / "A001.mp4", "review");  // skip_dirs
    fs::create_directories(out / "empty" / "inner");
    test::write_file(out / "sub" / "deep" / "f.txt", "deep");

    DriveClient c = client();
    // Made before the delivery so that old copies can be put in it and the client already knows
    // its id.
    const auto root = c.ensure_path({"Dailies", "P01"});
    // Ten bytes, the length of the local A001.mov, which is what makes it count as already
    // delivered. The id is kept to prove that this very entry survives.
    const std::string a1 = server.add_drive_file("p1", root, "A001.mov", 10);
    server.add_drive_file("p1", root, "A002.mov", 10);
    server.add_drive_file("p1", root, "day.ale", 3);
    // Drops the requests of the preparation, so the folder check at the end sees only what the
    // delivery itself asked for.
    server.clear_requests();

    // The render job names changed files by their real path; the delivery walks a link to them.
    fs::create_symlink(out, dir / "work");
    // Atomic, so the sum holds even when the callback is run from more than one thread.
    std::atomic<std::uint64_t> progressed{0};
    // Keeps each call of on_plan, so the check below also proves that the plan is announced
    // exactly once.
    std::vector<std::uint64_t> plans;
    // skip_dirs names its folder through the link while changed holds the real path; both have to
    // match files found by walking the link. Without the match for A002.mov, its equal size of 10
    // bytes would get it skipped.
    DeliverOptions o{.root = {"Dailies", "P01"},
                     .progress = [&](std::uint64_t n) { progressed += n; },
                     .skip_dirs = {dir / "work" / "review"},
                     .changed = {fs::canonical(out / "A002.mov")},
                     .on_plan = [&](std::uint64_t n) { plans.push_back(n); },
                     .sleeper = &sleeper};
    // Called directly because the fixture's deliver() starts from `out`, and here the walk must
    // start from the link.
    const DriveResult r = deliver_to_drive(c, dir / "work", o);

    // Counts what was sent, replacements included: A002.mov, day.ale, notes.txt and f.txt. The 2
    // replaced are part of these 4, the skipped one is not.
    EXPECT_EQ(r.files, 4);
    EXPECT_EQ(r.skipped, 1);
    EXPECT_EQ(r.replaced, 2);
    // A002.mov, day.ale, notes.txt and f.txt in that order, 36 bytes in all. The plan and the sum
    // of the progress calls must both reach the same figure.
    EXPECT_EQ(r.bytes, 10u + 19 + 3 + 4);
    EXPECT_TRUE(r.ok());
    EXPECT_THAT(plans, ElementsAre(36u));
    EXPECT_EQ(progressed, 36u);
    // The duration differs from run to run, so the expected value takes it from the result itself.
    EXPECT_EQ(r.as_dict().dump(), Json({{"files", 4},
                                        {"skipped", 1},
                                        {"replaced", 2},
                                        {"bytes", 36},
                                        {"seconds", r.seconds},
                                        {"failed", Json::array()},
                                        {"folder_path", "Dailies/P01"},
                                        {"root_folder_id", *root}})
                                      .dump());
    EXPECT_TRUE(log.contains("  1 file(s) already in the Drive; to upload: 4 (36 B)"));
    EXPECT_TRUE(log.contains("  A002.mov: replaced in the Drive"));
    EXPECT_TRUE(log.contains("  day.ale: replaced in the Drive"));
    // The skipped copy stays; each replaced file has one copy; folders only where files go.
    EXPECT_EQ(node("A001.mov")->at("id"), a1);
    // Old and new copy are both 10 bytes, so only the count can show that the old one was removed.
    EXPECT_EQ(count("A002.mov"), 1u);
    EXPECT_EQ(node("day.ale")->at("size_bytes"), 19);
    // Ids are compared up the chain, f.txt in deep and deep in sub, to show that the local nesting
    // is kept.
    EXPECT_EQ(node("f.txt")->at("parent_id"), node("deep")->at("id"));
    EXPECT_EQ(node("deep")->at("parent_id"), node("sub")->at("id"));
    for (const char* absent : {"review", "A001.mp4", "empty", "inner", ".DS_Store", "A003.mov.part"})
        EXPECT_FALSE(node(absent)) << absent;
    // The root was cached by the client: no folder request for it again.
    for (const auto& req : server.requests_to("POST", DRIVE + "/folder")) EXPECT_NE(req.json()["name"], "P01");
}

TEST_F(Drive, EarlierCopiesOfRendersThatFailedAreDeleted) {
    test::write_file(out / "CAM A/A002.mov", "rendered");  // on disk: delivered, never withdrawn
    test::write_file(out / "review/R001.mp4", "review");
    DriveClient c = client();
    const auto cam = c.ensure_path({"Dailies", "P01", "CAM A"});
    server.add_drive_file("p1", cam, "A001.mov", 10);
    // Eight bytes, the size of the local "rendered", so this file is skipped and its entry stays
    // untouched.
    server.add_drive_file("p1", cam, "A002.mov", 8);
    const auto review = c.ensure_path({"Dailies", "P01", "review"});
    server.add_drive_file("p1", review, "R002.mp4", 5);
    // Three files were added by now, so what remains is the number of folders. It is compared at
    // the end to catch any folder or file made by mistake.
    const std::size_t folders = server.drive_nodes("p1").size() - 3;

    // Of the five paths to withdraw only CAM A/A001.mov qualifies. A002.mov is still on disk, CAM
    // B has no folder in the drive, R002.mp4 lies in a skipped folder, and the last path is
    // outside the output folder although its file name matches one in the drive.
    const DriveResult r =
        deliver(c, {.root = {"Dailies", "P01"},
                    .skip_dirs = {out / "review"},
                    .withdraw = {out / "CAM A/A001.mov", out / "CAM A/A002.mov", out / "CAM B/B001.mov",
                                 out / "review/R002.mp4", dir / "elsewhere/A001.mov"}});
    EXPECT_TRUE(r.ok());
    // Withdrawn files are reported by their path relative to the output folder, not by bare name.
    EXPECT_EQ(r.withdrawn, std::vector<std::string>{"CAM A/A001.mov"});
    EXPECT_TRUE(r.not_withdrawn.empty());
    EXPECT_EQ(count("A001.mov"), 0u);
    EXPECT_EQ(count("A002.mov"), 1u);
    EXPECT_EQ(count("R002.mp4"), 1u);  // review renders belong to Vistello
    EXPECT_TRUE(log.contains("  A001.mov: removed from the Drive (its render failed in this run)"));
    // A folder that is not in the drive is looked up, never made.
    EXPECT_FALSE(node("CAM B"));
    // The two files left are A002.mov and R002.mp4. A made-up CAM B or an uploaded R001.mp4 would
    // raise the total.
    EXPECT_EQ(server.drive_nodes("p1").size(), folders + 2);
}

// Two deliveries of one day at once leave two entries of one path; the next delivery keeps
// one of them, whether it sends the file again or finds it there.
TEST_F(Drive, ADeliveryThatMeetsItsOwnEarlierEntriesLeavesOneOfEach) {
    test::write_file(out / "A001.mov", "same same!");  // one twin of its size: kept, the other goes
    test::write_file(out / "A002.mov", "re-render!");  // changed: both twins replaced by one upload
    DriveClient c = client();
    const auto root = c.ensure_path({"Dailies"});
    const std::string kept = server.add_drive_file("p1", root, "A001.mov", 10);
    // Same name but 5 bytes against the local 10, so this is the twin that has to go.
    server.add_drive_file("p1", root, "A001.mov", 5);
    server.add_drive_file("p1", root, "A002.mov", 10);
    server.add_drive_file("p1", root, "A002.mov", 10);
    const DriveResult r = deliver(c, {.changed = {out / "A002.mov"}});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.skipped, 1);
    EXPECT_EQ(r.files, 1);
    // Counts files, not deleted copies: two entries of A002.mov were replaced by one upload, which
    // makes 1.
    EXPECT_EQ(r.replaced, 1);
    EXPECT_EQ(count("A001.mov"), 1u);
    EXPECT_EQ(node("A001.mov")->at("id"), kept);
    EXPECT_EQ(count("A002.mov"), 1u);
    EXPECT_TRUE(log.contains("  A001.mov: repeated copy removed from the Drive"));
    // Delivered again: nothing more to remove, nothing sent.
    const DriveResult again = deliver(c);
    // This run names no changed files, so size alone decides, and both entries now have the 10
    // bytes of their local files.
    EXPECT_EQ(again.skipped, 2);
    EXPECT_EQ(again.files, 0);
    // The Dailies folder and one entry for each of the two files.
    EXPECT_EQ(server.drive_nodes("p1").size(), 3u);
}

// A file refused by the send check is not sent: its copy in the drive stays as it is (it is
// asked before anything is sent or deleted), a file the drive lacks stays out, and both are listed as
// failed; a file kept at its size is not asked about.
TEST_F(Drive, AFileThatMayNotBeSentLeavesTheDriveAsItWas) {
    test::write_file(out / "bad.mov", "bad");
    test::write_file(out / "cut.mov", "cut");
    test::write_file(out / "new.mov", "new");
    test::write_file(out / "same.mov", "same");
    DriveClient c = client();
    const auto root = c.ensure_path({"Dailies"});
    // Ten bytes against 3 on disk, so cut.mov would be replaced if the check allowed it.
    const std::string whole = server.add_drive_file("p1", root, "cut.mov", 10);
    server.add_drive_file("p1", root, "same.mov", 4);
    std::vector<std::string> asked;
    // A returned text refuses the file and becomes the reason in the log; nullopt lets it go.
    // Every call is recorded to show which files were asked about.
    const DriveResult r = deliver(c, {.send_check = [&](const fs::path& file) -> std::optional<std::string> {
                                      asked.push_back(file.filename().string());
                                      if (file.filename() == "new.mov") return std::nullopt;
                                      return "el render incompleto (36 de 72 cuadros)";
                                  }});
    // same.mov matches its 4 bytes in the drive and is kept, so it never reaches the check.
    EXPECT_THAT(asked, ElementsAre("bad.mov", "cut.mov", "new.mov"));
    EXPECT_EQ(r.failed, (std::vector<std::string>{"bad.mov", "cut.mov"}));
    EXPECT_EQ(r.files, 1);
    EXPECT_EQ(r.skipped, 1);
    EXPECT_EQ(r.replaced, 0);
    EXPECT_EQ(node("cut.mov")->at("id"), whole);
    EXPECT_EQ(node("cut.mov")->at("size_bytes"), 10);
    EXPECT_FALSE(node("bad.mov"));
    // The wording depends on whether the drive holds a copy: here one is kept, while for bad.mov
    // there was none to replace. The reason is appended just as the check gave it.
    EXPECT_TRUE(
        log.contains("  cut.mov: not replacing its copy in the Drive: el render incompleto (36 de 72 cuadros)"));
    EXPECT_TRUE(log.contains("  bad.mov: not uploaded to the Drive: el render incompleto (36 de 72 cuadros)"));
}

TEST_F(Drive, FoldersThatCannotBeListedOrHoldNothing) {
    // An empty `line` means that the log is not checked for that row.
    struct Row {
        std::string name;
        std::function<void(Server&)> script;
        bool with_files;
        int files, replaced;
        std::string line;
    };
    // A listing that fails or has the wrong shape is taken as an empty folder, so both files are
    // sent and nothing is replaced. In the odd-members row, a.txt is still recognised by name and
    // its 4 bytes and skipped; the entry whose name is a number matches no file, so b.txt is sent.
    const std::vector<Row> rows = {
        {"listing refused", [](Server& s) { s.script("GET", DRIVE, Reply::detail(500, "db down")); }, true, 2, 0,
         "  Could not list Dailies: listar carpeta: Varnex respondió 500 db down"},
        {"listing not JSON", [](Server& s) { s.script("GET", DRIVE, Reply{.status = 200, .body = "<html>"}); }, true, 2,
         0, "  Could not list Dailies: listar carpeta: Varnex respondió 200 <html>"},
        {"listing not a list",
         [](Server& s) {
             s.script("GET", DRIVE, Reply::json(200, {{"items", 1}}));
         },
         true, 2, 0, ""},
        {"nodes with odd members: numeric id, is_folder not a truth value",
         [](Server& s) {
             s.script(
                 "GET", DRIVE,
                 Reply::json(200, Json::array({{{"id", 9}, {"name", "a.txt"}, {"is_folder", "no"}, {"size_bytes", 4}},
                                               {{"name", 5}, {"size_bytes", "2"}}})));
         },
         true, 1, 0, ""},
        {"empty output folder", [](Server&) {}, false, 0, 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A server for each row, so neither scripted replies nor uploaded files reach the next
        // one.
        Server s;
        s.start();
        test::TempDir d;
        if (row.with_files) {
            test::write_file(d / "out" / "a.txt", "aaaa");
            test::write_file(d / "out" / "b.txt", "bb");
        } else {
            fs::create_directories(d / "out");
        }
        DriveClient c(s.url(), "standin-token", "p1");
        const auto root = c.ensure_path({"Dailies"});
        // Has the size of the local a.txt, so with a readable listing it would be skipped. That is
        // how 2 sent files prove that the listing was not used.
        s.add_drive_file("p1", root, "a.txt", 4);
        // Scripted only after the folder and file are in place, so the delivery's listing is what
        // meets the bad reply.
        row.script(s);
        test::CapturedLog captured;
        // Here the log goes in through the options, as this client was built without one.
        const auto r = deliver_to_drive(c, d / "out", {.log = captured.sink(), .sleeper = &sleeper});
        EXPECT_EQ(r.files, row.files);
        EXPECT_EQ(r.replaced, row.replaced);
        // A folder that cannot be listed is only logged; the delivery does not count as failed for
        // it. The root id is reported even when there was nothing to send.
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.root_folder_id, root);
        if (!row.line.empty()) EXPECT_TRUE(captured.contains(row.line)) << testing::PrintToString(captured.lines());
    }
}

// The limit is inclusive: 67108864 bytes still take the presigned single PUT, while 67108865 open
// a multipart upload of two parts, 64 MiB and 1 byte.
TEST_F(Drive, SixtyFourMebibytesGoInOnePutOneByteMoreInParts) {
    sparse(out / "exact.mov", 64 * MiB);
    sparse(out / "over.mov", 64 * MiB + 1);
    server.set_drive({.part_size = 64 * MiB});
    DriveClient c = client();
    const auto r = deliver(c);
    EXPECT_EQ(r.files, 2);
    EXPECT_EQ(server.requests_to("POST", DRIVE + "/upload/presign").size(), 1u);
    EXPECT_EQ(server.requests_to("POST", DRIVE + "/upload/multipart/init").size(), 1u);
    std::vector<std::uint64_t> sizes;
    for (const auto& p : server.store_puts()) {
        sizes.push_back(p.size);
        // The signed URL carries its own permission, so the client's token must not go along to
        // the store. Part PUTs also leave out Content-Type, which the single PUT does send.
        EXPECT_FALSE(p.header("Authorization")) << p.path;
        if (p.path.starts_with("/drive-store/part/")) EXPECT_FALSE(p.header("Content-Type")) << p.path;
    }
    // Sorted so that the check does not depend on the order in which the PUTs reached the store.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_THAT(sizes, ElementsAre(1u, 64 * MiB, 64 * MiB));
    // The first PUT is that of exact.mov, so the files go out in name order; its type comes from
    // the .mov file.
    EXPECT_EQ(server.store_puts()[0].header("Content-Type"), "video/quicktime");
    EXPECT_EQ(node("over.mov")->at("size_bytes"), 64 * MiB + 1);
    const auto complete = server.requests_to("POST", DRIVE + "/upload/multipart/complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].json()["parts"].size(), 2u);
    // Part numbers start at 1, so the second element carries 2.
    EXPECT_EQ(complete[0].json()["parts"][1]["part_number"], 2);
}

TEST_F(Drive, PartsRefusedWith403AreResignedThenTheFileIsRetried) {
    // With parts of 64 MiB this makes two: a full one and one of 10 bytes.
    sparse(out / "big.mov", 64 * MiB + 10);
    {
        // Two refusals: re-signed twice, the third PUT goes through.
        server.set_drive({.part_size = 64 * MiB, .forbid_part = {{2, 2}}});
        DriveClient c = client();
        const auto r = deliver(c);
        EXPECT_EQ(r.files, 1);
        // One new signature for each refusal. Re-signing happens inside the same attempt, so there
        // is no wait and no abort.
        EXPECT_EQ(server.requests_to("POST", DRIVE + "/upload/multipart/represign").size(), 2u);
        EXPECT_TRUE(sleeper.waits.empty());
        EXPECT_TRUE(server.drive_aborts().empty());
    }
    // The counts of the next block must not include the init and re-sign requests of this one.
    server.clear_requests();
    {
        // Three refusals: the part fails, the upload is aborted and the file tried again after
        // 15 s (replacing the copy just made, since its size is the same but it is changed).
        server.set_drive({.part_size = 64 * MiB, .forbid_part = {{1, 3}}});
        DriveClient c = client();
        // The first block left a copy of the same size in the drive; unless the file is named as
        // changed it would be skipped and no part sent.
        const auto r = deliver(c, {.changed = {out / "big.mov"}});
        EXPECT_EQ(r.files, 1);
        EXPECT_EQ(r.replaced, 1);
        EXPECT_THAT(sleeper.waits, ElementsAre(15));
        EXPECT_EQ(server.drive_aborts().size(), 1u);
        // Each attempt opens an upload of its own; the aborted one is not resumed.
        EXPECT_EQ(server.requests_to("POST", DRIVE + "/upload/multipart/init").size(), 2u);
        EXPECT_TRUE(
            log.contains("  Retrying the Drive upload of big.mov (parte 1 de 'big.mov' falló: parte 1: S3 "
                         "respondió 403)"));
        EXPECT_EQ(count("big.mov"), 1u);
    }
}

TEST_F(Drive, AFileFailsAfterThreeAttemptsUnlessItLandedAfterAll) {
    test::write_file(out / "a.txt", "12345");
    {
        // Enough failures for all three attempts. There are two waits between them, 15 s and 60 s,
        // and none after the last.
        server.set_drive({.fail_next = 3});
        DriveClient c = client();
        const auto r = deliver(c);
        EXPECT_EQ(r.files, 0);
        EXPECT_THAT(r.failed, ElementsAre("a.txt"));
        EXPECT_THAT(sleeper.waits, ElementsAre(15, 60));
        EXPECT_TRUE(log.contains("  Drive upload failed for a.txt: subir 'a.txt': S3 respondió 500"));
    }
    sleeper.waits.clear();
    server.clear_requests();
    {
        // The server took the first attempt after all: the listing after the wait shows it.
        server.set_drive({.fail_next = 1});
        DriveClient c = client();
        const auto folder = c.ensure_path({"Dailies"});
        // Five bytes, the size of the local "12345": the listing after the wait has to match name
        // and size for the file to count as landed.
        sleeper.on_wait = [&] { server.add_drive_file("p1", folder, "a.txt", 5); };
        const auto r = deliver(c);
        // The file counts as delivered although this run's only attempt was answered with an
        // error; the single presign request shows it was not sent again.
        EXPECT_EQ(r.files, 1);
        EXPECT_TRUE(r.ok());
        EXPECT_THAT(sleeper.waits, ElementsAre(15));
        EXPECT_EQ(server.requests_to("POST", DRIVE + "/upload/presign").size(), 1u);
    }
}

TEST_F(Drive, MultipartAnswersThatDoNotDescribeTheFileAreRefused) {
    // Five bytes over 64 MiB: two parts of 64 MiB size, or three of 32 MiB (32, 32 and 5 bytes).
    // The rows are built around these counts.
    const auto big = sparse(out / "big.mov", 64 * MiB + 5);
    const std::string url = server.url() + "/drive-store/part/x/1";
    struct Row {
        std::string name;
        Json answer;
    };
    // Each answer breaks one thing. In the total_parts row the three URLs fit 32 MiB parts but the
    // stated total is 2; a part size of 1 would need 67108869 parts, far over 10000.
    const std::vector<Row> rows = {
        {"part size 0", {{"upload_id", "u1"}, {"s3_key", "k"}, {"part_size_bytes", 0}, {"presigned_urls", {url, url}}}},
        {"part size missing", {{"upload_id", "u1"}, {"s3_key", "k"}, {"presigned_urls", {url, url}}}},
        {"too few URLs", {{"upload_id", 7}, {"s3_key", "k"}, {"part_size_bytes", 64 * MiB}, {"presigned_urls", {url}}}},
        {"total_parts short",
         {{"upload_id", "u1"},
          {"s3_key", "k"},
          {"part_size_bytes", 32 * MiB},
          {"presigned_urls", {url, url, url}},
          {"total_parts", 2}}},
        {"more than 10000 parts",
         {{"upload_id", "u1"}, {"s3_key", "k"}, {"part_size_bytes", 1}, {"presigned_urls", Json::array()}}},
        {"URL not a text",
         {{"upload_id", "u1"}, {"s3_key", "k"}, {"part_size_bytes", 64 * MiB}, {"presigned_urls", {url, 3}}}},
    };
    DriveClient c = client();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the previous row's abort, so that exactly one is expected for each row.
        server.clear_requests();
        server.script("POST", DRIVE + "/upload/multipart/init", Reply::json(200, row.answer));
        EXPECT_EQ(error_of([&] { c.upload(big, "big.mov", std::nullopt); }),
                  "iniciar multipart 'big.mov': respuesta no válida de Varnex");
        // The answer did open an upload on the server, so the client has to abort it before giving
        // up, and no byte may have gone to the store.
        const auto aborts = server.requests_to("POST", DRIVE + "/upload/multipart/abort");
        ASSERT_EQ(aborts.size(), 1u);
        // A numeric upload id is read as text, so the 7 of one row comes back as "7" in the abort.
        EXPECT_EQ(aborts[0].json()["upload_id"], row.answer["upload_id"].is_string() ? row.answer["upload_id"] : "7");
        EXPECT_TRUE(server.store_puts().empty());
    }
    // Answers it cannot read at all: the refusal text with the body as the detail.
    server.script("POST", DRIVE + "/upload/multipart/init", Reply{.status = 200, .body = "<html>busy</html>"});
    EXPECT_EQ(error_of([&] { c.upload(big, "big.mov", std::nullopt); }),
              "iniciar multipart 'big.mov': Varnex respondió 200 <html>busy</html>");
    server.script("POST", DRIVE + "/upload/multipart/init", Reply::detail(409, "quota"));
    EXPECT_EQ(error_of([&] { c.upload(big, "big.mov", std::nullopt); }),
              "iniciar multipart 'big.mov': Varnex respondió 409 quota");
}

TEST_F(Drive, ServerIdsAreReadAsTextAndCheckedBeforeARoute) {
    DriveClient c = client();
    // An answer of 200 without an id is refused like an error status, with the body quoted as the
    // detail.
    server.script("POST", DRIVE + "/folder", Reply::json(200, {{"name", "Dailies"}}));
    EXPECT_EQ(error_of([&] { c.ensure_folder("Dailies", std::nullopt); }),
              R"(carpeta 'Dailies': Varnex respondió 200 {"name": "Dailies"})");
    // An id goes into the path of later requests, so one with slashes or dots would lead to
    // another route; it is refused when it is read.
    server.script("POST", DRIVE + "/folder", Reply::json(200, {{"id", "../etc"}}));
    EXPECT_THAT(error_of([&] { c.ensure_folder("Dailies", std::nullopt); }),
                HasSubstr("carpeta 'Dailies': Varnex respondió 200"));
    server.script("POST", DRIVE + "/folder", Reply::detail(403, "no access"));
    // Without its root folder the delivery has nowhere to put files, so the error leaves the call
    // instead of being listed under failed.
    EXPECT_EQ(error_of([&] { deliver(c); }), "carpeta 'Dailies': Varnex respondió 403 no access");
    server.script("POST", DRIVE + "/folder", Reply::json(200, {{"id", 42}}));
    EXPECT_EQ(c.ensure_folder("X", std::nullopt), "42");
    EXPECT_EQ(error_of([&] { c.delete_node("a/b"); }), "id no válido: 'a/b'");

    // An old copy whose id cannot go into a route is not deleted, and its file not sent.
    test::write_file(out / "a.txt", "new content");
    const auto folder = c.ensure_path({"Dailies"});
    // The listed copy has 3 bytes and the local file 11, so it has to be replaced, but deleting it
    // needs an id that is refused. The file then fails before any presign request, so no second
    // copy arises beside the old one.
    server.script(
        "GET", DRIVE,
        Reply::json(200, Json::array({{{"id", "../n1"}, {"name", "a.txt"}, {"is_folder", false}, {"size_bytes", 3}}})));
    const auto r = deliver(c);
    EXPECT_THAT(r.failed, ElementsAre("a.txt"));
    EXPECT_TRUE(log.contains("  Could not replace a.txt in the Drive: id no válido: '../n1'"));
    EXPECT_TRUE(server.requests_to("POST", DRIVE + "/upload/presign").empty());
    // The last listing asked for the children of the Dailies folder by its id.
    EXPECT_EQ(server.requests_to("GET", DRIVE).back().query_value("parent_id"), *folder);
}

TEST_F(Drive, PartsWithoutAnETagCannotBeCompleted) {
    sparse(out / "big.mov", 64 * MiB + 1);
    // The store accepts both parts but returns no ETag, which completing the upload needs for each
    // of them.
    server.set_drive({.part_size = 64 * MiB, .no_etag = true});
    DriveClient c = client();
    // Calls upload() directly, so the error arrives as thrown, with no retries or waits of a
    // delivery around it.
    EXPECT_THAT(error_of([&] { c.upload(out / "big.mov", "big.mov", std::nullopt); }),
                HasSubstr("completar 'big.mov': Varnex respondió 400 InvalidPart"));
    // The refused completion must leave no entry in the drive, even though every byte was sent.
    EXPECT_FALSE(node("big.mov"));
}

}  // namespace
}  // namespace qz::node::deliver_drive
