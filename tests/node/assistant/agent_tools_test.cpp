// The assistant's tools on a day known without media: run_tool's bounds and refusals, the
// model's inputs as outside input, log_tail's counts, clip_detail's overlaps, and
// delivery_check on the files a local run leaves in its day folder.

#include "qz_dailies_node/assistant/agent_tools.hpp"

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/pipeline/local.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace qz::node::agent_tools {

namespace {

namespace fs = std::filesystem;

// The name is copied into the first field and not moved, because the path is built from it in the
// same initializer and a moved-from string would give a path without it.
ClipInfo clip(std::string name, std::int64_t start, std::int64_t frames, double fps = 24.0) {
    return {.name = name, .path = "/day/CAM A/" + name + ".mov", .start = start, .frames = frames, .fps = fps};
}

// Unlike clip, no extension is added: the name is passed with its own, so a day can hold both
// "T001.WAV" and "T003.wav" and the lookups meet mixed case.
WavInfo wav(std::string name, std::int64_t start, std::int64_t frames, std::string scene = "", std::string take = "") {
    return {.name = name, .path = "/day/SOUND/" + name, .start = start, .frames = frames, .scene = scene, .take = take};
}

// 10:00:00:00 at 24 fps.
constexpr std::int64_t TEN = 864000;

// The day the expected numbers below are computed from. In frames, the first clip covers 864000 to
// 864240, T001 863952 to 864152, T002 864100 to 864500, and T003 exactly the second clip, 865000
// to 865480. Moving one of these changes the overlaps, percentages and timecodes in several tests.
DayProbe known_day() {
    DayProbe day;
    day.precheck.fps = 24.0;
    // The first name carries a suffix so that lookups by a shorter name have something to
    // complete; the last clip has zero frames, for the case where a share of its length cannot be
    // computed.
    day.clips = {clip("A001C001_261002_100000_h1", TEN, 240), clip("A001C002", TEN + 1000, 480),
                 clip("A001C0030", TEN + 5000, 0)};
    day.wavs = {wav("T001.WAV", TEN - 48, 200, "12A", "3"), wav("T002.WAV", TEN + 100, 400, "12A", "4"),
                wav("T003.wav", TEN + 1000, 480)};
    return day;
}

// Ties a ToolContext to a temporary work folder and a fake probe. The probe lambda captures this,
// so a Fixture must stay where it was built; the atomic member already rules out copying and
// moving it.
struct Fixture {
    // Without a project and a day code the context has no recorded run to find; DeliveryCheck
    // passes both to get one.
    explicit Fixture(DayProbe day = known_day(), std::string project = "", std::string day_code = "")
        : context({.offloads = {"/day"}, .work_dir = work.path(), .project_id = project, .day = day_code},
                  [this, day](const std::vector<fs::path>&, double) {
                      // Counted per call of the probe, not per tool call, so a test can tell a
                      // kept day from one probed again.
                      ++probes;
                      return day;
                  }) {}
    // Parses the answer so that tests compare values and not spacing or member order. Tests about
    // the exact text or about cut answers call run_tool directly.
    Json call(std::string_view name, const Json& input = Json::object()) {
        return base::parse_json(run_tool(context, name, input));
    }
    // Declared before context because members are built in declaration order and context's
    // initializer already reads work.path().
    test::TempDir work;
    std::atomic<int> probes{0};
    ToolContext context;
};

TEST(RunTool, UnknownNamesAndFailingToolsAnswerWithTheirError) {
    Fixture f;
    // Compared as raw text: the message repeats the unknown name, and the answer is still a JSON
    // object with a single "error" member.
    EXPECT_EQ(run_tool(f.context, "rm -rf", Json::object()), R"({"error": "herramienta desconocida: rm -rf"})");

    // An exception from the probe does not leave run_tool. It becomes the answer, with the
    // exception's type name in front of its message.
    ToolContext failing({.offloads = {"/day"}}, [](const std::vector<fs::path>&, double) -> DayProbe {
        throw base::ValueError("sin ffprobe");
    });
    EXPECT_EQ(run_tool(failing, "day_summary", Json::object()), R"({"error": "ValueError: sin ffprobe"})");
    // A failed probe is not kept: the next call probes again.
    int calls = 0;
    // Throws on the first call only. The counter is captured by reference, so the test can read
    // how often the probe really ran.
    ToolContext flaky({.offloads = {"/day"}}, [&](const std::vector<fs::path>&, double) -> DayProbe {
        if (++calls == 1) throw base::Error("disco ocupado");
        return known_day();
    });
    EXPECT_EQ(run_tool(flaky, "clip_detail", {{"clip", "A001C002"}}), R"({"error": "Error: disco ocupado"})");
    EXPECT_EQ(base::parse_json(run_tool(flaky, "clip_detail", {{"clip", "A001C002"}}))["clip"], "A001C002");
    // One failed probe plus one good one; a context that kept the failure would stop at 1 and
    // repeat the error.
    EXPECT_EQ(calls, 2);
}

TEST(RunTool, LongAnswersAreCutToTheirFirst60000Characters) {
    Fixture f;
    std::string accented;
    // "é" takes two bytes in UTF-8, so 70000 characters are 140000 bytes. That separates a limit
    // in characters from one in bytes, and a cut at an arbitrary byte could split a letter.
    for (int i = 0; i < 70000; ++i) accented += "é";
    f.context.set_log_lines([&] { return std::vector<std::string>{accented}; });
    const std::string text = run_tool(f.context, "log_tail", Json::object());
    // The cut falls inside the long string. The mark closes that string and the object but not the
    // array, so the answer is no longer valid JSON and the test reads it as text instead of
    // through call.
    ASSERT_TRUE(text.ends_with("… [recortado]\"}"));
    const std::string kept = text.substr(0, text.size() - std::string(CUT_MARK).size());
    // The limit applies to what is kept; the mark comes on top, so a cut answer is longer than
    // MAX_TOOL_CHARS by the mark's own length.
    EXPECT_EQ(base::code_point_count(kept), MAX_TOOL_CHARS);
    EXPECT_TRUE(kept.starts_with(R"({"lines": ["éé)"));
    EXPECT_TRUE(base::is_valid_utf8(text));
}

TEST(RunTool, TheModelsInputsAreOutsideInput) {
    Fixture f;
    // Three lines are enough to tell the bounds apart: a huge count gives a, b and c, a count
    // below one gives just c.
    f.context.set_log_lines([] { return std::vector<std::string>{"a", "b", "c"}; });
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        const char* tool;
        Json input;
        Json expected;  // the whole answer, or {"error": ...}
    };
    // Two kinds of refusal are expected. A value of the wrong type or a number that is not finite
    // answers with "ValueError:", while a well-typed name that matches nothing gets a plain
    // message quoting it. Counts that are finite but out of range are clamped and not refused;
    // 1e308 has to be clamped as a double, since converting it to an integer first is undefined in
    // C++.
    const std::vector<Row> rows = {
        {"a path is no clip name",
         "clip_detail",
         {{"clip", "../../etc/passwd"}},
         {{"error", "no hay un clip llamado '../../etc/passwd' en la jornada"}}},
        {"a path is no WAV name",
         "wav_levels",
         {{"wav", "/etc/passwd"}},
         {{"error", "no hay un WAV llamado '/etc/passwd' en la jornada"}}},
        {"NaN is no step",
         "wav_levels",
         {{"wav", "T001.WAV"}, {"step_s", nan}},
         {{"error", "ValueError: step_s debe ser un número finito"}}},
        {"a text is no count", "log_tail", {{"n", "5"}}, {{"error", "ValueError: n debe ser un número finito"}}},
        {"an array is no time",
         "find_claps",
         {{"wav", "T001.WAV"}, {"t0", Json::array({1, 2})}},
         {{"error", "ValueError: t0 debe ser un número finito"}}},
        {"an object is no name",
         "clip_detail",
         {{"clip", {{"a", 1}}}},
         {{"error", "ValueError: clip debe ser un texto"}}},
        {"a huge count is the most lines", "log_tail", {{"n", 1e308}}, {{"lines", {"a", "b", "c"}}}},
        {"an array input counts as no input", "log_tail", Json::array({1, 2}), {{"lines", {"a", "b", "c"}}}},
        {"a negative count is one line", "log_tail", {{"n", -7}}, {{"lines", {"c"}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Compares the whole answer, so an extra member beside "error" or "lines" would fail the
        // row too.
        EXPECT_EQ(f.call(row.tool, row.input), row.expected);
    }
}

TEST(RunTool, WhatTheModelReadsIsSpanishWhateverTheOperatorsLanguage) {
    Fixture f;
    // The language is process-wide, so it is set around the call alone and put back before the
    // check reads the result.
    i18n::set_language("en");
    const Json out = f.call("day_summary");
    i18n::set_language("es");
    EXPECT_TRUE(out["precheck_text"][0].get<std::string>().starts_with("Revisión previa:")) << out["precheck_text"][0];
}

TEST(LogTail, CountsAndFilter) {
    Fixture f;
    std::vector<std::string> lines;
    // Odd numbers give "Render", even ones "copia". The last line is therefore "copia 300" and the
    // last render line "Render 299".
    for (int i = 1; i <= 300; ++i)
        lines.push_back(i % 2 ? "Render " + std::to_string(i) : "copia " + std::to_string(i));
    f.context.set_log_lines([&] { return lines; });
    struct Row {
        Json input;
        std::size_t count;
        std::string last;
    };
    // A count of 0 acts like no count and gives 60, 1000 is held at 200, and 2.9 loses its
    // fraction. The "RENDER" row shows that case is ignored and that the filter runs before the
    // count: of the last three lines, 298 to 300, only one is a render, yet three are expected
    // (295, 297 and 299).
    for (const auto& row : std::vector<Row>{{{{"n", 0}}, 60, "copia 300"},
                                            {Json::object(), 60, "copia 300"},
                                            {{{"n", 1000}}, 200, "copia 300"},
                                            {{{"n", 2.9}}, 2, "copia 300"},
                                            {{{"n", 3}, {"contains", "RENDER"}}, 3, "Render 299"},
                                            {{{"contains", "nada"}}, 0, ""}}) {
        SCOPED_TRACE(row.input.dump());
        const Json out = f.call("log_tail", row.input);
        // An ASSERT, so that a wrong size ends the test before the last element is read.
        ASSERT_EQ(out["lines"].size(), row.count);
        // An empty array has no last element to ask for, which is the case for the "nada" row.
        if (row.count > 0) EXPECT_EQ(out["lines"].back(), row.last);
    }
    // Without a local run there are no lines.
    Fixture bare;
    // No line source was set on this context; the tool answers with an empty list and not with an
    // error.
    EXPECT_EQ(bare.call("log_tail"), Json({{"lines", Json::array()}}));
}

TEST(Helpers, TimecodeAndNameLookups) {
    EXPECT_EQ(detail::tc(0, 24.0), "00:00:00:00");
    // Frame 23 is the last of a second at 24 fps, so the seconds field must not have moved yet.
    EXPECT_EQ(detail::tc(TEN + 23, 24.0), "10:00:00:23");
    // At 23.976 the frames are counted 24 to the second: 864024 / 24 is 36001 seconds, which reads
    // 10:00:01:00. Dividing by the fractional rate would drift away from that.
    EXPECT_EQ(detail::tc(TEN + 24, 23.976), "10:00:01:00");
    EXPECT_EQ(detail::tc(25LL * 3600 * 25 + 5, 25.0), "25:00:00:05");  // hours are not wrapped

    const DayProbe day = known_day();
    struct Row {
        const char* name;
        const char* expected;  // "" for none
    };
    // A name may be just the beginning of a clip's name, and the first match in the day's order
    // wins. "A001C00" begins all three names and gives the first; the empty text begins any name,
    // so it gives the first as well.
    for (const auto& row : std::vector<Row>{{"A001C002", "A001C002"},
                                            {"A001C00", "A001C001_261002_100000_h1"},
                                            {"A001C0030", "A001C0030"},
                                            {"", "A001C001_261002_100000_h1"},
                                            {"B", ""}}) {
        SCOPED_TRACE(row.name);
        const ClipInfo* c = detail::find_clip(day.clips, row.name);
        // A null pointer means no match; it is turned into "" so that found and missing rows share
        // one comparison.
        EXPECT_EQ(c ? c->name : "", row.expected);
    }
    // WAV lookups ignore case in both directions and also accept a beginning without the
    // extension. "t00" fits three files and gives T001.WAV, the first of them.
    for (const auto& row : std::vector<Row>{{"t002.wav", "T002.WAV"},
                                            {"T003", "T003.wav"},
                                            {"t00", "T001.WAV"},
                                            {"T003.WAV", "T003.wav"},
                                            {"", "T001.WAV"},
                                            {"T9", ""}}) {
        SCOPED_TRACE(row.name);
        const WavInfo* w = detail::find_wav(day.wavs, row.name);
        EXPECT_EQ(w ? w->name : "", row.expected);
    }
}

TEST(ClipDetail, OverlapsLargestFirstAndTheWavsResolveWouldLeaveOut) {
    Fixture f;
    // Asks with a shortened name; the answer carries the full one, so the model learns which clip
    // was meant.
    const Json out = f.call("clip_detail", {{"clip", "A001C001"}});
    EXPECT_EQ(out["clip"], "A001C001_261002_100000_h1");
    EXPECT_EQ(out["camera"], "A");
    EXPECT_EQ(out["start_tc"], "10:00:00:00");
    EXPECT_EQ(out["frames"], 240);
    EXPECT_EQ(out["seconds"], 10.0);
    const Json& wavs = out["wavs_overlapping"];
    // T003 starts at 865000, long after this clip ends at 864240, so it must be absent. The size
    // is asserted because the elements are read next.
    ASSERT_EQ(wavs.size(), 2u);
    // T002 overlaps 140 frames, T001 152: T001 first.
    EXPECT_EQ(wavs[0], Json({{"wav", "T001.WAV"},
                             {"start_tc", "09:59:58:00"},
                             {"frames", 200},
                             {"overlap_frames", 152},
                             {"covers_clip", "63%"},
                             {"starts_after_clip_frames", -48},
                             {"scene", "12A"},
                             {"take", "3"}}));
    EXPECT_EQ(wavs[1]["wav"], "T002.WAV");
    // T002 starts 100 frames into the clip and runs past its end, so only 240 - 100 = 140 frames
    // count, not its own length of 400.
    EXPECT_EQ(wavs[1]["overlap_frames"], 140);
    // T002 does overlap, but the clip syncs with one WAV only, the one with the largest overlap,
    // so the other is listed as left out.
    EXPECT_EQ(out["wavs_left_out_of_sync"], Json({"T002.WAV"}));
    EXPECT_EQ(out["resolve_would_sync_with"], "T001.WAV");
    EXPECT_EQ(out["operator_pick"], nullptr);

    // A clip without length covers "?" of nothing; a clip no WAV touches syncs with none.
    const Json empty = f.call("clip_detail", {{"clip", "A001C0030"}});
    EXPECT_EQ(empty["wavs_overlapping"], Json::array());
    EXPECT_EQ(empty["resolve_would_sync_with"], nullptr);
    // The probe was made once for all of these.
    EXPECT_EQ(f.probes.load(), 1);
}

TEST(ClipDetail, AClipAtAnotherRateIsMeasuredInTheDaysFrames) {
    DayProbe day = known_day();
    // In the day's 24 fps this is 864000 to 864240, the same span as the first clip, so the same
    // two WAVs and the same 152 / 240 = 63% are expected. Compared unconverted, a start of 1728000
    // would lie far beyond the WAVs and none would overlap.
    day.clips.push_back(clip("B001C001", 2 * TEN, 480, 48.0));  // 10:00:00:00 at 48 fps, 10 s
    Fixture f(day);
    const Json out = f.call("clip_detail", {{"clip", "B001C001"}});
    EXPECT_EQ(out["start_tc"], "10:00:00:00");
    EXPECT_EQ(out["seconds"], 10.0);
    ASSERT_EQ(out["wavs_overlapping"].size(), 2u);
    EXPECT_EQ(out["wavs_overlapping"][0]["covers_clip"], "63%");
}

TEST(DeliveryCheck, ReadsWhatTheLocalRunLeftInItsDayFolder) {
    Fixture never;
    EXPECT_EQ(never.call("delivery_check"), Json({{"error", "esta jornada no se ha procesado en esta máquina"}}));

    Fixture f(known_day(), "p1", "DAY03");
    // "PROJ" differs from the project id "p1" on purpose of the check: the folder is found through
    // the day_dir in the recorded run, under the key "p1/DAY03".
    const fs::path day = f.work / "PROJ" / "DAY03";
    local::record_run(f.work.path(), "p1/DAY03", {{"day", "DAY03"}, {"day_dir", day.string()}});
    fs::create_directories(day / "out");
    // Holds more than the answer should carry: the start time, a phase's log, a folder path and a
    // "phases" entry that is no object. The expected report further down lacks them.
    base::write_json_atomic(day / "node_report.json",
                            {{"ok", false},
                             {"errors", {"render EDITORIAL: 1 failed"}},
                             {"held", true},
                             {"review", {{"problems", {"x"}}}},
                             {"started_at", "2026-10-01T10:00:00Z"},
                             {"phases",
                              {{"resolve", {{"clips", 3}, {"audio", {{"full", 2}}}, {"jobs", 3}, {"log", "long text"}}},
                               {"drive", {{"files", 4}, {"failed", Json::array()}, {"folder_path", "Dailies/DAY 03"}}},
                               {"note", "not a phase"}}}});
    base::write_json_atomic(day / "out" / "manifest.json",
                            {{"audio_check", {{"full", {"A"}}, {"synced", {"A"}}, {"silent", {"B"}}}},
                             {"renders",
                              {{{"label", "EDITORIAL"},
                                {"jobs", 3},
                                {"reused", 0},
                                {"failed", Json::array()},
                                {"seconds", 12.5},
                                {"render_fps", 40.1},
                                {"target_dir", "/x"}},
                               "not a render"}},
                             {"rendered_files", {"/out/P/DAY 03/EDITORIAL/CAM A/ESC01.mov", "/out/b.mxf"}}});
    // The first two clips hold the same state written in a different order and the third has
    // another offset, so one common state and one exception are expected.
    base::write_json_atomic(day / "out" / "sync_applied.json", {{"A001C001", {{"offset", 0}, {"mute", false}}},
                                                                {"A001C002", {{"mute", false}, {"offset", 0}}},
                                                                {"A001C003", {{"offset", 2}, {"mute", false}}}});
    base::write_json_atomic(day / "scene_picks.json", {{"A001C002", {{"scene", "7"}, {"take", "2"}, {"mos", false}}}});
    // Unreadable JSON in one file must cost only its own section; the others are still checked in
    // full below.
    test::write_file(day / "sync_offsets.json", "{broken");

    const Json out = f.call("delivery_check");
    EXPECT_EQ(out["day_dir"], day.string());
    EXPECT_EQ(
        out["report"],
        Json({{"ok", false},
              {"errors", {"render EDITORIAL: 1 failed"}},
              {"held", true},
              {"review", {{"problems", {"x"}}}},
              {"phases",
               {{"resolve", {{"jobs", 3}, {"clips", 3}}}, {"drive", {{"files", 4}, {"failed", Json::array()}}}}}}));
    // Taken out of the resolve phase, where the report keeps it, and given a place of its own
    // beside the report.
    EXPECT_EQ(out["audio"], Json({{"full", 2}}));
    // Only the silent clips remain from the manifest's audio check; the full and synced lists are
    // dropped.
    EXPECT_EQ(out["audio_check"], Json({{"silent", {"B"}}}));
    // The entry that is a plain text is skipped, and target_dir is left out of the one that stays.
    EXPECT_EQ(out["renders"], Json::array({{{"label", "EDITORIAL"},
                                            {"jobs", 3},
                                            {"reused", 0},
                                            {"failed", Json::array()},
                                            {"seconds", 12.5},
                                            {"render_fps", 40.1}}}));
    // Only file names are given, without the folders they were rendered to.
    EXPECT_EQ(out["rendered_files"], Json({"ESC01.mov", "b.mxf"}));
    // Member order does not make two states differ.
    EXPECT_EQ(out["sync_applied_common"], Json({{"offset", 0}, {"mute", false}}));
    EXPECT_EQ(out["sync_applied_exceptions"], Json({{"A001C003", {{"offset", 2}, {"mute", false}}}}));
    EXPECT_EQ(out["scene_picks"]["A001C002"]["scene"], "7");
    EXPECT_TRUE(out["sync_offsets"].contains("error"));

    // day_summary tells the last run of the day on this machine.
    EXPECT_EQ(f.call("day_summary")["last_run"], Json({{"ok", false},
                                                       {"started_at", "2026-10-01T10:00:00Z"},
                                                       {"finished_at", nullptr},
                                                       {"errors", {"render EDITORIAL: 1 failed"}},
                                                       {"held", true}}));
    EXPECT_FALSE(never.call("day_summary").contains("last_run"));

    // The saved pick reaches clip_detail; reading it writes nothing.
    const auto before = fs::last_write_time(day / "scene_picks.json");
    // The pick is found under the clip's name in scene_picks.json, in the same day folder
    // delivery_check read.
    EXPECT_EQ(f.call("clip_detail", {{"clip", "A001C002"}})["operator_pick"],
              Json({{"scene", "7"}, {"take", "2"}, {"mos", false}}));
    EXPECT_EQ(fs::last_write_time(day / "scene_picks.json"), before);
}

}  // namespace

}  // namespace qz::node::agent_tools
