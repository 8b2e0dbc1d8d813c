/*
 * Puts together the state objects a page test runs on and takes them apart again. The
 * constructor's order matters because later steps read what earlier ones left: the hooks can still
 * swap parts, the services are built from finished objects, and the frame or window comes last
 * over them. Its asynchronous steps are awaited on the spot, so the test body starts on a settled
 * rig.
 */
#include "tests/app/page_rig.hpp"

namespace qz::app::test {
namespace {

UploadController::Options controllerOptions(const PageRig::Options& options) {
    // Without a scripted core `limits` has no effect either.
    if (!options.core) return {};
    return {.agentFactory = [] { return AgentClient::spawn({.timeouts = quick()}); }, .limits = options.limits};
}

}  // namespace

PageRig::PageRig() : PageRig(Options{}) {}

PageRig::PageRig(Options options) : server(options.serverConfig), controller(controllerOptions(options)) {
    if (options.core) fake.emplace(*options.core);
    if (options.server) {
        server.add_account("dit@example.com", "pw");
        server.start();
        serving_ = true;
        // Goes into `prefs` itself, before `prepare` can point `store` elsewhere.
        prefs.setString("qz_server", server.url());
    }
    if (options.prepare) options.prepare(*this);
    session = std::make_unique<Session>(*store, keychain);
    settings = std::make_unique<Settings>(*store);
    settings->load();
    if (options.made) options.made(*this);
    if (!updates) updates = std::make_unique<UpdateChecker>();
    locale = std::make_unique<LocaleService>(*store, [system = options.system] { return system; });
    // As App hands it over: the controller's own texts follow the screens' language.
    QObject::connect(
        locale.get(), &Observable::changed, &controller, [this] { controller.setLanguage(locale->code()); },
        Qt::DirectConnection);
    // As App's entry does: a refusal the core met ends the session when the token of now is refused.
    QObject::connect(&controller, &UploadController::sessionRefused, session.get(), &Session::coreRefused,
                     Qt::DirectConnection);
    // Loaded after both connections, so a change signalled by the load already reaches the
    // controller.
    locale->load();
    services.emplace(Services{*session, *settings, controller, *locale, *updates, chooser, opener});
    await(session->init());
    if (options.signIn) signIn();
    if (!options.frame.isEmpty()) {
        frame = std::make_unique<QzUploaderApp>(*services);
        frame->resize(options.frame);
        frame->show();
    }
    if (!options.window.isEmpty()) {
        host = new DialogHost(&window);
        services->dialogs = host;
        window.resize(options.window);
        window.show();
        host->setGeometry(window.rect());
    }
}

PageRig::~PageRig() {
    // Members are destroyed only after this body, so the frame is dropped by hand before the
    // controller shuts down under it.
    frame.reset();
    if (fake) await(controller.shutdown());
    if (serving_) server.stop();
}

void PageRig::signIn() {
    await(session->signIn("dit@example.com", "pw", false));
    EXPECT_EQ(session->status(), SessionStatus::signedIn);
}

}  // namespace qz::app::test
