// The Resolve stand-in's configuration file: paths relative to the file's folder, an overrides
// file by path, the "not running" forms, and a clear error for a value of the wrong type.

#include "standins/resolve/config.hpp"

#include "base/error.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

namespace qz::standin::resolve {
namespace {

TEST(ResolveStandinConfig, PathsAreRelativeToTheConfigurationFolder) {
    test::TempDir dir;
    // The overrides file is written before parsing because parse_config reads it during the call
    // and stores its content, not its path.
    test::write_file(dir / "reels.json", R"({"clips": {"A001C001.mov": {"properties": {"Reel Name": "A001"}}}})");
    // The second argument is the folder that relative paths are joined to: "luts" becomes
    // dir/luts, while the absolute "log" path stays as it is.
    const Config c = parse_config(base::parse_json(R"({"lut_root": "luts", "log": "/abs/calls.jsonl",
        "overrides": "reels.json", "ffprobe": "bin/ffprobe", "hide_constants": ["AUDIO_SYNC_WAVEFORM"],
        "faults": [{"call": "Render", "arg": "A001C001", "kind": "short", "times": 1}]})"),
                                  dir.path());
    EXPECT_EQ(c.lut_root, dir / "luts");
    EXPECT_EQ(c.log, std::filesystem::path("/abs/calls.jsonl"));
    EXPECT_EQ(c.ffprobe, dir / "bin/ffprobe");
    // The JSON has no "ffmpeg" key, so the field stays empty and no default path is made up.
    EXPECT_FALSE(c.ffmpeg);
    // The file's outer "clips" object is gone here: overrides is keyed directly by clip name.
    EXPECT_EQ(c.overrides["A001C001.mov"]["properties"]["Reel Name"], "A001");
    EXPECT_EQ(c.hidden_constants, std::vector<std::string>{"AUDIO_SYNC_WAVEFORM"});
    ASSERT_EQ(c.faults.size(), 1u);
    EXPECT_EQ(c.faults[0].kind, FaultKind::Short);
    EXPECT_EQ(c.faults[0].arg, "A001C001");
    EXPECT_EQ(c.faults[0].times, 1);
    EXPECT_TRUE(c.running);
}

// Either spelling, "running" set to false or "not_running" set to true, clears the same running
// flag.
TEST(ResolveStandinConfig, NotRunningAndBadValues) {
    EXPECT_FALSE(parse_config(base::parse_json(R"({"running": false})")).running);
    EXPECT_FALSE(parse_config(base::parse_json(R"({"not_running": true})")).running);
    struct Row {
        const char* text;
        const char* error;
    } rows[] = {
        {R"([])", "resolve stand-in: the configuration must be a JSON object"},
        {R"({"lut_root": 3})", "resolve stand-in: \"lut_root\" must be a text"},
        {R"({"faults": [{"kind": "false"}]})", "resolve stand-in: a fault needs its \"call\""},
        {R"({"faults": [{"call": "GetName", "kind": "explode"}]})", "resolve stand-in: unknown fault kind \"explode\""},
        {R"({"render_timeout_seconds": 0})", "resolve stand-in: \"render_timeout_seconds\" must be a positive number"},
    };
    // The whole message is compared, so its wording is part of what callers see. The first fault
    // row has a kind but no "call", and the second has a call with an unknown kind, so each
    // reaches a different check.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        try {
            parse_config(base::parse_json(row.text));
            // Without this line a bad value that parses quietly would let the row pass.
            ADD_FAILURE() << "no error";
        } catch (const base::Error& e) {
            EXPECT_STREQ(e.what(), row.error);
        }
    }
}

}  // namespace
}  // namespace qz::standin::resolve
