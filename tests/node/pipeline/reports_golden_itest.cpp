// The reports of a fixed day as the node writes them, against golden files: the day report of a
// run record, the import report of a shuttle disk, the local result of a day run from a disk, and
// the report of a forced purge on moto_server (host names, temporary folders and endpoints
// replaced by placeholders); and each record read back from its file and written again.

#include "base/json.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/importer.hpp"
#include "qz_dailies_node/pipeline/local.hpp"
#include "qz_dailies_node/pipeline/purge.hpp"
#include "qz_dailies_node/pipeline/reports.hpp"
#include "qz_uploader/s3/curl_client.hpp"
#include "standins/s3/moto.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace qz::node::reports {
namespace {

namespace fs = std::filesystem;

using day_pipeline::RenderRunner;
using day_run::DayRun;
using recipe::Recipe;
using settings::NodeConfig;
using settings::put_local_json;

// `text` with every occurrence of each JSON-quoted `from` replaced by the quoted placeholder,
// then of each plain `from` inside texts.
std::string placeholders(std::string text, const std::vector<std::pair<std::string, std::string>>& swaps) {
    // The swaps run in the order given, each over the text the earlier ones left, so a pair whose
    // `from` lies inside a longer one has to come after it.
    for (const auto& [from, to] : swaps) {
        // An empty `from` is found at every position, and as each replacement lengthens the text
        // the loop below would never end.
        if (from.empty()) continue;
        // The search goes on behind the placeholder just put in, so a `to` that contains its own
        // `from` is not replaced again.
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    return text;
}

// The golden file's text; with QZ_WRITE_GOLDEN set, `got` is written there first.
std::string golden(const std::string& name, const std::string& got) {
    // The path lies in the source tree, so a rewritten golden file shows up as a change to commit,
    // not as a build product.
    const fs::path path = test::source_dir() / "tests/node/data" / name;
    // The variable only has to be set, even an empty value counts. In such a run the caller's
    // comparison holds by itself, since it reads back what was just written.
    if (std::getenv("QZ_WRITE_GOLDEN")) test::write_file(path, got);
    return base::read_file(path);
}

// The bytes the node writes for `value` (put_local_json), read back from a file.
std::string written(const Json& value, const fs::path& at) {
    // Going through a real file keeps the comparison on bytes: indentation, key order, number
    // format and the file's ending all count, not just equal JSON values.
    put_local_json(at, value);
    return base::read_file(at);
}

// Fixes the settings of the process that could change a report's text. The tests of
// `ReportRecords` further down only read and write records and do without it.
class ReportsGolden : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_language("es");
        ::setenv("QZ_ART_CMD", "", 1);  // no camera report
    }
    // The variable is removed, not put back to a value it may have had before the test.
    void TearDown() override {
        ::unsetenv("QZ_ART_CMD");
        i18n::set_language();
    }
};

// The day report of a run record with two phases (one recorded twice) and an error.
std::string day_bytes(const fs::path& tmp) {
    // Times come from this clock, which moves only when told to, so the golden file can hold them
    // as they are and only paths and host need placeholders.
    test::FakeClock clock;
    NodeConfig cfg{.project_id = "4f1c-9a2e", .day = "DAY03", .recipe_path = std::nullopt, .work_dir = tmp.string()};
    cfg.bucket = "qz-ingest";
    cfg.project_name = "YTF";
    DayRun run(cfg, Recipe{}, &clock);
    // A null template here and "T" in the second record of the same phase make it visible in the
    // golden file what a repeated phase leaves behind, and in which place.
    run.phase("recipe", {{"source", "/r.json"}, {"template", nullptr}});
    run.phase("list", {{"skipped", true}, {"reports", Json::array()}});
    run.error("verificación: A001 no coincide");
    run.phase("recipe", {{"source", "/again.json"}, {"template", "T"}});
    // The clock moves 12345 ms between the start of the run and its finish, so the time taken is
    // known exactly, 12.345 s.
    clock.advance(std::chrono::milliseconds(12345));
    const DayReport& report = run.finish();
    const std::string text = base::read_file(run.report_path);
    // The file the run wrote itself has to equal the returned record written by `put_local_json`,
    // which ties the record to the file. It is an EXPECT because gtest's ASSERT macros need a
    // function returning void.
    EXPECT_EQ(text, written(report.to_json(), tmp / "again.json"));
    // `dump_json` quotes and escapes the values just as the file does. With its quotes a value
    // matches only as a whole, so a short host name is not replaced inside another word, and a
    // path that merely begins with the day folder stays as it is.
    return placeholders(text, {{base::dump_json(Json(run.day_dir.string())), "\"<day_dir>\""},
                               {base::dump_json(Json(report.host)), "\"<host>\""}});
}

// The import report of one shuttle disk, registered and closed on the stand-in.
std::string import_bytes(const fs::path& tmp) {
    standin::varnex::Server server;
    server.start();
    test::FakeClock clock;
    // A recipe without outputs is enough here, because the import takes the project's name from
    // it. That name, not the project id, becomes the folder read below: work/Film/DAY01.
    const fs::path recipe = test::write_file(tmp / "receta.json", R"({"project_name": "Film", "outputs": []})");
    NodeConfig cfg{
        .project_id = "p1", .day = "DAY01", .recipe_path = recipe.string(), .work_dir = (tmp / "work").string()};
    cfg.server = server.url();
    cfg.token.set("standin-token");
    const auto disk = test::make_shuttle_disk(tmp / "Volumes", "SHUTTLE_A", "DAY01");
    const Json report = importer::import_day(cfg, disk.day, {.note = "wrap", .clock = &clock}).to_json();
    const std::string text = base::read_file(tmp / "work/Film/DAY01" / std::string(importer::IMPORT_REPORT_FILE));
    EXPECT_EQ(text, written(report, tmp / "again.json"));
    // The temporary folder is replaced without quotes because it is only the beginning of the
    // paths in the report; the host is a whole value and keeps its quotes.
    return placeholders(text, {{tmp.string(), "<tmp>"}, {base::dump_json(report["host"]), "\"<host>\""}});
}

// The local result of one disk through the day pipeline, with a render step of its own.
std::string local_bytes(const fs::path& tmp) {
    standin::varnex::Server server;
    server.start();
    test::FakeClock clock;
    NodeConfig cfg{
        .project_id = "p1", .day = "DAY01", .recipe_path = std::nullopt, .work_dir = (tmp / "work").string()};
    cfg.server = server.url();
    cfg.token.set("standin-token");
    // With both deliveries and the report to the server switched off, what the golden file shows
    // comes from the local steps and the registration alone.
    cfg.deliver_drive = false;
    cfg.deliver_vistello = false;
    cfg.report_to_varnex = false;
    // The recipe names its template as plain "T.drp", so the file has to stand beside recipe.json.
    test::write_file(tmp / "T.drp", "template");
    test::write_file(tmp / "recipe.json",
                     base::dump_json(Json{{"project_name", "Demo"},
                                          {"project_code", "DEMO"},
                                          {"template_drp", "T.drp"},
                                          {"outputs", {{{"label", "EDITORIAL"}, {"preset", "DNxHD"}}}}}));
    cfg.recipe_path = (tmp / "recipe.json").string();
    // The folder is built from the recipe's project name, while the rendered files below go under
    // its project code: work/Demo/DAY01/out/DEMO/DAY 01/EDITORIAL.
    const fs::path day_dir = tmp / "work/Demo/DAY01";
    // Takes the place of the render. It reads the order the pipeline wrote, leaves one small .mov
    // for each video file in it and answers with the result the pipeline expects. The files have
    // to exist on disk under the paths it returns, not just be named.
    const RenderRunner runner = [&](const fs::path& order_path) -> Json {
        const auto order = order::DailyOrder::load(order_path);
        Json files = Json::array(), clips = Json::object();
        for (const auto& clip : order.video_files()) {
            // The file name without its extension serves as key and as output name, so two clips
            // of one name would fall together; the shuttle disk has to hold distinct ones.
            const std::string name = clip.stem().string();
            clips[name] = Json::object();
            const fs::path out = day_dir / "out/DEMO/DAY 01/EDITORIAL" / (name + ".mov");
            test::write_file(out, name);
            files.push_back(out.string());
        }
        return Json{{"order", order_path.string()}, {"total_seconds", 1.0},    {"clips", clips},
                    {"renders", Json::array()},     {"errors", Json::array()}, {"rendered_files", files},
                    {"audio_check", Json::object()}};
    };
    const auto disk = test::make_shuttle_disk(tmp / "Volumes", "SHUTTLE_A", "DAY01");
    const Json got =
        local::run_local(cfg, {disk.day}, std::string("wrap"), {.runner = runner, .clock = &clock}).to_json();
    return placeholders(
        written(got, tmp / "local.json"),
        {{tmp.string(), "<tmp>"}, {server.url(), "<server>"}, {base::dump_json(got["host"]), "\"<host>\""}});
}

// A forced purge of a few objects of a day without evidence.
std::string purge_bytes(const fs::path& tmp) {
    // Declared before the client, so it is destroyed after it and the endpoint lives as long as
    // anything can call it.
    standin::s3::MotoServer moto;
    const std::string bucket = "qz-golden-purge";
    moto.create_bucket(bucket);
    s3::CurlClient client(s3::ClientConfig{.region = "us-east-1",
                                           .credentials =
                                               [] {
                                                   return s3::AwsCredentials{"testing", "testing", ""};
                                               },
                                           .endpoint = moto.endpoint()});
    const std::string prefix = "projects/p1/ocf/DAY01/";
    // Two clips, a sound file and a card report, so that the purge meets each kind of key under
    // the day's prefix. Each object's body is its own key, which fixes its size and etag: 17, 17,
    // 28 and 18 bytes, 80 in all.
    for (const char* key :
         {"A001/A001C001.mov", "A001/A001C002.mov", "_materiales/sound/roll01.wav", "_reports/A001.json"})
        client.put_object({.bucket = bucket, .key = prefix + key, .body = s3::Body::from_string(key)});
    test::FakeClock clock;
    // `force` lets the purge go ahead although the day has no evidence to rest on.
    const Json report =
        ocf::purge_ocf(client, bucket, "p1", "DAY01", std::nullopt, {.force = true, .clock = &clock}).to_json();
    return placeholders(written(report, tmp / "purge.json"), {{base::dump_json(report["host"]), "\"<host>\""}});
}

TEST_F(ReportsGolden, EachReportOfAFixedDayIsWrittenAsBefore) {
    // `bytes` runs one scenario in the folder it is given and returns the text with placeholders
    // already in it.
    struct Row {
        std::string name, file;
        std::function<std::string(const fs::path& tmp)> bytes;
    };
    const std::vector<Row> rows = {
        {"day report", "node_report.golden.json", day_bytes},
        {"import report", "import_report.golden.json", import_bytes},
        {"local result", "local_result.golden.json", local_bytes},
        {"purge report", "purge_report.golden.json", purge_bytes},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder for each row, since the scenarios use the same names for their files and
        // one must not find the other's work.
        test::TempDir tmp;
        const std::string got = row.bytes(tmp.path());
        // An EXPECT, so a differing report does not keep the rest from being compared, or from
        // being rewritten when the golden files are renewed.
        EXPECT_EQ(got, golden(row.file, got));
    }
}

// Each golden file read into its record and written again gives its bytes; a record written and
// read back is the same record, in every form it takes.
TEST(ReportRecords, ReadBackAndWrittenAgain) {
    test::TempDir tmp;
    // Each call overwrites the same file, so only the returned text may be kept.
    const auto again = [&](const Json& value) { return written(value, tmp / "again.json"); };
    const auto file = [](const std::string& name) {
        return base::read_file(test::source_dir() / "tests/node/data" / name);
    };
    struct Row {
        std::string name, file;
        std::function<Json(const Json&)> round_trip;
    };
    const std::vector<Row> rows = {
        {"day report", "node_report.golden.json", [](const Json& j) { return DayReport::from_json(j).to_json(); }},
        {"resumed day report", "node_report_resumed.golden.json",
         [](const Json& j) { return DayReport::from_json(j).to_json(); }},
        {"import report", "import_report.golden.json",
         [](const Json& j) { return ImportReport::from_json(j).to_json(); }},
        {"local result", "local_result.golden.json", [](const Json& j) { return LocalResult::from_json(j).to_json(); }},
        {"purge report", "purge_report.golden.json", [](const Json& j) { return PurgeReport::from_json(j).to_json(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = file(row.file);
        // Comparing text and not parsed values means that a key lost, added or moved by the record
        // fails here, as does a number written in another form.
        EXPECT_EQ(again(row.round_trip(base::parse_json(text))), text);
    }

    const Json local_text = base::parse_json(file("local_result.golden.json"));
    // The local result is read here as a day report and further down as a `LocalResult`; the same
    // file has to serve both readers.
    const DayReport day = DayReport::from_json(local_text);
    EXPECT_EQ(DayReport::from_json(day.to_json()), day);
    EXPECT_EQ(day.phase("verify")["cards"].size(), 3u);
    // Asking for a phase that was not recorded gives null and does not throw.
    EXPECT_TRUE(day.phase("nothing").is_null());
    DayReport held = day;
    held.review = DeliveryReview{.problems = {"faltan 2 clips"}, .review = nullptr, .hold = true}.to_json();
    held.held = true;
    // A key the record has no field for has to survive reading and writing too.
    held.others["later"] = 1;
    EXPECT_EQ(DayReport::from_json(held.to_json()), held);
    EXPECT_EQ(held.review_problems(), Json({"faltan 2 clips"}));

    const ImportReport imported = ImportReport::from_json(base::parse_json(file("import_report.golden.json")));
    EXPECT_EQ(ImportReport::from_json(imported.to_json()), imported);
    EXPECT_EQ(imported.status, "queued");

    // A local run that ended before the day pipeline, with and without its registration.
    for (const LocalResult& ended :
         {LocalResult{.ended_errors = {"receta: falta"}},
          LocalResult{.ended_errors = {"x"}, .registered = Json{{"closed", false}}, .seconds = 1.5}}) {
        EXPECT_EQ(LocalResult::from_json(ended.to_json()), ended);
        // Without a day report in the file the field has to stay empty, not become a report with
        // default values.
        EXPECT_FALSE(LocalResult::from_json(ended.to_json()).report);
    }
    const LocalResult ran = LocalResult::from_json(local_text);
    ASSERT_TRUE(ran.report);
    EXPECT_EQ(LocalResult::from_json(ran.to_json()), ran);

    // The purge report in both its forms.
    const PurgeReport finished = PurgeReport::from_json(base::parse_json(file("purge_report.golden.json")));
    EXPECT_EQ(PurgeReport::from_json(finished.to_json()), finished);
    EXPECT_FALSE(finished.started());
    // The started form is made from the finished one by hand: first the fields that only a purge
    // under way has, then the results of a finished one are emptied. A field added to the record
    // may need a line here, or the comparison at the end fails.
    PurgeReport started = finished;
    started.state = "started";
    started.rests_on_source = "s3://b/k";
    started.rests_on_evidence = Json{{"ok", true}};
    started.to_delete = Json::array({Json{{"key", "k"}, {"size", 1}, {"etag", "e"}}});
    started.sent = 1;
    started.left = {"k"};
    started.stopped = true;
    started.finished_at.clear();
    started.seconds = 0;
    started.deleted = Json::array();
    started.count = started.bytes = 0;
    started.cards.clear();
    started.remaining.clear();
    started.evidence = nullptr;
    const Json started_json = started.to_json();
    std::vector<std::string> keys;
    for (auto it = started_json.begin(); it != started_json.end(); ++it) keys.push_back(it.key());
    // The order counts as well as the set. The source and the evidence share the single key
    // "rests_on", and the results of a finished purge, such as its count and bytes, do not appear
    // at all.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "schema", "state",        "project_id", "day",      "code",      "bucket", "prefix",
                        "host",   "node_version", "started_at", "rests_on", "to_delete", "sent",   "aborted_uploads",
                        "errors", "forced",       "uncovered",  "left",     "stopped",   "ok"}));
    EXPECT_EQ(PurgeReport::from_json(started_json), started);
}

}  // namespace
}  // namespace qz::node::reports
