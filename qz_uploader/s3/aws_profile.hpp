#pragma once
// Long-term AWS keys the way the AWS command line finds them, without instance metadata: the
// environment's AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN), then a
// profile of the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials,
// section "[name]") and of the config file (AWS_CONFIG_FILE, else ~/.aws/config, section
// "[profile name]", or "[default]" for the default profile).
//
//   auto keys = default_chain(process_environment());      // nullopt: nothing anywhere
//   auto named = find_profile("admin", process_environment());
//   if (!named.found) return;                              // no such profile in either file
//   auto admin = sts_keys(process_environment());          // or an error naming what to set
//
// Every user of AWS keys (the node's storage, the ingest's tickets) looks them up through
// look_up_chain, so keys that one finds the other finds too. Key values never reach an error
// text.

#include "qz_uploader/s3/sigv4.hpp"

#include <filesystem>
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
    //! The files looked in: the credentials file, then the config file ("" without HOME).
    std::filesystem::path credentials_file;
    std::filesystem::path config_file;
    //! The first of them that has the section ("" when none has).
    std::filesystem::path section_file;
};

//! The profile's keys from the credentials file, then from the config file. Files that are
//! missing count as empty; one that cannot be read throws base::Error naming it.
ProfileLookup find_profile(const std::string& profile, const EnvLookup& env);

//! Where the chain found keys, or why it found none.
struct ChainLookup {
    //! The keys; nullopt when nothing gives both a key id and a secret.
    std::optional<AwsCredentials> keys;
    //! Both AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are set; the files were not read.
    bool from_environment = false;
    //! The profile looked up: AWS_PROFILE, else "default".
    std::string profile;
    //! AWS_PROFILE named it.
    bool named = false;
    //! The profile's lookup in the two files (when the environment gave no keys).
    ProfileLookup lookup;
};

//! The chain: the environment's keys when both the key id and the secret are set, else the
//! profile named by AWS_PROFILE ("default" when unset) from the credentials file, then from the
//! config file. Throws what find_profile throws; never throws for keys that are not there.
ChainLookup look_up_chain(const EnvLookup& env);

//! The chain's keys. Throws base::Error "AWS profile '{name}' not found" when AWS_PROFILE names
//! a profile that neither file has; nullopt when nothing gives keys.
std::optional<AwsCredentials> default_chain(const EnvLookup& env);

//! The chain's keys for an administrator's STS call, or base::Error naming what to set: "No AWS
//! credentials for STS: ..." when nothing gives keys and no profile was named, "AWS profile
//! '{name}': there is no {file} or {file}" when neither file exists, "AWS profile '{name}' not found in
//! {file} or {file}" when neither has it, "AWS profile '{name}' in {file} lacks
//! aws_access_key_id or aws_secret_access_key" when it is there without both.
AwsCredentials sts_keys(const EnvLookup& env);

}  // namespace qz::s3
