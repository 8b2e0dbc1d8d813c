#pragma once
// What App's page tests share: one QApplication on the offscreen platform (CTest sets
// QT_QPA_PLATFORM), the theme and fonts installed as App's entry installs them, and the
// widgets found by their object names, and the check that a bar's texts fit what it gives them.

#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "tests/app/app_test.hpp"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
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

//! The main window's smallest size.
inline constexpr QSize kSmallestWindow{940, 620};

//! Every shown text of a bar fits the width the bar gives it: a bar button shows its whole text
//! or the whole words that fit followed by "…" (never a cut inside a word) with its whole text
//! as tooltip; a one-line label shows its whole text; chips and other buttons are as wide as
//! their content.
inline void expectTextsFit(const QWidget* bar) {
    for (const BarButton* b : bar->findChildren<BarButton*>()) {
        if (!b->isVisible()) continue;
        SCOPED_TRACE(b->objectName().toStdString() + ": " + b->text().toStdString());
        const QString shown = b->shownText();
        EXPECT_LE(b->fontMetrics().horizontalAdvance(shown), b->textRoom()) << shown.toStdString();
        if (shown == b->text()) continue;
        ASSERT_TRUE(shown.endsWith(QStringLiteral("…"))) << shown.toStdString();
        const QString head = shown.chopped(1);
        EXPECT_FALSE(head.isEmpty()) << "not even the first word";
        EXPECT_TRUE(b->text().startsWith(head + QLatin1Char(' '))) << "cut inside a word: " << shown.toStdString();
        EXPECT_EQ(b->toolTip(), b->text());
    }
    for (const QLabel* l : bar->findChildren<QLabel*>()) {
        if (!l->isVisible() || l->wordWrap() || l->text().isEmpty() || l->inherits("qz::app::ElidedLabel")) continue;
        SCOPED_TRACE(l->objectName().toStdString() + ": " + l->text().toStdString());
        EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->contentsRect().width());
    }
    for (const StatusChip* chip : bar->findChildren<StatusChip*>()) {
        if (!chip->isVisible()) continue;
        SCOPED_TRACE(chip->label().toStdString());
        EXPECT_GE(chip->width(), chip->sizeHint().width()) << "cut inside its pill";
    }
    // Other buttons cannot cut their texts at a word: they need their whole size.
    for (const QAbstractButton* other : bar->findChildren<QAbstractButton*>()) {
        if (!other->isVisible() || qobject_cast<const BarButton*>(other)) continue;
        SCOPED_TRACE(other->objectName().toStdString() + ": " + other->text().toStdString());
        EXPECT_GE(other->width(), other->sizeHint().width());
    }
}

}  // namespace qz::app::test
