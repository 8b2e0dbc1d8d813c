// The dashboard on the offscreen platform inside the whole frame, its controller on the fake
// core and its session on the Varnex stand-in: the header's chip and buttons, the card and
// materials texts in both languages, panels and rows kept in place, closing a day (dialog,
// note, force, banners, failures), removing days, signing out and changing project, the
// reports folder, and the log following its end past the ring's size.

#include "qz_uploader_app/ui/dashboard_page.hpp"
#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/ui/root.hpp"
#include "qz_uploader_app/ui/translations.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "qz_uploader_app/ui/window.hpp"
#include "standins/varnex/server.hpp"
#include "tests/app/fake_core.hpp"
#include "tests/app/page_rig.hpp"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace qz::app::dashboard_page_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Short limits keep a test from waiting long on a reply that does not come: two seconds for most
// commands, half a second for stopping. The delays scripted in this suite, 150 ms for a start and
// 300 ms for a close, must stay well under them, or those tests would meet the time limit instead
// of the slow reply.
CommandLimits quickLimits() {
    CommandLimits limits;
    limits.start = limits.status = limits.closeDay = limits.setToken = limits.setLang = 2000ms;
    limits.stop = 500ms;
    return limits;
}

// Builds a fake core script whose only entry answers close_day with one reply made of the given
// members. The members decide the outcome a test sees: a status of queued or blocked, or ok set to
// false with an error text.
Json closeReply(const Json& members) {
    return Json{{"on", {{"close_day", Json::array({Json{{"reply", members}}})}}}};
}

// Joins the shared page rig with a temporary folder for the days' offloads. The controller, the
// fake core, the server, the session and the frame come from the base. Tests drive the controller
// directly or click widgets, and read the result from widgets looked up by object name.
struct Rig : test::PageRig {
    QTemporaryDir dir;

    // The rig begins signed in, with a server running and a frame of 1200 by 900. A test passes a
    // script only where the core's reply or its delay matters.
    explicit Rig(const Json& script = Json::object())
        : PageRig({.core = script, .limits = quickLimits(), .server = true, .signIn = true, .frame = {1200, 900}}) {}
    // Gives the same path for the same day each time, so a test can compare it with the folder the
    // page shows or opens.
    std::string offload(const std::string& day) const {
        return dir.filePath(QString::fromStdString(day)).toStdString();
    }
    // The folder is made before the watch starts, and the start is awaited before settling, so on
    // return the page has had time to show the day's panel. The day's name serves as both the
    // watch's name and the folder's.
    void start(const std::string& day) {
        fs::create_directories(offload(day));
        test::await(
            controller.uploads().startWatch({day, offload(day), {}}, server.url(), "t", "p1", 8, std::nullopt, ""));
        settle();
    }
    // Hands an event straight to the controller, not through the fake core, then waits for the
    // refresh. Tests that send many lines call handleEvent themselves, so as not to pay the 80 ms
    // wait for each one.
    void event(const Json& e) {
        controller.handleEvent(e);
        settle();
    }
    //! Lets the coalesced refreshes (root and page) run.
    void settle() { test::spinFor(80ms); }
    PageKind kind() const { return frame->root()->kind(); }
    // Looked up at each call rather than kept, because signing out or changing project puts
    // another page in the frame and a stored pointer could outlive the dashboard.
    DashboardPage* page() const { return test::find<DashboardPage>(frame.get(), "page.dashboard"); }
    // The lookup throws std::runtime_error when the day has no panel. RemovingDays relies on that
    // to prove a panel is gone.
    QWidget* day(const std::string& id) const { return test::find<QWidget>(page(), ("day." + id).c_str()); }
    // Object names such as day.chip repeat in every day's panel, so the search starts at the panel
    // of one day. A search from the page could return the widget of another day.
    template <class T = QWidget>
    T* in(const std::string& dayId, const char* name) const {
        return test::find<T>(day(dayId), name);
    }
    StatusChip* chip() const { return test::find<StatusChip>(page(), "dash.chip"); }
    QPushButton* pauseResume() const { return test::find<QPushButton>(page(), "dash.pauseResume"); }
    // Null while no dialog is open, which is why tests spin until it is set before they look
    // inside.
    Dialog* dialog() const { return frame->dialogs()->current(); }
    // Triggers the entry by its data value and not by its text, so it works in both languages and
    // without opening the popup. A value that matches no entry does nothing, so the caller has to
    // check the effect.
    void menu(const char* value) {
        for (QAction* a : test::find<QMenu>(page(), "dash.menu.popup")->actions())
            if (a->data().toString() == QLatin1String(value)) a->trigger();
    }
    // Switches the language with the page already built, so what follows also checks that the
    // existing widgets take the new texts.
    void useSpanish() {
        locale->choose("es");
        settle();
    }
};

// --- Texts ---------------------------------------------------------------------------------------

CardState card(CardStatus status, std::int64_t files = 0, std::int64_t filesDone = 0) {
    // Fields not set here keep their defaults, so each case adds only the rates, bytes and
    // problems its text depends on.
    CardState c;
    c.card = "A001";
    c.status = status;
    c.files = files;
    c.filesDone = filesDone;
    return c;
}

// Checks the text and colour functions on hand-made states, with no page or core. Each row fixes
// four results for one state, so a change to the wording or to which state wins shows up under
// that row's name.
TEST(DashboardTexts, CardRowsByStatus) {
    test::uiApp();
    CardState verifying = card(CardStatus::verifying, 10, 3);
    // Rates are bytes per second and are shown in megabits: 2,000,000 times 8 is 16 Mbps. With no
    // byte counts set, no time left can be worked out, and the row expects none.
    verifying.rate = 2'000'000;
    CardState uploadingEta = card(CardStatus::uploading, 10, 4);
    uploadingEta.rate = 1'000'000;
    // The time left comes from the bytes, not the files: 100,000,000 less 40,000,000 leaves
    // 60,000,000, which at 1,000,000 a second is 60 s, shown as "1m 0s left".
    uploadingEta.doneBytes = 40'000'000;
    uploadingEta.totalBytes = 100'000'000;
    CardState done = card(CardStatus::done, 12);
    // Sizes are decimal, so 3,000,000,000 bytes read as 3.00 GB.
    done.bytes = 3'000'000'000;
    CardState five = card(CardStatus::incomplete, 5);
    // Five problems against a limit of three names in the detail. The count in front still says 5,
    // and the two names left out are not announced.
    for (const char* p : {"a.mov", "b.mov", "c.mov", "d.mov", "e.mov"}) five.problems.push_back({p, "missing"});
    CardState one = card(CardStatus::incomplete);
    // The card's file count is left at zero, yet the detail must say "1 file", so the number comes
    // from the list of problems and not from the card's files.
    one.problems.push_back({"CLIPS/X.mov", "mismatched"});
    // Its report not yet taken by the server: not the done colour until it is.
    CardState unreported = done;
    unreported.reportPending = true;
    // The core that sent it ended: no rate, no time left.
    CardState stopped = uploadingEta;
    // The status stays at uploading, so this row proves that the stopped flag overrides it in the
    // chip, in both colours and in the detail.
    stopped.stopped = true;
    // Nothing counted for 30 s: no rate, no time left, for how long instead.
    CardState stalled = uploadingEta;
    stalled.rate = 0.0;
    stalled.stalledFor = 30;
    struct Row {
        const char* name;
        CardState card;
        const char* chip;
        // The bar has its own colour because it does not always follow the chip: a failed card has
        // a red chip over a cyan bar, and a queued one a muted chip over a cyan bar.
        QRgb chipColour, barColour;
        const char* detail;
    };
    using namespace colours;
    const Row rows[] = {
        {"verifying, no eta", verifying, "Verifying", accentCyan, accentCyan, "3/10 files · 16 Mbps"},
        {"uploading with eta", uploadingEta, "Uploading", accentCyan, accentCyan, "4/10 files · 8 Mbps · 1m 0s left"},
        {"done", done, "Done", okGreen, okGreen, "12 files · 3.00 GB · report written"},
        {"done, report pending", unreported, "Uploaded", amber, amber, "12 files · 3.00 GB · report pending"},
        {"uploading when the core ended", stopped, "Stopped", muted, muted, "4/10 files · stopped"},
        {"uploading, nothing counted for 30 s", stalled, "Uploading", accentCyan, accentCyan,
         "4/10 files · no progress for 30 s"},
        {"incomplete, 0 problems", card(CardStatus::incomplete), "Problems", amber, amber,
         "Finished with problems; see the report"},
        {"incomplete, 1 problem", one, "Problems", amber, amber, "1 file: CLIPS/X.mov (mismatched)"},
        {"incomplete, 5 problems", five, "Problems", amber, amber,
         "5 files: a.mov (missing), b.mov (missing), c.mov (missing)"},
        {"error without message", card(CardStatus::error), "Error", errorRed, accentCyan, "Failed; will retry"},
        {"pending", card(CardStatus::pending), "Queued", muted, accentCyan, "Waiting"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The expected texts hold characters outside ASCII, such as the middle dot, so they are
        // converted explicitly from UTF-8.
        EXPECT_EQ(dashboard_text::cardChip(row.card), QString::fromUtf8(row.chip));
        EXPECT_EQ(dashboard_text::cardChipColour(row.card), row.chipColour);
        EXPECT_EQ(dashboard_text::cardBarColour(row.card), row.barColour);
        EXPECT_EQ(dashboard_text::cardDetail(row.card), QString::fromUtf8(row.detail));
    }
}

// Covers the plural forms, the cut of long lists and the translated problem words, first in
// English and then in Spanish. The text functions take no language argument, so the test switches
// it through a Translations object.
TEST(DashboardTexts, MaterialsAndBannersInBothLanguages) {
    test::uiApp();
    // Makes an incomplete materials state with n failed files named S1.wav to Sn.wav, so the
    // expected lists can be read off the number.
    auto failed = [](int n) {
        MaterialsState m;
        m.status = MaterialsStatus::incomplete;
        for (int i = 1; i <= n; ++i) m.failed.push_back("S" + std::to_string(i) + ".wav");
        return m;
    };
    MaterialsState done;
    done.status = MaterialsStatus::done;
    done.files = 1;
    // The counts are zero, as when a reply brings none. The banner must still print them as 0/0,
    // and must show the day DAY03-U2 as "DAY 03 - U2".
    DayCloseResult blocked{"DAY03-U2", "blocked", 0, 0, "B002 missing"};
    DayCloseResult queued{"DAY03", "queued", 4, 4, std::nullopt};

    EXPECT_EQ(dashboard_text::materialsChip(failed(4)), "4 failed");
    EXPECT_EQ(dashboard_text::materialsChip(failed(1)), "1 failed");
    EXPECT_EQ(dashboard_text::materialsChipColour(failed(1)), colours::errorRed);
    EXPECT_EQ(dashboard_text::materialsDetail(failed(4)),
              "Failed: S1.wav, S2.wav, S3.wav, S4.wav. Retried on the next pass.");
    // Up to four names are listed and the rest become a number: four failures show all their names
    // with no suffix, six show four names and "+2".
    EXPECT_EQ(dashboard_text::materialsDetail(failed(6)),
              "Failed: S1.wav, S2.wav, S3.wav, S4.wav +2. Retried on the next pass.");
    EXPECT_EQ(dashboard_text::materialsDetail(done),
              "1 file: sound without MHL, LUTs, CDLs, reports. The node reads them next to the cards.");
    EXPECT_EQ(dashboard_text::closeBanner(blocked),
              "DAY 03 - U2 closed but blocked: 0/0 cards verified. B002 missing Wait for the cards still uploading, "
              "fix the ones with problems and close again, or force it.");
    EXPECT_EQ(dashboard_text::headerChip(2, true, false), "Watching 2 days");

    Translations spanish;
    spanish.use("es");
    // Spanish changes the verb with the count, "falló" for one and "fallaron" for two, where
    // English uses "failed" for both.
    EXPECT_EQ(dashboard_text::materialsChip(failed(1)), QString::fromUtf8("1 falló"));
    EXPECT_EQ(dashboard_text::materialsChip(failed(2)), "2 fallaron");
    EXPECT_EQ(dashboard_text::materialsChip(done), "subidos");
    EXPECT_EQ(dashboard_text::cardDetail(card(CardStatus::error)), QString::fromUtf8("Falló; se reintentará"));
    CardState problems = card(CardStatus::incomplete);
    // The reasons arrive as fixed English words and are translated for display, so each of the
    // three is checked. Three problems are also exactly the limit of the detail, so none is
    // dropped.
    problems.problems = {{"a.mov", "mismatched"}, {"b.mov", "missing"}, {"c.mov", "failed"}};
    EXPECT_EQ(dashboard_text::cardDetail(problems),
              QString::fromUtf8("3 archivos: a.mov (no coincide), b.mov (falta), c.mov (falló)"));
    EXPECT_EQ(dashboard_text::headerChip(1, true, true), "Monitoreando 1 jornada · sin tarjetas nuevas");
    EXPECT_TRUE(dashboard_text::closeBanner(queued).startsWith("DAY 03 cerrada. 4/4 tarjetas verificadas;"));
    // The language outlives the calls made in this test, so it is put back to English for the
    // tests after it, which expect English texts.
    spanish.use("en");
}

// --- Header ---------------------------------------------------------------------------------------

TEST(Dashboard, HeaderChipFollowsTheWatches) {
    // Walks one rig through its states in order: both days running, one stopped, no new cards,
    // then all paused. Each step builds on the one before, so a step moved or removed changes what
    // the later ones see.
    Rig rig;
    rig.start("DAY01");
    rig.start("DAY02");
    ASSERT_EQ(rig.kind(), PageKind::dashboard);
    EXPECT_EQ(rig.chip()->label(), "Watching 2 days");
    EXPECT_EQ(rig.chip()->colour(), colours::okGreen);
    EXPECT_EQ(rig.pauseResume()->text(), "Pause all");

    test::await(rig.controller.uploads().stopWatch("DAY02"));
    rig.settle();
    EXPECT_EQ(rig.chip()->label(), "Watching 2 days");  // the count covers stopped days
    EXPECT_EQ(rig.in<StatusChip>("DAY02", "day.chip")->label(), "Stopped");
    EXPECT_EQ(rig.in<QLabel>("DAY02", "day.empty")->text(), "Watching is paused.");
    // The summary is the offload folder, a spaced middle dot and the state of the cards. The full
    // text is compared, because the label may show a shortened one.
    EXPECT_EQ(rig.in<ElidedLabel>("DAY01", "day.summary")->fullText(),
              QString::fromStdString(rig.offload("DAY01")) + "   ·   no cards yet");
    EXPECT_TRUE(rig.in<QLabel>("DAY01", "day.empty")->text().startsWith("Waiting for the first card."));

    // The idle event names no watch. It has to reach both the header's chip and the chip of the
    // day still running.
    rig.event({{"event", "idle"}});
    EXPECT_EQ(rig.chip()->label(), "Watching 2 days · no new cards");
    EXPECT_EQ(rig.in<StatusChip>("DAY01", "day.chip")->label(), "Watching · no new cards");

    // Once no watch runs, the count gives way to "Paused" in the muted colour, and the same button
    // turns from pausing to resuming.
    test::await(rig.controller.uploads().pauseAll());
    rig.settle();
    EXPECT_EQ(rig.chip()->label(), "Paused");
    EXPECT_EQ(rig.chip()->colour(), colours::muted);
    EXPECT_EQ(rig.pauseResume()->text(), "Resume all");
}

TEST(Dashboard, ResumeAllHoldsTheHeaderForTheWholeLoop) {
    // Each start waits a little in the core, so the loop is seen between its starts.
    Rig rig(Json{{"on", {{"start", Json::array({Json{{"sleep_ms", 150}}, Json{{"reply", Json::object()}}})}}}});
    // These starts go through the scripted delay too, which is harmless here because each one is
    // awaited.
    rig.start("DAY01");
    rig.start("DAY02");
    test::await(rig.controller.uploads().pauseAll());
    rig.settle();
    auto* addDay = test::find<QPushButton>(rig.page(), "dash.addDay");
    QTest::mouseClick(rig.pauseResume(), Qt::LeftButton);
    // This wait of 80 ms is shorter than the 150 ms of the first start, so the loop is still
    // running when the checks begin.
    rig.settle();
    // Between its starts the controller is not busy, yet both buttons stay disabled.
    bool sawGap = false, enabledInLoop = false;
    // The gap between two starts may be too short for polling to catch, so it is looked for at the
    // controller's own change notices: the page still resuming while the controller is not busy.
    QObject::connect(&rig.controller.uploads(), &Observable::changed, rig.page(), [&] {
        if (rig.page()->resuming() && !rig.controller.uploads().busy()) sawGap = true;
    });
    ASSERT_TRUE(test::spinUntil([&] {
        // Checked on each turn of the wait, so a button enabled for only part of the loop can
        // still be caught. The wait ends when the page says it is no longer resuming.
        if (rig.page()->resuming() && (rig.pauseResume()->isEnabled() || addDay->isEnabled())) enabledInLoop = true;
        return !rig.page()->resuming();
    }));
    rig.settle();
    // Without a gap seen, the next check would prove little, since the buttons could have been
    // disabled just because the controller was busy the whole time.
    EXPECT_TRUE(sawGap);
    EXPECT_FALSE(enabledInLoop);
    EXPECT_TRUE(rig.pauseResume()->isEnabled());
    EXPECT_EQ(rig.pauseResume()->text(), "Pause all");
    EXPECT_TRUE(rig.controller.uploads().watch("DAY01")->running && rig.controller.uploads().watch("DAY02")->running);
}

// --- Panels and rows --------------------------------------------------------------------------------

TEST(Dashboard, PanelsAndRowsAreKeptAndChangedInPlace) {
    Rig rig;
    rig.start("DAY01");
    rig.start("DAY02-U1");
    // The pointers to the panel and later to the row are kept and compared after more events.
    // Equal pointers mean that the widgets were updated and not rebuilt.
    QWidget* panel = rig.day("DAY01");
    // The unit's tag comes from the part of the day's name after the hyphen, so DAY02-U1 shows U1.
    EXPECT_EQ(rig.in<StatusChip>("DAY02-U1", "day.unit")->label(), "U1");
    EXPECT_EQ(rig.in<StatusChip>("DAY02-U1", "day.unit")->colour(), colours::warmOrange);

    rig.event({{"event", "card"},
               {"watch", "DAY01"},
               {"card", "A001"},
               {"status", "verifying"},
               {"files", 4},
               {"bytes", 4'000'000}});
    QWidget* row = rig.in("DAY01", "card.A001");
    EXPECT_EQ(test::find<StatusChip>(row, "card.chip")->label(), "Verifying");
    rig.event({{"event", "card_done"}, {"watch", "DAY01"}, {"card", "A001"}, {"ok", true}});
    // A second card is added after the first has finished. Adding a row is the moment when a page
    // that rebuilt its list would lose the old row's pointer.
    rig.event({{"event", "card"}, {"watch", "DAY01"}, {"card", "B001"}, {"status", "uploading"}, {"files", 2}});
    EXPECT_EQ(rig.day("DAY01"), panel);
    EXPECT_EQ(rig.in("DAY01", "card.A001"), row);
    EXPECT_EQ(test::find<StatusChip>(row, "card.chip")->label(), "Done");
    // No progress event was sent for this card, so the full bar, at 1000, comes from the done
    // status alone.
    EXPECT_EQ(test::find<QProgressBar>(row, "card.bar")->value(), 1000);
    EXPECT_EQ(test::find<QLabel>(row, "card.size")->text(), "4.00 MB");
    // One card of the two is done. The size is the 4,000,000 bytes of A001 alone, since the event
    // for B001 brought no bytes.
    EXPECT_EQ(rig.in<ElidedLabel>("DAY01", "day.summary")->fullText(),
              QString::fromStdString(rig.offload("DAY01")) + "   ·   1 of 2 done · 4.00 MB");
    EXPECT_FALSE(rig.in("DAY01", "day.empty")->isVisible());

    // Outside text stays plain and on one line; a long path is cut with an ellipsis.
    const std::string markup = "<b>bad</b> " + std::string(400, 'x');
    // The message holds markup and 400 characters without a space. It must come through unchanged
    // in the full text, while the shown text is cut to the width.
    rig.event({{"event", "error"}, {"watch", "DAY01"}, {"card", "B001"}, {"message", markup}});
    auto* detail = test::find<ElidedLabel>(rig.in("DAY01", "card.B001"), "card.detail");
    EXPECT_EQ(detail->textFormat(), Qt::PlainText);
    EXPECT_EQ(detail->fullText(), QString::fromStdString(markup));
    EXPECT_TRUE(detail->shownText().endsWith(QChar(0x2026)));

    rig.event({{"event", "materials"},
               {"watch", "DAY01"},
               {"status", "incomplete"},
               {"files", 6},
               {"failed", {"a.wav", "b.wav", "c.wav", "d.wav", "e.wav", "f.wav"}}});
    EXPECT_EQ(rig.in<StatusChip>("DAY01", "materials.chip")->label(), "6 failed");
    EXPECT_TRUE(rig.in<ElidedLabel>("DAY01", "materials.detail")->fullText().contains("d.wav +2."));
    // The other day has had no materials event, so its materials section stays hidden. This also
    // shows that the event above went only to the day it named.
    EXPECT_FALSE(rig.in("DAY02-U1", "materials")->isVisible());

    // The core's end is shown in a banner for the whole page. Its text is plain as well, so markup
    // in it would appear as typed.
    rig.controller.handleEvent({{"event", "exited"}});
    rig.settle();
    EXPECT_TRUE(test::find<QWidget>(rig.page(), "dash.fatal")->isVisible());
    EXPECT_EQ(test::find<QLabel>(rig.page(), "dash.fatal.text")->textFormat(), Qt::PlainText);
}

TEST(Dashboard, SpanishHeaderAndRows) {
    Rig rig;
    rig.start("DAY01");
    rig.event({{"event", "card"}, {"watch", "DAY01"}, {"card", "A001"}, {"status", "verifying"}, {"files", 3}});
    // The card is there before the language changes, so its row is retranslated in place and not
    // simply created in Spanish.
    rig.useSpanish();
    EXPECT_EQ(rig.chip()->label(), "Monitoreando 1 jornada");
    EXPECT_EQ(rig.pauseResume()->text(), "Pausar todo");
    EXPECT_EQ(test::find<QPushButton>(rig.page(), "dash.addDay")->text(), "Agregar jornada");
    EXPECT_EQ(test::find<StatusChip>(rig.in("DAY01", "card.A001"), "card.chip")->label(), "Verificando");
    EXPECT_EQ(rig.in<QPushButton>("DAY01", "day.reports")->text(), "Reportes");
}

TEST(Dashboard, AtTheSmallestWindowTheHeaderChipKeepsItsWholeText) {
    Rig rig;
    for (const char* day : {"DAY01", "DAY02", "DAY03"}) rig.start(day);
    // Three days with the "no new cards" suffix give the header a long chip text, and so a strict
    // test of the smallest width.
    rig.event({{"event", "idle"}});
    rig.frame->resize(test::kSmallestWindow);
    for (const auto& [lang, text] : {std::pair<const char*, const char*>{"en", "Watching 3 days · no new cards"},
                                     {"es", "Monitoreando 3 jornadas · sin tarjetas nuevas"}}) {
        SCOPED_TRACE(lang);
        rig.locale->choose(std::string(lang));
        // The chip with the language's text and the layout that grows it to the text.
        (void)QTest::qWaitFor(
            [&] {
                // Both conditions are needed: the label changes first and the layout widens the
                // chip afterwards, so a check on the text alone could measure the old width.
                return rig.chip()->label().toStdString() == text &&
                       rig.chip()->width() >= rig.chip()->sizeHint().width();
            },
            20000);
        // The result of the wait above is dropped on purpose. These checks repeat its conditions,
        // so a timeout is reported with the real text and width.
        EXPECT_EQ(rig.chip()->label().toStdString(), text);
        EXPECT_GE(rig.chip()->width(), rig.chip()->sizeHint().width()) << "grown to its text";
        test::expectTextsFit(test::find(rig.page(), "dash.header"));
    }
}

TEST(Dashboard, AtTheSmallestWindowTheHeaderFitsAndTheLogKeepsItsShare) {
    Rig rig;
    rig.start("DAY01");
    rig.start("DAY02-U2");
    rig.event({{"event", "card"}, {"watch", "DAY01"}, {"card", "A001"}, {"status", "uploading"}, {"files", 3}});
    rig.frame->resize(test::kSmallestWindow);
    for (const auto& [lang, text] :
         {std::pair<const char*, const char*>{"en", "Watching 2 days"}, {"es", "Monitoreando 2 jornadas"}}) {
        SCOPED_TRACE(lang);
        rig.locale->choose(std::string(lang));
        // The page in the language and its header at the window's width before they are looked at.
        auto* header = test::find(rig.page(), "dash.header");
        (void)QTest::qWaitFor(
            [&] {
                // The header's width is part of the wait because the resize reaches the layout
                // later, and texts measured at the old, wider size would fit too easily.
                return rig.chip()->label() == QString::fromUtf8(text) &&
                       header->width() == test::kSmallestWindow.width();
            },
            20000);
        ASSERT_EQ(rig.chip()->label().toStdString(), text);
        ASSERT_EQ(header->width(), test::kSmallestWindow.width());
        test::expectTextsFit(header);
        // True when each chip in the day's panel is at least as wide as it asks to be. It serves
        // only to wait for the layout; the loop below checks again and names the chip that is too
        // narrow.
        const auto chipsFit = [&](const char* day) {
            for (const StatusChip* chip : rig.day(day)->findChildren<StatusChip*>())
                if (chip->width() < chip->sizeHint().width()) return false;
            return true;
        };
        (void)QTest::qWaitFor([&] { return chipsFit("DAY01") && chipsFit("DAY02-U2"); }, 20000);
        for (const char* day : {"DAY01", "DAY02-U2"}) {
            SCOPED_TRACE(day);
            for (const StatusChip* chip : rig.day(day)->findChildren<StatusChip*>())
                EXPECT_GE(chip->width(), chip->sizeHint().width()) << chip->label().toStdString();
        }
        // The days and the log share the height 3:2.
        const auto days = [&] { return test::find(rig.page(), "dash.days")->height(); };
        // A ratio of 3:2 means the days are one and a half times as high as the log: a log of 200
        // pixels goes with 300 for the days. Two pixels of slack allow for rounding and for the
        // splitting of odd heights.
        const auto log = [&] { return test::find(rig.page(), "dash.logPanel")->height(); };
        (void)QTest::qWaitFor([&] { return std::abs(days() - log() * 1.5) <= 2.0; }, 20000);
        EXPECT_NEAR(days(), log() * 1.5, 2.0) << days() << " against " << log();
    }
    EXPECT_EQ(rig.chip()->label(), "Monitoreando 2 jornadas");
}

// --- Closing -------------------------------------------------------------------------------------------

//! Opens the close dialog of DAY01 by its button.
Dialog* openClose(Rig& rig) {
    // The dialog is waited for because it does not have to be open when the click returns. A
    // non-fatal check is used, since a fatal one cannot stand in a function that returns a value;
    // on failure the caller gets null.
    QTest::mouseClick(rig.in<QPushButton>("DAY01", "day.close"), Qt::LeftButton);
    EXPECT_TRUE(test::spinUntil([&] { return rig.dialog() != nullptr; }));
    return rig.dialog();
}

TEST(DashboardClose, QueuedStopsTheWatchAndKeepsTheDay) {
    // The reply carries its own counts, and the banner's "1/1 cards verified" is expected from
    // them.
    Rig rig(closeReply({{"day", "DAY01"}, {"status", "queued"}, {"cards_ok", 1}, {"cards_total", 1}}));
    rig.start("DAY01");
    rig.event({{"event", "card"}, {"watch", "DAY01"}, {"card", "A001"}, {"status", "done"}, {"files", 1}});
    Dialog* dialog = openClose(rig);
    EXPECT_EQ(test::find<QLabel>(dialog, "dialog.title")->text(), "Close DAY 01?");
    // Looked up with findChild, which returns null when nothing matches, because the helper used
    // elsewhere throws. The only card is done, so there is nothing to force.
    EXPECT_EQ(dialog->findChild<QCheckBox*>(QStringLiteral("close.force")), nullptr);
    // A note of spaces only must be sent as null, not as an empty or blank text.
    test::find<QPlainTextEdit>(dialog, "close.note")->setPlainText("   ");
    QTest::mouseClick(test::find<QPushButton>(dialog, "dialog.confirm"), Qt::LeftButton);
    // A queued close also stops the day's watch, so the end of running is the sign that the reply
    // has been handled.
    ASSERT_TRUE(test::spinUntil([&] { return !rig.controller.uploads().watch("DAY01")->running; }));
    rig.settle();

    // The fake core keeps the command lines it received. The close command is found by its quoted
    // name and parsed, so the test checks what was really sent and not what the dialog held.
    const auto sent = rig.fake->recorded();
    const auto close = std::find_if(sent.begin(), sent.end(),
                                    [](const std::string& l) { return l.find("\"close_day\"") != std::string::npos; });
    ASSERT_NE(close, sent.end());
    const Json args = Json::parse(*close);
    EXPECT_TRUE(args["note"].is_null());
    EXPECT_EQ(args["force"], false);

    auto* banner = rig.in<QLabel>("DAY01", "day.banner.text");
    EXPECT_TRUE(banner->text().startsWith("DAY 01 closed. 1/1 cards verified;"));
    // The day stays on the page after closing, and its close button is enabled again so that it
    // can be closed once more.
    EXPECT_TRUE(rig.in<QPushButton>("DAY01", "day.close")->isEnabled());
    EXPECT_EQ(rig.in<StatusChip>("DAY01", "day.chip")->label(), "Stopped");
}

TEST(DashboardClose, TheSpanishDialogShowsItsWholeTextAtTheSmallestWindow) {
    Rig rig;
    rig.start("DAY01");
    // One card with problems and one still uploading make the dialog show both warnings and the
    // force box, the fullest form it takes in these tests.
    rig.event({{"event", "card_done"}, {"watch", "DAY01"}, {"card", "A001"}, {"ok", false}});
    rig.event({{"event", "card"}, {"watch", "DAY01"}, {"card", "B001"}, {"status", "uploading"}});
    rig.frame->resize(test::kSmallestWindow);
    rig.useSpanish();
    Dialog* dialog = openClose(rig);
    rig.settle();
    auto* body = test::find<QLabel>(dialog, "dialog.body");
    // The body wraps, so the height it needs depends on its width. Comparing with the height for
    // its present width shows whether the last lines are cut.
    EXPECT_GE(body->height(), body->heightForWidth(body->width())) << "no line of the question is cut";
    auto* force = test::find<QCheckBox>(dialog, "close.force");
    EXPECT_GE(force->width(), force->sizeHint().width()) << force->text().toStdString();
    // The dialog is ended here, so that none is left open when the rig is taken down.
    dialog->finish(0);
}

TEST(DashboardClose, ProblemsOfferForceAndTheCountsAreThoseAtOpening) {
    // The reply leaves out the counts and puts markup in its error, so the banner must show 0/0
    // and the tags as plain characters.
    Rig rig(closeReply({{"status", "blocked"}, {"error", "<i>B002</i> missing"}}));
    rig.start("DAY01");
    rig.event({{"event", "card_done"}, {"watch", "DAY01"}, {"card", "A001"}, {"ok", false}});
    rig.event({{"event", "card"}, {"watch", "DAY01"}, {"card", "B001"}, {"status", "uploading"}});
    Dialog* dialog = openClose(rig);
    const QString body = test::find<QLabel>(dialog, "dialog.body")->text();
    EXPECT_TRUE(body.contains("1 card is still uploading here: close the day once it finishes."));
    EXPECT_TRUE(body.contains("1 card has problems: the day will be blocked unless you force it."));
    // A card finishing while the dialog is open changes nothing in it.
    rig.event({{"event", "card_done"}, {"watch", "DAY01"}, {"card", "B001"}, {"ok", false}});
    // Had the text followed the cards, it would now speak of two cards with problems and none
    // uploading. The operator confirms the question as it was asked.
    EXPECT_EQ(test::find<QLabel>(dialog, "dialog.body")->text(), body);
    auto* force = test::find<QCheckBox>(dialog, "close.force");
    // Forcing is off until the operator ticks it, so confirming without a change does not force
    // the day.
    EXPECT_FALSE(force->isChecked());
    force->setChecked(true);
    // The spaces at both ends and the line break must be trimmed, so that the core receives "B002
    // re-copied".
    test::find<QPlainTextEdit>(dialog, "close.note")->setPlainText("  B002 re-copied \n");
    QTest::mouseClick(test::find<QPushButton>(dialog, "dialog.confirm"), Qt::LeftButton);
    // A blocked close leaves the watch running, so the wait looks for a stored close result and
    // not for a stopped watch as in the queued case.
    ASSERT_TRUE(test::spinUntil([&] { return rig.controller.uploads().watch("DAY01")->closeResult.has_value(); }));
    rig.settle();

    const auto sent = rig.fake->recorded();
    const auto close = std::find_if(sent.begin(), sent.end(),
                                    [](const std::string& l) { return l.find("\"close_day\"") != std::string::npos; });
    ASSERT_NE(close, sent.end());
    const Json args = Json::parse(*close);
    EXPECT_EQ(args["note"], "B002 re-copied");
    EXPECT_EQ(args["force"], true);
    // Blocked: the watch keeps running, the amber banner shows the plain error and 0/0.
    EXPECT_TRUE(rig.controller.uploads().watch("DAY01")->running);
    auto* banner = rig.in<QLabel>("DAY01", "day.banner.text");
    EXPECT_EQ(banner->textFormat(), Qt::PlainText);
    EXPECT_TRUE(banner->text().startsWith("DAY 01 closed but blocked: 0/0 cards verified. <i>B002</i> missing Wait"));
}

TEST(DashboardClose, Failures) {
    struct Row {
        const char* name;
        const char* error;
        // True when a notice is expected on screen. A refusal with 401 goes to the log only, while
        // any other failure here is shown as well.
        bool notice;
    };
    const Row rows[] = {
        {"ended session", "Varnex refused the request (401)", false},
        {"other failure", "<b>Varnex</b> is down", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own rig, so the last log line and the notice cannot come from the row
        // before.
        Rig rig(closeReply({{"ok", false}, {"error", row.error}}));
        rig.start("DAY01");
        Dialog* dialog = openClose(rig);
        QTest::mouseClick(test::find<QPushButton>(dialog, "dialog.confirm"), Qt::LeftButton);
        // Both conditions are needed. The list of closing days is also empty before the close has
        // begun, so it counts only once the command is seen at the core.
        ASSERT_TRUE(test::spinUntil([&] {
            const auto sent = rig.fake->recorded();
            const bool asked = std::any_of(sent.begin(), sent.end(), [](const std::string& l) {
                return l.find("\"close_day\"") != std::string::npos;
            });
            return asked && rig.controller.uploads().closingDays().empty();
        }));
        rig.settle();
        auto* snack = rig.frame->snack();
        EXPECT_EQ(snack->isVisible(), row.notice);
        // Logged either way, so it stays on record.
        EXPECT_EQ(rig.controller.uploads().logLines().back().text,
                  std::string("Could not close the day: ") + row.error);
        EXPECT_TRUE(rig.controller.uploads().logLines().back().error);
        if (row.notice) {
            // The error text holds markup. Comparing it whole and asking for plain text makes sure
            // that the tags are shown and not interpreted.
            EXPECT_EQ(snack->text(), QString("Could not close the day: ") + row.error);
            EXPECT_EQ(snack->textFormat(), Qt::PlainText);
            // An error notice waits for the operator: still there long after a short notice
            // would have gone, until dismissed.
            EXPECT_TRUE(snack->waitsForDismissal());
            // Waits 200 ms beyond the notice's own duration, so a notice that closed on its timer
            // would be gone by the next check.
            test::spinFor(std::chrono::milliseconds(snack->duration() + 200));
            EXPECT_TRUE(snack->isVisible());
            QTest::mouseClick(test::find<QToolButton>(snack, "snack.dismiss"), Qt::LeftButton);
            EXPECT_FALSE(snack->isVisible());
        }
    }
}

TEST(DashboardClose, ButtonShowsTheSpinnerWhileClosing) {
    Rig rig(
        Json{{"on", {{"close_day", Json::array({Json{{"sleep_ms", 300}}, Json{{"reply", {{"status", "queued"}}}}})}}}});
    rig.start("DAY01");
    Dialog* dialog = openClose(rig);
    QTest::mouseClick(test::find<QPushButton>(dialog, "dialog.confirm"), Qt::LeftButton);
    auto* button = rig.in<BusyButton>("DAY01", "day.close");
    // The scripted 300 ms before the reply leaves time to see the busy state. The button must be
    // disabled throughout it, so that a second click cannot send another close.
    ASSERT_TRUE(test::spinUntil([&] { return button->busy(); }));
    EXPECT_FALSE(button->isEnabled());
    ASSERT_TRUE(test::spinUntil([&] { return !button->busy(); }));
}

// --- Leaving -----------------------------------------------------------------------------------------

TEST(Dashboard, RemovingDays) {
    Rig rig;
    rig.start("DAY01");
    rig.start("DAY02");
    // The days are put into the settings by hand, so the test can see that removing one takes it
    // from the settings as well as from the controller.
    rig.settings->addDay({"DAY01", rig.offload("DAY01"), {}});
    rig.settings->addDay({"DAY02", rig.offload("DAY02"), {}});

    QTest::mouseClick(rig.in<QToolButton>("DAY01", "day.remove"), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return rig.dialog() != nullptr; }));
    // The day name never breaks across lines: no-break spaces inside it.
    EXPECT_EQ(test::find<QLabel>(rig.dialog(), "dialog.title")->text(),
              QString::fromUtf8("Stop watching DAY\u00A001?"));
    // Cancelling comes first and must leave the watch running, which shows that the click alone
    // removes nothing.
    QTest::mouseClick(test::find<QPushButton>(rig.dialog(), "dialog.cancel"), Qt::LeftButton);  // keep watching
    rig.settle();
    EXPECT_TRUE(rig.controller.uploads().watch("DAY01")->running);

    for (const char* day : {"DAY01", "DAY02"}) {
        QTest::mouseClick(rig.in<QToolButton>(day, "day.remove"), Qt::LeftButton);
        ASSERT_TRUE(test::spinUntil([&] { return rig.dialog() != nullptr; }));
        QTest::mouseClick(test::find<QPushButton>(rig.dialog(), "dialog.confirm"), Qt::LeftButton);
        // Removal is complete when the controller no longer knows the day. A day that is merely
        // stopped would still return a watch.
        ASSERT_TRUE(test::spinUntil([&] { return rig.controller.uploads().watch(day) == nullptr; }));
        rig.settle();
        // Removing the first of two days keeps the dashboard with the other one. Only after the
        // last does the frame go to the setup page, as checked below the loop.
        if (std::string(day) == "DAY01") {
            EXPECT_EQ(rig.kind(), PageKind::dashboard);
            EXPECT_EQ(rig.settings->days.size(), 1u);
            EXPECT_THROW(rig.day("DAY01"), std::runtime_error);
        }
    }
    EXPECT_EQ(rig.kind(), PageKind::setup);
    EXPECT_TRUE(rig.settings->days.empty());
}

TEST(Dashboard, AReportTheServerDidNotTakeAndTheSessionItsPostEnded) {
    // The stand-in stopped during the card: the report is kept and says so on its row, not in
    // the done colour; the core's line about it is a warning. Then the server drops the session
    // (every call answers 401): the post's refusal ends it once the server refuses the token of
    // now too, and the sign-in page asks for it (no password remembered). Signed in again, the
    // core posts the report with the new token.
    Rig rig;
    rig.start("DAY01");
    // The events are written as the JSON text they arrive in. The card is reported as done before
    // its report is marked unsent, so the row must step back from the done colour to the pending
    // one.
    for (
        const char* e :
        {R"({"event":"card","watch":"DAY01","card":"C001_BIG","status":"done","files":3,"bytes":1200000000})",
         R"({"event":"log","watch":"DAY01","level":"warning","message":"Could not send the report to Varnex: connection refused"})",
         R"({"event":"report","watch":"DAY01","card":"C001_BIG","report_unsent":true,"error":"not posted: connection refused"})",
         R"({"event":"card_done","watch":"DAY01","card":"C001_BIG","ok":true,"summary":{"uploaded":3}})"})
        rig.event(Json::parse(e));
    auto* row = rig.in<QWidget>("DAY01", "card.C001_BIG");
    EXPECT_EQ(test::find<StatusChip>(row, "card.chip")->label(), "Uploaded");
    EXPECT_EQ(test::find<StatusChip>(row, "card.chip")->colour(), colours::amber);
    EXPECT_EQ(test::find<ElidedLabel>(row, "card.detail")->fullText(), "3 files · 1.20 GB · report pending");
    const auto& lines = rig.controller.uploads().logLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogLine& l) {
        // The core sent this line as a warning, and the log must mark it in the same way as an
        // error.
        return l.error && l.text == "Could not send the report to Varnex: connection refused";
    }));
    rig.useSpanish();
    // The row found before the language change is used again, which holds because rows are kept
    // and only their texts change.
    EXPECT_EQ(test::find<ElidedLabel>(row, "card.detail")->fullText(), "3 archivos · 1.20 GB · reporte pendiente");

    // The server now accepts another token than the one the session holds, so a check of the
    // session's token is refused too. That is what lets the refused post end the session.
    rig.server.set_token("dropped");
    rig.event(Json::parse(
        R"({"event":"report","watch":"DAY01","card":"C001_BIG","report_unsent":true,"error":"not posted: 401 session_expired","refused":401})"));
    ASSERT_TRUE(test::spinUntil([&] { return rig.kind() == PageKind::signIn; }));
    EXPECT_EQ(rig.session->errorKind(), SessionErrorKind::endedSignInAgain);
    rig.signIn();
    rig.settle();
    ASSERT_EQ(rig.kind(), PageKind::dashboard);
    rig.event(
        Json::parse(R"({"event":"report","watch":"DAY01","card":"C001_BIG","report_unsent":false,"error":null})"));
    // The row is looked up again because the sign-in page took the dashboard's place in between,
    // so the old pointer may no longer be valid.
    row = rig.in<QWidget>("DAY01", "card.C001_BIG");
    EXPECT_EQ(test::find<StatusChip>(row, "card.chip")->colour(), colours::okGreen);
    EXPECT_EQ(test::find<ElidedLabel>(row, "card.detail")->fullText(), "3 archivos · 1.20 GB · reporte generado");
}

TEST(Dashboard, ASignOutWhileACardFinishesKeepsTheNewSession) {
    // Signed out and in again while C001_BIG uploads: its report went with the old token and
    // was refused. That refusal is the old token's: the new session stays (no sign-in page, no
    // silent sign-in), the core is handed the token of now again and posts the report with it.
    Rig rig;
    // As App's entry hands every token of a signed-in session to the core.
    QObject::connect(rig.session.get(), &Observable::changed, &rig.controller, [&rig] {
        // Only tokens of a signed-in session are passed on, so the notices sent while signing out
        // do not reach the core with a token.
        if (rig.session->status() == SessionStatus::signedIn)
            if (const auto token = rig.session->token()) rig.controller.setToken(*token);
    });
    rig.start("DAY01");
    rig.useSpanish();
    rig.event(Json::parse(
        R"({"event":"card","watch":"DAY01","card":"C001_BIG","status":"uploading","files":3,"bytes":1200000000})"));
    // Kept for comparison: the test means something only if the second sign-in yields another
    // token, which is asserted below before going on.
    const auto old = rig.session->token();
    rig.menu("signout");
    ASSERT_TRUE(test::spinUntil([&] { return rig.kind() == PageKind::signIn; }));
    rig.signIn();
    ASSERT_TRUE(test::spinUntil([&] { return rig.kind() == PageKind::dashboard; }));
    const auto now = rig.session->token();
    ASSERT_TRUE(now && now != old);
    // The counts so far are recorded, because the two sign-ins have already made such requests.
    // Only the difference after the refusal says anything.
    const auto logins = rig.server.requests_to("POST", "/auth/login").size();
    // Counts the set_token commands that carry the present token. That token was already handed
    // over at sign-in, so the proof of a second handover is a rise in this count and not its mere
    // presence.
    const auto handedNow = [&] {
        const auto sent = rig.fake->recorded();
        return std::count_if(sent.begin(), sent.end(), [&](const std::string& l) {
            return l.find("\"set_token\"") != std::string::npos && l.find(*now) != std::string::npos;
        });
    };
    const auto handed = handedNow();
    const auto checks = rig.server.requests_to("GET", "/auth/me").size();

    rig.event(Json::parse(
        R"({"event":"report","watch":"DAY01","card":"C001_BIG","report_unsent":true,"error":"not posted: 401 session_expired","refused":401})"));
    ASSERT_TRUE(test::spinUntil([&] { return handedNow() > handed; })) << "the token of now handed again";
    // One check with the server is enough to learn that the present token is still good. More
    // would mean repeated checks, and none would mean that the session was trusted or ended
    // blindly.
    EXPECT_EQ(rig.server.requests_to("GET", "/auth/me").size(), checks + 1) << "checked once with the server";
    EXPECT_EQ(rig.session->status(), SessionStatus::signedIn);
    EXPECT_EQ(rig.session->token(), now);
    EXPECT_FALSE(rig.session->message());
    EXPECT_EQ(rig.server.requests_to("POST", "/auth/login").size(), logins) << "no silent sign-in";
    EXPECT_EQ(rig.kind(), PageKind::dashboard);

    rig.event(
        Json::parse(R"({"event":"card_done","watch":"DAY01","card":"C001_BIG","ok":true,"summary":{"uploaded":3}})"));
    // The unsent flag is cleared only here, after the card is done, and then the row takes the
    // done colour and says that the report was written.
    rig.event(
        Json::parse(R"({"event":"report","watch":"DAY01","card":"C001_BIG","report_unsent":false,"error":null})"));
    auto* row = rig.in<QWidget>("DAY01", "card.C001_BIG");
    EXPECT_EQ(test::find<StatusChip>(row, "card.chip")->colour(), colours::okGreen);
    EXPECT_EQ(test::find<ElidedLabel>(row, "card.detail")->fullText(), "3 archivos · 1.20 GB · reporte generado");
}

TEST(Dashboard, TheIconButtonsHaveNamesInEitherLanguage) {
    // A screen reader reads a button's text, or its name where it shows only an icon: none is
    // left without one.
    Rig rig;
    rig.start("DAY01");
    const auto names = [&] {
        std::map<std::string, std::string> out;
        for (const QAbstractButton* b : rig.page()->findChildren<QAbstractButton*>()) {
            // Visibility is asked relative to the page, so buttons hidden by the page's own state
            // are skipped whatever the state of the window.
            if (!b->isVisibleTo(rig.page())) continue;
            EXPECT_FALSE(b->text().isEmpty() && b->accessibleName().isEmpty()) << b->objectName().toStdString();
            // Names are collected by object name, and a repeated one would keep only its last
            // button. With one day watched there is a single day.remove to look up.
            out[b->objectName().toStdString()] = b->accessibleName().toStdString();
        }
        return out;
    };
    auto en = names();
    EXPECT_EQ(en["dash.menu"], "More");
    EXPECT_EQ(en["day.remove"], "Stop watching this day");
    rig.useSpanish();
    auto es = names();
    EXPECT_EQ(es["dash.menu"], QString::fromUtf8("Más").toStdString());
    EXPECT_EQ(es["day.remove"], "Dejar de monitorear esta jornada");
}

TEST(Dashboard, RowsOfACoreThatDiedAreStopped) {
    Rig rig;
    rig.start("DAY01");
    rig.useSpanish();
    for (
        const char* e :
        {R"({"event":"card","watch":"DAY01","card":"A001","status":"uploading","files":3,"bytes":1200000000})",
         R"({"event":"progress","watch":"DAY01","card":"A001","done":1300000000,"total":2400000000,"rate":6250000.0})"})
        rig.event(Json::parse(e));
    // The numbers follow from the progress event: 6,250,000 bytes a second is 50 Mbps, and
    // 1,100,000,000 bytes remaining at that rate take 176 s, which is 2m 56s.
    auto* detail = rig.in<ElidedLabel>("DAY01", "card.detail");
    EXPECT_EQ(detail->fullText(), "0/3 archivos · 50 Mbps · faltan 2m 56s");
    rig.event(Json::parse(R"({"event":"exited"})"));
    // No event names the card after the core ends, so the page must mark the unfinished card, as
    // well as its day, as stopped by itself.
    EXPECT_EQ(rig.in<StatusChip>("DAY01", "card.chip")->label(), "Detenida");
    EXPECT_EQ(detail->fullText(), "0/3 archivos · detenida") << "no rate, no time left";
    EXPECT_EQ(rig.in<StatusChip>("DAY01", "day.chip")->label(), "Detenida");
}

TEST(Dashboard, SignOutStopsEveryWatchAndTheNextSignInShowsThemStopped) {
    Rig rig;
    rig.start("DAY01");
    rig.start("DAY02");
    rig.menu("signout");
    ASSERT_TRUE(test::spinUntil([&] { return rig.session->status() == SessionStatus::signedOut; }));
    rig.settle();
    EXPECT_EQ(rig.kind(), PageKind::signIn);
    // The command is matched with its quotes, so longer names that contain the word do not count.
    // One stop for each watch is expected, and none twice.
    const auto sent = rig.fake->recorded();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const std::string& l) { return l.find("\"stop\"") != std::string::npos; }),
              2);
    EXPECT_FALSE(rig.controller.uploads().anyRunning());

    rig.signIn();
    rig.settle();
    ASSERT_EQ(rig.kind(), PageKind::dashboard);
    // The days outlive the sign-out but stay stopped: signing in again does not resume them, and
    // the button offers to do so.
    EXPECT_EQ(rig.pauseResume()->text(), "Resume all");
    EXPECT_EQ(rig.in<StatusChip>("DAY02", "day.chip")->label(), "Stopped");
}

TEST(Dashboard, ChangeProjectForgetsTheDaysAndTheProject) {
    Rig rig;
    // The project is saved before the page is built, so that the header has a name to show and the
    // change of project has something to forget.
    rig.settings->saveProject("p1", "Feature");
    rig.start("DAY01");
    EXPECT_EQ(test::find<QLabel>(rig.page(), "dash.project")->text(), "Feature");
    rig.menu("project");
    ASSERT_TRUE(test::spinUntil([&] { return rig.kind() == PageKind::setup; }));
    EXPECT_TRUE(rig.controller.uploads().watches().empty());
    // A project counts as forgotten both when its id is absent and when it is present but empty.
    EXPECT_FALSE(rig.settings->projectId.has_value() && !rig.settings->projectId->empty());
}

TEST(Dashboard, ReportsOpenTheStateFolderElseTheOffload) {
    Rig rig;
    rig.start("DAY01");
    // The first click comes before the state folder exists and must open the offload folder. The
    // second comes after it is made, so the choice has to be taken at each click.
    QTest::mouseClick(rig.in<QPushButton>("DAY01", "day.reports"), Qt::LeftButton);
    fs::create_directories(rig.offload("DAY01") + "/.qz_uploader");
    QTest::mouseClick(rig.in<QPushButton>("DAY01", "day.reports"), Qt::LeftButton);
    rig.settle();
    ASSERT_EQ(rig.opener.opened().size(), 2u);
    // The opener records URLs. Turning them back into local paths avoids depending on how a URL
    // encodes the characters of the temporary folder.
    EXPECT_EQ(QUrl(QString::fromStdString(rig.opener.opened()[0])).toLocalFile().toStdString(), rig.offload("DAY01"));
    EXPECT_EQ(QUrl(QString::fromStdString(rig.opener.opened()[1])).toLocalFile().toStdString(),
              rig.offload("DAY01") + "/.qz_uploader");
}

// --- Log -------------------------------------------------------------------------------------------------

TEST(Dashboard, LogLinesBreakBetweenWordsAtTheSmallestWindow) {
    // The log's rows at the smallest window: a long line is broken between its words, never
    // inside one; only a word wider than the whole row (a long path) is broken where it must.
    Rig rig;
    rig.start("DAY01");
    rig.useSpanish();
    rig.frame->resize(test::kSmallestWindow);
    rig.event(Json::parse(
        R"({"event":"scanned","watch":"DAY01","cards":1,"cards_bytes":2930000,"materials":0,"has_sound":false})"));
    // The folder's name of 300 characters has no place to break and is wider than a row at the
    // smallest window, so a break inside it cannot be avoided.
    const std::string path = "/Volumes/" + std::string(300, 'x') + "/A001C001.mov";
    rig.event(Json{{"event", "log"}, {"watch", "DAY01"}, {"message", "Card " + path + " read"}});
    auto* log = qobject_cast<LogPanel*>(rig.page()->logView());
    ASSERT_TRUE(log);
    // The two lines of interest are counted from the end, as the model may already hold others:
    // the scan's sentence is the last but one, and the path is the last.
    const int rows = log->model()->rowCount();
    ASSERT_GE(rows, 2);
    const auto& lines = rig.controller.uploads().logLines();
    const QStringList sentence = log->shownRows(rows - 2);
    // The shown rows joined together must give the line exactly, so wrapping neither loses a
    // character nor adds one.
    EXPECT_EQ(sentence.join(QString()), q(lines[lines.size() - 2].text));
    // A sentence that fitted on one row would leave the loop below with nothing to check, so the
    // test stops here in that case.
    ASSERT_GT(sentence.size(), 1) << "the row is narrower than the line";
    for (int i = 0; i + 1 < sentence.size(); ++i)
        EXPECT_TRUE(sentence[i].endsWith(QLatin1Char(' '))) << "broken inside a word: " << sentence[i].toStdString();
    const QStringList withPath = log->shownRows(rows - 1);
    EXPECT_EQ(withPath.join(QString()), q(lines.back().text));
    EXPECT_GT(withPath.size(), 2) << "a path wider than the row is broken, not cut";
    EXPECT_TRUE(withPath.first().endsWith(QLatin1Char('/')) || withPath.first().endsWith(QLatin1Char(' ')))
        << "a path breaks after a slash before it breaks inside a name: " << withPath.first().toStdString();
}

TEST(Dashboard, LogKeepsFollowingPastTheRingsSize) {
    Rig rig;
    rig.start("DAY01");
    QListView* view = rig.page()->logView();
    // Seven batches of 500 make 3500 lines, more than the 3000 the model holds. Settling after
    // each batch lets the view refresh before, at and after the point where old lines start to
    // drop out.
    for (int batch = 0; batch < 7; ++batch) {
        for (int i = 0; i < 500; ++i)
            rig.controller.handleEvent(
                {{"event", "log"}, {"message", "line " + std::to_string(batch * 500 + i)}, {"stderr", i % 2 == 0}});
        rig.settle();
    }
    ASSERT_TRUE(test::spinUntil([&] {
        return view->verticalScrollBar()->value() == view->verticalScrollBar()->maximum() &&
               view->verticalScrollBar()->maximum() > 0;
    }));
    LogModel* model = rig.page()->logModel();
    EXPECT_EQ(model->rowCount(), 3000);
    EXPECT_EQ(model->data(model->index(2999), Qt::DisplayRole).toString(), "line 3499");
    EXPECT_EQ(model->data(model->index(2999), LogModel::ErrorRole).toBool(), false);
    EXPECT_EQ(model->data(model->index(0), LogModel::TimeRole).toString().size(), 8);
    // The newest line is on screen.
    EXPECT_TRUE(view->viewport()->rect().intersects(view->visualRect(model->index(2999))));
    // A row a thousand lines earlier must be off screen. Otherwise a view that claimed to show
    // every row would pass the check above.
    EXPECT_FALSE(view->viewport()->rect().intersects(view->visualRect(model->index(2000))));

    // The painted rows copy as text.
    view->setFocus();
    // The rows are painted and not made of text widgets, so copying has to go through the
    // selection. The clipboard text is compared only at its end, because more precedes the
    // message.
    view->selectionModel()->select(model->index(2999), QItemSelectionModel::ClearAndSelect);
    QTest::keySequence(view, QKeySequence::Copy);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().endsWith(" line 3499"));
}

TEST(Dashboard, ALongLogLineWrapsWholeAndTheLogStaysAtItsEndThroughAResize) {
    Rig rig;
    rig.start("DAY01");
    // Eighty short lines give the log enough to scroll, so being at the end is a real position and
    // not the only one.
    for (int i = 0; i < 80; ++i)
        rig.controller.handleEvent({{"event", "log"}, {"message", "line " + std::to_string(i)}});
    std::string longLine = "Report C001_BIG: not posted:";
    for (int i = 0; i < 40; ++i) longLine += " 401 session_expired";
    rig.event({{"event", "log"}, {"message", longLine}, {"level", "warning"}});
    QListView* view = rig.page()->logView();
    LogModel* model = rig.page()->logModel();
    // These indexes stay valid through the resizes because no line is added after them.
    const QModelIndex last = model->index(model->rowCount() - 1);
    const QModelIndex before = model->index(model->rowCount() - 2);
    // The line before is short and takes a single row, so its height is the measure: at least
    // three times that, less 6 pixels of slack for the spacing.
    EXPECT_GE(view->visualRect(last).height(), 3 * view->visualRect(before).height() - 6)
        << "the whole line, on several rows";
    // At the end: the newest line's last row at the bottom, the whole line where the log's share
    // of the window holds it (at the smallest window it may not: then its end).
    const auto atEnd = [&] {
        const QScrollBar* bar = view->verticalScrollBar();
        const QRect row = view->visualRect(last);
        const QRect shown = view->viewport()->rect();
        // The scroll bar at its maximum is not enough, since row heights left over from the old
        // width could put the wrong rows there. The last row's bottom must also meet the
        // viewport's, within one pixel.
        return bar->maximum() > 0 && bar->value() == bar->maximum() && std::abs(row.bottom() - shown.bottom()) <= 1 &&
               (row.height() > shown.height() || shown.contains(row));
    };
    ASSERT_TRUE(test::spinUntil(atEnd));
    // The sizes go down to the smallest window, up past the starting size and then to one between.
    // Each changes how many rows the long line wraps to, so the log has to find its end again.
    for (const QSize size : {test::kSmallestWindow, QSize(1400, 1000), QSize(1000, 700)}) {
        SCOPED_TRACE(size.width());
        rig.frame->resize(size);
        rig.settle();
        EXPECT_TRUE(test::spinUntil(atEnd)) << "the newest line whole at the bottom, no older rows in its place";
    }
}

}  // namespace
}  // namespace qz::app::dashboard_page_test
