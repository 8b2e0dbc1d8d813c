#pragma once

#include <string_view>

namespace qz::uploader {

//! The core's version: sent in the agent's `ready`, shown by `--version`, written into card
//! reports.
inline constexpr std::string_view VERSION = "0.1.2";

}  // namespace qz::uploader
