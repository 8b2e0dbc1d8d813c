// Local runs through the built `qz-uploader-core agent` and the real local mode: a temporary home
// and volumes root, the Varnex stand-in on loopback (recipe, day close, support), the Resolve
// stand-in's host running so that the Resolve check finds it, stopped by its pid at the end.

#include "base/json.hpp"
#include "base/process.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

namespace qz::test {
namespace {

namespace fs = std::filesystem;
using base::Json;
using standin::varnex::Reply;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

EventPredicate local_done_of(const std::string& day) {
    return [day](const Json& e) { return e.value("event", "") == "local_done" && e.value("day", "") == day; };
}

class LocalRunThroughTheCore : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        server.start();
        server.set_recipe("p1",
                          Json{{"project_name", "Demo"},
                               {"project_code", "DEMO"},
                               {"template_drp", "T.drp"},
                               {"outputs", {{{"label", "EDITORIAL"}, {"container", "mxf"}, {"codec", "dnxhd"}}}}});
        // The host started next is pointed at this file through its environment, so the file has
        // to be written first.
        test::write_file(tmp / "resolve.json", R"({"product": "DaVinci Resolve Studio"})");
        resolve = std::make_unique<AgentProcess>(
            std::vector<std::string>{(binary_dir() / "resolve/bin/Resolve").string(), "--scripts-dir",
                                     (tmp / "Scripts").string()},
            AgentProcess::Options{.env = {{"QZ_RESOLVE_STANDIN", (tmp / "resolve.json").string()}}});
        ASSERT_TRUE(wait_found());
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when an assertion in SetUp failed, so the pointer is
        // still null if SetUp stopped before the host was started.
        if (resolve) {
            ::kill(resolve->pid(), SIGTERM);
            EXPECT_EQ(resolve->wait_exit(), 0);
        }
    }
    // The host is up once pgrep lists it.
    bool wait_found() {
        // There is no sleep in this loop: each pass starts a pgrep, which sets the pace, for at
        // most 3000 passes.
        for (int i = 0; i < 3000; ++i) {
            const auto r = base::run_process({"pgrep", "-x", "Resolve"}, {.timeout = 5s});
            // Another process named Resolve may be running on the machine, so a match on the name
            // is not enough: the host's own pid has to be in the list.
            if (r.exit_code == 0 && r.out.find(std::to_string(resolve->pid())) != std::string::npos) return true;
        }
        return false;
    }
    // Passing the fixture's home each time is what lets a second core in the same test read the
    // run records of the first.
    std::unique_ptr<AgentProcess> start_core() {
        auto core =
            AgentProcess::start_core({.env = {{"HOME", home.string()}, {"QZ_VOLUMES_ROOT", (tmp / "vol").string()}}});
        EXPECT_TRUE(core->wait_event(is_event("ready")));
        return core;
    }
    Json run_command(const std::string& day, const fs::path& offload) const {
        return Json{{"cmd", "local_run"},     {"offload", offload.string()},
                    {"server", server.url()}, {"token", "tok"},
                    {"project", "p1"},        {"day", day},
                    {"app_version", "0.2.38"}};
    }

    TempDir tmp;
    fs::path home = tmp / "home";
    standin::varnex::Server server{{.token = "tok"}};
    std::unique_ptr<AgentProcess> resolve;
};

TEST_F(LocalRunThroughTheCore, ADayWithoutCardsEndsWithItsReason) {
    const fs::path offload = tmp / "vol" / "DISK_A" / "DAY07";
    fs::create_directories(offload);
    auto core = start_core();
    const auto reply = core->request(run_command("DAY07", offload));
    ASSERT_TRUE(reply);
    // Accepting the command is separate from its result: the reply says ok although the run itself
    // ends with ok false a moment later.
    ASSERT_TRUE(reply->value("ok", false)) << reply->dump();
    const auto done = core->wait_event(local_done_of("DAY07"));
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["ok"], false);
    EXPECT_EQ((*done)["errors"], Json::array({"no hay tarjetas con MHL debajo de " + offload.string()}));
    EXPECT_EQ((*done)["summary"], Json::object());
    const auto runs = core->request({{"cmd", "local_probe"}, {"project", "p1"}});
    ASSERT_TRUE(runs);
    ASSERT_EQ((*runs)["runs"].size(), 1u);
    // A run that failed is still recorded, under the project and the day joined by a slash.
    EXPECT_EQ((*runs)["runs"][0]["key"], "p1/DAY07");
    EXPECT_EQ((*runs)["runs"][0]["ok"], false);
    // Support reports end with the process: the last one is in before quit.
    ASSERT_TRUE([&] {
        // 15000 waits of 2 ms give the second support report about 30 seconds to arrive.
        for (int i = 0; i < 15000 && server.support_events("p1", "DAY07").size() < 2; ++i)
            std::this_thread::sleep_for(2ms);
        // Equality and not "at least": a third report already in would fail the test as well.
        return server.support_events("p1", "DAY07").size() == 2;
    }());
    core->send({{"cmd", "quit"}, {"id", "q"}});
    EXPECT_EQ(core->wait_exit(), 0);
    EXPECT_EQ(server.support_events("p1", "DAY07")[1]["ok"], false);
}

TEST_F(LocalRunThroughTheCore, QuitDuringARunLeavesItUnfinished) {
    const fs::path offload = tmp / "vol" / "DISK_A" / "DAY08";
    make_card(offload, "A001", {{"A001C001.mov", "frames"}});
    // The day's close waits on the server until it stops: the run is still registering at quit.
    server.script("POST", "/projects/p1/nimbara/days/DAY08/close", Reply{.status = 200, .body = "{}", .delay = 60s});
    auto core = start_core();
    // Remembering the line count before the command means a progress event printed ahead of the
    // reply is still found, while earlier output is not searched.
    const std::size_t from = core->line_count();
    ASSERT_TRUE(core->request(run_command("DAY08", offload)).value_or(Json())["ok"].get<bool>());
    ASSERT_TRUE(core->wait_event(
        [](const Json& e) { return e.value("event", "") == "local_progress" && e.value("phase", "") == "verify"; },
        from));
    for (int i = 0; i < 15000 && server.requests_to("POST", "/projects/p1/nimbara/days/DAY08/close").empty(); ++i)
        std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(server.requests_to("POST", "/projects/p1/nimbara/days/DAY08/close").empty());
    core->send({{"cmd", "quit"}, {"id", "q"}});
    ASSERT_TRUE(core->wait_reply("q"));
    EXPECT_EQ(core->wait_exit(), 0);

    // A new process on the same home has to learn of the run from disk, since nothing of the first
    // core's memory is left.
    auto fresh = start_core();
    const auto runs = fresh->request({{"cmd", "local_probe"}, {"project", "p1"}});
    ASSERT_TRUE(runs);
    ASSERT_EQ((*runs)["runs"].size(), 1u);
    EXPECT_EQ((*runs)["runs"][0]["key"], "p1/DAY08");
    EXPECT_EQ((*runs)["runs"][0]["unfinished"], true);
    // The unfinished run shows in the probe's list but is not reported as one in progress.
    EXPECT_EQ(fresh->request({{"cmd", "local_status"}}).value_or(Json())["local"], nullptr);
    fresh->send({{"cmd", "quit"}, {"id", "q"}});
    EXPECT_EQ(fresh->wait_exit(), 0);
}

// A CDL sidecar nested 200,000 elements deep: the render job refuses it as invalid naming the
// file, the run ends with ok false, and the core answers the next command.
TEST_F(LocalRunThroughTheCore, ADeepCdlFailsTheRunAndTheCoreGoesOn) {
    // A missing ffmpeg fails the test instead of skipping it, so a machine without it cannot look
    // as if the render path had been covered.
    if (!have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    const fs::path offload = tmp / "vol" / "DISK_A" / "DAY09";
    // The card holds a real but tiny clip, 6 frames of 32 by 18, so the run gets as far as the
    // render job without costing much time.
    make_card(offload, "A001",
              {{"A001C001.mov",
                base::read_file(make_clip(tmp / "scratch" / "A001C001.mov",
                                          {.frames = 6, .timecode = "10:00:00:00", .width = 32, .height = 18}))}});
    std::string deep;
    // Opening tags take 17 bytes and closing tags 18, so the file is 200000 * 35 = 7,000,000 bytes
    // of balanced tags. Its depth is the trouble, not its syntax.
    for (int i = 0; i < 200000; ++i) deep += "<ColorCorrection>";
    for (int i = 0; i < 200000; ++i) deep += "</ColorCorrection>";
    write_file(offload / "CDL" / "deep.cdl", deep);
    auto core = AgentProcess::start_core(
        {.env = {{"HOME", home.string()},
                 {"QZ_VOLUMES_ROOT", (tmp / "vol").string()},
                 {"QZ_ART_CMD", ""},
                 {"RESOLVE_SCRIPT_API", (binary_dir() / "resolve/Developer/Scripting").string()},
                 {"QZ_RESOLVE_STANDIN", (tmp / "resolve.json").string()}}});
    ASSERT_TRUE(core->wait_event(is_event("ready")));
    const auto reply = core->request(run_command("DAY09", offload));
    ASSERT_TRUE(reply && reply->value("ok", false)) << reply.value_or(Json()).dump();
    const auto done = core->wait_event(local_done_of("DAY09"), 0, std::chrono::minutes(5));
    ASSERT_TRUE(done) << core->error_text();
    EXPECT_EQ((*done)["ok"], false);
    EXPECT_THAT((*done)["errors"].dump(), HasSubstr("deep.cdl: invalid XML: nested deeper than 256 elements"))
        << done->dump();
    const auto ping = core->request({{"cmd", "ping"}});
    ASSERT_TRUE(ping) << "the core did not answer after the run";
    EXPECT_EQ((*ping)["ok"], true);
    core->send({{"cmd", "quit"}, {"id", "q"}});
    EXPECT_EQ(core->wait_exit(), 0);
}

// Two camera cards and a sound roll rendered through the Resolve stand-in's scripting module,
// delivered to QZ Drive and Vistello on the stand-in, held back by a blocking review and then
// confirmed by the operator.
TEST_F(LocalRunThroughTheCore, ADayHeldByTheReviewThenConfirmed) {
    if (!have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    const fs::path offload = tmp / "vol" / "DISK_A" / "20260314_DAY05";
    const fs::path scratch = tmp / "scratch";
    // make_card takes file contents, so the clip is encoded in a scratch folder outside the
    // volumes root and its bytes are read back.
    const auto media = [&](const std::string& name, const ClipFixture& clip) {
        return base::read_file(make_clip(scratch / name, clip));
    };
    make_card(offload, "A001",
              {{"A001C001.mov",
                media("A001C001.mov", {.frames = 12, .timecode = "10:00:00:00", .width = 32, .height = 18})}});
    make_card(offload, "B001",
              {{"B001C001.mov",
                media("B001C001.mov", {.frames = 10, .timecode = "11:00:00:00", .width = 32, .height = 18})}});
    // The time reference counts samples since midnight: 10 * 3600 * 48000 = 1,728,000,000, which
    // is 10:00:00 at 48 kHz. That is where A001C001 starts; B001C001 starts at 11:00:00 and this
    // one-second file does not reach it.
    WavFixture wav;
    wav.bext = Bext{.description = "sSCENE=12\r\nsTAKE=3\r\n",
                    .origination_date = "2026-03-14",
                    .time_reference = 10ull * 3600 * 48000};
    wav.seconds = 1;
    make_card(offload, "S001", {{"T001.WAV", base::read_file(write_wav(scratch / "T001.WAV", wav))}});

    const auto output = [](const char* label, const char* container) {
        return Json{{"label", label}, {"container", container}, {"codec", "H264"},
                    {"width", 64},    {"height", 36},           {"enabled", true}};
    };
    // Both outputs come from the same helper; the purpose field alone marks which one is for
    // review.
    Json review_output = output("REVIEW", "mp4");
    review_output["purpose"] = "review";
    // This replaces the recipe SetUp stored for the same project.
    server.set_recipe("p1",
                      Json{{"template",
                            {{"drp_file", "QZ_Plantilla.drp"},
                             {"download_url",
                              server.add_file("QZ_Plantilla.drp", R"({"qz_resolve_project": 1, "name": "Plantilla"})")},
                             {"key", "QZ185"}}},
                           {"project_code", "YTF"},
                           {"outputs", {output("EDITORIAL", "mov"), review_output}}});
    // The blocking flag is what should turn a run that delivered its files into a held one, seen
    // below as held in the event and in the report.
    server.set_review(
        {{"summary", "falta sonido en B"},
         {"findings", Json::array({{{"severity", "error"}, {"text", "B001C001 sin sonido"}, {"action", "revisar"}}})},
         {"blocking", true}});
    fs::create_directories(tmp / "LUT");
    // The settings file is written again, now with a LUT root, before the core that will use it
    // starts. The same folder is also named in the core's environment.
    write_file(tmp / "resolve.json",
               base::dump_json(Json{{"product", "DaVinci Resolve Studio"}, {"lut_root", (tmp / "LUT").string()}}));

    auto core = AgentProcess::start_core(
        {.env = {{"HOME", home.string()},
                 {"QZ_VOLUMES_ROOT", (tmp / "vol").string()},
                 {"QZ_ART_CMD", ""},
                 {"RESOLVE_SCRIPT_API", (binary_dir() / "resolve/Developer/Scripting").string()},
                 {"QZ_RESOLVE_LUT_ROOTS", (tmp / "LUT").string()},
                 {"QZ_RESOLVE_STANDIN", (tmp / "resolve.json").string()}}});
    ASSERT_TRUE(core->wait_event(is_event("ready")));
    Json command = run_command("DAY05", offload);
    // The name decides the folder of the day under QZ_node, where the report is looked for further
    // down.
    command["name"] = "Yellow";
    const auto reply = core->request(command);
    ASSERT_TRUE(reply && reply->value("ok", false)) << reply.value_or(Json()).dump();
    const auto done = core->wait_event(local_done_of("DAY05"), 0, std::chrono::minutes(5));
    ASSERT_TRUE(done) << core->error_text();
    EXPECT_EQ((*done)["held"], true) << done->dump();
    // A missing drive section gives 0 through the defaults, so the check fails with a readable
    // value instead of throwing.
    EXPECT_THAT((*done)["summary"].value("drive", Json::object()).value("files", 0), ::testing::Gt(0));
    EXPECT_THAT((*done)["summary"].value("vistello", Json::object()).value("assets", 0), ::testing::Gt(0));
    EXPECT_EQ((*done)["review"]["blocking"], true);

    // The phases as App's page shows them, in the order the pipeline went through them.
    std::vector<std::string> phases;
    for (const auto& e : core->events())
        if (e.is_object() && e.value("event", "") == "local_progress") {
            const std::string phase = e.value("phase", "");
            // Progress events repeat a phase many times; this keeps one entry for each unbroken
            // stretch.
            if (phases.empty() || phases.back() != phase) phases.push_back(phase);
        }
    std::vector<std::string> firsts;
    // A phase may come back after another one, so the order is judged by first appearances: link,
    // render, link would leave link, render.
    for (const auto& p : phases)
        if (std::find(firsts.begin(), firsts.end(), p) == firsts.end()) firsts.push_back(p);
    // Further phases are allowed; these six have to be there, which also makes the positions
    // compared below meaningful.
    EXPECT_THAT(firsts, ::testing::IsSupersetOf({"link", "verify", "render", "reports", "drive", "vistello"}));
    const auto at = [&](const char* p) { return std::find(firsts.begin(), firsts.end(), p) - firsts.begin(); };
    EXPECT_LT(at("link"), at("verify"));
    EXPECT_LT(at("verify"), at("render"));
    EXPECT_LT(at("render"), at("reports"));
    EXPECT_LT(at("reports"), at("drive"));
    EXPECT_LT(at("drive"), at("vistello"));

    const fs::path report = home / "QZ_node" / "Yellow" / "DAY05" / "node_report.json";
    ASSERT_TRUE(base::read_json_file(report).value("held", false));
    // Counted just before the command, so the check below shows that the confirmation sent exactly
    // one more status.
    const std::size_t statuses_before = server.node_statuses("p1", "DAY05").size();
    const auto notified = core->request(
        {{"cmd", "local_notify"}, {"server", server.url()}, {"token", "tok"}, {"project", "p1"}, {"day", "DAY05"}});
    ASSERT_TRUE(notified);
    EXPECT_EQ((*notified)["notified"], true) << notified->dump();
    const auto statuses = server.node_statuses("p1", "DAY05");
    ASSERT_EQ(statuses.size(), statuses_before + 1);
    EXPECT_EQ(statuses.back()["status"], "done");
    // Confirming removes the mark from the report on disk, so a later reader no longer sees the
    // day as held.
    EXPECT_FALSE(base::read_json_file(report).contains("held"));
    core->send({{"cmd", "quit"}, {"id", "q"}});
    EXPECT_EQ(core->wait_exit(), 0);
}

}  // namespace
}  // namespace qz::test
