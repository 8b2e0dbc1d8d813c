// The Resolve stand-in's engine in-process on real files: projects and templates, media probed
// by its own ffprobe (MOV and MXF timecode, bext start at the project rate, iXML scene and
// take), overrides, metadata, timecode sound sync, timelines, fault switches and the call log.

#include "standins/resolve/engine.hpp"

#include "base/json.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace qz::standin::resolve {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using ::testing::ElementsAre;

// Gives each test its own temporary folder and small builders for engines, projects and sound
// files. No engine is kept in the fixture, so a test chooses its Config before it creates one.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing tool shows as
        // one clear failure and not as a string of import errors.
        if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    }
    std::shared_ptr<Engine> engine(Config c = {}) { return Engine::create(std::move(c)); }
    // The new project also becomes the current one. The name must be free within the engine, so a
    // test that calls this repeatedly makes a new engine each time.
    static api::ProjectPtr project(const std::shared_ptr<Engine>& e, const std::string& name = "day") {
        return e->GetProjectManager()->CreateProject(name);
    }
    // A broadcast WAV starting at `seconds` after midnight, with scene and take in its iXML.
    fs::path wav(const std::string& name, double start_seconds, double length, const std::string& scene = "",
                 const std::string& take = "", std::uint16_t channels = 2) {
        // The bext time reference counts samples since midnight, here at 48000 a second: a start
        // of 36000.2 s becomes 1728009600. Rounding matters because the product of such a fraction
        // may fall just under the whole number, and a plain cast would lose a sample.
        return test::write_wav(
            dir / name,
            {.bext = test::Bext{.time_reference = static_cast<std::uint64_t>(std::llround(start_seconds * 48000))},
             .ixml = scene.empty() ? "" : test::ixml_text(scene, take),
             .seconds = length,
             .channels = channels});
    }
    TempDir dir;
};

TEST_F(EngineTest, ProjectsRefuseATakenNameAndStartWithDefaultSettings) {
    auto e = engine();
    auto pm = e->GetProjectManager();
    EXPECT_EQ(pm->GetCurrentProject(), nullptr);
    auto p = pm->CreateProject("day_1");
    ASSERT_TRUE(p);
    EXPECT_EQ(pm->CreateProject("day_1"), nullptr);
    EXPECT_EQ(pm->CreateProject(""), nullptr);
    // The two refused calls above must not disturb the current project. Identity is compared
    // through api::same, not by comparing the pointers directly.
    EXPECT_TRUE(api::same(pm->GetCurrentProject(), p));
    EXPECT_EQ(p->GetSetting("timelineFrameRate"), "24");
    EXPECT_EQ(p->GetSetting("colorScienceMode"), "davinciYRGB");
    EXPECT_TRUE(p->GetSetting("noSuchSetting").is_null());
    EXPECT_FALSE(p->SetSetting("noSuchSetting", "1"));
    // A known key is not enough: the value is checked too, and a refused one is not stored.
    EXPECT_FALSE(p->SetSetting("timelineFrameRate", "fast"));
    // A number is accepted but reads back as text, so 25 gives "25".
    EXPECT_TRUE(p->SetSetting("timelineFrameRate", 25));
    EXPECT_EQ(p->GetSetting("timelineFrameRate"), "25");
    EXPECT_TRUE(p->SetSetting("timelineFrameRate", "23.976"));
    EXPECT_EQ(p->GetSetting("timelineFrameRate"), "23.976");
    // Without a key the call returns all the settings as one object.
    const Json all = p->GetSetting();
    EXPECT_EQ(all["timelineResolutionWidth"], "1920");
    EXPECT_TRUE(pm->SaveProject());
}

TEST_F(EngineTest, TemplateExportedAndImportedUnderANewName) {
    auto e = engine();
    auto pm = e->project_manager();
    auto p = std::dynamic_pointer_cast<Project>(pm->CreateProject("template"));
    ASSERT_TRUE(p->SetSetting("colorScienceMode", "davinciYRGBColorManagedv2"));
    ASSERT_TRUE(p->SetSetting("timelineResolutionWidth", "3840"));
    const auto clip = test::make_clip(dir / "A001C001.mov");
    auto items = p->GetMediaPool()->ImportMedia({clip.string()});
    ASSERT_EQ(items.size(), 1u);
    auto t = p->GetMediaPool()->CreateTimelineFromClips("Dailies", items);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->SetOutputBlanking({{"Top", 21}, {"Bottom", 1059}, {"Left", 0}, {"Right", 1920}}));
    ASSERT_TRUE(pm->ExportProject("template", (dir / "template.json").string()));

    // Three refusals come before the good import: a taken name, JSON that is not a template, and a
    // missing file. Import reports only true or false, so the project itself is fetched by
    // LoadProject afterwards.
    EXPECT_FALSE(pm->ImportProject((dir / "template.json").string(), "template"));  // the name is taken
    test::write_file(dir / "not_a_template.json", R"({"a": 1})");
    EXPECT_FALSE(pm->ImportProject((dir / "not_a_template.json").string(), "other"));
    EXPECT_FALSE(pm->ImportProject((dir / "missing.json").string(), "other"));
    ASSERT_TRUE(pm->ImportProject((dir / "template.json").string(), "day_2"));
    auto q = pm->LoadProject("day_2");
    ASSERT_TRUE(q);
    // The name is the one given at import, not the "template" it was exported under.
    EXPECT_EQ(q->GetName(), "day_2");
    EXPECT_EQ(q->GetSetting("colorScienceMode"), "davinciYRGBColorManagedv2");
    ASSERT_EQ(q->GetTimelineCount(), 1);
    // Timelines are counted from 1, not 0, and so are the tracks below.
    auto qt = q->GetTimelineByIndex(1);
    EXPECT_EQ(qt->GetName(), "Dailies");
    EXPECT_EQ(qt->GetOutputBlanking()["Top"], 21);
    auto old = qt->GetItemListInTrack("video", 1);
    ASSERT_EQ(old.size(), 1u);
    // The template carries the path of the media, so the imported timeline still refers to the
    // original clip file.
    EXPECT_EQ(old[0]->GetMediaPoolItem()->GetClipProperty("File Path"), clip.string());
    EXPECT_EQ(pm->LoadProject("nobody"), nullptr);
}

TEST_F(EngineTest, ImportProbesMovAndMxfTimecodeAndLeavesUnreadableFilesOut) {
    auto e = engine();
    auto p = project(e);
    const auto mov = test::make_clip(dir / "A001C003_250314_R1AB.mov",
                                     {.rate = "24", .frames = 30, .timecode = "01:02:03:04", .audio_channels = 2});
    const auto mxf = test::make_clip(dir / "B001C001.mxf", {.rate = "25", .frames = 20, .timecode = "10:00:00:05"});
    test::write_file(dir / "broken.mov", "not a movie");
    auto pool = p->GetMediaPool();
    // Good and bad files are mixed on purpose: the unreadable and missing ones are dropped without
    // failing the call, and the rest keep the order they were passed in. That is why items[0] is
    // the MOV and items[1] the MXF below.
    auto items =
        pool->ImportMedia({mov.string(), (dir / "broken.mov").string(), mxf.string(), (dir / "missing.mov").string()});
    ASSERT_EQ(items.size(), 2u);
    // Properties are read as text, numbers included. Duration is the frame count written as
    // timecode at the clip's own rate: 30 frames at 24 are one second and 6 frames, "00:00:01:06",
    // while 20 frames at 25 stay below a second. The reel name is the file name without its
    // extension.
    struct Row {
        const char* key;
        std::string mov, mxf;
    } rows[] = {{"Clip Name", "A001C003_250314_R1AB.mov", "B001C001.mxf"},
                {"File Path", mov.string(), mxf.string()},
                {"Reel Name", "A001C003_250314_R1AB", "B001C001"},
                {"FPS", "24", "25"},
                {"Frames", "30", "20"},
                {"Start TC", "01:02:03:04", "10:00:00:05"},
                {"Duration", "00:00:01:06", "00:00:00:20"},
                {"Resolution", "160x90", "160x90"},
                {"Audio Ch", "2", "0"},
                {"Format", "QuickTime", "MXF"},
                {"Video Codec", "Apple ProRes 4444", "MPEG-2"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(items[0]->GetClipProperty(row.key), row.mov);
        EXPECT_EQ(items[1]->GetClipProperty(row.key), row.mxf);
    }
    EXPECT_EQ(items[0]->GetName(), "A001C003_250314_R1AB.mov");
    EXPECT_EQ(items[0]->GetClipProperty()["Type"], "Video + Audio");
    EXPECT_EQ(pool->GetRootFolder()->GetClipList().size(), 2u);
    // The three probes are the MOV, the broken file and the MXF.
    EXPECT_EQ(e->probe_count(), 3);  // the missing file is not probed
}

TEST_F(EngineTest, BextTimeReferenceIsTheStartAtTheProjectRate) {
    // Half a second is 12 frames at 24 but 12.5 at 25, and the part frame is dropped, so both rows
    // end in ":12". At 25, 0.2 s is exactly 5 frames. The length is 30 s in each row, giving 30 x
    // 24 = 720 or 30 x 25 = 750 frames.
    struct Row {
        const char* rate;
        double start;  // seconds after midnight
        const char* tc;
        const char* frames;
    } rows[] = {{"24", 10 * 3600 + 0.5, "10:00:00:12", "720"},
                {"25", 10 * 3600 + 0.5, "10:00:00:12", "750"},
                {"25", 36000.2, "10:00:00:05", "750"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.rate) + " " + row.tc);
        // A new engine per row frees the project name "day" and keeps the previous row's clip and
        // rate out of this one.
        auto e = engine();
        auto p = project(e);
        // The rate is set before the import because a sound file takes its FPS, start timecode and
        // frame count from the project.
        ASSERT_TRUE(p->SetSetting("timelineFrameRate", row.rate));
        const auto path = wav("T001.WAV", row.start, 30, "12A", "3");
        auto items = p->GetMediaPool()->ImportMedia({path.string()});
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0]->GetClipProperty("Start TC"), row.tc);
        EXPECT_EQ(items[0]->GetClipProperty("FPS"), row.rate);
        EXPECT_EQ(items[0]->GetClipProperty("Frames"), row.frames);
        EXPECT_EQ(items[0]->GetClipProperty("Audio Ch"), "2");
        EXPECT_EQ(items[0]->GetClipProperty("Type"), "Audio");
        EXPECT_EQ(items[0]->GetMetadata("Scene"), "12A");
        EXPECT_EQ(items[0]->GetMetadata("Take"), "3");
    }
}

TEST_F(EngineTest, SceneAndTakeOfASoundFileFromItsIxmlElseItsBextDescription) {
    struct Row {
        const char* name;
        std::string description;  // bext description
        std::string ixml;
        const char* scene;
        const char* take;
    };
    // The third row fills both sources with different values, so it shows which one wins; with
    // equal values the order of precedence would go unnoticed. The last row expects empty text,
    // not an error, when neither is there.
    const std::vector<Row> rows = {
        {"iXML only", "", test::ixml_text("12A", "3"), "12A", "3"},
        {"bext description only", test::bext_description("47-1", "2"), "", "47-1", "2"},
        {"iXML before the description", test::bext_description("9", "9"), test::ixml_text("12A", "3"), "12A", "3"},
        {"neither", "", "", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto e = engine();
        auto p = project(e);
        // 48000 x 36000 samples place the start at ten o'clock. The same file name is written
        // again for each row, so only the scene and take sources differ.
        const auto path = test::write_wav(
            dir / "T002.WAV", {.bext = test::Bext{.description = row.description, .time_reference = 48000ull * 36000},
                               .ixml = row.ixml,
                               .seconds = 2});
        auto items = p->GetMediaPool()->ImportMedia({path.string()});
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0]->GetMetadata("Scene"), row.scene);
        EXPECT_EQ(items[0]->GetMetadata("Take"), row.take);
    }
}

TEST_F(EngineTest, OverridesSetCameraSpeedAndReelsAndMetadataKeysAreAFixedSet) {
    Config c;
    // An override finds its clip by the full file name, as in the first entry, or by the name
    // without extension, as in the second.
    c.overrides = {{"A001C001.mov", {{"metadata", {{"Camera FPS", 48}}}}},
                   {"A001C002", {{"properties", {{"Reel Name", ""}}}}}};
    auto e = engine(c);
    auto p = project(e);
    auto items = p->GetMediaPool()->ImportMedia(
        {test::make_clip(dir / "A001C001.mov").string(), test::make_clip(dir / "A001C002.mov").string()});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->GetMetadata("Camera FPS"), "48");
    EXPECT_EQ(items[0]->GetClipProperty("Reel Name"), "A001C001");
    // An empty override is a real value: it replaces the reel name taken from the file name and
    // does not fall back to it.
    EXPECT_EQ(items[1]->GetClipProperty("Reel Name"), "");
    EXPECT_EQ(items[1]->GetMetadata("Camera FPS"), "");

    EXPECT_TRUE(items[1]->SetMetadata("Scene", "47-1"));
    EXPECT_TRUE(items[1]->SetMetadata("Shoot Day", "DÍA 3"));
    // Metadata accepts only known keys, so a misspelt or invented one returns false and does not
    // show up in the full listing below.
    EXPECT_FALSE(items[1]->SetMetadata("Colour Grade", "warm"));
    EXPECT_EQ(items[1]->GetMetadata("Scene"), "47-1");
    // Without a key, only the fields that have been set are returned; the unset "Camera FPS",
    // which reads as empty text on its own, is left out.
    EXPECT_EQ(items[1]->GetMetadata(), (Json{{"Scene", "47-1"}, {"Shoot Day", "DÍA 3"}}));
    EXPECT_TRUE(items[1]->SetName("A001C002"));
    EXPECT_EQ(items[1]->GetName(), "A001C002");
    EXPECT_FALSE(items[1]->SetName(""));
    EXPECT_TRUE(items[1]->SetClipProperty("Start TC", "10:00:00:00"));
    EXPECT_EQ(items[1]->GetClipProperty("Start TC"), "10:00:00:00");
    // The text has the form of a timecode, but frame 99 does not exist at the clip's rate.
    EXPECT_FALSE(items[1]->SetClipProperty("Start TC", "10:00:00:99"));
    // The frame count comes from the media itself and cannot be written, unlike the start
    // timecode.
    EXPECT_FALSE(items[1]->SetClipProperty("Frames", "12"));
}

TEST_F(EngineTest, AutoSyncAudioGivesEachClipTheFirstPassedSoundCoveringItsFirstFrame) {
    auto e = engine();
    auto p = project(e);
    auto pool = p->GetMediaPool();
    // In seconds after midnight, A starts at 36010, B at 36060 and C at 39600.
    auto clips = pool->ImportMedia({
        test::make_clip(dir / "A.mov", {.timecode = "10:00:10:00"}).string(),  // inside both long takes
        test::make_clip(dir / "B.mov", {.timecode = "10:01:00:00"}).string(),  // only the second covers it
        test::make_clip(dir / "C.mov", {.timecode = "11:00:00:00"}).string(),  // no sound at all
    });
    ASSERT_EQ(clips.size(), 3u);
    // Set before the sync, so that B can show that an existing scene is kept while its empty take
    // is filled in.
    ASSERT_TRUE(clips[1]->SetMetadata("Scene", "9"));
    // The sounds cover 36005 to 36015, 36000 to 36030 and 36000 to 36090. B at 36060 is therefore
    // past the end of first.WAV and inside second.WAV.
    auto sounds = pool->ImportMedia({wav("short.WAV", 36005, 10, "1", "1", 1).string(),
                                     wav("first.WAV", 36000, 30, "12A", "3", 2).string(),
                                     wav("second.WAV", 36000, 90, "14", "2", 4).string()});
    ASSERT_EQ(sounds.size(), 3u);
    // The constants are optional values, since a Config can hide them, so they are dereferenced to
    // serve as keys and values.
    api::SyncSettings settings = {{*e->AUDIO_SYNC_MODE(), *e->AUDIO_SYNC_TIMECODE()},
                                  {*e->AUDIO_SYNC_RETAIN_EMBEDDED_AUDIO(), false}};
    std::vector<api::MediaPoolItemPtr> all = clips;
    // short.WAV also covers A but is not passed, so it must not be chosen although it is in the
    // media pool. Of the two that are passed, first.WAV comes earlier and wins for A.
    all.push_back(sounds[1]);
    all.push_back(sounds[2]);
    ASSERT_TRUE(pool->AutoSyncAudio(all, settings));
    EXPECT_EQ(clips[0]->GetClipProperty("Synced Audio"), "first.WAV");
    EXPECT_EQ(clips[0]->GetClipProperty("Audio Ch"), "2");
    EXPECT_EQ(clips[0]->GetMetadata("Scene"), "12A");
    EXPECT_EQ(clips[0]->GetMetadata("Take"), "3");
    EXPECT_EQ(clips[1]->GetClipProperty("Synced Audio"), "second.WAV");
    EXPECT_EQ(clips[1]->GetClipProperty("Audio Ch"), "4");
    EXPECT_EQ(clips[1]->GetMetadata("Scene"), "9");  // a scene already set is kept
    EXPECT_EQ(clips[1]->GetMetadata("Take"), "2");
    EXPECT_EQ(clips[2]->GetClipProperty("Synced Audio"), "");
    // C has no audio of its own and found no sound, so its count stays 0. The call as a whole
    // still succeeds, so callers must look at each clip to learn whether it was synced.
    EXPECT_EQ(clips[2]->GetClipProperty("Audio Ch"), "0");

    // Bad settings and calls without sound are refused.
    EXPECT_FALSE(pool->AutoSyncAudio(all, {{99, true}}));
    EXPECT_FALSE(pool->AutoSyncAudio(all, {{*e->AUDIO_SYNC_MODE(), "timecode"}}));
    EXPECT_FALSE(pool->AutoSyncAudio(clips, {}));
    // A shifted start moves the cover: the short sound now covers A's first frame first.
    ASSERT_TRUE(sounds[0]->SetClipProperty("Start TC", "10:00:09:00"));
    // short.WAV now runs from 10:00:09 to 10:00:19 and is passed ahead of first.WAV. Empty
    // settings are accepted, and a second sync replaces the sound A already had.
    ASSERT_TRUE(pool->AutoSyncAudio({clips[0], sounds[0], sounds[1]}, {}));
    EXPECT_EQ(clips[0]->GetClipProperty("Synced Audio"), "short.WAV");
}

TEST_F(EngineTest, TimelinesKeepItemsInOrderAndStartTimecodeMovesThemAll) {
    auto e = engine();
    auto p = project(e);
    auto pool = p->GetMediaPool();
    auto clips = pool->ImportMedia({test::make_clip(dir / "A.mov", {.frames = 24}).string(),
                                    test::make_clip(dir / "B.mov", {.frames = 12, .audio_channels = 1}).string()});
    auto t = pool->CreateTimelineFromClips("Day", clips);
    ASSERT_TRUE(t);
    EXPECT_EQ(pool->CreateTimelineFromClips("Day", clips), nullptr);  // the name is taken
    EXPECT_TRUE(api::same(p->GetCurrentTimeline(), t));
    EXPECT_EQ(t->GetStartTimecode(), "01:00:00:00");
    // One hour at the default 24 frames a second is 3600 x 24 = 86400.
    EXPECT_EQ(t->GetStartFrame(), 86400);
    // Items lie end to end and the end frame is exclusive: A's 24 frames run from 86400 to 86424,
    // which is also where B starts, and B's 12 frames end at 86436.
    auto v = t->GetItemListInTrack("video", 1);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->GetStart(), 86400);
    EXPECT_EQ(v[0]->GetEnd(), 86424);
    EXPECT_EQ(v[1]->GetStart(), 86424);
    EXPECT_EQ(v[1]->GetEnd(), 86436);
    // Only B was made with sound, so the audio track has one item against two on the video track.
    EXPECT_EQ(t->GetItemListInTrack("audio", 1).size(), 1u);
    EXPECT_TRUE(api::same(v[1]->GetMediaPoolItem(), clips[1]));

    ASSERT_TRUE(t->SetStartTimecode("10:00:00:00"));
    // A refused timecode leaves the start set just before: 36000 s x 24 = 864000.
    EXPECT_FALSE(t->SetStartTimecode("25:00:00:00"));
    EXPECT_EQ(t->GetStartFrame(), 864000);
    // The items are fetched again after the move; both have shifted by the same amount, so their
    // order and lengths stay the same.
    auto moved = t->GetItemListInTrack("video", 1);
    EXPECT_EQ(moved[0]->GetStart(), 864000);
    EXPECT_EQ(moved[1]->GetStart(), 864024);
    EXPECT_EQ(moved[1]->GetEnd(), 864036);
    EXPECT_FALSE(p->SetSetting("timelineFrameRate", "25"));  // fixed once a timeline exists

    ASSERT_TRUE(t->DeleteClips(moved, false));
    EXPECT_TRUE(t->GetItemListInTrack("video", 1).empty());
    // No timeline is passed: the clips go to the project's current one.
    auto appended = pool->AppendToTimeline({clips[1]});
    ASSERT_EQ(appended.size(), 1u);
    EXPECT_TRUE(t->SetName("Day 2"));
    EXPECT_EQ(t->GetName(), "Day 2");

    // Top must lie above Bottom, and only the four known edges are accepted. The check below shows
    // that a refused call leaves the full 1920 by 1080 frame in place.
    EXPECT_FALSE(t->SetOutputBlanking({{"Top", 600}, {"Bottom", 500}}));
    EXPECT_FALSE(t->SetOutputBlanking({{"Middle", 1}}));
    EXPECT_EQ(t->GetOutputBlanking(), (Json{{"Top", 0}, {"Bottom", 1080}, {"Left", 0}, {"Right", 1920}}));
}

TEST_F(EngineTest, RenderPresetsFormatsAndCodecs) {
    auto e = engine();
    auto p = std::dynamic_pointer_cast<Project>(project(e));
    EXPECT_EQ(p->GetRenderFormats()["MXF OP1A"], "mxf_op1a");
    EXPECT_EQ(p->GetRenderCodecs("mxf_op1a")["DNxHR HQ"], "DNxHRHQ");
    // An unknown format gives an empty list of codecs, not an error.
    EXPECT_TRUE(p->GetRenderCodecs("avi").empty());
    ASSERT_TRUE(p->LoadRenderPreset("YouTube - 1080p"));
    EXPECT_EQ(p->GetCurrentRenderFormatAndCodec(), (Json{{"format", "mp4"}, {"codec", "H264"}}));
    EXPECT_FALSE(p->LoadRenderPreset("No Such Preset"));
    // Format and codec may be given by their display names, as here, but read back as the short
    // ids "mov" and "ProRes422LT".
    EXPECT_TRUE(p->SetCurrentRenderFormatAndCodec("QuickTime", "Apple ProRes 422 LT"));
    EXPECT_EQ(p->GetCurrentRenderFormatAndCodec(), (Json{{"format", "mov"}, {"codec", "ProRes422LT"}}));
    // The codec must belong to the format: a ProRes id is refused for mp4.
    EXPECT_FALSE(p->SetCurrentRenderFormatAndCodec("mp4", "ProRes422HQ"));
    ASSERT_TRUE(p->SaveAsNewRenderPreset("Dailies LT"));
    // Saving under an existing name does not overwrite the preset.
    EXPECT_FALSE(p->SaveAsNewRenderPreset("Dailies LT"));
    const auto presets = p->GetRenderPresetList();
    EXPECT_NE(std::find(presets.begin(), presets.end(), "Dailies LT"), presets.end());
    EXPECT_FALSE(p->AddRenderJob());  // no timeline, no target folder
}

TEST_F(EngineTest, FaultSwitchesPerCallAndName) {
    Config c;
    // Each entry picks its calls by method name and, where given, by argument or by the name of
    // the object called. Two of the GetSetting entries differ only in their argument, so one
    // setting can be altered while a third key still reads normally.
    c.faults = {
        {.call = "SetSetting", .arg = "colorSpaceInput", .kind = FaultKind::False},
        {.call = "GetSetting", .arg = "colorSpaceOutput", .kind = FaultKind::Alter},
        {.call = "GetSetting", .arg = "", .kind = FaultKind::Throw, .message = "settings are locked"},
        {.call = "ImportMedia", .arg = "B.mov", .kind = FaultKind::None},
        {.call = "SetMetadata", .object = "A.mov", .kind = FaultKind::False, .times = 1},
        {.call = "CreateProject", .arg = "refused", .kind = FaultKind::None},
    };
    c.hidden_constants = {"AUDIO_SYNC_MODE"};
    auto e = engine(c);
    EXPECT_EQ(e->GetProjectManager()->CreateProject("refused"), nullptr);
    auto p = project(e);
    EXPECT_FALSE(p->SetSetting("colorSpaceInput", "ARRI LogC4"));
    EXPECT_TRUE(p->SetSetting("colorSpaceOutput", "Rec.709 Gamma 2.4"));
    // The altered value differs from the stored one by a single trailing space, close enough to
    // slip past a caller that does not compare exactly.
    EXPECT_EQ(p->GetSetting("colorSpaceOutput"), "Rec.709 Gamma 2.4 ");
    EXPECT_EQ(p->GetSetting("colorSpaceTimeline"), "Rec.709 Gamma 2.4");
    try {
        // The throwing entry is hit by the call without a key; the two reads above, which name a
        // key, did not set it off.
        p->GetSetting();
        FAIL() << "GetSetting() did not throw";
    } catch (const api::CallError& err) {
        EXPECT_STREQ(err.what(), "settings are locked");
    }
    auto items = p->GetMediaPool()->ImportMedia(
        {test::make_clip(dir / "A.mov").string(), test::make_clip(dir / "B.mov").string()});
    // The fault on B.mov removes that one clip from the result and leaves the rest of the import
    // alone.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0]->SetMetadata("Scene", "1"));
    EXPECT_TRUE(items[0]->SetMetadata("Scene", "1"));  // the switch hit once
    // A hidden constant comes back empty, while the one next to it keeps its value.
    EXPECT_FALSE(e->AUDIO_SYNC_MODE());
    EXPECT_EQ(e->AUDIO_SYNC_TIMECODE(), SyncConstants::TIMECODE);
}

TEST_F(EngineTest, CallLogRecordsEveryCallWithItsArgumentsInMemoryAndInAFile) {
    Config c;
    c.log = dir / "calls.jsonl";
    auto e = engine(c);
    auto p = project(e, "logged");
    p->SetSetting("timelineFrameRate", 25);
    auto items = p->GetMediaPool()->ImportMedia({test::make_clip(dir / "A.mov").string()});
    items[0]->SetName("A");
    const auto renames = e->calls_of("SetName");
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0]["object"], "MediaPoolItem");
    // The entry holds the name the clip had when the call was made, so a rename is logged under
    // the old name with the new one in its arguments.
    EXPECT_EQ(renames[0]["name"], "A.mov");
    EXPECT_EQ(renames[0]["args"], Json::array({"A"}));
    // The engine is still alive here, so each line has to reach the file as it is logged and not
    // only when the engine closes.
    std::ifstream in(dir / "calls.jsonl");
    std::vector<Json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(base::parse_json(line));
    ASSERT_EQ(lines.size(), e->calls().size());
    EXPECT_EQ(lines[0]["call"], "GetProjectManager");
    EXPECT_EQ(lines[1]["call"], "CreateProject");
    EXPECT_EQ(lines[1]["args"], Json::array({"logged"}));
    // Arguments keep their JSON type in the log: 25 stays a number, although the setting itself is
    // stored as text.
    EXPECT_EQ(lines[2]["args"], Json::array({"timelineFrameRate", 25}));
}

TEST_F(EngineTest, MetadataExportIsUtf16WithAByteOrderMark) {
    auto e = engine();
    auto p = project(e);
    auto items = p->GetMediaPool()->ImportMedia({test::make_clip(dir / "A.mov").string()});
    items[0]->SetMetadata("Scene", "Ñ1");
    ASSERT_TRUE(p->GetMediaPool()->ExportMetadata((dir / "meta.csv").string(), items));
    const std::string bytes = base::read_file(dir / "meta.csv");
    ASSERT_GE(bytes.size(), 4u);
    // The literal is split because "F" is a hex digit and would otherwise be read as part of the
    // \xFE escape. The explicit length 4 is needed because the text holds a zero byte, where a
    // plain string constructor would stop.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFE"
                                              "F\0",
                                              4));
    // Ñ is U+00D1, so its low byte D1 comes first and 00 follows. The split keeps "\0" and "1"
    // from merging into one octal escape.
    EXPECT_NE(bytes.find(std::string("\xD1\0"
                                     "1\0",
                                     4)),
              std::string::npos);  // Ñ1 in UTF-16LE
    // Missing folders are not created; the export returns false.
    EXPECT_FALSE(p->GetMediaPool()->ExportMetadata((dir / "no/such/folder/meta.csv").string(), items));
}

TEST_F(EngineTest, ProbesUseTheFfprobeFoundAtStartNotTheSearchPathLater) {
    auto e = engine();
    EXPECT_TRUE(e->ffprobe().is_absolute());
    // A later PATH whose ffprobe fails everything does not reach the engine.
    test::write_file(dir / "bin/ffprobe", "#!/bin/sh\nexit 3\n");
    // The fake needs its execute bit, or a search of PATH could pass over it and the test would
    // prove nothing.
    fs::permissions(dir / "bin/ffprobe", fs::perms::owner_all);
    // Made before PATH is replaced, because the new PATH names only a folder that holds nothing
    // but the fake ffprobe.
    const auto clip = test::make_clip(dir / "A.mov");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string old = std::getenv("PATH");
    setenv("PATH", (dir / "bin").c_str(), 1);
    auto items = project(e)->GetMediaPool()->ImportMedia({clip.string()});
    // PATH belongs to the whole process, so it is restored before the check and later tests find
    // their tools again.
    setenv("PATH", old.c_str(), 1);
    EXPECT_EQ(items.size(), 1u);
}

}  // namespace
}  // namespace qz::standin::resolve
