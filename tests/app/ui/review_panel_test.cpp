// The review before a local run on the offscreen platform: when the dialog shows at all, the
// lines it holds (other disks first, blocking), which button goes ahead, a dismissal counted as
// Cancel, the marks and colours of each severity, and the Spanish texts.

#include "qz_uploader_app/ui/review_panel.hpp"
#include "qz_uploader_app/ui/translations.hpp"
#include "qz_uploader_app/ui/window.hpp"
#include "tests/app/page_rig.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace qz::app::review_panel_test {
namespace {

// The second field is false in each review built here, so whether a dialog blocks follows from the
// severities and the other disks.
DayReview reviewOf(std::string summary, std::vector<ReviewFinding> findings) {
    return {std::move(summary), false, std::move(findings)};
}

//! A dialog host the size of a window, the review asked for, and its answer when it comes.
struct Rig : test::PageRig {
    // Empty until the review has answered, which keeps "no answer yet" apart from an answer of
    // false.
    std::optional<bool> answer;

    Rig() : PageRig({.window = {900, 700}}) {}
    void ask(std::vector<std::string> others, std::optional<DayReview> review) {
        // The lambda captures nothing and takes its data as parameters, because parameters are
        // kept in the coroutine's frame while captures would die with the temporary lambda at the
        // end of this statement. The rig is passed by reference, so it must outlive the wait.
        [](Rig& rig, std::vector<std::string> o, std::optional<DayReview> r) -> QCoro::Task<> {
            auto showing = showReviewBeforeProcess(*rig.host, std::move(o), std::move(r));
            // Runs before `ask` returns when there is nothing to show, and otherwise once the
            // dialog has closed.
            rig.answer = co_await showing;
        }(*this, std::move(others), std::move(review));
    }
    // Null while no dialog is open, which is how a test tells that none was shown.
    Dialog* dialog() const { return host->current(); }
    // Needs an open dialog, as the pointer is used unchecked.
    std::vector<QString> texts() const {
        std::vector<QString> out;
        for (auto* label : dialog()->findChildren<QLabel*>(QStringLiteral("finding.text")))
            out.push_back(label->text());
        return out;
    }
};

TEST(ReviewPanel, NothingToShowGoesAheadWithoutADialog) {
    const std::vector<std::pair<const char*, std::optional<DayReview>>> rows = {
        {"no review", std::nullopt},
        {"a review without findings", reviewOf("all good", {})},
    };
    for (const auto& [name, review] : rows) {
        SCOPED_TRACE(name);
        Rig rig;
        rig.ask({}, review);
        // Checked without running the event loop: with nothing to show, the answer must be there
        // as soon as the call returns.
        EXPECT_EQ(rig.answer, true);
        EXPECT_EQ(rig.dialog(), nullptr);
    }
}

TEST(ReviewPanel, WhatTheDialogShowsAndWhatEachWayOutGives) {
    // `process` is the wording expected on the button that goes ahead, `close` the way out that is
    // tried, and `answer` what the waiting caller receives.
    struct Row {
        const char* name;
        std::vector<std::string> others;
        std::optional<DayReview> review;
        QString process;
        std::function<void(Rig&)> close;
        bool answer;
    };
    const auto click = [](const char* button) {
        // The button is looked up when the row runs, since the dialog does not exist yet while the
        // table is being built.
        return [button](Rig& rig) { QTest::mouseClick(test::find<QPushButton>(rig.dialog(), button), Qt::LeftButton); };
    };
    // Blocking shows in the wording "Process anyway". One warning alone gives "Process", but the
    // same severity next to another disk gives "Process anyway", so the disk is what blocks. The
    // click at (3, 3) falls in the corner of the 900 by 700 host, clear of the dialog.
    const std::vector<Row> rows = {
        {"another disk first, warnings only after it: process anyway",
         {"YTF_TAXI_B"},
         reviewOf("2 notes", {{"warn", "Sound roll T3 is short", "Check it"}}),
         "Process anyway",
         click("review.process"),
         true},
        {"warnings alone do not block",
         {},
         reviewOf("", {{"warn", "w", ""}}),
         "Process",
         click("review.process"),
         true},
        {"info never blocks", {}, reviewOf("", {{"info", "i", ""}}), "Process", click("review.cancel"), false},
        {"a click outside is Cancel",
         {},
         reviewOf("", {{"block", "b", ""}}),
         "Process anyway",
         [](Rig& rig) { QTest::mouseClick(rig.host, Qt::LeftButton, {}, QPoint(3, 3)); },
         false},
        {"Esc is Cancel",
         {},
         reviewOf("", {{"block", "b", ""}}),
         "Process anyway",
         [](Rig& rig) { QTest::keyClick(rig.host, Qt::Key_Escape); },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.ask(row.others, row.review);
        // Has to stop the test on failure, because the lines below use the dialog without a check.
        ASSERT_NE(rig.dialog(), nullptr);
        EXPECT_EQ(test::find<QLabel>(rig.dialog(), "dialog.title")->text(), "Review");
        EXPECT_EQ(test::find<QPushButton>(rig.dialog(), "review.process")->text(), row.process);
        // A blocking finding changes the label and does not disable the button: the operator can
        // still go ahead.
        EXPECT_TRUE(test::find<QPushButton>(rig.dialog(), "review.process")->isEnabled());
        row.close(rig);
        // The coroutine may resume after the click has returned, so the answer is waited for.
        ASSERT_TRUE(test::spinUntil([&] { return rig.answer.has_value(); }));
        EXPECT_EQ(rig.answer, row.answer);
    }

    Rig rig;
    rig.ask({"YTF_TAXI_B"}, reviewOf("2 notes", {{"warn", "Sound roll T3 is short", "Check it"}}));
    EXPECT_EQ(test::find<QLabel>(rig.dialog(), "review.summary")->text(), "2 notes");
    EXPECT_EQ(rig.texts(),
              (std::vector<QString>{"The disk «YTF_TAXI_B» has a folder for this day and is not part of it.",
                                    "Sound roll T3 is short"}));
    const auto actions = rig.dialog()->findChildren<QLabel*>(QStringLiteral("finding.action"));
    // Guards the two indexed reads that follow.
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(),
              "→ Rename it so it starts with the taxi disk name, or choose its folder, and check again.");
    // The dialog puts the arrow in front; the finding itself holds just "Check it".
    EXPECT_EQ(actions[1]->text(), "→ Check it");
    rig.dialog()->finish(Dialog::kDismissed);
    // The coroutine writes into this rig, so it has to finish before the rig goes out of scope.
    EXPECT_TRUE(test::spinUntil([&] { return rig.answer.has_value(); }));
}

TEST(ReviewPanel, ErrorsFirstThenFindingsByTheirSeverity) {
    test::uiApp();
    // The plain error texts are the second argument but come out first, with the same mark and red
    // as a blocking finding. One error and three findings make four lines.
    ReviewFindingsList list(
        {{"block", "Card A002 failed", "Copy it again"}, {"warn", "w", ""}, {"info", "<b>i</b>", ""}},
        {"Resolve crashed"});
    const auto& lines = list.lines();
    ASSERT_EQ(lines.size(), 4u);
    const std::vector<std::tuple<FindingMark, QRgb, QString, QString>> want = {
        {FindingMark::error, colours::errorRed, "Resolve crashed", ""},
        {FindingMark::error, colours::errorRed, "Card A002 failed", "Copy it again"},
        {FindingMark::warning, colours::amber, "w", ""},
        {FindingMark::info, colours::muted, "<b>i</b>", ""},
    };
    // Compares position by position, so a change in order fails as surely as a wrong colour.
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].mark, std::get<0>(want[i]));
        EXPECT_EQ(lines[i].colour, std::get<1>(want[i]));
        EXPECT_EQ(lines[i].text, std::get<2>(want[i]));
        EXPECT_EQ(lines[i].action, std::get<3>(want[i]));
    }
    const auto marks = list.findChildren<FindingMarkIcon*>();
    ASSERT_EQ(marks.size(), 4);
    // The icons follow the order of the lines, so index 2 is the warning "w".
    EXPECT_EQ(marks[2]->mark(), FindingMark::warning);
    const auto labels = list.findChildren<QLabel*>(QStringLiteral("finding.text"));
    // The fourth text looks like a bold tag. A label left to detect its format would render it as
    // markup and hide the tags.
    EXPECT_EQ(labels[3]->textFormat(), Qt::PlainText) << "a finding's words are never markup";
    // Three of the four lines have an empty action, and those get no label at all, not a blank
    // one.
    EXPECT_EQ(list.findChildren<QLabel*>(QStringLiteral("finding.action")).size(), 1) << "only a given action";
}

TEST(ReviewPanel, Spanish) {
    test::uiApp();
    Translations spanish;
    spanish.use("es");
    // Another disk is a finding in its own right, so one line comes out even with no review.
    const auto findings = reviewFindings({"YTF_B"}, std::nullopt);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].text, "El disco «YTF_B» tiene una carpeta de esta jornada y no forma parte de ella.");
    // The text here has no arrow, since that belongs to the widget and not to the finding.
    EXPECT_EQ(findings[0].action,
              "Renómbralo para que empiece con el nombre del disco taxi, o elige su carpeta, y verifica de nuevo.");
    Rig rig;
    // Opened after the switch, so this covers texts chosen when the dialog is built.
    rig.ask({"YTF_B"}, std::nullopt);
    EXPECT_EQ(test::find<QLabel>(rig.dialog(), "dialog.title")->text(), "Revisión");
    EXPECT_EQ(test::find<QPushButton>(rig.dialog(), "review.process")->text(), "Procesar de todos modos");
    EXPECT_EQ(test::find<QPushButton>(rig.dialog(), "review.cancel")->text(), "Cancelar");
    rig.dialog()->finish(0);
    spanish.use("en");
}

}  // namespace
}  // namespace qz::app::review_panel_test
