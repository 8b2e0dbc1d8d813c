// qz-resolve-job end to end: the program reaches the stand-in's DaVinciResolveScript through
// RESOLVE_SCRIPT_API on a generated day (MOV and MXF clips, a broadcast WAV, a CDL, a LUT), renders
// an editorial output and a masked review by scene and take, and on a resumed run queues nothing.

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "base/utf8.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <sstream>
#include <thread>

namespace qz::node {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Each corner of this two-point cube maps to itself, so the LUT leaves colours as they are and a
// graded pixel shows the effect of the CDL alone.
const char* const IDENTITY_CUBE = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

// Returns the bare value: nw=1 and nk=1 strip ffprobe's section wrappers and key names, and the
// trim drops the final newline. The exit code is not read, so a failed probe shows up as text that
// does not match the expected value.
std::string probe(const fs::path& file, const std::string& entries) {
    return base::trim(base::run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries,
                                         "-of", "default=nw=1:nk=1", file.string()})
                          .out);
}

//! The RGB bytes of the first frame's pixel at (x, y).
std::array<int, 3> pixel(const fs::path& file, int x, int y, int width) {
    // One frame goes to stdout as raw rgb24, three bytes per pixel with no header and no row
    // padding, which is what makes the index below valid.
    const auto r = base::run_process(
        {"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    // The width passed in must be the video's real width, or the index lands on another pixel. For
    // (80, 45) at width 160 it is (45 * 160 + 80) * 3 = 21840, inside the 43200 bytes of a 160x90
    // frame.
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
    // Output too short to hold the pixel, as after a failed decode, gives -1, which no real byte
    // can be.
    if (r.out.size() < at + 3) return {-1, -1, -1};
    // The cast comes first because char may be signed: a grey byte of 128 would otherwise turn
    // into -128.
    return {static_cast<unsigned char>(r.out[at]), static_cast<unsigned char>(r.out[at + 1]),
            static_cast<unsigned char>(r.out[at + 2])};
}

TEST(ResolveJobProgram, DayRenderedThroughTheScriptingModuleThenResumed) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    test::TempDir dir;
    const fs::path card = dir / "OCF/A001";
    // Mid grey is 128 in each channel, the known starting value for the pixel checks on the
    // editorial file and the masked review.
    test::make_clip(card / "A001C001.mov", {.frames = 24, .timecode = "10:00:00:00", .color = "0x808080"});
    test::make_clip(card / "A001C002.mxf", {.frames = 48, .timecode = "10:01:00:00", .codec = "mpeg2video"});
    test::WavFixture wav;
    // The time reference counts samples since midnight: 35999 s * 48000 puts the start at
    // 09:59:59. With four seconds of sound it spans the first clip at 10:00:00 but not the second
    // at 10:01:00.
    wav.bext = test::Bext{.time_reference = static_cast<std::uint64_t>((10 * 3600 - 1) * 48000)};
    // Scene 12 and take 3 come back in the review's file name as ESC12_T03, so that name proves
    // the sound was matched to the first clip.
    wav.ixml = test::ixml_text("12", "3");
    wav.seconds = 4;
    test::write_wav(dir / "SOUND/T001.WAV", wav);
    // The correction id equals the clip name, which ties the grade to A001C001. Only the red slope
    // differs from neutral, so the other channels serve as a control.
    test::write_file(dir / "CDL/A001C001.cdl",
                     R"(<ColorDecisionList><ColorDecision><ColorCorrection id="A001C001"><SOPNode>)"
                     R"(<Slope>0.5 1 1</Slope><Offset>0 0 0</Offset><Power>1 1 1</Power></SOPNode>)"
                     R"(</ColorCorrection></ColorDecision></ColorDecisionList>)");
    test::write_file(dir / "look.cube", IDENTITY_CUBE);
    // The note holds characters outside ASCII on purpose: the exported metadata CSV must still
    // carry them as valid UTF-8.
    test::write_file(dir / "dit.csv", "Name,Camera,Notes\nA001C002,ALEXA,toma buena · ñ\n");
    // The paths are relative, and the checks look for the results beside the order file. The
    // 160x90 timeline keeps renders small and fixes the width that the pixel checks pass on.
    const Json order = {
        {"project", "Película"},
        {"shoot_day", "DAY 05"},
        {"ocf_dir", "OCF"},
        {"audio_dir", "SOUND"},
        {"cdl_dir", "CDL"},
        {"lut", "look.cube"},
        {"metadata_csv", "dit.csv"},
        {"mask_ratio", 1.85},
        {"project_settings", {{"timelineResolutionWidth", "160"}, {"timelineResolutionHeight", "90"}}},
        {"outputs",
         Json::array({{{"label", "editorial"}, {"format", "mov"}, {"codec", "H264"}, {"target_dir", "deliver"}},
                      {{"label", "review"},
                       {"format", "mp4"},
                       {"codec", "H264"},
                       {"naming", "scene_take"},
                       {"target_dir", "deliver"}}})}};
    test::write_file(dir / "orden.json", base::dump_json(order));
    fs::create_directories(dir / "LUT");
    test::write_file(dir / "standin.json",
                     base::dump_json({{"log", (dir / "calls.jsonl").string()}, {"lut_root", (dir / "LUT").string()}}));
    const base::ProcessOptions options{
        .timeout = std::chrono::minutes(5),
        .env = {{"QZ_RESOLVE_STANDIN", (dir / "standin.json").string()},
                {"RESOLVE_SCRIPT_API", (test::binary_dir() / "resolve/Developer/Scripting").string()},
                {"QZ_RESOLVE_LUT_ROOTS", (dir / "LUT").string()}}};

    const auto first = base::run_process({QZ_RESOLVE_JOB, (dir / "orden.json").string()}, options);
    // A fatal check, because everything after it reads files that a failed job may not have
    // written.
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    const Json m = base::read_json_file(dir / "manifest.json");
    EXPECT_EQ(m["errors"], Json::array());

    const fs::path editorial = dir / "deliver/Película/DAY 05/EDITORIAL/CAM A/A001";
    const fs::path review = dir / "deliver/Película/DAY 05/REVIEW/CAM A/A001";
    EXPECT_EQ(probe(editorial / "A001C001.mov", "stream=nb_frames"), "24");
    EXPECT_EQ(probe(editorial / "A001C002.mov", "stream=nb_frames"), "48");
    EXPECT_THAT(probe(editorial / "A001C002.mov", "stream_tags=timecode"), HasSubstr("10:01:00:00"));
    // The CDL halves red on the grey clip; the 1.85 mask blacks out the top rows of the review.
    const auto graded = pixel(editorial / "A001C001.mov", 80, 45, 160);
    // Grey 128 times the slope 0.5 gives 64 in red, while green stays at 128. The margin of 6
    // absorbs rounding in the YUV conversion and loss in the H.264 encode.
    EXPECT_NEAR(graded[0], 64, 6);
    EXPECT_NEAR(graded[1], 128, 6);
    const fs::path masked = review / "ESC12_T03_A.mp4";
    ASSERT_TRUE(fs::exists(masked));
    // A 1.85 picture 160 wide is about 86.5 rows high, so a 90-row frame has bars of roughly 1.75
    // rows and row 0 is inside the top one. The centre pixel checked next shows that the picture
    // itself is not black.
    EXPECT_LT(pixel(masked, 80, 0, 160)[1], 20);
    EXPECT_GT(pixel(masked, 80, 45, 160)[1], 100);

    // The ALE's name drops the space from the shoot day (DAY05), whereas the folders and the
    // metadata CSV keep it.
    const auto ale = base::split_lines(base::read_file(dir / "deliver/Película/DAY 05/EDITORIAL/Película_DAY05.ale"));
    // The end is the start plus the clip's length: 48 frames at 24 fps are two seconds, so
    // 10:01:00:00 runs to 10:01:02:00.
    EXPECT_THAT(ale, Contains(HasSubstr("A001C002\tA001C002\t10:01:00:00\t10:01:02:00\t00:00:02:00\t24\t")));
    const std::string csv = base::read_file(dir / "Película_DAY 05_metadata.csv");
    EXPECT_TRUE(base::is_valid_utf8(csv));
    EXPECT_THAT(csv, HasSubstr("toma buena · ñ"));

    // Resumed: nothing queued.
    Json resumed = order;
    // The rest of the order stays identical, so the earlier renders still answer to it and the
    // flag is the only change.
    resumed["resume"] = true;
    test::write_file(dir / "orden.json", base::dump_json(resumed));
    // Without this, AddRenderJob entries from the first run could remain in the log and fail the
    // check that the second run queues none.
    fs::remove(dir / "calls.jsonl");
    const auto second = base::run_process({QZ_RESOLVE_JOB, (dir / "orden.json").string()}, options);
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_THAT(base::read_file(dir / "calls.jsonl"), ::testing::Not(HasSubstr("\"AddRenderJob\"")));
}

// The job's lines follow QZ_LANG as the node's pipeline lines do: English with "en", Spanish
// without it.
TEST(ResolveJobProgram, ItsLinesFollowTheOperatorsLanguage) {
    test::TempDir dir;
    test::make_clip(dir / "OCF/A001/A001C001.mov", {.frames = 12, .timecode = "10:00:00:00"});
    // An exported ALE whose ASC_SOP cell holds a timecode: its clip's grade is skipped.
    test::write_file(dir / "day.ale",
                     "Heading\nFIELD_DELIM\tTABS\nFPS\t24\n\nColumn\nName\tTracks\tStart\tASC_SOP\tASC_SAT\n\n"
                     "Data\nA001C001\tV\t10:00:00:00\t10:00:00:00\t\n");
    test::write_file(dir / "look.cube", IDENTITY_CUBE);
    fs::create_directories(dir / "LUT");
    const Json order = {
        {"project", "Show"},
        {"shoot_day", "DAY 02"},
        {"ocf_dir", "OCF"},
        {"ale", "day.ale"},
        {"lut", "look.cube"},
        {"project_settings", {{"timelineResolutionWidth", "160"}, {"timelineResolutionHeight", "90"}}},
        {"outputs",
         Json::array({{{"label", "editorial"}, {"format", "mov"}, {"codec", "H264"}, {"target_dir", "deliver"}}})}};
    test::write_file(dir / "orden.json", base::dump_json(order));
    test::write_file(dir / "standin.json", base::dump_json({{"lut_root", (dir / "LUT").string()}}));
    // Builds the environment for one language. A null lang means that QZ_LANG is absent from the
    // child, even when the shell running the tests has it set; a given lang relies on env winning
    // over the same name in unset_env.
    const auto options = [&](const char* lang) {
        base::ProcessOptions o{
            .timeout = std::chrono::minutes(5),
            .env = {{"QZ_RESOLVE_STANDIN", (dir / "standin.json").string()},
                    {"RESOLVE_SCRIPT_API", (test::binary_dir() / "resolve/Developer/Scripting").string()},
                    {"QZ_RESOLVE_LUT_ROOTS", (dir / "LUT").string()}},
            .unset_env = {"QZ_LANG"}};
        if (lang != nullptr) o.env["QZ_LANG"] = lang;
        return o;
    };
    // Words of the job's Spanish lines, the order module's refusals in them included.
    const std::vector<std::string> spanish = {
        " en ",      "omitido", "Orden",     "Proyecto", "día",       "archivos",  "Salida",     "válida",
        "Problemas", "falló",   "Sincronía", "cercanos", "huérfanos", "Velocidad", "corrección", "inválido"};

    // A full run, not a dry one, so that the lines printed while working, such as phase ticks and
    // the skipped grade, are covered too.
    const auto english = base::run_process({QZ_RESOLVE_JOB, (dir / "orden.json").string()}, options("en"));
    ASSERT_EQ(english.exit_code, 0) << english.out << english.err;
    EXPECT_THAT(english.out, HasSubstr("Order: " + (dir / "orden.json").string() + "\n"));
    EXPECT_THAT(english.out, HasSubstr("  ✓ project in "));
    EXPECT_THAT(english.out, HasSubstr("  CDL of A001C001 skipped: invalid ASC_SOP: '10:00:00:00'"));
    // The odd case and the region suffix check that a variant of "en" also selects English.
    const auto dry = base::run_process({QZ_RESOLVE_JOB, "--dry-run", (dir / "orden.json").string()}, options("EN_us"));
    ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("Project Show · day DAY 02\nOCF: 1 clips in "));
    EXPECT_THAT(dry.out, HasSubstr("Output editorial: preset '' → "));
    EXPECT_THAT(dry.out, HasSubstr("\nThe order is valid.\n"));
    // Both streams of both English runs are searched together; the trace names the word that
    // slipped through.
    for (const auto& word : spanish) {
        SCOPED_TRACE(word);
        EXPECT_THAT(english.out + english.err + dry.out + dry.err, ::testing::Not(HasSubstr(word)));
    }

    // A dry run is enough here, since the project and verdict lines being compared are printed
    // without rendering.
    const auto spanish_run =
        base::run_process({QZ_RESOLVE_JOB, "--dry-run", (dir / "orden.json").string()}, options(nullptr));
    ASSERT_EQ(spanish_run.exit_code, 0) << spanish_run.out << spanish_run.err;
    EXPECT_THAT(spanish_run.out, HasSubstr("Proyecto Show · día DAY 02\nOCF: 1 clips en "));
    EXPECT_THAT(spanish_run.out, HasSubstr("\nOrden válida.\n"));

    // The help and the parse errors are in the same language as the lines, their frame too.
    const std::vector<std::string> english_frame = {"Usage:", "Positionals:", "Options:",      "Print this help",
                                                    "TEXT ",  "not expected", "unknown option"};
    const std::vector<std::string> spanish_frame = {
        "Uso:", "Argumentos:", "Opciones:", "mostrar esta ayuda", "TEXTO", "argumentos de más", "opción desconocida"};
    // The cast gives both elements the type const char*, without which the braced list has no
    // single type to deduce. Null stands for the Spanish default.
    for (const auto* lang : {"en", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(lang ? lang : "es");
        const bool en = lang != nullptr;
        const auto help = base::run_process({QZ_RESOLVE_JOB, "--help"}, options(lang));
        EXPECT_EQ(help.exit_code, 0) << help.err;
        // x.json does not exist, yet the expected error is about the option: arguments are
        // rejected before the order is opened. The typo is one letter short of --dry-run, close
        // enough to get the suggestion.
        const auto typo = base::run_process({QZ_RESOLVE_JOB, "--dry-rn", "x.json"}, options(lang));
        EXPECT_EQ(typo.exit_code, 2);
        EXPECT_THAT(typo.err,
                    HasSubstr(en ? "qz-resolve-job: error: unknown option '--dry-rn'; did you mean '--dry-run'?"
                                 : "qz-resolve-job: error: opción desconocida '--dry-rn'; ¿quisiste decir "
                                   "'--dry-run'?"));
        // With no order given, the job must stop with the same exit code 2 as for an unknown
        // option.
        const auto missing = base::run_process({QZ_RESOLVE_JOB}, options(lang));
        EXPECT_EQ(missing.exit_code, 2);
        EXPECT_THAT(help.out, HasSubstr(en ? "Usage: qz-resolve-job [OPTIONS] [order]"
                                           : "Uso: qz-resolve-job [OPCIONES] [order]"));
        EXPECT_THAT(help.out, HasSubstr(en ? "the daily order (JSON)" : "orden de daily en JSON"));
        // Help is read from stdout and parse errors from stderr, then joined so that one search
        // covers the frame of all three.
        const std::string said = help.out + typo.err + missing.err;
        // Looks for the frame of the opposite language: Spanish words when running in English,
        // English ones otherwise.
        for (const auto& word : en ? spanish_frame : english_frame) EXPECT_THAT(said, Not(HasSubstr(word)));
        for (const auto& word : en ? spanish : std::vector<std::string>{"Print this", "Usage"})
            EXPECT_THAT(help.out, Not(HasSubstr(word)));
    }
}

// True while a process of the group runs (zombies its new parent has not reaped yet do not).
bool group_alive(int pgid) {
    // The error_code overloads end the walk on a failure instead of throwing out of the test.
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string text;
        try {
            // Many /proc entries are not processes and have no stat, and a process can exit
            // between the listing and this read. Both cases are skipped.
            text = base::read_file(it->path() / "stat");
        } catch (const std::exception&) {
            continue;
        }
        // pid (comm) state ppid pgrp ...
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        long ppid = 0, pgrp = 0;
        if (fields >> state >> ppid >> pgrp && pgrp == pgid && state != "Z") return true;
    }
    return false;
}

// Replaces ffmpeg with a script that hangs, kills the job in the middle of the render, and checks
// first that the render's process group dies and then that a new start removes the folder left
// behind.
TEST(ResolveJobProgram, AKilledJobLeavesNoRenderRunningAndTheNextStartClearsItsWorkFolder) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    test::TempDir dir;
    test::make_clip(dir / "OCF/A001/A001C001.mov", {.frames = 24, .timecode = "10:00:00:00"});
    // The render's ffmpeg says who it is, then never ends.
    const fs::path started = dir / "ffmpeg.pid";
    // exec keeps the shell's pid, so the number written is also that of the sleep. Writing to .tmp
    // and renaming makes the file appear complete in one step; otherwise the test could read it
    // while still empty and std::stoi would throw.
    const fs::path hang =
        test::write_file(dir / "hang.sh", "#!/bin/sh\necho $$ > " + started.string() + ".tmp && mv " +
                                              started.string() + ".tmp " + started.string() + " && exec sleep 600\n");
    // The script is run as a program, so it needs the execute permission.
    fs::permissions(hang, fs::perms::owner_all);
    const Json order = {
        {"project", "Film"},
        {"shoot_day", "DAY 05"},
        {"ocf_dir", "OCF"},
        {"outputs",
         Json::array({{{"label", "editorial"}, {"format", "mov"}, {"codec", "H264"}, {"target_dir", "deliver"}}})}};
    test::write_file(dir / "orden.json", base::dump_json(order));
    fs::create_directories(dir / "LUT");
    // A private TMPDIR keeps work folders of other jobs on the machine out of the listing below.
    fs::create_directories(dir / "tmp");
    test::write_file(dir / "standin.json",
                     base::dump_json({{"ffmpeg", hang.string()}, {"lut_root", (dir / "LUT").string()}}));
    const base::ProcessOptions options{
        .timeout = std::chrono::minutes(5),
        .env = {{"QZ_RESOLVE_STANDIN", (dir / "standin.json").string()},
                {"RESOLVE_SCRIPT_API", (test::binary_dir() / "resolve/Developer/Scripting").string()},
                {"QZ_RESOLVE_LUT_ROOTS", (dir / "LUT").string()},
                {"TMPDIR", (dir / "tmp").string()}}};

    base::BackgroundProcess job({QZ_RESOLVE_JOB, (dir / "orden.json").string()}, options, dir / "job.log");
    // Waits up to 6000 * 10 ms, one minute, for the render to begin, and gives up early if the job
    // exits so that its log can be shown.
    for (int i = 0; i < 6000 && !fs::exists(started) && job.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(started)) << base::read_file(dir / "job.log");
    // Used below as a process group id as well as a pid, so it counts on the render leading its
    // own group.
    const int ffmpeg = std::stoi(base::read_file(started));
    std::vector<fs::path> workdirs;
    for (const auto& entry : fs::directory_iterator(dir / "tmp"))
        if (entry.path().filename().string().starts_with(fmt::format("qz-resolve-render-{}-", job.pid())))
            workdirs.push_back(entry.path());
    ASSERT_EQ(workdirs.size(), 1u);

    // SIGKILL cannot be caught, so the job gets no chance to stop its render or delete its folder
    // itself.
    ASSERT_TRUE(job.send_signal(SIGKILL));
    EXPECT_EQ(job.wait(std::chrono::seconds(60)), -1);
    bool alive = true;
    // The group may outlast the job for a moment, so it is polled for up to 30 seconds. The
    // assignment in the condition leaves the last answer in alive.
    for (int i = 0; i < 3000 && (alive = group_alive(ffmpeg)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive) << "the render's process group outlived the job";
    ::kill(-ffmpeg, SIGKILL);  // whatever the outcome, nothing is left behind
    // The folder must still be there at this point, or its absence after the next start would
    // prove nothing.
    EXPECT_TRUE(fs::exists(workdirs[0]));

    // The next start of the stand-in removes the dead job's work folder.
    const auto next = base::run_process({QZ_RESOLVE_JOB, "--list-render-options"}, options);
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_FALSE(fs::exists(workdirs[0]));
}

// kill -9 while an output's clip renders: every render finished before it keeps its record
// (its scene and take filled from the camera report, its sync state with the operator's +2
// frames), so the resumed job renders only what is missing, in each output.
TEST(ResolveJobProgram, AJobKilledMidOutputKeepsEveryFinishedRenderOnResume) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    struct Row {
        const char* name;
        const char* killed_at;  // the output file whose render never ends
        // How many AddRenderJob calls the resumed run must make, over both outputs.
        std::size_t renders_on_resume;
    };
    // Outputs render in order, four clips each. Killed in the first, clips 3 and 4 of editorial
    // and all four of vfx are missing, 2 + 4 = 6; killed in the second, editorial is complete and
    // only two vfx clips remain.
    const std::vector<Row> rows = {
        {"killed at the first output's third clip", "EDITORIAL/*/A001C003.mov", 2 + 4},
        {"killed at the second output's third clip", "VFX/*/A001C003.mov", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        // The clips start one second apart, from 10:00:01 to 10:00:04, all within the eight
        // seconds of sound that begin at 10:00:00.
        for (int i = 1; i <= 4; ++i)
            test::make_clip(dir / fmt::format("OCF/A001/A001C00{}.mov", i),
                            {.frames = 12, .timecode = fmt::format("10:00:0{}:00", i)});
        test::write_file(dir / "OCF/A001/camera_report.csv",
                         "Clip,Roll,Scene,Take\nC001,A001,7,1\nC002,A001,7,2\nC003,A001,8,1\nC004,A001,8,2\n");
        test::WavFixture wav;
        wav.bext = test::Bext{.time_reference = static_cast<std::uint64_t>((10 * 3600) * 48000)};
        wav.seconds = 8;
        test::write_wav(dir / "SOUND/T001.WAV", wav);
        // The default applies to clips without an entry of their own, here all four, which is why
        // one offset of 2 is expected throughout.
        test::write_file(dir / "sync_offsets.json", R"({"default": 2})");
        Json order = {
            {"project", "Film"},
            {"shoot_day", "DAY 05"},
            {"ocf_dir", "OCF"},
            {"audio_dir", "SOUND"},
            {"sync_fixes", "sync_offsets.json"},
            {"outputs",
             Json::array({{{"label", "editorial"}, {"format", "mov"}, {"codec", "H264"}, {"target_dir", "deliver"}},
                          {{"label", "vfx"}, {"format", "mov"}, {"codec", "H264"}, {"target_dir", "deliver"}}})}};
        test::write_file(dir / "orden.json", base::dump_json(order));
        const fs::path started = dir / "ffmpeg.pid";
        const fs::path hang = test::write_file(
            dir / "hang.sh", fmt::format("#!/bin/sh\nfor last; do :; done\ncase \"$last\" in\n  */{}) echo $$ > {}.tmp "
                                         "&& mv {}.tmp {} && exec sleep 600 ;;\nesac\nexec {} \"$@\"\n",
                                         row.killed_at, started.string(), started.string(), started.string(),
                                         base::find_program("ffmpeg")->string()));
        fs::permissions(hang, fs::perms::owner_all);
        fs::create_directories(dir / "LUT");
        const auto standin = [&](const Json& extra) {
            Json config = {{"log", (dir / "calls.jsonl").string()}, {"lut_root", (dir / "LUT").string()}};
            for (const auto& [key, value] : extra.items()) config[key] = value;
            test::write_file(dir / "standin.json", base::dump_json(config));
        };
        const base::ProcessOptions options{
            .timeout = std::chrono::minutes(5),
            .env = {{"QZ_RESOLVE_STANDIN", (dir / "standin.json").string()},
                    {"RESOLVE_SCRIPT_API", (test::binary_dir() / "resolve/Developer/Scripting").string()},
                    {"QZ_RESOLVE_LUT_ROOTS", (dir / "LUT").string()}}};

        standin({{"ffmpeg", hang.string()}});
        base::BackgroundProcess job({QZ_RESOLVE_JOB, (dir / "orden.json").string()}, options, dir / "job.log");
        // Up to five minutes, longer than in the previous test, because real renders must finish
        // before the chosen one hangs.
        for (int i = 0; i < 30000 && !fs::exists(started) && job.running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(started)) << base::read_file(dir / "job.log");
        ASSERT_TRUE(job.send_signal(SIGKILL));
        EXPECT_EQ(job.wait(std::chrono::seconds(60)), -1);
        ::kill(-std::stoi(base::read_file(started)), SIGKILL);
        // The killed job did not reach its manifest, so what it had finished has to be known from
        // render_meta.json.
        ASSERT_FALSE(fs::exists(dir / "manifest.json"));
        const Json meta = base::read_json_file(dir / "render_meta.json");
        // Clip 2 of editorial is finished before the kill in both rows, which makes it a valid
        // probe for either; its scene 7 comes from the camera report.
        EXPECT_EQ(meta["editorial"]["A001C002"]["scene"], "7") << meta.dump();
        EXPECT_EQ(meta["editorial"]["A001C002"]["sync"]["offset"], 2) << meta.dump();

        order["resume"] = true;
        test::write_file(dir / "orden.json", base::dump_json(order));
        // An empty extra drops the hanging script, so the resumed renders can complete.
        standin(Json::object());
        fs::remove(dir / "calls.jsonl");
        const auto resumed = base::run_process({QZ_RESOLVE_JOB, (dir / "orden.json").string()}, options);
        ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
        const auto calls = base::split_lines(base::read_file(dir / "calls.jsonl"));
        // The log has one call per line, so counting lines counts calls. The expected value is
        // cast because count_if returns a signed type.
        EXPECT_EQ(
            std::count_if(calls.begin(), calls.end(),
                          [](const std::string& line) { return line.find("\"AddRenderJob\"") != std::string::npos; }),
            static_cast<std::ptrdiff_t>(row.renders_on_resume));
        const Json m = base::read_json_file(dir / "manifest.json");
        EXPECT_EQ(m["errors"], Json::array());
        // Clips that were not rendered again must keep their offset too, so all four are checked
        // after the resume.
        for (const char* clip : {"A001C001", "A001C002", "A001C003", "A001C004"})
            EXPECT_EQ(base::read_json_file(dir / "sync_applied.json")[clip]["offset"], 2) << clip;
    }
}

}  // namespace
}  // namespace qz::node
