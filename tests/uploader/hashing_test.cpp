/*
 * Checks the digests and CRC32 of files and of bytes in memory against command line tools, known
 * values and zlib, and checks what a pass reports when its file changes under it. Most tests write
 * repeatable bytes into a temporary folder, run file_hashes or file_digests over them and compare
 * the result with a reference made from the same bytes. Sizes are set around CHUNK_SIZE, because
 * size and chosen digests decide whether a file is mapped, read ahead by threads or read on the
 * caller's thread. The progress function is also the tests' way into a running pass: from it they
 * start another pass, throw, or alter the file after a known block.
 */
#include "qz_uploader/hashing.hpp"

#include "base/error.hpp"
#include "base/process.hpp"
#include "qz_uploader/s3/body.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

namespace qz::uploader::hashing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The tools users compare our digests with, and how to ask each of them.
struct Tool {
    // This must be the canonical name, because it is also the key used to look up the result of
    // file_hashes.
    std::string algo;
    std::vector<std::string> argv;  // the file name is appended
};

// xxhsum picks its variant by number: -H1 is the 64-bit XXH64, -H2 the 128-bit XXH3 and -H3 the
// 64-bit XXH3. An algorithm added to the library needs a row here to be compared with an outside
// tool.
std::vector<Tool> tools() {
    return {
        {"xxh64", {"xxhsum", "-H1"}}, {"xxh128", {"xxhsum", "-H2"}}, {"xxh3", {"xxhsum", "-H3"}},
        {"md5", {"md5sum"}},          {"sha1", {"sha1sum"}},         {"sha256", {"sha256sum"}},
    };
}

// The digest a tool prints for the file ("hex  name" or "XXH3 (name) = hex").
std::string tool_digest(const Tool& tool, const std::filesystem::path& file) {
    auto argv = tool.argv;
    // A tool that is not installed throws, so the test fails instead of passing without a
    // comparison.
    const auto program = base::find_program(argv[0]);
    if (!program) throw std::runtime_error(argv[0] + " is not installed");
    argv[0] = program->string();
    argv.push_back(file.string());
    const auto r = base::run_process(argv, {.timeout = 60s});
    if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
    std::istringstream words(r.out);
    // Both output forms are handled by taking the first word made of 16 or more hex digits, 16
    // being the length of the shortest digest here (64 bits). In "XXH3 (name) = hex" the words
    // before the digest are too short or contain other characters.
    for (std::string word; words >> word;)
        if (word.size() >= 16 &&
            std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isxdigit(c); }))
            return word;
    throw std::runtime_error("no digest in: " + r.out);
}

// The same size and seed give the same bytes on any machine: the standard fixes the output of
// mt19937_64, and the shifts take its bytes lowest first whatever the byte order of the processor.
std::string seeded_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const auto v = rng();
        // The second condition cuts the last word short when n is not a multiple of 8: for n = 10
        // the second word supplies two bytes.
        for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
    }
    return out;
}

// Built from the library's own list, so a new algorithm joins the tests that loop over it without
// a change here.
std::vector<std::string> all_algorithms() {
    return {ALGORITHMS.begin(), ALGORITHMS.end()};
}

// canonical trims white space, lowers the case and then replaces known aliases, so " XXHash64 "
// becomes "xxh64". An unknown name comes back as it is after that cleaning and without an error;
// supported is the one that tells the two apart.
TEST(Hashing, CanonicalNamesAndAliases) {
    struct Row {
        const char* name;
        const char* canon;
        bool supported;
    };
    const std::vector<Row> rows = {
        {"xxh64", "xxh64", true},      {" XXHash64 ", "xxh64", true},
        {"xxhash64be", "xxh64", true}, {"XXH64BE", "xxh64", true},
        {"xxhash3", "xxh3", true},     {"xxh3-64", "xxh3", true},
        {"xxh3_64", "xxh3", true},     {"xxhash128", "xxh128", true},
        {"xxh3-128", "xxh128", true},  {"MD5", "md5", true},
        {"\tsha1\n", "sha1", true},    {"SHA256", "sha256", true},
        {"xxhash", "xxhash", false},   {"c4", "c4", false},
        {"sha-256", "sha-256", false}, {"", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(canonical(row.name), row.canon);
        EXPECT_EQ(supported(row.name), row.supported);
    }
}

// Three ways to one digest are compared: the outside tool, a hasher fed from memory and a pass
// over the file. The empty input is included because it has a digest too and gives the reader
// nothing to read.
TEST(Hashing, SmallInputsAgreeWithTheTools) {
    test::TempDir dir;
    for (const std::string content : {"", "abc"}) {
        const auto file = test::write_file(dir / "input.bin", content);
        for (const auto& tool : tools()) {
            SCOPED_TRACE(tool.algo + " of '" + content + "'");
            const std::string expected = tool_digest(tool, file);
            auto h = new_hasher(tool.algo);
            h->update(content);
            EXPECT_EQ(h->hexdigest(), expected);
            EXPECT_EQ(h->name(), tool.algo);
            EXPECT_EQ(file_hashes(file, {tool.algo}).at(tool.algo), expected);
        }
    }
}

// C4 IDs as the ASC MHL histories write them: known IDs, and a file read in pieces giving the
// ID of its whole bytes.
TEST(Hashing, C4IdsOfBytesAndFiles) {
    struct Row {
        std::string bytes;
        std::string id;
    };
    const std::vector<Row> rows = {
        {"", "c459dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5oQstpDuni4Hirj75GEmTc1sFT"},
        {"foo", "c45xZeXwMSpqXjpDumcHMA6mhoAmGHkUo7r9WmN2UgSEQzj9KjgseaQdkEJ11fGb5S1WEENcV3q8RFWwEeVpC7Fjk2"},
    };
    test::TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(c4_id(row.bytes), row.id);
        EXPECT_EQ(c4_of_file(test::write_file(dir / "small.bin", row.bytes)), row.id);
    }
    // The pattern repeats every 251 bytes, a prime, so it never lines up with read pieces of a
    // power of two; a piece lost or read twice would change the ID.
    std::string big(3u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    const std::string id = c4_id(big);
    // An ID has a fixed width: "c4" and 88 more characters, 90 in all.
    EXPECT_EQ(id.size(), 90u);
    EXPECT_TRUE(id.starts_with("c4"));
    EXPECT_EQ(c4_of_file(test::write_file(dir / "big.bin", big)), id);
    EXPECT_NE(c4_id(big.substr(1)), id);
    EXPECT_THROW(c4_of_file(dir / "absent.bin"), std::exception);
}

TEST(Hashing, BlocksAcrossBoundariesAgreeWithTheTools) {
    // 20 MiB: two full blocks and a short one, each digest on its own thread.
    test::TempDir dir;
    const std::string data = seeded_bytes(20u << 20, 7);
    const auto file = test::write_file(dir / "clip.mxf", data);
    std::vector<std::uint64_t> calls;
    const auto digests = file_hashes(file, all_algorithms(), [&](std::uint64_t n) { calls.push_back(n); });
    // Each call carries the size of one block, not a running total, and the calls come in file
    // order. The last one holds what remains of the 20 MiB.
    EXPECT_THAT(calls, ElementsAre(CHUNK_SIZE, CHUNK_SIZE, (20u << 20) - 2 * CHUNK_SIZE));
    // Six is also the number of rows in tools(). If the library's list grows, this stops the test
    // until the new algorithm has a tool to be compared with.
    ASSERT_EQ(digests.size(), 6u);
    for (const auto& tool : tools()) {
        SCOPED_TRACE(tool.algo);
        EXPECT_EQ(digests.at(tool.algo), tool_digest(tool, file));
    }
}

TEST(Hashing, APassStartedFromAProgressFunctionKeepsBothFilesApart) {
    // The blocks a thread keeps for its next file are in use by the outer pass here.
    test::TempDir dir;
    // Two blocks and five bytes make three progress calls, so the inner file is hashed three times
    // while the outer pass is still under way.
    const std::string outer = seeded_bytes(2 * CHUNK_SIZE + 5, 3);
    const std::string inner = seeded_bytes(CHUNK_SIZE / 2, 4);
    const auto outer_file = test::write_file(dir / "outer.bin", outer);
    const auto inner_file = test::write_file(dir / "inner.bin", inner);
    // The references are taken before anything is nested, so a mix-up of the two files' bytes
    // cannot be in them as well.
    const std::string inner_alone = file_hashes(inner_file, {"md5"}).at("md5");
    const std::string outer_alone = file_hashes(outer_file, {"md5"}).at("md5");
    std::vector<std::string> nested;
    const auto got = file_hashes(outer_file, {"md5"},
                                 [&](std::uint64_t) { nested.push_back(file_hashes(inner_file, {"md5"}).at("md5")); });
    EXPECT_EQ(got.at("md5"), outer_alone);
    EXPECT_THAT(nested, ElementsAre(inner_alone, inner_alone, inner_alone));
    // A small file on its own thread's kept block, with a pass nested in it too.
    nested.clear();
    // Here the parts are swapped: the small file reports once, at its end, so the large one is
    // hashed just once inside it.
    EXPECT_EQ(file_hashes(inner_file, {"md5"},
                          [&](std::uint64_t) { nested.push_back(file_hashes(outer_file, {"md5"}).at("md5")); })
                  .at("md5"),
              inner_alone);
    EXPECT_THAT(nested, ElementsAre(outer_alone));
}

// Progress depends on the size alone: one call per block, a short last call for the rest, and none
// for an empty file. A file of exactly one block must not end with a call of 0, and a file of 1
// MiB and a byte is reported in one call even though it is read in smaller pieces.
TEST(Hashing, BlockSizesAndProgress) {
    test::TempDir dir;
    struct Row {
        const char* name;
        std::size_t size;
        std::vector<std::uint64_t> calls;
    };
    const std::vector<Row> rows = {
        {"empty file: no call", 0, {}},
        {"one byte", 1, {1}},
        {"below the threading size", 1000, {1000}},
        {"one MiB and a byte", (1u << 20) + 1, {(1u << 20) + 1}},
        {"a whole number of read pieces", 3u << 20, {3u << 20}},
        {"one block less a byte", CHUNK_SIZE - 1, {CHUNK_SIZE - 1}},
        {"exactly one block", CHUNK_SIZE, {CHUNK_SIZE}},
        {"one block and a byte", CHUNK_SIZE + 1, {CHUNK_SIZE, 1}},
        {"exactly four blocks (more than the slots)", 4 * CHUNK_SIZE, {CHUNK_SIZE, CHUNK_SIZE, CHUNK_SIZE, CHUNK_SIZE}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string data = seeded_bytes(row.size, static_cast<unsigned>(row.size));
        const auto file = test::write_file(dir / "f.bin", data);
        // One digest and the full set can take different ways through the reader, so both have to
        // report the same calls and give the digests of the same bytes.
        for (const auto& algos : {std::vector<std::string>{"md5"}, all_algorithms()}) {
            std::vector<std::uint64_t> calls;
            const auto digests = file_hashes(file, algos, [&](std::uint64_t n) { calls.push_back(n); });
            EXPECT_EQ(calls, row.calls);
            for (const auto& algo : algos) {
                auto h = new_hasher(algo);
                h->update(data);
                EXPECT_EQ(digests.at(algo), h->hexdigest()) << algo;
            }
        }
    }
}

// Five names end in three results: the first two are xxh64, the next two md5 and the last xxh128.
// The map is keyed by canonical name, so a caller who asked for "XXH64" has to look under "xxh64".
TEST(Hashing, NamesCollapseToCanonicalKeys) {
    test::TempDir dir;
    const auto file = test::write_file(dir / "a.bin", "abc");
    const auto digests = file_hashes(file, {"xxhash64be", "XXH64", " md5", "md5", "xxh3-128"});
    ASSERT_EQ(digests.size(), 3u);
    EXPECT_EQ(digests.at("xxh64"), "44bc2cf5ad770999");
    EXPECT_EQ(digests.at("md5"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(digests.at("xxh128"), "06b05ab6733a618578af5f94892f3950");
}

// An empty list of names is not a shortcut: the bytes are still read and reported, one block and
// then 10 more, and only the map is empty.
TEST(Hashing, NoNamesStillReadsTheWholeFile) {
    test::TempDir dir;
    const auto file = test::write_file(dir / "a.bin", seeded_bytes(CHUNK_SIZE + 10, 1));
    std::uint64_t total = 0;
    EXPECT_TRUE(file_hashes(file, {}, [&](std::uint64_t n) { total += n; }).empty());
    EXPECT_EQ(total, CHUNK_SIZE + 10);
}

// hexdigest must leave the running state as it was. Reading the digest after "abc" and then adding
// "def" has to give that of "abcdef", which fails if finishing the digest consumes the state.
TEST(Hashing, HasherDigestCanBeReadMidway) {
    for (const auto& algo : all_algorithms()) {
        SCOPED_TRACE(algo);
        auto whole = new_hasher(algo);
        whole->update("abcdef");
        auto parts = new_hasher(algo);
        parts->update("abc");
        auto abc = new_hasher(algo);
        abc->update("abc");
        EXPECT_EQ(parts->hexdigest(), abc->hexdigest());
        parts->update("def");
        EXPECT_EQ(parts->hexdigest(), whole->hexdigest());
    }
}

// The two entry points word the error differently. new_hasher repeats the name as given, with its
// space and capital, while file_hashes collects all unknown names in canonical form and lists each
// once, so "Blake3" and "BLAKE3" appear as one blake3.
TEST(Hashing, UnsupportedAlgorithms) {
    try {
        new_hasher(" Blake3");
        FAIL() << "no error";
    } catch (const base::ValueError& e) {
        EXPECT_STREQ(e.what(), "unsupported hash algorithm:  Blake3");
    }
    // Refused before the file is opened: this one does not exist.
    try {
        file_hashes("/nonexistent/qz/file", {"md5", "Blake3", "xxhash", "BLAKE3"});
        FAIL() << "no error";
    } catch (const base::ValueError& e) {
        EXPECT_STREQ(e.what(), "unsupported hash algorithm: blake3, xxhash");
    }
}

// On Linux a folder can be opened for reading and the error comes only with the read, so both the
// open and the read have to report in the same form, with path and reason.
TEST(Hashing, FileErrorsNameTheFile) {
    test::TempDir dir;
    struct Row {
        const char* name;
        std::filesystem::path path;
        const char* reason;
    };
    std::filesystem::create_directory(dir / "folder");
    const std::vector<Row> rows = {
        {"missing", dir / "missing.mxf", "No such file or directory"},
        {"a folder", dir / "folder", "Is a directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            file_hashes(row.path, {"md5"});
            FAIL() << "no error";
        } catch (const base::Error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot read " + row.path.string() + ": " + row.reason);
        }
    }
}

// The exception has to reach the caller as it is, and no further block may be reported after it:
// of six blocks, two calls are made. The threads may still have blocks in hand at that moment, and
// the pass has to end cleanly all the same.
TEST(Hashing, ProgressThatThrowsStopsThePass) {
    test::TempDir dir;
    const auto file = test::write_file(dir / "big.bin", seeded_bytes(6 * CHUNK_SIZE, 3));
    int calls = 0;
    EXPECT_THROW(file_hashes(file, all_algorithms(),
                             [&](std::uint64_t) {
                                 if (++calls == 2) throw std::runtime_error("cancelled");
                             }),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
    // The next pass over the same file is unaffected.
    std::uint64_t total = 0;
    // Blocks are kept between passes, so a second full pass shows that the stopped one left
    // nothing behind in them.
    file_hashes(file, {"xxh64"}, [&](std::uint64_t n) { total += n; });
    EXPECT_EQ(total, 6 * CHUNK_SIZE);
}

TEST(Hashing, AFileCutShortUnderTheReadEndsItsPassWithTheBytesItHad) {
    // Cut once the first block is reported, to the end of that block, a few pages into the next,
    // or inside its last page (where a mapped read sees zeros and no fault): the pass ends and
    // says the file changed, whether the file is mapped (the next window raises SIGBUS), read on
    // the caller's thread or read ahead by the threads. The map form has no room for that
    // verdict, so it refuses the file instead.
    test::TempDir dir;
    const std::string data = seeded_bytes(6 * CHUNK_SIZE, 9);
    const std::uint64_t size = data.size();
    struct Row {
        const char* name;
        std::vector<std::string> algos;
        // Tells the checks below which way the library takes for these digests; it does not choose
        // that way. If the library's choice changes, this has to follow.
        bool mapped;
    };
    const std::vector<Row> rows = {
        {"xxh64, mapped", {"xxh64"}, true},        {"xxh3 and the CRC32 of the custody read, mapped", {"xxh3"}, true},
        {"xxh128, mapped", {"xxh128"}, true},      {"md5, read ahead by the threads", {"md5"}, false},
        {"every digest", all_algorithms(), false},
    };
    struct Cut {
        const char* name;
        std::uint64_t to;
        bool faults;  // the cut leaves whole pages of a window past the end
    };
    // The middle cut lies 12388 bytes into the second block, three pages of 4096 bytes and 100
    // more, so it falls within a page and not on the border of one.
    const std::vector<Cut> cuts = {
        {"to the end of the first block", CHUNK_SIZE, true},
        {"a few pages into the second block", CHUNK_SIZE + 3 * 4096 + 100, true},
        {"inside its last page", size - 1000, false},
    };
    for (const auto& cut_to : cuts) {
        for (const auto& row : rows) {
            SCOPED_TRACE(fmt::format("{}, cut {} ({} bytes)", row.name, cut_to.name, cut_to.to));
            const auto file = test::write_file(dir / "clip.mxf", data);
            // This pass over the untouched file gives the digests to compare with, and shows that
            // a file left alone is not reported as changed.
            const FileDigests whole = file_digests(file, row.algos);
            ASSERT_FALSE(whole.changed) << *whole.changed;
            std::uint64_t total = 0;
            const auto cut = [&](std::uint64_t n) {
                // A report is never 0 bytes, so total is 0 only at the first call and the file is
                // cut once, after its first block was read.
                if (total == 0) std::filesystem::resize_file(file, cut_to.to);
                total += n;
            };
            const FileDigests got = file_digests(file, row.algos, cut);
            const std::string changed =
                fmt::format("{} changed while it was read: {} bytes instead of {}", file.string(), cut_to.to, size);
            EXPECT_EQ(got.changed.value_or("unchanged"), changed);
            EXPECT_GE(total, CHUNK_SIZE);
            // Only these cuts are sure to end the pass early. With the cut inside the last page, a
            // mapped read can still go over the full length and report all of it.
            if (cut_to.faults) EXPECT_LT(total, size);
            ASSERT_EQ(got.hashes.size(), row.algos.size());
            // Digests are filled in even for a changed file, but they are not those of the whole
            // one. A caller has to look at changed before using them.
            for (const auto& algo : row.algos) EXPECT_NE(got.hashes.at(algo), whole.hashes.at(algo)) << algo;
            EXPECT_NE(got.crc32, whole.crc32);
            if (row.mapped && cut_to.faults) {
                // Mapped: the digests are those of the bytes the file holds now.
                auto now = new_hasher(row.algos[0]);
                now->update(data.data(), cut_to.to);
                EXPECT_EQ(got.hashes.at(row.algos[0]), now->hexdigest());
            }
            test::write_file(file, data);
            // Without this reset the next pass would not be cut at all, since the progress
            // function acts only while total is 0. The file itself has just been written back to
            // its full size for the same reason.
            total = 0;
            try {
                // file_hashes returns a plain map, so it throws FileChanged with the very text
                // that file_digests puts into changed.
                file_hashes(file, row.algos, cut);
                ADD_FAILURE() << "a file cut under its read gave digests";
            } catch (const FileChanged& e) {
                EXPECT_EQ(e.what(), changed);
            }
        }
    }
}

TEST(Hashing, AFileThatIsNotTheOneOpenedWhenItsPassEndsChangedWhileItWasRead) {
    // Whatever its digests: a name another file took (the descriptor still reads the old one
    // to its end), a name removed, a file grown or written to in place. Once the first block is
    // reported, on every road: mapped, read ahead by the threads, and a small file read on the
    // caller's thread (its one report comes at its end).
    test::TempDir dir;
    const auto file = dir / "clip.mxf";
    struct Row {
        const char* name;
        std::function<void(const std::string& data)> change;
        std::function<std::string(std::uint64_t size)> what;
    };
    // The write in place puts 9 bytes over the start and keeps both size and name, so neither of
    // those can give it away; the file's times have to.
    const std::vector<Row> rows = {
        {"renamed over by a copy with 4 KiB changed",
         [&](const std::string& data) {
             std::string copy = data;
             for (std::size_t i = 0; i < 4096; ++i) copy[copy.size() / 2 + i] ^= 0x5a;
             test::write_file(dir / "clip.mxf.new", copy);
             std::filesystem::rename(dir / "clip.mxf.new", file);
         },
         [](std::uint64_t) { return std::string("another file took its name"); }},
        {"its name removed", [&](const std::string&) { std::filesystem::remove(file); },
         [](std::uint64_t) { return std::string("its name is gone (No such file or directory)"); }},
        {"grown by a block",
         [&](const std::string&) {
             std::ofstream(file, std::ios::binary | std::ios::app) << std::string(CHUNK_SIZE, 'x');
         },
         [](std::uint64_t size) { return fmt::format("{} bytes instead of {}", size + CHUNK_SIZE, size); }},
        {"written to in place",
         [&](const std::string&) {
             std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
             out << "rewritten";
         },
         [](std::uint64_t) { return std::string("it was written to"); }},
    };
    // The way of reading follows from size and digest: at three blocks xxh64 is mapped and sha1 is
    // read ahead by threads, while a quarter of a block stays on the caller's thread.
    struct Road {
        const char* name;
        std::size_t size;
        std::vector<std::string> algos;
    };
    const std::vector<Road> roads = {
        {"mapped", 3 * CHUNK_SIZE, {"xxh64"}},
        {"read ahead by the threads", 3 * CHUNK_SIZE, {"sha1"}},
        {"a small file on the caller's thread", CHUNK_SIZE / 4, {"md5"}},
    };
    for (const auto& road : roads) {
        const std::string data = seeded_bytes(road.size, 21);
        for (const auto& row : rows) {
            SCOPED_TRACE(fmt::format("{}, {}", row.name, road.name));
            // Written again for each row, because the row before has replaced, removed, grown or
            // altered the file.
            test::write_file(file, data);
            // An old time, so that a write now moves it whatever the clock's grain.
            const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
            const FileDigests unchanged = file_digests(file, road.algos);
            ASSERT_FALSE(unchanged.changed) << *unchanged.changed;
            bool done = false;
            const FileDigests got = file_digests(file, road.algos, [&](std::uint64_t) {
                // std::exchange returns the old value, so the change is made at the first report
                // only. Made at all three, "grown by a block" would add three blocks where the
                // message expects one.
                if (!std::exchange(done, true)) row.change(data);
            });
            EXPECT_EQ(got.changed.value_or("unchanged"),
                      fmt::format("{} changed while it was read: {}", file.string(), row.what(data.size())));
            // The descriptor read on: for a name taken over, the digests still say "verified".
            if (std::string_view(row.name).starts_with("renamed")) EXPECT_EQ(got.hashes, unchanged.hashes);
        }
    }
}

// Bytes are reversed, not digits: "ABCDEF01" gives "01efcdab", where turning the digits round
// would give "10fedcba". The first row reads the same either way, so the second is the one that
// decides. The result is in lower case.
TEST(Hashing, ByteSwap) {
    struct Row {
        const char* in;
        const char* out;
    };
    for (const Row& row :
         std::vector<Row>{{"0011aabb", "bbaa1100"}, {"ABCDEF01", "01efcdab"}, {"", ""}, {"7f", "7f"}}) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(xxh64_byteswap(row.in), row.out);
    }
    // An odd number of digits, letters beyond f, a space inside and a 0x prefix are errors;
    // nothing is skipped or stripped to make the text fit.
    for (const char* bad : {"abc", "zz", "00 11", "0x11"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(xxh64_byteswap(bad), base::ValueError);
    }
}

// The expected digest may be written in several ways, the computed one is plain lower-case hex.
// Outer spaces and case are ignored for every algorithm tried here, but the reversed and decimal
// forms count for xxh64 alone.
TEST(Hashing, DigestComparison) {
    // 44bc2cf5ad770999 is xxh64("abc"); 0x44bc2cf5ad770999 = 4952883123889572249.
    struct Row {
        const char* name;
        const char* algo;
        const char* expected;
        const char* computed;
        bool match;
    };
    // 18446744073709551616 is 2^64, one more than 64 bits hold. If parsing wrapped round it would
    // become 0 and match the zero digest in its row, so it has to be refused. A small decimal is
    // compared as a number: 255 matches 00000000000000ff.
    const std::vector<Row> rows = {
        {"equal", "xxh64", "44bc2cf5ad770999", "44bc2cf5ad770999", true},
        {"case and spaces", "XXHash64BE", "  44BC2CF5AD770999\n", "44bc2cf5ad770999", true},
        {"byte-reversed", "xxh64", "990977adf52cbc44", "44bc2cf5ad770999", true},
        {"byte-reversed upper case", "xxh64", "990977ADF52CBC44", "44bc2cf5ad770999", true},
        {"decimal", "xxh64", "4952883123889572249", "44bc2cf5ad770999", true},
        {"decimal with leading zeros", "xxh64", "0004952883123889572249", "44bc2cf5ad770999", true},
        {"decimal off by one", "xxh64", "4952883123889572248", "44bc2cf5ad770999", false},
        {"decimal past 64 bits", "xxh64", "18446744073709551616", "0000000000000000", false},
        {"decimal of the largest value", "xxh64", "18446744073709551615", "ffffffffffffffff", true},
        {"decimal of a short digest", "xxh64", "255", "00000000000000ff", true},
        {"not a digest", "xxh64", "hello", "44bc2cf5ad770999", false},
        {"different", "xxh64", "44bc2cf5ad770998", "44bc2cf5ad770999", false},
        {"empty expected", "xxh64", "", "44bc2cf5ad770999", false},
        {"xxh3 reversed does not count", "xxh3", "50392f89945faf78", "78af5f94892f3950", false},
        {"xxh3 decimal does not count", "xxh3", "8696274497037089104", "78af5f94892f3950", false},
        {"xxh3 case", "xxh3-64", "78AF5F94892F3950", "78af5f94892f3950", true},
        {"md5 equal", "md5", " 900150983CD24FB0D6963F7D28E17F72 ", "900150983cd24fb0d6963f7d28e17f72", true},
        {"md5 reversed does not count", "md5", "727fe1287d96d6b04fd23c9850011090", "900150983cd24fb0d6963f7d28e17f72",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(hashes_match(row.algo, row.expected, row.computed), row.match);
    }
}

// zlib's CRC32, the reference for the fast one.
std::uint32_t zlib_crc(std::string_view bytes) {
    // zlib takes the length as uInt, which is ample for the inputs here, the longest being 2 *
    // CHUNK_SIZE + 12345 bytes.
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The CRC32 of a verification pass is that of the bytes the digests took, whichever way the
// file was read (on the caller's thread, or through the pipeline for files of several blocks).
TEST(Hashing, FileDigestsCarryTheCrc32OfTheSameRead) {
    test::TempDir dir;
    std::mt19937 random(7);
    // The sizes stand for an empty file, one read on the caller's thread, and one of two blocks
    // and a part, where the checksum must be carried across the borders of blocks.
    for (const std::size_t size : {std::size_t(0), std::size_t(1000), CHUNK_SIZE * 2 + 12345}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = static_cast<char>(random());
        const auto file = test::write_file(dir / "clip.mxf", bytes);
        std::uint64_t reported = 0;
        const auto got = file_digests(file, {"xxh64", "md5"}, [&](std::uint64_t n) { reported += n; });
        EXPECT_EQ(got.crc32, zlib_crc(bytes));
        EXPECT_EQ(got.hashes, file_hashes(file, {"xxh64", "md5"}));
        EXPECT_EQ(reported, size);
        // The CRC32 does not depend on the list of digests; an empty list still yields it for the
        // whole file.
        EXPECT_EQ(file_digests(file, {}).crc32, zlib_crc(bytes)) << "with no digest asked for";
    }
}

// 3 MiB and 17 bytes make three full pieces and one of 17 bytes, so the pieces to be joined differ
// in length.
TEST(Hashing, Crc32PiecesCombineIntoTheWhole) {
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 1000);
    const std::size_t part = 1024 * 1024;
    std::uint32_t whole = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += part) {
        const auto piece = std::string_view(bytes).substr(offset, part);
        // Each piece is summed from 0 on its own and then joined to the sum so far. The join needs
        // the length of the second piece, as the bits of the first have to be moved on by that
        // many bytes; with a fixed 1 MiB the last piece of 17 bytes would go wrong.
        whole = offset == 0 ? s3::crc32_update(0, piece)
                            : s3::crc32_combine(whole, s3::crc32_update(0, piece), piece.size());
    }
    EXPECT_EQ(whole, zlib_crc(bytes));
    EXPECT_EQ(s3::crc32_update(0, bytes), zlib_crc(bytes));

    // S3's base64 form, and what is not one.
    EXPECT_EQ(s3::crc32_from_base64(s3::crc32_base64(0x8bd69e52u)), 0x8bd69e52u);
    // The text is the four bytes 8b d6 9e 52, highest first, in base64. The round trip above would
    // not notice a wrong byte order, this fixed value does.
    EXPECT_EQ(s3::crc32_from_base64("i9aeUg=="), 0x8bd69e52u);
    // These have, in turn, no text, a suffix after the padding, no padding, characters outside the
    // alphabet, and six bytes instead of four. The answer is nullopt and not 0, since 0 is itself
    // a valid CRC32, that of an empty file.
    for (const char* text : {"", "i9aeUg==-2", "i9aeUg", "!!!!!!==", "AAAAAAAA"})
        EXPECT_EQ(s3::crc32_from_base64(text), std::nullopt) << text;
}

}  // namespace
}  // namespace qz::uploader::hashing
