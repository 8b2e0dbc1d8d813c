// A local run of a day from shuttle disks through run_local, on real folders, the Varnex stand-in
// and a render step that writes a tiny render per clip and output: the four result shapes and the
// registry entry each leaves, the resume rules, a run ended early with the background check
// still reading, a clip cut after its verification and a work folder where no links can be
// made. End to end: two disks of real clips rendered through the render job on the Resolve
// stand-in and delivered, then one disk imported into another work folder.

#include "qz_dailies_node/pipeline/local.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/pipeline/importer.hpp"
#include "qz_dailies_node/render/render_check.hpp"
#include "qz_dailies_node/render/resolve_job.hpp"
#include "standins/resolve/config.hpp"
#include "standins/resolve/engine.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/exfat.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <chrono>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace qz::node::local {

using settings::verify_mode_named;
using settings::VerifyMode;
namespace {

namespace fs = std::filesystem;
using standin::varnex::Reply;
using test::threads_named;
using test::threads_named_after_join;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using day_pipeline::RenderRunner;
using settings::NodeConfig;
using settings::SharedText;

// Path the card reports are posted to, one post per card. It contains the project id that LocalDay
// gives its config, so the two have to change together.
const std::string REPORTS_ROUTE = "/projects/p1/ingest/reports";

//! One work folder, its disks under Volumes/, a stand-in server and a render step.
struct LocalDay {
    // Declared first and so destroyed last: the server and the log go away before the folder
    // object does.
    test::TempDir tmp;
    standin::varnex::Server server;
    test::CapturedLog log;
    // The work folder and the recipe are filled in by the constructor, once the paths under tmp
    // are known.
    NodeConfig cfg{.project_id = "p1", .day = "DAY01", .recipe_path = std::nullopt, .work_dir = ""};
    // Counts calls of the render step, not files. It goes up before before_render runs, so a
    // render that throws still counts as one.
    int renders = 0;
    //! Runs before the renders are written; may throw.
    std::function<void()> before_render;

    // Leaves a config that can run a whole day at once: token set, recipe and template written,
    // both deliveries off. Tests change the fields they are about before calling run().
    LocalDay() {
        server.start();
        cfg.server = server.url();
        cfg.token.set("standin-token");
        cfg.work_dir = (tmp / "work").string();
        cfg.deliver_drive = false;
        cfg.deliver_vistello = false;
        test::write_file(tmp / "T.drp", "template");
        // The two labels are also the folder names runner() writes to, and project_name and
        // project_code appear in the paths the tests look up. The end-to-end tests overwrite this
        // same file, so recipe_path stays valid.
        test::write_file(tmp / "recipe.json",
                         base::dump_json(Json{{"project_name", "Demo"},
                                              {"project_code", "DEMO"},
                                              {"template_drp", "T.drp"},
                                              {"outputs",
                                               {{{"label", "EDITORIAL"}, {"preset", "DNxHD"}},
                                                {{"label", "REVIEW"}, {"preset", "H264"}, {"purpose", "review"}}}}}));
        cfg.recipe_path = (tmp / "recipe.json").string();
    }

    fs::path volumes() const { return tmp / "Volumes"; }
    // Demo is the recipe's project_name and DAY01 the config's day. Tests that move cfg.work_dir
    // elsewhere cannot use this path.
    fs::path day_dir() const { return tmp / "work/Demo/DAY01"; }

    //! One render per clip of the order and output, kept when there already.
    RenderRunner runner() {
        // Captures this, so the returned runner must not outlive the LocalDay it came from.
        return [this](const fs::path& order_path) -> Json {
            ++renders;
            // Called before the order is read or a file is written, so a hook that throws leaves
            // no renders behind.
            if (before_render) before_render();
            const auto order = order::DailyOrder::load(order_path);
            Json files = Json::array(), clips = Json::object();
            // Two clips give four files, such as EDITORIAL/A001C001.mov and REVIEW/A001C001.mov,
            // both named after the clip's stem.
            for (const char* output : {"EDITORIAL", "REVIEW"})
                for (const auto& clip : order.video_files()) {
                    const std::string name = clip.stem().string();
                    // Keyed by clip, not by output: the second output sets the same key again, so
                    // two clips give two entries beside four files.
                    clips[name] = Json::object();
                    const fs::path out = day_dir() / "out/DEMO/DAY 01" / output / (name + ".mov");
                    // A file kept from an earlier run is left out of rendered_files, so that list
                    // holds just what this call wrote.
                    if (fs::exists(out)) continue;
                    test::write_file(out, name + " as " + output);
                    files.push_back(out.string());
                }
            // Has the shape of a render manifest with no errors and no audio findings.
            // resolve_runner() returns the real one, read from disk.
            return Json{{"order", order_path.string()}, {"total_seconds", 1.0},    {"clips", clips},
                        {"renders", Json::array()},     {"errors", Json::array()}, {"rendered_files", files},
                        {"audio_check", Json::object()}};
        };
    }

    // run_local changes cfg in place: tests read it afterwards, and a second run() on the same
    // object starts from what the first one left.
    Json run(const std::vector<fs::path>& disks) {
        return run_local(cfg, disks, std::string("wrap"), {.runner = runner(), .log = log.sink()}).to_json();
    }
    // The registry keys a run as project/day. It is read from disk again on each call and follows
    // cfg.work_dir, so it shows the state after the latest run.
    Json entry() const { return load_runs(cfg.work_dir)["p1/DAY01"]; }
    // The server keeps its requests for as long as it lives, so this total covers all runs of one
    // LocalDay. A test about a second run has to subtract the count from before it.
    std::size_t reports_posted() const { return server.requests_to("POST", REPORTS_ROUTE).size(); }
};

// Fixes the process-wide settings the expected texts depend on, then puts them back so that later
// tests do not inherit them.
class LocalRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests compare whole Spanish messages, so they would fail under another language.
        i18n::set_language("es");
        ::setenv("QZ_ART_CMD", "", 1);  // no camera report
    }
    void TearDown() override {
        ::unsetenv("QZ_ART_CMD");
        // Called without an argument, it drops the language forced in SetUp.
        i18n::set_language();
    }
};

// Each row runs one day in its own LocalDay: setup shapes the disks, the config and the server,
// run() does the day, and check reads the result, the registry, the log and the files left.
TEST_F(LocalRun, FourResultShapesAndTheEntryEachLeaves) {
    struct Row {
        std::string name;
        std::function<std::vector<fs::path>(LocalDay&)> setup;  // gives the disks
        // Gets the disks that setup made, because several expected messages are built from their
        // paths.
        std::function<void(LocalDay&, const Json& got, const std::vector<fs::path>& disks)> check;
    };
    const std::vector<Row> rows = {
        {"the recipe fails to load",
         [](LocalDay& d) {
             // The disk itself is a good one, so the recipe is the sole reason for the failure.
             d.cfg.recipe_path = (d.tmp / "missing.json").string();
             return std::vector<fs::path>{test::make_shuttle_disk(d.volumes(), "SHUTTLE_A", "DAY01").day};
         },
         [](LocalDay& d, const Json& got, const auto&) {
             // A run refused this early answers with just ok, errors and seconds. There is no
             // registered or local block that a caller could read.
             EXPECT_EQ(got.size(), 3u);
             EXPECT_EQ(got["ok"], false);
             ASSERT_EQ(got["errors"].size(), 1u);
             EXPECT_THAT(got["errors"][0].get<std::string>(), HasSubstr("receta: "));
             EXPECT_EQ(got["seconds"], 0);
             EXPECT_TRUE(load_runs(d.cfg.work_dir).empty());  // nothing recorded
             EXPECT_TRUE(d.log.lines().empty());
         }},
        {"no card on any disk",
         [](LocalDay& d) {
             // The day folders exist and can be read but hold no card. A folder that is not there
             // at all gives another error, tested further down.
             fs::create_directories(d.volumes() / "EMPTY_A" / "DAY01");
             fs::create_directories(d.volumes() / "EMPTY_B" / "DAY01");
             return std::vector<fs::path>{d.volumes() / "EMPTY_A/DAY01", d.volumes() / "EMPTY_B/DAY01"};
         },
         [](LocalDay& d, const Json& got, const auto& disks) {
             // Compared as a whole object, so an extra key fails the test too. One message covers
             // both disks, with their paths joined by a plus sign.
             EXPECT_EQ(got,
                       Json({{"ok", false},
                             {"errors",
                              {"no hay tarjetas con MHL debajo de " + disks[0].string() + " + " + disks[1].string()}},
                             {"seconds", 0}}));
             // Unlike the recipe failure, this one comes after the run was recorded, so an entry
             // exists and has to be closed as failed.
             EXPECT_EQ(d.entry()["ok"], false);
             EXPECT_TRUE(d.entry()["finished_at"].is_string());
             // Having finished_at is not enough to count as finished: a run that ended with ok
             // false is still reported as unfinished.
             EXPECT_EQ(probe_runs(d.cfg.work_dir)[0]["unfinished"], true);
         }},
        {"the registration fails without force",
         [](LocalDay& d) {
             // Every card report gets this answer. The detail text comes back inside the errors
             // below.
             d.server.always("POST", REPORTS_ROUTE, Reply{.status = 500, .body = R"({"detail": "db down"})"});
             return std::vector<fs::path>{test::make_shuttle_disk(d.volumes(), "SHUTTLE_A", "DAY01", {"A001"}).day};
         },
         [](LocalDay& d, const Json& got, const auto&) {
             EXPECT_EQ(got["ok"], false);
             // One error per card: SND01 is still tried after A001 has failed. SND01 comes with
             // the shuttle disk, although the setup names only A001.
             EXPECT_THAT(got["errors"], ElementsAre("Varnex no registró A001 (500): db down",
                                                    "Varnex no registró SND01 (500): db down"));
             // registered lists the cards the server accepted, here none, while cards still lists
             // both that were tried.
             EXPECT_EQ(got["registered"]["registered"], Json::array());
             EXPECT_EQ(got["registered"]["closed"], false);
             EXPECT_EQ(got["registered"]["cards"].size(), 2u);
             EXPECT_TRUE(got["seconds"].is_number());
             EXPECT_EQ(d.renders, 0);
             // A failed registration must leave no record, or a later resume could find one for
             // cards that Varnex never accepted.
             EXPECT_FALSE(fs::exists(d.day_dir() / "registered.json"));
             EXPECT_TRUE(d.log.contains("  ✗ Varnex no registró A001 (500): db down"));
             EXPECT_EQ(d.entry()["ok"], false);
             EXPECT_TRUE(d.entry()["finished_at"].is_string());
         }},
        {"a disk that cannot be read: nothing registered, the day not closed",
         [](LocalDay& d) {
             // The second path is never created, which is how a disk pulled out of the machine
             // looks to the run.
             return std::vector<fs::path>{test::make_shuttle_disk(d.volumes(), "SHUTTLE_A", "DAY01", {"A001"}).day,
                                          d.volumes() / "PULLED" / "DAY01"};
         },
         [](LocalDay& d, const Json& got, const auto& disks) {
             // The part in brackets is the system's own error text, so it stays in English inside
             // the Spanish message.
             const std::string error =
                 disks[1].string() + ": no se puede leer (No such file or directory); no se copia";
             EXPECT_EQ(got["ok"], false);
             EXPECT_EQ(got["errors"], Json({error}));
             EXPECT_TRUE(got["seconds"].is_number());
             // The cards on the readable disk are not registered either. One unreadable disk holds
             // back the whole day, so the day cannot be closed with cards absent.
             EXPECT_EQ(d.reports_posted(), 0u);
             EXPECT_TRUE(d.server.requests_to("POST", "/projects/p1/nimbara/days/DAY01/close").empty());
             EXPECT_EQ(d.renders, 0);
             EXPECT_FALSE(fs::exists(d.day_dir() / "registered.json"));
             EXPECT_TRUE(d.log.contains("  ✗ " + error));
             EXPECT_EQ(d.entry()["ok"], false);
             EXPECT_TRUE(d.entry()["finished_at"].is_string());
         }},
        {"a work folder inside the disk's day: refused before anything is recorded",
         [](LocalDay& d) {
             // The work folder is placed under the day being read, where the run's own output
             // would land among the cards.
             const auto disk = test::make_shuttle_disk(d.volumes(), "SHUTTLE_A", "DAY01", {"A001"});
             d.cfg.work_dir = (disk.day / "QZ_node").string();
             return std::vector<fs::path>{disk.day};
         },
         [](LocalDay& d, const Json& got, const auto& disks) {
             EXPECT_EQ(got, Json({{"ok", false},
                                  {"errors",
                                   {"la carpeta de trabajo " + d.cfg.work_dir + " está dentro de la jornada " +
                                    disks[0].string() + "; usa otra"}},
                                  {"seconds", 0}}));
             // The refusal has to come before the work folder is created, since creating it would
             // already write to the shuttle disk.
             EXPECT_FALSE(fs::exists(d.cfg.work_dir));
             EXPECT_EQ(d.renders, 0);
         }},
        {"a second disk's card of the same name with other files: the day stops, naming it",
         [](LocalDay& d) {
             // Both disks carry an A001 whose files differ. With identical files the second would
             // count as a duplicate instead, as the end-to-end test shows.
             return std::vector<fs::path>{test::make_shuttle_disk(d.volumes(), "SHUTTLE_A", "DAY01", {"A001"}).day,
                                          test::make_shuttle_disk(d.volumes(), "SHUTTLE_B", "DAY01", {"A001"}).day};
         },
         [](LocalDay& d, const Json& got, const auto& disks) {
             // The message names the second disk's card first, then the one it clashes with.
             // Nothing is posted or rendered, so neither version of the card wins.
             EXPECT_EQ(got["errors"],
                       Json({"tarjeta A001: " + (disks[1] / "A001").string() + " tiene otros archivos que " +
                             (disks[0] / "A001").string() + "; no se mezclan"}));
             EXPECT_EQ(d.reports_posted(), 0u);
             EXPECT_EQ(d.renders, 0);
         }},
        {"a link in a card out of the day: the neighbouring day's clips stay out of the order",
         [](LocalDay& d) {
             const auto disk = test::make_shuttle_disk(d.volumes(), "SHUTTLE_A", "DAY01", {"A001"});
             test::make_small_card(disk.disk / "DAY02", "C001", 3);
             // A relative link resolves from the folder that holds it: from SHUTTLE_A/DAY01/A001,
             // two levels up is SHUTTLE_A. Following it would reach DAY02 and its card C001.
             fs::create_directory_symlink("../..", disk.day / "A001" / "up");
             return std::vector<fs::path>{disk.day};
         },
         [](LocalDay& d, const Json& got, const auto&) {
             EXPECT_EQ(got["ok"], true) << got["errors"];
             std::vector<std::string> rendered;
             for (const auto& e : fs::directory_iterator(d.day_dir() / "out/DEMO/DAY 01/EDITORIAL"))
                 rendered.push_back(e.path().filename().string());
             // A directory iterator gives its entries in no fixed order, so the names are sorted
             // before the comparison.
             std::ranges::sort(rendered);
             // Just A001's own two clips. Had the link been followed, names from C001 would be
             // here as well.
             EXPECT_EQ(rendered, (std::vector<std::string>{"A001C001.mov", "A001C002.mov"}));
         }},
        {"a day run to its end",
         [](LocalDay& d) {
             return std::vector<fs::path>{test::make_shuttle_disk(d.volumes(), "SHUTTLE_A", "DAY01", {"A001"}).day};
         },
         [](LocalDay& d, const Json& got, const auto& disks) {
             EXPECT_EQ(got["ok"], true) << got["errors"];
             EXPECT_EQ(got["local"]["linked"]["cards"], Json({"A001", "SND01"}));
             EXPECT_EQ(got["local"]["linked"]["offload"], disks[0].string());
             EXPECT_EQ(got["local"]["registered"]["closed"], true);
             EXPECT_EQ(got["local"]["registered"]["status"], "queued");
             EXPECT_FALSE(got["local"]["registered"].contains("checks"));
             EXPECT_TRUE(got["local"]["seconds"].is_number());
             // The local block is added to the result handed back to the caller. The report file
             // of the day does not carry it.
             EXPECT_FALSE(base::read_json_file(d.day_dir() / "node_report.json").contains("local"));
             EXPECT_EQ(d.renders, 1);
             const Json reg = base::read_json_file(d.day_dir() / "registered.json");
             EXPECT_EQ(reg["verify_mode"], "full");
             EXPECT_EQ(reg["offloads"], Json({disks[0].string()}));
             EXPECT_EQ(d.entry()["ok"], true);
             // Delivered is true although both delivery switches are off: a day with nothing to
             // send counts as delivered once it ends well.
             EXPECT_EQ(d.entry()["delivered"], true);
             EXPECT_EQ(d.entry()["resume"], false);
             EXPECT_EQ(probe_runs(d.cfg.work_dir)[0]["unfinished"], false);
             // The config as the run left it: a local day, the checks handed on.
             EXPECT_FALSE(d.cfg.fetch);
             EXPECT_FALSE(d.cfg.deliver);
             EXPECT_TRUE(d.cfg.keep_ocf);
             ASSERT_TRUE(d.cfg.preverified);
             // One check for each registered card, A001 and SND01. The day uses them instead of
             // reading the cards a second time, which the log line below confirms.
             EXPECT_EQ(d.cfg.preverified->size(), 2u);
             EXPECT_TRUE(d.log.contains("Tarjetas verificadas al registrar la jornada; no se repite la lectura"));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new LocalDay for each row, because a run changes the config and leaves requests, log
        // lines and files behind.
        LocalDay d;
        const auto disks = row.setup(d);
        const Json got = d.run(disks);
        row.check(d, got, disks);
    }
}

// Without a token there is no registration, so no verification is handed on and the day has to
// check the cards itself, by size.
TEST_F(LocalRun, WithoutATokenTheDayVerifiesItselfBySizesAndNothingRunsBehind) {
    LocalDay d;
    d.cfg.token = SharedText();
    // Deferred is asked for on purpose: the absence of a verify_deferred phase below then shows
    // that no background check starts without a registration.
    d.cfg.verify_mode = VerifyMode::deferred;
    const auto disk = test::make_shuttle_disk(d.volumes(), "SHUTTLE_A", "DAY01", {"A001"});
    const Json got = d.run({disk.day});
    EXPECT_EQ(got["ok"], true) << got["errors"];
    // An empty object rather than an absent key, so a reader of the result can look into it either
    // way.
    EXPECT_EQ(got["local"]["registered"], Json::object());
    EXPECT_FALSE(got["phases"].contains("verify_deferred"));
    EXPECT_EQ(d.reports_posted(), 0u);
    EXPECT_TRUE(d.cfg.verify_size_only());
    // Left unset, since no registration checked the cards. The run also switched the config to
    // comparing sizes, replacing the mode asked for.
    EXPECT_FALSE(d.cfg.preverified);
    EXPECT_FALSE(fs::exists(d.day_dir() / "registered.json"));
}

// Turning reports off silences both the card reports and the closing of the day, yet the result
// reads as if they had been sent: both cards registered and the status queued.
TEST_F(LocalRun, WithReportingOffNothingIsSentAndTheRegistrationIsStillRecorded) {
    LocalDay d;
    d.cfg.report_to_varnex = false;
    const auto disk = test::make_shuttle_disk(d.volumes(), "SHUTTLE_A", "DAY01", {"A001"});
    const Json got = d.run({disk.day});
    EXPECT_EQ(got["ok"], true) << got["errors"];
    EXPECT_EQ(d.reports_posted(), 0u);
    EXPECT_TRUE(d.server.requests_to("POST", "/projects/p1/nimbara/days/DAY01/close").empty());
    EXPECT_EQ(got["local"]["registered"]["registered"], Json({"A001", "SND01"}));
    EXPECT_EQ(got["local"]["registered"]["status"], "queued");
    // The record is still written, as it is when reports are sent.
    EXPECT_TRUE(fs::exists(d.day_dir() / "registered.json"));
}

// A first run leaves registered.json, then a second one resumes in another mode or with more
// disks. The resume may reuse the registration only if it proves at least what is asked for now.
TEST_F(LocalRun, AResumeKeepsTheVerificationAskedFor) {
    struct Row {
        std::string name;
        std::string first_mode;
        std::string resume_mode;
        bool other_disks = false;       // the resume adds a second disk
        bool cut_off = false;           // the first run's deferred check never proved the cards
        std::size_t reports_again = 0;  // card reports the resume posts
        bool deferred_phase = false;    // the resume checks in the background
    };
    // Full accepts an earlier full run or a deferred one that was proved; after trust or a cut-off
    // check it registers again. Deferred over a cut-off check keeps the registration and repeats
    // just the background check. Trust accepts even the cut-off run. Two new reports are A001 and
    // SND01; with the second disk B001 makes three.
    const std::vector<Row> rows = {
        {"full over full reads nothing", "full", "full", false, false, 0, false},
        {"full over trust reads the cards", "trust", "full", false, false, 2, false},
        {"deferred over a cut-off deferred run checks again", "deferred", "deferred", false, true, 0, true},
        {"deferred over a proved deferred run", "deferred", "deferred", false, false, 0, false},
        {"full over a proved deferred run", "deferred", "full", false, false, 0, false},
        {"full over a cut-off deferred run reads the cards", "deferred", "full", false, true, 2, false},
        {"trust over a cut-off deferred run", "deferred", "trust", false, true, 0, false},
        {"other disks register again", "full", "full", true, false, 3, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LocalDay d;
        const auto a = test::make_shuttle_disk(d.volumes(), "SHUTTLE_A", "DAY01", {"A001"});
        d.cfg.verify_mode = verify_mode_named(row.first_mode).value();
        ASSERT_EQ(d.run({a.day})["ok"], true);
        const fs::path file = d.day_dir() / "registered.json";
        // The cut-off is imitated by turning deferred_ok to false in the record of a completed
        // run, which leaves everything else as a real run wrote it.
        if (row.cut_off) {
            Json reg = base::read_json_file(file);
            reg["deferred_ok"] = false;
            base::write_json_atomic(file, reg, {.indent = 2});
        }
        // Taken after the first run, whose posts stay in the count. With a second disk the total
        // goes from 2 to 5, and the difference is the 3 the row expects.
        const std::size_t before = d.reports_posted();
        std::vector<fs::path> disks = {a.day};
        if (row.other_disks) disks.push_back(test::make_shuttle_disk(d.volumes(), "SHUTTLE_B", "DAY01", {"B001"}).day);

        // The same LocalDay is used again, so the resume finds the first run's folder, registry
        // and server state.
        d.cfg.resume = true;
        d.cfg.verify_mode = verify_mode_named(row.resume_mode).value();
        const Json got = d.run(disks);
        EXPECT_EQ(got["ok"], true) << got["errors"];
        EXPECT_EQ(d.reports_posted() - before, row.reports_again);
        EXPECT_EQ(got["phases"].contains("verify_deferred"), row.deferred_phase);
        // No new post means the earlier registration was taken over. The log line and the resumed
        // flag must both agree with that.
        const bool reused = row.reports_again == 0;
        // The text stops before the date, which differs from run to run. The log also holds the
        // first run, but that one was no resume and cannot have written this line.
        EXPECT_EQ(d.log.contains("  reanudando: tarjetas verificadas y registradas el "), reused);
        EXPECT_EQ(got["local"]["registered"].value("resumed", false), reused);
        EXPECT_EQ(got["local"]["registered"]["closed"], true);
        // A001 and SND01, plus B001 when the second disk is added.
        EXPECT_EQ(got["local"]["registered"]["cards"].size(), row.other_disks ? 3u : 2u);
        const Json reg = base::read_json_file(file);
        EXPECT_EQ(reg["offloads"].size(), disks.size());
        // The repeated background check has to write its success back over the false set above, or
        // the next resume would check again.
        if (row.deferred_phase) EXPECT_EQ(reg["deferred_ok"], true);
        // Checked only after a new registration: a reused record may rightly keep the mode of the
        // first run.
        if (!reused) EXPECT_EQ(reg["verify_mode"], row.resume_mode);
        EXPECT_EQ(d.entry()["resume"], true);
        EXPECT_EQ(d.entry()["ok"], true);
    }
}

// However a run ends, its background check must have stopped by the time run_local returns or
// throws. Both ways out are tried while the check is busy with a huge file.
TEST_F(LocalRun, ARunEndedEarlyLeavesNoBackgroundCheckReading) {
    struct Row {
        std::string name;
        std::function<void()> fail;
        bool throws;  // run_local passes the failure on
    };
    // An ordinary error from the render becomes a result with ok false, while an interruption
    // passes through run_local to the caller.
    const std::vector<Row> rows = {
        {"the render fails", [] { throw base::Error("Resolve closed"); }, false},
        {"the run is stopped", [] { throw base::Interrupted(); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LocalDay d;
        d.cfg.verify_mode = VerifyMode::deferred;
        const auto disk = test::make_shuttle_disk(d.volumes(), "SHUTTLE_A", "DAY01", {"A001"});
        // A sparse file far too big to read before the render gives up: the background check
        // is still reading it then (the registration compares sizes only).
        const fs::path card = disk.day / "C001";
        fs::create_directories(card);
        // resize_file needs an existing file, so an empty one is created and closed first.
        std::ofstream(card / "C001.bin").close();
        // 256 shifted left by 30 bits is 274877906944, the size the hash list below states. The
        // two must stay equal, or the size comparison at registration fails and the render is
        // never reached. The shift is done in uintmax_t because the value does not fit in 32 bits.
        fs::resize_file(card / "C001.bin", std::uintmax_t(256) << 30);
        test::write_file(card / "C001.mhl",
                         "<?xml version=\"1.0\"?>\n<hashlist version=\"1.1\">\n"
                         "  <hash><file>C001.bin</file><size>274877906944</size>"
                         "<md5>00000000000000000000000000000000</md5></hash>\n</hashlist>\n");
        bool seen = false;
        d.before_render = [&] {
            // Looked at before the failure is thrown, while the run still has its verifier.
            seen = threads_named("qz-verify-defer") > 0;
            row.fail();
        };
        Json got;
        if (row.throws) {
            EXPECT_THROW(d.run({disk.day}), base::Interrupted);
        } else {
            got = d.run({disk.day});
            EXPECT_EQ(got["ok"], false);
        }
        // Proves that the check was really running when the render failed. Without this, the count
        // of zero below would also hold if no check had ever started.
        EXPECT_TRUE(seen);
        EXPECT_EQ(threads_named_after_join("qz-verify-defer"), 0);
        // The entry is closed in both cases, also when the exception leaves run_local.
        EXPECT_EQ(d.entry()["ok"], false);
        EXPECT_TRUE(d.entry()["finished_at"].is_string());
        EXPECT_FALSE(d.cfg.before_finish);  // no hook left into the verifier that is gone
    }
}

// Whatever the verification asked for, a clip is rendered only from the bytes it vouched for:
// one cut after it, before its render or while it renders, fails the day.
TEST_F(LocalRun, AClipCutAfterItsVerificationFailsTheDayInEveryMode) {
    struct Row {
        std::string mode;
        bool during_render;
    };
    // Each of the three modes is tried with both moments of the cut, six days in all.
    const std::vector<Row> rows = {{"full", false}, {"full", true},      {"trust", false},
                                   {"trust", true}, {"deferred", false}, {"deferred", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode + (row.during_render ? ", cut while it renders" : ", cut before its render"));
        LocalDay d;
        d.cfg.verify_mode = verify_mode_named(row.mode).value();
        const auto disk = test::make_shuttle_disk(d.volumes(), "SHUTTLE_A", "DAY01", {"A001"});
        const fs::path clip = disk.day / "A001/A001C001.mov";
        // Read before the run, because the message must quote both this size and the halved one.
        const auto size = fs::file_size(clip);
        bool cut = false;
        const auto cut_it = [&] {
            // Progress for the render phase may be reported more than once; only the first call
            // cuts the clip.
            if (cut) return;
            cut = true;
            // Cuts the file on the shuttle disk. The work folder holds links to the cards, so the
            // day sees the shortened clip.
            fs::resize_file(clip, size / 2);
        };
        // before_render runs inside the render step, after the day's last look at the clips. The
        // progress callback runs when the render phase is announced, before the step is called.
        if (row.during_render)
            d.before_render = cut_it;
        else
            d.cfg.on_progress = [&](const Json& p) {
                if (p.value("phase", "") == "render") cut_it();
            };
        const Json got = d.run({disk.day});
        // If the hook never ran, the day would simply succeed and the checks below would point at
        // the wrong cause.
        ASSERT_TRUE(cut);
        EXPECT_EQ(got["ok"], false);
        EXPECT_THAT(got["errors"], ::testing::Contains(fmt::format(
                                       "tarjeta A001: A001C001.mov cambió después de verificarse: tiene {} bytes y "
                                       "tenía {} al verificarse",
                                       size / 2, size)))
            << got["errors"];
        // Cut earlier, the clip stops the day before the render step is called. Cut during it, the
        // step has run once, and it is the delivery that is held back.
        EXPECT_EQ(d.renders, row.during_render ? 1 : 0);
        EXPECT_TRUE(d.log.contains(row.during_render ? "Un clip cambió durante el render; no se entrega."
                                                     : "Un clip cambió después de verificarse; no se renderiza."));
        EXPECT_EQ(d.entry()["ok"], false);
    }
}

// Where links cannot be made (exFAT), local mode says so before it writes anything there.
TEST_F(LocalRun, AWorkFolderOnExfatIsRefusedBeforeAnythingIsWritten) {
    test::ExfatVolume exfat;
    LocalDay d;
    const auto disk = test::make_shuttle_disk(d.volumes(), "SHUTTLE_A", "DAY01", {"A001"});
    // Only the work folder moves to the exFAT volume. The disk and the recipe stay in tmp, so the
    // links are the one thing that cannot work.
    d.cfg.work_dir = (exfat.root() / "work").string();
    const Json got = d.run({disk.day});
    EXPECT_EQ(got["ok"], false);
    ASSERT_FALSE(got["errors"].empty());
    // The reason after the colon is left open; the prefix is enough to show that the volume and
    // its file system are named.
    EXPECT_THAT(got["errors"][0].get<std::string>(),
                ::testing::StartsWith("no se pueden hacer enlaces en " + exfat.root().string() + " (exFAT: "))
        << got["errors"];
    // Trying out a link must leave nothing behind, and no registry may be written either, which is
    // why this test does not read entry().
    EXPECT_TRUE(fs::is_empty(exfat.root()));
    EXPECT_EQ(d.reports_posted(), 0u);
}

// A stop asked for while the cards are being verified must come out as Interrupted before any
// report is posted, with the registry entry closed.
TEST_F(LocalRun, AStopBeforeTheRegistrationEndsTheRunAndClosesItsEntry) {
    LocalDay d;
    const auto disk = test::make_shuttle_disk(d.volumes(), "SHUTTLE_A", "DAY01", {"A001"});
    std::stop_source stopper;
    d.cfg.on_progress = [&](const Json& p) {
        // The first progress report of the verify phase requests the stop, so it arrives at a
        // known point without timing or sleeps. Asking again later has no effect.
        if (p.value("phase", "") == "verify") stopper.request_stop();
    };
    // Calls run_local directly because LocalDay::run() has no way to pass a stop token.
    EXPECT_THROW(run_local(d.cfg, {disk.day}, std::nullopt,
                           {.runner = d.runner(), .log = d.log.sink(), .stop = stopper.get_token()})
                     .to_json(),
                 base::Interrupted);
    EXPECT_EQ(d.reports_posted(), 0u);
    EXPECT_EQ(d.renders, 0);
    EXPECT_EQ(d.entry()["ok"], false);
    EXPECT_TRUE(d.entry()["finished_at"].is_string());
}

// --- End to end -------------------------------------------------------------------------------

//! The render job on the Resolve stand-in's engine, in this process, with real ffmpeg renders.
RenderRunner resolve_runner(const fs::path& lut_root) {
    // lut_root is captured by value, since the runner is called after this function has returned.
    // Each call builds a new engine, so a second render starts from no earlier engine state.
    return [lut_root](const fs::path& order_path) -> Json {
        fs::create_directories(lut_root);
        auto engine = standin::resolve::Engine::create(
            standin::resolve::parse_config(Json{{"lut_root", lut_root.string()}}, lut_root));
        render_job::resolve_job::Options options;
        // A short poll keeps the small test renders from waiting between looks at the job's
        // status.
        options.render_poll = std::chrono::milliseconds(20);
        options.lut_roots = {lut_root};
        // The job's own lines go into a log that ends with this call, so they do not mix with the
        // day's log that the tests search.
        test::CapturedLog job_log;
        render_job::resolve_job::execute(order_path, engine, false, {job_log.sink(), job_log.sink()},
                                         base::system_clock(), options);
        // Returns what the job wrote to disk, at the path the order names, so the day works with
        // the real manifest.
        return base::read_json_file(order::DailyOrder::load(order_path).manifest_path);
    };
}

// Covers the whole path with real media: link, register, render, check in the background, deliver.
// The same server and first disk then serve an import into a second work folder.
TEST_F(LocalRun, TwoDisksThroughResolveToDriveAndVistelloThenOneDiskImported) {
    // Fails instead of skipping, so a machine without ffmpeg cannot pass this test unnoticed.
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    LocalDay d;
    // Replaces the constructor's recipe, whose outputs name just a preset, with ones that state
    // the format and codec of a real render.
    test::write_file(d.tmp / "recipe.json",
                     base::dump_json(Json{{"project_name", "Demo"},
                                          {"project_code", "DEMO"},
                                          {"template_drp", "T.drp"},
                                          {"outputs",
                                           {{{"label", "EDITORIAL"}, {"format", "mov"}, {"codec", "H264"}},
                                            {{"label", "REVIEW"},
                                             {"format", "mp4"},
                                             {"codec", "H264"},
                                             {"audio", "none"},
                                             {"purpose", "review"}}}}}));
    test::write_file(d.tmp / "T.drp", R"({"qz_resolve_project": 1, "name": "Demo template"})");
    d.cfg.deliver_drive = true;
    d.cfg.deliver_vistello = true;
    d.cfg.verify_mode = VerifyMode::deferred;
    const std::vector<std::string> progress_phases_wanted = {"link", "verify"};
    std::vector<std::string> phases;
    // Deferred verification runs on a thread of its own, so progress may arrive from more than one
    // thread. The list is read without the lock only after the run has ended.
    std::mutex phases_mutex;
    d.cfg.on_progress = [&](const Json& p) {
        std::lock_guard lock(phases_mutex);
        // Keeps the first two phases and drops the rest, because just the start of the order, link
        // before verify, is compared.
        if (p.contains("phase") && phases.size() < 2) phases.push_back(p["phase"]);
    };

    // Disks as the app finds them: folders under QZ_VOLUMES_ROOT; card A001 is on both.
    const fs::path volumes = d.volumes();
    ::setenv("QZ_VOLUMES_ROOT", volumes.c_str(), 1);
    // Makes a six-frame clip and keeps its bytes in memory, so that the same content can go onto
    // both disks and be compared with the imported copy later.
    const auto clip = [&](const std::string& name, const std::string& tc) {
        const fs::path path = test::make_clip(d.tmp / "clips" / name, {.frames = 6, .timecode = tc});
        return test::Clip{name, base::read_file(path)};
    };
    const std::vector<test::Clip> a001 = {clip("A001C001.mov", "10:00:00:00")};
    const std::vector<test::Clip> b001 = {clip("B001C001.mov", "11:00:00:00")};
    const fs::path disk_a = volumes / "SHUTTLE_A" / "DAY01";
    const fs::path disk_b = volumes / "SHUTTLE_B" / "DAY01";
    // A001 is written to both disks from the same bytes, which makes the second one a duplicate to
    // leave out and not a clash that stops the day.
    test::make_card(disk_a, "A001", a001);
    test::make_card(disk_b, "A001", a001);
    test::make_card(disk_b, "B001", b001);
    // Lies beside the cards, not in one. The import below is expected to bring it along under
    // _materiales.
    test::write_aged(disk_a / "luts" / "show.cube", "LUT_3D_SIZE 2\n");

    const Json got = run_local(d.cfg, {disk_a, disk_b}, std::string("wrap"),
                               {.runner = resolve_runner(d.tmp / "LUT"), .log = d.log.sink()})
                         .to_json();
    ::unsetenv("QZ_VOLUMES_ROOT");
    ASSERT_EQ(got["ok"], true) << got["errors"];
    EXPECT_EQ(phases, progress_phases_wanted);

    // Registered as disk cards, the first disk's A001, and the day closed.
    EXPECT_EQ(got["local"]["linked"]["duplicates"], Json({"A001"}));
    // A001 must name the first disk as its source, although the second has it too. B001 exists
    // only on the second.
    for (const auto& [card, disk] : {std::pair{"A001", disk_a}, std::pair{"B001", disk_b}}) {
        const auto report = d.server.last_report("p1", "DAY01", card);
        ASSERT_TRUE(report) << card;
        EXPECT_EQ((*report)["source"], "disk");
        EXPECT_EQ((*report)["source_dir"], disk.string());
    }
    EXPECT_EQ(d.server.day_record("p1", "DAY01")["source"], "disk");
    // One close for the whole day, not one per disk.
    EXPECT_EQ(d.server.requests_to("POST", "/projects/p1/nimbara/days/DAY01/close").size(), 1u);
    EXPECT_EQ(got["local"]["registered"]["status"], "queued");

    // The background check ran to its end and proved the registration.
    const Json& deferred = got["phases"]["verify_deferred"];
    EXPECT_EQ(deferred["ok"], true);
    // A001 and B001: the duplicate is not checked a second time.
    EXPECT_EQ(deferred["cards"].size(), 2u);
    EXPECT_EQ(base::read_json_file(d.day_dir() / "registered.json")["deferred_ok"], true);

    // Rendered, then delivered to QZ Drive and Vistello, and "done" posted last.
    EXPECT_TRUE(fs::exists(d.day_dir() / "out/DEMO/DAY 01/EDITORIAL/CAM A/A001/A001C001.mov"));
    std::vector<std::string> drive_files;
    // The drive lists folders and files together, so folders are left out before the names are
    // compared.
    for (const auto& n : d.server.drive_nodes("p1"))
        if (!n["is_folder"].get<bool>()) drive_files.push_back(n["name"]);
    EXPECT_THAT(drive_files, ::testing::IsSupersetOf({"A001C001.mov", "B001C001.mov"}));
    // One asset per clip, from the REVIEW output. Nothing from EDITORIAL goes there, or there
    // would be four.
    EXPECT_EQ(d.server.vistello_assets("p1").size(), 2u);
    const auto statuses = d.server.node_statuses("p1", "DAY01");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back()["status"], "done");

    // The registry: delivered, finished, its renders counted.
    EXPECT_EQ(d.entry()["delivered"], true);
    const Json probe = probe_runs(d.cfg.work_dir, "p1")[0];
    EXPECT_EQ(probe["unfinished"], false);
    EXPECT_EQ(probe["delivered"], true);
    EXPECT_EQ(probe["registered"], true);
    // Two clips in two outputs make four renders.
    EXPECT_EQ(probe["renders"], 4);

    // The first disk imported into another work folder, twice: the second copies nothing and
    // writes the reports again.
    NodeConfig other = d.cfg;
    other.work_dir = (d.tmp / "work2").string();
    const fs::path ocf2 = d.tmp / "work2/Demo/DAY01/OCF";
    const Json first = importer::import_day(other, disk_a, {.close = false}).to_json();
    ASSERT_EQ(first["ok"], true) << first["errors"];
    // The card on this disk holds a single file, A001C001.mov.
    EXPECT_EQ(first["cards"][0]["copied"], 1);
    EXPECT_EQ(first["registered"], Json({"A001"}));
    EXPECT_EQ(base::read_file(ocf2 / "A001" / "A001C001.mov"), a001[0].content);
    EXPECT_TRUE(fs::exists(ocf2 / "_materiales" / "luts" / "show.cube"));
    // Both reports are removed so that finding them after the second import proves it wrote them,
    // even though it copied no clip.
    fs::remove(ocf2 / "_reports" / "A001.json");
    fs::remove(d.tmp / "work2/Demo/DAY01" / std::string(importer::IMPORT_REPORT_FILE));
    const Json second = importer::import_day(other, disk_a, {.close = false}).to_json();
    ASSERT_EQ(second["ok"], true) << second["errors"];
    // The one file moves from copied to skipped, since the first import already put it in place.
    EXPECT_EQ(second["cards"][0]["copied"], 0);
    EXPECT_EQ(second["cards"][0]["skipped"], 1);
    EXPECT_EQ(second["cards"][0]["extra"], 0);
    EXPECT_EQ(base::read_json_file(ocf2 / "_reports" / "A001.json")["source"], "disk");
    EXPECT_TRUE(fs::exists(d.tmp / "work2/Demo/DAY01" / std::string(importer::IMPORT_REPORT_FILE)));
}

// A done day whose four dailies were changed on disk (another size, another clip's file, the
// sound dropped, a frame short), each still a whole file, then a resume: all four rendered
// again, and what QZ Drive and Vistello hold is each clip's new daily.
TEST_F(LocalRun, AResumeOverDailiesChangedOnDiskRendersAndDeliversThemAgain) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    LocalDay d;
    // Both outputs fix the picture at 160 by 90 and neither turns the sound off, so a daily of
    // another size or without sound no longer matches its recipe.
    test::write_file(
        d.tmp / "recipe.json",
        base::dump_json(
            Json{{"project_name", "Demo"},
                 {"project_code", "DEMO"},
                 {"template_drp", "T.drp"},
                 {"outputs",
                  {{{"label", "EDITORIAL"}, {"format", "mov"}, {"codec", "H264"}, {"width", 160}, {"height", 90}},
                   {{"label", "REVIEW"},
                    {"format", "mp4"},
                    {"codec", "H264"},
                    {"width", 160},
                    {"height", 90},
                    {"purpose", "review"}}}}}));
    test::write_file(d.tmp / "T.drp", R"({"qz_resolve_project": 1, "name": "Demo template"})");
    d.cfg.deliver_drive = true;
    d.cfg.deliver_vistello = true;
    const auto clip = [&](const std::string& name, const std::string& tc) {
        // One audio channel gives the dailies a sound track, which the test later removes from one
        // of them.
        const fs::path path =
            test::make_clip(d.tmp / "clips" / name, {.frames = 6, .timecode = tc, .audio_channels = 1});
        return test::Clip{name, base::read_file(path)};
    };
    const fs::path disk = d.volumes() / "SHUTTLE_A" / "DAY01";
    test::make_card(disk, "A001", {clip("A001C001.mov", "10:00:00:00"), clip("A001C002.mov", "10:00:10:00")});
    // Reads d.cfg at each call, so the second call picks up the resume flag set in between.
    const auto run = [&] {
        return run_local(d.cfg, {disk}, std::string("wrap"),
                         {.runner = resolve_runner(d.tmp / "LUT"), .log = d.log.sink()})
            .to_json();
    };
    const Json first = run();
    ASSERT_EQ(first["ok"], true) << first["errors"];

    const fs::path tree = d.day_dir() / "out/DEMO/DAY 01";
    const fs::path smaller = tree / "EDITORIAL/CAM A/A001/A001C001.mov";
    const fs::path other_clip = tree / "EDITORIAL/CAM A/A001/A001C002.mov";
    const fs::path silent = tree / "REVIEW/CAM A/A001/A001C001.mp4";
    const fs::path short_one = tree / "REVIEW/CAM A/A001/A001C002.mp4";
    // Copied before the first file is scaled down. The other way round, this daily would have the
    // wrong size as well as the wrong clip, and would no longer test the swapped clip alone.
    fs::copy_file(smaller, other_clip, fs::copy_options::overwrite_existing);
    // 128 by 72 has the same shape as 160 by 90, so just the size is wrong; the sound is copied as
    // it was.
    test::remux(smaller, {"-vf", "scale=128:72", "-c:v", "libx264", "-c:a", "copy"});
    // Keeps the video stream untouched and leaves the sound out, so the picture alone would not
    // give the change away.
    test::remux(silent, {"-map", "0:v", "-c", "copy"});
    // end_frame is exclusive: frames 0 to 4 stay, five of the clip's six. The sound is trimmed as
    // well, to its first 10000 samples.
    test::remux(short_one,
                {"-vf", "trim=end_frame=5", "-af", "atrim=end_sample=10000", "-c:v", "libx264", "-c:a", "aac"});

    d.cfg.resume = true;
    const Json got = run();
    ASSERT_EQ(got["ok"], true) << got["errors"];
    const Json manifest = base::read_json_file(d.day_dir() / "out/manifest.json");
    // All four counted as rendered, and no reused_files key: a daily accepted just because its
    // file exists would show up here.
    EXPECT_EQ(manifest["rendered_files"].size(), 4u) << manifest["rendered_files"];
    EXPECT_FALSE(manifest.contains("reused_files"));
    for (const fs::path& file : {smaller, other_clip, silent, short_one}) {
        SCOPED_TRACE(file.filename().string());
        // The manifest keeps, for each file, what the render should have been. Measuring the new
        // file against it shows that the damage is gone, not merely that the file was written.
        const auto expected = render_job::RenderExpectation::from_json(manifest["measured"][file.string()]["expected"]);
        ASSERT_TRUE(expected);
        EXPECT_EQ(render_job::measure_file(file, *expected, render_job::find_media_tools()).problem, std::nullopt);
    }
    // One copy of each clip in QZ Drive and in Vistello, and it is the daily now on disk.
    for (const fs::path& file : {smaller, other_clip}) {
        std::vector<std::uint64_t> sizes;
        for (const Json& n : d.server.drive_nodes("p1"))
            if (n.value("name", "") == file.filename().string()) sizes.push_back(n["size_bytes"].get<std::uint64_t>());
        // Comparing with a list of one size catches two faults at once: a second copy left beside
        // the first gives two entries, and an old daily gives another size.
        EXPECT_EQ(sizes, std::vector<std::uint64_t>{fs::file_size(file)}) << file.filename();
    }
    for (const fs::path& file : {silent, short_one}) {
        std::vector<std::uint64_t> sizes;
        // Assets in Vistello are named without the extension, unlike files in the drive, so the
        // stem is compared here.
        for (const Json& a : d.server.vistello_assets("p1"))
            if (a.value("name", "") == file.stem().string()) sizes.push_back(a["original_size"].get<std::uint64_t>());
        EXPECT_EQ(sizes, std::vector<std::uint64_t>{fs::file_size(file)}) << file.filename();
    }
}

}  // namespace
}  // namespace qz::node::local
