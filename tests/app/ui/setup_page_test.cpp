// The setup page on the offscreen platform inside the whole frame: its session on the Varnex
// stand-in (projects, recipes with units, days), its controller on the fake core (scans,
// pre-checks, decisions, local-run probes, starts) and a temporary volumes root for the taxi
// disks. Projects, day texts and suggestions, start labels and resume notes, disks found,
// joined and ejected, the check chain with late results, the slate rules and picks, the
// folder questions and the closed-day dialog, and what a local start sends. The setup's pure
// rules are tested in tests/app/state/day_setup_test.cpp.

#include "qz_uploader_app/ui/setup_page.hpp"
#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/plugins/ini_preferences.hpp"
#include "qz_uploader_app/ui/dashboard_page.hpp"
#include "qz_uploader_app/ui/root.hpp"
#include "qz_uploader_app/ui/translations.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "qz_uploader_app/ui/window.hpp"
#include "standins/varnex/server.hpp"
#include "tests/app/fake_core.hpp"
#include "tests/app/page_rig.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

namespace qz::app::setup_page_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// --- The page ------------------------------------------------------------------------------------

CommandLimits quickLimits() {
    // One chained assignment per line gives these commands the same three seconds. That must stay
    // well above the delays the tests script themselves, such as the 300 ms sleep of the first
    // scan in LateScansAreDroppedAndAFailedRescanKeepsThePanel, or a slow reply would count as a
    // failed one.
    CommandLimits limits;
    limits.start = limits.status = limits.setToken = limits.setLang = 3000ms;
    limits.scan = limits.precheck = limits.sceneCheck = limits.namesPreview = limits.reviewPre = 3000ms;
    limits.localRun = limits.localProbe = 3000ms;
    limits.stop = 500ms;
    return limits;
}

// The modules_enabled entry is what makes a project eligible for the page. A test that wants an
// ineligible one writes the object by hand without it, as ProjectsLoadAndTheOnlyOneIsChosen does
// for p3.
Json nimbara(const std::string& id, const std::string& name) {
    return {{"id", id}, {"name", name}, {"modules_enabled", {"nimbara"}}};
}

// Camera cards and sound share one list, told apart by the "sound" flag of the entry. With cards
// false and sound true the list still holds one entry, SOUND_01, so code that only asks whether
// the list is empty would miss the no-cards case. The root matters where a dialog quotes it.
Json scanReply(bool cards, bool sound, const std::string& root = "/x") {
    Json list = Json::array();
    if (cards) list.push_back({{"name", "A001"}, {"bytes", 1000}});
    if (sound) list.push_back({{"name", "SOUND_01"}, {"bytes", 10}, {"sound", true}});
    return {{"root", root}, {"cards", list}, {"has_sound", sound}};
}

//! The rig's folders, made before it: the volumes root and the unwritable store are set up
//! in them before the state objects exist.
struct RigFolders {
    // As a base class these folders are also destroyed after the rest of the rig, so the
    // directories are still on disk while the page and its state objects shut down.
    QTemporaryDir dir;
    QTemporaryDir volumes;
};

// RigFolders must stay first in the base list: bases are constructed from left to right, and the
// prepare callback uses the folders while PageRig is still being constructed. Swapping the two
// would hand it folders that do not exist yet.
struct Rig : RigFolders, test::PageRig {
    // The defaults describe an operator with one saved project, no units, no days and upload mode,
    // so a test sets only what it is about. In script, "on" maps a command name to a list of
    // replies, which lets successive calls be answered differently.
    struct Options {
        Json script = Json::object();
        std::vector<Json> projects = {nimbara("p1", "Alpha")};
        std::vector<std::string> units = {};
        Json days = Json::array();
        bool localMode = false;
        std::optional<std::string> savedProject = "p1";
        std::vector<std::string> noRecipe = {};
        //! The state objects on an INI file nobody can write (its folder is a regular file).
        bool unwritable = false;
    };
    // PageRig calls prepare and made during its own construction. Both lambdas copy the options,
    // and prepare reaches the folders through a base pointer, because at that moment the Rig part
    // of the object has not been constructed.
    explicit Rig(Options o)
        : PageRig(
              {.core = o.script,
               .limits = quickLimits(),
               .server = true,
               .prepare = [folders = static_cast<RigFolders*>(this), o](PageRig& rig) { prepare(*folders, rig, o); },
               .made =
                   [o](PageRig& rig) {
                       // Saving the mode would itself be a write to the store, which cannot
                       // succeed with the unwritable file. For that reason localMode has no effect
                       // when it is combined with unwritable.
                       if (!o.unwritable) rig.settings->saveLocalMode(o.localMode);
                   },
               .signIn = true,
               .frame = {1200, 1000}}),
          unwritable(dynamic_cast<IniPreferences*>(ownStore.get())) {
        settle();
    }
    //! With Options::unwritable, the store the state objects use.
    IniPreferences* unwritable;
    Rig() : Rig(Options{}) {}
    // Environment variables belong to the process, not to the rig, so a leftover volumes root or
    // server address would steer the next test. Unsetting QZ_VARNEX_URL when it was not set here
    // does no harm.
    ~Rig() {
        qunsetenv("QZ_VOLUMES_ROOT");
        qunsetenv("QZ_VARNEX_URL");
    }
    // Static, with everything passed in, since it runs before any Rig member exists. Whatever the
    // page reads when it starts (environment, server content, saved project) has to be put in
    // place here rather than after construction.
    static void prepare(RigFolders& f, PageRig& rig, const Options& o) {
        qputenv("QZ_VOLUMES_ROOT", f.volumes.path().toUtf8());
        rig.server.set_projects(o.projects);
        // Projects named in noRecipe get no recipe on the server, while all the others share the
        // same unit list. That is how a test makes a project that is listed but cannot be chosen.
        for (const Json& p : o.projects)
            if (std::find(o.noRecipe.begin(), o.noRecipe.end(), p["id"]) == o.noRecipe.end())
                rig.server.set_recipe(p["id"], {{"exists", true}, {"units", o.units}});
        // Only p1 receives the days of the options. A test that needs days for another project
        // sets them on the server itself, before it chooses that project.
        rig.server.set_days("p1", o.days);
        if (o.savedProject) rig.prefs.setString("qz_project_id", *o.savedProject);
        if (o.unwritable) {
            // An empty regular file named "config" sits where the INI path needs a directory, so
            // creating config/preferences.ini fails. Unlike removed write permissions, this also
            // stops a test run with root rights.
            QFile blocker(f.dir.filePath("config"));
            if (!blocker.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot make the blocking file");
            rig.ownStore = std::make_unique<IniPreferences>(f.dir.filePath("config/preferences.ini").toStdString());
            // The rig keeps ownership through ownStore, and store is only a plain pointer to it.
            // Replacing ownStore later without updating store would leave that pointer dangling.
            rig.store = rig.ownStore.get();
            // Nothing stored: the server comes from the environment.
            qputenv("QZ_VARNEX_URL", QByteArray::fromStdString(rig.server.url()));
        }
    }
    // A fixed spin of the event loop, for effects with no single condition to wait for and for
    // checks that something did not happen. Where a condition exists, spinUntil is the better
    // choice, since it does not depend on the speed of the machine.
    void settle() { test::spinFor(80ms); }
    // Looked up again on each call because the frame makes a new setup page after a visit to the
    // dashboard or the sign-in page. A page pointer, or a reference to its state, kept across such
    // a change would dangle.
    SetupPage* page() const { return test::find<SetupPage>(frame.get(), "page.setup"); }
    template <class T = QWidget>
    T* at(const char* name) const {
        // The search starts at the setup page, so widgets of dialogs, of the sign-in page or of
        // the slates page are not reached this way; tests look those up from the frame or from
        // dialog().
        return test::find<T>(page(), name);
    }
    QString text(const char* name) const { return at<QLabel>(name)->text(); }
    BusyButton* startButton() const { return at<BusyButton>("setup.start"); }
    // ASSERT_TRUE in a helper returns from the helper only: on a timeout the failure is recorded,
    // yet the calling test goes on. An optional project list tells "not loaded yet" apart from
    // "loaded and empty". The short spin afterwards lets the widgets catch up with the state.
    void waitLoaded() const {
        ASSERT_TRUE(test::spinUntil([&] { return page()->state().projectList && !page()->state().loadingDays; }));
        test::spinFor(60ms);
    }
    // The text arrives key by key, so the page also handles each text on the way: typing "DAY 03"
    // passes through "D" and "DAY 0", both invalid. Checks are made after the last key has
    // settled.
    void type(const char* dayText) {
        auto* field = at<QLineEdit>("setup.day");
        field->clear();
        QTest::keyClicks(field, dayText);
        settle();
    }
    // These folders lie outside the volumes root, so a look at the disks does not find them. They
    // stand for folders the operator chooses by hand, in contrast to those made by disk().
    std::string folder(const std::string& name) {
        const std::string path = dir.filePath(QString::fromStdString(name)).toStdString();
        fs::create_directories(path);
        return path;
    }
    //! A taxi disk's day folder under the volumes root.
    std::string disk(const std::string& volume, const std::string& dayFolder) {
        // For example, disk("YTF_TAXI_A", "20240105_DAY03-u2") makes YTF_TAXI_A/20240105_DAY03-u2
        // under the root: the first level plays the mounted volume and the second the day folder
        // on it.
        const auto path = fs::path(volumes.path().toStdString()) / volume / dayFolder;
        fs::create_directories(path);
        return path.string();
    }
    // Removes the whole volume, not just its day folder, as pulling the disk would. The page
    // learns of it at its next look at the disks, so a test calls detect() before it checks the
    // result.
    void eject(const std::string& volume) { fs::remove_all(fs::path(volumes.path().toStdString()) / volume); }
    // The path must be queued first, because the chooser answers the page's folder question from
    // its queue. Awaiting pickFolder() also covers the scan of the new folder, which is why tests
    // may read dayScan right after this call.
    void pick(const std::string& path) {
        chooser.queue(path);
        test::await(page()->pickFolder());
        settle();
    }
    //! A look at the disks as they are now: the page's own pass (at its start, or the poll's)
    //! is waited for first, as detectDisk() returns at once while one runs.
    void detect() {
        ASSERT_TRUE(test::spinUntil([&] { return !page()->setup().detecting(); }));
        test::await(page()->detectDisk());
        settle();
    }
    // The closing quote is part of the pattern, so a command whose name merely begins the same way
    // is not counted. The match relies on the lines being compact JSON with no space after the
    // colon. Each comparison adds 0 or 1.
    int commands(const std::string& name) const {
        int n = 0;
        for (const auto& line : fake->recorded()) n += line.find("\"cmd\":\"" + name + "\"") != std::string::npos;
        return n;
    }
    // Gives an empty string when the command was not sent. A check that some text is absent would
    // then pass for the wrong reason, so pair it with one for text that must be present, as
    // LocalStartSendsTheChoicesAndTheRunPageShows does.
    std::string last(const std::string& name) const {
        std::string found;
        for (const auto& line : fake->recorded())
            if (line.find("\"cmd\":\"" + name + "\"") != std::string::npos) found = line;
        return found;
    }
    // Null while no dialog is open, so a test waits for it to be set before it searches inside.
    Dialog* dialog() const { return frame->dialogs()->current(); }
};

// Two rows are less obvious than the rest: the server's "error" is shown as "failed", and
// "archived", for which there is no translation, comes back unchanged in both languages instead of
// as an empty text.
TEST(SetupTexts, EveryDayStatusIsAWordOfEachLanguage) {
    test::uiApp();
    const std::vector<std::tuple<std::string, const char*, const char*>> rows = {
        {"open", "open", "abierta"},
        {"queued", "queued", "en cola"},
        {"blocked", "blocked", "bloqueada"},
        {"closed", "closed", "cerrada"},
        {"processing", "processing", "en proceso"},
        {"done", "done", "procesada"},
        {"delivered", "delivered", "entregada"},
        {"error", "failed", "con error"},
        {"archived", "archived", "archived"},
    };
    // dayStatusWord() is static and is given no language, so the choice made through this object
    // reaches it as shared state. English is put back at the end so that the tests that follow do
    // not inherit Spanish.
    Translations translations;
    for (const auto& [status, en, es] : rows) {
        SCOPED_TRACE(status);
        translations.use("en");
        EXPECT_EQ(SetupPage::dayStatusWord(status), QString::fromUtf8(en));
        translations.use("es");
        EXPECT_EQ(SetupPage::dayStatusWord(status), QString::fromUtf8(es));
    }
    translations.use("en");
}

TEST(SetupPage, ProjectsLoadAndTheOnlyOneIsChosen) {
    Rig::Options o;
    o.projects = {nimbara("p2", "beta"), {{"id", "p3"}, {"name", "No Nimbara"}}, nimbara("p1", "Alpha")};
    o.savedProject = "gone";
    // The suggestion is the highest day number plus one, not the number of entries plus one. The
    // two units of DAY02 make three entries, which would give DAY 04 by counting, while the
    // highest number, 2, gives the expected DAY 03.
    o.days = {{{"day", "DAY01"}}, {{"day", "DAY02-U2"}}, {{"day", "DAY02-U1"}}};
    o.noRecipe = {"p2"};
    Rig rig(o);
    rig.waitLoaded();
    // p2 has no recipe, p3 no Nimbara, the saved one is gone: Alpha alone is chosen.
    EXPECT_EQ(rig.page()->state().projectId, "p1");
    auto* combo = rig.at<QComboBox>("setup.project");
    EXPECT_EQ(combo->currentText(), "Alpha");
    EXPECT_EQ(rig.at<QLineEdit>("setup.day")->text(), "DAY 03");
    EXPECT_EQ(rig.text("setup.day.label"), "DAY 03");
    EXPECT_EQ(rig.text("setup.day.note"), "New day for this project.");
    EXPECT_EQ(rig.text("setup.title"), "Shoot day");
    EXPECT_EQ(rig.startButton()->label(), "Start watching");
    EXPECT_FALSE(rig.startButton()->isEnabled()) << "no folder yet";
    EXPECT_FALSE(rig.at("setup.backToBoard")->isVisible());
    // The language changes while the page is open, so the labels, the button and the day note must
    // all be rewritten in place, without loading the projects again.
    rig.locale->choose("es");
    rig.settle();
    EXPECT_EQ(rig.text("setup.title"), "Jornada");
    EXPECT_EQ(rig.startButton()->label(), "Iniciar monitoreo");
    EXPECT_EQ(rig.text("setup.day.note"), "Jornada nueva para este proyecto.");
}

TEST(SetupPage, AFailedProjectLoadKeepsStartOffUntilARetry) {
    Rig::Options o;
    Rig rig(o);
    rig.waitLoaded();
    // The scripted reply takes precedence over the projects set in prepare() until clear_scripts()
    // removes it. The "detail" text of the body is what the page quotes after its own wording.
    rig.server.script("GET", "/projects", {.status = 500, .body = R"({"detail": "db down"})", .delay = {}});
    test::await(rig.page()->loadProjects());
    rig.settle();
    EXPECT_EQ(rig.text("setup.projects.error"), "Could not load your projects: db down");
    EXPECT_FALSE(rig.at("setup.project")->isVisible());
    EXPECT_EQ(rig.page()->state().projectId, "p1") << "the saved project stays";
    // Folder and day are both made valid before the button is checked, which leaves the unlisted
    // project as the one reason for start being off. Once the retry succeeds, the same folder and
    // day are enough to turn it on.
    rig.pick(rig.folder("DAY03"));
    rig.type("DAY 03");
    EXPECT_FALSE(rig.startButton()->isEnabled()) << "the project is not among the listed ones";
    rig.server.clear_scripts();
    rig.at<QPushButton>("setup.projects.retry")->click();
    ASSERT_TRUE(test::spinUntil([&] { return !rig.page()->state().projectsError; }));
    rig.settle();
    EXPECT_TRUE(rig.startButton()->isEnabled());
}

TEST(SetupPage, AnEndedSessionBringsTheSignInPageNotTheServersCode) {
    // The server dropped the session (restarted): the project list's retry is refused with 401.
    // No "session_expired" on the page: the session ends and the sign-in page asks again, in
    // the operator's language, with the account filled in. Signed in again with "Stay signed
    // in", the next refusal (the day list of a project) is met by a silent sign-in, and the
    // setup page comes back with its projects.
    Rig rig;
    rig.waitLoaded();
    rig.locale->choose("es");
    // A plain failure comes first because the retry button, which the test presses next, belongs
    // to the error state. Only then is the token changed, so that the retry is the request that
    // meets the ended session.
    rig.server.script("GET", "/projects", {.status = 500, .body = R"({"detail": "db down"})", .delay = {}});
    test::await(rig.page()->loadProjects());
    rig.settle();
    ASSERT_TRUE(rig.page()->state().projectsError);
    rig.server.set_token("dropped");
    rig.at<QPushButton>("setup.projects.retry")->click();
    ASSERT_TRUE(test::spinUntil([&] { return rig.frame->root()->kind() == PageKind::signIn; }));
    rig.settle();
    auto* signIn = test::find<QWidget>(rig.frame.get(), "page.signin");
    EXPECT_EQ(test::find<QLabel>(signIn, "signin.error")->text(),
              "La sesión de Varnex terminó. Inicia sesión de nuevo.");
    EXPECT_EQ(test::find<QLineEdit>(signIn, "signin.email")->text(), "dit@example.com");
    // Every label in the frame is searched, not just the one for the error, as the raw code could
    // surface anywhere. Hidden labels are passed over, since the operator does not see them.
    for (const QLabel* label : rig.frame->findChildren<QLabel*>())
        EXPECT_FALSE(label->isVisible() && label->text().contains(QStringLiteral("session_expired")))
            << label->objectName().toStdString();

    const auto logins = [&] { return rig.server.requests_to("POST", "/auth/login").size(); };
    test::await(rig.session->signIn("dit@example.com", "pw", true));
    ASSERT_TRUE(test::spinUntil([&] { return rig.frame->root()->kind() == PageKind::setup; }));
    rig.waitLoaded();
    // Counted after the explicit sign-in, so the difference of one below can only come from the
    // silent sign-in that follows the refused day list.
    const std::size_t before = logins();
    rig.server.set_token("dropped again");
    rig.page()->chooseProject("p1");
    ASSERT_TRUE(test::spinUntil([&] { return logins() == before + 1; }));
    // The server counts the login as soon as the request arrives, before the session has dealt
    // with the answer. Waiting for the status and the page together avoids checking a page that is
    // about to be replaced.
    ASSERT_TRUE(test::spinUntil([&] {
        return rig.session->status() == SessionStatus::signedIn && rig.frame->root()->kind() == PageKind::setup;
    }));
    rig.waitLoaded();
    EXPECT_EQ(rig.page()->state().projectList->size(), 1u);
    EXPECT_FALSE(rig.page()->state().projectsError);
}

TEST(SetupPage, ALateDayListOfAnotherProjectIsDropped) {
    Rig::Options o;
    o.projects = {nimbara("p1", "Alpha"), nimbara("p2", "Beta")};
    o.savedProject = std::nullopt;
    o.days = {{{"day", "DAY07"}}};
    Rig rig(o);
    rig.waitLoaded();
    EXPECT_FALSE(rig.page()->state().projectId) << "two projects: none chosen for the operator";
    rig.server.set_days("p2", {{{"day", "DAY02"}}});
    // With a delay of 400 ms for p1 and the switch to p2 after 50 ms, the answers arrive in the
    // reverse order of the requests, which is the case under test.
    rig.server.script("GET", "/projects/p1/nimbara/days",
                      {.status = 200, .body = R"([{"day": "DAY07"}])", .delay = std::chrono::milliseconds(400)});
    rig.page()->chooseProject("p1");
    test::spinFor(50ms);
    rig.page()->chooseProject("p2");
    ASSERT_TRUE(test::spinUntil([&] {
        return rig.server.requests_to("GET", "/projects/p1/nimbara/days").size() == 1 &&
               !rig.page()->state().loadingDays;
    }));
    // Longer than the 400 ms delay, so the late answer for p1 has certainly been sent by the time
    // of the checks. Without this wait the test could pass simply because the answer was still on
    // its way.
    test::spinFor(600ms);
    ASSERT_EQ(rig.page()->state().dayList.size(), 1u);
    EXPECT_EQ(rig.page()->state().dayList[0].day, "DAY02");
    // The suggestion follows p2's DAY02. Had p1's late list been taken, its DAY07 would have given
    // DAY 08.
    EXPECT_EQ(rig.page()->state().dayText, "DAY 03");
}

TEST(SetupPage, DayTextsWithAUnit) {
    Rig::Options o;
    o.units = {"U1", "U2"};
    o.days = {
        {{"day", "DAY03-U2"}, {"label", "DAY 03 - U2"}, {"status", "queued"}, {"cards_ok", 4}, {"cards_total", 5}}};
    Rig rig(o);
    rig.waitLoaded();
    EXPECT_EQ(rig.page()->state().unit, "U1") << "the first unit";
    rig.at<QPushButton>("setup.unit.U2")->click();
    rig.settle();
    struct Row {
        const char* typed;
        const char* label;  // empty: the error shows
    };
    // Case, outer spaces, leading zeros and the word DAY itself make no difference: "day 3", " 03
    // " and "DAY003" all mean day 3. Zero, a four-digit number and trailing letters are refused.
    // The unit comes from the chosen chip, not from the typed text.
    const Row rows[] = {{"day 3", "DAY 03 - U2"},  {" 03 ", "DAY 03 - U2"},
                        {"DAY003", "DAY 03 - U2"}, {"DAY 0", ""},
                        {"DAY 1000", ""},          {"3a", ""}};
    rig.pick(rig.folder("F"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        rig.type(row.typed);
        const bool valid = *row.label != 0;
        EXPECT_EQ(rig.at("setup.day.error")->isVisible(), !valid);
        EXPECT_EQ(rig.startButton()->isEnabled(), valid);
        if (valid) EXPECT_EQ(rig.text("setup.day.label"), row.label);
    }
    // Day number and unit together identify a day. With U2 chosen, "3" meets the server's
    // DAY03-U2, with its status and card counts; switching to U1 turns the same number into a new
    // day.
    rig.type("3");
    EXPECT_EQ(rig.at<StatusChip>("setup.day.chip")->label(), "queued");
    EXPECT_EQ(rig.at<StatusChip>("setup.day.chip")->colour(), colours::amber);
    EXPECT_EQ(rig.text("setup.day.note"), "4/5 cards already reported to Varnex.");
    rig.at<QPushButton>("setup.unit.U1")->click();
    rig.settle();
    EXPECT_EQ(rig.text("setup.day.note"),
              "New day for this unit. Each unit is its own day in Varnex: its own close, its own dailies.");
}

// Wraps a list of earlier runs in the form the fake core expects for a scripted answer. An empty
// array is a valid probe that found no runs, which is different from a failed probe.
Json probeReply(const Json& runs) {
    return Json{{"reply", {{"runs", runs}}}};
}

TEST(SetupPage, StartLabelsAndResumeNotesOverEarlierRuns) {
    Rig::Options o;
    o.localMode = true;
    o.script = {
        {"on",
         {{"local_probe",
           Json::array({probeReply(
               {{{"day", "DAY01"}, {"unfinished", true}, {"renders", 2}, {"registered", true}},
                {{"day", "DAY02"}, {"unfinished", false}, {"renders", 1}, {"delivered", true}},
                {{"day", "DAY03"}, {"unfinished", true}, {"renders", 0}, {"delivered", true}, {"registered", true}},
                {{"day", "DAY04"}, {"unfinished", true}}})})},
          {"scan", Json::array({Json{{"reply", scanReply(true, true)}}})}}}};
    Rig rig(o);
    rig.waitLoaded();
    // Looking at the disks also asks the core for the earlier runs, so this call is what fills
    // localRuns before the rows below are tried.
    rig.detect();
    ASSERT_EQ(rig.page()->state().localRuns.size(), 4u);
    rig.pick(rig.folder("F"));
    struct Row {
        const char* day;
        bool note;
        const char* headline;
        const char* flip;
        bool emailSwitch;
        const char* start;
    };
    // An unfinished run with something to keep is resumed, and a finished one is updated. DAY 04
    // is unfinished but has neither renders nor registered cards, so it is offered as new, just
    // like the unknown DAY 05. In these rows the e-mail switch shows exactly for the delivered
    // runs, and a count of zero renders is left out of the headline.
    const Row rows[] = {
        {"DAY 01", true, "DAY 01 was interrupted on this computer (cards already verified, 2 renders already done).",
         "Start over instead", false, "Resume on this computer"},
        {"DAY 02", true, "DAY 02 was already processed on this computer (1 render already done).", "Start over instead",
         true, "Update on this computer"},
        {"DAY 03", true, "DAY 03 was interrupted on this computer (cards already verified).", "Start over instead",
         true, "Resume on this computer"},
        {"DAY 04", false, "", "", false, "Process on this computer"},
        {"DAY 05", false, "", "", false, "Process on this computer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.day);
        rig.type(row.day);
        EXPECT_EQ(rig.at("setup.resume")->isVisible(), row.note);
        EXPECT_EQ(rig.startButton()->label(), row.start);
        if (!row.note) continue;
        EXPECT_EQ(rig.text("setup.resume.headline"), row.headline);
        EXPECT_EQ(rig.at<QPushButton>("setup.resume.flip")->text(), row.flip);
        EXPECT_EQ(rig.at("setup.resume.notify")->isVisible(), row.emailSwitch);
    }
    // A finished run started over: no switch, the start-over text, "Update instead".
    rig.type("DAY 02");
    // Flipping changes the choice, not the stored run: the note stays so that the operator can
    // flip back, while the e-mail switch goes and the start button reads as for a new day.
    rig.at<QPushButton>("setup.resume.flip")->click();
    rig.settle();
    EXPECT_EQ(rig.at<QPushButton>("setup.resume.flip")->text(), "Update instead");
    EXPECT_FALSE(rig.at("setup.resume.notify")->isVisible());
    EXPECT_TRUE(rig.text("setup.resume.text").startsWith("Start over:"));
    EXPECT_EQ(rig.startButton()->label(), "Process on this computer");
}

TEST(SetupPage, AFailedProbeKeepsTheEarlierRuns) {
    Rig::Options o;
    o.localMode = true;
    o.script = {{"on", {{"local_probe", Json::array({probeReply({{{"day", "DAY02"}, {"renders", 1}}})})}}}};
    Rig rig(o);
    rig.waitLoaded();
    rig.detect();
    ASSERT_EQ(rig.page()->state().localRuns.size(), 1u);
    // The core goes away: the probe fails, the run stays known.
    test::await(rig.controller.shutdown());
    // Shutting the core down is not enough, as the next command could start it again. Pointing the
    // variable at a path that does not exist makes that start fail too, so the probe has no way to
    // succeed.
    qputenv("QZ_UPLOADER_CORE", "/nonexistent/qz-uploader-core");
    rig.detect();
    EXPECT_EQ(rig.page()->state().localRuns.size(), 1u);
    rig.type("DAY 02");
    // The scripted run has no "unfinished" field and is taken as finished, hence "Update" rather
    // than "Resume". The label also shows that the run kept from the first probe is still in use,
    // not merely still stored.
    EXPECT_EQ(rig.startButton()->label(), "Update on this computer");
}

TEST(SetupPage, TaxiDisksFoundJoinedAndEjected) {
    Rig::Options o;
    o.localMode = true;
    o.units = {"U2"};
    o.script = {{"on",
                 {{"local_probe", Json::array({probeReply(Json::array())})},
                  {"scan", Json::array({Json{{"reply", scanReply(true, true)}}})}}}};
    Rig rig(o);
    rig.waitLoaded();
    rig.detect();
    EXPECT_EQ(rig.text("setup.disk.text"),
              QString::fromUtf8("Waiting for a disk named YTF_TAXI… or choose the day folder by hand."));

    // A hand-picked day folder, then a disk with the same day: the folder stays, the disk joins.
    const std::string hand = rig.folder("20240105_DAY03-u2");
    rig.pick(hand);
    rig.detect();
    EXPECT_FALSE(rig.at("setup.disk")->isVisible()) << "no waiting for a disk above a folder chosen by hand";
    const std::string onA = rig.disk("YTF_TAXI_A", "20240105_DAY03-u2");
    rig.detect();
    // This reference belongs to the current page. The trip to the dashboard further down replaces
    // that page, so a second reference is taken afterwards and this one must not be read again.
    const SetupState& s = rig.page()->state();
    EXPECT_EQ(s.offloadRoot, hand);
    EXPECT_FALSE(s.rootFromDisk);
    EXPECT_EQ(rig.text("setup.disk.text"),
              QString::fromUtf8("Disk YTF_TAXI_A · 20240105_DAY03-u2 → DAY 03 (folder chosen by hand below)"));
    EXPECT_TRUE(rig.at("setup.disk")->isVisible());
    // A folder chosen by hand has priority over one from a disk: offloadRoot stays, rootFromDisk
    // stays false, and the matching disk is added as an extra source. The hint counts both and so
    // speaks of 2 disks.
    ASSERT_EQ(s.extraDisks.size(), 1u);
    EXPECT_EQ(s.extraDisks[0].path, onA);
    EXPECT_TRUE(rig.at<ElidedLabel>("setup.folder")->fullText().endsWith("   + 1 more disk"));
    EXPECT_TRUE(rig.text("setup.hint")
                    .startsWith(QString::fromStdString("This day is on 2 disks (" + hand + " + YTF_TAXI_A): ")))
        << rig.text("setup.hint").toStdString();
    rig.eject("YTF_TAXI_A");

    // A fresh page: the disk gives the folder and the day; the lower-case unit is not taken.
    rig.controller.uploads().showDashboard();
    rig.settle();
    rig.controller.uploads().leaveDashboard();
    rig.settle();
    rig.waitLoaded();
    const std::string onB = rig.disk("YTF_TAXI_B", "20240105_DAY03-u2");
    rig.detect();
    const SetupState& t = rig.page()->state();
    EXPECT_EQ(t.offloadRoot, onB);
    EXPECT_TRUE(t.rootFromDisk);
    EXPECT_EQ(t.dayText, "DAY 03");
    EXPECT_EQ(t.unit, "U2") << "the project's first unit, not changed by the folder's u2";
    ASSERT_TRUE(test::spinUntil([&] { return rig.page()->state().dayScan.has_value(); }));
    // Compared with a count taken just before, not with a fixed number, since the page also scans
    // on its own when it adopts a folder. The wait for dayScan above makes sure that scan is
    // already in the count.
    const int scans = rig.commands("scan");
    rig.detect();
    EXPECT_EQ(rig.commands("scan"), scans) << "nothing changed: no rescan";

    // The folder moves to another disk's day folder when its own disk goes.
    const std::string onC = rig.disk("YTF_TAXI_C", "20240106_DAY04");
    rig.eject("YTF_TAXI_B");
    rig.detect();
    EXPECT_EQ(rig.page()->state().offloadRoot, onC);
    EXPECT_EQ(rig.page()->state().dayText, "DAY 04");
    // The only disk ejected: folder, scan and disks cleared, the day text kept.
    rig.eject("YTF_TAXI_C");
    rig.detect();
    EXPECT_FALSE(rig.page()->state().offloadRoot);
    EXPECT_FALSE(rig.page()->state().dayScan);
    EXPECT_EQ(rig.page()->state().dayText, "DAY 04");
    EXPECT_TRUE(rig.text("setup.disk.text").startsWith("Waiting for a disk"));

    // DAY0 reads as DAY 00: not a valid day, start off.
    rig.disk("YTF_TAXI_D", "20240105_DAY0");
    rig.detect();
    EXPECT_EQ(rig.page()->state().dayText, "DAY 00");
    EXPECT_TRUE(rig.at("setup.day.error")->isVisible());
    EXPECT_FALSE(rig.startButton()->isEnabled());
}

TEST(SetupPage, LateScansAreDroppedAndAFailedRescanKeepsThePanel) {
    Rig::Options o;
    o.localMode = true;
    // The first scan is slow and the second brings cards. The replies go by the order of the
    // calls, not by folder, so folder A must reach the core before B is picked.
    o.script = {{"on",
                 {{"local_probe", Json::array({probeReply(Json::array())})},
                  {"scan", Json::array({Json{{"sleep_ms", 300}}, Json{{"reply", scanReply(true, true)}}})},
                  {"precheck", Json::array({Json{{"reply", {{"precheck", {{"clips", 1}}}}}}})},
                  {"scene_check", Json::array({Json{{"reply", {{"undecided", Json::array()}}}}})}}}};
    Rig rig(o);
    rig.waitLoaded();
    const std::string a = rig.folder("A");
    const std::string b = rig.folder("B");
    rig.chooser.queue(a);
    // Not awaited on purpose, because the test needs the first scan to be still running when the
    // second folder is picked.
    rig.page()->pickFolder();
    ASSERT_TRUE(test::spinUntil([&] { return rig.commands("scan") == 1; }));
    rig.pick(b);  // waits for its own scan, behind the first
    ASSERT_TRUE(test::spinUntil([&] { return rig.page()->state().precheckResult.has_value(); }));
    // Both scans have been answered by now, so a second pre-check would mean that the late result
    // for A had set off the rest of the chain. The next check makes sure that the single one was
    // for B.
    EXPECT_EQ(rig.commands("precheck"), 1) << "no pre-check for the old folder";
    EXPECT_NE(rig.last("precheck").find(b), std::string::npos);
    EXPECT_TRUE(rig.at("setup.scan")->isVisible());
    EXPECT_EQ(rig.at<QzSteps>("setup.steps")->step(), 1);
}

TEST(SetupPage, FailedRescanKeepsTheEarlierScan) {
    Rig::Options o;
    o.script = {{"on", {{"scan", Json::array({Json{{"reply", scanReply(true, true)}}})}}}};
    Rig rig(o);
    rig.waitLoaded();
    rig.pick(rig.folder("A"));
    ASSERT_TRUE(rig.page()->state().dayScan);
    // The core is gone: the rescan fails, the earlier scan stays and no error line shows.
    test::await(rig.controller.shutdown());
    qputenv("QZ_UPLOADER_CORE", "/nonexistent/qz-uploader-core");
    test::await(rig.page()->rescan());
    rig.settle();
    // The state keeps both the old scan and the new error. The page then decides what to show: the
    // panel with the last known cards wins, and the error line is left for the case with no scan
    // at all.
    EXPECT_TRUE(rig.page()->state().dayScan);
    EXPECT_TRUE(rig.page()->state().scanError);
    EXPECT_TRUE(rig.at("setup.scan")->isVisible());
    EXPECT_FALSE(rig.at("setup.scan.error")->isVisible());
}

TEST(SetupPage, SlateRulesAndDecisionPicks) {
    Rig::Options o;
    o.localMode = true;
    o.script = {
        {"on",
         {{"local_probe", Json::array({probeReply(Json::array())})},
          {"scan", Json::array({Json{{"reply", scanReply(true, true)}}})},
          {"precheck", Json::array({Json{{"reply", {{"precheck", {{"clips", 2}}}}}}})},
          {"scene_check",
           Json::array({Json{{"reply",
                              {{"undecided",
                                {{{"clip", "A001C003_230815"},
                                  {"candidates",
                                   {{{"scene", "4"}, {"take", "2"}, {"source", "wav"}},
                                    {{"scene", "4"}, {"take", ""}, {"mos", true}, {"source", "script"}}}}}}}}}}})},
          {"slates_prepare", Json::array({Json{{"reply", {{"out_dir", "/tmp/s"}}}}})},
          {"slates_apply",
           Json::array(
               {Json{{"reply",
                      {{"rules", {{{"clip", "X"}}}},
                       {"sync_rules", {{"rules", {{{"clip", "X"}}}}}},
                       {"scene_picks", {{"A001C003_230815", {{"scene", "9"}}}, {"B1", {{"scene", "1"}}}}}}}}})}}}};
    Rig rig(o);
    rig.waitLoaded();
    rig.type("DAY 03");
    rig.pick(rig.folder("A"));
    // The card appears only at the end of the chain of scan, pre-check and scene check, so waiting
    // for it covers all three steps. The clip's full name is part of the widget's name, though the
    // title shows just its first ten characters.
    ASSERT_TRUE(test::spinUntil([&] { return rig.page()->findChild<QWidget*>("decision.A001C003_230815"); }));
    rig.settle();
    auto* card = rig.at("decision.A001C003_230815");
    EXPECT_EQ(test::find<QLabel>(card, "decision.title")->text(),
              QString::fromUtf8("A001C003_2 · scene and take to decide"));
    EXPECT_EQ(test::find<QLabel>(card, "decision.sources")->text(), QString::fromUtf8("wav: 4 T2 · script: 4 MOS"));
    EXPECT_EQ(rig.at<Eyebrow>("setup.decisions.title")->text().toLower(), "1 decisions");
    // Chips are numbered from zero, so this is the second candidate, the one from the script with
    // an empty take and the MOS mark. The whole candidate is stored as the pick, not its index.
    test::find<QPushButton>(card, "decision.chip.1")->click();
    rig.settle();
    EXPECT_EQ(rig.page()->state().decisionPicks["A001C003_230815"],
              (Json{{"scene", "4"}, {"take", ""}, {"mos", true}, {"source", "script"}}));

    // The slate check's rules and picks: a decision pick wins for its clip.
    auto checking = rig.page()->checkSlates();
    ASSERT_TRUE(test::spinUntil([&] { return rig.frame->findChild<QWidget*>("page.slates"); }));
    // The slates page waits for this event, which the scripted answer to slates_prepare does not
    // bring, so the test hands it to the controller directly.
    rig.controller.handleEvent(
        {{"event", "slates_done"}, {"packets", Json::array({{{"clip", "X"}, {"tiles", {"t"}}, {"frames", {1}}}})}});
    rig.settle();
    auto* compute = test::find<QPushButton>(rig.frame.get(), "slates.compute");
    compute->click();
    auto* use = test::find<QPushButton>(rig.frame.get(), "slates.use");
    ASSERT_TRUE(test::spinUntil([&] { return use->isEnabled(); }));
    use->click();
    ASSERT_TRUE(test::spinUntil([&] { return rig.page()->rulesApply(); }));
    rig.settle();
    EXPECT_EQ(rig.startButton()->label(), "Process with corrections");
    const auto picks = rig.page()->currentPicks();
    ASSERT_TRUE(picks);
    // The slate check returned scene 9 for this clip and the card's pick says scene 4. The slate
    // entry has no "source" field, so finding "script" there proves which one was kept. B1, which
    // has no card, keeps the pick from the slate check.
    EXPECT_EQ((*picks)["A001C003_230815"]["source"], "script") << "the decision card's pick wins";
    EXPECT_EQ((*picks)["B1"], (Json{{"scene", "1"}}));

    // "Check again" clears the slate rules; the decision picks stay for the same folders.
    test::await(rig.page()->runPrecheck());
    rig.settle();
    EXPECT_FALSE(rig.page()->state().syncRules);
    EXPECT_EQ(rig.startButton()->label(), "Process on this computer");
    // The scene check may still be running when runPrecheck() returns, so the picks are read once
    // it is over. That way they are tested against the fresh list of undecided clips.
    ASSERT_TRUE(test::spinUntil([&] { return !rig.page()->state().loadingDecisions; }));
    EXPECT_EQ(rig.page()->currentPicks().value_or(Json())["A001C003_230815"]["source"], "script");
    // Other folders empty them.
    rig.pick(rig.folder("B"));
    // Both conditions are needed: loadingDecisions alone can be false before the check for the new
    // folder has begun, while undecidedClips shows that its answer has arrived.
    ASSERT_TRUE(
        test::spinUntil([&] { return !rig.page()->state().loadingDecisions && rig.page()->state().undecidedClips; }));
    EXPECT_FALSE(rig.page()->currentPicks());
}

TEST(SetupPage, FolderQuestionsAndTheClosedDayDialog) {
    struct Row {
        const char* name;
        Json scan;          // null: the scan fails
        const char* title;  // empty: no question
    };
    // Each row gives one scan result and the question it must raise. The third still has a sound
    // entry, so its question is about cards and not about an empty folder. In the last, null
    // becomes an error reply, whose text the dialog repeats.
    const Row rows[] = {
        {"cards and sound", scanReply(true, true), ""},
        {"cards, no sound", scanReply(true, false), "No sound in this folder"},
        {"no cards", scanReply(false, true, "/the/root"), "No cards in this folder"},
        {"unreadable", nullptr, "Upload without checking the folder?"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig::Options o;
        // The day is already queued on the server in every row, so each start ends at the
        // closed-day dialog. The row with cards and sound thereby shows that no folder question
        // comes before it.
        o.days = {{{"day", "DAY03"}, {"label", "DAY 03"}, {"status", "queued"}}};
        o.script = {
            {"on",
             {{"scan", Json::array({row.scan.is_null() ? Json{{"reply", {{"ok", false}, {"error", "unreadable"}}}}
                                                       : Json{{"reply", row.scan}}})}}}};
        Rig rig(o);
        rig.waitLoaded();
        rig.pick(rig.folder("A"));
        rig.type("DAY 03");
        // Awaiting the start here would block the test: it waits for answers to dialogs that only
        // the code below can give.
        auto starting = rig.page()->start();
        if (*row.title) {
            ASSERT_TRUE(test::spinUntil([&] { return rig.dialog() != nullptr; }));
            EXPECT_EQ(test::find<QLabel>(rig.dialog(), "dialog.title")->text(), row.title);
            if (std::string(row.name) == "no cards")
                EXPECT_TRUE(test::find<QLabel>(rig.dialog(), "dialog.body")->text().contains("/the/root"));
            if (std::string(row.name) == "unreadable")
                EXPECT_EQ(test::find<QLabel>(rig.dialog(), "dialog.body")->text(),
                          "Could not read the folder: unreadable");
            test::find<QPushButton>(rig.dialog(), "dialog.confirm")->click();
        }
        // The server lists the day as queued: the closed-day dialog; Cancel saves nothing.
        ASSERT_TRUE(test::spinUntil([&] {
            return rig.dialog() &&
                   test::find<QLabel>(rig.dialog(), "dialog.title")->text() == "DAY 03 is already queued";
        }));
        test::find<QPushButton>(rig.dialog(), "dialog.cancel")->click();
        rig.settle();
        EXPECT_TRUE(rig.settings->days.empty());
        EXPECT_EQ(rig.commands("start"), 0);
    }
}

TEST(SetupPage, AnUnreachableFolderSavesNothing) {
    Rig rig;
    rig.waitLoaded();
    const std::string gone = rig.folder("GONE");
    rig.pick(gone);
    rig.type("DAY 04");
    // The folder goes after it has been picked and scanned, so the page still holds a good scan.
    // The start has to look at the disk again instead of relying on what it knew.
    fs::remove_all(gone);
    test::await(rig.page()->start());
    EXPECT_EQ(rig.frame->snack()->text(), "The offload folder is not reachable. Is the drive mounted?");
    EXPECT_TRUE(rig.settings->days.empty());
}

TEST(SetupPage, AStartTheFileCannotKeepIsToldAndTheWatchStartsAllTheSame) {
    Rig::Options o;
    o.unwritable = true;
    o.script = {{"on", {{"scan", Json::array({Json{{"reply", scanReply(true, true)}}})}}}};
    Rig rig(o);
    rig.waitLoaded();
    rig.pick(rig.folder("A"));
    rig.type("DAY 04");
    ASSERT_TRUE(rig.startButton()->isEnabled());
    rig.startButton()->click();
    ASSERT_TRUE(test::spinUntil([&] { return rig.frame->root()->kind() == PageKind::dashboard; }));
    // The failed save is reported but does not stop the start: exactly one start command goes out.
    // The message is read from the frame's snack bar, which is still there after the setup page
    // has given way to the dashboard.
    EXPECT_EQ(rig.commands("start"), 1);
    EXPECT_EQ(
        rig.frame->snack()->text().toStdString(),
        "Could not save the setting: the preferences file cannot be written: " + test::joined(rig.unwritable->path()));
    ASSERT_EQ(rig.settings->days.size(), 1u) << "the day lives in memory";
    EXPECT_EQ(rig.settings->days[0].day, "DAY04");
    EXPECT_EQ(rig.settings->projectName, "Alpha");
}

TEST(SetupPage, LocalStartSendsTheChoicesAndTheRunPageShows) {
    Rig::Options o;
    o.localMode = true;
    o.script = {
        {"on",
         {{"local_probe", Json::array({probeReply({{{"day", "DAY02"}, {"unfinished", false}, {"renders", 3}}})})},
          {"scan", Json::array({Json{{"reply", scanReply(true, true)}}})},
          {"review_pre", Json::array({Json{{"reply", {{"ok", false}, {"error", "no reader"}}}}})}}}};
    Rig rig(o);
    rig.waitLoaded();
    rig.detect();
    rig.pick(rig.folder("A"));
    rig.type("DAY 02");
    // The switch starts on, so one click turns it off. It is set after the day is typed, because
    // the choice belongs to the earlier run that the day brings up.
    rig.at<QCheckBox>("setup.resume.notify")->click();  // e-mail off
    rig.settle();
    ASSERT_TRUE(rig.startButton()->isEnabled());
    rig.startButton()->click();
    ASSERT_TRUE(test::spinUntil([&] { return rig.frame->root()->kind() == PageKind::localRun; }));
    // The finished run of DAY 02 is sent as an update that resumes, with the operator's e-mail
    // choice. These checks for present text also prove that a command was recorded, without which
    // the check for the absent "review" would mean nothing.
    const std::string sent = rig.last("local_run");
    EXPECT_NE(sent.find("\"resume\":true"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\"notify\":false"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\"mode\":\"update\""), std::string::npos) << sent;
    EXPECT_NE(sent.find("\"size_only\":true"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("\"review\""), std::string::npos) << "a failed review sends none";
    ASSERT_EQ(rig.settings->days.size(), 1u);
    EXPECT_EQ(rig.settings->days[0].day, "DAY02");
    EXPECT_EQ(rig.settings->projectName, "Alpha");
}

TEST(SetupPage, AtTheSmallestWindowTheTopBarShowsWholeWordsAndTheDayFieldStaysLeft) {
    Rig rig;
    rig.waitLoaded();
    // A day being watched gives the page its longer title and the button back to the board, so the
    // bar is tested with more to fit into the smallest width.
    test::await(rig.controller.uploads().startWatch({"DAY01", rig.folder("A"), {}}, rig.server.url(), "t", "p1", 8,
                                                    std::nullopt, ""));
    rig.controller.uploads().leaveDashboard();
    rig.settle();
    rig.waitLoaded();
    rig.frame->resize(test::kSmallestWindow);
    for (const auto& [lang, title] :
         {std::pair<const char*, const char*>{"en", "Add a shoot day"}, {"es", "Agregar una jornada"}}) {
        SCOPED_TRACE(lang);
        rig.locale->choose(std::string(lang));
        // The page in the language and its bar at the window's width before the bar is looked at.
        auto* bar = rig.at("setup.bar");
        (void)QTest::qWaitFor(
            [&] { return rig.text("setup.title") == title && bar->width() == test::kSmallestWindow.width(); }, 20000);
        ASSERT_EQ(rig.text("setup.title"), title);
        ASSERT_EQ(bar->width(), test::kSmallestWindow.width());
        ASSERT_TRUE(rig.at("setup.backToBoard")->isVisible());
        test::expectTextsFit(bar);
    }
    // Without unit chips the day field stands under its label.
    ASSERT_TRUE(rig.page()->state().unitList.empty());
    // Positions are converted to the page's coordinates because x() is relative to a widget's
    // parent, and the field and its label need not share one.
    const auto left = [&](const char* name) { return rig.at(name)->mapTo(rig.page(), QPoint()).x(); };
    (void)QTest::qWaitFor([&] { return left("setup.day") == left("setup.day.eyebrow"); }, 20000);
    EXPECT_EQ(left("setup.day"), left("setup.day.eyebrow"));
}

TEST(SetupPage, BackToTheBoardWhileDaysAreWatched) {
    Rig rig;
    rig.waitLoaded();
    const std::string a = rig.folder("A");
    // The watch is started through the controller and not through the page, so the setup page seen
    // afterwards is a new one that finds a day already running.
    test::await(
        rig.controller.uploads().startWatch({"DAY01", a, {}}, rig.server.url(), "t", "p1", 8, std::nullopt, ""));
    rig.settle();
    ASSERT_EQ(rig.frame->root()->kind(), PageKind::dashboard);
    rig.controller.uploads().leaveDashboard();
    rig.settle();
    rig.waitLoaded();
    EXPECT_EQ(rig.text("setup.title"), "Add a shoot day");
    EXPECT_EQ(rig.startButton()->label(), "Add and watch");
    // The project is locked while days are watched, so a further day can only be added to the same
    // one.
    EXPECT_FALSE(rig.at("setup.project")->isEnabled());
    rig.type("DAY 01");
    // Day and folder are both the ones being watched, which is what the hint reports. Typed as
    // "DAY 01", the day is still recognised as the stored "DAY01", and start stays off although
    // both entries are valid in themselves.
    rig.pick(a);
    EXPECT_EQ(rig.text("setup.hint"), "This day is already being watched from this laptop.");
    EXPECT_FALSE(rig.startButton()->isEnabled());
    rig.at<QPushButton>("setup.backToBoard")->click();
    rig.settle();
    EXPECT_EQ(rig.frame->root()->kind(), PageKind::dashboard);
}

}  // namespace
}  // namespace qz::app::setup_page_test
