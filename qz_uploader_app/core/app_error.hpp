#pragma once
// The one root of App's own errors. App links no library of the core, so its errors cannot share
// the core's root; they share this one instead, and a catch of AppError at one of App's
// boundaries sees every error App itself throws.

#include <stdexcept>

namespace qz::app {

//! An error App throws: a client's refusal, a read of the wrong shape, a platform failure.
class AppError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace qz::app
