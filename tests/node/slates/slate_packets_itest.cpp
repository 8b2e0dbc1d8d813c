// Slate packets: the clap chosen, strips and tiles from drawn frames, the fine strip, picks turned
// into measures and rules, roll snapping, the dictionary form and a whole day's preparation.
#include "qz_dailies_node/slates/slate.hpp"

#include "base/json.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "tests/support/slate_fixture.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::node::slate {

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Drawn frames for any window of the clip, recording each call (start, count).
struct FakeExtractor {
    // Frames are drawn on request from this description, so a test decides what the images show by
    // setting the scene and needs no stored pictures.
    test::SlateScene scene;
    // Drawing stops at this length: a request that runs past it gets fewer images than it asked
    // for, and a length of 0 gives none at all.
    std::int64_t clip_frames = 1000;
    // Keeps the start exactly as the caller passed it, before the clamp below, so the tests check
    // the caller's own arithmetic.
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    // The returned function holds a pointer to this object, so the object must outlive it and must
    // not be moved meanwhile. Calls add up over the object's life; a test that loops over rows
    // clears them itself.
    Extractor get() {
        return [this](const fs::path&, std::int64_t start, std::int64_t count, const fs::path& out, int) {
            calls.emplace_back(start, count);
            fs::create_directories(out);
            std::vector<fs::path> images;
            // Only the start is clamped, the count stays: a start of -5 with a count of 10 draws
            // frames 0 to 9, not 0 to 4.
            const std::int64_t s = std::max<std::int64_t>(0, start);
            for (std::int64_t f = s; f < s + count && f < clip_frames; ++f) {
                // Images are numbered from 1 at the first drawn frame, whatever its place in the
                // clip: for a start of 86, frame 86 is f_0000001.jpg. The caller has to turn that
                // back into clip frames.
                images.push_back(out / fmt::format("f_{:07d}.jpg", f - s + 1));
                save_jpeg(resize_image(test::draw_scene_frame(scene, static_cast<int>(f)), 96, 54), images.back(), 80);
            }
            return images;
        };
    }
};

TEST(PickClap, TheFirstStrongClapAfterTheCameraStarted) {
    struct Row {
        const char* name;
        std::vector<Clap> claps;
        // In seconds on the same scale as the clap times, so the two can be compared directly.
        double clip_start;
        double want;
    };
    // The third number of a clap decides whether it is strong enough: with the camera starting at
    // 11.5 s, the clap at 10 s is too early, the one at 12 s has 3.4 and is passed over, and the
    // one at 14 s has 3.6 and wins. The limit therefore lies between 3.4 and 3.6. In the last row
    // a clap of strength 1 still beats the strong one at 0.8 s, which falls at the recorder's
    // start.
    const std::vector<Row> rows = {
        {"the camera's clap, not the loudest", {{1.2, 0.9, 10}, {5.0, 0.5, 4}}, 4.5, 5.0},
        {"alone before the camera: chosen anyway", {{1.2, 0.9, 10}}, 4.5, 1.2},
        {"weak claps and claps before the camera are passed over",
         {{10, 0.9, 10}, {12, 0.5, 3.4}, {14, 0.5, 3.6}},
         11.5,
         14.0},
        {"the recorder's start counts only when nothing else", {{0.8, 0.9, 10}, {3.0, 0.5, 1}}, 0.0, 3.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_DOUBLE_EQ(pick_clap(row.claps, row.clip_start).t, row.want);
    }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and an
// empty list of extractor calls. Rows inside one test share both.
class PacketTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    // The sticks close at frame 100 of the drawn scene, which is why the tests that look at the
    // images place their clap at 4.15 s, or frame 99.6.
    FakeExtractor ex_{.scene = {.closing = 100}};
    // Samples per second, used to place claps by sample: R * 415 / 100 is 199200, or 4.15 s.
    // Multiplying before dividing keeps the integer arithmetic exact.
    const int R = 48000;
};

TEST_F(PacketTest, VerifyStripCoversEveryExpectedClosing) {
    // Clip and sound both start at 0; claps at 4.15 s (frame 99.6 → expected 100) and 4.5 s
    // (108 → 108.5 rounds to 108).
    const auto wav_path = test::write_clap_wav(
        dir_ / "S.wav",
        {.seconds = 10.0, .claps = {{.sample = R * 415 / 100, .amp = 0.9}, {.sample = R * 45 / 10, .amp = 0.5}}});
    const ClipInfo clip{.name = "A001C001", .path = "A001C001.mov", .start = 0, .frames = 240};
    const WavInfo wav{.name = "S.wav", .path = wav_path.string(), .start = 0, .frames = 240};
    const SlatePacket p = prepare_packet(clip, wav, "verify", 24.0, 0, COVERED_TOLERANCE_S, dir_.path(), ex_.get());
    EXPECT_EQ(measure_status_text(p.status), "pending") << p.note;
    EXPECT_EQ(p.expected_frame, 100);
    // The second clap is kept in seconds here and as a frame below. That frame is 4.5 * 24 =
    // 108.0, without the half frame that goes into the expected one.
    EXPECT_EQ(p.other_claps, (std::vector<double>{4.5}));
    EXPECT_EQ(p.other_claps_frame_tc, (std::vector<double>{108.0}));
    // This has to stop the test on failure, because the next check reads the first call.
    ASSERT_EQ(ex_.calls.size(), 1u);
    // The strip runs from 14 frames before the expected closing to 10 after the last clap: 100 -
    // 14 = 86 and 108 + 10 = 118, which makes 33 frames. One request covers both claps.
    EXPECT_EQ(ex_.calls[0], std::make_pair(std::int64_t{86}, std::int64_t{33}));
    EXPECT_EQ(p.frames.front(), 86);
    EXPECT_EQ(p.frames.back(), 118);
    EXPECT_EQ(p.step, 1);
    ASSERT_EQ(p.tiles.size(), 33u);
    // Tiles are named by the frame number in the clip, not by the extractor's count from 1, so a
    // name alone tells which frame was picked.
    EXPECT_EQ(p.tiles[0], (dir_ / "A001C001" / "f0000086.jpg").string());
    EXPECT_EQ(load_image(p.tiles[0]).width, TILE_OUT_W);
    // The extracted images are only scratch; once the tiles are written the clip's folder under
    // _tmp has to be gone.
    EXPECT_FALSE(fs::exists(dir_ / "_tmp" / "A001C001"));
    EXPECT_EQ(p.guess, std::nullopt);  // no box without a reader
}

TEST_F(PacketTest, VerifyWithALocatedBoxSuggestsTheClosing) {
    const auto wav_path = test::write_clap_wav(dir_ / "S.wav", {.seconds = 10.0, .claps = {{.sample = R * 415 / 100}}});
    const ClipInfo clip{.name = "A001C001", .path = "x.mov", .frames = 240};
    const WavInfo wav{.name = "S.wav", .path = wav_path.string()};
    // Stands in for the slate reader and hands back the box where the scene really draws its
    // slate. The mode check holds for every call, so a verify packet may ask this reader only to
    // locate.
    const Reader locate = [&](const fs::path&, std::int64_t, std::int64_t, const std::string& mode) {
        EXPECT_EQ(mode, "locate");
        SlateRead r;
        r.slate_box = ex_.scene.box;
        r.scene = "12A";
        r.take = "3";
        r.roll = "A001";
        r.fps_written = "24";
        return r;
    };
    const SlatePacket p = prepare_packet(clip, wav, "verify", 24.0, 0, 3.0, dir_.path(), ex_.get(), locate);
    EXPECT_EQ(measure_status_text(p.status), "pending") << p.note;
    EXPECT_EQ(p.scene, "12A");
    EXPECT_EQ(p.roll, "A001");
    EXPECT_EQ(p.slate_box, ex_.scene.box);
    // Frame 100 is both where the drawn sticks close and where the clap at 4.15 s is expected
    // (99.6 + 0.5, rounded). Without a reader there is no box and so no guess, as the test before
    // shows.
    EXPECT_EQ(p.guess, 100);
    // A guess has to carry a confidence above 0 and at most 1.
    EXPECT_GT(p.guess_confidence, 0.0);
    EXPECT_LE(p.guess_confidence, 1.0);
    EXPECT_FALSE(fs::exists(dir_ / "_tmp" / "A001C001"));
}

TEST_F(PacketTest, PairStripShowsEveryFourthFrame) {
    // Clap at 10 s; clip start 240 (10 s) in a sound file starting at 0: expected frame 0.
    const auto wav_path =
        test::write_clap_wav(dir_ / "P.wav", {.seconds = 30.0, .claps = {{.sample = R * 10 + R * 10}}});
    const ClipInfo clip{.name = "B002C001", .path = "x.mov", .start = 0};
    // The sound starts 480 frames, or 20 s, before the clip, so a negative start has to work in
    // the subtraction.
    const WavInfo wav{.name = "P.wav", .path = wav_path.string(), .start = -480};
    // s = (0 - 0 + 480) / 24 = 20 s; claps searched 8..46 s; the clap at 20 s → frame 0 + 0.5 → 0.
    ex_.clip_frames = 2000;
    const SlatePacket p = prepare_packet(clip, wav, "pair", 24.0, 0, PAIR_TOLERANCE_S, dir_.path(), ex_.get());
    EXPECT_EQ(measure_status_text(p.status), "pending") << p.note;
    EXPECT_EQ(p.expected_frame, 0);
    ASSERT_EQ(ex_.calls.size(), 1u);
    // The expected frame is 0, so nothing can be shown before it and the whole strip lies after
    // it.
    EXPECT_EQ(ex_.calls[0], std::make_pair(std::int64_t{0}, std::int64_t{369}));
    EXPECT_EQ(p.step, COARSE_STEP);
    // Every fourth of the 369 frames gets a tile: 0, 4, up to 368, which is 368 / 4 + 1 = 93.
    EXPECT_EQ(p.tiles.size(), 93u);
    EXPECT_EQ(p.frames[1], 4);
}

// Three ways a packet ends without a strip: no clap in the sound, a clap outside the clip, and a
// clip name that cannot be a folder. Each one comes back as a status and a note, not as an
// exception.
TEST_F(PacketTest, NoClapOutsideTheClipAndBadNames) {
    const auto quiet = test::write_clap_wav(dir_ / "Q.wav", {.seconds = 3.0});
    const auto wav = WavInfo{.name = "Q.wav", .path = quiet.string()};
    SlatePacket p =
        prepare_packet({.name = "A", .path = "x", .frames = 24}, wav, "verify", 24.0, 0, 3.0, dir_.path(), ex_.get());
    EXPECT_EQ(measure_status_text(p.status), "no_clap");
    EXPECT_EQ(p.note, "sin golpe claro en el WAV");
    // A clap at 8 s falls on frame 192, far past the end of the 24-frame clip below.
    const auto late = test::write_clap_wav(dir_ / "L.wav", {.seconds = 10.0, .claps = {{.sample = R * 8}}});
    p = prepare_packet({.name = "A", .path = "x", .frames = 24}, {.name = "L.wav", .path = late.string()}, "verify",
                       24.0, 0, 3.0, dir_.path(), ex_.get());
    EXPECT_EQ(measure_status_text(p.status), "error");
    EXPECT_EQ(p.note, "el instante previsto cae fuera del clip");
    // With the output in victim/out, a clip named ".." would resolve to victim itself. The folder
    // is made beforehand so that the check at the end can tell that it is still there.
    fs::create_directories(dir_ / "victim");
    p = prepare_packet({.name = "..", .path = "x"}, {.name = "L.wav", .path = late.string()}, "verify", 24.0, 0, 3.0,
                       dir_ / "victim" / "out", ex_.get());
    EXPECT_EQ(measure_status_text(p.status), "error");
    EXPECT_EQ(p.note, "nombre de clip inválido: '..'");
    EXPECT_TRUE(fs::exists(dir_ / "victim"));
    // All three cases are settled before any frame is asked for.
    EXPECT_TRUE(ex_.calls.empty());
}

// A covered clip 10 s into its sound file (240 frames at 24 fps): a clap the camera did not film
// is never offered, however close to the clip it falls, and the strip names only the claps it
// shows.
TEST_F(PacketTest, AVerifyStripHoldsOnlyClapsTheCameraFilmed) {
    struct Row {
        const char* name;
        std::vector<double> claps;  // seconds into the sound file
        std::int64_t frames;        // the clip's length
        const char* status;
        // Relative to the clip's first frame, hence negative for a clap before it. It is filled in
        // for the error rows too.
        std::int64_t expected;
        std::vector<double> others;
        std::pair<std::int64_t, std::int64_t> strip;  // the frames asked of the extractor
    };
    // Each frame is the clap time * 24, plus a half, rounded, less the clip's start of 240. For
    // 10.52 s that is 252.48 + 0.5, rounded to 253, so frame 13; for 10.82 s it is 260.18, so
    // frame 20. The strip again reaches 14 frames back and 10 on, cut to the clip: frame 13 alone
    // gives 0 to 23, frames 13 and 20 give 0 to 30, and frame 20 in a 24-frame clip gives 6 to 23.
    const std::vector<Row> rows = {
        // Frames -10 and -3: both before the first frame.
        {"both claps before the first frame", {9.575, 9.854}, 240, "error", -10, {}, {}},
        // Frame 29 of a 24-frame clip.
        {"after the last frame", {11.2}, 24, "error", 29, {}, {}},
        // The early transient (frame -9) gives way to the clap at frame 13, and is no other clap.
        {"a transient before the camera gives way", {9.6, 10.52}, 240, "pending", 13, {}, {0, 24}},
        // The clap at frame 20 is in; the second hit at frame 32 is past the 24-frame clip's end.
        {"a second hit past the end is not covered", {10.82, 11.292}, 24, "pending", 20, {}, {6, 18}},
        {"both filmed", {10.52, 10.82}, 240, "pending", 13, {10.82}, {0, 31}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<test::ClapAt> claps;
        // The cast cuts off any fraction of a sample, an error of less than 1/48000 s, far too
        // small to move a clap to another frame.
        for (double t : row.claps) claps.push_back({.sample = static_cast<std::int64_t>(t * R), .amp = 0.9});
        const auto wav_path = test::write_clap_wav(dir_ / "S.wav", {.seconds = 40.0, .claps = claps});
        const ClipInfo clip{.name = "A001C001", .path = "x.mov", .start = 240, .frames = row.frames};
        const WavInfo wav{.name = "S.wav", .path = wav_path.string(), .start = 0};
        // The rows share one extractor, so its calls must be cleared for the count below to be
        // this row's own.
        ex_.calls.clear();
        const SlatePacket p = prepare_packet(clip, wav, "verify", 24.0, 0, COVERED_TOLERANCE_S, dir_.path(), ex_.get());
        EXPECT_EQ(measure_status_text(p.status), row.status) << p.note;
        EXPECT_EQ(p.expected_frame, row.expected);
        EXPECT_EQ(p.other_claps, row.others);
        // An error row must not have touched the extractor, while the other rows must have asked
        // for exactly one strip that shows the expected frame.
        if (std::string(row.status) == "error") {
            EXPECT_EQ(p.note, "el instante previsto cae fuera del clip");
            EXPECT_TRUE(p.frames.empty());
            EXPECT_TRUE(ex_.calls.empty());
        } else {
            ASSERT_EQ(ex_.calls.size(), 1u);
            EXPECT_EQ(ex_.calls[0], row.strip);
            EXPECT_THAT(p.frames, ::testing::Contains(p.expected_frame));
        }
    }
}

TEST_F(PacketTest, FineStripAroundATappedFrame) {
    struct Row {
        const char* name;
        std::int64_t around, first, last;
    };
    // The strip is 15 frames, 7 on each side of the tapped one. Near the start it slides instead
    // of shrinking: around 2 it would begin at -5, so it shows 0 to 14.
    for (const auto& row : std::vector<Row>{{"around 10", 10, 3, 17}, {"around 2", 2, 0, 14}}) {
        SCOPED_TRACE(row.name);
        const auto [numbers, tiles] =
            fine_strip({.name = "A001C001", .path = "x"}, row.around, dir_.path(), ex_.scene.box, ex_.get());
        ASSERT_EQ(numbers.size(), 15u);
        EXPECT_EQ(numbers.front(), row.first);
        EXPECT_EQ(numbers.back(), row.last);
        // Fine tiles have a subfolder of their own, so a fine strip never overwrites the tiles of
        // the first strip, which use the same naming.
        EXPECT_EQ(tiles.front(), (dir_ / "A001C001" / "fine" / fmt::format("f{:07d}.jpg", row.first)).string());
        EXPECT_FALSE(fs::exists(dir_ / "_tmp" / "A001C001_fine"));
    }
    // With no images to be had, the fine strip comes back empty and does not throw.
    ex_.clip_frames = 0;
    EXPECT_EQ(fine_strip({.name = "A", .path = "x"}, 5, dir_.path(), std::nullopt, ex_.get()).first.size(), 0u);
    try {
        fine_strip({.name = "../../etc", .path = "x"}, 5, dir_.path(), std::nullopt, ex_.get());
        // Reached only if the name was accepted. FAIL records the failure and returns from the
        // test, so the catch below does not hide it.
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "nombre de clip inválido: '../../etc'");
    }
}

TEST_F(PacketTest, SceneStripOfTheFirstSeconds) {
    // The clip has 50 frames, so the request covers all of it. At 24 frames per second a step of
    // 12 is half a second, which gives tiles at 0, 12, 24, 36 and 48.
    const SlatePacket p = prepare_scene_packet({.name = "C003C001", .path = "x", .frames = 50},
                                               {base::Json{{"scene", "4"}}}, 24.0, dir_.path(), ex_.get());
    EXPECT_EQ(p.kind, "scene");
    EXPECT_EQ(p.step, 12);
    EXPECT_EQ(ex_.calls[0], std::make_pair(std::int64_t{0}, std::int64_t{50}));
    EXPECT_EQ(p.frames, (std::vector<std::int64_t>{0, 12, 24, 36, 48}));
    EXPECT_EQ(p.tiles[1], (dir_ / "C003C001" / "scene" / "f0000012.jpg").string());
    EXPECT_EQ(p.candidates.size(), 1u);
}

// --- Picks -------------------------------------------------------------------------------------

SlatePacket sound_packet(const std::string& clip, const std::string& kind, double clap_frame_tc, std::int64_t expected,
                         std::vector<double> others = {}) {
    // Every packet gets the same clap_t, so differences between the results below come from the
    // clap's frame, the expected frame and the other claps. The status stays at its default unless
    // a test sets one.
    SlatePacket p;
    p.clip = clip;
    p.wav = clip + ".wav";
    p.kind = kind;
    p.clap_t = 1.0;
    p.clap_frame_tc = clap_frame_tc;
    p.expected_frame = expected;
    p.other_claps_frame_tc = std::move(others);
    return p;
}

TEST(Picks, OffsetFromAPickTakesTheNearestClap) {
    // The pick counts from half a frame earlier, at 100.5. The clap at 99.8 is nearer than the one
    // at 90.2, and 100.5 - 99.8 = 0.7 rounds to 1; the other clap would have given 10.
    EXPECT_EQ(offset_from_pick(sound_packet("A", "verify", 90.2, 91, {99.8}), 101), 1);
    EXPECT_EQ(offset_from_pick(sound_packet("A", "verify", 90.0, 91), 100), 10);  // round(9.5)
    // Together with the line above this fixes rounding of halves to the even number: 9.5 goes up
    // to 10 and 10.5 goes down to 10.
    EXPECT_EQ(offset_from_pick(sound_packet("A", "verify", 90.0, 91), 101), 10);  // round(10.5)
}

TEST(Picks, ApplyPicksGivesMeasuresRulesAndScenePicks) {
    std::vector<SlatePacket> packets = {sound_packet("A001C001", "verify", 90.0, 90),
                                        sound_packet("A001C002", "verify", 50.0, 50),
                                        sound_packet("A001C003", "verify", 10.0, 10)};
    // This packet already failed, so it needs no pick: its status passes into the measures as it
    // is, even though the picks do not mention its clip.
    packets[2].status = MeasureStatus::no_clap;
    packets[2].note = "sin golpe claro en el WAV";
    SlatePacket scene;
    scene.clip = "A001C004";
    scene.kind = "scene";
    SlatePacket scene2 = scene;
    scene2.clip = "A001C005";
    packets.push_back(scene);
    packets.push_back(scene2);
    // Notes and the summary are written in the language in force, so it has to be set before
    // apply_picks for the texts below to match.
    i18n::set_language("es");
    // A null pick is an answer too: it makes the clip no_slate, with a note that it was left
    // unmarked.
    const base::Json picks = {{"A001C001", 95}, {"A001C002", nullptr}};
    // Scene and take are trimmed. A scene of blanks counts as none, and the whole clip is then
    // left out of the scene picks, its take included.
    const base::Json scenes = {{"A001C004", {{"scene", " 12A "}, {"take", " 3"}, {"mos", true}}},
                               {"A001C005", {{"scene", "  "}, {"take", "1"}}}};
    const base::Json out = apply_picks(packets, picks, 24.0, scenes);
    // Scene packets produce no measures, so five packets give three.
    ASSERT_EQ(out["measures"].size(), 3u);
    EXPECT_EQ(out["measures"][0]["status"], "measured");
    EXPECT_EQ(out["measures"][0]["offset_frames"], 4);  // round(94.5 - 90) = round(4.5) = 4
    EXPECT_EQ(out["measures"][0]["confidence"], 1.0);
    EXPECT_EQ(out["measures"][1]["status"], "no_slate");
    EXPECT_EQ(out["measures"][1]["note"], "sin marcar");
    EXPECT_EQ(out["measures"][2]["status"], "no_clap");
    // Only the clip that was measured yields a rule; the unmarked one and the one without a clap
    // yield none.
    EXPECT_EQ(out["rules"], base::Json::array({{{"wav", "A001C001.wav"}, {"frames", 4}}}));
    EXPECT_EQ(out["scene_picks"], base::Json({{"A001C004", {{"scene", "12A"}, {"take", "3"}, {"mos", true}}}}));
    EXPECT_EQ(out["adjusted"], base::Json::array());
    EXPECT_EQ(out["summary"][0], "Claquetas: 1 medidas de 3 · 0 en sincronía · 1 con desfase · 2 sin verificar");
    // The order of the keys is part of the result, so it is compared as a list; comparing the
    // objects' contents would not pin it down so plainly.
    std::vector<std::string> keys;
    for (const auto& [k, v] : out.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"measures", "rules", "scene_picks", "adjusted", "summary"}));
}

TEST(Picks, APickThatIsNoWholeNumberFailsNamingTheClip) {
    const std::vector<SlatePacket> packets = {sound_packet("A", "verify", 1, 1)};
    // None of these may be converted on the quiet: digits in a string, a fraction that could be
    // cut to 12, or a boolean that could pass for 1.
    for (const base::Json bad : {base::Json("12"), base::Json(12.5), base::Json(true)}) {
        SCOPED_TRACE(bad.dump());
        try {
            apply_picks(packets, {{"A", bad}}, 24.0);
            FAIL();
        } catch (const base::ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr("'A'"));
        }
    }
}

TEST(Picks, RollSnapping) {
    i18n::set_language("en");
    // Builds a roll of pair packets whose clips are A_0021C001, A_0021C002 and so on, all with the
    // clap at frame 0.5, plus the pick for each. The name pattern holds up to nine clips.
    const auto roll_of = [](std::vector<std::int64_t> picks, std::vector<std::int64_t> expected) {
        std::vector<SlatePacket> packets;
        base::Json p = base::Json::object();
        for (std::size_t i = 0; i < picks.size(); ++i) {
            const std::string clip = fmt::format("A_0021C00{}_250314", i + 1);
            packets.push_back(sound_packet(clip, "pair", 0.5, expected[i]));
            p[clip] = picks[i];
        }
        return std::make_pair(packets, p);
    };
    struct Row {
        const char* name;
        std::vector<std::int64_t> picks, expected;
        std::vector<std::int64_t> rules;
        std::string note3;
        std::size_t adjusted;
    };
    // Rules are round(pick - 0.5 - 0.5): 5, 5 and 30 from picks 6, 6 and 31.
    const std::vector<Row> rows = {
        {"the clock says the sound's timecode moved",
         {6, 6, 31},
         {0, 0, 25},
         {5, 5, 30},
         "the WAV's timecode is off by 1.0 s; the rule compensates",
         0},
        {"another clap",
         {6, 6, 31},
         {0, 0, -23},
         {5, 5, 5},
         "off the roll A_0021 constant by 25 frames (another clap); the roll's is used",
         1},
        {"two measures are never snapped", {6, 31}, {0, -23}, {5, 30}, "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [packets, picks] = roll_of(row.picks, row.expected);
        const base::Json out = apply_picks(packets, picks, 24.0);
        std::vector<std::int64_t> rules;
        // The measures carry the offset after snapping; the value before it is kept only in the
        // adjusted list, under "from".
        for (const auto& m : out["measures"]) rules.push_back(m["offset_frames"].get<std::int64_t>());
        EXPECT_EQ(rules, row.rules);
        if (!row.note3.empty()) EXPECT_EQ(out["measures"][2]["note"], row.note3);
        ASSERT_EQ(out["adjusted"].size(), row.adjusted);
        if (row.adjusted)
            EXPECT_EQ(out["adjusted"][0], base::Json({{"clip", "A_0021C003_250314"},
                                                      {"wav", "A_0021C003_250314.wav"},
                                                      {"from", 30},
                                                      {"to", 5},
                                                      {"roll", "A_0021"}}));
    }
    // The qualified name reaches the library's function, not the lambda above. The roll is what
    // comes before the clip number, underscores included; a lower-case name gives an empty roll.
    EXPECT_EQ(detail::roll_of("A_0021C003_x"), "A_0021");
    EXPECT_EQ(detail::roll_of("A001C003"), "A001");
    EXPECT_EQ(detail::roll_of("a001c003"), "");
}

// --- The dictionary form -----------------------------------------------------------------------

TEST(PacketDict, RoundTripAndRefusals) {
    SlatePacket p = sound_packet("A001C001", "pair", 90.25, 91, {99.5});
    p.frames = {80, 84};
    p.tiles = {"/t/f0000080.jpg", "/t/f0000084.jpg"};
    p.step = 4;
    p.guess = 91;
    p.slate_box = Box{0.1, 0.2, 0.3, 0.4};
    p.candidates = {base::Json{{"scene", "ñ"}}};
    p.clip_path = "/clips/A001C001.mov";
    const base::Json d = p.as_dict();
    // The number of keys is fixed on purpose: a field added to the dictionary form must be counted
    // here as well.
    EXPECT_EQ(d.size(), 23u);
    // The comparison is between dictionaries, so a field lost on reading shows up as a difference
    // on writing again.
    EXPECT_EQ(SlatePacket::from_dict(d).as_dict(), d);

    struct Row {
        const char* name;
        std::function<void(base::Json&)> change;
        std::string fragment;
    };
    const std::vector<Row> rows = {
        {"missing required", [](base::Json& j) { j.erase("step"); }, "'step'"},
        {"foreign key", [](base::Json& j) { j["extra"] = 1; }, "'extra'"},
        {"wrong type", [](base::Json& j) { j["frames"] = {"1"}; }, "'frames'"},
        {"guess as text", [](base::Json& j) { j["guess"] = "9"; }, "'guess'"},
        {"box of three",
         [](base::Json& j) {
             j["slate_box"] = {1, 2, 3};
         },
         "'slate_box'"},
        {"status outside the set", [](base::Json& j) { j["status"] = "done"; },
         "tipo inválido para 'status' en el paquete"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row spoils a fresh copy, so an error can come only from that row's single change.
        base::Json bad = d;
        row.change(bad);
        try {
            SlatePacket::from_dict(bad);
            FAIL();
        } catch (const base::Error& e) {
            EXPECT_THAT(e.what(), HasSubstr(row.fragment));
        }
    }
    // These seven keys may be absent and then take their defaults, whereas a missing step is
    // refused above.
    base::Json optional_only = d;
    for (const char* k : {"guess", "slate_box", "scene", "status", "note", "clip_path", "candidates"})
        optional_only.erase(k);
    const SlatePacket back = SlatePacket::from_dict(optional_only);
    EXPECT_EQ(measure_status_text(back.status), "pending");
    EXPECT_EQ(back.guess, std::nullopt);
    // Four numbers that do not make a usable box are read as no box at all, unlike the list of
    // three above, which is an error.
    base::Json outside = d;
    outside["slate_box"] = {0.5, 0.5, 0.4, 0.9};
    EXPECT_EQ(SlatePacket::from_dict(outside).slate_box, std::nullopt);
}

// --- A whole day -------------------------------------------------------------------------------

TEST(PrepareDay, JobOrderUnreadableSoundAndTheScratchGone) {
    test::TempDir dir;
    const int R = 48000;
    FakeExtractor ex{.scene = {.closing = 100}};
    const auto good = test::write_clap_wav(dir / "snd" / "S1.wav", {.seconds = 8.0, .claps = {{.sample = R * 4}}});
    // Starts like a WAV file but cannot be read as one, so the failure comes while reading the
    // sound, not from a missing file.
    test::write_file(dir / "snd" / "BAD.wav", "RIFF....WAVEjunk");
    // The clips are given out of order, so the sorted packets below cannot come from the input
    // order.
    const std::vector<ClipInfo> clips = {{.name = "A001C002", .path = "a2.mov", .start = 0, .frames = 200},
                                         {.name = "A001C001", .path = "a1.mov", .start = 0, .frames = 200},
                                         {.name = "B001C001", .path = "b1.mov", .start = 0, .frames = 200}};
    const std::vector<WavInfo> wavs = {
        {.name = "S1.wav", .path = good.string(), .start = 0, .frames = 192},
        {.name = "BAD.wav", .path = (dir / "snd" / "BAD.wav").string(), .start = 5000, .frames = 10}};
    precheck::Precheck pc;
    pc.fps = 24.0;
    // The last name matches no clip; it yields no packet and does not count in the progress total.
    pc.full = {"A001C002", "A001C001", "NOPE"};
    pc.pairs = {{.clip = "B001C001", .wav = "BAD.wav", .offset_estimate = 3}};
    test::CapturedLog log;
    std::vector<std::pair<int, int>> progress;
    i18n::set_language("en");
    const auto packets = prepare_day(pc, clips, wavs, dir / "slates", ex.get(), {}, log.sink(),
                                     [&](int d, int t) { progress.emplace_back(d, t); },
                                     {{clips[2], {base::Json{{"scene", "1"}}, base::Json{{"scene", "2"}}}}});
    // The pair comes first, then the two verify packets by clip name, then the scene packet. The
    // unreadable sound costs only its own packet; the rest of the day goes on.
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0].clip, "B001C001");
    EXPECT_EQ(packets[0].kind, "pair");
    EXPECT_EQ(measure_status_text(packets[0].status), "error");
    EXPECT_THAT(packets[0].note, HasSubstr("WAV: "));
    EXPECT_EQ(packets[1].clip, "A001C001");
    EXPECT_EQ(packets[1].kind, "verify");
    EXPECT_EQ(measure_status_text(packets[1].status), "pending") << packets[1].note;
    EXPECT_EQ(packets[2].clip, "A001C002");
    EXPECT_EQ(packets[3].kind, "scene");
    // The total of 3 is the sound jobs alone, without the scene packet. The unreadable pair is
    // already counted when the first report comes, so the reports start at 2.
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{2, 3}, {3, 3}}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    // The clap at 4 s is frame 96; with the half frame added it is 96.5, which rounds to the even
    // 96.
    EXPECT_EQ(lines[0], "  A001C001 ↔ S1.wav: verify, clap at 4.00 s, expected frame 96");
    EXPECT_EQ(lines[2], "  B001C001: scene/take to decide (2 options)");
    EXPECT_FALSE(fs::exists(dir / "slates" / "_tmp"));
    const base::Json saved = base::read_json_file(dir / "slates" / "packets.json");
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(SlatePacket::from_dict(saved[1]).as_dict(), packets[1].as_dict());
    // Checked as text because parsing would hide it: the indent is one space, and "clip" is the
    // first key.
    EXPECT_THAT(base::read_file(dir / "slates" / "packets.json"), HasSubstr("[\n {\n  \"clip\""));
}

}  // namespace

}  // namespace qz::node::slate
