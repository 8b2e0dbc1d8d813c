// Render jobs of the Resolve stand-in made by the real ffmpeg and checked by ffprobe: exactly
// MarkOut - MarkIn + 1 frames with the timecode of MarkIn, a CDL within 2 of its formula, a LUT
// from the LUT folder, blanked rows black, DNxHR in MXF, the synced sound, failed and short
// renders.

#include "standins/resolve/engine.hpp"

#include "base/json.hpp"
#include "base/process.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <thread>

namespace qz::standin::resolve {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// -count_frames makes ffprobe decode the streams, so nb_read_frames is what can really be read and
// not what a header claims. ffprobe gives that count as text, hence the comparisons with "24".
Json probe(const fs::path& file) {
    const auto r = base::run_process(
        {"ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format", "-of", "json", file.string()},
        {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return base::parse_json(r.out);
}

// The pointer leads into doc and is good only as long as doc lives. Calling it on a temporary
// probe(...) works when the result is used up within the same expression. Null when no stream has
// that type.
const Json* stream_of(const Json& doc, const std::string& type) {
    for (const auto& s : doc["streams"])
        if (s.value("codec_type", "") == type) return &s;
    return nullptr;
}

// Where the timecode tag sits depends on the container format, so the file's own tags are asked
// first and then each stream in turn.
std::string timecode_of(const Json& doc) {
    if (doc["format"].contains("tags") && doc["format"]["tags"].contains("timecode"))
        return doc["format"]["tags"]["timecode"];
    for (const auto& s : doc["streams"])
        if (s.contains("tags") && s["tags"].contains("timecode")) return s["tags"]["timecode"];
    return "";
}

// The RGB bytes of one frame.
std::string frame_rgb(const fs::path& file, int frame = 0) {
    // The backslash keeps the comma inside eq(): a bare comma would end the filter in ffmpeg's
    // filter syntax. No shell is involved, so one backslash arrives as written. Frames count from
    // 0, and rgb24 has three bytes a pixel without padding.
    const auto r = base::run_process(
        {"ffmpeg", "-v", "error", "-i", file.string(), "-vf", "select=eq(n\\," + std::to_string(frame) + ")",
         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
        {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// Rows follow each other without gaps. At width 160, green (c = 1) of x 80, y 45 is byte (45 * 160
// + 80) * 3 + 1 = 21841. The cast matters where char is signed: a byte of 200 would otherwise read
// as -56.
int px(const std::string& rgb, int width, int x, int y, int c) {
    return static_cast<unsigned char>(rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c]);
}

// Each test calls start() itself, since some need their own Config, then imports clips, makes a
// timeline and renders. The members are destroyed in reverse order, so this fixture lets go of the
// project and the engine before the folder with their files.
class RenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps gtest from running the test's body.
        if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
        fs::create_directories(dir / "luts");
    }
    // The given config's LUT folder is replaced by the test's own. The small 160 by 90 picture is
    // the size the pixel checks count on, so px() calls on rendered files must pass width 160. A
    // failed ASSERT leaves only this function, not the test that called it.
    void start(Config c = {}) {
        c.lut_root = dir / "luts";
        e = Engine::create(std::move(c));
        p = std::dynamic_pointer_cast<Project>(e->GetProjectManager()->CreateProject("render"));
        ASSERT_TRUE(p->SetSetting("timelineResolutionWidth", "160"));
        ASSERT_TRUE(p->SetSetting("timelineResolutionHeight", "90"));
    }
    // The clips are laid end to end in the order given. The new timeline becomes the current one,
    // which render() works on without naming it.
    api::TimelinePtr timeline(const std::vector<api::MediaPoolItemPtr>& clips) {
        return p->GetMediaPool()->CreateTimelineFromClips("Day", clips);
    }
    // Renders [in, out] of the current timeline and waits for the job; gives its status.
    Json render(std::int64_t in, std::int64_t out, const std::string& name, Json extra = Json::object()) {
        // extra is copied in last, so a key given there replaces the default, as SelectAllFrames
        // does in the test of two clips.
        Json s = {{"SelectAllFrames", false},
                  {"MarkIn", in},
                  {"MarkOut", out},
                  {"TargetDir", (dir / "out").string()},
                  {"CustomName", name}};
        for (const auto& [k, v] : extra.items()) s[k] = v;
        EXPECT_TRUE(p->SetRenderSettings(s));
        const auto job = p->AddRenderJob();
        // A refused job is noted as a failure and ends in an empty object, because the id must not
        // be read from an empty optional.
        EXPECT_TRUE(job);
        if (!job) return Json::object();
        // StartRendering returns while the job is still running, so the status is read only after
        // the loop has seen the rendering end.
        EXPECT_TRUE(p->StartRendering({*job}));
        while (p->IsRenderingInProgress()) e->wait_renders();
        return p->GetRenderJobStatus(*job);
    }
    TempDir dir;
    std::shared_ptr<Engine> e;
    std::shared_ptr<Project> p;
};

TEST_F(RenderTest, FramesAndTimecodeOfTheMarkedRange) {
    start();
    auto clips = p->GetMediaPool()->ImportMedia(
        {test::make_clip(dir / "A.mov", {.frames = 48, .timecode = "10:00:00:00"}).string()});
    auto t = timeline(clips);
    ASSERT_TRUE(p->SetCurrentRenderFormatAndCodec("mov", "ProRes422HQ"));
    // Without this the timeline would start at 01:00:00:00. It is set before the item's start is
    // read, so that the marks are taken from the new start.
    ASSERT_TRUE(t->SetStartTimecode("10:00:00:00"));
    auto item = t->GetItemListInTrack("video", 1).at(0);
    // Both marks belong to the range: 25 - 2 + 1 = 24 frames. The first one is two frames after
    // the timeline's start, which gives the timecode 10:00:00:02.
    const auto status = render(item->GetStart() + 2, item->GetStart() + 25, "A");
    ASSERT_EQ(status["JobStatus"], "Complete") << status.dump();
    EXPECT_EQ(status["CompletionPercentage"], 100);
    const Json doc = probe(dir / "out/A.mov");
    EXPECT_EQ(stream_of(doc, "video")->value("nb_read_frames", ""), "24");
    EXPECT_EQ(stream_of(doc, "video")->value("codec_name", ""), "prores");
    EXPECT_EQ(timecode_of(doc), "10:00:00:02");
    EXPECT_EQ(stream_of(doc, "audio"), nullptr);  // no sound to export
}

TEST_F(RenderTest, SelectAllFramesRendersTheWholeTimelineOfTwoClips) {
    start();
    auto clips = p->GetMediaPool()->ImportMedia({test::make_clip(dir / "A.mov", {.frames = 12}).string(),
                                                 test::make_clip(dir / "B.mov", {.frames = 12}).string()});
    auto t = timeline(clips);
    // The zeros do not count here, as SelectAllFrames makes the job take its range from the
    // timeline. Two clips of 12 frames from 86400 on end at 86400 + 24 - 1 = 86423, the MarkOut in
    // the job list.
    const auto status = render(0, 0, "day", {{"SelectAllFrames", true}});
    ASSERT_EQ(status["JobStatus"], "Complete") << status.dump();
    const Json doc = probe(dir / "out/day.mov");
    EXPECT_EQ(stream_of(doc, "video")->value("nb_read_frames", ""), "24");
    EXPECT_EQ(timecode_of(doc), "01:00:00:00");
    const auto jobs = p->GetRenderJobList();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["MarkIn"], 86400);
    EXPECT_EQ(jobs[0]["MarkOut"], 86423);
}

TEST_F(RenderTest, CdlFollowsItsFormulaAndBlankedRowsAreBlack) {
    start();
    // The colour is 128, 96, 64. Three different values make swapped channels show up in the
    // comparison below.
    auto clips = p->GetMediaPool()->ImportMedia(
        {test::make_clip(dir / "grey.mov", {.frames = 24, .color = "0x806040"}).string()});
    auto t = timeline(clips);
    ASSERT_TRUE(p->SetCurrentRenderFormatAndCodec("mov", "ProRes4444"));
    auto item = t->GetItemListInTrack("video", 1).at(0);
    ASSERT_TRUE(item->SetCDL({{"NodeIndex", "1"},
                              {"Slope", "1.2 1.0 0.8"},
                              {"Offset", "0.05 0 -0.02"},
                              {"Power", "0.9 1.1 1.0"},
                              {"Saturation", "0.8"}}));
    // Slope needs three numbers. The refused call leaves the earlier grade in place, which the
    // rendered pixels confirm.
    EXPECT_FALSE(item->SetCDL({{"NodeIndex", "1"}, {"Slope", "1 1"}}));
    // The four values are edges, not widths. Rows 0 to 9 and 80 to 89 turn black, while Left 0 and
    // Right 160 keep the full width.
    ASSERT_TRUE(t->SetOutputBlanking({{"Top", 10}, {"Bottom", 80}, {"Left", 0}, {"Right", 160}}));
    const auto status = render(item->GetStart(), item->GetEnd() - 1, "grey");
    ASSERT_EQ(status["JobStatus"], "Complete") << status.dump();

    // The expected colour starts from the clip as decoded, so what its own encoding changed is not
    // counted against the grade.
    const std::string src = frame_rgb(dir / "grey.mov");
    const std::string out = frame_rgb(dir / "out/grey.mov");
    ASSERT_EQ(out.size(), 160u * 90 * 3);
    // These numbers repeat the ones given to SetCDL above; change both together.
    const Cdl cdl{{1.2, 1.0, 0.8}, {0.05, 0, -0.02}, {0.9, 1.1, 1.0}, 0.8};
    double graded[3];
    for (int c = 0; c < 3; ++c) graded[c] = cdl_channel(cdl, c, px(src, 160, 80, 45, c) / 255.0);
    // Saturation mixes the three channels, so all must be graded first. Red 128 becomes (0.502 *
    // 1.2 + 0.05) to the power 0.9, about 0.681; the luma, with Rec. 709 weights, is about 0.402,
    // and 0.402 + 0.8 * (0.681 - 0.402) gives about 159 of 255.
    const double luma = 0.2126 * graded[0] + 0.7152 * graded[1] + 0.0722 * graded[2];
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        const double want = std::clamp(luma + cdl.saturation * (graded[c] - luma), 0.0, 1.0) * 255;
        EXPECT_NEAR(px(out, 160, 80, 45, c), want, 2.0);
        // The first and last row of each black band; 2 is left for the loss of encoding. Row 10 is
        // the first that shows picture, where even the darkest channel, blue, should come to about
        // 57.
        for (int y : {0, 9, 80, 89}) EXPECT_LE(px(out, 160, 80, y, c), 2) << "row " << y;
        EXPECT_GT(px(out, 160, 80, 10, c), 20);
    }
}

TEST_F(RenderTest, LutFromTheLutFolderOnlyAfterARefresh) {
    start();
    auto clips = p->GetMediaPool()->ImportMedia(
        {test::make_clip(dir / "grey.mov", {.frames = 24, .color = "0x806040"}).string()});
    auto t = timeline(clips);
    ASSERT_TRUE(p->SetCurrentRenderFormatAndCodec("mov", "ProRes4444"));
    auto item = t->GetItemListInTrack("video", 1).at(0);
    // An inverting LUT installed after start is not in Resolve's list until it is refreshed.
    test::write_file(dir / "luts/QZ/invert.cube",
                     "LUT_3D_SIZE 2\n1 1 1\n0 1 1\n1 0 1\n0 0 1\n1 1 0\n0 1 0\n1 0 0\n0 0 0\n");
    // The file is already on disk here, so it is the list and not the disk that decides.
    EXPECT_FALSE(item->SetLUT(1, "QZ/invert.cube"));
    ASSERT_TRUE(p->RefreshLUTList());
    // Only a listed name relative to the LUT folder is taken. The full path and the one with ".."
    // lead to the same existing file and are still refused.
    EXPECT_FALSE(item->SetLUT(1, (dir / "luts/QZ/invert.cube").string()));
    EXPECT_FALSE(item->SetLUT(1, "QZ/../QZ/invert.cube"));
    EXPECT_FALSE(item->SetLUT(1, "QZ/missing.cube"));
    ASSERT_TRUE(item->SetLUT(1, "QZ/invert.cube"));
    const auto status = render(item->GetStart(), item->GetStart() + 4, "inverted");
    ASSERT_EQ(status["JobStatus"], "Complete") << status.dump();
    const std::string src = frame_rgb(dir / "grey.mov");
    const std::string out = frame_rgb(dir / "out/inverted.mov");
    // The cube holds only the eight corner colours, red changing fastest, from black to white up
    // to white to black. Values between them are interpolated, so each channel v comes out as 255
    // - v: 128 gives 127.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(px(out, 160, 80, 45, c), 255 - px(src, 160, 80, 45, c), 3.0);
}

TEST_F(RenderTest, DnxhrInMxfWithTheSyncedSound) {
    start();
    auto pool = p->GetMediaPool();
    auto clips =
        pool->ImportMedia({test::make_clip(dir / "A.mov", {.frames = 24, .timecode = "10:00:10:00"}).string()});
    // The sound runs from 10:00:00 for 30 seconds and so spans the clip at 10:00:10:00. Its two
    // channels are what the rendered file must have.
    auto sounds = pool->ImportMedia(
        {test::write_wav(dir / "T1.WAV",
                         {.bext = test::Bext{.time_reference = 48000ull * 36000}, .seconds = 30, .channels = 2})
             .string()});
    ASSERT_EQ(sounds.size(), 1u);
    ASSERT_TRUE(pool->AutoSyncAudio({clips[0], sounds[0]}, {}));
    auto t = timeline(clips);
    ASSERT_TRUE(p->SetCurrentRenderFormatAndCodec("mxf_op1a", "DNxHRSQ"));
    // ProRes is refused in this MXF format, and the refusal keeps the choice made before: the
    // render below is still DNxHR.
    EXPECT_FALSE(p->SetCurrentRenderFormatAndCodec("mxf_op1a", "ProRes422HQ"));
    auto item = t->GetItemListInTrack("video", 1).at(0);
    // 256 by 120 is the smallest picture ffmpeg's DNxHR encoder takes, so the fixture's 160 by 90
    // is overridden for this job.
    const auto status = render(item->GetStart(), item->GetEnd() - 1, "A",
                               {{"FormatWidth", 256}, {"FormatHeight", 120}, {"ExportAudio", true}});
    ASSERT_EQ(status["JobStatus"], "Complete") << status.dump();
    const Json doc = probe(dir / "out/A.mxf");
    const Json* v = stream_of(doc, "video");
    ASSERT_TRUE(v);
    // ffmpeg uses the one codec name dnxhd for DNxHD and DNxHR alike.
    EXPECT_EQ(v->value("codec_name", ""), "dnxhd");
    EXPECT_EQ(v->value("width", 0), 256);
    EXPECT_EQ(v->value("nb_read_frames", ""), "24");
    // The timecode comes from the timeline, which starts at one hour, and not from the clip's own
    // 10:00:10:00.
    EXPECT_EQ(timecode_of(doc), "01:00:00:00");
    const Json* a = stream_of(doc, "audio");
    ASSERT_TRUE(a) << "the synced sound is missing";
    EXPECT_EQ(a->value("channels", 0), 2);
}

TEST_F(RenderTest, FailedAndShortRendersBySwitch) {
    Config c;
    // arg is matched with the job's CustomName, so one engine can fail the job "bad" and shorten
    // the job "short".
    c.faults = {{.call = "Render", .arg = "bad", .kind = FaultKind::Fail, .message = "disk full"},
                {.call = "Render", .arg = "short", .kind = FaultKind::Short}};
    start(c);
    auto clips = p->GetMediaPool()->ImportMedia({test::make_clip(dir / "A.mov", {.frames = 24}).string()});
    auto t = timeline(clips);
    auto item = t->GetItemListInTrack("video", 1).at(0);
    const auto failed = render(item->GetStart(), item->GetEnd() - 1, "bad");
    EXPECT_EQ(failed["JobStatus"], "Failed");
    EXPECT_EQ(failed["Error"], "disk full");
    EXPECT_FALSE(fs::exists(dir / "out/bad.mov"));
    const auto cut = render(item->GetStart(), item->GetEnd() - 1, "short");
    // A short render still reports Complete. Only counting the frames shows that 12 of the 24 are
    // there.
    EXPECT_EQ(cut["JobStatus"], "Complete");
    EXPECT_EQ(stream_of(probe(dir / "out/short.mov"), "video")->value("nb_read_frames", ""), "12");
    // A name that is not one file name is refused, and so is a range outside the timeline.
    EXPECT_TRUE(p->SetRenderSettings({{"CustomName", "../escape"}}));
    // The setting itself was accepted; the name is checked when the job is added.
    EXPECT_FALSE(p->AddRenderJob());
    // A wrong type and an unknown key are refused sooner, by SetRenderSettings itself.
    EXPECT_FALSE(p->SetRenderSettings({{"MarkIn", "ten"}}));
    EXPECT_FALSE(p->SetRenderSettings({{"NoSuchKey", 1}}));
}

TEST_F(RenderTest, EveryStopEndsTheRunningRenderEvenWhenAnotherStartsAtOnce) {
    // The job named "stuck" hangs in its ffmpeg; any other renders.
    const fs::path started = dir / "stuck.pid";
    // The empty for loop leaves the last argument, the output path, in $last. The id is written to
    // a .tmp file and then renamed, so the test never reads half of it. exec keeps the process id
    // that was written, so the id stands for the sleeping process itself.
    const fs::path hang = test::write_file(
        dir / "ffmpeg.sh", "#!/bin/sh\nfor last; do :; done\ncase \"$last\" in\n  */stuck.mov) echo $$ > " +
                               started.string() + ".tmp && mv " + started.string() + ".tmp " + started.string() +
                               " && exec sleep 600 ;;\nesac\nexec " + base::find_program("ffmpeg")->string() +
                               " \"$@\"\n");
    fs::permissions(hang, fs::perms::owner_all);
    Config c;
    c.ffmpeg = hang;
    c.render_timeout_seconds = 300;  // a stop that is dropped shows as a time-out, not a hang
    start(c);
    auto clips = p->GetMediaPool()->ImportMedia({test::make_clip(dir / "A.mov", {.frames = 24}).string()});
    auto t = timeline(clips);
    auto item = t->GetItemListInTrack("video", 1).at(0);
    // Unlike render(), this does not wait for the job, so a test can act while it runs.
    const auto queue = [&](const std::string& name) {
        EXPECT_TRUE(p->SetRenderSettings({{"SelectAllFrames", false},
                                          {"MarkIn", item->GetStart()},
                                          {"MarkOut", item->GetEnd() - 1},
                                          {"TargetDir", (dir / "out").string()},
                                          {"CustomName", name}}));
        const auto job = p->AddRenderJob();
        EXPECT_TRUE(job);
        EXPECT_TRUE(p->StartRendering({job.value_or("")}));
        return job.value_or("");
    };
    const std::string stuck = queue("stuck");
    // Waits up to 6000 * 10 ms = 60 seconds until the hanging process has given its id. Stopping
    // sooner could come before there is a process to end.
    for (int i = 0; i < 6000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(started));
    const int pid = std::stoi(base::read_file(started));

    // The next job is queued the moment the stop is given.
    ASSERT_TRUE(p->StopRendering());
    const std::string good = queue("good");
    while (p->IsRenderingInProgress()) e->wait_renders();
    // The stop must reach the job that was running and leave alone the one started right after it.
    EXPECT_EQ(p->GetRenderJobStatus(stuck)["JobStatus"], "Cancelled");
    EXPECT_EQ(p->GetRenderJobStatus(good)["JobStatus"], "Complete");
    EXPECT_EQ(stream_of(probe(dir / "out/good.mov"), "video")->value("nb_read_frames", ""), "24");
    // Signal 0 sends nothing and only asks whether the process exists. A child that ended but was
    // not yet waited for still exists, so this also shows that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the stopped render's ffmpeg still runs";
}

}  // namespace
}  // namespace qz::standin::resolve
