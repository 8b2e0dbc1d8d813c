// The inspector against real ffprobe and mediainfo, on tiny clips made by real ffmpeg.
#include "qz_dailies_node/analysis/inspect_ocf.hpp"

#include "base/process.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

namespace qz::node::inspect_ocf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RealTools : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running. mediainfo is not required here; its
        // field is checked only where it is installed.
        if (!base::find_program("ffmpeg") || !base::find_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    }
    // Five 64x64 frames of a test pattern.
    fs::path make(const std::string& name, const std::vector<std::string>& codec_args) {
        const auto out = dir / name;
        std::vector<std::string> argv = {
            "ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=24", "-frames:v", "5"};
        // ffmpeg applies options to the next file named, so the codec's arguments must come after
        // the input and before the output.
        argv.insert(argv.end(), codec_args.begin(), codec_args.end());
        argv.push_back(out.string());
        const auto r = base::run_process(argv, {.timeout = 60s});
        // An ASSERT cannot be used in a function that returns a value, so a failed encode is
        // recorded and the test goes on.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return out;
    }
    test::TempDir dir;
};

TEST_F(RealTools, ProResMovWithTimecode) {
    const auto mov = make("A001C001.mov", {"-c:v", "prores_ks", "-profile:v", "3", "-timecode", "01:00:00:00"});
    const Json r = inspect_file(mov);
    EXPECT_EQ(r["kind"], "ProRes");
    EXPECT_EQ(r["codec"], "prores");
    // apch is the tag of ProRes 422 HQ, which is what profile 3 of prores_ks writes.
    EXPECT_EQ(r["ffprobe_video"]["codec_tag"], "apch");
    EXPECT_EQ(r["width"], 64);
    EXPECT_EQ(r["height"], 64);
    EXPECT_EQ(r["fps"], 24.0);
    EXPECT_EQ(r["frames"], 5);
    EXPECT_EQ(r["timecode_start"], "01:00:00:00");
    EXPECT_TRUE(r["sniff"]["mentions_prores"].get<bool>());
    EXPECT_FALSE(r.contains("mxf_header"));
    if (base::find_program("mediainfo")) {
        EXPECT_EQ(r["mediainfo_video"]["Format"], "ProRes");
    }
    const std::string summary = summarize({r});
    // Five frames at 24 fps last 0.208 s, shown as 0.2, and so small a clip rounds to 0.0 GB.
    EXPECT_NE(summary.find("- A001C001.mov: ProRes · 64x64 · 24.0 fps · 0.2 s · 0.0 GB · TC 01:00:00:00"),
              std::string::npos)
        << summary;
}

TEST_F(RealTools, MxfFromFfmpegHasItsHeaderRead) {
    const auto mxf = make("B001C001.mxf", {"-c:v", "mpeg2video", "-f", "mxf"});
    const Json r = inspect_file(mxf);
    EXPECT_TRUE(r["sniff"]["mxf_signature"].get<bool>());
    // Neither ProRes nor ARRIRAW, so the kind is simply ffprobe's codec name.
    EXPECT_EQ(r["kind"], "mpeg2video");
    EXPECT_EQ(r["mxf_header"]["stored_width"], 64);
    EXPECT_EQ(r["mxf_header"]["stored_height"], 64);
    // Only the first four bytes are compared, the prefix that SMPTE universal labels share, so the
    // check does not depend on which container label ffmpeg chose.
    EXPECT_EQ(r["mxf_header"]["essence_container_ul"].get<std::string>().substr(0, 8), "060e2b34");
    EXPECT_FALSE(r["mxf_header"].contains("arri"));
    EXPECT_EQ(r["frames"], 5);
}

}  // namespace
}  // namespace qz::node::inspect_ocf
