// The day checks on a small real day spread over two disk folders: clips made by ffmpeg with a
// start timecode, broadcast WAVs with a time reference and scene and take tags, probed by the
// real ffprobe.
#include "qz_core/agent_checks.hpp"
#include "qz_core/core.hpp"

#include "base/error.hpp"
#include "base/process.hpp"
#include "qz_dailies_node/pipeline/local.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/queue_harness.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// DISK_A/DAY05: A001C001 at 10:00:00:00 (2 s) covered by T01.WAV (scene 12, take 1);
// DISK_B/DAY05: B001C001 at 11:00:00:00 (1 s) with no sound over it, and T02.WAV (scene 40,
// take 2) of the same length far away.
class TwoDiskDay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        node::precheck::clear_probe_cache();
        test::make_clip(disk_a / "CAM_A" / "A001C001.mov",
                        {.frames = 48, .timecode = "10:00:00:00", .width = 32, .height = 32});
        test::make_clip(disk_b / "CAM_B" / "B001C001.mov",
                        {.frames = 24, .timecode = "11:00:00:00", .width = 32, .height = 32});
        sound(disk_a / "SOUND" / "T01.WAV", 10 * 3600 - 1, 4, "12", "1");
        sound(disk_b / "SOUND" / "T02.WAV", 15 * 3600, 1, "40", "2");
    }
    void TearDown() override { node::precheck::clear_probe_cache(); }

    void sound(const fs::path& path, double at_seconds, double seconds, const std::string& scene,
               const std::string& take) {
        test::write_wav(path, {.bext = test::Bext{.description = test::bext_description(scene, take),
                                                  .origination_date = "2025-03-14",
                                                  .origination_time = "10:00:00",
                                                  .time_reference = static_cast<std::uint64_t>(at_seconds * 48000)},
                               .ixml = test::ixml_text(scene, take),
                               .seconds = seconds});
    }

    test::TempDir tmp;
    fs::path disk_a = tmp / "DISK_A" / "DAY05";
    fs::path disk_b = tmp / "DISK_B" / "DAY05";
};

TEST_F(TwoDiskDay, CommonStepsReadBothFolders) {
    const DayMaterial day = common_day_steps({disk_a.string() + "/", disk_b}, 24.0);
    EXPECT_THAT(day.day_dirs, ElementsAre(disk_a, disk_b));
    ASSERT_EQ(day.clips.size(), 2u);
    EXPECT_EQ(day.clips[0].name, "A001C001");
    EXPECT_EQ(day.clips[1].name, "B001C001");
    ASSERT_EQ(day.wavs.size(), 2u);
    EXPECT_EQ(day.precheck.clips, 2);
    EXPECT_EQ(day.precheck.wavs, 2);
    EXPECT_THAT(day.precheck.full, ElementsAre("A001C001"));
    EXPECT_THAT(day.precheck.uncovered, ElementsAre("B001C001"));
    ASSERT_EQ(day.sources.size(), 2u);
    ASSERT_TRUE(day.sources[0].ixml.has_value());
    EXPECT_EQ(day.sources[0].ixml->scene, "12");
    // No timecode covers B001C001: the pre-check's pair by order lends it T02's tags.
    ASSERT_EQ(day.precheck.pairs.size(), 1u);
    EXPECT_EQ(day.precheck.pairs[0].wav, "T02.WAV");
    ASSERT_TRUE(day.sources[1].ixml.has_value());
    EXPECT_EQ(day.sources[1].ixml->scene, "40");

    const DayMaterial bare = common_day_steps({disk_a}, 24.0, {.gather = false});
    EXPECT_TRUE(bare.sources.empty());
    EXPECT_EQ(bare.clips.size(), 1u);
}

TEST_F(TwoDiskDay, MissingFolderIsNotAnEmptyDay) {
    const auto missing = (tmp / "DISK_C" / "DAY05").string();
    try {
        common_day_steps({disk_a, missing}, 24.0);
        FAIL() << "no error";
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()), "no es una carpeta: " + missing);
    }
    EXPECT_THROW(day_folders({disk_a.string(), (disk_a / "CAM_A" / "A001C001.mov").string()}), base::Error);
    EXPECT_THAT(day_folders({disk_a.string() + "/", disk_a.string(), disk_b.string()}), ElementsAre(disk_a, disk_b));
}

// The commands through the agent on the same day, with a work folder holding a saved pick and
// the Varnex stand-in as the second reader.
class DayCheckCommands : public TwoDiskDay {
protected:
    void SetUp() override {
        TwoDiskDay::SetUp();
        if (IsSkipped()) return;
        // The camera report disagrees with the sound's tags on A001C001: undecided by the sources.
        test::write_file(disk_a / "camera_report.csv", "Roll,Clip,Scene,Take\r\nA001,1,13,2\r\n");
        const fs::path day_dir = work / "Peli" / "DAY05";
        node::local::record_run(work, "p1/DAY05", {{"day", "DAY05"}, {"day_dir", day_dir.string()}});
        node::local::merge_scene_picks(day_dir, {{"A001C001", {{"scene", "12"}, {"take", "1"}, {"mos", false}}}});
        fs::create_directories(tmp / "DISK_C" / "DAY06");
        fs::create_directories(tmp / ".Trashes" / "DAY05");
        server.start();
        server.set_review({{"summary", "bien"}, {"findings", Json::array()}, {"blocking", false}});
    }
    Json handle(Json command) {
        command["work"] = work.string();
        return core->handle(command);
    }
    Json ok(Json command) {
        const Json reply = handle(std::move(command));
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        return reply;
    }

    fs::path work = tmp / "work";
    standin::varnex::Server server{{.token = "tok"}};
    test::EventLog events;
    std::unique_ptr<Core> core = std::make_unique<Core>(CoreOptions{.out = events.writer()});
};

TEST_F(DayCheckCommands, ChecksOfTheDay) {
    const Json both = Json::array({disk_a.string(), disk_b.string()});
    struct Row {
        const char* name;
        Json command;
        std::function<void(const Json& reply)> check;
    };
    const std::vector<Row> rows = {
        {"precheck looks at both disks",
         {{"cmd", "precheck"}, {"offloads", both}},
         [](const Json& r) {
             EXPECT_EQ(r["precheck"]["clips"], 2);
             EXPECT_EQ(r["precheck"]["wavs"], 2);
             EXPECT_EQ(r["precheck"]["full"], Json::array({"A001C001"}));
             ASSERT_FALSE(r["summary"].empty());
             EXPECT_THAT(r["summary"][0].get<std::string>(), HasSubstr("2 clips, 2 WAV"));
         }},
        {"a saved pick settles an undecided clip",
         {{"cmd", "scene_check"}, {"offloads", both}, {"project", "p1"}, {"day", "DAY05"}},
         [](const Json& r) {
             EXPECT_EQ(r["undecided"], Json::array());
             EXPECT_EQ(r["counts"]["operator"], 1);
             EXPECT_EQ(r["counts"]["undecided"], 0);
             EXPECT_EQ(r["counts"]["confirmed"], 0);
         }},
        {"without the day the clip stays undecided",
         {{"cmd", "scene_check"}, {"offloads", both}},
         [](const Json& r) {
             ASSERT_EQ(r["undecided"].size(), 1u);
             EXPECT_EQ(r["undecided"][0]["clip"], "A001C001");
             EXPECT_EQ(r["undecided"][0]["candidates"].size(), 2u);
             EXPECT_EQ(r["counts"]["undecided"], 1);
             EXPECT_EQ(r["counts"]["none"], 0);
         }},
        {"names sorted by camera then name, and a sent pick wins over the saved one",
         {{"cmd", "names_preview"},
          {"offloads", Json::array({disk_b.string(), disk_a.string()})},
          {"project", "p1"},
          {"day", "DAY05"},
          {"scene_picks", {{"A001C001", {{"scene", "13"}, {"take", "2"}}}, {"B001C001", "not an object"}}}},
         [](const Json& r) {
             ASSERT_EQ(r["names"].size(), 2u);
             EXPECT_EQ(r["names"][0]["clip"], "A001C001");
             EXPECT_EQ(r["names"][0]["camera"], "A");
             EXPECT_EQ(r["names"][0]["scene"], "13");
             EXPECT_EQ(r["names"][0]["status"], "operator");
             EXPECT_EQ(r["names"][1]["clip"], "B001C001");
             for (const char* key : {"clip", "scene", "take", "status", "camera", "sources", "name"})
                 EXPECT_TRUE(r["names"][0].contains(key)) << key;
         }},
        {"review without a token is null, other disks of the day listed",
         {{"cmd", "review_pre"}, {"offload", disk_a.string()}},
         [](const Json& r) {
             EXPECT_EQ(r["review"], nullptr);
             EXPECT_EQ(r["other_volumes"], Json::array({"DISK_B"}));
         }},
        {"slates_fine takes frame 0",
         {{"cmd", "slates_fine"},
          {"clip", "A001C001"},
          {"clip_path", (disk_a / "CAM_A" / "A001C001.mov").string()},
          {"around", 0},
          {"out_dir", (tmp / "fine").string()}},
         [this](const Json& r) {
             ASSERT_FALSE(r["frames"].empty());
             EXPECT_EQ(r["frames"][0], 0);
             EXPECT_EQ(r["frames"].size(), r["tiles"].size());
             EXPECT_TRUE(fs::exists(r["tiles"][0].get<std::string>()));
             EXPECT_EQ(fs::path(r["tiles"][0].get<std::string>()).parent_path(), tmp / "fine" / "A001C001" / "fine");
         }},
        {"slates_apply: a null pick of a pending packet is no_slate",
         {{"cmd", "slates_apply"},
          {"packets", Json::array({{{"clip", "A001C001"},
                                    {"wav", "T01.WAV"},
                                    {"kind", "verify"},
                                    {"clap_t", 1.0},
                                    {"clap_frame_tc", 24.0},
                                    {"expected_frame", 24},
                                    {"frames", Json::array()},
                                    {"tiles", Json::array()},
                                    {"step", 1}},
                                   "not a packet"})},
          {"picks", {{"A001C001", nullptr}}}},
         [](const Json& r) {
             ASSERT_EQ(r["measures"].size(), 1u);
             EXPECT_EQ(r["measures"][0]["status"], "no_slate");
             EXPECT_EQ(r["sync_rules"], (Json{{"rules", r["rules"]}}));
         }},
    };
    ::setenv("QZ_VOLUMES_ROOT", tmp.path().c_str(), 1);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.check(ok(row.command));
    }
    ::unsetenv("QZ_VOLUMES_ROOT");

    struct Refusal {
        const char* name;
        Json command;
        std::string error;
    };
    const std::string missing = (tmp / "DISK_A" / "DAY5").string();
    const std::vector<Refusal> refusals = {
        {"precheck without folders", {{"cmd", "precheck"}}, "precheck needs 'offload'"},
        {"scene_check without folders",
         {{"cmd", "scene_check"}, {"offloads", Json::array({""})}},
         "scene_check needs 'offload'"},
        {"names_preview without folders", {{"cmd", "names_preview"}}, "names_preview needs 'offload'"},
        {"review_pre without folders", {{"cmd", "review_pre"}}, "review_pre needs 'offload'"},
        {"slates_prepare without folders", {{"cmd", "slates_prepare"}}, "slates_prepare needs 'offload'"},
        {"a mistyped folder is not an empty day",
         {{"cmd", "precheck"}, {"offload", missing}},
         "no es una carpeta: " + missing},
        {"nor an empty review", {{"cmd", "review_pre"}, {"offload", missing}}, "no es una carpeta: " + missing},
        {"slates_fine without around",
         {{"cmd", "slates_fine"}, {"clip", "A"}, {"clip_path", "/x.mov"}, {"out_dir", "/tmp/x"}},
         "slates_fine needs 'around'"},
        {"slates_fine names the first missing field",
         {{"cmd", "slates_fine"}, {"around", 3}},
         "slates_fine needs 'clip'"},
        {"slates_fine with a clip name that is no segment",
         {{"cmd", "slates_fine"}, {"clip", "../A"}, {"clip_path", "/x.mov"}, {"around", 3}, {"out_dir", "/tmp/x"}},
         ""},
    };
    for (const auto& row : refusals) {
        SCOPED_TRACE(row.name);
        const Json reply = handle(row.command);
        EXPECT_FALSE(reply.value("ok", true));
        if (!row.error.empty()) {
            EXPECT_EQ(reply.value("error", ""), row.error);
        }
    }
}

TEST_F(DayCheckCommands, ReviewBodyForTheSecondReader) {
    const Json rules = Json::array({{{"wav", "T01.WAV"}, {"frames", 3}}});
    const Json reply =
        ok({{"cmd", "review_pre"},
            {"offload", disk_a.string() + "/"},
            {"server", server.url()},
            {"token", "tok"},
            {"project", "p1"},
            {"day", "DAY05"},
            {"disk_prefix", "YTF_TAXI"},
            {"sync_rules",
             {{"rules", rules},
              {"measures", Json::array({{{"clip", "A001C001"}, {"note", "a mano"}}, {{"clip", "B001C001"}}, "x"})}}},
            {"scene_picks", {{"A001C001", {{"scene", "12"}, {"take", "FALSO"}}}}}});
    EXPECT_EQ(reply["review"], (Json{{"summary", "bien"}, {"findings", Json::array()}, {"blocking", false}}));
    const auto requests = server.requests_to("POST", "/projects/p1/nimbara/days/DAY05/review");
    ASSERT_EQ(requests.size(), 1u);
    const Json body = requests[0].json();
    EXPECT_EQ(body["stage"], "pre");
    const Json& summary = body["summary"];
    // Without QZ_VOLUMES_ROOT the temporary folder is no volume: none, and no other disks.
    EXPECT_EQ(summary["volumes"], Json::array());
    EXPECT_EQ(summary["disk_prefix"], "YTF_TAXI");
    EXPECT_EQ(summary["precheck"]["clips"], 1);
    EXPECT_EQ(summary["sync_rules"], rules);
    EXPECT_EQ(summary["sync_rule_notes"], (Json{{"A001C001", "a mano"}}));
    EXPECT_EQ(summary["scene_take"]["counts"], (Json{{"operator", 1}}));
    ASSERT_TRUE(summary["planned_executive_names"].contains("A001C001"));
    EXPECT_THAT(summary["planned_executive_names"]["A001C001"].get<std::string>(), HasSubstr("FALSO"));
    EXPECT_EQ(summary["other_volumes_with_this_day"], Json::array());
    EXPECT_EQ(summary["names_off_pattern"], Json::array());
    EXPECT_EQ(reply["other_volumes"], Json::array());
}

TEST_F(DayCheckCommands, SlatesPreparedOnceAtATime) {
    // A prober that waits for the test's word before each answer keeps the first preparation busy.
    const fs::path gate = tmp / "gate";
    const fs::path prober = tmp / "bin" / "ffprobe";
    test::write_file(prober, "#!/bin/sh\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\nexec '" +
                                 base::find_program("ffprobe")->string() + "' \"$@\"\n");
    fs::permissions(prober, fs::perms::owner_all);
    core.reset();
    node::precheck::clear_probe_cache();
    core = std::make_unique<Core>(CoreOptions{.out = events.writer(), .checks = {.ffprobe = prober}});

    const Json first =
        ok({{"cmd", "slates_prepare"}, {"offloads", Json::array({disk_a.string() + "/", disk_b.string()})}});
    EXPECT_EQ(first["out_dir"], (work / "slates" / "DAY05").string());
    EXPECT_EQ(handle({{"cmd", "slates_prepare"}, {"offload", disk_a.string()}})["error"],
              "slates are already being prepared");
    test::write_file(gate, "");
    const auto done = events.wait([](const Json& e) {
        const std::string name = e.value("event", "");
        return name == "slates_done" || name == "slates_error";
    });
    ASSERT_TRUE(done);
    ASSERT_EQ(done->value("event", ""), "slates_done") << done->dump();
    EXPECT_EQ((*done)["out_dir"], (work / "slates" / "DAY05").string());
    EXPECT_EQ((*done)["fps"], 24.0);
    EXPECT_EQ((*done)["packets"], base::read_json_file(work / "slates" / "DAY05" / "packets.json"));
    // The scene packet of the undecided clip comes last.
    ASSERT_FALSE((*done)["packets"].empty());
    EXPECT_EQ((*done)["packets"].back()["kind"], "scene");
    EXPECT_EQ((*done)["packets"].back()["clip"], "A001C001");
    // The next preparation is taken at once; without ffprobe it ends in slates_error.
    core.reset();
    node::precheck::clear_probe_cache();
    core = std::make_unique<Core>(CoreOptions{.out = events.writer(), .checks = {.ffprobe = tmp / "none" / "ffprobe"}});
    const std::size_t from = events.size();
    ok({{"cmd", "slates_prepare"}, {"offload", disk_a.string()}});
    const auto failed = events.wait_named("slates_error", from);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["error"], "ffprobe no está disponible");
}

}  // namespace
}  // namespace qz::agent
