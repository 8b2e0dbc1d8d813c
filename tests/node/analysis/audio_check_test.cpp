/*
 * Checks how recorded sound covers camera clips, with spans given as name, start frame and length
 * in frames. The table runs clips and WAVs through coverage and compares the JSON text, so key
 * order and list order count as much as the values. The describe tests feed that JSON to the text
 * summary, which depends on a process-wide language setting. The guide_only test works on plain
 * sets of names and shares nothing with the others.
 */
#include "qz_dailies_node/analysis/audio_check.hpp"

#include "qz_dailies_node/analysis/i18n.hpp"

#include <gtest/gtest.h>

namespace qz::node::audio_check {
namespace {

// The language outlives a test, so the destructor puts Spanish back after each one, even when an
// expectation failed halfway.
class AudioDescribe : public ::testing::Test {
protected:
    ~AudioDescribe() override { i18n::set_language("es"); }
};

TEST(Coverage, FullPartialNoneAndUnused) {
    struct Row {
        const char* name;
        std::vector<Span> clips;
        std::vector<Span> wavs;
        double tolerance;
        const char* expected;
    };
    // The first rows share one pair: the clip runs 1000 to 1240 and the WAV starts at 1005, so 5
    // frames lack sound. That passes at tolerance 10 and fails at 4; at 4.9 it must fail too,
    // which rules out rounding up to 5. In the equal overlap row each WAV covers 100 of 240
    // frames, and 140 are missing because only the best WAV counts, not the sum.
    const std::vector<Row> rows = {
        {"within tolerance is full",
         {{"C", 1000, 240}},
         {{"W", 1005, 295}},
         10,
         R"({"clips":1,"audio_files":1,"full":["C"],"partial":[],"none":[],"audio_unused":[],"ok":true})"},
        {"outside tolerance is partial",
         {{"C", 1000, 240}},
         {{"W", 1005, 295}},
         4,
         R"({"clips":1,"audio_files":1,"full":[],"partial":[{"clip":"C","audio":"W","missing_frames":5}],"none":[],"audio_unused":[],"ok":false})"},
        {"tolerance is cut to a whole number",
         {{"C", 1000, 240}},
         {{"W", 1005, 295}},
         4.9,
         R"({"clips":1,"audio_files":1,"full":[],"partial":[{"clip":"C","audio":"W","missing_frames":5}],"none":[],"audio_unused":[],"ok":false})"},
        {"negative tolerance is 0",
         {{"C", 1000, 240}},
         {{"W", 1000, 240}},
         -5,
         R"({"clips":1,"audio_files":1,"full":["C"],"partial":[],"none":[],"audio_unused":[],"ok":true})"},
        {"equal overlap: the first listed WAV is best, both used",
         {{"C", 1000, 240}},
         {{"late", 1140, 200}, {"early", 900, 200}},
         0,
         R"({"clips":1,"audio_files":2,"full":[],"partial":[{"clip":"C","audio":"late","missing_frames":140}],"none":[],"audio_unused":[],"ok":false})"},
        {"touching the end frame neither covers nor uses",
         {{"C", 1000, 240}},
         {{"W", 1240, 100}},
         10,
         R"({"clips":1,"audio_files":1,"full":[],"partial":[],"none":["C"],"audio_unused":["W"],"ok":false})"},
        {"negative length counts as 0",
         {{"C", 1000, -5}},
         {{"W", 900, 200}},
         10,
         R"({"clips":1,"audio_files":1,"full":[],"partial":[],"none":["C"],"audio_unused":["W"],"ok":false})"},
        {"nothing at all",
         {},
         {},
         10,
         R"({"clips":0,"audio_files":0,"full":[],"partial":[],"none":[],"audio_unused":[],"ok":true})"},
        {"orders kept",
         {{"B", 5000, 10}, {"A", 1000, 10}, {"Z", 0, 10}},
         {{"W2", 9000, 10}, {"W1", 990, 30}, {"W0", 4990, 30}},
         0,
         R"({"clips":3,"audio_files":3,"full":["B","A"],"partial":[],"none":["Z"],"audio_unused":["W2"],"ok":false})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(coverage(row.clips, row.wavs, row.tolerance).dump(), row.expected);
    }
}

TEST(GuideOnly, SilentCameraSoundOnlyWhenTheDayHasWavs) {
    const std::set<std::string> camera = {"A", "B", "C", "D"};
    // X has no camera clip and drops out; A and C come from one set each, so being in either is
    // enough.
    EXPECT_EQ(guide_only(camera, {"A", "X"}, {"C"}, true), (std::set<std::string>{"A", "C"}));
    EXPECT_TRUE(guide_only(camera, {"A", "B"}, {"C"}, false).empty());
    EXPECT_TRUE(guide_only({}, {"A"}, {"A"}, true).empty());
}

TEST_F(AudioDescribe, DescribeInBothLanguages) {
    // With tolerance 10, A_0001 is full, A_0002 lacks frames 200 to 240 and is partial, A_0003 has
    // nothing, and W3 meets no clip.
    Json result = coverage({{"A_0001", 0, 100}, {"A_0002", 200, 100}, {"A_0003", 1000, 100}},
                           {{"W1.wav", 0, 100}, {"W2.wav", 240, 100}, {"W3.wav", 5000, 10}}, 10);
    // Coverage does not produce this list in the table above; it is added by hand so that the last
    // part of the sentence appears.
    result["offspeed"] = {"A_0009"};
    i18n::set_language("es");
    EXPECT_EQ(describe(result),
              "1 de 3 clips con audio completo · 1 parcial(es) · sin audio: A_0003 · 1 WAV sin clip · 1 a otra "
              "velocidad (sin sync)");
    i18n::set_language("en");
    EXPECT_EQ(describe(result),
              "1 of 3 clips with full audio · 1 partial · no audio: A_0003 · 1 WAV without a clip · 1 at another "
              "speed (no sync)");
}

TEST_F(AudioDescribe, DescribeShowsTwelveUncoveredNamesAndOnlyWhatThereIs) {
    std::vector<Span> clips;
    for (int i = 1; i <= 14; ++i) clips.push_back({"C" + std::to_string(i), i * 1000, 10});
    i18n::set_language("en");
    // The list of names stops at twelve without a mark, while the count still says 14.
    EXPECT_EQ(describe(coverage(clips, {})),
              "0 of 14 clips with full audio · no audio: C1, C2, C3, C4, C5, C6, C7, C8, C9, C10, C11, C12");
    EXPECT_EQ(describe(coverage({{"A", 0, 10}}, {{"W", 0, 10}})), "1 of 1 clips with full audio");
    // Without clips the text is empty, even though one WAV is left over.
    EXPECT_EQ(describe(coverage({}, {{"W", 0, 10}})), "");
    EXPECT_EQ(describe(Json::object()), "");
}

}  // namespace
}  // namespace qz::node::audio_check
