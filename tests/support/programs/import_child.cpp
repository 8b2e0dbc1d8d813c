// A process for the one-writer-per-day test of the import: imports a day (no server, a local
// recipe) and, at its first block copied, writes "y" to its standard output and waits there
// until its standard input ends. Its exit status is 0 when the import was ok, 1 when not, 2
// when it failed.
//
//   qz_import_child <project> <day> <recipe> <work folder> <day folder on the disk>

#include "qz_dailies_node/pipeline/importer.hpp"

#include <unistd.h>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    using namespace qz::node;
    if (argc != 6) {
        std::fprintf(stderr, "usage: qz_import_child PROJECT DAY RECIPE WORK SOURCE\n");
        return 2;
    }
    settings::NodeConfig cfg{.project_id = argv[1], .day = argv[2], .recipe_path = argv[3], .work_dir = argv[4]};
    bool first = true;
    try {
        const auto report = importer::import_day(cfg, argv[5], {.progress = [&](std::uint64_t) {
                                                     if (!first) return;
                                                     first = false;
                                                     const char y = 'y';
                                                     if (::write(STDOUT_FILENO, &y, 1) != 1) ::_exit(2);
                                                     char b;
                                                     (void)!::read(STDIN_FILENO, &b, 1);
                                                 }});
        return report.ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
