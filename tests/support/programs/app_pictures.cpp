// qz-app-pictures <folder>: every page of App in English and Spanish as PNG, drawn on the
// offscreen platform at the main window's size against the Varnex stand-in (scripts/pictures).
// Pages: loading, sign-in (credentials, an error, the code step), setup, project settings,
// slate check, dashboard, local run; dialogs: the names preview, the review before processing
// and the assistant over the setup page, a slate strip, and closing a day. The dashboard's
// watches, the slate preparation, the assistant and the local run run on the fake core of the
// same build folder (qz-fake-core beside this program), their state filled in by the core's
// events; the slate tiles are JPEGs drawn here. A page that does not reach the state it is
// drawn in ends the program with an error, so no picture shows less than it should.

#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/ui/agent_panel.hpp"
#include "qz_uploader_app/ui/names_preview.hpp"
#include "qz_uploader_app/ui/project_settings_page.hpp"
#include "qz_uploader_app/ui/review_panel.hpp"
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
#include <QFile>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <functional>
#include <iostream>

namespace {

using namespace qz::app;

// Generous: a loaded machine starts the fake core slowly, and a picture waits for its state.
bool spinUntil(const std::function<bool()>& done, int ms = 120000) {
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

//! Ends the program when a page did not reach the state its picture shows.
void require(bool reached, const char* what) {
    if (reached) return;
    std::cerr << "qz-app-pictures: " << what << "\n";
    std::exit(1);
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
    // The fake core answers the assistant's question; every other command gets its plain reply.
    QTemporaryDir scripts;
    {
        const Json script = Json::parse(R"({"on": {"agent_chat": [{"reply": {
            "answer": "A007C004 starts 3 frames after its sound roll 230815_T07: the camera's timecode lost its jam at 14:02 and drifts from there on. The slate closes at frame 112, the clap is at 4.71 s in the WAV. Sync it on the slate (Check slates) rather than on the timecode.",
            "tools": [{"name": "day_summary"}, {"name": "find_claps"}, {"name": "wav_levels"}]}}]}})");
        QFile file(scripts.filePath(QStringLiteral("core.json")));
        require(file.open(QIODevice::WriteOnly) && file.write(QByteArray::fromStdString(script.dump())) > 0,
                "cannot write the fake core's script");
        qputenv("FAKE_CORE_SCRIPT", file.fileName().toLocal8Bit());
    }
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
    const auto save = [&](const char* name, const char* lang, QWidget& widget) {
        const QString file = out.filePath(QStringLiteral("%1_%2.png").arg(QLatin1String(name), QLatin1String(lang)));
        if (!widget.grab().save(file)) {
            std::cerr << "cannot write " << file.toStdString() << "\n";
            std::exit(1);
        }
        std::cout << file.toStdString() << "\n";
        ++written;
    };
    // Each page in both languages: the frame retranslates in place.
    const auto picture = [&](const char* name, QWidget& widget) {
        for (const char* lang : {"en", "es"}) {
            locale.choose(std::string(lang));
            settle();
            save(name, lang, widget);
        }
        locale.choose(std::string("en"));
        settle();
    };
    const auto find = [&](const char* name) { return frame.findChild<QWidget*>(QLatin1String(name)); };

    picture("loading", frame);
    session.init();
    require(spinUntil([&] { return find("page.signin"); }), "no sign-in page");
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
    require(spinUntil([&] { return find("page.setup"); }), "no setup page");
    require(spinUntil([&] {
                auto* page = frame.findChild<SetupPage*>();
                return page && page->state().projectList && !page->state().loadingDays;
            }),
            "the setup page did not load its projects");
    settle();
    picture("setup", frame);

    // A dialog over the page, opened afresh in each language (a dialog's texts are those of its
    // opening).
    const auto dialogPicture = [&](const char* name, const std::function<void()>& open) {
        for (const char* lang : {"en", "es"}) {
            locale.choose(std::string(lang));
            settle();
            open();
            require(spinUntil([&] { return frame.dialogs()->current() != nullptr; }), "no dialog");
            spinUntil([&] { return false; }, 200);
            save(name, lang, frame);
            frame.dialogs()->dismiss();
            settle();
        }
        locale.choose(std::string("en"));
        settle();
    };
    std::vector<NamePreviewRow> names;
    for (const Json& row : Json::parse(R"([
        {"clip": "A001C002_230815_R1AB.mov", "name": "ESC12A_T02_A", "camera": "A", "status": "decided"},
        {"clip": "A001C003_230815_R1AB.mov", "name": "ESC12A_T03_A", "camera": "A", "status": "decided"},
        {"clip": "A001C004_230815_R1AB.mov", "name": "ESC4_T01_A", "camera": "A", "status": "decided"},
        {"clip": "A001C005_230815_R1AB.mov", "name": "A001C005_230815_R1AB.mov", "camera": "A", "status": ""},
        {"clip": "B003C001_230815_R2CD.mov", "name": "ESC12A_T02_B", "camera": "B", "status": "decided"},
        {"clip": "B003C002_230815_R2CD.mov", "name": "ESC12A_T02_B_B003C002_230815_R2CD.mov", "camera": "B",
         "status": "decided"},
        {"clip": "B004C002_230815_R2CD.mov", "name": "ESC14_T03_B", "camera": "B", "status": "undecided"}])"))
        names.push_back(NamePreviewRow::fromJson(row));
    dialogPicture("names", [&] { showNamesPreview(*frame.dialogs(), names); });
    const auto review = DayReview::fromJson(Json::parse(R"({
        "summary": "2 findings",
        "blocking": false,
        "findings": [
          {"severity": "warn", "text": "B004C002 has no clap in its sound roll.", "action": "Check slates"},
          {"severity": "warn", "text": "3 clips of camera A have no scene and take.", "action": ""},
          {"severity": "info", "text": "The day's LUT is applied to camera B only.", "action": ""}]})"));
    dialogPicture("review", [&] { showReviewBeforeProcess(*frame.dialogs(), {"/Volumes/YTF_TAXI_C"}, review); });
    // The question is asked once; the conversation stays with the controller for the second opening.
    run(controller.setLanguage("en"));
    dialogPicture("assistant", [&] {
        showAgentPanel(frame.services(), "DAY03", {"/Volumes/YTF_TAXI_A/20240105_DAY03"}, "p1");
        if (!controller.assistant().chat().empty()) return;
        require(spinUntil([&] { return frame.dialogs()->current() != nullptr; }), "no assistant");
        qobject_cast<QPlainTextEdit*>(find("agent.input"))->setPlainText("Why is the sound of A007C004 late?");
        qobject_cast<QPushButton*>(find("agent.send"))->click();
        require(
            spinUntil([&] { return controller.assistant().chat().size() == 2 && !controller.assistant().agentBusy(); }),
            "the assistant did not answer");
    });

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
    require(spinUntil([&] { return controller.slates().slatesPreparing(); }), "the slates are not being prepared");
    controller.handleEvent({{"event", "slates_done"}, {"packets", packets}, {"fps", 24.0}, {"out_dir", "/tmp/s"}});
    settle();
    spinUntil([&] { return false; }, 300);
    picture("slates", frame);
    dialogPicture("slate_strip",
                  [&] { frame.findChild<SlateCheckPage*>()->openStrip(packets[0]["clip"].get<std::string>()); });
    frame.pages()->pop();
    settle();

    // Two watched days: cards in every state, the loose materials and the log.
    const std::string token = session.token().value_or("");
    run(controller.setLanguage("en"));
    for (const char* day : {"DAY03", "DAY04-U2"}) {
        run(controller.uploads().startWatch({day, std::string("/Volumes/RAID/") + day, {}}, server.url(), token, "p1",
                                            8, std::nullopt, ""));
        require(controller.uploads().watch(day) && controller.uploads().watch(day)->running, "a day did not start");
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
    // B001 is part way up: some of its files are done.
    for (int i = 0; i < 64; ++i)
        controller.handleEvent({{"event", "file"},
                                {"watch", "DAY03"},
                                {"card", "B001"},
                                {"path", "CLIPS/B001C" + std::to_string(100 + i) + ".mov"},
                                {"size", 2000000000},
                                {"status", "done"}});
    require(spinUntil([&] { return find("page.dashboard") && find("card.B001"); }), "no cards on the dashboard");
    settle();
    picture("dashboard", frame);
    // Closing the day with a card in problems: the dialog offers to force it.
    dialogPicture("close_day", [&] {
        qobject_cast<QPushButton*>(find("day.DAY03")->findChild<QWidget*>(QStringLiteral("day.close")))->click();
    });

    // A local run rendering its second output: the local-run page comes before the dashboard.
    LocalRunRequest request;
    request.spec = {"DAY03", offloads[0], {offloads[1]}};
    request.projectId = "p1";
    request.server = server.url();
    request.token = token;
    run(controller.localRuns().startLocal(request));
    controller.handleEvent(
        {{"event", "local_progress"}, {"phase", "render"}, {"output", "Editorial"}, {"done", 120}, {"total", 480}});
    require(spinUntil([&] { return find("page.localrun"); }), "no local-run page");
    settle();
    picture("localrun", frame);
    server.stop();
    run(controller.shutdown());
    return written == 28 ? 0 : 1;
}
