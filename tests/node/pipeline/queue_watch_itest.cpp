// The queue watcher against the Varnex stand-in's queue, with a fake day pipeline and a sleeper
// that does not sleep: idle and failure lines, a disk day's fetch, a session that dies during a
// day, the day just run offered again, a day another process holds, a stop that cuts the wait,
// and the days an earlier watch left unfinished in the work folder.

#include "qz_dailies_node/pipeline/watcher.hpp"

#include "base/file_lock.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/unfinished.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

namespace qz::node::watcher {

using reports::DayReport;
namespace {

namespace fs = std::filesystem;
using standin::varnex::Reply;
using standin::varnex::Server;
using namespace std::chrono_literals;

using day_pipeline::DayRunArgs;
using day_pipeline::DayRunner;
using settings::NodeConfig;
using settings::SharedText;

const std::string NEXT = "/projects/p1/nimbara/days/next";

struct Ran {
    std::string day;
    bool fetch = false;
    bool resume = false;
};

class Watch : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_language("en");
        server.start();
        cfg.server = server.url();
        cfg.token = "tok";
        cfg.work_dir = work.path().string();
    }
    void TearDown() override { i18n::set_language(); }

    // The pipeline stand-in: records the day and its fetch setting, gives a small report.
    DayRunner runner() {
        return [this](NodeConfig& c, const DayRunArgs&) {
            ran.push_back({c.day, c.fetch, c.resume});
            if (on_run) on_run(c);
            return DayReport::from_json(Json{{"day", c.day}, {"ok", true}});
        };
    }
    WatchOptions options() { return {.interval = 30.0, .log = log.sink(), .sleeper = &sleeper}; }
    std::size_t count(std::string_view line) const {
        std::size_t n = 0;
        for (const auto& l : log.lines()) n += l == line;
        return n;
    }

    Server server{{.token = "tok"}};
    test::TempDir work;
    NodeConfig cfg{.project_id = "p1", .day = "", .recipe_path = {}, .work_dir = ""};
    test::CapturedLog log;
    test::FakeSleeper sleeper;
    std::vector<Ran> ran;
    std::function<void(NodeConfig&)> on_run;
};

TEST_F(Watch, OnceOnAnEmptyQueueLogsIdleOnceAndRunsNothing) {
    auto o = options();
    o.once = true;
    const WatchResult watched = watch_days(cfg, runner(), o);
    EXPECT_TRUE(watched.reports.empty());
    EXPECT_EQ(watched.end, WatchEnd::done);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(log.lines().front(), "Watching for shoot days of p1 on " + server.url() + " every 30 s.");
    EXPECT_EQ(count("No shoot days in the queue. Waiting."), 1u);
    EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST_F(Watch, DiskDayRunsWithoutFetchAndTheNextCloudDayWithTheFirstSetting) {
    server.queue_day("p1", "DAY01", "disk");
    server.queue_day("p1", "DAY02", "cloud");
    auto o = options();
    o.stop = [&] { return ran.size() == 2; };
    const auto reports = watch_days(cfg, runner(), o).reports;
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0].day, "DAY01");
    EXPECT_FALSE(ran[0].fetch);
    EXPECT_EQ(ran[1].day, "DAY02");
    EXPECT_TRUE(ran[1].fetch);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].day, "DAY02");
    EXPECT_TRUE(log.contains("Queued shoot day: DAY01 (source: disk)"));
    EXPECT_EQ(count("Queued shoot day: DAY02"), 1u);
    // After a day the next is asked for at once.
    EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST_F(Watch, SessionDyingDuringADayStopsBeforeTheNextQuery) {
    cfg.session = std::make_shared<session::NodeSession>(server.url(), "ada@example.com",
                                                         session::SessionOptions{.token = "tok", .store = nullptr});
    server.set_refresh(Server::Refresh::Reject);
    server.queue_day("p1", "DAY01");
    server.queue_day("p1", "DAY02");
    on_run = [](NodeConfig& c) { c.session->refresh(); };
    EXPECT_EQ(watch_days(cfg, runner(), options()).end, WatchEnd::session_dead);
    ASSERT_TRUE(cfg.session->dead());
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_EQ(server.requests_to("GET", NEXT).size(), 1u);
    EXPECT_TRUE(log.contains("The watcher is stopping: " + cfg.session->dead_reason()));
}

TEST_F(Watch, ADayThatFailedSaysWhyAsWellAsTellingTheServer) {
    server.queue_day("p1", "DAY01");
    auto o = options();
    o.once = true;
    const auto failing = [](NodeConfig& c, const DayRunArgs&) {
        return DayReport::from_json(Json{
            {"day", c.day}, {"ok", false}, {"errors", {"receta: la plantilla es una dirección file://", "receta: x"}}});
    };
    EXPECT_EQ(watch_days(cfg, failing, o).reports.size(), 1u);
    const auto lines = log.lines();
    const auto at = std::find(lines.begin(), lines.end(), "Shoot day DAY01 has problems:");
    ASSERT_NE(at, lines.end());
    ASSERT_GE(lines.end() - at, 3);
    EXPECT_EQ(at[1], "  - receta: la plantilla es una dirección file://");
    EXPECT_EQ(at[2], "  - receta: x");
}

TEST_F(Watch, AnAnswerOfAnotherShapeIsAFailedQueryNeverAnEmptyQueue) {
    server.script("GET", NEXT, Reply::json(200, Json::array({"DAY01"})));
    auto o = options();
    o.once = true;
    EXPECT_EQ(watch_days(cfg, runner(), o).end, WatchEnd::queue_unreachable);
    // One line, in the operator's language, naming the route and what was wrong.
    EXPECT_EQ(
        count(R"(Could not query the queue: the queue's answer is not valid (GET /projects/p1/nimbara/days/next): )"
              R"(not an object: ["DAY01"])"),
        1u);
    EXPECT_EQ(count("No shoot days in the queue. Waiting."), 0u) << "a failed query is no empty queue";
    EXPECT_TRUE(ran.empty());
}

TEST_F(Watch, TwoFailedQueriesLogTwoFailuresAndOneIdleLine) {
    server.script("GET", NEXT, Reply::detail(500, "down"));
    server.script("GET", NEXT, Reply::detail(500, "down"));
    auto o = options();
    o.stop = [&] { return sleeper.sleeps().size() == 2; };
    EXPECT_EQ(watch_days(cfg, runner(), o).end, WatchEnd::done);
    EXPECT_EQ(
        count("Could not query the queue: Varnex did not answer the queue (500, GET /projects/p1/nimbara/days/next)"),
        2u);
    EXPECT_EQ(count("No shoot days in the queue. Waiting."), 1u);
    EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::microseconds>{30s, 30s}));

    // One pass that could not ask the queue has not watched it.
    server.script("GET", NEXT, Reply::detail(500, "down"));
    o = options();
    o.once = true;
    EXPECT_EQ(watch_days(cfg, runner(), o).end, WatchEnd::queue_unreachable);
}

TEST_F(Watch, TheDayJustRunOfferedAgainWaitsTheInterval) {
    server.always("GET", NEXT, Reply::json(200, {{"day", "DAY01"}, {"source", "cloud"}}));
    auto o = options();
    o.stop = [&] { return ran.size() == 3; };
    watch_days(cfg, runner(), o);
    EXPECT_EQ(ran.size(), 3u);
    // None before the first run, one before each run of the same day again, which is then run
    // without asking the queue once more.
    EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::microseconds>{30s, 30s}));
    EXPECT_EQ(server.requests_to("GET", NEXT).size(), 3u);
}

// A sleeper that really waits, and asks for the stop once the wait has begun.
class StoppingSleeper final : public base::Sleeper {
public:
    explicit StoppingSleeper(std::stop_source& source) : source_(source) {}
    bool sleep_for(std::chrono::microseconds duration, std::stop_token stop) override {
        std::jthread stopper([this] { source_.request_stop(); });
        return base::system_sleeper().sleep_for(duration, stop);
    }

private:
    std::stop_source& source_;
};

TEST_F(Watch, AStopDuringTheWaitReturnsAtOnceAndReachesARunningDay) {
    std::stop_source source;
    StoppingSleeper stopping(source);
    auto o = options();
    o.interval = 3600.0;
    o.sleeper = &stopping;
    o.stop_token = source.get_token();
    const auto started = std::chrono::steady_clock::now();
    const WatchResult watched = watch_days(cfg, runner(), o);
    EXPECT_TRUE(watched.reports.empty());
    EXPECT_EQ(watched.end, WatchEnd::stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 600s);  // not the hour
    EXPECT_EQ(server.requests_to("GET", NEXT).size(), 1u);

    // A day running when the stop comes gets the token and ends as interrupted.
    std::stop_source during;
    server.queue_day("p1", "DAY05");
    o = options();
    o.stop_token = during.get_token();
    const DayRunner stopped = [&](NodeConfig&, const DayRunArgs& args) -> DayReport {
        during.request_stop();
        base::throw_if_stopped(args.stop);
        return DayReport{};
    };
    EXPECT_THROW(watch_days(cfg, stopped, o), base::Interrupted);
}

// A first watch runs DAY01 and ends as the row says; a second watch of the row's project, with
// DAY02 in its queue, then starts on the same work folder.
TEST_F(Watch, ADayAnEarlierWatchLeftUnfinishedIsTakenUpBeforeTheQueue) {
    using Ending = std::function<DayReport(NodeConfig&)>;
    const Ending stopped = [](NodeConfig&) -> DayReport { throw base::Interrupted(); };
    struct Row {
        std::string name;
        std::string source = "cloud";
        Ending first;
        std::string project = "p1";
        bool once = false;
        //! Thrown by the second watch's run of DAY01.
        std::function<void()> second;
        std::vector<Ran> runs;          // of the second watch
        std::vector<std::string> left;  // p1's days still recorded as begun
    };
    const std::vector<Row> rows = {
        {.name = "stopped mid-day, from a disk",
         .source = "disk",
         .first = stopped,
         .runs = {{"DAY01", false, true}, {"DAY02", true, false}}},
        {.name = "stopped mid-day, from the bucket",
         .first = stopped,
         .runs = {{"DAY01", true, true}, {"DAY02", true, false}}},
        {.name = "once: the day taken up is the pass", .first = stopped, .once = true, .runs = {{"DAY01", true, true}}},
        {.name = "ended with its report, not ok",
         .first =
             [](NodeConfig& c) {
                 return DayReport::from_json(Json{{"day", c.day}, {"ok", false}});
             },
         .runs = {{"DAY02", true, false}}},
        {.name = "failed with an error the server was told",
         .first = [](NodeConfig&) -> DayReport { throw base::Error("disco lleno"); },
         .runs = {{"DAY02", true, false}}},
        {.name = "another project's day",
         .first = stopped,
         .project = "p2",
         .runs = {{"DAY02", true, false}},
         .left = {"DAY01"}},
        {.name = "held by another process",
         .first = stopped,
         .second = [] { throw day_run::DayBusy("DAY01", "4242"); },
         .runs = {{"DAY01", true, true}, {"DAY02", true, false}},
         .left = {"DAY01"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir folder;
        Server varnex{{.token = "tok"}};
        varnex.start();
        cfg.server = varnex.url();
        cfg.work_dir = folder.path().string();
        cfg.project_id = "p1";
        cfg.fetch = true;
        varnex.queue_day("p1", "DAY01", row.source);
        auto o = options();
        o.once = true;
        const DayRunner first = [&](NodeConfig& c, const DayRunArgs&) { return row.first(c); };
        try {
            watch_days(cfg, first, o);
        } catch (const std::exception&) {
        }

        ran.clear();
        cfg.project_id = row.project;
        cfg.fetch = true;
        varnex.queue_day(row.project, "DAY02");
        on_run = [&](NodeConfig& c) {
            if (c.day == "DAY01" && row.second) row.second();
        };
        test::CapturedLog said;
        o = options();
        o.log = said.sink();
        o.once = row.once;
        o.stop = [&] { return !ran.empty() && ran.back().day == "DAY02"; };
        const std::string next = "/projects/" + row.project + "/nimbara/days/next";
        const std::size_t asked = varnex.requests_to("GET", next).size();
        watch_days(cfg, runner(), o);
        ASSERT_EQ(ran.size(), row.runs.size());
        for (std::size_t i = 0; i < ran.size(); ++i) {
            EXPECT_EQ(ran[i].day, row.runs[i].day) << i;
            EXPECT_EQ(ran[i].fetch, row.runs[i].fetch) << i;
            EXPECT_EQ(ran[i].resume, row.runs[i].resume) << i;
        }
        const bool taken_up = row.runs.front().day == "DAY01";
        EXPECT_EQ(said.contains("Shoot day left unfinished by an earlier run: DAY01; resuming it" +
                                std::string(row.source == "disk" ? " (source: disk)" : "")),
                  taken_up);
        if (row.second) EXPECT_TRUE(said.contains("  la jornada DAY01 ya la está procesando el proceso 4242"));
        // The queue is asked after the days taken up, and not at all in a pass they made.
        EXPECT_EQ(varnex.requests_to("GET", next).size() - asked, row.once ? 0u : 1u);
        EXPECT_FALSE(cfg.resume);
        std::vector<std::string> left;
        for (const auto& d : unfinished::left_unfinished(cfg.work_dir, "p1")) left.push_back(d.day);
        EXPECT_EQ(left, row.left);
        on_run = nullptr;
    }
}

// A day another process writes (a run by hand holding it) is said in one line naming that
// process and passed over: the next queued day runs, and the first is taken again after a later
// wait, once its holder has let go. Through the real day pipeline, the holder a child process.
TEST_F(Watch, ADayAnotherProcessHoldsIsPassedOverAndTakenAgainLater) {
    server.queue_day("p1", "DAY01");
    server.queue_day("p1", "DAY02");
    const fs::path held_day = work / "p1" / "DAY01";
    auto holder = std::make_unique<test::HeldChild>(
        [held_day] { return std::make_shared<base::FileLock>(day_run::lock_day(held_day, "DAY01")); });
    ASSERT_TRUE(holder->held());
    const std::string busy =
        "Shoot day DAY01 is being processed by process " + std::to_string(holder->pid()) + "; taken again later";
    std::vector<std::string> reported;
    const DayRunner real = [&](NodeConfig& c, const DayRunArgs& a) {
        ran.push_back({c.day, c.fetch});
        DayReport report = day_pipeline::run_day(c, a);
        reported.push_back(report.day);
        return report;
    };
    auto o = options();
    o.stop = [&] {
        // Let go once the queue was found empty, the day passed over untouched.
        if (holder && !sleeper.sleeps().empty()) {
            EXPECT_FALSE(fs::exists(held_day / "node_report.json"));
            EXPECT_EQ(holder->release(), 0);
            holder.reset();
        }
        return reported.size() == 2;
    };
    const WatchResult watched = watch_days(cfg, real, o);
    EXPECT_EQ(watched.end, WatchEnd::done);
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran[0].day, "DAY01");
    EXPECT_EQ(ran[1].day, "DAY02");
    EXPECT_EQ(ran[2].day, "DAY01");
    EXPECT_EQ(reported, (std::vector<std::string>{"DAY02", "DAY01"}));
    EXPECT_EQ(count(busy), 1u);
    EXPECT_FALSE(log.contains("la jornada DAY01 ya la está procesando"));
    // Asked again at once after the busy day, then once more to find the queue empty; the day
    // passed over is taken after one wait without asking.
    EXPECT_EQ(server.requests_to("GET", NEXT).size(), 3u);
    EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::microseconds>{30s}));
    EXPECT_TRUE(fs::exists(held_day / "node_report.json"));
}

TEST_F(Watch, NeedsServerAndToken) {
    cfg.token = SharedText();
    try {
        watch_days(cfg, runner(), options());
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "el vigilante necesita --server y --token");
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qz::node::watcher
