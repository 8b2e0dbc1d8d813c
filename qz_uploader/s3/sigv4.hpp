#pragma once
// AWS Signature Version 4 for the S3 and STS calls of this client. The signer signs exactly
// the headers it is given, so the caller decides what is covered (host, content type, every
// x-amz-* header) and sends the same bytes it signed: the path as encoded here, the query in
// the same encoding.
//
//   SignableRequest r{.method = "PUT", .path = encode_key_path("day/A001/clip.mov"),
//                     .headers = {{"host", host}, {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}},
//                     .payload_hash = "UNSIGNED-PAYLOAD"};
//   const auto sig = sign_v4(r, credentials, "eu-west-1", "s3", clock.now());
//   // r.headers now also holds X-Amz-Date, X-Amz-Security-Token (if any) and Authorization.

#include "base/clock.hpp"
#include "base/http/http.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::s3 {

//! The keys a request is signed with. The secret and the token never leave the signer and the
//! headers it adds; nothing here is ever logged.
struct AwsCredentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;  //!< empty for long-term keys
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

//! The payload hash S3 accepts in place of the body's SHA-256 (the body's integrity is carried
//! by its CRC32 checksum instead).
inline constexpr std::string_view UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";

struct SignableRequest {
    std::string method;
    //! The path exactly as it goes on the wire (already percent-encoded), "/" at least.
    std::string path = "/";
    //! Names and values as they are (not encoded); the signer and the URL encode them alike.
    QueryParams query;
    //! Every header given here is signed. Names in any case.
    HeaderList headers;
    //! Hex SHA-256 of the body, or UNSIGNED_PAYLOAD.
    std::string payload_hash;
};

//! The intermediate forms, for tests; none of them may be logged or put into an error text.
struct Signature {
    std::string amz_date;  //!< 20130524T000000Z
    std::string canonical_request;
    std::string string_to_sign;
    std::string signed_headers;  //!< host;range;x-amz-date
    std::string signature;       //!< hex
    std::string authorization;   //!< the Authorization header's value
};

// The signer's canonical encoding is the transport's RFC 3986 encoding.
using http::uri_encode;

//! "/" followed by the key with each "/"-separated segment encoded on its own, so empty, "."
//! and ".." segments and doubled slashes stay as they are.
std::string encode_key_path(std::string_view key);

//! The canonical query string: names and values encoded, sorted by name then value, "name=value"
//! joined by "&" ("uploads" without a value gives "uploads=").
std::string canonical_query(const QueryParams& query);

//! The query string for the URL: the same encoding, in the given order; "" when empty.
std::string url_query(const QueryParams& query);

//! "YYYYMMDD'T'HHMMSS'Z'" of the instant (whole seconds).
std::string amz_date(base::SysTime when);

//! Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);

//! Signs the request at the given instant: adds "X-Amz-Date", "X-Amz-Security-Token" when the
//! credentials carry a token, then "Authorization" to its headers (replacing earlier ones of
//! those names, so a retry can sign the same request again). Never throws for valid input.
Signature sign_v4(SignableRequest& request, const AwsCredentials& credentials, std::string_view region,
                  std::string_view service, base::SysTime when);

//! Query presigning: the request's query gains X-Amz-Algorithm, X-Amz-Credential, X-Amz-Date,
//! X-Amz-Expires, X-Amz-SignedHeaders, X-Amz-Security-Token (with a token) and last
//! X-Amz-Signature, so that origin + path + "?" + url_query(request.query) is an address anyone
//! may use until it expires. The request's headers are the signed ones (at least "host"); whoever
//! uses the address must send them with the same values. The payload is UNSIGNED-PAYLOAD.
Signature presign_v4(SignableRequest& request, const AwsCredentials& credentials, std::string_view region,
                     std::string_view service, base::SysTime when, std::chrono::seconds expires);

}  // namespace qz::s3
