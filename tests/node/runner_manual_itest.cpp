// The launcher kit as built: the job's extension module links no network, database or Python
// library; the launcher prints an import failure with the loader's text and leaves sys.path and
// the kit as they were; manual mode end to end with the Resolve stand-in's host program running
// QZ_render_daily from its Scripts menu.

#include "qz_dailies_node/runner.hpp"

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
using namespace qz::node::runner;
using qz::base::Json;
using qz::test::TempDir;
using qz::test::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The kit in the build tree, not a copy made by the test; tests that use it need it built first.
fs::path kit() {
    return qz::test::binary_dir() / "resolve_scripts";
}

// Looks the module up by its two ends, because Python extension modules usually carry a version
// and platform tag between name and suffix. Gives an empty path when there is none, which the
// caller has to check.
fs::path job_module() {
    for (const auto& entry : fs::directory_iterator(kit())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("qz_resolve_job.") && entry.path().extension() == ".so") return entry.path();
    }
    return {};
}

// Walks subfolders too, so a cache folder left by Python would show up in the list. The order of a
// directory walk is unspecified, hence the unordered matchers at the callers.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        out.push_back(fs::relative(entry.path(), folder).string());
    }
    return out;
}

TEST(JobModule, LinksNoCurlSqliteOrPython) {
    const auto readelf = qz::base::find_program("readelf");
    if (!readelf) GTEST_SKIP() << "readelf missing";
    const fs::path module = job_module();
    ASSERT_FALSE(module.empty());
    // The dynamic section lists the libraries the module itself asks for, not those that they pull
    // in in turn.
    const auto r =
        qz::base::run_process({readelf->string(), "-d", module.string()}, {.timeout = std::chrono::seconds(30)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Guards the three checks below, which would also pass on empty output.
    EXPECT_THAT(r.out, HasSubstr("NEEDED"));
    EXPECT_THAT(r.out, Not(HasSubstr("libpython")));
    EXPECT_THAT(r.out, Not(HasSubstr("libcurl")));
    EXPECT_THAT(r.out, Not(HasSubstr("libsqlite3")));
}

// Runs the installed launcher as Resolve's host does (a fresh namespace, `resolve` bound,
// __file__ set) in the build's Python; prints whether sys.path came back as it was.
qz::base::ProcessResult run_launcher(const fs::path& launcher) {
    // The list is copied first because sys.path is changed in place. The launcher's path travels
    // as an argument, so it needs no quoting inside the code. A bare object is enough for
    // `resolve` where the launcher fails before using it. The last line prints only if the
    // launcher returns normally: an exception that escaped it would leave neither text in the
    // output.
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
    fs::create_directories(tmp / "emptykit");
    install_scripts(tmp / "Scripts", kit());
    // The order names a real but empty folder, so the launcher gets past reading kit_dir and fails
    // at the import itself.
    write_file(tmp / "Scripts/orden.json", qz::base::dump_json(Json{{"kit_dir", (tmp / "emptykit").string()}}));
    const auto r = run_launcher(tmp / "Scripts/QZ_render_daily.py");
    // The part after the colon is Python's own message, which must reach the operator along with
    // the folder that was tried.
    EXPECT_THAT(r.err, HasSubstr("No se pudo cargar el trabajo de render desde " + (tmp / "emptykit").string() +
                                 ": No module named 'qz_resolve_job'"));
    EXPECT_THAT(r.out, HasSubstr("path kept"));
    // The two scripts and the order are what the test put there; a cache folder or a log left by
    // the failed run would break the match.
    EXPECT_THAT(names_in(tmp / "Scripts"),
                UnorderedElementsAre("QZ_exportar_plantilla.py", "QZ_render_daily.py", "orden.json"));
}

TEST(Launcher, AnOrderWithoutKitDirIsReported) {
    TempDir tmp;
    install_scripts(tmp / "Scripts", kit());
    // Valid JSON without the key, so the complaint is about kit_dir and not about a file that
    // cannot be parsed.
    write_file(tmp / "Scripts/orden.json", "{}");
    const auto r = run_launcher(tmp / "Scripts/QZ_render_daily.py");
    EXPECT_THAT(r.err, HasSubstr("no tiene kit_dir"));
}

TEST(ManualMode, TheHostRunsTheLauncherAndTheFreshManifestComesBack) {
    if (!qz::test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
    TempDir tmp;
    qz::test::make_clip(tmp / "day/OCF/A001/A001C001.mov", {.frames = 24, .timecode = "10:00:00:00"});
    const fs::path manifest = tmp / "day/out/manifest.json";
    write_file(manifest, R"({"project": "earlier run"})");
    // Made old so that the wait cannot return the earlier run's manifest. No clock is passed
    // below, so this test runs on real time.
    fs::last_write_time(manifest, fs::file_time_type::clock::now() - std::chrono::hours(3));
    // Both sides read this order: manual mode takes manifest_path to know what to wait for, and
    // the launcher takes kit_dir to find the job's module.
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
    const fs::path order_path = write_file(tmp / "day/orden.json", qz::base::dump_json(order));
    write_file(tmp / "standin.json", R"({"product": "DaVinci Resolve"})");

    // Declared outside the callback so that the process goes on running while run_manual polls for
    // its manifest.
    std::unique_ptr<qz::test::AgentProcess> host;
    qz::test::CapturedLog log;
    const fs::path scripts = tmp / "Scripts";
    // The host is started from the open callback because the scripts have to be in its folder by
    // then. Sending the launcher's name plays the operator's click in the menu. The short poll
    // keeps the test quick; the limit is 120 seconds.
    const Json got = run_manual(
        order_path, 120,
        {.poll_seconds = 0.05, .scripts_folder = scripts, .log = log.sink(), .kit = kit(), .open = [&] {
             host = std::make_unique<qz::test::AgentProcess>(
                 std::vector<std::string>{(qz::test::binary_dir() / "resolve/bin/Resolve").string(), "--scripts-dir",
                                          scripts.string()},
                 qz::test::AgentProcess::Options{.env = {{"QZ_RESOLVE_STANDIN", (tmp / "standin.json").string()}}});
             host->send_raw(std::string(LAUNCHER) + "\n");
         }});
    ASSERT_TRUE(host);
    EXPECT_EQ(got["project"], "Película");
    EXPECT_EQ(got["shoot_day"], "DAY 02");
    EXPECT_EQ(got["errors"], Json::array()) << got.dump(2);
    // One clip and one output give one render.
    EXPECT_EQ(got["renders"].size(), 1u);
    EXPECT_TRUE(log.contains("Workspace → Scripts → QZ_render_daily"));

    // The host goes first, so that nothing is still writing to the folder when it is listed.
    host.reset();
    EXPECT_THAT(names_in(scripts),
                UnorderedElementsAre("QZ_exportar_plantilla.py", "QZ_render_daily.py", "orden.json"));
}

}  // namespace
