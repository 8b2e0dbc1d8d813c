#pragma once
// The base of every state object: one `changed()` signal that the object emits after each
// change it makes. Everything runs on the GUI thread, so listeners connect directly and read
// the object's fields from inside the signal.
//
//   connect(&controller, &Observable::changed, page, [page] { page->scheduleRefresh(); });

#include <QObject>

namespace qz::app {

class Observable : public QObject {
    Q_OBJECT
public:
    explicit Observable(QObject* parent = nullptr) : QObject(parent) {}

signals:
    void changed();

protected:
    //! Tells the listeners; state objects call it once per change they make.
    void notify() { emit changed(); }
};

}  // namespace qz::app
