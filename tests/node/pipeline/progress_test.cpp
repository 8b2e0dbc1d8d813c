// Renders counted and bytes summed, skipping whole folders.

#include "qz_dailies_node/pipeline/progress.hpp"

#include "tests/support/support.hpp"

#include <gtest/gtest.h>

namespace qz::node::progress {
namespace {

namespace fs = std::filesystem;

// Builds a small folder tree and checks the render count and the byte sum against hand-made
// figures, with an absent folder and skipped folders among the cases.
TEST(Folders, CountRendersAndBytesSkippingWholeFolders) {
    test::TempDir out;
    test::write_file(out / "X/DAY 01/EDITORIAL/a.mov", "12345");
    test::write_file(out / "X/DAY 01/EDITORIAL/b.MXF", "12");
    test::write_file(out / "X/DAY 01/REVIEW/c.mp4", "1234567890");
    test::write_file(out / "X/DAY 01/REVIEW2/d.mp4", "123");
    test::write_file(out / "X/DAY 01/REPORTES/r.pdf", "1");
    // Four of the five files count, the capital .MXF included; the PDF is no render.
    EXPECT_EQ(detail::count_renders(out.path()), 4);
    EXPECT_EQ(detail::count_renders(out / "X/DAY 01/EDITORIAL"), 2);
    EXPECT_EQ(detail::count_renders(out / "missing"), 0);
    EXPECT_EQ(detail::dir_bytes_skipping(out.path(), {}), 21u);
    // Only c.mp4's 10 bytes go, 21 - 10 = 11; comparing paths as plain text would give 8.
    EXPECT_EQ(detail::dir_bytes_skipping(out.path(), {out / "X/DAY 01/REVIEW"}), 11u);  // REVIEW2 stays
    EXPECT_EQ(detail::dir_bytes_skipping(out.path(), {(out / "X/DAY 01/REVIEW").string() + "/"}), 11u);
    EXPECT_EQ(detail::dir_bytes_skipping(out.path(), {out / "X"}), 0u);
}

}  // namespace
}  // namespace qz::node::progress
