// The built `qz-uploader snapshot` on a generated shoot day: clips rendered by ffmpeg under a
// camera folder, broadcast WAVs with scene and take lines, a camera report, a script PDF drawn
// with cairo, a discard folder; the snapshot it writes is replayed to the names it implies.
#include "base/json.hpp"
#include "base/process.hpp"
#include "qz_dailies_node/analysis/corpus.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using ::testing::HasSubstr;

// Each test gets a fresh fixture and so its own temporary folder, in which the helpers build a day
// and run the built program on it.
class SnapshotCli : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (!base::find_program("ffmpeg") || !base::find_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    }

    // The program runs inside work/, where a snapshot without -o lands, so tests look for it
    // there. QZ_LANG is removed because messages are compared as text and must not follow the
    // machine's setting.
    base::ProcessResult run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {(test::binary_dir() / "qz-uploader").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        fs::create_directories(dir / "work");
        return base::run_process(argv, {.timeout = 120s, .cwd = dir / "work", .unset_env = {"QZ_LANG"}});
    }

    // Makes 24 frames at 24 fps, one second of picture starting at the given timecode. The
    // function must stay void, as ASSERT_EQ returns from it without a value.
    void clip(const fs::path& path, const std::string& tc) {
        fs::create_directories(path.parent_path());
        const auto r =
            base::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=24",
                               "-frames:v", "24", "-c:v", "mpeg4", "-timecode", tc, path.string()},
                              {.timeout = 60s});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    // at_seconds counts from midnight and becomes samples at 48 kHz: 36000 gives 1,728,000,000,
    // which is 10:00:00. That start time is what places a sound beside a clip.
    void sound(const fs::path& path, double at_seconds, const std::string& scene, const std::string& take) {
        test::write_wav(path, {.bext = test::Bext{.description = test::bext_description(scene, take),
                                                  .origination_date = "2025-03-14",
                                                  .time_reference = static_cast<std::uint64_t>(at_seconds * 48000)},
                               .seconds = 1});
    }

    void script_pdf(const fs::path& path) {
        cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
        cairo_t* cr = cairo_create(surface);
        cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 10);
        // Each cell is an x position and its text. The first row gives scene 21/4, take 2 and card
        // B001, and the second names clip C003; read together they identify B_0001C003_x.
        const std::vector<std::vector<std::pair<double, std::string>>> lines = {
            {{40, "21/4"}, {120, "2"}, {180, "B001"}, {260, "24 FPS"}}, {{40, "Notas"}, {120, "C003 toma buena"}}};
        // Cells of a row share one y, so they read as a line; the step of 16 exceeds the font size
        // of 10 and keeps the rows apart.
        double y = 60;
        for (const auto& line : lines) {
            for (const auto& [x, text] : line) {
                cairo_move_to(cr, x, y);
                cairo_show_text(cr, text.c_str());
            }
            y += 16;
        }
        cairo_destroy(cr);
        // Finishing the surface completes the PDF on disk, so it comes after the last drawing and
        // before the file is used.
        cairo_surface_finish(surface);
        cairo_surface_destroy(surface);
    }

    test::TempDir dir;
};

TEST_F(SnapshotCli, WritesTheDayAndItReplaysToTheNames) {
    const fs::path day = dir / "disk/DAY 03";
    clip(day / "OCF/CAM_B/B001/A_0001C001_x.mov", "10:00:00:00");  // named like camera A, shot by B
    clip(day / "OCF/CAM_B/B001/B_0001C002_x.mov", "10:05:00:00");
    clip(day / "OCF/CAM_B/B001/B_0001C003_x.mov", "10:10:00:00");
    // The sounds start with the clips: 36000 s is 10:00:00, 36300 s is 10:05:00 and 36600 s is
    // 10:10:00.
    sound(day / "SOUND/T001.WAV", 36000, "12", "3");
    // Scene and take are untidy on purpose of the case: "13-" lacks its last part, which the
    // camera report supplies as 13-1, and the take carries the MOS mark that ends the expected
    // name.
    sound(day / "SOUND/T002.WAV", 36300, "13-", "1 MOS");
    sound(day / "SOUND/TRASH/T003.WAV", 36600, "21-4", "2");
    test::write_file(day / "OCF/camera_report.csv", "Roll,Clip,Scene,Take\r\nB001,2,13-1,1\r\n");
    script_pdf(day / "OCF/DAY03_script.pdf");

    // The trailing slash leaves the path's last component empty, yet the day must still be called
    // DAY 03.
    const auto r = run({"snapshot", day.string() + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Three WAVs are on the disk, but the one under TRASH is not counted.
    EXPECT_EQ(r.out, "DAY 03.snapshot.json: 3 clips, 2 WAV, 1 camera CSV, 1 script PDF\n");
    const fs::path file = dir / "work/DAY 03.snapshot.json";
    ASSERT_TRUE(fs::exists(file));
    const std::string text = base::read_file(file);
    // Checked on the raw text, since parsing would lose the one-space indent and hide the layout.
    EXPECT_TRUE(text.starts_with("{\n \"wavs_skipped\": [\n  {\n")) << text.substr(0, 40);
    const Json snap = base::parse_json(text);
    EXPECT_EQ(snap["day"], "DAY 03");
    EXPECT_EQ(snap["clips"][0]["path"], "OCF/CAM_B/B001/A_0001C001_x.mov");

    const Json names = node::corpus::replay(snap);
    // The ending is B although the file name starts with A: the camera folder and card outweigh
    // the clip's own name.
    EXPECT_EQ(names["A_0001C001_x"]["name"], "ESC12_T03_B");
    EXPECT_EQ(names["B_0001C002_x"]["name"], "ESC13-1_T01_B_MOS");
    EXPECT_EQ(names["B_0001C002_x"]["status"], "confirmed");
    // Only the script report and the discarded take name the third clip.
    EXPECT_EQ(names["B_0001C003_x"]["name"], "ESC21-4_T02_B");
    EXPECT_EQ(names["B_0001C003_x"]["sources"], Json::array({"script"}));

    // Asks for 25 fps while the clips run at 24, to show which of the two ends up in the snapshot.
    const auto out = run({"snapshot", day.string(), "-o", (dir / "elsewhere.json").string(), "--fps", "25"});
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    EXPECT_THAT(out.out, HasSubstr("elsewhere.json: 3 clips"));
    EXPECT_EQ(base::read_json_file(dir / "elsewhere.json")["fps"], 24.0);  // the clips' own rate
}

TEST_F(SnapshotCli, MistakesAreReported) {
    const auto missing = run({"snapshot", (dir / "nowhere/DAY 03").string()});
    EXPECT_EQ(missing.exit_code, 2);
    // The match begins at the closing bracket, so the text before it on the line is left
    // unchecked.
    EXPECT_THAT(missing.out, HasSubstr("] " + (dir / "nowhere/DAY 03").string() + ": no such folder\n"));
    EXPECT_FALSE(fs::exists(dir / "work/DAY 03.snapshot.json"));

    fs::create_directories(dir / "DAY 04");
    // nan is worth its own case: it can parse as a number, and a test for zero or less is false
    // for it.
    for (const std::string fps : {"0", "-24", "abc", "nan"}) {
        SCOPED_TRACE(fps);
        const auto bad = run({"snapshot", (dir / "DAY 04").string(), "--fps", fps});
        EXPECT_EQ(bad.exit_code, 2);
        EXPECT_THAT(bad.err, HasSubstr("Usage: qz-uploader snapshot"));
    }
    const auto none = run({"snapshot"});
    EXPECT_EQ(none.exit_code, 2);

    // A day folder with nothing in it is no mistake: exit code 0 and a snapshot with zero counts.
    const auto empty = run({"snapshot", (dir / "DAY 04").string()});
    EXPECT_EQ(empty.exit_code, 0) << empty.out;
    EXPECT_EQ(empty.out, "DAY 04.snapshot.json: 0 clips, 0 WAV, 0 camera CSV, 0 script PDF\n");

    // A WAV cut inside its header is no sound file: not counted, not recorded, and named, in the
    // day's sound and in a discard folder alike.
    const fs::path cut = dir / "DAY 05/SOUND/T001.WAV";
    test::write_wav(dir / "whole.wav", {.seconds = 1});
    // A plain PCM WAV header takes 44 bytes, so the first 30 end before any sound data.
    test::write_file(cut, base::read_file(dir / "whole.wav").substr(0, 30));
    test::write_file(dir / "DAY 05/SOUND/TRASH/T002.WAV", base::read_file(cut));
    const auto cut_wav = run({"snapshot", (dir / "DAY 05").string()});
    EXPECT_EQ(cut_wav.exit_code, 0) << cut_wav.out;
    EXPECT_THAT(cut_wav.out, HasSubstr("] " + cut.string() + ": not readable as sound; left out of the snapshot\n"));
    EXPECT_THAT(cut_wav.out, HasSubstr("TRASH/T002.WAV: not readable as sound; left out of the snapshot\n"));
    EXPECT_THAT(cut_wav.out, HasSubstr("DAY 05.snapshot.json: 0 clips, 0 WAV, 0 camera CSV, 0 script PDF\n"));
    const Json snap = base::read_json_file(dir / "work/DAY 05.snapshot.json");
    // Both lists must be present and empty, so neither cut file was recorded under either heading.
    EXPECT_EQ(snap["wavs"], Json::array());
    EXPECT_EQ(snap["wavs_skipped"], Json::array());
}

}  // namespace
}  // namespace qz
