/*
 * Fixes the exact text of three number formats (general, fixed and shortest round trip), the
 * matching rounding functions, and the strict parsers for reals and integers. Formats are compared
 * as strings, which also makes nan and negative zero checkable. The parsers return an optional,
 * with nullopt for text they refuse. Formatting and parsing must both give the same results under
 * different locales.
 */
#include "base/numbers.hpp"

#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qz::base {
namespace {

TEST(Numbers, GeneralSixDigits) {
    struct Row {
        const char* name;
        double value;
        std::string text;
    };
    // Digits are counted from the first non-zero one, and trailing zeros are dropped, so
    // 23.976023976 becomes 23.976. The exponent form starts below 1e-4 and from 1e6 up. In 1234565
    // the seventh digit is an exact tie, and the even 6 before it stays.
    const std::vector<Row> rows = {
        {"integer", 1, "1"},
        {"small fraction", 0.0213, "0.0213"},
        {"rounded to six digits", 1.234567, "1.23457"},
        {"below 1e-4 goes to exponent", 0.00001, "1e-05"},
        {"1e-4 stays fixed", 0.0001, "0.0001"},
        {"six integer digits", 123456, "123456"},
        {"seven digits go to exponent", 1234567, "1.23457e+06"},
        {"tie to even", 1234565, "1.23456e+06"},
        {"ntsc rate", 23.976023976, "23.976"},
        {"29.97", 29.97, "29.97"},
        {"negative", -0.5, "-0.5"},
        {"zero", 0, "0"},
        {"nan", std::nan(""), "nan"},
        {"infinity", -std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(format_general(row.value), row.text);
    }
    EXPECT_EQ(format_general(3.14159, 3), "3.14");
}

TEST(Numbers, FixedAndRounding) {
    EXPECT_EQ(format_fixed(0.125, 2), "0.12");  // exact tie, to even
    // Also an exact tie, but 7 is odd, so it goes up to 8.
    EXPECT_EQ(format_fixed(0.375, 2), "0.38");
    EXPECT_EQ(format_fixed(2.675, 2), "2.67");  // the double lies below 2.675
    EXPECT_EQ(format_fixed(2.5, 0), "2");
    EXPECT_EQ(format_fixed(3.5, 0), "4");
    // The trailing zero is kept, since fixed form writes the number of decimals asked for.
    EXPECT_EQ(format_fixed(-1.005, 1), "-1.0");
    EXPECT_EQ(round_to(0.125, 2), 0.12);
    EXPECT_EQ(round_to(23.976023976023978, 3), 23.976);
    // A value this large has no fraction to round and must come back unchanged.
    EXPECT_EQ(round_to(1e300, 2), 1e300);
    // isnan is needed here because nan is not equal to itself.
    EXPECT_TRUE(std::isnan(round_to(std::nan(""), 2)));
    // One decimal from the double itself, not from x * 10 (3.5, which would round up).
    EXPECT_EQ(round1(0.35), 0.3);
    // The nearest double lies just above 0.45, so this goes up, whereas 12.25 is stored exactly
    // and its tie goes to the even 2.
    EXPECT_EQ(round1(0.45), 0.5);
    EXPECT_EQ(round1(12.25), 12.2);
}

TEST(Numbers, ShortestRoundTrip) {
    struct Row {
        const char* name;
        double value;
        std::string text;
    };
    // The text is the shortest that reads back to the same double. Fixed form runs from 1e-4 to
    // below 1e16 and gets ".0" when the value is whole; outside that range an exponent is used and
    // no point is added, as in 1e+16.
    const std::vector<Row> rows = {
        {"whole number keeps a point", 24, "24.0"},
        {"many digits", 23.976023976023978, "23.976023976023978"},
        {"short", 1.85, "1.85"},
        {"tenth", 0.1, "0.1"},
        {"small fixed", 0.0001, "0.0001"},
        {"small exponent", 0.00001, "1e-05"},
        {"large fixed", 1e15, "1000000000000000.0"},
        {"large exponent", 1e16, "1e+16"},
        {"exponent with digits", 1.5e17, "1.5e+17"},
        {"negative", -2.5, "-2.5"},
        {"zero", 0, "0.0"},
        {"negative zero", -0.0, "-0.0"},
        {"tiny", 5e-324, "5e-324"},
        {"nan", std::nan(""), "nan"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(format_shortest(row.value), row.text);
    }
}

TEST(Numbers, LocaleDoesNotChangeTheForms) {
    // A decimal comma in two of them must not reach the forms.
    qz::test::in_each_locale([&] {
        EXPECT_EQ(format_general(1.5), "1.5");
        EXPECT_EQ(format_fixed(1.5, 2), "1.50");
        EXPECT_EQ(format_shortest(1.5), "1.5");
        EXPECT_EQ(parse_real("1.5"), 1.5);
        // The comma is refused even where the locale uses it as the decimal sign.
        EXPECT_EQ(parse_real("1,5"), std::nullopt);
    });
}

TEST(Numbers, ParseReal) {
    struct Row {
        const char* name;
        std::string text;
        std::optional<double> value;
    };
    // White space is dropped at the ends but not inside. Values out of range are still numbers:
    // 1e400 reads as infinity and 1e-400 as zero. Text left over after the number makes the whole
    // text invalid.
    const std::vector<Row> rows = {
        {"plain", "1.5", 1.5},
        {"surrounding white space", " \t-0.25\n", -0.25},
        {"plus sign", "+2", 2},
        {"leading point", ".5", 0.5},
        {"trailing point", "5.", 5},
        {"exponent", "1e-3", 0.001},
        {"infinity", "inf", std::numeric_limits<double>::infinity()},
        {"too large", "1e400", std::numeric_limits<double>::infinity()},
        {"too small", "1e-400", 0.0},
        {"empty", "", std::nullopt},
        {"white space only", "  ", std::nullopt},
        {"word", "abc", std::nullopt},
        {"trailing text", "1.5x", std::nullopt},
        {"two signs", "+-1", std::nullopt},
        {"inner space", "1 5", std::nullopt},
        {"decimal comma", "1,5", std::nullopt},
        {"hex", "0x10", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_real(row.text), row.value);
    }
    // Kept out of the table because comparing nan with nan by EXPECT_EQ would fail.
    EXPECT_TRUE(std::isnan(*parse_real("nan")));
}

TEST(Numbers, ParseInt) {
    struct Row {
        const char* name;
        std::string text;
        std::optional<std::int64_t> value;
    };
    // Both ends of the signed 64-bit range are accepted, and one past the largest gives nullopt
    // instead of wrapping or clamping. That differs from parse_real, which turns overflow into
    // infinity. Leading zeros do not switch to octal: 007 is 7.
    const std::vector<Row> rows = {
        {"plain", "42", 42},
        {"leading zeros", "007", 7},
        {"white space", " 12 ", 12},
        {"negative", "-3", -3},
        {"plus", "+3", 3},
        {"largest", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"smallest", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"overflow", "9223372036854775808", std::nullopt},
        {"huge", "99999999999999999999999", std::nullopt},
        {"empty", "", std::nullopt},
        {"sign only", "-", std::nullopt},
        {"two signs", "+-3", std::nullopt},
        {"fraction", "1.0", std::nullopt},
        {"letters", "12a", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_int(row.text), row.value);
    }
}

}  // namespace
}  // namespace qz::base
