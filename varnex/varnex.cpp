/*
 * Carries out calls to the server and interprets the answers. Client::get and Client::post go
 * through send, which picks the token, has json_request build the request and passes it to
 * send_capped; send_raw does the same with a body of its own. Responses of any status come back to
 * the caller, who reads them with answer_object, throws refusal, or takes an Outcome from
 * outcome_of. The mutex guards the token alone, since the address and transport are set at
 * construction and not changed by any method.
 */
#include "varnex/varnex.hpp"

#include "base/http/http.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

namespace qz::varnex {

std::string base_address(std::string_view server) {
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    return std::string(server);
}

// Puts nothing between the two parts, so the route must begin with its own "/".
std::string join(std::string_view server, std::string_view route) {
    return base_address(server) + std::string(route);
}

http::Request json_request(std::string_view method, std::string url, const std::optional<base::Json>& body,
                           std::string_view token, const CallOptions& options) {
    http::Request request{.method = std::string(method),
                          .url = std::move(url),
                          .timeout = options.timeout,
                          .follow_redirects = options.follow_redirects};
    if (!token.empty()) request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
    // Tests whether a body was given, not its value: a JSON null is still sent, as the text
    // "null".
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = base::dump_json(*body);
    }
    return request;
}

std::string route_segment(std::string_view value, std::string_view what) {
    // The check has to see the raw name. After encoding, a separator would be hidden in its
    // percent form.
    base::require_safe_segment(value, what);
    return http::uri_encode(value);
}

std::string refusal_detail(const http::Response& response, std::size_t max_chars) {
    std::optional<base::Json> parsed;
    // A body that does not parse is expected here, such as an HTML error page. It leaves `parsed`
    // unset and the raw text is used below.
    try {
        parsed = base::parse_json(response.body);
    } catch (const std::exception&) {
    }
    if (parsed && parsed->is_object()) {
        const auto detail = parsed->find("detail");
        // An object without "detail" gives an empty text rather than the raw body: {"error":
        // "forbidden"} yields "".
        if (detail == parsed->end()) return {};
        return detail->is_string() ? detail->get<std::string>() : base::dump_json(*detail);
    }
    // Repaired before the cut, so that the code points are counted on valid UTF-8. `max_chars`
    // limits this raw form alone; a JSON detail is returned at full length.
    return base::cut_code_points(base::sanitize_utf8(response.body), max_chars);
}

bool Outcome::lasting() const {
    // 404, 409 and 422 last; 302 and 503 do not, being outside the 4xx range.
    return kind == Kind::refused && status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429;
}

std::string Outcome::text() const {
    switch (kind) {
        case Kind::accepted: return std::to_string(status);
        // Trimmed because the detail may be empty: 403 without one gives "403", not "403 ".
        case Kind::refused: return base::trim(fmt::format("{} {}", status, detail));
        case Kind::unreachable: return detail;
        case Kind::no_endpoint: return "no endpoint";
    }
    return detail;
}

Outcome outcome_of(http::Response response, Accept accept, std::size_t max_chars) {
    const bool taken = accept == Accept::ok ? response.status == 200 : response.status >= 200 && response.status <= 299;
    // The body is moved out on this path alone, so the refusal below can still read it. A 201 is
    // taken under Accept::success and refused under Accept::ok.
    if (taken) return {.kind = Outcome::Kind::accepted, .status = response.status, .body = std::move(response.body)};
    return {.kind = Outcome::Kind::refused, .status = response.status, .detail = refusal_detail(response, max_chars)};
}

// The base class is initialised before the members, so the message is formatted from `detail`
// before it is moved away.
RefusalError::RefusalError(std::string_view text, long status, std::string detail)
    : base::Error(fmt::format("{} ({}): {}", text, status, detail)), status_(status), detail_(std::move(detail)) {}

// The separate type keeps this constructor apart from the one above: the message is used as given,
// with no status or detail added.
RefusalError::RefusalError(Worded message, long status, std::string detail)
    : base::Error(std::move(message.message)), status_(status), detail_(std::move(detail)) {}

RefusalError refusal(std::string_view text, const http::Response& response) {
    return RefusalError(text, response.status, refusal_detail(response));
}

base::Json answer_json(const http::Response& response) {
    try {
        return base::parse_json(response.body);
    } catch (const std::exception&) {
        // Replaces the parser's own error with one that shows the status and the start of the
        // body, made valid UTF-8 first.
        throw base::Error(fmt::format("the server's answer is not JSON ({}): {}", response.status,
                                      base::cut_code_points(base::sanitize_utf8(response.body), 200)));
    }
}

base::Json answer_object(const http::Response& response) {
    auto answer = answer_json(response);
    // Valid JSON of another kind, such as [1], ends here, quoted as one line and cut to 200 code
    // points.
    if (!answer.is_object())
        throw base::Error(fmt::format("the server's answer is not a JSON object ({}): {}", response.status,
                                      base::cut_code_points(base::dump_json(answer), 200)));
    return answer;
}

// The default transport is asked for only when none was given.
Client::Client(std::string_view server, std::shared_ptr<http::Transport> transport, std::string token)
    : base_url_(base_address(server)),
      transport_(transport ? std::move(transport) : http::default_transport()),
      token_(std::move(token)) {}

std::string Client::url(std::string_view route) const {
    return base_url_ + std::string(route);
}

void Client::set_token(std::string token) {
    // Without the lock, a call copying the token on another thread could read it half replaced.
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

// Returns a copy made under the lock; a reference would still be read after the lock is released.
std::string Client::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

http::Response Client::get(std::string_view route, const CallOptions& options) const {
    return send("GET", route, std::nullopt, options);
}

http::Response Client::post(std::string_view route, const base::Json& body, const CallOptions& options) const {
    return send("POST", route, body, options);
}

// Every answer of the server is a JSON document read whole: one past the cap is refused
// rather than held in memory (a server gone wrong could send a gigabyte).
http::Response send_capped(http::Transport& transport, http::Request request, std::string_view route) {
    // Overwrites any limit the request already had.
    request.max_body = MAX_ANSWER;
    http::Response response = transport.send(request);
    // Thrown whatever the status, so an oversized refusal is reported by its size and not by its
    // detail. The shift turns 8388608 bytes into the 8 of the message.
    if (response.body_cut) throw base::Error(fmt::format("{}: answer larger than {} MiB", route, MAX_ANSWER >> 20));
    return response;
}

http::Response Client::send(std::string_view method, std::string_view route, const std::optional<base::Json>& body,
                            const CallOptions& options) const {
    // Copied once before sending, so a set_token during the call takes effect from the next one. A
    // token in the options wins even when empty.
    const std::string token = options.token ? *options.token : this->token();
    return send_capped(*transport_, json_request(method, url(route), body, token, options), route);
}

http::Response Client::send_raw(std::string_view method, std::string_view route, std::string body,
                                std::string_view content_type, const CallOptions& options) const {
    const std::string token = options.token ? *options.token : this->token();
    // No body is passed, because json_request would add a JSON content type and the request would
    // then carry two. The body and its own type are added below.
    auto request = json_request(method, url(route), std::nullopt, token, options);
    request.headers.emplace_back("Content-Type", std::string(content_type));
    request.body = std::move(body);
    return send_capped(*transport_, std::move(request), route);
}

}  // namespace qz::varnex
