// The delivery review on a delivery tree on disk, and the second reader on the Varnex stand-in.
#include "qz_dailies_node/analysis/review.hpp"

#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/deliver_drive.hpp"
#include "qz_dailies_node/pipeline/deliver_vistello.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::node::review {

using reports::delivered_day;
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using standin::varnex::Reply;

using day_run::DayRun;
using settings::NodeConfig;

// Gives each test its own output tree and a run record to fill with phases. The members depend on
// their order: cfg takes its work folder from dir, and run is built from cfg.
class Delivery : public ::testing::Test {
protected:
    // The language is a setting of the whole process and the problem texts follow it. TearDown
    // sets Spanish again, so later tests do not inherit English.
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::set_language("es"); }
    test::TempDir dir;
    // The day report is the one the pipeline's run record writes, phases under `phases`.
    NodeConfig cfg{.project_id = "p1", .day = "DAY03", .recipe_path = {}, .work_dir = (dir / "work").string()};
    DayRun run{cfg, recipe::Recipe{}};
};

TEST_F(Delivery, CountsOfATreeAndItsReport) {
    const fs::path day = dir / "out/ABC/DAY 03";
    // 97 clips on disk against 99 in the manifest gives the shortfall reported at the end. The
    // hidden file and the .ale after it would raise the count to 99 and hide it.
    for (int i = 1; i <= 97; ++i) test::write_file(day / fmt::format("EDITORIAL/CAM A/A001/A001C{:03d}.mov", i), "");
    test::write_file(day / "EDITORIAL/.A001C098.mov", "");  // hidden
    test::write_file(day / "EDITORIAL/A001C099.ale", "");   // not a video
    // The upper-case extension must still count as video. CAM B then repeats the names ESC01 and
    // ESC02 with other extensions, so the output has 99 files but 97 distinct names: complete by
    // count, yet with two clashes.
    for (int i = 1; i <= 97; ++i) test::write_file(day / fmt::format("EJECUTIVOS/CAM A/ESC{:02d}_T01_A.MP4", i), "");
    test::write_file(day / "EJECUTIVOS/CAM B/ESC01_T01_A.mxf", "");
    test::write_file(day / "EJECUTIVOS/CAM B/ESC02_T01_A.mov", "");
    test::write_file(day / "REPORTES/ABC_DAY03.pdf", "");
    test::write_file(dir / "out/.hidden/DAY 03/SECRET/x.mov", "");

    // The render phase as the pipeline records it from the render manifest.
    Json clips = Json::object();
    for (int i = 1; i <= 99; ++i) clips[fmt::format("A001C{:03d}", i)] = Json::object();
    // The labels differ in case from the folders and must still meet them in upper case. "vfx" has
    // no folder and has to show up with a count of 0, while the numeric label and the plain string
    // are skipped without an error.
    const Json manifest = {
        {"clips", clips},
        {"renders",
         Json::array({Json{{"label", "editorial"}, {"jobs", 99}}, Json{{"label", "Ejecutivos"}, {"jobs", 99}},
                      Json{{"label", "vfx"}}, Json{{"label", 7}}, Json("junk")})},
        {"errors", {"render vfx: falló"}},
        {"audio_check", {{"clips", 99}, {"audio_files", 3}, {"full", Json::array()}, {"muted", {"A001C007"}}}}};
    Json resolve = {{"mode", "auto"}, {"seconds", 12.5}, {"manifest", (dir / "out/manifest.json").string()}};
    // The summary is built by the pipeline's own function and merged into the phase, so a change
    // to its keys is noticed here instead of being masked by a hand-written copy.
    const Json summary = day_run::detail::manifest_summary(manifest);
    for (const auto& [k, v] : summary.items()) resolve[k] = v;
    run.phase("scene_take", {{"clips", 99}, {"csv_rows", 90}, {"confirmed", 90}});
    run.phase("resolve", resolve);
    run.phase("drive", deliver_drive::DriveResult{.files = 300}.as_dict());
    run.phase("vistello",
              deliver_vistello::VistelloResult{.assets = 97, .skipped = 1, .replaced = 2, .failed = {"ESC05_T01_A"}}
                  .as_dict());
    run.error("daily: render vfx: falló");
    const Json report = run.report.to_json();

    const auto disk = outputs_on_disk(dir / "out");
    Strings names;
    for (const auto& [k, v] : disk) names.push_back(k);
    EXPECT_EQ(names, (Strings{"EDITORIAL", "EJECUTIVOS"}));
    EXPECT_EQ(disk.at("EDITORIAL").size(), 97u);
    EXPECT_EQ(disk.at("EJECUTIVOS").size(), 99u);
    // Names are listed without their extension and in order. That is what lets the .MP4 and the
    // .mxf of ESC01 be recognised as the same name.
    EXPECT_EQ(disk.at("EJECUTIVOS")[0], "ESC01_T01_A");

    const Json post = postflight(delivered_day(run.report), dir / "out");
    Strings keys;
    for (const auto& [k, v] : post.items()) keys.push_back(k);
    EXPECT_EQ(keys, (Strings{"expected_clips", "outputs", "executive_names", "vistello", "drive", "audio", "scene_take",
                             "renamed", "errors"}));
    EXPECT_EQ(post["outputs"].dump(), R"({"EDITORIAL":{"count":97},"EJECUTIVOS":{"count":99},"VFX":{"count":0}})");
    EXPECT_EQ(post["executive_names"].size(), 99u);
    EXPECT_EQ(post["expected_clips"], 99);
    // Present is uploaded plus skipped, 97 + 1 = 98. The 2 replaced are not added on top.
    EXPECT_EQ(
        post["vistello"].dump(),
        R"({"present":98,"uploaded":97,"replaced":2,"removed":0,"kept":[],"failed":["ESC05_T01_A"],"enabled":true})");
    EXPECT_EQ(post["drive"].dump(), R"({"files":300,"skipped":0,"failed":[],"enabled":true})");
    EXPECT_EQ(post["audio"], report["phases"]["resolve"]["audio"]);
    EXPECT_EQ(post["audio"]["muted"], Json({"A001C007"}));
    EXPECT_EQ(post["scene_take"], report["phases"]["scene_take"]);
    EXPECT_EQ(post["renamed"], Json::array());
    EXPECT_EQ(post["errors"], Json({"daily: render vfx: falló"}));

    // EJECUTIVOS has 99 of 99 files, so it gives no render line, but its repeated names do. The
    // Vistello line compares 98 present with the 99 executives on disk. The muted clip and the
    // recorded error stay in the summary and add no line here.
    EXPECT_EQ(postflight_problems(post),
              (Strings{"EDITORIAL: 97 of 99 clips rendered", "VFX: 0 of 99 clips rendered",
                       "Executives with the same name: ESC01_T01_A, ESC02_T01_A", "Vistello: 98 of 99 executives",
                       "Vistello did not receive: ESC05_T01_A"}));
}

TEST_F(Delivery, MissingTreeAndPhases) {
    // Counts from phases that did not run are null, not 0, so "unknown" stays apart from "none".
    // Without an expected clip count there is nothing to compare, and the problem list is empty.
    const Json post = postflight({}, dir / "nothing");
    EXPECT_EQ(base::dump_json(post),
              R"({"expected_clips": null, "outputs": {}, "executive_names": [], "vistello": {"present": 0, )"
              R"("uploaded": null, "replaced": null, "removed": null, "kept": null, "failed": [], "enabled": false}, )"
              R"("drive": {"files": null, "skipped": null, "failed": [], "enabled": false}, "audio": {}, )"
              R"("scene_take": {}, "renamed": [], "errors": []})");
    EXPECT_TRUE(postflight_problems(post).empty());
    run.phase("resolve", {{"renamed", {{{"output", "X"}, {"old", "a"}, {"new", "b"}}}}});
    EXPECT_EQ(postflight(delivered_day(run.report), dir / "x")["renamed"].size(), 1u);
    EXPECT_TRUE(outputs_on_disk(dir / "nothing").empty());
}

// Runs against a local HTTP server that accepts the token "t0k" and records its requests, so tests
// can check both what was sent and that nothing was sent.
class SecondReader : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        i18n::set_language("en");
    }
    void TearDown() override { i18n::set_language("es"); }
    std::optional<Json> ask(std::string_view token = "t0k", std::string_view day = "DAY03") {
        // The base address ends in a slash on purpose. The requests are looked up under the exact
        // route, so a doubled slash would make them impossible to find.
        return ask_review(server.url() + "/", token, "p1", day, "post", summary);
    }
    const std::string route = "/projects/p1/nimbara/days/DAY03/review";
    const Json summary = {{"expected_clips", 3}, {"errors", Json::array()}};
    standin::varnex::Server server{{.token = "t0k"}};
};

TEST_F(SecondReader, SendsTheSummaryAndPassesTheReplyOn) {
    const auto reply = ask();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"summary", ""}, {"findings", Json::array()}, {"blocking", false}}));
    const auto sent = server.requests_to("POST", route);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer t0k");
    // The body carries the current language, read again for every request: after the switch below,
    // the next one says "es" and the description starts with "Revisión".
    EXPECT_EQ(sent[0].json(), (Json{{"stage", "post"}, {"lang", "en"}, {"summary", summary}}));

    const Json findings = {
        {"summary", "s"}, {"findings", {{{"severity", "warn"}, {"text", "t"}, {"action", "a"}}}}, {"blocking", true}};
    server.set_review(findings);
    i18n::set_language("es");
    EXPECT_EQ(ask(), findings);
    EXPECT_EQ(server.requests_to("POST", route).back().json()["lang"], "es");
    EXPECT_EQ(describe_review(*ask()), (Strings{"Revisión: s", "  ⚠ t → a"}));
}

TEST_F(SecondReader, AnAnswerThatIsNoReviewIsAnErrorNamingTheRoute) {
    // These reasons are in Spanish although the fixture selects English, so they do not follow the
    // language setting.
    const std::string lead = "la respuesta de la revisión no es válida (" + route + "): ";
    struct Row {
        std::string name;
        Reply reply;
        std::string error;  // "": the reply is passed on
    };
    // Absent or null members are accepted, and the reply is passed on as received. Members are
    // checked in turn and the first bad one is named: with all three wrong, the error speaks of
    // 'summary'. Findings are numbered from 1. The last body holds 9 << 20 = 9437184 characters,
    // over the limit of 8388608 bytes.
    const std::vector<Row> rows = {
        {"a review", Reply::json(200, {{"summary", "s"}, {"findings", Json::array()}, {"blocking", true}}), ""},
        {"members absent or null", Reply::json(200, {{"summary", nullptr}}), ""},
        {"a summary that is a number", Reply::json(200, {{"summary", 5}, {"findings", "x"}, {"blocking", "yes"}}),
         lead + "'summary' no es un texto"},
        {"blocking as a text", Reply::json(200, {{"blocking", "yes"}}), lead + "'blocking' no es true ni false"},
        {"findings as a text", Reply::json(200, {{"findings", "x"}}), lead + "'findings' no es una lista"},
        {"a finding of numbers", Reply::json(200, {{"findings", {{{"severity", "warn"}, {"text", 7}}}}}),
         lead + "el hallazgo 1 no es {severity, text, action} de textos"},
        {"a list", Reply::json(200, Json::array({1, 2})), lead + "no es un objeto"},
        {"not JSON", Reply{.status = 200, .body = "<html>", .content_type = "text/html"},
         lead + "invalid JSON at line 1, column 1: invalid literal"},
        {"9 MiB", Reply{.body = R"({"summary": ")" + std::string(9 << 20, 's') + R"("})"},
         route + ": answer larger than 8 MiB"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.script("POST", route, row.reply);
        // request_review throws on an answer that is no review. ask_review is the tolerant form,
        // which turns the same failure into an empty result.
        const auto ask = [&] { return request_review(server.url(), "t0k", "p1", "DAY03", "pre", summary); };
        if (row.error.empty()) {
            EXPECT_EQ(ask(), base::parse_json(row.reply.body));
        } else {
            EXPECT_THAT(ask, ::testing::ThrowsMessage<base::Error>(row.error));
            // The reply is scripted again because ask_review makes a request of its own.
            server.script("POST", route, row.reply);
            EXPECT_FALSE(ask_review(server.url(), "t0k", "p1", "DAY03", "pre", summary)) << "the day goes on";
        }
    }
    // None came: no review, and no error.
    server.script("POST", route, Reply::detail(500, "boom"));
    // A server error, and below it a stopped server, give an empty result without throwing. An
    // exception is kept for an answer that did arrive but cannot be used.
    EXPECT_FALSE(request_review(server.url(), "t0k", "p1", "DAY03", "pre", summary));
    server.stop();
    EXPECT_FALSE(request_review(server.url(), "t0k", "p1", "DAY03", "pre", summary));
}

TEST_F(SecondReader, FailuresGiveNoReply) {
    struct Row {
        std::string name;
        Reply reply;
    };
    const std::vector<Row> rows = {
        {"server error", Reply::detail(500, "boom")},
        {"not JSON", Reply{.status = 200, .body = "<html>", .content_type = "text/html"}},
        {"a JSON list", Reply::json(200, Json::array({1, 2}))},
        {"a redirect", Reply::redirect(302, "/elsewhere")},
        {"refused token", Reply::detail(401, "session_expired")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.script("POST", route, row.reply);
        const auto reply = ask();
        EXPECT_FALSE(reply);
        // An empty reply becomes a null Json here, and describe_review must turn that into no
        // lines at all.
        EXPECT_TRUE(describe_review(reply.value_or(Json())).empty());
    }
    // The redirect must not be followed under either method, since some clients repeat a
    // redirected POST as a GET.
    EXPECT_TRUE(server.requests_to("GET", "/elsewhere").empty());
    EXPECT_TRUE(server.requests_to("POST", "/elsewhere").empty());
    EXPECT_FALSE(ask("wrong"));  // the stand-in's own check

    // Clears the record so that the empty list checked below speaks for the next five calls alone.
    // An empty token or address, an empty day, and ids that would alter the route's path are all
    // turned down before a request goes out.
    server.clear_requests();
    EXPECT_FALSE(ask(""));
    EXPECT_FALSE(ask_review("", "t0k", "p1", "DAY03", "pre", summary));
    EXPECT_FALSE(ask("t0k", "../DAY03"));
    EXPECT_FALSE(ask("t0k", ""));
    EXPECT_FALSE(ask_review(server.url(), "t0k", "p/1", "DAY03", "pre", summary));
    EXPECT_TRUE(server.requests().empty());

    server.stop();
    EXPECT_FALSE(ask());  // nobody listening
}

}  // namespace
}  // namespace qz::node::review
