#pragma once
// ISO 8601 times as the system writes and reads them. Written times are UTC with the offset
// "+00:00"; read times accept "Z", numeric offsets, and no offset at all (taken as UTC).

#include "base/clock.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace qz::base {

//! An instant together with the offset it was written with.
struct ZonedTime {
    SysTime instant{};
    std::chrono::minutes offset{0};
};

enum class IsoPrecision {
    Micro,   //!< 2026-10-01T18:30:05.250000+00:00, the fraction left out when it is zero
    Second,  //!< 2026-10-01T18:30:05+00:00
};

//! The instant in UTC with "+00:00".
std::string format_iso_utc(SysTime instant, IsoPrecision precision = IsoPrecision::Micro);

//! The instant shown in its own offset ("2026-10-01T20:30:00+02:00"), fraction when non-zero.
std::string format_iso(const ZonedTime& time);

//! "YYYY-MM-DD HH:MM" of the instant in UTC, for messages.
std::string format_utc_minutes(SysTime instant);

//! Reads "YYYY-MM-DD[(T| )HH:MM[:SS[.ffffff]]][Z|±HH:MM|±HHMM]". Throws ValueError
//! ("Invalid isoformat string: '...'") on anything else.
ZonedTime parse_iso(std::string_view text);

//! The current time of the clock, in the written form.
std::string now_iso_utc(const Clock& clock, IsoPrecision precision = IsoPrecision::Micro);

}  // namespace qz::base
