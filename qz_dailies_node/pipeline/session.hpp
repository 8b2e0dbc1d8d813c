#pragma once
// The node's sign-in session with the Varnex server: signs in (with a 2FA code
// when asked), renews the token in the background, signs in again by itself with a remembered
// password when the server rejects the token, and otherwise marks the session dead so that the
// queue watcher stops with a clear reason.
//
//   auto session = NodeSession::load();                    // ~/.qz-dailies-node/session.json
//   session->start_keeper();                               // "qz-session-keeper", every 30 s
//   client.set_token(session->token().value_or(""));
//   if (session->dead()) stop(session->dead_reason());
//   session->stop_keeper();                                // joined within about 2 s
//
// The session file holds only `server`, `email` and `saved_at` (mode 0600 from birth, its
// folder 0700). The access token, the trusted-device token and a remembered password live in
// the credential store (Secret Service), keyed by server and e-mail; with no store nothing
// secret is written and the tokens stay in memory. Tokens and the password never reach a log
// line or an error text.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/http/http.hpp"
#include "base/log.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace qz::node::session {

inline constexpr std::string_view DEFAULT_PATH = "~/.qz-dailies-node/session.json";
//! A token this old is renewed.
inline constexpr std::chrono::seconds REFRESH_EVERY{1800};
//! The keeper's wait between checks.
inline constexpr std::chrono::milliseconds TICK{30000};
//! Every authentication request waits at most this long.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{60};
//! What `save` logs (once) and remembering a password fails with when there is no store.
inline constexpr std::string_view NO_STORE_ES = "No hay almacén de credenciales: la sesión no se guarda entre corridas";
inline constexpr std::string_view NO_STORE_EN = "No credential store: the session is not kept between runs";

//! A refused sign-in or code, or a dead session's reason (Spanish texts).
class SessionError : public base::Error {
public:
    using base::Error::Error;
};

//! The secrets of one session, as kept in a credential store.
enum class Secret { Token, TrustedDeviceToken, Password };

//! The operating system's credential store, keyed by server, e-mail and kind of secret.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    //! The stored value; nullopt when none. Throws base::Error when the store fails.
    virtual std::optional<std::string> get(std::string_view server, std::string_view email, Secret kind) = 0;
    //! Stores (replacing). Throws base::Error when the store fails.
    virtual void set(std::string_view server, std::string_view email, Secret kind, std::string_view value) = 0;
    //! Removes; nothing stored is no error. Throws base::Error when the store fails.
    virtual void remove(std::string_view server, std::string_view email, Secret kind) = 0;
};

//! A store in this process's memory (tests, and callers that keep nothing between runs).
class MemoryStore final : public SecretStore {
public:
    std::optional<std::string> get(std::string_view server, std::string_view email, Secret kind) override;
    void set(std::string_view server, std::string_view email, Secret kind, std::string_view value) override;
    void remove(std::string_view server, std::string_view email, Secret kind) override;
    //! Number of values held.
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::tuple<std::string, std::string, int>, std::string> values_;
};

//! The Secret Service of the session bus (gnome-keyring, KWallet), or null when there is no
//! session bus or no service answers on it. Never throws.
std::shared_ptr<SecretStore> secret_service_store();

//! How a session is made: everything but the server and the e-mail.
struct SessionOptions {
    std::optional<std::string> token;
    std::optional<std::string> trusted_device_token;
    //! Held only when the user asked to remember it; then kept in the store at each save.
    std::optional<std::string> password;
    //! The session file ("~" expanded); unset: nothing is stored, neither file nor secrets.
    std::optional<std::filesystem::path> path;
    //! Null: the process's shared transport.
    std::shared_ptr<http::Transport> transport;
    //! Operator lines; null: dropped (library code never writes to standard output).
    base::LogSink log;
    //! Unset: secret_service_store(); set to null: no store.
    std::optional<std::shared_ptr<SecretStore>> store;
    const base::Clock* clock = nullptr;  //!< null: the system clock
    base::Sleeper* sleeper = nullptr;    //!< the keeper's waits; null: the system sleeper
    std::chrono::milliseconds tick = TICK;
};

class NodeSession {
public:
    //! `server` loses its trailing "/". Throws SessionError (NO_STORE_ES) when a password is to
    //! be remembered (`password` and `path` set) and there is no credential store.
    NodeSession(std::string server, std::string email, SessionOptions options = {});
    //! Stops and joins the keeper.
    ~NodeSession();
    NodeSession(const NodeSession&) = delete;
    NodeSession& operator=(const NodeSession&) = delete;

    //! The session of the file: `server` and `email` required; the secrets from the store, or
    //! from the file's own `token`, `trusted_device_token` and `password` (an older form, moved
    //! to the store at the next save); `refreshed_at` from `saved_at` (0 when unreadable, as at
    //! construction when absent). `options.path` is replaced by `path`. Throws base::Error for a
    //! missing or unreadable file, a body that is not a JSON object, a missing server or e-mail.
    static std::unique_ptr<NodeSession> load(const std::filesystem::path& path = std::string(DEFAULT_PATH),
                                             SessionOptions options = {});

    const std::string& server() const { return server_; }
    const std::string& email() const { return email_; }
    const std::optional<std::filesystem::path>& path() const { return path_; }
    //! The current token, read under the lock.
    std::optional<std::string> token() const;
    std::optional<std::string> trusted_device_token() const;
    bool has_password() const;
    //! {"Authorization": "Bearer <token>"}.
    http::Headers headers() const;
    //! "qz-dailies-node (<host name>)".
    static std::string device_name();
    //! Seconds since the epoch of the last sign-in or renewal.
    double refreshed_at() const;
    bool dead() const;
    std::string dead_reason() const;

    //! Writes the session file (server, email, saved_at) and the secrets to the store; a
    //! password not held removes one stored earlier. Without `path` nothing is written. Without
    //! a store only the file is written, and the first save logs the no-store line. Throws
    //! base::Error when the file cannot be written.
    void save();

    //! Signs in (POST /auth/login, then /auth/verify-2fa with the prompt's code when the server
    //! asks), then saves. Throws SessionError with the sign-in's own texts, http::HttpError when the
    //! server cannot be reached, base::Interrupted when `stop` is signalled.
    void login(std::string_view password, std::function<std::string()> code_prompt = {}, std::stop_token stop = {});

    //! Renews the token (POST /auth/refresh), or signs in again with the remembered password
    //! after a 401 or 403; true when the token is good now. One renewal at a time: a caller that
    //! waited for another's renewal and finds the token changed returns true without a request.
    //! Never throws.
    bool refresh(std::stop_token stop = {});

    //! Renews when REFRESH_EVERY or more has passed since `refreshed_at`; true when no renewal
    //! was due or it succeeded.
    bool ensure_fresh(std::stop_token stop = {});

    //! Starts the keeper thread "qz-session-keeper" unless one is running (the system shows
    //! "qz-session-keep": thread names hold 15 characters).
    void start_keeper();
    //! Signals the keeper and joins it (its waits and requests end within about 2 s).
    void stop_keeper();
    //! True while a keeper thread runs.
    bool keeper_running() const;

private:
    void log(std::string_view line) const;
    void die(const std::string& reason);
    std::optional<std::string> held(const std::optional<std::string>& value) const;
    http::Response post(std::string_view route, const std::string& body, const std::string& bearer,
                        std::stop_token stop) const;
    double now_seconds() const;

    std::string server_;
    std::string email_;
    std::optional<std::filesystem::path> path_;
    std::shared_ptr<http::Transport> transport_;
    base::LogSink log_;
    std::shared_ptr<SecretStore> store_;
    const base::Clock* clock_;
    base::Sleeper* sleeper_;
    std::chrono::milliseconds tick_;

    mutable std::recursive_mutex mutex_;  // token_, trusted_, password_, refreshed_at_, dead_, reason_
    std::optional<std::string> token_;
    std::optional<std::string> trusted_;
    std::optional<std::string> password_;
    double refreshed_at_ = 0;
    bool dead_ = false;
    std::string reason_;
    bool no_store_said_ = false;

    std::mutex renewal_;  // one renewal request at a time

    mutable std::mutex keeper_mutex_;
    std::jthread keeper_;
    std::shared_ptr<std::atomic<bool>> keeper_alive_;
};

}  // namespace qz::node::session
