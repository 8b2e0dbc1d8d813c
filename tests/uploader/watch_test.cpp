/*
 * Checks how finished cards and loose files of a day folder are chosen for upload, and how the
 * loop around that choice behaves. Three levels are tested: the plain functions that list pending
 * cards and materials, DayWatch, which remembers between passes what it has already reported, and
 * watch(), which repeats passes and hands the finds to callbacks. What is offered depends on file
 * times, measured against a fake clock, and on rows in the upload state, which the tests or their
 * callbacks must write themselves. Time moves only when a test advances the clock or the loop
 * sleeps, so ages and pass numbers can be worked out exactly.
 */
#include "qz_uploader/watch.hpp"

#include "base/error.hpp"
#include "qz_uploader/scan.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace qz::uploader::watch {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;
using namespace std::chrono_literals;

// A whole version 1 manifest with one entry. Its size and hash are made up: listing cards does not
// check the media, so the file it names need not exist.
std::string mhl_v1(const std::string& file) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n  <hash><file>" + file +
           "</file><size>10</size><xxhash64be>0123456789abcdef</xxhash64be></hash>\n</hashlist>\n";
}

// The same single entry in ASC MHL form, which needs the namespace and keeps the size as an
// attribute of the path.
std::string asc_mhl(const std::string& file) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n"
           "<hashes><hash><path size=\"10\">" +
           file +
           "</path><xxh64 action=\"original\">0123456789abcdef</xxh64>"
           "</hash></hashes>\n</hashlist>\n";
}

// Keeps order and repeats, so a test can check the sequence of cards and spot a card listed twice.
std::vector<std::string> names(const std::vector<mhl::MHLManifest>& cards) {
    std::vector<std::string> out;
    for (const auto& card : cards) out.push_back(card.card_name());
    return out;
}

// The state folder lies beside the offload folder, not in it, so state files cannot turn up among
// the loose files of the day.
class WatchTest : public ::testing::Test {
protected:
    WatchTest() : state_(dir_ / "state") {}

    // Nothing creates this folder up front. It appears with the first file a test writes, so a
    // test that writes none watches a folder that does not exist.
    fs::path offload() const { return dir_ / "DAY03"; }

    // Sets the modification time to `age` before the test clock's now (negative: in the future).
    void touch(const fs::path& path, std::chrono::microseconds age) {
        // File times run on their own clock, so the system time is converted first. Set this after
        // writing the file, since a later write would replace the time with the real one.
        fs::last_write_time(path, std::chrono::file_clock::from_sys(clock_.now() - age));
    }

    // Makes a card from its manifest alone, placed in the card's root and named after it. The age
    // is that of the manifest, which is what settling is measured by.
    fs::path v1_card(const std::string& rel, std::chrono::microseconds age) {
        const auto root = offload() / rel;
        const auto file = test::write_file(root / (root.filename().string() + ".mhl"), mhl_v1("C001.mxf"));
        touch(file, age);
        return root;
    }

    // Only the manifest file is aged. The ascmhl folder keeps its real time, which must not
    // influence when the card settles.
    fs::path asc_card(const std::string& rel, std::chrono::microseconds age) {
        const auto root = offload() / rel;
        const auto file = test::write_file(root / "ascmhl" / "0001_card.mhl", asc_mhl("C001.mxf"));
        touch(file, age);
        return root;
    }

    fs::path material(const std::string& rel, std::string_view content, std::chrono::microseconds age) {
        const auto file = test::write_file(offload() / rel, content);
        touch(file, age);
        return file;
    }

    // Writes the row a successful upload would leave. The size matters as much as the status: a
    // file whose size on disk differs from its row is offered again.
    void uploaded_material(const std::string& rel, std::int64_t size) {
        state::FileState row{.card = "_materiales", .rel_path = rel, .size = size, .key = "p/_materiales/" + rel};
        row.status = state::FileStatus::done;
        state_.upsert(row);
    }

    PendingOptions options() { return {.clock = &clock_, .log = log_.sink()}; }

    // Declared first because state_ is built from its path, and members are initialised in the
    // order of declaration.
    test::TempDir dir_;
    // The start has a fraction of a second, so the exact comparisons of change times below would
    // fail if the times were cut to whole seconds.
    test::FakeClock clock_{base::SysTime(std::chrono::seconds(1790000000)) + 250ms};
    state::State state_;
    test::CapturedLog log_;
};

// The offload tool writes the manifest last: a card counts as finished once it has been still
// for the settle time.
TEST(WatchWaits, OneRuleForEveryWatchsIntervalAndSettleTime) {
    // One input and what each rule makes of it; nullopt stands for a refused value.
    struct Row {
        const char* name;
        double seconds;
        std::optional<double> interval;
        std::optional<double> settle;
    };
    // NaN compares false with every number, so a check that only looks for values below zero would
    // let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The two rules part in several places: zero is a valid settle time but no interval, a tiny
    // value is raised only as an interval, and above 86400 only the settle time is refused.
    const std::vector<Row> rows = {
        {"the default", 30, 30, 30},
        {"a fifth of a second", 0.2, 0.2, 0.2},
        // Below the least wait a watch would check its folder without pause: raised.
        {"a thousandth", 0.001, MIN_INTERVAL_SECONDS, 0.001},
        {"next to nothing", 1e-300, MIN_INTERVAL_SECONDS, 1e-300},
        {"zero", 0, std::nullopt, 0},
        {"below zero", -1, std::nullopt, std::nullopt},
        {"no number", nan, std::nullopt, std::nullopt},
        {"endless", inf, std::nullopt, std::nullopt},
        // A wait the clock's count cannot hold is cut to one it can.
        // A settle time past a day is refused: no card would ever settle.
        {"1e300", 1e300, MAX_INTERVAL_SECONDS, std::nullopt},
        {"a day", 86400, 86400, 86400},
        {"a day and a second", 86401, 86401, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(poll_interval(row.seconds), row.interval);
        EXPECT_EQ(settle_time(row.seconds), row.settle);
    }
    // 0.1 has no exact binary form, yet the wait has to come out as exactly 100 ms.
    EXPECT_EQ(wait_of(0.1), 100ms);
    // An overflow while converting would give a negative or short wait, which the lower bound of a
    // thousand years catches.
    EXPECT_GT(wait_of(MAX_INTERVAL_SECONDS), std::chrono::hours(24 * 365 * 1000)) << "and no overflow";
    // The message repeats the input as it was typed, so the refusal functions take text and not a
    // number.
    EXPECT_EQ(interval_refusal("-1"), "interval must be a number of seconds above 0, not -1");
    EXPECT_EQ(settle_refusal("nan"), "settle must be a number of seconds from 0 to 86400, not nan");
}

// The limit is inclusive. A001 starts at 59 s and is listed one second later, at exactly 60.
// B001's manifest is 120 s old, but its companion is only 30 s old, so the card waits until that
// file reaches 60 s as well.
TEST_F(WatchTest, CardsSettleAfterTheSettleTime) {
    v1_card("CAM_A/A001", 59s);
    const auto asc = asc_card("CAM_B/B001", 120s);
    // A hidden companion written later counts as a change of the ASC manifest.
    test::write_file(asc / "ascmhl" / "._0001_card.mhl", "AppleDouble");
    touch(asc / "ascmhl" / "._0001_card.mhl", 30s);

    EXPECT_THAT(pending_cards(offload(), state_, 60, options()), IsEmpty());
    clock_.advance(1s);
    EXPECT_THAT(names(pending_cards(offload(), state_, 60, options())), ElementsAre("A001"));
    clock_.advance(29s);
    EXPECT_THAT(names(pending_cards(offload(), state_, 60, options())), ElementsAre("A001", "B001"));
    // With a settle time of 0, any change time that is not in the future counts as settled.
    EXPECT_THAT(names(pending_cards(offload(), state_, 0, options())), ElementsAre("A001", "B001"));
    // A card that is still settling is passed over without a log line.
    EXPECT_THAT(log_.lines(), IsEmpty());
}

// The newest file inside the ascmhl folder decides: first the second manifest at 100 s, then the
// chain file at 50 s.
TEST_F(WatchTest, ChangeTimeOfAManifest) {
    const auto asc = asc_card("B001", 300s);
    test::write_file(asc / "ascmhl" / "0002_card.mhl", asc_mhl("C002.mxf"));
    touch(asc / "ascmhl" / "0002_card.mhl", 100s);
    touch(asc / "ascmhl", 10s);  // the folder's own time is not the manifest's
    auto cards = mhl::discover_cards(offload());
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(manifest_changed_at(cards[0]), clock_.now() - 100s);
    test::write_file(asc / "ascmhl" / "ascmhl_chain.xml", "<chain/>");
    touch(asc / "ascmhl" / "ascmhl_chain.xml", 50s);
    // The card was discovered before the chain file existed. The new time is seen all the same, so
    // it is read from disk on each call and not kept in the manifest object.
    EXPECT_EQ(manifest_changed_at(cards[0]), clock_.now() - 50s);

    v1_card("A001", 70s);
    cards = mhl::discover_cards(offload());
    ASSERT_EQ(cards.size(), 2u);
    // A001 now comes first in the list, and with a version 1 manifest the time is that of the
    // single file.
    EXPECT_EQ(manifest_changed_at(cards[0]), clock_.now() - 70s);
}

// A future time gives a negative age, which is below any settle time. After 65 s, A001 has gone
// from -5 s to exactly 60 s and is listed, while A002 is still 3535 s ahead.
TEST_F(WatchTest, AChangeTimeInTheFutureIsNotSettled) {
    v1_card("A001", -5s);
    v1_card("A002", -1h);
    EXPECT_THAT(pending_cards(offload(), state_, 60, options()), IsEmpty());
    clock_.advance(65s);
    EXPECT_THAT(names(pending_cards(offload(), state_, 60, options())), ElementsAre("A001"));
}

// "incomplete" cards come back on every pass so their mismatches and failed uploads are
// retried; "done" ones never do.
TEST_F(WatchTest, IncompleteCardsComeBackDoneCardsNever) {
    v1_card("A001", 1h);
    v1_card("A002", 1h);
    v1_card("A003", 1h);
    state_.set_card("A001", state::CardStatus::incomplete);
    state_.set_card("A002", state::CardStatus::done, "/r/A002.json");
    // A card left as uploading, as after a run that was cut short, is offered again too; of the
    // three states here only done keeps a card away.
    state_.set_card("A003", state::CardStatus::uploading);
    // Asking changes nothing: pending_cards only reads the state, so the same two cards come back
    // each time.
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_THAT(names(pending_cards(offload(), state_, 60, options())), ElementsAre("A001", "A003"));
    }
}

// Two cameras that both name their first card A001 would share state rows, storage keys and a
// report: the watch refuses them, naming both, even once one of them is done.
TEST_F(WatchTest, TwoCardsOfOneNameAreRefused) {
    // The two cards use different manifest formats, so the clash is found by name alone.
    const auto a = v1_card("CAM_A/A001", 1h);
    const auto b = asc_card("CAM_B/A001", 1h);
    v1_card("CAM_C/C001", 1h);
    const std::string message = fmt::format(
        "two cards are named A001: {} and {}; rename one so each card of the "
        "day has a name of its own",
        a.string(), b.string());
    // The whole call throws, so C001 is not returned either. The loop handles the same clash
    // differently and leaves out only the cards concerned.
    EXPECT_THAT([&] { pending_cards(offload(), state_, 60, options()); }, ThrowsMessage<base::Error>(message));
    // Done cards are normally dropped from the list, so the clash has to be looked for before that
    // happens.
    state_.set_card("A001", state::CardStatus::done);
    EXPECT_THAT([&] { pending_cards(offload(), state_, 60, options()); }, ThrowsMessage<base::Error>(message));
}

// One card described by two manifests beside it is still one card.
TEST_F(WatchTest, TwoManifestsOfOneFolderAreOneCard) {
    test::write_file(offload() / "CAM_A" / "A001" / "C001.mxf", "0123456789");
    const auto first = test::write_file(offload() / "CAM_A" / "A001_1.mhl", mhl_v1("A001/C001.mxf"));
    const auto second = test::write_file(offload() / "CAM_A" / "A001_2.mhl", mhl_v1("A001/C001.mxf"));
    touch(first, 1h);
    touch(second, 1h);
    // The list has one entry for each manifest, so the name appears twice. It is no clash, because
    // both entries have the same root folder.
    EXPECT_THAT(names(pending_cards(offload(), state_, 60, options())), ElementsAre("A001", "A001"));
}

// These names are the folders in storage that hold the day's loose files and reports, so a card of
// that name would mix its files with them. The rule goes by the card's name, at whatever depth the
// card lies.
TEST_F(WatchTest, ReservedNamesAreLeftOutWithALogLine) {
    const auto materials = v1_card("_materiales", 1h);
    const auto reports = asc_card("CAM/_reports", 1h);
    v1_card("A001", 1h);
    EXPECT_THAT(names(pending_cards(offload(), state_, 60, options())), ElementsAre("A001"));
    EXPECT_THAT(
        log_.lines(),
        ::testing::UnorderedElementsAre(
            fmt::format("Card {} left out: the name _materiales is reserved for the day's own files",
                        materials.string()),
            fmt::format("Card {} left out: the name _reports is reserved for the day's own files", reports.string())));
}

// The time of a link is read from its target, which is missing here. The error is thrown on,
// because guessing an age could release a card that is not finished.
TEST_F(WatchTest, FileTimeErrorsPropagate) {
    const auto asc = asc_card("B001", 1h);
    fs::create_symlink(dir_ / "nowhere", asc / "ascmhl" / ".dangling");
    EXPECT_THAT([&] { pending_cards(offload(), state_, 60, options()); },
                ThrowsMessage<base::Error>(HasSubstr(
                    fmt::format("cannot read the modification time of {}", (asc / "ascmhl" / ".dangling").string()))));
}

// A file is offered when it has settled and has no done row of its present size. The ages sit on
// both sides of the 60 s limit, and the rows cover a grown file, an unchanged one and a failed
// one.
TEST_F(WatchTest, MaterialsReadyToUpload) {
    v1_card("A001", 1h);
    material("SOUND/002.wav", std::string(1200, 'w'), 60s);  // went up at 1000 bytes, has grown since
    material("SOUND/001.wav", "unchanged", 1h);              // went up as it is
    material("LUT/show.cube", "lut", 59s);                   // still being copied
    material("CDL/a.cdl", "cdl", 2h);
    material("CDL/future.cdl", "cdl", -10s);
    material("old.mov", "dailies", 1h);  // ignored kind
    uploaded_material("SOUND/002.wav", 1000);
    uploaded_material("SOUND/001.wav", 9);
    // The size in this row equals the file's three bytes, so it is the failed status alone that
    // brings the file back.
    state::FileState failed{.card = "_materiales", .rel_path = "CDL/a.cdl", .size = 3, .key = "k"};
    failed.status = state::FileStatus::failed;
    state_.upsert(failed);

    // The result is in path order, not in the order in which the files were made.
    EXPECT_THAT(pending_materials(offload(), state_, 60, options()), ElementsAre("CDL/a.cdl", "SOUND/002.wav"));
    // One second brings show.cube from 59 s to the limit, while future.cdl is still 9 s ahead and
    // stays out.
    clock_.advance(1s);
    EXPECT_THAT(pending_materials(offload(), state_, 60, options()),
                ElementsAre("CDL/a.cdl", "LUT/show.cube", "SOUND/002.wav"));
    // The new row replaces the one of 1000 bytes. Its size now matches the file, so the file drops
    // out of the list.
    uploaded_material("SOUND/002.wav", 1200);
    EXPECT_THAT(pending_materials(offload(), state_, 60, options()), ElementsAre("CDL/a.cdl", "LUT/show.cube"));
}

TEST_F(WatchTest, ADiscoveryAndAScanMadeOnceServeBothLists) {
    v1_card("A001", 1h);
    v1_card("A002", 10s);
    material("SOUND/001.wav", "riff", 1h);
    material("LUT/show.cube", "lut", 10s);
    auto discovered = mhl::discover_cards(offload(), 3);
    // This has to run before the scan below, which takes the discovered list over by move.
    EXPECT_THAT(names(pending_cards(discovered, state_, 60, options())), ElementsAre("A001"));
    auto day = scan::scan_day(offload(), std::move(discovered));
    EXPECT_THAT(pending_materials(day, state_, 60, options()), ElementsAre("SOUND/001.wav"));
    // A scan made elsewhere without the times of its files: each file is looked at instead.
    for (auto& g : day.groups) g.modified.clear();
    EXPECT_THAT(pending_materials(day, state_, 60, options()), ElementsAre("SOUND/001.wav"));
    clock_.advance(1min);
    // After a minute show.cube is 70 s old. The sound file is listed again because no upload was
    // recorded for it.
    EXPECT_THAT(pending_materials(day, state_, 60, options()), ElementsAre("LUT/show.cube", "SOUND/001.wav"));
}

// A missing folder gives empty lists and no error, as the offload tool may not have made it yet.
TEST_F(WatchTest, MaterialsOfAFolderThatIsNotThere) {
    EXPECT_THAT(pending_materials(dir_ / "missing", state_, 60, options()), IsEmpty());
    EXPECT_THAT(pending_cards(dir_ / "missing", state_, 60, options()), IsEmpty());
}

// Adds what the loop needs to run without real waiting: a stop function that counts and a sleeper
// that moves the clock.
class WatchLoop : public WatchTest {
protected:
    // Gives options for a fixed number of passes. The stop function is asked before each pass and
    // says yes on the call after the last, so loop(6) is asked seven times. The options point into
    // the fixture and must not outlive it.
    WatchOptions loop(int passes) {
        return {.interval = 30s,
                .settle_seconds = 60,
                .log = log_.sink(),
                .stop = [this, passes] { return ++tests_ > passes; },
                .clock = &clock_,
                .sleeper = &sleeper_};
    }

    // Each sleep moves the fixture's clock by the interval, so pass n of a 30 s loop runs at (n -
    // 1) * 30 s: pass 3 at 60 s, pass 5 at 120 s.
    test::FakeSleeper sleeper_{&clock_};
    int tests_ = 0;
};

TEST_F(WatchLoop, PassesUntilStoppedSayingWaitingOncePerStretch) {
    std::vector<std::string> handled;
    std::vector<std::vector<std::string>> materials;
    int passes = 0;
    auto options = loop(6);
    options.on_pass = [&] { ++passes; };
    options.materials = [&](const std::vector<std::string>& files) {
        materials.push_back(files);
        // The row's size is the one byte that each of these files holds. Without it the files
        // would be offered again on every later pass.
        for (const auto& file : files) uploaded_material(file, 1);
    };
    // Pass 1 and 2: nothing. Pass 3 (after 60 s): the card and a sound file. Pass 4: nothing
    // (done). Pass 5: a LUT settles. Pass 6: nothing.
    v1_card("A001", 0s);
    material("SOUND/001.wav", "w", 0s);
    // Dated 60 s ahead, so it reaches an age of 60 s only at 120 s on the clock, which is pass 5.
    material("LUT/show.cube", "l", -60s);
    watch(
        offload(), state_,
        [&](const mhl::MHLManifest& card) {
            handled.push_back(card.card_name());
            // The loop does not mark cards itself. The handler has to do it, or the card comes
            // back on the next pass.
            state_.set_card(card.card_name(), state::CardStatus::done);
        },
        options);

    EXPECT_THAT(handled, ElementsAre("A001"));
    EXPECT_THAT(materials, ElementsAre(ElementsAre("SOUND/001.wav"), ElementsAre("LUT/show.cube")));
    // The waiting line is said once for passes 1 and 2 together, then once each for passes 4 and
    // 6, as work came in between.
    EXPECT_THAT(log_.lines(),
                ElementsAre(fmt::format("Watching {} every 30 s. Ctrl+C to quit.", offload().string()),
                            "No new cards. Waiting.", "No new cards. Waiting.", "No new cards. Waiting."));
    // Six sleeps for six passes: the loop also sleeps after the last pass and asks whether to stop
    // only then.
    EXPECT_EQ(sleeper_.sleeps(), std::vector<std::chrono::microseconds>(6, 30s));
    EXPECT_EQ(tests_, 7);
    EXPECT_EQ(passes, 6);
}

TEST_F(WatchLoop, WithoutAMaterialsHandlerOnlyCardsAreLookedFor) {
    // Settled and never uploaded, so it would be offered if there were a materials handler. Here
    // it neither causes a call nor a log line.
    material("SOUND/001.wav", "w", 1h);
    v1_card("A001", 1h);
    v1_card("A002", 1h);
    std::vector<std::string> handled;
    watch(
        offload(), state_, [&](const mhl::MHLManifest& card) { handled.push_back(card.card_name()); }, loop(2));
    // The handler records nothing, so both cards come back on the second pass. As neither pass was
    // idle, no waiting line is logged.
    EXPECT_THAT(handled, ElementsAre("A001", "A002", "A001", "A002"));
    EXPECT_THAT(log_.lines(), ElementsAre(fmt::format("Watching {} every 30 s. Ctrl+C to quit.", offload().string())));
}

// An error from the card handler leaves watch() as it is, and at once: the loop neither retries
// nor sleeps first.
TEST_F(WatchLoop, AFailureEndsTheLoop) {
    v1_card("A001", 1h);
    EXPECT_THAT(
        [&] {
            watch(
                offload(), state_, [](const mhl::MHLManifest&) { throw base::Error("disk gone"); }, loop(5));
        },
        ThrowsMessage<base::Error>("disk gone"));
    EXPECT_THAT(sleeper_.sleeps(), IsEmpty());
}

// Two cards of one name stop nothing but themselves: both are left out and named on every
// pass, and the other cards and the loose files of the day still go up.
TEST_F(WatchLoop, TwoCardsOfOneNameAreLeftOutAndTheDayGoesOn) {
    const auto a = v1_card("CAM_A/A001", 1h);
    const auto b = asc_card("CAM_B/A001", 1h);
    v1_card("CAM_C/C001", 1h);
    material("SOUND/001.wav", "w", 1h);
    std::vector<std::string> handled;
    std::vector<std::vector<std::string>> materials;
    auto options = loop(2);
    // The files are noted but no row is written, so the second pass offers the same file again.
    options.materials = [&](const std::vector<std::string>& files) { materials.push_back(files); };
    watch(
        offload(), state_, [&](const mhl::MHLManifest& card) { handled.push_back(card.card_name()); }, options);

    EXPECT_THAT(handled, ElementsAre("C001", "C001"));
    EXPECT_THAT(materials, ElementsAre(ElementsAre("SOUND/001.wav"), ElementsAre("SOUND/001.wav")));
    const std::string refused = fmt::format(
        "two cards are named A001: {} and {}; rename one so each card of the "
        "day has a name of its own",
        a.string(), b.string());
    // The refusal is logged on both passes, unlike an unreadable manifest, which is named once
    // until it changes. No waiting line follows, because C001 gives each pass something to do.
    EXPECT_THAT(log_.lines(), ElementsAre(fmt::format("Watching {} every 30 s. Ctrl+C to quit.", offload().string()),
                                          refused, refused));
    EXPECT_EQ(sleeper_.sleeps().size(), 2u);
}

// A card whose manifest cannot be read is named with the manifest's error, once for each
// state of the manifest; the watch goes on with the others and takes the card once it is
// written whole.
TEST_F(WatchLoop, AnUnreadableManifestIsSaidOncePerChange) {
    v1_card("A001", 1h);
    const auto b = offload() / "B001";
    // Cut after 80 characters, which is inside the file name of the entry, so the XML can't be
    // parsed.
    const auto truncated = test::write_file(b / "B001.mhl", mhl_v1("C001.mxf").substr(0, 80));
    // An age of an hour puts the file past the settle time. A younger one would be taken as still
    // being written and not be reported.
    touch(truncated, 1h);
    const auto c = offload() / "C001";
    // Cut after 120 characters, just behind the first letter of the file name. This one is never
    // repaired, so it must be named exactly once in the four passes.
    const auto generation = test::write_file(c / "ascmhl" / "0001_C001.mhl", asc_mhl("C001.mxf").substr(0, 120));
    touch(generation, 1h);
    std::vector<std::string> handled;
    int pass = 0;
    auto options = loop(4);
    // The callback runs before the pass looks at the folder, so a file rewritten here is seen by
    // that same pass. The rewritten file is dated 2 min back so that it counts as settled, yet
    // differs from the time seen before.
    options.on_pass = [&] {
        // Pass 3: B001 is rewritten, still cut short; pass 4: it is whole.
        if (++pass == 3) touch(test::write_file(truncated, mhl_v1("C001.mxf").substr(0, 90)), 2min);
        if (pass == 4) touch(test::write_file(truncated, mhl_v1("C001.mxf")), 2min);
    };
    watch(
        offload(), state_,
        [&](const mhl::MHLManifest& card) {
            handled.push_back(card.card_name());
            state_.set_card(card.card_name(), state::CardStatus::done);
        },
        options);

    EXPECT_THAT(handled, ElementsAre("A001", "B001"));
    const auto lines = log_.lines();
    // The lines are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    const std::string b_prefix =
        fmt::format("Cannot read the manifest of {}: {}: malformed XML: ", b.string(), truncated.string());
    EXPECT_THAT(lines[1], ::testing::StartsWith(b_prefix));
    EXPECT_THAT(lines[2], ::testing::StartsWith(fmt::format(
                              "Cannot read the manifest of {}: {}: malformed XML: ", c.string(), generation.string())));
    // Pass 2 finds nothing new, and both broken manifests have already been named, so only the
    // waiting line is added.
    EXPECT_EQ(lines[3], "No new cards. Waiting.");
    // The rewrite before pass 3 changed the manifest, so its error is news again although the file
    // is still cut short. No second waiting line follows, since pass 3 belongs to the same idle
    // stretch.
    EXPECT_THAT(lines[4], ::testing::StartsWith(b_prefix));
}

TEST_F(WatchTest, AManifestStillBeingWrittenIsNotCalledUnreadable) {
    const auto file = test::write_file(offload() / "B001" / "B001.mhl", mhl_v1("C001.mxf").substr(0, 80));
    // At 10 s the file may still be growing, so its broken XML is not yet a problem. After another
    // 50 s it has settled at exactly 60 s and is reported.
    touch(file, 10s);
    // The same object is used for both passes, so the silent first pass must not make the manifest
    // count as already reported.
    DayWatch day(offload());
    EXPECT_THAT(day.pass(state_, 60, {.clock = &clock_}).problems, IsEmpty());
    clock_.advance(50s);
    const auto problems = day.pass(state_, 60, {.clock = &clock_}).problems;
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].kind, Problem::Kind::manifest);
    EXPECT_EQ(problems[0].card, "B001");
    EXPECT_EQ(problems[0].path, offload() / "B001");
    EXPECT_THAT(problems[0].message,
                ::testing::StartsWith(fmt::format("Cannot read the manifest of {}: {}: malformed XML",
                                                  (offload() / "B001").string(), file.string())));
}

// A pulled disk: its watch says so on every pass and goes on, and says nothing for a folder it
// has never seen (one the offload tool has not made yet).
TEST_F(WatchLoop, AFolderThatIsGoneIsSaidEveryPass) {
    v1_card("A001", 1h);
    int pass = 0;
    auto options = loop(3);
    options.on_pass = [&] {
        // Removed before pass 2 looks, so the folder has been seen once and is then missing for
        // two passes.
        if (++pass == 2) fs::remove_all(offload());
    };
    std::vector<std::string> handled;
    watch(
        offload(), state_,
        [&](const mhl::MHLManifest& card) {
            handled.push_back(card.card_name());
            state_.set_card(card.card_name(), state::CardStatus::done);
        },
        options);
    EXPECT_THAT(handled, ElementsAre("A001"));
    const std::string gone =
        fmt::format("Could not read the folder: cannot read {}: No such file or directory", offload().string());
    // The missing folder is named on both passes, while the waiting line comes only once for the
    // idle stretch they form.
    EXPECT_THAT(log_.lines(), ElementsAre(fmt::format("Watching {} every 30 s. Ctrl+C to quit.", offload().string()),
                                          gone, "No new cards. Waiting.", gone));

    // A new DayWatch has not seen its folder yet, so a missing one is no problem. Only a folder
    // that was there before counts as gone.
    DayWatch never(dir_ / "not yet");
    EXPECT_THAT(never.pass(state_, 60, {.clock = &clock_}).problems, IsEmpty());
}

// A folder that cannot be listed is named on every pass, once: by the card walk when it is
// within its depth, else by the walk for loose files. The cards that can be read go on.
TEST_F(WatchTest, FoldersThatCannotBeListedAreSaidEveryPass) {
    v1_card("A001", 1h);
    v1_card("CAM_B/B001", 1h);
    // The locked folder lies five levels down, beyond the reach of the card walk, so only the walk
    // for loose files can run into it.
    material("a/b/c/d/locked/001.wav", "w", 1h);
    const auto state_root = dir_ / "unprivileged";
    // Made and handed over beforehand, because the state is opened after the privileges have been
    // dropped.
    fs::create_directories(state_root);
    ::chown(state_root.c_str(), 65534, 65534);
    test::open_to_all(dir_.path(), offload() / "A001");
    test::open_to_all(dir_.path(), offload() / "a/b/c/d");
    // The folders are closed only after the paths to the readable parts have been opened. CAM_B
    // holds a card of its own, which must be missing from the result.
    fs::permissions(offload() / "CAM_B", fs::perms::none);
    fs::permissions(offload() / "a/b/c/d/locked", fs::perms::none);
    // The superuser can list a folder whatever its permissions say, so the passes run without
    // privileges; otherwise neither folder would give an error.
    const auto seen = test::without_privileges([&] {
        state::State state(state_root);
        DayWatch day(offload());
        std::string out;
        for (int pass = 0; pass < 2; ++pass) {
            const auto found = day.pass(state, 60, {.clock = &clock_});
            for (const auto& card : found.cards) out += "card " + card.card_name() + "\n";
            for (const auto& problem : found.problems) out += line(problem) + "\n";
        }
        return out;
    });
    // Gives the access back, so the folders can be listed and removed again after the test.
    fs::permissions(offload() / "CAM_B", fs::perms::owner_all);
    fs::permissions(offload() / "a/b/c/d/locked", fs::perms::owner_all);
    // The wording tells the two walks apart: "the folder" comes from the card walk, "the day
    // folder" from the walk for loose files. CAM_B could be met by both and must still be named
    // only once.
    const std::string pass = "card A001\nCould not read the folder: cannot read " + (offload() / "CAM_B").string() +
                             ": Permission denied\nCould not read the day folder: cannot read " +
                             (offload() / "a/b/c/d/locked").string() + ": Permission denied\n";
    EXPECT_EQ(seen, pass + pass);
}

// A loose file that links out of the day would hand any file of the machine to storage.
TEST_F(WatchTest, LinksOutOfTheDayAreNeverMaterials) {
    const auto secret = test::write_file(dir_ / "elsewhere" / "passwd", "root:x:0:0");
    material("LUT/show.cube", "lut", 1h);
    fs::create_directories(offload() / "notes");
    fs::create_symlink(secret, offload() / "notes" / "notes.txt");
    fs::create_symlink(secret, offload() / "LUT" / "look.cube");
    fs::create_symlink(offload() / "LUT" / "show.cube", offload() / "LUT" / "same.cube");  // stays inside
    // Setting a file time follows the link, so this dates show.cube itself, and the link is judged
    // by the age of its target.
    touch(offload() / "LUT" / "same.cube", 1h);

    // The plain function drops the two outside links without a word. Naming them is left to
    // DayWatch, as checked next.
    EXPECT_THAT(pending_materials(offload(), state_, 60, options()), ElementsAre("LUT/same.cube", "LUT/show.cube"));
    DayWatch day(offload());
    const auto first = day.pass(state_, 60, {.clock = &clock_});
    EXPECT_THAT(first.materials, ElementsAre("LUT/same.cube", "LUT/show.cube"));
    std::vector<std::string> said;
    for (const auto& p : first.problems) {
        EXPECT_EQ(p.kind, Problem::Kind::link_outside);
        said.push_back(line(p));
    }
    EXPECT_THAT(said, ElementsAre("LUT/look.cube links outside the day folder; not uploaded",
                                  "notes/notes.txt links outside the day folder; not uploaded"));
    // A link is named once and then remembered, so the second pass has nothing to say about either
    // of them.
    EXPECT_THAT(day.pass(state_, 60, {.clock = &clock_}).problems, IsEmpty());
    // Pointed elsewhere, the link is news again.
    fs::remove(offload() / "notes" / "notes.txt");
    // The name is the same but the target is new, so what was remembered no longer matches. The
    // other link has not changed and stays silent, which leaves one problem.
    fs::create_symlink("/etc/hostname", offload() / "notes" / "notes.txt");
    const auto again = day.pass(state_, 60, {.clock = &clock_}).problems;
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].message, "notes/notes.txt links outside the day folder; not uploaded");
}

TEST_F(WatchTest, APassNamesWhatItLeftOut) {
    // Three cards share the name, so the message has to join more than two paths: commas first,
    // and "and" before the last.
    const auto a = v1_card("CAM_A/A001", 1h);
    const auto b = v1_card("CAM_B/A001", 1h);
    const auto c = v1_card("CAM_C/A001", 1h);
    const auto reserved = v1_card("_materiales", 1h);
    v1_card("B001", 1h);
    DayWatch day(offload());
    // Both kinds of problem are returned again on the second pass, since the cards are still being
    // left out. B001 comes back too, because nothing marks it done.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const auto found = day.pass(state_, 60, {.clock = &clock_, .materials = false});
        EXPECT_THAT(names(found.cards), ElementsAre("B001"));
        ASSERT_EQ(found.problems.size(), 2u);
        EXPECT_EQ(found.problems[0].kind, Problem::Kind::reserved_name);
        EXPECT_EQ(found.problems[0].card, "_materiales");
        EXPECT_EQ(line(found.problems[0]),
                  fmt::format("Card {} left out: the name _materiales is reserved for the day's own files",
                              reserved.string()));
        EXPECT_EQ(found.problems[1].kind, Problem::Kind::same_name);
        EXPECT_EQ(found.problems[1].card, "A001");
        EXPECT_EQ(found.problems[1].message,
                  fmt::format("two cards are named A001: {}, {} and {}; rename one so each card of the day has a "
                              "name of its own",
                              a.string(), b.string(), c.string()));
    }
}

// The request is made while the first pass is still handling its card. That pass ends normally and
// the sleeper is called once. The token is then seen before the stop function is asked again, so
// tests_ stays at 1 although loop(100) would allow many more passes.
TEST_F(WatchLoop, AStopRequestEndsTheLoop) {
    v1_card("A001", 1h);
    std::stop_source stop;
    auto options = loop(100);
    options.stop_token = stop.get_token();
    int handled = 0;
    watch(
        offload(), state_,
        [&](const mhl::MHLManifest&) {
            ++handled;
            stop.request_stop();
        },
        options);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(tests_, 1);
    EXPECT_EQ(sleeper_.sleeps().size(), 1u);
}

// Standard output may be the agent's protocol: the loop's default lines go to standard error.
TEST_F(WatchLoop, DefaultLinesGoToStandardError) {
    auto options = loop(1);
    // With no log given the loop falls back to its own output, which is what this test is about.
    options.log = nullptr;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    watch(
        offload(), state_, [](const mhl::MHLManifest&) {}, options);
    // Fetching the text also ends the capture. Both streams are released before the checks, so the
    // report of a failed check is printed as usual.
    const auto err = ::testing::internal::GetCapturedStderr();
    const auto out = ::testing::internal::GetCapturedStdout();
    // The loop ran one idle pass on a folder that was never made, so standard error holds just the
    // opening line and the waiting line.
    EXPECT_EQ(out, "");
    EXPECT_EQ(err,
              fmt::format("Watching {} every 30 s. Ctrl+C to quit.\nNo new cards. Waiting.\n", offload().string()));
}

}  // namespace
}  // namespace qz::uploader::watch
