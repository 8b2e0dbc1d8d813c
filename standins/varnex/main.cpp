// qz-varnex-standin: the Varnex stand-in as a program, for the demo. Prints
// "listening on http://127.0.0.1:PORT" once it accepts connections and runs until SIGINT or
// SIGTERM.

#include "standins/varnex/server.hpp"

#include "base/json.hpp"

#include <CLI/CLI.hpp>

#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

// Turns the command line into a Config, builds the server from it, fills in the fixture and the
// queued days, and only then starts it. The main thread then sleeps in sigwait until SIGINT or
// SIGTERM and stops the server on the way out. An error while loading, queuing or starting is
// printed to stderr and ends the program with status 1.
int main(int argc, char** argv) {
    CLI::App app{"Varnex server stand-in on loopback"};
    qz::standin::varnex::Config config;
    app.add_option("--port", config.port, "port on 127.0.0.1 (0 takes a free one)")->capture_default_str();
    app.add_option("--token", config.token, "bearer token the routes accept")->capture_default_str();
    app.add_option("--s3-endpoint", config.s3_endpoint, "S3 endpoint the issued credentials are for");
    app.add_option("--bucket", config.bucket, "bucket of the issued credentials")->capture_default_str();
    app.add_option("--region", config.region, "region of the issued credentials")->capture_default_str();
    app.add_option("--access-key", config.access_key, "access key id of the issued credentials")->capture_default_str();
    app.add_option("--secret-key", config.secret_key, "secret access key of the issued credentials");
    std::string fixture;
    app.add_option(
        "--fixture", fixture,
        "JSON file of accounts, profile, projects, days, recipes, the assistant's script and the update manifest");
    app.add_flag("--queue-closed", config.queue_closed_days,
                 "a day its close leaves queued goes to the node's queue (GET .../nimbara/days/next)");
    std::vector<std::string> queued;
    app.add_option("--queue", queued, "a day waiting for a node: PROJECT/DAY or PROJECT/DAY:SOURCE (repeatable)");
    // Returns from main by itself on a bad option or on --help, so nothing below runs in those
    // cases.
    CLI11_PARSE(app, argc, argv);

    // Block the signals before any thread starts, so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Has to be set before the server is built from config on the next line.
    config.log = [](std::string_view line) { std::cerr << line << std::endl; };
    qz::standin::varnex::Server server(config);
    try {
        if (!fixture.empty()) server.load_fixture(qz::base::read_json_file(fixture));
        for (const std::string& entry : queued) {
            const auto slash = entry.find('/');
            if (slash == std::string::npos) throw std::runtime_error("--queue takes PROJECT/DAY[:SOURCE]: " + entry);
            // Searching from the slash on leaves a colon in the project part alone.
            const auto colon = entry.find(':', slash);
            // For "p1/d1:disk" the slash is at 2 and the colon at 5, so two characters from 3 give
            // "d1". Without a colon, npos as the length takes the rest of the entry.
            const std::string day = entry.substr(slash + 1, colon == std::string::npos ? colon : colon - slash - 1);
            server.queue_day(entry.substr(0, slash), day,
                             colon == std::string::npos ? "cloud" : entry.substr(colon + 1));
        }
        server.start();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    // std::endl flushes, so a program reading this through a pipe gets the line at once.
    std::cout << "listening on " << server.url() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    return 0;
}
