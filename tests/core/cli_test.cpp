// The ingest command line's parts that need no program run: log lines, the progress bar, the
// packaged tools' search path and private files.
#include "qz_core/cli.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <map>

namespace qz::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class InTimeZone {
public:
    explicit InTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~InTimeZone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(CliLogLine, LocalTimeInBrackets) {
    // 2026-10-01 07:05:09 UTC.
    const base::SysTime at{std::chrono::seconds(1790838309)};
    {
        InTimeZone utc("UTC");
        EXPECT_EQ(log_line("Card A001: 3 files", at), "[07:05:09] Card A001: 3 files");
    }
    {
        InTimeZone madrid("Europe/Madrid");
        EXPECT_EQ(log_line("x", at + 123456us), "[09:05:09] x");
    }
}

std::string contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
    return out;
}

TEST(CliConsole, LogLinesStartALineOfTheirOwn) {
    InTimeZone utc("UTC");
    test::FakeClock clock(base::SysTime(std::chrono::seconds(1790838309)));
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    {
        Console console(out, err, clock);
        console.write("\r  A001:  10.0%");
        console.log("  Failed A001C002.mov: gone");  // ends the bar's line first
        console.write("\r  A001: 100.0%");
        console.write("\n");  // the bar's finish
        console.write("\n");  // a second one: the line is ended already
        console.print("printed");
        console.error("to standard error");
        console.sink()("from a module");
    }
    EXPECT_EQ(contents(out),
              "\r  A001:  10.0%\n[07:05:09]   Failed A001C002.mov: gone\n\r  A001: 100.0%\nprinted\n"
              "[07:05:09] from a module\n");
    EXPECT_EQ(contents(err), "to standard error\n");
    std::fclose(out);
    std::fclose(err);
}

TEST(CliProgress, RenderedLine) {
    struct Row {
        const char* name;
        const char* phase;
        Progress::Figures figures;
        std::string line;
    };
    const std::string tail(3, ' ');
    const std::vector<Row> rows = {
        {"nothing yet",
         "hashing",
         {.done = 0, .total = 2'000'000'000, .phase_left = 1'000'000'000},
         "\r  A001 hashing:   0.0%        0 B               " + std::string(13, ' ') + tail},
        {"uploading, seconds left",
         "uploading",
         {.done = 1'500'000'000,
          .total = 2'000'000'000,
          .phase_done = 500'000'000,
          .rate = 50e6,
          .phase_left = 500'000'000},
         "\r  A001 uploading:  75.0%   500.0 MB    50.0 MB/s  10 s left    " + tail},
        {"part of a second left counts as a second",
         "uploading",
         {.done = 10, .total = 20, .phase_done = 5, .rate = 10, .phase_left = 15},
         "\r  A001 uploading:  50.0%        5 B     10.0 B/s  2 s left     " + tail},
        {"whole minutes left, floored",
         "uploading",
         {.done = 11'000'000'000,
          .total = 20'000'000'000,
          .phase_done = 1'000'000'000,
          .rate = 10e6,
          .phase_left = 9'000'000'000},
         "\r  A001 uploading:  55.0%     1.0 GB    10.0 MB/s  ~15 min left " + tail},
        {"a card below 1 MB in KB",
         "hashing",
         {.done = 2'900, .total = 5'800, .phase_done = 2'900, .rate = 1e6},
         "\r  A001 hashing:  50.0%     2.9 KB     1.0 MB/s  0 s left     " + tail},
        {"a card below 1 GB in MB",
         "uploading",
         {.done = 5'800'000, .total = 5'800'000, .phase_done = 2'900'000, .rate = 1e6},
         "\r  A001 uploading: 100.0%     2.9 MB     1.0 MB/s  0 s left     " + tail},
        {"no phase named",
         "",
         {.done = 0, .total = 10},
         "\r  A001:   0.0%        0 B               " + std::string(13, ' ') + tail},
        {"past the total caps at 100",
         "uploading",
         {.done = 3'000'000'000, .total = 2'000'000'000},
         "\r  A001 uploading: 100.0%        0 B               " + std::string(13, ' ') + tail},
        {"a total of 0 counts as 1",
         "hashing",
         {.done = 0, .total = 0},
         "\r  A001 hashing:   0.0%        0 B               " + std::string(13, ' ') + tail},
        {"wide figures are not cut",
         "uploading",
         {.done = 123'456'000'000'000,
          .total = 123'456'000'000'000,
          .phase_done = 123'456'000'000'000,
          .rate = 123'456e9,
          .phase_left = 123'456'000'000'000'000},
         "\r  A001 uploading: 100.0%   123.5 TB   123.5 TB/s  ~16 min left " + tail},
        {"a slow rate keeps its unit",
         "uploading",
         {.done = 40'000, .total = 100'000, .phase_done = 40'000, .rate = 40e3, .phase_left = 60'000},
         "\r  A001 uploading:  40.0%    40.0 KB    40.0 KB/s  2 s left     " + tail},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Progress::render("A001", row.phase, row.figures), row.line);
    }
}

TEST(CliProgress, RedrawsEveryHalfSecondAndAtTheEnd) {
    test::FakeClock clock;
    std::vector<std::string> drawn;
    Progress bar(
        1000, "B002", [&](std::string_view s) { drawn.emplace_back(s); }, clock);
    bar.add(100);  // first figure: drawn at once (no time has passed, rate 0)
    clock.advance(200ms);
    bar.add(100);  // too soon
    clock.advance(300ms);
    bar.add(100);  // 0.5 s after the last redraw
    clock.advance(100ms);
    bar.add(700);  // the total: drawn however soon
    clock.advance(100ms);
    bar.finish();  // the last figure again, so the line ends on where the card got to
    ASSERT_EQ(drawn.size(), 5u);
    // Under a second of counts: no rate yet, nor a time left.
    EXPECT_EQ(drawn[0],
              Progress::render("B002", "", {.done = 100, .total = 1000, .phase_done = 100, .phase_left = 900}));
    EXPECT_EQ(drawn[1], Progress::render("B002", "", {300, 1000, 300, 0.0, 700}));
    EXPECT_EQ(drawn[2], Progress::render("B002", "", {1000, 1000, 1000, 0.0, 0}));
    EXPECT_EQ(drawn[3], drawn[2]);
    EXPECT_EQ(drawn[4], "\n");
    EXPECT_EQ(bar.done(), 1000);
}

TEST(CliNearestName, ASlipFindsTheNameMeant) {
    const std::vector<std::string> names = {"verify",    "scan",     "upload", "watch", "status",
                                            "close-day", "snapshot", "agent",  "ticket"};
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"verfy", "verify"},           // a letter left out
        {"veriffy", "verify"},         // one too many
        {"stauts", "status"},          // two swapped
        {"uplaod", "upload"},          //
        {"scna", "scan"},              //
        {"wtch", "watch"},             //
        {"close", "close-day"},        // the start of one name only
        {"snap", "snapshot"},          //
        {"s", std::nullopt},           // too short a start
        {"frobnicate", std::nullopt},  // nothing near
        {"ab", std::nullopt},          // two edits would be the whole of any name
        {"tickets", "ticket"},         //
    };
    for (const auto& [given, meant] : cases) {
        SCOPED_TRACE(given);
        EXPECT_EQ(nearest_name(given, names), meant);
    }
    // Two names as near: the first given wins; two names begun alike: the nearer one.
    EXPECT_EQ(nearest_name("lost", {"list", "last"}), "list");
    EXPECT_EQ(nearest_name("pur", {"purchase", "purge"}), "purge");
    EXPECT_EQ(nearest_name("xy", {"ab"}), std::nullopt);
}

TEST(CliProgress, EachPhaseHasItsOwnRateAndTimeLeft) {
    // A card of 1 MB hashed in four seconds, then sent at 100 KB/s after a burst of the
    // throttle's allowance: the line names the phase, shows the sent bytes and their rate (not
    // hashing and sending summed), and the time left is the bytes still to send over it.
    test::FakeClock clock;
    std::vector<std::string> drawn;
    Progress bar(
        2'000'000, "U001", [&](std::string_view s) { drawn.emplace_back(s); }, clock);
    bar.phase("hashing", 1'000'000);
    for (int i = 0; i < 4; ++i) {
        clock.advance(1s);
        bar.add(250'000);
    }
    // Over the last three seconds: the first second of a phase is left out.
    EXPECT_EQ(drawn.back(),
              Progress::render(
                  "U001", "hashing",
                  {.done = 1'000'000, .total = 2'000'000, .phase_done = 1'000'000, .rate = 250e3, .phase_left = 0}));
    bar.phase("uploading", 2'000'000);
    bar.add(100'000);  // the allowance, at once
    for (int i = 1; i <= 50; ++i) {
        clock.advance(100ms);
        bar.add(10'000);
    }
    // 5 s in: 600 KB sent, the last 2 s at 100 KB/s, 400 KB to go.
    EXPECT_EQ(drawn.back(),
              Progress::render(
                  "U001", "uploading",
                  {.done = 1'600'000, .total = 2'000'000, .phase_done = 600'000, .rate = 1e5, .phase_left = 400'000}));
    EXPECT_THAT(drawn.back(), HasSubstr("U001 uploading:  80.0%   600.0 KB   100.0 KB/s  4 s left"));
}

TEST(CliProgress, AResumedCardShowsTheRateOfWhatItSendsNow) {
    // The second `upload` of a card whose first file is up: what was hashed and sent before is
    // counted at once; it moves the bar, not the rate, which is that of the bytes sent now.
    test::FakeClock clock;
    std::vector<std::string> drawn;
    Progress bar(
        2'000'000, "U002", [&](std::string_view s) { drawn.emplace_back(s); }, clock);
    bar.phase("hashing", 1'000'000);
    bar.already(600'000);
    clock.advance(1s);
    bar.add(400'000);
    EXPECT_THAT(drawn.back(), HasSubstr("U002 hashing:  50.0%")) << drawn.back();
    EXPECT_THAT(drawn.back(), Not(HasSubstr("B/s"))) << "no rate of what was hashed before";
    bar.phase("uploading", 2'000'000);
    bar.already(600'000);
    for (int i = 1; i <= 40; ++i) {
        clock.advance(100ms);
        bar.add(10'000);
    }
    EXPECT_EQ(drawn.back(),
              Progress::render(
                  "U002", "uploading",
                  {.done = 2'000'000, .total = 2'000'000, .phase_done = 1'000'000, .rate = 1e5, .phase_left = 0}));
}

TEST(CliPackagedTools, BinFolderFirstOnlyInAnInstalledLayout) {
    test::TempDir dir;
    fs::create_directories(dir / "installed/bin");
    fs::create_directories(dir / "no_bin");
    fs::create_directories(dir / "build/bin");
    test::write_file(dir / "build/CMakeCache.txt", "");
    const std::string bin = (dir / "installed/bin").string();
    struct Row {
        const char* name;
        fs::path exe_dir;
        const char* path;
        std::optional<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"installed", dir / "installed", "/usr/bin:/bin", bin + ":/usr/bin:/bin"},
        {"installed, PATH unset", dir / "installed", nullptr, bin},
        {"installed, PATH empty", dir / "installed", "", bin},
        {"no bin folder", dir / "no_bin", "/usr/bin", std::nullopt},
        {"build folder", dir / "build", "/usr/bin", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(packaged_search_path(row.exe_dir, row.path), row.expected);
    }
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode;
}

TEST(CliPrivateFile, BornPrivateAndLeavesALinkAndItsTargetAlone) {
    test::TempDir dir;
    const mode_t old_umask = ::umask(0);  // the widest umask must not widen the file
    write_private_file(dir / "ticket.json", "{\"secret\": 1}");
    ::umask(old_umask);
    EXPECT_EQ(mode_of(dir / "ticket.json") & 07777, 0600u);
    EXPECT_EQ(base::read_file(dir / "ticket.json"), "{\"secret\": 1}");

    // An existing file is replaced whole.
    write_private_file(dir / "ticket.json", "2");
    EXPECT_EQ(base::read_file(dir / "ticket.json"), "2");

    // A link at the target is refused: neither it nor what it points at is written.
    test::write_file(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "link.json");
    EXPECT_THAT([&] { write_private_file(dir / "link.json", "ticket"); },
                ::testing::ThrowsMessage<base::NotRegularFileError>((dir / "link.json").string() +
                                                                    ": no es un archivo regular; no se escribe"));
    EXPECT_TRUE(S_ISLNK(mode_of(dir / "link.json")));
    EXPECT_EQ(base::read_file(dir / "victim"), "keep");

    // Nothing but the files themselves is left in the folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link.json", "ticket.json", "victim"}));
}

TEST(CliPrivateFile, FailuresNameTheFileAndLeaveNoTemporary) {
    test::TempDir dir;
    fs::create_directories(dir / "a_folder");
    struct Row {
        const char* name;
        fs::path path;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"missing folder", dir / "nope/ticket.json", "cannot write " + (dir / "nope/ticket.json").string()},
        {"a folder at the target", dir / "a_folder",
         (dir / "a_folder").string() + ": no es un archivo regular; no se escribe"},
        {"no file name", dir / "x/..", "not a file name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            write_private_file(row.path, "secret");
            ADD_FAILURE() << "written";
        } catch (const base::Error& e) {
            EXPECT_THAT(e.what(), HasSubstr(row.error));
        }
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"a_folder"}));
    EXPECT_TRUE(fs::is_empty(dir / "a_folder"));
}

}  // namespace
}  // namespace qz::cli
