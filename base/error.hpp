#pragma once
// The error every module throws unless it has a type of its own: a short message meant for
// the operator or the log, already worded the way the caller shows it.

#include <stdexcept>
#include <stop_token>
#include <string>

namespace qz::base {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

//! A required key of a dictionary form is missing (the message names the key).
class LookupError : public Error {
public:
    using Error::Error;
};

//! A value is present but cannot be read (a bad time, a number that is not one).
class ValueError : public Error {
public:
    using Error::Error;
};

//! Work stopped because its caller asked it to stop (a stop token was signalled): a download
//! or a verification left where it was, to be resumed. Not a failure of the work itself: the
//! node's command line exits 130 for it, as after Ctrl+C.
class Interrupted : public Error {
public:
    Interrupted() : Error("interrumpido") {}
    using Error::Error;
};

//! Throws Interrupted when the token has been signalled.
inline void throw_if_stopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw Interrupted();
}

}  // namespace qz::base
