// The render job's manifest record (phases and errors in the record and on the sinks) and the
// folders it looks for Resolve's scripting module in.

#include "qz_dailies_node/render/resolve_job.hpp"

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

// The manifest is driven by a fake clock, so the seconds in the record and on the sinks are exact
// and no real time passes.
TEST(ResolveJobManifest, PhasesAndErrorsInTheRecordAndOnTheSinks) {
    test::TempDir dir;
    test::FakeClock clock;
    Captured log;
    Manifest manifest(day_order(), log.sinks(), clock);
    std::vector<std::string> keys;
    // The keys are collected in iteration order, because the record must keep its fields in the
    // order they were added. A JSON type that sorts its keys would fail the comparison below.
    for (const auto& [key, value] : manifest.data.items()) keys.push_back(key);
    EXPECT_THAT(keys,
                ElementsAre("project", "shoot_day", "started_at", "host", "phases", "clips", "renders", "errors"));
    // Nineteen characters is the length of a date and time to the second, as in
    // 2024-01-02T03:04:05, with no fraction or zone after it.
    EXPECT_EQ(manifest.data["started_at"].get<std::string>().size(), 19u);

    manifest.start("import_ocf");
    // 1260 ms is 1.26 s, which shows as 1.3 at one decimal. The 40 ms of the second run round down
    // to 0.0.
    clock.advance(std::chrono::milliseconds(1260));
    manifest.end({{"clips", 2}, {"fps", {"24"}}});
    manifest.start("import_ocf");  // a later phase of the same name replaces the entry
    clock.advance(std::chrono::milliseconds(40));
    manifest.end({{"clips", 3}});
    manifest.start("audio_sync");  // never ended: no entry
    manifest.error("AutoSyncAudio falló: boom");
    clock.advance(std::chrono::seconds(2));

    // The second import_ocf replaced the whole entry: fps from the first run is gone rather than
    // merged, and audio_sync has no entry because only end() adds one.
    EXPECT_EQ(manifest.data["phases"].dump(), R"({"import_ocf":{"seconds":0.0,"clips":3}})");
    EXPECT_THAT(log.out.lines(), ElementsAre("▶ import_ocf", "  ✓ import_ocf en 1.3s {clips: 2, fps: [\"24\"]}",
                                             "▶ import_ocf", "  ✓ import_ocf en 0.0s {clips: 3}", "▶ audio_sync"));
    EXPECT_THAT(log.err.lines(), ElementsAre("  ✗ AutoSyncAudio falló: boom"));

    const fs::path path = dir / "out/manifest.json";
    // The out folder does not exist yet, so reading the file back also shows that write() creates
    // the parent folder.
    manifest.write(path);
    const std::string text = base::read_file(path);
    EXPECT_THAT(text, HasSubstr("\n  \"project\": \"Película\",\n"));
    // The total counts from the manifest's creation and not from the phases: 1.26 + 0.04 + 2 s
    // gives 3.3, although the last two seconds belong to a phase that never ended.
    EXPECT_THAT(text, HasSubstr("\"errors\": [\n    \"AutoSyncAudio falló: boom\"\n  ],\n  \"total_seconds\": 3.3\n}"));
    EXPECT_EQ(log.out.lines().back(), "Manifest: " + path.string());
}

// The folder from the environment goes first and the fixed install folder stays last, whatever the
// variable holds.
TEST(ResolveJobConnect, ModulePaths) {
    setenv("RESOLVE_SCRIPT_API", "/srv/api", 1);
    EXPECT_THAT(detail::resolve_module_paths(),
                ElementsAre("/srv/api/Modules", "/opt/resolve/Developer/Scripting/Modules"));
    // An empty variable counts as unset. Otherwise it would add the folder "/Modules" at the root
    // of the disk.
    setenv("RESOLVE_SCRIPT_API", "", 1);
    EXPECT_THAT(detail::resolve_module_paths(), ElementsAre("/opt/resolve/Developer/Scripting/Modules"));
    unsetenv("RESOLVE_SCRIPT_API");
    EXPECT_THAT(detail::resolve_module_paths(), ElementsAre("/opt/resolve/Developer/Scripting/Modules"));
}

}  // namespace
}  // namespace qz::render_job::resolve_job
