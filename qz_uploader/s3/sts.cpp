/*
 * Gets temporary credentials from AWS STS by assuming a role, and builds an ingest ticket for one
 * day on top of that. A ticket starts with the check of the day's name, then takes the caller's
 * keys, sets up a client and sends one AssumeRole form with a session policy for the day's prefix.
 * The client settles its address and its sender once, in the constructor, and each call then signs
 * the hash of the very form it posts. The answer is read as XML, and one without keys becomes an
 * error.
 */
#include "qz_uploader/s3/sts.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>

namespace qz::s3 {

namespace {

// What STS accepts in a role session name besides letters and digits.
constexpr std::string_view SESSION_NAME_MARKS = "_+=,.@-";
constexpr std::size_t SESSION_NAME_MAX = 64;

// The ranges are spelled out so the result does not depend on the locale; bytes of multi-byte
// UTF-8 characters fail them. "/" is refused too, so a day cannot add a level to the prefix.
bool session_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           SESSION_NAME_MARKS.find(c) != std::string_view::npos;
}

}  // namespace

std::string ticket_session_name(std::string_view day) {
    // The whole day is checked, not only what survives the cut: it also names the prefix.
    if (day.empty() || !std::all_of(day.begin(), day.end(), session_name_char))
        throw base::ValueError(
            fmt::format("invalid --day '{}': an STS session name allows only letters, digits and the characters {}",
                        base::sanitize_utf8(day), SESSION_NAME_MARKS));
    std::string name = "qz-ingest-" + std::string(day);
    // "qz-ingest-" takes 10 characters, which leaves 54 for the day. Cutting by bytes cannot split
    // a character, as the check above lets only ASCII through. Longer days that agree in their
    // first 54 characters share a session name, while their prefixes still differ.
    if (name.size() > SESSION_NAME_MAX) name.resize(SESSION_NAME_MAX);
    return name;
}

IssuedTicket issue_ticket(const TicketRequest& request, const EnvLookup& env, base::LogSink log) {
    const std::string prefix = fmt::format("projects/{}/ocf/{}/", request.project, request.day);
    // Checked before the keys are looked up and before anything is sent, so a bad day fails
    // without touching the network.
    const std::string session_name = ticket_session_name(request.day);
    const auto sts = make_sts_client(request.region, sts_keys(env), std::move(log));
    // The policy function must be set, as calling an empty std::function throws. It receives the
    // same prefix the ticket reports, so the two cannot drift apart. Hours become seconds: 12
    // gives 43200.
    const auto assumed = sts->assume_role({.role_arn = request.role_arn,
                                           .role_session_name = session_name,
                                           .policy = request.policy(prefix),
                                           .duration_seconds = request.hours * 3600});
    return {.prefix = prefix, .credentials = assumed.credentials, .expiration = assumed.expiration};
}

std::string sts_endpoint_from_environment() {
    const char* value = std::getenv("QZ_STS_ENDPOINT");
    // Unset, empty and blank all give "", which the client takes to mean the AWS address of its
    // region.
    return value ? base::trim(value) : std::string();
}

std::string form_encode(const QueryParams& fields) {
    // Spaces as "+", the way the reference SDKs write form bodies; servers that check the
    // signature against the form they parsed and wrote again expect exactly that.
    const auto encode = [](std::string_view text) {
        std::string out;
        // Encoding byte by byte gives the same text as encoding the whole, since percent-encoding
        // works on bytes. A real plus sign becomes "%2B" and stays distinct from a space: "a b+c"
        // gives "a+b%2Bc".
        for (const char c : text) out += c == ' ' ? std::string("+") : uri_encode(std::string_view(&c, 1));
        return out;
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += encode(name) + "=" + encode(value);
    }
    return out;
}

StsClient::StsClient(StsConfig config) : config_(std::move(config)) {
    std::string endpoint = config_.endpoint;
    if (endpoint.empty()) {
        // The region becomes part of the host name here, so it is checked first. With an explicit
        // endpoint it goes only to the sender and this check does not run.
        if (!is_valid_region(config_.region))
            throw base::ValueError(fmt::format("invalid region: '{}'", config_.region));
        endpoint = fmt::format("https://sts.{}.amazonaws.com{}", config_.region,
                               config_.region.starts_with("cn-") ? ".cn" : "");
    }
    origin_ = parse_origin(endpoint);
    sender_ = std::make_unique<Sender>(SenderConfig{
        .region = config_.region,
        .service = "sts",
        .credentials = config_.credentials,
        .max_pool_connections = 4,
        .retry = config_.retry,
        .connect_timeout = config_.connect_timeout,
        .stall_timeout = config_.stall_timeout,
        .clock = config_.clock,
        .sleeper = config_.sleeper,
        .log = config_.log,
    });
}

StsClient::~StsClient() = default;

std::unique_ptr<StsClient> make_sts_client(std::string region, AwsCredentials credentials, base::LogSink log) {
    // The lambda holds its own copy of the keys and hands out the same ones on each call; nothing
    // renews them. The endpoint is read from the environment once, at this point.
    return std::make_unique<StsClient>(StsConfig{.region = std::move(region),
                                                 .credentials = [credentials] { return credentials; },
                                                 .endpoint = sts_endpoint_from_environment(),
                                                 .log = std::move(log)});
}

AssumeRoleResult StsClient::assume_role(const AssumeRoleRequest& request) {
    QueryParams fields = {{"Action", "AssumeRole"},
                          {"Version", "2011-06-15"},
                          {"RoleArn", request.role_arn},
                          {"RoleSessionName", request.role_session_name}};
    // Fields that are not set are left out altogether, rather than sent with an empty value.
    if (request.policy) fields.emplace_back("Policy", *request.policy);
    if (request.duration_seconds) fields.emplace_back("DurationSeconds", std::to_string(*request.duration_seconds));
    if (request.external_id) fields.emplace_back("ExternalId", *request.external_id);
    const std::string form = form_encode(fields);
    const Body body = Body::from_view(form);

    Exchange ex;
    ex.operation = "AssumeRole";
    ex.method = "POST";
    ex.origin = origin_.origin;
    ex.host = origin_.host_header;
    ex.path = "/";
    ex.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    // Only a pointer is stored, so the body, and the form it was made from, must live until send
    // returns. The form must not change either, because its hash is what gets signed.
    ex.body = &body;
    // STS takes no unsigned payloads: the form itself is signed.
    ex.payload_hash = sha256_hex(form);
    const Reply reply = sender_->send(ex);

    pugi::xml_document doc;
    if (!doc.load_buffer(reply.body.data(), reply.body.size()))
        throw base::Error("STS AssumeRole: the answer is not an XML document");
    // A missing element needs no check of its own: pugixml answers with an empty node, whose child
    // values are "". Such gaps surface as empty strings in the test of the keys below.
    const auto result = doc.child("AssumeRoleResponse").child("AssumeRoleResult");
    const auto creds = result.child("Credentials");
    AssumeRoleResult out;
    out.credentials = {base::trim(creds.child_value("AccessKeyId")), base::trim(creds.child_value("SecretAccessKey")),
                       base::trim(creds.child_value("SessionToken"))};
    if (out.credentials.access_key_id.empty() || out.credentials.secret_access_key.empty())
        throw base::Error("STS AssumeRole: the answer has no credentials");
    out.expiration = base::parse_iso(base::trim(creds.child_value("Expiration")));
    out.assumed_role_arn = base::trim(result.child("AssumedRoleUser").child_value("Arn"));
    out.assumed_role_id = base::trim(result.child("AssumedRoleUser").child_value("AssumedRoleId"));
    return out;
}

}  // namespace qz::s3
