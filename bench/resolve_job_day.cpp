// qz-bench-resolve-job ORDER STANDIN_JSON POLL_MS: the render job on the Resolve stand-in's
// engine in this process, polling renders every POLL_MS milliseconds, for bench/render_job.sh.
// The engine reads STANDIN_JSON as QZ_RESOLVE_STANDIN would; the job finds its own ffprobe (PATH,
// as no ffprobe sits beside this program). Prints the job's wall time in seconds on stdout's last
// line ("job_seconds N"); the exit code is the job's.

#include "base/json.hpp"
#include "qz_dailies_node/render/resolve_job.hpp"
#include "standins/resolve/config.hpp"
#include "standins/resolve/engine.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc != 4) {
        std::cerr << "usage: qz-bench-resolve-job ORDER STANDIN_JSON POLL_MS\n";
        return 2;
    }
    try {
        const fs::path order = argv[1];
        const fs::path standin = argv[2];
        qz::render_job::resolve_job::Options options;
        options.render_poll = std::chrono::milliseconds(std::stoi(argv[3]));
        const auto config =
            qz::standin::resolve::parse_config(qz::base::read_json_file(standin), standin.parent_path());
        options.lut_roots = {config.lut_root};
        const auto started = std::chrono::steady_clock::now();
        auto engine = qz::standin::resolve::Engine::create(config);
        const int code =
            qz::render_job::resolve_job::execute(order, engine, false, {}, qz::base::system_clock(), options);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("job_seconds %.3f\n", seconds);
        return code;
    } catch (const std::exception& e) {
        std::cerr << "qz-bench-resolve-job: " << e.what() << "\n";
        return 1;
    }
}
