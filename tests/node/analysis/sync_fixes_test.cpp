/*
 * Checks the chain that turns a JSON file of corrections into a frame offset and a mute flag per
 * clip. Timecode text becomes a frame count at a rounded whole rate, and name patterns pick out
 * recordings and clips. SyncFixes::load reads the default, rules and mute patterns; offset_for
 * then lets the first matching rule decide for one WAV, and plan does this for whole sets of clips
 * and WAVs. load_applied and save_applied keep the resulting states on disk; there a damaged file
 * reads as empty, while a damaged corrections file is an error. Row names go to SCOPED_TRACE, so a
 * failure tells which row broke.
 */
#include "qz_dailies_node/analysis/sync_fixes.hpp"

#include "base/error.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::node::sync_fixes {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The rate is rounded to a whole number first, with halves going to the even side, and then every
// field is simply weighted and added. At 29.97 the count uses 30, so ten hours and 12 frames give
// 36000 * 30 + 12 = 1080012. No field is limited to its usual range: 00:00:01:-1 at 24 is 24 - 1 =
// 23.
TEST(SyncTimecode, ToFrames) {
    struct Row {
        const char* name;
        const char* tc;
        double fps;
        std::int64_t frames;
    };
    const std::vector<Row> rows = {
        {"24 fps", "10:00:00:12", 24, 864012},
        {"drop-frame separator counted as non-drop", "10:00:00;12", 29.97, 1080012},
        {"23.976 counts at 24", "01:00:00:00", 23.976, 86400},
        {"half rounds to even, down", "00:00:01:00", 24.5, 24},
        {"half rounds to even, up", "00:00:01:00", 25.5, 26},
        {"fields are not range-checked", "00:00:00:99", 24, 99},
        {"past 24 hours", "25:00:00:00", 24, 2160000},
        {"signed field", "00:00:01:-1", 24, 23},
        {"three-digit frames of a high-speed clip", "10:00:00:100", 120, 4320100},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tc_to_frames(row.tc, row.fps), row.frames);
    }
}

// Four fields must be present and each must be a whole number, so the empty second field in
// 10::00:00 is refused. The last two texts guard the integer range: the first has more digits than
// 64 bits can hold, while 90000000000000000 fits but overflows once multiplied by 3600 * 24.
TEST(SyncTimecode, ToFramesRefusesAnythingButFourWholeNumbers) {
    for (const char* tc : {"10:00:00", "10:00:00:00:00", "aa:00:00:00", "", "10:00:00:1.5", "10::00:00",
                           "99999999999999999999:00:00:00", "90000000000000000:00:00:00"}) {
        SCOPED_TRACE(tc);
        EXPECT_THROW(tc_to_frames(tc, 24), base::ValueError);
    }
    // The message has to quote the rejected text, so that whoever wrote the timecode can find it.
    try {
        tc_to_frames("10:00", 24);
        FAIL();
    } catch (const base::ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("'10:00'"));
    }
}

// The result is taken modulo one day and is never negative. At 25 fps a day is 2160000 frames, so
// two days and 50 frames back lands 50 frames, or two seconds, before midnight: 23:59:58:00.
TEST(SyncTimecode, FromFramesWrapsAtMidnight) {
    struct Row {
        const char* name;
        std::int64_t frames;
        double fps;
        const char* tc;
    };
    const std::vector<Row> rows = {
        {"one frame before midnight", -1, 24, "23:59:59:23"},
        {"24 hours is midnight", 2073600, 24, "00:00:00:00"},
        {"ten hours", 864012, 24, "10:00:00:12"},
        {"25 fps", 90000 * 10 + 24, 25, "10:00:00:24"},
        {"two days back", -2160000 * 2 - 50, 25, "23:59:58:00"},
        {"29.97 counts at 30", 1080012, 29.97, "10:00:00:12"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(frames_to_tc(row.frames, row.fps), row.tc);
    }
    // Each of these rates leaves no positive whole rate to divide by: 0.4 rounds to 0, and NaN
    // cannot be rounded at all. They must throw before the division.
    for (const double fps : {0.0, 0.4, -24.0, std::nan("")}) {
        SCOPED_TRACE(fps);
        EXPECT_THROW(frames_to_tc(10, fps), base::ValueError);
    }
}

// Shifting goes through the frame count and back, so it inherits the wrap at midnight: 2 - 4 = -2
// frames at 24 fps becomes 23:59:59:22. It also inherits the refusal of malformed text.
TEST(SyncTimecode, Shift) {
    EXPECT_EQ(shift_tc("00:00:00:02", -4, 24), "23:59:59:22");
    EXPECT_EQ(shift_tc("23:59:59:23", 1, 24), "00:00:00:00");
    EXPECT_EQ(shift_tc("10:00:00:00", 12, 24), "10:00:00:12");
    EXPECT_THROW(shift_tc("10:00", 1, 24), base::ValueError);
}

// A pattern matches in either of two ways, both ignoring case: as a plain prefix once trailing
// stars are removed, or as a glob over the whole name. An inner star stays literal in the prefix
// test, so x*y cannot match xya: the glob needs a final y. Slashes, leading dots and backslashes
// have no special meaning, unlike in shell path matching.
TEST(SyncPatterns, Matching) {
    struct Row {
        const char* name;
        const char* subject;
        const char* pattern;
        bool matches;
    };
    const std::vector<Row> rows = {
        {"prefix", "A_0008C001", "A_0008", true},
        {"prefix, any case", "a_0008c001", "A_0008", true},
        {"star, any case", "a12.wav", "A*", true},
        {"star mismatch", "B01.wav", "A*", false},
        {"trailing stars removed for the prefix", "A_0008C001", "A_0008**", true},
        {"empty pattern matches all", "X", "", true},
        {"only stars match all", "X", "***", true},
        {"question mark", "A01", "?01", true},
        {"question mark needs a character", "01", "?01", false},
        {"bracket set", "b01.wav", "[ab]01.wav", true},
        {"negated bracket set", "c01.wav", "[!ab]01.wav", true},
        {"negated bracket set mismatch", "a01.wav", "[!ab]01.wav", false},
        {"star inside", "xay", "x*y", true},
        {"star inside, no prefix fallback", "xya", "x*y", false},
        {"star matches a slash", "SOUND/T01.WAV", "*.wav", true},
        {"star matches a leading dot", ".T01.WAV", "*.wav", true},
        {"backslash is a plain character", "a\\b", "a\\b", true},
        {"backslash does not escape", "a*b", "a\\*b", false},
        {"unclosed bracket is literal", "a[b", "a[b", true},
        {"not a regular expression", "a1", "a.", false},
        {"regex metacharacters are plain", "T(1)+.wav", "T(1)+.wav", true},
        {"longer pattern", "A_00", "A_0008", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(name_matches(row.subject, row.pattern), row.matches);
    }
}

// Gives each test its own temporary folder, so no corrections file carries over from one test to
// another.
class SyncLoad : public ::testing::Test {
protected:
    // The name is fixed, so a second call in the same test replaces the first text. Load the file
    // before calling this again.
    fs::path file(std::string_view text) { return test::write_file(dir / "sync_offsets.json", text); }
    test::TempDir dir;
};

// Having no corrections is a normal state, not an error. No path, a path to nothing and a path to
// a folder must all give the neutral value: offset 0, no rules, nothing muted.
TEST_F(SyncLoad, AbsentOrNotAFileGivesNoCorrections) {
    for (const auto& path : {std::optional<fs::path>{}, std::optional<fs::path>{dir / "missing.json"},
                             std::optional<fs::path>{dir.path()}}) {
        const auto fixes = SyncFixes::load(path);
        EXPECT_EQ(fixes.default_, 0);
        EXPECT_TRUE(fixes.rules.empty());
        EXPECT_TRUE(fixes.mute.empty());
        EXPECT_FALSE(fixes.active());
    }
}

TEST_F(SyncLoad, ReadsDefaultRulesAndMute) {
    // Entries of rules that are not objects are dropped and the rest keep their order, so the rule
    // with -2 moves from index 4 to index 1. Mute entries are converted to text instead, so the
    // number 5 becomes the pattern "5".
    const auto fixes = SyncFixes::load(file(R"({"default": 3, "rules": [{"wav": "A*", "frames": 6}, 7, "x", null,
        {"from": "14:00:00:00", "frames": -2}], "mute": ["A_0001*", 5, "Ñu*"]})"));
    EXPECT_EQ(fixes.default_, 3);
    ASSERT_EQ(fixes.rules.size(), 2u);
    EXPECT_EQ(fixes.rules[0]["wav"], "A*");
    EXPECT_EQ(fixes.rules[1]["frames"], -2);
    EXPECT_EQ(fixes.mute, (std::vector<std::string>{"A_0001*", "5", "Ñu*"}));
    EXPECT_TRUE(fixes.muted("a_0001c002"));
    EXPECT_TRUE(fixes.muted("5"));
    EXPECT_FALSE(fixes.muted("B_0001C002"));
}

// active tells whether the file could change anything: a default other than zero, at least one
// usable rule, or a mute pattern. It is judged after unusable entries are dropped, so a list
// holding only 1 and 2 is inactive. A rule counts even without frames, because matching it
// replaces the default with 0.
TEST_F(SyncLoad, ActiveWhenAnythingApplies) {
    struct Row {
        const char* name;
        const char* json;
        bool active;
    };
    const std::vector<Row> rows = {
        {"empty object", "{}", false},
        {"zero default", R"({"default": 0, "rules": [], "mute": []})", false},
        {"null default", R"({"default": null})", false},
        {"default", R"({"default": -2})", true},
        {"rule", R"({"rules": [{"wav": "x"}]})", true},
        {"only entries that are not rules", R"({"rules": [1, 2]})", false},
        {"rules that are not a list", R"({"rules": {"wav": "x"}})", false},
        {"mute", R"({"mute": ["A*"]})", true},
        {"a single mute text is one pattern", R"({"mute": "A_0001"})", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SyncFixes::load(file(row.json)).active(), row.active);
    }
    // A bare text must become one whole pattern, not a list of its characters.
    const auto single = SyncFixes::load(file(R"({"mute": "A_0001"})"));
    EXPECT_EQ(single.mute, std::vector<std::string>{"A_0001"});
    EXPECT_FALSE(single.muted("B_0002"));
}

// A file that exists but cannot be understood must stop the load, since ignoring it would silently
// lose the corrections. The message carries the full path and the reason.
TEST_F(SyncLoad, BadFilesFailWithTheirPath) {
    struct Row {
        const char* name;
        const char* json;
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"invalid JSON", "{\"default\": ", "sync_offsets.json"},
        {"a list", "[1, 2]", "no es un objeto JSON"},
        {"a text", "\"x\"", "no es un objeto JSON"},
        {"default not a number", R"({"default": "abc"})", "default no es un número entero"},
        {"default a list", R"({"default": [1]})", "default no es un número entero"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = file(row.json);
        try {
            SyncFixes::load(path);
            // ADD_FAILURE records the problem and goes on, so the remaining rows still run; FAIL
            // would leave the test here.
            ADD_FAILURE() << "no error";
        } catch (const base::Error& e) {
            EXPECT_THAT(e.what(), HasSubstr("sync_offsets.json inválido (" + path.string() + "): "));
            EXPECT_THAT(e.what(), HasSubstr(row.reason));
        }
    }
}

// Bad bytes become U+FFFD, which is EF BF BD in UTF-8, instead of failing the whole file. The rule
// then matches a WAV name that holds the same replacement character.
TEST_F(SyncLoad, InvalidUtf8IsReplacedNotRefused) {
    const auto fixes =
        SyncFixes::load(file("{\"mute\": [\"A_00\xff*\"], \"rules\": [{\"wav\": \"T\xc3\", \"frames\": 2}]}"));
    EXPECT_EQ(fixes.mute, std::vector<std::string>{"A_00\xef\xbf\xbd*"});
    EXPECT_EQ(fixes.offset_for("T\xef\xbf\xbd", 0, 24), 2);
}

// Even a folder with the exact name of the corrections file must not raise an error.
TEST_F(SyncLoad, AFolderInItsPlaceCountsAsNoCorrections) {
    fs::create_directories(dir / "day" / "sync_offsets.json");
    EXPECT_FALSE(SyncFixes::load(dir / "day" / "sync_offsets.json").active());
}

// Text is parsed as a number and a real loses its fraction towards zero: -2.7 gives -2, where
// rounding down would give -3.
TEST_F(SyncLoad, DefaultsWrittenAsTextOrRealAreWholeNumbers) {
    EXPECT_EQ(SyncFixes::load(file(R"({"default": "4"})")).default_, 4);
    EXPECT_EQ(SyncFixes::load(file(R"({"default": -2.7})")).default_, -2);
}

// Fills a SyncFixes directly from JSON, without load and its filtering. Rules are therefore kept
// as written, default must be an integer and each mute entry a text. Absent members leave the
// fields as a new SyncFixes has them.
SyncFixes fixes_of(const char* json) {
    SyncFixes f;
    const Json data = base::parse_json(json);
    if (const Json* d = base::find_member(data, "default")) f.default_ = d->get<std::int64_t>();
    if (const Json* r = base::find_member(data, "rules"))
        for (const auto& rule : *r) f.rules.push_back(rule);
    if (const Json* m = base::find_member(data, "mute"))
        for (const auto& p : *m) f.mute.push_back(p.get<std::string>());
    return f;
}

// Rules are tried in file order and the first match ends the search. At 15:00, a12.wav fits both
// the A* rule and the 14:00 to 16:00 range, and gets 6 because A* comes first. The X2* rule has no
// frames, so it yields 0 rather than the default 2 or the 7 of the last rule. Empty wav and clips
// conditions match nothing here, although name_matches accepts an empty pattern.
TEST(SyncOffsetFor, FirstMatchingRuleDecides) {
    const auto fixes = fixes_of(R"({"default": 2, "rules": [
        {"wav": "A*", "frames": 6},
        {"from": "14:00:00:00", "to": "16:00:00:00", "frames": 12},
        {"clips": ["C_0003*"], "frames": -3},
        {"wav": ["x1.wav", "X2*"]},
        {"wav": "", "clips": [], "frames": 99},
        {"to": "02:00:00:00", "frames": 7}]})");
    // Start positions are frame counts, so they must be made at the same 24 fps that is passed to
    // offset_for.
    const std::int64_t at_15 = tc_to_frames("15:00:00:00", 24);
    const std::int64_t at_17 = tc_to_frames("17:00:00:00", 24);
    struct Row {
        const char* name;
        const char* wav;
        std::int64_t start;
        std::optional<std::vector<std::string>> clips;
        std::int64_t offset;
    };
    const std::vector<Row> rows = {
        {"by name, any case", "a12.wav", at_15, std::nullopt, 6},
        {"by range", "B01.wav", at_15, std::nullopt, 12},
        {"range ends included", "B01.wav", tc_to_frames("16:00:00:00", 24), std::nullopt, 12},
        {"by covered clip", "B01.wav", at_17, std::vector<std::string>{"B_0001C001", "c_0003c004"}, -3},
        {"clips not given", "B01.wav", at_17, std::nullopt, 2},
        {"a matching rule with no frames ends the search", "X2_b.wav", 0, std::nullopt, 0},
        {"range without a start", "B01.wav", tc_to_frames("01:00:00:00", 24), std::nullopt, 7},
        {"empty wav and clips do not match everything", "Z.wav", at_17, std::vector<std::string>{}, 2},
        {"nothing matches: default", "B01.wav", at_17, std::vector<std::string>{"B_0001C001"}, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fixes.offset_for(row.wav, row.start, 24, row.clips), row.offset);
    }
}

// A start past 24 hours is not wrapped, so 30:00 still lies after 20:00. The bound is converted at
// the rate given: at 25 fps it is 1800000 frames, and 19:59:59:24 is 1799999, one short. Counted
// at 24 it would be 1728000 and would wrongly match.
TEST(SyncOffsetFor, RangeWithoutEndIsOpen) {
    const auto fixes = fixes_of(R"({"rules": [{"from": "20:00:00:00", "frames": 5}]})");
    EXPECT_EQ(fixes.offset_for("a.wav", tc_to_frames("30:00:00:00", 25), 25), 5);
    EXPECT_EQ(fixes.offset_for("a.wav", tc_to_frames("19:59:59:24", 25), 25), 0);
}

// Malformed rule values surface when an offset is asked for. The last rule names x, which does not
// match a.wav, and must still throw: a bad frames value is not hidden by a rule that fails to
// apply.
TEST(SyncOffsetFor, BadBoundsFail) {
    for (const char* json :
         {R"({"rules": [{"from": "14:00", "frames": 5}]})", R"({"rules": [{"to": 12, "frames": 5}]})",
          R"({"rules": [{"wav": "x", "frames": "many"}]})"}) {
        SCOPED_TRACE(json);
        EXPECT_THROW(fixes_of(json).offset_for("a.wav", 0, 24), base::ValueError);
    }
}

TEST(SyncWavForClip, LargestOverlapFirstOnTies) {
    // Extents hold a start and a length in frames. The clip covers 1000 up to 1240, so W1 and W2
    // share 100 frames each with it, while W3 runs from 900 to 1300 and shares all 240.
    Extents wavs;
    wavs.set("W1", {1000, 100});
    wavs.set("W2", {1050, 100});
    wavs.set("W3", {900, 400});
    EXPECT_EQ(wav_for_clip({1000, 240}, wavs), "W3");
    Extents tie;
    tie.set("late", {1120, 100});
    tie.set("early", {900, 120});
    EXPECT_EQ(wav_for_clip({1000, 240}, tie), "late");  // 100 frames each: first listed
    // Ends are exclusive: one WAV starts at 1240, where the clip ends, and the other ends at 1000,
    // where it starts. Neither shares a frame, so there is no match.
    Extents touching;
    touching.set("after", {1240, 100});
    touching.set("before", {900, 100});
    EXPECT_EQ(wav_for_clip({1000, 240}, touching), std::nullopt);
    EXPECT_EQ(wav_for_clip({1000, 240}, {}), std::nullopt);
}

TEST(SyncPlan, OffsetsPerWavAndStatesPerClip) {
    const auto fixes = fixes_of(R"({"default": 4, "rules": [
        {"wav": "W1*", "frames": 0},
        {"clips": ["A_0002*"], "frames": -6}], "mute": ["A_0003"]})");
    Extents clips;
    clips.set("A_0001C001", {1000, 200});
    clips.set("A_0002C001", {2000, 200});
    clips.set("A_0003C001", {3000, 200});
    clips.set("A_0004C001", {9000, 200});
    Extents wavs;
    wavs.set("W1.wav", {900, 400});
    wavs.set("W2.wav", {1950, 300});
    wavs.set("W3.wav", {2990, 300});
    wavs.set("W4.wav", {7000, 100});
    const Plan p = plan(fixes, clips, wavs, 24);
    // Only offsets other than zero are listed, which is why W1.wav is missing. W2.wav gets -6
    // through the clip it covers, and W4.wav covers no clip but still gets the default.
    EXPECT_EQ(p.offsets.entries(),
              (std::vector<std::pair<std::string, std::int64_t>>{{"W2.wav", -6}, {"W3.wav", 4}, {"W4.wav", 4}}));
    // Every clip gets a state, even a neutral one, in the order the clips were given. Muting
    // follows the clip name and leaves the offset alone, so A_0003C001 keeps 4.
    EXPECT_EQ(p.desired.at("A_0001C001"), (SyncState{0, false}));
    EXPECT_EQ(p.desired.at("A_0002C001"), (SyncState{-6, false}));
    EXPECT_EQ(p.desired.at("A_0003C001"), (SyncState{4, true}));
    EXPECT_EQ(p.desired.at("A_0004C001"), (SyncState{4, false}));  // no WAV: the default
    EXPECT_EQ(p.desired.entries().front().first, "A_0001C001");
    EXPECT_EQ(ZERO.to_json().dump(), R"({"offset":0,"mute":false})");
}

// Unlike the corrections, the applied states fall back to an empty object whenever they cannot be
// read, so callers can look up keys without handling errors.
TEST(SyncApplied, LoadNeverFails) {
    test::TempDir dir;
    EXPECT_EQ(load_applied(dir / "missing.json"), Json::object());
    EXPECT_EQ(load_applied(test::write_file(dir / "bad.json", "{not json")), Json::object());
    EXPECT_EQ(load_applied(test::write_file(dir / "list.json", "[1]")), Json::object());
    EXPECT_EQ(load_applied(dir.path()), Json::object());
    EXPECT_EQ(load_applied(test::write_file(dir / "ok.json", R"({"A": {"offset": 2, "mute": false}})"))["A"]["offset"],
              2);
}

// Keys are sorted at each level, whatever order they were added in, so equal states give identical
// files. Ñ sorts after the ASCII names because its first UTF-8 byte is higher, and the extra fps
// member is kept as a real.
TEST(SyncApplied, SaveSortsEveryKeyAndCreatesTheFolder) {
    test::TempDir dir;
    Json states = Json::object();
    states["B_0001"] = {{"offset", 2}, {"mute", false}, {"fps", 24.0}};
    states["A_0001"] = {{"offset", 0}, {"mute", true}};
    states["Ñ_0001"] = SyncState{-1, false}.to_json();
    const auto path = dir / "out" / "sub" / "sync_applied.json";
    save_applied(path, states);
    EXPECT_EQ(base::read_file(path),
              "{\n  \"A_0001\": {\n    \"mute\": true,\n    \"offset\": 0\n  },\n"
              "  \"B_0001\": {\n    \"fps\": 24.0,\n    \"mute\": false,\n    \"offset\": 2\n  },\n"
              "  \"Ñ_0001\": {\n    \"mute\": false,\n    \"offset\": -1\n  }\n}");
    EXPECT_EQ(load_applied(path)["B_0001"]["offset"], 2);
    // No temporary file may stay beside the result after a successful save.
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    // A regular file stands where the folder should go, so the folder cannot be created. Saving
    // has to report that, unlike loading.
    test::write_file(dir / "file", "x");
    EXPECT_THROW(save_applied(dir / "file" / "sync_applied.json", states), base::Error);
}

}  // namespace
}  // namespace qz::node::sync_fixes
