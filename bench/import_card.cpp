// The disk import's copy of one card beside the two tools an operator would otherwise run: a copy
// (cp -r --reflink=never) and then a digest of the copy (xxhsum -H1). Wall time and the bytes
// each side read and wrote, from the I/O counters of the process that did the work (for the
// tools, read from /proc while each child is exited but not yet reaped).
//
//   qz-bench-import-card make <folder>       a 2 GiB card: 20 x 100 MiB and 500 x 1 MiB, MHL v1 (xxh64)
//   qz-bench-import-card run <card> <dest>   copy_card into dest (twice: a fresh copy, then a re-import)
//   qz-bench-import-card tools <card> <dest> cp -r --reflink=never, then xxhsum -H1 over the copy

#include "base/file.hpp"
#include "qz_dailies_node/pipeline/importer.hpp"
#include "qz_uploader/hashing.hpp"
#include "qz_uploader/mhl.hpp"

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qz;

namespace {

struct Io {
    std::uint64_t rchar = 0, wchar = 0;
};

Io io_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/io");
    Io io;
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") io.rchar = value;
        if (key == "wchar:") io.wchar = value;
    }
    return io;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void make_card(const fs::path& folder) {
    const fs::path card = folder / "A001";
    fs::create_directories(card / "meta");
    std::string hashes;
    std::vector<char> block(1 << 20);
    std::uint64_t seed = 1;
    const auto write = [&](const std::string& name, int mib) {
        const fs::path path = card / name;
        auto hasher = uploader::hashing::new_hasher("xxh64");
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < mib; ++i) {
            for (std::size_t j = 0; j < block.size(); j += 8) {
                seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                std::memcpy(block.data() + j, &seed, 8);
            }
            out.write(block.data(), std::streamsize(block.size()));
            hasher->update(block.data(), block.size());
        }
        if (!out) throw std::runtime_error("cannot write " + path.string());
        hashes += fmt::format("  <hash><file>{}</file><size>{}</size><xxhash64be>{}</xxhash64be></hash>\n", name,
                              std::uint64_t(mib) << 20, hasher->hexdigest());
    };
    for (int i = 1; i <= 20; ++i) write(fmt::format("A001C{:03}.mov", i), 100);
    for (int i = 1; i <= 500; ++i) write(fmt::format("meta/A001F{:04}.ari", i), 1);
    std::ofstream(card / "A001.mhl") << "<?xml version=\"1.0\"?>\n<hashlist version=\"1.1\">\n"
                                     << hashes << "</hashlist>\n";
}

void run_import(const fs::path& card, const fs::path& dest) {
    const auto manifest = uploader::mhl::find_manifest(card);
    if (!manifest) throw std::runtime_error("no MHL in " + card.string());
    for (const char* pass : {"import", "re-import"}) {
        const Io before = io_of("self");
        const auto t = std::chrono::steady_clock::now();
        const auto got = node::importer::copy_card(*manifest, dest);
        const double s = seconds_since(t);
        const Io after = io_of("self");
        fmt::print("copy_card {:<10} {:6.2f} s  read {:6.0f} MiB  written {:6.0f} MiB  copied {} skipped {} ok {}\n",
                   pass, s, double(after.rchar - before.rchar) / 1048576, double(after.wchar - before.wchar) / 1048576,
                   got.copied, got.skipped, got.ok());
    }
}

// Runs the command, reading its I/O counters once it has exited and before it is reaped.
std::pair<double, Io> run_tool(const std::vector<std::string>& argv, const fs::path& out_file = {}) {
    const auto t = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!out_file.empty()) {
            FILE* f = std::freopen(out_file.c_str(), "w", stdout);
            (void)f;
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    siginfo_t info{};
    waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
    const double s = seconds_since(t);
    const Io io = io_of(std::to_string(pid));
    waitpid(pid, nullptr, 0);
    return {s, io};
}

void run_tools(const fs::path& card, const fs::path& dest) {
    const auto [cp_s, cp_io] = run_tool({"cp", "-r", "--reflink=never", card.string(), dest.string()});
    std::vector<std::string> hash = {"xxhsum", "-H1"};
    for (const auto& e : fs::recursive_directory_iterator(dest))
        if (e.is_regular_file()) hash.push_back(e.path().string());
    const auto [x_s, x_io] = run_tool(hash, dest.parent_path() / "xxhsum.out");
    fmt::print("cp -r                {:6.2f} s  read {:6.0f} MiB  written {:6.0f} MiB\n", cp_s,
               double(cp_io.rchar) / 1048576, double(cp_io.wchar) / 1048576);
    fmt::print("xxhsum -H1 (copy)    {:6.2f} s  read {:6.0f} MiB\n", x_s, double(x_io.rchar) / 1048576);
    fmt::print("cp + xxhsum          {:6.2f} s  read {:6.0f} MiB\n", cp_s + x_s,
               double(cp_io.rchar + x_io.rchar) / 1048576);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "make") {
            make_card(args[1]);
        } else if (args.size() == 3 && args[0] == "run") {
            run_import(args[1], args[2]);
        } else if (args.size() == 3 && args[0] == "tools") {
            run_tools(args[1], args[2]);
        } else {
            fmt::print(stderr, "usage: qz-bench-import-card make <folder> | run <card> <dest> | tools <card> <dest>\n");
            return 2;
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}\n", e.what());
        return 1;
    }
    return 0;
}
