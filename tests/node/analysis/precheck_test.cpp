// The pre-check's rules on probed records, and its probes against a stand-in prober that
// answers with the JSON each test gives and records how it was called.
#include "qz_dailies_node/analysis/precheck.hpp"

#include "base/error.hpp"
#include "base/text_decode.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <random>

#include <sys/stat.h>

namespace qz::node::precheck {

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// These texts are compared word for word with what analyze puts in its warnings, so a change of
// wording or punctuation there must be repeated here. Tests outside the English fixture expect the
// Spanish one.
const std::string NO_WAV = "La jornada no trae WAV del sonidista.";
const std::string NO_WAV_EN = "The day brings no WAV from the sound mixer.";

// The name decides whether the clip has a camera clock: "A_0001C001_250314_100000_a" gives 36000,
// "B001C001" gives none. The start and length are counted in the clip's own fps, which matters
// when the day runs at another rate.
ClipInfo clip(std::string name, std::int64_t start, std::int64_t frames, double fps = 24.0) {
    ClipInfo c;
    c.name = name;
    c.path = "/day/" + name + ".mov";
    c.start = start;
    c.frames = frames;
    c.fps = fps;
    c.clock = clock_of(name);
    return c;
}

// Unlike a clip, a WAV record carries no rate of its own, so its start and length must be given in
// frames of the rate the test passes for the day. Scene and take keep their defaults.
WavInfo wav(std::string name, std::int64_t start, std::int64_t frames) {
    WavInfo w;
    w.name = name;
    w.path = "/day/SOUND/" + name;
    w.start = start;
    w.frames = frames;
    return w;
}

// Keeps the order of the pairs, so a comparison also checks which pair was made first. The offset
// estimates are left out and need expectations of their own.
std::vector<std::string> names_of(const std::vector<Pair>& pairs) {
    std::vector<std::string> out;
    for (const auto& p : pairs) out.push_back(p.clip + "=" + p.wav);
    return out;
}

// The language is one setting for the whole process. The destructor puts Spanish back even after a
// failed ASSERT, because later tests in the same run compare Spanish texts.
class English : public ::testing::Test {
protected:
    English() { i18n::set_language("en"); }
    ~English() override { i18n::set_language("es"); }
};

// The clock is the six-digit group that follows another six-digit group, with underscores around
// both. For 163548 that is 16*3600 + 35*60 + 48 = 59748.
TEST(ClockOf, SecondOfTheDayFromTheName) {
    struct Row {
        const char* name;
        const char* clip;
        std::optional<std::int64_t> clock;
    };
    // In the row with four groups, 111111 would itself be a valid time, but it stands in the
    // date's place, so 235959 is read: 23*3600 + 59*60 + 59 = 86399. Hours, minutes and seconds
    // out of range give no clock, while midnight gives 0, which must stay distinct from no clock.
    const std::vector<Row> rows = {
        {"ARRI name", "A_0017C001_261002_163548_h1D4D", 59748},
        {"hour 24", "A_0017C001_261002_243548_x", std::nullopt},
        {"minute 60", "A_0017C001_261002_166048_x", std::nullopt},
        {"second 60", "A_0017C001_261002_163560_x", std::nullopt},
        {"midnight", "A_0017C001_261002_000000_x", 0},
        {"first match counts", "X_111111_235959_222222_000000_", 86399},
        {"needs the closing underscore", "A_0017C001_261002_163548", std::nullopt},
        {"no clock", "A001C003_250101AB", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(clock_of(row.clip), row.clock);
    }
}

// Time codes count at the rate rounded to a whole number, with no frames dropped: 29.97 counts as
// 30, so ten hours and 12 frames are 36000*30 + 12 = 1080012. Reading does not wrap: 25 hours stay
// 90000*24 = 2160000. Writing wraps at 24 hours both ways, so frame -1 shows as the last frame of
// the day.
TEST(PrecheckTimecode, ConversionsWrapForDisplayOnly) {
    EXPECT_EQ(tc_to_frames("10:00:00;12", 29.97), 1080012);
    EXPECT_EQ(tc_to_frames("25:00:00:00", 24), 2160000);
    EXPECT_EQ(frames_to_tc(-1, 24), "23:59:59:23");
    EXPECT_EQ(frames_to_tc(2073600, 24), "00:00:00:00");
    EXPECT_EQ(frames_to_tc(90000 + 24, 25), "01:00:00:24");
    for (const char* bad : {"10:00:00", "1:2:3:4:5", "a:b:c:d", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(tc_to_frames(bad, 24), base::ValueError);
    }
    // A rate of 0.3 rounds to 0 frames per second, which no time code can be divided by, so it
    // must be refused.
    EXPECT_THROW(frames_to_tc(1, 0.3), base::ValueError);
}

// A day with no clips counts as ok even though it carries the warning about the missing WAV,
// because ok looks at clips left without sound and not at the warnings. The text is compared
// whole, so the order of the members and the form 24.0 are fixed too.
TEST_F(English, NothingAtAll) {
    const Precheck p = analyze({}, {});
    EXPECT_EQ(base::dump_json(p.as_dict(), {.compact = true}),
              R"({"fps":24.0,"clips":0,"wavs":0,"full":[],"partial":[],"uncovered":[],"wav_unused":[],)"
              R"("camera_tc_is_clock":null,"tc_off_clock":[],"pairs":[],"unpaired_clips":[],"unpaired_wavs":[],)"
              R"("warnings":["The day brings no WAV from the sound mixer."],"needs_slate_measure":false,"ok":true})");
    EXPECT_THAT(describe(p),
                ElementsAre("Pre-check: 0 clips, 0 WAV",
                            "  by timecode: 0 with full sound, 0 partial, 0 without sound, 0 WAV without a clip",
                            "  ⚠ " + NO_WAV_EN, "  Everything matches by timecode."));
}

TEST_F(English, ClipsWithoutAnyWav) {
    // The first start is 36000*24 = 864000, the same second as the clock in the name, so the
    // camera's time code counts as time of day. The second clip has no clock and takes no part in
    // that decision.
    const Precheck p = analyze({clip("A_0001C001_250314_100000_a", 864000, 240), clip("B001C001", 0, 24)}, {});
    EXPECT_EQ(p.uncovered, (std::vector<std::string>{"A_0001C001_250314_100000_a", "B001C001"}));
    EXPECT_EQ(p.unpaired_clips, p.uncovered);
    // With no WAV at all the general warning stands alone; the one about clips with no WAV near
    // them is not added on top.
    EXPECT_EQ(p.warnings, std::vector<std::string>{NO_WAV_EN});
    EXPECT_EQ(p.camera_tc_is_clock, true);
    EXPECT_FALSE(p.ok());
    // A slate has to be measured only where a probable pair exists, and without WAVs there is
    // none, although the day is not ok.
    EXPECT_FALSE(p.needs_slate_measure());
    EXPECT_THAT(describe(p),
                ElementsAre("Pre-check: 2 clips, 0 WAV",
                            "  by timecode: 0 with full sound, 0 partial, 2 without sound, 0 WAV without a clip",
                            "  no sound: A_0001C001_250314_100000_a", "  no sound: B001C001", "  ⚠ " + NO_WAV_EN));
}

// Three clips of a day: one covered, one partly, one without timecode (start 01:00:00:00) whose
// camera clock pairs it with the WAV recorded at 10:19:58.
std::vector<ClipInfo> small_day_clips() {
    // At 24 fps, 864000 is 10:00:00 and 878400 is 10:10:00, as their names say. The third start,
    // 86400, is 01:00:00 while its name says 10:20:00, so it is both off the clock and without a
    // WAV by time code.
    return {clip("A_0001C001_250314_100000_a", 864000, 240), clip("A_0001C002_250314_101000_a", 878400, 480),
            clip("A_0001C003_250314_102000_a", 86400, 240)};
}
std::vector<WavInfo> small_day_wavs() {
    // T001 runs from 863990 to 864290 and encloses the first clip, 864000 to 864240. T002 begins
    // 100 frames after the start of the second clip. T003 begins at 37198*24 = 892752, two seconds
    // before the third clip's clock.
    return {wav("T001.WAV", 863990, 300), wav("T002.WAV", 878500, 480), wav("T003.WAV", 892752, 300)};
}

TEST(Analyze, SmallDayDictionaryForm) {
    const Precheck p = analyze(small_day_clips(), small_day_wavs(), 24.0, 10);
    // The estimate comes from the clock: the delta is 37200 - 37198 = 2 s, so the offset is 86400
    // - (37200 - 2)*24 = -806352. The second clip starts at 878400 and its WAV at 878500, hence
    // the 100 missing frames. The paired clip still counts as uncovered, and its WAV as unused,
    // because those lists go by time code alone.
    const Json expected = base::parse_json(R"({
 "fps": 24.0, "clips": 3, "wavs": 3,
 "full": ["A_0001C001_250314_100000_a"],
 "partial": [{"clip": "A_0001C002_250314_101000_a", "audio": "T002.WAV", "missing_frames": 100}],
 "uncovered": ["A_0001C003_250314_102000_a"],
 "wav_unused": ["T003.WAV"],
 "camera_tc_is_clock": true,
 "tc_off_clock": ["A_0001C003_250314_102000_a"],
 "pairs": [{"clip": "A_0001C003_250314_102000_a", "wav": "T003.WAV", "clip_start": 86400, "wav_start": 892752,
            "offset_estimate": -806352, "how": "clock"}],
 "unpaired_clips": [], "unpaired_wavs": [],
 "warnings": [
  "1 clip(s) con timecode que no es hora del día (A_0001C003_250314_102000_a … A_0001C003_250314_102000_a): jam perdido en parte de la jornada.",
  "1 clip(s) sin WAV por timecode tienen pareja probable por reloj de cámara: hay que medir la claqueta para sincronizarlos."],
 "needs_slate_measure": true, "ok": false})");
    // Both sides pass through the same dump, so the spacing of the expected text above does not
    // matter, while a wrong value or a missing member shows up in the text.
    EXPECT_EQ(base::dump_json(p.as_dict(), {.indent = 1}), base::dump_json(expected, {.indent = 1}));
}

TEST_F(English, SmallDayLines) {
    const Precheck p = analyze(small_day_clips(), small_day_wavs());
    const auto lines = describe(p);
    // Header, counts, one pair and two warnings make five lines. The uncovered clip has no line of
    // its own for missing sound because it already appears as a likely pair. The size is asserted
    // first since the lines are then read by index.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Pre-check: 3 clips, 3 WAV");
    EXPECT_EQ(lines[1], "  by timecode: 1 with full sound, 1 partial, 1 without sound, 1 WAV without a clip");
    // The time code shown is the WAV's start moved by the estimate: 892752 - 806352 = 86400, which
    // is 01:00:00:00 at 24 fps, the clip's own start.
    EXPECT_EQ(lines[2],
              "  likely pair: A_0001C003_250314_102000_a ↔ T003.WAV (WAV TC at 01:00:00:00 ±1 s; measure the slate)");
    EXPECT_EQ(lines[3], "  ⚠ " + p.warnings[0]);
    // The same result is described a second time in the other language. The lines made by describe
    // change with the setting, whereas the stored warnings keep the language in force when analyze
    // ran.
    i18n::set_language("es");
    const auto es = describe(p);
    EXPECT_EQ(es[0], "Revisión previa: 3 clips, 3 WAV");
    EXPECT_EQ(es[1], "  por timecode: 1 con sonido completo, 1 parcial(es), 1 sin sonido, 1 WAV sin clip");
    EXPECT_EQ(
        es[2],
        "  pareja probable: A_0001C003_250314_102000_a ↔ T003.WAV (TC del WAV a 01:00:00:00 ±1 s; medir claqueta)");
    EXPECT_EQ(es[4], lines[4]);  // warnings are worded when the day is analysed
}

TEST_F(English, UnpairedLinesAndWarning) {
    // A clip and a WAV far apart in length: nothing pairs; the clip has no WAV nearby.
    const Precheck p = analyze({clip("K001", 100, 48000)}, {wav("W1.WAV", 900000, 24)});
    EXPECT_TRUE(p.pairs.empty());
    EXPECT_EQ(p.warnings, std::vector<std::string>{"1 clip(s) without any WAV near: likely without direct sound "
                                                   "(false start, MOS, the sound mixer did not record)."});
    EXPECT_THAT(describe(p),
                ElementsAre("Pre-check: 1 clips, 1 WAV",
                            "  by timecode: 0 with full sound, 0 partial, 1 without sound, 1 WAV without a clip",
                            "  no sound: K001", "  WAV without a clip: W1.WAV", "  ⚠ " + p.warnings[0]));
}

// A clip is off the clock when its start and the time in its name differ by more than 300 s;
// exactly 300 s still agrees. Whether the whole day counts as time of day is decided by the median
// of the differences, so a few bad clips do not overturn it.
TEST(Analyze, TimecodeAgainstTheCameraClock) {
    struct Row {
        const char* name;
        std::vector<ClipInfo> clips;
        std::optional<bool> is_clock;
        std::vector<std::string> off;
        std::vector<std::string> warnings;
    };
    // Builds a 24 fps clip whose start lies the given seconds away from the clock in its name.
    // at("100000", 300) starts at 36300*24 = 871200. The text must be a valid time, since value()
    // throws when clock_of finds none.
    const auto at = [](const char* hhmmss, std::int64_t seconds_off) {
        const std::string name = std::string("A_0001C001_250314_") + hhmmss + "_a";
        return clip(name, (clock_of(name).value() + seconds_off) * 24, 240);
    };
    const std::string all_off =
        "El timecode de la cámara no es hora del día en toda la jornada (difiere del reloj de cámara): la sincronía "
        "por timecode no va a funcionar.";
    // Differences of 0, 400, 0, 500 and 0 have the median 0, so the day passes with two clips
    // named. 0, 400, 500 and 600 give (400 + 500)/2 = 450, which fails. 0 and 600 give 300,
    // exactly the limit, which passes. At 23:59:59 a start of 0 counts as 86399 s away, not one
    // second. The 120 fps start is divided by 120 and gives 36300 s, 10:05:00.
    const std::vector<Row> rows = {
        {"no clock in any name", {clip("B001C001", 0, 24)}, std::nullopt, {}, {NO_WAV}},
        {"within 300 s", {at("100000", 300), at("110000", -300)}, true, {}, {NO_WAV}},
        {"all off",
         {at("100000", 301), at("110000", -4000)},
         false,
         {"A_0001C001_250314_100000_a", "A_0001C001_250314_110000_a"},
         {NO_WAV, all_off}},
        {"some off: the median decides, first and last named",
         {at("090000", 0), at("100000", 400), at("110000", 0), at("120000", 500), at("130000", 0)},
         true,
         {"A_0001C001_250314_100000_a", "A_0001C001_250314_120000_a"},
         {NO_WAV,
          "2 clip(s) con timecode que no es hora del día (A_0001C001_250314_100000_a … "
          "A_0001C001_250314_120000_a): jam perdido en parte de la jornada."}},
        {"even count: mean of the middle two",
         {at("090000", 0), at("100000", 400), at("110000", 500), at("120000", 600)},
         false,
         {"A_0001C001_250314_100000_a", "A_0001C001_250314_110000_a", "A_0001C001_250314_120000_a"},
         {NO_WAV,
          "3 clip(s) con timecode que no es hora del día (A_0001C001_250314_100000_a … "
          "A_0001C001_250314_120000_a): jam perdido en parte de la jornada."}},
        {"even count at the limit",
         {at("090000", 0), at("100000", 600)},
         true,
         {"A_0001C001_250314_100000_a"},
         {NO_WAV,
          "1 clip(s) con timecode que no es hora del día (A_0001C001_250314_100000_a … "
          "A_0001C001_250314_100000_a): jam perdido en parte de la jornada."}},
        {"no allowance for midnight", {at("235959", -86399)}, false, {"A_0001C001_250314_235959_a"}, {NO_WAV, all_off}},
        {"a high-speed clip counts its start at its own rate",
         {at("100000", 0), clip("A_0002C001_250314_100500_a", 36300 * 120, 240, 120.0)},
         true,
         {},
         {NO_WAV}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // No WAVs are passed, so each row's warnings begin with the one about the missing sound
        // and the clock warning, if there is one, follows it.
        const Precheck p = analyze(row.clips, {}, 24.0);
        EXPECT_EQ(p.camera_tc_is_clock, row.is_clock);
        EXPECT_EQ(p.tc_off_clock, row.off);
        EXPECT_EQ(p.warnings, row.warnings);
    }
}

TEST(PairByClock, LengthLimits) {
    // A 20 s clip at 10:00:00 and WAVs at 10:00:00 of various lengths.
    const ClipInfo c = clip("A_0001C001_250314_100000_a", 0, 480);
    struct Row {
        const char* name;
        std::int64_t wav_frames;
        bool pairs;
    };
    // The clip lasts 480/24 = 20 s. WAVs of 240 frames (10 s) and 4800 frames (200 s) sit exactly
    // on the limits and are still accepted; one second beyond either limit is refused.
    const std::vector<Row> rows = {
        {"11 s shorter", 216, false},
        {"10 s shorter", 240, true},
        {"180 s longer", 4800, true},
        {"181 s longer", 4824, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // With a single couple its delta is also the centre, so time can never refuse it and the
        // length alone decides. What is not paired must come back in the clips and wavs of the
        // result, so that nothing is lost between the two.
        const auto r = detail::pair_by_clock({c}, {wav("W.WAV", 864000, row.wav_frames)}, 24.0);
        EXPECT_EQ(r.pairs.size(), row.pairs ? 1u : 0u);
        EXPECT_EQ(r.clips.size(), row.pairs ? 0u : 1u);
        EXPECT_EQ(r.wavs.size(), row.pairs ? 0u : 1u);
    }
}

TEST(PairByClock, EarlierClipTakesItsClosestWavFirst) {
    // Both clips are closest to W1; K1 starts earlier (though listed second) and takes it.
    const ClipInfo k2 = clip("K_0002C001_250314_100001_a", 200, 240);
    // Against W1 and W2, K2 has the deltas 1 and -9 s and K1 has 0 and -10 s. All four lie within
    // 20 s of each other, so the counts tie and the first in list order, K2 with W1, sets the
    // centre at 1. K1 then takes W1, 1 s from the centre, and leaves W2 for K2, 10 s from it.
    const ClipInfo k1 = clip("K_0001C001_250314_100000_a", 100, 240);
    const auto r =
        detail::pair_by_clock({k2, k1}, {wav("W1.WAV", 36000 * 24, 300), wav("W2.WAV", 36010 * 24, 300)}, 24.0);
    EXPECT_EQ(names_of(r.pairs),
              (std::vector<std::string>{"K_0001C001_250314_100000_a=W1.WAV", "K_0002C001_250314_100001_a=W2.WAV"}));
    // Centre 1 s (the first of four deltas with the same count).
    EXPECT_EQ(r.pairs[0].offset_estimate, 100 - 35999 * 24);
    // Both estimates use the common centre and not the couple's own delta. K2 with W2 has a delta
    // of -9, yet its estimate is 200 - (36001 - 1)*24.
    EXPECT_EQ(r.pairs[1].offset_estimate, 200 - 36000 * 24);
    EXPECT_EQ(r.pairs[0].how, "clock");
    EXPECT_EQ(r.pairs[0].clip_start, 100);
    EXPECT_EQ(r.pairs[0].wav_start, 36000 * 24);
    EXPECT_TRUE(r.clips.empty());
    EXPECT_TRUE(r.wavs.empty());
}

// The deltas are 10, -90 and -4000 s for the first clip, 110, 10 and -3900 for the second, and
// 14010, 13910 and 10000 for the third. Only 10 occurs twice, so it becomes the centre, and the
// third clip has nothing within 20 s of it. A clip without a clock gives no deltas at all.
TEST(PairByClock, TheCommonDeltaLeavesOutliers) {
    const auto r = detail::pair_by_clock(
        {clip("P_0001C001_250314_100000_a", 0, 240), clip("P_0002C001_250314_100140_a", 0, 240),
         clip("P_0003C001_250314_135320_a", 0, 240), clip("NOCLOCK", 0, 240)},
        {wav("Q1.WAV", 35990 * 24, 300), wav("Q2.WAV", 36090 * 24, 300), wav("Q3.WAV", 40000 * 24, 300)}, 24.0);
    EXPECT_EQ(names_of(r.pairs),
              (std::vector<std::string>{"P_0001C001_250314_100000_a=Q1.WAV", "P_0002C001_250314_100140_a=Q2.WAV"}));
    // Clips that were not paired come back in the order they were listed, whether they failed on
    // time or had no clock to try.
    ASSERT_EQ(r.clips.size(), 2u);
    EXPECT_EQ(r.clips[0].name, "P_0003C001_250314_135320_a");
    EXPECT_EQ(r.clips[1].name, "NOCLOCK");
    ASSERT_EQ(r.wavs.size(), 1u);
    EXPECT_EQ(r.wavs[0].name, "Q3.WAV");
}

TEST(PairByClock, CentreHasTheMostNeighbours) {
    // Deltas 0, 100, 105, 110 in candidate order: 100, 105 and 110 each have three deltas within
    // 20 s, 0 only itself; the earliest of the three, 100, is the centre.
    std::vector<ClipInfo> clips = {
        clip("R_0001C001_250314_100000_a", 0, 240), clip("R_0002C001_250314_100140_a", 0, 240),
        clip("R_0003C001_250314_100145_a", 0, 240), clip("R_0004C001_250314_100150_a", 0, 240)};
    // The WAV starts at the first clip's clock, 10:00:00, so each delta is simply the number of
    // seconds by which a clip's clock is later than that.
    const std::int64_t w = 36000 * 24;
    const auto r = detail::pair_by_clock(clips, {wav("S.WAV", w, 300)}, 24.0);
    // One WAV: the first clip by start (all start at 0, so in list order) within 20 s of the
    // centre takes it; the first clip's delta 0 lies outside.
    ASSERT_EQ(r.pairs.size(), 1u);
    // The third and fourth clips are also within the window, at 5 and 10 s from the centre, but
    // the second comes before them and the WAV can be used just once.
    EXPECT_EQ(r.pairs[0].clip, "R_0002C001_250314_100140_a");
    EXPECT_EQ(r.pairs[0].offset_estimate, 0 - (36100 - 100) * 24);
}

// The pairing as written out the long way: every delta counted against every other for the
// centre, the rest as above. The fast centre must pick the same one on awkward inputs: many
// ties, deltas exactly a window apart, repeated values.
std::vector<std::string> naive_pairs(const std::vector<ClipInfo>& clips, const std::vector<WavInfo>& wavs, double fps) {
    // The delta is the camera clock minus the WAV's start, in seconds. Clip and WAV are kept as
    // indexes into the inputs, which lets the loops below mark a WAV as taken and tell apart
    // records with equal values.
    struct Candidate {
        double delta;
        std::size_t clip, wav;
    };
    std::vector<Candidate> cands;
    for (std::size_t c = 0; c < clips.size(); ++c) {
        if (!clips[c].clock) continue;
        for (std::size_t w = 0; w < wavs.size(); ++w) {
            // Both lengths are divided by the rate passed in and not by the clip's own fps. That
            // holds for the caller below, whose clips are built at 24 fps and compared at 24.
            const double cs = static_cast<double>(clips[c].frames) / fps,
                         ws = static_cast<double>(wavs[w].frames) / fps;
            if (ws >= cs - WAV_SHORTER_MAX_S && ws <= cs + WAV_LONGER_MAX_S)
                cands.push_back(
                    {static_cast<double>(*clips[c].clock) - static_cast<double>(wavs[w].start) / fps, c, w});
        }
    }
    if (cands.empty()) return {};
    double centre = 0;
    // Every candidate counts itself, so the first one already beats 0 and the centre is always set
    // from a real delta once the list is not empty.
    std::size_t best = 0;
    for (const auto& a : cands) {
        std::size_t n = 0;
        // The window includes its edge: deltas exactly 20 s apart are neighbours. The random
        // inputs lie on a grid of 10 s, so this case comes up again and again.
        for (const auto& b : cands) n += std::fabs(b.delta - a.delta) <= PAIR_WINDOW_S;
        // The strict comparison keeps the earliest candidate when counts are equal. The candidates
        // run by clip and then by WAV in list order, and the centre enters each estimate, so
        // another choice among ties would change the result.
        if (n > best) {
            best = n;
            centre = a.delta;
        }
    }
    std::vector<std::size_t> order(clips.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Clips choose one after another, so their order decides who gets a contested WAV. Equal
    // starts must stay in list order, which a plain sort does not guarantee; with five possible
    // starts for up to twelve clips, ties are common.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return clips[a].start < clips[b].start; });
    std::vector<bool> taken(wavs.size());
    std::vector<std::string> out;
    for (const auto ci : order) {
        const Candidate* pick = nullptr;
        for (const auto& c : cands) {
            if (c.clip != ci || taken[c.wav] || std::fabs(c.delta - centre) > PAIR_WINDOW_S) continue;
            // The strict comparison again lets the earlier candidate win, so of two WAVs equally
            // far from the centre the one listed first is taken. The pointer stays valid because
            // the candidate list no longer grows.
            if (!pick || std::fabs(c.delta - centre) < std::fabs(pick->delta - centre)) pick = &c;
        }
        // A clip whose WAVs are all taken or outside the window is passed over, and the later
        // clips still get their turn.
        if (!pick) continue;
        taken[pick->wav] = true;
        // The estimate is part of the text because two different centres can give the same names.
        // With start 1000, clock 36010 and centre 10 it is 1000 - 36000*24 = -863000.
        out.push_back(clips[ci].name + "=" + wavs[pick->wav].name + "@" +
                      std::to_string(std::llrint(static_cast<double>(clips[ci].start) -
                                                 (static_cast<double>(*clips[ci].clock) - centre) * fps)));
    }
    return out;
}

TEST(PairByClock, SameAsCountingEveryPairOfDeltas) {
    // The fixed seed makes a build repeat the same rounds on each run, so the round number in the
    // trace is enough to find a failing case again.
    std::mt19937 random(12345);
    int rounds_with_several_pairs = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::vector<ClipInfo> clips;
        std::vector<WavInfo> wavs;
        // Each round has 1 to 12 clips and as many WAVs. Equal numbers do not mean that all pair:
        // the lengths, the window and clips competing for one WAV still leave some out.
        const int n = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < n; ++i) {
            // Clocks and starts on a coarse grid, so deltas repeat and sit exactly 20 s apart.
            const int clock = 36000 + static_cast<int>(random() % 8) * 10;
            // The clock is written into the name because clock_of reads it back from there: 36070
            // becomes 100110. The index keeps the names distinct even when clocks repeat, so two
            // clips cannot be mistaken for each other in the comparison.
            clips.push_back(clip(
                fmt::format("K_{:04d}C001_250314_{:02d}{:02d}{:02d}_a", i, clock / 3600, clock / 60 % 60, clock % 60),
                static_cast<std::int64_t>(random() % 5) * 1000, 240 + static_cast<std::int64_t>(random() % 3) * 240));
            // WAV lengths are 12.5, 17.5, 22.5 or 27.5 s against clips of 10, 20 or 30 s. A 30 s
            // clip therefore refuses the two shortest, by 17.5 and 12.5 s, and the length rule is
            // exercised along with the ties.
            wavs.push_back(wav(fmt::format("W{:02d}.WAV", i),
                               (36000 + static_cast<std::int64_t>(random() % 9) * 10) * 24,
                               300 + static_cast<std::int64_t>(random() % 4) * 120));
        }
        std::vector<std::string> fast;
        for (const auto& p : detail::pair_by_clock(clips, wavs, 24.0).pairs)
            fast.push_back(p.clip + "=" + p.wav + "@" + std::to_string(p.offset_estimate));
        EXPECT_EQ(fast, naive_pairs(clips, wavs, 24.0));
        rounds_with_several_pairs += fast.size() >= 2;
    }
    // Without this check the comparison could pass on rounds that are nearly all empty or have a
    // single pair, where the choice of centre and the order of the clips hardly show.
    EXPECT_GT(rounds_with_several_pairs, 100);
}

// Both lists are sorted by start and matched place by place, so the starts themselves may be any
// distance apart. The inputs are listed out of order to show that list order plays no part.
TEST(PairByOrder, OneToOneByStartOrNothing) {
    const std::vector<ClipInfo> clips = {clip("C_b", 5000, 480), clip("C_a", 1000, 480), clip("C_c", 9000, 480)};
    const std::vector<WavInfo> wavs = {wav("W_z.WAV", 300000, 500), wav("W_x.WAV", 100000, 500),
                                       wav("W_y.WAV", 200000, 500)};
    const auto r = detail::pair_by_order(clips, wavs, 24.0);
    EXPECT_EQ(names_of(r.pairs), (std::vector<std::string>{"C_a=W_x.WAV", "C_b=W_y.WAV", "C_c=W_z.WAV"}));
    // Without a clock the estimate is the plain difference of the two starts, here -99000 frames.
    EXPECT_EQ(r.pairs[0].offset_estimate, 1000 - 100000);
    EXPECT_EQ(r.pairs[0].how, "order");
    EXPECT_TRUE(r.clips.empty() && r.wavs.empty());

    auto short_wav = wavs;
    // The shortened WAV is W_y, which would fall to C_b. One couple outside the length limits
    // cancels the pairing of all three, since a single wrong place would shift the others as well.
    // The input then comes back unsorted, with W_z still first.
    short_wav[2].frames = 200;  // 11.7 s shorter than its clip
    const auto none = detail::pair_by_order(clips, short_wav, 24.0);
    EXPECT_TRUE(none.pairs.empty());
    EXPECT_EQ(none.clips.size(), 3u);
    EXPECT_EQ(none.wavs[0].name, "W_z.WAV");

    // Three clips and two WAVs cannot be matched place by place, so nothing is paired, not even a
    // leading part.
    EXPECT_TRUE(detail::pair_by_order(clips, {wavs[0], wavs[1]}, 24.0).pairs.empty());
    EXPECT_TRUE(detail::pair_by_order({}, {}, 24.0).pairs.empty());
}

// No name here has a clock, so analyze falls through to pairing by order, and the warning names
// that method instead of the camera clock.
TEST(Analyze, ClipsWithoutClocksPairByOrder) {
    const std::vector<ClipInfo> clips = {clip("C_b", 5000, 480), clip("C_a", 1000, 480), clip("C_c", 9000, 480)};
    std::vector<WavInfo> wavs = {wav("W_z.WAV", 300000, 500), wav("W_x.WAV", 100000, 500), wav("W_y.WAV", 200000, 500)};
    const Precheck p = analyze(clips, wavs);
    EXPECT_EQ(names_of(p.pairs), (std::vector<std::string>{"C_a=W_x.WAV", "C_b=W_y.WAV", "C_c=W_z.WAV"}));
    EXPECT_EQ(p.warnings, std::vector<std::string>{"3 clip(s) sin WAV por timecode tienen pareja probable por orden: "
                                                   "hay que medir la claqueta para sincronizarlos."});
    EXPECT_TRUE(p.needs_slate_measure());
    wavs[2].frames = 200;
    const Precheck none = analyze(clips, wavs);
    EXPECT_TRUE(none.pairs.empty());
    // The unpaired names keep the order in which they were passed in, not the order by start used
    // for the attempt.
    EXPECT_EQ(none.unpaired_clips, (std::vector<std::string>{"C_b", "C_a", "C_c"}));
    EXPECT_EQ(none.unpaired_wavs, (std::vector<std::string>{"W_z.WAV", "W_x.WAV", "W_y.WAV"}));
}

TEST(Analyze, HighSpeedClipPairsInTheDaysFrames) {
    // A 120 fps clip at 10:00:00 (its own frames) and a WAV from 09:59:58 that ends where the clip
    // begins, so only the clock pairs them: the estimate is in the day's frames, so the describe
    // line shows the WAV's time code as the clip's.
    ClipInfo hs = clip("H_0001C001_250314_100000_a", 36000 * 120, 1200, 120.0);
    const Precheck p = analyze({hs}, {wav("W.WAV", 35998 * 24, 48)}, 24.0);
    ASSERT_EQ(p.pairs.size(), 1u);
    // The delta is 2 s, so the estimate is 864000 - (36000 - 2)*24 = 48 frames. Had the clip's own
    // start of 36000*120 been used, the result would lie millions of frames away.
    EXPECT_EQ(p.pairs[0].offset_estimate, 36000 * 24 - 35998 * 24);
    EXPECT_EQ(frames_to_tc(p.pairs[0].wav_start + p.pairs[0].offset_estimate, 24.0), "10:00:00:00");
}

TEST(Analyze, ClipsAtAnotherRateMeetTheirWavsInTheDaysFrames) {
    // A 25 fps day with 50 fps clips, each WAV from a second before its clip to two seconds after.
    const std::vector<ClipInfo> clips = {clip("A_0001C001_250314_100000_a", 36000 * 25, 250, 25.0),
                                         clip("A_0001C002_250314_100100_a", 36060 * 25, 250, 25.0),
                                         clip("B_0001C001_250314_100200_b", 36120 * 50, 500, 50.0),
                                         clip("B_0001C002_250314_100300_b", 36180 * 50, 500, 50.0)};
    // Each WAV of 325 frames lasts 13 s and each clip 10 s. Read as the day's frames, the 50 fps
    // start 36120*50 would be 20:04:00 instead of 10:02:00 and would miss its WAV, so clips must
    // be converted to the day's rate before they are compared.
    const std::vector<WavInfo> wavs = {wav("T001.WAV", 35999 * 25, 325), wav("T002.WAV", 36059 * 25, 325),
                                       wav("T003.WAV", 36119 * 25, 325), wav("T004.WAV", 36185 * 25, 325)};
    const Precheck p = analyze(clips, wavs, 25.0);
    EXPECT_EQ(p.full, (std::vector<std::string>{"A_0001C001_250314_100000_a", "A_0001C002_250314_100100_a",
                                                "B_0001C001_250314_100200_b"}));
    // The last WAV starts 5 s into its 10 s clip: half of it, 125 of the day's frames, has no sound.
    ASSERT_EQ(p.partial.size(), 1u);
    EXPECT_EQ(p.partial[0],
              Json({{"clip", "B_0001C002_250314_100300_b"}, {"audio", "T004.WAV"}, {"missing_frames", 125}}));
    EXPECT_TRUE(p.uncovered.empty());
    EXPECT_TRUE(p.wav_unused.empty());

    // Unjammed clips without clocks pair by order of their starts in the day's frames: the 50 fps
    // clip at 01:05 comes before the 25 fps one at 01:10, though its own frame count is larger.
    const Precheck by_order = analyze({clip("C_25", 4200 * 25, 250, 25.0), clip("C_50", 3900 * 50, 500, 50.0)},
                                      {wav("W_1.WAV", 36000 * 25, 300), wav("W_2.WAV", 36300 * 25, 300)}, 25.0);
    // In their own frames the starts are 4200*25 = 105000 and 3900*50 = 195000, which would put
    // C_25 first. In the day's frames they are 105000 and 97500.
    EXPECT_THAT(names_of(by_order.pairs), ElementsAre("C_50=W_1.WAV", "C_25=W_2.WAV"));
}

// ---------------------------------------------------------------------------------------------
// Probes through a stand-in prober
// ---------------------------------------------------------------------------------------------

class StandInProber : public ::testing::Test {
protected:
    // Probe answers are kept for the whole process, so a test must start with none. The log path
    // has to be set before the prober is made, because it is written into the script's text.
    void SetUp() override {
        clear_probe_cache();
        log = dir / "calls.log";
        prober = make_prober(dir / "bin" / "ffprobe");
    }
    void TearDown() override { clear_probe_cache(); }

    // A prober that records its arguments and prints "<file>.probe" (or text that is not JSON).
    fs::path make_prober(const fs::path& path) {
        // The script adds its arguments as one line to the log, takes the last argument as the
        // file and strips the "file:" in front before it looks for the answer. One logged line is
        // thus one call, which the tests on the cache count.
        test::write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() +
                                   "'\nfor a in \"$@\"; do target=$a; done\nf=${target#file:}\n"
                                   "if [ -f \"$f.probe\" ]; then cat \"$f.probe\"; else printf 'not json'; fi\n");
        // The script is run as a program, so it needs the right to execute, which is given here
        // after the file is written.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    // An empty answer means that no ".probe" file is written, and the prober then prints text that
    // is not JSON. The media file itself holds just a few bytes, since its content is never
    // decoded here.
    fs::path media(const std::string& name, const std::string& answer) {
        const auto path = test::write_file(dir / name, "media bytes");
        if (!answer.empty()) test::write_file(dir / (name + ".probe"), answer);
        return path;
    }
    std::vector<std::string> calls() const {
        // The log comes into being with the first call, so a missing file means that the prober
        // has not been run.
        std::error_code ec;
        if (!fs::exists(log, ec)) return {};
        return base::split_lines(base::read_file(log));
    }

    test::TempDir dir;
    fs::path log;
    fs::path prober;
};

TEST_F(StandInProber, ClipRecords) {
    struct Row {
        const char* name;
        std::string answer;
        double fps_default;
        std::int64_t start;
        std::int64_t frames;
        double fps;
    };
    // A 0.5 s clip at 24 fps has 12 frames, and 10:00:00:00 gives 864000. The container's time
    // code comes before those of the streams, and empty tags are passed over. For the NTSC row the
    // length uses the real rate, 10.01*24000/1001 = 240, while the start counts 24 whole frames a
    // second, 3600*24 = 86400. Rates of 0/0 or 1/1 and ones that cannot be read leave the value
    // found so far, or the default, in place.
    const std::vector<Row> rows = {
        {"format timecode",
         R"({"format": {"duration": "0.5", "tags": {"timecode": "10:00:00:00"}},
             "streams": [{"codec_type": "video", "r_frame_rate": "24/1", "tags": {"timecode": "01:00:00:00"}}]})",
         24, 864000, 12, 24},
        {"first stream with a timecode",
         R"({"format": {"duration": "2", "tags": {"timecode": ""}},
             "streams": [{"codec_type": "audio", "tags": {"timecode": ""}}, {"codec_type": "data", "tags": {"timecode": "01:00:00:00"}},
                         {"codec_type": "video", "r_frame_rate": "25/1", "tags": {"timecode": "02:00:00:00"}}]})",
         24, 90000, 50, 25},
        {"0/0 keeps the default",
         R"({"format": {"duration": "1"}, "streams": [{"codec_type": "video", "r_frame_rate": "0/0"}]})", 30, 0, 30,
         30},
        {"1/1 keeps the default",
         R"({"format": {"duration": "1"}, "streams": [{"codec_type": "video", "r_frame_rate": "1/1"}]})", 24, 0, 24,
         24},
        {"not a number keeps the default",
         R"({"format": {"duration": "1"}, "streams": [{"codec_type": "video", "r_frame_rate": "abc/1"}]})", 24, 0, 24,
         24},
        {"no slash keeps the default",
         R"({"format": {"duration": "1"}, "streams": [{"codec_type": "video", "r_frame_rate": "25"}]})", 24, 0, 24, 24},
        {"NTSC rate, drop-frame separator",
         R"({"format": {"duration": "10.01", "tags": {"timecode": "01:00:00;00"}},
             "streams": [{"codec_type": "video", "r_frame_rate": "24000/1001"}]})",
         24, 86400, 240, 24000.0 / 1001},
        {"the last video stream wins, other streams do not count",
         R"({"format": {"duration": "1"}, "streams": [{"codec_type": "video", "r_frame_rate": "24/1"},
             {"codec_type": "audio", "r_frame_rate": "48000/1"}, {"codec_type": "video", "r_frame_rate": "50/1"},
             {"codec_type": "video", "r_frame_rate": "0/0"}]})",
         24, 0, 50, 50},
        {"duration rounds half to even",
         R"({"format": {"duration": "0.0625"}, "streams": [{"codec_type": "video", "r_frame_rate": "24/1"}]})", 24, 0,
         2, 24},
        {"no duration", R"({"streams": [{"codec_type": "video", "r_frame_rate": "24/1"}]})", 24, 0, 0, 24},
        {"not JSON", "", 24, 0, 0, 24},
        {"JSON that is not an object", "[1, 2]", 24, 0, 0, 24},
        {"members of the wrong kind", R"({"format": [], "streams": {"a": 1}})", 24, 0, 0, 24},
        {"a timecode tag that cannot be read counts as none",
         R"({"format": {"duration": "1", "tags": {"timecode": "10:00:00"}}})", 24, 0, 24, 24},
    };
    int i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The running number gives each row a file of its own, so no row can receive the
        // remembered answer of another, and the part of the name with the clock stays the same.
        const std::string name = "A_0017C001_261002_163548_h" + std::to_string(i++);
        const auto path = media(name + ".mov", row.answer);
        const ClipInfo c = probe_clip(path, row.fps_default, prober);
        EXPECT_EQ(c.name, name);
        EXPECT_EQ(c.path, path.string());
        EXPECT_EQ(c.start, row.start);
        EXPECT_EQ(c.frames, row.frames);
        EXPECT_DOUBLE_EQ(c.fps, row.fps);
        EXPECT_EQ(c.clock, 59748);
    }
}

TEST_F(StandInProber, WavRecords) {
    struct Row {
        const char* name;
        std::string answer;
        double fps;
        std::int64_t start;
        std::int64_t frames;
        std::string scene;
        std::string take;
    };
    // 2880000000 samples at 48 kHz are 60000 s, or 1440000 frames at 24 fps; the sample count does
    // not fit in a signed 32-bit number. A lone carriage return also ends a line in the comment,
    // and a key with a space before it is not recognised. 1000 samples are exactly half a frame,
    // which rounds to the even 0. An empty sample rate does not replace the 96000 read before it.
    const std::vector<Row> rows = {
        {"time reference at 48 kHz",
         R"({"format": {"duration": "60", "tags": {"time_reference": "2880000000", "comment": "sSCENE= 12A \r\nsTAKE=3 MOS\r\n"}},
             "streams": [{"codec_type": "audio", "sample_rate": "48000"}]})",
         24, 1440000, 1440, "12A", "3 MOS"},
        {"later lines win", R"({"format": {"tags": {"comment": "sSCENE=1\nsTAKE=1\nsSCENE=2\rsTAKE=7\n sSCENE=9"}}})",
         24, 0, 0, "2", "7"},
        {"96 kHz, the last audio stream wins",
         R"({"format": {"duration": "2", "tags": {"time_reference": "960000"}},
             "streams": [{"codec_type": "audio", "sample_rate": "48000"}, {"codec_type": "video", "sample_rate": "1"},
                         {"codec_type": "audio", "sample_rate": "96000"}, {"codec_type": "audio", "sample_rate": ""}]})",
         25, 250, 50, "", ""},
        {"sample rate 0 counts as 48 kHz",
         R"({"format": {"tags": {"time_reference": "48000"}}, "streams": [{"codec_type": "audio", "sample_rate": "0"}]})",
         24, 24, 0, "", ""},
        {"unreadable sample rate counts as 48 kHz",
         R"({"format": {"tags": {"time_reference": "48000"}}, "streams": [{"codec_type": "audio", "sample_rate": "fast"}]})",
         24, 24, 0, "", ""},
        {"no audio stream: 48 kHz", R"({"format": {"tags": {"time_reference": "96000"}}})", 24, 48, 0, "", ""},
        {"start rounds half to even", R"({"format": {"tags": {"time_reference": "1000"}}})", 24, 0, 0, "", ""},
        {"unreadable time reference counts as none",
         R"({"format": {"duration": "1", "tags": {"time_reference": "x12"}}})", 24, 0, 24, "", ""},
        {"not JSON", "", 24, 0, 0, "", ""},
    };
    int i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "T" + std::to_string(i++) + ".WAV";
        const auto path = media(name, row.answer);
        const WavInfo w = probe_wav(path, row.fps, prober);
        EXPECT_EQ(w.name, name);
        EXPECT_EQ(w.path, path.string());
        EXPECT_EQ(w.start, row.start);
        EXPECT_EQ(w.frames, row.frames);
        EXPECT_EQ(w.scene, row.scene);
        EXPECT_EQ(w.take, row.take);
    }
}

TEST_F(StandInProber, InvalidUtf8InTagsIsReplaced) {
    // Byte ff can never occur in UTF-8, and c3 needs a second byte that is not there. Each must
    // become the replacement character, ef bf bd, instead of making the whole answer unreadable.
    const auto path = media("T1.WAV", "{\"format\": {\"tags\": {\"comment\": \"sSCENE=12\xff\\nsTAKE=\xc3\"}}}");
    const WavInfo w = probe_wav(path, 24.0, prober);
    EXPECT_EQ(w.scene, "12\xef\xbf\xbd");
    EXPECT_EQ(w.take, "\xef\xbf\xbd");
    // The same record also has to pass through the whole pre-check, where it ends up as a WAV
    // without a clip.
    const Precheck p = run_precheck({}, {path}, 24.0, 10, prober);
    EXPECT_EQ(p.wav_unused, std::vector<std::string>{"T1.WAV"});
}

TEST_F(StandInProber, ProberGetsTheFileAsAnAbsoluteFileUrl) {
    // A name that begins with a dash could be taken for an option if it were passed bare. The
    // "file:" in front and the absolute path prevent that.
    const auto path = media("-i.mov", "");
    const fs::path relative = fs::relative(path, fs::current_path());
    // If the path were already absolute, the check below would pass without showing that the
    // prober is given an absolute one.
    ASSERT_TRUE(relative.is_relative());
    probe_clip(relative, 24.0, prober);
    EXPECT_THAT(calls(), ElementsAre("-v quiet -print_format json -show_format -show_streams file:" + path.string()));
}

TEST_F(StandInProber, NoProber) {
    const auto path = media("A.mov", "");
    // Two cases: a path where nothing exists, and a file that exists but is no program. Both must
    // end in the same error.
    for (const auto& missing : {dir / "bin" / "none", dir / "A.mov"}) {
        SCOPED_TRACE(missing.string());
        try {
            probe_clip(path, 24.0, missing);
            // Reached only when the probe returned without throwing.
            ADD_FAILURE();
        } catch (const base::Error& e) {
            EXPECT_STREQ(e.what(), "ffprobe no está disponible");
        }
        EXPECT_THROW(probe_wav(path, 24.0, missing), base::Error);
        // The lists are empty, so the error must come from checking the prober itself and not from
        // a first failed file.
        EXPECT_THROW(run_precheck({}, {}, 24.0, 10, missing), base::Error);
    }
}

TEST_F(StandInProber, EachFileIsProbedOnceAcrossThePrecheckAndLaterProbes) {
    const std::string answer = R"({"format": {"duration": "1"}})";
    const std::vector<fs::path> video = {media("A.mov", answer), media("B.mov", answer)};
    const std::vector<fs::path> audio = {media("A.WAV", answer), media("B.WAV", answer), media("C.WAV", "")};
    const Precheck p = run_precheck(video, audio, 24.0, 10, prober);
    // Five files, five calls. C.WAV answers with text that is not JSON, and that outcome is
    // remembered too: it is not asked again below.
    EXPECT_EQ(calls().size(), 5u);
    for (const auto& v : video) probe_clip(v, p.fps, prober);
    for (const auto& a : audio) probe_wav(a, p.fps, prober);
    // Passing no report and one worker makes no difference to the cache, so the count must stay at
    // five.
    run_precheck(video, audio, 24.0, 10, prober, std::nullopt, 1);
    EXPECT_EQ(calls().size(), 5u);

    // A changed file is probed again; another prober has answers of its own.
    test::write_file(video[0], "other, longer media bytes");
    probe_clip(video[0], 24.0, prober);
    EXPECT_EQ(calls().size(), 6u);
    // The second prober writes to the same log, so the count rises to 7 although video[1] was
    // already known through the first one.
    const auto other = make_prober(dir / "bin2" / "ffprobe");
    probe_clip(video[1], 24.0, other);
    EXPECT_EQ(calls().size(), 7u);
    clear_probe_cache();
    // This file and prober were answered at the start; the eighth call shows that clearing the
    // cache really drops the answer.
    probe_clip(video[1], 24.0, prober);
    EXPECT_EQ(calls().size(), 8u);
}

TEST_F(StandInProber, DayRateIsTheRateMostClipsShare) {
    // Each clip lasts one second. The rate and the time code are put into the JSON as text, so a
    // row can use 24000/1001 unrounded.
    const auto video_at = [&](const std::string& name, const std::string& rate, const std::string& tc) {
        return media(name, R"({"format": {"duration": "1", "tags": {"timecode": ")" + tc +
                               R"("}}, "streams": [{"codec_type": "video", "r_frame_rate": ")" + rate + R"("}]})");
    };
    // The sound covers 10:00:00 to 10:00:10 of the clock (at 23.976 fps: 09:59:24:17 to 09:59:34:17
    // of the time code, which runs slow).
    const auto sound = media("T001.WAV", R"({"format": {"duration": "10", "tags": {"time_reference": "1728000000"}}})");
    struct Row {
        const char* name;
        std::vector<fs::path> video;
        double fps;
        std::vector<std::string> full;
    };
    // Rates that round to the same number form one group, so 24 and 24000/1001 count together, and
    // the first clip of the largest group gives its exact rate to the day. In the third row the
    // sound starts at 36000*24000/1001, rounded to 863137, and lasts 240 frames. C001 starts at
    // 35966*24 = 863184, inside it, while the 50 fps clip at 10:00:01:00 falls after its end.
    const std::vector<Row> rows = {
        {"a high-speed clip sorted first does not set the rate",
         {video_at("A000.mov", "120/1", "09:59:50:000"), video_at("A001.mov", "24/1", "10:00:01:00"),
          video_at("A002.mov", "24000/1001", "10:00:03:00")},
         24.0,
         {"A001", "A002"}},
        {"a tie goes to the first clip's rate",
         {video_at("B001.mov", "25/1", "10:00:01:00"), video_at("B002.mov", "24/1", "10:00:13:00")},
         25.0,
         {"B001"}},
        {"the real rate of the group's first clip",
         {video_at("C000.mov", "50/1", "10:00:01:00"), video_at("C001.mov", "24000/1001", "09:59:26:00"),
          video_at("C002.mov", "24/1", "09:59:28:00")},
         24000.0 / 1001,
         {"C001", "C002"}},
        {"no clips: the given rate", {}, 30.0, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The 30.0 passed in belongs to none of the clips, so it can appear in the result just for
        // the row without clips.
        const Precheck p = run_precheck(row.video, {sound}, 30.0, 10, prober);
        EXPECT_DOUBLE_EQ(p.fps, row.fps);
        EXPECT_EQ(p.full, row.full);
        // The same sound is used in each row and its start still follows the rate: 864000 at 24,
        // 900000 at 25, 1080000 at 30. A remembered answer must therefore not tie the record to
        // the rate of the first probe.
        EXPECT_EQ(probe_wav(sound, p.fps, prober).start, static_cast<std::int64_t>(std::nearbyint(36000 * p.fps)));
    }
}

TEST_F(StandInProber, UnreadableTagsWarnInsteadOfFailing) {
    const auto good = media("A_0001C001_250314_100000_a.mov",
                            R"({"format": {"duration": "1", "tags": {"timecode": "10:00:00:00"}}})");
    const auto bad_tc = media("A_0001C002.mov", R"({"format": {"duration": "1", "tags": {"timecode": "10:00:00"}}})");
    const auto bad_tr = media("T002.WAV", R"({"format": {"tags": {"time_reference": "soon"}}})");
    const auto sound = media("T001.WAV", R"({"format": {"duration": "5", "tags": {"time_reference": "1728000000"}}})");
    // A record whose tag cannot be read stays in the day with a start of 0. It therefore appears
    // as uncovered or unused instead of disappearing, and the readable clip keeps its sound.
    const Precheck p = run_precheck({good, bad_tc}, {sound, bad_tr}, 24.0, 10, prober);
    EXPECT_EQ(p.full, std::vector<std::string>{"A_0001C001_250314_100000_a"});
    EXPECT_EQ(p.uncovered, std::vector<std::string>{"A_0001C002"});
    EXPECT_EQ(p.wav_unused, std::vector<std::string>{"T002.WAV"});
    // The next check counts back two places from the end, which would run out of range on a
    // shorter list. These warnings come after those from the analysis, clips before WAVs.
    ASSERT_GE(p.warnings.size(), 2u);
    EXPECT_EQ(p.warnings[p.warnings.size() - 2],
              "A_0001C002.mov: el timecode '10:00:00' no se puede leer; se toma como si no tuviera timecode.");
    EXPECT_EQ(p.warnings.back(),
              "T002.WAV: la referencia de tiempo 'soon' no se puede leer; se toma como si no tuviera timecode.");
}

TEST_F(StandInProber, WorkersGiveTheSequentialResult) {
    std::vector<fs::path> video, audio;
    for (int i = 0; i < 24; ++i) {
        const std::string tc = fmt::format("10:{:02d}:00:00", i);
        video.push_back(media(fmt::format("A_0001C{:03d}_250314_10{:02d}00_a.mov", i, i),
                              R"({"format": {"duration": "20", "tags": {"timecode": ")" + tc + R"("}}})"));
        // Every second clip gets a WAV that starts 2 s early and lasts 25 s, enough for its 20 s.
        // For multiples of 4 it is moved an hour later and misses. The sum is computed in int: the
        // largest value, at i = 20, is 1958304000, close under the limit of 2147483647, so longer
        // loops or later hours need a wider type.
        if (i % 2 == 0)
            audio.push_back(
                media(fmt::format("T{:03d}.WAV", i),
                      fmt::format(R"({{"format": {{"duration": "25", "tags": {{"time_reference": "{}"}}}}}})",
                                  (36000 + i * 60 - 2) * 48000 + (i % 4 ? 0 : 48000 * 3600))));
    }
    const Json sequential = run_precheck(video, audio, 24.0, 10, prober, std::nullopt, 1).as_dict();
    // Without this the second run would be answered from the cache and the workers would have
    // nothing to probe.
    clear_probe_cache();
    const Json pooled = run_precheck(video, audio, 24.0, 10, prober, std::nullopt, 4).as_dict();
    EXPECT_EQ(base::dump_json(pooled), base::dump_json(sequential));
    // Two runs over 24 clips and 12 WAVs make 72 calls, which shows that both runs really probed
    // all files.
    EXPECT_EQ(calls().size(), 2 * (video.size() + audio.size()));
    // Six clips (2, 6, 10 and so on up to 22) have full sound and the other 18 have none by time
    // code. Both lists must hold something, or equal results would say little about order.
    EXPECT_FALSE(sequential["full"].empty());
    EXPECT_FALSE(sequential["uncovered"].empty());
}

TEST_F(StandInProber, ReportIsWrittenIndentedByOne) {
    const auto v = media("A.mov", R"({"format": {"duration": "1"}})");
    // Neither "out" nor "sub" exists yet, so writing the report has to create the folders on the
    // way.
    const auto report = dir / "out" / "sub" / REPORT_FILE;
    const Precheck p = run_precheck({v}, {}, 24.0, 10, prober, report);
    const std::string text = base::read_file(report);
    EXPECT_EQ(text, base::dump_json(p.as_dict(), {.indent = 1}));
    EXPECT_EQ(text.substr(0, 14), "{\n \"fps\": 24.0");
    EXPECT_NE(text.back(), '\n');
    // A plain file stands where the report's folder should be, so the folder cannot be made, and
    // the failure must reach the caller as an error.
    test::write_file(dir / "file", "x");
    EXPECT_THROW(run_precheck({v}, {}, 24.0, 10, prober, dir / "file" / REPORT_FILE), base::Error);
}

// ---------------------------------------------------------------------------------------------
// Discovery
// ---------------------------------------------------------------------------------------------

std::vector<std::string> relative_to(const fs::path& root, const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    // The path is shortened as text, without looking at the disk. A file found through a linked
    // folder thus keeps the name of the link, which the test on links relies on.
    for (const auto& p : paths) out.push_back(p.lexically_relative(root).string());
    return out;
}

TEST(DiscoverMedia, ClipsAndSoundOfTheDayFolders) {
    test::TempDir dir;
    // The date at the front of the folder's name is what the dates inside the WAVs below are
    // compared with.
    const auto day = dir / "disk1" / "20250314_DAY05";
    // Names that begin with a dot, Trash folders, and the SoundDev and FalseTakes folders are left
    // out, as are files with other extensions; upper and lower case extensions both count. In the
    // .RDC folder the R3D files are the clip, so the .mov beside them is dropped, while the .mp4
    // beside the .ari file is kept.
    for (const char* f : {"OCF/A001/A_0001C002.mov",
                          "OCF/A001/A_0001C001.MXF",
                          "OCF/A001/._A_0001C001.MXF",
                          "OCF/A001/notes.txt",
                          "OCF/A001/Trash/A_0001C009.mov",
                          "OCF/.hidden/A_0001C010.mov",
                          "OCF/B001.RDC/B001_001.R3D",
                          "OCF/B001.RDC/B001_002.R3D",
                          "OCF/B001.RDC/B001_proxy.mov",
                          "OCF/C001/C001.ari",
                          "OCF/C001/C001.arx",
                          "OCF/C001/C001.mp4",
                          "OCF/C001/sub/C002.mov",
                          "OCF/top.mov",
                          "SOUND/T002.WAV",
                          "SOUND/T001.bwf",
                          "SOUND/Trash/T009.WAV",
                          "SOUND/SoundDev/T010.wav",
                          "SOUND/FalseTakes/T011.wav",
                          "SOUND/.T012.WAV",
                          "SOUND/T013.mp3"})
        test::write_file(day / f, "x");
    // T000 is dated the day before the folder's date and is left out; T003, dated the day after,
    // is kept. The other WAVs hold just an "x" and so carry no date, which does not exclude them.
    test::write_wav(day / "SOUND" / "T000.WAV", {.bext = test::Bext{.origination_date = "2025-03-13"}});
    test::write_wav(day / "SOUND" / "T003.WAV", {.bext = test::Bext{.origination_date = "2025-03-15"}});
    // This day has no OCF folder and no date in its name, so its clips are taken from the folder
    // itself and its sound from SOUND.
    const auto second = dir / "disk2" / "DAY05";
    test::write_file(second / "A002" / "A_0002C001.mov", "x");
    test::write_file(second / "SOUND" / "T100.WAV", "x");

    // The third folder does not exist and must add nothing rather than raise an error. Results
    // follow the order of the folders passed in, and within a folder its own files come before
    // those of its subfolders.
    const auto media = discover_media({day, second, dir / "missing"});
    EXPECT_EQ(relative_to(dir.path(), media.video),
              (std::vector<std::string>{
                  "disk1/20250314_DAY05/OCF/top.mov", "disk1/20250314_DAY05/OCF/A001/A_0001C001.MXF",
                  "disk1/20250314_DAY05/OCF/A001/A_0001C002.mov", "disk1/20250314_DAY05/OCF/B001.RDC/B001_001.R3D",
                  "disk1/20250314_DAY05/OCF/B001.RDC/B001_002.R3D", "disk1/20250314_DAY05/OCF/C001/C001.ari",
                  "disk1/20250314_DAY05/OCF/C001/C001.arx", "disk1/20250314_DAY05/OCF/C001/C001.mp4",
                  "disk1/20250314_DAY05/OCF/C001/sub/C002.mov", "disk2/DAY05/A002/A_0002C001.mov"}));
    EXPECT_EQ(relative_to(dir.path(), media.audio),
              (std::vector<std::string>{"disk1/20250314_DAY05/SOUND/T001.bwf", "disk1/20250314_DAY05/SOUND/T002.WAV",
                                        "disk1/20250314_DAY05/SOUND/T003.WAV", "disk2/DAY05/SOUND/T100.WAV"}));
}

TEST(DiscoverMedia, FollowsLinksAndEndsLinkLoops) {
    test::TempDir dir;
    const auto day = dir / "work" / "DAY05";
    test::write_file(dir / "card" / "A001" / "A_0001C001.mov", "x");
    fs::create_directories(day / "OCF");
    fs::create_directory_symlink(dir / "card" / "A001", day / "OCF" / "A001");
    fs::create_directory_symlink(day, day / "OCF" / "loop");  // back to a folder above
    // The second link leads to the same real folder as A001. A folder is entered once, so its clip
    // is listed just one time, under the link that sorts first; upper case sorts before lower
    // case.
    fs::create_directory_symlink(dir / "card" / "A001", day / "OCF" / "again");
    test::write_file(day / "SOUND" / "T001.WAV", "x");
    const auto media = discover_media({day});
    EXPECT_EQ(relative_to(day, media.video), (std::vector<std::string>{"OCF/A001/A_0001C001.mov"}));
    EXPECT_EQ(relative_to(day, media.audio), (std::vector<std::string>{"SOUND/T001.WAV"}));
}

TEST(DiscoverMedia, OnlyRegularFilesAreMedia) {
    // A FIFO under a media name would hold up every reader of the day (a prober, the bext reader).
    test::TempDir dir;
    const auto day = dir / "20250314_DAY05";
    test::write_file(day / "OCF" / "A_0001C001.mov", "x");
    test::write_file(day / "SOUND" / "T001.WAV", "x");
    // Creating the FIFO is asserted because without it the test would pass with nothing to leave
    // out.
    ASSERT_EQ(::mkfifo((day / "OCF" / "A_0001C002.mov").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((day / "SOUND" / "T002.WAV").c_str(), 0600), 0);
    // A link to a FIFO must be left out too, so the type that counts is that of the file the link
    // leads to.
    fs::create_symlink(day / "SOUND" / "T002.WAV", day / "SOUND" / "T003.WAV");
    const auto media = discover_media({day});
    EXPECT_EQ(relative_to(day, media.video), (std::vector<std::string>{"OCF/A_0001C001.mov"}));
    EXPECT_EQ(relative_to(day, media.audio), (std::vector<std::string>{"SOUND/T001.WAV"}));
}

}  // namespace

}  // namespace qz::node::precheck
