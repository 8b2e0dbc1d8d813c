// App's event path under a core's heaviest stream: a fake core writes file events at 2,000 a
// second and progress events twice a second, for cards of two days in turn, and the GUI
// thread's busy share (its CPU time over the wall time of the stream) and the memory are
// measured for three readers of the same stream:
//   bare        QProcess, split at "\n", parse: the least any reader can do
//   client      the core client (splitting, decoding, parsing, the event stream)
//   controller  the client and the upload controller applying every event to its days
// Every reader checks that it saw every event, in order. Run by bench/app_events.sh.
//
//   app_events --mode controller --seconds 60 --core build/qz-fake-core

#include "qz_uploader_app/core/agent_client.hpp"
#include "qz_uploader_app/state/upload_controller.hpp"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

using qz::app::Json;

double threadCpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

long rssKib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

long peakRssKib() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_maxrss;
}

struct Measure {
    std::string mode;
    double cpu0 = 0, cpu1 = 0;
    std::chrono::steady_clock::time_point wall0, wall1;
    long rss0 = 0, rss1 = 0;
    long events = 0;
    long expected = -1;
    long lastSeq = 0;
    bool inOrder = true;
    std::string note;

    void begin() {
        cpu0 = threadCpuSeconds();
        wall0 = std::chrono::steady_clock::now();
        rss0 = rssKib();
    }
    //! One event of the stream; true when it was the last.
    bool see(const Json& e) {
        if (e.value("event", "") == "flood_done") {
            expected = e.value("count", 0L);
            cpu1 = threadCpuSeconds();
            wall1 = std::chrono::steady_clock::now();
            rss1 = rssKib();
            return true;
        }
        const long seq = e.value("seq", 0L);
        if (seq == 0) return false;
        if (seq != lastSeq + 1) inOrder = false;
        lastSeq = seq;
        ++events;
        return false;
    }
    void print() const {
        const double wall = std::chrono::duration<double>(wall1 - wall0).count();
        const double cpu = cpu1 - cpu0;
        std::printf(
            "{\"mode\":\"%s\",\"events\":%ld,\"expected\":%ld,\"in_order\":%s,\"cpu_s\":%.3f,\"wall_s\":%.3f,"
            "\"busy_share\":%.4f,\"rss_growth_mib\":%.2f,\"peak_rss_mib\":%.1f%s}\n",
            mode.c_str(), events, expected, inOrder && events == expected ? "true" : "false", cpu, wall, cpu / wall,
            (rss1 - rss0) / 1024.0, peakRssKib() / 1024.0, note.c_str());
    }
};

QCoro::Task<> runClient(Measure& m, QCoreApplication& app, std::shared_ptr<qz::app::AgentClient>& client,
                        qz::app::Subscription& sub) {
    auto spawning = qz::app::AgentClient::spawn();
    client = co_await spawning;
    sub = client->events().listen([&m, &app](const Json& e) {
        if (m.see(e)) app.quit();
    });
    m.begin();
    auto asking = client->call("set_token", Json{{"token", "t"}});
    co_await asking;
}

//! Two watched days, then the stream (a lambda coroutine would lose its captures when the
//! timer drops the lambda).
QCoro::Task<> runController(Measure& m, qz::app::UploadController& controller) {
    auto one = controller.uploads().startWatch({"DAY01", "/tmp/DAY01", {}}, "s", "t", "p", 8, std::nullopt, "");
    co_await one;
    auto two = controller.uploads().startWatch({"DAY02", "/tmp/DAY02", {}}, "s", "t", "p", 8, std::nullopt, "");
    co_await two;
    m.begin();
    auto handing = controller.setToken("t2");
    co_await handing;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::string mode = "controller", core = "qz-fake-core";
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
    Json flood = {{"seconds", seconds}, {"files_per_s", 2000}, {"progress_per_s", 2}, {"card_files", 1000}};
    Json script = {{"on", {{"set_token", Json::array({{{"reply", Json::object()}}, {{"flood", flood}}})}}}};
    std::ofstream(scriptPath) << script.dump();
    qputenv("FAKE_CORE_SCRIPT", QByteArray::fromStdString(scriptPath));
    qputenv("QZ_UPLOADER_CORE", QByteArray::fromStdString(core));

    Measure m;
    m.mode = mode;
    QProcess bare;
    std::string pending;
    std::shared_ptr<qz::app::AgentClient> client;
    qz::app::Subscription counting;
    std::unique_ptr<qz::app::UploadController> controller;

    if (mode == "bare") {
        QObject::connect(&bare, &QProcess::readyReadStandardOutput, [&] {
            const QByteArray bytes = bare.readAllStandardOutput();
            pending.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
            std::size_t start = 0, end;
            while ((end = pending.find('\n', start)) != std::string::npos) {
                const Json e = Json::parse(pending.begin() + static_cast<long>(start),
                                           pending.begin() + static_cast<long>(end), nullptr, false);
                start = end + 1;
                if (e.value("event", "") == "ready") {
                    m.begin();
                    bare.write("{\"id\":1,\"cmd\":\"set_token\",\"token\":\"t\"}\n");
                } else if (m.see(e)) {
                    app.quit();
                }
            }
            pending.erase(0, start);
        });
        bare.start(QString::fromStdString(core), {"agent"});
    } else if (mode == "client") {
        QTimer::singleShot(0, [&] { runClient(m, app, client, counting); });
    } else {
        controller = std::make_unique<qz::app::UploadController>(qz::app::UploadController::Options{
            .agentFactory = [&]() -> QCoro::Task<std::shared_ptr<qz::app::AgentClient>> {
                auto spawning = qz::app::AgentClient::spawn();
                client = co_await spawning;
                counting = client->events().listen([&](const Json& e) {
                    if (m.see(e)) app.quit();
                });
                co_return std::shared_ptr<qz::app::AgentClient>(client);
            }});
        QTimer::singleShot(0, [&] { runController(m, *controller); });
    }
    app.exec();
    if (controller) {
        long done = 0;
        for (const auto* w : controller->uploads().watches())
            for (const auto& card : w->cards()) done += card.filesDone;
        m.note = ",\"files_applied\":" + std::to_string(done) +
                 ",\"log_lines\":" + std::to_string(controller->uploads().logCount());
        controller->shutdownBlocking();
    }
    if (client) client->closeBlocking();
    if (bare.state() != QProcess::NotRunning) {
        bare.closeWriteChannel();
        bare.waitForFinished(5000);
    }
    m.print();
    return 0;
}
