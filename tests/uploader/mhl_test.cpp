/*
 * Checks how MHL v1 files and ASC MHL histories are read, and how cards are found on disk, by
 * writing small trees into temporary directories and comparing what comes back. String builders
 * make one hash block, a second builder wraps the blocks in a document, and a test writes the
 * text, parses it or searches the folder above it, then compares paths, digests, sources and
 * messages. Many tests run over a table of rows, with a new directory per row where leftovers of
 * one row would change the next. Which record wins depends on modification time for v1 files and
 * on file name for ASC generations, so tests of merging fix one or the other explicitly. Error
 * texts are part of what is checked, so a reworded message in the reader has to be matched here.
 */
#include "qz_uploader/mhl.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace qz::uploader::mhl {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

// --- Fixtures as offload tools write them -----------------------------------------------------

// One <hash> block of an MHL v1 file.
std::string v1_hash(const std::string& file, const std::string& size, const std::string& digests) {
    // Values go in without XML escaping, so a test can hand the parser padding, entities,
    // backslashes or an empty size exactly as it wants them read. The digests argument has to be
    // complete elements, not bare values.
    return "  <hash>\n"
           "    <file>" +
           file +
           "</file>\n"
           "    <size>" +
           size +
           "</size>\n"
           "    <creationdate>2024-03-05T09:00:00Z</creationdate>\n"
           "    <lastmodificationdate>2024-03-05T09:01:00Z</lastmodificationdate>\n" +
           digests +
           "    <hashdate>2024-03-05T10:13:00Z</hashdate>\n"
           "  </hash>\n";
}

std::string v1_doc(const std::string& hashes) {
    // This declaration line has to stay byte for byte the one in asc_doc:
    // EntriesThatCannotBeChecked inserts a DOCTYPE behind it by the length of its own copy. The
    // creatorinfo block matters too, as tests cut the document at 300 bytes and expect the cut to
    // fall before its closing tag.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<hashlist version=\"1.1\">\n"
           "  <creatorinfo>\n"
           "    <name>DIT</name>\n"
           "    <username>dit</username>\n"
           "    <hostname>dit-mac.local</hostname>\n"
           "    <tool>Offload 2023.1</tool>\n"
           "    <startdate>2024-03-05T10:12:00Z</startdate>\n"
           "    <finishdate>2024-03-05T10:20:00Z</finishdate>\n"
           "  </creatorinfo>\n" +
           hashes + "</hashlist>\n";
}

// A v1 manifest of plain clips with xxhash64be digests.
std::string v1_clips(const std::vector<std::string>& paths, const std::string& digest = "a1b2c3d4e5f60718") {
    std::string hashes;
    // Size and digest are the same for every path of one call, so when two manifests list the same
    // clip, the digest passed in is what tells a test which of them the surviving entry came from.
    for (const auto& p : paths) hashes += v1_hash(p, "1024", "    <xxhash64be>" + digest + "</xxhash64be>\n");
    return v1_doc(hashes);
}

// The size_attr text is placed directly behind "<path", so it is either empty, for an entry
// without a size, or starts with a space, as in " size=\"2048\"".
std::string asc_hash(const std::string& path, const std::string& size_attr, const std::string& digests) {
    return "    <hash>\n"
           "      <path" +
           size_attr + " lastmodificationdate=\"2024-03-05T09:00:00+01:00\">" + path + "</path>\n" + digests +
           "    </hash>\n";
}

// The roothash carries xxh64 elements of its own outside the hashes element. They belong to no
// file: a document built with asc_doc("") is expected to count as having no entries, which would
// fail if the reader collected digests from anywhere in the tree.
std::string asc_doc(const std::string& hashes) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n"
           "  <creatorinfo>\n"
           "    <creationdate>2024-03-05T10:20:00+01:00</creationdate>\n"
           "    <hostname>dit-mac.local</hostname>\n"
           "    <tool version=\"1.0\">ascmhl.py</tool>\n"
           "  </creatorinfo>\n"
           "  <processinfo>\n"
           "    <process>in-place</process>\n"
           "    <roothash>\n"
           "      <content><xxh64 hashdate=\"2024-03-05T10:20:00+01:00\">1111111111111111</xxh64></content>\n"
           "      <structure><xxh64 hashdate=\"2024-03-05T10:20:00+01:00\">2222222222222222</xxh64></structure>\n"
           "    </roothash>\n"
           "    <ignore><pattern>.DS_Store</pattern><pattern>ascmhl</pattern></ignore>\n"
           "  </processinfo>\n"
           "  <hashes>\n" +
           hashes + "  </hashes>\n</hashlist>\n";
}

// Has a path and digests much like a file's hash block, but describes a folder. It is mixed
// between real entries to show that the reader makes no entry of it.
std::string asc_directory_hash(const std::string& path) {
    return "    <directoryhash>\n"
           "      <path lastmodificationdate=\"2024-03-05T09:00:00+01:00\">" +
           path +
           "</path>\n"
           "      <content><xxh64 action=\"original\">3333333333333333</xxh64></content>\n"
           "      <structure><xxh64 action=\"original\">4444444444444444</xxh64></structure>\n"
           "    </directoryhash>\n";
}

// The generation named here is fixed, whatever folder the text is written into. That does no harm
// in the tests using it, which check that the chain file is taken neither for a generation nor for
// an unlisted file of the card.
std::string asc_chain() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n"
           "  <hashlist sequencenr=\"1\">\n"
           "    <path>0001_A002R2EC_2024-03-05_102000Z.mhl</path>\n"
           "    <c4>c45WP5PmhJ3HtT5GVjPwCvH1Tq9KeLmWKudwy3gsgTx1UnXnwBSP9bN5VxJAvyFM7q4YTsaHU8Sm1axgxNh8oxy2GR</c4>\n"
           "  </hashlist>\n"
           "</ascmhldirectory>\n";
}

// What macOS leaves beside files on non-Apple disks: binary, named "._" and the file's name.
constexpr char APPLE_DOUBLE_BYTES[] = "\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        \x00\x02\xff\xfe<hash>";
// The length is given because the bytes begin with a NUL: built from the bare pointer, the string
// would end there and be empty. One is subtracted to leave out the literal's own terminator.
const std::string APPLE_DOUBLE(APPLE_DOUBLE_BYTES, sizeof APPLE_DOUBLE_BYTES - 1);

// A larger number means an older file. Steps of whole hours keep the order certain even where
// files written one after another would get the same time from a coarse clock.
void set_age(const fs::path& p, int hours_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(hours_ago));
}

// Keeps the order of the entries, since the tests compare that order too: a path stays where it
// was first listed, even when a later manifest replaces its digest.
std::vector<std::string> paths_of(const MHLManifest& m) {
    std::vector<std::string> out;
    for (const auto& e : m.entries) out.push_back(e.rel_path);
    return out;
}

// Keeps the order in which the cards were found, so a comparison with ElementsAre also checks the
// order of the walk.
std::vector<std::string> card_names(const std::vector<MHLManifest>& cards) {
    std::vector<std::string> out;
    for (const auto& c : cards) out.push_back(c.card_name());
    return out;
}

// --- MHL v1 ---------------------------------------------------------------------------------

TEST(Mhl, ReadsV1AsOffloadToolsWriteIt) {
    // Nine hash blocks go in and seven entries come out. The last two blocks give no usable file
    // name, one having no file element and the other only spaces, and are dropped without failing
    // the document.
    test::TempDir dir;
    // Each block bends one thing: digests in capitals, a path with a backslash and padding, digest
    // kinds that are not kept (xxhash and c4), a size with a letter, an empty size, two elements
    // that map to the same digest kind, a size too large for 64 bits, and digests that are empty
    // or blank.
    const std::string hashes =
        v1_hash("A001C001_240305_R1AB.mxf", "1048576",
                "    <xxhash64>00112233AABBCCDD</xxhash64>\n    <md5>900150983CD24FB0D6963F7D28E17F72</md5>\n") +
        v1_hash(" Sound\\A001_01.wav ", " 2048 ", "    <xxhash64be>  a1b2c3d4e5f60718 </xxhash64be>\n") +
        v1_hash("only_xxhash.mov", "10", "    <xxhash>deadbeef</xxhash>\n") +
        v1_hash("only_c4.mov", "12a", "    <c4>c45WP5PmhJ3</c4>\n") +
        v1_hash("replaced.mov", "",
                "    <xxhash64>1111111111111111</xxhash64>\n    <xxhash64be>2222222222222222</xxhash64be>\n") +
        v1_hash("empty_digest.mov", "99999999999999999999999", "    <md5></md5>\n    <sha1> </sha1>\n") +
        v1_hash("sums.mov", "5",
                "    <sha1>A9993E364706816ABA3E25717850C26C9CD0D89D</sha1>\n    <sha256>ba78</sha256>\n    "
                "<xxhash3>78af5f94892f3950</xxhash3>\n") +
        "  <hash><size>5</size><md5>00</md5></hash>\n"
        "  <hash><file>   </file><md5>00</md5></hash>\n";
    const auto file = test::write_file(dir / "A001/A001.mhl", v1_doc(hashes));

    const auto m = parse_mhl_v1(file);
    EXPECT_EQ(m.root, dir / "A001");
    EXPECT_EQ(m.source, file);
    EXPECT_EQ(m.fmt, "mhl1");
    EXPECT_THAT(m.sources, ElementsAre(file));
    EXPECT_EQ(m.card_name(), "A001");
    ASSERT_EQ(m.entries.size(), 7u);

    // The preferred member holds just the expected digest kind; its value is looked up in the
    // row's own hashes. The default for fault lets rows without one leave it out.
    struct Row {
        std::string rel_path;
        std::optional<std::uint64_t> size;
        std::map<std::string, std::string> hashes;
        std::optional<std::string> preferred;
        std::optional<EntryFault> fault = std::nullopt;
    };
    // The order has to match the blocks above, as rows and entries are compared by index. An empty
    // size and a bad size both read as no size, but only the bad one is a fault: replaced.mov has
    // none, while "12a" and the 23-digit number give size_not_bytes.
    const std::vector<Row> rows = {
        {"A001C001_240305_R1AB.mxf",
         1048576,
         {{"md5", "900150983cd24fb0d6963f7d28e17f72"}, {"xxh64", "00112233aabbccdd"}},
         "xxh64"},
        {"Sound/A001_01.wav", 2048, {{"xxh64", "a1b2c3d4e5f60718"}}, "xxh64"},
        {"only_xxhash.mov", 10, {}, std::nullopt},
        {"only_c4.mov", std::nullopt, {}, std::nullopt, EntryFault::size_not_bytes},
        {"replaced.mov", std::nullopt, {{"xxh64", "2222222222222222"}}, "xxh64"},
        {"empty_digest.mov", std::nullopt, {}, std::nullopt, EntryFault::size_not_bytes},
        {"sums.mov",
         5,
         {{"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"}, {"sha256", "ba78"}, {"xxh3", "78af5f94892f3950"}},
         "xxh3"},
    };
    // Indexing the entries with the row number is in range only because the ASSERT_EQ on the count
    // above has already stopped the test if the two differ.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const auto& e = m.entries[i];
        SCOPED_TRACE(row.rel_path);
        EXPECT_EQ(e.rel_path, row.rel_path);
        EXPECT_EQ(e.size, row.size);
        EXPECT_EQ(e.hashes, row.hashes);
        EXPECT_EQ(e.fault(), row.fault) << "a size that is no number of bytes cannot be held to";
        const auto pref = e.preferred_hash();
        // The pair is reduced to its key so that an entry without any kept digest compares as
        // nullopt instead of being dereferenced.
        EXPECT_EQ(pref ? std::optional<std::string>(pref->first) : std::nullopt, row.preferred);
        if (pref) {
            EXPECT_EQ(pref->second, row.hashes.at(pref->first));
        }
    }
    // Entries without a usable size add nothing. The four sizes that could be read make 1048576 +
    // 2048 + 10 + 5 = 1050639 bytes.
    EXPECT_EQ(m.total_bytes(), 1048576u + 2048u + 10u + 5u);
}

TEST(Mhl, PreferenceOrder) {
    // One entry is changed step by step so that the expected winner moves: sha256 beats sha1 and
    // md5, xxh128 beats sha256, and xxh3 beats xxh128.
    MHLEntry e{"a", std::nullopt, {{"md5", "1"}, {"sha1", "2"}, {"sha256", "3"}}};
    EXPECT_EQ(e.preferred_hash()->first, "sha256");
    e.hashes["xxh128"] = "4";
    EXPECT_EQ(e.preferred_hash()->first, "xxh128");
    e.hashes["xxh3"] = "5";
    EXPECT_EQ(e.preferred_hash()->first, "xxh3");
    // Taking the three strongest kinds away again leaves md5 and sha1, which settles the lower end
    // of the order: sha1 is preferred to md5.
    e.hashes.erase("xxh3");
    e.hashes.erase("xxh128");
    e.hashes.erase("sha256");
    EXPECT_EQ(e.preferred_hash()->first, "sha1");
}

TEST(Mhl, NamespacedElementNames) {
    test::TempDir dir;
    // Element names are matched by what follows the last colon and without regard to case, so
    // "m:XXHash64BE" is read as xxhash64be and "x:y:MD5" as md5. The prefix itself plays no part.
    const auto file = test::write_file(dir / "A001/A001.mhl",
                                       "<?xml version=\"1.0\"?>\n"
                                       "<m:hashlist xmlns:m=\"urn:x\" version=\"1.1\">\n"
                                       "  <m:hash><m:file>clip.mxf</m:file><m:size>7</m:size>"
                                       "<m:XXHash64BE>abcd</m:XXHash64BE><x:y:MD5>ef01</x:y:MD5></m:hash>\n"
                                       "</m:hashlist>\n");
    const auto m = parse_mhl_v1(file);
    ASSERT_EQ(m.entries.size(), 1u);
    EXPECT_EQ(m.entries[0].rel_path, "clip.mxf");
    EXPECT_EQ(m.entries[0].size, 7u);
    EXPECT_EQ(m.entries[0].hashes, (std::map<std::string, std::string>{{"md5", "ef01"}, {"xxh64", "abcd"}}));
}

// Some v1 files write paths starting with the card's own folder. The prefix is dropped only when
// the path as written is not found under the card and the shortened one is: with just clip.mxf on
// the card, "A001/clip.mxf" becomes "clip.mxf", but if A001/A001/clip.mxf exists as well, the
// written path stands.
TEST(Mhl, PathsWrittenRelativeToTheCardsParent) {
    struct Row {
        const char* name;
        std::vector<std::string> files;  // under the card A001
        std::string written;
        std::string kept;
    };
    const std::vector<Row> rows = {
        {"only the short path exists", {"clip.mxf"}, "A001/clip.mxf", "clip.mxf"},
        {"the card holds a folder of its own name", {"clip.mxf", "A001/clip.mxf"}, "A001/clip.mxf", "A001/clip.mxf"},
        {"neither exists", {"other.mxf"}, "A001/clip.mxf", "A001/clip.mxf"},
        {"another first component", {"clip.mxf"}, "A002/clip.mxf", "A002/clip.mxf"},
        {"the name without a slash", {"clip.mxf"}, "A001clip.mxf", "A001clip.mxf"},
        {"the short path would leave the card", {"x"}, "A001/../secret", "A001/../secret"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        for (const auto& f : row.files) test::write_file(dir / "A001" / f, "x");
        // This file lies beside the card on purpose. Shortening "A001/../secret" would give
        // "../secret", which does exist from the card's folder, so the last row shows that
        // existing is not enough and the short path must also stay inside.
        test::write_file(dir / "secret", "x");
        // The manifest has to lie directly in A001, because the folder holding it becomes the root
        // against which both spellings of the path are tried.
        const auto file = test::write_file(dir / "A001/A001_offload.mhl", v1_clips({row.written}));
        EXPECT_THAT(paths_of(parse_mhl_v1(file)), ElementsAre(row.kept));
    }
}

TEST(Mhl, BadV1FilesFailNamingTheFile) {
    test::TempDir dir;
    std::string deep = "<hashlist version=\"1.1\">";
    // The nesting is far beyond the limit of 256 named in the expected message. A reader that
    // followed it down by recursion could run out of stack, so the depth has to be refused while
    // reading.
    for (int i = 0; i < 100000; ++i) deep += "<hash>";
    for (int i = 0; i < 100000; ++i) deep += "</hash>";
    deep += "</hashlist>";
    struct Row {
        const char* name;
        std::string content;
        const char* reason;
    };
    // Cutting at 300 bytes ends the document inside creatorinfo, before any hash block. The table
    // pins down that empty, binary and plain text input all give the same kind of message as a
    // truncated file.
    const std::vector<Row> rows = {
        {"truncated", v1_clips({"a.mxf"}).substr(0, 300), "malformed XML"},
        {"empty", "", "malformed XML"},
        {"binary junk", APPLE_DOUBLE, "malformed XML"},
        {"not XML", "file,size\nclip.mxf,10\n", "malformed XML"},
        {"nested 100,000 deep", deep, "invalid XML: nested deeper than 256 elements"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row overwrites the same file, so the path in the expected message stays the same
        // and only the reason behind it changes.
        const auto file = test::write_file(dir / "A001.mhl", row.content);
        const std::string message = error_of([&] { parse_mhl_v1(file); });
        EXPECT_THAT(message, HasSubstr(file.string() + ": " + row.reason));
    }
    const std::string gone = error_of([&] { parse_mhl_v1(dir / "gone.mhl"); });
    // A file that cannot be opened is reported with the system's reason and not as bad XML. The
    // whole message is compared here, not a part of it.
    EXPECT_EQ(gone, "cannot read " + (dir / "gone.mhl").string() + ": No such file or directory");
}

// --- ASC MHL --------------------------------------------------------------------------------

TEST(Mhl, ReadsAscGenerationsInNameOrder) {
    // Two generations of one history are laid over each other. Clips/A002C006.mov is in both: it
    // keeps its first place in the list, but size 2048 and the new xxh64 come from generation
    // 0002, which also adds the xxh128. A002C007.mov is new there and therefore comes last.
    test::TempDir dir;
    const auto card = dir / "A002R2EC";
    const auto asc = card / "ascmhl";
    // Written second on disk but first by name: name order is generation order.
    test::write_file(
        asc / "0002_A002R2EC_2024-03-06_090000Z.mhl",
        asc_doc(asc_hash("Clips/A002C006.mov", " size=\"2048\"",
                         "      <xxh128 action=\"verified\">06B05AB6733A618578AF5F94892F3950</xxh128>\n"
                         "      <xxh64 action=\"verified\">0ea03b369a463d9d</xxh64>\n") +
                asc_hash("Clips/A002C007.mov", "", "      <md5>900150983cd24fb0d6963f7d28e17f72</md5>\n")));
    // Besides the clip, this older generation holds what must not become an entry (a directory
    // hash and a block with an empty path), a backslash path, and a size "12x" that has to be read
    // as no size.
    test::write_file(asc / "0001_A002R2EC_2024-03-05_102000Z.mhl",
                     asc_doc(asc_hash("Clips/A002C006.mov", " size=\"1024\"",
                                      "      <xxh64 action=\"original\">FFFFFFFFFFFFFFFF</xxh64>\n"
                                      "      <c4>c45WP5PmhJ3</c4>\n") +
                             asc_directory_hash("Clips") +
                             asc_hash("Sidecar\\A002C006.xml", " size=\"12x\"", "      <sha1>ab</sha1>\n") +
                             asc_hash("", " size=\"3\"", "      <md5>00</md5>\n")));
    test::write_file(asc / "ascmhl_chain.xml", asc_chain());
    // If the reader took this for a generation, the binary bytes would fail the whole history, so
    // a correct result also shows that names beginning with "._" are skipped.
    test::write_file(asc / "._0001_A002R2EC_2024-03-05_102000Z.mhl", APPLE_DOUBLE);

    const auto m = parse_ascmhl_dir(asc);
    EXPECT_EQ(m.root, card);
    // For an ASC history, source and sources name the ascmhl folder and not the single generation
    // files. It is manifest_files that turns the folder into the files to upload.
    EXPECT_EQ(m.source, asc);
    EXPECT_EQ(m.fmt, "ascmhl");
    EXPECT_THAT(m.sources, ElementsAre(asc));
    EXPECT_EQ(m.card_name(), "A002R2EC");
    EXPECT_THAT(paths_of(m), ElementsAre("Clips/A002C006.mov", "Sidecar/A002C006.xml", "Clips/A002C007.mov"));
    EXPECT_EQ(m.entries[0].size, 2048u);
    EXPECT_EQ(m.entries[0].hashes, (std::map<std::string, std::string>{{"xxh128", "06b05ab6733a618578af5f94892f3950"},
                                                                       {"xxh64", "0ea03b369a463d9d"}}));
    // No size here comes from the unreadable "12x"; the next one is missing because its path
    // element carries no size attribute at all.
    EXPECT_EQ(m.entries[1].size, std::nullopt);
    EXPECT_EQ(m.entries[2].size, std::nullopt);
    EXPECT_EQ(m.entries[2].preferred_hash()->first, "md5");

    // The companion is not read, but it goes up with the card; the chain file does not.
    EXPECT_THAT(
        manifest_files(m),
        ElementsAre(
            Pair(asc / "._0001_A002R2EC_2024-03-05_102000Z.mhl", "ascmhl/._0001_A002R2EC_2024-03-05_102000Z.mhl"),
            Pair(asc / "0001_A002R2EC_2024-03-05_102000Z.mhl", "ascmhl/0001_A002R2EC_2024-03-05_102000Z.mhl"),
            Pair(asc / "0002_A002R2EC_2024-03-06_090000Z.mhl", "ascmhl/0002_A002R2EC_2024-03-06_090000Z.mhl")));
}

TEST(Mhl, AscSizeKeptWhenALaterGenerationGivesNone) {
    test::TempDir dir;
    const auto asc = dir / "card/ascmhl";
    // The ending in capitals is deliberate: both spellings of .mhl count as generations. Across
    // the two files the digests add up to md5 and xxh64, and a missing size in the later one does
    // not erase the 10 read before.
    test::write_file(asc / "0001.MHL", asc_doc(asc_hash("a.mov", " size=\"10\"", "<xxh64>01</xxh64>")));
    test::write_file(asc / "0002.mhl", asc_doc(asc_hash("a.mov", "", "<md5>02</md5>")));
    const auto m = parse_ascmhl_dir(asc);
    ASSERT_EQ(m.entries.size(), 1u);
    EXPECT_EQ(m.entries[0].size, 10u);
    EXPECT_EQ(m.entries[0].hashes, (std::map<std::string, std::string>{{"md5", "02"}, {"xxh64", "01"}}));
}

// A damaged or empty history is an error when the card is asked for directly, through
// parse_ascmhl_dir or find_manifest, but must not stop a walk over the day. Each row checks both
// sides.
TEST(Mhl, BrokenAscFolders) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> files;  // in ascmhl/
        std::string message;                       // {asc} and {file} filled in
    };
    const std::vector<Row> rows = {
        {"empty", {}, "{asc}: no .mhl manifests"},
        {"only a chain file and a hidden companion",
         {{"ascmhl_chain.xml", asc_chain()}, {"._0001.mhl", APPLE_DOUBLE}},
         "{asc}: no .mhl manifests"},
        {"a truncated generation",
         {{"0001.mhl", asc_doc(asc_hash("a.mov", "", "")).substr(0, 200)}},
         "{asc}/0001.mhl: malformed XML"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const auto asc = dir / "DAY/A003/ascmhl";
        // Made by hand because the first row writes no files, and the case needs a folder that
        // exists and is empty.
        fs::create_directories(asc);
        for (const auto& [name, content] : row.files) test::write_file(asc / name, content);
        // A healthy card in the same day gives the walk something to find, which shows that it
        // carried on after the broken one.
        test::write_file(dir / "DAY/B001/B001.mhl", v1_clips({"b.mov"}));
        std::string expected = row.message;
        // Every message in the table has to contain the placeholder. Without it find would return
        // npos and replace would throw; the 5 is the length of "{asc}".
        expected.replace(expected.find("{asc}"), 5, asc.string());

        EXPECT_THAT(error_of([&] { parse_ascmhl_dir(asc); }), HasSubstr(expected));
        EXPECT_THAT(error_of([&] { find_manifest(dir / "DAY/A003"); }), HasSubstr(expected));
        // Discovery passes the card over, does not enter it, and still finds the others.
        test::write_file(dir / "DAY/A003/sub/sub.mhl", v1_clips({"c.mov"}));
        // The missing "sub" is the point: a folder whose ascmhl history is broken is still taken
        // for a card, so manifests further down are not offered in its place. A broken v1 file is
        // treated differently, see DiscoveryPassesOverUnreadableManifests.
        EXPECT_THAT(card_names(discover_cards(dir / "DAY")), ElementsAre("B001"));
    }
}

// --- Several v1 files and the sibling pattern -----------------------------------------------

TEST(Mhl, MergeKeepsTheNewestEntryOfAPath) {
    test::TempDir dir;
    const auto card = dir / "A001";
    // "z_first" is the older one: modification time decides, not the name.
    const auto older = test::write_file(card / "z_first.mhl", v1_clips({"a.mov", "b.mov"}, "1111111111111111"));
    const auto newer = test::write_file(card / "a_recopy.mhl", v1_clips({"b.mov", "c.mov"}, "2222222222222222"));
    const auto broken = test::write_file(card / "m_broken.mhl", "<hashlist><hash>");
    // The ages are set after the writes, because writing a file moves its time to now and would
    // undo them.
    set_age(older, 3);
    set_age(broken, 2);
    set_age(newer, 1);

    // The files are passed in neither age nor name order, so the expected order of sources, oldest
    // first, has to come from the merge itself. The broken file gives no entries but keeps its
    // place among the sources, and source is the newest file.
    const auto m = merge_mhl_v1({newer, broken, older});
    EXPECT_EQ(m.root, card);
    EXPECT_EQ(m.source, newer);
    EXPECT_EQ(m.fmt, "mhl1");
    EXPECT_THAT(m.sources, ElementsAre(older, broken, newer));
    EXPECT_THAT(paths_of(m), ElementsAre("a.mov", "b.mov", "c.mov"));
    EXPECT_EQ(m.entries[0].hashes.at("xxh64"), "1111111111111111");
    // Listed in both readable files, b.mov must carry the digest of the one an hour old, while
    // a.mov, known only to the older file, is kept with its own digest.
    EXPECT_EQ(m.entries[1].hashes.at("xxh64"), "2222222222222222");

    // find_manifest merges the card's own files the same way; the unreadable one still goes up.
    const auto found = find_manifest(card);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->entries[1].hashes.at("xxh64"), "2222222222222222");
    EXPECT_THAT(manifest_files(*found),
                ElementsAre(Pair(older, "z_first.mhl"), Pair(broken, "m_broken.mhl"), Pair(newer, "a_recopy.mhl")));
    // With no files there is nothing to take a root from, so an empty list is refused instead of
    // giving an empty manifest.
    EXPECT_THROW(merge_mhl_v1({}), base::ValueError);
}

TEST(Mhl, MergeOfOnlyUnreadableFilesHasNoEntries) {
    test::TempDir dir;
    const auto a = test::write_file(dir / "A001/A001.mhl", "<hashlist>");
    // One file is malformed and the other does not exist. Neither stops the merge, and both remain
    // listed as sources.
    const auto m = merge_mhl_v1({a, dir / "A001/vanished.mhl"});
    EXPECT_THAT(m.entries, IsEmpty());
    EXPECT_EQ(m.sources.size(), 2u);
    // The two ways of searching differ here: find_manifest returns a manifest without entries, so
    // the caller learns that there is one, while discover_cards leaves the folder out.
    EXPECT_THAT(find_manifest(dir / "A001")->entries, IsEmpty());
    EXPECT_THAT(discover_cards(dir.path()), IsEmpty());
}

TEST(Mhl, HiddenCompanionIsNeitherReadNorUploaded) {
    test::TempDir dir;
    const auto card = dir / "A001";
    const auto real = test::write_file(card / "A001.mhl", v1_clips({"clip.mxf"}));
    // A file of this name ends in .mhl and lies in the right folder, so its leading "._" is what
    // has to keep it out.
    test::write_file(card / "._A001.mhl", APPLE_DOUBLE);
    test::write_file(card / "clip.mxf", "x");
    const auto m = find_manifest(card);
    ASSERT_TRUE(m);
    EXPECT_THAT(m->sources, ElementsAre(real));
    // This is the opposite of an ASC history, where the "._" companion is uploaded with its
    // generation. For v1 the upload list holds just the manifests that were taken as sources.
    EXPECT_THAT(manifest_files(*m), ElementsAre(Pair(real, "A001.mhl")));
    const auto cards = discover_cards(dir.path());
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_THAT(cards[0].sources, ElementsAre(real));
}

TEST(Mhl, ManifestBesideItsCard) {
    test::TempDir dir;
    const auto cam = dir / "DAY03/CAM_A";
    // The entries all start with A_0001_1D4D, a folder of that name lies beside the file, and the
    // file name begins with it. Together this makes it the manifest of the subfolder, so the
    // prefix is removed from the paths and the subfolder becomes the root.
    const auto beside = test::write_file(cam / "A_0001_1D4D_2024-03-05.mhl",
                                         v1_clips({"A_0001_1D4D/Clip/A_0001C001.braw", "A_0001_1D4D/A_0001.xml"}));
    fs::create_directories(cam / "A_0001_1D4D/Clip");
    // A manifest inside the covered folder: the walk must not enter it.
    test::write_file(cam / "A_0001_1D4D/inner.mhl", v1_clips({"inner.mov"}));
    // Its entry has no folder in front, so it cannot speak for a subfolder and is handed back in
    // rest for the caller to treat as a manifest of CAM_A.
    const auto loose = test::write_file(cam / "CAM_A_sound.mhl", v1_clips({"sound.wav"}));

    const auto siblings = sibling_manifests(cam);
    ASSERT_EQ(siblings.cards.size(), 1u);
    EXPECT_THAT(siblings.rest, ElementsAre(loose));
    const auto& card = siblings.cards[0];
    EXPECT_EQ(card.root, cam / "A_0001_1D4D");
    EXPECT_EQ(card.card_name(), "A_0001_1D4D");
    EXPECT_EQ(card.source, beside);
    EXPECT_THAT(card.sources, ElementsAre(beside));
    EXPECT_THAT(paths_of(card), ElementsAre("Clip/A_0001C001.braw", "A_0001.xml"));
    // The name for upload is the bare file name, although the file lies one level above the card's
    // root; a path relative to the root would begin with "..".
    EXPECT_THAT(manifest_files(card), ElementsAre(Pair(beside, "A_0001_1D4D_2024-03-05.mhl")));

    // The loose manifest is a card of CAM_A itself; CAM_A's subfolders are then not entered.
    const auto cards = discover_cards(dir / "DAY03");
    // Both cards come out of one folder: the subfolder covered by the manifest beside it first,
    // then CAM_A through its loose manifest. The clip list of inner.mhl must not turn up in
    // either.
    EXPECT_THAT(card_names(cards), ElementsAre("A_0001_1D4D", "CAM_A"));
    EXPECT_EQ(paths_of(cards[0]), paths_of(card));
    EXPECT_THAT(paths_of(cards[1]), ElementsAre("sound.wav"));

    // The card folder on its own finds the manifest beside it (its own inner.mhl aside).
    fs::remove(cam / "A_0001_1D4D/inner.mhl");
    const auto found = find_manifest(cam / "A_0001_1D4D");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->root, cam / "A_0001_1D4D");
    EXPECT_EQ(found->source, beside);
    EXPECT_EQ(paths_of(*found), paths_of(card));
}

// A manifest covers a neighbouring folder when its entries share one first component, the file
// name begins with that component and the folder exists. The rows break one condition at a time,
// including paths that are absolute or lead upwards.
TEST(Mhl, WhatTheSiblingPatternCovers) {
    struct Row {
        const char* name;
        std::string file;
        std::vector<std::string> entries;
        bool covers;
    };
    const std::vector<Row> rows = {
        {"named after the folder", "A001_copy.mhl", {"A001/a.mov", "A001/b/c.mov"}, true},
        {"two first components", "A001.mhl", {"A001/a.mov", "A002/b.mov"}, false},
        {"an entry without a folder", "A001.mhl", {"A001/a.mov", "b.mov"}, false},
        {"file not named after it", "day.mhl", {"A001/a.mov"}, false},
        {"no such subfolder", "B001.mhl", {"B001/a.mov"}, false},
        {"absolute paths", "A001.mhl", {"/A001/a.mov"}, false},
        {"parent folder", "A001.mhl", {"../a.mov"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        // A001 is the one folder made, so the B001 row fails just because its folder is missing,
        // although name and entries agree.
        fs::create_directories(dir / "A001");
        const auto file = test::write_file(dir / row.file, v1_clips(row.entries));
        const auto s = sibling_manifests(dir.path());
        // A readable manifest lands in exactly one of the two lists, so a file that covers nothing
        // is still there for the caller.
        EXPECT_EQ(s.cards.size(), row.covers ? 1u : 0u);
        EXPECT_EQ(s.rest.size(), row.covers ? 0u : 1u);
    }
}

TEST(Mhl, TwoFilesBesideOneCard) {
    test::TempDir dir;
    fs::create_directories(dir / "A001");
    const auto a = test::write_file(dir / "A001_1.mhl", v1_clips({"A001/a.mov"}, "1111111111111111"));
    const auto b = test::write_file(dir / "A001_2.mhl", v1_clips({"A001/a.mov", "A001/b.mov"}, "2222222222222222"));
    // This one cannot be read, so it appears neither among the cards nor in rest.
    test::write_file(dir / "A001_3.mhl", "<truncated");
    set_age(a, 1);  // the newer one, although first by name
    set_age(b, 2);

    const auto s = sibling_manifests(dir.path());
    // At this stage two manifests for one folder give two cards of the same name. Joining them is
    // left to find_manifest, checked below.
    EXPECT_THAT(card_names(s.cards), ElementsAre("A001", "A001"));
    EXPECT_THAT(s.rest, IsEmpty());

    const auto m = find_manifest(dir / "A001");
    ASSERT_TRUE(m);
    // The sources come out as a, b with b as the source, although a is the newer file. Age still
    // decides the content: a.mov is in both files and keeps the digest written by a.
    EXPECT_EQ(m->source, b);
    EXPECT_THAT(m->sources, ElementsAre(a, b));
    EXPECT_THAT(paths_of(*m), ElementsAre("a.mov", "b.mov"));
    EXPECT_EQ(m->entries[0].hashes.at("xxh64"), "1111111111111111");
    EXPECT_THAT(manifest_files(*m), ElementsAre(Pair(a, "A001_1.mhl"), Pair(b, "A001_2.mhl")));
}

TEST(Mhl, CardReachedThroughALink) {
    test::TempDir dir;
    fs::create_directories(dir / "real/A001");
    const auto beside = test::write_file(dir / "real/A001.mhl", v1_clips({"A001/clip.mov"}));
    fs::create_directories(dir / "links");
    // The manifest lies beside the real folder and not beside the link. Finding it requires
    // following the link to its target and looking there, yet the root stays the path that was
    // asked for, so the caller's paths keep their form.
    fs::create_directory_symlink(dir / "real/A001", dir / "links/A001");
    const auto m = find_manifest(dir / "links/A001");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->root, dir / "links/A001");
    EXPECT_EQ(m->source, beside);
    EXPECT_THAT(paths_of(*m), ElementsAre("clip.mov"));
}

TEST(Mhl, CardsWithoutManifest) {
    test::TempDir dir;
    fs::create_directories(dir / "A001");
    test::write_file(dir / "A001/clip.mov", "x");
    // The manifest beside A001 is about B001 and must not be used for its neighbour.
    test::write_file(dir / "B001.mhl", v1_clips({"B001/x.mov"}));
    EXPECT_FALSE(find_manifest(dir / "A001"));
    EXPECT_FALSE(find_manifest(dir / "missing"));
    // The root directory has no parent to look beside and no name to compare. It has to give an
    // empty result, as the missing folder above does, and not an error.
    EXPECT_FALSE(find_manifest("/"));
}

// --- Discovery ------------------------------------------------------------------------------

TEST(Mhl, DiscoveryWalk) {
    // One tree holds the cases a walk has to tell apart: cards found from inside and from beside,
    // cards within cards, hidden folders, a history without entries, the depth limit and a linked
    // folder. What the comments mark as not entered must be absent from the expected names.
    test::TempDir dir;
    const auto day = dir / "DAY03";
    // Cards of every kind, named so that byte order differs from creation order.
    test::write_file(day / "b_cam/B001/ascmhl/0001_B001.mhl",
                     asc_doc(asc_hash("b.mov", " size=\"1\"", "<xxh64>01</xxh64>")));
    // N001 has a v1 manifest below a card with an ASC history, and is not reported. A nested
    // folder with an ascmhl history of its own is, see CardsNestedInAFolderWithItsOwnHistory.
    test::write_file(day / "b_cam/B001/nested/N001/N001.mhl", v1_clips({"n.mov"}));
    test::write_file(day / "A_cam/A001/A001.mhl", v1_clips({"a.mov"}));
    test::write_file(day / "A_cam/A002.mhl", v1_clips({"A002/a.mov"}));
    fs::create_directories(day / "A_cam/A002");
    test::write_file(day / "A_cam/A002/A002.mhl", v1_clips({"inner.mov"}));  // not entered
    test::write_file(day / "Sound/DAY03_sound.mhl", v1_clips({"S01.wav"}));
    test::write_file(day / "Sound/Backup/Backup.mhl", v1_clips({"S01.wav"}));  // not entered
    test::write_file(day / ".Trashes/T001/T001.mhl", v1_clips({"t.mov"}));
    test::write_file(dir / "other/ascmhl/X/X.mhl", v1_clips({"x.mov"}));
    test::write_file(day / "empty/E001/ascmhl/0001.mhl", asc_doc(""));  // a card without entries
    // E001 yields no card for want of entries, but its history is readable, so the folder still
    // counts as one and the walk does not go on into it.
    test::write_file(day / "empty/E001/sub/S.mhl", v1_clips({"s.mov"}));
    // Depth: level 3 is examined, level 4 only through a manifest beside it.
    test::write_file(day / "l1/l2/l3/L3.mhl", v1_clips({"l3.mov"}));
    test::write_file(day / "l1/l2/m3/m4/M4.mhl", v1_clips({"m4.mov"}));
    test::write_file(day / "l1/l2/k3/K4.mhl", v1_clips({"K4/k4.mov"}));
    fs::create_directories(day / "l1/l2/k3/K4");
    // A link to a card folder is not followed.
    test::write_file(dir / "elsewhere/Z001/Z001.mhl", v1_clips({"z.mov"}));
    fs::create_directory_symlink(dir / "elsewhere/Z001", day / "Z001");

    const auto cards = discover_cards(day);
    // Capitals sort before small letters in byte order, so A_cam and Sound come before b_cam and
    // l1. Within A_cam, A002 is known from the manifest beside it before the walk enters A001. K4
    // is at level 4 but its manifest is at level 3, so it counts, while M4 does not.
    EXPECT_THAT(card_names(cards), ElementsAre("A002", "A001", "Sound", "B001", "K4", "l3"));
    EXPECT_EQ(cards[0].root, day / "A_cam/A002");
    EXPECT_EQ(cards[3].fmt, "ascmhl");

    struct Row {
        const char* name;
        fs::path offload;
        int max_depth;
        std::vector<std::string> cards;
    };
    // With depth 1 the folder A_cam is examined, so A002 is found through the manifest lying in
    // it, but A001 at level 2 is not. A path ending in a separator has an empty last component,
    // which must not upset the search or the names.
    const std::vector<Row> rows = {
        {"depth 1: cards beside level-1 folders still count", day, 1, {"A002", "Sound"}},
        {"depth 0 examines the offload folder only", day / "Sound", 0, {"Sound"}},
        {"the offload folder is itself a card", day / "A_cam/A001", 3, {"A001"}},
        {"hidden offload folder", day / ".Trashes", 3, {}},
        {"offload folder named ascmhl", dir / "other/ascmhl", 3, {}},
        {"missing offload folder", dir / "nothing", 3, {}},
        {"trailing separator", fs::path((day / "A_cam").string() + "/"), 3, {"A002", "A001"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(card_names(discover_cards(row.offload, row.max_depth)), row.cards);
    }
}

TEST(Mhl, DiscoveryPassesOverUnreadableManifests) {
    test::TempDir dir;
    // Cut off after the file element, so the reader fails on it. Since an unreadable v1 file makes
    // no card, the search goes on below A001 and finds "sub".
    test::write_file(dir / "A001/A001.mhl", "<hashlist><hash><file>a.mov</file>");
    test::write_file(dir / "A001/sub/S001.mhl", v1_clips({"s.mov"}));
    test::write_file(dir / "B001/._B001.mhl", APPLE_DOUBLE);
    test::write_file(dir / "B001/B001.mhl", v1_clips({"b.mov"}));
    // A manifest beside its folder is judged by its content, and this content is binary. C001
    // therefore gets no card, in spite of the matching name.
    test::write_file(dir / "C001.mhl", APPLE_DOUBLE);
    fs::create_directories(dir / "C001");
    // An unreadable manifest is no card, so the walk goes on below it.
    EXPECT_THAT(card_names(discover_cards(dir.path())), ElementsAre("sub", "B001"));
}

// Discovery passes over what it cannot take, and says what that was.
TEST(Mhl, DiscoveryTellsWhatItPassedOver) {
    test::TempDir dir;
    const auto day = dir / "DAY03";
    test::write_file(day / "A001/A001.mhl", v1_clips({"a.mov"}));
    // The 300 bytes end inside creatorinfo, so the file has the name and place of a manifest but
    // cannot be read. The 200 bytes of the generation below end inside creatorinfo as well.
    const auto cut = test::write_file(day / "CAM_B/B001/B001.mhl", v1_clips({"b.mov"}).substr(0, 300));
    const auto generation =
        test::write_file(day / "C001/ascmhl/0001_C001.mhl", asc_doc(asc_hash("c.mov", "", "")).substr(0, 200));
    fs::create_directories(day / "D001/ascmhl");
    // The day's own names: a card folder of either is left out, wherever its manifest lies.
    test::write_file(day / "_materiales/_materiales.mhl", v1_clips({"notes.txt"}));
    test::write_file(day / "CAM_R/_reports/ascmhl/0001.mhl", asc_doc(asc_hash("r.mov", "", "<md5>01</md5>")));
    // A manifest beside the folder covers it by the usual rule, as the file name begins with
    // _materiales. The reserved name has to be noticed on this route too, not just when the
    // manifest lies inside.
    test::write_file(day / "CAM_S/_materiales_x.mhl", v1_clips({"_materiales/s.mov"}));
    fs::create_directories(day / "CAM_S/_materiales");
    // Below a reserved folder the walk goes on as below any folder that is no card.
    test::write_file(day / "CAM_S/_materiales/S001/S001.mhl", v1_clips({"s.mov"}));

    const auto found = discover(day);
    EXPECT_THAT(card_names(found.cards), ElementsAre("A001", "S001"));
    // The short form returns the same cards as discover and simply leaves out the report of what
    // was passed over.
    EXPECT_THAT(card_names(discover_cards(day)), ElementsAre("A001", "S001"));
    EXPECT_THAT(found.unreadable, IsEmpty());

    // Broken cards are reported in the order of the walk: "C001" sorts before "CAM_B" because '0'
    // comes before 'A'.
    ASSERT_EQ(found.broken.size(), 3u);
    EXPECT_EQ(found.broken[0].folder, day / "C001");
    // For a broken ASC history, manifest is the ascmhl folder and the message names the generation
    // that failed. For a v1 card below, it is the .mhl file itself.
    EXPECT_EQ(found.broken[0].manifest, day / "C001/ascmhl");
    EXPECT_THAT(found.broken[0].message, HasSubstr(generation.string() + ": malformed XML"));
    EXPECT_EQ(found.broken[1].folder, day / "CAM_B/B001");
    EXPECT_EQ(found.broken[1].manifest, cut);
    EXPECT_THAT(found.broken[1].message, HasSubstr(cut.string() + ": malformed XML"));
    EXPECT_EQ(found.broken[2].folder, day / "D001");
    // D001 has an ascmhl folder with nothing in it. That counts as a broken card and not as a
    // folder without a manifest.
    EXPECT_EQ(found.broken[2].message, (day / "D001/ascmhl").string() + ": no .mhl manifests");

    std::vector<std::string> reserved;
    for (const auto& r : found.reserved) reserved.push_back(r.message);
    // Builds the complete expected line, so both the path of the card and the reserved name are
    // compared, not just that something was reported.
    const auto line = [](const fs::path& root, const char* name) {
        return fmt::format("Card {} left out: the name {} is reserved for the day's own files", root.string(), name);
    };
    // The top-level _materiales comes last because the underscore sorts after the capitals of
    // CAM_R and CAM_S.
    EXPECT_THAT(reserved,
                ElementsAre(line(day / "CAM_R/_reports", "_reports"), line(day / "CAM_S/_materiales", "_materiales"),
                            line(day / "_materiales", "_materiales")));
}

TEST(Mhl, AReservedFolderIsNoCardToFindEither) {
    test::TempDir dir;
    const auto folder =
        test::write_file(dir / "DAY03/_materiales/_materiales.mhl", v1_clips({"notes.txt"})).parent_path();
    // Asked for directly, a reserved folder that holds a manifest is an error with a reason, where
    // discovery merely reports it and continues.
    EXPECT_EQ(error_of([&] { find_manifest(folder); }),
              folder.string() + ": the name _materiales is reserved for the day's own files; it is not a card");
    fs::create_directories(dir / "DAY03/_reports");
    // Without a manifest there is nothing to refuse, so the reserved name alone gives an empty
    // result.
    EXPECT_FALSE(find_manifest(dir / "DAY03/_reports"));
}

TEST(Mhl, DiscoveryTellsTheFoldersItCannotRead) {
    test::TempDir dir;
    const auto day = dir / "DAY03";
    test::write_file(day / "A001/A001.mhl", v1_clips({"a.mov"}));
    test::write_file(day / "CAM_B/B001/B001.mhl", v1_clips({"b.mov"}));
    test::open_to_all(dir.path(), day / "A001");
    fs::permissions(day / "CAM_B", fs::perms::none);
    // The superuser reads folders whatever their permission bits say, so the search has to run
    // without that privilege for the lock on CAM_B to have any effect. Its findings are flattened
    // into one string, which is then compared as a whole.
    const auto seen = test::without_privileges([&] {
        const auto found = discover(day);
        std::string out;
        for (const auto& c : found.cards) out += "card " + c.card_name() + "\n";
        for (const auto& u : found.unreadable) out += u.message + "\n";
        return out;
    });
    // Access is given back once the search is over, because an ordinary user cannot empty a folder
    // that has no permissions.
    fs::permissions(day / "CAM_B", fs::perms::owner_all);
    EXPECT_EQ(seen, "card A001\ncannot read " + (day / "CAM_B").string() + ": Permission denied\n");

    // The offload folder itself gone (a pulled disk) or no folder.
    const auto gone = discover(dir / "gone");
    // An offload folder that is missing is told apart from one that is merely empty: it appears in
    // unreadable, with its own path as the folder.
    ASSERT_EQ(gone.unreadable.size(), 1u);
    EXPECT_EQ(gone.unreadable[0].folder, dir / "gone");
    EXPECT_EQ(gone.unreadable[0].message, "cannot read " + (dir / "gone").string() + ": No such file or directory");
    // A path naming a file is reported the same way with the system's own reason, and .at(0) makes
    // the test fail cleanly if nothing was reported.
    EXPECT_EQ(discover(day / "A001/A001.mhl").unreadable.at(0).message,
              "cannot read " + (day / "A001/A001.mhl").string() + ": Not a directory");
    // Through discover_cards the same folder looks empty; a caller that has to know the difference
    // needs discover.
    EXPECT_THAT(discover_cards(dir / "gone"), IsEmpty());
}

// --- Entry paths stay inside the card -------------------------------------------------------

TEST(Mhl, EntryPathsStayInsideTheCard) {
    test::TempDir dir;
    const auto card = dir / "A001";
    test::write_file(card / "clip.mov", "x");
    test::write_file(card / "sub/inner.wav", "x");
    test::write_file(dir / "secret.txt", "x");
    // A folder named like a clip: the name exists under the card, but it is no file to read and
    // has to count as missing.
    fs::create_directories(card / "folder.mov");
    // Three links with different targets: a file outside the card, the card's parent folder, and a
    // clip inside the card. Just the last may be followed, so the decision has to rest on where a
    // link ends.
    fs::create_symlink(dir / "secret.txt", card / "escape.mov");
    fs::create_directory_symlink(dir.path(), card / "up");
    fs::create_symlink(card / "clip.mov", card / "alias.mov");
    struct Row {
        std::string name;
        std::string rel;
        bool found;
    };
    // The written form counts as well as the target. "sub/../clip.mov" and "./clip.mov" would
    // reach a real clip and are refused all the same. The NUL row gives its length of 13 because
    // the literal would otherwise end at "clip.mov", which exists and would be found.
    const std::vector<Row> rows = {
        {"plain", "clip.mov", true},
        {"in a folder", "sub/inner.wav", true},
        {"link inside the card", "alias.mov", true},
        {"parent component", "../secret.txt", false},
        {"parent inside", "sub/../clip.mov", false},
        {"absolute", (dir / "secret.txt").string(), false},
        {"empty component", "sub//inner.wav", false},
        {"dot component", "./clip.mov", false},
        {"empty", "", false},
        {"NUL", std::string("clip.mov\0.txt", 13), false},
        {"link to a file outside", "escape.mov", false},
        {"through a link to a folder outside", "up/secret.txt", false},
        {"a folder", "folder.mov", false},
        {"absent", "nothing.mov", false},
    };
    MHLManifest m(card, card / "A001.mhl", "mhl1");
    std::vector<std::string> expected_missing;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto p = entry_path(card, row.rel);
        EXPECT_EQ(p.has_value(), row.found);
        if (p) {
            // The path is returned as it is under the card, not resolved: for alias.mov it stays
            // the link's own path.
            EXPECT_EQ(*p, card / row.rel);
        }
        // The same rows are collected in a manifest, so that missing_files can be held against
        // entry_path: what the one refuses, the other must report, in the order of the entries.
        m.entries.push_back({row.rel, 1, {}});
        if (!row.found) expected_missing.push_back(row.rel);
    }
    EXPECT_EQ(missing_files(m), expected_missing);
}

TEST(Mhl, NamesInEitherNormalisationForm) {
    const std::string nfc = "Escena_1_Ni\xC3\xB1o.mov";   // "ñ" as one code point
    const std::string nfd = "Escena_1_Nin\xCC\x83o.mov";  // "n" and a combining tilde
    // Checks the fixture before the reader: the two spellings must really be the decomposed and
    // composed form of one name, or the rows below would prove nothing.
    ASSERT_EQ(base::nfd(nfc), nfd);
    struct Row {
        const char* name;
        std::string on_disk;
        std::string in_manifest;
    };
    const std::vector<Row> rows = {
        {"disk NFD, manifest NFC", nfd, nfc},
        {"disk NFC, manifest NFD", nfc, nfd},
        {"in a folder", "Se\xCC\x81rie/" + nfd, "S\xC3\xA9rie/" + nfc},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const auto card = dir / "A001";
        // The file is written in one spelling and listed in the other. The two differ in their
        // bytes, so a lookup by the manifest's name alone would miss it on a file system that
        // compares bytes.
        test::write_file(card / row.on_disk, "x");
        // The card's name is put in front so that the rule for shortening paths is tried as well;
        // it has to recognise that the short path exists under its other spelling.
        const auto manifest = test::write_file(card / "A001.mhl", v1_clips({"A001/" + row.in_manifest}));
        const auto m = parse_mhl_v1(manifest);
        // Shortened because the short form exists in the other spelling; the spelling stays.
        ASSERT_THAT(paths_of(m), ElementsAre(row.in_manifest));
        EXPECT_THAT(missing_files(m), IsEmpty());
        // The result carries the spelling found on disk, which is the one that can be opened, and
        // not the manifest's.
        EXPECT_EQ(entry_path(card, row.in_manifest), card / row.on_disk);
    }
}

TEST(Mhl, ManifestLinksOutOfTheirFolderAreLeftOut) {
    test::TempDir dir;
    // The target is a well-formed manifest on purpose. If it were rubbish, it might be left out
    // for being unreadable, and the test would say nothing about links.
    test::write_file(dir / "home/credentials", v1_clips({"a.mov"}));
    const auto card = dir / "A001";
    const auto real = test::write_file(card / "A001.mhl", v1_clips({"a.mov"}));
    fs::create_symlink(dir / "home/credentials", card / "B.mhl");
    fs::create_symlink(dir / "home/credentials", card / "ascmhl_link.mhl");
    const auto m = find_manifest(card);
    ASSERT_TRUE(m);
    EXPECT_THAT(m->sources, ElementsAre(real));
    // Even when a caller names one, it is not handed out for upload.
    const MHLManifest given(card, card / "B.mhl", "mhl1", {}, {real, card / "B.mhl"});
    EXPECT_THAT(manifest_files(given), ElementsAre(Pair(real, "A001.mhl")));

    // An ascmhl folder that is a link out of the card is another history than the card's: not
    // read as its own, and the card is broken wherever it is found.
    test::write_file(dir / "elsewhere/0001.mhl", asc_doc(asc_hash("a.mov", "", "<md5>01</md5>")));
    fs::create_directories(dir / "B001");
    fs::create_directory_symlink(dir / "elsewhere", dir / "B001/ascmhl");
    EXPECT_EQ(error_of([&] { find_manifest(dir / "B001"); }),
              (dir / "B001/ascmhl").string() + ": the history lies behind a link out of its card; not read");
    // cards_of does not throw here: it leaves own empty and puts the reason in own_error, so a
    // caller can show the broken card and carry on.
    const auto found = cards_of(dir / "B001");
    EXPECT_FALSE(found.own);
    ASSERT_TRUE(found.own_error);
    EXPECT_THAT(*found.own_error, HasSubstr("behind a link out of its card"));
    EXPECT_THAT(card_names(discover_cards(dir.path())), Not(Contains("B001")));
    // A card folder that is itself a link (local mode's cards) keeps its history inside it.
    test::write_file(dir / "C001/ascmhl/0001.mhl", asc_doc(asc_hash("a.mov", "", "<md5>01</md5>")));
    // What matters is whether the ascmhl folder leaves its card, not whether the card was reached
    // through a link. Here both resolve to C001, so the history is read.
    fs::create_directory_symlink(dir / "C001", dir / "C001_link");
    const auto through = find_manifest(dir / "C001_link");
    ASSERT_TRUE(through);
    EXPECT_THAT(paths_of(*through), ElementsAre("a.mov"));
}

}  // namespace
}  // namespace qz::uploader::mhl

namespace qz::uploader::mhl {
namespace {

// Watch passes read the same manifests again and again; a manifest rewritten in place with the
// same length and the same times (coarse clocks of camera-card file systems) must still be read
// as it now is, never as it was.
TEST(Mhl, RewrittenManifestIsReadAsItNowIs) {
    test::TempDir dir;
    const auto v1 = test::write_file(dir / "A001/A001.mhl", v1_clips({"clip.mov"}, "a1b2c3d4e5f60718"));
    const auto asc = test::write_file(dir / "B001/ascmhl/0001_B001_2024-03-05_102000.mhl",
                                      asc_doc(asc_hash("clip.mov", " size=\"10\"", "<xxh64>1111111111111111</xxh64>")));
    // Reading twice before the rewrite gives a reader that remembers earlier results every chance
    // to do so.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(find_manifest(dir / "A001")->entries.at(0).hashes.at("xxh64"), "a1b2c3d4e5f60718");
        EXPECT_EQ(find_manifest(dir / "B001")->entries.at(0).hashes.at("xxh64"), "1111111111111111");
    }
    // The times are taken before the files are rewritten and put back afterwards. The new digests
    // have the same 16 characters, so length and time are as before and the content is the only
    // difference; a reader going by length and time would return the old digest.
    const auto v1_time = std::filesystem::last_write_time(v1);
    const auto asc_time = std::filesystem::last_write_time(asc);
    test::write_file(v1, v1_clips({"clip.mov"}, "ffffffffffffffff"));
    test::write_file(asc, asc_doc(asc_hash("clip.mov", " size=\"10\"", "<xxh64>9999999999999999</xxh64>")));
    std::filesystem::last_write_time(v1, v1_time);
    std::filesystem::last_write_time(asc, asc_time);
    EXPECT_EQ(find_manifest(dir / "A001")->entries.at(0).hashes.at("xxh64"), "ffffffffffffffff");
    EXPECT_EQ(find_manifest(dir / "B001")->entries.at(0).hashes.at("xxh64"), "9999999999999999");
}

// The reference tool's card histories: a later generation that found a file changed records
// its digest of the changed bytes with action "failed".
TEST(Mhl, AFailedVerificationInTheHistoryKeepsTheEarlierDigest) {
    // Generation 1 uses this element for two files. The later generations mention Sidecar.txt
    // alone, so the clip serves as a control whose record must not change.
    const std::string original = "      <xxh64 action=\"original\">3ab5a4166678d83a</xxh64>\n";
    struct Row {
        const char* name;
        std::vector<std::string> later;  // digest elements of generations 2, 3, ...
        std::string xxh64;
        std::optional<std::string> failed_in;
    };
    // A failed record does not replace the earlier digest but leaves the name of its generation in
    // failed_in. A later "verified" clears that mark, and "new" replaces the digest. The action is
    // compared without regard to case or padding, as the row with " FAILED" shows.
    const std::vector<Row> rows = {
        {"a failed generation",
         {"      <xxh64 action=\"failed\">70d2cf31ee2de35b</xxh64>\n"},
         "3ab5a4166678d83a",
         "0002_A002R2EC_2024-03-06_090000Z.mhl"},
        {"failed, then verified again",
         {"      <xxh64 action=\"failed\">70d2cf31ee2de35b</xxh64>\n",
          "      <xxh64 action=\"verified\">3ab5a4166678d83a</xxh64>\n"},
         "3ab5a4166678d83a",
         std::nullopt},
        {"verified", {"      <xxh64 action=\"verified\">3ab5a4166678d83a</xxh64>\n"}, "3ab5a4166678d83a", std::nullopt},
        {"new digest", {"      <xxh64 action=\"new\">1111111111111111</xxh64>\n"}, "1111111111111111", std::nullopt},
        {"Failed in capitals",
         {"      <xxh64 action=\" FAILED\">70d2cf31ee2de35b</xxh64>\n"},
         "3ab5a4166678d83a",
         "0002_A002R2EC_2024-03-06_090000Z.mhl"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const auto asc = dir / "A002R2EC/ascmhl";
        test::write_file(asc / "0001_A002R2EC_2024-03-05_102000Z.mhl",
                         asc_doc(asc_hash("Sidecar.txt", " size=\"11\"", original) +
                                 asc_hash("Clips/A002C006.mov", " size=\"4\"", original)));
        // The index gives both numbers in the name: i = 0 writes 0002 dated 2024-03-06, i = 1
        // writes 0003 dated 2024-03-07. The names need this rising order, as it is the order of
        // the generations. The format has room for one digit, so a row can hold at most four later
        // generations.
        for (std::size_t i = 0; i < row.later.size(); ++i)
            test::write_file(asc / fmt::format("000{}_A002R2EC_2024-03-0{}_090000Z.mhl", i + 2, i + 6),
                             asc_doc(asc_hash("Sidecar.txt", " size=\"12\"", row.later[i])));
        const auto m = parse_ascmhl_dir(asc);
        ASSERT_EQ(m.entries.size(), 2u);
        EXPECT_EQ(m.entries[0].hashes.at("xxh64"), row.xxh64);
        EXPECT_EQ(m.entries[0].failed_in, row.failed_in);
        // Generation 1 says 11 and the later ones 12. After "failed, then verified again" the size
        // is 12, because the last generation was accepted.
        EXPECT_EQ(m.entries[0].size, row.failed_in ? 11u : 12u) << "a failed record keeps the size as well";
        EXPECT_EQ(m.entries[1].failed_in, std::nullopt);
    }
}

// A folder with a history of its own holding cards with theirs, as the reference tool nests them.
TEST(Mhl, CardsNestedInAFolderWithItsOwnHistory) {
    test::TempDir dir;
    // Writes a complete small card: one clip and a history that lists it by the same relative
    // path. The size of 4 is the length of "clip".
    const auto write_card = [](const fs::path& card) {
        const std::string name = card.filename().string();
        test::write_file(card / "Clips" / (name + "C001.mov"), "clip");
        test::write_file(card / "ascmhl" / ("0001_" + name + ".mhl"),
                         asc_doc(asc_hash("Clips/" + name + "C001.mov", " size=\"4\"", "<xxh64>01</xxh64>")));
    };
    // On the file server: the parent history lists its own file only.
    const auto server = dir / "file_server";
    write_card(server / "Reels/A002R2EC");
    write_card(server / "Reels/A003R2EC");
    test::write_file(server / "Reels/Summary.txt", "summary");
    test::write_file(server / "Reels/ascmhl/0001_Reels.mhl",
                     asc_doc(asc_hash("Summary.txt", " size=\"7\"", "<xxh64>02</xxh64>")));
    // On the travel drive: the same cards, no parent history.
    const auto travel = dir / "travel_01";
    write_card(travel / "Reels/A002R2EC");
    write_card(travel / "Reels/A003R2EC");

    const auto cards = discover_cards(server);
    // The parent is reported first and does not hide the cards below it, because they have
    // histories of their own.
    EXPECT_THAT(card_names(cards), ElementsAre("Reels", "A002R2EC", "A003R2EC"));
    EXPECT_THAT(paths_of(cards[0]), ElementsAre("Summary.txt"));
    EXPECT_THAT(paths_of(cards[1]), ElementsAre("Clips/A002R2ECC001.mov"));
    EXPECT_EQ(cards[2].root, server / "Reels/A003R2EC");
    EXPECT_THAT(card_names(discover_cards(travel)), ElementsAre("A002R2EC", "A003R2EC"));

    const auto reels = find_manifest(server / "Reels");
    ASSERT_TRUE(reels);
    // Starting from the parent's manifest, nested_cards finds the same two cards that the walk
    // reported after it.
    EXPECT_THAT(card_names(nested_cards(*reels)), ElementsAre("A002R2EC", "A003R2EC"));
    EXPECT_THAT(unlisted_files(*reels), IsEmpty()) << "the nested cards' files are theirs";
    EXPECT_THAT(nested_cards(*find_manifest(server / "Reels/A002R2EC")), IsEmpty());
}

// Child histories deeper than discovery's depth, or beside their parent, as a history written
// in place over a folder of cards references them: every one is a card for every reader.
TEST(Mhl, HistoriesNestedAtAnyDepthOrReferencedAreCards) {
    const auto clip = [](const std::string& card) {
        return std::vector<test::Clip>{{"Clips/" + card + "C001.mov", card + " clip"}};
    };
    // The result of make_asc_card is returned so that a row can pass it on as a reference when it
    // writes the parent's history.
    const auto card = [&](const fs::path& root) { return test::make_asc_card(root, clip(root.filename().string())); };
    struct Row {
        std::string name;
        // The functions stored here capture the two helpers above by reference, so they have to be
        // run inside this test, as the loop below does.
        std::function<void(const fs::path& day)> make;
        std::vector<std::string> cards;  // discover_cards of the day
        std::string parent;              // a card folder, relative to the day
        std::vector<std::string> below;  // cards_of it: the cards below it
    };
    // Discovery with its default depth stops at level 3, and these child cards lie at level 4 or
    // deeper, so they must be reached through a reference or through the search below a card. N004
    // shows the difference: it is discovered by reference but lies beside Reels, so it is not
    // among the cards below it.
    const std::vector<Row> rows = {
        {"two and three folders below the parent, referenced by it",
         [&](const fs::path& day) {
             test::make_asc_card(day / "Reels", {{"Summary.txt", "summary"}}, std::chrono::hours(2),
                                 {card(day / "Reels/x/y/N001"), card(day / "Reels/x/y/z/N002")});
         },
         {"Reels", "N001", "N002"},
         "Reels",
         {"N001", "N002"}},
        {"nested without a reference, deeper than the walk looks for cards",
         [&](const fs::path& day) {
             test::make_asc_card(day / "Reels", {{"Summary.txt", "summary"}});
             card(day / "Reels/a/b/c/d/N003");
         },
         {"Reels", "N003"},
         "Reels",
         {"N003"}},
        {"referenced beside the parent, deeper than the walk looks for cards",
         [&](const fs::path& day) {
             test::make_asc_card(day / "Reels", {{"Summary.txt", "summary"}}, std::chrono::hours(2),
                                 {card(day / "Archive/a/b/c/N004")});
         },
         {"Reels", "N004"},
         "Reels",
         {}},
        {"below an MHL v1 card",
         [&](const fs::path& day) {
             test::make_card(day, "A001", {{"A001C001.mov", "a clip"}});
             card(day / "A001/sub/deep/N005");
         },
         {"A001", "N005"},
         "A001",
         {"N005"}},
        {"a reference out of the day, or to a history that is not there, finds nothing",
         [&](const fs::path& day) {
             const auto outside = card(day.parent_path() / "elsewhere/a/b/c/X001");
             // References start from the card's folder, not from ascmhl: "../../elsewhere" from
             // DAY01/Reels leads out of DAY01 to the card made above. That card is real, so it is
             // left out for lying outside the day. The other two are a history that does not exist
             // and an absolute path.
             test::write_asc_generation(day / "Reels", 1,
                                        test::asc_generation(test::asc_hashes({{"Summary.txt", "summary"}}),
                                                             {"../../elsewhere/a/b/c/X001/ascmhl/0001_X001.mhl",
                                                              "gone/ascmhl/0001_gone.mhl", "/etc/ascmhl/x.mhl"}));
             test::write_file(day / "Reels/Summary.txt", "summary");
             (void)outside;
         },
         {"Reels"},
         "Reels",
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const fs::path day = dir / "DAY01";
        row.make(day);
        EXPECT_EQ(card_names(discover_cards(day)), row.cards);
        // cards_of and nested_cards reach the lower cards by different calls and have to agree, or
        // two readers would see different cards in the same folder.
        const auto found = cards_of(day / row.parent);
        ASSERT_TRUE(found.own);
        EXPECT_EQ(card_names(found.below), row.below);
        EXPECT_EQ(card_names(nested_cards(*found.own)), row.below);
        EXPECT_THAT(unlisted_files(*found.own), IsEmpty()) << "the nested cards' files are theirs";
    }
}

// A history's chain file names its generations with their C4; a reference's C4 is the newest
// generation's word.
TEST(Mhl, TheChainFileAndTheReferencesC4) {
    test::TempDir dir;
    const fs::path history = dir / "B001/ascmhl";
    fs::create_directories(history);
    // Having no chain file is an ordinary state and gives nullopt; an error is kept for a chain
    // file that is there but cannot be used.
    EXPECT_EQ(read_chain(history), std::nullopt);
    // The two links cover a complete record and a poor one: padding around a path is removed, a
    // backslash becomes a slash, a sequence number "x" becomes nullopt, and a missing c4 becomes
    // an empty string.
    test::write_file(history / "ascmhl_chain.xml",
                     "<?xml version=\"1.0\"?>\n<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n"
                     "  <hashlist sequencenr=\"1\"><path> 0001_B001.mhl </path><c4>c4one</c4></hashlist>\n"
                     "  <hashlist sequencenr=\"x\"><path>sub\\0002_B001.mhl</path></hashlist>\n"
                     "</ascmhldirectory>\n");
    EXPECT_THAT(*read_chain(history),
                ElementsAre(ChainLink{1, "0001_B001.mhl", "c4one"}, ChainLink{std::nullopt, "sub/0002_B001.mhl", ""}));
    test::write_file(history / "ascmhl_chain.xml", "<ascmhldirectory><hashlist>");
    EXPECT_THAT(error_of([&] { read_chain(history); }), HasSubstr("ascmhl_chain.xml"));
    // The old file has to go first, since a link cannot be created over an existing name. Its
    // target outside the history is well-formed XML, so the expected error is about the link and
    // not about the content.
    fs::remove(history / "ascmhl_chain.xml");
    test::write_file(dir / "chain.xml", "<ascmhldirectory/>");
    fs::create_symlink(dir / "chain.xml", history / "ascmhl_chain.xml");
    EXPECT_THAT(error_of([&] { read_chain(history); }), HasSubstr("ascmhl_chain.xml"));

    const auto generation = [](const std::string& c4) {
        // The first reference carries a C4 and the second none, so the test can tell a reference
        // that is known from one whose digest is known.
        return test::asc_generation(test::asc_hashes({{"Summary.txt", "summary"}}),
                                    {{"a/N001/ascmhl/0001_N001.mhl", c4}, {"b/N002/ascmhl/0001_N002.mhl"}});
    };
    test::write_file(dir / "Reels/ascmhl/0001_Reels.mhl", generation("c4old"));
    test::write_file(dir / "Reels/ascmhl/0002_Reels.mhl", generation("c4new"));
    const auto reels = parse_ascmhl_dir(dir / "Reels/ascmhl");
    // Both generations name both references, yet each is listed once. Just the one with a C4 has
    // an entry in reference_c4, and the value is that of generation 0002.
    EXPECT_THAT(reels.references, ElementsAre("a/N001/ascmhl/0001_N001.mhl", "b/N002/ascmhl/0001_N002.mhl"));
    EXPECT_THAT(reels.reference_c4, ElementsAre(Pair("a/N001/ascmhl/0001_N001.mhl", "c4new")));
}

// Entries whose path or size names nothing to check, in both forms: each is a fault of the
// entry, never a file to open nor one to pass over.
TEST(Mhl, EntriesThatCannotBeChecked) {
    // 20 << 20 gives 20971520 digits. Such a size has to end as an ordinary fault of the entry,
    // not as an overflow or a refused document.
    const std::string digits_20mb(20u << 20, '7');
    // The path is inserted into the XML as it stands, while rel_path is what the reader should
    // make of it, so a row shows both sides of the decoding.
    struct Row {
        std::string name;
        std::string path;  // as written in the XML
        std::string size;  // as written
        std::optional<EntryFault> fault;
        std::string rel_path;  // as read
        std::string doctype = "";
    };
    // References to real characters are decoded: "Caf&#xE9;" becomes "Café". What cannot be
    // decoded stays as written and is a path_entity fault, among them xD800, a surrogate that
    // names no character. "R&D notes; 2.mov" passes because the text between '&' and ';' holds a
    // space and so is no entity name. Faulty entries stay in the list, where they can be reported.
    const std::vector<Row> rows = {
        {"an entity of no definition", "&x;", "4", EntryFault::path_entity, "&x;"},
        {"an entity of the document's own", "&lol9;", "4", EntryFault::path_entity, "&lol9;",
         "<!DOCTYPE hashlist [<!ENTITY lol \"lol\"><!ENTITY lol9 \"&lol;&lol;\">]>\n"},
        {"a dot", ".", "4", EntryFault::path_outside, "."},
        {"absolute", "/etc/hostname", "4", EntryFault::path_outside, "/etc/hostname"},
        {"a parent component", "Clips/../../secret.key", "4", EntryFault::path_outside, "Clips/../../secret.key"},
        {"NUL by a decimal reference", "A001C001.mov&#0;.evil", "4", EntryFault::path_nul,
         std::string("A001C001.mov\0.evil", 18)},
        {"NUL by a hexadecimal reference", "A001C001.mov&#x00;.evil", "4", EntryFault::path_nul,
         std::string("A001C001.mov\0.evil", 18)},
        {"a reference to no character", "A001C001.mov&#xD800;", "4", EntryFault::path_entity, "A001C001.mov&#xD800;"},
        {"a negative size", "A001C001.mov", "-16", EntryFault::size_not_bytes, "A001C001.mov"},
        {"a size of 23 digits", "A001C001.mov", "12345678901234567890123", EntryFault::size_not_bytes, "A001C001.mov"},
        {"a size of 20 MB", "A001C001.mov", digits_20mb, EntryFault::size_not_bytes, "A001C001.mov"},
        {"references that name characters", "Caf&#xE9; &amp; T&#233;.mov", "4", std::nullopt,
         "Caf\u00e9 & T\u00e9.mov"},
        {"a size with leading zeros", "A001C001.mov", "0004", std::nullopt, "A001C001.mov"},
        {"an ampersand left unescaped in a name", "R&D notes; 2.mov", "4", std::nullopt, "R&D notes; 2.mov"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        // A DOCTYPE has to follow the XML declaration, so it is inserted at the length of head.
        // This works because both document builders begin with exactly that line.
        const auto with_doctype = [&](std::string doc) {
            return row.doctype.empty() ? doc : doc.insert(head.size(), row.doctype);
        };
        const auto v1 = test::write_file(dir / "A001/A001.mhl",
                                         with_doctype(v1_doc(v1_hash(row.path, row.size, "    <md5>00</md5>\n"))));
        const auto asc = dir / "B001/ascmhl";
        test::write_file(asc / "0001_B001.mhl",
                         with_doctype(asc_doc(asc_hash(row.path, " size=\"" + row.size + "\"", "<xxh64>01</xxh64>"))));
        // The same row goes through both formats, and the reader of each must arrive at the same
        // path and the same fault.
        for (const auto& m : {parse_mhl_v1(v1), parse_ascmhl_dir(asc)}) {
            SCOPED_TRACE(m.fmt);
            ASSERT_EQ(m.entries.size(), 1u);
            EXPECT_EQ(m.entries[0].rel_path, row.rel_path);
            EXPECT_EQ(m.entries[0].fault(), row.fault);
            // With a single entry in the manifest, it has something to check exactly when that
            // entry has no fault.
            EXPECT_EQ(lists_checkable(m), !row.fault);
        }
    }
    // A NUL byte is no character of XML: the document is refused, never read up to it.
    test::TempDir dir;
    // This is a raw NUL byte, unlike the "&#0;" written in the rows above, which is plain text
    // until it is decoded. The length of 18 keeps the part behind the NUL in the string.
    const auto raw =
        test::write_file(dir / "C001/C001.mhl", v1_doc(v1_hash(std::string("A001C001.mov\0.evil", 18), "4", "")));
    EXPECT_THAT(error_of([&] { parse_mhl_v1(raw); }), HasSubstr("a NUL character"));
}

// Puts extra files beside the listed ones, for an ASC card and then for a v1 card. The manifests
// themselves, the chain file, the "._" companion and .DS_Store are not reported as unlisted; a
// clip copied in later and a plain text file are.
TEST(Mhl, FilesTheManifestDoesNotList) {
    test::TempDir dir;
    const auto asc = dir / "A001";
    test::write_file(asc / "Clips/A001C001.mov", "clip");
    test::write_file(asc / "ascmhl/0001_A001.mhl",
                     asc_doc(asc_hash("Clips/A001C001.mov", " size=\"4\"", "<xxh64>01</xxh64>")));
    test::write_file(asc / "ascmhl/ascmhl_chain.xml", asc_chain());
    test::write_file(asc / "Clips/extra.mov", "copied in later");
    test::write_file(asc / "Clips/._A001C001.mov", APPLE_DOUBLE);
    test::write_file(asc / ".DS_Store", "finder");
    test::write_file(asc / "notes.txt", "notes");
    EXPECT_THAT(unlisted_files(*find_manifest(asc)), ElementsAre("Clips/extra.mov", "notes.txt"));

    const auto v1 = dir / "B001";
    test::write_file(v1 / "a.mov", "a");
    test::write_file(v1 / "B001.mhl", v1_clips({"a.mov"}));
    test::write_file(v1 / "B001_old.mhl", "<hashlist><hash><file>a.mov</file>");  // unreadable: still the manifest's
    test::write_file(v1 / "sub/b.mov", "b");
    // Both .mhl files are left out of the result, the unreadable one included, and the search goes
    // into subfolders: sub/b.mov is reported with its path from the card's root.
    EXPECT_THAT(unlisted_files(*find_manifest(v1)), ElementsAre("sub/b.mov"));
}

}  // namespace
}  // namespace qz::uploader::mhl
