#pragma once
// Long-term AWS keys the way the AWS command line finds them, without instance metadata: the
// environment's AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN), then a
// profile of the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials,
// section "[name]") and of the config file (AWS_CONFIG_FILE, else ~/.aws/config, section
// "[profile name]", or "[default]" for the default profile).
//
//   auto keys = default_chain(process_environment());      // nullopt: nothing anywhere
//   auto named = find_profile("admin", process_environment());
//   if (!named.found) throw ...;                           // no such profile in either file
//
// Key values never reach an error text.

#include "qz_uploader/s3/sigv4.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qz::s3 {

//! Looks an environment variable up (nullopt: unset).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

//! The process's own environment.
EnvLookup process_environment();

//! The keys of the section "[title]" of an AWS credentials or config file's text (first of
//! several sections of that title; later keys of it replace earlier ones); nullopt when none.
//! Lines beginning "#" or ";" are comments.
std::optional<std::map<std::string, std::string>> parse_section(std::string_view text, std::string_view title);

struct ProfileLookup {
    //! A section of that name stands in the credentials or the config file.
    bool found = false;
    //! Its keys, when the first file that has the section gives both the key id and the secret.
    std::optional<AwsCredentials> keys;
};

//! The profile's keys from the credentials file, then from the config file. Files that are
//! missing count as empty; one that cannot be read throws base::Error naming it.
ProfileLookup find_profile(const std::string& profile, const EnvLookup& env);

//! The environment's keys when both the key id and the secret are set, else the profile named
//! by AWS_PROFILE ("default" when unset). Throws base::Error "AWS profile '{name}' not found"
//! when AWS_PROFILE names a profile that neither file has; nullopt when nothing gives keys.
std::optional<AwsCredentials> default_chain(const EnvLookup& env);

}  // namespace qz::s3
