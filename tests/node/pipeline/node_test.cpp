// The node's run settings and day record: defaults, the project folder, the transport choice,
// the report against a golden file, the render and sound summaries, the machine status with a
// scripted pgrep, and a token replaced by another thread while runs read it.

#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/progress.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"
#include "qz_dailies_node/pipeline/status.hpp"

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace qz::node {
namespace {

namespace fs = std::filesystem;

// Turns a throw into its text so that it can be compared like a value. When nothing is thrown the
// fixed text comes back, and a comparison with an expected message then fails visibly. Exceptions
// not derived from std::exception pass through.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Sets only the four leading fields, so the rest come from the defaults in NodeConfig. The id
// contains a dash because the project folder may be taken from the part before it.
NodeConfig config(const std::string& work = "/tmp/qz-node-test") {
    return NodeConfig{.project_id = "4f1c-9a2e", .day = "DAY03", .recipe_path = std::nullopt, .work_dir = work};
}

// Pins the defaults, so a change to one of them has to be made here as well.
TEST(NodeConfig, FourLeadingFieldsGiveEveryDefault) {
    const NodeConfig c = config();
    EXPECT_FALSE(c.server);
    EXPECT_FALSE(c.token.get());
    EXPECT_FALSE(c.templates_dir);
    EXPECT_TRUE(c.report_to_varnex);
    EXPECT_TRUE(c.deliver_drive);
    EXPECT_EQ(c.drive_root, "Dailies");
    EXPECT_TRUE(c.deliver_vistello);
    EXPECT_EQ(c.via, "auto");
    EXPECT_FALSE(c.session);
    EXPECT_FALSE(c.app_version);
    EXPECT_EQ(c.vistello_root, "Dailies");
    // Compared with the function and not with a literal, because the name can come from the
    // environment.
    EXPECT_EQ(c.bucket, default_bucket());
    EXPECT_EQ(c.region, "us-east-1");
    EXPECT_FALSE(c.profile);
    EXPECT_FALSE(c.project_name);
    EXPECT_EQ(c.resolve_mode, "auto");
    EXPECT_TRUE(c.fetch);
    EXPECT_TRUE(c.deliver);
    EXPECT_FALSE(c.force);
    EXPECT_FALSE(c.require_audio);
    EXPECT_FALSE(c.keep_ocf);
    EXPECT_FALSE(c.verify_size_only);
    EXPECT_EQ(c.verify_mode, "full");
    EXPECT_FALSE(c.before_finish);
    EXPECT_FALSE(c.preverified);
    EXPECT_FALSE(c.resume);
    EXPECT_FALSE(c.sync_rules);
    EXPECT_FALSE(c.scene_picks);
    EXPECT_FALSE(c.on_progress);
    EXPECT_EQ(c.concurrency, 8);
    EXPECT_EQ(c.part_size_mib, 64);
    EXPECT_EQ(c.wait_minutes, 240.0);
    // 64 MiB in bytes: 64 * 1024 * 1024 = 67108864.
    EXPECT_EQ(c.part_size(), 67108864u);
    EXPECT_FALSE(c.auth_token());
}

// The environment is consulted when a config is made, not once for the process, and an empty
// variable counts as unset. The test needs the variable unset at its start, because the first
// value is its reference for the fallback.
TEST(NodeConfig, DefaultBucketFromTheEnvironment) {
    const std::string built = default_bucket();
    EXPECT_FALSE(built.empty());
    ::setenv("QZ_DEFAULT_BUCKET", "other-bucket", 1);
    EXPECT_EQ(config().bucket, "other-bucket");
    ::setenv("QZ_DEFAULT_BUCKET", "", 1);
    EXPECT_EQ(default_bucket(), built);
    ::unsetenv("QZ_DEFAULT_BUCKET");
}

// Once a session is attached it alone decides the token. A session that has none yields no token
// at all, and the fixed one must not step in for it.
TEST(NodeConfig, SessionWithoutTokenHidesTheFixedToken) {
    NodeConfig c = config();
    c.token.set("fixed");
    EXPECT_EQ(c.auth_token(), "fixed");
    c.session = std::make_shared<session::NodeSession>("http://127.0.0.1:1", "a@b.c",
                                                       session::SessionOptions{.store = nullptr});
    EXPECT_FALSE(c.auth_token());
}

// Readers must always see one of the two tokens whole, never a torn or empty value. Run under
// ThreadSanitizer too (see the report of the build).
TEST(NodeConfig, TokenSwappedByAnotherThreadReadsWhole) {
    NodeConfig c = config();
    // The two values differ in length as well as in letters, so a read that mixed the size of one
    // with the bytes of the other would equal neither.
    const std::string a(64, 'a'), b(200, 'b');
    // Set before any thread starts; otherwise a reader could find no token yet and count that as
    // torn.
    c.token.set(a);
    std::atomic<bool> done{false};
    // Odd turns store a and even turns store b, so the value changes on each of the 20000 writes.
    // done is raised afterwards and is what lets the readers leave their loops.
    std::jthread writer([&] {
        for (int i = 0; i < 20000; ++i) c.token.set(i % 2 ? a : b);
        done = true;
    });
    std::vector<std::jthread> readers;
    // Readers only count bad reads in an atomic, and the single check is made on the main thread
    // after they have finished.
    std::atomic<int> torn{0};
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done) {
                const auto t = c.auth_token();
                if (!t || (*t != a && *t != b)) ++torn;
            }
        });
    // The order matters: the writer must end first, since it sets done. Clearing the vector then
    // joins the readers through their destructors, and only after that is the count final.
    writer.join();
    readers.clear();
    EXPECT_EQ(torn.load(), 0);
}

// A null transport stands for direct S3 and a non-null one for the cdn route. Asking for s3 wins
// even with server and token, asking for cdn without both of them is an error, and auto takes cdn
// when both are there and otherwise falls back to S3.
TEST(MakeTransport, ChoiceByViaServerAndToken) {
    // The log line checked below is expected in English, so the language is fixed here and put
    // back at the end. The two cdn errors are expected in Spanish even so.
    i18n::set_language("en");
    struct Row {
        std::string name, via;
        bool server, token;
        std::string expect;  // "s3", "cdn" or an error text
        // True only for the rows where S3 is a fallback. A run that asked for s3 by name gets no
        // notice about the cost.
        bool logs_direct = false;
    };
    const std::vector<Row> rows = {
        {"S3 in capitals", "S3", true, true, "s3"},
        {"cdn without a server", "cdn", false, true, "--via cdn necesita --server y --token (Varnex firma las URL)"},
        {"cdn without a token", "cdn", true, false, "--via cdn necesita --server y --token (Varnex firma las URL)"},
        {"auto without a token", "auto", true, false, "s3", true},
        {"empty via counts as auto", "", false, false, "s3", true},
        {"auto with both", "auto", true, true, "cdn"},
        {"cdn with both", "CDN", true, true, "cdn"},
        {"another word with both", "bucket", true, true, "cdn"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh config for each row, so that a server or token set by one row does not leak into
        // the next.
        NodeConfig c = config();
        c.via = row.via;
        if (row.server) c.server = "http://127.0.0.1:9";
        if (row.token) c.token.set("tok");
        test::CapturedLog log;
        if (row.expect == "s3" || row.expect == "cdn") {
            auto t = make_transport(c, nullptr, log.sink());
            if (row.expect == "s3") {
                // Null is the expected answer here, not a failure: the caller goes on with plain
                // S3.
                EXPECT_EQ(t, nullptr);
            } else {
                // ASSERT stops the test before the pointer is used on the next line.
                ASSERT_NE(t, nullptr);
                EXPECT_EQ(t->name(), "cdn");
            }
            EXPECT_EQ(log.contains("No Varnex session: downloading straight from S3 (egress billed per GB)"),
                      row.logs_direct);
        } else {
            EXPECT_EQ(error_of([&] { make_transport(c, nullptr, log.sink()); }), row.expect);
        }
    }
    i18n::set_language();
}

// A named profile may come from either AWS file. In the config file the section carries the word
// profile before the name, in the credentials file it does not. One profile is placed in each, and
// a name found in neither must fail with that name in the message.
TEST(MakeS3, MissingNamedProfileFailsNamingIt) {
    test::TempDir home;
    test::write_file(home / ".aws/credentials", "[admin]\naws_access_key_id = AK\naws_secret_access_key = SK\n");
    test::write_file(home / ".aws/config",
                     "[profile viaconfig]\naws_access_key_id = AK2\naws_secret_access_key = S2\n");
    const char* old_home = std::getenv("HOME");
    // Copied into a string before HOME is changed, because setenv may invalidate the pointer that
    // getenv returned.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    NodeConfig c = config();
    c.profile = "nope";
    EXPECT_EQ(error_of([&] { make_s3(c); }), "no existe el perfil de AWS 'nope'");
    c.profile = "admin";
    EXPECT_NE(make_s3(c), nullptr);
    c.profile = "viaconfig";
    EXPECT_NE(make_s3(c), nullptr);
    ::setenv("HOME", saved.c_str(), 1);
}

// The folder name is the first non-empty one of the config name, the recipe name and the part of
// the project id before its first dash. The choice is then checked, since it becomes a path
// component: with the id -x that part is empty and is refused.
TEST(DayRun, ProjectFolderAndRefusedNames) {
    struct Row {
        std::string name, project_id;
        std::optional<std::string> config_name;
        std::string recipe_name;
        std::string expect;  // the folder name or the error
    };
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
        try {
            // The constructor does the choosing and the refusing. Either the name or the error
            // text lands in got, so one comparison serves both kinds of row.
            got = DayRun(c, recipe).project_name;
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, row.expect);
    }
    NodeConfig c = config();
    c.day = "../DAY03";
    // The day is a path component as well, and a climbing one is refused in the same way.
    EXPECT_EQ(error_of([&] { DayRun(c, Recipe{}); }), "jornada no válida: '../DAY03'");
}

// A leading ~ in work_dir is replaced by the home folder. Below it the layout is project, then
// day, with the media folders and the JSON files side by side in the day folder.
TEST(DayRun, FoldersUnderTheHomeFolder) {
    NodeConfig c = config("~/QZ_node");
    c.project_name = "YTF";
    DayRun run(c, Recipe{});
    // HOME must be set for this test, since a path cannot be built from a null pointer.
    const fs::path home = std::getenv("HOME");
    EXPECT_EQ(run.ocf_dir, home / "QZ_node/YTF/DAY03/OCF");
    EXPECT_EQ(run.out_dir, home / "QZ_node/YTF/DAY03/out");
    EXPECT_EQ(run.order_path, home / "QZ_node/YTF/DAY03/orden.json");
    EXPECT_EQ(run.report_path, home / "QZ_node/YTF/DAY03/node_report.json");
}

// The finished report as written, against the golden file (host and folder replaced).
TEST(DayRun, FinishedReportMatchesGoldenFile) {
    test::TempDir work;
    // Both passes do the same steps. Only the second sets seconds from an earlier run, and each is
    // compared with its own golden file.
    for (const bool resumed : {false, true}) {
        SCOPED_TRACE(resumed);
        // A scripted clock with a fixed start keeps the times in the report the same on each run
        // and machine.
        test::FakeClock clock(base::SysTime(std::chrono::seconds(1790000000)));
        NodeConfig c = config(work.path().string());
        c.bucket = "qz-ingest";
        c.project_name = "YTF";
        DayRun run(c, Recipe{}, &clock);
        if (resumed) run.previous_seconds = 100.04;
        run.phase("recipe", {{"source", "/r.json"}, {"template", nullptr}});
        run.phase("list", {{"skipped", true}, {"reports", Json::array()}});
        // The recorded error is not fatal: the run goes on with further phases and still writes
        // its report.
        run.error("verificación: A001 no coincide");
        run.phase("recipe", {{"source", "/again.json"}, {"template", "T"}});  // keeps its place
        bool finished = false;
        // The hook gets the report by reference, and what it adds must be visible in the report
        // that finish returns.
        run.on_finish = [&](Json& report) {
            finished = true;
            report["seen"] = true;
        };
        // The elapsed time is made by hand, 12.345 seconds, and so does not depend on how long the
        // test takes.
        clock.advance(std::chrono::milliseconds(12345));
        Json& report = run.finish();
        EXPECT_TRUE(finished);
        EXPECT_TRUE(report["seen"]);
        std::string text = base::read_file(run.report_path);
        // The search resumes after the inserted text, so a replacement that contained the searched
        // text would not loop for ever.
        const auto replace = [&](const std::string& from, const std::string& to) {
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        };
        // Searching for the dumped form, with quotes and escapes, replaces only string values that
        // are exactly the day folder. A longer path below it does not match, because its closing
        // quote comes later.
        replace(base::dump_json(Json(run.day_dir.string())), "\"<day_dir>\"");
        replace(base::dump_json(Json(run.report["host"])), "\"<host>\"");
        const fs::path golden = test::source_dir() / "tests/node/data" /
                                (resumed ? "node_report_resumed.golden.json" : "node_report.golden.json");
        // Compared as text, so key order, spacing and number format count as well as the values.
        EXPECT_EQ(text, base::read_file(golden));
    }
}

// The outcome follows from the recorded errors alone: one error is enough to make ok false.
// Without earlier seconds the report has no cumulative_seconds field, not even a zero.
TEST(DayRun, OkOnlyWithoutErrors) {
    test::TempDir work;
    NodeConfig c = config(work.path().string());
    DayRun clean(c, Recipe{});
    EXPECT_TRUE(clean.finish()["ok"]);
    EXPECT_FALSE(clean.report.contains("cumulative_seconds"));
    DayRun failed(c, Recipe{});
    failed.error("x");
    EXPECT_FALSE(failed.finish()["ok"]);
}

// An empty or null check gives an empty summary, while a filled one gives the complete set of
// keys. The input accepts two spellings for the same lists: synced or full, and without_audio or
// none.
TEST(AudioSummary, Cases) {
    EXPECT_EQ(detail::audio_summary(Json::object()), Json::object());
    EXPECT_EQ(detail::audio_summary(nullptr), Json::object());
    // Uses full and none, leaves out several fields and gives fps as 0, so that the fallbacks are
    // what is tested. Clip B is both in full and in partial, and D has no numbers at all.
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
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    // The keys come in a fixed order, and those with no counterpart in the input, such as offspeed
    // and muted, are present too.
    EXPECT_EQ(keys, (std::vector<std::string>{"clips", "audio_files", "synced", "without_audio", "partial", "shadowed",
                                              "wavs_left_out_of_sync", "partial_detail", "offspeed", "muted", "mos",
                                              "camera_audio", "audio_unused", "ok"}));
    // synced is a count, here of the two names in full, whereas without_audio stays a list of
    // names.
    EXPECT_EQ(s["synced"], 2);
    EXPECT_EQ(s["without_audio"], Json({"C"}));
    // Only the clip names go in here; the figures for each are in partial_detail, in the same
    // order.
    EXPECT_EQ(s["partial"], Json({"B", "D"}));
    EXPECT_EQ(s["partial_detail"][0]["missing_seconds"], 1.5);  // 36 frames at 24 (fps 0)
    // Clip D says nothing of missing frames, which counts as 0.
    EXPECT_EQ(s["partial_detail"][1]["missing_seconds"], 0.0);
    // The clips for a left-out wav are looked up in shadowed_clips by the file's name.
    EXPECT_EQ(s["wavs_left_out_of_sync"][0]["overlaps_clips"], Json({"A"}));
    EXPECT_EQ(s["offspeed"], Json::array());
    EXPECT_EQ(s["camera_audio"], 0);
    EXPECT_EQ(s["ok"], false);
    // without_audio present (even empty) wins over none; synced over full
    const Json s2 = detail::audio_summary({{"without_audio", Json::array()},
                                           {"none", {"X"}},
                                           {"synced", {"A"}},
                                           {"full", {"A", "B"}},
                                           {"fps", 25},
                                           {"partial", {{{"clip", "P"}, {"missing_frames", 25}}}}});
    EXPECT_EQ(s2["without_audio"], Json::array());
    EXPECT_EQ(s2["synced"], 1);
    // A given frame rate is used as it is: 25 frames at 25 make one second.
    EXPECT_EQ(s2["partial_detail"][0]["missing_seconds"], 1.0);
}

// The manifest is condensed: the clips become a number, each render keeps its figures, and the
// list of failed jobs shrinks to its length. The second render leaves out reused and has a null
// rate, to cover the gaps.
TEST(ManifestSummary, FromAManifestFixture) {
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
    EXPECT_EQ(s["clips"], 2);
    // Whole-object comparison, so it also shows that preset is left out and that the one failed
    // job became the number 1.
    EXPECT_EQ(s["renders"][0], Json({{"label", "EDITORIAL"},
                                     {"jobs", 2},
                                     {"reused", 0},
                                     {"seconds", 3.5},
                                     {"render_fps", 6.3},
                                     {"failed", 1}}));
    // The REVIEW render does not mention reused, and the summary fills in 0.
    EXPECT_EQ(s["renders"][1]["reused"], 0);
    EXPECT_EQ(s["errors"], Json({"render REVIEW falló"}));
    EXPECT_EQ(s["audio"]["ok"], true);
    // An empty manifest has no total, which shows as null and not as 0, while its renders are an
    // empty list.
    EXPECT_EQ(detail::manifest_summary(Json::object())["total_seconds"], nullptr);
    EXPECT_EQ(detail::manifest_summary(Json::object())["renders"], Json::array());
}

// Reused renders take almost no time, so their own figures say little about the real work. Earlier
// figures of the same label are therefore brought in and the render is marked as carried. How much
// is taken depends on whether all, some or none of the jobs were reused.
TEST(CarryRenders, Table) {
    const Json previous = {{{"label", "EDITORIAL"}, {"seconds", 120.0}, {"render_fps", 45.2}},
                           {{"label", "REVIEW"}, {"seconds", 80.0}, {"render_fps", 30.0}}};
    struct Row {
        std::string name;
        Json render;
        Json expect;
    };
    // With 10 of 10 reused, 0.4 s and 900 fps give way to 120.0 and 45.2. With 4 of 10, the
    // seconds add up, 80.0 + 20.04 = 100.04, rounded to 100.0, and the new rate of 12.0 stays
    // because real frames were rendered. With no jobs field, 3 reused against 0 counts as all.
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
        EXPECT_EQ(carry_renders(Json::array({row.render}), previous), Json::array({row.expect}));
    }
    // With no earlier renders the list passes through unchanged and without the carried mark.
    EXPECT_EQ(carry_renders(Json::array({rows[0].render}), nullptr), Json::array({rows[0].render}));
}

// Follows the whole way of the figures: the earlier report is read from disk, its renders are
// taken from the resolve phase, and they are joined to the present ones by label. Each stage
// answers a gap with nothing and does not throw.
TEST(CarryRenders, FromTheEarlierReportFile) {
    test::TempDir dir;
    const fs::path report = dir / "node_report.json";
    EXPECT_FALSE(earlier_report(report));
    // A list, a cut object, a null and a text: none is a JSON object, so each reads as if there
    // were no earlier report.
    for (const std::string body : {"[1]", "{", "null", "\"x\""}) {
        SCOPED_TRACE(body);
        test::write_file(report, body);
        EXPECT_FALSE(earlier_report(report));
    }
    test::write_file(report, R"({"phases": {"resolve": {"renders": [{"label": "E", "seconds": 9.0}]}}})");
    const auto earlier = earlier_report(report);
    ASSERT_TRUE(earlier);
    const Json now = {{{"label", "E"}, {"jobs", 2}, {"reused", 2}, {"seconds", 0.1}}};
    // Both jobs were reused, so the 0.1 s is replaced by the 9.0 s of the earlier report.
    EXPECT_EQ(carry_renders(now, earlier_renders(*earlier))[0]["seconds"], 9.0);
    // A resolve phase that was skipped has no renders field, and on the next line phases is not
    // even an object. Both give an empty list.
    EXPECT_EQ(earlier_renders(Json{{"phases", {{"resolve", {{"mode", "skip"}}}}}}), Json::array());
    EXPECT_EQ(earlier_renders(Json{{"phases", "x"}}), Json::array());

    // Carried only while out/ holds the manifest the report was made from.
    const Json reported = {{"phases", {{"resolve", {{"total_seconds", 12.3}, {"renders", {{{"label", "E"}}}}}}}}};
    const fs::path manifest = dir / "out/manifest.json";
    struct Row {
        const char* name;
        std::optional<std::string> manifest;  // nullopt: none on disk
        bool carried;
    };
    // The two files belong together when their total_seconds agree: 12.3 in the report matches
    // 12.3 in the manifest, while 40.0 does not. A missing or unreadable manifest counts as no
    // match.
    for (const Row& row : {Row{"the report's own manifest", R"({"total_seconds": 12.3})", true},
                           Row{"no manifest: a later run cleared out/", std::nullopt, false},
                           Row{"a later run's manifest", R"({"total_seconds": 40.0})", false},
                           Row{"an unreadable manifest", "{", false}}) {
        SCOPED_TRACE(row.name);
        // Clears what the row before left, so that the row without a manifest really finds none.
        fs::remove_all(dir / "out");
        if (row.manifest) test::write_file(manifest, *row.manifest);
        EXPECT_EQ(earlier_renders_on_disk(reported, manifest), row.carried ? earlier_renders(reported) : Json::array());
    }
    EXPECT_EQ(earlier_renders_on_disk(Json::object(), manifest), Json::array());
}

// A clip is named by its file name without folder and extension. Names are made unique and sorted,
// and at most 60 are returned.
TEST(UpdatedClips, Table) {
    Json many = Json::array();
    // Built backwards, from C1075 down to C1001, so the expected order can only come from sorting.
    // Adding 1000 keeps the numbers at four digits, where sorting as text and by number agree.
    for (int i = 75; i > 0; --i) many.push_back("/out/X/DAY 01/EDITORIAL/C" + std::to_string(1000 + i) + ".mov");
    struct Row {
        std::string name;
        Json manifest;
        Json expect;
    };
    // C1001 to C1060: the cut comes after the sorting. Taking the first 60 as given would have
    // left C1075 to C1016.
    Json first60 = Json::array();
    for (int i = 1; i <= 60; ++i) first60.push_back("C" + std::to_string(1000 + i));
    const std::vector<Row> rows = {
        {"same clip in two outputs once",
         {{"rendered_files", {"/o/EDITORIAL/B002.mov", "/o/REVIEW/B002.mp4", "/o/EDITORIAL/A001.mxf"}}},
         {"A001", "B002"}},
        {"75 clips give the first 60 sorted", {{"rendered_files", many}}, first60},
        {"absent", Json::object(), Json::array()},
        {"entries that are not text skipped", {{"rendered_files", {1, "/o/E/A.mov"}}}, {"A"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(updated_clips(row.manifest), row.expect);
    }
}

// The day's file only supplies a default that the rules lack. It is added after the existing
// rules, and only when it reads as a number other than 0. Rules with their own default win, and a
// file that is missing or unusable leaves them as they are without an error.
TEST(KeepDayDefault, Table) {
    test::TempDir dir;
    struct Row {
        std::string name;
        std::optional<std::string> file;
        Json rules;
        Json expect;
    };
    const Json wav_rules = {{"wavs", {{"A.wav", 2}}}};
    // The number is made whole by dropping the fraction, so -3.7 becomes -3 and not -4. The text
    // -5 is accepted as a number, but true is refused and not read as 1.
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
        // Each row has its own file name, so the row with no file does not find one written by an
        // earlier row.
        const fs::path path = dir / ("s" + std::to_string(n++) + ".json");
        if (row.file) test::write_file(path, *row.file);
        EXPECT_EQ(keep_day_default(path, row.rules), row.expect);
    }
}

// The status is built from parts that may each fail. A part that cannot be found out is left out
// of the object, so a reader must tell an absent field from a false one.
TEST(MachineStatus, ScriptedPgrepAndMissingFolder) {
    test::TempDir work;
    NodeConfig c = config(work.path().string());
    std::vector<std::string> asked;
    std::chrono::milliseconds limit{0};
    auto answer = [&](base::ProcessResult r) {
        return [&, r](const std::vector<std::string>& argv, const base::ProcessOptions& o) {
            asked = argv;
            limit = o.timeout;
            return r;
        };
    };
    Json s = machine_status(c, answer({.exit_code = 0}));
    ASSERT_EQ(asked.size(), 3u);
    // Only the file name is compared, because the program may be given with its folder.
    EXPECT_EQ(fs::path(asked[0]).filename(), "pgrep");
    // With -x pgrep matches the exact process name, so a program whose name merely contains the
    // word does not count.
    EXPECT_EQ(asked[1], "-x");
    EXPECT_EQ(asked[2], "Resolve");
    // The call is limited, so a pgrep that hangs cannot hold up the status for longer than this.
    EXPECT_EQ(limit, std::chrono::seconds(5));
    // With no app_version in the config the built-in version is reported; further down the
    // config's own value takes its place.
    EXPECT_EQ(s["node_version"], "0.1.0");
    EXPECT_TRUE(s["free_gb"].is_number());
    EXPECT_EQ(s["resolve_open"], true);
    // pgrep exits with 1 when no process matches, which is a definite no and therefore false.
    EXPECT_EQ(machine_status(c, answer({.exit_code = 1}))["resolve_open"], false);
    // Runs the real program where there is one. Only the type is checked, since Resolve may or may
    // not be open on the machine running the test.
    if (base::find_program("pgrep")) EXPECT_TRUE(machine_status(c)["resolve_open"].is_boolean());  // the real one
    // A timeout says nothing about Resolve, so the field is missing and not false. A runner that
    // throws is handled alike on the next line, and the rest of the status still comes back.
    EXPECT_FALSE(machine_status(c, answer({.exit_code = -1, .timed_out = true})).contains("resolve_open"));
    EXPECT_FALSE(machine_status(c, [](const auto&, const auto&) -> base::ProcessResult {
                     throw base::Error("cannot start pgrep");
                 }).contains("resolve_open"));
    // The work folder need not exist yet. Free space cannot be measured there, so free_gb is left
    // out while the other fields remain.
    c.work_dir = (work / "not-yet").string();
    c.app_version = "0.1.2";
    s = machine_status(c, answer({.exit_code = 1}));
    EXPECT_FALSE(s.contains("free_gb"));
    EXPECT_EQ(s["node_version"], "0.1.2");
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "node_version", "resolve_open"}));
}

// The files have different sizes, 5, 2, 10, 3 and 1 bytes, 21 in all, so a wrong total hints at
// which one was missed or added.
TEST(Folders, CountRendersAndBytesSkippingWholeFolders) {
    test::TempDir out;
    test::write_file(out / "X/DAY 01/EDITORIAL/a.mov", "12345");
    test::write_file(out / "X/DAY 01/EDITORIAL/b.MXF", "12");
    test::write_file(out / "X/DAY 01/REVIEW/c.mp4", "1234567890");
    test::write_file(out / "X/DAY 01/REVIEW2/d.mp4", "123");
    test::write_file(out / "X/DAY 01/REPORTES/r.pdf", "1");
    // The PDF is not a render and is not counted, though its byte is part of the sizes below. The
    // extension in capitals does count.
    EXPECT_EQ(detail::count_renders(out.path()), 4);
    EXPECT_EQ(detail::count_renders(out / "X/DAY 01/EDITORIAL"), 2);
    EXPECT_EQ(detail::count_renders(out / "missing"), 0);
    EXPECT_EQ(detail::dir_bytes_skipping(out.path(), {}), 21u);
    // 21 minus the 10 bytes of REVIEW leaves 11. Skipping by a plain text prefix would also drop
    // the 3 bytes of REVIEW2 and give 8.
    EXPECT_EQ(detail::dir_bytes_skipping(out.path(), {out / "X/DAY 01/REVIEW"}), 11u);  // REVIEW2 stays
    // A trailing slash on the skipped folder must not change the result.
    EXPECT_EQ(detail::dir_bytes_skipping(out.path(), {(out / "X/DAY 01/REVIEW").string() + "/"}), 11u);
    EXPECT_EQ(detail::dir_bytes_skipping(out.path(), {out / "X"}), 0u);
}

TEST(StatusError, JoinedAndCutOnCodePoints) {
    Json errors = Json::array();
    // Joined, the 300 entries make 3188 characters, well over the limit. The accented letters take
    // two bytes each in UTF-8, so a cut made by bytes could fall inside one.
    for (int i = 0; i < 300; ++i) errors.push_back("ñandú " + std::to_string(i));
    const std::string text = status_error(errors);
    // The limit is 2000 characters, not bytes, and the text must still be valid UTF-8 after the
    // cut.
    EXPECT_EQ(base::code_point_count(text), 2000u);
    EXPECT_TRUE(base::is_valid_utf8(text));
    EXPECT_TRUE(text.starts_with("ñandú 0; ñandú 1; "));
    EXPECT_EQ(status_error(Json::array({"a", "b"})), "a; b");
}

}  // namespace
}  // namespace qz::node
