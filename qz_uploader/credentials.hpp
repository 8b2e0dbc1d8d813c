#pragma once
// Temporary storage credentials limited to one shoot day's prefix, and the two providers that
// give them: a ticket file issued by an administrator, or the Varnex server with the user's
// session (renewed before they expire). The storage client signs each request with the
// provider's credentials of that moment.
//
//   VarnexProvider provider(server, token, "p1", "DAY03");
//   auto client = make_s3_client(provider_ptr);          // signs with provider->current()
//   Credentials c = provider.current();                  // bucket, prefix, report address
//   provider.set_token(renewed);                         // any thread, any time
//
// The secret key, the session token and the bearer token never appear in a log line or an
// error text.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/http/http.hpp"
#include "base/iso_time.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_uploader/s3/client.hpp"
#include "varnex/varnex.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qz::uploader {

//! Credentials this close to their expiry are renewed (Varnex) but still used (tickets).
inline constexpr std::chrono::minutes REFRESH_MARGIN{20};

//! After a successful fetch, the server is not asked again this soon unless the credentials
//! have expired, even when it handed out credentials already inside the refresh margin.
inline constexpr std::chrono::seconds MIN_REFETCH_INTERVAL{60};

//! A failure to give credentials that is neither the server's refusal nor a network error:
//! an expired ticket.
class CredentialsError : public base::Error {
public:
    using base::Error::Error;
};

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;
    base::ZonedTime expiration;
    std::string bucket;
    //! Always ends in exactly one "/" ("projects/p1/ocf/DAY01/").
    std::string prefix;
    std::string region;
    std::optional<std::string> report_url;
    std::optional<std::string> api_token;

    //! Reads the dictionary form (ticket file, server answer). "expiration" is ISO 8601 ("Z"
    //! read as "+00:00", no offset taken as UTC); the prefix is normalised. Throws
    //! base::LookupError ("missing key 'bucket'") for a missing required key, base::ValueError for
    //! a value that is not text, an unreadable time, a text holding a line break or NUL ("'region'
    //! holds a line break or NUL": it would end up in a request header) and a prefix that
    //! check_prefix refuses. Error texts never hold a key's value.
    static Credentials from_dict(const base::Json& dict);
    //! The eight keys of the ticket file, in order; "api_token" is never written.
    base::Json to_dict() const;

    //! From the expiry instant on.
    bool expired(const base::Clock& clock = base::system_clock()) const;
    //! From REFRESH_MARGIN before the expiry instant on.
    bool expiring(const base::Clock& clock = base::system_clock()) const;

    //! The keys the storage requests are signed with.
    s3::AwsCredentials aws() const { return {access_key_id, secret_access_key, session_token}; }
};

//! Every leading and trailing "/" removed, then one "/" appended ("" becomes "/").
std::string normalize_prefix(std::string_view prefix);

//! Throws base::ValueError "'prefix' has an empty, "." or ".." segment" when the prefix, once
//! normalised, has such a segment ("projects/../ocf/DAY01/"): storage takes keys literally, so
//! it would name other keys than the day's, and a session policy for it would grant them. The
//! empty prefix ("/") passes.
void check_prefix(std::string_view prefix);

//! Ticket and credential files are small and regular: at most this many bytes.
inline constexpr std::size_t MAX_CREDENTIALS_FILE = 1 << 20;

//! The bytes of a ticket or credential file. Throws base::Error "cannot read {path}: {reason}",
//! with the reason "not a regular file" for a FIFO, a device or a folder (without waiting on
//! it) and "larger than 1 MiB" past MAX_CREDENTIALS_FILE.
std::string read_credentials_file(const std::filesystem::path& path);

//! The source of credentials the uploader asks before every storage operation.
class CredentialProvider {
public:
    virtual ~CredentialProvider() = default;
    //! Valid credentials. The base has no source and throws base::Error("not implemented").
    virtual Credentials current();
};

//! The credentials of a ticket file, read once, served until they expire (the refresh margin
//! does not apply: nothing can renew them).
class TicketProvider final : public CredentialProvider {
public:
    //! Reads (read_credentials_file) and parses the ticket (UTF-8 JSON, from_dict); any
    //! "api_token" in it is ignored. Throws base::Error for a file that cannot be read or is not
    //! JSON (naming the file, never quoting it), and from_dict's errors.
    explicit TicketProvider(std::filesystem::path path, const base::Clock* clock = nullptr);
    //! After expiry throws CredentialsError "The ticket {name} expired on {date} UTC. Ask Varnex
    //! for a new one." on every call.
    Credentials current() override;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    Credentials credentials_;
    const base::Clock* clock_;
};

//! Credentials from the Varnex server for one project and shoot day, fetched on first use and
//! again once they are within REFRESH_MARGIN of expiry; also closes the day.
class VarnexProvider final : public CredentialProvider {
public:
    //! Nothing is fetched yet. `transport` null takes the process's shared one. Never throws.
    VarnexProvider(std::string_view server, std::string token, std::string project_id, std::string shoot_day,
                   std::shared_ptr<http::Transport> transport = nullptr, const base::Clock* clock = nullptr);

    //! The cached credentials, fetched first (while holding the provider's lock, so concurrent
    //! callers wait and share one fetch) when there are none or they are expiring. Throws
    //! varnex::RefusalError "Varnex did not issue credentials ({status}): {detail}" when the
    //! server does not answer 200, http::HttpError for network failures and time-outs,
    //! base::ValueError/LookupError for an answer that is not a credentials object (or that
    //! from_dict refuses); a failure leaves the cache as it was.
    Credentials current() override;

    //! POSTs the day's close; gives the server's day record as it is. Throws varnex::RefusalError
    //! "Varnex did not close the day ({status}): {detail}" for any status but 200 (a redirect
    //! included: it is not followed), http::HttpError, base::Error for an answer that is
    //! not JSON. Takes no lock of the provider's.
    base::Json close_day(std::optional<std::string> note = std::nullopt, bool force = false);

    //! Replaces the bearer token; safe from any thread while current() or close_day() run.
    //! Cached credentials keep the api_token of their fetch until they are fetched again.
    void set_token(std::string token);
    std::string token() const;

    const std::string& base_url() const { return client_.base_url(); }
    const std::string& project_id() const { return project_id_; }
    const std::string& shoot_day() const { return shoot_day_; }

private:
    Credentials fetch();

    varnex::Client client_;
    std::string project_id_;
    std::string shoot_day_;
    const base::Clock* clock_;
    std::mutex mutex_;
    std::optional<Credentials> cached_;
    base::MonoTime fetched_at_{};
};

//! Settings of the storage client beyond the credentials; defaults suit production.
struct S3ClientOptions {
    base::LogSink log;                   //!< retries are logged here
    const base::Clock* clock = nullptr;  //!< signing time; null: the system clock
    base::Sleeper* sleeper = nullptr;    //!< backoff; null: the system sleeper
    std::function<double()> jitter;      //!< backoff randomness; empty: random
};

//! A storage client in the credentials' region signed with their keys: adaptive retries (10
//! after the first attempt), up to 32 pooled connections, virtual-hosted addressing at AWS, or
//! path-style at QZ_S3_ENDPOINT when that is set. No server-side encryption settings are ever
//! sent (the bucket encrypts by default). Throws only for a bad QZ_S3_ENDPOINT.
std::shared_ptr<s3::Client> make_s3_client(const Credentials& credentials, const S3ClientOptions& options = {});

//! The same, but every request is signed with provider->current() of its moment (so a long
//! upload carries on across a renewal); the region is that of the credentials now. The
//! provider's failures propagate from the storage calls unchanged. Throws what current() does.
std::shared_ptr<s3::Client> make_s3_client(std::shared_ptr<CredentialProvider> provider,
                                           const S3ClientOptions& options = {});

}  // namespace qz::uploader
