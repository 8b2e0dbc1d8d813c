// The agent's watches and upload queue driven in-process through handle(): ticket watches, an
// in-memory store behind the storage-client seam, and a sleeper that holds the upload loop
// between passes so every pass is stepped by the test.

#include "qz_core/core.hpp"

#include "base/error.hpp"
#include "qz_uploader/state.hpp"
#include "qz_uploader/watch.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/queue_harness.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace qz::agent {
using namespace qz::uploader;
namespace {

namespace fs = std::filesystem;
using base::Json;
using test::EventLog;
using test::MemoryStore;
using test::PassGate;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// The store keys expected below are this text joined straight to a path, such as
// projects/p1/ocf/DAY03/ and A001/A001C001.mov, so the trailing slash has to stay. The ticket
// carries the same constant, which keeps the uploads and the expectations in step.
constexpr const char* PREFIX = "projects/p1/ocf/DAY03/";

// Only the expiration varies between tests. The fixture's clock starts at the real present, so a
// date in 2099 gives a valid ticket and one in 2020 an expired one.
Json ticket_json(const std::string& expiration) {
    return Json{{"access_key_id", "AKIATEST"},
                {"secret_access_key", "secret-SECRET"},
                {"session_token", "session-SECRET"},
                {"expiration", expiration},
                {"bucket", "qz-ingest"},
                {"prefix", PREFIX},
                {"region", "us-east-1"}};
}

// Lets one put through at a time, on the test's word.
struct PutValve {
    // Guards the three fields below while an upload thread is in hold() and the test thread is in
    // wait_reached() or release().
    std::mutex mutex;
    // One condition variable serves both directions: the held put waits for open, the test waits
    // for reached. The two waiters have different predicates, so each signal goes to all of them
    // and a waiter whose own flag is still false sleeps on.
    std::condition_variable cv;
    // Tests set this before they send start, while no upload can be reading it.
    std::string holding;  // key text that is held
    // Stays true once set, so after a release every later put with a matching key passes without
    // stopping.
    bool open = false;
    bool reached = false;

    // Called from the store's before_put hook, on the thread that uploads. Blocking here freezes
    // the put before it is made, and with it the card it belongs to.
    void hold(const std::string& key) {
        std::unique_lock lock(mutex);
        // The match is on a part of the key, because the real key begins with the prefix:
        // "A001/A001C002.mov" catches projects/p1/ocf/DAY03/A001/A001C002.mov. The test for empty
        // comes first since an empty text is found in every string and would hold every put.
        if (holding.empty() || key.find(holding) == std::string::npos) return;
        reached = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    // Returns false when no matching put arrives within kQueueWait, so callers assert on it. A put
    // that got there before this call still counts, since reached is not reset.
    bool wait_reached() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, test::kQueueWait, [&] { return reached; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

class QueueTest : public ::testing::Test {
protected:
    // Each test begins with a valid ticket on disk and an agent that has no watches yet.
    QueueTest() {
        base::write_json_atomic(ticket_, ticket_json("2099-01-01T00:00:00Z"));
        // Installed before the agent exists, so no upload can run while the hook is being
        // assigned.
        store_->before_put = [this](const std::string& key) { valve_.hold(key); };
        make_agent();
    }
    ~QueueTest() override {
        // The valve opens before the agent goes. A test that failed early may leave a put blocked
        // in hold(), and the agent's loop could not finish its card while it is.
        valve_.release();
        agent_.reset();
    }

    // May be called again to replace the agent, as a test must do after changing stop_wait_, since
    // the options are filled in here. The new agent is built before the old one is destroyed, and
    // both use the same store, clock, gate and event log.
    void make_agent() {
        agent_ = std::make_unique<Core>(CoreOptions{
            .out = events_.writer(),
            .s3_client_factory = [this](const Credentials&) { return store_; },
            .clock = &clock_,
            .sleeper = &gate_,
            .stop_wait = stop_wait_,
        });
    }

    Json handle(Json command) { return agent_->handle(command); }
    //! The reply's fields when ok; a failure ends the test with its error.
    Json ok(Json command) {
        // A missing "ok" counts as false here and as true in error_of(), so a reply without the
        // field fails whichever helper reads it.
        const Json reply = handle(std::move(command));
        EXPECT_TRUE(reply.value("ok", false)) << base::dump_json(reply);
        return reply;
    }
    std::string error_of(Json command) {
        const Json reply = handle(std::move(command));
        EXPECT_FALSE(reply.value("ok", true)) << base::dump_json(reply);
        return reply.value("error", "");
    }
    // Sends a settle time of 60 with each start, which matters because settle is shared by the
    // whole agent: a second start made this way sets it back to 60. With no watch given the field
    // is left out, and the agent picks the id.
    Json start_cmd(const fs::path& offload, const std::string& watch = "") {
        Json cmd{{"cmd", "start"}, {"offload", offload.string()}, {"ticket", ticket_.string()}, {"settle", 60}};
        if (!watch.empty()) cmd["watch"] = watch;
        return cmd;
    }
    fs::path day(const std::string& name) {
        const auto path = tmp_ / name;
        fs::create_directories(path);
        return path;
    }
    // Gives each finished card as watch/card, such as A/A001, in the order the events came. from
    // is an earlier events_.size(), so that cards of previous passes can be left out.
    std::vector<std::string> card_done_order(std::size_t from = 0) const {
        std::vector<std::string> out;
        for (const auto& e : events_.named("card_done", from))
            out.push_back(e.value("watch", "") + "/" + e.value("card", ""));
        return out;
    }

    // Long enough for a loaded machine to end a sleeping loop; a stop returns as soon as it has.
    std::chrono::milliseconds stop_wait_ = 20s;
    test::TempDir tmp_;
    fs::path ticket_ = tmp_ / "ticket.json";
    // Starts at the real time because card files get their modification times from the file
    // system, and the settle rule compares the two. From then on it moves only when a test
    // advances it.
    test::FakeClock clock_{base::system_clock().now()};
    EventLog events_;
    PassGate gate_;
    PutValve valve_;
    // A single store answers for the credentials of every watch, so keys from different watches
    // end up side by side in it.
    std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
    // Declared last so that it is destroyed before the clock, gate, log and store that its options
    // point to.
    std::unique_ptr<Core> agent_;
};

// Watch wa runs on folder A throughout, and the rows try to start a second watch with one thing
// wrong each. The messages are compared whole because they are what the caller gets to see.
TEST_F(QueueTest, StartRefusesBadInputAndEntersNothing) {
    const auto a = day("A");
    const auto inner = day("A/sub");
    const auto other = day("other");
    base::write_file_atomic(tmp_ / "bad.json", "{not json");
    ok(start_cmd(a, "wa"));

    struct Row {
        const char* name;
        Json command;
        std::string error;
    };
    // Writes the extra fields over a valid start command, so {"settle", -1} replaces the 60 from
    // start_cmd, and empty braces change nothing. Each row therefore differs from an accepted
    // command just by what it names.
    auto with = [&](const fs::path& offload, Json extra) {
        Json cmd = start_cmd(offload, "wb");
        for (auto& [k, v] : extra.items()) cmd[k] = v;
        return cmd;
    };
    // Two levels are absent, so a start that created the folder would also leave not-mounted
    // behind, which is checked after the rows.
    const std::string missing = (tmp_ / "not-mounted" / "DAY03").string();
    // The numeric rows sit one step outside the range where they can: 4 and 5121 for 5 to 5120, 33
    // for 1 to 32. The limit 18446744073709551616 is one more than 64 unsigned bits hold and would
    // wrap to 0. Paths are compared after resolving, since A/sub/.. is recognised as A, but the
    // message repeats the spelling that was sent.
    const std::vector<Row> rows = {
        {"no offload", Json{{"cmd", "start"}, {"ticket", ticket_.string()}}, "missing offload"},
        {"active id", start_cmd(other, "wa"), "watch 'wa' is already running; send stop first"},
        {"no credentials",
         Json{{"cmd", "start"},
              {"offload", other.string()},
              {"server", "http://127.0.0.1:9"},
              {"token", "t"},
              {"project", "p1"}},
         "missing credentials: ticket, or server + token + project + day"},
        {"offload not a folder", with(missing, {}), fmt::format("offload is not an existing folder: '{}'", missing)},
        {"state_dir not a folder", with(other, {{"state_dir", missing}}),
         fmt::format("state_dir is not an existing folder: '{}'", missing)},
        {"same folder", with(a, {}), fmt::format("the folder '{}' is already watched by 'wa'", a.string())},
        {"same folder spelt otherwise", with(a / "sub" / "..", {}),
         fmt::format("the folder '{}' is already watched by 'wa'", (a / "sub" / "..").string())},
        {"inside a watched folder", with(inner, {}),
         fmt::format("the folder '{}' lies inside '{}', watched by 'wa'", inner.string(), a.string())},
        {"holding a watched folder", with(tmp_.path(), {}),
         fmt::format("the folder '{}' holds '{}', watched by 'wa'", tmp_.path().string(), a.string())},
        {"part size too small", with(other, {{"part_size_mib", 4}}), "part_size_mib must be between 5 and 5120, not 4"},
        {"part size too large", with(other, {{"part_size_mib", 5121}}),
         "part_size_mib must be between 5 and 5120, not 5121"},
        {"concurrency too high", with(other, {{"concurrency", 33}}), "concurrency must be between 1 and 32, not 33"},
        {"negative settle", with(other, {{"settle", -1}}),
         "settle must be a number of seconds from 0 to 86400, not -1"},
        {"zero interval", with(other, {{"interval", 0}}), "interval must be a number of seconds above 0, not 0"},
        {"negative interval", with(other, {{"interval", -0.5}}),
         "interval must be a number of seconds above 0, not -0.5"},
        {"bad limit", with(other, {{"limit", "fast"}}), "limit: invalid rate: 'fast' (examples: 20MB/s, 500kb/s, 0)"},
        {"a limit of 2^64", with(other, {{"limit", "18446744073709551616"}}),
         "limit: invalid rate: '18446744073709551616' (at most 1000GB/s)"},
        {"a limit past 64 bits in a unit", with(other, {{"limit", "99999999999999999999999MB"}}),
         "limit: invalid rate: '99999999999999999999999MB' (at most 1000GB/s)"},
        {"a settle time of 1e308", with(other, {{"settle", 1e308}}),
         "settle must be a number of seconds from 0 to 86400, not 1e+308"},
        {"bad schedule", with(other, {{"schedule", "8-19"}}),
         "schedule: invalid window: '8-19' (format HH:MM-HH:MM=20MB/s)"},
    };
    // The rows share one agent, so each refusal must leave the table as it was. If one start were
    // accepted, wb would be running and the answers to the following rows would change.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(error_of(row.command), row.error);
    }
    {
        SCOPED_TRACE("unreadable ticket");
        Json cmd = start_cmd(other, "wb");
        cmd["ticket"] = (tmp_ / "bad.json").string();
        // Only the file name is looked for, which leaves the wording of the parser's complaint
        // free.
        EXPECT_THAT(error_of(cmd), HasSubstr("bad.json"));
    }
    EXPECT_FALSE(fs::exists(tmp_ / "not-mounted")) << "nothing is made for a folder that is not there";
    EXPECT_FALSE(fs::exists(other / ".qz_uploader")) << "a refused start opens no state store";
    const Json status = ok({{"cmd", "status"}});
    ASSERT_EQ(status["watches"].size(), 1u);
    EXPECT_EQ(status["watches"][0]["id"], "wa");
    // Defaults of the general rule are no values to refuse.
    EXPECT_EQ(ok(with(other, {{"concurrency", 0}, {"part_size_mib", 0}, {"settle", 0}}))["watch"], "wb");
    // wb has to go first: while it runs, the next start would be refused both for its id and for
    // its folder.
    ok({{"cmd", "stop"}, {"watch", "wb"}});
    EXPECT_EQ(ok(with(other, {{"concurrency", -2}}))["watch"], "wb") << "fewer than one part at a time is one";
}

// Watches whose ids come from the table count, from the day and from the command, followed by the
// events that each accepted start sends.
TEST_F(QueueTest, WatchIdsAndTheStartEvents) {
    const auto a = day("A");
    test::make_small_card(a, "A001");
    test::write_aged(a / "SOUND" / "T001.wav", "riff");
    const auto b = day("B");

    EXPECT_EQ(ok({{"cmd", "start"}, {"offload", a.string()}, {"ticket", ticket_.string()}})["watch"], "w1");
    EXPECT_EQ(ok({{"cmd", "start"}, {"offload", b.string()}, {"ticket", ticket_.string()}})["watch"], "w2");
    ok({{"cmd", "stop"}, {"watch", "w1"}});
    // With w1 gone the table holds one watch, so the generated id is 1 + 1, or w2, which is still
    // running. The start is refused rather than given the next free number.
    EXPECT_EQ(error_of({{"cmd", "start"}, {"offload", day("C").string()}, {"ticket", ticket_.string()}}),
              "watch 'w2' is already running; send stop first")
        << "ids count the table, not the ids in use";
    // Without a watch field the day becomes the id; the start after this one shows that an
    // explicit watch wins over the day.
    EXPECT_EQ(
        ok({{"cmd", "start"}, {"offload", day("D").string()}, {"ticket", ticket_.string()}, {"day", "DAY04"}})["watch"],
        "DAY04");
    EXPECT_EQ(ok({{"cmd", "start"},
                  {"offload", day("E").string()},
                  {"ticket", ticket_.string()},
                  {"day", "DAY05"},
                  {"watch", "mine"}})["watch"],
              "mine");

    const auto watching = events_.named("watching");
    // Five starts were accepted or tried after w1, w2 and the refusal are counted in; the refused
    // one sends no event, which leaves w1, w2, DAY04 and mine.
    ASSERT_EQ(watching.size(), 4u);
    // Comparing the whole dump makes an extra or missing field fail as well as a wrong value. A
    // watch without a day still carries the field, as null.
    EXPECT_EQ(base::dump_json(watching[0]),
              base::dump_json(Json{{"event", "watching"}, {"watch", "w1"}, {"day", nullptr}, {"offload", a.string()}}));
    EXPECT_EQ(watching[2]["day"], "DAY04");
    const auto scanned = events_.named("scanned");
    ASSERT_EQ(scanned.size(), 4u);
    // The 24 bytes are the two files of the small card and the 4 are "riff". The summary is copied
    // from the event itself, so this comparison ignores its text, and the next line looks into it.
    EXPECT_EQ(base::dump_json(scanned[0]), base::dump_json(Json{{"event", "scanned"},
                                                                {"watch", "w1"},
                                                                {"day", nullptr},
                                                                {"cards", 1},
                                                                {"cards_bytes", 24},
                                                                {"materials", 1},
                                                                {"materials_bytes", 4},
                                                                {"has_sound", true},
                                                                {"summary", scanned[0]["summary"]}}));
    EXPECT_THAT(scanned[0]["summary"][0].get<std::string>(), HasSubstr("Cards"));
    EXPECT_EQ(scanned[1]["cards"], 0);
    std::vector<std::string> silent;
    for (const auto& e : events_.named("log"))
        if (e.value("message", "") == "No sound found in the day folder: the executive dailies would be silent")
            silent.push_back(e.value("watch", ""));
    EXPECT_THAT(silent, ElementsAre("w2", "DAY04", "mine")) << "only the days without sound say so";
    EXPECT_EQ(events_.named("stopped").size(), 1u);
    EXPECT_EQ(events_.named("stopped")[0]["watch"], "w1");
}

// Both watches get their files while the loop is asleep, so a single pass sees all of the work and
// its order can be checked from one stretch of events.
TEST_F(QueueTest, CardsOfAllWatchesInOneQueueThenMaterialsWatchByWatch) {
    const auto a = day("A");
    const auto b = day("B");
    ok(start_cmd(a, "A"));
    ASSERT_TRUE(gate_.wait_sleeping(1));  // the first pass found nothing
    // Waiting for the first sleep before this start keeps B out of the first pass. Otherwise it
    // would be a race whether that pass had seen B.
    ok(start_cmd(b, "B"));
    // A002 is made before A001 on purpose: the expected order is by name within a watch, not by
    // creation.
    for (const auto* card : {"A002", "A001"}) test::make_small_card(a, card);
    for (const auto* card : {"B001", "B002"}) test::make_small_card(b, card);
    test::write_aged(a / "SOUND" / "T001.wav", "riff-a");
    test::write_aged(b / "LUT" / "show.cube", "lut-b");
    const auto mark = events_.size();
    ASSERT_TRUE(gate_.next_pass());

    EXPECT_THAT(card_done_order(mark), ElementsAre("A/A001", "A/A002", "B/B001", "B/B002"));
    // Each card gives three card events and then card_done. The materials follow when the cards of
    // both watches are through, with two events per watch: uploading, then done.
    EXPECT_THAT(events_.names(mark),
                ElementsAre("card", "card", "card", "card_done", "card", "card", "card", "card_done", "card", "card",
                            "card", "card_done", "card", "card", "card", "card_done", "materials", "materials",
                            "materials", "materials"));
    const auto materials = events_.named("materials", mark);
    ASSERT_EQ(materials.size(), 4u);
    EXPECT_EQ(base::dump_json(materials[0]),
              base::dump_json(Json{
                  {"event", "materials"}, {"watch", "A"}, {"day", nullptr}, {"files", 1}, {"status", "uploading"}}));
    // The 6 bytes are the length of "riff-a". The done form adds the counts and the failed list to
    // the fields of the uploading form.
    EXPECT_EQ(base::dump_json(materials[1]), base::dump_json(Json{{"event", "materials"},
                                                                  {"watch", "A"},
                                                                  {"day", nullptr},
                                                                  {"files", 1},
                                                                  {"status", "done"},
                                                                  {"uploaded", 1},
                                                                  {"skipped", 0},
                                                                  {"failed", Json::array()},
                                                                  {"bytes", 6}}));
    EXPECT_EQ(materials[2]["watch"], "B");
    EXPECT_EQ(materials[3]["status"], "done");

    const auto cards = events_.named("card", mark);
    EXPECT_EQ(base::dump_json(cards[0]), base::dump_json(Json{{"event", "card"},
                                                              {"watch", "A"},
                                                              {"card", "A001"},
                                                              {"status", "verifying"},
                                                              {"files", 2},
                                                              {"bytes", 24}}));
    const auto done = events_.named("card_done", mark)[0];
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(done["day"], nullptr);
    // The card's two files, the same number that its verifying event gave.
    EXPECT_EQ(done["summary"]["files_in_mhl"], 2);
    EXPECT_EQ(done["report_path"], (a / ".qz_uploader" / "reports" / "A001.json").string());
    EXPECT_TRUE(fs::exists(done["report_path"].get<std::string>()));
    for (const auto& e : events_.named("file", mark)) {
        EXPECT_TRUE(e.contains("watch")) << base::dump_json(e);
        EXPECT_NE(e.value("card", ""), "_materiales") << "the materials have their own events";
    }

    const auto keys = store_->keys();
    EXPECT_THAT(keys, Contains(std::string(PREFIX) + "A001/A001C001.mov"));
    EXPECT_THAT(keys, Contains(std::string(PREFIX) + "_reports/A001.json"));
    EXPECT_THAT(keys, Contains(std::string(PREFIX) + "_materiales/SOUND/T001.wav"));
    EXPECT_THAT(keys, Contains(std::string(PREFIX) + "_reports/_materiales.json"));

    // Nothing new: one `idle`, then silence while nothing changes.
    const auto quiet = events_.size();
    ASSERT_TRUE(gate_.next_pass());
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_THAT(events_.names(quiet), ElementsAre("idle"));
}

TEST_F(QueueTest, OneIdlePerStretchWithoutWork) {
    const auto a = day("A");
    ok(start_cmd(a, "A"));
    ASSERT_TRUE(gate_.wait_sleeping(1));
    ASSERT_TRUE(gate_.next_pass());
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_EQ(events_.named("idle").size(), 1u) << "three empty passes";
    // Work in the fourth pass closes the stretch: that pass sends card_done and no idle, and the
    // next empty one may speak again.
    test::make_small_card(a, "A001");
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_EQ(events_.named("card_done").size(), 1u);
    EXPECT_EQ(events_.named("idle").size(), 1u);
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_EQ(events_.named("idle").size(), 2u) << "the fifth pass starts a new stretch";
}

TEST_F(QueueTest, CardsWaitForTheirManifestToSettle) {
    const auto a = day("A");
    test::make_small_card(a, "A001", 2, std::chrono::seconds(30));
    ok(start_cmd(a, "A"));  // settle 60 s
    ASSERT_TRUE(gate_.wait_sleeping(1));
    EXPECT_THAT(events_.named("card_done"), IsEmpty()) << "written 30 s ago";
    // 30 s of age plus 31 s makes 61 s, just past the settle time of 60. The files are untouched;
    // only the clock has moved.
    clock_.advance(31s);
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_THAT(card_done_order(), ElementsAre("A/A001"));
}

// The values belong to the queue and not to a watch, so each start that sends one changes it for
// all of them.
TEST_F(QueueTest, IntervalAndSettleAreAgentWideAndKeepTheLastValues) {
    Json first = start_cmd(day("A"), "A");
    first["interval"] = 15;
    ok(first);
    ASSERT_TRUE(gate_.wait_sleeping(1));
    Json second = start_cmd(day("B"), "B");
    second["interval"] = 60;
    second["settle"] = 5;
    ok(second);
    EXPECT_EQ(agent_->queue().settle_seconds(), 5.0);
    ok(start_cmd(day("C"), "C"));
    // The loop asked for its first sleep when only A had been started, hence 15 s at the front of
    // the list. The sleep after this pass is the first to use the 60 s that B sent.
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_EQ(gate_.asked().front(), 15s);
    EXPECT_EQ(gate_.asked().back(), 60s) << "both watches are polled every 60 s";
    EXPECT_EQ(agent_->queue().interval_seconds(), 60.0);
    EXPECT_EQ(agent_->queue().settle_seconds(), 60.0) << "C sent settle 60 again";
    // D leaves settle out and sends interval as null. Both ways of giving no value keep what the
    // queue already has.
    Json unchanged = start_cmd(day("D"), "D");
    unchanged.erase("settle");
    unchanged["interval"] = nullptr;
    ok(unchanged);
    EXPECT_EQ(agent_->queue().interval_seconds(), 60.0);
    EXPECT_EQ(agent_->queue().settle_seconds(), 60.0);
    // Next to nothing would check the folders without pause: raised to the least wait.
    Json tiny = start_cmd(day("E"), "E");
    tiny["interval"] = 1e-300;
    ok(tiny);
    EXPECT_EQ(agent_->queue().interval_seconds(), watch::MIN_INTERVAL_SECONDS);
}

// A stop that names a watch removes that one and the loop goes on for the others; a stop without
// the field ends everything.
TEST_F(QueueTest, StopOneWatchOrAll) {
    const auto a = day("A");
    const auto b = day("B");
    ok(start_cmd(a, "A"));
    ok(start_cmd(b, "B"));
    ASSERT_TRUE(gate_.wait_sleeping(1));

    auto mark = events_.size();
    ok({{"cmd", "stop"}, {"watch", "nobody"}});
    // An empty watch is an id that matches nothing, which is different from leaving the field out.
    // Treating the two alike would make this line stop both watches.
    ok({{"cmd", "stop"}, {"watch", ""}});
    EXPECT_EQ(events_.size(), mark) << "an id that is not in the table does nothing";

    ok({{"cmd", "stop"}, {"watch", "A"}});
    EXPECT_THAT(events_.names(mark), ElementsAre("stopped"));
    EXPECT_EQ(events_.named("stopped", mark)[0]["watch"], "A");
    EXPECT_TRUE(ok({{"cmd", "status"}})["running"]);

    mark = events_.size();
    ok({{"cmd", "stop"}});
    EXPECT_THAT(events_.names(mark), ElementsAre("stopped")) << "no per-watch events, the loop's own end";
    // The two kinds of stopped event are told apart by the watch field: present for one watch,
    // absent when the loop itself has ended.
    EXPECT_FALSE(events_.named("stopped", mark)[0].contains("watch"));
    const Json status = ok({{"cmd", "status"}});
    EXPECT_EQ(base::dump_json(status), base::dump_json(Json{{"event", "reply"},
                                                            {"id", nullptr},
                                                            {"ok", true},
                                                            {"running", false},
                                                            {"offload", nullptr},
                                                            {"watches", Json::array()},
                                                            {"cards", Json::array()}}));
    // The loop ends and a start makes a new one.
    ok(start_cmd(a, "A"));
    // The gate counts sleeps across loops. The first loop slept once, so the second sleep belongs
    // to the new loop and shows that it has run a pass.
    ASSERT_TRUE(gate_.wait_sleeping(2));
    EXPECT_TRUE(ok({{"cmd", "status"}})["running"]);
}

TEST_F(QueueTest, LastWatchStoppedEndsTheLoopAfterItsWait) {
    ok(start_cmd(day("A"), "A"));
    ASSERT_TRUE(gate_.wait_sleeping(1));
    const auto mark = events_.size();
    ok({{"cmd", "stop"}, {"watch", "A"}});
    // Removing the last watch does not wake the loop. It is still held in its sleep, so the
    // watch's own event is the only one so far.
    EXPECT_THAT(events_.names(mark), ElementsAre("stopped"));
    // Lets the sleep finish. The loop then finds an empty table and ends, instead of scanning
    // again and asking the gate for another sleep.
    gate_.release();
    ASSERT_TRUE(
        events_.wait([](const Json& e) { return e.value("event", "") == "stopped" && !e.contains("watch"); }, mark));
    EXPECT_EQ(gate_.asked().size(), 1u) << "no pass after the wait";
    EXPECT_FALSE(ok({{"cmd", "status"}})["running"]);
}

TEST_F(QueueTest, StopOfAWatchDuringItsCard) {
    const auto a = day("A");
    test::make_small_card(a, "A001");
    test::make_small_card(a, "A002");
    // Holds the second clip of A001, so the stop arrives while that card is under way and A002 is
    // still waiting behind it.
    valve_.holding = "A001/A001C002.mov";
    ok(start_cmd(a, "A"));
    ASSERT_TRUE(valve_.wait_reached());
    const auto mark = events_.size();
    ok({{"cmd", "stop"}, {"watch", "A"}});
    EXPECT_THAT(events_.names(mark), ElementsAre("stopped")) << "at once, while the card is under way";
    valve_.release();
    // The loop's end is found by the absence of watch. A search for any stopped event would match
    // the one already sent for A and return too early.
    ASSERT_TRUE(
        events_.wait([](const Json& e) { return e.value("event", "") == "stopped" && !e.contains("watch"); }, mark));
    EXPECT_THAT(card_done_order(), ElementsAre("A/A001")) << "the card in progress ends; A002 is skipped";
    const auto names = events_.names(mark);
    EXPECT_EQ(names.back(), "stopped");
    EXPECT_THAT(names, Not(Contains("idle")));
}

TEST_F(QueueTest, StopAllWaitsBoundedAndAStartThenKeepsTheSameLoop) {
    // The options are filled in by make_agent(), so the agent is built anew for the shorter wait
    // to apply. The fixture's 20 s would outlast this test's purpose, since the card is held until
    // after the stop has returned.
    stop_wait_ = 100ms;
    make_agent();
    const auto a = day("A");
    const auto b = day("B");
    test::make_small_card(a, "A001");
    test::make_small_card(b, "B001");
    valve_.holding = "A001/A001C001.mov";
    ok(start_cmd(a, "A"));
    ASSERT_TRUE(valve_.wait_reached());

    const auto mark = events_.size();
    ok({{"cmd", "stop"}});  // waits 100 ms here, the card goes on
    // The stop gave up waiting after 100 ms with the loop still inside the held put, so there is
    // no end of the loop to report yet.
    EXPECT_THAT(events_.names(mark), IsEmpty());
    // This start comes while the old loop is still busy. It cancels the pending end, and the same
    // loop goes on with B in its table.
    ok(start_cmd(b, "B"));
    EXPECT_TRUE(ok({{"cmd", "status"}})["running"]) << "the loop that finishes A001 serves B";
    valve_.release();
    ASSERT_TRUE(gate_.wait_sleeping(1));
    EXPECT_THAT(card_done_order(), ElementsAre("A/A001")) << "B was listed after this pass began";
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_THAT(card_done_order(), ElementsAre("A/A001", "B/B001"));
    EXPECT_THAT(events_.names(mark), Not(Contains("stopped"))) << "the loop never ended";
    // By now A001 and B001 are both done, so this third pass is empty and ends with idle.
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_EQ(events_.names(mark).back(), "idle");
}

TEST_F(QueueTest, StartWhileTheLoopHasDecidedToEnd) {
    // The loop's end is decided under the table lock; a start just after it gets a new loop.
    ok(start_cmd(day("A"), "A"));
    ASSERT_TRUE(gate_.wait_sleeping(1));
    ok({{"cmd", "stop"}, {"watch", "A"}});
    // The race can go either way: the old loop may find the new watch in time, or end and be
    // replaced. The assertions hold for both, and the rounds give each outcome a chance to occur.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Read before the release. Taken later, the count might already include the sleep that the
        // assertion below waits for.
        const auto sleeps = gate_.asked().size();
        gate_.release();  // the loop ends, racing the start below
        const std::string id = fmt::format("R{}", round);
        ok(start_cmd(day(id), id));
        EXPECT_TRUE(ok({{"cmd", "status"}})["running"]);
        ASSERT_TRUE(gate_.wait_sleeping(sleeps + 1)) << "a loop runs a pass for the new watch";
        // Leaves the loop asleep with an empty table, which is the state the next round starts
        // from.
        ok({{"cmd", "stop"}, {"watch", id}});
    }
}

// One folder gives all three kinds of entry: a card that goes up whole, a card with a damaged
// clip, and a loose file that counts as material.
TEST_F(QueueTest, StatusListsTheCardsOfEveryWatch) {
    const auto a = day("A");
    test::make_small_card(a, "A001");
    test::make_card(a, "A002", {{"bad.mov", "good bytes"}});
    // "good bytes" and "changed!!!" are both 10 bytes long, so comparing sizes finds nothing, and
    // the mismatch has to come from the digest in the manifest.
    test::write_aged(a / "A002" / "bad.mov", "changed!!!");  // same size, other digest
    test::write_aged(a / "notes.txt", "hello");
    ok(start_cmd(a, "A"));
    ASSERT_TRUE(gate_.wait_sleeping(1));

    const Json status = ok({{"cmd", "status"}});
    EXPECT_TRUE(status["running"]);
    EXPECT_EQ(status["offload"], a.string());
    ASSERT_EQ(status["watches"].size(), 1u);
    const Json& w = status["watches"][0];
    EXPECT_EQ(w["id"], "A");
    EXPECT_EQ(w["day"], nullptr);
    ASSERT_EQ(w["cards"].size(), 2u);
    EXPECT_EQ(base::dump_json(w["cards"][0]), base::dump_json(Json{{"watch", "A"},
                                                                   {"day", nullptr},
                                                                   {"card", "A001"},
                                                                   {"status", "done"},
                                                                   {"files", 2},
                                                                   {"done", 2},
                                                                   {"bytes", 24},
                                                                   {"problems", Json::array()},
                                                                   {"report_unsent", false}}));
    EXPECT_EQ(w["cards"][1]["status"], "incomplete");
    ASSERT_EQ(w["cards"][1]["problems"].size(), 1u);
    EXPECT_EQ(w["cards"][1]["problems"][0]["path"], "bad.mov");
    EXPECT_EQ(w["cards"][1]["problems"][0]["status"], "mismatch");
    EXPECT_EQ(w["materials"]["status"], "done");
    EXPECT_EQ(w["materials"]["files"], 1);
    EXPECT_EQ(w["materials"]["done"], 1);
    EXPECT_EQ(w["materials"]["bytes"], 5);
    // The list at the top joins the cards of the watches. With one watch it equals that watch's
    // own list.
    EXPECT_EQ(status["cards"], w["cards"]);
    EXPECT_EQ(w["unsent_reports"], Json::array());
}

TEST_F(QueueTest, AnIncompleteCardIsTakenUpOnEveryPass) {
    const auto a = day("A");
    test::make_card(a, "A001", {{"clip.mov", "right"}});
    // "wrong" has the same five bytes of length as "right", so here too it is the digest that
    // fails.
    test::write_aged(a / "A001" / "clip.mov", "wrong");
    ok(start_cmd(a, "A"));
    ASSERT_TRUE(gate_.wait_sleeping(1));
    ASSERT_TRUE(gate_.next_pass());
    const auto done = events_.named("card_done");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0]["ok"], false);
    // A card that failed is work again on each pass, so neither of the two passes counts as empty.
    EXPECT_THAT(events_.named("idle"), IsEmpty());
    test::write_aged(a / "A001" / "clip.mov", "right");
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_EQ(events_.named("card_done").back()["ok"], true);
    ASSERT_TRUE(gate_.next_pass());
    // Two failed passes and one good one make three. The fourth pass adds nothing, which shows
    // that the card is dropped from the queue once it is done.
    EXPECT_EQ(events_.named("card_done").size(), 3u);
}

TEST_F(QueueTest, AReportNotStoredIsKeptShownAndSentOnALaterPass) {
    const auto a = day("A");
    test::make_small_card(a, "A001");
    // Matches the report's key and none of the clips, so the card itself completes and just its
    // report is refused.
    store_->fail_put_containing = "_reports/A001.json";
    ok(start_cmd(a, "A"));
    ASSERT_TRUE(gate_.wait_sleeping(1));
    EXPECT_THAT(events_.logs(), Contains(HasSubstr("Could not upload the report to S3: ")));
    EXPECT_EQ(events_.named("card_done").size(), 1u);

    Json status = ok({{"cmd", "status"}});
    ASSERT_EQ(status["watches"][0]["unsent_reports"].size(), 1u);
    EXPECT_EQ(status["watches"][0]["unsent_reports"][0]["card"], "A001");
    EXPECT_EQ(status["watches"][0]["unsent_reports"][0]["store"], true);
    // The card's status and its report are tracked apart: the card is done while report_unsent is
    // true. That is what lets a later pass send the report without the clips.
    EXPECT_EQ(status["cards"][0]["report_unsent"], true);
    EXPECT_EQ(status["cards"][0]["status"], "done");

    // A second refusal must not lose the pending report. The pass after it, with the store
    // accepting again, still has it to send.
    ASSERT_TRUE(gate_.next_pass());  // still refused
    EXPECT_FALSE(store_->has(std::string(PREFIX) + "_reports/A001.json"));
    store_->fail_put_containing = "";
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_TRUE(store_->has(std::string(PREFIX) + "_reports/A001.json"));
    EXPECT_THAT(events_.logs(), Contains("Report A001 sent"));
    status = ok({{"cmd", "status"}});
    EXPECT_EQ(status["watches"][0]["unsent_reports"], Json::array());
    EXPECT_EQ(status["cards"][0]["report_unsent"], false);
    EXPECT_EQ(events_.named("card_done").size(), 1u) << "the card itself is not uploaded again";
}

TEST_F(QueueTest, AReportThatCannotBeWrittenIsStoredAndWrittenOnALaterPass) {
    const auto a = day("A");
    test::make_small_card(a, "A001");
    // A file where the reports folder goes.
    test::write_file(a / ".qz_uploader" / "reports", "in the way");
    ok(start_cmd(a, "A"));
    ASSERT_TRUE(gate_.wait_sleeping(1));
    // A report that cannot be written is logged and not sent as an error, since the upload of the
    // card did not fail.
    EXPECT_THAT(events_.named("error"), IsEmpty());
    EXPECT_THAT(card_done_order(), ElementsAre("A/A001"));
    // Opens the state kept in the watched folder a second time, so this checks what was saved on
    // disk and not what the agent remembers.
    EXPECT_EQ(state::State(a).card_status("A001"), state::CardStatus::done) << "the card itself went up whole";
    std::vector<std::string> logged;
    for (const auto& e : events_.named("log")) logged.push_back(e.value("message", ""));
    EXPECT_THAT(logged, Contains(HasSubstr("Could not write the report of A001 to disk: cannot create")));
    EXPECT_THAT(store_->keys(), Contains(std::string(PREFIX) + "_reports/A001.json")) << "stored all the same";

    // With the path free again, one pass writes the report that was held back.
    fs::remove(a / ".qz_uploader" / "reports");
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_TRUE(fs::exists(a / ".qz_uploader" / "reports" / "A001.json"));
    EXPECT_THAT(card_done_order(), ElementsAre("A/A001")) << "the card is not sent again";
}

// The clash is found while A is scanned. It is reported for A on each pass, and B's card still
// goes up in between.
TEST_F(QueueTest, TwoCardsOfOneNameAreAnErrorForTheirWatchOnly) {
    const auto a = day("A");
    const auto b = day("B");
    test::make_small_card(a / "disk1", "A001");
    test::make_small_card(a / "disk2", "A001");  // two roots for one card name
    test::make_small_card(b, "B001");
    ok(start_cmd(a, "A"));
    ok(start_cmd(b, "B"));
    ASSERT_TRUE(gate_.wait_sleeping(1));
    ASSERT_TRUE(gate_.next_pass());
    const auto errors = events_.named("error");
    ASSERT_EQ(errors.size(), 2u) << "once per pass";
    EXPECT_EQ(errors[0]["watch"], "A");
    EXPECT_EQ(errors[0]["card"], "A001");
    EXPECT_THAT(errors[0].value("message", ""), ::testing::StartsWith("two cards are named A001: "));
    EXPECT_THAT(card_done_order(), Contains("B/B001"));
}

// What the watch rules pass over reaches App: a manifest that cannot be read names its card
// (once per change of the manifest), a watched folder that is gone names its watch every pass.
TEST_F(QueueTest, AnUnreadableManifestAndAVanishedFolderAreReported) {
    const auto a = day("A");
    const auto b = day("B");
    test::make_small_card(a, "A001");
    test::write_file(a / "A002" / "A002C001.mov", "clip");
    // The manifest breaks off in the middle of a tag, as a copy that was cut short would.
    test::write_file(a / "A002" / "A002.mhl", "<hashlist><hash><file>A002C001.mov</file><si");
    // Made old enough to count as settled. A fresh manifest would only be waited for, and would
    // not be read yet.
    test::age_file(a / "A002" / "A002.mhl");
    test::make_small_card(b, "B001");
    ok(start_cmd(a, "A"));
    ok(start_cmd(b, "B"));
    ASSERT_TRUE(gate_.wait_sleeping(1));
    ASSERT_TRUE(gate_.next_pass());
    auto errors = events_.named("error");
    ASSERT_EQ(errors.size(), 1u) << "once per change of the manifest";
    EXPECT_EQ(errors[0]["watch"], "A");
    EXPECT_EQ(errors[0]["card"], "A002");
    EXPECT_THAT(errors[0].value("message", ""), HasSubstr("Cannot read the manifest of " + (a / "A002").string()));
    EXPECT_THAT(card_done_order(), ElementsAre("A/A001", "B/B001"));

    // Done while the loop sleeps, after B001 has been uploaded, so no upload is cut off and the
    // errors come from the scan alone.
    fs::remove_all(b);  // the disk of B is pulled
    ASSERT_TRUE(gate_.next_pass());
    ASSERT_TRUE(gate_.next_pass());
    errors = events_.named("error");
    ASSERT_EQ(errors.size(), 3u) << "the manifest once, the folder on every pass";
    // Error 0 is the manifest of A002; 1 and 2 are the two passes made since the folder went away.
    for (int i : {1, 2}) {
        EXPECT_EQ(errors[i]["watch"], "B");
        EXPECT_THAT(errors[i].value("message", ""), ::testing::StartsWith("could not read the folder: "));
    }
}

// An expired ticket does not refuse the start. The watch is accepted, each card fails when its
// turn comes, and the card is tried again on the next pass.
TEST_F(QueueTest, AnExpiredTicketFailsEveryCardAndRetriesIt) {
    // Rewritten before the start, in the file that start_cmd names.
    base::write_json_atomic(ticket_, ticket_json("2020-01-02T03:04:00Z"));
    const auto a = day("A");
    test::make_small_card(a, "A001");
    ok(start_cmd(a, "A"));
    ASSERT_TRUE(gate_.wait_sleeping(1));
    ASSERT_TRUE(gate_.next_pass());
    const auto errors = events_.named("error");
    ASSERT_EQ(errors.size(), 2u) << "once per pass";
    // The message names the ticket by its file name without the folder, and gives the expiry to
    // the minute: 03:04:00Z reads as 03:04 UTC.
    EXPECT_EQ(base::dump_json(errors[0]),
              base::dump_json(
                  Json{{"event", "error"},
                       {"message", "The ticket ticket.json expired on 2020-01-02 03:04 UTC. Ask Varnex for a new one."},
                       {"watch", "A"},
                       {"card", "A001"}}));
    EXPECT_THAT(events_.logs(), Contains(::testing::StartsWith("Could not tell Varnex the card started: The ticket")));
}

// Each way of not having a session gives the same message: a ticket watch, a choice between two
// watches with no name given, and no watch at all.
TEST_F(QueueTest, CloseDayNeedsAVarnexSession) {
    ok(start_cmd(day("A"), "A"));
    const std::string text = "closing the day requires a watch with a Varnex session (server, token, project, day)";
    EXPECT_EQ(error_of({{"cmd", "close_day"}}), text) << "the only watch is a ticket watch";
    EXPECT_EQ(error_of({{"cmd", "close_day"},
                        {"watch", "A"},
                        {"server", "http://127.0.0.1:9"},
                        {"token", "t"},
                        {"project", "p1"},
                        {"day", "DAY03"}}),
              text)
        << "server fields do not stand in for the watch's ticket";
    ok(start_cmd(day("B"), "B"));
    EXPECT_EQ(error_of({{"cmd", "close_day"}}), text) << "two watches and no watch named";
    ok({{"cmd", "stop"}});
    EXPECT_EQ(error_of({{"cmd", "close_day"}}), text);
    EXPECT_EQ(error_of({{"cmd", "set_token"}}), "missing token");
    EXPECT_EQ(error_of({{"cmd", "set_token"}, {"token", ""}}), "missing token");
}

// Folder A is sent twice, the second time with spaces around it, and one folder does not exist.
// The spaces are trimmed, the repeat is dropped, and the missing folder stays in root but adds no
// cards.
TEST_F(QueueTest, ScanMergesTheFolders) {
    const auto a = day("A");
    const auto b = day("B");
    test::make_small_card(a, "A001");
    test::make_small_card(b, "A001");  // the first disk wins the name
    test::make_small_card(b, "B001");
    test::write_aged(b / "SOUND" / "T1.wav", "riff");
    const Json reply = ok({{"cmd", "scan"},
                           {"offload", a.string()},
                           {"offloads", {b.string(), " " + a.string() + " ", (tmp_ / "missing").string()}}});
    EXPECT_EQ(reply["root"], fmt::format("{} + {} + {}", a.string(), b.string(), (tmp_ / "missing").string()));
    ASSERT_EQ(reply["cards"].size(), 2u);
    EXPECT_EQ(reply["cards"][0]["name"], "A001");
    EXPECT_EQ(reply["cards"][1]["name"], "B001");
    EXPECT_EQ(reply["materials"], Json::array({"SOUND/T1.wav"}));
    EXPECT_EQ(reply["has_sound"], true);
    EXPECT_TRUE(reply["summary"].is_array());
    std::vector<std::string> keys;
    // Collects the fields in the order the reply holds them, and that order is part of what is
    // checked.
    for (const auto& [k, v] : reply.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("event", "id", "ok", "root", "cards", "cards_bytes", "total_bytes", "groups",
                                  "materials", "materials_bytes", "summary", "has_sound"));
    EXPECT_EQ(error_of({{"cmd", "scan"}}), "scan needs 'offload'");
}

TEST_F(QueueTest, QuitStopsTheWatchesAndTheLoop) {
    ok(start_cmd(day("A"), "A"));
    ASSERT_TRUE(gate_.wait_sleeping(1));
    const auto mark = events_.size();
    ok({{"cmd", "quit"}});
    // As with a stop of everything, the watches send no events of their own. The event is already
    // in the log when handle() returns, so whoever gets the reply can rely on the loop having
    // ended.
    EXPECT_THAT(events_.names(mark), ElementsAre("stopped")) << "the loop's end, before the reply";
    EXPECT_FALSE(agent_->queue().running());
    EXPECT_TRUE(agent_->queue().watches().empty());
}

// ---- the meter ----

TEST(Meter, HalfSecondSpacingTheTotalAlwaysSaid) {
    EventLog events;
    Agent agent({.out = events.writer()});
    test::FakeClock clock;
    Meter meter(agent, "A", "A001", 50, clock);
    // Every byte counts twice, once when hashed and once when sent, so a manifest of 50 bytes has
    // a total of 100.
    EXPECT_EQ(meter.total(), 100u);
    meter.add(10);  // the first call always speaks
    clock.advance(200ms);
    meter.add(10);
    clock.advance(299ms);
    meter.add(10);
    clock.advance(1ms);  // 0.5 s since the last event
    meter.add(10);
    meter.add(60);  // reaches the total
    meter.add(5);   // past it (a manifest that understates): the spacing holds again
    clock.advance(500ms);
    meter.add(5);
    const auto progress = events.named("progress");
    std::vector<std::uint64_t> done;
    for (const auto& e : progress) done.push_back(e["done"].get<std::uint64_t>());
    EXPECT_THAT(done, ElementsAre(10u, 40u, 100u, 110u));
    // Half a second of counts is no rate to show, nor a time left to work out from it.
    EXPECT_EQ(
        base::dump_json(progress[1]),
        base::dump_json(Json{
            {"event", "progress"}, {"watch", "A"}, {"card", "A001"}, {"done", 40}, {"total", 100}, {"rate", 0.0}}));
    EXPECT_EQ(progress[0]["rate"], 0.0);
}

// Hashing and sending run at different speeds, so a rate taken over both would mislead. sending()
// marks the change, and the rate starts afresh from there.
TEST(Meter, TheRateIsTheUploadsOnceItBegins) {
    // 1000 bytes hashed in four seconds, then sent at 100 bytes a second: the rate shown while
    // sending is 100, not the 2000/14 s of everything counted, and none before the upload has
    // run three seconds; App's time left is then the bytes left over it.
    EventLog events;
    Agent agent({.out = events.writer()});
    test::FakeClock clock;
    Meter meter(agent, "A", "A001", 1000, clock);
    for (int i = 0; i < 4; ++i) {
        clock.advance(1s);
        meter.add(250);
    }
    meter.sending();
    for (int i = 0; i < 10; ++i) {
        clock.advance(1s);
        meter.add(100);
    }
    const auto progress = events.named("progress");
    // The calls are a full second apart, more than the half second of spacing, so each of the 4 +
    // 10 calls gives an event.
    ASSERT_EQ(progress.size(), 14u);
    EXPECT_DOUBLE_EQ(progress[1]["rate"].get<double>(), 0.0) << "two seconds of hashing";
    EXPECT_DOUBLE_EQ(progress[3]["rate"].get<double>(), 250.0) << "hashing, its first second left out";
    // Index 3 is the last hashing event, so 3 + i is second i of the upload: seconds 1 and 2 show
    // 0, and from second 3 on the rate is 100.
    for (std::size_t i = 1; i <= 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(progress[3 + i]["rate"].get<double>(), i < 3 ? 0.0 : 100.0);
        EXPECT_EQ(progress[3 + i]["done"], 1000 + 100 * i);
    }
}

// The count runs 600, then 1000 once the rest is hashed, 1500 with what was stored, and 2000 after
// five sends. already() moves the count alone; if it fed the rate, the first second of sending
// would look like 600 bytes.
TEST(Meter, WhatWasDoneBeforeMovesTheCountNeverTheRate) {
    // A resumed card: 600 of its 1000 bytes hashed on an earlier run and 500 already in storage,
    // told at once; the rest is hashed, then sent at 100 bytes a second. No event shows the old
    // work as a rate: the first rate is that of the bytes sent now.
    EventLog events;
    Agent agent({.out = events.writer()});
    test::FakeClock clock;
    Meter meter(agent, "A", "A001", 1000, clock);
    meter.already(600);
    clock.advance(1s);
    meter.add(400);
    meter.sending();
    meter.already(500);
    for (int i = 0; i < 5; ++i) {
        clock.advance(1s);
        meter.add(100);
    }
    const auto progress = events.named("progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["done"], 2000);
    // No event may show another figure. A rate such as 600, or a blend of old and new work, fails
    // here with the whole event in the trace.
    for (const auto& e : progress) {
        SCOPED_TRACE(base::dump_json(e));
        EXPECT_TRUE(e["rate"] == 0.0 || e["rate"] == 100.0);
    }
    EXPECT_EQ(progress.back()["rate"], 100.0);
}

// Counting the allowance would give 4 MB in the first 3 s, about 1.33 MB/s, which is well outside
// the 10 percent allowed below for a limit of 1 MB/s.
TEST(Meter, TheUploadRateForgetsTheThrottlesStartingAllowance) {
    // A card sent at 1 MB/s by 100 KB steps after the throttle let its one second of allowance go
    // at once: from three seconds on the rate shown is the limit's, and the bytes left over it
    // are the time that really remains; before, there is none.
    EventLog events;
    Agent agent({.out = events.writer()});
    test::FakeClock clock;
    constexpr std::uint64_t card = 10'000'000;
    Meter meter(agent, "A", "A001", card, clock);
    meter.add(card);
    meter.sending();
    // Taken after the hashing count, so the measured time covers the sending alone.
    const auto start = clock.monotonic();
    for (int i = 0; i < 10; ++i) meter.add(100'000);  // the allowance
    std::uint64_t sent = 1'000'000;
    // 9 MB remain after the allowance, sent in 90 steps of 100 ms, which is the 9 seconds asserted
    // below.
    while (sent < card) {
        clock.advance(100ms);
        meter.add(100'000);
        sent += 100'000;
    }
    const double end = std::chrono::duration<double>(clock.monotonic() - start).count();
    ASSERT_NEAR(end, 9.0, 1e-9);
    int checked = 0;
    for (const auto& e : events.named("progress")) {
        // Events carry no time of their own: the sent bytes give it back at this pace.
        const double sent_bytes = e["done"].get<double>() - card;
        // The first 1 MB took no time and each further MB takes one second, so 4 MB sent means 3
        // s. The lower bound of 0 covers the events from before the allowance was used up.
        const double at = std::max(0.0, (sent_bytes - 1e6) / 1e6);
        if (at < 3.0) {
            EXPECT_EQ(e["rate"], 0.0) << "no figure from the first seconds";
            continue;
        }
        SCOPED_TRACE(at);
        const double rate = e["rate"].get<double>();
        EXPECT_NEAR(rate, 1e6, 1e5);
        const double left = (e["total"].get<double>() - e["done"].get<double>()) / rate;
        // The tolerance shrinks with the time that is left and would reach zero at the final
        // event, so the small constant keeps rounding from failing that one.
        EXPECT_NEAR(left, end - at, 0.2 * (end - at) + 1e-9);
        ++checked;
    }
    // From 3 s to 9 s at half-second steps there are 13 events. Asking for 12 allows one to slip,
    // and keeps the loop from passing because it skipped everything.
    EXPECT_GE(checked, 12);
}

TEST(Meter, EmptyManifestStillHasATotal) {
    EventLog events;
    Agent agent({.out = events.writer()});
    test::FakeClock clock;
    Meter meter(agent, "A", "A001", 0, clock);
    // Twice nothing would be 0; the total is raised to 1, so that done divided by total stays
    // defined.
    EXPECT_EQ(meter.total(), 1u);
}

// Eight threads of 1000 single bytes make 8000, exactly twice the 4000 of the manifest, so one of
// the calls reaches the total and no call goes past it. A lost update would leave the count short
// of it.
TEST(Meter, PartWorkersCountEveryByte) {
    EventLog events;
    Agent agent({.out = events.writer()});
    test::FakeClock clock;
    Meter meter(agent, "A", "A001", 4000, clock);
    {
        // The threads are joined when this scope closes, so the events are read after the last
        // count.
        std::vector<std::jthread> workers;
        for (int t = 0; t < 8; ++t)
            workers.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) meter.add(1);
            });
    }
    const auto progress = events.named("progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["done"], 8000) << "the call that reached the total said so, and nothing older after it";
    // The count and its event have to stay in step between threads. Otherwise one thread could
    // send a smaller figure after another had sent a larger one.
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_LE(progress[i - 1]["done"].get<std::uint64_t>(), progress[i]["done"].get<std::uint64_t>());
}

}  // namespace
}  // namespace qz::agent
