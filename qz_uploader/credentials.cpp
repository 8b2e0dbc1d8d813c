/*
 * Turns a JSON set of temporary storage keys into checked Credentials and supplies them to the
 * report code and the S3 clients. Two providers feed it: one reads a ticket file once and refuses
 * after its expiry, the other asks the Varnex server and caches the answer until it nears its end.
 * Both build their result through Credentials::from_dict, so a file and a server answer meet the
 * same checks. The client factories at the end either freeze one set of keys or go back to a
 * provider whenever the client wants keys.
 */
#include "qz_uploader/credentials.hpp"

#include "base/file.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_uploader/s3/curl_client.hpp"
#include "varnex/day_calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <regex>

namespace qz::uploader {
namespace {

using base::Json;
using namespace std::chrono_literals;

// from_dict checks that these are all present before it reads one, so a missing key is reported
// ahead of a badly typed one. The report address and the bearer token are optional and therefore
// not listed.
constexpr const char* REQUIRED[] = {
    "access_key_id", "secret_access_key", "session_token", "expiration", "bucket", "prefix", "region"};

// The reference points into dict and is valid only as long as dict is. A key that is present but
// null passes here and is refused later by text().
const Json& required(const Json& dict, const char* key) {
    const auto it = dict.find(key);
    if (it == dict.end()) throw base::LookupError(fmt::format("missing key '{}'", key));
    return *it;
}

// Every field ends up in a request: the keys, the token and the region in signed headers, the
// bucket in the address, the report address and bearer token in a server call. A line break
// there would add headers of the sender's choosing.
std::string single_line(std::string value, const char* key) {
    // The length 3 is given because a view built from the bare literal would end at its NUL, and
    // NUL would then go unnoticed.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw base::ValueError(fmt::format("'{}' holds a line break or NUL", key));
    return value;
}

std::string text(const Json& dict, const char* key) {
    const Json& value = required(dict, key);
    if (!value.is_string()) throw base::ValueError(fmt::format("'{}' must be text", key));
    return single_line(value.get<std::string>(), key);
}

// A member that is not found gives nullopt, but one of another type, such as a number, is refused
// rather than dropped.
std::optional<std::string> optional_text(const Json& dict, const char* key) {
    const Json* value = base::find_member(dict, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw base::ValueError(fmt::format("'{}' must be text or null", key));
    return single_line(value->get<std::string>(), key);
}

}  // namespace

// Only the outer slashes change: "//a/b" becomes "a/b/", while "a//b" keeps its inner pair. An
// empty prefix, or one of slashes alone, gives "/".
std::string normalize_prefix(std::string_view prefix) {
    while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    return std::string(prefix) + "/";
}

// Works on the normalized form, so outer slashes do not count as empty segments: "/a/b/" is
// checked as "a" and "b" and passes, while "a//b" fails on its second segment.
void check_prefix(std::string_view prefix) {
    const std::string normal = normalize_prefix(prefix);
    // A view into normal, which must stay a named local for as long as rest is used.
    std::string_view rest = std::string_view(normal).substr(0, normal.size() - 1);
    // No segments at all is allowed; without this return the loop would see one empty segment and
    // throw.
    if (rest.empty()) return;
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..")
            throw base::ValueError(R"('prefix' has an empty, "." or ".." segment)");
        if (slash == std::string_view::npos) return;
        rest.remove_prefix(slash + 1);
    }
}

std::string read_credentials_file(const std::filesystem::path& path) {
    const auto fail = [&](std::string_view reason) {
        return base::Error(fmt::format("cannot read {}: {}", path.string(), reason));
    };
    // The ingest side speaks English: the shared reader's refusals are said in its words.
    try {
        return base::read_regular_file(path, {.max_size = MAX_CREDENTIALS_FILE});
    } catch (const base::NotRegularFileError&) {
        throw fail("not a regular file");
    } catch (const base::FileTooLargeError&) {
        // The shift by 20 turns bytes into whole MiB: 1048576 gives 1.
        throw fail(fmt::format("larger than {} MiB", MAX_CREDENTIALS_FILE >> 20));
    }
}

Credentials Credentials::from_dict(const Json& dict) {
    if (!dict.is_object()) throw base::ValueError("credentials must be a JSON object");
    for (const char* key : REQUIRED) required(dict, key);
    Credentials c;
    c.access_key_id = text(dict, "access_key_id");
    c.secret_access_key = text(dict, "secret_access_key");
    c.session_token = text(dict, "session_token");
    std::string expiration = text(dict, "expiration");
    // Rewrites the UTC suffix as an offset, "10:00:00Z" to "10:00:00+00:00". The loop ends because
    // the replacement holds no Z.
    for (std::size_t pos; (pos = expiration.find('Z')) != std::string::npos;) expiration.replace(pos, 1, "+00:00");
    try {
        c.expiration = base::parse_iso(expiration);
    } catch (const base::ValueError&) {
        // Reads the field again so that the message shows what was given, not the rewritten text,
        // cut to 100.
        throw base::ValueError(fmt::format("'expiration' is not a date and time (ISO 8601): {}",
                                           base::quote_literal(base::shown_cut(text(dict, "expiration"), 100))));
    }
    c.bucket = text(dict, "bucket");
    const std::string prefix = text(dict, "prefix");
    check_prefix(prefix);
    c.prefix = normalize_prefix(prefix);
    c.region = text(dict, "region");
    c.report_url = optional_text(dict, "report_url");
    c.api_token = optional_text(dict, "api_token");
    return c;
}

// Leaves out api_token, so credentials read back from this have no bearer token. The secret key
// and the session token are included, so the result is itself a secret.
Json Credentials::to_dict() const {
    return Json{{"access_key_id", access_key_id},
                {"secret_access_key", secret_access_key},
                {"session_token", session_token},
                {"expiration", base::format_iso(expiration)},
                {"bucket", bucket},
                {"prefix", prefix},
                {"region", region},
                {"report_url", report_url ? Json(*report_url) : Json(nullptr)}};
}

// The instant of expiry itself already counts as expired.
bool Credentials::expired(const base::Clock& clock) const {
    return clock.now() >= expiration.instant;
}

bool Credentials::expiring(const base::Clock& clock) const {
    return clock.now() >= expiration.instant - REFRESH_MARGIN;
}

Credentials CredentialProvider::current() {
    throw base::Error("not implemented");
}

// The file is read only here, so later changes to it go unseen and a malformed ticket fails at
// construction. Expiry is left to current(). A clock passed in is kept as a bare pointer and must
// outlive the provider.
TicketProvider::TicketProvider(std::filesystem::path path, const base::Clock* clock)
    : path_(std::move(path)), clock_(clock ? clock : &base::system_clock()) {
    const std::string content = read_credentials_file(path_);
    Json dict;
    try {
        dict = base::parse_json(content);
    } catch (const base::JsonDepthError& e) {
        throw base::Error(fmt::format("{}: not valid JSON ({})", path_.string(), e.what()));
    } catch (const base::Error& e) {
        // The parser quotes what it read last, which may be part of a secret: only the
        // position goes into the text.
        static const std::regex position(R"(line (\d+), column (\d+))");
        // The matches point into what, so the message is copied to a named string that lives until
        // where is built.
        std::cmatch m;
        const std::string what = e.what();
        const std::string where = std::regex_search(what.c_str(), m, position)
                                      ? fmt::format(" (line {}, column {})", m[1].str(), m[2].str())
                                      : std::string();
        throw base::Error(fmt::format("{}: not valid JSON{}", path_.string(), where));
    }
    credentials_ = Credentials::from_dict(dict);
    // A ticket never posts reports: it works without the server.
    credentials_.api_token.reset();
}

// Checked on every call, since a ticket can run out in the middle of a long upload and cannot be
// renewed here.
Credentials TicketProvider::current() {
    if (credentials_.expired(*clock_))
        throw CredentialsError(fmt::format("The ticket {} expired on {} UTC. Ask Varnex for a new one.",
                                           path_.filename().string(),
                                           base::format_utc_minutes(credentials_.expiration.instant)));
    return credentials_;
}

VarnexProvider::VarnexProvider(std::string_view server, std::string token, std::string project_id,
                               std::string shoot_day, std::shared_ptr<http::Transport> transport,
                               const base::Clock* clock)
    : client_(server, std::move(transport), std::move(token)),
      project_id_(std::move(project_id)),
      shoot_day_(std::move(shoot_day)),
      clock_(clock ? clock : &base::system_clock()) {}

void VarnexProvider::set_token(std::string token) {
    client_.set_token(std::move(token));
}

std::string VarnexProvider::token() const {
    return client_.token();
}

Credentials VarnexProvider::fetch() {
    const std::string route = varnex::sessions_route(project_id_);
    // The result is dropped because the day travels in the JSON body; the call matters only for
    // what it refuses.
    varnex::route_segment(shoot_day_, "shoot day");
    // One token for the call and for the credentials it gives, even if it is replaced meanwhile.
    const std::string token = client_.token();
    const auto response = client_.post(route, Json{{"shoot_day", shoot_day_}},
                                       {.timeout = 30s, .follow_redirects = true, .token = token});
    if (response.status != 200) throw varnex::refusal("Varnex did not issue credentials", response);
    // Stays null when the body does not parse, so the object check below covers that case too.
    Json answer;
    try {
        answer = base::parse_json(response.body);
    } catch (const base::JsonDepthError& e) {
        throw base::ValueError(fmt::format("Varnex answered the credentials request with {}", e.what()));
    } catch (const base::Error&) {
    }
    // The answer holds secrets: no part of it goes into the error.
    if (!answer.is_object()) throw base::ValueError("Varnex answered the credentials request without a JSON object");
    // Both fields are set here over whatever the answer held: reports go to the server this client
    // talks to, with the token that obtained the credentials.
    answer["report_url"] = client_.url(varnex::reports_route(project_id_));
    answer["api_token"] = token;
    return Credentials::from_dict(answer);
}

// The lock is held through the fetch, so callers arriving together wait for one answer instead of
// each asking. If fetch() throws, the cache and its time stay as they were and the next call
// decides afresh.
Credentials VarnexProvider::current() {
    std::lock_guard lock(mutex_);
    bool fetch_now = !cached_;
    if (cached_ && cached_->expiring(*clock_)) {
        // Credentials issued with less life than the refresh margin count as expiring from the
        // start; this interval keeps them from being fetched on every call. Once they have really
        // expired, the interval no longer holds the fetch back.
        const bool recent = clock_->monotonic() - fetched_at_ < MIN_REFETCH_INTERVAL;
        fetch_now = !recent || cached_->expired(*clock_);
    }
    if (fetch_now) {
        cached_ = fetch();
        fetched_at_ = clock_->monotonic();
    }
    return *cached_;
}

// Returns the server's answer only when the close was accepted. A refusal throws RefusalError with
// its status, and a server that could not be reached throws HttpError, so callers can tell the two
// apart.
Json VarnexProvider::close_day(std::optional<std::string> note, bool force) {
    const auto closed = varnex::close_day(
        {.server = client_.base_url(), .token = client_.token(), .transport = client_.transport()}, project_id_,
        shoot_day_, Json{{"note", note ? Json(*note) : Json(nullptr)}, {"force", force}}, 30s, "shoot day");
    switch (closed.kind) {
        case varnex::Outcome::Kind::accepted: break;
        case varnex::Outcome::Kind::refused:
            throw varnex::RefusalError("Varnex did not close the day", closed.status, closed.detail);
        // The endpoint always holds the server's address: nothing but an unreachable server
        // comes here.
        case varnex::Outcome::Kind::unreachable:
        case varnex::Outcome::Kind::no_endpoint: throw http::HttpError(closed.detail);
    }
    return varnex::answer_json(http::Response{.status = closed.status, .body = closed.body});
}

namespace {

// The region is fixed for the life of the client, whereas the keys come through source, which may
// give different ones over time.
s3::ClientConfig client_config(const std::string& region, s3::CredentialSource source, const S3ClientOptions& options) {
    s3::ClientConfig config;
    config.region = region;
    config.credentials = std::move(source);
    config.endpoint = s3::s3_endpoint_from_environment();
    config.max_pool_connections = 32;
    config.retry.max_retries = 10;
    config.retry.adaptive = true;
    config.retry.random = options.jitter;
    config.clock = options.clock;
    config.sleeper = options.sleeper;
    config.log = options.log;
    return config;
}

}  // namespace

// The keys are copied into the lambda, so the client does not depend on the caller's credentials
// object and keeps these same keys to the end.
std::shared_ptr<s3::Client> make_s3_client(const Credentials& credentials, const S3ClientOptions& options) {
    const s3::AwsCredentials keys = credentials.aws();
    return std::make_shared<s3::CurlClient>(client_config(
        credentials.region, [keys] { return keys; }, options));
}

std::shared_ptr<s3::Client> make_s3_client(std::shared_ptr<CredentialProvider> provider,
                                           const S3ClientOptions& options) {
    // Asked once up front for the region, so an expired ticket or a refusing server fails here,
    // before a client exists. Afterwards the lambda shares ownership of the provider, and asking
    // it for keys may contact the server or throw.
    const Credentials now = provider->current();
    return std::make_shared<s3::CurlClient>(client_config(
        now.region, [provider] { return provider->current().aws(); }, options));
}

}  // namespace qz::uploader
