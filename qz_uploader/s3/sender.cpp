/*
 * Sends a signed HTTP exchange through libcurl and repeats it while the failure allows a retry.
 * send() runs the loop: it waits for the rate limiter, fetches credentials, calls attempt(), then
 * turns the outcome into a Reply or an exception. attempt() signs, borrows a handle from Pool and
 * gives libcurl the address of a Transfer, where the callbacks gather status, headers and body.
 * What a reader, hook or sink throws while bytes move is parked in that Transfer and rethrown by
 * send(). Pool, quota and limiter are shared by concurrent calls; a Transfer belongs to one
 * attempt.
 */
#include "qz_uploader/s3/sender.hpp"

#include "base/http/http.hpp"
#include "base/utf8.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <random>
#include <vector>

namespace qz::s3 {
namespace {

// Error documents are short; a misbehaving server must not fill the memory with one.
constexpr std::size_t MAX_ERROR_BODY = 1 << 20;

// The constructor runs this before any handle is made. The once_flag matters when several senders
// are built at the same time on different threads.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Stands in for the message when an answer has no usable error document, as with a HEAD, whose
// answer has no body.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 416: return "Requested Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        // 200 gets here when an Error document inside a 200 carries no Message.
        default: return status == 200 ? "OK" : "HTTP error";
    }
}

// Only failures that a new connection may cure are listed; others, such as a certificate that
// fails verification, end the exchange at once.
bool retryable_curl(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_WEIRD_SERVER_REPLY:
        // Follows from on_seek failing to rewind. The next attempt opens a new reader, so it does
        // not depend on that rewind.
        case CURLE_SEND_FAIL_REWIND: return true;
        default: return false;
    }
}

// Service messages are not expected to echo secrets, but they come from outside; what we
// signed with must never reach a log or an error text. Done on the whole text: a secret cut
// short first would no longer be found, and its first part would be kept.
std::string redact(std::string text, const AwsCredentials& credentials) {
    for (const std::string* secret : {&credentials.secret_access_key, &credentials.session_token}) {
        // An empty session token would be found at position 0 of any text, and the loop below
        // would never end.
        if (secret->size() < 4) continue;
        for (std::size_t pos; (pos = text.find(*secret)) != std::string::npos;)
            text.replace(pos, secret->size(), "[redacted]");
    }
    return text;
}

constexpr std::size_t CODE_CHARS = 100;
constexpr std::size_t MESSAGE_CHARS = 500;

// The Code and Message of the answer's error document, whole.
std::pair<std::string, std::string> error_document(std::string_view body) {
    std::string code, message;
    pugi::xml_document doc;
    // A body that does not parse leaves both strings empty, and answer_error falls back on the
    // status. A missing node is no special case either: pugixml gives an empty string for the
    // child value of a null node.
    if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
        pugi::xml_node error = doc.child("Error");
        if (!error) error = doc.child("ErrorResponse").child("Error");
        code = base::trim(error.child_value("Code"));
        message = base::trim(error.child_value("Message"));
    }
    return {std::move(code), std::move(message)};
}

// A 503 with an empty body becomes code "503" and message "Service Unavailable". The texts must
// already be redacted here, because this is where they are cut.
ServiceError answer_error(long status, std::string code, std::string message) {
    if (code.empty()) code = std::to_string(status);
    if (message.empty()) message = std::string(reason_phrase(status));
    return ServiceError(base::cut_code_points(code, CODE_CHARS), base::cut_code_points(message, MESSAGE_CHARS), status);
}

bool breaks_line(std::string_view text) {
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // stop before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Header lines are handed to libcurl as "name: value" text, so a line break in a value (a
// session token from a ticket) would add headers of its own, signed or not.
void check_headers(const HeaderList& headers, std::string_view operation) {
    // attempt() calls this after signing, so the headers that signing adds from the credentials
    // are checked too.
    for (const auto& [name, value] : headers) {
        if (name.empty() || breaks_line(name) || name.find(':') != std::string::npos)
            throw base::ValueError(
                fmt::format("S3 {}: a header name is empty or holds a colon, a line break or NUL", operation));
        // The message names the header but leaves out its value, which may be a session token.
        if (breaks_line(value))
            throw base::ValueError(fmt::format("S3 {}: the header {} holds a line break or NUL", operation,
                                               base::sanitize_utf8(base::cut_code_points(name, 40))));
    }
}

// The state of one attempt, handed to the callbacks as their user pointer, so it must stay in
// place until curl_easy_perform returns. Each retry starts with a new one and inherits no headers
// or half-read body.
struct Transfer {
    const Exchange* exchange = nullptr;
    std::string_view service;  //!< "S3" or "STS", for messages
    // Null when the exchange has no body; attempt() then leaves on_read and on_seek uninstalled.
    std::unique_ptr<Body::Reader> reader;
    long status = 0;
    HeaderList headers;
    // A success body when there is no sink, or the start of an error answer.
    std::string body;
    // Set once the sink has taken a chunk. A retry would start the answer again and give the sink
    // the same bytes twice, so send() then refuses one.
    bool delivered = false;
    std::exception_ptr failure;  // a body reader, a hook or a sink threw
};

// libcurl passes one header line per call, not NUL-terminated, and ends the transfer if the
// returned count differs from what it passed.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer (100 Continue) is replaced by the final one.
        t->headers.clear();
        // The three characters after the first space are the status: "HTTP/1.1 200 OK" and "HTTP/2
        // 200" both give 200. It is needed this early because on_write decides by it where the
        // body goes.
        const auto sp = line.find(' ');
        t->status =
            sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        // Split at the first colon, so a value with colons of its own, such as a time, stays
        // whole. The blank line that ends the headers has no colon and is passed over.
        t->headers.emplace_back(std::string(line.substr(0, colon)), base::trim(line.substr(colon + 1)));
    }
    return size * count;
}

// Sorts body bytes by status: a 2xx goes to the sink or the reply, anything else is kept as error
// text without telling on_received.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    try {
        const bool success = t->status >= 200 && t->status < 300;
        // Called before the bytes are passed on, so a hook that blocks holds back the transfer
        // itself.
        if (success && t->exchange->on_received) t->exchange->on_received(n);
        if (success && t->exchange->sink) {
            t->exchange->sink(std::string_view(data, n));
            t->delivered = true;
        } else if (success) {
            // Tested before appending, so the body never grows past the cap. With the default of
            // 8388608 bytes and 8388000 held, a chunk of 1000 is refused.
            if (t->body.size() + n > t->exchange->max_answer)
                throw base::Error(fmt::format("{} {}: answer larger than {} MiB", t->service, t->exchange->operation,
                                              t->exchange->max_answer >> 20));
            t->body.append(data, n);
        } else if (t->body.size() < MAX_ERROR_BODY) {
            // Once the cap is reached further bytes are dropped but still reported as taken, so
            // the transfer ends normally and its connection can be reused. The last chunk kept may
            // run past the cap.
            t->body.append(data, n);
        }
        return n;
    } catch (...) {
        // A C++ exception must not unwind through libcurl's C frames. It is kept here, and the
        // error return makes curl_easy_perform stop.
        t->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

// The upload buffer of a body sent as fast as the connection takes it.
constexpr std::size_t UNPACED_UPLOAD_BUFFER = std::size_t(1) << 20;

std::size_t on_read(char* out, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        std::size_t want = size * count;
        // With a step of 16384 and a request for 65536 bytes, 16384 are read and reported, and
        // libcurl calls again for the rest.
        if (t->exchange->sent_step > 0)
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, t->exchange->sent_step));
        // libcurl takes a return of 0 as the end of the body.
        const std::size_t n = t->reader->read(out, want);
        if (n > 0 && t->exchange->on_sent) t->exchange->on_sent(n);
        return n;
    } catch (...) {
        t->failure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// libcurl calls this when it has to send the body again within the same attempt, for instance
// after a reused connection turned out to be dead. The bytes read again are reported to on_sent
// again.
int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    try {
        t->reader->seek(static_cast<std::uint64_t>(offset));
        return CURL_SEEKFUNC_OK;
    } catch (...) {
        // The exception is not parked in failure: this stays a transport error, which send() may
        // retry.
        return CURL_SEEKFUNC_CANTSEEK;
    }
}

// libcurl does not copy the header list, so it has to outlive the transfer; the guard frees it
// when attempt() returns, by any path.
struct HeaderGuard {
    curl_slist* list = nullptr;
    ~HeaderGuard() { curl_slist_free_all(list); }
};

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
    const std::string lower = base::ascii_lower(name);
    for (const auto& [key, value] : headers)
        if (base::ascii_lower(key) == lower) return value;
    // Lets a caller tell an absent header from one with an empty value.
    return std::nullopt;
}

ServiceError error_from_answer(long status, std::string_view body) {
    auto [code, message] = error_document(body);
    return answer_error(status, std::move(code), std::move(message));
}

ServiceError error_from_answer(long status, std::string_view body, const AwsCredentials& credentials) {
    auto [code, message] = error_document(body);
    return answer_error(status, redact(std::move(code), credentials), redact(std::move(message), credentials));
}

bool is_valid_region(std::string_view region) {
    // The region becomes part of a host name, so a dot, a slash or an upper-case letter is refused
    // below.
    if (region.empty() || region.size() > 64) return false;
    for (char c : region)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

Origin parse_origin(std::string_view url) {
    const std::string lower = base::ascii_lower(url);
    std::string_view scheme;
    if (lower.starts_with("https://"))
        scheme = "https";
    else if (lower.starts_with("http://"))
        scheme = "http";
    else
        throw ConnectionError(fmt::format("the storage address must be https: {}", http::redact_url(url)));
    // The 3 skips "://". Lowering ASCII letters keeps the length, so the offset found in the
    // lowered copy fits the original.
    std::string_view rest = url.substr(scheme.size() + 3);
    const auto end = rest.find_first_of("/?#");
    const std::string authority = base::ascii_lower(rest.substr(0, end));
    if (authority.empty() || authority.find('@') != std::string::npos)
        throw ConnectionError(fmt::format("invalid storage address: {}", http::redact_url(url)));
    std::string host = authority;
    // An IPv6 address has colons of its own, so it is cut after the bracket: "[::1]:9000" gives
    // "[::1]", while "localhost:9000" is cut at its last colon.
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') + 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    Origin out{fmt::format("{}://{}", scheme, authority), authority, http::is_loopback_host(host)};
    if (scheme == "http" && !out.loopback)
        throw ConnectionError(
            fmt::format("the storage address must be https unless it is on this machine: {}", http::redact_url(url)));
    return out;
}

// Idle handles, each with the connection it last used. A handle belongs to one attempt between
// take() and give(), and the mutex guards just the list, so transfers run outside it.
struct Sender::Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;
    std::size_t max = 32;

    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                // The handle returned last has been idle the shortest time, so its connection is
                // the likeliest to be still open.
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        // An empty pool does not make the caller wait: max bounds the handles kept, not those in
        // use.
        CURL* h = curl_easy_init();
        if (!h) throw ConnectionError("cannot start a storage connection");
        return h;
    }
    void give(CURL* h, bool clean) {
        // A handle whose transfer failed (cut off mid-answer, past its bounds) may keep a
        // connection the peer is still writing on: it goes, and the connection with it.
        if (!clean) {
            curl_easy_cleanup(h);
            return;
        }
        // A reset keeps the handle's live connection for the next request.
        curl_easy_reset(h);
        {
            std::lock_guard lock(mutex);
            if (idle.size() < max) {
                idle.push_back(h);
                return;
            }
        }
        // The pool is full. Closing a connection can take time, so it is done outside the lock.
        curl_easy_cleanup(h);
    }
    // Handles still lent out are not in this list, so calls of send() must have ended before the
    // sender is destroyed.
    ~Pool() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }
};

struct Sender::Attempt {
    CURLcode curl = CURLE_OK;
    std::string curl_error;
    //! The attempt ran into its deadline (not the low-speed floor).
    bool past_deadline = false;
    //! The connection was made (the failure came from the server's side of it).
    bool connected = false;
    // Zero means no deadline was set, as for a streamed answer of unknown length.
    std::chrono::milliseconds deadline{0};
    Transfer transfer;
};

Sender::Sender(SenderConfig config) : config_(std::move(config)), pool_(std::make_unique<Pool>()) {
    global_init();
    // The lower bound also stops a negative setting from turning into a huge size in the cast.
    pool_->max = static_cast<std::size_t>(std::max(1, config_.max_pool_connections));
    if (!config_.clock) config_.clock = &base::system_clock();
    if (!config_.sleeper) config_.sleeper = &base::system_sleeper();
    if (!config_.retry.random) {
        // std::function needs a copyable target and a mutex is not copyable, hence the shared
        // pointers; copies of the config draw from the same engine.
        auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
        auto mutex = std::make_shared<std::mutex>();
        config_.retry.random = [engine, mutex] {
            std::lock_guard lock(*mutex);
            return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
        };
    }
    // Built after the defaults above, because it takes references to the clock and sleeper, which
    // may have been null. Without it send() skips all rate limiting.
    if (config_.retry.adaptive) limiter_ = std::make_unique<SendRateLimiter>(*config_.clock, *config_.sleeper);
}

// Defined here because unique_ptr needs the complete Pool type to destroy it.
Sender::~Sender() = default;

// Makes one round trip and leaves the judgement to send(): an HTTP error comes back as a status, a
// transport failure as a curl code.
Sender::Attempt Sender::attempt(const Exchange& ex, const AwsCredentials& credentials) {
    Attempt a;
    Transfer& t = a.transfer;
    t.exchange = &ex;
    t.service = config_.service == "sts" ? "STS" : "S3";

    // A copy, so the caller's exchange stays as it was and a retry does not sign the previous
    // attempt's headers again.
    SignableRequest signable{ex.method, ex.path, ex.query, ex.headers, ex.payload_hash};
    // Host is signed and then sent from this same list, so both carry the same text.
    signable.headers.emplace(signable.headers.begin(), "Host", ex.host);
    sign_v4(signable, credentials, config_.region, config_.service, config_.clock->now());
    check_headers(signable.headers, ex.operation);

    // Built from the same path and query that were signed; any difference would make the service
    // reject the signature.
    const std::string query = url_query(ex.query);
    const std::string url = ex.origin + ex.path + (query.empty() ? "" : "?" + query);
    const bool plain = ex.origin.starts_with("http://");
    if (ex.body) t.reader = ex.body->open();

    HeaderGuard headers;
    for (const auto& [name, value] : signable.headers)
        headers.list = curl_slist_append(headers.list, fmt::format("{}: {}", name, value).c_str());
    // A large body waits for the service's go-ahead, so a refused request (expired keys) does
    // not first push a whole part over the set's line. The local stand-ins never send the
    // interim answer, and small bodies are not worth the round trip.
    const bool wait_for_continue = !plain && ex.body && ex.body->size() >= (1u << 20);
    // "Expect:" without a value stops libcurl from adding the header by itself. Either form is
    // appended after signing and is not part of the signature.
    headers.list = curl_slist_append(headers.list, wait_for_continue ? "Expect: 100-continue" : "Expect:");

    // Taken after the steps that may throw, since from here the handle goes back through give() at
    // the end.
    CURL* h = pool_->take();
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // libcurl would otherwise fold dot segments, so a path "/a/../b" would go out as "/b" and no
    // longer match the signature.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
    // The signature covers the host, so a followed redirect would not verify; send() reports a 3xx
    // as a ServiceError.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its time-outs, which does not work with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout.count()));
    // A peer that answers a byte at a time must not hold the request for ever: below the floor
    // over the window, or past the deadline its bytes allow, the attempt ends as a dropped one.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(std::max<std::uint64_t>(1, config_.low_speed_floor)));
    // Rounded up to whole seconds: 20000 ms gives 20, 1500 ms gives 2. At least 1, because 0 would
    // switch the check off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>(1, (config_.stall_timeout.count() + 999) / 1000)));
    const auto size = ex.body ? static_cast<curl_off_t>(ex.body->size()) : 0;
    // A streamed answer of unknown length gets no deadline, as no fair one can be worked out; the
    // low-speed floor still applies.
    if (!ex.sink || ex.answer_bytes > 0) {
        const std::uint64_t moved = static_cast<std::uint64_t>(size) + ex.answer_bytes;
        // Whole seconds per floor: an 8 MiB body at 1024 bytes a second adds 8192 s to the base of
        // 60 s. The lower bound of 1 avoids dividing by zero.
        const auto per_floor =
            std::chrono::milliseconds(moved / std::max<std::uint64_t>(1, config_.low_speed_floor) * 1000);
        a.deadline = config_.deadline_base + per_floor;
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(a.deadline.count()));
    }
    curl_easy_setopt(h, CURLOPT_USERAGENT, "qz-uploader-s3");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (ex.body) {
        // A body that no hook paces goes in large reads and sends: with curl's 64 KiB, a
        // gigabyte costs some 16,000 of each.
        if (ex.sent_step == 0) curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(UNPACED_UPLOAD_BUFFER));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    }
    if (ex.head) {
        // Without this libcurl would wait for the body that the Content-Length of a HEAD answer
        // announces.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (ex.method == "PUT") {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
        // libcurl's default read function reads from a file, standard input unless set, so an
        // empty PUT needs one that ends at once.
        if (!ex.body)
            curl_easy_setopt(
                h, CURLOPT_READFUNCTION, +[](char*, std::size_t, std::size_t, void*) -> std::size_t { return 0; });
    } else if (ex.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
        // Without post fields libcurl would ask a read function for the data. With a body they
        // stay unset, so that on_read supplies it.
        if (!ex.body) curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    } else if (ex.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    }

    a.curl = curl_easy_perform(h);
    if (a.curl != CURLE_OK) {
        a.curl_error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(a.curl));
        // libcurl ends both bounds with one code; the low-speed floor's words are its own.
        a.past_deadline = a.curl == CURLE_OPERATION_TIMEDOUT && a.deadline.count() > 0 &&
                          !a.curl_error.starts_with("Operation too slow");
        curl_off_t connected_at = 0;
        // The connect time stays 0 if no connection was made, which lets attempt_failure tell a
        // stalled server from an unreachable one.
        a.connected = curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_at) == CURLE_OK && connected_at > 0;
    } else {
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        t.status = code;
    }
    // An HTTP error still counts as clean: its answer was read to the end, so the connection can
    // serve another request.
    pool_->give(h, a.curl == CURLE_OK);
    return a;
}

std::string Sender::attempt_failure(const Exchange& ex, const Attempt& a) const {
    const std::string service = config_.service == "sts" ? "STS" : "S3";
    const std::string host = base::cut_code_points(ex.host, 200);
    const auto seconds = [](std::chrono::milliseconds ms) { return fmt::format("{:g}", ms.count() / 1000.0); };
    // The server was reached in these: saying it could not be would send the operator to the
    // network instead of the server.
    if (a.curl == CURLE_PARTIAL_FILE) return fmt::format("{} {}: {}'s answer cut short", service, ex.operation, host);
    if (a.past_deadline)
        return fmt::format("{} {}: {} did not finish within {} s", service, ex.operation, host, seconds(a.deadline));
    // The deadline shares this curl code and was handled above, so what remains here is the
    // low-speed floor.
    if (a.curl == CURLE_OPERATION_TIMEDOUT && a.connected)
        return fmt::format("{} {}: {} sent less than {} bytes a second for {} s", service, ex.operation, host,
                           config_.low_speed_floor, seconds(config_.stall_timeout));
    return fmt::format("cannot reach {}: {}", host, a.curl_error);
}

Reply Sender::send(const Exchange& ex) {
    int retries = 0;
    // What this call has taken from the quota. It is paid back on success only; a call that fails
    // in the end leaves the quota lower.
    int spent = 0;
    for (;;) {
        if (limiter_) limiter_->acquire();
        // Fetched after the limiter's wait, which can be long, so that the signature uses current
        // credentials.
        const AwsCredentials credentials = config_.credentials();
        Attempt a = attempt(ex, credentials);
        Transfer& t = a.transfer;
        // Looked at before the curl code, which would show just the abort that the exception
        // caused. Such a failure is not retried.
        if (t.failure) std::rethrow_exception(t.failure);

        std::exception_ptr error;
        bool retryable = false;
        bool timeout = false;
        std::string reason;
        if (a.curl != CURLE_OK) {
            error = std::make_exception_ptr(ConnectionError(attempt_failure(ex, a)));
            retryable = retryable_curl(a.curl);
            timeout = a.curl == CURLE_OPERATION_TIMEDOUT;
            reason = a.curl_error;
            if (limiter_) limiter_->record(false);
        } else {
            const bool failed = t.status < 200 || t.status >= 300;
            bool error_200 = false;
            // Any root other than Error, or a body that does not parse, leaves the answer a
            // success.
            if (!failed && ex.error_in_200) {
                pugi::xml_document doc;
                error_200 = doc.load_buffer(t.body.data(), t.body.size()) && doc.child("Error");
            }
            if (!failed && !error_200) {
                if (limiter_) limiter_->record(false);
                // After two ordinary retries this gives back 10; without retries spent is 0 and
                // the quota gains 1.
                quota_.release(spent);
                return Reply{t.status, std::move(t.headers), std::move(t.body)};
            }
            ServiceError clean = error_from_answer(t.status, t.body, credentials);
            // An error document inside a 200 is the service failing after it accepted the
            // request: retried like a 500.
            retryable = is_retryable(error_200 ? 500 : t.status, clean.code());
            reason = clean.what();
            if (limiter_) limiter_->record(is_throttling(t.status, clean.code()));
            error = std::make_exception_ptr(std::move(clean));
        }
        // The quota comes last so that it is charged only when a retry really follows.
        if (!retryable || t.delivered || retries >= config_.retry.max_retries || !quota_.acquire(timeout))
            std::rethrow_exception(error);
        spent += timeout ? RetryQuota::TIMEOUT_COST : RetryQuota::RETRY_COST;
        ++retries;
        // The count is already raised, so the first retry passes 1. With a random value of 0.5,
        // retry 3 waits 2 s and retry 6 waits 10 s, its 32 s being capped at 20.
        const auto delay = backoff_delay(config_.retry, retries, config_.retry.random());
        if (ex.on_retry) ex.on_retry(reason);
        if (config_.log)
            config_.log(fmt::format("{} {}: {}; retry {} of {} in {:.2f} s", config_.service == "sts" ? "STS" : "S3",
                                    ex.operation, reason, retries, config_.retry.max_retries,
                                    std::chrono::duration<double>(delay).count()));
        config_.sleeper->sleep_for(delay);
    }
}

}  // namespace qz::s3
