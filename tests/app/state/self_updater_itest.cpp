// The self-update on a layout made by `cmake --install` in a temporary folder, with archives
// served by a second Varnex stand-in: a good archive staged beside the app, the digest and
// length checks, archives without an app or with members that lead out, a stalled server; and
// the real swap script run by /bin/sh against a `sleep` process.

#include "qz_uploader_app/state/self_updater.hpp"
#include "standins/varnex/server.hpp"
#include "tests/app/app_test.hpp"
#include "tests/support/support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace qz::app {
namespace {

namespace fs = std::filesystem;

// A file that is missing reads as an empty string and not as an error. The polling tests depend on
// this: they compare a file that does not exist yet with "started\n" until the two match.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The permissions replace whatever the file had, so the default leaves 0600 and a script needs
// owner_all to run. The stream is a temporary that closes at the end of its statement, so the text
// is on disk before the mode changes.
void writeText(const fs::path& path, const std::string& text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

// Gives the digest as 64 lower-case hex digits. Tests that need another spelling change it
// afterwards.
std::string sha256Of(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
}

struct Member {
    std::string name;
    std::string content;
    char type = 'f';  // f file, x executable, d folder, l symbolic link (content is the target)
};

// Members go out in the order of the list, which matters for links that lead through earlier
// links. It returns void because the ASSERT macros need that; a failed one leaves this function
// only, not the test that called it.
void writeArchive(const fs::path& path, const std::vector<Member>& members) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        if (m.type == 'd') {
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
        } else if (m.type == 'l') {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.content.c_str());
            archive_entry_set_perm(e, 0777);
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, m.type == 'x' ? 0755 : 0644);
            // A tar header carries the size ahead of the data, so it has to be set before the
            // header is written; libarchive then takes no more body bytes than it declares.
            archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        }
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
        // A link's content already went into the header as its target, and a folder has none, so
        // only files with content get a body.
        if (!m.content.empty() && m.type != 'l') archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// A release of `version`: the app folder with its marker, its program and a library.
std::vector<Member> release(const std::string& version) {
    // The positions matter: FailedAttemptsKeepNothing takes out or changes members by index, 1 for
    // the marker and 3 for the program. New members belong at the end.
    return {{"QZ-Ferrix/", "", 'd'},
            {"QZ-Ferrix/qz-ferrix.version", version + "\n"},
            {"QZ-Ferrix/bin/", "", 'd'},
            {"QZ-Ferrix/bin/qz-ferrix", "#!/bin/sh\n", 'x'},
            {"QZ-Ferrix/lib/libqzapp.so", "library " + version},
            {"QZ-Ferrix/Resources/core/bin/", "", 'd'}};
}

// Lets a test start a run and go on while it is still under way. `out` and `done` are references
// that the coroutine writes after the run ends, so the caller must keep them alive until `done` is
// true; `out` is set first.
QCoro::Task<> runInto(SelfUpdater& updater, AppUpdate update, std::optional<std::string>& out, bool& done) {
    auto running = updater.run(std::move(update));
    out = co_await running;
    done = true;
}

// The layout `cmake --install` makes, once per program: the tests never change it.
class SelfUpdaterTest : public ::testing::Test {
protected:
    // Needs `cmake` on the PATH and a finished build, since both components are installed from the
    // build folder into one prefix. It happens once for the suite, so a test that would alter the
    // app has to work on a copy.
    static void SetUpTestSuite() {
        test::app();
        root_ = new qz::test::TempDir();
        const fs::path prefix = root_->path() / "apps" / "QZ-Ferrix";
        for (const char* component : {"core", "layout"}) {
            QProcess install;
            install.start("cmake", {"--install", QString::fromStdString(qz::test::binary_dir().string()), "--prefix",
                                    QString::fromStdString(prefix.string()), "--component", component});
            ASSERT_TRUE(install.waitForFinished(120000));
            ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
        }
        // The shell is installed by its own component; a stand-in program is enough here.
        writeText(prefix / "bin" / "qz-ferrix", "#!/bin/sh\n", fs::perms::owner_all);
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }

    void SetUp() override {
        // The updater's temporary folders go to a folder of this test.
        temp_ = root_->path() / "tmp";
        // A test that failed may have left folders here, and leftInTemp() would count them against
        // the next one.
        fs::remove_all(temp_);
        fs::create_directories(temp_);
        // Qt takes its temporary path from TMPDIR on Unix, so this has to be set before an updater
        // makes its folder. TearDown takes it away again, as the environment belongs to the whole
        // process.
        qputenv("TMPDIR", QByteArray::fromStdString(temp_.string()));
        server_.start();
    }
    void TearDown() override {
        server_.stop();
        qunsetenv("TMPDIR");
    }

    static fs::path app() { return root_->path() / "apps" / "QZ-Ferrix"; }
    // The staged copy is a hidden sibling of the app: a dot, the app folder's name, then
    // ".update". SwapScriptTest::runScript builds its path by the same pattern.
    static fs::path staged() { return root_->path() / "apps" / ".QZ-Ferrix.update"; }

    // A short stall limit only where the server stalls on purpose: elsewhere a loaded machine
    // may leave a download without data for longer than that.
    static constexpr std::chrono::milliseconds kStall{300};
    SelfUpdater::Options options(std::chrono::milliseconds stall = std::chrono::seconds(60)) {
        return {.executable = (app() / "bin" / "qz-ferrix").string(), .stallLimit = stall};
    }

    // Serves the archive of `members` and gives the update that names it with its digest.
    AppUpdate serve(const std::vector<Member>& members, const std::string& name = "QZ-Ferrix-0.2.39.tar.gz") {
        // Rows reuse the same file name, so each call overwrites the archive before it. The digest
        // is taken after the writing and therefore fits the bytes served now; the version is
        // 0.2.39 whatever the members say.
        const fs::path file = root_->path() / name;
        writeArchive(file, members);
        return {"0.2.39", server_.add_update_archive(name, file.string()), "", sha256Of(file)};
    }

    // The folders the updater left in the temporary folder, and what each holds.
    std::vector<std::string> leftInTemp() {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(temp_)) {
            // "qz-ferrix-update-" is 17 characters long, so the cut drops the part of the name
            // that varies. A folder that holds only the script gives "qz-ferrix-update-: swap.sh".
            std::string line = entry.path().filename().string().substr(0, 17) + ":";
            // Iterating an entry that is not a folder throws, so a stray file left directly in the
            // temporary folder fails the test as well.
            for (const auto& inner : fs::directory_iterator(entry.path()))
                line += " " + inner.path().filename().string();
            out.push_back(line);
        }
        return out;
    }

    // Static because SetUpTestSuite runs before any test object exists; the other members are made
    // anew for each test.
    static inline qz::test::TempDir* root_ = nullptr;
    fs::path temp_;
    standin::varnex::Server server_{{.token = ""}};
};

TEST_F(SelfUpdaterTest, TheInstalledLayout) {
    // This version comes from the build itself. The suite compares the installed marker with
    // 0.2.38 in several tests, so all of them have to follow when the version of the project
    // changes.
    EXPECT_EQ(readText(app() / "qz-ferrix.version"), "0.2.38\n");
    EXPECT_TRUE(fs::is_regular_file(app() / "Resources" / "core" / "qz-uploader-core"));
    EXPECT_TRUE(fs::is_directory(app() / "Resources" / "core" / "bin"));
    EXPECT_TRUE(fs::is_regular_file(app() / "qz-ferrix.desktop"));
    EXPECT_EQ(appBundleOf((app() / "bin" / "qz-ferrix").string()), app().string());
    // Near misses, none of which counts as an installed app: the program outside `bin`, a folder
    // of the right shape that is no app, and a bare name without a path.
    for (const auto& executable :
         {(app() / "qz-ferrix").string(), (app() / "lib" / "qz-ferrix").string(), std::string("/usr/bin/qz-ferrix"),
          std::string("qz-ferrix"), (root_->path() / "bin" / "qz-ferrix").string()}) {
        SCOPED_TRACE(executable);
        EXPECT_FALSE(appBundleOf(executable));
    }
}

// The version that runs is the one installed: the marker's, read as a version or not at all.
TEST_F(SelfUpdaterTest, TheInstalledVersionIsTheMarkers) {
    EXPECT_EQ(installedVersion((app() / "bin" / "qz-ferrix").string()), "0.2.38");
    EXPECT_FALSE(installedVersion((root_->path() / "bin" / "qz-ferrix").string())) << "no installed app";
    struct Row {
        const char* name;
        std::string marker;
        std::optional<std::string> version;
    };
    // Blanks and line ends around the version are dropped before it is judged. Two numbers with a
    // suffix are enough, as in "1.4+build.7", while four numbers are refused, and so is a second
    // line even if both lines are versions.
    const std::vector<Row> rows = {
        {"a release's marker", "0.2.39\n", "0.2.39"},
        {"blanks around it", "  1.4+build.7 \r\n", "1.4+build.7"},
        {"a suffix", "0.3-beta", "0.3-beta"},
        {"empty", "", std::nullopt},
        {"not a version", "latest\n", std::nullopt},
        {"four numbers", "0.2.38.1\n", std::nullopt},
        {"two lines", "0.2.39\n0.2.40\n", std::nullopt},
        {"too long to be one", std::string(65, '1'), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qz::test::TempDir dir;
        qz::test::write_file(dir / "QZ-Ferrix" / "bin" / "qz-ferrix", "");
        qz::test::write_file(dir / "QZ-Ferrix" / kVersionMarker, row.marker);
        EXPECT_EQ(installedVersion((dir / "QZ-Ferrix" / "bin" / "qz-ferrix").string()), row.version);
    }
    // A marker that is a link is not read.
    qz::test::TempDir dir;
    qz::test::write_file(dir / "elsewhere", "9.9.9\n");
    qz::test::write_file(dir / "QZ-Ferrix" / "bin" / "qz-ferrix", "");
    // The target holds a valid version, so the empty result can only come from the marker being a
    // link.
    fs::create_symlink(dir / "elsewhere", dir / "QZ-Ferrix" / kVersionMarker);
    EXPECT_FALSE(installedVersion((dir / "QZ-Ferrix" / "bin" / "qz-ferrix").string()));
}

// Each row runs the whole way from download to staging, then cancels, so the next row starts with
// nothing staged. The installed app must stay at its old version throughout, because only the swap
// script replaces it.
TEST_F(SelfUpdaterTest, AGoodArchiveIsStagedBesideTheApp) {
    struct Row {
        const char* name;
        standin::varnex::Server::UpdateKnobs knobs;
        bool upperCase;
        // 32 MiB holds the whole body of about 9 MiB. The row with 64 KiB has a body some 144
        // times its queue, so the download has to wait for the writer again and again.
        std::size_t writeQueue = 32 << 20;
        std::vector<Member> extra = {};
    };
    const std::vector<Row> rows = {
        {"plain", {}, false},
        {"an upper-case digest", {}, true},
        {"no Content-Length", {.no_length = true}, false},
        {"a redirect", {.redirect = true}, false},
        {"a writer that falls behind", {}, false, 64 << 10},
        {"links that resolve inside through one another",
         {},
         false,
         32 << 20,
         {{"QZ-Ferrix/lib/libqzapp.so.1", "libqzapp.so", 'l'},
          {"QZ-Ferrix/b/", "", 'd'},
          {"QZ-Ferrix/b/c", "..", 'l'},
          {"QZ-Ferrix/e", "b/c/lib", 'l'},
          {"QZ-Ferrix/lib/later", "not-yet/../libqzapp.so", 'l'}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(temp_);
        fs::create_directories(temp_);
        server_.set_update_knobs(row.knobs);
        // A body larger than Qt's read buffer, so that the progress moves in steps.
        auto members = release("0.2.39");
        // The fixed seed gives the same body on every run. Random bytes hardly compress, so the
        // archive stays about 9 MiB after gzip; zeros would shrink to a few kilobytes and arrive
        // in one step.
        std::mt19937 random(7);
        std::string big(9 << 20, '\0');
        for (auto& c : big) c = static_cast<char>(random());
        members.push_back({"QZ-Ferrix/Resources/core/qz-uploader-core", big, 'x'});
        members.insert(members.end(), row.extra.begin(), row.extra.end());
        auto update = serve(members);
        // The published digest may be written in either case. The bytes are the same, so the run
        // must succeed as in the plain row.
        if (row.upperCase) update.sha256 = QString::fromStdString(update.sha256).toUpper().toStdString();

        auto o = options();
        o.writeQueue = row.writeQueue;
        SelfUpdater updater(o);
        ASSERT_EQ(updater.installed(), app().string());
        std::vector<std::pair<SelfUpdatePhase, std::optional<double>>> seen;
        // Connected before run(), so the opening report of downloading at 0.0 is caught. The pairs
        // are read at the moment of each signal and so record the order in which the states were
        // seen.
        QObject::connect(&updater, &Observable::changed,
                         [&] { seen.emplace_back(updater.phase(), updater.progress()); });
        const auto script = test::await(updater.run(update));
        ASSERT_TRUE(script) << updater.message().value_or("");
        EXPECT_EQ(updater.phase(), SelfUpdatePhase::restarting);
        EXPECT_EQ(updater.stagedApp(), staged().string());
        EXPECT_EQ(readText(staged() / "qz-ferrix.version"), "0.2.39\n");
        EXPECT_EQ(readText(staged() / "lib" / "libqzapp.so"), "library 0.2.39");
        if (!row.extra.empty()) {
            // Reads through all the links at once: "e" is "b/c/lib", "b/c" is ".." and so the app
            // folder, which makes "e" the real `lib`; there "libqzapp.so.1" leads to
            // "libqzapp.so". The link "later" passes through a folder that does not exist, and
            // must be accepted all the same.
            EXPECT_EQ(readText(staged() / "e" / "libqzapp.so.1"), "library 0.2.39");
        }
        // Checks that the mode 0755 in the archive survived the unpacking; without it the relaunch
        // could not start the program.
        EXPECT_EQ(::access((staged() / "bin" / "qz-ferrix").c_str(), X_OK), 0);
        EXPECT_EQ(readText(app() / "qz-ferrix.version"), "0.2.38\n");
        // The folder used for unpacking must not outlive the run, whether it succeeds or fails;
        // the failure test looks for the same name.
        EXPECT_FALSE(fs::exists(root_->path() / "apps" / ".QZ-Ferrix.unpack"));
        // The download is gone; its folder holds only the script, readable by its owner alone.
        const fs::path folder = fs::path(*script).parent_path();
        EXPECT_TRUE(folder.filename().string().starts_with("qz-ferrix-update-"));
        EXPECT_EQ(fs::path(*script).filename(), "swap.sh");
        EXPECT_EQ(leftInTemp(), std::vector<std::string>{"qz-ferrix-update-: swap.sh"});
        // The mask keeps only the nine permission bits, so a set-group-ID bit inherited from the
        // parent folder does not disturb the comparison with 0700.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        const std::string text = readText(*script);
        EXPECT_NE(text.find("APP='" + app().string() + "'"), std::string::npos);
        // options() names no process, so the script waits for the process that runs the updater,
        // here the test itself.
        EXPECT_NE(text.find("kill -0 " + std::to_string(::getpid())), std::string::npos);

        // Guards the index `seen.size() - 2` below, and asks for at least one report of each
        // phase: downloading, installing, restarting.
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen.front(), std::make_pair(SelfUpdatePhase::downloading, std::optional<double>(0.0)));
        EXPECT_EQ(seen[seen.size() - 2].first, SelfUpdatePhase::installing);
        EXPECT_EQ(seen.back().first, SelfUpdatePhase::restarting);
        double last = 0;
        int steps = 0;
        // Reports may repeat a value but never go back, and each one made while downloading
        // carries a number, even when the length is unknown.
        for (const auto& [phase, progress] : seen) {
            if (phase != SelfUpdatePhase::downloading) continue;
            ASSERT_TRUE(progress);
            EXPECT_GE(*progress, last);
            EXPECT_LE(*progress, 1.0);
            last = *progress;
            ++steps;
        }
        if (row.knobs.no_length) {
            EXPECT_EQ(last, 0.0);  // the length is unknown until the end
        } else {
            EXPECT_EQ(last, 1.0);
            // More than two reports means that there was at least one between the first and the
            // last, which the 9 MiB body is there to bring about.
            EXPECT_GT(steps, 2);
        }

        // Giving up the restart deletes the staged app and returns to idle. It comes last because
        // the checks above read the staged files.
        updater.cancelRestart();
        EXPECT_EQ(updater.phase(), SelfUpdatePhase::idle);
        EXPECT_FALSE(fs::exists(staged()));
        EXPECT_FALSE(updater.stagedApp());
    }
}

// Each row breaks one thing and names the start of the message it expects. Whatever the cause, the
// installed app must be unchanged and no staged app, unpacking folder or temporary folder may
// remain.
TEST_F(SelfUpdaterTest, FailedAttemptsKeepNothing) {
    const std::string thousand(1000, 'x');
    const fs::path bare = root_->path() / "bare.bin";
    writeText(bare, thousand);
    auto noMarker = release("0.2.39");
    noMarker.erase(noMarker.begin() + 1);
    auto noProgram = release("0.2.39");
    noProgram.erase(noProgram.begin() + 3);
    auto notExecutable = release("0.2.39");
    // Type 'f' is written with mode 0644 and not 0755, so the program is there but cannot be run.
    notExecutable[3].type = 'f';
    auto dotDot = release("0.2.39");
    dotDot.push_back({"QZ-Ferrix/../x", "escaped"});
    auto linkOut = release("0.2.39");
    linkOut.push_back({"QZ-Ferrix/etc", "/etc", 'l'});
    auto linkUp = release("0.2.39");
    // Seen from QZ-Ferrix/lib, the first ".." is the app folder, the second the folder around it
    // and the third one level higher still.
    linkUp.push_back({"QZ-Ferrix/lib/up", "../../..", 'l'});
    auto absolute = release("0.2.39");
    absolute.push_back({"/tmp/qz-absolute-member", "x"});
    // Each link's text stays inside on its own; followed through the link before it, it leaves.
    auto chainUp = release("0.2.39");
    chainUp.push_back({"QZ-Ferrix/b/", "", 'd'});
    chainUp.push_back({"QZ-Ferrix/b/c", "..", 'l'});
    // By its text "b/c/../.." comes back to the app folder. Followed on disk, "b/c" already is the
    // app folder, so the two ".." after it end two levels above.
    chainUp.push_back({"QZ-Ferrix/e", "b/c/../..", 'l'});
    auto chainToEtc = release("0.2.39");
    chainToEtc.push_back({"QZ-Ferrix/lib/a/b/h/", "", 'd'});
    chainToEtc.push_back({"QZ-Ferrix/lib/a/b/h/q", "../../../..", 'l'});
    // By its text this is QZ-Ferrix/lib/etc: "q/.." cancels out and three more ".." climb from h
    // to lib. On disk "q" is the app folder, so the four ".." climb out of it before "etc" is
    // added.
    chainToEtc.push_back({"QZ-Ferrix/lib/a/b/h/esc", "q/../../../../etc", 'l'});

    struct Row {
        const char* name;
        std::vector<Member> members;  // empty: the bare 1000 bytes
        standin::varnex::Server::UpdateKnobs knobs;
        // Applied after the archive is served and its digest taken, so it can make the update
        // disagree with what the server holds.
        std::function<void(AppUpdate&)> change;
        std::string message;  // a prefix of it
        // False where the run must be refused before any request: an empty digest and a plain http
        // address are turned down without contacting the server.
        bool downloaded = true;
        // Another prefix that is as good: a chunked answer cut short may end as a clean close, and
        // the digest then refuses it.
        std::string or_message = {};
    };
    const std::vector<Row> rows = {
        {"a wrong digest",
         release("0.2.39"),
         {},
         [](AppUpdate& u) { u.sha256 = std::string(64, 'a'); },
         "the download does not match the published build"},
        {"an empty digest",
         release("0.2.39"),
         {},
         [](AppUpdate& u) { u.sha256.clear(); },
         "the download does not match the published build",
         false},
        {"1000 declared, 999 sent", {}, {.cut_after = 999}, {}, "the download was cut short"},
        {"a cut without a length",
         {},
         {.no_length = true, .cut_after = 999},
         {},
         "download failed (",
         true,
         "the download does not match the published build"},
        {"a stall", {}, {.stall_after = 100}, {}, "download failed (no data for 300 ms)"},
        {"404", release("0.2.39"), {}, [](AppUpdate& u) { u.url += ".missing"; }, "download failed (HTTP 404)"},
        {"plain http elsewhere",
         release("0.2.39"),
         {},
         [](AppUpdate& u) { u.url = "http://updates.example.com/a"; },
         "only https addresses are used: http://updates.example.com/a",
         false},
        {"not an archive", {}, {}, {}, "the download could not be unpacked ("},
        {"no marker", noMarker, {}, {}, "the download has no app inside"},
        {"no program", noProgram, {}, {}, "the downloaded app is incomplete"},
        {"a program that cannot run", notExecutable, {}, {}, "the downloaded app is incomplete"},
        {"a member ../x", dotDot, {}, {}, "the download could not be unpacked ("},
        {"a link to /etc",
         linkOut,
         {},
         {},
         "the download could not be unpacked (the link \"QZ-Ferrix/etc\" leads outside the app)"},
        {"a link climbing out",
         linkUp,
         {},
         {},
         "the download could not be unpacked (the link \"QZ-Ferrix/lib/up\" leads outside the app)"},
        {"a chain of links leading out",
         chainUp,
         {},
         {},
         "the download could not be unpacked (the link \"QZ-Ferrix/e\" leads outside the app)"},
        {"a chain of links leading to /etc",
         chainToEtc,
         {},
         {},
         "the download could not be unpacked (the link \"QZ-Ferrix/lib/a/b/h/esc\" leads outside the app)"},
        {"an absolute member",
         absolute,
         {},
         {},
         "the download could not be unpacked (the member \"/tmp/qz-absolute-member\" has an absolute name)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(temp_);
        fs::create_directories(temp_);
        server_.set_update_knobs(row.knobs);
        // The requests are counted for each row, so those of the row before must not show in the
        // check at the end.
        server_.clear_requests();
        AppUpdate update;
        if (row.members.empty())
            update = {"0.2.39", server_.add_update_archive("bare.tar.gz", bare.string()), "", sha256Of(bare)};
        else
            update = serve(row.members);
        // Most rows leave the function empty, and calling an empty std::function throws.
        if (row.change) row.change(update);

        // The 300 ms in the expected stall message are this limit. The other rows get a minute, so
        // a slow machine cannot turn their failure into a stall.
        SelfUpdater updater(options(row.knobs.stall_after ? kStall : std::chrono::seconds(60)));
        EXPECT_FALSE(test::await(updater.run(update)));
        EXPECT_EQ(updater.phase(), SelfUpdatePhase::failed);
        ASSERT_TRUE(updater.message());
        // The second prefix is tried only when it is set, because starts_with("") is true for any
        // text and would let every message pass.
        EXPECT_TRUE(updater.message()->starts_with(row.message) ||
                    (!row.or_message.empty() && updater.message()->starts_with(row.or_message)))
            << *updater.message();
        EXPECT_FALSE(updater.progress());
        EXPECT_FALSE(updater.stagedApp());
        EXPECT_FALSE(fs::exists(staged()));
        EXPECT_FALSE(fs::exists(root_->path() / "apps" / ".QZ-Ferrix.unpack"));
        // Places where a member with ".." or an absolute name might have landed if it had been
        // written in spite of the refusal.
        EXPECT_FALSE(fs::exists(root_->path() / "apps" / "x"));
        EXPECT_FALSE(fs::exists("/tmp/qz-absolute-member"));
        EXPECT_EQ(readText(app() / "qz-ferrix.version"), "0.2.38\n");
        EXPECT_EQ(leftInTemp(), std::vector<std::string>{});
        // Says both ways whether the server was asked: a row marked as downloaded must have made a
        // request, and the others none at all.
        EXPECT_EQ(server_.requests().empty(), !row.downloaded);
        server_.stop();  // ends a stalled answer
        server_.start();
    }
}

TEST_F(SelfUpdaterTest, RunsThatDoNotStart) {
    // The path has the right shape but no installed app around it, so run() fails before it sends
    // anything, although a good archive is on offer.
    SelfUpdater elsewhere({.executable = (root_->path() / "bin" / "qz-ferrix").string()});
    EXPECT_FALSE(elsewhere.installed());
    EXPECT_FALSE(test::await(elsewhere.run(serve(release("0.2.39")))));
    EXPECT_EQ(elsewhere.message(), "this copy does not run from an installed app");
    EXPECT_TRUE(server_.requests().empty());

    // A second run while one downloads is ignored.
    server_.set_update_knobs({.stall_after = 10});
    SelfUpdater updater(options(kStall));
    const auto update = serve(release("0.2.39"));
    bool done = false;
    std::optional<std::string> first;
    // Returns once the run first has to wait, so the phase can be checked at once. The test must
    // not end before `done` is set, as the coroutine writes into its local variables.
    runInto(updater, update, first, done);
    ASSERT_EQ(updater.phase(), SelfUpdatePhase::downloading);
    // The ignored call gives no script and does not touch the phase of the run under way; the
    // message at the end is still that of the first run.
    EXPECT_FALSE(test::await(updater.run(update)));
    EXPECT_EQ(updater.phase(), SelfUpdatePhase::downloading);
    ASSERT_TRUE(test::spinUntil([&] { return done; }));
    EXPECT_EQ(updater.message(), "download failed (no data for 300 ms)");
}

// An empty result means that the folder can be written to; otherwise the text is the one strerror
// gives for the failure.
TEST(WriteRefusal, NamesTheSystemsReason) {
    qz::test::TempDir dir;
    EXPECT_FALSE(writeRefusal(dir.path().string()));
    // The system's own words, in the language it speaks to the operator.
    EXPECT_EQ(writeRefusal((dir.path() / "missing").string()), std::string(std::strerror(ENOENT)));
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir.path() / "apps");
    // Mode 0705 lets other users look into the folder but not write there. The parent is opened as
    // well, or they would be stopped on the way and the folder itself would not be tested.
    fs::permissions(dir.path() / "apps", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    qz::test::open_to_all(dir.path(), dir.path() / "apps");
    // Root passes over the permission bits, so as root the refusal would not show without giving
    // up privileges first. "none" stands for no refusal and makes a failed comparison easy to
    // read.
    const std::string reason =
        qz::test::without_privileges([&] { return writeRefusal((dir.path() / "apps").string()).value_or("none"); });
    EXPECT_EQ(reason, std::string(std::strerror(EACCES)));
}

// --- The swap script, run by /bin/sh ---------------------------------------------------------

class SwapScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::app();
        // The sleeper plays the running app that the script waits for. Its 600 seconds are far
        // longer than any wait here, so it ends only when a test ends it.
        sleeper_.start("sleep", {"600"});
        ASSERT_TRUE(sleeper_.waitForStarted());
    }
    void TearDown() override {
        // Runs after a failed ASSERT too, so neither process outlives the test. With the sleeper
        // gone a script still waiting may go on, which is why it is killed next.
        endSleeper();
        if (script_.state() != QProcess::NotRunning) {
            script_.kill();
            script_.waitForFinished();
        }
    }
    void endSleeper() {
        // The tests end the sleeper themselves and TearDown calls this again, so a second call has
        // to do nothing.
        if (sleeper_.state() == QProcess::NotRunning) return;
        sleeper_.kill();
        sleeper_.waitForFinished();  // reaped: `kill -0` sees a zombie as alive
    }

    // An app folder of `version` at `path`.
    static void makeApp(const fs::path& path, const std::string& version) {
        writeText(path / "qz-ferrix.version", version + "\n");
        writeText(path / "bin" / "qz-ferrix", "#!/bin/sh\n", fs::perms::owner_all);
    }

    // Runs the script for the app at `app`; `relaunched` is the file the relaunch writes.
    void runScript(const fs::path& app, const fs::path& relaunched, int waitCount = 200) {
        // The stub is started in place of the real program. It writes a file, which is how a test
        // learns that the relaunch took place.
        const fs::path stub = dir_ / "relaunch.sh";
        writeText(stub, "#!/bin/sh\necho started > '" + relaunched.string() + "'\n", fs::perms::owner_all);
        const fs::path script = dir_ / "swap.sh";
        // For /apps/QZ-Ferrix this gives /apps/.QZ-Ferrix.update, the place where the tests put
        // the new version.
        const std::string staged = (app.parent_path() / ("." + app.filename().string() + ".update")).string();
        writeText(script, swapScript(app.string(), sleeper_.processId(), staged,
                                     {.waitCount = waitCount, .relaunch = stub.string()}));
        script_.start("/bin/sh", {QString::fromStdString(script.string())});
        ASSERT_TRUE(script_.waitForStarted());
    }

    // Waits until the script is inside its wait loop (it has checked the process at least once).
    void waitUntilWaiting() {
        ASSERT_TRUE(test::spinUntil([&] {
            QProcess ps;
            // Looks for a `sleep` that is a child of the script, which it starts between two
            // checks of the process. The sleeper is a child of the test and does not match. pgrep
            // exits with 0 only when it finds one.
            ps.start("pgrep", {"-P", QString::number(script_.processId()), "sleep"});
            ps.waitForFinished();
            return ps.exitCode() == 0;
        }));
    }

    qz::test::TempDir dir_;
    QProcess sleeper_;
    QProcess script_;
};

TEST_F(SwapScriptTest, SwapsOnceTheAppHasEndedAndRelaunches) {
    // The second name has an apostrophe, so a real shell has to read the quoted paths correctly in
    // every step of the swap.
    for (const std::string name : {"QZ-Ferrix", "it's QZ-Ferrix"}) {
        SCOPED_TRACE(name);
        // The first round killed the sleeper. The next needs a live process with a new id, or its
        // script would not wait at all.
        if (sleeper_.state() == QProcess::NotRunning) {
            sleeper_.start("sleep", {"600"});
            ASSERT_TRUE(sleeper_.waitForStarted());
        }
        const fs::path app = dir_.path() / "apps" / name;
        const fs::path staged = dir_.path() / "apps" / ("." + name + ".update");
        makeApp(app, "0.2.38");
        makeApp(staged, "0.2.39");
        // A folder left from an earlier swap sits where the old app is to be put aside. The swap
        // must succeed in spite of it and leave no ".old" behind.
        writeText(app.string() + ".old/stale", "left from before");
        const fs::path relaunched = dir_.path() / "relaunched";
        // The file from the round before would satisfy the final wait before this round's
        // relaunch.
        fs::remove(relaunched);
        runScript(app, relaunched);
        waitUntilWaiting();
        // As long as the process lives the app must keep its old version, even with the new one
        // ready beside it.
        EXPECT_EQ(readText(app / "qz-ferrix.version"), "0.2.38\n");
        endSleeper();
        ASSERT_TRUE(script_.waitForFinished(30000));
        EXPECT_EQ(script_.exitCode(), 0);
        EXPECT_EQ(readText(app / "qz-ferrix.version"), "0.2.39\n");
        EXPECT_FALSE(fs::exists(staged));
        EXPECT_FALSE(fs::exists(app.string() + ".old"));
        // Polled, because the relaunched stub may still be running when the script has ended.
        // Comparing the whole text also covers the moment when the file exists but is still empty.
        ASSERT_TRUE(test::spinUntil([&] { return readText(relaunched) == "started\n"; }));
    }
}

TEST_F(SwapScriptTest, ANewAppThatVanishesPutsTheOldOneBack) {
    const fs::path app = dir_.path() / "apps" / "QZ-Ferrix";
    const fs::path staged = dir_.path() / "apps" / ".QZ-Ferrix.update";
    makeApp(app, "0.2.38");
    makeApp(staged, "0.2.39");
    const fs::path relaunched = dir_.path() / "relaunched";
    runScript(app, relaunched);
    waitUntilWaiting();
    // Removed while the script waits and before the sleeper ends; in the other order the swap
    // might be over before the folder is gone.
    fs::remove_all(staged);
    endSleeper();
    ASSERT_TRUE(script_.waitForFinished(30000));
    EXPECT_EQ(readText(app / "qz-ferrix.version"), "0.2.38\n");
    EXPECT_FALSE(fs::exists(app.string() + ".old"));
    // The operator gets an app back even when the swap fails: the old one is started again.
    ASSERT_TRUE(test::spinUntil([&] { return readText(relaunched) == "started\n"; }));
}

// With a count of 2 and a process that never ends, the script exits with 1, deletes the staged app
// and relaunches nothing, since the old app is still running.
TEST_F(SwapScriptTest, GivesUpAfterTheWaitCount) {
    const fs::path app = dir_.path() / "apps" / "QZ-Ferrix";
    const fs::path staged = dir_.path() / "apps" / ".QZ-Ferrix.update";
    makeApp(app, "0.2.38");
    makeApp(staged, "0.2.39");
    const fs::path relaunched = dir_.path() / "relaunched";
    runScript(app, relaunched, 2);
    ASSERT_TRUE(script_.waitForFinished(30000));
    EXPECT_EQ(script_.exitCode(), 1);
    EXPECT_EQ(sleeper_.state(), QProcess::Running);
    EXPECT_EQ(readText(app / "qz-ferrix.version"), "0.2.38\n");
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(relaunched));
}

TEST_F(SwapScriptTest, QuotesEveryPath) {
    // Inside single quotes the shell has no escape, so each apostrophe closes the quotes, adds an
    // escaped one and opens them again: it's becomes 'it'\''s'.
    EXPECT_EQ(shellQuoted("/a/it's here"), "'/a/it'\\''s here'");
    const std::string text = swapScript("/apps/it's", 42, "/apps/.it's.update");
    EXPECT_TRUE(text.starts_with("#!/bin/sh\n"));
    EXPECT_NE(text.find("APP='/apps/it'\\''s'\n"), std::string::npos);
    EXPECT_NE(text.find("NEW='/apps/.it'\\''s.update'\n"), std::string::npos);
    EXPECT_NE(text.find("OLD='/apps/it'\\''s.old'\n"), std::string::npos);
    // The relaunch used when no other is given. `setsid -f` starts the app in a session of its
    // own, and with its streams on /dev/null it holds none of the script's open.
    EXPECT_NE(text.find("setsid -f \"$APP/bin/qz-ferrix\" </dev/null >/dev/null 2>&1\n"), std::string::npos);
}

// Joins the two halves: the updater stages a release and its own script, started by restart(),
// then swaps it in.
TEST_F(SelfUpdaterTest, RestartStartsTheScriptAndEndsTheApp) {
    QProcess sleeper;
    sleeper.start("sleep", {"600"});
    ASSERT_TRUE(sleeper.waitForStarted());
    // A copy of the installed app, since this one is swapped.
    const fs::path copy = root_->path() / "swapped" / "QZ-Ferrix";
    fs::create_directories(copy.parent_path());
    fs::copy(app(), copy, fs::copy_options::recursive);
    const fs::path relaunched = root_->path() / "relaunched";
    const fs::path stub = root_->path() / "relaunch.sh";
    writeText(stub, "#!/bin/sh\necho started > '" + relaunched.string() + "'\n", fs::perms::owner_all);
    std::vector<int> exits;
    SelfUpdater updater({.executable = (copy / "bin" / "qz-ferrix").string(),
                         .processId = sleeper.processId(),
                         .swap = {.relaunch = stub.string()},
                         .exit = [&](int code) { exits.push_back(code); }});
    const auto script = test::await(updater.run(serve(release("0.2.39"))));
    ASSERT_TRUE(script) << updater.message().value_or("");
    // Both effects are due on return: the script has been started and the exit called once with 0.
    // The swap itself has to wait until the sleeper ends below.
    updater.restart(*script);
    EXPECT_EQ(exits, std::vector<int>{0});
    sleeper.kill();
    sleeper.waitForFinished();
    // The test holds no handle on this script, so the file from the relaunch is its sign that the
    // swap is complete; the checks that follow rely on that order.
    ASSERT_TRUE(test::spinUntil([&] { return readText(relaunched) == "started\n"; }));
    EXPECT_EQ(readText(copy / "qz-ferrix.version"), "0.2.39\n");
    EXPECT_FALSE(fs::exists(copy.string() + ".old"));
    EXPECT_FALSE(fs::exists(root_->path() / "swapped" / ".QZ-Ferrix.update"));
}

}  // namespace
}  // namespace qz::app
