// Day identifiers, the display formats with their exact halves, and every model factory:
// defaults, derived values, member order where it travels back, and the type errors.

#include "qz_uploader_app/core/models.hpp"

#include "tests/app/app_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace qz::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Hands plain values or JSON text to one function or factory at a time and compares the exact
// result. Many tests loop over a table of rows, and SCOPED_TRACE puts the row's name into a
// failure. JSON text passes through this helper into a fromJson factory; where a model is written
// back, the dumped text is compared, so member order counts too. The display tests repeat their
// table under several process locales, and the last test gathers the messages for members of the
// wrong kind.
Json parse(const char* text) {
    return Json::parse(text);
}

// --- Day identifiers ---------------------------------------------------------------------------

TEST(DayIdentifiers, LabelsAndUnits) {
    struct Row {
        const char* name;
        std::string day;
        std::string label;
        std::optional<std::string> unit;
    };
    // dayLabel pads the number to two digits but does not shorten it, so DAY007 keeps its three. A
    // text that does not fit the pattern, such as one in lower case or with a unit of 13
    // characters, comes back unchanged as its own label, and unitOf then finds no unit.
    const std::vector<Row> rows = {
        {"padded to two", "DAY3", "DAY 03", std::nullopt},
        {"three digits kept", "DAY007", "DAY 007", std::nullopt},
        {"three significant", "DAY123", "DAY 123", std::nullopt},
        {"with unit", "DAY03-U2", "DAY 03 - U2", "U2"},
        {"lower case", "day03", "day03", std::nullopt},
        {"dash without unit", "DAY03-", "DAY03-", std::nullopt},
        {"unit of 13", "DAY03-ABCDEFGHIJKLM", "DAY03-ABCDEFGHIJKLM", std::nullopt},
        {"unit of 12", "DAY03-ABCDEFGHIJKL", "DAY 03 - ABCDEFGHIJKL", "ABCDEFGHIJKL"},
        {"not a day", "Monday", "Monday", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(dayLabel(row.day), row.label);
        EXPECT_EQ(unitOf(row.day), row.unit);
    }
}

TEST(DayIdentifiers, NormalizeWhatWasTyped) {
    struct Row {
        const char* name;
        std::string typed;
        std::optional<std::string> unit;
        std::optional<std::string> expected;
    };
    // Leading zeros go before the digits are counted: 0999 becomes 999 and passes, while 1000 has
    // four significant digits and is refused, as is day zero. A blank unit counts as no unit, but
    // a wrong one, with a dash or more than 12 characters, refuses the whole day instead of being
    // dropped.
    const std::vector<Row> rows = {
        {"bare", "3", std::nullopt, "DAY03"},
        {"leading zero", "03", std::nullopt, "DAY03"},
        {"word in mixed case", "Day3", std::nullopt, "DAY03"},
        {"word, blank and zeros", "DAY 003", std::nullopt, "DAY03"},
        {"blanks around", "  3 ", std::nullopt, "DAY03"},
        {"two digits", "45", std::nullopt, "DAY45"},
        {"three digits", "120", std::nullopt, "DAY120"},
        {"zeros before three digits", "0999", std::nullopt, "DAY999"},
        {"zero", "0", std::nullopt, std::nullopt},
        {"word alone", "day", std::nullopt, std::nullopt},
        {"four significant digits", "1000", std::nullopt, std::nullopt},
        {"letter after", "3a", std::nullopt, std::nullopt},
        {"dash", "day-3", std::nullopt, std::nullopt},
        {"unit", "3", "U2", "DAY03-U2"},
        {"unit case kept", "3", "u2", "DAY03-u2"},
        {"blank unit", "3", "   ", "DAY03"},
        {"unit trimmed", "3", " U2 ", "DAY03-U2"},
        {"unit with dash", "3", "U-2", std::nullopt},
        {"unit of 13", "3", "ABCDEFGHIJKLM", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(normalizeDay(row.typed, row.unit), row.expected);
    }
}

// --- Display formats ----------------------------------------------------------------------------

TEST(DisplayFormats, Bytes) {
    struct Row {
        const char* name;
        std::int64_t bytes;
        std::string text;
    };
    // Units step by 1000, and both the unit and the number of decimals are chosen before rounding.
    // 9999 is 9.999 KB, under ten, so it takes two decimals and shows 10.00 KB; 999'999 is 999.999
    // KB, takes none and shows 1000 KB rather than 1.00 MB. Terabytes are the last unit.
    const std::vector<Row> rows = {
        {"zero", 0, "0 B"},
        {"just under a kilobyte", 999, "999 B"},
        {"a kilobyte", 1000, "1.00 KB"},
        {"two decimals", 1536, "1.54 KB"},
        {"exact half rounds away from zero", 1125, "1.13 KB"},
        {"just under ten", 9999, "10.00 KB"},
        {"one decimal", 12'345'678, "12.3 MB"},
        {"just under a megabyte", 999'999, "1000 KB"},
        {"none from a hundred", 123'456'789, "123 MB"},
        {"terabytes", 1'200'000'000'000, "1.20 TB"},
        {"stays in terabytes", 1'000'000'000'000'000, "1000 TB"},
        {"far past", 5'000'000'000'000'000, "5000 TB"},
        {"negative", -5, "-5 B"},
    };
    // The same texts whatever the process locale's decimal separator.
    for (const char* locale : test::numberLocales()) {
        SCOPED_TRACE(locale);
        test::ProcessLocale in(locale);
        // A missing locale stops the test here; without this the rows would run under whatever
        // locale was already set and prove nothing about this one.
        ASSERT_TRUE(in.ok()) << locale << " is not installed (scripts/setup generates it)";
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(formatBytes(row.bytes), row.text);
        }
    }
}

TEST(DisplayFormats, Durations) {
    struct Row {
        const char* name;
        double seconds;
        std::string text;
    };
    // Seconds are rounded to a whole number before being split, with halves going away from zero:
    // 59.5 becomes 60 and shows 1m 0s, not 60s. From an hour on the seconds are dropped and hours
    // keep counting past a day, so 90061, which is 25 hours and 61 seconds, gives 25h 1m.
    const std::vector<Row> rows = {
        {"zero", 0, "0s"},
        {"rounded down", 59.4, "59s"},
        {"half rounds up into minutes", 59.5, "1m 0s"},
        {"exactly a minute", 60, "1m 0s"},
        {"last minute form", 3599.4, "59m 59s"},
        {"into hours", 3599.5, "1h 0m"},
        {"a day and more", 90061, "25h 1m"},
        {"negative", -3.4, "-3s"},
        {"negative half away from zero", -2.5, "-3s"},
        {"not a number", std::nan(""), "—"},
        {"infinite", std::numeric_limits<double>::infinity(), "—"},
    };
    // The same texts whatever the process locale's decimal separator.
    for (const char* locale : test::numberLocales()) {
        SCOPED_TRACE(locale);
        test::ProcessLocale in(locale);
        ASSERT_TRUE(in.ok()) << locale << " is not installed (scripts/setup generates it)";
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(formatDuration(row.seconds), row.text);
        }
    }
}

TEST(DisplayFormats, Rates) {
    struct Row {
        const char* name;
        double bytesPerSecond;
        std::string text;
    };
    // Bytes per second times eight, in steps of a million bits: 1'562'500 is 12.5 megabits and the
    // tie goes up to 13. Just below 125'000'000 the rate is still under 1000 megabits when the
    // unit is chosen, so it shows 1000 Mbps. A slow but real rate shows 0 Mbps, whereas zero and
    // negative ones show a dash.
    const std::vector<Row> rows = {
        {"zero", 0, "—"},
        {"negative", -10, "—"},
        {"under a half", 50'000, "0 Mbps"},
        {"one", 125'000, "1 Mbps"},
        {"exactly 12.5 megabits", 1'562'500, "13 Mbps"},
        {"switch decided before rounding", 124'999'999.9, "1000 Mbps"},
        {"gigabits", 125'000'000, "1.00 Gbps"},
    };
    // The same texts whatever the process locale's decimal separator.
    for (const char* locale : test::numberLocales()) {
        SCOPED_TRACE(locale);
        test::ProcessLocale in(locale);
        ASSERT_TRUE(in.ok()) << locale << " is not installed (scripts/setup generates it)";
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(formatRate(row.bytesPerSecond), row.text);
        }
    }
}

TEST(DisplayFormats, RoundFixedRoundsTheExactValueHalfAwayFromZero) {
    struct Row {
        const char* name;
        double value;
        int decimals;
        std::string text;
    };
    // What counts is the double's exact value, not the decimal it was typed as. 0.125 and 2.5 are
    // exact ties and go up, where printf would give 0.12 and 2. 0.35 is stored slightly below its
    // half and must give 0.3; multiplying it by 10 first would round the product to 3.5 and
    // wrongly give 0.4. A result whose digits are all zero loses its minus sign.
    const std::vector<Row> rows = {
        {"exact tie up", 0.125, 2, "0.13"},
        {"exact tie that printf takes to even", 0.375, 2, "0.38"},
        {"exact tie to whole", 12.5, 0, "13"},
        {"even whole tie", 2.5, 0, "3"},
        {"negative tie", -0.125, 2, "-0.13"},
        {"1.005 is below its half in binary", 1.005, 2, "1.00"},
        {"0.45 is above its half in binary", 0.45, 1, "0.5"},
        {"0.35 is below its half in binary", 0.35, 1, "0.3"},
        {"carry through nines", 9.995, 2, "9.99"},
        {"carry into a new digit", 99.96, 1, "100.0"},
        {"tiny negative shows no sign", -0.001, 2, "0.00"},
        {"no decimals", 1234.4, 0, "1234"},
    };
    // The same texts whatever the process locale's decimal separator.
    for (const char* locale : test::numberLocales()) {
        SCOPED_TRACE(locale);
        test::ProcessLocale in(locale);
        ASSERT_TRUE(in.ok()) << locale << " is not installed (scripts/setup generates it)";
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(roundFixed(row.value, row.decimals), row.text);
        }
    }
}

// --- Controller-made records ---------------------------------------------------------------------

TEST(CardState, FractionAndEta) {
    CardState card;
    // With totalBytes still 0 the fraction has to be set to zero rather than computed, since
    // dividing by it would give no usable number.
    EXPECT_EQ(card.fraction(), 0.0) << "no size yet";
    card.totalBytes = 100;
    card.doneBytes = 150;
    EXPECT_EQ(card.fraction(), 1.0) << "clamped";
    card.doneBytes = 25;
    EXPECT_EQ(card.fraction(), 0.25);

    // The rate is set while the status is still pending, so the missing estimate can only come
    // from the status. Once uploading, the 75 bytes left at 25 a second give 3 seconds.
    card.rate = 25;
    EXPECT_EQ(card.eta(), std::nullopt) << "pending";
    card.status = CardStatus::uploading;
    EXPECT_EQ(card.eta(), 3.0);
    card.status = CardStatus::verifying;
    EXPECT_EQ(card.eta(), std::nullopt) << "hashing: the upload's speed is not known yet";
    card.status = CardStatus::uploading;
    card.rate = 0;
    EXPECT_EQ(card.eta(), std::nullopt) << "no rate";
    card.rate = 25;
    card.status = CardStatus::done;
    EXPECT_EQ(card.eta(), std::nullopt) << "done";
}

TEST(LocalRunState, StartsAtLinkAndProgressTakesOnlyTheEventsCounters) {
    LocalRunState run({"DAY03", "/o", {}});
    EXPECT_TRUE(run.running);
    EXPECT_EQ(run.phase, "link");
    EXPECT_EQ(run.ok, std::nullopt);
    run.applyProgress(
        parse(R"({"phase":"render","output":"A.mov","done":2,"total":9,"bytes_done":5,"bytes_total":7})"));
    EXPECT_EQ(run.phase, "render");
    EXPECT_EQ(run.output, "A.mov");
    EXPECT_EQ(run.total, 9);
    EXPECT_EQ(run.bytesTotal, 7);

    // An event replaces the counters as a whole: members it leaves out go back to zero and an
    // empty output, so nothing from the render phase lingers. Phase is the exception, as the null
    // below shows.
    run.applyProgress(parse(R"({"phase":"deliver"})"));
    EXPECT_EQ(run.phase, "deliver");
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.done + run.total + run.bytesDone + run.bytesTotal, 0);

    run.applyProgress(parse(R"({"phase":null,"done":3.9})"));
    EXPECT_EQ(run.phase, "deliver") << "kept when null";
    EXPECT_EQ(run.done, 3) << "truncated";
}

// --- Factories: values ---------------------------------------------------------------------------

TEST(ShootDaySpec, ExtraFoldersWithoutTheMainOneAndBack) {
    // The main folder and the repeat of it are removed from the extras, leaving /b. offloadPaths
    // and toJson put the main folder back in front, so the written list is complete and reading it
    // again drops the main folder once more.
    const auto spec = ShootDaySpec::fromJson(parse(R"({"day":"DAY03","offload":"/a","offloads":["/a","/b","/a"]})"));
    EXPECT_EQ(spec.day, "DAY03");
    EXPECT_THAT(spec.extraOffloads, ElementsAre("/b"));
    EXPECT_THAT(spec.offloadPaths(), ElementsAre("/a", "/b"));
    EXPECT_EQ(spec.toJson().dump(), R"({"day":"DAY03","offload":"/a","offloads":["/a","/b"]})");
    EXPECT_EQ(spec.label(), "DAY 03");

    // Without extras the offloads key is left out altogether, and the round trip below shows that
    // reading this shorter form gives the same JSON again.
    const auto single = ShootDaySpec::fromJson(parse(R"({"day":"DAY04-U2","offload":"/a"})"));
    EXPECT_EQ(single.toJson().dump(), R"({"day":"DAY04-U2","offload":"/a"})") << "no offloads key";
    EXPECT_EQ(single.unit(), "U2");
    EXPECT_EQ(ShootDaySpec::fromJson(single.toJson()).toJson(), single.toJson()) << "round trip";
}

TEST(ShootDay, LabelAndStatusDefaults) {
    // An absent label falls back to the day as it was sent, DAY03, not to the spaced form dayLabel
    // would make.
    const auto bare = ShootDay::fromJson(parse(R"({"day":"DAY03"})"));
    EXPECT_EQ(bare.label, "DAY03");
    EXPECT_EQ(bare.status, "open");
    EXPECT_FALSE(bare.closed());
    const auto queued = ShootDay::fromJson(parse(R"({"day":3,"label":"Day three","status":"queued","cards_ok":2.7})"));
    EXPECT_EQ(queued.day, "3") << "text form of a number";
    EXPECT_EQ(queued.label, "Day three");
    EXPECT_TRUE(queued.closed());
    EXPECT_EQ(queued.cardsOk, 2);
}

TEST(Project, NimbaraInAnyCaseFromModulesOrTheLicense) {
    struct Row {
        const char* name;
        const char* json;
        bool hasNimbara;
    };
    // The name is looked for in modules_enabled and in the license's addon_modules and
    // available_modules, as an object's key or a list's item. Case is ignored but blanks are not
    // trimmed. Containers of another kind, such as modules given as text or a license given as a
    // list, count as not having it and raise no error.
    const std::vector<Row> rows = {
        {"modules object, lower-case key", R"({"id":1,"modules_enabled":{"nimbara":true}})", true},
        {"modules list", R"({"id":1,"modules_enabled":["ingest","Nimbara"]})", true},
        {"modules list without it, null license", R"({"id":1,"modules_enabled":["ingest"],"license":null})", false},
        {"license addon list, mixed case", R"({"id":1,"license":{"addon_modules":["NiMbArA"]}})", true},
        {"license available modules object", R"({"id":1,"license":{"available_modules":{"NIMBARA":1}}})", true},
        {"license that is a list is not looked into", R"({"id":1,"license":[{"addon_modules":["nimbara"]}]})", false},
        {"key with a space", R"({"id":1,"modules_enabled":[" nimbara"]})", false},
        {"modules as text", R"({"id":1,"modules_enabled":"nimbara"})", false},
        {"nothing", R"({"id":1})", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto project = Project::fromJson(parse(row.json));
        EXPECT_EQ(project.hasNimbara, row.hasNimbara);
        EXPECT_EQ(project.id, "1");
        EXPECT_EQ(project.name, "");
    }
}

TEST(DayReview, OnlyFromAnObjectAndWrittenInOrder) {
    // Null and a list both mean no review; a list raises no type error at this level, though a
    // wrong findings member inside an object does.
    EXPECT_FALSE(DayReview::fromJson(Json()).has_value());
    EXPECT_FALSE(DayReview::fromJson(parse("[1]")).has_value());
    const auto review = DayReview::fromJson(parse(
        R"({"findings":[{"text":"no sound"},7,{"severity":"block","action":"fix","text":"t"}],"blocking":true})"));
    ASSERT_TRUE(review);
    ASSERT_EQ(review->findings.size(), 2u) << "items that are not objects are skipped";
    EXPECT_EQ(review->findings[0].severity, "warn");
    // Members are written in the model's own order with defaults filled in: the second finding
    // came with action before text and goes out the other way round.
    EXPECT_EQ(review->toJson().dump(),
              R"({"summary":"","blocking":true,"findings":[{"severity":"warn","text":"no sound","action":""},)"
              R"({"severity":"block","text":"t","action":"fix"}]})");
}

TEST(SlatePacket, DefaultsRawAndGetters) {
    // The keys are not in alphabetical order, so comparing raw below would fail if they were
    // sorted on the way.
    const Json raw = parse(R"({"zeta":1,"clip":"A001C003_230815_R1AB","frames":[10,20.9,30],"tiles":["t1"],"mos":true,
                              "candidates":[{"scene":"1"},"x"],"clap_t":1.5,"alpha":[2]})");
    const auto p = SlatePacket::fromJson(raw);
    EXPECT_EQ(p.raw.dump(), raw.dump()) << "every key travels back in its order";
    EXPECT_EQ(p.kind, "verify");
    EXPECT_TRUE(p.isVerify());
    EXPECT_EQ(p.step, 1);
    EXPECT_EQ(p.status, MeasureStatus::pending);
    EXPECT_TRUE(p.usable());
    EXPECT_THAT(p.frames, ElementsAre(10, 20, 30));
    EXPECT_FALSE(p.slateBox.has_value()) << "absent is none, not an empty list";
    EXPECT_EQ(p.candidates.size(), 1u);
    EXPECT_EQ(p.shortClip(), "A001C003");

    // The index is that of the nearest frame in 10, 20, 30. 15 is 5 away from the first two and
    // the earlier wins; 26 is 4 from 30 and 6 from 20. An empty list also answers 0, so callers
    // must check frames before using the index.
    EXPECT_EQ(p.indexOf(15), 0u) << "a tie: the earlier wins";
    EXPECT_EQ(p.indexOf(26), 2u);
    EXPECT_EQ(SlatePacket::fromJson(parse("{}")).indexOf(5), 0u);

    const auto boxed = SlatePacket::fromJson(parse(R"({"slate_box":[0.1,0.2,0.5,0.5],"status":"done","tiles":["a"]})"));
    ASSERT_TRUE(boxed.slateBox);
    EXPECT_THAT(*boxed.slateBox, ElementsAre(0.1, 0.2, 0.5, 0.5));
    EXPECT_FALSE(boxed.usable());
}

TEST(SlatePacket, ShortClipNames) {
    struct Row {
        const char* name;
        const char* clip;
        const char* shortName;
    };
    // The short name is what the camera pattern matches at the start of the clip, in capitals
    // only, and the rest is cut off. Without a match the whole name stays, extension included, as
    // with T001_S12.wav.
    const std::vector<Row> rows = {
        {"letter, underscore, four digits", "B_0012C004_XYZ", "B_0012C004"},
        {"letter, three digits", "A001C003_230815_R1AB.mov", "A001C003"},
        {"letter, three digits, underscore", "A001_C003_0815.mxf", "A001_C003"},
        {"sound file", "T001_S12.wav", "T001_S12.wav"},
        {"lower case", "a001c003", "a001c003"},
        {"not at the start", "xA001C003", "xA001C003"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SlatePacket p;
        p.clip = row.clip;
        EXPECT_EQ(p.shortClip(), row.shortName);
    }
}

TEST(SlateResult, MeasuresThatAreObjectsAndTheRulesCount) {
    // Rules are kept only as a count, while the measures become records: the text and the number
    // at the end of the list are dropped, leaving three. Of these, only the one with status
    // measured enters measuredCount.
    const auto r = SlateResult::fromJson(parse(R"({"rules":[{"clip":"A1"},{"clip":"A2"}],"measures":[
        {"clip":"A1","wav":"a.wav","status":"measured","offset_frames":-2.7,"note":"double sticks"},
        {"clip":"A2","status":"no_clap","offset_frames":"3","note":null},
        {"clip":7,"status":"who knows"}, "not a map", 3]})"));
    EXPECT_EQ(r.rules, 2u);
    ASSERT_EQ(r.measures.size(), 3u);
    EXPECT_EQ(r.measures[0].wav, "a.wav");
    EXPECT_TRUE(r.measures[0].measured());
    // Truncation goes towards zero, so -2.7 gives -2 where rounding down would give -3.
    EXPECT_EQ(r.measures[0].offsetFrames, -2) << "a fraction truncated";
    EXPECT_EQ(r.measures[0].note, "double sticks");
    EXPECT_EQ(r.measures[1].status, MeasureStatus::no_clap);
    EXPECT_EQ(r.measures[1].statusText, "no_clap");
    EXPECT_EQ(r.measures[1].offsetFrames, 0) << "an offset that is no number";
    EXPECT_EQ(r.measures[1].note, std::nullopt) << "a null note is none";
    EXPECT_EQ(r.measures[2].clip, "7");
    EXPECT_EQ(r.measures[2].status, MeasureStatus::error);
    EXPECT_EQ(r.measuredCount(), 1);

    // Objects where lists are expected count as empty here, unlike a day scan's cards, where the
    // same mix-up is a type error.
    const auto none = SlateResult::fromJson(parse(R"({"rules":{},"measures":{}})"));
    EXPECT_EQ(none.rules, 0u);
    EXPECT_TRUE(none.measures.empty());
}

TEST(DayScan, GroupsCardsAndTotals) {
    const auto scan = DayScan::fromJson(parse(R"({"root":"/d","cards":[
        {"name":"A001","bytes":100,"sound":false,"path":"A001","files":3},
        {"name":"SOUND1","bytes":10,"sound":true}, 5],
        "groups":{"lut":{"files":["a.cube"],"bytes":4},"ignored":{"files":["x"],"bytes":1000},"odd":3,
                  "sound":{"files":["b.wav","c.wav"],"bytes":20}},
        "has_sound":true,"materials":["a.cube"],"materials_bytes":4,"summary":["x"]})"));
    EXPECT_EQ(scan.cards.size(), 2u);
    EXPECT_EQ(scan.cameraCards().size(), 1u);
    EXPECT_EQ(scan.soundRolls()[0].name, "SOUND1");
    EXPECT_EQ(scan.cardsBytes(), 100);
    EXPECT_EQ(scan.totalBytes(), 100 + 10 + 4 + 20) << "ignored adds nothing; sound rolls count";
    // The group odd is a number and is dropped; ignored stays in the list although the total
    // passes it over.
    ASSERT_EQ(scan.groups.size(), 3u);
    EXPECT_EQ(scan.groups[0].first, "lut") << "the reply's order";
    EXPECT_EQ(scan.groups[2].first, "sound");
    EXPECT_EQ(scan.group("sound").count(), 2u);
    EXPECT_EQ(scan.ignored().bytes, 1000);
    EXPECT_TRUE(scan.hasSound);

    // Missing groups and groups sent as a list both read as no groups. Asking for one that is not
    // there then gives an empty group, so callers need no check of their own.
    for (const char* text :
         {R"({"cards":[{"name":"A","bytes":7}]})", R"({"cards":[{"name":"A","bytes":7}],"groups":[1]})"}) {
        SCOPED_TRACE(text);
        const auto bare = DayScan::fromJson(parse(text));
        EXPECT_TRUE(bare.groups.empty());
        EXPECT_EQ(bare.group("sound").bytes, 0);
        EXPECT_EQ(bare.totalBytes(), 7);
        EXPECT_FALSE(bare.hasSound);
    }
}

TEST(DayPrecheck, FromTheReplysPrecheckMember) {
    const auto empty = DayPrecheck::fromJson(parse(R"({"summary":[]})"));
    EXPECT_EQ(empty.clips, 0);
    EXPECT_EQ(empty.full, 0u);
    EXPECT_THAT(empty.uncovered, IsEmpty());
    EXPECT_FALSE(empty.ok);
    // Three states: unset when the reply did not say, otherwise true or false. Unset must not be
    // read as false, which is a statement of its own.
    EXPECT_EQ(empty.cameraTcIsClock, std::nullopt);
    EXPECT_EQ(DayPrecheck::fromJson(parse(R"({"precheck":null})")).clips, 0);

    const auto full = DayPrecheck::fromJson(parse(R"({"precheck":{"clips":3,"wavs":2,"full":[{},{}],"partial":[1],
        "uncovered":["A002"],"pairs":[{"clip":"A001","wav":"T1","how":"tc"},"x"],"camera_tc_is_clock":false,
        "ok":true,"needs_slate_measure":true,"warnings":["w"]}})"));
    // full and partial keep only the length of their lists, so the bare 1 in partial still counts,
    // whereas pairs are read as records and the text among them is skipped.
    EXPECT_EQ(full.full, 2u);
    EXPECT_EQ(full.partial, 1u);
    ASSERT_EQ(full.pairs.size(), 1u);
    EXPECT_EQ(full.pairs[0].how, "tc");
    EXPECT_EQ(full.cameraTcIsClock, false);
    EXPECT_TRUE(full.ok);
    EXPECT_TRUE(full.needsSlateMeasure);
}

TEST(LocalRunInfo, FlagsAndCounts) {
    const auto info = LocalRunInfo::fromJson(
        parse(R"({"key":"p/DAY03","day":"DAY03","unfinished":true,"renders":4,"registered":"yes","delivered":true,
                  "offloads":["/a"],"started_at":"2026-01-01T00:00:00Z"})"));
    EXPECT_EQ(info.day, "DAY03");
    EXPECT_TRUE(info.unfinished);
    EXPECT_EQ(info.renders, 4);
    // The text yes reads as false without a type error, in contrast to camera_tc_is_clock, where
    // text is refused.
    EXPECT_FALSE(info.registered) << "only the literal true";
    EXPECT_TRUE(info.delivered);
}

TEST(LocalRunSummary, EveryPhaseByNameWithWhatItReportedAndNeverAFailure) {
    struct Row {
        const char* name;
        const char* summary;
        std::vector<std::string> phases;
        std::optional<std::int64_t> driveFiles;
        std::optional<std::string> driveFolder;
        std::optional<std::int64_t> driveFailed;
    };
    // Wrong kinds raise nothing here, unlike in DayScan or LocalRunInfo: a member of another kind
    // reads as none. failed may be a list or a number; a list is counted, so two names give 2, and
    // a number is taken as it is. An entry that is null or a number still makes a phase, only an
    // empty one.
    const std::vector<Row> rows = {
        {"two phases in their order",
         R"({"vistello":{"assets":12,"folder_path":"Dailies / DAY03"},"drive":{"files":3,"bytes":900,"failed":["a","b"],"seconds":1.5,"jobs":2,"mode":"update"}})",
         {"vistello", "drive"},
         3,
         std::nullopt,
         2},
        {"a count of failures as given",
         R"({"drive":{"failed":4,"folder_path":"Dailies"}})",
         {"drive"},
         std::nullopt,
         "Dailies",
         4},
        {"members of another kind read as none",
         R"({"drive":{"files":"3","folder_path":7,"failed":"x"}})",
         {"drive"},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"a fraction is truncated", R"({"drive":{"files":2.9}})", {"drive"}, 2, std::nullopt, std::nullopt},
        {"an entry that is no object is there, empty",
         R"({"drive":null,"renders":4})",
         {"drive", "renders"},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"no object, no phases", R"([1,2])", {}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const LocalRunSummary summary = LocalRunSummary::fromJson(parse(row.summary));
        std::vector<std::string> names;
        for (const auto& [name, phase] : summary.phases) names.push_back(name);
        EXPECT_EQ(names, row.phases);
        const LocalPhaseSummary* drive = summary.phase("drive");
        // phase answers null for a name that did not report. Comparing this with the collected
        // names covers both directions, and the rows without a drive phase end before the pointer
        // is used.
        ASSERT_EQ(drive != nullptr, std::find(names.begin(), names.end(), "drive") != names.end());
        if (!drive) continue;
        EXPECT_EQ(drive->files, row.driveFiles);
        EXPECT_EQ(drive->folderPath, row.driveFolder);
        EXPECT_EQ(drive->failed, row.driveFailed);
    }
    const auto full = LocalRunSummary::fromJson(parse(rows[0].summary));
    EXPECT_EQ(full.raw.dump(), parse(rows[0].summary).dump()) << "kept as received, in its order";
    // The reference points into full, which has to outlive it; calling phase on a temporary would
    // leave it dangling.
    const LocalPhaseSummary& drive = *full.phase("drive");
    EXPECT_EQ(drive.bytes, 900);
    EXPECT_EQ(drive.seconds, 1.5);
    EXPECT_EQ(drive.jobs, 2);
    EXPECT_EQ(drive.mode, "update");
    EXPECT_EQ(full.phase("vistello")->assets, 12);
    EXPECT_EQ(full.phase("vistello")->folderPath, "Dailies / DAY03");
    EXPECT_EQ(full.phase("sound"), nullptr);
    EXPECT_EQ(LocalRunSummary::fromJson(parse("[1]")).raw, Json::object());
}

TEST(UndecidedClip, CandidatesTheirLabelsAndThePickTheyMake) {
    const UndecidedClip clip = UndecidedClip::fromJson(parse(
        R"({"clip":"A001C003_230815","candidates":[{"scene":"4","take":"02","source":"sound"},7,
            {"scene":12,"take":null,"mos":true},{"take":"3","source":null}]})"));
    EXPECT_EQ(clip.clip, "A001C003_230815");
    ASSERT_EQ(clip.candidates.size(), 3u) << "only the objects";
    struct Row {
        const char* name;
        std::string label, source, pick;
    };
    // label joins scene, T and take, and MOS, so a missing scene leaves a leading blank. pick
    // keeps the JSON kinds as received, 12 as a number and "02" as text, and writes null for what
    // is missing, except mos, which becomes false. sourceName, in contrast, turns null into an
    // empty text.
    const std::vector<Row> rows = {
        {"scene and take", "4 T02", "sound", R"({"scene":"4","take":"02","mos":false,"source":"sound"})"},
        {"a number, a null take, MOS", "12 MOS", "", R"({"scene":12,"take":null,"mos":true,"source":null})"},
        {"no scene", " T3", "", R"({"scene":null,"take":"3","mos":false,"source":null})"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(clip.candidates[i].label(), rows[i].label);
        EXPECT_EQ(clip.candidates[i].sourceName(), rows[i].source);
        EXPECT_EQ(clip.candidates[i].pick().dump(), rows[i].pick);
        // The last candidate has no scene and is exempt here; the line after the loop states that
        // even its own pick does not mark it chosen.
        EXPECT_TRUE(clip.candidates[i].chosenBy(clip.candidates[i].pick()) || i == 2)
            << "a candidate without a scene is never shown chosen";
    }
    EXPECT_FALSE(clip.candidates[2].chosenBy(clip.candidates[2].pick()));
    EXPECT_TRUE(clip.candidates[0].chosenBy(parse(R"({"scene":"4","take":"02","mos":true})"))) << "MOS not compared";
    EXPECT_FALSE(clip.candidates[0].chosenBy(parse(R"({"scene":"4","take":2})"))) << "values compared as sent";
    // Candidates of the wrong kind read as an empty list, and a numeric clip as its text.
    EXPECT_TRUE(UndecidedClip::fromJson(parse(R"({"candidates":"none"})")).candidates.empty());
    EXPECT_EQ(UndecidedClip::fromJson(parse(R"({"clip":5})")).clip, "5");
}

TEST(MaterialsStatus, FromTheCoresTextsAndBack) {
    struct Row {
        const char* text;
        MaterialsStatus status;
        const char* name;
    };
    // Words without a status of their own, such as verifying or the empty text, read as pending.
    // The way back then gives pending too, so the original word is lost.
    const std::vector<Row> rows = {
        {"uploading", MaterialsStatus::uploading, "uploading"},    {"done", MaterialsStatus::done, "done"},
        {"incomplete", MaterialsStatus::incomplete, "incomplete"}, {"pending", MaterialsStatus::pending, "pending"},
        {"verifying", MaterialsStatus::pending, "pending"},        {"", MaterialsStatus::pending, "pending"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(materialsStatusFrom(row.text), row.status);
        EXPECT_STREQ(materialsStatusName(materialsStatusFrom(row.text)), row.name);
    }
    EXPECT_EQ(MaterialsState{}.status, MaterialsStatus::pending);
}

TEST(FolderKey, PathsJoinedByABar) {
    EXPECT_EQ(folderKey({"/A", "/B"}), "/A|/B");
    EXPECT_EQ(folderKey({"/A"}), "/A");
    EXPECT_EQ(folderKey({}), "");
}

TEST(DayCloseResult, FromTheReply) {
    // The second argument is the day that was asked for and fills in when the reply names none.
    // The second reply names DAY04, which wins over it.
    const auto asked = DayCloseResult::fromJson(parse(R"({"status":"queued","cards_ok":3,"cards_total":3})"), "DAY03");
    EXPECT_EQ(asked.day, "DAY03");
    EXPECT_TRUE(asked.queued());
    EXPECT_EQ(asked.error, std::nullopt);
    const auto blocked =
        DayCloseResult::fromJson(parse(R"({"day":"DAY04","status":"blocked","error":"2 cards missing"})"), "DAY03");
    EXPECT_EQ(blocked.day, "DAY04");
    EXPECT_FALSE(blocked.queued());
    EXPECT_EQ(blocked.error, "2 cards missing");
}

// --- Factories: the wrong kind ------------------------------------------------------------------------

TEST(ModelFactories, AMemberOfTheWrongKindIsATypeErrorNamingIt) {
    struct Row {
        const char* name;
        std::function<void()> parse;
        std::string message;
    };
    const auto p = [](const char* text) { return Json::parse(text); };
    // The message names the member where the mismatch sits, with [] for an item inside a list, and
    // not the path to it: a group's bytes appear only as "bytes". Number, list and object errors
    // also tell what was found; those for text and booleans do not.
    const std::vector<Row> rows = {
        {"scan card bytes as text", [&] { DayScan::fromJson(p(R"({"cards":[{"name":"A","bytes":"7"}]})")); },
         R"(type error: "bytes" must be a number, not text)"},
        {"scan cards as an object", [&] { DayScan::fromJson(p(R"({"cards":{}})")); },
         R"(type error: "cards" must be a list, not an object)"},
        {"dropped card files still checked", [&] { DayScan::fromJson(p(R"({"cards":[{"name":"A","files":[]}]})")); },
         R"(type error: "files" must be a number, not a list)"},
        {"dropped materials bytes", [&] { DayScan::fromJson(p(R"({"materials_bytes":true})")); },
         R"(type error: "materials_bytes" must be a number, not a boolean)"},
        {"group bytes", [&] { DayScan::fromJson(p(R"({"groups":{"lut":{"bytes":"4"}}})")); },
         R"(type error: "bytes" must be a number, not text)"},
        {"precheck as a list", [&] { DayPrecheck::fromJson(p(R"({"precheck":[]})")); },
         R"(type error: "precheck" must be an object, not a list)"},
        {"precheck full as a number", [&] { DayPrecheck::fromJson(p(R"({"precheck":{"full":2}})")); },
         R"(type error: "full" must be a list, not a number)"},
        {"camera clock as text", [&] { DayPrecheck::fromJson(p(R"({"precheck":{"camera_tc_is_clock":"no"}})")); },
         R"(type error: "camera_tc_is_clock" must be a boolean)"},
        {"packet frame as text", [&] { SlatePacket::fromJson(p(R"({"frames":[1,"2"]})")); },
         R"(type error: "frames[]" must be a number, not text)"},
        {"packet box item", [&] { SlatePacket::fromJson(p(R"({"slate_box":[0.1,null]})")); },
         R"(type error: "slate_box[]" must be a number, not null)"},
        {"packet dropped clap time", [&] { SlatePacket::fromJson(p(R"({"clap_t":"1.5"})")); },
         R"(type error: "clap_t" must be a number, not text)"},
        {"local run renders", [&] { LocalRunInfo::fromJson(p(R"({"renders":"4"})")); },
         R"(type error: "renders" must be a number, not text)"},
        {"local run started_at", [&] { LocalRunInfo::fromJson(p(R"({"started_at":5})")); },
         R"(type error: "started_at" must be text)"},
        {"server day counts", [&] { ShootDay::fromJson(p(R"({"day":"DAY01","cards_total":[]})")); },
         R"(type error: "cards_total" must be a number, not a list)"},
        {"stored day offloads", [&] { ShootDaySpec::fromJson(p(R"({"day":"DAY01","offload":"/a","offloads":"/b"})")); },
         R"(type error: "offloads" must be a list, not text)"},
        {"review findings", [&] { DayReview::fromJson(p(R"({"findings":{}})")); },
         R"(type error: "findings" must be a list, not an object)"},
        {"close error as a number", [&] { DayCloseResult::fromJson(p(R"({"error":3})"), "DAY01"); },
         R"(type error: "error" must be text)"},
        {"progress output as a number", [&] { LocalRunState({}).applyProgress(p(R"({"output":1})")); },
         R"(type error: "output" must be text)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            row.parse();
            // Reached only if the factory accepted the value; without this line a row that raises
            // nothing would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const TypeError& e) {
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
}

}  // namespace
}  // namespace qz::app
