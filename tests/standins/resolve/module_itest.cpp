// DaVinciResolveScript as an installed Resolve offers it: Debian's Python imports the module
// from <build>/resolve/Developer/Scripting/Modules, scriptapp("Resolve") makes the engine in
// that process from QZ_RESOLVE_STANDIN's file (None when it says not running), and the objects
// answer with Python's own types; switched faults raise with their text.

#include "base/json.hpp"
#include "base/process.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gtest/gtest.h>

namespace qz::test {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Runs the Python text with the module's folder on sys.path; gives what it printed last as JSON.
Json python(const TempDir& dir, const std::string& config, const std::string& body) {
    // The config, the probe script and the child's working directory all share the test's own
    // folder, so a script can name a clip such as A001C001.mov without a path.
    write_file(dir / "config.json", config);
    write_file(dir / "probe.py",
               "import json, sys\n"
               "sys.path.append(sys.argv[1])\n"
               "import DaVinciResolveScript as dvr\n" +
                   body);
    // The module's folder goes in as the script's first argument, which the three fixed lines put
    // on sys.path before the import. A script that hangs ends after 60 seconds.
    const auto r = base::run_process(
        {QZ_PYTHON, (dir / "probe.py").string(), (binary_dir() / "resolve/Developer/Scripting/Modules").string()},
        {.timeout = std::chrono::seconds(60),
         .cwd = dir.path(),
         .env = {{"QZ_RESOLVE_STANDIN", (dir / "config.json").string()}}});
    // EXPECT, because gtest's ASSERT cannot be used in a function that returns a value. A script
    // that raised shows its traceback here before the parsing goes on.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The search starts before the closing newline that print writes. For "a\n{}\n" (5 characters)
    // it starts at index 3, finds the newline at 1 and keeps "{}\n"; output of one line finds none
    // and is taken whole.
    const auto last = r.out.find_last_of('\n', r.out.size() - 2);
    return base::parse_json(r.out.substr(last == std::string::npos ? 0 : last + 1));
}

TEST(ResolveModule, ScriptappGivesTheEngineWithPythonValues) {
    if (!have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    TempDir dir;
    make_clip(dir / "A001C001.mov", {.frames = 24, .timecode = "10:00:10:00"});
    // The sound's time reference is 48000 * 36000 samples, which is 10:00:00 at 48 kHz. It lasts
    // 30 seconds, so it covers the clip that starts at 10:00:10:00 and the two can be synced by
    // timecode.
    write_wav(dir / "T1.WAV",
              {.bext = Bext{.time_reference = 48000ull * 36000}, .ixml = ixml_text("7", "2"), .seconds = 30});
    const Json out = python(dir, R"({"log": "calls.jsonl"})", R"(
r = dvr.scriptapp("Resolve")
pm = r.GetProjectManager()
p = pm.CreateProject("day")
pool = p.GetMediaPool()
items = pool.ImportMedia(["A001C001.mov", "T1.WAV", "missing.mov"])
synced = pool.AutoSyncAudio(items, {r.AUDIO_SYNC_MODE: r.AUDIO_SYNC_TIMECODE, r.AUDIO_SYNC_RETAIN_EMBEDDED_AUDIO: False})
tl = pool.CreateTimelineFromClips("Day", [items[0]])
print(json.dumps({
    "same": dvr.scriptapp("Resolve") is r or dvr.scriptapp("Resolve").GetProjectManager().GetCurrentProject().GetName() == "day",
    "fusion": dvr.scriptapp("Fusion") is None,
    "taken": pm.CreateProject("day") is None,
    "settings": type(p.GetSetting()).__name__,
    "rate": p.GetSetting("timelineFrameRate"),
    "items": [i.GetName() for i in items],
    "props": type(items[0].GetClipProperty()).__name__,
    "start": items[0].GetClipProperty("Start TC"),
    "synced": synced,
    "scene": items[0].GetMetadata("Scene"),
    "meta": items[0].GetMetadata(),
    "count": p.GetTimelineCount(),
    "start_frame": tl.GetStartFrame(),
    "item_start": tl.GetItemListInTrack("video", 1)[0].GetStart(),
    "formats": p.GetRenderFormats(),
    "has_mode": hasattr(r, "AUDIO_SYNC_MODE"),
}))
)");
    // A second scriptapp call may give the same object or another one, as long as that one sees
    // the project "day" made through the first.
    EXPECT_EQ(out["same"], true);
    EXPECT_EQ(out["fusion"], true);
    EXPECT_EQ(out["taken"], true);
    EXPECT_EQ(out["settings"], "dict");
    EXPECT_EQ(out["rate"], "24");
    // The missing file is left out of the list and does not make the import of the other two fail.
    EXPECT_EQ(out["items"], Json::array({"A001C001.mov", "T1.WAV"}));
    EXPECT_EQ(out["props"], "dict");
    EXPECT_EQ(out["start"], "10:00:10:00");
    EXPECT_EQ(out["synced"], true);
    // Scene and Take were written only in the WAV's iXML; the sync carried them to the video clip.
    EXPECT_EQ(out["scene"], "7");
    EXPECT_EQ(out["meta"], (Json{{"Scene", "7"}, {"Take", "2"}}));
    EXPECT_EQ(out["count"], 1);
    // One hour at 24 frames a second: 3600 * 24 = 86400, the frame number of 01:00:00:00. The
    // first clip lies right at the start.
    EXPECT_EQ(out["start_frame"], 86400);
    EXPECT_EQ(out["item_start"], 86400);
    EXPECT_EQ(out["formats"]["QuickTime"], "mov");
    EXPECT_EQ(out["has_mode"], true);
    // The call log the engine kept in that process.
    const std::string log = base::read_file(dir / "calls.jsonl");
    EXPECT_NE(log.find(R"("call":"AutoSyncAudio","args":[["A001C001.mov","T1.WAV"],[[1,1],[3,false]]])"),
              std::string::npos)
        << log;
}

TEST(ResolveModule, NotRunningFaultsAndMissingConstants) {
    TempDir dir;
    EXPECT_EQ(python(dir, R"({"running": false})", R"(print(json.dumps(dvr.scriptapp("Resolve") is None)))"), true);
    // The throw fault has an arg, so it strikes the GetSetting call without a name, while the call
    // that names timelineFrameRate still answers.
    const Json out = python(dir, R"({"hide_constants": true,
        "faults": [{"call": "GetSetting", "arg": "", "kind": "throw", "message": "database offline"},
                   {"call": "SetSetting", "kind": "false"},
                   {"call": "GetRenderPresetList", "kind": "none"}]})",
                            R"(
r = dvr.scriptapp("Resolve")
p = r.GetProjectManager().CreateProject("day")
try:
    p.GetSetting()
    raised = None
except Exception as exc:
    raised = [type(exc).__name__, str(exc)]
print(json.dumps({"raised": raised, "set": p.SetSetting("timelineFrameRate", "25"),
                  "one": p.GetSetting("timelineFrameRate"), "has_mode": hasattr(r, "AUDIO_SYNC_MODE"),
                  "presets": p.GetRenderPresetList(), "formats": len(p.GetRenderFormats())}))
)");
    EXPECT_EQ(out["raised"], Json::array({"RuntimeError", "database offline"}));
    EXPECT_EQ(out["set"], false);
    // Python fills the dict in order, so this is read after SetSetting answered false: the refused
    // 25 was not stored.
    EXPECT_EQ(out["one"], "24");
    EXPECT_EQ(out["has_mode"], false);
    EXPECT_TRUE(out["presets"].is_null());  // a list call switched to "none" answers None
    EXPECT_EQ(out["formats"], 3);
}

}  // namespace
}  // namespace qz::test
