#pragma once
// What every page of the window stands in: the page stack (a page pushed on top of the current
// one is awaited until it is popped), dialogs shown as overlays over the page area (never a
// nested event loop), and the snack host for short notices.
//
//   co_await services.pages->push(new ProjectSettingsPage(services));   // until it pops itself
//   const bool yes = co_await confirm(*services.dialogs, tr("Close day?"), body, tr("Close"), tr("Cancel"));
//   services.snack->showMessage(tr("Copied"));

#include "qz_uploader_app/core/completion.hpp"
#include "qz_uploader_app/core/platform.hpp"

#include <QFrame>
#include <QLabel>
#include <QStackedWidget>

#include <functional>
#include <vector>

class QTimer;

class QToolButton;

namespace qz::app {

class PageStack : public QStackedWidget {
    Q_OBJECT
public:
    explicit PageStack(QWidget* parent = nullptr);
    //! The page at the bottom (the root); it is never popped.
    void setBase(QWidget* page);
    //! Shows `page` on top until pop() (or popTo) removes it; the page is deleted then. True
    //! when it was popped, false when it was deleted while pushed (the window closing over it).
    QCoro::Task<bool> push(QWidget* page);
    //! Removes the top pushed page; nothing when only the base is shown.
    void pop();
    //! Pushed pages above the base.
    int depth() const { return static_cast<int>(pushed_.size()); }

private:
    struct Pushed {
        QWidget* page;
        Completion<bool> popped;
    };
    std::vector<Pushed> pushed_;
};

//! A dialog card (object name "dialog"); its owner fills it and calls finish with a result.
class Dialog : public QFrame {
    Q_OBJECT
public:
    static constexpr int kDismissed = -1;
    //! The result of a dialog deleted before it finished (the window closing over it).
    static constexpr int kClosed = -2;
    explicit Dialog(QWidget* parent = nullptr);
    //! A progress dialog ignores clicks outside it and Esc: only its owner closes it.
    void setProgress(bool progress) { progress_ = progress; }
    bool progress() const { return progress_; }
    //! Closes the dialog with `result` (once).
    void finish(int result);

signals:
    void finished(int result);

private:
    bool progress_ = false;
    bool finished_ = false;
};

//! The layer over the page area that shows dialogs, topmost last. It covers the pages with a
//! dark scrim while a dialog is open and is hidden otherwise.
class DialogHost : public QWidget {
    Q_OBJECT
public:
    explicit DialogHost(QWidget* parent = nullptr);
    ~DialogHost() override;
    //! Shows the dialog (taking it over) until it finishes; its result, kDismissed, or kClosed
    //! when the dialog is deleted unfinished (with the host or the window).
    QCoro::Task<int> open(Dialog* dialog);
    Dialog* current() const { return dialogs_.empty() ? nullptr : dialogs_.back(); }
    //! Dismisses the top dialog unless it shows progress; true when one was dismissed.
    bool dismiss();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void place(Dialog* dialog);
    std::vector<Dialog*> dialogs_;
};

//! A question with two answers: a title, a plain-text body, a confirm and a cancel button
//! ("dialog.title", "dialog.body", "dialog.confirm", "dialog.cancel"). True when confirmed.
QCoro::Task<bool> confirm(DialogHost& host, QString title, QString body, QString confirmText, QString cancelText);

//! A short notice at the bottom of the page area (object name "snack"), hidden after a while;
//! an error notice stays until it is dismissed (its button "snack.dismiss") or replaced.
class SnackHost : public QLabel {
    Q_OBJECT
public:
    static constexpr int kDefaultMs = 4000;
    explicit SnackHost(QWidget* parent = nullptr, int durationMs = kDefaultMs);
    //! Shows the text (plain) and starts the time again.
    void showMessage(const QString& text);
    //! Shows the text (plain) in the error colour until the operator dismisses it.
    void showError(const QString& text);
    //! The notice shown is an error that waits to be dismissed.
    bool waitsForDismissal() const { return error_ && isVisible(); }
    void setDuration(int ms);
    int duration() const;
    //! The width its text is laid out in (the box's, inside its padding and border).
    int lineWidth() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static constexpr int kMaxWidth = 520;
    static constexpr int kPaddingX = 16;
    //! Room on the right of an error notice for its dismiss button.
    static constexpr int kDismissRoom = 28;
    int boxWidth() const;
    void place();
    void present(const QString& text, bool error);
    QTimer* timer_;
    QToolButton* dismiss_;
    bool error_ = false;
    bool styled_ = false;
};

//! Runs one save of the operator's settings (a Settings, LocaleService or Session operation).
//! A preferences store that cannot keep it (PreferencesError) is told on the snack, "Could not
//! save the setting: {error}", and App goes on with the value in memory; false then. Failures
//! of any other kind propagate.
bool saveSetting(SnackHost* snack, const std::function<void()>& save);

}  // namespace qz::app
