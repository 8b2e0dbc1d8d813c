/*
 * Finds long-term AWS keys in the environment, then in one profile of two INI-style files, and
 * turns a failed search into an error that says what was missing. look_up_chain does the whole
 * search and records how it went; default_chain and sts_keys both start from that record and
 * differ in what they make of a search without keys. Below it, find_profile settles the files and
 * section titles, read_section loads a file and parse_section extracts one section. Nothing is
 * cached between calls, and the files are not opened when the environment already gives both keys.
 */
#include "qz_uploader/s3/aws_profile.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

namespace qz::s3 {

namespace fs = std::filesystem;

namespace {

// Credentials files are small; a larger one is not one of them.
constexpr std::uintmax_t MAX_FILE = 1 << 20;

// Folds unset and empty into one case, so a variable exported as "" counts as not set throughout
// the search.
std::string value_of(const EnvLookup& env, const std::string& name) {
    auto v = env(name);
    return v ? *v : std::string();
}

// The file named by the variable, else ~/.aws/<name>.
fs::path aws_file(const EnvLookup& env, const std::string& variable, const std::string& name) {
    const std::string set = value_of(env, variable);
    if (!set.empty()) return set;
    const std::string home = value_of(env, "HOME");
    // Without HOME there is no default place; the empty path makes read_section report the section
    // as missing.
    if (home.empty()) return {};
    return fs::path(home) / ".aws" / name;
}

// The keys of the section of that title ("name" or "profile name"); nullopt when the file or
// the section is missing.
std::optional<std::map<std::string, std::string>> read_section(const fs::path& file, const std::string& title) {
    std::error_code ec;
    // The error_code overload keeps a path that cannot be examined from throwing; it counts as a
    // missing file.
    if (file.empty() || !fs::is_regular_file(file, ec)) return std::nullopt;
    std::string text;
    // Read without waiting, in case a FIFO took the file's place after the check.
    try {
        text = base::read_regular_file(file, {.max_size = MAX_FILE});
    } catch (const base::NotRegularFileError&) {
        // The path stopped being a regular file after the check above, so it gets the same answer
        // as one that never was.
        return std::nullopt;
    } catch (const base::FileTooLargeError&) {
        throw base::Error(fmt::format("cannot read {}: not an AWS credentials file", file.string()));
    }
    return parse_section(text, title);
}

// Used by sts_keys only to choose between two error texts, so it accepts anything that exists, not
// just regular files.
bool file_exists(const fs::path& file) {
    std::error_code ec;
    return !file.empty() && fs::exists(file, ec);
}

// Takes the id and the secret from one section or gives nothing, so a pair is never put together
// from two files. The session token is optional and stays empty when absent.
std::optional<AwsCredentials> keys_of(const std::map<std::string, std::string>& section) {
    auto key = [&](const char* name) {
        auto it = section.find(name);
        return it == section.end() ? std::string() : it->second;
    };
    if (key("aws_access_key_id").empty() || key("aws_secret_access_key").empty()) return std::nullopt;
    return AwsCredentials{key("aws_access_key_id"), key("aws_secret_access_key"), key("aws_session_token")};
}

}  // namespace

std::optional<std::map<std::string, std::string>> parse_section(std::string_view text, std::string_view title) {
    std::optional<std::map<std::string, std::string>> found;
    bool inside = false;
    std::istringstream lines{std::string(text)};
    std::string raw;
    while (std::getline(lines, raw)) {
        const std::string line = base::trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        // Both brackets are needed, so the line has at least two characters and size() - 2 cannot
        // wrap.
        if (line.front() == '[' && line.back() == ']') {
            inside = base::trim(line.substr(1, line.size() - 2)) == title;
            // The map is created at the title, not at the first key: a section without keys gives
            // an empty map, which callers can tell from nullopt, no such section.
            if (inside && !found) found.emplace();
            continue;
        }
        if (!inside) continue;
        // Splits at the first "=", so a value may contain more of them: "k = ab=cd" gives "k" the
        // value "ab=cd".
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        (*found)[base::trim(line.substr(0, eq))] = base::trim(line.substr(eq + 1));
    }
    return found;
}

EnvLookup process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name.c_str())) return std::string(v);
        return std::nullopt;
    };
}

ProfileLookup find_profile(const std::string& profile, const EnvLookup& env) {
    ProfileLookup out;
    out.credentials_file = aws_file(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials");
    out.config_file = aws_file(env, "AWS_CONFIG_FILE", "config");
    if (auto section = read_section(out.credentials_file, profile)) {
        out.found = true;
        out.section_file = out.credentials_file;
        out.keys = keys_of(*section);
        // A section that lacks one of the two keys does not end the search; the config file may
        // still give a full pair.
        if (out.keys) return out;
    }
    // The config file titles its sections differently: "admin" is looked up as "[profile admin]",
    // but "default" stays "[default]".
    const std::string title = profile == "default" ? profile : "profile " + profile;
    if (auto section = read_section(out.config_file, title)) {
        // Stays on the credentials file when that had the section too, so the error in sts_keys
        // names the first file holding the profile.
        if (!out.found) out.section_file = out.config_file;
        out.found = true;
        if (!out.keys) out.keys = keys_of(*section);
    }
    return out;
}

ChainLookup look_up_chain(const EnvLookup& env) {
    ChainLookup out;
    // One variable of the pair is not enough: with only the key id set, the search goes on to the
    // profile.
    if (!value_of(env, "AWS_ACCESS_KEY_ID").empty() && !value_of(env, "AWS_SECRET_ACCESS_KEY").empty()) {
        out.from_environment = true;
        out.keys = AwsCredentials{value_of(env, "AWS_ACCESS_KEY_ID"), value_of(env, "AWS_SECRET_ACCESS_KEY"),
                                  value_of(env, "AWS_SESSION_TOKEN")};
        return out;
    }
    const std::string named = value_of(env, "AWS_PROFILE");
    out.named = !named.empty();
    out.profile = out.named ? named : "default";
    out.lookup = find_profile(out.profile, env);
    out.keys = out.lookup.keys;
    return out;
}

std::optional<AwsCredentials> default_chain(const EnvLookup& env) {
    ChainLookup chain = look_up_chain(env);
    // Keys from the environment return before named is set, so a wrong AWS_PROFILE does no harm
    // beside them. A named profile that exists without both keys is no error here and gives
    // nullopt.
    if (chain.named && !chain.lookup.found)
        throw base::Error(fmt::format("AWS profile '{}' not found", base::sanitize_utf8(chain.profile)));
    return chain.keys;
}

AwsCredentials sts_keys(const EnvLookup& env) {
    ChainLookup chain = look_up_chain(env);
    if (chain.keys) return *chain.keys;
    const ProfileLookup& lookup = chain.lookup;
    const std::string profile = base::sanitize_utf8(chain.profile);
    // The order of these checks matters: an incomplete profile is reported first, whether named or
    // default, and the last two texts are reached only for a profile named by AWS_PROFILE.
    if (lookup.found)
        throw base::Error(fmt::format("AWS profile '{}' in {} lacks aws_access_key_id or aws_secret_access_key",
                                      profile, lookup.section_file.string()));
    if (!chain.named)
        throw base::Error(
            "No AWS credentials for STS: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or AWS_PROFILE with a "
            "profile in ~/.aws/credentials");
    if (!file_exists(lookup.credentials_file) && !file_exists(lookup.config_file))
        throw base::Error(fmt::format("AWS profile '{}': there is no {} or {}", profile,
                                      lookup.credentials_file.string(), lookup.config_file.string()));
    throw base::Error(fmt::format("AWS profile '{}' not found in {} or {}", profile, lookup.credentials_file.string(),
                                  lookup.config_file.string()));
}

}  // namespace qz::s3
