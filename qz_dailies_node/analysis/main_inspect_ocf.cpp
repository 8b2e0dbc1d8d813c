// qz-inspect-ocf: tells what a camera file (or every camera file of a folder) really is.
#include "qz_dailies_node/analysis/inspect_ocf.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return qz::node::inspect_ocf::main(args, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
