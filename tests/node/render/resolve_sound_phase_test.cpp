// The sound phase's rules that need no Resolve: timecode spans, shadowed sound and the sync
// settings from Resolve's constants. Media-pool items here are plain property tables.

#include "qz_dailies_node/render/resolve_sound_phase.hpp"

#include "base/json.hpp"
#include "tests/node/render/resolve_job_doubles.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace qz::render_job::resolve_job {
namespace {

namespace fs = std::filesystem;
using test_doubles::Captured;
using test_doubles::clip;
using test_doubles::day_order;
using test_doubles::TableItem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A property that is missing or cannot be read gives a default instead of an error, so one odd
// clip does not stop the phase.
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
    // One rate serves every span, sound included, so that all positions count in the same frames
    // and can be compared.
    const TcSpans spans = detail::tc_spans(clips, wavs);
    EXPECT_EQ(spans.fps, 25);  // the first clip's rate
    // 10 hours are 36000 s, and at 25 frames per second that is 900000.
    EXPECT_EQ(spans.clips.at("A001").start, 900000);
    EXPECT_EQ(spans.clips.at("A001").frames, 50);
    // A start that is not a full timecode reads as 0. The same goes for "10:00" on A004, which has
    // only two fields.
    EXPECT_EQ(spans.clips.at("A002").start, 0);
    // "12.9" is cut to 12 and not rounded to 13.
    EXPECT_EQ(spans.clips.at("A002").frames, 12);
    // With Frames empty the length comes from Duration: 2 s at 25 gives 50. The clip names no rate
    // of its own, so the shared one is used.
    EXPECT_EQ(spans.clips.at("A003").frames, 50);
    EXPECT_EQ(spans.clips.at("A004").start, 0);
    // Neither Frames nor Duration can be read, so the length is 0.
    EXPECT_EQ(spans.clips.at("A004").frames, 0);
    // 09:59:59:00 is 35999 s, times 25 is 899975, one second before A001 starts. The sound has no
    // FPS property and is counted at the picture's rate; its one minute makes 1500 frames.
    EXPECT_EQ(spans.audio.at("T001.WAV").start, 899975);
    EXPECT_EQ(spans.audio.at("T001.WAV").frames, 1500);

    // A first clip whose rate is not a number falls back to 24.
    EXPECT_EQ(detail::tc_spans({clip("A009", {{"FPS", "fast"}})}, {}).fps, 24);
    EXPECT_EQ(detail::audio_channels(*clip("A001", {{"Audio Ch", "2"}})), 2);
    // Empty and unreadable channel counts both give 0, the same as a clip without sound.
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
    // A wav is shadowed when it overlaps a clip but is the best cover of none. In the first row
    // the clip runs from 1000 to 2440: T001 ends at 1072 and covers 72 frames, T002 covers 1416,
    // so T001 is shadowed. In the third, T002 covers only 10 frames of A001 but 90 of A002, so
    // both wavs stay. On a tie the earlier entry wins, so the order of the extents matters.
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
        // Puts the row's name into the failure message, since every row fails on the same line.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(shadowed_wavs(row.clips, row.wavs), row.shadowed);
    }
}

//! Resolve with only some of the sync constants.
class Constants final : public resolve::Resolve {
public:
    // The map's keys are this test's own short names, such as MODE for AUDIO_SYNC_MODE; the
    // overrides below translate. A name left out of the map is a constant this Resolve lacks.
    explicit Constants(std::map<std::string, std::int64_t> values) : values_(std::move(values)) {}
    std::string id() const override { return "resolve"; }
    // The settings are built from the constants alone, so the members that are no constants return
    // empty answers just to complete the interface.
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
    // A missing name gives nullopt and not 0, because 0 could be a real constant's value.
    std::optional<std::int64_t> get(const std::string& name) const {
        const auto it = values_.find(name);
        return it == values_.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
    }
    std::map<std::string, std::int64_t> values_;
};

TEST(ResolveJobSound, SyncSettingsFromResolvesConstants) {
    // Every constant has a different value, so a key swapped with another shows up in the
    // comparison. AUTO is negative to check that the number is passed on as it is.
    const std::map<std::string, std::int64_t> all = {{"MODE", 10},   {"TIMECODE", 11}, {"WAVEFORM", 12},
                                                     {"RETAIN", 13}, {"CHANNEL", 14},  {"AUTO", -1}};
    struct Row {
        const char* name;
        std::map<std::string, std::int64_t> constants;
        const char* mode;
        resolve::SyncSettings expected;
    };
    // Settings map a constant's number to a value: {10, 11} sets MODE to TIMECODE and {13, false}
    // turns RETAIN off. Without MODE the result is empty even though RETAIN is known, since no
    // sync method could be chosen. The channel setting needs both CHANNEL and AUTO, so the last
    // row leaves it out and keeps only {1, 2}.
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

}  // namespace
}  // namespace qz::render_job::resolve_job
