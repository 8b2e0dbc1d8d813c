// The render job end to end through Python, as the core runs it: the embedded interpreter finds
// the stand-in's DaVinciResolveScript under resolve/Developer/Scripting/Modules of the build
// folder (an installation's layout), and the module's engine works on a generated day of MOV
// and MXF clips, broadcast WAVs with iXML and a sound report. What the job asked is read back
// from the engine's call log.

#include "qz_dailies_node/render/resolve_job.hpp"

#include "base/json.hpp"
#include "base/text_decode.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace qz::render_job::resolve_job {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Writes a WAV whose start is given in seconds since midnight; scene and take are optional.
fs::path sound(const fs::path& folder, const std::string& name, double start_seconds, double length,
               const std::string& scene = "", const std::string& take = "") {
    test::WavFixture wav;
    // Rounds to the nearest sample, since a plain cast would cut a fractional product down. For
    // 35999 s the result is 1727952000 samples.
    wav.bext = test::Bext{.time_reference = static_cast<std::uint64_t>(std::llround(start_seconds * 48000))};
    // With both left empty the file carries no iXML at all, and its scene has to come from
    // elsewhere.
    if (!scene.empty() || !take.empty()) wav.ixml = test::ixml_text(scene, take);
    wav.seconds = length;
    return test::write_wav(folder / name, wav);
}

//! A generated day and the stand-in's configuration file, named in the environment before
//! Python starts (Python reads the environment once).
struct PythonDay {
    test::TempDir dir;
    order::DailyOrder order;
    // Separate captures for the two sinks handed to run, so the test can look at the normal lines
    // alone.
    test::CapturedLog out, err;

    explicit PythonDay(const Json& faults = Json::array()) {
        const fs::path card = dir / "OCF/A001";
        // Two seconds from 10:00:00. T001 runs from 09:59:59 to 10:00:03 and covers it whole, as
        // T002, from 10:00:59 to 10:01:03, covers the second clip.
        test::make_clip(card / "A001C001.mov", {.frames = 48, .timecode = "10:00:00:00", .width = 64, .height = 36});
        test::make_clip(card / "A001C002.mxf",
                        {.frames = 48, .timecode = "10:01:00:00", .width = 256, .height = 144, .codec = "mpeg2video"});
        sound(dir / "SOUND", "T001.WAV", 10 * 3600.0 - 1, 4, "21A", "4");
        // No scene or take is passed, which leaves the sound report as the source for this
        // recording.
        sound(dir / "SOUND", "T002.WAV", 10 * 3600.0 + 59, 4);
        // A title row stands above the column names, so the reader must find the header instead of
        // taking the first line for it.
        test::write_file(dir / "OCF/sound_report.csv",
                         "Sound Report,,,,\nFile Name,Scene,Take,Start TC,Length\n"
                         "T002.WAV,30,2,10:00:59:00,00:00:04\n");
        order.project = "Película";
        order.shoot_day = "DAY 05";
        order.ocf_dir = dir / "OCF";
        order.audio_dir = dir / "SOUND";
        order.manifest_path = dir / "out/manifest.json";
        order.timeline_name = "Película · DAY 05";

        const Json config = {{"log", (dir / "calls.jsonl").string()}, {"faults", faults}};
        test::write_file(dir / "standin.json", base::dump_json(config));
        setenv("QZ_RESOLVE_STANDIN", (dir / "standin.json").c_str(), 1);
        setenv("RESOLVE_SCRIPT_API", (test::binary_dir() / "resolve/Developer/Scripting").c_str(), 1);
    }

    std::vector<Json> calls() const {
        std::vector<Json> out;
        for (const auto& line : base::split_lines(base::read_file(dir / "calls.jsonl"))) {
            // Blank lines are skipped because an empty text is not valid JSON and would fail to
            // parse.
            if (!line.empty()) out.push_back(base::parse_json(line));
        }
        return out;
    }
    // Keeps the order in which the calls were made, which the ordered matchers below depend on.
    std::vector<Json> calls_of(const std::string& name) const {
        std::vector<Json> out;
        for (const auto& c : calls()) {
            if (c["call"] == name) out.push_back(c);
        }
        return out;
    }
};

TEST(ResolveJobPython, DayThroughTheScriptingModule) {
    PythonDay day;
    Manifest m = run(day.order, nullptr, {day.out.sink(), day.err.sink()});
    m.write(day.order.manifest_path);

    // Read back from disk, so the checks cover the manifest as written and not just the object in
    // memory.
    const Json written = base::read_json_file(day.order.manifest_path);
    std::vector<std::string> phases;
    for (const auto& [name, entry] : written["phases"].items()) phases.push_back(name);
    // This is the order of execution, not the alphabet, so the check also relies on Json keeping
    // keys as inserted. The order asks for no outputs, hence no render phase.
    EXPECT_THAT(phases, ElementsAre("project", "import_ocf", "import_audio", "audio_check", "metadata", "audio_sync",
                                    "scene_take", "timeline", "export_metadata"));
    EXPECT_EQ(written["errors"], Json::array());
    EXPECT_EQ(written["project"], "Película");
    EXPECT_TRUE(written.contains("total_seconds"));
    EXPECT_EQ(written["clips"]["A001C002"]["start_tc"], "10:01:00:00");

    // Renamed to clip names, metadata written, one sync call with the clips first.
    std::vector<Json> renames;
    for (const auto& c : day.calls_of("SetName")) renames.push_back(c["args"]);
    // An exact match: the two clips lose their extension and the recordings are not renamed.
    EXPECT_THAT(renames, ElementsAre(Json::array({"A001C001"}), Json::array({"A001C002"})));
    std::vector<Json> metadata;
    // Flattened to item, field and value so that one triple can be looked up whatever else was
    // written.
    for (const auto& c : day.calls_of("SetMetadata"))
        metadata.push_back(Json::array({c["name"], c["args"][0], c["args"][1]}));
    EXPECT_THAT(metadata, Contains(Json::array({"A001C001", "Shoot Day", "DAY 05"})));
    EXPECT_THAT(metadata, Contains(Json::array({"A001C001", "Scene", "21A"})));
    // The iXML says "4" but the field receives "04": takes are padded to two digits.
    EXPECT_THAT(metadata, Contains(Json::array({"A001C001", "Take", "04"})));
    EXPECT_THAT(metadata, Contains(Json::array({"A001C002", "Scene", "30"})));  // from the sound report
    const auto sync = day.calls_of("AutoSyncAudio");
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(sync[0]["args"][0], Json::array({"A001C001", "A001C002", "T001.WAV", "T002.WAV"}));
    EXPECT_EQ(written["phases"]["audio_sync"]["ok"], true);
    // One clip only: the first got its scene from iXML, the second from the report.
    EXPECT_EQ(written["phases"]["scene_take"]["from_report"], 1);
    EXPECT_EQ(written["audio_check"]["synced"], Json::array({"A001C001", "A001C002"}));
    EXPECT_EQ(day.out.lines().back(), "Manifest: " + day.order.manifest_path.string());
}

TEST(ResolveJobPython, RaisingGetSettingIsRecordedWithPythonsText) {
    // Makes the matching GetSetting call raise in Python with this message, which must come
    // through word for word.
    PythonDay day(
        Json::array({{{"call", "GetSetting"}, {"arg", ""}, {"kind", "throw"}, {"message", "project is locked"}}}));
    const Manifest m = run(day.order, nullptr, {day.out.sink(), day.err.sink()});
    // Exactly one error is expected, the job's own Spanish prefix followed by the exception's
    // text.
    EXPECT_THAT(m.data["errors"], ElementsAre("GetSetting() sin argumentos falló: project is locked"));
    // The settings could not be read, so no snapshot of them may be left on disk.
    EXPECT_FALSE(fs::exists(day.dir / "out/project_settings_snapshot.json"));
    // A later phase is present, which shows that the failure was recorded without stopping the
    // job.
    EXPECT_TRUE(m.data["phases"].contains("scene_take"));
}

}  // namespace
}  // namespace qz::render_job::resolve_job
