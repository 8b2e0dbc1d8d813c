// The visual kit and the window's parts on the offscreen platform: the step header at its ends,
// the status pill's width, the language menu without a choice, outside text shown literally,
// one refresh per turn of the event loop, dialogs dismissed by a click outside or Esc (not
// progress dialogs), an awaited page push and the snack's time.

#include "qz_uploader_app/ui/visual_kit.hpp"
#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/plugins/ini_preferences.hpp"
#include "qz_uploader_app/ui/language_menu.hpp"
#include "qz_uploader_app/ui/translations.hpp"
#include "qz_uploader_app/ui/view.hpp"
#include "qz_uploader_app/ui/window.hpp"
#include "tests/app/page_rig.hpp"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QToolButton>

namespace qz::app {
namespace {

TEST(QzSteps, FirstAndLastStep) {
    test::uiApp();
    // Steps count from 0 and their marks from 1: step 0 shows "1" and step 3 shows "4".
    QzSteps steps(0);
    EXPECT_EQ(steps.mark(0), "1");
    EXPECT_EQ(steps.circleColour(0), QColor::fromRgba(colours::accentCyan));
    EXPECT_EQ(steps.markColour(0), QColor::fromRgba(colours::ink));
    // Steps still to come show their number, with number and name muted.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(steps.mark(i), QString::number(i + 1));
        EXPECT_EQ(steps.markColour(i), QColor::fromRgba(colours::muted));
        EXPECT_EQ(steps.nameColour(i), QColor::fromRgba(colours::muted));
    }
    EXPECT_EQ(steps.stepName(0), "Disks");

    // At the last step the three before it are done and show a tick in place of their number,
    // while the current one keeps its number.
    steps.setStep(3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(steps.mark(i), "✓");
        EXPECT_EQ(steps.markColour(i), QColor::fromRgba(colours::okGreen));
    }
    EXPECT_EQ(steps.mark(3), "4");
    EXPECT_EQ(steps.circleColour(3), QColor::fromRgba(colours::accentCyan));
    EXPECT_TRUE(steps.nameBold(3));
    EXPECT_EQ(steps.stepName(3), "Delivery");
    // A step past the end is held at the last one, 3, rather than leaving every step done.
    steps.setStep(9);
    EXPECT_EQ(steps.step(), 3);
    // It paints without a display.
    EXPECT_FALSE(steps.grab().isNull());
}

TEST(StatusChip, GrowsWithItsLabelAndKeepsItsDot) {
    test::uiApp();
    StatusChip small("OK", colours::okGreen);
    StatusChip wide("Waiting for the manifest to settle", colours::amber);
    // The margin of 100 pixels makes sure the label itself widens the chip and not a small
    // difference in padding; the height must not follow.
    EXPECT_GT(wide.sizeHint().width(), small.sizeHint().width() + 100);
    EXPECT_EQ(wide.sizeHint().height(), small.sizeHint().height());
    EXPECT_EQ(wide.label(), "Waiting for the manifest to settle");
    EXPECT_EQ(wide.colour(), colours::amber);
}

TEST(ScrollBars, AreDrawnInTheKitsColours) {
    test::uiApp();
    QScrollBar bar(Qt::Vertical);
    bar.setRange(0, 100);
    // The thumb's share of the track is the page step over range plus page step: 100 / (100 + 100)
    // is half, about 100 of the 200 pixels. So both points, at 8 and at 60, lie on the thumb.
    bar.setPageStep(100);
    bar.resize(10, 200);
    bar.show();
    const QImage image = bar.grab().toImage();
    // The thumb starts at the top (no arrow button above it) in dim, on no track.
    EXPECT_EQ(image.pixelColor(4, 8), QColor::fromRgba(colours::dim));
    EXPECT_EQ(image.pixelColor(4, 60), QColor::fromRgba(colours::dim));
    // Now the share is 10 / (100 + 10), about 18 of 200 pixels. The point at 8 is still on the
    // thumb and the one at 190 far below it.
    bar.setPageStep(10);
    const QImage shorter = bar.grab().toImage();
    EXPECT_EQ(shorter.pixelColor(4, 8), QColor::fromRgba(colours::dim));
    EXPECT_NE(shorter.pixelColor(4, 190), QColor::fromRgba(colours::dim)) << "the track is not the thumb";
}

TEST(BarButton, ElidesAtTheEndOfAWordWithTheWholeTextAsTooltip) {
    test::uiApp();
    BarButton button("b", "text", "back", nullptr);
    button.setText(QStringLiteral("Check for updates"));
    button.resize(button.sizeHint());
    button.show();
    EXPECT_EQ(button.shownText(), "Check for updates");
    EXPECT_TRUE(button.toolTip().isEmpty());
    const QFontMetrics fm = button.fontMetrics();
    const auto advance = [&](const char* text) { return fm.horizontalAdvance(QString::fromUtf8(text)); };
    // The width the button needs besides its text. Resizing to this plus a room gives the text
    // exactly that room, whatever the font and padding are.
    const int chrome = button.sizeHint().width() - advance("Check for updates");
    struct Row {
        const char* name;
        int room;
        const char* shown;
    };
    // "for" leans on the word after it: a cut takes it along.
    const Row rows[] = {
        {"a pixel short", advance("Check for updates") - 1, "Check…"},
        {"room for the two words", advance("Check for…"), "Check…"},
        {"a pixel short of them", advance("Check for…") - 1, "Check…"},
        {"the first word", advance("Check…"), "Check…"},
    };
    // Even room for "Check for…" gives "Check…", because a cut may not leave "for" at the end. In
    // each row text() stays whole and the tooltip carries it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        button.resize(chrome + row.room, button.height());
        EXPECT_EQ(button.textRoom(), row.room);
        EXPECT_EQ(button.shownText(), QString::fromUtf8(row.shown));
        EXPECT_EQ(button.toolTip(), "Check for updates");
        EXPECT_EQ(button.text(), "Check for updates");
    }
    EXPECT_EQ(button.minimumSizeHint().width(), chrome + advance("Check…")) << "it gives way to its first word";
    button.resize(button.sizeHint());
    EXPECT_EQ(button.shownText(), "Check for updates");
    // The tooltip appeared with the cut, so it has to go once the whole text fits again.
    EXPECT_TRUE(button.toolTip().isEmpty()) << "its own tooltip is taken back";
    // Set while the text fits, so this tooltip belongs to the page; the button may clear only the
    // one it set itself.
    button.setToolTip(QStringLiteral("Back"));
    button.resize(button.sizeHint() + QSize(10, 0));
    EXPECT_EQ(button.toolTip(), "Back") << "a tooltip its page gave stays";
    // With no room at all the ellipsis alone remains, never an empty text.
    EXPECT_EQ(elideAtWordEnd(QStringLiteral("Volver al tablero"), fm, 0), "…");
}

TEST(ElideAtWordEnd, NeverEndsOnAWordThatLeansOnTheNext) {
    test::uiApp();
    const QFontMetrics fm(QApplication::font());
    const auto advance = [&](const char* text) { return fm.horizontalAdvance(QString::fromUtf8(text)); };
    // A text, the head whose width is used as the room, and what must come out. `fits` is only
    // measured, so the rows hold in any font.
    struct Row {
        const char* text;
        const char* fits;  // the widest head that fits
        const char* shown;
    };
    // Leaning words go one after another: in the room of "Back to the…" first "the" and then "to"
    // are dropped, which leaves "Back…". In "The day of the shoot" the only word that fits leans
    // itself, so nothing but the ellipsis is left. The last row has room for the whole text and
    // gets no ellipsis.
    const Row rows[] = {
        {"Back to the board", "Back to the…", "Back…"},
        {"Back to the board", "Back to…", "Back…"},
        {"Volver al tablero", "Volver al…", "Volver…"},
        {"Ajustes del proyecto", "Ajustes del…", "Ajustes…"},
        {"Buscar actualizaciones de la app", "Buscar actualizaciones de la…", "Buscar actualizaciones…"},
        {"Project settings of the day", "Project settings of…", "Project settings…"},
        {"The day of the shoot", "The…", "…"},
        {"Volver al tablero", "Volver al tablero", "Volver al tablero"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text) + " in the room of " + row.fits);
        EXPECT_EQ(elideAtWordEnd(QString::fromUtf8(row.text), fm, advance(row.fits)), QString::fromUtf8(row.shown));
    }
}

TEST(Unbreakable, ADayNameInASentenceHasNoPlaceToBreak) {
    for (const char* name : {"DAY 02 - U1", "DAY 03", "DAY 04/U2", "DAY 05-U3"}) {
        SCOPED_TRACE(name);
        const QString whole = unbreakable(QString::fromUtf8(name));
        QString shown = whole;
        // Undoes the two substitutions: no-break spaces become plain ones and word joiners, which
        // have no width, are removed. What remains must be the name as it was given.
        shown.replace(QChar(0x00A0), QLatin1Char(' ')).remove(QChar(0x2060));
        EXPECT_EQ(shown, QString::fromUtf8(name)) << "it reads the same";
        const QString title = QStringLiteral("¿Dejar de monitorear ") + whole + QStringLiteral("?");
        const qsizetype start = title.indexOf(whole);
        QTextBoundaryFinder lines(QTextBoundaryFinder::Line, title);
        // Begins one past the start and stops before the end, so only places inside the name are
        // tested; a line may still break on either side of it.
        for (qsizetype at = start + 1; at < start + whole.size(); ++at) {
            lines.setPosition(at);
            EXPECT_FALSE(lines.isAtBoundary()) << "a break before position " << at;
        }
    }
}

TEST(LanguageMenu, WithoutAChoiceShowsTheSystemAndChecksSameAsSystem) {
    test::uiApp();
    MemoryPreferences prefs;
    // The system's locale comes from this function, so the result does not depend on the machine:
    // es_AR gives "ES".
    LocaleService locale(prefs, [] { return std::string("es_AR"); });
    locale.load();
    LanguageMenu menu(locale);
    EXPECT_EQ(menu.button()->text(), "ES");
    // Entry 0 follows the system, entry 1 is English and entry 2 Spanish. The mark stays on entry
    // 0 although the system's language is Spanish, because nobody chose Spanish.
    EXPECT_TRUE(menu.entry(0)->isChecked());
    EXPECT_FALSE(menu.entry(1)->isChecked());
    EXPECT_FALSE(menu.entry(2)->isChecked());
    EXPECT_EQ(menu.entry(1)->text(), "English");
    EXPECT_EQ(menu.entry(2)->text(), "Español");

    menu.entry(1)->trigger();
    // The preference is stored at once, while the button's text follows with the next refresh and
    // has to be waited for.
    EXPECT_EQ(prefs.values().at("qz_locale"), "en");
    ASSERT_TRUE(test::spinUntil([&] { return menu.button()->text() == "EN"; }));
    EXPECT_TRUE(menu.entry(1)->isChecked());
    menu.entry(0)->trigger();
    // Following the system is stored as no entry at all, so a later change of the system's
    // language is picked up.
    EXPECT_EQ(prefs.values().count("qz_locale"), 0u);
}

TEST(LanguageMenu, AChoiceTheFileCannotKeepIsToldAndHoldsForThisRun) {
    test::uiApp();
    // The file's folder is a regular file: nobody can create the file, root included.
    QTemporaryDir dir;
    QFile blocker(dir.filePath("config"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const std::string path = dir.filePath("config/preferences.ini").toStdString();
    IniPreferences prefs(path);
    LocaleService locale(prefs, [] { return std::string("en_GB"); });
    locale.load();
    QWidget window;
    window.resize(600, 400);
    auto* menu = new LanguageMenu(locale, &window);
    // The snack is made after the menu and never handed to it, so the menu has to find it when an
    // entry is triggered.
    SnackHost snack(&window);
    window.show();
    menu->entry(2)->trigger();
    EXPECT_TRUE(snack.isVisible());
    // The path fits on a line: a word joiner after each "/" keeps line breaking out of it.
    EXPECT_EQ(snack.text().toStdString(), "Could not save the setting: the preferences file cannot be written: " +
                                              QString::fromStdString(path).replace("/", "/\u2060").toStdString());
    // The language changes in memory even though the write failed.
    EXPECT_EQ(locale.code(), "es") << "the screens speak the chosen language all the same";
    ASSERT_TRUE(test::spinUntil([&] { return menu->button()->text() == "ES"; }));
    menu->entry(0)->trigger();
    // Going back to the system works without the file too: en_GB gives "en".
    EXPECT_EQ(locale.code(), "en");
}

TEST(SnackHost, APreferencesNoticeSpeaksTheAppsLanguageAndKeepsAPathThatFitsWhole) {
    test::uiApp();
    Translations translations;
    QWidget window;
    window.resize(900, 600);
    SnackHost snack(&window);
    window.show();
    // Has saveSetting() run an action that fails with the given problem and returns the notice it
    // leaves in the snack. The exception must not come out of saveSetting().
    const auto notice = [&](PreferencesError::Problem problem, const std::string& path) {
        saveSetting(&snack, [&] { throw PreferencesError(problem, path); });
        return snack.text();
    };
    const std::string path = "/home/dit/.config/QZ Ferrix/preferences.ini";
    const QString joined = QString::fromStdString(path).replace("/", "/\u2060");
    translations.use("es");
    EXPECT_EQ(notice(PreferencesError::Problem::cannotWrite, path),
              "No se pudo guardar el ajuste: no se puede escribir el archivo de preferencias: " + joined);
    EXPECT_EQ(notice(PreferencesError::Problem::damaged, path),
              "No se pudo guardar el ajuste: el archivo de preferencias está dañado: " + joined);
    // Laid out in the snack's width, the path sits whole on one line.
    QTextLayout layout(snack.text(), snack.font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    // QTextLayout hands out one line at a time, and each takes as much text as its width allows,
    // so the width has to be set before the next line is made.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
        line.setLineWidth(snack.lineWidth());
    layout.endLayout();
    const int start = static_cast<int>(snack.text().indexOf(joined));
    // A text that does not contain the path gives -1, which is no position to ask the layout
    // about.
    ASSERT_GE(start, 0);
    // The path is whole when its first and last character lie on the same line.
    EXPECT_EQ(layout.lineForTextPosition(start).lineNumber(),
              layout.lineForTextPosition(start + static_cast<int>(joined.size()) - 1).lineNumber());

    // A path longer than a line breaks where the line must.
    const std::string longPath = "/" + std::string(20, 'x') + std::string("/y").append(200, 'y') + "/prefs.ini";
    translations.use("en");
    EXPECT_EQ(
        notice(PreferencesError::Problem::cannotWrite, longPath),
        QString::fromStdString("Could not save the setting: the preferences file cannot be written: " + longPath));
}

TEST(OutsideText, MarkupIsShownLiterally) {
    test::uiApp();
    const QString markup = "<b>x</b><img src=\"file:///etc/hostname\">";
    // Both helpers make labels without a parent, so the loop deletes each one itself. With Qt's
    // automatic format this text would be taken for rich text and its image tag would be acted on.
    for (QLabel* label : {plainLabel(markup), roleLabel(TextRole::body, markup)}) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->text(), markup);
        delete label;
    }
}

// Gives the test a notification it can raise whenever it wants.
class Counter : public Observable {
public:
    void poke() { notify(); }
};

// Watches the counter and adds nothing else; the refreshes are counted by View itself.
class CountingView : public View {
public:
    explicit CountingView(Counter& c) { watch(c); }
};

TEST(View, CoalescesNotificationsIntoOneRefreshPerTurn) {
    test::uiApp();
    Counter counter;
    CountingView view(counter);
    for (int i = 0; i < 5; ++i) counter.poke();
    // The event loop has not run since the first poke, so nothing has been refreshed yet.
    EXPECT_EQ(view.refreshes(), 0);
    ASSERT_TRUE(test::spinUntil([&] { return view.refreshes() == 1; }));
    // One refresh has come; the extra 30 milliseconds would let any left over from the other four
    // pokes arrive.
    test::spinFor(std::chrono::milliseconds(30));
    EXPECT_EQ(view.refreshes(), 1);
    counter.poke();
    ASSERT_TRUE(test::spinUntil([&] { return view.refreshes() == 2; }));
}

// What an awaited dialog gave back. `done` tells a wait that has ended with 0 from one still going
// on.
struct Opened {
    bool done = false;
    int result = 0;
};

// Runs at once up to the wait, so the dialog is open when the call returns, and goes on by itself
// once the dialog has its result. It holds references to the host and to `out`, so both must live
// until then.
QCoro::Task<> openInto(DialogHost& host, Dialog* dialog, Opened& out) {
    auto opening = host.open(dialog);
    out.result = co_await opening;
    out.done = true;
}

TEST(DialogHost, ClickOutsideAndEscDismissButNotAProgressDialog) {
    test::uiApp();
    QWidget window;
    window.resize(800, 600);
    DialogHost host(&window);
    window.show();

    // A click outside the dialog dismisses it.
    Opened first;
    auto* dialog = new Dialog;
    dialog->setMinimumSize(300, 200);
    openInto(host, dialog, first);
    ASSERT_TRUE(host.isVisible());
    // The dialog is far smaller than the window, and this point close to the corner belongs to the
    // host around it.
    QTest::mouseClick(&host, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(test::spinUntil([&] { return first.done; }));
    EXPECT_EQ(first.result, Dialog::kDismissed);
    EXPECT_FALSE(host.isVisible());

    // A progress dialog ignores both; its owner closes it.
    Opened second;
    auto* progress = new Dialog;
    progress->setProgress(true);
    openInto(host, progress, second);
    QTest::mouseClick(&host, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::keyClick(&host, Qt::Key_Escape);
    // Gives a dismissal time to come through, so the check after it does not pass merely for being
    // early.
    test::spinFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(second.done);
    // The value given to finish() is what the waiting code receives.
    progress->finish(7);
    ASSERT_TRUE(test::spinUntil([&] { return second.done; }));
    EXPECT_EQ(second.result, 7);

    // Esc from inside the dialog dismisses a confirmation; its buttons answer.
    bool answered = false, answer = true;
    // The coroutine reaches its captures through this lambda object, so the lambda is kept in a
    // variable that outlives each wait.
    auto asking = [&]() -> QCoro::Task<> {
        auto q = confirm(host, "Close the day?", "<b>DAY 03</b>", "Close", "Cancel");
        answer = co_await q;
        answered = true;
    };
    asking();
    auto* body = test::find<QLabel>(&host, "dialog.body");
    EXPECT_EQ(body->textFormat(), Qt::PlainText);
    // The key goes to the button and not to the host, so Esc has to work from wherever the focus
    // is inside the dialog.
    QTest::keyClick(test::find(&host, "dialog.confirm"), Qt::Key_Escape);
    ASSERT_TRUE(test::spinUntil([&] { return answered; }));
    EXPECT_FALSE(answer);

    answered = false;
    asking();
    test::spinUntil([&] { return host.findChild<QPushButton*>("dialog.confirm") != nullptr; });
    test::find<QPushButton>(&host, "dialog.confirm")->click();
    ASSERT_TRUE(test::spinUntil([&] { return answered; }));
    EXPECT_TRUE(answer);
}

TEST(DialogHost, ADialogDeletedUnfinishedEndsItsWaitAsClosed) {
    test::uiApp();
    auto window = std::make_unique<QWidget>();
    window->resize(800, 600);
    // The window owns the host, so destroying the window destroys the host and the dialogs in it.
    auto* host = new DialogHost(window.get());
    window->show();

    // Deleted on its own: the wait ends, and the host forgets it.
    Opened alone;
    auto* dialog = new Dialog;
    openInto(*host, dialog, alone);
    delete dialog;
    // Checked without running the event loop: the wait ends while the dialog is being deleted.
    EXPECT_TRUE(alone.done);
    EXPECT_EQ(alone.result, Dialog::kClosed);
    EXPECT_EQ(host->current(), nullptr);
    EXPECT_FALSE(host->isVisible());

    // A finished dialog is deleted later without a second result.
    Opened finished;
    auto* answered = new Dialog;
    openInto(*host, answered, finished);
    answered->finish(3);
    ASSERT_TRUE(test::spinUntil([&] { return finished.done; }));
    // Turns null when the dialog is destroyed, so the later deletion can be seen without touching
    // freed memory.
    QPointer<Dialog> gone(answered);
    ASSERT_TRUE(test::spinUntil([&] { return gone.isNull(); }));
    // The destruction has now happened, and it must not replace the answer 3 with kClosed.
    EXPECT_EQ(finished.result, 3);

    // The window closing over two open dialogs ends both waits.
    Opened lower, upper;
    openInto(*host, new Dialog, lower);
    openInto(*host, new Dialog, upper);
    // Destroys the window with both dialogs open. The waits have to end during this call, since
    // afterwards no host is left to end them.
    window.reset();
    EXPECT_TRUE(lower.done);
    EXPECT_TRUE(upper.done);
    EXPECT_EQ(lower.result, Dialog::kClosed);
    EXPECT_EQ(upper.result, Dialog::kClosed);
}

TEST(PageStack, PushIsAwaitedUntilThePageIsPopped) {
    test::uiApp();
    PageStack stack;
    auto* base = new QWidget;
    stack.setBase(base);
    bool back = false;
    bool popped = false;
    auto pushing = [&]() -> QCoro::Task<> {
        auto p = stack.push(new QWidget);
        popped = co_await p;
        back = true;
    };
    pushing();
    // The depth counts pushed pages only; the base is not among them.
    EXPECT_EQ(stack.depth(), 1);
    EXPECT_NE(stack.currentWidget(), base);
    EXPECT_FALSE(back);
    stack.pop();
    // pop() resumes the waiting code before it returns, so no turn of the event loop is needed
    // here.
    EXPECT_TRUE(back);
    EXPECT_TRUE(popped);
    EXPECT_EQ(stack.currentWidget(), base);
    stack.pop();  // the base stays
    EXPECT_EQ(stack.currentWidget(), base);
}

TEST(PageStack, APageDeletedWhilePushedEndsItsWait) {
    // The window closing over a pushed page: the code awaiting it goes on, told it was not popped.
    test::uiApp();
    auto stack = std::make_unique<PageStack>();
    stack->setBase(new QWidget);
    bool back = false;
    // Starts as true, so the false at the end must have been written by the resumed code.
    bool popped = true;
    auto pushing = [&]() -> QCoro::Task<> {
        auto p = stack->push(new QWidget);
        popped = co_await p;
        back = true;
    };
    pushing();
    EXPECT_FALSE(back);
    // Deletes the stack together with its pages. The variables the coroutine writes to are
    // declared in the test and outlive it.
    stack.reset();
    EXPECT_TRUE(back);
    EXPECT_FALSE(popped);
}

TEST(SnackHost, HidesAfterItsTime) {
    test::uiApp();
    QWidget area;
    area.resize(600, 400);
    // A time of 50 milliseconds keeps the test short; the last line checks the default of 4000.
    SnackHost snack(&area, 50);
    area.show();
    snack.showMessage("Copied <i>path</i>");
    EXPECT_TRUE(snack.isVisible());
    EXPECT_EQ(snack.textFormat(), Qt::PlainText);
    ASSERT_TRUE(test::spinUntil([&] { return !snack.isVisible(); }));
    EXPECT_EQ(SnackHost(nullptr).duration(), 4000);
}

}  // namespace
}  // namespace qz::app
