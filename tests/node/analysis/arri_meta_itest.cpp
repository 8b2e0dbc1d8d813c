// ARRI metadata exports through the art-cmd stand-in, on MXF clips made by ffmpeg and counted by
// the real ffprobe: the sampled frames, failed and slow exports, the full export, the lookup of
// the tool and the frame count.
#include "qz_dailies_node/analysis/arri_meta.hpp"

#include "base/numbers.hpp"
#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "tests/support/arri_fixture.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

namespace qz::node::arri_meta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The build passes this path in as a macro. Tests that hand it straight to export_clip_metadata
// don't depend on how find_art_cmd looks for the tool.
const fs::path STANDIN = QZ_ART_CMD_STANDIN;

// Encodes a test pattern of exactly the given number of frames, since the sampled positions are
// worked out from that count. A failed encode is a non-fatal EXPECT: the path still comes back and
// the calling test runs on, so look at this failure first.
fs::path make_mxf(const fs::path& path, int frames) {
    fs::create_directories(path.parent_path());
    const auto r =
        base::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=24",
                           "-frames:v", std::to_string(frames), "-c:v", "mpeg2video", "-f", "mxf", path.string()},
                          {.timeout = 60s});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path;
}

// Writes the script and then gives its owner all rights. Calling it again on the same path swaps
// the program there, which ClipFrameCount uses to try several kinds of bad ffprobe.
fs::path make_executable(const fs::path& path, const std::string& script = "#!/bin/sh\nexit 0\n") {
    test::write_file(path, script);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Files the export left beside its output besides the output itself.
std::vector<std::string> leftovers(const fs::path& folder, const std::string& keep) {
    // The folder must exist, because directory_iterator throws on a missing one. A caller whose
    // export may have failed before making the folder has to check first.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    return out;
}

// Processes whose command line mentions the text (zombies have none).
std::vector<int> processes_mentioning(const std::string& text) {
    std::vector<int> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Process folders in /proc are named by number alone. Skipping the rest, such as "self",
        // avoids counting this process under a second name and keeps std::stoi from throwing.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this open. The stream then reads as empty and
        // the process is not counted, which is the right answer for one that is gone.
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        // The arguments in cmdline are separated by zero bytes, so the searched text has to lie
        // within one argument, as a clip's path does.
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(text) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

class ArtCmd : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test's body from running, so the bodies may rely on both
        // programs being there, as the last test does when it dereferences find_program's result.
        if (!base::find_program("ffmpeg") || !base::find_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    }

    test::TempDir dir;
    // Cleared for each test so that a value in the developer's own environment can't turn the
    // sampled exports into full ones. The test of the full export sets it again in a scope of its
    // own.
    test::ScopedEnv full{ART_FULL_ENV, std::nullopt};
};

TEST_F(ArtCmd, SampledFramesByFrameCount) {
    struct Row {
        const char* name;
        int frames;
        std::vector<long long> starts;
    };
    // Beyond a few frames the starts are five even steps from the first frame to the last,
    // rounded. For 100 frames the step is 99 / 4 = 24.75, giving 0, 24.75, 49.5, 74.25 and 99, so
    // 0, 25, 50, 74, 99. For 101 frames the step is exactly 25.
    const std::vector<Row> rows = {
        {"one frame: no sampled export", 1, {0}},
        {"three frames: every one", 3, {0, 1, 2}},
        {"100 frames", 100, {0, 25, 50, 74, 99}},
        {"101 frames", 101, {0, 25, 50, 75, 100}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path clip = make_mxf(dir / row.name / "A001C003_250314_R1AB.mxf", row.frames);
        test::ArriFixture fixture;
        fixture.frames = row.frames;
        // Each frame gets a focus distance of its own, so the value shows which frame was really
        // exported: frame 25 gives 940 + 2500 = 3440.
        fixture.focus = [](int i) { return Json(940 + i * 100); };
        test::write_arri_fixture(clip, fixture);
        const fs::path out = dir / row.name / "meta" / "A001C003_250314_R1AB.json";

        const Json meta = export_clip_metadata(STANDIN, clip, out);

        EXPECT_EQ(test::art_call_starts(clip), row.starts);
        // Every export, the first one included, names the clip by its absolute path and asks for a
        // single frame. A long clip therefore costs at most five short reads.
        for (const auto& call : test::art_calls(clip)) {
            EXPECT_EQ(call[2], fs::absolute(clip).string());
            EXPECT_EQ(call[call.size() - 2], "--duration");
            EXPECT_EQ(call.back(), "1");
        }
        Json sampled = Json::array();
        for (const auto s : row.starts) sampled.push_back(s);
        // A clip counted as one frame still gets the list, here [0]. With an unknown count or a
        // full read the key is absent, as later tests check.
        EXPECT_EQ(meta["arriJsonHeader"]["qzSampledFrames"], sampled);
        // The clip's duration stays that of the whole clip, however few frames were sampled;
        // summarize takes its frame count from the clip and not from the sampled list's length.
        EXPECT_EQ(meta["clipBasedMetadataSets"][2]["metadataSetPayload"]["clipDuration"], row.frames);
        const Json& frames = meta["frameBasedMetadata"]["frames"];
        ASSERT_EQ(frames.size(), row.starts.size());
        for (std::size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(frames[i]["frameBasedMetadataSets"]["Lens State"]["lensFocusDistanceMetric"],
                      940 + row.starts[i] * 100);

        // Written over the output as one ASCII line, read back equal; no sample files remain.
        const std::string written = base::read_file(out);
        EXPECT_EQ(written, base::dump_json(meta, {.ensure_ascii = true}));
        // The raw string holds the backslash and the u as written, so this matches the escaped
        // form in the file and not the accented letter itself.
        EXPECT_THAT(written, HasSubstr(R"("cinematographer": "Luis G\u00f3mez")"));
        EXPECT_EQ(base::parse_json(written), meta);
        EXPECT_TRUE(leftovers(out.parent_path(), out.filename().string()).empty());

        const ClipMeta m = summarize(meta, "DAY05");
        EXPECT_EQ(m.frames, row.frames);
        // A single frame has no range to show. For 100 frames the last focus is 940 + 99 * 100 =
        // 10840 mm, so the text ends in "10.84 m".
        if (row.frames > 1) {
            EXPECT_EQ(m.ranges.get("focus"),
                      fmt::format("0.94 m – {} m", base::format_fixed((940 + (row.frames - 1) * 100) / 1000.0, 2)));
        }
    }
}

TEST_F(ArtCmd, FailedSampleIsSkipped) {
    const fs::path clip = make_mxf(dir / "A001C004.mxf", 100);
    test::write_arri_fixture(clip, {.frames = 100});
    // Frame 50 is still asked for, but its failure drops it from both the list of sampled frames
    // and the merged frames, and the samples after it go on. Only a failure of the first export is
    // fatal, as the next test shows.
    test::write_art_behaviour(clip, {{"fail_frames", {50}}});
    const fs::path out = dir / "meta" / "A001C004.json";
    const Json meta = export_clip_metadata(STANDIN, clip, out);
    EXPECT_EQ(test::art_call_starts(clip), (std::vector<long long>{0, 25, 50, 74, 99}));
    EXPECT_EQ(meta["arriJsonHeader"]["qzSampledFrames"], Json::array({0, 25, 74, 99}));
    EXPECT_EQ(meta["frameBasedMetadata"]["frames"].size(), 4u);
    // With frame 50 gone, index 2 holds frame 74. At 24 frames a second that is 3 seconds (72
    // frames) and 2 frames after 10:00:00:00.
    EXPECT_EQ(meta["frameBasedMetadata"]["frames"][2]["timecode"], "10:00:03:02");  // frame 74
    EXPECT_TRUE(leftovers(out.parent_path(), out.filename().string()).empty());
}

TEST_F(ArtCmd, FailedFirstExportNamesTheLastErrorLines) {
    struct Row {
        const char* name;
        bool fixture;
        Json behaviour;
        std::string message;  // {clip} is the clip's path
    };
    // The message takes the last three lines that are not blank, so "opening" and "w" fall away in
    // the first row. Error output of blanks alone counts as empty and lets standard output in. An
    // exit code of 0 is still a failure when no file was written, with nothing after the colon.
    const std::vector<Row> rows = {
        {"the last three error lines, trimmed",
         true,
         {{"stderr", "opening\nw\n  a \nb\n\tc\n\n"}, {"stdout", "ignored\n"}, {"exit", 2}},
         "art-cmd export falló (2): a | b | c"},
        {"standard output when the error output is empty",
         true,
         {{"stdout", "1\n2\n3\n4\n"}, {"stderr", "  \n"}, {"exit", 3}},
         "art-cmd export falló (3): 2 | 3 | 4"},
        {"an MXF the tool cannot read", false, Json::object(),
         "art-cmd export falló (1): error: {clip}: not an ARRI clip (no ARRI metadata found)"},
        {"exit 0 without an output file", true, {{"no_output", true}}, "art-cmd export falló (0): "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path clip = make_mxf(dir / row.name / "B001C001.mxf", 3);
        if (row.fixture) test::write_arri_fixture(clip, {});
        test::write_art_behaviour(clip, row.behaviour);
        const fs::path out = dir / row.name / "meta" / "B001C001.json";
        try {
            export_clip_metadata(STANDIN, clip, out);
            ADD_FAILURE() << "no error";
        } catch (const ExportError& e) {
            std::string expected = row.message;
            // The clip's path is known only once the row's clip is made, so the table holds a
            // six-character placeholder that is filled in here.
            if (const auto at = expected.find("{clip}"); at != std::string::npos)
                expected.replace(at, 6, fs::absolute(clip).string());
            EXPECT_EQ(std::string(e.what()), expected);
        }
        // The clip has three frames, so going on to the samples after the first failure would show
        // here as more than one call.
        EXPECT_EQ(test::art_calls(clip).size(), 1u);
    }
}

TEST_F(ArtCmd, OutputThatIsNotJsonFailsNamingTheFile) {
    const fs::path clip = make_mxf(dir / "C001C001.mxf", 3);
    test::write_arri_fixture(clip, {});
    test::write_art_behaviour(clip, {{"raw_output", "ARRI export v2\n<xml/>"}});
    const fs::path out = dir / "meta" / "C001C001.json";
    try {
        export_clip_metadata(STANDIN, clip, out);
        ADD_FAILURE() << "no error";
    } catch (const ExportError& e) {
        EXPECT_THAT(e.what(), HasSubstr("art-cmd export ilegible: " + out.string() + ": invalid JSON"));
    }
    // A list is JSON but not an export.
    test::write_art_behaviour(clip, {{"raw_output", "[1, 2]"}});
    EXPECT_THROW(
        {
            try {
                export_clip_metadata(STANDIN, clip, out);
            } catch (const ExportError& e) {
                EXPECT_THAT(e.what(), HasSubstr(out.string() + ": no es un objeto JSON"));
                // Thrown on so that EXPECT_THROW sees it. The inner catch checks the message, the
                // outer macro checks that an error came at all.
                throw;
            }
        },
        ExportError);
}

TEST_F(ArtCmd, TimeOutKillsTheToolAndLeavesNoTemporaryFile) {
    struct Row {
        const char* name;
        Json behaviour;
        std::size_t calls;
    };
    // In the second row only frame 25 is slow. It is the second start of a 100-frame clip, so the
    // first export succeeds and the time-out comes on call two.
    const std::vector<Row> rows = {
        {"the first export", {{"sleep_s", 30}, {"fork", true}}, 1},
        {"a sampled export writing part of its file",
         {{"sleep_s", 30}, {"fork", true}, {"slow_frames", {25}}, {"partial_output", true}},
         2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path clip = make_mxf(dir / row.name / "D001C001.mxf", 100);
        test::write_arri_fixture(clip, {.frames = 100});
        test::write_art_behaviour(clip, row.behaviour);
        const fs::path out = dir / row.name / "meta" / "D001C001.json";
        try {
            export_clip_metadata(STANDIN, clip, out, 1s);
            ADD_FAILURE() << "no error";
        } catch (const ExportTimeout& e) {
            // A sample that times out ends the whole export, unlike one that fails and is skipped.
            // The call count below confirms that the remaining starts were not tried.
            EXPECT_EQ(std::string(e.what()), "art-cmd export no respondió en 1 s: " + fs::absolute(clip).string());
        }
        EXPECT_EQ(test::art_calls(clip).size(), row.calls);
        // The tool and its child were killed with their group (allow the kernel a moment to reap).
        std::vector<int> alive = processes_mentioning(clip.string());
        // Waits at most 100 * 20 ms = 2 s. That is far below the tool's 30 s sleep, so a process
        // that was not killed can't end by itself in time and pass the check.
        for (int i = 0; i < 100 && !alive.empty(); ++i) {
            std::this_thread::sleep_for(20ms);
            alive = processes_mentioning(clip.string());
        }
        EXPECT_TRUE(alive.empty());
        std::vector<std::string> left;
        if (fs::exists(out.parent_path())) left = leftovers(out.parent_path(), out.filename().string());
        // The streamed text is evaluated only when the expectation fails, so front() is never
        // called on an empty list.
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

TEST_F(ArtCmd, FullExportKeepsTheFileAsTheToolWroteIt) {
    const fs::path clip = make_mxf(dir / "E001C001.mxf", 100);
    test::ArriFixture fixture;
    fixture.frames = 100;
    test::write_arri_fixture(clip, fixture);
    const fs::path out = dir / "meta" / "E001C001.json";
    {
        test::ScopedEnv env(ART_FULL_ENV, "1");
        const Json meta = export_clip_metadata(STANDIN, clip, out);
        // The full export's file stays as the tool wrote it, indented and with its final newline,
        // while a sampled export is rewritten as one line.
        EXPECT_EQ(base::read_file(out), base::dump_json(test::arri_export(fixture), {.indent = 2}) + "\n");
        EXPECT_FALSE(meta["arriJsonHeader"].contains("qzSampledFrames"));
        EXPECT_EQ(meta["frameBasedMetadata"]["frames"].size(), 100u);
        ASSERT_EQ(test::art_calls(clip).size(), 1u);
        EXPECT_EQ(test::art_calls(clip)[0].size(), 5u);  // export --input <clip> --output <json>
    }
    {
        // Only exactly "1" turns the full read on.
        test::ScopedEnv env(ART_FULL_ENV, "true");
        export_clip_metadata(STANDIN, clip, out);
        // The calls add up over both exports of this clip: one full read, then five samples.
        EXPECT_EQ(test::art_calls(clip).size(), 6u);
    }
}

TEST_F(ArtCmd, WithoutAFrameCountOnlyTheFirstFrame) {
    const fs::path clip = make_mxf(dir / "F001C001.mxf", 100);
    test::write_arri_fixture(clip, {.frames = 100});
    const fs::path out = dir / "meta" / "F001C001.json";
    // Hides ffprobe, so the frame count is unknown. It has to come after make_mxf, which finds
    // ffmpeg through the same PATH; the tool itself is given by its full path.
    test::ScopedEnv path("PATH", (dir / "no-tools").string());
    const Json meta = export_clip_metadata(STANDIN, clip, out);
    EXPECT_EQ(test::art_call_starts(clip), std::vector<long long>{0});
    EXPECT_EQ(meta["frameBasedMetadata"]["frames"].size(), 1u);
    EXPECT_FALSE(meta["arriJsonHeader"].contains("qzSampledFrames"));
    EXPECT_EQ(base::read_file(out), base::dump_json(meta, {.indent = 2}) + "\n");  // as written
    const ClipMeta m = summarize(meta);
    EXPECT_EQ(m.frames, 100);  // the header's clip duration
    EXPECT_EQ(m.focus_m, "0.94 m");
    EXPECT_TRUE(m.ranges.empty());
}

TEST_F(ArtCmd, ClipFrameCount) {
    EXPECT_EQ(clip_frame_count(make_mxf(dir / "G001C001.mxf", 100)), 100);
    EXPECT_EQ(clip_frame_count(make_mxf(dir / "-i.mxf", 3)), 3);  // never read as an option
    EXPECT_EQ(clip_frame_count(test::write_file(dir / "not_media.mxf", "MXF? no")), std::nullopt);
    EXPECT_EQ(clip_frame_count(dir / "missing.mxf"), std::nullopt);
    // A relative path is probed as the absolute one.
    {
        // The working folder belongs to the whole process, so it is put back by hand. The check
        // between is a non-fatal EXPECT, which lets the last line run even when the count is
        // wrong.
        const fs::path cwd = fs::current_path();
        fs::current_path(dir.path());
        EXPECT_EQ(clip_frame_count("G001C001.mxf"), 100);
        fs::current_path(cwd);
    }
    // No ffprobe on the search path, or one that fails or prints no number.
    {
        test::ScopedEnv path("PATH", (dir / "no-tools").string());
        EXPECT_EQ(clip_frame_count(dir / "G001C001.mxf"), std::nullopt);
    }
    {
        make_executable(dir / "bad-ffprobe/ffprobe", "#!/bin/sh\necho N/A\n");
        test::ScopedEnv path("PATH", (dir / "bad-ffprobe").string());
        EXPECT_EQ(clip_frame_count(dir / "G001C001.mxf"), std::nullopt);
        // A count of zero is treated as unknown and not as an empty clip.
        make_executable(dir / "bad-ffprobe/ffprobe", "#!/bin/sh\necho 0\n");
        EXPECT_EQ(clip_frame_count(dir / "G001C001.mxf"), std::nullopt);
        make_executable(dir / "bad-ffprobe/ffprobe", "#!/bin/sh\nexit 1\n");
        EXPECT_EQ(clip_frame_count(dir / "G001C001.mxf"), std::nullopt);
    }
}

TEST_F(ArtCmd, FindArtCmd) {
    test::ScopedEnv home("HOME", (dir / "home").string());
    const fs::path on_path = make_executable(dir / "bin/art-cmd");
    const fs::path work_tool = make_executable(dir / "work/tools/art-cmd/bin/art-cmd");
    const fs::path home_tool = dir / "home/QZ_node/tools/art-cmd/bin/art-cmd";
    const fs::path plain_file = test::write_file(dir / "plain/art-cmd", "not a program");
    fs::create_directories(dir / "folder/art-cmd");
    // The folder named art-cmd comes first, so a search that went by the name alone would stop
    // there and miss the program in bin.
    const std::string path_dirs = (dir / "folder").string() + ":" + (dir / "bin").string();
    // A tool installed in one of these places could be found where a row expects another one or
    // none, so the test is skipped on such a machine.
    for (const auto& fixed : {"/Applications/ARRI/art-cmd/bin/art-cmd", "/usr/local/bin/art-cmd"})
        if (fs::exists(fixed)) GTEST_SKIP() << fixed << " exists on this machine";

    struct Row {
        const char* name;
        // No value means the variable is not set and the search goes on to the other places; an
        // empty string is a value and turns the search off.
        std::optional<std::string> env;
        std::optional<fs::path> work_dir;
        bool home_tool;
        std::optional<fs::path> expected;
    };
    const std::vector<Row> rows = {
        {"QZ_ART_CMD empty turns it off even with art-cmd on PATH", "", dir / "work", false, std::nullopt},
        {"QZ_ART_CMD missing: no fallback", (dir / "nowhere/art-cmd").string(), dir / "work", false, std::nullopt},
        {"QZ_ART_CMD not executable", plain_file.string(), std::nullopt, false, std::nullopt},
        {"QZ_ART_CMD a folder", (dir / "folder/art-cmd").string(), std::nullopt, false, std::nullopt},
        {"QZ_ART_CMD names the tool", STANDIN.string(), dir / "work", true, STANDIN},
        {"QZ_ART_CMD with a leading ~", "~/QZ_node/tools/art-cmd/bin/art-cmd", std::nullopt, true, home_tool},
        {"the work folder's tools first", std::nullopt, dir / "work", true, work_tool},
        {"then the home folder's", std::nullopt, std::nullopt, true, home_tool},
        {"then PATH, past a folder of that name", std::nullopt, dir / "empty-work", false, on_path},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        // The home folder's tool is set up afresh for each row. Left over from an earlier row, it
        // would be found before PATH and spoil the last one.
        fs::remove(home_tool, ec);
        if (row.home_tool) make_executable(home_tool);
        test::ScopedEnv env(ART_ENV, row.env);
        test::ScopedEnv path("PATH", path_dirs);
        EXPECT_EQ(find_art_cmd(row.work_dir), row.expected);
    }
    // Nothing is left to find here because the table's last row removed the home folder's tool. A
    // new last row that keeps it would break this check.
    test::ScopedEnv env(ART_ENV, std::nullopt);
    test::ScopedEnv path("PATH", (dir / "folder").string());
    EXPECT_EQ(find_art_cmd(), std::nullopt);
}

TEST_F(ArtCmd, ALinkNamedArtCmdOnPathExports) {
    fs::create_directories(dir / "tools");
    fs::create_symlink(STANDIN, dir / "tools/art-cmd");
    const fs::path clip = make_mxf(dir / "H001C001.mxf", 3);
    test::write_arri_fixture(clip, {});
    test::ScopedEnv env(ART_ENV, std::nullopt);
    // The folder of ffprobe is needed too: without a frame count only the first frame would be
    // exported, and the list checked at the end would be missing.
    test::ScopedEnv path("PATH",
                         (dir / "tools").string() + ":" + base::find_program("ffprobe")->parent_path().string());
    const auto tool = find_art_cmd();
    // The link's own path is expected, not the file it points to. This is an ASSERT because the
    // result is dereferenced next.
    ASSERT_EQ(tool, dir / "tools/art-cmd");
    const Json meta = export_clip_metadata(*tool, clip, dir / "meta/H001C001.json");
    EXPECT_EQ(meta["arriJsonHeader"]["qzSampledFrames"], Json::array({0, 1, 2}));
}

}  // namespace
}  // namespace qz::node::arri_meta
