/*
 * Checks the clip names, report lines and JSON summary built by the review functions, mainly
 * through tables of inputs and expected results. Plain strings or Json values go into one
 * function, and what it returns is compared with the wording and order included. The wording
 * follows a process-wide language setting, so the fixture selects English first and the Spanish
 * checks switch it inside a test body. The last test builds its input with the precheck and
 * scene_take types, so a change in their dictionary forms shows up here too.
 */
#include "qz_dailies_node/analysis/review.hpp"

#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/precheck.hpp"
#include "qz_dailies_node/analysis/scene_take.hpp"

#include <gtest/gtest.h>

namespace qz::node::review {
namespace {

using Strings = std::vector<std::string>;

// The language outlives a test, so TearDown puts Spanish back even when the test switched it or
// failed. Without that, results elsewhere in the same process could depend on the order of
// running.
class Review : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::set_language("es"); }
};

TEST_F(Review, PlannedName) {
    struct Row {
        std::string name, scene, take;
        bool mos;
        std::string clip, expected;
    };
    // A name is ESC, the scene as given, _T, the take padded to two digits, and a camera letter:
    // scene 12, take 3 and clip B_0001C002_x give ESC12_T03_B. The letter comes from the clip when
    // a digit or an underscore follows it, else it is A, as for BX01. Without a scene or a take
    // the clip name comes back unchanged.
    const std::vector<Row> rows = {
        {"camera from the name", "12", "3", false, "B_0001C002_x", "ESC12_T03_B"},
        {"digit after the letter", "12", "3", false, "c002C002_x", "ESC12_T03_C"},
        {"no letter rule: A", "12", "3", false, "1234", "ESC12_T03_A"},
        {"letter then letter: A", "12", "3", false, "BX01", "ESC12_T03_A"},
        {"MOS", "45-1", "1", true, "A001C001", "ESC45-1_T01_A_MOS"},
        {"MOS without take", "45-1", "", true, "A001C001", "A001C001"},
        {"false start", "7", "FALSO", false, "A001C001", "ESC7_TFALSO_A"},
        {"no scene", "", "3", false, "A001C001", "A001C001"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(planned_name(row.scene, row.take, row.mos, row.clip), row.expected);
    }
}

// A name is reported when upper-case ESC is not followed by two digits: ESC3-1 fails, while
// ESC03-1 and ESC12 pass. Names that do not start that way, such as A001C001 or esc3, are left
// out, and the input order is kept.
TEST_F(Review, NamesLookWrong) {
    EXPECT_EQ(names_look_wrong({"ESC3-1_T02_A", "ESC03-1_T02_A", "A001C001", "esc3", "ESC", "ESC1", "ESC12"}),
              (Strings{"ESC3-1_T02_A", "ESC", "ESC1"}));
}

TEST_F(Review, DescribeReview) {
    struct Row {
        std::string name;
        Json reply;
        Strings lines;
    };
    // A severity other than warn or block gets the neutral dot, and an empty action gets no arrow.
    // Values that are not text are written as JSON with a blank after the colon, so this differs
    // from a plain dump(). A finding that is not an object is skipped without losing those after
    // it.
    const std::vector<Row> rows = {
        {"no reply", Json(), {}},
        {"empty reply", Json::object(), {}},
        {"not an object", Json::array({1}), {}},
        {"findings",
         Json{{"summary", "two problems"},
              {"findings", Json::array({Json{{"severity", "warn"}, {"text", "t"}, {"action", "a"}},
                                        Json{{"severity", "block"}, {"text", "b"}},
                                        Json{{"severity", "info"}, {"text", "i"}, {"action", ""}},
                                        Json{{"severity", "other"}, {"text", 12}, {"action", Json{{"x", 1}}}},
                                        Json("not an object"), Json{{"text", "no severity"}}})},
              {"blocking", true}},
         {"Review: two problems", "  ⚠ t → a", "  ✗ b", "  · i", "  · 12 → {\"x\": 1}", "  · no severity"}},
        {"summary not text", Json{{"summary", Json{{"n", 1}}}}, {"Review: {\"n\": 1}"}},
        {"no summary", Json{{"blocking", false}}, {}},
        {"a reply that says nothing", Json{{"summary", ""}, {"findings", Json::array()}, {"blocking", false}}, {}},
        {"findings without a summary",
         Json{{"summary", ""}, {"findings", Json::array({Json{{"text", "t"}}})}},
         {"  · t"}},
        {"findings not a list", Json{{"summary", "s"}, {"findings", "x"}}, {"Review: s"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(describe_review(row.reply), row.lines);
    }
    i18n::set_language("es");
    EXPECT_EQ(describe_review(Json{{"summary", "s"}}), Strings{"Revisión: s"});
}

TEST_F(Review, ProblemsOfASummary) {
    // A summary without problems: three clips expected, three in both outputs, three distinct
    // executive names and nothing failed. Each row changes just what it tests, so an unexpected
    // line points at the patch.
    const Json base_post = {{"expected_clips", 3},
                            {"outputs", {{"EDITORIAL", {{"count", 3}}}, {"EJECUTIVOS", {{"count", 3}}}}},
                            {"executive_names", {"ESC1_T01_A", "ESC2_T01_A", "ESC3_T01_A"}},
                            {"vistello", {{"present", 3}, {"failed", Json::array()}, {"enabled", true}}},
                            {"drive", {{"failed", Json::array()}, {"enabled", true}}}};
    struct Row {
        std::string name;
        Json patch;
        Strings problems;
    };
    // The executives' total is the length of executive_names, repeats included, which is why the
    // row with five names also sets present to 5. Repeated names are listed once and sorted. The
    // drive list of ten failures ends in a number and is cut after 8.
    const std::vector<Row> rows = {
        {"complete", Json::object(), {}},
        {"expected missing", {{"expected_clips", nullptr}, {"outputs", {{"EDITORIAL", {{"count", 1}}}}}}, {}},
        {"expected zero", {{"expected_clips", 0}, {"outputs", {{"EDITORIAL", {{"count", 1}}}}}}, {}},
        {"expected not a whole number", {{"expected_clips", "3"}, {"outputs", {{"EDITORIAL", {{"count", 1}}}}}}, {}},
        {"counts differ",
         {{"outputs", {{"EDITORIAL", {{"count", 2}}}, {"EJECUTIVOS", {{"count", 3}}}, {"VFX", {{"count", 0}}}}}},
         {"EDITORIAL: 2 of 3 clips rendered", "VFX: 0 of 3 clips rendered"}},
        {"same executive names",
         {{"executive_names", {"ESC2_T01_A", "ESC1_T01_A", "ESC2_T01_A", "ESC1_T01_A", "ESC3_T01_A"}},
          {"vistello", {{"present", 5}, {"enabled", true}}}},
         {"Executives with the same name: ESC1_T01_A, ESC2_T01_A"}},
        {"vistello short", {{"vistello", {{"present", 2}, {"enabled", true}}}}, {"Vistello: 2 of 3 executives"}},
        {"vistello disabled", {{"vistello", {{"present", 0}, {"enabled", false}}}}, {}},
        {"no executives", {{"executive_names", Json::array()}, {"vistello", {{"present", 0}, {"enabled", true}}}}, {}},
        {"failures cut to eight",
         {{"vistello", {{"present", 3}, {"enabled", true}, {"failed", {"v1", "v2"}}}},
          {"drive", {{"failed", {"1", "2", "3", "4", "5", "6", "7", "8", "9", 10}}}}},
         {"Vistello did not receive: v1, v2", "QZ Drive did not receive: 1, 2, 3, 4, 5, 6, 7, 8"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json post = base_post;
        // A patch replaces a whole top-level value and does not merge into it. A row that gives
        // vistello without failed therefore also covers a missing list.
        for (const auto& [k, v] : row.patch.items()) post[k] = v;
        EXPECT_EQ(postflight_problems(post), row.problems);
    }
    EXPECT_TRUE(postflight_problems(Json()).empty());
    EXPECT_TRUE(postflight_problems(Json::array()).empty());

    i18n::set_language("es");
    Json post = base_post;
    // One edit for each kind of problem, so the expected list also fixes their order.
    post["outputs"]["EDITORIAL"]["count"] = 2;
    post["vistello"]["present"] = 2;
    post["vistello"]["failed"] = {"v1"};
    post["drive"]["failed"] = {"d1"};
    post["executive_names"] = {"ESC1_T01_A", "ESC1_T01_A", "ESC3_T01_A"};
    EXPECT_EQ(postflight_problems(post),
              (Strings{"EDITORIAL: 2 de 3 clips renderizados", "Ejecutivos con el mismo nombre: ESC1_T01_A",
                       "Vistello: 2 de 3 ejecutivos", "Vistello no recibió: v1", "QZ Drive no recibió: d1"}));
}

TEST_F(Review, Preflight) {
    // The pre-check and the resolutions in the dictionary forms their own modules write.
    std::vector<Json> resolutions;
    // C0 and C1 are confirmed and C2 to C44 come from a single source, which gives the counts 2
    // and 43 below.
    for (int i = 0; i < 45; ++i) {
        scene_take::Resolution r{.clip = "C" + std::to_string(i),
                                 .status = i < 2 ? scene_take::TakeStatus::confirmed : scene_take::TakeStatus::single};
        // An overruled source makes even a confirmed clip worth attention, so C1 is listed and C0
        // is not.
        if (i == 1) r.overruled = {"ixml"};
        resolutions.push_back(r.as_dict());
    }
    precheck::Precheck pc{.clips = 45, .wavs = 3, .full = {"C0"}, .uncovered = {"C44"}};
    pc.pairs.push_back({.clip = "C9", .wav = "T009.WAV", .offset_estimate = 12, .how = "clock"});
    const Json precheck = pc.as_dict();
    // The first two nulls after the planned names are the sync rules and their notes; they must
    // come out as an empty list and an empty object, not as null.
    const Json pre =
        preflight(precheck, resolutions, Json{{"C0", "ESC1_T01_A"}}, Json(), Json(), Json::array({"/Volumes/A"}), "A");
    Strings keys;
    for (const auto& [k, v] : pre.items()) keys.push_back(k);
    EXPECT_EQ(keys, (Strings{"volumes", "disk_prefix", "precheck", "scene_take", "planned_executive_names",
                             "sync_rules", "sync_rule_notes"}));
    EXPECT_EQ(pre["precheck"].dump(),
              R"({"clips":45,"wavs":3,"full":["C0"],"partial":[],"uncovered":["C44"],"wav_unused":[],)"
              R"("camera_tc_is_clock":null,"tc_off_clock":[],"pairs":[)" +
                  pc.pairs[0].to_dict().dump() + R"(],"unpaired_clips":[],"unpaired_wavs":[]})");
    // Keys a pre-check does not have are null.
    EXPECT_EQ(preflight(Json{{"clips", 1}}, {}, Json(), Json(), Json(), Json(), Json())["precheck"]["pairs"], nullptr);
    EXPECT_EQ(pre["scene_take"]["counts"].dump(), R"({"confirmed":2,"single":43})");
    // C1 and the 43 single clips make 44 candidates, and the list stops at 40, so it runs from C1
    // to C40. The size is asserted first because the checks below index up to 39.
    ASSERT_EQ(pre["scene_take"]["attention"].size(), 40u);
    EXPECT_EQ(pre["scene_take"]["attention"][0]["clip"], "C1");
    EXPECT_EQ(pre["scene_take"]["attention"][39]["clip"], "C40");
    EXPECT_EQ(pre["sync_rules"], Json::array());
    EXPECT_EQ(pre["sync_rule_notes"], Json::object());
    EXPECT_EQ(pre["disk_prefix"], "A");
}

}  // namespace
}  // namespace qz::node::review
