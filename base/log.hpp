#pragma once
// Library code never writes to standard output: it is handed a sink and writes lines to it.

#include <functional>
#include <string_view>

namespace qz::base {

//! Receives one finished log line (no trailing newline). Must be safe to call from any thread
//! the owner hands it to.
using LogSink = std::function<void(std::string_view line)>;

//! Writes the line to the sink when there is one; an empty sink drops it.
inline void say(const LogSink& log, std::string_view line) {
    if (log) log(line);
}

//! A sink that drops everything; the default where a caller passes none.
inline LogSink null_sink() {
    return [](std::string_view) {};
}

}  // namespace qz::base
