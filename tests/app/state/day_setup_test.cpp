// The day setup's pure rules: the day text suggested after the server's days, how the
// multi-disk hint names a folder, and the values a local start sends over an earlier run; and
// the state object without a display or a server: what it takes from the settings and how a
// listing without a server ends. Its road through the server and the core is driven by the
// setup page's tests.

#include "qz_uploader_app/state/day_setup.hpp"
#include "qz_uploader_app/core/memory_platform.hpp"
#include "tests/app/app_test.hpp"

#include <gtest/gtest.h>
#include <QSignalSpy>

#include <optional>
#include <string>
#include <vector>

namespace qz::app {
namespace {

// --- Rules ---------------------------------------------------------------------------------------

ShootDay day(const std::string& id) {
    ShootDay d;
    d.day = id;
    return d;
}

TEST(SetupRules, NextDaySuggestion) {
    struct Row {
        const char* name;
        std::vector<ShootDay> days;
        const char* text;
    };
    const Row rows[] = {
        {"units are not day numbers", {day("DAY01"), day("DAY02-U2"), day("DAY02-U1")}, "DAY 03"},
        {"no days", {}, "DAY 01"},
        {"past 99", {day("DAY99")}, "DAY 100"},
        {"other names by their digits", {day("shoot 7"), day("X")}, "DAY 08"},
        {"day form with a digit unit", {day("DAY04-U9")}, "DAY 05"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(setup_rules::nextDay(row.days), row.text);
    }
}

TEST(SetupRules, VolumeNamesAndLocalStartValues) {
    const std::vector<std::string> roots = {"/media/dit", "/run/media/dit/"};
    EXPECT_EQ(setup_rules::volumeName("/media/dit/TAXI_A/20240105_DAY03", roots), "TAXI_A");
    EXPECT_EQ(setup_rules::volumeName("/run/media/dit/TAXI_B/x", roots), "TAXI_B");
    EXPECT_EQ(setup_rules::volumeName("/srv/offload/DAY03", roots), "/srv/offload/DAY03");
    EXPECT_EQ(setup_rules::volumeName("/media/dit", roots), "/media/dit");

    LocalRunInfo unfinished{"DAY03", true, 2, true, false};
    LocalRunInfo unfinishedDelivered{"DAY03", true, 2, true, true};
    LocalRunInfo finished{"DAY03", false, 10, true, true};
    struct Row {
        const char* name;
        std::optional<LocalRunInfo> previous;
        bool startOver, notifySwitch;
        const char* mode;
        bool resume, notify;
    };
    const Row rows[] = {
        {"no previous run", std::nullopt, false, false, "process", false, true},
        {"unfinished, not delivered: notify whatever the switch", unfinished, false, false, "resume", true, true},
        {"unfinished, delivered: the switch", unfinishedDelivered, false, false, "resume", true, false},
        {"finished: the switch", finished, false, false, "update", true, false},
        {"finished, switch on", finished, false, true, "update", true, true},
        {"start over", finished, true, false, "process", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto v = setup_rules::localStart(row.previous, row.startOver, row.notifySwitch);
        EXPECT_EQ(v.mode, row.mode);
        EXPECT_EQ(v.resume, row.resume);
        EXPECT_EQ(v.notify, row.notify);
    }
}

// --- The state object ----------------------------------------------------------------------------

TEST(DaySetup, TakesTheSettingsAndKeepsAFailedListingAsItsText) {
    test::app();
    MemoryPreferences prefs;
    MemoryKeychain keychain;
    prefs.setString("qz_project_id", "p1");
    Settings settings(prefs);
    settings.load();
    settings.saveDiskPrefix(" MY_TAXI ");
    Session session(prefs, keychain);  // never started: no server to ask
    UploadController controller;
    DaySetup setup(session, settings, controller);
    EXPECT_EQ(setup.state().projectId, "p1");
    EXPECT_EQ(setup.state().diskPrefix, "MY_TAXI");
    EXPECT_FALSE(setup.state().localMode);

    QSignalSpy changed(&setup, &Observable::changed);
    test::await(setup.loadProjects());
    ASSERT_TRUE(setup.state().projectList);
    EXPECT_TRUE(setup.state().projectList->empty());
    EXPECT_EQ(setup.state().projectsError, "no server") << "the failure's own text: the page says the sentence";
    EXPECT_GE(changed.count(), 1);

    setup.setDayText("day 3");
    EXPECT_EQ(setup.dayId(), "DAY03");
    EXPECT_FALSE(setup.canStart()) << "no listed project, no folder";
}

}  // namespace
}  // namespace qz::app
