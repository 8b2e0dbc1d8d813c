// A Python extension module that leaks on purpose, after its setup: the sanitized run imports it
// and calls leak(), and expects LeakSanitizer to report the block with this file's name. It
// proves that the suppressions for the interpreter and for module setup hide nothing of ours.
#include <pybind11/pybind11.h>

#include <cstring>

namespace {

char* volatile kept = nullptr;

void leak() {
    // The only pointer is overwritten at once, so the block is unreachable when the process ends.
    kept = new char[4096];
    std::memset(kept, 'q', 4096);
    kept = nullptr;
}

}  // namespace

PYBIND11_MODULE(qz_planted_leak, module) {
    module.def("leak", &leak);
}
