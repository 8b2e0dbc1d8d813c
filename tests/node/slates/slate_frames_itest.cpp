// Slate frames: extraction with the real ffmpeg and through the art-cmd stand-in, contact sheets,
// and the three closing analyses on drawn clapperboards.
#include "qz_dailies_node/slates/slate.hpp"

#include "base/json.hpp"
#include "tests/support/slate_fixture.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace qz::node::slate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The path is fixed at build time by a macro. Tests reach this program through a symlink named
// art-cmd, because the extraction looks its tools up by name on PATH.
const fs::path STANDIN = QZ_ART_CMD_STANDIN;

// PATH replaced for one test (the tools are looked up there), restored after.
class ScopedPath {
public:
    // Sets PATH for the whole process, so child processes started while the object lives inherit
    // it too.
    explicit ScopedPath(const std::string& value) {
        // The old value is copied into a string before setenv runs, since the pointer from getenv
        // may no longer be valid once the environment changes.
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    // As a destructor this also runs when FAIL or a failed ASSERT returns early from the test
    // body, so the next test finds its tools again.
    ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

// Turns each extracted image back into the clip frame number that its grey level carries.
// Comparing the resulting list checks which frames came out, their order and their count in one
// step.
std::vector<int> indices(const std::vector<fs::path>& images) {
    std::vector<int> out;
    for (const auto& p : images) out.push_back(test::index_of_grey(p));
    return out;
}

// --- extract_frames ----------------------------------------------------------------------------

class ExtractTest : public ::testing::Test {
protected:
    // The clip is encoded once and shared by the whole suite. It has 103 frames, numbered 0 to
    // 102, and the expected lists below depend on that length. Tests put their output in folders
    // of their own, beside or outside the clip, so they don't disturb each other.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        clip_ = test::make_index_clip(dir_->path() / "A001C001.mkv", 103);
    }
    static void TearDownTestSuite() { delete dir_; }
    // A pointer rather than an object, so that the folder is created and destroyed with the suite
    // and not during static initialisation and exit.
    static test::TempDir* dir_;
    static fs::path clip_;
};
test::TempDir* ExtractTest::dir_ = nullptr;
fs::path ExtractTest::clip_;

TEST_F(ExtractTest, ImageIIsFrameStartPlusI) {
    // A negative start is moved to 0 without shortening the count: start -5 with count 2 still
    // gives frames 0 and 1. A range that runs over the end is cut, so start 100 with count 5 gives
    // 100, 101 and 102. A range wholly outside the clip gives an empty list, not an error.
    struct Row {
        const char* name;
        std::int64_t start, count;
        std::vector<int> want;
    };
    const std::vector<Row> rows = {
        {"head", 0, 3, {0, 1, 2}},
        {"middle", 40, 5, {40, 41, 42, 43, 44}},
        {"negative start counts from 0", -5, 2, {0, 1}},
        {"past the end gives what exists", 100, 5, {100, 101, 102}},
        {"beyond the clip gives nothing", 200, 3, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one output folder on purpose: the last row expects nothing, although the
        // row before it left three images there.
        const auto images = extract_frames(clip_, row.start, row.count, dir_->path() / "out", 64);
        EXPECT_EQ(indices(images), row.want);
        for (const auto& p : images) EXPECT_EQ(p.extension(), ".jpg");
    }
}

TEST_F(ExtractTest, StaleImagesOfAKilledRunAreRemovedFirst) {
    const fs::path out = dir_->path() / "stale";
    // Nine old images against a run that writes two: without the removal, numbers 3 to 9 would
    // stay behind and be taken for frames of this run.
    for (int i = 1; i <= 9; ++i) test::write_file(out / fmt::format("f_{:07d}.jpg", i), "old");
    // An image of the other extraction route must go as well, even though this run writes JPEGs.
    test::write_file(out / "f_0000001.tif", "old");
    // The removal may touch only the extraction's own image names; other files in the folder
    // belong to someone else.
    test::write_file(out / "keep.txt", "mine");
    const auto images = extract_frames(clip_, 10, 2, out, 64);
    EXPECT_EQ(indices(images), (std::vector<int>{10, 11}));
    EXPECT_FALSE(fs::exists(out / "f_0000001.tif"));
    EXPECT_TRUE(fs::exists(out / "keep.txt"));
}

// ffmpeg reads a percent sign in an image output name as the start of a number pattern, so a
// folder holding "%_" and "%d" would break the numbering if it reached the pattern unescaped.
TEST_F(ExtractTest, AFolderWithPercentSignsWorks) {
    const auto images = extract_frames(clip_, 5, 2, dir_->path() / "100%_%d dir", 64);
    EXPECT_EQ(indices(images), (std::vector<int>{5, 6}));
}

// ffmpeg takes the text before a colon as a protocol, and concat is one it knows. The name has to
// be passed relative to show this, because an absolute path starts with a slash.
TEST_F(ExtractTest, AClipNamedLikeAProtocolIsAFile) {
    const fs::path odd = dir_->path() / "concat:x.mkv";
    fs::copy_file(clip_, odd, fs::copy_options::overwrite_existing);
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back right after the call.
    fs::current_path(dir_->path());
    const auto images = extract_frames("concat:x.mkv", 3, 1, "rel_out", 64);
    fs::current_path(cwd);
    EXPECT_EQ(indices(images), (std::vector<int>{3}));
}

TEST_F(ExtractTest, MissingToolsFailWithTheirMessages) {
    test::TempDir empty;
    // With an empty folder as the whole PATH neither tool can be found, whatever the machine has
    // installed.
    ScopedPath path(empty.path().string());
    try {
        extract_frames(clip_, 0, 1, empty.path() / "o");
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "ffmpeg no está disponible para extraer cuadros");
    }
    // The extension picks the tool: .mxf goes to art-cmd, the .mkv above to ffmpeg. One byte of
    // content is enough, because the missing tool is reported before the content matters.
    test::write_file(empty.path() / "A.mxf", "x");
    try {
        extract_frames(empty.path() / "A.mxf", 0, 1, empty.path() / "o");
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "art-cmd no está instalado (ARRI Reference Tool CMD)");
    }
}

TEST_F(ExtractTest, ARunPastItsTimeLimitFails) {
    test::TempDir bin;
    // This script shadows the real ffmpeg because its folder comes first on PATH; the system
    // folders stay behind it so that the shell can find sleep. It sleeps for 20 s against a limit
    // of 1 s.
    test::write_file(bin / "ffmpeg", "#!/bin/sh\nsleep 20\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    ScopedPath path(bin.path().string() + ":/usr/bin:/bin");
    try {
        extract_frames(clip_, 0, 1, bin.path() / "o", 64, 1s);
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "ffmpeg no terminó en 1 s");
    }
}

TEST_F(ExtractTest, ArriClipsGoThroughArtCmdAsTiffsOfEitherDepth) {
    test::TempDir bin;
    fs::create_symlink(STANDIN, bin / "art-cmd");
    ScopedPath path(bin.path().string() + ":/usr/bin:/bin");
    const fs::path mxf = bin / "A002C004.mxf";
    // The content is still the index clip, so the grey levels can be checked; only the extension
    // sends it to art-cmd.
    fs::copy_file(clip_, mxf);
    for (int bits : {16, 8}) {
        SCOPED_TRACE(bits);
        test::write_file(mxf.string() + ".art-behaviour.json", fmt::format("{{\"tiff_bits\": {}}}", bits));
        const auto images = extract_frames(mxf, 20, 3, bin / "tif", 48);
        ASSERT_EQ(images.size(), 3u);
        EXPECT_EQ(images[0].filename(), "f_0000001.tif");
        EXPECT_EQ(indices(images), (std::vector<int>{20, 21, 22}));
        EXPECT_EQ(load_image(images[0]).width, 48);
        // A TIFF starts with II*\0 in little-endian order or MM\0* in big-endian order. The
        // explicit length of 4 keeps the zero byte, which would otherwise end the string early.
        const std::string head = base::read_file(images[0]).substr(0, 4);
        EXPECT_TRUE(head == std::string("II*\0", 4) || head == std::string("MM\0*", 4));
    }
    std::ifstream log(mxf.string() + ".art-calls.log");
    std::string line;
    std::getline(log, line);
    const auto args = base::parse_json(line);
    const base::Json want = {"process",
                             "--input",
                             mxf.string(),
                             "--output",
                             (bin / "tif" / "f_%07d.tif").string(),
                             "--start",
                             "20",
                             "--duration",
                             "3",
                             "--output-width",
                             "48",
                             "--embedded-look"};
    EXPECT_EQ(args, want);
}

// --- contact_sheet -----------------------------------------------------------------------------

TEST(ContactSheet, TilesGoInRowsWithNumbersAndBlackFill) {
    test::TempDir dir;
    test::SlateScene scene;
    // Eleven frames in ten columns make two rows, the second with a single tile. Ten tiles of 100
    // pixels give the sheet width of 1000.
    const auto frames = test::write_scene_frames(dir / "f", scene, 0, 11);
    const auto out = contact_sheet(frames, test::numbers_from(100, 11), dir / "sheet.jpg", 10, 100);
    EXPECT_EQ(out, dir / "sheet.jpg");
    const Image sheet = load_image(out);
    EXPECT_EQ(sheet.width, 1000);
    EXPECT_EQ(sheet.height, 2 * 56);  // 180 × 100 / 320, truncated, two rows
    const auto px = [&](int x, int y) { return &sheet.rgb[(static_cast<std::size_t>(y) * sheet.width + x) * 3]; };
    // The second row holds one tile at the left; the rest is black.
    const auto mean = [&](int x0, int y0, int x1, int y1) {
        double sum = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) sum += px(x, y)[0];
        return sum / ((x1 - x0) * (y1 - y0));
    };
    // The check starts 37 pixels down the tile to keep clear of the black label, which would pull
    // the mean down.
    EXPECT_GT(mean(0, 56 + 37, 100, 112), 30.0);
    // The limit is 3 and not 0 because JPEG compression can leave slight noise in black areas.
    EXPECT_LT(mean(100, 56, 1000, 112), 3.0);
    // A yellow number on a black label in each tile's corner.
    int yellow = 0;
    for (int y = 0; y < 37; ++y)
        for (int x = 0; x < 97; ++x) yellow += px(x, y)[0] > 180 && px(x, y)[1] > 180 && px(x, y)[2] < 90;
    EXPECT_GT(yellow, 20);
    EXPECT_LT(px(95, 35)[0], 40);
}

TEST(ContactSheet, CropsToTheWidenedBoxUnlessTooSmall) {
    test::TempDir dir;
    test::SlateScene scene;
    const auto frames = test::write_scene_frames(dir / "f", scene, 0, 1);
    struct Row {
        const char* name;
        Box box;
        int height;
    };
    // Widened box 0.125..0.875 of 320×180 is 240×135 (pixels truncated); a 16-pixel crop is ignored.
    const std::vector<Row> rows = {{"crop", {0.25, 0.25, 0.75, 0.75}, 135 * 300 / 240},
                                   {"too small", {0.5, 0.5, 0.5 + 10.0 / 320, 0.5 + 8.0 / 180}, 180 * 300 / 320}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto out = contact_sheet(frames, {7}, dir / "c.jpg", 1, 300, row.box);
        const Image sheet = load_image(out);
        EXPECT_EQ(sheet.width, 300);
        EXPECT_EQ(sheet.height, row.height);
    }
}

TEST(ContactSheet, FailsWithoutFramesAndOnUnreadableImages) {
    test::TempDir dir;
    try {
        contact_sheet({}, {}, dir / "s.jpg");
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "sin cuadros para la hoja");
    }
    test::write_file(dir / "bad.jpg", "not an image");
    EXPECT_THROW(contact_sheet({dir / "bad.jpg"}, {1}, dir / "s.jpg"), base::Error);
    // A failed sheet must leave no file behind that could pass for a finished one.
    EXPECT_FALSE(fs::exists(dir / "s.jpg"));
}

// --- closing analyses --------------------------------------------------------------------------

TEST(Closing, InWindowFindsTheFirstStillFrameAfterThePeak) {
    test::TempDir dir;
    test::SlateScene scene{.closing = 40};
    // The images are clip frames 30 to 45. The result is given in the numbers passed along, so the
    // closing is 40 and not list position 10.
    const auto frames = test::write_scene_frames(dir / "w", scene, 30, 16);
    const auto c = closing_in_window(frames, test::numbers_from(30, 16), scene.box);
    EXPECT_EQ(c.frame, 40);
    EXPECT_GT(c.strength, 1.0);
}

TEST(Closing, InWindowGivesNothingWhenTheSticksNeverSettle) {
    test::TempDir dir;
    test::SlateScene scene{.closing = 40, .swing = 20};
    // The window covers frames 30 to 39 and ends one frame before the closing, so there is motion
    // but no still frame after it.
    const auto frames = test::write_scene_frames(dir / "w", scene, 30, 10);  // all still moving
    const auto c = closing_in_window(frames, test::numbers_from(30, 10), scene.box);
    EXPECT_EQ(c.frame, std::nullopt);
    EXPECT_EQ(c.strength, 0.0);
}

TEST(Closing, InWindowNeedsMoreThanCodecNoise) {
    // A ProRes clip as ffmpeg makes it, decoded as the slate check decodes it: the extraction's
    // first frames differ more while the JPEG quality settles, which once read as a closing.
    struct Row {
        const char* name;
        test::SlateScene scene;
        std::optional<std::int64_t> frame;
    };
    const std::vector<Row> rows = {
        {"a static strip without a slate",
         {.width = 1280, .height = 720, .closing = 28, .present_from = 1 << 29},
         std::nullopt},
        {"the same strip with a closing", {.width = 1280, .height = 720, .closing = 28}, 28},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        std::string raw;
        for (int i = 0; i < 36; ++i) {
            const auto img = test::draw_scene_frame(row.scene, i);
            raw.append(reinterpret_cast<const char*>(img.rgb.data()), img.rgb.size());
        }
        const auto clip =
            test::encode_raw(dir / "A001C001.mov", raw, row.scene.width, row.scene.height, "rgb24", 24.0, "01:00:00:00",
                             {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le"});
        // Takes clip frames 5 to 34, so the closing at 28 lies well inside the window and away
        // from the unsettled first images.
        const auto frames = extract_frames(clip, 5, 30, dir / "f");
        ASSERT_EQ(frames.size(), 30u);
        const auto c = closing_in_window(frames, test::numbers_from(5, 30), row.scene.box);
        EXPECT_EQ(c.frame, row.frame);
        if (!row.frame) {
            EXPECT_EQ(c.strength, 0.0);
        }
    }
}

TEST(Closing, ByMotionAndByPresenceFindTheClosing) {
    test::TempDir dir;
    test::SlateScene scene{.closing = 30, .present_from = 10, .present_to = 50};
    const auto frames = test::write_scene_frames(dir / "w", scene, 0, 60);
    const auto numbers = test::numbers_from(0, 60);
    EXPECT_EQ(closing_by_presence(frames, numbers, scene.box).frame, 30);
    // Frames 12 to 47 only, all with the board in shot, so its entry and exit cannot count as
    // stick motion. The presence analysis above gets the full range, including the frames without
    // the board.
    const std::vector<fs::path> in_shot(frames.begin() + 12, frames.begin() + 48);
    EXPECT_EQ(closing_by_motion(in_shot, test::numbers_from(12, 36), scene.box).frame, 30);
}

TEST(Closing, ByPresenceNeedsTheBoardInShot) {
    test::TempDir dir;
    // The board would appear at frame 100, but only 20 frames are drawn, so it is never seen.
    test::SlateScene scene{.closing = 30, .present_from = 100};
    const auto frames = test::write_scene_frames(dir / "w", scene, 0, 20);
    EXPECT_EQ(closing_by_presence(frames, test::numbers_from(0, 20), scene.box).frame, std::nullopt);
}

TEST(Closing, TooFewFramesNoBoxOrASmallBandGiveNothing) {
    test::TempDir dir;
    test::SlateScene scene{.closing = 40};
    const auto frames = test::write_scene_frames(dir / "w", scene, 30, 16);
    const auto numbers = test::numbers_from(30, 16);
    // 180 pixels high: the top band runs from row 88 to row 95, 7 pixels.
    const Box thin{0.3, 0.5, 0.7, 0.5648};
    using Fn = Closing (*)(const std::vector<fs::path>&, const std::vector<std::int64_t>&, const std::optional<Box>&);
    // The three analyses share one signature, so each must turn down the same unusable input in
    // the same way: no frame, and no exception.
    const std::vector<std::pair<const char*, Fn>> fns = {
        {"in window", closing_in_window}, {"by motion", closing_by_motion}, {"by presence", closing_by_presence}};
    for (const auto& [name, fn] : fns) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fn(frames, numbers, std::nullopt).frame, std::nullopt);
        // Three images are too few to judge, even though the list of numbers is longer.
        EXPECT_EQ(fn({frames.begin(), frames.begin() + 3}, numbers, scene.box).frame, std::nullopt);
        const auto c = fn(frames, numbers, thin);
        EXPECT_EQ(c.frame, std::nullopt);
        EXPECT_EQ(c.strength, 0.0);
    }
}

}  // namespace
}  // namespace qz::node::slate
