// The AWS key chain on real files: the environment first, then the profile of the shared
// credentials file, then of the config file; a named profile that neither has is an error. The
// administrator's keys for STS come from the same chain, with errors that say what to set.

#include "qz_uploader/s3/aws_profile.hpp"

#include "base/error.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace qz::s3 {
namespace {

using ::testing::HasSubstr;

TEST(AwsProfile, Chain) {
    // Stands for the home folder. The variables come from a lookup function built on each row's
    // map, so the settings of the machine running the test play no part.
    test::TempDir home;
    const std::string h = home.path().string();
    // The file mixes spacing around "=", a comment line and a section without a secret, so the
    // reader has to cope with all three.
    test::write_file(home / ".aws/credentials",
                     "[default]\naws_access_key_id = AKDEFAULT\naws_secret_access_key = SKD\n"
                     "# a comment\n[admin]\naws_access_key_id=AKADMIN\naws_secret_access_key=SKA\n"
                     "aws_session_token = TA\n[half]\naws_access_key_id = AKHALF\n");
    // Sections here are named "profile x"; cfgbare lacks that word and must not be found. The half
    // profile is complete here, unlike in the credentials file.
    test::write_file(home / ".aws/config",
                     "[profile cfg]\naws_access_key_id = AKCFG\naws_secret_access_key = SKC\n"
                     "[profile half]\naws_access_key_id = AKHALF2\naws_secret_access_key = SKH\n"
                     "[cfgbare]\naws_access_key_id = AKBARE\naws_secret_access_key = SKB\n");
    test::write_file(home / "other", "[default]\naws_access_key_id = AKOTHER\naws_secret_access_key = SKO\n");
    struct Row {
        std::string name;
        std::map<std::string, std::string> env;
        std::string key_id;  // "" none; "!" an error
    };
    // An access key id counts only along with its secret: AKENV alone falls through to the default
    // profile, and AKHALF gives way to the complete AKHALF2 in the config file.
    const std::vector<Row> rows = {
        {"environment first", {{"HOME", h}, {"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "S"}}, "AKENV"},
        {"only a key id in the environment", {{"HOME", h}, {"AWS_ACCESS_KEY_ID", "AKENV"}}, "AKDEFAULT"},
        {"named profile", {{"HOME", h}, {"AWS_PROFILE", "admin"}}, "AKADMIN"},
        {"profile of the config file", {{"HOME", h}, {"AWS_PROFILE", "cfg"}}, "AKCFG"},
        {"half in credentials, whole in config", {{"HOME", h}, {"AWS_PROFILE", "half"}}, "AKHALF2"},
        {"config sections need the word profile", {{"HOME", h}, {"AWS_PROFILE", "cfgbare"}}, "!"},
        {"missing named profile", {{"HOME", h}, {"AWS_PROFILE", "nope"}}, "!"},
        {"another credentials file", {{"HOME", h}, {"AWS_SHARED_CREDENTIALS_FILE", h + "/other"}}, "AKOTHER"},
        {"nothing at all", {{"HOME", h + "/empty"}}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A variable missing from the row is reported as unset, which is not the same as set to an
        // empty string.
        const EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
            auto it = row.env.find(name);
            if (it == row.env.end()) return std::nullopt;
            return it->second;
        };
        // Naming a profile that cannot be found throws, while having no keys anywhere is an
        // ordinary empty result, so the two need separate checks.
        if (row.key_id == "!") {
            EXPECT_THROW(default_chain(env), base::Error);
            continue;
        }
        const auto keys = default_chain(env);
        EXPECT_EQ(keys ? keys->access_key_id : "", row.key_id);
    }
    // Sets only HOME, so the profile looked up is the one passed as argument, not one taken from
    // AWS_PROFILE.
    const EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return h;
        return std::nullopt;
    };
    EXPECT_EQ(find_profile("admin", env).keys->session_token, "TA");
    // Unlike default_chain, find_profile does not throw for an unknown name; it says so in found
    // and leaves the decision to its caller.
    EXPECT_FALSE(find_profile("nope", env).found);
    EXPECT_TRUE(find_profile("cfg", env).found);
}

// Uses the same sources as the chain above, but here finding nothing is an error as well, since
// the caller cannot go on without keys.
TEST(CliTicket, AdministratorKeys) {
    test::TempDir home;
    test::write_file(home / ".aws/credentials",
                     "# keys\n[default]\naws_access_key_id = AKDEFAULT\naws_secret_access_key = sdefault\n\n"
                     "[admin]\naws_access_key_id=AKADMIN\naws_secret_access_key=sadmin\naws_session_token = tadmin\n"
                     "[half]\naws_access_key_id=AKHALF\n");
    test::write_file(home / "other", "[default]\naws_access_key_id=AKOTHER\naws_secret_access_key=sother\n");
    // In the config file the default section goes without the word "profile", unlike the named
    // ones.
    test::write_file(home / "config-only", "[default]\naws_access_key_id=AKCONFIG\naws_secret_access_key=sconfig\n");
    struct Row {
        const char* name;
        std::map<std::string, std::string> env;
        std::string key;
        std::string token;
        // A fragment the message must contain; empty means that the row must succeed.
        std::string error;
    };
    const std::string h = home.path().string();
    // The first row also names the admin profile, to show that complete environment keys win over
    // it, with their own token. Its HOME does hold usable files, so the win is not for lack of a
    // rival.
    const std::vector<Row> rows = {
        {"environment keys win",
         {{"AWS_ACCESS_KEY_ID", "AKENV"},
          {"AWS_SECRET_ACCESS_KEY", "senv"},
          {"AWS_SESSION_TOKEN", "tenv"},
          {"AWS_PROFILE", "admin"},
          {"HOME", h}},
         "AKENV",
         "tenv",
         ""},
        {"default profile", {{"HOME", h}}, "AKDEFAULT", "", ""},
        {"named profile", {{"HOME", h}, {"AWS_PROFILE", "admin"}}, "AKADMIN", "tadmin", ""},
        {"only an access key in the environment", {{"HOME", h}, {"AWS_ACCESS_KEY_ID", "AKENV"}}, "AKDEFAULT", "", ""},
        {"another credentials file", {{"HOME", h}, {"AWS_SHARED_CREDENTIALS_FILE", h + "/other"}}, "AKOTHER", "", ""},
        {"keys only in the config file",
         {{"HOME", h + "/empty"}, {"AWS_CONFIG_FILE", h + "/config-only"}},
         "AKCONFIG",
         "",
         ""},
        {"unknown profile",
         {{"HOME", h}, {"AWS_PROFILE", "nope"}},
         "",
         "",
         "AWS profile 'nope' not found in " + h + "/.aws/credentials"},
        {"profile without a secret",
         {{"HOME", h}, {"AWS_PROFILE", "half"}},
         "",
         "",
         "lacks aws_access_key_id or aws_secret_access_key"},
        {"nothing at all", {{"HOME", h + "/empty"}}, "", "", "No AWS credentials for STS: set AWS_ACCESS_KEY_ID"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto env = [&](const std::string& name) -> std::optional<std::string> {
            auto it = row.env.find(name);
            return it == row.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        try {
            const auto keys = sts_keys(env);
            // Catches an error row that did not throw. The check does not stop the test, so the
            // comparisons after it still run.
            EXPECT_TRUE(row.error.empty()) << "no error";
            EXPECT_EQ(keys.access_key_id, row.key);
            EXPECT_EQ(keys.session_token, row.token);
            EXPECT_FALSE(keys.secret_access_key.empty());
        } catch (const base::Error& e) {
            // The other way round: a row that should succeed has thrown, and the message is
            // printed to show why.
            EXPECT_FALSE(row.error.empty()) << e.what();
            EXPECT_THAT(e.what(), HasSubstr(row.error));
            // The unknown and the half profile are looked up in the very file that holds this
            // secret, so a message quoting the file's contents would fail here.
            EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("sadmin")));
        }
    }
}

}  // namespace
}  // namespace qz::s3
