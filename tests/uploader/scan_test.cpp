/*
 * Builds small day folders on disk and checks what scan_day reports for them: the cards it
 * recognises, the loose files sorted into groups, and the totals and text lines derived from both.
 * Helpers write manifests in two formats, and since sizes are normally read from a manifest, a
 * card of gigabytes needs no clip on disk. The ScanDay fixture lays out one rich day before each
 * of its tests, and the sums they expect all come from the numbers in its SetUp, so changing a
 * size there changes several tests. The remaining tests make their own folder for a single rule,
 * such as merging disks, links, unreadable folders or size formatting.
 */
#include "qz_uploader/scan.hpp"

#include "base/error.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace qz::uploader::scan {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

// An absent size means different things to the two writers below: mhl_v1 leaves the size element
// out, while asc_mhl writes 0.
struct Entry {
    std::string path;
    std::optional<std::uint64_t> size;
};

// Paths are put into the XML without escaping, so entries must not contain characters such as & or
// <. Each file gets the same digest text, because these tests look at names and sizes and not at
// content.
std::string mhl_v1(const std::vector<Entry>& entries) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n";
    for (const auto& e : entries) {
        xml += "  <hash><file>" + e.path + "</file>";
        if (e.size) xml += fmt::format("<size>{}</size>", *e.size);
        xml += "<xxhash64be>0123456789abcdef</xxhash64be></hash>\n";
    }
    return xml + "</hashlist>\n";
}

// The size attribute is written for each entry, so a manifest that carries no sizes at all has to
// be made with mhl_v1.
std::string asc_mhl(const std::vector<Entry>& entries) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n<hashes>\n";
    for (const auto& e : entries)
        xml += fmt::format(
            "  <hash><path size=\"{}\">{}</path><xxh64 action=\"original\">0123456789abcdef</xxh64></hash>\n",
            e.size.value_or(0), e.path);
    return xml + "</hashes>\n</hashlist>\n";
}

// An XML comment brings the manifest to exactly `bytes`, so sizes in the summary are known.
std::string padded(std::string xml, std::size_t bytes) {
    // The seven characters are four to open the comment and three to close it. A 300-byte manifest
    // padded to 1000 gets 693 spaces: 300 + 4 + 693 + 3 = 1000. The xml must be at least 7 bytes
    // shorter than the target, since the subtraction is unsigned and would wrap round to a huge
    // length.
    const std::size_t room = bytes - xml.size() - 7;  // "<!--" and "-->"
    return xml + "<!--" + std::string(room, ' ') + "-->";
}

// A camera card with its manifest in its root; the clip files themselves are not needed.
void camera_card(const fs::path& root, const std::vector<Entry>& entries) {
    // The manifest takes the name of its folder, so CAM_A/A001 gets CAM_A/A001/A001.mhl. The path
    // must not end in a slash, or filename() would be empty and the file would be called just
    // ".mhl".
    test::write_file(root / (root.filename().string() + ".mhl"), mhl_v1(entries));
}

// The day of the summary test: seven camera cards (one described beside it, one without
// sizes), an ASC sound roll, loose sound, a LUT, a CDL, paperwork and what is left behind.
class ScanDay : public ::testing::Test {
protected:
    test::TempDir dir;
    // Initialised from dir, so it has to stay declared after it: members are initialised in
    // declaration order.
    fs::path day = dir / "DAY01";
    // Kept as a member because B001 is measured by what it occupies, and the expected figure
    // therefore includes the length of this very text.
    std::string b001_manifest = mhl_v1({{"B001C001.mxf", std::nullopt}});

    void SetUp() override {
        // The declared sizes add up to 2,000,000,000 bytes, which is the figure expected for A001
        // although no clip is written.
        camera_card(day / "CAM_A/A001", {{"A001C001.mxf", 1500000000}, {"A001C002.mxf", 500000000}});
        test::write_file(day / "CAM_A/A001/notes.txt", std::string(77, 'n'));  // unlisted, in the card
        // Four cards of 1 GB each. With 2 GB on A001 and 1 GB on C001 the camera cards declare 7
        // GB, and B001 adds its few real bytes.
        for (const char* name : {"A002", "A003", "A004", "A005"})
            camera_card(day / "CAM_A" / name, {{std::string(name) + "C001.mxf", 1000000000}});
        // Its one entry has no size, so unlike the other cards this one needs real files: 700
        // bytes of clip, 300 of hidden companion, and the manifest itself.
        test::write_file(day / "CAM_A/B001/B001.mhl", b001_manifest);
        test::write_file(day / "CAM_A/B001/B001C001.mxf", std::string(700, 'v'));
        test::write_file(day / "CAM_A/B001/._B001C001.mxf", std::string(300, 'h'));
        // A manifest beside its card, named after it.
        fs::create_directories(day / "CAM_B/C001");
        // Here the paths inside the manifest start with the card's folder name, because they are
        // relative to CAM_B where the manifest lies. As a loose file it also counts as metadata,
        // hence the fixed length of 1000 bytes.
        test::write_file(day / "CAM_B/C001_offload.mhl", padded(mhl_v1({{"C001/C001C001.mxf", 1000000000}}), 1000));
        // Has the .mhl extension but a hidden name. It must neither make a second card nor turn up
        // among the metadata files.
        test::write_file(day / "CAM_B/._C001_offload.mhl", "apple double");

        // The card is S001, the folder that holds ascmhl, and not the ascmhl folder. The two
        // entries declare 500,000,000 bytes, and both are sound files, which makes this a sound
        // roll.
        test::write_file(day / "SOUND_ROLLS/S001/ascmhl/0001_S001_2026-05-12_120000Z.mhl",
                         asc_mhl({{"S001_001.wav", 300000000}, {"S001_002.bwf", 200000000}}));

        test::write_file(day / "SOUND/day01_001.wav", std::string(2000, 's'));
        // The upper-case extension checks that kinds are matched without regard to case. The two
        // loose recordings add up to 5000 bytes.
        test::write_file(day / "SOUND/day01_002.WAV", std::string(3000, 's'));
        test::write_file(day / "LUT/show.cube", std::string(1234, 'l'));
        test::write_file(day / "CDL/A001C001.cdl", std::string(999, 'c'));
        test::write_file(day / "meta/day01.ale", std::string(2000, 'a'));
        test::write_file(day / "readme.pdf", std::string(500, 'p'));
        // This file and the report in the hidden folder below must not show in any group, not even
        // the ignored one, although a .pdf would otherwise be metadata.
        test::write_file(day / ".DS_Store", "x");
        test::write_file(day / ".hidden/report.pdf", "x");
        // Starts the ignored files: 4000 + 1000 + 500 + 10 = 5510 bytes in four folders, which the
        // summary shows as 5.5 KB.
        test::write_file(day / "old_dailies/A001C001.mov", std::string(4000, 'o'));
        test::write_file(day / "stills/frame.jpg", std::string(1000, 'j'));
        test::write_file(day / "AVID/bin.avb", std::string(500, 'b'));
        test::write_file(day / "zz/x.bin", std::string(10, 'z'));
        // If the walk followed this link, frame.jpg would be listed a second time under
        // stills_link.
        fs::create_directory_symlink(day / "stills", day / "stills_link");
        // Points at nothing. Its .wav name alone must not be enough to put it in the sound group.
        fs::create_symlink(day / "missing.wav", day / "SOUND/broken.wav");
    }
};

TEST_F(ScanDay, FindsCardsAndGroupsLooseFiles) {
    const DayScan s = scan_day(day);
    EXPECT_EQ(s.root, day.string());

    std::vector<std::string> names, paths;
    for (const auto& c : s.cards) {
        names.push_back(c.name);
        paths.push_back(c.path);
    }
    // This order fixes the indexes used below: 0 is A001, 5 is B001 and 7 is S001.
    EXPECT_THAT(names, ElementsAre("A001", "A002", "A003", "A004", "A005", "B001", "C001", "S001"));
    EXPECT_THAT(paths, ElementsAre("CAM_A/A001", "CAM_A/A002", "CAM_A/A003", "CAM_A/A004", "CAM_A/A005", "CAM_A/B001",
                                   "CAM_B/C001", "SOUND_ROLLS/S001"));

    const CardFound& a001 = s.cards[0];
    // Counts the two entries of the manifest. The unlisted notes.txt adds neither to the files nor
    // to the bytes.
    EXPECT_EQ(a001.files, 2u);
    EXPECT_EQ(a001.bytes, 2000000000u);
    EXPECT_EQ(a001.manifest, "mhl1");
    EXPECT_FALSE(a001.sound);
    // No sizes in the manifest: what the card occupies, hidden files and the manifest included.
    EXPECT_EQ(s.cards[5].bytes, 700u + 300u + b001_manifest.size());
    const CardFound& s001 = s.cards[7];
    EXPECT_EQ(s001.manifest, "ascmhl");
    EXPECT_TRUE(s001.sound);
    EXPECT_EQ(s001.bytes, 500000000u);
    EXPECT_EQ(s.camera_cards().size(), 7u);
    ASSERT_EQ(s.sound_cards().size(), 1u);
    EXPECT_EQ(s.sound_cards()[0].name, "S001");

    std::vector<std::string> kinds;
    for (const auto& g : s.groups) kinds.push_back(g.kind);
    // The groups stand in the order a walk first meets their kinds when it takes the files of the
    // root before its folders, and folders by byte value: readme.pdf, then AVID, CDL, LUT and
    // SOUND.
    EXPECT_THAT(kinds, ElementsAre("metadata", "ignored", "cdl", "lut", "sound"));
    EXPECT_THAT(s.group("metadata").files, ElementsAre("readme.pdf", "CAM_B/C001_offload.mhl", "meta/day01.ale"));
    // Sizes run parallel to files: position 1 is the padded manifest with its 1000 bytes.
    EXPECT_THAT(s.group("metadata").sizes, ElementsAre(500, 1000, 2000));
    EXPECT_EQ(s.group("metadata").bytes, 3500u);
    // Each file's time is read with its size.
    const fs::path pdf = day / "readme.pdf";
    // The time is set after the first scan was taken, so s still holds the old one and the folder
    // has to be scanned again.
    fs::last_write_time(pdf,
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
    const Group metadata = scan_day(day).group("metadata");
    // Must hold before modified[0] is read, as that index is meant to belong to files[0],
    // readme.pdf.
    ASSERT_EQ(metadata.modified.size(), metadata.files.size());
    EXPECT_EQ(metadata.modified[0], base::SysTime(std::chrono::seconds(1700000000)));
    EXPECT_THAT(s.group("sound").files, ElementsAre("SOUND/day01_001.wav", "SOUND/day01_002.WAV"));
    EXPECT_THAT(s.group("ignored").files,
                ElementsAre("AVID/bin.avb", "old_dailies/A001C001.mov", "stills/frame.jpg", "zz/x.bin"));
    // Asking for a kind that did not occur gives an empty group carrying the requested name, so
    // callers need no check beforehand.
    const Group none = s.group("nothing");
    EXPECT_EQ(none.kind, "nothing");
    EXPECT_EQ(none.count(), 0u);

    // Sorted by byte value across all groups, so upper-case folders come before meta and
    // readme.pdf. The stray manifest is metadata but not a material, and ignored files are left
    // out as well.
    EXPECT_THAT(s.materials(), ElementsAre("CDL/A001C001.cdl", "LUT/show.cube", "SOUND/day01_001.wav",
                                           "SOUND/day01_002.WAV", "meta/day01.ale", "readme.pdf"));
    EXPECT_EQ(s.materials_bytes(), 999u + 1234 + 2000 + 3000 + 2000 + 500);
    EXPECT_EQ(s.cards_bytes(), 7000000000u + s.cards[5].bytes);
    // Cards with the sound roll, every group but the ignored one (the stray manifest included).
    EXPECT_EQ(s.total_bytes(), s.cards_bytes() + 500000000u + 3500 + 999 + 1234 + 5000);
    EXPECT_TRUE(s.has_sound());
}

TEST_F(ScanDay, SummaryLines) {
    // Six card names are printed and the seventh, C001, becomes "+1". Of the four ignored folders
    // three are named and zz is dropped without a mark, while its file still counts in the 4.
    EXPECT_THAT(describe(scan_day(day)),
                ElementsAre("  Cards        7 · 7.0 GB   A001, A002, A003, A004, A005, B001 +1",
                            "  Sound        1 roll(s) · 500.0 MB   verified against MHL", "  LUTs         1 · 1.2 KB",
                            "  CDLs         1 · 999 B", "  Metadata     3 · 3.5 KB",
                            "  Ignored      4 · 5.5 KB   AVID, old_dailies, stills"));
}

TEST_F(ScanDay, PlainForm) {
    const base::Json plain = scan_day(day).as_dict();
    std::vector<std::string> keys;
    // Items come in the order they are stored, so ElementsAre also pins the order of the keys and
    // not just their presence.
    for (const auto& [key, value] : plain.items()) keys.push_back(key);
    EXPECT_THAT(keys,
                ElementsAre("root", "cards", "cards_bytes", "total_bytes", "groups", "materials", "materials_bytes"));
    // Comparing the dumped text checks key order and number formatting together with the values.
    EXPECT_EQ(
        base::dump_json(plain["cards"][0]),
        R"({"name": "A001", "path": "CAM_A/A001", "files": 2, "bytes": 2000000000, "manifest": "mhl1", "sound": false})");
    EXPECT_EQ(base::dump_json(plain["groups"]["lut"]),
              R"({"kind": "lut", "files": ["LUT/show.cube"], "count": 1, "bytes": 1234})");
    // 999 + 1234 + 2000 + 3000 + 2000 + 500, the same sum the fixture test spells out.
    EXPECT_EQ(plain["materials_bytes"], 9733);
    EXPECT_EQ(plain["groups"].size(), 5u);
}

TEST_F(ScanDay, CardsDiscoveredByTheCallerGiveTheSameScan) {
    // Compares the plain forms, so anything as_dict leaves out, such as modification times, is not
    // covered here.
    EXPECT_EQ(scan_day(day, mhl::discover_cards(day)).as_dict(), scan_day(day).as_dict());
    // With a missing folder and an empty card list the scan still reports the root it was asked
    // for.
    EXPECT_EQ(scan_day(dir / "nope", {}).root, (dir / "nope").string());
}

TEST_F(ScanDay, ScanningACardItself) {
    const DayScan s = scan_day(day / "CAM_A/A001");
    ASSERT_EQ(s.cards.size(), 1u);
    // Card paths are relative to the scanned root, so a root that is itself a card gets "."
    // instead of an empty path.
    EXPECT_EQ(s.cards[0].path, ".");
    EXPECT_THAT(s.groups, IsEmpty());  // notes.txt belongs to the card
}

TEST(Scan, FolderThatIsNotThere) {
    test::TempDir dir;
    // Two ways of not being a folder: a path that does not exist and a path that is a regular
    // file. Both must give an empty scan and not an exception.
    for (const fs::path& path : {dir / "nope", test::write_file(dir / "file.txt", "x")}) {
        SCOPED_TRACE(path.string());
        const DayScan s = scan_day(path);
        EXPECT_EQ(s.root, path.string());
        EXPECT_THAT(s.cards, IsEmpty());
        EXPECT_THAT(s.groups, IsEmpty());
        EXPECT_FALSE(s.has_sound());
        EXPECT_EQ(s.total_bytes(), 0u);
        // The lines for cards and sound are printed even when there is nothing to count, while the
        // other kinds are simply absent.
        EXPECT_THAT(describe(s), ElementsAre("  Cards        none found — is this the day folder?",
                                             "  Sound        not found — the executive dailies would be silent"));
    }
}

TEST(Scan, RootIsAbsoluteWithHomeExpanded) {
    test::TempDir dir;
    test::write_file(dir / "DAY02/SOUND/a.wav", "abc");
    const char* old = std::getenv("HOME");
    // Copied before HOME is changed, since setenv may invalidate the text getenv returned.
    // Afterwards old serves just to tell whether there was a value.
    const std::string saved = old ? old : "";
    setenv("HOME", dir.path().c_str(), 1);
    // The tilde is replaced by HOME and the trailing slash has to vanish from the root.
    const DayScan s = scan_day("~/DAY02/");
    if (old) setenv("HOME", saved.c_str(), 1);
    EXPECT_EQ(s.root, (dir / "DAY02").string());
    EXPECT_THAT(s.group("sound").files, ElementsAre("SOUND/a.wav"));

    const fs::path here = fs::current_path();
    fs::current_path(dir.path());
    const DayScan relative = scan_day("DAY02/../DAY02");
    // The working directory belongs to the whole process, so it is put back before the
    // expectations, whatever their outcome.
    fs::current_path(here);
    EXPECT_EQ(relative.root, (dir / "DAY02").string());
}

TEST(Scan, SoundLines) {
    test::TempDir dir;
    test::write_file(dir / "loose/SOUND/a.wav", std::string(2000, 'a'));
    test::write_file(dir / "loose/SOUND/b.bwf", std::string(3000, 'b'));
    // A text file beside the recordings does not stop a card from being a sound roll. Its 10 bytes
    // count too: 1510 bytes print as 1.5 KB.
    test::write_file(dir / "roll/S001/S001.mhl", mhl_v1({{"S001_01.wav", 1500}, {"notes.txt", 10}}));
    // A card with sound and picture is a camera card.
    camera_card(dir / "mixed/A001", {{"A001C001.wav", 10}, {"A001C001.mov", 1000}});
    struct Row {
        const char* folder;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"loose", {"  Cards        none found — is this the day folder?", "  Sound        2 · 5.0 KB   no MHL"}},
        {"roll",
         {"  Cards        none found — is this the day folder?",
          "  Sound        1 roll(s) · 1.5 KB   verified against MHL"}},
        {"mixed",
         {"  Cards        1 · 1.0 KB   A001", "  Sound        not found — the executive dailies would be silent"}},
    };
    // Each folder is scanned as a day of its own, so the cards of one row cannot leak into
    // another.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder);
        EXPECT_EQ(describe(scan_day(dir / row.folder)), row.lines);
    }
}

TEST(Scan, MergesTheDisksOfOneDay) {
    test::TempDir dir;
    for (const char* disk : {"disk1", "disk2"}) {
        // Both disks hold a card named A001 with different sizes, which makes it visible which of
        // the two the merge kept.
        camera_card(dir / disk / "A001", {{"A001C001.mxf", std::string(disk) == "disk1" ? 100u : 200u}});
        test::write_file(dir / disk / "SOUND/day.wav", std::string(1000, 's'));
    }
    camera_card(dir / "disk2/B001", {{"B001C001.mxf", 50}});
    test::write_file(dir / "disk2/cdl/x.cdl", "cdl");
    const DayScan one = scan_day(dir / "disk1");
    const DayScan two = scan_day(dir / "disk2");

    const DayScan merged = merge_scans({one, two});
    // The joined root is a label for people and no longer a path that could be opened.
    EXPECT_EQ(merged.root, (dir / "disk1").string() + " + " + (dir / "disk2").string());
    ASSERT_EQ(merged.cards.size(), 2u);
    EXPECT_EQ(merged.cards[0].name, "A001");
    EXPECT_EQ(merged.cards[0].bytes, 100u);  // the first disk wins
    EXPECT_EQ(merged.cards[1].name, "B001");
    // Unlike cards, loose files are not matched by name: the same relative path from two disks
    // stays twice, and its bytes count twice, 1000 + 1000.
    EXPECT_THAT(merged.group("sound").files, ElementsAre("SOUND/day.wav", "SOUND/day.wav"));
    EXPECT_EQ(merged.group("sound").bytes, 2000u);
    EXPECT_THAT(merged.materials(), ElementsAre("SOUND/day.wav", "SOUND/day.wav", "cdl/x.cdl"));
    // Two recordings of 1000 bytes and the three bytes of x.cdl.
    EXPECT_EQ(merged.materials_bytes(), 2003u);

    const DayScan single = merge_scans({two});
    // A single scan passes through with its root unchanged, without a " + ".
    EXPECT_EQ(single.root, two.root);
    EXPECT_EQ(single.cards.size(), 2u);
    EXPECT_THAT([] { merge_scans({}); }, ThrowsMessage<base::ValueError>("merge_scans needs at least one scan"));
}

// A folder of the day's own names holds no card, whatever manifest it carries: its report
// would replace the day's materials report. Its files are loose files like any others.
TEST(Scan, AReservedFolderIsNoCard) {
    test::TempDir dir;
    const auto day = dir / "DAY01";
    camera_card(day / "A001", {{"A001C001.mxf", 1000}});
    // Has a manifest named after its folder, just as A001 does, so the folder name alone makes the
    // difference.
    camera_card(day / "_materiales", {{"notes.txt", 10}});
    test::write_file(day / "_materiales/notes.txt", "0123456789");
    test::write_file(day / "_reports/ascmhl/0001.mhl", asc_mhl({{"r.mov", 1}}));
    const auto scan = scan_day(day);
    ASSERT_EQ(scan.cards.size(), 1u);
    EXPECT_EQ(scan.cards[0].name, "A001");
    // The two manifests are grouped as metadata but are not materials, the same distinction as for
    // a stray manifest beside a card.
    EXPECT_THAT(scan.materials(), ElementsAre("_materiales/notes.txt"));
    EXPECT_THAT(scan.group("metadata").files,
                ElementsAre("_materiales/_materiales.mhl", "_materiales/notes.txt", "_reports/ascmhl/0001.mhl"));
}

// A folder with a history of its own that holds cards with theirs: three cards, none of the
// nested cards' clips left out.
TEST(Scan, CardsNestedInAFolderWithItsOwnHistory) {
    test::TempDir dir;
    const auto day = dir / "DAY05";
    test::write_file(day / "Reels/ascmhl/0001_Reels.mhl", asc_mhl({{"Summary.txt", 48}}));
    test::write_file(day / "Reels/Summary.txt", std::string(48, 's'));
    for (const char* card : {"A002R2EC", "A003R2EC"})
        test::write_file(day / "Reels" / card / "ascmhl/0001.mhl",
                         asc_mhl({{std::string("Clips/") + card + "C001.mov", 1000}, {"Sidecar.txt", 10}}));
    const auto scan = scan_day(day);
    std::vector<std::string> names;
    for (const auto& c : scan.cards) names.push_back(c.name);
    // The order is by name and not by path: by path, Reels would come before Reels/A002R2EC.
    EXPECT_THAT(names, ElementsAre("A002R2EC", "A003R2EC", "Reels"));
    EXPECT_EQ(scan.cards[0].path, "Reels/A002R2EC");
    // Each nested card declares 1000 + 10 bytes and the outer folder 48, so 2068 in all, which
    // prints as 2.1 KB.
    EXPECT_EQ(scan.cards_bytes(), 48u + 2 * 1010u);
    EXPECT_THAT(describe(scan)[0], ::testing::StartsWith("  Cards        3 \u00b7 2.1 KB   A002R2EC, A003R2EC, Reels"));
    EXPECT_TRUE(scan.groups.empty()) << "everything belongs to a card";
}

// Loose files that link out of the day are never among what goes up; links that stay in it are.
TEST(Scan, LinksOutOfTheDayAreLeftOut) {
    test::TempDir dir;
    const auto day = dir / "DAY01";
    const auto secret = test::write_file(dir / "etc/passwd", "root:x:0:0:root:/root:/bin/sh");
    test::write_file(day / "LUT/show.cube", "lut");
    fs::create_symlink(secret, day / "notes.txt");
    // Resolved from the LUT folder, the two steps up lead out of DAY01 to the same file that the
    // absolute links name.
    fs::create_symlink("../../etc/passwd", day / "LUT/look.cube");
    fs::create_symlink("show.cube", day / "LUT/same.cube");
    fs::create_symlink(secret, day / "old.mov");  // not a material: left where it is, as any .mov
    camera_card(day / "A001", {{"A001C001.mxf", 1000}});
    fs::create_symlink(secret, day / "A001/A001.txt");  // in a card: the card's entries decide

    const auto scan = scan_day(day);
    // Neither of these appears in a group, even though their extensions would make them a lut and
    // a metadata file.
    EXPECT_THAT(scan.links_outside, ElementsAre("LUT/look.cube", "notes.txt"));
    EXPECT_THAT(scan.materials(), ElementsAre("LUT/same.cube", "LUT/show.cube"));
    // A link inside the day counts with the size of its target: 3 bytes for show.cube and 3 more
    // for same.cube.
    EXPECT_EQ(scan.materials_bytes(), 6u);
    EXPECT_THAT(scan.group("metadata").files, IsEmpty());
    EXPECT_THAT(scan.group("ignored").files, ElementsAre("old.mov"));
    const auto merged = merge_scans({scan, scan});
    // Merging appends the lists as they are, so the same scan given twice reports its links twice.
    EXPECT_THAT(merged.links_outside, ElementsAre("LUT/look.cube", "notes.txt", "LUT/look.cube", "notes.txt"));
}

TEST(Scan, FoldersThatCannotBeListedAreTold) {
    test::TempDir dir;
    const auto day = dir / "DAY01";
    test::write_file(day / "SOUND/001.wav", "w");
    test::write_file(day / "a/b/c/d/locked/002.wav", "w");
    test::open_to_all(dir.path(), day / "a/b/c/d");
    test::open_to_all(dir.path(), day / "SOUND");
    // Without any permission the folder can be seen from its parent but not listed. This must come
    // after the helper has opened the folders above it.
    fs::permissions(day / "a/b/c/d/locked", fs::perms::none);
    // A superuser is not held back by mode bits, so the scan has to run without those privileges.
    // The results come back as text and are checked outside.
    const auto seen = test::without_privileges([&] {
        const auto scan = scan_day(day);
        std::string out;
        for (const auto& f : scan.materials()) out += f + "\n";
        for (const auto& u : scan.unreadable) out += u.message + "\n";
        return out;
    });
    // Given back before the expectation, so that the folder can be listed and deleted again when
    // the test ends.
    fs::permissions(day / "a/b/c/d/locked", fs::perms::owner_all);
    // The readable recording is still reported, and 002.wav inside the locked folder shows up just
    // through the message about that folder.
    EXPECT_EQ(seen, "SOUND/001.wav\ncannot read " + (day / "a/b/c/d/locked").string() + ": Permission denied\n");
}

TEST(Scan, KindsByExtension) {
    struct Row {
        const char* name;
        const char* kind;
    };
    // Only the last extension of the file name decides: x.wav.bak is ignored, and so is dir.wav/x,
    // where the extension belongs to the folder.
    const std::vector<Row> rows = {
        {"a.wav", "sound"},       {"A.WAV", "sound"},       {"x.bwf", "sound"},       {"look.cube", "lut"},
        {"x.3dl", "lut"},         {"x.dat", "lut"},         {"x.ilut", "lut"},        {"x.olut", "lut"},
        {"x.CC", "cdl"},          {"x.ccc", "cdl"},         {"x.cdl", "cdl"},         {"day.ale", "metadata"},
        {"x.csv", "metadata"},    {"x.edl", "metadata"},    {"x.PDF", "metadata"},    {"x.txt", "metadata"},
        {"card.mhl", "metadata"}, {"clip.mov", "ignored"},  {"clip.mxf", "ignored"},  {"still.jpg", "ignored"},
        {"README", "ignored"},    {"x.wav.bak", "ignored"}, {"dir.wav/x", "ignored"}, {"sub/a.b.WAV", "sound"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kind_of(row.name), row.kind);
    }
    // The result is in lower case and includes the dot. A name without a dot gives an empty text.
    EXPECT_EQ(extension("A001.R3D"), ".r3d");
    EXPECT_EQ(extension("archive.tar.gz"), ".gz");
    EXPECT_EQ(extension("noext"), "");
}

TEST(Scan, HumanSizes) {
    struct Row {
        std::uint64_t bytes;
        const char* text;
    };
    // Units are steps of 1000 with one decimal. The unit is chosen before rounding, so 999999
    // stays in KB and prints as 1000.0. 1.25 is exactly halfway and rounds to the even 1.2, while
    // 1.35 is stored slightly above its value and gives 1.4. TB is the largest unit.
    const std::vector<Row> rows = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.0 KB"},
        {999999, "1000.0 KB"},
        {1250, "1.2 KB"},
        {1350, "1.4 KB"},
        {1500000, "1.5 MB"},
        {1000000000, "1.0 GB"},
        {2500000000000, "2.5 TB"},
        {1000000000000000, "1000.0 TB"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(human(row.bytes), row.text);
    }
}

}  // namespace
}  // namespace qz::uploader::scan
