// The local-run page on the offscreen platform inside the whole frame, its controller on the
// fake core and its session on the Varnex stand-in: the phase rows' states, details and bars
// over a run's progress and end, the outcome (deliveries, errors, review, a held delivery and
// its confirmation), copying the log, and leaving.

#include "qz_uploader_app/ui/local_run_page.hpp"
#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/ui/review_panel.hpp"
#include "qz_uploader_app/ui/root.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "qz_uploader_app/ui/window.hpp"
#include "standins/varnex/server.hpp"
#include "tests/app/fake_core.hpp"
#include "tests/app/page_rig.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

namespace qz::app::local_run_page_test {
namespace {

using namespace std::chrono_literals;

// Builds the state the text tests read, with no controller behind it. ok stays empty while a run
// goes on and holds true or false once it has ended, so an ended run is written as running false
// with a value.
LocalRunState run(const std::string& phase, bool running = true, std::optional<bool> ok = std::nullopt) {
    LocalRunState r(ShootDaySpec{"DAY03", "/v/A/DAY03", {}});
    r.phase = phase;
    r.running = running;
    r.ok = ok;
    return r;
}

TEST(LocalRunTexts, PhaseStates) {
    test::uiApp();
    using P = PhaseState;
    struct Row {
        const char* name;
        // states follows the order of kPhases, starting with link. A phase added there or moved
        // needs all six entries of each row looked at again.
        LocalRunState run;
        std::array<P, 6> states;
    };
    // Rows before the current phase are done, the current one is active or failed, and those after
    // it are pending. Success overrides this: a run that ended well while its last reported phase
    // was drive has all six done. A phase with no row of its own, here "upload", marks nothing,
    // not even a failure.
    const Row rows[] = {
        {"start", run("link"), {P::active, P::pending, P::pending, P::pending, P::pending, P::pending}},
        {"rendering", run("render"), {P::done, P::done, P::active, P::pending, P::pending, P::pending}},
        {"ok at drive", run("drive", false, true), {P::done, P::done, P::done, P::done, P::done, P::done}},
        {"failed in render",
         run("render", false, false),
         {P::done, P::done, P::failed, P::pending, P::pending, P::pending}},
        {"unknown phase running",
         run("upload"),
         {P::pending, P::pending, P::pending, P::pending, P::pending, P::pending}},
        {"unknown phase failed",
         run("upload", false, false),
         {P::pending, P::pending, P::pending, P::pending, P::pending, P::pending}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_EQ(local_run_text::stateOf(row.run, local_run_text::kPhases[i]), row.states[i]) << i;
    }
}

TEST(LocalRunTexts, DetailsSizesAndFractions) {
    test::uiApp();
    struct Row {
        const char* name;
        std::int64_t done, total, bytesDone, bytesTotal;
        const char* detail;
        // No value means that no total is known, which is not the same as 0.0, a known total with
        // nothing done yet.
        std::optional<double> fraction;
    };
    // A byte total above zero wins over the count, even at 0 bytes done: 1 of 2 would give 0.5,
    // but the row expects 0.0. The fraction stops at 1 while the text keeps the real numbers, so 9
    // of 4 reads "9/4". The total picks the style: 50,000,000 bytes round to 0.1 GB and share one
    // unit, while one byte less gives each side its own unit.
    const Row rows[] = {
        {"nothing yet", 0, 0, 0, 0, "", std::nullopt},
        {"bytes", 0, 0, 4'500'000'000, 12'000'000'000, "4.5 / 12 GB", 0.375},
        {"count", 120, 480, 0, 0, "120/480", 0.25},
        {"bytes win over count", 1, 2, 0, 5'000'000'000, "0.0 / 5.0 GB", 0.0},
        {"over the total is kept at 1", 9, 4, 0, 0, "9/4", 1.0},
        // A small delivery (the demo's): its own units, never "0.0 / 0.0 GB".
        {"a few MB", 0, 0, 3'400'000, 4'000'000, "3.40 MB / 4.00 MB", 0.85},
        {"just under the tenth of a GB", 0, 0, 0, 49'999'999, "0 B / 50.0 MB", 0.0},
        {"a tenth of a GB", 0, 0, 0, 50'000'000, "0.0 / 0.1 GB", 0.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LocalRunState r = run("drive");
        r.done = row.done;
        r.total = row.total;
        r.bytesDone = row.bytesDone;
        r.bytesTotal = row.bytesTotal;
        EXPECT_EQ(local_run_text::detail(r), QString::fromUtf8(row.detail));
        // This compares doubles exactly, with no tolerance. It holds when the fraction is one
        // plain division, since 3,400,000 / 4,000,000 then rounds to the same double as the
        // literal 0.85.
        EXPECT_EQ(local_run_text::fraction(r), row.fraction);
    }
    struct Size {
        std::int64_t bytes;
        const char* text;
    };
    // Sizes below 10 GB have one decimal and those from 10 GB have none. The limit applies to the
    // bytes before rounding, which is why 9,999,999,999 reads "10.0" and a single byte more reads
    // "10".
    const Size sizes[] = {{0, "0.0"},
                          {4'500'000'000, "4.5"},
                          {12'000'000'000, "12"},
                          {9'999'999'999, "10.0"},
                          {10'000'000'000, "10"},
                          {50'000'000, "0.1"},
                          {149'999'999'999, "150"}};
    for (const Size& s : sizes) EXPECT_EQ(local_run_text::gb(s.bytes), QString::fromUtf8(s.text)) << s.bytes;
}

TEST(LocalRunTexts, RenderRowNamesItsOutput) {
    test::uiApp();
    LocalRunState r = run("render");
    r.output = "Editorial";
    EXPECT_EQ(local_run_text::phaseLabel(r, "render"), "Rendering Editorial");
    r.output = "";
    EXPECT_EQ(local_run_text::phaseLabel(r, "render"), "Rendering");
    // The run still carries its output name after moving on, so the label has to check the current
    // phase as well as the name.
    r.phase = "drive";
    r.output = "Editorial";
    EXPECT_EQ(local_run_text::phaseLabel(r, "render"), "Rendering") << "only while rendering";
}

// Short limits, so that a command left without an answer costs a test two seconds at most, and a
// stop half a second.
CommandLimits quickLimits() {
    CommandLimits limits;
    limits.start = limits.status = limits.setToken = limits.setLang = limits.localRun = limits.localNotify = 2000ms;
    limits.stop = 500ms;
    return limits;
}

struct Rig : test::PageRig {
    // script tells the fake core what to do on a command, and the empty default scripts nothing.
    // The project id set in prepare is the one startRun asks for.
    explicit Rig(const Json& script = Json::object())
        : PageRig({.core = script,
                   .limits = quickLimits(),
                   .server = true,
                   .prepare = [](PageRig& rig) { rig.prefs.setString("qz_project_id", "p1"); },
                   .signIn = true,
                   .frame = {1100, 900}}) {}
    // Must come before any use of page() or the row helpers, since the run is what brings the page
    // up. ASSERT_EQ returns from the function it stands in, so it needs a void method and could
    // not sit in the constructor.
    void startRun() {
        LocalRunRequest request;
        // The last field holds the further paths of the same day, which the page joins to the
        // first with a plus sign.
        request.spec = {"DAY03", "/v/A/DAY03", {"/v/B/DAY03"}};
        request.projectId = "p1";
        request.server = server.url();
        test::await(controller.localRuns().startLocal(request));
        settle();
        ASSERT_EQ(frame->root()->kind(), PageKind::localRun);
    }
    // Hands the event straight to the controller instead of having the fake core send it. The wait
    // afterwards lets the page refresh, so a test can check its widgets on the next line.
    void event(const Json& e) {
        controller.handleEvent(e);
        settle();
    }
    // A fixed wait suits changes that follow from the event loop alone. Where a test depends on
    // the core's answer it uses spinUntil, because that time is not known.
    void settle() { test::spinFor(60ms); }
    // Looked up on each call and not stored, because leaving the run takes the frame to another
    // page. After that, check the frame or the controller instead.
    LocalRunPage* page() const { return test::find<LocalRunPage>(frame.get(), "page.localrun"); }
    template <class T = QWidget>
    T* at(const char* name) const {
        return test::find<T>(page(), name);
    }
    // The joined string is a temporary, but it lives until the whole expression ends, so the
    // pointer from c_str() is still valid inside at().
    QWidget* row(const char* key) const { return at(("phase." + std::string(key)).c_str()); }
    // The rows use the same names for their label, detail and bar, so the search has to start from
    // one row and not from the page.
    QString label(const char* key) const { return test::find<QLabel>(row(key), "phase.label")->text(); }
    QLabel* detail(const char* key) const { return test::find<QLabel>(row(key), "phase.detail"); }
    QProgressBar* bar(const char* key) const { return test::find<QProgressBar>(row(key), "phase.bar"); }
};

TEST(LocalRunPage, FollowsTheRunThenShowsItsOutcome) {
    Rig rig;
    rig.startRun();
    EXPECT_EQ(rig.at<QzSteps>("local.steps")->step(), 2);
    EXPECT_EQ(rig.at<StatusChip>("local.chip")->label(), "Processing on this computer");
    EXPECT_EQ(rig.at<QLabel>("local.day")->text(), "DAY 03");
    EXPECT_EQ(rig.at<QLabel>("local.paths")->text(), "/v/A/DAY03  +  /v/B/DAY03");
    EXPECT_FALSE(rig.at("local.back")->isVisible()) << "no way back while it runs";
    EXPECT_FALSE(rig.at("local.outcome")->isVisible());
    // At the start: the first row moves without a value and shows no detail.
    EXPECT_TRUE(rig.bar("link")->isVisible());
    // A QProgressBar whose minimum and maximum are both 0 shows a moving busy bar, which is how a
    // phase with no known total appears.
    EXPECT_EQ(rig.bar("link")->maximum(), 0);
    EXPECT_FALSE(rig.detail("link")->isVisible());
    EXPECT_FALSE(rig.bar("verify")->isVisible());

    rig.event(
        {{"event", "local_progress"}, {"phase", "render"}, {"output", "Editorial"}, {"done", 120}, {"total", 480}});
    EXPECT_EQ(rig.label("render"), "Rendering Editorial");
    EXPECT_EQ(rig.detail("render")->text(), "120/480");
    // 120 of 480 is a quarter, so four times the value must equal the maximum. This way the test
    // does not depend on the scale the bar uses.
    EXPECT_EQ(rig.bar("render")->value() * 4, rig.bar("render")->maximum());
    EXPECT_FALSE(rig.detail("verify")->isVisible()) << "only the current phase has a detail";

    // No done or total comes with this event. The detail must follow the byte counts and show
    // nothing of the 120/480 that belonged to rendering.
    rig.event({{"event", "local_progress"},
               {"phase", "drive"},
               {"bytes_done", 4'500'000'000LL},
               {"bytes_total", 12'000'000'000LL}});
    EXPECT_EQ(rig.detail("drive")->text(), "4.5 / 12 GB");
    EXPECT_EQ(rig.label("render"), "Rendering");

    // The summary has one entry for each delivery, and each entry fills a line of its own. One
    // file checks the singular wording, twelve clips the plural.
    rig.event(
        {{"event", "local_done"},
         {"ok", true},
         {"summary", {{"drive", {{"files", 1}}}, {"vistello", {{"assets", 12}, {"folder_path", "Dailies/DAY03"}}}}}});
    EXPECT_EQ(rig.at<QzSteps>("local.steps")->step(), 3);
    EXPECT_EQ(rig.at<StatusChip>("local.chip")->label(), "Delivered");
    EXPECT_EQ(rig.at<StatusChip>("local.chip")->colour(), colours::okGreen);
    EXPECT_EQ(rig.at<QLabel>("local.result")->text(), "Dailies delivered");
    EXPECT_EQ(rig.at<QLabel>("local.drive")->text(), "QZ Drive: 1 file in Dailies");
    EXPECT_EQ(rig.at<QLabel>("local.vistello")->text(), "Vistello: 12 clips in Dailies/DAY03");
    EXPECT_FALSE(rig.at("local.review")->isVisible());
    EXPECT_EQ(rig.detail("drive")->text(), "4.5 / 12 GB") << "the detail stays after the end";
    EXPECT_TRUE(rig.at("local.back")->isVisible());
    EXPECT_EQ(rig.at("local.back")->accessibleName(), "Back") << "what a screen reader reads of the arrow";
    rig.locale->choose("es");
    // The page is already built when the language changes, so this checks that the accessible name
    // is translated again and not only set once.
    ASSERT_TRUE(test::spinUntil([&] { return rig.at("local.back")->accessibleName() == "Volver"; }));
    rig.locale->choose("en");

    // Leaving also makes the controller drop the run, so the checks after the click go to the
    // frame and the controller.
    rig.at<QPushButton>("local.another")->click();
    rig.settle();
    EXPECT_EQ(rig.frame->root()->kind(), PageKind::setup);
    EXPECT_FALSE(rig.controller.localRuns().localRun()) << "a finished run is forgotten";
}

Json notifyAnswer(bool notified) {
    // One scripted reply is enough, because each test sends local_notify once: a cancelled
    // question sends no command.
    return Json{{"on", {{"local_notify", Json::array({Json{{"reply", {{"notified", notified}}}}})}}}};
}

// Ends a run in its vistello phase as failed and held at once, with one error, one problem and one
// finding. Both held tests start from here, so they differ only in what the core answers.
void endHeld(Rig& rig) {
    rig.startRun();
    rig.event({{"event", "local_progress"}, {"phase", "vistello"}});
    rig.event({{"event", "local_done"},
               {"ok", false},
               {"errors", {"Vistello refused 2 clips"}},
               {"held", true},
               {"problems", {"A001C003 has no sound"}},
               {"review", {{"summary", "s"}, {"findings", {{{"severity", "warn"}, {"text", "Late call"}}}}}}});
}

//! Clicks "Notify Varnex anyway" and answers its question.
void answerNotify(Rig& rig, const char* answer) {
    auto* dialogs = rig.frame->dialogs();
    rig.at<QPushButton>("local.notify")->click();
    // The question does not have to be open when click() returns, so the helper waits for it
    // before reading its title. Callers still have to wait for whatever their answer sets off.
    ASSERT_TRUE(test::spinUntil([&] { return dialogs->current() != nullptr; }));
    EXPECT_EQ(test::find<QLabel>(dialogs->current(), "dialog.title")->text(), "Notify Varnex anyway");
    test::find<QPushButton>(dialogs->current(), answer)->click();
}

TEST(LocalRunPage, AFailedRunWithAHeldDeliveryNotNotified) {
    Rig rig(notifyAnswer(false));
    endHeld(rig);
    EXPECT_EQ(rig.at<StatusChip>("local.chip")->label(), "Finished with problems");
    EXPECT_EQ(rig.at<QLabel>("local.result")->text(), "The day did not finish cleanly");
    EXPECT_EQ(rig.at<QLabel>("local.errors")->text(), "Vistello refused 2 clips");
    // The run ended without a summary, so neither delivery has a line to show.
    EXPECT_FALSE(rig.at("local.drive")->isVisible());
    EXPECT_FALSE(rig.at("local.vistello")->isVisible());
    EXPECT_TRUE(rig.at("local.review")->isVisible());
    EXPECT_EQ(rig.at<QLabel>("local.review.heading")->text(), "Delivery held");
    EXPECT_TRUE(rig.at("local.held")->isVisible());
    EXPECT_FALSE(rig.at("local.notified")->isVisible());
    // vistello was the current phase when the run failed. A row shows its bar only while the run
    // is going, even if it is the row that failed.
    EXPECT_EQ(rig.bar("vistello")->isVisible(), false);

    // Cancel sends nothing; a "not notified" answer keeps the button and tells so.
    answerNotify(rig, "dialog.cancel");
    // Gives a command sent by mistake the time to reach the fake core; without it the search below
    // could pass too early.
    rig.settle();
    for (const auto& line : rig.fake->recorded()) EXPECT_EQ(line.find("local_notify"), std::string::npos);
    answerNotify(rig, "dialog.confirm");
    auto* snack = rig.frame->snack();
    ASSERT_TRUE(test::spinUntil([&] { return snack->isVisible(); }));
    EXPECT_EQ(snack->text(), "Could not notify Varnex. Try again.");
    // The page shows the button again at its next refresh, which can come after the message.
    EXPECT_TRUE(test::spinUntil([&] { return rig.at("local.notify")->isEnabled(); }));
    EXPECT_TRUE(rig.at("local.notify")->isVisible());
    // Only a positive answer ends the hold. After "not notified" the run stays held, so the user
    // can try again.
    EXPECT_TRUE(rig.controller.localRuns().localRun()->held);
}

TEST(LocalRunPage, AHeldDeliveryNotified) {
    Rig rig(notifyAnswer(true));
    endHeld(rig);
    answerNotify(rig, "dialog.confirm");
    // The answer goes through the core before the page changes. Once this label shows, the other
    // checks can follow without a wait.
    ASSERT_TRUE(test::spinUntil([&] { return rig.at("local.notified")->isVisible(); }));
    EXPECT_EQ(rig.at<QLabel>("local.review.heading")->text(), "Review");
    EXPECT_FALSE(rig.at("local.notify")->isVisible());
    EXPECT_FALSE(rig.at("local.held")->isVisible());
    EXPECT_TRUE(rig.at("local.review")->isVisible()) << "the problems and findings stay";
    const auto& lines = rig.at<ReviewFindingsList>("local.findings")->lines();
    // One line comes from problems and one from the review's findings, in that order. The problem
    // is red although the event gives it no severity.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "A001C003 has no sound");
    EXPECT_EQ(lines[0].colour, colours::errorRed);
    EXPECT_EQ(lines[1].text, "Late call");
}

TEST(LocalRunPage, CopiesTheLogAndSpeaksSpanish) {
    Rig rig;
    rig.startRun();
    // The run starts in English and the language changes afterwards. The log line keeps the
    // English it was written in, while the chip, the rows and the message turn Spanish.
    rig.locale->choose("es");
    rig.settle();
    rig.at<QPushButton>("local.copyLog")->click();
    const QString copied = QGuiApplication::clipboard()->text();
    const auto lines = rig.controller.uploads().logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(copied.endsWith("Processing /v/A/DAY03 + /v/B/DAY03 on this computer.")) << copied.toStdString();
    // Two characters stand before the first colon, as in a clock time such as 09:30, so the copied
    // text starts with a stamp and not with the message.
    EXPECT_EQ(copied.indexOf(':'), 2);
    EXPECT_EQ(rig.frame->snack()->text(), "1 línea copiada.");
    EXPECT_EQ(rig.at<StatusChip>("local.chip")->label(), "Procesando en este equipo");
    EXPECT_EQ(rig.label("verify"), "Verificando tarjetas");

    // An error event adds a line to the log, marked with "!". The copy now ends with it, which
    // shows that the newest line comes last, and the count of two takes the plural.
    rig.event({{"event", "error"}, {"message", "disk gone"}});
    rig.at<QPushButton>("local.copyLog")->click();
    EXPECT_TRUE(QGuiApplication::clipboard()->text().endsWith("  ! disk gone"));
    EXPECT_EQ(rig.frame->snack()->text(), "2 líneas copiadas.");
}

TEST(LocalRunPage, TheCoreDyingEndsTheRun) {
    // The script makes the fake core exit with code 3 when it receives close_day, instead of
    // replying.
    Rig rig(Json{{"on", {{"close_day", Json::array({Json{{"exit", 3}}})}}}});
    rig.startRun();
    rig.event({{"event", "local_progress"}, {"phase", "render"}, {"done", 1}, {"total", 4}});
    // Any command that makes the core end, while the run goes on.
    rig.controller.uploads().closeDay("DAY09", false, std::nullopt, "p1", rig.server.url(), "t");
    // The run is still there after the core has gone, only no longer running. That is what lets
    // the page show an outcome, and it stays until the user leaves.
    ASSERT_TRUE(test::spinUntil([&] { return !rig.controller.localRuns().localRun()->running; }));
    rig.settle();
    EXPECT_EQ(rig.at<StatusChip>("local.chip")->label(), "Finished with problems");
    // The phase reached before the core stopped decides the rows: render fails, verify before it
    // stays done and drive after it was never started.
    EXPECT_EQ(rig.row("render")->property("state").toInt(), static_cast<int>(PhaseState::failed));
    EXPECT_EQ(rig.row("verify")->property("state").toInt(), static_cast<int>(PhaseState::done));
    EXPECT_EQ(rig.row("drive")->property("state").toInt(), static_cast<int>(PhaseState::pending));
    EXPECT_EQ(rig.at<QLabel>("local.errors")->text(), "The upload core stopped.");
    EXPECT_TRUE(rig.at("local.back")->isVisible()) << "a way back without signing out";
    const auto& log = rig.controller.uploads().logLines();
    // The stop must reach the log as an error line too, and not only the page. The search covers
    // the whole log because other lines can stand around it.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const LogLine& l) {
        return l.error && l.text.find("The upload core stopped.") != std::string::npos;
    }));
    rig.at<QPushButton>("local.back")->click();
    rig.settle();
    EXPECT_EQ(rig.frame->root()->kind(), PageKind::setup);
}

// The outcome's colours are the same whether the page saw the run end or was built after it
// (after signing in again, say): red for a run that failed, green for one delivered.
TEST(LocalRunPage, TheOutcomeKeepsItsColoursOnAPageBuiltAfterTheEnd) {
    // WindowText is the palette role a QLabel draws its text with. rgba() gives the same QRgb type
    // as the colours, so the two compare directly.
    const auto textColour = [](QWidget* w) { return w->palette().color(QPalette::WindowText).rgba(); };
    for (const bool ok : {false, true}) {
        SCOPED_TRACE(ok ? "delivered" : "failed");
        // A new Rig for each outcome, so nothing of the failed run is left when the delivered one
        // starts.
        Rig rig;
        rig.startRun();
        rig.event({{"event", "local_progress"}, {"phase", "render"}});
        rig.event(
            {{"event", "local_done"}, {"ok", ok}, {"errors", ok ? Json::array() : Json::array({"render failed"})}});
        const QRgb colour = ok ? colours::okGreen : colours::errorRed;
        EXPECT_EQ(textColour(rig.at("local.result")), colour) << "the page that followed the run";
        // This page never receives local_done and can only read the finished state from the
        // services. It is checked through its own pointer because the page that followed the run
        // is still in the frame.
        auto* page = new LocalRunPage(rig.frame->services());
        rig.frame->pages()->push(page);
        rig.settle();
        ASSERT_TRUE(page->isVisible());
        EXPECT_EQ(textColour(test::find<QWidget>(page, "local.result")), colour) << "a page built after the end";
        // A delivered run has an empty error list, so there is no error text whose colour could be
        // checked.
        if (!ok) EXPECT_EQ(textColour(test::find<QWidget>(page, "local.errors")), colours::errorRed);
        EXPECT_EQ(test::find<StatusChip>(page, "local.chip")->colour(), colour);
        rig.frame->pages()->pop();
    }
}

TEST(LocalRunPage, WithoutARunOnlyTheWayBack) {
    Rig rig;
    rig.startRun();
    rig.event({{"event", "local_done"}, {"ok", true}});
    // Leaving through the controller and not through a button: the frame has to go back to setup
    // by itself once the run is forgotten.
    rig.controller.localRuns().leaveLocal();
    rig.settle();
    ASSERT_EQ(rig.frame->root()->kind(), PageKind::setup);
    // The frame has left the run page by now, so the test builds one by hand to reach the state
    // where the page has no run to show.
    auto* page = new LocalRunPage(rig.frame->services());
    rig.frame->pages()->push(page);
    rig.settle();
    EXPECT_TRUE(test::find<QWidget>(page, "local.emptyBack")->isVisible());
    EXPECT_EQ(test::find<QPushButton>(page, "local.emptyBack")->text(), "Back");
    rig.frame->pages()->pop();
}

}  // namespace
}  // namespace qz::app::local_run_page_test
