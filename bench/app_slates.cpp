// The slate check page over a big day: 400 packets (200 verify, 150 pair, 50 scene) whose tiles
// are 480x270 JPEG files made here, on screen (offscreen) at the main window's size. Two runs of
// the same day, side by side:
//   page   the page as it is: tiles decoded off the GUI thread at their drawn size, kept in a
//          cache bounded in bytes
//   naive  the same page decoding every tile whole on the GUI thread at each paint, no cache
// Each prints one JSON line: the time from the packets' arrival to the first paint of the list,
// the time until every tile on screen is drawn, the worst and the 99th-percentile frame while
// the list scrolls from top to bottom and back, and the growth of the resident set.
// Run by bench/app_slates.sh.
//
//   app_slates --mode page --core build/qz-fake-core --tiles /tmp/tiles

#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/ui/slate_check_page.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "qz_uploader_app/ui/window.hpp"

#include <QApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QPainter>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace qz::app;

constexpr int kVerify = 200;
constexpr int kPair = 150;
constexpr int kScene = 50;
constexpr int kSceneTiles = 8;

double rssMiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

//! A tile with texture enough that JPEG decoding does real work.
std::string makeTile(const QDir& dir, int n) {
    const QString path = dir.filePath(QStringLiteral("tile_%1.jpg").arg(n, 5, 10, QLatin1Char('0')));
    if (QFileInfo::exists(path)) return path.toStdString();
    QImage image(480, 270, QImage::Format_RGB32);
    QRandomGenerator rng(static_cast<quint32>(n));
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int noise = static_cast<int>(rng.bounded(40));
            row[x] = qRgb((x + n) % 200 + noise, (y * 2 + n) % 180 + noise, (x + y) % 160 + noise);
        }
    }
    QPainter p(&image);
    p.setBrush(Qt::white);
    p.drawRect(140 + n % 40, 110, 200, 90);
    p.end();
    image.save(path, "JPEG", 85);
    return path.toStdString();
}

Json packets(const QDir& dir) {
    Json list = Json::array();
    int n = 0;
    const auto frames = [](int count, int step) {
        Json f = Json::array();
        for (int i = 0; i < count; ++i) f.push_back(100 + i * step);
        return f;
    };
    for (int i = 0; i < kVerify; ++i) {
        Json tiles = Json::array();
        for (int t = 0; t < 5; ++t) tiles.push_back(makeTile(dir, n++));
        list.push_back({{"clip", "A" + std::to_string(1000 + i) + "C001_230815_R1AB.mov"},
                        {"wav", "T" + std::to_string(i) + ".wav"},
                        {"kind", "verify"},
                        {"expected_frame", 102},
                        {"frames", frames(5, 1)},
                        {"tiles", tiles},
                        {"step", 1}});
    }
    for (int i = 0; i < kPair; ++i) {
        Json tiles = Json::array();
        for (int t = 0; t < 3; ++t) tiles.push_back(makeTile(dir, n++));
        list.push_back({{"clip", "B" + std::to_string(1000 + i) + "C001_230815_R2CD.mov"},
                        {"wav", "P" + std::to_string(i) + ".wav"},
                        {"kind", "pair"},
                        {"frames", frames(3, 6)},
                        {"tiles", tiles},
                        {"step", 6}});
    }
    for (int i = 0; i < kScene; ++i) {
        Json tiles = Json::array();
        for (int t = 0; t < kSceneTiles; ++t) tiles.push_back(makeTile(dir, n++));
        list.push_back({{"clip", "C" + std::to_string(1000 + i) + "C001_230815_R3EF.mov"},
                        {"kind", "scene"},
                        {"frames", frames(kSceneTiles, 1)},
                        {"tiles", tiles},
                        {"candidates", {{{"scene", "4"}, {"take", "2"}, {"source", "wav"}}}}});
    }
    return list;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::string mode = "page";
    std::string core;
    std::string tilesDir;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--mode") mode = argv[i + 1];
        if (key == "--core") core = argv[i + 1];
        if (key == "--tiles") tilesDir = argv[i + 1];
    }
    if (core.empty() || tilesDir.empty() || (mode != "page" && mode != "naive")) {
        std::fprintf(stderr, "usage: app_slates --mode page|naive --core <qz-fake-core> --tiles <folder>\n");
        return 2;
    }
    registerFonts();
    applyTheme(app);
    QDir dir(QString::fromStdString(tilesDir));
    dir.mkpath(QStringLiteral("."));
    const Json all = packets(dir);

    qputenv("QZ_UPLOADER_CORE", QByteArray::fromStdString(core));
    MemoryPreferences prefs;
    MemoryKeychain keychain;
    Session session(prefs, keychain);
    Settings settings(prefs);
    UploadController controller;
    UpdateChecker updates;
    LocaleService locale(prefs, [] { return std::string("en_GB"); });
    locale.load();
    ScriptedFileChooser chooser;
    RecordingUrlOpener opener;
    PageStack pages;
    DialogHost dialogs;
    Services services{session, settings, controller, locale, updates, chooser, opener};
    services.pages = &pages;
    services.dialogs = &dialogs;

    const double rssBefore = rssMiB();
    TileCache::Options options;
    options.naive = mode == "naive";
    TileCache cache(options);
    auto* page =
        new SlateCheckPage(services, {"/bench/DAY01"}, "http://127.0.0.1:9", std::nullopt, std::nullopt, &cache);
    QzBackdrop frame(page);
    frame.resize(1120, 760);
    frame.show();
    QElapsedTimer wait;
    wait.start();
    while (!controller.slates().slatesPreparing() && wait.elapsed() < 20000) QCoreApplication::processEvents();

    auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("slates.scroll"));
    QElapsedTimer clock;
    clock.start();
    controller.handleEvent({{"event", "slates_done"}, {"packets", all}, {"fps", 24.0}});
    // The page's refresh runs on the next turn of the event loop; then the list is painted.
    while (!scroll->isVisible()) QCoreApplication::processEvents();
    scroll->viewport()->repaint();
    const double firstPaintMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    while (cache.waiting() > 0 && clock.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
    const double tilesShownMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    // Half a second on screen before the first scroll, as an operator looks before scrolling:
    // work the page defers past the last tile (about 35 ms) is not counted as a scroll frame.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    // Scroll down and back up in steps of 90 px, as a trackpad does; one frame is the step's
    // paint and the events it brings (decoded tiles arriving, their repaints).
    QScrollBar* bar = scroll->verticalScrollBar();
    std::vector<double> frames;
    const auto step = [&](int value) {
        QElapsedTimer f;
        f.start();
        bar->setValue(value);
        scroll->viewport()->repaint();
        QCoreApplication::processEvents();
        frames.push_back(static_cast<double>(f.nsecsElapsed()) / 1e6);
    };
    for (int v = 0; v <= bar->maximum(); v += 90) step(v);
    for (int v = bar->maximum(); v >= 0; v -= 90) step(v);
    const double rssAfter = rssMiB();
    if (qEnvironmentVariableIsSet("APP_SLATES_FRAMES"))
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (frames[i] > 30) std::fprintf(stderr, "frame %zu: %.1f ms\n", i, frames[i]);

    std::printf(
        "{\"mode\":\"%s\",\"packets\":%zu,\"first_paint_ms\":%.1f,\"tiles_shown_ms\":%.1f,"
        "\"frames\":%zu,\"worst_frame_ms\":%.1f,\"p99_frame_ms\":%.1f,\"median_frame_ms\":%.2f,"
        "\"rss_growth_mib\":%.1f,\"decodes\":%d,\"cache_mib\":%.1f}\n",
        mode.c_str(), all.size(), firstPaintMs, tilesShownMs, frames.size(),
        frames.empty() ? 0.0 : *std::max_element(frames.begin(), frames.end()), pct(frames, 0.99), pct(frames, 0.5),
        rssAfter - rssBefore, cache.decodes(), static_cast<double>(cache.bytes()) / (1024.0 * 1024.0));
    std::fflush(stdout);
    frame.hide();
    QCoro::waitFor(controller.shutdown());
    return 0;
}
