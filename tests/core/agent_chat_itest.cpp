// The assistant on a generated day and against the Varnex stand-in: the tools over the real
// probe (a drawn slate clip and a clap WAV, tagged sound, reports, a link to "/" and a loop),
// slate_closing through the stand-in's slate reader, the conversation loop's exchanges,
// refusals and token rule, and a warm-up racing a question for one probe of the day.
#include "qz_core/agent_chat.hpp"
#include "qz_core/core.hpp"

#include "base/error.hpp"
#include "base/process.hpp"
#include "qz_dailies_node/assistant/agent_tools.hpp"
#include "qz_dailies_node/pipeline/local.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/queue_harness.hpp"
#include "tests/support/slate_fixture.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::agent {
namespace {

namespace fs = std::filesystem;
namespace tools = node::agent_tools;
using ::testing::HasSubstr;

// Counts the tools' scratch folders in the system's temporary folder, so a test can compare the
// number before and after a call. With the error code overload, a folder that cannot be opened
// gives 0 and no exception.
std::size_t scratch_folders() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
        if (e.path().filename().string().starts_with(tools::SCRATCH_PREFIX)) ++n;
    return n;
}

// DAY05: A001C001, a drawn slate whose sticks close at frame 50, at 01:00:00:00 (4 s), covered
// by S001.wav (8 s from 00:59:58:00, a clap at 3.9375 s: clip frame 46.5, three frames early);
// A001C002 at 05:00:00:00 with no sound over it; T010.WAV tagged 12A/3 far from both; a WAV in
// a discard folder; report files, hidden ones, a link to "/" and a link back to the day.
class GeneratedDay : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests never run on
        // a half-built day.
        if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
        // The probe cache outlives a single test, so it is emptied here and again in TearDown to
        // keep one test's results from answering another.
        node::precheck::clear_probe_cache();
        scene.closing = 50;
        test::make_scene_clip(day / "CAM_A" / "A001C001.mov", scene, 96, 24.0, "01:00:00:00");
        test::make_clip(day / "CAM_A" / "A001C002.mov",
                        {.frames = 24, .timecode = "05:00:00:00", .width = 32, .height = 32});
        // Sample 189000 at 48 kHz is 3.9375 s. The file starts 2 s before the clip, so the clap
        // falls 1.9375 s into it, and times 24 that is frame 46.5.
        test::write_clap_wav(
            day / "SOUND" / "S001.wav",
            {.seconds = 8.0, .claps = {{.sample = 189000, .amp = 0.8}}, .time_reference = std::uint64_t{3598} * 48000});
        // Starts at 02:00:00:00, an hour after the first clip and three before the second, so it
        // overlaps neither.
        test::write_wav(day / "SOUND" / "T010.WAV",
                        {.bext = test::Bext{.description = test::bext_description("12A", "3"),
                                            .time_reference = std::uint64_t{2} * 3600 * 48000},
                         .ixml = test::ixml_text("12A", "3"),
                         .seconds = 4});
        test::write_wav(day / "SOUND" / "Trash" / "old.wav", {.seconds = 1});
        test::write_file(day / "REPORTS" / "camera_A.csv", "Clip,Scene,Take\nA001C001,12A,3\n");
        test::write_file(day / "REPORTS" / "script_DAY05.PDF", "%PDF-1.4\n%%EOF\n");
        // This file and the one in .cache have report extensions but hidden names, so they must
        // stay out of the list of reports.
        test::write_file(day / "REPORTS" / ".draft.csv", "x");
        test::write_file(day / ".cache" / "old.pdf", "x");
        // A walk that followed this link would take in the whole machine, and the next one would
        // lead it round in circles.
        fs::create_directory_symlink("/", day / "ROOT");
        fs::create_directory_symlink(day, day / "REPORTS" / "LOOP");
        server.start();
        server.set_slate_truth("p1", {.closed_frame = 50,
                                      .box = std::vector<double>(scene.box.begin(), scene.box.end()),
                                      .scene = "12A",
                                      .take = "3"});
    }
    void TearDown() override { node::precheck::clear_probe_cache(); }

    // Builds a fresh tool context whose prober counts its calls before handing over to the real
    // one. The count is what shows that a context probes the day once however many tools are run.
    // The lambda holds this, so a context must not outlive the fixture.
    tools::ToolContext context() {
        return tools::ToolContext(
            {.offloads = {day.string()}, .work_dir = tmp / "work", .project_id = "p1", .day = "DAY05"},
            [this](const std::vector<fs::path>& dirs, double fps) {
                ++probes;
                return day_prober()(dirs, fps);
            });
    }
    // run_tool answers with JSON text, as the model would receive it; it is parsed here so that
    // the tests can compare fields.
    static Json call(tools::ToolContext& ctx, std::string_view name, const Json& input = Json::object()) {
        return base::parse_json(tools::run_tool(ctx, name, input));
    }

    test::TempDir tmp;
    // Members are initialised in the order declared, so tmp has to stay above day.
    fs::path day = tmp / "DISK_A" / "DAY05";
    test::SlateScene scene;
    standin::varnex::Server server{{.token = "tok"}};
    int probes = 0;
};

TEST_F(GeneratedDay, SummaryStaysInsideTheDay) {
    auto ctx = context();
    const Json out = call(ctx, "day_summary");
    EXPECT_EQ(out["disks"], Json({day.string()}));
    EXPECT_EQ(out["clips"], 2);
    EXPECT_EQ(out["wavs"], 2);  // the discard folder's WAV is not the day's
    // S001 runs from 00:59:58 to 01:00:06 and the first clip from 01:00:00 to 01:00:04, so that
    // clip alone is fully covered.
    EXPECT_EQ(out["precheck"]["full"], Json({"A001C001"}));
    EXPECT_THAT(out["precheck_text"][0].get<std::string>(), HasSubstr("2"));
    // An upper-case extension is taken as well, and paths are relative to the day. The link LOOP
    // does not make the reports appear a second time.
    EXPECT_EQ(out["reports"], Json({"REPORTS/camera_A.csv", "REPORTS/script_DAY05.PDF"}));
    EXPECT_FALSE(out.contains("last_run"));
    EXPECT_EQ(probes, 1);
}

TEST_F(GeneratedDay, ClipDetailAndNamesPreview) {
    auto ctx = context();
    // "A001C0" is part of both clip names; the first clip is the one returned.
    const Json detail = call(ctx, "clip_detail", {{"clip", "A001C0"}});
    EXPECT_EQ(detail["clip"], "A001C001");
    EXPECT_EQ(detail["start_tc"], "01:00:00:00");
    EXPECT_EQ(detail["frames"], 96);
    EXPECT_EQ(detail["seconds"], 4.0);
    ASSERT_EQ(detail["wavs_overlapping"].size(), 1u);
    EXPECT_EQ(detail["wavs_overlapping"][0]["wav"], "S001.wav");
    EXPECT_EQ(detail["wavs_overlapping"][0]["covers_clip"], "100%");
    // The WAV starts 2 s before the clip, and 2 times 24 frames gives 48, negative because the
    // sound comes first.
    EXPECT_EQ(detail["wavs_overlapping"][0]["starts_after_clip_frames"], -48);
    EXPECT_EQ(detail["resolve_would_sync_with"], "S001.wav");
    EXPECT_TRUE(detail["scene_take"].is_object());

    const Json names = call(ctx, "names_preview");
    ASSERT_EQ(names["names"].size(), 2u);
    EXPECT_EQ(names["names"][0]["clip"], "A001C001");
    EXPECT_EQ(names["names"][1]["clip"], "A001C002");
    EXPECT_TRUE(names["names"][0].contains("name"));
    EXPECT_TRUE(names["undecided"].is_array());
    // The state before the pick is saved; without this check the "operator" status further down
    // could have been there from the start.
    EXPECT_NE(names["names"][1]["status"], "operator");

    // A pick saved by a local run of the day since shows at once.
    const fs::path run_dir = tmp / "work" / "PROJ" / "DAY05";
    // Ties the project and day of the context to a run folder. The tools find the operator's picks
    // through this record, so it has to exist before they are asked again.
    node::local::record_run(tmp / "work", "p1/DAY05", {{"day", "DAY05"}, {"day_dir", run_dir.string()}});
    node::local::merge_scene_picks(run_dir, {{"A001C002", {{"scene", "7"}, {"take", "2"}, {"mos", false}}}});
    const Json picked = call(ctx, "names_preview");
    EXPECT_EQ(picked["names"][1]["clip"], "A001C002");
    EXPECT_EQ(picked["names"][1]["status"], "operator");
    EXPECT_EQ(picked["names"][1]["scene"], "7");
    EXPECT_EQ(call(ctx, "clip_detail", {{"clip", "A001C002"}})["operator_pick"]["take"], "2");
    // Picks are read afresh for a call while the probe is kept: four tool calls, one saved pick
    // and still a single probe.
    EXPECT_EQ(probes, 1);
}

TEST_F(GeneratedDay, LevelsAndClapsReadOnlyWhatTheyNeed) {
    auto ctx = context();
    struct Row {
        const char* name;
        Json input;
        double step;
        std::size_t levels;
    };
    // The step is held between 1 and 30 s. For the 8 s file, 0.2 becomes 1 and gives 8 levels, the
    // default 5 gives one full stretch and a rest of 3 s, and 1e308 becomes 30 and gives one. The
    // WAV is found whatever the case of its name, with or without the extension.
    for (const auto& row :
         std::vector<Row>{{"a step of 0.2 s is 1 s", {{"wav", "s001"}, {"step_s", 0.2}}, 1.0, 8},
                          {"the default step", {{"wav", "S001.WAV"}}, 5.0, 2},
                          {"a huge step is 30 s", {{"wav", "S001.wav"}, {"step_s", 1e308}}, 30.0, 1}}) {
        SCOPED_TRACE(row.name);
        const Json out = call(ctx, "wav_levels", row.input);
        EXPECT_EQ(out["wav"], "S001.wav");
        EXPECT_EQ(out["seconds"], 8.0);
        EXPECT_EQ(out["step_s"], row.step);
        EXPECT_EQ(out["levels"].size(), row.levels);
        EXPECT_THAT(out["reading"].get<std::string>(), HasSubstr("RMS por tramo"));
    }
    const Json fine = call(ctx, "wav_levels", {{"wav", "S001.wav"}, {"step_s", 1}});
    EXPECT_EQ(fine["levels"][3]["t"], 3.0);
    // The clap at 3.9375 s lies in the fourth second, index 3, which must stand more than 10 dB
    // above the second before it.
    EXPECT_GT(fine["levels"][3]["db"].get<double>(), fine["levels"][2]["db"].get<double>() + 10);
    EXPECT_EQ(call(ctx, "wav_levels", {{"wav", "T010"}})["levels"][0]["db"], -120.0);

    struct Claps {
        const char* name;
        Json input;
        std::vector<double> times;
    };
    // Times come rounded to two decimals, 3.9375 as 3.94, and count from the start of the file
    // even when the window starts later. The values of 1e308 check that a bound far beyond the
    // file is brought back to its length before it is used.
    for (const auto& row :
         std::vector<Claps>{{"the whole window", {{"wav", "S001.wav"}}, {3.94}},
                            {"a window past the clap", {{"wav", "S001.wav"}, {"t0", 5}}, {}},
                            {"a window ending before it", {{"wav", "S001.wav"}, {"t0", 1}, {"t1", 3}}, {}},
                            {"t1 stops at the file's end", {{"wav", "S001.wav"}, {"t0", 2}, {"t1", 1e308}}, {3.94}},
                            {"t0 past the end", {{"wav", "S001.wav"}, {"t0", 1e308}}, {}},
                            {"a negative t0 is 0", {{"wav", "S001.wav"}, {"t0", -50}}, {3.94}}}) {
        SCOPED_TRACE(row.name);
        const Json out = call(ctx, "find_claps", row.input);
        // An error answer has no "claps", so the test stops here and prints the answer before the
        // loop reads that key.
        ASSERT_TRUE(out.contains("claps")) << out.dump();
        std::vector<double> times;
        for (const auto& c : out["claps"]) times.push_back(c["t"].get<double>());
        EXPECT_EQ(times, row.times);
        EXPECT_EQ(out["clip"], nullptr);
    }
    const Json with_clip = call(ctx, "find_claps", {{"wav", "S001.wav"}, {"clip", "A001C001"}});
    EXPECT_EQ(with_clip["clip"], "A001C001");
    // The frame is worked out from timecode alone, before any slate is read, and keeps its half
    // frame.
    EXPECT_EQ(with_clip["claps"][0]["clip_frame_by_tc"], 46.5);
    // A clip that is not found leaves the claps without clip frames.
    EXPECT_EQ(call(ctx, "find_claps", {{"wav", "S001.wav"}, {"clip", "Z9"}})["clip"], nullptr);
}

// Goes through three stages on one context: a clip no WAV covers, a covered clip with no slate
// reader set, and the same clip once the reader is in place. The order matters because the reader,
// once set, stays with the context.
TEST_F(GeneratedDay, SlateClosingWithoutWavWithoutReaderAndThroughTheReader) {
    auto ctx = context();
    // Comparing the whole object also shows that no measured field slips into an answer that has
    // no sound to measure.
    EXPECT_EQ(
        call(ctx, "slate_closing", {{"clip", "A001C002"}}),
        Json({{"clip", "A001C002"}, {"wav", nullptr}, {"reliable", false}, {"note", "ningún WAV cubre este clip"}}));
    const Json blind = call(ctx, "slate_closing", {{"clip", "A001C001"}});
    EXPECT_EQ(blind["wav"], "S001.wav");
    EXPECT_EQ(blind["reliable"], false);
    EXPECT_THAT(blind["note"].get<std::string>(), HasSubstr("sin lector de claqueta"));
    // With no reader set the tool must explain itself without a call to the server; this is
    // checked before the reader is set, as later requests would count too.
    EXPECT_EQ(server.requests_to("POST", "/projects/p1/nimbara/slate-read").size(), 0u);

    const std::size_t scratch_before = scratch_folders();
    ctx.set_locate(node::slate::varnex_reader(server.url(), "tok", "p1"));
    const Json m = call(ctx, "slate_closing", {{"clip", "A001C001"}});
    EXPECT_EQ(m["status"], "measured") << m.dump();
    EXPECT_EQ(m["slate_closes_at_frame"], 50);
    EXPECT_EQ(m["clap_sounds_at_frame_by_tc"], 46.5);
    // Sound at 46.5 minus picture at 50 gives -3.5: the clap is heard before the sticks are seen
    // to close.
    EXPECT_EQ(m["offset_frames_sound_minus_picture"], -3.5);
    // The rule is in whole frames and has the opposite sign, since it is added to the WAV's
    // timecode to move the sound later. The 3.5 frames come out as 3, not 4.
    EXPECT_EQ(m["rule_frames_to_add_to_wav_tc"], 3);
    EXPECT_EQ(m["reliable"], true);
    EXPECT_EQ(m["slate_reads"], Json({{"scene", "12A"}, {"take", "3"}, {"mos", false}}));
    EXPECT_THAT(m["meaning"].get<std::string>(), HasSubstr("offset negativo"));
    EXPECT_FALSE(server.requests_to("POST", "/projects/p1/nimbara/slate-read").empty());
    EXPECT_EQ(scratch_folders(), scratch_before);  // the scratch folder went with the answer
}

// Three hours in steps of 1 s would be 10800 levels; the answer stops at 400, starting from the
// beginning, so the last one is at 399 s. The length reported is still that of the whole file. At
// 48 kHz, 8 channels of 24 bits take about 12.4 GB, more than the 32-bit sizes of a plain WAV can
// state, hence RF64.
TEST(LongTake, ThreeHoursAtOneSecondGiveTheFirst400Levels) {
    test::TempDir tmp;
    // Silence as a hole in the file: three hours cost a header on disk.
    test::write_wav(tmp / "DAY01" / "LONG.WAV", {.rf64 = true, .seconds = 3 * 3600, .channels = 8, .bits = 24});
    // The prober just names the one file, so the test needs no ffprobe and the tool reads the
    // levels from the path given here.
    tools::ToolContext ctx({.offloads = {(tmp / "DAY01").string()}}, [&](const std::vector<fs::path>&, double) {
        tools::DayProbe day;
        day.wavs.push_back({.name = "LONG.WAV", .path = (tmp / "DAY01" / "LONG.WAV").string()});
        return day;
    });
    const Json out = base::parse_json(tools::run_tool(ctx, "wav_levels", {{"wav", "long"}, {"step_s", 1}}));
    EXPECT_EQ(out["seconds"], 10800.0);
    ASSERT_EQ(out["levels"].size(), 400u);
    EXPECT_EQ(out["levels"][399]["t"], 399.0);
}

// ---- the conversation ------------------------------------------------------------------------

Json text_turn(const std::string& text) {
    return Json::array({{{"type", "text"}, {"text", text}}});
}

// Builds an assistant turn that asks for one tool. Text, when there is some, goes in front of the
// call; an empty text adds no block at all. The id is what the tool's result has to quote later.
Json tool_turn(const std::string& id, const std::string& name, const Json& input, const std::string& text = "") {
    Json turn = Json::array();
    if (!text.empty()) turn.push_back({{"type", "text"}, {"text", text}});
    turn.push_back({{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}});
    return turn;
}

class Chat : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(day);
        server.start();
        other.start();
        core = std::make_unique<Core>(
            CoreOptions{.out = events.writer(),
                        .local_mode = [this](node::settings::NodeConfig&, const std::vector<fs::path>&,
                                             const std::optional<std::string>&, const node::day_pipeline::DayRunArgs&) {
                            std::unique_lock lock(mutex);
                            // The predicate makes the wait hold through spurious wake-ups and
                            // return at once if release was set before the run got here.
                            cv.wait(lock, [this] { return release; });
                            return node::reports::LocalResult::from_json(Json{{"ok", true}});
                        }});
    }
    // The run is released before the core is destroyed; in the other order, a run still waiting on
    // the condition could hold up the core or be left using it. The lock is dropped before
    // notify_all so that the woken thread can take it straight away.
    void TearDown() override {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        cv.notify_all();
        core.reset();
    }
    // Sends an agent_chat command with working defaults. The fields given are written over them
    // key by key, so a test can point at another server or blank out a required field.
    Json chat(Json fields) {
        Json cmd{{"cmd", "agent_chat"}, {"offload", day.string()}, {"server", server.url()},         {"token", "tok"},
                 {"project", "p1"},     {"day", "DAY05"},          {"work", (tmp / "work").string()}};
        for (auto it = fields.begin(); it != fields.end(); ++it) cmd[it.key()] = it.value();
        return core->handle(cmd);
    }
    std::vector<standin::varnex::Recorded> turns(const standin::varnex::Server& s) const {
        return s.requests_to("POST", "/projects/p1/nimbara/days/DAY05/agent");
    }

    test::TempDir tmp;
    fs::path day = tmp / "DAY05";
    // Any token is taken: the tests read which one came.
    standin::varnex::Server server{{.token = ""}};
    standin::varnex::Server other{{.token = ""}};
    test::EventLog events;
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    // Declared last so that it is destroyed first: its callback uses the mutex, the condition
    // variable and the flag, and it writes to events.
    std::unique_ptr<Core> core;
};

TEST_F(Chat, OneExchangeWithoutToolCalls) {
    server.add_assistant_turn(text_turn("  Todo en sincronía.  "));
    // The history holds one proper message and one bare string. The string is dropped without
    // failing the chat, and the question is trimmed before it joins the conversation.
    const Json reply = chat({{"question", "  ¿Está todo bien?  "},
                             {"messages", {{{"role", "user"}, {"content", "hola"}}, "not a message"}}});
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    EXPECT_EQ(reply["answer"], "Todo en sincronía.");
    EXPECT_EQ(reply["tools"], Json::array());
    ASSERT_EQ(reply["messages"].size(), 3u);
    EXPECT_EQ(reply["messages"][1], Json({{"role", "user"}, {"content", "¿Está todo bien?"}}));
    // The answer shown is trimmed, but the turn kept in the conversation is the model's own,
    // spaces included.
    EXPECT_EQ(reply["messages"][2], Json({{"role", "assistant"}, {"content", text_turn("  Todo en sincronía.  ")}}));
    const auto sent = turns(server);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
    const Json body = sent[0].json();
    EXPECT_EQ(body["lang"], "es");
    EXPECT_EQ(body["model"], "deep");
    // The old message and the question; the reply's third message is the answer, which came after
    // this request.
    EXPECT_EQ(body["messages"].size(), 2u);
    EXPECT_TRUE(events.named("agent_tool").empty());
}

TEST_F(Chat, ToolResultsGoBackWithTheNextRequest) {
    Json first = tool_turn("call-1", "log_tail", {{"n", 2}}, "Miro el registro.");
    // A second call in the same turn, with an unknown tool and an array as input. The input is
    // taken as an empty object in both the reply and the event, and the name reaches the tools
    // unchanged.
    first.push_back({{"type", "tool_use"}, {"id", "call-2"}, {"name", "no_such"}, {"input", Json::array({1})}});
    server.add_assistant_turn(first);
    server.add_assistant_turn(text_turn("Nada raro."));
    const Json reply = chat({{"question", "¿Qué pasó?"}, {"lang", "en"}, {"model", "fast"}});
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    EXPECT_EQ(reply["answer"], "Nada raro.");
    // The calls are listed in the order the model made them, and the unknown tool is listed like
    // the other.
    EXPECT_EQ(reply["tools"], Json::array({{{"name", "log_tail"}, {"input", {{"n", 2}}}},
                                           {{"name", "no_such"}, {"input", Json::object()}}}));
    const auto tool_events = events.named("agent_tool");
    ASSERT_EQ(tool_events.size(), 2u);
    EXPECT_EQ(tool_events[1], Json({{"event", "agent_tool"}, {"name", "no_such"}, {"input", Json::object()}}));

    const auto sent = turns(server);
    ASSERT_EQ(sent.size(), 2u);
    const Json body = sent[1].json();
    EXPECT_EQ(body["lang"], "en");
    EXPECT_EQ(body["model"], "fast");
    ASSERT_EQ(body["messages"].size(), 3u);
    // Both results travel in one user message, matched to their calls by id. The content is JSON
    // as text, so its spacing is part of the comparison. An unknown tool becomes a result with an
    // error in it, which lets the model carry on with the conversation.
    EXPECT_EQ(body["messages"][2],
              Json({{"role", "user"},
                    {"content",
                     {{{"type", "tool_result"}, {"tool_use_id", "call-1"}, {"content", R"({"lines": []})"}},
                      {{"type", "tool_result"},
                       {"tool_use_id", "call-2"},
                       {"content", R"({"error": "herramienta desconocida: no_such"})"}}}}}));
    // The question, the turn with the calls, their results and the final answer.
    EXPECT_EQ(reply["messages"].size(), 4u);
}

TEST_F(Chat, AModelThatKeepsCallingToolsStopsAfterTwelveExchanges) {
    // The same turn is served for each request, so nothing but the limit can end the loop. The
    // calls of the twelfth turn are still run, and the text beside them becomes the answer.
    server.repeat_assistant_turn(tool_turn("c", "log_tail", Json::object(), "sigo"));
    const Json reply = chat({{"question", "¿Y?"}});
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    EXPECT_EQ(turns(server).size(), 12u);
    EXPECT_EQ(reply["answer"], "sigo");
    EXPECT_EQ(reply["tools"].size(), 12u);
    EXPECT_EQ(reply["messages"].size(), 25u);  // the question, then 12 answers and 12 results
    EXPECT_EQ(events.named("agent_tool").size(), 12u);
}

TEST_F(Chat, RefusalsAndBadCommands) {
    const std::string path = "/projects/p1/nimbara/days/DAY05/agent";
    // Longer than the 300 characters of a body that an error message quotes, so the cut shows.
    const std::string long_body(400, 'x');
    struct Row {
        const char* name;
        standin::varnex::Reply reply;
        std::string error;
    };
    // A status of 200 is not enough: the body has to be a JSON object, or the chat fails with the
    // status and the body. JSON bodies are quoted with a space after colons and commas, other text
    // as it came.
    for (const auto& row :
         std::vector<Row>{{"a 500",
                           {.status = 500, .body = long_body, .content_type = "text/plain"},
                           "Varnex (500): " + long_body.substr(0, 300)},
                          {"a refusal", standin::varnex::Reply::detail(401, "session_expired"),
                           R"(Varnex (401): {"detail": "session_expired"})"},
                          {"a 200 without an object", standin::varnex::Reply::json(200, Json::array({1, 2})),
                           "Varnex (200): [1, 2]"},
                          {"a 200 that is not JSON",
                           {.status = 200, .body = "<html>", .content_type = "text/html"},
                           "Varnex (200): <html>"}}) {
        SCOPED_TRACE(row.name);
        server.script("POST", path, row.reply);
        const Json reply = chat({{"question", "¿Y?"}});
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"], row.error);
    }
    // Nothing is expected to listen on port 1. The wording of a connection error depends on the
    // system, so the test asks just for a text that is not empty.
    const Json unreachable = chat({{"question", "¿Y?"}, {"server", "http://127.0.0.1:1"}});
    EXPECT_EQ(unreachable["ok"], false);
    EXPECT_FALSE(unreachable["error"].get<std::string>().empty());

    const std::string needs = "agent_chat needs offload, server, token, project and day";
    // An empty string counts as a missing field, and the message names all five whichever one is
    // lacking.
    for (const char* field : {"offload", "server", "token", "project", "day"}) {
        SCOPED_TRACE(field);
        EXPECT_EQ(chat({{"question", "¿Y?"}, {field, ""}})["error"], needs);
    }
    EXPECT_EQ(chat({{"question", "   "}})["error"], "agent_chat needs a question");
    // The project becomes part of the request path, where "../p2" would lead to another project.
    EXPECT_THAT(chat({{"question", "¿Y?"}, {"project", "../p2"}})["error"].get<std::string>(), HasSubstr("project"));
    EXPECT_EQ(core->handle({{"cmd", "agent_warm"}})["error"], "agent_warm needs 'offload'");
    // Four scripted refusals, four requests: the commands turned down for their fields never
    // reached this server, and a refused exchange was not tried again.
    EXPECT_EQ(turns(server).size(), 4u);
}

TEST_F(Chat, TheRunsTokenGoesOnlyToTheRunsOwnServer) {
    // The run stays active for the rest of the test because its local_mode waits for TearDown. Its
    // server is the other one, which makes the default server the foreign one here.
    const Json started = core->handle({{"cmd", "local_run"},
                                       {"offload", day.string()},
                                       {"server", other.url()},
                                       {"token", "run-token"},
                                       {"project", "p1"},
                                       {"day", "DAY05"},
                                       {"resolve", "skip"},
                                       {"work", (tmp / "work").string()}});
    ASSERT_TRUE(started["ok"]) << started.dump();
    // Replaces the token the run started with, so "run-token" must not turn up in later requests.
    ASSERT_TRUE(core->handle({{"cmd", "set_token"}, {"token", "fresh"}})["ok"]);
    core->agent().emit_log("Render de A001C001 listo", "DAY05");

    // The filter ignores case: "render" finds the line that starts with "Render".
    other.add_assistant_turn(tool_turn("c1", "log_tail", {{"contains", "render"}}));
    other.add_assistant_turn(text_turn("Listo."));
    // The slash at the end must not make the run's server look like a different one. The command
    // brings its own token, and the run's current token is used in its place.
    ASSERT_TRUE(chat({{"question", "¿Y?"}, {"server", other.url() + "/"}, {"token", "cmd-token"}})["ok"]);
    server.add_assistant_turn(text_turn("Otro servidor."));
    ASSERT_TRUE(chat({{"question", "¿Y?"}, {"token", "cmd-token"}})["ok"]);

    const auto own = turns(other);
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].header("Authorization"), "Bearer fresh");
    // The run's support log is what log_tail reads.
    const std::string result = own[1].json()["messages"][2]["content"][0]["content"];
    EXPECT_THAT(result, HasSubstr("Render de A001C001 listo"));
    const auto foreign = turns(server);
    ASSERT_EQ(foreign.size(), 1u);
    // A server that is not the run's gets the token from the command and never sees the run's own,
    // even for the same project and day.
    EXPECT_EQ(foreign[0].header("Authorization"), "Bearer cmd-token");
}

// A warm-up and a question at once probe every file once: ffprobe runs are counted by a
// wrapper that the core is given as its prober.
TEST(WarmAndChat, AtOnceProbeTheDayOnce) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    const auto real = base::find_program("ffprobe");
    ASSERT_TRUE(real);
    // Results left by an earlier test would lower the number of ffprobe runs counted below.
    node::precheck::clear_probe_cache();
    test::TempDir tmp;
    const fs::path day = tmp / "DAY07";
    test::make_clip(day / "A001C001.mov", {.frames = 24, .timecode = "10:00:00:00", .width = 32, .height = 32});
    test::make_clip(day / "A001C002.mov", {.frames = 24, .timecode = "10:00:05:00", .width = 32, .height = 32});
    // Covers the start of both clips: it runs from 10:00:00 to 10:00:08 and the second clip starts
    // at 10:00:05.
    test::write_wav(day / "T01.WAV",
                    {.bext = test::Bext{.time_reference = std::uint64_t{10} * 3600 * 48000}, .seconds = 8});
    const fs::path count = tmp / "runs.txt";
    // The script adds a line to the count and then becomes the real ffprobe with the same
    // arguments, so the results are genuine. Appending keeps the lines of probes that run at the
    // same time from overwriting each other.
    const fs::path wrapper = test::write_file(tmp / "bin" / "ffprobe", "#!/bin/sh\necho run >> '" + count.string() +
                                                                           "'\nexec '" + real->string() + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);

    standin::varnex::Server server{{.token = "tok"}};
    server.start();
    // The turns are used up in order: the first question takes the first two, the second question
    // the other two.
    server.add_assistant_turn(tool_turn("c1", "day_summary", Json::object()));
    server.add_assistant_turn(text_turn("Tres archivos."));
    server.add_assistant_turn(tool_turn("c2", "clip_detail", {{"clip", "A001C002"}}));
    server.add_assistant_turn(text_turn("Cubierto."));
    test::EventLog events;
    Core core({.out = events.writer(), .checks = {.ffprobe = wrapper}});
    const Json common{{"offload", day.string()}, {"server", server.url()}, {"token", "tok"},
                      {"project", "p1"},         {"day", "DAY07"},         {"work", (tmp / "work").string()}};
    Json warm = common;
    warm["cmd"] = "agent_warm";
    // The reply comes back with the warm-up under way, so the question sent next can meet a probe
    // that has not finished.
    EXPECT_EQ(core.handle(warm)["warming"], true);
    Json ask = common;
    ask["cmd"] = "agent_chat";
    ask["question"] = "¿Cuántos archivos?";
    const Json first = core.handle(ask);
    ASSERT_TRUE(first["ok"]) << first.dump();
    const Json second = core.handle(ask);
    ASSERT_TRUE(second["ok"]) << second.dump();
    // Index 1 is the first question's second request, the one carrying the day_summary result;
    // this holds because the warm-up sends nothing to the server.
    const Json summary =
        base::parse_json(server.requests()[1].json()["messages"][2]["content"][0]["content"].get<std::string>());
    EXPECT_EQ(summary["clips"], 2);
    EXPECT_EQ(summary["wavs"], 1);
    std::size_t runs = 0;
    // The wrapper writes one line per run, so counting line ends counts the runs.
    for (const char c : base::read_file(count)) runs += c == '\n';
    EXPECT_EQ(runs, 3u);  // one per file, for the warm-up, both questions and their tools
    node::precheck::clear_probe_cache();
}

}  // namespace
}  // namespace qz::agent
