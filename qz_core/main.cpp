// qz-uploader-core (also installed as qz-uploader): `agent` serves App over JSON lines; any
// other first argument is the ingest command line.

#include "qz_uploader/agent.hpp"
#include "qz_uploader/cli.hpp"

#include <cstdio>
#include <exception>
#include <string_view>

int main(int argc, char** argv) {
    // Before anything can start a thread or look up the media probe.
    qz::uploader::cli::use_packaged_tools();
    if (argc == 2 && std::string_view(argv[1]) == "agent") {
        try {
            qz::uploader::agent::run_agent_mode();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Error: %s\n", e.what());
            return 1;
        }
    }
    return qz::uploader::cli::main(argc, argv);
}
