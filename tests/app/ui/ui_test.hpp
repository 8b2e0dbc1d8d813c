#pragma once
// What App's page tests share: one QApplication on the offscreen platform (CTest sets
// QT_QPA_PLATFORM), the theme and fonts installed as App's entry installs them, and the
// widgets found by their object names.

#include "qz_uploader_app/ui/theme.hpp"
#include "tests/app/app_test.hpp"

#include <gtest/gtest.h>
#include <QApplication>
#include <QWidget>

#include <stdexcept>
#include <string>

namespace qz::app::test {

inline QApplication& uiApp() {
    static int argc = 1;
    static char name[] = "qz-ui-test";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        clearAppEnvironment();
        auto* a = new QApplication(argc, argv);
        registerFonts();
        applyTheme(*a);
        return a;
    }();
    return *instance;
}

//! The descendant of `root` with that object name; throws when there is none.
template <class T = QWidget>
T* find(const QObject* root, const char* name) {
    T* found = root->findChild<T*>(QLatin1String(name));
    if (!found) throw std::runtime_error(std::string("no widget named ") + name);
    return found;
}

}  // namespace qz::app::test
