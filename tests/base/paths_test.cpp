/*
 * Checks the path helpers with tables of rows: a loop puts the row's name in a SCOPED_TRACE and
 * compares the helper's answer with the expected one by EXPECT, so a failing row is named and the
 * rows after it still run. Most inputs are plain strings and touch no disk. The containment test
 * builds a temporary folder with a real symlink, and the home test depends on HOME and on the
 * users the system knows. Where a helper throws, the message is compared as well, because it has
 * to show odd bytes and long names in a readable form.
 */
#include "base/paths.hpp"

#include "base/error.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace qz::base {
namespace {

TEST(Paths, Segments) {
    struct Row {
        std::string name;
        bool safe;
    };
    // The refused names are the empty one, the two dot names, and those holding a separator or a
    // control byte; "..a" passes because it merely begins with dots. The NUL row gives its length,
    // 3, since a string built from the bare literal would stop at the NUL and test "a", which is
    // accepted.
    const std::vector<Row> rows = {
        {"A001", true},       {"DAY03-U2", true}, {"día 1", true}, {"..a", true},   {"", false},
        {".", false},         {"..", false},      {"a/b", false},  {"a\\b", false}, {std::string("a\0b", 3), false},
        {"tab\there", false}, {"del\x7F", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_safe_segment(row.name), row.safe);
    }
    EXPECT_THROW(require_safe_segment("..", "card name"), Error);
    // No file system takes a longer name for one segment; a name from outside is shown cut.
    EXPECT_TRUE(is_safe_segment(std::string(MAX_SEGMENT_BYTES, 'D')));
    EXPECT_FALSE(is_safe_segment(std::string(MAX_SEGMENT_BYTES + 1, 'D')));
    // The inner catch compares the message and throws the error on, so EXPECT_THROW still sees it;
    // without the rethrow the check would fail for want of an exception.
    EXPECT_THROW(
        {
            try {
                require_safe_segment(std::string(100000, 'D'), "day");
            } catch (const Error& e) {
                EXPECT_EQ(std::string(e.what()), "invalid day: '" + std::string(100, 'D') + "…'");
                throw;
            }
        },
        Error);
}

TEST(Paths, PathTextsHoldNoNulAndAreUtf8) {
    struct Row {
        std::string name;
        std::string text;
        // Says that U+FFFD in the text stands for bytes already lost. The text alone cannot tell:
        // the last two rows hold the same bytes and differ in this flag, and one is accepted while
        // the other is a fault.
        bool replaced;
        std::optional<std::string> problem;
    };
    const std::vector<Row> rows = {
        {"plain", "/media/a/DAY 01", false, std::nullopt},
        {"accents", "/media/a/Día 01", false, std::nullopt},
        {"a NUL", std::string("/media/a\0/b", 11), false, "holds a NUL byte"},
        {"a byte that is not UTF-8", "/media/a\xff", false, "is not valid UTF-8"},
        {"a cut sequence", "/media/\xC3", false, "is not valid UTF-8"},
        {"U+FFFD as sent", "/media/\xEF\xBF\xBD", false, std::nullopt},
        {"U+FFFD in place of bytes", "/media/\xEF\xBF\xBD", true, "is not valid UTF-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(path_text_problem(row.text, row.replaced), row.problem);
    }
    try {
        require_path_text(std::string("/a\0/b", 5), "offload");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        // The NUL comes out as the four visible characters \x00, so the message can be printed and
        // is not cut at that byte.
        EXPECT_EQ(std::string(e.what()), "offload holds a NUL byte: '/a\\x00/b'");
    }
}

TEST(Paths, NamesFromADiskThatCannotBeCarried) {
    struct Row {
        std::string name;
        std::optional<std::string_view> fault;
    };
    // A hex escape takes in every hex digit after it, so the letters E and C that follow one are
    // written \x45 and \x43; a plain E after \x01 would become part of the number. The rows with a
    // folder show that a separator is no fault here, unlike in a single segment.
    const std::vector<Row> rows = {
        {"A001C001.mov", std::nullopt},
        {"Clips/canción.mov", std::nullopt},
        {"Clips/A001C002\nevil.mov", "nombre con caracteres de control"},
        {"Clips/A001C003\ttab.mov", "nombre con caracteres de control"},
        {"CTL\x01\x45XTRA.mov", "nombre con caracteres de control"},
        {"del\x7F", "nombre con caracteres de control"},
        {"TOMA_\xf1.mov", "nombre que no es UTF-8"},
        {"A001\xff\x43", "nombre que no es UTF-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(name_fault(row.name), row.fault);
    }
}

TEST(Paths, RelativePathsStayUnderTheirRoot) {
    test::TempDir dir;
    test::write_file(dir / "card/clip.mov", "x");
    // Makes "escape/passwd" look like a plain path below the card while it leads to /etc, so a
    // check of the text alone would let it through.
    std::filesystem::create_directory_symlink("/etc", dir / "card/escape");
    struct Row {
        const char* rel;
        bool inside;
    };
    // "sub/new.mov" does not exist and is still accepted, so a path can be checked before its file
    // is made. "a//b" and "./clip.mov" would stay inside, yet are refused for their empty and dot
    // segments.
    const std::vector<Row> rows = {
        {"clip.mov", true}, {"sub/new.mov", true}, {"../other", false}, {"/etc/passwd", false},
        {"a//b", false},    {"./clip.mov", false}, {"", false},         {"escape/passwd", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rel);
        EXPECT_EQ(contained_path(dir / "card", row.rel).has_value(), row.inside);
    }
    EXPECT_TRUE(is_within(dir.path(), dir / "card"));
    EXPECT_FALSE(is_within(dir / "card", dir.path()));
    // "card" begins with "ca" as text but is not below it: whole segments have to match.
    EXPECT_FALSE(is_within(dir / "ca", dir / "card"));
}

// What a volume that tells neither case nor Unicode normalisation apart stores as one: two
// files, or a file and a folder; two folders spelled otherwise hold their files side by side.
TEST(Paths, CaseTwinsAreTwoPathsThatWouldShareOnePlace) {
    struct Row {
        std::string name;
        std::vector<std::string> paths;
        // Maps the index of a path to the index of its twin, entered from both sides. For "a/x",
        // "a/y", "A/X" that is 0 to 2 and 2 to 0; index 1 has no entry.
        std::map<std::size_t, std::size_t> twins;
    };
    const std::vector<Row> rows = {
        {"two files but for case", {"A001/C001.mov", "A001/c001.mov"}, {{0, 1}, {1, 0}}},
        {"two files but for normalisation", {"A001/e\xcc\x81.mov", "A001/\xc3\xa9.mov"}, {{0, 1}, {1, 0}}},
        {"one file in two spellings of its folder", {"A001/Sub/x.mov", "A001/sub/X.mov"}, {{0, 1}, {1, 0}}},
        {"other files in two spellings of a folder", {"A001/Sub/x.mov", "A001/sub/y.mov"}, {}},
        {"a file and a folder spelled otherwise", {"A001/clip", "A001/Clip/a.mov"}, {{0, 1}, {1, 0}}},
        {"a folder, then a file spelled otherwise", {"A001/Clip/a.mov", "A001/clip"}, {{0, 1}, {1, 0}}},
        {"the same path twice", {"A001/C001.mov", "A001/C001.mov"}, {}},
        {"the third meets the first", {"a/x", "a/y", "A/X"}, {{0, 2}, {2, 0}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(case_twins(row.paths), row.twins);
    }
}

TEST(Paths, SplitExt) {
    struct Row {
        const char* name;
        std::string path;
        std::string stem;
        std::string ext;
    };
    // The extension starts at the last dot of the last segment, provided something other than dots
    // stands before it: "a..b" gives "a." and ".b", while "..x" has none. In every row stem and
    // extension joined give the path back.
    const std::vector<Row> rows = {
        {"plain", "A001C003.mxf", "A001C003", ".mxf"},
        {"last extension only", "a.tar.gz", "a.tar", ".gz"},
        {"folder kept", "OCF/A001/clip.MOV", "OCF/A001/clip", ".MOV"},
        {"dot in a folder name", "A001.RDC/clip", "A001.RDC/clip", ""},
        {"hidden name", ".hidden", ".hidden", ""},
        {"leading dots only", "..x", "..x", ""},
        {"AppleDouble companion", "._A001.mxf", "._A001", ".mxf"},
        {"double dot", "a..b", "a.", ".b"},
        {"trailing dot", "name.", "name", "."},
        {"none", "README", "README", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [stem, ext] = split_ext(row.path);
        EXPECT_EQ(stem, row.stem);
        EXPECT_EQ(ext, row.ext);
    }
}

TEST(Paths, ExpandUser) {
    const std::filesystem::path home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // Stops the test here, as the first two rows take their expected values from HOME.
    ASSERT_FALSE(home.empty());
    struct Row {
        std::string given;
        std::filesystem::path expected;
    };
    // A tilde counts only at the start. A known user's name gives that user's home, so the "~root"
    // row expects the host to keep it at /root; an unknown user leaves the text as it was.
    const std::vector<Row> rows = {
        {"~", home},
        {"~/offload/DAY01", home / "offload/DAY01"},
        {"~root/x", "/root/x"},
        {"~no-such-user-qz/x", "~no-such-user-qz/x"},
        {"/data/~/x", "/data/~/x"},
        {"rel/x", "rel/x"},
        {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.given);
        EXPECT_EQ(expand_user(row.given), row.expected);
    }
}

}  // namespace
}  // namespace qz::base
