/*
 * Formats what() from code and message first, since the base is built before the members take both
 * by move.
 */
#include "qz_uploader/s3/error.hpp"

#include <fmt/format.h>

namespace qz::s3 {

ServiceError::ServiceError(std::string code, std::string message, long status)
    : base::Error(fmt::format("{}: {} (HTTP {})", code, message, status)),
      code_(std::move(code)),
      message_(std::move(message)),
      status_(status) {}

}  // namespace qz::s3
