/*
 * Checks the folder walk on small real trees: the order of its entries, hidden names, symbolic
 * links, roots that cannot be walked and folders that cannot be read. The fixture builds one tree
 * per test, and a test adds links or a second temporary folder where it needs them. Most checks go
 * through relative_files, which turns a walk into a list of paths that does not depend on where
 * the temporary folder lies. Tests that need the folder names or the depth call walk with a
 * callback instead.
 */
#include "base/walk.hpp"

#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace qz::base {
namespace {

namespace fs = std::filesystem;

// Relative paths of the files in walk order.
std::vector<std::string> relative_files(const fs::path& root, const WalkOptions& options) {
    // The order of walk_files is kept as it comes, since most tests compare the order as well as
    // the names.
    std::vector<std::string> out;
    for (const auto& f : walk_files(root, options)) out.push_back(f.lexically_relative(root).string());
    return out;
}

class WalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The names are created out of order, so a walk that merely followed creation order would
        // not pass for a sorted one.
        for (const char* rel :
             {"b.txt", "a.txt", ".hidden", "z/2.mov", "z/1.mov", "m/x.mov", ".trash/old.mov", "m/deep/y.mov"})
            test::write_file(dir / rel, "x");
    }
    test::TempDir dir;
};

// Sorting is per folder, with a folder's files ahead of its sub-folders: m/x.mov comes before
// m/deep/y.mov, although plain string order would put it after.
TEST_F(WalkTest, DefaultIsSortedTopDownWithoutHiddenNames) {
    EXPECT_EQ(relative_files(dir.path(), {}),
              (std::vector<std::string>{"a.txt", "b.txt", "m/x.mov", "m/deep/y.mov", "z/1.mov", "z/2.mov"}));
}

TEST_F(WalkTest, OptionsChangeWhatAndInWhichOrder) {
    struct Row {
        const char* name;
        WalkOptions options;
        std::vector<std::string> files;
    };
    // A dot sorts before the letters, so .hidden leads the root's files and .trash its folders.
    // With files_first off, m/deep is finished before m/x.mov and the root's own files come last.
    const std::vector<Row> rows = {
        {"hidden names kept",
         {.skip_hidden = false},
         {".hidden", "a.txt", "b.txt", ".trash/old.mov", "m/x.mov", "m/deep/y.mov", "z/1.mov", "z/2.mov"}},
        {"files after sub-folders",
         {.files_first = false},
         {"m/deep/y.mov", "m/x.mov", "z/1.mov", "z/2.mov", "a.txt", "b.txt"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(relative_files(dir.path(), row.options), row.files);
    }
}

TEST_F(WalkTest, AsListedOrderHasTheSameEntries) {
    auto files = relative_files(dir.path(), {.sort_folders = false, .sort_files = false});
    // Without sorting, the order is whatever the file system gives, so the test sorts the list
    // itself and compares the entries alone.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "b.txt", "m/deep/y.mov", "m/x.mov", "z/1.mov", "z/2.mov"}));
}

TEST_F(WalkTest, RemovingAFolderNameKeepsTheWalkOut) {
    std::vector<std::string> seen;
    walk(dir.path(), {}, [&](WalkFolder& f) {
        seen.push_back(f.path.lexically_relative(dir.path()).string() + "@" + std::to_string(f.depth));
        // The walk reads the folder list again after the callback, so erasing a name here prunes
        // that whole branch: neither m nor m/deep is seen. This needs the folder to be visited
        // before its sub-folders.
        std::erase(f.folders, "m");
    });
    EXPECT_EQ(seen, (std::vector<std::string>{".@0", "z@1"}));
}

// A link to a folder counts as a folder and one with no target as a file, which is why "broken" is
// in both lists of files and "linked" is not.
TEST_F(WalkTest, LinksAreEnteredOnlyWhenFollowedAndLoopsEnd) {
    fs::create_directory_symlink(dir.path(), dir / "z" / "loop");      // back to the root
    fs::create_directory_symlink(dir / "m" / "deep", dir / "linked");  // a second way into m/deep
    fs::create_symlink(dir / "nowhere", dir / "broken");

    const auto plain = relative_files(dir.path(), {});
    EXPECT_EQ(plain,
              (std::vector<std::string>{"a.txt", "b.txt", "broken", "m/x.mov", "m/deep/y.mov", "z/1.mov", "z/2.mov"}));
    // The link shows among the folders even when it is not entered.
    std::vector<std::string> root_folders;
    walk(dir.path(), {}, [&](WalkFolder& f) {
        if (f.depth == 0) root_folders = f.folders;
    });
    EXPECT_EQ(root_folders, (std::vector<std::string>{"linked", "m", "z"}));

    // "linked" sorts before "m", so it claims m/deep first and y.mov is missing under m.
    const auto followed = relative_files(dir.path(), {.follow_links = true});
    // Every folder once: m/deep is reached first through "linked", the loop back to the root ends.
    EXPECT_EQ(followed,
              (std::vector<std::string>{"a.txt", "b.txt", "broken", "linked/y.mov", "m/x.mov", "z/1.mov", "z/2.mov"}));
}

TEST_F(WalkTest, LinksBelowTheFollowedDepthAreLeftOut) {
    test::TempDir disk;
    test::write_file(disk / "DAY01" / "A001" / "A001C001.mov", "x");
    test::write_file(disk / "DAY02" / "B001" / "B001C001.mov", "x");
    // The target is relative to the link's own folder, so "up" leads to the top of disk. From
    // there DAY01/A001 has already been walked, and B001C001.mov is the one new file.
    fs::create_directory_symlink("../..", disk / "DAY01" / "A001" / "up");  // out of the day
    fs::create_symlink(disk / "DAY02" / "B001" / "B001C001.mov", disk / "DAY01" / "A001" / "far.mov");
    fs::create_directory_symlink(disk / "DAY01" / "A001", dir / "A001");  // a card link in the root
    struct Row {
        const char* name;
        std::size_t depth;
        std::vector<std::string> files;
    };
    // Depth 0 is the root itself: the link A001 is followed, but "up" and the file link far.mov
    // lie one level down and are both left out, not listed as unfollowed links.
    const std::vector<Row> rows = {
        {"every link followed", SIZE_MAX, {"A001/A001C001.mov", "A001/far.mov", "A001/up/DAY02/B001/B001C001.mov"}},
        {"only the links in the root", 0, {"A001/A001C001.mov"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto files = relative_files(dir.path(), {.follow_links = true, .follow_links_depth = row.depth});
        // The fixture's own files are dropped, leaving what was reached through the card link.
        std::erase_if(files, [](const std::string& f) { return !f.starts_with("A001/"); });
        EXPECT_EQ(files, row.files);
    }
}

TEST_F(WalkTest, AConfinedWalkFollowsOnlyLinksThatStayInsideItsRoots) {
    test::TempDir outside;
    test::write_file(outside / "elsewhere" / "far.mov", "x");
    test::write_file(outside / "secret.csv", "x");
    fs::create_directory_symlink("/", dir / "root");                         // the whole machine
    fs::create_directory_symlink(outside / "elsewhere", dir / "far");        // another folder
    fs::create_symlink(outside / "secret.csv", dir / "report.csv");          // a file outside
    fs::create_directory_symlink(dir / "m" / "deep", dir / "z" / "inside");  // stays in
    fs::create_directory_symlink(dir.path(), dir / "m" / "loop");            // back to the root
    fs::create_symlink(dir / "nowhere", dir / "broken");

    std::vector<std::string> confined;
    {
        // The confinement holds while this object lives, and the walk takes no option for it.
        // Links leading outside vanish from the result, and so does the broken one. z/inside is
        // allowed, yet adds nothing because m/deep was already walked.
        const LinkConfinement stay({dir.path()});
        confined = relative_files(dir.path(), {.follow_links = true});
        EXPECT_FALSE(link_allowed(dir / "root"));
        EXPECT_TRUE(link_allowed(dir / "z" / "inside"));
        EXPECT_TRUE(link_allowed(dir / "a.txt"));
        {
            // Guards nest: the inner one admits the second root, and when it ends the outer set
            // applies again.
            const LinkConfinement wider({dir.path(), outside.path()});
            EXPECT_TRUE(link_allowed(dir / "far"));
        }
        EXPECT_FALSE(link_allowed(dir / "far"));
    }
    EXPECT_EQ(confined, (std::vector<std::string>{"a.txt", "b.txt", "m/x.mov", "m/deep/y.mov", "z/1.mov", "z/2.mov"}));
    // Without a guard the links lead wherever they point.
    EXPECT_TRUE(link_allowed(dir / "root"));
    EXPECT_TRUE(link_allowed(dir / "far"));
}

// A root that cannot be walked gives an empty list and no exception.
TEST_F(WalkTest, MissingOrFileRootGivesNothing) {
    EXPECT_TRUE(walk_files(dir / "missing").empty());
    EXPECT_TRUE(walk_files(dir / "a.txt").empty());
}

// Folder permissions do not hold for root: there the walk runs in a child as "nobody".
TEST_F(WalkTest, UnreadableFoldersArePassedOver) {
    test::open_to_all(dir.path(), dir / "m/deep");
    fs::permissions(dir / "z", fs::perms::none);
    const std::string seen = test::without_privileges([&] {
        std::vector<std::string> errors;
        const auto files = relative_files(dir.path(), {.on_error = [&](const fs::path& p, const std::error_code&) {
                                              errors.push_back(p.filename().string());
                                          }});
        // Files and errors are packed into one string, split by a bar, because the vectors filled
        // in a child process would not reach the parent.
        std::string out;
        for (const auto& f : files) out += f + ",";
        out += "|";
        for (const auto& e : errors) out += e + ",";
        return out;
    });
    // The rights are given back before the check, so that z can be emptied again when the test
    // cleans up.
    fs::permissions(dir / "z", fs::perms::owner_all);
    EXPECT_EQ(seen, "a.txt,b.txt,m/x.mov,m/deep/y.mov,|z,");
}

}  // namespace
}  // namespace qz::base
