// The import phase's rules that need no Resolve: real-time frames, off-speed clips and reel
// names. Media-pool items here are plain property tables.

#include "qz_dailies_node/render/resolve_import_phase.hpp"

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

// The expected value is frames × clip rate / camera rate: 240 × 24 / 48 = 120. A rate of 0 means
// unknown and leaves the count as it is. 5 × 24 / 48 = 2.5 rounds to the even 2, and 1 × 24 / 120
// = 0.2 is raised to 1.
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
    // Only the first two differ enough to count. 24.5 against 24 is about 2 %, and a rate that is
    // empty, not a number or zero gives nothing to compare, so the clip is treated as normal
    // speed.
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
    // The manifest keeps the order of the items, B001 first, while the log line below is sorted by
    // name, A001 first.
    EXPECT_EQ(manifest.data["offspeed"].dump(),
              R"({"B001":{"camera_fps":48.0,"clip_fps":24.0},"A001":{"camera_fps":119.88,"clip_fps":23.976}})");
    EXPECT_THAT(log.out.lines(),
                ElementsAre("Velocidad distinta al proyecto (sin sync de audio): A001 (119.88 fps), B001 (48 fps)"));

    Manifest none(day_order(), log.sinks());
    // With nothing off-speed the key is still written, as an empty object, so readers of the
    // manifest can tell "none" from "not checked".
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
    // Blanks around the reel and the file extension are ignored in the comparison. The error
    // counts every mismatch but shows just the first: with A002 empty and A003 set to "X" it says
    // 2 clips and names A002.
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
        // A null error means the row must leave the error list empty. Otherwise one error is
        // expected however many clips mismatch, and only part of its text is compared.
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
    // The readable clip comes first and its reel "Y" is a real mismatch, yet one throwing item
    // drops the whole check, including what was already found. The result key stays absent, which
    // differs from a recorded true.
    auto unreadable = clip("A001", {{"Reel Name", "X"}});
    unreadable->fail();
    EXPECT_TRUE(check_reel_names({clip("A002", {{"Reel Name", "Y"}}), unreadable}, manifest));
    EXPECT_FALSE(manifest.data.contains("reel_names_ok"));
    EXPECT_TRUE(manifest.data["errors"].empty());
}

}  // namespace
}  // namespace qz::render_job::resolve_job
