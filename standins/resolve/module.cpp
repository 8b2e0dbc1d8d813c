// DaVinciResolveScript as an extension module: `scriptapp("Resolve")` makes the stand-in's
// engine in the calling process from the file QZ_RESOLVE_STANDIN names (None when that file
// says Resolve is not running).

#include "standins/resolve/bindings.hpp"

PYBIND11_MODULE(DaVinciResolveScript, m) {
    qz::standin::resolve::bind_module(m);
}
