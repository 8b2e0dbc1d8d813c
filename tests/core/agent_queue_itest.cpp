// Varnex watches of the upload queue in-process against the Varnex stand-in on loopback (storage
// in memory behind the client seam): the token a report, a credentials call and a day close
// carry after set_token, a final report refused and accepted on a later pass, and closing days.

#include "qz_core/core.hpp"

#include "standins/varnex/server.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/queue_harness.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::agent {
using namespace qz::uploader;
namespace {

namespace fs = std::filesystem;
using base::Json;
using standin::varnex::Recorded;
using standin::varnex::Reply;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The same path strings serve to script replies and to filter recorded requests, so they must
// match the project "p1" that start_cmd sends.
constexpr const char* SESSIONS = "/projects/p1/ingest/sessions";
constexpr const char* REPORTS = "/projects/p1/ingest/reports";

// Gives one entry per request, in order. A request with no Authorization header yields "none", so
// a missing header shows up as a mismatch in its own place instead of shortening the list.
std::vector<std::string> bearers(const std::vector<Recorded>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.header("Authorization").value_or("none"));
    return out;
}

// "started A001", "final A001", ... in the order the server received them.
std::vector<std::string> report_kinds(const std::vector<Recorded>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) {
        const Json body = r.json();
        // A report without the in_progress flag counts as final, so only an explicit true makes it
        // a "started" one.
        const bool started = body["summary"].value("in_progress", false);
        out.push_back(fmt::format("{} {}", started ? "started" : "final", body.value("card", "")));
    }
    return out;
}

// Runs a real Core against the loopback server while clock, sleep, storage and event output are
// fakes owned by the fixture. A test puts cards on disk, starts a watch, waits on gate_ until the
// pass is over, and only then reads requests, events and status.
class VarnexQueue : public ::testing::Test {
protected:
    // The server accepts "t0", the default token of start_cmd. The 30 minute lifetime matters to
    // the test that advances the clock by 15 minutes to reach renewal.
    VarnexQueue() : server_({.token = "t0", .credential_lifetime = 30min}) {
        server_.start();
        agent_ = std::make_unique<Core>(CoreOptions{
            .out = events_.writer(),
            .s3_client_factory = [this](const Credentials&) { return store_; },
            .clock = &clock_,
            .sleeper = &gate_,
            .stop_wait = 100ms,
        });
    }
    ~VarnexQueue() override {
        // The agent goes first: it holds pointers to clock_ and gate_ and talks to server_, so all
        // of them must still be there while it shuts down.
        agent_.reset();
        server_.stop();
    }

    // A reply without "ok" counts as a failure. The check does not abort the test, so the reply is
    // still returned and later expectations run too.
    Json ok(Json command) {
        const Json reply = agent_->handle(command);
        EXPECT_TRUE(reply.value("ok", false)) << base::dump_json(reply);
        return reply;
    }
    // The opposite of ok(): the default is true here, so a reply that lacks "ok" fails this check
    // as well instead of passing for an error.
    std::string error_of(Json command) {
        const Json reply = agent_->handle(command);
        EXPECT_FALSE(reply.value("ok", true)) << base::dump_json(reply);
        return reply.value("error", "");
    }
    // The day names both the offload folder under tmp_ and the day sent to the server, so cards
    // made in tmp_ / day belong to this watch. A test that wants a refused session passes another
    // token.
    Json start_cmd(const std::string& day, const std::string& token = "t0") {
        const auto folder = tmp_ / day;
        fs::create_directories(folder);
        return Json{{"cmd", "start"},
                    {"offload", folder.string()},
                    {"server", server_.url()},
                    {"token", token},
                    {"project", "p1"},
                    {"day", day},
                    {"settle", 60}};
    }
    // Names no watch, so it works only while a single watch exists; with two, the agent answers
    // with an error, as ClosingDays checks.
    Json close_cmd() { return Json{{"cmd", "close_day"}}; }

    test::TempDir tmp_;
    standin::varnex::Server server_;
    // Starts at the real present time and is then moved by the tests with advance().
    test::FakeClock clock_{base::system_clock().now()};
    test::EventLog events_;
    test::PassGate gate_;
    std::shared_ptr<test::MemoryStore> store_ = std::make_shared<test::MemoryStore>();
    // Declared last so that, even without the explicit reset, it would be destroyed before the
    // fakes it points to.
    std::unique_ptr<Core> agent_;
};

TEST_F(VarnexQueue, AfterSetTokenReportsCredentialsAndTheCloseCarryTheNewToken) {
    test::make_small_card(tmp_ / "DAY03", "A001");
    ok(start_cmd("DAY03"));
    // An assertion rather than an expectation: everything below reads the results of the first
    // pass and means nothing if that pass has not ended.
    ASSERT_TRUE(gate_.wait_sleeping(1));
    EXPECT_THAT(report_kinds(server_.requests_to("POST", REPORTS)), ElementsAre("started A001", "final A001"));
    EXPECT_THAT(bearers(server_.requests_to("POST", REPORTS)), ElementsAre("Bearer t0", "Bearer t0"));
    // The baseline for the next step: one credentials call was made with t0, and its result is
    // what the second pass goes on using.
    ASSERT_EQ(server_.requests_to("POST", SESSIONS).size(), 1u);

    // The session is renewed on the server: the old token is refused from now on.
    server_.set_token("t1");
    ok({{"cmd", "set_token"}, {"token", "t1"}});
    // Drops the requests of the first pass, so the checks below, above all the one for no
    // credentials call, see the second pass alone.
    server_.clear_requests();
    test::make_small_card(tmp_ / "DAY03", "A002");
    ASSERT_TRUE(gate_.next_pass());
    // The storage credentials fetched with t0 are still good and stay in use; the reports
    // carry the token of now all the same.
    EXPECT_THAT(server_.requests_to("POST", SESSIONS), IsEmpty());
    EXPECT_THAT(report_kinds(server_.requests_to("POST", REPORTS)), ElementsAre("started A002", "final A002"));
    EXPECT_THAT(bearers(server_.requests_to("POST", REPORTS)), ElementsAre("Bearer t1", "Bearer t1"));
    const auto final_report = server_.last_report("p1", "DAY03", "A002");
    ASSERT_TRUE(final_report);
    EXPECT_EQ((*final_report)["summary"]["ok"], true);

    server_.clear_requests();
    test::make_small_card(tmp_ / "DAY03", "A003");
    // With a 30 minute lifetime, half is still left at this point, so the renewal seen below
    // happens ahead of expiry, not after a failure.
    clock_.advance(15min);  // the storage credentials are now due for renewal
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_THAT(bearers(server_.requests_to("POST", SESSIONS)), ElementsAre("Bearer t1"));
    EXPECT_THAT(bearers(server_.requests_to("POST", REPORTS)), ElementsAre("Bearer t1", "Bearer t1"));
    // A report sent with the old token would have been refused by now and left this line in the
    // log.
    for (const auto& line : events_.logs()) EXPECT_THAT(line, Not(HasSubstr("Varnex did not accept"))) << line;

    const Json closed = ok(close_cmd());
    EXPECT_THAT(bearers(server_.requests_to("POST", "/projects/p1/nimbara/days/DAY03/close")),
                ElementsAre("Bearer t1"));
    EXPECT_EQ(closed["status"], "queued");
    // Counts the whole day: A001 was reported under t0, A002 and A003 under t1.
    EXPECT_EQ(closed["cards_ok"], 3);
    EXPECT_EQ(closed["cards_total"], 3);
    EXPECT_EQ(ok({{"cmd", "status"}})["watches"][0]["id"], "DAY03") << "the watch stays active";
    // All events are searched, not just the log lines, because a credential could slip out in any
    // field of any event.
    const std::string dump = base::dump_json(Json(events_.all()));
    EXPECT_THAT(dump, Not(HasSubstr("secret-SECRET")));
    EXPECT_THAT(dump, Not(HasSubstr("Bearer")));
}

TEST_F(VarnexQueue, AReportRefusedIsPostedAgainOnALaterPass) {
    test::make_small_card(tmp_ / "DAY03", "A001");
    server_.script("POST", REPORTS, Reply::json(200, {{"status", "uploading"}}));  // the started report
    // Scripted replies are used up in order, one per post: the started report takes the 200, the
    // final one this 503. The next pass finds none left and gets the server's ordinary answer.
    server_.script("POST", REPORTS, Reply::detail(503, "busy, try later"));
    ok(start_cmd("DAY03"));
    ASSERT_TRUE(gate_.wait_sleeping(1));
    EXPECT_THAT(events_.logs(), Contains("Varnex did not accept the report (503 busy, try later)"));
    EXPECT_FALSE(server_.last_report("p1", "DAY03", "A001"));
    // The card itself is done although its report was refused. The same count at the end of the
    // test shows that sending the report later does not announce the card a second time.
    EXPECT_EQ(events_.named("card_done").size(), 1u);
    Json status = ok({{"cmd", "status"}});
    ASSERT_EQ(status["watches"][0]["unsent_reports"].size(), 1u);
    // The two flags tell what is still owed for this card: the post to the server is, the copy in
    // the store is not.
    EXPECT_EQ(status["watches"][0]["unsent_reports"][0]["post"], true);
    EXPECT_EQ(status["watches"][0]["unsent_reports"][0]["store"], false);
    EXPECT_EQ(status["cards"][0]["report_unsent"], true);
    // Blocked still comes in a reply with ok true, which is why ok() can be used here.
    EXPECT_EQ(ok(close_cmd())["status"], "blocked") << "the server has not counted the card";

    ASSERT_TRUE(gate_.next_pass());
    const auto report = server_.last_report("p1", "DAY03", "A001");
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["summary"]["ok"], true);
    EXPECT_THAT(events_.logs(), Contains("Report A001 sent"));
    status = ok({{"cmd", "status"}});
    EXPECT_EQ(status["watches"][0]["unsent_reports"], Json::array());
    EXPECT_EQ(ok(close_cmd())["status"], "queued");
    EXPECT_EQ(events_.named("card_done").size(), 1u);
}

// A refusal the server will repeat (a 4xx other than 401, 408, 429) is said once and kept: no
// post on every pass, until a new token or the day's close makes another try worth it.
TEST_F(VarnexQueue, AReportRefusedForGoodWaitsForANewTokenOrTheClose) {
    test::make_small_card(tmp_ / "DAY03", "A001");
    server_.script("POST", REPORTS, Reply::json(200, {{"status", "uploading"}}));  // the started report
    server_.script("POST", REPORTS, Reply::detail(422, "unknown card"));
    // Traced through the test: pass one posts started (200) and final (422), the next two passes
    // post nothing, the new token brings a third post (this 422), and the close a fourth, which
    // the server answers by itself and accepts.
    server_.script("POST", REPORTS, Reply::detail(422, "unknown card"));
    ok(start_cmd("DAY03"));
    ASSERT_TRUE(gate_.wait_sleeping(1));
    EXPECT_THAT(events_.logs(), Contains("Varnex did not accept the report (422 unknown card)"));
    ASSERT_TRUE(gate_.next_pass());
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_EQ(server_.requests_to("POST", REPORTS).size(), 2u) << "the refused report is not posted every pass";
    Json status = ok({{"cmd", "status"}});
    ASSERT_EQ(status["watches"][0]["unsent_reports"].size(), 1u) << "but it is kept";

    // The token has the same value as before: being given one is enough to earn the retry, it need
    // not differ.
    ok({{"cmd", "set_token"}, {"token", "t0"}});
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_EQ(server_.requests_to("POST", REPORTS).size(), 3u) << "a new token is worth one more try";
    // The second 422 puts the report back on hold, so the count stays at three.
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_EQ(server_.requests_to("POST", REPORTS).size(), 3u);

    // The status of this close is left unchecked; what matters is the extra post, counted once
    // another pass has run.
    ok(close_cmd());
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_EQ(server_.requests_to("POST", REPORTS).size(), 4u) << "so is the day's close";
    EXPECT_TRUE(server_.last_report("p1", "DAY03", "A001"));
    status = ok({{"cmd", "status"}});
    EXPECT_EQ(status["watches"][0]["unsent_reports"], Json::array());
}

TEST_F(VarnexQueue, AStartedReportRefusedOnlyLogs) {
    test::make_small_card(tmp_ / "DAY03", "A001");
    // Only the started report is refused; the final one gets the server's ordinary answer. So the
    // card finishes as usual and its report arrives, with one log line as the sole trace.
    server_.script("POST", REPORTS, Reply::detail(500, "oops"));
    ok(start_cmd("DAY03"));
    ASSERT_TRUE(gate_.wait_sleeping(1));
    EXPECT_THAT(events_.logs(), Contains("Could not tell Varnex the card started: 500 oops"));
    ASSERT_EQ(events_.named("card_done").size(), 1u);
    EXPECT_EQ(events_.named("card_done")[0]["day"], "DAY03");
    EXPECT_TRUE(server_.last_report("p1", "DAY03", "A001"));
}

TEST_F(VarnexQueue, ClosingDays) {
    test::make_small_card(tmp_ / "DAY03", "A001");
    ok(start_cmd("DAY03"));
    ASSERT_TRUE(gate_.wait_sleeping(1));

    {
        SCOPED_TRACE("the only watch");
        // Remembers how many events there are, so the lookup below finds only a day_closed that
        // this command caused.
        auto mark = events_.size();
        const Json reply = ok({{"cmd", "close_day"}, {"note", "wrap"}, {"force", false}});
        // Comparing the dumped text checks the order of the keys as well as their values, and that
        // "id" is present as null when the command carried none.
        EXPECT_EQ(base::dump_json(reply), base::dump_json(Json{{"event", "reply"},
                                                               {"id", nullptr},
                                                               {"ok", true},
                                                               {"watch", "DAY03"},
                                                               {"day", "DAY03"},
                                                               {"status", "queued"},
                                                               {"cards_ok", 1},
                                                               {"cards_total", 1},
                                                               {"error", nullptr}}));
        const auto closed = events_.named("day_closed", mark);
        ASSERT_EQ(closed.size(), 1u);
        // The event has the fields of the reply without "id" and "ok".
        EXPECT_EQ(base::dump_json(closed[0]), base::dump_json(Json{{"event", "day_closed"},
                                                                   {"watch", "DAY03"},
                                                                   {"day", "DAY03"},
                                                                   {"status", "queued"},
                                                                   {"cards_ok", 1},
                                                                   {"cards_total", 1},
                                                                   {"error", nullptr}}));
        const auto body = server_.requests_to("POST", "/projects/p1/nimbara/days/DAY03/close").back().json();
        EXPECT_EQ(base::dump_json(body), R"({"note": "wrap", "force": false})");
    }

    // The new folder is empty, which is what makes the next close blocked with zero cards.
    ok(start_cmd("DAY04"));
    {
        SCOPED_TRACE("two watches, the second named: blocked is an answer, not a failure");
        const Json reply = ok({{"cmd", "close_day"}, {"watch", "DAY04"}});
        EXPECT_EQ(reply["status"], "blocked");
        EXPECT_EQ(reply["cards_total"], 0);
        EXPECT_EQ(reply["error"], "no card of DAY04 has arrived");
    }
    {
        SCOPED_TRACE("forced");
        // Force turns the same close, still without a card, from blocked into queued.
        EXPECT_EQ(ok({{"cmd", "close_day"}, {"watch", "DAY04"}, {"force", true}})["status"], "queued");
    }
    {
        SCOPED_TRACE("two watches, none named");
        EXPECT_EQ(error_of(close_cmd()),
                  "closing the day requires a watch with a Varnex session (server, token, project, day)");
    }
    {
        SCOPED_TRACE("server fields only");
        // No watch DAY09 was started, so the session must come from the command's own server,
        // token, project and day. The reply still echoes the watch name it was given.
        const Json reply = ok({{"cmd", "close_day"},
                               {"watch", "DAY09"},
                               {"server", server_.url()},
                               {"token", "t0"},
                               {"project", "p1"},
                               {"day", "DAY09"}});
        EXPECT_EQ(reply["watch"], "DAY09") << "the watch sent";
        EXPECT_EQ(reply["day"], "DAY09");
        EXPECT_EQ(reply["status"], "blocked");
    }
    {
        SCOPED_TRACE("a redirect is refused, not followed");
        // A 307 keeps method and body, so a client that followed it would show up as a POST to
        // close2.
        server_.script("POST", "/projects/p1/nimbara/days/DAY03/close",
                       Reply::redirect(307, "/projects/p1/nimbara/days/DAY03/close2"));
        EXPECT_THAT(error_of({{"cmd", "close_day"}, {"watch", "DAY03"}}),
                    StartsWith("Varnex did not close the day (307)"));
        EXPECT_THAT(server_.requests_to("POST", "/projects/p1/nimbara/days/DAY03/close2"), IsEmpty());
    }
    {
        SCOPED_TRACE("a refusal");
        server_.script("POST", "/projects/p1/nimbara/days/DAY03/close", Reply::detail(403, "not your day"));
        // Unlike blocked, which is an ok reply with a status, an HTTP refusal is an error reply
        // carrying the code and the server's detail.
        EXPECT_EQ(error_of({{"cmd", "close_day"}, {"watch", "DAY03"}}),
                  "Varnex did not close the day (403): not your day");
    }
    // The two are DAY03 and DAY04; closing DAY09 by its fields added no watch.
    EXPECT_EQ(ok({{"cmd", "status"}})["watches"].size(), 2u) << "closing never stops a watch";
}

TEST_F(VarnexQueue, CredentialsRefusedFailTheCardUntilTheyAreGiven) {
    test::make_small_card(tmp_ / "DAY03", "A001");
    // The server knows only t0, so the credentials call is answered with 401 before anything can
    // be uploaded.
    ok(start_cmd("DAY03", "stale"));
    ASSERT_TRUE(gate_.wait_sleeping(1));
    const auto errors = events_.named("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["card"], "A001");
    EXPECT_THAT(errors[0].value("message", ""), StartsWith("Varnex did not issue credentials (401)"));
    ok({{"cmd", "set_token"}, {"token", "t0"}});
    // The failed card is not given up: the next pass takes it up again with the new token and
    // completes it, with no new start command.
    ASSERT_TRUE(gate_.next_pass());
    EXPECT_EQ(events_.named("card_done").size(), 1u);
}

}  // namespace
}  // namespace qz::agent
