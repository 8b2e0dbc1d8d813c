// The dashboard under a core's heaviest stream: 16 watched days of 50 cards each on screen
// (offscreen) while a fake core writes 2,000 file events and 2 progress events a second for
// cards of two of them, one card at a time. Three runs of the same stream, side by side:
//   controller  the upload controller alone, no page
//   dashboard   the controller and the dashboard (coalesced refreshes, rows kept in place)
//   naive       the controller and a page that rebuilds every day panel on each notification
// Each prints the GUI thread's busy share (its CPU time over the stream's wall time), the
// refreshes (or rebuilds) per second, and the lateness of a 10 ms probe timer (p99 and worst).
// Run by bench/app_dashboard.sh.
//
//   app_dashboard --mode dashboard --seconds 60 --core build/qz-fake-core

#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/ui/dashboard_page.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace qz::app;

constexpr int kDays = 16;
constexpr int kCards = 50;

double threadCpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::string dayId(int i) {
    char id[8];
    std::snprintf(id, sizeof id, "DAY%02d", i);
    return id;
}

//! What a page without keys does: every notification throws every panel away and builds it
//! again from the state, with the same texts and widgets per card.
class NaivePage : public QWidget {
public:
    explicit NaivePage(UploadController& controller) : controller_(controller) {
        layout_ = new QVBoxLayout(this);
        connect(&controller_.uploads(), &Observable::changed, this, [this] { rebuild(); });
        rebuild();
    }
    long rebuilds = 0;

private:
    void rebuild() {
        ++rebuilds;
        delete column_;
        column_ = new QWidget(this);
        auto* col = new QVBoxLayout(column_);
        for (const WatchState* w : controller_.uploads().watches()) {
            auto* box = new QWidget;
            auto* v = new QVBoxLayout(box);
            v->addWidget(new QLabel(QString::fromStdString(w->label())));
            for (const CardState& card : w->cards()) {
                auto* row = new QWidget;
                auto* h = new QHBoxLayout(row);
                h->addWidget(new QLabel(QString::fromStdString(card.card)));
                h->addWidget(new StatusChip(dashboard_text::cardChip(card), dashboard_text::cardChipColour(card)));
                auto* bar = new QProgressBar;
                bar->setRange(0, 1000);
                bar->setValue(static_cast<int>(card.fraction() * 1000));
                h->addWidget(bar);
                h->addWidget(new QLabel(dashboard_text::cardDetail(card)));
                v->addWidget(row);
            }
            col->addWidget(new Panel(box, 18));
        }
        layout_->addWidget(column_);
    }

    UploadController& controller_;
    QVBoxLayout* layout_;
    QWidget* column_ = nullptr;
};

QCoro::Task<> prepare(UploadController& controller, std::function<void()> ready) {
    for (int d = 1; d <= kDays; ++d) {
        auto starting = controller.uploads().startWatch({dayId(d), "/Volumes/RAID/" + dayId(d), {}}, "s", "t", "p", 8,
                                                        std::nullopt, "");
        co_await starting;
        for (int c = 0; c < kCards; ++c)
            controller.handleEvent({{"event", "card"},
                                    {"watch", dayId(d)},
                                    {"card", "C" + std::to_string(100 + c)},
                                    {"status", "done"},
                                    {"files", 120},
                                    {"bytes", 250000000000}});
    }
    ready();
    auto handing = controller.setToken("t2");
    co_await handing;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    registerFonts();
    applyTheme(app);
    std::string mode = "dashboard", core = "qz-fake-core";
    double seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--mode")
            mode = argv[i + 1];
        else if (key == "--seconds")
            seconds = std::stod(argv[i + 1]);
        else if (key == "--core")
            core = argv[i + 1];
    }
    QTemporaryDir dir;
    const std::string scriptPath = dir.filePath("script.json").toStdString();
    // 2,400 files a card: 50 new cards over a minute, one at a time.
    Json flood = {{"seconds", seconds}, {"files_per_s", 2000}, {"progress_per_s", 2}, {"card_files", 2400}};
    Json script = {{"on", {{"set_token", Json::array({{{"reply", Json::object()}}, {{"flood", flood}}})}}}};
    std::ofstream(scriptPath) << script.dump();
    qputenv("FAKE_CORE_SCRIPT", QByteArray::fromStdString(scriptPath));
    qputenv("QZ_UPLOADER_CORE", QByteArray::fromStdString(core));

    MemoryPreferences prefs;
    MemoryKeychain keychain;
    Session session(prefs, keychain);
    Settings settings(prefs);
    UpdateChecker updates;
    LocaleService locale(prefs, [] { return std::string("en_GB"); });
    ScriptedFileChooser chooser;
    RecordingUrlOpener opener;

    double cpu0 = 0, cpu1 = 0;
    std::chrono::steady_clock::time_point wall0, wall1;
    long events = 0, notifications = 0;
    bool measuring = false;
    std::shared_ptr<AgentClient> client;
    Subscription counting;
    UploadController controller(
        UploadController::Options{.agentFactory = [&]() -> QCoro::Task<std::shared_ptr<AgentClient>> {
            auto spawning = AgentClient::spawn();
            client = co_await spawning;
            counting = client->events().listen([&](const Json& e) {
                if (!measuring) return;
                if (e.value("event", "") == "flood_done") {
                    cpu1 = threadCpuSeconds();
                    wall1 = std::chrono::steady_clock::now();
                    measuring = false;
                    QTimer::singleShot(0, &app, &QCoreApplication::quit);
                } else {
                    ++events;
                }
            });
            co_return std::shared_ptr<AgentClient>(client);
        }});
    Services services{session, settings, controller, locale, updates, chooser, opener};
    QObject::connect(&controller.uploads(), &Observable::changed, [&] {
        if (measuring) ++notifications;
    });

    std::unique_ptr<QWidget> page;
    long refreshes0 = 0;
    const auto refreshes = [&]() -> long {
        if (auto* d = dynamic_cast<DashboardPage*>(page.get())) return d->refreshesApplied();
        if (auto* n = dynamic_cast<NaivePage*>(page.get())) return n->rebuilds;
        return 0;
    };

    std::vector<double> lateness;
    QElapsedTimer probeClock;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (!measuring) return;
        const double ms = static_cast<double>(probeClock.nsecsElapsed()) / 1e6;
        probeClock.restart();
        lateness.push_back(std::max(0.0, ms - 10.0));
    });

    QTimer::singleShot(0, [&] {
        prepare(controller, [&] {
            if (mode == "dashboard") page = std::make_unique<DashboardPage>(services);
            if (mode == "naive") page = std::make_unique<NaivePage>(controller);
            if (page) {
                page->resize(1200, 900);
                page->show();
            }
            for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
            refreshes0 = refreshes();
            cpu0 = threadCpuSeconds();
            wall0 = std::chrono::steady_clock::now();
            measuring = true;
            probeClock.start();
            probe.start();
        });
    });
    // A page that cannot keep up falls behind the stream: its run ends a little after the
    // stream's length, with what it applied by then.
    bool behind = false;
    QTimer cap;
    cap.setSingleShot(true);
    QObject::connect(&cap, &QTimer::timeout, [&] {
        if (!measuring) return;
        cpu1 = threadCpuSeconds();
        wall1 = std::chrono::steady_clock::now();
        measuring = false;
        behind = true;
        app.quit();
    });
    QObject::connect(&probe, &QTimer::timeout, &cap, [&] {
        if (!cap.isActive() && measuring) cap.start(static_cast<int>(seconds * 1000) + 5000);
    });
    app.exec();
    probe.stop();

    const double wall = std::chrono::duration<double>(wall1 - wall0).count();
    const double cpu = cpu1 - cpu0;
    std::sort(lateness.begin(), lateness.end());
    const double p99 = lateness.empty() ? 0 : lateness[static_cast<std::size_t>(0.99 * (lateness.size() - 1))];
    const double worst = lateness.empty() ? 0 : lateness.back();
    std::printf(
        "{\"mode\":\"%s\",\"days\":%d,\"events\":%ld,\"notifications\":%ld,\"cpu_s\":%.3f,\"wall_s\":%.3f,"
        "\"busy_share\":%.4f,\"cpu_ms_per_1k_events\":%.2f,\"fell_behind\":%s,\"refreshes_per_s\":%.1f,"
        "\"probe_p99_ms\":%.2f,\"probe_worst_ms\":%.2f}\n",
        mode.c_str(), kDays, events, notifications, cpu, wall, wall > 0 ? cpu / wall : 0,
        events > 0 ? cpu * 1e6 / static_cast<double>(events) : 0, behind ? "true" : "false",
        wall > 0 ? static_cast<double>(refreshes() - refreshes0) / wall : 0, p99, worst);
    page.reset();
    controller.shutdownBlocking();
    if (client) client->closeBlocking();
    return 0;
}
