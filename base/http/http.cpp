/*
 * Sends HTTP requests through libcurl and checks addresses before connecting to them.
 * CurlTransport::send vets the address, then runs a loop in which each pass is one hop by
 * Impl::perform, with one deadline over them all and each redirect vetted before it is followed.
 * During a hop libcurl calls back into the free functions above, which fill the Response, feed the
 * request body and watch the stop token; what they throw is kept in their state struct and
 * rethrown once libcurl has returned. Hops of one transport share a cache of DNS answers, TLS
 * sessions and connections.
 */
#include "base/http/http.hpp"

#include "base/file.hpp"
#include "base/utf8.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

namespace qz::http {
using namespace qz::base;

namespace {

// The flag counts as done only when the lambda returns, so an initialisation that threw is tried
// again by the next caller.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) throw HttpError("libcurl could not be initialised");
    });
}

struct UrlParts {
    std::string scheme;
    std::string host;  // lower-case, no brackets
    // Stays empty when libcurl knows no default for the scheme.
    std::string port;  // the scheme's default when the address gives none
};

// Parses with libcurl's own parser, so that what we check is exactly what libcurl connects to.
std::optional<UrlParts> parse_url(std::string_view url) {
    ensure_curl_initialised();
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<UrlParts> parts;
    // The view need not end in a NUL, which libcurl's C interface needs.
    const std::string text(url);
    // With no flags set libcurl neither guesses a missing scheme nor takes one it does not
    // support: "example.com/x" fails here and ends as nullopt.
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            UrlParts p{ascii_lower(scheme), ascii_lower(host), ""};
            if (curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) p.port = port;
            // libcurl gives an IPv6 host in brackets, while inet_pton and url_origin want it bare:
            // "[::1]" becomes "::1".
            if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
                p.host = p.host.substr(1, p.host.size() - 2);
            if (!p.host.empty()) parts = std::move(p);
        }
        // Reached on a failed lookup as well; curl_free does nothing with a pointer still null.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(handle);
    return parts;
}

// Drops zeros that say nothing: 1500 ms gives "1.5", 30000 ms gives "30".
std::string seconds_text(std::chrono::milliseconds limit) {
    return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

// Only the statuses that send the client to another address; 300 and 304 are answers to hand back.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (ascii_lower(n) == ascii_lower(name)) return true;
    return false;
}

// Header lines are built by hand, so a value holding a line break would smuggle a second
// header (or a second request) onto the wire.
void check_header(const std::string& name, const std::string& value) {
    // The length 3 is given because the set holds a NUL, at which a plain C string would end.
    auto bad = [](const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; };
    // A colon in the name would move the point where name and value part. The message shows at
    // most 40 code points of the name and leaves the value out, since it may be a credential.
    if (name.empty() || bad(name) || name.find(':') != std::string::npos || bad(value))
        throw HttpError(fmt::format("invalid HTTP header {}", sanitize_utf8(cut_code_points(name, 40))));
}

// What write_body keeps between calls for one response; perform makes a new one for each hop. The
// pointers are borrowed and must stay valid until curl_easy_perform returns.
struct BodyTarget {
    std::string* body = nullptr;
    // No value means no limit.
    std::optional<std::size_t> max;
    const Request* request = nullptr;
    CURL* handle = nullptr;
    const Headers* headers = nullptr;
    std::size_t taken = 0;            // bytes of this response so far, wherever they went
    std::optional<bool> to_sink;      // decided at the first byte
    std::exception_ptr sink_failure;  // what the sink threw
    // Set when the answer was longer than max, so that perform can tell its own stop from a real
    // write failure.
    bool cut = false;
};

// Takes one piece of the answer, cut to what max still allows. With max 10 and 8 bytes taken, a
// piece of 5 is trimmed to 2, taken becomes 10 and the transfer is ended. An answer of exactly 10
// bytes is not cut, because only a byte beyond the limit sets the mark.
size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* target = static_cast<BodyTarget*>(user);
    std::size_t n = size * count;
    if (target->max && target->taken + n > *target->max) {
        n = *target->max - target->taken;
        target->cut = true;
    }
    try {
        // By the first body byte the status and headers are complete, so sink_accepts can judge by
        // them. It is asked once per response, and again for the next hop's, so an answer is never
        // split between the sink and the body string.
        if (!target->to_sink) {
            long status = 0;
            curl_easy_getinfo(target->handle, CURLINFO_RESPONSE_CODE, &status);
            target->to_sink = target->request->sink && target->request->sink_accepts &&
                              target->request->sink_accepts(status, *target->headers);
        }
        if (*target->to_sink) {
            // A piece trimmed to nothing, as when the limit was already reached, is not passed on.
            if (n > 0) target->request->sink(std::string_view(data, n));
        } else {
            target->body->append(data, n);
        }
    } catch (...) {
        // An exception must not unwind through libcurl's C frames; it is kept here and perform
        // rethrows it.
        target->sink_failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    target->taken += n;
    // Any count other than the one offered makes libcurl end the transfer with CURLE_WRITE_ERROR.
    return target->cut ? CURL_WRITEFUNC_ERROR : size * count;
}

// Called by libcurl about once a second and whenever data moves: a non-zero answer aborts.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// Gets one header line per call. The status line and the blank line at the end hold no header and
// add nothing; a repeated header is kept once per line, in the order received.
size_t write_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<Headers*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        headers->clear();  // a new response (after "100 Continue" or an interim answer)
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        headers->emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * count;
}

// A file range as the request body: read where it is sent, rewound by libcurl through seek.
struct FileSource {
    const Request* request = nullptr;
    // Opened only for a body_file; a string body uses the same struct and leaves this unset.
    base::UniqueFd fd;
    std::uint64_t position = 0;  // within the range
    // What reading the file or on_sent threw, for perform to rethrow.
    std::exception_ptr failure;
};

// Gives libcurl the next piece of the range. With offset 100, length 50 and position 40, 10 bytes
// are left and are read from file byte 140; the next call finds none left and returns 0, which
// ends the body.
size_t read_file_body(char* out, size_t size, size_t count, void* user) {
    auto* source = static_cast<FileSource*>(user);
    const FileBody& range = *source->request->body_file;
    try {
        // The min keeps the unsigned subtraction from wrapping below zero.
        const std::uint64_t left = range.length - std::min(range.length, source->position);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
        if (want == 0) return 0;
        const std::size_t got =
            base::pread_full(source->fd.get(), out, want, range.offset + source->position, range.path);
        // The length was announced before the first byte went out, so a file that has become
        // shorter cannot be sent as a smaller body and the transfer is given up.
        if (got < want)
            throw base::Error(
                fmt::format("{} ended before its byte {}", range.path.string(), range.offset + range.length));
        source->position += got;
        // Counts bytes handed to libcurl, so those read again after a rewind are reported again.
        if (source->request->on_sent) source->request->on_sent(got);
        return got;
    } catch (...) {
        source->failure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// Moving the position is enough, since each read names its own place in the file. The end of the
// range itself is a valid target; anything beyond it, or relative to another origin, is declined.
int seek_file_body(void* user, curl_off_t offset, int origin) {
    auto* source = static_cast<FileSource*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > source->request->body_file->length)
        return CURL_SEEKFUNC_CANTSEEK;
    source->position = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// The string counterpart of read_file_body, used when on_sent wants to follow the sending. With a
// body of 10 bytes, position 8 and room for 4, it copies 2, and the next call returns 0 to end the
// body.
size_t read_string_body(char* out, size_t size, size_t count, void* user) {
    auto* source = static_cast<FileSource*>(user);
    const std::string& body = source->request->body;
    const std::size_t n =
        std::min<std::size_t>(size * count, body.size() - std::min<std::size_t>(body.size(), source->position));
    std::memcpy(out, body.data() + source->position, n);
    source->position += n;
    try {
        if (n > 0 && source->request->on_sent) source->request->on_sent(n);
    } catch (...) {
        source->failure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
    return n;
}

// Same rules as seek_file_body, with the string's size as the limit.
int seek_string_body(void* user, curl_off_t offset, int origin) {
    auto* source = static_cast<FileSource*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > source->request->body.size())
        return CURL_SEEKFUNC_CANTSEEK;
    source->position = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Owns one request's handle and header list, so each throw in perform frees both. libcurl does not
// copy the list, which therefore has to live until the transfer is over.
struct EasyHandle {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

// Compares ranges instead of using isalnum, whose answer depends on the locale.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

}  // namespace

// Gives the first match when a header was repeated. A header present with an empty value gives "",
// a missing one nullopt.
std::optional<std::string> Response::header(std::string_view name) const {
    const auto wanted = ascii_lower(name);
    for (const auto& [n, v] : headers)
        if (ascii_lower(n) == wanted) return v;
    return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
    std::string h = ascii_lower(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (h == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

std::string redact_url(std::string_view url) {
    const std::string_view rest = url.substr(0, url.find_first_of("?#"));
    return printable(shown_cut(hide_user_info(rest), 200));
}

// Throws unless the address parses and is https, or http to a loopback host. Used by send for the
// caller's address and again for every redirect target.
void check_url(std::string_view url) {
    const auto parts = parse_url(url);
    if (!parts) throw HttpError(fmt::format("bad address {}", redact_url(url)));
    if (parts->scheme == "https") return;
    if (parts->scheme == "http" && is_loopback_host(parts->host)) return;
    throw HttpError(fmt::format("refused address {}: only https is allowed (http only to loopback)", redact_url(url)));
}

// Lower-case and without brackets; "" when the address does not parse.
std::string url_host(std::string_view url) {
    const auto parts = parse_url(url);
    return parts ? parts->host : std::string();
}

// Percent-encodes byte by byte: "a b/ü" in UTF-8 gives "a%20b/%C3%BC" when slashes are kept, and
// "a%20b%2F%C3%BC" otherwise. A "%" becomes "%25", so text must be encoded only once.
std::string uri_encode(std::string_view text, bool keep_slash) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, a byte above 0x7f would be negative and c >> 4 would index before
        // the table.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (keep_slash && c == '/')) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0f];
        }
    }
    return out;
}

std::string url_origin(std::string_view url) {
    const auto parts = parse_url(url);
    if (!parts) return {};
    // Only an IPv6 host holds a colon once the port is split off; its brackets go back on so that
    // host and port stay apart.
    const bool v6 = parts->host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}", parts->scheme, v6 ? "[" : "", parts->host, v6 ? "]" : "", parts->port);
}

struct CurlTransport::Impl {
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by curl_lock_data, so work on one kind does
    // not wait for another.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // Shared and exclusive access are locked alike, as a plain mutex knows only one kind of
    // holder.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks.at(static_cast<size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks.at(static_cast<size_t>(data)).unlock();
    }

    // One hop: the request as given, to `url`, within `budget`.
    Response perform(const Request& request, const std::string& url, std::chrono::milliseconds budget,
                     std::string& redirect_url);
};

CurlTransport::CurlTransport() : impl_(std::make_unique<Impl>()) {
    ensure_curl_initialised();
    impl_->share = curl_share_init();
    if (!impl_->share) throw HttpError("libcurl could not create its connection cache");
    // The lock functions and their user data are set before any data is shared. The Impl is on the
    // heap, so the pointer given to libcurl stays good for the life of the transport.
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

CurlTransport::~CurlTransport() {
    // Done while impl_ still exists, because libcurl calls the lock functions during the cleanup.
    // Every send must have ended by then: a share still in use is not released.
    if (impl_ && impl_->share) curl_share_cleanup(impl_->share);
}

// A status such as 404 or 500 is returned like any other; only a transfer that fails throws.
// redirect_url is written only when the answer names a next address and is otherwise left as it
// was.
Response CurlTransport::Impl::perform(const Request& request, const std::string& url, std::chrono::milliseconds budget,
                                      std::string& redirect_url) {
    const auto host = url_host(url);
    const auto where = redact_url(url);
    EasyHandle easy;
    if (!easy.handle) throw HttpError("libcurl could not create a request");
    CURL* h = easy.handle;

    for (const auto& [name, value] : request.headers) {
        check_header(name, value);
        easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip, and no form content type slipped in by libcurl.
    easy.headers = curl_slist_append(easy.headers, "Expect:");
    // A line with nothing after the colon tells libcurl to leave out its own header of that name.
    if (!has_header(request.headers, "Content-Type")) easy.headers = curl_slist_append(easy.headers, "Content-Type:");

    Response response;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    // Keeps libcurl from using signals for its timeouts, which do not go with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // send follows redirects itself, so that it can check each target before anything is sent
    // there.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to name the host that is addressed.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // To libcurl 0 means no limit at all; send never passes a budget below 1 ms.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(budget, request.connect_timeout).count()));
    // libcurl takes proxies from the environment, and on a proxy's side a loopback address would
    // mean the proxy's own machine.
    if (is_loopback_host(host)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    // Points into response and this handle, so both have to stay in place until the transfer ends.
    // The room reserved below is at most 1 GiB, even when max_body is larger.
    BodyTarget target{&response.body, request.max_body, &request, h, &response.headers};
    // A bounded body has its room taken at once, so it never holds two copies while it grows.
    if (request.max_body && !request.sink)
        response.body.reserve(std::min<std::size_t>(*request.max_body, std::size_t{1} << 30));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
    // With no stop source behind the token nobody can ask for a stop, so the progress calls stay
    // off.
    if (request.stop.stop_possible()) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request.stop);
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &write_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

    const std::string method = ascii_upper(request.method);
    FileSource source{&request};
    // A string body goes through the callbacks only when on_sent wants to hear of its progress;
    // otherwise libcurl gets it in one piece further down.
    const bool streamed = request.body_file.has_value() || (request.on_sent && !request.body.empty());
    // Opened before the connection is made, so a file that cannot be read fails the request before
    // anything is sent.
    if (request.body_file) source.fd = base::open_for_reading(request.body_file->path);
    // GET and HEAD go out without a body, even when the request carries one.
    if (streamed && method != "GET" && method != "HEAD") {
        const bool from_file = request.body_file.has_value();
        const auto size = static_cast<curl_off_t>(from_file ? request.body_file->length : request.body.size());
        curl_easy_setopt(h, CURLOPT_READFUNCTION, from_file ? &read_file_body : &read_string_body);
        curl_easy_setopt(h, CURLOPT_READDATA, &source);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, from_file ? &seek_file_body : &seek_string_body);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &source);
        // With POST and no POSTFIELDS set, libcurl takes the body from the read callback.
        if (method == "POST") {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
        } else {
            // An upload is a PUT to libcurl; any other method keeps this way of sending and only
            // has its name replaced.
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
            if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    } else if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        // A POST with an empty body still announces a length of 0; other methods with no body are
        // sent without one.
        if (method == "POST" || !request.body.empty()) {
            // The size is given because the body may hold NUL bytes. libcurl does not copy the
            // data, so request.body must not change during the transfer.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    const CURLcode code = curl_easy_perform(h);
    // The order matters: a stop or an exception from a callback reaches libcurl only as a general
    // abort or write error, so the real cause is looked at before the code. A stop asked for just
    // as the transfer succeeded also counts, and the answer is dropped.
    if (request.stop.stop_requested()) throw Interrupted();
    if (target.sink_failure) std::rethrow_exception(target.sink_failure);
    if (source.failure) std::rethrow_exception(source.failure);
    response.body_bytes = target.taken;
    // With an empty body write_body made no choice, which counts as not in the sink.
    response.body_in_sink = target.to_sink.value_or(false);
    // Reaching max_body is a result and not an error: the caller gets the bytes up to the limit
    // with body_cut set. redirect_url stays empty here, so send returns such an answer without
    // following it.
    if (code == CURLE_WRITE_ERROR && target.cut) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
        response.body_cut = true;
        response.url = url;
        return response;
    }
    if (code != CURLE_OK) {
        long os_errno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
        curl_off_t connected_at = 0;
        // Tells which limit ran out. With a timeout of 30 s and a connect timeout of 10 s, the
        // message says 30 s once a connection was made and 10 s before that.
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_at);
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT:
                throw HttpError(
                    fmt::format("{} {}: timed out after {} s", method, where,
                                seconds_text(connected_at > 0 ? request.timeout
                                                              : std::min(request.timeout, request.connect_timeout))));
            case CURLE_COULDNT_RESOLVE_HOST:
                throw HttpError(fmt::format("{} {}: cannot resolve host {}", method, where, host));
            case CURLE_COULDNT_CONNECT:
                if (os_errno == ECONNREFUSED) throw HttpError(fmt::format("{} {}: connection refused", method, where));
                throw HttpError(fmt::format("{} {}: cannot connect ({})", method, where,
                                            os_errno ? std::strerror(static_cast<int>(os_errno)) : "no route"));
            case CURLE_PEER_FAILED_VERIFICATION:
                throw HttpError(fmt::format("{} {}: the server's TLS certificate is not trusted", method, where));
            case CURLE_SSL_CONNECT_ERROR: throw HttpError(fmt::format("{} {}: TLS handshake failed", method, where));
            case CURLE_URL_MALFORMAT:
            case CURLE_UNSUPPORTED_PROTOCOL: throw HttpError(fmt::format("bad address {}", where));
            // The server was reached and began to answer: not a network failure.
            case CURLE_PARTIAL_FILE: throw HttpError(fmt::format("{} {}: answer cut short", method, where));
            default: throw HttpError(fmt::format("{} {}: {}", method, where, curl_easy_strerror(code)));
        }
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* next = nullptr;
    // libcurl gives the absolute address, with a relative Location already resolved. The text
    // belongs to the handle, which goes at the return, so it is copied.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) redirect_url = next;
    response.url = url;
    return response;
}

// Returns the first answer that is not a redirect to follow, or throws. With follow_redirects off,
// or when a redirect names no address, the 3xx answer itself is returned.
Response CurlTransport::send(const Request& request) {
    check_url(request.url);
    constexpr int max_hops = 3;
    // One deadline for all hops: with a timeout of 30 s, a first hop that took 12 s leaves 18 s
    // for the next.
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    const auto first_host = url_host(request.url);
    const auto first_origin = url_origin(request.url);
    // A redirect may change the address, method, headers and body, so the loop works on a copy.
    Request current = request;
    for (int hop = 0;; ++hop) {
        throw_if_stopped(request.stop);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than a whole millisecond left is rounded down to 0 and ends here too.
        if (left.count() <= 0)
            throw HttpError(fmt::format("{} {}: timed out after {} s", ascii_upper(current.method),
                                        redact_url(current.url), seconds_text(request.timeout)));
        std::string next;
        Response response = impl_->perform(current, current.url, left, next);
        if (!request.follow_redirects || !is_redirect(response.status) || next.empty()) return response;

        const auto from = redact_url(current.url);
        // hop counts from 0, so at most 4 requests go out: the first and 3 redirects.
        if (hop == max_hops) throw HttpError(fmt::format("too many redirects (more than {}) from {}", max_hops, from));
        const auto to = redact_url(next);
        try {
            check_url(next);
        } catch (const HttpError&) {
            throw HttpError(fmt::format("refused redirect from {} to {}: only https is allowed", from, to));
        }
        // The request's headers (a bearer token among them) go on with every hop: only to the
        // server the caller addressed, never to another port or scheme of its host.
        if (url_host(next) != first_host)
            throw HttpError(fmt::format("refused redirect from {} to {}: another host", from, to));
        if (url_origin(next) != first_origin)
            throw HttpError(fmt::format("refused redirect from {} to {}: another server", from, to));

        const std::string method = ascii_upper(current.method);
        // A 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST. 307
        // and 308 keep method and body, so the body is sent again from its start.
        const bool to_get = (response.status == 303 && method != "HEAD") ||
                            ((response.status == 301 || response.status == 302) && method == "POST");
        if (to_get) {
            current.method = "GET";
            current.body.clear();
            current.body_file.reset();
            // These two describe the body that was just dropped and would be wrong on a GET
            // without one.
            std::erase_if(current.headers, [](const auto& hd) {
                const auto n = ascii_lower(hd.first);
                return n == "content-type" || n == "content-length";
            });
        }
        current.url = next;
    }
}

// Made on the first call and shared by all callers, so connections can be reused between them. If
// making it throws, the next call tries again.
std::shared_ptr<Transport> default_transport() {
    static const std::shared_ptr<Transport> transport = std::make_shared<CurlTransport>();
    return transport;
}

}  // namespace qz::http
