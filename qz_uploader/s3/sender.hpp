#pragma once
// The signed exchange under the S3 and STS clients: one libcurl handle per request taken from
// a pool that keeps up to 32 idle connections, each attempt signed anew with the credentials
// of that moment, retries with backoff (and client-side rate limiting once throttled), error
// answers turned into ServiceError. TLS verification stays on; plain http is accepted only
// for loopback origins (the local stand-ins).

#include "base/clock.hpp"
#include "base/log.hpp"
#include "qz_uploader/s3/body.hpp"
#include "qz_uploader/s3/error.hpp"
#include "qz_uploader/s3/retry.hpp"
#include "qz_uploader/s3/sigv4.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qz::s3 {

//! Gives the credentials to sign the next attempt with. Called once per attempt, so renewed
//! credentials take over mid-file. Its failures propagate from the call unchanged.
using CredentialSource = std::function<AwsCredentials()>;

//! Told about bytes as they go out (before each chunk is handed to the connection) or come in.
//! It may block, to meter the transfer. A retry sends the body again and reports it again.
using ByteHook = std::function<void(std::uint64_t bytes)>;

//! Receives a download's bytes in order.
using ByteSink = std::function<void(std::string_view bytes)>;

//! Told why an exchange failed, right before it is tried again.
using RetryHook = std::function<void(std::string_view reason)>;

struct SenderConfig {
    std::string region;
    std::string service;  //!< "s3" or "sts"
    CredentialSource credentials;
    //! Idle connections kept for reuse (more may be open at once; the rest are closed after use).
    int max_pool_connections = 32;
    RetryPolicy retry;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(60)};
    //! An attempt that moves fewer than `low_speed_floor` bytes a second over this long fails as
    //! a dropped connection (and may be retried): a peer that answers one byte at a time.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(20)};
    std::uint64_t low_speed_floor = 1024;
    //! The whole attempt's deadline: this, plus a second for every `low_speed_floor` bytes the
    //! exchange moves (its body, and an answer of known length). An answer of a document (a
    //! listing, an error) therefore has this long, however it trickles in; a streamed answer of
    //! unknown length only the low-speed floor. A later attempt has its own deadline.
    std::chrono::milliseconds deadline_base{std::chrono::seconds(60)};
    const base::Clock* clock = nullptr;  //!< null: the system clock (signing time, rate limiter)
    base::Sleeper* sleeper = nullptr;    //!< null: the system sleeper (backoff)
    base::LogSink log;                   //!< retries are logged here; may be empty
};

//! The default cap of an answer read whole (XML documents of the service).
inline constexpr std::size_t MAX_ANSWER = std::size_t(8) << 20;

struct Exchange {
    std::string operation;  //!< for log lines: "PutObject"
    std::string method;
    std::string origin;      //!< "https://host[:port]"
    std::string host;        //!< the Host header: host, with ":port" when not the default
    std::string path = "/";  //!< encoded, as signed
    QueryParams query;
    HeaderList headers;  //!< all signed; Host, X-Amz-Date, token and Authorization are added
    const Body* body = nullptr;
    std::string payload_hash{UNSIGNED_PAYLOAD};
    bool head = false;  //!< a HEAD: no body is read
    ByteHook on_sent;
    //! At most this many body bytes are read, told to on_sent and handed on at a time (0: as
    //! many as the connection asks for), so a metering hook can pace small steps.
    std::uint64_t sent_step = 0;
    ByteHook on_received;
    //! Success bodies go here instead of into the reply. Once a byte has been delivered the
    //! exchange is no longer retried.
    ByteSink sink;
    //! A 200 answer whose body is an <Error> document is an error (CompleteMultipartUpload).
    bool error_in_200 = false;
    //! Called with the reason before each retry (besides the config's log).
    RetryHook on_retry;
    //! The most bytes a success body read into the reply may have (one that goes to `sink` has
    //! no cap); past it the exchange ends with base::Error "S3 {operation}: answer larger than
    //! {N} MiB" ("STS ..." for STS), not retried. A listing page of 1000 keys is a fraction of the default.
    std::size_t max_answer = MAX_ANSWER;
    //! The length of a streamed answer when known (a byte range), for the deadline.
    std::uint64_t answer_bytes = 0;
};

struct Reply {
    long status = 0;
    HeaderList headers;
    std::string body;
    //! The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

class Sender {
public:
    explicit Sender(SenderConfig config);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    //! Sends the exchange, retrying as the policy allows. Gives a 2xx reply (3xx and worse are
    //! ServiceError). Throws ServiceError, ConnectionError ("{service} {operation}: ..." for an
    //! attempt past its bounds, "... answer cut short" for an answer shorter than it announced,
    //! "cannot reach {host}: ..." otherwise), base::Error for body read failures,
    //! base::ValueError "S3 {operation}: the header {name} holds a line break or NUL" before
    //! anything is sent when a header name or value (the credentials' included) holds CR, LF or
    //! NUL, and whatever the credential source throws. Safe from any thread.
    Reply send(const Exchange& exchange);

    const SenderConfig& config() const { return config_; }

private:
    struct Pool;
    struct Attempt;
    Attempt attempt(const Exchange& exchange, const AwsCredentials& credentials);
    //! The message of an attempt that failed below HTTP.
    std::string attempt_failure(const Exchange& exchange, const Attempt& attempt) const;

    SenderConfig config_;
    std::unique_ptr<Pool> pool_;
    RetryQuota quota_;
    std::unique_ptr<SendRateLimiter> limiter_;
};

//! The error of an answer: Code and Message of its XML error document (S3's <Error> or STS's
//! <ErrorResponse><Error>), else the status as code and its reason phrase as message, cut to
//! 100 and 500 characters. Never carries the body itself.
ServiceError error_from_answer(long status, std::string_view body);

//! The same, with every occurrence of the credentials' secret key and session token replaced
//! by "[redacted]" before the texts are cut, so no part of a long echoed token survives.
ServiceError error_from_answer(long status, std::string_view body, const AwsCredentials& credentials);

//! True for region names such as "eu-west-1" (lower-case letters, digits, "-"), which go into
//! host names.
bool is_valid_region(std::string_view region);

//! Splits "scheme://host[:port][/...]" into origin ("scheme://host[:port]") and Host header
//! value; throws ConnectionError unless it is https, or http on a loopback host.
struct Origin {
    std::string origin;
    std::string host_header;
    bool loopback = false;
};
Origin parse_origin(std::string_view url);

}  // namespace qz::s3
