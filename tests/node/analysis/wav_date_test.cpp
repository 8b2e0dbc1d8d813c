/*
 * Checks how a recording's date is found in two places, the dated folder or file name and the bext
 * chunk inside the WAV, and how the two are compared. day_date_of works on the path alone, while
 * bext_date walks the chunks of a real file. other_day_wavs uses both and reports recordings whose
 * own date is earlier than the day they are filed under. Anything unreadable or implausible counts
 * as no date, never as an error.
 */
#include "qz_dailies_node/analysis/wav_date.hpp"

#include "base/json.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <future>

namespace qz::node::wav_date {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bext;
using test::WavFixture;

// A name counts when it starts with eight digits followed by _ or -. The file's own name is tried
// first, then its folders from the inside out. The digits are only split into 4, 2 and 2, so
// 20251399 gives 2025-13-99. These paths need not exist.
TEST(DayDateOf, DatedFolderOrOwnName) {
    struct Row {
        const char* name;
        const char* path;
        std::optional<std::string> date;
    };
    const std::vector<Row> rows = {
        {"parent folder", "/Volumes/D/20250314_DAY05/SOUND/T001.WAV", "2025-03-14"},
        {"dash separator", "/Volumes/D/20250314-DAY05/T001.WAV", "2025-03-14"},
        {"own name first", "/Volumes/D/20250314_DAY05/20250315_T001.WAV", "2025-03-15"},
        {"innermost dated folder", "/x/20240101_A/20250314_B/T.WAV", "2025-03-14"},
        {"digits need not be a date", "/x/20251399_DAY/T.WAV", "2025-13-99"},
        {"no separator", "/x/20250314DAY05/T.WAV", std::nullopt},
        {"seven digits", "/x/2025031_DAY05/T.WAV", std::nullopt},
        {"digits not at the start", "/x/DAY_20250314_A/T.WAV", std::nullopt},
        {"nothing dated", "/x/SOUND/T.WAV", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(day_date_of(row.path), row.date);
    }
}

// The path as written holds no dated folder, so the date appears only once the link is resolved.
// T001.WAV itself does not exist, so resolving must tolerate a missing last part.
TEST(DayDateOf, FollowsLinksToTheRealFolder) {
    test::TempDir dir;
    fs::create_directories(dir / "disk/20250314_DAY05/SOUND");
    fs::create_directories(dir / "work");
    fs::create_directory_symlink(dir / "disk/20250314_DAY05/SOUND", dir / "work/SOUND");
    EXPECT_EQ(day_date_of(dir / "work/SOUND/T001.WAV"), "2025-03-14");
    EXPECT_EQ(day_date_of(dir / "work"), std::nullopt);
}

class BextDate : public ::testing::Test {
protected:
    // The name may include folders, which some tests use to place a recording under a dated day.
    fs::path wav(const std::string& name, const WavFixture& f) { return test::write_wav(dir / name, f); }
    // Varies only the date text, so a row's result cannot depend on other bext fields.
    static WavFixture dated(const std::string& date) {
        return {.bext = Bext{.origination_date = date, .time_reference = 48000}};
    }
    test::TempDir dir;
};

TEST_F(BextDate, ReadsTheOriginationDate) {
    struct Row {
        const char* name;
        WavFixture fixture;
        std::optional<std::string> date;
    };
    WavFixture rf64 = dated("2025-03-14");
    rf64.rf64 = true;
    WavFixture after_data = dated("2025-03-14");
    after_data.bext_after_data = true;
    // Chunks of 3 and 9 bytes occupy 4 and 10 in the file. A reader that skips the padding byte
    // would look for the next chunk header one byte early and miss bext.
    WavFixture odd_junk = dated("2025-03-14");
    odd_junk.extra_chunks = {{"JUNK", "abc"}, {"LIST", std::string(9, 'x')}};
    WavFixture many_chunks = dated("2025-03-14");
    // The search stops after 64 chunks, which bounds the work on a damaged file. With 62 fillers
    // bext is the 64th chunk and is found; with 63 it is the 65th and is not.
    for (int i = 0; i < 63; ++i) many_chunks.extra_chunks.emplace_back("JUNK", "ab");
    WavFixture just_enough = dated("2025-03-14");
    for (int i = 0; i < 62; ++i) just_enough.extra_chunks.emplace_back("JUNK", "ab");
    // Any of several separators is accepted and normalised to dashes, but the fields must have
    // their full width. Unlike folder names, these dates are checked for plausibility: month or
    // day 00 and years before 1990 are taken as a recorder clock that was reset.
    const std::vector<Row> rows = {
        {"riff", dated("2025-03-14"), "2025-03-14"},
        {"rf64 header and ds64", rf64, "2025-03-14"},
        {"colons", dated("2025:03:14"), "2025-03-14"},
        {"slashes", dated("2025/03/14"), "2025-03-14"},
        {"dots and underscore", dated("2025.03_14"), "2025-03-14"},
        {"a byte that is not ASCII leaves too few characters", dated("2025-03-1\xff"), std::nullopt},
        {"short fields", dated("2025-3-14"), std::nullopt},
        {"no separator", dated("20250314"), std::nullopt},
        {"empty date", dated(""), std::nullopt},
        {"month 00 (reset clock)", dated("2025-00-14"), std::nullopt},
        {"day 00 (reset clock)", dated("2025-03-00"), std::nullopt},
        {"year before 1990 (reset clock)", dated("1970-01-01"), std::nullopt},
        {"1990 counts", dated("1990-01-01"), "1990-01-01"},
        {"no bext chunk", WavFixture{}, std::nullopt},
        {"bext only after the data chunk", after_data, std::nullopt},
        {"odd chunk sizes are padded", odd_junk, "2025-03-14"},
        {"bext as the 64th chunk", just_enough, "2025-03-14"},
        {"bext beyond 64 chunks", many_chunks, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The row name becomes the file name, so it must be unique and contain no slash.
        EXPECT_EQ(bext_date(wav(std::string(row.name) + ".wav", row.fixture)), row.date);
    }
}

TEST_F(BextDate, FilesThatAreNotWavesGiveNothing) {
    // A valid file serves as the base, so each damaged copy fails only for its own change. Bytes 0
    // to 3 hold the container name and 8 to 11 the form.
    const std::string good = [&] {
        const auto p = wav("good.wav", dated("2025-03-14"));
        return base::read_file(p);
    }();
    struct Row {
        const char* name;
        std::string bytes;
    };
    // In the bext cut, 300 bytes of the chunk's data remain at most, while 320 bytes of other
    // fields come before the date, so the date is never reached.
    const std::vector<Row> rows = {
        {"empty file", ""},
        {"text", "hello, this is not a wave file at all"},
        {"RIFX container", "RIFX" + good.substr(4)},
        {"AVI form", good.substr(0, 8) + "AVI " + good.substr(12)},
        {"cut inside the bext chunk", good.substr(0, 12 + 8 + 24 + 8 + 300)},
        {"cut after the header", good.substr(0, 12)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(bext_date(test::write_file(dir / (std::string(row.name) + ".bin"), row.bytes)), std::nullopt);
    }
    EXPECT_EQ(bext_date(dir / "missing.wav"), std::nullopt);
    EXPECT_EQ(bext_date(dir.path()), std::nullopt);
}

// Opening a FIFO for reading blocks until a writer appears, so the file type must be checked
// before opening. The dated folder matters: without it other_day_wavs could skip the path for lack
// of a day and prove nothing.
TEST_F(BextDate, AFifoNamedLikeARecordingIsNeverOpened) {
    const auto fifo = dir / "20250314_DAY05" / "SOUND" / "T001.WAV";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The calls run on another thread so that a blocked open shows up as a timeout. The future's
    // destructor waits for that thread, so a stuck read would otherwise hang the test.
    auto read =
        std::async(std::launch::async, [&] { return std::pair(bext_date(fifo), other_day_wavs({fifo}).size()); });
    if (read.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "reading a FIFO waits for a writer";
        // A writer that comes and goes lets each waiting open end, so the test ends too.
        while (read.wait_for(100ms) != std::future_status::ready) {
            // With O_NONBLOCK this open fails at once when no reader is waiting, so the loop
            // cannot block as well.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    const auto [date, other_day] = read.get();
    EXPECT_EQ(date, std::nullopt);
    EXPECT_EQ(other_day, 0u);
}

// Only T001.WAV qualifies: the 13th is before its folder's 14th. T005.WAV has an older date, but
// 1970 is rejected as a reset clock. The last dated name, 20250312_T007.WAV, is judged by its own
// 12th rather than the folder's 14th, so its 13th is not earlier.
TEST_F(BextDate, OtherDayWavsAreTheEarlierOnes) {
    const auto day = dir / "20250314_DAY05" / "SOUND";
    const auto earlier = wav("20250314_DAY05/SOUND/T001.WAV", dated("2025-03-13"));
    const auto later = wav("20250314_DAY05/SOUND/T002.WAV", dated("2025-03-15"));
    const auto same = wav("20250314_DAY05/SOUND/T003.WAV", dated("2025-03-14"));
    const auto no_bext = wav("20250314_DAY05/SOUND/T004.WAV", WavFixture{});
    const auto reset_clock = wav("20250314_DAY05/SOUND/T005.WAV", dated("1970-01-01"));
    const auto undated_folder = wav("SOUND/T006.WAV", dated("2025-03-13"));
    const auto own_name = wav("20250314_DAY05/SOUND/20250312_T007.WAV", dated("2025-03-13"));
    const auto result =
        other_day_wavs({later, earlier, same, no_bext, reset_clock, undated_folder, own_name, day / "missing.wav"});
    ASSERT_EQ(result.size(), 1u);
    // The key is the path as passed in and the value is the date from the file, not the folder's
    // day.
    EXPECT_EQ(result.entries()[0].first, earlier.string());
    EXPECT_EQ(result.entries()[0].second, "2025-03-13");
}

}  // namespace
}  // namespace qz::node::wav_date
