#pragma once
// Library code never writes to standard output: it is handed a sink and writes lines to it.

#include <functional>
#include <string_view>

namespace qz::base {

//! Receives one finished log line (no trailing newline). Must be safe to call from any thread
//! the owner hands it to.
using LogSink = std::function<void(std::string_view line)>;

//! A sink that drops everything; the default where a caller passes none.
inline LogSink null_sink() {
    return [](std::string_view) {};
}

}  // namespace qz::base
