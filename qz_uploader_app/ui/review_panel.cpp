/*
 * Turns review findings into marked lines and puts them to the operator as a yes-or-no question.
 * showReviewBeforeProcess() merges the unexpected disks and the review's own findings through
 * reviewFindings(), hands the list to a ReviewFindingsList inside a scroll area, and waits for the
 * dialog's result. The list maps each finding with lineOf() and builds a row per line, with a
 * FindingMarkIcon in front. The severity text decides the mark, the colour and, for "block", the
 * wording of the accept button.
 */
#include "qz_uploader_app/ui/review_panel.hpp"

#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "qz_uploader_app/ui/window.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace qz::app {
namespace {}  // namespace

// --- FindingMarkIcon -----------------------------------------------------------------------------

FindingMarkIcon::FindingMarkIcon(FindingMark mark, QRgb colour, QWidget* parent)
    : QWidget(parent), mark_(mark), colour_(colour) {
    setFixedSize(sizeHint());
}

void FindingMarkIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor::fromRgba(colour_), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Inset by 1.5 so the 1.8 wide stroke, which reaches 0.9 beyond the path, is not clipped at
    // the widget's edge. At 18 by 18 this leaves a 15 by 15 box.
    const QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    const double cx = box.center().x();
    if (mark_ == FindingMark::warning) {
        QPainterPath triangle;
        triangle.moveTo(cx, box.top());
        triangle.lineTo(box.right(), box.bottom());
        triangle.lineTo(box.left(), box.bottom());
        triangle.closeSubpath();
        p.drawPath(triangle);
        // The bar starts lower than in the circle, at 38% of the height instead of 28%, because
        // the triangle is narrow near its top.
        p.drawLine(QPointF(cx, box.top() + box.height() * 0.38), QPointF(cx, box.top() + box.height() * 0.66));
        p.drawPoint(QPointF(cx, box.top() + box.height() * 0.83));
        return;
    }
    p.drawEllipse(box);
    // The "!" has its bar above the dot, from 5.7 to 10.2 with the dot at 12.6 in the 15 high box;
    // the "i" below swaps them, dot at 5.7 and bar from 8.25 to 12.6.
    const double top = box.top() + box.height() * 0.28, bottom = box.top() + box.height() * 0.58;
    const double dot = box.top() + box.height() * 0.74;
    if (mark_ == FindingMark::error) {
        p.drawLine(QPointF(cx, top), QPointF(cx, bottom));
        p.drawPoint(QPointF(cx, dot));
    } else {
        p.drawPoint(QPointF(cx, box.top() + box.height() * 0.28));
        p.drawLine(QPointF(cx, box.top() + box.height() * 0.45), QPointF(cx, box.top() + box.height() * 0.74));
    }
}

// --- ReviewFindingsList --------------------------------------------------------------------------

ReviewFindingsList::Line ReviewFindingsList::lineOf(const ReviewFinding& finding) {
    // Starts as the information line, so a severity other than exactly "block" or "warn", an empty
    // one included, still shows, muted.
    Line line{FindingMark::info, colours::muted, q(finding.text), q(finding.action)};
    if (finding.severity == "block") {
        line.mark = FindingMark::error;
        line.colour = colours::errorRed;
    } else if (finding.severity == "warn") {
        line.mark = FindingMark::warning;
        line.colour = colours::amber;
    }
    return line;
}

ReviewFindingsList::ReviewFindingsList(std::vector<ReviewFinding> findings, std::vector<std::string> errors,
                                       QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("findings"));
    for (const auto& error : errors) lines_.push_back({FindingMark::error, colours::errorRed, q(error), {}});
    for (const auto& finding : findings) lines_.push_back(lineOf(finding));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    int n = 0;
    for (const auto& line : lines_) {
        auto* row = new QWidget(this);
        // The number runs on across errors and findings and matches the index into lines(): two
        // errors and one finding give finding.0, finding.1 and finding.2. The names inside a row
        // repeat, so look them up from the row.
        row->setObjectName(QStringLiteral("finding.%1").arg(n++));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(10);
        auto* mark = new FindingMarkIcon(line.mark, line.colour, row);
        mark->setObjectName(QStringLiteral("finding.mark"));
        layout->addWidget(mark, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* text = roleLabel(TextRole::body, line.text, row);
        text->setObjectName(QStringLiteral("finding.text"));
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        setTextColour(text, QColor::fromRgba(line.colour));
        texts->addWidget(text);
        if (!line.action.isEmpty()) {
            auto* action = roleLabel(TextRole::smallBody, QStringLiteral("→ ") + line.action, row);
            action->setObjectName(QStringLiteral("finding.action"));
            action->setTextInteractionFlags(Qt::TextSelectableByMouse);
            setTextColour(action, QColor::fromRgba(colours::muted));
            texts->addWidget(action);
        }
        layout->addLayout(texts, 1);
        column->addWidget(row);
    }
}

// --- The review dialog ---------------------------------------------------------------------------

std::vector<ReviewFinding> reviewFindings(const std::vector<std::string>& otherVolumes,
                                          const std::optional<DayReview>& review) {
    // Disks come first and count as "block", so a single one is enough to make the dialog offer
    // "Process anyway", even without a review. Two disks and a review with one "warn" give three
    // findings, the first two blocking.
    std::vector<ReviewFinding> findings;
    for (const auto& name : otherVolumes)
        findings.push_back(
            {"block",
             ReviewFindingsList::tr("The disk «%1» has a folder for this day and is not part of it.")
                 .arg(q(name))
                 .toStdString(),
             ReviewFindingsList::tr(
                 "Rename it so it starts with the taxi disk name, or choose its folder, and check again.")
                 .toStdString()});
    if (review) findings.insert(findings.end(), review->findings.begin(), review->findings.end());
    return findings;
}

// The disks and the review are taken by value because the coroutine is suspended while the dialog
// is open, and the caller's arguments may be gone by then. The host is a reference and has to
// outlive the wait.
QCoro::Task<bool> showReviewBeforeProcess(DialogHost& host, std::vector<std::string> otherVolumes,
                                          std::optional<DayReview> review) {
    const auto findings = reviewFindings(otherVolumes, review);
    // The findings alone decide: a review that has only a summary opens no dialog.
    if (findings.empty()) co_return true;
    const bool blocks =
        std::any_of(findings.begin(), findings.end(), [](const ReviewFinding& f) { return f.severity == "block"; });

    auto* dialog = new Dialog;
    dialog->setObjectName(QStringLiteral("dialog"));
    dialog->setMaximumWidth(620);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);
    auto* heading = roleLabel(TextRole::largeTitle, ReviewFindingsList::tr("Review"));
    heading->setObjectName(QStringLiteral("dialog.title"));
    layout->addWidget(heading);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    if (review && !review->summary.empty()) {
        auto* summary = roleLabel(TextRole::smallBody, q(review->summary));
        summary->setObjectName(QStringLiteral("review.summary"));
        summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(summary);
    }
    column->addWidget(new ReviewFindingsList(findings, {}));
    column->addStretch();
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("review.scroll"));
    // With the horizontal bar off, the content has to follow the viewport's width; otherwise the
    // part beyond the edge would have no scroll bar to reach it.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    // Measured after the content is filled. A content hint of 200 gives a minimum height of 200;
    // one of 900 is held at 360 and the rest can scroll, so a long review does not force a huge
    // dialog.
    scroll->setMinimumHeight(std::min(content->sizeHint().height(), 360));
    layout->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(ReviewFindingsList::tr("Cancel"));
    cancel->setObjectName(QStringLiteral("review.cancel"));
    cancel->setProperty("kind", QStringLiteral("text"));
    auto* process =
        new QPushButton(blocks ? ReviewFindingsList::tr("Process anyway") : ReviewFindingsList::tr("Process"));
    process->setObjectName(QStringLiteral("review.process"));
    process->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(process);
    layout->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->finish(0); });
    QObject::connect(process, &QPushButton::clicked, dialog, [dialog] { dialog->finish(1); });

    auto opening = host.open(dialog);
    const int result = co_await opening;
    // Here finish(1) comes from the process button alone, so any other result means do not go
    // ahead.
    co_return result == 1;
}

}  // namespace qz::app
