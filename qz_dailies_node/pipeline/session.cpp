/*
 * Keeps a signed-in session with the server alive and remembers it between runs. The file at the
 * session's path holds the server, the email and the time of saving; the token, the trusted device
 * token and the password go to a secret store when there is one. A session is built directly or
 * through load, gets its token from login, and renews it through refresh, which falls back to
 * login when a password is held. A background keeper calls ensure_fresh at each tick. The mutex_
 * lock guards the secrets and the dead state for short copies, renewal_ lets one renewal run at a
 * time, and keeper_mutex_ guards the thread.
 */
#include "qz_dailies_node/pipeline/session.hpp"

#include "base/file.hpp"
#include "base/host.hpp"
#include "base/iso_time.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "varnex/varnex.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qz::node::session {

using base::Json;
using i18n::tr;

namespace {

// These names are stored as the "kind" attribute of each secret, so changing one would leave the
// secrets already saved under it unfound.
std::string_view kind_name(Secret kind) {
    switch (kind) {
        case Secret::Token: return "token";
        case Secret::TrustedDeviceToken: return "trusted_device_token";
        case Secret::Password: return "password";
    }
    return "token";
}

// Routes begin with a slash, so "host//" becomes "host" and joins them with just one. The result
// is also part of the store's key: without this, "host/" and "host" would have separate secrets.
std::string strip_slash(std::string server) {
    while (!server.empty() && server.back() == '/') server.pop_back();
    return server;
}

// --- Secret Service -------------------------------------------------------------------------

const SecretSchema* schema() {
    // Static, because callers get its address. The attribute list ends at the null name. With
    // SECRET_SCHEMA_NONE the schema name takes part in the match, so renaming it or an attribute
    // would hide secrets saved earlier.
    static const SecretSchema s = {"io.qz.ferrix.dailies-node.session",
                                   SECRET_SCHEMA_NONE,
                                   {{"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"email", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// The store's own message, never the value.
[[noreturn]] void store_failed(std::string_view what, GError* error) {
    // The message is copied before g_error_free releases it. The cut to 200 code points in the
    // thrown text keeps a long reply from flooding the log.
    std::string message = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw base::Error(fmt::format("credential store: {} failed: {}", what, base::cut_code_points(message, 200)));
}

// Holds no state; each call blocks until the service answers. Arguments are copied into
// std::string first, since libsecret wants zero-terminated text and a string_view does not promise
// that.
class SecretServiceStore final : public SecretStore {
public:
    std::optional<std::string> get(std::string_view server, std::string_view email, Secret kind) override {
        const std::string s(server), e(email), k(kind_name(kind));
        GError* error = nullptr;
        // The attributes are a variable argument list of name and value pairs, closed by the final
        // nullptr; without it libsecret would read past the arguments.
        gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "server", s.c_str(), "email", e.c_str(),
                                                   "kind", k.c_str(), nullptr);
        // Null comes back both for a failure and for a secret that does not exist. Testing the
        // error first tells them apart.
        if (error) store_failed("lookup", error);
        if (!value) return std::nullopt;
        std::string out(value);
        // The buffer belongs to the caller and goes back through libsecret's own release, after
        // the copy has been made.
        secret_password_free(value);
        return out;
    }
    void set(std::string_view server, std::string_view email, Secret kind, std::string_view value) override {
        const std::string s(server), e(email), k(kind_name(kind)), v(value);
        const std::string label = fmt::format("QZ dailies node {} ({} at {})", k, e, s);
        GError* error = nullptr;
        // Storing under attributes that already exist replaces the old item, so a renewed token
        // does not pile up beside the previous one. The label is only what a keyring viewer shows.
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &error,
                                   "server", s.c_str(), "email", e.c_str(), "kind", k.c_str(), nullptr);
        if (error) store_failed("store", error);
    }
    void remove(std::string_view server, std::string_view email, Secret kind) override {
        const std::string s(server), e(email), k(kind_name(kind));
        GError* error = nullptr;
        // A return of false without an error means nothing matched. That is not treated as a
        // failure, because save removes secrets that may never have been stored.
        secret_password_clear_sync(schema(), nullptr, &error, "server", s.c_str(), "email", e.c_str(), "kind",
                                   k.c_str(), nullptr);
        if (error) store_failed("clear", error);
    }
};

// Without a session bus libsecret would try to launch one (an X11 helper): no bus, no store.
bool session_bus_known() {
    // An empty variable counts as unset. Without an address, the usual socket named "bus" in the
    // runtime folder is taken as proof of a bus.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus");
}

// --- The session file -----------------------------------------------------------------------

// ".tmp" created exclusively, never through a link, 0600 whatever the umask, synced, renamed.
void write_private(const std::filesystem::path& path, const std::string& content) {
    const auto folder = path.parent_path();
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        // Only the last folder is made private; its parents get the usual mode. A failure here is
        // not checked, as the mkdir below then fails and reports it. EEXIST is accepted because
        // another process may create the folder in between.
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            throw base::Error(fmt::format("cannot write {}: {} (mkdir)", path.string(), std::strerror(errno)));
        ::chmod(folder.c_str(), 0700);
    }
    // In the same folder as the target, so the rename stays within one file system and replaces
    // the file in one step.
    const std::filesystem::path tmp = path.string() + ".tmp";
    const auto fail = [&](std::string_view step) {
        // errno is saved first, because unlink may overwrite it and the message would then name
        // the wrong cause.
        const int err = errno;
        ::unlink(tmp.c_str());
        throw base::Error(fmt::format("cannot write {}: {} ({})", path.string(), std::strerror(err), step));
    };
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = base::open_retry(tmp, flags, 0600);
    if (fd < 0 && errno == EEXIST) {  // left by a crash: removing it removes a link, not its target
        ::unlink(tmp.c_str());
        // One retry only. If the name is taken again, another writer is at work and the error
        // below reports it.
        fd = base::open_retry(tmp, flags, 0600);
    }
    if (fd < 0) {
        // Does not go through `fail`: no file was opened here, so a ".tmp" that exists is not this
        // call's to delete.
        const int err = errno;
        throw base::Error(fmt::format("cannot write {}: {} (open)", path.string(), std::strerror(err)));
    }
    base::UniqueFd owned(fd);
    if (::fchmod(fd, 0600) != 0) fail("chmod");
    if (!base::write_all(fd, content.data(), content.size())) fail("write");
    // The content has to reach the disk before the rename. The other way round, a power cut could
    // leave the final name on an empty or partial file.
    if (::fdatasync(fd) != 0) fail("sync");
    // Closed by hand so that a late write error is seen; when a step above throws, `owned` closes
    // the descriptor instead.
    if (owned.close() != 0) fail("close");
    // Readers find either the old file or the complete new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail("rename");
}

// `object` is expected to be a JSON object; callers check that or put {} in place of other
// replies. An empty text is returned as such, so callers that need content test for it.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
    const Json* value = base::find_member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

// --- MemoryStore ------------------------------------------------------------------------------

std::optional<std::string> MemoryStore::get(std::string_view server, std::string_view email, Secret kind) {
    // Values are keyed by server, email and kind together, and copied out under the lock, so
    // another thread may replace one right after.
    std::lock_guard lock(mutex_);
    const auto it = values_.find({std::string(server), std::string(email), static_cast<int>(kind)});
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemoryStore::set(std::string_view server, std::string_view email, Secret kind, std::string_view value) {
    std::lock_guard lock(mutex_);
    // Overwrites an earlier value under the same key.
    values_[{std::string(server), std::string(email), static_cast<int>(kind)}] = std::string(value);
}

void MemoryStore::remove(std::string_view server, std::string_view email, Secret kind) {
    std::lock_guard lock(mutex_);
    // Erasing a key that is not there does nothing, as with the Secret Service store.
    values_.erase({std::string(server), std::string(email), static_cast<int>(kind)});
}

std::size_t MemoryStore::size() const {
    std::lock_guard lock(mutex_);
    return values_.size();
}

// Null means there is no usable store, and the session then keeps its secrets in memory only.
// Beyond the bus check it takes a real lookup, since a bus can run without a service that holds
// secrets.
std::shared_ptr<SecretStore> secret_service_store() {
    if (!session_bus_known()) return nullptr;
    try {
        auto store = std::make_shared<SecretServiceStore>();
        // A lookup that finds nothing proves a service answers on the bus.
        store->get("qz-probe", "qz-probe", Secret::Token);
        return store;
    } catch (const std::exception&) {
        // A failed probe arrives here as the exception thrown by store_failed.
        return nullptr;
    }
}

// --- NodeSession ------------------------------------------------------------------------------

NodeSession::NodeSession(std::string server, std::string email, SessionOptions options)
    : server_(strip_slash(std::move(server))),
      email_(std::move(email)),
      transport_(options.transport ? options.transport : http::default_transport()),
      log_(options.log ? options.log : base::null_sink()),
      store_(options.store ? *options.store : secret_service_store()),
      clock_(options.clock ? options.clock : &base::system_clock()),
      sleeper_(options.sleeper ? options.sleeper : &base::system_sleeper()),
      tick_(options.tick),
      token_(std::move(options.token)),
      trusted_(std::move(options.trusted_device_token)),
      password_(std::move(options.password)) {
    if (options.path) path_ = base::expand_user(*options.path);
    // A password meant to be remembered needs a place to be kept, and the file never gets one.
    // Without a path nothing is saved, so the combination is accepted there.
    if (password_ && path_ && !store_) throw SessionError(std::string(NO_STORE_ES));
    // A token handed in counts as just renewed. Without one the time is 0, so the first
    // ensure_fresh goes to the server.
    refreshed_at_ = token_ ? now_seconds() : 0;
}

// The keeper thread uses this object, so it has to be joined before the members are destroyed.
NodeSession::~NodeSession() {
    stop_keeper();
}

// Rebuilds a session from its file and the store. A file that is no object, or lacks a server or
// email, throws; missing secrets do not, and the session then starts without them.
std::unique_ptr<NodeSession> NodeSession::load(const std::filesystem::path& path, SessionOptions options) {
    const auto file = base::expand_user(path);
    const Json body = base::read_json_file(file);
    if (!body.is_object()) throw base::Error(fmt::format("{}: the session file is not a JSON object", file.string()));
    const auto server = text_member(body, "server");
    const auto email = text_member(body, "email");
    if (!server || server->empty())
        throw base::LookupError(fmt::format("{}: the session has no server", file.string()));
    if (!email || email->empty()) throw base::LookupError(fmt::format("{}: the session has no email", file.string()));

    // The option has three states: not given looks for the desktop's store, given but null means
    // none, and given with a store uses that one.
    std::shared_ptr<SecretStore> store = options.store ? *options.store : secret_service_store();
    // Has to match the form the constructor keeps, as save writes the secrets under that key.
    const std::string clean_server = strip_slash(*server);
    // An older file's own secrets are the newest ones it knows; the store fills in the rest.
    const auto secret = [&](std::string_view key, Secret kind) -> std::optional<std::string> {
        if (auto value = text_member(body, key)) return value;
        if (!store) return std::nullopt;
        try {
            return store->get(clean_server, *email, kind);
        } catch (const std::exception& e) {
            // A store that fails is logged and treated as having no such secret, so the session
            // still loads with what is left.
            if (options.log) options.log(e.what());
            return std::nullopt;
        }
    };
    options.token = secret("token", Secret::Token);
    options.trusted_device_token = secret("trusted_device_token", Secret::TrustedDeviceToken);
    options.password = secret("password", Secret::Password);
    options.path = file;
    // Set even when null, so the constructor takes this result and does not probe the service a
    // second time.
    options.store = store;
    // An older file's password is used even without a store (it is then not written again).
    std::optional<std::string> password;
    // Taken out before the constructor runs, which refuses a password with a path and no store,
    // and put back right after it.
    if (!store) password = std::exchange(options.password, std::nullopt);

    auto session = std::make_unique<NodeSession>(clean_server, *email, std::move(options));
    if (password) session->password_ = std::move(password);
    // The token's age comes from the file, not from the moment of loading. A time that is not text
    // or cannot be parsed becomes 0, which makes the next ensure_fresh renew; with no `saved_at`
    // at all the constructor's value stands.
    if (const Json* saved = base::find_member(body, "saved_at")) {
        double at = 0;
        if (saved->is_string()) {
            try {
                const auto t = base::parse_iso(saved->get<std::string>()).instant;
                at = std::chrono::duration<double>(t.time_since_epoch()).count();
            } catch (const std::exception&) {
                at = 0;
            }
        }
        std::lock_guard lock(session->mutex_);
        session->refreshed_at_ = at;
    }
    return session;
}

// Taken from the session's clock, so a clock passed in the options also decides when a token is
// due.
double NodeSession::now_seconds() const {
    return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

// An exception from the sink is swallowed: a failing log must not turn a finished renewal into a
// failed one.
void NodeSession::log(std::string_view line) const {
    try {
        log_(line);
    } catch (...) {
    }
}

// Returns a copy made under the lock. A renewal may replace the token at any moment, so callers
// ask again instead of keeping it.
std::optional<std::string> NodeSession::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

std::optional<std::string> NodeSession::trusted_device_token() const {
    std::lock_guard lock(mutex_);
    return trusted_;
}

bool NodeSession::has_password() const {
    std::lock_guard lock(mutex_);
    return password_.has_value();
}

// Built from the token of this moment, so it has to be fetched anew after a renewal. Without a
// token nothing follows "Bearer ".
http::Headers NodeSession::headers() const {
    return {{"Authorization", "Bearer " + token().value_or("")}};
}

std::string NodeSession::device_name() {
    return fmt::format("qz-dailies-node ({})", base::host_name());
}

double NodeSession::refreshed_at() const {
    std::lock_guard lock(mutex_);
    return refreshed_at_;
}

bool NodeSession::dead() const {
    std::lock_guard lock(mutex_);
    return dead_;
}

std::string NodeSession::dead_reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

// Without a path nothing is kept, not even in the store. The secrets are copied under the lock and
// written after it, so slow disk or keyring work does not hold up callers asking for the token.
void NodeSession::save() {
    if (!path_) return;
    std::optional<std::string> token, trusted, password;
    {
        std::lock_guard lock(mutex_);
        token = token_;
        trusted = trusted_;
        password = password_;
    }
    Json file{{"server", server_},
              {"email", email_},
              {"saved_at", base::format_iso_utc(clock_->now(), base::IsoPrecision::Second)}};
    // The file is rewritten without secrets, so those an older file carried leave it here.
    // `saved_at` is what load later takes as the token's age.
    write_private(*path_, base::dump_json(file, {.indent = 2}) + "\n");
    if (!store_) {
        bool say = false;
        {
            std::lock_guard lock(mutex_);
            // The exchange makes the notice appear once per session object, though save runs after
            // each renewal.
            say = !std::exchange(no_store_said_, true);
        }
        if (say) log(tr(NO_STORE_ES, NO_STORE_EN));
        return;
    }
    // A value that is not held is removed from the store. Otherwise a password remembered earlier
    // would come back at the next load.
    const auto keep = [&](Secret kind, const std::optional<std::string>& value) {
        if (value)
            store_->set(server_, email_, kind, *value);
        else
            store_->remove(server_, email_, kind);
    };
    keep(Secret::Token, token);
    keep(Secret::TrustedDeviceToken, trusted);
    keep(Secret::Password, password);
}

// Redirects are not followed, so a password or token in the request goes to server_ and nowhere
// else. An empty bearer sends no Authorization header, which is how login calls it. Transport
// errors pass through to the caller.
http::Response NodeSession::post(std::string_view route, const std::string& body, const std::string& bearer,
                                 std::stop_token stop) const {
    http::Request request{.method = "POST",
                          .url = server_ + std::string(route),
                          .headers = {{"Content-Type", "application/json"}},
                          .body = body,
                          .timeout = REQUEST_TIMEOUT,
                          .follow_redirects = false,
                          .stop = std::move(stop)};
    if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
    return varnex::send_capped(*transport_, std::move(request), route);
}

// Signs in with the password and, if the server asks, a second code; then stores the token and
// saves. The password itself is not kept by this call. refresh calls it with renewal_ already
// held, so it takes only mutex_.
void NodeSession::login(std::string_view password, std::function<std::string()> code_prompt, std::stop_token stop) {
    Json body{{"email", email_}, {"password", password}, {"device_name", device_name()}};
    if (auto trusted = trusted_device_token()) body["trusted_device_token"] = *trusted;
    http::Response r = post("/auth/login", base::dump_json(body), "", stop);
    if (r.status != 200)
        throw SessionError(fmt::format("Varnex no aceptó el login ({}): {}", r.status, varnex::refusal_detail(r)));
    // A reply that is not JSON, or not an object, becomes {}. It then ends in the missing-token
    // error below instead of a parse error.
    Json answer = Json::object();
    try {
        answer = base::parse_json(r.body);
    } catch (const base::Error&) {
    }
    if (!answer.is_object()) answer = Json::object();

    if (text_member(answer, "action") == "2fa_required") {
        // Background renewals pass no prompt, so a request for a code ends here.
        if (!code_prompt)
            throw SessionError("Varnex pide el código 2FA y no hay quien lo escriba: corre `qz-dailies-node login`");
        // The prompt may wait long for a person, so it runs without any lock; trimming drops a
        // newline typed with the code.
        const std::string code = base::trim(code_prompt());
        r = post("/auth/verify-2fa",
                 base::dump_json(Json{{"email", email_}, {"code", code}, {"device_name", device_name()}}), "", stop);
        if (r.status != 200)
            throw SessionError(fmt::format("código 2FA rechazado ({}): {}", r.status, varnex::refusal_detail(r)));
        answer = Json::object();
        try {
            answer = base::parse_json(r.body);
        } catch (const base::Error&) {
        }
        if (!answer.is_object()) answer = Json::object();
        // Only a non-empty value replaces the token held so far; the save at the end makes it
        // last.
        if (auto trusted = text_member(answer, "trusted_device_token"); trusted && !trusted->empty()) {
            std::lock_guard lock(mutex_);
            trusted_ = *trusted;
        }
    }
    // `answer` is the reply to the second request when a code was needed, else the reply to the
    // first.
    const auto token = text_member(answer, "access_token");
    if (!token || token->empty()) throw SessionError("Varnex no devolvió un token de sesión");
    {
        // All four change under one lock, so no reader sees the new token together with the old
        // dead state.
        std::lock_guard lock(mutex_);
        token_ = *token;
        refreshed_at_ = now_seconds();
        dead_ = false;
        reason_.clear();
    }
    // If saving throws, the caller gets that error although the new token is already in use in
    // memory.
    save();
}

// Marks the session as one that retrying will not bring back: refresh returns false at once from
// then on, until a login clears the mark. The log call comes after the lock is released.
void NodeSession::die(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        dead_ = true;
        reason_ = reason;
    }
    log(tr("Sesión de Varnex caída: {reason}", "Varnex session lost: {reason}", {{"reason", reason}}));
}

// Returns true when a usable token is in place. A refusal by the server may end the session; a
// network failure or a stop leaves it alive for the next try.
bool NodeSession::refresh(std::stop_token stop) {
    if (dead()) return false;
    // Read before waiting for renewal_, so a change can be noticed. If A and B both saw T1 and A
    // renewed it to T2, B finds T2 once it has the lock and returns true without a second request.
    const auto seen = token();
    std::lock_guard renewal(renewal_);
    if (token() != seen) return !dead();  // renewed by the caller we waited for
    // Asked again because the renewal waited for may have ended the session without changing the
    // token.
    if (dead()) return false;
    const auto retry_line = [this](std::string_view exc) {
        log(tr("No se pudo renovar la sesión de Varnex ({exc}); se reintenta",
               "Could not renew the Varnex session ({exc}); will retry", {{"exc", exc}}));
    };
    try {
        http::Response r;
        try {
            r = post("/auth/refresh", "{}", seen.value_or(""), stop);
        } catch (const base::Interrupted&) {
            // A requested stop is not a failed renewal, so nothing is logged.
            return false;
        } catch (const std::exception& e) {
            retry_line(e.what());
            return false;
        }
        Json answer = nullptr;
        try {
            answer = base::parse_json(r.body);
        } catch (const base::Error&) {
        }
        const auto renewed = answer.is_object() ? text_member(answer, "access_token") : std::nullopt;
        // A 200 without a usable token does not count; it falls through to the retry message at
        // the end.
        if (r.status == 200 && renewed && !renewed->empty()) {
            {
                std::lock_guard lock(mutex_);
                token_ = *renewed;
                refreshed_at_ = now_seconds();
            }
            try {
                save();
            } catch (const std::exception& e) {
                // The new token already works in memory, so a failed save is only logged and the
                // renewal still succeeds.
                log(e.what());
            }
            return true;
        }
        // Only these two statuses mean the token itself was refused. Others, such as 500, leave
        // the session alive.
        if (r.status == 401 || r.status == 403) {
            const std::string detail = varnex::refusal_detail(r);
            std::optional<std::string> password;
            {
                std::lock_guard lock(mutex_);
                password = password_;
            }
            if (password) {
                try {
                    // The empty prompt means nobody can type a code here. If the server asks for
                    // one, login throws SessionError and the session is marked dead, while a
                    // network error only leads to another try.
                    login(*password, {}, stop);
                } catch (const SessionError& e) {
                    die(fmt::format("no se pudo volver a entrar: {}", e.what()));
                    return false;
                } catch (const base::Interrupted&) {
                    return false;
                } catch (const std::exception& e) {
                    retry_line(e.what());
                    return false;
                }
                const std::string reason = detail.empty() ? tr("token rechazado", "token rejected") : detail;
                log(tr("Sesión de Varnex renovada entrando de nuevo ({reason})",
                       "Varnex session renewed by signing in again ({reason})", {{"reason", reason}}));
                return true;
            }
            die(
                fmt::format("Varnex rechazó la sesión ({}) y no hay contraseña guardada: corre `qz-dailies-node "
                            "login --remember-password`",
                            detail.empty() ? std::to_string(r.status) : detail));
            return false;
        }
        log(tr("Varnex no renovó la sesión ({code}); se reintenta",
               "Varnex did not renew the session ({code}); will retry", {{"code", r.status}}));
        return false;
    } catch (...) {
        // Nothing thrown during the renewal leaves this method; on the keeper's thread it would
        // end the process.
        return false;
    }
}

// True without any request while the last renewal is recent. A failed renewal leaves refreshed_at_
// as it was, so the next call tries again.
bool NodeSession::ensure_fresh(std::stop_token stop) {
    if (now_seconds() - refreshed_at() < static_cast<double>(REFRESH_EVERY.count())) return true;
    return refresh(std::move(stop));
}

void NodeSession::start_keeper() {
    std::lock_guard lock(keeper_mutex_);
    // Calling this again while the keeper runs changes nothing. A thread whose loop has ended is
    // still joinable and is joined below before a new one takes its place.
    if (keeper_alive_ && *keeper_alive_) return;
    if (keeper_.joinable()) {
        keeper_.request_stop();
        keeper_.join();
    }
    // Shared with the thread, so the flag stays valid for it even after stop_keeper drops this
    // side's pointer.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    keeper_alive_ = alive;
    keeper_ = std::jthread([this, alive](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "qz-session-keep");  // 15 characters at most
        // Sleeps before the first check, so nothing is asked until one tick has passed.
        while (sleeper_->sleep_for(tick_, stop) && !stop.stop_requested()) {
            // A dead session keeps the thread running idle; after a new login the next tick takes
            // up renewals again.
            if (dead()) continue;
            ensure_fresh(stop);
        }
        *alive = false;
    });
}

// Waits for the thread, which gets the stop both in its sleep and in a running request. The wait
// happens under keeper_mutex_, so code running on the keeper's own thread, a log sink included,
// must not call the keeper methods.
void NodeSession::stop_keeper() {
    std::lock_guard lock(keeper_mutex_);
    if (!keeper_.joinable()) return;
    keeper_.request_stop();
    keeper_.join();
    keeper_alive_.reset();
}

// False before the first start, after a stop, and when the loop has ended by itself.
bool NodeSession::keeper_running() const {
    std::lock_guard lock(keeper_mutex_);
    const auto& alive = keeper_alive_;
    return alive && *alive;
}

}  // namespace qz::node::session
