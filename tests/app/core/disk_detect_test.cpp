// Shuttle-disk detection: the day-folder pattern, loose volume names, the order, the same day
// on other disks and the suggestion, and scans of a temporary volumes root with folders, links
// to folders, files named like day folders and a volume that cannot be listed.

#include "qz_uploader_app/core/disk_detect.hpp"
#include "tests/app/app_test.hpp"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qz::app {
namespace {

namespace fs = std::filesystem;

// Checks the day-folder code in two ways: on plain lists of names, with no disk involved, and on
// real folders, links and files under a temporary root. In the first way dayFolders turns a volume
// name, folder names and a root into DayFolder records, which then go into sameDayOnOtherDisks and
// suggestDay. In the second a fixture builds the tree before a scan reads it. This helper writes
// folders as volume:name, so one comparison covers both which folders came back and in what order.
std::vector<std::string> ids(const std::vector<DayFolder>& folders) {
    std::vector<std::string> out;
    for (const auto& f : folders) out.push_back(f.volume + ":" + f.name);
    return out;
}

TEST(DayFolderPattern, NamesThatAreAndAreNotDayFolders) {
    struct Row {
        const char* name;
        bool matches;
        const char* dayId;
        const char* dayText;
        std::optional<std::string> unit;
    };
    // The day takes one to three ASCII digits and the unit one, so DAY1234, U12 and the full-width
    // and Arabic-Indic digits are refused. dayId pads the day to two digits and puts the unit in
    // capitals, while unit keeps what was written: day03-u2 gives DAY03-U2 and u2.
    const std::vector<Row> rows = {
        {"20240105_DAY3", true, "DAY03", "DAY 03", std::nullopt},
        {"20240105_day03-u2", true, "DAY03-U2", "DAY 03", "u2"},
        {"20240105_DAY120-U1", true, "DAY120-U1", "DAY 120", "U1"},
        {"20240105_DAY0", true, "DAY00", "DAY 00", std::nullopt},
        {"20240105_DAY3-U12", false, "", "", std::nullopt},
        {"20240105_DAY1234", false, "", "", std::nullopt},
        {"2024015_DAY3", false, "", "", std::nullopt},
        {"20240105-DAY3", false, "", "", std::nullopt},
        {"20240105_DAY3_B", false, "", "", std::nullopt},
        {"２０２４０１０５_DAY3", false, "", "", std::nullopt},
        {"20240105_DAY٣", false, "", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto found = dayFolders("V", {row.name}, "/r");
        ASSERT_EQ(found.size(), row.matches ? 1u : 0u);
        if (!row.matches) continue;
        EXPECT_EQ(found[0].dayId(), row.dayId);
        EXPECT_EQ(found[0].dayText(), row.dayText);
        EXPECT_EQ(found[0].unit, row.unit);
        EXPECT_EQ(found[0].date, "20240105");
        EXPECT_EQ(found[0].path, std::string("/r/V/") + row.name);
    }
}

TEST(TaxiVolumes, LooseNames) {
    const std::vector<std::string> names = {"YTF_TAXI_01", "ytf taxi 2", "YTFTAXI-B",
                                            "YTF-TAXI",    "TAXI_YTF",   "MY_YTF_TAXI"};
    // The expected order is plain byte order, not the input's: at the fourth character '-' < 'T' <
    // '_', and the lower-case name comes last. TAXI_YTF and MY_YTF_TAXI hold the words but do not
    // begin with the folded prefix.
    EXPECT_EQ(taxiVolumes(names, "YTF_TAXI"),
              (std::vector<std::string>{"YTF-TAXI", "YTFTAXI-B", "YTF_TAXI_01", "ytf taxi 2"}));
    EXPECT_EQ(taxiVolumes(names, " ytf-Taxi "), taxiVolumes(names, "YTF_TAXI"));
    // These prefixes fold to nothing. An empty text begins any name, so without a special case
    // they would match every volume instead of none.
    for (const char* prefix : {"", "  ", "_-_", " \t"}) {
        SCOPED_TRACE(prefix);
        EXPECT_TRUE(taxiVolumes(names, prefix).empty());
    }
    EXPECT_EQ(foldName("YTF_TAXI"), "ytftaxi");
    EXPECT_EQ(foldName("ytf taxi"), "ytftaxi");
    EXPECT_EQ(foldName("YTF-Taxi"), "ytftaxi");
}

TEST(SameDayOnOtherDisks, Twins) {
    auto b = dayFolders("YTF_TAXI_B", {"20240105_DAY3", "20240106_DAY4-U2"}, "/v");
    auto a = dayFolders("ytf taxi a", {"20240106_day4-u2", "20240106_DAY04"}, "/v");
    std::vector<DayFolder> all = b;
    all.insert(all.end(), a.begin(), a.end());
    struct Row {
        const char* name;
        std::string path;
        std::vector<std::string> twins;
    };
    // Names are compared without regard to case, and the volume that holds the path is left out of
    // its own twins. A path on neither volume has nothing to leave out, so both copies are
    // returned. 20240106_DAY04 is no twin of DAY4-U2, since it has no unit.
    const std::vector<Row> rows = {
        {"the same day on the other disk", "/v/YTF_TAXI_B/20240106_DAY4-U2", {"ytf taxi a:20240106_day4-u2"}},
        {"a trailing slash", "/v/YTF_TAXI_B/20240106_DAY4-U2/", {"ytf taxi a:20240106_day4-u2"}},
        {"written differently is another name", "/v/YTF_TAXI_B/20240105_DAY3", {}},
        {"a folder chosen elsewhere",
         "/home/dit/20240106_DAY4-U2",
         {"YTF_TAXI_B:20240106_DAY4-U2", "ytf taxi a:20240106_day4-u2"}},
        {"not a day folder", "/Volumes/RAID/OFFLOAD", {}},
        {"nothing", "///", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ids(sameDayOnOtherDisks(all, row.path)), row.twins);
    }
}

TEST(SuggestDay, Table) {
    const auto folders = dayFolders("V", {"20240103_DAY3", "20240105_DAY5", "20240104_DAY4"}, "/v");
    struct Row {
        const char* name;
        std::map<std::string, std::string> statuses;
        std::optional<std::string> day;
    };
    // A day missing from the map counts as open: with DAY05 done and DAY04 queued, the unlisted
    // DAY03 is picked. Resumable comes before open even when its day is older, and the newest
    // finished day comes back only when nothing is left to do.
    const std::vector<Row> rows = {
        {"the newest unfinished", {{"DAY05", "done"}, {"DAY04", "queued"}}, "DAY03"},
        {"resumable before a newer open day", {{"DAY05", "open"}, {"DAY03", "resumable"}}, "DAY03"},
        {"all done: the newest", {{"DAY05", "done"}, {"DAY04", "done"}, {"DAY03", "done"}}, "DAY05"},
        {"no statuses", {}, "DAY05"},
        {"processing is not offered", {{"DAY05", "processing"}}, "DAY04"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto pick = suggestDay(folders, row.statuses);
        ASSERT_TRUE(pick);
        EXPECT_EQ(pick->dayId(), row.day);
    }
    EXPECT_FALSE(suggestDay({}, {}));
}

// Holds a temporary volumes root and a sibling folder outside it that serves as the target of
// links. QTemporaryDir deletes only its own tree, so TearDown removes the sibling itself.
class TaxiScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::app();
        ASSERT_TRUE(dir_.isValid());
        root_ = dir_.path().toStdString();
        outside_ = root_ + "-outside";
        fs::create_directories(outside_);
    }
    void TearDown() override {
        std::error_code ec;
        // A folder without permissions cannot be emptied by an ordinary user, so they are given
        // back before dir_ is destroyed, which happens after TearDown. The error code overload
        // keeps this from throwing in tests that never made the folder.
        fs::permissions(root_ + "/YTF_TAXI_LOCKED", fs::perms::owner_all, ec);
        fs::remove_all(outside_, ec);
    }
    void folder(const std::string& relative) { fs::create_directories(root_ + "/" + relative); }
    void file(const std::string& relative) { std::ofstream(root_ + "/" + relative) << "x"; }

    QTemporaryDir dir_;
    std::string root_;
    std::string outside_;
};

TEST_F(TaxiScanTest, TheSpecifiedDisks) {
    folder("YTF_TAXI_B/20240105_DAY3");
    folder("YTF_TAXI_B/20240106_DAY4-U2");
    folder("ytf taxi a/20240106_day4-u2");
    folder("RAID/20240107_DAY5");
    const auto folders = test::await(scanTaxiDisks("YTF_TAXI", {root_}));
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[0].dayId(), "DAY04-U2");
    EXPECT_EQ(folders[1].dayId(), "DAY04-U2");
    EXPECT_EQ(folders[2].dayId(), "DAY03");
    EXPECT_EQ(folders[2].path, root_ + "/YTF_TAXI_B/20240105_DAY3");
    EXPECT_EQ(ids(sameDayOnOtherDisks(folders, root_ + "/YTF_TAXI_B/20240106_DAY4-U2")),
              std::vector<std::string>{"ytf taxi a:20240106_day4-u2"});
}

TEST_F(TaxiScanTest, LinksFilesAndUnreadableVolumes) {
    folder("YTF_TAXI_1/20240101_DAY1");
    file("YTF_TAXI_1/20240102_DAY2");  // a file named like a day folder
    fs::create_directories(outside_ + "/20240103_DAY3");
    fs::create_directory_symlink(outside_ + "/20240103_DAY3", root_ + "/YTF_TAXI_1/20240103_DAY3");
    fs::create_directories(outside_ + "/disk/20240104_DAY4");
    fs::create_directory_symlink(outside_ + "/disk", root_ + "/YTF_TAXI_LINK");  // a linked volume
    file("YTF_TAXI_FILE");                                                       // a file, not a volume
    fs::create_symlink(root_ + "/missing", root_ + "/YTF_TAXI_DANGLING");
    folder("YTF_TAXI_LOCKED/20240105_DAY5");
    fs::permissions(root_ + "/YTF_TAXI_LOCKED", fs::perms::none);
    folder(".YTF_TAXI_HIDDEN/20240106_DAY6");

    // Without the rights that let an administrator read any folder, the locked volume is left out.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 capability sets are 64 bits wide and come as two 32-bit halves, so the kernel
    // fills two of these structs.
    __user_cap_data_struct caps[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, caps), 0);
    const auto saved0 = caps[0];
    const auto saved1 = caps[1];
    // Only the effective bits are cleared. The permitted ones stay, which is what allows the
    // second capset to raise the rights again.
    caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(syscall(SYS_capset, &header, caps), 0);
    // Capabilities belong to a thread, and pid 0 in the header means the calling one, so the
    // listing has to run here, between the two capset calls. The root that does not exist adds
    // nothing and raises no error.
    const auto folders = listTaxiDisks("ytf taxi", {root_, root_ + "/no-such-root"});
    caps[0] = saved0;
    caps[1] = saved1;
    ASSERT_EQ(syscall(SYS_capset, &header, caps), 0);

    EXPECT_EQ(ids(folders), (std::vector<std::string>{"YTF_TAXI_LINK:20240104_DAY4", "YTF_TAXI_1:20240103_DAY3",
                                                      "YTF_TAXI_1:20240101_DAY1"}));
}

TEST_F(TaxiScanTest, NothingToList) {
    EXPECT_TRUE(test::await(scanTaxiDisks("YTF_TAXI", {root_ + "/absent"})).empty());
    folder("YTF_TAXI/20240101_DAY1");
    EXPECT_TRUE(test::await(scanTaxiDisks(" _- ", {root_})).empty());
}

TEST(VolumeRoots, TheConfiguredRootOrTheUsersMediaFolders) {
    qputenv("QZ_VOLUMES_ROOT", "/tmp/volumes");
    EXPECT_EQ(volumeRoots(), std::vector<std::string>{"/tmp/volumes"});
    qunsetenv("QZ_VOLUMES_ROOT");
    // Which roots exist depends on the machine, so only their form and presence are checked.
    for (const auto& root : volumeRoots()) {
        SCOPED_TRACE(root);
        EXPECT_TRUE(root.starts_with("/media/") || root.starts_with("/run/media/"));
        EXPECT_TRUE(fs::is_directory(root));
    }
}

TEST(ExampleOffloadFolder, WhereThisSystemMountsADisk) {
    const QByteArray user = qgetenv("USER");
    qputenv("USER", "dit");
    EXPECT_EQ(exampleOffloadFolder(), "/media/dit/OFFLOAD/DAY01");
    qunsetenv("USER");
    EXPECT_TRUE(exampleOffloadFolder().starts_with("/media/")) << "the account's own name";
    // A null value means USER was not set before, which differs from set but empty; in that case
    // it stays unset.
    if (!user.isNull()) qputenv("USER", user);
}

}  // namespace
}  // namespace qz::app
