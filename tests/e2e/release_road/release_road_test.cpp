// The release road: scripts/release packs this build at a bumped version, a second Varnex
// stand-in serves the archive and its version.json, and a layout installed from the same build
// updates itself through UpdateChecker, SelfUpdater::run and restart with the real swap script.
//
// The archive is packed from the build this test belongs to (`--no-build`): a full Release
// build does not fit a test's budget. Its programs therefore keep the version they were built
// with; only the marker and version.json carry 0.2.39, which is what the update goes by.

#include "base/json.hpp"
#include "base/process.hpp"
#include "qz_uploader_app/state/self_updater.hpp"
#include "qz_uploader_app/state/update_checker.hpp"
#include "standins/varnex/server.hpp"
#include "tests/app/app_test.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>

#include <map>

namespace qz::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sha256Of(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) return "unreadable";
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex().toStdString();
}

// Every entry under `root` by its relative name: its kind, and for a file whether it runs and
// its digest; a link by its target.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto& entry = *it;
        const std::string name = entry.path().lexically_relative(root).string();
        if (entry.is_symlink()) {
            out[name] = "link " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            out[name] = "folder";
        } else {
            const bool runs = (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
            out[name] = std::string(runs ? "program " : "file ") + sha256Of(entry.path());
        }
    }
    return out;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class ReleaseRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::app();
        // The updater's and the release script's temporary folders go to a folder of this test.
        fs::create_directories(dir_ / "tmp");
        qputenv("TMPDIR", QByteArray::fromStdString((dir_ / "tmp").string()));
        server_.start();
        sleeper_.start("sleep", {"600"});
        ASSERT_TRUE(sleeper_.waitForStarted());
    }
    void TearDown() override {
        endSleeper();
        server_.stop();
        qunsetenv("TMPDIR");
    }
    void endSleeper() {
        if (sleeper_.state() == QProcess::NotRunning) return;
        sleeper_.kill();
        sleeper_.waitForFinished();  // reaped: `kill -0` sees a zombie as alive
    }

    qz::test::TempDir dir_;
    standin::varnex::Server server_{{.token = ""}};
    QProcess sleeper_;
};

TEST_F(ReleaseRoadTest, AnInstalledAppUpdatesToTheReleasedArchive) {
    // The release, packed from this build at 0.2.39 for the stand-in's address.
    const fs::path out = dir_ / "release";
    const auto release = base::run_process(
        {(qz::test::source_dir() / "scripts" / "release").string(), "--version", "0.2.39", "--build",
         qz::test::binary_dir().string(), "--no-build", "--url", server_.url() + "/ferrix", "--out", out.string()},
        {.timeout = 300s, .unset_env = {"QZ_UPDATE_URL"}, .merge_stderr = true});
    ASSERT_EQ(release.exit_code, 0) << release.out;
    const std::string name = "QZ-Ferrix-0.2.39.tar.gz";
    const fs::path archive = out / name;
    ASSERT_TRUE(fs::is_regular_file(archive)) << release.out;
    const std::string digest = sha256Of(archive);
    EXPECT_EQ(base::read_file(out / (name + ".sha256")), digest + "  " + name + "\n");
    const auto manifest = base::read_json_file(out / "version.json");
    EXPECT_EQ(manifest["version"], "0.2.39");
    EXPECT_EQ(manifest["sha256"], digest);
    EXPECT_EQ(manifest["notes"], "");

    // The stand-in serves both where the manifest says.
    server_.set_update_manifest_text(base::read_file(out / "version.json"));
    EXPECT_EQ(server_.add_update_archive(name, archive.string()), manifest["url"].get<std::string>());

    // What the archive holds, unpacked by tar for comparison.
    const fs::path expected = dir_ / "expected";
    fs::create_directories(expected);
    const auto untar = base::run_process({"/usr/bin/tar", "-xzf", archive.string(), "-C", expected.string()},
                                         {.timeout = 120s, .merge_stderr = true});
    ASSERT_EQ(untar.exit_code, 0) << untar.out;
    ASSERT_EQ(namesIn(expected), std::vector<std::string>{"QZ-Ferrix"});
    EXPECT_EQ(base::read_file(expected / "QZ-Ferrix" / "qz-ferrix.version"), "0.2.39\n");
    const auto released = treeOf(expected / "QZ-Ferrix");
    for (const std::string part : {"bin/qz-ferrix", "Resources/core/qz-uploader-core"})
        EXPECT_TRUE(released.count(part) && released.at(part).starts_with("program ")) << part;
    for (const std::string part : {"lib/libqzapp.so", "Resources/core/bin", "qz-ferrix.desktop"})
        EXPECT_EQ(released.count(part), 1u) << part;

    // The installed 0.2.38 app, made from the same build.
    const fs::path apps = dir_ / "apps";
    const fs::path app = apps / "QZ-Ferrix";
    const auto install =
        base::run_process({"cmake", "--install", qz::test::binary_dir().string(), "--prefix", app.string()},
                          {.timeout = 120s, .merge_stderr = true});
    ASSERT_EQ(install.exit_code, 0) << install.out;
    ASSERT_EQ(base::read_file(app / "qz-ferrix.version"), "0.2.38\n");

    // The check finds 0.2.39 on the stand-in.
    UpdateChecker checker({.server = server_.url()});
    EXPECT_EQ(checker.currentVersion(), "0.2.38");
    const auto update = test::await(checker.check());
    ASSERT_TRUE(update) << checker.error().value_or("no newer version");
    EXPECT_EQ(*update, (AppUpdate{"0.2.39", manifest["url"].get<std::string>(), "", digest}));

    // The update: the swap script waits for the sleeper in place of this app, then starts a
    // stub that writes a file in place of the new app.
    const fs::path relaunched = dir_ / "relaunched";
    const fs::path stub =
        qz::test::write_file(dir_ / "relaunch.sh", "#!/bin/sh\necho started > '" + relaunched.string() + "'\n");
    fs::permissions(stub, fs::perms::owner_all);
    std::vector<int> exits;
    SelfUpdater updater({.executable = (app / "bin" / "qz-ferrix").string(),
                         .processId = sleeper_.processId(),
                         .swap = {.relaunch = stub.string()},
                         .exit = [&](int code) { exits.push_back(code); }});
    ASSERT_EQ(updater.installed(), app.string());
    const auto script = test::await(updater.run(*update));
    ASSERT_TRUE(script) << updater.message().value_or("");
    EXPECT_EQ(updater.phase(), SelfUpdatePhase::restarting);
    EXPECT_EQ(base::read_file(app / "qz-ferrix.version"), "0.2.38\n");
    updater.restart(*script);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_NE(updater.phase(), SelfUpdatePhase::failed) << updater.message().value_or("");

    // The app ends; the script swaps and relaunches last.
    endSleeper();
    ASSERT_TRUE(
        test::spinUntil([&] { return fs::exists(relaunched) && base::read_file(relaunched) == "started\n"; }, 60s));
    EXPECT_EQ(base::read_file(app / "qz-ferrix.version"), "0.2.39\n");
    EXPECT_EQ(treeOf(app), released);
    // The new app runs as what was installed, though its programs were built as 0.2.38: the
    // same manifest offers it nothing more.
    const auto running = installedVersion((app / "bin" / "qz-ferrix").string());
    ASSERT_EQ(running, "0.2.39");
    UpdateChecker after({.server = server_.url(), .currentVersion = *running});
    EXPECT_FALSE(test::await(after.check())) << after.error().value_or("");
    EXPECT_FALSE(after.error());
    // No "QZ-Ferrix.old", ".QZ-Ferrix.update" or ".QZ-Ferrix.unpack" beside it.
    EXPECT_EQ(namesIn(apps), std::vector<std::string>{"QZ-Ferrix"});
}

}  // namespace
}  // namespace qz::app
