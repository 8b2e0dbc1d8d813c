#pragma once
// What the S3 and STS calls throw. Both texts are built from short fields only: never a raw
// body, a header, a canonical request, a signature or a key.

#include "base/error.hpp"

#include <string>

namespace qz::s3 {

//! An error answer of the service: its code ("NoSuchUpload", "SlowDown", or the status as text
//! when the answer had no readable error document, "404" for a HEAD), its message, its HTTP
//! status. what() is "{code}: {message} (HTTP {status})".
class ServiceError : public base::Error {
public:
    ServiceError(std::string code, std::string message, long status);
    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    long status() const { return status_; }

private:
    std::string code_;
    std::string message_;
    long status_;
};

//! The service could not be reached or the exchange broke off (after the retries): refused or
//! failed connections, time-outs, TLS failures, addresses that break the https rule.
class ConnectionError : public base::Error {
public:
    using base::Error::Error;
};

}  // namespace qz::s3
