// A process for the crash-and-resume test: uploads one card against the local S3 stand-in
// (QZ_S3_ENDPOINT) with one part worker and stops dead after a given number of parts, waiting
// there for the test to kill it.
//
//   qz_upload_child <state root> <card folder> <bucket> <prefix> <parts before stopping>

#include "qz_uploader/transfer.hpp"

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class FixedProvider final : public qz::uploader::CredentialProvider {
public:
    explicit FixedProvider(qz::uploader::Credentials c) : credentials_(std::move(c)) {}
    qz::uploader::Credentials current() override { return credentials_; }

private:
    qz::uploader::Credentials credentials_;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace qz::uploader;
    if (argc != 6) {
        std::fprintf(stderr, "usage: qz_upload_child STATE CARD BUCKET PREFIX PARTS\n");
        return 2;
    }
    const auto manifest = mhl::find_manifest(argv[2]);
    if (!manifest) {
        std::fprintf(stderr, "no manifest in %s\n", argv[2]);
        return 2;
    }
    auto provider = std::make_shared<FixedProvider>(Credentials{.access_key_id = "testing",
                                                                .secret_access_key = "testing",
                                                                .session_token = "testing",
                                                                .bucket = argv[3],
                                                                .prefix = argv[4],
                                                                .region = "us-east-1"});
    auto state = std::make_shared<state::State>(argv[1]);
    transfer::Uploader up(provider, state, {.part_size = transfer::MIN_PART_SIZE, .concurrency = 1});

    transfer::CardResult verified;
    up.verify_card(*manifest, verified);
    const std::size_t stop_at = std::stoull(argv[5]);
    // Progress comes as bytes go out; once the state holds the parts asked for, the process only
    // waits for its end.
    up.set_progress([&](std::uint64_t) {
        for (const auto& row : state->files_of(manifest->card_name()))
            if (row.parts && row.parts->size() >= stop_at)
                while (true) ::pause();
    });
    up.process_card(*manifest);
    std::fprintf(stderr, "the upload ended before it was stopped\n");
    return 3;
}
