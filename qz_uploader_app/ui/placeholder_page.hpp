#pragma once
// The page shown until the screens exist: the window's content while App's state objects run.

#include <QWidget>

namespace qz::app {

class PlaceholderPage : public QWidget {
    Q_OBJECT
public:
    explicit PlaceholderPage(QWidget* parent = nullptr);
};

}  // namespace qz::app
