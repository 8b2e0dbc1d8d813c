/*
 * Runs an HTTP server on loopback and turns each request into a Recorded, which answer() stores
 * and matches against queued scripts, then standing answers, then the route table. The callback in
 * start() writes the resulting Reply out, with its delay, cut or file. One mutex guards the
 * scripts, routes, token and request record, and answer() releases it before a handler runs, so
 * handlers can lock it. stop() sets a flag under that mutex and wakes the waiting handlers, so
 * that the listening thread can be joined.
 */
#include "standins/varnex/server.hpp"

#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <regex>

namespace qz::standin::varnex {

namespace {

// The server waits up to its keep-alive time on an idle connection before it notices a stop,
// and clients in this process (a shared transport) keep theirs open. Shutting down the
// accepted sockets of our port ends those waits at once; the server still closes them.
void shut_down_accepted(int port) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t local_len = sizeof local;
        socklen_t peer_len = sizeof peer;
        // Plain files and pipes fail getsockname, and other address families are skipped. A client
        // socket in this process has our port as its peer, not as its local port, so it is left
        // alone.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port)
            continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;  // the listener
        ::shutdown(fd, SHUT_RDWR);
    }
}

}  // namespace

Reply Reply::json(int status, const base::Json& body) {
    return Reply{.status = status, .body = base::dump_json(body)};
}

Reply Reply::detail(int status, std::string_view text) {
    return json(status, base::Json{{"detail", text}});
}

Reply Reply::redirect(int status, std::string location) {
    return Reply{.status = status, .content_type = "text/plain", .location = std::move(location)};
}

std::optional<std::string> Recorded::header(std::string_view name) const {
    const auto wanted = base::ascii_lower(name);
    for (const auto& [n, v] : headers)
        if (base::ascii_lower(n) == wanted) return v;
    return std::nullopt;
}

base::Json Recorded::json() const {
    return base::parse_json(body);
}

std::optional<std::string> Recorded::query_value(std::string_view name) const {
    for (const auto& [n, v] : query)
        if (n == name) return v;
    return std::nullopt;
}

// names[i] belongs to capture group i + 1 of the regex. The pattern text is kept so that
// add_route() can find the route to replace.
struct Server::Route {
    std::string method;
    std::string pattern;
    std::regex regex;
    std::vector<std::string> names;
    Handler handler;
    Auth auth;
};

// The token is read from config_ because the parameter has been moved from by then; config_ is
// declared before token_ and so is ready first.
Server::Server(Config config) : config_(std::move(config)), token_(config_.token) {
    install_drive_routes();
    install_vistello_routes();
    install_ingest_routes();
    install_recipe_routes();
    install_slate_routes();
    install_app_routes();
    install_node_routes();
    install_review_routes();
    install_update_routes();
    install_ocf_routes();
    install_support_routes();
    install_assistant_routes();
}

Server::~Server() {
    // Without this, the jthread's destructor would wait for a thread still in its accept loop.
    stop();
}

void Server::start() {
    if (http_) return;
    auto http = std::make_unique<httplib::Server>();
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        Recorded rec{.method = req.method, .path = req.path, .body = req.body, .remote_port = req.remote_port};
        for (const auto& [n, v] : req.headers) rec.headers.emplace_back(n, v);
        for (const auto& [n, v] : req.params) rec.query.emplace_back(n, v);
        for (const auto& [n, f] : req.files) rec.form.push_back({f.name, f.filename, f.content_type, f.content});
        // answer() records the request before any delay below, so a test can see it while the
        // client is still waiting.
        const Reply reply = answer(rec);
        if (reply.delay.count() > 0) {
            std::unique_lock lock(mutex_);
            // The predicate keeps other notifications on this condition variable from ending the
            // delay early; only stopping does.
            stopping_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
        }
        res.status = reply.status;
        for (const auto& [n, v] : reply.headers) res.set_header(n.c_str(), v);
        if (!reply.location.empty()) res.set_header("Location", reply.location);
        if (!reply.file.empty()) {
            stream_file(reply, res);
        } else if (reply.exact) {
            // A provider without a length escapes the library's own range handling; the length
            // is then ours to announce, and a cut leaves it unkept.
            auto body = std::make_shared<std::string>(reply.body);
            // With a 10-byte body and cut_after 4, the header says 10, four bytes go out, and the
            // call at offset 4 returns false, which drops the connection. A cut_after of 50 is
            // lowered to 10 and the body ends normally.
            const std::size_t cut = std::min(reply.cut_after.value_or(body->size()), body->size());
            res.set_header("Content-Length", std::to_string(body->size()));
            res.set_content_provider(reply.content_type, [body, cut](size_t offset, httplib::DataSink& sink) {
                if (offset >= cut) {
                    if (cut < body->size()) return false;
                    sink.done();
                    return true;
                }
                // Sends at most 1 MiB per call; the library calls again with the offset moved on.
                sink.write(body->data() + offset, std::min<size_t>(cut - offset, 1 << 20));
                return true;
            });
        } else {
            res.set_content(reply.body, reply.content_type.c_str());
        }
        if (config_.log) config_.log(fmt::format("{} {} -> {}", rec.method, rec.path, reply.status));
    };
    const std::string any = ".*";
    http->Get(any, handle);
    http->Post(any, handle);
    http->Put(any, handle);
    http->Patch(any, handle);
    http->Delete(any, handle);
    http->Options(any, handle);

    const int port = config_.port == 0 ? http->bind_to_any_port("127.0.0.1")
                                       : (http->bind_to_port("127.0.0.1", config_.port) ? config_.port : -1);
    // http is still local here, so a failed bind leaves http_ empty and start() can be tried
    // again.
    if (port <= 0) throw base::Error(fmt::format("the Varnex stand-in cannot listen on 127.0.0.1:{}", config_.port));
    {
        std::lock_guard lock(mutex_);
        // Cleared for a start after a stop; otherwise delays and held answers would end at once.
        stopping_ = false;
    }
    port_ = port;
    http_ = std::move(http);
    thread_ = std::jthread([server = http_.get()] { server->listen_after_bind(); });
    // stop() only reaches a server that has entered its accept loop.
    while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::stop() {
    if (!http_) return;
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a handler between testing its condition and going to sleep
        // cannot miss the wake-up.
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    http_->stop();
    shut_down_accepted(port_);
    // The thread uses the server through a raw pointer, so it must end before http_ is reset. The
    // empty http_ then lets start() run again.
    if (thread_.joinable()) thread_.join();
    http_.reset();
}

std::string Server::url() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

void Server::set_token(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

void Server::script(std::string method, std::string path, Reply reply) {
    std::lock_guard lock(mutex_);
    // The key is the literal path without its query; a "{id}" in it is not expanded as in a route
    // pattern.
    queued_[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void Server::always(std::string method, std::string path, Reply reply) {
    std::lock_guard lock(mutex_);
    always_[{std::move(method), std::move(path)}] = std::move(reply);
}

void Server::clear_scripts() {
    std::lock_guard lock(mutex_);
    queued_.clear();
    always_.clear();
}

std::vector<Recorded> Server::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<Recorded> Server::requests_to(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<Recorded> out;
    for (const auto& r : requests_)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

void Server::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Turns the pattern into an anchored regex: "/projects/{id}/review" becomes
// "^/projects/([^/]+)/review$" with names holding "id".
void Server::add_route(std::string method, std::string pattern, Handler handler, Auth auth) {
    std::string expr = "^";
    const auto literal = [&expr](std::string_view text) {
        for (char c : text) {
            // Escaped so that the dot in "version.json" matches only a dot.
            if (std::string_view(".^$|()[]*+?\\{}").find(c) != std::string_view::npos) expr += '\\';
            expr += c;
        }
    };
    std::vector<std::string> names;
    static const std::regex param(R"(\{([A-Za-z_][A-Za-z0-9_]*)\})");
    std::string rest = pattern;
    std::smatch m;
    while (std::regex_search(rest, m, param)) {
        literal(m.prefix().str());
        expr += "([^/]+)";
        names.push_back(m[1].str());
        // The match points into rest, so the prefix and name must be read before rest is replaced.
        rest = m.suffix().str();
    }
    literal(rest);
    expr += "$";
    std::lock_guard lock(mutex_);
    // Must come before the moves below, which take method and pattern away.
    std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.pattern == pattern; });
    routes_.push_back(
        Route{std::move(method), std::move(pattern), std::regex(expr), std::move(names), std::move(handler), auth});
}

base::SysTime Server::now() const {
    return config_.clock ? config_.clock->now() : base::system_clock().now();
}

Reply Server::answer(const Recorded& request) {
    Handler handler;
    std::map<std::string, std::string> params;
    bool path_known = false;
    {
        std::lock_guard lock(mutex_);
        // Uploads to the store are recorded without their bodies (store_puts keeps their digests).
        if (request.path.starts_with("/drive-store/")) {
            Recorded slim = request;
            slim.body.clear();
            requests_.push_back(std::move(slim));
        } else {
            requests_.push_back(request);
        }
        const std::pair<std::string, std::string> key{request.method, request.path};
        // A used-up queue stays in the map empty, hence the second test; the request then falls
        // through to the standing answers.
        if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
            Reply reply = std::move(q->second.front());
            q->second.pop_front();
            return reply;
        }
        if (auto a = always_.find(key); a != always_.end()) return a->second;

        for (const auto& r : routes_) {
            std::smatch m;
            if (!std::regex_match(request.path, m, r.regex)) continue;
            bool safe = true;
            std::map<std::string, std::string> found;
            for (size_t i = 0; i < r.names.size(); ++i) {
                found[r.names[i]] = m[i + 1].str();
                safe = safe && base::is_safe_segment(m[i + 1].str());
            }
            // An unsafe value counts as no match, so the search goes on and may end in 404.
            if (!safe) continue;
            // Set before the method is compared, so a path known only under other methods gives
            // 405 rather than 404.
            path_known = true;
            if (r.method != request.method) continue;
            // An empty token_ turns the check off. A missing header is an empty optional, which
            // differs from the expected text and gives 401.
            if (r.auth == Auth::Bearer && !token_.empty() && request.header("Authorization") != "Bearer " + token_)
                return Reply::detail(401, "session_expired");
            // Copied so that the handler can run after the lock is released, even if add_route()
            // replaces its route meanwhile.
            handler = r.handler;
            params = std::move(found);
            break;
        }
        if (!handler) return path_known ? Reply::detail(405, "Method Not Allowed") : Reply::detail(404, "Not Found");
    }
    try {
        // Runs without the lock, since handlers take mutex_ themselves and may wait. What they
        // throw, such as param() on an unknown name, becomes a 500.
        return handler(Call{request, std::move(params)});
    } catch (const std::exception& e) {
        return Reply::detail(500, fmt::format("stand-in failure: {}", e.what()));
    }
}

}  // namespace qz::standin::varnex
