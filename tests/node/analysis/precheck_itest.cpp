// The pre-check of a small day made of real files: clips rendered by ffmpeg with a start
// timecode (24, 25, 120 and 29.97 drop-frame), broadcast WAVs with a bext time reference and iXML, probed by
// the real ffprobe.
#include "qz_dailies_node/analysis/precheck.hpp"

#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::node::precheck {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture for tests that run the real tools in a folder of their own. The probe cache outlives a
// single test, so it is emptied both before and after each one.
class RealDay : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised here also keeps the test body from running, so the bodies can use the
        // result of find_program("ffprobe") without checking it.
        if (!base::find_program("ffmpeg") || !base::find_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
        clear_probe_cache();
    }
    void TearDown() override { clear_probe_cache(); }

    // A few frames of a test pattern at 32x32 with a start timecode.
    fs::path clip(const fs::path& path, int rate, int frames, const std::string& tc) {
        // ffmpeg does not create missing folders, so the parent has to exist first.
        fs::create_directories(path.parent_path());
        const auto r = base::run_process(
            {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=" + std::to_string(rate),
             "-frames:v", std::to_string(frames), "-c:v", "mpeg4", "-timecode", tc, path.string()},
            {.timeout = 60s});
        // EXPECT and not ASSERT: the fatal form returns without a value and would not compile in a
        // function that returns a path.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return path;
    }
    // A mono WAV recorded `seconds` long from `at_seconds` after midnight (48 kHz).
    fs::path sound(const fs::path& path, double at_seconds, double seconds, const std::string& scene = "",
                   const std::string& take = "", const std::string& date = "2025-03-14", bool rf64 = false) {
        // The start is stored as samples since midnight, so 35999 s becomes 35999 * 48000 =
        // 1727952000. The origination time stays at 10:00:00 whatever at_seconds is, so only the
        // time reference places the sound. Without a scene, the description and the iXML are both
        // empty.
        return test::write_wav(
            path, {.rf64 = rf64,
                   .bext = test::Bext{.description = scene.empty() ? "" : test::bext_description(scene, take),
                                      .origination_date = date,
                                      .origination_time = "10:00:00",
                                      .time_reference = static_cast<std::uint64_t>(at_seconds * 48000)},
                   .ixml = scene.empty() ? "" : test::ixml_text(scene, take),
                   .seconds = seconds});
    }
    // A prober that counts its starts and hands over to the real ffprobe.
    fs::path counting_prober() {
        // The script adds one line to starts.log per run, then exec replaces the shell with
        // ffprobe, so the caller gets ffprobe's own output and exit code. The quoted "$@" keeps
        // paths with spaces whole.
        const auto path = dir / "bin" / "ffprobe";
        test::write_file(path, "#!/bin/sh\necho run >> '" + (dir / "starts.log").string() + "'\nexec '" +
                                   base::find_program("ffprobe")->string() + "' \"$@\"\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    // Before the prober's first run there is no log, which counts as zero starts.
    std::size_t starts() const {
        std::error_code ec;
        if (!fs::exists(dir / "starts.log", ec)) return 0;
        return base::split_lines(base::read_file(dir / "starts.log")).size();
    }

    // gtest builds a new fixture for each test, so files and starts.log never carry over from one
    // test to another.
    test::TempDir dir;
};

TEST_F(RealDay, WholePrecheckOfASmallDay) {
    const auto day = dir / "20250314_DAY05";
    // Sorted first: a high-speed clip, which must not set the rate of the day.
    clip(day / "OCF/A000/A_0000C001_250314_095900_h.mov", 120, 12, "09:59:00:00");
    clip(day / "OCF/A001/A_0001C001_250314_100000_a.mov", 24, 12, "10:00:00:00");
    // Frames 871200 to 871248 at 24 fps. T002 starts one second later, at 36301 * 24 = 871224, so
    // the first 24 frames have no sound.
    clip(day / "OCF/A001/A_0001C002_250314_100500_a.mov", 24, 48, "10:05:00:00");
    // Two clips whose timecode was not jammed: their camera clock pairs them.
    clip(day / "OCF/A001/A_0001C003_250314_101000_a.mov", 24, 12, "01:00:00:00");
    clip(day / "OCF/A001/A_0001C004_250314_101200_a.mov", 24, 12, "01:02:00:00");
    sound(day / "SOUND/T000.WAV", 35000, 5, "1", "1", "2025-03-13");  // yesterday's roll
    sound(day / "SOUND/T001.WAV", 35999, 3, "12A", "3");
    sound(day / "SOUND/T002.WAV", 36301, 2, "12B", "1");
    sound(day / "SOUND/T003.WAV", 36599, 2, "14", "1");
    sound(day / "SOUND/T004.WAV", 43200, 1, "15", "2 MOS", "2025-03-14", true);
    sound(day / "SOUND/T005.WAV", 36719, 2, "14", "2");
    // It would overlap the first clip, but it lies in a Trash folder and must not be discovered.
    sound(day / "SOUND/Trash/T009.WAV", 36000, 3);

    // Seven WAVs were written and five are expected: yesterday's T000 and the one in Trash stay
    // out. The sizes are asserted because the checks below index into both lists.
    const auto [video, audio] = discover_media({day});
    ASSERT_EQ(video.size(), 5u);
    ASSERT_EQ(audio.size(), 5u);
    const auto report = day / "meta" / REPORT_FILE;
    const auto prober = counting_prober();
    const Precheck p = run_precheck(video, audio, 24.0, 10, prober, report);

    // C003 shows how a clock pair is worked out: its timecode 01:00:00:00 is frame 86400, while
    // the 101000 in its name is 36600 s. T003 starts at 36599 s, frame 878376, one second before
    // that. The offset is clip start minus WAV start, 86400 - 878376 = -791976. C004 and T005 give
    // the same offset, as both clips are off by the same amount.
    const Json expected = base::parse_json(R"({
 "fps": 24.0, "clips": 5, "wavs": 5,
 "full": ["A_0001C001_250314_100000_a"],
 "partial": [{"clip": "A_0001C002_250314_100500_a", "audio": "T002.WAV", "missing_frames": 24}],
 "uncovered": ["A_0000C001_250314_095900_h", "A_0001C003_250314_101000_a", "A_0001C004_250314_101200_a"],
 "wav_unused": ["T003.WAV", "T004.WAV", "T005.WAV"],
 "camera_tc_is_clock": true,
 "tc_off_clock": ["A_0001C003_250314_101000_a", "A_0001C004_250314_101200_a"],
 "pairs": [
  {"clip": "A_0001C003_250314_101000_a", "wav": "T003.WAV", "clip_start": 86400, "wav_start": 878376,
   "offset_estimate": -791976, "how": "clock"},
  {"clip": "A_0001C004_250314_101200_a", "wav": "T005.WAV", "clip_start": 89280, "wav_start": 881256,
   "offset_estimate": -791976, "how": "clock"}],
 "unpaired_clips": ["A_0000C001_250314_095900_h"],
 "unpaired_wavs": ["T004.WAV"],
 "warnings": [
  "2 clip(s) con timecode que no es hora del día (A_0001C003_250314_101000_a … A_0001C004_250314_101200_a): jam perdido en parte de la jornada.",
  "2 clip(s) sin WAV por timecode tienen pareja probable por reloj de cámara: hay que medir la claqueta para sincronizarlos.",
  "1 clip(s) sin ningún WAV cerca: probablemente sin sonido directo (falso arranque, MOS, el sonidista no grabó)."],
 "needs_slate_measure": true, "ok": false})");
    EXPECT_EQ(base::dump_json(p.as_dict(), {.indent = 1}), base::dump_json(expected, {.indent = 1}));
    // The report on disk must match the returned result character for character, indentation
    // included.
    EXPECT_EQ(base::read_file(report), base::dump_json(expected, {.indent = 1}));

    // The callers' later probes reuse what the pre-check learnt: one ffprobe per file in all.
    std::vector<ClipInfo> clips;
    for (const auto& v : video) clips.push_back(probe_clip(v, p.fps, prober));
    std::vector<WavInfo> wavs;
    for (const auto& a : audio) wavs.push_back(probe_wav(a, p.fps, prober));
    // Five clips and five WAVs make ten starts. An eleventh would mean that some file was probed
    // again instead of being taken from the cache.
    EXPECT_EQ(starts(), video.size() + audio.size());

    EXPECT_EQ(clips[0].fps, 120.0);
    // A clip's start is counted at its own rate, not the day's: 35940 s * 120 = 4312800 frames.
    EXPECT_EQ(clips[0].start, (9 * 3600 + 59 * 60) * 120);
    EXPECT_EQ(clips[0].frames, 12);
    EXPECT_EQ(clips[0].clock, 9 * 3600 + 59 * 60);
    EXPECT_EQ(clips[1].path, video[1].string());
    EXPECT_EQ(clips[1].start, 864000);
    EXPECT_EQ(clips[1].frames, 12);
    // WAV positions are given in frames of the day's rate: 35999 * 24 = 863976, and 3 s make 72
    // frames.
    EXPECT_EQ(wavs[0].to_dict().dump(), R"({"name":"T001.WAV","path":")" + audio[0].string() +
                                            R"(","start":863976,"frames":72,"scene":"12A","take":"3"})");
    EXPECT_EQ(wavs[3].name, "T004.WAV");  // RF64
    EXPECT_EQ(wavs[3].start, 43200 * 24);
    EXPECT_EQ(wavs[3].frames, 24);
    // The take is kept as text, so the words after the number survive.
    EXPECT_EQ(wavs[3].take, "2 MOS");
}

TEST_F(RealDay, ASoundRollStillBeingWrittenIsNamedAndLeftOut) {
    const auto day = dir / "20250314_DAY05";
    const auto video = clip(day / "OCF/A001/A_0001C001_250314_100000_a.mov", 24, 12, "10:00:00:00");
    const auto wav = day / "SOUND/260115_002.wav";
    // A prober that touches the file it reads: the recorder writing on.
    const auto touching = dir / "bin" / "ffprobe-touching";
    // The empty loop leaves the last argument in $last, so the media path must come last on the
    // command line; a file: prefix is stripped before touch. The date is fixed, so only the first
    // run after a rewrite changes the file's time, and a second read would find it steady.
    test::write_file(touching, "#!/bin/sh\nfor last; do :; done\n'" + base::find_program("touch")->string() +
                                   "' -d '2030-01-01 00:00:00' \"${last#file:}\"\nexec '" +
                                   base::find_program("ffprobe")->string() + "' \"$@\"\n");
    fs::permissions(touching, fs::perms::owner_all);
    // One way of leaving the WAV unfinished. With no prober given, the default one is used.
    struct Row {
        const char* name;
        std::function<void()> make;
        std::optional<fs::path> prober;
    };
    const std::vector<Row> rows = {
        {"RIFF and data sizes not written yet",
         [&] {
             sound(wav, 35999, 3);
             std::string bytes = base::read_file(wav);
             bytes.replace(4, 4, "\xff\xff\xff\xff");
             test::write_file(wav, bytes);
         },
         std::nullopt},
        {"the header says more than the file holds",
         [&] {
             sound(wav, 35999, 3);
             // The cut comes after the header was written, so the header still promises the full
             // three seconds.
             fs::resize_file(wav, fs::file_size(wav) - 4000);
         },
         std::nullopt},
        {"changed while it was read", [&] { sound(wav, 35999, 3); }, touching},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row rewrites the same path, so a result cached from the row before must not answer
        // for this one.
        clear_probe_cache();
        row.make();
        const Precheck p = run_precheck({video}, {wav}, 24.0, 10, row.prober);
        EXPECT_EQ(p.wavs, 0);
        EXPECT_EQ(p.uncovered, std::vector<std::string>{"A_0001C001_250314_100000_a"});
        // Asserted because back() on an empty vector is undefined.
        ASSERT_FALSE(p.warnings.empty());
        EXPECT_EQ(p.warnings.back(), wav.string() + ": el audio está incompleto o cambiando");
        EXPECT_FALSE(p.ok());
    }
    // The same roll once written: it covers the clip.
    clear_probe_cache();
    sound(wav, 35999, 3);
    // The sound spans frames 863976 to 864048 and the clip 864000 to 864012. The rows above asked
    // for the same span, so only the state of the file kept the clip uncovered there.
    EXPECT_EQ(run_precheck({video}, {wav}).full, std::vector<std::string>{"A_0001C001_250314_100000_a"});
}

TEST_F(RealDay, ClipAt25AndNonMedia) {
    const auto c25 = clip(dir / "B_0001C001_250314_100000_b.mov", 25, 10, "10:00:00:00");
    const ClipInfo c = probe_clip(c25);
    EXPECT_EQ(c.fps, 25.0);
    // 36000 s * 25 = 900000. The sound below starts on the very same frame, and that still counts
    // as full cover.
    EXPECT_EQ(c.start, 900000);
    EXPECT_EQ(c.frames, 10);
    const auto w = sound(dir / "T001.WAV", 36000, 4, "3", "2");
    const WavInfo s = probe_wav(w, 25.0);
    EXPECT_EQ(s.start, 900000);
    EXPECT_EQ(s.frames, 100);

    // Not media at all: a clip of zero length, which shows as uncovered; sound files ffprobe
    // cannot read (bytes of nothing, a header cut after 24 bytes) are named as unreadable and
    // neither counted nor offered as anyone's pair.
    const auto junk_clip = test::write_file(dir / "X001.mov", "this is not a movie");
    const auto junk_wav = test::write_file(dir / "X001.WAV", std::string(64, '\xff'));
    // The length is passed because the literal holds zero bytes; without it the string would end
    // at the first one. It has to change along with the literal.
    const auto cut_wav =
        test::write_file(dir / "X002.WAV", std::string("RIFF\x16\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0", 24));
    const Precheck p = run_precheck({c25, junk_clip}, {w, junk_wav, cut_wav}, 24.0);
    // The rate read from the real clip wins over the 24.0 passed in, and the unreadable clip does
    // not disturb it.
    EXPECT_EQ(p.fps, 25.0);
    EXPECT_EQ(p.full, std::vector<std::string>{"B_0001C001_250314_100000_b"});
    EXPECT_EQ(p.uncovered, std::vector<std::string>{"X001"});
    EXPECT_EQ(p.wavs, 1);
    // Unreadable sounds must not turn up as unused either; the warnings checked below are where
    // they are named.
    EXPECT_TRUE(p.wav_unused.empty());
    EXPECT_TRUE(p.unpaired_wavs.empty());
    EXPECT_TRUE(p.pairs.empty());
    for (const char* name : {"X001.WAV", "X002.WAV"})
        EXPECT_THAT(p.warnings, ::testing::Contains(std::string(name) +
                                                    ": no se puede leer como sonido; queda fuera de la revisión."));
}

TEST_F(RealDay, DropFrameClipMeetsItsSoundOnTheClock) {
    // A 2 s ProRes clip at 29.97 fps from 10:00:00;00 drop-frame, which is frame 1078920 of the
    // day (35999.964 s on the clock), and the 3 s of sound the recorder started with it.
    const auto day = dir / "20250314_DAY05";
    const auto path = day / "OCF/A001/A_0001C001_250314_100000_a.mov";
    fs::create_directories(path.parent_path());
    // ffmpeg is called directly because clip() takes a whole-number rate. The semicolon in the
    // timecode marks it as drop-frame.
    const auto r =
        base::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=30000/1001",
                           "-frames:v", "60", "-c:v", "prores_ks", "-timecode", "10:00:00;00", path.string()},
                          {.timeout = 60s});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Multiplying before dividing keeps this exact: 1078920 * 1001 * 48000 / 30000 = 1727998272
    // samples. The ull suffix gives the product the 64 bits it needs.
    test::write_wav(day / "SOUND/T001.WAV", {.bext = test::Bext{.origination_date = "2025-03-14",
                                                                .time_reference = 1078920ull * 1001 * 48000 / 30000},
                                             .seconds = 3});

    const auto [video, audio] = discover_media({day});
    const Precheck p = run_precheck(video, audio);
    EXPECT_DOUBLE_EQ(p.fps, 30000.0 / 1001);
    // Read as non-drop, 10:00:00 would be frame 1080000, which is 36036 s on the clock, far past
    // the end of this three-second sound.
    EXPECT_EQ(p.full, std::vector<std::string>{"A_0001C001_250314_100000_a"});
    EXPECT_TRUE(p.uncovered.empty());
    EXPECT_TRUE(p.pairs.empty());
    EXPECT_EQ(p.camera_tc_is_clock, true);
    EXPECT_TRUE(p.ok());
    const ClipInfo c = probe_clip(video[0], p.fps);
    EXPECT_EQ(c.start, 1078920);
    EXPECT_EQ(c.frames, 60);
    // Converting the samples back to frames must land on the clip's own start, with no frame lost
    // to rounding.
    EXPECT_EQ(probe_wav(audio[0], p.fps).start, 1078920);
}

}  // namespace
}  // namespace qz::node::precheck
