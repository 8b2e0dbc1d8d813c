#pragma once
// What every call to the Varnex server shares: the address (the server setting without its
// trailing "/", then the route), the bearer header, JSON bodies in UTF-8, the caller's time-out,
// no redirects unless the caller asks, and the refusal detail of a failed call.
//
//   varnex::Client client(server_url, transport, token);
//   auto r = client.post("/projects/p1/ingest/sessions", {{"shoot_day", "DAY03"}},
//                        {.timeout = 30s, .follow_redirects = true});
//   if (r.status != 200) throw varnex::refusal("Varnex did not issue credentials", r);
//   Json answer = varnex::answer_object(r);
//
// The bearer token never goes into a log line or an error text.

#include "base/error.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qz::varnex {

//! The server setting without any trailing "/".
std::string base_address(std::string_view server);

//! base_address(server) followed by the route ("/projects/p1/ingest/reports").
std::string join(std::string_view server, std::string_view route);

//! The most bytes of one answer of the server: past it a call throws base::Error "{route}:
//! answer larger than 8 MiB" (the longest list of a day is a small part of it).
inline constexpr std::size_t MAX_ANSWER = std::size_t(8) << 20;

struct CallOptions {
    //! The whole call; the owning route gives it (30 s to 120 s).
    std::chrono::milliseconds timeout{30000};
    //! Off for every call but the credentials request: a redirect then fails with its status.
    bool follow_redirects = false;
    //! The bearer token of this call; unset takes the client's current token. Empty sends no
    //! "Authorization" header (sign-in and code verification).
    std::optional<std::string> token;
};

//! The request of one call: "Authorization: Bearer <token>" when the token is not empty, and,
//! with a body, the body as one-line UTF-8 JSON with "Content-Type: application/json".
http::Request json_request(std::string_view method, std::string url, const std::optional<base::Json>& body,
                           std::string_view token, const CallOptions& options);

//! Sends a call whose answer is read whole, at most MAX_ANSWER bytes of it: a longer one throws
//! base::Error "{route}: answer larger than 8 MiB". Every call of Client goes through it.
http::Response send_capped(http::Transport& transport, http::Request request, std::string_view route);

//! The detail of a refusal: the member "detail" when the body is a JSON object (empty when it
//! has none; a value that is not text, null included, as its one-line JSON text), else the first
//! `max_chars` code points of the body.
std::string refusal_detail(const http::Response& response, std::size_t max_chars = 200);

//! What became of one call whose answer is a value rather than an error: the day calls and the
//! card report's post. Callers switch on the kind, never on a message.
struct Outcome {
    enum class Kind {
        accepted,     //!< answered as the caller's Accept rule wants: `status` and `body` as they came
        refused,      //!< any other answer: `status` and the server's `detail` (refusal_detail)
        unreachable,  //!< no answer at all (connection, time-out, refused address): `detail` says why
        no_endpoint,  //!< nothing was sent: no server setting, or no address or token to send with
    };
    Kind kind = Kind::unreachable;
    long status = 0;
    std::string detail;
    std::string body;

    bool accepted() const { return kind == Kind::accepted; }
    //! Refused with 409: the server holds the day (or card) already.
    bool already_registered() const { return kind == Kind::refused && status == 409; }
    //! A refusal the server will give again for the same call: a 4xx other than 401 (a new token
    //! mends it), 408 and 429 (passing conditions).
    bool lasting() const;
    //! "<status>" when accepted, "<status> <detail>" trimmed when refused, the failure when
    //! unreachable, "no endpoint".
    std::string text() const;
    bool operator==(const Outcome&) const = default;
};

//! Which answers a caller counts as accepted.
enum class Accept {
    ok,       //!< 200 only: the day calls
    success,  //!< any 2xx: the post of a card report
};

//! The outcome of an answer: accepted, with its status and body, when `accept` takes its status;
//! else refused with refusal_detail(response, max_chars).
Outcome outcome_of(http::Response response, Accept accept, std::size_t max_chars = 200);

//! A server-given or user-given name (a project id, a shoot day) as one segment of a route:
//! refused with ValueError naming `what` when it is not one safe path segment, and
//! percent-encoded where a character has a meaning in an address.
std::string route_segment(std::string_view value, std::string_view what);

//! A refused call: the message is "<text> (<status>): <detail>". Callers that renew an expired
//! (401) or forbidden (403) session branch on status(), never on the message.
class RefusalError : public base::Error {
public:
    RefusalError(std::string_view text, long status, std::string detail);
    long status() const { return status_; }
    const std::string& detail() const { return detail_; }
    //! Refused with 401 or 403: a renewed session may be taken.
    bool session_refused() const { return status_ == 401 || status_ == 403; }

protected:
    //! A refusal whose route words its whole message itself.
    struct Worded {
        std::string message;
    };
    RefusalError(Worded message, long status, std::string detail);

private:
    long status_;
    std::string detail_;
};

//! The error to throw for a response the owning route does not accept.
RefusalError refusal(std::string_view text, const http::Response& response);

//! The answer as JSON. Throws base::Error ("the server's answer is not JSON (<status>): <first
//! 200 characters>") when the body is not JSON.
base::Json answer_json(const http::Response& response);

//! answer_json, and also throws base::Error when the answer is not a JSON object.
base::Json answer_object(const http::Response& response);

//! The server's address, the transport its calls share, and the current bearer token, which
//! another thread may replace at any moment. Calls throw http::HttpError for connection
//! failures and time-outs and give back responses of any status.
class Client {
public:
    //! `transport` null takes http::default_transport(). Never throws.
    explicit Client(std::string_view server, std::shared_ptr<http::Transport> transport = nullptr,
                    std::string token = {});

    //! The server's address without trailing "/".
    const std::string& base_url() const { return base_url_; }
    //! base_url() followed by the route.
    std::string url(std::string_view route) const;
    const std::shared_ptr<http::Transport>& transport() const { return transport_; }

    void set_token(std::string token);
    std::string token() const;

    http::Response get(std::string_view route, const CallOptions& options = {}) const;
    http::Response post(std::string_view route, const base::Json& body, const CallOptions& options = {}) const;
    //! Any method; `body` unset sends none.
    http::Response send(std::string_view method, std::string_view route, const std::optional<base::Json>& body,
                        const CallOptions& options = {}) const;
    //! A body that is not JSON (a multipart form), sent with its own content type.
    http::Response send_raw(std::string_view method, std::string_view route, std::string body,
                            std::string_view content_type, const CallOptions& options = {}) const;

private:
    std::string base_url_;
    std::shared_ptr<http::Transport> transport_;
    mutable std::mutex mutex_;
    std::string token_;
};

}  // namespace qz::varnex
