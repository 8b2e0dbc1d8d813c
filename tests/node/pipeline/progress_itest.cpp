// The node's status, queue and recipe calls against the Varnex stand-in on loopback, and the
// progress reporter with a clock and sleeper the test moves: the throttle, the hook, the log
// ring, the byte counters and the render-count thread.

#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/progress.hpp"
#include "qz_dailies_node/pipeline/status.hpp"

#include "base/host.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qz::node::progress {
namespace {

namespace fs = std::filesystem;
using standin::varnex::Reply;
using standin::varnex::Server;
using test::error_of;

using day_run::load_recipe;
using settings::NodeConfig;
using status::next_queued;
using status::next_queued_day;
using status::post_node_status;
using status::status_error;

// Replaces the process runner: whatever the command, it exits with 1 and prints nothing. The
// reporter's machine section then says resolve_open is false, whatever runs on the host of the
// test.
base::ProcessResult no_resolve(const std::vector<std::string>&, const base::ProcessOptions&) {
    return {.exit_code = 1};
}

// Google Test builds a new fixture for each test, so scripted replies, recorded requests and the
// queue of one test never reach the next.
class NodeServer : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }

    // Needs the server started, since it reads the server's URL. It returns a fresh value, so a
    // test can drop the token or the server from its copy and call config() again to get a
    // complete one.
    NodeConfig config() {
        NodeConfig c{.project_id = "p1", .day = "DAY03", .recipe_path = std::nullopt, .work_dir = work.path().string()};
        c.server = server.url();
        c.token.set(server.config().token);
        return c;
    }
    std::shared_ptr<session::NodeSession> session_of(const std::string& token) {
        return std::make_shared<session::NodeSession>(server.url(), "node@qz.test",
                                                      session::SessionOptions{.token = token, .store = nullptr});
    }
    std::vector<base::Json> posts() { return server.node_statuses("p1", "DAY03"); }

    Server server;
    test::TempDir work;
};

// --- post_node_status -------------------------------------------------------------------------

TEST_F(NodeServer, StatusBodyInOrderAndOnly200Accepted) {
    NodeConfig c = config();
    Json errors = Json::array();
    // The 300 messages add up to 7690 code points even before they are joined, well past the 2000
    // expected below. Their accented letters take two bytes each in UTF-8, so a limit counted in
    // bytes would give another number.
    for (int i = 0; i < 300; ++i) errors.push_back("falló el clip número " + std::to_string(i) + " ñ");
    EXPECT_TRUE(post_node_status(c, "DAY03", "failed", Json{{"ok", false}}, status_error(errors)).accepted());
    EXPECT_TRUE(post_node_status(c, "DAY03", "processing").accepted());
    const auto got = posts();
    ASSERT_EQ(got.size(), 2u);
    std::vector<std::string> keys;
    // Keys are collected in the order of iteration, so a body with the right values in another
    // order fails.
    for (auto it = got[0].begin(); it != got[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "host", "report", "error"}));
    EXPECT_EQ(got[0]["report"], Json({{"ok", false}}));
    EXPECT_EQ(base::code_point_count(got[0]["error"].get<std::string>()), 2000u);
    // A call that gives neither report nor error sends an empty object for the one and null for
    // the other.
    EXPECT_EQ(got[1]["report"], Json::object());
    EXPECT_EQ(got[1]["error"], nullptr);
    const auto request = server.requests_to("POST", "/projects/p1/nimbara/days/DAY03/node").back();
    EXPECT_EQ(request.header("Authorization"), "Bearer " + server.config().token);

    // 201 is a success in HTTP but not for this call: any status other than 200 comes back as
    // refused, with the status kept for the caller. The redirect below is likewise not accepted.
    server.script("POST", "/projects/p1/nimbara/days/DAY03/node", Reply::json(201, Json::object()));
    const varnex::Outcome refused = post_node_status(c, "DAY03", "done");
    EXPECT_FALSE(refused.accepted());
    EXPECT_EQ(refused.kind, varnex::Outcome::Kind::refused);
    EXPECT_EQ(refused.status, 201);
    server.script("POST", "/projects/p1/nimbara/days/DAY03/node", Reply::redirect(302, "/elsewhere"));
    EXPECT_FALSE(post_node_status(c, "DAY03", "done").accepted());
}

TEST_F(NodeServer, StatusNotSentWithoutServerTokenOrReporting) {
    NodeConfig c = config();
    c.report_to_varnex = false;
    EXPECT_FALSE(post_node_status(c, "DAY03", "done").accepted());
    c = config();
    c.token.set(std::nullopt);
    EXPECT_FALSE(post_node_status(c, "DAY03", "done").accepted());
    c = config();
    c.server.reset();
    EXPECT_FALSE(post_node_status(c, "DAY03", "done").accepted());
    EXPECT_EQ(post_node_status(c, "DAY03", "done").kind, varnex::Outcome::Kind::no_endpoint) << "nothing sent";
    c = config();
    c.token.set("not-the-server's");  // the stand-in's bearer check
    EXPECT_FALSE(post_node_status(c, "DAY03", "done").accepted());
    EXPECT_EQ(server.requests_to("POST", "/projects/p1/nimbara/days/DAY03/node").size(), 1u);
    EXPECT_TRUE(posts().empty());
    c = config();
    EXPECT_FALSE(post_node_status(c, "../DAY03", "done").accepted());  // never fails, never leaves the route
    // The count has not moved: with a climbing day nothing was posted to DAY03's route, and the
    // caller got an outcome that is not accepted instead of an exception.
    EXPECT_EQ(server.requests_to("POST", "/projects/p1/nimbara/days/DAY03/node").size(), 1u);
    c.server = "http://127.0.0.1:1";  // nothing listens
    EXPECT_FALSE(post_node_status(c, "DAY03", "done").accepted());
    EXPECT_EQ(post_node_status(c, "DAY03", "done").kind, varnex::Outcome::Kind::unreachable);
}

// --- next_queued ------------------------------------------------------------------------------

TEST_F(NodeServer, NextQueued) {
    NodeConfig c = config();
    // Each call takes a day off the queue, whether it is next_queued or next_queued_day. The calls
    // below therefore get DAY05, then DAY06, then nothing, and their order matters.
    server.queue_day("p1", "DAY05", "disk");
    server.queue_day("p1", "DAY06", "");
    auto first = next_queued(c);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->day, "DAY05");
    EXPECT_EQ(first->source, "disk");
    EXPECT_EQ(server.requests_to("GET", "/projects/p1/nimbara/days/next").back().query_value("host"),
              base::host_name());
    EXPECT_EQ(next_queued_day(c), "DAY06");
    EXPECT_FALSE(next_queued(c));  // {} when empty

    struct Row {
        std::string name;
        Reply reply;
        std::string expect;  // "" no day, else the error
    };
    // The rows follow the layers of the check: the status, then JSON, then an object with a
    // textual day and source, then a day usable as a name. Only an empty or null day means an
    // empty queue. An overlong day is quoted by its first 64 characters and an ellipsis, so the
    // message stays short. The 401 row has no session to renew, so it ends as an error just like
    // the 500.
    const std::vector<Row> rows = {
        {"500", Reply::detail(500, "boom"), "Varnex no respondió la cola (500, GET /projects/p1/nimbara/days/next)"},
        {"not JSON", Reply{.status = 200, .body = "<html>", .content_type = "text/html"},
         "la cola de Varnex no es JSON (GET /projects/p1/nimbara/days/next)"},
        // Another answer than the queue's must not read as an empty queue.
        {"not an object", Reply::json(200, Json::array({"DAY01"})),
         R"(la respuesta de la cola no es válida (GET /projects/p1/nimbara/days/next): no es un objeto: ["DAY01"])"},
        {"a day that is a number", Reply::json(200, {{"day", 5}}),
         R"(la respuesta de la cola no es válida (GET /projects/p1/nimbara/days/next): 'day' no es un texto: {"day": 5})"},
        {"an object of something else", Reply::json(200, {{"a", 1}}),
         R"(la respuesta de la cola no es válida (GET /projects/p1/nimbara/days/next): no tiene 'day': {"a": 1})"},
        {"a source that is no text", Reply::json(200, {{"day", "DAY01"}, {"source", Json::array()}}),
         R"(la respuesta de la cola no es válida (GET /projects/p1/nimbara/days/next): 'source' no es un texto: {"day": "DAY01", "source": []})"},
        {"a day of 100,000 characters", Reply::json(200, {{"day", std::string(100000, 'D')}}),
         "Varnex devolvió una jornada no válida (GET /projects/p1/nimbara/days/next): '" + std::string(64, 'D') + "…'"},
        {"empty day", Reply::json(200, {{"day", ""}}), ""},
        {"null day", Reply::json(200, {{"day", nullptr}}), ""},
        {"climbing day", Reply::json(200, {{"day", "../.."}}),
         "Varnex devolvió una jornada no válida (GET /projects/p1/nimbara/days/next): '../..'"},
        {"day with a slash", Reply::json(200, {{"day", "a/b"}}),
         "Varnex devolvió una jornada no válida (GET /projects/p1/nimbara/days/next): 'a/b'"},
        {"401 without a session", Reply::detail(401, "session_expired"),
         "Varnex no respondió la cola (401, GET /projects/p1/nimbara/days/next)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One scripted reply for one call. A row that made no request, or more than one, would
        // shift the replies of the rows after it.
        server.script("GET", "/projects/p1/nimbara/days/next", row.reply);
        if (row.expect.empty())
            EXPECT_FALSE(next_queued(c));
        else
            EXPECT_EQ(error_of([&] { next_queued(c); }), row.expect);
    }
    c.server.reset();
    // Unlike post_node_status, which answers no_endpoint, asking for the queue without a server
    // raises an error, so it cannot be taken for an empty queue.
    EXPECT_EQ(error_of([&] { next_queued(c); }), "falta el servidor de Varnex (--server)");
}

TEST_F(NodeServer, NextQueuedRenewsOnceOn401) {
    server.set_refresh(Server::Refresh::Rotate);
    NodeConfig c = config();
    c.session = session_of(server.config().token);
    // Scripted replies are served in order: the 401 answers the first request, and the day answers
    // the one repeated after the renewal.
    server.script("GET", "/projects/p1/nimbara/days/next", Reply::detail(401, "session_expired"));
    server.script("GET", "/projects/p1/nimbara/days/next", Reply::json(200, {{"day", "DAY04"}}));
    auto got = next_queued(c);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->day, "DAY04");
    // The scripted answer has no source, and "cloud" is what the caller gets in its place.
    EXPECT_EQ(got->source, "cloud");
    EXPECT_EQ(server.requests_to("POST", "/auth/refresh").size(), 1u);
    const auto asked = server.requests_to("GET", "/projects/p1/nimbara/days/next");
    ASSERT_EQ(asked.size(), 2u);
    // The refresh rotates the token, so the repeated request must carry the new one; repeating the
    // old header would show up here.
    EXPECT_NE(asked[0].header("Authorization"), asked[1].header("Authorization"));
    EXPECT_EQ(asked[1].header("Authorization"), "Bearer " + *c.session->token());

    // Two refusals are lined up so that a repeated request would meet a 403 as well, and the error
    // names that status.
    server.script("GET", "/projects/p1/nimbara/days/next", Reply::detail(403, "no"));
    server.script("GET", "/projects/p1/nimbara/days/next", Reply::detail(403, "no"));
    EXPECT_EQ(error_of([&] { next_queued(c); }),
              "Varnex no respondió la cola (403, GET /projects/p1/nimbara/days/next)");
}

// --- load_recipe ------------------------------------------------------------------------------

TEST_F(NodeServer, LoadRecipe) {
    // The server has a usable recipe from the start, so the cases below show which source is
    // chosen when both could answer: the file named in the config wins and the server is not
    // asked.
    server.set_recipe("p1", Json{{"project_code", "SRV"}, {"template", nullptr}, {"outputs", Json::array()}});
    NodeConfig c = config();
    const fs::path file = test::write_file(work / "receta.json", R"({"project_name": "Del Archivo", "outputs": []})");
    c.recipe_path = file.string();
    auto [from_file, error] = load_recipe(c);
    EXPECT_FALSE(error);
    EXPECT_EQ(from_file.project_name, "Del Archivo");
    EXPECT_TRUE(server.requests_to("GET", "/projects/p1/nimbara/recipe").empty());

    // A named file that cannot be read is an error. It does not fall back to the server, although
    // the server could deliver a recipe.
    c.recipe_path = (work / "missing.json").string();
    EXPECT_TRUE(load_recipe(c).second->starts_with("receta inválida"));

    c = config();
    c.token.set(std::nullopt);
    EXPECT_EQ(load_recipe(c).second, "falta el token de Varnex (--token)");
    // The token is already gone from this copy, so neither source is left and the message names
    // both ways to give a recipe. With the server still set, only the token was reported.
    c.server.reset();
    EXPECT_EQ(load_recipe(c).second, "falta la receta: --recipe archivo.json o --server + --token");

    c = config();
    auto [good, none] = load_recipe(c);
    EXPECT_FALSE(none);
    EXPECT_EQ(good.project_code, "SRV");
}

TEST_F(NodeServer, LoadRecipeRenewsOnceOn403) {
    server.set_recipe("p1", Json{{"project_code", "SRV"}, {"template", nullptr}, {"outputs", Json::array()}});
    server.set_refresh(Server::Refresh::Rotate);
    NodeConfig c = config();
    c.session = session_of(server.config().token);
    // Only one refusal is scripted, so the second request gets the recipe set above. Here a 403
    // leads to a renewal, as a 401 does for the queue.
    server.script("GET", "/projects/p1/nimbara/recipe", Reply::detail(403, "forbidden"));
    auto [recipe, error] = load_recipe(c);
    EXPECT_FALSE(error) << *error;
    EXPECT_EQ(recipe.project_code, "SRV");
    EXPECT_EQ(server.requests_to("GET", "/projects/p1/nimbara/recipe").size(), 2u);

    server.script("GET", "/projects/p1/nimbara/recipe", Reply::detail(403, "forbidden"));
    // The renewed request is refused too. The call then gives up and returns an empty recipe
    // beside the error, so callers must look at the error first.
    server.script("GET", "/projects/p1/nimbara/recipe", Reply::detail(403, "forbidden"));
    auto [empty, refused] = load_recipe(c);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("(403"), std::string::npos);
    EXPECT_TRUE(empty.project_name.empty());

    // The status decides, not the words: a refusal that only quotes a 401 is not renewed.
    const std::size_t asked = server.requests_to("GET", "/projects/p1/nimbara/recipe").size();
    server.script("GET", "/projects/p1/nimbara/recipe", Reply::detail(500, "upstream answered (401)"));
    auto [none, failed] = load_recipe(c);
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, "Varnex no entregó la receta (500 upstream answered (401))");
    EXPECT_EQ(server.requests_to("GET", "/projects/p1/nimbara/recipe").size(), asked + 1);
}

// --- ProgressReporter -------------------------------------------------------------------------

class Reporter : public NodeServer {
protected:
    // The hook can run on the render-count thread or on a counter's workers, so it records under
    // the mutex and wakes a test that waits for a number of calls. It captures the fixture, so
    // copies of cfg still record here; reporters are locals of a test and end before the fixture
    // does.
    void SetUp() override {
        NodeServer::SetUp();
        cfg = config();
        cfg.on_progress = [this](const Json& p) {
            std::lock_guard lock(mutex);
            hooked.push_back(p);
            changed.notify_all();
        };
    }
    // No sleeper is set, so a reporter built with these options really waits between render
    // counts; only its clock is the test's.
    ReporterOptions options() { return {.clock = &clock, .runner = no_resolve}; }
    std::size_t hook_calls() {
        std::lock_guard lock(mutex);
        return hooked.size();
    }

    NodeConfig cfg;
    test::FakeClock clock;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> hooked;
};

// Of the five updates four are posted: the first, the forced one, the first of REVIEW although the
// clock has not moved since, and the one 15 s later. The second, 3 s after the first for the same
// phase and output, is held back.
TEST_F(Reporter, ThrottlePerPhaseAndOutput) {
    ProgressReporter r(cfg, "DAY03", options());
    EXPECT_TRUE(r.update("render", false, {.output = "EDITORIAL", .done = 1, .total = 26}));
    clock.advance(std::chrono::seconds(3));
    EXPECT_FALSE(r.update("render", false, {.output = "EDITORIAL", .done = 2, .total = 26}));
    // The throttle applies to the post alone; the hook has seen both updates.
    EXPECT_EQ(hook_calls(), 2u);
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_TRUE(r.update("render", true, {.output = "EDITORIAL", .done = 3, .total = 26}));
    EXPECT_TRUE(r.update("render", false, {.output = "REVIEW", .done = 0, .total = 26}));
    clock.advance(std::chrono::seconds(15));
    EXPECT_TRUE(r.update("render", false, {.output = "REVIEW", .done = 5, .total = 26}));
    EXPECT_EQ(posts().size(), 4u);

    const Json progress = posts()[0]["report"]["progress"];
    std::vector<std::string> keys;
    for (auto it = progress.begin(); it != progress.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"phase", "output", "done", "total", "updated_at", "log", "machine"}));
    EXPECT_EQ(posts()[0]["status"], "processing");
    EXPECT_EQ(progress["machine"]["resolve_open"], false);
    // The hook gets only what the caller passed. The time, the log and the machine are added for
    // the post.
    EXPECT_EQ(hooked[0], Json({{"phase", "render"}, {"output", "EDITORIAL"}, {"done", 1}, {"total", 26}}));
}

TEST_F(Reporter, HookStillCalledWhenNothingIsSent) {
    for (const std::string& why : {"not reporting", "no token"}) {
        SCOPED_TRACE(why);
        NodeConfig c = cfg;
        if (why == "not reporting")
            c.report_to_varnex = false;
        else
            c.token.set(std::nullopt);
        ProgressReporter r(c, "DAY03", options());
        hooked.clear();
        // The result of update says whether a post was accepted, not whether the hook ran. Forcing
        // the second update does not change that, because force lifts only the throttle.
        EXPECT_FALSE(r.update("verify"));
        EXPECT_FALSE(r.update("reports", true));
        EXPECT_EQ(hook_calls(), 2u);
    }
    EXPECT_TRUE(posts().empty());
}

TEST_F(Reporter, FailingHookLeavesThePost) {
    // This replaces the fixture's recording hook. Its exception must not leave update, or a broken
    // display would stop the run and lose the post.
    cfg.on_progress = [](const Json&) { throw std::runtime_error("hook broke"); };
    ProgressReporter r(cfg, "DAY03", options());
    EXPECT_TRUE(r.update("verify"));
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(Reporter, LogRingAndCutOnCodePoints) {
    ProgressReporter r(cfg, "DAY03", options());
    test::CapturedLog passed;
    auto log = r.tee(passed.sink());
    log("one\ntwo");
    // The ring splits a message at its newlines, while the wrapped sink receives it whole. An
    // empty message still takes a line of its own.
    EXPECT_EQ(r.lines().size(), 2u);
    EXPECT_EQ(passed.lines(), (std::vector<std::string>{"one\ntwo"}));
    log("");
    EXPECT_EQ(r.lines().size(), 3u);
    EXPECT_TRUE(r.lines()[0].ends_with("  one"));
    EXPECT_EQ(r.lines()[0].size(), std::string("HH:MM:SS  one").size());

    std::string accented;
    for (int i = 0; i < 250; ++i) accented += "éa";  // 500 code points, 750 bytes
    log(accented);
    // The limit of 300 covers the whole line, including the ten characters of the time and its two
    // spaces. It counts code points, and the UTF-8 check catches a cut through the middle of an
    // "é".
    const std::string cut = r.lines().back();
    EXPECT_EQ(base::code_point_count(cut), 300u);
    EXPECT_TRUE(base::is_valid_utf8(cut));

    // With the four lines already there, 74 have been logged. The ring keeps the newest 60, from
    // 10 to 69, and a post carries only the last 40 of those, from 30 to 69.
    for (int i = 0; i < 70; ++i) log("line " + std::to_string(i));
    const auto ring = r.lines();
    ASSERT_EQ(ring.size(), 60u);
    EXPECT_TRUE(ring.front().ends_with("line 10"));
    EXPECT_TRUE(ring.back().ends_with("line 69"));
    EXPECT_TRUE(r.update("verify"));
    const Json sent = posts().back()["report"]["progress"]["log"];
    ASSERT_EQ(sent.size(), 40u);
    EXPECT_TRUE(sent[0].get<std::string>().ends_with("line 30"));
    EXPECT_TRUE(sent[39].get<std::string>().ends_with("line 69"));
}

TEST_F(Reporter, ByteCounters) {
    ProgressReporter r(cfg, "DAY03", options());
    // A total of 0 stands until plan gives one. Each call adds its bytes to a running sum, so the
    // hook sees 10 and then 15.
    auto counter = r.bytes_counter("drive", 0);
    (*counter)(10);
    (*counter)(5);
    EXPECT_EQ(hooked.back()["bytes_done"], 15);
    counter->plan(100);
    EXPECT_EQ(hooked.back()["bytes_total"], 100);
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 2u);  // the first count, then the forced plan
    EXPECT_EQ(sent[1]["report"]["progress"]["bytes_total"], 100);

    cfg.report_to_varnex = false;  // the hook alone: quick, and every call counted
    ProgressReporter quiet(cfg, "DAY03", options());
    auto shared = quiet.bytes_counter("vistello", 8 * 1000 * 7);
    hooked.clear();
    {
        // The jthreads join when this block ends. After it no thread writes to hooked, so the
        // checks below read it without the mutex.
        std::vector<std::jthread> workers;
        for (int t = 0; t < 8; ++t)
            workers.emplace_back([&] {
                auto progress = shared->progress();
                for (int i = 0; i < 1000; ++i) progress(7);
            });
    }
    EXPECT_EQ(shared->done(), 56000u);
    std::int64_t highest = 0;
    // The highest value is taken instead of the last: calls from eight threads can reach the hook
    // out of order, so the entry with the full 56000 need not be the final one.
    for (const Json& h : hooked) highest = std::max(highest, h["bytes_done"].get<std::int64_t>());
    EXPECT_EQ(highest, 56000);
    EXPECT_EQ(hooked.size(), 8000u);
}

// Returns at once for the first `free` waits (moving the clock), then waits until stopped.
class GateSleeper final : public base::Sleeper {
public:
    GateSleeper(test::FakeClock& clock, int free) : clock_(clock), free_(free) {}
    // True means the time passed, false that the stop ended the wait. The wait is counted before
    // it begins, so when waits() reaches n, the caller has finished its work after the first n - 1
    // waits.
    bool sleep_for(std::chrono::microseconds d, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        ++waits_;
        if (free_ > 0) {
            --free_;
            clock_.advance(d);
            return true;
        }
        std::condition_variable_any cv;
        // The predicate is never true and nobody notifies, so only the stop token ends this. The
        // wait releases the mutex meanwhile, which lets the test's thread keep calling waits().
        cv.wait(lock, stop, [] { return false; });
        return false;
    }
    int waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    test::FakeClock& clock_;
    std::mutex mutex_;
    int free_;
    int waits_ = 0;
};

TEST_F(Reporter, RenderCountPostsOnlyTheFirstIncompleteOutput) {
    const fs::path out = work / "out";
    for (int i = 0; i < 26; ++i)
        test::write_file(out / "YTF/DAY 03/EDITORIAL" / ("c" + std::to_string(i) + ".mov"), "x");
    for (int i = 0; i < 12; ++i) test::write_file(out / "YTF/DAY 03/REVIEW" / ("c" + std::to_string(i) + ".mp4"), "x");
    // The labels are lower case while the folders are upper case: the count looks in code, shoot
    // day and upper-case label, and reports the label as the order has it. EDITORIAL has all 26
    // files and is passed over; REVIEW has 12.
    const Json order = {{"project", "Ytf"},
                        {"project_code", "YTF"},
                        {"shoot_day", "DAY 03"},
                        {"outputs", {{{"label", "editorial"}}, {{"label", "review"}}}}};
    // The reporter waits before each count, so two free waits give exactly two counts, and the
    // third wait holds the thread.
    GateSleeper sleeper(clock, 2);
    ProgressReporter r(cfg, "DAY03", {.clock = &clock, .sleeper = &sleeper, .runner = no_resolve});
    r.watch_renders(order, out, 26);
    {
        // The wait releases the mutex that the hook needs to record a call; holding it throughout
        // would block the counting thread.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return hooked.size() >= 2; });
    }
    // Both counts seen; the third wait only ends by the stop.
    while (sleeper.waits() < 3) std::this_thread::yield();
    // The thread has ended once this returns, so hooked can be read below without the lock.
    r.stop_renders();
    ASSERT_EQ(hooked.size(), 2u);
    for (const Json& h : hooked)
        EXPECT_EQ(h, Json({{"phase", "render"}, {"output", "review"}, {"done", 12}, {"total", 26}}));
    EXPECT_EQ(posts().size(), 1u);  // the second, 5 s later, is throttled

    // All complete: nothing is sent.
    for (int i = 12; i < 26; ++i) test::write_file(out / "YTF/DAY 03/REVIEW" / ("c" + std::to_string(i) + ".mp4"), "x");
    hooked.clear();
    // Three free waits give three counts. The fourth wait starting shows that all three are over,
    // so an empty list means there was nothing to report, not that the test looked too early.
    GateSleeper again(clock, 3);
    ProgressReporter done(cfg, "DAY03", {.clock = &clock, .sleeper = &again, .runner = no_resolve});
    done.watch_renders(order, out, 26);
    while (again.waits() < 4) std::this_thread::yield();
    done.stop_renders();
    EXPECT_TRUE(hooked.empty());
}

TEST_F(Reporter, RenderCountWithoutACode) {
    const fs::path out = work / "out";
    test::write_file(out / "DAY 03/EDITORIAL/c0.mov", "x");
    GateSleeper sleeper(clock, 1);
    ProgressReporter r(cfg, "DAY03", {.clock = &clock, .sleeper = &sleeper, .runner = no_resolve});
    // With neither a project nor a code, the path starts at the shoot day. The first label has one
    // of three files and is reported; the second, which would climb out of the folder, produces no
    // call.
    r.watch_renders(Json{{"shoot_day", "DAY 03"}, {"outputs", {{{"label", "Editorial"}}, {{"label", "../x"}}}}}, out,
                    3);
    while (sleeper.waits() < 2) std::this_thread::yield();
    r.stop_renders();
    ASSERT_EQ(hooked.size(), 1u);
    EXPECT_EQ(hooked[0], Json({{"phase", "render"}, {"output", "Editorial"}, {"done", 1}, {"total", 3}}));
}

TEST_F(Reporter, StopEndsTheRealWaitAndJoins) {
    ProgressReporter r(cfg, "DAY03", options());  // the system sleeper: a real 5 s wait
    r.watch_renders(Json{{"project", "P"}, {"shoot_day", "D"}, {"outputs", {{{"label", "A"}}}}}, work / "out", 1);
    r.stop_renders();  // returns once the thread is joined, without waiting out the 5 s
    // No count took place: the thread waits before its first one, and the stop ended that wait.
    EXPECT_EQ(hook_calls(), 0u);
}

}  // namespace
}  // namespace qz::node::progress
