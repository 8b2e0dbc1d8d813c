// The dailies node's routes: sign-in with a 2FA code and trusted devices, token renewal
// (the same token, a rotating one, or a refusal), the signing of CDN addresses for a day's
// objects, and the CDN itself on loopback, serving ranges of the storage's objects with knobs
// that make it misbehave the ways a CDN can.

#include "standins/varnex/server.hpp"

#include "base/error.hpp"
#include "base/iso_time.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace qz::standin::varnex {

namespace {

// Signs accounts in, renews the bearer token, signs object addresses for a day and then serves
// those addresses itself. A completed sign-in replaces the one shared token_, and refresh either
// keeps, replaces or refuses it. sign_urls and cdn_object are tied together by signature(), which
// both compute from the key and the expiry. Objects come from those put in by put_cdn_object or
// else from the configured S3 endpoint. The refresh mode and the CDN knobs are copied under
// mutex_, so that waiting and storage reads do not hold up other requests.
constexpr std::string_view cdn_secret = "standin-cdn-secret";

std::optional<base::Json> object_body(const Recorded& request) {
    try {
        auto body = request.json();
        if (body.is_object()) return body;
    } catch (const base::Error&) {
    }
    return std::nullopt;
}

// A missing member and one that is not text both read as empty, so callers treat empty as not
// given.
std::string text_of(const base::Json& object, std::string_view key) {
    const auto* value = base::find_member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// "a/b c" becomes "a%2Fb%20c", or "a/b%20c" with keep_slash. The loop variable is unsigned because
// a byte above 127 could otherwise be negative and be written with a minus sign.
std::string percent_encode(std::string_view text, bool keep_slash) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || (keep_slash && c == '/'))
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Both sides must pass the same key and the same whole-second expiry to get the same text.
// std::hash promises equal results only within one run of a program, so an address is not meant to
// outlive the process.
std::string signature(std::string_view key, long long expires) {
    return fmt::format("{:016x}", std::hash<std::string>{}(fmt::format("{}|{}|{}", key, expires, cdn_secret)));
}

// Both ends are inclusive: 0 to 99 is 100 bytes.
struct Range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// "bytes=a-b" only: what the node asks for.
std::optional<Range> parse_range(const std::optional<std::string>& header) {
    if (!header || !header->starts_with("bytes=")) return std::nullopt;
    const std::string spec = header->substr(6);
    const auto dash = spec.find('-');
    // Turns away the suffix form "bytes=-500" and the open form "bytes=100-". The caller then goes
    // on as if no range had been asked for.
    if (dash == std::string::npos || dash == 0 || dash + 1 >= spec.size()) return std::nullopt;
    char* end = nullptr;
    const auto first = std::strtoull(spec.c_str(), &end, 10);
    // The first number must end exactly at the dash, so "1x-5" is refused.
    if (end != spec.c_str() + dash) return std::nullopt;
    const auto last = std::strtoull(spec.c_str() + dash + 1, &end, 10);
    // The second number must run to the end of the text, which also refuses a list such as
    // "0-1,5-6".
    if (*end != '\0' || last < first) return std::nullopt;
    return Range{first, last};
}

// Every CDN answer goes out exact: the HTTP library would otherwise cut the asked range out of
// an error body too (and answer 416).
Reply forbidden(std::string_view why) {
    return Reply{.status = 403,
                 .body = fmt::format("<Error><Code>AccessDenied</Code><Message>{}</Message></Error>", why),
                 .content_type = "application/xml",
                 .exact = true};
}

Reply cdn_refusal(int status, std::string_view text) {
    Reply reply = Reply::detail(status, text);
    reply.exact = true;
    return reply;
}

}  // namespace

// The two sign-in routes take no token because the caller has none yet, and the CDN route takes
// none because its address carries a signature instead.
void Server::install_node_routes() {
    add_route(
        "POST", "/auth/login", [this](const Call& c) { return login(c); }, Auth::None);
    add_route(
        "POST", "/auth/verify-2fa", [this](const Call& c) { return verify_two_factor(c); }, Auth::None);
    add_route("POST", "/auth/refresh", [this](const Call& c) { return refresh(c); });
    add_route("POST", "/projects/{id}/ingest/download-urls", [this](const Call& c) { return sign_urls(c); });
    add_route(
        "GET", "/cdn/object", [this](const Call& c) { return cdn_object(c); }, Auth::None);
    install_status_routes();
}

void Server::add_account(std::string email, std::string password, bool two_factor) {
    std::lock_guard lock(mutex_);
    // Adding an email again replaces the whole account, including its trusted devices and any
    // pending code.
    accounts_[std::move(email)] = Account{.password = std::move(password), .two_factor = two_factor};
}

void Server::set_refresh(Refresh mode, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    refresh_mode_ = mode;
    refresh_delay_ = delay;
}

void Server::set_cdn(CdnKnobs knobs) {
    {
        // The lock is released before the notify, so a woken request can take the mutex straight
        // away.
        std::lock_guard lock(mutex_);
        cdn_ = std::move(knobs);
    }
    stopping_cv_.notify_all();  // held requests look at the new knobs
}

void Server::put_cdn_object(std::string key, std::string bytes) {
    std::lock_guard lock(mutex_);
    cdn_objects_[std::move(key)] = std::move(bytes);
}

// A request without a Range header adds an empty string, so the size of the result is the number
// of recorded GETs for the key.
std::vector<std::string> Server::cdn_ranges(std::string_view key) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : requests_)
        if (r.method == "GET" && r.path == "/cdn/object" && r.query_value("key") == key)
            out.push_back(r.header("Range").value_or(""));
    return out;
}

Reply Server::login(const Call& call) {
    const auto body = object_body(call.request);
    if (!body) return Reply::detail(422, "a JSON object is required");
    const std::string email = text_of(*body, "email");
    std::lock_guard lock(mutex_);
    const auto it = accounts_.find(email);
    if (it == accounts_.end() || it->second.password != text_of(*body, "password"))
        return Reply::detail(401, "invalid email or password");
    Account& account = it->second;
    const std::string trusted = text_of(*body, "trusted_device_token");
    // The empty test keeps a login that sends no device token from being matched against the list
    // at all.
    const bool known_device = !trusted.empty() && std::ranges::find(account.trusted, trusted) != account.trusted.end();
    if (account.two_factor && !known_device) {
        // token_ stays as it was. The flag is what lets verify_two_factor accept a code for this
        // account.
        account.code_pending = true;
        return Reply::json(200, base::Json{{"action", "2fa_required"}});
    }
    // Replaces the token held so far, whichever account it was issued to.
    token_ = fmt::format("standin-access-{}", ++tokens_issued_);
    return Reply::json(200, base::Json{{"access_token", token_}, {"token_type", "bearer"}});
}

Reply Server::verify_two_factor(const Call& call) {
    const auto body = object_body(call.request);
    if (!body) return Reply::detail(422, "a JSON object is required");
    std::lock_guard lock(mutex_);
    const auto it = accounts_.find(text_of(*body, "email"));
    // An unknown email and an account whose login has not asked for a code get the same answer.
    if (it == accounts_.end() || !it->second.code_pending) return Reply::detail(400, "no code was sent");
    // A wrong code leaves code_pending set, so the caller can try again without a new login; the
    // right one uses it up.
    if (text_of(*body, "code") != TWO_FACTOR_CODE) return Reply::detail(401, "invalid code");
    it->second.code_pending = false;
    // Device and access tokens draw on one counter: if nothing has been issued yet, this gives
    // standin-device-1 and then standin-access-2. A later login that sends the device token skips
    // the code.
    const std::string trusted = fmt::format("standin-device-{}", ++tokens_issued_);
    it->second.trusted.push_back(trusted);
    token_ = fmt::format("standin-access-{}", ++tokens_issued_);
    return Reply::json(200, base::Json{{"access_token", token_}, {"trusted_device_token", trusted}});
}

Reply Server::refresh(const Call&) {
    Refresh mode;
    std::chrono::milliseconds delay{};
    {
        std::lock_guard lock(mutex_);
        mode = refresh_mode_;
        delay = refresh_delay_;
    }
    if (delay.count() > 0) {
        std::unique_lock lock(mutex_);
        // The wait gives up the mutex, so other requests go on during the delay, and a stop ends
        // it early. A notify from set_cdn wakes it too, but the predicate sends it back to wait
        // out the rest.
        stopping_cv_.wait_for(lock, delay, [this] { return stopping_; });
    }
    std::lock_guard lock(mutex_);
    // The mode is the one read before the delay, while token_ is read now. With Same, a sign-in
    // made during the delay therefore shows in the answer.
    switch (mode) {
        case Refresh::Reject: return Reply::detail(401, "refresh limit reached");
        case Refresh::Rotate: token_ = fmt::format("standin-access-{}", ++tokens_issued_); break;
        case Refresh::Same: break;
    }
    return Reply::json(200, base::Json{{"access_token", token_}});
}

Reply Server::sign_urls(const Call& call) {
    const auto body = object_body(call.request);
    const auto* keys = body ? base::find_member(*body, "keys") : nullptr;
    const std::string day = body ? text_of(*body, "day") : std::string();
    if (!keys || !keys->is_array() || day.empty()) return Reply::detail(422, "day and keys are required");
    // 500 keys pass and 501 are refused, before anything is signed.
    if (keys->size() > 500) return Reply::detail(422, "at most 500 keys at once");
    const std::string prefix = fmt::format("projects/{}/ocf/{}/", call.param("id"), day);
    CdnKnobs knobs;
    {
        std::lock_guard lock(mutex_);
        knobs = cdn_;
    }
    // Worked out once, so all addresses in an answer run out together. The cast below drops
    // fractions of a second.
    const auto expires = base::SysTime(now()) + knobs.url_lifetime;
    const long long expires_s = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
    base::Json urls = base::Json::object();
    for (const auto& key : *keys) {
        // One key that is not text refuses the whole request. A key outside the day's prefix or
        // listed in unsigned_keys is merely skipped, so urls can hold fewer entries than were
        // asked for.
        if (!key.is_string()) return Reply::detail(422, "keys must be texts");
        const std::string k = key.get<std::string>();
        // A server signs only what the day holds.
        if (!k.starts_with(prefix) || std::ranges::find(knobs.unsigned_keys, k) != knobs.unsigned_keys.end()) continue;
        // The signature is taken over the raw key, while the address carries the encoded one with
        // its slashes as %2F.
        urls[k] = fmt::format("{}/cdn/object?key={}&Expires={}&Signature={}", url(), percent_encode(k, false),
                              expires_s, signature(k, expires_s));
    }
    base::Json answer{{"urls", urls}};
    // Leaving this out hides the expiry from the answer only; the addresses still run out.
    if (!knobs.omit_expiry) answer["expires_at"] = base::format_iso_utc(expires, base::IsoPrecision::Second);
    return Reply::json(200, answer);
}

Reply Server::cdn_object(const Call& call) {
    const auto& request = call.request;
    const std::string key = request.query_value("key").value_or("");
    const std::string expires_text = request.query_value("Expires").value_or("");
    char* end = nullptr;
    const long long expires = std::strtoll(expires_text.c_str(), &end, 10);
    // An empty Expires needs its own test, since strtoll stops at once on the terminator and the
    // text would look fully parsed. A missing Signature compares unequal to any text.
    if (key.empty() || expires_text.empty() || *end != '\0' ||
        request.query_value("Signature") != signature(key, expires))
        return forbidden("bad signature");
    const long long now_s =
        std::chrono::duration_cast<std::chrono::seconds>(base::SysTime(now()).time_since_epoch()).count();
    // An address is still good during its last second: with Expires 100 it is served at 100 and
    // refused at 101.
    if (now_s > expires) return forbidden("Request has expired");

    CdnKnobs knobs;
    std::optional<std::string> local;
    {
        std::lock_guard lock(mutex_);
        // Counted down in the shared cdn_, not in a copy, so the refusals are spread over
        // requests. With 2, the next two requests that pass the checks above get a 403 and the
        // third goes on.
        if (cdn_.forbid_next > 0) {
            --cdn_.forbid_next;
            return forbidden("Request has expired");
        }
        // From here on the request works from its own copies, so a set_cdn made meanwhile does not
        // mix two sets of knobs in one reply.
        knobs = cdn_;
        if (auto it = cdn_objects_.find(key); it != cdn_objects_.end()) local = it->second;
    }

    const auto range = parse_range(request.header("Range"));
    // Only a request with a range can be held. The test uses the copied knobs, but the wait looks
    // at the live cdn_, so set_cdn with a hold_from above the range's start lets it go. The rest
    // of the reply still follows the older copy.
    if (range && range->first >= knobs.hold_from) {
        std::unique_lock lock(mutex_);
        stopping_cv_.wait(lock, [&] { return stopping_ || range->first < cdn_.hold_from; });
        if (stopping_) return cdn_refusal(503, "stopping");
    }
    std::string body;
    std::uint64_t total = 0;
    if (local) {
        total = local->size();
        if (range && !knobs.whole_body) {
            // Must come before substr, which throws when the start lies past the end.
            if (range->first >= total) return cdn_refusal(416, "range not satisfiable");
            // The + 1 is there because last is inclusive. substr stops at the end of the object:
            // for 10 bytes and the range 8-20 it is asked for 13 and gives 2.
            body = local->substr(range->first, range->last - range->first + 1);
        } else {
            body = *local;
        }
    } else {
        if (config_.s3_endpoint.empty()) return cdn_refusal(404, "no such object");
        httplib::Client storage(config_.s3_endpoint);
        storage.set_read_timeout(std::chrono::seconds(60));
        // moto refuses anonymous reads; with its signature check off (as the tests run it) any
        // request in the signed form is taken, so the stand-in needs no signer of its own.
        httplib::Headers headers{
            {"Authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/20260101/{}/s3/aws4_request, "
                                          "SignedHeaders=host, Signature=0",
                                          config_.access_key, config_.region)}};
        // With whole_body the range is not passed on, so storage is asked for the entire object.
        if (range && !knobs.whole_body) headers.emplace("Range", fmt::format("bytes={}-{}", range->first, range->last));
        const auto res =
            storage.Get("/" + percent_encode(config_.bucket, false) + "/" + percent_encode(key, true), headers);
        // An empty result means that no HTTP answer came back at all, so there is no status to
        // look at.
        if (!res) return cdn_refusal(502, "storage unreachable");
        if (res->status == 404) return cdn_refusal(404, "no such object");
        if (res->status != 200 && res->status != 206) return cdn_refusal(502, fmt::format("storage {}", res->status));
        body = res->body;
        total = body.size();
        if (res->status == 206) {
            const auto cr = res->get_header_value("Content-Range");
            const auto slash = cr.rfind('/');
            // A partial answer holds only a piece, so the full size is read from behind the slash:
            // "bytes 0-99/1000" gives 1000.
            total = slash == std::string::npos ? 0 : std::strtoull(cr.c_str() + slash + 1, nullptr, 10);
        }
    }

    Reply reply{.status = 200, .body = std::move(body), .content_type = "application/octet-stream", .exact = true};
    reply.headers.emplace_back("Accept-Ranges", "bytes");
    if (range && !knobs.whole_body) {
        reply.status = 206;
        // The shift moves the bounds in the header but not the bytes sent: 0-99 of 1000 bytes with
        // a shift of 5 is announced as "bytes 5-104/1000". A negative shift still subtracts,
        // because unsigned arithmetic wraps around.
        const std::uint64_t first = range->first + static_cast<std::uint64_t>(knobs.range_shift);
        const std::uint64_t last =
            std::min<std::uint64_t>(range->last, total - 1) + static_cast<std::uint64_t>(knobs.range_shift);
        reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, total));
        // Changes the body after Content-Range is written, so the two disagree on the length. The
        // min keeps the size from going below zero: 10 bytes with a delta of -3 leave 7, with -20
        // none.
        if (knobs.body_delta < 0)
            reply.body.resize(reply.body.size() - std::min<std::size_t>(reply.body.size(), -knobs.body_delta));
        else if (knobs.body_delta > 0)
            reply.body.append(static_cast<std::size_t>(knobs.body_delta), 'X');
    }
    // Taken from the final body, after any delta, and for whole replies too: 101 bytes give 50.
    if (knobs.cut) reply.cut_after = reply.body.size() / 2;
    return reply;
}

}  // namespace qz::standin::varnex
