// Hashes one file with file_hashes and prints each digest and the pass's wall time, so the
// bench script can put it beside xxhsum, md5sum and openssl on the same file.
//
//   qz-hash-file FILE ALGO[,ALGO...]

#include "qz_uploader/hashing.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE ALGO[,ALGO...]\n", argv[0]);
        return 2;
    }
    std::vector<std::string> algos;
    std::string list = argv[2];
    for (std::size_t start = 0; start <= list.size();) {
        const auto comma = list.find(',', start);
        const auto end = comma == std::string::npos ? list.size() : comma;
        if (end > start) algos.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    try {
        const auto t0 = std::chrono::steady_clock::now();
        std::uint64_t bytes = 0;
        const auto digests = qz::uploader::hashing::file_hashes(argv[1], algos, [&](std::uint64_t n) { bytes += n; });
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        for (const auto& [algo, digest] : digests) std::printf("%s %s\n", algo.c_str(), digest.c_str());
        std::printf("seconds %.4f bytes %llu\n", took.count(), static_cast<unsigned long long>(bytes));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
