// The render job's timeline, colour and render phases and its entries on the Resolve stand-in's
// engine, in this process, with real ffmpeg renders of small clips.

#include "qz_dailies_node/render/resolve_job.hpp"
#include "qz_dailies_node/render/resolve_render_phase.hpp"

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "base/utf8.hpp"
#include "standins/resolve/config.hpp"
#include "standins/resolve/engine.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/exfat.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace qz::render_job::resolve_job {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const char* const CUBE = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

// An output of the order at 480×270, delivered under deliver/.
Json small_output(const std::string& label, const std::string& format, const std::string& codec) {
    return Json{{"label", label}, {"format", format}, {"codec", codec},
                {"width", 480},   {"height", 270},    {"target_dir", "deliver"}};
}

//! A day of a MOV and an MXF clip of one scene and take, a CDL, a LUT, an editorial output by
//! clip name and a silent review output by scene and take, written as orden.json.
struct RenderDay {
    test::TempDir dir;
    Json order_json;
    Json config = Json::object();
    test::CapturedLog out, err;
    std::shared_ptr<standin::resolve::Engine> engine;
    Options options;

    RenderDay() {
        const fs::path card = dir / "OCF/A001";
        test::make_clip(card / "A001C001.mov", {.frames = 24, .timecode = "10:00:00:00"});
        test::make_clip(card / "A001C002.mxf", {.frames = 48, .timecode = "10:01:00:00", .codec = "mpeg2video"});
        test::write_file(dir / "dit.csv", "Name,Scene,Take,Camera\nA001C001,12,1,ALEXA\nA001C002,12,1,ALEXA\n");
        test::write_file(dir / "CDL/A001C001.cdl",
                         R"(<ColorDecisionList><ColorDecision><ColorCorrection id="A001C001"><SOPNode>)"
                         R"(<Slope>1.2 1 1</Slope><Offset>0 0 0</Offset><Power>1 1 1</Power></SOPNode>)"
                         R"(<SatNode><Saturation>1</Saturation></SatNode></ColorCorrection></ColorDecision>)"
                         R"(</ColorDecisionList>)");
        test::write_file(dir / "look.cube", CUBE);
        fs::create_directories(dir / "LUT");
        order_json = {
            {"project", "Film"},
            {"shoot_day", "DAY 03"},
            {"ocf_dir", "OCF"},
            {"metadata_csv", "dit.csv"},
            {"cdl_dir", "CDL"},
            {"lut", "look.cube"},
            {"mask_ratio", 1.85},
            {"manifest_path", "out/manifest.json"},
            {"outputs",
             Json::array({{{"label", "editorial"}, {"format", "mov"}, {"codec", "H264"}, {"target_dir", "deliver"}},
                          {{"label", "review"},
                           {"format", "mp4"},
                           {"codec", "H264"},
                           {"audio", "none"},
                           {"naming", "scene_take"},
                           {"target_dir", "deliver"}}})}};
        options.render_poll = std::chrono::milliseconds(20);
        options.lut_roots = {dir / "LUT"};
    }
    fs::path order_path() const { return dir / "orden.json"; }
    fs::path editorial() const { return dir / "deliver/Film/DAY 03/EDITORIAL/CAM A/A001"; }
    fs::path review() const { return dir / "deliver/Film/DAY 03/REVIEW/CAM A/A001"; }
    Json manifest() const { return base::read_json_file(dir / "out/manifest.json"); }

    int execute() {
        test::write_file(order_path(), base::dump_json(order_json));
        Json c = config;
        c["lut_root"] = (dir / "LUT").string();
        engine = standin::resolve::Engine::create(standin::resolve::parse_config(c, dir.path()));
        return resolve_job::execute(order_path(), engine, false, {out.sink(), err.sink()}, base::system_clock(),
                                    options);
    }
    std::size_t calls(const std::string& name) const { return engine->calls_of(name).size(); }
};

std::vector<std::string> lines_of(const fs::path& file) {
    return base::split_lines(base::read_file(file));
}

TEST(ResolveJobRenders, DayRenderedThenResumedWithoutRenders) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    RenderDay day;
    ASSERT_EQ(day.execute(), 0) << base::dump_json(day.manifest()["errors"]);
    const Json m = day.manifest();
    std::vector<std::string> phases;
    for (const auto& [name, entry] : m["phases"].items()) phases.push_back(name);
    EXPECT_THAT(phases, ElementsAre("project", "import_ocf", "metadata", "scene_take", "timeline", "color",
                                    "render:editorial", "render:review", "export_metadata"));
    EXPECT_EQ(m["mask"]["wanted"].dump(), R"({"Top":21,"Bottom":1059,"Left":0,"Right":1920})");
    EXPECT_EQ(m["mask"]["ok"], true);
    EXPECT_EQ(m["phases"]["color"]["clips_with_cdl"], 1);
    EXPECT_EQ(m["phases"]["color"]["clips_with_lut"], 2);
    EXPECT_EQ(m["clips"]["A001C002"]["lut"], "QZ/look.cube");
    EXPECT_EQ(base::read_file(day.dir / "LUT/QZ/look.cube"), CUBE);

    // Real frame counts: MOV by nb_frames, the MXF source by its duration.
    EXPECT_EQ(rendered_frames(day.editorial() / "A001C001.mov"), 24);
    EXPECT_EQ(rendered_frames(day.editorial() / "A001C002.mov"), 48);
    EXPECT_EQ(rendered_frames(day.dir / "OCF/A001/A001C002.mxf"), 48);
    EXPECT_TRUE(output_complete(day.editorial() / "A001C002.mov", 48));
    EXPECT_FALSE(output_complete(day.editorial() / "A001C002.mov", 47));
    EXPECT_FALSE(output_complete(day.editorial() / "A001C002.mov", 49));
    // The longer take keeps the executive name, the shorter one adds its clip name.
    EXPECT_TRUE(fs::exists(day.review() / "ESC12_T01_A.mp4"));
    EXPECT_TRUE(fs::exists(day.review() / "ESC12_T01_A_A001C001.mp4"));
    EXPECT_EQ(m["rendered_files"].size(), 4u);

    const Json& editorial = m["renders"][0];
    EXPECT_EQ(editorial["label"], "editorial");
    EXPECT_EQ(editorial["jobs"], 2);
    EXPECT_EQ(editorial["failed"], Json::array());
    EXPECT_EQ(editorial["source_timecode_aligned"], 2);
    const fs::path ale = day.dir / "deliver/Film/DAY 03/EDITORIAL/Film_DAY03.ale";
    EXPECT_EQ(editorial["ale"], ale.string());
    const auto ale_lines = lines_of(ale);
    EXPECT_THAT(ale_lines,
                Contains(HasSubstr("A001C002\tA001C002\t10:01:00:00\t10:01:02:00\t00:00:02:00\t24\t12\t01")));
    EXPECT_EQ(m["phases"]["export_metadata"]["ok"], true);
    const std::string csv = base::read_file(day.dir / "out/Film_DAY 03_metadata.csv");
    EXPECT_TRUE(base::is_valid_utf8(csv));
    EXPECT_FALSE(csv.starts_with("\xEF\xBB\xBF"));
    const Json meta = base::read_json_file(day.dir / "out/render_meta.json");
    EXPECT_EQ(meta["review"]["A001C001"]["file"], "ESC12_T01_A_A001C001");

    // Resumed: every render measured complete, none queued.
    day.order_json["resume"] = true;
    ASSERT_EQ(day.execute(), 0);
    EXPECT_EQ(day.calls("AddRenderJob"), 0u);
    const Json again = day.manifest();
    EXPECT_EQ(again["renders"][0]["reused"], 2);
    EXPECT_EQ(again["renders"][1]["reused"], 2);
    EXPECT_FALSE(again.contains("rendered_files"));
}

TEST(ResolveJobRenders, ResumeDecisions) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    struct Row {
        const char* name;
        std::function<void(RenderDay&)> setup;
        std::function<void(RenderDay&, const Json&)> check;
    };
    const std::vector<Row> rows = {
        {"an installed LUT of the same size but other bytes is replaced",
         [](RenderDay& d) {
             std::string other = CUBE;
             other[other.size() - 2] = '0';
             test::write_file(d.dir / "LUT/QZ/look.cube", other);
         },
         [](RenderDay& d, const Json&) { EXPECT_EQ(base::read_file(d.dir / "LUT/QZ/look.cube"), CUBE); }},
        {"refused render settings queue nothing and keep the earlier file",
         [](RenderDay& d) {
             d.order_json["resume"] = true;
             d.order_json["outputs"].erase(1);
             d.config = {{"faults", Json::array({{{"call", "SetRenderSettings"}}})}};
             test::write_file(d.editorial() / "A001C001.mov", "earlier");
         },
         [](RenderDay& d, const Json& m) {
             EXPECT_EQ(d.calls("AddRenderJob"), 0u);
             EXPECT_EQ(base::read_file(d.editorial() / "A001C001.mov"), "earlier");
             EXPECT_EQ(m["renders"][0]["failed"][0].dump(), R"({"clip":"A001C001","JobStatus":"NotQueued"})");
             EXPECT_EQ(m["renders"][0]["ale"], nullptr);
             EXPECT_THAT(m["errors"][0].get<std::string>(), HasSubstr("SetRenderSettings({'SelectAllFrames': False"));
         }},
        {"a label that is not one folder name renders nothing",
         [](RenderDay& d) {
             d.order_json["outputs"][0]["label"] = "../x";
             d.order_json["outputs"].erase(1);
         },
         [](RenderDay& d, const Json& m) {
             EXPECT_EQ(d.calls("AddRenderJob"), 0u);
             EXPECT_FALSE(fs::exists(d.dir / "deliver/Film/X"));
             EXPECT_EQ(m["renders"], Json::array());
             EXPECT_THAT(m["errors"], ElementsAre(HasSubstr("etiqueta '../x'")));
         }},
        {"an earlier name outside the folder deletes nothing",
         [](RenderDay& d) {
             d.order_json["resume"] = true;
             d.order_json["outputs"].erase(1);
             test::write_file(d.dir / "out/render_meta.json",
                              R"({"editorial": {"A001C001": {"scene": "12", "take": "1", "file": "../../v"}}})");
             test::write_file(d.dir / "deliver/Film/DAY 03/EDITORIAL/v.mov", "victim");
         },
         [](RenderDay& d, const Json&) {
             EXPECT_EQ(base::read_file(d.dir / "deliver/Film/DAY 03/EDITORIAL/v.mov"), "victim");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RenderDay day;
        row.setup(day);
        day.execute();
        row.check(day, day.manifest());
    }
}

TEST(ResolveJobRenders, StalledRenderIsStoppedAndTheDayGoesOn) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    RenderDay day;
    const fs::path hang = test::write_file(day.dir / "hang.sh", "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(hang, fs::perms::owner_all);
    day.config = {{"ffmpeg", hang.string()}};
    day.order_json["outputs"].erase(1);
    day.options.render_stall = std::chrono::milliseconds(300);
    EXPECT_EQ(day.execute(), 1);
    const Json m = day.manifest();
    const Json& failed = m["renders"][0]["failed"];
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0]["Error"], "render detenido 0.005 min sin avance");
    EXPECT_TRUE(m["phases"].contains("export_metadata"));
}

// One clip's ffmpeg hangs, the other renders. The stall limit is far above what a small render
// takes on a loaded machine; only the hung clip waits for it.
TEST(ResolveJobRenders, OneStalledClipAmongGoodOnes) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    struct Row {
        const char* name;
        Json faults;
        std::function<void(RenderDay&, const Json&)> check;
    };
    const std::vector<Row> rows = {
        {"the stopped render ends and the next clip renders", Json::array(),
         [](RenderDay& d, const Json& m) {
             const Json& failed = m["renders"][0]["failed"];
             ASSERT_EQ(failed.size(), 1u) << failed.dump();
             EXPECT_EQ(failed[0]["clip"], "A001C001");
             EXPECT_THAT(failed[0]["Error"].get<std::string>(), HasSubstr("render detenido"));
             EXPECT_EQ(d.calls("AddRenderJob"), 2u);
             EXPECT_TRUE(output_complete(d.editorial() / "A001C002.mov", 48));
             EXPECT_EQ(m["rendered_files"], Json::array({(d.editorial() / "A001C002.mov").string()}));
             // No partial file is left of the stalled clip; the deliveries withdraw its copies.
             EXPECT_FALSE(fs::exists(d.editorial() / "A001C001.mov"));
             EXPECT_EQ(m["failed_files"], Json::array({(d.editorial() / "A001C001.mov").string()}));
         }},
        {"Resolve does not stop it: the output's other clips fail",
         Json::array({{{"call", "StopRendering"}, {"kind", "false"}, {"times", 1}}}),
         [](RenderDay& d, const Json& m) {
             const Json& failed = m["renders"][0]["failed"];
             ASSERT_EQ(failed.size(), 2u) << failed.dump();
             EXPECT_EQ(
                 failed[1].dump(),
                 R"({"clip":"A001C002","JobStatus":"NotQueued","Error":"Resolve no detuvo el render de A001C001"})");
             EXPECT_EQ(d.calls("AddRenderJob"), 1u);
             EXPECT_THAT(m["errors"], Contains(HasSubstr("Resolve no detuvo el render de A001C001")));
             EXPECT_EQ(m["failed_files"], Json::array({(d.editorial() / "A001C001.mov").string(),
                                                       (d.editorial() / "A001C002.mov").string()}));
             EXPECT_TRUE(m["phases"].contains("export_metadata"));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RenderDay day;
        const fs::path hang = test::write_file(day.dir / "hang.sh",
                                               "#!/bin/sh\nfor last; do :; done\ncase \"$last\" in\n"
                                               "  */EDITORIAL/*/A001C001.mov) exec sleep 600 ;;\nesac\nexec " +
                                                   base::find_program("ffmpeg")->string() + " \"$@\"\n");
        fs::permissions(hang, fs::perms::owner_all);
        day.config = {{"ffmpeg", hang.string()}, {"faults", row.faults}};
        day.order_json["outputs"].erase(1);
        day.options.render_stall = std::chrono::seconds(15);
        day.options.render_stop_wait = std::chrono::seconds(1);
        EXPECT_EQ(day.execute(), 1);
        row.check(day, day.manifest());
    }
}

// What Resolve calls "Complete" counts only once the file is measured whole: the stand-in's
// "short" renders end Complete with half the clip's frames.
TEST(ResolveJobRenders, ARenderCountsOnlyWhenItsFileIsWhole) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    struct Row {
        const char* name;
        int times;  // renders of A001C002 that come out short
        std::function<void(RenderDay&, const Json&)> check;
    };
    const std::vector<Row> rows = {
        {"short once: rendered again, whole", 1,
         [](RenderDay& d, const Json& m) {
             EXPECT_EQ(m["errors"], Json::array());
             EXPECT_EQ(d.calls("AddRenderJob"), 3u);
             EXPECT_EQ(rendered_frames(d.editorial() / "A001C002.mov"), 48);
             EXPECT_EQ(m["rendered_files"].size(), 2u);
             EXPECT_THAT(d.out.lines(),
                         Contains("  A001C002: el render quedó incompleto (24 de 48 cuadros); se renderiza otra vez"));
             EXPECT_THAT(d.out.lines(), Contains(HasSubstr("  ✓ render:editorial en ")));
         }},
        {"short twice: a failed clip, its file withdrawn", 2,
         [](RenderDay& d, const Json& m) {
             EXPECT_EQ(d.calls("AddRenderJob"), 3u);
             const Json& failed = m["renders"][0]["failed"];
             ASSERT_EQ(failed.size(), 1u) << failed.dump();
             EXPECT_EQ(failed[0]["clip"], "A001C002");
             EXPECT_EQ(failed[0]["JobStatus"], "Complete");
             EXPECT_EQ(failed[0]["Error"], "A001C002: el render quedó incompleto (24 de 48 cuadros)");
             EXPECT_THAT(m["errors"], ElementsAre(HasSubstr("render editorial: {'clip': 'A001C002'")));
             EXPECT_FALSE(fs::exists(d.editorial() / "A001C002.mov"));
             EXPECT_EQ(m["failed_files"], Json::array({(d.editorial() / "A001C002.mov").string()}));
             EXPECT_EQ(m["rendered_files"], Json::array({(d.editorial() / "A001C001.mov").string()}));
             EXPECT_EQ(m["phases"]["render:editorial"]["failed"], 1);
             // The stage is marked as failed, not as done; the clip keeps no record to be reused by.
             EXPECT_THAT(d.out.lines(), Contains(HasSubstr("  ✗ render:editorial en ")));
             EXPECT_THAT(d.out.lines(), Not(Contains(HasSubstr("  ✓ render:editorial"))));
             const Json meta = base::read_json_file(d.dir / "out/render_meta.json");
             EXPECT_FALSE(meta["editorial"].contains("A001C002"));
             EXPECT_TRUE(meta["editorial"].contains("A001C001"));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RenderDay day;
        day.order_json["outputs"].erase(1);
        day.config = {
            {"faults",
             Json::array({{{"call", "Render"}, {"object", "A001C002"}, {"kind", "short"}, {"times", row.times}}})}};
        EXPECT_EQ(day.execute(), row.times == 1 ? 0 : 1);
        row.check(day, day.manifest());
    }
}

//! A render as the dailies carry it: by default 72 frames of 480 × 270 from 10:00:20:00 with
//! sound, an editorial DNxHR LB MXF or a review H.264 MP4.
struct RenderFixture {
    int frames = 72;
    std::string size = "480x270";
    std::string timecode = "10:00:20:00";
    bool sound = true;
};

fs::path make_render(const fs::path& path, const RenderFixture& r = {}) {
    const bool mxf = path.extension() == ".mxf";
    std::vector<std::string> argv = {base::find_program("ffmpeg")->string(), "-nostdin", "-v", "error", "-y", "-f",
                                     "lavfi", "-i", fmt::format("testsrc2=s={}:r=24", r.size), "-f", "lavfi", "-i",
                                     "sine=r=48000",
                                     // Cut in the filters: MXF's muxer drops the last frame when
                                     // -frames:v cuts a file that has sound.
                                     "-vf", fmt::format("trim=end_frame={}", r.frames), "-af",
                                     fmt::format("atrim=end_sample={}", r.frames * 2000), "-timecode", r.timecode};
    if (!r.sound) argv.push_back("-an");
    const std::vector<std::string> codec =
        mxf ? std::vector<std::string>{"-c:v",    "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt",
                                       "yuv422p", "-c:a",  "pcm_s24le",  "-f",       "mxf"}
            : std::vector<std::string>{"-c:v",    "libx264", "-preset", "veryfast", "-pix_fmt",
                                       "yuv420p", "-c:a",    "aac",     "-f",       "mp4"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(path.string());
    const auto run = base::run_process(argv, {.timeout = std::chrono::seconds(120)});
    if (run.exit_code != 0) throw std::runtime_error("ffmpeg: " + run.err);
    return path;
}

// How a finished render is damaged or replaced after the fact: a cut or a run of zeroed bytes
// keeps the container's header, which still gives the clip's length; its sound cut to a second,
// dropped or with one packet of random bytes; and a whole file that is not the clip's daily
// (one frame short, another size, another clip's).
enum class Damage {
    None,
    Empty,
    Half,
    LastTenth,
    MiddleZeroed,
    HeaderZeroed,
    SoundCut,
    SoundDropped,
    SoundPacketRandomised,
    OneFrameShort,
    OtherSize,
    OtherClip
};

void damage(const fs::path& file, Damage how) {
    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    const auto overwrite = [&](std::int64_t from, const std::string& bytes) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(from);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    const auto zero = [&](std::int64_t from, std::int64_t count) {
        overwrite(from, std::string(static_cast<std::size_t>(count), '\0'));
    };
    const bool mxf = file.extension() == ".mxf";
    switch (how) {
        case Damage::None: break;
        case Damage::Empty: fs::resize_file(file, 0); break;
        case Damage::Half: fs::resize_file(file, static_cast<std::uintmax_t>(size / 2)); break;
        case Damage::LastTenth: fs::resize_file(file, static_cast<std::uintmax_t>(size * 9 / 10)); break;
        case Damage::MiddleZeroed: zero(size / 3, size / 3); break;
        case Damage::HeaderZeroed: zero(0, std::min<std::int64_t>(size, 4096)); break;
        case Damage::SoundCut:
            test::remux(file, {"-map", "0:v", "-c:v", "copy", "-map", "0:a", "-af", "atrim=end=1", "-c:a",
                               mxf ? "pcm_s24le" : "aac"});
            break;
        case Damage::SoundDropped: test::remux(file, {"-map", "0:v", "-c", "copy"}); break;
        case Damage::SoundPacketRandomised: {
            // The twentieth sound packet's bytes, where ffprobe finds them.
            const auto probe =
                base::run_process({base::find_program("ffprobe")->string(), "-v", "error", "-select_streams", "a:0",
                                   "-show_entries", "packet=pos,size", "-of", "json", file.string()});
            const Json packet = base::parse_json(probe.out)["packets"][20];
            std::string bytes(std::stoul(packet["size"].get<std::string>()), '\0');
            std::uint32_t x = 2463534242u;
            for (char& c : bytes) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                c = static_cast<char>(x);
            }
            overwrite(std::stoll(packet["pos"].get<std::string>()), bytes);
            break;
        }
        case Damage::OneFrameShort: make_render(file, {.frames = 71}); break;
        case Damage::OtherSize: make_render(file, {.size = "320x180"}); break;
        case Damage::OtherClip: make_render(file, {.timecode = "10:00:00:00"}); break;
    }
}

// A render is the daily when it is read to its end, every one of its frames and its sound
// decodes, and it is what the order asks: the clip's frames exactly, the output's size and
// codec, the clip's timecode, its sound as long as its picture. What its header says counts for
// nothing.
TEST(ResolveJobRenders, AWholeRenderIsReadAndDecodedToItsEnd) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    test::TempDir dir;
    const fs::path mxf = make_render(dir / "whole.mxf");
    const fs::path mp4 = make_render(dir / "whole.mp4");
    struct Row {
        const char* name;
        Damage how;
        bool whole;                  // the render the order asks for
        bool frames;                 // its 72 frames all read and decoded
        bool by_itself;              // whole as a file, its order unknown (a delivery's check)
        const char* said;            // what the measure says, in part
        const char* only = nullptr;  // the one container the row is for
    };
    const std::vector<Row> rows = {
        {"whole", Damage::None, true, true, true, ""},
        {"empty", Damage::Empty, false, false, false, "quedó incompleto (0 de 72 cuadros)"},
        {"cut in half", Damage::Half, false, false, false, ""},
        {"its last tenth cut", Damage::LastTenth, false, false, false, ""},
        {"its middle third zeroed", Damage::MiddleZeroed, false, false, false, ""},
        {"its header zeroed", Damage::HeaderZeroed, false, false, false, ""},
        // MXF carries its sound with each frame: a cut sound cuts the picture, as the cut rows do.
        {"its sound cut to a second", Damage::SoundCut, false, true, false,
         "tiene un sonido de 1.00 s y el clip dura 3.00 s", ".mp4"},
        {"its sound dropped", Damage::SoundDropped, false, true, true, "no tiene sonido"},
        // Random bytes in PCM are sound too; only a compressed sound can tell.
        {"a sound packet of random bytes", Damage::SoundPacketRandomised, false, false, false,
         "no se decodifica entero", ".mp4"},
        {"71 of its 72 frames", Damage::OneFrameShort, false, false, true, "quedó incompleto (71 de 72 cuadros)"},
        {"another size", Damage::OtherSize, false, true, true, "mide 320×180 y la salida pide 480×270"},
        {"another clip's file", Damage::OtherClip, false, true, true,
         "empieza en 10:00:00:00 y el clip en 10:00:20:00"},
    };
    const MediaTools tools = find_media_tools();
    for (const fs::path& source : {mxf, mp4}) {
        const RenderExpectation expected{.frames = 72,
                                         .rate = 24,
                                         .width = 480,
                                         .height = 270,
                                         .codec = codec_family(source == mxf ? "DNxHRLB" : "H264"),
                                         .timecode = "10:00:20:00",
                                         .sound = true};
        for (const Row& row : rows) {
            if (row.only && source.extension() != row.only) continue;
            SCOPED_TRACE(source.extension().string() + ": " + row.name);
            const fs::path file = dir / ("damaged" + source.extension().string());
            fs::copy_file(source, file, fs::copy_options::overwrite_existing);
            damage(file, row.how);
            const RenderMeasure measure = measure_render(file, expected, tools);
            const RenderReading reading = read_render(file, tools, 72);
            EXPECT_EQ(measure.complete, row.whole)
                << "packets " << reading.packets.value_or(-1) << ", decoded " << reading.decoded.value_or(-1)
                << ", declared " << reading.declared.value_or(-1) << ", error " << reading.error.value_or("none")
                << ", problem " << measure.problem.value_or("none");
            EXPECT_THAT(measure.problem.value_or(""), HasSubstr(row.said));
            EXPECT_EQ(holds_frames(reading, 72), row.frames);
            const auto why = not_whole(file, tools);
            EXPECT_EQ(why.has_value(), !row.by_itself) << why.value_or("");
            if (row.how == Damage::Half) {
                // The header still says 72 frames; the file holds about half of them.
                EXPECT_EQ(rendered_frames(file).value_or(0) == 72, source == mxf);
                if (measure.frames) {
                    EXPECT_LT(*measure.frames, 60);
                }
            }
        }
    }
    // Without ffmpeg nothing can be decoded: never whole.
    EXPECT_FALSE(output_complete(mxf, 72, {.ffprobe = tools.ffprobe, .ffmpeg = {}}));
    EXPECT_TRUE(not_whole(mxf, {.ffprobe = tools.ffprobe, .ffmpeg = {}}).has_value());
    // One frame is one frame too many or too few: only the exact count is the clip.
    EXPECT_TRUE(output_complete(mxf, 72));
    EXPECT_FALSE(output_complete(mxf, 71));
    EXPECT_FALSE(output_complete(mxf, 73));
}

// A render goes as it stands while it is the file measured: the stamp recorded at the measure,
// on a volume whose stamps vouch for the bytes. Anything else is read to its end again first:
// on exFAT even an unchanged stamp stands for nothing.
TEST(ResolveJobRenders, ARenderIsSentAsMeasuredOnlyWhileItsStampVouchesForIt) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    test::TempDir dir;
    test::ExfatVolume exfat;
    const fs::path whole = make_render(dir / "whole.mp4");
    const RenderExpectation expected{.frames = 72,
                                     .rate = 24,
                                     .width = 480,
                                     .height = 270,
                                     .codec = "h264",
                                     .timecode = "10:00:20:00",
                                     .sound = true};
    const MediaTools tools = find_media_tools();
    // Without ffmpeg a file cannot be read to its end: a check that reads it fails.
    const MediaTools no_decoder{.ffprobe = tools.ffprobe, .ffmpeg = {}};
    struct Row {
        const char* name;
        bool on_exfat;
        bool recorded;
        std::function<void(const fs::path&)> after_measure;
        const MediaTools* tools;
        const char* problem;  // nullptr: it may go
    };
    const auto same = [](const fs::path&) {};
    const std::vector<Row> rows = {
        {"unchanged: its stamp is enough", false, true, same, &no_decoder, nullptr},
        {"unchanged on exFAT: read again", true, true, same, &no_decoder,
         "el render cambió después de medirse y ahora no se decodifica entero (no hay ffmpeg"},
        {"unchanged on exFAT, read again whole", true, true, same, &tools, nullptr},
        {"cut after its measure", false, true, [](const fs::path& f) { damage(f, Damage::Half); }, &tools,
         "el render cambió después de medirse y ahora "},
        {"another clip's file in its place", false, true, [](const fs::path& f) { damage(f, Damage::OtherClip); },
         &tools, "el render cambió después de medirse y ahora empieza en 10:00:00:00 y el clip en 10:00:20:00"},
        {"never measured, whole", false, false, same, &tools, nullptr},
        {"never measured, cut", false, false, [](const fs::path& f) { damage(f, Damage::LastTenth); }, &tools,
         "el render no se decodifica entero ("},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = (row.on_exfat ? exfat.root() : dir.path()) / "A001C001.mp4";
        fs::copy_file(whole, file, fs::copy_options::overwrite_existing);
        const FileMeasure measured = measure_file(file, expected, tools);
        ASSERT_EQ(measured.problem, std::nullopt);
        ASSERT_TRUE(measured.stamp);
        const MeasuredRender record{.stamp = measured.stamp, .expected = expected};
        row.after_measure(file);
        const SendCheck check = check_for_sending(file, row.recorded ? &record : nullptr, *row.tools);
        if (row.problem) {
            EXPECT_THAT(check.problem.value_or(""), HasSubstr(row.problem));
        } else {
            EXPECT_EQ(check.problem, std::nullopt);
            EXPECT_EQ(check.stamp, base::stamp_of(file));
        }
    }
    // The record the manifest keeps reads back as it was written.
    const Json manifest = {
        {std::string(MEASURED_KEY),
         {{whole.string(), {{"stamp", base::stamp_json(*base::stamp_of(whole))}, {"expected", expected.to_json()}}},
          {"broken", 3}}}};
    const auto read = measured_renders(manifest);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read.at(whole.string()).stamp, base::stamp_of(whole));
    EXPECT_EQ(read.at(whole.string()).expected->to_json(), expected.to_json());
}

//! An ffmpeg for the stand-in that damages the first render of A001C002 once it has ended, as
//! a disk fault or a copy cut short would: `action` runs on "$out" of "$size" bytes.
fs::path damaging_ffmpeg(const fs::path& dir, const std::string& action) {
    const fs::path script = test::write_file(
        dir / "damaging_ffmpeg.sh",
        "#!/bin/sh\nfor last; do :; done\nout=${last#file:}\n" + base::find_program("ffmpeg")->string() +
            " \"$@\" || exit $?\ncase \"$out\" in */A001C002.*) ;; *) exit 0 ;; esac\n[ -e \"" +
            (dir / "damaged").string() + "\" ] && exit 0\n: > \"" + (dir / "damaged").string() +
            "\"\nsize=$(stat -c %s \"$out\")\n" + action + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

const char* const CUT_HALF = "truncate -s $((size / 2)) \"$out\"";
const char* const CUT_TENTH = "truncate -s $((size * 9 / 10)) \"$out\"";
const char* const ZERO_MIDDLE =
    "head -c $((size / 3)) /dev/zero | dd of=\"$out\" bs=65536 seek=$((size / 3)) oflag=seek_bytes "
    "conv=notrunc status=none";

// A render Resolve calls complete that was cut or zeroed once it ended is rendered again; the
// header it keeps is not believed.
TEST(ResolveJobRenders, ARenderCutOrZeroedAfterItEndedIsRenderedAgain) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    struct Row {
        const char* name;
        const char* format;
        const char* codec;
        const char* action;
    };
    const std::vector<Row> rows = {
        {"MXF cut in half", "mxf_op1a", "DNxHRLB", CUT_HALF},
        {"MXF with its last tenth cut", "mxf_op1a", "DNxHRLB", CUT_TENTH},
        {"MXF with its middle third zeroed", "mxf_op1a", "DNxHRLB", ZERO_MIDDLE},
        {"MP4 cut in half", "mp4", "H264", CUT_HALF},
        {"MP4 with its last tenth cut", "mp4", "H264", CUT_TENTH},
        {"MP4 with its middle third zeroed", "mp4", "H264", ZERO_MIDDLE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RenderDay day;
        day.order_json.erase("mask_ratio");
        day.order_json["outputs"] = Json::array({small_output("editorial", row.format, row.codec)});
        day.config = {{"ffmpeg", damaging_ffmpeg(day.dir.path(), row.action).string()}};
        EXPECT_EQ(day.execute(), 0) << base::dump_json(day.manifest()["errors"]);
        const Json m = day.manifest();
        EXPECT_EQ(m["errors"], Json::array());
        EXPECT_EQ(day.calls("AddRenderJob"), 3u);
        const fs::path file = day.editorial() / ("A001C002" + output_ext(row.format));
        EXPECT_TRUE(output_complete(file, 48));
        EXPECT_THAT(day.out.lines(), Contains(::testing::AllOf(HasSubstr("  A001C002: el render "),
                                                               HasSubstr("; se renderiza otra vez"))));
    }
}

// A resume measures every render it would keep: a daily cut since the day was done is rendered
// again, the whole ones are kept and named as kept.
TEST(ResolveJobRenders, AResumeRendersAgainADailyCutSinceTheDayWasDone) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    RenderDay day;
    day.order_json.erase("mask_ratio");
    day.order_json["outputs"] = Json::array({small_output("editorial", "mxf_op1a", "DNxHRLB")});
    ASSERT_EQ(day.execute(), 0) << base::dump_json(day.manifest()["errors"]);
    const fs::path cut = day.editorial() / "A001C002.mxf";
    const auto whole_size = fs::file_size(cut);
    fs::resize_file(cut, whole_size / 2);
    day.order_json["resume"] = true;
    ASSERT_EQ(day.execute(), 0) << base::dump_json(day.manifest()["errors"]);
    const Json m = day.manifest();
    EXPECT_EQ(day.calls("AddRenderJob"), 1u);
    EXPECT_EQ(m["renders"][0]["reused"], 1);
    EXPECT_EQ(m["rendered_files"], Json::array({cut.string()}));
    EXPECT_EQ(m["reused_files"], Json::array({(day.editorial() / "A001C001.mxf").string()}));
    EXPECT_EQ(fs::file_size(cut), whole_size);
    EXPECT_TRUE(output_complete(cut, 48));
}

// A resume measures every render it would keep against what the order asks of it: a done day
// whose four dailies were changed on disk, each still a whole file, renders all four again.
TEST(ResolveJobRenders, AResumeRendersAgainEveryDailyThatIsNoLongerItsClip) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    RenderDay day;
    // Two clips of one length with camera sound, a second apart on the card's timecode.
    const fs::path card = day.dir / "OCF/A001";
    test::make_clip(card / "A001C001.mov", {.frames = 24, .timecode = "10:00:00:00", .audio_channels = 2});
    fs::remove(card / "A001C002.mxf");
    test::make_clip(card / "A001C002.mov", {.frames = 24, .timecode = "10:01:00:00", .audio_channels = 2});
    day.order_json.erase("mask_ratio");
    day.order_json["outputs"] =
        Json::array({small_output("editorial", "mxf_op1a", "DNxHRLB"), small_output("review", "mp4", "H264")});
    ASSERT_EQ(day.execute(), 0) << base::dump_json(day.manifest()["errors"]);
    const fs::path review = day.dir / "deliver/Film/DAY 03/REVIEW/CAM A/A001";
    const fs::path smaller = day.editorial() / "A001C001.mxf";
    const fs::path other_clip = day.editorial() / "A001C002.mxf";
    const fs::path silent = review / "A001C001.mp4";
    const fs::path short_one = review / "A001C002.mp4";
    fs::copy_file(smaller, other_clip, fs::copy_options::overwrite_existing);
    test::remux(smaller, {"-vf", "scale=320:180", "-c:v", "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt", "yuv422p",
                          "-c:a", "copy"});
    test::remux(silent, {"-map", "0:v", "-c", "copy"});
    test::remux(short_one,
                {"-vf", "trim=end_frame=23", "-af", "atrim=end_sample=46000", "-c:v", "libx264", "-c:a", "aac"});

    day.order_json["resume"] = true;
    ASSERT_EQ(day.execute(), 0) << base::dump_json(day.manifest()["errors"]);
    const Json m = day.manifest();
    EXPECT_EQ(day.calls("AddRenderJob"), 4u);
    EXPECT_EQ(m["renders"][0]["reused"], 0);
    EXPECT_EQ(m["renders"][1]["reused"], 0);
    EXPECT_FALSE(m.contains("reused_files"));
    const auto said = [&](const std::string& clip, const std::string& problem) {
        return Contains(HasSubstr("  " + clip + ": el render que había " + problem + "; se renderiza otra vez"));
    };
    EXPECT_THAT(day.out.lines(), said("A001C001", "mide 320×180 y la salida pide 480×270"));
    EXPECT_THAT(day.out.lines(), said("A001C002", "empieza en 10:00:00:00 y el clip en 10:01:00:00"));
    EXPECT_THAT(day.out.lines(), said("A001C001", "no tiene sonido"));
    EXPECT_THAT(day.out.lines(), said("A001C002", "quedó incompleto (23 de 24 cuadros)"));
    // What is on disk now is each clip's daily, as the manifest recorded it measured.
    for (const fs::path& file : {smaller, other_clip, silent, short_one}) {
        SCOPED_TRACE(file.string());
        const Json& entry = m[std::string(MEASURED_KEY)][file.string()];
        const auto expected = RenderExpectation::from_json(entry["expected"]);
        ASSERT_TRUE(expected);
        EXPECT_TRUE(expected->sound);
        EXPECT_EQ(measure_render(file, *expected).problem, std::nullopt);
        EXPECT_EQ(base::stamp_from(entry["stamp"]), base::stamp_of(file));
    }
}

// A render's record holds the settings it was made with; a resume renders again what the
// recipe now asks to be made otherwise, and keeps what it still asks for.
TEST(ResolveJobRenders, AResumeRendersAgainWhatTheRecipeNowAsksOtherwise) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    struct Row {
        const char* name;
        std::function<void(RenderDay&)> change;
        std::size_t renders;  // of the resume, for 2 clips in 2 outputs
    };
    const std::vector<Row> rows = {
        {"nothing changed", [](RenderDay&) {}, 0},
        {"the editorial codec from DNxHR LB to SQ",
         [](RenderDay& d) { d.order_json["outputs"][0]["codec"] = "DNxHRSQ"; }, 2},
        {"the review size from 480x270 to 640x360",
         [](RenderDay& d) {
             d.order_json["outputs"][1]["width"] = 640;
             d.order_json["outputs"][1]["height"] = 360;
         },
         2},
        {"the LUT's contents under the same name",
         [](RenderDay& d) {
             std::string other = CUBE;
             other[other.size() - 2] = '0';
             test::write_file(d.dir / "look.cube", other);
         },
         4},
        {"the CDL of one clip",
         [](RenderDay& d) {
             std::string cdl = base::read_file(d.dir / "CDL/A001C001.cdl");
             cdl.replace(cdl.find("1.2 1 1"), 7, "1.1 1 1");
             test::write_file(d.dir / "CDL/A001C001.cdl", cdl);
         },
         2},
        {"records written before they held the settings",
         [](RenderDay& d) {
             Json meta = base::read_json_file(d.dir / "out/render_meta.json");
             for (auto& [output, clips] : meta.items())
                 for (auto& [clip, record] : clips.items()) record.erase("settings");
             test::write_file(d.dir / "out/render_meta.json", base::dump_json(meta));
         },
         4},
    };
    // One done day; each row resumes a copy of it.
    RenderDay done;
    done.order_json.erase("mask_ratio");
    done.order_json["outputs"][0]["format"] = "mxf_op1a";
    done.order_json["outputs"][0]["codec"] = "DNxHRLB";
    for (auto& output : done.order_json["outputs"]) {
        output["width"] = 480;
        output["height"] = 270;
    }
    ASSERT_EQ(done.execute(), 0) << base::dump_json(done.manifest()["errors"]);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RenderDay day;
        fs::copy(done.dir.path(), day.dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        day.order_json = done.order_json;
        day.order_json["resume"] = true;
        row.change(day);
        ASSERT_EQ(day.execute(), 0) << base::dump_json(day.manifest()["errors"]);
        EXPECT_EQ(day.calls("AddRenderJob"), row.renders);
        const Json m = day.manifest();
        EXPECT_EQ(m["renders"][0]["reused"].get<std::size_t>() + m["renders"][1]["reused"].get<std::size_t>(),
                  4 - row.renders);
        // What is on disk is what the recipe now describes.
        const auto probe = base::run_process({base::find_program("ffprobe")->string(), "-v", "error", "-select_streams",
                                              "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                                              (day.review() / "ESC12_T01_A.mp4").string()});
        EXPECT_EQ(base::trim(probe.out),
                  day.order_json["outputs"][1]["width"].dump() + "," + day.order_json["outputs"][1]["height"].dump());
        const Json meta = base::read_json_file(day.dir / "out/render_meta.json");
        EXPECT_EQ(meta["editorial"]["A001C001"]["settings"]["codec"], day.order_json["outputs"][0]["codec"]);
    }
}

TEST(ResolveJobRenders, AnUnreadableAscSopCellCostsOnlyItsClipTheGrade) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    RenderDay day;
    // An exported ALE with a timecode where A001C002's CDL should be; A001C001's grade comes
    // from its CDL file.
    test::write_file(day.dir / "day.ale",
                     "Heading\nFIELD_DELIM\tTABS\nFPS\t24\n\nColumn\nName\tTracks\tStart\tASC_SOP\tASC_SAT\n\n"
                     "Data\nA001C002\tV\t10:01:00:00\t10:01:00:00\t\n");
    day.order_json["ale"] = "day.ale";
    day.order_json["outputs"].erase(1);
    ASSERT_EQ(day.execute(), 0) << base::dump_json(day.manifest()["errors"]);
    const Json m = day.manifest();
    EXPECT_EQ(m["errors"], Json::array());
    EXPECT_EQ(m["phases"]["color"]["clips_with_cdl"], 1);
    EXPECT_EQ(m["phases"]["color"]["clips_with_lut"], 2);
    EXPECT_THAT(day.out.lines(), Contains("  CDL de A001C002 omitido: ASC_SOP inválido: '10:01:00:00'"));
    EXPECT_TRUE(fs::exists(day.editorial() / "A001C002.mov"));
}

TEST(ResolveJobEntries, ExecuteAndDryRunAndMain) {
    RenderDay day;
    test::CapturedLog out, err;
    EXPECT_EQ(execute(day.dir / "missing.json", nullptr, false, {out.sink(), err.sink()}), 1);
    EXPECT_THAT(err.lines(), ElementsAre("No encuentro la orden: " + (day.dir / "missing.json").string()));

    // A CDL for a clip the OCF folder does not hold is listed; the order is still valid.
    test::write_file(day.dir / "CDL/B009C001.cdl",
                     R"(<ColorDecisionList><ColorDecision><ColorCorrection id="B009C001"><SOPNode>)"
                     R"(<Slope>1 1 1</Slope><Offset>0 0 0</Offset><Power>1 1 1</Power></SOPNode>)"
                     R"(</ColorCorrection></ColorDecision></ColorDecisionList>)");
    test::write_file(day.order_path(), base::dump_json(day.order_json));
    test::CapturedLog dry_out;
    EXPECT_EQ(main({"--dry-run", day.order_path().string()}, {dry_out.sink(), err.sink()}), 0);
    EXPECT_THAT(dry_out.lines(), Contains("CDL sin clip en el OCF (revisar nombres): B009C001"));
    EXPECT_THAT(dry_out.lines(), Contains("Salida editorial: preset '' → " + (day.dir / "deliver").string()));
    EXPECT_EQ(dry_out.lines().back(), "Orden válida.");

    // Validation problems: listed, no manifest.
    day.order_json["look_mode"] = "sepia";
    test::write_file(day.order_path(), base::dump_json(day.order_json));
    test::CapturedLog bad_err;
    EXPECT_EQ(execute(day.order_path(), nullptr, false, {out.sink(), bad_err.sink()}), 1);
    EXPECT_THAT(bad_err.lines(), ::testing::Not(IsEmpty()));
    EXPECT_FALSE(fs::exists(day.dir / "out/manifest.json"));

    test::CapturedLog usage_err;
    EXPECT_EQ(main({}, {out.sink(), usage_err.sink()}), 2);
    EXPECT_THAT(usage_err.lines(), Contains(HasSubstr("falta la orden")));
    EXPECT_EQ(main({"--no-such-flag"}, {out.sink(), usage_err.sink()}), 2);
}

// Only one ALE is read; the dry run names every other one the OCF folder holds (hidden files
// and ascmhl folders are not looked at), and says nothing when there is none or no ALE is read.
TEST(ResolveJobEntries, TheDryRunNamesEveryAleItPassesOver) {
    const std::string ale = "Heading\nFIELD_DELIM\tTABS\nFPS\t24\n\nColumn\nName\tTracks\n\nData\nA001C001\tV\n";
    struct Row {
        const char* name;
        std::vector<std::string> files;  // under OCF/
        Json order_ale;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"one ALE", {"_materiales/day.ale"}, "OCF/_materiales/day.ale", {}},
        {"two ALEs",
         {"_materiales/ALE/a.ale", "_materiales/ALE/b.ALE", "_materiales/.c.ale", "A001/ascmhl/x.ale"},
         "OCF/_materiales/ALE/a.ale",
         {"ALE _materiales/ALE/b.ALE no se lee: solo cuenta _materiales/ALE/a.ale"}},
        {"no ALE read", {"_materiales/a.ale", "_materiales/b.ale"}, nullptr, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RenderDay day;
        for (const auto& file : row.files) test::write_file(day.dir / "OCF" / file, ale);
        day.order_json["ale"] = row.order_ale;
        test::write_file(day.order_path(), base::dump_json(day.order_json));
        test::CapturedLog out, err;
        EXPECT_EQ(main({"--dry-run", day.order_path().string()}, {out.sink(), err.sink()}), 0)
            << ::testing::PrintToString(err.lines());
        std::vector<std::string> said;
        for (const auto& line : out.lines())
            if (line.starts_with("ALE ")) said.push_back(line);
        EXPECT_EQ(said, row.lines);
    }
}

TEST(ResolveJobEntries, ListRenderOptions) {
    test::TempDir dir;
    auto engine = standin::resolve::Engine::create(standin::resolve::parse_config(Json::object(), dir.path()));
    test::CapturedLog out, err;
    EXPECT_EQ(list_render_options(engine, {out.sink(), err.sink()}), 0);
    const auto lines = out.lines();
    EXPECT_EQ(lines[0], "Resolve 18.6.6 · DaVinci Resolve Studio");
    EXPECT_THAT(lines, Contains("  ProRes 422 HQ"));
    EXPECT_THAT(lines, Contains("Formatos y codecs (usa estos nombres en `format` / `codec`):"));
    EXPECT_THAT(lines, Contains("  mov          (QuickTime)"));
    EXPECT_THAT(lines, Contains("      H264                 H.264"));
}

}  // namespace
}  // namespace qz::render_job::resolve_job

namespace qz::render_job::resolve_job {
namespace {

TEST(ResolveJobRenders, SyncChangeCutShortAfterTheFirstOutputIsRedoneWhereItIsMissing) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    RenderDay day;
    fs::remove(day.dir / "OCF/A001/A001C002.mxf");
    test::WavFixture wav;
    wav.bext = test::Bext{.time_reference = static_cast<std::uint64_t>((10 * 3600 - 1) * 48000)};
    wav.seconds = 4;
    test::write_wav(day.dir / "SOUND/T001.WAV", wav);
    day.order_json["audio_dir"] = "SOUND";
    day.order_json["resume"] = true;
    day.order_json["outputs"] =
        Json::array({{{"label", "editorial"}, {"format", "mov"}, {"codec", "H264"}, {"target_dir", "deliver"}},
                     {{"label", "vfx"}, {"format", "mov"}, {"codec", "ProRes422Proxy"}, {"target_dir", "deliver"}}});
    day.execute();
    ASSERT_EQ(day.calls("AddRenderJob"), 2u);
    EXPECT_EQ(base::read_json_file(day.dir / "out/sync_applied.json")["A001C001"]["offset"], 0);

    // The operator's +2 frames; the second output cannot be set up this time.
    test::write_file(day.dir / "sync_offsets.json", R"({"default": 2})");
    day.order_json["sync_fixes"] = "sync_offsets.json";
    const Json vfx = day.order_json["outputs"][1];
    day.order_json["outputs"][1]["codec"] = "NoSuchCodec";
    day.execute();
    EXPECT_EQ(day.calls("AddRenderJob"), 1u);
    EXPECT_EQ(base::read_json_file(day.dir / "out/sync_applied.json")["A001C001"]["offset"], 0);

    // The second output renders the clip again with its new state, which is then recorded; the
    // first output's render already carries it.
    day.order_json["outputs"][1] = vfx;
    day.execute();
    EXPECT_EQ(day.calls("AddRenderJob"), 1u);
    EXPECT_EQ(day.manifest()["renders"][0]["reused"], 1);
    EXPECT_EQ(day.manifest()["renders"][1]["reused"], 0);
    EXPECT_EQ(base::read_json_file(day.dir / "out/sync_applied.json")["A001C001"]["offset"], 2);
    day.execute();
    EXPECT_EQ(day.calls("AddRenderJob"), 0u);
}

}  // namespace
}  // namespace qz::render_job::resolve_job

namespace qz::render_job::resolve_job {
namespace {

// The manifest of a small day as written, against the golden file (folder and host replaced):
// its keys in their order, the phases' extras and the render entry.
TEST(ResolveJobEntries, ManifestMatchesGoldenFile) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    setenv("TZ", "UTC", 1);
    tzset();
    RenderDay day;
    fs::remove(day.dir / "OCF/A001/A001C002.mxf");
    day.order_json.erase("mask_ratio");
    day.order_json["outputs"].erase(1);
    test::write_file(day.order_path(), base::dump_json(day.order_json));
    Json config = {{"lut_root", (day.dir / "LUT").string()}};
    day.engine = standin::resolve::Engine::create(standin::resolve::parse_config(config, day.dir.path()));
    test::FakeClock clock;
    ASSERT_EQ(execute(day.order_path(), day.engine, false, {day.out.sink(), day.err.sink()}, clock, day.options), 0);
    std::string text = base::read_file(day.dir / "out/manifest.json");
    const auto replace = [&](const std::string& from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    const Json written = base::read_json_file(day.dir / "out/manifest.json");
    // The stamps of the measured renders change with every run.
    for (const auto& [path, entry] : written[std::string(MEASURED_KEY)].items())
        for (const auto& [key, value] : entry["stamp"].items())
            replace(fmt::format("\"{}\": {}", key, value.dump()), fmt::format("\"{}\": 0", key));
    replace(day.dir.path().string(), "<dir>");
    replace(base::dump_json(Json(written["host"])), "\"<host>\"");
    const fs::path golden = test::source_dir() / "tests/node/data/resolve_job_manifest.golden.json";
    if (std::getenv("QZ_WRITE_GOLDEN")) test::write_file(golden, text);
    EXPECT_EQ(text, base::read_file(golden));
}

}  // namespace
}  // namespace qz::render_job::resolve_job
