#pragma once
// The shared pieces every page draws with: the page background, the frosted card, the section
// label, the status pill, the four-step header, the wordmark and the button that shows a
// progress ring while its work runs, and the uploads' log as a list. All are painted from
// the named colours of theme.hpp, and those that tests look at expose what they show.
//
//   auto* panel = new Panel(content, 24);
//   auto* chip = new StatusChip(tr("Uploading"), colours::accentCyan);
//   steps->setStep(2);
//   auto* log = new LogPanel(controller.uploads(), LogPanel::Look::timed, box);   // log->follow() in refresh()

#include "qz_uploader_app/ui/theme.hpp"

#include <QAbstractListModel>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

class QScrollArea;
class QVBoxLayout;

class QSvgRenderer;
class QTimer;

namespace qz::app {

class Uploads;

//! The page background: a dark vertical gradient with a cyan glow top left and a warm glow
//! bottom right, the child stretched over the whole area.
class QzBackdrop : public QWidget {
    Q_OBJECT
public:
    explicit QzBackdrop(QWidget* child = nullptr, QWidget* parent = nullptr);
    void setChild(QWidget* child);
    QWidget* child() const { return child_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QWidget* child_ = nullptr;
};

//! A translucent dark card with rounded corners, a hairline border and a painted soft shadow
//! (this platform has no blur of what lies behind a widget).
class Panel : public QFrame {
    Q_OBJECT
public:
    //! `padding`: the inner space around the child, in logical pixels.
    explicit Panel(QWidget* child, int padding, QWidget* parent = nullptr);
    QWidget* child() const { return child_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QWidget* child_;
};

//! A small upper-case section label; the text is shown as plain text.
class Eyebrow : public QLabel {
    Q_OBJECT
public:
    explicit Eyebrow(const QString& text = {}, QWidget* parent = nullptr);
    void setEyebrowText(const QString& text);
};

//! A pill tinted with its colour: a dot and the label; as wide as its content.
class StatusChip : public QWidget {
    Q_OBJECT
public:
    StatusChip(const QString& label, QRgb colour, QWidget* parent = nullptr);
    void set(const QString& label, QRgb colour);
    const QString& label() const { return label_; }
    QRgb colour() const { return colour_; }
    static constexpr int kDotSize = 7;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString label_;
    QRgb colour_;
};

//! The four steps of a day ("Disks", "Review", "Process", "Delivery") above a hairline rule,
//! the current one in cyan, the earlier ones ticked in green.
class QzSteps : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCount = 4;
    explicit QzSteps(int step = 0, QWidget* parent = nullptr);
    //! Clamped to 0 … 3.
    void setStep(int step);
    int step() const { return step_; }
    //! The step's name in the current language.
    QString stepName(int i) const;
    //! The mark in step i's circle: "✓" before the current step, else the number i + 1.
    QString mark(int i) const;
    //! The colour of step i's circle, and of its mark and name.
    QColor circleColour(int i) const;
    QColor markColour(int i) const;
    QColor nameColour(int i) const;
    bool nameBold(int i) const { return i == step_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;

private:
    int step_;
};

//! The maker's wordmark, drawn at a fixed height with the width its proportions give.
class Wordmark : public QWidget {
    Q_OBJECT
public:
    explicit Wordmark(int height, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QSvgRenderer* renderer_;
    int height_;
};

//! A button that, while busy, is disabled and shows a small spinning ring in place of its text.
class BusyButton : public QPushButton {
    Q_OBJECT
public:
    explicit BusyButton(QWidget* parent = nullptr);
    void setBusy(bool busy);
    bool busy() const { return busy_; }
    //! The label to show while not busy (setText would be lost while busy).
    void setLabel(const QString& label);
    const QString& label() const { return label_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString label_;
    bool busy_ = false;
    int angle_ = 0;
    QTimer* spin_;
};

//! The whole words of `text` that fit `width`, followed by "…"; the whole text when it fits,
//! and "…" alone when not even the first word does. A cut never falls inside a word, nor right
//! after a word that leans on the next ("the", "of", "al", "del": they go with the cut part).
QString elideAtWordEnd(const QString& text, const QFontMetrics& metrics, int width);

//! The text with no place where a line may break (spaces made no-break, a word joiner after
//! each "-" and "/"): a day name inside a sentence moves to the next line whole.
QString unbreakable(const QString& text);

//! A path as a notice shows it: when it fits in `width`, with a word joiner (U+2060) after each
//! "/", so that line breaking moves it whole to the next line instead of breaking it at every
//! "/"; otherwise as it is, breaking where the line must.
QString unbrokenPath(const QString& path, const QFontMetrics& metrics, int width);

//! A button of a page's top bar. When the bar gives it less room than its text needs, it shows
//! the whole words that fit followed by "…" and has the whole text as its tooltip; it gives way
//! down to its first word. text() stays the whole text.
class BarButton : public QPushButton {
    Q_OBJECT
public:
    //! `kind`: the theme's button kind ("text", "outlined") or none for a filled one; `iconName`:
    //! one of the kit's icons, or none.
    BarButton(const char* objectName, const char* kind, const char* iconName, QWidget* parent = nullptr);
    //! What the button shows at its current width.
    QString shownText() const;
    //! The width its text may take at its current width (what the icon and padding leave).
    int textRoom() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    //! The padding and icon around the text, as the style sizes them.
    int chrome() const;
    void syncToolTip();
    bool ownTip_ = false;
};

//! Keeps a bar's items at their whole width while the bar has room for them all. When it has
//! not, the items named give way one after the other, in that order, each down to its least
//! width (a BarButton to its first word), so that an item is shortened only when the bar cannot
//! give it its whole width after every other item has its own; the others keep theirs. Lives
//! on the bar (the widget whose layout holds the items) and follows its size and its items'.
void giveWayInOrder(QWidget* bar, std::vector<QWidget*> order);

//! The uploads' log as rows, oldest first; sync() appends what was added since the last
//! call and drops what the ring let go, never rebuilding the rows it keeps.
class LogModel : public QAbstractListModel {
    Q_OBJECT
public:
    //! LineRole: the line's place in the whole log (lines added before it), for as long as the
    //! ring keeps it.
    enum Role { TimeRole = Qt::UserRole + 1, ErrorRole, LineRole };
    explicit LogModel(const Uploads& uploads, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    //! True when lines were added since the last call.
    bool sync();

private:
    const Uploads& uploads_;
    int rows_ = 0;
    std::uint64_t seen_ = 0;
};

//! The uploads' log on a page: painted rows, each line wrapped to the width whole, on a
//! transparent ground, following the newest line; read at its end, it stays there through new
//! lines and resizes.
class LogPanel : public QListView {
    Q_OBJECT
public:
    enum class Look {
        //! The time in dim monospace, then the text, amber for errors; rows can be selected and
        //! the selection copies as "HH:mm:ss text" lines.
        timed,
        //! The text only, red for errors; nothing to select.
        plain,
    };
    LogPanel(const Uploads& uploads, Look look, QWidget* parent = nullptr);
    LogModel* logModel() const { return model_; }
    //! One row of a log line as the panel lays it out: its text and the bottom of the row,
    //! from the line's top.
    struct WrappedLine {
        QString text;
        int bottom = 0;
    };
    //! A log line laid out in `width` pixels: broken between words, and inside a word only
    //! where the word alone is wider than the line (a long path).
    static std::vector<WrappedLine> wrap(const QString& text, const QFont& font, int width);
    //! The rows the log line at `row` of the model is shown in now, as the panel paints them.
    QStringList shownRows(int row) const;
    //! Takes the lines added since the last call and, when there were some, scrolls to the end
    //! once the frame is laid out; a page calls it on each refresh.
    void follow();

private:
    LogModel* model_;
    bool atEnd_ = true;
};

//! UTF-8 text of the state layer as the widgets' text.
QString q(const std::string& text);
//! One of the kit's icons by its file name without ".svg".
QIcon kitIcon(const char* name);
//! A push button named `name` with the pointing-hand cursor, in the theme's look `kind`
//! ("text", "outlined"; none for the filled one) and with the kit's icon `iconName` when given.
QPushButton* button(const QString& name, const char* kind, const char* iconName, QWidget* parent);
//! Sets the colour a widget's text is drawn in.
void setTextColour(QWidget* widget, const QColor& colour);
//! A label for text from outside (server details, core messages, file names): never markup.
QLabel* plainLabel(const QString& text = {}, QWidget* parent = nullptr);
//! A label in one of the theme's text roles, plain text, word-wrapped unless told otherwise.
QLabel* roleLabel(TextRole role, const QString& text = {}, QWidget* parent = nullptr);

//! A page's scrolling body: a frameless scroll area holding one column of at most `maxWidth`,
//! centred in the page. The page adds `scroll` to its layout and fills `layout`.
struct CentredColumn {
    QScrollArea* scroll;
    QWidget* column;
    QVBoxLayout* layout;
};
CentredColumn centredColumn(QWidget* parent, const QString& scrollName, int maxWidth);

}  // namespace qz::app
