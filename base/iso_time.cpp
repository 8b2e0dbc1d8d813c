/*
 * Converts between microsecond instants and ISO 8601 text. Writing shifts the instant by its
 * offset where one is kept, splits it into calendar fields and formats those. Reading walks the
 * text once from left to right with a cursor, checks the ranges, then subtracts the offset to get
 * back to UTC. Text that does not fit ends in the same ValueError, which quotes the whole input.
 */
#include "base/iso_time.hpp"

#include "base/error.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace qz::base {
namespace {

using namespace std::chrono;

struct Parts {
    int year, month, day, hour, minute, second;
    std::int64_t micro;
};

// Rounding down to the day, not toward zero, keeps the remainder non-negative before 1970 too: one
// second before the epoch gives 1969-12-31 and 23:59:59.
Parts split(SysTime t) {
    const auto days = floor<std::chrono::days>(t);
    const year_month_day ymd{days};
    auto rest = t - days;
    const auto h = duration_cast<hours>(rest);
    rest -= h;
    const auto m = duration_cast<minutes>(rest);
    rest -= m;
    const auto s = duration_cast<seconds>(rest);
    rest -= s;
    return {int(ymd.year()),
            int(unsigned(ymd.month())),
            int(unsigned(ymd.day())),
            int(h.count()),
            int(m.count()),
            int(s.count()),
            rest.count()};
}

// The sign is taken off first because division and remainder of a negative count would both be
// negative: -90 minutes becomes "-01:30".
std::string format_offset(minutes offset) {
    const char sign = offset < minutes::zero() ? '-' : '+';
    const auto total = offset < minutes::zero() ? -offset.count() : offset.count();
    return fmt::format("{}{:02}:{:02}", sign, total / 60, total % 60);
}

std::string format_local(SysTime local, bool micro) {
    const Parts p = split(local);
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour, p.minute, p.second);
    if (micro && p.micro != 0) out += fmt::format(".{:06}", p.micro);
    return out;
}

[[noreturn]] void invalid(std::string_view text) {
    throw ValueError(fmt::format("Invalid isoformat string: '{}'", text));
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}
    bool done() const { return pos_ >= text_.size(); }
    // The end of the text reads as '\0', which matches no digit or separator, so callers need no
    // length check of their own.
    char peek() const { return done() ? '\0' : text_[pos_]; }
    bool take(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    // Exactly n digits, with no sign or space; a shorter run throws.
    int digits(std::size_t n) {
        int value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = peek();
            if (c < '0' || c > '9') invalid(text_);
            value = value * 10 + (c - '0');
            ++pos_;
        }
        return value;
    }
    bool at_digit() const { return peek() >= '0' && peek() <= '9'; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string format_iso_utc(SysTime instant, IsoPrecision precision) {
    if (precision == IsoPrecision::Second) instant = floor<seconds>(instant);
    return format_local(instant, precision == IsoPrecision::Micro) + "+00:00";
}

std::string format_iso(const ZonedTime& time) {
    return format_local(time.instant + time.offset, true) + format_offset(time.offset);
}

std::string format_utc_minutes(SysTime instant) {
    const Parts p = split(instant);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", p.year, p.month, p.day, p.hour, p.minute);
}

ZonedTime parse_iso(std::string_view text) {
    Reader r(text);
    const int y = r.digits(4);
    if (!r.take('-')) invalid(text);
    const int mo = r.digits(2);
    if (!r.take('-')) invalid(text);
    const int d = r.digits(2);
    const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    // Refuses days such as 2023-02-29, which the conversion to sys_days would otherwise roll over
    // into March.
    if (!ymd.ok()) invalid(text);
    int h = 0, mi = 0, s = 0;
    std::int64_t micro = 0;
    minutes offset{0};
    if (!r.done()) {
        if (!r.take('T') && !r.take(' ')) invalid(text);
        h = r.digits(2);
        if (!r.take(':')) invalid(text);
        mi = r.digits(2);
        if (r.take(':')) {
            s = r.digits(2);
            if (r.take('.') || r.take(',')) {
                if (!r.at_digit()) invalid(text);
                std::int64_t scale = 100000;
                while (r.at_digit()) {
                    const int digit = r.digits(1);
                    // The first digit counts 100000 microseconds, so ".25" gives 200000 + 50000 =
                    // 250000. After six digits the scale is 0.
                    micro += digit * scale;  // digits past the sixth are dropped
                    scale /= 10;
                }
            }
        }
        // 24:00 and a leap second (:60) are refused.
        if (h > 23 || mi > 59 || s > 59) invalid(text);
        if (r.take('Z') || r.take('z')) {
        } else if (r.peek() == '+' || r.peek() == '-') {
            const int sign = r.take('-') ? -1 : (r.take('+'), 1);
            const int oh = r.digits(2);
            // The colon is optional, so "+02:00" and "+0200" both give 120 minutes.
            r.take(':');
            const int om = r.digits(2);
            if (oh > 23 || om > 59) invalid(text);
            offset = minutes(sign * (oh * 60 + om));
        }
        if (!r.done()) invalid(text);
    }
    const SysTime local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + microseconds(micro);
    // The fields are local time, so 20:30 at +02:00 is stored as the instant 18:30 UTC, with the
    // offset kept beside it.
    return {local - offset, offset};
}

std::string now_iso_utc(const Clock& clock, IsoPrecision precision) {
    return format_iso_utc(clock.now(), precision);
}

}  // namespace qz::base
