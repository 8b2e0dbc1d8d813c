// qz-uploader-core (also installed as qz-uploader): `agent` serves App over JSON lines; any
// other first argument is the ingest command line. Started as qz-dailies-node (a link to the
// same program), it is the node's command line.

#include "qz_core/cli.hpp"
#include "qz_core/core.hpp"
#include "qz_core/node_cli.hpp"

#include <sys/prctl.h>

#include <cstdio>
#include <exception>
#include <string_view>

int main(int argc, char** argv) {
    // The core holds session tokens, storage keys and typed passwords: no core file of it, and no
    // other process of the user may read its memory through ptrace or /proc.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Before anything can start a thread or look up the media probe.
    qz::cli::use_packaged_tools();
    if (argc > 0 && qz::node_cli::is_node_program(argv[0])) return qz::node_cli::main(argc, argv);
    if (argc == 2 && std::string_view(argv[1]) == "agent") {
        try {
            qz::agent::run_core_agent();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Error: %s\n", e.what());
            return 1;
        }
    }
    return qz::cli::main(argc, argv);
}
