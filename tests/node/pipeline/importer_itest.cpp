// The disk import on real folders: cards copied while hashed and checked against their MHLs,
// copies already there kept, stops and failures that leave only ".part" files, card names and
// entry paths from the disk kept in their place, and the day registered and closed on the Varnex
// stand-in.

#include "qz_dailies_node/pipeline/importer.hpp"

#include "base/file.hpp"
#include "base/file_lock.hpp"
#include "base/json.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"
#include "qz_dailies_node/pipeline/local.hpp"
#include "qz_uploader/hashing.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/exfat.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include <fstream>

#include <functional>

namespace qz::node::importer {
namespace {

namespace fs = std::filesystem;
using test::threads_named;
using test::threads_named_after_join;
namespace mhl = uploader::mhl;
using standin::varnex::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using settings::NodeConfig;

// Hex MD5 by the uploader's own hasher. It gives the digests the tests write into MHL entries and
// the ones they expect back in a result, so a wrong digest has to be asked for by hashing other
// text, as md5_of("other") does.
std::string md5_of(std::string_view bytes) {
    auto h = uploader::hashing::new_hasher("md5");
    h->update(bytes);
    return h->hexdigest();
}

// Files under a folder, relative, sorted.
std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> out;
    // A folder that was not made counts as an empty one. Without this the iterator would throw and
    // a check on a destination that was never written would end as an error instead of a
    // comparison.
    if (!fs::exists(root)) return out;
    // Links to folders are not entered, which is the iterator's default, and is_directory()
    // follows the link, so they are not listed either. Links to files, FIFOs and stray ".part"
    // files do show up, and the exact comparisons depend on that.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out.push_back(e.path().lexically_relative(root).generic_string());
    // Directory order is not defined, so the list is put in byte order. Expected lists must be
    // written that way too: "A.mov" comes before "A001.mhl" because '.' (0x2e) sorts before '0'
    // (0x30).
    std::ranges::sort(out);
    return out;
}

// Throws with the folder's name when the card has no manifest, so a mistake in a test's set-up
// shows as such and an empty optional is not read.
mhl::MHLManifest manifest_of(const fs::path& card) {
    auto m = mhl::find_manifest(card);
    if (!m) throw std::runtime_error("no manifest in " + card.string());
    return *m;
}

// A card with its own MHL text (entries written by the test).
fs::path card_with_mhl(const fs::path& day, const std::string& card, const std::string& hashes,
                       const std::vector<test::Clip>& files) {
    // The entries and the files are given apart and not compared, which lets a row list a file
    // that is absent, give a wrong size or digest, or name a path outside the card. The text of
    // `hashes` goes into the MHL as it stands.
    for (const auto& f : files) test::write_aged(day / card / f.rel, f.content);
    test::write_aged(day / card / (card + ".mhl"),
                     "<?xml version=\"1.0\"?>\n<hashlist version=\"1.1\">\n" + hashes + "</hashlist>\n");
    return day / card;
}

// Builds one MHL v1 entry. An absent size or an empty digest leaves its element out, so
// entry("A.mov", 13) is an entry with a size and no digest. The path is not escaped: line ends and
// tabs go in raw, and a path with '&' or '<' would make the XML invalid.
std::string entry(const std::string& path, std::optional<std::size_t> size, const std::string& md5 = {}) {
    std::string out = "  <hash><file>" + path + "</file>";
    if (size) out += "<size>" + std::to_string(*size) + "</size>";
    if (!md5.empty()) out += "<md5>" + md5 + "</md5>";
    return out + "</hash>\n";
}

// A chain of folders under `top` whose deeper part lies past the longest path the system takes
// (PATH_MAX), made and removed through descriptors, as nothing else can reach it.
class DeepFolders {
public:
    // Each step names one folder of 100 bytes relative to the descriptor of the one above, so no
    // call sees the whole path. One descriptor is held at a time: the parent is closed as soon as
    // its child is open. The full path is built up in `at` just to learn where it becomes too
    // long.
    DeepFolders(const fs::path& top, int levels) : top_(top) {
        fs::create_directories(top);
        const std::string name(100, 'd');
        int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
        fs::path at = top;
        for (int i = 0; i < levels; ++i) {
            if (::mkdirat(fd, name.c_str(), 0755) != 0) throw std::runtime_error("mkdirat");
            const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
            at /= name;
            // PATH_MAX counts the closing null byte, so a path of exactly PATH_MAX characters is
            // already too long, hence >=. With a top folder of 60 bytes and PATH_MAX at 4096, 39
            // levels give 60 + 39 * 101 = 3999 and 40 levels give 4100, so the 40th folder is
            // kept. Later, longer ones do not replace it.
            if (unlistable_.empty() && at.string().size() >= PATH_MAX) unlistable_ = at;
        }
        ::close(fd);
        levels_ = levels;
    }
    // Does nothing when a test has called remove() itself, as levels_ is 0 by then.
    ~DeepFolders() { remove(); }
    //! The first folder of the chain whose path is too long to list.
    const fs::path& unlistable() const { return unlistable_; }
    // Takes the chain down from its deepest folder, since a folder must be empty to be removed.
    // Each round walks from the top again, because the path of the deep part cannot be opened in
    // one call; for 50 levels that is 49 + 48 + ... + 0 = 1225 folders opened. A second call finds
    // levels_ at 0 and returns.
    void remove() {
        const std::string name(100, 'd');
        while (levels_ > 0) {
            int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY);
            // Stops at the parent of the last folder, the one unlinkat needs. With three levels
            // left it opens two folders and removes the third by name; with one left it opens none
            // and removes from the top folder.
            for (int i = 0; i + 1 < levels_; ++i) {
                const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
                ::close(fd);
                fd = next;
            }
            ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
            ::close(fd);
            --levels_;
        }
    }

private:
    // The top folder itself is not removed here, just the chain below it.
    fs::path top_;
    fs::path unlistable_;
    // Folders of the chain still standing. It is set once the whole chain is made and counted down
    // by remove().
    int levels_ = 0;
};

// --- copy_card --------------------------------------------------------------------------------

struct CardRow {
    std::string name;
    //! Makes the card under `day` and may leave things in `dest`; gives the card folder.
    std::function<fs::path(const fs::path& day, const fs::path& dest)> make;
    // These counts have no default, so every row has to give them. The lists after them may be
    // left out, which expects them empty.
    int copied, skipped, verified;
    std::vector<std::string> mismatched, missing, size_only;
    std::vector<std::string> failed = {};
    // Files copied beyond the MHL's entries. The manifest itself is one of them, so a fresh copy
    // of a card with nothing else beside its clips gives 1.
    int extra;
    //! Checked on the result and the destination.
    std::function<void(const ImportedCard&, const fs::path& dest)> check = {};
};

// Each row makes a card, and the loop at the end copies it and compares the whole result: counts,
// lists by kind of problem, and then the row's own check. A new case needs just a row. A list a
// row leaves out is still compared, as empty, so a problem reported under the wrong kind fails the
// row.
TEST(CopyCard, EdgeCases) {
    const std::string a = "clip A bytes\n", b = "clip B\n";
    // Declared outside the rows because one row's `make` builds the chain and its `check` reads
    // the path from it. It outlives the TempDir of that pass, so the check removes the chain
    // itself while the folder is still there.
    std::optional<DeepFolders> deep;
    const std::vector<CardRow> rows = {
        {.name = "listed files that cannot be taken as they stand: each named as it is, none copied",
         .make =
             [&](const fs::path& day, const fs::path&) {
                 // One good clip and four that must be refused for what they are. The link's entry
                 // carries the size and digest of the A.mov it points to, so following it would
                 // verify; the refusal has to come from its being a link. The two odd names have
                 // right digests for the same reason.
                 const fs::path card = card_with_mhl(
                     day, "A001",
                     entry("A.mov", a.size(), md5_of(a)) + entry("Clips/A001C002\nevil.mov", b.size(), md5_of(b)) +
                         entry("Clips/A001C003\ttab.mov", b.size(), md5_of(b)) + entry("fifo.mov", 0) +
                         entry("link.mov", a.size(), md5_of(a)),
                     {{"A.mov", a}, {"Clips/A001C002\nevil.mov", b}, {"Clips/A001C003\ttab.mov", b}});
                 // The FIFO has no writer, and a plain blocking open for reading would wait for
                 // one without end, so it must be recognised before it is opened.
                 if (::mkfifo((card / "fifo.mov").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
                 fs::create_symlink("A.mov", card / "link.mov");
                 return card;
             },
         .copied = 1,
         .skipped = 0,
         .verified = 1,
         .failed = {"Clips/A001C002\nevil.mov", "Clips/A001C003\ttab.mov", "fifo.mov", "link.mov"},
         .extra = 1,
         .check =
             [&](const ImportedCard& c, const fs::path& dest) {
                 EXPECT_EQ(files_under(dest), (std::vector<std::string>{"A.mov", "A001.mhl"}));
                 // The text shows control characters escaped, "\n" as a backslash and an n, to
                 // keep the message on one line, while `failed` holds the names with their raw
                 // bytes. The closing "no se copia" is said once for all four.
                 EXPECT_EQ(c.failed_text(),
                           "tarjeta A001: Clips/A001C002\\nevil.mov: nombre con caracteres de control; "
                           "Clips/A001C003\\ttab.mov: nombre con caracteres de control; fifo.mov: no es un archivo "
                           "regular; link.mov: es un enlace; no se copia");
                 // Details follow the order of the MHL's entries: A.mov is 0, the two odd names 1
                 // and 2, the FIFO 3 and the link 4. The report's files[4] below is therefore the
                 // link.
                 EXPECT_EQ(c.details[3],
                           Json({{"path", "fifo.mov"}, {"status", "failed"}, {"error", "no es un archivo regular"}}));
                 // Refused files that the MHL lists go into `failed`. `problems` is for what lies
                 // on the card beyond the MHL, as the next row shows.
                 EXPECT_THAT(c.problems, IsEmpty());
                 const Json report = build_disk_report(c, "p1", "DAY01");
                 EXPECT_EQ(report["summary"]["failed"], Json(c.failed));
                 EXPECT_EQ(report["summary"]["ok"], false);
                 EXPECT_EQ(report["files"][4]["status"], "failed");
                 EXPECT_EQ(c.as_dict()["failed"], Json(c.failed));
             }},
        {.name = "files beyond the MHL that cannot be copied: each named with its reason",
         .make =
             [&](const fs::path& day, const fs::path&) {
                 // The MHL lists A.mov alone; everything added from here on is beyond it and makes
                 // a problem text without spoiling the card's verdict.
                 const fs::path card = test::make_card(day, "A001", {{"A.mov", a}});
                 // The E is written as \x45 because a hex escape takes every hex digit that
                 // follows: "\x01E" would be the single byte 0x1e, and the name expected below
                 // would not match.
                 test::write_aged(card / "CTL\x01\x45XTRA.mov", "extra");
                 test::write_aged(card / "NL\nEXTRA.mov", "extra");
                 // Byte 0xf1 opens a UTF-8 sequence of four bytes, and the '.' after it cannot
                 // continue one, so the name is not UTF-8.
                 test::write_aged(card / "TOMA_\xf1.mov", "extra");
                 if (::mkfifo((card / "pipe.mov").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
                 test::write_aged(day / ".." / "elsewhere.mov", "elsewhere");
                 fs::create_symlink(day / ".." / "elsewhere.mov", card / "far.mov");
                 fs::create_directory_symlink("../..", card / "up");  // back over the day: passed over
                 // 50 folders of 100 bytes and a slash each make 5050 bytes, past a PATH_MAX of
                 // 4096 wherever the temporary folder lies.
                 deep.emplace(card / "deep", 50);
                 return card;
             },
         .copied = 1,
         .skipped = 0,
         .verified = 1,
         .extra = 1,
         .check =
             [&](const ImportedCard& c, const fs::path& dest) {
                 const std::string card = c.source_dir;
                 // Compared in order: the refused files come in byte order, capitals before small
                 // letters, and the folder that could not be listed comes after them although
                 // "deep" sorts before "far". Names are escaped here as well, with \x and two
                 // digits for bytes that have no short form. The folder link "up" is not named at
                 // all.
                 EXPECT_EQ(c.problems,
                           (std::vector<std::string>{
                               card + "/CTL\\x01EXTRA.mov: nombre con caracteres de control; no se copia",
                               card + "/NL\\nEXTRA.mov: nombre con caracteres de control; no se copia",
                               card + "/TOMA_\\xf1.mov: nombre que no es UTF-8; no se copia",
                               card + "/far.mov: es un enlace; no se copia",
                               card + "/pipe.mov: no es un archivo regular; no se copia",
                               deep->unlistable().string() + ": no se puede leer (File name too long); no se copia"}));
                 EXPECT_TRUE(c.ok()) << "the card verifies; the import names what it left";
                 EXPECT_EQ(files_under(dest), (std::vector<std::string>{"A.mov", "A001.mhl"}));
                 // Must run before the pass ends and its TempDir is removed, since removal by full
                 // path cannot reach the deep part.
                 deep->remove();
             }},
        {.name = "clip names of 251 and 255 bytes copy through a temporary name that fits",
         .make =
             [&](const fs::path& day, const fs::path&) {
                 // 247 + 4 = 251 and 251 + 4 = 255 bytes, the second being the longest name common
                 // file systems take. Adding ".part" would give 256 and 260, both too long, so the
                 // copy needs a shorter temporary name. 251 is the first length at which this
                 // happens, as 250 + 5 = 255 still fits.
                 return test::make_card(day, "A001",
                                        {{std::string(247, 'A') + ".mov", a}, {std::string(251, 'B') + ".mov", b}});
             },
         .copied = 2,
         .skipped = 0,
         .verified = 2,
         .extra = 1,
         .check =
             [&](const ImportedCard&, const fs::path& dest) {
                 EXPECT_EQ(base::read_file(dest / (std::string(251, 'B') + ".mov")), b);
             }},
        {.name = "fresh copy of an MHL v1 card, the manifest copied as an extra and hidden files left",
         .make =
             [&](const fs::path& day, const fs::path&) {
                 // The clip in a subfolder checks that the copy makes the folders it needs below
                 // the destination.
                 return test::make_card(day, "A001", {{"A.mov", a}, {"sub/B.mov", b}});
             },
         .copied = 2,
         .skipped = 0,
         .verified = 2,
         .extra = 1,
         .check =
             [&](const ImportedCard& c, const fs::path& dest) {
                 EXPECT_EQ(files_under(dest), (std::vector<std::string>{"A.mov", "A001.mhl", "sub/B.mov"}));
                 EXPECT_EQ(base::read_file(dest / "sub/B.mov"), b);
                 EXPECT_EQ(c.details[0]["status"], "verified");
                 EXPECT_EQ(c.details[0]["hash_algo"], "md5");
                 EXPECT_EQ(c.details[0]["hash_computed"], md5_of(a));
                 EXPECT_TRUE(c.ok());
             }},
        {.name = "copies already there are verified, not copied again",
         .make =
             [&](const fs::path& day, const fs::path& dest) {
                 const fs::path card = test::make_card(day, "A001", {{"A.mov", a}, {"B.mov", b}});
                 // This first copy is set-up; the loop's copy is the one under test. It must find
                 // both clips by their digests and count them as skipped and verified, and the
                 // manifest already there is not counted as an extra again.
                 copy_card(manifest_of(card), dest);
                 return card;
             },
         .copied = 0,
         .skipped = 2,
         .verified = 2,
         .extra = 0},
        {.name = "a copy of the same size but other bytes is copied again and verified",
         .make =
             [&](const fs::path& day, const fs::path& dest) {
                 // 13 bytes of 'x' stand where A.mov goes. Size alone would take them for the
                 // clip, so a skip must rest on the digest; the row expects copied 1 and skipped
                 // 0.
                 test::write_file(dest / "A.mov", std::string(a.size(), 'x'));
                 return test::make_card(day, "A001", {{"A.mov", a}});
             },
         .copied = 1,
         .skipped = 0,
         .verified = 1,
         .extra = 1,
         .check = [&](const ImportedCard&, const fs::path& dest) { EXPECT_EQ(base::read_file(dest / "A.mov"), a); }},
        {.name = "an MHL without digests: copied with xxh64, size only, copied again on every run",
         .make =
             [&](const fs::path& day, const fs::path& dest) {
                 // The copy in place is byte for byte right, but the entry has no digest to prove
                 // it with, so it is copied again rather than skipped.
                 test::write_file(dest / "A.mov", a);
                 return card_with_mhl(day, "A001", entry("A.mov", a.size()), {{"A.mov", a}});
             },
         .copied = 1,
         .skipped = 0,
         .verified = 1,
         .size_only = {"A.mov"},
         .extra = 1,
         .check =
             [&](const ImportedCard& c, const fs::path&) {
                 // Such a file counts in `verified` and is also named in `size_only`. The digest
                 // computed is kept with its algorithm, hash_mhl is null, and the report says
                 // verified_local false so that nobody downstream takes a size check for a digest
                 // check.
                 EXPECT_EQ(c.details[0]["status"], "size_only");
                 EXPECT_EQ(c.details[0]["hash_algo"], "xxh64");
                 EXPECT_EQ(c.details[0]["hash_mhl"], nullptr);
                 EXPECT_EQ(c.details[0]["hash_computed"], test::xxh64_of(a));
                 const Json report = build_disk_report(c, "p1", "DAY01");
                 EXPECT_EQ(report["files"][0]["verified_local"], false);
                 EXPECT_EQ(report["summary"]["bytes_uploaded"], 0);
                 // The size comes from the MHL's entry, 13 here, and stands apart from
                 // bytes_uploaded, which is 0 for an import from disk.
                 EXPECT_EQ(report["summary"]["bytes_in_mhl"], a.size());
             }},
        {.name = "a listed file absent: missing, nothing copied",
         .make = [&](const fs::path& day,
                     const fs::path&) { return card_with_mhl(day, "A001", entry("gone.mov", 5, md5_of("gone!")), {}); },
         .copied = 0,
         .skipped = 0,
         .verified = 0,
         .missing = {"gone.mov"},
         .extra = 1,
         .check =
             [&](const ImportedCard& c, const fs::path&) {
                 // The whole object is compared, so a missing file must carry neither digests nor
                 // an error text. The card's MHL is still copied, which is the one extra.
                 EXPECT_EQ(c.details[0], Json({{"path", "gone.mov"}, {"status", "missing"}}));
             }},
        {.name = "another size than the MHL's: rejected unread, not copied",
         .make =
             [&](const fs::path& day, const fs::path&) {
                 // The digest is right and just the size is wrong, 99 against 13, so the rejection
                 // can come from the size alone.
                 return card_with_mhl(day, "A001", entry("A.mov", 99, md5_of(a)), {{"A.mov", a}});
             },
         .copied = 0,
         .skipped = 0,
         .verified = 0,
         .mismatched = {"A.mov"},
         .extra = 1,
         .check =
             [&](const ImportedCard& c, const fs::path& dest) {
                 // The text gives the size found on the card first and the manifest's in brackets.
                 EXPECT_EQ(c.details[0]["error"], "tamaño 13 distinto al del manifiesto (99)");
                 EXPECT_FALSE(fs::exists(dest / "A.mov"));
             }},
        {.name = "a digest that differs: copied, then reported with both digests",
         .make =
             [&](const fs::path& day, const fs::path&) {
                 // Size right, digest wrong: this shows only once the bytes are read, and they are
                 // read while copying. That is why copied is 1 and verified 0, unlike the row
                 // above, where nothing is copied.
                 return card_with_mhl(day, "A001", entry("A.mov", a.size(), md5_of("other")), {{"A.mov", a}});
             },
         .copied = 1,
         .skipped = 0,
         .verified = 0,
         .mismatched = {"A.mov"},
         .extra = 1,
         .check =
             [&](const ImportedCard& c, const fs::path&) {
                 EXPECT_EQ(c.details[0]["error"],
                           "md5 no coincide: MHL " + md5_of("other") + " · calculado " + md5_of(a));
             }},
        {.name = "entries leaving the card are never written outside",
         .make =
             [&](const fs::path& day, const fs::path&) {
                 // The file outside exists with the very size (7) and digest its entry gives, so
                 // nothing but its path can get it refused. The entry "/etc/hostname" does the
                 // same with an absolute path, which would replace the destination if it were
                 // simply joined to it.
                 test::write_aged(day / "x", "outside");
                 return card_with_mhl(day, "A001",
                                      entry("../x", 7, md5_of("outside")) + entry("/etc/hostname", 3) +
                                          entry("A.mov", a.size(), md5_of(a)),
                                      {{"A.mov", a}});
             },
         .copied = 1,
         .skipped = 0,
         .verified = 1,
         .mismatched = {"../x", "/etc/hostname"},
         .extra = 1,
         .check =
             [&](const ImportedCard& c, const fs::path& dest) {
                 EXPECT_EQ(c.details[0]["error"], "ruta fuera de la tarjeta");
                 // "../x" joined to the destination OCF/CARD would land at OCF/x. The next check
                 // lists all of OCF, so a file written anywhere else beside the card would show
                 // too.
                 EXPECT_FALSE(fs::exists(dest.parent_path() / "x"));
                 EXPECT_EQ(files_under(dest.parent_path()), (std::vector<std::string>{"CARD/A.mov", "CARD/A001.mhl"}));
             }},
        {.name = "links in the card are neither followed nor copied",
         .make =
             [&](const fs::path& day, const fs::path&) {
                 const fs::path card = test::make_card(day, "A001", {{"A.mov", a}});
                 test::write_aged(day / "elsewhere" / "secret.txt", "secret");
                 // These links are beyond the MHL, one to a folder and one to a file, both leading
                 // out of the card. A walk that followed them would carry secret.txt into the
                 // copy.
                 fs::create_directory_symlink(day / "elsewhere", card / "linked");
                 fs::create_symlink(day / "elsewhere" / "secret.txt", card / "secret.txt");
                 return card;
             },
         .copied = 1,
         .skipped = 0,
         .verified = 1,
         .extra = 1,
         .check =
             [&](const ImportedCard&, const fs::path& dest) {
                 EXPECT_EQ(files_under(dest), (std::vector<std::string>{"A.mov", "A001.mhl"}));
             }},
        {.name = "an ASC MHL card: its ascmhl folder copied as an extra",
         .make =
             [&](const fs::path& day, const fs::path&) {
                 return test::make_asc_card(day / "B001", {{"Clips/B.mxf", b}});
             },
         .copied = 1,
         .skipped = 0,
         .verified = 1,
         .extra = 1,
         .check =
             [&](const ImportedCard& c, const fs::path& dest) {
                 // An ASC MHL card has its digests in the ascmhl folder, so the format and the
                 // algorithm must be read from there, and the manifest must keep its place under
                 // that folder in the copy.
                 EXPECT_EQ(c.manifest_format, "ascmhl");
                 EXPECT_EQ(c.details[0]["hash_algo"], "xxh64");
                 EXPECT_TRUE(fs::exists(dest / "ascmhl" / "0001_B001_2026-01-05_100000Z.mhl"));
             }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A folder of its own for each row, so that neither cards nor copies of one row are seen
        // by the next.
        test::TempDir tmp;
        // The destination is named CARD, not A001 or B001, which shows that copy_card writes
        // straight into the folder it is given. It has a parent below the temporary folder, so
        // that a write beside it can be seen.
        const fs::path dest = tmp / "work" / "OCF" / "CARD";
        fs::create_directories(dest);
        const fs::path card = row.make(tmp / "disk", dest);
        std::uint64_t read = 0;
        const ImportedCard got = copy_card(manifest_of(card), dest, {.progress = [&](std::uint64_t n) { read += n; }});
        EXPECT_EQ(got.copied, row.copied);
        EXPECT_EQ(got.skipped, row.skipped);
        EXPECT_EQ(got.verified, row.verified);
        EXPECT_EQ(got.mismatched, row.mismatched);
        EXPECT_EQ(got.missing, row.missing);
        EXPECT_EQ(got.size_only, row.size_only);
        EXPECT_EQ(got.failed, row.failed);
        EXPECT_EQ(got.extra, row.extra);
        // Each entry of the MHL leaves one detail whatever became of it: verified, mismatched,
        // missing or refused.
        EXPECT_EQ(got.details.size(), std::size_t(got.files));
        EXPECT_TRUE(got.finished_at);
        // A temporary name still there after a copy that returned would mean a file that was not
        // put in place.
        for (const auto& f : files_under(dest)) EXPECT_FALSE(f.ends_with(".part")) << f;
        if (row.check) row.check(got, dest);
    }
}

TEST(CopyCard, KeepsTimesAndModeOfTheSource) {
    test::TempDir tmp;
    // The card is made 30 hours old, so a copy that got the present time instead of the source's
    // cannot pass by chance.
    const fs::path card = test::make_card(tmp / "disk", "A001", {{"A.mov", "bytes"}}, std::chrono::hours(30));
    // Mode 0640 differs from the 0644 that a new file gets under the usual umask, so the mode must
    // have been carried over.
    fs::permissions(card / "A.mov", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The destination does not exist yet; copy_card makes it with its parents.
    copy_card(manifest_of(card), tmp / "OCF" / "A001");
    EXPECT_EQ(fs::last_write_time(tmp / "OCF/A001/A.mov"), fs::last_write_time(card / "A.mov"));
    EXPECT_EQ(fs::status(tmp / "OCF/A001/A.mov").permissions(), fs::status(card / "A.mov").permissions());
}

// A clip of more than one block, so a copy can be cut between blocks.
std::string big_clip() {
    // One block and 4096 bytes, so the progress callback is reached with part of the file still to
    // come. Several tests cut, hold or swap a copy at that moment and would not work with a clip
    // that fits in one block.
    std::string out(uploader::hashing::CHUNK_SIZE + 4096, '\0');
    // i * 31 alone repeats every 256 bytes; i / 4099 adds one more every 4099 bytes, a step that
    // does not line up with pages of 4096. Parts of the file thus differ, and a block written
    // twice or in the wrong place changes the content. Byte 9, for example, is 279 & 0xff = 23.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = char((i * 31 + i / 4099) & 0xff);
    return out;
}

TEST(CopyCard, AStopOrAReadFailureMidCopyLeavesOnlyAPartAndARerunCompletes) {
    test::TempDir tmp;
    const std::string clip = big_clip();
    const fs::path card = test::make_card(tmp / "disk", "A001", {{"A.mov", clip}});
    const fs::path dest = tmp / "OCF" / "A001";

    std::stop_source stopper;
    // The stop is asked for from inside the progress callback, after the first block, so it always
    // falls mid-file and needs no timing. The copy must notice it before the clip is complete and
    // throw.
    EXPECT_THROW(copy_card(manifest_of(card), dest,
                           {.progress = [&](std::uint64_t) { stopper.request_stop(); }, .stop = stopper.get_token()}),
                 base::Interrupted);
    // No manifest either: it is copied after the clips, so its presence tells a copy that got to
    // its end.
    EXPECT_EQ(files_under(dest), (std::vector<std::string>{"A.mov.part"}));

    try {
        // The exception thrown from the callback stands for a failed read. It has to come out with
        // its text unchanged, and the copy must leave things as the stop did. This run also starts
        // over the part left by the first one.
        copy_card(manifest_of(card), dest,
                  {.progress = [](std::uint64_t) { throw base::Error("cannot read A.mov: EIO"); }});
        ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "cannot read A.mov: EIO");
    }
    EXPECT_EQ(files_under(dest), (std::vector<std::string>{"A.mov.part"}));

    // Nothing was cleaned up in between: the rerun deals with the old part by itself. Comparing
    // the whole content afterwards shows that no stale bytes of it stayed in the clip.
    const ImportedCard again = copy_card(manifest_of(card), dest);
    EXPECT_TRUE(again.ok());
    EXPECT_EQ(again.copied, 1);
    EXPECT_EQ(files_under(dest), (std::vector<std::string>{"A.mov", "A001.mhl"}));
    EXPECT_EQ(base::read_file(dest / "A.mov"), clip);
    // The thread that read ahead went with the copy.
    EXPECT_EQ(threads_named_after_join("qz-import-read"), 0);
}

TEST(CopyCard, ASourceCutShortUnderTheCopyIsAMismatchNamedAsSuch) {
    // Cut to a few bytes once the first block is copied: the copy ends where the file now ends
    // (the block read ahead meanwhile at most), and its digest names the difference; the import
    // goes on.
    test::TempDir tmp;
    // Three lengths of more than a block each, so that after the first block and one read ahead
    // there is still a good part of the file to lose.
    const std::string clip = big_clip() + big_clip() + big_clip();
    const fs::path card = test::make_card(tmp / "disk", "A001", {{"A.mov", clip}, {"B.mov", "other bytes"}});
    const fs::path dest = tmp / "OCF" / "A001";
    bool cut = false;
    const ImportedCard got = copy_card(manifest_of(card), dest, {.progress = [&](std::uint64_t) {
                                           // std::exchange gives the old value and sets the flag,
                                           // so the file is cut on the first call alone; the calls
                                           // for later blocks and for B.mov do nothing.
                                           if (!std::exchange(cut, true)) fs::resize_file(card / "A.mov", 10);
                                       }});
    EXPECT_FALSE(got.ok());
    EXPECT_EQ(got.mismatched, (std::vector<std::string>{"A.mov"}));
    // The one verified file is B.mov, copied after the mismatch, which shows that the card went
    // on.
    EXPECT_EQ(got.verified, 1);
    ASSERT_EQ(got.details.size(), 2u);
    EXPECT_EQ(got.details[0]["status"], "mismatch");
    EXPECT_THAT(got.details[0]["error"].get<std::string>(), HasSubstr(" no coincide: MHL "));
    // Only an upper bound can be checked, as how much was read before the cut depends on the
    // reading thread.
    EXPECT_LT(fs::file_size(dest / "A.mov"), clip.size());
    EXPECT_EQ(base::read_file(dest / "B.mov"), "other bytes");
}

TEST(CopyCard, ALinkAtThePartIsRefusedAndItsTargetUntouched) {
    test::TempDir tmp;
    const fs::path card = test::make_card(tmp / "disk", "A001", {{"A.mov", "bytes"}});
    const fs::path dest = tmp / "OCF" / "A001";
    const fs::path target = test::write_file(tmp / "outside.txt", "not the card's");
    fs::create_directories(dest);
    // The link stands at the very name the copy writes first. Opening it in the ordinary way would
    // follow it and cut the file outside to nothing before the first byte is copied.
    fs::create_symlink(target, dest / "A.mov.part");
    try {
        copy_card(manifest_of(card), dest);
        ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
        EXPECT_EQ(e.what(), "cannot write " + (dest / "A.mov.part").string() + ": a link stands there (not followed)");
    }
    EXPECT_EQ(base::read_file(target), "not the card's");
    // The link is left for a person to look at: it is neither removed nor renamed into place as
    // the clip.
    EXPECT_TRUE(fs::is_symlink(dest / "A.mov.part"));
    EXPECT_FALSE(fs::exists(dest / "A.mov"));
}

// --- copy_materials ---------------------------------------------------------------------------

TEST(CopyMaterials, TakesLooseFilesByExtensionAndRecopiesANewerOneOfTheSameSize) {
    test::TempDir tmp;
    const auto disk = test::make_shuttle_disk(tmp / "Volumes", "SHUTTLE_A", "DAY01");
    // A link to a folder above the day, under a name with a material's extension. Following it
    // would walk the disk round and round; it must be passed over, and it does not count as a
    // problem.
    fs::create_symlink(tmp / "Volumes", disk.day / "luts" / "loop.cube");
    std::vector<fs::path> roots;
    // The card folders are handed over so that what belongs to a card is not also taken as a loose
    // file of the day.
    for (const auto& c : mhl::discover_cards(disk.day)) roots.push_back(c.root);
    const fs::path ocf = tmp / "OCF";
    test::CapturedLog log;
    i18n::set_language("es");
    const MaterialsCopy got = copy_materials(disk.day, ocf, roots, log.sink());
    EXPECT_EQ(got.paths, disk.materials);
    EXPECT_THAT(got.problems, IsEmpty());
    EXPECT_EQ(files_under(ocf / "_materiales"), disk.materials);
    EXPECT_TRUE(log.contains("  materiales de la jornada: 3 archivo(s) → _materiales/"));

    // A re-exported LUT of the same size replaces the copy; an unchanged one is left alone.
    const fs::path lut = disk.day / "luts" / "show.cube";
    // Same length as the LUT it replaces, so size cannot tell them apart; the newer time of the
    // source is what calls for a new copy.
    test::write_aged(lut, "LUT_3D_SIZE 3\n", std::chrono::hours(1));
    // The opposite case: here the copy is newer than its source, and that must not lead to a new
    // copy.
    test::write_file(ocf / "_materiales" / "reports" / "camera.pdf", "%PDF-1.4\n");  // newer than its source
    copy_materials(disk.day, ocf, roots);
    EXPECT_EQ(base::read_file(ocf / "_materiales" / "luts" / "show.cube"), "LUT_3D_SIZE 3\n");
    EXPECT_EQ(fs::last_write_time(ocf / "_materiales" / "luts" / "show.cube"), fs::last_write_time(lut));
    // A recopied file takes its source's time, as the LUT just did. That the times still differ
    // therefore proves that the PDF was left alone.
    EXPECT_NE(fs::last_write_time(ocf / "_materiales" / "reports" / "camera.pdf"),
              fs::last_write_time(disk.day / "reports" / "camera.pdf"));
}

// --- import_day -------------------------------------------------------------------------------

class ImportDay : public ::testing::Test {
protected:
    // The expected messages are in Spanish, so the language is set before anything runs. The
    // recipe is as small as an import needs: its project name becomes the folder "Film" that
    // day_dir() looks in.
    void SetUp() override {
        i18n::set_language("es");
        server.start();
        recipe = test::write_file(tmp / "receta.json", R"({"project_name": "Film", "outputs": []})");
    }
    // Without a server the configuration has neither address nor token, and the import copies and
    // verifies without registering or closing. Tests about files alone use that form; each call
    // gives a fresh configuration that a test may change.
    NodeConfig config(bool with_server = true) {
        NodeConfig c{
            .project_id = "p1", .day = "DAY01", .recipe_path = recipe.string(), .work_dir = (tmp / "work").string()};
        if (with_server) {
            c.server = server.url();
            c.token.set("standin-token");
        }
        return c;
    }
    // Where the import puts the day: work folder, project name from the recipe, then the day. OCF/
    // and import_report.json are below it.
    fs::path day_dir() const { return tmp / "work" / "Film" / "DAY01"; }

    test::TempDir tmp;
    standin::varnex::Server server;
    fs::path recipe;
    test::CapturedLog log;
    const std::string close_route = "/projects/p1/nimbara/days/DAY01/close";
    const std::string reports_route = "/projects/p1/ingest/reports";
};

TEST_F(ImportDay, OneDiskTwiceRegistersAndClosesThenCopiesNothingAndRewritesTheReports) {
    const auto disk = test::make_shuttle_disk(tmp / "Volumes", "SHUTTLE_A", "DAY01");
    NodeConfig cfg = config();
    // The report is compared as JSON throughout, the same form that is written to
    // import_report.json and read back further down.
    const Json first = import_day(cfg, disk.day, {.note = "wrap", .log = log.sink()}).to_json();
    EXPECT_EQ(first["errors"], Json::array());
    EXPECT_EQ(first["ok"], true);
    EXPECT_EQ(first["closed"], true);
    EXPECT_EQ(first["status"], "queued");
    EXPECT_EQ(first["registered"], Json({"A001", "B001", "SND01"}));
    EXPECT_EQ(first["materials"], Json(disk.materials));
    // at(0) throws when no close was sent, so a missing request fails here. The body holds the
    // note and nothing else.
    EXPECT_EQ(server.requests_to("POST", close_route).at(0).json(), Json({{"note", "wrap"}}));
    const auto sent = server.last_report("p1", "DAY01", "B001");
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["source"], "disk");
    EXPECT_EQ((*sent)["manifest"], Json({{"format", "ascmhl"}, {"source", ""}}));
    // A disk import has no bucket, and the key must be left out altogether.
    EXPECT_FALSE(sent->contains("bucket"));
    EXPECT_TRUE(log.contains("Jornada DAY01 de Film ← " + disk.day.string()));
    EXPECT_TRUE(log.contains("Jornada DAY01 en cola en Varnex (origen: disco)."));

    const fs::path ocf = day_dir() / "OCF";
    EXPECT_EQ(files_under(ocf / "A001"), (std::vector<std::string>{"A001.mhl", "A001C001.mov", "A001C002.mov"}));
    EXPECT_EQ(files_under(ocf / "_reports"), (std::vector<std::string>{"A001.json", "B001.json", "SND01.json"}));
    EXPECT_FALSE(fs::exists(ocf / "_materiales" / "extra")) << "a stray .mov is no material";
    const Json written = base::read_json_file(day_dir() / "import_report.json");
    EXPECT_EQ(written, first);
    // Walks the keys as written, because their order in the file is checked as well as their
    // presence. "materials" stands after "ok", and "finished_at" is the last key.
    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "node_version", "host", "project_id", "project", "day",
                                              "source", "day_dir", "ocf_dir", "started_at", "cards", "registered",
                                              "closed", "status", "errors", "ok", "materials", "finished_at"}));

    // With every clip already in place, the card's report is taken away to show that a run which
    // copies nothing still writes it.
    fs::remove(ocf / "_reports" / "A001.json");
    // From here on the server's requests are those of the second import alone, which the counts of
    // 3 reports and 1 close below depend on.
    server.clear_requests();
    EXPECT_EQ(server.day_record("p1", "DAY01")["source"], "disk");
    // The day is in the queue now: the server answers the second close 409, which is no error
    // for an import that changed nothing of the day.
    const Json second = import_day(cfg, disk.day, {.log = log.sink()}).to_json();
    for (const auto& card : second["cards"]) {
        SCOPED_TRACE(card["card"].get<std::string>());
        EXPECT_EQ(card["copied"], 0);
        EXPECT_EQ(card["extra"], 0);
        // Skipped equals files for each card, so every listed file was found in place and none was
        // passed over without a count.
        EXPECT_EQ(card["skipped"], card["files"]);
    }
    EXPECT_TRUE(fs::exists(ocf / "_reports" / "A001.json"));
    EXPECT_EQ(server.requests_to("POST", reports_route).size(), 3u);
    EXPECT_EQ(server.requests_to("POST", close_route).size(), 1u);
    EXPECT_EQ(second["errors"], Json::array());
    EXPECT_EQ(second["ok"], true);
    EXPECT_EQ(second["closed"], true);
    EXPECT_EQ(second["status"], "queued");
    EXPECT_TRUE(log.contains("Jornada DAY01 ya en cola en Varnex; esta importación no cambió nada."));
    EXPECT_THAT(import_verdict(day_dir()), IsEmpty());

    // One that brings something new (a LUT made since) does change the day the server queued:
    // the 409 stays an error, and the day must be closed again on purpose.
    test::write_aged(disk.day / "luts" / "night.cube", "LUT_3D_SIZE 2\n");
    const Json third = import_day(cfg, disk.day).to_json();
    EXPECT_EQ(third["errors"], Json({"Varnex no cerró la jornada (409): day already queued"}));
    EXPECT_EQ(third["ok"], false);
    EXPECT_EQ(third["closed"], false);
}

TEST_F(ImportDay, TwoCardsOfOneNameAndNamesThatAreNoCardCopyNothingOfThemAndKeepTheDayOpen) {
    const auto disk = test::make_shuttle_disk(tmp / "Volumes", "SHUTTLE_A", "DAY01", {"A001"});
    // The same card name in two folders of one day: both would go to OCF/A001. The name "_extra"
    // is refused for another reason; folders such as _reports and _materiales live beside the
    // cards under OCF/.
    test::make_small_card(disk.day / "more", "A001");
    test::make_small_card(disk.day, "_extra");
    NodeConfig cfg = config();
    const Json got = import_day(cfg, disk.day, {.log = log.sink()}).to_json();
    EXPECT_EQ(got["errors"], Json({"tarjeta A001: repetida en " + (disk.day / "A001").string() + " y " +
                                       (disk.day / "more/A001").string(),
                                   "tarjeta _extra: nombre no válido"}));
    // The name is registered once despite the two folders, beside the sound card. The error alone
    // keeps the day open: reports are sent, but no close is.
    EXPECT_EQ(got["registered"], Json({"A001", "SND01"}));
    EXPECT_THAT(server.requests_to("POST", close_route), IsEmpty());
    EXPECT_EQ(files_under(day_dir() / "OCF" / "A001"),
              (std::vector<std::string>{"A001.mhl", "A001C001.mov", "A001C002.mov"}));
    EXPECT_FALSE(fs::exists(day_dir() / "OCF" / "_extra"));
    EXPECT_TRUE(log.contains("La jornada no verifica completa; no se cierra. Corrige y vuelve a importar."));
}

// One disk, one server and one work folder serve all the rows, so the order counts: copies made by
// earlier rows are still there for later ones. A row that changes the disk must put it back in
// `undo`, or every row after it sees the change.
TEST_F(ImportDay, EndingsAndAnswers) {
    const auto disk = test::make_shuttle_disk(tmp / "Volumes", "SHUTTLE_A", "DAY01", {"A001"});
    test::TempDir empty;
    struct Row {
        std::string name;
        std::function<void(NodeConfig&, fs::path& source, ImportOptions&)> setup;
        std::vector<std::string> errors;
        bool closed;
        // With A001 and SND01 on the disk a full run sends 2. Zero means the import ended before
        // registering or had no session.
        std::size_t reports_sent;
        //! Run where folder permissions hold (root reads everything).
        bool without_privileges = false;
        //! Puts the disk back as it was.
        std::function<void()> undo = {};
        //! Checks the errors in place of `errors` (texts with figures the test cannot know).
        std::function<void(const Json& errors)> check_errors = {};
    };
    // A folder of loose sound beside the cards. The rows that need it make it and remove it again.
    const fs::path sound = disk.day / "SOUND";
    // A sound roll as a recorder leaves it mid-take: the RIFF and data sizes not written yet.
    const auto mid_take = [](const fs::path& path) {
        // A whole one-second file is written first, then bytes 4 to 7 are overwritten: the size
        // field that follows the "RIFF" tag. It now claims 4294967295 bytes, far more than the
        // file has, while the rest stays as write_wav left it.
        const fs::path wav = test::write_wav(path, {.seconds = 1});
        std::string bytes = base::read_file(wav);
        bytes.replace(4, 4, "\xff\xff\xff\xff");
        test::write_file(wav, bytes);
    };
    const fs::path linked_card = tmp / "elsewhere" / "C001";
    const fs::path other_day = tmp / "Volumes" / "SHUTTLE_B" / "DAY01";
    const fs::path inside_day = tmp / "Volumes" / "INSIDE" / "DAY01";
    const std::vector<Row> rows = {
        {"recipe that fails to load",
         [&](NodeConfig& c, fs::path&, ImportOptions&) { c.recipe_path = (tmp / "missing.json").string(); },
         {},
         false,
         0},
        {"source that is no folder",
         [&](NodeConfig&, fs::path& s, ImportOptions&) { s = tmp / "nowhere"; },
         {"no existe la carpeta " + (tmp / "nowhere").string()},
         false,
         0},
        {"no card",
         [&](NodeConfig&, fs::path& s, ImportOptions&) { s = empty.path(); },
         {"no hay tarjetas con MHL debajo de " + empty.path().string()},
         false,
         0},
        {"no session: copied and verified, nothing sent",
         [&](NodeConfig& c, fs::path&, ImportOptions&) { c.token.set(std::nullopt); },
         {},
         false,
         0},
        {"card report refused",
         [&](NodeConfig&, fs::path&, ImportOptions&) {
             // The scripted refusal meets the first report, A001's. SND01's is still sent and
             // accepted, hence 2 requests and a single error, and the day is not closed.
             server.script("POST", reports_route, Reply::detail(403, "not your project"));
         },
         {"Varnex no registró la tarjeta A001 (403): not your project"},
         false,
         2},
        {"left open", [&](NodeConfig&, fs::path&, ImportOptions& o) { o.close = false; }, {}, false, 2},
        {"a materials folder that cannot be read: not closed",
         [&](NodeConfig&, fs::path&, ImportOptions&) {
             test::write_aged(sound / "take1.wav", "RIFF take");
             // The import runs as "nobody": it must get through to the disk and write its work folder.
             test::open_to_all(tmp.path(), disk.day / "A001");
             test::open_to_all(tmp.path(), recipe.parent_path());
             // The work folder of the rows before belongs to the user running the tests, and the
             // import of this row could not write in it. It is made anew and opened to all.
             fs::remove_all(tmp / "work");
             fs::create_directories(tmp / "work");
             fs::permissions(tmp / "work", fs::perms::all);
             // Comes last, since the take has to be written into the folder before it is shut.
             fs::permissions(sound, fs::perms::none);
         },
         {(disk.day / "SOUND").string() + ": no se puede leer (Permission denied); no se copia"},
         false,
         2,
         true,
         [&] {
             // The folder needs its permissions back before it can be listed and emptied.
             fs::permissions(sound, fs::perms::owner_all);
             fs::remove_all(sound);
         }},
        {"the disk pulled after its last card: not closed",
         [&](NodeConfig&, fs::path& s, ImportOptions& o) {
             // The import runs on a copy of the disk, because this row deletes its source halfway
             // and the other rows still need theirs.
             const fs::path copy = tmp / "Volumes" / "PULLED" / "DAY01";
             fs::create_directories(copy.parent_path());
             fs::copy(disk.day, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
             s = copy;
             // `copy` is captured by value: the path is a local of this set-up, which has returned
             // by the time the import logs its lines.
             o.log = [copy](std::string_view line) {
                 // The last card's verdict: copied, its report written, the materials still to come.
                 if (line.starts_with("  SND01: ") && line.find("verificados") != std::string_view::npos)
                     fs::remove_all(copy);
             };
         },
         {(tmp / "Volumes" / "PULLED" / "DAY01").string() +
          ": no se puede leer (No such file or directory); no se copia"},
         false,
         2},
        {"a card folder that is a link: named, not copied",
         [&](NodeConfig&, fs::path&, ImportOptions&) {
             test::make_small_card(linked_card.parent_path(), "C001");
             // The card is whole and good but lies outside the day, reached by a link. Its folder
             // name is what gets reported, and the two real cards are registered as usual.
             fs::create_directory_symlink(linked_card, disk.day / "C001");
         },
         {(disk.day / "C001").string() + ": la tarjeta es un enlace; no se copia"},
         false,
         2,
         false,
         [&] { fs::remove(disk.day / "C001"); }},
        {"a sound folder that is a link: named, not copied, not closed",
         [&](NodeConfig&, fs::path&, ImportOptions&) {
             test::write_aged(tmp / "elsewhere" / "SOUND" / "take1.wav", "RIFF take");
             fs::create_directory_symlink(tmp / "elsewhere" / "SOUND", sound);
         },
         {sound.string() + ": es un enlace; no se copia"},
         false,
         2,
         false,
         [&] { fs::remove(sound); }},
        {"a sound file that is a link: named, not copied, not closed",
         [&](NodeConfig&, fs::path&, ImportOptions&) {
             test::write_aged(tmp / "elsewhere" / "take2.wav", "RIFF take");
             fs::create_directories(sound);
             fs::create_symlink(tmp / "elsewhere" / "take2.wav", sound / "take2.wav");
         },
         {(sound / "take2.wav").string() + ": es un enlace; no se copia"},
         false,
         2,
         false,
         [&] { fs::remove_all(sound); }},
        {"a sound roll named with a line end: named, not copied, not closed",
         [&](NodeConfig&, fs::path&, ImportOptions&) { test::write_aged(sound / "snd\nnl.wav", "RIFF take"); },
         {sound.string() + "/snd\\nnl.wav: nombre con caracteres de control; no se copia"},
         false,
         2,
         false,
         [&] { fs::remove_all(sound); }},
        {"a sound roll still being written: named, not copied, not closed",
         [&](NodeConfig&, fs::path&, ImportOptions&) { mid_take(sound / "260115_002.wav"); },
         {(sound / "260115_002.wav").string() + ": el audio está incompleto o cambiando"},
         false,
         2,
         false,
         [&] {
             // `undo` runs after the import, so it can also look at the work folder before
             // clearing up: the unfinished roll must not have got into _materiales.
             EXPECT_FALSE(fs::exists(day_dir() / "OCF" / "_materiales" / "SOUND" / "260115_002.wav"));
             fs::remove_all(sound);
         }},
        {"a sound roll whose header says more than it holds: named, not copied",
         [&](NodeConfig&, fs::path&, ImportOptions&) {
             // The header is true for a full second of sound; cutting 1000 bytes off the end
             // leaves it promising more than there is. Unlike the roll mid-take, its header looks
             // ordinary.
             const fs::path wav = test::write_wav(sound / "260115_003.wav", {.seconds = 1});
             fs::resize_file(wav, fs::file_size(wav) - 1000);
         },
         {(sound / "260115_003.wav").string() + ": el audio está incompleto o cambiando"},
         false,
         2,
         false,
         [&] { fs::remove_all(sound); }},
        {"a sound roll of 0 bytes, just made, beside one being written: both named, not closed",
         [&](NodeConfig&, fs::path&, ImportOptions&) {
             // Two bad rolls side by side get different reasons, one empty and one incomplete, and
             // the first does not hide the second.
             test::write_file(sound / "260115_004.wav", "");
             mid_take(sound / "260115_005.wav");
         },
         {(sound / "260115_004.wav").string() + ": el audio está vacío (sin muestras)",
          (sound / "260115_005.wav").string() + ": el audio está incompleto o cambiando"},
         false,
         2,
         false,
         [&] {
             EXPECT_FALSE(fs::exists(day_dir() / "OCF" / "_materiales" / "SOUND" / "260115_004.wav"));
             fs::remove_all(sound);
         }},
        {"a sound roll of its header alone: named, not copied",
         [&](NodeConfig&, fs::path&, ImportOptions&) { test::write_wav(sound / "260115_006.wav", {.seconds = 0}); },
         {(sound / "260115_006.wav").string() + ": el audio está vacío (sin muestras)"},
         false,
         2,
         false,
         [&] {
             EXPECT_FALSE(fs::exists(day_dir() / "OCF" / "_materiales" / "SOUND" / "260115_006.wav"));
             fs::remove_all(sound);
         }},
        {"a card folder whose name is not UTF-8: named, registered under no other name",
         [&](NodeConfig&, fs::path&, ImportOptions&) { test::make_small_card(disk.day, "A001\xff\x43"); },
         {"tarjeta A001\\xffC: nombre que no es UTF-8"},
         false,
         2,
         false,
         [&] {
             // The last letter is written \x43 so that the escape before it ends: "\xffC" would be
             // read as one number too large for a byte. 0xff occurs nowhere in UTF-8, so the name
             // cannot be decoded.
             fs::remove_all(disk.day / "A001\xff\x43");
             EXPECT_FALSE(fs::exists(day_dir() / "OCF" / "A001\xff\x43"));
         }},
        {"a card of a name already imported from another disk with other files: not mixed",
         [&](NodeConfig&, fs::path& s, ImportOptions&) {
             // This row needs the A001 that the rows before have imported from SHUTTLE_A. The new
             // disk has a card of the same name with other files, and just the sound card is
             // registered, hence 1 report.
             test::make_shuttle_disk(tmp / "Volumes", "SHUTTLE_B", "DAY01", {"A001"});
             s = other_day;
         },
         {"tarjeta A001: " + (other_day / "A001").string() + " tiene otros archivos que " +
          (day_dir() / "OCF" / "A001").string() + "; no se mezclan"},
         false,
         1,
         false,
         [&] {
             // The clip's text names its disk, so it shows at once which card is in the work
             // folder. The card's report must also still point to the first disk.
             EXPECT_EQ(base::read_file(day_dir() / "OCF" / "A001" / "A001C001.mov"), "A001 clip 1 of SHUTTLE_A\n");
             EXPECT_EQ(base::read_json_file(day_dir() / "OCF" / "_reports" / "A001.json")["source_dir"],
                       (disk.day / "A001").string());
             fs::remove_all(other_day.parent_path());
         }},
        {"the work folder inside the day folder: refused before anything is copied",
         [&](NodeConfig& c, fs::path& s, ImportOptions&) {
             // The day is copied elsewhere first, so that a work folder made by mistake would not
             // spoil the shared disk. An import writing below the folder it reads from would be
             // adding to its own source.
             s = inside_day;
             fs::create_directories(s.parent_path());
             fs::copy(disk.day, s, fs::copy_options::recursive);
             c.work_dir = (s / "work").string();
         },
         {"la carpeta de trabajo " + (inside_day / "work").string() + " está dentro de la jornada " +
          inside_day.string() + "; usa otra"},
         false,
         0,
         false,
         [&] { EXPECT_FALSE(fs::exists(inside_day / "work")); }},
        {"more to copy than the work disk has room for: said before anything is copied",
         [&](NodeConfig&, fs::path&, ImportOptions&) {
             struct statvfs info {};
             ASSERT_EQ(::statvfs(tmp.path().c_str(), &info), 0);
             // The space open to ordinary users plus 1 GiB, so the card cannot fit whatever the
             // disk of the machine running the test.
             const std::uint64_t more = std::uint64_t(info.f_bavail) * info.f_frsize + (std::uint64_t(1) << 30);
             card_with_mhl(disk.day, "Z001", entry("Z.mov", more), {});
             // resize_file needs a file that exists, so an empty one is made first and then
             // stretched to the size the MHL gives.
             std::ofstream(disk.day / "Z001" / "Z.mov").close();
             fs::resize_file(disk.day / "Z001" / "Z.mov", more);  // sparse: costs nothing
         },
         {},
         false,
         0,
         false,
         [&] {
             EXPECT_FALSE(fs::exists(day_dir() / "OCF" / "Z001"));
             fs::remove_all(disk.day / "Z001");
         },
         [&](const Json& errors) {
             // The message holds the sizes needed and left, which change from machine to machine,
             // so it is matched by its shape.
             ASSERT_EQ(errors.size(), 1u);
             EXPECT_THAT(errors[0].get<std::string>(),
                         ::testing::MatchesRegex("no hay sitio en .*/OCF: la copia necesita [0-9.]+ [KMGT]?B y "
                                                 "quedan [0-9.]+ [KMGT]?B"));
         }},
        {"closed but blocked",
         [&](NodeConfig&, fs::path&, ImportOptions&) {
             // The close request itself succeeds with 200, so `closed` is true, but the status in
             // the answer is "blocked". That is reported as an error and the import is not ok.
             server.script("POST", close_route,
                           Reply::json(200, {{"status", "blocked"}, {"error", "1 of 2 cards not verified"}}));
         },
         {"la jornada quedó «blocked» en Varnex: 1 of 2 cards not verified"},
         true,
         2},
        {"closed and queued", [](NodeConfig&, fs::path&, ImportOptions&) {}, {}, true, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Requests and scripted answers of the row before are dropped, otherwise an unused script
        // or an old request would count against this row.
        server.clear_requests();
        server.clear_scripts();
        NodeConfig cfg = config();
        fs::path source = disk.day;
        ImportOptions options;
        row.setup(cfg, source, options);
        // The result of the unprivileged run comes back as text, so the report is dumped on that
        // side and parsed on this one.
        const Json got = row.without_privileges ? base::parse_json(test::without_privileges([&] {
            return base::dump_json(import_day(cfg, source, options).to_json());
        }))
                                                : import_day(cfg, source, options).to_json();
        // Before the checks, because an ASSERT that fails leaves the test at once and must not
        // leave the disk changed.
        if (row.undo) row.undo();
        if (row.name.starts_with("recipe")) {
            ASSERT_EQ(got["errors"].size(), 1u);
            EXPECT_THAT(got["errors"][0].get<std::string>(), ::testing::StartsWith("receta: "));
        } else if (row.check_errors) {
            row.check_errors(got["errors"]);
        } else {
            EXPECT_EQ(got["errors"], Json(row.errors));
        }
        // An empty `errors` means a good import, except for the recipe row and the rows with
        // check_errors, whose texts are checked elsewhere.
        EXPECT_EQ(got["ok"], row.errors.empty() && !row.name.starts_with("recipe") && !row.check_errors);
        EXPECT_EQ(got["closed"], row.closed);
        EXPECT_EQ(server.requests_to("POST", reports_route).size(), row.reports_sent);
        // The key is there once a card was looked at; an import that ended before its first card
        // has no materials to tell of.
        EXPECT_EQ(got.contains("materials"), !got["cards"].empty());
        // A refusal to write inside the disk writes no report either.
        if (row.name.starts_with("the work folder inside"))
            EXPECT_EQ(got["day_dir"], "");
        else
            EXPECT_EQ(base::read_json_file(fs::path(got["day_dir"].get<std::string>()) / "import_report.json"), got);
    }
}

// A process that runs an import of the day (tests/support/programs/import_child.cpp, on the
// config's project, day, recipe and work folder) and holds it in its first block copied until
// the parent lets it go; its exit status is 0 when the import was ok.
class HeldImport {
public:
    // Starts the child and returns once it has said it is held or has ended. Two pipes join them:
    // `ready` carries the child's word to the parent on its standard output, `go` is the child's
    // standard input.
    HeldImport(const NodeConfig& cfg, const fs::path& source) {
        int ready[2], go[2];
        // With O_CLOEXEC the child keeps none of these four descriptors; just the copies made onto
        // its standard input and output survive. A stray copy of a writing end in the child would
        // keep the other side from seeing the pipe close.
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> args = {QZ_IMPORT_CHILD, cfg.project_id, cfg.day, cfg.recipe_path.value_or(""),
                                         cfg.work_dir,    source.string()};
        // The pointers lead into the strings of `args`, which must neither change nor go away
        // before the child is started. The list ends with a null pointer, as posix_spawn requires.
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, go[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        ::close(go[0]);
        // posix_spawn returns the error number itself and leaves the pid undefined on failure. The
        // constructor throws here, so the destructor will not run and the remaining ends are
        // closed by hand.
        if (spawned != 0) {
            pid_ = -1;
            ::close(ready[0]);
            ::close(go[1]);
            throw std::runtime_error("cannot start " + args[0]);
        }
        go_ = go[1];
        char b = 0;
        // Blocks until the child writes a byte or ends. The parent has closed its own writing end,
        // so a child that dies early gives 0 bytes and held_ stays false, instead of a test that
        // hangs.
        held_ = ::read(ready[0], &b, 1) == 1 && b == 'y';
        ::close(ready[0]);
    }
    // Lets the child go even when a failed ASSERT leaves the test early, so no process stays
    // behind with the day locked.
    ~HeldImport() { finish(); }
    pid_t pid() const { return pid_; }
    bool held() const { return held_; }
    // Runs again from the destructor after a test has called it. When pid_ is not positive there
    // is no child to wait for, and the code kept from before is given.
    int finish() {
        if (pid_ <= 0) return code_;
        code_ = qz::test::release_held(pid_, go_);
        return code_;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool held_ = false;
    // Stays -1 until the child has been let go, so it cannot be mistaken for the 0 of a good
    // import.
    int code_ = -1;
};

TEST_F(ImportDay, ASecondImportOfTheDayIsRefusedAtOnceAndTheFirstEndsWhole) {
    // Longer than a block, so the child is held with the clip still under its temporary name.
    const std::string clip = big_clip();
    const fs::path day = tmp / "Volumes" / "SHUTTLE_A" / "DAY01";
    test::make_card(day, "A001", {{"Clips/A001C001.mov", clip}});
    const fs::path dest = day_dir() / "OCF" / "A001" / "Clips" / "A001C001.mov";
    HeldImport first(config(false), day);
    ASSERT_TRUE(first.held());
    ASSERT_TRUE(fs::exists(base::part_path(dest)));
    // The inode is noted to be compared after the second attempt: a part that had been removed and
    // made again would most likely have the same name and size but another inode.
    struct stat before {};
    ASSERT_EQ(::lstat(base::part_path(dest).c_str(), &before), 0);
    NodeConfig cfg = config(false);
    try {
        import_day(cfg, day);
        ADD_FAILURE() << "the second import ran";
    } catch (const day_run::DayBusy& e) {
        // The pid in the message is the child's, so whoever reads it can find the process that has
        // the day.
        EXPECT_EQ(std::string(e.what()),
                  "la jornada DAY01 ya la está procesando el proceso " + std::to_string(first.pid()));
    }
    // The first one's copy is as it left it.
    struct stat after {};
    ASSERT_EQ(::lstat(base::part_path(dest).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(fs::exists(dest));
    // The refused import must not have disturbed the first, which now copies the rest and ends
    // with 0. The clip is then compared whole.
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(base::read_file(dest), clip);
    EXPECT_FALSE(fs::exists(base::part_path(dest)));
    EXPECT_TRUE(base::read_json_file(day_dir() / "import_report.json")["ok"].get<bool>());
}

// The day's lock file removed by hand while an import copies lets a second writer lock a new
// one: the first stops before its next card, writing nothing more beside the other.
TEST_F(ImportDay, AnImportWhoseLockFileWasRemovedStopsBeforeItsNextCard) {
    const fs::path day = tmp / "Volumes" / "SHUTTLE_A" / "DAY01";
    test::make_small_card(day, "A001");
    test::make_small_card(day, "B001");
    // Also the mark that the swap has been done: the log function is called for many lines, and it
    // must act on one of them.
    std::unique_ptr<test::HeldChild> second;
    ImportOptions options;
    options.log = [&](std::string_view line) {
        // The line comes when A001 is verified, and B001 has not been started, which is the gap
        // this test is about.
        if (second || !line.starts_with("  A001: 2 archivo(s) verificados")) return;
        // The first import still has its lock, but on a file that no longer has a name. The next
        // one to lock the day makes a new file there and gets it, so both would believe the day is
        // theirs.
        fs::remove(day_dir() / std::string(day_run::DAY_LOCK_FILE));
        const fs::path folder = day_dir();
        // The lock is taken in another process, as a second import would do, and lives as long as
        // that child holds the shared pointer. The folder is captured by value for use over there.
        second = std::make_unique<test::HeldChild>(
            [folder] { return std::make_shared<base::FileLock>(day_run::lock_day(folder, "DAY01")); });
    };
    NodeConfig cfg = config(false);
    try {
        import_day(cfg, day, options);
        ADD_FAILURE() << "the import went on";
    } catch (const day_run::DayLockLost& e) {
        EXPECT_EQ(std::string(e.what()), "el bloqueo de la jornada DAY01 (" +
                                             (day_dir() / std::string(day_run::DAY_LOCK_FILE)).string() +
                                             ") ya no es el que tomó este proceso (lo borraron o lo cambiaron); "
                                             "se detiene para no escribir a la vez que otro");
    }
    ASSERT_TRUE(second && second->held());
    // The file now at that path is locked by the child, so the first import must not have taken it
    // back or removed it on its way out.
    EXPECT_EQ(base::lock_holder(day_dir() / std::string(day_run::DAY_LOCK_FILE)), second->pid());
    EXPECT_TRUE(fs::exists(day_dir() / "OCF/A001/A001.mhl"));
    EXPECT_FALSE(fs::exists(day_dir() / "OCF/B001"));
    // Not even the report is written, since the day folder now belongs to another writer.
    EXPECT_FALSE(fs::exists(day_dir() / "import_report.json"));
    EXPECT_EQ(second->release(), 0);
}

TEST(CopyCard, APartPutInPlaceOfTheOneBeingWrittenIsNotRenamed) {
    test::TempDir tmp;
    const std::string clip = big_clip();
    const fs::path card = test::make_card(tmp / "disk", "A001", {{"A.mov", clip}});
    const fs::path dest = tmp / "OCF" / "A001";
    bool swapped = false;
    try {
        // The swap is made while the clip is half copied. The copier goes on writing through its
        // open descriptor to a file that has lost its name, while an empty one stands at the path;
        // renaming by name would then put that empty file in place as the clip.
        copy_card(manifest_of(card), dest, {.progress = [&](std::uint64_t) {
                      if (swapped) return;
                      swapped = true;
                      // Another writer's part, as an import of the same day would have made it.
                      fs::remove(dest / "A.mov.part");
                      test::write_file(dest / "A.mov.part", "");
                  }});
        ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("is no longer the file this process wrote; not renamed"));
    }
    EXPECT_FALSE(fs::exists(dest / "A.mov"));
    // Still 0 bytes: the other writer's part was neither written to nor removed.
    EXPECT_EQ(fs::file_size(dest / "A.mov.part"), 0u);
}

TEST_F(ImportDay, ACardCutShortIsFinishedFromItsDiskAndNeverFilledFromAnother) {
    const fs::path disk1 = tmp / "Volumes" / "SHUTTLE_A" / "DAY01";
    const fs::path disk2 = tmp / "Volumes" / "SHUTTLE_B" / "DAY01";
    // The two cards share their name but no file name, so any file of disk two that got in could
    // be told by its name.
    test::make_card(disk1, "A001", {{"A001C001.mov", "disk one clip one"}, {"A001C002.mov", "disk one clip two"}});
    test::make_card(disk2, "A001", {{"A001C009.mov", "disk two's own clip"}});
    const fs::path ocf = day_dir() / "OCF";

    // Disk one's import cut short in its second file, before the card's MHL is copied.
    {
        std::stop_source stopper;
        // Counts progress calls. These clips fit in one block each, so the second call falls in
        // the second file: the first clip is complete by then and the second is not.
        int blocks = 0;
        NodeConfig cfg = config(false);
        EXPECT_THROW(import_day(cfg, disk1,
                                {.progress =
                                     [&](std::uint64_t) {
                                         if (++blocks == 2) stopper.request_stop();
                                     },
                                 .stop = stopper.get_token()}),
                     base::Interrupted);
    }
    // The record names the disk an unfinished copy came from. It is what the refusal below and the
    // later completion rest on.
    ASSERT_TRUE(fs::exists(copying_path(ocf, "A001")));
    const auto left = files_under(ocf / "A001");
    EXPECT_THAT(left, ::testing::Not(::testing::Contains("A001.mhl")));

    // Disk two's card of the same name is refused, and nothing of it goes in.
    NodeConfig cfg = config(false);
    // The clips of disk two would not overwrite anything, which makes this the tempting case:
    // filling the folder up would give a card made of two.
    const auto refused = import_day(cfg, disk2);
    EXPECT_FALSE(refused.ok);
    EXPECT_THAT(refused.errors,
                ElementsAre("tarjeta A001: " + (ocf / "A001").string() + " es una copia sin terminar de " +
                            (disk1 / "A001").string() + "; no se completa con " + (disk2 / "A001").string()));
    EXPECT_EQ(files_under(ocf / "A001"), left);
    // The day's run does not take the card as it stands.
    EXPECT_THAT(import_verdict(day_dir()),
                ::testing::Contains("importación: tarjeta A001: la copia quedó sin terminar; vuelve a importar"));

    // Disk one again: the copy is finished, the record of it gone.
    const auto finished = import_day(cfg, disk1);
    EXPECT_TRUE(finished.ok) << base::dump_json(finished.to_json());
    EXPECT_EQ(files_under(ocf / "A001"), (std::vector<std::string>{"A001.mhl", "A001C001.mov", "A001C002.mov"}));
    EXPECT_FALSE(fs::exists(copying_path(ocf, "A001")));
    EXPECT_THAT(import_verdict(day_dir()), IsEmpty());

    // An unfinished copy nobody recorded is not filled either.
    fs::remove(ocf / "A001" / "A001.mhl");
    const auto unknown = import_day(cfg, disk2);
    EXPECT_THAT(unknown.errors, ElementsAre("tarjeta A001: " + (ocf / "A001").string() +
                                            " es una copia sin terminar de otra tarjeta; bórrala y vuelve a importar"));
    EXPECT_FALSE(fs::exists(ocf / "A001" / "A001C009.mov"));
    // Both wordings once more in English: the first for a copy of unknown source, the second
    // naming the disk that could complete it.
    const i18n::ThreadLanguage english("en");
    EXPECT_EQ(
        unfinished_text("A001", disk2 / "A001", ocf / "A001", std::nullopt),
        "card A001: " + (ocf / "A001").string() + " is an unfinished copy of another card; delete it and import again");
    EXPECT_EQ(unfinished_text("A001", disk2 / "A001", ocf / "A001", disk1 / "A001"),
              "card A001: " + (ocf / "A001").string() + " is an unfinished copy of " + (disk1 / "A001").string() +
                  "; it is not completed from " + (disk2 / "A001").string());
}

// An MHL v1 of the clips with SHA-1 digests only (another offload tool's).
std::string sha1_mhl(const std::vector<test::Clip>& clips) {
    // Lists SHA-1 alone, while the cards from make_card carry MD5. Between the two manifests no
    // digest can be compared, which is the point of the twin below.
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n";
    for (const auto& c : clips) {
        auto h = uploader::hashing::new_hasher("sha1");
        h->update(c.content);
        doc += fmt::format("  <hash><file>{}</file><size>{}</size><sha1>{}</sha1></hash>\n", c.rel, c.content.size(),
                           h->hexdigest());
    }
    return doc + "</hashlist>\n";
}

// Disk one's import of a card killed mid-copy: what may finish it. Only the same card: another
// card of the name with no digest in common is not it, nor is one a forged record names, and a
// record that cannot be read leaves the same card to finish its copy.
TEST_F(ImportDay, AnUnfinishedCopyIsFinishedOnlyByTheSameCard) {
    // The two sets match in paths and in sizes, 17, 17 and 5 bytes, and differ in content.
    // Comparing names and sizes would take one card for the other.
    const std::vector<test::Clip> ones = {
        {"A001C001.mov", "disk one clip one"}, {"A001C002.mov", "disk one clip two"}, {"A001C003.mov", "three"}};
    // Disk two's card of the name: the same paths and sizes, other bytes, digests in SHA-1.
    const std::vector<test::Clip> twos = {
        {"A001C001.mov", "disk two clip one"}, {"A001C002.mov", "disk two clip two"}, {"A001C003.mov", "THREE"}};
    // A row says what disk two holds, what is done to the record once the first import was cut,
    // and which disk is imported next. An empty error expects the copy finished.
    struct Row {
        std::string name;
        std::vector<test::Clip> disk2_card;
        std::function<void(const fs::path& record, const fs::path& disk2)> change;
        bool from_disk2;
        std::string error;  // "" for a copy finished whole
    };
    const fs::path ocf = day_dir() / "OCF";
    const fs::path disk1 = tmp / "Volumes" / "SHUTTLE_A" / "DAY01";
    const fs::path disk2 = tmp / "Volumes" / "SHUTTLE_B" / "DAY01";
    const std::string unfinished = "tarjeta A001: " + (ocf / "A001").string() + " es una copia sin terminar de ";
    const std::vector<Row> rows = {
        {"a twin with no digest in common", twos, [](const fs::path&, const fs::path&) {}, true,
         unfinished + (disk1 / "A001").string() + "; no se completa con " + (disk2 / "A001").string()},
        // Its card a clip short of the copy: the clip left would be covered by no MHL.
        {"a record forged to list disk two's card",
         {twos[0]},
         [&](const fs::path& record, const fs::path& disk) {
             // The record is made to list disk two's entries and to name its folder as the source,
             // so on paper disk two may complete the copy. The files already copied tell
             // otherwise: disk two's MHL has one clip and the folder has files of three.
             Json forged = base::parse_json(base::read_file(record));
             Json entries = Json::array();
             for (const auto& e : manifest_of(disk / "A001").entries)
                 entries.push_back(Json{{"path", e.rel_path}, {"size", *e.size}, {"hashes", Json(e.hashes)}});
             forged["entries"] = entries;
             forged["source_dir"] = (disk / "A001").string();
             test::write_file(record, base::dump_json(forged));
         },
         true,
         unfinished + "otra tarjeta; bórrala y vuelve a importar"},
        {"a record that cannot be read, the same card again", twos,
         [](const fs::path& record, const fs::path&) { test::write_file(record, "{\"entries\": [tru"); }, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Disks and work folder are both made anew for each row, as the copy left by one row would
        // decide the outcome of the next.
        fs::remove_all(tmp / "Volumes");
        fs::remove_all(tmp / "work");
        test::make_card(disk1, "A001", ones);
        fs::create_directories(disk2 / "A001");
        for (const auto& c : row.disk2_card) test::write_aged(disk2 / "A001" / c.rel, c.content);
        test::write_aged(disk2 / "A001" / "A001.mhl", sha1_mhl(row.disk2_card));
        {
            std::stop_source stopper;
            int blocks = 0;
            NodeConfig cfg = config(false);
            EXPECT_THROW(import_day(cfg, disk1,
                                    {.progress =
                                         [&](std::uint64_t) {
                                             // The third call falls in the third clip, since each
                                             // fits in one block. That leaves two whole clips and
                                             // one part, the state checked just below.
                                             if (++blocks == 3) stopper.request_stop();
                                         },
                                     .stop = stopper.get_token()}),
                         base::Interrupted);
        }
        const std::vector<std::string> left = {"A001C001.mov", "A001C002.mov", "A001C003.mov.part"};
        ASSERT_EQ(files_under(ocf / "A001"), left);
        // The record is changed between the cut and the next import, which is the first to read it
        // again.
        row.change(copying_path(ocf, "A001"), disk2);

        NodeConfig cfg = config(false);
        const auto again = import_day(cfg, row.from_disk2 ? disk2 : disk1);
        if (row.error.empty()) {
            EXPECT_TRUE(again.ok) << base::dump_json(again.to_json());
            EXPECT_EQ(files_under(ocf / "A001"),
                      (std::vector<std::string>{"A001.mhl", "A001C001.mov", "A001C002.mov", "A001C003.mov"}));
            EXPECT_FALSE(fs::exists(copying_path(ocf, "A001")));
            EXPECT_THAT(import_verdict(day_dir()), IsEmpty());
            continue;
        }
        EXPECT_FALSE(again.ok);
        EXPECT_THAT(again.errors, ElementsAre(row.error));
        // Nothing of disk two's card went in, and the day's run does not take the card.
        EXPECT_EQ(files_under(ocf / "A001"), left);
        // Sizes are the same on both disks, so a clip replaced by disk two's would not show in the
        // list of files; its text has to be read.
        EXPECT_EQ(base::read_file(ocf / "A001/A001C001.mov"), "disk one clip one");
        EXPECT_THAT(import_verdict(day_dir()),
                    ::testing::Contains("importación: tarjeta A001: la copia quedó sin terminar; vuelve a importar"));
    }
}

TEST_F(ImportDay, WhatACardsFilesCannotBeIsNamedAlikeOnEveryRoad) {
    // Legal names on the disk whose bytes match the MHL, and what stands in place of two files.
    const fs::path day = tmp / "Volumes" / "SHUTTLE_A" / "DAY01";
    // All five are written as plain files first, so the MHL gives each a proper size and digest.
    // Two of them are then replaced on the disk by a FIFO and a link.
    const fs::path card = test::make_card(day, "A001",
                                          {{"A001C001.mov", "clip one"},
                                           {"Clips/A001C002\nevil.mov", "clip two"},
                                           {"Clips/A001C003\ttab.mov", "clip three"},
                                           {"fifo.mov", ""},
                                           {"link.mov", "clip one"}});
    fs::remove(card / "fifo.mov");
    ASSERT_EQ(::mkfifo((card / "fifo.mov").c_str(), 0600), 0);
    fs::remove(card / "link.mov");
    // The link leads to a clip with the very bytes its entry expects. Following it would verify,
    // so every road has to look at the file itself.
    fs::create_symlink("A001C001.mov", card / "link.mov");
    // A card whose clip is not the size its MHL says: left on the disk.
    const fs::path b = test::make_small_card(day, "B001", 1);
    test::write_aged(b / "B001C001.mov", "another length");
    // One text for three roads: the import, the day's run on its result, and local mode. A road
    // that worded it otherwise or lost a file would fail.
    const std::string a001 =
        "tarjeta A001: Clips/A001C002\\nevil.mov: nombre con caracteres de control; Clips/A001C003\\ttab.mov: "
        "nombre con caracteres de control; fifo.mov: no es un archivo regular; link.mov: es un enlace; no se copia";

    // The import.
    NodeConfig cfg = config(false);
    const Json imported = import_day(cfg, day).to_json();
    // The import gives counts for B001 without names; the two roads below add the file's name in
    // brackets.
    EXPECT_EQ(imported["errors"], Json({a001, "tarjeta B001: 1 no coinciden, 0 faltan"}));

    // The day's run on what the import left: the same problems, as the import found them.
    const fs::path ocf = day_dir() / "OCF";
    std::vector<std::string> run;
    // The refused files are not in OCF/, so from the folder alone they could only be called
    // missing. The reasons must come from the reports the import wrote beside the cards.
    for (const auto& check : fetch::verify_day(ocf, fetch::local_reports(ocf)))
        if (!check.ok()) run.push_back("tarjeta " + check.card + ": " + fetch::describe_problems(check));
    EXPECT_EQ(run, (std::vector<std::string>{a001, "tarjeta B001: 1 no coinciden (B001C001.mov), 0 faltan"}));

    // Local mode on the disk itself.
    NodeConfig local_cfg = config();
    local_cfg.report_to_varnex = false;
    const fs::path linked_ocf = tmp / "work2" / "OCF";
    // Linked into a second work folder, away from the copies the import made. Linking finds no
    // problem here; the refusals come when the cards are registered.
    const local::LinkResult linked = local::link_day({day}, linked_ocf);
    EXPECT_THAT(linked.problems, IsEmpty());
    const local::Registration reg =
        local::register_day(local_cfg, linked_ocf, linked.offload, {.sources = linked.sources});
    EXPECT_EQ(reg.errors, (std::vector<std::string>{a001, "tarjeta B001: 1 no coinciden (B001C001.mov), 0 faltan"}));
}

// A card folder that is a link to a card deeper than discovery looks: the import and local
// mode both leave it out, and both say so.
TEST_F(ImportDay, ALinkedCardIsNamedByTheImportAndByLocalModeAlike) {
    const fs::path day = tmp / "Volumes" / "SHUTTLE_A" / "DAY01";
    test::make_small_card(day, "A001");
    test::make_small_card(day / "stash" / "deep" / "er", "B001_C_20260115");
    // The link sits at the top of the day and its target several folders down in the same day, so
    // the card is reached through the link or not at all.
    fs::create_directory_symlink(day / "stash" / "deep" / "er" / "B001_C_20260115", day / "B001_C_20260115");
    const std::string named = (day / "B001_C_20260115").string() + ": la tarjeta es un enlace; no se copia";

    NodeConfig cfg = config(false);
    // The import may have more to say about this day, so its errors need just contain the text,
    // while local mode must give this one and no other.
    const auto imported = import_day(cfg, day);
    EXPECT_THAT(imported.errors, ::testing::Contains(named));

    const local::LinkResult linked = local::link_day({day}, tmp / "work2" / "OCF");
    EXPECT_THAT(linked.cards, ElementsAre("A001"));
    EXPECT_THAT(linked.problems, ElementsAre(named));
}

TEST_F(ImportDay, TwinsByCaseOrNormalisationAreNeverMixedOnAnyWorkDisk) {
    // A shuttle disk (the build's own file system, which tells the names apart) imported onto a
    // real exFAT volume, which does not, and onto the build's own folder: refused alike.
    test::ExfatVolume exfat;
    // The two names look the same on a screen but differ in bytes, which is why they are written
    // as escapes. At the place where they part, 'e' is 0x65 and the composed letter starts with
    // 0xc3, so the decomposed name sorts first.
    const std::string composed = "Escena_\xc3\xa9";     // é as one code point
    const std::string decomposed = "Escena_e\xcc\x81";  // e and a combining accent
    struct Row {
        std::string name;
        std::function<void(const fs::path& day)> make;
        std::function<std::vector<std::string>(const fs::path& day)> errors;
        std::vector<std::string> copied;  // card folders of OCF/ with their files
    };
    // `root` is the card refused and `other` the one that keeps the name. The first in byte order
    // is kept: "A001" before "a001", as 'A' is 0x41 and 'a' 0x61.
    const auto twin = [](const std::string& card, const fs::path& root, const fs::path& other) {
        return "tarjeta " + card + ": " + root.string() + " y " + other.string() +
               " son una sola carpeta en un disco que no distingue mayúsculas; no se mezclan";
    };
    const std::vector<Row> rows = {
        {"two cards of one name but for case",
         [](const fs::path& day) {
             // Both cards have a clip of the same name with other text. Put in one folder, the
             // second would replace the first or be taken for it.
             test::make_card(day, "A001_C_20260115", {{"A001C001.mov", "bytes of the first card\n"}});
             test::make_card(day, "a001_C_20260115", {{"A001C001.mov", "bytes of the second one\n"}});
         },
         [&](const fs::path& day) {
             return std::vector<std::string>{twin("a001_C_20260115", day / "a001_C_20260115", day / "A001_C_20260115")};
         },
         {"A001_C_20260115/A001C001.mov", "A001_C_20260115/A001_C_20260115.mhl"}},
        {"two cards of one name but for normalisation",
         [&](const fs::path& day) {
             test::make_card(day, composed, {{"C001.mov", "composed\n"}});
             test::make_card(day, decomposed, {{"C001.mov", "decomposed\n"}});
         },
         [&](const fs::path& day) {
             // Byte order takes the decomposed name first.
             return std::vector<std::string>{twin(composed, day / composed, day / decomposed)};
         },
         {decomposed + "/C001.mov", decomposed + "/" + decomposed + ".mhl"}},
        {"two files of a card but for case",
         [](const fs::path& day) {
             // Within one card neither file has a claim over the other, so both are refused and
             // just the MHL is copied. Each is named with the one it clashes with.
             test::make_card(day, "A001", {{"Clips/C001.mov", "first clip\n"}, {"clips/c001.mov", "other clip\n"}});
         },
         [](const fs::path&) {
             return std::vector<std::string>{
                 "tarjeta A001: Clips/C001.mov: choca con clips/c001.mov en un disco que "
                 "no distingue mayúsculas; no se mezclan; clips/c001.mov: choca con Clips/C001.mov en un disco "
                 "que no distingue mayúsculas; no se mezclan"};
         },
         {"A001/A001.mhl"}},
        {"two materials but for case",
         [](const fs::path& day) {
             test::make_card(day, "A001", {{"C001.mov", "clip\n"}});
             // Clashing materials are handled like clashing files of a card: both are named and
             // left, while the card itself is copied whole.
             test::write_aged(day / "luts" / "Show.cube", "LUT_3D_SIZE 2\n");
             test::write_aged(day / "luts" / "show.cube", "LUT_3D_SIZE 3\n");
         },
         [](const fs::path& day) {
             return std::vector<std::string>{
                 (day / "luts" / "Show.cube").string() +
                     ": choca con luts/show.cube en un disco que no distingue mayúsculas; no se mezclan",
                 (day / "luts" / "show.cube").string() +
                     ": choca con luts/Show.cube en un disco que no distingue mayúsculas; no se mezclan"};
         },
         {"A001/A001.mhl", "A001/C001.mov"}},
    };
    // Numbers the passes so that each has its own disk and work folder: four rows on two kinds of
    // work disk make 8.
    int n = 0;
    // The expected errors and files do not depend on the work disk. The build's folder could hold
    // both names apart, but the day would then break once moved to a disk that cannot.
    for (const bool on_exfat : {true, false}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name + (on_exfat ? " onto exFAT" : " onto the build's folder"));
            const fs::path day = tmp / fmt::format("disk{}", ++n) / "DAY01";
            row.make(day);
            NodeConfig cfg = config();
            const fs::path work = on_exfat ? exfat / fmt::format("work{}", n) : tmp / fmt::format("work{}", n);
            cfg.work_dir = work.string();
            server.clear_requests();
            const Json got = import_day(cfg, day, {.log = log.sink()}).to_json();
            EXPECT_EQ(got["errors"], Json(row.errors(day)));
            EXPECT_EQ(got["ok"], false);
            EXPECT_EQ(got["closed"], false);
            EXPECT_THAT(server.requests_to("POST", close_route), IsEmpty());
            const fs::path ocf = work / "Film" / "DAY01" / "OCF";
            std::vector<std::string> copied;
            // Folders such as _reports and _materiales are left out, so the list holds card files
            // alone.
            for (const auto& f : files_under(ocf))
                if (!f.starts_with("_")) copied.push_back(f);
            EXPECT_EQ(copied, row.copied);
        }
    }
}

// Here the clash is not within one disk: the first card is already in OCF/ from an earlier import,
// and the second comes under the other spelling. The names on the disk have to be compared with
// those in the work folder too.
TEST_F(ImportDay, ACardOfANameTheWorkFolderHoldsSpelledOtherwiseIsATwin) {
    const fs::path first = tmp / "disk1" / "DAY01";
    const fs::path second = tmp / "disk2" / "DAY01";
    test::make_card(first, "A001", {{"C001.mov", "first\n"}});
    test::make_card(second, "a001", {{"C001.mov", "second\n"}});
    NodeConfig cfg = config(false);
    EXPECT_EQ(import_day(cfg, first).to_json()["ok"], true);
    const Json got = import_day(cfg, second).to_json();
    EXPECT_EQ(got["errors"],
              Json({"tarjeta a001: " + (second / "a001").string() + " y " + (day_dir() / "OCF" / "A001").string() +
                    " son una sola carpeta en un disco que no distingue mayúsculas; no se mezclan"}));
    // The clips have one name and differ in text, so reading it proves that the first card was not
    // touched.
    EXPECT_EQ(base::read_file(day_dir() / "OCF" / "A001" / "C001.mov"), "first\n");
}

TEST_F(ImportDay, AnUnreachableServerEndsTheImportWithoutAReport) {
    const auto disk = test::make_shuttle_disk(tmp / "Volumes", "SHUTTLE_A", "DAY01", {"A001"});
    NodeConfig cfg = config();
    // SetUp started the server, so it has to be stopped here for the import to find nobody at its
    // address.
    server.stop();
    // An answer that refuses, such as 403 or 409, becomes an entry in `errors` and the import ends
    // with a report. No answer at all is thrown to the caller, and import_report.json is not
    // written.
    EXPECT_THROW(import_day(cfg, disk.day).to_json(), http::HttpError);
    EXPECT_FALSE(fs::exists(day_dir() / "import_report.json"));
}

}  // namespace
}  // namespace qz::node::importer
