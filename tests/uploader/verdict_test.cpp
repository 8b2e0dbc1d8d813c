/*
 * Checks the judgements made about a card's files against its list: whether a short file is still
 * arriving, whether an absent one may still come, whether a recorded check still holds, whether
 * two lists are one card, and whether the histories a list references are there and are the ones
 * named. Tables of rows drive much of it, each row giving a case, the change it makes and the
 * verdict expected. Some tables work on values held in memory, so their times are exact. Other
 * tests lay out cards in a temporary folder, read them back through mhl and judge them, setting
 * file ages against the real clock where time matters.
 */
#include "qz_uploader/verdict.hpp"

#include "qz_uploader/hashing.hpp"
#include "tests/support/exfat.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>

namespace qz::uploader::verdict {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::IsEmpty;

// A fixed clock for the size table, so that an age of 61s is exactly 61 seconds. Tests that stamp
// real files cannot use it and take the system clock instead.
const base::SysTime NOW = base::SysTime(std::chrono::seconds(1790000000));

// Sighting holds its times as nanosecond counts, while the clock's own tick may be another unit,
// hence the cast. NOW comes out as 1790000000000000000, which fits an int64_t, whose top is about
// 9.22e18.
std::int64_t ns_at(base::SysTime t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Entries share one path, so two of them differ just in size and hashes, and a test that needs a
// second file overwrites rel_path. Without the second argument the entry carries a size and no
// digest.
mhl::MHLEntry entry_of(std::optional<std::uint64_t> size, std::map<std::string, std::string> hashes = {}) {
    mhl::MHLEntry e;
    e.rel_path = "Clips/A001C001.mov";
    e.size = size;
    e.hashes = std::move(hashes);
    return e;
}

// A file shorter than its list is still arriving only while its time or its list's moved within
// the settle time; otherwise it was cut, whatever its size.
TEST(Verdict, AShortFileIsArrivingOnlyWhileItOrItsListMovedWithinTheSettleTime) {
    struct Row {
        std::string name;
        std::optional<std::uint64_t> listed;
        std::uint64_t size;
        std::chrono::seconds file_age;  // before NOW; negative: ahead of it
        // Empty means the time of the list is not known; the file's own time must then decide
        // alone.
        std::optional<std::chrono::seconds> list_age;
        double settle;
        SizeVerdict verdict;
    };
    // The settle time reaches both ways from NOW: at 60 seconds an age of -10s still counts as
    // arriving, while 61s and -48h do not. A settle time of 0 rules arriving out even at age 0s. A
    // file of 6 bytes against 5 listed differs even a second after a write, since more copying
    // would not bring it down to 5.
    const std::vector<Row> rows = {
        {"the size the list gives", 5, 5, 2h, 2h, 60, SizeVerdict::same},
        {"a list that gives no size", std::nullopt, 3, 1s, 1s, 60, SizeVerdict::same},
        {"cut by one byte, its time from the shoot day", 5, 4, 48h, 48h, 60, SizeVerdict::differs},
        {"cut to 0 bytes, its time from the shoot day", 5, 0, 48h, 48h, 60, SizeVerdict::differs},
        {"cut, its list's time unknown", 5, 4, 48h, std::nullopt, 60, SizeVerdict::differs},
        {"written to a second ago", 5, 4, 1s, 2h, 60, SizeVerdict::arriving},
        {"its list written to a second ago", 5, 4, 2h, 1s, 60, SizeVerdict::arriving},
        {"written to just past the settle time", 5, 4, 61s, 2h, 60, SizeVerdict::differs},
        {"a time a little ahead of the clock", 5, 4, -10s, 2h, 60, SizeVerdict::arriving},
        {"a time far ahead of the clock", 5, 4, -48h, 2h, 60, SizeVerdict::differs},
        {"no settle time", 5, 4, 0s, 0s, 0, SizeVerdict::differs},
        {"longer while arriving", 5, 6, 1s, 1s, 60, SizeVerdict::differs},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Arrival arrival{.settle_seconds = row.settle, .now = NOW};
        // Left unset when the row has no list age, so an unknown time is not mistaken for a very
        // old or a very new one.
        if (row.list_age) arrival.manifest_changed = NOW - *row.list_age;
        // A negative age puts the time ahead of the clock: -10s gives NOW + 10s. The change time
        // and inode stay at their defaults, as these rows turn on size and modification time.
        const Sighting seen{.size = row.size, .mtime_ns = ns_at(NOW - row.file_age)};
        EXPECT_EQ(size_verdict(entry_of(row.listed), seen, arrival), row.verdict);
    }
}

// The list's time is read from the disk: the newest file of an ascmhl folder, hidden ones too.
TEST(Verdict, AnArrivalReadsTheTimeOfTheCardsList) {
    test::TempDir dir;
    // With a settle time of 60 seconds, a list aged 48 hours is at rest, so the first expectation
    // is false until something newer lands in the folder.
    const fs::path card = test::make_asc_card(dir / "B001", {{"Clips/B001C001.mov", "a clip"}}, 48h);
    auto manifest = mhl::parse_ascmhl_dir(card / "ascmhl");
    // The system clock may tick finer than SysTime, and the library does not convert to a coarser
    // tick implicitly, so the cast is spelled out.
    const auto now = std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::system_clock::now());
    EXPECT_FALSE(arriving(arrival_of(manifest, 60, now)));
    // The manifest was parsed before this write and is not parsed again, so the next expectation
    // holds only if arrival_of looks at the folder at the time of the call. The name starts with a
    // dot and ends in .part, yet it has to count as movement of the list.
    test::write_aged(card / "ascmhl/.0002_B001.mhl.part", "partial", 1s);
    EXPECT_TRUE(arriving(arrival_of(manifest, 60, now)));
    EXPECT_FALSE(arriving(arrival_of(manifest, 0, now)));
    // Points at a folder that does not exist: the time must come back empty rather than as an
    // error.
    manifest.source = dir / "gone/ascmhl";
    EXPECT_FALSE(arrival_of(manifest, 60, now).manifest_changed) << "a list that is gone says nothing";
}

// A listed file not there yet has no time of its own: it is still to come while its list or any
// file of its card moved within the settle time, and missing after; whatever stands at its path
// is no file still to come.
TEST(Verdict, AFileNotThereYetIsToComeOnlyWhileItsCardMoves) {
    struct Row {
        std::string name;
        // Runs on a card whose second clip is listed but already removed, and makes the one
        // difference the row is about.
        std::function<void(const fs::path& card)> change;
        double settle;
        bool to_come;
    };
    // Hidden files and hidden folders are told apart here. A dot file among the clips is a copy
    // under way and keeps the card moving; a file inside a dot folder does not, or a state
    // database kept in the card would make it look alive with each write.
    const std::vector<Row> rows = {
        {"a card still for hours", [](const fs::path&) {}, 60, false},
        {"its list written a second ago", [](const fs::path& c) { test::age_file(c / "A001.mhl", 1s); }, 60, true},
        {"another file of the card written a second ago",
         [](const fs::path& c) { test::age_file(c / "A001C001.mov", 1s); }, 60, true},
        {"an offload tool's hidden copy written a second ago",
         [](const fs::path& c) { test::write_aged(c / "Clips/.A001C002.mov.part", "half", 1s); }, 60, true},
        {"a file of a hidden folder in the card written now (a state kept there)",
         [](const fs::path& c) { test::write_file(c / ".qz_uploader/state.db", "rows"); }, 60, false},
        {"another file written just past the settle time",
         [](const fs::path& c) { test::age_file(c / "A001C001.mov", 61s); }, 60, false},
        {"no settle time", [](const fs::path& c) { test::age_file(c / "A001C001.mov", 0s); }, 0, false},
        {"a folder stands at its path",
         [](const fs::path& c) {
             // The other clip is made a second old as well, so the card counts as moving and the
             // folder at the listed path is what turns the answer to false.
             fs::create_directories(c / "A001C002.mov");
             test::age_file(c / "A001C001.mov", 1s);
         },
         60, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const fs::path card =
            test::make_card(dir.path(), "A001", {{"A001C001.mov", "clip one"}, {"A001C002.mov", "clip two"}});
        // Comes after the card is made, so the list still names the clip, and before row.change,
        // because one row makes a folder at this very path and could not while the file stands
        // there.
        fs::remove(card / "A001C002.mov");
        row.change(card);
        const auto manifest = mhl::find_manifest(card);
        // A failed ASSERT leaves the whole test, so the rows after it would not run; it guards the
        // dereference below.
        ASSERT_TRUE(manifest);
        // Taken after the change, so a file aged 61s is at least 61 seconds old by this clock.
        // Taken before, a slow run could bring it back inside the 60 seconds.
        const auto now = std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::system_clock::now());
        const Arrival arrival = arrival_of(*manifest, row.settle, now);
        EXPECT_EQ(still_to_come(card, "A001C002.mov", arrival), row.to_come);
        // Holds in all rows, also where the card is moving: the first clip is present throughout.
        EXPECT_FALSE(still_to_come(card, "A001C001.mov", arrival)) << "a file that is there is judged by its size";
    }
}

// A check a store recorded stands for the bytes only at the very same stat, and only where the
// volume's stat vouches for them.
TEST(Verdict, AStoredCheckCountsOnlyAtTheSameStatOnAVolumeThatVouches) {
    // The device is left at its default. One row sets it to 99 and the check still counts, since a
    // volume can get another device number when it is mounted again, while size, both times and
    // inode must match exactly.
    const Sighting then{.size = 5, .mtime_ns = 100, .ctime_ns = 200, .inode = 7};
    const StoredCheck stored{.algo = "xxh64", .expected = "abc", .passed = true, .seen = then};
    struct Row {
        std::string name;
        std::function<void(StoredCheck&, Sighting&, bool&)> change;
        bool counts;
    };
    // Each row after the first changes a single thing, so a wrong answer points at the one
    // comparison that failed.
    const std::vector<Row> rows = {
        {"the same", [](StoredCheck&, Sighting&, bool&) {}, true},
        {"a volume whose stat does not vouch", [](StoredCheck&, Sighting&, bool& v) { v = false; }, false},
        {"it failed then", [](StoredCheck& s, Sighting&, bool&) { s.passed = false; }, false},
        {"another algorithm", [](StoredCheck& s, Sighting&, bool&) { s.algo = "md5"; }, false},
        {"another digest expected", [](StoredCheck& s, Sighting&, bool&) { s.expected = "abd"; }, false},
        {"no digest expected then", [](StoredCheck& s, Sighting&, bool&) { s.expected.reset(); }, false},
        {"another size", [](StoredCheck&, Sighting& n, bool&) { n.size = 6; }, false},
        {"another modification time", [](StoredCheck&, Sighting& n, bool&) { n.mtime_ns = 101; }, false},
        {"another change time", [](StoredCheck&, Sighting& n, bool&) { n.ctime_ns = 201; }, false},
        {"another inode", [](StoredCheck&, Sighting& n, bool&) { n.inode = 8; }, false},
        {"another device only", [](StoredCheck&, Sighting& n, bool&) { n.device = 99; }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh copies for each row, as the change works through references and would otherwise
        // carry over into the next.
        StoredCheck s = stored;
        Sighting now = then;
        bool vouched = true;
        row.change(s, now, vouched);
        // The question stays xxh64 with abc throughout; rows about another algorithm or digest
        // alter the stored side.
        EXPECT_EQ(stored_check_counts(s, "xxh64", "abc", now, vouched), row.counts);
    }
}

// Whether a stat vouches is asked of the file's own volume: an exFAT folder inside a day on
// another file system does not inherit the day's word.
TEST(Verdict, AStatVouchesByTheVolumeOfTheFileItself) {
    test::TempDir dir;
    const fs::path here = test::write_file(dir / "DAY01/A001/A001C001.mov", "a clip");
    EXPECT_TRUE(stat_vouches(here));
    // A file that cannot be looked at gives no word for its bytes: the answer is false, not an
    // exception.
    EXPECT_FALSE(stat_vouches(dir / "absent.mov"));
    test::ExfatVolume disk;
    // The same relative path as the first file, so the volume beneath is what differs.
    const fs::path there = test::write_file(disk.root() / "DAY01/A001/A001C001.mov", "a clip");
    EXPECT_FALSE(stat_vouches(there));
    Volumes volumes;
    EXPECT_TRUE(volumes.vouch(here, sight(here)));
    EXPECT_FALSE(volumes.vouch(there, sight(there)));
    // Needs the two calls above to have run. It pairs the first file's path with the second file's
    // stat, and the false expected shows that the answer kept for that device is used instead of
    // asking the path again.
    EXPECT_FALSE(volumes.vouch(here, sight(there))) << "asked once per device";
}

TEST(Verdict, ASightingIsTheStatOfARegularFile) {
    test::TempDir dir;
    const fs::path file = test::write_file(dir / "clip.mov", "12345");
    const Sighting seen = sight(file);
    EXPECT_EQ(seen.size, 5u);
    EXPECT_NE(seen.inode, 0u);
    // The full message is compared, including the system's own text for a file that does not
    // exist, so a change of wording in sight() has to be made here too.
    EXPECT_EQ(test::error_of([&] { sight(dir / "absent.mov"); }),
              "cannot read " + (dir / "absent.mov").string() + ": No such file or directory");
    EXPECT_EQ(test::error_of([&] { sight(dir.path()); }), dir.path().string() + " is not a regular file");
}

// Two lists of one card name are one card only when every file has a digest both carry and
// agree on.
TEST(Verdict, TwoCardsAreOneOnlyWhenEveryFileHasADigestInCommonThatAgrees) {
    using Hashes = std::map<std::string, std::string>;
    // Both manifests get the same root, list path and form, so the entries alone decide. They are
    // taken by value, which leaves the row intact for the second call with the sides swapped.
    const auto card = [](std::vector<mhl::MHLEntry> entries) {
        return mhl::MHLManifest("/d/A001", "/d/A001/A001.mhl", "mhl1", std::move(entries));
    };
    struct Row {
        std::string name;
        std::vector<mhl::MHLEntry> a, b;
        bool same;
    };
    // A digest carried by one side alone is passed over: with md5 aa on both, an xxh64 here and a
    // sha1 there do no harm. One disagreement outweighs an agreement, as with sha1 bb against bc
    // beside an equal md5. Equal sizes without a digest prove nothing about the bytes, so they are
    // not enough.
    const std::vector<Row> rows = {
        {"the same digests", {entry_of(5, Hashes{{"md5", "aa"}})}, {entry_of(5, Hashes{{"md5", "aa"}})}, true},
        {"one in common agrees, others apart",
         {entry_of(5, Hashes{{"md5", "aa"}, {"xxh64", "01"}})},
         {entry_of(5, Hashes{{"md5", "aa"}, {"sha1", "bb"}})},
         true},
        {"the digest differs", {entry_of(5, Hashes{{"md5", "aa"}})}, {entry_of(5, Hashes{{"md5", "ab"}})}, false},
        {"no digest in common", {entry_of(5, Hashes{{"md5", "aa"}})}, {entry_of(5, Hashes{{"sha1", "bb"}})}, false},
        {"both size-only", {entry_of(5)}, {entry_of(5)}, false},
        {"one agrees, another disagrees",
         {entry_of(5, Hashes{{"md5", "aa"}, {"sha1", "bb"}})},
         {entry_of(5, Hashes{{"md5", "aa"}, {"sha1", "bc"}})},
         false},
        {"another size", {entry_of(5, Hashes{{"md5", "aa"}})}, {entry_of(6, Hashes{{"md5", "aa"}})}, false},
        {"another file",
         {entry_of(5, Hashes{{"md5", "aa"}})},
         {entry_of(5, Hashes{{"md5", "aa"}}),
          [] {
              // Built in place because entry_of gives one fixed path. The first entries of both
              // sides agree, so the extra file is what must break the match.
              auto e = entry_of(5, Hashes{{"md5", "aa"}});
              e.rel_path = "Clips/A001C002.mov";
              return e;
          }()},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(same_card(card(row.a), card(row.b)), row.same);
        // Asked both ways round: a comparison that walked just the first list would accept the row
        // with an extra file in the second.
        EXPECT_EQ(same_card(card(row.b), card(row.a)), row.same);
    }
}

// --- the histories a card's history names -------------------------------------------------

fs::path asc_card(const fs::path& root) {
    // The clip takes its name from the folder, so a root ending in N001 holds Clips/N001C001.mov.
    return test::make_asc_card(root, {{"Clips/" + root.filename().string() + "C001.mov", "a clip of the reel"}});
}

// A parent "Reels" referencing the generations of its children, as the offload tools nest them.
fs::path reels_of(const fs::path& day, const std::vector<fs::path>& children) {
    // Children written as asc_card(...) in the call are made while the arguments are evaluated, so
    // they are on disk before the parent that references them.
    return test::make_asc_card(day / "Reels", {{"Summary.txt", "summary"}}, 2h, children);
}

// The parent referencing exactly `refs`.
fs::path reels_naming(const fs::path& day, const std::vector<test::AscReference>& refs) {
    // Takes the references as given text, which lets a row name an absolute path or one outside
    // the day, as reels_of cannot. The file and the hash entry both use the content "summary", so
    // the card's own file stays in order.
    test::write_aged(day / "Reels/Summary.txt", "summary");
    test::write_asc_generation(day / "Reels", 1,
                               test::asc_generation(test::asc_hashes({{"Summary.txt", "summary"}}), refs));
    return day / "Reels";
}

// generation_of("N001", 1) gives 0001_N001_2026-01-05_100000Z.mhl, the day being n + 4. It has to
// match the names the support helpers write, because rows remove or overwrite generations by it.
std::string generation_of(const std::string& card, int n) {
    return fmt::format("{:04}_{}_2026-01-{:02}_100000Z.mhl", n, card, n + 4);
}

// Every history a card's history names, and its chain file's generations: present, readable,
// inside the day and the one named; each fault the card's own, found alike by discovery of the
// day and by the card folder on its own.
TEST(Verdict, TheHistoriesACardNamesAreThereAndTheOnesNamed) {
    const std::string n001 = "a/b/c/d/e/N001/ascmhl/" + generation_of("N001", 1);
    struct Row {
        std::string name;
        std::function<void(const fs::path& day)> make;
        // Compared as a whole vector, so an additional or repeated fault fails the row as much as
        // an absent one.
        std::vector<HistoryFault> faults;
    };
    const std::vector<Row> rows = {
        {"all there", [](const fs::path& day) { reels_of(day, {asc_card(day / "Reels/a/b/c/d/e/N001")}); }, {}},
        {"its chain names every generation as it is",
         [](const fs::path& day) {
             const fs::path reels = reels_of(day, {asc_card(day / "Reels/a/N001")});
             test::write_asc_generation(reels, 2, test::asc_generation(test::asc_hashes({{"Clips/B.mov", "bbb"}})));
             test::write_asc_chain(reels);
         },
         {}},
        {"its chain names a generation that is gone",
         [](const fs::path& day) {
             const fs::path reels = reels_of(day, {});
             test::write_asc_generation(reels, 2, test::asc_generation(test::asc_hashes({{"Clips/B.mov", "bbb"}})));
             // The chain is written while generation 2 still exists, and the file is removed
             // afterwards; the other way round the chain would have nothing missing to name.
             test::write_asc_chain(reels);
             fs::remove(reels / "ascmhl" / generation_of("Reels", 2));
         },
         {HistoryFault::generation_missing}},
        {"a generation changed since its chain named it",
         [](const fs::path& day) {
             const fs::path reels = reels_of(day, {});
             test::write_asc_chain(reels);
             // Writes generation 1 again under the same name with another hash for Summary.txt,
             // after the chain has recorded the earlier bytes.
             test::write_asc_generation(reels, 1, test::asc_generation(test::asc_hashes({{"Summary.txt", "other"}})));
         },
         {HistoryFault::generation_differs}},
        {"a chain file that cannot be read",
         [](const fs::path& day) {
             // Neither element is closed, so this is not well-formed XML.
             test::write_aged(reels_of(day, {}) / "ascmhl/ascmhl_chain.xml", "<ascmhldirectory><hashlist>");
         },
         {HistoryFault::chain_unreadable}},
        {"a chain naming a file out of its folder",
         [](const fs::path& day) {
             // This XML is well formed, and from the ascmhl folder the path leads to
             // Reels/Summary.txt, a file that exists. The chain is refused for where the path
             // points, not because something is absent.
             test::write_aged(reels_of(day, {}) / "ascmhl/ascmhl_chain.xml",
                              "<ascmhldirectory><hashlist sequencenr=\"1\"><path>../Summary.txt</path>"
                              "<c4>c4x</c4></hashlist></ascmhldirectory>");
         },
         {HistoryFault::chain_unreadable}},
        {"a ../ child gone",
         [&](const fs::path& day) {
             reels_of(day, {asc_card(day / "Reels/a/b/c/d/e/N001")});
             fs::remove_all(day / "Reels/a");
         },
         {HistoryFault::missing}},
        {"an absolute reference",
         [](const fs::path& day) { reels_naming(day, {(day / "N001/ascmhl/0001_N001.mhl").string()}); },
         {HistoryFault::absolute}},
        {"a reference to a folder not named ascmhl",
         [](const fs::path& day) {
             // The generation really exists, so the folder name "history" is what makes the
             // reference wrong.
             test::write_aged(day / "Reels/a/N001/history/0001_N001.mhl", test::asc_generation(""));
             reels_naming(day, {"a/N001/history/0001_N001.mhl"});
         },
         {HistoryFault::not_ascmhl}},
        {"a child behind a link that stays in the day",
         [](const fs::path& day) {
             // Reels/a becomes a link to store, so a/N001 resolves to DAY01/store/N001, still
             // inside the day, and no fault is expected. Reels has to be created first because
             // making a link does not create its parent folders.
             const fs::path child = asc_card(day / "store/N001");
             fs::create_directories(day / "Reels");
             fs::create_directory_symlink(day / "store", day / "Reels/a");
             reels_of(day, {day / "Reels/a/N001"});
             (void)child;
         },
         {}},
        {"a child behind a link out of the day",
         [](const fs::path& day) {
             // The folder elsewhere lies beside the day, so Reels/a/N001 reads as inside it but
             // resolves outside.
             asc_card(day.parent_path() / "elsewhere/N001");
             fs::create_directories(day / "Reels");
             fs::create_directory_symlink(day.parent_path() / "elsewhere", day / "Reels/a");
             reels_of(day, {day / "Reels/a/N001"});
         },
         {HistoryFault::behind_link}},
        {"a child whose ascmhl folder is a link out of the day",
         [](const fs::path& day) {
             asc_card(day.parent_path() / "elsewhere/N001");
             // Here N001 is a real folder in the day and just its ascmhl is a link, so a check
             // that stopped at the card folder would miss it. This write comes first because N001
             // must exist before a link can be placed in it.
             test::write_aged(day / "Reels/a/N001/Clips/N001C001.mov", "a clip of the reel");
             fs::create_directory_symlink(day.parent_path() / "elsewhere/N001/ascmhl", day / "Reels/a/N001/ascmhl");
             reels_of(day, {day / "Reels/a/N001"});
         },
         {HistoryFault::behind_link}},
        {"a reference out of the day as written",
         [](const fs::path& day) {
             // A real history is there to be found: from DAY01/Reels, one .. is the day and two
             // are its parent. The fault is about the place, not about absence.
             const fs::path other = asc_card(day.parent_path() / "elsewhere/N001");
             reels_naming(day, {"../../elsewhere/N001/ascmhl/" + generation_of("N001", 1)});
             (void)other;
         },
         {HistoryFault::outside}},
        {"another card's child under the referenced name",
         [](const fs::path& day) {
             reels_of(day, {asc_card(day / "Reels/a/N001")});
             // The parent has already recorded the child's generation; rewriting it under the same
             // name leaves the name right and the content another's.
             test::write_asc_generation(day / "Reels/a/N001", 1,
                                        test::asc_generation(test::asc_hashes({{"Clips/X.mov", "another"}})));
         },
         {HistoryFault::other_history}},
        {"a child whose history is cut off",
         [](const fs::path& day) {
             const fs::path child = asc_card(day / "Reels/a/N001");
             reels_naming(day, {"a/N001/ascmhl/" + generation_of("N001", 1)});
             // The file stands under the referenced name but ends inside its hashes element, which
             // must be told apart from a child that is gone.
             test::write_file(child / "ascmhl" / generation_of("N001", 1),
                              "<?xml version=\"1.0\"?>\n<hashlist version=\"2.0\"><hashes>");
         },
         {HistoryFault::unreadable}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const fs::path day = dir / "DAY01";
        row.make(day);
        std::vector<HistoryFault> found;
        // Discovery can also return the children as cards of their own, so the loop keeps to the
        // problems of Reels.
        for (const auto& c : mhl::discover_cards(day))
            if (c.card_name() == "Reels")
                for (const auto& p : history_problems(c)) found.push_back(p.fault);
        EXPECT_EQ(found, row.faults) << "discovery of the day";
        const auto own = mhl::cards_of(day / "Reels").own;
        ASSERT_TRUE(own);
        std::vector<HistoryFault> alone;
        for (const auto& p : history_problems(*own)) {
            alone.push_back(p.fault);
            // The problem names the card whose history makes the reference, not the child it
            // points to.
            EXPECT_EQ(p.card, "Reels");
            EXPECT_FALSE(problem_text(p).empty());
        }
        EXPECT_EQ(alone, row.faults) << "the card folder on its own";
        // The node reads a card folder on its own too, with the day it lies in.
        const auto read = mhl::parse_ascmhl_dir(day / "Reels/ascmhl");
        std::vector<HistoryFault> node;
        // The list was parsed from its ascmhl folder alone, so the day is handed over beside it as
        // the bound for what lies inside or outside.
        for (const auto& p : history_problems(read, {.day = day})) node.push_back(p.fault);
        EXPECT_EQ(node, row.faults) << "a card read with its day";
    }
}

// What is said of each, as every road says it.
TEST(Verdict, AHistorysProblemsAreSaidAlikeAndCountedAsMissingOrMismatched) {
    struct Row {
        HistoryProblem problem;
        std::string said;
        // False for the two faults where a file was read and its content is another:
        // generation_differs and other_history. The rest count as missing, even an unreadable
        // file, since nothing could be confirmed from it.
        bool missing;
    };
    const auto of = [](HistoryFault f, std::string path, std::string error = {}) {
        HistoryProblem p{.fault = f, .path = std::move(path), .card = "Reels", .error = std::move(error)};
        // Chain faults are worded by file name, so ascmhl/0002_Reels.mhl becomes 0002_Reels.mhl.
        // Without a slash, npos + 1 wraps to 0 and the whole path is kept.
        if (p.of_chain()) p.generation = p.path.substr(p.path.find('/') + 1);
        return p;
    };
    const std::string ref = "a/N001/ascmhl/0001_N001.mhl";
    const std::vector<Row> rows = {
        {of(HistoryFault::generation_missing, "ascmhl/0002_Reels.mhl"),
         "history Reels: generation 0002_Reels.mhl named by the chain is missing", true},
        {of(HistoryFault::generation_differs, "ascmhl/0002_Reels.mhl"),
         "history Reels: generation 0002_Reels.mhl differs from the chain", false},
        {of(HistoryFault::generation_unreadable, "ascmhl/0002_Reels.mhl", "EIO"),
         "history Reels: generation 0002_Reels.mhl named by the chain cannot be read (EIO)", true},
        {of(HistoryFault::chain_unreadable, "ascmhl/ascmhl_chain.xml", "not XML"),
         "history Reels: the chain file cannot be read (not XML)", true},
        {of(HistoryFault::missing, ref), "history " + ref + ": the history it references is missing", true},
        {of(HistoryFault::outside, ref),
         "history " + ref + ": the history it references lies outside the day; not followed", true},
        {of(HistoryFault::behind_link, ref),
         "history " + ref + ": the history it references lies behind a link out of the day; not followed", true},
        {of(HistoryFault::unreadable, ref, "cut"),
         "history " + ref + ": the history it references cannot be read (cut)", true},
        {of(HistoryFault::absolute, "/N001/ascmhl/x.mhl"),
         "history /N001/ascmhl/x.mhl: the reference is an absolute path; it names no history of the day", true},
        {of(HistoryFault::not_ascmhl, "a/x.mhl"),
         "history a/x.mhl: the reference names no generation of an ascmhl folder", true},
        {of(HistoryFault::other_history, ref),
         "history " + ref + ": the history it references is another one: its C4 differs from the reference's", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.said);
        EXPECT_EQ(said(row.problem), row.said);
        EXPECT_EQ(row.problem.is_missing(), row.missing);
    }
}

// The node keeps a day's nested cards side by side: a child there stands for the one below, and
// is still held to the reference's C4.
TEST(Verdict, AChildKeptBesideItsParentIsFoundThere) {
    test::TempDir dir;
    const fs::path day = dir / "DAY01";
    const fs::path child = asc_card(day / "Reels/x/N001");
    reels_of(day, {child});
    const fs::path ocf = dir / "OCF";
    fs::create_directories(ocf);
    // The recursive copy brings the child along byte for byte, so the C4 in the parent's reference
    // still fits it after the move. OCF has to exist already, as fs::copy does not create missing
    // parents of its target.
    fs::copy(day / "Reels", ocf / "Reels", fs::copy_options::recursive);
    // The parent's reference still says x/N001, but the child now stands at OCF/N001.
    fs::rename(ocf / "Reels/x/N001", ocf / "N001");
    const auto parent = mhl::parse_ascmhl_dir(ocf / "Reels/ascmhl");
    // The folder in elsewhere is where the child may stand instead; the call below leaves it out,
    // and the same reference is then missing.
    EXPECT_THAT(history_problems(parent, {.day = ocf, .elsewhere = {ocf}}), IsEmpty());
    const auto alone = history_problems(parent, {.day = ocf});
    // Stops here unless there is exactly one problem, so the index below stays in range.
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].fault, HistoryFault::missing);
    // Replaces the content under the same name. The parent is not parsed again, so the new fault
    // shows that the child is read on each call, and that being found beside its parent does not
    // excuse a C4 that differs.
    test::write_asc_generation(ocf / "N001", 1, test::asc_generation(test::asc_hashes({{"Clips/X.mov", "x"}})));
    const auto other = history_problems(parent, {.day = ocf, .elsewhere = {ocf}});
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].fault, HistoryFault::other_history);
}

// A list of MHL v1 has no histories to name.
TEST(Verdict, AListOfTheFirstFormNamesNoHistories) {
    test::TempDir dir;
    test::make_small_card(dir.path(), "A001");
    const auto found = mhl::cards_of(dir / "A001").own;
    // Makes sure a list was really found, so that the empty result below speaks for its form and
    // not for a card that failed to load.
    ASSERT_TRUE(found);
    EXPECT_THAT(history_problems(*found), IsEmpty());
}

}  // namespace
}  // namespace qz::uploader::verdict
