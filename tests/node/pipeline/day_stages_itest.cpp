// The day stages on real files: the scene and take cross-check on generated clips and broadcast
// WAVs, sound staged by hard link (and by copy from another file system), set reports, the
// camera report through the art-cmd stand-in, and the release of OCF/ against the bucket's
// listing.

#include "qz_dailies_node/pipeline/day_stages.hpp"

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "tests/support/arri_fixture.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qz::node::day_stages {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using day_run::DayRun;
using recipe::Recipe;
using settings::NodeConfig;

// Writes a half-second WAV. The start is stored as samples since midnight at 48000 a second: 10 h
// less 0.2 s is 35999.8 s, or 1727990400 samples. Rounding is needed because 35999.8 has no exact
// binary form and plain truncation could lose a sample. Scene and take go into both the bext text
// and the iXML, or into neither when scene is empty.
fs::path wav(const fs::path& path, double start_seconds = 0, const std::string& date = "",
             const std::string& scene = "", const std::string& take = "") {
    test::WavFixture fixture;
    fixture.bext = test::Bext{.description = scene.empty() ? "" : "sSCENE=" + scene + "\r\nsTAKE=" + take + "\r\n",
                              .origination_date = date,
                              .time_reference = static_cast<std::uint64_t>(std::llround(start_seconds * 48000))};
    if (!scene.empty()) fixture.ixml = test::ixml_text(scene, take);
    fixture.seconds = 0.5;
    return test::write_wav(path, fixture);
}

// Gives paths relative to root, sorted, because a directory walk has no fixed order and the tests
// compare whole lists. A root that does not exist gives an empty list. Linked folders are not
// entered.
std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(e.path().lexically_relative(root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

// Tells a hard link from a copy: 2 means that the staged file shares its data with the source, 1
// that it stands alone. A failed stat gives 0, which matches neither.
nlink_t links_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// Each test gets an empty OCF folder in a temp folder, a run over it and a log that it can read.
// The stages write into the run's report and out folder, so the checks look at the return value,
// the report's phases, the files and the log lines.
class Stages : public ::testing::Test {
public:
    void SetUp() override {
        // The tests compare log lines in English. The language outlives a single test, so TearDown
        // sets it back.
        i18n::set_language("en");
        // Must be set before the run is built, since DayRun takes the project folder's name from
        // the recipe.
        recipe.project_name = "Yellow";
        run = std::make_unique<DayRun>(cfg, recipe);
        fs::create_directories(run->ocf_dir);
    }
    void TearDown() override { i18n::set_language(); }

    // The order as the stages read it. Only the sound folder varies between tests; the OCF folder
    // comes from the run, so both always point at the same place.
    Json order(const fs::path& audio_dir) const {
        return Json{{"project", "Yellow"},
                    {"project_code", "YTF"},
                    {"shoot_day", "DAY 03"},
                    {"ocf_dir", run->ocf_dir.string()},
                    {"audio_dir", audio_dir.string()},
                    {"outputs", Json::array()}};
    }
    // The delivery tree is named by the order's project_code and shoot_day, "YTF/DAY 03", not by
    // the run's own "Yellow/DAY03", which is already part of out_dir.
    fs::path tree() const { return run->out_dir / "YTF/DAY 03"; }

    // Declared before cfg, whose initializer builds work_dir from it; members are set up in the
    // order of declaration.
    test::TempDir dir;
    NodeConfig cfg{.project_id = "p1", .day = "DAY03", .recipe_path = {}, .work_dir = (dir / "work").string()};
    Recipe recipe;
    // A pointer, so that it can be built after the recipe is filled in and replaced for each row
    // of the release test.
    std::unique_ptr<DayRun> run;
    test::CapturedLog log;
};

// ---- scene and take ---------------------------------------------------------------------------

TEST_F(Stages, CrossCheckWithoutVideoGivesOnlyTheCountAndNoCsv) {
    order::DailyOrder o;
    o.project = "Yellow";
    o.shoot_day = "DAY 03";
    o.ocf_dir = run->ocf_dir;
    // The whole object is compared: without clips, the other counts must be absent and not zero.
    EXPECT_EQ(cross_check_scene_take(o, *run, cfg, log.sink()), (Json{{"clips", 0}}));
    EXPECT_FALSE(fs::exists(run->ocf_dir / "_materiales"));
}

TEST_F(Stages, SoundInASkippedFolderIsLeftOutOfTheCrossCheck) {
    if (!base::find_program("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    struct Row {
        const char* folder;
        const char* status;
    };
    // The same clip and the same sound in both rows; only the folder changes. In S001 the WAV
    // gives the clip its single match, under FalseTakes it must not be seen.
    for (const Row& row : std::vector<Row>{{"S001", "single"}, {"S001/FalseTakes", "none"}}) {
        SCOPED_TRACE(row.folder);
        // Also removes the CSV of the row before, so the check at the end speaks of this row only.
        fs::remove_all(run->ocf_dir);
        test::make_clip(run->ocf_dir / "A001/A001C001.mov",
                        {.frames = 12, .timecode = "10:00:00:00", .width = 32, .height = 18});
        // The sound starts 0.2 s before the clip's 10:00:00:00 and lasts 0.5 s, so it runs 0.3 s
        // past the clip's start and the two overlap.
        wav(run->ocf_dir / row.folder / "T001.WAV", 10 * 3600.0 - 0.2, "", "21A", "4");
        order::DailyOrder o;
        o.project = "Yellow";
        o.project_code = "YTF";
        o.shoot_day = "DAY 03";
        o.ocf_dir = run->ocf_dir;
        // Sound is looked for in the same tree as the clips, which is how a skipped folder comes
        // into its path.
        o.audio_dir = run->ocf_dir;
        const Json counts = cross_check_scene_take(o, *run, cfg, log.sink());
        EXPECT_EQ(counts["clips"], 1);
        // The counts are keyed by status, so the row's status is the key to look up; the dump
        // shows where the clip went if it is not there.
        EXPECT_EQ(counts[row.status], 1) << counts.dump();
        EXPECT_EQ(counts.items().begin().key(), "clips");
        EXPECT_TRUE(counts.contains("undecided_clips"));
        // The file must exist exactly when rows were counted. Taking the expectation from the
        // counts checks that the two agree, whichever way the row goes.
        const bool wrote = counts["csv_rows"].get<int>() > 0;
        EXPECT_EQ(fs::exists(run->ocf_dir / "_materiales/YTF_escena_toma_Varnex.csv"), wrote);
    }
}

// Probes cut short by a stop know nothing of their clips: no counts from them, no CSV.
TEST_F(Stages, AStoppedCrossCheckSaysAndWritesNothing) {
    test::make_clip(run->ocf_dir / "A001/A001C001.mov",
                    {.frames = 12, .timecode = "10:00:00:00", .width = 32, .height = 18});
    order::DailyOrder o;
    o.project = "Yellow";
    o.project_code = "YTF";
    o.shoot_day = "DAY 03";
    o.ocf_dir = run->ocf_dir;
    std::stop_source stop;
    // Asked for before the call, so the stop does not depend on how fast the probes run.
    stop.request_stop();
    EXPECT_THROW(cross_check_scene_take(o, *run, cfg, log.sink(), stop.get_token()), base::Interrupted);
    // The stop must leave as an exception before any summary line or folder is written; counts
    // from cut-off probes would look like clips without sound.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(run->ocf_dir / "_materiales"));
}

// ---- sound ------------------------------------------------------------------------------------

TEST_F(Stages, SoundIsLinkedIntoSonidoOnceAndAgainReplacesTheLinks) {
    const fs::path ocf = run->ocf_dir;
    // The day folder's date: sound recorded the day before stays behind.
    const fs::path day = ocf / "20260314_DAY03";
    // Five kinds of file: loose sound under _materiales, a false take, one dated the day before
    // the folder's 20260314, one in ascmhl and one hidden. WAVs without a date are kept. Unlike
    // the cross-check, staging does take FalseTakes along.
    wav(day / "_materiales/SOUND/T001.WAV");
    wav(day / "S001/FalseTakes/T002.WAV");
    wav(day / "S001/T003.wav", 0, "2026-03-13");
    wav(day / "S001/ascmhl/T004.wav");
    wav(day / "S001/.T005.wav");
    test::write_file(day / "S001/notes.txt", "not sound");
    // A sound roll named like the loose folder: one destination, the first file in walk order
    // (S001, SOUND, _materiales) wins.
    wav(day / "SOUND/T001.WAV");
    // A link back up does not make the walk loop.
    fs::create_directory_symlink(day, day / "S001/loop");

    const Json o = order(day);
    // Two files remain, T002 and one T001. The other T001 loses its _materiales step on the way,
    // lands on the same destination and is only logged.
    EXPECT_EQ(stage_sound(o, *run, log.sink()), 2);
    const fs::path sonido = tree() / "SONIDO";
    EXPECT_THAT(files_under(sonido), ElementsAre("S001/FalseTakes/T002.WAV", "SOUND/T001.WAV"));
    // Two names for one file: the source and the staged one. No sound data is copied.
    EXPECT_EQ(links_of(sonido / "SOUND/T001.WAV"), 2u);
    // Settles which of the two T001 files won; equal content alone could not tell them apart.
    EXPECT_TRUE(fs::equivalent(sonido / "SOUND/T001.WAV", day / "SOUND/T001.WAV"));
    EXPECT_TRUE(log.contains("  1 WAV recorded on another day (2026-03-13) do not go with the dailies"));
    EXPECT_TRUE(log.contains("  _materiales/SOUND/T001.WAV: same SONIDO destination as SOUND/T001.WAV; not staged"));
    const Json phase = run->report.to_json()["phases"]["sound"];
    EXPECT_EQ(phase["files"], 2);
    // Both staged files come from the same fixture values and have the same size, so the total is
    // twice one of them.
    EXPECT_EQ(phase["bytes"], fs::file_size(sonido / "SOUND/T001.WAV") * 2);
    EXPECT_EQ(phase["path"], sonido.string());
    EXPECT_THAT(log.lines(), Contains("  Sound: 2 file(s) from the sound mixer (97.3 KB) go with the dailies"));

    // Again: the links are replaced, not added to.
    EXPECT_EQ(stage_sound(o, *run, log.sink()), 2);
    // Still 2 after the second run: the old link made way for the new one, and a destination that
    // already exists is no error.
    EXPECT_EQ(links_of(sonido / "SOUND/T001.WAV"), 2u);
}

TEST_F(Stages, SoundFromAnotherFileSystemIsCopiedWithItsTimes) {
    struct stat here {
    }, shm{};
    // A hard link cannot cross file systems, so the test needs a folder on another device than the
    // temp folder; equal st_dev values would let the link succeed and leave the copy untested.
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // The process id keeps test processes that run at the same time out of each other's folder.
    const fs::path other = fs::path("/dev/shm") / fmt::format("qz-stages-{}", ::getpid());
    // This folder lies outside the fixture's temp folder, so it needs its own removal, which as a
    // destructor also runs when the test ends early.
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{other};
    const fs::path source = wav(other / "S001/T001.WAV");
    // Any time other than now will do: a copy that did not keep times would carry the present one.
    // The number counts from the file clock's own epoch, so it is only compared with itself.
    const auto old = fs::file_time_type(std::chrono::seconds(1700000000));
    fs::last_write_time(source, old);
    // Read-only for owner and group, a mode that a newly made file would not normally have, so
    // matching it shows that the mode was carried over.
    fs::permissions(source, fs::perms::owner_read | fs::perms::group_read);

    EXPECT_EQ(stage_sound(order(other), *run, log.sink()), 1);
    const fs::path staged = tree() / "SONIDO/S001/T001.WAV";
    EXPECT_EQ(links_of(staged), 1u);
    EXPECT_EQ(base::read_file(staged), base::read_file(source));
    EXPECT_EQ(fs::last_write_time(staged), old);
    EXPECT_EQ(fs::status(staged).permissions(), fs::perms::owner_read | fs::perms::group_read);
}

TEST_F(Stages, NoSoundFolderStagesNothing) {
    // A folder that is missing and an order without audio_dir are both normal: 0 files, no
    // exception and no sound phase in the report.
    EXPECT_EQ(stage_sound(order(dir / "missing"), *run, log.sink()), 0);
    Json o = order(dir.path());
    o.erase("audio_dir");
    EXPECT_EQ(stage_sound(o, *run, log.sink()), 0);
    EXPECT_FALSE(run->report.to_json()["phases"].contains("sound"));
}

// ---- set reports -------------------------------------------------------------------------------

TEST_F(Stages, SetReportsAreCopiedButNotMediaListsLutsOrHiddenFiles) {
    const fs::path ocf = run->ocf_dir;
    // With nothing to stage no phase is recorded, so the report does not show an empty one.
    EXPECT_EQ(stage_reports(order(ocf), *run, log.sink()), 0);
    EXPECT_FALSE(run->report.to_json()["phases"].contains("reports"));

    // Reports are gathered from REPORT, REPORTES and _materiales, with upper-case extensions
    // accepted. The LUT, the clip, the card's hash list, the hidden file and the ascmhl folder
    // share _materiales with real reports and must stay out.
    test::write_file(ocf / "REPORT/camera.PDF", "pdf");
    test::write_file(ocf / "_materiales/script.csv", "csv");
    test::write_file(ocf / "_materiales/day.ale", "first");
    test::write_file(ocf / "REPORTES/day.ale", "later wins");
    test::write_file(ocf / "_materiales/look.cube", "lut");
    test::write_file(ocf / "_materiales/A001C001.mov", "clip");
    test::write_file(ocf / "_materiales/card.mhl", "<hashlist/>");
    test::write_file(ocf / "_materiales/.hidden.txt", "no");
    test::write_file(ocf / "_materiales/ascmhl/0001.json", "{}");
    const auto old = fs::file_time_type(std::chrono::seconds(1700000000));
    fs::last_write_time(ocf / "REPORT/camera.PDF", old);

    // Counts copies, not resulting files: day.ale is copied from two folders into one destination,
    // so 4 copies leave 3 files, and the text from REPORTES is the one that stays.
    EXPECT_EQ(stage_reports(order(ocf), *run, log.sink()), 4);
    const fs::path reports = tree() / "REPORTES";
    EXPECT_THAT(files_under(reports), ElementsAre("camera.PDF", "day.ale", "script.csv"));
    EXPECT_EQ(base::read_file(reports / "day.ale"), "later wins");
    EXPECT_EQ(fs::last_write_time(reports / "camera.PDF"), old);
    EXPECT_EQ(run->report.to_json()["phases"]["reports"]["files"], 4);
    EXPECT_TRUE(log.contains("  Set reports: 4 file(s) go with the dailies in REPORTES/"));
}

// ---- camera report ------------------------------------------------------------------------------

fs::path mxf(const fs::path& path, int frames) {
    // ffmpeg does not create the folder of its output file, so it has to be there first.
    fs::create_directories(path.parent_path());
    const auto r =
        base::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=24",
                           "-frames:v", std::to_string(frames), "-c:v", "mpeg2video", "-f", "mxf", path.string()},
                          {.timeout = std::chrono::seconds(60)});
    // A non-fatal check, because the fatal ones return without a value and cannot be used in a
    // function that returns a path.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path;
}

// Three outcomes in turn on the same run: no tool, no clips for it, and a report with one
// unreadable clip. Each call records the camera_report phase anew, so the checks see the latest
// outcome.
TEST_F(Stages, CameraReportSkipsWithoutToolOrArriClipsAndCountsTheUnreadable) {
    if (!base::find_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const Json o = order(run->ocf_dir);
    test::write_file(run->order_path, base::dump_json(o));
    {
        test::ScopedEnv none("QZ_ART_CMD", "");
        EXPECT_EQ(camera_report(o, *run, cfg, log.sink()), std::nullopt);
        // The reason in the report stays in Spanish although the language is English; only the log
        // line is translated.
        EXPECT_EQ(run->report.to_json()["phases"]["camera_report"],
                  (Json{{"skipped", true}, {"reason", "art-cmd no está instalado"}}));
        EXPECT_TRUE(log.contains("  Camera report skipped: ARRI Reference Tool (art-cmd) is not installed"));
    }
    test::ScopedEnv art("QZ_ART_CMD", QZ_ART_CMD_STANDIN);
    // Pins the time zone, so local times do not depend on the machine that runs the test.
    test::ScopedEnv tz("TZ", "UTC0");
    test::make_clip(run->ocf_dir / "D001/D001C001.mov", {.frames = 4, .width = 32, .height = 18});
    // Remembered to show that a day without ARRI clips adds no log line: the skip is noted in the
    // report alone, unlike the missing tool.
    const std::size_t lines = log.lines().size();
    EXPECT_EQ(camera_report(o, *run, cfg, log.sink()), std::nullopt);
    EXPECT_EQ(run->report.to_json()["phases"]["camera_report"],
              (Json{{"skipped", true}, {"reason", "sin clips ARRI"}}));
    EXPECT_EQ(log.lines().size(), lines);

    for (const char* name : {"A001C001_260314_R1AB", "A001C002_260314_R1AB"}) {
        test::ArriFixture fixture;
        // The same name as the file gets, without its extension.
        fixture.clip_name = name;
        fixture.frames = 4;
        test::write_arri_fixture(mxf(run->ocf_dir / "A001" / (std::string(name) + ".mxf"), 4), fixture);
    }
    mxf(run->ocf_dir / "C001/C001_foreign.mxf", 4);  // no export: art-cmd cannot read it
    const auto pdf = camera_report(o, *run, cfg, log.sink());
    // A fatal check, since the next line reads the path.
    ASSERT_TRUE(pdf);
    EXPECT_EQ(*pdf, tree() / "REPORTES/YTF_DAY 03_camara.pdf");
    EXPECT_TRUE(fs::exists(tree() / "REPORTES/YTF_DAY 03_camara.csv"));
    const Json phase = run->report.to_json()["phases"]["camera_report"];
    // Only the clips that could be read are counted; the foreign one goes to failed with its file
    // name and the cause, and does not stop the report.
    EXPECT_EQ(phase["clips"], 2);
    ASSERT_EQ(phase["failed"].size(), 1u);
    EXPECT_THAT(phase["failed"][0].get<std::string>(), ::testing::StartsWith("C001_foreign.mxf: "));
    EXPECT_TRUE(log.contains("  Camera report: 2 clip(s) in YTF_DAY 03_camara.pdf · 1 unreadable"));
    // A heading and one row for each of the two clips that were read; the unreadable one adds no
    // row.
    EXPECT_EQ(base::split_lines(base::read_file(tree() / "REPORTES/YTF_DAY 03_camara.csv")).size(), 3u);
}

// ---- release of OCF/ ------------------------------------------------------------------------------

TEST_F(Stages, ReleaseDeletesOnlyWhatTheBucketHolds) {
    struct Row {
        const char* name;
        std::function<void(Stages&, fetch::RemoteDay&)> setup;
        bool released;
        std::optional<std::string> reason;  // nullopt: nothing recorded
    };
    // Each row starts from a day that may be released and spoils one thing, apart from the last.
    // keep_ocf is the user's wish and leaves no phase; the other refusals record their reason. One
    // byte of difference in size is enough to count as not in the bucket, and so is a card that is
    // only linked in.
    const std::vector<Row> rows = {
        {"keep_ocf", [](auto& t, auto&) { t.cfg.keep_ocf = true; }, false, std::nullopt},
        {"no fetch", [](auto& t, auto&) { t.cfg.fetch = false; }, false, "el OCF no vino del bucket"},
        {"errors", [](auto& t, auto&) { t.run->error("daily: x"); }, false, "la jornada terminó con errores"},
        {"nothing delivered",
         [](auto& t, auto&) {
             // Takes the place of the 2 delivered files that the loop recorded. Skipped files do
             // not count as delivered.
             t.run->phase("deliver", {{"files", 0}, {"skipped", 3}});
             t.run->phase("vistello", {{"assets", 0}});
         },
         false, "no se entregó ningún daily"},
        {"a card copied from a disk",
         [](auto& t, auto&) { test::write_file(t.run->ocf_dir / "B001/B001C001.mov", "disk only"); }, false,
         "el OCF local tiene archivos que no están en el bucket"},
        {"a file of another size", [](auto& t, auto& day) { day.files[0].size += 1; }, false,
         "el OCF local tiene archivos que no están en el bucket"},
        {"a linked card",
         [](auto& t, auto&) {
             test::write_file(t.dir / "disk/C001/C001C001.mov", "elsewhere");
             fs::create_directory_symlink(t.dir / "disk/C001", t.run->ocf_dir / "C001");
         },
         false, "el OCF local tiene archivos que no están en el bucket"},
        {"everything in the bucket", [](auto&, auto&) {}, true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Config and run are made anew, because a row may have changed a flag, added an error or
        // recorded a phase that would decide the next row too.
        cfg = NodeConfig{.project_id = "p1", .day = "DAY03", .recipe_path = {}, .work_dir = (dir / "work").string()};
        run = std::make_unique<DayRun>(cfg, recipe);
        // Removes the linked card as a link, without going into the folder it points at.
        fs::remove_all(run->ocf_dir);
        fs::remove_all(dir / "disk");
        test::write_file(run->ocf_dir / "A001/A001C001.mov", "clip one");
        test::write_file(run->ocf_dir / "_materiales/notes.txt", "n");
        // This CSV and the file under _reports are not in the listing below, yet must not block
        // the release: the node wrote them itself and they are no footage.
        test::write_file(run->ocf_dir / "_materiales/YTF_escena_toma_Varnex.csv", "ours");
        test::write_file(run->ocf_dir / "_reports/A001.json", "{}");
        run->phase("deliver", {{"files", 2}});
        fetch::RemoteDay day{.bucket = "b", .prefix = "projects/p1/ocf/DAY03/"};
        // The sizes must equal the files written above: "clip one" has 8 bytes and "n" has 1. The
        // last field is the path inside OCF, by which a local file is matched to the bucket.
        day.files = {{"projects/p1/ocf/DAY03/A001/A001C001.mov", 8, "A001/A001C001.mov"},
                     {"projects/p1/ocf/DAY03/_materiales/notes.txt", 1, "_materiales/notes.txt"}};
        // Runs last, so that it can alter the files, the run and the listing that were just
        // prepared.
        row.setup(*this, day);

        EXPECT_EQ(release_ocf(cfg, *run, log.sink(), day), row.released);
        // The folder goes as a whole or not at all; a refusal must leave it in place.
        EXPECT_EQ(fs::exists(run->ocf_dir), !row.released);
        const Json* phase = base::find_member(run->report.phases, "release_ocf");
        if (row.released) {
            ASSERT_TRUE(phase);
            // The freed bytes cover every file in the folder, the node's own 4 and 2 included,
            // which makes 15.
            EXPECT_EQ((*phase)["bytes"], 8 + 1 + 4 + 2);
            EXPECT_TRUE(log.contains("Local OCF freed: 15 B."));
        } else if (row.reason) {
            ASSERT_TRUE(phase);
            EXPECT_EQ(*phase, (Json{{"skipped", true}, {"reason", *row.reason}}));
        } else {
            // The keep_ocf row: no release and no record of one.
            EXPECT_FALSE(phase);
        }
        // What a link points at is never touched.
        if (fs::exists(dir / "disk/C001")) EXPECT_TRUE(fs::exists(dir / "disk/C001/C001C001.mov"));
    }
}

TEST_F(Stages, DirBytesCountsFilesAndNotWhatLinksPointAt) {
    test::write_file(dir / "d/a.bin", "12345");
    test::write_file(dir / "d/sub/.b.bin", "123");
    test::write_file(dir / "elsewhere/big.bin", std::string(100, 'x'));
    fs::create_symlink(dir / "elsewhere/big.bin", dir / "d/link.bin");
    fs::create_symlink(dir / "nowhere", dir / "d/broken");
    // 5 + 3 = 8: the hidden file counts, the 100 bytes behind the link do not, and the broken link
    // is passed over without an error.
    EXPECT_EQ(detail::dir_bytes(dir / "d"), 8u);
    EXPECT_EQ(detail::dir_bytes(dir / "missing"), 0u);
}

}  // namespace
}  // namespace qz::node::day_stages
