// A process for the kill-and-resume test of the CDN transport: downloads one object through
// the Varnex stand-in's CDN one chunk at a time and, once the given number of chunks is on disk
// (state written, progress told), writes a marker file and waits there for the test to kill it.
//
//   qz_cdn_child <server> <token> <project> <day> <key> <size> <local> <chunk> <chunks> <marker>

#include "qz_dailies_node/pipeline/cdn.hpp"

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    using namespace qz::node;
    if (argc != 11) {
        std::fprintf(stderr, "usage: qz_cdn_child SERVER TOKEN PROJECT DAY KEY SIZE LOCAL CHUNK CHUNKS MARKER\n");
        return 2;
    }
    const std::string key = argv[5];
    const std::uint64_t size = std::stoull(argv[6]);
    const std::uint64_t chunk = std::stoull(argv[8]);
    const int stop_after = std::stoi(argv[9]);
    const std::string marker = argv[10];
    try {
        cdn::CdnTransport transport(argv[1], argv[2], argv[3], argv[4], {.concurrency = 1, .chunk = chunk});
        const fetch::RemoteFile file{key, size, key.substr(key.find('/') + 1)};
        transport.prepare({file});
        int chunks = 0;
        transport.download(file, argv[7],
                           [&](std::uint64_t) {
                               if (++chunks == stop_after) {
                                   std::ofstream(marker) << chunks << "\n";
                                   while (true) ::pause();
                               }
                           },
                           {});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "the download ended before it was stopped\n");
    return 3;
}
