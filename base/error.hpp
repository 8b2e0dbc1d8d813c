#pragma once
// The error every module throws unless it has a type of its own: a short message meant for
// the operator or the log, already worded the way the caller shows it.

#include <stdexcept>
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

}  // namespace qz::base
