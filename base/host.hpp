#pragma once
// The machine's network host name, as records that say where they were made carry it.

#include <string>

namespace qz::base {

//! The host name the system reports (gethostname), "" when it cannot be read. Never throws.
std::string host_name();

}  // namespace qz::base
