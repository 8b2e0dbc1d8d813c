// The node's S3 client: the profile its keys come from.

#include "qz_dailies_node/pipeline/storage.hpp"

#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qz::node::storage {
namespace {

using settings::NodeConfig;
using test::error_of;

// The profile is left unset; the test assigns one before each make_s3 call.
NodeConfig config(const std::string& work = "/tmp/qz-node-test") {
    return NodeConfig{.project_id = "4f1c-9a2e", .day = "DAY03", .recipe_path = std::nullopt, .work_dir = work};
}

TEST(MakeS3, MissingNamedProfileFailsNamingIt) {
    test::TempDir home;
    // The two files name their sections differently: plain [admin] in credentials, but [profile
    // viaconfig] in config. A profile found in either one must be accepted.
    test::write_file(home / ".aws/credentials", "[admin]\naws_access_key_id = AK\naws_secret_access_key = SK\n");
    test::write_file(home / ".aws/config",
                     "[profile viaconfig]\naws_access_key_id = AK2\naws_secret_access_key = S2\n");
    const char* old_home = std::getenv("HOME");
    // Copied now because the setenv below may invalidate the pointer.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    NodeConfig c = config();
    c.profile = "nope";
    // The failure comes from make_s3 itself, before any request, so a mistyped profile shows up at
    // once.
    EXPECT_EQ(error_of([&] { make_s3(c); }), "no existe el perfil de AWS 'nope'");
    c.profile = "admin";
    EXPECT_NE(make_s3(c), nullptr);
    c.profile = "viaconfig";
    EXPECT_NE(make_s3(c), nullptr);
    ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace qz::node::storage
