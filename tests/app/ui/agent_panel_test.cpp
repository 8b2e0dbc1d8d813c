// The assistant's dialog on the offscreen platform over the fake core: the warm-up on every
// opening, the title with the day id as given, blank questions, the four controls disabled and
// the busy row while a question runs, answers with and without their tools, failures in red,
// the model and the clear button, the scroll to the end, and Spanish.

#include "qz_uploader_app/ui/agent_panel.hpp"
#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/translations.hpp"
#include "tests/app/fake_core.hpp"
#include "tests/app/page_rig.hpp"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

namespace qz::app::agent_panel_test {
namespace {

using namespace std::chrono_literals;

CommandLimits limits(std::chrono::milliseconds chat) {
    CommandLimits l;
    l.agentChat = chat;
    return l;
}

// The page rig plus the calls these tests share. The widget lookups go through the dialog now
// showing, so they need open() first and must not be used once that dialog has closed.
struct Rig : test::PageRig {
    // Goes up once per finished dialog, after the awaiting coroutine resumes, so it shows that the
    // wait ended and not merely that the widget went away.
    int closed = 0;

    // The default limit of 600,000 ms is ten minutes, far longer than a test runs, so a chat times
    // out only where a test passes a shorter one.
    explicit Rig(const Json& script = Json::object(), std::chrono::milliseconds chat = 600'000ms,
                 std::string system = "en_GB")
        : PageRig({.core = script, .limits = limits(chat), .system = std::move(system), .window = {1000, 800}}) {}
    void open(std::string day = "DAY03") {
        // The lambda captures nothing and takes what it needs as parameters, because parameters
        // are kept in the coroutine's frame while captures would die with the temporary lambda at
        // the first suspension. The rig is held by reference and has to outlive the wait. The task
        // runs at once up to its first suspension, so the dialog can be looked up when open()
        // returns.
        [](Rig& rig, std::string d) -> QCoro::Task<> {
            auto showing = showAgentPanel(*rig.services, std::move(d), {"/o/a", "/o/b"}, "p1");
            co_await showing;
            ++rig.closed;
        }(*this, std::move(day));
    }
    Dialog* dialog() const { return host->current(); }
    template <class T = QWidget>
    T* w(const char* name) const {
        return test::find<T>(dialog(), name);
    }
    void type(const QString& text) { w<QPlainTextEdit>("agent.input")->setPlainText(text); }
    void clickSend() { QTest::mouseClick(w<QPushButton>("agent.send"), Qt::LeftButton); }
    std::size_t sent(const std::string& cmd) const {
        std::size_t n = 0;
        // Adds one for each recorded line that holds the command. The closing quote is part of the
        // search, so a longer command name with the same beginning does not count.
        for (const auto& line : fake->recorded()) n += line.find("\"cmd\":\"" + cmd + "\"") != std::string::npos;
        return n;
    }
    //! Waits for the dialog to show what the controller holds.
    bool settled() {
        // Compares the number of message widgets with the length of the chat. Tests wait for the
        // chat first and call this second, since the controller can hold an answer that has no
        // widget yet.
        return test::spinUntil([&] {
            return dialog()->findChildren<QWidget*>(QStringLiteral("agent.message")).size() ==
                   static_cast<qsizetype>(controller.assistant().chat().size());
        });
    }
    // Gives one entry per message, in the order findChildren returns them, with "-" where a
    // message lacks that label. Positions therefore match the chat: a question followed by an
    // answer that used tools gives "-" and then its tools line.
    QStringList messages(const char* part) const {
        QStringList out;
        for (auto* m : dialog()->findChildren<QWidget*>(QStringLiteral("agent.message"))) {
            auto* label = m->findChild<QLabel*>(QLatin1String(part));
            out << (label ? label->text() : QStringLiteral("-"));
        }
        return out;
    }
};

TEST(AgentPanel, EveryOpeningWarmsTheDayAndTheTitleShowsItsId) {
    Rig rig;
    rig.open("DAY03-U2");
    ASSERT_NE(rig.dialog(), nullptr);
    EXPECT_EQ(rig.w<QLabel>("agent.title")->text(), "Agent · DAY03-U2");
    // The whole line is compared: the first folder given to open() goes out as offload, and both
    // folders go out as offloads.
    ASSERT_TRUE(rig.fake->waitRecorded(
        R"({"id":2,"cmd":"agent_warm","offload":"/o/a","offloads":["/o/a","/o/b"],"project":"p1","day":"DAY03-U2"})"));
    EXPECT_TRUE(rig.w("agent.empty")->isVisible());
    EXPECT_FALSE(rig.w("agent.list")->isVisible());
    QTest::mouseClick(rig.w<QToolButton>("agent.close"), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return rig.closed == 1; }));
    rig.open();
    // The count covers both openings, so 2 means the second one sent its own warm-up instead of
    // relying on the first.
    ASSERT_TRUE(test::spinUntil([&] { return rig.sent("agent_warm") == 2; }));
    // A point two pixels into the host's corner lies outside the dialog.
    QTest::mouseClick(rig.host, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_TRUE(test::spinUntil([&] { return rig.closed == 2; })) << "a click outside closes it";
}

TEST(AgentPanel, TheWindowClosingOverItEndsTheWait) {
    // The dialog host goes with the window while the assistant is open: the dialog is deleted
    // unfinished, and the code awaiting it ends instead of staying suspended (and leaked).
    Rig rig;
    rig.open();
    ASSERT_NE(rig.dialog(), nullptr);
    delete rig.host;
    // The rig and its services both still point at the deleted host, so both pointers are cleared
    // before anything can follow them, the rig's own teardown included.
    rig.host = nullptr;
    rig.services->dialogs = nullptr;
    // Checked without spinning: the coroutine has to resume during the delete itself, not at some
    // later turn of the event loop.
    EXPECT_EQ(rig.closed, 1);
}

TEST(AgentPanel, BlanksSendNothingAndKeepTheText) {
    Rig rig;
    rig.open();
    for (const QString& blanks : {QString(), QStringLiteral("   \n\t ")}) {
        rig.type(blanks);
        rig.clickSend();
        // The blanks must come back exactly as typed, so the text may be trimmed to judge it but
        // not written back trimmed.
        EXPECT_EQ(rig.w<QPlainTextEdit>("agent.input")->toPlainText(), blanks);
    }
    EXPECT_TRUE(rig.controller.assistant().chat().empty());
    EXPECT_EQ(rig.sent("agent_chat"), 0u);
}

TEST(AgentPanel, WhileItWorksFourControlsWaitAndTheBusyRowTellsWhatItReads) {
    // An empty reply list leaves the question unanswered, so only the 1500 ms limit ends it. The
    // busy checks and both tool events below have to fit in that time.
    Rig rig(Json::parse(R"({"on":{"agent_chat":[]}})"), 1500ms);
    rig.open();
    rig.type("  why is the sound late?  ");
    QTest::keyClick(rig.w<QPlainTextEdit>("agent.input"), Qt::Key_Return);
    // Both conditions are awaited because the controller turns busy first and the row appears when
    // the dialog catches up.
    ASSERT_TRUE(
        test::spinUntil([&] { return rig.controller.assistant().agentBusy() && rig.w("agent.busy")->isVisible(); }));
    EXPECT_EQ(rig.w<QPlainTextEdit>("agent.input")->toPlainText(), "") << "emptied as it is sent";
    EXPECT_EQ(rig.controller.assistant().chat().at(0).text, "why is the sound late?") << "trimmed";
    // The text box and four buttons. Close is left out and checked on its own, since the user must
    // be able to leave while a question runs.
    for (const char* name : {"agent.input", "agent.send", "agent.fast", "agent.deep", "agent.clear"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(rig.w(name)->isEnabled());
    }
    EXPECT_TRUE(rig.w<QToolButton>("agent.close")->isEnabled());
    rig.type("and the second clip?");
    // Calls send() directly because a click on the disabled button would do nothing. This reaches
    // the method's own refusal while busy, which must leave both the typed text and the chat as
    // they were.
    static_cast<AgentDialog*>(rig.dialog())->send();
    EXPECT_EQ(rig.w<QPlainTextEdit>("agent.input")->toPlainText(), "and the second clip?") << "kept, not dropped";
    EXPECT_EQ(rig.controller.assistant().chat().size(), 1u);
    EXPECT_EQ(rig.w<QLabel>("agent.busyText")->text(), "thinking…");
    // The events are handed straight to the controller, as if the core had sent them. Names add up
    // in order of arrival, joined by a dot, so the second event extends the line instead of
    // replacing it.
    rig.controller.handleEvent(Json::parse(R"({"event":"agent_tool","name":"day_summary"})"));
    ASSERT_TRUE(test::spinUntil([&] { return rig.w<QLabel>("agent.busyText")->text() == "reading: day_summary"; }));
    rig.controller.handleEvent(Json::parse(R"({"event":"agent_tool","name":"wav_levels"})"));
    ASSERT_TRUE(test::spinUntil(
        [&] { return rig.w<QLabel>("agent.busyText")->text() == "reading: day_summary · wav_levels"; }));

    // No answer within the limit: an error message, in red, and the controls back.
    ASSERT_TRUE(test::spinUntil([&] { return !rig.controller.assistant().agentBusy(); }));
    ASSERT_TRUE(rig.settled());
    EXPECT_EQ(rig.messages("bubble.text"),
              QStringList({"why is the sound late?", "The core did not answer \"agent_chat\" in time."}));
    // Index 1 is the failure: the question stays at 0 and the error takes the place of the answer.
    auto* error = rig.dialog()->findChildren<QWidget*>(QStringLiteral("agent.message")).at(1);
    EXPECT_EQ(error->findChild<QLabel*>(QStringLiteral("bubble.text"))->palette().color(QPalette::WindowText),
              QColor::fromRgba(colours::errorRed));
    EXPECT_TRUE(test::spinUntil([&] { return !rig.w("agent.busy")->isVisible(); }));
    for (const char* name : {"agent.input", "agent.send", "agent.fast", "agent.deep", "agent.clear"})
        EXPECT_TRUE(rig.w(name)->isEnabled()) << name;
}

TEST(AgentPanel, AnswersWithAndWithoutTools) {
    Rig rig(Json::parse(R"({"on":{"agent_chat":[
        {"reply":{"answer":"Sound is <b>late</b> by 2 frames.","tools":[{"name":"day_summary"},{"name":"find_claps"}]}}]}})"));
    rig.open();
    rig.type("q1");
    rig.clickSend();
    ASSERT_TRUE(test::spinUntil([&] { return rig.controller.assistant().chat().size() == 2; }));
    ASSERT_TRUE(rig.settled());
    // The question's entry is "-" because it has no tools label at all, not an empty one.
    EXPECT_EQ(rig.messages("bubble.tools"), QStringList({"-", "read: day_summary · find_claps"}))
        << "the question has no read: line";
    auto* text = rig.dialog()
                     ->findChildren<QWidget*>(QStringLiteral("agent.message"))
                     .at(1)
                     ->findChild<QLabel*>(QStringLiteral("bubble.text"));
    // The tags must come through literally, which goes with the plain text format checked next.
    EXPECT_EQ(text->text(), "Sound is <b>late</b> by 2 frames.");
    EXPECT_EQ(text->textFormat(), Qt::PlainText) << "a model's words are never markup";
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    const auto roles = rig.dialog()->findChildren<QWidget*>(QStringLiteral("agent.message"));
    EXPECT_EQ(roles.at(0)->property("role").toString(), "user");
    EXPECT_EQ(roles.at(1)->property("role").toString(), "assistant");

    // This reply has no tools key, unlike the one above, and the missing key must give no tools
    // label.
    Rig plain(Json::parse(R"({"on":{"agent_chat":[{"reply":{"answer":"No tools needed."}}]}})"));
    plain.open();
    plain.type("q");
    plain.clickSend();
    ASSERT_TRUE(test::spinUntil([&] { return plain.controller.assistant().chat().size() == 2; }));
    ASSERT_TRUE(plain.settled());
    EXPECT_EQ(plain.messages("bubble.tools"), QStringList({"-", "-"})) << "no read: line without tools";
}

TEST(AgentPanel, TheModelAndTheClearButton) {
    Rig rig(Json::parse(R"({"on":{"agent_chat":[{"reply":{"answer":"a"}}]}})"));
    rig.open();
    EXPECT_TRUE(rig.w<QPushButton>("agent.deep")->isChecked()) << "deep until changed";
    EXPECT_EQ(rig.w<QToolButton>("agent.clear")->accessibleName(), "Clear the conversation");
    EXPECT_EQ(rig.w<QToolButton>("agent.close")->accessibleName(), "Close");
    QTest::mouseClick(rig.w<QPushButton>("agent.fast"), Qt::LeftButton);
    EXPECT_EQ(rig.controller.assistant().agentModel(), "fast");
    rig.type("q");
    rig.clickSend();
    ASSERT_TRUE(test::spinUntil([&] { return rig.controller.assistant().chat().size() == 2; }));
    // The chat in the controller and the lines recorded by the fake core are separate records, so
    // each gets its own wait before the lines are copied.
    ASSERT_TRUE(test::spinUntil([&] { return rig.sent("agent_chat") == 1u; }));
    const auto lines = rig.fake->recorded();
    // The two fields are searched as one run, so they must be neighbours in this order. The rig's
    // en_GB locale goes out as plain "en".
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(R"("model":"fast","lang":"en")") != std::string::npos;
    }));
    ASSERT_TRUE(test::spinUntil([&] { return rig.w("agent.list")->isVisible(); }));
    // The button is off while the assistant answers: the panel turns it on once it has seen
    // the answer end, which can come after the answer's text.
    ASSERT_TRUE(test::spinUntil([&] { return rig.w("agent.clear")->isEnabled(); }));
    QTest::mouseClick(rig.w<QToolButton>("agent.clear"), Qt::LeftButton);
    // The controller's chat is empty as soon as the click returns, while the dialog needs a spin
    // to show it. The message widgets are counted only after that.
    EXPECT_TRUE(rig.controller.assistant().chat().empty());
    EXPECT_TRUE(test::spinUntil([&] { return rig.w("agent.empty")->isVisible(); }));
    EXPECT_TRUE(rig.dialog()->findChildren<QWidget*>(QStringLiteral("agent.message")).isEmpty());
}

//! The colour a segment is filled with, left of its text.
QColor fillOf(QPushButton* segment) {
    // Grabbing paints the button into an image, so the test sees the colour really drawn and not
    // one read from a property.
    const QImage image = segment->grab().toImage();
    // Half the height keeps the sample clear of the top and bottom edges, and six pixels in falls
    // before the text starts.
    return image.pixelColor(6, image.height() / 2);
}

TEST(AgentPanel, TheChosenModelShowsAsTheFilledSegment) {
    Rig rig;
    rig.open();
    // The pointers are kept across the click, so the dialog has to restyle these two buttons and
    // not replace them.
    auto* fast = rig.w<QPushButton>("agent.fast");
    auto* deep = rig.w<QPushButton>("agent.deep");
    ASSERT_TRUE(deep->isChecked());
    EXPECT_EQ(fillOf(deep), QColor::fromRgba(colours::accentCyan));
    EXPECT_NE(fillOf(fast), QColor::fromRgba(colours::accentCyan));
    QTest::mouseClick(fast, Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return fast->isChecked(); }));
    EXPECT_EQ(fillOf(fast), QColor::fromRgba(colours::accentCyan));
    EXPECT_NE(fillOf(deep), QColor::fromRgba(colours::accentCyan));
}

TEST(AgentPanel, BubblesAreAsWideAsTheirTextUpToTheirLimit) {
    QString words;
    // Eighty words of six characters make 480 characters, enough to need several lines at the
    // bubble's full width.
    for (int i = 0; i < 80; ++i) words += QStringLiteral("sound ");
    // There is one scripted reply for two questions, and the last row of the table expects the
    // second answer to be long as well.
    Rig rig(Json{{"on", {{"agent_chat", Json::array({Json{{"reply", {{"answer", words.toStdString()}}}}})}}}});
    rig.open();
    // Asks one question and waits for its answer to be laid out. The lambda must return void,
    // because a failed ASSERT returns from the function it stands in, here the lambda and not the
    // test.
    const auto ask = [&](const QString& question) {
        // Each round adds a question and an answer, so the chat goes from 0 to 2 and then from 2
        // to 4.
        const std::size_t before = rig.controller.assistant().chat().size();
        // A question sent while the last one still runs is refused, so the button has to be
        // enabled again before typing.
        ASSERT_TRUE(test::spinUntil([&] { return rig.w("agent.send")->isEnabled(); }));
        rig.type(question);
        rig.clickSend();
        ASSERT_TRUE(test::spinUntil([&] { return rig.controller.assistant().chat().size() == before + 2; }));
        ASSERT_TRUE(rig.settled());
        // The widgets exist by now, but their widths and line breaks are settled by later layout
        // passes, which this gives time to run.
        test::spinFor(50ms);
    };
    const auto bubble = [&](int i) {
        return rig.dialog()
            ->findChildren<QWidget*>(QStringLiteral("agent.message"))
            .at(i)
            ->findChild<QFrame*>(QStringLiteral("agent.bubble"));
    };
    ask(QStringLiteral("Why is the sound late in the whole day?"));
    ask(words.trimmed());
    // One bubble to measure: message is its position in the dialog, and full says whether its text
    // is long enough to reach the width limit.
    struct Row {
        const char* name;
        int message;
        bool full;
    };
    for (const Row& row : {Row{"a short question on one line", 0, false}, Row{"a long answer", 1, true},
                           Row{"a long question", 2, true}, Row{"its answer", 3, true}}) {
        SCOPED_TRACE(row.name);
        QFrame* box = bubble(row.message);
        auto* text = box->findChild<QLabel*>(QStringLiteral("bubble.text"));
        if (row.full) {
            EXPECT_EQ(box->width(), 500);
            // More than three lines high shows that the long text grew downwards once the width
            // stopped at 500.
            EXPECT_GT(text->height(), 3 * text->fontMetrics().lineSpacing()) << "wraps within the limit";
        } else {
            EXPECT_LT(box->width(), 500);
            // The label must be at least as wide as its text set on one line. With the height
            // check below, this catches a bubble shrunk so far that a short question wraps.
            EXPECT_GE(text->contentsRect().width(), text->fontMetrics().horizontalAdvance(text->text()));
            EXPECT_LT(text->height(), 2 * text->fontMetrics().lineSpacing()) << "one line";
        }
    }
}

TEST(AgentPanel, AnEmptyAnswerSaysSo) {
    // The answer is two spaces, so the notice has to appear for blank text and not only for a
    // missing answer.
    Rig rig(Json::parse(R"({"on":{"agent_chat":[{"reply":{"answer":"  "}}]}})"));
    rig.open();
    rig.type("q");
    rig.clickSend();
    ASSERT_TRUE(test::spinUntil([&] { return rig.controller.assistant().chat().size() == 2; }));
    ASSERT_TRUE(rig.settled());
    EXPECT_EQ(rig.messages("bubble.text"), QStringList({"q", "The assistant gave no answer."}));
    Translations spanish;
    spanish.use("es");
    // The message already on show must change language, not just later ones. value(1) gives an
    // empty string when the list is short, so the spin can go on while messages are being
    // replaced.
    ASSERT_TRUE(
        test::spinUntil([&] { return rig.messages("bubble.text").value(1) == "El asistente no dio respuesta."; }));
    // The language reaches the dialog without going through the rig, so it is shared by the
    // application. English is put back for the tests that follow.
    spanish.use("en");
}

TEST(AgentPanel, ALongConversationScrollsToItsEndAfterTheAnswer) {
    // Six lines per answer over four rounds make the conversation taller than the list, without
    // which there would be nothing to scroll.
    Rig rig(Json::parse(R"({"on":{"agent_chat":[{"reply":{"answer":"line\nline\nline\nline\nline\nline"}}]}})"));
    rig.open();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(test::spinUntil([&] { return rig.w("agent.send")->isEnabled(); }));
        rig.type(QStringLiteral("question %1").arg(i));
        rig.clickSend();
        // The expected size is 2 after the first round (i = 0) and 8 after the last (i = 3).
        ASSERT_TRUE(test::spinUntil(
            [&] { return rig.controller.assistant().chat().size() == static_cast<std::size_t>(2 * i + 2); }));
    }
    QScrollBar* bar = rig.w<QScrollArea>("agent.list")->verticalScrollBar();
    // The maximum must be above zero, or a list that does not scroll would pass with both values
    // at 0.
    ASSERT_TRUE(test::spinUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 3s))
        << bar->value() << " of " << bar->maximum() << " visible " << rig.w("agent.list")->isVisible() << " h "
        << rig.w("agent.list")->height();
}

TEST(AgentPanel, Spanish) {
    Rig rig(Json::parse(R"({"on":{"agent_chat":[]}})"), 600'000ms, "es_ES");
    // The empty reply list keeps the question running, so the busy text can be read in Spanish.
    // The es_ES locale goes out as "es" in the command below.
    Translations spanish;
    // Chosen before opening, so the dialog is built in Spanish, whereas the empty answer test
    // switches language under an open one.
    spanish.use("es");
    rig.open();
    EXPECT_EQ(rig.w<QLabel>("agent.title")->text(), "Agente · DAY03");
    EXPECT_EQ(rig.w<QPushButton>("agent.send")->text(), "Enviar");
    EXPECT_EQ(rig.w<QPlainTextEdit>("agent.input")->placeholderText(), "Pregunta sobre esta jornada");
    // What a screen reader reads of the two icons.
    EXPECT_EQ(rig.w<QToolButton>("agent.clear")->accessibleName(), QString::fromUtf8("Borrar la conversación"));
    EXPECT_EQ(rig.w<QToolButton>("agent.close")->accessibleName(), "Cerrar");
    rig.type("¿por qué?");
    rig.clickSend();
    ASSERT_TRUE(test::spinUntil([&] { return rig.w<QLabel>("agent.busyText")->text() == "pensando…"; }));
    ASSERT_TRUE(test::spinUntil([&] { return rig.sent("agent_chat") == 1u; }));
    const auto lines = rig.fake->recorded();
    // The wait above has already found one such line, so the iterator points at a real entry when
    // it is used below.
    const auto chat = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.find("agent_chat") != std::string::npos; });
    // Pins names, values and order from offload to the closing brace. The messages list is empty
    // because this is the first question, and the question itself travels in its own field.
    EXPECT_NE(chat->find(R"("offload":"/o/a","offloads":["/o/a","/o/b"],"server":"https://api.varnex.example.com",)"
                         R"("token":"","project":"p1","day":"DAY03","question":"¿por qué?","messages":[],)"
                         R"("model":"deep","lang":"es"})"),
              std::string::npos)
        << *chat;
    // Called without a dialog, since no answer arrives in this test to show a tools line.
    EXPECT_EQ(AgentDialog::toolsLine({"day_summary"}), "leyó: day_summary");
    spanish.use("en");
}

}  // namespace
}  // namespace qz::app::agent_panel_test
