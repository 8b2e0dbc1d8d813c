#pragma once
// The two read-only panels of the setup page's review: `DayScanPanel` says what the scan of
// the offload folders found and what travels with the day; `PrecheckPanel` says how the day's
// sound matches its picture by timecode, with its warnings, an advice on checking the slates
// and the buttons that lead on. Both show only what they are given and call back into the
// page; the texts they build are static functions, so they are tested without widgets.
//
//   auto* scan = new DayScanPanel([this] { rescan(); });
//   scan->set(dayScan, rescanning);
//   auto* check = new PrecheckPanel(actions);   // PrecheckActions: rerun, checkSlates, previewNames, assistant
//   check->set({.precheck = result, .loading = false, .error = std::nullopt, .syncRules = rules});

#include "qz_uploader_app/core/models.hpp"

#include <QFrame>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace qz::app {

class AppLocalizations;
class BusyButton;
class Eyebrow;

//! Plain text wrapped to at most `maxLines` lines, the last one cut with an ellipsis.
class ClampedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ClampedLabel(int maxLines = 2, QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    //! The lines shown at a width.
    QStringList shownLines(int width) const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
    int maxLines_;
};

//! "a, b, c, d, e, f +2": the first six names, then how many more.
QString namesList(const std::vector<std::string>& names);

class DayScanPanel : public QFrame {
    Q_OBJECT
public:
    struct Line {
        std::string key;  //!< "cards", "sound", "lut", "cdl", "metadata", "ignored"
        QString label;
        QString value;
        QRgb colour;
        QString detail;
    };
    explicit DayScanPanel(std::function<void()> rescan, QWidget* parent = nullptr);
    void set(DayScan scan, bool rescanning);
    const DayScan& scan() const { return scan_; }

    //! The lines of a scan, in order; a group without files has none.
    static std::vector<Line> linesOf(const DayScan& scan);
    //! "Total {size}. Cards are verified against their MHL; …".
    static QString totalOf(const DayScan& scan);

protected:
    void changeEvent(QEvent* event) override;

private:
    void apply();
    std::function<void()> rescan_;
    DayScan scan_;
    bool rescanning_ = false;
    Eyebrow* title_;
    BusyButton* rescanButton_;
    QVBoxLayout* lines_;
    QLabel* total_;
};

//! What the pre-check panel shows.
struct PrecheckShown {
    std::optional<DayPrecheck> precheck;
    bool loading = false;
    std::optional<std::string> error;
    //! Sync corrections of the slate check; none: the slates were not checked for these folders.
    std::optional<int> syncRules;
    //! The clips the slate check measured (with syncRules); none: not known.
    std::optional<int> slatesMeasured;
};

//! What its buttons run; an empty one is not offered (`rerun` is always given).
struct PrecheckActions {
    std::function<void()> rerun;
    std::function<void()> checkSlates;
    std::function<void()> previewNames;
    std::function<void()> assistant;
};

class PrecheckPanel : public QFrame {
    Q_OBJECT
public:
    struct Status {
        QString text;
        QRgb colour;
    };
    explicit PrecheckPanel(PrecheckActions actions, QWidget* parent = nullptr);
    void set(PrecheckShown shown);
    const PrecheckShown& shown() const { return shown_; }

    //! The status line: loading, an error, not checked, no WAV, unmatched, uncovered or matched.
    static Status statusOf(const PrecheckShown& shown);
    //! The detail rows (label, value): by timecode, then likely pairs, clips without sound and
    //! WAVs without a clip when there are any.
    static std::vector<std::pair<QString, QString>> detailsOf(const DayPrecheck& precheck);
    //! The panel's own warnings from the counts and lists (the core's are not shown), in the
    //! language of `messages`.
    static std::vector<QString> warningsOf(const DayPrecheck& precheck, const AppLocalizations& messages);
    //! The advice on checking the slates.
    static QString adviceOf(const DayPrecheck& precheck, std::optional<int> syncRules,
                            std::optional<int> measured = std::nullopt);
    //! The camera's clip stem ("A001C003"), the whole name otherwise: SlatePacket's rule.
    static QString shortName(const std::string& clip) { return QString::fromStdString(SlatePacket::shortClip(clip)); }

protected:
    void changeEvent(QEvent* event) override;

private:
    void apply();
    PrecheckActions actions_;
    PrecheckShown shown_;
    Eyebrow* title_;
    BusyButton* rerunButton_;
    QLabel* dot_;
    QLabel* status_;
    QWidget* body_;
    QVBoxLayout* details_;
    QVBoxLayout* warnings_;
    QLabel* advice_;
    QWidget* buttons_;
    QPushButton* slates_;
    QPushButton* names_;
    QPushButton* agent_;
};

}  // namespace qz::app
