// qz-resolve-job: carries out one day's order in the running DaVinci Resolve and writes its
// manifest; also checks an order without Resolve and lists Resolve's render options.
#include "qz_dailies_node/render/resolve_job.hpp"

#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return qz::render_job::resolve_job::main(args);
    } catch (const std::exception& e) {
        std::cerr << qz::node::i18n::tr("El daily falló: {exc}", "The daily failed: {exc}",
                                        {{"exc", qz::base::shown_outside(e.what())}})
                  << "\n";
        return 1;
    }
}
