// scripts/demo on the programs already built: the sample day goes from the offload to the
// closed day, and nothing the demo started is left running.
#include "base/json.hpp"
#include "base/process.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <sstream>

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(Demo, SampleDayFromOffloadToClosedDay) {
    test::TempDir dir;
    const auto r = base::run_process({(test::source_dir() / "scripts/demo").string()},
                                     {.timeout = 300s,
                                      .env = {{"QZ_BUILD_DIR", test::binary_dir().string()},
                                              {"QZ_DEMO_SKIP_BUILD", "1"},
                                              {"QZ_DEMO_DIR", dir.path().string()}},
                                      .unset_env = {"QZ_S3_ENDPOINT", "QZ_STS_ENDPOINT", "QZ_TOKEN"},
                                      .merge_stderr = true});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    for (const std::string part : {
             "20260115_DAY01 · ready to upload\n",
             "  Cards        2 · ",
             "Card A001_C_20260115: 2 files, 0.0 GB, manifest ascmhl\n",
             "Card B001_C_20260115: 2 files, 0.0 GB, manifest mhl1\n",
             "\r  A001_C_20260115: 100.0%",
             "Card A001_C_20260115: 2 uploaded, 0 mismatched, 0 missing, 0 failed. Report: ",
             "Card B001_C_20260115: 2 uploaded, 0 mismatched, 0 missing, 0 failed. Report: ",
             "Materials: 3 uploaded, 0 failed\n",
             "Stopped. Partial uploads resume on the next run.\n",
             "_materiales: done · 3/3 files uploaded\n",
             "Day DAY01: 2/2 cards verified · status queued\n",
             "Card reports: ",
         })
        EXPECT_THAT(r.out, HasSubstr(part));

    const fs::path reports = dir / "offload/20260115_DAY01/.qz_uploader/reports";
    for (const auto* name : {"A001_C_20260115.json", "B001_C_20260115.json", "_materiales.json"})
        EXPECT_TRUE(fs::exists(reports / name)) << name;
    EXPECT_EQ(base::read_json_file(reports / "A001_C_20260115.json")["summary"]["ok"], true);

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

}  // namespace
}  // namespace qz
