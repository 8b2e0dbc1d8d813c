// The day checks through the built `qz-uploader-core agent` over real pipes, as App sends them:
// a temporary home (the default work folder) and volumes root, a day on a disk made by the real
// ffmpeg, the Varnex stand-in on loopback as the second reader. The same days through the built
// `qz-dailies-node precheck` give the same answers as the agent's `precheck`.

#include "base/json.hpp"
#include "base/numbers.hpp"
#include "base/process.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

namespace qz::test {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;

// Gives a test a running core with its own home and volumes root under one temporary folder, plus
// a review server on loopback. SetUp lays out a day with one clip and one sound file, starts the
// server, then starts the core and waits for its "ready" event, so a test can send commands at
// once. Tests talk to the core through `ok` when a command must succeed, and through
// `core->request` when a refusal or a timeout is part of the case.
class DayChecksThroughTheCore : public ::testing::Test {
protected:
    void SetUp() override {
        // FAIL returns from SetUp, and googletest then skips the test body, so no test runs with
        // `core` still null.
        if (!have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
        make_clip(day / "CAM_A" / "A001C001.mov", {.frames = 48, .timecode = "10:00:00:00", .width = 32, .height = 32});
        // The time reference counts samples since midnight: 35999 s * 48000 puts the start at
        // 09:59:59. Four seconds of sound then reach 10:00:03, around a clip that starts at
        // 10:00:00 and lasts two seconds at 24 fps. The pre-check lists the clip as "full" because
        // of this margin.
        write_wav(day / "SOUND" / "T01.WAV",
                  {.bext = Bext{.description = bext_description("12", "1"),
                                .origination_date = "2025-03-14",
                                .origination_time = "10:00:00",
                                .time_reference = static_cast<std::uint64_t>((10 * 3600 - 1) * 48000)},
                   .ixml = ixml_text("12", "1"),
                   .seconds = 4});
        // An empty folder with the same day name on a second disk; the review must report DISK_B
        // as another volume of the day.
        fs::create_directories(tmp / "vol" / "DISK_B" / "DAY05");
        fs::create_directories(tmp / "home");
        server.start();
        server.set_review({{"summary", "revisado"}, {"findings", Json::array()}, {"blocking", false}});
        // HOME moves the default work folder into the temporary folder, and QZ_VOLUMES_ROOT makes
        // DISK_A and DISK_B the volumes the core sees.
        core = AgentProcess::start_core(
            {.env = {{"HOME", (tmp / "home").string()}, {"QZ_VOLUMES_ROOT", (tmp / "vol").string()}}});
        ASSERT_TRUE(core->wait_event(is_event("ready")));
    }
    // Sends a command and returns its reply, recording a failure when none comes or its `ok` is
    // not true. It uses EXPECT because googletest's ASSERT macros need a function returning void;
    // after a failure the caller goes on with a null or refused reply.
    Json ok(const Json& command) {
        const auto reply = core->request(command);
        EXPECT_TRUE(reply.has_value());
        if (!reply) return Json();
        EXPECT_TRUE(reply->value("ok", false)) << reply->dump();
        return *reply;
    }

    // The order of these members matters: `day` is built from `tmp`, and destruction runs in
    // reverse, so `core` goes before the server and the folder it works with.
    TempDir tmp;
    fs::path day = tmp / "vol" / "DISK_A" / "DAY05";
    standin::varnex::Server server{{.token = "tok"}};
    std::unique_ptr<AgentProcess> core;
};

// The steps build on each other: the slate packets prepared here are the input of the later apply
// command, and their output folder that of the fine one.
TEST_F(DayChecksThroughTheCore, EveryCheckThenSlates) {
    const std::string offload = day.string();
    EXPECT_EQ(ok({{"cmd", "precheck"}, {"offload", offload}})["precheck"]["full"], Json::array({"A001C001"}));
    EXPECT_EQ(ok({{"cmd", "scene_check"}, {"offload", offload}})["counts"]["single"], 1);
    const Json names = ok({{"cmd", "names_preview"}, {"offload", offload}})["names"];
    ASSERT_EQ(names.size(), 1u);
    // The clip was made with a timecode and no scene, so "12" can only come from the sound file's
    // metadata.
    EXPECT_EQ(names[0]["scene"], "12");
    const Json review = ok({{"cmd", "review_pre"},
                            {"offload", offload},
                            {"server", server.url()},
                            {"token", "tok"},
                            {"project", "p1"},
                            {"day", "DAY05"}});
    EXPECT_EQ(review["review"]["summary"], "revisado");
    EXPECT_EQ(review["other_volumes"], Json::array({"DISK_B"}));
    const Json body = server.requests_to("POST", "/projects/p1/nimbara/days/DAY05/review").at(0).json();
    // DISK_B is named in the reply to the caller but stays out of the volumes in the summary sent
    // to the server.
    EXPECT_EQ(body["summary"]["volumes"], Json::array({"DISK_A"}));

    // Taken before the command is sent, so the wait below starts from here and cannot miss an
    // event that arrives before or just after the reply.
    const std::size_t from = core->line_count();
    // The trailing slash checks that the output folder is still named DAY05; a std::filesystem
    // path ending in a slash has an empty filename().
    const Json prepared = ok({{"cmd", "slates_prepare"}, {"offload", offload + "/"}});
    const fs::path out_dir = tmp / "home" / "QZ_node" / "slates" / "DAY05";
    EXPECT_EQ(prepared["out_dir"], out_dir.string());
    // Waiting for either outcome lets a slates_error end the wait at once and show its text,
    // instead of running into the timeout.
    const auto done = core->wait_event(
        [](const Json& e) { return e.value("event", "") == "slates_done" || e.value("event", "") == "slates_error"; },
        from);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->value("event", ""), "slates_done") << done->dump();
    EXPECT_EQ((*done)["packets"], base::read_json_file(out_dir / "packets.json"));

    const Json fine = ok({{"cmd", "slates_fine"},
                          {"clip", "A001C001"},
                          {"clip_path", (day / "CAM_A" / "A001C001.mov").string()},
                          {"around", 20},
                          {"out_dir", out_dir.string()}});
    EXPECT_EQ(fine["frames"][0], 13);
    const Json applied = ok({{"cmd", "slates_apply"}, {"packets", (*done)["packets"]}, {"picks", Json::object()}});
    EXPECT_EQ(applied["sync_rules"], (Json{{"rules", applied["rules"]}}));

    core->send({{"cmd", "quit"}, {"id", "q"}});
    EXPECT_EQ(core->wait_exit(), 0);
}

// Each day through the node's command line and the agent: the same pre-check (the report that
// --json writes is the agent's `precheck`), the same summary lines, an exit code that follows
// its `ok`, and the same refusal of a folder that is not there.
TEST_F(DayChecksThroughTheCore, TheCommandLineAndTheAgentAnswerAlike) {
    // This clip starts at 11:00:00:00, long after the other day's sound ends at 10:00:03, so it
    // stays without sound even when both days are checked together.
    const fs::path silent = tmp / "vol" / "DISK_C" / "DAY06";
    make_clip(silent / "CAM_B" / "B001C001.mov", {.frames = 24, .timecode = "11:00:00:00", .width = 32, .height = 32});
    const std::string missing = (tmp / "vol" / "DISK_D" / "DAY05").string();
    struct Row {
        const char* name;
        std::vector<std::string> days;
        double fps = 24.0;
    };
    const std::vector<Row> rows = {
        {"sound over every clip", {day.string()}},
        {"a clip with no sound over it", {silent.string()}},
        {"a day on two disks", {day.string(), silent.string() + "/"}},
        {"another rate", {day.string()}, 25.0},
        {"the same folder twice", {day.string(), day.string() + "/"}},
        {"a folder that is not there", {day.string(), missing}},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new report name for every row; otherwise the check that a refusal writes no report
        // could find the file of an earlier row.
        const fs::path report = tmp / ("precheck-" + std::to_string(++n) + ".json");
        std::vector<std::string> argv = {node_program().string(), "precheck"};
        argv.insert(argv.end(), row.days.begin(), row.days.end());
        argv.insert(argv.end(), {"--fps", base::format_shortest(row.fps), "--json", report.string()});
        const auto cli = base::run_process(
            argv, {.timeout = std::chrono::seconds(120),
                   .env = {{"HOME", (tmp / "home").string()}, {"QZ_VOLUMES_ROOT", (tmp / "vol").string()}}});
        // Sent without `ok`, since the row with the missing folder expects a refusal.
        const auto agent = core->request({{"cmd", "precheck"}, {"offloads", row.days}, {"fps", row.fps}});
        ASSERT_TRUE(agent.has_value());

        if (!agent->value("ok", false)) {
            const std::string error = agent->value("error", "");
            // The text names `missing`, so a refusal of one of the other rows fails here too.
            EXPECT_EQ(error, "no es una carpeta: " + missing);
            EXPECT_EQ(cli.exit_code, 2);
            EXPECT_THAT(unstamped(cli.out), HasSubstr("Error: " + error + "\n"));
            EXPECT_FALSE(fs::exists(report));
            continue;
        }
        const Json& precheck = (*agent)["precheck"];
        EXPECT_EQ(base::read_json_file(report), precheck);
        std::string summary;
        for (const auto& line : (*agent)["summary"]) summary += line.get<std::string>() + "\n";
        // Only the start is compared, which leaves the command line free to print more after the
        // shared summary.
        EXPECT_TRUE(cli.out.starts_with(summary)) << cli.out << "\n---\n" << summary;
        // Exit code 2 stands for a failed pre-check as well as a refused folder; the two differ in
        // whether a report was written.
        EXPECT_EQ(cli.exit_code, precheck.value("ok", false) ? 0 : 2) << cli.out << cli.err;
    }
}

// FIFOs named like camera reports, in the day and inside a card: every check answers (a reader
// that waited for a writer would hold the command thread for good) and the core goes on.
TEST_F(DayChecksThroughTheCore, SpecialFilesInTheDayAreNotWaitedOn) {
    for (const fs::path& fifo : {day / "camera_report.csv", day / "CAM_A" / "A001_report.csv"})
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string offload = day.string();
    for (const char* cmd : {"precheck", "scene_check", "names_preview"}) {
        SCOPED_TRACE(cmd);
        const auto reply = core->request({{"cmd", cmd}, {"offload", offload}}, std::chrono::seconds(60));
        ASSERT_TRUE(reply) << "no answer";
        EXPECT_TRUE(reply->value("ok", false)) << reply->dump();
        // The ping shows that the command thread is free again after the check, not just that one
        // answer got out.
        const auto ping = core->request({{"cmd", "ping"}});
        ASSERT_TRUE(ping);
        EXPECT_EQ((*ping)["ok"], true);
    }
    // The FIFOs must not change the result either: the clip is still fully covered by sound.
    EXPECT_EQ(ok({{"cmd", "precheck"}, {"offload", offload}})["precheck"]["full"], Json::array({"A001C001"}));
    core->send({{"cmd", "quit"}, {"id", "q"}});
    EXPECT_EQ(core->wait_exit(), 0);
}

}  // namespace
}  // namespace qz::test
