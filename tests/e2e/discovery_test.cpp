// Card discovery and the watch through the built qz-uploader: what it must not take as a card
// or send, and what it says instead, against moto_server and the Varnex stand-in on loopback;
// and the one verdict every road of both programs gives a card.
#include "base/json.hpp"
#include "base/process.hpp"
#include "standins/s3/moto.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/exfat.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

namespace qz::discovery_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* TOKEN = "t0k-secret";
constexpr const char* BUCKET = "qz-ingest";

using test::count_of;
using test::unstamped;
fs::path program() {
    return test::uploader_program();
}

class Discovery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        moto_ = new standin::s3::MotoServer();
        moto_->create_bucket(BUCKET);
        varnex_ = new standin::varnex::Server({.token = TOKEN, .s3_endpoint = moto_->endpoint(), .bucket = BUCKET});
        varnex_->start();
    }
    static void TearDownTestSuite() {
        delete varnex_;
        delete moto_;
        varnex_ = nullptr;
        moto_ = nullptr;
    }

    base::ProcessOptions options() const {
        return {.timeout = 120s,
                .cwd = dir_.path(),
                .env = {{"QZ_S3_ENDPOINT", moto_->endpoint()},
                        {"QZ_STS_ENDPOINT", moto_->endpoint()},
                        {"HOME", (dir_ / "home").string()},
                        {"TZ", "UTC"}},
                .unset_env = {"QZ_TOKEN", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                              "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "QZ_LANG"}};
    }

    std::vector<std::string> command(std::vector<std::string> args, const std::string& day = "") const {
        args.insert(args.begin(), program().string());
        if (!day.empty())
            args.insert(args.end(), {"--server", varnex_->url(), "--token", TOKEN, "--project", "p1", "--day", day});
        return args;
    }

    base::ProcessResult run(const std::vector<std::string>& args, const std::string& day = "") const {
        return base::run_process(command(args, day), options());
    }

    // `qz-dailies-node` with the arguments, in its own language (Spanish).
    base::ProcessResult run_node(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {test::node_program().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return base::run_process(argv, options());
    }

    // `qz-uploader watch` of the folder for the day, polling every 0.1 s with no settle time
    // unless given one.
    std::unique_ptr<base::BackgroundProcess> watch(const fs::path& offload, const std::string& day,
                                                   const std::string& settle = "0") {
        log_ = dir_ / fmt::format("watch{}.log", ++watches_);
        return std::make_unique<base::BackgroundProcess>(
            command({"watch", offload.string(), "--interval", "0.1", "--settle", settle}, day), options(), log_);
    }

    std::string output() const {
        std::error_code ec;
        return fs::exists(log_, ec) ? unstamped(base::read_file(log_)) : std::string();
    }

    // Waits for the watch's output to hold `part` `n` times; false when the program ended first.
    bool await(base::BackgroundProcess& watch, const std::string& part, std::size_t n = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (count_of(output(), part) < n) {
            if (!watch.running() || std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Ends the watch as the operator does and gives its whole output.
    std::string interrupt(base::BackgroundProcess& watch) const {
        EXPECT_TRUE(watch.send_signal(SIGINT));
        EXPECT_EQ(watch.wait(60s), 0);
        const auto out = output();
        EXPECT_TRUE(out.ends_with("Stopped. Partial uploads resume on the next run.\n")) << out;
        EXPECT_THAT(out, Not(HasSubstr(TOKEN)));
        return out;
    }

    // Every key stored under the prefix, through the AWS command line.
    static std::vector<std::string> keys(const std::string& prefix) {
        const auto r = base::run_process({"aws", "--endpoint-url", moto_->endpoint(), "s3api", "list-objects-v2",
                                          "--bucket", BUCKET, "--prefix", prefix, "--output", "json"},
                                         {.timeout = 60s,
                                          .env = {{"AWS_ACCESS_KEY_ID", "testing"},
                                                  {"AWS_SECRET_ACCESS_KEY", "testing"},
                                                  {"AWS_DEFAULT_REGION", "us-east-1"}}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> out;
        if (r.out.find_first_not_of(" \n") == std::string::npos) return out;
        const auto listed = base::parse_json(r.out);
        if (listed.contains("Contents"))
            for (const auto& object : listed["Contents"]) out.push_back(object["Key"].get<std::string>());
        return out;
    }

    static standin::s3::MotoServer* moto_;
    static standin::varnex::Server* varnex_;
    test::TempDir dir_;
    fs::path log_;
    int watches_ = 0;
};

standin::s3::MotoServer* Discovery::moto_ = nullptr;
standin::varnex::Server* Discovery::varnex_ = nullptr;

// A "_materiales" folder that carries a manifest is no card: neither the scan nor an upload of
// it may make a card report that would replace the day's materials report.
TEST_F(Discovery, AMaterialsFolderWithAManifestIsNoCard) {
    const fs::path day = dir_ / "DAY07";
    test::make_small_card(day, "A001");
    const fs::path materials = test::make_card(day, "_materiales", {{"notes.txt", "call sheet\n"}});

    const auto scanned = run({"scan", day.string()});
    EXPECT_EQ(scanned.exit_code, 1) << scanned.out;  // a day without sound
    std::string cards_line;
    std::istringstream lines(scanned.out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("  Cards ")) cards_line = line;
    EXPECT_THAT(cards_line, ::testing::MatchesRegex(R"(  Cards        1 · .*   A001)")) << scanned.out;

    const auto uploaded = run({"upload", materials.string()}, "DAY07");
    EXPECT_EQ(uploaded.exit_code, 1) << uploaded.out;
    EXPECT_THAT(unstamped(uploaded.out),
                HasSubstr("Error: " + materials.string() +
                          ": the name _materiales is reserved for the day's own files; it is not a card\n"));
    EXPECT_FALSE(fs::exists(materials / ".qz_uploader"));
    EXPECT_THAT(keys("projects/p1/ocf/DAY07/"), ::testing::IsEmpty());
    EXPECT_FALSE(varnex_->last_report("p1", "DAY07", "_materiales").has_value());
}

// A card whose manifest is cut short is named with the manifest's error, once for each state of
// the manifest, while the rest of the day goes up.
TEST_F(Discovery, WatchNamesACardWhoseManifestCannotBeRead) {
    const fs::path offload = dir_ / "offload";
    test::make_small_card(offload, "A001");
    const fs::path b001 = test::make_small_card(offload, "B001");
    const fs::path manifest = b001 / "B001.mhl";
    const std::string whole = base::read_file(manifest);
    test::write_aged(manifest, whole.substr(0, 120));

    auto w = watch(offload, "DAY08");
    const std::string said =
        "Cannot read the manifest of " + b001.string() + ": " + manifest.string() + ": malformed XML: ";
    ASSERT_TRUE(await(*w, "Card A001: 2 uploaded")) << output();
    ASSERT_TRUE(await(*w, said)) << output();
    // A card that arrives later shows that passes went on, without the line again.
    test::make_small_card(offload, "C001");
    ASSERT_TRUE(await(*w, "Card C001: 2 uploaded")) << output();
    EXPECT_EQ(count_of(output(), said), 1u) << output();
    // Written again, still cut: said again. Written whole: the card goes up. Each state is put in
    // place whole, so the watch sees only these two.
    test::replace_aged(manifest, whole.substr(0, 150), 1h);
    ASSERT_TRUE(await(*w, said, 2)) << output();
    test::replace_aged(manifest, whole, 30min);
    ASSERT_TRUE(await(*w, "Card B001: 2 uploaded")) << output();

    const auto out = interrupt(*w);
    EXPECT_EQ(count_of(out, said), 2u) << out;
    EXPECT_TRUE(varnex_->last_report("p1", "DAY08", "B001").has_value());
}

// Two cards of one name are both left out and named on every pass; the watch does not end, and
// the other cards and the loose files of the day go up.
TEST_F(Discovery, WatchGoesOnPastTwoCardsOfOneName) {
    const fs::path offload = dir_ / "offload";
    const fs::path a = test::make_small_card(offload / "CAM_A", "A001");
    const fs::path b = test::make_small_card(offload / "CAM_B", "A001");
    test::make_small_card(offload, "C001");
    test::write_aged(offload / "sound/day09.wav", "RIFF....WAVE");

    auto w = watch(offload, "DAY09");
    const std::string refused = "two cards are named A001: " + a.string() + " and " + b.string() +
                                "; rename one so each card of the day has a name of its own\n";
    ASSERT_TRUE(await(*w, "Card C001: 2 uploaded")) << output();
    ASSERT_TRUE(await(*w, "Materials: 1 uploaded, 0 failed\n")) << output();
    ASSERT_TRUE(await(*w, refused, 3)) << output();
    EXPECT_TRUE(w->running());

    const auto out = interrupt(*w);
    EXPECT_THAT(out, Not(HasSubstr("Card A001:")));
    const auto stored = keys("projects/p1/ocf/DAY09/");
    EXPECT_THAT(stored, ::testing::Contains("projects/p1/ocf/DAY09/C001/C001C001.mov"));
    EXPECT_THAT(stored, ::testing::Contains("projects/p1/ocf/DAY09/_materiales/sound/day09.wav"));
    EXPECT_THAT(stored, Not(::testing::Contains(HasSubstr("/A001/"))));
    EXPECT_FALSE(varnex_->last_report("p1", "DAY09", "A001").has_value());
}

// A loose file that links out of the day folder is never read or sent, and said once.
TEST_F(Discovery, WatchSendsNoMaterialThatLinksOutOfTheDay) {
    const fs::path offload = dir_ / "offload";
    test::make_small_card(offload, "A001");
    test::write_aged(offload / "grade/show.cube", "LUT1");
    const fs::path secret = test::write_file(dir_ / "private/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    fs::create_symlink(secret, offload / "notes.txt");
    fs::create_symlink("../../private/passwd", offload / "grade/look.cube");

    auto w = watch(offload, "DAY10");
    ASSERT_TRUE(await(*w, "Materials: 1 uploaded, 0 failed\n")) << output();
    test::make_small_card(offload, "B001");
    ASSERT_TRUE(await(*w, "Card B001: 2 uploaded")) << output();

    const auto out = interrupt(*w);
    EXPECT_EQ(count_of(out, "notes.txt links outside the day folder; not uploaded\n"), 1u) << out;
    EXPECT_EQ(count_of(out, "grade/look.cube links outside the day folder; not uploaded\n"), 1u) << out;
    EXPECT_THAT(out, HasSubstr("Materials: 1 loose file(s) (sound, LUT, CDL, metadata)\n"));
    const auto stored = keys("projects/p1/ocf/DAY10/_materiales/");
    EXPECT_THAT(stored, ::testing::ElementsAre("projects/p1/ocf/DAY10/_materiales/grade/show.cube"));
    const auto report = base::read_json_file(offload / ".qz_uploader/reports/_materiales.json");
    EXPECT_THAT(base::dump_json(report), Not(HasSubstr("passwd")));
    EXPECT_THAT(base::dump_json(report), Not(HasSubstr("notes.txt")));
}

// A history written in place over a folder of cards references the cards' own histories two
// and three folders below it: each is a card for the scan, verify, the watch and the node alike.
TEST_F(Discovery, EveryHistoryBelowTheDayIsACardOfItsOwn) {
    const fs::path day = dir_ / "DAY11";
    const auto card = [](const fs::path& root) {
        return test::make_asc_card(root, {{"Clips/" + root.filename().string() + "C001.mov", "a clip of the reel"}});
    };
    const fs::path reels = test::make_asc_card(day / "Reels", {{"Summary.txt", "summary"}}, std::chrono::hours(2),
                                               {card(day / "Reels/x/y/N001"), card(day / "Reels/x/y/z/N002")});

    const auto scanned = run({"scan", day.string()});
    EXPECT_THAT(scanned.out, HasSubstr("  Cards        3 \u00b7 ")) << scanned.out;
    EXPECT_THAT(scanned.out, HasSubstr("N001, N002, Reels")) << scanned.out;
    const auto good = run({"verify", reels.string(), "--state-dir", (dir_ / "state").string()});
    EXPECT_EQ(good.exit_code, 0) << good.out;
    EXPECT_EQ(count_of(good.out, "1 verified, 0 mismatched, 0 missing"), 3u) << good.out;

    auto w = watch(day, "DAY11");
    ASSERT_TRUE(await(*w, "Card N002: 1 uploaded")) << output();
    ASSERT_TRUE(await(*w, "Card N001: 1 uploaded")) << output();
    ASSERT_TRUE(await(*w, "Card Reels: 1 uploaded")) << output();
    interrupt(*w);
    EXPECT_THAT(keys("projects/p1/ocf/DAY11/"), ::testing::Contains("projects/p1/ocf/DAY11/N002/Clips/N002C001.mov"));

    // One byte flipped three folders down: both programs fail the card and name the file.
    test::write_file(day / "Reels/x/y/z/N002/Clips/N002C001.mov", "a clip of the reeL");
    const auto flipped = run({"verify", reels.string(), "--state-dir", (dir_ / "state").string()});
    EXPECT_EQ(flipped.exit_code, 1) << flipped.out;
    EXPECT_THAT(flipped.out, HasSubstr("  \u2717 Clips/N002C001.mov: xxh64 mismatch")) << flipped.out;
    const auto node = run_node({"verify", day.string()});
    EXPECT_EQ(node.exit_code, 1) << node.out << node.err;
    EXPECT_THAT(node.out + node.err, HasSubstr("Reels: 1 archivo(s) verificados contra ascmhl"));
    EXPECT_THAT(node.out + node.err, HasSubstr("  \u2717 N002/Clips/N002C001.mov: xxh64 no coincide"));
}

// A history that names a child history that is gone, or that cannot be read, fails its card in
// every reader: the scan names it, verify and the watch count it missing, and the node's verify
// fails the day.
TEST_F(Discovery, AChildHistoryThatIsGoneOrUnreadableFailsItsParentEverywhere) {
    const fs::path day = dir_ / "DAY12";
    const fs::path child =
        test::make_asc_card(day / "Reels/a/b/c/d/e/N001", {{"Clips/N001C001.mov", "a clip of the reel"}});
    const fs::path reels =
        test::make_asc_card(day / "Reels", {{"Summary.txt", "summary"}}, std::chrono::hours(2), {child});
    const std::string ref = "a/b/c/d/e/N001/ascmhl/0001_N001_2026-01-05_100000Z.mhl";
    fs::remove_all(day / "Reels/a");

    const auto scanned = run({"scan", day.string()});
    EXPECT_THAT(scanned.out, HasSubstr("  \u2717 Reels: history " + ref + ": the history it references is missing"))
        << scanned.out;
    const auto verified = run({"verify", reels.string(), "--state-dir", (dir_ / "state").string()});
    EXPECT_EQ(verified.exit_code, 1) << verified.out;
    EXPECT_THAT(unstamped(verified.out), HasSubstr("  History " + ref + ": the history it references is missing"));
    EXPECT_THAT(verified.out, HasSubstr("1 verified, 0 mismatched, 1 missing")) << verified.out;
    const auto node = run_node({"verify", day.string()});
    EXPECT_EQ(node.exit_code, 1) << node.out << node.err;
    EXPECT_THAT(node.out + node.err, HasSubstr("falta la historia que referencia"));

    auto w = watch(day, "DAY12");
    ASSERT_TRUE(await(*w, "Card Reels: 1 uploaded, 0 mismatched, 1 missing")) << output();
    interrupt(*w);

    // The child there, its history cut off: named alike.
    test::make_asc_card(day / "Reels/a/b/c/d/e/N001", {{"Clips/N001C001.mov", "a clip of the reel"}});
    test::write_file(day / "Reels" / ref, "<?xml version=\"1.0\"?>\n<hashlist version=\"2.0\"><hashes>");
    const auto cut = run({"scan", day.string()});
    EXPECT_THAT(cut.out, HasSubstr("  \u2717 Reels: history " + ref + ": the history it references cannot be read"))
        << cut.out;
    const auto cut_verify = run({"verify", reels.string(), "--state-dir", (dir_ / "state").string()});
    EXPECT_EQ(cut_verify.exit_code, 1) << cut_verify.out;
    const auto cut_node = run_node({"verify", day.string()});
    EXPECT_EQ(cut_node.exit_code, 1) << cut_node.out << cut_node.err;
    EXPECT_THAT(cut_node.out + cut_node.err, HasSubstr("la historia que referencia no se puede leer"));
}

// The node and the uploader find the same cards and judge them alike: a card of which nothing
// is there fails both, and a child history reached with "../" from outside any card is a card
// for both.
TEST_F(Discovery, TheNodeAndTheUploaderJudgeTheSameCardsAlike) {
    const fs::path day = dir_ / "DAY14";
    const auto card = [](const fs::path& root) {
        return test::make_asc_card(root, {{"Clips/" + root.filename().string() + "C001.mov", "a clip of the reel"}});
    };
    test::make_asc_card(day / "Reels", {{"Summary.txt", "summary"}}, std::chrono::hours(2),
                        {card(day / "Archive/a/b/c/N004")});
    const auto scanned = run({"scan", day.string()});
    EXPECT_THAT(scanned.out, HasSubstr("N004, Reels")) << scanned.out;
    const auto node = run_node({"verify", day.string()});
    EXPECT_EQ(node.exit_code, 0) << node.out << node.err;
    EXPECT_THAT(node.out + node.err, HasSubstr("N004: 1 archivo(s) verificados contra ascmhl"));
    EXPECT_THAT(node.out + node.err, Not(HasSubstr("sin MHL")));

    // Only a sidecar listed, and it is gone.
    const fs::path lone = dir_ / "DAY15" / "X001";
    test::make_card(lone.parent_path(), "X001", {{"X001.xml", "<clip/>"}});
    fs::remove(lone / "X001.xml");
    const auto up = run({"verify", lone.string(), "--state-dir", (dir_ / "state").string()});
    EXPECT_EQ(up.exit_code, 1) << up.out;
    EXPECT_THAT(up.out, HasSubstr("0 verified, 0 mismatched, 1 missing")) << up.out;
    const auto node_lone = run_node({"verify", lone.parent_path().string()});
    EXPECT_EQ(node_lone.exit_code, 1) << node_lone.out << node_lone.err;
}

// An offload tool that writes the card's MHL first: the file still arriving is incomplete, not
// mismatched, and the server hears of the card's report once its files have settled, not on
// every pass.
TEST_F(Discovery, AFileStillBeingCopiedIsIncompleteAndTheServerHearsOfItOnce) {
    const fs::path day = dir_ / "DAY13";
    const std::string whole = "the whole clip as the MHL lists it";
    test::make_card(day, "A001", {{"A001C001.mov", whole}});
    test::write_file(day / "A001/A001C001.mov", whole.substr(0, 9));
    const auto posts = [&] {
        std::size_t n = 0;
        for (const auto& r : varnex_->requests_to("POST", "/projects/p1/ingest/reports"))
            if (r.body.find("ocf/DAY13/") != std::string::npos) ++n;
        return n;
    };
    // The file was written to a moment ago: within the settle time, it is still arriving.
    auto w = watch(day, "DAY13", "60");
    ASSERT_TRUE(await(*w, "  A001C001.mov: incomplete (still being copied): 9 of 34 bytes", 3)) << output();
    // The card's started report only: while its file arrives, the server hears it is being
    // uploaded, not a report of it half there.
    EXPECT_EQ(posts(), 1u);
    EXPECT_THAT(output(), Not(HasSubstr("do not match the MHL")));
    test::write_file(day / "A001/A001C001.mov", whole);
    ASSERT_TRUE(await(*w, "Card A001: 1 uploaded")) << output();
    interrupt(*w);
    EXPECT_EQ(posts(), 2u);
    const auto report = base::read_json_file(day / ".qz_uploader/reports/A001.json");
    EXPECT_EQ(report["summary"]["ok"], true);
}

// The same tool making a card's files one after another: a listed file not made yet while the
// card still moves is still to come, as one cut short is. The server never hears it missing,
// and hears the card's report once the last file has come.
TEST_F(Discovery, AFileNotMadeYetIsNeverReportedMissing) {
    const fs::path day = dir_ / "DAY17";
    test::make_card(day, "A001", {{"A001C001.mov", "the first clip"}, {"A001C002.mov", "the second clip"}});
    fs::remove(day / "A001/A001C002.mov");
    test::write_file(day / "A001/A001C001.mov", "the first clip");  // copied a moment ago
    const auto sent = [&] {
        std::vector<base::Json> out;
        for (const auto& r : varnex_->requests_to("POST", "/projects/p1/ingest/reports"))
            if (r.body.find("ocf/DAY17/") != std::string::npos) out.push_back(r.json());
        return out;
    };
    auto w = watch(day, "DAY17", "60");
    ASSERT_TRUE(await(*w, "  A001C002.mov: not there yet (still being copied)")) << output();
    ASSERT_TRUE(await(*w, "Card A001: 1 uploaded, 0 mismatched, 0 missing, 1 still being copied")) << output();
    EXPECT_EQ(sent().size(), 1u) << "the started report only";
    test::write_file(day / "A001/A001C002.mov", "the second clip");
    ASSERT_TRUE(await(*w, "Card A001: 1 uploaded, 0 mismatched, 0 missing, 0 failed")) << output();
    const auto out = interrupt(*w);
    EXPECT_THAT(out, Not(HasSubstr("missing on disk")));
    const auto reports = sent();
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& r : reports) EXPECT_EQ(r["summary"]["missing"], base::Json::array()) << r;
    EXPECT_EQ(reports.back()["summary"]["ok"], true);
    EXPECT_EQ(reports.back()["summary"]["verified"], 2);
}

// Entries that name nothing to check fail the card in both programs, each named; a manifest of
// nothing else verifies nothing.
TEST_F(Discovery, EntriesThatCannotBeCheckedFailBothPrograms) {
    struct Row {
        std::string name;
        std::string path;  // as written in the manifest
        std::string size;
        std::string uploader_says;
        std::string node_says;
    };
    const std::vector<Row> rows = {
        {"an entity", "&x;", "4", "MHL entry &x;: the path holds an entity reference that is not expanded",
         "X001/&x;: la ruta lleva una referencia a una entidad que no se expande"},
        {"a dot", ".", "4", "MHL entry .: the path cannot be a file of the card",
         "X001/.: la ruta no puede ser un archivo de la tarjeta"},
        {"absolute", "/etc/hostname", "4", "MHL entry /etc/hostname: the path cannot be a file of the card",
         "X001//etc/hostname: la ruta no puede ser un archivo de la tarjeta"},
        {"a parent component", "../secret.txt", "4", "MHL entry ../secret.txt: the path cannot be a file of the card",
         "X001/../secret.txt: la ruta no puede ser un archivo de la tarjeta"},
        {"NUL by a reference", "X001C001.mov&#0;.evil", "4",
         "MHL entry 'X001C001.mov\\x00.evil': the path holds a NUL character",
         "X001/'X001C001.mov\\x00.evil': la ruta lleva un carácter NUL"},
        {"a negative size", "X001C001.mov", "-16", "X001C001.mov: the size the MHL gives is not a number of bytes",
         "X001/X001C001.mov: el tamaño que da el manifiesto no es un número de bytes"},
    };
    test::write_file(dir_ / "secret.txt", "not on the card");
    for (const auto& row : rows) {
        for (const bool asc : {false, true}) {
            SCOPED_TRACE(row.name + (asc ? ", ASC MHL" : ", MHL v1"));
            const fs::path card = dir_ / "OCF/X001";
            fs::remove_all(card.parent_path());
            test::write_aged(card / "X001C001.mov", "clip");
            test::write_aged(card / "X001C002.mov", "clip two");
            const auto write = [&](bool with_good) {
                fs::remove_all(card / "ascmhl");
                fs::remove(card / "X001.mhl");
                const test::Clip good{"X001C002.mov", "clip two"};
                if (asc) {
                    const std::string bad = test::asc_hash(row.path, row.size, test::asc_digest("xxh64", "01"));
                    test::write_asc_generation(card, 1,
                                               test::asc_generation((with_good ? test::asc_hashes({good}) : "") + bad));
                } else {
                    std::string doc =
                        test::mhl_v1(with_good ? std::vector<test::Clip>{good} : std::vector<test::Clip>{});
                    doc.insert(doc.rfind("</hashlist>"), "  <hash><file>" + row.path + "</file><size>" + row.size +
                                                             "</size><md5>00</md5></hash>\n");
                    test::write_aged(card / "X001.mhl", doc);
                }
            };
            write(true);
            const auto up = run({"verify", card.string(), "--state-dir", (dir_ / "state").string()});
            EXPECT_EQ(up.exit_code, 1) << up.out;
            EXPECT_THAT(unstamped(up.out), HasSubstr(row.uploader_says)) << up.out;
            const auto node = run_node({"verify", card.parent_path().string()});
            EXPECT_EQ(node.exit_code, 1) << node.out << node.err;
            EXPECT_THAT(node.out + node.err, HasSubstr("  \u2717 " + row.node_says));

            write(false);
            const auto none = run({"verify", card.string(), "--state-dir", (dir_ / "state").string()});
            EXPECT_EQ(none.exit_code, 2) << none.out;
            EXPECT_THAT(none.out, HasSubstr("the manifest lists no file that can be checked")) << none.out;
            const auto node_none = run_node({"verify", card.parent_path().string()});
            EXPECT_EQ(node_none.exit_code, 1) << node_none.out << node_none.err;
            EXPECT_THAT(node_none.out + node_none.err,
                        HasSubstr("X001: el manifiesto no lista ningún archivo que se pueda verificar"));
        }
    }
    // An ASC history of garbage is no manifest either.
    const fs::path card = dir_ / "OCF/X001";
    fs::remove(card / "X001.mhl");
    fs::remove_all(card / "ascmhl");
    test::write_file(card / "ascmhl/0001_X001.mhl", "\x01\x02 not xml <<<");
    const auto garbage = run({"verify", card.string(), "--state-dir", (dir_ / "state").string()});
    EXPECT_EQ(garbage.exit_code, 2) << garbage.out;
    EXPECT_THAT(garbage.out, HasSubstr("No MHL in " + card.string() + ": ")) << garbage.out;
    EXPECT_THAT(garbage.out, HasSubstr("malformed XML")) << garbage.out;
}

// The original put back after a generation recorded a failed verification passes in both
// programs, each saying which generation recorded it.
TEST_F(Discovery, AFileRestoredAfterAFailedGenerationPassesBothPrograms) {
    const fs::path card = dir_ / "OCF/A002R2EC";
    const std::vector<test::Clip> clips = {{"Clips/A002C006.mov", "clip"}, {"Sidecar.txt", "sidecar one"}};
    test::make_asc_card(card, clips);
    test::write_asc_generation(
        card, 2,
        test::asc_generation(
            test::asc_hash("Sidecar.txt", "11", test::asc_digest("xxh64", test::xxh64_of("sidecar two"), "failed"))));
    const std::string generation = "0002_A002R2EC_2026-01-06_100000Z.mhl";
    const auto up = run({"verify", card.string(), "--state-dir", (dir_ / "state").string()});
    EXPECT_EQ(up.exit_code, 0) << up.out;
    EXPECT_THAT(up.out, HasSubstr("  Sidecar.txt: the MHL history records a failed verification in generation " +
                                  generation + "; the file matches the digest recorded before it"));
    EXPECT_THAT(up.out, HasSubstr("2 verified, 0 mismatched, 0 missing"));
    const auto node = run_node({"verify", card.parent_path().string()});
    EXPECT_EQ(node.exit_code, 0) << node.out << node.err;
    EXPECT_THAT(node.out + node.err, HasSubstr("registra una verificación fallida en la generación " + generation));

    test::write_file(card / "Sidecar.txt", "sidecar two");
    const auto changed = run({"verify", card.string(), "--state-dir", (dir_ / "state").string()});
    EXPECT_EQ(changed.exit_code, 1) << changed.out;
    EXPECT_THAT(changed.out, HasSubstr("  \u2717 Sidecar.txt: the MHL history records a failed verification in "
                                       "generation " +
                                       generation));
}

// --- one verdict of a card on every road ---------------------------------------------------

// What a road says of a card: its exit code (none for the watch, which goes on) and texts of its
// output.
struct Says {
    int code = 0;
    std::vector<std::string> has;
    std::vector<std::string> lacks = {};
};

// One card shape, made in a day folder (its card folder's name given back), and what each road
// must say of it.
struct Shape {
    std::string name;
    std::function<std::string(const fs::path& day)> make;
    Says verify, upload, watch, node, import, local;
};

const std::string N001_GENERATION = "0001_N001_2026-01-05_100000Z.mhl";

fs::path child_card(const fs::path& root) {
    return test::make_asc_card(root, {{"Clips/" + root.filename().string() + "C001.mov", "a clip of the reel"}});
}

// A parent "Reels" whose history references the children's.
void reels_over(const fs::path& day, const std::vector<fs::path>& children) {
    test::make_asc_card(day / "Reels", {{"Summary.txt", "summary"}}, std::chrono::hours(2), children);
}

// A card of two clips, the first of them cut by one byte: written to `age` ago.
std::string cut_card(const fs::path& day, std::chrono::seconds age) {
    test::make_card(day, "A001", {{"A001C001.mov", "the whole clip"}, {"A001C002.mov", "second clip"}});
    test::write_aged(day / "A001/A001C001.mov", "the whole cli", age);
    return "A001";
}

std::vector<Shape> card_shapes() {
    const std::string cut = "size 13 differs from the MHL (14)";
    const std::string cut_es = "tamaño 13 distinto al del manifiesto (14)";
    const std::string growing = "A001C001.mov: incomplete (still being copied): 13 of 14 bytes";
    const std::string growing_es = "A001C001.mov: incompleto (aún se está copiando): 13 de 14 bytes";
    const std::string not_yet_es = "aún no está (se está copiando)";
    const std::string lost = "history B001: generation 0002_B001_2026-01-06_100000Z.mhl named by the chain is missing";
    const std::string lost_es =
        "historia B001: falta la generación 0002_B001_2026-01-06_100000Z.mhl que nombra la cadena";
    const std::string far = "../p/q/r/s/N010/ascmhl/0001_N010_2026-01-05_100000Z.mhl";
    const std::string ok = "1 verified, 0 mismatched, 0 missing";
    const auto fails = [](std::string text) { return Says{.code = 1, .has = {std::move(text)}}; };
    return {
        {"a file cut by one byte, its time from the shoot day",
         [](const fs::path& day) { return cut_card(day, std::chrono::hours(2)); },
         fails("  \u2717 A001C001.mov: " + cut),
         fails("Card A001: 1 uploaded, 1 mismatched, 0 missing, 0 failed"),
         {.has = {"Card A001: 1 uploaded, 1 mismatched, 0 missing, 0 failed"}, .lacks = {"still being copied"}},
         fails("  \u2717 A001/A001C001.mov: " + cut_es),
         fails(cut_es),
         fails(cut_es)},
        {"a file still growing",
         [](const fs::path& day) { return cut_card(day, std::chrono::seconds(0)); },
         {.code = 1, .has = {"  " + growing, "1 verified, 0 mismatched, 0 missing, 1 still being copied"}},
         fails("Card A001: 1 uploaded, 0 mismatched, 0 missing, 1 still being copied, 0 failed"),
         {.has = {"  " + growing, "Card A001: 1 uploaded, 0 mismatched, 0 missing, 1 still being copied, 0 failed"},
          .lacks = {"do not match the MHL"}},
         fails("  \u2717 A001/" + growing_es),
         fails(growing_es),
         fails(growing_es)},
        {"a file not made yet while the card's other file is being copied",
         [](const fs::path& day) {
             test::make_card(day, "A001", {{"A001C001.mov", "the whole clip"}, {"A001C002.mov", "second clip"}});
             fs::remove(day / "A001/A001C002.mov");
             test::write_file(day / "A001/A001C001.mov", "the whole clip");
             return "A001";
         },
         {.code = 1,
          .has = {"  A001C002.mov: not there yet (still being copied)",
                  "1 verified, 0 mismatched, 0 missing, 1 still being copied"},
          .lacks = {"missing on disk"}},
         fails("Card A001: 1 uploaded, 0 mismatched, 0 missing, 1 still being copied, 0 failed"),
         {.has = {"  A001C002.mov: not there yet (still being copied)",
                  "Card A001: 1 uploaded, 0 mismatched, 0 missing, 1 still being copied, 0 failed"}},
         fails("  \u2717 A001/A001C002.mov: " + not_yet_es),
         fails("  \u2717 A001/A001C002.mov: " + not_yet_es),
         fails(not_yet_es)},
        {"a generation named by the chain and missing",
         [](const fs::path& day) {
             const fs::path card = test::make_asc_card(day / "B001", {{"Clips/B001C001.mov", "clip one"}});
             test::write_aged(card / "Clips/B.mov", "clip b");
             test::write_asc_generation(card, 2, test::asc_generation(test::asc_hashes({{"Clips/B.mov", "clip b"}})));
             test::write_asc_chain(card);
             fs::remove(card / "ascmhl/0002_B001_2026-01-06_100000Z.mhl");
             return "B001";
         },
         fails("  " + lost),
         fails("  " + lost),
         {.has = {"  " + lost, "Card B001: 1 uploaded, 0 mismatched, 1 missing"}},
         fails(lost_es),
         fails(lost_es),
         fails(lost_es)},
        {"a ../ child missing",
         [](const fs::path& day) {
             reels_over(day, {child_card(day / "p/q/r/s/N010")});
             fs::remove_all(day / "p");
             return "Reels";
         },
         fails("  History " + far + ": the history it references is missing"),
         fails("  History " + far + ": the history it references is missing"),
         {.has = {"Card Reels: 1 uploaded, 0 mismatched, 1 missing"}},
         fails("falta la historia que referencia"),
         fails("falta la historia que referencia"),
         fails("falta la historia que referencia")},
        {"an absolute reference",
         [](const fs::path& day) {
             child_card(day / "N001");
             test::write_aged(day / "Reels/Summary.txt", "summary");
             test::write_asc_generation(day / "Reels", 1,
                                        test::asc_generation(test::asc_hashes({{"Summary.txt", "summary"}}),
                                                             {(day / "N001/ascmhl" / N001_GENERATION).string()}));
             return "Reels";
         },
         fails("the reference is an absolute path; it names no history of the day"),
         fails("the reference is an absolute path; it names no history of the day"),
         {.has = {"Card Reels: 1 uploaded, 0 mismatched, 1 missing"}},
         fails("la referencia es una ruta absoluta"),
         fails("la referencia es una ruta absoluta"),
         fails("la referencia es una ruta absoluta")},
        {"a child behind a link that stays in the day",
         [](const fs::path& day) {
             child_card(day / "store/N001");
             fs::create_directories(day / "Reels");
             fs::create_directory_symlink(day / "store", day / "Reels/a");
             reels_over(day, {day / "Reels/a/N001"});
             return "Reels";
         },
         {.code = 0, .has = {ok}, .lacks = {"link"}},
         {.code = 0, .has = {"Card Reels: 1 uploaded, 0 mismatched, 0 missing, 0 failed"}},
         {.has = {"Card Reels: 1 uploaded, 0 mismatched, 0 missing, 0 failed"}, .lacks = {"two cards named"}},
         {.code = 0, .has = {"Reels: 1 archivo(s) verificados contra ascmhl"}},
         // The copy takes no link of a card folder, whatever its history says.
         {.code = 1, .has = {"Reels/a: es un enlace; no se copia"}, .lacks = {"historia"}},
         {.code = 1, .has = {"Reels/a: es un enlace; no se copia"}, .lacks = {"historia"}}},
        {"a child whose ascmhl folder is a link out of the day",
         [](const fs::path& day) {
             child_card(day.parent_path() / "elsewhere/N001");
             test::write_aged(day / "Reels/a/N001/Clips/N001C001.mov", "a clip of the reel");
             fs::create_directory_symlink(day.parent_path() / "elsewhere/N001/ascmhl", day / "Reels/a/N001/ascmhl");
             reels_over(day, {day / "Reels/a/N001"});
             return "Reels";
         },
         fails("the history it references lies behind a link out of the day; not followed"),
         fails("the history it references lies behind a link out of the day; not followed"),
         {.has = {"Card Reels: 1 uploaded, 0 mismatched, 1 missing"}},
         fails("queda tras un enlace fuera de la jornada"),
         fails("queda tras un enlace fuera de la jornada"),
         fails("queda tras un enlace fuera de la jornada")},
        {"another card's child under the referenced name",
         [](const fs::path& day) {
             reels_over(day, {child_card(day / "Reels/a/N001")});
             test::write_aged(day / "Reels/a/N001/Clips/X.mov", "another card's clip");
             test::write_asc_generation(
                 day / "Reels/a/N001", 1,
                 test::asc_generation(test::asc_hashes({{"Clips/X.mov", "another card's clip"}})));
             fs::remove(day / "Reels/a/N001/Clips/N001C001.mov");
             return "Reels";
         },
         fails("its C4 differs from the reference's"),
         fails("its C4 differs from the reference's"),
         {.has = {"Card Reels: 1 uploaded, 1 mismatched, 0 missing"}},
         fails("la historia que referencia es otra"),
         fails("la historia que referencia es otra"),
         fails("la historia que referencia es otra")},
    };
}

class CardVerdict : public Discovery {
protected:
    // The shape made afresh for one road: <dir>/<row>/<road>/<day>.
    fs::path made(std::size_t row, const std::string& road, const Shape& shape, std::string& card) const {
        const fs::path day = dir_ / fmt::format("row{}", row) / road / day_name(row);
        fs::create_directories(day);
        card = shape.make(day);
        return day;
    }
    static std::string day_name(std::size_t row) { return fmt::format("DAY{}", 40 + row); }

    static void judge(const Says& says, const std::string& out, std::optional<int> code) {
        if (code) EXPECT_EQ(*code, says.code) << out;
        for (const auto& text : says.has) EXPECT_THAT(out, HasSubstr(text)) << out;
        for (const auto& text : says.lacks) EXPECT_THAT(out, Not(HasSubstr(text))) << out;
    }

    // A local mode's recipe: no render, no delivery.
    fs::path recipe() const {
        test::write_file(dir_ / "T.drp", "template");
        return test::write_file(dir_ / "recipe.json",
                                base::dump_json(base::Json{{"project_name", "P"},
                                                           {"project_code", "P"},
                                                           {"template_drp", (dir_ / "T.drp").string()},
                                                           {"outputs", {{{"label", "REVIEW"}, {"preset", "H264"}}}}}));
    }
};

// One table of card shapes run through every road: the ingest's verify, upload and watch.
TEST_F(CardVerdict, TheIngestsRoadsGiveEachShapeOneVerdict) {
    const auto shapes = card_shapes();
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const Shape& shape = shapes[i];
        SCOPED_TRACE(shape.name);
        std::string card;
        fs::path day = made(i, "verify", shape, card);
        const auto verified = run({"verify", (day / card).string(), "--state-dir", (day / "../state").string()});
        judge(shape.verify, unstamped(verified.out), verified.exit_code);

        day = made(i, "upload", shape, card);
        const auto uploaded =
            run({"upload", (day / card).string(), "--state-dir", (day / "../state").string()}, "UP" + day_name(i));
        judge(shape.upload, unstamped(uploaded.out), uploaded.exit_code);

        day = made(i, "watch", shape, card);
        auto w = watch(day, "W" + day_name(i), "60");
        // The card's first line, then the line its pass ends with.
        EXPECT_TRUE(await(*w, "Card " + card + ": ", 2)) << output();
        judge(shape.watch, interrupt(*w), std::nullopt);
    }
}

// The same table through the node's roads: its verify, the import of a shuttle disk, local mode.
TEST_F(CardVerdict, TheNodesRoadsGiveEachShapeOneVerdict) {
    varnex_->set_recipe("p1", {{"project_name", "P"}, {"outputs", base::Json::array()}});
    const fs::path local_recipe = recipe();
    const auto shapes = card_shapes();
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const Shape& shape = shapes[i];
        SCOPED_TRACE(shape.name);
        std::string card;
        fs::path day = made(i, "node", shape, card);
        const auto verified = run_node({"verify", day.string()});
        judge(shape.node, unstamped(verified.out + verified.err), verified.exit_code);

        day = made(i, "import", shape, card);
        const auto imported =
            run_node({"import", "--from", day.string(), "--project", "p1", "--day", "I" + day_name(i), "--work",
                      (day / "../work").string(), "--server", varnex_->url(), "--token", TOKEN, "--name", "P"});
        judge(shape.import, unstamped(imported.out + imported.err), imported.exit_code);

        day = made(i, "local", shape, card);
        const auto local = run_node({"local", "--project", "p1", "--day", "L" + day_name(i), "--work",
                                     (day / "../work").string(), "--recipe", local_recipe.string(), "--resolve", "skip",
                                     "--no-drive", "--no-vistello", "--from", day.string()});
        judge(shape.local, unstamped(local.out + local.err), local.exit_code);
    }
}

// A card on an exFAT disk, verified once; one byte rewritten in place at the same size and its
// times put back (`touch -r`): exFAT keeps no change time of its own, so its stat says nothing of
// the bytes, and every road that keeps a check reads the file again. (The watch sends a card once:
// a card done is not looked at again.)
TEST_F(CardVerdict, AStoredCheckOnExfatDoesNotStandForARewriteWithItsTimesPutBack) {
    test::ExfatVolume disk;
    const fs::path day = disk.root() / "DAY60";
    test::make_card(day, "A001", {{"A001C001.mov", "the whole clip"}, {"A001C002.mov", "second clip"}});
    const fs::path card = day / "A001";
    const std::string state = (dir_ / "state").string();
    const auto verify = [&] { return run({"verify", card.string(), "--state-dir", state}); };
    const auto upload = [&] { return run({"upload", card.string(), "--state-dir", state}, "DAY60"); };
    const auto cold = verify();
    EXPECT_EQ(cold.exit_code, 0) << cold.out;
    const auto sent = upload();
    EXPECT_EQ(sent.exit_code, 0) << sent.out;

    test::write_file(dir_ / "times", "");
    ASSERT_EQ(base::run_process({"touch", "-r", (card / "A001C001.mov").string(), (dir_ / "times").string()}).exit_code,
              0);
    {
        std::fstream f(card / "A001C001.mov", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4);
        f.put('W');
    }
    ASSERT_EQ(base::run_process({"touch", "-r", (dir_ / "times").string(), (card / "A001C001.mov").string()}).exit_code,
              0);
    const auto warm = verify();
    EXPECT_EQ(warm.exit_code, 1) << warm.out;
    EXPECT_THAT(unstamped(warm.out), HasSubstr("  \u2717 A001C001.mov: md5 mismatch")) << warm.out;
    const auto again = upload();
    EXPECT_EQ(again.exit_code, 1) << again.out;
    EXPECT_THAT(again.out, HasSubstr("Card A001: 0 uploaded, 1 mismatched")) << again.out;
    const auto node = run_node({"verify", day.string()});
    EXPECT_EQ(node.exit_code, 1) << node.out << node.err;
    EXPECT_THAT(node.out + node.err, HasSubstr("  \u2717 A001/A001C001.mov: md5 no coincide"));
}

// What a card fails for is named, in words: every missing file by the ingest's verify, the node's
// statuses in its language, and a card that cannot be read said so first.
TEST_F(CardVerdict, EveryFileACardFailsForIsNamedInWords) {
    const fs::path day = dir_ / "DAY61";
    test::make_card(day, "A001",
                    {{"A001C001.mov", "clip one"},
                     {"A001C002.mov", "clip two"},
                     {"A001C003.mov", "clip three"},
                     {"A001C001.xml", "<clip/>"}});
    fs::remove(day / "A001/A001C001.mov");
    fs::remove(day / "A001/A001C002.mov");
    fs::remove(day / "A001/A001C001.xml");
    const auto up = run({"verify", (day / "A001").string(), "--state-dir", (dir_ / "state").string()});
    EXPECT_EQ(up.exit_code, 1) << up.out;
    const std::string said = unstamped(up.out);
    EXPECT_THAT(said, HasSubstr("1 verified, 0 mismatched, 3 missing")) << said;
    for (const char* file : {"A001C001.mov", "A001C002.mov", "A001C001.xml"})
        EXPECT_THAT(said, HasSubstr(fmt::format("  \u2717 {}: missing on disk\n", file))) << said;

    test::write_file(day / "B001/ascmhl/0001_B001.mhl", "<?xml version=\"1.0\"?>\n<hashlist version=\"2.0\"><hashes>");
    test::write_file(day / "B001/B001C001.mov", "a clip");
    const auto node = run_node({"verify", day.string()});
    EXPECT_EQ(node.exit_code, 1) << node.out << node.err;
    const std::string out = unstamped(node.out + node.err);
    EXPECT_THAT(out, HasSubstr("  \u2717 A001/A001C001.mov: falta en el disco\n")) << out;
    EXPECT_THAT(out, HasSubstr("  \u2717 A001/A001C001.xml: falta en el disco; no es media\n")) << out;
    EXPECT_THAT(out, Not(HasSubstr("missing"))) << out;
    EXPECT_THAT(out, ::testing::ContainsRegex("\n  B001: [^\n]*0001_B001.mhl")) << out;
    EXPECT_THAT(out, Not(HasSubstr("B001: 0 no coinciden"))) << out;
}

}  // namespace
}  // namespace qz::discovery_test
