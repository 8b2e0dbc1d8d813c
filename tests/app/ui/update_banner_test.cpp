// The update banner on the offscreen platform, with a second Varnex stand-in as the update
// server and an app folder of its own: visibility by update, dismissal and phase; the message
// and buttons by phase and by whether the app runs from an installed folder; the wait while
// work runs; a watch started during the download that drops the staged app; the restart; and
// the manual check's two notices.

#include "qz_uploader_app/ui/update_banner.hpp"
#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/ui/translations.hpp"
#include "qz_uploader_app/ui/window.hpp"
#include "standins/varnex/server.hpp"
#include "tests/app/fake_core.hpp"
#include "tests/app/page_rig.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <QCryptographicHash>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>

namespace qz::app::update_banner_test {
namespace {

namespace fs = std::filesystem;

// Creates the missing folders, then replaces the file's content. The stream is a temporary, closed
// at the end of its statement, so the text is on disk before the permissions change.
void writeFile(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all);
}

// A release archive of QZ-Ferrix 0.2.39: its marker and its program.
void writeRelease(const fs::path& path) {
    // The format is a gzip-compressed tar. Filter and format have to be set before the file is
    // opened, and each member's header has to be written before its data.
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, path.c_str());
    const struct {
        const char* name;
        const char* content;
        int perm;
    } members[] = {{"QZ-Ferrix/qz-ferrix.version", "0.2.39\n", 0644}, {"QZ-Ferrix/bin/qz-ferrix", "#!/bin/sh\n", 0755}};
    // The member paths all start with the app folder's name, QZ-Ferrix, as the installed copy in
    // the rig does.
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, m.perm);
        // A tar header states the member's size ahead of its data, so it must equal the number of
        // bytes written below.
        archive_entry_set_size(e, static_cast<la_int64_t>(std::strlen(m.content)));
        archive_write_header(a, e);
        archive_write_data(a, m.content, std::strlen(m.content));
        archive_entry_free(e);
    }
    // Closing writes the end of the archive and flushes the gzip stream. The rig hashes the file
    // straight after this function, so a digest taken earlier would cover only part of it.
    archive_write_close(a);
    archive_write_free(a);
}

// A page rig with an installed 0.2.38, a 0.2.39 archive ready to publish, and a banner wired to a
// real updater. Nothing is offered until publish() runs; after that a test drives the updater with
// reach() or by clicking the banner's button, and calls settle() before it looks at the widgets.
struct Rig : test::PageRig {
    QTemporaryDir dir;
    std::vector<int> exits;
    std::unique_ptr<SelfUpdater> updater;
    QWidget host;  // the frame's slot: a hidden banner stays hidden inside it
    std::unique_ptr<UpdateBanner> banner;
    std::string digest;

    // With `installed` false only the executable's path changes: the app folder is still written,
    // but the updater is told that it runs from a path outside it.
    explicit Rig(bool installed = true, std::string locale_ = "en_GB")
        : PageRig({.server = true,
                   .serverConfig = {.token = ""},
                   .system = std::move(locale_),
                   .prepare = [](PageRig& rig) {
                       // Points the checker at this rig's own server, so the manifest set in
                       // publish() is the one it reads.
                       rig.updates =
                           std::make_unique<UpdateChecker>(UpdateChecker::Options{.server = rig.server.url()});
                   }}) {
        const fs::path root = dir.path().toStdString();
        writeFile(root / "apps" / "QZ-Ferrix" / "qz-ferrix.version", "0.2.38\n");
        writeFile(root / "apps" / "QZ-Ferrix" / "bin" / "qz-ferrix", "#!/bin/sh\n", true);
        writeRelease(root / "release.tar.gz");
        QFile file(QString::fromStdString((root / "release.tar.gz").string()));
        file.open(QIODevice::ReadOnly);
        // Hashed from the file as it lies on disk, so publish() can announce a digest that the
        // downloaded archive matches.
        digest = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
        const fs::path executable =
            installed ? root / "apps" / "QZ-Ferrix" / "bin" / "qz-ferrix" : root / "elsewhere" / "qz-ferrix";
        updater = std::make_unique<SelfUpdater>(SelfUpdater::Options{
            .executable = executable.string(), .stallLimit = std::chrono::seconds(20), .exit = [this](int code) {
                // Records the exit code instead of ending the process, which would take the whole
                // test run with it.
                exits.push_back(code);
            }});
        // The banner keeps a plain pointer to the updater, so the updater is made first, and a
        // test that replaces it has to drop the banner before.
        banner = std::make_unique<UpdateBanner>(*services, updater.get(), &host);
        host.resize(900, 60);
        banner->resize(900, 60);
        host.show();
    }
    // Runs before any member is destroyed, so the banner goes while the updater, the host and the
    // services it was given still exist.
    ~Rig() { banner.reset(); }

    // Where the unpacked new version waits: a hidden folder beside the installed one, under the
    // same parent.
    fs::path staged() const { return fs::path(dir.path().toStdString()) / "apps" / ".QZ-Ferrix.update"; }

    //! Publishes 0.2.39 (with `notes`) and lets the checker find it.
    void publish(const std::string& notes = "", std::string sha256 = "-") {
        // The archive goes to the server first because the manifest needs the URL it gets there.
        const std::string url = server.add_update_archive(
            "QZ-Ferrix-0.2.39.tar.gz", (fs::path(dir.path().toStdString()) / "release.tar.gz").string());
        // A `sha256` of "-" stands for the archive's real digest; any other value goes into the
        // manifest as given.
        server.set_update_manifest(base::Json{
            {"version", "0.2.39"}, {"url", url}, {"notes", notes}, {"sha256", sha256 == "-" ? digest : sha256}});
        ASSERT_TRUE(test::await(updates->check()));
        settle();
    }
    //! Lets the banner's coalesced refresh run.
    void settle() { test::spinFor(std::chrono::milliseconds(20)); }

    QLabel* message() const { return test::find<QLabel>(banner.get(), "banner.message"); }
    QPushButton* action() const { return test::find<QPushButton>(banner.get(), "banner.action"); }
    QPushButton* close() const { return test::find<QPushButton>(banner.get(), "banner.close"); }
    QWidget* ring() const { return test::find<QWidget>(banner.get(), "banner.ring"); }
};

// Brings the updater to a phase through the stand-in: a stalled download, a staged app or a
// refused digest.
void reach(Rig& rig, SelfUpdatePhase phase) {
    // Returns before the update is read: the row of Visibility with no update is idle and has
    // nothing to dereference. For the other phases publish() must have run.
    if (phase == SelfUpdatePhase::idle) return;
    // A copy, so the digest changed below spoils this one run and not the update the checker
    // holds.
    auto update = *rig.updates->update();
    // Holds the download back so the phase stays at downloading long enough to look at. The rig's
    // stall limit of 20 seconds keeps the updater from giving up meanwhile.
    if (phase == SelfUpdatePhase::downloading) rig.server.set_update_knobs({.stall_after = 0});
    // Has the length of a SHA-256 in hex, 64 digits, but is not the archive's, so the download
    // completes and is then refused.
    if (phase == SelfUpdatePhase::failed) update.sha256 = std::string(64, '0');
    rig.updater->run(update);
    // The updater works through the event loop, so the phase is waited for rather than read
    // straight after run().
    ASSERT_TRUE(test::spinUntil([&] { return rig.updater->phase() == phase; }));
    rig.settle();
}

TEST(UpdateBanner, Visibility) {
    using P = SelfUpdatePhase;
    // One combination of the three inputs and whether the banner shows. Dismissal hides an offer
    // or a failure, yet not a running update: update and dismissed with downloading gives shown,
    // the same with failed gives hidden.
    struct Row {
        bool update;
        bool dismissed;
        P phase;
        bool shown;
    };
    const Row rows[] = {
        {false, false, P::idle, false},      {true, false, P::idle, true},       {true, true, P::idle, false},
        {true, false, P::downloading, true}, {true, true, P::downloading, true}, {true, false, P::restarting, true},
        {true, true, P::restarting, true},   {true, false, P::failed, true},     {true, true, P::failed, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "update " << row.update << " dismissed " << row.dismissed << " phase "
                                        << static_cast<int>(row.phase));
        // A new rig for each row, since a phase or a dismissal left by one row would decide the
        // next.
        Rig rig;
        if (row.update) rig.publish();
        reach(rig, row.phase);
        // Dismissed only after the phase is reached, so the rows with an update under way show
        // that a dismissal cannot hide it.
        if (row.dismissed) rig.updates->dismiss();
        rig.settle();
        EXPECT_EQ(rig.banner->isVisible(), row.shown);
    }
    // A failed check with nothing known leaves it hidden too.
    Rig rig;
    // The manifest is not JSON, so the check reports false and there is no earlier update to fall
    // back on.
    rig.server.set_update_manifest_text("not json");
    EXPECT_FALSE(test::await(rig.updates->check()));
    rig.settle();
    EXPECT_FALSE(rig.banner->isVisible());
}

TEST(UpdateBanner, MessageAndButtonsByPhase) {
    using P = SelfUpdatePhase;
    // What the banner says and offers in one phase. `installed` matters to the idle rows: an app
    // that cannot replace itself offers "Download" where an installed one offers "Update now".
    struct Row {
        P phase;
        bool installed;
        std::string message;
        std::string action;  // empty: no buttons, the ring instead
    };
    const std::vector<Row> rows = {
        {P::idle, true, "QZ Ferrix 0.2.39 is available (you have 0.2.38). Faster checks.", "Update now"},
        {P::idle, false, "QZ Ferrix 0.2.39 is available (you have 0.2.38). Faster checks.", "Download"},
        {P::downloading, true, "Downloading QZ Ferrix 0.2.39… 0%", ""},
        {P::restarting, true, "Restarting QZ Ferrix…", ""},
        {P::failed, true,
         "Could not update automatically: the download does not match the published build. Download it and "
         "install it by hand.",
         "Download"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        Rig rig(row.installed);
        rig.publish("Faster checks.");
        reach(rig, row.phase);
        EXPECT_EQ(rig.banner->messageText().toStdString(), row.message);
        // The ring and the two buttons exclude each other, so an empty action text settles the
        // visibility of all three.
        EXPECT_EQ(rig.ring()->isVisible(), row.action.empty());
        EXPECT_EQ(rig.action()->isVisible(), !row.action.empty());
        EXPECT_EQ(rig.close()->isVisible(), !row.action.empty());
        // Without visible buttons there is nothing to click, so the rows under way end here.
        if (row.action.empty()) continue;
        EXPECT_EQ(rig.action()->text().toStdString(), row.action);
        EXPECT_TRUE(rig.action()->isEnabled());
        if (row.action == "Download") {
            QTest::mouseClick(rig.action(), Qt::LeftButton);
            // "Download" leaves the updater alone and hands the archive's URL to the opener, once
            // per click. The comparison with a one-element list would also catch a second opening.
            EXPECT_EQ(rig.opener.opened(), std::vector<std::string>{rig.updates->update()->url});
        }
        // Opening the download does not dismiss the offer: the banner is still there and only its
        // close button hides it.
        QTest::mouseClick(rig.close(), Qt::LeftButton);
        EXPECT_TRUE(rig.updates->dismissed());
        rig.settle();
        EXPECT_FALSE(rig.banner->isVisible());
    }
}

// The updater's failure is a kind: the banner words it in App's language, the message keeps
// the English fragment.
TEST(UpdateBanner, AFailureSpeaksTheAppsLanguage) {
    Rig rig;
    rig.publish();
    reach(rig, SelfUpdatePhase::failed);
    // Read before the language changes; it is the fragment that the Spanish text below must not
    // contain.
    EXPECT_EQ(rig.updater->message(), "the download does not match the published build");
    Translations translations;
    translations.use("es");
    // The banner was built in English, so the new wording only appears once its refresh has run.
    rig.settle();
    EXPECT_EQ(rig.banner->messageText().toStdString(),
              "No se pudo actualizar automáticamente: la descarga no coincide con la versión publicada. Descarga la "
              "versión e instálala manualmente.");
    EXPECT_EQ(rig.action()->text(), "Descargar");
    using Kind = SelfUpdateFailure::Kind;
    // A failure with its detail, the English it carries itself, and the Spanish the banner gives
    // it.
    struct Row {
        SelfUpdateFailure failure;
        const char* english;
        const char* spanish;
    };
    // The detail is set into the sentence as it is: "Permission denied" stays English inside the
    // Spanish text. A failure of kind other has no sentence of its own, so its detail is the whole
    // text in both languages.
    const Row rows[] = {
        {{Kind::notInstalled, ""},
         "this copy does not run from an installed app",
         "esta copia no se ejecuta desde una aplicación instalada"},
        {{Kind::httpStatus, "404"}, "download failed (HTTP 404)", "la descarga falló (HTTP 404)"},
        {{Kind::noPermission, "Permission denied"},
         "no permission to replace the app (Permission denied)",
         "sin permiso para reemplazar la aplicación (Permission denied)"},
        {{Kind::linkOutside, "QZ-Ferrix/lib/x"},
         "the download could not be unpacked (the link \"QZ-Ferrix/lib/x\" leads outside the app)",
         "no se pudo desempaquetar la descarga (el enlace \"QZ-Ferrix/lib/x\" lleva fuera de la aplicación)"},
        {{Kind::other, "disk on fire"}, "disk on fire", "disk on fire"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.english);
        EXPECT_EQ(row.failure.text(), row.english);
        translations.use("es");
        EXPECT_EQ(failureText(row.failure).toStdString(), row.spanish);
        // In English the banner's wording and the failure's own text must agree, so the two sets
        // of sentences cannot drift apart.
        translations.use("en");
        EXPECT_EQ(failureText(row.failure).toStdString(), row.english);
    }
}

TEST(UpdateBanner, TheMessageFollowsTheLanguageAndTheNotes) {
    Rig rig;
    rig.publish();
    EXPECT_EQ(rig.banner->messageText(), "QZ Ferrix 0.2.39 is available (you have 0.2.38).");
    EXPECT_EQ(rig.close()->accessibleName(), "Close");
    Translations translations;
    translations.use("es");
    // No new check runs here: the change of language alone has to refresh the sentence, the button
    // and the accessible name.
    rig.settle();
    EXPECT_EQ(rig.banner->messageText(), "QZ Ferrix 0.2.39 está disponible (tienes la versión 0.2.38).");
    EXPECT_EQ(rig.action()->text(), "Actualizar ahora");
    EXPECT_EQ(rig.close()->accessibleName(), "Cerrar") << "what a screen reader reads of the ✕";
    translations.use("en");
    // A long note is cut to two lines with an ellipsis; the whole text stays the message.
    const std::string notes(400, 'n');
    rig.publish(notes);
    // messageText() is compared with the whole note, while the label below holds the shortened
    // form. One line break at most means two lines at most.
    EXPECT_TRUE(rig.banner->messageText().endsWith(QString::fromStdString(" " + notes)));
    EXPECT_LE(rig.message()->text().count('\n'), 1);
    EXPECT_TRUE(rig.message()->text().endsWith(QStringLiteral("…")));
}

TEST(UpdateBanner, ANewerManifestAfterAFailureOffersItAfresh) {
    // The failure is that version's: checking again finds the same one and keeps it; a newer
    // one is offered with "Update now", not with the old failure.
    Rig rig;
    rig.publish();
    reach(rig, SelfUpdatePhase::failed);
    // The manifest has not changed, so this finds 0.2.39 again, the version that failed.
    ASSERT_TRUE(test::await(rig.updates->check(true)));
    rig.settle();
    EXPECT_EQ(rig.updater->phase(), SelfUpdatePhase::failed) << "the same version: the failure stays";
    EXPECT_EQ(rig.action()->text(), "Download");
    // The same archive is published under a new name and version. Its digest therefore still
    // holds, and nothing here downloads it.
    const std::string url = rig.server.add_update_archive(
        "QZ-Ferrix-0.2.40.tar.gz", (fs::path(rig.dir.path().toStdString()) / "release.tar.gz").string());
    rig.server.set_update_manifest(
        base::Json{{"version", "0.2.40"}, {"url", url}, {"notes", ""}, {"sha256", rig.digest}});
    ASSERT_TRUE(test::await(rig.updates->check(true)));
    rig.settle();
    // The updater itself goes back to idle, which is what turns the button from "Download" into
    // "Update now".
    EXPECT_EQ(rig.updater->phase(), SelfUpdatePhase::idle);
    EXPECT_EQ(rig.banner->messageText(), "QZ Ferrix 0.2.40 is available (you have 0.2.38).");
    EXPECT_EQ(rig.action()->text(), "Update now");
}

TEST(UpdateBanner, NotesGivenPerLanguageShowTheOneOfTheAppsLanguage) {
    Rig rig;
    const std::string url = rig.server.add_update_archive(
        "QZ-Ferrix-0.2.39.tar.gz", (fs::path(rig.dir.path().toStdString()) / "release.tar.gz").string());
    // Here the notes are an object keyed by language code, where publish() sends a plain string;
    // the banner has to take both.
    rig.server.set_update_manifest(
        base::Json{{"version", "0.2.39"},
                   {"url", url},
                   {"notes", {{"en", "Faster checks."}, {"es", "Verificaciones más rápidas."}}},
                   {"sha256", rig.digest}});
    ASSERT_TRUE(test::await(rig.updates->check()));
    rig.settle();
    EXPECT_EQ(rig.banner->messageText(), "QZ Ferrix 0.2.39 is available (you have 0.2.38). Faster checks.");
    Translations translations;
    translations.use("es");
    // Notes depend on the locale service as well as on the translated texts, so both are switched
    // before the Spanish note is expected.
    rig.locale->choose("es");
    rig.settle();
    EXPECT_EQ(rig.banner->messageText(),
              QString::fromUtf8("QZ Ferrix 0.2.39 está disponible (tienes la versión 0.2.38). Verificaciones más "
                                "rápidas."));
    translations.use("en");
}

TEST(UpdateBanner, WaitsWhileWorkRuns) {
    Rig rig;
    rig.publish();
    // The run's state is put into the controller directly, so work counts as running without any
    // process being started.
    LocalRunState run(ShootDaySpec{"DAY01", "/o/DAY01", {}});
    run.running = true;
    rig.controller.localRuns().installLocalRun(run);
    rig.settle();
    EXPECT_EQ(rig.action()->text(), "Update when the job finishes");
    EXPECT_FALSE(rig.action()->isEnabled());
    // The button is disabled, so the click must not reach the updater: the phase stays idle
    // instead of moving to downloading.
    QTest::mouseClick(rig.action(), Qt::LeftButton);
    EXPECT_EQ(rig.updater->phase(), SelfUpdatePhase::idle);
    run.running = false;
    // Installing the finished state is enough to lift the wait; the offer returns without another
    // check for updates.
    rig.controller.localRuns().installLocalRun(run);
    rig.settle();
    EXPECT_EQ(rig.action()->text(), "Update now");
    EXPECT_TRUE(rig.action()->isEnabled());
}

TEST(UpdateBanner, AWatchStartedDuringTheDownloadDropsTheStagedApp) {
    // Declared before the rig, so the core outlives the controller that talks to it.
    test::FakeCore core;
    Rig rig;
    rig.publish();
    // Stalls the download once it has begun, which leaves time to start a watch between the click
    // and the end of the download.
    rig.server.set_update_knobs({.stall_after = 10});
    QTest::mouseClick(rig.action(), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return rig.updater->phase() == SelfUpdatePhase::downloading; }));
    rig.settle();
    EXPECT_TRUE(rig.ring()->isVisible());
    test::await(
        rig.controller.uploads().startWatch({"DAY01", "/o/DAY01", {}}, "https://s", "t0", "p1", 8, std::nullopt, ""));
    // Without a watch really running the updater would have no reason to drop the staged app, and
    // the checks below would test nothing.
    ASSERT_TRUE(rig.controller.uploads().anyRunning());
    rig.server.set_update_knobs({});
    // Also stops at failed, so a download that goes wrong shows its message in the next check
    // instead of running into the time limit.
    ASSERT_TRUE(test::spinUntil([&] {
        return rig.updater->phase() == SelfUpdatePhase::idle || rig.updater->phase() == SelfUpdatePhase::failed;
    }));
    EXPECT_EQ(rig.updater->phase(), SelfUpdatePhase::idle) << rig.updater->message().value_or("");
    // The work started meanwhile wins: the staged folder is removed and exit is not called, so the
    // installed version stays in place.
    EXPECT_FALSE(fs::exists(rig.staged()));
    EXPECT_TRUE(rig.exits.empty());
    rig.settle();
    EXPECT_EQ(rig.banner->messageText(), "QZ Ferrix 0.2.39 is available (you have 0.2.38).");
    // The offer is back, but the watch is still running, so the button waits as it does for a
    // local run.
    EXPECT_EQ(rig.action()->text(), "Update when the job finishes");
}

TEST(UpdateBanner, UpdateNowEndsTheCoreAndRestarts) {
    test::FakeCore core;
    // A process the test can end stands for the running app. Its id is given to the updater below,
    // since the test's own process cannot end for the swap.
    QProcess sleeper;
    sleeper.start("sleep", {"600"});
    ASSERT_TRUE(sleeper.waitForStarted());
    Rig rig;
    const fs::path relaunched = fs::path(rig.dir.path().toStdString()) / "relaunched";
    // The relaunch command only leaves a file behind, which is how the test sees that the new app
    // would have been started.
    writeFile(fs::path(rig.dir.path().toStdString()) / "relaunch.sh",
              "#!/bin/sh\necho started > '" + relaunched.string() + "'\n", true);
    // The banner points at the old updater, so it must be gone before that one is replaced.
    rig.banner.reset();
    rig.updater = std::make_unique<SelfUpdater>(SelfUpdater::Options{
        .executable = (fs::path(rig.dir.path().toStdString()) / "apps" / "QZ-Ferrix" / "bin" / "qz-ferrix").string(),
        .processId = sleeper.processId(),
        .swap = {.relaunch = (fs::path(rig.dir.path().toStdString()) / "relaunch.sh").string()},
        .exit = [&rig](int code) { rig.exits.push_back(code); }});
    rig.banner = std::make_unique<UpdateBanner>(*rig.services, rig.updater.get(), &rig.host);
    rig.banner->resize(900, 60);
    rig.publish();
    // A core runs without work; the restart ends it first.
    test::await(
        rig.controller.uploads().startWatch({"DAY01", "/o/DAY01", {}}, "https://s", "t0", "p1", 8, std::nullopt, ""));
    test::await(rig.controller.uploads().stopWatch("DAY01"));
    // The button is enabled only when no work runs, so the stopped watch is confirmed before the
    // click.
    ASSERT_FALSE(rig.controller.uploads().anyRunning());
    QTest::mouseClick(rig.action(), Qt::LeftButton);
    // The exit code is recorded, so this process goes on; a swap that follows the app's exit still
    // has the sleeper to wait for.
    ASSERT_TRUE(test::spinUntil([&] { return !rig.exits.empty(); }));
    EXPECT_EQ(rig.exits, std::vector<int>{0});
    // Searches the lines the core has received for the quit command. It may be recorded a little
    // after the exit, hence the waiting.
    EXPECT_TRUE(test::spinUntil([&] {
        for (const auto& line : core.recorded())
            if (line.find("\"quit\"") != std::string::npos) return true;
        return false;
    }));
    sleeper.kill();
    sleeper.waitForFinished();
    // The relaunch comes last, so once its file exists the app folder has been swapped and the
    // version marker can be read.
    ASSERT_TRUE(test::spinUntil([&] { return fs::exists(relaunched); }));
    std::ifstream marker(fs::path(rig.dir.path().toStdString()) / "apps" / "QZ-Ferrix" / "qz-ferrix.version");
    std::string version;
    std::getline(marker, version);
    // The marker read from the installed folder is the one out of the archive: 0.2.38 has given
    // way to 0.2.39.
    EXPECT_EQ(version, "0.2.39");
}

TEST(UpdateBanner, TheManualCheckNotices) {
    Rig rig;
    QWidget area;
    SnackHost snack(&area);
    // The services get the address of this local snack, where the checks below read the notices.
    rig.services->snack = &snack;
    // The manifest names the version already running, so there is nothing newer and the check
    // answers with a notice.
    rig.server.set_update_manifest(base::Json{{"version", "0.2.38"}, {"url", rig.server.url() + "/x"}});
    test::await(checkForUpdates(*rig.services));
    EXPECT_EQ(snack.text(), "QZ Ferrix 0.2.38 is the latest version.");
    // Replaces the manifest's answer with a 404, so the check fails and the notice carries the
    // HTTP status.
    rig.server.script("GET", "/ferrix/version.json", standin::varnex::Reply::detail(404, "Not Found"));
    test::await(checkForUpdates(*rig.services));
    EXPECT_EQ(snack.text(), "Could not check for updates: Exception: HTTP 404");

    // A manual check clears a dismissal, so the update found shows at once and no notice comes.
    rig.publish();
    rig.updates->dismiss();
    rig.settle();
    EXPECT_FALSE(rig.banner->isVisible());
    // Empties the notice left by the failed check, so the empty text at the end proves that the
    // last check added none.
    snack.clear();
    test::await(checkForUpdates(*rig.services));
    rig.settle();
    EXPECT_TRUE(rig.banner->isVisible());
    EXPECT_TRUE(snack.text().isEmpty());
}

}  // namespace
}  // namespace qz::app::update_banner_test
