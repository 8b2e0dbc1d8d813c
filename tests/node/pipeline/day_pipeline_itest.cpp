// The day pipeline on an in-memory bucket, the Varnex stand-in and a render step that writes a
// prepared manifest and tiny renders: where each kind of failure ends the day (errors, the last
// phase, the statuses posted, the deliveries made), the holds of a delivery-only or blocked
// day, the handling of out/ on a resume, a fresh run and the skip mode, and the bucket's copy of
// the report.

#include "qz_dailies_node/pipeline/day_pipeline.hpp"
#include "qz_dailies_node/pipeline/day_stages.hpp"
#include "qz_dailies_node/pipeline/importer.hpp"
#include "qz_dailies_node/pipeline/progress.hpp"
#include "qz_dailies_node/pipeline/status.hpp"
#include "qz_dailies_node/render/render_check.hpp"

#include "base/file.hpp"
#include "base/file_lock.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_uploader/hashing.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/memory_s3.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace qz::node::day_pipeline {

using settings::ResolveMode;
using settings::Via;
namespace {

namespace fs = std::filesystem;
using standin::varnex::Reply;
using standin::varnex::Server;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using progress::ProgressReporter;
using settings::NodeConfig;
using settings::SharedText;
using status::status_error;

constexpr const char* BUCKET = "qz-ingest";
// The run reads the camera files and card reports under this prefix and delivers under the dailies
// prefix, so a check that the latter is empty is not upset by what a test put in the bucket.
const std::string OCF_PREFIX = "projects/p1/ocf/DAY01/";
const std::string DAILIES = "projects/p1/dailies/DAY01/";

std::string md5(std::string_view bytes) {
    auto h = uploader::hashing::new_hasher("md5");
    h->update(bytes);
    return h->hexdigest();
}

// Keeps the order of the object's items. The tests read the last key of "phases" as the last phase
// reached, which works because Json keeps its keys in the order they were added.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, _] : object.items()) out.push_back(key);
    return out;
}

class DayPipelineTest : public ::testing::Test {
public:
    // Sets up a day that can succeed: server, token, direct S3, a template and a recipe. A test
    // then breaks just the part it is about. The language is fixed because some log lines are
    // compared in English.
    void SetUp() override {
        i18n::set_language("en");
        ::setenv("QZ_ART_CMD", "", 1);  // no camera report: no art-cmd
        server.start();
        cfg.server = server.url();
        cfg.token = "tok";
        cfg.bucket = BUCKET;
        cfg.via = Via::s3;
        cfg.work_dir = (dir / "work").string();
        test::write_file(dir / "T.drp", "template");
        write_recipe();
        cfg.recipe_path = (dir / "recipe.json").string();
    }
    // The environment variable and the language belong to the whole process, so they are put back
    // for tests that follow in it.
    void TearDown() override {
        ::unsetenv("QZ_ART_CMD");
        i18n::set_language();
    }

    // The two outputs go to different places: EDITORIAL renders are delivered to the Drive, and
    // REVIEW, by its purpose, to Vistello, while the bucket gets both. With two clips, the bucket
    // therefore receives four files and the other two places two each. Passing another template
    // name gives a recipe whose template does not exist.
    void write_recipe(const std::string& drp = "T.drp") {
        test::write_file(dir / "recipe.json",
                         base::dump_json(Json{{"project_name", "Demo"},
                                              {"project_code", "DEMO"},
                                              {"template_drp", drp},
                                              {"outputs",
                                               {{{"label", "EDITORIAL"}, {"preset", "DNxHD"}},
                                                {{"label", "REVIEW"}, {"preset", "H264"}, {"purpose", "review"}}}}}));
    }

    fs::path day_dir() const { return dir / "work/Demo/DAY01"; }
    // Must match the path the pipeline itself derives: the work folder uses the project's name and
    // the plain day, but the delivery tree uses its code and "DAY 01" with a space.
    fs::path tree() const { return day_dir() / "out/DEMO/DAY 01"; }

    //! A card in the bucket with its uploader report (summary ok as given).
    void bucket_card(const std::string& card, const std::map<std::string, std::string>& files, bool upload_ok = true) {
        // The report lists path, size and MD5 taken from the very bytes put in the bucket, so
        // verification passes by itself. Passing false for upload_ok changes only the summary,
        // which gives a card that is intact here yet was reported incomplete on set.
        Json listed = Json::array();
        for (const auto& [name, bytes] : files) {
            s3->put(OCF_PREFIX + card + "/" + name, bytes);
            listed.push_back({{"path", name}, {"size", bytes.size()}, {"hash_mhl", md5(bytes)}, {"hash_algo", "md5"}});
        }
        s3->put(OCF_PREFIX + "_reports/" + card + ".json",
                base::dump_json(Json{{"card", card}, {"summary", {{"ok", upload_ok}}}, {"files", listed}}));
    }
    void good_day() { bucket_card("A001", {{"A001C001.mov", "clip one"}, {"A001C002.mov", "clip two"}}); }

    //! The render step: one file per clip and output under the delivery tree, and the manifest.
    RenderRunner runner() {
        // The closure captures the fixture and reads its fields when it is called, so what a row
        // sets after SetUp still takes effect. It acts in a fixed order: fail, return nothing,
        // render or reuse each clip, build the manifest, run after_render, write the manifest, and
        // finally stop the run if cut_short is set.
        return [this](const fs::path& order_path) -> Json {
            ++renders;
            if (render_error) throw base::Error(*render_error);
            Json files = Json::array();
            Json failed_files = Json::array();
            Json measured = Json::object();
            Json errors = manifest_errors;
            // Returns before any file is written, so no output folder appears.
            if (render_nothing) return Json{{"clips", Json::object()}, {"renders", Json::array()}};
            // From here on the name means this array and not the fixture's counter of calls, which
            // is why the counter goes up at the top.
            Json renders = Json::array();
            for (const char* output : {"EDITORIAL", "REVIEW"}) {
                int reused = 0;
                for (const char* clip : {"A001C001", "A001C002"}) {
                    // A render that leaves no file and no error behind.
                    if (output == short_output && std::string_view(clip) == "A001C002") continue;
                    const fs::path out = tree() / output / "CAM A/A001" / (std::string(clip) + ".mov");
                    // A failing clip goes into both failed_files and errors: the first tells the
                    // pipeline which delivered copies to withdraw, the second makes the day fail.
                    if (failing.contains(clip)) {
                        // As the job does: the earlier file goes before the render that fails.
                        fs::remove(out);
                        failed_files.push_back(out.string());
                        errors.push_back(
                            fmt::format("render {}: {{'clip': '{}', 'JobStatus': 'Failed'}}", output, clip));
                        continue;
                    }
                    // An existing file is kept unless its clip is in rerender, and whether it is
                    // still whole is not looked at. Reused files stay out of rendered_files and
                    // get no new measure, so the pipeline can tell them from fresh ones.
                    if (fs::exists(out) && !rerender.contains(clip)) {
                        ++reused;
                        continue;
                    }
                    // The text carries clip, output and mark, so the content shows which run made
                    // a file. A longer mark changes the size, while another character of the same
                    // length changes only the content: "A001C001 as EDITORIAL" is 21 bytes, or 24
                    // with "111".
                    test::write_file(out, std::string(clip) + " as " + output + render_mark);
                    files.push_back(out.string());
                    // As the job records a render it measured: its stamp then.
                    measured[out.string()] = {{"stamp", base::stamp_json(*base::stamp_of(out))},
                                              {"expected", render_job::RenderExpectation{.frames = 24}.to_json()}};
                }
                // A fully reused output reports 0.1 s and one with any new render 1.0 s, so the
                // tests can follow whose time ends up in the report.
                renders.push_back({{"label", output},
                                   {"jobs", 2},
                                   {"reused", reused},
                                   {"seconds", reused == 2 ? 0.1 : 1.0},
                                   {"render_fps", 48.0}});
            }
            Json manifest = {{"order", order_path.string()},
                             {"total_seconds", 2.0 + renders_made},
                             {"clips", {{"A001C001", Json::object()}, {"A001C002", Json::object()}}},
                             {"renders", renders},
                             {"errors", errors},
                             {"rendered_files", files},
                             {"audio_check", audio_check},
                             {std::string(render_job::MEASURED_KEY), measured}};
            if (!failed_files.empty()) manifest["failed_files"] = failed_files;
            ++renders_made;
            // Runs after the stamps were taken and the manifest was built, so a file it alters no
            // longer agrees with its own measure.
            if (after_render) after_render();
            // A cut run leaves its renders on disk but no manifest, because the exception below
            // comes after the files and in place of this write.
            if (write_manifest && !cut_short)
                test::write_file(base::read_json_file(order_path)["manifest_path"].get<std::string>(),
                                 base::dump_json(manifest));
            if (cut_short) throw base::Interrupted();
            return manifest;
        };
    }

    Json run() { return run_day(cfg, {.s3 = s3, .runner = runner(), .log = log.sink()}).to_json(); }

    // The server keeps the statuses of earlier rows, so those posted before this row are skipped.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        const auto bodies = server.node_statuses("p1", "DAY01");
        for (std::size_t i = statuses_before; i < bodies.size(); ++i) out.push_back(bodies[i]["status"]);
        return out;
    }
    // Looks from the newest status back for the first that is not "processing". An empty result
    // means that the run posted no outcome, either because it posted nothing or because it stopped
    // midway.
    std::string final_status() const {
        for (const auto& s : [&] {
                 auto all = statuses();
                 std::reverse(all.begin(), all.end());
                 return all;
             }())
            if (s != "processing") return s;
        return "";
    }

    // Declared first and so destroyed last: the lock state below lives in a folder inside it.
    test::TempDir dir;
    // The bucket-day locks of this process's runs: every test here runs p1's DAY01 from an
    // in-memory bucket of one name, and the tests run side by side in processes of their own.
    base::PrivateStateOverride private_state{dir / "state"};
    // Shared with the run through its dependencies; a row gets an empty bucket by putting a new
    // object here.
    std::shared_ptr<test::MemoryS3> s3 = std::make_shared<test::MemoryS3>(BUCKET);
    Server server{{.token = "tok"}};
    test::CapturedLog log;
    NodeConfig cfg{.project_id = "p1", .day = "DAY01", .recipe_path = {}, .work_dir = ""};
    //! Statuses the stand-in kept from earlier runs of the test.
    std::size_t statuses_before = 0;
    int renders = 0;
    std::optional<std::string> render_error;
    Json manifest_errors = Json::array();
    Json audio_check = Json::object();
    std::set<std::string> rerender;
    //! Clips whose render fails (no file, listed in failed_files, a render error).
    std::set<std::string> failing;
    std::string render_mark;
    //! The render step writes its manifest to the order's manifest path, as the job does.
    bool write_manifest = false;
    //! The render step stops the run after its renders (a power cut mid-day).
    bool cut_short = false;
    int renders_made = 0;
    int rows_run = 0;
    bool render_nothing = false;
    //! Runs once the render step has made and recorded its renders (a file changed after its
    //! measure).
    std::function<void()> after_render;
    //! The output whose second clip the render step leaves out.
    std::string short_output;
    //! Log lines of earlier rows.
    std::size_t lines_before = 0;
    // Searches only the lines added since lines_before, as the log is not cleared between rows.
    // The min keeps the start inside the list should the mark exceed its length.
    bool logged(std::string_view fragment) const {
        const auto all = log.lines();
        return std::any_of(all.begin() + std::ptrdiff_t(std::min(lines_before, all.size())), all.end(),
                           [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
    }
};

// ---- where the day ends -------------------------------------------------------------------

TEST_F(DayPipelineTest, WhereEachFailureEndsTheDay) {
    // Each row changes one thing in a day that is otherwise ready to run, then states how far the
    // run got. The last phase and the errors together pin the place of the failure; the statuses
    // and the bucket show what others could see of it.
    struct Row {
        const char* name;
        std::function<void(DayPipelineTest&)> setup;
        std::vector<std::string> errors;  // each a prefix of the error in that place
        std::string last_phase;           // "" for none
        std::string final_status;         // "" for none posted
        bool processing;                  // "processing" was posted
        bool delivered;                   // the bucket got dailies
    };
    const std::vector<Row> rows = {
        {"no recipe",
         [](auto& t) {
             // Both sources of a recipe go, the file and the server. Without a server there is
             // nobody to post a status to, so the row expects none.
             t.cfg.recipe_path.reset();
             t.cfg.server.reset();
         },
         {"receta: falta la receta: --recipe archivo.json o --server + --token"},
         "",
         "",
         false,
         false},
        {"template missing", [](auto& t) { t.write_recipe("missing.drp"); }, {"receta: "}, "", "failed", false, false},
        {"empty bucket day",
         [](auto&) {},
         {"la jornada está vacía en s3://qz-ingest/" + OCF_PREFIX},
         "list",
         "failed",
         true,
         false},
        {"transport refused",
         [](auto& t) {
             // The CDN is asked for without a session. The card in the bucket is fine, which
             // leaves the transport as the only reason to stop.
             t.good_day();
             t.cfg.via = Via::cdn;
             t.cfg.token = SharedText();
             t.cfg.server.reset();
         },
         {"--via cdn necesita --server y --token (Varnex firma las URL)"},
         "list",
         "",
         false,
         false},
        {"2 of 300 downloads failed",
         [](auto& t) {
             // 298 good files plus two whose names contain "/BAD" in their keys make 300. The
             // error counts and names just the two, and the run ends at "fetch" without verifying
             // a partial day.
             std::map<std::string, std::string> files;
             for (int i = 0; i < 298; ++i) files[fmt::format("A001C{:03}.mov", i)] = "x";
             files["BAD1.mov"] = "y";
             files["BAD2.mov"] = "z";
             t.bucket_card("A001", files);
             t.s3->fail_get_containing = "/BAD";
         },
         {"no bajaron 2 archivo(s): ['A001/BAD1.mov', 'A001/BAD2.mov']"},
         "fetch",
         "failed",
         true,
         false},
        {"no cards", [](auto& t) { t.cfg.fetch = false; }, {"no hay tarjetas en "}, "verify", "failed", true, false},
        {"card incomplete on set",
         [](auto& t) {
             t.bucket_card("A001", {{"A001C001.mov", "clip one"}}, false);
         },
         {"tarjeta A001: el uploader la reportó incompleta en el set"},
         "verify",
         "failed",
         true,
         false},
        {"card incomplete on set, forced",
         [](auto& t) {
             // Forcing carries the day through delivery to the last phase, but the card's error
             // stays in the report, so the final status is still "failed".
             t.bucket_card("A001", {{"A001C001.mov", "clip one"}}, false);
             t.cfg.force = true;
         },
         {"tarjeta A001: el uploader la reportó incompleta en el set"},
         "release_ocf",
         "failed",
         true,
         true},
        {"a card the disk import left incomplete: the run stops with what the import found",
         [](auto& t) {
             // The third file is rewritten with another length after the card was made, so it no
             // longer agrees with the card's own list. One clip has a line break in its name, and
             // the expected error still counts a single mismatch.
             const fs::path disk = t.dir / "Volumes" / "S1" / "DAY01";
             test::make_card(disk, "A001",
                             {{"A001C001.mov", "clip one"},
                              {"Clips/A001C002\nevil.mov", "clip two"},
                              {"A001C003.mov", "clip three"}});
             test::write_aged(disk / "A001" / "A001C003.mov", "another length");
             // The import runs on a copy of the settings without a server, so the statuses checked
             // afterwards can only come from the pipeline run.
             NodeConfig without_server = t.cfg;
             without_server.server.reset();
             EXPECT_FALSE(importer::import_day(without_server, disk).ok);
             // The cards are expected on disk from the import and not in the bucket; the run must
             // stop on the import's recorded verdict.
             t.cfg.fetch = false;
         },
         {"importación: tarjeta A001: 1 no coinciden"},
         "list",
         "failed",
         true,
         false},
        {"a sound roll the disk import could not take: the run stops with the import's reason",
         [](auto& t) {
             const fs::path disk = t.dir / "Volumes" / "S1" / "DAY01";
             test::make_card(disk, "A001", {{"A001C001.mov", "clip one"}, {"A001C002.mov", "clip two"}});
             // As a recorder leaves it mid-take: the RIFF and data sizes not written yet.
             const fs::path wav = test::write_wav(disk / "SOUND" / "260115_002.wav", {.seconds = 1});
             std::string bytes = base::read_file(wav);
             // Bytes 4 to 7 of a WAV file hold the RIFF size, so the header now claims far more
             // data than the file has. The literal contains no zero byte, so all four characters
             // are copied.
             bytes.replace(4, 4, "\xff\xff\xff\xff");
             test::write_file(wav, bytes);
             NodeConfig without_server = t.cfg;
             without_server.server.reset();
             EXPECT_FALSE(importer::import_day(without_server, disk).ok);
             t.cfg.fetch = false;
         },
         {"importación: " + (dir / "Volumes" / "S1" / "DAY01" / "SOUND" / "260115_002.wav").string() +
          ": el audio está incompleto o cambiando"},
         "list",
         "failed",
         true,
         false},
        {"order problems",
         [](auto& t) {
             // The card verifies, since its text file matches the report, so the run gets past
             // "verify" and fails only when the order finds no video.
             t.bucket_card("A001", {{"notes.txt", "no video"}});
         },
         {"orden: ocf_dir has no video files: "},
         "order",
         "failed",
         true,
         false},
        {"runner failing",
         [](auto& t) {
             t.good_day();
             t.render_error = "Resolve no responde";
         },
         {"resolve (auto): Resolve no responde"},
         "resolve",
         "failed",
         true,
         false},
        {"require_audio with one partial clip",
         [](auto& t) {
             // One clip has full audio and the other lacks 12 frames, so none is without audio and
             // one is partial. With require_audio a partial clip is enough to stop the day before
             // anything is delivered.
             t.good_day();
             t.cfg.require_audio = true;
             t.audio_check = {{"clips", 2},
                              {"audio_files", 1},
                              {"full", {"A001C001"}},
                              {"partial", {{{"clip", "A001C002"}, {"missing_frames", 12}}}}};
         },
         {"audio: 0 clip(s) sin audio y 1 parcial(es); corrige el timecode o el sound roll y vuelve a correr"},
         "resolve",
         "failed",
         true,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DayPipelineTest& t = *this;
        // A fresh day for each row.
        fs::remove_all(dir / "work");
        fs::remove_all(dir / "Volumes");
        // A new bucket, work folder and configuration replace those of the previous row, since a
        // leftover card or delivery would change the result. The server stays, which is why the
        // count of its statuses is taken next.
        s3 = std::make_shared<test::MemoryS3>(BUCKET);
        server.clear_requests();
        statuses_before = server.node_statuses("p1", "DAY01").size();
        cfg = NodeConfig{.project_id = "p1",
                         .day = "DAY01",
                         .recipe_path = (dir / "recipe.json").string(),
                         .work_dir = (dir / "work").string(),
                         .server = server.url(),
                         .token = "tok"};
        cfg.bucket = BUCKET;
        cfg.via = Via::s3;
        write_recipe();
        // These two fields steer the render step and are not part of cfg, so they need a reset of
        // their own.
        render_error.reset();
        audio_check = Json::object();
        row.setup(t);

        const Json report = run();
        const auto errors = report["errors"];
        ASSERT_EQ(errors.size(), row.errors.size()) << errors.dump();
        // Prefixes are enough because several errors go on with temporary paths or library text;
        // the number of errors was checked exactly above.
        for (std::size_t i = 0; i < row.errors.size(); ++i)
            EXPECT_THAT(errors[i].get<std::string>(), ::testing::StartsWith(row.errors[i]));
        EXPECT_FALSE(report["ok"]);
        const auto phases = keys_of(report["phases"]);
        // The last phase is compared by name, and no phase at all counts as an empty name, as when
        // the recipe cannot be read.
        EXPECT_EQ(phases.empty() ? "" : phases.back(), row.last_phase) << report["phases"].dump();
        EXPECT_EQ(final_status(), row.final_status);
        const auto all = statuses();
        EXPECT_EQ(std::count(all.begin(), all.end(), "processing") > 0, row.processing);
        EXPECT_EQ(!s3->keys(DAILIES).empty(), row.delivered);
        // The report on disk is the one returned.
        EXPECT_EQ(base::read_json_file(fs::path(report["day_dir"].get<std::string>()) / "node_report.json"), report);
        if (row.final_status == "failed") {
            // The posted error must be what status_error makes of the report's errors, so the
            // server and the report tell the same story.
            const Json last = server.node_statuses("p1", "DAY01").back();
            EXPECT_EQ(last["error"], status_error(report["errors"]));
        }
    }
}

// The order matters as much as the list: camera files are released only after the deliveries,
// since a failed delivery must still find them on disk.
TEST_F(DayPipelineTest, AGoodDayIsDeliveredEverywhereThenReleasedAndDone) {
    good_day();
    const Json report = run();
    EXPECT_TRUE(report["ok"]) << report["errors"].dump();
    EXPECT_THAT(keys_of(report["phases"]),
                ElementsAre("recipe", "list", "fetch", "verify", "order", "scene_take", "resolve", "camera_report",
                            "deliver", "drive", "vistello", "release_ocf"));
    EXPECT_EQ(final_status(), "done");
    // The two clips are 8 bytes each, 16 together, so a larger figure means that the release also
    // counts what else lay in the OCF folder.
    EXPECT_GT(report["phases"]["release_ocf"]["bytes"], 16);
    EXPECT_FALSE(fs::exists(day_dir() / "OCF"));
    EXPECT_EQ(base::parse_json(s3->object(DAILIES + "node_report.json")), report);
}

// The waits of delivery retries pass at once; the render count's 5 s waits are real (cut short
// when the render ends), so its thread does not spin.
class QuickSleeper final : public base::Sleeper {
public:
    // Waits are told apart by their length alone, so any other wait as long as RENDER_WAIT would
    // also take real time. A requested stop gives false without sleeping, so a retry loop can
    // still end early.
    bool sleep_for(std::chrono::microseconds duration, std::stop_token stop) override {
        if (duration == ProgressReporter::RENDER_WAIT) return base::system_sleeper().sleep_for(duration, stop);
        return !stop.stop_requested();
    }
};

// ---- days that go on with errors ---------------------------------------------------------------

TEST_F(DayPipelineTest, ErrorsThatDoNotStopTheDay) {
    // These rows reach delivery or get close to it, so each brings its own check of the report and
    // not a common set of fields.
    struct Row {
        const char* name;
        std::function<void(DayPipelineTest&)> setup;
        std::function<void(DayPipelineTest&, const Json& report)> check;
    };
    const std::vector<Row> rows = {
        {"two errors in the manifest",
         [](auto& t) {
             // Errors from the manifest are copied to the report with "daily: " in front. The
             // deliveries still take place, and only the final status tells that something failed.
             t.manifest_errors = {"render A falló", "render B falló"};
         },
         [](auto& t, const Json& report) {
             EXPECT_EQ(report["errors"], (Json{"daily: render A falló", "daily: render B falló"}));
             for (const char* phase : {"deliver", "drive", "vistello"}) EXPECT_TRUE(report["phases"].contains(phase));
             EXPECT_EQ(t.final_status(), "failed");
         }},
        {"300 errors",
         [](auto& t) {
             // The joined text of 300 errors is longer than the server is sent, and the cut is at
             // 2000 characters. The count is in code points because the "ó" in each error takes
             // two bytes in UTF-8, so a byte count would come out higher.
             t.manifest_errors = Json::array();
             for (int i = 0; i < 300; ++i) t.manifest_errors.push_back(fmt::format("render {} falló", i));
         },
         [](auto& t, const Json&) {
             const Json last = t.server.node_statuses("p1", "DAY01").back();
             EXPECT_EQ(last["status"], "failed");
             EXPECT_EQ(base::code_point_count(last["error"].get<std::string>()), 2000u);
         }},
        {"no renders at all", [](auto& t) { t.render_nothing = true; },
         [](auto& t, const Json& report) {
             // Without an output folder there is a single error and the Drive and Vistello phases
             // are not entered, rather than each adding an error of its own.
             ASSERT_EQ(report["errors"].size(), 1u);
             EXPECT_EQ(report["errors"][0],
                       "no hay carpeta de salida " + (t.day_dir() / "out").string() + ": Resolve no dejó renders");
             EXPECT_FALSE(report["phases"].contains("drive"));
             EXPECT_FALSE(report["phases"].contains("vistello"));
             EXPECT_FALSE(t.logged("QZ Drive"));
         }},
        {"checks made when the day was registered",
         [](auto& t) {
             // The clip is placed by hand and its check handed over in the settings. The run must
             // trust that result without reading the card again, and must not release the files,
             // since the bucket holds no origin for them.
             t.cfg.fetch = false;
             test::write_file(t.day_dir() / "OCF/A001/A001C001.mov", "clip one");
             t.cfg.preverified = std::vector<fetch::CardCheck>{{.card = "A001", .files = 1, .verified = 1}};
         },
         [](auto& t, const Json& report) {
             EXPECT_TRUE(report["ok"]) << report["errors"].dump();
             EXPECT_EQ(report["phases"]["verify"]["cards"][0]["card"], "A001");
             EXPECT_TRUE(t.logged("Cards were verified when the day was registered; not read again"));
             EXPECT_FALSE(t.logged("Verifying against the MHL…"));
             EXPECT_EQ(report["phases"]["release_ocf"]["reason"], "el OCF no vino del bucket");
         }},
        {"two ALE files among the day's materials",
         [](auto& t) {
             t.cfg.fetch = false;
             test::write_file(t.day_dir() / "OCF/A001/A001C001.mov", "clip one");
             t.cfg.preverified = std::vector<fetch::CardCheck>{{.card = "A001", .files = 1, .verified = 1}};
             // The header is shared, and only the clip row differs between the two files. The
             // names differ in one letter, and the expected choice is the first in that order.
             const std::string ale = "Heading\nFIELD_DELIM\tTABS\nFPS\t24\n\nColumn\nName\tTracks\n\nData\n";
             test::write_file(t.day_dir() / "OCF/_materiales/ALE/day_a.ale", ale + "A001C001\tV\n");
             test::write_file(t.day_dir() / "OCF/_materiales/ALE/day_b.ale", ale + "A001C002\tV\n");
         },
         [](auto& t, const Json& report) {
             // Only the first is read, as before; the other is named in the day's log.
             EXPECT_TRUE(report["ok"]) << report["errors"].dump();
             EXPECT_EQ(report["phases"]["order"]["sidecars"]["ale"],
                       (t.day_dir() / "OCF/_materiales/ALE/day_a.ale").string());
             EXPECT_TRUE(t.logged("ALE _materiales/ALE/day_b.ale is not read: only _materiales/ALE/day_a.ale counts"));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir / "work");
        s3 = std::make_shared<test::MemoryS3>(BUCKET);
        statuses_before = server.node_statuses("p1", "DAY01").size();
        cfg = NodeConfig{.project_id = "p1",
                         .day = "DAY01",
                         .recipe_path = (dir / "recipe.json").string(),
                         .work_dir = (dir / "work").string(),
                         .server = server.url(),
                         .token = "tok"};
        cfg.bucket = BUCKET;
        cfg.via = Via::s3;
        manifest_errors = Json::array();
        render_nothing = false;
        // The server keeps deliveries from earlier rows; a longer mark gives the renders of this
        // row a size it has not seen.
        render_mark += "+";
        // Taken before the run, so that logged() looks at this row's lines only.
        lines_before = log.lines().size();
        good_day();
        row.setup(*this);
        row.check(*this, run());
    }
}

// ---- holds ----------------------------------------------------------------------------------

TEST_F(DayPipelineTest, DeliveryFailuresHoldOrFailTheDay) {
    // Failures at the Drive, at Vistello or in the review hold the day, as the dailies are already
    // in the bucket. A failure of the bucket itself makes the day "failed" and not "held".
    struct Row {
        const char* name;
        std::function<void(DayPipelineTest&)> setup;
        std::string error;  // prefix of the one error; "" for none
        std::string final_status;
        bool held;
        std::string problem = {};  // a problem of the delivery review besides the errors
    };
    const std::vector<Row> rows = {
        {"QZ Drive fails its files", [](auto& t) { t.server.set_drive({.fail_next = 6}); },
         "no subieron al Drive 2 archivo(s): ['DAY 01/EDITORIAL/CAM A/A001/A001C001.mov', ", "held", true},
        {"Vistello fails its clips",
         [](auto& t) {
             // Two scripted failures, one for each REVIEW clip, so both are named in the error.
             for (int i = 0; i < 2; ++i)
                 t.server.script("POST", "/projects/p1/vistello/assets", Reply::detail(500, "transcoder down"));
         },
         "no subieron a Vistello 2 clip(s): ['A001C001.mov', 'A001C002.mov']", "held", true},
        {"Vistello fails as a whole",
         [](auto& t) { t.server.script("GET", "/projects/p1/vistello/folders", Reply::detail(500, "down")); },
         "Vistello: ", "held", true},
        {"the bucket fails", [](auto& t) { t.s3->fail_put_containing = "/EDITORIAL/"; },
         "no subieron 2 daily(s): ['DEMO/DAY 01/EDITORIAL/CAM A/A001/A001C001.mov', ", "failed", false},
        {"the reviewer blocks",
         [](auto& t) {
             // The review blocks although it lists no finding. The flag alone holds the day, and
             // the report's errors stay empty.
             t.server.set_review({{"summary", "faltan clips"}, {"findings", Json::array()}, {"blocking", true}});
         },
         "", "held", true},
        {"an output one render short without an error",
         [](auto& t) {
             // One EDITORIAL render is left out without any error from the render step, so only
             // counting renders against clips can reveal it: 1 of 2. The language switches to
             // Spanish because the problem is compared in that language.
             t.short_output = "EDITORIAL";
             i18n::set_language("es");
         },
         "", "held", true, "EDITORIAL: 1 de 2 clips renderizados"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        i18n::set_language("en");
        short_output.clear();
        lines_before = log.lines().size();
        fs::remove_all(dir / "work");
        s3 = std::make_shared<test::MemoryS3>(BUCKET);
        // Scripted replies, Drive faults and the review's answer outlive a row on the server, so
        // all three go back to harmless values before the next setup.
        server.clear_scripts();
        server.set_drive({});
        server.set_review({{"summary", ""}, {"findings", Json::array()}, {"blocking", false}});
        statuses_before = server.node_statuses("p1", "DAY01").size();
        good_day();
        // Renders of another size each time: nothing is "already there" from an earlier row.
        render_mark += "+";
        row.setup(*this);
        // Lives on the stack until run_day has returned, which matters because the run gets only
        // its address.
        QuickSleeper quick;
        const Json report =
            run_day(cfg, {.s3 = s3, .runner = runner(), .log = log.sink(), .sleeper = &quick}).to_json();
        if (row.error.empty()) {
            EXPECT_TRUE(report["errors"].empty()) << report["errors"].dump();
        } else {
            ASSERT_EQ(report["errors"].size(), 1u) << report["errors"].dump();
            EXPECT_THAT(report["errors"][0].get<std::string>(), ::testing::StartsWith(row.error));
        }
        EXPECT_EQ(final_status(), row.final_status);
        // The default covers reports without the field, which is left out when a day is not held.
        EXPECT_EQ(report.value("held", false), row.held);
        if (row.held) {
            EXPECT_TRUE(report["review"]["hold"]);
            // A delivery error has to show up in the review too, as that is the list shown to
            // whoever confirms the day.
            for (const Json& e : report["errors"]) EXPECT_THAT(report["review"]["problems"], ::testing::Contains(e));
            EXPECT_TRUE(logged(i18n::language() == "es" ? "Entrega RETENIDA: Varnex no se avisa (no sale el correo) "
                                                          "hasta que lo confirmes en QZ Ferrix."
                                                        : "Delivery HELD: Varnex is not notified (no email) until you "
                                                          "confirm it in QZ Ferrix."));
        }
        if (!row.problem.empty()) {
            EXPECT_THAT(report["review"]["problems"], ElementsAre(row.problem));
            EXPECT_TRUE(logged("  ✗ " + row.problem));
        }
        // With a delivery error the local camera files stay; the reviewer's hold comes after the
        // release, once everything was delivered.
        EXPECT_EQ(fs::exists(day_dir() / "OCF/A001/A001C001.mov"), !row.error.empty());
        // The bucket's copy is the final report, sent after the final status.
        EXPECT_EQ(base::parse_json(s3->object(DAILIES + "node_report.json")), report);
        EXPECT_EQ(base::read_json_file(day_dir() / "node_report.json"), report);
    }
}

// Turning the reporting off silences the statuses only. The review is still requested once,
// because its verdict can hold the delivery.
TEST_F(DayPipelineTest, WithoutReportingNothingIsPostedButTheReviewerIsAsked) {
    good_day();
    cfg.report_to_varnex = false;
    const Json report = run();
    EXPECT_TRUE(report["ok"]) << report["errors"].dump();
    EXPECT_TRUE(server.node_statuses("p1", "DAY01").empty());
    EXPECT_EQ(server.requests_to("POST", "/projects/p1/nimbara/days/DAY01/review").size(), 1u);
    EXPECT_FALSE(report["review"]["hold"]);
    EXPECT_FALSE(report.contains("held"));
}

TEST_F(DayPipelineTest, TheBucketCopyOfTheReportGoesUpAfterTheFinalStatus) {
    good_day();
    std::vector<std::string> seen;
    // The hook runs before the object is stored and replaces what it saw at each upload of the
    // report. After the run, seen therefore holds the statuses as they stood just before the last
    // upload.
    s3->before_put = [&](const std::string& key) {
        if (key.ends_with("node_report.json")) seen = statuses();
    };
    const Json report = run();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "done");
    EXPECT_EQ(base::parse_json(s3->object(DAILIES + "node_report.json")), report);
    EXPECT_TRUE(report["review"].is_object());
}

// ---- out/ between runs ------------------------------------------------------------------------

TEST_F(DayPipelineTest, ResumeKeepsOutAFreshRunClearsItAndSkipNeverTouchesIt) {
    good_day();
    // Keeps the camera files after the first run, so the later runs in this test find the day's
    // folder as it was.
    cfg.keep_ocf = true;
    ASSERT_TRUE(run()["ok"]);
    // No run makes this file, so whether it is still there tells if out/ was cleared.
    const fs::path marker = day_dir() / "out/left_by_hand.txt";
    const auto first_total = base::read_json_file(day_dir() / "node_report.json")["total_seconds"].get<double>();

    // Resume: kept, only the missing render made again, its times added up.
    test::write_file(marker, "x");
    // Removes one of the four renders. The render step reuses the other three, so a resumed run
    // should report and send only this clip.
    fs::remove(tree() / "REVIEW/CAM A/A001/A001C002.mov");
    cfg.resume = true;
    Json report = run();
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(log.contains("Resuming: complete renders from the previous run are kept"));
    EXPECT_THAT(report["phases"]["resolve"]["updated"], ElementsAre("A001C002"));
    // The re-render goes to the bucket again although a copy of its size is there; the rest not.
    const auto puts_of = [&](const std::string& rel) {
        // Counts uploads rather than objects, since the new render has the size of the old one and
        // the bucket's listing would look the same either way.
        return std::count(s3->puts.begin(), s3->puts.end(), DAILIES + rel);
    };
    EXPECT_EQ(puts_of("DEMO/DAY 01/REVIEW/CAM A/A001/A001C002.mov"), 2);
    EXPECT_EQ(puts_of("DEMO/DAY 01/REVIEW/CAM A/A001/A001C001.mov"), 1);
    EXPECT_GE(report["cumulative_seconds"].get<double>(), first_total);

    // Skip: never cleared, the manifest on disk serves the deliveries.
    cfg.resume = false;
    cfg.resolve_mode = ResolveMode::skip;
    // The render step is not called in skip mode and wrote no manifest in the earlier runs, so one
    // is put in place for the deliveries to read.
    test::write_file(day_dir() / "out/manifest.json",
                     base::dump_json(Json{{"clips", Json::object()}, {"renders", Json::array()}}));
    const int before = renders;
    report = run();
    EXPECT_EQ(renders, before);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(report["phases"]["resolve"], (Json{{"mode", "skip"}}));
    EXPECT_TRUE(report["phases"].contains("deliver"));

    // A fresh run in auto mode clears it first, without entering a link inside it.
    cfg.resolve_mode = ResolveMode::automatic;
    test::write_file(dir / "elsewhere/keep.mov", "not ours");
    // A recursive clearing that followed this link would delete a folder outside the day. The
    // checks below want the link gone and its target's file still there.
    fs::create_directory_symlink(dir / "elsewhere", day_dir() / "out/linked");
    report = run();
    EXPECT_FALSE(fs::exists(marker));
    // symlink_status looks at the link itself; a plain exists() follows it and would say nothing
    // about a link left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(day_dir() / "out/linked")));
    EXPECT_TRUE(fs::exists(dir / "elsewhere/keep.mov"));
    EXPECT_TRUE(log.contains("out/ folder from a previous run cleared"));
    EXPECT_TRUE(report["ok"]) << report["errors"].dump();
}

// ---- what each run delivers ---------------------------------------------------------------------

TEST_F(DayPipelineTest, EveryRunDeliversWhatItRenderedAndWithdrawsWhatFailed) {
    // Counts the files of one name across the project, so a copy that was added instead of
    // replaced shows up as 2.
    const auto drive_files = [&](const std::string& name) {
        int n = 0;
        for (const Json& node : server.drive_nodes("p1"))
            if (node.value("name", "") == name && !node.value("is_folder", false)) ++n;
        return n;
    };
    const auto vistello_assets = [&](const std::string& name) {
        int n = 0;
        for (const Json& asset : server.vistello_assets("p1"))
            if (asset.value("name", "") == name) ++n;
        return n;
    };
    const std::string editorial_c1 = "DEMO/DAY 01/EDITORIAL/CAM A/A001/A001C001.mov";
    const std::string review_c1 = "DEMO/DAY 01/REVIEW/CAM A/A001/A001C001.mov";
    struct Row {
        const char* name;
        std::function<void(DayPipelineTest&)> second_run;
        std::function<void(DayPipelineTest&, const Json& report)> check;
    };
    // Each row first delivers a good day, then changes something and runs again. The first row
    // swaps the mark's characters but not its length, so sizes are equal and only the fact of a
    // new render can tell the pipeline to replace the copies.
    const std::vector<Row> rows = {
        {"a fresh re-run re-renders at the same size: Drive and Vistello replace their copies",
         [](auto& t) { t.render_mark = std::string(t.render_mark.size(), '2'); },
         [&](auto& t, const Json& report) {
             EXPECT_TRUE(report["ok"]) << report["errors"].dump();
             EXPECT_EQ(report["phases"]["drive"]["files"], 2);
             EXPECT_EQ(report["phases"]["drive"]["replaced"], 2);
             EXPECT_EQ(report["phases"]["vistello"]["assets"], 2);
             EXPECT_EQ(report["phases"]["vistello"]["replaced"], 2);
             EXPECT_EQ(drive_files("A001C001.mov"), 1);
             EXPECT_EQ(vistello_assets("A001C001"), 1);
             EXPECT_EQ(t.s3->object(DAILIES + editorial_c1), "A001C001 as EDITORIAL" + t.render_mark);
             EXPECT_FALSE(report["phases"].contains("failed_clips"));
         }},
        {"a resumed run that reuses its renders sends none again", [](auto& t) { t.cfg.resume = true; },
         [&](auto&, const Json& report) {
             // Nothing was rendered, so nothing is sent: the two files for each place count as
             // skipped, not as delivered again.
             EXPECT_TRUE(report["ok"]) << report["errors"].dump();
             EXPECT_EQ(report["phases"]["drive"]["files"], 0);
             EXPECT_EQ(report["phases"]["drive"]["skipped"], 2);
             EXPECT_EQ(report["phases"]["vistello"]["skipped"], 2);
         }},
        {"a clip that fails on a resumed run loses its earlier copies; the reused one stays",
         [](auto& t) {
             // Resuming keeps the renders on disk, so A001C002 is reused while the render step
             // removes A001C001 and reports it as failed. Only the failed clip's copies may be
             // withdrawn.
             t.cfg.resume = true;
             t.failing = {"A001C001"};
         },
         [&](auto& t, const Json& report) {
             EXPECT_FALSE(report["ok"]);
             EXPECT_FALSE(t.s3->objects.contains(DAILIES + editorial_c1));
             EXPECT_FALSE(t.s3->objects.contains(DAILIES + review_c1));
             EXPECT_TRUE(t.s3->objects.contains(DAILIES + "DEMO/DAY 01/EDITORIAL/CAM A/A001/A001C002.mov"));
             EXPECT_EQ(drive_files("A001C001.mov"), 0);
             EXPECT_EQ(drive_files("A001C002.mov"), 1);
             EXPECT_EQ(vistello_assets("A001C001"), 0);
             EXPECT_EQ(vistello_assets("A001C002"), 1);
             const Json& failed = report["phases"]["failed_clips"];
             // The same renders appear under four names: paths in the delivery tree, full bucket
             // keys, Drive paths without the project code, and Vistello's asset names without an
             // extension. The Drive lists only the EDITORIAL file and Vistello only the REVIEW
             // one.
             EXPECT_EQ(failed["files"], (Json{editorial_c1, review_c1}));
             EXPECT_EQ(failed["deliver"], (Json{DAILIES + editorial_c1, DAILIES + review_c1}));
             EXPECT_EQ(failed["drive"], (Json{"DAY 01/EDITORIAL/CAM A/A001/A001C001.mov"}));
             EXPECT_EQ(failed["vistello"], (Json{"A001C001"}));
             EXPECT_FALSE(failed.contains("kept"));
         }},
        {"a render cut since the day was done and kept by its job replaces no delivered copy",
         [](auto& t) {
             // The render step keeps any file that exists, so it reuses the halved one without
             // measuring it. In this row the file goes from 27 bytes to 13, and the pipeline has
             // to notice by itself that it is no longer the file delivered before.
             t.cfg.resume = true;
             const fs::path file = t.tree() / "EDITORIAL/CAM A/A001/A001C001.mov";
             fs::resize_file(file, fs::file_size(file) / 2);
         },
         [&](auto& t, const Json& report) {
             EXPECT_FALSE(report["ok"]);
             EXPECT_EQ(t.s3->object(DAILIES + editorial_c1), "A001C001 as EDITORIAL" + t.render_mark);
             EXPECT_EQ(report["phases"]["deliver"]["failed"], (Json{editorial_c1}));
             EXPECT_EQ(report["phases"]["drive"]["failed"], (Json{"DAY 01/EDITORIAL/CAM A/A001/A001C001.mov"}));
             EXPECT_EQ(drive_files("A001C001.mov"), 1);
             // The node count alone would not show a copy overwritten by the cut file, so the size
             // is compared with the full render's.
             for (const Json& node : t.server.drive_nodes("p1")) {
                 if (node.value("name", "") == "A001C001.mov") {
                     EXPECT_EQ(node["size_bytes"], ("A001C001 as EDITORIAL" + t.render_mark).size());
                 }
             }
             EXPECT_THAT(report["errors"].dump(), HasSubstr("no subieron al Drive 1 archivo(s)"));
             EXPECT_TRUE(t.log.contains("A001C001.mov: not replacing its copy in the Drive: el render "));
         }},
        {"a render changed after its measure goes nowhere on its first delivery; the others go",
         [](auto& t) {
             // Another bucket and other Drive and Vistello folders: every copy is a first one.
             t.s3 = std::make_shared<test::MemoryS3>(BUCKET);
             t.good_day();
             t.cfg.drive_root = "Fresh";
             t.cfg.vistello_root = "Fresh";
             // Cuts both outputs of one clip to 4 bytes after their stamps were taken. The
             // reference is to the fixture, which outlives the row's setup, so the stored function
             // can be called later during the run.
             t.after_render = [&t] {
                 for (const char* output : {"EDITORIAL", "REVIEW"})
                     fs::resize_file(t.tree() / output / "CAM A/A001/A001C001.mov", 4);
             };
         },
         [&](auto& t, const Json& report) {
             EXPECT_FALSE(report["ok"]);
             EXPECT_EQ(report["phases"]["deliver"]["failed"], (Json{editorial_c1, review_c1}));
             EXPECT_FALSE(t.s3->objects.contains(DAILIES + editorial_c1));
             EXPECT_FALSE(t.s3->objects.contains(DAILIES + review_c1));
             EXPECT_TRUE(t.s3->objects.contains(DAILIES + "DEMO/DAY 01/EDITORIAL/CAM A/A001/A001C002.mov"));
             EXPECT_EQ(report["phases"]["drive"]["failed"], (Json{"DAY 01/EDITORIAL/CAM A/A001/A001C001.mov"}));
             EXPECT_EQ(report["phases"]["drive"]["files"], 1);
             EXPECT_EQ(report["phases"]["vistello"]["failed"], (Json{"A001C001.mov"}));
             EXPECT_EQ(report["phases"]["vistello"]["assets"], 1);
             // Only the first day's copies of the cut clip exist anywhere.
             EXPECT_EQ(drive_files("A001C001.mov"), 1);
             // The intact clip has one copy from the first delivery and one in the new "Fresh"
             // folder, while the cut clip keeps only its first.
             EXPECT_EQ(drive_files("A001C002.mov"), 2);
             EXPECT_EQ(vistello_assets("A001C001"), 1);
             EXPECT_EQ(vistello_assets("A001C002"), 2);
             for (const char* where : {"the bucket", "the Drive", "Vistello"})
                 EXPECT_TRUE(t.log.contains(std::string("A001C001.mov: not uploaded to ") + where +
                                            ": el render cambió después de medirse y ahora "))
                     << where;
         }},
        {"a render changed after its measure replaces no delivered copy",
         [](auto& t) {
             // Fresh renders at the same size would replace the delivered copies, as in the first
             // row. The cut after measuring must stop that for A001C001 and still let A001C002
             // through.
             t.render_mark = std::string(t.render_mark.size(), '2');
             t.after_render = [&t] {
                 for (const char* output : {"EDITORIAL", "REVIEW"})
                     fs::resize_file(t.tree() / output / "CAM A/A001/A001C001.mov", 4);
             };
         },
         [&](auto& t, const Json& report) {
             EXPECT_FALSE(report["ok"]);
             // Rebuilds the first run's mark, the same length made of "1", to tell old copies from
             // new ones.
             const std::string first = std::string(t.render_mark.size(), '1');
             EXPECT_EQ(t.s3->object(DAILIES + editorial_c1), "A001C001 as EDITORIAL" + first);
             EXPECT_EQ(t.s3->object(DAILIES + review_c1), "A001C001 as REVIEW" + first);
             EXPECT_EQ(t.s3->object(DAILIES + "DEMO/DAY 01/EDITORIAL/CAM A/A001/A001C002.mov"),
                       "A001C002 as EDITORIAL" + t.render_mark);
             EXPECT_EQ(report["phases"]["drive"]["failed"], (Json{"DAY 01/EDITORIAL/CAM A/A001/A001C001.mov"}));
             EXPECT_EQ(report["phases"]["drive"]["replaced"], 1);
             EXPECT_EQ(report["phases"]["vistello"]["failed"], (Json{"A001C001.mov"}));
             EXPECT_EQ(report["phases"]["vistello"]["replaced"], 1);
             EXPECT_EQ(drive_files("A001C001.mov"), 1);
             for (const Json& node : t.server.drive_nodes("p1"))
                 if (node.value("name", "") == "A001C001.mov")
                     EXPECT_EQ(node["size_bytes"], ("A001C001 as EDITORIAL" + first).size());
             for (const Json& asset : t.server.vistello_assets("p1"))
                 if (asset.value("name", "") == "A001C001")
                     EXPECT_EQ(asset["original_size"], ("A001C001 as REVIEW" + first).size());
             for (const char* where : {"its copy in the bucket", "its copy in the Drive", "its version in Vistello"})
                 EXPECT_TRUE(t.log.contains(std::string("A001C001.mov: not replacing ") + where +
                                            ": el render cambió después de medirse y ahora "))
                     << where;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir / "work");
        s3 = std::make_shared<test::MemoryS3>(BUCKET);
        server.clear_scripts();
        server.clear_requests();
        server.set_drive({});
        cfg = NodeConfig{.project_id = "p1",
                         .day = "DAY01",
                         .recipe_path = (dir / "recipe.json").string(),
                         .work_dir = (dir / "work").string(),
                         .server = server.url(),
                         .token = "tok"};
        cfg.bucket = BUCKET;
        cfg.via = Via::s3;
        cfg.keep_ocf = true;
        failing.clear();
        rerender.clear();
        // Cleared before the first run of the row; otherwise the cut set by the previous row would
        // damage the good day that this one starts from.
        after_render = nullptr;
        // Renders of a size no earlier row delivered (the stand-ins keep what they were sent).
        render_mark = std::string(3 + rows_run++, '1');
        good_day();
        // The good first delivery gives the second run something to replace, skip or withdraw.
        ASSERT_TRUE(run()["ok"]);
        row.second_run(*this);
        row.check(*this, run());
    }
}

// Follows the time shown for each output over four runs: a full one, a resumed one, a fresh one
// cut short and a resume of that. Earlier time may be added only while the renders it paid for are
// still on disk.
TEST_F(DayPipelineTest, ResumedFiguresCountAnEarlierRunOnlyWhileItsRendersAreThere) {
    good_day();
    cfg.keep_ocf = true;
    // The manifest must be on disk as the real job leaves it, so a later run can tell which
    // renders the earlier report belongs to.
    write_manifest = true;
    ASSERT_TRUE(run()["ok"]);

    // Resumed over the first run's renders: its time is carried for the output it reused.
    cfg.resume = true;
    fs::remove(tree() / "REVIEW/CAM A/A001/A001C002.mov");
    Json report = run();
    Json renders = report["phases"]["resolve"]["renders"];
    // EDITORIAL was reused whole, so it shows the first run's 1.0 s in place of the 0.1 s spent
    // checking. REVIEW had one clip rendered again, so its 1.0 s is added to the earlier 1.0 s.
    EXPECT_EQ(renders[0]["carried"], true);
    EXPECT_EQ(renders[0]["seconds"], 1.0);
    EXPECT_EQ(renders[1]["carried"], true);
    EXPECT_EQ(renders[1]["seconds"], 2.0);

    // A fresh run clears out/, renders everything and is cut off before its report.
    cfg.resume = false;
    // The fresh run clears out/ with its manifest and stops before writing a new one, while the
    // report in the day folder is still that of the run before it.
    cut_short = true;
    EXPECT_THROW(run(), base::Interrupted);
    cut_short = false;

    // Resumed over those renders: the report on disk times renders that are gone.
    cfg.resume = true;
    report = run();
    renders = report["phases"]["resolve"]["renders"];
    for (const Json& r : renders) {
        // Every render is reused, yet the old report's times do not belong to these files, so
        // nothing is carried and the step's own 0.1 s stands.
        EXPECT_FALSE(r.contains("carried")) << r.dump();
        EXPECT_EQ(r["seconds"], 0.1);
        EXPECT_EQ(r["reused"], 2);
    }
}

// ---- failures outside the guarded steps --------------------------------------------------------

TEST_F(DayPipelineTest, AStopEndsTheRunWithoutAnyFinalStatus) {
    good_day();
    std::stop_source stop;
    // The wrapper lets the renders finish and asks for the stop afterwards, so the run has files
    // ready to deliver and must still stop before delivering them.
    const RenderRunner stub = runner();
    const auto run_stopping = [&](const fs::path& order) {
        Json manifest = stub(order);
        stop.request_stop();
        return manifest;
    };
    EXPECT_THROW(run_day(cfg, {.s3 = s3, .runner = run_stopping, .log = log.sink(), .stop = stop.get_token()}),
                 base::Interrupted);
    const auto all = statuses();
    EXPECT_THAT(all, ::testing::Each(::testing::Eq("processing")));
    // No report is written either, so a later run cannot take the stopped one for a finished day.
    EXPECT_FALSE(fs::exists(day_dir() / "node_report.json"));
    EXPECT_TRUE(s3->keys(DAILIES).empty());
}

TEST_F(DayPipelineTest, AStorageRefusalOutsideTheGuardedStepsPostsFailedAndPassesOn) {
    good_day();
    // The failure strikes the listing of the bucket. The exception reaches the caller with its
    // type intact, but "failed" and its text are posted first, as no report will tell what
    // happened.
    s3->fail_list = s3::ServiceError("AccessDenied", "Forbidden", 403);
    EXPECT_THROW(run(), s3::ServiceError);
    // Stops the test here when nothing was posted, because back() on an empty vector is undefined.
    ASSERT_FALSE(statuses().empty());
    EXPECT_EQ(statuses().back(), "failed");
    EXPECT_THAT(server.node_statuses("p1", "DAY01").back()["error"].get<std::string>(), HasSubstr("Forbidden"));
    EXPECT_FALSE(fs::exists(day_dir() / "node_report.json"));
}

// The import's verdict is read by the run that takes its cards: taken again whole, the day goes on.
TEST_F(DayPipelineTest, ARunAfterAnImportGoesOnOnceTheImportIsOk) {
    const fs::path disk = dir / "Volumes" / "S1" / "DAY01";
    test::make_card(disk, "A001", {{"A001C001.mov", "clip one"}, {"A001C002.mov", "clip two"}});
    const fs::path wav = test::write_wav(disk / "SOUND" / "260115_002.wav", {.seconds = 1});
    const std::string whole = base::read_file(wav);
    std::string cut = whole;
    cut.replace(4, 4, "\xff\xff\xff\xff");
    test::write_file(wav, cut);
    // Copies the settings without the server but with the same work folder, which is how the run
    // finds the verdict this import leaves.
    NodeConfig without_server = cfg;
    without_server.server.reset();
    cfg.fetch = false;
    cfg.deliver = false;
    ASSERT_FALSE(importer::import_day(without_server, disk).ok);
    EXPECT_FALSE(run()["ok"]);
    // The refused import must stop the run before the render step, and the single call counted
    // further down belongs to the second run.
    EXPECT_EQ(renders, 0);

    test::write_file(wav, whole);
    ASSERT_TRUE(importer::import_day(without_server, disk).ok);
    const Json report = run();
    EXPECT_EQ(renders, 1);
    // Only the import's errors are ruled out; the test makes no claim about others the run may
    // report.
    for (const auto& e : report["errors"]) EXPECT_THAT(e.get<std::string>(), ::testing::Not(HasSubstr("importación")));
}

// A work folder inside a disk's day: the run writes nothing there, not even its report.
TEST_F(DayPipelineTest, ARunWhoseDayFolderLiesInsideADiskItReadsWritesNothing) {
    const fs::path disk = dir / "Volumes" / "S1" / "DAY01";
    test::make_card(disk, "A001", {{"A001C001.mov", "clip one"}, {"A001C002.mov", "clip two"}});
    cfg.work_dir = (disk / "work").string();
    cfg.fetch = false;
    cfg.deliver = false;
    const fs::path ocf = disk / "work" / "Demo" / "DAY01" / "OCF";
    fs::create_directories(ocf);
    // The card in the day folder is a link to the disk, so the run would read the disk while its
    // own folder lies inside it. That makes anything it writes an addition to the source.
    fs::create_directory_symlink(disk / "A001", ocf / "A001");
    const auto before = server.node_statuses("p1", "DAY01").size();
    const Json report = run();
    EXPECT_FALSE(report["ok"]);
    EXPECT_EQ(report["errors"], Json({"la carpeta de trabajo " + (disk / "work").string() +
                                      " está dentro de la jornada " + disk.string() + "; usa otra"}));
    EXPECT_EQ(renders, 0);
    // The refusal is reported only to the caller, with no status posted and no call of the render
    // step.
    EXPECT_EQ(server.node_statuses("p1", "DAY01").size(), before);
    std::set<std::string> written;
    // The iterator does not enter linked folders by default, so the link A001 is listed but the
    // card's files behind it are not. The four paths expected below are those the test made
    // itself.
    for (const auto& e : fs::recursive_directory_iterator(disk / "work")) written.insert(e.path().string());
    EXPECT_EQ(written,
              (std::set<std::string>{(disk / "work" / "Demo").string(), (disk / "work" / "Demo" / "DAY01").string(),
                                     ocf.string(), (ocf / "A001").string()}));
}

}  // namespace
}  // namespace qz::node::day_pipeline
