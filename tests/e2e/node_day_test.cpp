// One shoot day through the node end to end: a day made here (an ARRI card with an ASC MHL, a
// second camera's card with an MHL v1, a sound roll, a CDL, an ALE, a LUT, camera and sound
// reports) is uploaded to moto_server by the real Uploader; run_day takes the stand-in's recipe,
// downloads the day through the CDN stand-in, verifies it, renders through the Resolve
// stand-in's scripting module (run_auto), stages SONIDO and REPORTES, makes the camera report
// with the art-cmd stand-in, delivers to the bucket, QZ Drive and Vistello, frees OCF/ and posts
// "done". A resume after one clip's renders were deleted renders that clip only.

#include "qz_dailies_node/pipeline/day_pipeline.hpp"

#include "base/file.hpp"
#include "base/json.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/precheck.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/report.hpp"
#include "qz_uploader/s3/curl_client.hpp"
#include "qz_uploader/state.hpp"
#include "qz_uploader/transfer.hpp"
#include "standins/s3/moto.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/arri_fixture.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace qz::node::node_day_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

using base::Json;
using day_pipeline::run_day;
using settings::NodeConfig;

constexpr const char* BUCKET = "qz-ingest";
// The node is never handed this prefix, only project p1 and day DAY05 in its config, so those two
// values and this path must change together.
const std::string PREFIX = "projects/p1/ocf/DAY05/";

// Gives the uploader the same fixed keys on each call, together with the bucket and prefix that
// decide where the day's objects land.
class MotoProvider final : public uploader::CredentialProvider {
public:
    uploader::Credentials current() override {
        return {.access_key_id = "testing",
                .secret_access_key = "testing",
                .session_token = "testing",
                .bucket = BUCKET,
                .prefix = PREFIX,
                .region = "us-east-1"};
    }
};

// A 2x2x2 identity cube.
constexpr const char* CUBE = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

// Renders into the scratch folder and hands back the bytes, because the card makers take contents
// and write their own files. Scratch lies outside disk/, so the rendered originals are not part of
// the day.
std::string bytes_of_media(const fs::path& scratch, const std::string& name, const test::ClipFixture& clip) {
    return base::read_file(test::make_clip(scratch / name, clip));
}

// Keys come in the object's own iteration order. The check on the phases needs that to be
// insertion order: a sorted object would put camera_report first instead of recipe.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, _] : object.items()) out.push_back(key);
    return out;
}

TEST(NodeDay, ADayFromTheBucketToEveryDeliveryAndAResumeOfOneClip) {
    // The skip returns from the test at once, so it stands before the language, the environment
    // and the servers are touched.
    for (const char* tool : {"ffmpeg", "ffprobe"})
        if (!base::find_program(tool)) GTEST_SKIP() << tool << " is not installed";
    // Pinned because a log line is matched as English text after the resume.
    i18n::set_language("en");
    // Declared first so that it is destroyed last, after the servers, the uploader and the log
    // that are built later in this scope.
    test::TempDir dir;
    standin::s3::MotoServer moto;
    moto.create_bucket(BUCKET);
    // The uploader is built without an endpoint argument, so this variable has to be set before it
    // exists. The node's own client gets the address explicitly instead.
    test::ScopedEnv endpoint("QZ_S3_ENDPOINT", moto.endpoint());
    test::ScopedEnv art("QZ_ART_CMD", QZ_ART_CMD_STANDIN);
    fs::create_directories(dir / "art-calls");
    test::ScopedEnv art_log("QZ_ART_CMD_LOG_DIR", (dir / "art-calls").string());
    test::ScopedEnv api("RESOLVE_SCRIPT_API", (test::binary_dir() / "resolve/Developer/Scripting").string());
    test::ScopedEnv luts("QZ_RESOLVE_LUT_ROOTS", (dir / "LUT").string());
    fs::create_directories(dir / "LUT");
    test::write_file(dir / "standin.json", base::dump_json(Json{{"lut_root", (dir / "LUT").string()}}));
    test::ScopedEnv standin("QZ_RESOLVE_STANDIN", (dir / "standin.json").string());

    // ---- the day on the shuttle disk ----
    const fs::path scratch = dir / "scratch";
    const fs::path day = dir / "disk/20260314_DAY05";
    // The clips of the day have 12, 8 and 10 frames. As no two are equal, a render made from the
    // wrong source shows up in its frame count.
    const std::vector<std::pair<std::string, int>> arri = {{"A001C001_260314_R1AB", 12}, {"A001C002_260314_R1AB", 8}};
    std::vector<test::Clip> a_clips;
    int tc_minute = 0;
    for (const auto& [name, frames] : arri) {
        // The minute moves on with each clip: the first starts at 10:00:00:00, the second at
        // 10:01:00:00. Only the first therefore overlaps the one-second sound that starts at
        // 10:00:00.
        const std::string bytes = bytes_of_media(scratch, name + ".mxf",
                                                 {.frames = frames,
                                                  .timecode = fmt::format("10:{:02}:00:00", tc_minute++),
                                                  .width = 32,
                                                  .height = 18,
                                                  .codec = "mpeg2video"});
        a_clips.push_back({name + ".mxf", bytes});
    }
    // What the art-cmd stand-in exports for each clip travels beside it on the card.
    for (const auto& [name, frames] : arri) {
        // Name and frame count are copied from the clip, so the exported metadata agrees with the
        // media beside it.
        test::ArriFixture fixture;
        fixture.clip_name = name;
        fixture.frames = frames;
        a_clips.push_back({name + ".mxf.art.json", base::dump_json(test::arri_export(fixture), {.indent = 2})});
    }
    // This card gets an ASC MHL while the other two come from make_card with an MHL v1; the verify
    // phase is later expected to report exactly that difference.
    test::make_asc_card(day / "A001", a_clips);
    test::make_card(
        day, "B001",
        {{"B001C001.mov", bytes_of_media(scratch, "B001C001.mov",
                                         {.frames = 10, .timecode = "11:00:00:00", .width = 32, .height = 18})}});
    test::WavFixture wav;
    // time_reference counts samples since midnight: 10 x 3600 x 48000 = 1,728,000,000, which is
    // 10:00:00 at 48 kHz and so the start of A001C001. That overlap ties scene 12, take 3 to the
    // clip.
    wav.bext = test::Bext{.description = "sSCENE=12\r\nsTAKE=3\r\n",
                          .origination_date = "2026-03-14",
                          .time_reference = 10ull * 3600 * 48000};
    wav.seconds = 1;
    test::make_card(day, "S001", {{"T001.WAV", base::read_file(test::write_wav(scratch / "T001.WAV", wav))}});
    // The correction's id and the file name both repeat the clip's name, which is what links the
    // grade to A001C001.
    test::write_aged(day / "cdl/A001C001_260314_R1AB.cdl",
                     R"(<ColorDecisionList><ColorDecision><ColorCorrection id="A001C001_260314_R1AB"><SOPNode>)"
                     R"(<Slope>1.1 1 1</Slope><Offset>0 0 0</Offset><Power>1 1 1</Power></SOPNode>)"
                     R"(<SatNode><Saturation>1</Saturation></SatNode></ColorCorrection></ColorDecision>)"
                     R"(</ColorDecisionList>)");
    test::write_aged(day / "luts/show.cube", CUBE);
    test::write_aged(day / "reports/day.ale",
                     "Heading\nFIELD_DELIM\tTABS\nVIDEO_FORMAT\t1080\nFPS\t24\n\nColumn\nName\tScene\tTake\n\nData\n"
                     "A001C001_260314_R1AB\t12\t3\n");
    // The second row is the only material that gives A001C002 a scene and take; the sound, the ALE
    // and the sound report cover take 3 alone. Without it the review name ESC12_T04_A could not
    // come about.
    test::write_aged(day / "reports/camera_report.csv", "Roll,Clip,Scene,Take\nA001,1,12,3\nA001,2,12,4\n");
    test::write_aged(day / "reports/sound_report.csv",
                     "Sound Report,,,,\nFile Name,Scene,Take,Start TC,Length\nT001.WAV,12,3,10:00:00:00,00:00:01\n");
    // Paths are relative to the day folder. These files belong to no card and no manifest lists
    // them, so they go up through process_materials instead of process_card.
    const std::vector<std::string> materials = {"cdl/A001C001_260314_R1AB.cdl", "luts/show.cube", "reports/day.ale",
                                                "reports/camera_report.csv", "reports/sound_report.csv"};

    // ---- uploaded by the real uploader, with its card reports ----
    auto state = std::make_shared<uploader::state::State>(dir / "uploader");
    auto provider = std::make_shared<MotoProvider>();
    uploader::transfer::Uploader up(provider, state, {});
    // The order inside the loop matters: the report is built from the upload's result and from the
    // state shared with the uploader, so it can only follow process_card. A failed card ends the
    // test before a report is made for it.
    for (const char* card : {"A001", "B001", "S001"}) {
        const auto manifest = uploader::mhl::find_manifest(day / card);
        ASSERT_TRUE(manifest) << card;
        const auto result = up.process_card(*manifest);
        ASSERT_TRUE(result.ok()) << card;
        uploader::report::upload_report(uploader::report::build_report(*manifest, result, *state, provider->current()),
                                        provider->current(), *up.client());
    }
    ASSERT_TRUE(up.process_materials(day, materials).ok());

    // ---- the server: recipe, CDN over the bucket, Drive, Vistello, review ----
    standin::varnex::Server server({.token = "tok", .s3_endpoint = moto.endpoint(), .bucket = BUCKET});
    server.start();
    // The size is twice the 32x18 source in each direction, so the picture keeps its shape.
    const auto output = [](const char* label, const char* container) {
        return Json{{"label", label}, {"container", container}, {"codec", "H264"},
                    {"width", 64},    {"height", 36},           {"enabled", true}};
    };
    Json review = output("REVIEW", "mp4");
    // Only this output is marked for review. Its files take names such as ESC12_T03_A, while
    // EDITORIAL keeps the clip names.
    review["purpose"] = "review";
    server.set_recipe("p1",
                      Json{{"template",
                            {{"drp_file", "QZ_Plantilla.drp"},
                             {"download_url",
                              server.add_file("QZ_Plantilla.drp", R"({"qz_resolve_project": 1, "name": "Plantilla"})")},
                             {"key", "QZ185"}}},
                           {"project_code", "YTF"},
                           {"outputs", {output("EDITORIAL", "mov"), review}}});

    // With no local recipe path the recipe has to come from the server, and the token must equal
    // the one the server was built with.
    NodeConfig cfg{.project_id = "p1",
                   .day = "DAY05",
                   .recipe_path = std::nullopt,
                   .work_dir = (dir / "node").string(),
                   .server = server.url(),
                   .token = "tok"};
    // This name makes the work folder, node/Yellow/DAY05. The delivery tree inside it uses the
    // recipe's project code instead, out/YTF/DAY 05.
    cfg.project_name = "Yellow";
    cfg.bucket = BUCKET;
    cfg.via = node::settings::Via::cdn;
    cfg.concurrency = 2;
    test::CapturedLog log;
    // One client serves both runs and also reads the stored report back in between.
    auto s3 =
        std::make_shared<s3::CurlClient>(s3::ClientConfig{.region = "us-east-1",
                                                          .credentials =
                                                              [] {
                                                                  return s3::AwsCredentials{"testing", "testing", ""};
                                                              },
                                                          .endpoint = moto.endpoint()});

    // The checks below index into the phases, so a failed run stops here and prints its errors and
    // the whole log.
    Json report = run_day(cfg, {.s3 = s3, .log = log.sink()}).to_json();
    ASSERT_TRUE(report["ok"]) << report["errors"].dump() << "\n" << ::testing::PrintToString(log.lines());
    // The match is exact, so a phase that is missing, added or run out of order fails the test.
    EXPECT_THAT(keys_of(report["phases"]),
                ElementsAre("recipe", "list", "fetch", "verify", "order", "scene_take", "resolve", "sound", "reports",
                            "camera_report", "deliver", "drive", "vistello", "release_ocf"));
    const Json& phases = report["phases"];
    EXPECT_EQ(phases["fetch"]["via"], "cdn");
    EXPECT_THAT(phases["list"]["cards"], ElementsAre("A001", "B001", "S001"));
    std::vector<std::string> sources;
    for (const Json& c : phases["verify"]["cards"]) sources.push_back(c["manifest_source"]);
    EXPECT_THAT(sources, ElementsAre("ascmhl", "mhl1", "mhl1"));
    // All three clips count here, including B001C001, which no material gives a scene or take. The
    // camera report covers just the two ARRI clips.
    EXPECT_EQ(phases["scene_take"]["clips"], 3);
    EXPECT_EQ(phases["camera_report"]["clips"], 2);
    EXPECT_EQ(phases["sound"]["files"], 1);
    EXPECT_GT(phases["reports"]["files"], 0);
    EXPECT_GT(phases["deliver"]["files"], 0);
    EXPECT_GT(phases["drive"]["files"], 0);
    // One asset for each review file; the EDITORIAL renders are not among them.
    EXPECT_EQ(phases["vistello"]["assets"], 3);

    // Renders as ordered: every clip in both outputs with its frames; review files carry the
    // executive names from the scene and take.
    const fs::path tree = dir / "node/Yellow/DAY05/out/YTF/DAY 05";
    struct Render {
        const char* path;
        int frames;
    };
    // Review names join scene, two-digit take and camera letter: scene 12, take 3 on camera A
    // gives ESC12_T03_A. B001C001 has no scene or take and falls back to its clip name.
    for (const Render& r : std::vector<Render>{{"EDITORIAL/CAM A/A001/A001C001_260314_R1AB.mov", 12},
                                               {"EDITORIAL/CAM A/A001/A001C002_260314_R1AB.mov", 8},
                                               {"EDITORIAL/CAM B/B001/B001C001.mov", 10},
                                               {"REVIEW/CAM A/A001/ESC12_T03_A.mp4", 12},
                                               {"REVIEW/CAM A/A001/ESC12_T04_A.mp4", 8},
                                               {"REVIEW/CAM B/B001/B001C001.mp4", 10}}) {
        SCOPED_TRACE(r.path);
        ASSERT_TRUE(fs::exists(tree / r.path));
        EXPECT_EQ(precheck::probe_clip(tree / r.path).frames, r.frames);
    }
    EXPECT_TRUE(fs::exists(tree / "SONIDO/S001/T001.WAV"));
    EXPECT_TRUE(fs::exists(tree / "REPORTES/YTF_DAY 05_camara.pdf"));
    EXPECT_TRUE(fs::exists(tree / "REPORTES/reports/day.ale"));
    // The streamed lambda runs only when the expectation fails. That is essential, since the
    // directory iterator throws if the folder is gone, which is the passing case.
    EXPECT_FALSE(fs::exists(dir / "node/Yellow/DAY05/OCF")) << phases["release_ocf"].dump() << [&] {
        std::string all;
        for (const auto& e : fs::recursive_directory_iterator(dir / "node/Yellow/DAY05/OCF"))
            all += e.path().string() + "\n";
        return all;
    }();

    // The statuses end in "done"; the bucket's report is the local one.
    const auto statuses = server.node_statuses("p1", "DAY05");
    // back() on an empty list is undefined, hence the assertion first.
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back()["status"], "done");
    const auto stored = s3->get_object({.bucket = BUCKET, .key = "projects/p1/dailies/DAY05/node_report.json"});
    // Compared as parsed JSON, so a difference in layout alone would not fail.
    EXPECT_EQ(base::parse_json(stored.body), base::read_json_file(dir / "node/Yellow/DAY05/node_report.json"));

    // ---- a resume after one clip's renders were deleted ----
    fs::remove(tree / "EDITORIAL/CAM B/B001/B001C001.mov");
    fs::remove(tree / "REVIEW/CAM B/B001/B001C001.mp4");
    cfg.resume = true;
    report = run_day(cfg, {.s3 = s3, .log = log.sink()}).to_json();
    ASSERT_TRUE(report["ok"]) << report["errors"].dump();
    // The two ARRI clips must be absent here, as their renders are still in place.
    EXPECT_THAT(report["phases"]["resolve"]["updated"], ElementsAre("B001C001"));
    // The re-rendered clip replaces its drive copy (a camera report rewritten at another size
    // may too).
    EXPECT_TRUE(log.contains("  B001C001.mov: replaced in the Drive"));
    EXPECT_GE(report["phases"]["drive"]["replaced"], 1);
    // Just the clip's review file is replaced; its EDITORIAL render has no asset there.
    EXPECT_EQ(report["phases"]["vistello"]["replaced"], 1);
    EXPECT_EQ(precheck::probe_clip(tree / "EDITORIAL/CAM B/B001/B001C001.mov").frames, 10);
    // Drops the pinned language so that later tests in the same program do not inherit it.
    i18n::set_language();
}

}  // namespace
}  // namespace qz::node::node_day_test
