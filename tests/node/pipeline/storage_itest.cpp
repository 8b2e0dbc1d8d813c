// The node's S3 client against moto_server on loopback: keys from the environment, from a
// named profile of a credentials file, and none at all.

#include "qz_dailies_node/pipeline/storage.hpp"

#include "standins/s3/moto.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qz::node::storage {
namespace {

namespace fs = std::filesystem;
using settings::NodeConfig;
using test::error_of;

// Environment variables set for one test and put back afterwards.
class Env {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        // Only the first change of a name records the old value. The test sets AWS_ACCESS_KEY_ID
        // and then removes it, and what comes back at the end is still the value from before the
        // test.
        if (!saved_.count(name)) {
            // The pointer from getenv may stop being valid after a setenv, so the text is copied
            // before the variable is changed.
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ~Env() {
        // Every name here is already saved, so set() adds nothing to the map while it is being
        // walked.
        for (const auto& [name, value] : saved_) set(name, value);
    }

private:
    // An empty optional means the variable did not exist, so restoring it removes it instead of
    // setting it to an empty text.
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(MakeS3, ReachesTheBucketWithEnvironmentOrProfileKeys) {
    standin::s3::MotoServer moto;
    moto.create_bucket("qz-node");
    test::TempDir home;
    test::write_file(home / "creds", "[node]\naws_access_key_id = AKNODE\naws_secret_access_key = SKNODE\n");
    // Declared after the server and the folder, so it is destroyed first and the variables stop
    // pointing at them before they go away.
    Env env;
    env.set("QZ_S3_ENDPOINT", moto.endpoint());
    // Together with the cleared profile and config variables, this keeps the user's own AWS files
    // out of the test.
    env.set("HOME", home.path().string());
    env.set("AWS_PROFILE", std::nullopt);
    env.set("AWS_CONFIG_FILE", std::nullopt);
    env.set("AWS_SHARED_CREDENTIALS_FILE", (home / "creds").string());
    env.set("AWS_ACCESS_KEY_ID", "AKENV");
    env.set("AWS_SECRET_ACCESS_KEY", "SKENV");
    env.set("AWS_SESSION_TOKEN", std::nullopt);

    NodeConfig cfg{.project_id = "p1", .day = "DAY01", .recipe_path = std::nullopt, .work_dir = home.path().string()};
    auto s3 = make_s3(cfg);
    s3->put_object(
        {.bucket = "qz-node", .key = "projects/p1/ocf/DAY01/A001/a.mov", .body = s3::Body::from_string("abc")});
    // The environment keys are still set at this point, so this covers a named profile being used
    // alongside them.
    cfg.profile = "node";
    auto named = make_s3(cfg);
    // The second client lists what the first one stored, which shows that both reach the same
    // bucket; "abc" gives the size of 3.
    const auto listed = named->list_objects_v2({.bucket = "qz-node", .prefix = "projects/p1/"});
    ASSERT_EQ(listed.contents.size(), 1u);
    EXPECT_EQ(listed.contents[0].size, 3u);

    // Each source of keys is closed in turn: both variables, the credentials file, now a path that
    // does not exist, and then the profile. The temporary HOME has no .aws folder to fall back on.
    env.set("AWS_ACCESS_KEY_ID", std::nullopt);
    env.set("AWS_SECRET_ACCESS_KEY", std::nullopt);
    env.set("AWS_SHARED_CREDENTIALS_FILE", (home / "none").string());
    cfg.profile.reset();
    auto without = make_s3(cfg);  // made; every request says what is missing
    EXPECT_NE(error_of([&] { without->list_objects_v2({.bucket = "qz-node"}); }).find("sin credenciales de AWS"),
              std::string::npos);
}

}  // namespace
}  // namespace qz::node::storage
