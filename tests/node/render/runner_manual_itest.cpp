// The launcher kit as built: the job's extension module links no network, database or Python
// library; the launcher prints an import failure with the loader's text and leaves sys.path and
// the kit as they were; manual mode end to end with the Resolve stand-in's host program running
// QZ_render_daily from its Scripts menu.

#include "qz_dailies_node/render/runner.hpp"

#include "base/json.hpp"
#include "base/process.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

namespace fs = std::filesystem;
using namespace qz::render_job::runner;
using qz::base::Json;
using qz::test::TempDir;
using qz::test::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The kit is taken from the build folder, so these tests run the module and launcher that were
// just built.
fs::path kit() {
    return qz::test::binary_dir() / "resolve_scripts";
}

fs::path job_module() {
    for (const auto& entry : fs::directory_iterator(kit())) {
        const std::string name = entry.path().filename().string();
        // Python extension modules usually carry a platform tag between the name and .so, which
        // differs between builds, so only the two ends of the file name are compared.
        if (name.starts_with("qz_resolve_job.") && entry.path().extension() == ".so") return entry.path();
    }
    // An empty path stands for "not built"; the caller has to check it before use.
    return {};
}

// Lists folders as well as files, at every depth and relative to the given folder, so a stray
// __pycache__ would show too. Directory iteration has no fixed order, so callers compare without
// regard to it.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        out.push_back(fs::relative(entry.path(), folder).string());
    }
    return out;
}

TEST(JobModule, LinksNoCurlSqliteOrPython) {
    const auto readelf = qz::base::find_program("readelf");
    // readelf is only a tool for looking at the module, so without it the test is skipped rather
    // than failed.
    if (!readelf) GTEST_SKIP() << "readelf missing";
    const fs::path module = job_module();
    ASSERT_FALSE(module.empty());
    const auto r =
        qz::base::run_process({readelf->string(), "-d", module.string()}, {.timeout = std::chrono::seconds(30)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Shows that the listing does hold dependency entries. Without this, empty output would
    // satisfy the three checks below.
    EXPECT_THAT(r.out, HasSubstr("NEEDED"));
    // An extension module takes Python's symbols from the interpreter that loads it. Linking its
    // own libpython could bring a second copy into the host process.
    EXPECT_THAT(r.out, Not(HasSubstr("libpython")));
    EXPECT_THAT(r.out, Not(HasSubstr("libcurl")));
    EXPECT_THAT(r.out, Not(HasSubstr("libsqlite3")));
}

// Runs the installed launcher as Resolve's host does (a fresh namespace, `resolve` bound,
// __file__ set) in the build's Python; prints whether sys.path came back as it was.
qz::base::ProcessResult run_launcher(const fs::path& launcher) {
    // The path is copied before the launcher runs, because sys.path is a list that is changed in
    // place. The last line is printed only if the launcher returns normally, so an exception
    // escaping from it shows as neither text.
    const std::string code =
        "import sys\n"
        "before = list(sys.path)\n"
        "path = sys.argv[1]\n"
        "g = {'__name__': '__main__', '__file__': path, 'resolve': object()}\n"
        "exec(compile(open(path, encoding='utf-8').read(), path, 'exec'), g)\n"
        "print('path kept' if sys.path == before else 'path changed')\n";
    return qz::base::run_process({QZ_PYTHON, "-c", code, launcher.string()}, {.timeout = std::chrono::seconds(60)});
}

TEST(Launcher, AnImportFailureShowsTheLoadersTextAndChangesNothing) {
    TempDir tmp;
    // The kit folder exists but has no module in it, so the launcher gets as far as the import and
    // fails there.
    fs::create_directories(tmp / "emptykit");
    install_scripts(tmp / "Scripts", kit());
    // The launcher finds its order as orden.json in its own folder, and kit_dir in that order says
    // where to import the job from.
    write_file(tmp / "Scripts/orden.json", qz::base::dump_json(Json{{"kit_dir", (tmp / "emptykit").string()}}));
    const auto r = run_launcher(tmp / "Scripts/QZ_render_daily.py");
    EXPECT_THAT(r.err, HasSubstr("No se pudo cargar el trabajo de render desde " + (tmp / "emptykit").string() +
                                 ": No module named 'qz_resolve_job'"));
    // The kit folder has to be taken off sys.path after a failed import too, since the interpreter
    // belongs to the host and goes on running.
    EXPECT_THAT(r.out, HasSubstr("path kept"));
    // Just the two installed scripts and the order are left, so the failed run added no cache
    // folder or log.
    EXPECT_THAT(names_in(tmp / "Scripts"),
                UnorderedElementsAre("QZ_exportar_plantilla.py", "QZ_render_daily.py", "orden.json"));
}

TEST(Launcher, AnOrderWithoutKitDirIsReported) {
    TempDir tmp;
    install_scripts(tmp / "Scripts", kit());
    // Valid JSON without the field: the message must name kit_dir rather than come from a failed
    // import.
    write_file(tmp / "Scripts/orden.json", "{}");
    const auto r = run_launcher(tmp / "Scripts/QZ_render_daily.py");
    EXPECT_THAT(r.err, HasSubstr("no tiene kit_dir"));
}

// A day of one tiny clip and one output, its order naming the built kit.
fs::path write_day(const TempDir& tmp) {
    // One second of picture at most rates, which keeps the render short.
    qz::test::make_clip(tmp / "day/OCF/A001/A001C001.mov", {.frames = 24, .timecode = "10:00:00:00"});
    const fs::path manifest = tmp / "day/out/manifest.json";
    // Every path lies inside the temporary folder except kit_dir, which points at the build. The
    // target folder has a space in it, so paths with spaces are covered as well.
    const Json order = {
        {"project", "Película"},
        {"shoot_day", "DAY 02"},
        {"ocf_dir", (tmp / "day/OCF").string()},
        {"look_mode", "none"},
        {"outputs", Json::array({{{"label", "editorial"},
                                  {"preset", "ProRes 422 HQ"},
                                  {"target_dir", (tmp / "day/out/P/DAY 02/EDITORIAL").string()}}})},
        {"manifest_path", manifest.string()},
        {"kit_dir", kit().string()},
    };
    write_file(tmp / "standin.json", R"({"product": "DaVinci Resolve"})");
    return write_file(tmp / "day/orden.json", qz::base::dump_json(order));
}

TEST(JobModule, RunsWithTheGilReleasedAndPrintsToTheHostsStreams) {
    // A missing ffmpeg fails the test instead of skipping it, since setup is expected to install
    // it.
    if (!qz::test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    TempDir tmp;
    const fs::path order = write_day(tmp);
    // A Python thread keeps counting while the job runs; the job's lines land in the
    // replacement sys.stdout and sys.stderr.
    const std::string code = R"(import io, json, sys, threading, time
sys.path[:0] = [sys.argv[1], sys.argv[2]]
import DaVinciResolveScript, qz_resolve_job
resolve = DaVinciResolveScript.scriptapp("Resolve")
ticks = 0
running = True
def tick():
    global ticks
    while running:
        ticks += 1
        time.sleep(0.001)
t = threading.Thread(target=tick)
t.start()
out, err = io.StringIO(), io.StringIO()
sys.stdout, sys.stderr = out, err
result = qz_resolve_job.run_from_resolve(resolve, sys.argv[3])
during = ticks
sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
running = False
t.join()
print(json.dumps({"result": result, "ticks": during, "out": out.getvalue(), "err": err.getvalue()}))
)";
    const auto r = qz::base::run_process(
        {QZ_PYTHON, "-c", code, (qz::test::binary_dir() / "resolve/Developer/Scripting/Modules").string(),
         kit().string(), order.string()},
        {.timeout = std::chrono::seconds(120), .env = {{"QZ_RESOLVE_STANDIN", (tmp / "standin.json").string()}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json got = qz::base::parse_json(r.out);
    // The job's error text is attached, because with the streams replaced it would not be seen
    // anywhere else.
    EXPECT_EQ(got["result"], 0) << got["err"];
    // A job that held the GIL from start to end would keep the counting thread from running beside
    // it.
    EXPECT_GT(got["ticks"].get<int>(), 0);
    EXPECT_THAT(got["out"].get<std::string>(), HasSubstr("Orden: " + order.string()));
    EXPECT_THAT(got["out"].get<std::string>(), HasSubstr("Manifest: " + (tmp / "day/out/manifest.json").string()));
    EXPECT_TRUE(fs::exists(tmp / "day/out/manifest.json"));

    // A failure inside the job is its result 1 with the reason on the host's sys.stderr.
    write_file(tmp / "day/orden.json", "{broken");
    const auto failed = qz::base::run_process(
        {QZ_PYTHON, "-c", code, (qz::test::binary_dir() / "resolve/Developer/Scripting/Modules").string(),
         kit().string(), order.string()},
        {.timeout = std::chrono::seconds(120), .env = {{"QZ_RESOLVE_STANDIN", (tmp / "standin.json").string()}}});
    // The process still exits with 0: the failure comes back as the return value and not as a
    // Python exception, so the script reaches its final print.
    ASSERT_EQ(failed.exit_code, 0) << failed.err;
    const Json bad = qz::base::parse_json(failed.out);
    EXPECT_EQ(bad["result"], 1);
    EXPECT_THAT(bad["err"].get<std::string>(), HasSubstr("El daily falló: "));
}

TEST(ManualMode, TheHostRunsTheLauncherAndTheFreshManifestComesBack) {
    if (!qz::test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    TempDir tmp;
    const fs::path order_path = write_day(tmp);
    const fs::path manifest = tmp / "day/out/manifest.json";
    // A manifest from an earlier run already lies where the new one will be written. Its age of
    // three hours lets run_manual tell it from a fresh one, so it must not be taken as the result.
    write_file(manifest, R"({"project": "earlier run"})");
    fs::last_write_time(manifest, fs::file_time_type::clock::now() - std::chrono::hours(3));

    // Held outside the callback so that the host process keeps running after open returns, while
    // run_manual waits for the manifest.
    std::unique_ptr<qz::test::AgentProcess> host;
    qz::test::CapturedLog log;
    const fs::path scripts = tmp / "Scripts";
    // The short poll interval keeps the wait small. The scripts folder, the kit and the way
    // Resolve is opened are all passed in, so no real installation is touched.
    const Json got = run_manual(
        order_path, 120,
        {.poll_seconds = 0.05, .scripts_folder = scripts, .log = log.sink(), .kit = kit(), .open = [&] {
             host = std::make_unique<qz::test::AgentProcess>(
                 std::vector<std::string>{(qz::test::binary_dir() / "resolve/bin/Resolve").string(), "--scripts-dir",
                                          scripts.string()},
                 qz::test::AgentProcess::Options{.env = {{"QZ_RESOLVE_STANDIN", (tmp / "standin.json").string()}}});
             // The host takes the name of a script to run as one line on its input. It is sent
             // right after the start, so the launcher and orden.json have to be in the scripts
             // folder before run_manual calls open.
             host->send_raw(std::string(LAUNCHER) + "\n");
         }});
    // Shows that run_manual did call open. If it had returned the old manifest at once, host could
    // still be null.
    ASSERT_TRUE(host);
    // The old manifest said "earlier run", so this name can only come from the run just made.
    EXPECT_EQ(got["project"], "Película");
    EXPECT_EQ(got["shoot_day"], "DAY 02");
    EXPECT_EQ(got["errors"], Json::array()) << got.dump(2);
    // One render, because the order has one output and the day has one clip.
    EXPECT_EQ(got["renders"].size(), 1u);
    EXPECT_TRUE(log.contains("Workspace → Scripts → QZ_render_daily"));

    // Ends the host before the folder is listed, so nothing is still working in it during the
    // comparison.
    host.reset();
    // The order stays beside the launcher after the run, and nothing else has been added to the
    // scripts folder.
    EXPECT_THAT(names_in(scripts),
                UnorderedElementsAre("QZ_exportar_plantilla.py", "QZ_render_daily.py", "orden.json"));
}

}  // namespace
