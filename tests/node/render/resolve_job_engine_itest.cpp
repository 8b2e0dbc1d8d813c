// The render job's first phases on the Resolve stand-in's engine, in this process: real clips
// made by ffmpeg, broadcast WAVs with iXML, a camera report, the operator's corrections, and the
// engine's fault switches for what Resolve refuses.

#include "qz_dailies_node/render/resolve_job.hpp"

#include "base/json.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "standins/resolve/config.hpp"
#include "standins/resolve/engine.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::render_job::resolve_job {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Tests fill this by position, as in {"A001C003", "11:00:00:00", 25, 25, false, true}, so the
// order of the fields matters. The defaults describe one second of silent MOV at 24 fps.
struct ClipSpec {
    std::string name;
    std::string tc;
    int frames = 24;
    int fps = 24;
    bool sound = false;  //!< a camera guide track
    bool mxf = false;
};

//! The clip in the card folder, MOV or MXF, with its start timecode tag.
fs::path write_clip(const fs::path& folder, const ClipSpec& c) {
    return test::make_clip(folder / (c.name + (c.mxf ? ".mxf" : ".mov")), {.rate = std::to_string(c.fps),
                                                                           .frames = c.frames,
                                                                           .timecode = c.tc,
                                                                           .width = c.mxf ? 256 : 64,
                                                                           .height = c.mxf ? 144 : 36,
                                                                           .audio_channels = c.sound ? 1 : 0});
}

//! A broadcast WAV starting `seconds` after midnight (bext time reference), scene and take in iXML.
fs::path write_sound(const fs::path& folder, const std::string& name, double start_seconds, double length,
                     const std::string& scene = "", const std::string& take = "") {
    test::WavFixture wav;
    // The time reference counts samples since midnight, here at 48000 a second: 10:00:00 is 36000
    // s, or 1728000000 samples. Rounding keeps a start such as 20/24 of a second from losing a
    // sample to floating-point error.
    wav.bext = test::Bext{.time_reference = static_cast<std::uint64_t>(std::llround(start_seconds * 48000))};
    // Without a scene or take no iXML is written at all, which is how a stray recording such as
    // T001.WAV is made.
    if (!scene.empty() || !take.empty()) wav.ixml = test::ixml_text(scene, take);
    wav.seconds = length;
    return test::write_wav(folder / name, wav);
}

double at(int h, int m, double s) {
    return h * 3600.0 + m * 60.0 + s;
}

//! One shoot day on disk and an engine to run it on.
struct Day {
    // Declared first and so destroyed last: the engine, the last member, goes before the folder it
    // was created on is removed.
    test::TempDir dir;
    order::DailyOrder order;
    test::CapturedLog out, err;
    Json config = Json::object();
    std::shared_ptr<standin::resolve::Engine> engine;

    // Only the picture side is set up here. The order has no sound folder until with_sound() is
    // called, and that decides whether the sound phases run.
    Day() {
        order.project = "Film";
        order.shoot_day = "DAY 03";
        order.ocf_dir = dir / "OCF";
        order.manifest_path = dir / "out/manifest.json";
        order.timeline_name = "Film · DAY 03";
        fs::create_directories(order.ocf_dir);
        fs::create_directories(dir / "LUT");
    }
    fs::path card() const { return dir / "OCF/A001"; }
    fs::path sound_dir() { return dir / "SOUND"; }
    void with_sound() {
        fs::create_directories(sound_dir());
        order.audio_dir = sound_dir();
    }

    // The engine is created here from the config as it stands, so the order, the config and the
    // files on disk must be ready before the call. It stays in the member afterwards, because the
    // calls it recorded are what the tests inspect.
    Manifest run() {
        // Tests replace the whole config object, so the default LUT folder is added at this point;
        // set in the constructor, it would be lost.
        if (!config.contains("lut_root")) config["lut_root"] = (dir / "LUT").string();
        engine = standin::resolve::Engine::create(standin::resolve::parse_config(config, dir.path()));
        return resolve_job::run(order, engine, {out.sink(), err.sink()}, base::system_clock(),
                                {.render_poll = std::chrono::milliseconds(20), .lut_roots = {dir / "LUT"}});
    }
    std::vector<Json> calls(const std::string& name) const { return engine->calls_of(name); }
    //! The arguments of every call of `name` on the object named `object`.
    std::vector<Json> calls_on(const std::string& name, const std::string& object) const {
        std::vector<Json> out;
        // Objects are matched by the name recorded with the call. Clips lose their extension on
        // import, so metadata calls are found under "A001C001", while sound files keep theirs, as
        // in "T005.WAV". A call recorded without a name never matches a real one.
        for (const auto& c : engine->calls_of(name)) {
            if (c.value("name", "") == object) out.push_back(c["args"]);
        }
        return out;
    }
};

// Keys keep the order in which they were added, so an ElementsAre on the phases also checks the
// order in which the job ran them.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

TEST(ResolveJobEngine, ProjectFromAFailedTemplateAndAPartialImport) {
    Day day;
    day.order.template_drp = day.dir / "missing.drp";
    day.order.project_settings = {{"colorSpaceInput", "ARRI LogC3"}, {"timelineFrameRate", "24"}};
    write_clip(day.card(), {"A001C001", "10:00:00:00", 24});
    write_clip(day.card(), {"A001C002", "10:01:00:00", 48, 24});
    write_clip(day.card(), {"A001C003", "11:00:00:00", 25, 25, false, true});
    // This file counts towards the four found on the card but cannot be imported, which gives the
    // "3 de 4" error further down.
    test::write_file(day.card() / "A001C004.mov", "not a movie");
    // Overrides go by file name, extension included, since they apply to the item before the job
    // renames it. 48 against the clip's 24 fps makes A001C002 off-speed.
    day.config = {{"overrides", {{"A001C002.mov", {{"metadata", {{"Camera FPS", "48"}}}}}}}};

    const Manifest m = day.run();

    // One error for the template, the project made empty under the same name.
    const auto imported = day.calls("ImportProject");
    ASSERT_EQ(imported.size(), 1u);
    const auto created = day.calls("CreateProject");
    ASSERT_EQ(created.size(), 1u);
    // The name tried for the import is reused for the empty project. The pattern below wants
    // project, shoot day and six digits.
    EXPECT_EQ(created[0]["args"][0], imported[0]["args"][1]);
    EXPECT_THAT(created[0]["args"][0].get<std::string>(), ::testing::MatchesRegex("Film_DAY 03_[0-9]{6}"));
    const std::string template_error = "no se pudo importar/cargar la plantilla " + (day.dir / "missing.drp").string() +
                                       " (ImportProject=False); se crea proyecto vacío";

    // DaVinci YRGB: the colour space is left to the LUT, the rate is set and read back.
    EXPECT_EQ(m.data["color_managed"], false);
    // A skipped setting records why and has neither "got" nor "ok", so it cannot be mistaken for a
    // refused one.
    EXPECT_EQ(m.data["project_settings_applied"].dump(),
              R"({"colorSpaceInput":{"wanted":"ARRI LogC3","skipped":"plantilla en DaVinci YRGB: el LUT convierte"},)"
              R"("timelineFrameRate":{"wanted":"24","got":"24","ok":true}})");
    // The manifest holds only the colour-related settings; the complete set, including
    // perfProxyMediaMode, goes into a snapshot file beside the manifest.
    EXPECT_EQ(m.data["project_settings_color"]["colorSpaceInput"], "Rec.709 Gamma 2.4");
    EXPECT_FALSE(m.data["project_settings_color"].contains("perfProxyMediaMode"));
    const Json snapshot = base::read_json_file(day.dir / "out/project_settings_snapshot.json");
    EXPECT_EQ(snapshot["perfProxyMediaMode"], "0");

    // Three of four clips came in, renamed to their clip names.
    EXPECT_THAT(m.data["errors"], ElementsAre(template_error, "se importaron 3 de 4 clips de video"));
    EXPECT_THAT(keys_of(m.data["clips"]), ElementsAre("A001C001", "A001C002", "A001C003"));
    EXPECT_EQ(m.data["clips"]["A001C002"]["frames"], 48);
    EXPECT_EQ(m.data["clips"]["A001C003"]["start_tc"], "11:00:00:00");
    EXPECT_EQ(m.data["phases"]["import_ocf"]["clips"], 3);
    // 24 + 48 + 25 frames. The off-speed clip counts with its file frames here, not with its
    // real-time length.
    EXPECT_EQ(m.data["phases"]["import_ocf"]["frames"], 97);
    EXPECT_EQ(m.data["phases"]["import_ocf"]["fps"], Json::array({"24", "25"}));
    EXPECT_EQ(m.data["phases"]["import_ocf"]["renamed"], 3);
    EXPECT_EQ(m.data["clip_properties_sample"]["File Path"], (day.card() / "A001C001.mov").string());
    EXPECT_EQ(m.data["reel_names_ok"], true);
    EXPECT_EQ(m.data["offspeed"].dump(), R"({"A001C002":{"camera_fps":48.0,"clip_fps":24.0}})");

    // No sound folder: none of the sound phases, the summary still made.
    EXPECT_THAT(keys_of(m.data["phases"]),
                ElementsAre("project", "import_ocf", "metadata", "scene_take", "timeline", "export_metadata"));
    EXPECT_TRUE(day.calls("AutoSyncAudio").empty());
    // The check's result is written even though no audio_check phase is listed above.
    EXPECT_EQ(m.data["audio_check"]["audio_files"], 0);
    EXPECT_EQ(m.data["phases"]["metadata"]["clips_with_metadata"], 3);
    EXPECT_THAT(day.calls_on("SetMetadata", "A001C001"), Contains(Json::array({"Shoot Day", "DAY 03"})));
}

TEST(ResolveJobEngine, ProjectSettingsOnAColourManagedTemplate) {
    struct Row {
        const char* name;
        Json fault;
        const char* error;
        const char* lang = "es";
    };
    // "arg" picks which setting the fault hits, and an empty one stands for GetSetting() called
    // without a key. A fault without a "kind" acts as a refusal, like "false". The error texts
    // quote a string value but not a number: 'ARRI LogC3' against 2.
    const std::vector<Row> rows = {
        {"a read-back with a trailing blank",
         {{"call", "GetSetting"}, {"arg", "colorSpaceInput"}, {"kind", "alter"}},
         "SetSetting('colorSpaceInput') aceptó 'ARRI LogC3' pero GetSetting devuelve 'ARRI LogC3 '"},
        {"a refusal",
         {{"call", "SetSetting"}, {"arg", "colorSpaceInput"}, {"kind", "false"}},
         "SetSetting('colorSpaceInput', 'ARRI LogC3') devolvió False"},
        {"a number refused",
         {{"call", "SetSetting"}, {"arg", "superScale"}},
         "SetSetting('superScale', 2) devolvió False"},
        {"GetSetting() raising",
         {{"call", "GetSetting"}, {"arg", ""}, {"kind", "throw"}, {"message", "settings are busy"}},
         "GetSetting() sin argumentos falló: settings are busy"},
        {"GetSetting() raising, in English",
         {{"call", "GetSetting"}, {"arg", ""}, {"kind", "throw"}, {"message", "settings are busy"}},
         "GetSetting() without a key failed: settings are busy",
         "en"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The language is state shared by the whole process and must be set before the run,
        // because messages are worded as they are raised.
        node::i18n::set_language(row.lang);
        Day day;
        // The engine reads its project template as JSON. The colour-managed mode in it makes the
        // job apply colorSpaceInput, which it skips on a plain DaVinci YRGB project.
        test::write_file(day.dir / "template.drp",
                         R"({"qz_resolve_project": 1, "settings": {"colorScienceMode": "davinciYRGBColorManagedv2"}})");
        day.order.template_drp = day.dir / "template.drp";
        day.order.project_settings = {{"colorSpaceInput", "ARRI LogC3"}, {"superScale", 2}};
        write_clip(day.card(), {"A001C001", "10:00:00:00", 24});
        day.config = {{"faults", Json::array({row.fault})}};
        const Manifest m = day.run();
        EXPECT_EQ(m.data["color_managed"], true);
        // Exactly one error per row: a setting that fails does not keep the other from being
        // applied, nor does it stop the run.
        EXPECT_THAT(m.data["errors"], ElementsAre(row.error));
        // The wanted value is recorded whether the setting was accepted, altered or refused.
        EXPECT_EQ(m.data["project_settings_applied"]["colorSpaceInput"]["wanted"], "ARRI LogC3");
        EXPECT_EQ(m.data["phases"]["project"]["name"], day.calls("LoadProject").at(0)["args"][0]);
        EXPECT_THAT(day.err.lines(), ElementsAre(std::string("  ✗ ") + row.error));
        // Put back for the tests that follow, which expect Spanish texts. The checks above are
        // EXPECTs, so a failed one does not leave the loop before this line.
        node::i18n::set_language("es");
    }
}

TEST(ResolveJobEngine, NoProjectStopsTheJobWithItsError) {
    Day day;
    // No template is given, so CreateProject is the only way to a project, and here it returns
    // nothing.
    day.config = {{"faults", Json::array({{{"call", "CreateProject"}, {"kind", "none"}}})}};
    const Manifest m = day.run();
    EXPECT_THAT(m.data["errors"], ElementsAre("no se pudo crear el proyecto"));
    // Not even the project phase is recorded, and the media pool is never asked for: nothing after
    // the failed step may run without a project.
    EXPECT_EQ(m.data["phases"], Json::object());
    EXPECT_TRUE(day.calls("GetMediaPool").empty());
}

//! A day of four clips and five sound files: a stray recording beside a take, an off-speed clip,
//! a scene left unfinished by sound that the camera report completes, MOS takes, a file just
//! before midnight, and the operator's +6 frames.
struct SoundDay : Day {
    SoundDay() {
        // The base constructor has already made the folders and the order, so the sound folder can
        // be added and files written at once.
        with_sound();
        write_clip(card(), {"A001C001", "10:00:00:00", 240});  // 10 s
        write_clip(card(), {"A001C002", "10:05:00:00", 240});
        // Two seconds from 10:10:00, with a guide track. T003.WAV runs from 10:09:59 to 10:10:09
        // and still covers the clip after a shift of 6 frames, a quarter of a second.
        write_clip(card(), {"A001C003", "10:10:00:00", 48, 24, true});
        write_clip(card(), {"A001C004", "10:15:00:00", 48, 24, false, true});
        // A stray covering A001C001's first frame for 1 s, then the take covering all of it.
        write_sound(sound_dir(), "T001.WAV", at(9, 59, 58), 3);
        // 59 s from 09:59:59 cover the whole of A001C001 (10:00:00 to 10:00:10). T001.WAV ends at
        // 10:00:01, so it competes for the first second only.
        write_sound(sound_dir(), "T002.WAV", at(9, 59, 59), 59, "12", "3");
        // Scene "47-" ends in a bare dash and needs the camera report to complete it. The next
        // file has a whole scene, but its take is the word MOS without a number.
        write_sound(sound_dir(), "T003.WAV", at(10, 9, 59), 10, "47-", "7 MOS");
        write_sound(sound_dir(), "T004.WAV", at(10, 14, 59), 10, "47", "MOS");
        // Starts at 23:59:59:20, so 6 more frames reach 24:00:00:02 and must wrap to 00:00:00:02.
        write_sound(sound_dir(), "T005.WAV", at(23, 59, 59) + 20.0 / 24, 0.5);
        // Roll and clip number together name the clip: A001 and 3 give A001C003. The second row
        // has no take, so A001C004 cannot get one from here either.
        test::write_file(ocf_dir() / "camera_report.csv",
                         "Roll,Clip,Scene,Take,Lens\nA001,3,47/1,7,Cooke 32mm\nA001,4,47/1,,\n");
        // The off-speed clip's 240 frames last 120 on real-time timecode: only T011 overlaps them.
        test::write_file(ocf_dir() / "sound_report.csv",
                         "File Name,Scene,Take,Start TC,Length\nT010.WAV,88,1,10:05:06:00,00:00:04\n"
                         "T011.WAV,77,2,10:05:04:00,00:00:02\n");
        test::write_file(dir / "sync_offsets.json", R"({"default": 6})");
        order.sync_fixes = dir / "sync_offsets.json";
        // The fault is tied to one object, so a single file refuses its new start while the other
        // four move.
        config = {
            {"overrides", {{"A001C002.mov", {{"metadata", {{"Camera FPS", "48"}}}}}}},
            {"faults", Json::array({{{"call", "SetClipProperty"}, {"arg", "Start TC"}, {"object", "T004.WAV"}}})}};
    }
    fs::path ocf_dir() const { return dir / "OCF"; }
};

TEST(ResolveJobEngine, SoundDayCorrectionsCoverageSyncSceneAndTake) {
    SoundDay day;
    const Manifest m = day.run();

    EXPECT_THAT(keys_of(m.data["phases"]),
                ElementsAre("project", "import_ocf", "import_audio", "audio_offsets", "audio_check", "metadata",
                            "audio_sync", "scene_take", "timeline", "export_metadata"));
    EXPECT_EQ(m.data["phases"]["import_audio"]["files"], 5);

    // +6 frames on every file, past midnight into the next day; the refused one is an error.
    EXPECT_EQ(m.data["audio_offsets"].dump(), R"({"T001.WAV":6,"T002.WAV":6,"T003.WAV":6,"T004.WAV":6,"T005.WAV":6})");
    EXPECT_THAT(day.calls_on("SetClipProperty", "T005.WAV"), ElementsAre(Json::array({"Start TC", "00:00:00:02"})));
    EXPECT_THAT(day.calls_on("SetClipProperty", "T002.WAV"), ElementsAre(Json::array({"Start TC", "09:59:59:06"})));
    EXPECT_EQ(m.data["phases"]["audio_offsets"]["wavs_shifted"], 4);
    EXPECT_EQ(m.data["phases"]["audio_offsets"]["rules"], 0);
    EXPECT_EQ(m.data["muted"], Json::array());
    // The range shown is the 10 s of playback, not the 5 s of real time. The neighbours come
    // nearest first and with their starts before the shift: T003.WAV is 299 s away, T002.WAV 301
    // s.
    EXPECT_THAT(day.out.lines(), Contains("Sincronía: A001C002 sin WAV que lo cubra según Resolve (TC "
                                          "10:05:00:00–10:05:10:00); cercanos: T003.WAV (10:09:59:00), T002.WAV "
                                          "(09:59:59:00)"));

    // Coverage without the off-speed clip.
    const Json& check = m.data["audio_check"];
    // Four clips less the off-speed one, which is listed separately.
    EXPECT_EQ(m.data["phases"]["audio_check"]["clips"], 3);
    EXPECT_EQ(check["offspeed"], Json::array({"A001C002"}));
    EXPECT_EQ(check["fps"], 24.0);

    // One sync call: the clips to sync, then the sound that is not shadowed.
    const auto sync = day.calls("AutoSyncAudio");
    ASSERT_EQ(sync.size(), 1u);
    // A001C002 is left out as off-speed and T001.WAV as shadowed by the longer T002.WAV. T004.WAV
    // stays in despite its refused shift, and so does T005.WAV, which covers no clip.
    EXPECT_EQ(sync[0]["args"][0],
              Json::array({"A001C001", "A001C003", "A001C004", "T002.WAV", "T003.WAV", "T004.WAV", "T005.WAV"}));
    EXPECT_EQ(m.data["audio_shadowed"], Json::array({"T001.WAV"}));
    EXPECT_EQ(check["shadowed"], Json::array({"T001.WAV"}));
    EXPECT_EQ(check["shadowed_clips"].dump(), R"({"T001.WAV":["A001C001"]})");
    EXPECT_EQ(m.data["phases"]["audio_sync"]["ok"], true);
    EXPECT_EQ(m.data["phases"]["audio_sync"]["mode"], "timecode");
    EXPECT_EQ(m.data["phases"]["audio_sync"]["skipped_offspeed"], 1);
    EXPECT_EQ(m.data["phases"]["audio_sync"]["shadowed"], 1);
    EXPECT_GE(m.data["phases"]["audio_sync"]["settings"].get<int>(), 2);

    // Scene and take: from sound, completed by the camera report, MOS kept on a real take only.
    EXPECT_THAT(day.calls_on("SetMetadata", "A001C001"), Contains(Json::array({"Take", "03"})));
    // The report's "47/1" completes the sound's "47-", with the slash written as a dash. A001C004
    // keeps the sound's "47" although its report row also says "47/1", because that scene was
    // already whole.
    EXPECT_THAT(day.calls_on("SetMetadata", "A001C003"), Contains(Json::array({"Scene", "47-1"})));
    EXPECT_THAT(day.calls_on("SetMetadata", "A001C003"), Contains(Json::array({"Take", "07 MOS"})));
    EXPECT_THAT(day.calls_on("SetMetadata", "A001C004"), Contains(Json::array({"Scene", "47"})));
    // Neither source has a take number for this clip, so Take must not be written at all, not even
    // as a bare "MOS".
    for (const auto& args : day.calls_on("SetMetadata", "A001C004")) EXPECT_NE(args[0], "Take");
    const Json& st = m.data["phases"]["scene_take"];
    EXPECT_EQ(st["clips"], 4);
    // These counts overlap and do not add up to the four clips: A001C003 is in both from_wav and
    // from_camera_report. from_report is A001C002, which got its scene from the T011 row of the
    // sound report.
    EXPECT_EQ(st["from_wav"], 3);
    EXPECT_EQ(st["from_camera_report"], 1);
    EXPECT_EQ(st["from_report"], 1);
    EXPECT_EQ(st["report_rows"], 2);
    EXPECT_THAT(day.calls_on("SetMetadata", "A001C002"), Contains(Json::array({"Scene", "77"})));
    EXPECT_EQ(st["mos"], 1);
    EXPECT_EQ(check["mos"], Json::array({"A001C003"}));

    // The summary: the MOS clip's camera sound is a guide only, the off-speed clip goes without.
    EXPECT_EQ(check["camera_audio"], 1);
    EXPECT_EQ(check["guide_only"], Json::array({"A001C003"}));
    EXPECT_EQ(check["synced"], Json::array({"A001C001", "A001C004"}));
    EXPECT_EQ(check["unsynced"], Json::array({"A001C002", "A001C003"}));
    EXPECT_EQ(check["without_audio"], Json::array({"A001C002"}));
    EXPECT_EQ(check["ok"], false);

    EXPECT_THAT(m.data["errors"], ElementsAre("no se pudo mover el TC de T004.WAV (+6 cuadros)"));
}

TEST(ResolveJobEngine, SyncFailures) {
    struct Row {
        const char* name;
        Json config;
        std::vector<std::string> errors;
        bool ok;
    };
    const std::string muted_warning =
        "AutoSyncAudio devolvió False: los dailies con audio saldrían mudos. Revisa que los WAV tengan timecode y que "
        "cubran los clips.";
    // Missing constants are reported, but the sync can still succeed. A raised error gives two
    // entries, its own text and then the warning about mute dailies; a plain refusal gives the
    // warning alone.
    const std::vector<Row> rows = {
        {"no sync constants",
         {{"hide_constants", true}},
         {"la API instalada no expone las constantes de AutoSyncAudio"},
         true},
        {"AutoSyncAudio raising",
         {{"faults", Json::array({{{"call", "AutoSyncAudio"}, {"kind", "throw"}, {"message", "no media"}}})}},
         {"AutoSyncAudio falló: no media", muted_warning},
         false},
        {"AutoSyncAudio refusing", {{"faults", Json::array({{{"call", "AutoSyncAudio"}}})}}, {muted_warning}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Day day;
        day.with_sound();
        write_clip(day.card(), {"A001C001", "10:00:00:00", 24});
        // The sound starts with the clip and lasts twice as long, so coverage cannot be the cause
        // of a failure here.
        write_sound(day.sound_dir(), "T001.WAV", at(10, 0, 0), 2);
        day.config = row.config;
        const Manifest m = day.run();
        EXPECT_THAT(m.data["errors"], ::testing::ElementsAreArray(row.errors));
        EXPECT_EQ(day.calls("AutoSyncAudio").size(), 1u);  // still attempted
        EXPECT_EQ(m.data["phases"]["audio_sync"]["ok"], row.ok);
    }
}

TEST(ResolveJobEngine, MetadataFromTheDitCsvTheMapAndTheLut) {
    Day day;
    write_clip(day.card(), {"A001C001", "10:00:00:00", 24});
    write_clip(day.card(), {"A001C002", "10:01:00:00", 24});
    // Each row leaves some cells empty. An empty cell is not sent, so it can neither blank a field
    // nor be rejected.
    day.order.metadata_csv = test::write_file(day.dir / "dit.csv",
                                              "Name,Scene,Camera,Notes,Unit\n"
                                              "A001C001,12A,ALEXA 35,,Segunda unidad\n"
                                              "A001C002,,,buena,\n");
    // Each pair is the metadata key to set and the CSV column to read it from. "Unidad" is a key
    // the engine does not accept.
    day.order.metadata_map = {{"Scene", "Scene"}, {"Camera Type", "Camera"}, {"Comments", "Notes"}, {"Unidad", "Unit"}};
    // A 2-point cube needs 2 × 2 × 2 = 8 rows, red changing fastest; these map each corner to
    // itself. The name without its extension is what ends up in "LUT Used".
    day.order.lut = test::write_file(day.dir / "show_look.cube",
                                     "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
    const Manifest m = day.run();

    // Mapped keys come first, in the map's order, then the shoot day and the LUT.
    EXPECT_EQ(m.data["clips"]["A001C001"]["metadata"].dump(),
              R"({"Scene":"12A","Camera Type":"ALEXA 35","Shoot Day":"DAY 03","LUT Used":"show_look"})");
    // The rejected value is kept per clip and stays out of "metadata". The second clip has no
    // Unit, so nothing was tried and the key is absent. The error names the key once for the whole
    // run.
    EXPECT_EQ(m.data["clips"]["A001C001"]["metadata_rejected"].dump(), R"({"Unidad":"Segunda unidad"})");
    EXPECT_EQ(m.data["clips"]["A001C002"]["metadata"].dump(),
              R"({"Comments":"buena","Shoot Day":"DAY 03","LUT Used":"show_look"})");
    EXPECT_FALSE(m.data["clips"]["A001C002"].contains("metadata_rejected"));
    EXPECT_EQ(m.data["phases"]["metadata"]["clips_with_metadata"], 2);
    EXPECT_EQ(m.data["phases"]["metadata"]["rows_in_source"], 2);
    EXPECT_EQ(m.data["phases"]["metadata"]["rejected"], Json::array({"Unidad"}));
    EXPECT_THAT(m.data["errors"], ElementsAre("SetMetadata rechazó las claves: ['Unidad']"));
}

TEST(ResolveJobEngine, EmptyAndMalformedPropertiesReadAsDefaults) {
    Day day;
    day.with_sound();
    write_clip(day.card(), {"A001C001", "10:00:00:00", 24});
    write_clip(day.card(), {"A001C002", "10:00:00:00", 24});
    write_sound(day.sound_dir(), "T001.WAV", at(10, 0, 0), 2);
    test::write_file(day.dir / "OCF/sound_report.csv",
                     "File Name,Scene,Take,Start TC,Length\nT001.WAV,5,1,10:00:00:00,00:00:02\n");
    test::write_file(day.dir / "sync_offsets.json", R"({"default": 2})");
    day.order.sync_fixes = day.dir / "sync_offsets.json";
    // The files on disk are sound; the overrides only change what the engine reports about them.
    // One clip answers with blanks and the other with text that does not parse, so both ways of
    // having no value are covered.
    const Json empty = {{"Frames", ""}, {"FPS", ""}, {"Start TC", ""}, {"Audio Ch", ""}, {"Duration", ""}};
    const Json garbage = {
        {"Frames", "lots"}, {"FPS", "fast"}, {"Start TC", "10:00"}, {"Audio Ch", "two"}, {"Duration", "x"}};
    // The start of T001.WAV has a capital letter O in place of a zero, so it looks like a timecode
    // but does not parse as one.
    day.config = {{"overrides",
                   {{"A001C001.mov", {{"properties", empty}}},
                    {"A001C002.mov", {{"properties", garbage}, {"metadata", {{"Camera FPS", "fast"}}}}},
                    {"T001.WAV", {{"properties", {{"Start TC", "1O:00:00:00"}, {"Frames", ""}}}}}}}};

    const Manifest m = day.run();
    // Reaching this phase shows that no earlier one gave up on the bad values.
    EXPECT_TRUE(m.data["phases"].contains("scene_take"));
    EXPECT_EQ(m.data["clips"]["A001C001"]["frames"], 0);
    EXPECT_EQ(m.data["clips"]["A001C002"]["frames"], 0);
    EXPECT_EQ(m.data["offspeed"], Json::object());
    // The list holds the rates as the clips report them: the empty one is left out, the unreadable
    // one is kept as text. Neither makes a clip off-speed.
    EXPECT_EQ(m.data["phases"]["import_ocf"]["fps"], Json::array({"fast"}));
    // The malformed start counts as midnight and moves from there.
    EXPECT_THAT(day.calls_on("SetClipProperty", "T001.WAV"), ElementsAre(Json::array({"Start TC", "00:00:00:02"})));
    // Both "" and "two" read as no audio channels, so neither clip counts as having camera sound.
    EXPECT_EQ(m.data["audio_check"]["camera_audio"], 0);
}

}  // namespace
}  // namespace qz::render_job::resolve_job
