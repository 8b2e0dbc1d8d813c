#pragma once
// The HTTP transport of every server call (libcurl). TLS verification is always on; only
// https addresses are accepted, except loopback ones (the local stand-ins); redirects are
// followed only when the request asks, and then only within the request's origin (scheme, host and
// port), 3 hops at most, so the request's headers never reach another server.
//
//   auto transport = std::make_shared<CurlTransport>();
//   Response r = transport->send({.method = "POST", .url = url, .headers = {...}, .body = json,
//                                 .timeout = 30s});
//   if (r.status != 200) ...

#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

//! A request body read from a file as it is sent: `length` bytes from `offset`. Each attempt
//! (and each redirect hop) opens the file again and starts at `offset`; libcurl's rewinds seek
//! within the range. Nothing of it is held in memory beyond libcurl's own buffer.
struct FileBody {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    //! When set, the body is streamed from this file range instead of `body`. A file that
    //! cannot be opened, or that ends before the range does, fails the call with base::Error.
    std::optional<FileBody> body_file;
    //! Told about body bytes as they are handed to the connection (a rewind sends, and reports,
    //! them again). What it throws ends the call and is thrown by send.
    std::function<void(std::uint64_t bytes)> on_sent;
    //! The whole call, connection included; a call that takes longer fails with HttpError.
    std::chrono::milliseconds timeout{30000};
    //! Setting up the connection (DNS, TCP, TLS); never more than `timeout`.
    std::chrono::milliseconds connect_timeout{10000};
    //! Follow 301/302/303/307/308 (the same origin, at most 3 hops). Off: the redirect is
    //! returned as the response. 307/308 repeat the method and body; 303, and 301/302 of a
    //! POST, continue as a GET without body. A hop that breaks the rules throws HttpError.
    bool follow_redirects = false;
    //! Signalled: the call is abandoned (within about a second, even mid-transfer) and
    //! base::Interrupted is thrown instead of a response.
    std::stop_token stop;
    //! The most body bytes taken in: past it the transfer is cut and the response comes back
    //! with `body_cut` set and the first `max_body` bytes (a server that sends a whole object
    //! for a range does not fill memory); the room for it (up to 1 GiB) is taken at once. Unset:
    //! no limit.
    std::optional<std::size_t> max_body;
    //! Asked once, when the first body byte arrives, with the status and headers: true sends
    //! the body to `sink` as it arrives instead of into Response::body (a download written in
    //! place, never held whole). Both must be set for either to count.
    std::function<bool(long status, const Headers& headers)> sink_accepts;
    //! Receives the accepted body in order (within `max_body`); what it throws ends the call
    //! and is thrown by send.
    std::function<void(std::string_view bytes)> sink;
};

struct Response {
    long status = 0;
    std::string body;
    Headers headers;  //!< names as the server sent them
    std::string url;  //!< the address that gave this response (after redirects)
    //! The body went past the request's `max_body` and was cut there.
    bool body_cut = false;
    //! Body bytes taken in (into `body` or the request's sink), at most `max_body`.
    std::size_t body_bytes = 0;
    //! The body went to the request's sink (`body` is then empty).
    bool body_in_sink = false;
    //! The first header of that name (ASCII case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

//! Connection failures, time-outs, refused addresses and redirects that break the rules. The
//! message is short and never holds header values (bearer tokens stay out of it).
class HttpError : public base::Error {
public:
    using base::Error::Error;
};

//! The seam every server client is given; one real implementation, tests use it against
//! servers on loopback.
class Transport {
public:
    virtual ~Transport() = default;
    //! Sends the request and gives the response of any status. Throws HttpError, and
    //! base::Interrupted when the request's stop token is signalled.
    virtual Response send(const Request& request) = 0;
};

//! libcurl, one easy handle per call from a shared connection cache; safe from any thread.
class CurlTransport final : public Transport {
public:
    CurlTransport();
    ~CurlTransport() override;
    Response send(const Request& request) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

//! True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

//! Throws HttpError unless the address is https, or http on a loopback host.
void check_url(std::string_view url);

//! The address as error texts show it: its user-info hidden (base::hide_user_info), no query,
//! no fragment (a presigned address carries its signature there).
std::string redact_url(std::string_view url);

//! The host part of an absolute address ("" when there is none), lower-cased, without port.
std::string url_host(std::string_view url);

//! The origin of an absolute address: "scheme://host:port", the scheme's default port filled in
//! ("" when the address has no host). Redirects are followed only within it.
std::string url_origin(std::string_view url);

//! RFC 3986 encoding: every byte but A-Z a-z 0-9 - _ . ~ as %XX (upper-case hex); "/" kept
//! when keep_slash.
std::string uri_encode(std::string_view text, bool keep_slash = false);

//! A transport shared by the whole process (connections reused).
std::shared_ptr<Transport> default_transport();

}  // namespace qz::http
