/*
 * Tests the functions that turn a shooting day's files into clip names, timecodes and ALE, CDL,
 * CSV and report rows, and then the DailyOrder that joins those results. The first half feeds
 * tables of cases to single functions; the DailyOrder half builds a day folder on disk, loads or
 * fills an order, and checks its listings and merges. Key order is asserted as well as values,
 * because a position, first or last, decides several lookups. Many error texts are compared whole,
 * file path included, so rewording a message breaks tests here. Disk tests work in their own
 * TempDir, and the one shared state they touch is the working folder of the process.
 */
#include "qz_dailies_node/analysis/order.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "qz_dailies_node/analysis/scene_take.hpp"
#include "tests/support/mxf.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

namespace qz::node::order {

namespace {

namespace fs = std::filesystem;
using base::ValueError;

// The names of a map of rows or CDLs (RowMap, NamedRows, CdlMap), in their order.
template <typename Map>
std::vector<std::string> keys_of(const Map& map) {
    std::vector<std::string> out;
    // emplace_back constructs the std::string explicitly, so a map whose keys are string views
    // works here as well as one with string keys.
    for (const auto& [k, v] : map) out.emplace_back(k);
    return out;
}

// The column names of a row (TextRow, TableRow), in their order.
template <typename Row>
std::vector<std::string> names_of(const Row& row) {
    std::vector<std::string> out;
    for (const auto& [k, v] : row) out.emplace_back(k);
    return out;
}

using test::error_of;

// ---- clip naming --------------------------------------------------------------------------------

TEST(OrderNaming, ClipKeyAndRedSegments) {
    struct Row {
        const char* name;
        std::string path;
        std::string key;
        bool continuation;
    };
    // A RED clip is recorded as numbered segments, and the key drops the _NNN ending so that the
    // segments of one clip share a key. The ending must have exactly three digits and the
    // extension must be R3D in any case: X_0002.r3d and clip_002.mov keep their numbers. Segments
    // 002 and 004 are continuations, while 000 and 001 are starts.
    const std::vector<Row> rows = {
        {"first RED segment", "A001.RDC/B003_C007_0101XY_001.R3D", "B003_C007_0101XY", false},
        {"later RED segment", "B003_C007_0101XY_004.r3d", "B003_C007_0101XY", true},
        {"segment 002 continues", "X_002.R3D", "X", true},
        {"segment 000 starts", "X_000.r3d", "X", false},
        {"four digits are no segment", "X_0002.r3d", "X_0002", false},
        {"MXF keeps its name", "OCF/A001/A002C011_250101AB.mxf", "A002C011_250101AB", false},
        {"non-RED keeps the number", "clip_002.mov", "clip_002", false},
        {"no extension", "OCF/README", "README", false},
        {"hidden-looking name", ".A001.mov", ".A001", false},
    };
    for (const auto& row : rows) {
        // SCOPED_TRACE adds the row's name to any failure inside the loop body. With EXPECT rather
        // than ASSERT the loop goes on after a failure, so one run shows which rows of the table
        // are wrong.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(clip_key(row.path), row.key);
        EXPECT_EQ(detail::is_r3d_continuation(row.path), row.continuation);
    }
}

TEST(OrderNaming, CameraFromFoldersNameAndCard) {
    test::TempDir dir;
    // A card on a shuttle disk, linked into the day's work folder.
    const auto disk_clip = test::write_file(dir / "Volumes/X/CAMERA_B/B002/B002C003.mov", "x");
    fs::create_directories(dir / "work/OCF");
    // Seen through this link the clip is work/OCF/B002/B002C003.mov, a path with no camera folder
    // in it. The CAMERA_B folder appears only once the link is resolved.
    fs::create_directory_symlink(dir / "Volumes/X/CAMERA_B/B002", dir / "work/OCF/B002");
    test::write_file(dir / "Volumes/Y/CAM D/D001/1234.mov", "x");
    fs::create_directory_symlink(dir / "Volumes/Y/CAM D/D001", dir / "work/OCF/D001");

    struct Row {
        const char* name;
        fs::path clip;
        std::string card;
        std::string camera;
    };
    // The letter can come from a folder named CAM or CAMERA plus one letter, from a clip name
    // whose first letter is followed by a digit or an underscore, or from the first letter of the
    // card. AB12.mov fails the name rule, so card K001 answers with K. When none of them gives a
    // letter the answer is A, so a caller gets a letter even for 1234.mov with no card.
    const std::vector<Row> rows = {
        {"linked card shows the disk's camera folder", dir / "work/OCF/B002/B002C003.mov", "", "B"},
        {"only the real path knows the camera", dir / "work/OCF/D001/1234.mov", "D001", "D"},
        {"CAM A", "/x/CAM A/A001/clip.mov", "", "A"},
        {"CAMERA_B", "/x/CAMERA_B/clip.mov", "", "B"},
        {"lower case with dash", "/x/cam-c/clip.mov", "", "C"},
        {"no separator", "/x/CAMD/clip.mov", "", "D"},
        {"CAME is camera E", "/x/CAME/clip.mov", "", "E"},
        {"padded folder name", "/x/ cam f /clip.mov", "", "F"},
        {"innermost camera folder wins", "/x/CAM A/CAM G/clip.mov", "", "G"},
        {"CAMERA alone is no camera", "/x/CAMERA/1234.mov", "", "A"},
        {"two letters are no camera", "/x/CAM AB/1234.mov", "", "A"},
        {"name letter and digit", "/x/B012C003_250101.mov", "", "B"},
        {"name letter and underscore", "/x/c_0021C001.mov", "", "C"},
        {"name two letters", "/x/AB12.mov", "K001", "K"},
        {"card letter", "/x/C005/1234.mov", "c005", "C"},
        {"card without letter", "/x/1234.mov", "5X", "A"},
        {"nothing at all", "/x/1234.mov", "", "A"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(camera_of(row.clip, row.card), row.camera);
    }
}

TEST(OrderNaming, CardOfAClip) {
    struct Row {
        const char* name;
        fs::path clip;
        fs::path ocf;
        std::optional<std::string> card;
    };
    // The card is the first folder below the OCF folder, however deep the clip lies:
    // A001/sub/clip.mov still gives A001. The path is normalized before it is compared, so
    // A001/../B002 counts as B002, and a slash at the end of the OCF folder changes nothing. A
    // clip with no folder between itself and OCF, or one outside it, has no card, which is nullopt
    // and not an empty text.
    const std::vector<Row> rows = {
        {"nested file", "/d/OCF/A001/sub/clip.mov", "/d/OCF", "A001"},
        {"card root file", "/d/OCF/A001/clip.mov", "/d/OCF/", "A001"},
        {"file directly in OCF", "/d/OCF/clip.mov", "/d/OCF", std::nullopt},
        {"file outside", "/d/other/A001/clip.mov", "/d/OCF", std::nullopt},
        {"dot-dot inside the path", "/d/OCF/A001/../B002/clip.mov", "/d/OCF", "B002"},
        {"the folder itself", "/d/OCF", "/d/OCF", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(card_of(row.clip, row.ocf), row.card);
    }
    // Relative paths are made absolute against the working folder.
    EXPECT_EQ(card_of("OCF/A001/clip.mov", fs::current_path() / "OCF"), "A001");
}

TEST(OrderNaming, DeliveryFolder) {
    // The output label becomes upper case, so editorial and EDITORIAL share one folder, while the
    // project and the day keep their spelling. The camera letter gets the prefix CAM. The card is
    // optional: without it the path ends at the camera folder.
    EXPECT_EQ(clip_output_dir("out", "ABC", "DAY 03", "editorial", "A", "A001"),
              fs::path("out/ABC/DAY 03/EDITORIAL/CAM A/A001"));
    EXPECT_EQ(clip_output_dir("out", "ABC", "DAY 12 - U2", "Review", "B"),
              fs::path("out/ABC/DAY 12 - U2/REVIEW/CAM B"));
}

TEST(OrderNaming, SplitMos) {
    struct Row {
        const char* name;
        std::string take;
        std::string rest;
        bool mos;
    };
    // MOS counts only as a word of its own. Letters, digits and the underscore continue a word, so
    // 7MOS and 7_MOS stay whole. The accented ñ must also be seen as a letter, which needs the
    // UTF-8 text read by characters and not by bytes. A dash or a middle dot ends a word and stays
    // behind, so 7-MOS leaves 7-. Repeated marks are all taken out, and the rest is trimmed: MOS 7
    // Mos leaves 7.
    const std::vector<Row> rows = {
        {"word after the take", "7 MOS", "7", true},
        {"glued to the number", "7MOS", "7MOS", false},
        {"lower case", "3 mos", "3", true},
        {"only MOS", "MOS", "", true},
        {"twice", "MOS 7 Mos", "7", true},
        {"underscore is part of the word", "7_MOS", "7_MOS", false},
        {"dash ends the word", "7-MOS", "7-", true},
        {"non-letter symbol ends the word", "7·MOS", "7·", true},
        {"accented letter continues the word", "ñMOS", "ñMOS", false},
        {"inside a word", "MOSAIC", "MOSAIC", false},
        {"empty", "", "", false},
        {"white space trimmed", "  12A  ", "12A", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto split = split_mos(row.take);
        EXPECT_EQ(split.take, row.rest);
        EXPECT_EQ(split.mos, row.mos);
    }
}

TEST(OrderNaming, NormalizeTake) {
    struct Row {
        const char* name;
        std::string take;
        std::string normal;
    };
    // The take is trimmed and upper-cased, its leading T letters and leading zeros go, and the
    // number is padded to two digits: 007 becomes 7 and then 07, and t3b becomes 03B. Zero keeps a
    // digit and gives 00. FALSO has no number and passes through, while T alone leaves nothing.
    // The last row holds a 30-digit number, which does not fit 64 bits, so the digits have to be
    // handled as text.
    const std::vector<Row> rows = {
        {"one digit", "1", "01"},
        {"T prefix", "T1", "01"},
        {"letter suffix kept", "12A", "12A"},
        {"leading zeros", "007", "07"},
        {"three digits", "100", "100"},
        {"lower case", "t3b", "03B"},
        {"every leading T", "TT3", "03"},
        {"zero", "0", "00"},
        {"padded", "  4  ", "04"},
        {"no digits", "FALSO", "FALSO"},
        {"only T", "T", ""},
        {"empty", "", ""},
        {"longer than any integer", "000123456789012345678901234567890x", "123456789012345678901234567890X"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(normalize_take(row.take), row.normal);
    }
}

TEST(OrderNaming, SceneIsIncomplete) {
    struct Row {
        const char* name;
        std::string sound;
        std::string camera;
        bool incomplete;
    };
    // A sound scene is incomplete when it ends in a dash, slash or underscore and the camera's
    // scene begins with it and goes on, as 47- does against 47-1. Both sides are trimmed and
    // compared without case. Without the trailing separator the answer is false, since 47 may be a
    // scene of its own, and a sound scene made of separators alone matches nothing.
    const std::vector<Row> rows = {
        {"dash completed", "47-", "47-1", true},
        {"nothing trailing", "47", "47-1", false},
        {"other scene", "47-", "48-1", false},
        {"any case", "12a_", "12A_3", true},
        {"slash", "50/", "50/5", true},
        {"same length", "47-", "47", false},
        {"only separators", "--", "--1", false},
        {"trimmed first", " 47- ", " 47-2 ", true},
        {"empty", "", "1", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(scene_is_incomplete(row.sound, row.camera), row.incomplete);
    }
}

TEST(OrderNaming, ExecutiveFileName) {
    struct Row {
        const char* name;
        std::string scene, take, camera;
        std::string file;
    };
    // The name is ESC and the scene, then _T and the take, then the camera if there is one, then
    // _MOS for a silent take. The take is normalized before its symbols are dropped: 1/2 becomes
    // 01/2 and then 012, where the other order would give 12. A dash stays in the scene (45-1) but
    // is dropped from the camera (cam-1 gives CAM1). When nothing is left of the scene or of the
    // take, the clip key is the whole name.
    const std::vector<Row> rows = {
        {"plain", "43", "1", "A", "ESC43_T01_A"},
        {"MOS take", "45-1", "1 MOS", "A", "ESC45-1_T01_A_MOS"},
        {"slash dropped from scene", "50/5", "2", "B", "ESC505_T02_B"},
        {"scene cleaned and upper-cased", " 12a.", "T3", "c", "ESC12A_T03_C"},
        {"slash dropped from take", "7", "1/2", "A", "ESC7_T012_A"},
        {"no camera", "7", "2", "", "ESC7_T02"},
        {"camera cleaned", "7", "2", "cam-1", "ESC7_T02_CAM1"},
        {"empty scene gives the key", "", "3", "A", "A001C003_250101"},
        {"scene of symbols only gives the key", "//", "3", "A", "A001C003_250101"},
        {"only MOS gives the key", "7", "MOS", "A", "A001C003_250101"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(scene_take_file_name(row.scene, row.take, row.camera, "A001C003_250101"), row.file);
    }
}

// ---- timecode -----------------------------------------------------------------------------------

TEST(OrderTimecode, ToFrames) {
    struct Row {
        const char* name;
        std::string tc;
        double fps;
        std::int64_t frames;
    };
    // The rate is first rounded to a whole base, with halves going to the even number, so 24.5
    // counts as 24 and 25.5 as 26. The count is then whole seconds times the base plus the frames
    // field: 01:00:00;12 at 29.97 is 3600 x 30 + 12 = 108012, with no frame numbers skipped for
    // the semicolon. Fields have no upper limit, so 25 hours at 25 give 90000 x 25 = 2250000, and
    // a negative frames field is accepted.
    const std::vector<Row> rows = {
        {"drop-frame separator", "01:00:00;12", 29.97, 108012},
        {"23.976 counts as 24", "00:00:01:00", 23.976, 24},
        {"24.5 rounds to even 24", "00:00:01:00", 24.5, 24},
        {"25.5 rounds to even 26", "00:00:01:00", 25.5, 26},
        {"59.94 counts as 60", "00:00:01:01", 59.94, 61},
        {"frames beyond the base", "00:00:00:30", 25, 30},
        {"hours beyond a day", "25:00:00:00", 25, 2250000},
        {"white space around fields", " 01 : 00 :00: 00 ", 24, 86400},
        {"negative field", "00:00:00:-1", 24, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tc_to_frames(row.tc, row.fps), row.frames);
    }
}

TEST(OrderTimecode, ToFramesRefusesWithItsMessage) {
    struct Row {
        const char* name;
        std::string tc;
        std::string message;
    };
    // The message shows the text as it was given, between quotes, with an inner quote escaped. The
    // two rows about 64 bits differ: the first hours field still fits an int64, but multiplying it
    // by 3600 and by the rate does not, while the second field does not fit to begin with. Both
    // must end in the same error and not in a wrapped number.
    const std::vector<Row> rows = {
        {"three fields", "01:00:00", "timecode inválido: '01:00:00'"},
        {"five fields", "01:00:00:00:00", "timecode inválido: '01:00:00:00:00'"},
        {"empty", "", "timecode inválido: ''"},
        {"not a number", "aa:00:00:00", "timecode inválido: 'aa:00:00:00'"},
        {"fraction", "01:00:00:1.5", "timecode inválido: '01:00:00:1.5'"},
        {"empty field", "01::00:00", "timecode inválido: '01::00:00'"},
        {"quote shown escaped", "0'1:00:00", "timecode inválido: '0\\'1:00:00'"},
        {"count beyond 64 bits", "9223372036854775807:00:00:00", "timecode inválido: '9223372036854775807:00:00:00'"},
        {"field beyond 64 bits", "99999999999999999999:00:00:00", "timecode inválido: '99999999999999999999:00:00:00'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Two calls are made because they pin different things: this one the exception type, the
        // next one the exact text that a user reads.
        EXPECT_THROW(tc_to_frames(row.tc, 24), ValueError);
        EXPECT_EQ(error_of([&] { tc_to_frames(row.tc, 24); }), row.message);
    }
}

TEST(OrderTimecode, FromFrames) {
    struct Row {
        const char* name;
        double frames;
        double fps;
        std::string tc;
    };
    // The count arrives as a double and is cut, not rounded, so 24.9 frames at 24 are 24 frames,
    // or one second. A negative count becomes zero. Hours are not wrapped at a day and may take
    // three digits: 8640000 frames at 24 are 360000 seconds, or 100:00:00:00. At 29.97 the base is
    // 30, so 108012 frames are 3600 seconds and 12 frames.
    const std::vector<Row> rows = {
        {"negative clamps to zero", -5, 24, "00:00:00:00"},
        {"one day at 25", 2160000, 25, "24:00:00:00"},
        {"no wrap at 24 hours", 2250000, 25, "25:00:00:00"},
        {"23.976 uses base 24", 86400 + 23, 23.976, "01:00:00:23"},
        {"fraction truncated", 24.9, 24, "00:00:01:00"},
        {"29.97", 108012, 29.97, "01:00:00:12"},
        {"a hundred hours", 100.0 * 3600 * 24, 24, "100:00:00:00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(frames_to_tc(row.frames, row.fps), row.tc);
    }
    // The two functions undo each other for a whole, non-negative count: 123456 frames at 25 are
    // 4938 seconds and 6 frames, written 01:22:18:06, which reads back as 123456.
    EXPECT_EQ(tc_to_frames(frames_to_tc(123456, 25), 25), 123456);
}

TEST(OrderTimecode, FromFramesRefusesARateOfZeroOrLess) {
    // The test for a bad rate is made on the rounded base, not on the rate itself: 0.4 is above
    // zero but rounds to 0 and would lead to a division by zero. 0.6 rounds to 1 and is accepted,
    // so one frame there lasts one second. The message shows the rate as given, not the rounded
    // one.
    EXPECT_EQ(error_of([] { frames_to_tc(10, 0.4); }), "fps inválido: 0.4");
    EXPECT_EQ(error_of([] { frames_to_tc(10, 0.5); }), "fps inválido: 0.5");  // rounds to even 0
    EXPECT_EQ(error_of([] { frames_to_tc(10, 0); }), "fps inválido: 0");
    EXPECT_EQ(error_of([] { frames_to_tc(10, -24); }), "fps inválido: -24");
    // NaN makes ordered comparisons false, so a plain check for zero or less would let it through,
    // and converting it to an integer is undefined in C++. It has to be refused both as the rate
    // and as the count.
    EXPECT_THROW(frames_to_tc(10, std::nan("")), ValueError);
    EXPECT_THROW(frames_to_tc(std::nan(""), 24), ValueError);
    EXPECT_EQ(frames_to_tc(1, 0.6), "00:00:01:00");
}

TEST(OrderTimecode, SceneTakeByTimecode) {
    // Builds one row of a sound report. The start has a frames field, while the length is normally
    // written as hours, minutes and seconds only; the cases below show that a length with a fourth
    // field is accepted too.
    const auto sound = [](std::string start, std::string length, std::string scene, std::string take) {
        TextRow r;
        r.set("File Name", "x.wav");
        r.set("Scene", scene);
        r.set("Take", take);
        r.set("Length", length);
        r.set("Start TC", start);
        return r;
    };
    const std::int64_t hour = 86400;  // 01:00:00:00 at 24
    struct Row {
        const char* name;
        std::vector<TextRow> rows;
        std::int64_t start, length;
        std::optional<SceneTake> result;
    };
    // The take that shares the most frames with the clip wins. In the second case, counted from
    // 01:00:00:00, the clip covers frames 12 to 112: take 1 covers 0 to 48 and shares 36 frames,
    // while scene 2 starts at 24 and shares 88. In the third case both takes share 12 frames and
    // the earlier row is kept. A clip that starts on the frame where the take ends shares none, so
    // there is no match.
    const std::vector<Row> rows = {
        {"inside one take", {sound("01:00:00:00", "00:00:10", " 12A ", "3")}, hour + 24, 48, SceneTake{"12A", "03"}},
        {"largest overlap wins",
         {sound("01:00:00:00", "00:00:02", "1", "1"), sound("01:00:01:00", "00:01:00", "2", "1")},
         hour + 12,
         100,
         SceneTake{"2", "01"}},
        {"equal overlap keeps the earlier",
         {sound("01:00:00:00", "00:00:01", "1", "1"), sound("01:00:02:00", "00:00:01", "2", "1")},
         hour + 12,
         48,
         SceneTake{"1", "01"}},
        {"touching ends do not overlap", {sound("01:00:00:00", "00:00:01", "1", "1")}, hour + 24, 24, std::nullopt},
        {"bad rows are skipped",
         {sound("bad", "00:00:10", "1", "1"), sound("01:00:00:00", "00:10", "2", "1"),
          sound("01:00:00:00", "00:xx:10", "3", "1"), sound("01:00:00:00", "00:00:10:00", "4", "T2")},
         hour,
         24,
         SceneTake{"4", "02"}},
        {"no scene nor take", {sound("01:00:00:00", "00:00:10", "", "")}, hour, 24, std::nullopt},
        {"nothing near", {sound("02:00:00:00", "00:00:10", "9", "9")}, hour, 24, std::nullopt},
        {"no rows", {}, hour, 24, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The winner is returned with its scene trimmed and its take normalized, so " 12A " and 3
        // come back as 12A and 03. A row whose start or length cannot be read drops out without
        // failing the lookup, and a matching row with neither scene nor take counts as no match.
        EXPECT_EQ(scene_take_by_timecode(row.start, row.length, row.rows, 24), row.result);
    }
    // The length is seconds times the real rate, rounded once: 10 s at 23.976 is 240 frames.
    const std::vector<TextRow> ntsc = {sound("00:00:00:00", "00:00:10", "5", "1")};
    // Ten seconds are 239.76 frames, which round up to 240, so the take covers frames 0 to 239.
    // Cutting the fraction would end the take at 239 and fail this check; the next line shows that
    // frame 240 is already outside.
    EXPECT_TRUE(scene_take_by_timecode(239, 1, ntsc, 23.976).has_value());
    EXPECT_FALSE(scene_take_by_timecode(240, 1, ntsc, 23.976).has_value());
}

// ---- day ALE ------------------------------------------------------------------------------------

TEST(OrderAle, WritesTheDayAleAndReadsItBack) {
    test::TempDir dir;
    const auto path = dir / "out/ABC/DAY 03/EDITORIAL/ABC_DAY03.ale";
    // Lens holds a tab and Comments holds both kinds of line end. Left alone they would split a
    // tab-separated row into extra cells or lines, so the writer turns each of these characters
    // into one space. That is why the CR LF after "first line" leaves two spaces and the single LF
    // after "second line" leaves one.
    Json first = {{"Name", "A001C001_250101AB"},
                  {"Tape", "A001"},
                  {"Start", frames_to_tc(86400, 23.976)},
                  {"End", "01:00:10:00"},
                  {"Duration", "00:00:10:00"},
                  {"FPS", 23.976},
                  {"Scene", "12A"},
                  {"Take", "03"},
                  {"Camera", "A"},
                  {"Lens", "32mm\tT2.8"},
                  {"Shoot Day", "DAY 03"},
                  {"Comments", "first line\r\nsecond line\nthird"}};
    // The second row covers values that are absent or are not text. A missing column, a null and
    // an empty text all end as an empty cell, so the row still has its twelve cells; the boolean
    // is written as True and the number 24 without a fraction.
    Json second = {{"Name", "B001C001"}, {"FPS", 24}, {"Scene", nullptr}, {"Take", ""}, {"Camera", true}};
    // The folders below the TempDir do not exist yet, so the writer has to make them. The rate of
    // the heading comes from the last argument and is shortened to 23.976, separately from the FPS
    // cell of each row.
    EXPECT_EQ(write_ale(path, {first, second}, 23.976023976), path);

    const std::string expected =
        "Heading\r\nFIELD_DELIM\tTABS\r\nVIDEO_FORMAT\t1080\r\nAUDIO_FORMAT\t48khz\r\nFPS\t23.976\r\n\r\n"
        "Column\r\nName\tTape\tStart\tEnd\tDuration\tFPS\tScene\tTake\tCamera\tLens\tShoot Day\tComments\r\n\r\n"
        "Data\r\n"
        "A001C001_250101AB\tA001\t01:00:00:00\t01:00:10:00\t00:00:10:00\t23.976\t12A\t03\tA\t32mm T2.8\tDAY 03\t"
        "first line  second line third\r\n"
        "B001C001\t\t\t\t\t24\t\t\tTrue\t\t\t\r\n";
    // The comparison is made on the bytes of the whole file, so the CR LF line ends, the empty
    // lines between the sections and the order of the columns are all part of the format that may
    // not drift.
    EXPECT_EQ(base::read_file(path), expected);

    // The file just written goes through the reader, which ties the two together: a change to the
    // columns or separators on one side only shows up here. The empty lines between the sections
    // must not be counted as rows.
    const ALE ale = parse_ale(path);
    EXPECT_EQ(ale.columns, ALE_COLUMNS);
    EXPECT_EQ(ale.heading.get("FPS"), "23.976");
    EXPECT_EQ(ale.heading.get("FIELD_DELIM"), "TABS");
    ASSERT_EQ(ale.rows.size(), 2u);
    EXPECT_EQ(ale.rows[0].get("Lens"), "32mm T2.8");
    EXPECT_EQ(ale.rows[0].get("Comments"), "first line  second line third");
    EXPECT_EQ(ale.rows[1].get("Camera"), "True");
    EXPECT_EQ(ale.rows[1].get("Lens"), "");
    EXPECT_EQ(ale.by_name().at("A001C001_250101AB").get("Scene"), "12A");
}

TEST(OrderAle, RateFormAndVideoFormat) {
    test::TempDir dir;
    struct Row {
        const char* name;
        double fps;
        std::string line;
    };
    // The rate is written with at most six significant digits and no trailing zeros: 59.940059940
    // becomes 59.9401, and 24 stays 24 without a decimal point.
    const std::vector<Row> rows = {{"integer", 24, "FPS\t24\r\n"},
                                   {"ntsc", 29.97, "FPS\t29.97\r\n"},
                                   {"six digits", 59.940059940, "FPS\t59.9401\r\n"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The fourth argument takes the place of the default 1080 in VIDEO_FORMAT. With no rows
        // the file still has its heading and columns and stops right after the Data line, so it
        // remains readable as an empty ALE.
        const auto path = write_ale(dir / "day.ale", {}, row.fps, "2160");
        const std::string text = base::read_file(path);
        EXPECT_NE(text.find(row.line), std::string::npos);
        EXPECT_NE(text.find("VIDEO_FORMAT\t2160\r\n"), std::string::npos);
        EXPECT_TRUE(text.ends_with("Data\r\n"));
    }
}

TEST(OrderAle, FolderThatCannotBeMadeIsAnError) {
    test::TempDir dir;
    // A regular file stands where the parent folder is needed, so creating the folder must fail.
    // The writer has to report that as base::Error instead of going on to open the file.
    test::write_file(dir / "file", "x");
    EXPECT_THROW(write_ale(dir / "file/day.ale", {}, 24), base::Error);
}

// ---- CDL ----------------------------------------------------------------------------------------

TEST(OrderCdl, ToResolveTexts) {
    // An untouched CDL is the neutral grade: slope and power 1, offset 0 and saturation 1 leave
    // the picture as it is. The texts come in the order NodeIndex, Slope, Offset, Power,
    // Saturation, with node 1 when no index is passed.
    const TextRow defaults = CDL{}.to_resolve();
    EXPECT_EQ(names_of(defaults), (std::vector<std::string>{"NodeIndex", "Slope", "Offset", "Power", "Saturation"}));
    EXPECT_EQ(defaults.get("NodeIndex"), "1");
    EXPECT_EQ(defaults.get("Slope"), "1 1 1");
    EXPECT_EQ(defaults.get("Offset"), "0 0 0");
    EXPECT_EQ(defaults.get("Power"), "1 1 1");
    EXPECT_EQ(defaults.get("Saturation"), "1");

    CDL cdl;
    cdl.slope = {1.234567, 0.0213, 0.00001};
    cdl.offset = {-0.01, 0, 1e6};
    cdl.saturation = 0.85;
    // Numbers are written with six significant digits and switch to an exponent when very small or
    // large: 1.234567 becomes 1.23457, 0.00001 becomes 1e-05 and 1000000 becomes 1e+06. The three
    // channels are joined by single spaces.
    const TextRow texts = cdl.to_resolve(3);
    EXPECT_EQ(texts.get("NodeIndex"), "3");
    EXPECT_EQ(texts.get("Slope"), "1.23457 0.0213 1e-05");
    EXPECT_EQ(texts.get("Offset"), "-0.01 0 1e+06");
    EXPECT_EQ(texts.get("Saturation"), "0.85");
}

TEST(OrderCdl, XmlFilesAndTheirKeys) {
    test::TempDir dir;
    // This file has one correction and no id, so the file name without its extension becomes the
    // key. The slope separates its values with commas and the offset with spaces, and both are
    // read. White space around the saturation is ignored.
    const auto cc = test::write_file(dir / "A005C007.cc", R"(<?xml version="1.0" encoding="UTF-8"?>
<ColorCorrection>
  <SOPNode><Slope>1.1, 1.0, 0.9</Slope><Offset>0.01 0 -0.02</Offset><Power>1 1 1.2</Power></SOPNode>
  <SatNode><Saturation> 0.8 </Saturation></SatNode>
</ColorCorrection>)");
    // Several corrections without ids cannot share the file's name, so they are numbered from zero
    // as cc0, cc1 and cc2. Each one names only part of its values, and whatever is not given keeps
    // the neutral default.
    const auto ccc = test::write_file(dir / "day.ccc", R"(<ColorCorrectionCollection xmlns="urn:ASC:CDL:v1.01">
  <ColorCorrection><SOPNode><Slope>2 2 2</Slope></SOPNode></ColorCorrection>
  <ColorCorrection><SatNode><Saturation></Saturation></SatNode></ColorCorrection>
  <ColorCorrection><SOPNode><Power>0.5 0.5 0.5</Power></SOPNode></ColorCorrection>
</ColorCorrectionCollection>)");
    // The cdl: prefix on the elements must not hide them from the reader. A001C001 occurs twice:
    // the second one replaces the values, but the key keeps its first place, so the order is still
    // A001C001, A001C002.
    const auto cdl = test::write_file(dir / "look.cdl", R"(<cdl:ColorDecisionList xmlns:cdl="urn:ASC:CDL:v1.01">
  <cdl:ColorDecision><cdl:ColorCorrection id="A001C001"><cdl:SOPNode><cdl:Slope>1.5 1.5 1.5</cdl:Slope></cdl:SOPNode></cdl:ColorCorrection></cdl:ColorDecision>
  <cdl:ColorDecision><cdl:ColorCorrection id="A001C002"/></cdl:ColorDecision>
  <cdl:ColorDecision><cdl:ColorCorrection id="A001C001"><cdl:SOPNode><cdl:Slope>3 3 3</cdl:Slope></cdl:SOPNode></cdl:ColorCorrection></cdl:ColorDecision>
</cdl:ColorDecisionList>)");
    // A well-formed file without any correction is no error; it gives an empty map.
    const auto none = test::write_file(dir / "empty.ccc", "<ColorCorrectionCollection/>");

    const CdlMap one = parse_cdl_xml(cc);
    EXPECT_EQ(keys_of(one), std::vector<std::string>{"A005C007"});
    const CDL& c = one.at("A005C007");
    EXPECT_EQ(c.slope, (std::array<double, 3>{1.1, 1.0, 0.9}));
    EXPECT_EQ(c.offset, (std::array<double, 3>{0.01, 0, -0.02}));
    EXPECT_EQ(c.power, (std::array<double, 3>{1, 1, 1.2}));
    EXPECT_EQ(c.saturation, 0.8);
    // The source records the path of the file the grade came from. A grade read from an ALE cell
    // has the source "ALE" in the later tests, so the two origins can be told apart after they are
    // merged.
    EXPECT_EQ(c.source, cc.string());

    const CdlMap three = parse_cdl_xml(ccc);
    EXPECT_EQ(keys_of(three), (std::vector<std::string>{"cc0", "cc1", "cc2"}));
    EXPECT_EQ(three.at("cc0").slope, (std::array<double, 3>{2, 2, 2}));
    EXPECT_EQ(three.at("cc1").saturation, 1);  // empty text counts as 1
    EXPECT_EQ(three.at("cc2").power, (std::array<double, 3>{0.5, 0.5, 0.5}));

    const CdlMap ids = parse_cdl_xml(cdl);
    EXPECT_EQ(keys_of(ids), (std::vector<std::string>{"A001C001", "A001C002"}));
    EXPECT_EQ(ids.at("A001C001").slope, (std::array<double, 3>{3, 3, 3}));  // the later one
    // A correction element with an id but no values still counts: it gives the neutral grade under
    // that id, with the file as its source.
    EXPECT_EQ(ids.at("A001C002"), (CDL{.source = cdl.string()}));

    EXPECT_TRUE(parse_cdl_xml(none).empty());
}

TEST(OrderCdl, BadFilesFailWithMessages) {
    test::TempDir dir;
    // Slope sits directly below ColorCorrection here, without the usual SOPNode, and its value is
    // still found and judged. The error carries the path first, because a day can have many such
    // files and the text alone would not tell which one to mend.
    const auto two = test::write_file(dir / "two.cc", "<ColorCorrection><Slope>1 1</Slope></ColorCorrection>");
    // A value that cannot be read names its file, like a file that is no XML.
    EXPECT_EQ(error_of([&] { parse_cdl_xml(two); }), two.string() + ": se esperaban 3 valores, llegó: '1 1'");
    const auto word = test::write_file(dir / "word.cc", "<ColorCorrection><Power>1 x 1</Power></ColorCorrection>");
    EXPECT_EQ(error_of([&] { parse_cdl_xml(word); }), word.string() + ": se esperaban 3 valores, llegó: '1 x 1'");
    const auto sat =
        test::write_file(dir / "sat.cc", "<ColorCorrection><Saturation>high</Saturation></ColorCorrection>");
    EXPECT_EQ(error_of([&] { parse_cdl_xml(sat); }), sat.string() + ": Saturation inválida: 'high'");
    // Values that are not finite numbers grade nothing: the file is as unreadable as with a word.
    struct NotFinite {
        const char* element;
        std::string value;
        std::string error;
    };
    std::string long_value;
    // 35000 copies of two characters make a value of 70000 bytes. The message keeps the first 300
    // and adds an ellipsis, so one bad value cannot fill a log with its contents.
    for (int i = 0; i < 35000; ++i) long_value += "1 ";
    // Counting three words is not enough, since "nan nan nan" has three and each can be parsed as
    // a double. 1e999 is beyond the range of a double and would become infinity, so it is refused
    // in the same way. The message shows the text of the file, not the parsed number.
    for (const NotFinite& row : std::vector<NotFinite>{
             {"Slope", "nan nan nan", "se esperaban 3 valores, llegó: 'nan nan nan'"},
             {"Slope", "inf 1 1", "se esperaban 3 valores, llegó: 'inf 1 1'"},
             {"Offset", "1e999 0 0", "se esperaban 3 valores, llegó: '1e999 0 0'"},
             {"Power", "1 -infinity 1", "se esperaban 3 valores, llegó: '1 -infinity 1'"},
             {"Saturation", "NaN", "Saturation inválida: 'NaN'"},
             {"Saturation", "-1e400", "Saturation inválida: '-1e400'"},
             // A value of 70 KB is shown by its first characters.
             {"Slope", long_value, "se esperaban 3 valores, llegó: '" + long_value.substr(0, 300) + "…'"},
         }) {
        SCOPED_TRACE(row.value.substr(0, 40));
        const auto file = test::write_file(
            dir / "nan.cc", fmt::format("<ColorCorrection><{0}>{1}</{0}></ColorCorrection>", row.element, row.value));
        EXPECT_EQ(error_of([&] { parse_cdl_xml(file); }), file.string() + ": " + row.error);
    }
    // An entity declared in the file's own DOCTYPE is not expanded. If it were, the slope would
    // read 1 1 1 and pass; instead the raw text &e; reaches the number check and is reported as it
    // stands.
    const auto entity = test::write_file(dir / "entity.cdl",
                                         "<!DOCTYPE c [<!ENTITY e \"1 1 1\">]><ColorDecisionList><ColorDecision>"
                                         "<ColorCorrection><SOPNode><Slope>&e;</Slope></SOPNode></ColorCorrection>"
                                         "</ColorDecision></ColorDecisionList>");
    EXPECT_EQ(error_of([&] { parse_cdl_xml(entity); }), entity.string() + ": se esperaban 3 valores, llegó: '&e;'");
    const auto broken = test::write_file(dir / "broken.cc", "<ColorCorrection><Slope>1 1 1</Slope>");
    EXPECT_THROW(parse_cdl_xml(broken), base::Error);
    // Only the path is required in the message for broken XML, because the rest of the text
    // depends on the XML parser.
    EXPECT_NE(error_of([&] { parse_cdl_xml(broken); }).find(broken.string()), std::string::npos);
    const auto empty = test::write_file(dir / "empty.cc", "");
    EXPECT_THROW(parse_cdl_xml(empty), base::Error);
    EXPECT_THROW(parse_cdl_xml(dir / "missing.cc"), base::Error);
    // A sidecar nested far deeper than any grading tool writes, and special files in its place.
    std::string deep;
    // A reader that calls itself for each level could run out of stack on 200000 nested elements.
    // The depth limit has to stop it with an ordinary error, well before that.
    for (int i = 0; i < 200000; ++i) deep += "<ColorCorrection>";
    for (int i = 0; i < 200000; ++i) deep += "</ColorCorrection>";
    const auto nested = test::write_file(dir / "CDL/deep.cdl", deep);
    EXPECT_EQ(error_of([&] { parse_cdl_xml(nested); }),
              nested.string() + ": invalid XML: nested deeper than 256 elements");
    // Opening a FIFO that has no writer blocks, so the kind of file must be checked before it is
    // opened for reading, or this test would hang.
    const fs::path fifo = dir / "CDL/A001C001.cdl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_of([&] { parse_cdl_xml(fifo); }), fifo.string() + ": no es un archivo regular");
    // The link has a normal CDL name but leads to a device that yields zeros without end. The
    // check therefore has to look at the target of the link, not at the link or its extension; an
    // ordinary read of the whole file would not finish.
    fs::create_symlink("/dev/zero", dir / "CDL/zero.ccc");
    EXPECT_EQ(error_of([&] { parse_cdl_xml(dir / "CDL/zero.ccc"); }),
              (dir / "CDL/zero.ccc").string() + ": no es un archivo regular");
}

TEST(OrderCdl, AscSop) {
    struct Row {
        const char* name;
        std::string sop, sat;
        CDL cdl;
    };
    // The three groups in parentheses are slope, offset and power, in that order, with commas or
    // spaces between the numbers. Text before the first group is passed over. An empty or blank
    // saturation counts as 1, and the third argument is stored as the source of the grade.
    const std::vector<Row> rows = {
        {"plain", "(1.1 1 0.9)(0.01 0 0)(1 1 1.2)", "0.8", {{1.1, 1, 0.9}, {0.01, 0, 0}, {1, 1, 1.2}, 0.8, "ALE"}},
        {"spaces between groups", " ( 2 2 2 ) (0 0 0)\t(1 1 1) ", "", {{2, 2, 2}, {0, 0, 0}, {1, 1, 1}, 1, "ALE"}},
        {"commas", "(1,1,1)(0,0,0)(1,1,1)", " ", {{1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 1, "ALE"}},
        {"text before the groups", "SOP: (3 3 3)(0 0 0)(1 1 1)", "1.2", {{3, 3, 3}, {0, 0, 0}, {1, 1, 1}, 1.2, "ALE"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_asc_sop(row.sop, row.sat, "ALE"), row.cdl);
    }
    // There are two kinds of failure. When three neighbouring groups cannot be found, the whole
    // cell is quoted after "ASC_SOP inválido"; the x between two groups counts as this kind, since
    // only white space may stand there. When the groups are found but one lacks three finite
    // numbers, only the text of that group is quoted. Saturation has a message of its own.
    EXPECT_EQ(error_of([] { parse_asc_sop("1 1 1 0 0 0 1 1 1", "", "ALE"); }), "ASC_SOP inválido: '1 1 1 0 0 0 1 1 1'");
    EXPECT_EQ(error_of([] { parse_asc_sop("(1 1 1)(0 0 0)", "", "ALE"); }), "ASC_SOP inválido: '(1 1 1)(0 0 0)'");
    EXPECT_EQ(error_of([] { parse_asc_sop("(1 1 1)x(0 0 0)(1 1 1)", "", "ALE"); }),
              "ASC_SOP inválido: '(1 1 1)x(0 0 0)(1 1 1)'");
    EXPECT_EQ(error_of([] { parse_asc_sop("(1 1)(0 0 0)(1 1 1)", "", "ALE"); }),
              "se esperaban 3 valores, llegó: '1 1'");
    EXPECT_EQ(error_of([] { parse_asc_sop("(1 1 1)(0 0 0)(1 1 1)", "x", "ALE"); }), "ASC_SAT inválido: 'x'");
    EXPECT_EQ(error_of([] { parse_asc_sop("(nan 1 1)(0 0 0)(1 1 1)", "", "ALE"); }),
              "se esperaban 3 valores, llegó: 'nan 1 1'");
    EXPECT_EQ(error_of([] { parse_asc_sop("(1 1 1)(0 0 0)(1 1 1)", "inf", "ALE"); }), "ASC_SAT inválido: 'inf'");
}

// ---- ALE ----------------------------------------------------------------------------------------

TEST(OrderAleReader, SectionsRowsAndNames) {
    test::TempDir dir;
    // The file opens with a byte order mark and a line outside any section, and both are passed
    // over. It has two Column sections, of which the later one counts. The second data row begins
    // with a tab, so its Name is empty and the clip is known only by Source File. Rows 1 and 3
    // name the same clip with different extensions.
    const auto path = test::write_file(dir / "day.ale",
                                       "\xEF\xBB\xBF"
                                       "stray line before any section\r\n"
                                       "Heading\r\n"
                                       "FIELD_DELIM\tTABS\r\n"
                                       "FPS\t 23.976 \r\n"
                                       "NOTE\r\n"
                                       "   \r\n"
                                       "Column\r\n"
                                       "Old\r\n"
                                       "Column\r\n"
                                       "Name\tSource File\tScene\tASC_SOP\tASC_SAT\r\n"
                                       "Data\r\n"
                                       "A001C001.mov\t\t 12 \t(1 1 1)(0 0 0)(1 1 1)\t0.9\r\n"
                                       "\tB001C002.mxf\t13\r\n"
                                       "A001C001.mxf\t\t12B\r\n"
                                       "C001C001\t\tcaf\xE9\t\t\t\textra\r\n");
    const ALE ale = parse_ale(path);
    EXPECT_EQ(ale.heading.get("FPS"), "23.976");
    // The second argument is what get returns for an absent key. Getting an empty text and not the
    // question mark shows that NOTE was stored, with an empty value, although its line has no tab.
    EXPECT_EQ(ale.heading.get("NOTE", "?"), "");
    EXPECT_EQ(ale.columns, (std::vector<std::string>{"Name", "Source File", "Scene", "ASC_SOP", "ASC_SAT"}));
    ASSERT_EQ(ale.rows.size(), 4u);
    EXPECT_EQ(names_of(ale.rows[1]), (std::vector<std::string>{"Name", "Source File", "Scene"}));  // short row
    EXPECT_EQ(ale.rows[0].get("Scene"), "12");
    EXPECT_EQ(ale.rows[3].get("Scene"), "caf\xEF\xBF\xBD");  // bad byte replaced
    EXPECT_EQ(ale.rows[3].size(), 5u);                       // extra cells dropped

    // Rows are keyed by Name without its extension, or by Source File when Name is empty. The
    // second A001C001 row replaces the first whole but keeps its place, so the key is still at the
    // front.
    const NamedRows names = ale.by_name();
    EXPECT_EQ(keys_of(names), (std::vector<std::string>{"A001C001", "B001C002", "C001C001"}));
    EXPECT_EQ(names.at("A001C001").get("Scene"), "12B");  // the later row

    const CdlMap cdls = cdls_from_ale(ale);
    EXPECT_TRUE(cdls.empty());  // the row with ASC_SOP was replaced by one without
}

TEST(OrderAleReader, CdlsFromRowsAndFailures) {
    test::TempDir dir;
    std::string long_value;
    for (int i = 0; i < 35000; ++i) long_value += "1 ";
    // B001 has an empty ASC_SOP cell. It is left out of the map and not given a neutral grade, so
    // a caller can tell a clip without a CDL from one that was graded to the defaults.
    const auto good = test::write_file(dir / "good.ale",
                                       "Column\nName\tASC_SOP\tASC_SAT\nData\n"
                                       "A001.mov\t(2 2 2)(0 0 0)(1 1 1)\t0.5\nB001.mov\t\t\n");
    const CdlMap cdls = cdls_from_ale(parse_ale(good));
    EXPECT_EQ(keys_of(cdls), std::vector<std::string>{"A001"});
    EXPECT_EQ(cdls.at("A001"), (CDL{{2, 2, 2}, {0, 0, 0}, {1, 1, 1}, 0.5, "ALE"}));

    // A cell that cannot be read costs its own row the CDL, with a line naming the clip and the
    // cell; the other rows keep theirs.
    struct Row {
        const char* name;
        std::string ale;
        std::vector<std::string> kept;
        std::vector<std::string> warnings;
    };
    // The warning is built from the clip's key and the error text of the cell. One bad row must
    // not cost the others their CDL, which is why the first, third and last cases put a good row
    // after the bad one.
    const std::vector<Row> rows = {
        {"a group short",
         "Column\nName\tASC_SOP\nData\nA001\t(1 1 1)\nA002\t(2 2 2)(0 0 0)(1 1 1)\n",
         {"A002"},
         {"CDL de A001 omitido: ASC_SOP inválido: '(1 1 1)'"}},
        {"two numbers in a group",
         "Column\nName\tASC_SOP\nData\nA001\t(1 1)(0 0 0)(1 1 1)\n",
         {},
         {"CDL de A001 omitido: se esperaban 3 valores, llegó: '1 1'"}},
        {"a saturation that is no number",
         "Column\nName\tASC_SOP\tASC_SAT\nData\nA001\t(1 1 1)(0 0 0)(1 1 1)\tx\nA002\t(1 1 1)(0 0 0)(1 1 1)\t1\n",
         {"A002"},
         {"CDL de A001 omitido: ASC_SAT inválido: 'x'"}},
        // A name and a cell that would drive the terminal, and a cell of 70 KB.
        {"escapes in the name, and an ASC_SOP of 70 KB",
         "Column\nName\tASC_SOP\nData\nA001\x1b]0;pwn\x07\t(1 1 1)\nA002\t(" + long_value + ")(0 0 0)(1 1 1)\n",
         {},
         {"CDL de A001\\x1b]0;pwn\\x07 omitido: ASC_SOP inválido: '(1 1 1)'",
          "CDL de A002 omitido: se esperaban 3 valores, llegó: '" + long_value.substr(0, 300) + "…'"}},
        // The shape of ALEs exported by editing systems: a heading, a wide column list, and a
        // timecode where the CDL's column is.
        {"a timecode in ASC_SOP",
         "Heading\nFIELD_DELIM\tTABS\nVIDEO_FORMAT\t1080\nFPS\t23.976\n\n"
         "Column\nName\tTracks\tStart\tEnd\tTape\tASC_SOP\tASC_SAT\tSource File\n\n"
         "Data\n"
         "A003C004_230101_R1AB\tV\t13:18:20:00\t13:18:31:12\tA003\t13:18:25:19\t\tA003C004_230101_R1AB.mov\n"
         "A003C005_230101_R1AB\tV\t13:20:02:00\t13:20:10:00\tA003\t(1.1 1 0.9)(0.01 0 -0.01)(1 1 1)\t0.95\t"
         "A003C005_230101_R1AB.mov\n",
         {"A003C005_230101_R1AB"},
         {"CDL de A003C004_230101_R1AB omitido: ASC_SOP inválido: '13:18:25:19'"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> warned;
        // The second argument receives one line for each CDL left out. It is optional: the call
        // after the loop leaves it away.
        const CdlMap got = cdls_from_ale(parse_ale(test::write_file(dir / "bad.ale", row.ale)),
                                         [&](std::string_view line) { warned.emplace_back(line); });
        EXPECT_EQ(keys_of(got), row.kept);
        EXPECT_EQ(warned, row.warnings);
    }
    // bad.ale still holds the text of the last table row, so this reads the timecode case again,
    // now without a callback. The good row must come out with all its numbers; adding a row at the
    // end of the table would change what this line reads.
    EXPECT_EQ(cdls_from_ale(parse_ale(dir / "bad.ale")).at("A003C005_230101_R1AB"),
              (CDL{{1.1, 1, 0.9}, {0.01, 0, -0.01}, {1, 1, 1}, 0.95, "ALE"}));

    // Without a Column section the data cells have no names, so nothing in the file can be used.
    // That fails the whole parse, unlike a bad ASC_SOP cell, which costs only its own row.
    const auto no_columns = test::write_file(dir / "x.ale", "Heading\nFPS\t24\nData\nA\tB\n");
    EXPECT_EQ(error_of([&] { parse_ale(no_columns); }),
              no_columns.string() + ": no tiene bloque Column, no parece un ALE");
    EXPECT_THROW(parse_ale(dir / "missing.ale"), base::Error);
}

TEST(OrderAleReader, HeadingPairsOnOneLine) {
    test::TempDir dir;
    // The cells of a heading line are read in pairs of key and value. Six cells on one line
    // therefore give three keys, in order, and the next line adds its own after them. Taking only
    // the first pair would lose the frame rate here.
    const auto path = test::write_file(dir / "one_line.ale",
                                       "Heading\r\n"
                                       "FIELD_DELIM\tTABS\tVIDEO_FORMAT\t1080\tFPS\t23.98\r\n"
                                       "AUDIO_FORMAT\t48khz\r\n"
                                       "Column\r\nName\r\nData\r\nA001C001\r\n");
    const ALE ale = parse_ale(path);
    EXPECT_EQ(names_of(ale.heading), (std::vector<std::string>{"FIELD_DELIM", "VIDEO_FORMAT", "FPS", "AUDIO_FORMAT"}));
    EXPECT_EQ(ale.heading.get("FIELD_DELIM"), "TABS");
    EXPECT_EQ(ale.heading.get("VIDEO_FORMAT"), "1080");
    EXPECT_EQ(ale.heading.get("FPS"), "23.98");
    EXPECT_EQ(ale.heading.get("AUDIO_FORMAT"), "48khz");
}

// Lines longer than the pieces a file is read in (a column list, a row's cell, a heading): each
// is read whole, its CR LF end and its characters too, however the reads cut it.
TEST(OrderAleReader, LinesLongerThanTheReadsAreReadWhole) {
    test::TempDir dir;
    // One text is 3 MiB long and the other a little over 2.5 MiB. The odd extra character shifts
    // what comes after it off the round offsets, and the é and € take two and three bytes in
    // UTF-8, so a reader that decodes each piece on its own would be caught damaging one of them.
    const std::string wide(std::size_t(3) << 20, 'w');
    const std::string notes = "caf\xC3\xA9 " + std::string((std::size_t(5) << 19) + 1, 'n') + " \xE2\x82\xAC";
    const auto path = test::write_file(dir / "long.ale", "Heading\r\nNOTE\t" + wide + "\r\nColumn\r\nName\t" + wide +
                                                             "\tNotes\r\nData\r\nA001C001.mov\tx\t" + notes +
                                                             "\r\nA001C002.mov\ty\tshort\r\n");
    const ALE ale = parse_ale(path);
    EXPECT_EQ(ale.heading.get("NOTE"), wide);
    EXPECT_EQ(ale.columns, (std::vector<std::string>{"Name", wide, "Notes"}));
    ASSERT_EQ(ale.rows.size(), 2u);
    EXPECT_EQ(ale.rows[0].get("Notes"), notes);
    EXPECT_EQ(ale.rows[0].get(wide), "x");
    EXPECT_EQ(ale.rows[1].get("Notes"), "short");

    // The note is a single quoted field that holds two long lines, so the CR LF inside the quotes
    // is data and has to survive. If the reader ended the row there, the scene would not be found
    // as 12 and the next clip would be read out of step.
    const auto csv = test::write_file(dir / "long.csv", "Name,Notes,Scene\r\nA001C001.mov,\"" + notes + "\r\n" + notes +
                                                            "\",12\r\nA001C002.mov,short,13\r\n");
    const NamedRows rows = parse_metadata_csv(csv);
    EXPECT_EQ(rows.at("A001C001").get("Notes"), notes + "\r\n" + notes);
    EXPECT_EQ(rows.at("A001C001").get("Scene"), "12");
    EXPECT_EQ(rows.at("A001C002").get("Scene"), "13");
}

// ---- metadata CSV -------------------------------------------------------------------------------

TEST(OrderMetadataCsv, RowsByClipName) {
    test::TempDir dir;
    // The key comes from Name, else from Clip, else from Clip Name, without the extension. A row
    // with none of the three is dropped, as the one with scene 9 is. A Name made only of blanks
    // does not fall through to Clip: the row with X is left out too. The column without a title is
    // dropped along with its cells.
    const auto path = test::write_file(dir / "meta.csv",
                                       "\xEF\xBB\xBFName,Clip,Clip Name,Scene,,Notes\r\n"
                                       "A001C001.mov,, , 12 ,ignored,\"a, b\"\r\n"
                                       ",B001C001.mxf,,7\r\n"
                                       ",,C001C001,8,,\r\n"
                                       ",,,9\r\n"
                                       "\r\n"
                                       "  ,X,,10\r\n"
                                       "A001C001.mxf,,,12B\r\n");
    const NamedRows rows = parse_metadata_csv(path);
    EXPECT_EQ(keys_of(rows), (std::vector<std::string>{"A001C001", "B001C001", "C001C001"}));
    const TableRow a = rows.at("A001C001");
    // The last row of the file has only four cells, yet its Notes column is present and empty.
    // Here a short row is filled up to the header, unlike the rows of an ALE or a sound report,
    // which carry only the columns they have cells for.
    EXPECT_EQ(names_of(a), (std::vector<std::string>{"Name", "Clip", "Clip Name", "Scene", "Notes"}));
    EXPECT_EQ(a.get("Scene"), "12B");  // the later row replaced it whole
    EXPECT_EQ(a.get("Notes"), "");     // missing cell
    EXPECT_EQ(rows.at("B001C001").get("Scene"), "7");
    EXPECT_EQ(rows.at("C001C001").get("Clip Name"), "C001C001");
}

TEST(OrderMetadataCsv, DecodingAndFileErrorsGoToTheCaller) {
    test::TempDir dir;
    // The byte E9 is é in Latin-1 but not valid UTF-8. This reader refuses the file, while the ALE
    // reader replaces such a byte and the camera report reader drops it. A missing file is an
    // error too; an empty one is just a table without rows.
    const auto latin = test::write_file(dir / "latin.csv", "Name,Notes\nA001,caf\xE9\n");
    EXPECT_THROW(parse_metadata_csv(latin), ValueError);
    EXPECT_THROW(parse_metadata_csv(dir / "missing.csv"), base::Error);
    const auto empty = test::write_file(dir / "empty.csv", "");
    EXPECT_TRUE(parse_metadata_csv(empty).empty());
}

// ---- sound report -------------------------------------------------------------------------------

TEST(OrderSoundReport, ReadsTakeRowsUnderTheHeader) {
    test::TempDir dir;
    // The lines above the header have other column counts and are passed over until the line with
    // File Name is met. Below it a row counts as a take only when its file name ends in an audio
    // extension: T002.bwf does, while Total and T003.wav.txt do not. Titles and cells are trimmed,
    // and the column without a title is dropped.
    const auto path = test::write_file(dir / "report.csv",
                                       "\xEF\xBB\xBFSOUND REPORT\r\n"
                                       "Project,Film\r\n"
                                       "Date,2025-01-01\r\n"
                                       "Recorder,Sound Devices 888\r\n"
                                       "Sample Rate,48000\r\n"
                                       " File Name ,Scene,Take,Length,Start TC,,Notes\r\n"
                                       "T001.WAV, 12A ,3,00:00:10,01:00:00:00,x,\"boom, wind\"\r\n"
                                       "\r\n"
                                       "Total,,,,\r\n"
                                       "T002.bwf,12A,4\r\n"
                                       "T003.wav.txt,1,1,00:00:01,01:00:00:00\r\n");
    const auto rows = parse_sound_report(path);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(names_of(rows[0]),
              (std::vector<std::string>{"File Name", "Scene", "Take", "Length", "Start TC", "Notes"}));
    EXPECT_EQ(rows[0].get("Scene"), "12A");
    EXPECT_EQ(rows[0].get("Notes"), "boom, wind");
    // The T002 row has three cells, so it has three columns. A reader of these rows must allow for
    // a take without Length or Start TC.
    EXPECT_EQ(names_of(rows[1]), (std::vector<std::string>{"File Name", "Scene", "Take"}));
}

TEST(OrderSoundReport, AnythingElseGivesNothing) {
    test::TempDir dir;
    struct Row {
        const char* name;
        std::string content;
    };
    // A file that is no sound report gives an empty list and no exception, so the CSV files of a
    // folder can be tried one after another. Both a header and at least one take below it are
    // needed. The binary row passes its length of 5 because its first byte is zero, which would
    // otherwise end the text at once.
    const std::vector<Row> rows = {
        {"camera report", "Roll,Clip,Scene,Take\nA009,1,12,3\n"},
        {"header without takes", "File Name,Start TC\nnotes.txt,01:00:00:00\n"},
        {"takes without header", "T001.WAV,12,1,00:00:10,01:00:00:00\n"},
        {"binary", std::string("\x00\xFF\xFE\"\x01", 5)},
        {"empty", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(parse_sound_report(test::write_file(dir / "x.csv", row.content)).empty());
    }
    // A missing file and a folder are handled like any other content that is no report, in
    // contrast to the metadata CSV, where a missing file throws.
    EXPECT_TRUE(parse_sound_report(dir / "missing.csv").empty());
    EXPECT_TRUE(parse_sound_report(dir.path()).empty());
}

// ---- camera report ------------------------------------------------------------------------------

TEST(OrderCameraReport, Prefixes) {
    struct Row {
        const char* name;
        std::string roll, clip;
        std::vector<std::string> prefixes;
    };
    // One roll and clip number give three spellings of the start of a file name: roll padded to
    // four digits after an underscore, then to three digits without and with an underscore before
    // C. Leading zeros go before the padding, so B_0012 and 012 give B_0012C012 and B012C012.
    // Longer numbers are not cut. The roll must be one letter, at most one space or underscore,
    // then digits; anything else gives no prefixes.
    const std::vector<Row> rows = {
        {"plain", "A009", "1", {"A_0009C001", "A009C001", "A009_C001"}},
        {"space and C", "a 9", "C001", {"A_0009C001", "A009C001", "A009_C001"}},
        {"underscore and zeros", " B_0012 ", " 012 ", {"B_0012C012", "B012C012", "B012_C012"}},
        {"lower c", "C1", "c7", {"C_0001C007", "C001C007", "C001_C007"}},
        {"long numbers kept", "A12345", "1234", {"A_12345C1234", "A12345C1234", "A12345_C1234"}},
        {"all zeros", "A000", "0", {"A_0000C000", "A000C000", "A000_C000"}},
        {"two letters", "AB9", "1", {}},
        {"no letter", "9", "1", {}},
        {"no roll number", "A", "1", {}},
        {"dash", "A-9", "1", {}},
        {"two separators", "A _9", "1", {}},
        {"clip with another letter", "A9", "X1", {}},
        {"empty clip", "A9", "", {}},
        {"clip with text after", "A9", "1a", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(camera_clip_prefixes(row.roll, row.clip), row.prefixes);
    }
}

TEST(OrderCameraReport, RowsUnderEveryPrefix) {
    test::TempDir dir;
    // The header is matched without regard to case or blanks around the titles. The quoted note
    // spans two lines of the file, and the last row ends in a byte that is not valid UTF-8, so the
    // rows cover both a line break inside a cell and a bad character.
    const auto path = test::write_file(dir / "camera.csv",
                                       "\xEF\xBB\xBF Roll ,CLIP,Scene,Take,Lens Type,Lens,Notes,Verified\r\n"
                                       "A009,1,12 A,7 MOS,Prime,32mm,\"line 1\r\nline 2\",\r\n"
                                       "A009,2,50/5,FALSO,,,,\r\n"
                                       "A009,3,13,12A,,50mm,,\r\n"
                                       "A009,4,13,,,,,\r\n"
                                       "bad roll,5,13,1,,,,\r\n"
                                       "A009,6,14,falso 3,,,,caf\xE9\r\n");
    const RowMap report = parse_camera_report(path);
    // Every usable row is stored under its three prefixes, one after another, in file order. Clip
    // 5 is absent because "bad roll" yields no prefix, which drops that row alone.
    EXPECT_EQ(keys_of(report),
              (std::vector<std::string>{"A_0009C001", "A009C001", "A009_C001", "A_0009C002", "A009C002", "A009_C002",
                                        "A_0009C003", "A009C003", "A009_C003", "A_0009C004", "A009C004", "A009_C004",
                                        "A_0009C006", "A009C006", "A009_C006"}));
    const TextRow& first = report.at("A009C001");
    // Roll and Clip are not repeated in the row, since they form its key. FalseStart and MOS are
    // added after Take, worked out from its text, and Lens Type is folded into Lens, so Prime and
    // 32mm become "Prime 32mm".
    EXPECT_EQ(names_of(first),
              (std::vector<std::string>{"Scene", "Take", "FalseStart", "MOS", "Lens", "Notes", "Verified"}));
    EXPECT_EQ(first.get("Scene"), "12A");
    EXPECT_EQ(first.get("Take"), "07");
    EXPECT_EQ(first.get("MOS"), "1");
    EXPECT_EQ(first.get("FalseStart"), "");
    EXPECT_EQ(first.get("Lens"), "Prime 32mm");
    EXPECT_EQ(first.get("Notes"), "line 1\r\nline 2");
    EXPECT_EQ(report.at("A_0009C001"), first);
    EXPECT_EQ(report.at("A009_C001"), first);

    const TextRow& falso = report.at("A009C002");
    // A slash in the scene becomes a dash, and 12 A loses its space. This differs from the
    // executive file name, which drops the slash and turns 50/5 into 505.
    EXPECT_EQ(falso.get("Scene"), "50-5");
    EXPECT_EQ(falso.get("Take"), "FALSO");
    EXPECT_EQ(falso.get("FalseStart"), "1");
    // The camera report keeps the digits of 12A and drops the letter, where normalize_take alone
    // would keep it. Digits also outrank the word FALSO: "falso 3" is take 03 and no false start,
    // while FALSO without a number sets FalseStart to 1.
    EXPECT_EQ(report.at("A009C003").get("Take"), "12");  // only the digits
    EXPECT_EQ(report.at("A009C003").get("Lens"), "50mm");
    EXPECT_EQ(report.at("A009C004").get("Take"), "");
    EXPECT_EQ(report.at("A009C006").get("Take"), "03");  // digits win over FALSO
    EXPECT_EQ(report.at("A009C006").get("FalseStart"), "");
    EXPECT_EQ(report.at("A009C006").get("Verified"), "caf");  // the bad byte dropped
}

TEST(OrderCameraReport, VerifiedRowsStayAndFirstInsertionOrderDecides) {
    test::TempDir dir;
    // The row for clip 1000 stands before the one for clip 100. A001C100 is also the start of
    // A001C1000, so with the two rows swapped the lookup of A001C1000_250101 would land on clip
    // 100. A row replaced later keeps its first position, and so the outcome of such lookups.
    const auto path = test::write_file(dir / "verified.csv",
                                       "Scene,Roll,Take,Clip,Verified,Notes\n"
                                       "21,A001,1,1000,1,verified\n"
                                       "22,A001,2,100,,\n"
                                       "99,A001,9,1000,,later unverified\n"
                                       "23,A001,3,100,1,now verified\n");
    const RowMap report = parse_camera_report(path);
    EXPECT_EQ(report.at("A001C1000").get("Notes"), "verified");     // not replaced by the unverified row
    EXPECT_EQ(report.at("A001C100").get("Notes"), "now verified");  // replaced in place
    EXPECT_EQ(keys_of(report).front(), "A_0001C1000");
    // A001C1000_250101 begins with both A001C1000 and A001C100: the prefix added first wins.
    EXPECT_EQ(camera_report_row(report, "A001C1000_250101")->get("Scene"), "21");
    EXPECT_EQ(camera_report_row(report, "A001C100_250101")->get("Scene"), "23");
    EXPECT_FALSE(camera_report_row(report, "B001C100").has_value());
    EXPECT_FALSE(camera_report_row({}, "A001C100").has_value());
}

TEST(OrderCameraReport, AnythingElseGivesNothing) {
    test::TempDir dir;
    struct Row {
        const char* name;
        std::string content;
    };
    // The header must have roll, clip, take and scene; without one of them the file is no camera
    // report and gives an empty map. As with the sound report, a wrong file is not an error, so a
    // folder of mixed CSV files can be tried one by one.
    const std::vector<Row> rows = {
        {"sound report", "File Name,Scene,Take,Start TC\nT001.WAV,1,1,01:00:00:00\n"},
        {"missing scene column", "roll,clip,take\nA001,1,1\n"},
        {"header only", "roll,clip,take,scene\n"},
        {"binary", std::string("\x00\xFF\xFE\"\x01", 5)},
        {"empty", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(parse_camera_report(test::write_file(dir / "x.csv", row.content)).empty());
    }
    EXPECT_TRUE(parse_camera_report(dir / "missing.csv").empty());
    // A short row reads its missing cells as empty.
    const auto short_row = test::write_file(dir / "short.csv", "roll,clip,take,scene,notes\nA001,1\n");
    EXPECT_EQ(parse_camera_report(short_row).at("A001C001").get("Take"), "");
}

// ---- ARRI header metadata -----------------------------------------------------------------------

TEST(OrderHeaderMetadata, ArriKeysBecomeColumns) {
    test::TempDir dir;
    test::MxfFixture fixture;
    fixture.stored_width = 4608;
    // The JSON keys are turned into column names: reelName becomes Tape and cameraModel becomes
    // Camera. The columns come in a fixed order, not in that of the JSON. An empty lensModel gives
    // no Lens column, and director, which has no column here, is left out.
    fixture.arri_json = R"({"production": "Película", "lensModel": "", "cameraModel": "ALEXA 35",)"
                        R"( "reelName": "A001", "take": "3", "scene": "12A", "director": "X"})";
    const std::string bytes = test::mxf_bytes(fixture);
    const auto clip = test::write_file(dir / "A_0001C003.MXF", bytes);
    const TextRow row = ocf_header_metadata(clip);
    EXPECT_EQ(names_of(row), (std::vector<std::string>{"Scene", "Take", "Tape", "Camera", "Production"}));
    EXPECT_EQ(row.get("Scene"), "12A");
    EXPECT_EQ(row.get("Camera"), "ALEXA 35");
    EXPECT_EQ(row.get("Production"), "Película");

    // The same bytes under a .mov name give nothing: the extension decides whether the header is
    // read, in any case, as the .MXF clip above shows. A missing file, a folder named like a clip,
    // an empty file and an MXF without the ARRI data also give an empty row and no exception.
    EXPECT_TRUE(ocf_header_metadata(test::write_file(dir / "A_0001C003.mov", bytes)).empty());
    EXPECT_TRUE(ocf_header_metadata(dir / "missing.mxf").empty());
    fs::create_directory(dir / "folder.mxf");
    EXPECT_TRUE(ocf_header_metadata(dir / "folder.mxf").empty());
    EXPECT_TRUE(ocf_header_metadata(test::write_file(dir / "empty.mxf", "")).empty());
    test::MxfFixture plain;
    plain.stored_width = 1920;
    EXPECT_TRUE(ocf_header_metadata(test::write_file(dir / "plain.mxf", test::mxf_bytes(plain))).empty());
}

// ---- the daily order: load ---------------------------------------------------------------------

fs::path write_order(const fs::path& path, const Json& order) {
    return test::write_file(path, base::dump_json(order, {.indent = 2}));
}

// Holds just the three keys that loading demands. An entry of extra with the same name replaces
// the base value, which is how the tests below set a required key to null or to a wrong type.
Json minimal_order(Json extra = Json::object()) {
    Json order = {{"project", "Película"}, {"shoot_day", "DAY 01"}, {"ocf_dir", "OCF"}};
    for (const auto& [k, v] : extra.items()) order[k] = v;
    return order;
}

// Runs the body with the process in another folder, then goes back.
template <typename F>
void in_folder(const fs::path& folder, F&& body) {
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    try {
        body();
    } catch (...) {
        // The working folder belongs to the whole process, not to this test. It has to be put back
        // even when the body throws, or later tests that use relative paths would run from the
        // wrong place.
        fs::current_path(before);
        throw;
    }
    fs::current_path(before);
}

// lexically_relative works on the text of the paths and does not resolve links. A clip found
// through a linked card is therefore listed under the link's name inside the root.
std::vector<std::string> file_names(const std::vector<fs::path>& paths, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(root).string());
    return out;
}

TEST(DailyOrderLoad, PathsAreTakenFromTheOrdersFolder) {
    test::TempDir dir;
    fs::create_directories(dir / "elsewhere");
    // The order uses relative paths, an absolute one, an empty text and a null side by side, and
    // paths nested in flapi and outputs. Each relative path has to be joined to the folder of the
    // order file.
    write_order(dir / "day/orden.json",
                minimal_order({{"audio_dir", "../shared/./audio"},
                               {"sync_fixes", "/abs/day/sync_offsets.json"},
                               {"template_drp", "~/plantilla.drp"},
                               {"lut", ""},
                               {"ale", nullptr},
                               {"manifest_path", "out/manifest.json"},
                               {"flapi", {{"render_presets_json", "presets.json"}, {"threads", 4}}},
                               {"outputs", {{{"label", "EDITORIAL"}, {"target_dir", "out"}}}}}));
    DailyOrder order;
    // Loading from another folder, by a relative path, tells the two possible bases apart: a path
    // joined to the working folder would land in elsewhere and fail the checks below.
    in_folder(dir / "elsewhere", [&] { order = DailyOrder::load("../day/orden.json"); });
    const fs::path day = dir / "day";
    EXPECT_EQ(order.ocf_dir, day / "OCF");
    // The joined path is also normalized: day/../shared/./audio becomes shared/audio. An absolute
    // path, as for sync_fixes, is kept as it is.
    EXPECT_EQ(order.audio_dir, dir / "shared/audio");
    EXPECT_EQ(order.sync_fixes, fs::path("/abs/day/sync_offsets.json"));
    EXPECT_EQ(order.template_drp, day / "~/plantilla.drp");  // "~" is not expanded
    // An empty text and a null both mean that no file was given. Joining the empty text would
    // otherwise yield the day folder itself, which exists but is no LUT.
    EXPECT_EQ(order.lut, std::nullopt);
    EXPECT_EQ(order.ale, std::nullopt);
    EXPECT_EQ(order.cdl_dir, std::nullopt);
    EXPECT_EQ(order.manifest_path, day / "out/manifest.json");
    // The flapi object ends up in engine. Its render_presets_json is made absolute like the other
    // paths, while threads passes through as the number it was.
    EXPECT_EQ(order.engine, (Json{{"render_presets_json", (day / "presets.json").string()}, {"threads", 4}}));
    ASSERT_EQ(order.outputs.size(), 1u);
    EXPECT_EQ(order.outputs[0].target_dir, day / "out");
}

TEST(DailyOrderLoad, AbsentAndNullKeysTakeTheDefaults) {
    test::TempDir dir;
    // Besides the nulls, a mask_ratio of 0 and an empty timeline_name count as not given. Both
    // orders of the loop below must give the same result.
    const Json nulls = {{"project_code", nullptr}, {"look_mode", nullptr},
                        {"audio_sync", nullptr},   {"metadata_map", nullptr},
                        {"mask_ratio", 0},         {"project_settings", nullptr},
                        {"timeline_name", ""},     {"source_timecode", nullptr},
                        {"resume", nullptr},       {"flapi", nullptr},
                        {"manifest_path", nullptr}};
    for (const auto& [name, order_json] :
         {std::pair{"absent", minimal_order()}, std::pair{"null", minimal_order(nulls)}}) {
        SCOPED_TRACE(name);
        const DailyOrder order = DailyOrder::load(write_order(dir / name / "orden.json", order_json));
        // Some defaults are built from other keys: the project code is the project name, the
        // timeline name joins project and day, and the manifest is placed next to the order file.
        // The others are fixed values.
        EXPECT_EQ(order.project_code, "Película");
        EXPECT_EQ(order.look_mode, "dit_cdl");
        EXPECT_TRUE(order.source_timecode);
        EXPECT_FALSE(order.resume);
        EXPECT_EQ(order.timeline_name, "Película · DAY 01");
        EXPECT_EQ(order.audio_sync, (Json{{"mode", "timecode"}, {"accuracy_frames", 10}}));
        EXPECT_EQ(order.accuracy_frames(), 10);
        EXPECT_EQ(order.mask_ratio, std::nullopt);
        EXPECT_EQ(order.project_settings, Json::object());
        EXPECT_EQ(order.engine, Json::object());
        EXPECT_EQ(names_of(order.metadata_map), (std::vector<std::string>{"Scene", "Take", "Shot", "Shoot Day",
                                                                          "Comments", "Camera Type", "Lens Type"}));
        EXPECT_EQ(order.metadata_map.get("Comments"), "Notes");
        EXPECT_TRUE(order.outputs.empty());
        EXPECT_EQ(order.manifest_path, dir / name / "manifest.json");
        EXPECT_EQ(order.sync_fixes, std::nullopt);
    }

    // With the keys given, objects replace their defaults and are not merged into them. An
    // audio_sync with only accuracy_frames has no mode any more, and a metadata_map with one entry
    // has just that one.
    const DailyOrder given = DailyOrder::load(
        write_order(dir / "given/orden.json", minimal_order({{"project_code", "PEL"},
                                                             {"look_mode", "none"},
                                                             {"audio_sync", {{"accuracy_frames", 3}}},
                                                             {"mask_ratio", 1.85},
                                                             {"metadata_map", {{"Scene", "Escena"}}},
                                                             {"project_settings", {{"colorSpaceInput", "ARRI LogC4"}}},
                                                             {"timeline_name", "TL"},
                                                             {"source_timecode", false},
                                                             {"resume", true}})));
    EXPECT_EQ(given.project_code, "PEL");
    EXPECT_EQ(given.look_mode, "none");
    EXPECT_EQ(given.audio_sync, (Json{{"accuracy_frames", 3}}));  // replaces the default whole
    EXPECT_EQ(given.accuracy_frames(), 3);
    EXPECT_EQ(given.mask_ratio, 1.85);
    EXPECT_EQ(names_of(given.metadata_map), std::vector<std::string>{"Scene"});
    EXPECT_EQ(given.project_settings, (Json{{"colorSpaceInput", "ARRI LogC4"}}));
    EXPECT_EQ(given.timeline_name, "TL");
    EXPECT_FALSE(given.source_timecode);
    EXPECT_TRUE(given.resume);
}

TEST(DailyOrderLoad, OutputsKeysNamingAndNumbers) {
    test::TempDir dir;
    struct Row {
        const char* name;
        Json output;
        std::string naming;
        std::string audio;
        std::int64_t width;
    };
    // An output without a naming, be it absent, null or empty, takes it from its purpose:
    // scene_take for review and clip for anything else; a naming that is given wins. Empty audio
    // means synced. Numbers may be integers, reals or decimal text, and a real loses its fraction
    // toward zero, so -3.9 gives -3 and not -4.
    const std::vector<Row> rows = {
        {"review names by scene and take", {{"purpose", "review"}}, "scene_take", "synced", 0},
        {"review with empty naming", {{"purpose", "review"}, {"naming", ""}}, "scene_take", "synced", 0},
        {"other purpose names by clip", {{"purpose", "editorial"}}, "clip", "synced", 0},
        {"null naming and purpose", {{"purpose", nullptr}, {"naming", nullptr}}, "clip", "synced", 0},
        {"naming given", {{"purpose", "review"}, {"naming", "clip"}}, "clip", "synced", 0},
        {"empty audio is synced", {{"audio", ""}}, "clip", "synced", 0},
        {"silent", {{"audio", "none"}}, "clip", "none", 0},
        {"integer width", {{"width", 1920}}, "clip", "synced", 1920},
        {"real width cut toward zero", {{"width", 1920.9}}, "clip", "synced", 1920},
        {"negative real cut toward zero", {{"width", -3.9}}, "clip", "synced", -3},
        {"decimal text", {{"width", " 2048 "}}, "clip", "synced", 2048},
        {"null width", {{"width", nullptr}}, "clip", "synced", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json output = row.output;
        // The target folder is the one key an output cannot do without, so it is added here to
        // keep the rows down to the keys under test.
        output["target_dir"] = "out";
        const DailyOrder order =
            DailyOrder::load(write_order(dir / "orden.json", minimal_order({{"outputs", Json::array({output})}})));
        ASSERT_EQ(order.outputs.size(), 1u);
        EXPECT_EQ(order.outputs[0].naming, row.naming);
        EXPECT_EQ(order.outputs[0].audio, row.audio);
        EXPECT_EQ(order.outputs[0].width, row.width);
    }

    // A complete output, with the height given as text and the quality as the real 8.0, both of
    // which become integers. The absolute target folder is kept and not joined to the day folder.
    const DailyOrder full =
        DailyOrder::load(write_order(dir / "full.json", minimal_order({{"outputs",
                                                                        {{{"label", "REVIEW"},
                                                                          {"purpose", "review"},
                                                                          {"format", "mp4"},
                                                                          {"codec", "H.264"},
                                                                          {"width", 1920},
                                                                          {"height", "1080"},
                                                                          {"quality", 8.0},
                                                                          {"audio_codec", "aac"},
                                                                          {"preset", "Web"},
                                                                          {"enabled", true},
                                                                          {"target_dir", "/srv/out"}}}}})));
    ASSERT_EQ(full.outputs.size(), 1u);
    const Output& o = full.outputs[0];
    EXPECT_EQ(o.label, "REVIEW");
    EXPECT_EQ(o.format, "mp4");
    EXPECT_EQ(o.codec, "H.264");
    EXPECT_EQ(o.height, 1080);
    EXPECT_EQ(o.quality, 8);
    EXPECT_EQ(o.audio_codec, "aac");
    EXPECT_EQ(o.preset, "Web");
    EXPECT_EQ(o.target_dir, fs::path("/srv/out"));
}

TEST(DailyOrderLoad, BadInputNamesTheFileAndTheKey) {
    test::TempDir dir;
    const Json out = {{"target_dir", "out"}};
    // Wraps one otherwise valid output in a valid order, so the extra keys are the only thing that
    // can make the load fail.
    const auto with_output = [&](Json extra) {
        Json o = out;
        for (const auto& [k, v] : extra.items()) o[k] = v;
        return minimal_order({{"outputs", Json::array({o})}});
    };
    struct Row {
        const char* name;
        std::string content;
        std::string reason;
    };
    Json no_project = minimal_order();
    no_project.erase("project");
    Json null_day = minimal_order({{"shoot_day", nullptr}});
    Json no_ocf = minimal_order();
    no_ocf.erase("ocf_dir");
    // The reason names the key by its place, such as outputs[0].width, and shows the value as
    // JSON, so the text "wide" keeps its quotes and null reads as null. A required key set to null
    // counts as missing. The number rules are narrower than they may seem: the real 1920.9 is cut
    // to 1920, but the text "1.5" is refused, and true is not taken as 1.
    const std::vector<Row> rows = {
        {"not an object", "[1, 2]", "no es un objeto JSON"},
        {"missing project", base::dump_json(no_project), "falta `project`"},
        {"null shoot_day", base::dump_json(null_day), "falta `shoot_day`"},
        {"missing ocf_dir", base::dump_json(no_ocf), "falta `ocf_dir`"},
        {"outputs null", base::dump_json(minimal_order({{"outputs", nullptr}})), "`outputs` no es una lista: null"},
        {"outputs an object", base::dump_json(minimal_order({{"outputs", Json::object()}})),
         "`outputs` no es una lista: {}"},
        {"output not an object", base::dump_json(minimal_order({{"outputs", {"EDITORIAL"}}})),
         "`outputs[0]` no es un objeto: \"EDITORIAL\""},
        {"output without target_dir", base::dump_json(minimal_order({{"outputs", {{{"label", "X"}}}}})),
         "falta `outputs[0].target_dir`"},
        {"width of words", base::dump_json(with_output({{"width", "wide"}})),
         "`outputs[0].width` no es un número entero: \"wide\""},
        {"height true", base::dump_json(with_output({{"height", true}})),
         "`outputs[0].height` no es un número entero: true"},
        {"quality of a real text", base::dump_json(with_output({{"quality", "1.5"}})),
         "`outputs[0].quality` no es un número entero: \"1.5\""},
        {"label a number", base::dump_json(with_output({{"label", 5}})), "`outputs[0].label` no es un texto: 5"},
        {"mask_ratio of words", base::dump_json(minimal_order({{"mask_ratio", "wide"}})),
         "`mask_ratio` no es un número: \"wide\""},
        {"resume a text", base::dump_json(minimal_order({{"resume", "yes"}})), "`resume` no es true/false: \"yes\""},
        {"audio_sync a text", base::dump_json(minimal_order({{"audio_sync", "timecode"}})),
         "`audio_sync` no es un objeto: \"timecode\""},
        {"ocf_dir a number", base::dump_json(minimal_order({{"ocf_dir", 3}})), "`ocf_dir` no es un texto: 3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = test::write_file(dir / "orden.json", row.content);
        EXPECT_EQ(error_of([&] { DailyOrder::load(path); }), "orden inválida (" + path.string() + "): " + row.reason);
    }

    // For broken JSON and for a missing file only the start of the message is pinned, because what
    // follows comes from the JSON parser or the system.
    const auto broken = test::write_file(dir / "broken.json", "{\"project\": ");
    EXPECT_TRUE(error_of([&] { DailyOrder::load(broken); }).starts_with("orden inválida (" + broken.string() + "): "));
    const auto missing = dir / "missing.json";
    const std::string unreadable = error_of([&] { DailyOrder::load(missing); });
    EXPECT_TRUE(unreadable.starts_with("orden inválida (" + missing.string() + "): ")) << unreadable;
}

// ---- the daily order: validate -----------------------------------------------------------------

TEST(DailyOrderValidate, EveryTextInOrder) {
    test::TempDir dir;
    // The order is filled by hand here, without load, so that values which point nowhere reach
    // validate. It collects all problems in one list and does not stop at the first, and the order
    // of the lines is part of the check.
    DailyOrder order;
    order.ocf_dir = dir / "no/OCF";
    order.audio_dir = dir / "no/audio";
    order.template_drp = dir / "no/t.drp";
    order.metadata_csv = dir / "no/m.csv";
    order.ale = dir / "no/d.ale";
    order.lut = dir / "no/l.cube";
    order.cdl_dir = dir / "no/cdl";
    order.lut_dir = dir / "no/luts";  // not checked
    order.look_mode = "cdl";
    // audio_sync has no mode at all, and the message shows the missing value as null.
    order.audio_sync = Json{{"accuracy_frames", 3}};
    const std::string no = (dir / "no").string();
    EXPECT_EQ(order.validate(), (std::vector<std::string>{
                                    "ocf_dir no existe: " + no + "/OCF",
                                    "audio_dir no existe: " + no + "/audio",
                                    "template_drp no existe: " + no + "/t.drp",
                                    "metadata_csv no existe: " + no + "/m.csv",
                                    "ale no existe: " + no + "/d.ale",
                                    "lut no existe: " + no + "/l.cube",
                                    "cdl_dir no existe: " + no + "/cdl",
                                    "la orden no tiene outputs",
                                    "look_mode inválido: 'cdl'",
                                    "audio_sync.mode inválido: null",
                                }));

    // A folder given where a file is expected, and a file where a folder is.
    fs::create_directories(dir / "OCF/A001");
    // The OCF folder now exists but holds only a text file. That gives a different message from a
    // missing folder: the path is right, but there is nothing to process.
    test::write_file(dir / "OCF/A001/notes.txt", "x");
    order.ocf_dir = dir / "OCF";
    order.audio_dir = test::write_file(dir / "audio.wav", "");
    order.template_drp = dir / "OCF";
    order.metadata_csv.reset();
    order.ale.reset();
    order.lut.reset();
    order.cdl_dir.reset();
    // look_mode is kept as a JSON value, so it can hold a number. The message then shows 5 without
    // quotes, while a wrong text such as sync is shown within single quotes.
    order.look_mode = 5;
    order.audio_sync = Json{{"mode", "sync"}};
    const auto output = [](std::string label, std::string preset, std::string format, std::string codec) {
        Output o;
        o.label = std::move(label);
        o.preset = std::move(preset);
        o.format = std::move(format);
        o.codec = std::move(codec);
        o.target_dir = "out";
        return o;
    };
    // An output needs either a preset or both a format and a codec, so the first one fails with
    // mov alone and PROXY fails with h264 alone. An empty label is shown as a question mark.
    // Labels are compared without case because they become upper-case folder names: the three
    // spellings of EDITORIAL lead to one folder, and the message appears three times.
    order.outputs = {output("", "", "mov", ""),
                     output("REVIEW", "Web", "", ""),
                     output("editorial", "", "mov", "dnxhd"),
                     output("PROXY", "", "", "h264"),
                     output("EDITORIAL", "", "mxf", "dnxhd"),
                     output("Editorial", "Web", "", "")};
    EXPECT_EQ(order.validate(), (std::vector<std::string>{
                                    "ocf_dir sin archivos de video: " + (dir / "OCF").string(),
                                    "audio_dir no existe: " + (dir / "audio.wav").string(),
                                    "template_drp no existe: " + (dir / "OCF").string(),
                                    "output ?: necesita `preset` o `format` + `codec`",
                                    "output PROXY: necesita `preset` o `format` + `codec`",
                                    "dos outputs comparten la carpeta EDITORIAL",
                                    "dos outputs comparten la carpeta EDITORIAL",
                                    "dos outputs comparten la carpeta EDITORIAL",
                                    "look_mode inválido: 5",
                                    "audio_sync.mode inválido: 'sync'",
                                }));

    test::write_file(dir / "OCF/A001/A001C001.mov", "x");
    order.audio_dir = dir / "OCF";
    order.template_drp.reset();
    order.outputs = {output("EDITORIAL", "", "mov", "dnxhd"), output("REVIEW", "Web", "", "")};
    // Goes through the three look modes and the three sync modes in all nine combinations. With
    // the folders and outputs now in order, none of them may leave a message.
    for (const char* mode : {"none", "dit_cdl", "arri_embedded"}) {
        for (const char* sync : {"timecode", "waveform", "timecode+waveform"}) {
            SCOPED_TRACE(std::string(mode) + " " + sync);
            order.look_mode = mode;
            order.audio_sync = Json{{"mode", sync}};
            EXPECT_EQ(order.validate(), std::vector<std::string>{});
        }
    }
}

TEST(DailyOrderValidate, ValuesOfTheFileThatAreNotText) {
    test::TempDir dir;
    fs::create_directories(dir / "OCF");
    test::write_file(dir / "OCF/A001C001.mov", "x");
    const Json outputs = {{{"label", "E"}, {"preset", "P"}, {"target_dir", "out"}}};
    // A look_mode that is a list and a sync mode that is a number pass through load without an
    // error. They are reported only by validate, next to other problems, with the value written as
    // JSON.
    const DailyOrder order = DailyOrder::load(
        write_order(dir / "orden.json",
                    minimal_order({{"outputs", outputs}, {"look_mode", {"x"}}, {"audio_sync", {{"mode", 2}}}})));
    EXPECT_EQ(order.validate(),
              (std::vector<std::string>{"look_mode inválido: [\"x\"]", "audio_sync.mode inválido: 2"}));

    // The audio_sync given here replaces the default whole, so the timecode mode is gone and
    // validate finds null in its place.
    const DailyOrder only_accuracy = DailyOrder::load(
        write_order(dir / "b.json", minimal_order({{"outputs", outputs}, {"audio_sync", {{"accuracy_frames", 4}}}})));
    EXPECT_EQ(only_accuracy.validate(), std::vector<std::string>{"audio_sync.mode inválido: null"});
}

// ---- the daily order: listings and merges ------------------------------------------------------

TEST(DailyOrderListing, WalkRulesForCameraFiles) {
    test::TempDir dir;
    const fs::path ocf = dir / "OCF";
    // The files of a folder are listed before its subfolders are entered, which is why this clip
    // comes first in the expected list although its name sorts after A001.
    test::write_file(ocf / "Z001C001.MOV", "x");
    test::write_file(ocf / "notes.txt", "x");
    test::write_file(ocf / "A001/A001C001.mxf", "x");
    test::write_file(ocf / "A001/._A001C001.mxf", "x");  // AppleDouble companion
    test::write_file(ocf / "A001/Sub/A001C002.mxf", "x");
    // A folder whose name begins with a dot is not entered, so the deleted clip on a card's trash
    // folder does not come back as a clip of the day.
    test::write_file(ocf / ".Trashes/501/B001C001.mov", "x");
    test::write_file(ocf / "A001/A001.csv", "roll,clip,take,scene\n");
    // A card on another disk, linked into the day.
    test::write_file(dir / "disk/B002/B002C004_250101XY.mov", "x");
    fs::create_directory_symlink(dir / "disk/B002", ocf / "B002");
    // A RED clip folder: four segments, its own CSV and a proxy.
    for (int i = 1; i <= 4; ++i) test::write_file(ocf / fmt::format("C003/A001C001.RDC/A001C001_00{}.R3D", i), "x");
    // Neither this CSV nor the proxy below appears in a listing, although both have extensions
    // that are asked for: inside a .RDC folder only the R3D segments are taken.
    test::write_file(ocf / "C003/A001C001.RDC/A001C001.csv", "x");
    test::write_file(ocf / "C003/A001C001.RDC/A001C001_proxy.mov", "x");
    // A link back up to the OCF folder.
    fs::create_directory_symlink(ocf, ocf / "A001/Sub/loop");
    // Links inside a linked card lead out of the day: a neighbouring day's clips, a clip elsewhere.
    test::write_file(dir / "disk/DAY02/C009/C009C001.mov", "x");
    // The target is relative to the real place of the link, so disk/B002/up leads to disk, which
    // also holds DAY02. Following it would bring clips of another day into this one.
    fs::create_directory_symlink("..", dir / "disk/B002/up");
    fs::create_symlink(dir / "disk/DAY02/C009/C009C001.mov", dir / "disk/B002/far.mov");
    // Names the render job cannot carry.
    test::write_file(ocf / "A001/TOMA_\xf1.mov", "x");
    // A line break in a name would split it wherever names are written one per line, so the clip
    // is left out of the listing. The names with bytes that are not valid UTF-8 are left out as
    // well, be it in the file name or in a folder above it.
    test::write_file(ocf / "A001/NL\nEXTRA.mov", "x");
    // The letter C is written as \x43 because a plain C after \xff would be read as one more
    // hexadecimal digit of the same escape.
    test::write_file(ocf / "A001\xff\x43" / "A001C009.mov", "x");
    // The FIFO has the name of a clip but is no regular file. Listing it would make a later read
    // wait for a writer.
    ASSERT_EQ(::mkfifo((ocf / "A001/A001C008.mov").c_str(), 0600), 0);  // no clip

    DailyOrder order;
    order.ocf_dir = ocf;
    EXPECT_EQ(file_names(order.video_files(), ocf),
              (std::vector<std::string>{"Z001C001.MOV", "A001/A001C001.mxf", "A001/Sub/A001C002.mxf",
                                        "B002/B002C004_250101XY.mov", "C003/A001C001.RDC/A001C001_001.R3D"}));
    // The extension list is the caller's, and the CSV in the RED folder is still held back. Asking
    // for .r3d gives all four segments, so it is video_files, not the walk, that keeps only the
    // first segment of a clip.
    EXPECT_EQ(file_names(media_listing(ocf, {".csv"}), ocf), std::vector<std::string>{"A001/A001.csv"});
    EXPECT_EQ(file_names(media_listing(ocf, {".r3d"}), ocf).size(), 4u);

    // A missing folder, a file in place of a folder, and no folder at all give an empty list, so
    // callers need no check of their own before they ask.
    EXPECT_TRUE(media_listing(dir / "missing", VIDEO_EXT).empty());
    EXPECT_TRUE(media_listing(ocf / "Z001C001.MOV", VIDEO_EXT).empty());
    EXPECT_TRUE(media_listing(std::nullopt, VIDEO_EXT).empty());
}

TEST(DailyOrderCdls, AleThenFilesThenShortNames) {
    test::TempDir dir;
    const fs::path ocf = dir / "OCF";
    test::write_file(ocf / "B002/B002C004_250101XY.mov", "x");
    test::write_file(ocf / "A001/A001C001_250101XY.mxf", "x");
    test::write_file(ocf / "A001/A001C0011.mxf", "x");  // no "_" after the short name: no alias
    test::write_file(ocf / "C001/C001C001.mov", "x");
    const auto ale = test::write_file(dir / "day.ale",
                                      "Column\nName\tASC_SOP\tASC_SAT\nData\n"
                                      "B002C004\t(2 2 2)(0 0 0)(1 1 1)\t1\n"
                                      "C001C001.mov\t(3 3 3)(0 0 0)(1 1 1)\t1\n");
    // With an empty id the attribute is left out, and the reader then takes the name of the file
    // as the key.
    const auto cdl_xml = [](std::string_view id, double slope) {
        return fmt::format(R"(<ColorDecisionList><ColorDecision><ColorCorrection{}><SOPNode><Slope>{} {} {}</Slope>)"
                           R"(</SOPNode></ColorCorrection></ColorDecision></ColorDecisionList>)",
                           id.empty() ? "" : fmt::format(" id=\"{}\"", id), slope, slope, slope);
    };
    test::write_file(dir / "cdl/A001C001.cc", cdl_xml("", 4));
    test::write_file(dir / "cdl/b/day.ccc", cdl_xml("B002C004", 5));
    // This companion file is not XML, and reading it would throw. That order.cdls() below returns
    // at all shows that names beginning with ._ are passed over.
    test::write_file(dir / "cdl/._A001C001.cc", "not xml");

    DailyOrder order;
    order.ocf_dir = ocf;
    order.ale = ale;
    order.cdl_dir = dir / "cdl";
    // The merge has three steps, visible in the order of the keys. The ALE rows come first, then
    // the files add new names or replace values in place, and last the clips whose name has an
    // underscore get the CDL of the part before it, so A001C001_250101XY takes that of A001C001.
    // C001C001 is its own key and needs no alias.
    const CdlMap cdls = order.cdls();
    EXPECT_EQ(keys_of(cdls),
              (std::vector<std::string>{"B002C004", "C001C001", "A001C001", "A001C001_250101XY", "B002C004_250101XY"}));
    EXPECT_EQ(cdls.at("B002C004").slope, (std::array<double, 3>{5, 5, 5}));  // the file replaced the ALE's
    EXPECT_EQ(cdls.at("B002C004_250101XY").slope, (std::array<double, 3>{5, 5, 5}));
    EXPECT_EQ(cdls.at("A001C001_250101XY").source, (dir / "cdl/A001C001.cc").string());
    EXPECT_EQ(cdls.at("C001C001").source, "ALE");

    // One unreadable cell leaves out its own clip; the ALE's other rows and the files stay.
    order.ale =
        test::write_file(dir / "bad.ale", "Column\nName\tASC_SOP\nData\nX\t(1)\nC001C001\t(3 3 3)(0 0 0)(1 1 1)\n");
    std::vector<std::string> warned;
    const CdlMap kept = order.cdls([&](std::string_view line) { warned.emplace_back(line); });
    EXPECT_EQ(warned, std::vector<std::string>{"CDL de X omitido: ASC_SOP inválido: '(1)'"});
    EXPECT_EQ(keys_of(kept),
              (std::vector<std::string>{"C001C001", "A001C001", "B002C004", "A001C001_250101XY", "B002C004_250101XY"}));
    // A file that is no ALE still fails the call.
    order.ale = test::write_file(dir / "none.ale", "Data\nX\t(1)\n");
    EXPECT_EQ(error_of([&] { order.cdls(); }),
              (dir / "none.ale").string() + ": no tiene bloque Column, no parece un ALE");
}

TEST(DailyOrderLuts, TheMostSpecificLutWins) {
    test::TempDir dir;
    const fs::path ocf = dir / "OCF";
    test::write_file(ocf / "B002/B002C004_250101XY.mov", "x");
    test::write_file(ocf / "A001/A001C001.mov", "x");
    test::write_file(ocf / "C001/C001C001.mov", "x");
    // The scenes come from this CSV, by clip name. Two clips share scene 21-3, so the scene LUT
    // would fit both, and the clip LUT has to win for one of them.
    const auto csv = test::write_file(dir / "meta.csv",
                                      "Name,Scene\nB002C004_250101XY.mov,21-3\nA001C001.mov,21-3\nC001C001.mov,9\n");
    const auto project_lut = test::write_file(dir / "show.cube", "x");
    // A LUT is matched by its file name without the extension: this one by the scene, and the next
    // by the short name of the clip, the part before the underscore.
    test::write_file(dir / "luts/21-3.cube", "x");
    test::write_file(dir / "luts/B002C004.cube", "x");
    test::write_file(dir / "luts/notes.txt", "x");

    DailyOrder order;
    order.ocf_dir = ocf;
    order.metadata_csv = csv;
    order.lut = project_lut;
    order.lut_dir = dir / "luts";
    const LutMap luts = order.luts();
    ASSERT_EQ(luts.size(), 3u);
    EXPECT_EQ(luts.at("B002C004_250101XY"), dir / "luts/B002C004.cube");  // the clip LUT
    EXPECT_EQ(luts.at("A001C001"), dir / "luts/21-3.cube");               // the scene LUT
    EXPECT_EQ(luts.at("C001C001"), project_lut);                          // the project LUT
    EXPECT_EQ(luts.entries()[0].first, "A001C001");                       // clip order

    // A later LUT of the same name replaces an earlier one; a name equal to the clip key counts.
    test::write_file(dir / "luts/z/C001C001.3dl", "x");
    test::write_file(dir / "luts/zz/C001C001.cube", "x");
    // Both files are named after the clip. The folder z is walked before zz, so the .cube file is
    // the later one and replaces the .3dl file.
    EXPECT_EQ(order.luts().at("C001C001"), dir / "luts/zz/C001C001.cube");

    order.lut.reset();
    fs::remove_all(dir / "luts/z");
    fs::remove_all(dir / "luts/zz");
    // Clip C001C001 belongs to scene 9, for which there is no LUT, and the project LUT is gone. It
    // is then absent from the map and not present with an empty path.
    EXPECT_EQ(order.luts().size(), 2u);  // C001C001 has none
    order.lut_dir.reset();
    EXPECT_TRUE(order.luts().empty());
    order.lut = project_lut;
    EXPECT_EQ(order.luts().size(), 3u);
}

TEST(DailyOrderMetadata, CsvOverAleOverCameraHeader) {
    test::TempDir dir;
    const fs::path ocf = dir / "OCF";
    // Both MXF clips carry the same camera header, but only the first is named in the ALE as well.
    // Comparing the two shows what an ALE row does to the data of the header.
    test::MxfFixture arri;
    arri.stored_width = 4608;
    arri.arri_json = R"({"scene": "1", "take": "1", "cameraModel": "ALEXA 35", "lensModel": "Signature 47"})";
    test::write_file(ocf / "A001/A_0001C001.mxf", test::mxf_bytes(arri));
    test::write_file(ocf / "A001/A_0001C002.mxf", test::mxf_bytes(arri));
    test::write_file(ocf / "A001/A_0001C003.mov", "x");
    test::write_file(ocf / "A001/A_0001C004.mov", "x");
    const auto ale = test::write_file(dir / "day.ale",
                                      "Column\nName\tScene\tTape\tShoot Day\nData\n"
                                      "A_0001C001.mxf\t2\tA001\t\n"
                                      "X_0009C009\t5\tX009\t\n");
    const auto csv =
        test::write_file(dir / "meta.csv", "Name,Take,Notes,Day\nA_0001C001,5,buena,\nA_0001C004.mov,,,DAY 07\n");
    DailyOrder order;
    order.shoot_day = "DAY 03";
    order.ocf_dir = ocf;
    order.ale = ale;
    order.metadata_csv = csv;
    const MetadataRows meta = order.metadata();
    // The key order shows the merge: first the clips whose header gave data, then names new in the
    // ALE, then names new in the CSV, and last the clips of the day that no source knew.
    // X_0009C009 stays although there is no such clip on disk.
    EXPECT_EQ(keys_of(meta),
              (std::vector<std::string>{"A_0001C001", "A_0001C002", "X_0009C009", "A_0001C004", "A_0001C003"}));
    const TextRow& first = meta.at("A_0001C001");  // the ALE row whole, then the CSV's values
    EXPECT_EQ(names_of(first),
              (std::vector<std::string>{"Name", "Scene", "Tape", "Shoot Day", "Take", "Notes", "Day"}));
    EXPECT_EQ(first.get("Scene"), "2");
    EXPECT_EQ(first.get("Take"), "5");
    // The ALE row replaced the header row as a whole, so the camera model of the header is gone.
    // The CSV works differently: it adds and changes single cells of the row it finds.
    EXPECT_FALSE(first.contains("Camera"));
    // The ALE has an empty Shoot Day for this clip, which is filled with the day of the order. A
    // Day from the CSV comes before that, as the fourth clip shows with DAY 07, and a name that is
    // no clip of the day is not filled.
    EXPECT_EQ(first.get("Shoot Day"), "DAY 03");
    EXPECT_EQ(meta.at("A_0001C002").get("Camera"), "ALEXA 35");  // only the header
    EXPECT_EQ(meta.at("A_0001C002").get("Shoot Day"), "DAY 03");
    EXPECT_EQ(meta.at("A_0001C003"), (TextRow{{"Shoot Day", "DAY 03"}}));  // no data at all
    EXPECT_EQ(meta.at("A_0001C004").get("Shoot Day"), "DAY 07");           // its own Day
    EXPECT_EQ(meta.at("X_0009C009").get("Shoot Day"), "");                 // not a clip of the day
    EXPECT_EQ(meta.size(), 5u);
    EXPECT_EQ(meta.find("A_0001C009"), nullptr);

    // A row a caller changes stays changed, in its place; a name added goes last.
    MetadataRows changed = order.metadata();
    // operator[] returns a reference into the map, so set changes the stored row and leaves its
    // other columns alone. For an unknown name it adds an empty row at the end, as the next line
    // relies on.
    changed["A_0001C002"].set("Lens", "Signature 75");
    changed["Z_0001C001"].set("Scene", "9");
    EXPECT_EQ(changed.at("A_0001C002").get("Lens"), "Signature 75");
    EXPECT_EQ(changed.at("A_0001C002").get("Camera"), "ALEXA 35");
    EXPECT_EQ(keys_of(changed), (std::vector<std::string>{"A_0001C001", "A_0001C002", "X_0009C009", "A_0001C004",
                                                          "A_0001C003", "Z_0001C001"}));
    EXPECT_EQ(changed.size(), 6u);
    std::map<std::string, std::string> lenses;
    for (const auto& [name, row] : changed) lenses[name] = row.get("Lens");
    EXPECT_EQ(lenses["A_0001C002"], "Signature 75");

    // An empty cell of the CSV says nothing: the ALE's scene stays, and with it the scene's LUT.
    order.metadata_csv = test::write_file(dir / "empty.csv", "Name,Scene,Take,Tape\nA_0001C001,,6,\n");
    const TextRow kept = order.metadata().at("A_0001C001");
    EXPECT_EQ(kept.get("Scene"), "2");
    EXPECT_EQ(kept.get("Take"), "6");
    EXPECT_EQ(kept.get("Tape"), "A001");
    order.lut_dir = dir / "luts";
    test::write_file(dir / "luts/2.cube", "x");
    // The LUT lookup takes its scene from the merged metadata. If the empty CSV cell had wiped the
    // scene 2 of the ALE, this clip would have no LUT and at() would fail.
    EXPECT_EQ(order.luts().at("A_0001C001"), dir / "luts/2.cube");
    order.lut_dir.reset();

    // The byte FF is not valid in UTF-8. The strict CSV reader throws, and the merge lets the
    // error out instead of going on without the CSV.
    order.metadata_csv = test::write_file(dir / "bad.csv", "Name,Take\n\xff\n");
    EXPECT_THROW(order.metadata(), ValueError);
}

TEST(DailyOrderAudio, SoundOfAnotherDayIsLeftOut) {
    test::TempDir dir;
    // The date of the day is found in the folder name, 20250314_DAY05, two levels above the sound
    // files. The recordings carry their date in the bext chunk as 2025-03-14, so the two forms
    // have to be brought together before they are compared.
    const fs::path sound = dir / "20250314_DAY05/OCF/SOUND";
    const auto dated = [](std::string date) {
        return test::WavFixture{.bext = test::Bext{.origination_date = std::move(date)}};
    };
    const auto today = test::write_wav(sound / "T001.WAV", dated("2025-03-14"));
    const auto earlier = test::write_wav(sound / "T002.WAV", dated("2025-03-13"));
    const auto undated = test::write_wav(sound / "T003.bwf", {});
    // The companion file carries the date of the day before. It appears neither in the files nor
    // in audio_other_day, so it is dropped by its name before its date is looked at.
    test::write_wav(sound / "._T004.WAV", dated("2025-03-13"));
    test::write_file(sound / "T005.mp3", "x");

    DailyOrder order;
    order.audio_dir = dir / "20250314_DAY05/OCF";
    // The recording of the 13th is left out and noted with its date in audio_other_day. T003 has
    // no date, which is no reason to drop it, so it is kept; the .mp3 is not taken as sound.
    EXPECT_EQ(order.audio_files(), (std::vector<fs::path>{today, undated}));
    EXPECT_EQ(order.audio_other_day, (base::OrderedMap<std::string>{{earlier.string(), "2025-03-13"}}));
    fs::remove(earlier);
    EXPECT_EQ(order.audio_files(), (std::vector<fs::path>{today, undated}));
    EXPECT_TRUE(order.audio_other_day.empty());  // each call starts again
}

TEST(DailyOrderReports, CameraReportsMergeAndTheFirstSoundReport) {
    test::TempDir dir;
    const fs::path ocf = dir / "OCF";
    const std::string header = "Roll,Clip,Take,Scene,Verified\n";
    // The three camera reports are read in the order of their names. Clip 1 has take 3, then the
    // verified take 4, then take 5 again without the mark; clip 2 has take 1 and then take 2. So
    // one clip shows the verified row holding its place and the other the plain rule that a later
    // file replaces an earlier one.
    test::write_file(ocf / "_materiales/a.csv", header + "A001,1,3,12,\nA001,2,1,13,\n");
    test::write_file(ocf / "_materiales/b.csv", header + "A001,1,4,12,1\n");
    test::write_file(ocf / "_materiales/c.csv", header + "A001,1,5,12,\nA001,2,2,13,\n");
    test::write_file(ocf / "_materiales/sound.csv",
                     "Project,X\n\nFile Name,Start TC,Scene,Take\nT001.WAV,10:00:00:00,12,4\n");
    // This is a sound report too, but it comes after sound.csv. The reports are not merged: the
    // first one with takes is used alone, so one row is expected below.
    test::write_file(ocf / "_materiales/z.csv", "File Name,Start TC\nT009.WAV,11:00:00:00\n");

    DailyOrder order;
    order.ocf_dir = ocf;
    const RowMap report = order.camera_report();
    EXPECT_EQ(keys_of(report),
              (std::vector<std::string>{"A_0001C001", "A001C001", "A001_C001", "A_0001C002", "A001C002", "A001_C002"}));
    EXPECT_EQ(report.at("A001C001").get("Take"), "04");  // verified in b.csv, kept over c.csv
    EXPECT_EQ(report.at("A001C002").get("Take"), "02");  // later files replace earlier ones

    const auto rows = order.sound_report();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get("File Name"), "T001.WAV");
    // The metadata CSV is tried before the files of the day folder, because it may itself be the
    // recorder's report. When it is missing, the search falls back to the folder without an error,
    // as the next check shows.
    order.metadata_csv = test::write_file(dir / "recorder.csv", "File Name,Start TC\nT100.wav,09:00:00:00\n");
    EXPECT_EQ(order.sound_report().at(0).get("File Name"), "T100.wav");
    order.metadata_csv = dir / "missing.csv";
    EXPECT_EQ(order.sound_report().at(0).get("File Name"), "T001.WAV");
    // With no OCF folder and no metadata CSV to read, both calls return empty results and do not
    // throw.
    order.ocf_dir = dir / "missing";
    EXPECT_TRUE(order.sound_report().empty());
    EXPECT_TRUE(order.camera_report().empty());
}

TEST(DailyOrderReports, TheVerifiedCsvKeepsTheCameraReportsLens) {
    // The node's verified scene and take CSV, as its writer makes it: no Lens column.
    std::vector<scene_take::Resolution> decided;
    std::vector<precheck::ClipInfo> clips;
    for (int i = 1; i <= 3; ++i) {
        // The clips have a suffix after the number, and the camera report below knows them only as
        // roll A002 and clips 1 to 3. The two meet through the prefix A002C001 and its like.
        const std::string clip = fmt::format("A002C00{}_250101XY", i);
        decided.push_back(
            {.clip = clip, .scene = "14", .take = fmt::format("0{}", i), .status = scene_take::TakeStatus::confirmed});
        clips.push_back({.name = clip});
    }
    struct Row {
        const char* name;
        std::string verified_csv;  // listed before or after the camera report
    };
    // The files are read in the order of their names: zz comes after camera.csv, and DEMO before
    // it, since capitals sort first. The lens must survive both ways, whether the verified row
    // arrives on top of the camera report's row or is already there.
    const std::vector<Row> rows = {
        {"listed after the camera report", "zz" + std::string(VERIFIED_CSV_SUFFIX)},
        {"listed before the camera report", "DEMO" + std::string(VERIFIED_CSV_SUFFIX)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const fs::path materials = dir / "OCF/_materiales";
        test::write_file(
            materials / "camera.csv",
            "Roll,Clip,Scene,Take,Lens,Notes\nA002,1,41,1,32mm,\nA002,2,41,2,50mm,ND\nA002,3,41,3,85mm,\n");
        // ASSERT is used because the rest makes no sense without the file: the call must report
        // three rows written, one for each decided clip.
        ASSERT_EQ(scene_take::write_verified_csv(materials / row.verified_csv, decided, clips), 3u);
        DailyOrder order;
        order.ocf_dir = dir / "OCF";
        const RowMap report = order.camera_report();
        std::vector<std::string> lenses, scenes, verified;
        for (int i = 1; i <= 3; ++i) {
            const auto found = camera_report_row(report, fmt::format("A002C00{}_250101XY", i));
            ASSERT_TRUE(found);
            lenses.push_back(found->get("Lens"));
            scenes.push_back(found->get("Scene"));
            verified.push_back(found->get("Verified"));
        }
        // The lens comes from the camera report and the scene from the verified CSV, so a verified
        // row does not simply replace the other. It decides the columns it has, and a lens it
        // lacks is taken from the unverified row.
        EXPECT_EQ(lenses, (std::vector<std::string>{"32mm", "50mm", "85mm"}));
        EXPECT_EQ(scenes, (std::vector<std::string>{"14", "14", "14"}));  // the verified rows decide
        EXPECT_EQ(verified, (std::vector<std::string>{"1", "1", "1"}));
    }
}

}  // namespace

}  // namespace qz::node::order
