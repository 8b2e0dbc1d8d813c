#pragma once
// How the day pipeline gets the render job done and hands back its manifest:
//
//   auto manifest = run_auto(day / "orden.json", log);            // Resolve Studio, in-process
//   auto manual = run_manual(day / "orden.json", 240 * 60, {.log = log});    // free Resolve
//
// Manual mode installs the launcher kit and the day's order into Resolve's Scripts folder and
// waits for the fresh manifest that the launcher, run by hand from Workspace → Scripts, leaves
// at the order's manifest path. The same module installs the kit for the node's command line.

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qz::render_job::runner {

using base::Json;

//! The launcher of the kit, as Resolve's Scripts menu shows it (without its extension).
inline constexpr std::string_view LAUNCHER = "QZ_render_daily";
//! The file extension of the scripts Resolve's scripting host runs.
inline constexpr std::string_view SCRIPT_EXT = ".py";
//! The order's copy in the Scripts folder.
inline constexpr std::string_view ORDER_NAME = "orden.json";
//! Only kit scripts whose names begin with this are installed.
inline constexpr std::string_view KIT_PREFIX = "QZ_";

inline constexpr std::string_view NO_MANIFEST_MESSAGE = "el trabajo terminó sin escribir el manifest";
inline constexpr std::string_view TIMEOUT_MESSAGE =
    "pasaron {minutes} min sin manifest en {path}; vuelve a correr el nodo cuando el daily haya terminado en Resolve";

//! The systems whose Scripts folder differs.
enum class System { macos, windows, other };

//! This machine's system.
System this_system();

//! Resolve's Scripts folder on the given system, under `home` (Windows: under `appdata` when
//! given and not empty, else under `home`).
std::filesystem::path scripts_dir_for(System system, const std::filesystem::path& home,
                                      const std::optional<std::string>& appdata = std::nullopt);

//! Resolve's Scripts folder on this machine (HOME, and APPDATA on Windows).
std::filesystem::path scripts_dir();

//! KIT_DIR: the folder of the launcher kit for Resolve's Scripts menu, from which the launcher
//! loads the render job. It lies beside the running program: "<program's folder>/resolve_scripts"
//! (a build folder, a flat install), else "<program's folder>/../share/qz-ferrix/resolve_scripts"
//! (an install under a prefix); when neither exists, the first. Absolute. Never throws.
std::filesystem::path kit_dir();

//! The launcher kit's folder (SCRIPTS_SRC): the one beside the programs (kit_dir).
std::filesystem::path scripts_src();

//! Copies every "QZ_*.py" file of `kit` (sorted by name) into `dest` (default scripts_dir()),
//! replacing files of the same name; gives the destination paths in that order. Throws
//! base::Error when the kit folder is missing or the destination cannot be written.
std::vector<std::filesystem::path> install_scripts(const std::optional<std::filesystem::path>& dest = std::nullopt,
                                                   const std::filesystem::path& kit = scripts_src());

//! The manifest at `path`, read as UTF-8 JSON. Throws base::Error on a read or parse failure.
Json load_manifest(const std::filesystem::path& path);

//! The job run in this process for an order file; gives 0 or 1. The default is the render
//! job's own entry (resolve_job::execute).
using JobEntry = std::function<int(const std::filesystem::path& order_path)>;

//! Auto mode: runs the job on the order in this process and gives the manifest at the order's
//! manifest_path. Throws base::Error NO_MANIFEST_MESSAGE when there is no file there; the job's
//! own failures propagate.
Json run_auto(const std::filesystem::path& order_path, const base::LogSink& log = {}, const JobEntry& job = {});

//! Brings Resolve to the front (macOS only; best effort, never fails).
void open_resolve();

struct ManualOptions {
    //! Seconds between looks at the manifest path.
    double poll_seconds = 5.0;
    //! Resolve's Scripts folder; absent: scripts_dir().
    std::optional<std::filesystem::path> scripts_folder;
    //! Bring Resolve to the front after the install.
    bool launch = true;
    base::LogSink log;
    //! The kit to install.
    std::filesystem::path kit = scripts_src();
    const base::Clock* clock = nullptr;  //!< default: the system clock
    base::Sleeper* sleeper = nullptr;    //!< default: the system sleeper
    //! Ends the wait early with base::Interrupted.
    std::stop_token stop;
    //! What brings Resolve to the front; default open_resolve.
    std::function<void()> open = {};
};

//! Manual mode: installs the kit and the order ("orden.json") into the Scripts folder, logs the
//! operator's instruction and waits up to `wait_seconds` for a manifest at the order's
//! manifest_path modified no earlier than 1 s before the wait began; a manifest that does not
//! parse yet is waited for. Throws base::Error with TIMEOUT_MESSAGE when the time runs out.
Json run_manual(const std::filesystem::path& order_path, double wait_seconds, const ManualOptions& options = {});

}  // namespace qz::render_job::runner
