// An idle pass of the offload watch: card discovery plus the day scan over a generated day of
// 500 cards and 100,000 files, beside `find DAY -type f | wc -l` over the same tree. Target:
// under twice the find walk.
//
//   build/bench/scan_bench [day folder]   (generated under the temporary folder when absent)

#include "qz_uploader/mhl.hpp"
#include "qz_uploader/scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr int CARDS = 500;
constexpr int FILES_PER_CARD = 200;

void write(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Frame-per-file cards (one file per frame, as some cameras record), each with its manifest,
// spread over four camera folders, plus a little loose material.
void generate(const fs::path& day) {
    for (int c = 0; c < CARDS; ++c) {
        const std::string name = fmt::format("{}{:03}", static_cast<char>('A' + c % 4), c / 4 + 1);
        const fs::path card = day / fmt::format("CAM_{}", static_cast<char>('A' + c % 4)) / name;
        fs::create_directories(card / "clip");
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n";
        for (int f = 0; f < FILES_PER_CARD - 1; ++f) {
            const std::string rel = fmt::format("clip/{}_C001.{:07}.ari", name, f);
            write(card / rel, "");
            xml += fmt::format("  <hash><file>{}</file><size>12000000</size><xxhash64be>{:016x}</xxhash64be></hash>\n",
                               rel, f);
        }
        write(card / (name + ".mhl"), xml + "</hashlist>\n");
    }
    fs::create_directories(day / "SOUND");
    for (int i = 0; i < 20; ++i) write(day / "SOUND" / fmt::format("day_{:03}.wav", i), "RIFF");
}

template <typename F>
double best_of(int runs, F&& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path day = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qz-bench-scan-day";
    if (!fs::exists(day)) {
        fmt::print("generating {} ...\n", day.string());
        generate(day);
    }
    std::size_t cards = 0, groups = 0;
    const double pass = best_of(5, [&] {
        cards = qz::uploader::mhl::discover_cards(day).size();
        groups = qz::uploader::scan::scan_day(day).groups.size();
    });
    const double shared = best_of(5, [&] {
        auto found = qz::uploader::mhl::discover_cards(day);
        cards = found.size();
        groups = qz::uploader::scan::scan_day(day, std::move(found)).groups.size();
    });
    const double discovery = best_of(5, [&] { qz::uploader::mhl::discover_cards(day); });
    const std::string find = fmt::format("find '{}' -type f | wc -l > /dev/null", day.string());
    const double walk = best_of(5, [&] {
        if (std::system(find.c_str()) != 0) std::exit(2);
    });
    fmt::print("idle pass (discover_cards + scan_day): {:.3f} s, {} cards, {} groups\n", pass, cards, groups);
    fmt::print("idle pass, discovery shared:           {:.3f} s\n", shared);
    fmt::print("discover_cards alone:                  {:.3f} s\n", discovery);
    fmt::print("find -type f | wc -l:                  {:.3f} s\n", walk);
    fmt::print("ratio {:.2f}, shared discovery {:.2f} (target under 2.00)\n", pass / walk, shared / walk);
    return 0;
}
