/*
 * Checks ISO date-time writing and reading against instants built from calendar fields by one
 * helper. Writing is compared as exact text, reading as a pair of UTC instant and offset in
 * minutes, and unreadable text must raise ValueError.
 */
#include "base/iso_time.hpp"

#include "base/error.hpp"

#include <gtest/gtest.h>

namespace qz::base {
namespace {

using namespace std::chrono;

// Builds a UTC instant by adding the time of day to midnight of the date, so expected values never
// pass through the parser or formatter under test.
SysTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
    return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

TEST(IsoTime, WrittenForms) {
    EXPECT_EQ(format_iso_utc(at(2026, 10, 1, 18, 30, 5, 250000)), "2026-10-01T18:30:05.250000+00:00");
    EXPECT_EQ(format_iso_utc(at(2026, 10, 1, 18, 30, 5)), "2026-10-01T18:30:05+00:00");
    // Second precision cuts the fraction instead of rounding it: 999999 microseconds still give
    // :05, not :06.
    EXPECT_EQ(format_iso_utc(at(2026, 10, 1, 18, 30, 5, 999999), IsoPrecision::Second), "2026-10-01T18:30:05+00:00");
    EXPECT_EQ(format_iso({at(2026, 10, 1, 16, 30, 0), minutes(120)}), "2026-10-01T18:30:00+02:00");
    // The offset is applied before the date is written: 02:00 UTC minus 330 minutes is 20:30 on
    // the previous day, here also the previous year.
    EXPECT_EQ(format_iso({at(2026, 1, 1, 2, 0, 0), minutes(-330)}), "2025-12-31T20:30:00-05:30");
    EXPECT_EQ(format_utc_minutes(at(2026, 10, 1, 16, 30, 59)), "2026-10-01 16:30");
}

TEST(IsoTime, ReadForms) {
    struct Row {
        const char* text;
        SysTime instant;
        int offset_minutes;
    };
    // The instant is the written time minus the offset, so 18:30 at +02:00 is 16:30 UTC. Text with
    // no offset reads as UTC, and a seventh fraction digit is dropped.
    const std::vector<Row> rows = {
        {"2026-10-01T18:30:00Z", at(2026, 10, 1, 18, 30, 0), 0},
        {"2026-10-01T18:30:00", at(2026, 10, 1, 18, 30, 0), 0},
        {"2026-10-01T18:30:00+02:00", at(2026, 10, 1, 16, 30, 0), 120},
        {"2026-10-01T18:30:00-0300", at(2026, 10, 1, 21, 30, 0), -180},
        {"2026-10-01 18:30:05.25+00:00", at(2026, 10, 1, 18, 30, 5, 250000), 0},
        {"2026-10-01T18:30", at(2026, 10, 1, 18, 30, 0), 0},
        {"2026-10-01", at(2026, 10, 1, 0, 0, 0), 0},
        {"2026-10-01T18:30:05.1234567Z", at(2026, 10, 1, 18, 30, 5, 123456), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const ZonedTime t = parse_iso(row.text);
        EXPECT_EQ(t.instant, row.instant);
        EXPECT_EQ(t.offset.count(), row.offset_minutes);
    }
}

TEST(IsoTime, UnreadableTextsAreValueErrors) {
    for (const char* text : {"", "yesterday", "2026-13-01T00:00:00", "2026-02-30", "2026-10-01T25:00:00",
                             "2026-10-01T18:30:00+2", "2026-10-01T18:30:00Zjunk"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_iso(text), ValueError);
    }
    try {
        parse_iso("soon");
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid isoformat string: 'soon'");
    }
}

}  // namespace
}  // namespace qz::base
