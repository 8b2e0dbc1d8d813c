/*
 * Turns doubles into text and text into numbers through std::to_chars and std::from_chars, which
 * ignore the process locale. The formatters hand NaN and the infinities to one helper, then write
 * finite values into a stack buffer. Rounding goes through text as well: the value is printed in
 * fixed notation and the digits are read back, so a rounded number agrees with its printed form.
 * Both parsers trim the text, take the sign off themselves and accept the rest only when
 * from_chars consumes it whole.
 */
#include "base/numbers.hpp"

#include "base/utf8.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace qz::base {
namespace {

// Large enough for a fixed-notation double with many decimals (DBL_MAX has 309 digits).
constexpr std::size_t kBuffer = 1024;

std::string non_finite(double value) {
    // NaN has to be tested first: it compares false with 0 and would otherwise come out as "inf".
    if (std::isnan(value)) return "nan";
    return value < 0 ? "-inf" : "inf";
}

// from_chars takes no leading '+', so the sign is removed here and the caller applies it at the
// end. At most one sign goes: "+-5" leaves "-5", which both parsers refuse.
std::string_view strip_sign(std::string_view text, bool& negative) {
    negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    return text;
}

}  // namespace

std::string format_general(double value, int significant) {
    if (!std::isfinite(value)) return non_finite(value);
    char buffer[kBuffer];
    const auto r =
        std::to_chars(buffer, buffer + kBuffer, value, std::chars_format::general, significant < 1 ? 1 : significant);
    return std::string(buffer, r.ptr);
}

std::string format_fixed(double value, int decimals) {
    if (!std::isfinite(value)) return non_finite(value);
    char buffer[kBuffer];
    const auto r =
        std::to_chars(buffer, buffer + kBuffer, value, std::chars_format::fixed, decimals < 0 ? 0 : decimals);
    // Fails when the digits outgrow kBuffer, as with thousands of decimals; the std::to_string
    // form then stands in, without the requested count.
    if (r.ec != std::errc()) return std::to_string(value);
    return std::string(buffer, r.ptr);
}

std::string format_shortest(double value) {
    if (!std::isfinite(value)) return non_finite(value);
    // The shortest round-trip digits in scientific form, "d.ddde[+-]XX", laid out again.
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(r.ptr - buffer));
    std::string sign;
    if (!sci.empty() && sci.front() == '-') {
        sign = "-";
        sci.remove_prefix(1);
    }
    // For 23.976 the buffer holds "2.3976e+01", so digits becomes "23976" and exponent 1; the
    // point then belongs after two digits.
    const auto e = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    // from_chars refuses a '+', so "e+01" is read from "01", while "e-05" is read from its minus.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        const int magnitude = exponent < 0 ? -exponent : exponent;
        out += exponent < 0 ? "e-" : "e+";
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
        return out;
    }
    // 0.00125 has digits "125" and exponent -3, so two zeros go after the point.
    if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    // 100 has the single digit "1" and whole 3: two zeros fill it up and ".0" marks it as a real,
    // "100.0".
    if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

double round_to(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    const std::string text = format_fixed(value, decimals);
    double out = value;
    // The sign survives the trip through text: -0.04 at one decimal prints as "-0.0" and comes
    // back as negative zero.
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

double round1(double value) {
    return round_to(value, 1);
}

std::optional<double> parse_real(std::string_view text) {
    const std::string trimmed = trim(text);
    bool negative = false;
    const std::string_view body = strip_sign(trimmed, negative);
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    double value = 0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // Tested before the range error because from_chars moves past the whole number even when it
    // does not fit: "1e400x" is refused here, "1e400" goes on.
    if (r.ptr != body.data() + body.size()) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
        // As strtod does: too large gives infinity, too small zero.
        const auto e = body.find_first_of("eE");
        // from_chars leaves value untouched on a range error, so the result is chosen from the
        // text: 1e400 becomes infinity, 1e-400 zero.
        const bool tiny = e == std::string_view::npos ? (body.front() == '0' || body.front() == '.')
                                                      : (e + 1 < body.size() && body[e + 1] == '-');
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (r.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
    const std::string trimmed = trim(text);
    bool negative = false;
    const std::string_view body = strip_sign(trimmed, negative);
    if (body.empty() || body.front() < '0' || body.front() > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1) return std::nullopt;
        // The lowest int64 has a magnitude one above the highest, 9223372036854775808, which
        // cannot be cast and then negated, so it is returned as a constant.
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace qz::base
