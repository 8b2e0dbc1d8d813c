// The render job's pure pieces: mask edges, output extensions, frame counts from ffprobe's
// answers, what a render's reading is held against, the records of what a render must be, the
// time a reading may take, the metadata export's conversion and the clean-up of orphaned
// renders.

#include "qz_dailies_node/render/resolve_job.hpp"
#include "qz_dailies_node/render/resolve_render_phase.hpp"
#include "qz_dailies_node/render/resolve_timeline_phase.hpp"

#include "base/json.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::render_job::resolve_job {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Expected bars follow from width divided by ratio. 1920 / 1.85 is 1037.8, so 1038 lines stay
// visible, the 42 left over split into 21 above and 21 below, and Bottom is 1080 - 21 = 1059.
TEST(ResolveJobRender, BlankingFor) {
    struct Row {
        double ratio;
        std::int64_t width, height, top, bottom;
    };
    // Bottom is the height minus Top, not Top plus the inner height. In the 2.39 row 2160 - 1607
    // leaves 553 lines, an odd number; Top is 276 and Bottom 2160 - 276 = 1884, so both bars stay
    // equal and the picture gains a line. A ratio of 0 must give the whole frame instead of a
    // division by zero.
    const std::vector<Row> rows = {
        {1.85, 1920, 1080, 21, 1059}, {2.39, 3840, 2160, 276, 1884},  // inner height 1607
        {1.78, 1920, 1080, 0, 1080},  // wider than the frame's own ratio: nothing masked
        {2.0, 1921, 1080, 60, 1020},  // 960.5 rounds half to even: 960
        {0.0, 1920, 1080, 0, 1080},   // no usable ratio
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.ratio);
        const Json b = blanking_for(r.ratio, r.width, r.height);
        // Left and Right span the full width in every row, since only the top and bottom are
        // masked. Comparing dumped text also tells an integer 21 from 21.0, which a comparison by
        // value could let through.
        EXPECT_EQ(b.dump(), Json({{"Top", r.top}, {"Bottom", r.bottom}, {"Left", 0}, {"Right", r.width}}).dump());
    }
}

TEST(ResolveJobRender, OutputExt) {
    // The extension is the format's part before the underscore, in lower case: MXF_OP1A gives
    // .mxf. QuickTime_x gives .quicktime, so the name is not translated to .mov; .mov is what an
    // empty format falls back to.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"mov", ".mov"}, {"MXF_OP1A", ".mxf"}, {"mp4", ".mp4"}, {"", ".mov"}, {"QuickTime_x", ".quicktime"}};
    for (const auto& [format, ext] : rows) EXPECT_EQ(output_ext(format), ext) << format;
}

// A usable nb_frames wins; otherwise the count is duration_ts × time_base × r_frame_rate. 128000
// ticks of 1/12800 s are 10 s, which at 24 fps is 240 frames.
TEST(ResolveJobRender, FramesFromProbe) {
    struct Row {
        const char* name;
        std::string json;
        std::optional<std::int64_t> frames;
    };
    // Wraps the fields in a single stream object, so each row spells out only what ffprobe would
    // say about that stream.
    const auto stream = [](const std::string& fields) { return R"({"streams": [{)" + fields + "}]}"; };
    // The first row's duration works out to 1 frame, so its 240 can only come from nb_frames. The
    // rounding rows land on exact halves: 1001/48000 s at 24000/1001 fps is 0.5 and goes to 0,
    // while 1.5 goes to 2. In the overflowing product each factor fits in 64 bits but the result
    // does not, and the answer must be unknown, not a wrapped number.
    const std::vector<Row> rows = {
        {"nb_frames", stream(R"("nb_frames": "240", "duration_ts": 1, "time_base": "1/24", "r_frame_rate": "24/1")"),
         240},
        {"duration in a 1/12800 base",
         stream(R"("duration_ts": 128000, "time_base": "1/12800", "r_frame_rate": "24/1")"), 240},
        {"N/A frames, MXF duration",
         stream(R"("nb_frames": "N/A", "duration_ts": 48, "time_base": "1/24", "r_frame_rate": "24/1")"), 48},
        {"23.976 rounds half to even",
         stream(R"("duration_ts": 1001, "time_base": "1/48000", "r_frame_rate": "24000/1001")"), 0},
        {"half rounds up to even", stream(R"("duration_ts": 3, "time_base": "1/2", "r_frame_rate": "1/1")"), 2},
        {"zero time-base denominator", stream(R"("duration_ts": 48, "time_base": "1/0", "r_frame_rate": "24/1")"),
         std::nullopt},
        {"zero rate denominator", stream(R"("duration_ts": 48, "time_base": "1/24", "r_frame_rate": "0/0")"),
         std::nullopt},
        {"zero duration", stream(R"("duration_ts": 0, "time_base": "1/24", "r_frame_rate": "24/1")"), std::nullopt},
        {"N/A everywhere", stream(R"("nb_frames": "N/A", "duration_ts": "N/A", "time_base": "N/A")"), std::nullopt},
        {"overflowing nb_frames", stream(R"("nb_frames": "99999999999999999999999")"), std::nullopt},
        {"overflowing product",
         stream(R"("duration_ts": 9223372036854775807, "time_base": "9223372036854775807/1",)"
                R"( "r_frame_rate": "9223372036854775807/1")"),
         std::nullopt},
        {"negative duration", stream(R"("duration_ts": -48, "time_base": "1/24", "r_frame_rate": "24/1")"),
         std::nullopt},
        {"no streams", R"({"streams": []})", std::nullopt},
        {"not JSON", "Invalid data found when processing input", std::nullopt},
        {"a list", "[1, 2]", std::nullopt},
    };
    // The optional keeps a count of 0 apart from an unknown one: the 23.976 row expects 0, while a
    // zero duration expects no value.
    for (const auto& r : rows) EXPECT_EQ(frames_from_probe(r.json), r.frames) << r.name;
}

TEST(ResolveJobRender, NoFfprobeOrNoFileIsUnknownAndIncomplete) {
    test::TempDir dir;
    const fs::path file = test::write_file(dir / "A.mov", "x");
    test::write_file(dir / "empty.mov", "");
    // An empty ffprobe path means there is no tool to ask, so the count is unknown even though the
    // file exists.
    EXPECT_EQ(rendered_frames(file, ""), std::nullopt);
    EXPECT_EQ(rendered_frames(dir / "missing.mov", "/bin/true"), std::nullopt);
    // With no tools given, a render that cannot be measured counts as incomplete. An empty file
    // and an expected count of 0 are refused too, and /bin/true, which succeeds but prints
    // nothing, is not taken as proof of a good render.
    EXPECT_FALSE(output_complete(file, 24, {}));
    EXPECT_FALSE(output_complete(dir / "empty.mov", 24, {"/bin/true", "/bin/true"}));
    EXPECT_FALSE(output_complete(file, 0, {"/bin/true", "/bin/true"}));
}

// What a reading of a render is held against: the clip's frames exactly, then the size, codec,
// timecode and sound the order asks; whatever it does not ask is not compared.
TEST(ResolveJobRender, AReadingIsTheRenderTheOrderAsksOrSaysWhyNot) {
    // The baseline reading agrees with itself and with the order: 72 frames at 24 fps last 3.0 s,
    // the same as the sound. Each row below changes a copy of it.
    const RenderReading whole{.packets = 72,
                              .decoded = 72,
                              .width = 480,
                              .height = 270,
                              .codec = "dnxhd",
                              .rate = 24,
                              .timecode = "10:00:20:00",
                              .sound = true,
                              .sound_seconds = 3.0};
    const RenderExpectation asked{.frames = 72,
                                  .rate = 24,
                                  .width = 480,
                                  .height = 270,
                                  .codec = "dnxhd",
                                  .timecode = "10:00:20:00",
                                  .sound = true};
    struct Row {
        const char* name;
        // Takes both the reading and the order, because some rows loosen what is asked instead of
        // spoiling what was read.
        std::function<void(RenderReading&, RenderExpectation&)> change;
        std::optional<std::string> problem;
    };
    // Problems are compared as whole Spanish sentences, so rewording a message means changing its
    // row. Sound may differ from the clip by one frame, 1/24 s or about 0.042 s: 3.042 s passes,
    // while 1.1 frames short is 2.954 s, fails and prints as 2.95. Sound that is present is
    // measured even when the order does not ask for it. Timecodes match whether written with
    // colons or semicolons.
    const std::vector<Row> rows = {
        {"as asked", [](auto&, auto&) {}, std::nullopt},
        {"a decode error first", [](auto& r, auto&) { r.error = "invalid frame header"; },
         "no se decodifica entero (invalid frame header)"},
        {"packets unknown", [](auto& r, auto&) { r.packets.reset(); }, "no se pudo medir (72 cuadros esperados)"},
        {"one frame short", [](auto& r, auto&) { r.packets = r.decoded = 71; }, "quedó incompleto (71 de 72 cuadros)"},
        {"one frame too many", [](auto& r, auto&) { r.packets = r.decoded = 73; }, "tiene 73 cuadros y el clip 72"},
        {"fewer decoded than read", [](auto& r, auto&) { r.decoded = 70; }, "quedó incompleto (70 de 72 cuadros)"},
        {"another size", [](auto& r, auto&) { r.width = 320, r.height = 180; },
         "mide 320×180 y la salida pide 480×270"},
        {"no size asked", [](auto& r, auto& e) { r.width = 320, r.height = 180, e.width = e.height = 0; },
         std::nullopt},
        {"another codec", [](auto& r, auto&) { r.codec = "prores"; }, "está en prores y la salida pide dnxhd"},
        {"another clip's timecode", [](auto& r, auto&) { r.timecode = "10:00:00:00"; },
         "empieza en 10:00:00:00 y el clip en 10:00:20:00"},
        {"the same frame written with a semicolon", [](auto& r, auto&) { r.timecode = "10;00;20;00"; }, std::nullopt},
        {"a file that carries no timecode", [](auto& r, auto&) { r.timecode.clear(); }, std::nullopt},
        {"no sound", [](auto& r, auto&) { r.sound = false, r.sound_seconds.reset(); }, "no tiene sonido"},
        {"sound that cannot be spanned", [](auto& r, auto&) { r.sound_seconds.reset(); },
         "tiene un sonido que no se pudo medir"},
        {"sound a second long", [](auto& r, auto&) { r.sound_seconds = 1.0; },
         "tiene un sonido de 1.00 s y el clip dura 3.00 s"},
        {"sound within a frame", [](auto& r, auto&) { r.sound_seconds = 3.0 + 1.0 / 24; }, std::nullopt},
        {"sound a frame and more off", [](auto& r, auto&) { r.sound_seconds = 3.0 - 1.1 / 24; },
         "tiene un sonido de 2.95 s y el clip dura 3.00 s"},
        {"sound not asked but short", [](auto& r, auto& e) { r.sound_seconds = 2.0, e.sound = false; },
         "tiene un sonido de 2.00 s y el clip dura 3.00 s"},
        {"no sound, none asked", [](auto& r, auto& e) { r.sound = false, r.sound_seconds.reset(), e.sound = false; },
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh copies for each row keep one row's change from reaching the next.
        RenderReading r = whole;
        RenderExpectation e = asked;
        row.change(r, e);
        EXPECT_EQ(render_problem(r, e), row.problem);
        // holds_frames looks only at the decode error and the two counts, so a reading with the
        // wrong size, codec, timecode or sound still holds its 72 frames although render_problem
        // rejects it. An unset packet count compares unequal to 72.
        EXPECT_EQ(holds_frames(r, 72), !r.error && r.packets == 72 && r.decoded == 72);
    }
}

TEST(ResolveJobRender, WhatARenderMustBeIsKeptAsTheManifestWritesIt) {
    const RenderExpectation e{.frames = 48,
                              .rate = 23.976,
                              .width = 1920,
                              .height = 1080,
                              .codec = "prores",
                              .timecode = "01:00:00:00",
                              .sound = true};
    // Goes through text and back, not just through the Json object, so a rate such as 23.976 must
    // survive being printed and parsed.
    const auto back = RenderExpectation::from_json(base::parse_json(base::dump_json(e.to_json())));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_json(), e.to_json());
    // A list, an object with fields missing and one whose sound is a string must each give no
    // value, not an expectation filled in with defaults.
    for (const char* bad : {R"([])", R"({"frames": 1})", R"({"frames": 1, "rate": 24, "width": 0, "height": 0,
                             "codec": "", "timecode": "", "sound": "yes"})"})
        EXPECT_EQ(RenderExpectation::from_json(base::parse_json(bad)), std::nullopt) << bad;
    // A negative mtime_ns is a time before 1970 and must come back unchanged.
    const base::FileStamp stamp{.size = 10, .mtime_ns = -5, .ctime_ns = 7, .ino = 99};
    EXPECT_EQ(base::stamp_from(base::stamp_json(stamp)), stamp);
    // A fractional nanosecond count rejects the whole stamp; cutting it down to 1 would produce a
    // stamp that was never written.
    EXPECT_EQ(base::stamp_from(Json{{"size", 10}, {"mtime_ns", 1.5}, {"ctime_ns", 7}, {"ino", 99}}), std::nullopt);
}

TEST(ResolveJobRender, CodecFamiliesAsFfprobeNamesThem) {
    // DNxHR and DNxHD share one family because ffprobe reports both as dnxhd. Case, dots, spaces
    // and suffixes do not matter, H.265 and HEVC are the same, and a name that is not recognised
    // gives an empty family.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"ProRes422HQ", "prores"},
        {"Apple ProRes 4444", "prores"},
        {"DNxHRLB", "dnxhd"},
        {"DNxHR HQX", "dnxhd"},
        {"DNxHD 145", "dnxhd"},
        {"H264", "h264"},
        {"H.264", "h264"},
        {"H264_NVIDIA", "h264"},
        {"H.265", "hevc"},
        {"HEVC Main10", "hevc"},
        {"", ""},
        {"Uncompressed 10-bit", ""},
    };
    for (const auto& [codec, family] : rows) EXPECT_EQ(codec_family(codec), family) << codec;
}

// A render on a slow work disk is read whole: ffprobe's time to read it grows with its size
// (6.6 GB at 110 MB/s takes a minute by itself).
TEST(ResolveJobRender, TheTimeToReadARenderGrowsWithItsSize) {
    using std::chrono::seconds;
    // The limit is 60 s plus one second for each 10 MB: 6.6 GB adds 660 s and gives 720 s.
    EXPECT_EQ(read_limit(0), seconds(60));
    EXPECT_EQ(read_limit(10'000'000), seconds(61));
    EXPECT_EQ(read_limit(6'600'000'000), seconds(720));
    // 110 MB/s is 110,000 bytes per millisecond, so the division gives 60,000 ms, the bare reading
    // time that the limit has to exceed.
    EXPECT_GT(read_limit(6'600'000'000), std::chrono::milliseconds(6'600'000'000 / 110'000));
}

TEST(ResolveJobRender, MetadataExportBecomesUtf8) {
    test::TempDir dir;
    // "Name,Escena\r\nA001,Ñu 🎬\r\n" in UTF-16LE and UTF-16BE with their marks.
    const std::u16string text = u"Name,Escena\r\nA001,Ñu 🎬\r\n";
    std::string le = "\xFF\xFE", be = "\xFE\xFF";
    // Walks UTF-16 code units, not characters. The emoji takes two units, a surrogate pair, which
    // the conversion must join into one four-byte UTF-8 sequence.
    for (const char16_t c : text) {
        le += static_cast<char>(c & 0xFF);
        le += static_cast<char>(c >> 8);
        be += static_cast<char>(c >> 8);
        be += static_cast<char>(c & 0xFF);
    }
    const std::string utf8 = "Name,Escena\r\nA001,Ñu 🎬\r\n";
    // The third input is already UTF-8 without a mark and must come through untouched. For the
    // other two the mark is dropped and the CRLF line ends stay.
    for (const auto& bytes : {le, be, utf8}) {
        const fs::path path = test::write_file(dir / "m.csv", bytes);
        detail::csv_to_utf8(path);
        EXPECT_EQ(base::read_file(path), utf8);
    }
}

TEST(ResolveJobRender, OrphanRendersRemovedOnlyWithTheExtension) {
    test::TempDir dir;
    // One file per rule: a kept name, an orphan whose extension differs in case, a hidden file,
    // another extension, and an orphan in a second folder.
    for (const char* name : {"A/keep.mov", "A/old.MOV", "A/.hidden.mov", "A/other.mxf", "B/gone.mov"})
        test::write_file(dir / name, "x");
    // B is passed before A, A twice, and one folder does not exist. The result still lists A's
    // orphan first and once, as a name without extension, and the missing folder raises no error.
    const auto removed = remove_orphan_renders({dir / "B", dir / "A", dir / "A", dir / "none"}, ".mov", {"keep"});
    EXPECT_THAT(removed, ElementsAre("old", "gone"));
    EXPECT_TRUE(fs::exists(dir / "A/keep.mov"));
    EXPECT_TRUE(fs::exists(dir / "A/.hidden.mov"));
    EXPECT_TRUE(fs::exists(dir / "A/other.mxf"));
    EXPECT_FALSE(fs::exists(dir / "B/gone.mov"));
}

TEST(ResolveJobRender, LutRootsFromTheEnvironment) {
    // The list is split at colons, and the empty entry between the two colons is dropped instead
    // of becoming a root.
    setenv("QZ_RESOLVE_LUT_ROOTS", "/a/LUT::/b/LUT", 1);
    EXPECT_THAT(lut_roots(), ElementsAre("/a/LUT", "/b/LUT"));
    // A variable that is set but empty counts as unset, so the built-in roots apply.
    setenv("QZ_RESOLVE_LUT_ROOTS", "", 1);
    EXPECT_EQ(lut_roots(), LUT_ROOTS);
    // The environment belongs to the whole process, so a value left here would reach later tests
    // run in it.
    unsetenv("QZ_RESOLVE_LUT_ROOTS");
}

TEST(ResolveJobRender, FfprobeBesideTheKitFirst) {
    test::TempDir dir;
    fs::create_directories(dir / "bin/resolve_scripts");
    const fs::path probe = test::write_file(dir / "bin/ffprobe", "#!/bin/sh\n");
    // Gives the file its execute bit, as an installed ffprobe would have; only its path is checked
    // here.
    fs::permissions(probe, fs::perms::owner_all);
    // First layout: ffprobe sits in the folder that holds resolve_scripts.
    EXPECT_EQ(find_ffprobe(dir / "bin/resolve_scripts"), probe);
    fs::create_directories(dir / "prefix/share/qz-ferrix/resolve_scripts");
    const fs::path installed = test::write_file(dir / "prefix/bin/ffprobe", "#!/bin/sh\n");
    fs::permissions(installed, fs::perms::owner_all);
    // Installed layout: nothing lies beside the scripts in share/qz-ferrix, so the search reaches
    // the prefix three levels up and finds bin/ffprobe there.
    EXPECT_EQ(find_ffprobe(dir / "prefix/share/qz-ferrix/resolve_scripts"), installed);
}

}  // namespace
}  // namespace qz::render_job::resolve_job
