// The day snapshot of real files: clips rendered by ffmpeg and probed by the real ffprobe,
// broadcast WAVs with scene and take lines, a camera report, discard folders and links.
#include "qz_dailies_node/analysis/corpus.hpp"

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qz::node::corpus {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Gives each test its own folder and an empty probe cache, and builds small real media in it.
// Without ffmpeg or ffprobe the tests are skipped, not failed.
class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!base::find_program("ffmpeg") || !base::find_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
        // Probe answers are kept for the whole process; leftovers from an earlier test would upset
        // the count of ffprobe starts below.
        precheck::clear_probe_cache();
    }
    void TearDown() override { precheck::clear_probe_cache(); }

    // Renders a 32x32 test picture whose timecode track starts at tc. The folder is made first
    // because ffmpeg does not create it. A failed render is reported with ffmpeg's own error text,
    // but the path is still returned and the test goes on.
    fs::path clip(const fs::path& path, int rate, int frames, const std::string& tc) {
        fs::create_directories(path.parent_path());
        const auto r = base::run_process(
            {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=" + std::to_string(rate),
             "-frames:v", std::to_string(frames), "-c:v", "mpeg4", "-timecode", tc, path.string()},
            {.timeout = 60s});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return path;
    }
    // The start is stored as samples since midnight at 48000 per second: 36000 seconds, which is
    // 10:00:00, becomes 1728000000.
    fs::path sound(const fs::path& path, double at_seconds, double seconds, const std::string& scene,
                   const std::string& take) {
        return test::write_wav(path,
                               {.bext = test::Bext{.description = test::bext_description(scene, take),
                                                   .origination_date = "2025-03-14",
                                                   .time_reference = static_cast<std::uint64_t>(at_seconds * 48000)},
                                .seconds = seconds});
    }
    // Returns the keys in the order the object holds them, so comparisons also fix the order of
    // the fields.
    Strings keys(const Json& object) {
        Strings out;
        for (const auto& [k, v] : object.items()) out.push_back(k);
        return out;
    }
    test::TempDir dir;
};

// One day folder holds both what the snapshot must take and what it must leave out; the
// expectations then count the entries, so a stray file shows up as a wrong size.
TEST_F(Capture, DayWithDiscardFoldersLinksAndPapers) {
    const fs::path day = dir / "DAY 03";
    clip(day / "OCF/CAM_B/B001/A_0001C001_x.mov", 24, 24, "10:00:00:00");
    clip(dir / "elsewhere/B002/B_0002C001_x.mov", 24, 24, "11:00:00:00");
    fs::create_directory_symlink(dir / "elsewhere/B002", day / "OCF/B002");  // a linked card
    // Following this link without noticing the cycle would not end, or would list the same clips
    // again; exactly two are expected.
    fs::create_directory_symlink(day, day / "OCF/loop");                     // back to the day
    sound(day / "SOUND/T001.WAV", 36000, 1, "12A", "3");
    // Only this discarded WAV is expected in wavs_skipped. The one in a subfolder of TRASH and the
    // one below a hidden folder must appear in neither list.
    sound(day / "SOUND/TRASH/x.wav", 36000, 1, "12A", "2");
    sound(day / "SOUND/TRASH/sub/y.wav", 36000, 1, "12A", "1");
    sound(day / "SOUND/.hidden/TRASH/z.wav", 36000, 1, "12A", "1");
    // Starts with a UTF-8 byte order mark and ends with a byte that is not valid UTF-8; the
    // snapshot must hold the text without either.
    test::write_file(day / "OCF/report.csv", "\xEF\xBB\xBFRoll,Clip,Scene,Take\r\nA001,1,12A,3\r\n\xFF");
    // Has the right headings, yet must stay out of camera_csv, as must other.csv, which lacks
    // them.
    test::write_file(day / "OCF/_materiales/ABC_escena_toma_Varnex.csv", "Roll,Clip,Scene,Take\r\nA001,1,1,1\r\n");
    test::write_file(day / "OCF/other.csv", "just,cells\r\n");
    // An unreadable PDF does not stop the capture: its entry stays, with an empty list of lines.
    test::write_file(day / "OCF/script_day.pdf", "not a pdf");

    // The trailing slash must not leave the day without a name.
    const Json snap = capture({day.string() + "/"});
    EXPECT_EQ(keys(snap),
              (Strings{"wavs_skipped", "version", "day", "fps", "clips", "wavs", "camera_csv", "script_lines"}));
    EXPECT_EQ(snap["version"], 1);
    EXPECT_EQ(snap["day"], "DAY 03");
    EXPECT_EQ(snap["fps"], 24.0);
    ASSERT_EQ(snap["clips"].size(), 2u);
    // The linked card lies outside the day folder once its link is resolved: its name alone.
    EXPECT_EQ(snap["clips"][0]["path"], "B_0002C001_x.mov");
    EXPECT_EQ(snap["clips"][1]["path"], "OCF/CAM_B/B001/A_0001C001_x.mov");
    EXPECT_EQ(keys(snap["clips"][1]), (Strings{"name", "path", "start", "frames", "fps", "clock"}));
    // 10 hours at 24 fps: 36000 * 24 = 864000 frames since midnight.
    EXPECT_EQ(snap["clips"][1]["start"], 864000);
    ASSERT_EQ(snap["wavs"].size(), 1u);
    EXPECT_EQ(snap["wavs"][0]["path"], "SOUND/T001.WAV");
    EXPECT_EQ(snap["wavs"][0]["scene"], "12A");
    ASSERT_EQ(snap["wavs_skipped"].size(), 1u);
    EXPECT_EQ(snap["wavs_skipped"][0]["path"], "SOUND/TRASH/x.wav");
    EXPECT_EQ(snap["wavs_skipped"][0]["take"], "2");
    EXPECT_EQ(snap["camera_csv"], (Json{{"OCF/report.csv", "Roll,Clip,Scene,Take\r\nA001,1,12A,3\r\n"}}));
    EXPECT_EQ(snap["script_lines"], (Json{{"OCF/script_day.pdf", Json::array()}}));

    const Json names = replay(snap);
    // Camera B comes from the CAM_B folder, although the clip name starts with A. Report and WAV
    // agree on 12A take 3, hence confirmed.
    EXPECT_EQ(names["A_0001C001_x"]["name"], "ESC12A_T03_B");
    EXPECT_EQ(names["A_0001C001_x"]["status"], "confirmed");
    // No WAV lies at 11:00:00 and no report row fits this clip, so it keeps its own name.
    EXPECT_EQ(names["B_0002C001_x"]["name"], "B_0002C001_x");
}

TEST_F(Capture, RateOfTheFirstClipAndKeptAnswers) {
    const fs::path day = dir / "DAY 04";
    clip(day / "OCF/A001/A001C001.mov", 25, 25, "10:00:00:00");
    sound(day / "SOUND/T1.WAV", 36000, 2, "3", "1");
    sound(day / "SOUND/FalseTakes/T0.wav", 36000, 1, "3", "0");

    // A prober on the search path that counts its starts.
    const fs::path bin = dir / "bin";
    // The real program's path is looked up before PATH changes; otherwise the script would find
    // and start itself without end.
    test::write_file(bin / "ffprobe", "#!/bin/sh\necho run >> '" + (dir / "starts.log").string() + "'\nexec '" +
                                          base::find_program("ffprobe")->string() + "' \"$@\"\n");
    fs::permissions(bin / "ffprobe", fs::perms::owner_all);
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    const Json first = capture({day});
    const auto starts = base::split_lines(base::read_file(dir / "starts.log")).size();
    const Json second = capture({day});
    const auto again = base::split_lines(base::read_file(dir / "starts.log")).size();
    ::setenv("PATH", path.c_str(), 1);

    // One start for each media file: the clip, the WAV and the discarded WAV. The second capture
    // adds none, so its answers come from the cache.
    EXPECT_EQ(starts, 3u);
    EXPECT_EQ(again, starts);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first["fps"], 25.0);
    // No rate was passed, so the clip's 25 fps sets the count for the sound as well: 36000 * 25 =
    // 900000, and 2 seconds make 50 frames.
    EXPECT_EQ(first["wavs"][0]["start"], 900000);  // 10:00:00 at 25
    EXPECT_EQ(first["wavs"][0]["frames"], 50);
    EXPECT_EQ(first["wavs_skipped"][0]["frames"], 25);
    EXPECT_EQ(replay(first)["A001C001"]["name"], "ESC3_T01_A");

    // Records already probed are taken as they are.
    const Json given = capture({day}, 24.0, std::vector<ClipInfo>{}, std::vector<WavInfo>{});
    EXPECT_TRUE(given["clips"].empty());
    EXPECT_TRUE(given["wavs"].empty());
    EXPECT_EQ(given["fps"], 24.0);
    EXPECT_EQ(given["wavs_skipped"].size(), 1u);
}

TEST_F(Capture, NoFolderIsAnError) {
    test::write_file(dir / "a file", "x");
    // Returns the message, or a fixed text when nothing is thrown, so that a missing error shows
    // up as a failed comparison.
    const auto error_of = [](const std::vector<fs::path>& dirs) -> std::string {
        try {
            capture(dirs);
        } catch (const base::Error& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(error_of({dir / "missing"}), "no es una carpeta: " + (dir / "missing").string());
    // Every folder must pass: a good first one does not excuse a plain file in second place.
    EXPECT_EQ(error_of({dir.path(), dir / "a file"}), "no es una carpeta: " + (dir / "a file").string());
    EXPECT_EQ(error_of({}), "se necesita al menos una carpeta del día");
}

// Needs no media and so no ffmpeg, which is why it stays outside the fixture. Doubled slashes, a
// final dot and a step back through sub must all lead to the same folder name.
TEST(CaptureDay, NameOfTheFirstFolder) {
    test::TempDir dir;
    fs::create_directories(dir / "DAY 05/sub");
    EXPECT_EQ(capture({dir / "DAY 05"})["day"], "DAY 05");
    EXPECT_EQ(capture({dir.path().string() + "/DAY 05//"})["day"], "DAY 05");
    EXPECT_EQ(capture({dir / "DAY 05/."})["day"], "DAY 05");
    EXPECT_EQ(capture({dir / "DAY 05/sub/.."})["day"], "DAY 05");
    // With no clip to take a rate from, 24 is used.
    EXPECT_EQ(capture({dir / "DAY 05"})["fps"], 24.0);
}

TEST(Rel, RootsAndLinks) {
    test::TempDir dir;
    test::write_file(dir / "a/OCF/x.mov", "");
    test::write_file(dir / "b/y.mov", "");
    fs::create_directory_symlink(dir / "a", dir / "link");
    // The root that contains the file is used, not simply the first one listed.
    EXPECT_EQ(detail::rel(dir / "a/OCF/x.mov", {dir / "b", dir / "a"}), "OCF/x.mov");
    // Links are resolved on both sides: here the file is reached through one, in the next line the
    // root is.
    EXPECT_EQ(detail::rel(dir / "link/OCF/x.mov", {dir / "a"}), "OCF/x.mov");
    EXPECT_EQ(detail::rel(dir / "a/OCF/x.mov", {dir / "link"}), "OCF/x.mov");
    // Outside all roots only the file name is left, so no path from elsewhere gets into the
    // snapshot.
    EXPECT_EQ(detail::rel(dir / "b/y.mov", {dir / "a"}), "y.mov");
}

}  // namespace

}  // namespace qz::node::corpus
