#pragma once
// Number texts that never depend on the process locale. Rounding is to the nearest value, ties
// to even, applied to the exact binary value of the double (so 2.675, stored as
// 2.67499999..., rounds to 2.67 at two decimals).
//
//   format_general(23.976023976);  // "23.976"       (printf %g, six significant digits)
//   format_fixed(0.125, 2);        // "0.12"         (printf %.2f)
//   format_shortest(round_to(x, 3));  // "1.85", "24.0", "23.976023976023978"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz::base {

//! printf "%.<significant>g" in the C locale: fixed notation when the decimal exponent lies
//! from -4 to significant-1, else exponent notation with a sign and at least two digits;
//! trailing zeros and a trailing point removed (1 -> "1", 0.0213 -> "0.0213",
//! 1.234567 -> "1.23457", 0.00001 -> "1e-05"). "nan", "inf", "-inf" for those values.
std::string format_general(double value, int significant = 6);

//! printf "%.<decimals>f" in the C locale (decimals >= 0).
std::string format_fixed(double value, int decimals);

//! The shortest decimal text that reads back to the same double, with at least one digit after
//! the point: "24.0", "1.85", "23.976023976023978"; exponent notation when the decimal
//! exponent is below -4 or at least 16 ("1e-05", "1.5e+16"). "nan", "inf", "-inf".
std::string format_shortest(double value);

//! The value rounded to `decimals` (>= 0) places after the point; non-finite values unchanged.
double round_to(double value, int decimals);

//! round_to(value, 1): the one decimal of the seconds, rates and levels in reports.
double round1(double value);

//! A real read from text: optional surrounding ASCII white space, an optional sign, decimal or
//! exponent notation (".5", "5.", "1e-3"), "inf"/"infinity"/"nan" in any case. nullopt for
//! anything else (empty text included).
std::optional<double> parse_real(std::string_view text);

//! A whole number in decimal: optional surrounding ASCII white space, an optional sign, digits.
//! nullopt for anything else, and when the value does not fit in 64 bits.
std::optional<std::int64_t> parse_int(std::string_view text);

}  // namespace qz::base
