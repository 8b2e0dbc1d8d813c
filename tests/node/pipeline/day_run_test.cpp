// The node's day record: the project folder and refused names, the folders under the home
// folder, the report against a golden file, and the render and sound summaries.

#include "qz_dailies_node/pipeline/day_run.hpp"

#include "base/json.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qz::node::day_run {

using reports::DayReport;
namespace {

namespace fs = std::filesystem;
using test::error_of;

using settings::NodeConfig;

// With no project_name set, DayRun takes the folder name from project_id, here "4f1c". Tests that
// write the report pass a temp folder as work; the fixed default serves those that only look at
// names and paths.
NodeConfig config(const std::string& work = "/tmp/qz-node-test") {
    return NodeConfig{.project_id = "4f1c-9a2e", .day = "DAY03", .recipe_path = std::nullopt, .work_dir = work};
}

// The folder name comes from the config, then the recipe, then the part of the id before its first
// dash. The name that wins must still be a plain folder name, since it becomes one step of every
// path of the day.
TEST(DayRun, ProjectFolderAndRefusedNames) {
    struct Row {
        std::string name, project_id;
        std::optional<std::string> config_name;
        std::string recipe_name;
        std::string expect;  // the folder name or the error
    };
    // An empty config name counts as unset, so "YTF" from the recipe is used. The id "-x" has
    // nothing before its dash, and the empty result is refused like a climbing name, quoted as ''.
    const std::vector<Row> rows = {
        {"first part of the id", "4f1c-9a2e", std::nullopt, "", "4f1c"},
        {"id without a dash", "4f1c9a2e", std::nullopt, "", "4f1c9a2e"},
        {"empty config name falls back", "4f1c-9a2e", "", "YTF", "YTF"},
        {"config name wins", "4f1c-9a2e", "Mine", "YTF", "Mine"},
        {"climbing name refused", "p1", "../x", "", "proyecto no válido: '../x'"},
        {"name with a slash refused", "p1", std::nullopt, "a/b", "proyecto no válido: 'a/b'"},
        {"id that is only a dash", "-x", std::nullopt, "", "proyecto no válido: ''"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NodeConfig c = config();
        c.project_id = row.project_id;
        c.project_name = row.config_name;
        Recipe recipe;
        recipe.project_name = row.recipe_name;
        std::string got;
        // DayRun checks its names in the constructor, so a refusal arrives as an exception. Name
        // and message land in the same string, which lets one expect column serve both kinds of
        // row and shows the message when a good name is refused.
        try {
            got = DayRun(c, recipe).project_name;
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, row.expect);
    }
    // The day is a path step too and gets the same check. The project name is valid here, so the
    // error can only come from the day.
    NodeConfig c = config();
    c.day = "../DAY03";
    EXPECT_EQ(error_of([&] { DayRun(c, Recipe{}); }), "jornada no válida: '../DAY03'");
}

TEST(DayRun, FoldersUnderTheHomeFolder) {
    // A leading "~" in work_dir must be turned into the HOME folder; taken literally it would be a
    // folder called "~" in the current directory.
    NodeConfig c = config("~/QZ_node");
    c.project_name = "YTF";
    DayRun run(c, Recipe{});
    const fs::path home = std::getenv("HOME");
    // Everything of a day hangs from work_dir / project / day: the camera files in OCF, the
    // results in out, and the order and report files beside them.
    EXPECT_EQ(run.ocf_dir, home / "QZ_node/YTF/DAY03/OCF");
    EXPECT_EQ(run.out_dir, home / "QZ_node/YTF/DAY03/out");
    EXPECT_EQ(run.order_path, home / "QZ_node/YTF/DAY03/orden.json");
    EXPECT_EQ(run.report_path, home / "QZ_node/YTF/DAY03/node_report.json");
}

// The finished report as written, against the golden file (host and folder replaced).
TEST(DayRun, FinishedReportMatchesGoldenFile) {
    // Both passes share this folder, project and day, so the second one writes its report to the
    // same path as the first.
    test::TempDir work;
    for (const bool resumed : {false, true}) {
        SCOPED_TRACE(resumed);
        // A fixed clock makes the times in the report the same on each run; without it the text
        // could not be compared with a stored file.
        test::FakeClock clock(base::SysTime(std::chrono::seconds(1790000000)));
        NodeConfig c = config(work.path().string());
        c.bucket = "qz-ingest";
        c.project_name = "YTF";
        DayRun run(c, Recipe{}, &clock);
        // The only input that differs between the passes. It stands for time spent by an earlier
        // run of the same day and is why the resumed pass has a golden file of its own.
        if (resumed) run.previous_seconds = 100.04;
        // The null template and, below, the empty reports array show how values without content
        // are written out.
        run.phase("recipe", {{"source", "/r.json"}, {"template", nullptr}});
        run.phase("list", {{"skipped", true}, {"reports", Json::array()}});
        run.error("verificación: A001 no coincide");
        run.phase("recipe", {{"source", "/again.json"}, {"template", "T"}});  // keeps its place
        bool finished = false;
        // The hook gets the report by reference before finish() returns, so a change made in it
        // must show up in the report that finish() hands back.
        run.on_finish = [&](DayReport& report) {
            finished = true;
            report.others["seen"] = true;
        };
        // Moves the clock 12.345 s past the start of the run. It has to come before finish(),
        // which closes the report.
        clock.advance(std::chrono::milliseconds(12345));
        DayReport& report = run.finish();
        EXPECT_TRUE(finished);
        EXPECT_TRUE(report.others["seen"]);
        std::string text = base::read_file(run.report_path);
        // The search resumes after the inserted text, so a replacement that held the searched text
        // could not loop for ever.
        const auto replace = [&](const std::string& from, const std::string& to) {
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        };
        // The path goes through dump_json so that its quotes and escapes match the report's text
        // exactly. The temp folder and the host name change between runs and machines, so both
        // become fixed marks before the comparison.
        replace(base::dump_json(Json(run.day_dir.string())), "\"<day_dir>\"");
        replace(base::dump_json(Json(run.report.host)), "\"<host>\"");
        const fs::path golden = test::source_dir() / "tests/node/data" /
                                (resumed ? "node_report_resumed.golden.json" : "node_report.golden.json");
        EXPECT_EQ(text, base::read_file(golden));
    }
}

TEST(DayRun, OkOnlyWithoutErrors) {
    test::TempDir work;
    NodeConfig c = config(work.path().string());
    // previous_seconds is left unset here, so the report must not carry a cumulative_seconds key
    // at all, not even as zero or null.
    DayRun clean(c, Recipe{});
    EXPECT_TRUE(clean.finish().ok);
    EXPECT_FALSE(clean.report.to_json().contains("cumulative_seconds"));
    // One recorded error is enough to turn ok to false; finish() still returns the report and does
    // not throw.
    DayRun failed(c, Recipe{});
    failed.error("x");
    EXPECT_FALSE(failed.finish().ok);
}

TEST(AudioSummary, Cases) {
    // Both an empty check and null mean that there was no sound check, and give an empty object
    // instead of a summary full of zeros.
    EXPECT_EQ(detail::audio_summary(Json::object()), Json::object());
    EXPECT_EQ(detail::audio_summary(nullptr), Json::object());
    // This check has only full and none, not synced and without_audio, so the summary must fall
    // back to them. The second partial entry has no missing_frames, and fps 0 cannot be divided
    // by.
    const Json check = {{"clips", 3},
                        {"audio_files", 2},
                        {"full", {"A", "B"}},
                        {"none", {"C"}},
                        {"partial", {{{"clip", "B"}, {"audio", "w1"}, {"missing_frames", 36}}, {{"clip", "D"}}}},
                        {"fps", 0},
                        {"shadowed", {"w2.wav"}},
                        {"shadowed_clips", {{"w2.wav", {"A"}}}},
                        {"ok", false}};
    const Json s = detail::audio_summary(check);
    std::vector<std::string> keys;
    // The keys are collected in the order they are written, which is part of the contract: the
    // expected list is not alphabetical, so a sorted object would fail.
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"clips", "audio_files", "synced", "without_audio", "partial", "shadowed",
                                              "wavs_left_out_of_sync", "partial_detail", "offspeed", "muted", "mos",
                                              "camera_audio", "audio_unused", "ok"}));
    // The two clips of full become a count, while without_audio keeps its names.
    EXPECT_EQ(s["synced"], 2);
    EXPECT_EQ(s["without_audio"], Json({"C"}));
    // Only the clip names stay here; the figures of each clip go to partial_detail, in the same
    // order.
    EXPECT_EQ(s["partial"], Json({"B", "D"}));
    EXPECT_EQ(s["partial_detail"][0]["missing_seconds"], 1.5);  // 36 frames at 24 (fps 0)
    // Clip "D" gives no missing_frames, which counts as 0 frames and so 0.0 seconds.
    EXPECT_EQ(s["partial_detail"][1]["missing_seconds"], 0.0);
    // The clips come from shadowed_clips, looked up by the name of the WAV listed in shadowed.
    EXPECT_EQ(s["wavs_left_out_of_sync"][0]["overlaps_clips"], Json({"A"}));
    // Keys that the check lacks still appear, as an empty list or as 0, so a reader need not test
    // for them.
    EXPECT_EQ(s["offspeed"], Json::array());
    EXPECT_EQ(s["camera_audio"], 0);
    // With both pairs of keys given, the presence of a key decides and not its content. An empty
    // without_audio therefore hides the "X" of none.
    EXPECT_EQ(s["ok"], false);
    // without_audio present (even empty) wins over none; synced over full
    const Json s2 = detail::audio_summary({{"without_audio", Json::array()},
                                           {"none", {"X"}},
                                           {"synced", {"A"}},
                                           {"full", {"A", "B"}},
                                           {"fps", 25},
                                           {"partial", {{{"clip", "P"}, {"missing_frames", 25}}}}});
    EXPECT_EQ(s2["without_audio"], Json::array());
    // synced holds one clip and full two, so a result of 2 would mean that full was read.
    EXPECT_EQ(s2["synced"], 1);
    // 25 missing frames at 25 frames a second make 1.0 s; the fallback rate of 24 would give about
    // 1.04.
    EXPECT_EQ(s2["partial_detail"][0]["missing_seconds"], 1.0);
}

TEST(ManifestSummary, FromAManifestFixture) {
    // The second render leaves out reused and has a null render_fps, and the first carries a
    // preset that the summary must drop.
    const Json manifest = base::parse_json(R"({
      "project": "YTF", "shoot_day": "DAY 03", "started_at": "2026-10-01T10:00:00", "host": "h",
      "phases": {}, "clips": {"A001": {"frames": 10}, "A002": {"frames": 12}},
      "renders": [{"label": "EDITORIAL", "preset": "p", "jobs": 2, "reused": 0, "seconds": 3.5, "render_fps": 6.3,
                   "failed": [{"clip": "A002", "JobStatus": "Failed"}]},
                  {"label": "REVIEW", "jobs": 2, "seconds": 1.0, "render_fps": null, "failed": []}],
      "errors": ["render REVIEW falló"], "audio_check": {"clips": 2, "audio_files": 0, "ok": true},
      "total_seconds": 12.3})");
    const Json s = detail::manifest_summary(manifest);
    EXPECT_EQ(s["total_seconds"], 12.3);
    // clips is an object keyed by clip name in the manifest; the summary keeps just the number of
    // entries.
    EXPECT_EQ(s["clips"], 2);
    // The list of failed jobs shrinks to its length, 1, and preset is gone. The whole object is
    // compared, so an extra key would fail too.
    EXPECT_EQ(s["renders"][0], Json({{"label", "EDITORIAL"},
                                     {"jobs", 2},
                                     {"reused", 0},
                                     {"seconds", 3.5},
                                     {"render_fps", 6.3},
                                     {"failed", 1}}));
    EXPECT_EQ(s["renders"][1]["reused"], 0);
    EXPECT_EQ(s["errors"], Json({"render REVIEW falló"}));
    EXPECT_EQ(s["audio"]["ok"], true);
    // Without a total in the manifest the value is null, not 0, which would read as a run that
    // took no time.
    EXPECT_EQ(detail::manifest_summary(Json::object())["total_seconds"], nullptr);
    EXPECT_EQ(detail::manifest_summary(Json::object())["renders"], Json::array());
}

TEST(CarryRenders, Table) {
    // The renders of the earlier run, matched to the new ones by label.
    const Json previous = {{{"label", "EDITORIAL"}, {"seconds", 120.0}, {"render_fps", 45.2}},
                           {{"label", "REVIEW"}, {"seconds", 80.0}, {"render_fps", 30.0}}};
    struct Row {
        std::string name;
        Json render;
        Json expect;
    };
    // With 10 of 10 jobs reused, this run's 0.4 s and 900 fps measure no rendering, so 120.0 and
    // 45.2 replace them. With 4 of 10 reused the times add up, 20.04 + 80.0 = 100.04, rounded to
    // 100.0, and the new rate stays. With no jobs key, 3 reused against 0 counts as all reused.
    const std::vector<Row> rows = {
        {"all reused takes the earlier time and rate",
         {{"label", "EDITORIAL"}, {"jobs", 10}, {"reused", 10}, {"seconds", 0.4}, {"render_fps", 900.0}},
         {{"label", "EDITORIAL"},
          {"jobs", 10},
          {"reused", 10},
          {"seconds", 120.0},
          {"render_fps", 45.2},
          {"carried", true}}},
        {"some reused adds the earlier seconds",
         {{"label", "REVIEW"}, {"jobs", 10}, {"reused", 4}, {"seconds", 20.04}, {"render_fps", 12.0}},
         {{"label", "REVIEW"},
          {"jobs", 10},
          {"reused", 4},
          {"seconds", 100.0},
          {"render_fps", 12.0},
          {"carried", true}}},
        {"none reused is unchanged",
         {{"label", "EDITORIAL"}, {"jobs", 10}, {"reused", 0}, {"seconds", 50.0}},
         {{"label", "EDITORIAL"}, {"jobs", 10}, {"reused", 0}, {"seconds", 50.0}}},
        {"no earlier render of the label",
         {{"label", "OTHER"}, {"jobs", 1}, {"reused", 1}, {"seconds", 1.0}},
         {{"label", "OTHER"}, {"jobs", 1}, {"reused", 1}, {"seconds", 1.0}}},
        {"absent jobs count as 0: all reused",
         {{"label", "REVIEW"}, {"reused", 3}},
         {{"label", "REVIEW"}, {"reused", 3}, {"seconds", 80.0}, {"render_fps", 30.0}, {"carried", true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Json::array is spelled out because a braced list with one Json in it may be taken as a
        // copy of that value instead of a list of one.
        EXPECT_EQ(carry_renders(Json::array({row.render}), previous), Json::array({row.expect}));
    }
    // The first row is fully reused, yet with no earlier renders it must come back as it was,
    // without the carried mark.
    EXPECT_EQ(carry_renders(Json::array({rows[0].render}), nullptr), Json::array({rows[0].render}));
}

TEST(CarryRenders, FromTheEarlierReportFile) {
    test::TempDir dir;
    const fs::path report = dir / "node_report.json";
    // No report on disk is the normal case for a first run, so the result is empty and not an
    // error.
    EXPECT_FALSE(earlier_report(report));
    // Valid JSON that is no object is turned away just like broken JSON. A damaged report must not
    // stop the new run.
    for (const std::string body : {"[1]", "{", "null", "\"x\""}) {
        SCOPED_TRACE(body);
        test::write_file(report, body);
        EXPECT_FALSE(earlier_report(report));
    }
    test::write_file(report, R"({"phases": {"resolve": {"renders": [{"label": "E", "seconds": 9.0}]}}})");
    const auto earlier = earlier_report(report);
    // A fatal check, since the lines below read through the optional.
    ASSERT_TRUE(earlier);
    const Json now = {{{"label", "E"}, {"jobs", 2}, {"reused", 2}, {"seconds", 0.1}}};
    // Both jobs are reused, so the 9.0 s read from the file replace the 0.1 s of this run.
    EXPECT_EQ(carry_renders(now, earlier_renders(*earlier))[0]["seconds"], 9.0);
    // A resolve phase that was skipped has no renders, and phases may even be text; both give an
    // empty list, so carry_renders finds nothing to match.
    EXPECT_EQ(earlier_renders(DayReport::from_json(Json{{"phases", {{"resolve", {{"mode", "skip"}}}}}})),
              Json::array());
    EXPECT_EQ(earlier_renders(DayReport::from_json(Json{{"phases", "x"}})), Json::array());

    // Carried only while out/ holds the manifest the report was made from.
    const DayReport reported =
        DayReport::from_json({{"phases", {{"resolve", {{"total_seconds", 12.3}, {"renders", {{{"label", "E"}}}}}}}}});
    const fs::path manifest = dir / "out/manifest.json";
    struct Row {
        const char* name;
        std::optional<std::string> manifest;  // nullopt: none on disk
        bool carried;
    };
    // total_seconds ties a report to its manifest: 12.3 on both sides is the same run, while 40.0
    // belongs to a later one whose files are no longer those the report timed.
    for (const Row& row : {Row{"the report's own manifest", R"({"total_seconds": 12.3})", true},
                           Row{"no manifest: a later run cleared out/", std::nullopt, false},
                           Row{"a later run's manifest", R"({"total_seconds": 40.0})", false},
                           Row{"an unreadable manifest", "{", false}}) {
        SCOPED_TRACE(row.name);
        // Cleared for each row; otherwise the row without a manifest would find the one that the
        // first row wrote.
        fs::remove_all(dir / "out");
        if (row.manifest) test::write_file(manifest, *row.manifest);
        EXPECT_EQ(earlier_renders_on_disk(reported, manifest), row.carried ? earlier_renders(reported) : Json::array());
    }
    EXPECT_EQ(earlier_renders_on_disk(DayReport{}, manifest), Json::array());
}

TEST(UpdatedClips, Table) {
    Json many = Json::array();
    // Filled from C1075 down to C1001, so input left in its own order would fail the check for
    // sorting.
    for (int i = 75; i > 0; --i) many.push_back("/o/X/DAY 01/EDITORIAL/C" + std::to_string(1000 + i) + ".mov");
    struct Row {
        std::string name;
        Json manifest;
        Json expect;
        std::vector<std::string> outside;
    };
    Json first60 = Json::array();
    for (int i = 1; i <= 60; ++i) first60.push_back("C" + std::to_string(1000 + i));
    // A clip's name is its file name without the extension, so B002.mov and B002.mp4 count once.
    // Names are sorted before the cut, which leaves C1001 to C1060 of the 75. The number 1 is
    // skipped and is not reported as outside either.
    const std::vector<Row> rows = {
        {"same clip in two outputs once",
         {{"rendered_files", {"/o/EDITORIAL/B002.mov", "/o/REVIEW/B002.mp4", "/o/EDITORIAL/A001.mxf"}}},
         {"A001", "B002"},
         {}},
        {"75 clips give the first 60 sorted", {{"rendered_files", many}}, first60, {}},
        {"absent", Json::object(), Json::array(), {}},
        {"entries that are not text skipped", {{"rendered_files", {1, "/o/E/A.mov"}}}, {"A"}, {}},
        {"a relative entry is read from the out folder",
         {{"rendered_files", {"E/A.mov", "./E/B.mov"}}},
         {"A", "B"},
         {}},
        // Files that are no render of the day are named as the manifest gives them, never by a
        // clip's name.
        {"files outside the out folder",
         {{"rendered_files",
           {"/etc/passwd", "../A001/x.mov", "/o/../A001/y.mov", "/other/E/A.mov", "/o", "", "/o/E/C.mov"}}},
         {"C"},
         {"/etc/passwd", "../A001/x.mov", "/o/../A001/y.mov", "/other/E/A.mov", "/o", ""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // "/o" is the out folder. An entry such as "/o/../A001/y.mov" begins with it but climbs
        // out again, so comparing the start of the text is not enough. The folder itself and an
        // empty entry also count as outside, and outside keeps the manifest's order.
        const auto got = updated_clips(row.manifest, "/o");
        EXPECT_EQ(got.names, row.expect);
        EXPECT_EQ(got.outside, row.outside);
    }
}

TEST(KeepDayDefault, Table) {
    test::TempDir dir;
    struct Row {
        std::string name;
        std::optional<std::string> file;
        Json rules;
        Json expect;
    };
    // These rules have no default of their own, which is the case where the file's default may
    // join them.
    const Json wav_rules = {{"wavs", {{"A.wav", 2}}}};
    // The file supplies only its default, and only if that is a usable number other than 0: -3.7
    // is cut to -3 and the text "-5" is read as -5. true is turned down so that it does not pass
    // as 1. A missing or broken file leaves the rules as they were.
    const std::vector<Row> rules = {
        {"rules with their own default ignore the file", R"({"default": -12})", {{"default", 3}}, {{"default", 3}}},
        {"file default -12 joins",
         R"({"default": -12, "wavs": {}})",
         wav_rules,
         {{"wavs", {{"A.wav", 2}}}, {"default", -12}}},
        {"file default 0 adds nothing", R"({"default": 0})", wav_rules, wav_rules},
        {"a real is cut toward zero", R"({"default": -3.7})", wav_rules, {{"wavs", {{"A.wav", 2}}}, {"default", -3}}},
        {"missing file", std::nullopt, wav_rules, wav_rules},
        {"not JSON", "{", wav_rules, wav_rules},
        {"not a number", R"({"default": "x"})", wav_rules, wav_rules},
        {"a number written as text", R"({"default": "-5"})", wav_rules, {{"wavs", {{"A.wav", 2}}}, {"default", -5}}},
        {"a yes or no is no number", R"({"default": true})", wav_rules, wav_rules},
        {"not an object", "[1]", wav_rules, wav_rules},
    };
    int n = 0;
    for (const Row& row : rules) {
        SCOPED_TRACE(row.name);
        // Each row has a path of its own, so the row with a missing file cannot read what an
        // earlier row left behind.
        const fs::path path = dir / ("s" + std::to_string(n++) + ".json");
        if (row.file) test::write_file(path, *row.file);
        EXPECT_EQ(keep_day_default(path, row.rules), row.expect);
    }
}

}  // namespace
}  // namespace qz::node::day_run
