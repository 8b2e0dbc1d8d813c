// qz-uploader-core (also installed as qz-uploader): `agent` serves App over JSON lines; any
// other first argument is the ingest command line.

#include "qz_uploader/agent.hpp"

#include <cstdio>
#include <exception>
#include <string_view>

namespace {

constexpr std::string_view USAGE =
    "usage: qz-uploader agent\n"
    "\n"
    "  agent    agent mode for the desktop app: JSON over stdin/stdout\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "agent") {
        try {
            qz::uploader::agent::run_agent_mode();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Error: %s\n", e.what());
            return 1;
        }
    }
    std::fwrite(USAGE.data(), 1, USAGE.size(), stderr);
    return 2;
}
