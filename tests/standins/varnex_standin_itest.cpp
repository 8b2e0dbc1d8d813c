#include "standins/varnex/server.hpp"

#include "base/iso_time.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "tests/support/support.hpp"
#include "varnex/varnex.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qz::standin::varnex {
namespace {

namespace fs = std::filesystem;
using base::Json;

// With started set, the card is still uploading and the ok argument has no effect. Otherwise 2 of
// 2 files are verified, or 1 of 2 when ok is false. The project and the day stand only in the
// prefix, so a test that wants another day changes that.
Json card_report(const std::string& card, bool started, bool ok) {
    Json summary = started ? Json{{"files_in_mhl", 2}, {"in_progress", true}, {"ok", false}}
                           : Json{{"files_in_mhl", 2}, {"verified", ok ? 2 : 1}, {"ok", ok}};
    return Json{{"schema", "varnex.ingest.card_report/1"}, {"card", card},       {"bucket", "qz-test"},
                {"prefix", "projects/p1/ocf/DAY03/"},      {"summary", summary}, {"files", Json::array()}};
}

TEST(VarnexStandin, IngestRoutes) {
    // Declared before the server, which holds a pointer to it, so that it outlives the server.
    test::FakeClock clock;
    Server server({.token = "tok",
                   .s3_endpoint = "http://127.0.0.1:5000",
                   .bucket = "qz-test",
                   .access_key = "AK",
                   .secret_key = "SK",
                   .credential_lifetime = std::chrono::minutes(30),
                   .clock = &clock});
    server.start();
    qz::varnex::Client client(server.url(), std::make_shared<http::CurlTransport>(), "tok");

    const auto session = client.post("/projects/p1/ingest/sessions", {{"shoot_day", "DAY03"}});
    ASSERT_EQ(session.status, 200);
    const Json credentials = qz::varnex::answer_object(session);
    EXPECT_EQ(credentials["access_key_id"], "AK");
    EXPECT_EQ(credentials["secret_access_key"], "SK");
    EXPECT_TRUE(credentials["session_token"].is_string());
    // The fake clock makes the end of the credentials exact: its present time plus the 30 minutes
    // set above, written to whole seconds.
    EXPECT_EQ(credentials["expiration"],
              base::format_iso_utc(clock.now() + std::chrono::minutes(30), base::IsoPrecision::Second));
    EXPECT_EQ(credentials["bucket"], "qz-test");
    EXPECT_EQ(credentials["prefix"], "projects/p1/ocf/DAY03/");
    EXPECT_EQ(credentials["region"], "us-east-1");
    EXPECT_EQ(credentials["endpoint"], "http://127.0.0.1:5000");

    // A close that is turned down still answers 200; the outcome is in the status field of the
    // body.
    const auto close = [&] {
        const auto r = client.post("/projects/p1/nimbara/days/DAY03/close", {{"note", nullptr}, {"force", false}});
        EXPECT_EQ(r.status, 200);
        return qz::varnex::answer_object(r);
    };
    const auto post = [&](const Json& report) {
        return client.post("/projects/p1/ingest/reports", report, {.timeout = std::chrono::seconds(60)});
    };
    // No card has been reported yet, and a day without cards cannot be closed.
    EXPECT_EQ(close()["status"], "blocked");

    // The second report for A001 replaces the first, so three reports make two cards, of which one
    // is verified. A002 is still uploading and is the one named in the error.
    EXPECT_EQ(post(card_report("A001", true, false)).status, 200);
    EXPECT_EQ(post(card_report("A001", false, true)).status, 200);
    EXPECT_EQ(post(card_report("A002", true, false)).status, 200);
    Json day = close();
    EXPECT_EQ(day["status"], "blocked");
    EXPECT_EQ(day["cards_ok"], 1);
    EXPECT_EQ(day["cards_total"], 2);
    EXPECT_EQ(day["error"], "1 of 2 cards not verified: A002");

    // The refused report leaves no trace: the close below still counts two cards.
    Json materials = card_report("_materiales", false, true);
    EXPECT_EQ(post(materials).status, 422) << "loose materials must not count as a card";
    EXPECT_EQ(post(card_report("A002", false, true)).status, 200);
    day = close();
    EXPECT_EQ(day["day"], "DAY03");
    EXPECT_EQ(day["label"], "DAY03");
    EXPECT_EQ(day["status"], "queued");
    EXPECT_EQ(day["cards_ok"], 2);
    EXPECT_EQ(day["cards_total"], 2);
    EXPECT_TRUE(day["error"].is_null());
    // Only the newest report of a card is given back, here the verified one that followed the
    // upload in progress.
    EXPECT_EQ(server.last_report("p1", "DAY03", "A002")->at("summary")["ok"], true);

    // A session the server no longer knows.
    const auto refused =
        client.post("/projects/p1/ingest/reports", card_report("A003", true, false), {.token = "stale"});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(qz::varnex::refusal_detail(refused), "session_expired");
    // The token is checked before anything is stored.
    EXPECT_FALSE(server.last_report("p1", "DAY03", "A003"));
}

TEST(VarnexStandin, TheDayListFollowsTheReportsAndTheCloses) {
    // As the server's does: a listed day counts the cards reported for it and reads "queued"
    // once a close queued it (a blocked close leaves it open); a day the list does not name
    // joins it with its first report; other projects' days stay apart.
    Server server({.token = "tok"});
    // DAY03 has no label on purpose: the list must come back just as it was given, without a label
    // or card counts added, until a report arrives.
    server.set_days("p1", Json::array({Json{{"day", "DAY01"}, {"label", "Day one"}, {"status", "open"}},
                                       Json{{"day", "DAY03"}, {"status", "open"}}}));
    server.start();
    qz::varnex::Client client(server.url(), std::make_shared<http::CurlTransport>(), "tok");
    const auto days = [&](const std::string& project) {
        const auto r = client.get("/projects/" + project + "/nimbara/days");
        EXPECT_EQ(r.status, 200);
        return base::parse_json(r.body);
    };
    const auto post = [&](const Json& report) {
        return client.post("/projects/p1/ingest/reports", report, {.timeout = std::chrono::seconds(60)}).status;
    };
    const auto close = [&](const std::string& day) {
        return client.post("/projects/p1/nimbara/days/" + day + "/close", {{"note", nullptr}, {"force", false}}).status;
    };
    EXPECT_EQ(days("p1"), Json::array({Json{{"day", "DAY01"}, {"label", "Day one"}, {"status", "open"}},
                                       Json{{"day", "DAY03"}, {"status", "open"}}}))
        << "nothing reported yet: the list as given";

    ASSERT_EQ(post(card_report("A001", false, true)), 200);
    ASSERT_EQ(post(card_report("A002", true, false)), 200);
    // 200 says only that the request was handled, so the day's state is read from the list
    // afterwards.
    ASSERT_EQ(close("DAY03"), 200);  // blocked: A002 still uploading
    // The list keeps the order it was given in, so index 1 is DAY03.
    Json day3 = days("p1")[1];
    EXPECT_EQ(day3["status"], "open");
    EXPECT_EQ(day3["cards_ok"], 1);
    EXPECT_EQ(day3["cards_total"], 2);

    ASSERT_EQ(post(card_report("A002", false, true)), 200);
    ASSERT_EQ(close("DAY03"), 200);
    day3 = days("p1")[1];
    EXPECT_EQ(day3["status"], "queued");
    EXPECT_EQ(day3["cards_ok"], 2);
    EXPECT_EQ(day3["cards_total"], 2);
    // Closing one day leaves the others as they were.
    EXPECT_EQ(days("p1")[0]["status"], "open");

    Json other = card_report("B001", false, true);
    // The day is read from the prefix in the report. DAY04 is not in the list, so it is added at
    // the end, and with no label given its name serves as one.
    other["prefix"] = "projects/p1/ocf/DAY04/";
    ASSERT_EQ(post(other), 200);
    const Json all = days("p1");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2],
              (Json{{"day", "DAY04"}, {"label", "DAY04"}, {"status", "open"}, {"cards_ok", 1}, {"cards_total", 1}}));
    // A project nobody has set up or reported to has an empty list and not an error.
    EXPECT_EQ(days("p2"), Json::array());
}

TEST(VarnexStandin, AssistantRouteAnswersItsScriptAndChecksTheBody) {
    Server server({.token = "tok"});
    server.start();
    qz::varnex::Client client(server.url(), std::make_shared<http::CurlTransport>(), "tok");
    const std::string route = "/projects/p1/nimbara/days/DAY03/agent";
    const Json body{{"messages", {{{"role", "user"}, {"content", "hola"}}}}, {"lang", "es"}, {"model", "deep"}};
    const Json first = Json::array({{{"type", "text"}, {"text", "uno"}}});
    const Json again =
        Json::array({{{"type", "tool_use"}, {"id", "t"}, {"name", "log_tail"}, {"input", Json::object()}}});
    // A queued turn is used up by the first request that gets it, which is why the same body draws
    // another answer the second time.
    server.add_assistant_turn(first);

    EXPECT_EQ(qz::varnex::answer_object(client.post(route, body)), Json({{"content", first}}));
    // Nothing queued nor scripted: a text that says so, or the repeated turn once one is set.
    EXPECT_EQ(qz::varnex::answer_object(client.post(route, body))["content"][0]["text"], Server::NO_SCRIPTED_ANSWER_ES);
    server.repeat_assistant_turn(again);
    // Asked twice, because a repeated turn is not used up as a queued one is.
    EXPECT_EQ(qz::varnex::answer_object(client.post(route, body))["content"], again);
    EXPECT_EQ(qz::varnex::answer_object(client.post(route, body))["content"], again);

    // One body has text where the list of messages belongs; the next has an empty list and lacks
    // lang and model.
    EXPECT_EQ(client.post(route, {{"messages", "not a list"}, {"lang", "es"}, {"model", "deep"}}).status, 400);
    EXPECT_EQ(client.post(route, {{"messages", Json::array()}}).status, 400);
    EXPECT_EQ(client.post(route, body, {.token = "other"}).status, 401);
    // Bodies are kept per day, the refused ones too; the unauthorised one never reached it.
    const auto bodies = server.assistant_bodies("p1", "DAY03");
    // Four answered requests and the two refused with 400 make six; the one with the wrong token
    // is not among them.
    ASSERT_EQ(bodies.size(), 6u);
    EXPECT_EQ(bodies[0], body);
    EXPECT_TRUE(server.assistant_bodies("p1", "DAY04").empty());
}

// A scripted text given in both languages answers in the body's; one language alone answers
// in English whatever is asked.
TEST(VarnexStandin, AScriptedTextInBothLanguages) {
    Server server({.token = "tok"});
    server.start();
    // One turn with two blocks of text. Each block picks its language on its own, so a single
    // answer can mix them.
    server.set_assistant_script({Json::array({{{"type", "text"}, {"text", {{"en", "Hello"}, {"es", "Hola"}}}},
                                              {{"type", "text"}, {"text", {{"en", "Only English"}}}}})});
    qz::varnex::Client client(server.url(), std::make_shared<http::CurlTransport>(), "tok");
    const Json messages = Json::array({{{"role", "user"}, {"content", "?"}}});
    // French stands for a language the script does not have: the answer falls back to English.
    for (const auto& [lang, hello] : {std::pair{"es", "Hola"}, std::pair{"en", "Hello"}, std::pair{"fr", "Hello"}}) {
        SCOPED_TRACE(lang);
        const Json content = qz::varnex::answer_object(
            client.post("/projects/p1/nimbara/days/DAY01/agent",
                        {{"messages", messages}, {"lang", lang}, {"model", "deep"}}))["content"];
        EXPECT_EQ(content[0]["text"], hello);
        EXPECT_EQ(content[1]["text"], "Only English");
    }
}

// The demo's fixture answers a Spanish App in Spanish and an English one in English: its
// assistant script, and its update note, one per language (App shows the one of its language).
TEST(VarnexStandin, TheDemoFixtureSpeaksBothLanguages) {
    Server server({.token = "tok"});
    // Reads the fixture from the source tree, so an edit to the demo's texts has to be matched
    // here.
    server.load_fixture(base::read_json_file(test::source_dir() / "standins/varnex/demo_fixture.json"));
    server.start();
    qz::varnex::Client client(server.url(), std::make_shared<http::CurlTransport>(), "tok");
    const Json messages = Json::array({{{"role", "user"}, {"content", "?"}}});
    // Each request is a conversation of its own with no answer in it yet, so both languages get
    // the script's first turn.
    for (const auto& [lang, first] :
         {std::pair{"es", "Primero miro la jornada."}, std::pair{"en", "Let me look at the day first."}}) {
        SCOPED_TRACE(lang);
        const Json content = qz::varnex::answer_object(
            client.post("/projects/demo/nimbara/days/DAY01/agent",
                        {{"messages", messages}, {"lang", lang}, {"model", "deep"}}))["content"];
        EXPECT_EQ(content[0]["text"], first);
        // The second block is the tool call, which is the same in both languages.
        EXPECT_EQ(content[1]["name"], "day_summary");
    }
    // Here the server does not choose: one answer carries the notes in both languages.
    const Json manifest = qz::varnex::answer_object(client.get("/ferrix/version.json"));
    EXPECT_EQ(manifest["notes"]["es"], "La actualización de la demo: instalarla no forma parte de la demo.");
    EXPECT_EQ(manifest["notes"]["en"], "The demo's update: installing it is not part of the demo.");
}

// What a program wrote so far ("" before it wrote anything).
std::string test_output(const fs::path& path) {
    // The error code form does not throw. The caller asks again and again from the moment the
    // program is started, when the file may not be there yet.
    std::error_code ec;
    return fs::exists(path, ec) ? base::read_file(path) : std::string();
}

// The built program with a fixture's script: every conversation gets a tool call, then a text
// made from the tool's result; past the script, in either language, a text that says so.
TEST(VarnexStandin, TheProgramAnswersTheAssistantFromItsFixture) {
    test::TempDir dir;
    // The names in braces are filled from the tool's result. The result sent below has no
    // "missing", to show what becomes of a name without a value.
    const Json script = Json::array(
        {Json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "day_summary"}, {"input", Json::object()}}}),
         Json::array({{{"type", "text"}, {"text", "The day has {clips} clips and {wavs} WAV ({missing})."}}})});
    test::write_file(dir / "fixture.json", base::dump_json(Json{{"assistant", script}}));
    const fs::path out = dir / "out.txt";
    // No address is passed in; the program prints the one it listens on, and the test reads it
    // from the output file.
    base::BackgroundProcess program({(test::binary_dir() / "standins/qz-varnex-standin").string(), "--token", "tok",
                                     "--fixture", (dir / "fixture.json").string()},
                                    {}, out);
    std::string url;
    // Up to 600 * 50 ms = 30 seconds for the program to start.
    for (int i = 0; i < 600 && url.empty(); ++i) {
        const std::string text = test_output(out);
        // The line is used only once its newline is there, or a half-written address could be
        // taken. The 13 is the length of "listening on ", so the address runs from there to the
        // end of the line.
        if (const auto at = text.find("listening on ");
            at != std::string::npos && text.find('\n', at) != std::string::npos)
            url = text.substr(at + 13, text.find('\n', at) - at - 13);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(url.empty()) << test_output(out);
    qz::varnex::Client client(url, std::make_shared<http::CurlTransport>(), "tok");
    const std::string route = "/projects/p1/nimbara/days/DAY01/agent";
    Json messages = Json::array({{{"role", "user"}, {"content", "How is the day?"}}});
    // The second round must begin at the script's first turn again: the place in the script
    // follows from the messages sent and not from a count of requests.
    for (int conversation = 0; conversation < 2; ++conversation) {
        SCOPED_TRACE(conversation);
        Json body{{"messages", messages}, {"lang", "en"}, {"model", "fast"}};
        const Json first = qz::varnex::answer_object(client.post(route, body))["content"];
        EXPECT_EQ(first, script[0]);
        // Each request carries the whole conversation so far, so the test adds the answer it got
        // and then the tool's result.
        body["messages"].push_back({{"role", "assistant"}, {"content", first}});
        // The result is JSON written out as text. clips 4 and wavs 1 go into the sentence, while
        // {missing} has no field and stays as it stands.
        body["messages"].push_back(
            {{"role", "user"},
             {"content", Json::array({{{"type", "tool_result"},
                                       {"tool_use_id", "t1"},
                                       {"content", base::dump_json(Json{{"clips", 4}, {"wavs", 1}})}}})}});
        EXPECT_EQ(qz::varnex::answer_object(client.post(route, body))["content"][0]["text"],
                  "The day has 4 clips and 1 WAV ({missing}).");
        // Even an empty assistant message counts as a turn. With two of them in the conversation
        // the script of two turns is used up.
        body["messages"].push_back({{"role", "assistant"}, {"content", Json::array()}});
        EXPECT_EQ(qz::varnex::answer_object(client.post(route, body))["content"][0]["text"],
                  Server::NO_SCRIPTED_ANSWER_EN);
        // The same conversation with only the language changed, so the difference in the answer
        // comes from lang alone.
        body["lang"] = "es";
        EXPECT_EQ(qz::varnex::answer_object(client.post(route, body))["content"][0]["text"],
                  Server::NO_SCRIPTED_ANSWER_ES);
    }
}

}  // namespace
}  // namespace qz::standin::varnex
