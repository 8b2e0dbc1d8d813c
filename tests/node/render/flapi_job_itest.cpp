// The FLAPI engine on the FLAPI stand-in's module (PYTHONPATH=<build>/flapi), in this process
// with a 20 ms poll, on a day of two tiny clips rendered with the real ffmpeg; and the program
// qz-flapi-job over real pipes.

#include "qz_dailies_node/render/flapi_job.hpp"

#include "base/json.hpp"
#include "base/process.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using namespace qz::node;
using namespace qz::render_job;
using qz::base::Json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

fs::path standin_dir() {
    return qz::test::binary_dir() / "flapi";
}

// A complete day in its own temporary folder: two clips, a presets file and an order. Tests edit
// order_json first and then call run() or write_order(), which write it out as it stands at that
// moment.
struct FlapiDay {
    qz::test::TempDir tmp;
    qz::test::CapturedLog out, err;
    Json order_json;

    FlapiDay() {
        // Python reads the variable once, when the first test starts it.
        setenv("PYTHONPATH", standin_dir().c_str(), 1);
        // Both clips have 24 frames and start one minute apart in timecode, so totals come to 48
        // and the manifest can tell them apart by start_tc.
        qz::test::make_clip(tmp / "OCF/A001/A001C001.mov", {.frames = 24, .timecode = "10:00:00:00"});
        qz::test::make_clip(tmp / "OCF/A001/A001C002.mov", {.frames = 24, .timecode = "10:01:00:00"});
        // The trailing 7 is not a deliverable object. It must be passed over without an error, so
        // render_setup still counts 1.
        qz::test::write_file(tmp / "presets.json",
                             R"({"deliverables": [{"Name": "EDIT", "Container": "mov", "Codec": "ProRes"}, 7]})");
        // The paths are absolute except render_presets_json, which is relative to the folder of
        // the order, where presets.json was written.
        order_json = {
            {"project", "Película"},
            {"shoot_day", "DAY 01"},
            {"ocf_dir", (tmp / "OCF").string()},
            {"look_mode", "none"},
            {"outputs",
             Json::array(
                 {{{"label", "editorial"}, {"preset", "EDIT"}, {"target_dir", (tmp / "out/EDITORIAL").string()}}})},
            {"manifest_path", (tmp / "out/manifest.json").string()},
            {"flapi", {{"render_presets_json", "presets.json"}}}};
    }

    fs::path write_order() const { return qz::test::write_file(tmp / "orden.json", qz::base::dump_json(order_json)); }

    // Runs the engine in this process along the same path as a real order: write the file, load
    // it, validate it and render. Returns the manifest data.
    Json run() {
        order::DailyOrder order = order::DailyOrder::load(write_order());
        const auto problems = order.validate();
        // The streamed message is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(problems.empty()) << problems.front();
        // The short poll keeps the wait for each render small, and order_dir is what relative
        // paths in the order are resolved against.
        flapi_job::Options options{.render_poll = std::chrono::milliseconds(20), .order_dir = tmp.path()};
        return flapi_job::run(order, {out.sink(), err.sink()}, options).data;
    }
};

// Counts frames by decoding the stream, not by trusting the header. A failed ffprobe gives -1,
// which no expected count equals, so the caller's check reports it.
std::int64_t frames_of(const fs::path& file) {
    const auto r = qz::base::run_process({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file.string()},
                                         {.timeout = std::chrono::seconds(30)});
    return r.exit_code == 0 ? std::stoll(r.out) : -1;
}

// The first pixel of the first frame as RGB.
std::vector<int> first_pixel(const fs::path& file) {
    const auto r = qz::base::run_process(
        {"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
        {.timeout = std::chrono::seconds(30)});
    // Empty when ffmpeg produced no full pixel; callers must check the size before indexing.
    if (r.out.size() < 3) return {};
    // Plain char may be signed, in which case a full 255 would read as -1 without the cast.
    return {static_cast<unsigned char>(r.out[0]), static_cast<unsigned char>(r.out[1]),
            static_cast<unsigned char>(r.out[2])};
}

TEST(FlapiEngine, RendersEachDeliverablePerShotWithItsLookAndMetadata) {
    // A missing tool fails the test instead of skipping it, so the rendering checks cannot drop
    // out unnoticed.
    if (!qz::test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    FlapiDay day;
    // A LUT sending every colour to red; a CDL for the first clip.
    std::string cube = "LUT_3D_SIZE 2\n";
    // A 3D LUT of size 2 needs 2 * 2 * 2 = 8 entries, and each one is pure red.
    for (int i = 0; i < 8; ++i) cube += "1 0 0\n";
    qz::test::write_file(day.tmp / "look/red.cube", cube);
    qz::test::write_file(day.tmp / "cdl/A001C001.cdl",
                         R"(<ColorDecisionList><ColorDecision><ColorCorrection id="A001C001"><SOPNode>)"
                         R"(<Slope>1.2 1 1</Slope><Offset>0 0 0</Offset><Power>1 1 1</Power></SOPNode>)"
                         R"(<SatNode><Saturation>1</Saturation></SatNode></ColorCorrection></ColorDecision>)"
                         R"(</ColorDecisionList>)");
    day.order_json["look_mode"] = "dit_cdl";
    day.order_json["lut"] = (day.tmp / "look/red.cube").string();
    day.order_json["cdl_dir"] = (day.tmp / "cdl").string();
    const Json m = day.run();

    EXPECT_EQ(m["errors"], Json::array()) << m.dump(2);
    std::vector<std::string> phases;
    for (const auto& [k, v] : m["phases"].items()) phases.push_back(k);
    // The order matters too: the phases must appear in the manifest in the order in which they
    // ran.
    EXPECT_THAT(phases, ElementsAre("flapid", "scene", "import_ocf", "color_metadata", "render_setup", "render"));
    EXPECT_EQ(m["phases"]["import_ocf"]["clips"], 2);
    EXPECT_EQ(m["phases"]["import_ocf"]["frames"], 48);
    // Only A001C001 has a CDL file, while the LUT of the order applies to both clips.
    EXPECT_EQ(m["phases"]["color_metadata"]["clips_with_cdl"], 1);
    EXPECT_EQ(m["phases"]["color_metadata"]["clips_with_lut"], 2);
    EXPECT_EQ(m["phases"]["render_setup"]["deliverables"], 1);
    EXPECT_EQ(m["clips"]["A001C002"], (Json{{"frames", 24}, {"start_tc", "10:01:00:00"}, {"tape", "A001C002"}}));
    // Fatal, because the lines below index the first render.
    ASSERT_EQ(m["renders"].size(), 1u);
    EXPECT_EQ(m["renders"][0]["deliverables"], Json::array({"editorial"}));
    EXPECT_EQ(m["renders"][0]["failed_frames"], 0);
    EXPECT_TRUE(m["renders"][0]["render_fps_per_deliverable"].is_number());
    EXPECT_TRUE(day.out.contains("  OPSTATUS_DONE 100% Complete"));

    for (const std::string clip : {"A001C001", "A001C002"}) {
        const fs::path file = day.tmp / "out/EDITORIAL" / (clip + ".mov");
        EXPECT_EQ(frames_of(file), 24) << clip;
        const auto px = first_pixel(file);
        ASSERT_EQ(px.size(), 3u);
        // Pure red would be 255, 0, 0; the margins leave room for the losses of the codec and the
        // colour conversion. The source picture is not red, so this shows that the LUT reached the
        // rendered file.
        EXPECT_GT(px[0], 200) << clip;
        EXPECT_LT(px[1], 50) << clip;
        EXPECT_LT(px[2], 50) << clip;
    }
}

TEST(FlapiEngine, Faults) {
    if (!qz::test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    // One fault with what must survive it. `clips` is the number of clips left in the manifest,
    // and `rendered` says whether the render phase was reached, even if it then failed.
    struct Case {
        const char* variable;
        const char* value;
        std::string error;
        std::size_t clips;
        bool rendered;
    } cases[] = {
        {"QZ_FLAPI_LAUNCH_ERROR", "licencia ocupada", "no se pudo lanzar flapid: licencia ocupada", 0, false},
        {"QZ_FLAPI_REFUSE", "A001C002.mov", "A001C002.mov: unsupported media: ", 1, true},
        {"QZ_FLAPI_RENDER_ERROR", "disco lleno", "render: disco lleno", 2, true},
    };
    for (const auto& c : cases) {
        FlapiDay day;
        setenv(c.variable, c.value, 1);
        const Json m = day.run();
        // Removed before the assertions, because a fatal one returns from the test and would leave
        // the fault switched on for later tests.
        unsetenv(c.variable);
        ASSERT_EQ(m["errors"].size(), 1u) << c.variable << m.dump(2);
        EXPECT_THAT(m["errors"][0].get<std::string>(), HasSubstr(c.error)) << c.variable;
        EXPECT_EQ(m["clips"].size(), c.clips) << c.variable;
        EXPECT_EQ(m["phases"].contains("render"), c.rendered) << c.variable;
        EXPECT_EQ(m["renders"].size(), c.rendered ? 1u : 0u) << c.variable;
    }
}

TEST(FlapiEngine, OutputsWithoutDeliverableAndSound) {
    if (!qz::test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    FlapiDay day;
    qz::test::make_clip(day.tmp / "SOUND/dummy.mov", {.frames = 2});
    // Zero bytes form no valid WAV, which is enough here: the run is expected to report that sound
    // sync is not available, not to use the sound.
    qz::test::write_file(day.tmp / "SOUND/T001.WAV", std::string(64, '\0'));
    // No deliverable in presets.json has this name, so the only output is left with nothing to
    // render.
    day.order_json["outputs"][0]["preset"] = "NOPE";
    day.order_json["outputs"][0]["label"] = "review";
    day.order_json["audio_dir"] = (day.tmp / "SOUND").string();
    const Json m = day.run();
    // The message carries the label of the output, not the preset that was looked up. Contains is
    // used because two errors are expected and their order is not part of the check.
    EXPECT_THAT(m["errors"], Contains("sin deliverable en render_presets_json para 'review'"));
    EXPECT_THAT(m["errors"], Contains("audio_sync: no implementado en el motor FLAPI todavía"));
    // With nothing to render the render phase is absent altogether, while render_setup is still
    // recorded with a count of 0.
    EXPECT_FALSE(m["phases"].contains("render"));
    EXPECT_EQ(m["phases"]["render_setup"]["deliverables"], 0);
    EXPECT_EQ(m["renders"], Json::array());
}

TEST(FlapiProgram, RunsOnTheStandInAndReportsItsErrors) {
    if (!qz::test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    FlapiDay day;
    const fs::path order = day.write_order();
    const std::string program = (qz::test::binary_dir() / "qz-flapi-job").string();
    // Passed to the child, which starts its own Python and so is not tied to the interpreter
    // already running in this process.
    const auto env = std::map<std::string, std::string>{{"PYTHONPATH", standin_dir().string()}};

    auto r = qz::base::run_process({program, order.string()}, {.timeout = std::chrono::seconds(120), .env = env});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Manifest: " + (day.tmp / "out/manifest.json").string()));
    EXPECT_EQ(frames_of(day.tmp / "out/EDITORIAL/A001C001.mov"), 24);

    r = qz::base::run_process({program, "--dry-run", order.string()},
                              {.timeout = std::chrono::seconds(60), .env = env});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Orden válida."));

    // The search path names a folder that does not exist, so the import fails and the program must
    // explain how to get FLAPI, with Python's own reason at the end.
    r = qz::base::run_process({program, order.string()}, {.timeout = std::chrono::seconds(60),
                                                          .env = {{"PYTHONPATH", (day.tmp / "none").string()}}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("No se puede cargar FLAPI: instálalo desde la instalación de Daylight o Baselight 7 "
                                 "(o posterior). (No module named 'flapi')"));

    r = qz::base::run_process({program}, {.timeout = std::chrono::seconds(60)});
    // A wrong command line exits with 2, apart from the 1 used when a run or an order fails.
    EXPECT_EQ(r.exit_code, 2);

    // This order has no outputs or manifest path and names a missing folder; the problems found
    // are printed as lines starting with "- ".
    qz::test::write_file(day.tmp / "bad.json", R"({"project": "P", "shoot_day": "D", "ocf_dir": "/none"})");
    r = qz::base::run_process({program, (day.tmp / "bad.json").string()}, {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("- "));
}

}  // namespace
