#pragma once
// The application frame and its root. The frame (QzUploaderApp) draws the backdrop, keeps the
// update banner's slot above the page area, holds the page stack, the dialog layer and the
// snack host, and installs the translators of the LocaleService's language. The root picks
// the page from the session's status and the controller's two page flags; a page of another
// kind is built afresh, and the sign-in page stays while the session is signed out or waits
// for a code.
//
//   auto* frame = new QzUploaderApp(services);
//   window->setCentralWidget(frame);

#include "qz_uploader_app/ui/services.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"

#include <QStackedWidget>

namespace qz::app {

class Coalescer;
class DialogHost;
class PageStack;
class SnackHost;
class Translations;

enum class PageKind { loading, signIn, setup, dashboard, localRun };

//! The page for a session status and the controller's flags; the local-run flag wins.
PageKind routeFor(SessionStatus status, bool localRunPage, bool dashboard);
//! The object name of a kind's page ("page.signin", …).
QString pageObjectName(PageKind kind);

class Root : public QStackedWidget {
    Q_OBJECT
public:
    explicit Root(Services& services, QWidget* parent = nullptr);
    PageKind kind() const { return kind_; }
    QWidget* page() const { return currentWidget(); }

private:
    void refresh();
    QWidget* build(PageKind kind);

    Services& services_;
    Coalescer* coalescer_;
    PageKind kind_ = PageKind::loading;
};

class QzUploaderApp : public QzBackdrop {
    Q_OBJECT
public:
    //! Takes the services and fills in the window's parts of them.
    explicit QzUploaderApp(Services services, QWidget* parent = nullptr);
    ~QzUploaderApp() override;

    Services& services() { return services_; }
    Root* root() const { return root_; }
    PageStack* pages() const { return pages_; }
    DialogHost* dialogs() const { return dialogs_; }
    SnackHost* snack() const { return snack_; }
    //! Where the update banner goes; empty until there is one.
    QWidget* bannerSlot() const { return banner_; }
    Translations* translations() const { return translations_; }

private:
    Services services_;
    QWidget* banner_;
    PageStack* pages_;
    DialogHost* dialogs_;
    SnackHost* snack_;
    Root* root_;
    Translations* translations_;
};

}  // namespace qz::app
