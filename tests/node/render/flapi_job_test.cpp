// The FLAPI engine's rules that need no FLAPI: the deliverables file, matching an output to a
// deliverable, the CDL's ten values and a render deliverable's members.

#include "qz_dailies_node/render/flapi_job.hpp"

#include "base/error.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace qz::node;
using namespace qz::render_job::flapi_job;
using qz::base::Json;
using ::testing::ElementsAre;

// Keys come out in the map's own order, so comparing the result with a list checks order as well
// as names.
std::vector<std::string> names(const qz::base::OrderedMap<Json>& map) {
    std::vector<std::string> out;
    for (const auto& [k, v] : map) out.push_back(k);
    return out;
}

// An entry without a usable name is called "deliverable" plus its zero-based place in the array.
// Entries that are not objects are skipped but still counted: in the first case the unnamed
// objects sit at 2 and 4, hence deliverable2 and deliverable4.
TEST(LoadPresetsJson, ListsAndObjectsOfDeliverables) {
    qz::test::TempDir tmp;
    struct Case {
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {R"([{"Name": "EDIT"}, 3, {"Codec": "x"}, "no", {"Name": ""}])", {"EDIT", "deliverable2", "deliverable4"}},
        {R"({"deliverables": [{"Name": "A"}, {"Name": "B"}]})", {"A", "B"}},
        {R"([])", {}},
    };
    for (const auto& c : cases) {
        const auto path = qz::test::write_file(tmp / "d.json", c.text);
        EXPECT_EQ(names(load_presets_json(path)), c.want) << c.text;
    }
    // The first and last texts are valid JSON of the wrong shape, and must fail just as unparsable
    // text does. An empty array, by contrast, is a valid empty set.
    for (const std::string bad : {R"({"other": []})", "not json", R"("text")"}) {
        const auto path = qz::test::write_file(tmp / "bad.json", bad);
        EXPECT_THROW(load_presets_json(path), qz::base::Error) << bad;
    }
    EXPECT_THROW(load_presets_json(tmp / "missing.json"), qz::base::Error);
}

TEST(MatchDeliverable, PresetFirstThenLabel) {
    qz::base::OrderedMap<Json> d;
    d["EDIT"] = {{"Name", "EDIT"}, {"Codec", "ProRes"}};
    d["web"] = {{"Name", "web"}};
    struct Case {
        std::string preset, label;
        std::optional<std::string> want;
    } cases[] = {{"EDIT", "web", "EDIT"}, {"nope", "web", "web"}, {"", "web", "web"}, {"nope", "none", std::nullopt}};
    // With both "EDIT" and "web" present the preset wins. The label counts only when the preset is
    // empty or matches no key, and no match at all gives nullopt rather than an error.
    for (const auto& c : cases) {
        order::Output o;
        o.preset = c.preset;
        o.label = c.label;
        const auto got = match_deliverable(o, d);
        // ASSERT, not EXPECT: a missing match must end the test before the optional is
        // dereferenced.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.preset;
        if (got) EXPECT_EQ((*got)["Name"], *c.want);
    }
}

TEST(CdlValues, SlopeOffsetPowerSaturation) {
    // Ten different numbers, so that a swapped channel or group shows up in the result.
    order::CDL cdl;
    cdl.slope = {1.1, 1.2, 1.3};
    cdl.offset = {0.01, 0.02, 0.03};
    cdl.power = {0.9, 0.8, 0.7};
    cdl.saturation = 0.5;
    EXPECT_THAT(cdl_values(cdl), ElementsAre(1.1, 1.2, 1.3, 0.01, 0.02, 0.03, 0.9, 0.8, 0.7, 0.5));
}

TEST(DeliverableFromDict, AddsTheOutputFolderAndBurnIn) {
    order::Output o;
    o.target_dir = "/day/out/EDIT";
    EngineOptions options;
    // Disabled goes in as 1 and must come out as 0. The whole object is compared, which also
    // proves that no RenderBurnin key appears while the option is unset.
    Json got = detail::deliverable_from_dict({{"Name", "EDIT"}, {"Disabled", 1}}, o, options);
    EXPECT_EQ(got, (Json{{"Name", "EDIT"}, {"Disabled", 0}, {"OutputDirectory", "/day/out/EDIT"}}));
    options.burnin = "QZ burn";
    got = detail::deliverable_from_dict({{"Name", "EDIT"}}, o, options);
    EXPECT_EQ(got["RenderBurnin"], "QZ burn");
}

TEST(EngineOptions, DefaultsAndThePresetsFileFromTheOrdersFolder) {
    const EngineOptions d = EngineOptions::from(Json::object(), "/day");
    EXPECT_EQ(d.scene_format, "HD 1920x1080");
    EXPECT_EQ(d.scene_colourspace, "ARRI_LogC4_AWG4");
    EXPECT_EQ(d.frame_rate, 24.0);
    EXPECT_FALSE(d.render_presets_json);
    // The relative presets path is joined to the folder given as second argument, and the integer
    // 25 is accepted as a frame rate.
    const EngineOptions o = EngineOptions::from(
        {{"render_presets_json", "presets/d.json"}, {"frame_rate", 25}, {"scene_format", "UHD"}}, "/day");
    EXPECT_EQ(o.render_presets_json->string(), "/day/presets/d.json");
    EXPECT_EQ(o.frame_rate, 25.0);
    EXPECT_EQ(o.scene_format, "UHD");
}

TEST(EngineOptions, AFrameRateGivenAsTextIsReadTheSameInEveryLocale) {
    struct Row {
        const char* text;
        double rate;
    };
    // A leading number is enough ("29.97 fps"), and text without one falls back to 24. Under a
    // locale with a decimal comma, a locale-bound parser could stop at the point and read 23.976
    // as 23.
    const std::vector<Row> rows = {{"23.976", 23.976}, {"29.97 fps", 29.97}, {"25", 25.0}, {"fast", 24.0}};
    qz::test::in_each_locale([&] {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.text);
            EXPECT_DOUBLE_EQ(EngineOptions::from({{"frame_rate", row.text}}, "/day").frame_rate, row.rate);
        }
    });
}

}  // namespace
