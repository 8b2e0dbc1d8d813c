// Hashing a file a FUSE daemon serves (a real exFAT volume): the same digests as anywhere, read in
// one stream of small reads.

#include "qz_uploader/hashing.hpp"

#include "base/volume.hpp"
#include "tests/support/exfat.hpp"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace qz::uploader::hashing
