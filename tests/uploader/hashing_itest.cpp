// Hashing a file a FUSE daemon serves (a real exFAT volume): the same digests as anywhere, read in
// one stream of small reads.

#include "qz_uploader/hashing.hpp"

#include "base/volume.hpp"
#include "tests/support/exfat.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qz::uploader::hashing {
namespace {

TEST(Hashing, AFileOnExfatHashesAsAnywhereInOneStreamOfSmallReads) {
    test::ExfatVolume disk;
    test::TempDir here;
    std::string bytes(std::size_t(20) << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
    const auto on_exfat = test::write_file(disk / "C001.mov", bytes);
    const auto on_build = test::write_file(here / "C001.mov", bytes);
    const std::vector<std::string> algos = {"xxh64", "md5"};
    std::vector<std::uint64_t> steps;
    const auto got = file_hashes(on_exfat, algos, [&](std::uint64_t n) { steps.push_back(n); });
    EXPECT_EQ(got, file_hashes(on_build, algos));
    std::uint64_t total = 0;
    for (const auto n : steps) {
        EXPECT_LE(n, base::FUSE_READ);
        total += n;
    }
    EXPECT_EQ(total, bytes.size());
    EXPECT_EQ(steps.size(), bytes.size() / base::FUSE_READ);
}

TEST(Hashing, AFileOnExfatRenamedOverOrCutUnderItsReadChangedWhileItWasRead) {
    // The daemon's inode numbers and times are what the check holds the file to: a copy renamed
    // over the name, or a cut, is seen there too.
    test::ExfatVolume disk;
    const std::string bytes(std::size_t(4) << 20, 'q');
    const auto file = disk / "C001.mov";
    struct Row {
        const char* name;
        std::function<void()> change;
        std::string what;
    };
    const std::vector<Row> rows = {
        {"renamed over",
         [&] {
             test::write_file(disk / "C001.new", std::string(bytes.size(), 'r'));
             std::filesystem::rename(disk / "C001.new", file);
         },
         "another file took its name"},
        {"cut by a byte", [&] { std::filesystem::resize_file(file, bytes.size() - 1); },
         fmt::format("{} bytes instead of {}", bytes.size() - 1, bytes.size())},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::write_file(file, bytes);
        bool done = false;
        const auto got = file_digests(file, {"xxh64"}, [&](std::uint64_t) {
            if (!std::exchange(done, true)) row.change();
        });
        EXPECT_EQ(got.changed.value_or("unchanged"),
                  fmt::format("{} changed while it was read: {}", file.string(), row.what));
    }
}

}  // namespace
}  // namespace qz::uploader::hashing
