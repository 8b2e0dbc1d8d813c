// The job runner: Resolve's Scripts folder per system, the kit's install, auto mode's manifest,
// and manual mode's wait on a clock and sleeper moved by the test.

#include "qz_dailies_node/render/runner.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

namespace fs = std::filesystem;
using namespace qz::render_job::runner;
using qz::base::Json;
using qz::test::TempDir;
using qz::test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The home folder and APPDATA are arguments, so the three systems' paths can be checked on
// whichever one runs the test. APPDATA counts only for Windows, where an unset value and an empty
// one both fall back to the home folder; the last row shows that another system ignores it.
TEST(ScriptsDir, PerSystem) {
    const fs::path home = "/home/op";
    struct Case {
        System system;
        std::optional<std::string> appdata;
        std::string want;
    } cases[] = {
        {System::macos, std::nullopt,
         "/home/op/Library/Application Support/Blackmagic Design/DaVinci Resolve/Fusion/Scripts/Utility"},
        {System::windows, "/c/Users/op/AppData/Roaming",
         "/c/Users/op/AppData/Roaming/Blackmagic Design/DaVinci Resolve/Support/Fusion/Scripts/Utility"},
        {System::windows, std::nullopt, "/home/op/Blackmagic Design/DaVinci Resolve/Support/Fusion/Scripts/Utility"},
        {System::windows, "", "/home/op/Blackmagic Design/DaVinci Resolve/Support/Fusion/Scripts/Utility"},
        {System::other, "/ignored", "/home/op/.local/share/DaVinciResolve/Fusion/Scripts/Utility"},
    };
    for (const auto& c : cases) EXPECT_EQ(scripts_dir_for(c.system, home, c.appdata).string(), c.want);
}

TEST(KitDir, KitFolderBesideTheProgram) {
    // Only the form of the path is checked, not that the folder exists.
    const fs::path kit = kit_dir();
    EXPECT_TRUE(kit.is_absolute());
    EXPECT_EQ(kit.filename(), "resolve_scripts");
}

TEST(InstallScripts, OnlyPrefixedScriptsInSortedOrder) {
    TempDir tmp;
    write_file(tmp / "kit/QZ_render_daily.py", "launcher");
    write_file(tmp / "kit/QZ_exportar_plantilla.py", "export");
    write_file(tmp / "kit/QZ_notes.txt", "notes");
    write_file(tmp / "kit/helper.py", "helper");
    // A folder that matches both the prefix and the extension, so a filter on names alone would
    // wrongly list it as a script.
    fs::create_directories(tmp / "kit/QZ_folder.py");
    // An older copy at the destination, which the install has to replace rather than keep.
    write_file(tmp / "dest/QZ_render_daily.py", "old launcher");

    const auto installed = install_scripts(tmp / "dest", tmp / "kit");
    // ElementsAre fixes the order as well as the content. The files were written with the launcher
    // first, so getting the export script first shows the result is sorted.
    EXPECT_THAT(installed, ElementsAre(tmp / "dest/QZ_exportar_plantilla.py", tmp / "dest/QZ_render_daily.py"));
    EXPECT_EQ(qz::base::read_file(tmp / "dest/QZ_render_daily.py"), "launcher");
    EXPECT_FALSE(fs::exists(tmp / "dest/QZ_notes.txt"));
    EXPECT_FALSE(fs::exists(tmp / "dest/helper.py"));

    // A missing kit is an error and not an empty list; otherwise the operator would wait on a
    // launcher that was never installed.
    EXPECT_THROW(install_scripts(tmp / "dest", tmp / "no-kit"), qz::base::Error);
}

TEST(InstallScripts, TheBuiltKitHoldsTheLauncher) {
    TempDir tmp;
    // This installs from the kit folder in the build tree, so the kit has to be built before the
    // test runs. The match below is exact: adding a prefixed script to the kit means adding it
    // here too.
    const auto installed = install_scripts(tmp.path(), qz::test::binary_dir() / "resolve_scripts");
    EXPECT_THAT(installed, ElementsAre(tmp / "QZ_exportar_plantilla.py", tmp / "QZ_render_daily.py"));
}

// A day whose order names its manifest.
struct Day {
    // Must stay the first member: the initializers below build their paths from it, and members
    // are initialized in the order of declaration.
    TempDir tmp;
    fs::path order = tmp / "day/orden.json";
    fs::path manifest = tmp / "day/out/manifest.json";
    fs::path scripts = tmp / "Scripts";
    fs::path kit = tmp / "kit";

    Day() {
        // Only the order is written, not the manifest, so a test starts with no manifest unless it
        // calls write_manifest itself.
        write_file(order, qz::base::dump_json(Json{{"project", "P"}, {"manifest_path", manifest.string()}}));
        write_file(kit / "QZ_render_daily.py", "launcher");
    }
    void write_manifest(std::string_view text) const { write_file(manifest, text); }
    // The manifest has to be there already, since setting the time of a missing file throws. The
    // time is taken from the file clock, which is the one last_write_time uses.
    void age_manifest(std::chrono::seconds by) const {
        fs::last_write_time(manifest, fs::file_time_type::clock::now() - by);
    }
};

TEST(RunAuto, GivesTheManifestTheJobWrote) {
    Day day;
    qz::test::CapturedLog log;
    fs::path ran;
    // The callback stands in for the render job: it notes the order path it was given and writes
    // the manifest before it returns, which is when run_auto looks for it.
    const Json got = run_auto(day.order, log.sink(), [&](const fs::path& p) {
        ran = p;
        day.write_manifest(R"({"project": "P", "errors": []})");
        return 0;
    });
    EXPECT_EQ(ran, day.order);
    EXPECT_EQ(got["project"], "P");
    EXPECT_TRUE(log.contains("Resolve Studio: ejecutando el daily por scripting externo"));
}

TEST(RunAuto, AnEarlierManifestIsWhatComesBackWhenTheJobWritesNone) {
    Day day;
    day.write_manifest(R"({"project": "earlier"})");
    // The job returns 1 and still no error is raised: what decides the result is whether a
    // manifest can be read, not the job's return value.
    const Json got = run_auto(day.order, qz::base::null_sink(), [](const fs::path&) { return 1; });
    EXPECT_EQ(got["project"], "earlier");
}

// Two different failures. A job that ends without a manifest gets the runner's own message, while
// an exception thrown by the job comes through with its text unchanged.
TEST(RunAuto, NoManifestAndJobFailures) {
    Day day;
    try {
        run_auto(day.order, qz::base::null_sink(), [](const fs::path&) { return 1; });
        FAIL();
    } catch (const qz::base::Error& e) {
        EXPECT_STREQ(e.what(), "el trabajo terminó sin escribir el manifest");
    }
    try {
        run_auto(day.order, qz::base::null_sink(),
                 [](const fs::path&) -> int { throw qz::base::Error("sin Resolve"); });
        FAIL();
    } catch (const qz::base::Error& e) {
        EXPECT_STREQ(e.what(), "sin Resolve");
    }
}

// A sleeper that moves the clock and runs the test's step after each sleep.
class SteppingSleeper final : public qz::base::Sleeper {
public:
    // The clock is kept by reference and must outlive the sleeper. The step may be empty, for
    // tests in which nothing happens during the wait.
    SteppingSleeper(qz::test::FakeClock& clock, std::function<void(int)> step)
        : clock_(clock), step_(std::move(step)) {}
    bool sleep_for(std::chrono::microseconds d, std::stop_token stop) override {
        // Checked before anything changes, so a refused sleep neither moves the clock nor enters
        // the list. The size of sleeps is therefore the number of completed sleeps.
        if (stop.stop_requested()) return false;
        clock_.advance(d);
        sleeps.push_back(d);
        // The step gets the number of the sleep, counted from 1, after the clock has moved. A file
        // it writes is thus in place for the poll that follows this sleep.
        if (step_) step_(static_cast<int>(sleeps.size()));
        return true;
    }
    std::vector<std::chrono::microseconds> sleeps;

private:
    qz::test::FakeClock& clock_;
    std::function<void(int)> step_;
};

// Manifests get their file times from the system, so the fake clock has to start at the system's
// time for the two to be comparable.
qz::base::SysTime real_now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

TEST(RunManual, InstallsTheKitAndOrderThenWaitsPastAnOldManifest) {
    Day day;
    day.write_manifest(R"({"project": "old"})");
    // Without this the old manifest would carry a time close to the start of the wait and could
    // pass for a new one.
    day.age_manifest(std::chrono::hours(2));  // a resumed day's manifest
    write_file(day.scripts / "orden.json", "earlier copy");

    qz::test::FakeClock clock(real_now());
    // The first two sleeps leave the old manifest in place, so returning it too early would show
    // as a count below 3. Three polls are 15 seconds on the fake clock, far from the limit of 600.
    SteppingSleeper sleeper(clock, [&](int n) {
        if (n == 3) day.write_manifest(R"({"project": "fresh"})");
    });
    qz::test::CapturedLog log;
    int opened = 0;
    const Json got = run_manual(day.order, 600,
                                {.scripts_folder = day.scripts,
                                 .log = log.sink(),
                                 .kit = day.kit,
                                 .clock = &clock,
                                 .sleeper = &sleeper,
                                 .open = [&] { ++opened; }});
    EXPECT_EQ(got["project"], "fresh");
    EXPECT_EQ(sleeper.sleeps.size(), 3u);
    // No poll interval is given in the options, so this pins the default of five seconds.
    EXPECT_EQ(sleeper.sleeps.front(), std::chrono::seconds(5));
    EXPECT_EQ(opened, 1);
    // The copy in the Scripts folder must match the order byte for byte, which also proves that
    // the earlier copy was overwritten.
    EXPECT_EQ(qz::base::read_file(day.scripts / "orden.json"), qz::base::read_file(day.order));
    EXPECT_TRUE(fs::exists(day.scripts / "QZ_render_daily.py"));
    EXPECT_TRUE(log.contains("Workspace → Scripts → QZ_render_daily y espera"));
}

TEST(RunManual, AHalfWrittenManifestIsReadWholeAtTheNextPoll) {
    Day day;
    qz::test::FakeClock clock(real_now());
    // The string and the object are left open, so the text cannot be parsed. The wait must take
    // that as not ready yet and go on, not fail.
    day.write_manifest(R"({"project": "fre)");
    SteppingSleeper sleeper(clock, [&](int) { day.write_manifest(R"({"project": "fresh"})"); });
    const Json got = run_manual(day.order, 600,
                                {.scripts_folder = day.scripts,
                                 .launch = false,
                                 .log = qz::base::null_sink(),
                                 .kit = day.kit,
                                 .clock = &clock,
                                 .sleeper = &sleeper});
    EXPECT_EQ(got["project"], "fresh");
    EXPECT_EQ(sleeper.sleeps.size(), 1u);
}

TEST(RunManual, TimesOutNamingWholeMinutesAndThePath) {
    struct Case {
        double wait;
        std::size_t polls;
        std::string minutes;
    } cases[] = {{240 * 60, 240 * 60 / 5, "240"}, {90, 18, "1"}, {30, 6, "0"}};
    // The wait is in seconds and the poll takes 5: 90 seconds give 90 / 5 = 18 sleeps. The minutes
    // in the message are cut, not rounded, so 90 seconds read as 1 and 30 seconds as 0.
    for (const auto& c : cases) {
        Day day;
        qz::test::FakeClock clock(real_now());
        SteppingSleeper sleeper(clock, {});
        try {
            run_manual(day.order, c.wait,
                       {.scripts_folder = day.scripts,
                        .launch = false,
                        .log = qz::base::null_sink(),
                        .kit = day.kit,
                        .clock = &clock,
                        .sleeper = &sleeper});
            // Unlike FAIL, this does not leave the test, so the remaining rows still run.
            ADD_FAILURE() << c.wait;
        } catch (const qz::base::Error& e) {
            EXPECT_EQ(std::string(e.what()), "pasaron " + c.minutes + " min sin manifest en " + day.manifest.string() +
                                                 "; vuelve a correr el nodo cuando el daily haya terminado en Resolve");
        }
        EXPECT_EQ(sleeper.sleeps.size(), c.polls) << c.wait;
    }
}

TEST(RunManual, AStopRequestEndsTheWait) {
    Day day;
    qz::test::FakeClock clock(real_now());
    std::stop_source stop;
    // The stop comes during the second sleep, which still completes. Even if the wait asks for a
    // third, the sleeper refuses it without recording it, so the count stays at 2.
    SteppingSleeper sleeper(clock, [&](int n) {
        if (n == 2) stop.request_stop();
    });
    EXPECT_THROW(run_manual(day.order, 600,
                            {.scripts_folder = day.scripts,
                             .launch = false,
                             .log = qz::base::null_sink(),
                             .kit = day.kit,
                             .clock = &clock,
                             .sleeper = &sleeper,
                             .stop = stop.get_token()}),
                 qz::base::Interrupted);
    EXPECT_EQ(sleeper.sleeps.size(), 2u);
}

TEST(RunManual, AMissingKitFailsBeforeAnyWait) {
    Day day;
    qz::test::FakeClock clock(real_now());
    SteppingSleeper sleeper(clock, {});
    EXPECT_THROW(run_manual(day.order, 600,
                            {.scripts_folder = day.scripts,
                             .launch = false,
                             .log = qz::base::null_sink(),
                             .kit = day.tmp / "none",
                             .clock = &clock,
                             .sleeper = &sleeper}),
                 qz::base::Error);
    // No sleep at all shows that the kit is installed before the wait starts, so a broken kit is
    // reported at once and not after the time limit.
    EXPECT_TRUE(sleeper.sleeps.empty());
}

}  // namespace
