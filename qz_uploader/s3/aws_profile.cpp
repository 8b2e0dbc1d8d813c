#include "qz_uploader/s3/aws_profile.hpp"

#include "base/error.hpp"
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

std::string value_of(const EnvLookup& env, const std::string& name) {
    auto v = env(name);
    return v ? *v : std::string();
}

// The file named by the variable, else ~/.aws/<name>.
fs::path aws_file(const EnvLookup& env, const std::string& variable, const std::string& name) {
    const std::string set = value_of(env, variable);
    if (!set.empty()) return set;
    const std::string home = value_of(env, "HOME");
    if (home.empty()) return {};
    return fs::path(home) / ".aws" / name;
}

// The keys of the section of that title ("name" or "profile name"); nullopt when the file or
// the section is missing.
std::optional<std::map<std::string, std::string>> read_section(const fs::path& file, const std::string& title) {
    std::error_code ec;
    if (file.empty() || !fs::is_regular_file(file, ec)) return std::nullopt;
    if (fs::file_size(file, ec) > MAX_FILE || ec)
        throw base::Error(fmt::format("cannot read {}: not an AWS credentials file", file.string()));
    return parse_section(base::read_file(file), title);
}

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
        if (line.front() == '[' && line.back() == ']') {
            inside = base::trim(line.substr(1, line.size() - 2)) == title;
            if (inside && !found) found.emplace();
            continue;
        }
        if (!inside) continue;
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
    if (auto section = read_section(aws_file(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials"), profile)) {
        out.found = true;
        out.keys = keys_of(*section);
        if (out.keys) return out;
    }
    const std::string title = profile == "default" ? profile : "profile " + profile;
    if (auto section = read_section(aws_file(env, "AWS_CONFIG_FILE", "config"), title)) {
        out.found = true;
        if (!out.keys) out.keys = keys_of(*section);
    }
    return out;
}

std::optional<AwsCredentials> default_chain(const EnvLookup& env) {
    if (!value_of(env, "AWS_ACCESS_KEY_ID").empty() && !value_of(env, "AWS_SECRET_ACCESS_KEY").empty())
        return AwsCredentials{value_of(env, "AWS_ACCESS_KEY_ID"), value_of(env, "AWS_SECRET_ACCESS_KEY"),
                              value_of(env, "AWS_SESSION_TOKEN")};
    const std::string named = value_of(env, "AWS_PROFILE");
    ProfileLookup lookup = find_profile(named.empty() ? "default" : named, env);
    if (!named.empty() && !lookup.found)
        throw base::Error(fmt::format("AWS profile '{}' not found", base::sanitize_utf8(named)));
    return lookup.keys;
}

}  // namespace qz::s3
