// Vistello delivery against the Varnex stand-in and its loopback store: the edge cases of a
// day's update as one table (skipped, re-rendered, changed size with and without notes, renamed
// clips, sub-folders, files that are not clips, a failing notes check, an empty folder, no
// comparison, transcoding warnings), a 6 GB sparse clip, clips that share a name, bad answers,
// and the one header the signed PUT carries.

#include "qz_dailies_node/pipeline/deliver_vistello.hpp"

#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/media_types.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::node::deliver_vistello {
namespace {

namespace fs = std::filesystem;
using base::Json;
using standin::varnex::Reply;
using standin::varnex::Server;
using test::error_of;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Runs deliver_to_vistello with the real client against a local server that plays both the API and
// the upload store. In the table test each row prepares server, review folder and options through
// Arrange, one delivery runs, and its result and the assets left on the server are compared with
// an Outcome. The VistelloDay tests keep one server per test and make their own calls, for cases
// that need several deliveries, the log or the stored PUTs. Scripted replies stand in for the
// server's own answer on one method and path, and V is the start of those paths.
const std::string V = "/projects/p1/vistello";

// What a row sets up: the server (with the day folder's id) and the review folder.
struct Arrange {
    Server& server;
    std::string folder;
    fs::path review;
    // A reference, like the server: what a row writes here is what the delivery then runs with.
    DeliverOptions& options;
};

// A field that a row does not name is still compared, as zero or empty, so an unexpected deletion
// or failure shows up in any row. The rows use designated initialisers, which must follow the
// order of the fields here.
struct Outcome {
    int assets = 0, skipped = 0, replaced = 0, removed = 0;
    std::vector<std::string> kept;
    std::vector<std::string> warnings;
    std::vector<std::string> names;  // asset names in the day folder afterwards, sorted
    std::vector<std::string> failed;
};

class Vistello : public ::testing::Test {
protected:
    // This sets the language of the delivery's log lines. The error texts inside them are asserted
    // in Spanish further down, whatever is set here.
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::set_language(); }
};

TEST_F(Vistello, ADaysUpdate) {
    struct Row {
        std::string name;
        std::function<void(Arrange&)> setup;
        Outcome want;
    };
    // The length of content matters more than its text, because it is the size compared with the
    // asset's. The returned path lets a row name the same file in an option such as changed.
    const auto clip = [](Arrange& s, const std::string& rel, std::string_view content) {
        return test::write_file(s.review / rel, content);
    };
    const std::vector<Row> rows = {
        {"same name and size: skipped",
         [&](Arrange& s) {
             // Ten bytes against an asset of size 10, and A001.mov against the asset name A001:
             // the extension is not part of the name.
             clip(s, "A001.mov", "0123456789");
             s.server.add_vistello_asset("p1", s.folder, "A001", 10);
         },
         {.skipped = 1, .names = {"A001"}}},
        {"the same clip changed: uploaded again, old asset deleted",
         [&](Arrange& s) {
             // Name and size match as in the row before, so only the changed list makes this clip
             // go up again.
             s.options.changed = {clip(s, "A001.mov", "0123456789")};
             s.server.add_vistello_asset("p1", s.folder, "A001", 10);
         },
         {.assets = 1, .replaced = 1, .names = {"A001"}}},
        {"other size: every old asset retired but the one with notes",
         [&](Arrange& s) {
             // 18 bytes, which matches neither old asset (10 and 9). The one of size 10 is
             // deleted; the one of size 9 has 2 notes and is kept beside the new upload, which is
             // why A001 is expected twice.
             clip(s, "A001.mov", "longer than before");
             s.server.add_vistello_asset("p1", s.folder, "A001", 10);
             s.server.set_vistello_notes(s.server.add_vistello_asset("p1", s.folder, "A001", 9), 2);
         },
         {.assets = 1, .replaced = 1, .kept = {"A001"}, .names = {"A001", "A001"}}},
        {"renamed clips: a stale name again current stays, one without assets changes nothing",
         [&](Arrange& s) {
             clip(s, "A002.mov", "22");
             s.server.add_vistello_asset("p1", s.folder, "A002", 2);
             s.server.add_vistello_asset("p1", s.folder, "OLD", 5);
             // OLD has an asset and no clip, so it is removed. A002 is stale but also a clip on
             // disk, so it stays and is skipped. GONE has no asset and does not add to the count.
             s.options.stale = {"OLD", "A002", "GONE"};
         },
         {.skipped = 1, .removed = 1, .names = {"A002"}}},
        {"sub-folders land in the one folder; .mxf and hidden files stay out",
         [&](Arrange& s) {
             // Of these five files two are delivered. B001.MP4 shows that the extension's case
             // does not matter, and C001.mov is left out because of its hidden folder, not its own
             // name.
             clip(s, "cam_a/A001.mov", "a");
             clip(s, "cam_b/B001.MP4", "b");
             clip(s, "cam_b/B002.mxf", "c");
             clip(s, "cam_b/.B003.mov", "d");
             clip(s, ".hidden/C001.mov", "e");
         },
         {.assets = 2, .names = {"A001", "B001"}}},
        {"notes that cannot be checked: the old asset is kept",
         [&](Arrange& s) {
             clip(s, "A001.mov", "new size");
             const auto id = s.server.add_vistello_asset("p1", s.folder, "A001", 1);
             // When the comments request fails, the asset is treated as if it had notes: deleting
             // it could lose them. The new upload goes ahead all the same.
             s.server.script("GET", V + "/assets/" + id + "/comments", Reply::detail(500, "db"));
         },
         {.assets = 1, .kept = {"A001"}, .names = {"A001", "A001"}}},
        {"clips whose render failed: their assets retired but one with notes; a clip on disk stays",
         [&](Arrange& s) {
             clip(s, "A002.mov", "22");
             s.server.add_vistello_asset("p1", s.folder, "A002", 2);
             s.server.add_vistello_asset("p1", s.folder, "A001", 10);
             s.server.set_vistello_notes(s.server.add_vistello_asset("p1", s.folder, "B001", 3), 1);
             // Five paths: A001 has an asset without notes, which goes; B001 has a note and is
             // kept; A002 is on disk and is skipped as equal; A003 has no asset; A004 lies outside
             // the review folder. The deletion of A001 shows only in the names left, as removed
             // stays 0.
             s.options.withdraw = {s.review / "A001.mov", s.review / "cam_b/B001.mov", s.review / "A002.mov",
                                   s.review / "A003.mov", s.review / "../A004.mov"};
         },
         {.skipped = 1, .kept = {"B001"}, .names = {"A002", "B001"}}},
        {"a delivery that meets its own earlier assets: one of each name stays",
         [&](Arrange& s) {
             clip(s, "A001.mov", "0123456789");
             // The sizes are 4, 10 and 10 and the clip has 10 bytes. One asset of size 10 is
             // enough to skip the upload; the other two are deleted and counted in removed, not in
             // replaced, since nothing new was sent.
             s.server.add_vistello_asset("p1", s.folder, "A001", 4);
             s.server.add_vistello_asset("p1", s.folder, "A001", 10);
             s.server.add_vistello_asset("p1", s.folder, "A001", 10);
         },
         {.skipped = 1, .removed = 2, .names = {"A001"}}},
        {"clips that may not be sent: an asset stays, a new clip stays out, both are failed",
         [&](Arrange& s) {
             clip(s, "A001.mov", "cut");
             clip(s, "A002.mov", "new");
             clip(s, "A003.mov", "bad");
             clip(s, "A004.mov", "kept");
             // A001 has 3 bytes on disk and 10 here, so it would be replaced if the check allowed
             // it. A004 has 4 in both places.
             s.server.add_vistello_asset("p1", s.folder, "A001", 10);
             s.server.add_vistello_asset("p1", s.folder, "A004", 4);
             s.options.send_check = [](const fs::path& file) -> std::optional<std::string> {
                 // A004 is skipped on its size before the check comes into play, so a question
                 // about it fails the test.
                 if (file.filename() == "A004.mov") ADD_FAILURE() << "asked of " << file;
                 if (file.filename() == "A002.mov") return std::nullopt;
                 return "el render incompleto (36 de 72 cuadros)";
             };
         },
         {.assets = 1, .skipped = 1, .names = {"A001", "A002", "A004"}, .failed = {"A001.mov", "A003.mov"}}},
        {"an empty review folder", [&](Arrange&) {}, {}},
        {"no comparison: every clip a new asset",
         [&](Arrange& s) {
             clip(s, "A001.mov", "0123456789");
             s.server.add_vistello_asset("p1", s.folder, "A001", 10);
             s.server.add_vistello_asset("p1", s.folder, "OLD", 10);
             // Turning the comparison off also turns off the clean-up: OLD is listed as stale and
             // survives, and the equal A001 gets a second asset beside the first.
             s.options.skip_existing = false;
             s.options.stale = {"OLD"};
         },
         {.assets = 1, .names = {"A001", "A001", "OLD"}}},
        {"transcoding warnings",
         [&](Arrange& s) {
             clip(s, "A001.mov", "1");
             clip(s, "A002.mp4", "2");
             // The server gives this warning for both clips; the delivery puts the file name with
             // its extension in front, so the two can be told apart.
             s.server.set_transcode_warning("ProRes 4444 is transcoded slowly");
         },
         {.assets = 2,
          .warnings = {"A001.mov: ProRes 4444 is transcoded slowly", "A002.mp4: ProRes 4444 is transcoded slowly"},
          .names = {"A001", "A002"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new server and folder for each row, so that assets, scripted replies and warnings of
        // one row cannot reach the next.
        Server server;
        server.start();
        test::TempDir dir;
        // Made here because the empty-folder row writes no clip, and without this its folder would
        // not exist.
        fs::create_directories(dir / "review");
        // Both levels of options.root are there beforehand. The count of two folders at the end of
        // the loop then proves that the delivery looked them up by name.
        const auto top = server.add_vistello_folder("p1", "Dailies", std::nullopt);
        const auto day = server.add_vistello_folder("p1", "DAY 01", top);
        DeliverOptions options{.root = {"Dailies", "DAY 01"}};
        Arrange setup{server, day, dir / "review", options};
        row.setup(setup);
        std::uint64_t progressed = 0;
        options.progress = [&](std::uint64_t n) { progressed += n; };
        std::vector<std::uint64_t> plans;
        options.on_plan = [&](std::uint64_t n) { plans.push_back(n); };
        VistelloClient client(server.url(), "standin-token", "p1");
        const auto r = deliver_to_vistello(client, dir / "review", options);
        EXPECT_EQ(r.failed, row.want.failed);
        EXPECT_EQ(r.assets, row.want.assets);
        EXPECT_EQ(r.skipped, row.want.skipped);
        EXPECT_EQ(r.replaced, row.want.replaced);
        EXPECT_EQ(r.removed, row.want.removed);
        EXPECT_EQ(r.kept, row.want.kept);
        EXPECT_EQ(r.warnings, row.want.warnings);
        EXPECT_EQ(r.folder_id, day);
        EXPECT_EQ(r.folder_path, "Dailies / DAY 01");
        // The plan is announced once, and its figure, the result's bytes and the sum of the
        // progress calls agree. This holds in the rows with skipped and refused clips too.
        EXPECT_THAT(plans, ElementsAre(r.bytes));
        EXPECT_EQ(progressed, r.bytes);
        std::vector<std::string> names;
        for (const auto& a : server.vistello_assets("p1")) {
            EXPECT_EQ(a["folder_id"], day);
            names.push_back(a["name"]);
        }
        // The server's order is not under test, but repeats are: comparing sorted lists still
        // tells one A001 from two.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, row.want.names);
        EXPECT_EQ(server.vistello_folders("p1").size(), 2u);  // found, not made again
    }
}

class VistelloDay : public Vistello {
protected:
    // This override hides the base version, so the base has to be called for the language to be
    // set. The server is started here because the tests take its url when they build their client.
    void SetUp() override {
        Vistello::SetUp();
        server.start();
    }
    Server server;
    test::TempDir dir;
    // Uses dir in its initialiser, so it must stay declared after it.
    fs::path review = dir / "review";
    test::CapturedLog log;
};

TEST_F(VistelloDay, ATooLargeClipFailsAndTheOthersAreDelivered) {
    test::write_file(review / "big.mov", "");
    // Extends the empty file to 6,000,000,000 bytes without writing them; file systems with sparse
    // files use almost no disk for it. That is above the 5 GB S3 takes in a single PUT.
    fs::resize_file(review / "big.mov", 6000000000);
    test::write_file(review / "small.mp4", "small");
    VistelloClient client(server.url(), "standin-token", "p1", {.log = log.sink()});
    // The options carry no log, yet the failure line below is expected in the sink that was given
    // to the client.
    const auto r = deliver_to_vistello(client, review, {.root = {"Dailies", "DAY 01"}});
    EXPECT_THAT(r.failed, ElementsAre("big.mov"));
    EXPECT_EQ(r.assets, 1);
    EXPECT_TRUE(log.contains("  Vistello upload failed for big.mov: big.mov: 6.0 GB supera el PUT simple de S3"));
    // The store's PUT carries the type the signature covers, and never the bearer token.
    const auto puts = server.store_puts();
    // One PUT, not two: the large clip fails before anything of it reaches the store.
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("Content-Type"), "video/mp4");
    EXPECT_FALSE(puts[0].header("Authorization"));
    EXPECT_EQ(puts[0].size, 5u);
    // Nothing was set up on this server, so here the delivery had to make both folders itself.
    EXPECT_EQ(server.vistello_folders("p1").size(), 2u);
    EXPECT_EQ(MIME_BY_EXT.at(".mov"), media_types::content_type("x.MOV"));
}

TEST_F(VistelloDay, ClipsThatShareANameAreNotDelivered) {
    test::write_file(review / "cam_a" / "A001.mov", "a");
    test::write_file(review / "cam_b" / "A001.mov", "b");
    test::write_file(review / "A002.mov", "c");
    test::write_file(review / "A002.mp4", "d");
    test::write_file(review / "A003.mov", "e");
    const auto day = server.add_vistello_folder("p1", "DAY 01", std::nullopt);
    // The old A001 has size 7, differs from both 1-byte clips and is also passed as stale. It must
    // survive, because neither clip may take its place.
    server.add_vistello_asset("p1", day, "A001", 7);
    VistelloClient client(server.url(), "standin-token", "p1", {.log = log.sink()});
    const auto r = deliver_to_vistello(client, review, {.root = {"DAY 01"}, .log = log.sink(), .stale = {"A001"}});
    // A clash is judged by the asset name, without folder or extension, and fails both clips,
    // since nothing says which one is meant. The list holds bare file names, so A001.mov is there
    // twice, after the files of the top folder.
    EXPECT_THAT(r.failed, ElementsAre("A002.mov", "A002.mp4", "A001.mov", "A001.mov"));
    EXPECT_EQ(r.assets, 1);
    EXPECT_EQ(r.removed, 0);
    // The message names the other clip by its path inside the review folder; the file name alone
    // would be the same for both.
    EXPECT_TRUE(
        log.contains("  Vistello upload failed for A001.mov: 'A001.mov': otro clip de la revisión tiene el "
                     "mismo nombre (cam_b/A001.mov)"));
    EXPECT_TRUE(log.contains("'A002.mp4': otro clip de la revisión tiene el mismo nombre (A002.mov)"));
    std::vector<std::string> names;
    for (const auto& a : server.vistello_assets("p1")) names.push_back(a["name"]);
    EXPECT_THAT(names, UnorderedElementsAre("A001", "A003"));
}

TEST_F(VistelloDay, AnswersItCannotUse) {
    test::write_file(review / "A001.mov", "a");
    VistelloClient client(server.url(), "standin-token", "p1", {.log = log.sink()});
    // A 200 whose body is not JSON gives no folder list, so the delivery ends here. Going on as if
    // the list were empty could make a folder that already exists.
    server.script("GET", V + "/folders", Reply{.status = 200, .body = "not json"});
    EXPECT_EQ(error_of([&] { deliver_to_vistello(client, review, {.root = {"DAY 01"}}); }),
              "listar carpetas: Varnex respondió 200 not json");
    // The listing now works and finds no folder, so one is created. The id in the answer contains
    // a slash, which would change the route it is put into, and it is refused.
    server.script("POST", V + "/folders", Reply::json(201, {{"id", "a/b"}}));
    EXPECT_EQ(error_of([&] { deliver_to_vistello(client, review, {.root = {"DAY 01"}}); }),
              R"(carpeta 'DAY 01': Varnex respondió 201 {"id": "a/b"})");
    // The two replies queued for this route serve the two deliveries below in turn. The first
    // gives a numeric id, which is accepted and used as 17 in the upload route, where the 500
    // waits; the second gives no id at all.
    server.script("POST", V + "/assets", Reply::json(201, {{"id", 17}}));
    server.script("POST", V + "/assets/17/upload/init", Reply::detail(500, {}));
    server.script("POST", V + "/assets", Reply::json(201, {{"nothing", true}}));
    // Unlike a folder error, a failure on one clip does not throw: it is logged under the file's
    // name and the delivery returns.
    auto r = deliver_to_vistello(client, review, {.root = {"DAY 01"}, .skip_existing = false});
    r = deliver_to_vistello(client, review, {.root = {"DAY 01"}, .skip_existing = false});
    EXPECT_TRUE(log.contains("  Vistello upload failed for A001.mov: firmar 'A001.mov': Varnex respondió 500"));
    EXPECT_TRUE(log.contains(
        R"(  Vistello upload failed for A001.mov: asset 'A001.mov': Varnex respondió 201 {"nothing": true})"));
    // An old asset with an id no route can carry is kept.
    server.script("GET", V + "/assets",
                  Reply::json(200, Json::array({{{"id", ".."}, {"name", "A001"}, {"original_size", 9}}})));
    // The scripted asset has size 9 and the clip 1 byte, so the new one is uploaded and the old
    // one is due for deletion. Its id ".." would climb out of the route, so it is refused and the
    // asset is reported as kept.
    r = deliver_to_vistello(client, review, {.root = {"DAY 01"}});
    EXPECT_EQ(r.assets, 1);
    EXPECT_THAT(r.kept, ElementsAre("A001"));
    EXPECT_TRUE(log.contains("  A001: could not remove the previous version from Vistello: id no válido: '..'"));
}

}  // namespace
}  // namespace qz::node::deliver_vistello
