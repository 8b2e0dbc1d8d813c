#include "base/file.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qz::base {
namespace {

namespace fs = std::filesystem;

enum class Refusal { none, not_regular, too_large, unreadable };

TEST(ReadRegularFile, OnlyRegularFilesWithinTheCapAndNeverWaiting) {
    test::TempDir dir;
    const fs::path file = test::write_file(dir / "report.csv", "Clip,Scene\nA001C001,12\n");
    const fs::path big = test::write_file(dir / "big.json", std::string((1 << 20) + 1, ' '));
    const fs::path fifo = dir / "camera_report.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir / "folder.csv");
    fs::create_symlink(file, dir / "link.csv");
    fs::create_symlink("/dev/zero", dir / "zero.json");
    struct Row {
        std::string name;
        fs::path path;
        ReadLimits limits;
        Refusal refusal;
        std::string text;  // the content, or the whole error message
    };
    const std::vector<Row> rows = {
        {"a regular file", file, {}, Refusal::none, "Clip,Scene\nA001C001,12\n"},
        {"at its cap", file, {.max_size = 23}, Refusal::none, "Clip,Scene\nA001C001,12\n"},
        {"a link followed", dir / "link.csv", {}, Refusal::none, "Clip,Scene\nA001C001,12\n"},
        {"a FIFO, without waiting for a writer",
         fifo,
         {},
         Refusal::not_regular,
         fifo.string() + ": no es un archivo regular"},
        {"an endless device", "/dev/zero", {}, Refusal::not_regular, "/dev/zero: no es un archivo regular"},
        {"a link to an endless device",
         dir / "zero.json",
         {},
         Refusal::not_regular,
         (dir / "zero.json").string() + ": no es un archivo regular"},
        {"a folder",
         dir / "folder.csv",
         {},
         Refusal::not_regular,
         (dir / "folder.csv").string() + ": no es un archivo regular"},
        {"a link where none is allowed",
         dir / "link.csv",
         {.follow_links = false},
         Refusal::not_regular,
         (dir / "link.csv").string() + ": no es un archivo regular"},
        {"one byte past its cap", file, {.max_size = 22}, Refusal::too_large, file.string() + ": pasa de 22 bytes"},
        {"past a cap in MiB", big, {.max_size = 1 << 20}, Refusal::too_large, big.string() + ": pasa de 1 MiB"},
        {"missing",
         dir / "none.csv",
         {},
         Refusal::unreadable,
         "cannot read " + (dir / "none.csv").string() + ": No such file or directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            const std::string got = read_regular_file(row.path, row.limits);
            EXPECT_EQ(row.refusal, Refusal::none);
            EXPECT_EQ(got, row.text);
        } catch (const NotRegularFileError& e) {
            EXPECT_EQ(row.refusal, Refusal::not_regular);
            EXPECT_EQ(std::string(e.what()), row.text);
        } catch (const FileTooLargeError& e) {
            EXPECT_EQ(row.refusal, Refusal::too_large);
            EXPECT_EQ(std::string(e.what()), row.text);
        } catch (const Error& e) {
            EXPECT_EQ(row.refusal, Refusal::unreadable);
            EXPECT_EQ(std::string(e.what()), row.text);
        }
    }
}

TEST(ReadRegularFile, FilesThatReportNoSizeAreReadToTheirEnd) {
    // /proc files say they are empty; what they hold is read all the same.
    const std::string status = read_regular_file("/proc/self/status");
    EXPECT_NE(status.find("Name:"), std::string::npos);
    EXPECT_THROW(read_regular_file("/proc/self/status", {.max_size = 16}), FileTooLargeError);
}

TEST(ReadRegularFile, TheJsonReaderRefusesSpecialFilesByName) {
    test::TempDir dir;
    const fs::path fifo = dir / "session.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        read_json_file(fifo);
        ADD_FAILURE() << "a FIFO was read";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), fifo.string() + ": no es un archivo regular");
    }
}

TEST(PartPath, FitsWhereverTheFinalNameFits) {
    const fs::path dir = "/disk/OCF/A001";
    struct Row {
        std::string name;
        std::string dest;
        std::optional<std::string> part;  //!< exactly, when the name fits with ".part"
    };
    const std::string e = "\xC3\xA9";  // é: two bytes
    const std::vector<Row> rows = {
        {"short", "A001C001.mov", "A001C001.mov.part"},
        {"250 bytes", std::string(246, 'A') + ".mov", std::string(246, 'A') + ".mov.part"},
        {"251 bytes", std::string(247, 'A') + ".mov", std::nullopt},
        {"255 bytes", std::string(251, 'A') + ".mov", std::nullopt},
        {"255 bytes of two-byte letters, cut between whole ones",
         [&] {
             std::string s;
             for (int i = 0; i < 125; ++i) s += e;
             return s + "A.mov";
         }(),
         std::nullopt},
        {"255 bytes that are not UTF-8", std::string(251, '\xf1') + ".mov", std::nullopt},
    };
    std::set<std::string> parts;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path part = part_path(dir / row.dest);
        const std::string name = part.filename().string();
        EXPECT_EQ(part.parent_path(), dir);
        EXPECT_LE(name.size(), NAME_MAX_BYTES);
        EXPECT_TRUE(name.ends_with(".part"));
        if (row.part) {
            EXPECT_EQ(name, *row.part);
        }
        if (is_valid_utf8(row.dest)) {
            EXPECT_TRUE(is_valid_utf8(name));
        }
        EXPECT_EQ(part_path(dir / row.dest), part) << "the same name every time";
        parts.insert(name);
    }
    EXPECT_EQ(parts.size(), rows.size());
    // Two long names that differ only past the cut have parts of their own.
    EXPECT_NE(part_path(dir / (std::string(251, 'A') + ".mov")), part_path(dir / (std::string(251, 'A') + ".mxf")));
}

TEST(WriteFileAtomic, ReplacesOnlyARegularFileOrNothing) {
    test::TempDir dir;
    const fs::path kept = test::write_file(dir / "kept.json", "old");
    const fs::path fifo = dir / "report.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir / "folder.json");
    fs::create_symlink(kept, dir / "link.json");
    fs::create_symlink(dir / "nowhere.json", dir / "dangling.json");
    struct Row {
        std::string name;
        fs::path path;
        bool written;
    };
    const std::vector<Row> rows = {
        {"a new file", dir / "new.json", true},
        {"a regular file", kept, true},
        {"a FIFO", fifo, false},
        {"a folder", dir / "folder.json", false},
        {"a link to a regular file", dir / "link.json", false},
        {"a link to nothing", dir / "dangling.json", false},
        // As root the rename would put a file in place of the device itself.
        {"/dev/null", "/dev/null", false},
        {"/dev/full", "/dev/full", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        struct stat before {};
        const bool existed = ::lstat(row.path.c_str(), &before) == 0;
        if (row.written) {
            write_file_atomic(row.path, "new");
            EXPECT_EQ(read_regular_file(row.path), "new");
            continue;
        }
        try {
            write_file_atomic(row.path, "new");
            ADD_FAILURE() << "written";
        } catch (const NotRegularFileError& e) {
            EXPECT_EQ(std::string(e.what()), row.path.string() + ": no es un archivo regular; no se escribe");
        }
        struct stat after {};
        ASSERT_TRUE(existed);
        ASSERT_EQ(::lstat(row.path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << "what stood there is still there";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_FALSE(fs::exists(fs::path(row.path.string() + ".tmp")));
    }
    EXPECT_EQ(read_regular_file(kept), "new") << "the link's target is the file written above, not through the link";
    EXPECT_FALSE(fs::exists(dir / "nowhere.json"));
}

}  // namespace
}  // namespace qz::base
