#pragma once
// What the review of a day found, before it is processed on this machine and after a local
// run: `ReviewFindingsList` draws errors and findings as marked lines, and
// `showReviewBeforeProcess` asks the operator, in a dialog, whether to go ahead.
//
//   const auto found = co_await controller.reviewBeforeProcess(spec, prefix, project, server, token, rules, picks);
//   if (!co_await showReviewBeforeProcess(*services.dialogs, found.otherVolumes, found.review)) co_return;

#include "qz_uploader_app/core/completion.hpp"
#include "qz_uploader_app/core/models.hpp"

#include <QWidget>

#include <optional>
#include <string>
#include <vector>

namespace qz::app {

class DialogHost;

//! The mark drawn in front of a line of findings.
enum class FindingMark { error, warning, info };

//! A painted mark (an outlined circle with "!", a triangle with "!", an outlined circle with
//! "i") in one colour.
class FindingMarkIcon : public QWidget {
    Q_OBJECT
public:
    FindingMarkIcon(FindingMark mark, QRgb colour, QWidget* parent = nullptr);
    FindingMark mark() const { return mark_; }
    QRgb colour() const { return colour_; }
    QSize sizeHint() const override { return {18, 18}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    FindingMark mark_;
    QRgb colour_;
};

//! One line per error (red error mark), then one per finding: "block" red with the error mark,
//! "warn" amber with the warning triangle, anything else muted with the information mark; an
//! action shows under its text as "→ {action}". Every text is plain text.
class ReviewFindingsList : public QWidget {
    Q_OBJECT
public:
    struct Line {
        FindingMark mark;
        QRgb colour;
        QString text;
        QString action;  //!< empty: no second line
    };
    ReviewFindingsList(std::vector<ReviewFinding> findings, std::vector<std::string> errors, QWidget* parent = nullptr);
    const std::vector<Line>& lines() const { return lines_; }
    //! How a finding shows.
    static Line lineOf(const ReviewFinding& finding);

private:
    std::vector<Line> lines_;
};

//! The findings the review dialog shows: a blocking one for each disk that holds a folder for
//! the day without being one of its folders, then the review's own, in order.
std::vector<ReviewFinding> reviewFindings(const std::vector<std::string>& otherVolumes,
                                          const std::optional<DayReview>& review);

//! Shows the review when there is anything to show and gives true to go ahead: at once without
//! findings; else true only for "Process" ("Process anyway" when a finding blocks, which does
//! not stop the operator), false for "Cancel" and for a dialog dismissed by a click outside it
//! or Esc.
QCoro::Task<bool> showReviewBeforeProcess(DialogHost& host, std::vector<std::string> otherVolumes,
                                          std::optional<DayReview> review);

}  // namespace qz::app
