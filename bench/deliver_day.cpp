// The node's deliveries as a command, for bench/deliver.sh to time beside aws s3 cp and curl -T
// against the loopback S3 sink (bench/s3_sink.cpp):
//
//   qz-bench-deliver bucket <endpoint> <folder>   upload_dir of the folder, 8 parts of 64 MiB at once
//   qz-bench-deliver drive <endpoint> <file>      a QZ Drive multipart upload, 4 workers, 64 MiB
//                                                 parts, URLs presigned for the sink by a Varnex
//                                                 stand-in in this process
//
// Prints the bytes sent, the seconds, and (drive) the process's resident size just before the
// upload, so the peak that /usr/bin/time reports can be set against it.

#include "qz_dailies_node/pipeline/deliver.hpp"
#include "qz_dailies_node/pipeline/deliver_drive.hpp"
#include "qz_uploader/s3/curl_client.hpp"
#include "standins/varnex/server.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

namespace {

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qz;
    if (argc != 4) {
        std::cerr << "usage: qz-bench-deliver bucket|drive <endpoint> <path>\n";
        return 2;
    }
    const std::string mode = argv[1];
    const std::string endpoint = argv[2];
    const std::filesystem::path path = argv[3];
    const auto started = std::chrono::steady_clock::now();
    const auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    try {
        if (mode == "bucket") {
            s3::CurlClient client({.region = "us-east-1",
                                   .credentials =
                                       [] {
                                           return s3::AwsCredentials{"bench", "bench", ""};
                                       },
                                   .endpoint = endpoint});
            const auto r = node::deliver::upload_dir(client, "bench", "deliver/", path,
                                                     {.concurrency = 8, .skip_existing = false});
            if (!r.ok()) throw base::Error("a file failed");
            fmt::print("bytes {} seconds {:.3f}\n", r.bytes, seconds());
        } else if (mode == "drive") {
            standin::varnex::Server server({.token = "",
                                            .s3_endpoint = endpoint,
                                            .bucket = "bench",
                                            .access_key = "bench",
                                            .secret_key = "bench"});
            server.start();
            server.set_drive({.part_size = 64 << 20, .to_s3 = true});
            node::deliver_drive::DriveClient drive(server.url(), "", "p1");
            const long idle = rss_kib();
            const auto t0 = std::chrono::steady_clock::now();
            drive.upload(path, path.filename().string(), std::nullopt, {.concurrency = 4});
            fmt::print("bytes {} seconds {:.3f} idle_rss_kib {}\n", std::filesystem::file_size(path),
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), idle);
        } else {
            std::cerr << "unknown mode " << mode << "\n";
            return 2;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
