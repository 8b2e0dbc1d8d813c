#pragma once
// The base of every page and panel that shows state objects: it listens to their `changed()`
// and runs one refresh() per turn of the event loop however many notifications came, and
// retranslates in place when the application's language changes. refresh() updates the
// widgets it already has (texts, enabled states, visibility), so focus, typed text and scroll
// positions stay; controls send what the operator asks for through signals that only the
// operator's own actions raise (clicked, activated, textEdited), so a refresh never saves.
// A change of style (the view moved into another parent under the application's style sheet)
// refreshes too, so the colours a refresh sets survive the polish that follows.
//
//   class DayPanel : public View {
//       DayPanel(UploadController& c) : c_(c) { build(); watch(c_); retranslate(); refresh(); }
//       void retranslate() override { title_->setText(tr("Cards")); }
//       void refresh() override { count_->setText(QString::number(c_.watches().size())); }
//   };

#include "qz_uploader_app/core/observable.hpp"

#include <QWidget>

#include <functional>

class QLabel;

namespace qz::app {

//! Runs a function once per event-loop turn, however often it is scheduled within the turn.
class Coalescer : public QObject {
    Q_OBJECT
public:
    explicit Coalescer(std::function<void()> run, QObject* parent = nullptr);
    void schedule();
    bool pending() const { return pending_; }

private:
    std::function<void()> run_;
    bool pending_ = false;
};

class View : public QWidget {
    Q_OBJECT
public:
    explicit View(QWidget* parent = nullptr);

    //! Refreshes after each of the source's notifications (coalesced).
    void watch(Observable& source);
    void scheduleRefresh() { coalescer_->schedule(); }
    //! How many refreshes ran (tests see the coalescing).
    int refreshes() const { return refreshes_; }

protected:
    //! Updates the widgets from the state objects.
    virtual void refresh() {}
    //! Sets every text of the current language; refresh() runs after it.
    virtual void retranslate() {}
    void changeEvent(QEvent* event) override;

private:
    Coalescer* coalescer_;
    int refreshes_ = 0;
};

//! Sets a label's text only when it differs, so that a selection in it survives a refresh.
void keepText(QLabel* label, const QString& text);

}  // namespace qz::app
