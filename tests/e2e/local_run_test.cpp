// Local runs through the built `qz-uploader-core agent` and the real local mode: a temporary home
// and volumes root, the Varnex stand-in on loopback (recipe, day close, support), the Resolve
// stand-in's host running so that the Resolve check finds it, stopped by its pid at the end.

#include "base/json.hpp"
#include "base/process.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"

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
        test::write_file(tmp / "resolve.json", R"({"product": "DaVinci Resolve Studio"})");
        resolve = std::make_unique<AgentProcess>(
            std::vector<std::string>{(binary_dir() / "resolve/bin/Resolve").string(), "--scripts-dir",
                                     (tmp / "Scripts").string()},
            AgentProcess::Options{.env = {{"QZ_RESOLVE_STANDIN", (tmp / "resolve.json").string()}}});
        ASSERT_TRUE(wait_found());
    }
    void TearDown() override {
        if (resolve) {
            ::kill(resolve->pid(), SIGTERM);
            EXPECT_EQ(resolve->wait_exit(), 0);
        }
    }
    // The host is up once pgrep lists it.
    bool wait_found() {
        for (int i = 0; i < 3000; ++i) {
            const auto r = base::run_process({"pgrep", "-x", "Resolve"}, {.timeout = 5s});
            if (r.exit_code == 0 && r.out.find(std::to_string(resolve->pid())) != std::string::npos) return true;
        }
        return false;
    }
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
    ASSERT_TRUE(reply->value("ok", false)) << reply->dump();
    const auto done = core->wait_event(local_done_of("DAY07"));
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["ok"], false);
    EXPECT_EQ((*done)["errors"], Json::array({"no hay tarjetas con MHL debajo de " + offload.string()}));
    EXPECT_EQ((*done)["summary"], Json::object());
    const auto runs = core->request({{"cmd", "local_probe"}, {"project", "p1"}});
    ASSERT_TRUE(runs);
    ASSERT_EQ((*runs)["runs"].size(), 1u);
    EXPECT_EQ((*runs)["runs"][0]["key"], "p1/DAY07");
    EXPECT_EQ((*runs)["runs"][0]["ok"], false);
    // Support reports end with the process: the last one is in before quit.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 15000 && server.support_events("p1", "DAY07").size() < 2; ++i)
            std::this_thread::sleep_for(2ms);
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

    auto fresh = start_core();
    const auto runs = fresh->request({{"cmd", "local_probe"}, {"project", "p1"}});
    ASSERT_TRUE(runs);
    ASSERT_EQ((*runs)["runs"].size(), 1u);
    EXPECT_EQ((*runs)["runs"][0]["key"], "p1/DAY08");
    EXPECT_EQ((*runs)["runs"][0]["unfinished"], true);
    EXPECT_EQ(fresh->request({{"cmd", "local_status"}}).value_or(Json())["local"], nullptr);
    fresh->send({{"cmd", "quit"}, {"id", "q"}});
    EXPECT_EQ(fresh->wait_exit(), 0);
}

}  // namespace
}  // namespace qz::test
