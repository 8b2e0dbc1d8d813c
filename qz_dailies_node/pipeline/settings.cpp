#include "qz_dailies_node/pipeline/settings.hpp"

#include "base/enum_names.hpp"
#include "base/error.hpp"
#include "base/iso_time.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/pipeline/cdn.hpp"
#include "qz_uploader/s3/aws_profile.hpp"
#include "qz_uploader/s3/curl_client.hpp"

#include <fmt/format.h>

#include <cstdlib>

#ifndef QZ_DEFAULT_BUCKET
#define QZ_DEFAULT_BUCKET "qz-ingest"
#endif

namespace qz::node::settings {

namespace fs = std::filesystem;
using i18n::tr;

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
    return mode == VerifyMode::full && size_only ? VerifyMode::trust : mode;
}

bool has_text(const std::optional<std::string>& value) {
    return value && !value->empty();
}

varnex::Endpoint day_endpoint(const NodeConfig& cfg, std::shared_ptr<http::Transport> transport) {
    return {.server = cfg.server, .token = cfg.auth_token().value_or(""), .transport = std::move(transport)};
}

varnex::Outcome answered(varnex::Outcome outcome) {
    using Kind = varnex::Outcome::Kind;
    switch (outcome.kind) {
        case Kind::accepted:
        case Kind::refused: return outcome;
        case Kind::unreachable: throw http::HttpError(outcome.detail);
        case Kind::no_endpoint: break;
    }
    throw base::Error("falta el servidor de Varnex (--server)");
}

std::string default_bucket() {
    if (const char* set = std::getenv("QZ_DEFAULT_BUCKET"); set && *set) return set;
    return QZ_DEFAULT_BUCKET;
}

SharedText& SharedText::operator=(const SharedText& other) {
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
    std::optional<std::string> value = session ? session->token() : token.get();
    if (!has_text(value)) return std::nullopt;
    return value;
}

fs::path absolute_home(const std::string& path) {
    std::error_code ec;
    fs::path expanded = base::expand_user(path);
    fs::path abs = fs::absolute(expanded, ec);
    return (ec ? expanded : abs).lexically_normal();
}

namespace detail {

std::string now_utc(const base::Clock& clock) {
    return base::format_iso_utc(clock.now(), base::IsoPrecision::Second);
}

}  // namespace detail

void put_local_json(const fs::path& path, const Json& value) {
    base::write_json_atomic(path, value, {.indent = 2});
}

std::unique_ptr<fetch::DownloadTransport> make_transport(const NodeConfig& cfg,
                                                         std::shared_ptr<http::Transport> transport,
                                                         const base::LogSink& log) {
    if (cfg.via == Via::s3) return nullptr;
    const auto token = cfg.auth_token();
    if (has_text(cfg.server) && token) {
        cdn::CdnOptions options{
            .transport = std::move(transport), .concurrency = cfg.concurrency, .log = log, .token_provider = [&cfg] {
                return cfg.auth_token();
            }};
        return std::make_unique<cdn::CdnTransport>(*cfg.server, *token, cfg.project_id, cfg.day, std::move(options));
    }
    if (cfg.via == Via::cdn) throw base::Error("--via cdn necesita --server y --token (Varnex firma las URL)");
    if (log)
        log(tr("Sin sesión de Varnex: la bajada va por S3 directo (egreso facturado por GB)",
               "No Varnex session: downloading straight from S3 (egress billed per GB)"));
    return nullptr;
}

std::shared_ptr<s3::Client> make_s3(const NodeConfig& cfg) {
    const s3::EnvLookup env = s3::process_environment();
    std::optional<s3::AwsCredentials> keys;
    if (has_text(cfg.profile)) {
        s3::ProfileLookup found = s3::find_profile(*cfg.profile, env);
        if (!found.found)
            throw base::Error(fmt::format("no existe el perfil de AWS {}", base::quote_literal(*cfg.profile)));
        keys = found.keys;
    } else {
        keys = s3::default_chain(env);
    }
    s3::ClientConfig config{.region = cfg.region,
                            .credentials = [keys]() -> s3::AwsCredentials {
                                if (!keys)
                                    throw base::Error(
                                        "sin credenciales de AWS: define AWS_ACCESS_KEY_ID y "
                                        "AWS_SECRET_ACCESS_KEY, o un perfil en ~/.aws/credentials");
                                return *keys;
                            },
                            .endpoint = s3::s3_endpoint_from_environment(),
                            .max_pool_connections = 32};
    return std::make_shared<s3::CurlClient>(std::move(config));
}

}  // namespace qz::node::settings
