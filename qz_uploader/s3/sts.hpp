#pragma once
// AWS STS AssumeRole, for the ingest command line's `ticket`: the administrator's own keys
// assume the ingest role with a session policy that limits the result to one day's prefix.
//
//   StsClient sts({.region = "eu-west-1", .credentials = [&] { return admin_keys; },
//                  .endpoint = sts_endpoint_from_environment()});
//   auto assumed = sts.assume_role({.role_arn = arn, .role_session_name = "qz-DAY03",
//                                   .policy = build_session_policy(bucket, prefix)});
//
//   // An ingest ticket's keys: the administrator's own from the AWS key chain.
//   auto issued = issue_ticket({.role_arn = arn, .region = "eu-west-1", .project = "p1",
//                               .day = "DAY03", .hours = 12, .policy = [&](std::string_view prefix) {
//                                   return build_session_policy(bucket, prefix); }},
//                              process_environment());

#include "base/iso_time.hpp"
#include "qz_uploader/s3/aws_profile.hpp"
#include "qz_uploader/s3/sender.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qz::s3 {

struct StsConfig {
    std::string region;
    CredentialSource credentials;
    //! "" for AWS (https://sts.{region}.amazonaws.com); else that address (QZ_STS_ENDPOINT).
    std::string endpoint;
    RetryPolicy retry;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(60)};
    //! An attempt slower than 1 KiB/s over this long fails (SenderConfig).
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(20)};
    const base::Clock* clock = nullptr;
    base::Sleeper* sleeper = nullptr;
    base::LogSink log;
};

struct AssumeRoleRequest {
    std::string role_arn;
    std::string role_session_name;
    std::optional<std::string> policy;  //!< session policy, JSON text
    std::optional<int> duration_seconds;
    std::optional<std::string> external_id;
};

struct AssumeRoleResult {
    AwsCredentials credentials;
    base::ZonedTime expiration;
    std::string assumed_role_arn;
    std::string assumed_role_id;
};

//! The value of QZ_STS_ENDPOINT ("" when unset or empty).
std::string sts_endpoint_from_environment();

class StsClient {
public:
    explicit StsClient(StsConfig config);
    ~StsClient();

    //! Throws ServiceError for refusals ("AccessDenied: ... (HTTP 403)"), ConnectionError, and
    //! base::Error when the answer lacks the credentials.
    AssumeRoleResult assume_role(const AssumeRoleRequest& request);

private:
    StsConfig config_;
    Origin origin_;
    std::unique_ptr<Sender> sender_;
};

//! An STS client in the region, signed with the given keys, at QZ_STS_ENDPOINT when that is set.
std::unique_ptr<StsClient> make_sts_client(std::string region, AwsCredentials credentials, base::LogSink log = {});

//! application/x-www-form-urlencoded of the pairs, RFC 3986 encoding.
std::string form_encode(const QueryParams& fields);

//! The STS session name of a ticket: "qz-ingest-{day}" cut to 64 characters. Throws
//! base::ValueError naming the characters STS allows when the day holds any other, or is empty.
std::string ticket_session_name(std::string_view day);

struct TicketRequest {
    std::string role_arn;
    std::string region;
    std::string project;
    std::string day;
    int hours = 12;
    //! The session policy (JSON text) that limits the ticket to the day's prefix.
    std::function<std::string(std::string_view prefix)> policy;
};

struct IssuedTicket {
    //! "projects/{project}/ocf/{day}/".
    std::string prefix;
    AwsCredentials credentials;
    base::ZonedTime expiration;
};

//! Assumes the ingest role for one day: the session name checked first (ticket_session_name),
//! then the administrator's keys from the chain (sts_keys), then STS at QZ_STS_ENDPOINT when
//! that is set, asked for `hours` × 3600 s with the day's policy. Throws what those throw.
IssuedTicket issue_ticket(const TicketRequest& request, const EnvLookup& env, base::LogSink log = {});

}  // namespace qz::s3
