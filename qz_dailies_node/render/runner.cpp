/*
 * Gets a daily rendered and returns the manifest the job leaves at the path named in the order.
 * run_auto runs the job in this process and reads the manifest afterwards; run_manual copies the
 * scripts and the order into Resolve's Scripts folder, tells the operator what to start and polls
 * for a manifest written since. Both take the path from the order through manifest_path_of, so an
 * order without one fails in either mode. The folder functions work out where the scripts come
 * from and where they go on each system.
 */
#include "qz_dailies_node/render/runner.hpp"

#include "base/error.hpp"
#include "base/process.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/render/resolve_job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qz::render_job::runner {

namespace i18n = node::i18n;

namespace fs = std::filesystem;
using i18n::tr;

namespace {

// An unset variable gives nullopt and one set to nothing gives an empty string; scripts_dir and
// scripts_dir_for treat both as missing.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// Lines go to the caller's log; without one the runner stays quiet (the caller owns the console).
void say(const base::LogSink& log, const std::string& line) {
    if (log) log(line);
}

// The manifest path the order names, as written.
fs::path manifest_path_of(const fs::path& order_path) {
    const Json order = base::read_json_file(order_path);
    const Json* path = order.is_object() ? base::find_member(order, "manifest_path") : nullptr;
    // A missing member, one that is not text and an empty text all end here, so callers get a path
    // that is never empty.
    if (!path || !path->is_string() || path->get_ref<const std::string&>().empty()) {
        throw base::Error(fmt::format("la orden {} no tiene manifest_path", order_path.string()));
    }
    return fs::path(path->get<std::string>());
}

bool is_script(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    // The error_code form makes an entry that cannot be examined count as no script instead of
    // throwing in the middle of the listing.
    return name.starts_with(KIT_PREFIX) && entry.path().extension() == SCRIPT_EXT && entry.is_regular_file(ec);
}

}  // namespace

System this_system() {
#if defined(__APPLE__)
    return System::macos;
#elif defined(_WIN32)
    return System::windows;
#else
    return System::other;
#endif
}

// The system, home and APPDATA are arguments, not looked up here, so the folder of any system can
// be worked out on any machine; scripts_dir supplies this machine's values.
fs::path scripts_dir_for(System system, const fs::path& home, const std::optional<std::string>& appdata) {
    switch (system) {
        case System::macos:
            return home / "Library" / "Application Support" / "Blackmagic Design" / "DaVinci Resolve" / "Fusion" /
                   "Scripts" / "Utility";
        case System::windows: {
            const fs::path base = appdata && !appdata->empty() ? fs::path(*appdata) : home;
            return base / "Blackmagic Design" / "DaVinci Resolve" / "Support" / "Fusion" / "Scripts" / "Utility";
        }
        case System::other: break;
    }
    return home / ".local" / "share" / "DaVinciResolve" / "Fusion" / "Scripts" / "Utility";
}

fs::path scripts_dir() {
    const auto home = env("HOME");
    return scripts_dir_for(this_system(), home && !home->empty() ? fs::path(*home) : fs::path("/"), env("APPDATA"));
}

fs::path kit_dir() {
    std::error_code ec;
    // /proc/self/exe is Linux's link to the running program; where it cannot be read, the current
    // directory is the starting point instead.
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    fs::path folder = ec ? fs::current_path(ec) : program.parent_path();
    const fs::path beside = folder / "resolve_scripts";
    // Normalizing takes out the "..": a program in /opt/x/bin looks in
    // /opt/x/share/qz-ferrix/resolve_scripts.
    const fs::path shared = (folder / ".." / "share" / "qz-ferrix" / "resolve_scripts").lexically_normal();
    if (fs::is_directory(beside, ec)) return beside;
    if (fs::is_directory(shared, ec)) return shared;
    return beside;
}

fs::path scripts_src() {
    return kit_dir();
}

std::vector<fs::path> install_scripts(const std::optional<fs::path>& dest, const fs::path& kit) {
    std::error_code ec;
    if (!fs::is_directory(kit, ec)) throw base::Error(fmt::format("no existe la carpeta del kit {}", kit.string()));
    std::vector<fs::directory_entry> scripts;
    // Errors of the iterator land in ec and end the loop, so the check after it separates a failed
    // listing from a finished one.
    for (auto it = fs::directory_iterator(kit, ec); !ec && it != fs::end(it); it.increment(ec)) {
        if (is_script(*it)) scripts.push_back(*it);
    }
    if (ec) throw base::Error(fmt::format("no se puede leer {}: {}", kit.string(), ec.message()));
    // A directory is listed in no defined order; sorting by file name makes the copying order and
    // the returned list the same on each run.
    std::sort(scripts.begin(), scripts.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });

    const fs::path target = dest ? *dest : scripts_dir();
    fs::create_directories(target, ec);
    if (ec) throw base::Error(fmt::format("no se puede crear {}: {}", target.string(), ec.message()));
    std::vector<fs::path> installed;
    for (const auto& script : scripts) {
        const fs::path to = target / script.path().filename();
        fs::copy_file(script.path(), to, fs::copy_options::overwrite_existing, ec);
        // The first failed copy throws, and the scripts copied before it stay in the target
        // folder.
        if (ec)
            throw base::Error(
                fmt::format("no se puede copiar {} a {}: {}", script.path().string(), to.string(), ec.message()));
        installed.push_back(to);
    }
    return installed;
}

Json load_manifest(const fs::path& path) {
    return base::parse_json(base::read_file(path));
}

Json run_auto(const fs::path& order_path, const base::LogSink& log, const JobEntry& job) {
    // Read before the job starts, so that an order without a manifest path fails at once and not
    // after a long render.
    const fs::path manifest = manifest_path_of(order_path);
    say(log, tr("Resolve Studio: ejecutando el daily por scripting externo",
                "Resolve Studio: running the daily through external scripting"));
    // The code is not used: the manifest's errors carry the outcome.
    if (job) {
        job(order_path);
    } else {
        resolve_job::execute(order_path);
    }
    std::error_code ec;
    if (!fs::exists(manifest, ec)) throw base::Error(std::string(NO_MANIFEST_MESSAGE));
    return load_manifest(manifest);
}

void open_resolve() {
    if (this_system() != System::macos) return;
    try {
        // Bringing Resolve forward is a convenience: a failure or the 15 second timeout is
        // swallowed, since the operator can open it by hand.
        base::run_process({"/usr/bin/open", "-a", "DaVinci Resolve"}, {.timeout = std::chrono::seconds(15)});
    } catch (const std::exception&) {
    }
}

Json run_manual(const fs::path& order_path, double wait_seconds, const ManualOptions& options) {
    const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
    base::Sleeper& sleeper = options.sleeper ? *options.sleeper : base::system_sleeper();

    const fs::path folder = options.scripts_folder ? *options.scripts_folder : scripts_dir();
    // The scripts and the order have to be in place before the operator is told to start the
    // launcher, which finds the order under the fixed name ORDER_NAME beside it.
    install_scripts(folder, options.kit);
    std::error_code ec;
    fs::copy_file(order_path, folder / ORDER_NAME, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        throw base::Error(fmt::format("no se puede copiar {} a {}: {}", order_path.string(),
                                      (folder / ORDER_NAME).string(), ec.message()));
    }

    const fs::path manifest = manifest_path_of(order_path);
    // Two clocks are needed: the wall clock to compare with the manifest's modification time, the
    // monotonic one to measure the wait without being upset by clock changes.
    const base::SysTime started = clock.now();
    const base::MonoTime began = clock.monotonic();
    // A manifest older than this was left by an earlier run.
    const base::SysTime fresh_from = started - std::chrono::seconds(1);

    say(options.log, tr("Resolve gratuito: la orden está lista. En Resolve abre Workspace → Scripts → {launcher} y "
                        "espera a que termine (la consola de Resolve muestra el avance).",
                        "Resolve free: the order is ready. In Resolve open Workspace → Scripts → {launcher} and wait "
                        "for it to finish (the Resolve console shows progress).",
                        {{"launcher", LAUNCHER}}));
    if (options.launch) {
        if (options.open) {
            options.open();
        } else {
            open_resolve();
        }
    }

    // Negative times count as zero. With a wait of zero the loop below is never entered and the
    // timeout error follows at once.
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::duration<double>(std::max(0.0, wait_seconds)));
    const auto poll = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::duration<double>(std::max(0.0, options.poll_seconds)));
    // Each pass looks once and then sleeps: a wait of 14400 s with a poll of 5 s gives about 2880
    // looks. A missing manifest, an unreadable time, an old file and incomplete JSON all lead to
    // another look.
    while (clock.monotonic() - began < wait) {
        base::throw_if_stopped(options.stop);
        if (fs::is_regular_file(manifest, ec)) {
            const auto written = fs::last_write_time(manifest, ec);
            if (!ec) {
                const auto written_at =
                    std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::file_clock::to_sys(written));
                if (written_at >= fresh_from) {
                    const std::string text = base::read_file(manifest);  // a read failure ends the wait
                    try {
                        return base::parse_json(text);
                    } catch (const base::Error&) {
                        // Still being written: the next look reads it whole.
                    }
                }
            }
        }
        // The sleeper gives false when the stop token ends the sleep, so a stop does not have to
        // wait for the poll time to pass.
        if (!sleeper.sleep_for(poll, options.stop)) throw base::Interrupted();
    }
    // Whole minutes, rounded down: a wait of 90 s is reported as 1.
    const auto minutes = static_cast<long long>(std::floor(std::max(0.0, wait_seconds) / 60.0));
    throw base::Error(
        fmt::format("pasaron {} min sin manifest en {}; vuelve a correr el nodo cuando el daily haya "
                    "terminado en Resolve",
                    minutes, manifest.string()));
}

}  // namespace qz::render_job::runner
