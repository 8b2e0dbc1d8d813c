// The render job's pure pieces: mask edges, output extensions, frame counts from ffprobe's
// answers, the metadata export's conversion and the clean-up of orphaned renders.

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

TEST(ResolveJobRender, BlankingFor) {
    struct Row {
        double ratio;
        std::int64_t width, height, top, bottom;
    };
    const std::vector<Row> rows = {
        {1.85, 1920, 1080, 21, 1059}, {2.39, 3840, 2160, 276, 1884},  // inner height 1607
        {1.78, 1920, 1080, 0, 1080},  // wider than the frame's own ratio: nothing masked
        {2.0, 1921, 1080, 60, 1020},  // 960.5 rounds half to even: 960
        {0.0, 1920, 1080, 0, 1080},   // no usable ratio
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.ratio);
        const Json b = blanking_for(r.ratio, r.width, r.height);
        EXPECT_EQ(b.dump(), Json({{"Top", r.top}, {"Bottom", r.bottom}, {"Left", 0}, {"Right", r.width}}).dump());
    }
}

TEST(ResolveJobRender, OutputExt) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"mov", ".mov"}, {"MXF_OP1A", ".mxf"}, {"mp4", ".mp4"}, {"", ".mov"}, {"QuickTime_x", ".quicktime"}};
    for (const auto& [format, ext] : rows) EXPECT_EQ(output_ext(format), ext) << format;
}

TEST(ResolveJobRender, FramesFromProbe) {
    struct Row {
        const char* name;
        std::string json;
        std::optional<std::int64_t> frames;
    };
    const auto stream = [](const std::string& fields) { return R"({"streams": [{)" + fields + "}]}"; };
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
    for (const auto& r : rows) EXPECT_EQ(frames_from_probe(r.json), r.frames) << r.name;
}

TEST(ResolveJobRender, NoFfprobeOrNoFileIsUnknownAndIncomplete) {
    test::TempDir dir;
    const fs::path file = test::write_file(dir / "A.mov", "x");
    test::write_file(dir / "empty.mov", "");
    EXPECT_EQ(rendered_frames(file, ""), std::nullopt);
    EXPECT_EQ(rendered_frames(dir / "missing.mov", "/bin/true"), std::nullopt);
    EXPECT_FALSE(output_complete(file, 24, {}));
    EXPECT_FALSE(output_complete(dir / "empty.mov", 24, {"/bin/true", "/bin/true"}));
    EXPECT_FALSE(output_complete(file, 0, {"/bin/true", "/bin/true"}));
}

TEST(ResolveJobRender, MetadataExportBecomesUtf8) {
    test::TempDir dir;
    // "Name,Escena\r\nA001,Ñu 🎬\r\n" in UTF-16LE and UTF-16BE with their marks.
    const std::u16string text = u"Name,Escena\r\nA001,Ñu 🎬\r\n";
    std::string le = "\xFF\xFE", be = "\xFE\xFF";
    for (const char16_t c : text) {
        le += static_cast<char>(c & 0xFF);
        le += static_cast<char>(c >> 8);
        be += static_cast<char>(c >> 8);
        be += static_cast<char>(c & 0xFF);
    }
    const std::string utf8 = "Name,Escena\r\nA001,Ñu 🎬\r\n";
    for (const auto& bytes : {le, be, utf8}) {
        const fs::path path = test::write_file(dir / "m.csv", bytes);
        detail::csv_to_utf8(path);
        EXPECT_EQ(base::read_file(path), utf8);
    }
}

TEST(ResolveJobRender, OrphanRendersRemovedOnlyWithTheExtension) {
    test::TempDir dir;
    for (const char* name : {"A/keep.mov", "A/old.MOV", "A/.hidden.mov", "A/other.mxf", "B/gone.mov"})
        test::write_file(dir / name, "x");
    const auto removed = remove_orphan_renders({dir / "B", dir / "A", dir / "A", dir / "none"}, ".mov", {"keep"});
    EXPECT_THAT(removed, ElementsAre("old", "gone"));
    EXPECT_TRUE(fs::exists(dir / "A/keep.mov"));
    EXPECT_TRUE(fs::exists(dir / "A/.hidden.mov"));
    EXPECT_TRUE(fs::exists(dir / "A/other.mxf"));
    EXPECT_FALSE(fs::exists(dir / "B/gone.mov"));
}

TEST(ResolveJobRender, LutRootsFromTheEnvironment) {
    setenv("QZ_RESOLVE_LUT_ROOTS", "/a/LUT::/b/LUT", 1);
    EXPECT_THAT(lut_roots(), ElementsAre("/a/LUT", "/b/LUT"));
    setenv("QZ_RESOLVE_LUT_ROOTS", "", 1);
    EXPECT_EQ(lut_roots(), LUT_ROOTS);
    unsetenv("QZ_RESOLVE_LUT_ROOTS");
}

TEST(ResolveJobRender, FfprobeBesideTheKitFirst) {
    test::TempDir dir;
    fs::create_directories(dir / "bin/resolve_scripts");
    const fs::path probe = test::write_file(dir / "bin/ffprobe", "#!/bin/sh\n");
    fs::permissions(probe, fs::perms::owner_all);
    EXPECT_EQ(find_ffprobe(dir / "bin/resolve_scripts"), probe);
    fs::create_directories(dir / "prefix/share/qz-ferrix/resolve_scripts");
    const fs::path installed = test::write_file(dir / "prefix/bin/ffprobe", "#!/bin/sh\n");
    fs::permissions(installed, fs::perms::owner_all);
    EXPECT_EQ(find_ffprobe(dir / "prefix/share/qz-ferrix/resolve_scripts"), installed);
}

}  // namespace
}  // namespace qz::render_job::resolve_job
