// qz-app-pictures <folder>: every page of App in English and Spanish as PNG, drawn on the
// offscreen platform at the main window's size against the Varnex stand-in (scripts/pictures).
// Pages: loading, sign-in (credentials, an error, the code step), setup, project settings,
// slate check, dashboard, local run. The dashboard's watches, the slate preparation and the
// local run run on the fake core of the same build folder (qz-fake-core beside this program),
// their state filled in by the core's events; the slate tiles are JPEGs drawn here.

#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/ui/project_settings_page.hpp"
#include "qz_uploader_app/ui/root.hpp"
#include "qz_uploader_app/ui/setup_page.hpp"
#include "qz_uploader_app/ui/slate_check_page.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/translations.hpp"
#include "qz_uploader_app/ui/window.hpp"
#include "standins/varnex/server.hpp"

#include <QApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>

#include <functional>
#include <iostream>

namespace {

using namespace qz::app;

bool spinUntil(const std::function<bool()>& done, int ms = 20000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

//! Runs the task to its end on the event loop (a failure only ends it).
void run(QCoro::Task<> task) {
    bool done = false;
    [](QCoro::Task<> t, bool& flag) -> QCoro::Task<> {
        try {
            co_await t;
        } catch (...) {
        }
        flag = true;
    }(std::move(task), done);
    spinUntil([&] { return done; });
}

void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 2) {
        std::cerr << "usage: qz-app-pictures <folder>\n";
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());
    registerFonts();
    applyTheme(app);

    qz::standin::varnex::Server server;
    server.add_account("dit@production.com", "pw", true);
    server.set_projects({{{"id", "p1"}, {"name", "Feature Film"}, {"modules_enabled", {"nimbara"}}}});
    server.set_recipe("p1", {{"exists", true}, {"units", {"U1", "U2"}}});
    server.set_days("p1", {{{"day", "DAY01-U1"}, {"status", "done"}, {"cards_ok", 6}, {"cards_total", 6}},
                           {{"day", "DAY02-U1"}, {"status", "open"}, {"cards_ok", 3}, {"cards_total", 4}}});
    server.start();
    MemoryPreferences prefs;
    prefs.setString("qz_server", server.url());
    MemoryKeychain keychain;
    Session session(prefs, keychain);
    Settings settings(prefs);
    qputenv("QZ_UPLOADER_CORE", (QCoreApplication::applicationDirPath() + "/qz-fake-core").toLocal8Bit());
    UploadController controller;
    qputenv("QZ_UPDATE_URL", QByteArray::fromStdString(server.url()));
    UpdateChecker updates;
    LocaleService locale(prefs, [] { return std::string("en_GB"); });
    ScriptedFileChooser chooser;
    RecordingUrlOpener opener;
    locale.load();

    QzUploaderApp frame(Services{session, settings, controller, locale, updates, chooser, opener});
    frame.resize(1120, 760);
    frame.show();
    int written = 0;
    // Each page in both languages: the frame retranslates in place.
    const auto picture = [&](const char* name, QWidget& widget) {
        for (const char* lang : {"en", "es"}) {
            locale.choose(std::string(lang));
            settle();
            const QString file =
                out.filePath(QStringLiteral("%1_%2.png").arg(QLatin1String(name), QLatin1String(lang)));
            if (!widget.grab().save(file)) {
                std::cerr << "cannot write " << file.toStdString() << "\n";
                std::exit(1);
            }
            std::cout << file.toStdString() << "\n";
            ++written;
        }
        locale.choose(std::string("en"));
        settle();
    };
    const auto find = [&](const char* name) { return frame.findChild<QWidget*>(QLatin1String(name)); };

    picture("loading", frame);
    session.init();
    spinUntil([&] { return find("page.signin"); });
    picture("signin", frame);

    qobject_cast<QLineEdit*>(find("signin.email"))->setText("dit@production.com");
    qobject_cast<QLineEdit*>(find("signin.password"))->setText("wrong");
    qobject_cast<QPushButton*>(find("signin.submit"))->click();
    spinUntil([&] { return session.message().has_value() && !session.busy(); });
    picture("signin_error", frame);

    qobject_cast<QLineEdit*>(find("signin.password"))->setText("pw");
    qobject_cast<QPushButton*>(find("signin.submit"))->click();
    spinUntil([&] { return session.status() == SessionStatus::needsCode && !session.busy(); });
    picture("signin_code", frame);

    qobject_cast<QLineEdit*>(find("signin.code"))->setText("424242");
    qobject_cast<QPushButton*>(find("signin.verify"))->click();
    spinUntil([&] { return find("page.setup"); });
    spinUntil([&] {
        auto* page = frame.findChild<SetupPage*>();
        return page && page->state().projectList && !page->state().loadingDays;
    });
    settle();
    picture("setup", frame);

    settings.saveProject("p1", "Feature Film");
    frame.pages()->push(new ProjectSettingsPage(frame.services()));
    settle();
    picture("project_settings", frame);
    frame.pages()->pop();
    settle();

    // The slate check over a prepared day: tiles of each kind, one pair marked.
    QTemporaryDir tiles;
    const auto tile = [&](int i, bool closed) {
        QImage image(480, 270, QImage::Format_RGB32);
        image.fill(QColor(0x1d + i * 3, 0x2b, 0x33));
        QPainter p(&image);
        p.setBrush(QColor(0xe8, 0xe4, 0xd8));
        p.setPen(Qt::NoPen);
        p.drawRect(150, 120, 180, 100);
        p.setBrush(QColor(0x20, 0x20, 0x20));
        p.save();
        p.translate(150, 120);
        p.rotate(closed ? 0 : -18);
        p.drawRect(0, -24, 180, 22);
        p.restore();
        const QString path = tiles.filePath(QStringLiteral("t%1.jpg").arg(i));
        image.save(path, "JPEG");
        return path.toStdString();
    };
    Json packets = Json::array();
    for (int i = 0; i < 4; ++i)
        packets.push_back({{"clip", "A00" + std::to_string(i + 1) + "C00" + std::to_string(i + 2) + "_230815_R1AB.mov"},
                           {"wav", "230815_T0" + std::to_string(i + 1) + ".wav"},
                           {"kind", "verify"},
                           {"expected_frame", 100},
                           {"frames", {98, 99, 100, 101, 102}},
                           {"tiles", {tile(i, false), tile(i, false), tile(i, true), tile(i, true), tile(i, true)}},
                           {"step", 1},
                           {"scene", std::to_string(12 + i) + "A"},
                           {"take", "2"}});
    packets.push_back({{"clip", "B003C001_230815_R2CD.mov"},
                       {"wav", "230815_T09.wav"},
                       {"kind", "pair"},
                       {"frames", {400, 406, 412}},
                       {"tiles", {tile(5, false), tile(6, true), tile(7, true)}},
                       {"step", 6}});
    packets.push_back(
        {{"clip", "B004C002_230815_R2CD.mov"}, {"wav", "230815_T10.wav"}, {"kind", "pair"}, {"status", "no_clap"}});
    packets.push_back({{"clip", "A007C004_230815_R1AB.mov"},
                       {"kind", "scene"},
                       {"tiles", {tile(8, true), tile(9, true), tile(10, true)}},
                       {"candidates",
                        {{{"scene", "14"}, {"take", "3"}, {"source", "wav"}},
                         {{"scene", "14"}, {"take", "4"}, {"source", "script"}}}}});
    const std::vector<std::string> offloads = {"/Volumes/YTF_TAXI_A/20240105_DAY03",
                                               "/Volumes/YTF_TAXI_B/20240105_DAY03"};
    run(controller.setLanguage("en"));
    frame.pages()->push(new SlateCheckPage(frame.services(), offloads, server.url(), session.token(), "p1"));
    spinUntil([&] { return controller.slatesPreparing(); });
    controller.handleEvent({{"event", "slates_done"}, {"packets", packets}, {"fps", 24.0}, {"out_dir", "/tmp/s"}});
    settle();
    spinUntil([&] { return false; }, 300);
    picture("slates", frame);
    frame.pages()->pop();
    settle();

    // Two watched days: cards in every state, the loose materials and the log.
    const std::string token = session.token().value_or("");
    run(controller.setLanguage("en"));
    for (const char* day : {"DAY03", "DAY04-U2"}) {
        run(controller.startWatch({day, std::string("/Volumes/RAID/") + day, {}}, server.url(), token, "p1", 8,
                                  std::nullopt, ""));
    }
    using Json = qz::app::Json;
    const Json events[] = {
        {{"event", "card"},
         {"watch", "DAY03"},
         {"card", "A001"},
         {"status", "done"},
         {"files", 214},
         {"bytes", 512000000000}},
        {{"event", "card_done"}, {"watch", "DAY03"}, {"card", "A001"}, {"ok", true}},
        {{"event", "card"},
         {"watch", "DAY03"},
         {"card", "B001"},
         {"status", "uploading"},
         {"files", 180},
         {"bytes", 420000000000}},
        {{"event", "progress"},
         {"watch", "DAY03"},
         {"card", "B001"},
         {"done", 160000000000},
         {"total", 420000000000},
         {"rate", 110000000.0}},
        {{"event", "card_done"},
         {"watch", "DAY03"},
         {"card", "C001"},
         {"ok", false},
         {"summary", {{"missing", {"CLIPS/C001C004.mov"}}, {"mismatched", {"CLIPS/C001C007.mov"}}}}},
        {{"event", "materials"}, {"watch", "DAY03"}, {"status", "done"}, {"files", 12}, {"uploaded", 12}},
        {{"event", "card"},
         {"watch", "DAY04-U2"},
         {"card", "A002"},
         {"status", "verifying"},
         {"files", 96},
         {"bytes", 230000000000}},
    };
    for (const Json& e : events) controller.handleEvent(e);
    spinUntil([&] { return find("page.dashboard"); });
    settle();
    picture("dashboard", frame);

    // A local run rendering its second output: the local-run page comes before the dashboard.
    LocalRunRequest request;
    request.spec = {"DAY03", offloads[0], {offloads[1]}};
    request.projectId = "p1";
    request.server = server.url();
    request.token = token;
    run(controller.startLocal(request));
    controller.handleEvent(
        {{"event", "local_progress"}, {"phase", "render"}, {"output", "Editorial"}, {"done", 120}, {"total", 480}});
    spinUntil([&] { return find("page.localrun"); });
    settle();
    picture("localrun", frame);
    server.stop();
    run(controller.shutdown());
    return written == 18 ? 0 : 1;
}
