#include "base/paths.hpp"

#include "base/error.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

namespace qz::base {
namespace {

TEST(Paths, Segments) {
    struct Row {
        std::string name;
        bool safe;
    };
    const std::vector<Row> rows = {
        {"A001", true},       {"DAY03-U2", true}, {"día 1", true}, {"..a", true},
        {"", false},          {".", false},       {"..", false},   {"a/b", false},
        {"a\\b", false},      {std::string("a\0b", 3), false},     {"tab\there", false},
        {"del\x7F", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_safe_segment(row.name), row.safe);
    }
    EXPECT_THROW(require_safe_segment("..", "card name"), Error);
}

TEST(Paths, RelativePathsStayUnderTheirRoot) {
    test::TempDir dir;
    test::write_file(dir / "card/clip.mov", "x");
    std::filesystem::create_directory_symlink("/etc", dir / "card/escape");
    struct Row {
        const char* rel;
        bool inside;
    };
    const std::vector<Row> rows = {
        {"clip.mov", true},    {"sub/new.mov", true}, {"../other", false}, {"/etc/passwd", false},
        {"a//b", false},       {"./clip.mov", false}, {"", false},         {"escape/passwd", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rel);
        EXPECT_EQ(contained_path(dir / "card", row.rel).has_value(), row.inside);
    }
    EXPECT_TRUE(is_within(dir.path(), dir / "card"));
    EXPECT_FALSE(is_within(dir / "card", dir.path()));
    EXPECT_FALSE(is_within(dir / "ca", dir / "card"));
}

}  // namespace
}  // namespace qz::base
