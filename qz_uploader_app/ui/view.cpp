#include "qz_uploader_app/ui/view.hpp"

#include <QEvent>
#include <QLabel>

namespace qz::app {

Coalescer::Coalescer(std::function<void()> run, QObject* parent) : QObject(parent), run_(std::move(run)) {}

void Coalescer::schedule() {
    if (pending_) return;
    pending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            pending_ = false;
            run_();
        },
        Qt::QueuedConnection);
}

View::View(QWidget* parent)
    : QWidget(parent),
      coalescer_(new Coalescer(
          [this] {
              ++refreshes_;
              refresh();
          },
          this)) {}

void View::watch(Observable& source) {
    connect(&source, &Observable::changed, this, &View::scheduleRefresh);
}

void View::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
        refresh();
    }
    // A page moved into the window is polished again under the application's style sheet, which
    // puts back the palettes its widgets had at their first polish: the colours a refresh gave
    // since then are given again.
    if (event->type() == QEvent::StyleChange) scheduleRefresh();
    QWidget::changeEvent(event);
}

void keepText(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

}  // namespace qz::app
