// scripts/demo on the programs already built: the sample day goes from the offload to the
// closed day, then through the node to its renders and deliveries, and nothing the demo started
// is left running.
#include "base/json.hpp"
#include "base/process.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The frames of a render's video stream, counted by ffprobe.
int frames_of(const fs::path& render) {
    const auto r = base::run_process({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                      "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", render.string()},
                                     {.timeout = 60s});
    return r.exit_code == 0 ? std::atoi(r.out.c_str()) : -1;
}

bool has_sound(const fs::path& render) {
    const auto r = base::run_process({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                      "stream=codec_type", "-of", "csv=p=0", render.string()},
                                     {.timeout = 60s});
    return r.exit_code == 0 && r.out.find("audio") != std::string::npos;
}

TEST(Demo, SampleDayFromTheSetToItsDailies) {
    test::TempDir dir;
    const auto r = base::run_process(
        {(test::source_dir() / "scripts/demo").string()},
        {.timeout = 600s,
         .env = {{"QZ_BUILD_DIR", test::binary_dir().string()},
                 {"QZ_DEMO_SKIP_BUILD", "1"},
                 {"QZ_DEMO_DIR", dir.path().string()}},
         .unset_env = {"QZ_S3_ENDPOINT", "QZ_STS_ENDPOINT", "QZ_TOKEN", "RESOLVE_SCRIPT_API", "QZ_RESOLVE_STANDIN",
                       "QZ_RESOLVE_LUT_ROOTS", "QZ_ART_CMD", "QZ_ART_CMD_LOG_DIR", "QZ_DEMO_STOP_AFTER", "QZ_LANG"},
         .merge_stderr = true});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    for (const std::string part : {
             "20260115_DAY01 · ready to upload\n",
             "  Cards        2 · ",
             "Card A001_C_20260115: 2 files, ",
             " MB, manifest ascmhl\n",
             "Card B001_C_20260115: 2 files, ",
             " MB, manifest mhl1\n",
             "\r  A001_C_20260115 hashing: ",
             "\r  A001_C_20260115 uploading: 100.0%",
             "Card A001_C_20260115: 2 uploaded, 0 mismatched, 0 missing, 0 failed. Report: ",
             "Card B001_C_20260115: 2 uploaded, 0 mismatched, 0 missing, 0 failed. Report: ",
             "Materials: 3 uploaded, 0 failed\n",
             "Stopped. Partial uploads resume on the next run.\n",
             "_materiales: done · 3/3 files uploaded\n",
             "Day DAY01: 2/2 cards verified · status queued\n",
             "Card reports: ",
             "== qz-dailies-node watch --once",
             "Jornada en cola: DAY01",
             "== What the node made",
         })
        EXPECT_THAT(r.out, HasSubstr(part));

    const fs::path reports = dir / "offload/20260115_DAY01/.qz_uploader/reports";
    for (const auto* name : {"A001_C_20260115.json", "B001_C_20260115.json", "_materiales.json"})
        EXPECT_TRUE(fs::exists(reports / name)) << name;
    EXPECT_EQ(base::read_json_file(reports / "A001_C_20260115.json")["summary"]["ok"], true);

    // The node's day: every clip rendered in both outputs, two seconds at 24 fps each, the
    // editorial files with the synced sound.
    const fs::path node_day = dir / "node/QZ Demo/DAY01";
    std::vector<fs::path> renders;
    for (const auto& entry : fs::recursive_directory_iterator(node_day / "out"))
        if (entry.is_regular_file() && (entry.path().extension() == ".mov" || entry.path().extension() == ".mp4"))
            renders.push_back(entry.path());
    EXPECT_EQ(renders.size(), 8u) << r.out;
    int editorial = 0;
    for (const auto& render : renders) {
        SCOPED_TRACE(render.string());
        EXPECT_EQ(frames_of(render), 48);
        if (render.string().find("/EDITORIAL/") != std::string::npos) {
            ++editorial;
            EXPECT_TRUE(has_sound(render));
        }
    }
    EXPECT_EQ(editorial, 4);

    // Each delivery received its files, and the node's last status is "done".
    const base::Json report = base::read_json_file(node_day / "node_report.json");
    EXPECT_EQ(report["ok"], true) << report.dump();
    EXPECT_GT(report["phases"]["deliver"].value("files", 0), 0) << report["phases"].dump();
    EXPECT_GT(report["phases"]["drive"].value("files", 0), 0) << report["phases"].dump();
    EXPECT_EQ(report["phases"]["vistello"].value("assets", 0), 4) << report["phases"].dump();
    const std::string requests = base::read_file(dir / "varnex.log");
    EXPECT_THAT(requests, HasSubstr("POST /projects/demo/drive/upload/"));
    EXPECT_THAT(requests, HasSubstr("POST /projects/demo/vistello/assets"));
    EXPECT_THAT(r.out, HasSubstr("In the bucket, under projects/demo/dailies/:"));

    // Every process the demo started is gone.
    std::istringstream pids(base::read_file(dir / "pids"));
    int count = 0;
    for (int pid = 0; pids >> pid; ++count) {
        errno = 0;
        EXPECT_EQ(::kill(pid, 0), -1) << "process " << pid << " still runs";
        EXPECT_EQ(errno, ESRCH);
    }
    EXPECT_EQ(count, 3);  // moto_server, the Varnex stand-in, the watch
}

// --app wants a window: without a display it says so and starts nothing.
TEST(Demo, TheAppNeedsADisplay) {
    test::TempDir dir;
    const auto r = base::run_process({(test::source_dir() / "scripts/demo").string(), "--app"},
                                     {.timeout = 60s,
                                      .env = {{"QZ_BUILD_DIR", test::binary_dir().string()},
                                              {"QZ_DEMO_SKIP_BUILD", "1"},
                                              {"QZ_DEMO_DIR", dir.path().string()}},
                                      .unset_env = {"DISPLAY", "WAYLAND_DISPLAY"},
                                      .merge_stderr = true});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_THAT(r.out, HasSubstr("needs a display"));
    EXPECT_FALSE(fs::exists(dir / "pids"));
}

// The scripts' own options: --help prints the usage and exits 0; a value left out is named;
// neither starts anything.
TEST(Scripts, HelpAndOptionMistakes) {
    struct Case {
        const char* script;
        std::vector<std::string> args;
        int code;
        std::string out_has;
        std::string err_has;
    };
    const std::vector<Case> cases = {
        {"demo", {"--help"}, 0, "usage: scripts/demo [--app]\n", ""},
        {"demo", {"-h"}, 0, "QZ_DEMO_STOP_AFTER", ""},
        {"demo", {"--nope"}, 2, "", "demo: unknown option --nope"},
        {"release", {"--help"}, 0, "usage: scripts/release [--version V]", ""},
        {"release", {"--help"}, 0, "--no-build", ""},
        {"release", {"--version"}, 2, "", "release: --version needs a value"},
        {"release", {"--version", "--no-build"}, 2, "", "release: --version needs a value"},
        {"release", {"--out"}, 2, "", "release: --out needs a value"},
        {"release", {"--nope"}, 2, "", "release: unknown option --nope"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {(test::source_dir() / "scripts" / c.script).string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.back());
        test::TempDir dir;
        const auto r = base::run_process(argv, {.timeout = 60s,
                                                .cwd = dir.path(),
                                                .env = {{"QZ_BUILD_DIR", (dir / "build").string()},
                                                        {"QZ_DEMO_SKIP_BUILD", "1"},
                                                        {"QZ_DEMO_DIR", (dir / "demo").string()}}});
        EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.out_has));
        EXPECT_THAT(r.err, HasSubstr(c.err_has));
        EXPECT_THAT(r.err, ::testing::Not(HasSubstr("unbound variable")));
        EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing is made";
    }
}

}  // namespace
}  // namespace qz
