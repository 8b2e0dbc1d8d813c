#pragma once
// What App's page tests share: one QApplication on the offscreen platform (CTest sets
// QT_QPA_PLATFORM) with the theme and fonts installed as App's entry installs them, the widgets
// found by their object names, the check that a bar's texts fit what it gives them, and the
// rig that composes App's state objects and services for a page the way App's entry does.
//
//   struct Rig : test::PageRig {
//       Rig() : PageRig({.core = Json::object(), .server = true, .signIn = true, .frame = {1200, 900}}) {}
//   };
//   Rig rig;                       // fake core, Varnex stand-in, signed in, the whole frame shown
//   rig.controller.handleEvent(e);

#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/ui/root.hpp"
#include "qz_uploader_app/ui/services.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "qz_uploader_app/ui/window.hpp"
#include "standins/varnex/server.hpp"
#include "tests/app/app_test.hpp"
#include "tests/app/fake_core.hpp"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QSize>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

//! A QString in a test's failure message: its text in quotes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace qz::app::test {

//! The one QApplication of a page test program, made on first use with App's fonts and theme.
//! Inline, like find and expectTextsFit, so that the shell's tests, which take App from
//! libqzapp.so, use them without the rig's library.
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

//! A path as a notice shows it when it fits its line: a word joiner after each "/".
inline std::string joined(const std::string& path) {
    return QString::fromStdString(path).replace(QStringLiteral("/"), QStringLiteral("/\u2060")).toStdString();
}

//! The main window's smallest size.
inline constexpr QSize kSmallestWindow{940, 620};

//! What keeps the shown texts of a bar from fitting the width the bar gives them, a line each:
//! a bar button shows its whole text or the whole words that fit followed by "…" (never a cut
//! inside a word) with its whole text as tooltip; a one-line label shows its whole text; chips
//! and other buttons are as wide as their content. A text is shortened only when the bar has no
//! room left for it: then no stretch of the bar is left empty, and the buttons give way one at a
//! time (all but one of the shortened ones down to their first word).
inline std::vector<std::string> textFaults(const QWidget* bar) {
    std::vector<std::string> faults;
    const auto fault = [&](const QWidget* w, const QString& text, const std::string& what) {
        faults.push_back(w->objectName().toStdString() + ": " + text.toStdString() + ": " + what);
    };
    int shortened = 0;
    int partly = 0;
    for (const BarButton* b : bar->findChildren<BarButton*>()) {
        if (!b->isVisible() || b->shownText() == b->text()) continue;
        ++shortened;
        if (b->width() > b->minimumSizeHint().width()) ++partly;
    }
    if (shortened > 0) {
        if (partly > 1) faults.push_back("several texts shortened at once");
        if (const QLayout* layout = bar->layout())
            for (int i = 0; i < layout->count(); ++i)
                if (QLayoutItem* item = layout->itemAt(i); item->spacerItem() && item->geometry().width() > 0)
                    faults.push_back("room left while a text is shortened");
    }
    for (const BarButton* b : bar->findChildren<BarButton*>()) {
        if (!b->isVisible()) continue;
        const QString shown = b->shownText();
        if (b->fontMetrics().horizontalAdvance(shown) > b->textRoom())
            fault(b, b->text(), "shows \"" + shown.toStdString() + "\", wider than its room");
        if (shown == b->text()) continue;
        if (!shown.endsWith(QStringLiteral("…"))) {
            fault(b, b->text(), "shows \"" + shown.toStdString() + "\", cut without \"…\"");
            continue;
        }
        const QString head = shown.chopped(1);
        if (head.isEmpty()) fault(b, b->text(), "not even the first word");
        if (!b->text().startsWith(head + QLatin1Char(' ')))
            fault(b, b->text(), "cut inside a word: " + shown.toStdString());
        const QString last = head.section(QLatin1Char(' '), -1).toLower();
        for (const char* leaning : {"al", "del", "de", "la", "el", "the", "of", "to", "for", "a"})
            if (last == QLatin1String(leaning))
                fault(b, b->text(), "ends on a word that leans on the next: " + shown.toStdString());
        if (b->toolTip() != b->text()) fault(b, b->text(), "its tooltip is \"" + b->toolTip().toStdString() + "\"");
    }
    for (const QLabel* l : bar->findChildren<QLabel*>()) {
        if (!l->isVisible() || l->wordWrap() || l->text().isEmpty() || l->inherits("qz::app::ElidedLabel")) continue;
        if (l->fontMetrics().horizontalAdvance(l->text()) > l->contentsRect().width())
            fault(l, l->text(), "wider than the label");
    }
    for (const StatusChip* chip : bar->findChildren<StatusChip*>()) {
        if (chip->isVisible() && chip->width() < chip->sizeHint().width())
            fault(chip, chip->label(), "cut inside its pill");
    }
    // Other buttons cannot cut their texts at a word: they need their whole size.
    for (const QAbstractButton* other : bar->findChildren<QAbstractButton*>()) {
        if (!other->isVisible() || qobject_cast<const BarButton*>(other)) continue;
        if (other->width() < other->sizeHint().width()) fault(other, other->text(), "narrower than its text");
    }
    return faults;
}

//! Every shown text of a bar fits the width the bar gives it (textFaults). The bar's layout
//! settles over turns of the event loop (the widths handed out, the texts shortened to them),
//! more of them on a busy machine: the check waits for the texts to fit, and fails with what is
//! still wrong if they never do.
inline void expectTextsFit(const QWidget* bar) {
    std::vector<std::string> faults;
    const auto fit = [&] {
        faults = textFaults(bar);
        return faults.empty();
    };
    if (QTest::qWaitFor(fit, 20000)) return;
    for (const std::string& fault : faults) ADD_FAILURE() << fault;
}

//! App's state objects and services over an in-memory store and keychain, with what a page test
//! asks for around them. Built in App's order: the stand-in started and stored as the server,
//! `prepare`, the session, the settings (loaded), `made`, the update checker, the locale
//! (loaded), the services, the session's start, the sign-in, then the frame or the window.
//! Torn down frame first, then the fake core ended, then the stand-in stopped.
class PageRig {
public:
    struct Options {
        //! A fake core with this script behind the controller, reached with short time-outs and
        //! `limits`; none: the controller as App makes it.
        std::optional<Json> core;
        CommandLimits limits;
        //! Starts the Varnex stand-in (made with `serverConfig`, an account "dit@example.com" /
        //! "pw") and stores its address as the server.
        bool server = false;
        standin::varnex::Config serverConfig;
        //! The system's locale as the locale service reads it.
        std::string system = "en_GB";
        //! Before the state objects: stores values, picks another store or update checker.
        std::function<void(PageRig&)> prepare;
        //! Once the settings are loaded, before the locale and the sign-in.
        std::function<void(PageRig&)> made;
        //! Signs in "dit@example.com" / "pw" once the session has started.
        bool signIn = false;
        //! The whole frame of this size, shown (none when empty).
        QSize frame;
        //! A plain window of this size with a dialog host over it, the services' dialog layer,
        //! shown (none when empty).
        QSize window;
    };

    PageRig();
    explicit PageRig(Options options);
    ~PageRig();
    PageRig(const PageRig&) = delete;
    PageRig& operator=(const PageRig&) = delete;

    bool started = (uiApp(), true);  // before the first widget
    standin::varnex::Server server;
    std::optional<FakeCore> fake;
    MemoryPreferences prefs;
    //! A store of another kind that `prepare` makes and points `store` at.
    std::unique_ptr<PreferencesStore> ownStore;
    //! The store the state objects use: `prefs` unless `prepare` picks another.
    PreferencesStore* store = &prefs;
    MemoryKeychain keychain;
    UploadController controller;
    std::unique_ptr<Session> session;
    std::unique_ptr<Settings> settings;
    //! Made by `prepare` when it needs its options, else with none.
    std::unique_ptr<UpdateChecker> updates;
    std::unique_ptr<LocaleService> locale;
    ScriptedFileChooser chooser;
    RecordingUrlOpener opener;
    std::optional<Services> services;
    std::unique_ptr<QzUploaderApp> frame;
    QWidget window;
    DialogHost* host = nullptr;

    //! Signs in "dit@example.com" / "pw" and checks that the session took it.
    void signIn();

private:
    bool serving_ = false;
};

}  // namespace qz::app::test
