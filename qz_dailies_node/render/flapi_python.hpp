#pragma once
// FLAPI through its Python client module `flapi`, in the process's embedded interpreter (the one
// resolve_python.hpp starts): the module is found on PYTHONPATH, where FilmLight's installation
// puts it. Every call takes the GIL for its duration.

#include "qz_dailies_node/render/flapi_bridge.hpp"

namespace qz::render_job::flapi {

//! The module could not be imported; what() is the loader's own message.
class FlapiModuleError : public FlapiError {
public:
    using FlapiError::FlapiError;
};

//! Imports `flapi` and makes a Connection (not yet launched). Throws FlapiModuleError when the
//! module cannot be imported, FlapiError when the connection cannot be made.
std::unique_ptr<Connection> connect();

}  // namespace qz::render_job::flapi
