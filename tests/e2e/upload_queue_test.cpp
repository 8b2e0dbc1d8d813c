// The core's watches over real pipes, uploading to moto_server with credentials and reports of
// the Varnex stand-in: the order of one pass over two days, stops during a card and of every
// watch, tokens after set_token, a report refused then accepted, and closing days. Manifests
// are written with old modification times, so nothing waits for a settle time; the poll
// interval is a fifth of a second.

#include "standins/s3/moto.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

namespace qz::test {
namespace {

namespace fs = std::filesystem;
using base::Json;
using standin::varnex::Recorded;
using standin::varnex::Reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* REPORTS = "/projects/p1/ingest/reports";
constexpr const char* SESSIONS = "/projects/p1/ingest/sessions";

// Matches on the event's name and on each given field, and ignores fields the caller did not name.
// The contains test comes first because reading an absent key of a const Json is not allowed. It
// also tells a field that is present and null from one that is missing, so {"error", nullptr}
// matches only an event that carries a null error.
EventPredicate event_with(std::string name, Json fields = Json::object()) {
    return [name = std::move(name), fields = std::move(fields)](const Json& e) {
        if (e.value("event", "") != name) return false;
        for (const auto& [k, v] : fields.items())
            if (!e.contains(k) || e[k] != v) return false;
        return true;
    };
}

// The loop and a single watch both report "stopped", and only the watch's event carries a watch
// field. Without the second condition the end of one watch would pass for the end of the loop.
EventPredicate loop_stopped() {
    return [](const Json& e) { return e.value("event", "") == "stopped" && !e.contains("watch"); };
}

// One entry per request, with "none" where the header is absent, so comparing the result with
// ElementsAre checks the number of requests as well as their tokens.
std::vector<std::string> bearers(const std::vector<Recorded>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.header("Authorization").value_or("none"));
    return out;
}

// Holds the parts a test works with and the helpers that talk to the core. The server accepts the
// token "t0" at the start, the same one start_cmd sends, so a test that wants a refusal changes
// only the server's side.
class UploadQueueE2E : public ::testing::Test {
protected:
    // Runs once, before the first fixture is built, because the constructor already needs the
    // endpoint. Nothing here empties the bucket between tests, so a test should not assume that
    // storage starts empty.
    static void SetUpTestSuite() {
        moto_ = new standin::s3::MotoServer();
        moto_->create_bucket("qz-ingest");
    }
    static void TearDownTestSuite() {
        delete moto_;
        moto_ = nullptr;
    }

    UploadQueueE2E() : server_({.token = "t0", .bucket = "qz-ingest"}) {
        server_.start();
        core_ = AgentProcess::start_core({.env = {{"QZ_S3_ENDPOINT", moto_->endpoint()},
                                                  {"QZ_STS_ENDPOINT", moto_->endpoint()},
                                                  {"AWS_EC2_METADATA_DISABLED", "true"}}});
        // A fatal assertion returns from its function, which a constructor does not allow, so a
        // core that never gets ready is recorded as a failure and the test body still runs.
        EXPECT_TRUE(core_->wait_event(is_event("ready")));
    }
    // The core is asked to quit and waited for before the server stops, so its last requests still
    // find a listener. A test that has already seen its core exit resets core_, and this step is
    // then skipped.
    ~UploadQueueE2E() override {
        if (core_) {
            core_->send({{"cmd", "quit"}});
            core_->close_input();
            core_->wait_exit();
        }
        server_.stop();
    }

    fs::path day(const std::string& name) {
        const auto path = tmp_ / name;
        fs::create_directories(path);
        return path;
    }
    // Also creates the day's folder through day(), so a start for a day without cards is valid.
    // Fields in extra replace the defaults or add to them: {"settle", 86400} overrides the 60, and
    // {"limit", "1MB/s"} is new.
    Json start_cmd(const std::string& name, Json extra = Json::object()) {
        Json cmd{{"cmd", "start"},          {"offload", day(name).string()},
                 {"server", server_.url()}, {"token", "t0"},
                 {"project", "p1"},         {"day", name},
                 {"interval", 0.2},         {"settle", 60}};
        for (const auto& [k, v] : extra.items()) cmd[k] = v;
        return cmd;
    }
    // For commands that must succeed. A reply without an ok field counts as a failure here, and no
    // reply gives an empty object, so the caller goes on with an object either way. The checks are
    // not fatal because the function returns a value.
    Json ok(Json command) {
        const auto reply = core_->request(std::move(command));
        EXPECT_TRUE(reply) << "no reply";
        if (!reply) return Json::object();
        EXPECT_TRUE(reply->value("ok", false)) << base::dump_json(*reply);
        return *reply;
    }
    // The counterpart of ok() for commands that must be refused. A missing ok field counts as
    // success here, so only an explicit false passes.
    std::string error_of(Json command) {
        const auto reply = core_->request(std::move(command));
        EXPECT_TRUE(reply && !reply->value("ok", true)) << (reply ? base::dump_json(*reply) : "no reply");
        return reply ? reply->value("error", "") : "";
    }
    //! Positions of the first event matching each predicate, from `from` on (npos when none).
    std::size_t position(const EventPredicate& match, std::size_t from = 0) const {
        const auto all = core_->events();
        for (std::size_t i = from; i < all.size(); ++i)
            if (match(all[i])) return i;
        return std::string::npos;
    }
    //! "name watch card/status" of the queue's own events from `from` on.
    std::vector<std::string> story(std::size_t from) const {
        // Events outside the names handled below are left out, so log and progress lines do not
        // disturb an expected list. Errors are kept, so an exact list without "error" also proves
        // that none was reported.
        std::vector<std::string> out;
        const auto all = core_->events();
        for (std::size_t i = from; i < all.size(); ++i) {
            const auto name = all[i].value("event", "");
            if (name == "card_done")
                out.push_back(fmt::format("card_done {} {}", all[i].value("watch", ""), all[i].value("card", "")));
            else if (name == "materials")
                out.push_back(fmt::format("materials {} {}", all[i].value("watch", ""), all[i].value("status", "")));
            else if (name == "idle" || name == "error")
                out.push_back(name);
        }
        return out;
    }

    static inline standin::s3::MotoServer* moto_ = nullptr;
    // Members are destroyed in reverse order, so the folder goes last, after the core and the
    // server that may still use it.
    TempDir tmp_;
    standin::varnex::Server server_;
    std::unique_ptr<AgentProcess> core_;
};

TEST_F(UploadQueueE2E, TwoWatchesTwoCardsEachInOnePass) {
    const auto a = day("DAY01");
    const auto b = day("DAY02");
    // The cards of DAY01 are created in the reverse of the expected order, so the test shows that
    // the pass orders them by name and not by creation.
    make_small_card(a, "A002");
    make_small_card(a, "A001");
    make_small_card(b, "B001");
    make_small_card(b, "B002");
    write_aged(a / "SOUND" / "T1.wav", "riff-a");
    write_aged(b / "LUT" / "show.cube", "lut-b");

    // Nothing has settled for the first watch alone; the second start brings both the second
    // watch and a settle time that lets every card through, in one pass.
    ok(start_cmd("DAY01", {{"settle", 86400}}));  // a day: longer than the files are old
    ASSERT_TRUE(core_->wait_event(is_event("idle")));
    ok(start_cmd("DAY02"));
    const auto from = position(event_with("scanned", {{"watch", "DAY02"}}));
    // Searching from the scan of DAY02 keeps the idle of the earlier, empty pass from ending this
    // wait too soon.
    ASSERT_TRUE(core_->wait_event(is_event("idle"), from));
    // The cards of both days come before the materials of either, and within each kind the watches
    // keep the order in which they were started.
    EXPECT_THAT(story(from), ElementsAre("card_done DAY01 A001", "card_done DAY01 A002", "card_done DAY02 B001",
                                         "card_done DAY02 B002", "materials DAY01 uploading", "materials DAY01 done",
                                         "materials DAY02 uploading", "materials DAY02 done", "idle"));

    const auto reports = server_.reports("p1", "DAY01");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.at("A001")["summary"]["ok"], true);
    EXPECT_EQ(server_.reports("p1", "DAY02").size(), 2u);
    // No close_day was sent in this test, so the day reaches this status through the uploads
    // alone.
    EXPECT_EQ(server_.day_record("p1", "DAY02")["status"], "queued");

    const Json status = ok({{"cmd", "status"}});
    EXPECT_EQ(status["running"], true);
    // With several watches, the offload at the top level is that of the first one started, while
    // the cards list covers both.
    EXPECT_EQ(status["offload"], a.string());
    ASSERT_EQ(status["cards"].size(), 4u);
    for (const auto& card : status["cards"]) EXPECT_EQ(card["status"], "done") << base::dump_json(card);
    EXPECT_EQ(status["watches"][1]["materials"]["status"], "done");
}

TEST_F(UploadQueueE2E, StopOfAWatchWhileItsCardUploads) {
    const auto a = day("DAY01");
    // About three seconds at the limit, so the stop lands while the card is under way.
    make_card(a, "A001", {{"A001C001.mov", std::string(600 * 1000, 'x')}});
    ok(start_cmd("DAY01", {{"limit", "200kB/s"}}));
    ASSERT_TRUE(core_->wait_event(event_with("card", {{"card", "A001"}, {"status", "uploading"}})));
    // Taken after the upload has begun, so everything found from here on is a result of the stop
    // or of the card running on.
    const auto from = core_->line_count();
    // With a watch named, the reply does not wait for the card. A stop without a name, as in
    // StopAllThenStartAgainWithinFiveSeconds, is answered only after the loop has ended.
    ok({{"cmd", "stop"}, {"watch", "DAY01"}});
    ASSERT_TRUE(core_->wait_event(loop_stopped(), from));

    const auto stopped = position(event_with("stopped", {{"watch", "DAY01"}}), from);
    const auto done = position(event_with("card_done", {{"card", "A001"}}), from);
    const auto reply = position(event_with("reply"), from);
    const auto ended = position(loop_stopped(), from);
    // position() gives npos, the largest value, for an event that never came. In this chain a
    // missing watch stop or card_done therefore fails a comparison and cannot slip through.
    EXPECT_LT(stopped, reply) << "at once, before the stop's reply";
    EXPECT_LT(reply, done) << "the card ran on to its end";
    EXPECT_LT(done, ended) << "and the loop ended after it";
    EXPECT_EQ(core_->events()[done]["ok"], true);
    // With its last watch gone the loop ends without reporting idle, so a caller must wait for the
    // loop's stop instead.
    EXPECT_THAT(story(from), ::testing::Not(::testing::Contains("idle")));
    EXPECT_EQ(ok({{"cmd", "status"}})["running"], false);
}

TEST_F(UploadQueueE2E, UnderALimitTheRateAndTimeLeftAreTheUploads) {
    // Two clips of 3 MB at 1 MB/s, hashed long before their upload ends: once the upload has run
    // three seconds (before, no rate is shown), the rate shown is within 10 % of the limit (not
    // hashing and sending summed, nor a burst of the throttle's allowance), and the time left it
    // gives is within 20 % of the time that really remained.
    constexpr double limit = 1e6;
    const auto a = day("DAY01");
    make_card(a, "A001",
              {{"A001C001.mov", std::string(3'000'000, 'x')}, {"A001C002.mov", std::string(3'000'000, 'y')}});
    ok(start_cmd("DAY01", {{"limit", "1MB/s"}}));
    ASSERT_TRUE(core_->wait_event(event_with("card", {{"card", "A001"}, {"status", "uploading"}})));
    const auto uploading = position(event_with("card", {{"card", "A001"}, {"status", "uploading"}}));

    struct Seen {
        double at;  // seconds since the first event of the upload arrived
        Json event;
    };
    std::vector<Seen> seen;
    std::optional<std::chrono::steady_clock::time_point> first;
    std::uint64_t last = 0;
    for (;;) {
        // The search starts at the same place each time, so the condition on last is what moves it
        // forward: each round takes an event with more bytes done than the one before. An event
        // without a done field counts as 0 and never matches.
        const auto e = core_->wait_event(
            [&](const Json& e) { return e.value("event", "") == "progress" && e.value("done", 0ull) > last; },
            uploading);
        ASSERT_TRUE(e) << "the upload stopped reporting after " << last << " bytes";
        const auto now = std::chrono::steady_clock::now();
        if (!first) first = now;
        seen.push_back({std::chrono::duration<double>(now - *first).count(), *e});
        last = (*e)["done"].get<std::uint64_t>();
        if (last >= (*e)["total"].get<std::uint64_t>()) break;
    }
    const double end = seen.back().at;
    // At 1 MB/s the 6 MB take about six seconds. The lower bound leaves room for what the throttle
    // lets through at the start, yet still shows that the limit was in force.
    ASSERT_GT(end, 4.0) << "6 MB cannot leave faster than the limit allows";
    int rates = 0;
    int lefts = 0;
    for (const auto& [at, e] : seen) {
        // Half a second beyond the three seconds allows for events arriving late. Until then the
        // rate is only held below the limit plus 10 %, so a rate of 0 passes.
        if (at < 3.5) {
            EXPECT_LE(e["rate"].get<double>(), 1.1 * limit);
            continue;
        }
        SCOPED_TRACE(fmt::format("{:.2f} s in: {}", at, base::dump_json(e)));
        const double rate = e["rate"].get<double>();
        EXPECT_NEAR(rate, limit, 0.1 * limit);
        ++rates;
        // Near the end the events' own arrival decides more than the figure does.
        const double remained = end - at;
        if (remained < 1.0) continue;
        // The time left is worked out from the event's own figures. With 2 MB to go at 1,000,000
        // bytes a second it is 2.0 s, and the true remainder must then agree within about 0.4 s.
        const double left = (e["total"].get<double>() - e["done"].get<double>()) / rate;
        EXPECT_NEAR(left, remained, 0.2 * remained);
        ++lefts;
    }
    // Makes sure the loop really checked samples, since a run with too few events would otherwise
    // pass without testing anything.
    EXPECT_GE(rates, 4);
    EXPECT_GE(lefts, 2);
    ASSERT_TRUE(core_->wait_event(event_with("card_done", {{"card", "A001"}})));
}

TEST_F(UploadQueueE2E, UnderALimitRatesHoldAcrossFilesAndAKillLosesAtMostOnePart) {
    // Three clips of 12 MiB in parts of 5 MiB at 2 MB/s (moto keeps that pace on a loaded
    // machine). The core is killed halfway through the second clip's second part, then started
    // again. Under the limit one part goes at a time, at the whole rate: the first part of that
    // clip is in storage, and what is sent again is less than a part. On both runs, every sample
    // once three seconds of sending are over shows the limit (10 %), across the clips' ends
    // too, and none shows what earlier work left done as a rate; on the resumed run, every
    // sample after five seconds of sending gives a time left within 20 % of the time that
    // really remained.
    constexpr double limit = 2e6;
    constexpr std::uint64_t mib = 1024 * 1024;
    // A clip of 12 MiB goes in three parts of 5, 5 and 2 MiB, so the second part is the one to
    // interrupt: a whole part lies before it.
    constexpr std::uint64_t clip = 12 * mib;
    constexpr std::uint64_t part = 5 * mib;
    const auto a = day("DAY01");
    make_card(a, "A001",
              {{"A001C001.mov", std::string(clip, 'a')},
               {"A001C002.mov", std::string(clip, 'b')},
               {"A001C003.mov", std::string(clip, 'c')}});
    // Both runs send this same command, so the resumed upload has the same part size and limit as
    // the one that was killed.
    const Json start = start_cmd("DAY01", {{"limit", "2MB/s"}, {"part_size_mib", 5}});

    struct Seen {
        double at;  // seconds since the card's upload began, as the events arrived
        Json event;
    };
    // The progress events from the card's "uploading" on, until `enough` says so.
    const auto follow = [&](const std::function<bool(const Json&)>& enough) {
        // Each call starts last at 0 and takes its positions from the current core, whose event
        // list is its own. That lets the same lambda serve the run before the kill and the one
        // after it.
        std::vector<Seen> seen;
        const auto uploading = core_->wait_event(event_with("card", {{"card", "A001"}, {"status", "uploading"}}));
        EXPECT_TRUE(uploading);
        const auto began = std::chrono::steady_clock::now();
        const auto from = position(event_with("card", {{"card", "A001"}, {"status", "uploading"}}));
        std::uint64_t last = 0;
        for (;;) {
            const auto e = core_->wait_event(
                [&](const Json& e) { return e.value("event", "") == "progress" && e.value("done", 0ull) > last; },
                from);
            if (!e) {
                // The lambda returns a vector, so a fatal assertion cannot be used. It records the
                // failure and hands back the samples gathered so far, which may be none.
                ADD_FAILURE() << "the upload stopped reporting after " << last << " bytes";
                break;
            }
            seen.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), *e});
            last = (*e)["done"].get<std::uint64_t>();
            if (enough(*e)) break;
        }
        return seen;
    };
    // Returns how many samples were held to the limit from both sides, so that the caller can
    // demand enough of them. The upper bound applies to every sample, also the early ones.
    const auto check_rates = [&](const std::vector<Seen>& seen) {
        int checked = 0;
        for (const auto& [at, e] : seen) {
            SCOPED_TRACE(fmt::format("{:.2f} s in: {}", at, base::dump_json(e)));
            const double rate = e["rate"].get<double>();
            EXPECT_LE(rate, 1.1 * limit) << "no burst, nothing done earlier counted as sent now";
            if (at < 3.5) continue;
            EXPECT_NEAR(rate, limit, 0.1 * limit);
            ++checked;
        }
        return checked;
    };

    ok(start);
    // Progress counts each byte twice, once hashed and once sent, so three clips of 12 MiB make 72
    // MiB.
    const auto total = 2 * 3 * clip;
    const auto killed =
        follow([&](const Json& e) { return e["done"].get<std::uint64_t>() >= total / 2 + clip + part * 3 / 2; });
    ASSERT_FALSE(killed.empty());
    // Taking off half the total leaves the bytes sent, given that all the clips are hashed by
    // then. At the threshold this is 55.5 - 36 = 19.5 MiB.
    const std::uint64_t sent_before = killed.back().event["done"].get<std::uint64_t>() - total / 2;
    // SIGKILL cannot be caught, so the core has no chance to finish a part or to save anything.
    // Waiting for its exit keeps the old process from overlapping with the new one.
    ASSERT_EQ(::kill(core_->pid(), SIGKILL), 0);
    core_->wait_exit();
    EXPECT_GE(check_rates(killed), 8) << "over the first clip's end";

    // The storage, the server and the day folder all stay as the killed core left them, and only
    // the process is new.
    core_ = AgentProcess::start_core({.env = {{"QZ_S3_ENDPOINT", moto_->endpoint()},
                                              {"QZ_STS_ENDPOINT", moto_->endpoint()},
                                              {"AWS_EC2_METADATA_DISABLED", "true"}}});
    ASSERT_TRUE(core_->wait_event(is_event("ready")));
    ok(start);
    const auto resumed = follow([](const Json& e) { return e["done"] >= e["total"]; });
    ASSERT_TRUE(core_->wait_event(event_with("card_done", {{"card", "A001"}, {"ok", true}})));

    // What storage held of the second clip, and so what was sent twice.
    std::optional<int> held;
    // The prefix is 16 characters long: two spaces, twelve for the file name, a colon and a space.
    // stoi then reads the number at the start of the rest and ignores the text behind it. If
    // several lines match, the last one counts.
    for (const auto& e : core_->events())
        if (e.value("event", "") == "log")
            if (const auto m = e.value("message", ""); m.starts_with("  A001C002.mov: "))
                held = std::stoi(m.substr(16));
    ASSERT_TRUE(held) << "the second clip's upload was resumed";
    // Signed numbers are needed because storage may hold more than the last progress event showed.
    // With 7.5 MiB sent of the second clip, one part held gives 2.5 MiB sent again, while two
    // parts held give -2.5 MiB, which unsigned arithmetic would turn into a huge value.
    const auto sent_of_second = static_cast<std::int64_t>(sent_before) - static_cast<std::int64_t>(clip);
    const auto again = sent_of_second - *held * static_cast<std::int64_t>(part);
    EXPECT_GE(*held, 1) << "the part that was whole when the core was killed";
    EXPECT_LE(again, static_cast<std::int64_t>(part)) << "at most one part sent again";

    EXPECT_GE(check_rates(resumed), 8) << "over the second clip's end";
    const double end = resumed.back().at;
    int lefts = 0;
    for (const auto& [at, e] : resumed) {
        const double remained = end - at;
        // The last second is left out because the delay of single events would weigh too much
        // against so short a remainder.
        if (at < 5.0 || remained < 1.0) continue;
        SCOPED_TRACE(fmt::format("{:.2f} s in: {}", at, base::dump_json(e)));
        const double left = (e["total"].get<double>() - e["done"].get<double>()) / e["rate"].get<double>();
        EXPECT_NEAR(left, remained, 0.2 * remained);
        ++lefts;
    }
    EXPECT_GE(lefts, 4);
}

TEST_F(UploadQueueE2E, StopAllThenStartAgainWithinFiveSeconds) {
    const auto a = day("DAY01");
    ok(start_cmd("DAY01"));
    ASSERT_TRUE(core_->wait_event(is_event("idle")));
    auto from = core_->line_count();
    ok({{"cmd", "stop"}});
    // A stop that names no watch is answered after the loop has ended, so a start sent after the
    // reply never meets the old loop.
    EXPECT_LT(position(loop_stopped(), from), position(event_with("reply"), from)) << "stop waits for the loop";

    make_small_card(a, "A001");
    // The first run also reported idle, so the waits below need this new position to see only the
    // second loop.
    from = core_->line_count();
    ok(start_cmd("DAY01"));
    ASSERT_TRUE(core_->wait_event(event_with("card_done", {{"card", "A001"}}), from)) << "a new loop serves the watch";
    ASSERT_TRUE(core_->wait_event(is_event("idle"), from));
    EXPECT_EQ(ok({{"cmd", "status"}})["running"], true);

    from = core_->line_count();
    // The explicit id lets the test tell the reply to quit from other replies. As with stop, the
    // loop must end before that reply comes.
    core_->send({{"cmd", "quit"}, {"id", "q"}});
    ASSERT_TRUE(core_->wait_reply("q"));
    EXPECT_LT(position(loop_stopped(), from), position(event_with("reply", {{"id", "q"}}), from));
    EXPECT_EQ(core_->wait_exit(), 0);
    // The process has exited, so the destructor must not send it another quit.
    core_.reset();
}

TEST_F(UploadQueueE2E, SetTokenMidRunReachesReportsAndTheClose) {
    const auto a = day("DAY01");
    make_small_card(a, "A001");
    ok(start_cmd("DAY01"));
    ASSERT_TRUE(core_->wait_event(event_with("card_done", {{"card", "A001"}})));
    // Each card posts two reports, one when its upload starts and one with the result.
    EXPECT_THAT(bearers(server_.requests_to("POST", REPORTS)), ElementsAre("Bearer t0", "Bearer t0"));

    // Changed on the server first and then in the core, while no card is under way. Clearing the
    // recorded requests afterwards leaves only those of A002 to be compared.
    server_.set_token("t1");
    ok({{"cmd", "set_token"}, {"token", "t1"}});
    server_.clear_requests();
    const auto from = core_->line_count();
    // The running watch finds this card on a later poll, with no new start command, so the new
    // token must have reached the loop that was already running.
    make_small_card(a, "A002");
    ASSERT_TRUE(core_->wait_event(event_with("card_done", {{"card", "A002"}}), from));
    EXPECT_THAT(bearers(server_.requests_to("POST", REPORTS)), ElementsAre("Bearer t1", "Bearer t1"));
    ASSERT_TRUE(server_.last_report("p1", "DAY01", "A002"));
    EXPECT_EQ((*server_.last_report("p1", "DAY01", "A002"))["summary"]["ok"], true);

    const Json closed = ok({{"cmd", "close_day"}, {"note", "wrap DAY01"}});
    EXPECT_THAT(bearers(server_.requests_to("POST", "/projects/p1/nimbara/days/DAY01/close")),
                ElementsAre("Bearer t1"));
    EXPECT_EQ(closed["status"], "queued");
    EXPECT_EQ(closed["cards_ok"], 2);
    EXPECT_TRUE(core_->wait_event(event_with("day_closed", {{"watch", "DAY01"}, {"status", "queued"}}), from));
    // Counts only since clear_requests, so it shows that a new Varnex token does not by itself
    // make the core ask for new storage credentials.
    EXPECT_EQ(server_.requests_to("POST", SESSIONS).size(), 0u) << "the storage credentials were still good";
}

TEST_F(UploadQueueE2E, AReportRefusedIsAcceptedOnALaterPass) {
    const auto a = day("DAY01");
    make_small_card(a, "A001");
    // Scripted replies are used up in order: the report at the start of the upload gets the 200,
    // the final one gets the 503, and later posts are answered in the ordinary way.
    server_.script("POST", REPORTS, Reply::json(200, {{"status", "uploading"}}));
    server_.script("POST", REPORTS, Reply::detail(503, "busy"));
    ok(start_cmd("DAY01"));
    ASSERT_TRUE(core_->wait_event(
        event_with("log", {{"message", "Varnex did not accept the report (503 busy)"}, {"level", "warning"}})));
    ASSERT_TRUE(core_->wait_event(event_with(
        "report", {{"card", "A001"}, {"report_unsent", true}, {"error", "not posted: 503 busy"}, {"refused", 503}})));
    ASSERT_TRUE(core_->wait_event(event_with("log", {{"message", "Report A001 sent"}})));
    ASSERT_TRUE(
        core_->wait_event(event_with("report", {{"card", "A001"}, {"report_unsent", false}, {"error", nullptr}})));
    // A timeout of zero looks only at the events already here, from the first one on, so the check
    // for absence costs no waiting.
    EXPECT_FALSE(core_->wait_event(event_with("log", {{"message", "Report A001 sent"}, {"level", "warning"}}), 0,
                                   std::chrono::milliseconds(0)))
        << "a report that got through is no warning";
    ASSERT_TRUE(server_.last_report("p1", "DAY01", "A001"));
    EXPECT_EQ(ok({{"cmd", "close_day"}, {"watch", "DAY01"}})["status"], "queued");
    EXPECT_EQ(ok({{"cmd", "status"}})["watches"][0]["unsent_reports"], Json::array());
}

TEST_F(UploadQueueE2E, AReportPostRefusedForTheSessionGoesWithTheNextToken) {
    // The server no longer takes the session: the final report's post answers 401 on every pass
    // (App ends its session on that word), until App hands the core a new token.
    const auto a = day("DAY01");
    make_small_card(a, "A001");
    ok(start_cmd("DAY01"));
    ASSERT_TRUE(core_->wait_event(event_with("card", {{"card", "A001"}, {"status", "uploading"}})));
    // The server's token changes after the starting report went out and before the final one, so
    // it is the final report that is refused.
    server_.set_token("t1");
    ASSERT_TRUE(core_->wait_event(event_with(
        "report",
        {{"card", "A001"}, {"report_unsent", true}, {"error", "not posted: 401 session_expired"}, {"refused", 401}})));
    // Without a new position the next wait would find the first refusal again and prove nothing
    // about a second attempt.
    const auto again = core_->line_count();
    ASSERT_TRUE(core_->wait_event(event_with("report", {{"card", "A001"}, {"refused", 401}}), again))
        << "posted again on the next pass, refused again";
    ok({{"cmd", "set_token"}, {"token", "t1"}});
    // The new token is enough: the report that was kept goes out on a later pass, with no new
    // start and no second upload asked for.
    ASSERT_TRUE(core_->wait_event(event_with("report", {{"card", "A001"}, {"report_unsent", false}}), again));
    EXPECT_EQ((*server_.last_report("p1", "DAY01", "A001"))["summary"]["ok"], true);
}

TEST_F(UploadQueueE2E, CloseDayCases) {
    make_small_card(day("DAY01"), "A001");
    ok(start_cmd("DAY01"));
    ASSERT_TRUE(core_->wait_event(event_with("card_done", {{"card", "A001"}})));
    const std::string no_session =
        "closing the day requires a watch with a Varnex session (server, token, project, day)";

    EXPECT_EQ(ok({{"cmd", "close_day"}})["status"], "queued") << "the only watch";
    ok(start_cmd("DAY02"));
    EXPECT_EQ(error_of({{"cmd", "close_day"}}), no_session) << "two watches, none named";
    // A blocked day is a successful reply with a status and a reason, not a command error, so it
    // is read through ok(). Starting DAY02 created its folder but no card in it.
    const Json blocked = ok({{"cmd", "close_day"}, {"watch", "DAY02"}});
    EXPECT_EQ(blocked["status"], "blocked");
    EXPECT_EQ(blocked["error"], "no card of DAY02 has arrived");

    const auto ticket = tmp_ / "ticket.json";
    base::write_json_atomic(ticket, Json{{"access_key_id", "testing"},
                                         {"secret_access_key", "testing"},
                                         {"session_token", "x"},
                                         {"expiration", "2099-01-01T00:00:00Z"},
                                         {"bucket", "qz-ingest"},
                                         {"prefix", "projects/p1/ocf/DAY03/"},
                                         {"region", "us-east-1"}});
    // This watch gets its storage credentials from the ticket file and has no server, token or
    // project, so it has no session to close a day with.
    ok({{"cmd", "start"}, {"offload", day("DAY03").string()}, {"ticket", ticket.string()}, {"watch", "T"}});
    EXPECT_EQ(error_of({{"cmd", "close_day"},
                        {"watch", "T"},
                        {"server", server_.url()},
                        {"token", "t0"},
                        {"project", "p1"},
                        {"day", "DAY03"}}),
              no_session)
        << "a ticket watch, server fields or not";

    // No watch has this name, so the session fields in the command itself are used, and the reply
    // repeats the given name.
    const Json fields_only = ok({{"cmd", "close_day"},
                                 {"server", server_.url()},
                                 {"token", "t0"},
                                 {"project", "p1"},
                                 {"day", "DAY07"},
                                 {"watch", "elsewhere"}});
    EXPECT_EQ(fields_only["watch"], "elsewhere");
    EXPECT_EQ(fields_only["day"], "DAY07");

    // The DAY01 close above has already been answered, so the scripted redirect meets this one.
    // The core must report the 302 as a failure, and the two checks after it show that it follows
    // the redirect neither as a GET nor as a POST.
    server_.script("POST", "/projects/p1/nimbara/days/DAY01/close", Reply::redirect(302, "/somewhere"));
    EXPECT_THAT(error_of({{"cmd", "close_day"}, {"watch", "DAY01"}}), StartsWith("Varnex did not close the day (302)"));
    EXPECT_THAT(server_.requests_to("GET", "/somewhere"), IsEmpty());
    EXPECT_THAT(server_.requests_to("POST", "/somewhere"), IsEmpty());
}

}  // namespace
}  // namespace qz::test
