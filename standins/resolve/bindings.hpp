#pragma once
// The engine's objects as Python sees them, under the scripting API's method names, with values
// as Python types (dict, list, str, int, float, bool, None). Both the extension module
// DaVinciResolveScript and the host program Resolve (its embedded interpreter) bind these.

#include "standins/resolve/engine.hpp"

#include <pybind11/pybind11.h>

#include <memory>

namespace qz::standin::resolve {

//! Adds the classes and `scriptapp` to the module.
void bind_module(pybind11::module_& m);

//! Makes `scriptapp("Resolve")` answer with this engine for the life of the process (the host's
//! own engine); without one, scriptapp makes an engine from QZ_RESOLVE_STANDIN's file.
void set_process_engine(std::shared_ptr<Engine> engine);

}  // namespace qz::standin::resolve
