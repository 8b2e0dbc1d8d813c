/*
 * Puts the window's frame together and chooses which page fills it. QzUploaderApp stacks a banner
 * slot over a PageArea, stores the page stack, dialog host and snack in its copy of Services, and
 * then creates Root as the stack's base page. Root listens to the session, the uploads and the
 * local runs, asks routeFor() for the page kind they call for, and replaces its page when that
 * kind differs from the shown one.
 */
#include "qz_uploader_app/ui/root.hpp"

#include "qz_uploader_app/ui/dashboard_page.hpp"
#include "qz_uploader_app/ui/local_run_page.hpp"
#include "qz_uploader_app/ui/setup_page.hpp"
#include "qz_uploader_app/ui/sign_in_page.hpp"
#include "qz_uploader_app/ui/translations.hpp"
#include "qz_uploader_app/ui/update_banner.hpp"
#include "qz_uploader_app/ui/view.hpp"
#include "qz_uploader_app/ui/window.hpp"

#include <QProgressBar>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace qz::app {
namespace {

// The page area: the page stack filling it, the dialog layer and the snack over it.
class PageArea : public QWidget {
public:
    // No layout is used, because the dialog layer has to cover the pages instead of sitting beside
    // them. Later children are drawn on top, so the pages are adopted first.
    PageArea(PageStack* pages, DialogHost* dialogs) : pages_(pages), dialogs_(dialogs) {
        setObjectName(QStringLiteral("pageArea"));
        pages_->setParent(this);
        dialogs_->setParent(this);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        pages_->setGeometry(rect());
        if (dialogs_->isVisible()) dialogs_->setGeometry(rect());
        QWidget::resizeEvent(event);
    }
    // Without a layout there is nothing to work out a size from, so the hints come from the page
    // stack.
    QSize sizeHint() const override { return pages_->sizeHint(); }
    QSize minimumSizeHint() const override { return pages_->minimumSizeHint(); }

private:
    PageStack* pages_;
    DialogHost* dialogs_;
};

QWidget* loadingPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* ring = new QProgressBar(page);
    ring->setObjectName(QStringLiteral("loading.progress"));
    // Equal limits of 0 make Qt show a busy indicator without a percentage.
    ring->setRange(0, 0);
    ring->setTextVisible(false);
    ring->setFixedWidth(160);
    layout->addStretch();
    layout->addWidget(ring, 0, Qt::AlignCenter);
    layout->addStretch();
    return page;
}

}  // namespace

// The session outranks both flags, and a local run outranks the dashboard: signed in with both
// flags set gives localRun. signedOut and needsCode share one kind, so going from one to the other
// keeps the sign-in page and what it holds.
PageKind routeFor(SessionStatus status, bool localRunPage, bool dashboard) {
    switch (status) {
        case SessionStatus::loading: return PageKind::loading;
        case SessionStatus::signedOut:
        case SessionStatus::needsCode: return PageKind::signIn;
        case SessionStatus::signedIn: break;
    }
    if (localRunPage) return PageKind::localRun;
    return dashboard ? PageKind::dashboard : PageKind::setup;
}

QString pageObjectName(PageKind kind) {
    switch (kind) {
        case PageKind::loading: return QStringLiteral("page.loading");
        case PageKind::signIn: return QStringLiteral("page.signin");
        case PageKind::setup: return QStringLiteral("page.setup");
        case PageKind::dashboard: return QStringLiteral("page.dashboard");
        case PageKind::localRun: return QStringLiteral("page.localrun");
    }
    return {};
}

Root::Root(Services& services, QWidget* parent)
    : QStackedWidget(parent), services_(services), coalescer_(new Coalescer([this] { refresh(); }, this)) {
    setObjectName(QStringLiteral("root"));
    connect(&services_.session, &Observable::changed, coalescer_, &Coalescer::schedule);
    connect(&services_.controller.uploads(), &Observable::changed, coalescer_, &Coalescer::schedule);
    connect(&services_.controller.localRuns(), &Observable::changed, coalescer_, &Coalescer::schedule);
    QWidget* first = build(kind_ = routeFor(services_.session.status(), services_.controller.localRuns().onLocalPage(),
                                            services_.controller.uploads().onDashboard()));
    addWidget(first);
}

QWidget* Root::build(PageKind kind) {
    QWidget* page = nullptr;
    switch (kind) {
        case PageKind::loading: page = loadingPage(); break;
        case PageKind::signIn: page = new SignInPage(services_); break;
        case PageKind::setup: page = new SetupPage(services_); break;
        case PageKind::dashboard: page = new DashboardPage(services_); break;
        case PageKind::localRun: page = new LocalRunPage(services_); break;
    }
    page->setObjectName(pageObjectName(kind));
    return page;
}

void Root::refresh() {
    const PageKind kind = routeFor(services_.session.status(), services_.controller.localRuns().onLocalPage(),
                                   services_.controller.uploads().onDashboard());
    // A notification that leaves the route unchanged must not rebuild the page, which would lose
    // its state.
    if (kind == kind_) return;
    kind_ = kind;
    QWidget* old = currentWidget();
    QWidget* page = build(kind);
    addWidget(page);
    setCurrentWidget(page);
    // The new page is already current, so the stack has no gap between them. removeWidget() does
    // not delete, and deleteLater() waits for the event loop in case the old page's code is still
    // on the call stack.
    if (old) {
        removeWidget(old);
        old->deleteLater();
    }
}

QzUploaderApp::QzUploaderApp(Services services, QWidget* parent)
    : QzBackdrop(nullptr, parent), services_(services), translations_(new Translations(this)) {
    setObjectName(QStringLiteral("frame"));
    // In place before the widgets below are built, so their first texts can already be in the
    // chosen language.
    translations_->use(services_.locale.code());
    connect(&services_.locale, &Observable::changed, translations_,
            [this] { translations_->use(services_.locale.code()); });

    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    banner_ = new QWidget(column);
    banner_->setObjectName(QStringLiteral("banner.slot"));
    auto* bannerLayout = new QVBoxLayout(banner_);
    bannerLayout->setContentsMargins(0, 0, 0, 0);
    banner_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    layout->addWidget(banner_);

    pages_ = new PageStack;
    dialogs_ = new DialogHost;
    auto* area = new PageArea(pages_, dialogs_);
    // Created after the area has adopted the pages and the dialogs, so it lies above both.
    snack_ = new SnackHost(area);
    layout->addWidget(area, 1);
    // These have to be set before the banner and Root are created: both get services_, and Root
    // builds its first page in its constructor. The caller's own Services object does not receive
    // these pointers.
    services_.pages = pages_;
    services_.dialogs = dialogs_;
    services_.snack = snack_;
    bannerLayout->addWidget(new UpdateBanner(services_, nullptr, banner_));

    root_ = new Root(services_);
    pages_->setBase(root_);
    setChild(column);
}

QzUploaderApp::~QzUploaderApp() = default;

}  // namespace qz::app
