// The render job's rules that need no Resolve: the manifest record, reel names, off-speed clips,
// real-time frames, timecode spans, shadowed sound and the sync settings. Media-pool items here
// are plain property tables.

#include "qz_dailies_node/render/resolve_job.hpp"
#include "qz_dailies_node/render/resolve_import_phase.hpp"
#include "qz_dailies_node/render/resolve_project_phase.hpp"
#include "qz_dailies_node/render/resolve_sound_phase.hpp"

#include "base/json.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace qz::render_job::resolve_job {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

//! A media-pool item that answers from its tables.
class TableItem final : public resolve::MediaPoolItem {
public:
    TableItem(std::string name, std::map<std::string, std::string> properties,
              std::map<std::string, std::string> metadata = {})
        : name_(std::move(name)), properties_(std::move(properties)), metadata_(std::move(metadata)) {}
    std::string id() const override { return name_; }
    std::string GetName() override { return name_; }
    bool SetName(const std::string& name) override {
        name_ = name;
        return true;
    }
    std::string GetClipProperty(const std::string& key) override {
        if (fail_) throw resolve::CallError("media offline");
        const auto it = properties_.find(key);
        return it == properties_.end() ? "" : it->second;
    }
    Json GetClipProperty() override { return Json(properties_); }
    bool SetClipProperty(const std::string& key, const std::string& value) override {
        properties_[key] = value;
        return true;
    }
    std::string GetMetadata(const std::string& key) override {
        const auto it = metadata_.find(key);
        return it == metadata_.end() ? "" : it->second;
    }
    Json GetMetadata() override { return Json(metadata_); }
    bool SetMetadata(const std::string& key, const std::string& value) override {
        metadata_[key] = value;
        return true;
    }
    void fail() { fail_ = true; }

private:
    std::string name_;
    std::map<std::string, std::string> properties_;
    std::map<std::string, std::string> metadata_;
    bool fail_ = false;
};

std::shared_ptr<TableItem> clip(const std::string& name, std::map<std::string, std::string> properties = {},
                                std::map<std::string, std::string> metadata = {}) {
    properties.emplace("File Path", "/day/OCF/A001/" + name + ".mov");
    return std::make_shared<TableItem>(name + ".mov", std::move(properties), std::move(metadata));
}

order::DailyOrder day_order() {
    order::DailyOrder order;
    order.project = "Película";
    order.shoot_day = "DAY 03";
    return order;
}

struct Captured {
    test::CapturedLog out, err;
    Sinks sinks() { return {out.sink(), err.sink()}; }
};

TEST(ResolveJobManifest, PhasesAndErrorsInTheRecordAndOnTheSinks) {
    test::TempDir dir;
    test::FakeClock clock;
    Captured log;
    Manifest manifest(day_order(), log.sinks(), clock);
    std::vector<std::string> keys;
    for (const auto& [key, value] : manifest.data.items()) keys.push_back(key);
    EXPECT_THAT(keys,
                ElementsAre("project", "shoot_day", "started_at", "host", "phases", "clips", "renders", "errors"));
    EXPECT_EQ(manifest.data["started_at"].get<std::string>().size(), 19u);

    manifest.start("import_ocf");
    clock.advance(std::chrono::milliseconds(1260));
    manifest.end({{"clips", 2}, {"fps", {"24"}}});
    manifest.start("import_ocf");  // a later phase of the same name replaces the entry
    clock.advance(std::chrono::milliseconds(40));
    manifest.end({{"clips", 3}});
    manifest.start("audio_sync");  // never ended: no entry
    manifest.error("AutoSyncAudio falló: boom");
    clock.advance(std::chrono::seconds(2));

    EXPECT_EQ(manifest.data["phases"].dump(), R"({"import_ocf":{"seconds":0.0,"clips":3}})");
    EXPECT_THAT(log.out.lines(), ElementsAre("▶ import_ocf", "  ✓ import_ocf en 1.3s {clips: 2, fps: [\"24\"]}",
                                             "▶ import_ocf", "  ✓ import_ocf en 0.0s {clips: 3}", "▶ audio_sync"));
    EXPECT_THAT(log.err.lines(), ElementsAre("  ✗ AutoSyncAudio falló: boom"));

    const fs::path path = dir / "out/manifest.json";
    manifest.write(path);
    const std::string text = base::read_file(path);
    EXPECT_THAT(text, HasSubstr("\n  \"project\": \"Película\",\n"));
    EXPECT_THAT(text, HasSubstr("\"errors\": [\n    \"AutoSyncAudio falló: boom\"\n  ],\n  \"total_seconds\": 3.3\n}"));
    EXPECT_EQ(log.out.lines().back(), "Manifest: " + path.string());
}

TEST(ResolveJobImport, RealtimeFrames) {
    struct Row {
        const char* name;
        std::int64_t frames;
        double clip_fps, camera_fps;
        std::int64_t expected;
    };
    const std::vector<Row> rows = {
        {"48 fps camera in a 24 fps clip", 240, 24, 48, 120},
        {"same rate", 240, 24, 24, 240},
        {"unknown clip rate", 240, 0, 48, 240},
        {"unknown camera rate", 240, 24, 0, 240},
        {"half rounds to even", 5, 24, 48, 2},
        {"never below one frame", 1, 24, 120, 1},
        {"undercranked", 100, 24, 12, 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(realtime_frames(row.frames, row.clip_fps, row.camera_fps), row.expected);
    }
}

TEST(ResolveJobImport, OffspeedClips) {
    Captured log;
    Manifest manifest(day_order(), log.sinks());
    const std::vector<resolve::MediaPoolItemPtr> items = {
        clip("B001", {{"FPS", "24"}}, {{"Camera FPS", "48"}}),
        clip("A001", {{"FPS", "23.976"}}, {{"Camera FPS", "119.88"}}),
        clip("A002", {{"FPS", "24"}}, {{"Camera FPS", "24.5"}}),  // under 5 %
        clip("A003", {{"FPS", "24"}}, {{"Camera FPS", ""}}),
        clip("A004", {{"FPS", "n/a"}}, {{"Camera FPS", "48"}}),
        clip("A005", {{"FPS", "24"}}, {{"Camera FPS", "0"}}),
    };
    const auto offspeed = offspeed_clips(items, manifest);
    ASSERT_EQ(offspeed.size(), 2u);
    EXPECT_EQ(offspeed.at("B001").camera_fps, 48);
    EXPECT_EQ(offspeed.at("B001").clip_fps, 24);
    EXPECT_EQ(manifest.data["offspeed"].dump(),
              R"({"B001":{"camera_fps":48.0,"clip_fps":24.0},"A001":{"camera_fps":119.88,"clip_fps":23.976}})");
    EXPECT_THAT(log.out.lines(),
                ElementsAre("Velocidad distinta al proyecto (sin sync de audio): A001 (119.88 fps), B001 (48 fps)"));

    Manifest none(day_order(), log.sinks());
    EXPECT_TRUE(offspeed_clips({items[2]}, none).empty());
    EXPECT_EQ(none.data["offspeed"], Json::object());
}

TEST(ResolveJobImport, ReelNames) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> clips;  // clip, reel
        bool ok;
        const char* error;
    };
    const std::vector<Row> rows = {
        {"reel equal to the clip", {{"A001", "A001"}}, true, nullptr},
        {"reel with the file's extension and blanks", {{"A001", " A001.mxf "}}, true, nullptr},
        {"empty reel",
         {{"A001", "A001"}, {"A002", ""}, {"A003", "X"}},
         false,
         "Reel Name distinto del nombre del clip en 2 clip(s) (A002 → (vacío)): el tape name del MXF editorial "
         "saldrá mal. En la plantilla activa «Assist using reel names from the: Source clip filename»."},
        {"other reel", {{"A001", "TAPE7"}}, false, "(A001 → TAPE7)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Captured log;
        Manifest manifest(day_order(), log.sinks());
        std::vector<resolve::MediaPoolItemPtr> items;
        for (const auto& [name, reel] : row.clips) items.push_back(clip(name, {{"Reel Name", reel}}));
        EXPECT_EQ(check_reel_names(items, manifest), row.ok);
        EXPECT_EQ(manifest.data["reel_names_ok"], row.ok);
        if (row.error) {
            ASSERT_EQ(manifest.data["errors"].size(), 1u);
            EXPECT_THAT(manifest.data["errors"][0].get<std::string>(), HasSubstr(row.error));
        } else {
            EXPECT_TRUE(manifest.data["errors"].empty());
        }
    }

    // Properties that cannot be read pass the check and record nothing.
    Captured log;
    Manifest manifest(day_order(), log.sinks());
    auto unreadable = clip("A001", {{"Reel Name", "X"}});
    unreadable->fail();
    EXPECT_TRUE(check_reel_names({clip("A002", {{"Reel Name", "Y"}}), unreadable}, manifest));
    EXPECT_FALSE(manifest.data.contains("reel_names_ok"));
    EXPECT_TRUE(manifest.data["errors"].empty());
}

TEST(ResolveJobSound, SpansReadBadPropertiesAsDefaults) {
    const std::vector<resolve::MediaPoolItemPtr> clips = {
        clip("A001", {{"FPS", "25"}, {"Start TC", "10:00:00:00"}, {"Frames", "50"}}),
        clip("A002", {{"FPS", "24"}, {"Start TC", "garbage"}, {"Frames", "12.9"}}),
        clip("A003", {{"Start TC", ""}, {"Frames", ""}, {"Duration", "00:00:02:00"}}),
        clip("A004", {{"Start TC", "10:00"}, {"Frames", "x"}, {"Duration", "bad"}}),
    };
    const std::vector<resolve::MediaPoolItemPtr> wavs = {
        std::make_shared<TableItem>(
            "T001.WAV", std::map<std::string, std::string>{{"Start TC", "09:59:59:00"}, {"Duration", "00:01:00:00"}}),
    };
    const TcSpans spans = detail::tc_spans(clips, wavs);
    EXPECT_EQ(spans.fps, 25);  // the first clip's rate
    EXPECT_EQ(spans.clips.at("A001").start, 900000);
    EXPECT_EQ(spans.clips.at("A001").frames, 50);
    EXPECT_EQ(spans.clips.at("A002").start, 0);
    EXPECT_EQ(spans.clips.at("A002").frames, 12);
    EXPECT_EQ(spans.clips.at("A003").frames, 50);
    EXPECT_EQ(spans.clips.at("A004").start, 0);
    EXPECT_EQ(spans.clips.at("A004").frames, 0);
    EXPECT_EQ(spans.audio.at("T001.WAV").start, 899975);
    EXPECT_EQ(spans.audio.at("T001.WAV").frames, 1500);

    EXPECT_EQ(detail::tc_spans({clip("A009", {{"FPS", "fast"}})}, {}).fps, 24);
    EXPECT_EQ(detail::audio_channels(*clip("A001", {{"Audio Ch", "2"}})), 2);
    EXPECT_EQ(detail::audio_channels(*clip("A001", {{"Audio Ch", ""}})), 0);
    EXPECT_EQ(detail::audio_channels(*clip("A001", {{"Audio Ch", "two"}})), 0);
}

TEST(ResolveJobSound, ShadowedWavs) {
    using sync_fixes::Extent;
    using sync_fixes::Extents;
    const std::int64_t s = 24;  // frames per second
    struct Row {
        const char* name;
        Extents clips;
        Extents wavs;
        std::set<std::string> shadowed;
    };
    const std::vector<Row> rows = {
        {"a 3 s stray beside the 59 s take",
         {{"A001", Extent{1000, 60 * s}}},
         {{"T001", Extent{1000 - 10 * s, 13 * s}}, {"T002", Extent{1000 + s, 59 * s}}},
         {"T001"}},
        {"equal overlaps: the first imported covers",
         {{"A001", Extent{0, 100}}},
         {{"T002", Extent{-50, 100}}, {"T001", Extent{50, 100}}},
         {"T001"}},
        {"second for one clip but best for another",
         {{"A001", Extent{0, 100}}, {"A002", Extent{200, 100}}},
         {{"T001", Extent{0, 100}}, {"T002", Extent{90, 200}}},
         {}},
        {"touching ends do not overlap", {{"A001", Extent{0, 100}}}, {{"T001", Extent{100, 50}}}, {}},
        {"no clips", {}, {{"T001", Extent{0, 100}}}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(shadowed_wavs(row.clips, row.wavs), row.shadowed);
    }
}

//! Resolve with only some of the sync constants.
class Constants final : public resolve::Resolve {
public:
    explicit Constants(std::map<std::string, std::int64_t> values) : values_(std::move(values)) {}
    std::string id() const override { return "resolve"; }
    resolve::ProjectManagerPtr GetProjectManager() override { return nullptr; }
    bool OpenPage(const std::string&) override { return false; }
    std::string GetVersionString() override { return ""; }
    std::string GetProductName() override { return ""; }
    std::optional<std::int64_t> AUDIO_SYNC_MODE() override { return get("MODE"); }
    std::optional<std::int64_t> AUDIO_SYNC_TIMECODE() override { return get("TIMECODE"); }
    std::optional<std::int64_t> AUDIO_SYNC_WAVEFORM() override { return get("WAVEFORM"); }
    std::optional<std::int64_t> AUDIO_SYNC_RETAIN_EMBEDDED_AUDIO() override { return get("RETAIN"); }
    std::optional<std::int64_t> AUDIO_SYNC_CHANNEL_NUMBER() override { return get("CHANNEL"); }
    std::optional<std::int64_t> AUDIO_SYNC_CHANNEL_AUTOMATIC() override { return get("AUTO"); }

private:
    std::optional<std::int64_t> get(const std::string& name) const {
        const auto it = values_.find(name);
        return it == values_.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
    }
    std::map<std::string, std::int64_t> values_;
};

TEST(ResolveJobSound, SyncSettingsFromResolvesConstants) {
    const std::map<std::string, std::int64_t> all = {{"MODE", 10},   {"TIMECODE", 11}, {"WAVEFORM", 12},
                                                     {"RETAIN", 13}, {"CHANNEL", 14},  {"AUTO", -1}};
    struct Row {
        const char* name;
        std::map<std::string, std::int64_t> constants;
        const char* mode;
        resolve::SyncSettings expected;
    };
    const std::vector<Row> rows = {
        {"timecode", all, "timecode", {{10, 11}, {13, false}}},
        {"timecode+waveform syncs by timecode", all, "timecode+waveform", {{10, 11}, {13, false}}},
        {"waveform with automatic channel", all, "waveform", {{10, 12}, {13, false}, {14, -1}}},
        {"no constants", {}, "timecode", {}},
        {"no mode constant", {{"TIMECODE", 11}, {"RETAIN", 13}}, "timecode", {}},
        {"waveform without the channel pair", {{"MODE", 1}, {"WAVEFORM", 2}, {"CHANNEL", 3}}, "waveform", {{1, 2}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Constants resolve(row.constants);
        EXPECT_EQ(audio_sync_settings(resolve, row.mode), row.expected);
    }
}

TEST(ResolveJobConnect, ModulePaths) {
    setenv("RESOLVE_SCRIPT_API", "/srv/api", 1);
    EXPECT_THAT(detail::resolve_module_paths(),
                ElementsAre("/srv/api/Modules", "/opt/resolve/Developer/Scripting/Modules"));
    setenv("RESOLVE_SCRIPT_API", "", 1);
    EXPECT_THAT(detail::resolve_module_paths(), ElementsAre("/opt/resolve/Developer/Scripting/Modules"));
    unsetenv("RESOLVE_SCRIPT_API");
    EXPECT_THAT(detail::resolve_module_paths(), ElementsAre("/opt/resolve/Developer/Scripting/Modules"));
}

}  // namespace
}  // namespace qz::render_job::resolve_job
