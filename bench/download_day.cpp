// The node's bucket download as a command, for bench/download.sh to time beside aws s3 cp and
// curl against the loopback day source (bench/s3_day_source.cpp).
//
//   qz-bench-download s3 ENDPOINT BUCKET PROJECT DAY DEST [CONCURRENCY]
//       list_day, then download_day straight from S3 (64 MiB parts)
//   qz-bench-download cdn SERVER PROJECT DAY KEY SIZE DEST [CONCURRENCY]
//       one object through CdnTransport (64 MiB chunks)
//
// Prints one line: "files N bytes B seconds S MB/s R".

#include "qz_dailies_node/pipeline/cdn.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"
#include "qz_uploader/s3/curl_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace qz;
    const std::vector<std::string> a(argv + 1, argv + argc);
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t bytes = 0;
    int files = 0;
    try {
        if (a.size() >= 6 && a[0] == "s3") {
            s3::CurlClient client({.region = "us-east-1",
                                   .credentials =
                                       [] {
                                           return s3::AwsCredentials{"bench", "bench", ""};
                                       },
                                   .endpoint = a[1]});
            const auto day = node::fetch::list_day(client, a[2], a[3], a[4]);
            const int concurrency = a.size() > 6 ? std::stoi(a[6]) : 8;
            const auto result = node::fetch::download_day(client, day, a[5], {.concurrency = concurrency});
            if (!result.ok()) {
                std::fprintf(stderr, "%zu files failed\n", result.failed.size());
                return 1;
            }
            bytes = result.bytes;
            files = result.files;
        } else if (a.size() >= 7 && a[0] == "cdn") {
            const int concurrency = a.size() > 7 ? std::stoi(a[7]) : 8;
            node::cdn::CdnTransport transport(a[1], "bench-token", a[2], a[3], {.concurrency = concurrency});
            const node::fetch::RemoteFile file{a[4], std::stoull(a[5]), a[4]};
            transport.prepare({file});
            transport.download(file, a[6], {}, {});
            bytes = file.size;
            files = 1;
        } else {
            std::fprintf(stderr,
                         "usage: qz-bench-download s3 ENDPOINT BUCKET PROJECT DAY DEST [N]\n"
                         "       qz-bench-download cdn SERVER PROJECT DAY KEY SIZE DEST [N]\n");
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s\n", fmt::format("files {} bytes {} seconds {:.3f} MB/s {:.1f}", files, bytes, seconds,
                                    static_cast<double>(bytes) / 1e6 / seconds)
                            .c_str());
    return 0;
}
