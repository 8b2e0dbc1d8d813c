// The operator's lasting choices on a real INI file: defaults, the older verification key,
// values of the wrong kind, the day list and its damage, the limit for the core, and a store
// that cannot be written.

#include "qz_uploader_app/state/settings.hpp"
#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/plugins/ini_preferences.hpp"
#include "tests/app/app_test.hpp"

#include <gtest/gtest.h>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

namespace qz::app {
namespace {

// Gives each test a folder of its own, removed with the fixture. The file in it does not exist
// until a test writes it, so an untouched path() stands for a fresh installation.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::app();
        ASSERT_TRUE(dir_.isValid());
    }
    std::string path() const { return dir_.filePath("preferences.ini").toStdString(); }
    // The stream is a temporary, closed at the end of the statement, so the text is written out
    // before anything reads it. Opening also empties the file, so one row's keys do not reach the
    // next.
    void writeIni(const std::string& text) const { std::ofstream(path()) << text; }

    QTemporaryDir dir_;
};

TEST_F(SettingsTest, AFreshInstallationHasTheDefaults) {
    IniPreferences prefs(path());
    Settings settings(prefs);
    QSignalSpy spy(&settings, &Observable::changed);
    settings.load();
    EXPECT_EQ(spy.count(), 1);
    EXPECT_FALSE(settings.projectId);
    EXPECT_FALSE(settings.projectName);
    EXPECT_TRUE(settings.days.empty());
    EXPECT_EQ(settings.limitMbps, 0);
    EXPECT_EQ(settings.schedule, "");
    EXPECT_EQ(settings.concurrency, 8);
    EXPECT_FALSE(settings.localMode);
    EXPECT_EQ(settings.diskPrefix, "YTF_TAXI");
    EXPECT_EQ(settings.localVerifyMode, "trust");
    EXPECT_FALSE(settings.limitForCore());
}

TEST_F(SettingsTest, StoredValuesByKind) {
    struct Row {
        const char* name;
        const char* ini;
        int limit;
        int concurrency;
        bool localMode;
        const char* verify;
    };
    // A value of the wrong kind gives the default, not a part of itself: a concurrency of 3.5
    // becomes 8, not 3. The older key counts only when it is the flag false, which means full;
    // true or 0 leaves trust, and the newer key overrides it.
    const std::vector<Row> rows = {
        {"numbers and flags as text", "qz_limit_mbps=40\nqz_concurrency=3\nqz_local_mode=true\n", 40, 3, true, "trust"},
        {"a number that is no number", "qz_limit_mbps=fast\nqz_concurrency=3.5\n", 0, 8, false, "trust"},
        {"a flag that is no flag", "qz_local_mode=yes\n", 0, 8, false, "trust"},
        {"the older key false", "qz_local_size_only=false\n", 0, 8, false, "full"},
        {"the older key true", "qz_local_size_only=true\n", 0, 8, false, "trust"},
        {"the older key of the wrong kind", "qz_local_size_only=0\n", 0, 8, false, "trust"},
        {"the newer key wins", "qz_local_size_only=false\nqz_local_verify_mode=deferred\n", 0, 8, false, "deferred"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeIni(std::string("[General]\n") + row.ini);
        IniPreferences prefs(path());
        Settings settings(prefs);
        settings.load();
        EXPECT_EQ(settings.limitMbps, row.limit);
        EXPECT_EQ(settings.concurrency, row.concurrency);
        EXPECT_EQ(settings.localMode, row.localMode);
        EXPECT_EQ(settings.localVerifyMode, row.verify);
    }
}

TEST_F(SettingsTest, SavesReachTheFileAndLoadBack) {
    {
        IniPreferences prefs(path());
        Settings settings(prefs);
        settings.load();
        QSignalSpy spy(&settings, &Observable::changed);
        settings.saveProject("p1", "Ría, Noche");
        // Concurrency comes first, then the limit; both are plain numbers, so swapping them shows
        // only in the checks after loading.
        settings.saveBandwidth(4, 100, "22:00-06:00");
        settings.saveDiskPrefix("  MY TAXI \t");
        settings.saveLocalVerifyMode("full");
        settings.saveLocalMode(true);
        settings.addDay(ShootDaySpec{"DAY01", "/o/1", {}});
        settings.addDay(ShootDaySpec{"DAY02", "/o/2", {"/o/2b"}});
        // One notification for each of the seven saves, the two added days included. The spy was
        // made after load(), which notifies once itself.
        EXPECT_EQ(spy.count(), 7);
        EXPECT_EQ(settings.diskPrefix, "MY TAXI");
    }
    // The first store and settings are gone with the block above, so what loads here comes from
    // the file.
    IniPreferences prefs(path());
    Settings settings(prefs);
    settings.load();
    EXPECT_EQ(settings.projectId, "p1");
    EXPECT_EQ(settings.projectName, "Ría, Noche");
    EXPECT_EQ(settings.concurrency, 4);
    EXPECT_EQ(settings.limitMbps, 100);
    EXPECT_EQ(settings.schedule, "22:00-06:00");
    EXPECT_EQ(settings.diskPrefix, "MY TAXI");
    EXPECT_EQ(settings.localVerifyMode, "full");
    EXPECT_TRUE(settings.localMode);
    ASSERT_EQ(settings.days.size(), 2u);
    EXPECT_EQ(settings.days[1].day, "DAY02");
    EXPECT_EQ(settings.days[1].extraOffloads, std::vector<std::string>{"/o/2b"});
    // A day with one offload is written without the offloads list. With extras the list repeats
    // the main offload first, so loading has to take /o/2 out again to leave only /o/2b as an
    // extra.
    EXPECT_EQ(prefs.getString("qz_days"),
              R"([{"day":"DAY01","offload":"/o/1"},{"day":"DAY02","offload":"/o/2","offloads":["/o/2","/o/2b"]}])");
}

TEST_F(SettingsTest, AddingAStoredDayMovesItToTheEnd) {
    IniPreferences prefs(path());
    Settings settings(prefs);
    settings.load();
    settings.addDay(ShootDaySpec{"DAY01", "/o/1", {}});
    settings.addDay(ShootDaySpec{"DAY02", "/o/2", {}});
    settings.addDay(ShootDaySpec{"DAY03", "/o/3", {}});
    // The day's name is the key: the old DAY01 entry is taken out and the new one goes to the
    // back, so 01, 02, 03 becomes 02, 03, 01, with the new path.
    settings.addDay(ShootDaySpec{"DAY01", "/o/1-new", {}});
    std::vector<std::string> order;
    for (const auto& d : settings.days) order.push_back(d.day);
    EXPECT_EQ(order, (std::vector<std::string>{"DAY02", "DAY03", "DAY01"}));
    EXPECT_EQ(settings.days.back().offload, "/o/1-new");
    QSignalSpy spy(&settings, &Observable::changed);
    settings.removeDay("DAY03");
    EXPECT_EQ(spy.count(), 1);
    ASSERT_EQ(settings.days.size(), 2u);
    Settings again(prefs);
    again.load();
    ASSERT_EQ(again.days.size(), 2u);
    EXPECT_EQ(again.days[0].day, "DAY02");
    EXPECT_EQ(again.days[1].day, "DAY01");
}

TEST_F(SettingsTest, ADamagedDayListLoadsAsNoDays) {
    struct Row {
        const char* name;
        std::string stored;
    };
    // One bad item discards the whole list: in the third row a valid DAY01 stands before the 3 and
    // is not loaded either.
    const std::vector<Row> rows = {
        {"an object", R"({"day":"DAY01","offload":"/o/1"})"},
        {"not JSON", "[{"},
        {"an item that is no object", R"([{"day":"DAY01","offload":"/o"},3])"},
        {"a wrong kind inside an item", R"([{"day":"DAY01","offload":"/o","offloads":7}])"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(path());
        IniPreferences prefs(path());
        prefs.setString("qz_days", row.stored);
        Settings settings(prefs);
        // Filled beforehand so that the empty result shows load() clearing the list, not just
        // adding nothing to it.
        settings.days = {ShootDaySpec{"DAY09", "/o/9", {}}};
        settings.load();
        EXPECT_TRUE(settings.days.empty());
    }
}

TEST_F(SettingsTest, LimitForTheCore) {
    struct Row {
        const char* name;
        int mbps;
        std::optional<std::string> text;
    };
    // Megabits are divided by 8 and written with two decimals, halves rounded up: 1 / 8 = 0.125
    // gives 0.13 and 3 / 8 = 0.375 gives 0.38. Rounding ties to the even digit, as printf commonly
    // does, would turn 0.125 into 0.12.
    const std::vector<Row> rows = {
        {"none", 0, std::nullopt}, {"negative", -5, std::nullopt},  {"one rounds up", 1, "0.13MB/s"},
        {"eight", 8, "1.00MB/s"},  {"a hundred", 100, "12.50MB/s"}, {"odd", 3, "0.38MB/s"},
    };
    MemoryPreferences prefs;
    Settings settings(prefs);
    // The core reads the point whatever the operator's locale writes.
    for (const char* locale : test::numberLocales()) {
        SCOPED_TRACE(locale);
        test::ProcessLocale in(locale);
        ASSERT_TRUE(in.ok()) << locale << " is not installed (scripts/setup generates it)";
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            settings.limitMbps = row.mbps;
            EXPECT_EQ(settings.limitForCore(), row.text);
        }
    }
}

TEST_F(SettingsTest, AStoreThatCannotBeWrittenReachesTheCaller) {
    // A folder where the file should be: refused whatever the process's rights.
    std::filesystem::create_directories(path());
    IniPreferences prefs(path());
    Settings settings(prefs);
    settings.load();
    QSignalSpy spy(&settings, &Observable::changed);
    try {
        settings.saveDiskPrefix("OTHER");
        FAIL() << "no error";
    } catch (const PreferencesError& e) {
        EXPECT_EQ(std::string(e.what()), "the preferences file cannot be written: " + path());
    }
    // The value in memory is set although the write failed, and it stays after the error, but no
    // notification is made. The caller learns of the failure from the exception alone.
    EXPECT_EQ(settings.diskPrefix, "OTHER");
    EXPECT_EQ(spy.count(), 0);
}

}  // namespace
}  // namespace qz::app
