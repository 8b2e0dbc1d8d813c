// Local runs in-process: the agent's commands with the local mode replaced by a scripted one,
// the support route and the node status route of the Varnex stand-in on loopback, a fake
// `pgrep` on the search path for the Resolve check, and real files for the day reports.

#include "qz_core/core.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/pipeline/day_pipeline.hpp"
#include "qz_dailies_node/pipeline/local.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/queue_harness.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>

namespace qz::agent {
namespace {

namespace fs = std::filesystem;
using base::Json;
using standin::varnex::Reply;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Waits for a condition another thread brings about; false after a generous limit.
bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + test::kQueueWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// A day report as the pipeline gives it, with every phase the summary looks at.
Json full_report(bool held) {
    return Json{{"ok", !held},
                {"errors", Json::array()},
                {"held", held},
                {"review",
                 {{"problems", held ? Json::array({"faltan 2 clips en DNX"}) : Json::array()},
                  {"review", {{"summary", "ok"}, {"findings", Json::array()}, {"blocking", held}}},
                  {"hold", held}}},
                {"total_seconds", 12.5},
                {"project", "Peli"},
                {"phases",
                 {{"resolve", {{"clips", 4}, {"audio", "ok"}, {"seconds", 3.0}, {"renders", Json::array()}}},
                  {"drive", {{"files", 6}, {"failed", Json::array({"a.mov"})}, {"folder_path", "Dailies/DAY01"}}},
                  {"vistello", {{"assets", 4}, {"skipped", 1}, {"folder_path", "Dailies / DAY01"}}},
                  {"camera_report", Json::object()},
                  {"sound", {{"files", 2}, {"mode", "wav"}, {"extra", true}}}}}};
}

class LocalRunsTest : public ::testing::Test {
protected:
    LocalRunsTest() {
        server.start();
        const char* path = std::getenv("PATH");
        old_path = path ? path : "";
        ::setenv("PATH", (tmp / "bin").string().append(":").append(old_path).c_str(), 1);
        fake_pgrep("exit 0");
        fs::create_directories(offload);
    }
    ~LocalRunsTest() override {
        core.reset();
        ::setenv("PATH", old_path.c_str(), 1);
        node::i18n::set_language("es");
    }

    void fake_pgrep(const std::string& body) {
        const auto path = test::write_file(tmp / "bin" / "pgrep", "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
    }

    Json run_command(const std::string& day = "DAY01") const {
        return Json{{"cmd", "local_run"},
                    {"id", 1},
                    {"offload", offload.string()},
                    {"server", server.url()},
                    {"token", "tok"},
                    {"project", "p1"},
                    {"day", day},
                    {"work", work.string()},
                    {"app_version", "0.2.38"}};
    }
    Json handle(const Json& command) { return core->handle(command); }
    //! Starts a run and waits for its local_done.
    Json run_to_end(Json command) {
        const std::size_t from = events.size();
        const Json reply = handle(command);
        EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
        const auto done = events.wait_named("local_done", from);
        EXPECT_TRUE(done.has_value());
        return done.value_or(Json());
    }

    test::TempDir tmp;
    fs::path offload = tmp / "DISK_A" / "DAY01";
    fs::path work = tmp / "work";
    std::string old_path;
    standin::varnex::Server server{{.token = "tok"}};
    test::EventLog events;
    std::function<Json(node::settings::NodeConfig&, const std::vector<fs::path>&, const std::optional<std::string>&,
                       const node::day_pipeline::DayRunArgs&)>
        pipeline = [](auto&, auto&, auto&, auto&) { return full_report(false); };
    std::vector<Json> handed;  // events given to the support sender
    std::unique_ptr<Core> core = std::make_unique<Core>(CoreOptions{
        .out = events.writer(),
        .local_mode = [this](node::settings::NodeConfig& cfg, const std::vector<fs::path>& offloads,
                             const std::optional<std::string>& note, const node::day_pipeline::DayRunArgs& args) {
            return node::reports::LocalResult::from_json(pipeline(cfg, offloads, note, args));
        }});
};

TEST_F(LocalRunsTest, RefusesBeforeAnythingStarts) {
    struct Row {
        const char* name;
        Json fields;  // merged over the full command; null removes a field
        std::string pgrep;
        std::string lang;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"nothing",
         Json{{"offload", nullptr}, {"server", nullptr}, {"token", nullptr}, {"project", nullptr}, {"day", nullptr}},
         "exit 0", "es", "missing: offload, server, token, project, day"},
        {"no server and token", Json{{"server", nullptr}, {"token", ""}}, "exit 0", "es", "missing: server, token"},
        {"project not one segment", Json{{"project", "../p1"}}, "exit 0", "es", "proyecto no válido: '../p1'"},
        {"day not one segment", Json{{"day", "DAY01/x"}}, "exit 0", "es", "jornada no válida: 'DAY01/x'"},
        {"Resolve closed", Json::object(), "exit 1", "es",
         "DaVinci Resolve no está abierto. Ábrelo y vuelve a procesar."},
        {"Resolve closed, English", Json::object(), "exit 1", "en",
         "DaVinci Resolve is not open. Open it and process again."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake_pgrep(row.pgrep);
        handle({{"cmd", "set_lang"}, {"lang", row.lang}});
        Json command = run_command();
        for (const auto& [key, value] : row.fields.items()) {
            if (value.is_null())
                command.erase(key);
            else
                command[key] = value;
        }
        const Json reply = handle(command);
        EXPECT_FALSE(reply["ok"].get<bool>());
        EXPECT_EQ(reply.value("error", ""), row.error);
    }
    EXPECT_TRUE(events.named("local_started").empty());
    EXPECT_TRUE(server.support_events("p1", "DAY01").empty());
    EXPECT_EQ(handle({{"cmd", "local_status"}})["local"], nullptr);
}

TEST_F(LocalRunsTest, ResolveCheckNeverBlocksByItself) {
    struct Row {
        const char* name;
        std::string pgrep;
        std::string resolve;
    };
    const std::vector<Row> rows = {
        {"skip with Resolve closed", "exit 1", "skip"},
        {"pgrep fails otherwise", "exit 2", "auto"},
        {"pgrep hangs past its limit", "exec sleep 60", "auto"},
        {"no pgrep at all", "", "auto"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.pgrep.empty())
            fs::remove(tmp / "bin" / "pgrep");
        else
            fake_pgrep(row.pgrep);
        // With no pgrep anywhere the check cannot run: keep only our folder on the path.
        if (row.pgrep.empty()) ::setenv("PATH", (tmp / "bin").c_str(), 1);
        Json command = run_command();
        command["resolve"] = row.resolve;
        const Json done = run_to_end(command);
        EXPECT_TRUE(done.value("ok", false));
        ::setenv("PATH", (tmp / "bin").string().append(":").append(old_path).c_str(), 1);
    }
}

TEST_F(LocalRunsTest, SettingsEventsRecordAndSupportReports) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    std::optional<std::string> token_seen;
    node::settings::NodeConfig seen;
    pipeline = [&](node::settings::NodeConfig& cfg, const std::vector<fs::path>& offloads,
                   const std::optional<std::string>& note, const node::day_pipeline::DayRunArgs& args) {
        entered = true;
        released.wait();
        seen = cfg;
        token_seen = cfg.auth_token();
        EXPECT_THAT(offloads, ElementsAre(offload, tmp / "DISK_B" / "DAY01"));
        EXPECT_EQ(note, "nota");
        cfg.on_progress({{"phase", "render"}, {"output", "DNX"}, {"done", 1}, {"total", 4}});
        args.log("from the log");
        std::printf("printed line\n");
        std::printf("partial then flushed");
        std::fflush(stdout);
        // A flushed partial line is a line of its own once it is read.
        EXPECT_TRUE(wait_until([&] {
            for (const auto& line : events.logs())
                if (line == "partial then flushed") return true;
            return false;
        }));
        EXPECT_EQ(std::system("echo 'from a child'"), 0);
        return full_report(true);
    };
    Json command = run_command();
    command["offloads"] = Json::array({offload.string(), (tmp / "DISK_B" / "DAY01").string()});
    command["note"] = "nota";
    command["review"] = {{"summary", "revisado"}};
    command["sync_rules"] = {{"rules", Json::array()}};
    command["scene_picks"] = "not an object";
    command["size_only"] = true;
    command["drive"] = false;
    command["name"] = "Peli";
    struct stat before {};
    ASSERT_EQ(::fstat(STDOUT_FILENO, &before), 0);

    const Json reply = handle(command);
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    EXPECT_EQ(reply["day"], "DAY01");
    ASSERT_TRUE(wait_until([&] { return entered.load(); }));
    EXPECT_EQ(handle(run_command())["error"], "a local run is already in progress");
    const Json status = handle({{"cmd", "local_status"}})["local"];
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["ok"], nullptr);
    EXPECT_FALSE(status.contains("node_settings"));
    // A fresh token reaches the run's settings and its later support report.
    ASSERT_TRUE(wait_until([&] { return server.support_events("p1", "DAY01").size() == 1; }));
    server.set_token("tok2");
    EXPECT_TRUE(handle({{"cmd", "set_token"}, {"token", "tok2"}})["ok"].get<bool>());
    release.set_value();
    const auto done = events.wait_named("local_done");
    ASSERT_TRUE(done);

    EXPECT_EQ(seen.project_id, "p1");
    EXPECT_EQ(seen.day, "DAY01");
    EXPECT_EQ(token_seen, "tok2");
    EXPECT_EQ(seen.app_version, "0.2.38");
    EXPECT_EQ(seen.project_name, "Peli");
    EXPECT_FALSE(seen.fetch);
    EXPECT_FALSE(seen.deliver);
    EXPECT_TRUE(seen.verify_size_only());
    EXPECT_EQ(node::settings::verify_mode_text(seen.verify_mode), "trust");
    EXPECT_TRUE(seen.report_to_varnex);
    EXPECT_FALSE(seen.deliver_drive);
    EXPECT_TRUE(seen.deliver_vistello);
    EXPECT_EQ(seen.sync_rules, (Json{{"rules", Json::array()}}));
    EXPECT_FALSE(seen.scene_picks.has_value());
    EXPECT_EQ(seen.work_dir, work.string());

    const auto started = events.named("local_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (Json{{"event", "local_started"}, {"day", "DAY01"}, {"offload", offload.string()}}));
    const auto progress = events.named("local_progress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0], (Json{{"event", "local_progress"},
                                 {"day", "DAY01"},
                                 {"phase", "render"},
                                 {"output", "DNX"},
                                 {"done", 1},
                                 {"total", 4}}));
    std::vector<std::string> day_logs;
    for (const auto& e : events.named("log"))
        if (e.value("watch", "") == "DAY01") day_logs.push_back(e.value("message", ""));
    EXPECT_EQ(count(day_logs, "from the log"), 1u);
    EXPECT_EQ(count(day_logs, "printed line"), 1u);
    EXPECT_EQ(count(day_logs, "partial then flushed"), 1u);
    EXPECT_EQ(count(day_logs, "from a child"), 1u);
    struct stat after {};
    ASSERT_EQ(::fstat(STDOUT_FILENO, &after), 0);
    EXPECT_EQ(std::pair(before.st_dev, before.st_ino), std::pair(after.st_dev, after.st_ino));

    EXPECT_EQ(*done,
              (Json{{"event", "local_done"},
                    {"day", "DAY01"},
                    {"ok", false},
                    {"errors", Json::array()},
                    {"summary",
                     {{"resolve", {{"seconds", 3.0}}},
                      {"drive", {{"files", 6}, {"failed", Json::array({"a.mov"})}, {"folder_path", "Dailies/DAY01"}}},
                      {"vistello", {{"assets", 4}, {"folder_path", "Dailies / DAY01"}}},
                      {"sound", {{"files", 2}, {"mode", "wav"}}}}},
                    {"held", true},
                    {"problems", Json::array({"faltan 2 clips en DNX"})},
                    {"review", {{"summary", "ok"}, {"findings", Json::array()}, {"blocking", true}}}}));
    const Json record = handle({{"cmd", "local_status"}})["local"];
    EXPECT_EQ(record["running"], false);
    EXPECT_EQ(record["ok"], false);
    EXPECT_EQ(record["held"], true);
    EXPECT_EQ(record["report_path"], (work / "Peli" / "DAY01" / "node_report.json").string());
    EXPECT_EQ(record["progress"]["phase"], "render");
    EXPECT_EQ(record["offloads"].size(), 2u);

    ASSERT_TRUE(wait_until([&] { return server.support_events("p1", "DAY01").size() == 2; }));
    const auto support = server.support_events("p1", "DAY01");
    const Json& start = support[0];
    EXPECT_EQ(start["event"], "start");
    EXPECT_TRUE(std::regex_match(start.value("run_id", ""), std::regex("DAY01-[0-9]+")));
    EXPECT_EQ(start["mode"], "process");
    EXPECT_EQ(start["quiet"], false);
    EXPECT_EQ(start["version"], "0.2.38");
    EXPECT_FALSE(start.value("host", "").empty());
    EXPECT_EQ(start["review"], (Json{{"summary", "revisado"}}));
    const Json& end = support[1];
    EXPECT_EQ(end["event"], "end");
    EXPECT_EQ(end["run_id"], start["run_id"]);
    EXPECT_EQ(end["ok"], false);
    EXPECT_EQ(end["held"], true);
    EXPECT_EQ(end["seconds"], 12.5);
    EXPECT_EQ(end["summary"],
              (Json{{"clips", 4}, {"drive", 6}, {"drive_failed", 1}, {"vistello", 4}, {"vistello_skipped", 1}}));
    std::vector<std::string> lines;
    for (const auto& l : end["log"]) lines.push_back(l.get<std::string>());
    EXPECT_THAT(lines, Contains(::testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}  printed line")));
    EXPECT_THAT(lines, Contains(::testing::EndsWith("  from a child")));
    const auto requests = server.requests_to("POST", "/projects/p1/nimbara/days/DAY01/support");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok2");
}

TEST_F(LocalRunsTest, QuietRunStillSendsSupportAndDeadServerIsIgnored) {
    bool reported = true;
    pipeline = [&](node::settings::NodeConfig& cfg, auto&, auto&, auto&) {
        reported = cfg.report_to_varnex;
        return full_report(false);
    };
    Json command = run_command();
    command["notify"] = false;
    command["resume"] = true;
    EXPECT_TRUE(run_to_end(command).value("ok", false));
    EXPECT_FALSE(reported);
    ASSERT_TRUE(wait_until([&] { return server.support_events("p1", "DAY01").size() == 2; }));
    EXPECT_EQ(server.support_events("p1", "DAY01")[0]["quiet"], true);
    EXPECT_EQ(server.support_events("p1", "DAY01")[0]["mode"], "resume");
    EXPECT_TRUE(server.node_statuses("p1", "DAY01").empty());

    const std::string url = server.url();
    server.stop();
    command = run_command("DAY02");
    command["server"] = url + "/";
    EXPECT_TRUE(run_to_end(command).value("ok", false));
    core.reset();  // the support sender gives up on the dead server and ends
}

TEST_F(LocalRunsTest, SupportLogKeepsTheLastLinesCutAndScrubbed) {
    pipeline = [&](auto&, auto&, auto&, const node::day_pipeline::DayRunArgs& args) {
        for (int i = 0; i < 250; ++i) args.log(fmt::format("line {}", i));
        args.log("GET https://s3.example/b/k?X-Amz-Signature=abc123&X-Amz-Credential=AKIAABCDEFGHIJKLMNOP done");
        args.log("sent Authorization: Bearer tok and token=tok");
        std::string accents;
        for (int i = 0; i < 500; ++i) accents += "é";
        args.log(accents);
        return full_report(false);
    };
    std::mutex given_mutex;
    std::vector<Json> given;
    core.reset();
    core = std::make_unique<Core>(
        CoreOptions{.out = events.writer(),
                    .support_sender =
                        [&](const Json& event) {
                            std::lock_guard lock(given_mutex);
                            given.push_back(event);
                        },
                    .local_mode =
                        [this](node::settings::NodeConfig& cfg, const std::vector<fs::path>& offloads,
                               const std::optional<std::string>& note, const node::day_pipeline::DayRunArgs& args) {
                            return node::reports::LocalResult::from_json(pipeline(cfg, offloads, note, args));
                        }});
    run_to_end(run_command());
    const Json record = handle({{"cmd", "local_status"}})["local"];
    const Json& log = record["support_log"];
    ASSERT_EQ(log.size(), 200u);
    EXPECT_THAT(log[0].get<std::string>(), ::testing::EndsWith("  line 53"));
    EXPECT_EQ(base::code_point_count(log[199].get<std::string>()), 300u);
    const std::string signed_line = log[197].get<std::string>();
    EXPECT_THAT(signed_line, HasSubstr("https://s3.example/b/k?[redacted]"));
    EXPECT_THAT(signed_line, Not(HasSubstr("abc123")));
    const std::string bearer_line = log[198].get<std::string>();
    EXPECT_THAT(bearer_line, Not(HasSubstr("tok ")));
    EXPECT_THAT(bearer_line, Not(::testing::EndsWith("tok")));
    // The hook takes the events at once; nothing goes to the server.
    core.reset();
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[1]["log"], log);
    EXPECT_TRUE(server.support_events("p1", "DAY01").empty());
}

TEST_F(LocalRunsTest, FailingPipelineAndBackToBackRuns) {
    pipeline = [](auto&, auto&, auto&, auto&) -> Json { throw base::Error("receta rota"); };
    struct stat before {};
    ASSERT_EQ(::fstat(STDOUT_FILENO, &before), 0);
    const Json done = run_to_end(run_command());
    EXPECT_EQ(done, (Json{{"event", "local_done"},
                          {"day", "DAY01"},
                          {"ok", false},
                          {"errors", Json::array({"receta rota"})},
                          {"summary", Json::object()}}));
    struct stat after {};
    ASSERT_EQ(::fstat(STDOUT_FILENO, &after), 0);
    EXPECT_EQ(std::pair(before.st_dev, before.st_ino), std::pair(after.st_dev, after.st_ino));
    ASSERT_TRUE(wait_until([&] { return server.support_events("p1", "DAY01").size() == 2; }));
    const Json end = server.support_events("p1", "DAY01")[1];
    EXPECT_EQ(end["ok"], false);
    EXPECT_EQ(end["errors"], Json::array({"receta rota"}));
    EXPECT_FALSE(end.contains("summary"));
    EXPECT_TRUE(end.contains("log"));

    // App's next run comes the moment it reads local_done.
    pipeline = [](auto&, auto&, auto&, auto&) { return Json{{"ok", true}}; };
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        const std::size_t from = events.size();
        const Json reply = handle(run_command());
        ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
        ASSERT_TRUE(events.wait_named("local_done", from));
        // Even a day that is over at once says local_started first.
        EXPECT_EQ(events.names(from), (std::vector<std::string>{"local_started", "local_done"}));
    }
}

class LocalNotifyTest : public LocalRunsTest {
protected:
    fs::path report_file(const std::string& day, bool held) {
        const fs::path path = work / "Peli" / day / "node_report.json";
        Json report = full_report(held);
        report["day"] = day;
        test::write_file(path, base::dump_json(report, {.indent = 2}));
        return path;
    }
    Json notify(const std::string& day, const std::optional<fs::path>& report_path) {
        Json command{
            {"cmd", "local_notify"}, {"server", server.url()}, {"token", "tok"}, {"project", "p1"}, {"day", day},
            {"work", work.string()}};
        if (report_path) command["report_path"] = report_path->string();
        return handle(command);
    }
};

TEST_F(LocalNotifyTest, ConfirmsOnlyWhatTheServerTakes) {
    const fs::path path = report_file("DAY01", true);
    // Refused: the file stays byte for byte.
    const std::string before = base::read_file(path);
    server.script("POST", "/projects/p1/nimbara/days/DAY01/node", Reply::detail(500, "down"));
    EXPECT_EQ(notify("DAY01", path), (Json{{"event", "reply"}, {"id", nullptr}, {"ok", true}, {"notified", false}}));
    EXPECT_EQ(base::read_file(path), before);
    // Accepted: "done" with the report without held, and the file rewritten without it.
    EXPECT_EQ(notify("DAY01", path)["notified"], true);
    const auto statuses = server.node_statuses("p1", "DAY01");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["status"], "done");
    EXPECT_FALSE(statuses[0]["report"].contains("held"));
    const Json rewritten = base::read_json_file(path);
    EXPECT_FALSE(rewritten.contains("held"));
    EXPECT_EQ(rewritten["day"], "DAY01");

    struct Row {
        const char* name;
        std::optional<fs::path> report_path;
        std::string error;
    };
    test::write_file(work / "bad" / "node_report.json", "{not json");
    test::write_file(work / "list" / "node_report.json", "[1]");
    test::write_file(work / "other.json", "{}");
    const std::vector<Row> rows = {
        {"no report at all", std::nullopt, "no delivery report to confirm"},
        {"no file there", work / "none" / "node_report.json", "no delivery report to confirm"},
        {"not JSON", work / "bad" / "node_report.json",
         "cannot read the delivery report " + (work / "bad" / "node_report.json").string()},
        {"not an object", work / "list" / "node_report.json",
         "cannot read the delivery report " + (work / "list" / "node_report.json").string() + ": not a JSON object"},
        {"not a delivery report", work / "other.json",
         "not a delivery report (node_report.json): " + (work / "other.json").string()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Json reply = notify("DAY03", row.report_path);
        EXPECT_FALSE(reply["ok"].get<bool>());
        EXPECT_THAT(reply.value("error", ""), ::testing::StartsWith(row.error));
    }
    EXPECT_EQ(base::read_file(work / "other.json"), "{}");
}

TEST_F(LocalNotifyTest, AConfirmationStaysWithItsDay) {
    pipeline = [&](auto&, auto&, auto&, auto&) {
        report_file("DAY01", true);
        return full_report(true);
    };
    run_to_end(run_command("DAY01"));
    const fs::path day2 = report_file("DAY02", true);
    // DAY02 confirmed after a DAY01 run: DAY02's own report, DAY01's untouched.
    EXPECT_EQ(notify("DAY02", day2)["notified"], true);
    EXPECT_EQ(server.node_statuses("p1", "DAY02").at(0)["report"]["day"], "DAY02");
    EXPECT_TRUE(server.node_statuses("p1", "DAY01").empty());
    EXPECT_TRUE(base::read_json_file(work / "Peli" / "DAY01" / "node_report.json").value("held", false));
    EXPECT_EQ(notify("DAY02", std::nullopt)["error"], "no delivery report to confirm");
    // DAY01 itself: the run's own report, no path needed.
    EXPECT_EQ(notify("DAY01", std::nullopt)["notified"], true);
    EXPECT_FALSE(base::read_json_file(work / "Peli" / "DAY01" / "node_report.json").contains("held"));
}

TEST_F(LocalRunsTest, ProbeListsRecordedRunsPerProject) {
    node::local::record_run(work, "p1/DAY01", {{"day", "DAY01"}, {"offloads", {"/a"}}, {"ok", true}});
    node::local::record_run(work, "p2/DAY02", {{"day", "DAY02"}, {"offloads", {"/b"}}, {"ok", nullptr}});
    struct Row {
        const char* project;
        std::vector<std::string> keys;
    };
    for (const auto& row :
         std::vector<Row>{{"p1", {"p1/DAY01"}}, {"p2", {"p2/DAY02"}}, {"", {"p1/DAY01", "p2/DAY02"}}, {"p3", {}}}) {
        SCOPED_TRACE(row.project);
        const Json reply = handle({{"cmd", "local_probe"}, {"project", row.project}, {"work", work.string()}});
        std::vector<std::string> keys;
        for (const auto& run : reply["runs"]) keys.push_back(run.value("key", ""));
        EXPECT_EQ(keys, row.keys);
    }
}

TEST(ScrubSecrets, ReplacesWhatMustNotLeaveTheMachine) {
    struct Row {
        const char* name;
        std::string line;
        std::string scrubbed;
    };
    const std::vector<Row> rows = {
        {"plain", "Render DNX: 3/4", "Render DNX: 3/4"},
        {"address query", "PUT https://b.s3.amazonaws.com/k?X-Amz-Signature=ff&a=1 200",
         "PUT https://b.s3.amazonaws.com/k?[redacted] 200"},
        {"bearer", "Authorization: Bearer abc.def", "Authorization: [redacted]"},
        {"bearer alone", "sent bearer abc.def", "sent bearer [redacted]"},
        {"access key id", "key AKIAIOSFODNN7EXAMPLE used", "key [redacted] used"},
        {"secret as JSON", R"({"SecretAccessKey": "wJalr/K7MDENG", "region": "us-east-1"})",
         R"({"SecretAccessKey": "[redacted]", "region": "us-east-1"})"},
        {"token as key=value", "token=s3cr3t&x=1", "token=[redacted]&x=1"},
        {"known secret anywhere", "login with hunter2 ok", "login with [redacted] ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(scrub_secrets(row.line, {"hunter2"}), row.scrubbed);
    }
    // A line of any length: the known secret goes first, even past where the line is cut; the
    // token after the keyword is redacted however long it is.
    const std::string long_token(200'000, 'a');
    EXPECT_EQ(scrub_secrets("Bearer " + long_token, {}), "Bearer [redacted]");
    const std::string past_the_cut = std::string(SCRUB_MAX_CHARS - 3, ' ') + "hunter2";
    EXPECT_EQ(scrub_secrets(past_the_cut, {"hunter2"}), std::string(SCRUB_MAX_CHARS - 3, ' ') + "[re");
}

}  // namespace
}  // namespace qz::agent
