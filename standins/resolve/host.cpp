// The host program Resolve: one engine, an embedded Python with the same bindings as the
// module, and a Scripts menu. The menu lists the .py files of Resolve's Scripts folder (or
// --scripts-dir); a line on standard input naming one runs it with `resolve` bound and __file__
// set, as Workspace → Scripts does. The console is standard output. SIGTERM, SIGINT or SIGHUP
// end it, stopping any render first; the end of standard input does not.
//
//   Resolve [--scripts-dir DIR]        (configured by the file QZ_RESOLVE_STANDIN names)

#include "base/utf8.hpp"
#include "standins/resolve/bindings.hpp"

#include <pybind11/embed.h>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;
namespace fs = std::filesystem;
using namespace qz::standin::resolve;

PYBIND11_EMBEDDED_MODULE(DaVinciResolveScript, m) {
    bind_module(m);
}

namespace {

fs::path default_scripts_dir() {
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / ".local" / "share" / "DaVinciResolve" / "Fusion" / "Scripts" / "Utility";
}

std::vector<std::string> scripts_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || it->path().extension() != ".py") continue;
        if (!it->is_regular_file(ec)) continue;
        names.push_back(it->path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void say(const std::string& line) {
    std::cout << line << '\n' << std::flush;
}

void show_menu(const fs::path& dir) {
    say("Workspace > Scripts (" + dir.string() + "):");
    for (const auto& name : scripts_in(dir)) say("  " + name);
}

void flush_python() {
    try {
        py::module_::import("sys").attr("stdout").attr("flush")();
        py::module_::import("sys").attr("stderr").attr("flush")();
    } catch (const py::error_already_set&) {
    }
}

// Runs one script of the menu in a fresh namespace; errors and tracebacks go to the console.
void run_script(const fs::path& dir, const std::string& name, const std::shared_ptr<Engine>& engine) {
    const fs::path path = dir / (name + ".py");
    say("Running " + name);
    py::gil_scoped_acquire gil;
    try {
        py::dict globals;
        globals["__name__"] = "__main__";
        globals["__file__"] = path.string();
        globals["__builtins__"] = py::module_::import("builtins");
        globals["resolve"] = py::cast(engine);
        py::module_ io = py::module_::import("io");
        py::object source = io.attr("open")(path.string(), "r", py::arg("encoding") = "utf-8").attr("read")();
        py::object code = py::module_::import("builtins").attr("compile")(source, path.string(), "exec");
        py::module_::import("builtins").attr("exec")(code, globals);
        flush_python();
        say(name + " finished");
    } catch (py::error_already_set& e) {
        flush_python();
        if (e.matches(PyExc_SystemExit)) {
            say(name + " exited: " + std::string(py::str(e.value())));
            return;
        }
        try {
            py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
            py::object lines = py::module_::import("traceback").attr("format_exception")(e.type(), e.value(), trace);
            for (auto l : lines) std::cout << py::str(l).cast<std::string>();
        } catch (const std::exception&) {
            std::cout << e.what() << '\n';
        }
        say(name + " failed");
    } catch (const std::exception& e) {
        flush_python();
        say(name + " failed: " + e.what());
    }
}

bool start_python() {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.safe_path = 1;                // no current folder in front of sys.path
    config.install_signal_handlers = 0;  // the signals stay ours
    config.parse_argv = 0;
#ifdef QZ_PYTHON_EXECUTABLE
    if (fs::exists(QZ_PYTHON_EXECUTABLE)) PyConfig_SetBytesString(&config, &config.program_name, QZ_PYTHON_EXECUTABLE);
#endif
    const PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        std::cerr << "Resolve: Python did not start: " << (status.err_msg ? status.err_msg : "") << '\n';
        return false;
    }
    {
        // The classes exist once the module is imported; scripts then find it imported.
        py::gil_scoped_acquire gil;
        py::module_::import("DaVinciResolveScript");
    }
    PyEval_SaveThread();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = default_scripts_dir();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--scripts-dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a.rfind("--scripts-dir=", 0) == 0) {
            dir = a.substr(14);
        } else {
            std::cerr << "usage: Resolve [--scripts-dir DIR]\n";
            return 2;
        }
    }
    // The signals that end the host are taken by a descriptor, in every thread.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    const int sfd = signalfd(-1, &stops, SFD_CLOEXEC);

    std::shared_ptr<Engine> engine;
    try {
        engine = Engine::create(load_config_from_env());
    } catch (const std::exception& e) {
        std::cerr << "Resolve: " << e.what() << '\n';
        return 2;
    }
    set_process_engine(engine);
    if (!start_python()) return 2;
    say(engine->GetProductName() + " " + engine->GetVersionString() + " (stand-in) ready");
    show_menu(dir);

    // A stop signal ends the host at once, also while a script runs: renders are stopped (their
    // ffmpeg ended) and Python is left as it is (never finalized).
    const auto close_host = [engine] {
        engine->stop_renders();
        say("Resolve closed");
        std::_Exit(0);
    };
    std::jthread stopper([sfd, close_host] {
        signalfd_siginfo info;
        while (::read(sfd, &info, sizeof info) < 0 && errno == EINTR) {
        }
        close_host();
    });

    std::string pending;
    while (true) {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the end of input leaves the host running until a signal
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = qz::base::trim(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            if (line.size() > 3 && line.substr(line.size() - 3) == ".py") line.resize(line.size() - 3);
            if (line.empty()) continue;
            if (line == "quit" || line == "exit") close_host();
            if (line == "list") {
                show_menu(dir);
                continue;
            }
            const auto names = scripts_in(dir);
            if (std::find(names.begin(), names.end(), line) == names.end()) {
                say("No script named " + line + " in the Scripts menu");
                continue;
            }
            run_script(dir, line, engine);
        }
    }
    stopper.join();
    return 0;
}
