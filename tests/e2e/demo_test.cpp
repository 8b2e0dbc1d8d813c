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
using ::testing::Not;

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

// The demo's file of the processes it started lists `count`, and none of them runs.
void expect_all_gone(const fs::path& pids_file, int count) {
    std::istringstream pids(base::read_file(pids_file));
    int listed = 0;
    for (int pid = 0; pids >> pid; ++listed) {
        errno = 0;
        EXPECT_EQ(::kill(pid, 0), -1) << "process " << pid << " still runs";
        EXPECT_EQ(errno, ESRCH);
    }
    EXPECT_EQ(listed, count);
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

    // Every process the demo started is gone: moto_server, the Varnex stand-in, the watch.
    expect_all_gone(dir / "pids", 3);
}

// An executable script at `path`.
void write_program(const fs::path& path, const std::string& text) {
    test::write_file(path, text);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// The demo waits for each server it starts: one slow to listen is waited for, one that never
// listens or ends first is named with the end of its log, and nothing it started is left. The
// programs are stand-ins of a build folder; the S3 server answers every request at once.
TEST(Demo, WaitsForEachServerItStarts) {
    struct Row {
        std::string name;
        std::string varnex;  // the stand-in's script
        const char* wait;    // QZ_DEMO_SERVER_WAIT
        int code;
        std::vector<std::string> out_has;
    };
    const std::vector<Row> rows = {
        {"a stand-in slow to start",
         "#!/bin/sh\nsleep 1\necho 'listening on http://127.0.0.1:1'\nexec sleep 600\n",
         "120",
         1,
         {"Varnex at http://127.0.0.1:1\n", "demo: scan exited 3"}},
        {"a stand-in that never listens",
         "#!/bin/sh\necho 'loading the fixture' >&2\nexec sleep 600\n",
         "10",
         1,
         {"demo: the Varnex stand-in did not listen within 10 s; the end of its log (", "varnex.log):\n",
          "  loading the fixture\n"}},
        {"a stand-in that ends first",
         "#!/bin/sh\necho 'cannot bind 127.0.0.1' >&2\nexit 1\n",
         "120",
         1,
         {"demo: the Varnex stand-in ended before it listened; the end of its log (", "  cannot bind 127.0.0.1\n"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        // Perl starts at once where a Python behind a version manager's shim may take seconds.
        write_program(
            dir / "bin/moto_server",
            "#!/usr/bin/perl\n"
            "use IO::Socket::INET;\n"
            "my %arg = @ARGV;\n"
            "my $server = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => $arg{'-p'},\n"
            "                                   Listen => 8, ReuseAddr => 1) or die \"listen: $!\";\n"
            "while (my $client = $server->accept) {\n"
            "    while (<$client>) { last if /^\\r?$/ }\n"
            "    print $client \"HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\nConnection: close\\r\\n\\r\\n\";\n"
            "    close $client;\n"
            "}\n");
        write_program(dir / "build/qz-uploader", "#!/bin/sh\nexit 3\n");
        write_program(dir / "build/standins/qz-varnex-standin", row.varnex);
        const auto r = base::run_process({(test::source_dir() / "scripts/demo").string()},
                                         {.timeout = 600s,
                                          .env = {{"QZ_BUILD_DIR", (dir / "build").string()},
                                                  {"QZ_DEMO_SKIP_BUILD", "1"},
                                                  {"QZ_DEMO_DIR", (dir / "demo").string()},
                                                  {"QZ_DEMO_SERVER_WAIT", row.wait},
                                                  {"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")}},
                                          .merge_stderr = true});
        EXPECT_EQ(r.exit_code, row.code) << r.out;
        for (const auto& part : row.out_has) EXPECT_THAT(r.out, HasSubstr(part));
        EXPECT_THAT(r.out, Not(HasSubstr("can't read")));
        expect_all_gone(dir / "demo/pids", 2);  // the S3 server and the Varnex stand-in
    }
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

// A job count it cannot use is refused before anything is made: no sample day's folder, no build.
TEST(Demo, ARefusedJobCountEndsAtOnceAndLeavesNoFolder) {
    for (const std::string jobs : {"0", "-1", "abc", "4 ", "1e3"}) {
        SCOPED_TRACE("QZ_JOBS='" + jobs + "'");
        test::TempDir dir;
        const auto r = base::run_process(
            {(test::source_dir() / "scripts/demo").string()},
            {.timeout = 60s,
             .cwd = dir.path(),
             .env = {{"QZ_BUILD_DIR", (dir / "build").string()}, {"QZ_JOBS", jobs}, {"TMPDIR", dir.path().string()}},
             .unset_env = {"QZ_DEMO_DIR", "QZ_DEMO_SKIP_BUILD"}});
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr("demo: QZ_JOBS must be a whole number from 1, not '" + jobs + "'"));
        EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing is made";
    }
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
