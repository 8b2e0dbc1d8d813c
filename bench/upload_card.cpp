// The uploader as a command, for bench/upload.sh to time beside aws s3 cp and rclone against
// the loopback sink (QZ_S3_ENDPOINT):
//
//   qz-bench-upload mhl CARD                  writes CARD/<name>.mhl, size-only, every file
//   qz-bench-upload verify STATE CARD         verify_card alone (hashes every file)
//   qz-bench-upload upload STATE CARD [MiB] [workers]
//                                             process_card (after verify: nothing is hashed)

#include "qz_uploader/transfer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace qz::uploader;
namespace fs = std::filesystem;

// Hands out the same fixed values on every call, so obtaining credentials adds next to nothing to
// the measured time.
class FixedProvider final : public CredentialProvider {
public:
    Credentials current() override {
        return {.access_key_id = "bench",
                .secret_access_key = "bench",
                .session_token = "bench",
                .bucket = "bench",
                .prefix = "projects/bench/ocf/DAY01/",
                .region = "us-east-1"};
    }
};

// Collects the paths first and opens the manifest afterwards, so the new file cannot list itself.
// The return value is used as the process exit status.
int write_mhl(const fs::path& card) {
    std::vector<fs::path> files;
    // Skipping .mhl files keeps a manifest from an earlier run out of the list.
    for (const auto& e : fs::recursive_directory_iterator(card))
        if (e.is_regular_file() && e.path().extension() != ".mhl") files.push_back(e.path());
    // Directory iteration has no specified order; sorting gives an unchanged card the same
    // manifest each time.
    std::sort(files.begin(), files.end());
    std::ofstream out(card / (card.filename().string() + ".mhl"));
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n";
    for (const auto& f : files)
        out << fmt::format("  <hash><file>{}</file><size>{}</size></hash>\n", fs::relative(f, card).string(),
                           fs::file_size(f));
    out << "</hashlist>\n";
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the count check below because this mode takes no STATE: its three arguments
    // would fail argc < 4.
    if (argc >= 3 && std::string(argv[1]) == "mhl") return write_mhl(argv[2]);
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: qz-bench-upload mhl CARD | verify STATE CARD | upload STATE CARD [MiB] [workers]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const auto manifest = mhl::find_manifest(argv[3]);
    if (!manifest) {
        std::fprintf(stderr, "no manifest in %s\n", argv[3]);
        return 2;
    }
    // Given in MiB and converted to bytes below: the default 64 becomes 67108864.
    const std::int64_t part_mib = argc > 4 ? std::stoll(argv[4]) : 64;
    const int workers = argc > 5 ? std::stoi(argv[5]) : 8;
    auto state = std::make_shared<state::State>(argv[2]);
    transfer::Uploader up(
        std::make_shared<FixedProvider>(), state,
        {.part_size = part_mib * 1024 * 1024, .concurrency = workers, .log = [](std::string_view) {}});
    // Started after the manifest lookup and the uploader's construction, so the figure covers only
    // the card work.
    const auto start = std::chrono::steady_clock::now();
    transfer::CardResult result;
    // verify_card fills the result passed to it, while process_card returns its own; any mode but
    // "verify" reaches the latter.
    if (mode == "verify") {
        up.verify_card(*manifest, result);
    } else {
        result = up.process_card(*manifest);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s %s: %d verified, %d uploaded, %zu failed, %.3f s\n", mode.c_str(), manifest->card_name().c_str(),
                result.verified, result.uploaded, result.failed.size(), seconds);
    // 1 means the card's result was not ok; 2 is kept for bad usage or a missing manifest.
    return result.ok() ? 0 : 1;
}
