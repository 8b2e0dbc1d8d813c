/*
 * Turns the three mode enums into their setting texts and back through one name table each, so
 * both directions stay in step. The other functions settle values with a fallback, such as the
 * bucket, the bearer token or a folder path. For the bucket's environment variable and the token
 * alike, an empty text counts as not given.
 */
#include "qz_dailies_node/pipeline/settings.hpp"

#include "base/enum_names.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"

#include <cstdlib>

#ifndef QZ_DEFAULT_BUCKET
#define QZ_DEFAULT_BUCKET "qz-ingest"
#endif

namespace qz::node::settings {

namespace fs = std::filesystem;

namespace {

constexpr base::EnumNames<Via, 3> VIA_NAMES{{{{Via::automatic, "auto"}, {Via::cdn, "cdn"}, {Via::s3, "s3"}}}};
constexpr base::EnumNames<ResolveMode, 3> RESOLVE_MODE_NAMES{
    {{{ResolveMode::automatic, "auto"}, {ResolveMode::manual, "manual"}, {ResolveMode::skip, "skip"}}}};
constexpr base::EnumNames<VerifyMode, 3> VERIFY_MODE_NAMES{
    {{{VerifyMode::trust, "trust"}, {VerifyMode::deferred, "deferred"}, {VerifyMode::full, "full"}}}};

}  // namespace

std::string_view via_text(Via via) {
    return VIA_NAMES.text(via);
}

std::optional<Via> via_named(std::string_view text) {
    // Lowercased first, so "CDN" gives Via::cdn; the other two lookups pass their text on
    // unchanged.
    return VIA_NAMES.named(base::ascii_lower(text));
}

std::string_view resolve_mode_text(ResolveMode mode) {
    return RESOLVE_MODE_NAMES.text(mode);
}

std::optional<ResolveMode> resolve_mode_named(std::string_view text) {
    return RESOLVE_MODE_NAMES.named(text);
}

std::string_view verify_mode_text(VerifyMode mode) {
    return VERIFY_MODE_NAMES.text(mode);
}

std::optional<VerifyMode> verify_mode_named(std::string_view text) {
    return VERIFY_MODE_NAMES.named(text);
}

VerifyMode verify_mode_of(std::string_view text, bool size_only) {
    const VerifyMode mode = verify_mode_named(text).value_or(VerifyMode::full);
    // Only full gives way to the switch: "deferred" stays deferred with size_only set, while an
    // unknown text becomes full first and then trust.
    return mode == VerifyMode::full && size_only ? VerifyMode::trust : mode;
}

bool has_text(const std::optional<std::string>& value) {
    return value && !value->empty();
}

std::string default_bucket() {
    if (const char* set = std::getenv("QZ_DEFAULT_BUCKET"); set && *set) return set;
    return QZ_DEFAULT_BUCKET;
}

SharedText& SharedText::operator=(const SharedText& other) {
    // get() releases the other object's lock before set() takes this one, so threads assigning a =
    // b and b = a at once cannot deadlock.
    if (this != &other) set(other.get());
    return *this;
}

std::optional<std::string> SharedText::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void SharedText::set(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
}

std::optional<std::string> NodeConfig::auth_token() const {
    // A session takes precedence even when it holds no token: the fixed token is not tried then.
    std::optional<std::string> value = session ? session->token() : token.get();
    if (!has_text(value)) return std::nullopt;
    return value;
}

fs::path absolute_home(const std::string& path) {
    std::error_code ec;
    fs::path expanded = base::expand_user(path);
    fs::path abs = fs::absolute(expanded, ec);
    // When no absolute path can be formed, the expanded one is normalised as it stands.
    return (ec ? expanded : abs).lexically_normal();
}

void put_local_json(const fs::path& path, const Json& value) {
    base::write_json_atomic(path, value, {.indent = 2});
}

}  // namespace qz::node::settings
