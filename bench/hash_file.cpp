// Hashes one file with file_hashes and prints each digest and the pass's wall time, so the
// bench script can put it beside xxhsum, md5sum and openssl on the same file. "crc32" among the
// names adds the CRC32 of the same read (file_digests), as the uploader's verification does.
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
    bool crc32 = false;
    std::string list = argv[2];
    for (std::size_t start = 0; start <= list.size();) {
        const auto comma = list.find(',', start);
        const auto end = comma == std::string::npos ? list.size() : comma;
        if (end > start) {
            std::string name = list.substr(start, end - start);
            if (name == "crc32")
                crc32 = true;
            else
                algos.push_back(std::move(name));
        }
        start = end + 1;
    }
    try {
        const auto t0 = std::chrono::steady_clock::now();
        std::uint64_t bytes = 0;
        const auto count = [&](std::uint64_t n) { bytes += n; };
        qz::uploader::hashing::FileDigests digests;
        if (crc32)
            digests = qz::uploader::hashing::file_digests(argv[1], algos, count);
        else
            digests.hashes = qz::uploader::hashing::file_hashes(argv[1], algos, count);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        for (const auto& [algo, digest] : digests.hashes) std::printf("%s %s\n", algo.c_str(), digest.c_str());
        if (crc32) std::printf("crc32 %08x\n", digests.crc32);
        std::printf("seconds %.4f bytes %llu\n", took.count(), static_cast<unsigned long long>(bytes));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
