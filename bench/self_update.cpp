// The self-update on a large archive served on loopback by the update server's stand-in: the
// download with its SHA-256 taken as the bytes arrive, then the unpacking beside the app,
// while a GUI-thread timer ticking every 5 ms records how late it ever ran; then `curl -o` and
// `sha256sum` on the same address, side by side. Prints one JSON line.
//
//   self_update [--mib 1024] [--folder /tmp]

#include "qz_uploader_app/state/self_updater.hpp"
#include "standins/varnex/server.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Missing parent folders are made first, so callers can name a path in a tree that does not exist
// yet. The stream is a temporary that closes at the end of its statement, so the mode is set on a
// complete file.
void writeFile(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all);
}

// QZ-Ferrix 0.2.39 with `mib` MiB of incompressible bytes in one file, gzip at its fastest.
void writeRelease(const fs::path& path, std::size_t mib) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, path.c_str());
    // Writes only the header. The caller must follow each call with exactly `size` bytes of data
    // before adding the next entry, as with the 7 bytes of "0.2.39" and its newline below.
    const auto add = [a](const char* name, std::int64_t size, int perm) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, perm);
        archive_entry_set_size(e, size);
        archive_write_header(a, e);
        archive_entry_free(e);
    };
    add("QZ-Ferrix/qz-ferrix.version", 7, 0644);
    archive_write_data(a, "0.2.39\n", 7);
    add("QZ-Ferrix/bin/qz-ferrix", 10, 0755);
    archive_write_data(a, "#!/bin/sh\n", 10);
    // The shift turns MiB into bytes: 1024 becomes 1,073,741,824.
    add("QZ-Ferrix/Resources/core/payload.bin", static_cast<std::int64_t>(mib) << 20, 0644);
    // The fixed seed gives the same payload on each run, and random words leave gzip nothing to
    // shrink, so the archive ends up about as large as the payload.
    std::mt19937_64 random(42);
    // 131,072 words of 8 bytes are 1 MiB, so memory stays at one block whatever the archive's
    // size.
    std::vector<std::uint64_t> block((1 << 20) / 8);
    for (std::size_t i = 0; i < mib; ++i) {
        for (auto& word : block) word = random();
        archive_write_data(a, block.data(), 1 << 20);
    }
    // Closing writes the archive's end and flushes gzip, so the digest may be taken only after
    // this.
    archive_write_close(a);
    archive_write_free(a);
}

std::string sha256Of(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    file.open(QIODevice::ReadOnly);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The device overload reads the file piece by piece, so a large archive is not held in memory.
    hash.addData(&file);
    return hash.result().toHex().toStdString();
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Runs a command to its end; its wall time in seconds.
double timed(const QString& program, const QStringList& args) {
    const auto start = Clock::now();
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(program, args);
    p.waitForFinished(-1);
    if (p.exitCode() != 0) std::cerr << program.toStdString() << " failed\n";
    return seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::size_t mib = 1024;
    fs::path folder = fs::temp_directory_path();
    // Options are read as name and value pairs. A last name without a value is ignored, and an
    // unknown name is skipped with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--mib") mib = std::stoul(argv[i + 1]);
        if (name == "--folder") folder = argv[i + 1];
    }
    const fs::path root = folder / fmt::format("qz-self-update-bench-{}", QCoreApplication::applicationPid());
    fs::create_directories(root);
    // The installed app the updater starts from, one version below the archive.
    writeFile(root / "apps" / "QZ-Ferrix" / "qz-ferrix.version", "0.2.38\n");
    writeFile(root / "apps" / "QZ-Ferrix" / "bin" / "qz-ferrix", "#!/bin/sh\n", true);
    const fs::path archive = root / "QZ-Ferrix-0.2.39.tar.gz";
    writeRelease(archive, mib);
    const std::string digest = sha256Of(archive);
    // Set before the updater exists, so that temporary files placed by TMPDIR land under the root
    // and go with it at the end.
    qputenv("TMPDIR", QByteArray::fromStdString(root.string()));

    qz::standin::varnex::Server server({.token = ""});
    server.start();
    const std::string url = server.add_update_archive(archive.filename().string(), archive.string());

    // The GUI thread's lateness: how much later than asked a 5 ms tick ever ran.
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    auto last = Clock::now();
    Clock::duration worst{0};
    // Lateness is the gap since the previous tick less the 5 ms asked for: ticks 12 ms apart count
    // as 7 ms late. The slot shares its thread with the event loop, so whatever blocks the loop
    // shows up here.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        worst = std::max(worst, now - last - std::chrono::milliseconds(5));
        last = now;
    });

    qz::app::SelfUpdater updater({.executable = (root / "apps" / "QZ-Ferrix" / "bin" / "qz-ferrix").string()});
    Clock::time_point started, installing, staged;
    QObject::connect(&updater, &qz::app::Observable::changed, [&] {
        // The signal can arrive again in the same phase. The test against the zero time point
        // keeps the first moment, which ends the download time and starts the staging time.
        if (updater.phase() == qz::app::SelfUpdatePhase::installing && installing == Clock::time_point{})
            installing = Clock::now();
    });
    bool done = false;
    std::optional<std::string> script;
    QTimer::singleShot(0, [&] {
        // Reset inside the running loop, so the setup before it does not count as lateness.
        last = Clock::now();
        tick.start(5);
        started = Clock::now();
        // The lambda captures nothing on purpose: the closure is a temporary that dies at the
        // first suspension, while parameters live in the coroutine's frame. The references stay
        // valid because main's locals outlive the loop below.
        [](qz::app::SelfUpdater& u, qz::app::AppUpdate update, std::optional<std::string>& out,
           bool& finished) -> QCoro::Task<> {
            auto running = u.run(std::move(update));
            out = co_await running;
            finished = true;
        }(updater, {"0.2.39", url, "", digest}, script, done);
    });
    while (!done) app.processEvents(QEventLoop::WaitForMoreEvents);
    staged = Clock::now();
    tick.stop();
    if (!script) {
        std::cerr << "the update failed: " << updater.message().value_or("") << "\n";
        return 1;
    }
    updater.cancelRestart();

    const fs::path copy = root / "curl.tar.gz";
    // The server must still be running here, since curl fetches the same address. The two tools
    // run one after the other, so their sum is the cost to compare with.
    const double curlSeconds =
        timed("curl", {"-sS", "-o", QString::fromStdString(copy.string()), QString::fromStdString(url)});
    const double shaSeconds = timed("sha256sum", {QString::fromStdString(copy.string())});
    server.stop();
    const auto bytes = fs::file_size(archive);
    fs::remove_all(root);

    // The digest is taken during the download, so this span is set against both tools: 3 s against
    // 2 s of curl and 1 s of sha256sum gives a ratio of 1.00.
    const double download = seconds(installing - started);
    std::cout << fmt::format(R"({{"archive_bytes":{},"download_and_digest_s":{:.3f},"staging_s":{:.3f},)"
                             R"("curl_s":{:.3f},"sha256sum_s":{:.3f},"curl_then_sha256sum_s":{:.3f},)"
                             R"("ratio":{:.2f},"worst_lateness_ms":{:.1f}}})",
                             bytes, download, seconds(staged - installing), curlSeconds, shaSeconds,
                             curlSeconds + shaSeconds, download / (curlSeconds + shaSeconds), seconds(worst) * 1000)
              << std::endl;
    return 0;
}
